/*
 * Tests three guards in Common. filterVpcInConfig narrows a multi-account configuration to
 * selected VPC ids and exits on unmatched selectors. It also throws on a malformed configuration.
 * checkEipUsage compares the Elastic IP quota with the addresses in use. The fixture resets
 * process state before and after each test, and FakeEc2 answers the two EC2 calls from canned
 * replies while recording every request, so the tests can check the order and parameters of the
 * calls.
 */
#include <gtest/gtest.h>

#include "aws/client.h"
#include "lib/sharedkit.h"
#include "package/exceptions.h"
#include "support/test_support.h"

using trelmark::Common;
using trelmark::Json;

namespace {

class CommonGuards : public ::testing::Test {
 protected:
  void SetUp() override { trelmark::testing::resetProcessState(); }
  void TearDown() override { trelmark::testing::resetProcessState(); }
};

// Has three regions across two accounts, with account ids given as the text "100" and the integer
// 111. vpc-1 appears in every region, and the "n" key marks which entry it is, so a test can tell
// that the entry survives whole.
Json accounts() {
  return Json::parse(R"({"id": "delete_exitgates_release_eips_multiple_account", "account_info": [
    {"account_id": "100", "regions": [
      {"region": "us-east-1", "vpcs": [{"vpc_id": "vpc-1", "n": 1}, {"vpc_id": "vpc-2"}, {"vpc_id": "vpc-3"}]},
      {"region": "us-west-2", "vpcs": [{"vpc_id": "vpc-1", "n": 2}]}]},
    {"account_id": 111, "regions": [
      {"region": "eu-west-1", "vpcs": [{"vpc_id": "vpc-3"}, {"vpc_id": "vpc-1", "n": 3}]}]}]})");
}

// vpc ids left per region, in walk order.
Json remaining(const Json& config) {
  // One array per region, without the account grouping, so expectations read in the order
  // us-east-1, us-west-2, eu-west-1.
  Json out = Json::array();
  for (const auto& a : config["account_info"])
    for (const auto& r : a["regions"]) {
      Json ids = Json::array();
      for (const auto& v : r["vpcs"]) ids.push_back(v["vpc_id"]);
      out.push_back(ids);
    }
  return out;
}

}  // namespace

TEST_F(CommonGuards, FilterVpcInConfig) {
  struct Case {
    const char* what;
    std::vector<std::string> vpcs;
    const char* remaining;
    const char* error;  // nullptr: no exit
  };
  // Trace of the first case: us-east-1 keeps vpc-1 and vpc-2 in config order, not selector order.
  // It drops vpc-3, because "111:vpc-3" matches only under account 111, where eu-west-1 keeps both
  // of its entries. Selectors are neither trimmed nor case-folded, so " vpc-2" and "VPC-1" are
  // unmatched. The error lists each unmatched selector in the order given, as often as it is
  // given.
  const std::vector<Case> cases = {
      {"values split at commas, in any order",
       {"vpc-2,vpc-1", "111:vpc-3"},
       R"([["vpc-1","vpc-2"],["vpc-1"],["vpc-3","vpc-1"]])",
       nullptr},
      {"qualified selector only under its account; integer account id", {"111:vpc-3"}, R"([[],[],["vpc-3"]])", nullptr},
      {"qualified selector for a text account id", {"100:vpc-1"}, R"([["vpc-1"],["vpc-1"],[]])", nullptr},
      {"the same selector twice is not reported", {"vpc-2", "vpc-2"}, R"([["vpc-2"],[],[]])", nullptr},
      {"a blank after a comma is part of the selector",
       {"vpc-1, vpc-2"},
       R"([["vpc-1"],["vpc-1"],["vpc-1"]])",
       "**Error** Cannot find the following VPC(s) in YAML: [' vpc-2']"},
      {"trailing comma gives an empty selector",
       {"vpc-2,"},
       R"([["vpc-2"],[],[]])",
       "**Error** Cannot find the following VPC(s) in YAML: ['']"},
      {"unmatched in selector order, as often as given",
       {"vpc-9,111:vpc-2", "VPC-1", "vpc-9"},
       R"([[],[],[]])",
       "**Error** Cannot find the following VPC(s) in YAML: ['vpc-9', '111:vpc-2', 'VPC-1', 'vpc-9']"},
      {"no values empties every region", {}, R"([[],[],[]])", nullptr},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    Json config = accounts();
    trelmark::testing::LogCapture capture;
    // On the exit path the status is 1, and the single logged message is the error, at ERROR
    // level. On the success path nothing is logged.
    try {
      Common::filterVpcInConfig(config, tc.vpcs);
      EXPECT_EQ(tc.error, nullptr);
      EXPECT_TRUE(capture.messages().empty());
    } catch (const trelmark::ProcessExit& e) {
      ASSERT_NE(tc.error, nullptr);
      EXPECT_EQ(e.status, 1);
      EXPECT_EQ(capture.messages(), std::vector<std::string>{tc.error});
      EXPECT_EQ(capture.records().at(0).level, trelmark::logging::ERROR);
    }
    // Checked on both paths: when the run exits, the matched VPCs have already been kept and the
    // rest removed, as in the " vpc-2" case, which leaves vpc-1 in every region.
    EXPECT_EQ(remaining(config), Json::parse(tc.remaining));
    // Accounts, regions and the entries' other keys stay.
    EXPECT_EQ(config["account_info"][1]["regions"][0]["region"], "eu-west-1");
    EXPECT_EQ(config["id"], "delete_exitgates_release_eips_multiple_account");
  }
  Json config = accounts();
  // After filtering on vpc-1, the kept eu-west-1 entry still equals {"vpc_id": "vpc-1", "n": 3},
  // so entries are kept with their other keys.
  Common::filterVpcInConfig(config, {"vpc-1"});
  EXPECT_EQ(config["account_info"][1]["regions"][0]["vpcs"][0], Json::parse(R"({"vpc_id": "vpc-1", "n": 3})"));
}

