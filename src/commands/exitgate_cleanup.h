#pragma once
// The clean-up that the modes which leave a VPC's NAT gateways standing share
// (replace_exitgate_with_new_eip and its _and_test mode, keep_one_exitgate_per_az,
// prepare_exitgate_az_affinity), and the guard of the new-EIP and keep-one reverts
// once it has run. What the clean-up deletes nothing brings back, so it is
// decided by what stands: it runs only after a finished run of its mode that
// no revert has undone, as the VPC folder records it once brought up to its
// S3 copy; and, by one look just before its first deletion, it deletes a NAT
// gateway that no route uses, and one that a route uses only where a spoke
// gateway of the VPC with SNAT on stands to carry its traffic. Every other
// one is left and named with the tables that use it.
#include <string>
#include <vector>

#include "aws/client.h"
#include "commands/mode_steps.h"
#include "package/json.h"
#include "package/logging.h"

namespace trelmark {

// Where the clean-up looks for the spoke gateways that carry a VPC's egress:
// on the controller, or nowhere (a mode that reaches no controller leaves
// every NAT gateway that a route uses).
enum class SpokeCarriers { OnController, NotLookedFor };

// --cleanup of those modes. Ends with "cleanup done for <vpc>: ..." naming
// what it deleted and left; a refusal (no finished run) or a failure ends it
// with status 1 and "cleanup failed for <vpc>: ...".
void cleanupExitgates(logging::Logger& log, const Json& config, SpokeCarriers carriers);

// Before a revert that takes the spoke gateways down (the new-EIP modes):
// when a NAT gateway of `recorded` (what the run's record names) no longer
// stands, or none of the VPC's stands, the revert would leave the VPC's
// egress to nothing. Refused then (before any change): "**Error** cleanup has
// been done, rollback is not allowed!", a line naming the NAT gateways gone
// and the way on (finish the clean-up), then the refusal's last line and
// status 1.
void refuseRevertAfterCleanup(const VpcFolderRun& run, const aws::AwsClientPtr& ec2,
                              const std::vector<std::string>& recorded);

// Before keep-one's revert, which moves routes back to the NAT gateways
// merged away: `gone` names those it can no longer find, so it would stop
// part-way on every try. Refused the same way when `gone` is not empty.
void refuseMergeRevertAfterCleanup(const VpcFolderRun& run, const std::vector<std::string>& gone);

// The NAT gateways the route-table backups of `folder` route to (the
// new-EIP mode's record of its run), sorted; a route that was dead at the
// backup names none.
std::vector<std::string> natGatewaysOfBackups(const std::string& folder);

}  // namespace trelmark
