// Gateway sizing on a CloudWatch stand-in that answers per NAT gateway and
// metric: pairing of the daily series, rounding, the head-room rules, the
// size choice and the whole chain with its log lines.
#include "lib/span_rating.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "package/Globals.h"
#include "package/exceptions.h"
#include "support/test_support.h"

namespace trelmark {
namespace {

using namespace span_rating;
using testing::LogCapture;

// Answers GetMetricStatistics from `series[gateway][metric]`; a gateway and
// metric named in `failOn` fails.
class FakeCloudWatch : public aws::AwsClient {
 public:
  // Built as a monitoring client in us-east-1 with empty credentials. Only call is overridden, and
  // it answers every request here.
  FakeCloudWatch() : aws::AwsClient("monitoring", "us-east-1", aws::AwsCredentials{}) {}
  Json call(const std::string& operation, const Json& params) const override {
    // Every request is recorded before any check, so failed and unexpected calls also appear in
    // calls. The member is mutable because call is const.
    calls.push_back(params);
    if (operation != "GetMetricStatistics") throw aws::AwsError("UnexpectedCall", operation);
    std::string gw = params["Dimensions"][0]["Value"], metric = params["MetricName"];
    // failOn is checked before the lookup, so a gateway can fail on one metric after its other
    // metric succeeded.
    if (failOn == gw + "/" + metric) throw aws::AwsError("InternalServiceFault", "CloudWatch is down", 500, operation);
    auto g = series.find(gw);
    Json points = Json::array();
    // A gateway or metric without a series gets an empty Datapoints list rather than an error.
    if (g != series.end() && g->second.contains(metric)) points = g->second[metric];
    return Json{{"Label", metric}, {"Datapoints", points}};
  }
  std::map<std::string, Json> series;
  std::string failOn;
  mutable std::vector<Json> calls;
};

Json day(int d, double sum) {
  char ts[40];
  // Only the day of month varies, which is enough for pairing the two series by date.
  std::snprintf(ts, sizeof ts, "2026-03-%02d 00:00:00+00:00", d);
  return Json{{"Timestamp", ts}, {"Sum", sum}, {"Unit", "Bytes"}};
}

// A gateway whose busiest day carries `bytes` in all (one source datapoint).
Json busiest(double bytes) {
  return Json{{"BytesInFromSource", {day(1, bytes)}}, {"BytesInFromDestination", Json::array()}};
}

// bps stays unset unless given, so measured values can be told apart from carried ones. The subnet
// id is built from the gateway id.
ExitGateInfo record(const std::string& id, std::optional<double> bps = std::nullopt) {
  Json m{{"NatGatewayId", id}, {"SubnetId", "subnet-" + id}, {"NatGatewayAddresses", Json::array()}};
  if (bps) m["bps"] = *bps;
  return ExitGateInfo(m);
}

std::vector<double> bpsOf(const std::vector<ExitGateInfo>& infos) {
  std::vector<double> out;
  // Dereferences bps, so every record must have been given a value or measured.
  for (const auto& i : infos) out.push_back(*i.bps);
  return out;
}

std::vector<std::string> idsOf(const std::vector<ExitGateInfo>& infos) {
  std::vector<std::string> out;
  for (const auto& i : infos) out.push_back(i.nat_gw_id);
  return out;
}

class SpanRatingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::resetProcessState();
    // medium and medium-b share 156.0, so the size choice can be checked on equal rows.
    Globals::SPAN_RATING_TABLE = {{"small", 100.0}, {"medium", 156.0}, {"medium-b", 156.0}, {"large", 300.0}};
    cw = std::make_shared<FakeCloudWatch>();
  }
  void TearDown() override { testing::resetProcessState(); }
  std::shared_ptr<FakeCloudWatch> cw;
};

