/*
 * Tests that parseInteger and parseDouble accept a number only when it fills the whole text, apart
 * from surrounding whitespace, and return an empty optional otherwise.
 */
#include "package/numbers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>

using trelmark::parseDouble;
using trelmark::parseInteger;

TEST(ParseNumber, IntegersWholeTextOnly) {
  // One past INT64_MAX is refused rather than wrapped, and hex prefixes or a doubled sign are not
  // accepted.
  const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
      {"3", 3},
      {" 42\n", 42},
      {"+7", 7},
      {"-12", -12},
      {"9223372036854775807", INT64_MAX},
      {"", std::nullopt},
      {"  ", std::nullopt},
      {"3abc", std::nullopt},
      {"1.5", std::nullopt},
      {"+-1", std::nullopt},
      {"++1", std::nullopt},
      {"0x10", std::nullopt},
      {"9223372036854775808", std::nullopt},
  };
  for (auto [text, want] : cases) EXPECT_EQ(parseInteger(text), want) << '"' << text << '"';
}

TEST(ParseNumber, DoublesWholeTextOnly) {
  // 1e400 overflows a double and is refused, while the literal inf is accepted as infinity.
  const std::pair<const char*, std::optional<double>> cases[] = {
      {"1.5", 1.5},       {" 2 ", 2.0},           {"+0.25", 0.25},       {"-2e3", -2000.0},   {"1e400", std::nullopt},
      {"", std::nullopt}, {"1.5s", std::nullopt}, {"abc", std::nullopt}, {".", std::nullopt},
  };
  for (auto [text, want] : cases) EXPECT_EQ(parseDouble(text), want) << '"' << text << '"';
  EXPECT_TRUE(std::isinf(*parseDouble("inf")));
}
