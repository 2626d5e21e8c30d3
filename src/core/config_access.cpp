/*
 * Reads configuration values with their kind checked first, so a caller gets a TypeError naming
 * the kind found or a KeyError naming the key instead of a default.
 */
#include "core/config_access.h"

namespace trelmark::config_access {

// Words for messages; integers signed or unsigned share one name.
std::string kindName(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "None";
    case Json::value_t::object:
      return "a dictionary";
    case Json::value_t::array:
      return "a list";
    case Json::value_t::string:
      return "a text";
    case Json::value_t::boolean:
      return "a truth value";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "an integer";
    case Json::value_t::number_float:
      return "a floating-point number";
    default:
      return "an unknown value";
  }
}

// Returns the same reference so a check can wrap a lookup in one expression.
const Json& requireMapping(const Json& value, const std::string& what) {
  if (!value.is_object()) throw TypeError(what + ": expected a dictionary, got " + kindName(value));
  return value;
}

const Json& requireKey(const Json& mapping, const std::string& key) {
  if (!mapping.is_object())
    throw TypeError("cannot read '" + key + "': expected a dictionary, got " + kindName(mapping));
  auto it = mapping.find(key);
  // Only an absent key fails; a key present with null is returned as that null.
  if (it == mapping.end()) throw KeyError(key);
  return *it;
}

// Checked through the const overload first, so operator[] is reached only for a key that exists
// and never inserts one.
Json& requireKey(Json& mapping, const std::string& key) {
  requireKey(static_cast<const Json&>(mapping), key);
  return mapping[key];
}

}  // namespace trelmark::config_access