TEST_F(SpanRatingTest, DailyTotalsPairTheSameDayOfBothSeries) {
  struct Case {
    const char* name;
    Json srcs, dsts;
    double largest;
  };
  // Each case gives the largest single-day total after pairing by date. In order, day 3 gives 2e9
  // + 4e9 = 6e9. When the source lacks day 3, day 2's 3e9 + 1.32e9 beats day 3's 4e9 alone, and a
  // missing side counts as zero.
  const Case cases[] = {
      {"in order",
       {day(1, 1.0e9), day(2, 3.0e9), day(3, 2.0e9)},
       {day(1, 0.5e9), day(2, 1.32e9), day(3, 4.0e9)},
       6.0e9},
      {"source lacks the third day",
       {day(1, 1.0e9), day(2, 3.0e9)},
       {day(1, 0.5e9), day(2, 1.32e9), day(3, 4.0e9)},
       4.32e9},
      {"both empty", Json::array(), Json::array(), 0.0},
      {"one empty", Json::array(), {day(1, 7.0)}, 7.0},
      // Unordered, and day 2 is missing from the source series: by position
      // day 3 (1e9) + day 1 (3e9) would give 4e9 and day 4 would pair with
      // day 3, hiding the busiest day (day 3: 1e9 + 5e9).
      {"unordered with a gap",
       {day(3, 1.0e9), day(1, 3.0e9), day(4, 0.5e9)},
       {day(1, 0.2e9), day(4, 0.1e9), day(3, 5.0e9), day(2, 0.3e9)},
       6.0e9},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(sumMetric(c.srcs, c.dsts), c.largest) << c.name;
}

TEST_F(SpanRatingTest, OneGatewayIsMeasuredWithTwoRequestsAndRoundedHalfToEven) {
  struct Case {
    double busiestBytes;
    double bps;
    const char* shown;
  };
  // bps is 8 * busiest bytes / 86400, rounded to hundredths with ties to even, and shown with at
  // least one decimal; 4.32e9 bytes gives 400000.0.
  const Case cases[] = {
      {6.0e9, 555555.56, "555555.56"},  // 8 * 6e9 / 86400 = 555555.555...
      {4.32e9, 400000.0, "400000.0"},
      {1350, 0.12, "0.12"},   // exactly 0.125
      {4050, 0.38, "0.38"},   // exactly 0.375
      {28890, 2.67, "2.67"},  // 2.675, held as slightly less
      {1, 0.0, "0.0"},
  };
  auto start = Clock::now() - std::chrono::hours(24 * 360);
  for (const auto& c : cases) {
    cw->series["nat-1"] = busiest(c.busiestBytes);
    // calls is cleared in each case, so the checks after the loop see only the last case's two
    // requests.
    cw->calls.clear();
    LogCapture logs;
    EXPECT_EQ(get_metric(cw, start, Clock::now(), 1, "nat-1"), c.bps) << c.busiestBytes;
    EXPECT_EQ(logs.messages(),
              std::vector<std::string>{"  nat-1 maximum bps " + std::string(c.shown) + " in last 12 months"});
  }
  ASSERT_EQ(cw->calls.size(), 2u);
  const Json& first = cw->calls[0];
  std::vector<std::string> names;
  for (const auto& [k, v] : first.items()) names.push_back(k);
  // The parameter keys are checked in the order they are built, and the destination metric is
  // asked for first.
  EXPECT_EQ(names, (std::vector<std::string>{"Namespace", "MetricName", "Dimensions", "StartTime", "EndTime", "Period",
                                             "Statistics"}));
  EXPECT_EQ(first["Namespace"], "AWS/NATGateway");
  EXPECT_EQ(first["MetricName"], "BytesInFromDestination");
  EXPECT_EQ(cw->calls[1]["MetricName"], "BytesInFromSource");
  EXPECT_EQ(first["Dimensions"], Json::parse(R"([{"Name": "NatGatewayId", "Value": "nat-1"}])"));
  EXPECT_EQ(first["Period"], 86400);
  EXPECT_EQ(first["Statistics"], Json::array({"Sum"}));
}

TEST_F(SpanRatingTest, MeasurementSharesTheStartAndReplacesCarriedTraffic) {
  cw->series["nat-a"] = busiest(4.32e9);
  // nat-a's carried 500.0 is replaced by its measured 400000.0. nat-b has no series, so it gets
  // 0.0 instead of its carried 7.0.
  std::vector<ExitGateInfo> infos = {record("nat-a", 500.0), record("nat-b", 7.0)};
  LogCapture logs;
  init_bps(cw, infos);
  EXPECT_EQ(bpsOf(infos), (std::vector<double>{400000.0, 0.0}));
  EXPECT_EQ(logs.messages().front(), "- Collect initial bps of NAT gateway(s)");
  ASSERT_EQ(cw->calls.size(), 4u);
  // One start time serves the whole list, while the end time may move on from one gateway to the
  // next; the ISO texts compare in time order.
  for (const auto& c : cw->calls) EXPECT_EQ(c["StartTime"], cw->calls[0]["StartTime"]);
  EXPECT_GE(cw->calls[2]["EndTime"].get<std::string>(), cw->calls[1]["EndTime"].get<std::string>());

  std::vector<ExitGateInfo> none;
  cw->calls.clear();
  LogCapture quiet;
  // An empty list still logs the step header, but sends no request.
  init_bps(cw, none);
  EXPECT_TRUE(cw->calls.empty());
  EXPECT_EQ(quiet.messages(), std::vector<std::string>{"- Collect initial bps of NAT gateway(s)"});
}

TEST_F(SpanRatingTest, AFailedReadEndsTheProcessKeepingEarlierMeasurements) {
  for (const char* id : {"nat-1", "nat-2", "nat-3", "nat-4"}) cw->series[id] = busiest(4.32e9);
  // The destination metric is read first, so nat-3's first request succeeds and its second fails.
  cw->failOn = "nat-3/BytesInFromSource";
  std::vector<ExitGateInfo> infos = {record("nat-1"), record("nat-2"), record("nat-3", 9.0), record("nat-4", 9.0)};
  LogCapture logs;
  ::testing::internal::CaptureStderr();
  try {
    init_bps(cw, infos);
    ADD_FAILURE() << "the process must end";
  } catch (const ProcessExit& e) {
    EXPECT_EQ(e.status, 1);
  }
  std::string trace = ::testing::internal::GetCapturedStderr();
  // Records measured before the failure keep their values, nat-3 and nat-4 keep their carried 9.0,
  // and no maximum line is logged for nat-3.
  EXPECT_EQ(bpsOf(infos), (std::vector<double>{400000.0, 400000.0, 9.0, 9.0}));
  EXPECT_NE(trace.find("CloudWatch is down"), std::string::npos) << trace;
  const auto& records = logs.records();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().level, logging::ERROR);
  EXPECT_EQ(
      records.back().message,
      "An error occurred (InternalServiceFault) when calling the GetMetricStatistics operation: CloudWatch is down");
  EXPECT_FALSE(logs.contains("nat-3 maximum bps"));
}

