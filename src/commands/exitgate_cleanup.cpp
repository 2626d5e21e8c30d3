#include "commands/exitgate_cleanup.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <stdexcept>

#include "commands/keep_one_exitgate_per_az.h"
#include "commands/prepare_exitgate_az_affinity.h"
#include "commands/vpc_start.h"
#include "core/SettingsBridge.h"
#include "lib/direct_road.h"
#include "lib/exitgate.h"
#include "lib/exitgate_backup.h"
#include "lib/exitgate_util.h"
#include "lib/gates.h"
#include "lib/nat_routes.h"
#include "lib/qlv_account.h"
#include "lib/run_look.h"
#include "lib/save_state.h"
#include "lib/spoke.h"
#include "lib/way_book.h"
#include "lib/what_stands.h"
#include "package/Globals.h"
#include "package/backup_layout.h"
#include "package/files.h"
#include "package/history.h"
#include "package/memento.h"
#include "package/record_members.h"
#include "package/record_writes.h"
#include "package/values.h"

namespace trelmark {
namespace {

const char* const kNewEip = "replace_exitgate_with_new_eip";
const char* const kNewEipAndTest = "replace_exitgate_with_new_eip_and_test";
const char* const kPreparation = "prepare_exitgate_az_affinity";
const char* const kKeepOne = "keep_one_exitgate_per_az";
// An entry of NAT_GATEWAYS_FILE whose run a finished revert undid.
const char* const kReverted = "reverted";

// The route moves of a merge step folder: each names the NAT gateway merged
// away, its subnet and address.
// The attributes of each route move of a merge step folder.
std::vector<Json> routeMoves(const std::string& folder) {
  std::vector<Json> out;
  if (!isDirectory(folder)) return out;
  MementoHistory::init(folder);
  auto records = MementoHistory::get_memento();
  for (Json r = records.next(); !r.is_null(); r = records.next())
    if (r.value("kind", "") == ExitGateTrafficMemento::KIND) out.push_back(r["attributes"]);
  return out;
}

std::vector<ReplacedNatGateway> mergedAway(const std::string& folder) {
  std::vector<ReplacedNatGateway> out;
  for (const auto& a : routeMoves(folder))
    out.push_back({needText(a, "nat_gw_id"), needText(a, "subnet_id"), needNullableText(a, "eip")});
  return out;
}

// The spoke gateway of the configuration, in the VPC: with SNAT on; with
// SNAT off (its run did not finish switching it on, or the operator switched
// it off); or gone (deleted by hand, or never deployed). Another VPC's
// gateway of that name is none of this VPC's.
enum class SpokeState { SnatOn, SnatOff, Gone };

SpokeState spokeState(const VpcStart& start, const std::function<void()>& logIn) {
  const std::string name = start.ca.text("spoke_gw_name");
  logIn();
  const std::vector<std::string> snat = snatGatewaysOfVpc(start.folderRun.vpcId());
  if (std::find(snat.begin(), snat.end(), name) != snat.end()) return SpokeState::SnatOn;
  try {
    return gatewaysOfVpc({name}, start.folderRun.vpcId()).empty() ? SpokeState::Gone : SpokeState::SnatOff;
  } catch (const spoke::OtherVpcGateway&) {
    return SpokeState::Gone;
  }
}

// The new-EIP mode's record of its run: the route tables' backups it begins
// with.
bool newEipRunRecorded(const VpcFolderRun& run) {
  const std::string rt = joinPath(run.folder(), "rt");
  return isDirectory(rt) && !regularFileNames(rt).empty();
}

// Whether the VPC folder records a finished run of `mode` that no revert
// has undone: each mode's last record of its run, which its revert takes
// away. `logIn` reaches the controller where the mode's record is a gateway
// there.
bool finishedRunRecorded(const VpcStart& start, const std::string& mode, const std::function<void()>& logIn) {
  const VpcFolderRun& run = start.folderRun;
  // Its last run began its steps and did not reach its end.
  if (run.unfinishedRecorded()) return false;
  if (mode == kNewEip) {
    // No step history: its run begins with the route tables' backups and
    // ends with SNAT on its spoke gateway, which only its revert deletes.
    return newEipRunRecorded(run) && spokeState(start, logIn) == SpokeState::SnatOn;
  }
  if (mode == kPreparation) {
    // Step four's last record, the redundant NAT gateways saved for step
    // five, which records only where a zone lacks a NAT gateway.
    MementoHistory::init(joinPath(run.folder(), prepare_exitgate_az_affinity::MERGE));
    return MementoHistory::recordedBy() == mode && MementoHistory::count(SaveStateMemento::KIND) > 0;
  }
  // Keep-one's merged record is its run's last record; the test mode's
  // discovery is its first, and its spokes' SNAT its last change.
  // The test mode's discovery may be keep-one's merged record, run on.
  run.openCommandHistory();
  if (!CommandHistory::is_command_i_done(0)) return false;
  const std::string by = CommandHistory::recordedBy(0);
  if (mode != kNewEipAndTest) return by == mode;
  if (by != mode && !runsAfter(mode, by)) return false;
  MementoHistory::init(run.folder(), mode);
  return MementoHistory::recordedBy() == mode && MementoHistory::count(SnatEnableMemento::KIND) > 0;
}

// Another mode whose finished run the folder records, for the refusal's way
// on; "" when none. The new-EIP mode is left out: its record is a gateway of
// its own configuration's name.
std::string otherFinishedMode(const VpcStart& start) {
  for (const char* mode : {kKeepOne, kPreparation, kNewEipAndTest})
    if (mode != start.folderRun.modeId() && finishedRunRecorded(start, mode, [] {})) return mode;
  return "";
}

// Logs in to the controller when first called, unless a session is open
// already (the operation's start-up logged in).
std::function<void()> controllerLogIn(const SettingsBridge& ca) {
  return [&ca, loggedIn = !Globals::CID.empty()]() mutable {
    if (!loggedIn) qlv_account::login_to_controller(ca);
    loggedIn = true;
  };
}

// A record of NAT gateways (the new-EIP mode's of those it replaced, the
// clean-up's of those it deleted); an empty list where none was written.
Json gatewayList(const std::string& file) {
  const Json records = pathExists(file) ? Json::parse(readFile(file)) : Json::array();
  if (!records.is_array()) throw std::runtime_error(file + " does not hold a list of NAT gateways");
  return records;
}

// Where a DescribeNatGateways entry stands, as the records keep it.
Json placeEntry(const Json& gateway) {
  const Json& first = exitgate_util::firstEntry(gateway.at("NatGatewayAddresses"), "NatGatewayAddresses");
  return Json{{"nat_gw_id", needText(gateway, "NatGatewayId")},
              {"subnet_id", needText(gateway, "SubnetId")},
              {"eip", first.value("PublicIp", Json())},
              {"allocation_id", first.value("AllocationId", Json())}};
}

ReplacedNatGateway fromEntry(const Json& e) {
  return {needText(e, "nat_gw_id"), needText(e, "subnet_id"), needNullableText(e, "eip")};
}

bool samePlace(const ReplacedNatGateway& a, const ReplacedNatGateway& b) {
  return a.eip && b.eip && *a.eip == *b.eip && !a.subnet.empty() && a.subnet == b.subnet;
}

}  // namespace

std::vector<ReplacedNatGateway> cleanupDeleted(const std::string& folder, const std::string& mode) {
  std::vector<ReplacedNatGateway> out;
  for (const auto& e : gatewayList(joinPath(folder, CLEANUP_DELETED_FILE)))
    if (e.value("mode", Json()) == Json(mode)) out.push_back(fromEntry(e));
  return out;
}

namespace {

// What the clean-ups of the folder's mode deleted (CLEANUP_DELETED_FILE).
std::vector<ReplacedNatGateway> deletedByCleanup(const VpcFolderRun& run) {
  return cleanupDeleted(run.folder(), run.modeId());
}

// Recorded, and sent to the S3 copy, before its deletion. A clean-up cut
// short before it deleted an entry's gateway finds its entry there already.
void recordDeletion(const VpcFolderRun& run, const Json& gateway) {
  if (Globals::dry_run) return;
  const std::string file = joinPath(run.folder(), CLEANUP_DELETED_FILE);
  Json records = gatewayList(file);
  Json entry = Json{{"mode", run.modeId()}};
  entry.update(placeEntry(gateway));
  const bool recorded = std::any_of(records.begin(), records.end(), [&](const Json& e) {
    return e.value("mode", Json()) == entry["mode"] && e.value("nat_gw_id", Json()) == entry["nat_gw_id"];
  });
  if (recorded) return;
  records.push_back(std::move(entry));
  writeFileAtomic(file, records.dump(2) + "\n");
  RecordWrites::changed();
}

// A revert that goes on finds no NAT gateway of its mode's clean-ups gone:
// entries whose gateway still stands (a clean-up cut short before its
// deletion) leave, so that the next run starts clean.
void forgetUndeleted(const VpcFolderRun& run, const Json& live) {
  if (Globals::dry_run) return;
  const std::string file = joinPath(run.folder(), CLEANUP_DELETED_FILE);
  if (!pathExists(file)) return;
  Json kept = Json::array();
  for (const auto& e : gatewayList(file)) {
    const bool stands = std::any_of(live.begin(), live.end(), [&](const Json& g) {
      return g.value("NatGatewayId", Json()) == e.value("nat_gw_id", Json());
    });
    if (!stands || e.value("mode", Json()) != Json(run.modeId())) kept.push_back(e);
  }
  if (kept.size() == gatewayList(file).size()) return;
  if (kept.empty()) {
    std::filesystem::remove(file);
    syncFolder(run.folder());
  } else {
    writeFileAtomic(file, kept.dump(2) + "\n");
  }
  RecordWrites::changed();
}

// Whether `gateway` is the run's `replaced`: by id, or on its subnet and
// address, unless a clean-up of the run deleted another NAT gateway there
// (one put there since is not the run's).
bool standsForRun(const Json& gateway, const ReplacedNatGateway& replaced,
                  const std::vector<ReplacedNatGateway>& deleted) {
  const Json id = gateway.value("NatGatewayId", Json());
  if (id == Json(replaced.id)) return true;
  return standsFor(gateway, replaced) && std::none_of(deleted.begin(), deleted.end(), [&](const ReplacedNatGateway& d) {
           return id != Json(d.id) && standsFor(gateway, d);
         });
}

// Whether one of `available` is a NAT gateway the run replaced.
bool runsNatGatewayStands(const VpcFolderRun& run, const Json& available) {
  const std::vector<ReplacedNatGateway> replaced = replacedNatGateways(run);
  const std::vector<ReplacedNatGateway> deleted = deletedByCleanup(run);
  return std::any_of(available.begin(), available.end(), [&](const Json& g) {
    return std::any_of(replaced.begin(), replaced.end(), [&](const ReplacedNatGateway& r) { return standsForRun(g, r, deleted); });
  });
}

// The test mode's way on with its primary spoke gateway gone, given what is
// available now.
std::string primaryGoneWayOn(const VpcFolderRun& run, const Json& available) {
  // Its revert is refused once a NAT gateway its clean-up deleted is gone.
  const std::vector<ReplacedNatGateway> deleted = deletedByCleanup(run);
  const bool cleaned = std::any_of(deleted.begin(), deleted.end(), [&](const ReplacedNatGateway& d) {
    return std::none_of(available.begin(), available.end(),
                        [&](const Json& g) { return g.value("NatGatewayId", Json()) == Json(d.id); });
  });
  if (runsNatGatewayStands(run, available) && !cleaned)
    return "revert the run: " + Globals::trelmarkCommand(" --revert") +
           " (it skips what is gone), then run it again: " + Globals::trelmarkCommand("");
  return "deploy " + run.ca().text("spoke_gw_name") +
         " again on the controller, with SNAT on for the spoke gateways to carry it: this tool can no longer revert "
         "this run of " + run.modeId() + ", and its rerun deploys no primary spoke gateway again";
}

// The spoke gateway of a new-EIP mode with SNAT off, or gone: nothing of
// the run carries the egress but the NAT gateways it replaced, so the
// clean-up deletes none and names the rerun that switches SNAT on or deploys
// the spoke again (the test mode's revert, whose rerun deploys no primary
// again). Once none of those stands (its clean-up deleted them), the spoke
// gateways must carry the egress, and the rerun alone is the way on (the
// test mode's: a deployment on the controller).
[[noreturn]] void refuseWithoutCarrier(const VpcStart& start, SpokeState spoke) {
  const VpcFolderRun& run = start.folderRun;
  const std::string& vpc = run.vpcId();
  const Json available = get_existing_exitgates(start.ec2, nullptr, vpc);
  const bool carried = runsNatGatewayStands(run, available);
  const bool off = spoke == SpokeState::SnatOff;
  // The test mode's rerun deploys no primary spoke gateway again: its revert
  // skips the one gone, and a new run deploys the set afresh; once the
  // clean-up deleted the NAT gateways, nothing is left to revert to.
  const std::string name = start.ca.text("spoke_gw_name");
  const std::string wayOn = !off && run.modeId() == kNewEipAndTest
                                ? primaryGoneWayOn(run, available)
                                : "rerun the mode to " + std::string(off ? "switch SNAT on" : "deploy it again") +
                                      ": " + Globals::trelmarkCommand("");
  run.log().error("**Error** spoke gateway " + name + " of " + vpc +
                  (off ? " has SNAT off" : " no longer stands") + ", so --cleanup deletes no NAT gateway: " +
                  (carried ? "they still carry the egress" + std::string(off ? " of " + vpc : "")
                           : "no NAT gateway this run replaced stands any more, so its spoke gateways must carry the "
                             "egress of " + vpc) +
                  "; " + wayOn + (carried ? ", then --cleanup" : ""));
  run.refused();
}

// The run's NAT gateways as the look asks for them, by id and by where each
// stood; one at a place where a clean-up of the run deleted one is left out
// (what stands there now is not the run's).
std::vector<what_stands::NatWanted> natsWanted(const std::vector<ReplacedNatGateway>& nats,
                                               const std::vector<ReplacedNatGateway>& deleted) {
  std::vector<what_stands::NatWanted> out;
  for (const auto& n : nats) {
    if (std::any_of(deleted.begin(), deleted.end(),
                    [&](const ReplacedNatGateway& d) { return d.id == n.id || samePlace(d, n); }))
      continue;
    out.push_back({n.id, n.subnet, n.eip.value_or("")});
  }
  return out;
}

// Before the first change: a NAT gateway re-created where one of `wanted`
// stood and still pending is waited for, as the tool waits for its own, so
// that nothing moves the egress onto it, or off the spoke gateways, before
// it carries traffic. What each of `wanted` is after the wait.
std::vector<what_stands::NatSeen> awaitInPlace(const VpcStart& start, const std::vector<what_stands::NatWanted>& wanted) {
  return what_stands::lookAt(start.ec2, start.folderRun.vpcId(), wanted);
}

// Each of `seen` that failed, by its recorded id: never taken for the run's.
std::map<std::string, what_stands::NatSeen> failedOnes(const std::vector<what_stands::NatSeen>& seen) {
  std::map<std::string, what_stands::NatSeen> out;
  for (const auto& s : seen)
    if (s.state == what_stands::Standing::Failed) out[s.recordedId] = s;
  return out;
}

// Subnet and address of each recorded NAT gateway, for the last line's
// clause on routes whose NAT gateway does not stand.
std::map<std::string, what_stands::NatWanted> recordedPlaces(const std::vector<ReplacedNatGateway>& nats) {
  std::map<std::string, what_stands::NatWanted> out;
  for (const auto& n : nats) out[n.id] = {n.id, n.subnet, n.eip.value_or("")};
  return out;
}

// The last line's clause on tables left on nothing (tablesOnNothingOfLastLine),
// but for the NAT gateways a clean-up of the run deleted (a spoke gateway
// with SNAT on carried their traffic then) and those the steps the folder
// holds deleted (a mode run on this one's record left their tables to its
// spoke gateways). A dry run says the same: what it would delete still
// stands, and what the clean-up deletes is left out.
std::string tablesOnNothing(const VpcStart& start, const std::vector<ReplacedNatGateway>& recorded,
                            const std::vector<ReplacedNatGateway>& deleted) {
  std::set<std::string> leftOut = deletedByTheRun(start.folderRun);
  for (const auto& d : deleted) leftOut.insert(d.id);
  return tablesOnNothingOfLastLine(start.ec2, start.folderRun.vpcId(), leftOut, recordedPlaces(recorded));
}

// The NAT gateway the run kept in each zone: keep-one's merged record; the
// preparation's step one record, whose first NAT gateway of each zone its
// merge keeps.
std::map<std::string, ReplacedNatGateway> keptByZone(const VpcFolderRun& run) {
  std::map<std::string, ReplacedNatGateway> out;
  const auto kept = [&out](const Json& r) {
    if (r.value("az", Json()).is_string())
      out[r["az"].get<std::string>()] = {needText(r, "nat_gw_id"), needText(r, "subnet_id"), needNullableText(r, "eip")};
  };
  if (run.modeId() == kPreparation) {
    CommandHistory::init(joinPath(run.folder(), prepare_exitgate_az_affinity::PRE_MERGE), run.vpcId(),
                         BACKUP_LAYOUT_VERSION);
    const Json discovered =
        CommandHistory::is_command_i_done(0) ? CommandHistory::get_discovered_exitgates() : Json::array();
    run.openCommandHistory();
    for (const auto& [az, group] : zoneGroups(discovered)) kept(discovered[group.front()]);
    return out;
  }
  if (run.modeId() != kKeepOne) return out;
  run.openCommandHistory();
  if (!CommandHistory::is_command_i_done(0) || CommandHistory::recordedBy(0) != kKeepOne) return out;
  for (const auto& r : CommandHistory::get_discovered_exitgates()) kept(r);
  return out;
}

// Each merged-away NAT gateway's id, and the one kept in its zone (a move's
// tag) that its routes were moved onto.
std::map<std::string, ReplacedNatGateway> keptInZone(const VpcFolderRun& run) {
  std::map<std::string, ReplacedNatGateway> out;
  const std::map<std::string, ReplacedNatGateway> byZone = keptByZone(run);
  if (byZone.empty()) return out;
  for (const auto& a : routeMoves(joinPath(run.folder(), keep_one_exitgate_per_az::PRE_MERGE_FOLDER))) {
    const auto kept = byZone.find(a.value("tag", ""));
    if (kept != byZone.end()) out[needText(a, "nat_gw_id")] = kept->second;
  }
  return out;
}

// The NAT routes other than 0.0.0.0/0 that the preparation's step two
// removed, read from the snapshot that step took before it: no revert after a
// clean-up puts them back. Each is named "<destination> to <NAT gateway> in
// <table>" with the NAT gateway that stands now on the recorded subnet and
// address (an undo or the operator may have made it again under a new id);
// where none does (the clean-up deleted it), with the one kept in its zone,
// so that no line names a NAT gateway that no longer exists.
std::vector<std::string> removedRoutes(const VpcFolderRun& run, const aws::AwsClientPtr& ec2) {
  std::vector<std::string> out;
  if (run.modeId() != kPreparation) return out;
  const std::string folder = joinPath(run.folder(), prepare_exitgate_az_affinity::RT_CLEANUP);
  if (!isDirectory(folder)) return out;
  std::set<std::string> ids;
  std::map<std::string, what_stands::NatWanted> recorded;
  MementoHistory::init(folder);
  auto records = MementoHistory::get_memento();
  for (Json r = records.next(); !r.is_null(); r = records.next()) {
    const std::string kind = r.value("kind", "");
    if (kind == WaybookCleanupMemento::KIND)
      for (const auto& id : r["attributes"].value("nat_gw_ids", Json::array())) ids.insert(id.get<std::string>());
    if (kind == SnapshotRTMemento::KIND)
      for (const auto& g : r["attributes"].value("nat_gw_infos", Json::array()))
        if (g.is_object() && g.value("nat_gw_id", Json()).is_string())
          recorded[g["nat_gw_id"]] = what_stands::wantedOf(g);
  }
  const std::string rt = joinPath(folder, "rt");
  if (ids.empty() || !isDirectory(rt)) return out;

  // Step one's record: the zone of each NAT gateway, and the first of each
  // zone, which the merge kept.
  CommandHistory::init(joinPath(run.folder(), prepare_exitgate_az_affinity::PRE_MERGE), run.vpcId(),
                       BACKUP_LAYOUT_VERSION);
  const Json discovered = CommandHistory::get_discovered_exitgates();
  run.openCommandHistory();
  // By id or by place: step two's record names them as they stood then.
  std::vector<std::pair<what_stands::NatWanted, std::string>> zoneOf;
  std::map<std::string, what_stands::NatWanted> keptIn;
  for (const auto& [az, group] : zoneGroups(discovered)) {
    keptIn[az] = what_stands::wantedOf(discovered[group.front()]);
    for (size_t i : group) zoneOf.emplace_back(what_stands::wantedOf(discovered[i]), az);
  }
  const auto zoneOfGateway = [&](const what_stands::NatWanted& w) {
    for (const auto& [d, az] : zoneOf)
      if (d.id == w.id || (!w.subnet.empty() && !w.ip.empty() && d.subnet == w.subnet && d.ip == w.ip)) return az;
    return std::string();
  };

  const Json listing = what_stands::natListing(ec2, run.vpcId());
  const auto standing = [&](const what_stands::NatWanted& w) {
    const what_stands::NatSeen seen = what_stands::seeNat(listing, w);
    return seen.state == what_stands::Standing::Stands || seen.state == what_stands::Standing::Pending
               ? seen.id + (seen.state == what_stands::Standing::Pending ? " (still pending)" : "")
               : std::string();
  };
  for (const auto& name : regularFileNames(rt)) {
    const Json table = Json::parse(readFile(joinPath(rt, name)));
    for (const auto& route : table.value("Routes", Json::array())) {
      const Json nat = route.value("NatGatewayId", Json());
      const auto dest = nat_routes::routeDestination(route);
      if (!nat.is_string() || !ids.count(nat.get<std::string>()) || !dest || dest->value == "0.0.0.0/0") continue;
      const std::string id = nat.get<std::string>();
      const std::string in = " in " + needText(table, "RouteTableId");
      const auto found = recorded.find(id);
      const what_stands::NatWanted wanted = found != recorded.end() ? found->second : what_stands::NatWanted{id, "", ""};
      const std::string now = standing(wanted);
      if (!now.empty()) {
        out.push_back(dest->value + " to " + now + in);
        continue;
      }
      const std::string az = zoneOfGateway(wanted);
      const std::string kept = az.empty() ? "" : standing(keptIn.at(az));
      if (!kept.empty())
        out.push_back(dest->value + " to " + kept + in + " (the NAT gateway kept in " + az +
                      "; the one it went to no longer stands)");
      else
        out.push_back(dest->value + in + " (the NAT gateway it went to no longer stands, nor one kept in " +
                      (az.empty() ? "its zone" : az) + ")");
    }
  }
  return out;
}

// The other mode whose undo history in the VPC folder records deleting `nat`
// (by id, or where it stood): its revert brings it back. "" when none.
std::string deletedByOtherMode(const VpcFolderRun& run, const ReplacedNatGateway& nat) {
  MementoHistory::init(run.folder());
  const std::string by = MementoHistory::recordedBy();
  if (by.empty() || by == run.modeId()) return "";
  auto records = MementoHistory::get_memento();
  for (Json r = records.next(); !r.is_null(); r = records.next()) {
    const std::string kind = r.value("kind", "");
    if (kind != ExitGateDeleteMemento::KIND && kind != ExitGateDeleteV2Memento::KIND) continue;
    const Json subject = buildMemento(kind, r["attributes"])->subject();
    if (subject.value("nat_gw_id", Json()) == Json(nat.id) ||
        (nat.eip && subject.value("subnet_id", Json()) == Json(nat.subnet) &&
         subject.value("eip", Json()) == Json(*nat.eip)))
      return by;
  }
  return "";
}

std::string counted(std::size_t n) { return std::to_string(n) + " NAT gateway" + (n == 1 ? "" : "s"); }

std::string goneText(const std::vector<std::string>& gone, const std::string& vpc) {
  return "NAT gateway(s) " + joined(gone) + " that the run recorded no longer stand in " + vpc;
}

// The one look before the clean-up's first deletion, and the revert guard's
// at what the clean-up would still do: the VPC's available NAT gateways
// sorted into those the clean-up deletes, those of the run that routes use
// with nothing else to carry their traffic, and those that are not the run's.
// Keep-one's merged-away NAT gateways whose kept one is gone are left
// (`orphaned`, with the kept one that is gone): the revert still moves their
// routes back onto them.
struct CleanupLook {
  std::vector<std::string> deleted, left, notOurs, keptByRun, carrying, orphaned;
  // Why nothing carries the egress of the tables of a NAT gateway it would
  // delete (gates::Finding::why): the gateways with SNAT on that do not.
  std::vector<std::string> notCarrying;
  // Those of `left` whose deletion's gate does not hold: why, and the mend.
  std::map<std::string, std::string> blocked;
  std::map<std::string, std::vector<std::string>> usedBy;
  std::map<std::string, Json> gateways;           // the run's, by id
  std::map<std::string, std::string> keptGone;    // orphaned: the kept one gone
  Json available;                                 // as listed
  bool anyStands = false;
};

CleanupLook lookBeforeCleanup(const VpcStart& start, const std::vector<ReplacedNatGateway>& replaced,
                              SpokeCarriers carriers, const std::function<void()>& logIn) {
  const VpcFolderRun& run = start.folderRun;
  const std::string& vpc = run.vpcId();
  const std::vector<ReplacedNatGateway> deleted = deletedByCleanup(run);
  const std::map<std::string, ReplacedNatGateway> kept = keptInZone(run);
  const std::map<std::string, ReplacedNatGateway> keptOnes = keptByZone(run);
  CleanupLook look;
  look.available = get_existing_exitgates(start.ec2, nullptr, vpc);
  // A dry run waits for nothing: one still pending in place of a NAT gateway
  // of the run is the one the clean-up takes once it is available (as the
  // look said), and the dry run counts it as the clean-up would.
  if (Globals::dry_run)
    for (const auto& g : direct_road::liveNatGateways(start.ec2, vpc))
      if (g.value("State", Json()) == Json("pending") && !exitgate_backup::isPrivate(g) &&
          (std::any_of(replaced.begin(), replaced.end(),
                       [&](const ReplacedNatGateway& r) { return standsForRun(g, r, deleted); }) ||
           std::any_of(keptOnes.begin(), keptOnes.end(), [&](const auto& k) { return standsFor(g, k.second); })))
        look.available.push_back(g);
  const Json& available = look.available;
  std::vector<std::string> ours;
  for (const auto& g : available) {
    look.anyStands = true;
    const std::string id = needText(g, "NatGatewayId");
    const auto r = std::find_if(replaced.begin(), replaced.end(),
                                [&](const ReplacedNatGateway& r) { return standsForRun(g, r, deleted); });
    if (r == replaced.end()) {
      const bool keptOne = std::any_of(keptOnes.begin(), keptOnes.end(), [&](const auto& k) { return standsFor(g, k.second); });
      (keptOne ? look.keptByRun : look.notOurs).push_back(id);
      continue;
    }
    ours.push_back(id);
    look.gateways[id] = g;
    // A kept one that a later mode's step deleted (its spoke gateways took
    // that zone on) leaves nothing for keep-one's revert to come back to:
    // what it merged away is redundant, as the gate of its deletion judges.
    const auto keptOne = kept.find(r->id);
    if (keptOne != kept.end() &&
        std::none_of(available.begin(), available.end(),
                     [&](const Json& k) { return standsFor(k, keptOne->second); }) &&
        deletedByOtherMode(run, keptOne->second).empty())
      look.keptGone[id] = keptOne->second.id;
  }
  look.usedBy = direct_road::tablesUsing(direct_road::vpcRouteTables(start.ec2, vpc));
  if (!look.anyStands) return look;
  // What the gates of the deletions of those that routes use find now: only
  // the carriers of their own tables decide.
  std::vector<gate_point::Change> used;
  for (const auto& id : ours)
    if (!look.keptGone.count(id) && look.usedBy.count(id))
      used.push_back({gate_point::EgressDown::NatGatewayDeleted, id, vpc, start.ec2});
  std::map<std::string, gates::Finding> found;
  if (!used.empty() && carriers == SpokeCarriers::OnController) {
    logIn();
    for (auto& f : gates::find(used)) found.emplace(f.change.subject, std::move(f));
  }
  for (const auto& id : ours) {
    const auto f = found.find(id);
    if (look.keptGone.count(id)) {
      look.orphaned.push_back(id);
    } else if (!look.usedBy.count(id)) {
      look.deleted.push_back(id);
    } else if (f == found.end() || f->second.noneWithSnat) {
      look.left.push_back(id);
    } else if (!f->second.why.empty()) {
      look.left.push_back(id);
      look.blocked[id] = f->second.why + ": " + f->second.mend;
      if (std::find(look.notCarrying.begin(), look.notCarrying.end(), f->second.why) == look.notCarrying.end())
        look.notCarrying.push_back(f->second.why);
    } else {
      look.deleted.push_back(id);
      for (const auto& c : f->second.carrying)
        if (std::find(look.carrying.begin(), look.carrying.end(), c) == look.carrying.end()) look.carrying.push_back(c);
    }
  }
  return look;
}

// The kept NAT gateways of keep-one's merged record that no longer stand,
// each with the tables whose routes point at it.
std::vector<std::string> keptGoneIds(const VpcFolderRun& run, const Json& live,
                                     const std::map<std::string, std::vector<std::string>>& usedBy) {
  std::vector<std::string> out;
  for (const auto& [merged, kept] : keptInZone(run)) {
    if (std::any_of(live.begin(), live.end(), [&](const Json& g) { return standsFor(g, kept); })) continue;
    const std::string text = kept.id + direct_road::usedByText(usedBy, kept.id);
    if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(text);
  }
  return out;
}

// "nat-a in subnet-a on 1.2.3.4 (eipalloc-a) with the routes of rtb-a on
// it" for each NAT gateway gone (the routes that still name it), where its
// address is still allocated and free to take; "" when one's is not (or its
// record does not say where it stood).
std::string recreateText(const aws::AwsClientPtr& ec2, const std::vector<ReplacedNatGateway>& gone,
                         const std::map<std::string, std::vector<std::string>>& usedBy) {
  Json ips = Json::array();
  for (const auto& g : gone) {
    if (g.subnet.empty() || !g.eip) return "";
    ips.push_back(*g.eip);
  }
  std::map<std::string, Json> byIp;
  const Json filters = Json::array({Json{{"Name", "public-ip"}, {"Values", ips}}});
  for (const auto& a : ec2->paginate("DescribeAddresses", Json{{"Filters", filters}}, "Addresses"))
    byIp[needText(a, "PublicIp")] = a;
  std::vector<std::string> out;
  for (const auto& g : gone) {
    const auto address = byIp.find(*g.eip);
    if (address == byIp.end() || address->second.contains("AssociationId")) return "";
    const auto tables = usedBy.find(g.id);
    out.push_back(g.id + " in " + g.subnet + " on " + *g.eip + " (" + needText(address->second, "AllocationId") + ")" +
                  (tables == usedBy.end() ? "" : " with the routes of " + joined(tables->second) + " on it"));
  }
  return joined(out);
}

// Keep-one's clean-up with a NAT gateway it kept gone: table by table, what
// carried each table that names the kept one now before the run (its backup
// at the discovery). A merged-away NAT gateway: the revert moves those routes
// back onto it. The kept one itself: the table's own NAT gateway is gone, and
// no revert brings it back; re-created in its place, the clean-up goes on.
std::string keptGoneWayOn(const VpcFolderRun& run, const aws::AwsClientPtr& ec2, const Json& live,
                          const std::map<std::string, std::vector<std::string>>& usedBy,
                          const std::vector<std::string>& orphaned) {
  const std::string preMerge = joinPath(run.folder(), keep_one_exitgate_per_az::PRE_MERGE_FOLDER);
  const std::vector<ReplacedNatGateway> merged = mergedAway(preMerge);
  CommandHistory::init(preMerge, run.vpcId(), BACKUP_LAYOUT_VERSION);
  std::map<std::string, ReplacedNatGateway> discovered;
  for (const auto& r : CommandHistory::get_discovered_exitgates())
    if (r.value("nat_gw_id", Json()).is_string() && r.value("subnet_id", Json()).is_string())
      discovered[r["nat_gw_id"]] = fromEntry(r);
  run.openCommandHistory();
  // Whether the backed-up route's NAT gateway `id` is `g`: by id, or by where
  // the discovery found it.
  const auto is = [&](const std::string& id, const ReplacedNatGateway& g) {
    const auto d = discovered.find(id);
    return id == g.id || (d != discovered.end() && samePlace(d->second, g));
  };
  std::map<std::string, std::vector<std::string>> carriedBy;  // merged-away id -> tables
  std::vector<std::string> clauses;
  for (const auto& [az, kept] : keptByZone(run)) {
    if (std::any_of(live.begin(), live.end(), [&](const Json& g) { return standsFor(g, kept); })) continue;
    const auto naming = usedBy.find(kept.id);
    if (naming == usedBy.end()) continue;
    std::vector<std::string> own;
    for (const auto& table : naming->second) {
      const std::string backup = joinPath(joinPath(preMerge, "rt"), table + ".txt");
      if (!pathExists(backup)) continue;
      std::set<std::string> before;
      for (const auto& route : Json::parse(readFile(backup)).value("Routes", Json::array()))
        if (route.value("NatGatewayId", Json()).is_string()) before.insert(route["NatGatewayId"].get<std::string>());
      for (const auto& id : before) {
        const auto m = std::find_if(merged.begin(), merged.end(), [&](const ReplacedNatGateway& g) { return is(id, g); });
        if (m != merged.end()) {
          auto& tables = carriedBy[m->id];
          if (std::find(tables.begin(), tables.end(), table) == tables.end()) tables.push_back(table);
        } else if (is(id, kept) && std::find(own.begin(), own.end(), table) == own.end()) {
          own.push_back(table);
        }
      }
    }
    if (own.empty()) continue;
    const std::string intro =
        "route table(s) " + joined(own) + " routed to " + kept.id + " before the run too: their own NAT gateway is gone";
    const std::string by = deletedByOtherMode(run, kept);
    if (!by.empty()) {
      clauses.push_back(intro + ", deleted by the run of " + by + " that " + run.folder() +
                        " records; the way back: that mode's revert, which brings it back on its Elastic IP: " +
                        Globals::trelmarkCommandOf(by, " --revert") + ", then clean up: " +
                        Globals::trelmarkCommand(" --cleanup"));
      continue;
    }
    const std::string recreate = recreateText(ec2, {kept}, usedBy);
    clauses.push_back(
        intro + ", and no revert brings it back; the way back: " +
        (recreate.empty() ? "put a NAT gateway in " + kept.subnet + " and move the routes of " + joined(naming->second) +
                                " onto it"
                          : "re-create " + recreate) +
        ", then clean up: " + Globals::trelmarkCommand(" --cleanup"));
  }
  std::string out;
  for (const auto& [id, tables] : carriedBy)
    out += (out.empty() ? "" : ", ") + id + " carried the routes of " + joined(tables);
  if (!out.empty()) out += " before the run; the revert moves them back: " + Globals::trelmarkCommand(" --revert");
  // No backup says more: the merged-away ones, as the run recorded them.
  if (out.empty() && clauses.empty())
    out = joined(orphaned) + " carried those routes before the run; the revert moves them back: " +
          Globals::trelmarkCommand(" --revert");
  for (const auto& c : clauses) out += (out.empty() ? "" : "; ") + c;
  return out;
}

// What the clean-ups of the run deleted past this one's own deletions
// (`done`; `asked`: those whose deletion it asked for without seeing it end),
// for every clean-up's last line: "; deleted by earlier clean-ups of this
// run: <n> NAT gateways: <nat> [(still deleting)], ..." (its record, less
// what is available now), then the Elastic IPs of them all that stay
// allocated, named as AWS bills an idle address: "; kept allocated and
// associated with nothing: the Elastic IPs <ip> (<allocation>), ... of the
// NAT gateways it deleted" (those the clean-ups of this run deleted, where
// earlier ones did too), and those a NAT gateway still deleting holds.
std::string runDeletionsText(const VpcStart& start, const CleanupLook& look, const std::vector<std::string>& done,
                             const std::vector<std::string>& asked) {
  const VpcFolderRun& run = start.folderRun;
  const auto in = [](const std::vector<std::string>& ids, const std::string& id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
  };
  std::vector<std::string> earlier, all = done;
  all.insert(all.end(), asked.begin(), asked.end());
  // Every address of those this clean-up listed; the first of the others,
  // as the record keeps it.
  std::map<std::string, std::vector<std::string>> allocationOf;
  for (const auto& [id, g] : look.gateways)
    for (const auto& a : g.value("NatGatewayAddresses", Json::array()))
      if (a.value("AllocationId", Json()).is_string()) allocationOf[id].push_back(a["AllocationId"].get<std::string>());
  for (const auto& e : gatewayList(joinPath(run.folder(), CLEANUP_DELETED_FILE))) {
    if (e.value("mode", Json()) != Json(run.modeId())) continue;
    const std::string id = needText(e, "nat_gw_id");
    if (e.value("allocation_id", Json()).is_string() && !allocationOf.count(id))
      allocationOf[id] = {e["allocation_id"].get<std::string>()};
    const bool available = std::any_of(look.available.begin(), look.available.end(),
                                       [&](const Json& g) { return g.value("NatGatewayId", Json()) == Json(id); });
    if (!available && !in(all, id) && !in(earlier, id)) earlier.push_back(id);
  }
  all.insert(all.end(), earlier.begin(), earlier.end());
  if (all.empty()) return "";
  std::set<std::string> deleting;
  const Json filters = Json::array({Json{{"Name", "vpc-id"}, {"Values", Json::array({run.vpcId()})}},
                                    Json{{"Name", "state"}, {"Values", Json::array({"deleting"})}}});
  for (const auto& g : start.ec2->paginate("DescribeNatGateways", Json{{"Filter", filters}}, "NatGateways"))
    if (g.value("State", Json()) == Json("deleting")) deleting.insert(needText(g, "NatGatewayId"));
  Json allocations = Json::array();
  for (const auto& id : all)
    for (const auto& a : allocationOf[id]) allocations.push_back(a);
  const std::map<std::string, Json> found = direct_road::addressesByAllocation(start.ec2, allocations);
  std::vector<std::string> idle, held;
  for (const auto& id : all)
    for (const auto& a : allocationOf[id]) {
      const auto address = found.find(a);
      if (address == found.end()) continue;
      const std::string text = needText(address->second, "PublicIp") + " (" + a + ")";
      if (deleting.count(id))
        held.push_back(text + " of " + id);
      else if (!address->second.contains("AssociationId"))
        idle.push_back(text);
    }
  std::string out;
  if (!earlier.empty()) {
    std::vector<std::string> named;
    for (const auto& id : earlier) named.push_back(id + (deleting.count(id) ? " (still deleting)" : ""));
    out += "; deleted by earlier clean-ups of this run: " + counted(earlier.size()) + ": " + joined(named);
  }
  if (!idle.empty())
    out += "; kept allocated and associated with nothing: the Elastic IPs " + joined(idle) + " of the NAT gateways " +
           (earlier.empty() ? "it deleted" : "the clean-ups of this run deleted");
  if (!held.empty())
    out += "; kept allocated, associated with nothing once their NAT gateway is deleted: the Elastic IPs " +
           joined(held) + ", still deleting";
  return out;
}

// Before a revert takes down the spoke gateways that carry the egress of the
// tables it hands back (those its route-table backups hold): a table whose
// NAT route points at a NAT gateway that is not available would be left on
// nothing. Refused then, before any change, naming each such route and the
// NAT gateway to put it on.
void refuseTablesOnNothing(const VpcStart& start, const std::vector<ReplacedNatGateway>& replaced, const Json& live) {
  const VpcFolderRun& run = start.folderRun;
  std::vector<std::string> handedBack;
  for (const auto& t : way_book::backedUpTables(run.folder()))
    if (t.value("RouteTableId", Json()).is_string()) handedBack.push_back(t["RouteTableId"].get<std::string>());
  if (handedBack.empty()) return;
  const std::vector<what_stands::RouteOnNothing> routes =
      what_stands::routesOnNothing(direct_road::vpcRouteTables(start.ec2, run.vpcId()), live, handedBack);
  if (routes.empty()) return;
  for (const auto& r : routes) {
    const auto recorded = std::find_if(replaced.begin(), replaced.end(), [&](const ReplacedNatGateway& n) { return n.id == r.nat; });
    std::string put = "move the route to a NAT gateway that stands";
    if (recorded != replaced.end()) {
      const what_stands::NatWanted wanted{recorded->id, recorded->subnet, recorded->eip.value_or("")};
      const what_stands::NatSeen now = what_stands::seeNat(live, wanted);
      put = now.state == what_stands::Standing::Stands
                ? "put the route on NAT gateway " + now.id + ", which stands in its place in " + recorded->subnet +
                      " on " + wanted.ip
                : "re-create " + recorded->id + " in " + recorded->subnet + " on " + wanted.ip + " and put the route on it";
    }
    run.log().error("**Error** route table " + r.table + (r.tableName.empty() ? "" : " (" + r.tableName + ")") +
                    " routes " + r.destination + " to NAT gateway " + r.nat +
                    ", which does not stand, and the revert would take down the spoke gateways that carry its egress "
                    "now: " +
                    put + ", then revert: " + Globals::trelmarkCommand(" --revert"));
  }
  run.refused();
}

// The VPC's NAT gateways before the clean-up's first change; a look that
// could not see ends it there, naming the failure.
Json natListingBeforeChange(const VpcStart& start) {
  try {
    return what_stands::natListing(start.ec2, start.folderRun.vpcId());
  } catch (const what_stands::LookFailed& e) {
    start.folderRun.failOutsideSteps(e);
  }
}

// Keep-one's NAT gateways, merged away and kept, once a finished run of the
// test mode on its merged record replaced them with its spoke set: that
// run's clean-up deletes them, so this one deletes none. While one of them
// stands (or is pending) the clean-up is refused, naming that run's
// clean-up; once none does, nothing is left to it, and it is done (true).
bool takenOverByRunOnIt(const VpcStart& start, const std::function<void()>& logIn) {
  const VpcFolderRun& run = start.folderRun;
  if (run.modeId() != kKeepOne || !finishedRunRecorded(start, kNewEipAndTest, logIn)) return false;
  std::vector<ReplacedNatGateway> ours = replacedNatGateways(run);
  for (const auto& [zone, kept] : keptByZone(run)) ours.push_back(kept);
  const Json listing = natListingBeforeChange(start);
  std::vector<std::string> standing;
  for (const auto& r : ours) {
    const what_stands::NatSeen seen = what_stands::seeNat(listing, {r.id, r.subnet, r.eip.value_or("")});
    if ((seen.state == what_stands::Standing::Stands || seen.state == what_stands::Standing::Pending) &&
        std::find(standing.begin(), standing.end(), seen.id) == standing.end())
      standing.push_back(seen.id);
  }
  const std::string over = "the finished run of " + std::string(kNewEipAndTest) + " that " + run.folder() +
                           " records runs on the record of " + run.modeId() +
                           ", and its spoke gateways replaced the NAT gateways this run merged away and kept";
  if (standing.empty()) {
    run.noteAtEnd((Globals::dry_run ? "would delete " : "deleted ") + counted(0) + ": " + over +
                  ", and none of them stands (its clean-up deleted them)");
    return true;
  }
  run.log().error("**Error** " + over + ", so --cleanup deletes no NAT gateway: that run's clean-up deletes " +
                  joined(standing) + ": " + Globals::trelmarkCommandOf(kNewEipAndTest, " --cleanup"));
  run.noteAtEnd("no NAT gateway deleted");
  run.refused();
}

// While a mode that runs on the record of the clean-up's mode holds steps
// (recorded, or a revert of them unfinished) and its plan names a NAT
// gateway the clean-up would take that stands or is pending (by id, or in
// its place: the AZ-affinity replace deletes the preparation's merged-away
// ones itself, and its revert re-creates them), the clean-up is refused
// before any change: that NAT gateway is that mode's to delete or bring
// back, and one deleted under it is one its revert makes again with no
// route to carry. Once none of them stands, nothing of that mode's is left
// for the clean-up to take, and it goes on.
void refuseWhileRunOn(const VpcStart& start) {
  const VpcFolderRun& run = start.folderRun;
  const std::vector<VpcFolderRun::HeldSteps> held = run.heldStepsOfModesRunOnIt();
  if (held.empty()) return;
  run.openCommandHistory();
  if (!CommandHistory::is_command_i_done(0)) return;
  const Json plan = CommandHistory::get_discovered_exitgates();
  const Json listing = natListingBeforeChange(start);
  std::vector<std::string> named;
  for (const auto& r : replacedNatGateways(run)) {
    const bool inPlan = std::any_of(plan.begin(), plan.end(), [&](const Json& p) {
      if (!p.value("nat_gw_id", Json()).is_string() || !p.value("subnet_id", Json()).is_string()) return false;
      return p["nat_gw_id"] == Json(r.id) || samePlace(fromEntry(p), r);
    });
    const what_stands::NatSeen seen = what_stands::seeNat(listing, {r.id, r.subnet, r.eip.value_or("")});
    if (!inPlan || (seen.state != what_stands::Standing::Stands && seen.state != what_stands::Standing::Pending))
      continue;
    if (std::find(named.begin(), named.end(), seen.id) == named.end()) named.push_back(seen.id);
  }
  if (named.empty()) return;
  const std::string& mode = held.front().mode;
  run.log().error("**Error** " + held.front().folder + " holds the steps of " + mode +
                  ", which runs on the record of " + run.modeId() + " and takes the NAT gateways " + joined(named) +
                  " itself (its run deletes them, its revert re-creates them), so --cleanup deletes no NAT gateway: "
                  "revert that mode first: " +
                  Globals::trelmarkCommandOf(mode, " --revert") +
                  ", then clean up: " + Globals::trelmarkCommand(" --cleanup") +
                  " (a run of that mode that reaches its end: " + Globals::trelmarkCommandOf(mode, "") +
                  ", deletes them itself and leaves the clean-up none of them)");
  run.refused();
}

}  // namespace

bool standsFor(const Json& gateway, const ReplacedNatGateway& replaced) {
  if (gateway.value("NatGatewayId", Json()) == Json(replaced.id)) return true;
  return replaced.eip && !replaced.subnet.empty() &&
         !exitgates_in_subnet(Json::array({gateway}), replaced.subnet, replaced.eip).empty();
}

std::vector<ReplacedNatGateway> replacedNatGateways(const VpcFolderRun& run) {
  const std::string& mode = run.modeId();
  if (mode == kKeepOne) return mergedAway(joinPath(run.folder(), keep_one_exitgate_per_az::PRE_MERGE_FOLDER));
  if (mode == kPreparation) return mergedAway(joinPath(run.folder(), prepare_exitgate_az_affinity::MERGE));
  std::vector<ReplacedNatGateway> out;
  if (mode == kNewEipAndTest) {
    run.openCommandHistory();
    for (const auto& r : CommandHistory::get_discovered_exitgates()) {
      if (!r.value("nat_gw_id", Json()).is_string() || exitgate_util::isVirtual(r["nat_gw_id"])) continue;
      out.push_back({r["nat_gw_id"].get<std::string>(), r.value("subnet_id", Json()).is_string() ? r["subnet_id"].get<std::string>() : "",
                     needNullableText(r, "eip")});
    }
    // Run on keep-one's merged record, its spoke set replaces the NAT
    // gateways keep-one merged away as well, but for those keep-one's own
    // clean-up deleted before.
    if (CommandHistory::is_command_i_done(0) && CommandHistory::recordedBy(0) == kKeepOne) {
      const std::vector<ReplacedNatGateway> deleted = cleanupDeleted(run.folder(), kKeepOne);
      for (const auto& m : mergedAway(joinPath(run.folder(), keep_one_exitgate_per_az::PRE_MERGE_FOLDER)))
        if (std::none_of(deleted.begin(), deleted.end(),
                         [&](const ReplacedNatGateway& d) { return d.id == m.id || samePlace(d, m); }))
          out.push_back(m);
    }
    return out;
  }
  // The run's record of the NAT gateways it replaced, where each stood; an
  // earlier version's run wrote none, and its backups name them by id alone.
  const std::string file = joinPath(run.folder(), NAT_GATEWAYS_FILE);
  for (const auto& e : gatewayList(file)) out.push_back(fromEntry(e));
  for (const auto& id : natGatewaysOfBackups(run.folder()))
    if (std::none_of(out.begin(), out.end(), [&](const ReplacedNatGateway& r) { return r.id == id; }))
      out.push_back({id, "", std::nullopt});
  return out;
}

void recordReplacedNatGateways(const std::string& folder, const Json& natGateways) {
  if (Globals::dry_run) return;
  const std::string file = joinPath(folder, NAT_GATEWAYS_FILE);
  Json records = gatewayList(file);
  bool changed = false;
  for (const auto& g : natGateways) {
    const std::string id = needText(g, "NatGatewayId");
    const auto known =
        std::find_if(records.begin(), records.end(), [&](const Json& e) { return e.value("nat_gw_id", Json()) == Json(id); });
    if (known != records.end()) {
      // Replaced again by a run after a revert.
      changed = known->erase(kReverted) > 0 || changed;
      continue;
    }
    Json entry = placeEntry(g);
    entry.erase("allocation_id");
    records.push_back(std::move(entry));
    changed = true;
  }
  if (changed) writeFileAtomic(file, records.dump(2) + "\n");
}

std::vector<ReplacedNatGateway> earlierRunReplaced(const VpcFolderRun& run) {
  std::vector<ReplacedNatGateway> out;
  for (const auto& e : gatewayList(joinPath(run.folder(), NAT_GATEWAYS_FILE)))
    if (e.value(kReverted, Json()) != Json(true)) out.push_back(fromEntry(e));
  return out;
}

void markReplacedReverted(const std::string& folder) {
  if (Globals::dry_run) return;
  const std::string file = joinPath(folder, NAT_GATEWAYS_FILE);
  Json records = gatewayList(file);
  bool changed = false;
  for (auto& e : records)
    if (e.is_object() && e.value(kReverted, Json()) != Json(true)) {
      e[kReverted] = true;
      changed = true;
    }
  if (!changed) return;
  writeFileAtomic(file, records.dump(2) + "\n");
  RecordWrites::changed();
}

RerunNatGateways rerunNatGateways(const VpcFolderRun& run, const Json& available,
                                  const std::vector<ReplacedNatGateway>& earlier) {
  const std::vector<ReplacedNatGateway> deleted = deletedByCleanup(run);
  RerunNatGateways out;
  for (const auto& g : available) {
    const bool ours = std::any_of(earlier.begin(), earlier.end(),
                                  [&](const ReplacedNatGateway& r) { return standsForRun(g, r, deleted); });
    (ours ? out.ours : out.notOurs).push_back(g);
  }
  // One per place: an earlier run may have recorded it under an older id.
  std::vector<ReplacedNatGateway> gone;
  for (const auto& r : earlier) {
    if (r.subnet.empty() || std::any_of(out.ours.begin(), out.ours.end(), [&](const Json& g) {
          return standsForRun(g, r, deleted);
        }))
      continue;
    const auto same = std::find_if(gone.begin(), gone.end(),
                                   [&](const ReplacedNatGateway& g) { return g.id == r.id || samePlace(g, r); });
    if (same != gone.end())
      *same = r;
    else
      gone.push_back(r);
  }
  for (const auto& r : gone)
    out.gone.push_back(Json{{"NatGatewayId", r.id},
                            {"SubnetId", r.subnet},
                            {"NatGatewayAddresses", r.eip ? Json::array({Json{{"PublicIp", *r.eip}}}) : Json::array()}});
  return out;
}

std::string primarySpokeGoneWayOn(const VpcFolderRun& run, const aws::AwsClientPtr& ec2) {
  return primaryGoneWayOn(run, get_existing_exitgates(ec2, nullptr, run.vpcId()));
}

std::string notTheRunsText(const Json& gateway, const VpcFolderRun& run) {
  for (const auto& d : deletedByCleanup(run))
    if (gateway.value("NatGatewayId", Json()) != Json(d.id) && standsFor(gateway, d))
      return ": not this run's (it stands where the clean-up of this run deleted " + d.id + ")";
  return ": not this run's (its record names it as no NAT gateway the run made redundant)";
}

void cleanupExitgates(logging::Logger& log, const Json& config, SpokeCarriers carriers) {
  VpcStartOptions options;
  options.operation = VpcOperation::Cleanup;
  // As a real run: the folder is brought up to its S3 copy first, so that a
  // revert made elsewhere is seen.
  const auto start = startVpc(log, config, options);
  const VpcFolderRun& run = start->folderRun;
  const std::string& vpc = run.vpcId();
  refuseWhileRunOn(*start);
  const auto logIn = controllerLogIn(start->ca);
  // What it deletes nothing brings back: never before the mode's run, nor
  // after its revert.
  const bool finished = finishedRunRecorded(*start, run.modeId(), logIn);
  if (finished && takenOverByRunOnIt(*start, logIn)) {
    run.finish();
    return;
  }
  // The test mode's finished run, SNAT switched off since or its spoke
  // gateway deleted: nothing but the NAT gateways carries the egress.
  if (finished && run.modeId() == kNewEipAndTest) {
    const SpokeState spoke = spokeState(*start, logIn);
    if (spoke != SpokeState::SnatOn) refuseWithoutCarrier(*start, spoke);
  }
  if (!finished) {
    const bool unfinished = run.unfinishedRecorded();
    // Its spoke gateway stands with SNAT off, whether or not its run ended:
    // the rerun that switches SNAT on is the way on.
    const SpokeState spoke = run.modeId() == kNewEip ? spokeState(*start, logIn) : SpokeState::SnatOn;
    // Its run finished, and its spoke gateway was deleted since.
    if (spoke == SpokeState::SnatOff || (spoke == SpokeState::Gone && !unfinished && newEipRunRecorded(run)))
      refuseWithoutCarrier(*start, spoke);
    const std::string other = unfinished ? "" : otherFinishedMode(*start);
    const std::string why =
        unfinished ? " (its last run did not finish: " + joinPath(run.folder(), VpcFolderRun::UNFINISHED_FILE) + ")"
                   : "";
    const std::string wayOn =
        !other.empty()
            ? ", so --cleanup deletes no NAT gateway: it records the finished run of " + other +
                  ", whose clean-up is that mode's: " + Globals::trelmarkCommandOf(other, " --cleanup")
            : ", so --cleanup deletes no NAT gateway: run the mode first (" + Globals::trelmarkCommand("") +
                  "), or, where it ran elsewhere, fetch its folder with " +
                  Globals::trelmarkCommand(" --s3_download_only") + " first";
    run.log().error("**Error** " + run.folder() + " records no finished run of " + run.modeId() + " on " + vpc +
                    " (or its revert since)" + why + wayOn);
    run.refused();
  }

  // One look, just before the first deletion: the NAT gateways the run made
  // redundant, the tables whose routes use each, and what carries the VPC's
  // egress without them.
  // A NAT gateway re-created where one of the run's stood (kept or made
  // redundant) and still pending counts once it is available.
  std::vector<ReplacedNatGateway> recorded = replacedNatGateways(run);
  for (const auto& [zone, kept] : keptByZone(run)) recorded.push_back(kept);
  try {
    awaitInPlace(*start, natsWanted(recorded, deletedByCleanup(run)));
  } catch (const what_stands::LookFailed& e) {
    run.failOutsideSteps(e);
  }
  const CleanupLook look = lookBeforeCleanup(*start, replacedNatGateways(run), carriers, logIn);
  // A spoke gateway with SNAT on that stands on no address of the account
  // would carry nothing once they go: the run's own NAT gateways still
  // carry the egress, and its revert leaves them to it.
  if (!look.notCarrying.empty() && look.deleted.empty()) {
    run.log().error("**Error** " + joined(look.notCarrying, "; ") + ", so --cleanup deletes no NAT gateway: they " +
                    "still carry the egress of " + vpc + "; revert the run, which leaves the egress to them: " +
                    Globals::trelmarkCommand(" --revert") + ", then run it again: " + Globals::trelmarkCommand("") +
                    ", then --cleanup");
    run.noteAtEnd("no NAT gateway deleted");
    run.refused();
  }
  for (const auto& g : look.available)
    if (std::find(look.notOurs.begin(), look.notOurs.end(), needText(g, "NatGatewayId")) != look.notOurs.end())
      run.log().info("  NAT gateway " + needText(g, "NatGatewayId") + " left as it is" +
                     direct_road::usedByText(look.usedBy, needText(g, "NatGatewayId")) + notTheRunsText(g, run));
  for (const auto& id : look.keptByRun)
    run.log().info("  NAT gateway " + id + " left as it is" + direct_road::usedByText(look.usedBy, id) +
                   ": kept by the run in its zone");
  for (const auto& id : look.orphaned)
    run.log().warning("  NAT gateway " + id + " left as it is: " + look.keptGone.at(id) +
                      ", the NAT gateway kept in its zone that its routes were moved onto, no longer stands");
  for (const auto& id : look.left)
    run.log().warning(
        "  NAT gateway " + id + " left as it is" + direct_road::usedByText(look.usedBy, id) +
        (look.blocked.count(id) ? ": nothing else carries the egress of its tables now: " + look.blocked.at(id) +
                                      "; --cleanup deletes it once one does"
         : carriers == SpokeCarriers::OnController
             ? ": no spoke gateway of " + vpc + " has SNAT on to carry its traffic; --cleanup deletes it once one has"
             : ": this mode reaches no controller to see a spoke gateway of " + vpc +
                   " that would carry its traffic; the --cleanup of a spoke mode deletes it once one "
                   "with SNAT on carries it"));
  if (!look.carrying.empty())
    run.log().info("  spoke gateway(s) of " + vpc +
                   " with SNAT on carry the traffic of the NAT gateways that routes use: " + joined(look.carrying));

  const std::string leftNote =
      (look.left.empty() ? "" : "; left " + counted(look.left.size()) + " that routes use: " + joined(look.left)) +
      (look.keptByRun.empty() ? ""
                              : "; left " + counted(look.keptByRun.size()) +
                                    " kept by the run in their zone: " + joined(look.keptByRun)) +
      (look.notOurs.empty() ? "" : "; left " + counted(look.notOurs.size()) + " not this run's: " + joined(look.notOurs)) +
      (look.orphaned.empty() ? ""
                             : "; left " + counted(look.orphaned.size()) +
                                   " whose kept NAT gateway is gone: " + joined(look.orphaned));
  // A kept NAT gateway gone: the revert still gives its zone's tables their
  // egress back on the merged-away ones, and any deletion now would make the
  // revert refused for good.
  if (!look.orphaned.empty()) {
    run.log().error("**Error** the NAT gateway(s) kept in their zone " + joined(keptGoneIds(run, look.available, look.usedBy)) +
                    " no longer stand in " + vpc + ", so --cleanup deletes no NAT gateway: " +
                    keptGoneWayOn(run, start->ec2, look.available, look.usedBy, look.orphaned));
    run.noteAtEnd("no NAT gateway deleted" + leftNote + runDeletionsText(*start, look, {}, {}) +
                  tablesOnNothing(*start, recorded, deletedByCleanup(run)));
    run.refused();
  }
  std::vector<std::string> done, asked;
  try {
    for (const auto& id : look.deleted) {
      recordDeletion(run, look.gateways.at(id));
      delete_exitgates(start->ec2, run.vpcId(), {id}, &asked);
      done.push_back(id);
    }
  } catch (const std::exception& e) {
    // One whose deletion AWS took and whose wait failed is deleting: named
    // so, and by the next clean-up among those the run's clean-ups deleted.
    std::vector<std::string> deleting, notDeleted;
    for (const auto& id : look.deleted) {
      if (std::find(done.begin(), done.end(), id) != done.end()) continue;
      (std::find(asked.begin(), asked.end(), id) != asked.end() ? deleting : notDeleted).push_back(id);
    }
    std::string deletions;
    try {
      deletions = runDeletionsText(*start, look, done, deleting);
    } catch (const std::exception& again) {
      run.log().warning("  the look at what the clean-ups of this run deleted failed: " + std::string(again.what()));
    }
    run.noteAtEnd("deleted " + counted(done.size()) + (done.empty() ? "" : ": " + joined(done)) +
                  (deleting.empty() ? ""
                                    : "; asked AWS to delete " + counted(deleting.size()) +
                                          ", still deleting when the wait for its deletion failed: " + joined(deleting)) +
                  (notDeleted.empty() ? "" : "; not deleted " + counted(notDeleted.size()) + ": " + joined(notDeleted)) +
                  leftNote + deletions + "; rerun --cleanup once the cause is mended: " +
                  Globals::trelmarkCommand(" --cleanup"));
    run.wayOnNamed();
    run.fail(e);
  }
  if (!look.anyStands) {
    run.noteAtEnd("no NAT gateway stands in " + vpc + runDeletionsText(*start, look, done, {}) +
                  tablesOnNothing(*start, recorded, deletedByCleanup(run)));
  } else {
    run.noteAtEnd((Globals::dry_run ? "would delete " : "deleted ") + counted(look.deleted.size()) +
                  (look.deleted.empty() ? "" : ": " + joined(look.deleted)) + leftNote +
                  runDeletionsText(*start, look, done, {}) + tablesOnNothing(*start, recorded, deletedByCleanup(run)));
  }
  run.finish();
}

void refuseRevertAfterCleanup(const VpcStart& start, RevertTakes takes, SpokeCarriers carriers) {
  const VpcFolderRun& run = start.folderRun;
  const std::string& vpc = run.vpcId();
  const std::vector<ReplacedNatGateway> replaced = replacedNatGateways(run);
  const std::vector<ReplacedNatGateway> deleted = deletedByCleanup(run);
  // One re-created by hand in its place and still pending counts once it is
  // available; one that failed is never taken, and the refusal names it.
  const std::map<std::string, what_stands::NatSeen> failed = failedOnes(awaitInPlace(start, natsWanted(replaced, deleted)));
  const Json live = direct_road::liveNatGateways(start.ec2, vpc);
  const auto stands = [&](const std::string& id) {
    return std::any_of(live.begin(), live.end(), [&](const Json& g) { return g.value("NatGatewayId", Json()) == Json(id); });
  };
  // What stands where a clean-up of the run deleted one is not the run's:
  // once it deleted one, whatever stands there now, the revert is refused.
  std::vector<ReplacedNatGateway> gone;
  std::vector<std::string> goneIds, byCleanup, byHand;
  for (const auto& r : replaced) {
    const bool standing = std::any_of(live.begin(), live.end(), [&](const Json& g) { return standsForRun(g, r, deleted); });
    if (standing || std::find(goneIds.begin(), goneIds.end(), r.id) != goneIds.end()) continue;
    // One per subnet and address: the record of an earlier run names the
    // same place under an older id, and the latest names it now.
    const auto earlier = std::find_if(gone.begin(), gone.end(), [&](const ReplacedNatGateway& g) { return samePlace(g, r); });
    if (earlier != gone.end()) {
      *earlier = r;
    } else {
      gone.push_back(r);
    }
  }
  for (const auto& r : gone) {
    goneIds.push_back(r.id);
    const bool cleaned = std::any_of(deleted.begin(), deleted.end(), [&](const ReplacedNatGateway& d) {
      return !stands(d.id) && (d.id == r.id || samePlace(d, r));
    });
    (cleaned ? byCleanup : byHand).push_back(r.id);
  }
  const bool spokes = takes == RevertTakes::SpokeGateways;
  if (gone.empty() && (!spokes || !get_existing_exitgates(start.ec2, nullptr, vpc).empty())) {
    if (spokes) refuseTablesOnNothing(start, replaced, live);
    forgetUndeleted(run, live);
    return;
  }

  const auto logIn = controllerLogIn(start.ca);
  const CleanupLook look = lookBeforeCleanup(start, replaced, carriers, logIn);
  std::string what = gone.empty() ? "no NAT gateway stands in " + vpc : goneText(goneIds, vpc);
  if (!byCleanup.empty() && !byHand.empty())
    what += " (" + joined(byCleanup) + " deleted by the clean-up of this run, " + joined(byHand) + " outside this tool)";
  std::vector<std::string> failedText;
  for (const auto& id : goneIds)
    if (failed.count(id))
      failedText.push_back("NAT gateway " + id + " " + what_stands::whyNot(failed.at(id)) + ", which no revert takes");
  if (!failedText.empty()) what += " (" + joined(failedText, "; ") + ")";
  const std::vector<std::string> keptGone = keptGoneIds(run, live, look.usedBy);
  const SpokeState spoke = spokes ? spokeState(start, logIn) : SpokeState::SnatOn;
  const std::string why =
      spokes ? (spoke == SpokeState::SnatOn ? "the spoke gateways carry its egress now, and the revert would take them down"
                                            : "the revert cannot give it its NAT gateways back")
      : keptGone.empty() ? "their routes stay on the NAT gateway kept in their zone, and the revert cannot move them back"
                         : "the revert cannot move their routes back";
  // The clean-up's way on only where it would still delete one of the run's.
  const std::string cleanupWay = !look.deleted.empty() && finishedRunRecorded(start, run.modeId(), logIn)
                                     ? "finish the clean-up instead (it deletes " + joined(look.deleted) +
                                           "): " + Globals::trelmarkCommand(" --cleanup")
                                     : "";
  // Deleted by hand alone: re-created on its subnet and address, each
  // stands for the recorded one again, and the revert goes on.
  // The routes the operator put on a re-created one that failed go onto the
  // next one as well.
  std::map<std::string, std::vector<std::string>> usedBy = look.usedBy;
  for (const auto& [id, seen] : failed) {
    const auto onFailed = look.usedBy.find(seen.id);
    if (onFailed == look.usedBy.end()) continue;
    std::vector<std::string>& tables = usedBy[id];
    for (const auto& table : onFailed->second)
      if (std::find(tables.begin(), tables.end(), table) == tables.end()) tables.push_back(table);
  }
  const std::string recreate = byCleanup.empty() && !gone.empty() ? recreateText(start.ec2, gone, usedBy) : "";
  // The routes the preparation's step 2 removed stay removed only where no
  // revert follows: the way back re-creates and reverts, which puts them back.
  const std::vector<std::string> removed = removedRoutes(run, start.ec2);
  const std::string stayRemoved =
      removed.empty() ? ""
                      : "the NAT routes its step 2 removed stay removed (add them again by hand where they are "
                        "wanted): " + joined(removed);
  std::string wayOn;
  if (!recreate.empty()) {
    wayOn = "the way back: re-create " + recreate + ", then revert, which takes each for the one the run recorded: " +
            Globals::trelmarkCommand(" --revert") +
            (cleanupWay.empty() ? ""
                                : "; or, to keep the run, " + cleanupWay +
                                      (stayRemoved.empty() ? "" : ", after which " + stayRemoved));
  } else if (!cleanupWay.empty()) {
    wayOn = cleanupWay;
  } else if (spoke != SpokeState::SnatOn) {
    // No spoke gateway carries the egress: the NAT gateways that stand do.
    std::vector<std::string> carrying;
    for (const auto& g : look.available)
      if (look.usedBy.count(needText(g, "NatGatewayId"))) carrying.push_back(needText(g, "NatGatewayId"));
    const std::string name = start.ca.text("spoke_gw_name");
    const bool off = spoke == SpokeState::SnatOff;
    wayOn = "no NAT gateway the clean-up would delete is left, so this tool can no longer revert this run of " +
            run.modeId() + ": spoke gateway " + name + " of " + vpc + (off ? " has SNAT off" : " no longer stands") +
            ", so " + (carrying.empty() ? "no NAT gateway carries" : "the NAT gateways " + joined(carrying) + " carry") +
            " the egress of " + vpc + "; " +
            (off ? "switch SNAT on for " + name + " on the controller"
                 : "deploy " + name + " again on the controller, with SNAT on") +
            " for the spoke gateways to carry it";
  } else if (const gates::Carriers carriers = spokes ? gates::readCarriers(start.ec2, vpc, live) : gates::Carriers{};
             spokes && !carriers.noneWithSnat() && !carriers.whyNot(vpc).empty()) {
    // SNAT on, on an address that is not the account's: nothing carries it.
    wayOn = "no NAT gateway the clean-up would delete is left, so this tool can no longer revert this run of " +
            run.modeId() + ": " + carriers.whyNot(vpc) + ", so nothing carries the egress of " + vpc +
            "; deploy " + start.ca.text("spoke_gw_name") +
            " again on the controller on an Elastic IP the account holds, with SNAT on, for the spoke gateways to "
            "carry it";
  } else {
    wayOn = "no NAT gateway the clean-up would delete is left, so this tool can no longer revert this run of " +
            run.modeId() +
            (spokes ? ": its spoke gateways stay and carry the egress of " + vpc
             : keptGone.empty()
                 ? ": " + vpc + " stays on the NAT gateway kept in each zone"
                 : ": the NAT gateway(s) kept in their zone " + joined(keptGone) + " no longer stand in " + vpc);
  }
  if (recreate.empty() && !stayRemoved.empty()) wayOn += "; " + stayRemoved;
  if (!byHand.empty() && byCleanup.empty()) {
    std::cout << "**Error** a NAT gateway of the run was deleted outside this tool, rollback is not allowed!"
              << std::endl;
    run.log().error("**Error** " + what + ": deleted outside this tool, not by a clean-up of this run; " + why + "; " +
                    wayOn);
  } else {
    std::cout << "**Error** cleanup has been done, rollback is not allowed!" << std::endl;
    run.log().error("**Error** " + what + ": " + why + "; " + wayOn);
  }
  run.refused();
}

std::vector<std::string> natGatewaysOfBackups(const std::string& folder) {
  const std::string rt = joinPath(folder, "rt");
  if (!isDirectory(rt)) return {};
  Json tables = Json::array();
  for (const auto& name : regularFileNames(rt)) {
    Json table = Json::parse(readFile(joinPath(rt, name)));
    // A route that was dead already at the backup names no NAT gateway of the run.
    Json routes = Json::array();
    for (const auto& r : table.value("Routes", Json::array()))
      if (r.value("State", Json()) != Json("blackhole")) routes.push_back(r);
    table["Routes"] = std::move(routes);
    tables.push_back(std::move(table));
  }
  std::vector<std::string> out;
  for (const auto& [id, tablesOf] : direct_road::tablesUsing(tables)) out.push_back(id);
  return out;
}

}  // namespace trelmark
