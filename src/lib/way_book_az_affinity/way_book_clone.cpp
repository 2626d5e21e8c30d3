/*
 * Carries out and plans route table cloning through EC2. clone_way_book and adopt_way_book yield a
 * CloneResult for a new or existing table, and find_unrecorded_clone looks for an untracked
 * earlier copy. associate_way_book, disassociate_way_book and leave_endpoints move subnets and
 * endpoints, turning a failed call into a logged alert and a failure result, and skip the call
 * under Globals::dry_run. tables_to_clone picks tables whose NAT routes serve several zones;
 * routes_no_copy_takes explains which of their routes a copy cannot take, and routes_copy_lacks
 * compares a table with its copy.
 */
#include "lib/way_book_az_affinity/way_book_clone.h"

#include <algorithm>
#include <cctype>
#include <initializer_list>
#include <map>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

#include "lib/ec2_change.h"
#include "package/Globals.h"
#include "package/logging.h"
#include "package/values.h"

namespace trelmark {

namespace {

logging::Logger& log() { return logging::getLogger("trelmark.lib.way_book_az_affinity.way_book_clone"); }

// The text of an AWS reply member, or the reply's failure.
std::string replyText(const Json& reply, const char* key) {
  // An empty text counts as missing, so a caller never gets an empty id back.
  if (!reply.is_object() || !reply.contains(key) || !reply[key].is_string() ||
      reply[key].get_ref<const std::string&>().empty())
    throw std::runtime_error(std::string("the reply carries no ") + key);
  return reply[key].get<std::string>();
}

}  // namespace

// ================================================================ operations

namespace way_book_clone {

CloneResult clone_way_book(const aws::AwsClientPtr& ec2_client, const std::string& vpcId, const Waybook& rtb,
                           const std::function<void(const std::string&)>& onCreated,
                           const GatewayEndpoints& gatewayEndpoints) {
  CloneResult created = rtb.toWaybook(ec2_client, vpcId, onCreated, gatewayEndpoints);
  if (created.id) log().info("  created " + *created.id);
  return created;
}

namespace {

using TagSet = std::set<std::pair<std::string, std::string>>;

// The tags of a listed table or a tag list, without those AWS keeps.
TagSet tagSet(const Json& tags) {
  TagSet set;
  for (const auto& t : tags) {
    if (!t.is_object() || !t.contains("Key") || !t["Key"].is_string()) continue;
    const std::string key = t["Key"];
    // Skipping "aws:" keys lets a listed table carrying such tags still compare equal to the
    // copy's own tag set.
    if (key.rfind("aws:", 0) == 0) continue;
    // A tag without a string value counts as value "", and duplicate pairs collapse in the set.
    set.emplace(key, t.contains("Value") && t["Value"].is_string() ? t["Value"].get<std::string>() : "");
  }
  return set;
}

// A listed route is the VPC's local one, or one of the copy's (the same
// destination and next hop).
bool routeOfCopy(const Json& route, const Waybook& rtb) {
  if (route.value("GatewayId", "") == "local") return true;
  std::string dest;
  for (const char* member : {"DestinationCidrBlock", "DestinationIpv6CidrBlock", "DestinationPrefixListId"})
    if (route.contains(member) && route[member].is_string()) dest = route[member];
  for (const auto& [rid, r] : rtb.routes) {
    if (r->getDest() != dest) continue;
    for (const auto& [member, value] : route.items())
      if (member != "DestinationCidrBlock" && value.is_string() && value == r->getTarget()) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> find_unrecorded_clone(const aws::AwsClientPtr& ec2_client, const std::string& vpcId,
                                                 const Waybook& rtb, const Json& toolTag,
                                                 const std::set<std::string>& recorded) {
  const std::optional<std::string> name = rtb.getName();
  // Without a name, or a tool tag with string key and value, there is nothing to match a listed
  // table by.
  if (!name || !toolTag.is_object() || !toolTag.contains("key") || !toolTag["key"].is_string() ||
      !toolTag.contains("value") || !toolTag["value"].is_string())
    return std::nullopt;
  Json copyTags = Json::array();
  rtb.populateTags(copyTags, rtb.tags);
  const TagSet wanted = tagSet(copyTags);
  // Only a copy carrying the tool's own tag is searched for, so a table without that tag is never
  // taken over.
  if (!wanted.count({toolTag["key"].get<std::string>(), toolTag["value"].get<std::string>()})) return std::nullopt;
  const Json tables = ec2_client->paginate(
      "DescribeRouteTables",
      {{"Filters", Json::array({Json{{"Name", "vpc-id"}, {"Values", Json::array({vpcId})}},
                                Json{{"Name", "tag:Name"}, {"Values", Json::array({*name})}}})}},
      "RouteTables");
  std::vector<std::string> found;
  for (const auto& t : tables) {
    const std::string id = t.value("RouteTableId", "");
    // Tables already recorded, or outside the VPC, are skipped even if the filter returned them.
    if (id.empty() || t.value("VpcId", "") != vpcId || recorded.count(id)) continue;
    if (tagSet(t.value("Tags", Json::array())) != wanted) continue;
    // A candidate must be unused: no association and no propagating gateway.
    if (!t.value("Associations", Json::array()).empty() || !t.value("PropagatingVgws", Json::array()).empty())
      continue;
    bool ours = true;
    // Every listed route must be the local one or one of the copy's; a table with no routes
    // passes.
    for (const auto& route : t.value("Routes", Json::array())) ours = ours && routeOfCopy(route, rtb);
    if (ours) found.push_back(id);
  }
  // Exactly one match is taken over; several are only logged, and no match gives nullopt.
  if (found.size() == 1) return found.front();
  if (found.size() > 1) {
    log().warning("  **Alert** route tables " + joined(found) + " are each an empty " + *name +
                  " of this tool; none is taken over");
  }
  return std::nullopt;
}

CloneResult adopt_way_book(const aws::AwsClientPtr& ec2_client, const std::string& tableId, const Waybook& rtb,
                           const GatewayEndpoints& gatewayEndpoints) {
  CloneResult taken;
  taken.id = tableId;
  // The routes come from copyRoutes on the given table id, where clone_way_book goes through
  // toWaybook instead.
  taken.allRoutes = rtb.copyRoutes(ec2_client, tableId, gatewayEndpoints);
  return taken;
}

Json vpc_endpoints(const aws::AwsClientPtr& ec2_client, const std::string& vpcId) {
  return ec2_client->paginate("DescribeVpcEndpoints",
                              {{"Filters", Json::array({Json{{"Name", "vpc-id"}, {"Values", Json::array({vpcId})}}})}},
                              "VpcEndpoints");
}

GatewayEndpoints gateway_endpoints(const Json& endpoints) {
  GatewayEndpoints ids;
  for (const auto& e : endpoints)
    if (e.value("VpcEndpointType", "") == "Gateway" && e.value("VpcEndpointId", Json()).is_string())
      ids.insert(e["VpcEndpointId"].get<std::string>());
  return ids;
}

bool leave_endpoints(const aws::AwsClientPtr& ec2_client, const std::string& tableId, const Json& endpoints) {
  bool left = true;
  for (const auto& e : endpoints) {
    const Json tables = e.value("RouteTableIds", Json::array());
    if (std::find(tables.begin(), tables.end(), Json(tableId)) == tables.end()) continue;
    const std::string endpoint = e.value("VpcEndpointId", "");
    log().info("  take " + tableId + " off endpoint " + endpoint + Globals::dryRunMark());
    // Under dry run the removal is only logged and the result stays true.
    if (Globals::dry_run) continue;
    try {
      const Json reply = ec2_client->call(
          "ModifyVpcEndpoint", Json{{"VpcEndpointId", endpoint}, {"RemoveRouteTableIds", Json::array({tableId})}});
      // A reply without Return counts as success; only an explicit non-true Return is an error.
      if (reply.value("Return", Json(true)) != Json(true))
        throw std::runtime_error("ModifyVpcEndpoint answered Return false for " + endpoint);
    } catch (const std::exception& e) {
      log().warning(std::string("  **Alert** ") + e.what());
      // One failed endpoint does not stop the rest; false reports that at least one kept the
      // table.
      left = false;
    }
  }
  return left;
}

namespace {

std::optional<std::string> heldMember(const Json& route, std::initializer_list<const char*> members) {
  for (const char* m : members)
    if (route.contains(m) && route[m].is_string() && !route[m].get_ref<const std::string&>().empty())
      return route[m].get<std::string>();
  return std::nullopt;
}

std::string routeText(const Json& route) {
  std::optional<std::string> target;
  for (const char* m : Route::kTargetMembers)
    if ((target = heldMember(route, {m}))) break;
  return heldMember(route, {"DestinationCidrBlock", "DestinationIpv6CidrBlock", "DestinationPrefixListId"})
             .value_or("None") +
         " -> " + target.value_or("None");
}

std::vector<std::string> vgwsOf(const Json& table) {
  std::vector<std::string> vgws;
  for (const auto& v : table.value("PropagatingVgws", Json::array()))
    if (v.is_object() && v.value("GatewayId", Json()).is_string()) vgws.push_back(v["GatewayId"]);
  return vgws;
}

}  // namespace

std::vector<std::string> routes_copy_lacks(const Json& table, const Json& copy) {
  std::set<std::string> held;
  for (const auto& r : copy.value("Routes", Json::array())) held.insert(routeText(r));
  std::vector<std::string> lacks;
  for (const auto& r : table.value("Routes", Json::array())) {
    // The local route and propagated routes are not expected among the copy's routes; propagation
    // is compared by gateway below.
    if (r.value("GatewayId", "") == "local" || r.value("Origin", "") == "EnableVgwRoutePropagation") continue;
    const std::string text = routeText(r);
    if (!held.count(text)) lacks.push_back(text);
  }
  const std::vector<std::string> copyVgws = vgwsOf(copy);
  for (const auto& vgw : vgwsOf(table))
    if (std::find(copyVgws.begin(), copyVgws.end(), vgw) == copyVgws.end()) lacks.push_back("propagation of " + vgw);
  return lacks;
}

std::optional<std::string> associate_way_book(const aws::AwsClientPtr& ec2_client, const std::string& rtbId,
                                              const std::optional<std::string>& assocId, const std::string& subnetId) {
  // Under dry run nothing is called and nullopt comes back, the same value a failure gives.
  if (Globals::dry_run) return std::nullopt;
  try {
    // With no association the subnet is associated fresh; otherwise the existing association is
    // moved to rtbId; either way the new association id is returned.
    if (!assocId)
      return replyText(ec2_change::call(ec2_client, "AssociateRouteTable", {{"RouteTableId", rtbId}, {"SubnetId", subnetId}}),
                       "AssociationId");
    return replyText(ec2_change::call(ec2_client, "ReplaceRouteTableAssociation",
                                      {{"RouteTableId", rtbId}, {"AssociationId", *assocId}}, subnetId),
                     "NewAssociationId");
  } catch (const std::exception& e) {
    log().warning(std::string("  **Alert** ") + e.what());
    return std::nullopt;
  }
}

bool disassociate_way_book(const aws::AwsClientPtr& ec2_client, const std::string& assocId) {
  if (Globals::dry_run) return true;
  try {
    ec2_change::call(ec2_client, "DisassociateRouteTable", {{"AssociationId", assocId}});
    return true;
  } catch (const std::exception& e) {
    log().warning(std::string("  **Alert** ") + e.what());
    return false;
  }
}

namespace {

bool lowerEquals(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string tableNameOf(const Json& table) {
  for (const auto& t : table.value("Tags", Json::array()))
    if (t.value("Key", "") == "Name" && t.value("Value", Json()).is_string()) return t["Value"];
  return "";
}

}  // namespace

std::vector<std::string> tables_to_clone(const Json& tables, const Json& subnets,
                                         const std::set<std::string>& cleaned) {
  std::map<std::string, std::string> zoneOf;
  for (const auto& s : subnets)
    if (s.value("SubnetId", Json()).is_string() && s.value("AvailabilityZone", Json()).is_string())
      zoneOf[s["SubnetId"]] = s["AvailabilityZone"];
  std::set<std::string> explicitSubnets;
  for (const auto& t : tables)
    for (const auto& a : t.value("Associations", Json::array()))
      if (a.value("SubnetId", Json()).is_string()) explicitSubnets.insert(a["SubnetId"].get<std::string>());
  std::vector<std::string> out;
  for (const auto& t : tables) {
    bool natRouted = false;
    for (const auto& r : t.value("Routes", Json::array())) {
      const std::optional<std::string> nat = heldMember(r, {"NatGatewayId"});
      const bool removed = nat && cleaned.count(*nat) && r.value("DestinationCidrBlock", "") != "0.0.0.0/0";
      // A route without State counts as active; one active, not-removed NAT route is enough.
      natRouted = natRouted || (nat && !removed && r.value("State", "active") == "active");
    }
    if (!natRouted) continue;
    std::set<std::string> zones;
    bool isMain = false;
    for (const auto& a : t.value("Associations", Json::array())) {
      if (a.value("SubnetId", Json()).is_string() && zoneOf.count(a["SubnetId"])) zones.insert(zoneOf[a["SubnetId"]]);
      isMain = isMain || a.value("Main", false);
    }
    // The main table also serves each known subnet with no explicit association, so their zones
    // are added.
    if (isMain)
      for (const auto& [subnet, zone] : zoneOf)
        if (!explicitSubnets.count(subnet)) zones.insert(zone);
    // Subnets in z1 and z2 put the table in the result; subnets all in z1 do not.
    if (zones.size() > 1) out.push_back(t.value("RouteTableId", ""));
  }
  return out;
}

std::vector<RouteNoCopyTakes> routes_no_copy_takes(const Json& tables, const std::vector<std::string>& toClone,
                                                   const Json& endpoints) {
  std::vector<RouteNoCopyTakes> out;
  for (const auto& t : tables) {
    const std::string id = t.value("RouteTableId", "");
    if (std::find(toClone.begin(), toClone.end(), id) == toClone.end()) continue;
    for (const auto& r : t.value("Routes", Json::array())) {
      // Local, propagated and NAT gateway routes are passed over; every other route is checked for
      // a next hop a copy can take.
      if (r.value("GatewayId", "") == "local" || r.value("Origin", "") == "EnableVgwRoutePropagation" ||
          heldMember(r, {"NatGatewayId"}))
        continue;
      std::optional<std::string> target;
      for (const char* m : Route::kTargetMembers)
        if ((target = heldMember(r, {m}))) break;
      // why starts empty, and the route is reported only when a case below fills it.
      RouteNoCopyTakes no{id, tableNameOf(t),
                          heldMember(r, {"DestinationCidrBlock", "DestinationIpv6CidrBlock", "DestinationPrefixListId"})
                              .value_or("None"),
                          target.value_or("None"), ""};
      if (!target) {
        no.why = "a next hop that no route can be created with: point the route at a gateway, or delete it";
      } else if (r.value("State", "active") == "blackhole") {
        no.why = "which does not stand (a blackhole): point the route at a next hop that stands, or delete it";
      } else if (target->rfind("vpce-", 0) == 0) {
        const Json* endpoint = nullptr;
        for (const auto& e : endpoints)
          if (e.value("VpcEndpointId", "") == *target) endpoint = &e;
        const std::string type = endpoint ? endpoint->value("VpcEndpointType", "") : "";
        const std::string state = endpoint ? endpoint->value("State", "") : "";
        if (!endpoint) {
          no.why = "an endpoint that EC2 does not list in the VPC: delete the route";
        } else if (type != "Gateway" && type != "GatewayLoadBalancer") {
          no.why = "an endpoint of type " + type + ", which takes no route: delete the route";
        } else if (!lowerEquals(state, "available")) {
          no.why = "an endpoint of type " + type + " that is " + state +
                   ", and only an available endpoint takes another table: wait until it is available";
        }
      }
      if (!no.why.empty()) out.push_back(std::move(no));
    }
  }
  return out;
}

}  // namespace way_book_clone

}  // namespace trelmark
