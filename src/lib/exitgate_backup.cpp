/*
 * Checks NAT gateway backups and prepares, or finds already made, the gateways rebuilt from them.
 * requireMatching reads a backup file and compares its NatGatewayId and first AllocationId with a
 * live description, the same pair firstAllocation pulls from both. allocationsOf and
 * creationParams turn a backup into CreateNatGateway parameters. awaitExisting looks for a pending
 * or available gateway already on the wanted subnet and address, waiting through awaitAvailable
 * for a pending one. awaitAvailable inspects the gateways again only when the waiter gives up, to
 * raise NatGatewayFailed with AWS's own reason.
 */
#include "lib/exitgate_backup.h"

#include <sys/stat.h>

#include <algorithm>
#include <stdexcept>

#include "aws/error.h"
#include "package/Globals.h"
#include "package/exceptions.h"
#include "package/files.h"
#include "package/logging.h"
#include "package/record_members.h"
#include "package/text.h"
#include "package/values.h"

namespace trelmark::exitgate_backup {
namespace {

// The lines of the undo that re-creates a NAT gateway.
logging::Logger& log() { return logging::getLogger("trelmark.lib.exitgate"); }

// The AllocationId of the first address, or null.
Json firstAllocation(const Json& record) {
  if (!record.is_object() || !record.contains("NatGatewayAddresses")) return nullptr;
  const Json& addresses = record["NatGatewayAddresses"];
  if (!addresses.is_array() || addresses.empty() || !addresses.front().is_object()) return nullptr;
  // A missing AllocationId gives null, so two records that both lack one compare equal.
  return addresses.front().value("AllocationId", Json());
}

}  // namespace

bool isPrivate(const Json& description) {
  return description.is_object() && description.value("ConnectivityType", Json()) == Json("private");
}

std::string privateLine(const Json& description) {
  return "private NAT gateway " + needText(description, "NatGatewayId") + " left as it is";
}

std::vector<std::string> allocationsOf(const Json& backup) {
  const Json& addresses = need(backup, "NatGatewayAddresses");
  if (!addresses.is_array() || addresses.empty())
    throw std::runtime_error("'NatGatewayAddresses' is empty or no list");
  // The first address must carry a text AllocationId, or needText throws; it stays first, so it
  // becomes the primary allocation.
  std::vector<std::string> out{needText(addresses.front(), "AllocationId")};
  for (const auto& a : addresses) {
    const Json allocation = a.is_object() ? a.value("AllocationId", Json()) : Json();
    // Non-text ids are skipped and repeats dropped, so addresses on allocations a, b, a give [a,
    // b].
    if (allocation.is_string() && std::find(out.begin(), out.end(), allocation.get<std::string>()) == out.end())
      out.push_back(allocation.get<std::string>());
  }
  return out;
}

Json creationParams(const std::string& subnet, const std::vector<std::string>& allocations, const Json& tags) {
  if (allocations.empty()) throw std::logic_error("a NAT gateway is created on at least one Elastic IP");
  Json params = Json::object();
  params["SubnetId"] = subnet;
  params["AllocationId"] = allocations.front();
  // One allocation leaves out SecondaryAllocationIds entirely rather than sending an empty list.
  if (allocations.size() > 1)
    params["SecondaryAllocationIds"] = Json(std::vector<std::string>(allocations.begin() + 1, allocations.end()));
  Json kept = Json::array();
  if (!tags.is_null()) {
    if (!tags.is_array()) throw TypeError("'Tags' must be a list, got " + pyRepr(tags));
    // A tag whose Key is not text throws, and one whose key begins "aws:" is dropped; e.g. keys
    // Name and aws:cloudformation:stack-name keep only Name.
    for (const auto& tag : tags)
      if (needText(tag, "Key").rfind("aws:", 0) != 0) kept.push_back(tag);
  }
  if (!kept.empty()) params["TagSpecifications"] = Json::array({Json{{"ResourceType", "natgateway"}, {"Tags", kept}}});
  return params;
}

void requireMatching(const std::string& path, const Json& description) {
  const Json id = description.value("NatGatewayId", Json());
  const Json allocation = firstAllocation(description);
  const std::string notDeleted = ": NAT gateway " + pyStr(id) + " is not deleted";
  struct stat st;
  // lstat does not follow links, so a symlink fails S_ISREG even when it points at a regular file.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    throw std::runtime_error("the NAT gateway backup " + path + " is not a regular file" + notDeleted);
  // Parsing without exceptions yields a discarded value for bad JSON, which is no object and so
  // falls to the mismatch error below.
  const Json backup = Json::parse(readFile(path), nullptr, false);
  if (!backup.is_object() || backup.value("NatGatewayId", Json()) != id || firstAllocation(backup) != allocation)
    throw std::runtime_error("the NAT gateway backup " + path + " does not name " + pyStr(id) + " on " +
                             pyStr(allocation) + notDeleted);
}

namespace {

bool onAddress(const Json& gateway, const what_stands::NatWanted& place) {
  const Json addresses = gateway.value("NatGatewayAddresses", Json::array());
  if (!addresses.is_array() || addresses.empty() || !addresses.front().is_object()) return false;
  const Json& first = addresses.front();
  // The public IP where both sides show one; else the allocation.
  const Json ip = first.value("PublicIp", Json());
  // The IP decides only when the caller knows one and the listing shows one; otherwise the
  // allocation ids must match.
  if (!place.ip.empty() && ip.is_string()) return ip == Json(place.ip);
  return first.value("AllocationId", Json()) == Json(place.allocation);
}

Json describe(const aws::AwsClientPtr& ec2, const std::vector<std::string>& ids) {
  return ec2->paginate("DescribeNatGateways", Json{{"NatGatewayIds", ids}}, "NatGateways");
}

std::string textOf(const Json& gateway, const char* member) {
  const Json value = gateway.value(member, Json());
  // Non-text values are rendered through pyStr, and control characters are escaped so AWS text
  // cannot break the message line.
  return escapeControlChars(value.is_string() ? value.get<std::string>() : pyStr(value));
}

}  // namespace

void awaitAvailable(const aws::AwsClientPtr& ec2, const std::vector<std::string>& ids) {
  try {
    aws::waitNatGatewayAvailable(*ec2, Json{{"NatGatewayIds", ids}});
  } catch (const aws::AwsError& e) {
    // Any AWS error other than the waiter's giving up passes through untouched.
    if (e.code() != "WaiterError") throw;
    // The waiter names only the state; AWS says why in the gateway itself.
    for (const auto& g : describe(ec2, ids))
      if (g.value("State", Json()) == Json("failed"))
        throw NatGatewayFailed("NAT gateway " + textOf(g, "NatGatewayId") + " in " + textOf(g, "SubnetId") +
                                   " failed (" + textOf(g, "FailureCode") + "): " + textOf(g, "FailureMessage"),
                               g);
    // No gateway reported "failed", so the waiter's own error stands.
    throw;
  }
}

std::optional<Json> awaitExisting(const aws::AwsClientPtr& ec2, const std::string& vpc,
                                  const what_stands::NatWanted& place) {
  // The server-side filter narrows the listing; the loop below still rechecks subnet and state.
  const Json filters = Json::array({Json{{"Name", "state"}, {"Values", Json::array({"pending", "available"})}},
                                    Json{{"Name", "subnet-id"}, {"Values", Json::array({place.subnet})}}});
  // The first gateway on the wanted place decides the result; later ones are not looked at.
  for (const auto& g : what_stands::natListing(ec2, vpc, filters)) {
    if (g.value("SubnetId", Json()) != Json(place.subnet) || !onAddress(g, place)) continue;
    const Json state = g.value("State", Json());
    if (state == Json("available")) return g;
    if (state != Json("pending")) continue;
    const std::string id = needText(g, "NatGatewayId");
    // Named as the look names one it cannot take: the recorded gateway, and
    // the one in its place.
    what_stands::NatWanted named = place;
    // For a new gateway the pending one's own id stands in as the wanted id.
    if (named.id.empty()) named.id = id;
    what_stands::NatSeen seen{what_stands::Standing::Pending, id, g, named.id};
    if (Globals::dry_run) {
      log().info(what_stands::takePendingInDryRun(named, seen));
      return g;
    }
    // Built before the wait so the error below can say where the gateway stood.
    const std::string where = what_stands::natText(named) + (seen.inPlace() ? " is in place as " + id + ", which" : "");
    // The NatGatewayFailed handler must come first, since that class derives from
    // std::runtime_error and the second handler would catch it too.
    try {
      awaitAvailable(ec2, {id});
    } catch (const NatGatewayFailed& e) {
      // Marked failed with the failed description so whyNot states AWS's reason.
      seen.state = what_stands::Standing::Failed;
      seen.gateway = e.gateway();
      throw NatGatewayFailed(escapeControlChars(what_stands::natText(named) + " " + what_stands::whyNot(seen)) +
                                 ": the command takes no NAT gateway that failed, and its rerun creates one there",
                             e.gateway());
    } catch (const std::runtime_error& e) {
      throw what_stands::LookFailed(where + " " + what_stands::whyNot(seen) + ": the wait for it failed (" + e.what() +
                                    "); the command takes it once it is available");
    }
    // The listing showed it pending; it is described again so the caller gets its available state.
    const Json now = describe(ec2, {id});
    if (now.empty()) throw std::runtime_error("NAT gateway " + id + " is gone after it became available");
    return now.front();
  }
  // Nothing pending or available on that place: the caller creates a gateway itself.
  return std::nullopt;
}

}  // namespace trelmark::exitgate_backup
