/*
 * Parses a whole text as an integer or double with std::from_chars, after trimming blanks and
 * dropping one leading plus, and gives nullopt unless every remaining character was consumed.
 */
#include "package/numbers.h"
#include "package/text.h"

#include <charconv>
#include <system_error>

namespace trelmark {

namespace {

// from_chars takes no "+"; a sign followed by another sign stays an error.
std::string_view dropPlus(std::string_view s) {
  // "+5" becomes "5"; "+-5", "++5" and a lone "+" stay as they are and fail in from_chars.
  if (s.size() > 1 && s[0] == '+' && s[1] != '-' && s[1] != '+') return s.substr(1);
  return s;
}

template <typename T>
std::optional<T> parseWhole(std::string_view text) {
  std::string_view s = dropPlus(trimView(text));
  if (s.empty()) return std::nullopt;
  T value{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // Rejects both an out-of-range value and trailing text such as "12ab".
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::int64_t> parseInteger(std::string_view text) { return parseWhole<std::int64_t>(text); }

std::optional<double> parseDouble(std::string_view text) { return parseWhole<double>(text); }

}  // namespace trelmark
