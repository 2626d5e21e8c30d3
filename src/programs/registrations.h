#pragma once

namespace trelmark {

// Fills every registry the program needs before it runs: the mode handlers
// and the memento kinds of each module.
void registerAll();

}  // namespace trelmark
