#pragma once
// Gateway sizing: the busiest-day traffic of each NAT gateway over the last
// 360 days from CloudWatch, the failover and 20 % head-room rules, and the
// choice of spoke gateway sizes from the span rating table of Globals.
//
// Traffic values (`bps`) are bits per second, rounded to hundredths (an exact
// half to the even hundredth) wherever a rule rounds. A failed CloudWatch read
// ends the process with status 1 before any caller's own failure handling.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "aws/client.h"
#include "lib/exitgate.h"
#include "package/json.h"
#include "package/memento.h"

namespace trelmark {

namespace span_rating {

using Clock = std::chrono::system_clock;

// ---- measurement ----

// The largest daily total in bytes of a NAT gateway's source and destination
// series (`Datapoints` lists), adding up the datapoints of the same
// `Timestamp`; a day that one series lacks counts 0 there. 0.0 for no data.
double sumMetric(const Json& srcs, const Json& dsts);

// Busiest-day average bit rate of one NAT gateway in the window, rounded to
// hundredths: two GetMetricStatistics requests (destination, then source).
// A failed request is logged, traced on standard error and ends the process
// (throws ProcessExit{1}).
double get_metric(const aws::AwsClientPtr& cw_client, Clock::time_point start_time, Clock::time_point end_time, int day,
                  const std::string& exitGateId);

// The member of a NAT-gateway description that lists the NAT gateways whose
// routes were moved to it: their traffic is measured with its own.
inline constexpr const char* MERGED_NAT_GW_IDS = "merged_nat_gw_ids";

// Sets `bps` of every record, in list order, from the last 360 days: its own
// NAT gateway's traffic plus that of the NAT gateways merged into it. Those
// of them without any datapoint (a NAT gateway created since, such as one a
// revert re-created under a new id) count 0.0 and are listed in the record's
// `without_traffic_data`; days of 0 bytes are data.
std::vector<ExitGateInfo>& init_bps(const aws::AwsClientPtr& cw_client, std::vector<ExitGateInfo>& exitGateInfos);

// ---- head-room rules and size choice ----

// n == 0: the list as given. Otherwise sorts `bps_list` in place, descending,
// and returns its first n entries (all of them when there are fewer).
std::vector<double> find_largest_n_bps(std::vector<double>& bps_list, int n);

// Each record gets the traffic of the busiest other NAT gateway added
// (rounded); fewer than two records are left alone.
std::vector<ExitGateInfo>& apply_failover_bps_rule(std::vector<ExitGateInfo>& exitGateInfos);
// The first m records each get the sum of the largest ceil(rest / m) values
// of the records beyond them (not rounded). Needs m >= 1.
std::vector<ExitGateInfo>& apply_two_spoke_bps_rule(std::vector<ExitGateInfo>& exitGateInfos, int m = 2);
// Every record's bps times 1.2, rounded.
std::vector<ExitGateInfo>& apply_twenty_percent_bps_rule(std::vector<ExitGateInfo>& exitGateInfos);

// The smallest table row whose throughput is at least `bps` (the first of
// equal rows); above every row an Alert line and the largest row.
std::string getInstanceSize(const std::string& nat_gw_id, double bps);

// Measures the records (in place), applies the failover and 20 % rules (in
// place), and returns the records sorted by ascending bps (stable), the
// first num_of_spoke of them with a span_rating.
std::vector<ExitGateInfo> determine_gw_size(const aws::AwsClientPtr& cw_client, int num_of_spoke,
                                            std::vector<ExitGateInfo>& exitGateInfos);

// The first record gets an initial_span_rating for the sum of all records' bps.
void add_initial_size_to_primary_gateway(std::vector<ExitGateInfo>& exitGateInfos);

}  // namespace span_rating

// Sizes the spoke gateways that replace one VPC's NAT gateways. Only reads
// from AWS; undo does nothing and there is no memento.
class DetermineGwSizeCmd : public AbstractCommand {
 public:
  // nat_gws: EC2 NAT-gateway descriptions or merge entries.
  DetermineGwSizeCmd(aws::AwsClientPtr ec2_client, aws::AwsClientPtr cw_client, int num_of_spoke, Json nat_gws);

  void execute() override;
  void undo() override {}
  // Null before execute; then the records in ascending bps order.
  const std::optional<std::vector<ExitGateInfo>>& getExitGateInfo() const { return exitGateInfos; }

  aws::AwsClientPtr ec2_client;
  aws::AwsClientPtr cw_client;
  int num_of_spoke;
  Json nat_gws;
  std::optional<std::vector<ExitGateInfo>> exitGateInfos;
};

}  // namespace trelmark
