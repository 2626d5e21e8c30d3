// The sizing command against moto: subnets from EC2, daily traffic from
// CloudWatch, the requests as CloudWatch receives them, and a failed read.
#include <gtest/gtest.h>

#include <ctime>

#include "aws/protocol.h"
#include "lib/span_rating.h"
#include "package/Globals.h"
#include "package/exceptions.h"
#include "support/moto.h"
#include "support/test_support.h"

namespace trelmark {
namespace {

using testing::LogCapture;
using testing::MotoServer;

// Formats epoch seconds as ISO 8601 text for the PutMetricData timestamps.
std::string isoUtc(std::time_t t) {
  aws::Timestamp ts;
  ts.epoch = t;
  return aws::iso8601(ts);
}

class SpanRatingMotoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Resets the state and the moto server, then installs a three-row size table so the sizes are
    // predictable. It then creates one VPC with subnets in us-east-1a and us-east-1b, which the
    // tests place their gateways in by id.
    testing::resetProcessState();
    MotoServer::instance().reset();
    Globals::SPAN_RATING_TABLE = {{"small", 100.0}, {"medium", 156.0}, {"large", 300.0}};
    ec2 = testing::motoClient("ec2");
    cw = testing::motoClient("monitoring");
    std::string vpc = ec2->call("CreateVpc", Json{{"CidrBlock", "10.0.0.0/16"}})["Vpc"]["VpcId"];
    s1 = subnet(vpc, "10.0.1.0/24", "us-east-1a");
    s2 = subnet(vpc, "10.0.2.0/24", "us-east-1b");
  }
  void TearDown() override { testing::resetProcessState(); }

  std::string subnet(const std::string& vpc, const std::string& cidr, const std::string& az) {
    return ec2->call("CreateSubnet",
                     Json{{"VpcId", vpc}, {"CidrBlock", cidr}, {"AvailabilityZone", az}})["Subnet"]["SubnetId"];
  }
  // Daily sums of one metric on the same days for both metrics.
  void put(const std::string& gw, const std::string& metric, const std::vector<double>& sums) {
    // Each sum lands one day after the previous one, starting from base, so index i of the source
    // series and of the destination series share a date.
    Json data = Json::array();
    for (size_t i = 0; i < sums.size(); ++i) {
      data.push_back(Json{{"MetricName", metric},
                          {"Dimensions", {Json{{"Name", "NatGatewayId"}, {"Value", gw}}}},
                          {"Timestamp", isoUtc(base + static_cast<std::time_t>(i) * 86400)},
                          {"Value", sums[i]},
                          {"Unit", "Bytes"}});
    }
    cw->call("PutMetricData", Json{{"Namespace", "AWS/NATGateway"}, {"MetricData", data}});
  }
  static Json description(const std::string& id, const std::string& subnetId) {
    // Holds the fields that ExitGateInfo is built from in these tests: id, subnet, addresses and
    // state.
    return Json{{"NatGatewayId", id},
                {"SubnetId", subnetId},
                {"NatGatewayAddresses", {Json{{"PublicIp", "3.3.3.3"}}}},
                {"State", "available"}};
  }

  static std::vector<std::string> idsOf(const std::vector<ExitGateInfo>& records) {
    std::vector<std::string> ids;
    for (const auto& r : records) ids.push_back(r.nat_gw_id);
    return ids;
  }

  aws::AwsClientPtr ec2, cw;
  std::string s1, s2;
  // Midnight UTC ten days back, so every datapoint falls inside the 360-day window that the
  // command queries.
  std::time_t base = std::time(nullptr) / 86400 * 86400 - 10 * 86400;
};

