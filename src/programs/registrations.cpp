#include "programs/registrations.h"

#include "commands/mode_modules.h"
#include "lib/exitgate.h"
#include "lib/save_state.h"
#include "lib/spoke.h"
#include "lib/way_book.h"

namespace trelmark {

void registerAll() {
  registerModeHandlers();
  // Every memento kind a stored history may hold, so a revert in a new
  // process can rebuild it.
  registerSaveStateMementos();
  registerExitgateMementos();
  registerWayBookMementos();
  registerSpokeMementos();
}

}  // namespace trelmark
