/*
 * Reads one environment variable as text; an unset variable and an empty one both come back as "".
 */
#include "package/environment.h"

#include <cstdlib>

namespace trelmark {

std::string envValue(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

}  // namespace trelmark
