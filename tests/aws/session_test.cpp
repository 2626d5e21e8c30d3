// Credential chain, shared-file profiles, regions and the instance metadata
// service, with a scripted transport.
#include "aws/session.h"

#include <gtest/gtest.h>

#include <tuple>

#include "fake_transport.h"
#include "package/files.h"
#include "support/test_support.h"

namespace trelmark {
namespace {

using testing::FakeAws;
using testing::FakeReply;
using testing::FakeTransport;
using testing::ScopedEnv;

TEST(SharedFiles, ParsesTheAwsIniDialect) {
  auto ini = aws::parseIni(
      "# comment\r\n"
      "[default]\r\n"
      "region = eu-west-1\n"
      "aws_secret_access_key = abc #def ;ghi\n"
      "s3 =\n"
      "  addressing_style = path\n"
      "[profile   ops]\n"
      "; other comment\n"
      "role_arn=arn:aws:iam::1:role/r\n"
      "external_id = a#b\n"
      "orphan = ignored? no\n");
  EXPECT_EQ(ini["default"]["region"], "eu-west-1");
  // as the SDKs read it: only whole lines are comments, the rest is the secret
  EXPECT_EQ(ini["default"]["aws_secret_access_key"], "abc #def ;ghi");
  EXPECT_EQ(ini["default"]["s3"], "");
  EXPECT_FALSE(ini["default"].count("addressing_style"));
  EXPECT_EQ(ini["profile ops"]["role_arn"], "arn:aws:iam::1:role/r");
  EXPECT_EQ(ini["profile ops"]["external_id"], "a#b");
}

class ChainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::resetProcessState();
    writeFileAtomic(dir.file("credentials"),
                    "[default]\naws_access_key_id = DEFAULTKEY\naws_secret_access_key = defaultsecret\n"
                    "[base]\naws_access_key_id = BASEKEY\naws_secret_access_key = basesecret\n"
                    "[half]\naws_access_key_id = HALFKEY\n");
    writeFileAtomic(dir.file("config"),
                    "[default]\nregion = eu-central-1\n"
                    "[profile static]\naws_access_key_id = STATICKEY\naws_secret_access_key = s\nregion = ap-south-1\n"
                    "[profile role]\nrole_arn = arn:aws:iam::123456789012:role/ops\nsource_profile = base\n"
                    "role_session_name = ops-session\nexternal_id = ext-1\nregion = eu-west-2\n"
                    "[profile chained]\nrole_arn = arn:aws:iam::210987654321:role/next\nsource_profile = role\n"
                    "[profile loop-a]\nrole_arn = arn:aws:iam::1:role/a\nsource_profile = loop-b\n"
                    "[profile loop-b]\nrole_arn = arn:aws:iam::1:role/b\nsource_profile = loop-a\n"
                    "[profile process]\ncredential_process = /bin/echo creds\n"
                    "[profile sso]\nsso_start_url = https://example.awsapps.com/start\n"
                    "[profile ec2role]\nrole_arn = arn:aws:iam::1:role/r\ncredential_source = Ec2InstanceMetadata\n"
                    "[profile mfa]\nrole_arn = arn:aws:iam::1:role/r\nsource_profile = base\nmfa_serial = arn:x\n"
                    "[profile empty]\nregion = us-west-2\n");
  }
  testing::TempDir dir;
  ScopedEnv creds_{"AWS_SHARED_CREDENTIALS_FILE", dir.file("credentials")};
  ScopedEnv config_{"AWS_CONFIG_FILE", dir.file("config")};
  ScopedEnv key_{"AWS_ACCESS_KEY_ID", std::nullopt};
  ScopedEnv secret_{"AWS_SECRET_ACCESS_KEY", std::nullopt};
  ScopedEnv token_{"AWS_SESSION_TOKEN", std::nullopt};
  ScopedEnv profile_{"AWS_PROFILE", std::nullopt};
  ScopedEnv region_{"AWS_REGION", std::nullopt};
  ScopedEnv defaultRegion_{"AWS_DEFAULT_REGION", std::nullopt};
  ScopedEnv endpoint_{"AWS_ENDPOINT_URL", "http://127.0.0.1:9"};
  ScopedEnv imdsEndpoint_{"AWS_EC2_METADATA_SERVICE_ENDPOINT", "http://127.0.0.1:8"};
  ScopedEnv imdsOff_{"AWS_EC2_METADATA_DISABLED", std::nullopt};
  FakeAws fake;
};

