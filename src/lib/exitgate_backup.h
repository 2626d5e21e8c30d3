#pragma once
// The check a NAT gateway's backup passes before the gateway is deleted. A
// backup that is already there is never overwritten, so a file planted or
// forged under the gateway's name would otherwise be all that is left to
// re-create it from: the deletion waits for a backup that can bring the
// gateway back.
#include <string>

#include "package/json.h"

namespace trelmark::exitgate_backup {

// Throws std::runtime_error unless `path` is a regular file (a symlink is
// refused) holding a record of the NAT gateway that `description` (its
// DescribeNatGateways entry) describes: the same NatGatewayId and the same
// AllocationId on its first address, the one a re-creation uses.
void requireMatching(const std::string& path, const Json& description);

}  // namespace trelmark::exitgate_backup
