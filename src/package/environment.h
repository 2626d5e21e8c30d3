#pragma once
// Reading the process environment: an unset variable reads as "".
#include <string>

namespace trelmark {

std::string envValue(const char* name);

}  // namespace trelmark