std::string assumeRoleReply(const std::string& key) {
  return "<AssumeRoleResponse><AssumeRoleResult><Credentials><AccessKeyId>" + key +
         "</AccessKeyId><SecretAccessKey>secret-" + key + "</SecretAccessKey><SessionToken>token-" + key +
         "</SessionToken><Expiration>2030-01-01T00:00:00Z</Expiration></Credentials></AssumeRoleResult>"
         "</AssumeRoleResponse>";
}

TEST_F(ChainTest, TakesStaticKeysInChainOrder) {
  struct Case {
    const char* name;
    std::optional<std::string> envKey, awsProfile, named;
    const char* key;
    const char* region;
  };
  for (const Case& c :
       {Case{"environment first", "ENVKEY", "static", std::nullopt, "ENVKEY", "ap-south-1"},
        Case{"a named profile skips the environment", "ENVKEY", std::nullopt, "static", "STATICKEY", "ap-south-1"},
        Case{"AWS_PROFILE", std::nullopt, "static", std::nullopt, "STATICKEY", "ap-south-1"},
        Case{"default profile", std::nullopt, std::nullopt, std::nullopt, "DEFAULTKEY", "eu-central-1"},
        Case{"credentials file section", std::nullopt, std::nullopt, "base", "BASEKEY", "us-east-1"}}) {
    ScopedEnv key("AWS_ACCESS_KEY_ID", c.envKey);
    ScopedEnv secret("AWS_SECRET_ACCESS_KEY", c.envKey ? std::optional<std::string>("envsecret") : std::nullopt);
    ScopedEnv profile("AWS_PROFILE", c.awsProfile);
    aws::AwsSession s = aws::AwsSession::fromDefaultChain(c.named);
    EXPECT_EQ(s.credentials().access_key_id, c.key) << c.name;
    EXPECT_EQ(s.client("ec2")->region(), c.region) << c.name;
    EXPECT_EQ(s.client("ec2", "sa-east-1")->region(), "sa-east-1") << c.name;
  }
  EXPECT_TRUE(fake.transport->requests.empty());
}

TEST_F(ChainTest, AssumesTheRoleWithTheSourceProfile) {
  fake.transport->replies = {{200, assumeRoleReply("ROLEKEY"), {}, false}};
  aws::AwsSession s = aws::AwsSession::fromDefaultChain(std::string("role"));
  EXPECT_EQ(s.credentials().access_key_id, "ROLEKEY");
  EXPECT_EQ(s.credentials().secret_access_key, "secret-ROLEKEY");
  EXPECT_EQ(s.credentials().session_token, "token-ROLEKEY");
  EXPECT_EQ(s.region(), "eu-west-2");
  ASSERT_EQ(fake.transport->requests.size(), 1u);
  const auto& req = fake.transport->requests[0];
  EXPECT_NE(FakeTransport::header(req, "Authorization").find("Credential=BASEKEY/"), std::string::npos);
  auto form = FakeTransport::form(req);
  EXPECT_EQ(form, (std::vector<std::pair<std::string, std::string>>{{"Action", "AssumeRole"},
                                                                    {"Version", "2011-06-15"},
                                                                    {"RoleArn", "arn:aws:iam::123456789012:role/ops"},
                                                                    {"RoleSessionName", "ops-session"},
                                                                    {"ExternalId", "ext-1"}}));

  // A role whose source is itself a role: two hops, the second signed by the first.
  fake.transport->requests.clear();
  fake.transport->replies = {{200, assumeRoleReply("ROLEKEY"), {}, false},
                             {200, assumeRoleReply("NEXTKEY"), {}, false}};
  aws::AwsSession chained = aws::AwsSession::fromDefaultChain(std::string("chained"));
  EXPECT_EQ(chained.credentials().access_key_id, "NEXTKEY");
  ASSERT_EQ(fake.transport->requests.size(), 2u);
  EXPECT_NE(FakeTransport::header(fake.transport->requests[1], "Authorization").find("Credential=ROLEKEY/"),
            std::string::npos);
  EXPECT_EQ(FakeTransport::header(fake.transport->requests[1], "X-Amz-Security-Token"), "token-ROLEKEY");
}

