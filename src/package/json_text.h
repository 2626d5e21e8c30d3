#pragma once
// The two text forms of the system's JSON files: indented by N blanks, or one
// line with ", " and ": ". Keys keep insertion order; non-ASCII is escaped as
// \uXXXX; floats use the shortest round-trip form with a fractional part.
#include <optional>
#include <string>

#include "package/json.h"

namespace trelmark {

// indent == nullopt: one line, separators ", " and ": ".
// indent == n: newline and n blanks per level, separators "," and ": ".
std::string dumpJson(const Json& value, std::optional<int> indent = std::nullopt);

}  // namespace trelmark
