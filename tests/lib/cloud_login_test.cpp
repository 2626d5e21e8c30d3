// AWS sessions and the client holder against the moto test peer: which role
// is assumed, which credentials sign which client's calls, in which region,
// and when the instance metadata service is asked.
#include "lib/cloud_login.h"

#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <set>

#include "aws/session.h"
#include "package/exceptions.h"
#include "support/moto.h"
#include "support/test_support.h"

namespace trelmark {
namespace {

using testing::MotoServer;

// The account id that modeConfig puts under vpc.aws_account_id; calls signed with the VPC role's
// keys are expected to report it as their account.
const char* const kVpcAccount = "111111111111";

// Builds a full configuration whose VPC section names account 111111111111, role migrator and
// region eu-west-1; only workflow_account varies per call, and tests edit other keys on the
// returned copy.
Json modeConfig(const Json& workflow) {
  Json config = Json::parse(R"({"id": "delete_exitgates_release_eips", "log_output_path": "logs",
    "vpc": {"vpc_id": "vpc-1", "aws_account_id": "111111111111", "role_name": "migrator", "region": "eu-west-1"},
    "controller": {"aws_account_name": "a"},
    "backup": {"backup_folder": "/tmp", "exitgate_backup_dir": "b", "s3_bucket": "bkt"}, "test": {}})");
  // The key is set even when workflow is null, so it is always present; the broken-configuration
  // test erases it to show that its absence is an error of its own.
  config["workflow_account"] = workflow;
  return config;
}

// The one request of an operation the peer saw; fails the test otherwise.
Json onlyRequest(const std::string& operation) {
  Json seen = MotoServer::instance().requests(operation);
  EXPECT_EQ(seen.size(), 1u) << operation << ": " << seen.dump();
  // An empty object stands in when nothing was seen, so seen[0] is never read from an empty array;
  // the EXPECT above has already recorded the failure, and with two or more requests the first is
  // returned.
  return seen.empty() ? Json::object() : seen[0];
}

class CloudLoginTest : public ::testing::Test {
 protected:
  // Both resets run before every test, so each request count a test checks starts from zero in the
  // peer's log.
  void SetUp() override {
    MotoServer::instance().reset();
    trelmark::testing::resetProcessState();
  }
  // One call through each client, so that the peer's log shows who signed it.
  static void touch(const AwsClientManager& clients) {
    clients.getEc2Client()->call("DescribeVpcs");
    clients.getCwClient()->call(
        "PutMetricData", {{"Namespace", "Trelmark/Test"}, {"MetricData", {{{"MetricName", "m"}, {"Value", 1}}}}});
    clients.getS3Client()->call("ListBuckets");
  }
};

// With workflow_account null, one AssumeRole is made, signed with the default chain; EC2 and
// CloudWatch calls carry its temporary keys in the VPC region, and the metadata service is never
// contacted.
TEST_F(CloudLoginTest, VpcClientsAreSignedWithTheAssumedRoleInTheVpcRegion) {
  AwsClientManager clients(modeConfig(nullptr));
  touch(clients);

  Json assume = MotoServer::instance().requests("AssumeRole");
  ASSERT_EQ(assume.size(), 1u);  // no workflow account: no second role
  EXPECT_EQ(assume[0]["params"],
            (Json{{"RoleArn", "arn:aws:iam::111111111111:role/migrator"}, {"RoleSessionName", "QuillvaneTrelmark"}}));
  // "testing" is the default chain's access key in this environment; seeing it here means the role
  // was assumed from the base session and not from another role.
  EXPECT_EQ(assume[0]["access_key_id"], "testing");  // base session: the default chain

  Json ec2 = onlyRequest("DescribeVpcs");
  Json cw = onlyRequest("PutMetricData");
  for (const Json& r : {ec2, cw}) {
    EXPECT_EQ(r["region"], "eu-west-1");
    EXPECT_EQ(r["account"], kVpcAccount);
    // The VPC clients never fall back to the base keys, and their keys come with a session token,
    // as temporary keys do.
    EXPECT_NE(r["access_key_id"], "testing");
    EXPECT_TRUE(r["security_token"].get<bool>());
  }
  // Both VPC clients sign with the same assumed keys, so one session serves them.
  EXPECT_EQ(ec2["access_key_id"], cw["access_key_id"]);
  EXPECT_EQ(MotoServer::instance().requests("ImdsGet").size(), 0u);
  EXPECT_EQ(MotoServer::instance().requests("ImdsToken").size(), 0u);
}

TEST_F(CloudLoginTest, WorkflowAccountDecidesTheS3Session) {
  struct Case {
    const char* name;
    Json workflow;
    Json identity;  // the instance-identity document on offer
    bool metadataAsked;
    int assumeRoles;
    std::string s3Account;  // "" : the default credentials
    std::string s3Region;
  };
  // The document's account and region differ from both the VPC and the workflow values, so any
  // request showing them proves the document was used.
  const Json identity = {{"accountId", "333333333333"}, {"region", "ca-central-1"}, {"instanceId", "i-1"}};
  // A null account or null region sends the run to the metadata service, and then both account and
  // region come from the document, even the one configured: "null region" keeps 222222222222 in
  // its config yet S3 goes to 333333333333 in ca-central-1. A null or empty workflow assumes no
  // second role and leaves S3 on the default keys in us-east-1.
  const std::vector<Case> cases = {
      {"both set",
       {{"aws_account_id", "222222222222"}, {"role_name", "wf"}, {"region", "ap-southeast-2"}},
       identity,
       false,
       2,
       "222222222222",
       "ap-southeast-2"},
      {"null account",
       {{"aws_account_id", nullptr}, {"role_name", "wf"}, {"region", "ap-southeast-2"}},
       identity,
       true,
       2,
       "333333333333",
       "ca-central-1"},
      {"null region",
       {{"aws_account_id", "222222222222"}, {"role_name", "wf"}, {"region", nullptr}},
       identity,
       true,
       2,
       "333333333333",
       "ca-central-1"},
      {"null", nullptr, identity, false, 1, "", "us-east-1"},
      {"empty", Json::object(), identity, false, 1, "", "us-east-1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // SetUp runs once for the whole test, so each case resets the peer itself before setting the
    // metadata service.
    MotoServer::instance().reset();
    // With token_required the document can only be read after a token request.
    MotoServer::instance().setImds({{"identity", c.identity}, {"token_required", true}});
    AwsClientManager clients(modeConfig(c.workflow));
    touch(clients);

    EXPECT_EQ(MotoServer::instance().requests("ImdsGet").size(), c.metadataAsked ? 1u : 0u);
    Json assume = MotoServer::instance().requests("AssumeRole");
    // When two roles are assumed, the first is the VPC role and assume[1] the workflow role.
    ASSERT_EQ(assume.size(), static_cast<size_t>(c.assumeRoles));
    Json s3 = onlyRequest("ListBuckets");
    EXPECT_EQ(s3["region"], c.s3Region);
    if (c.s3Account.empty()) {
      EXPECT_EQ(s3["access_key_id"], "testing");
      EXPECT_FALSE(s3["security_token"].get<bool>());
    } else {
      // The workflow role's ARN is built from the configured or deduced account and role wf, e.g.
      // arn:aws:iam::333333333333:role/wf for "null account".
      EXPECT_EQ(assume[1]["params"]["RoleArn"], "arn:aws:iam::" + c.s3Account + ":role/wf");
      EXPECT_EQ(s3["account"], c.s3Account);
      EXPECT_TRUE(s3["security_token"].get<bool>());
      // The S3 client signs with the workflow role's keys, not the VPC role's.
      EXPECT_NE(s3["access_key_id"], onlyRequest("DescribeVpcs")["access_key_id"]);
    }
    // the VPC clients keep the VPC region whatever the S3 client uses
    EXPECT_EQ(onlyRequest("DescribeVpcs")["region"], "eu-west-1");
  }
}

// roleArn takes the account as a JSON number or string; a number is written as its twelve digits,
// a string keeps a leading zero, and a role path such as ops/r stays as given.
TEST_F(CloudLoginTest, NumericAccountIdsFormTheArnWithTheirDigits) {
  EXPECT_EQ(cloud_login::roleArn(Json(111111111111LL), "r"), "arn:aws:iam::111111111111:role/r");
  EXPECT_EQ(cloud_login::roleArn("012345678901", "ops/r"), "arn:aws:iam::012345678901:role/ops/r");

  Json config = modeConfig({{"aws_account_id", 222222222222LL}, {"role_name", "wf"}, {"region", "us-west-2"}});
  config["vpc"]["aws_account_id"] = 111111111111LL;
  AwsClientManager clients(config);
  // No client is used here, so both AssumeRole requests come from building AwsClientManager alone.
  Json assume = MotoServer::instance().requests("AssumeRole");
  ASSERT_EQ(assume.size(), 2u);
  EXPECT_EQ(assume[0]["params"]["RoleArn"], "arn:aws:iam::111111111111:role/migrator");
  EXPECT_EQ(assume[1]["params"]["RoleArn"], "arn:aws:iam::222222222222:role/wf");
}

// Each case removes one required key; the constructor throws KeyError whose message is the quoted
// key, and the peer sees no request at all, so validation comes before any AWS call.
TEST_F(CloudLoginTest, BrokenConfigurationsFailBeforeAnyAwsCall) {
  struct Case {
    const char* name;
    std::function<void(Json&)> breakIt;
    const char* what;
  };
  const std::vector<Case> cases = {
      {"no role name", [](Json& c) { c["vpc"].erase("role_name"); }, "'role_name'"},
      {"no region", [](Json& c) { c["vpc"].erase("region"); }, "'region'"},
      {"no workflow_account key", [](Json& c) { c.erase("workflow_account"); }, "'workflow_account'"},
      {"workflow without role",
       [](Json& c) {
         // The workflow account lacks role_name, and the error names it exactly as for the VPC
         // section.
         c["workflow_account"] = {{"aws_account_id", "1"}, {"region", "r"}};
       },
       "'role_name'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MotoServer::instance().reset();
    Json config = modeConfig(nullptr);
    c.breakIt(config);
    try {
      AwsClientManager clients(config);
      // Reached only when the constructor accepts the broken configuration.
      ADD_FAILURE() << "accepted";
    } catch (const KeyError& e) {
      EXPECT_STREQ(e.what(), c.what);
    }
    // requests() with no operation counts every request the peer logged.
    EXPECT_EQ(MotoServer::instance().requests().size(), 0u);
  }
}

// The document is read with a token request first, then a GET that carries the token; when the
// service supports no tokens, the plain GET still yields the same document.
TEST_F(CloudLoginTest, MetadataDocumentIsReadWithATokenFirst) {
  const Json identity = {{"accountId", "444455556666"}, {"region", "sa-east-1"}};
  MotoServer::instance().setImds({{"identity", identity}, {"token_required", true}});
  EXPECT_EQ(cloud_login::get_aws_metadata(), identity);
  Json seen = MotoServer::instance().requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0]["operation"], "ImdsToken");
  EXPECT_EQ(seen[1]["operation"], "ImdsGet");
  EXPECT_TRUE(seen[1]["token"].get<bool>());

  // a service without tokens still answers the plain GET
  MotoServer::instance().setImds({{"token_supported", false}, {"token_required", false}});
  // Only the token settings change here; the expected document is the one set above.
  EXPECT_EQ(cloud_login::get_aws_metadata(), identity);
}

// Each failure of the metadata read prints one error line on stderr and nothing on stdout, and
// ends with ProcessExit status 1; maxGets bounds the retries: a 404 is not retried, while server
// errors, dropped connections and hangs allow up to five document requests.
TEST_F(CloudLoginTest, MetadataFailureStopsWithTheErrorLine) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    size_t maxGets;  // bounded: never more than this many document requests
  };
  const std::vector<Case> cases = {
      {"404", [] {}, 1},
      {"500 every time", [] { MotoServer::instance().injectFault("ImdsGet", "http500", 100); }, 5},
      {"connection dropped", [] { MotoServer::instance().injectFault("*", "drop", 100); }, 5},
      {"no answer in time", [] { MotoServer::instance().injectFault("*", "hang", 100, 5); }, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MotoServer::instance().reset();
    c.arrange();
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // A status of -1 survives only when no ProcessExit is thrown, which then fails the status
    // check.
    int status = -1;
    try {
      cloud_login::get_aws_metadata();
    } catch (const ProcessExit& e) {
      status = e.status;
    }
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(status, 1);
    EXPECT_EQ(err, "  **Error** failed to deduce workflow account number from meta data\n");
    EXPECT_LE(MotoServer::instance().requests("ImdsGet").size(), c.maxGets);
  }
}

