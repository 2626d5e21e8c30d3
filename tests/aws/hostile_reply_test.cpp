// The AWS layer against hostile stand-ins on loopback: replies nested too
// deep, bodies too large and error texts that try to forge log lines are
// clear errors of their call, never a crash or a flood of memory.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include "aws/client.h"
#include "aws/protocol.h"
#include "package/reply_limits.h"
#include "support/hostile_peer.h"
#include "support/test_support.h"

namespace trelmark {
namespace {

using ::testing::HasSubstr;
using testing::HostilePeer;
using testing::HostileReply;
using testing::ScopedEnv;

const aws::AwsCredentials kKeys{"AKIDTEST", "SECRET", ""};

// The error of one DescribeVpcs against the peer.
aws::AwsError errorOfACall(const HostilePeer& peer) {
  ScopedEnv endpoint("AWS_ENDPOINT_URL", "http://" + peer.address());
  aws::AwsClient ec2("ec2", "us-east-1", kKeys);
  try {
    ec2.call("DescribeVpcs");
  } catch (const aws::AwsError& e) {
    return e;
  }
  // Getting here means the hostile reply was read as a success, and that ends the test case
  // instead of returning an error to compare.
  throw std::runtime_error("the call succeeded");
}

// Wraps depth nested <a> elements in outer: depth 2 with outer R gives <R><a><a></a></a></R>,
// which puts the innermost element depth levels below the root.
std::string nestedXml(const std::string& outer, size_t depth) {
  std::string s = "<" + outer + ">";
  for (size_t i = 0; i < depth; ++i) s += "<a>";
  for (size_t i = 0; i < depth; ++i) s += "</a>";
  return s + "</" + outer + ">";
}

TEST(HostileAwsReplies, AreClearErrorsOfTheirCall) {
  constexpr size_t kGiB = size_t{1} << 30;
  const struct {
    const char* name;
    HostileReply reply;
    int status;  // of the AwsError
    const char* error;
    // Upper bound on the bytes the peer got out before the client stopped reading. The chunked and
    // error cases allow kMaxReplyBytes plus 16 MiB of slack; the declared-length case allows only
    // 16 MiB.
    size_t maxSent;
  } cases[] = {
      {"a reply 300 000 elements deep",
       {200, "text/xml", nestedXml("DescribeVpcsResponse", 300000)},
       0,
       "nested deeper than 512",
       kGiB},
      {"an error reply 300 000 elements deep",
       {400, "text/xml", nestedXml("Response", 300000)},
       400,
       "nested deeper than 512",
       kGiB},
      {"1 GiB declared", {200, "text/xml", "", kGiB, true}, 0, "larger than 64 MiB", size_t{16} << 20},
      {"1 GiB chunked", {200, "text/xml", "", kGiB, false}, 0, "larger than 64 MiB", kMaxReplyBytes + (16 << 20)},
      {"a 1 GiB error reply", {503, "text/xml", "", kGiB, false}, 0, "larger than 64 MiB", kMaxReplyBytes + (16 << 20)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostilePeer peer(c.reply);
    const aws::AwsError e = errorOfACall(peer);
    // A status of 0 marks replies that were refused while reading, including the oversized 503,
    // and these report ResponseParserError with no HTTP status. The deep 400 reply keeps its
    // status, which then also serves as its code.
    EXPECT_EQ(e.code(), c.status ? "400" : "ResponseParserError");
    EXPECT_EQ(e.httpStatus(), c.status);
    EXPECT_THAT(e.what(), HasSubstr(c.error));
    EXPECT_LE(peer.bytesSent(), c.maxSent);
  }
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  // ru_maxrss counts KiB on Linux, so this holds the process's peak to 512 MiB even though one
  // peer offered 1 GiB.
  EXPECT_LT(usage.ru_maxrss, 512 * 1024) << "peak resident memory in KiB";
}

TEST(ReplyDepth, TheDeepestElementAllowedPassesAndOneLevelMoreIsRefused) {
  const auto& m = aws::ServiceModel::get("ec2");
  // The document is level 1 and its root level 2: 510 levels below the root
  // reach the limit of 512.
  for (size_t below : {size_t{510}, size_t{511}}) {
    SCOPED_TRACE(below);
    const bool refused = below > 510;
    try {
      aws::HttpResponse reply;
      reply.status = 200;
      reply.body = nestedXml("DescribeVpcsResponse", below);
      aws::parseResponse(m, "DescribeVpcs", reply, 0);
      EXPECT_FALSE(refused) << "a reply nested too deep was read";
    } catch (const aws::AwsError& e) {
      EXPECT_TRUE(refused) << e.what();
      EXPECT_EQ(e.code(), "ResponseParserError");
    }
    aws::HttpResponse error;
    error.status = 400;
    error.body = nestedXml("Response", below);
    // parseError does not throw on a reply that is too deep; it reports the refusal in its
    // message, so the check is that replyTooDeepText appears exactly when parseResponse refused.
    EXPECT_EQ(aws::parseError(m, error).message.find(replyTooDeepText()) != std::string::npos, refused);
  }
}

TEST(HostileAwsReplies, ErrorTextCannotForgeALogLine) {
  HostilePeer peer({400, "text/xml",
                    "<Response><Errors><Error><Code>Bad\tCode</Code><Message>no\n2026-12-13 05:00:00,000 INFO "
                    "forged\x1b[0m</Message></Error></Errors><RequestID>r\n1</RequestID></Response>"});
  const aws::AwsError e = errorOfACall(peer);
  // Tab, newline and escape bytes are rewritten as visible backslash sequences rather than
  // dropped, so the text stays readable but cannot start a new line in a log.
  EXPECT_EQ(e.code(), "Bad\\tCode");
  EXPECT_EQ(e.message(), "no\\n2026-12-13 05:00:00,000 INFO forged\\x1b[0m");
  // The whole of what() is checked, so no raw control byte may reach it from code, message or
  // request ID.
  EXPECT_EQ(std::string(e.what()).find_first_of("\t\n\x1b"), std::string::npos) << e.what();
}

}  // namespace
}  // namespace trelmark
