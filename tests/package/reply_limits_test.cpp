/*
 * Tests the reply depth limit: checkJsonDepth and parseReplyJson both throw ReplyLimitError once
 * nesting passes kMaxReplyDepth, while brackets inside JSON strings are not counted.
 */
#include "package/reply_limits.h"

#include <gtest/gtest.h>

namespace trelmark {
namespace {

// Wraps a single 1 in depth copies of open and close. For example, depth 2 with [ and ] gives
// [[1]].
std::string nested(size_t depth, const std::string& open, const std::string& close) {
  std::string out;
  for (size_t i = 0; i < depth; ++i) out += open;
  out += "1";
  for (size_t i = 0; i < depth; ++i) out += close;
  return out;
}

TEST(ReplyLimits, JsonDepthIsBoundedWithoutCountingStrings) {
  const struct {
    const char* name;
    std::string text;
    bool refused;
  } cases[] = {
      {"arrays at the limit", nested(kMaxReplyDepth, "[", "]"), false},
      {"arrays one past it", nested(kMaxReplyDepth + 1, "[", "]"), true},
      {"objects one past it", nested(kMaxReplyDepth + 1, "{\"a\":", "}"), true},
      {"an unclosed flood", std::string(10000, '['), true},
      {"brackets inside a string", "[\"" + std::string(10000, '[') + "\"]", false},
      {"an escaped quote keeps the string open", "[\"\\\"" + std::string(10000, '{') + "\"]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The unclosed flood must fail as too deep, with ReplyLimitError from both calls, not as some
    // other parse error.
    if (c.refused) {
      EXPECT_THROW(checkJsonDepth(c.text), ReplyLimitError);
      EXPECT_THROW(parseReplyJson(c.text), ReplyLimitError);
    } else {
      EXPECT_NO_THROW(checkJsonDepth(c.text));
      EXPECT_NO_THROW(parseReplyJson(c.text));
    }
  }
}

}  // namespace
}  // namespace trelmark
