#include "commands/mode_modules.h"

#include "commands/mode_handler_base.h"

namespace trelmark {

void registerModeHandlers() {
  // One line per mode module, e.g.
  //   BaseCaseHandler::register_(std::make_shared<keep_one_exitgate_per_az::Manager>());
}

}  // namespace trelmark
