/*
 * Reads one VPC's route tables and subnets through paged describe calls and turns each kept table
 * into a Waybook in the caller's Waybooks. discoverWaybooks drives the flow. It lists the tables
 * and builds one SubnetListing. For each table it then calls discoverSubnetAssociations, passes
 * the routes through listRoutes into Waybook::add, and keeps or skips the table by classification.
 * Only after every table has been seen does dicoverSubnetAssociationWithMainRtb give the main
 * table the subnets no other table claims, so the subnet-to-table map in Waybooks must already be
 * complete. The cross-zone report runs last, at normal logging, and discoverEndpoint is a separate
 * listing of endpoint types.
 */
#include "lib/way_book_az_affinity/way_book_discovery.h"

#include <algorithm>
#include <iostream>
#include <memory>
#include <stdexcept>

#include "aws/error.h"
#include "package/Globals.h"
#include "package/exceptions.h"
#include "package/record_members.h"
#include "package/values.h"

namespace trelmark {

namespace {

const char* kLoggerName = "trelmark.lib.way_book_az_affinity.way_book_discovery";

// Page sizes: the largest each listing allows, so a VPC costs the fewest
// pages; the token is followed to the end whatever a page holds.
constexpr int kRouteTablePage = 100;
constexpr int kSubnetPage = 1000;
constexpr int kEndpointPage = 1000;

// A member held with a non-empty text.
std::optional<std::string> heldText(const Json& record, const char* key) {
  auto it = record.find(key);
  // Empty text counts as absent, so callers test only the optional; a number, null or object under
  // the key is also treated as absent instead of throwing.
  if (it == record.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return it->get<std::string>();
}

// The member's text, or None as the log shows an absent value.
std::string shown(const Json& record, const char* key) {
  auto it = record.find(key);
  // An absent key prints None, and a present one is rendered through pyStr, whatever its type.
  return it == record.end() ? "None" : pyStr(*it);
}

std::string padded(const std::string& value, size_t width) {
  return value.size() >= width ? value : value + std::string(width - value.size(), ' ');
}

Json vpcFilter(const std::string& vpc_id) {
  // One EC2 describe filter that selects only records whose vpc-id equals the given id.
  return Json::array({Json{{"Name", "vpc-id"}, {"Values", Json::array({vpc_id})}}});
}

bool contains(const std::vector<std::string>& ids, const std::string& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

std::string listingLine(const Json& route, const std::string& nextHop) {
  // Three layouts: a prefix-list destination gets the columns with a fixed "manual", an IPv6
  // destination gets a dash-separated line with the raw Origin, and any other destination gets the
  // columns with Origin shortened.
  if (auto prefixList = heldText(route, "DestinationPrefixListId"))
    return "  " + padded(*prefixList, 25) + padded(nextHop, 30) + "manual";
  if (auto ipv6 = heldText(route, "DestinationIpv6CidrBlock"))
    return "  " + shown(route, "Origin") + " - " + *ipv6 + " - " + nextHop;
  std::string origin = shown(route, "Origin");
  // The three known origins map to auto, manual and VGW; any other origin text, None included,
  // prints unchanged.
  std::string how = origin == "CreateRouteTable"            ? "auto"
                    : origin == "CreateRoute"               ? "manual"
                    : origin == "EnableVgwRoutePropagation" ? "VGW"
                                                            : origin;
  return "  " + padded(shown(route, "DestinationCidrBlock"), 25) + padded(nextHop, 30) + how;
}

// Lists the routes in the log and offers every supported one but the local
// route to the table.
void listRoutes(logging::Logger& log, Waybook& table, const Json& routes) {
  const std::string rule = "  " + std::string(63, '.');
  log.info(rule);
  log.info("  " + padded("Prefix", 25) + padded("Next-hop", 30) + "Origin");
  log.info(rule);
  for (const auto& route : routes) {
    std::optional<std::string> nextHop;
    // The first member of Route::kTargetMembers holding non-empty text becomes the next hop, so
    // that list's order decides which wins when a route carries several.
    for (const char* key : Route::kTargetMembers)
      if ((nextHop = heldText(route, key))) break;
    // A route with none of the known target members is logged and dropped: it is neither listed
    // nor counted.
    if (!nextHop) {
      log.error("**Error** unsupported " + pyRepr(route) + " - NOT copied");
      continue;
    }
    log.info(listingLine(route, *nextHop));
    // Instance next hops are listed but never added, so they neither raise staticRouteCount nor
    // set any of the table's access flags.
    if (nextHop->rfind("i-", 0) == 0) {
      log.error("  **Error** Route " + shown(route, "DestinationCidrBlock") + " to " + *nextHop +
                " will NOT be copied during migration as the instance next-hop has been depreciated by AWS.");
      log.error("            Please change the route to the instance ENI and run the discovery one more time");
      continue;
    }
    auto r = std::make_shared<Route>(route, *nextHop);
    // The local route is built but not added, so it is not counted and never reaches copyRoutes;
    // every other supported route goes through Waybook::add.
    if (*nextHop != "local") table.add(r);
  }
}

// Keeps the discovery logger quiet below the error level until it ends,
// and sets it to info on every way out.
class QuietPhase {
 public:
  QuietPhase(logging::Logger& log, bool on) : log_(log), on_(on) {
    // Acts only when on; with on false the logger keeps whatever level the caller set.
    if (on_) log_.setLevel(logging::ERROR);
  }
  ~QuietPhase() { end(); }
  // Can be called twice: on_ is cleared after the first call, so the destructor after an explicit
  // end() changes nothing.
  void end() {
    if (on_) log_.setLevel(logging::INFO);
    on_ = false;
  }
  QuietPhase(const QuietPhase&) = delete;
  QuietPhase& operator=(const QuietPhase&) = delete;

 private:
  logging::Logger& log_;
  bool on_;
};

}  // namespace

logging::Logger& DiscoveryLib::logger() { return logging::getLogger(kLoggerName); }

void DiscoveryLib::discoverWaybooks(const aws::AwsClientPtr& ec2_client, const std::string& vpc_id, Waybooks& wayBooks,
                                    const std::vector<std::string>& attachmentSubnets, bool disable_logging) {
  auto& log = logger();
  log.info("- Find route table (with EXITGATE route) associated to cross AZ subnets");
  // From here the logger stays quiet until quiet.end() or until an exception unwinds this frame;
  // the line above is still logged at info.
  QuietPhase quiet(log, disable_logging);

  const Json records = ec2_client->paginate(
      "DescribeRouteTables", Json{{"Filters", vpcFilter(vpc_id)}, {"MaxResults", kRouteTablePage}}, "RouteTables");
  for (const auto& record : records) log.info("  " + needText(record, "RouteTableId"));
  const std::string count = "  " + vpc_id + " has " + std::to_string(records.size()) + " route table(s)";
  // More than 99 tables gives an alert (the count line without its two-space indent); otherwise
  // the count goes to debug only.
  if (records.size() > 99)
    log.warning("  **Alert** " + count.substr(2));
  else
    log.debug(count);
  // The subnets are listed once and shared by every association look-up below and by the
  // main-table pass.
  const SubnetListing subnets = listSubnets(ec2_client, vpc_id);

  for (const auto& record : records) {
    const std::string id = needText(record, "RouteTableId");
    // Runs before the Waybook exists, so the subnet-to-table map in wayBooks is filled even for
    // tables that are skipped later.
    SubnetAssociations found = discoverSubnetAssociations(subnets, wayBooks, record, attachmentSubnets);
    log.info("- Discover route(s) for " + id);
    // With filter false, Waybook::add never calls isFilterRoute, so every active route is kept.
    auto table = std::make_shared<Waybook>(id, need(record, "Tags"), false);
    // Only entries with a text GatewayId are kept; copyRoutes later enables propagation of each
    // one on the copy.
    for (const auto& vgw : record.value("PropagatingVgws", Json::array()))
      if (vgw.is_object() && vgw.value("GatewayId", Json()).is_string())
        table->propagatingVgws.push_back(vgw["GatewayId"].get<std::string>());
    table->setSubnetAzInfos(found.subnetAzInfos);
    table->setAssociations(need(record, "Associations"));
    table->setMain(found.isMainRTB);
    // Marking the main id here lets the main-table pass find the table; when no record says Main,
    // that pass throws.
    if (found.isMainRTB) wayBooks.setMainWaybook(id);

    const Json& routes = need(record, "Routes");
    listRoutes(log, *table, routes);

    if (routes.empty()) log.warning("  **Alert** empty route table " + id);
    const std::string kind = table->isPublic() ? "Public" : "Private";
    const std::string n = std::to_string(table->staticRouteCount);
    // More than 35 static routes (propagated routes are not counted by Waybook::add) gives an
    // alert.
    if (table->staticRouteCount > 35)
      log.warning("  **Alert** " + id + " (" + kind + ") has " + n + " (> 35) static routes");
    else
      log.info("  " + id + " (" + kind + ") has " + n + " static routes");

    // The main table is always kept, and it is managed only if it reaches the internal network. A
    // non-main table with no counted subnet is skipped, and the message says whether any explicit
    // association existed at all. A table with a nat- route stays managed; a public table or one
    // without vgw/tgw routes is kept unmanaged.
    if (found.isMainRTB) {
      if (!table->isAccessInternalNetwork()) table->ctrl_managed = false;
    } else if (found.subnetAssociationCount == 0) {
      log.warning(found.orgAssociationAccount == 0
                      ? "  **Alert** " + id + " has no subnet associations (skipped)"
                      : "  **Alert** " + id + " associated ONLY to tgw VPC attachment subnet(s) (skipped)");
      // Skipped tables never enter wayBooks, although their subnet associations were already
      // recorded.
      continue;
    } else if (table->isAccessExitGate()) {
    } else if (table->isPublic()) {
      table->ctrl_managed = false;
    } else if (!table->isAccessInternalNetwork()) {
      table->ctrl_managed = false;
    }
    wayBooks.add(table);
  }

  // Must follow the loop: it needs every explicit association recorded, so that only subnets
  // resolving to the main table are taken.
  SubnetAzInfoListPtr mainList = dicoverSubnetAssociationWithMainRtb(subnets, vpc_id, wayBooks, attachmentSubnets);
  // Not empty here, since the call above throws when no main table exists.
  WaybookPtr mainTable = wayBooks.get(*wayBooks.getMainWaybook());
  mainTable->setSubnetAzInfos(mainList);
  // The same list pointer fills both slots, so the main table's explicit and implicit views share
  // one list; Waybook's copy constructor keeps them shared.
  mainTable->setImplicitSubnetAzInfos(mainList);
  // Logging returns to info before the cross-zone report, so that report shows even with
  // disable_logging.
  quiet.end();

  for (const auto& [rtbId, table] : wayBooks.rTables)
    if (table->isAccessExitGate()) checkWaybookAzAssociation(*table, table->getSubnetAzInfos());
}

DiscoveryLib::SubnetListing::SubnetListing(Json subnets) : subnets_(std::move(subnets)) {
  // Maps each SubnetId to its position; for a repeated id, emplace keeps the first record.
  for (size_t i = 0; i < subnets_.size(); ++i) byId_.emplace(needText(subnets_[i], "SubnetId"), i);
}

const Json* DiscoveryLib::SubnetListing::find(const std::string& sid) const {
  auto it = byId_.find(sid);
  // The pointer aims into subnets_ and stays valid as long as the listing lives unchanged.
  return it == byId_.end() ? nullptr : &subnets_[it->second];
}

DiscoveryLib::SubnetListing DiscoveryLib::listSubnets(const aws::AwsClientPtr& ec2_client, const std::string& vpc_id) {
  return SubnetListing(ec2_client->paginate(
      "DescribeSubnets", Json{{"Filters", vpcFilter(vpc_id)}, {"MaxResults", kSubnetPage}}, "Subnets"));
}

std::optional<SubnetAzInfo> DiscoveryLib::discoverSubnetAzInfo(const SubnetListing& subnets, const std::string& sid) {
  // Logs the reason both to the logger and to stderr, and yields nullopt as the function's result.
  auto failed = [&sid](const std::string& why) {
    logger().error("**Error** " + why);
    std::cerr << "subnet look-up of " << sid << " failed: " << why << std::endl;
    return std::nullopt;
  };
  const Json* subnet = subnets.find(sid);
  // An association can outlive its subnet's place in the listing (the subnet
  // deleted meanwhile); reported as EC2 refuses a look-up of that id.
  if (!subnet)
    return failed(
        aws::AwsError("InvalidSubnetID.NotFound", "The subnet ID '" + sid + "' does not exist", 400, "DescribeSubnets")
            .what());
  try {
    // Anything needText throws for a missing block or zone is reported through the same path as an
    // unknown id.
    return SubnetAzInfo(sid, needText(*subnet, "CidrBlock"), needText(*subnet, "AvailabilityZone"));
  } catch (const std::exception& e) {
    return failed(e.what());
  }
}

DiscoveryLib::SubnetAssociations DiscoveryLib::discoverSubnetAssociations(
    const SubnetListing& listed, Waybooks& wayBooks, const Json& rtb,
    const std::vector<std::string>& attachmentSubnets) {
  auto& log = logger();
  const std::string id = needText(rtb, "RouteTableId");
  log.info("- Discover Subnet Associations (" + id + ")");
  SubnetAssociations out;
  out.subnetAzInfos = makeSubnetAzInfoList();
  std::vector<std::string> subnets;
  for (const auto& entry : need(rtb, "Associations")) {
    if (auto subnet = heldText(entry, "SubnetId")) {
      // Every explicit subnet association is recorded, attachment subnets included, so the
      // main-table pass passes over them.
      wayBooks.addSubnetRtbAssociation(*subnet, id);
      subnets.push_back(*subnet);
      // Attachment subnets are recorded but neither counted nor given zone info.
      if (contains(attachmentSubnets, *subnet)) continue;
      ++out.subnetAssociationCount;
      // A subnet missing from the listing still counts toward subnetAssociationCount; only its
      // zone info is left out.
      if (auto info = discoverSubnetAzInfo(listed, *subnet)) out.subnetAzInfos->push_back(std::move(*info));
    } else if (entry.is_object() && entry.value("Main", Json(false)) == Json(true)) {
      out.isMainRTB = true;
      log.info("  main table");
    }
    // Any other entry is a gateway (edge) association: it serves no subnet.
  }
  // Counts every explicit subnet association, attachment ones included; discoverWaybooks uses zero
  // here to tell "no associations" from "only attachment subnets".
  out.orgAssociationAccount = static_cast<int>(subnets.size());
  for (const auto& subnet : subnets)
    log.info(contains(attachmentSubnets, subnet) ? "  " + subnet + " - tgw attachment subnet (skipped)"
                                                 : "  " + subnet);
  // A main table without explicit subnets logs nothing here; it gets its subnets from the
  // main-table pass.
  if (subnets.empty() && !out.isMainRTB) log.info("  " + id + " has no associated subnet");
  return out;
}

SubnetAzInfoListPtr DiscoveryLib::dicoverSubnetAssociationWithMainRtb(
    const SubnetListing& listed, const std::string& vpc_id, Waybooks& wayBooks,
    const std::vector<std::string>& attachmentSubnets) {
  const std::optional<std::string> mainRtbId = wayBooks.getMainWaybook();
  WaybookPtr mainRtb = mainRtbId ? wayBooks.get(*mainRtbId) : nullptr;
  if (!mainRtb) throw std::runtime_error("no main route table found for " + vpc_id);
  SubnetAzInfoListPtr subnetAzInfos = mainRtb->getSubnetAzInfos();
  std::vector<std::string> explicitIds;
  // Ids already on the main table from explicit associations, so that they are not appended twice.
  for (const auto& info : *subnetAzInfos) explicitIds.push_back(info.subnetId);

  for (const auto& subnet : listed.records()) {
    const std::string sid = needText(subnet, "SubnetId");
    if (contains(attachmentSubnets, sid) || contains(explicitIds, sid)) continue;
    // Keeps a subnet only when getRtbIdFromAssociation gives the main table's id; subnets held by
    // another table are passed over.
    if (wayBooks.getRtbIdFromAssociation(sid) != mainRtbId) continue;
    // An IPv6-only subnet has no IPv4 block; it is reported, not taken.
    auto cidr = heldText(subnet, "CidrBlock");
    auto zone = heldText(subnet, "AvailabilityZone");
    if (!cidr || !zone) {
      logger().error("**Error** subnet " + sid + " has no " + (cidr ? "AvailabilityZone" : "IPv4 CidrBlock") +
                     " - NOT taken as a subnet of the main table");
      continue;
    }
    // Appended to the main table's own list, which discoverWaybooks then installs as its implicit
    // list too.
    subnetAzInfos->emplace_back(sid, *cidr, *zone, false);
  }
  return subnetAzInfos;
}

void DiscoveryLib::checkWaybookAzAssociation(const Waybook& rtb, const SubnetAzInfoListPtr& infos) {
  if (!infos) throw TypeError("checkWaybookAzAssociation(): argument 'infos' must be a list, not None");
  std::vector<std::string> zones;
  // Distinct zones in first-seen order; e.g. subnets in a, b and a give two zones, so the table is
  // reported.
  for (const auto& info : *infos)
    if (!contains(zones, info.az)) zones.push_back(info.az);
  // Zero or one zone returns without logging.
  if (zones.size() < 2) return;
  auto& log = logger();
  log.info("  " + rtb.id + " (" + rtb.getName().value_or("None") + ") is associated with subnets from " +
           std::to_string(zones.size()) + " AZs");
  for (const auto& info : *infos) log.info("    " + info.subnetId + " " + info.az);
}

Json DiscoveryLib::discoverEndpoint(const aws::AwsClientPtr& ec2_client) {
  auto& log = logger();
  log.info("- Discover Endpoint");
  // No VPC filter is sent, so endpoints of every VPC the client can see are listed.
  const Json endpoints =
      ec2_client->paginate("DescribeVpcEndpoints", Json{{"MaxResults", kEndpointPage}}, "VpcEndpoints");
  // Maps endpoint id to type; a repeated id overwrites the earlier type.
  Json typeMap = Json::object();
  if (endpoints.empty()) log.info("  no Endpoint found");
  for (const auto& endpoint : endpoints) {
    const std::string id = needText(endpoint, "VpcEndpointId");
    const std::string type = needText(endpoint, "VpcEndpointType");
    typeMap[id] = type;
    log.info("  " + id + " (" + needText(endpoint, "VpcId") + "/" + needText(endpoint, "ServiceName") + ") " + type);
  }
  return typeMap;
}

}  // namespace trelmark
