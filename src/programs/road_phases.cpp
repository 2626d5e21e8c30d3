// The direct road's phases and the ledger of what a run leaves.
#include "programs/road_phases.h"

#include <algorithm>
#include <functional>
#include <iostream>
#include <optional>
#include <set>

#include "lib/ec2_change.h"
#include "lib/exitgate_backup.h"
#include "lib/gate_point.h"
#include "lib/gates.h"
#include "lib/nat_routes.h"
#include "lib/run_look.h"
#include "lib/sharedkit.h"
#include "lib/what_stands.h"
#include "package/console.h"
#include "package/exceptions.h"
#include "package/files.h"
#include "package/folder_lock.h"
#include "package/interrupt.h"
#include "package/record_members.h"
#include "package/values.h"

namespace trelmark::road {
namespace {

using R = RoadRecord;

std::string publicIpOfAvailable(const aws::AwsClientPtr& ec2, const std::string& id) {
  Json filters = Json::array({Json{{"Name", "nat-gateway-id"}, {"Values", Json::array({id})}},
                              Json{{"Name", "state"}, {"Values", Json::array({"available"})}}});
  const Json gateways = ec2->paginate("DescribeNatGateways", Json{{"Filter", filters}}, "NatGateways");
  if (gateways.empty()) throw std::runtime_error("NAT gateway " + id + " is not available");
  const Json& addresses = gateways.front()["NatGatewayAddresses"];
  if (!addresses.is_array() || addresses.empty()) throw std::runtime_error("NAT gateway " + id + " has no address");
  return needText(addresses.front(), "PublicIp");
}

std::string zoneOf(const std::string& eip, const std::string& folder, const aws::AwsClientPtr& ec2) {
  OptText zone = direct_road::get_az_from_nat_gw(eip, folder, ec2);
  if (!zone) throw std::runtime_error("no backed-up NAT gateway in " + folder + " has the address " + eip);
  return *zone;
}

std::string useOf(int i) { return "temp-gw" + std::to_string(i + 1); }

// Names each backup in the record by its own path once it is written, before
// the change that follows it: a rollback reads only the backups its run
// named.
std::function<void(const BackupFile&)> nameIn(const Road& road, RoadRecord& record) {
  return [&road, &record](const BackupFile& file) { road.backups().nameBackup(record, file); };
}

// Runs a phase of the record unless it finished: begun (with `detail`)
// before its change, finished after.
void inPhase(RoadRecord& record, const char* phase, const std::function<void()>& change,
             const Json& detail = Json::object()) {
  if (record.done(phase)) return;
  record.begin(phase, detail);
  change();
  record.finish(phase);
}

// A NAT gateway whose creation's reply never came stands on one of this
// run's addresses: the road's tag finds it, and the last line names it.
void nameCutShort(const Road& road, RoadLedger& ledger) {
  const Json addresses = ledger.addresses;
  for (const auto& g : direct_road::road_nat_gws(road.ec2, road.vpc))
    for (const auto& a : addresses)
      for (const auto& on : g.value("NatGatewayAddresses", Json::array()))
        if (on.value("AllocationId", Json()) == a["AllocationId"])
          ledger.addGateway(direct_road::roadUse(g, road.vpc), g, a);
}

// A creation the controller refuses fails its phase, unless the record shows
// this road created the gateway, or it stands in this VPC on this run's
// address (a creation whose reply was lost): the road goes on with it.
// Another gateway of the name is never taken for the road's own.
void createOrFind(const Road& road, RoadRecord& record, const std::string& name, const std::string& ip,
                  const std::function<void()>& create) {
  try {
    create();
  } catch (const ControllerRefusedError&) {
    if (!record.created(name) && !standsOn(road, name, ip)) throw;
    printTimestamped("Gateway " + name + " stands in " + road.vpc + " already: going on with it");
  }
  record.markCreated(name);
}

// Whether the spoke stands on its address after its creation failed; a look
// that fails takes it for not standing (rollback undoes the road either way).
bool spokeStandsAfterAll(const Road& road, const std::string& name, const std::string& ip) {
  try {
    return standsOn(road, name, ip);
  } catch (const std::exception& e) {
    printTimestamped("Could not look for gateway " + name + " (" + std::string(e.what()) + ")");
    return false;
  }
}

// What a finished phase set on the road's spoke, read back before the run
// goes on (a hand change may have undone it since): `notSo` tells from the
// controller's record of the spoke what is not as the run left it ("" when
// all is); that line is said and `again` sends the phase's request once more,
// after which it must hold (else the run fails, `stillNot`).
void keepAsRun(const Road& road, const std::function<std::string(const std::optional<Json>&)>& notSo,
               const std::function<void()>& again, const std::string& stillNot) {
  const SpokePlan& plan = road.plan;
  const auto read = [&] {
    return notSo(direct_road::gateway_in_vpc(road.url, road.CID, road.user, road.password, plan.gw_name, road.vpc));
  };
  const std::string line = read();
  if (line.empty()) return;
  printTimestamped(line);
  again();
  if (!read().empty()) throw ControllerError(stillNot);
}

// SNAT an earlier attempt of the run switched on may have been switched off
// by hand since: read back before the rerun goes on, and switched on again.
void keepSnatOn(const Road& road) {
  const SpokePlan& plan = road.plan;
  keepAsRun(
      road,
      [&](const std::optional<Json>& info) {
        return what_stands::seeSpoke(info).snatOn ? std::string()
                                                  : "Single IP SNAT is off on spoke gateway " + plan.gw_name +
                                                        ", where this run had switched it on: switching it on again";
      },
      [&] {
        direct_road::enable_single_ip_snat(road.url, road.CID, road.user, road.password, plan.account_name,
                                           plan.gw_name);
      },
      "SNAT is still off on spoke gateway " + plan.gw_name + " after the controller answered enable_snat with success");
}

// The network domain goes through the transit attachment: a spoke detached
// since is attached again before the run goes on; one attached to another
// transit gateway is the operator's to move.
void keepTransitAttached(const Road& road) {
  const SpokePlan& plan = road.plan;
  const std::string& transit = *plan.transit_gw;
  keepAsRun(
      road,
      [&](const std::optional<Json>& info) {
        const Json now = info ? info->value("transit_gw_name", Json()) : Json();
        if (now == Json(transit)) return std::string();
        const std::string elsewhere = attachedElsewhere(plan.gw_name, now, transit, true);
        if (!elsewhere.empty()) throw std::runtime_error(elsewhere);
        return "Spoke gateway " + plan.gw_name + " is attached to no transit gateway, where this run had attached it to " +
               transit + ": attaching it again";
      },
      [&] {
        direct_road::attach_spoke_to_transit_gw(road.url, road.CID, road.user, road.password, plan.gw_name, transit);
      },
      "spoke gateway " + plan.gw_name + " is still not attached to transit gateway " + transit +
          " after the controller answered attach_spoke_to_transit_gw with success");
}

// An attachment the controller refuses fails its phase, unless the spoke is
// attached to that transit gateway already (by the operator, between a stop
// and the rerun): the road goes on with it. Sent again, the request would be
// refused again.
void attachOrFind(const Road& road) {
  const SpokePlan& plan = road.plan;
  const std::string& transit = *plan.transit_gw;
  try {
    direct_road::attach_spoke_to_transit_gw(road.url, road.CID, road.user, road.password, plan.gw_name, transit);
  } catch (const ControllerRefusedError&) {
    const auto info = direct_road::gateway_in_vpc(road.url, road.CID, road.user, road.password, plan.gw_name, road.vpc);
    if (!info || info->value("transit_gw_name", Json()) != Json(transit)) throw;
    printTimestamped("Spoke gateway " + plan.gw_name + " is attached to transit gateway " + transit +
                     " already: going on with it");
  }
}

// What a declined confirmation leaves of the NAT gateways: those the road
// deleted, and its temporary NAT gateways with the tables whose routes use
// them. A look that fails names the temporaries without their tables.
std::string natGatewaysAsLeft(const Road& road, const RoadRecord& record) {
  const Json named = record.detail(R::kNatGatewaysDeleted).value("nat_gateways", Json());
  std::vector<std::string> deleted;
  for (const auto& id : named.is_array() ? named : Json::array())
    if (id.is_string()) deleted.push_back(id.get<std::string>());
  const std::string gone =
      deleted.empty() ? "the VPC's NAT gateways were deleted" : "the NAT gateways " + joined(deleted) + " were deleted";
  std::vector<std::string> temporaries;
  try {
    const auto usedBy = direct_road::tablesUsing(direct_road::vpcRouteTables(road.ec2, road.vpc));
    const Json ours = record.get(R::kTemporaryNatGateways);
    for (const auto& g : direct_road::road_nat_gws(road.ec2, road.vpc))
      if (ours.is_array() && std::find(ours.begin(), ours.end(), g["NatGatewayId"]) != ours.end())
        temporaries.push_back(temporaryText(g, road.vpc) + direct_road::usedByText(usedBy, needText(g, "NatGatewayId")));
  } catch (const std::exception& e) {
    printTimestamped("Could not read what stands in " + road.vpc + " (" + std::string(e.what()) + ")");
  }
  return gone + "; their routes are on the road's temporary NAT gateways" +
         (temporaries.empty() ? std::string() : ": " + joined(temporaries));
}

// The last line of a declined confirmation: what stands, and both ways on.
// The NAT gateways are gone and their routes on the temporaries; a replacing
// road has removed the old spoke (detached from its transit gateway first,
// where it was attached), and the new one is attached to nothing yet.
// `head`: "Stopped" after a "no", "interrupted" after Ctrl-C at the question.
std::string declinedLine(const Road& road, const RoadRecord& record, const std::vector<std::string>& eips,
                         const std::string& head = "Stopped") {
  const SpokePlan& plan = road.plan;
  const std::string spoke = plan.gw_name + " on " + eips[0] + " and " + plan.gw_name + "-hagw on " + eips[1] +
                            " stand with " + (road.fqdn ? "egress FQDN discovery" : "single IP SNAT") + " on";
  const std::string bothWays =
      "; rerun the road to be asked again, or run rollback to undo what was done";
  const std::string nats = natGatewaysAsLeft(road, record) + "; ";
  if (road.greenfield)
    return head + ": " + road.vpc + " at the confirmation; " + nats + "spoke gateway " + spoke +
           "; the RFC 1918 routes, VGW propagation and the transit attachment are as they were" + bothWays;
  const Json oldName = record.plan().value("old_spoke", Json());
  std::string old = "the old spoke gateway " + (oldName.is_string() ? oldName.get<std::string>() + " " : "") + "was ";
  if (record.done(R::kOldSpokeDetached)) {
    const Json transit = record.detail(R::kOldSpokeDetached).value("transit_gw", Json());
    old +=
        "detached from " +
        (transit.is_string() ? "transit gateway " + transit.get<std::string>() : std::string("its transit gateway")) +
        " and ";
  }
  return head + ": " + road.vpc + " at the confirmation; " + nats + old + "removed; the new spoke gateway " + spoke +
         ", attached to no transit gateway yet; the RFC 1918 routes and VGW propagation are as they were" + bothWays;
}

// The quota's refusal ends the process after its own line: the road's last
// line follows it, with the way on.
void requireRoomForAddresses(const Road& road, const RoadLedger& ledger, int count) {
  try {
    Common::checkEipUsage(road.ec2, count);
  } catch (const ProcessExit&) {
    printStopped(road.vpc, ledger.summary() +
                               "; release Elastic IPs the account no longer uses, or have its Elastic IP quota "
                               "raised, then rerun the road");
    throw;
  }
}

}  // namespace

std::string wayOnAfterFailure(const std::exception& e, const RoadLedger& ledger) {
  // Another run holding the VPC: this one changed nothing.
  if (dynamic_cast<const InUseError*>(&e)) return "; " + direct_road::fixBeforeRerun(e) + "rerun the road to go on";
  if (!direct_road::isPeerFailure(e) || (ledger.backedUp && !ledger.spokeStands)) return "";
  // A line that names the rerun in its own words needs no second one.
  return ledger.summary().find("rerun the road") == std::string::npos
             ? "; " + direct_road::fixBeforeRerun(e) + "rerun the road to go on"
             : "";
}

std::array<Json, 2> takeOverTemporaries(Road& road, RoadLedger& ledger) {
  std::array<Json, 2> temp;
  int toCreate = 0;
  for (int i = 0; i < 2; ++i) {
    const std::string subnet = needText(road.nats[i], "SubnetId");
    for (auto& g : road.earlier) {
      if (g.is_null() || g.value("SubnetId", Json()) != Json(subnet)) continue;
      temp[i] = g;
      g = nullptr;
      break;
    }
    if (temp[i].is_null()) {
      ++toCreate;
    } else {
      // Under the name its tag gives, whichever subnet AWS lists first.
      const std::string use = direct_road::roadUse(temp[i], road.vpc);
      printTimestamped("Taking over NAT gateway " + needText(temp[i], "NatGatewayId") + " of an earlier run as " + use);
      ledger.addGateway(use, temp[i], nullptr);
    }
  }
  // The account must have room for the new addresses before the first change.
  if (toCreate > 0) requireRoomForAddresses(road, ledger, toCreate);
  return temp;
}

std::optional<EarlierRun> runToSetAside(const Road& road, const std::optional<RoadRecord>& active) {
  std::optional<EarlierRun> earlier;
  if (active) {
    if (active->rolledBack() == R::kDone) {
      earlier = EarlierRun{RunBackups::kRolledBack, active->runId()};
    } else if (active->complete()) {
      earlier = EarlierRun{RunBackups::kFinished, active->runId()};
    }
  } else if (road.backups().holdsBackups()) {
    earlier = EarlierRun{RunBackups::kUnrecorded, ""};
  }
  if (earlier) road.backups().requireSetAsidePossible(earlier->why, earlier->runId);
  return earlier;
}

void startRecord(const Road& road, RoadRecord& record, const std::optional<EarlierRun>& earlier) {
  if (earlier) {
    road.backups().setAsideFor(record, earlier->why, earlier->runId);
  } else {
    record.save();
  }
}

void noteWhatStands(const Road& road, const RoadRecord& record, RoadLedger& ledger) {
  if (record.changed()) {
    ledger.changed = true;
    const bool moved = !record.state(R::kRoutesMoved).empty() || !road.backups().runBackups(record, "rt").empty();
    ledger.movedEarlier = moved && !ledger.routesMoved;
    ledger.routesMoved = ledger.routesMoved || moved;
    ledger.backedUp = ledger.backedUp || !record.state(R::kNatGatewaysDeleted).empty();
  }
  ledger.deletionsPending = record.allDeletionsAsked().has_value();
  const interrupt::WayOut wayOut;
  try {
    const auto name = [&](const Json& g) {
      const std::string id = needText(g, "NatGatewayId");
      if (std::none_of(ledger.gateways.begin(), ledger.gateways.end(),
                       [&](const RoadLedger::Gateway& n) { return n.id == id; }))
        ledger.addGateway(direct_road::roadUse(g, road.vpc), g, nullptr);
    };
    const Json temporaries = direct_road::road_nat_gws(road.ec2, road.vpc);
    for (const auto& g : temporaries)
      if (direct_road::roadRunId(g, road.vpc) == record.runId()) name(g);
    // One whose allocation's reply never came, or whose release failed.
    for (const auto& a : direct_road::unused_addresses(road.ec2, road.vpc)) {
      if (direct_road::roadRunId(a, road.vpc) != record.runId()) continue;
      const Json allocation = a["AllocationId"];
      if (std::none_of(ledger.addresses.begin(), ledger.addresses.end(),
                       [&](const Json& n) { return n["AllocationId"] == allocation; }))
        ledger.addresses.push_back(Json{{"AllocationId", allocation}, {"PublicIp", a["PublicIp"]}});
    }
    // One that ended failed frees its Elastic IP, which the run then releases.
    const Json listing = what_stands::natListing(road.ec2, road.vpc);
    std::set<std::string> allocated;
    for (const auto& a :
         direct_road::taggedAddresses(road.ec2, direct_road::roadTagValue(road.vpc, record.runId(), "*")))
      allocated.insert(a.value("PublicIp", Json("")).get<std::string>());
    for (auto& g : ledger.gateways) {
      const what_stands::NatSeen seen = what_stands::seeNat(listing, {g.id, "", ""});
      if (seen.state != what_stands::Standing::Failed) continue;
      g.failed = what_stands::whyNot(seen);
      g.released = !allocated.count(g.ip);
    }
    ledger.usedBy = direct_road::tablesUsing(direct_road::vpcRouteTables(road.ec2, road.vpc));
    ledger.tablesRead = true;
    // An earlier run's whose routes this one carries: taken over, it stands
    // for the road as much as one of its own (those in other subnets are
    // named as left over from earlier runs instead).
    for (const auto& g : temporaries) {
      const Json id = g["NatGatewayId"];
      if (ledger.usedBy.count(id.get<std::string>()) &&
          std::none_of(road.earlier.begin(), road.earlier.end(),
                       [&](const Json& e) { return !e.is_null() && e["NatGatewayId"] == id; }))
        name(g);
    }
  } catch (const std::exception& e) {
    printTimestamped("Could not read what stands in " + road.vpc + " (" + std::string(e.what()) + ")");
  }
}

bool changedNothing(const Road& road, RoadRecord& record) {
  if (!record.changed()) return true;
  // A record of an earlier version does not name every backup it took.
  if (!record.namesBackupsFirst()) return false;
  const RunBackups set = road.backups();
  direct_road::StoodBefore before;
  before.runId = record.runId();
  std::string changed;
  try {
    for (const auto& file : set.runBackups(record, "rt"))
      before.tables.push_back(Json::parse(readFile(joinPath(set.path("rt"), file))));
    for (const auto& file : set.runBackups(record, "exitgate"))
      before.natGateways.insert(needText(Json::parse(readFile(joinPath(set.path("exitgate"), file))), "NatGatewayId"));
    changed = direct_road::changedSince(road.ec2, road.vpc, before);
  } catch (const std::exception& e) {
    printTimestamped("Could not look at what the run changed (" + std::string(e.what()) + ")");
    return false;
  }
  if (!changed.empty()) return false;
  record.markUnchanged();
  return true;
}

void giveBack(const Road& road, const RoadRecord& record, RoadLedger& ledger) {
  road.backups().putBack(record);
  const std::optional<RoadRecord> active = road.backups().record();
  if (active && active->complete() && active->rolledBack().empty()) ledger.undoable = active->runId();
}

std::array<std::string, 2> startTemporaries(const Road& road, RoadRecord& record, RoadLedger& ledger,
                                            std::array<Json, 2> temp) {
  const std::string runId = record.runId();
  record.begin(R::kTemporaries);
  try {
    for (int i = 0; i < 2; ++i) {
      if (!temp[i].is_null()) continue;
      // Not the name of the one taken over beside it.
      const Json& other = temp[1 - i];
      const std::string use =
          !other.is_null() && direct_road::roadUse(other, road.vpc) == useOf(i) ? useOf(1 - i) : useOf(i);
      record.markChanging();
      ledger.changed = true;
      const Json address = direct_road::allocate_address(road.ec2, road.vpc, runId, use);
      ledger.addresses.push_back(address);
      const Json tags = Json::array(
          {Json{{"Key", "Name"}, {"Value", use}},
           Json{{"Key", direct_road::kAddressTag}, {"Value", direct_road::roadTagValue(road.vpc, runId, use)}}});
      temp[i] = direct_road::create_nat_gateway(road.ec2, road.vpc, needText(road.nats[i], "SubnetId"),
                                                needText(address, "AllocationId"), tags);
      ledger.addGateway(use, temp[i], address);
    }
    const std::string temp1 = needText(temp[0], "NatGatewayId"), temp2 = needText(temp[1], "NatGatewayId");
    // A taken-over one keeps its earlier run's tag: rollback knows where this
    // run left the routes from here.
    record.set(R::kTemporaryNatGateways, Json::array({temp1, temp2}));
    printTimestamped("Waiting for NAT gateways " + temp1 + " & " + temp2 + " to be available");
    exitgate_backup::awaitAvailable(road.ec2, {temp1, temp2});
  } catch (const Interrupted&) {
    // Only a look-up, bounded as the way out is.
    const interrupt::WayOut wayOut;
    try {
      nameCutShort(road, ledger);
    } catch (const std::exception& e) {
      printTimestamped("Could not look for NAT gateways on this run's Elastic IPs (" + std::string(e.what()) + ")");
    }
    throw;
  } catch (const std::exception&) {
    // A failed start releases the addresses that nothing uses; the last line
    // names those it could not, and a NAT gateway on one of them.
    try {
      nameCutShort(road, ledger);
      ledger.forget(direct_road::release_unused_addresses(road.ec2, road.vpc));
    } catch (const std::exception& e) {
      printTimestamped("Could not release the unused Elastic IPs (" + std::string(e.what()) + ")");
    }
    throw;
  }
  ledger.forget(direct_road::release_unused_addresses(road.ec2, road.vpc));
  record.finish(R::kTemporaries);
  return {needText(temp[0], "NatGatewayId"), needText(temp[1], "NatGatewayId")};
}

void moveRoutes(const Road& road, RoadRecord& record, RoadLedger& ledger, const std::array<std::string, 2>& temp) {
  const Json tables = direct_road::vpcRouteTables(road.ec2, road.vpc);
  record.markChanging();
  ledger.changed = ledger.routesMoved = true;
  inPhase(record, R::kRoutesMoved, [&] {
    for (size_t i = 0; i < road.natIds.size(); ++i)
      direct_road::update_routes_to_new_exitgate(tables, road.natIds[i], i == 1 ? temp[1] : temp[0], ledger.rtFolder,
                                                 road.ec2, nameIn(road, record));
  });
}

std::vector<std::string> backUpAndDelete(const Road& road, RoadRecord& record, RoadLedger& ledger) {
  const std::string natFolder = road.backups().folderText("exitgate");
  record.begin(R::kNatGatewaysDeleted, Json{{"nat_gateways", road.natIds}});
  for (const auto& id : road.natIds) {
    nameIn(road, record)(direct_road::backup_exitgate(id, natFolder, road.ec2));
    ledger.backedUp = true;
  }
  for (const auto& id : road.natIds) {
    const std::string ip = publicIpOfAvailable(road.ec2, id);
    // A route that came back since the move (a Terraform apply) would lose
    // its egress: the road stops with status 1 and the gateway stays.
    nat_routes::requireUnused(road.ec2, road.vpc, id);
    // The road's spoke is not deployed yet: nothing but the temporaries
    // carries the egress of a table that routes to it.
    gate_point::pass({gate_point::EgressDown::NatGatewayDeleted, id, road.vpc, road.ec2,
                      [] { return std::vector<std::pair<std::string, Json>>{}; }});
    printTimestamped("Deleting existing NAT gateway " + id);
    ec2_change::call(road.ec2, "DeleteNatGateway", Json{{"NatGatewayId", id}});
    record.askedDeletion(id, ip);
  }
  return awaitDeletions(road, record);
}

std::vector<std::string> awaitDeletions(const Road& road, RoadRecord& record) {
  const auto asked = record.allDeletionsAsked();
  if (!asked) throw std::runtime_error(record.path() + " names no NAT gateway deletions to wait for: run rollback");
  std::vector<std::string> ids, eip_list;
  for (const auto& [id, ip] : *asked) {
    ids.push_back(id);
    eip_list.push_back(ip);
  }
  printTimestamped("Waiting for NAT gateways " + listForm(ids) + " to be deleted");
  waitNatGatewayDeleted(*road.ec2, Json{{"NatGatewayIds", ids}});
  printTimestamped("Saving EIPs " + listForm(eip_list));
  record.finish(R::kNatGatewaysDeleted);
  // The spoke takes the first two: a rerun and rollback know them from here.
  record.set("eips", Json::array({eip_list[0], eip_list[1]}));
  return eip_list;
}

void deploySpoke(Road& road, RoadRecord& record, const std::vector<std::string>& eip_list, RoadLedger& ledger) {
  const std::string& url = road.url;
  const std::string& CID = road.CID;
  const std::string& user = road.user;
  const std::string& password = road.password;
  SpokePlan& plan = road.plan;
  if (!road.greenfield && !record.done(R::kOldSpokeDeleted)) {
    const std::string spoke = road.existing["spoke_to_detach"].get<std::string>();
    for (const auto& file :
         direct_road::backup_spoke_gw(url, CID, user, password, spoke, road.backups().folderText("gw"), road.vpc))
      nameIn(road, record)(file);
    // A spoke attached to no transit gateway has nothing to detach from.
    const Json& transit = road.existing["transit_to_detach_from"];
    if (transit.is_string() && !transit.get<std::string>().empty())
      inPhase(
          record, R::kOldSpokeDetached,
          [&] {
            direct_road::detach_spoke_from_transit_gw(url, CID, user, password, spoke, transit.get<std::string>());
          },
          Json{{"transit_gw", transit}});
    // The old spoke goes only while nothing but it carries no table's egress.
    // The road deletes only the VPC's own NAT gateways of its start: a route
    // on any other that does not stand was on nothing before the road.
    const auto gate = [&] {
      gate_point::Change change{gate_point::EgressDown::SpokeDeleted, spoke, road.vpc, road.ec2,
                                gates::ownGateway(url, CID, user, password, spoke, road.vpc)};
      for (const auto& [nat, tables] : direct_road::tablesUsing(direct_road::vpcRouteTables(road.ec2, road.vpc)))
        if (std::find(road.natIds.begin(), road.natIds.end(), nat) == road.natIds.end()) change.goneBefore.insert(nat);
      gate_point::pass(change);
    };
    inPhase(record, R::kOldSpokeHaOff, [&] {
      gate();
      direct_road::disable_spoke_ha(url, CID, user, password, spoke);
    });
    inPhase(record, R::kOldSpokeDeleted, [&] {
      gate();
      direct_road::delete_existing_spoke(url, CID, user, password, spoke);
    });
  }

  const std::string eip = eip_list[0], ha_eip = eip_list[1];
  if (!record.done(R::kSpokeCreated)) {
    if (plan.subnetsNeedZones) {
      const std::string zoneFolder = road.backups().path("exitgate");
      plan.ha_public_subnet += "~~" + zoneOf(ha_eip, zoneFolder, road.ec2);
      plan.public_subnet += "~~" + zoneOf(eip, zoneFolder, road.ec2);
      plan.subnetsNeedZones = false;
      Json recorded = record.plan();
      recorded["public_subnet"] = plan.public_subnet;
      recorded["ha_public_subnet"] = plan.ha_public_subnet;
      record.set("plan", recorded);
    }
    if (road.greenfield)
      nameIn(road, record)(direct_road::backup_greenfield_spoke(Json{{"gw_name", plan.gw_name},
                                                                     {"account_name", plan.account_name},
                                                                     {"public_subnet", plan.public_subnet},
                                                                     {"ha_public_subnet", plan.ha_public_subnet},
                                                                     {"eip", eip},
                                                                     {"ha_eip", ha_eip}},
                                                                road.backups().folderText("greenfield")));
  }
  try {
    inPhase(record, R::kSpokeCreated, [&] {
      createOrFind(road, record, plan.gw_name, eip, [&] {
        direct_road::create_spoke_gw(url, CID, user, password, plan.account_name, plan.gw_name, plan.gw_size,
                                     plan.public_subnet, plan.vpc_id, plan.region, eip, plan.ferox_mode);
      });
    });
  } catch (const std::exception&) {
    // A deployment carried out whose reply was lost (late, cut short) stands
    // on the run's address: the rerun takes it for the road's own and goes on.
    ledger.spokeStands = spokeStandsAfterAll(road, plan.gw_name, eip);
    throw;
  } catch (const Interrupted&) {
    // Stopped while the deployment was in flight: the controller may have
    // carried it out. One bounded look, as on the way out.
    const interrupt::WayOut wayOut;
    ledger.spokeStands = spokeStandsAfterAll(road, plan.gw_name, eip);
    throw;
  }
  // From here a rerun goes on from the record.
  ledger.spokeStands = true;
  inPhase(record, R::kHaCreated, [&] {
    createOrFind(road, record, plan.gw_name + "-hagw", ha_eip, [&] {
      direct_road::enable_spoke_ha(url, CID, user, password, plan.account_name, plan.gw_name, plan.ha_public_subnet,
                                   ha_eip);
    });
  });
  if (road.fqdn) {
    inPhase(record, R::kFqdnOn,
            [&] { direct_road::enable_egress_fqdn_discovery(url, CID, user, password, plan.gw_name); });
  } else if (record.done(R::kSnatOn)) {
    keepSnatOn(road);
  } else {
    inPhase(record, R::kSnatOn,
            [&] { direct_road::enable_single_ip_snat(url, CID, user, password, plan.account_name, plan.gw_name); });
  }

  if (!record.done(R::kConfirmation)) {
    record.begin(R::kConfirmation);
    bool confirmed = false;
    try {
      confirmed = direct_road::prompt_attach_spoke();
    } catch (const Interrupted& signal) {
      // Ctrl-C at the question stands as a "no": the same record, and the
      // line names what stands.
      std::cout << std::endl;
      const interrupt::WayOut wayOut;  // the look at what stands, bounded
      record.decline(R::kConfirmation);
      printTimestamped(declinedLine(road, record, eip_list, "interrupted"));
      throw ProcessExit{signal.status()};
    }
    if (!confirmed) {
      record.decline(R::kConfirmation);
      printTimestamped(declinedLine(road, record, eip_list));
      // The road did not do what it set out to: its status says so.
      throw ProcessExit{1};
    }
    record.finish(R::kConfirmation);
  }

  if (!record.done(R::kRfc1918RoutesDeleted) || !record.done(R::kPropagationOff)) {
    const Json fresh = direct_road::vpcRouteTables(road.ec2, road.vpc);
    inPhase(record, R::kRfc1918RoutesDeleted, [&] {
      direct_road::delete_rfc1918_routes(fresh, road.backupdir, road.vpc, road.ec2, nameIn(road, record),
                                         road.privateNatIds);
    });
    inPhase(record, R::kPropagationOff,
            [&] { direct_road::disable_vgw_propagation(fresh, road.ec2, ledger.rtFolder, nameIn(road, record)); });
  }

  if (nonEmpty(plan.transit_gw) && record.done(R::kTransitAttached)) {
    keepTransitAttached(road);
  } else if (nonEmpty(plan.transit_gw)) {
    inPhase(record, R::kTransitAttached, [&] { attachOrFind(road); });
  }
  if (nonEmpty(plan.domain))
    inPhase(record, R::kDomainAttached,
            [&] { direct_road::attach_spoke_to_domain(url, CID, user, password, plan.gw_name, *plan.domain); });
}

}  // namespace trelmark::road
