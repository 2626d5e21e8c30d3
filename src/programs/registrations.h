#pragma once

namespace trelmark {

// Fills every registry the program needs before it runs: the mode handlers,
// the memento kinds of each module and the gates.
void registerAll();

}  // namespace trelmark
