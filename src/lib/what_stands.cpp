// What stands now of what a run's record names, read once per kind.
#include "lib/what_stands.h"

#include <algorithm>
#include <set>

#include "lib/exitgate_backup.h"
#include "lib/kept_addresses.h"
#include "lib/spoke.h"
#include "package/Globals.h"
#include "package/logging.h"
#include "package/values.h"

namespace trelmark::what_stands {

namespace {

// Every log line of this file goes to the "trelmark.lib.what_stands" logger, fetched by name on
// each call.
logging::Logger& log() { return logging::getLogger("trelmark.lib.what_stands"); }

// Gives the string at `key` only when `j` is an object holding a string there; a missing key,
// null, number or non-object gives "", so callers compare with "" and need no type checks.
std::string text(const Json& j, const char* key) {
  return j.is_object() && j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : std::string();
}

std::string state(const Json& g) { return text(g, "State"); }

// An empty allocation never matches, so a record without one can't match any gateway by allocation
// alone.
bool onAllocation(const Json& g, const std::string& allocation) {
  return !allocation.empty() && kept_addresses::onAllocation(g, allocation);
}

// A gateway is in the recorded place only when the record names a subnet and an IP or an
// allocation, and the gateway sits on that subnet. It then matches by its first public IP, by
// kept_addresses::standsInPlaceOf for the IP, or by the allocation. For example, with record
// {subnet S, IP X}, a gateway in S whose first PublicIp is X matches, and the same gateway in
// another subnet does not.
bool onRecordedPlace(const Json& g, const NatWanted& w) {
  if (w.subnet.empty() || (w.ip.empty() && w.allocation.empty()) || text(g, "SubnetId") != w.subnet) return false;
  return (!w.ip.empty() && (firstIp(g) == w.ip || kept_addresses::standsInPlaceOf(g, w.ip))) ||
         onAllocation(g, w.allocation);
}

// The ids of the pending ones of `seen`, each once.
std::vector<std::string> pendingIds(const std::vector<NatSeen>& seen) {
  // Keeps first-seen order and drops repeats, so the wait and its log line name each id once.
  std::vector<std::string> ids;
  for (const auto& s : seen)
    if (s.state == Standing::Pending && std::find(ids.begin(), ids.end(), s.id) == ids.end()) ids.push_back(s.id);
  return ids;
}

// `recordedId` keeps the record's id even when `g` is another gateway standing in its place, so
// callers can tell a replacement from the original.
NatSeen seen(Standing s, const Json& g, const NatWanted& w) {
  NatSeen out;
  out.state = s;
  out.id = text(g, "NatGatewayId");
  out.gateway = g;
  out.recordedId = w.id;
  return out;
}

}  // namespace

// A missing NatGatewayAddresses, a non-array or an empty array gives "".
std::string firstIp(const Json& gateway) {
  const Json addresses = gateway.value("NatGatewayAddresses", Json::array());
  return addresses.is_array() && !addresses.empty() ? text(addresses.front(), "PublicIp") : std::string();
}

// The record's nat_gw_id, subnet_id and eip fill NatWanted's first three members in declaration
// order; any later member keeps its default.
NatWanted wantedOf(const Json& record) {
  return {text(record, "nat_gw_id"), text(record, "subnet_id"), text(record, "eip")};
}

NatSeen seeNat(const Json& listing, const NatWanted& wanted) {
  // A failed own gateway is only remembered here, not returned, because a replacement in its place
  // may stand. Precedence overall: own available or pending, then a replacement available, then a
  // replacement pending (the first listed), then own failed, then a replacement failed, then gone.
  // For example, own id failed and a replacement in its subnet pending gives Pending with the
  // replacement's id and the record's `recordedId`.
  const Json* failed = nullptr;
  // Its own id first: while it is pending or available nothing else stands for it.
  for (const auto& g : listing) {
    if (text(g, "NatGatewayId") != wanted.id) continue;
    const std::string s = state(g);
    if (s == "available") return seen(Standing::Stands, g, wanted);
    if (s == "pending") return seen(Standing::Pending, g, wanted);
    if (s == "failed") failed = &g;
  }
  // Then one in its place, available before pending.
  const Json* pending = nullptr;
  for (const auto& g : listing) {
    if (text(g, "NatGatewayId") == wanted.id || !onRecordedPlace(g, wanted)) continue;
    const std::string s = state(g);
    if (s == "available") return seen(Standing::Stands, g, wanted);
    if (s == "pending" && !pending) pending = &g;
    // A failed gateway frees its address: only one in its place that failed
    // still lists it.
    if (s == "failed" && !failed) failed = &g;
  }
  if (pending) return seen(Standing::Pending, *pending, wanted);
  if (failed) return seen(Standing::Failed, *failed, wanted);
  // Gone is a NatSeen with only `recordedId` set and every other member left at its default.
  NatSeen gone;
  gone.recordedId = wanted.id;
  return gone;
}

// The result is index-aligned with `wanted`; awaitPending's dry run pairs `seen[i]` with
// `wanted[i]` on that basis.
std::vector<NatSeen> seeNats(const Json& listing, const std::vector<NatWanted>& wanted) {
  std::vector<NatSeen> out;
  out.reserve(wanted.size());
  for (const auto& w : wanted) out.push_back(seeNat(listing, w));
  return out;
}

std::vector<NatSeen> awaitPending(const aws::AwsClientPtr& ec2, const std::string& vpc,
                                  const std::vector<NatWanted>& wanted, std::vector<NatSeen> seen, Json* listing) {
  std::vector<std::string> ids = pendingIds(seen);
  if (ids.empty()) return seen;
  log().info("- Wait for NAT gateway(s) " + listForm(ids) + ", still pending, to become available" +
             Globals::dryRunMark());
  // No AWS call in a dry run. Each pending entry is logged through takePendingInDryRun and
  // answered Stands, relying on `seen` and `wanted` sharing indices.
  if (Globals::dry_run) {
    for (size_t i = 0; i < seen.size(); ++i) {
      if (seen[i].state != Standing::Pending) continue;
      log().info(takePendingInDryRun(wanted[i], seen[i]));
      seen[i].state = Standing::Stands;
    }
    return seen;
  }
  // Each round waits, lists the VPC again and re-sees every wanted gateway, not just the pending
  // ones, since a replacement may have appeared meanwhile. It then continues with whatever is
  // still pending.
  while (!ids.empty()) {
    try {
      // A NatGatewayFailed is only logged, and the fresh listing decides which gateway ended
      // failed. Any other runtime_error becomes LookFailed, so a broken wait never reads as gone.
      exitgate_backup::awaitAvailable(ec2, ids);
    } catch (const exitgate_backup::NatGatewayFailed& e) {
      // AWS's answer: the listing below says which, and the others are
      // waited for on.
      log().warning("  " + std::string(e.what()));
    } catch (const std::runtime_error& e) {
      throw LookFailed("the wait for NAT gateway(s) " + listForm(ids) +
                       ", still pending, to become available failed (" + e.what() + ")");
    }
    Json now = natListing(ec2, vpc);
    seen = seeNats(now, wanted);
    // `listing` is replaced only after a real wait; the dry-run and nothing-pending returns above
    // leave it untouched.
    if (listing) *listing = std::move(now);
    // Progress is judged by count alone. With 2 waited for and 1 still pending, the loop goes on
    // with 1. With 2 still pending, it throws. A newly pending replacement counts the same as an
    // old id.
    const std::vector<std::string> still = pendingIds(seen);
    // A wait that ended without each becoming available or failed has not
    // seen the others through.
    if (!still.empty() && still.size() >= ids.size())
      throw LookFailed("NAT gateway(s) " + listForm(still) + " still pending after the wait for them");
    ids = still;
  }
  return seen;
}

std::vector<NatSeen> lookAt(const aws::AwsClientPtr& ec2, const std::string& vpc,
                            const std::vector<NatWanted>& wanted) {
  return awaitPending(ec2, vpc, wanted, seeNats(natListing(ec2, vpc), wanted));
}

// The IP is used only when no allocation is known. Values are deduplicated, and an entry with
// neither is dropped. For example, {X, A} and {Y, ""} give one request filtered by allocation-id
// [A] and one by public-ip [Y], with the results concatenated allocation results first. An empty
// kind sends no request.
Json addressListing(const aws::AwsClientPtr& ec2, const std::vector<AddressWanted>& wanted) {
  std::vector<std::string> allocations, ips;
  for (const auto& w : wanted) {
    auto& by = w.allocation.empty() ? ips : allocations;
    const std::string& value = w.allocation.empty() ? w.ip : w.allocation;
    if (!value.empty() && std::find(by.begin(), by.end(), value) == by.end()) by.push_back(value);
  }
  Json out = Json::array();
  for (const auto& [name, values] : {std::pair{"allocation-id", allocations}, std::pair{"public-ip", ips}}) {
    if (values.empty()) continue;
    const Json filters = Json::array({Json{{"Name", name}, {"Values", values}}});
    for (auto& a : ec2->paginate("DescribeAddresses", Json{{"Filters", filters}}, "Addresses")) out.push_back(std::move(a));
  }
  return out;
}

// With an allocation known, only AllocationId is compared and the IP is ignored, so a number
// allocated again under another allocation gives null. Without one, PublicIp is compared, and an
// empty IP matches nothing. The first match is returned.
Json addressOf(const Json& addresses, const AddressWanted& wanted) {
  for (const auto& a : addresses)
    if (wanted.allocation.empty() ? !wanted.ip.empty() && text(a, "PublicIp") == wanted.ip
                                  : text(a, "AllocationId") == wanted.allocation)
      return a;
  return nullptr;
}

std::vector<AddressSeen> seeAddresses(const Json& addresses, const Json& natListing,
                                      const std::vector<AddressWanted>& wanted) {
  // Only pending, available or deleting gateways can hold an address; failed and deleted ones are
  // left out.
  Json live = Json::array();
  for (const auto& g : natListing)
    if (state(g) == "pending" || state(g) == "available" || state(g) == "deleting") live.push_back(g);
  std::vector<AddressSeen> out;
  for (const auto& w : wanted) {
    AddressSeen seen;
    seen.ip = w.ip;
    seen.address = addressOf(addresses, w);
    if (!seen.address.is_object()) {
      out.push_back(std::move(seen));
      continue;
    }
    // There is no break, so if several live gateways list the allocation, the last one listed is
    // named.
    for (const auto& g : live)
      if (onAllocation(g, text(seen.address, "AllocationId"))) {
        seen.nat = text(g, "NatGatewayId");
        seen.natSubnet = text(g, "SubnetId");
      }
    // A free address (no NAT gateway holding it and no AssociationId) keeps `holder` "" and skips
    // holderOf.
    if (!seen.nat.empty() || seen.address.contains("AssociationId"))
      seen.holder = kept_addresses::holderOf(seen.address, live);
    out.push_back(std::move(seen));
  }
  return out;
}

std::vector<RouteOnNothing> routesOnNothing(const Json& tables, const Json& natListing,
                                            const std::optional<std::vector<std::string>>& only) {
  std::set<std::string> available, pending;
  for (const auto& g : natListing) {
    const std::string id = text(g, "NatGatewayId");
    // One a dry run took as standing is available by then for the command.
    if (state(g) == "available" ||
        (state(g) == "pending" && Globals::dryRunExitgate(text(g, "SubnetId"), firstIp(g)) == id))
      available.insert(id);
    else if (state(g) == "pending")
      pending.insert(id);
  }
  std::vector<RouteOnNothing> out;
  for (const auto& t : tables) {
    const std::string id = text(t, "RouteTableId");
    // An empty `only` vector filters out every table; std::nullopt keeps them all.
    if (only && std::find(only->begin(), only->end(), id) == only->end()) continue;
    std::string name;
    for (const auto& tag : t.value("Tags", Json::array()))
      if (text(tag, "Key") == "Name") name = text(tag, "Value");
    for (const auto& r : t.value("Routes", Json::array())) {
      const std::string nat = text(r, "NatGatewayId");
      // Routes without a NatGatewayId (local, internet gateway and others) are skipped, as are
      // routes to available gateways. Failed, deleting, deleted, unlisted and pending targets are
      // all reported, with pending ones flagged.
      if (nat.empty() || available.count(nat)) continue;
      // The destination falls back from IPv4 CIDR to IPv6 CIDR to prefix list id, and is "" if
      // none is set.
      std::string destination = text(r, "DestinationCidrBlock");
      if (destination.empty()) destination = text(r, "DestinationIpv6CidrBlock");
      if (destination.empty()) destination = text(r, "DestinationPrefixListId");
      out.push_back(RouteOnNothing{id, name, destination, nat, pending.count(nat) != 0});
    }
  }
  return out;
}

std::string onNothingClause(const std::vector<RouteOnNothing>& routes, const std::map<std::string, NatWanted>& recorded,
                            const Json& natListing) {
  std::string out;
  // Each route adds a clause starting "; " so the result can be appended to a line; no routes
  // gives "".
  for (const auto& r : routes) {
    out += "; route table " + r.table + (r.tableName.empty() ? "" : " (" + r.tableName + ")") + " routes " +
           r.destination + " to NAT gateway " + r.nat;
    if (r.pending) {
      out += ", which is still pending: the table waits for it; nothing to move";
      continue;
    }
    out += ", which does not stand";
    const auto it = recorded.find(r.nat);
    const std::string where =
        it == recorded.end() ? "" : it->second.subnet + (it->second.ip.empty() ? "" : " on " + it->second.ip);
    // The gateway is looked at again only when the record knows it and a listing array was given;
    // the default null listing skips this. A replacement is named only when it Stands and
    // inPlace() holds.
    const NatSeen now = it != recorded.end() && natListing.is_array() ? seeNat(natListing, it->second) : NatSeen{};
    if (now.state == Standing::Stands && now.inPlace()) {
      out += " (NAT gateway " + now.id + " stands in its place in " + where + "): move the route onto it";
    } else if (it != recorded.end() && !it->second.subnet.empty()) {
      out += " (it stood in " + where + ")";
      out += ": re-create it there, or move the route";
    } else {
      out += ": move the route to a NAT gateway that stands";
    }
  }
  return out;
}

namespace {

// The address of each carrier of `seen` that stands, in one look at the
// account's addresses; `details` gives the controller's details of each.
void readAddresses(const aws::AwsClientPtr& ec2, const Json& natListing, const std::vector<SpokeWanted>& wanted,
                   std::vector<SpokeSeen>& seen, const std::vector<std::pair<std::string, Json>>& details) {
  // One with SNAT off is read on its own: its address decides too.
  const auto infoOf = [&](const std::string& name) {
    // Details the caller passed are used first; any carrier missing from them costs one
    // spokeGatewayDetails call.
    for (const auto& [n, info] : details)
      if (n == name) return info;
    return spokeGatewayDetails(name);
  };
  std::vector<size_t> read;
  std::vector<Json> infos;
  std::vector<AddressWanted> look;
  for (size_t i = 0; i < wanted.size(); ++i) {
    // Only carriers that stand are read. `read[k]` maps back to the index into `wanted` and
    // `seen`, and `infos[k]` and `look[k]` share `k`.
    if (!wanted[i].carrier || seen[i].state != Standing::Stands) continue;
    read.push_back(i);
    infos.push_back(infoOf(wanted[i].name));
    look.push_back({text(infos.back(), "public_ip"), wanted[i].allocation});
  }
  if (read.empty()) return;
  Json addresses = addressListing(ec2, look);
  // A number AWS does not show in the account: what it shows on the
  // gateway's private IP tells the controller's number from AWS's.
  std::vector<std::string> privateIps;
  // A second request is made only for carriers whose address was not found and whose private_ip is
  // known. It lists addresses by private-ip-address, so seeAddressOf can find one AWS shows on the
  // gateway's interface. Its results are appended to the same array.
  for (size_t k = 0; k < read.size(); ++k)
    if (!addressOf(addresses, look[k]).is_object() && !text(infos[k], "private_ip").empty())
      privateIps.push_back(text(infos[k], "private_ip"));
  if (!privateIps.empty()) {
    const Json filters = Json::array({Json{{"Name", "private-ip-address"}, {"Values", privateIps}}});
    for (auto& a : ec2->paginate("DescribeAddresses", Json{{"Filters", filters}}, "Addresses"))
      addresses.push_back(std::move(a));
  }
  for (size_t k = 0; k < read.size(); ++k)
    seeAddressOf(seen[read[k]], wanted[read[k]], infos[k], addresses, natListing);
}

}  // namespace

std::vector<SpokeSeen> seeSpokes(const std::vector<SpokeWanted>& wanted, const std::string& vpc,
                                 const aws::AwsClientPtr& ec2, const Json& natListing) {
  std::vector<SpokeSeen> out(wanted.size());
  // No wanted gateways: no controller request at all.
  if (wanted.empty()) return out;
  std::vector<std::string> names;
  bool snatWanted = false;
  for (const auto& w : wanted) {
    names.push_back(w.name);
    // SNAT details are fetched when any gateway wants SNAT, or when `ec2` is given and any gateway
    // is a carrier. The same details then serve readAddresses, saving a second controller call per
    // gateway.
    snatWanted = snatWanted || w.snat || (ec2 && w.carrier);
  }
  const std::vector<std::string> standing = gatewaysOfVpc(names, vpc);
  std::vector<std::pair<std::string, Json>> snat;
  if (snatWanted) snat = snatGatewayDetailsOfVpc(vpc);
  for (size_t i = 0; i < wanted.size(); ++i) {
    const auto& n = wanted[i].name;
    out[i].name = n;
    // A name missing from the controller's listing stays Gone. `snatOn` is true only for names in
    // the SNAT details, so it is false for all when those were not fetched.
    if (std::find(standing.begin(), standing.end(), n) != standing.end()) out[i].state = Standing::Stands;
    out[i].snatOn = std::any_of(snat.begin(), snat.end(), [&](const auto& s) { return s.first == n; });
  }
  // Without `ec2`, every address stays Unread, and carries() is false for all.
  if (ec2) readAddresses(ec2, natListing, wanted, out, snat);
  return out;
}

std::vector<SpokeSeen> seeSnatCarriers(const aws::AwsClientPtr& ec2, const std::string& vpc, const Json& natListing) {
  return seeCarriers(ec2, snatGatewayDetailsOfVpc(vpc), natListing);
}

std::vector<SpokeSeen> seeCarriers(const aws::AwsClientPtr& ec2, const std::vector<std::pair<std::string, Json>>& details,
                                   const Json& natListing) {
  std::vector<SpokeWanted> wanted;
  std::vector<SpokeSeen> out;
  for (const auto& [name, info] : details) {
    // Each becomes {name, snat on, carrier, no allocation}, so its address is looked up by the
    // controller's number alone.
    wanted.push_back({name, true, true, ""});
    SpokeSeen seen;
    seen.state = Standing::Stands;
    seen.snatOn = true;
    seen.name = name;
    out.push_back(std::move(seen));
  }
  readAddresses(ec2, natListing, wanted, out, details);
  return out;
}

void seeAddressOf(SpokeSeen& seen, const SpokeWanted& wanted, const Json& info, const Json& addresses,
                  const Json& natListing) {
  seen.ip = text(info, "public_ip");
  seen.allocation = wanted.allocation;
  const Json address = addressOf(addresses, {seen.ip, wanted.allocation});
  // When not found: with an allocation known, the answer is Released. Otherwise, an address
  // associated on the gateway's private IP turns it into TakenOff, with AWS's allocation and an
  // awsShows line naming both numbers.
  if (!address.is_object()) {
    seen.address = AddressOn::Released;
    // No allocation known: the number may never have been the account's,
    // and AWS may show another on the gateway's interface.
    if (!wanted.allocation.empty()) return;
    const std::string privateIp = text(info, "private_ip");
    for (const auto& a : addresses)
      if (!privateIp.empty() && a.contains("AssociationId") && text(a, "PrivateIpAddress") == privateIp) {
        seen.address = AddressOn::TakenOff;
        seen.allocation = text(a, "AllocationId");
        seen.awsShows = "AWS shows no Elastic IP " + seen.ip + " in the account, and " + seen.allocation + " as " +
                        text(a, "PublicIp") + ", associated with it";
        return;
      }
    // Nothing on it either: released, as far as AWS can tell.
    return;
  }
  // Found by allocation or number, `allocation` becomes AWS's own AllocationId.
  seen.allocation = text(address, "AllocationId");
  Json live = Json::array();
  for (const auto& g : natListing)
    if (state(g) == "pending" || state(g) == "available" || state(g) == "deleting") live.push_back(g);
  const bool onNat = std::any_of(live.begin(), live.end(), [&](const Json& g) { return onAllocation(g, seen.allocation); });
  const std::string privateIp = text(info, "private_ip"), associatedIp = text(address, "PrivateIpAddress");
  const std::string awsIp = text(address, "PublicIp");
  // HeldByOther when a live NAT gateway holds the allocation, or when the address is associated
  // with another private IP. If either private IP is unknown, the association is taken as the
  // gateway's. For example, controller IP X with AWS showing A as Y, associated on the same
  // private IP, gives TakenOff and "AWS shows A as Y, associated with it".
  if (onNat || (address.contains("AssociationId") && !privateIp.empty() && !associatedIp.empty() &&
                privateIp != associatedIp)) {
    seen.address = AddressOn::HeldByOther;
    seen.holder = kept_addresses::holderOf(address, live);
  } else if (!address.contains("AssociationId") || awsIp != seen.ip) {
    seen.address = AddressOn::TakenOff;
  } else {
    seen.address = AddressOn::Held;
  }
  if (awsIp != seen.ip)
    seen.awsShows = "AWS shows " + seen.allocation + " as " + awsIp +
                    (seen.address == AddressOn::HeldByOther ? ", which " + seen.holder + " holds"
                     : address.contains("AssociationId")    ? ", associated with it"
                                                            : ", associated with nothing");
}

std::string notCarryingText(const SpokeSeen& seen) {
  const std::string gateway = "spoke gateway " + seen.name;
  // Precedence: gone, then a number mismatch (awsShows), then the address state, then SNAT. Held
  // and Unread both fall through to the SNAT check, and "" is returned only with SNAT on.
  if (seen.state != Standing::Stands) return gateway + " no longer stands";
  if (!seen.awsShows.empty())
    return gateway + " stands on Elastic IP " + seen.ip + " as the controller says, while " + seen.awsShows;
  const std::string on = gateway + " stands on Elastic IP " + seen.ip +
                         (seen.allocation.empty() ? "" : " (" + seen.allocation + ")") + ", which ";
  switch (seen.address) {
    case AddressOn::Released:
      return on + "the account no longer holds";
    case AddressOn::TakenOff:
      return on + "is no longer associated with it";
    case AddressOn::HeldByOther:
      return on + seen.holder + " holds";
    case AddressOn::Unread:
    case AddressOn::Held:
      break;
  }
  return seen.snatOn ? "" : gateway + " has SNAT off";
}

SpokeSeen seeSpoke(const std::optional<Json>& info) {
  SpokeSeen out;
  // With no record, the default SpokeSeen, which is Gone, is returned.
  if (!info) return out;
  out.state = Standing::Stands;
  // Only a snatShown result equal to false turns SNAT off; a record that shows neither way counts
  // as on.
  out.snatOn = snatShown(*info) != false;
  return out;
}

}  // namespace trelmark::what_stands
