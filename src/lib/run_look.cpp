// What stands after a failed change, against what stood before the run.
#include "lib/run_look.h"

#include <algorithm>

#include "lib/direct_road.h"
#include "package/console.h"
#include "package/files.h"
#include "package/record_members.h"
#include "package/values.h"

namespace trelmark::direct_road {
namespace {

// A table's routing: destination -> target of each route it holds but the
// propagated ones, and the VGWs that propagate into it.
Json routingOf(const Json& table) {
  // Routes are keyed by destination value, so a later route with the same destination replaces an
  // earlier one in the map.
  Json routes = Json::object();
  for (const auto& r : table.value("Routes", Json::array())) {
    // Propagated routes are left out, so a route the VGW adds or withdraws is not counted as a
    // change.
    if (r.value("Origin", Json()) == Json("EnableVgwRoutePropagation")) continue;
    const std::string key = destinationKey(r);
    // A route with no destination member that destinationKey recognises is skipped.
    if (key.empty()) continue;
    Json target = r;
    // Removing the destination, State, Origin and owner members leaves only the target. A route
    // that turns blackhole but keeps its target therefore compares equal.
    for (const char* k : {"Origin", "State", "InstanceOwnerId", "DestinationCidrBlock", "DestinationIpv6CidrBlock",
                          "DestinationPrefixListId"})
      target.erase(k);
    routes[r[key].get<std::string>()] = target;
  }
  std::vector<std::string> vgws;
  for (const auto& v : table.value("PropagatingVgws", Json::array()))
    if (v.value("GatewayId", Json()).is_string()) vgws.push_back(v["GatewayId"].get<std::string>());
  // Sorted so that the order in which AWS lists the propagating VGWs does not affect the
  // comparison.
  std::sort(vgws.begin(), vgws.end());
  return Json{{"routes", routes}, {"vgws", vgws}};
}

}  // namespace

Json vpcRouteTables(const aws::AwsClientPtr& ec2, const std::string& vpc) {
  const Json filters = Json::array({Json{{"Name", "vpc-id"}, {"Values", Json::array({vpc})}}});
  // Gathers the route tables of every page, filtered to this VPC.
  return ec2->paginate("DescribeRouteTables", Json{{"Filters", filters}}, "RouteTables");
}

// Collects one line per difference found. restoresNothing treats an empty result as nothing having
// changed.
std::string changedSince(const aws::AwsClientPtr& ec2, const std::string& vpc, const StoodBefore& before) {
  std::vector<std::string> changed;
  std::set<std::string> standing;
  for (const auto& g : liveNatGateways(ec2, vpc)) {
    const std::string id = needText(g, "NatGatewayId");
    standing.insert(id);
    // The run's tag is checked first, so a gateway of this run is reported as such even when it
    // stood before the run.
    if (!before.runId.empty() && roadRunId(g, vpc) == before.runId)
      changed.push_back("NAT gateway " + id + " of this run stands");
    else if (before.noOtherNatGateway && !before.natGateways.count(id))
      changed.push_back("NAT gateway " + id + " stands");
  }
  // A NAT gateway that stood before but is no longer live is reported.
  for (const auto& id : before.natGateways)
    if (!standing.count(id)) changed.push_back("NAT gateway " + id + " no longer stands");
  // With no run id, neither this run's gateways nor its Elastic IPs are looked for.
  if (!before.runId.empty()) {
    for (const auto& a : taggedAddresses(ec2, vpc + "/" + before.runId + "/*"))
      changed.push_back("Elastic IP " + needText(a, "PublicIp") + " of this run is allocated");
  }
  // Route tables are described only when `before` holds some. Tables that exist now but are absent
  // from `before` are not reported.
  if (!before.tables.empty()) {
    std::map<std::string, Json> now;
    for (const auto& t : vpcRouteTables(ec2, vpc)) now[needText(t, "RouteTableId")] = routingOf(t);
    for (const auto& t : before.tables) {
      const std::string id = needText(t, "RouteTableId");
      // A table that is gone counts as routing otherwise.
      if (!now.count(id) || now[id] != routingOf(t)) changed.push_back("route table " + id + " routes otherwise");
    }
  }
  return joined(changed);
}

bool restoresNothing(const aws::AwsClientPtr& ec2, const RunBackups& set, const RoadRecord& record) {
  // Only a record that names backups first can be judged this way, and only before the NAT gateway
  // phase ever began.
  if (!record.namesBackupsFirst() || !record.state(RoadRecord::kNatGatewaysDeleted).empty()) return false;
  for (const char* name : {"exitgate", "gw", "greenfield"})
    if (!set.runBackups(record, name).empty()) return false;
  // A table whose backup is gone can no longer be compared.
  if (!set.missingBackups(record).empty()) return false;
  StoodBefore before;
  for (const auto& file : set.runBackups(record, "rt"))
    before.tables.push_back(Json::parse(readFile(joinPath(set.path("rt"), file))));
  return changedSince(ec2, set.vpc(), before).empty();
}

std::string giveBackIfNothingRestored(const aws::AwsClientPtr& ec2, const RunBackups& set, RoadRecord& record) {
  // Returns "" without contacting AWS unless the run may have changed something, is not complete,
  // was never rolled back, and has finished set-asides to give back.
  if (!record.changed() || record.complete() || !record.rolledBack().empty() || set.finishedSetAsideBy(record).empty())
    return "";
  try {
    if (!restoresNothing(ec2, set, record)) return "";
  } catch (const std::exception& e) {
    // A failure while looking is printed and treated as something having changed, so nothing is
    // given back.
    printTimestamped("Could not look at what run " + record.runId() + " changed (" + std::string(e.what()) + ")");
    return "";
  }
  return set.giveBackFinished(record);
}

// Maps each NAT gateway id to the route tables holding a route to it. Each table is listed once,
// in the order the tables come.
std::map<std::string, std::vector<std::string>> tablesUsing(const Json& tables) {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& t : tables)
    for (const auto& r : t.value("Routes", Json::array())) {
      const Json nat = r.value("NatGatewayId", Json());
      if (!nat.is_string()) continue;
      auto& using_ = out[nat.get<std::string>()];
      const std::string id = needText(t, "RouteTableId");
      if (std::find(using_.begin(), using_.end(), id) == using_.end()) using_.push_back(id);
    }
  return out;
}

std::string usedByText(const std::map<std::string, std::vector<std::string>>& usedBy, const std::string& id) {
  const auto found = usedBy.find(id);
  // Gives "" for a gateway no table uses, so callers can append the result unconditionally.
  return found == usedBy.end() ? "" : " (the routes of " + joined(found->second) + " use it)";
}

}  // namespace trelmark::direct_road
