// The checks of what an earlier road left, before this run's first change.
#include "programs/road_rerun_checks.h"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "lib/kept_addresses.h"
#include "lib/road_backups.h"
#include "lib/run_look.h"
#include "lib/what_stands.h"
#include "package/files.h"
#include "package/record_members.h"
#include "package/values.h"
#include "programs/road_options.h"

namespace trelmark::road {
namespace {

using R = RoadRecord;

// The NAT gateways an earlier road backed up, as saved.
Json natBackups(const std::string& folder) {
  Json out = Json::array();
  for (const auto& name : direct_road::listBackupFolder(folder))
    out.push_back(Json::parse(readFile(joinPath(folder, name))));
  return out;
}

// The spoke gateways an earlier road recorded: the one it replaces (gw/,
// beside its HA gateway's record) and the one a greenfield road deploys.
std::vector<std::string> recordedSpokes(const Road& road) {
  std::vector<std::string> names;
  for (const char* sub : {"gw", "greenfield"}) {
    const std::string folder = road.backups().path(sub);
    if (!isDirectory(folder)) continue;
    for (const auto& file : direct_road::listBackupFolder(folder)) {
      if (!file.ends_with(".txt") || file.ends_with("-hagw.txt")) continue;
      names.push_back(file.substr(0, file.size() - 4));
    }
  }
  return names;
}

// The routes that use the road's temporary NAT gateways, named for a refusal.
std::string temporariesInUse(const Road& road) {
  std::vector<std::string> onTemporaries;
  for (const auto& g : direct_road::road_nat_gws(road.ec2, road.vpc))
    onTemporaries.push_back(temporaryText(g, road.vpc));
  return onTemporaries.empty() ? "" : "; routes use its " + joined(onTemporaries);
}

// A folder an earlier version's road wrote, without its record: that road
// stopped part-way when its NAT-gateway backups are in the folder and routes
// still use the road's temporary NAT gateways (a rollback puts them back on
// the VPC's own), and a backed-up NAT gateway still stands or the spoke it
// was to deploy does not hold the backed-up addresses. A rerun would take
// that for a finished road, or deploy on the wrong addresses: it stops before
// any change, naming what is left.
void refuseHalfDoneUnrecordedRoad(const Road& road) {
  const std::string natFolder = road.backups().path("exitgate");
  if (!isDirectory(natFolder) || direct_road::listBackupFolder(natFolder).empty()) return;
  const Json temporaries = direct_road::road_nat_gws(road.ec2, road.vpc);
  std::set<std::string> temporaryIds;
  for (const auto& g : temporaries) temporaryIds.insert(needText(g, "NatGatewayId"));
  bool routesOnTemporaries = false;
  for (const auto& table : direct_road::vpcRouteTables(road.ec2, road.vpc))
    for (const auto& route : direct_road::requiredList(table, "Routes"))
      routesOnTemporaries = routesOnTemporaries || (route.value("NatGatewayId", Json()).is_string() &&
                                                    temporaryIds.count(route["NatGatewayId"].get<std::string>()));
  if (!routesOnTemporaries) return;

  std::vector<std::string> left;
  std::set<std::string> standing, addresses;
  const Json backups = natBackups(natFolder);
  for (const auto& g : direct_road::get_nat_gws(road.ec2, std::nullopt, road.vpc))
    standing.insert(needText(g, "NatGatewayId"));
  for (const auto& b : backups) {
    const std::string id = needText(b, "NatGatewayId");
    if (standing.count(id)) left.push_back("NAT gateway " + id + " still stands, backed up");
    addresses.insert(firstPublicIp(b));
  }
  const std::vector<std::string> spokes = recordedSpokes(road);
  if (spokes.empty() && !road.replaceOnly)
    left.push_back("no spoke gateway deployed on the backed-up NAT gateways' addresses");
  for (const auto& spoke : spokes) {
    for (const auto& name : {spoke, spoke + "-hagw"}) {
      const auto info = direct_road::gateway_in_vpc(road.url, road.CID, road.user, road.password, name, road.vpc);
      const Json ip = info ? info->value("public_ip", Json()) : Json();
      if (!ip.is_string() || !addresses.count(ip.get<std::string>()))
        left.push_back("gateway " + name + " not deployed on the backed-up NAT gateways' addresses");
    }
  }
  if (left.empty()) return;
  refuseIfAny("an earlier road on " + road.vpc + " stopped part-way: " + joined(left) + temporariesInUse(road) +
              "; the backups are in " + road.folder() + "; run rollback to undo it");
}

// A phase begun and not finished may have been carried out, its reply lost
// to a kill: what the controller holds settles the phases it shows (the
// spoke and its HA gateway, the spoke's transit gateway and network domain).
// The others are sent again.
void settleLostReplies(const Road& road, RoadRecord& record) {
  direct_road::settle_lost_creations(road.url, road.CID, road.user, road.password, road.vpc, record);
  const Json plan = record.plan();
  if (!plan.value("gw_name", Json()).is_string()) return;
  const std::string name = plan["gw_name"].get<std::string>();
  std::optional<std::optional<Json>> info;  // the spoke's record, asked for once
  for (const auto& [phase, key, member] : {std::tuple{R::kTransitAttached, "transit_gw", "transit_gw_name"},
                                           std::tuple{R::kDomainAttached, "domain", "domain"}}) {
    if (record.state(phase) != R::kBegun || !plan.value(key, Json()).is_string()) continue;
    if (!info) info = direct_road::gateway_in_vpc(road.url, road.CID, road.user, road.password, name, road.vpc);
    if (*info && (*info)->value(member, Json()) == plan[key]) record.finish(phase);
  }
}

// The target of the saved table's route to `destination`; "" when it has none.
std::string savedNat(const Json& saved, const std::string& destination) {
  for (const auto& r : saved.value("Routes", Json::array()))
    for (const char* key : {"DestinationCidrBlock", "DestinationIpv6CidrBlock", "DestinationPrefixListId"})
      if (r.value(key, Json()) == Json(destination)) return r.value("NatGatewayId", Json("")).get<std::string>();
  return "";
}

// How the refusal names a NAT gateway: one of the road's temporaries with
// its use, as the road's lines name it.
std::string natNamed(const Road& road, const Json& listing, const std::string& id) {
  for (const auto& g : listing) {
    if (g.value("NatGatewayId", Json()) != Json(id)) continue;
    const std::string use = direct_road::roadUse(g, road.vpc);
    const std::string ip = firstPublicIp(g);
    return "NAT gateway " + (use.empty() ? "" : use + " ") + id + (ip == "no address yet" ? "" : " (" + ip + ")") +
           " in " + g.value("SubnetId", Json("")).get<std::string>();
  }
  return "NAT gateway " + id;
}

// The allocation of an Elastic IP the run deploys its spoke on, as the run's
// backup of the NAT gateway that held it shows it; "" where none does (the
// number alone decides then).
std::string allocationOfRecorded(const Road& road, const RoadRecord& record, const std::string& ip) {
  const RunBackups set = road.backups();
  for (const auto& file : set.runBackups(record, "exitgate"))
    for (const auto& [allocation, held] : kept_addresses::backedUpNat(joinPath(set.path("exitgate"), file)).ips)
      if (held == ip) return allocation;
  return "";
}

// The spoke and HA gateway the record shows created that the controller
// places in this VPC on the record's Elastic IPs, as AWS shows those
// addresses: one the account no longer holds, associated with nothing, or
// held by something else is named (notCarryingText), with the address to free
// first where something else holds it; "" when each is on its own.
std::string offTheirAddresses(const Road& road, const RoadRecord& record) {
  const Json eips = record.get("eips");
  const Json name = record.plan().value("gw_name", Json());
  if (!eips.is_array() || eips.size() != 2 || !name.is_string()) return "";
  std::vector<what_stands::SpokeWanted> wanted;
  std::vector<Json> infos;
  std::vector<what_stands::AddressWanted> addresses;
  const std::pair<std::string, const char*> gateways[] = {{name.get<std::string>(), R::kSpokeCreated},
                                                          {name.get<std::string>() + "-hagw", R::kHaCreated}};
  for (size_t i = 0; i < 2; ++i) {
    const auto& [gateway, phase] = gateways[i];
    if (!record.done(phase) || !eips[i].is_string()) continue;
    // Elsewhere by the controller's word: named as such.
    const auto info = direct_road::gateway_in_vpc(road.url, road.CID, road.user, road.password, gateway, road.vpc);
    if (!info || info->value("public_ip", Json()) != eips[i]) continue;
    const std::string ip = eips[i].get<std::string>();
    wanted.push_back({gateway, false, true, allocationOfRecorded(road, record, ip)});
    infos.push_back(*info);
    addresses.push_back({ip, wanted.back().allocation});
  }
  if (wanted.empty()) return "";
  const Json listing = what_stands::addressListing(road.ec2, addresses);
  const Json nats = what_stands::natListing(road.ec2, road.vpc);
  std::vector<std::string> off, toFree;
  for (size_t k = 0; k < wanted.size(); ++k) {
    what_stands::SpokeSeen seen;
    seen.name = wanted[k].name;
    seen.state = what_stands::Standing::Stands;
    seen.snatOn = true;  // SNAT is the rerun's own to put back
    what_stands::seeAddressOf(seen, wanted[k], infos[k], listing, nats);
    std::string text = what_stands::notCarryingText(seen);
    if (text.empty()) continue;
    // The HA gateway named as the lines of the controller's view name it.
    const std::string spoke = "spoke gateway ";
    if (wanted[k].name.ends_with("-hagw") && text.starts_with(spoke)) text = "HA gateway " + text.substr(spoke.size());
    off.push_back(text);
    if (seen.address == what_stands::AddressOn::HeldByOther) toFree.push_back("Elastic IP " + seen.ip);
  }
  if (off.empty()) return "";
  // Rollback re-creates the NAT gateways on these addresses.
  return joined(off, "; ") +
         (toFree.empty() ? "" : "; free " + joined(toFree) + " first (rollback re-creates a NAT gateway on it)");
}

}  // namespace

void refuseSpokeOnAnotherTransit(const Road& road, const RoadRecord& record) {
  const Json name = record.plan().value("gw_name", Json());
  const Json transit = record.plan().value("transit_gw", Json());
  if (record.road() == "replace_nat_gw_only" || !record.done(R::kSpokeCreated) || !name.is_string() ||
      !transit.is_string() || transit.get<std::string>().empty())
    return;
  const auto info =
      direct_road::gateway_in_vpc(road.url, road.CID, road.user, road.password, name.get<std::string>(), road.vpc);
  refuseIfAny(attachedElsewhere(name.get<std::string>(), info ? info->value("transit_gw_name", Json()) : Json(),
                                transit.get<std::string>(), record.done(R::kTransitAttached)));
}

void refuseRoutesOnNothing(const Road& road, const RoadRecord& record) {
  const RunBackups set = road.backups();
  std::map<std::string, Json> saved;  // the run's first backup of each table
  for (const auto& file : set.runBackups(record, "rt"))
    if (!direct_road::isLaterBackup(file))
      saved[direct_road::tableOfBackup(file)] = Json::parse(readFile(joinPath(set.path("rt"), file)));
  if (saved.empty()) return;
  const Json listing = what_stands::natListing(road.ec2, road.vpc);
  // A route the road has yet to move (its table not backed up yet, or as
  // backed up) counts only on a NAT gateway of the VPC that AWS still lists
  // (deleted within the hour, or failed): one the operator deleted since the
  // road began. An older blackhole is none of the road's business.
  const auto recentVpcNat = [&](const std::string& id) {
    for (const auto& g : listing)
      if (g.value("NatGatewayId", Json()) == Json(id)) return direct_road::roadUse(g, road.vpc).empty();
    return false;
  };
  // The routes the run moved, and those it has yet to move: a NAT gateway of
  // the VPC that the operator deleted since the road began leaves its routes
  // on nothing, which the road would not notice as it moves only the routes
  // of the NAT gateways that stand.
  std::vector<what_stands::NatWanted> wanted;
  std::map<std::string, std::vector<std::string>> routesOn;  // NAT gateway -> "<dest> in <table>"
  std::set<std::string> notMoved;                            // NAT gateways of routes the road has yet to move
  for (const auto& r : what_stands::routesOnNothing(direct_road::vpcRouteTables(road.ec2, road.vpc), listing)) {
    const auto it = saved.find(r.table);
    const bool moved = it != saved.end() && savedNat(it->second, r.destination) != r.nat;
    if (!moved && !recentVpcNat(r.nat)) continue;
    if (!moved) notMoved.insert(r.nat);
    if (!routesOn.count(r.nat)) wanted.push_back({r.nat, "", ""});
    routesOn[r.nat].push_back(r.destination + " in " + r.table + (r.tableName.empty() ? "" : " (" + r.tableName + ")"));
  }
  if (wanted.empty()) return;
  const std::vector<what_stands::NatSeen> seen =
      what_stands::awaitPending(road.ec2, road.vpc, wanted, what_stands::seeNats(listing, wanted));
  std::vector<std::string> gone, goneBefore;
  for (size_t i = 0; i < wanted.size(); ++i) {
    if (seen[i].state == what_stands::Standing::Stands) continue;
    const std::string& id = wanted[i].id;
    const std::string text = natNamed(road, listing, id) + ", which the route" +
                             (routesOn[id].size() > 1 ? "s " : " ") + joined(routesOn[id]) +
                             (routesOn[id].size() > 1 ? " use, " : " uses, ") + what_stands::whyNot(seen[i]);
    (notMoved.count(id) ? goneBefore : gone).push_back(text);
  }
  std::string why;
  if (!gone.empty())
    why = joined(gone, "; ") +
          ": going on would leave those routes on nothing; run rollback, which puts them back on the VPC's NAT "
          "gateways (re-created where the road deleted them), then run the road again";
  if (!goneBefore.empty())
    why += std::string(why.empty() ? "" : "; and ") + joined(goneBefore, "; ") +
           " (the road has yet to move them): going on would leave them on nothing; re-create that NAT gateway in "
           "its subnet on its address, or move those routes to a NAT gateway that stands, then run the road again; "
           "or run rollback to undo what the road did";
  refuseIfAny(why.empty() ? "" : "the road stopped on " + road.vpc + " (run " + record.runId() + ") cannot go on: " + why);
}

void refuseUnusableHaAddress(const Road& road, const RoadRecord& record) {
  if (record.road() == "replace_nat_gw_only" || !record.done(R::kSpokeCreated) || record.done(R::kHaCreated)) return;
  const Json eips = record.get("eips");
  const Json name = record.plan().value("gw_name", Json());
  // A record without them stops the road where it reads them.
  if (!eips.is_array() || eips.size() != 2 || !eips[1].is_string() || !name.is_string()) return;
  const std::string ip = eips[1].get<std::string>(), gateway = name.get<std::string>() + "-hagw";
  const std::vector<what_stands::AddressWanted> wanted{{ip, ""}};
  const what_stands::AddressSeen seen = what_stands::seeAddresses(what_stands::addressListing(road.ec2, wanted),
                                                                  what_stands::natListing(road.ec2, road.vpc), wanted)[0];
  const std::string address = "Elastic IP " + ip + ", on which it deploys the HA gateway " + gateway;
  std::string why;
  if (seen.released())
    why = address +
          ", was released since the road deleted its NAT gateway: the account no longer holds it; run "
          "rollback, which brings that NAT gateway back on a new Elastic IP in its place and names it";
  else if (!seen.holder.empty() && !standsOn(road, gateway, ip))
    why = address + ", is held by " + seen.holder + ": free it, then run the road again; or run rollback";
  refuseIfAny(why.empty() ? ""
                          : "the road stopped on " + road.vpc + " (run " + record.runId() + ") cannot go on: " + why);
}

Json oldSpokeOfRecord(const Road& road, const RoadRecord& record) {
  const Json old = record.plan().value("old_spoke", Json());
  const Json existing = direct_road::get_existing_gw_info(road.url, road.CID, road.user, road.password, road.vpc);
  const Json found = existing.value("spoke_to_detach", Json());
  if (!old.is_string() || found != old)
    refuseIfAny("the road stopped on " + road.vpc + " (run " + record.runId() + ") cannot go on: it replaces spoke " +
                "gateway " + (old.is_string() ? old.get<std::string>() : std::string("None")) +
                ", and the VPC's spoke gateway is now " +
                (found.is_string() ? found.get<std::string>() : std::string("none")) + "; run rollback to undo it");
  direct_road::sayToDetach(existing);
  return existing;
}

std::optional<RoadRecord> activeRecord(const Road& road) {
  try {
    return road.backups().record();
  } catch (const ForeignRecordError& e) {
    refuseIfAny(e.what());
    throw;
  }
}

void refuseUnknownTemporaries(const Road& road, const std::optional<RoadRecord>& active) {
  std::vector<std::string> known = road.backups().setAsideRunIds();
  if (active) {
    known.push_back(active->runId());
    // A later run that gave this one its place back, changing nothing a
    // rollback restores, and left what it created.
    const Json left = active->get(RunBackups::kStoppedRuns);
    for (const auto& id : left.is_array() ? left : Json::array())
      if (id.is_string()) known.push_back(id.get<std::string>());
  }
  std::map<std::string, std::vector<std::string>> unknown;  // run id -> its temporaries
  Json gateways = Json::array();
  for (const auto& g : direct_road::road_nat_gws(road.ec2, road.vpc)) {
    const std::string runId = direct_road::roadRunId(g, road.vpc);
    if (std::find(known.begin(), known.end(), runId) == known.end()) gateways.push_back(g);
  }
  if (gateways.empty()) return;
  // A temporary that routes use is named with them, never for deletion.
  const auto usedBy = direct_road::tablesUsing(direct_road::vpcRouteTables(road.ec2, road.vpc));
  std::vector<std::string> free, allocations, routed;
  for (const auto& g : gateways) {
    const std::string id = needText(g, "NatGatewayId");
    const std::string text = temporaryText(g, road.vpc) + direct_road::usedByText(usedBy, id);
    if (usedBy.count(id)) {
      for (const auto& table : usedBy.at(id))
        if (std::find(routed.begin(), routed.end(), table) == routed.end()) routed.push_back(table);
    } else {
      free.push_back(id);
      const Json addresses = g.value("NatGatewayAddresses", Json::array());
      if (addresses.is_array() && !addresses.empty() && addresses.front().value("AllocationId", Json()).is_string())
        allocations.push_back(addresses.front()["AllocationId"].get<std::string>());
    }
    unknown[direct_road::roadRunId(g, road.vpc)].push_back(text);
  }
  std::vector<std::string> runs;
  for (const auto& [runId, names] : unknown) runs.push_back(joined(names) + " of run " + runId);
  // Where that record is gone, nothing can undo that road from it: the
  // routes it moved go back by hand, and once its temporaries are gone too,
  // the road starts afresh.
  std::string gone;
  if (!routed.empty())
    gone = "point the routes of " + joined(routed) + " that use them back at a NAT gateway of the VPC";
  if (!free.empty())
    gone += (gone.empty() ? "" : ", ") + std::string("delete the NAT gateways ") + joined(free) +
            " and, once they are deleted, release the Elastic IPs " +
            (allocations.empty() ? std::string("they were on") : joined(allocations));
  gone += ", then run the road again";
  // Where no route uses them, rollback there has nothing to put back (that
  // road may be rolled back already): a road there takes them over.
  const std::string there = routed.empty() ? "no route uses them: run the road with that --backupdir, which takes "
                                             "them over"
                                           : "rerun the road with that --backupdir, or run rollback with it, which "
                                             "puts their routes back";
  refuseIfAny(road.vpc + " holds temporary NAT gateways of the direct road: " + joined(runs, "; ") +
              ", which no record in " + road.folder() + " names: the record of that road is in the --backupdir it " +
              "ran with; " + there + "; where that record is gone, " + gone);
}

std::optional<RoadRecord> refuseHalfDoneRoad(const Road& road, std::optional<RoadRecord> record) {
  if (!record) {
    refuseHalfDoneUnrecordedRoad(road);
    return std::nullopt;
  }
  if (record->rolledBack() == R::kBegun)
    refuseIfAny("a rollback of the road on " + road.vpc + " stopped part-way: run rollback again");
  if (record->complete() || record->rolledBack() == R::kDone) return std::nullopt;
  // Stopped before a NAT gateway went: the rerun takes its temporaries over.
  if (record->state(R::kNatGatewaysDeleted).empty()) return record;
  settleLostReplies(road, *record);
  const bool spokeStands =
      record->road() == "replace_nat_gw_only" ? record->done(R::kNatGatewaysDeleted) : record->done(R::kSpokeCreated);
  // A wait that failed is no failed change: the rerun waits for the
  // deletions the record shows asked for, and goes on.
  if (record->allDeletionsAsked()) return record;
  if (spokeStands) {
    // Going on would change and attach whatever gateway holds the name now.
    std::string apart =
        direct_road::recorded_gateways_apart(road.url, road.CID, road.user, road.password, road.vpc, *record);
    const std::string off = offTheirAddresses(road, *record);
    apart += (apart.empty() || off.empty() ? "" : "; ") + off;
    if (!apart.empty())
      refuseIfAny("the road stopped on " + road.vpc + " cannot go on with its spoke: " + apart +
                  "; run rollback to undo it");
    return record;
  }
  refuseIfAny("an earlier road on " + road.vpc + " stopped part-way: not done: " + joined(record->notDone()) +
              temporariesInUse(road) + "; the backups are in " + road.folder() + "; run rollback to undo it");
  return std::nullopt;
}

namespace {

// How a refusal names a road's kind.
std::string kindText(const std::string& kind) {
  if (kind == "replace_nat_gw_only") return "a --replace-nat-gw-only road";
  return "a " + kind + " road";
}

std::string textOf(const Json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

// A value as a refusal shows it: quoted, so that an empty one shows too;
// "none" where there is none.
std::string shown(const Json& v) { return v.is_string() ? "\"" + v.get<std::string>() + "\"" : "none"; }

// "--flag "given" (recorded: "value"; the road uses "planned")"
std::string otherValue(const std::string& flag, const Json& given, const Json& recorded, const Json& uses) {
  return flag + " " + shown(given) + " (recorded: " + shown(recorded) +
         (uses.is_string() && uses != recorded ? "; the road uses " + shown(uses) : "") + ")";
}

// A record of an earlier version holds fewer options, or none: what was
// given is checked against the road's kind and the plan it recorded.
std::vector<std::string> otherThanThePlan(const Json& given, const RoadRecord& record) {
  const Json recorded = record.get("options");
  const bool withOptions = recorded.is_object();
  const Json plan = record.plan();
  std::vector<std::string> differ;
  const std::string kind = roadKind(given["greenfield"].get<bool>(), given["replace_nat_gw_only"].get<bool>());
  if (kind != record.road()) {
    for (const auto& [flag, flagKind] :
         {std::pair{"--greenfield", "greenfield"}, std::pair{"--replace-nat-gw-only", "replace_nat_gw_only"}}) {
      const bool givenFlag = kind == flagKind, recordedFlag = record.road() == flagKind;
      if (givenFlag != recordedFlag)
        differ.push_back(std::string(flag) + (givenFlag ? "" : " left out") + " (recorded: " + kindText(record.road()) +
                         ")");
    }
  }
  // An option the road's plan did not take (a replacing road's
  // --spoke-gw-name) matches the value it was given as well as the plan's.
  for (const auto& [dest, flag, planKey] : {std::tuple{"spoke_gw_name", "--spoke-gw-name", "gw_name"},
                                            std::tuple{"transit_gw", "--transit-gw", "transit_gw"},
                                            std::tuple{"network_domain", "--network-domain", "domain"}}) {
    const Json& value = given[dest];
    if (textOf(value).empty()) continue;
    const Json recordedValue = withOptions ? recorded.value(dest, Json()) : Json();
    const Json effective = plan.value(planKey, Json());
    if (value == recordedValue || value == effective) continue;
    // An earlier version's --replace-nat-gw-only record: that road reads none of them.
    if (!withOptions && record.road() == "replace_nat_gw_only") continue;
    differ.push_back(otherValue(flag, value, recordedValue, effective));
  }
  const bool fqdnRecorded = plan.value("fqdn", Json(false)) == Json(true) ||
                            (withOptions && recorded.value("fqdn", Json(false)) == Json(true));
  if (given["fqdn"].get<bool>() && !fqdnRecorded) differ.push_back("--fqdn (recorded: single IP SNAT)");
  return differ;
}

// The options given with another value than the run uses: the recorded one,
// or the plan's (a replacing road keeps the old spoke's name, whatever it
// was given). A switch left out, or a text left out or empty, is none.
std::vector<std::string> otherOptions(const Json& ns, const RoadRecord& record) {
  std::vector<std::string> differ;
  const Json recorded = record.get("options");
  const Json plan = record.plan();
  for (const auto& o : shapingOptions()) {
    if (!recorded.is_object() || !recorded.contains(o.dest)) continue;
    const Json& was = recorded[o.dest];
    const Json& now = ns[o.dest];
    if (o.isFlag) {
      if (now != Json(true) || was == Json(true)) continue;
      const std::string dest = o.dest;
      const std::string kind = dest == "greenfield" || dest == "replace_nat_gw_only" ? kindText(record.road())
                               : dest == "fqdn"                                      ? "single IP SNAT"
                                                                                     : "left out";
      differ.push_back(std::string(o.flag) + " (recorded: " + kind + ")");
      continue;
    }
    const Json uses = *o.planKey ? plan.value(o.planKey, Json()) : Json();
    if (textOf(now).empty() || textOf(now) == textOf(was) || now == uses) continue;
    differ.push_back(otherValue(o.flag, now, was, uses));
  }
  if (differ.empty()) differ = otherThanThePlan(givenOptions(rerunOptions(ns, record)), record);
  return differ;
}

}  // namespace

bool continuesRun(const std::optional<RoadRecord>& record) {
  return record && record->changed() && !record->complete() && record->rolledBack().empty();
}

Json rerunOptions(const Json& ns, const RoadRecord& record) {
  Json merged = ns;
  // What the run recorded at its start; a record of an earlier version holds
  // some of them or none, and for those the value given stands.
  const Json recorded = record.get("options");
  for (const auto& o : shapingOptions()) {
    if (!recorded.is_object() || !recorded.contains(o.dest)) continue;
    const Json& was = recorded[o.dest];
    merged[o.dest] = o.isFlag ? Json(was == Json(true)) : was.is_string() ? was : Json(nullptr);
  }
  return merged;
}

void refuseOtherOptions(const Json& ns, const RoadRecord& record, const std::string& vpc) {
  const std::vector<std::string> differ = otherOptions(ns, record);
  refuseIfAny(differ.empty() ? ""
                             : "the road stopped on " + vpc + " (run " + record.runId() +
                                   ") was given other options: " + joined(differ) +
                                   "; rerun the road with the recorded options to go on, or run rollback to "
                                   "undo what was done");
}

}  // namespace trelmark::road
