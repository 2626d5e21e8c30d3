#pragma once
// Free-form records keep their key order: configuration maps, AWS replies,
// history records and backup files all round-trip in the order they came.
#include <nlohmann/json.hpp>

namespace trelmark {
using Json = nlohmann::ordered_json;
}  // namespace trelmark
