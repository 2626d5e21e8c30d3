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

// What a rerun did again, for its last line: it keeps no step record, so an
// earlier run of its set is known by the gateways of the set that stood
// before its steps (`before`); "" on a first run.
std::string doneAgain(const std::string& spoke_gw_name, const std::string& vpc,
                      const std::vector<std::string>& before, bool snatBefore) {
  if (before.empty() || Globals::dry_run) return "";
  std::vector<std::string> deployed;
  for (const auto& name : setGatewaysStandingIn(spoke_gw_name, vpc))
    if (std::find(before.begin(), before.end(), name) == before.end()) deployed.push_back(name);
  std::string out;
  if (!deployed.empty())
    out += "; deployed again: spoke gateway(s) " + joined(deployed) + ", missing from the set of " + spoke_gw_name +
           " that an earlier run deployed";
  if (!snatBefore) out += "; SNAT was off on spoke gateway " + spoke_gw_name + ": switched on";
  return out;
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

  const std::string& vpc_id = run.vpcId();
  const long long hs_mode = ca.get("hs_mode").get<long long>();
  Json nat_gws = vpcNatGateways(run, ec2);
  const bool classic = hs_mode != 1 && hs_mode != 2;
  // A spoke set needs a NAT gateway's subnet for its primary gateway, the
  // classic pair two of them; refused before any backup or tag.
  if (nat_gws.empty() || (classic && nat_gws.size() < 2)) {
    std::cout << "**Error** " << nat_gws.size() << " NAT gateway(s) in " << vpc_id << ": "
              << (classic ? "a spoke gateway with its HA gateway needs two" : "a spoke gateway needs one")
              << ", nothing is deployed" << std::endl;
    run.refused();
  }
  const std::string spoke_gw_name = ca.text("spoke_gw_name");
  // It keeps no step history: a gateway of its names in this VPC is an
  // earlier run's of this mode.
  refuseNameClashes(run, spokeNames(spoke_gw_name, classic), OwnGateways::AnyInThisVpc);
  if (classic) refuseStrayHaGateway(run, spoke_gw_name);
  const int num_of_spoke = numOfSpoke(hs_mode, nat_gws.size());
  // Each gateway it deploys takes a new address; a rerun deploys only those
  // of its set that do not stand, the others hold theirs already.
  std::vector<std::string> before;
  try {
    before = setGatewaysStandingIn(spoke_gw_name, vpc_id);
  } catch (const ControllerError& e) {
    run.failOutsideSteps(e);
  }
  Common::checkEipUsage(ec2, num_of_spoke - static_cast<int>(before.size()));
  CreateQuillvaneAccount(ca).execute();

  std::vector<std::string> ids;
  for (const auto& gw : nat_gws) ids.push_back(gw.at("NatGatewayId").get<std::string>());
  recordReplacedNatGateways(run.folder(), nat_gws);
  way_book::backupAllRtbs(ec2, run.folder(), vpc_id, ca.get("tag_way_book"), ids, "", BACKUP_LAYOUT_VERSION);
  run.upload();

  DetermineGwSizeCmd sizing(ec2, cw, num_of_spoke, nat_gws);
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
  // No step is recorded: a failure leaves what was deployed for a revert.
  run.markUnfinished();
  runSteps(run, OnFailure::KeepRecords, [&] {
    const std::vector<std::string> snat = before.empty() ? std::vector<std::string>{} : snatGatewaysOfVpc(vpc_id);
    const bool snatBefore = std::find(snat.begin(), snat.end(), spoke_gw_name) != snat.end();
    deploy->execute();
    SnatCmd(spoke_gw_name).enable();
    run.clauseAtEnd(doneAgain(spoke_gw_name, vpc_id, before, snatBefore));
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
    const std::vector<std::string> found = setGatewaysStandingIn(name, run.vpcId());
    if (std::find(here.begin(), here.end(), name) != here.end()) {
      SnatCmd(name).disable();
      if (classic)
        DeployClassicSpokeGwCmd(std::nullopt, name).undo();
      else
        DeployHsSpokeGwCmd(std::nullopt, name).undo();
    } else {
      log().info("- No spoke gateway " + name + " in " + run.vpcId() + ": nothing to delete");
    }
    // A dry run deletes nothing: what stands then is no failure.
    if (Globals::dry_run) return;
    std::vector<std::string> left = setGatewaysStandingIn(name, run.vpcId());
    for (const auto& gw : found)
      if (std::find(left.begin(), left.end(), gw) == left.end() && !gatewaysOfVpc({gw}, run.vpcId()).empty())
        left.push_back(gw);
    if (!left.empty())
      throw std::runtime_error("spoke gateways of " + name + " still stand in " + run.vpcId() +
                               " after the revert: " + listForm(left) +
                               "; remove them on the controller, then rerun --revert");
  });
}

void Manager::cleanup(const Json& config) { cleanupExitgates(log(), config, SpokeCarriers::OnController); }

}  // namespace trelmark::replace_exitgate_with_new_eip