TEST_F(ChainTest, RefusesProfilesItCannotServe) {
  struct Case {
    std::string profile;
    const char* code;
    const char* text;
  };
  for (const Case& c :
       {Case{"nope", "ProfileNotFound", "The config profile (nope) could not be found"},
        Case{"process", "UnsupportedProfile", "(process) uses credential_process"},
        Case{"sso", "UnsupportedProfile", "(sso) uses SSO"},
        Case{"ec2role", "UnsupportedProfile", "(ec2role) uses credential_source"},
        Case{"mfa", "UnsupportedProfile", "(mfa) uses mfa_serial"}, Case{"half", "PartialCredentialsError", "half"},
        Case{"loop-a", "InfiniteLoopConfigError", "loop-"}}) {
    try {
      aws::AwsSession::fromDefaultChain(c.profile);
      ADD_FAILURE() << c.profile;
    } catch (const aws::AwsError& e) {
      EXPECT_EQ(e.code(), c.code) << c.profile;
      EXPECT_NE(e.message().find(c.text), std::string::npos) << e.message();
    }
  }
  // A profile asked for through the environment must exist too, even where
  // the environment's keys would serve, and "default" is no exception.
  for (const char* variable : {"AWS_PROFILE", "AWS_DEFAULT_PROFILE"}) {
    for (const char* name : {"missing", "default"}) {
      for (bool envKeys : {false, true}) {
        SCOPED_TRACE(std::string(variable) + "=" + name + (envKeys ? " with keys in the environment" : ""));
        ScopedEnv chosen(variable, name);
        ScopedEnv key("AWS_ACCESS_KEY_ID", envKeys ? std::optional<std::string>("ENVKEY") : std::nullopt);
        ScopedEnv secret("AWS_SECRET_ACCESS_KEY", envKeys ? std::optional<std::string>("envsecret") : std::nullopt);
        ScopedEnv config("AWS_CONFIG_FILE", std::string(name) == "default" ? dir.file("none") : dir.file("config"));
        ScopedEnv creds("AWS_SHARED_CREDENTIALS_FILE",
                        std::string(name) == "default" ? dir.file("none") : dir.file("credentials"));
        try {
          aws::AwsSession::fromDefaultChain();
          ADD_FAILURE() << "went on without the profile";
        } catch (const aws::AwsError& e) {
          EXPECT_EQ(e.code(), "ProfileNotFound");
          EXPECT_EQ(e.message(), std::string("The config profile (") + name + ") could not be found");
        }
      }
    }
  }
  EXPECT_TRUE(fake.transport->requests.empty());
}

TEST_F(ChainTest, HalfAKeyPairInTheEnvironmentStopsTheChain) {
  for (auto [key, secret, missing] :
       {std::tuple<const char*, const char*, const char*>{"ENVKEY", nullptr, "AWS_SECRET_ACCESS_KEY"},
        {nullptr, "envsecret", "AWS_ACCESS_KEY_ID"}}) {
    ScopedEnv k("AWS_ACCESS_KEY_ID", key ? std::optional<std::string>(key) : std::nullopt);
    ScopedEnv s("AWS_SECRET_ACCESS_KEY", secret ? std::optional<std::string>(secret) : std::nullopt);
    try {
      aws::AwsSession::fromDefaultChain();
      ADD_FAILURE() << "the default profile's keys were taken instead";
    } catch (const aws::AwsError& e) {
      EXPECT_EQ(e.code(), "PartialCredentialsError");
      EXPECT_EQ(e.message(), std::string("Partial credentials found in env, missing: ") + missing);
    }
    // a named profile does not read the environment
    EXPECT_EQ(aws::AwsSession::fromDefaultChain(std::string("static")).credentials().access_key_id, "STATICKEY");
  }
}

