/*
 * Builds the texts of the reply-limit errors and checks the nesting depth of JSON with one linear
 * scan before the text reaches the parser.
 */
#include "package/reply_limits.h"

namespace trelmark {

// Shifting right by 20 turns bytes into MiB: 64 << 20 gives 64 back.
std::string replyTooLargeText() { return "reply larger than " + std::to_string(kMaxReplyBytes >> 20) + " MiB"; }

std::string replyTooDeepText() { return "reply nested deeper than " + std::to_string(kMaxReplyDepth) + " levels"; }

void checkJsonDepth(std::string_view text) {
  std::size_t depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\')
        ++i;  // the escaped character cannot end the string
      else if (c == '"')
        inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      // "[[1]]" reaches depth 2; the 513th opening bracket still open at once throws.
      if (++depth > kMaxReplyDepth) throw ReplyLimitError(replyTooDeepText());
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
}

Json parseReplyJson(std::string_view text) {
  checkJsonDepth(text);
  return Json::parse(text);
}

}  // namespace trelmark
