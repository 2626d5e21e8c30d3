/*
 * Tests that escapeControlChars turns newlines, carriage returns, tabs, NUL, escape and DEL into
 * visible escapes, so peer text cannot start a new log line, while UTF-8 bytes pass unchanged.
 */
#include "package/text.h"

#include <gtest/gtest.h>

namespace trelmark {
namespace {

TEST(EscapeControlChars, PeerTextStaysOnOneLogLine) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain text: kept as it is", "plain text: kept as it is"},
      {"line1\n2026-12-13 05:00:00,000 INFO forged", "line1\\n2026-12-13 05:00:00,000 INFO forged"},
      {"cr\rtab\t", "cr\\rtab\\t"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"\x1b[31mred\x7f", "\\x1b[31mred\\x7f"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},  // UTF-8 is not control text
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(escapeControlChars(in), out) << in;
}

}  // namespace
}  // namespace trelmark