TEST_F(SpanRatingTest, HeadRoomRules) {
  struct Case {
    const char* name;
    std::vector<double> measured;
    std::vector<double> afterFailover;
    std::vector<double> afterTwentyPercent;
  };
  // Failover adds to each record the largest bps among the others: 80 + 50, 50 + 80, 20 + 80. On a
  // tie at 100, both records gain 100. The 20% rule then multiplies by 1.2, so 130 becomes 156.
  // 0.125 + 0 rounds half to even to 0.12, and 0.12 * 1.2 = 0.144 gives 0.14.
  const Case cases[] = {
      {"unique maximum", {80.0, 50.0, 20.0}, {130.0, 130.0, 100.0}, {156.0, 156.0, 120.0}},
      {"tie at the maximum", {100.0, 100.0, 40.0}, {200.0, 200.0, 140.0}, {240.0, 240.0, 168.0}},
      {"one record", {50.0}, {50.0}, {60.0}},
      {"no traffic", {0.0}, {0.0}, {0.0}},
      {"rounded to hundredths", {0.125, 0.0}, {0.12, 0.12}, {0.14, 0.14}},
  };
  for (const auto& c : cases) {
    std::vector<ExitGateInfo> infos;
    for (size_t i = 0; i < c.measured.size(); ++i) infos.push_back(record("nat-" + std::to_string(i), c.measured[i]));
    LogCapture logs;
    apply_failover_bps_rule(infos);
    EXPECT_EQ(bpsOf(infos), c.afterFailover) << c.name;
    // The failover header appears only with more than one record; a single record is left as it is
    // and logs nothing.
    EXPECT_EQ(logs.contains("- Add failover bps"), c.measured.size() > 1) << c.name;
    apply_twenty_percent_bps_rule(infos);
    EXPECT_EQ(bpsOf(infos), c.afterTwentyPercent) << c.name;
  }
}

TEST_F(SpanRatingTest, TwoSpokeRuleAddsTheLargestOfTheRestToTheFirstTwo) {
  struct Case {
    std::vector<double> in, out;
  };
  // With five records, the first two each gain 30 + 40, the two largest of the other three, so 10
  // becomes 80 and 20 becomes 90. With three records they gain 30, with two nothing is added, and
  // the rest never change.
  const Case cases[] = {
      {{10.0, 20.0, 30.0, 5.0, 40.0}, {80.0, 90.0, 30.0, 5.0, 40.0}},
      {{10.0, 20.0, 30.0}, {40.0, 50.0, 30.0}},
      {{10.0, 20.0}, {10.0, 20.0}},
  };
  for (const auto& c : cases) {
    std::vector<ExitGateInfo> infos;
    for (size_t i = 0; i < c.in.size(); ++i) infos.push_back(record("nat-" + std::to_string(i), c.in[i]));
    apply_two_spoke_bps_rule(infos);
    EXPECT_EQ(bpsOf(infos), c.out);
  }
}

TEST_F(SpanRatingTest, FindLargestN) {
  std::vector<double> list = {3.0, 9.0, 1.0};
  // n = 0 returns every value in the given order and leaves the list alone. A positive n sorts the
  // list itself in descending order and returns its first n, or all of it when n exceeds the size.
  EXPECT_EQ(find_largest_n_bps(list, 0), (std::vector<double>{3.0, 9.0, 1.0}));
  EXPECT_EQ(list, (std::vector<double>{3.0, 9.0, 1.0}));
  EXPECT_EQ(find_largest_n_bps(list, 2), (std::vector<double>{9.0, 3.0}));
  EXPECT_EQ(list, (std::vector<double>{9.0, 3.0, 1.0}));
  EXPECT_EQ(find_largest_n_bps(list, 5), (std::vector<double>{9.0, 3.0, 1.0}));
}

