#include "commands/exitgate_cleanup.h"

#include <algorithm>
#include <iostream>
#include <set>
#include <stdexcept>

#include "commands/prepare_exitgate_az_affinity.h"
#include "commands/vpc_start.h"
#include "lib/direct_road.h"
#include "lib/exitgate.h"
#include "lib/qlv_account.h"
#include "lib/run_look.h"
#include "lib/save_state.h"
#include "lib/spoke.h"
#include "package/Globals.h"
#include "package/files.h"
#include "package/history.h"
#include "package/record_members.h"
#include "package/values.h"

namespace trelmark {
namespace {

// Whether the VPC folder records a finished run of the operation's mode
// that no revert has undone: each mode's last record of its run, which its
// revert takes away. `logIn` reaches the controller where the mode's record
// is a gateway there.
bool finishedRunRecorded(const VpcStart& start, const std::function<void()>& logIn) {
  const VpcFolderRun& run = start.folderRun;
  const std::string& mode = run.modeId();
  // Its last run began its steps and did not reach its end.
  if (run.unfinishedRecorded()) return false;
  if (mode == "replace_exitgate_with_new_eip") {
    // No step history: its run begins with the route tables' backups and
    // ends with SNAT on its spoke gateway, which only its revert deletes.
    const std::string rt = joinPath(run.folder(), "rt");
    if (!isDirectory(rt) || regularFileNames(rt).empty()) return false;
    logIn();
    const std::vector<std::string> snat = snatGatewaysOfVpc(run.vpcId());
    return std::find(snat.begin(), snat.end(), start.ca.text("spoke_gw_name")) != snat.end();
  }
  if (mode == "prepare_exitgate_az_affinity") {
    // Step four's last record, the redundant NAT gateways saved for step
    // five, which records only where a zone lacks a NAT gateway.
    MementoHistory::init(joinPath(run.folder(), prepare_exitgate_az_affinity::MERGE));
    return MementoHistory::recordedBy() == mode && MementoHistory::count(SaveStateMemento::KIND) > 0;
  }
  // Keep-one's merged record is its run's last record; the test mode's
  // discovery is its first, and its spokes' SNAT its last change.
  run.openCommandHistory();
  if (!CommandHistory::is_command_i_done(0) || CommandHistory::recordedBy(0) != mode) return false;
  if (mode != "replace_exitgate_with_new_eip_and_test") return true;
  MementoHistory::init(run.folder(), mode);
  return MementoHistory::recordedBy() == mode && MementoHistory::count(SnatEnableMemento::KIND) > 0;
}

std::string counted(std::size_t n) { return std::to_string(n) + " NAT gateway" + (n == 1 ? "" : "s"); }

// The refusal of a revert after a clean-up: `what` is gone, `why` the revert
// cannot go on without it.
void refuseRevert(const VpcFolderRun& run, const std::string& what, const std::string& why) {
  std::cout << "**Error** cleanup has been done, rollback is not allowed!" << std::endl;
  run.log().error("**Error** " + what + ": " + why +
                  "; finish the clean-up instead: trelmark --yaml_file <its configuration> --cleanup");
  run.refused();
}

std::string goneText(const std::vector<std::string>& gone, const std::string& vpc) {
  return "NAT gateway(s) " + joined(gone) + " that the run recorded no longer stand in " + vpc;
}

}  // namespace

void cleanupExitgates(logging::Logger& log, const Json& config, SpokeCarriers carriers) {
  VpcStartOptions options;
  options.operation = VpcOperation::Cleanup;
  // As a real run: the folder is brought up to its S3 copy first, so that a
  // revert made elsewhere is seen.
  const auto start = startVpc(log, config, options);
  const VpcFolderRun& run = start->folderRun;
  const aws::AwsClientPtr& ec2 = start->ec2;
  const std::string& vpc = run.vpcId();
  bool loggedIn = false;
  const auto logIn = [&] {
    if (!loggedIn) qlv_account::login_to_controller(start->ca);
    loggedIn = true;
  };
  // What it deletes nothing brings back: never before the mode's run, nor
  // after its revert.
  if (!finishedRunRecorded(*start, logIn)) {
    const std::string unfinished =
        run.unfinishedRecorded()
            ? " (its last run did not finish: " + joinPath(run.folder(), VpcFolderRun::UNFINISHED_FILE) + ")"
            : "";
    run.log().error("**Error** " + run.folder() + " records no finished run of " + run.modeId() + " on " + vpc +
                    " (or its revert since)" + unfinished +
                    ", so --cleanup deletes no NAT gateway: run the mode first "
                    "(trelmark --yaml_file <its configuration>), or, where it ran elsewhere, fetch its folder with "
                    "--s3_download_only first");
    run.refused();
  }

  // One look, just before the first deletion: the NAT gateways, the tables
  // whose routes use each, and what carries the VPC's egress without them.
  std::vector<std::string> ids;
  for (const auto& g : get_existing_exitgates(ec2, nullptr, vpc)) ids.push_back(needText(g, "NatGatewayId"));
  const auto usedBy = direct_road::tablesUsing(direct_road::vpcRouteTables(ec2, vpc));
  const bool anyUsed = std::any_of(ids.begin(), ids.end(), [&](const std::string& id) { return usedBy.count(id); });
  std::vector<std::string> carrying;
  if (anyUsed && carriers == SpokeCarriers::OnController) {
    logIn();
    carrying = snatGatewaysOfVpc(vpc);
  }
  std::vector<std::string> deleted, left;
  for (const auto& id : ids) (usedBy.count(id) && carrying.empty() ? left : deleted).push_back(id);
  for (const auto& id : left)
    run.log().warning(
        "  NAT gateway " + id + " left as it is" + direct_road::usedByText(usedBy, id) +
        (carriers == SpokeCarriers::OnController
             ? ": no spoke gateway of " + vpc + " has SNAT on to carry its traffic; --cleanup deletes it once one has"
             : ": this mode reaches no controller to see a spoke gateway of " + vpc +
                   " that would carry its traffic; the --cleanup of a spoke mode deletes it once one "
                   "with SNAT on carries it"));
  if (!carrying.empty())
    run.log().info("  spoke gateway(s) of " + vpc +
                   " with SNAT on carry the traffic of the NAT gateways that routes use: " + joined(carrying));

  const std::string leftNote =
      left.empty() ? "" : "; left " + counted(left.size()) + " that routes use: " + joined(left);
  std::vector<std::string> done;
  try {
    for (const auto& id : deleted) {
      delete_exitgates(ec2, {id});
      done.push_back(id);
    }
  } catch (const std::exception& e) {
    std::vector<std::string> notDeleted(deleted.begin() + static_cast<long>(done.size()), deleted.end());
    run.noteAtEnd("deleted " + counted(done.size()) + (done.empty() ? "" : ": " + joined(done)) + "; not deleted " +
                  counted(notDeleted.size()) + ": " + joined(notDeleted) + leftNote +
                  "; rerun --cleanup once the cause is mended");
    run.fail(e);
  }
  if (ids.empty()) {
    run.noteAtEnd("no NAT gateway stands in " + vpc);
  } else {
    run.noteAtEnd((Globals::dry_run ? "would delete " : "deleted ") + counted(deleted.size()) +
                  (deleted.empty() ? "" : ": " + joined(deleted)) + leftNote);
  }
  run.finish();
}

void refuseRevertAfterCleanup(const VpcFolderRun& run, const aws::AwsClientPtr& ec2,
                              const std::vector<std::string>& recorded) {
  const std::string& vpc = run.vpcId();
  std::set<std::string> standing;
  for (const auto& g : direct_road::liveNatGateways(ec2, vpc)) standing.insert(needText(g, "NatGatewayId"));
  std::vector<std::string> gone;
  for (const auto& id : recorded)
    if (!standing.count(id) && std::find(gone.begin(), gone.end(), id) == gone.end()) gone.push_back(id);
  if (gone.empty() && !get_existing_exitgates(ec2, nullptr, vpc).empty()) return;
  refuseRevert(run, gone.empty() ? "no NAT gateway stands in " + vpc : goneText(gone, vpc),
               "the spoke gateways carry its egress now, and the revert would take them down");
}

void refuseMergeRevertAfterCleanup(const VpcFolderRun& run, const std::vector<std::string>& gone) {
  if (gone.empty()) return;
  refuseRevert(run, goneText(gone, run.vpcId()),
               "their routes stay on the NAT gateway kept in their zone, and the revert cannot move them back");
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
