#pragma once
// What a NAT gateway's backup and its re-creation share between the modes
// and the direct road.
//
// The check a backup passes before the gateway is deleted. A backup that is
// already there is never overwritten, so a file planted or forged under the
// gateway's name would otherwise be all that is left to re-create it from:
// the deletion waits for a backup that can bring the gateway back.
//
// The gateway a re-creation would make, already there. AWS keeps a NAT
// gateway "pending" for minutes; a run stopped right after CreateNatGateway
// leaves one holding the Elastic IP, and a second creation on it is refused
// (Resource.AlreadyAssociated). Every creator asks here first and takes that
// gateway, once available, as the one it created.
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "aws/client.h"
#include "lib/what_stands_nat.h"
#include "package/json.h"

namespace trelmark::exitgate_backup {

// A private NAT gateway (ConnectivityType "private": no Elastic IP) is none
// of the gateways a migration or the road moves routes from, backs up,
// deletes or counts: it and its routes are left as they are.
bool isPrivate(const Json& description);
// The line that names one: "private NAT gateway <id> left as it is".
std::string privateLine(const Json& description);

// The Elastic IPs a backed-up NAT gateway comes back on, by allocation: its
// first address's (KeyError when it has none), then those of its other
// addresses, its secondary ones, each once.
std::vector<std::string> allocationsOf(const Json& backup);
// CreateNatGateway's parameters for a gateway in `subnet` on `allocations`:
// the first as AllocationId, the others as SecondaryAllocationIds; `tags`
// (a list or null) without the "aws:" ones AWS refuses, and no
// TagSpecifications when none is left.
Json creationParams(const std::string& subnet, const std::vector<std::string>& allocations, const Json& tags);

// Throws std::runtime_error unless `path` is a regular file (a symlink is
// refused) holding a record of the NAT gateway that `description` (its
// DescribeNatGateways entry) describes: the same NatGatewayId and the same
// AllocationId on its first address, the one a re-creation uses.
void requireMatching(const std::string& path, const Json& description);

// The NAT gateway of `vpc` on `place`'s subnet and address (`place.ip` where
// both it and the listing show one, else `place.allocation`), pending or
// available, from one listing of the VPC's NAT gateways; nothing when there
// is none. `place.id` names the gateway the caller re-creates there ("" for
// a new one). A pending one is waited for (the waiter's progress lines,
// polls that stop at a signal) and its description once available is
// returned; in a dry run it is returned as listed, and said to be what the
// command waits for and takes (what_stands::takePendingInDryRun). It is never taken
// otherwise, and the command stops naming it, where it stands, why, and the
// way on: one that ends "failed" throws NatGatewayFailed; a listing or a wait
// that failed, or its attempts run out while it is still pending, throws
// what_stands::LookFailed (the rerun takes it once it is available).
std::optional<Json> awaitExisting(const aws::AwsClientPtr& ec2, const std::string& vpc,
                                  const what_stands::NatWanted& place);

// A NAT gateway that ended "failed" while it was waited for: a failure of
// AWS, which a rerun gets past by creating another. `gateway()` is its
// description, which holds AWS's FailureCode and FailureMessage.
class NatGatewayFailed : public std::runtime_error {
 public:
  NatGatewayFailed(const std::string& what, Json gateway) : std::runtime_error(what), gateway_(std::move(gateway)) {}
  const Json& gateway() const { return gateway_; }

 private:
  Json gateway_;
};

// Waits until every gateway of `ids` is available. A gateway that ends
// "failed" throws NatGatewayFailed "NAT gateway <id> in <subnet> failed
// (<FailureCode>): <FailureMessage>", AWS's text with control characters
// escaped; any other failed wait is the waiter's error.
void awaitAvailable(const aws::AwsClientPtr& ec2, const std::vector<std::string>& ids);

}  // namespace trelmark::exitgate_backup
