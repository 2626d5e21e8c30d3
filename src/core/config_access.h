#pragma once
// Reading configuration keys without defaults: a missing key is a KeyError
// naming it, a section of the wrong kind a TypeError.
#include <string>

#include "package/exceptions.h"
#include "package/json.h"

namespace trelmark::config_access {

// "a dictionary", "None", "a list", ... for messages about a value's kind.
std::string kindName(const Json& value);

// The mapping `value`, or a TypeError naming `what`.
const Json& requireMapping(const Json& value, const std::string& what);

// mapping[key], or KeyError(key); TypeError when `mapping` is no mapping.
const Json& requireKey(const Json& mapping, const std::string& key);
Json& requireKey(Json& mapping, const std::string& key);

}  // namespace trelmark::config_access