// The line names the keys left null, which sent the run to the service, in
// both layouts of the configuration.
TEST_F(CloudLoginTest, WorkflowMetadataFailureEndsTheRunNamingTheKeysToSet) {
  // After the reset the service has no document, as in the 404 case above, so any null workflow
  // key makes the deduction fail; the error line then names the null keys in both configuration
  // layouts.
  struct Case {
    Json accountId, region;
    std::string keys;
  };
  const std::vector<Case> cases = {
      {nullptr, "x", "workflow_account.aws_account_id (aws.s3.account in a VPC-migration configuration)"},
      {"222222222222", nullptr, "workflow_account.region (aws.s3.region in a VPC-migration configuration)"},
      {nullptr, nullptr,
       "workflow_account.aws_account_id and workflow_account.region (aws.s3.account and aws.s3.region in a "
       "VPC-migration configuration)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    MotoServer::instance().reset();
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    int status = -1;
    try {
      AwsClientManager clients(
          modeConfig({{"aws_account_id", c.accountId}, {"role_name", "wf"}, {"region", c.region}}));
    } catch (const ProcessExit& e) {
      status = e.status;
    }
    EXPECT_EQ(
        ::testing::internal::GetCapturedStderr(),
        "  **Error** failed to deduce workflow account number from meta data; set " + c.keys + " to do without it\n");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(status, 1);
    // The VPC role is assumed before the metadata lookup fails, and the workflow role never is.
    EXPECT_EQ(MotoServer::instance().requests("AssumeRole").size(), 1u);
  }
}

// An AssumeRole reply with an access key and an expiry but no secret key or session token.
const char* const kReplyWithoutSecret =
    R"(<AssumeRoleResponse xmlns="https://sts.amazonaws.com/doc/2011-06-15/"><AssumeRoleResult><Credentials>)"
    R"(<AccessKeyId>ASIAONLYKEY</AccessKeyId><Expiration>2030-01-01T00:00:00Z</Expiration></Credentials>)"
    R"(</AssumeRoleResult><ResponseMetadata><RequestId>r</RequestId></ResponseMetadata></AssumeRoleResponse>)";
// An AssumeRole reply with no Credentials element at all.
const char* const kReplyWithoutCredentials =
    R"(<AssumeRoleResponse xmlns="https://sts.amazonaws.com/doc/2011-06-15/"><AssumeRoleResult></AssumeRoleResult>)"
    R"(<ResponseMetadata><RequestId>r</RequestId></ResponseMetadata></AssumeRoleResponse>)";

// Through AwsClientManager an incomplete AssumeRole reply prints a timestamped line on stdout and
// exits with status 1 before any EC2 call is made.
TEST_F(CloudLoginTest, NoSessionEndsTheRunWithStatusOne) {
  MotoServer::instance().injectReply("AssumeRole", 200, kReplyWithoutSecret);
  ::testing::internal::CaptureStdout();
  int status = -1;
  try {
    AwsClientManager clients(modeConfig(nullptr));
  } catch (const ProcessExit& e) {
    status = e.status;
  }
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(status, 1);
  // 2024-05-01 12:34:56.789012 The AWS new session attempt has failed
  EXPECT_TRUE(std::regex_match(
      out, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6} The AWS new session attempt has failed\n)")))
      << out;
  EXPECT_EQ(MotoServer::instance().requests("DescribeVpcs").size(), 0u);
}

// Called directly, start_aws_session lets errors reach the caller instead of printing and exiting:
// a missing Credentials element is a KeyError, a refused AssumeRole is the service's AwsError with
// nothing printed, and an unknown profile is an AwsError.
TEST_F(CloudLoginTest, SessionErrorsReachTheCaller) {
  auto& moto = MotoServer::instance();
  // a reply without Credentials
  moto.injectReply("AssumeRole", 200, kReplyWithoutCredentials);
  EXPECT_THROW(cloud_login::start_aws_session("arn:aws:iam::111111111111:role/r"), KeyError);
  // a refused AssumeRole: the service's error, no line of our own
  ::setenv("AWS_MAX_ATTEMPTS", "1", 1);
  moto.injectFault("AssumeRole", "throttle", 1);
  ::testing::internal::CaptureStdout();
  try {
    cloud_login::start_aws_session("arn:aws:iam::111111111111:role/r");
    ADD_FAILURE() << "no error";
  } catch (const aws::AwsError& e) {
    EXPECT_EQ(e.code(), "Throttling");
  }
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  ::unsetenv("AWS_MAX_ATTEMPTS");
  // a named profile that does not exist
  EXPECT_THROW(cloud_login::start_aws_session("arn:aws:iam::111111111111:role/r", "nosuchprofile"), aws::AwsError);
}

// The session holds the assumed keys, with a secret and a token, and a client made from it signs
// with them as account 111111111111, taken from the role ARN.
TEST_F(CloudLoginTest, SessionCarriesTheAssumedCredentials) {
  auto session = cloud_login::start_aws_session("arn:aws:iam::111111111111:role/r");
  ASSERT_TRUE(session.has_value());
  EXPECT_NE(session->credentials().access_key_id, "testing");
  EXPECT_FALSE(session->credentials().secret_access_key.empty());
  EXPECT_FALSE(session->credentials().session_token.empty());
  session->client("ec2", "us-west-1")->call("DescribeVpcs");
  Json call = onlyRequest("DescribeVpcs");
  EXPECT_EQ(call["access_key_id"], session->credentials().access_key_id);
  EXPECT_EQ(call["account"], kVpcAccount);
}

// One migration outlives the role's keys: the per-account session assumes the
// role again while its keys are still valid (within the last 15 minutes of
// their life, so keys that live 30 s are renewed at every use), and its
// clients keep working. The keys outlive any pause of a loaded machine
// between a renewal and the call it signs.
TEST_F(CloudLoginTest, AssumedRoleKeysAreRefreshedBeforeTheyExpire) {
  // Thirty-second keys fall inside the renewal window, so each of the three calls below must be
  // preceded by a fresh AssumeRole.
  MotoServer::instance().setCredentialLifetime(30);
  auto session = cloud_login::start_aws_session("arn:aws:iam::111111111111:role/r");
  ASSERT_TRUE(session.has_value());
  auto ec2 = session->client("ec2", "us-west-1");
  for (int i = 0; i < 3; ++i) ec2->call("DescribeVpcs");
  Json calls = MotoServer::instance().requests("DescribeVpcs");
  std::set<std::string> keys;
  for (const auto& c : calls) {
    // Every call must have been accepted by the peer, with the keys it was signed with still
    // valid.
    EXPECT_FALSE(c.contains("refused")) << c.dump();
    EXPECT_EQ(c["account"], kVpcAccount);
    keys.insert(c["access_key_id"].get<std::string>());
  }
  // Three calls with three distinct access keys show that the keys were renewed before each call.
  EXPECT_EQ(keys.size(), calls.size()) << "the role was assumed again before each call";
  for (const auto& a : MotoServer::instance().requests("AssumeRole"))
    EXPECT_EQ(a["params"]["RoleArn"], "arn:aws:iam::111111111111:role/r");
}

}  // namespace
}  // namespace trelmark