TEST_F(SpanRatingTest, SizeChoiceTakesTheSmallestSufficientRow) {
  struct Case {
    double bps;
    const char* size;
    std::vector<std::string> lines;
  };
  // The size is the first table row whose threshold is at least the bps. 100.0 takes small
  // exactly, and 100.5 takes medium before the equal medium-b. Above every row the largest size is
  // used, after an alert that shows the threshold with two decimals.
  const Case cases[] = {
      {0.0, "small", {"  use small for nat-1 with 0.0 bps"}},
      {100.0, "small", {"  use small for nat-1 with 100.0 bps"}},    // the exact threshold takes that row
      {100.5, "medium", {"  use medium for nat-1 with 100.5 bps"}},  // equal rows: the first stored
      {300.01,
       "large",
       {"  **Alert** nat-1 maximum bps 300.01 exceeds largest VM large guaranteed throughput 300.00",
        "  use large for nat-1 with 300.01 bps"}},
  };
  for (const auto& c : cases) {
    LogCapture logs;
    EXPECT_EQ(getInstanceSize("nat-1", c.bps), c.size) << c.bps;
    EXPECT_EQ(logs.messages(), c.lines) << c.bps;
  }
}

TEST_F(SpanRatingTest, TheChainSortsSizesAndGivesThePrimaryItsInitialSize) {
  // Measured 80, 50, 20 (busiest day bytes = bps * 10800).
  cw->series["nat-a"] = busiest(80.0 * 10800);
  cw->series["nat-b"] = busiest(50.0 * 10800);
  cw->series["nat-c"] = busiest(20.0 * 10800);
  struct Case {
    int num_of_spoke;
    std::vector<std::optional<std::string>> sizes;  // in sorted order
  };
  // Only the first num_of_spoke records in sorted order get a size, and the others stay kept. 0
  // sizes none, and a count above the list size sizes all.
  const Case cases[] = {
      {3, {"medium", "medium", "medium"}},
      {5, {"medium", "medium", "medium"}},
      {2, {"medium", "medium", "kept"}},
      {0, {"kept", "kept", "kept"}},
  };
  for (const auto& c : cases) {
    std::vector<ExitGateInfo> given = {record("nat-a"), record("nat-b"), record("nat-c")};
    for (auto& g : given) g.span_rating = "kept";
    LogCapture logs;
    std::vector<ExitGateInfo> sorted = determine_gw_size(cw, c.num_of_spoke, given);
    add_initial_size_to_primary_gateway(sorted);
    EXPECT_EQ(idsOf(given), (std::vector<std::string>{"nat-a", "nat-b", "nat-c"})) << "the given list keeps its order";
    EXPECT_EQ(idsOf(sorted), (std::vector<std::string>{"nat-c", "nat-a", "nat-b"}));
    // 80, 50 and 20 become 130, 130 and 100, then 156, 156 and 120. Sorting ascending puts nat-c
    // first, and the tied nat-a stays ahead of nat-b.
    EXPECT_EQ(bpsOf(sorted), (std::vector<double>{120.0, 156.0, 156.0}));
    std::vector<std::optional<std::string>> sizes;
    for (const auto& s : sorted) sizes.push_back(s.span_rating);
    EXPECT_EQ(sizes, c.sizes) << c.num_of_spoke;
    EXPECT_EQ(sorted[0].initial_span_rating, "large");
    // Only the first sorted record, the primary, gets an initial size.
    EXPECT_FALSE(sorted[1].initial_span_rating.has_value());
    // The initial size is chosen for the sum 432.0, above every row.
    auto lines = logs.messages();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end()),
              (std::vector<std::string>{"- Assign initial instance size for Primary spoke",
                                        "  **Alert** nat-c maximum bps 432.0 exceeds largest VM large guaranteed "
                                        "throughput 300.00",
                                        "  use large for nat-c with 432.0 bps"}));
  }
}

TEST_F(SpanRatingTest, AnEmptyListSizesNothing) {
  std::vector<ExitGateInfo> none;
  LogCapture logs;
  std::vector<ExitGateInfo> sorted = determine_gw_size(cw, 2, none);
  add_initial_size_to_primary_gateway(sorted);
  EXPECT_TRUE(sorted.empty());
  // Each step header is still logged once, in chain order, even with nothing to size.
  EXPECT_EQ(logs.messages(),
            (std::vector<std::string>{"- Collect initial bps of NAT gateway(s)", "- Apply 20% rule",
                                      "- Assign instance size", "- Assign initial instance size for Primary spoke"}));
}

}  // namespace
}  // namespace trelmark
