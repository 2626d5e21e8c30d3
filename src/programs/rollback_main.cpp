// The rollback program's entry and main flow.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <set>

#include "aws/client.h"
#include "aws/session.h"
#include "lib/direct_road.h"
#include "lib/exitgate_backup.h"
#include "lib/gates.h"
#include "lib/gone_tables.h"
#include "lib/kept_addresses.h"
#include "lib/road_backups.h"
#include "lib/road_record.h"
#include "lib/run_look.h"
#include "lib/way_book.h"
#include "lib/what_stands.h"
#include "package/console.h"
#include "package/core_dumps.h"
#include "package/exceptions.h"
#include "package/files.h"
#include "package/folder_lock.h"
#include "package/interrupt.h"
#include "package/values.h"
#include "package/vpc_lock.h"
#include "programs/argparse.h"
#include "programs/rollback.h"
#include "programs/rollback_backups.h"

namespace trelmark::rollback {
namespace {

using kept_addresses::addressText;
using kept_addresses::KeptAddresses;
using kept_addresses::natGatewaysIn;
using kept_addresses::onAllocation;
using kept_addresses::textOf;

// The rollback as the checks of the kept Elastic IPs name it.
const kept_addresses::Undoer& rollbackUndoer() {
  static const kept_addresses::Undoer undoer{"rollback", "the road", "run rollback again",
                                             [](const std::string& line) { printTimestamped(line); }};
  return undoer;
}

// The NAT backups as the checks of the kept Elastic IPs read them.
std::vector<kept_addresses::BackedUpNat> backedUp(const std::vector<NatBackup>& nats) {
  return {nats.begin(), nats.end()};
}

// The road's record keeps the spoke this rollback re-creates ({"gw_name",
// "public_ip"}), written before its creation, so that a rerun knows it for
// the backed-up spoke on its new address.
constexpr const char* kRestoredSpoke = "restored_spoke";

argparse::Argument option(std::string flag, std::string help, bool required, Json dflt = nullptr) {
  argparse::Argument a;
  a.flags = {std::move(flag)};
  a.help = std::move(help);
  a.required = required;
  a.defaultValue = std::move(dflt);
  return a;
}

argparse::ArgumentParser buildParser(const std::string& prog) {
  argparse::ArgumentParser p(prog, "Restore route tables from backup");
  p.setEpilog(
      "Undoes, for one VPC, what trelmark without --yaml_file (the direct road)\n"
      "did, from the backups of that road's run in <backupdir>/<vpc>/{rt,exitgate,gw}\n"
      "(set aside under <backupdir>/<vpc>/set_aside once undone):\n"
      "the route tables, the NAT gateways on their Elastic IPs and the earlier\n"
      "spoke gateway with its HA gateway.\n"
      "\n"
      "Without --controller-password (or with an empty one) it asks\n"
      "  Enter Quillvane Controller Password: \n"
      "and reads the password without echo; it asks nothing else.\n"
      "\n"
      "A mode's run (trelmark --yaml_file FILE) is not undone here: revert it with\n"
      "  trelmark --yaml_file FILE --revert\n");
  p.addArgument(option("--backupdir", "Directory to look for backups in, defaults to backups", false, "backups"));
  p.addArgument(option("--controller-ip", "Controller IP", true));
  p.addArgument(option("--controller-user", "Controller user", true));
  p.addArgument(option("--controller-password", "Controller password", false));
  p.addArgument(option("--profile", "AWS Credentials Profile Name", true));
  p.addArgument(option("--region", "Region", true));
  p.addArgument(option("--vpc", "Rollback this VPC", true));
  return p;
}

// Pending or available NAT gateways of the VPC by id.
std::map<std::string, Json> standingNatGateways(const std::string& vpc, const aws::AwsClientPtr& ec2) {
  std::map<std::string, Json> out;
  for (const auto& g : natGatewaysIn(vpc, Json::array({"pending", "available"}), ec2))
    out[needText(g, "NatGatewayId")] = g;
  return out;
}

// The road's backups are under the --backupdir it ran with, relative to the
// directory it ran in unless given as an absolute path: the line names the
// one this rollback looked in (<backupdir>/<vpc>/exitgate) and the way on.
// Where it holds no folder of the VPC, a road that stopped before its first
// change (it makes the folder right before) looks the same.
void sayWhereBackupsWereSought(const std::string& natFolder) {
  const std::filesystem::path folder = std::filesystem::path(natFolder).parent_path();
  const std::filesystem::path backupdir = folder.parent_path();
  std::cerr << "Looked in --backupdir " << backupdir.string() << " ("
            << std::filesystem::absolute(backupdir).lexically_normal().string()
            << "): run rollback with the --backupdir the road ran with (its default, backups, is under the directory "
               "the road ran in)"
            << (isDirectory(folder.string())
                    ? ""
                    : "; it holds no folder " + folder.filename().string() +
                          ": if the road ran with this --backupdir, it stopped before its first change (such a road "
                          "makes no folder) and there is nothing to undo")
            << std::endl;
}

// A road whose record stands in the folder and that stopped before it backed
// up anything (no NAT gateway deleted yet) is gone on with by its rerun,
// which takes over what it left: the --backupdir is the right one.
bool rerunOfRoadGoesOn(const std::optional<RoadRecord>& record) {
  return record && !record->road().empty() && record->rolledBack().empty() && !record->complete() &&
         record->state(RoadRecord::kNatGatewaysDeleted).empty();
}

// The way back of every saved NAT-gateway route, by the gateway it used: its
// gateway backed up (it is re-created) or still standing (a road stopped
// before deleting it). A gateway neither backed up nor standing was gone
// before the road, which deletes only gateways it backed up: with a record
// that names its backups, that shows; without one (an earlier version's), a
// route AWS showed as a blackhole when it was saved does. Such a route stays
// as it is, named once. Without a way back for another route the rollback
// changes nothing: "No backups found" when the road backed up no NAT
// gateway, else not enough of them.
RouteGateways wayBack(const std::vector<SavedTable>& tables, const std::vector<NatBackup>& nats,
                      const std::map<std::string, Json>& standing, const std::string& natFolder, bool namedBackups,
                      const std::optional<RoadRecord>& record) {
  RouteGateways gateways;
  for (const auto& n : nats) gateways.own.insert(n.ids.begin(), n.ids.end());
  for (const auto& [id, g] : standing) gateways.own.insert(id);
  bool anyRoute = false, everyWayBack = true;
  for (const auto& t : tables) {
    for (const auto& r : t.table["Routes"]) {
      if (!r.contains("NatGatewayId") || !r["NatGatewayId"].is_string()) continue;
      const std::string id = r["NatGatewayId"].get<std::string>();
      if (!gateways.own.count(id) && (namedBackups || r.value("State", Json()) == Json("blackhole"))) {
        gateways.gone.insert(id);
        const std::string key = direct_road::destinationKey(r);
        printTimestamped("route " + (key.empty() ? "None" : r[key].get<std::string>()) + " in " + t.id +
                         " goes to " + id + ", which was gone before the road");
        continue;
      }
      anyRoute = true;
      everyWayBack = everyWayBack && gateways.own.count(id);
    }
  }
  if (nats.empty() && (!anyRoute || !everyWayBack)) {
    std::cerr << "No backups found in " << natFolder << std::endl;
    const std::string folder = std::filesystem::path(natFolder).parent_path().string();
    if (rerunOfRoadGoesOn(record) && !anyRoute) {
      std::cerr << record->path() << " shows a road on " << record->vpc()
                << " that stopped before it backed up anything, so rollback has nothing to undo: rerun the road "
                   "with the same options to go on from where it stopped (it takes over the temporary NAT gateways "
                   "it left)"
                << std::endl;
    } else if (!record && !anyRoute && isDirectory(folder)) {
      // A road makes the folder right before its first change; one that
      // stopped before that change leaves it as it found it.
      std::cerr << folder << " holds no record and no backups of a road: a road on "
                << std::filesystem::path(folder).filename().string()
                << " that stopped before its first change leaves it so, and rollback has nothing to undo" << std::endl;
    } else {
      sayWhereBackupsWereSought(natFolder);
    }
    throw ProcessExit{1};
  }
  if (!everyWayBack) {
    std::cout << "Not enough NAT gateway backups found" << std::endl;
    throw ProcessExit{1};
  }
  return gateways;
}

// Which gateways are the road's: those its record shows it created, on the
// run's Elastic IPs; without a road's record (an earlier version's road), a
// gateway on an Elastic IP of its backups. `addresses` are the backups'.
Ownership ownershipOf(const std::optional<RoadRecord>& record, const std::set<std::string>& addresses) {
  Ownership own;
  own.recorded = record && !record->road().empty();
  if (own.recorded) {
    for (const auto& name : record->createdGateways()) own.created.insert(name);
    const Json eips = record->get("eips");
    if (eips.is_array())
      for (const auto& ip : eips)
        if (ip.is_string()) own.addresses.insert(ip.get<std::string>());
  } else {
    own.addresses = addresses;
  }
  if (record) {
    Json restored = record->get(kRestoredSpoke);
    if (!restored.is_object()) restored = Json::object();
    own.restoredName = optionalText(restored, "gw_name").value_or("");
    own.restoredIp = optionalText(restored, "public_ip").value_or("");
  }
  return own;
}

// The names of the spoke gateways a greenfield road deploys: its records'
// and, with the road's record, the one it planned and those it created.
std::vector<std::string> greenfieldNames(const std::optional<RoadRecord>& record, std::vector<std::string> names) {
  auto add = [&](const std::string& name) {
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  };
  if (!record || record->road().empty()) return names;
  if (record->road() == "greenfield") {
    if (const OptText name = optionalText(record->plan(), "gw_name"))
      add(direct_road::checkedFileName(*name, "spoke gateway name"));
  }
  for (const auto& name : record->createdGateways())
    if (!endsWith(name, "-hagw")) add(direct_road::checkedFileName(name, "spoke gateway name"));
  return names;
}

// A record that names its backups shows the tables there are: none named, no
// table to restore.
std::vector<std::string> routeTableIds(const std::string& folder, const std::vector<std::string>& files,
                                       bool namedBackups) {
  if (!namedBackups && !isDirectory(folder)) throw std::runtime_error("no route-table backups in " + folder);
  std::vector<std::string> ids;
  for (const auto& name : files)
    if (endsWith(name, ".txt") && !direct_road::isLaterBackup(name)) ids.push_back(name.substr(0, name.size() - 4));
  return ids;
}

// The NAT gateway of `gateways` (a listing of the VPC's) on the allocation:
// the original one, or one that an earlier rollback made. None for "".
std::optional<Json> natGatewayOn(const std::string& allocation, const Json& gateways) {
  if (allocation.empty()) return std::nullopt;
  for (const auto& g : gateways)
    if (onAllocation(g, allocation)) return g;
  return std::nullopt;
}

// The gateway's transit gateway as the controller shows it; "" when none.
std::string transitOf(const std::optional<Json>& info) { return textOf(info, "transit_gw_name"); }

// The set-aside folder of a finished road that a later road set aside:
// moved back into place, its run is the one rollback undoes. "" when `run`
// has none.
std::string finishedSetAside(const RunBackups& set, const std::string& run) {
  for (const auto& dir : set.setAsideFolders())
    if (RunBackups::runIdOf(dir) == run &&
        dir.compare(dir.rfind('/') + 1, std::string::npos, std::string(RunBackups::kFinished) + "-" + run) == 0)
      return dir;
  return "";
}

// The Elastic IPs (by allocation) that the rollback of a finished road set
// aside in the folder re-creates its NAT gateways on, with that road's run
// id: released, they would be gone for that way back.
std::map<std::string, std::string> neededBySetAsideRoads(const RunBackups& set) {
  std::map<std::string, std::string> out;
  for (const auto& dir : set.setAsideFolders()) {
    const std::string run = RunBackups::runIdOf(dir);
    if (finishedSetAside(set, run) != dir || !isDirectory(dir + "/exitgate")) continue;
    for (const auto& name : regularFileNames(dir + "/exitgate")) {
      if (!endsWith(name, ".txt")) continue;
      try {
        const kept_addresses::BackedUpNat n = kept_addresses::backedUpNat(dir + "/exitgate/" + name);
        out[n.allocation] = run;
        for (const auto& a : n.secondary) out[a] = run;
      } catch (const std::exception&) {
        // Not a backup that rollback could re-create a NAT gateway from.
      }
    }
  }
  return out;
}

// What the rollback does not undo, for the operator to remove by hand: the
// road's own temporary NAT gateways with their Elastic IPs (and the runs that
// made them, in `runs`; those of a later run that gave the road its place
// back, one of `stopped`, named with it), the road's Elastic IPs on no NAT
// gateway, and the spoke gateways of this VPC of a greenfield record's name
// that it left standing. Temporaries that still carry the
// tables of a finished road set aside by a later one name that road's way
// back (its files moved back into place, then rollback) once this rollback
// `finishes`: an unfinished one keeps its own run in that place.
std::string leftInPlace(const RunBackups& set, const std::vector<std::string>& spokes, const aws::AwsClientPtr& ec2,
                        bool finishes, const Json& stopped, Json& runs) {
  const std::string& vpc = set.vpc();
  std::vector<std::string> temporary, waysBack;
  runs = Json::array();
  // A temporary that routes still use is named with their tables: it is
  // their egress, not one to remove.
  const auto usedBy = direct_road::tablesUsing(direct_road::vpcRouteTables(ec2, vpc));
  for (const auto& g : natGatewaysIn(vpc, Json::array({"pending", "available"}), ec2)) {
    if (!direct_road::isRoadTemporary(g, vpc)) continue;
    const std::string id = needText(g, "NatGatewayId");
    const Json run = direct_road::roadRunId(g, vpc);
    // Each with its Elastic IP and allocation: what the mode that finds it
    // left, and an operator tidying up, need to release it.
    std::vector<std::string> on;
    for (const auto& a : g.value("NatGatewayAddresses", Json::array()))
      if (a.is_object() && a.value("AllocationId", Json()).is_string())
        on.push_back(addressText(a.value("PublicIp", Json()).is_string() ? a["PublicIp"].get<std::string>() : "",
                                 a["AllocationId"].get<std::string>()));
    // One plain clause each: what it is, then whether it may go.
    temporary.push_back("the temporary NAT gateway " + direct_road::roadUse(g, vpc) + " (" + id + ")" +
                        (on.empty() ? "" : " on Elastic IP " + joined(on, " and ")) +
                        (std::find(stopped.begin(), stopped.end(), run) == stopped.end()
                             ? ""
                             : " of run " + run.get<std::string>() + ", which changed nothing a rollback restores") +
                        (usedBy.count(id) ? direct_road::usedByText(usedBy, id) +
                                                ": their egress, not to remove while they use it"
                                          : ": no route uses it"));
    if (std::find(runs.begin(), runs.end(), run) == runs.end()) runs.push_back(run);
    const std::string dir = finishes && usedBy.count(id) ? finishedSetAside(set, run) : "";
    if (!dir.empty() && std::find(waysBack.begin(), waysBack.end(), dir) == waysBack.end()) waysBack.push_back(dir);
  }
  std::sort(temporary.begin(), temporary.end());
  std::string line = "Left in place: " + (temporary.empty() ? "no temporary NAT gateway" : joined(temporary, "; "));
  for (const auto& dir : waysBack)
    line += "; the routes on the temporaries of run " + RunBackups::runIdOf(dir) +
            " go back on the VPC's NAT gateways by that road's rollback: move the record and backups in " + dir +
            " back into " + set.folder() + ", then run rollback";
  for (const auto& name : spokes)
    line += "; spoke gateway " + name + " of " + vpc + ", on none of the NAT gateways' Elastic IPs";
  // A road stopped before it put its addresses on NAT gateways leaves them
  // on none.
  for (const auto& a : direct_road::unused_addresses(ec2, vpc)) {
    const std::string allocation = needText(a, "AllocationId");
    line += "; Elastic IP " + needText(a, "PublicIp") + " (" + allocation + ") of run " +
            direct_road::roadRunId(a, vpc) +
            ", on no NAT gateway: release it with aws ec2 release-address --allocation-id " + allocation;
  }
  return line;
}

// A run whose rollback finished is set aside (here, when the rollback that
// finished it was cut short before that); with no run in the folder, one line
// names the run set aside last. True when there is nothing to roll back.
bool nothingToRollBack(const RunBackups& set, const std::optional<RoadRecord>& record) {
  std::string last;
  if (record && record->rolledBack() == RoadRecord::kDone) {
    last = set.setAside(RunBackups::kRolledBack, record->runId());
  } else if (record || set.holdsBackups()) {
    return false;
  }
  if (last.empty()) last = set.lastSetAside();
  // Nothing here and nothing set aside: "No backups found" says so.
  if (last.empty()) return false;
  std::cout << "Nothing to roll back in " << set.folder() << ": the last run set aside, " << RunBackups::runIdOf(last)
            << ", is in " << last << std::endl;
  return true;
}

// Every backup the record names is in the folder: a run is rolled back from
// its own backups whole, or not at all.
void requireRunBackups(const RunBackups& set, const RoadRecord& record) {
  const std::vector<std::string> missing = set.missingBackups(record);
  if (missing.empty()) return;
  throw std::runtime_error("the backups " + joined(missing) + " that " + record.path() +
                           " names are missing; put them back and run rollback again");
}

// The spoke a replacing road replaced, by its record; none for another road.
OptText replacedSpoke(const RoadRecord& record) {
  if (record.road() != "replacing") return std::nullopt;
  const OptText name = optionalText(record.plan(), "old_spoke");
  if (name) direct_road::checkedFileName(*name, "spoke gateway name");
  return name;
}

// The public IP an accepted creation's reply gives, when its results are the
// gateway's record; "" when they are a text.
std::string addressInReply(const Json& reply) {
  const Json results = reply.value("results", Json());
  return results.is_object() ? textOf(results, "public_ip") : "";
}

// One rollback: the VPC, its backup set and the run's record, and the
// peers.
struct Rollback {
  std::string vpc, account;
  RunBackups set;
  aws::AwsClientPtr ec2;
  std::optional<RoadRecord> record;
  std::string url, CID, user, password;
};

// What the rollback restores from, read and checked before its first change.
struct Saved {
  bool recorded = false;  // the road's record decides
  std::vector<NatBackup> nats;
  std::vector<SavedTable> tables;
  std::map<std::string, Json> standing;  // the VPC's pending or available NAT gateways by id
  RouteGateways gateways;                // the saved routes' gateways by their way back
  std::optional<SpokeBackup> spoke;
  GreenfieldRecords greenfield;
  std::vector<gone_tables::GoneTable> goneTables;  // backed up, deleted since: skipped
  // NAT gateways that routes use and that did not stand when the rollback
  // began (gone before the road, or a temporary deleted since): the gate
  // judges only what the rollback itself would take down.
  std::set<std::string> goneAtStart;
};

// What it does, decided before its first change.
struct Plan {
  std::vector<KeptAddresses> kept;           // per NAT backup: the addresses it comes back on
  std::vector<std::optional<Json>> running;  // per NAT backup: the gateway on its first address already
  Ownership ownership;
  SpokePlan spokes;
  std::vector<std::string> deleting;  // NAT gateways on the backups' addresses, being deleted: waited for
  RoadLeft left;                      // where the road left the routes it moved
  std::set<std::string> routed;       // NAT gateways that routes use, the road's temporaries aside
};

// The road's temporaries of this VPC that stand and the one each backed-up
// NAT gateway's routes went to: the second of the record's Elastic IPs was on
// the gateway whose routes went to the second temporary, every other one's to
// the first. The record names the two the run used, taken over from an
// earlier run or not; one of an earlier version, those of its run by their
// tag, temp-gw1 and temp-gw2. A road that moved no route yet left them where
// they were.
RoadLeft roadLeft(const Rollback& r, const Saved& saved) {
  RoadLeft left;
  if (r.record && !r.record->done(RoadRecord::kRoutesMoved)) return left;
  const Json used = r.record ? r.record->get(RoadRecord::kTemporaryNatGateways) : Json();
  const bool named = used.is_array() && used.size() == 2 && used[0].is_string() && used[1].is_string();
  std::array<std::string, 2> carrying;  // of every NAT gateway but the second, of the second
  for (const auto& g : natGatewaysIn(r.vpc, Json::array({"pending", "available"}), r.ec2)) {
    if (!direct_road::isRoadTemporary(g, r.vpc)) continue;
    const Json id = g["NatGatewayId"];
    int place = -1;
    if (named) {
      place = id == used[0] ? 0 : id == used[1] ? 1 : -1;
    } else if (!r.record || direct_road::roadRunId(g, r.vpc) == r.record->runId()) {
      const std::string use = direct_road::roadUse(g, r.vpc);
      place = use == "temp-gw1" ? 0 : use == "temp-gw2" ? 1 : 2;
    }
    if (place < 0) continue;
    left.temporaries.push_back(needText(g, "NatGatewayId"));
    if (place < 2) carrying[place] = left.temporaries.back();
  }
  const Json eips = r.record ? r.record->get("eips") : Json();
  if (!eips.is_array() || eips.size() != 2) return left;
  for (const auto& n : saved.nats) {
    const std::string& temporary = carrying[Json(n.ip) == eips[1] ? 1 : 0];
    if (n.ip.empty() || temporary.empty()) continue;
    for (const auto& id : n.ids) left.on[id] = temporary;
  }
  return left;
}

// The controller's record of the gateway of that name when it is in this
// VPC: a look-up that decides a change takes a gateway of another VPC for
// none.
std::optional<Json> inThisVpc(const Rollback& r, const std::string& name) {
  return direct_road::gateway_in_vpc(r.url, r.CID, r.user, r.password, name, r.vpc);
}

// The options, the AWS session and the VPC.
Rollback openRollback(const Json& ns) {
  const std::string vpc = ns["vpc"].get<std::string>();
  // The VPC id names the backup folder, which one process at a time uses;
  // without the folder there is nothing to roll back, and no folder to lock.
  // The VPC is this machine's one run's either way, before the password is
  // asked for.
  direct_road::checkedVpcOption(vpc);
  const std::string region = ns["region"].get<std::string>();
  const aws::AwsSession session = aws::AwsSession::fromDefaultChain(ns["profile"].get<std::string>());
  const std::string account = direct_road::callerAccount(session.client("sts", region));
  Rollback r{vpc,
             account,
             RunBackups(ns["backupdir"].get<std::string>(), vpc),
             session.client("ec2", region),
             std::nullopt,
             "",
             "",
             ns["controller_user"].get<std::string>(),
             ""};
  // Another region's or account's VPC has nothing of this road to undo.
  direct_road::requireVpc(r.ec2, vpc, account, region);
  return r;
}

void logIn(Rollback& r, const Json& ns) {
  const Json& given = ns["controller_password"];
  r.password = given.is_string() && !given.get<std::string>().empty()
                   ? given.get<std::string>()
                   : readPassword("Enter Quillvane Controller Password: ");
  const std::string controllerIp = ns["controller_ip"].get<std::string>();
  r.url = "https://" + controllerIp + "/v1/api";
  r.CID = direct_road::get_quillvane_cid(controllerIp, r.user, r.password);
}

// Before the first change: the run is whole (every backup its record names is
// there) and can be set aside once undone.
void requireRunIntact(const Rollback& r) {
  if (!r.record) return;
  requireRunBackups(r.set, *r.record);
  r.set.requireSetAsidePossible(RunBackups::kRolledBack, r.record->runId());
}

// A backup of another VPC (copied in by hand) stops the rollback before any
// change: restoring it would change that VPC, or this one from another's
// state.
void requireThisVpc(const Rollback& r, const std::vector<std::string>& tableFiles, const Saved& saved) {
  for (size_t i = 0; i < saved.tables.size(); ++i) {
    const std::string of = textOf(saved.tables[i].table, "VpcId");
    if (of != r.vpc)
      throw std::runtime_error("route-table backup " + tableFiles[i] + " is of " + (of.empty() ? "no VPC" : of) +
                               ", not of " + r.vpc + ": move it out of the folder and run rollback again");
  }
  for (const auto& n : saved.nats) {
    Json subnets = Json::array();
    try {
      subnets = r.ec2->paginate("DescribeSubnets", Json{{"SubnetIds", Json::array({n.subnet})}}, "Subnets");
    } catch (const aws::AwsError& e) {
      if (e.code() != "InvalidSubnetID.NotFound") throw;
    }
    const std::string of = subnets.empty() ? "" : textOf(subnets.front(), "VpcId");
    if (of != r.vpc)
      throw std::runtime_error("NAT gateway backup " + n.file + " is in subnet " + n.subnet +
                               (of.empty() ? ", which AWS does not know" : " of " + of) + ", not in " + r.vpc +
                               ": move it out of the folder and run rollback again");
  }
}

// A backed-up table deleted since (its subnets moved to another table by
// hand) has nothing to restore onto: named before the first change and
// left out of the restore, and the last line names it again.
void skipGoneTables(const Rollback& r, Saved& saved) {
  std::vector<Json> backedUp;
  for (const auto& t : saved.tables) backedUp.push_back(t.table);
  saved.goneTables = gone_tables::gone(backedUp, direct_road::vpcRouteTables(r.ec2, r.vpc));
  for (const auto& g : saved.goneTables) printTimestamped(gone_tables::line(g, r.vpc));
  std::erase_if(saved.tables, [&](const SavedTable& t) { return gone_tables::holds(saved.goneTables, t.id); });
}

// Every backup the rollback restores from, the run's own only, each of this
// VPC; the NAT gateways' first, so that a VPC without backups is told so in
// those words.
Saved readBackups(const Rollback& r) {
  Saved saved;
  const RunBackups& set = r.set;
  saved.recorded = r.record && !r.record->road().empty();
  if (r.record) {
    const std::vector<std::string> unnamed = set.unnamedFiles(*r.record);
    if (!unnamed.empty())
      printTimestamped("Not read, as " + r.record->path() + " does not name them: " + joined(unnamed));
  }
  const std::string natFolder = set.path("exitgate"), rtFolder = set.path("rt");
  saved.nats = loadNatBackups(natFolder, set.runBackups(r.record, "exitgate"), saved.recorded);
  // A road writes its route-table backups before any other.
  std::vector<std::string> tableFiles;
  const bool namedBackups = r.record && r.record->namesBackupsFirst();
  if (isDirectory(rtFolder) || !saved.nats.empty()) {
    const std::vector<std::string> files = set.runBackups(r.record, "rt");
    const std::vector<std::string> ids = routeTableIds(rtFolder, files, namedBackups);
    saved.tables = load_way_books(ids, rtFolder, files);
    for (const auto& id : ids) tableFiles.push_back(joinPath(rtFolder, id + ".txt"));
  }
  requireThisVpc(r, tableFiles, saved);
  skipGoneTables(r, saved);
  saved.standing = standingNatGateways(r.vpc, r.ec2);
  for (const auto& [nat, tables] : direct_road::tablesUsing(direct_road::vpcRouteTables(r.ec2, r.vpc)))
    if (!saved.standing.count(nat)) saved.goneAtStart.insert(nat);
  saved.gateways = wayBack(saved.tables, saved.nats, saved.standing, natFolder, namedBackups, r.record);
  // A recorded run's spoke backup is the one of the spoke it replaced, by its
  // record; a greenfield or NAT-only road replaced none.
  if (!saved.recorded) {
    saved.spoke = loadSpoke(set.path("gw"), set.runBackups(r.record, "gw"), std::nullopt);
  } else if (const OptText replaced = replacedSpoke(*r.record)) {
    saved.spoke = loadSpoke(set.path("gw"), set.runBackups(r.record, "gw"), replaced);
  } else {
    printTimestamped("No spoke backups found");
  }
  saved.greenfield = loadGreenfieldSpokes(set.path("greenfield"), set.runBackups(r.record, "greenfield"));
  return saved;
}

Plan planRollback(Rollback& r, const Saved& saved) {
  Plan plan;
  // A creation whose reply a kill cut off is the road's as much as a recorded
  // one: settled before the plan reads what the road created.
  if (saved.recorded) direct_road::settle_lost_creations(r.url, r.CID, r.user, r.password, r.vpc, *r.record);
  // What is running already: the original NAT gateways (a road stopped
  // before deleting them) or the ones an earlier rollback made.
  // One re-created on a backup's subnet and address (by hand, or by a
  // rollback that was stopped) and still pending is waited for before the
  // first change and before its address is looked at, as the rollback waits
  // for those it creates; one that ended failed meanwhile has freed its
  // address and is not taken: the rollback creates its own.
  Json standing = Json::array();
  for (const auto& [id, g] : saved.standing) standing.push_back(g);
  std::vector<what_stands::NatWanted> wanted;
  for (const auto& n : saved.nats) wanted.push_back({n.id, n.subnet, n.ip});
  const std::vector<what_stands::NatSeen> seen = what_stands::seeNats(what_stands::natListing(r.ec2, r.vpc), wanted);
  if (std::any_of(seen.begin(), seen.end(),
                  [](const what_stands::NatSeen& s) { return s.state == what_stands::Standing::Pending; })) {
    what_stands::awaitPending(r.ec2, r.vpc, wanted, seen);
    standing = Json::array();
    for (const auto& [id, g] : standingNatGateways(r.vpc, r.ec2)) standing.push_back(g);
  }
  std::map<std::string, Json> described;
  plan.kept = kept_addresses::keptAddresses(backedUp(saved.nats), r.vpc, r.ec2, described, &rollbackUndoer());
  for (const auto& k : plan.kept) plan.running.push_back(natGatewayOn(k.allocation, standing));
  // The road's spoke holds the NAT gateways' Elastic IPs, so it goes before
  // they come back: the earlier spoke's successor and the spoke a greenfield
  // road deployed, each known by those addresses.
  std::set<std::string> addresses = saved.greenfield.addresses;
  for (const auto& n : saved.nats)
    if (!n.ip.empty()) addresses.insert(n.ip);
  const auto lookup = [&](const std::string& name) {
    return direct_road::get_gateway_info(r.url, r.CID, r.user, r.password, name);
  };
  plan.ownership = ownershipOf(r.record, addresses);
  const std::optional<SpokeBackup>& spoke = saved.spoke;
  plan.spokes =
      planSpokes(lookup,
                 spoke ? std::optional<EarlierSpoke>(EarlierSpoke{spoke->name, spoke->ip, spoke->account, spoke->cidr})
                       : std::nullopt,
                 greenfieldNames(r.record, saved.greenfield.names), plan.ownership, r.vpc);
  // The spokes this rollback removes hold the kept addresses until then:
  // each that AWS shows on one of them.
  std::vector<Json> removed;
  for (const auto& g : plan.spokes.removed) {
    removed.push_back(g.live);
    if (g.ha) removed.push_back(*g.ha);
  }
  const auto freed = [&](const Json& address) { return gates::undoFrees(removed, address); };
  plan.deleting = gates::requireAddressesFree(backedUp(saved.nats), plan.kept, described, plan.running, freed,
                                                       r.vpc, r.ec2, rollbackUndoer());
  plan.left = roadLeft(r, saved);
  plan.routed = way_book::routedNatGateways(r.ec2, r.vpc);
  // The road's temporaries, of any run, are left in place with their own line.
  for (const auto& g : natGatewaysIn(r.vpc, Json::array({"pending", "available"}), r.ec2))
    if (direct_road::isRoadTemporary(g, r.vpc)) plan.routed.erase(needText(g, "NatGatewayId"));
  return plan;
}

// A change that takes egress down passes the gate right before its
// request: the tables stay on the road's temporaries, which carry them,
// until the NAT gateways they go back to stand.
void passGate(const Rollback& r, gate_point::EgressDown kind, const std::string& name,
              const std::set<std::string>& goneBefore = {}) {
  gate_point::Change change{kind, name, r.vpc, r.ec2, gates::ownGateway(r.url, r.CID, r.user, r.password, name, r.vpc)};
  change.goneBefore = goneBefore;
  gate_point::pass(change);
}

// The backed-up spoke as it was: re-created where it does not stand, with its
// HA gateway, SNAT state and custom routes.
void restoreSpoke(Rollback& r, const SpokeBackup& spoke, std::optional<Json> live) {
  if (!live) {
    r.record->set(kRestoredSpoke, Json{{"gw_name", spoke.name}, {"public_ip", nullptr}});
    const Json reply =
        direct_road::create_spoke_gw(r.url, r.CID, r.user, r.password, spoke.account, spoke.name, spoke.size,
                                     spoke.subnet, spoke.vpc, spoke.region, std::nullopt, spoke.ferox);
    // The address as soon as a reply gives it: the creation's, else the
    // look-up's right after.
    std::string ip = addressInReply(reply);
    if (ip.empty()) ip = textOf(inThisVpc(r, spoke.name), "public_ip");
    r.record->set(kRestoredSpoke, Json{{"gw_name", spoke.name}, {"public_ip", ip.empty() ? Json() : Json(ip)}});
  }
  if (!inThisVpc(r, spoke.name + "-hagw"))
    direct_road::enable_spoke_ha(r.url, r.CID, r.user, r.password, spoke.account, spoke.name, spoke.haSubnet,
                                 std::nullopt);
  live = inThisVpc(r, spoke.name);
  printTimestamped("Checking the backup to see if SNAT was enabled on the original spoke gateway: " + spoke.enableNat);
  // SNAT as the record says, whichever way the re-creation left it; a
  // gateway that shows it so already is not asked again.
  const Json liveNat = live ? live->value("enable_nat", Json()) : Json();
  if (spoke.enableNat == "no" && liveNat != Json("no")) {
    passGate(r, gate_point::EgressDown::SnatOff, spoke.name);
    disable_single_ip_snat(r.url, r.CID, r.user, r.password, spoke.name);
  } else if (spoke.enableNat == "yes" && liveNat == Json("no")) {
    direct_road::enable_single_ip_snat(r.url, r.CID, r.user, r.password, spoke.account, spoke.name);
  }
  const bool routesSet =
      live && live->contains("customized_cidr_list") && (*live)["customized_cidr_list"] == spoke.cidrs;
  if (!routesSet) customize_spoke_vpc_routing_table(r.url, r.CID, r.user, r.password, spoke.name, spoke.cidrs);
}

// One NAT gateway per backup on the addresses it has left, from one look at
// the VPC's NAT gateways right before the creations: AWS refuses a second
// NAT gateway on an allocation, and one may have come up since the start.
// Returns their descriptions, in the order of the backups.
std::vector<Json> recreateNatGateways(const Rollback& r, const std::vector<NatBackup>& nats,
                                      std::vector<KeptAddresses>& kept) {
  const Json live = natGatewaysIn(r.vpc, Json::array({"pending", "available"}), r.ec2);
  std::vector<Json> out;
  for (size_t i = 0; i < nats.size(); ++i) {
    const NatBackup& n = nats[i];
    KeptAddresses& k = kept[i];
    if (const std::optional<Json> running = natGatewayOn(k.allocation, live)) {
      printTimestamped("NAT gateway " + needText(*running, "NatGatewayId") + " already runs on " + k.allocation);
      out.push_back(*running);
    } else {
      if (k.allocation.empty()) kept_addresses::allocateInPlace(r.ec2, r.vpc, n, k, rollbackUndoer());
      const kept_addresses::Undoer& undoer = rollbackUndoer();
      out.push_back(direct_road::createNatGatewayOn(
          r.ec2, r.vpc, n.subnet, k.allocation, k.ip, n.tags, k.secondary,
          {"the NAT gateway re-created in place of " + n.id, {}, {}, {}, {}, undoer.who, undoer.rerun, true}));
    }
    k.gateway = needText(out.back(), "NatGatewayId");
  }
  return out;
}

// The changes, in the order that frees each address before it is used again.
// Returns the addresses each NAT gateway came back on.
std::vector<KeptAddresses> undo(Rollback& r, const Saved& saved, const Plan& plan) {
  std::vector<KeptAddresses> kept = plan.kept;
  // The record says a rollback is under way, so that no road starts on a
  // half-restored VPC; an earlier version's road left none, and the rollback
  // starts one of its own (no road named) for what it re-creates.
  if (!r.record) r.record.emplace(r.set.folder(), r.vpc, aws::uuid4(), "", std::vector<std::string>{}, Json::object());
  r.record->setRolledBack(RoadRecord::kBegun);
  const std::optional<SpokeBackup>& spoke = saved.spoke;
  // The gateway an earlier rollback's cut-short re-creation left, now known
  // as that one: its address goes into the record.
  if (spoke && plan.spokes.earlier && plan.ownership.restoredName == spoke->name && plan.ownership.restoredIp.empty())
    r.record->set(kRestoredSpoke,
                  Json{{"gw_name", spoke->name}, {"public_ip", textOf(plan.spokes.earlier, "public_ip")}});

  for (const auto& g : plan.spokes.removed)
    if (!transitOf(g.live).empty())
      direct_road::detach_spoke_from_transit_gw(r.url, r.CID, r.user, r.password, g.name, transitOf(g.live));

  restore_way_books(saved.tables, saved.gateways, r.ec2);

  for (const auto& g : plan.spokes.removed) {
    printTimestamped("Removing spoke gateway " + g.name + (g.ha ? " and its HA gateway" : "") +
                     ", which the direct road deployed, to free the NAT gateways' Elastic IPs");
    passGate(r, gate_point::EgressDown::SpokeDeleted, g.name, saved.goneAtStart);
    if (g.ha) direct_road::disable_spoke_ha(r.url, r.CID, r.user, r.password, g.name);
    passGate(r, gate_point::EgressDown::SpokeDeleted, g.name, saved.goneAtStart);
    direct_road::delete_existing_spoke(r.url, r.CID, r.user, r.password, g.name);
  }
  if (!plan.deleting.empty()) {
    printTimestamped("Waiting for NAT gateways " + listForm(plan.deleting) + " to be deleted");
    waitNatGatewayDeleted(*r.ec2, Json{{"NatGatewayIds", plan.deleting}});
  }

  const std::vector<Json> newNats = recreateNatGateways(r, saved.nats, kept);

  if (spoke && plan.spokes.restoreEarlier) restoreSpoke(r, *spoke, plan.spokes.earlier);
  // A spoke not put back is deployed by hand: the next rollback knows a
  // gateway of its name with the backed-up account and subnet as that one.
  if (spoke && !plan.spokes.notRestored.empty() && plan.ownership.restoredName != spoke->name)
    r.record->set(kRestoredSpoke, Json{{"gw_name", spoke->name}, {"public_ip", nullptr}});

  std::vector<std::string> ids;
  for (const auto& g : newNats) ids.push_back(needText(g, "NatGatewayId"));
  if (!ids.empty()) {
    printTimestamped("Waiting for NAT gateways " + joined(ids, " & ") + " to be available");
    exitgate_backup::awaitAvailable(r.ec2, ids);
  }

  // Each saved route goes back to its own gateway: the one now on the
  // allocation of its backup, or the one that still stands.
  std::map<std::string, std::string> own;
  for (const auto& [id, g] : saved.standing) own[id] = id;
  for (size_t i = 0; i < saved.nats.size(); ++i)
    for (const auto& id : saved.nats[i].ids) own[id] = needText(newNats[i], "NatGatewayId");
  update_routes_to_nat_gateway(saved.tables, own, saved.gateways.gone, newNats, plan.left, r.ec2);

  if (spoke && plan.spokes.restoreEarlier) {
    const std::optional<Json> now = inThisVpc(r, spoke->name);
    if (spoke->transit && transitOf(now).empty())
      direct_road::attach_spoke_to_transit_gw(r.url, r.CID, r.user, r.password, spoke->name, *spoke->transit);
    // A spoke joins its network domain through its transit attachment: a
    // backup on none has a domain the rollback cannot put back (the last
    // line names it).
    if (spoke->domain && textOf(now, "domain") != *spoke->domain) {
      if (spoke->transit)
        direct_road::attach_spoke_to_domain(r.url, r.CID, r.user, r.password, spoke->name, *spoke->domain);
      else
        printTimestamped("Not putting spoke gateway " + spoke->name + " back in network domain " + *spoke->domain +
                         ": its backup shows it attached to no transit gateway, through which a spoke joins a "
                         "network domain");
    }
  }
  return kept;
}

// A spoke re-created without an address gets new ones from the controller:
// the Elastic IPs it had right before the road stay allocated to the
// account, associated with nothing, and are named with the way to release
// them; those a set-aside road's rollback re-creates its NAT gateways on
// are named to keep. "" when none is.
std::string addressesLeftAllocated(const Rollback& r, const SpokeBackup& spoke) {
  const std::map<std::string, std::string> needed = neededBySetAsideRoads(r.set);
  std::vector<std::string> left;
  std::map<std::string, std::vector<std::string>> kept;  // by the run whose rollback needs them
  for (const auto& ip : {spoke.ip, spoke.haIp}) {
    if (ip.empty()) continue;
    const Json filters = Json::array({Json{{"Name", "public-ip"}, {"Values", Json::array({ip})}}});
    for (const auto& a : r.ec2->paginate("DescribeAddresses", Json{{"Filters", filters}}, "Addresses")) {
      if (a.contains("AssociationId") || !a.value("AllocationId", Json()).is_string()) continue;
      const std::string allocation = a["AllocationId"].get<std::string>();
      const auto by = needed.find(allocation);
      (by == needed.end() ? left : kept[by->second]).push_back(allocation + " (" + ip + ")");
    }
  }
  const std::string had = " that spoke gateway " + spoke.name +
                          " had right before the road are left allocated to the account, associated with nothing";
  std::string text;
  if (!left.empty())
    text += "; the Elastic IPs " + joined(left) + had +
            ": release each with aws ec2 release-address --allocation-id <id> once nothing needs it";
  for (const auto& [run, addresses] : kept)
    text += "; the Elastic IPs " + joined(addresses) + had + ": keep them, the rollback of run " + run +
            " re-creates its NAT gateways on them";
  return text;
}

// A spoke re-created gets its addresses from the controller: each gateway of
// it now on another address than the backup's, the old one gone from the
// account with the gateway (one still allocated is named after it, to
// release), is named as a NAT gateway back on a new Elastic IP is. "" when
// none is.
std::string spokeReaddressed(const Rollback& r, const SpokeBackup& spoke) {
  std::string text;
  for (const auto& [name, was] : {std::pair{spoke.name, spoke.ip}, std::pair{spoke.name + "-hagw", spoke.haIp}}) {
    const std::string now = textOf(inThisVpc(r, name), "public_ip");
    if (was.empty() || now.empty() || now == was) continue;
    const Json filters = Json::array({Json{{"Name", "public-ip"}, {"Values", Json::array({was})}}});
    if (!r.ec2->paginate("DescribeAddresses", Json{{"Filters", filters}}, "Addresses").empty()) continue;
    text += "; spoke gateway " + name + " is back on " + now + ", not on " + was + " as before the road: allowlists "
            "that name " + was + " must change to " + now;
  }
  return text;
}

// The closing look once the road is undone: each route of the VPC on a NAT
// gateway the backups name (or one the rollback re-created) that does not
// stand must be carried by a spoke gateway it put back with SNAT on
// (gates::notCarried). Where one is not, its line names each such table and
// what does not carry it: status 1.
int closingLook(const Rollback& r, const Saved& saved, const std::vector<KeptAddresses>& kept) {
  std::set<std::string> concerned;
  for (const auto& n : saved.nats) concerned.insert(n.ids.begin(), n.ids.end());
  for (const auto& [id, g] : saved.standing) concerned.insert(id);
  for (const auto& k : kept)
    if (!k.gateway.empty()) concerned.insert(k.gateway);
  std::string line;
  try {
    line = gates::closingLook(r.ec2, r.vpc, concerned,
                              gates::ownGateway(r.url, r.CID, r.user, r.password, saved.spoke ? saved.spoke->name : "", r.vpc));
  } catch (const std::exception& e) {
    line = "the egress of " + r.vpc + " is not carried: the look at what carries it failed (" + e.what() + ")";
  }
  if (line.empty()) return 0;
  std::cout.flush();
  std::cerr << "**Error** " << line << std::endl;
  return 1;
}

// The network domain of a backed-up spoke on no transit gateway (detached by
// hand before the road backed it up): a spoke joins a domain through its
// transit attachment, so the rollback puts back neither, and names the
// domain with the way to put it back by hand. "" when there is none, or the
// spoke is in it.
std::string domainNotPutBack(const Rollback& r, const SpokeBackup& spoke) {
  if (!spoke.domain || spoke.transit || textOf(inThisVpc(r, spoke.name), "domain") == *spoke.domain) return "";
  return "; network domain " + *spoke.domain + " of spoke gateway " + spoke.name + " not put back: its backup " +
         joined({r.set.path("gw"), spoke.name + ".txt"}, "/") +
         " shows it attached to no transit gateway, through which a spoke joins a network domain; where it belongs "
         "there, attach " +
         spoke.name + " to its transit gateway, then to " + *spoke.domain + ", at the controller";
}

// Undone: no later road or rollback reads this run's files again, and the
// runs whose temporaries are left in place are named beside them, so that the
// next road knows them. A spoke that could not be put back leaves the
// rollback unfinished: the run stays active, and every rollback after it
// retries what is left and ends 1 until it is back. The last line names what
// is left in place and a spoke not put back, with the way on.
int setAsideAndReport(Rollback& r, const Saved& saved, const Plan& plan, const std::vector<KeptAddresses>& kept) {
  Json runs;
  const Json stopped = r.record->get(RunBackups::kStoppedRuns);
  std::string last = leftInPlace(r.set, plan.spokes.unproven, r.ec2, plan.spokes.notRestored.empty(),
                                 stopped.is_array() ? stopped : Json::array(), runs);
  last += kept_addresses::releasedAddresses(backedUp(saved.nats), kept, rollbackUndoer());
  last += gone_tables::lastLineClause(saved.goneTables);
  // A NAT gateway it re-created that no route uses (its backed-up table
  // gone) is named as one the routes left.
  std::set<std::string> routed = plan.routed;
  for (const auto& k : kept)
    if (!k.gateway.empty()) routed.insert(k.gateway);
  last += way_book::leftWithoutRoutes(r.ec2, r.vpc, routed);
  std::map<std::string, what_stands::NatWanted> places;
  for (const auto& n : saved.nats)
    for (const auto& id : n.ids) places[id] = {id, n.subnet, n.ip};
  last += what_stands::onNothingClause(
      what_stands::routesOnNothing(direct_road::vpcRouteTables(r.ec2, r.vpc), what_stands::natListing(r.ec2, r.vpc)),
      places);
  // Re-created by this rollback or an earlier one: on the addresses the
  // controller gave it.
  if (saved.spoke && plan.spokes.restoreEarlier && (!plan.spokes.earlier || plan.spokes.recreated))
    last += spokeReaddressed(r, *saved.spoke) + addressesLeftAllocated(r, *saved.spoke);
  if (saved.spoke && plan.spokes.restoreEarlier) last += domainNotPutBack(r, *saved.spoke);
  r.record->set(RunBackups::kTemporariesLeft, runs);
  if (!plan.spokes.notRestored.empty()) {
    const SpokeBackup& spoke = *saved.spoke;
    const std::string wayOn =
        plan.spokes.rerunTakes
            ? "run rollback again: it takes spoke gateway " + spoke.name + ", which stands in " + r.vpc +
                  " on the backup's account " + spoke.account + " and subnet " + spoke.cidr +
                  ", for the backed-up spoke and finishes the gateway's configuration"
            : "free the name and deploy " + spoke.name + " by hand in " + r.vpc + " (account " + spoke.account +
                  ", subnet " + spoke.cidr + "), then run rollback again: it finishes the gateway's configuration";
    printTimestamped(last + "; spoke gateway " + spoke.name + " not restored: " + plan.spokes.notRestored +
                     "; its backup is in " + joined({r.set.path("gw"), spoke.name + ".txt"}, "/") +
                     "; the rollback is not finished: " + wayOn);
    return 1;
  }
  r.record->setRolledBack(RoadRecord::kDone);
  r.set.setAside(RunBackups::kRolledBack, r.record->runId());
  printTimestamped(last);
  return closingLook(r, saved, kept);
}

// After a failure of AWS or the controller (a waiter that gave up among
// them) the rollback reads what is in place again: a rerun goes on. Its last
// line says so.
void sayWayOnAfterFailure(const std::exception& e, const std::string& vpc) {
  if (!direct_road::isPeerFailure(e) && !dynamic_cast<const InUseError*>(&e)) return;
  std::cerr << localTimestamp() << " Stopped: rollback of " << vpc << "; " << direct_road::fixBeforeRerun(e)
            << "rerun rollback to go on" << std::endl;
}

// What the controller shows of the gateways the rollback changes, against
// its plan, made before its first change: "" when each stands as it did.
std::string controllerChangedSince(const Rollback& r, const Saved& saved, const Plan& plan) {
  std::vector<std::string> changed;
  for (const auto& g : plan.spokes.removed) {
    const std::optional<Json> now = inThisVpc(r, g.name);
    if (!now || transitOf(now) != transitOf(g.live) || inThisVpc(r, g.name + "-hagw").has_value() != g.ha.has_value())
      changed.push_back("spoke gateway " + g.name);
  }
  // The backed-up spoke, where no gateway of its name is one the rollback
  // removes (the replacing road's spoke takes its name).
  const auto removed = [&](const std::string& name) {
    return std::any_of(plan.spokes.removed.begin(), plan.spokes.removed.end(),
                       [&](const RoadSpoke& g) { return g.name == name; });
  };
  if (saved.spoke && plan.spokes.restoreEarlier && (plan.spokes.earlier || !removed(saved.spoke->name))) {
    const std::optional<Json> now = inThisVpc(r, saved.spoke->name);
    const std::optional<Json>& was = plan.spokes.earlier;
    bool same = now.has_value() == was.has_value();
    for (const char* key : {"transit_gw_name", "domain", "enable_nat", "customized_cidr_list"})
      same = same && (!now || now->value(key, Json()) == was->value(key, Json()));
    if (!was) same = same && !inThisVpc(r, saved.spoke->name + "-hagw");
    if (!same) changed.push_back("spoke gateway " + saved.spoke->name);
  }
  return joined(changed);
}

// A rollback whose change failed and that changed nothing, by what stands
// (the VPC's tables and NAT gateways, its own Elastic IPs, the controller's
// gateways, against `before`): the road's record is left as the rollback
// found it, so that a rerun of the road is open again as before. A look that
// fails leaves the rollback begun.
void leaveRunAsFound(Rollback& r, const Saved& saved, const Plan& plan, const direct_road::StoodBefore& before,
                     const std::optional<std::string>& wasRolledBack) {
  if (!r.record) return;
  try {
    if (!direct_road::changedSince(r.ec2, r.vpc, before).empty() || !controllerChangedSince(r, saved, plan).empty())
      return;
    // An Elastic IP allocated in place of a released one is a change too.
    for (const auto& k : plan.kept)
      if (k.firstReleased && k.allocation.empty() &&
          !direct_road::taggedAddresses(r.ec2, direct_road::rollbackTagValue(r.vpc, k.released.front().allocation))
               .empty())
        return;
    if (wasRolledBack) {
      r.record->setRolledBack(*wasRolledBack);
    } else if (::unlink(r.record->path().c_str()) != 0) {
      return;
    }
    printTimestamped("The rollback changed nothing in " + r.vpc + ": the road's record is as it found it");
  } catch (const std::exception& e) {
    printTimestamped("Could not look at what the rollback changed (" + std::string(e.what()) + ")");
  }
}

int run(const Json& ns) {
  Rollback r = openRollback(ns);
  const VpcLock vpcLock(r.account, r.vpc);
  std::optional<FolderLock> lock;
  if (isDirectory(r.set.folder())) lock.emplace(r.set.folder());
  // A set-aside a kill cut short is put right first; then only the active
  // run's record and backups are read.
  r.set.putRight();
  r.record = r.set.record();
  // A road killed before it changed anything a rollback restores: the
  // finished road it set aside is the one to undo.
  if (r.record && !direct_road::giveBackIfNothingRestored(r.ec2, r.set, *r.record).empty()) r.record = r.set.record();
  if (nothingToRollBack(r.set, r.record)) return 0;
  requireRunIntact(r);
  logIn(r, ns);
  const Saved saved = readBackups(r);
  const Plan plan = planRollback(r, saved);
  direct_road::StoodBefore before;
  before.tables = direct_road::vpcRouteTables(r.ec2, r.vpc);
  for (const auto& [id, g] : saved.standing) before.natGateways.insert(id);
  before.noOtherNatGateway = true;
  // The record's rollback state before this one; none: the record is this rollback's own.
  const std::optional<std::string> wasRolledBack =
      r.record ? std::optional<std::string>(r.record->rolledBack()) : std::nullopt;
  std::vector<KeptAddresses> kept;
  try {
    kept = undo(r, saved, plan);
  } catch (const std::exception&) {
    leaveRunAsFound(r, saved, plan, before, wasRolledBack);
    throw;
  }
  return setAsideAndReport(r, saved, plan, kept);
}

}  // namespace

int main(int argc, char** argv) {
  disableCoreDumps();
  interrupt::install();
  gates::install();
  printWaitProgress();
  std::string vpc;
  try {
    const std::string prog = argparse::progName(argc > 0 ? argv[0] : "rollback");
    const Json ns = buildParser(prog).parse_args(argparse::argsOf(argc, argv), std::cout, std::cerr);
    vpc = ns["vpc"].get<std::string>();
    try {
      const int status = run(ns);
      // A signal after the last step still ends the rollback as interrupted.
      if (const int signal = interrupt::received(); signal && status == 0) {
        printTimestamped("interrupted: rollback of " + ns["vpc"].get<std::string>() + " after its steps had finished");
        std::cout.flush();
        return Interrupted{signal}.status();
      }
      return status;
    } catch (const Interrupted& signal) {
      // The rollback reads what is in place each time: a rerun goes on.
      printTimestamped("interrupted: rollback of " + ns["vpc"].get<std::string>() +
                       " at a step boundary; rerun rollback to go on");
      std::cout.flush();
      return signal.status();
    }
  } catch (const ProcessExit& e) {
    std::cout.flush();
    return e.status;
  } catch (const std::exception& e) {
    std::cout.flush();
    std::cerr << "**Error** " << e.what() << std::endl;
    sayWayOnAfterFailure(e, vpc);
    return 1;
  }
}

}  // namespace trelmark::rollback
