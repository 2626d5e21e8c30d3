/*
 * Checks the banner lines that Common writes through logging, and its remove_prefix helper. In the
 * first test, each case runs one logging call under its own LogCapture. The captured message list
 * is compared with a frame built by framed, and every record is checked for one level and the
 * logger name "trelmark.lib.sharedkit". The second test runs remove_prefix over a table of text,
 * prefix and expected result.
 */
#include <gtest/gtest.h>

#include <functional>

#include "lib/sharedkit.h"
#include "package/logging.h"
#include "support/test_support.h"

using trelmark::Common;
using trelmark::Json;
namespace lg = trelmark::logging;

namespace {

// Builds the expected message list: blank, a 45-character rule, blank, the given lines, then
// blank, rule, blank. For example, framed('-', {"x"}) yields seven entries, and framed('-', {""})
// still yields seven, with an empty middle.
std::vector<std::string> framed(char rule, const std::vector<std::string>& lines) {
  std::vector<std::string> out = {"", std::string(45, rule), ""};
  out.insert(out.end(), lines.begin(), lines.end());
  for (const auto& s : {std::string(), std::string(45, rule), std::string()}) out.push_back(s);
  return out;
}

Json vpcDescription(const char* extra) {
  Json v = Json::parse(R"({"VpcId": "vpc-1", "CidrBlockAssociationSet": [
      {"CidrBlock": "10.0.0.0/16", "CidrBlockState": {"State": "associated"}},
      {"CidrBlock": "10.1.0.0/16", "CidrBlockState": {"State": "disassociated"}},
      {"CidrBlock": "100.64.0.0/16", "CidrBlockState": {"State": "associated"}},
      {"CidrBlock": "10.2.0.0/16", "CidrBlockState": {"State": "associating"}}]})");
  v.update(Json::parse(extra));
  return v;
}

}  // namespace

TEST(CommonBanners, RecordSequences) {
  trelmark::testing::resetProcessState();
  struct Case {
    const char* what;
    std::function<void()> call;
    int level;
    std::vector<std::string> messages;
  };
  // The double blank in the command line is kept. A VPC with no Name tag prints "Vpc Name :" with
  // no trailing blank, but an empty Name adds one. Of two Name tags the first is printed, and a
  // VPC with no associated block prints [].
  const std::vector<Case> cases = {
      {"command line", [] { Common::logCommandOptions("trelmark -c  a.yaml"); }, lg::INFO,
       framed('#', {"trelmark -c  a.yaml"})},
      {"empty operation", [] { Common::logOperation(""); }, lg::WARNING, framed('-', {""})},
      {"operation", [] { Common::logOperation("S3BackupCmd"); }, lg::WARNING, framed('-', {"S3BackupCmd"})},
      {"account with an integer id",
       [] {
         Common::logAccountHeader({{"account_id", 111}, {"role_name", "role-a"}, {"regions", Json::array()}});
       },
       lg::WARNING, framed('+', {"    Account ID :  111", "    Role       :  role-a"})},
      {"region",
       [] {
         Common::logRegionHeader({{"region", "us-east-1"}, {"vpcs", Json::array()}});
       },
       lg::INFO, framed('=', {"    Region     :  us-east-1"})},
      {"vpc without tags: no name, associated blocks in order", [] { Common::logVpcHeader(vpcDescription("{}")); },
       lg::INFO,
       framed('-', {"    Vpc Name :", "    Vpc ID   : vpc-1", "    CIDRs    : ['10.0.0.0/16', '100.64.0.0/16']"})},
      {"vpc with tags but no Name",
       [] { Common::logVpcHeader(vpcDescription(R"({"Tags": [{"Key": "Env", "Value": "prod"}]})")); }, lg::INFO,
       framed('-', {"    Vpc Name :", "    Vpc ID   : vpc-1", "    CIDRs    : ['10.0.0.0/16', '100.64.0.0/16']"})},
      {"vpc with an empty Name keeps the blank",
       [] { Common::logVpcHeader(vpcDescription(R"({"Tags": [{"Key": "Name", "Value": ""}]})")); }, lg::INFO,
       framed('-', {"    Vpc Name : ", "    Vpc ID   : vpc-1", "    CIDRs    : ['10.0.0.0/16', '100.64.0.0/16']"})},
      {"vpc named, first Name wins, no associated block",
       [] {
         Common::logVpcHeader(Json::parse(R"({"VpcId": "vpc-2", "Tags": [{"Key": "Env", "Value": "x"},
             {"Key": "Name", "Value": "main"}, {"Key": "Name", "Value": "other"}],
             "CidrBlockAssociationSet": [{"CidrBlock": "10.9.0.0/16", "CidrBlockState": {"State": "failed"}}]})"));
       },
       lg::INFO, framed('-', {"    Vpc Name : main", "    Vpc ID   : vpc-2", "    CIDRs    : []"})},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    // The capture is made per case, so only the records of that case's call are compared.
    trelmark::testing::LogCapture capture;
    tc.call();
    EXPECT_EQ(capture.messages(), tc.messages);
    for (const auto& r : capture.records()) {
      EXPECT_EQ(r.level, tc.level);
      EXPECT_EQ(r.logger, "trelmark.lib.sharedkit");
    }
  }
}

TEST(CommonBanners, RemovePrefix) {
  struct Case {
    std::string text, prefix, expected;
  };
  const std::vector<Case> cases = {
      {"/base/backups/111/x.json", "/base/", "backups/111/x.json"},
      {"other/x", "/base/", "other/x"},
      {"abc", "", "abc"},
      {"/base/", "/base/", ""},
      {"a/a/b", "a/", "a/b"},
      {"A/b", "a/", "A/b"},
      {"a", "a/", "a"},
  };
  // Only a leading match is stripped, and only once, so "a/a/b" gives "a/b". Matching is
  // case-sensitive, so "A/b" is kept. An empty prefix leaves the text as it is, a prefix longer
  // than the text leaves it too, and an exact match gives "".
  for (const auto& tc : cases) EXPECT_EQ(Common::remove_prefix(tc.text, tc.prefix), tc.expected) << tc.text;
}