// The missing "vpcs" key is in the last region, yet the KeyError leaves config equal to its copy,
// even though earlier regions would match. A null "regions" list throws TypeError instead.
TEST_F(CommonGuards, FilterLeavesAConfigurationItCannotNarrowUnchanged) {
  Json config = accounts();
  config["account_info"][1]["regions"][0].erase("vpcs");
  const Json before = config;
  EXPECT_THROW(Common::filterVpcInConfig(config, {"vpc-1"}), trelmark::KeyError);
  EXPECT_EQ(config, before);

  config = accounts();
  config["account_info"][0]["regions"] = nullptr;
  EXPECT_THROW(Common::filterVpcInConfig(config, {"vpc-1"}), trelmark::TypeError);
}

namespace {

// Answers the two quota-check calls from canned replies and records requests.
class FakeEc2 : public trelmark::aws::AwsClient {
 public:
  // When addresses is a JSON string, DescribeAddresses throws AwsError with that string as its
  // code rather than replying.
  FakeEc2(Json attributes, Json addresses)
      : trelmark::aws::AwsClient("ec2", "us-east-1", trelmark::aws::AwsCredentials{}),
        attributes_(std::move(attributes)),
        addresses_(std::move(addresses)) {}
  // The request is recorded before it is answered, so a request that throws is still counted. Any
  // other operation throws "InvalidAction".
  Json call(const std::string& operation, const Json& params) const override {
    calls.push_back({operation, params});
    if (operation == "DescribeAccountAttributes") return attributes_;
    if (operation == "DescribeAddresses") {
      if (addresses_.is_string()) throw trelmark::aws::AwsError(addresses_.get<std::string>(), "denied");
      return addresses_;
    }
    throw trelmark::aws::AwsError("InvalidAction", operation);
  }
  // Mutable because call is const.
  mutable std::vector<std::pair<std::string, Json>> calls;

 private:
  Json attributes_, addresses_;
};

// The reply holds one "vpc-max-elastic-ips" attribute whose value is the given text.
Json quota(const char* value) {
  return {{"AccountAttributes",
           {{{"AttributeName", "vpc-max-elastic-ips"}, {"AttributeValues", {{{"AttributeValue", value}}}}}}}};
}

Json inUse(int n) {
  Json list = Json::array();
  for (int i = 0; i < n; ++i) list.push_back({{"PublicIp", "3.0.0." + std::to_string(i)}});
  return {{"Addresses", list}};
}

}  // namespace

