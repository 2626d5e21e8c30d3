#pragma once
// How values appear in the system's messages.
#include <string>
#include <vector>

#include "package/json.h"

namespace trelmark {

// Shortest round-trip text of a double that always shows it is a float:
// 400000.0, 0.5, 1e+16, inf, nan.
std::string formatFloat(double value);

// The message form of any value: True/False, None, 'text' inside containers,
// ['a', 'b'], {'k': 1}, floats as formatFloat. A top-level text is quoted too.
std::string pyRepr(const Json& value);

// Like pyRepr, but a top-level text stands unchanged (what "{}".format(v) shows).
std::string pyStr(const Json& value);

// Text form of a configured value used in paths and keys: a text unchanged,
// a number in decimal, anything else as pyStr.
std::string textForm(const Json& value);

// ['a', 'b'] for a list of texts.
std::string listForm(const std::vector<std::string>& items);

// The texts one after another with the separator between: "a, b".
std::string joined(const std::vector<std::string>& items, const std::string& separator = ", ");

}  // namespace trelmark
