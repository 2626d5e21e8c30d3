#include "package/text.h"

namespace trelmark {

std::string_view trimView(std::string_view s) {
  constexpr std::string_view kBlanks = " \t\n\r\f\v";
  size_t b = s.find_first_not_of(kBlanks);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kBlanks) - b + 1);
}

std::string strip(std::string_view s) { return std::string(trimView(s)); }

}  // namespace trelmark
