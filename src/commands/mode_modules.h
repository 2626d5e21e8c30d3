#pragma once

namespace trelmark {

// Registers the handler of every mode module; called once by main (and by
// tests that need the real modes) before the first lookup.
void registerModeHandlers();

}  // namespace trelmark
