#pragma once
// The Elastic IPs a NAT gateway that a run deleted comes back on, checked
// before the first change of whatever puts it back (`rollback`, a mode's
// revert): each as it stands now, what holds it, one allocated in place of a
// released first one, and what the last line says of those released. A run
// keeps every address of the gateways it deletes allocated and associated
// with nothing, and an operator may release or reuse any of them since.
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "aws/client.h"
#include "package/exceptions.h"
#include "package/json.h"
#include "package/logging.h"

namespace trelmark::kept_addresses {

// Who puts the gateways back, as its lines name it.
struct Undoer {
  std::string who;    // "rollback", "revert": "this <who>", "a <who>"
  std::string since;  // what kept the addresses: "the road", "the run"
  std::string rerun;  // the way on once the operator acted: "run rollback again"
  std::function<void(const std::string&)> say;  // one line of the command's output
};

// The tag of a NAT gateway that a revert re-created on a new Elastic IP in
// place of a released one, valued with the released one's public IP: the
// steps that follow the gateway by its recorded address find it by this.
inline constexpr const char* kInPlaceOfTag = "trelmark-in-place-of";
// Whether the NAT gateway (a DescribeNatGateways entry) carries that tag
// valued `ip`.
bool standsInPlaceOf(const Json& gateway, const std::string& ip);

// A mode's revert, its lines on `logger`.
Undoer revertUndoer(logging::Logger& logger);

// A NAT gateway to bring back, from its backup.
struct BackedUpNat {
  std::string file, id, subnet, allocation;  // allocation: its first address's
  std::vector<std::string> secondary;        // its further Elastic IPs, by allocation
  std::map<std::string, std::string> ips;    // the public IP of each of its allocations, as backed up
};

// The backup file `path` of a NAT gateway (exitgate_backup::allocationsOf),
// read, or as `record` holds it.
BackedUpNat backedUpNat(const std::string& path);
BackedUpNat backedUpNat(const Json& record, const std::string& path);

// The VPC's NAT gateways in one of the states.
Json natGatewaysIn(const std::string& vpc, const Json& states, const aws::AwsClientPtr& ec2);

// Whether the NAT gateway has an address on the allocation.
bool onAllocation(const Json& gateway, const std::string& allocation);

// A text member of a record; "" when none.
std::string textOf(const std::optional<Json>& info, const std::string& key);

// "<ip> (<allocation>)", or the allocation alone where no IP is known.
std::string addressText(const std::string& ip, const std::string& allocation);

// The Elastic IPs a backed-up NAT gateway comes back on, as they stand before
// the first change: a released secondary one is left out, and a released
// first one is replaced by a new one, tagged as allocated in its place
// (direct_road::rollbackTagValue), so that the gateway and its egress come
// back.
struct KeptAddresses {
  std::string allocation;              // its first; "" while one is to be allocated in place of a released one
  std::string ip;                      // that one's public IP, once known
  std::vector<std::string> secondary;  // its further ones still allocated
  struct Released {
    std::string ip, allocation;  // ip: as backed up, "" when the backup shows none
  };
  std::vector<Released> released;  // each released one, the first one first
  bool firstReleased = false;
  std::string gateway;  // the NAT gateway on them, once back
};

// Every Elastic IP of the backups, looked up at once (addressesByAllocation).
// A released first one is replaced by the address allocated in its place
// already (a rerun, or a kill between the allocation and the creation: known
// by its tag, never allocated twice), or is left to allocate right before its
// gateway's creation. With `say`, one line names each released address.
// `described` gets each address found, by allocation.
std::vector<KeptAddresses> keptAddresses(const std::vector<BackedUpNat>& nats, const std::string& vpc,
                                         const aws::AwsClientPtr& ec2, std::map<std::string, Json>& described,
                                         const Undoer* say);

// What holds an Elastic IP (a DescribeAddresses entry with an association),
// as a line names it: the NAT gateway of `natGateways` on it ("NAT gateway
// <id> in <subnet>"), else "network interface <eni> (<private ip>) of
// instance <id>" as the entry tells, else its association.
std::string holderOf(const Json& address, const Json& natGateways);

// A new Elastic IP in place of the released first one of `n`, tagged as
// allocated in its place: a rerun finds it by that tag.
void allocateInPlace(const aws::AwsClientPtr& ec2, const std::string& vpc, const BackedUpNat& n, KeptAddresses& k,
                     const Undoer& undoer);

// What the last line says of the kept Elastic IPs released since the run:
// each one, the NAT gateway back without it or on the new one in its place,
// and the allowlists to change. "" when none was released.
std::string releasedAddresses(const std::vector<BackedUpNat>& nats, const std::vector<KeptAddresses>& kept,
                              const Undoer& undoer);

}  // namespace trelmark::kept_addresses
