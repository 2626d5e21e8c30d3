#pragma once
// What the replace modes share: their start-up (clients, controller login,
// access account, the VPC folder from S3, the command history with the
// discovered NAT gateways), the plan of the two modes that keep the NAT
// gateways' Elastic IPs, and the revert.
//
// The EIP-keeping plan replaces the NAT gateways one after the other: the
// first one's routes move to the second, it is deleted and the primary spoke
// gateway comes up on its Elastic IP with SNAT on; every further NAT gateway
// is deleted and an HA spoke gateway comes up on its Elastic IP. Every step
// is recorded before the next one starts (a pending-step file names it while
// it runs), a rerun skips the recorded steps and stops rather than misread a
// history whose steps no longer line up, and a failed step undoes the newest
// undo unit only, each record leaving the history once its undo succeeded.
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "aws/client.h"
#include "commands/mode_steps.h"
#include "commands/vpc_start.h"
#include "core/SettingsBridge.h"
#include "lib/spoke.h"
#include "package/json.h"
#include "package/logging.h"

namespace trelmark {

// The state a replace mode's steps start from: the start-up (which holds the
// VPC's locks) and the spoke-gateway tag.
struct ReplaceModeStart : VpcStart {
  explicit ReplaceModeStart(VpcStart&& start) : VpcStart(std::move(start)) {}
  OptText spoke_gw_tag;
};

// The start-up (vpc_start.h) with the controller log-in and its access
// account before the download, and the per-VPC log opened with `banner` when
// given; then the command history. When the history holds no discovery yet, the
// VPC's NAT gateways are listed, the route tables that use them backed up
// (and mirrored to S3 when uploadAfterBackup), sized and recorded as command
// 0; fewer than two are refused before any backup: the message on standard
// output, the run's last line, status 1. (The start-up has refused a VPC
// folder holding another mode's steps or record, naming that mode.)
// `lookFirst`, when given, is the first run's look before that first change
// (Discovery::lookFirst).
ReplaceModeStart startReplaceMode(
    logging::Logger& logger, const Json& config, bool uploadAfterBackup, const std::string& banner = "",
    const std::function<void(const VpcFolderRun&, const std::vector<ExitGateInfo>&)>& lookFirst = nullptr);

// Which gateway of a run's names that stands in this VPC the run takes for
// its own: only one its folder's records show it created
// (recordedAsCreated), or, for the mode that keeps no step history, any.
enum class OwnGateways { Recorded, AnyInThisVpc };

// Before the first change of a run that deploys the spoke gateways `names`:
// a gateway of one of these names in another VPC refuses the run (a line
// naming it, the VPC that holds it and the key vpc.spoke_gw_name, then
// VpcFolderRun::refused), and so does a controller that cannot tell, and a
// gateway in this VPC that is not the run's own by `own`.
void refuseNameClashes(const VpcFolderRun& run, const std::vector<std::string>& names, OwnGateways own);

// Before the first change of a run that deploys spoke gateways on `needed`
// new Elastic IPs: too few left under the account's quota refuses the run
// (the check's own lines, then the way on: raise the quota or release
// addresses no longer needed, and the rerun; VpcFolderRun::refused).
void refuseShortOfEips(const VpcFolderRun& run, const aws::AwsClientPtr& ec2, long long needed);

// How the EIP-keeping plan reads its records: as discovered, or as the
// zone-affine records of the AZ-affinity preparation (virtual records
// "nat-virtual-<n>" and target spokes in other zones).
enum class RetainEipRecords { Discovered, ZoneAffine };

// Runs the plan on the records of command 0 as `refresh` refreshes them (once,
// and again after its look before the first change waited for a pending NAT
// gateway) with the undo history open on the VPC folder, under the failure
// policy that undoes the newest undo unit on any error (runSteps).
void runRetainEipPlan(logging::Logger& logger, const ReplaceModeStart& run, const std::function<Json()>& refresh,
                      RetainEipRecords kind);

// execute of the EIP-keeping modes: the start-up (no upload after the
// discovery), the undo history opened, then the plan on the records of
// command 0 as the mode's get_exitgate_infos refreshes them.
void executeRetainEipMode(
    logging::Logger& logger, const Json& config, RetainEipRecords kind,
    const std::function<Json(const aws::AwsClientPtr&, const SettingsBridge&)>& get_exitgate_infos,
    const std::string& banner);

// The revert of the replace modes: logs in, downloads the VPC folder, undoes
// the step left pending and then the whole undo history newest first (a
// record leaves the history only once its restore succeeded) and uploads the
// folder, also after a failed restore (revertFolder). No undo changes another
// VPC's spoke gateway: a recorded gateway that now stands in another VPC is
// named and left, its record dropped (nothing of this VPC is there to undo),
// the VPC's own steps are undone, and the revert then fails naming it.
// NatGatewaysGone::Refuse (a mode whose spokes stand beside the NAT gateways,
// which its clean-up deletes): while the folder holds steps, a NAT gateway of
// the discovery record that no longer stands refuses the revert before any
// change (refuseRevertAfterCleanup).
enum class NatGatewaysGone { Revert, Refuse };
void revertReplaceMode(logging::Logger& logger, const Json& config, const std::string& banner = "",
                       NatGatewaysGone gone = NatGatewaysGone::Revert);

}  // namespace trelmark
