// The route-table model (library tm_waybook_model), declared in waybook.h; the
// route-table backups and NAT-route moves are lib/way_book.cpp.
#include "lib/way_book_az_affinity/waybook.h"

#include <algorithm>
#include <map>
#include <stdexcept>

#include "lib/ec2_change.h"
#include "package/Globals.h"
#include "package/exceptions.h"
#include "package/values.h"
#include "package/text.h"

namespace trelmark {

namespace {

const char* kLoggerName = "trelmark.lib.way_book_az_affinity.waybook";

bool startsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// How a configuration value reads as a switch: false, 0, empty and null are off.
bool truthy(const Json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  // Floats are tested before the general number case, so 0.5 counts as on instead of truncating to
  // 0.
  if (v.is_number_float()) return v.get<double>() != 0.0;
  if (v.is_number()) return v.get<long long>() != 0;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  // Arrays and objects are on when non-empty; any non-empty text, "no" included, is on.
  return !v.empty();
}

const std::string& textEntry(const Json& entry, const char* key) {
  // Throws TypeError for a non-object entry or non-text member and KeyError for an absent key; the
  // returned reference lives as long as the entry.
  if (!entry.is_object()) throw TypeError("tag entry is not a mapping: " + pyRepr(entry));
  auto it = entry.find(key);
  if (it == entry.end()) throw KeyError(key);
  if (!it->is_string()) throw TypeError(std::string(key) + " must be text: " + pyRepr(*it));
  return it->get_ref<const std::string&>();
}

bool isNameEntry(const Json& entry) { return entry.is_object() && entry.contains("Key") && entry["Key"] == "Name"; }

// Non-text values go through textForm, so a numeric tag value still renders.
std::string valueText(const Json& v) { return v.is_string() ? v.get<std::string>() : textForm(v); }

// A zero or negative indent gives no spaces.
std::string spaces(int n) { return std::string(n > 0 ? static_cast<size_t>(n) : 0, ' '); }

}  // namespace

std::string zoneLetter(const std::string& zone) {
  if (zone.empty()) throw std::out_of_range("availability zone name is empty");
  // Walks back over UTF-8 continuation bytes (10xxxxxx) to the first byte of the last character.
  size_t start = zone.size() - 1;
  while (start > 0 && (static_cast<unsigned char>(zone[start]) & 0xC0) == 0x80) --start;
  std::string last = zone.substr(start);
  // Only a lower-case ASCII letter is upper-cased; e.g. "us-east-1a" gives "A", while a zone
  // ending in "1" gives "1".
  if (last.size() == 1 && last[0] >= 'a' && last[0] <= 'z') last[0] = static_cast<char>(last[0] - 'a' + 'A');
  return last;
}

Waybook::Waybook(std::string rtbId, const Json& givenTags, bool filter)
    : id(std::move(rtbId)),
      tags(Json::array()),
      isFilter(filter),
      logger(&logging::getLogger(kLoggerName)),
      subnetAzInfos(makeSubnetAzInfoList()),
      implicitSubnetAzInfos(makeSubnetAzInfoList()) {
  if (!givenTags.is_array()) throw TypeError("tags must be a list: " + pyRepr(givenTags));
  bool nameSeen = false;
  for (const auto& entry : givenTags) {
    const std::string& key = textEntry(entry, "Key");
    if (key == "Name") {
      // Name tags are rebuilt with only Key and Value, which throws when Value is absent or not
      // text; other tags are kept whole.
      tags.push_back(Json{{"Key", "Name"}, {"Value", textEntry(entry, "Value")}});
      nameSeen = true;
    } else {
      tags.push_back(entry);
    }
    // Every key is remembered, repeats included, so addAdditonalTags does not add a key already
    // present.
    tagKeyList.push_back(key);
  }
  // A table without a Name tag takes its own id as its name.
  if (!nameSeen) {
    tags.push_back(Json{{"Key", "Name"}, {"Value", id}});
    tagKeyList.push_back("Name");
  }
  // The three RFC 1918 private blocks are kept as text for exact matches and parsed for
  // containment tests.
  rfcCidrs = {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16"};
  for (const auto& c : rfcCidrs) rfcCidrNetworks.push_back(IpNetwork::parse(c));
}

Waybook::Waybook(const Waybook& o)
    : id(o.id),
      tags(o.tags),
      knownTgwId(o.knownTgwId),
      staticRouteCount(o.staticRouteCount),
      tagKeyList(o.tagKeyList),
      propagatingVgws(o.propagatingVgws),
      count(o.count),
      rfcCidrs(o.rfcCidrs),
      rfcCidrNetworks(o.rfcCidrNetworks),
      ipv4Cidrs(o.ipv4Cidrs),
      expectedIpv4Cidrs(o.expectedIpv4Cidrs),
      main(o.main),
      isFilter(o.isFilter),
      publicTable(o.publicTable),
      accessInternalNetwork(o.accessInternalNetwork),
      accessExitGate(o.accessExitGate),
      quadZeroNonIgw(o.quadZeroNonIgw),
      hasRfc1918(o.hasRfc1918),
      ctrl_managed(o.ctrl_managed),
      enableEgress(o.enableEgress),
      isSpokeRtb(o.isSpokeRtb),
      isFilterVgwRoutes(o.isFilterVgwRoutes),
      isFilterTgwRoutes(o.isFilterTgwRoutes),
      logger(o.logger),
      az(o.az),
      associations(o.associations),
      rtb_clones(o.rtb_clones) {
  // A route kept under two ids stays one object in the copy.
  std::map<const Route*, RoutePtr> copied;
  // routes may hold one Route under several ids; keying by source pointer copies each distinct
  // Route once, and a null entry stays null.
  for (const auto& [rid, route] : o.routes) {
    RoutePtr& c = copied[route.get()];
    if (!c && route) c = std::make_shared<Route>(*route);
    routes.insert_or_assign(rid, c);
  }
  // The subnet lists are copied deeply, so the copy never shares a list with the source.
  subnetAzInfos = o.subnetAzInfos ? makeSubnetAzInfoList(*o.subnetAzInfos) : nullptr;
  // A list shared by both slots in the source, as for the main table, stays shared in the copy.
  if (o.implicitSubnetAzInfos == o.subnetAzInfos)
    implicitSubnetAzInfos = subnetAzInfos;
  else
    implicitSubnetAzInfos = o.implicitSubnetAzInfos ? makeSubnetAzInfoList(*o.implicitSubnetAzInfos) : nullptr;
}

std::optional<std::string> Waybook::getName() const {
  for (const auto& entry : tags)
    if (isNameEntry(entry)) return valueText(entry.contains("Value") ? entry["Value"] : Json());
  return std::nullopt;
}

void Waybook::setName(const std::string& name) {
  // Renames every Name tag; the constructor guarantees there is at least one.
  for (auto& entry : tags)
    if (isNameEntry(entry)) entry["Value"] = name;
}

void Waybook::setAssociations(const Json& list) {
  if (!list.is_array()) throw TypeError("associations must be a list: " + pyRepr(list));
  for (const auto& entry : list) {
    // Only entries with a SubnetId are kept, so gateway and main entries are left out; a repeated
    // subnet keeps the last association id.
    if (!entry.is_object() || !entry.contains("SubnetId")) continue;
    const std::string& subnet = textEntry(entry, "SubnetId");
    associations.insert_or_assign(subnet, textEntry(entry, "RouteTableAssociationId"));
  }
}

std::optional<std::string> Waybook::getAssociation(const std::string& subnetId) const {
  if (const auto* a = associations.find(subnetId)) return *a;
  return std::nullopt;
}

void Waybook::setSubnetAzInfos(SubnetAzInfoListPtr infos) {
  if (!infos) throw TypeError("infos must be a list, not None");
  subnetAzInfos = std::move(infos);
}

void Waybook::setImplicitSubnetAzInfos(SubnetAzInfoListPtr infos) {
  if (!infos) throw TypeError("infos must be a list, not None");
  implicitSubnetAzInfos = std::move(infos);
}

void Waybook::setMain(bool isMainTable) {
  if (!isMainTable) {
    // main is stored as the text "True" or "False", which toHcl and toDict pass on unchanged.
    main = "False";
    return;
  }
  main = "True";
  for (auto& entry : tags)
    if (isNameEntry(entry) && entry.contains("Value") && entry["Value"] == "quillvane-")
      entry = Json{{"Key", "Name"}, {"Value", "quillvane-main"}};
}

// ---- route intake and filter rules ----

bool Waybook::add(const RoutePtr& route) {
  if (!route) throw TypeError("route must be a Route, not None");
  // Every route except a propagated one counts as static, even inactive ones and ones filtered
  // below.
  if (route->origin != std::optional<std::string>("EnableVgwRoutePropagation")) ++staticRouteCount;
  // A non-active route returns before any flag is set, so it cannot make the table public or give
  // it access.
  if (route->getState() != "active") return false;
  const std::string& target = route->target;
  // Flags are set before filtering, so a nat- route dropped by the filter still marks
  // accessExitGate.
  if (startsWith(target, "igw-"))
    publicTable = true;
  else if (startsWith(target, "vgw-") || startsWith(target, "tgw-"))
    accessInternalNetwork = true;
  else if (startsWith(target, "nat-"))
    accessExitGate = true;
  if (isFilter && isFilterRoute(route->dest, route->target)) return false;
  ++count;
  // Ids follow count, so three kept routes become route_1 to route_3; filtered and inactive routes
  // use no number.
  std::string routeId = "route_" + std::to_string(count);
  route->id = routeId;
  routes.insert_or_assign(routeId, route);
  return true;
}

bool Waybook::isFilterRoute(const std::string& dest, const std::string& target) {
  // An exact private block is filtered before any parsing.
  if (isRfc1918ExactMatch(dest)) {
    hasRfc1918 = true;
    return true;
  }
  try {
    IpNetwork net = IpNetwork::parse(dest);
    // Every IPv6 destination is filtered.
    if (net.version() == 6) return true;
    // hasRfc1918 also notes narrower private destinations with a non-local next hop, but does not
    // filter them for that reason.
    if (target != "local" && isRfc1918(net)) hasRfc1918 = true;
    if (isInFilterCidrRange(net)) return true;
  } catch (const IpNetworkParseError&) {
    // A destination that is not a network (a prefix list) is judged by the next hop alone.
  }
  if (target == "local") return true;
  if (truthy(isFilterTgwRoutes) && startsWith(target, "tgw-")) return true;
  if (truthy(isFilterVgwRoutes) && startsWith(target, "vgw-")) return true;
  if (!enableEgress) return false;
  if (isQuadZeroNonIgw(dest, target)) {
    quadZeroNonIgw = true;
    return true;
  }
  // With egress on, any remaining nat- route is filtered too.
  return startsWith(target, "nat-");
}

bool Waybook::_is_subnet_of(const IpNetwork& a, const IpNetwork& b) { return a.subnetOf(b); }

namespace {
bool inAnyOf(const IpNetwork& ipn, const std::vector<IpNetwork>& blocks) {
  for (const auto& block : blocks)
    if (Waybook::_is_subnet_of(ipn, block)) return true;
  return false;
}
}  // namespace

bool Waybook::isRfc1918(const IpNetwork& ipn) const { return inAnyOf(ipn, rfcCidrNetworks); }

bool Waybook::isRfc1918SubetMatch(const std::string& ip) const {
  IpNetwork net = IpNetwork::parse(ip);
  // An IPv6 network is never treated as private; a text that does not parse throws from
  // IpNetwork::parse.
  if (net.version() == 6) return false;
  return isRfc1918(net);
}

bool Waybook::isRfc1918ExactMatch(const std::string& ip) const {
  std::string s = strip(ip);
  return std::find(rfcCidrs.begin(), rfcCidrs.end(), s) != rfcCidrs.end();
}

bool Waybook::isInFilterCidrRange(const IpNetwork& ipn) const { return inAnyOf(ipn, ipv4Cidrs); }

bool Waybook::isInExpectedCidrRange(const std::string& ip) const {
  return inAnyOf(IpNetwork::parse(ip), expectedIpv4Cidrs);
}

bool Waybook::isQuadZeroExactMatch(const std::string& ip) { return strip(ip) == "0.0.0.0/0"; }

bool Waybook::isQuadZeroNonIgw(const std::string& dest, const std::string& target) {
  return isQuadZeroExactMatch(dest) && !startsWith(target, "igw-");
}

void Waybook::setFilterVgwRoutes(const Json& config) {
  // The value is stored raw and read through truthy when filtering; without the key, the earlier
  // value stays.
  if (config.is_object() && config.contains("filter_vgw_routes")) isFilterVgwRoutes = config["filter_vgw_routes"];
}

void Waybook::setFilterTgwRoutes(const Json& config) {
  if (config.is_object() && config.contains("filter_tgw_routes")) isFilterTgwRoutes = config["filter_tgw_routes"];
}

void Waybook::addFilters(const std::vector<std::string>& cidrs) {
  // A CIDR that fails to parse stops the loop, and the blocks before it remain added.
  for (const auto& c : cidrs) ipv4Cidrs.push_back(IpNetwork::parse(c));
}

void Waybook::addExpectedCidrs(const std::vector<std::string>& cidrs) {
  for (const auto& c : cidrs) expectedIpv4Cidrs.push_back(IpNetwork::parse(c));
}

void Waybook::addAdditonalTags(const Json& extra) {
  if (!extra.is_array()) throw TypeError("tags must be a list: " + pyRepr(extra));
  for (const auto& tag : extra) {
    const std::string& key = textEntry(tag, "Key");
    // Only keys not already on the table are added, and tagKeyList is not updated, so repeated
    // keys within extra all go in.
    if (std::find(tagKeyList.begin(), tagKeyList.end(), key) == tagKeyList.end()) tags.push_back(tag);
  }
}

// ---- outputs ----

Json Waybook::routeDict() const {
  Json out = Json::object();
  for (const auto& [rid, route] : routes) out[rid] = route->toDict();
  return Json{{"routes", out}};
}

Json Waybook::toDict() const {
  Json tagDict = Json::object();
  // A repeated tag key overwrites the earlier value in the dict.
  for (const auto& entry : tags) tagDict[valueText(entry.at("Key"))] = entry.at("Value");
  return Json{{"Main", main}, {"ctrl_managed", ctrl_managed}, {"routes", routeDict()["routes"]}, {"tags", tagDict}};
}

void Waybook::toHcl(std::ostream& outfile, int ident) const {
  const std::string s = spaces(ident);
  std::string key = "org_" + id;
  // A set zone appends its letter; e.g. rtb-1 in us-east-1b becomes org_rtb-1_B.
  if (az) key += "_" + zoneLetter(*az);
  outfile << s + key + " = {\n";
  outfile << s + "  Main = \"" + main + "\"\n";
  outfile << s + "  ctrl_managed = \"" + (ctrl_managed ? "True" : "False") + "\"\n";
  outfile << s + "  routes = {\n";
  for (const auto& [rid, route] : routes) route->toHcl(outfile, ident + 4);
  outfile << s + "  }\n";
  outfile << s + "  tags = {\n";
  for (const auto& entry : tags) {
    std::string k = valueText(entry.at("Key"));
    // Tags with the reserved aws: prefix are left out of the output.
    if (startsWith(k, "aws:")) continue;
    outfile << s + "    \"" + k + "\" = \"" + valueText(entry.at("Value")) + "\"\n";
  }
  outfile << s + "  }\n";
  outfile << s + "}\n";
}

// ---- EC2 ----

void Waybook::populateTags(Json& data, const Json& /*rt_tags*/) const {
  for (const auto& entry : tags) {
    // aws: tags are reserved in EC2 and cannot be sent in TagSpecifications, so they are skipped.
    if (startsWith(valueText(entry.at("Key")), "aws:")) continue;
    data.push_back(Json{{"Key", entry.at("Key")}, {"Value", entry.at("Value")}});
  }
}

namespace {

// EC2 CreateRoute member for a next hop, by id prefix; nullptr when unsupported.
const char* targetMember(const std::string& target) {
  // Prefixes are tried in order and the first match wins; the prefixes without a dash match any
  // target that begins with those letters.
  static const std::pair<const char*, const char*> table[] = {
      {"igw", "GatewayId"},
      {"i-", "InstanceId"},
      {"nat", "NatGatewayId"},
      {"eni", "NetworkInterfaceId"},
      {"pcx", "VpcPeeringConnectionId"},
      {"lgw", "LocalGatewayId"},
      {"vpce", "VpcEndpointId"},
      {"tgw", "TransitGatewayId"},
      {"vgw", "GatewayId"},
      {"eigw-", "EgressOnlyInternetGatewayId"},
      {"cagw-", "CarrierGatewayId"},
      {"arn:aws:networkmanager:", "CoreNetworkArn"},
  };
  for (const auto& [prefix, member] : table)
    if (startsWith(target, prefix)) return member;
  return nullptr;
}

}  // namespace

Waybook::Created Waybook::toWaybook(const aws::AwsClientPtr& ec2_client, const std::string& vpcId,
                                    const std::function<void(const std::string&)>& onCreated,
                                    const GatewayEndpoints& gatewayEndpoints) const {
  Created created;
  // In a dry run, a default Created is returned without any call.
  if (Globals::dry_run) return created;
  if (!ec2_client) throw std::invalid_argument("toWaybook needs an EC2 client");
  Json tagList = Json::array();
  populateTags(tagList, tags);
  Json request = {{"VpcId", vpcId},
                  {"TagSpecifications", Json::array({Json{{"ResourceType", "route-table"}, {"Tags", tagList}}})}};
  std::string tableId;
  try {
    Json reply = ec2_client->call("CreateRouteTable", request);
    const Json* table = reply.contains("RouteTable") ? &reply["RouteTable"] : nullptr;
    if (!table || !table->is_object() || !table->contains("RouteTableId") || !(*table)["RouteTableId"].is_string() ||
        (*table)["RouteTableId"].get_ref<const std::string&>().empty())
      throw std::runtime_error("CreateRouteTable reply carries no route table id");
    tableId = (*table)["RouteTableId"].get<std::string>();
  } catch (const std::exception& e) {
    // Without a table there is nothing the routes could go into.
    logger->error(std::string("  **Error** ") + e.what());
    created.allRoutes = false;
    return created;
  }
  created.id = tableId;
  // The callback learns the new id before any route is copied, so the caller can track the table
  // even if route copies fail.
  if (onCreated) onCreated(tableId);
  created.allRoutes = copyRoutes(ec2_client, tableId, gatewayEndpoints);
  return created;
}

bool Waybook::copyRoutes(const aws::AwsClientPtr& ec2_client, const std::string& tableId,
                         const GatewayEndpoints& gatewayEndpoints) const {
  bool allRoutes = true;
  if (Globals::dry_run) return allRoutes;
  for (const auto& [rid, route] : routes) {
    const std::string& dest = route->getDest();
    const std::string& target = route->getTarget();
    // EC2 creates the local route itself with each new table.
    if (target == "local") continue;
    try {
      if (gatewayEndpoints.count(target)) {
        // EC2 takes no route to a gateway endpoint: the endpoint puts its
        // own route into every table on its list.
        const Json reply = ec2_client->call(
            "ModifyVpcEndpoint", Json{{"VpcEndpointId", target}, {"AddRouteTableIds", Json::array({tableId})}});
        // A reply without a Return member counts as success.
        if (reply.value("Return", Json(true)) != Json(true))
          throw std::runtime_error("ModifyVpcEndpoint answered Return false");
        continue;
      }
      Json routeRequest = Json::object();
      // The destination goes under the member the route names, such as an IPv4, IPv6 or
      // prefix-list destination.
      routeRequest[route->getDestMember()] = dest;
      routeRequest["RouteTableId"] = tableId;
      // A route's own next-hop member where the listing gave one; an
      // endpoint's (a Gateway Load Balancer's, listed as GatewayId) travels
      // as VpcEndpointId.
      std::string member = route->getTargetMember();
      if (member.empty() || startsWith(target, "vpce-")) {
        const char* byPrefix = targetMember(target);
        member = byPrefix ? byPrefix : "";
      }
      if (member.empty()) {
        // EC2 refuses a route without a target: nothing to send.
        logger->error("  **Error** unsupported route " + dest + " to " + target);
        allRoutes = false;
        continue;
      }
      routeRequest[member] = target;
      // A failure here is caught below, marks the copy incomplete, and does not stop the remaining
      // routes.
      ec2_change::call(ec2_client, "CreateRoute", routeRequest);
    } catch (const std::exception& e) {
      logger->error(std::string("  **Error** ") + e.what() + " - route " + dest + " to " + target + " not copied");
      allRoutes = false;
    }
  }
  // The subnets moved onto the copy keep the VPN routes the table had.
  for (const auto& vgw : propagatingVgws) {
    try {
      ec2_change::call(ec2_client, "EnableVgwRoutePropagation", Json{{"GatewayId", vgw}, {"RouteTableId", tableId}});
    } catch (const std::exception& e) {
      logger->error(std::string("  **Error** ") + e.what() + " - propagation of " + vgw + " not copied");
      allRoutes = false;
    }
  }
  // True only when every route and every propagation was copied.
  return allRoutes;
}

}  // namespace trelmark
