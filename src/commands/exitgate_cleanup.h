#pragma once
// The clean-up that the modes which leave a VPC's NAT gateways standing share
// (replace_exitgate_with_new_eip and its _and_test mode, keep_one_exitgate_per_az,
// prepare_exitgate_az_affinity), and the guard of their reverts once it has
// run. What the clean-up deletes nothing brings back, so it is decided by
// what stands: it runs only after a finished run of its mode that no revert
// has undone, as the VPC folder records it once brought up to its S3 copy;
// it deletes only the NAT gateways that run's record names as made redundant
// (merged away, replaced), never one the run never saw; and, by one look just
// before its first deletion, of those it deletes one that no route uses, and
// one that a route uses only where a spoke gateway of the VPC with SNAT on
// stands to carry its traffic. Every other one is left and named.
#include <optional>
#include <string>
#include <vector>

#include "aws/client.h"
#include "commands/mode_steps.h"
#include "package/json.h"
#include "package/logging.h"

namespace trelmark {

class VpcStart;

// Where the clean-up looks for the spoke gateways that carry a VPC's egress:
// on the controller, or nowhere (a mode that reaches no controller leaves
// every NAT gateway that a route uses).
enum class SpokeCarriers { OnController, NotLookedFor };

// A NAT gateway that a run made redundant, as its record names it: by id,
// and where it stood (subnet and public IP, when recorded), so that one
// re-created there, under a new id, is taken for it.
struct ReplacedNatGateway {
  std::string id;
  std::string subnet;               // "" when the record has none
  std::optional<std::string> eip;  // the public IP of its first address
};

// Whether `gateway` (a DescribeNatGateways entry) is the one `replaced`
// names: its id, or its subnet and public IP where the record holds both.
bool standsFor(const Json& gateway, const ReplacedNatGateway& replaced);

// The NAT gateways that the run recorded in `run`'s folder made redundant,
// read as its mode records them: keep-one's and the AZ preparation's merged
// away gateways (the route moves of their merge step), the new-EIP mode's
// replaced ones (those its route-table backups route to, placed by
// NAT_GATEWAYS_FILE), the _and_test mode's discovered ones.
std::vector<ReplacedNatGateway> replacedNatGateways(const VpcFolderRun& run);

// The NAT gateways the clean-ups of `mode` recorded deleting in `folder`
// (CLEANUP_DELETED_FILE): gone by that clean-up, their addresses kept.
std::vector<ReplacedNatGateway> cleanupDeleted(const std::string& folder, const std::string& mode);

// The new-EIP mode's record of the NAT gateways it replaces, beside its
// route-table backups: where each stood, for the revert's guard once one is
// gone. Entries of an earlier run stay; a dry run writes nothing.
inline constexpr const char* NAT_GATEWAYS_FILE = "replaced_nat_gateways.json";
void recordReplacedNatGateways(const std::string& folder, const Json& natGateways);

// The NAT gateways that an earlier run of the new-EIP mode, not reverted
// since, recorded in `run`'s folder as replaced. None (or a folder an
// earlier version wrote, without NAT_GATEWAYS_FILE): the next run is a first
// run and takes the NAT gateways that stand then.
std::vector<ReplacedNatGateway> earlierRunReplaced(const VpcFolderRun& run);

// A finished revert of the new-EIP mode: the entries stay (a later run's
// revert guard names a place once under its latest id) and are marked as
// reverted, so that the next run is a first run again.
void markReplacedReverted(const std::string& folder);

// The VPC's available NAT gateways (`available`) as a rerun of the new-EIP
// mode takes them, by the record of its earlier run (`earlier`, not empty).
struct RerunNatGateways {
  Json ours = Json::array();     // the run's: by id, or in place of one (not where its clean-up deleted one)
  Json notOurs = Json::array();  // any other: added since, never recorded, never deleted by its clean-up
  // Where one of the run's stood and none stands now (its clean-up deleted
  // it): its description as recorded, for the spoke gateways of its subnet.
  Json gone = Json::array();
};
RerunNatGateways rerunNatGateways(const VpcFolderRun& run, const Json& available,
                                  const std::vector<ReplacedNatGateway>& earlier);

// ": not this run's (...)" for a NAT gateway of the VPC that is none of the
// run's: why, where it stands in place of one the run's clean-up deleted.
std::string notTheRunsText(const Json& gateway, const VpcFolderRun& run);

// The way on of the test mode with its primary spoke gateway gone (its rerun
// deploys no primary again): its revert, which skips what is gone, then the
// run again, while a NAT gateway the run replaced stands and none its
// clean-up deleted is gone; else, nothing being left to revert to, the
// deployment on the controller.
std::string primarySpokeGoneWayOn(const VpcFolderRun& run, const aws::AwsClientPtr& ec2);

// --cleanup of those modes. Each NAT gateway it deletes is recorded first
// (CLEANUP_DELETED_FILE, mode_steps.h); one that stands where a deleted one
// stood is not the run's. Keep-one's deletes nothing while a NAT gateway it
// kept in a zone is gone (the revert still moves the routes back). Ends with
// "cleanup done for <vpc>: ..." naming what it deleted and left, what
// earlier clean-ups of the run deleted (or asked AWS to delete: one whose
// wait failed is named so, never as not deleted), the Elastic IPs of them
// all left allocated, and every table left on a NAT gateway that does not
// stand. A recorded NAT gateway (kept or made
// redundant) re-created in its place and still pending is waited for before
// the look. A refusal (no finished run, the
// spoke gateway gone or with SNAT off, a kept NAT gateway gone) or a failure
// ends it with status 1 and "cleanup failed for <vpc>: ...".
void cleanupExitgates(logging::Logger& log, const Json& config, SpokeCarriers carriers);

// What a revert takes down once its NAT gateways are gone, for the line that
// refuses it: the new-EIP modes' spoke gateways (refused also where no NAT
// gateway of the VPC stands), the merge modes' moved routes.
enum class RevertTakes { SpokeGateways, MergedRoutes };

// Before a revert of the run `start` opened, before any change: when a NAT
// gateway the run made redundant no longer stands (none stands on its
// subnet and address either, but where the run's clean-up deleted one), the
// revert cannot give the VPC its egress back. Refused then: "**Error**
// cleanup has been done, rollback is not allowed!" once the clean-up
// deleted one, else a first line saying it was deleted outside this tool;
// a line naming the NAT gateways gone (once per subnet and address) and the
// way on: after a hand deletion, each re-created on its subnet and free
// address, then --revert; finishing the clean-up where it would still delete
// one of the run's; else that the run can no longer be reverted by this
// tool, with what carries the egress now. Then the refusal's last line and
// status 1. First, one re-created in a recorded one's place and still
// pending is waited for (what_stands); one that ended failed is never taken,
// and the refusal names it. Where the revert takes spoke gateways down, a
// table its backups hold whose NAT route points at a NAT gateway that is not
// available refuses it too, naming the route and the NAT gateway to put it
// on. A revert that goes on drops the clean-up's entries of this mode
// whose NAT gateway still stands (a clean-up cut short before deleting it).
void refuseRevertAfterCleanup(const VpcStart& start, RevertTakes takes, SpokeCarriers carriers);

// The NAT gateways the route-table backups of `folder` route to (the
// new-EIP mode's record of its run), sorted; a route that was dead at the
// backup names none.
std::vector<std::string> natGatewaysOfBackups(const std::string& folder);

}  // namespace trelmark
