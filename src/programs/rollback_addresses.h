#pragma once
// The rollback's checks of the Elastic IPs the road kept: each backed-up NAT
// gateway's addresses as they stand before the first change, what holds
// them, one allocated in place of a released first one, and what the last
// line says of those released.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "aws/client.h"
#include "package/json.h"
#include "programs/rollback.h"
#include "programs/rollback_backups.h"

namespace trelmark::rollback {

// The VPC's NAT gateways in one of the states.
Json natGatewaysIn(const std::string& vpc, const Json& states, const aws::AwsClientPtr& ec2);

// Whether the NAT gateway has an address on the allocation.
bool onAllocation(const Json& gateway, const std::string& allocation);

// A text member of the controller's record of a gateway; "" when none.
std::string textOf(const std::optional<Json>& info, const std::string& key);

// "<ip> (<allocation>)", or the allocation alone where no IP is known.
std::string addressText(const std::string& ip, const std::string& allocation);

// The Elastic IPs a backed-up NAT gateway comes back on, as they stand before
// the rollback's first change. The road keeps every address of the gateways
// it deletes allocated and associated with nothing, and an operator may
// release any of them since: a released secondary one is left out, and a
// released first one is replaced by a new one, tagged as the rollback's own
// (rollbackTagValue), so that the gateway and its egress come back.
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

// Every Elastic IP of the backups, looked up at once before the first change
// (addressesByAllocation). A released first one is replaced by the address a
// rollback allocated in its place already (a rerun: known by its tag, never
// allocated twice), or is left to allocate right before its gateway's
// creation. One line names each released address. `described` gets each
// address found, by allocation.
std::vector<KeptAddresses> keptAddresses(const std::vector<NatBackup>& nats, const std::string& vpc,
                                         const aws::AwsClientPtr& ec2, std::map<std::string, Json>& described);

// Before the first change: every kept address a NAT gateway is re-created on
// is free, held by a spoke gateway this rollback removes, or held by a NAT
// gateway that is being deleted (waited for; its ids are returned). Any
// other holder stops the rollback.
std::vector<std::string> requireFreeAddresses(const std::vector<NatBackup>& nats,
                                              const std::vector<KeptAddresses>& kept,
                                              const std::map<std::string, Json>& described,
                                              const std::vector<std::optional<Json>>& running,
                                              const std::vector<RoadSpoke>& removed, const std::string& vpc,
                                              const aws::AwsClientPtr& ec2);

// A new Elastic IP in place of the released first one of backup `n`, tagged
// as the rollback's own: a rerun finds it by that tag.
void allocateInPlace(const aws::AwsClientPtr& ec2, const std::string& vpc, const NatBackup& n, KeptAddresses& k);

// What the last line says of the kept Elastic IPs released since the road:
// each one, the NAT gateway back without it or on the new one in its place,
// and the allowlists to change. "" when none was released.
std::string releasedAddresses(const std::vector<NatBackup>& nats, const std::vector<KeptAddresses>& kept);

}  // namespace trelmark::rollback
