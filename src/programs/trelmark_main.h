#pragma once
// The trelmark program's entry: the YAML road runs one mode operation through
// the handler registry and returns the exit status.

namespace trelmark {

// The whole run; returns the process exit status. Mode handlers must be
// registered before.
int main(int argc, char** argv);

}  // namespace trelmark
