// The client's behaviour on the wire with a scripted transport: addressing,
// signing headers, retries, paging and the NAT-gateway waiters.
#include "aws/client.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <ctime>
#include <deque>
#include <filesystem>
#include <optional>

#include "aws/session.h"
#include "fake_transport.h"
#include "package/files.h"
#include "package/interrupt.h"
#include "support/test_support.h"

namespace trelmark {
namespace {

using testing::FakeAws;
using testing::FakeReply;
using testing::FakeTransport;
using testing::ScopedEnv;

// The session token here means every signed request must carry X-Amz-Security-Token.
const aws::AwsCredentials kKeys{"AKIDTEST", "SECRETKEYVALUE", "SESSIONTOKENVALUE"};

// Minimal EC2 reply whose empty routeTableSet parses to an empty RouteTables array.
const char* kEmptyRouteTables =
    "<DescribeRouteTablesResponse><requestId>r</requestId><routeTableSet/></DescribeRouteTablesResponse>";

// EC2-style XML error body with the given status and code. The final false keeps the connection
// intact; replies built as FakeReply{0, "", {}, true} stand for a dropped connection.
FakeReply ec2Error(int status, const std::string& code) {
  return FakeReply{status,
                   "<Response><Errors><Error><Code>" + code + "</Code><Message>m</Message></Error></Errors></Response>",
                   {},
                   false};
}

// Clears every endpoint and attempt override and points the AWS config at a missing file, so only
// each test's own settings shape addressing and retries. The ScopedEnv members restore the
// environment when the fixture is destroyed.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::resetProcessState(); }
  ScopedEnv endpoint_{"AWS_ENDPOINT_URL", std::nullopt};
  ScopedEnv ec2Endpoint_{"AWS_ENDPOINT_URL_EC2", std::nullopt};
  ScopedEnv s3Endpoint_{"AWS_ENDPOINT_URL_S3", std::nullopt};
  ScopedEnv attempts_{"AWS_MAX_ATTEMPTS", std::nullopt};
  ScopedEnv config_{"AWS_CONFIG_FILE", "/nonexistent/aws-config"};
  FakeAws fake;
};

TEST_F(ClientTest, AddressesAndSignsAsTheSdksDo) {
  struct Case {
    const char* service;
    const char* region;
    std::optional<std::string> generic, specific;
    const char* operation;
    Json params;
    const char* url;
  };
  const char* listing = "<ListBucketResult/>";
  // The cases cover these rules in order. EC2 uses its regional host, and CloudWatch goes to
  // "monitoring" with the .com.cn suffix in a cn- region. A service-specific endpoint beats the
  // generic one and gains a trailing slash. A DNS-compatible bucket is addressed virtual-hosted.
  // Upper case or a dot forces path style. A custom endpoint keeps its base path, and the prefix
  // is encoded with %20 and %2F.
  for (const Case& c : {
           Case{"ec2", "eu-west-1", std::nullopt, std::nullopt, "DescribeRouteTables", Json::object(),
                "https://ec2.eu-west-1.amazonaws.com/"},
           Case{"cloudwatch", "cn-north-1", std::nullopt, std::nullopt, "GetMetricStatistics",
                Json{{"Namespace", "n"}, {"MetricName", "m"}, {"StartTime", 0}, {"EndTime", 1}, {"Period", 60}},
                "https://monitoring.cn-north-1.amazonaws.com.cn/"},
           Case{"ec2", "us-east-1", "http://127.0.0.1:1/", "http://127.0.0.1:2", "DescribeRouteTables", Json::object(),
                "http://127.0.0.1:2/"},
           Case{"s3", "eu-west-1", std::nullopt, std::nullopt, "ListObjectsV2", Json{{"Bucket", "my-bucket"}},
                "https://my-bucket.s3.eu-west-1.amazonaws.com/?list-type=2&encoding-type=url"},
           Case{"s3", "eu-west-1", std::nullopt, std::nullopt, "ListObjectsV2", Json{{"Bucket", "My.Bucket"}},
                "https://s3.eu-west-1.amazonaws.com/My.Bucket?list-type=2&encoding-type=url"},
           Case{"s3", "us-east-1", "http://127.0.0.1:9/base/", std::nullopt, "ListObjectsV2",
                Json{{"Bucket", "bk"}, {"Prefix", "a b/"}},
                "http://127.0.0.1:9/base/bk?list-type=2&prefix=a%20b%2F&encoding-type=url"},
       }) {
    ScopedEnv generic("AWS_ENDPOINT_URL", c.generic);
    // Only the EC2 and S3 variables are set. The CloudWatch case leaves the EC2 one unset, so only
    // the defaults apply to it.
    ScopedEnv specific(std::string("AWS_ENDPOINT_URL_") + (std::string(c.service) == "s3" ? "S3" : "EC2"), c.specific);
    fake.transport->requests.clear();
    // Each service gets a reply body its own parser accepts, so only addressing and signing can
    // fail the case.
    fake.transport->replies.push_back(
        {200,
         std::string(c.service) == "s3"
             ? listing
             : (std::string(c.service) == "ec2" ? kEmptyRouteTables : "<GetMetricStatisticsResponse/>"),
         {},
         false});
    aws::AwsClient(c.service, c.region, kKeys).call(c.operation, c.params);
    ASSERT_EQ(fake.transport->requests.size(), 1u);
    const auto& req = fake.transport->requests[0];
    EXPECT_EQ(req.url, c.url);
    std::string auth = FakeTransport::header(req, "Authorization");
    // rfind(..., 0) == 0 is a prefix test: the header must open with the SigV4 algorithm and the
    // access key, and the credential scope must contain the region between slashes.
    EXPECT_EQ(auth.rfind("AWS4-HMAC-SHA256 Credential=AKIDTEST/", 0), 0u) << auth;
    EXPECT_NE(auth.find(std::string("/") + c.region + "/"), std::string::npos) << auth;
    EXPECT_EQ(FakeTransport::header(req, "X-Amz-Security-Token"), "SESSIONTOKENVALUE");
    // Only S3 requests carry a payload hash header; for EC2 and CloudWatch it must be absent.
    EXPECT_EQ(FakeTransport::header(req, "X-Amz-Content-SHA256").empty(), std::string(c.service) != "s3");
  }
}

// A 301 with x-amz-bucket-region sends the request once more, to that region's bucket host, signed
// for eu-west-1. That makes two requests in all.
TEST_F(ClientTest, S3AsksTheBucketsOwnRegionOnce) {
  fake.transport->replies = {{301,
                              "<Error><Code>PermanentRedirect</Code><Message>elsewhere</Message></Error>",
                              {{"x-amz-bucket-region", "eu-west-1"}},
                              false},
                             {200, "<ListBucketResult/>", {}, false}};
  aws::AwsClient("s3", "us-east-1", kKeys).call("ListObjectsV2", {{"Bucket", "backups"}});
  ASSERT_EQ(fake.transport->requests.size(), 2u);
  EXPECT_EQ(fake.transport->requests[1].url.rfind("https://backups.s3.eu-west-1.amazonaws.com/", 0), 0u);
  EXPECT_NE(FakeTransport::header(fake.transport->requests[1], "Authorization").find("/eu-west-1/s3/"),
            std::string::npos);
}

TEST_F(ClientTest, RefusesARegionThatIsNoHostLabel) {
  // A region holding a dot or slash could redirect the host name, so construction throws; an
  // unknown service throws as well.
  EXPECT_THROW(aws::AwsClient("ec2", "evil.example.com/x", kKeys), aws::AwsError);
  EXPECT_THROW(aws::AwsClient("lambda", "us-east-1", kKeys), aws::AwsError);
}

TEST_F(ClientTest, NoCredentialsNoRequest) {
  // Empty credentials must stop the call with NoCredentialsError before anything is sent.
  aws::AwsClient ec2("ec2", "us-east-1", aws::AwsCredentials{});
  try {
    ec2.call("DescribeRouteTables");
    FAIL();
  } catch (const aws::AwsError& e) {
    EXPECT_EQ(e.code(), "NoCredentialsError");
  }
  EXPECT_TRUE(fake.transport->requests.empty());
}

TEST_F(ClientTest, RetriesTransientFailuresInvisibly) {
  struct Case {
    const char* name;
    FakeReply first;
  };
  // Three transient failures: throttling, a 500 and a dropped connection. Each costs one retry,
  // with a single backoff sleep of at most 1 s.
  for (const Case& c :
       {Case{"throttled", ec2Error(503, "RequestLimitExceeded")}, Case{"server error", ec2Error(500, "InternalError")},
        Case{"dropped", FakeReply{0, "", {}, true}}}) {
    fake.transport->requests.clear();
    FakeAws::sleeps().clear();
    fake.transport->replies = {c.first, FakeReply{200, kEmptyRouteTables, {}, false}};
    Json out = aws::AwsClient("ec2", "us-east-1", kKeys).call("DescribeRouteTables");
    EXPECT_EQ(out["RouteTables"], Json::array()) << c.name;
    EXPECT_EQ(out["ResponseMetadata"]["RetryAttempts"], 1) << c.name;
    EXPECT_EQ(fake.transport->requests.size(), 2u) << c.name;
    ASSERT_EQ(FakeAws::sleeps().size(), 1u) << c.name;
    EXPECT_LE(FakeAws::sleeps()[0], 1.0) << c.name;
  }
}

// A signal during a retry's backoff: no retry goes out, whatever the
// service or operation, but on the scaffold's way out, where the retry goes.
TEST_F(ClientTest, NoRetryAfterASignalButOnTheWayOut) {
  struct Case {
    const char* service;
    const char* operation;
    FakeReply failure, success;
  };
  const FakeReply s3Busy{503, "<Error><Code>SlowDown</Code><Message>busy</Message></Error>", {}, false};
  for (const Case& c : {Case{"ec2", "DescribeRouteTables", ec2Error(503, "RequestLimitExceeded"),
                             FakeReply{200, kEmptyRouteTables, {}, false}},
                        Case{"s3", "ListObjectsV2", s3Busy, FakeReply{200, "<ListBucketResult/>", {}, false}}}) {
    for (const bool wayOut : {false, true}) {
      SCOPED_TRACE(std::string(c.operation) + (wayOut ? " on the way out" : ""));
      interrupt::resetForTests();
      fake.transport->requests.clear();
      fake.transport->replies = {c.failure, c.success};
      // The sleep hook raises SIGINT during the retry's backoff. Without a WayOut the call must
      // throw Interrupted with status 130 (128 plus SIGINT) after one request. With a WayOut the
      // retry goes out and the call succeeds.
      aws::setSleepForTests([](double) { interrupt::receiveForTests(SIGINT); });
      const Json params = std::string(c.service) == "s3" ? Json{{"Bucket", "backups"}} : Json::object();
      const aws::AwsClient client(c.service, "us-east-1", kKeys);
      // The optional holds a WayOut only in the way-out case; its destructor ends that scope at
      // the end of each iteration.
      std::optional<interrupt::WayOut> going;
      if (wayOut) going.emplace();
      try {
        client.call(c.operation, params);
        EXPECT_TRUE(wayOut) << "the retry went out after the signal";
      } catch (const Interrupted& e) {
        EXPECT_FALSE(wayOut);
        EXPECT_EQ(e.status(), 130);
      }
      EXPECT_EQ(fake.transport->requests.size(), wayOut ? 2u : 1u);
    }
  }
  // Clears the received signal so later tests do not start interrupted.
  interrupt::resetForTests();
}

// The way out after a signal tries a request fewer times than a step does.
TEST_F(ClientTest, OnTheWayOutAfterASignalARequestHasFewerAttempts) {
  const FakeReply busy{503, "<Error><Code>SlowDown</Code><Message>busy</Message></Error>", {}, false};
  aws::setSleepForTests([](double) {});
  for (const bool signalled : {false, true}) {
    SCOPED_TRACE(signalled ? "after a signal" : "no signal");
    interrupt::resetForTests();
    fake.transport->requests.clear();
    // Four busy replies outnumber both attempt limits, so every attempt fails and only the limit
    // decides the request count.
    fake.transport->replies = {busy, busy, busy, busy};
    // A WayOut is active in both cases. Without a signal the normal 3 attempts apply; once a
    // signal has arrived, the call gets only kWayOutAttempts.
    const interrupt::WayOut going;
    if (signalled) interrupt::receiveForTests(SIGINT);
    const aws::AwsClient client("s3", "us-east-1", kKeys);
    EXPECT_THROW(client.call("ListObjectsV2", Json{{"Bucket", "backups"}}), aws::AwsError);
    EXPECT_EQ(fake.transport->requests.size(), signalled ? std::size_t(interrupt::kWayOutAttempts) : 3u);
  }
  interrupt::resetForTests();
}

TEST_F(ClientTest, ARetriedCreateKeepsItsClientToken) {
  // The first attempt is dropped, so the CreateNatGateway call is retried.
  fake.transport->replies = {FakeReply{0, "", {}, true},
                             {200,
                              "<CreateNatGatewayResponse><natGateway><natGatewayId>nat-1</natGatewayId>"
                              "</natGateway></CreateNatGatewayResponse>",
                              {},
                              false}};
  aws::AwsClient ec2("ec2", "us-east-1", kKeys);
  EXPECT_EQ(ec2.call("CreateNatGateway", {{"SubnetId", "subnet-1"}})["NatGateway"]["NatGatewayId"], "nat-1");
  ASSERT_EQ(fake.transport->requests.size(), 2u);
  // Scans the form-encoded body for ClientToken, giving an empty string when it is absent.
  auto token = [](const aws::HttpRequest& r) {
    for (const auto& [k, v] : FakeTransport::form(r))
      if (k == "ClientToken") return v;
    return std::string();
  };
  std::string first = token(fake.transport->requests[0]);
  // The client adds a 36-character token itself, and the retry must send the same one so the
  // service can recognise a repeat.
  EXPECT_EQ(first.size(), 36u) << first;
  EXPECT_EQ(token(fake.transport->requests[1]), first);

  fake.transport->replies = {{200, "<CreateNatGatewayResponse/>", {}, false}};
  // A caller's own token is sent unchanged, and a new call without one gets a new token.
  ec2.call("CreateNatGateway", {{"SubnetId", "subnet-1"}, {"ClientToken", "mine"}});
  EXPECT_EQ(token(fake.transport->requests[2]), "mine");
  fake.transport->replies = {{200, "<CreateNatGatewayResponse/>", {}, false}};
  ec2.call("CreateNatGateway", {{"SubnetId", "subnet-1"}});
  EXPECT_NE(token(fake.transport->requests[3]), first) << "a new call, a new token";
}

// A change without a client token: after each failed attempt the caller's
// check is asked before any retry, and what it finds is the call's reply.
// Each attempt goes on a new connection, which libcurl never re-sends by itself.
TEST_F(ClientTest, AChangeWithoutClientTokenIsLookedUpBeforeARetry) {
  // callChecked takes a check that looks up whether the change already happened.
  const FakeReply allocated{
      200, "<AllocateAddressResponse><allocationId>eipalloc-2</allocationId></AllocateAddressResponse>", {}, false};
  struct Case {
    const char* name;
    std::deque<FakeReply> replies;
    std::vector<std::optional<Json>> found;  // the check's answers in turn
    std::string allocation;
    size_t requests;
  };
  // Case 1: the reply is lost, the check finds eipalloc-1, and that is returned with no retry.
  // Case 2: the check finds nothing, so the retry's eipalloc-2 is returned. Case 3: a throttle and
  // an empty check lead to a retry that is refused over the quota; the second check then finds
  // eipalloc-1, which the first attempt had made. Case 4: the check is never asked.
  const Case cases[] = {
      {"reply lost, the change made",
       {FakeReply{0, "", {}, true}},
       {Json{{"AllocationId", "eipalloc-1"}}},
       "eipalloc-1",
       1},
      {"reply lost, nothing made", {FakeReply{0, "", {}, true}, allocated}, {std::nullopt}, "eipalloc-2", 2},
      {"throttled, then refused over the quota the lost first one took",
       {ec2Error(503, "RequestLimitExceeded"), ec2Error(400, "AddressLimitExceeded")},
       {std::nullopt, Json{{"AllocationId", "eipalloc-1"}}},
       "eipalloc-1",
       2},
      {"answered at once", {allocated}, {}, "eipalloc-2", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.transport->requests.clear();
    fake.transport->replies = c.replies;
    size_t asked = 0;
    const Json reply = aws::AwsClient("ec2", "us-east-1", kKeys)
                           .callChecked("AllocateAddress", Json::object(), [&]() -> std::optional<Json> {
                             // Returns the scripted answers in turn and counts each ask; beyond
                             // the script it reports nothing found.
                             return asked < c.found.size() ? c.found[asked++] : std::nullopt;
                           });
    EXPECT_EQ(reply["AllocationId"], c.allocation);
    EXPECT_EQ(asked, c.found.size());
    ASSERT_EQ(fake.transport->requests.size(), c.requests);
    // Every attempt of a checked call goes on a new connection, so libcurl cannot re-send it on
    // its own.
    for (const auto& r : fake.transport->requests) EXPECT_TRUE(r.freshConnection);
  }
  fake.transport->requests.clear();
  fake.transport->replies = {allocated};
  aws::AwsClient("ec2", "us-east-1", kKeys).call("AllocateAddress");
  // A plain call carries no such requirement and may reuse a connection.
  EXPECT_FALSE(fake.transport->requests.at(0).freshConnection);
}

TEST_F(ClientTest, GivesUpAfterTheConfiguredAttempts) {
  struct Case {
    std::optional<std::string> setting;
    FakeReply reply;
    size_t attempts;
    const char* code;
  };
  // Cases: the default of 3 attempts, AWS_MAX_ATTEMPTS of 5 and 1, a dropped connection (3
  // attempts, EndpointConnectionError), and a non-transient error that is never retried.
  for (const Case& c : {Case{std::nullopt, ec2Error(503, "RequestLimitExceeded"), 3, "RequestLimitExceeded"},
                        Case{"5", ec2Error(400, "Throttling"), 5, "Throttling"},
                        Case{"1", ec2Error(500, "InternalError"), 1, "InternalError"},
                        Case{std::nullopt, FakeReply{0, "", {}, true}, 3, "EndpointConnectionError"},
                        // not transient: no second attempt
                        Case{std::nullopt, ec2Error(400, "InvalidParameterValue"), 1, "InvalidParameterValue"}}) {
    ScopedEnv attempts("AWS_MAX_ATTEMPTS", c.setting);
    fake.transport->requests.clear();
    FakeAws::sleeps().clear();
    fake.transport->always = c.reply;
    try {
      aws::AwsClient("ec2", "us-east-1", kKeys).call("DescribeRouteTables");
      FAIL() << c.code;
    } catch (const aws::AwsError& e) {
      EXPECT_EQ(e.code(), c.code);
      // as the SDKs say it, once the last allowed attempt failed
      const std::string reached = "operation (reached max retries: " + std::to_string(c.attempts - 1) + "): ";
      const bool gaveUp = c.reply.status != 0 && std::string(c.code) != "InvalidParameterValue";
      EXPECT_EQ(std::string(e.what()).find(reached) != std::string::npos, gaveUp) << e.what();
    }
    EXPECT_EQ(fake.transport->requests.size(), c.attempts) << c.code;
    ASSERT_EQ(FakeAws::sleeps().size(), c.attempts - 1) << c.code;
    // The backoff before retry i is at most 2^i seconds: 1, 2, 4, …
    for (size_t i = 0; i < FakeAws::sleeps().size(); ++i)
      EXPECT_LE(FakeAws::sleeps()[i], static_cast<double>(1 << i)) << "capped exponential backoff";
  }
}

TEST_F(ClientTest, MaxAttemptsComeFromTheSessionsOwnProfile) {
  testing::TempDir dir;
  // The default profile allows 2 attempts and ops allows 4; ops also holds static keys, since the
  // credentials file points nowhere.
  writeFileAtomic(dir.file("config"),
                  "[default]\nmax_attempts = 2\n[profile ops]\nmax_attempts = 4\n"
                  "aws_access_key_id = K\naws_secret_access_key = S\n");
  ScopedEnv config("AWS_CONFIG_FILE", dir.file("config"));
  ScopedEnv credentials("AWS_SHARED_CREDENTIALS_FILE", dir.file("none"));
  ScopedEnv profile("AWS_PROFILE", std::nullopt);
  fake.transport->always = ec2Error(503, "RequestLimitExceeded");
  // A session built from ops must use 4 attempts. A client built directly from keys takes the
  // active profile, which is the default because AWS_PROFILE is cleared, and so uses 2.
  for (auto [name, attempts] : {std::pair<std::optional<std::string>, size_t>{"ops", 4}, {std::nullopt, 2}}) {
    fake.transport->requests.clear();
    auto ec2 = name ? aws::AwsSession::fromDefaultChain(name).client("ec2", "us-east-1")
                    : std::make_shared<aws::AwsClient>("ec2", "us-east-1", kKeys);
    EXPECT_THROW(ec2->call("DescribeRouteTables"), aws::AwsError);
    EXPECT_EQ(fake.transport->requests.size(), attempts) << name.value_or("active profile");
  }
}

TEST_F(ClientTest, SdkParameterRulesApplyBeforeSending) {
  // EC2's Filter members take the SDKs' alias Filters
  fake.transport->always = FakeReply{200, "<DescribeNatGatewaysResponse/>", {}, false};
  aws::AwsClient ec2("ec2", "us-east-1", kKeys);
  // The SDK alias Filters is sent under EC2's wire name, as Filter.1.Name.
  ec2.call("DescribeNatGateways", {{"Filters", {{{"Name", "vpc-id"}, {"Values", {"vpc-1"}}}}}});
  auto form = FakeTransport::form(fake.transport->requests.back());
  EXPECT_NE(std::find(form.begin(), form.end(), std::pair<std::string, std::string>{"Filter.1.Name", "vpc-id"}),
            form.end());
  fake.transport->requests.clear();
  struct Case {
    const char* service;
    const char* operation;
    Json params;
    const char* code;
    const char* text;
  };
  const Json filter = {{{"Name", "vpc-id"}, {"Values", {"vpc-1"}}}};
  // Cases: both Filter and Filters given, a non-ASCII metadata value, and a non-ASCII metadata
  // key. Each is refused while validating parameters, so nothing is sent.
  for (const Case& c : {Case{"ec2",
                             "DescribeNatGateways",
                             {{"Filter", filter}, {"Filters", filter}},
                             "AliasConflictParameterError",
                             "Filter and Filters"},
                        Case{"s3",
                             "PutObject",
                             {{"Bucket", "b"}, {"Key", "k"}, {"Metadata", {{"owner", "J\xc3\xb6rg"}}}},
                             "ParamValidationError",
                             "Non ascii characters found in S3 metadata for key \"owner\""},
                        Case{"s3",
                             "PutObject",
                             {{"Bucket", "b"}, {"Key", "k"}, {"Metadata", {{"\xc3\xa9", "v"}}}},
                             "ParamValidationError",
                             "S3 metadata can only contain ASCII characters"}}) {
    try {
      aws::AwsClient(c.service, "us-east-1", kKeys).call(c.operation, c.params);
      ADD_FAILURE() << c.text;
    } catch (const aws::AwsError& e) {
      EXPECT_EQ(e.code(), c.code);
      EXPECT_NE(e.message().find(c.text), std::string::npos) << e.message();
    }
  }
  EXPECT_TRUE(fake.transport->requests.empty()) << "nothing sent";
}

TEST_F(ClientTest, AFailedRefreshOfExpiringKeysStopsTheCall) {
  fake.transport->always = FakeReply{200, kEmptyRouteTables, {}, false};
  const auto now = static_cast<std::int64_t>(std::time(nullptr));
  int refreshes = 0;
  bool fail = false;
  // Counts its calls, throws when fail is set, and otherwise returns keys named after the call
  // count (NEW1 for the first) valid for an hour.
  auto refresh = [&] {
    ++refreshes;
    if (fail) throw aws::AwsError("AccessDenied", "not allowed");
    return aws::AwsCredentials{"NEW" + std::to_string(refreshes), "s", "t", now + 3600};
  };
  struct Case {
    std::int64_t left;  // seconds the current keys still have
    bool fail;
    int refreshes;
    const char* signer;  // the key that signs; nullptr: the call fails
  };
  // With 3600 s left there is no refresh. With 800 s a refresh happens; if it fails, the old keys
  // still sign. With 300 s or already expired, a failed refresh stops the call. The threshold
  // therefore lies somewhere between 300 and 800 s.
  for (const Case& c : {Case{3600, false, 0, "OLD"}, Case{800, false, 1, "NEW1"}, Case{800, true, 1, "OLD"},
                        Case{300, true, 1, nullptr}, Case{-5, true, 1, nullptr}}) {
    refreshes = 0;
    fail = c.fail;
    fake.transport->requests.clear();
    auto source = std::make_shared<aws::CredentialSource>(aws::AwsCredentials{"OLD", "s", "t", now + c.left}, refresh,
                                                          "role arn:aws:iam::1:role/r");
    aws::AwsClient ec2("ec2", "us-east-1", source);
    try {
      ec2.call("DescribeRouteTables");
      ASSERT_TRUE(c.signer) << c.left;
      EXPECT_NE(FakeTransport::header(fake.transport->requests[0], "Authorization")
                    .find("Credential=" + std::string(c.signer) + "/"),
                std::string::npos)
          << c.left;
    } catch (const aws::AwsError& e) {
      // The error must name the credential source's description and the refresh's own message, and
      // no request must have been sent.
      EXPECT_FALSE(c.signer) << e.what();
      EXPECT_EQ(e.code(), "CredentialRefreshError");
      EXPECT_NE(e.message().find("role arn:aws:iam::1:role/r"), std::string::npos) << e.message();
      EXPECT_NE(e.message().find("not allowed"), std::string::npos) << e.message();
      EXPECT_TRUE(fake.transport->requests.empty());
    }
    EXPECT_EQ(refreshes, c.refreshes) << c.left;
  }
}

TEST_F(ClientTest, RetriesNeverLogSecrets) {
  // Captures log records of every level, so the retry's log line is seen.
  testing::LogCapture capture("trelmark", 0);
  fake.transport->replies = {ec2Error(503, "RequestLimitExceeded"), FakeReply{200, kEmptyRouteTables, {}, false}};
  aws::AwsClient("ec2", "us-east-1", kKeys).call("DescribeRouteTables");
  std::string signature = FakeTransport::header(fake.transport->requests[0], "Authorization");
  // Skips the 10 characters of "Signature=", leaving the first request's signature to search the
  // log for.
  signature = signature.substr(signature.find("Signature=") + 10);
  std::string log = capture.joined();
  EXPECT_NE(log.find("RequestLimitExceeded"), std::string::npos) << "the retry is logged";
  for (const std::string& secret : {std::string("SECRETKEYVALUE"), std::string("SESSIONTOKENVALUE"), signature})
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

TEST_F(ClientTest, PaginationFollowsTokensAndStopsOnARepeat) {
  auto page = [](const std::string& id, const std::string& token) {
    return FakeReply{200,
                     "<DescribeRouteTablesResponse><routeTableSet><item><routeTableId>" + id +
                         "</routeTableId></item></routeTableSet>" +
                         (token.empty() ? "" : "<nextToken>" + token + "</nextToken>") +
                         "</DescribeRouteTablesResponse>",
                     {},
                     false};
  };
  aws::AwsClient ec2("ec2", "us-east-1", kKeys);
  // Three pages chained by nextToken; the last has no token, so paging ends there.
  fake.transport->replies = {page("rtb-1", "t1"), page("rtb-2", "t2"), page("rtb-3", "")};
  Json all = ec2.paginate("DescribeRouteTables", {{"MaxResults", 5}}, "RouteTables");
  EXPECT_EQ(all, (Json{{{"RouteTableId", "rtb-1"}}, {{"RouteTableId", "rtb-2"}}, {{"RouteTableId", "rtb-3"}}}));
  ASSERT_EQ(fake.transport->requests.size(), 3u);
  auto form = FakeTransport::form(fake.transport->requests[2]);
  // The third request carries the second page's token as its last form field.
  EXPECT_EQ(form.back(), (std::pair<std::string, std::string>{"NextToken", "t2"}));

  // A page repeating the previous token would loop forever, so paginate throws instead.
  fake.transport->replies = {page("rtb-1", "t1"), page("rtb-1", "t1")};
  EXPECT_THROW(ec2.paginate("DescribeRouteTables", Json::object(), "RouteTables"), aws::AwsError);

  // S3 follows NextContinuationToken with ContinuationToken.
  ScopedEnv s3("AWS_ENDPOINT_URL_S3", "http://127.0.0.1:9");
  aws::AwsClient s3client("s3", "us-east-1", kKeys);
  fake.transport->requests.clear();
  // With EncodingType url the keys are decoded: "a%20b" becomes "a b" and "c+d" becomes "c d". The
  // second request carries continuation-token=c1.
  fake.transport->replies = {
      {200,
       "<ListBucketResult><Contents><Key>a%20b</Key></Contents><NextContinuationToken>c1</NextContinuationToken>"
       "<EncodingType>url</EncodingType></ListBucketResult>",
       {},
       false},
      {200,
       "<ListBucketResult><Contents><Key>c+d</Key></Contents><EncodingType>url</EncodingType></ListBucketResult>",
       {},
       false}};
  Json keys = s3client.paginate("ListObjectsV2", {{"Bucket", "bk"}}, "Contents");
  EXPECT_EQ(keys, (Json{{{"Key", "a b"}}, {{"Key", "c d"}}}));
  EXPECT_NE(fake.transport->requests[1].url.find("continuation-token=c1"), std::string::npos);
}

// A client whose DescribeNatGateways replies are scripted.
class ScriptedEc2 : public aws::AwsClient {
 public:
  ScriptedEc2() : aws::AwsClient("ec2", "us-east-1", kKeys) {}
  std::vector<std::function<Json()>> script;
  mutable size_t calls = 0;
  // Steps run in order and the last repeats. For a two-step script, calls 0 → step 0, then calls
  // 1, 2, … → step 1.
  Json call(const std::string&, const Json&) const override { return script[std::min(calls++, script.size() - 1)](); }
};

// A DescribeNatGateways reply listing one gateway per given state.
std::function<Json()> states(std::vector<std::string> s) {
  return [s] {
    Json list = Json::array();
    for (const auto& st : s) list.push_back({{"NatGatewayId", "nat-x"}, {"State", st}});
    return Json{{"NatGateways", list}};
  };
}
// A script step that throws an AwsError with the given code and status 400.
std::function<Json()> fails(const std::string& code) {
  return [code]() -> Json { throw aws::AwsError(code, "m", 400); };
}

TEST_F(ClientTest, WaitersFollowTheSdkAcceptors) {
  // Each poll waits 0.5 s, and the expected sleeps are calls − 1 of them, so no sleep follows the
  // final poll.
  ScopedEnv delay("TRELMARK_AWS_WAITER_DELAY", "0.5");
  struct Case {
    const char* name;
    bool available;  // else deleted
    std::vector<std::function<Json()>> script;
    bool succeeds;
    size_t calls;
  };
  // While waiting for available, NatGatewayNotFound means keep polling. Failed, deleting or any
  // other error ends in WaiterError. An empty list never counts as success and runs out after 40
  // polls. While waiting for deleted, NatGatewayNotFound is success.
  for (const Case& c :
       std::vector<Case>{{"becomes available",
                          true,
                          {states({"pending"}), fails("NatGatewayNotFound"), states({"available"})},
                          true,
                          3},
                         {"all must be available",
                          true,
                          {states({"available", "pending"}), states({"available", "available"})},
                          true,
                          2},
                         {"failed is terminal", true, {states({"pending"}), states({"failed"})}, false, 2},
                         {"deleting is terminal", true, {states({"deleting"})}, false, 1},
                         {"other errors stop", true, {fails("UnauthorizedOperation")}, false, 1},
                         {"an empty list keeps waiting", true, {states({})}, false, 40},
                         {"deleted", false, {states({"deleting"}), states({"deleted"})}, true, 2},
                         {"gone counts as deleted", false, {fails("NatGatewayNotFound")}, true, 1},
                         {"never deleted", false, {states({"available"})}, false, 40}}) {
    ScriptedEc2 ec2;
    ec2.script = c.script;
    FakeAws::sleeps().clear();
    Json params = {{"NatGatewayIds", {"nat-x"}}};
    auto run = [&] {
      c.available ? aws::waitNatGatewayAvailable(ec2, params) : aws::waitNatGatewayDeleted(ec2, params);
    };
    if (c.succeeds) {
      EXPECT_NO_THROW(run()) << c.name;
    } else {
      try {
        run();
        ADD_FAILURE() << c.name;
      } catch (const aws::AwsError& e) {
        EXPECT_EQ(e.code(), "WaiterError") << c.name;
      }
    }
    EXPECT_EQ(ec2.calls, c.calls) << c.name;
    EXPECT_EQ(FakeAws::sleeps(), std::vector<double>(c.calls - 1, 0.5)) << c.name;
  }
}

// After Ctrl-C no EC2 change leaves the client, not even the retry of one
// sent before, nor any other request but on the scaffold's way out (its
// upload), and a waiter stops at its next poll.
TEST_F(ClientTest, AfterASignalNoRequestIsSentButOnTheWayOutAndAWaiterStops) {
  ScopedEnv ec2("AWS_ENDPOINT_URL_EC2", "http://127.0.0.1:1");
  ScopedEnv s3("AWS_ENDPOINT_URL_S3", "http://127.0.0.1:2");
  aws::AwsClient client("ec2", "us-east-1", kKeys);
  aws::AwsClient mirror("s3", "us-east-1", kKeys);
  const Json route = {{"RouteTableId", "rtb-1"}, {"DestinationCidrBlock", "0.0.0.0/0"}, {"NatGatewayId", "nat-1"}};
  // Every backoff sleep is recorded and raises SIGINT. The 500 on CreateRoute therefore ends in
  // Interrupted with only the first request sent.
  aws::setSleepForTests([](double s) {
    FakeAws::sleeps().push_back(s);
    interrupt::receiveForTests(SIGINT);
  });
  fake.transport->replies.push_back(ec2Error(500, "InternalError"));
  EXPECT_THROW(client.call("CreateRoute", route), Interrupted);
  ASSERT_EQ(fake.transport->requests.size(), 1u);

  // Successful replies are now always available, so the missing requests below come from the
  // signal and not from a lack of replies.
  fake.transport->always = FakeReply{200, kEmptyRouteTables, {}, false};
  EXPECT_THROW(client.call("CreateRoute", route), Interrupted);
  // After the signal, changes, reads and S3 uploads all throw Interrupted without reaching the
  // transport.
  EXPECT_THROW(client.call("DeleteNatGateway", Json{{"NatGatewayId", "nat-1"}}), Interrupted);
  EXPECT_EQ(fake.transport->requests.size(), 1u);
  EXPECT_THROW(client.call("DescribeRouteTables"), Interrupted);
  fake.transport->always = FakeReply{200, "", {}, false};
  const Json put{{"Bucket", "bk"}, {"Key", "k"}, {"Body", "x"}};
  EXPECT_THROW(mirror.call("PutObject", put), Interrupted);
  EXPECT_EQ(fake.transport->requests.size(), 1u);
  {
    // Inside a WayOut the same upload is sent and succeeds.
    const interrupt::WayOut going;  // the scaffold's upload on its way out
    EXPECT_NO_THROW(mirror.call("PutObject", put));
  }
  EXPECT_EQ(fake.transport->requests.size(), 2u);

  interrupt::resetForTests();
  // After the reset a waiter starts normally. Its first poll sees "deleting", the sleep hook
  // signals during the delay, and it throws before a second poll.
  ScopedEnv delay("TRELMARK_AWS_WAITER_DELAY", "0.5");
  ScriptedEc2 waiting;
  waiting.script = {states({"deleting"})};
  EXPECT_THROW(aws::waitNatGatewayDeleted(waiting, Json{{"NatGatewayIds", {"nat-x"}}}), Interrupted);
  EXPECT_EQ(waiting.calls, 1u);
}

TEST_F(ClientTest, S3DownloadIsAtomicAndUploadSendsTheFile) {
  ScopedEnv s3("AWS_ENDPOINT_URL_S3", "http://127.0.0.1:9");
  testing::TempDir dir;
  aws::AwsClient client("s3", "us-east-1", kKeys);
  writeFileAtomic(dir.file("up.json"), "{\"a\": 1}");
  fake.transport->replies = {{200, "", {{"etag", "\"e\""}}, false}};
  // The upload sends the file's bytes with a CRC32 header in base64, path-style to the custom
  // endpoint. The ETag comes from the reply header.
  Json put = client.putObjectFromFile("bk", "p/up.json", dir.file("up.json"));
  EXPECT_EQ(put["ETag"], "\"e\"");
  EXPECT_EQ(fake.transport->requests[0].body, "{\"a\": 1}");
  EXPECT_EQ(FakeTransport::header(fake.transport->requests[0], "x-amz-checksum-crc32"),
            aws::crc32Base64(aws::crc32("{\"a\": 1}")));
  EXPECT_EQ(aws::crc32Base64(aws::crc32("hello")), "NhCmhg==");
  EXPECT_EQ(fake.transport->requests[0].url, "http://127.0.0.1:9/bk/p/up.json");

  writeFileAtomic(dir.file("down.json"), "old");
  // A 503 is retried, then a 404 raises NoSuchKey, and the existing file keeps its old content.
  fake.transport->replies = {{503, "<Error><Code>SlowDown</Code></Error>", {}, false},
                             {404, "<Error><Code>NoSuchKey</Code><Message>none</Message></Error>", {}, false}};
  EXPECT_THROW(client.getObjectToFile("bk", "p/down.json", dir.file("down.json")), aws::AwsError);
  EXPECT_EQ(readFile(dir.file("down.json")), "old") << "a failed download leaves the file alone";

  // Content that does not match the checksum S3 kept is refused.
  fake.transport->replies = {
      {200, "new content", {{"x-amz-checksum-crc32", aws::crc32Base64(aws::crc32("other"))}}, false}};
  try {
    client.getObjectToFile("bk", "p/down.json", dir.file("down.json"));
    FAIL();
  } catch (const aws::AwsError& e) {
    EXPECT_EQ(e.code(), "FlexibleChecksumError");
  }
  EXPECT_EQ(readFile(dir.file("down.json")), "old");

  fake.transport->replies = {
      {200,
       "new content",
       {{"content-length", "11"}, {"x-amz-checksum-crc32", aws::crc32Base64(aws::crc32("new content"))}},
       false}};
  // A verified body replaces the file, and ContentLength is read from the content-length header.
  Json got = client.getObjectToFile("bk", "p/down.json", dir.file("down.json"));
  EXPECT_EQ(readFile(dir.file("down.json")), "new content");
  EXPECT_EQ(got["ContentLength"], 11);
  // Only up.json and down.json remain, so the download's temporary file was renamed or removed.
  int files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) files += e.is_regular_file();
  EXPECT_EQ(files, 2) << "no temporary file is left behind";
}

}  // namespace
}  // namespace trelmark