TEST_F(SpanRatingMotoTest, SizesFromTheBusiestDayWithTwoRequestsPerGateway) {
  // Busiest days: 80, 50 and 20 bps (bytes = bps * 10800), split over both series.
  put("nat-a", "BytesInFromSource", {500000, 400000});
  // nat-a's day totals are 600000 and 864000 bytes, and 864000 / 10800 = 80 bps. The busiest day
  // decides, not the busiest single series.
  put("nat-a", "BytesInFromDestination", {100000, 464000});
  put("nat-b", "BytesInFromSource", {540000, 1000});
  put("nat-b", "BytesInFromDestination", {0, 1000});
  put("nat-c", "BytesInFromSource", {216000});
  put("nat-c", "BytesInFromDestination", {0});
  // nat-b arrives with values the command must replace: a foreign CIDR, a carried size, a null
  // initial size and a bps of 500.
  Json merge = description("nat-b", s2);
  merge["subnet_cidr"] = "192.168.0.0/24";
  merge["span_rating"] = "carried";
  merge["initial_span_rating"] = nullptr;
  merge["bps"] = 500.0;
  Json nat_gws = Json::array({description("nat-a", s1), merge, description("nat-c", s1)});
  const Json given = nat_gws;

  DetermineGwSizeCmd cmd(ec2, cw, 2, nat_gws);
  EXPECT_FALSE(cmd.getExitGateInfo().has_value());
  LogCapture logs;
  cmd.execute();
  // The checks below run after undo: the sized records stay readable, and nat_gws still equals the
  // list given.
  cmd.undo();

  const auto& sized = *cmd.getExitGateInfo();
  ASSERT_EQ(sized.size(), 3u);
  // The measured 80, 50 and 20 become 130, 130 and 100 after failover, then 156, 156 and 120 after
  // the 20% rule. Sorting ascending puts nat-c first, and nat-a stays ahead of nat-b on the tie.
  EXPECT_EQ(idsOf(sized), (std::vector<std::string>{"nat-c", "nat-a", "nat-b"}));
  EXPECT_EQ(sized[0].bps, 120.0);
  EXPECT_EQ(sized[1].bps, 156.0);
  EXPECT_EQ(sized[2].bps, 156.0);
  EXPECT_EQ(sized[0].span_rating, "medium");
  EXPECT_EQ(sized[1].span_rating, "medium");
  EXPECT_EQ(sized[2].span_rating, "carried") << "beyond num_of_spoke the entry's size stays";
  // The primary's initial size comes from the total 120 + 156 + 156 = 432, which is above the 300
  // row.
  EXPECT_EQ(sized[0].initial_span_rating, "large");
  EXPECT_EQ(sized[2].subnet_cidr, "10.0.2.0/24") << "the subnet's own CIDR replaces the entry's";
  EXPECT_EQ(sized[1].az, "us-east-1a");
  EXPECT_EQ(cmd.nat_gws, given);

  auto lines = logs.messages();
  auto at = [&](const std::string& line) { return std::find(lines.begin(), lines.end(), line) - lines.begin(); };
  EXPECT_EQ(lines[3], "DetermineGwSizeCmd");
  // The size table is logged before measuring starts, and each gateway's maximum is logged before
  // the head-room rules.
  EXPECT_LT(at("  small\t100.0"), at("- Collect initial bps of NAT gateway(s)"));
  EXPECT_LT(at("  nat-a maximum bps 80.0 in last 12 months"), at("- Add failover bps"));

  // Two requests per gateway, destination first, with exactly these parameters.
  Json reqs = MotoServer::instance().requests("GetMetricStatistics");
  // Three gateways at two requests each. The query form flattens the dimensions and statistics
  // into member.1 keys, and the window is 360 days ending now, within two minutes.
  ASSERT_EQ(reqs.size(), 6u);
  std::vector<std::string> order;
  for (const auto& r : reqs) {
    const Json& p = r["params"];
    order.push_back(p["Dimensions.member.1.Value"].get<std::string>() + " " + p["MetricName"].get<std::string>());
    std::vector<std::string> names;
    for (const auto& [k, v] : p.items()) names.push_back(k);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names,
              (std::vector<std::string>{"Dimensions.member.1.Name", "Dimensions.member.1.Value", "EndTime",
                                        "MetricName", "Namespace", "Period", "StartTime", "Statistics.member.1"}));
    EXPECT_EQ(p["Namespace"], "AWS/NATGateway");
    EXPECT_EQ(p["Dimensions.member.1.Name"], "NatGatewayId");
    EXPECT_EQ(p["Period"], "86400");
    EXPECT_EQ(p["Statistics.member.1"], "Sum");
    auto start = aws::parseTimestamp(p["StartTime"]), end = aws::parseTimestamp(p["EndTime"]);
    ASSERT_TRUE(start && end);
    EXPECT_NEAR(static_cast<double>(end->epoch - start->epoch), 360.0 * 86400, 120.0);
    EXPECT_NEAR(static_cast<double>(end->epoch), static_cast<double>(std::time(nullptr)), 120.0);
  }
  // nat-a and nat-c share s1, so both come before nat-b in s2, even though nat-b was given second.
  EXPECT_EQ(order, (std::vector<std::string>{"nat-a BytesInFromDestination", "nat-a BytesInFromSource",
                                             "nat-c BytesInFromDestination", "nat-c BytesInFromSource",
                                             "nat-b BytesInFromDestination", "nat-b BytesInFromSource"}))
      << "records grouped by subnet";
}

