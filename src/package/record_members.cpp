/*
 * Looks up members of a JSON record and checks their kind, throwing TypeError or KeyError with the
 * offending value shown in Python repr form.
 */
#include "package/record_members.h"

#include "package/exceptions.h"
#include "package/values.h"

namespace trelmark {

const Json& need(const Json& map, const std::string& key) {
  // A value that is not a map is reported as a TypeError that names the key that was wanted, not
  // as a missing key.
  if (!map.is_object()) throw TypeError("expected a map holding '" + key + "', got " + pyRepr(map));
  auto it = map.find(key);
  if (it == map.end()) throw KeyError(key);
  return *it;
}

std::string needText(const Json& map, const std::string& key) {
  const Json& v = need(map, key);
  if (!v.is_string()) throw TypeError("'" + key + "' must be text, got " + pyRepr(v));
  return v.get<std::string>();
}

std::string needText(const Json& map, const std::string& key, const std::string& where) {
  // Both KeyError and TypeError are caught here and rethrown as std::runtime_error with the
  // location prefix, so callers of this overload see only runtime_error.
  try {
    return needText(map, key);
  } catch (const std::exception& e) {
    throw std::runtime_error(where + ": " + e.what());
  }
}

std::optional<std::string> needNullableText(const Json& map, const std::string& key) {
  // A missing key throws KeyError from need; a key present with null yields nullopt.
  return nullableText(need(map, key), key);
}

std::optional<std::string> nullableText(const Json& v, const std::string& key) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_string()) throw TypeError("'" + key + "' must be text or null, got " + pyRepr(v));
  return v.get<std::string>();
}

}  // namespace trelmark
