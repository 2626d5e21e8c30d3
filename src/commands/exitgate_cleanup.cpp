#include "commands/exitgate_cleanup.h"

#include <algorithm>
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
#include "lib/exitgate_util.h"
#include "lib/qlv_account.h"
#include "lib/run_look.h"
#include "lib/save_state.h"
#include "lib/spoke.h"
#include "lib/way_book.h"
#include "package/Globals.h"
#include "package/files.h"
#include "package/history.h"
#include "package/record_members.h"
#include "package/values.h"

namespace trelmark {
namespace {

const char* const kNewEip = "replace_exitgate_with_new_eip";
const char* const kNewEipAndTest = "replace_exitgate_with_new_eip_and_test";
const char* const kPreparation = "prepare_exitgate_az_affinity";
const char* const kKeepOne = "keep_one_exitgate_per_az";

// The route moves of a merge step folder: each names the NAT gateway merged
// away, its subnet and address.
std::vector<ReplacedNatGateway> mergedAway(const std::string& folder) {
  std::vector<ReplacedNatGateway> out;
  if (!isDirectory(folder)) return out;
  MementoHistory::init(folder);
  auto records = MementoHistory::get_memento();
  for (Json r = records.next(); !r.is_null(); r = records.next()) {
    if (r.value("kind", "") != ExitGateTrafficMemento::KIND) continue;
    const Json& a = r["attributes"];
    out.push_back({needText(a, "nat_gw_id"), needText(a, "subnet_id"), needNullableText(a, "eip")});
  }
  return out;
}

// The spoke gateway of the new-EIP mode's configuration stands in the VPC
// with SNAT off: its run deployed it and did not finish switching SNAT on.
bool snatOffOnSpoke(const VpcStart& start, const std::function<void()>& logIn) {
  const std::string name = start.ca.text("spoke_gw_name");
  logIn();
  const std::vector<std::string> snat = snatGatewaysOfVpc(start.folderRun.vpcId());
  if (std::find(snat.begin(), snat.end(), name) != snat.end()) return false;
  try {
    return !gatewaysOfVpc({name}, start.folderRun.vpcId()).empty();
  } catch (const spoke::OtherVpcGateway&) {
    return false;
  }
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
    const std::string rt = joinPath(run.folder(), "rt");
    if (!isDirectory(rt) || regularFileNames(rt).empty()) return false;
    logIn();
    const std::vector<std::string> snat = snatGatewaysOfVpc(run.vpcId());
    return std::find(snat.begin(), snat.end(), start.ca.text("spoke_gw_name")) != snat.end();
  }
  if (mode == kPreparation) {
    // Step four's last record, the redundant NAT gateways saved for step
    // five, which records only where a zone lacks a NAT gateway.
    MementoHistory::init(joinPath(run.folder(), prepare_exitgate_az_affinity::MERGE));
    return MementoHistory::recordedBy() == mode && MementoHistory::count(SaveStateMemento::KIND) > 0;
  }
  // Keep-one's merged record is its run's last record; the test mode's
  // discovery is its first, and its spokes' SNAT its last change.
  run.openCommandHistory();
  if (!CommandHistory::is_command_i_done(0) || CommandHistory::recordedBy(0) != mode) return false;
  if (mode != kNewEipAndTest) return true;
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

// The new-EIP mode's record of the NAT gateways it replaced; an empty list
// where its run wrote none.
Json replacedRecord(const std::string& file) {
  const Json records = pathExists(file) ? Json::parse(readFile(file)) : Json::array();
  if (!records.is_array()) throw std::runtime_error(file + " does not hold a list of NAT gateways");
  return records;
}

std::string counted(std::size_t n) { return std::to_string(n) + " NAT gateway" + (n == 1 ? "" : "s"); }

std::string goneText(const std::vector<std::string>& gone, const std::string& vpc) {
  return "NAT gateway(s) " + joined(gone) + " that the run recorded no longer stand in " + vpc;
}

// The one look before the clean-up's first deletion, and the revert guard's
// at what the clean-up would still do: the VPC's available NAT gateways
// sorted into those the clean-up deletes, those of the run that routes use
// with nothing else to carry their traffic, and those that are not the run's.
struct CleanupLook {
  std::vector<std::string> deleted, left, notOurs, carrying;
  std::map<std::string, std::vector<std::string>> usedBy;
  bool anyStands = false;
};

CleanupLook lookBeforeCleanup(const VpcStart& start, const std::vector<ReplacedNatGateway>& replaced,
                              SpokeCarriers carriers, const std::function<void()>& logIn) {
  const std::string& vpc = start.folderRun.vpcId();
  CleanupLook look;
  std::vector<std::string> ours;
  for (const auto& g : get_existing_exitgates(start.ec2, nullptr, vpc)) {
    look.anyStands = true;
    const bool replacedByRun = std::any_of(replaced.begin(), replaced.end(),
                                           [&](const ReplacedNatGateway& r) { return standsFor(g, r); });
    (replacedByRun ? ours : look.notOurs).push_back(needText(g, "NatGatewayId"));
  }
  if (!look.anyStands) return look;
  look.usedBy = direct_road::tablesUsing(direct_road::vpcRouteTables(start.ec2, vpc));
  const bool anyUsed = std::any_of(ours.begin(), ours.end(), [&](const std::string& id) { return look.usedBy.count(id); });
  if (anyUsed && carriers == SpokeCarriers::OnController) {
    logIn();
    look.carrying = snatGatewaysOfVpc(vpc);
  }
  for (const auto& id : ours) (look.usedBy.count(id) && look.carrying.empty() ? look.left : look.deleted).push_back(id);
  return look;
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
    return out;
  }
  // The run's record of the NAT gateways it replaced, where each stood; an
  // earlier version's run wrote none, and its backups name them by id alone.
  const std::string file = joinPath(run.folder(), NAT_GATEWAYS_FILE);
  for (const auto& e : replacedRecord(file))
    out.push_back({needText(e, "nat_gw_id"), needText(e, "subnet_id"), needNullableText(e, "eip")});
  for (const auto& id : natGatewaysOfBackups(run.folder()))
    if (std::none_of(out.begin(), out.end(), [&](const ReplacedNatGateway& r) { return r.id == id; }))
      out.push_back({id, "", std::nullopt});
  return out;
}

void recordReplacedNatGateways(const std::string& folder, const Json& natGateways) {
  if (Globals::dry_run) return;
  const std::string file = joinPath(folder, NAT_GATEWAYS_FILE);
  Json records = replacedRecord(file);
  bool added = false;
  for (const auto& g : natGateways) {
    const std::string id = needText(g, "NatGatewayId");
    if (std::any_of(records.begin(), records.end(), [&](const Json& e) { return e.value("nat_gw_id", Json()) == Json(id); }))
      continue;
    const Json& first = exitgate_util::firstEntry(g.at("NatGatewayAddresses"), "NatGatewayAddresses");
    records.push_back(Json{{"nat_gw_id", id}, {"subnet_id", needText(g, "SubnetId")}, {"eip", first.value("PublicIp", Json())}});
    added = true;
  }
  if (added) writeFileAtomic(file, records.dump(2) + "\n");
}

void cleanupExitgates(logging::Logger& log, const Json& config, SpokeCarriers carriers) {
  VpcStartOptions options;
  options.operation = VpcOperation::Cleanup;
  // As a real run: the folder is brought up to its S3 copy first, so that a
  // revert made elsewhere is seen.
  const auto start = startVpc(log, config, options);
  const VpcFolderRun& run = start->folderRun;
  const std::string& vpc = run.vpcId();
  const auto logIn = controllerLogIn(start->ca);
  // What it deletes nothing brings back: never before the mode's run, nor
  // after its revert.
  if (!finishedRunRecorded(*start, run.modeId(), logIn)) {
    const bool unfinished = run.unfinishedRecorded();
    // Its spoke gateway stands with SNAT off, whether or not its run ended:
    // the rerun that switches SNAT on is the way on.
    if (run.modeId() == kNewEip && snatOffOnSpoke(*start, logIn)) {
      run.log().error("**Error** spoke gateway " + start->ca.text("spoke_gw_name") + " of " + vpc +
                      " has SNAT off, so --cleanup deletes no NAT gateway: they still carry the egress of " + vpc +
                      "; rerun the mode to switch SNAT on: " + Globals::trelmarkCommand("") +
                      ", then --cleanup");
      run.refused();
    }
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
  const CleanupLook look = lookBeforeCleanup(*start, replacedNatGateways(run), carriers, logIn);
  for (const auto& id : look.notOurs)
    run.log().info("  NAT gateway " + id + " left as it is" + direct_road::usedByText(look.usedBy, id) +
                   ": not this run's (its record names it as no NAT gateway the run made redundant)");
  for (const auto& id : look.left)
    run.log().warning(
        "  NAT gateway " + id + " left as it is" + direct_road::usedByText(look.usedBy, id) +
        (carriers == SpokeCarriers::OnController
             ? ": no spoke gateway of " + vpc + " has SNAT on to carry its traffic; --cleanup deletes it once one has"
             : ": this mode reaches no controller to see a spoke gateway of " + vpc +
                   " that would carry its traffic; the --cleanup of a spoke mode deletes it once one "
                   "with SNAT on carries it"));
  if (!look.carrying.empty())
    run.log().info("  spoke gateway(s) of " + vpc +
                   " with SNAT on carry the traffic of the NAT gateways that routes use: " + joined(look.carrying));

  const std::string leftNote =
      (look.left.empty() ? "" : "; left " + counted(look.left.size()) + " that routes use: " + joined(look.left)) +
      (look.notOurs.empty() ? "" : "; left " + counted(look.notOurs.size()) + " not this run's: " + joined(look.notOurs));
  std::vector<std::string> done;
  try {
    for (const auto& id : look.deleted) {
      delete_exitgates(start->ec2, {id});
      done.push_back(id);
    }
  } catch (const std::exception& e) {
    std::vector<std::string> notDeleted(look.deleted.begin() + static_cast<long>(done.size()), look.deleted.end());
    run.noteAtEnd("deleted " + counted(done.size()) + (done.empty() ? "" : ": " + joined(done)) + "; not deleted " +
                  counted(notDeleted.size()) + ": " + joined(notDeleted) + leftNote + "; rerun --cleanup once the cause is mended: " +
                  Globals::trelmarkCommand(" --cleanup"));
    run.fail(e);
  }
  if (!look.anyStands) {
    run.noteAtEnd("no NAT gateway stands in " + vpc);
  } else {
    run.noteAtEnd((Globals::dry_run ? "would delete " : "deleted ") + counted(look.deleted.size()) +
                  (look.deleted.empty() ? "" : ": " + joined(look.deleted)) + leftNote);
  }
  run.finish();
}

void refuseRevertAfterCleanup(const VpcStart& start, RevertTakes takes, SpokeCarriers carriers) {
  const VpcFolderRun& run = start.folderRun;
  const std::string& vpc = run.vpcId();
  const std::vector<ReplacedNatGateway> replaced = replacedNatGateways(run);
  const Json live = direct_road::liveNatGateways(start.ec2, vpc);
  std::vector<std::string> gone;
  for (const auto& r : replaced) {
    const bool stands = std::any_of(live.begin(), live.end(), [&](const Json& g) { return standsFor(g, r); });
    if (!stands && std::find(gone.begin(), gone.end(), r.id) == gone.end()) gone.push_back(r.id);
  }
  const bool spokes = takes == RevertTakes::SpokeGateways;
  if (gone.empty() && (!spokes || !get_existing_exitgates(start.ec2, nullptr, vpc).empty())) return;

  const auto logIn = controllerLogIn(start.ca);
  const std::string what = gone.empty() ? "no NAT gateway stands in " + vpc : goneText(gone, vpc);
  const std::string why = spokes ? "the spoke gateways carry its egress now, and the revert would take them down"
                                 : "their routes stay on the NAT gateway kept in their zone, and the revert cannot "
                                   "move them back";
  // The clean-up's way on only where it would still delete one of the run's.
  std::string wayOn;
  const CleanupLook look = lookBeforeCleanup(start, replaced, carriers, logIn);
  if (!look.deleted.empty() && finishedRunRecorded(start, run.modeId(), logIn)) {
    wayOn = "finish the clean-up instead (it deletes " + joined(look.deleted) + "): " +
            Globals::trelmarkCommand(" --cleanup");
  } else {
    wayOn = "no NAT gateway the clean-up would delete is left, so this tool can no longer revert this run of " +
            run.modeId() + (spokes ? ": its spoke gateways stay and carry the egress of " + vpc
                                   : ": " + vpc + " stays on the NAT gateway kept in each zone");
  }
  std::cout << "**Error** cleanup has been done, rollback is not allowed!" << std::endl;
  run.log().error("**Error** " + what + ": " + why + "; " + wayOn);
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
