#pragma once
// Bounds on what a peer (AWS, the metadata service, the controller) may send.
// A reply larger or nested deeper than these is an error of that request:
// nothing past the size limit is read, and no walk over a reply (parsing,
// masking, printing) can run out of stack.
#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

#include "package/json.h"

namespace trelmark {

constexpr std::size_t kMaxReplyBytes = std::size_t{64} << 20;  // 64 MiB
constexpr std::size_t kMaxReplyDepth = 512;

class ReplyLimitError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "reply larger than 64 MiB", for the error of a request that hit the size limit.
std::string replyTooLargeText();
// "reply nested deeper than 512 levels".
std::string replyTooDeepText();

// Throws ReplyLimitError when the JSON text nests arrays and objects deeper
// than kMaxReplyDepth. Iterative; text inside strings is not counted.
void checkJsonDepth(std::string_view text);

// A peer's JSON reply decoded: checkJsonDepth, then the parser (which throws
// Json::parse_error for a text that is not JSON).
Json parseReplyJson(std::string_view text);

}  // namespace trelmark
