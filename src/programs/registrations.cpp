#include "programs/registrations.h"

#include "commands/mode_modules.h"

namespace trelmark {

void registerAll() {
  registerModeHandlers();
  // Memento kinds, one call per module that defines them, e.g.
  //   registerExitgateMementos();
}

}  // namespace trelmark
