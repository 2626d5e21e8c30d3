#pragma once
// Whether a run changed anything, decided by looking at what stands after a
// change request failed (whatever its status, after the client's retries, or
// a transport failure), never by the kind of error: the direct road and
// rollback both decide so, and a run that changed nothing leaves the folder
// as it found it.
#include <map>
#include <set>
#include <string>
#include <vector>

#include "aws/client.h"
#include "lib/road_backups.h"
#include "package/json.h"

namespace trelmark::direct_road {

// What stood before the run's first change, as the run knows it.
struct StoodBefore {
  std::string runId;                  // nothing may carry the road's tag of this run; "" for a rollback
  Json tables = Json::array();        // route tables as they must still route (the run's backups of them)
  std::set<std::string> natGateways;  // NAT gateways that must still stand (pending or available)
  bool noOtherNatGateway = false;     // and no other may stand (a run that creates them without its tag)
};

// The VPC's route tables, every page.
Json vpcRouteTables(const aws::AwsClientPtr& ec2, const std::string& vpc);

// What differs from `before` in what stands now, for the run's line ("" when
// nothing does): an Elastic IP or NAT gateway carrying the run's tag, a table
// that routes otherwise than saved (its routes but the propagated ones, and
// its VGW propagation), a NAT gateway gone, or one more.
std::string changedSince(const aws::AwsClientPtr& ec2, const std::string& vpc, const StoodBefore& before);

// Whether the stopped run of `record` changed nothing that a rollback
// restores: its record shows no NAT gateway's deletion begun (a road touches
// a spoke only after that) and names no NAT-gateway or spoke backup, every
// backup it names is there, and each table it backed up routes as saved.
// What the run created itself (its tagged NAT gateways and Elastic IPs)
// does not count. A record of an earlier version, which does not name every
// backup it took, never shows it.
bool restoresNothing(const aws::AwsClientPtr& ec2, const RunBackups& set, const RoadRecord& record);

// The run of `record`, a road that stopped (neither finished nor rolled
// back) after setting a finished road aside, restores nothing by the look
// above: that finished road gets its place back (RunBackups::giveBackFinished)
// and stays the one rollback undoes; a road or rollback after a kill looks so
// first thing. Returns the finished road's run id; "" when nothing was given
// back (a look that fails counts as a change, with a line).
std::string giveBackIfNothingRestored(const aws::AwsClientPtr& ec2, const RunBackups& set, RoadRecord& record);

// The tables of `tables` whose routes use each NAT gateway (id -> table ids).
std::map<std::string, std::vector<std::string>> tablesUsing(const Json& tables);
// " (the routes of rtb-a, rtb-b use it)": how a line names the tables that use
// a NAT gateway it names; "" when `usedBy` has none for `id`.
std::string usedByText(const std::map<std::string, std::vector<std::string>>& usedBy, const std::string& id);

}  // namespace trelmark::direct_road