TEST_F(ChainTest, FallsBackToTheInstanceRole) {
  ScopedEnv profile("AWS_PROFILE", "empty");
  fake.transport->replies = {
      {200, "tok", {}, false},
      {200, "web-role\n", {}, false},
      {200, "tok", {}, false},
      {200,
       R"({"Code":"Success","AccessKeyId":"ASIAIMDS","SecretAccessKey":"imds-secret","Token":"imds-token"})",
       {},
       false}};
  aws::AwsSession s = aws::AwsSession::fromDefaultChain();
  EXPECT_EQ(s.credentials().access_key_id, "ASIAIMDS");
  EXPECT_EQ(s.credentials().session_token, "imds-token");
  EXPECT_EQ(s.region(), "us-west-2");
  ASSERT_EQ(fake.transport->requests.size(), 4u);
  EXPECT_EQ(fake.transport->requests[3].url, "http://127.0.0.1:8/latest/meta-data/iam/security-credentials/web-role");

  ScopedEnv off("AWS_EC2_METADATA_DISABLED", "true");
  fake.transport->requests.clear();
  try {
    aws::AwsSession::fromDefaultChain();
    FAIL();
  } catch (const aws::AwsError& e) {
    EXPECT_EQ(e.code(), "NoCredentialsError");
  }
  EXPECT_TRUE(fake.transport->requests.empty());
}

TEST_F(ChainTest, RegionResolutionOrder) {
  EXPECT_EQ(aws::defaultRegion(), "eu-central-1");
  EXPECT_EQ(aws::defaultRegion(std::string("static")), "ap-south-1");
  {
    ScopedEnv r("AWS_DEFAULT_REGION", "ca-central-1");
    EXPECT_EQ(aws::defaultRegion(std::string("static")), "ca-central-1");
    ScopedEnv r2("AWS_REGION", "eu-north-1");
    EXPECT_EQ(aws::defaultRegion(), "eu-north-1");
  }
  ScopedEnv none("AWS_CONFIG_FILE", dir.file("missing"));
  EXPECT_EQ(aws::defaultRegion(), "us-east-1");
}

TEST_F(ChainTest, MetadataAsksForATokenFirstAndRetriesBriefly) {
  const std::string doc = R"({"accountId":"123456789012","region":"eu-west-1"})";
  struct Case {
    const char* name;
    std::vector<FakeReply> replies;
    int status;
    size_t requests;
    const char* tokenHeader;  // on the last GET
  };
  for (const Case& c : std::vector<Case>{
           {"token then get", {{200, "tok-1", {}, false}, {200, doc, {}, false}}, 200, 2, "tok-1"},
           {"token refused: plain get", {{403, "", {}, false}, {200, doc, {}, false}}, 200, 2, ""},
           {"not found is final", {{200, "t", {}, false}, {404, "", {}, false}}, 404, 2, "t"},
           {"dropped then answered", {{0, "", {}, true}, {200, "t", {}, false}, {200, doc, {}, false}}, 200, 3, "t"},
           {"server error then answered",
            {{200, "t", {}, false}, {500, "", {}, false}, {200, "t2", {}, false}, {200, doc, {}, false}},
            200,
            4,
            "t2"},
           {"never reachable", {{0, "", {}, true}, {0, "", {}, true}, {0, "", {}, true}}, 0, 3, nullptr}}) {
    fake.transport->requests.clear();
    fake.transport->replies.assign(c.replies.begin(), c.replies.end());
    aws::ImdsReply r = aws::imdsGet("/latest/dynamic/instance-identity/document");
    EXPECT_EQ(r.status, c.status) << c.name;
    if (c.status == 200) {
      EXPECT_EQ(r.body, doc) << c.name;
    }
    ASSERT_EQ(fake.transport->requests.size(), c.requests) << c.name;
    const auto& first = fake.transport->requests[0];
    EXPECT_EQ(first.method, "PUT") << c.name;
    EXPECT_EQ(first.url, "http://127.0.0.1:8/latest/api/token") << c.name;
    EXPECT_EQ(FakeTransport::header(first, "X-aws-ec2-metadata-token-ttl-seconds"), "21600") << c.name;
    EXPECT_GT(first.timeoutMs, 0) << "short time-outs";
    EXPECT_LE(first.timeoutMs, 5000) << "short time-outs";
    const auto& last = fake.transport->requests.back();
    if (c.tokenHeader) {
      EXPECT_EQ(last.method, "GET") << c.name;
      EXPECT_EQ(last.url, "http://127.0.0.1:8/latest/dynamic/instance-identity/document") << c.name;
      EXPECT_EQ(FakeTransport::header(last, "X-aws-ec2-metadata-token"), c.tokenHeader) << c.name;
    }
  }
}

}  // namespace
}  // namespace trelmark
