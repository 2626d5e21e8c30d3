/*
 * Sizes spoke gateways from the traffic of the NAT gateways they replace. For each NAT gateway,
 * measure asks CloudWatch for daily BytesInFromDestination and BytesInFromSource sums, adds the
 * two series day by day and turns the busiest day into bits per second, and the rates of NAT
 * gateways merged into it are added on. determine_gw_size then adds failover headroom and 20
 * percent, orders the gateways by rate and looks up sizes in Globals::SPAN_RATING_TABLE for the
 * num_of_spoke least busy. DetermineGwSizeCmd runs this over the NAT gateways it was given, gives
 * the first sized gateway an initial size for the total rate, and warns about gateways CloudWatch
 * had no data for.
 */
#include "lib/span_rating.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <typeinfo>
#include <variant>

#include "aws/protocol.h"
#include "lib/sharedkit.h"
#include "package/Globals.h"
#include "package/exceptions.h"
#include "package/logging.h"
#include "package/values.h"

namespace trelmark {
namespace span_rating {
namespace {

logging::Logger& log() { return logging::getLogger("trelmark.lib.span_rating"); }

// Nearest hundredth of the exact binary value, an exact half to the even
// hundredth: glibc's printf rounds the exact value in the default rounding
// mode, and the text reads back as the nearest double.
double round2(double value) {
  if (!std::isfinite(value)) return value;
  // 512 bytes hold %.2f of any finite double, whose integer part has at most 309 digits.
  char buf[512];
  // 2.675 is stored just below 2.675 and prints as 2.67; 0.125 is an exact half and prints as the
  // even 0.12.
  std::snprintf(buf, sizeof buf, "%.2f", value);
  return std::strtod(buf, nullptr);
}

std::string fixed2(double value) {
  char buf[512];
  std::snprintf(buf, sizeof buf, "%.2f", value);
  return buf;
}

// Only whole seconds remain: the time point is converted to time_t before it becomes ISO 8601
// text.
std::string isoUtc(Clock::time_point t) {
  aws::Timestamp ts;
  ts.epoch = static_cast<std::int64_t>(Clock::to_time_t(t));
  return aws::iso8601(ts);
}

// A gateway not yet measured counts as 0 bps in every rule and in the sort.
double bpsOf(const ExitGateInfo& info) { return info.bps.value_or(0.0); }

std::string recordLine(const ExitGateInfo& info) {
  return "  " + info.nat_gw_id + " maximum bps " + formatFloat(bpsOf(info));
}

// The day a datapoint belongs to: its Timestamp, or (for a datapoint without
// one) its position, so that such series pair up by position.
using DayKey = std::variant<std::int64_t, std::size_t>;

// A Timestamp that timestampFromJson cannot read falls back to the position too. Epochs and
// positions are different variant alternatives, so a position never merges with an epoch of the
// same number.
DayKey dayOf(const Json& datapoint, std::size_t position) {
  if (datapoint.is_object()) {
    auto it = datapoint.find("Timestamp");
    if (it != datapoint.end()) {
      if (auto t = aws::timestampFromJson(*it)) return t->epoch;
    }
  }
  return position;
}

// at throws for a datapoint without Sum.
double sumOf(const Json& datapoint) { return datapoint.at("Sum").get<double>(); }

// Logs the failure, writes a traceback-style report naming the gateway and metric to stderr and
// ends the process with code 1; an AWS error is named by its type, any other exception by typeid's
// name.
[[noreturn]] void failMeasurement(const std::exception& e, const std::string& exitGateId,
                                  const std::string& metricName) {
  log().error(e.what());
  std::string kind = dynamic_cast<const aws::AwsError*>(&e) ? "trelmark::aws::AwsError" : typeid(e).name();
  std::cerr << "Traceback (most recent call last):\n"
            << "  in trelmark::span_rating::get_metric(" << exitGateId << "), GetMetricStatistics " << metricName
            << "\n"
            << kind << ": " << e.what() << std::endl;
  throw ProcessExit{1};
}

}  // namespace

// The result is the largest daily total of both series: source 10 and 20 on days 1 and 2, with
// destination 5 on day 2, give totals 10 and 25, so 25. With no datapoints it is 0, and negative
// totals never exceed it.
double sumMetric(const Json& srcs, const Json& dsts) {
  // CloudWatch promises no order, and a day may be missing from one series:
  // pairing by position would add up different days.
  std::map<DayKey, double> days;
  std::size_t position = 0;
  for (const auto& dp : srcs) days[dayOf(dp, position++)] += sumOf(dp);
  position = 0;
  for (const auto& dp : dsts) days[dayOf(dp, position++)] += sumOf(dp);
  double largest = 0.0;
  for (const auto& [day, total] : days) {
    (void)day;
    if (total > largest) largest = total;
  }
  return largest;
}

namespace {

// One NAT gateway's busiest-day rate, and whether CloudWatch had any
// datapoint for it in the window.
struct Traffic {
  double bps;
  bool hasData;
};

Traffic measure(const aws::AwsClientPtr& cw_client, Clock::time_point start_time, Clock::time_point end_time, int day,
                const std::string& exitGateId) {
  // Period is the day count in seconds, 86400 for one day, so each datapoint is one period's sum.
  const long long period = static_cast<long long>(day) * 24 * 60 * 60;
  auto request = [&](const std::string& metricName) -> Json {
    Json params = Json::object();
    params["Namespace"] = "AWS/NATGateway";
    params["MetricName"] = metricName;
    params["Dimensions"] = Json::array({Json{{"Name", "NatGatewayId"}, {"Value", exitGateId}}});
    params["StartTime"] = isoUtc(start_time);
    params["EndTime"] = isoUtc(end_time);
    params["Period"] = period;
    params["Statistics"] = Json::array({"Sum"});
    // Any exception from the call, AWS error or not, ends the process through failMeasurement, so
    // the lambda never falls off its end.
    try {
      return cw_client->call("GetMetricStatistics", params);
    } catch (const std::exception& e) {
      failMeasurement(e, exitGateId, metricName);
    }
  };
  Json dsts = request("BytesInFromDestination");
  Json srcs = request("BytesInFromSource");
  double total = sumMetric(srcs.at("Datapoints"), dsts.at("Datapoints"));
  // Bytes become bits spread over the period: 8640000000 bytes in one day give 8 * 8640000000 /
  // 86400 = 800000 bps.
  double bps = round2(8 * total / static_cast<double>(period));
  log().info("  " + exitGateId + " maximum bps " + formatFloat(bps) + " in last 12 months");
  // hasData is true when either series had a datapoint, even when all sums were zero.
  return Traffic{bps, !srcs.at("Datapoints").empty() || !dsts.at("Datapoints").empty()};
}

}  // namespace

double get_metric(const aws::AwsClientPtr& cw_client, Clock::time_point start_time, Clock::time_point end_time, int day,
                  const std::string& exitGateId) {
  return measure(cw_client, start_time, end_time, day, exitGateId).bps;
}

std::vector<ExitGateInfo>& init_bps(const aws::AwsClientPtr& cw_client, std::vector<ExitGateInfo>& exitGateInfos) {
  log().info("- Collect initial bps of NAT gateway(s)");
  // The window starts 360 days back, and each measurement ends it at the moment it is made.
  const Clock::time_point start = Clock::now() - std::chrono::hours(24 * 360);
  for (auto& info : exitGateInfos) {
    // Cleared first, so a repeated call does not keep ids found by an earlier one.
    info.without_traffic_data.clear();
    auto add = [&](const std::string& id) {
      const Traffic traffic = measure(cw_client, start, Clock::now(), 1, id);
      if (!traffic.hasData) info.without_traffic_data.push_back(id);
      return traffic.bps;
    };
    // Each merged NAT gateway adds its own busiest-day rate, so busiest days falling on different
    // days are still summed.
    double bps = add(info.nat_gw_id);
    // Merged ids are read from the exitgate record under MERGED_NAT_GW_IDS; a record that is not
    // an object, or lacks the member, adds nothing.
    const Json merged = info.exitgate.is_object() ? info.exitgate.value(MERGED_NAT_GW_IDS, Json::array()) : Json();
    if (merged.is_array() && !merged.empty()) {
      for (const auto& id : merged) bps += add(id.get<std::string>());
      // Rounded again because a sum of rounded rates can leave binary noise past the second
      // decimal.
      bps = round2(bps);
    }
    info.bps = bps;
  }
  return exitGateInfos;
}

std::vector<double> find_largest_n_bps(std::vector<double>& bps_list, int n) {
  // An n of 0 returns the whole list unsorted, a negative n gives an empty list, and an n above
  // the size gives every value in descending order; any other n sorts the caller's list in place.
  if (n == 0) return bps_list;
  std::sort(bps_list.begin(), bps_list.end(), std::greater<double>());
  std::size_t count = std::min(bps_list.size(), static_cast<std::size_t>(std::max(n, 0)));
  return std::vector<double>(bps_list.begin(), bps_list.begin() + static_cast<std::ptrdiff_t>(count));
}

std::vector<ExitGateInfo>& apply_failover_bps_rule(std::vector<ExitGateInfo>& exitGateInfos) {
  // With fewer than two gateways there is no other rate to add, and rates are left as they were.
  if (exitGateInfos.size() < 2) return exitGateInfos;
  log().info("- Add failover bps");
  std::vector<double> values;
  for (const auto& info : exitGateInfos) values.push_back(bpsOf(info));
  std::vector<double> top = find_largest_n_bps(values, 2);
  // largest and second come from two different entries but may be equal: with rates 5, 5 and 3
  // both are 5.
  const double largest = top[0], second = top[1];
  for (auto& info : exitGateInfos) {
    double own = bpsOf(info);
    // Each gateway adds the largest rate among the others: with 10, 6 and 3, the results are 10 +
    // 6 = 16, 6 + 10 = 16 and 3 + 10 = 13. A gateway tied with the largest adds second, which then
    // equals it.
    info.bps = round2(own + (own == largest ? second : largest));
    log().info(recordLine(info));
  }
  return exitGateInfos;
}

// The first m gateways each gain the sum of the ceil(count/m) largest rates among the rest: with m
// 2 and remaining rates 9, 4 and 1, n is 2 and each of the first two gains 13. m divides here and
// must be positive; with nothing after the first m, n is 0 and nothing is added.
std::vector<ExitGateInfo>& apply_two_spoke_bps_rule(std::vector<ExitGateInfo>& exitGateInfos, int m) {
  std::vector<double> rest;
  for (std::size_t i = static_cast<std::size_t>(m); i < exitGateInfos.size(); ++i)
    rest.push_back(bpsOf(exitGateInfos[i]));
  int n = static_cast<int>((rest.size() + static_cast<std::size_t>(m) - 1) / static_cast<std::size_t>(m));
  double extra = 0;
  for (double v : find_largest_n_bps(rest, n)) extra += v;
  for (std::size_t i = 0; i < exitGateInfos.size() && i < static_cast<std::size_t>(m); ++i)
    exitGateInfos[i].bps = bpsOf(exitGateInfos[i]) + extra;
  return exitGateInfos;
}

std::vector<ExitGateInfo>& apply_twenty_percent_bps_rule(std::vector<ExitGateInfo>& exitGateInfos) {
  log().info("- Apply 20% rule");
  for (auto& info : exitGateInfos) {
    // A rate of 16 becomes 19.2.
    info.bps = round2(bpsOf(info) * 1.2);
    log().info(recordLine(info));
  }
  return exitGateInfos;
}

std::string getInstanceSize(const std::string& nat_gw_id, double bps) {
  const auto& table = Globals::SPAN_RATING_TABLE;
  if (table.empty()) throw std::runtime_error("the span rating table has no rows to size " + nat_gw_id + " with");
  std::string result;
  // The first row whose throughput reaches the rate, an equal one included, wins, so the table
  // must run from smallest to largest throughput; a rate above every row takes the last row with
  // an alert.
  for (const auto& [size, throughput] : table) {
    if (throughput >= bps) {
      result = size;
      break;
    }
  }
  if (result.empty()) {
    const auto& [size, throughput] = table.back();
    log().info("  **Alert** " + nat_gw_id + " maximum bps " + formatFloat(bps) + " exceeds largest VM " + size +
               " guaranteed throughput " + fixed2(throughput));
    result = size;
  }
  log().info("  use " + result + " for " + nat_gw_id + " with " + formatFloat(bps) + " bps");
  return result;
}

std::vector<ExitGateInfo> determine_gw_size(const aws::AwsClientPtr& cw_client, int num_of_spoke,
                                            std::vector<ExitGateInfo>& exitGateInfos) {
  init_bps(cw_client, exitGateInfos);
  apply_failover_bps_rule(exitGateInfos);
  apply_twenty_percent_bps_rule(exitGateInfos);
  // The result is a sorted copy; the caller's records keep their order but carry the rates the
  // rules set.
  std::vector<ExitGateInfo> sorted = exitGateInfos;
  // Ascending, so the least busy come first; stable_sort keeps gateways of equal rate in their
  // given order.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const ExitGateInfo& a, const ExitGateInfo& b) { return bpsOf(a) < bpsOf(b); });
  log().info("- Assign instance size");
  // Only the first num_of_spoke, the least busy, get a span_rating; a negative count sizes none.
  std::size_t count = std::min(sorted.size(), static_cast<std::size_t>(std::max(num_of_spoke, 0)));
  for (std::size_t i = 0; i < count; ++i)
    sorted[i].span_rating = getInstanceSize(sorted[i].nat_gw_id, bpsOf(sorted[i]));
  return sorted;
}

void add_initial_size_to_primary_gateway(std::vector<ExitGateInfo>& exitGateInfos) {
  // The total covers every gateway, sized or not, with failover and 20 percent already in it, and
  // only the first gets the initial size.
  double total = 0.0;
  for (const auto& info : exitGateInfos) total += bpsOf(info);
  log().info("- Assign initial instance size for Primary spoke");
  // The step line is logged even when there is no gateway to size.
  if (exitGateInfos.empty()) return;
  exitGateInfos.front().initial_span_rating = getInstanceSize(exitGateInfos.front().nat_gw_id, total);
}

namespace {

// Sizing from 0.0 bps would otherwise pass unseen: after a revert the
// re-created NAT gateways have new ids and no history.
void warn_without_traffic_data(const std::vector<ExitGateInfo>& sized, int num_of_spoke) {
  // Gateways are reported in sorted order; a position below num_of_spoke with a span_rating is a
  // sized gateway, and position 0 also shows its initial size.
  for (std::size_t i = 0; i < sized.size(); ++i) {
    const ExitGateInfo& info = sized[i];
    for (const auto& id : info.without_traffic_data) {
      std::string line = "  **Alert** no traffic data in CloudWatch for NAT gateway " + id +
                         " in the last 12 months: counted as 0.0 bps; ";
      // A merged id names the gateway it joined: nat-2 merged into nat-1 reads nat-1, which it is
      // merged into.
      const std::string target = info.nat_gw_id + (id == info.nat_gw_id ? "" : ", which it is merged into");
      if (i < static_cast<std::size_t>(std::max(num_of_spoke, 0)) && info.span_rating) {
        line += "size " + *info.span_rating + " for " + target;
        if (i == 0 && info.initial_span_rating) line += ", initial size " + *info.initial_span_rating;
      } else {
        line += target + " not sized (only the " + std::to_string(num_of_spoke) + " least busy are)";
      }
      log().warning(line);
    }
  }
}

}  // namespace

}  // namespace span_rating

DetermineGwSizeCmd::DetermineGwSizeCmd(aws::AwsClientPtr ec2_client, aws::AwsClientPtr cw_client, int num_of_spoke,
                                       Json nat_gws)
    : ec2_client(std::move(ec2_client)),
      cw_client(std::move(cw_client)),
      num_of_spoke(num_of_spoke),
      nat_gws(std::move(nat_gws)) {}

// Logs the size table, then sizes, adds the initial size and warns in that order, as the warnings
// read both sizes; the sized list is kept in exitGateInfos.
void DetermineGwSizeCmd::execute() {
  auto& log = logging::getLogger("trelmark.lib.span_rating");
  Common::logOperation("DetermineGwSizeCmd");
  log.info("- Gateway size and throughput table:");
  for (const auto& [size, throughput] : Globals::SPAN_RATING_TABLE)
    log.info("  " + size + "\t" + formatFloat(throughput));
  std::vector<ExitGateInfo> records;
  // A null or empty nat_gws skips the EC2 lookup, and sizing then runs over no gateways.
  if (!nat_gws.is_null() && !nat_gws.empty()) records = extract_exitgate_infos(ec2_client, nat_gws);
  std::vector<ExitGateInfo> sized = span_rating::determine_gw_size(cw_client, num_of_spoke, records);
  span_rating::add_initial_size_to_primary_gateway(sized);
  span_rating::warn_without_traffic_data(sized, num_of_spoke);
  exitGateInfos = std::move(sized);
}

}  // namespace trelmark
