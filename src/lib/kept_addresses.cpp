// The checks of the Elastic IPs a run kept, before they are used again.
#include "lib/kept_addresses.h"

#include "aws/error.h"
#include "lib/direct_road.h"
#include "lib/exitgate_backup.h"
#include "package/Globals.h"
#include "package/files.h"
#include "package/values.h"

namespace trelmark::kept_addresses {

// Both the key and the value must match exactly: a gateway tagged in place of another IP does not
// count.
bool standsInPlaceOf(const Json& gateway, const std::string& ip) {
  for (const auto& t : gateway.value("Tags", Json::array()))
    if (t.is_object() && t.value("Key", Json()) == Json(kInPlaceOfTag) && t.value("Value", Json()) == Json(ip))
      return true;
  return false;
}

// `logger` is captured by reference, so it must outlive the returned Undoer's `say`.
Undoer revertUndoer(logging::Logger& logger) {
  // A dry run's refusal names the dry run again, as its last line does.
  return Undoer{"revert", "the run",
                "run " + Globals::trelmarkCommand(Globals::dry_run ? " --revert --dry_run" : " --revert") + " again",
                [&logger](const std::string& line) { logger.info(line); }};
}

BackedUpNat backedUpNat(const std::string& path) { return backedUpNat(Json::parse(readFile(path)), path); }

BackedUpNat backedUpNat(const Json& record, const std::string& path) {
  BackedUpNat n;
  n.file = path;
  // Files are named by the gateway's id.
  const std::string name = path.substr(path.rfind('/') + 1);
  // The record's NatGatewayId wins; otherwise the file name is used with a trailing ".txt" cut, so
  // "nat-x.txt" gives "nat-x". A name of exactly ".txt" is kept whole because the check needs more
  // than 4 characters.
  n.id = record.contains("NatGatewayId") && record["NatGatewayId"].is_string()
             ? record["NatGatewayId"].get<std::string>()
             : name.substr(0, name.size() > 4 && name.compare(name.size() - 4, 4, ".txt") == 0 ? name.size() - 4
                                                                                               : name.size());
  n.subnet = needText(record, "SubnetId");
  const std::vector<std::string> allocations = exitgate_backup::allocationsOf(record);
  // The first allocation is the gateway's first address; the rest become its secondary ones.
  n.allocation = allocations.front();
  n.secondary.assign(allocations.begin() + 1, allocations.end());
  // Only entries with both a string AllocationId and a string PublicIp fill `ips`, so `ipOf` gives
  // "" for any other.
  for (const auto& a : record["NatGatewayAddresses"])
    if (a.is_object() && a.value("AllocationId", Json()).is_string() && a.value("PublicIp", Json()).is_string())
      n.ips.emplace(a["AllocationId"].get<std::string>(), a["PublicIp"].get<std::string>());
  return n;
}

Json natGatewaysIn(const std::string& vpc, const Json& states, const aws::AwsClientPtr& ec2) {
  Json filters = Json::array(
      {Json{{"Name", "vpc-id"}, {"Values", Json::array({vpc})}}, Json{{"Name", "state"}, {"Values", states}}});
  return ec2->paginate("DescribeNatGateways", Json{{"Filter", filters}}, "NatGateways");
}

bool onAllocation(const Json& gateway, const std::string& allocation) {
  for (const auto& a : gateway.value("NatGatewayAddresses", Json::array()))
    if (a.value("AllocationId", Json()) == Json(allocation)) return true;
  return false;
}

std::string textOf(const std::optional<Json>& info, const std::string& key) {
  if (!info || !info->contains(key) || !(*info)[key].is_string()) return "";
  return (*info)[key].get<std::string>();
}

std::string addressText(const std::string& ip, const std::string& allocation) {
  return ip.empty() ? allocation : ip + " (" + allocation + ")";
}

std::vector<KeptAddresses> keptAddresses(const std::vector<BackedUpNat>& nats, const std::string& vpc,
                                         const aws::AwsClientPtr& ec2, std::map<std::string, Json>& described,
                                         const Undoer* say) {
  Json allocations = Json::array();
  // All first and secondary allocations are looked up in one call; any that the lookup does not
  // return counts as released.
  for (const auto& n : nats) {
    allocations.push_back(n.allocation);
    for (const auto& a : n.secondary) allocations.push_back(a);
  }
  described = direct_road::addressesByAllocation(ec2, allocations);
  std::vector<KeptAddresses> out;
  for (const auto& n : nats) {
    KeptAddresses k;
    const auto ipOf = [&](const std::string& allocation) {
      const auto it = n.ips.find(allocation);
      return it == n.ips.end() ? std::string() : it->second;
    };
    // The first address still described is kept as it is. Otherwise it is recorded as released,
    // and an address already tagged for this VPC and allocation replaces it. Only the first such
    // address is taken, and it is added to `described` so later holder checks see it. With none,
    // allocation stays "" until `allocateInPlace` fills it.
    if (described.count(n.allocation)) {
      k.allocation = n.allocation;
      k.ip = textOf(described[n.allocation], "PublicIp");
    } else {
      k.released.push_back({ipOf(n.allocation), n.allocation});
      k.firstReleased = true;
      for (const auto& a : direct_road::taggedAddresses(ec2, direct_road::rollbackTagValue(vpc, n.allocation))) {
        k.allocation = needText(a, "AllocationId");
        k.ip = textOf(a, "PublicIp");
        described[k.allocation] = a;
        break;
      }
      if (say)
        say->say("Elastic IP " + addressText(ipOf(n.allocation), n.allocation) + ", the first of NAT gateway " + n.id +
                 ", was released after " + say->since + ": the NAT gateway comes back on " +
                 (k.allocation.empty()
                      ? std::string("a new Elastic IP")
                      : "Elastic IP " + addressText(k.ip, k.allocation) + ", which a " + say->who + " allocated") +
                 " in its place");
    }
    // A secondary address still described is kept. A released one is only recorded, because the
    // gateway comes back without it.
    for (const auto& a : n.secondary) {
      if (described.count(a)) {
        k.secondary.push_back(a);
        continue;
      }
      k.released.push_back({ipOf(a), a});
      if (say)
        say->say("Elastic IP " + addressText(ipOf(a), a) + ", a secondary one of NAT gateway " + n.id +
                 ", was released after " + say->since + ": the NAT gateway comes back without it");
    }
    out.push_back(std::move(k));
  }
  return out;
}

std::string holderOf(const Json& address, const Json& natGateways) {
  // `member` gives "" for a missing or non-string field, so each test below reads an absent field
  // as empty.
  auto member = [&](const char* key) { return address.value(key, Json()).is_string() ? address.value(key, "") : ""; };
  // A NAT gateway on the allocation names the holder first, ahead of any interface or instance the
  // entry shows.
  for (const auto& g : natGateways)
    if (!member("AllocationId").empty() && onAllocation(g, member("AllocationId")))
      return "NAT gateway " + needText(g, "NatGatewayId") + " in " + needText(g, "SubnetId");
  std::string holder = "association " + member("AssociationId");
  if (!member("NetworkInterfaceId").empty())
    holder = "network interface " + member("NetworkInterfaceId") +
             (member("PrivateIpAddress").empty() ? "" : " (" + member("PrivateIpAddress") + ")");
  if (!member("InstanceId").empty()) holder += " of instance " + member("InstanceId");
  return holder;
}

void allocateInPlace(const aws::AwsClientPtr& ec2, const std::string& vpc, const BackedUpNat& n, KeptAddresses& k,
                     const Undoer& undoer) {
  // Meant for a gateway whose first address was released: `keptAddresses` puts that one at the
  // front of `released`.
  const KeptAddresses::Released& gone = k.released.front();
  undoer.say("Allocating an Elastic IP for NAT gateway " + n.id + " in place of the released " +
                   addressText(gone.ip, gone.allocation));
  Json address;
  try {
    address = direct_road::allocateTaggedAddress(ec2, direct_road::rollbackTagValue(vpc, gone.allocation),
                                                 "NAT gateway " + n.id);
  } catch (const aws::AwsError& e) {
    // Only the quota error gets the way on added; any other AWS error goes up unchanged.
    if (e.code() != "AddressLimitExceeded") throw;
    throw FailureWithWayOn(std::string(e.what()) +
                             "; release Elastic IPs the account no longer uses, or have its "
                             "Elastic IP quota raised, then " +
                             undoer.rerun);
  }
  k.allocation = needText(address, "AllocationId");
  k.ip = needText(address, "PublicIp");
}

std::string releasedAddresses(const std::vector<BackedUpNat>& nats, const std::vector<KeptAddresses>& kept,
                              const Undoer& undoer) {
  std::string text;
  // kept[i] belongs to nats[i], because `keptAddresses` returns one entry per backup in the same
  // order.
  for (size_t i = 0; i < nats.size(); ++i) {
    const KeptAddresses& k = kept[i];
    for (size_t j = 0; j < k.released.size(); ++j) {
      const KeptAddresses::Released& gone = k.released[j];
      const bool first = j == 0 && k.firstReleased;
      // The allowlist clause falls back to the allocation id when the backup showed no IP.
      const std::string ip = gone.ip.empty() ? gone.allocation : gone.ip;
      text += "; Elastic IP " + addressText(gone.ip, gone.allocation) + " of NAT gateway " + nats[i].id +
              " was released after " + undoer.since + ": NAT gateway " + k.gateway + " is back " +
              (first ? "on the new Elastic IP " + addressText(k.ip, k.allocation) + " in its place"
                     : std::string("without it")) +
              "; allowlists that name " + ip + " must change" + (first ? " to " + k.ip : "");
    }
  }
  return text;
}

}  // namespace trelmark::kept_addresses
