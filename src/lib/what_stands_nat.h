#pragma once
// The words of the look at NAT gateways (what_stands), kept below it so that
// the code that creates a NAT gateway where one may already stand (an undo,
// the direct road) names what it found, and why it cannot take it, in the
// look's own words.
#include <stdexcept>
#include <string>

#include "aws/client.h"
#include "package/json.h"

namespace trelmark::what_stands {

enum class Standing {
  Stands,   // there and usable (a NAT gateway "available"; a spoke gateway listed in the VPC)
  Pending,  // a NAT gateway still "pending": usable once it is available
  Failed,   // a NAT gateway that ended "failed": never taken
  Gone,     // nothing stands for it ("deleting", "deleted", or not listed)
};
// "stands", "pending", "failed", "gone".
const char* word(Standing s);

// A look that could not see: the listing of the VPC's NAT gateways failed,
// or the wait for a pending one did (throttled, cut, or the waiter's
// attempts ran out while it was still pending). It is never read as an
// answer: the command ends before its first change, naming the failure and
// the rerun that goes on (VpcFolderRun::fail). Only AWS's answer that a
// gateway ended "failed" makes it Failed.
class LookFailed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A NAT gateway a record names: its id, and the subnet and first public IP it
// stood on. A gateway re-created by hand or by an undo on the same subnet and
// address (or tagged as allocated in place of that address) stands for it.
struct NatWanted {
  std::string id = {};
  std::string subnet = {};      // "" when the record does not say: the id alone decides
  std::string ip = {};          // "" when the record does not say: the id alone decides
  std::string allocation = {};  // that address's allocation, where known: a failed
                                // gateway may list it without its public IP
};

struct NatSeen {
  Standing state = Standing::Gone;
  // The gateway that stands (or is pending, or failed) for the record: its
  // own id, or the one in its place; "" when gone.
  std::string id;
  Json gateway;  // its description from the listing; null when gone
  // Whether `id` differs from the recorded one (re-created in its place).
  bool inPlace() const { return !id.empty() && gateway.is_object() && id != recordedId; }
  std::string recordedId;
};

// The VPC's NAT gateways in every state, every page: one DescribeNatGateways
// listing, which AWS keeps a deleted gateway in for about an hour; `more`
// adds its filters to the VPC's (a state, a subnet). A listing that fails
// throws LookFailed.
Json natListing(const aws::AwsClientPtr& ec2, const std::string& vpc, const Json& more = Json::array());

// The first public IP a NAT gateway's description lists ("" when none).
std::string firstIp(const Json& gateway);

// "NAT gateway <id> (<ip>) in <subnet>" as a line names a recorded one; the
// parts it does not know are left out.
std::string natText(const NatWanted& wanted);
// What a line says of one that does not stand: "is still pending",
// "ended failed (<code>: <message>)", "no longer stands". "" when it stands.
std::string whyNot(const NatSeen& seen);

// What a line says of a pending NAT gateway that a command takes once it is
// available: " is still pending: the command waits for it and takes it as
// the one that stands once it is available".
std::string pendingTakenOnceAvailable();

// A dry run waits for no pending NAT gateway: it takes `seen` (pending, for
// `wanted`) as the one that stands, as the command does once it is
// available, and holds it in Globals::dry_run_exitgates on its subnet and
// addresses, where the steps after it look for it. Returns the line that
// says so: "- <nat>[ is in place as <id>, which] is still pending: the
// command waits for it and takes it as the one that stands once it is
// available (dry run)".
std::string takePendingInDryRun(const NatWanted& wanted, const NatSeen& seen);

}  // namespace trelmark::what_stands
