#include "commands/mode_modules.h"

#include <memory>

#include "commands/delete_exitgates_release_eips.h"
#include "commands/mode_handler_base.h"

namespace trelmark {

void registerModeHandlers() {
  BaseCaseHandler::register_(std::make_shared<delete_exitgates_release_eips::Manager>());
}

}  // namespace trelmark
