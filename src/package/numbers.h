#pragma once
// Reading a number from text (an environment variable, a header, a settings
// file, a reply): one parser that says whether the whole text was a number,
// so no caller guesses from an exception.
#include <cstdint>
#include <optional>
#include <string_view>

namespace trelmark {

// Decimal integer with an optional sign; blanks around it are allowed. nullopt
// when the text holds anything else or the value does not fit 64 bits.
std::optional<std::int64_t> parseInteger(std::string_view text);

// Decimal or scientific number ("1.5", "-2e3", "inf", "nan") with an optional
// sign; blanks around it are allowed. nullopt for anything else and for a value
// out of range.
std::optional<double> parseDouble(std::string_view text);

}  // namespace trelmark