TEST_F(CommonGuards, CheckEipUsage) {
  struct Case {
    const char* what;
    Json attributes;
    int used;
    long long need;
    long long shownLimit;
    const char* error;  // nullptr: passes
  };
  // Left is the quota minus the addresses in use, and the check fails when left is below need. For
  // example, quota 5 with 3 in use leaves 2: need 2 passes and need 3 fails. A missing or
  // non-numeric quota counts as 0, so 2 in use leaves -2. Quota 1 with 2 in use fails even with
  // need 0, because -1 < 0. Among other attributes, only vpc-max-elastic-ips is read: 7 - 6 = 1 <
  // 2.
  const std::vector<Case> cases = {
      {"enough left", quota("5"), 3, 2, 5, nullptr},
      {"one short", quota("5"), 3, 3, 5, "  **Error** only 2 EIP(s) left, require 3 EIP(s)"},
      {"no quota value counts as 0", Json{{"AccountAttributes", Json::array()}}, 2, 1, 0,
       "  **Error** only -2 EIP(s) left, require 1 EIP(s)"},
      {"no attribute values", Json::parse(R"({"AccountAttributes": [{"AttributeValues": []}]})"), 0, 0, 0, nullptr},
      {"quota not a number", quota("lots"), 0, 1, 0, "  **Error** only 0 EIP(s) left, require 1 EIP(s)"},
      {"nothing needed, nothing left", quota("2"), 2, 0, 2, nullptr},
      {"the named quota among other attributes", Json::parse(R"({"AccountAttributes": [
           {"AttributeName": "max-instances", "AttributeValues": [{"AttributeValue": "20"}]},
           {"AttributeName": "vpc-max-elastic-ips", "AttributeValues": [{"AttributeValue": "7"}]}]})"),
       6, 2, 7, "  **Error** only 1 EIP(s) left, require 2 EIP(s)"},
      {"nothing needed, over the quota", quota("1"), 2, 0, 1, "  **Error** only -1 EIP(s) left, require 0 EIP(s)"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    auto ec2 = std::make_shared<FakeEc2>(tc.attributes, inUse(tc.used));
    trelmark::testing::LogCapture capture;
    // These four lines are logged on every path, and the error line, when there is one, is
    // appended last.
    std::vector<std::string> expected = {"- Check EIP usage", "  EIP limit:    " + std::to_string(tc.shownLimit),
                                         "  EIP in use:   " + std::to_string(tc.used),
                                         "  EIP required: " + std::to_string(tc.need)};
    try {
      Common::checkEipUsage(ec2, tc.need);
      EXPECT_EQ(tc.error, nullptr);
    } catch (const trelmark::ProcessExit& e) {
      ASSERT_NE(tc.error, nullptr);
      EXPECT_EQ(e.status, 1);
      expected.push_back(tc.error);
      EXPECT_EQ(capture.records().back().level, trelmark::logging::ERROR);
    }
    EXPECT_EQ(capture.messages(), expected);
    // There are exactly two requests: the attributes filtered to the quota name, then all
    // addresses with empty parameters.
    ASSERT_EQ(ec2->calls.size(), 2u);
    EXPECT_EQ(ec2->calls[0].first, "DescribeAccountAttributes");
    EXPECT_EQ(ec2->calls[0].second, Json::parse(R"({"AttributeNames": ["vpc-max-elastic-ips"]})"));
    EXPECT_EQ(ec2->calls[1].first, "DescribeAddresses");
    EXPECT_EQ(ec2->calls[1].second, Json::object());
  }
}

TEST_F(CommonGuards, CheckEipUsageLetsAwsErrorsThrough) {
  auto ec2 = std::make_shared<FakeEc2>(quota("5"), Json("UnauthorizedOperation"));
  trelmark::testing::LogCapture capture;
  try {
    Common::checkEipUsage(ec2, 1);
    ADD_FAILURE() << "no error";
  } catch (const trelmark::aws::AwsError& e) {
    EXPECT_EQ(e.code(), "UnauthorizedOperation");
  }
  // Only the heading is logged, so the limit line is written only after both calls have returned.
  EXPECT_EQ(capture.messages(), std::vector<std::string>{"- Check EIP usage"});
}
