#pragma once
// Reading the members of a free-form record (an AWS reply, a backup file, a
// stored memento) with one error for each way it can fail: KeyError for a
// missing member, TypeError for a value of the wrong kind.
#include <optional>
#include <string>

#include "package/json.h"

namespace trelmark {

// The value under key; TypeError when `map` is not a mapping, KeyError when the key is missing.
const Json& need(const Json& map, const std::string& key);
// The text under key; as `need`, and TypeError when the value is not text.
std::string needText(const Json& map, const std::string& key);
// A member's value as text or nothing (null); TypeError for anything else.
std::optional<std::string> nullableText(const Json& value, const std::string& key);
// needText, its error prefixed with where the record came from ("<where>: ").
std::string needText(const Json& map, const std::string& key, const std::string& where);
// The text or null under key (nothing for null); as `need` when it is missing.
std::optional<std::string> needNullableText(const Json& map, const std::string& key);

}  // namespace trelmark
