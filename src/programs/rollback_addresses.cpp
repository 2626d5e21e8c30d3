// The rollback's checks of the Elastic IPs the road kept.
#include "programs/rollback_addresses.h"

#include <set>

#include "lib/direct_road.h"
#include "package/console.h"
#include "package/values.h"

namespace trelmark::rollback {

// Both filters must hold: the gateway is in `vpc` and its state is one of the `states` array, e.g.
// ["deleting"]. paginate gathers the "NatGateways" of every page into one array.
Json natGatewaysIn(const std::string& vpc, const Json& states, const aws::AwsClientPtr& ec2) {
  Json filters = Json::array(
      {Json{{"Name", "vpc-id"}, {"Values", Json::array({vpc})}}, Json{{"Name", "state"}, {"Values", states}}});
  return ec2->paginate("DescribeNatGateways", Json{{"Filter", filters}}, "NatGateways");
}

// The match is a JSON comparison, so an address entry without "AllocationId" reads as null and
// never matches. A gateway with no "NatGatewayAddresses" member is on no allocation.
bool onAllocation(const Json& gateway, const std::string& allocation) {
  for (const auto& a : gateway.value("NatGatewayAddresses", Json::array()))
    if (a.value("AllocationId", Json()) == Json(allocation)) return true;
  return false;
}

// An absent record, a missing key, or a non-string value there (null, a number) all give "".
std::string textOf(const std::optional<Json>& info, const std::string& key) {
  if (!info || !info->contains(key) || !(*info)[key].is_string()) return "";
  return (*info)[key].get<std::string>();
}

std::string addressText(const std::string& ip, const std::string& allocation) {
  return ip.empty() ? allocation : ip + " (" + allocation + ")";
}

std::vector<KeptAddresses> keptAddresses(const std::vector<NatBackup>& nats, const std::string& vpc,
                                         const aws::AwsClientPtr& ec2, std::map<std::string, Json>& described) {
  // Every first and secondary allocation of every backup goes into one list, so a single look-up
  // describes them all. An allocation missing from the result is taken as released.
  Json allocations = Json::array();
  for (const auto& n : nats) {
    allocations.push_back(n.allocation);
    for (const auto& a : n.secondary) allocations.push_back(a);
  }
  described = direct_road::addressesByAllocation(ec2, allocations);
  std::vector<KeptAddresses> out;
  for (const auto& n : nats) {
    KeptAddresses k;
    // Gives the IP the backup recorded for an allocation, or "" when it recorded none. It is used
    // for released addresses, whose IP AWS no longer shows.
    const auto ipOf = [&](const std::string& allocation) {
      const auto it = n.ips.find(allocation);
      return it == n.ips.end() ? std::string() : it->second;
    };
    if (described.count(n.allocation)) {
      k.allocation = n.allocation;
      k.ip = textOf(described[n.allocation], "PublicIp");
    } else {
      k.released.push_back({ipOf(n.allocation), n.allocation});
      k.firstReleased = true;
      // A rerun finds the address an earlier rollback allocated by the tag built from the released
      // allocation. Only the first one found is taken, and it goes into `described` so that
      // requireFreeAddresses can look it up. When none is found, k.allocation stays "" and
      // allocateInPlace fills it before the creation.
      for (const auto& a : direct_road::taggedAddresses(ec2, direct_road::rollbackTagValue(vpc, n.allocation))) {
        k.allocation = needText(a, "AllocationId");
        k.ip = textOf(a, "PublicIp");
        described[k.allocation] = a;
        break;
      }
      printTimestamped("Elastic IP " + addressText(ipOf(n.allocation), n.allocation) + ", the first of NAT gateway " +
                       n.id + ", was released after the road: the NAT gateway comes back on " +
                       (k.allocation.empty()
                            ? std::string("a new Elastic IP")
                            : "Elastic IP " + addressText(k.ip, k.allocation) + ", which a rollback allocated") +
                       " in its place");
    }
    // A released secondary is only recorded and announced; the gateway is re-created on the
    // remaining ones.
    for (const auto& a : n.secondary) {
      if (described.count(a)) {
        k.secondary.push_back(a);
        continue;
      }
      k.released.push_back({ipOf(a), a});
      printTimestamped("Elastic IP " + addressText(ipOf(a), a) + ", a secondary one of NAT gateway " + n.id +
                       ", was released after the road: the NAT gateway comes back without it");
    }
    out.push_back(std::move(k));
  }
  return out;
}

std::vector<std::string> requireFreeAddresses(const std::vector<NatBackup>& nats,
                                              const std::vector<KeptAddresses>& kept,
                                              const std::map<std::string, Json>& described,
                                              const std::vector<std::optional<Json>>& running,
                                              const std::vector<RoadSpoke>& removed, const std::string& vpc,
                                              const aws::AwsClientPtr& ec2) {
  std::set<std::string> spokeIps;
  for (const auto& r : removed) {
    spokeIps.insert(textOf(r.live, "public_ip"));
    spokeIps.insert(textOf(r.ha, "public_ip"));
  }
  const Json deleting = natGatewaysIn(vpc, Json::array({"deleting"}), ec2);
  std::vector<std::string> awaited;
  for (size_t i = 0; i < nats.size(); ++i) {
    // A gateway already running on its first allocation needs no free address.
    if (running[i]) continue;
    // The gateway comes back on every address it has left, its secondary ones too.
    std::vector<std::string> allocations = kept[i].secondary;
    // The kept first allocation goes in front. A "" one (still to be allocated) is left out, since
    // a new address is free.
    if (!kept[i].allocation.empty()) allocations.insert(allocations.begin(), kept[i].allocation);
    for (const auto& allocation : allocations) {
      // at() finds every entry because each kept allocation came from `described`, the tagged
      // replacement included.
      const Json& address = described.at(allocation);
      // An address with no association is free.
      if (!address.contains("AssociationId")) continue;
      const std::string ip = needText(address, "PublicIp");
      // An address held by a spoke gateway this rollback removes is freed before the NAT gateways
      // are re-created.
      if (spokeIps.count(ip)) continue;
      bool leaving = false;
      // A deleting gateway on the allocation frees it once it is gone: its id is returned to be
      // waited for, and the address passes.
      for (const auto& g : deleting) {
        if (!onAllocation(g, allocation)) continue;
        awaited.push_back(needText(g, "NatGatewayId"));
        leaving = true;
      }
      if (leaving) continue;
      // Any member that is absent or not a string reads as "".
      auto member = [&](const char* key) {
        return address.value(key, Json()).is_string() ? address.value(key, "") : "";
      };
      // The error names the most specific holder: a network interface (with its private IP) over
      // the bare association, then the instance when there is one.
      std::string holder = "association " + member("AssociationId");
      if (!member("NetworkInterfaceId").empty())
        holder = "network interface " + member("NetworkInterfaceId") +
                 (member("PrivateIpAddress").empty() ? "" : " (" + member("PrivateIpAddress") + ")");
      if (!member("InstanceId").empty()) holder += " of instance " + member("InstanceId");
      throw std::runtime_error("Elastic IP " + ip + " (" + allocation + ") of NAT gateway backup " + nats[i].file +
                               " is held by " + holder +
                               ", which this rollback does not remove; free the address and run rollback again");
    }
  }
  return awaited;
}

void allocateInPlace(const aws::AwsClientPtr& ec2, const std::string& vpc, const NatBackup& n, KeptAddresses& k) {
  // Runs only when k.allocation is "". keptAddresses leaves it so only after pushing the released
  // first address as released.front(). The tag is built from that allocation, so a rerun's
  // keptAddresses finds this address instead of allocating another.
  const KeptAddresses::Released& gone = k.released.front();
  printTimestamped("Allocating an Elastic IP for NAT gateway " + n.id + " in place of the released " +
                   addressText(gone.ip, gone.allocation));
  Json address;
  try {
    address = direct_road::allocateTaggedAddress(ec2, direct_road::rollbackTagValue(vpc, gone.allocation),
                                                 "NAT gateway " + n.id);
  } catch (const aws::AwsError& e) {
    // Only the quota error gets the way on added; any other AWS error propagates as it is.
    if (e.code() != "AddressLimitExceeded") throw;
    throw std::runtime_error(std::string(e.what()) +
                             "; release Elastic IPs the account no longer uses, or have its "
                             "Elastic IP quota raised, then run rollback again");
  }
  k.allocation = needText(address, "AllocationId");
  k.ip = needText(address, "PublicIp");
}

// Each clause opens with "; " so the text can be appended to the last line as it stands.
std::string releasedAddresses(const std::vector<NatBackup>& nats, const std::vector<KeptAddresses>& kept) {
  std::string text;
  for (size_t i = 0; i < nats.size(); ++i) {
    const KeptAddresses& k = kept[i];
    for (size_t j = 0; j < k.released.size(); ++j) {
      const KeptAddresses::Released& gone = k.released[j];
      // released[0] is the first address only when firstReleased is set. E.g. a gateway that kept
      // its first address and lost one secondary gets "back without it".
      const bool first = j == 0 && k.firstReleased;
      // The allowlist clause names the allocation when the backup recorded no IP.
      const std::string ip = gone.ip.empty() ? gone.allocation : gone.ip;
      text += "; Elastic IP " + addressText(gone.ip, gone.allocation) + " of NAT gateway " + nats[i].id +
              " was released after the road: NAT gateway " + k.gateway + " is back " +
              (first ? "on the new Elastic IP " + addressText(k.ip, k.allocation) + " in its place"
                     : std::string("without it")) +
              "; allowlists that name " + ip + " must change" + (first ? " to " + k.ip : "");
    }
  }
  return text;
}

}  // namespace trelmark::rollback
