#include "commands/replace_exitgate_with_new_eip.h"

#include <algorithm>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands/exitgate_cleanup.h"
#include "commands/mode_steps.h"
#include "commands/replace_modes.h"
#include "commands/vpc_start.h"
#include "core/SettingsBridge.h"
#include "lib/cloud_login.h"
#include "lib/exitgate.h"
#include "lib/qlv_account.h"
#include "lib/s3.h"
#include "lib/sharedkit.h"
#include "lib/span_rating.h"
#include "lib/spoke.h"
#include "lib/way_book.h"
#include "package/Globals.h"
#include "package/backup_layout.h"
#include "package/exceptions.h"
#include "package/files.h"
#include "package/history.h"
#include "package/interrupt.h"
#include "package/record_members.h"
#include "package/values.h"

namespace trelmark::replace_exitgate_with_new_eip {
namespace {

logging::Logger& log() { return logging::getLogger("trelmark.commands.replace_exitgate_with_new_eip"); }

// The names it deploys: the controller names a classic spoke's HA gateway
// after it; an HS set's HA gateways are named by the controller on creation.
std::vector<std::string> spokeNames(const std::string& spoke_gw_name, bool classic) {
  if (classic) return {spoke_gw_name, spoke_gw_name + "-hagw"};
  return {spoke_gw_name};
}

// The controller names a classic spoke's HA gateway <name>-hagw: one that
// stands in this VPC and is not the HA gateway of this VPC's <name> would
// stop the deployment after its primary is made. Refused before any change.
void refuseStrayHaGateway(const VpcFolderRun& run, const std::string& spoke_gw_name) {
  const std::string ha = spoke_gw_name + "-hagw";
  try {
    const std::vector<std::string> here = gatewaysOfVpc({spoke_gw_name, ha}, run.vpcId());
    if (std::find(here.begin(), here.end(), ha) == here.end()) return;
    const std::vector<std::string> set = setGatewaysStandingIn(spoke_gw_name, run.vpcId());
    const auto inSet = [&](const std::string& name) { return std::find(set.begin(), set.end(), name) != set.end(); };
    if (inSet(spoke_gw_name) && inSet(ha)) return;
    run.log().error("**Error** spoke gateway " + ha + " stands in " + run.vpcId() +
                    " already, and is no HA gateway of spoke gateway " + spoke_gw_name + " there: set "
                    "vpc.spoke_gw_name to a name that no gateway has");
  } catch (const ControllerError& e) {
    run.log().error("**Error** " + std::string(e.what()));
  }
  run.refused();
}

// The member of its unfinished-run record by which a run says its whole
// set was deployed before it stopped.
constexpr const char* kSetDeployed = "set_deployed";

// What a rerun did again, for its last line: it keeps no step record, so
// what its earlier run deployed is its whole set where that run deployed it
// (`earlierDeployed`); a gateway of it that did not stand before the steps
// (`before`) is named as deployed again, with its new address, the
// primary's too: allowlists need it. Of a run stopped before its set was
// whole, the counts alone say what this one deployed.
std::string doneAgain(const std::string& spoke_gw_name, const std::string& vpc, const std::vector<std::string>& before,
                      bool snatBefore, const std::vector<ExitGateInfo>& places, bool earlierDeployed) {
  if (Globals::dry_run) return "";
  std::vector<std::string> deployed;
  for (const auto& place : places) {
    if (!earlierDeployed) break;
    if (!place.subnet_cidr) continue;
    const Json info = setGatewayIn(spoke_gw_name, *place.subnet_cidr, vpc);
    const Json name = info.value("gw_name", Json());
    if (!name.is_string() || std::find(before.begin(), before.end(), name.get<std::string>()) != before.end()) continue;
    const std::string text = name.get<std::string>() + " (" + textForm(info.value("gw_public_ip", Json())) + " in " +
                             textForm(info.value("gw_subnet_cidr", Json())) + ")";
    if (std::find(deployed.begin(), deployed.end(), text) == deployed.end()) deployed.push_back(text);
  }
  std::string out;
  if (!deployed.empty())
    out += "; deployed again: spoke gateway(s) " + joined(deployed) + ", missing from the set of " + spoke_gw_name +
           " that an earlier run deployed";
  // A primary deployed again had no SNAT to be off.
  if (!snatBefore && std::find(before.begin(), before.end(), spoke_gw_name) != before.end())
    out += "; SNAT was off on spoke gateway " + spoke_gw_name + ": switched on";
  return out;
}

// The names of `of` that are not in `but`, in order.
std::vector<std::string> without(const std::vector<std::string>& of, const std::vector<std::string>& but) {
  std::vector<std::string> out;
  for (const auto& name : of)
    if (std::find(but.begin(), but.end(), name) == but.end()) out.push_back(name);
  return out;
}

std::string spokeGateways(std::size_t n) { return std::to_string(n) + " spoke gateway" + (n == 1 ? "" : "s"); }

// What a run deployed, for its last line in place of step counts (it keeps
// no step record): what stands of the set now that did not before its steps
// (`before`); a dry run says what the run would deploy (`wanted` in all).
std::string deployedCount(const std::string& name, const std::string& vpc, const std::vector<std::string>& before,
                          std::size_t wanted, bool snatOn) {
  const std::string stood = before.empty() ? "" : "; " + joined(before) + " stood already";
  if (Globals::dry_run) {
    const std::size_t n = wanted > before.size() ? wanted - before.size() : 0;
    return "would deploy " + spokeGateways(n) + " and enable SNAT on spoke gateway " + name + stood;
  }
  const std::vector<std::string> deployed = without(setGatewaysStandingIn(name, vpc), before);
  return (deployed.empty() ? "deployed no spoke gateway"
                           : "deployed " + spokeGateways(deployed.size()) + " (" + joined(deployed) + ")") +
         stood + (snatOn ? "; SNAT enabled on spoke gateway " + name : "");
}

// What a revert deleted of the set it found (`found`), for its last line.
std::string deletedCount(const std::string& name, const std::string& vpc, const std::vector<std::string>& found,
                         bool snatOff) {
  if (Globals::dry_run)
    return found.empty() ? "would delete no spoke gateway"
                         : "would delete " + spokeGateways(found.size()) + " (" + joined(found) + ")";
  const std::vector<std::string> deleted = without(found, found.empty() ? found : gatewaysOfVpc(found, vpc));
  return (snatOff ? "SNAT disabled on spoke gateway " + name + "; " : std::string()) +
         (deleted.empty() ? "deleted no spoke gateway"
                          : "deleted " + spokeGateways(deleted.size()) + " (" + joined(deleted) + ")");
}

// A rerun takes only the NAT gateways its earlier run replaced; any other
// is named, and left to the operator.
void nameNotTheRuns(const VpcFolderRun& run, const Json& notOurs) {
  std::vector<std::string> ids;
  for (const auto& g : notOurs) {
    ids.push_back(needText(g, "NatGatewayId"));
    run.log().info("  NAT gateway " + ids.back() + " left as it is" + notTheRunsText(g, run) +
                   ": the rerun deploys no spoke gateway for it, and --cleanup never deletes it");
  }
  if (!ids.empty())
    run.clauseAtEnd("; left as they are, not this run's: NAT gateway(s) " + joined(ids) +
                    " (its --cleanup never deletes them)");
}

// A revert that finds no gateway of the configuration's name where the
// folder records a run not reverted, while spoke gateways with SNAT on stand
// in the VPC: they may be that run's under another name. Named with the way
// on, then RunRefused: "revert done" would read as the VPC put back, and
// the run's record would be marked reverted.
void refuseOtherNamesSet(const VpcFolderRun& run, const std::string& name) {
  if (earlierRunReplaced(run).empty()) return;
  const std::vector<std::string> snat = snatGatewaysOfVpc(run.vpcId());
  if (snat.empty()) return;
  run.log().error("**Error** no spoke gateway " + name + " stands in " + run.vpcId() + ", while " + run.folder() +
                  " records a run of " + run.modeId() + " that no revert has undone and spoke gateway" +
                  (snat.size() == 1 ? " " : "s ") + joined(snat) + " with SNAT on stand" +
                  (snat.size() == 1 ? "s" : "") + " in it: that run may have deployed " +
                  (snat.size() == 1 ? "it" : "them") +
                  " under another vpc.spoke_gw_name; set it as that run had it, "
                  "then revert: " +
                  Globals::trelmarkCommand(" --revert"));
  throw RunRefused{};
}

}  // namespace

Manager::Manager() : BaseCaseHandler("trelmark.commands.replace_exitgate_with_new_eip") {}

void Manager::execute(const Json& config) {
  // The upload below deletes from S3 what the local folder lacks: the
  // start-up fetches the backups of earlier runs first.
  VpcStartOptions options;
  options.login = Login::AfterDownload;
  const auto start = startVpc(log(), config, options);
  const SettingsBridge& ca = start->ca;
  const aws::AwsClientPtr& ec2 = start->ec2;
  const aws::AwsClientPtr& cw = start->cw;
  const VpcFolderRun& run = start->folderRun;
  run.countedBy(
      [] { return std::string(Globals::dry_run ? "would deploy no spoke gateway" : "deployed no spoke gateway"); });

  const std::string& vpc_id = run.vpcId();
  const long long hs_mode = ca.get("hs_mode").get<long long>();
  Json nat_gws = vpcNatGateways(run, ec2);
  // A rerun: the NAT gateways its earlier run replaced, where they stand,
  // and where its clean-up deleted them, for the spoke gateways of their
  // subnets; none other.
  const std::vector<ReplacedNatGateway> earlier = earlierRunReplaced(run);
  Json places = nat_gws;
  if (!earlier.empty()) {
    RerunNatGateways sorted = rerunNatGateways(run, nat_gws, earlier);
    nameNotTheRuns(run, sorted.notOurs);
    nat_gws = sorted.ours;
    places = sorted.ours;
    places.insert(places.end(), sorted.gone.begin(), sorted.gone.end());
  }
  const bool classic = hs_mode != 1 && hs_mode != 2;
  // A spoke set needs a NAT gateway's subnet for its primary gateway, the
  // classic pair two of them; refused before any backup or tag.
  if (places.empty() || (classic && places.size() < 2)) {
    std::cout << "**Error** " << places.size() << " NAT gateway(s) in " << vpc_id << ": "
              << (classic ? "a spoke gateway with its HA gateway needs two" : "a spoke gateway needs one")
              << ", nothing is deployed" << std::endl;
    run.refused();
  }
  const std::string spoke_gw_name = ca.text("spoke_gw_name");
  // It keeps no step history: a gateway of its names in this VPC is an
  // earlier run's of this mode.
  refuseNameClashes(run, spokeNames(spoke_gw_name, classic), OwnGateways::AnyInThisVpc);
  if (classic) refuseStrayHaGateway(run, spoke_gw_name);
  const int num_of_spoke = numOfSpoke(hs_mode, places.size());
  // Each gateway it deploys takes a new address; a rerun deploys only those
  // of its set that do not stand, the others hold theirs already.
  std::vector<std::string> before;
  try {
    before = setGatewaysStandingIn(spoke_gw_name, vpc_id);
  } catch (const ControllerError& e) {
    run.failOutsideSteps(e);
  }
  bool snatOn = false;
  const std::size_t wanted = classic ? 2 : static_cast<std::size_t>(num_of_spoke);
  run.countedBy([&] { return deployedCount(spoke_gw_name, vpc_id, before, wanted, snatOn); });
  refuseShortOfEips(run, ec2, num_of_spoke - static_cast<int>(before.size()));
  CreateQuillvaneAccount(ca).execute();

  std::vector<std::string> ids;
  for (const auto& gw : nat_gws) ids.push_back(gw.at("NatGatewayId").get<std::string>());
  recordReplacedNatGateways(run.folder(), nat_gws);
  if (!ids.empty())
    way_book::backupAllRtbs(ec2, run.folder(), vpc_id, ca.get("tag_way_book"), ids, "", BACKUP_LAYOUT_VERSION);
  run.upload();

  DetermineGwSizeCmd sizing(ec2, cw, num_of_spoke, places);
  sizing.execute();
  const std::vector<ExitGateInfo> exitGateInfos = *sizing.getExitGateInfo();

  const auto text = [&](const char* name) { return ca.optionalText(name); };
  std::unique_ptr<AbstractCommand> deploy;
  if (!classic) {
    deploy =
        std::make_unique<DeployHsSpokeGwCmd>(text("aws_account_name"), text("spoke_gw_name"), text("spoke_gw_size"),
                                             vpc_id, text("region"), exitGateInfos, num_of_spoke);
  } else {
    deploy = std::make_unique<DeployClassicSpokeGwCmd>(text("aws_account_name"), text("spoke_gw_name"),
                                                       text("spoke_gw_size"), vpc_id, text("region"), exitGateInfos);
  }
  // The earlier run deployed its whole set where it finished (its set stood
  // before this one, or it recorded the NAT gateways it replaced and left no
  // unfinished record) or recorded its deployment done before it stopped.
  const bool earlierDeployed = run.unfinishedRecorded() ? run.unfinishedRecord().value(kSetDeployed, false)
                                                        : !before.empty() || !earlier.empty();
  // No step is recorded: a failure leaves what was deployed for a revert,
  // and what an earlier run deployed stays known.
  run.markUnfinished(earlierDeployed ? Json{{kSetDeployed, true}} : Json::object());
  runSteps(run, OnFailure::KeepRecords, [&] {
    const std::vector<std::string> snat = earlier.empty() ? std::vector<std::string>{} : snatGatewaysOfVpc(vpc_id);
    const bool snatBefore = std::find(snat.begin(), snat.end(), spoke_gw_name) != snat.end();
    deploy->execute();
    run.markUnfinished(Json{{kSetDeployed, true}});
    SnatCmd(spoke_gw_name).enable();
    snatOn = !Globals::dry_run;
    if (!earlier.empty())
      run.clauseAtEnd(doneAgain(spoke_gw_name, vpc_id, before, snatBefore, exitGateInfos, earlierDeployed));
    return StepsEnd::Done;
  });
}

void Manager::revert(const Json& config) {
  // It records nothing of its own: the folder is brought up to its S3 copy
  // for the route-table backups, its record of the NAT gateways of the run.
  VpcStartOptions options;
  options.operation = VpcOperation::Revert;
  options.login = Login::BeforeDownload;
  options.accessAccount = true;
  const auto start = startVpc(log(), config, options);
  const SettingsBridge& ca = start->ca;
  const VpcFolderRun& run = start->folderRun;
  // What it deletes, for its last line: the set as it found it.
  std::vector<std::string> found;
  bool snatOff = false;
  run.countedBy([&] { return deletedCount(ca.text("spoke_gw_name"), run.vpcId(), found, snatOff); });
  refuseRevertAfterCleanup(*start, RevertTakes::SpokeGateways, SpokeCarriers::OnController);
  // What stands on the controller is the record of this mode.
  revertFolder(run, true, [&] {
    const std::string name = ca.text("spoke_gw_name");
    const bool classic = ca.get("hs_mode").get<long long>() == 0;
    // The names the run checks: another VPC's gateway of one of them is not
    // this mode's record, and a request for a name goes to that gateway.
    std::vector<std::string> here;
    try {
      here = gatewaysOfVpc(spokeNames(name, classic), run.vpcId());
    } catch (const spoke::OtherVpcGateway& e) {
      log().error("**Error** " + std::string(e.what()) + ": left as it is; " + run.vpcId() +
                  " has no spoke gateway of that name to revert");
      throw RunRefused{};
    }
    // The run's own set: what the controller holds under its primary, never
    // a gateway of a name that merely begins with it.
    found = setGatewaysStandingIn(name, run.vpcId());
    if (std::find(here.begin(), here.end(), name) != here.end()) {
      SnatCmd(name).disable();
      snatOff = !Globals::dry_run;
      if (classic)
        DeployClassicSpokeGwCmd(std::nullopt, name).undo();
      else
        DeployHsSpokeGwCmd(std::nullopt, name).undo();
    } else {
      refuseOtherNamesSet(run, name);
      log().info("- No spoke gateway " + name + " in " + run.vpcId() + ": nothing to delete");
    }
    // A dry run deletes nothing: what stands then is no failure.
    if (Globals::dry_run) return;
    // Its changes are made: the look that records them as undone goes on
    // after a signal, bounded as the last upload is.
    const interrupt::WayOut wayOut;
    std::vector<std::string> left = setGatewaysStandingIn(name, run.vpcId());
    for (const auto& gw : found)
      if (std::find(left.begin(), left.end(), gw) == left.end() && !gatewaysOfVpc({gw}, run.vpcId()).empty())
        left.push_back(gw);
    if (!left.empty())
      throw std::runtime_error("spoke gateways of " + name + " still stand in " + run.vpcId() +
                               " after the revert: " + listForm(left) +
                               "; remove them on the controller, then rerun --revert");
    // Undone: the next run is a first run.
    markReplacedReverted(run.folder());
  });
}

void Manager::cleanup(const Json& config) { cleanupExitgates(log(), config, SpokeCarriers::OnController); }

}  // namespace trelmark::replace_exitgate_with_new_eip
