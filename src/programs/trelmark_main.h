#pragma once
// The trelmark program's entry: the YAML road runs one mode operation through
// the handler registry and returns the exit status.
#include <exception>
#include <string>

namespace trelmark {

// The whole run; returns the process exit status. Mode handlers must be
// registered before.
int main(int argc, char** argv);

// A message naming an error that nothing else handled: its type and text.
std::string describeError(const std::exception& e);

}  // namespace trelmark
