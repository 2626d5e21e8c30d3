// The direct road's EC2 operations: NAT-gateway look-up and creation, route
// moves, RFC 1918 route deletion and VGW propagation.
#include <algorithm>
#include <array>
#include <iostream>
#include <optional>
#include <set>

#include "aws/error.h"
#include "lib/aws.h"
#include "lib/direct_road.h"
#include "lib/ec2_change.h"
#include "lib/exitgate_backup.h"
#include "lib/road_backups.h"
#include "package/console.h"
#include "package/exceptions.h"
#include "package/files.h"
#include "package/values.h"

namespace trelmark::direct_road {
namespace {

const std::array<const char*, 3> kRfc1918 = {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16"};

// DescribeNatGateways takes its filters under "Filter", its member name in
// the SDK's input shape.
Json filter(const std::string& name, const std::string& value) {
  // One filter entry whose Values list holds the single given value.
  return Json{{"Name", name}, {"Values", Json::array({value})}};
}

// Returns the Value of the first tag whose Key is kAddressTag and whose Value is text. A record
// without such a tag yields an empty text.
std::string tagValue(const Json& record) {
  for (const auto& t : record.value("Tags", Json::array()))
    if (t.value("Key", Json()) == Json(kAddressTag) && t.value("Value", Json()).is_string())
      return t["Value"].get<std::string>();
  return "";
}

}  // namespace

// Returns every Elastic IP whose kAddressTag tag matches `value`, with all pages gathered under
// Addresses. unused_addresses passes a value ending in *, so EC2's filter wildcard matches every
// tag under the VPC's prefix.
Json taggedAddresses(const aws::AwsClientPtr& client, const std::string& value) {
  return client->paginate("DescribeAddresses",
                          Json{{"Filters", Json::array({filter(std::string("tag:") + kAddressTag, value)})}},
                          "Addresses");
}

// Maps allocation id to the address description. An id EC2 does not list is simply absent from the
// map. An empty list returns an empty map without calling EC2.
std::map<std::string, Json> addressesByAllocation(const aws::AwsClientPtr& client, const Json& allocations) {
  std::map<std::string, Json> out;
  if (allocations.empty()) return out;
  const Json filters = Json::array({Json{{"Name", "allocation-id"}, {"Values", allocations}}});
  for (const auto& a : client->paginate("DescribeAddresses", Json{{"Filters", filters}}, "Addresses"))
    out[needText(a, "AllocationId")] = a;
  return out;
}

// Returns the VPC's NAT gateways that are pending or available. Deleting, deleted and failed ones
// are left out.
Json liveNatGateways(const aws::AwsClientPtr& client, const std::string& vpc) {
  const Json filters =
      Json::array({filter("vpc-id", vpc), Json{{"Name", "state"}, {"Values", {"pending", "available"}}}});
  return client->paginate("DescribeNatGateways", Json{{"Filter", filters}}, "NatGateways");
}

// The account id, read with needText from the STS GetCallerIdentity reply.
std::string callerAccount(const aws::AwsClientPtr& sts) {
  return needText(sts->call("GetCallerIdentity"), "Account", "the STS caller identity");
}

// Returns the list under `key`. Throws KeyError when `map` is not an object or lacks the key.
// Throws TypeError, naming the value, when the key is there but its value is not a list.
const Json& requiredList(const Json& map, const std::string& key) {
  if (!map.is_object() || !map.contains(key)) throw KeyError(key);
  if (!map[key].is_array()) throw TypeError("'" + key + "' must be a list, got " + pyRepr(map[key]));
  return map[key];
}

// True only for a route whose IPv4 destination is exactly one of kRfc1918. IPv6 and prefix-list
// routes never match.
bool isRfc1918(const Json& route) {
  if (!route.contains("DestinationCidrBlock") || !route["DestinationCidrBlock"].is_string()) return false;
  const std::string dest = route["DestinationCidrBlock"].get<std::string>();
  for (const char* block : kRfc1918)
    if (dest == block) return true;
  return false;
}

// Returns the name of the first destination member the route carries as text, trying IPv4, then
// IPv6, then prefix list. Empty when the route has none, which update_routes_to_new_exitgate turns
// into an error.
std::string destinationKey(const Json& route) {
  for (const char* key : {"DestinationCidrBlock", "DestinationIpv6CidrBlock", "DestinationPrefixListId"})
    if (route.contains(key) && route[key].is_string()) return key;
  return "";
}

// Tag value of a road address. For example, vpc-1, r7 and temp-gw1 give "vpc-1/r7/temp-gw1", the
// form that isRoadTemporary, roadUse and roadRunId take apart.
std::string roadTagValue(const std::string& vpc, const std::string& runId, const std::string& use) {
  return vpc + "/" + runId + "/" + use;
}

// Returns when get_vpc finds the VPC. Otherwise it prints the not-found line to stderr and throws
// ProcessExit with status 1.
void requireVpc(const aws::AwsClientPtr& ec2, const std::string& vpc, const std::string& account,
                const std::string& region) {
  if (aws::get_vpc(ec2, vpc)) return;
  std::cerr << aws::vpcNotFoundLine(vpc, account, region) << std::endl;
  throw ProcessExit{1};
}

bool isRoadTemporary(const Json& record, const std::string& vpc) {
  if (!record.is_object()) return false;
  const std::string value = tagValue(record);
  const std::string prefix = vpc + "/";
  // An empty vpc never matches, and the tag must start with "<vpc>/" exactly. For vpc-1,
  // "vpc-10/r7/temp-gw1" fails this prefix test.
  if (vpc.empty() || value.rfind(prefix, 0) != 0) return false;
  // "<vpc>/<run id>/<use>": a run id of its own, then one of the road's uses.
  const std::string rest = value.substr(prefix.size());
  const auto slash = rest.find('/');
  // An empty run id (slash right after the prefix) or a missing second slash rejects the tag.
  // Trace: "vpc-1/r7/temp-gw1" leaves rest "r7/temp-gw1", slash 2, use "temp-gw1". A deeper
  // "r7/x/temp-gw1" gives use "x/temp-gw1" and fails.
  if (slash == 0 || slash == std::string::npos) return false;
  const std::string use = rest.substr(slash + 1);
  return use == "temp-gw1" || use == "temp-gw2";
}

// Returns the part after the last slash of a road temporary's tag, e.g. "temp-gw2". Empty for any
// other record.
std::string roadUse(const Json& record, const std::string& vpc) {
  if (!isRoadTemporary(record, vpc)) return "";
  const std::string value = tagValue(record);
  return value.substr(value.rfind('/') + 1);
}

// Returns the run id between the "<vpc>/" prefix and the next slash, e.g. "r7" from
// "vpc-1/r7/temp-gw1". Empty for records that are not road temporaries.
std::string roadRunId(const Json& record, const std::string& vpc) {
  if (!isRoadTemporary(record, vpc)) return "";
  const std::string value = tagValue(record);
  const std::string rest = value.substr(vpc.size() + 1);
  return rest.substr(0, rest.find('/'));
}

// Returns the VPC's available NAT gateways, optionally narrowed by a tag selector. Private ones
// are handed to privateOnes when it is given, and dropped otherwise.
Json get_nat_gws(const aws::AwsClientPtr& client, const OptText& nat_gw_tag, const std::string& vpc,
                 Json* privateOnes) {
  Json filters = Json::array({filter("vpc-id", vpc), filter("state", "available")});
  // The selector is "key:value", and a text without a colon throws. Only the text up to a second
  // colon is the value, so "Env:prod:x" filters tag:Env on "prod".
  if (nat_gw_tag && !nat_gw_tag->empty()) {
    printTimestamped("NAT gateway tag specified " + *nat_gw_tag);
    auto colon = nat_gw_tag->find(':');
    if (colon == std::string::npos)
      throw std::runtime_error("the NAT gateway tag '" + *nat_gw_tag + "' is not in the form key:value");
    std::string key = nat_gw_tag->substr(0, colon);
    std::string rest = nat_gw_tag->substr(colon + 1);
    std::string value = rest.substr(0, rest.find(':'));
    filters.push_back(filter("tag:" + key, value));
  }
  // A temporary NAT gateway of an earlier run is never taken for the VPC's,
  // nor is a private one.
  Json own = Json::array();
  // isRoadTemporary reads the gateway's own Tags for the road's address-tag form.
  for (const auto& g : client->paginate("DescribeNatGateways", Json{{"Filter", filters}}, "NatGateways")) {
    if (exitgate_backup::isPrivate(g)) {
      if (privateOnes) privateOnes->push_back(g);
    } else if (!isRoadTemporary(g, vpc)) {
      own.push_back(g);
    }
  }
  return own;
}

// Returns the pending or available gateways of the VPC that carry a road-temporary tag, whichever
// run's id that tag holds.
Json road_nat_gws(const aws::AwsClientPtr& client, const std::string& vpc) {
  Json found = Json::array();
  for (const auto& g : liveNatGateways(client, vpc))
    if (isRoadTemporary(g, vpc)) found.push_back(g);
  return found;
}

// Builds "<vpc>/rollback/<replaced>", e.g. vpc-1 and temp-gw1 give "vpc-1/rollback/temp-gw1".
std::string rollbackTagValue(const std::string& vpc, const std::string& replaced) {
  return vpc + "/rollback/" + replaced;
}

// Allocates an address tagged with this run's road value and use, so unused_addresses and
// isRoadTemporary recognise it later.
Json allocate_address(const aws::AwsClientPtr& client, const std::string& vpc, const std::string& runId,
                      const std::string& use) {
  return allocateTaggedAddress(client, roadTagValue(vpc, runId, use), use);
}

// Allocates one Elastic IP with its tag set at allocation time. Returns only its AllocationId and
// PublicIp.
Json allocateTaggedAddress(const aws::AwsClientPtr& client, const std::string& value, const std::string& use) {
  const Json tags = Json::array({Json{{"Key", kAddressTag}, {"Value", value}}});
  const Json params{{"TagSpecifications", Json::array({Json{{"ResourceType", "elastic-ip"}, {"Tags", tags}}})}};
  // The check given to callChecked looks for an address already carrying this exact tag value.
  // When one exists, it logs the address and hands its description back to stand for the reply;
  // with none, it yields nullopt.
  const Json reply = client->callChecked("AllocateAddress", params, [&]() -> std::optional<Json> {
    const Json found = taggedAddresses(client, value);
    if (found.empty()) return std::nullopt;
    printTimestamped("Elastic IP " + needText(found.front(), "PublicIp") + " (" +
                     needText(found.front(), "AllocationId") + ") is allocated for " + use + " already");
    return found.front();
  });
  return Json{{"AllocationId", needText(reply, "AllocationId")}, {"PublicIp", needText(reply, "PublicIp")}};
}

// Returns road-temporary addresses of the VPC held by no association and no live NAT gateway,
// which release_unused_addresses then releases.
Json unused_addresses(const aws::AwsClientPtr& client, const std::string& vpc) {
  Json unused = Json::array();
  // The wildcard filter only narrows the listing. isRoadTemporary then keeps only tags of the
  // exact road form whose use is temp-gw1 or temp-gw2.
  for (const auto& a : taggedAddresses(client, vpc + "/*"))
    if (!a.contains("AssociationId") && isRoadTemporary(a, vpc)) unused.push_back(a);
  // With nothing unassociated, the gateway listing is skipped.
  if (unused.empty()) return unused;
  // A NAT gateway that is still coming up may hold an address not yet shown
  // as associated.
  std::set<std::string> onGateways;
  for (const auto& g : liveNatGateways(client, vpc))
    for (const auto& a : g.value("NatGatewayAddresses", Json::array()))
      if (a.value("AllocationId", Json()).is_string()) onGateways.insert(a["AllocationId"].get<std::string>());
  Json out = Json::array();
  // Trace: unassociated A and B, with B on a pending gateway, leaves only A.
  for (const auto& a : unused)
    if (!onGateways.count(needText(a, "AllocationId"))) out.push_back(a);
  return out;
}

std::vector<std::string> release_unused_addresses(const aws::AwsClientPtr& client, const std::string& vpc) {
  std::vector<std::string> released;
  // Each address is released in turn. An error other than InvalidAllocationID.NotFound stops the
  // loop and leaves later addresses held.
  for (const auto& a : unused_addresses(client, vpc)) {
    const std::string allocation = needText(a, "AllocationId");
    printTimestamped("Releasing Elastic IP " + needText(a, "PublicIp") + " (" + allocation + "), allocated for " +
                     roadUse(a, vpc) + " and not in use");
    try {
      client->call("ReleaseAddress", Json{{"AllocationId", allocation}});
    } catch (const aws::AwsError& e) {
      // Released already: a retry after a lost reply.
      if (e.code() != "InvalidAllocationID.NotFound") throw;
    }
    // A NotFound answer still counts as released, so the returned ids cover every address handled.
    released.push_back(allocation);
  }
  return released;
}

// Creates the road's temporary NAT gateway on `allocationid`, or returns one already standing on
// that address.
Json create_nat_gateway(const aws::AwsClientPtr& client, const std::string& vpc, const std::string& subnetid,
                        const std::string& allocationid, const Json& tags, const std::vector<std::string>& secondary) {
  // The allocation's PublicIp is read first because awaitExisting and the creation log need it. An
  // empty answer throws.
  const Json found =
      client->paginate("DescribeAddresses", Json{{"AllocationIds", Json::array({allocationid})}}, "Addresses");
  if (found.empty()) throw std::runtime_error("no Elastic IP with the allocation " + allocationid);
  std::string publicIp = needText(found.front(), "PublicIp");
  // A run stopped right after its creation leaves the gateway pending on the
  // address: taken once available, as AWS refuses a second one on it.
  if (auto existing = exitgate_backup::awaitExisting(client, vpc, {"", subnetid, publicIp, allocationid})) {
    printTimestamped("NAT gateway " + needText(*existing, "NatGatewayId") + " already runs on " + allocationid);
    return *existing;
  }
  return createNatGatewayOn(client, vpc, subnetid, allocationid, publicIp, tags, secondary,
                            {"the road's temporary NAT gateway in " + subnetid, {}, {}, {}, {}, "road",
                             "run the road again"});
}

// `use` describes the creation for passAddresses. Its allocations, vpc and ec2 are filled here
// from the arguments, overriding anything the caller set.
Json createNatGatewayOn(const aws::AwsClientPtr& client, const std::string& vpc, const std::string& subnetid,
                        const std::string& allocationid, const std::string& publicIp, const Json& tags,
                        const std::vector<std::string>& secondary, gate_point::AddressUse use) {
  // The primary allocation comes first, then the secondaries in the given order. Both
  // passAddresses and creationParams receive this order.
  std::vector<std::string> allocations{allocationid};
  allocations.insert(allocations.end(), secondary.begin(), secondary.end());
  use.allocations = allocations;
  use.vpc = vpc;
  use.ec2 = client;
  // An exception from passAddresses stops the creation before CreateNatGateway is called.
  gate_point::passAddresses(use);
  Json reply = client->call("CreateNatGateway", exitgate_backup::creationParams(subnetid, allocations, tags));
  // The returned gateway is the creation reply's description, not a fresh listing.
  if (!reply.contains("NatGateway")) throw KeyError("NatGateway");
  Json gateway = reply["NatGateway"];
  printTimestamped("Creating NAT gateway " + needText(gateway, "NatGatewayId") + " using " + allocationid +
                   " with IP " + publicIp + (secondary.empty() ? "" : " and secondary Elastic IPs " + listForm(secondary)));
  return gateway;
}

// Repoints every route whose NatGatewayId is old_exitgateid at new_exitgateid, table by table.
// Routes to other targets are untouched.
void update_routes_to_new_exitgate(const Json& rt_list, const std::string& old_exitgateid,
                                   const std::string& new_exitgateid, const std::string& rt_backupdir,
                                   const aws::AwsClientPtr& client,
                                   const std::function<void(const BackupFile&)>& backedUp) {
  for (const auto& table : rt_list) {
    const std::string rtb = needText(table, "RouteTableId");
    for (const auto& route : requiredList(table, "Routes")) {
      if (!route.contains("NatGatewayId") || route["NatGatewayId"] != Json(old_exitgateid)) continue;
      const std::string key = destinationKey(route);
      if (key.empty()) throw std::runtime_error("a route to " + old_exitgateid + " in " + rtb + " has no destination");
      // The table is backed up, and the callback told of the file, before each change. A failure
      // in ReplaceRoute therefore still leaves that backup written.
      const BackupFile file = backup_rt(rtb, client, rt_backupdir);
      if (backedUp) backedUp(file);
      printTimestamped("Updating route to " + route[key].get<std::string>() + " via " + new_exitgateid + " in " + rtb);
      // Replaced in place: the table never lacks the route.
      ec2_change::call(client, "ReplaceRoute",
                       Json{{key, route[key]}, {"NatGatewayId", new_exitgateid}, {"RouteTableId", rtb}});
    }
  }
}

// In each table, deletes every route whose destination is exactly one of the three private blocks.
// Routes to NAT gateways no longer standing and routes to gateways in keptNatIds are spared.
// Backups go to the run's rt folder.
void delete_rfc1918_routes(const Json& waybooks, const std::string& backupdir, const std::string& vpc,
                           const aws::AwsClientPtr& client, const std::function<void(const BackupFile&)>& backedUp,
                           const std::vector<std::string>& keptNatIds) {
  const std::string folder = RunBackups(backupdir, vpc).path("rt");
  // A route to a NAT gateway that no longer stands was dead before the road
  // (the road's own routes are on its temporaries by now): AWS would refuse
  // it back, so it stays as it is.
  std::optional<std::set<std::string>> standing;
  // The VPC's live gateways are listed once, on the first route with a NAT target, and reused for
  // all tables. Routes with other targets never trigger the listing.
  const auto dead = [&](const Json& route) {
    if (!route.value("NatGatewayId", Json()).is_string()) return false;
    if (!standing) {
      standing.emplace();
      for (const auto& g : liveNatGateways(client, vpc)) standing->insert(needText(g, "NatGatewayId"));
    }
    return !standing->count(route["NatGatewayId"].get<std::string>());
  };
  for (const auto& table : waybooks) {
    const std::string rtb = needText(table, "RouteTableId");
    for (const auto& route : requiredList(table, "Routes")) {
      if (!isRfc1918(route) || dead(route)) continue;
      const Json target = route.value("NatGatewayId", Json());
      if (target.is_string() && std::find(keptNatIds.begin(), keptNatIds.end(), target) != keptNatIds.end()) continue;
      const std::string dest = route["DestinationCidrBlock"].get<std::string>();
      // A route added by hand since the table's backup is backed up before
      // it goes, so that rollback puts it back.
      const BackupFile file = backup_rt_holding(
          rtb, client, folder, [&](const Json& saved) { return holdsRoute(saved, route); }, "the route to " + dest);
      if (backedUp) backedUp(file);
      printTimestamped("Deleting route to " + dest + " in " + rtb);
      // DeleteRoute goes through ec2_change::call, so a retry that finds the route already gone
      // counts as done.
      ec2_change::call(client, "DeleteRoute", Json{{"DestinationCidrBlock", dest}, {"RouteTableId", rtb}});
    }
  }
}

// Turns off every VGW propagation listed on each table. Each table is first backed up, in a form
// that holds that propagation.
void disable_vgw_propagation(const Json& waybooks, const aws::AwsClientPtr& client, const std::string& rt_backupdir,
                             const std::function<void(const BackupFile&)>& backedUp) {
  for (const auto& table : waybooks) {
    const std::string rtb = needText(table, "RouteTableId");
    // A table listed without PropagatingVgws has nothing to turn off. One whose member is not a
    // list throws through requiredList.
    if (!table.contains("PropagatingVgws")) continue;
    for (const auto& vgw : requiredList(table, "PropagatingVgws")) {
      // The rollback turns propagation back on from the table's backup.
      const std::string gateway = needText(vgw, "GatewayId");
      // Passed to backup_rt_holding as the test a saved table must pass: true when the table's
      // PropagatingVgws list names this gateway.
      const auto propagated = [&](const Json& saved) {
        for (const auto& p : saved.value("PropagatingVgws", Json::array()))
          if (p.value("GatewayId", Json()) == Json(gateway)) return true;
        return false;
      };
      const BackupFile file =
          backup_rt_holding(rtb, client, rt_backupdir, propagated, "the VGW propagation of " + gateway);
      if (backedUp) backedUp(file);
      printTimestamped("Disabling route propagation for " + gateway + " in " + rtb);
      ec2_change::call(client, "DisableVgwRoutePropagation", Json{{"GatewayId", gateway}, {"RouteTableId", rtb}});
    }
  }
}

}  // namespace trelmark::direct_road