// Days of 0 bytes are traffic measured; no datapoint at all (a NAT gateway
// created since) is named with the size its record got.
TEST_F(SpanRatingMotoTest, ANatGatewayWithoutDatapointsIsNamedWithItsSize) {
  put("nat-a", "BytesInFromSource", {500000, 400000});
  put("nat-a", "BytesInFromDestination", {100000, 464000});
  put("nat-z", "BytesInFromSource", {0, 0});
  put("nat-z", "BytesInFromDestination", {0, 0});
  Json merge = description("nat-a", s1);
  // nat-a carries the merged gateway nat-m, which has no series. nat-m is logged with 0.0 and
  // reported under nat-a.
  merge[span_rating::MERGED_NAT_GW_IDS] = Json::array({"nat-m"});
  DetermineGwSizeCmd cmd(ec2, cw, 2, Json::array({merge, description("nat-z", s1), description("nat-n", s2)}));
  LogCapture logs;
  cmd.execute();

  // 80, 0 and 0 bps; each 96.0 after the rules, in subnet order.
  const auto& sized = *cmd.getExitGateInfo();
  ASSERT_EQ(sized.size(), 3u);
  // With 80, 0 and 0 bps, every record ends at 96: each gains 80 from failover, then is multiplied
  // by 1.2. The equal values keep subnet order, so nat-n, third, is left unsized under
  // num_of_spoke 2.
  ASSERT_EQ(idsOf(sized), (std::vector<std::string>{"nat-a", "nat-z", "nat-n"}));
  EXPECT_EQ(sized[0].without_traffic_data, std::vector<std::string>{"nat-m"});
  EXPECT_TRUE(sized[1].without_traffic_data.empty()) << "zero datapoints are a measurement";
  EXPECT_EQ(sized[2].without_traffic_data, std::vector<std::string>{"nat-n"});

  std::vector<std::string> warnings;
  for (const auto& r : logs.records())
    if (r.level == logging::WARNING && r.message.rfind("  **Alert**", 0) == 0) warnings.push_back(r.message);
  // Only gateways with no datapoint at all raise an alert. nat-m's alert names nat-a's size small,
  // since 96 is below 100, and the initial size large, from the total 288.
  EXPECT_EQ(warnings,
            (std::vector<std::string>{
                "  **Alert** no traffic data in CloudWatch for NAT gateway nat-m in the last 12 months: counted as 0.0 "
                "bps; size small for nat-a, which it is merged into, initial size large",
                "  **Alert** no traffic data in CloudWatch for NAT gateway nat-n in the last 12 months: counted as 0.0 "
                "bps; nat-n not sized (only the 2 least busy are)"}));
  auto lines = logs.messages();
  for (const char* kept : {"  nat-z maximum bps 0.0 in last 12 months", "  nat-n maximum bps 0.0 in last 12 months",
                           "  nat-m maximum bps 0.0 in last 12 months"})
    EXPECT_NE(std::find(lines.begin(), lines.end(), kept), lines.end()) << kept;
  // The alerts are written once the sizes are known, so the last log line is the nat-n alert.
  EXPECT_EQ(lines.back(), warnings.back()) << "after the sizes are chosen";
}

TEST_F(SpanRatingMotoTest, NoEntriesSizeNothingWithoutAnyRequest) {
  DetermineGwSizeCmd cmd(ec2, cw, 2, Json::array());
  cmd.execute();
  EXPECT_TRUE(cmd.getExitGateInfo()->empty());
  // execute still stores a result, an empty one, and the missing DescribeSubnets request shows
  // that the subnet lookup is skipped when there are no entries.
  EXPECT_TRUE(MotoServer::instance().requests("DescribeSubnets").empty());
  EXPECT_TRUE(MotoServer::instance().requests("GetMetricStatistics").empty());
}

TEST_F(SpanRatingMotoTest, ACloudWatchFailureEndsTheRunWithStatusOne) {
  // The injected 400 reply makes the metric read fail with AccessDenied.
  MotoServer::instance().injectReply(
      "GetMetricStatistics", 400,
      "<ErrorResponse xmlns=\"http://monitoring.amazonaws.com/doc/2010-08-01/\"><Error><Type>Sender</Type>"
      "<Code>AccessDenied</Code><Message>User is not authorized to perform: cloudwatch:GetMetricStatistics</Message>"
      "</Error><RequestId>r-1</RequestId></ErrorResponse>");
  DetermineGwSizeCmd cmd(ec2, cw, 1, Json::array({description("nat-a", s1)}));
  LogCapture logs;
  ::testing::internal::CaptureStderr();
  try {
    cmd.execute();
    ADD_FAILURE() << "the run must end";
  } catch (const ProcessExit& e) {
    EXPECT_EQ(e.status, 1);
  }
  // The error detail reaches stderr as a trace and the log as one ERROR line built from the code,
  // operation and message; no result is stored.
  std::string trace = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(trace.find("AccessDenied"), std::string::npos) << trace;
  EXPECT_EQ(logs.records().back().level, logging::ERROR);
  EXPECT_EQ(logs.records().back().message,
            "An error occurred (AccessDenied) when calling the GetMetricStatistics operation: User is not authorized "
            "to perform: cloudwatch:GetMetricStatistics");
  EXPECT_FALSE(cmd.getExitGateInfo().has_value());
}

}  // namespace
}  // namespace trelmark
