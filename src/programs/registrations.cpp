#include "programs/registrations.h"

#include "commands/mode_modules.h"
#include "lib/exitgate.h"
#include "lib/gates.h"
#include "lib/save_state.h"
#include "lib/spoke.h"
#include "lib/test.h"
#include "lib/way_book.h"
#include "lib/way_book_az_affinity/way_book_clone.h"

namespace trelmark {

void registerAll() {
  registerModeHandlers();
  // Every change that takes egress down passes its gate.
  gates::install();
  // Every memento kind a stored history may hold, so a revert in a new
  // process can rebuild it.
  registerSaveStateMementos();
  registerExitgateMementos();
  registerWayBookMementos();
  registerSpokeMementos();
  registerWaybookCloneMementos();
  registerTestMementos();
}

}  // namespace trelmark
