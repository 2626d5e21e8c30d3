#include "programs/direct_road_main.h"

#include <array>
#include <functional>
#include <iostream>
#include <set>
#include <tuple>
#include <utility>

#include "aws/session.h"
#include "lib/aws.h"
#include "lib/sharedkit.h"
#include "lib/direct_road.h"
#include "lib/ec2_change.h"
#include "lib/exitgate_backup.h"
#include "lib/nat_routes.h"
#include "lib/road_record.h"
#include "package/console.h"
#include "package/exceptions.h"
#include "package/files.h"
#include "package/folder_lock.h"
#include "package/interrupt.h"
#include "package/vpc_lock.h"
#include "package/values.h"
#include "programs/trelmark_main.h"

namespace trelmark {
namespace {

using direct_road::OptText;
using R = RoadRecord;

OptText option(const Json& ns, const std::string& dest) {
  const Json& v = ns[dest];
  if (v.is_string()) return v.get<std::string>();
  return std::nullopt;
}

bool nonEmpty(const OptText& v) { return v && !v->empty(); }

// What the new spoke gateway is deployed with; the subnets of a greenfield
// velox run get their zones once the NAT gateways are backed up.
struct SpokePlan {
  std::string account_name, gw_name, gw_size, region, vpc_id, ferox_mode;
  std::string public_subnet, ha_public_subnet;
  bool subnetsNeedZones = false;
  OptText transit_gw, domain;
};

SpokePlan greenfieldPlan(const Json& ns) {
  SpokePlan p;
  p.account_name = *option(ns, "account_name");
  p.gw_name = *option(ns, "spoke_gw_name");
  p.gw_size = *option(ns, "spoke_gw_size");
  p.region = *option(ns, "region");
  p.vpc_id = *option(ns, "vpc");
  bool velox = ns["velox"].get<bool>();
  p.ferox_mode = velox ? "on" : "off";
  p.public_subnet = *option(ns, "public_subnet");
  p.ha_public_subnet = *option(ns, "ha_public_subnet");
  p.subnetsNeedZones = velox;
  if (nonEmpty(option(ns, "transit_gw"))) p.transit_gw = option(ns, "transit_gw");
  if (nonEmpty(option(ns, "network_domain"))) p.domain = option(ns, "network_domain");
  return p;
}

// Read from the old spoke's records before anything changes, so that a record
// lacking a member stops the run while the VPC is untouched.
SpokePlan replacingPlan(const Json& ns, const Json& existing) {
  const Json& gw = existing["existing_spoke_gw_info"];
  const Json& hagw = existing["existing_spoke_hagw_info"];
  const std::string spoke = existing["spoke_to_detach"].get<std::string>();
  const std::string spokeRecord = "the controller's record of " + spoke;
  const std::string haRecord = "the controller's record of " + spoke + "-hagw";
  SpokePlan p;
  p.account_name = needText(gw, "account_name", spokeRecord);
  p.gw_name = needText(gw, "gw_name", spokeRecord);
  direct_road::checkedFileName(p.gw_name, "spoke gateway name");
  p.gw_size = needText(gw, "vpc_size", spokeRecord);
  p.region = needText(gw, "vpc_region", spokeRecord);
  p.vpc_id = needText(gw, "vpc_id", spokeRecord);
  bool highPerf = direct_road::isHighPerf(gw);
  p.ferox_mode = ns["velox"].get<bool>() || highPerf ? "on" : "off";
  p.public_subnet = needText(gw, "gw_subnet_cidr", spokeRecord);
  p.ha_public_subnet = needText(hagw, "gw_subnet_cidr", haRecord);
  if (highPerf) {
    p.public_subnet += "~~" + needText(gw, "gw_zone", spokeRecord);
    p.ha_public_subnet += "~~" + needText(hagw, "gw_zone", haRecord);
  }
  if (nonEmpty(option(ns, "transit_gw"))) {
    p.transit_gw = option(ns, "transit_gw");
  } else if (existing["transit_to_detach_from"].is_string()) {
    p.transit_gw = existing["transit_to_detach_from"].get<std::string>();
  }
  if (nonEmpty(option(ns, "network_domain"))) {
    p.domain = option(ns, "network_domain");
  } else if (gw.contains("domain") && gw["domain"].is_string()) {
    p.domain = gw["domain"].get<std::string>();
  }
  return p;
}

// The record's `plan`: what the road deploys, read back by a rerun (the old
// spoke is gone by then) and by rollback.
Json planRecord(const SpokePlan& p, bool fqdn, const OptText& oldSpoke) {
  const auto orNull = [](const OptText& v) { return nonEmpty(v) ? Json(*v) : Json(nullptr); };
  return Json{{"gw_name", p.gw_name},
              {"account_name", p.account_name},
              {"gw_size", p.gw_size},
              {"region", p.region},
              {"vpc_id", p.vpc_id},
              {"ferox_mode", p.ferox_mode},
              {"public_subnet", p.public_subnet},
              {"ha_public_subnet", p.ha_public_subnet},
              {"transit_gw", orNull(p.transit_gw)},
              {"domain", orNull(p.domain)},
              {"fqdn", fqdn},
              {"old_spoke", orNull(oldSpoke)}};
}

SpokePlan planOfRecord(const Json& plan, const std::string& recordPath) {
  const std::string what = "the plan in " + recordPath;
  SpokePlan p;
  p.gw_name = needText(plan, "gw_name", what);
  direct_road::checkedFileName(p.gw_name, "spoke gateway name");
  p.account_name = needText(plan, "account_name", what);
  p.gw_size = needText(plan, "gw_size", what);
  p.region = needText(plan, "region", what);
  p.vpc_id = needText(plan, "vpc_id", what);
  p.ferox_mode = needText(plan, "ferox_mode", what);
  p.public_subnet = needText(plan, "public_subnet", what);
  p.ha_public_subnet = needText(plan, "ha_public_subnet", what);
  for (const auto& [key, member] : {std::pair{"transit_gw", &p.transit_gw}, std::pair{"domain", &p.domain}})
    if (plan.value(key, Json()).is_string()) *member = plan[key].get<std::string>();
  return p;
}

Json routeTablesOf(const aws::AwsClientPtr& ec2, const std::string& vpc) {
  Json filters = Json::array({Json{{"Name", "vpc-id"}, {"Values", Json::array({vpc})}}});
  return ec2->paginate("DescribeRouteTables", Json{{"Filters", filters}}, "RouteTables");
}

std::string publicIpOfAvailable(const aws::AwsClientPtr& ec2, const std::string& id) {
  Json filters = Json::array({Json{{"Name", "nat-gateway-id"}, {"Values", Json::array({id})}},
                              Json{{"Name", "state"}, {"Values", Json::array({"available"})}}});
  const Json gateways = ec2->paginate("DescribeNatGateways", Json{{"Filter", filters}}, "NatGateways");
  if (gateways.empty()) throw std::runtime_error("NAT gateway " + id + " is not available");
  const Json& addresses = gateways.front()["NatGatewayAddresses"];
  if (!addresses.is_array() || addresses.empty()) throw std::runtime_error("NAT gateway " + id + " has no address");
  return needText(addresses.front(), "PublicIp");
}

std::string zoneOf(const std::string& eip, const std::string& folder, const aws::AwsClientPtr& ec2) {
  OptText zone = direct_road::get_az_from_nat_gw(eip, folder, ec2);
  if (!zone) throw std::runtime_error("no backed-up NAT gateway in " + folder + " has the address " + eip);
  return *zone;
}

std::string commaJoined(const std::vector<std::string>& items) {
  std::string text;
  for (size_t i = 0; i < items.size(); ++i) text += (i ? ", " : "") + items[i];
  return text;
}

std::string firstPublicIp(const Json& gateway) {
  const Json addresses = gateway.value("NatGatewayAddresses", Json::array());
  if (addresses.is_array() && !addresses.empty() && addresses.front().is_object())
    for (const char* key : {"PublicIp", "AllocationId"})
      if (addresses.front().value(key, Json()).is_string()) return addresses.front()[key].get<std::string>();
  return "no address yet";
}

// What this run created or took over and leaves in AWS, and how far it got:
// the last line of a stop or a failure names it, with advice that works from
// that point.
struct RoadLedger {
  struct Gateway {
    std::string use, id, ip;
  };
  std::string rtFolder;
  bool changed = false;      // a change was sent
  bool routesMoved = false;  // a route moved onto a temporary NAT gateway
  bool backedUp = false;     // a NAT-gateway backup exists: rollback has something to undo
  bool spokeStands = false;  // the new spoke and its HA gateway stand: a rerun goes on from its record
  std::vector<Gateway> gateways;  // this run's temporary NAT gateways, taken over ones too
  Json addresses = Json::array();  // Elastic IPs allocated by this run, not yet on a NAT gateway

  // A NAT gateway named from now on with its address: `address`, this
  // run's (AllocationId, PublicIp), or null for one taken over.
  void addGateway(const std::string& use, const Json& description, const Json& address) {
    const std::string ip = address.is_null() ? firstPublicIp(description) : needText(address, "PublicIp");
    gateways.push_back({use, needText(description, "NatGatewayId"), ip});
    if (!address.is_null()) forget({needText(address, "AllocationId")});
  }
  // Addresses no longer left unused: released, or on a NAT gateway.
  void forget(const std::vector<std::string>& allocations) {
    Json rest = Json::array();
    for (const auto& a : addresses)
      if (std::find(allocations.begin(), allocations.end(), a["AllocationId"]) == allocations.end())
        rest.push_back(a);
    addresses = rest;
  }

  std::string left() const {
    std::vector<std::string> items;
    for (const auto& g : gateways) items.push_back("NAT gateway " + g.use + " " + g.id + " on " + g.ip);
    for (const auto& a : addresses)
      items.push_back("Elastic IP " + a["PublicIp"].get<std::string>() + " (" + a["AllocationId"].get<std::string>() +
                      ")");
    if (items.empty()) return "nothing left in place";
    return "left in place: " + commaJoined(items);
  }

  std::string advice() const {
    if (spokeStands) return "rerun the road to go on from where it stopped, or run rollback to undo what was done";
    if (backedUp) return "run rollback to undo what was done";
    if (routesMoved)
      return "the route tables as they were are saved in " + rtFolder +
             "; rerun the road, which takes the temporary NAT gateways over and goes on, or run rollback to put "
             "the routes back on the VPC's NAT gateways";
    const std::string nothing = "nothing is backed up yet, so rollback has nothing to undo: ";
    if (gateways.empty() && addresses.empty()) return nothing + "rerun the road";
    return nothing + "rerun the road to take them over, or delete the NAT gateways and release the Elastic IPs";
  }

  std::string summary() const {
    if (!changed) return gateways.empty() ? "nothing was changed" : "nothing was changed; " + left() + "; " + advice();
    return left() + "; " + advice();
  }
};

// What every phase of one road reads: its options, its peers, the spoke it
// deploys and the NAT gateways it found.
struct Road {
  bool greenfield = false, fqdn = false, replaceOnly = false;
  std::string vpc, backupdir, region, account;
  aws::AwsClientPtr ec2;
  std::string url, CID, user, password;
  Json existing = nullptr;  // the spoke discovery record of a replacing road
  SpokePlan plan;
  std::vector<std::string> natIds;  // the VPC's own NAT gateways, in the listing's order
  Json nats = Json::array();
  Json earlier = Json::array();  // temporaries of earlier runs; null once taken over

  std::string folder() const { return joinPath(backupdir, vpc); }
  std::string rtFolder() const { return joinPath(folder(), "rt"); }
};

std::string useOf(int i) { return "temp-gw" + std::to_string(i + 1); }

std::string temporaryText(const Json& gateway, const std::string& vpc) {
  return "NAT gateway " + direct_road::roadUse(gateway, vpc) + " " + needText(gateway, "NatGatewayId") + " on " +
         firstPublicIp(gateway);
}

// The earlier runs' temporaries this run did not take over: after a run
// that took over those in its NAT gateways' subnets, the rest stand in other
// subnets; a run that found no NAT gateways to replace took none.
void sayLeftOver(const Road& road, bool tookOver) {
  std::vector<std::string> names;
  for (const auto& g : road.earlier)
    if (!g.is_null()) names.push_back(temporaryText(g, road.vpc));
  if (names.empty()) return;
  printTimestamped(std::string("Left in place from an earlier run") + (tookOver ? ", in another subnet: " : ": ") +
                   commaJoined(names));
}

// ---- checks before the first change ----

// An operator's situation found before the first change, not a fault: its
// line alone, status 1.
void refuseIfAny(const std::string& reason) {
  if (reason.empty()) return;
  std::cerr << "**Error** " << reason << std::endl;
  throw ProcessExit{1};
}

// The options alone, before any peer is asked.
void checkOptions(const Json& ns) {
  if (ns["greenfield"].get<bool>()) {
    for (const char* dest : {"account_name", "spoke_gw_name", "spoke_gw_size", "public_subnet", "ha_public_subnet"}) {
      if (!option(ns, dest)) {
        std::cout << "Specifying --greenfield requires --account-name, --spoke-gw-name, --spoke-gw-size, "
                     "--public-subnet and --ha-public-subnet"
                  << std::endl;
        throw ProcessExit{1};
      }
    }
    if (nonEmpty(option(ns, "network_domain")) && !nonEmpty(option(ns, "transit_gw"))) {
      std::cout << "Specifying --greenfield and --network-domain requires --transit-gw" << std::endl;
      throw ProcessExit{1};
    }
    // The name becomes the file of the gateway's record.
    direct_road::checkedFileName(*option(ns, "spoke_gw_name"), "spoke gateway name");
  }
  // The VPC id names the backup folder.
  direct_road::checkedVpcOption(*option(ns, "vpc"));
}

// The AWS session and the VPC: a VPC of another region or account is not
// one whose NAT gateways are gone, so the run stops before the controller,
// any backup or any change.
Road openRoad(const Json& ns) {
  Road road;
  road.greenfield = ns["greenfield"].get<bool>();
  road.fqdn = ns["fqdn"].get<bool>();
  road.replaceOnly = ns["replace_nat_gw_only"].get<bool>();
  road.vpc = *option(ns, "vpc");
  road.backupdir = *option(ns, "backupdir");
  road.region = *option(ns, "region");
  const aws::AwsSession session = aws::AwsSession::fromDefaultChain(*option(ns, "profile"));
  road.account = direct_road::callerAccount(session.client("sts", road.region));
  road.ec2 = session.client("ec2", road.region);
  direct_road::requireVpc(road.ec2, road.vpc, road.account, road.region);
  return road;
}

void logIn(Road& road, const Json& ns) {
  const OptText givenPassword = option(ns, "controller_password");
  road.password = nonEmpty(givenPassword) ? *givenPassword : readPassword("Enter Quillvane Controller Password: ");
  const std::string controllerIp = *option(ns, "controller_ip");
  road.user = *option(ns, "controller_user");
  road.url = "https://" + controllerIp + "/v1/api";
  road.CID = direct_road::get_quillvane_cid(controllerIp, road.user, road.password);
}

// The NAT gateways an earlier road backed up, as saved.
Json natBackups(const std::string& folder) {
  Json out = Json::array();
  for (const auto& name : direct_road::listBackupFolder(folder))
    out.push_back(Json::parse(readFile(joinPath(folder, name))));
  return out;
}

// The spoke gateways an earlier road recorded: the one it replaces (gw/,
// beside its HA gateway's record) and the one a greenfield road deploys.
std::vector<std::string> recordedSpokes(const Road& road) {
  std::vector<std::string> names;
  for (const char* sub : {"gw", "greenfield"}) {
    const std::string folder = joinPath(road.folder(), sub);
    if (!isDirectory(folder)) continue;
    for (const auto& file : direct_road::listBackupFolder(folder)) {
      if (!file.ends_with(".txt") || file.ends_with("-hagw.txt")) continue;
      names.push_back(file.substr(0, file.size() - 4));
    }
  }
  return names;
}

// The routes that use the road's temporary NAT gateways, named for a refusal.
std::string temporariesInUse(const Road& road) {
  std::vector<std::string> onTemporaries;
  for (const auto& g : direct_road::road_nat_gws(road.ec2, road.vpc)) onTemporaries.push_back(temporaryText(g, road.vpc));
  return onTemporaries.empty() ? "" : "; routes use its " + commaJoined(onTemporaries);
}

// A folder an earlier version's road wrote, without its record: that road
// stopped part-way when its NAT-gateway backups are in the folder and routes
// still use the road's temporary NAT gateways (a rollback puts them back on
// the VPC's own), and a backed-up NAT gateway still stands or the spoke it
// was to deploy does not hold the backed-up addresses. A rerun would take
// that for a finished road, or deploy on the wrong addresses: it stops before
// any change, naming what is left.
void refuseHalfDoneUnrecordedRoad(const Road& road) {
  const std::string natFolder = joinPath(road.folder(), "exitgate");
  if (!isDirectory(natFolder) || direct_road::listBackupFolder(natFolder).empty()) return;
  const Json temporaries = direct_road::road_nat_gws(road.ec2, road.vpc);
  std::set<std::string> temporaryIds;
  for (const auto& g : temporaries) temporaryIds.insert(needText(g, "NatGatewayId"));
  bool routesOnTemporaries = false;
  for (const auto& table : routeTablesOf(road.ec2, road.vpc))
    for (const auto& route : direct_road::requiredList(table, "Routes"))
      routesOnTemporaries = routesOnTemporaries || (route.value("NatGatewayId", Json()).is_string() &&
                                                    temporaryIds.count(route["NatGatewayId"].get<std::string>()));
  if (!routesOnTemporaries) return;

  std::vector<std::string> left;
  std::set<std::string> standing, addresses;
  const Json backups = natBackups(natFolder);
  for (const auto& g : direct_road::get_nat_gws(road.ec2, std::nullopt, road.vpc))
    standing.insert(needText(g, "NatGatewayId"));
  for (const auto& b : backups) {
    const std::string id = needText(b, "NatGatewayId");
    if (standing.count(id)) left.push_back("NAT gateway " + id + " still stands, backed up");
    addresses.insert(firstPublicIp(b));
  }
  const std::vector<std::string> spokes = recordedSpokes(road);
  if (spokes.empty() && !road.replaceOnly)
    left.push_back("no spoke gateway deployed on the backed-up NAT gateways' addresses");
  for (const auto& spoke : spokes) {
    for (const auto& name : {spoke, spoke + "-hagw"}) {
      const auto info = direct_road::gateway_in_vpc(road.url, road.CID, road.user, road.password, name, road.vpc);
      const Json ip = info ? info->value("public_ip", Json()) : Json();
      if (!ip.is_string() || !addresses.count(ip.get<std::string>()))
        left.push_back("gateway " + name + " not deployed on the backed-up NAT gateways' addresses");
    }
  }
  if (left.empty()) return;
  refuseIfAny("an earlier road on " + road.vpc + " stopped part-way: " + commaJoined(left) + temporariesInUse(road) +
              "; the backups are in " + road.folder() + "; run rollback to undo it");
}

// The gateway of that name stands in this VPC on that address: the one a
// run's creation on its own address made, whether or not its reply came.
bool standsOn(const Road& road, const std::string& name, const std::string& ip) {
  return direct_road::stands_on(road.url, road.CID, road.user, road.password, name, road.vpc, ip);
}

// A phase begun and not finished may have been carried out, its reply lost
// to a kill: what the controller holds settles the phases it shows (the
// spoke and its HA gateway, the spoke's transit gateway and network domain).
// The others are sent again.
void settleLostReplies(const Road& road, RoadRecord& record) {
  direct_road::settle_lost_creations(road.url, road.CID, road.user, road.password, road.vpc, record);
  const Json plan = record.plan();
  if (!plan.value("gw_name", Json()).is_string()) return;
  const std::string name = plan["gw_name"].get<std::string>();
  std::optional<std::optional<Json>> info;  // the spoke's record, asked for once
  for (const auto& [phase, key, member] : {std::tuple{R::kTransitAttached, "transit_gw", "transit_gw_name"},
                                           std::tuple{R::kDomainAttached, "domain", "domain"}}) {
    if (record.state(phase) != R::kBegun || !plan.value(key, Json()).is_string()) continue;
    if (!info) info = direct_road::gateway_in_vpc(road.url, road.CID, road.user, road.password, name, road.vpc);
    if (*info && (*info)->value(member, Json()) == plan[key]) record.finish(phase);
  }
}

// What an earlier road on this VPC left, read from its record: nothing to
// go on with (no record: an earlier version's folder, read as then; a
// finished or rolled-back road), or the record of an unfinished road, which
// this run goes on with. A road cut short between its NAT gateways'
// deletion and its spoke standing stops here, before any change, naming the
// phases not done and rollback: only rollback can put that VPC back.
std::optional<RoadRecord> refuseHalfDoneRoad(const Road& road) {
  std::optional<RoadRecord> record = RoadRecord::load(road.folder());
  if (!record) {
    refuseHalfDoneUnrecordedRoad(road);
    return std::nullopt;
  }
  if (record->rolledBack() == R::kBegun)
    refuseIfAny("a rollback of the road on " + road.vpc + " stopped part-way: run rollback again");
  if (record->complete() || record->rolledBack() == R::kDone) return std::nullopt;
  // Stopped before a NAT gateway went: the rerun takes its temporaries over.
  if (record->state(R::kNatGatewaysDeleted).empty()) return record;
  settleLostReplies(road, *record);
  const bool spokeStands = record->road() == "replace_nat_gw_only" ? record->done(R::kNatGatewaysDeleted)
                                                                   : record->done(R::kSpokeCreated);
  if (spokeStands) return record;
  refuseIfAny("an earlier road on " + road.vpc + " stopped part-way: not done: " + commaJoined(record->notDone()) +
              temporariesInUse(road) + "; the backups are in " + road.folder() + "; run rollback to undo it");
  return std::nullopt;
}

// The spoke to deploy and the VPC's own NAT gateways. False when the VPC has
// fewer than two: nothing to do.
bool planRoad(Road& road, const Json& ns) {
  printTimestamped(road.fqdn ? "Egress FQDN Discovery" : "Single IP SNAT");
  if (!road.replaceOnly && !road.greenfield)
    road.existing = direct_road::get_existing_gw_info(road.url, road.CID, road.user, road.password, road.vpc);
  if (road.greenfield) {
    road.plan = greenfieldPlan(ns);
  } else if (!road.replaceOnly) {
    road.plan = replacingPlan(ns, road.existing);
  }
  road.nats = direct_road::get_nat_gws(road.ec2, option(ns, "nat_gw_tag"), road.vpc);
  for (const auto& g : road.nats) road.natIds.push_back(needText(g, "NatGatewayId"));
  // Temporary NAT gateways an earlier, stopped run left: each one in the
  // subnet of the first or second NAT gateway serves this run in its place;
  // the others are named at the end.
  road.earlier = direct_road::road_nat_gws(road.ec2, road.vpc);
  if (road.natIds.size() < 2) {
    printTimestamped("No available NAT gateways found in " + road.vpc);
    sayLeftOver(road, false);
    return false;
  }
  // A gateway of a name the road deploys is its own only when this run
  // creates it: one of another VPC, or one of this VPC the road does not
  // replace, would be taken over (and later removed by rollback).
  if (!road.replaceOnly) {
    std::vector<std::string> replaced;
    if (!road.greenfield) {
      const std::string old = road.existing["spoke_to_detach"].get<std::string>();
      replaced = {old, old + "-hagw"};
    }
    refuseIfAny(direct_road::name_clash(road.url, road.CID, road.user, road.password,
                                        {road.plan.gw_name, road.plan.gw_name + "-hagw"}, road.vpc,
                                        road.greenfield ? "--spoke-gw-name" : "", replaced));
  }
  return true;
}

// The record this run writes: the earlier run's, when it stopped before its
// NAT gateways went (its run goes on), or a new one.
RoadRecord newRecord(const Road& road, const std::optional<RoadRecord>& earlier) {
  std::vector<std::string> planned{R::kTemporaries, R::kRoutesMoved, R::kNatGatewaysDeleted};
  OptText oldSpoke;
  if (!road.replaceOnly) {
    if (!road.greenfield) {
      oldSpoke = road.existing["spoke_to_detach"].get<std::string>();
      const Json& transit = road.existing["transit_to_detach_from"];
      if (transit.is_string() && !transit.get<std::string>().empty()) planned.push_back(R::kOldSpokeDetached);
      planned.insert(planned.end(), {R::kOldSpokeHaOff, R::kOldSpokeDeleted});
    }
    planned.insert(planned.end(), {R::kSpokeCreated, R::kHaCreated, road.fqdn ? R::kFqdnOn : R::kSnatOn,
                                   R::kConfirmation, R::kRfc1918RoutesDeleted, R::kPropagationOff});
    if (nonEmpty(road.plan.transit_gw)) planned.push_back(R::kTransitAttached);
    if (nonEmpty(road.plan.domain)) planned.push_back(R::kDomainAttached);
  }
  planned.push_back(R::kFinished);
  const std::string kind = road.replaceOnly ? "replace_nat_gw_only" : road.greenfield ? "greenfield" : "replacing";
  const Json plan = road.replaceOnly ? Json::object() : planRecord(road.plan, road.fqdn, oldSpoke);
  return RoadRecord(road.folder(), road.vpc, earlier ? earlier->runId() : aws::uuid4(), kind, planned, plan);
}

// Runs a phase of the record unless it finished: begun before its change,
// finished after.
void inPhase(RoadRecord& record, const char* phase, const std::function<void()>& change) {
  if (record.done(phase)) return;
  record.begin(phase);
  change();
  record.finish(phase);
}

// ---- temporaries ----

// A NAT gateway whose creation's reply never came stands on one of this
// run's addresses: the road's tag finds it, and the last line names it.
void nameCutShort(const Road& road, RoadLedger& ledger) {
  const Json addresses = ledger.addresses;
  for (const auto& g : direct_road::road_nat_gws(road.ec2, road.vpc))
    for (const auto& a : addresses)
      for (const auto& on : g.value("NatGatewayAddresses", Json::array()))
        if (on.value("AllocationId", Json()) == a["AllocationId"]) ledger.addGateway(direct_road::roadUse(g, road.vpc), g, a);
}

// Temporary NAT gateways in the subnets of the first two, each on an Elastic
// IP tagged for this run, so that no address is allocated twice and none is
// left behind unused; an earlier run's in that subnet is taken over.
std::array<std::string, 2> startTemporaries(Road& road, RoadRecord& record, RoadLedger& ledger) {
  Json temp[2];
  int toCreate = 0;
  for (int i = 0; i < 2; ++i) {
    const std::string subnet = needText(road.nats[i], "SubnetId");
    for (auto& g : road.earlier) {
      if (g.is_null() || g.value("SubnetId", Json()) != Json(subnet)) continue;
      temp[i] = g;
      g = nullptr;
      break;
    }
    if (temp[i].is_null()) {
      ++toCreate;
    } else {
      printTimestamped("Taking over NAT gateway " + needText(temp[i], "NatGatewayId") + " of an earlier run as " +
                       useOf(i));
      ledger.addGateway(useOf(i), temp[i], nullptr);
    }
  }
  // The account must have room for the new addresses before the first change.
  if (toCreate > 0) Common::checkEipUsage(road.ec2, toCreate);

  const std::string runId = record.runId();
  record.begin(R::kTemporaries);
  try {
    for (int i = 0; i < 2; ++i) {
      if (!temp[i].is_null()) continue;
      const std::string use = useOf(i);
      ledger.changed = true;
      const Json address = direct_road::allocate_address(road.ec2, road.vpc, runId, use);
      ledger.addresses.push_back(address);
      const Json tags = Json::array({Json{{"Key", "Name"}, {"Value", use}},
                                     Json{{"Key", direct_road::kAddressTag},
                                          {"Value", direct_road::roadTagValue(road.vpc, runId, use)}}});
      temp[i] = direct_road::create_nat_gateway(road.ec2, road.vpc, needText(road.nats[i], "SubnetId"),
                                                needText(address, "AllocationId"), tags);
      ledger.addGateway(use, temp[i], address);
    }
    const std::string temp1 = needText(temp[0], "NatGatewayId"), temp2 = needText(temp[1], "NatGatewayId");
    printTimestamped("Waiting for NAT gateways " + temp1 + " & " + temp2 + " to be available");
    exitgate_backup::awaitAvailable(road.ec2, {temp1, temp2});
  } catch (const Interrupted&) {
    // Only a look-up, bounded as the way out is.
    const interrupt::WayOut wayOut;
    try {
      nameCutShort(road, ledger);
    } catch (const std::exception& e) {
      printTimestamped("Could not look for NAT gateways on this run's Elastic IPs (" + std::string(e.what()) + ")");
    }
    throw;
  } catch (const std::exception&) {
    // A failed start releases the addresses that nothing uses; the last line
    // names those it could not, and a NAT gateway on one of them.
    try {
      nameCutShort(road, ledger);
      ledger.forget(direct_road::release_unused_addresses(road.ec2, road.vpc));
    } catch (const std::exception& e) {
      printTimestamped("Could not release the unused Elastic IPs (" + std::string(e.what()) + ")");
    }
    throw;
  }
  ledger.forget(direct_road::release_unused_addresses(road.ec2, road.vpc));
  record.finish(R::kTemporaries);
  return {needText(temp[0], "NatGatewayId"), needText(temp[1], "NatGatewayId")};
}

// ---- route moves ----

// Every NAT gateway's routes move before any is deleted: the second's to
// temp-gw2, all others' to temp-gw1.
void moveRoutes(const Road& road, RoadRecord& record, RoadLedger& ledger, const std::array<std::string, 2>& temp) {
  const Json tables = routeTablesOf(road.ec2, road.vpc);
  ledger.changed = ledger.routesMoved = true;
  inPhase(record, R::kRoutesMoved, [&] {
    for (size_t i = 0; i < road.natIds.size(); ++i)
      direct_road::update_routes_to_new_exitgate(tables, road.natIds[i], i == 1 ? temp[1] : temp[0], ledger.rtFolder,
                                                 road.ec2);
  });
}

// ---- backups and deletions ----

// Every NAT gateway is backed up before any is deleted (the rollback
// re-creates them from these files); returns their Elastic IPs, free once
// the deletions end.
std::vector<std::string> backUpAndDelete(const Road& road, RoadRecord& record, RoadLedger& ledger) {
  const std::string natFolder = road.backupdir + "/" + road.vpc + "/exitgate/";
  record.begin(R::kNatGatewaysDeleted);
  for (const auto& id : road.natIds) {
    direct_road::backup_exitgate(id, natFolder, road.ec2);
    ledger.backedUp = true;
  }
  std::vector<std::string> eip_list;
  for (const auto& id : road.natIds) {
    eip_list.push_back(publicIpOfAvailable(road.ec2, id));
    // A route that came back since the move (a Terraform apply) would lose
    // its egress: the road stops with status 1 and the gateway stays.
    nat_routes::requireUnused(road.ec2, road.vpc, id);
    printTimestamped("Deleting existing NAT gateway " + id);
    ec2_change::call(road.ec2, "DeleteNatGateway", Json{{"NatGatewayId", id}});
  }
  printTimestamped("Waiting for NAT gateways " + listForm(road.natIds) + " to be deleted");
  waitNatGatewayDeleted(*road.ec2, Json{{"NatGatewayIds", road.natIds}});
  printTimestamped("Saving EIPs " + listForm(eip_list));
  record.finish(R::kNatGatewaysDeleted);
  // The spoke takes the first two: a rerun and rollback know them from here.
  record.set("eips", Json::array({eip_list[0], eip_list[1]}));
  return eip_list;
}

// ---- spoke ----

// A creation the controller refuses fails its phase, unless the record shows
// this road created the gateway, or it stands in this VPC on this run's
// address (a creation whose reply was lost): the road goes on with it.
// Another gateway of the name is never taken for the road's own.
void createOrFind(const Road& road, RoadRecord& record, const std::string& name, const std::string& ip,
                  const std::function<void()>& create) {
  try {
    create();
  } catch (const ControllerRefusedError&) {
    if (!record.created(name) && !standsOn(road, name, ip)) throw;
    printTimestamped("Gateway " + name + " stands in " + road.vpc + " already: going on with it");
  }
  record.markCreated(name);
}

// The last line of a declined confirmation: what stands, and both ways on.
std::string declinedLine(const Road& road, const std::vector<std::string>& eips) {
  const SpokePlan& plan = road.plan;
  return "Stopped: " + road.vpc + " at the confirmation; spoke gateway " + plan.gw_name + " on " + eips[0] + " and " +
         plan.gw_name + "-hagw on " + eips[1] + " stand with " +
         (road.fqdn ? "egress FQDN discovery" : "single IP SNAT") +
         " on; the RFC 1918 routes, VGW propagation and the transit attachment are as they were; rerun the road to "
         "be asked again, or run rollback to undo what was done";
}

// The old spoke backed up and removed, the new one deployed on the first two
// NAT gateways' addresses, and after "yes" the VPC's routes handed over;
// each phase the record shows finished is passed over.
void deploySpoke(Road& road, RoadRecord& record, const std::vector<std::string>& eip_list, RoadLedger& ledger) {
  const std::string& url = road.url;
  const std::string& CID = road.CID;
  const std::string& user = road.user;
  const std::string& password = road.password;
  SpokePlan& plan = road.plan;
  if (!road.greenfield && !record.done(R::kOldSpokeDeleted)) {
    const std::string spoke = road.existing["spoke_to_detach"].get<std::string>();
    direct_road::backup_spoke_gw(url, CID, user, password, spoke, road.backupdir + "/" + road.vpc + "/gw/", road.vpc);
    // A spoke attached to no transit gateway has nothing to detach from.
    const Json& transit = road.existing["transit_to_detach_from"];
    if (transit.is_string() && !transit.get<std::string>().empty())
      inPhase(record, R::kOldSpokeDetached, [&] {
        direct_road::detach_spoke_from_transit_gw(url, CID, user, password, spoke, transit.get<std::string>());
      });
    inPhase(record, R::kOldSpokeHaOff, [&] { direct_road::disable_spoke_ha(url, CID, user, password, spoke); });
    inPhase(record, R::kOldSpokeDeleted,
            [&] { direct_road::delete_existing_spoke(url, CID, user, password, spoke); });
  }

  const std::string eip = eip_list[0], ha_eip = eip_list[1];
  if (!record.done(R::kSpokeCreated)) {
    if (plan.subnetsNeedZones) {
      const std::string zoneFolder = joinPath(road.folder(), "exitgate");
      plan.ha_public_subnet += "~~" + zoneOf(ha_eip, zoneFolder, road.ec2);
      plan.public_subnet += "~~" + zoneOf(eip, zoneFolder, road.ec2);
      plan.subnetsNeedZones = false;
      Json recorded = record.plan();
      recorded["public_subnet"] = plan.public_subnet;
      recorded["ha_public_subnet"] = plan.ha_public_subnet;
      record.set("plan", recorded);
    }
    if (road.greenfield)
      direct_road::backup_greenfield_spoke(Json{{"gw_name", plan.gw_name}, {"account_name", plan.account_name},
                                                {"public_subnet", plan.public_subnet},
                                                {"ha_public_subnet", plan.ha_public_subnet}, {"eip", eip},
                                                {"ha_eip", ha_eip}},
                                           road.backupdir + "/" + road.vpc + "/greenfield/");
  }
  inPhase(record, R::kSpokeCreated, [&] {
    createOrFind(road, record, plan.gw_name, eip, [&] {
      direct_road::create_spoke_gw(url, CID, user, password, plan.account_name, plan.gw_name, plan.gw_size,
                                   plan.public_subnet, plan.vpc_id, plan.region, eip, plan.ferox_mode);
    });
  });
  inPhase(record, R::kHaCreated, [&] {
    createOrFind(road, record, plan.gw_name + "-hagw", ha_eip, [&] {
      direct_road::enable_spoke_ha(url, CID, user, password, plan.account_name, plan.gw_name, plan.ha_public_subnet,
                                   ha_eip);
    });
  });
  ledger.spokeStands = true;
  if (road.fqdn) {
    inPhase(record, R::kFqdnOn,
            [&] { direct_road::enable_egress_fqdn_discovery(url, CID, user, password, plan.gw_name); });
  } else {
    inPhase(record, R::kSnatOn,
            [&] { direct_road::enable_single_ip_snat(url, CID, user, password, plan.account_name, plan.gw_name); });
  }

  if (!record.done(R::kConfirmation)) {
    record.begin(R::kConfirmation);
    if (!direct_road::prompt_attach_spoke()) {
      record.decline(R::kConfirmation);
      printTimestamped(declinedLine(road, eip_list));
      throw ProcessExit{0};
    }
    record.finish(R::kConfirmation);
  }

  if (!record.done(R::kRfc1918RoutesDeleted) || !record.done(R::kPropagationOff)) {
    const Json fresh = routeTablesOf(road.ec2, road.vpc);
    inPhase(record, R::kRfc1918RoutesDeleted,
            [&] { direct_road::delete_rfc1918_routes(fresh, road.backupdir, road.vpc, road.ec2); });
    inPhase(record, R::kPropagationOff,
            [&] { direct_road::disable_vgw_propagation(fresh, road.ec2, ledger.rtFolder); });
  }

  if (nonEmpty(plan.transit_gw))
    inPhase(record, R::kTransitAttached, [&] {
      direct_road::attach_spoke_to_transit_gw(url, CID, user, password, plan.gw_name, *plan.transit_gw);
    });
  if (nonEmpty(plan.domain))
    inPhase(record, R::kDomainAttached,
            [&] { direct_road::attach_spoke_to_domain(url, CID, user, password, plan.gw_name, *plan.domain); });
}

// A road the record shows stopped past its NAT gateways' deletion, with its
// spoke standing: it goes on from where the record stopped, with the plan
// and addresses the record holds.
int goOn(Road& road, RoadLedger& ledger) {
  const FolderLock lock(road.folder());
  // Read again under the lock: what the check read may have moved on.
  RoadRecord record = *RoadRecord::load(road.folder());
  const std::vector<std::string> left = record.notDone();
  printTimestamped("Going on with the road stopped on " + road.vpc + " (run " + record.runId() + "): " +
                   commaJoined(left) + " to do");
  ledger.rtFolder = road.rtFolder();
  ledger.changed = ledger.routesMoved = ledger.backedUp = true;
  road.greenfield = record.road() == "greenfield";
  road.replaceOnly = record.road() == "replace_nat_gw_only";
  if (!road.replaceOnly) {
    road.plan = planOfRecord(record.plan(), record.path());
    road.fqdn = record.plan().value("fqdn", Json(false)) == Json(true);
    const Json eips = record.get("eips");
    if (!eips.is_array() || eips.size() != 2 || !eips[0].is_string() || !eips[1].is_string())
      throw std::runtime_error(record.path() + " holds no Elastic IPs of the spoke: run rollback to undo the road");
    deploySpoke(road, record, {eips[0].get<std::string>(), eips[1].get<std::string>()}, ledger);
  }
  record.finish(R::kFinished);
  return 0;
}

int directRoad(const Json& ns, RoadLedger& ledger) {
  checkOptions(ns);
  Road road = openRoad(ns);
  // One run at a time per VPC on this machine, whatever its road, before the
  // password is asked for.
  const VpcLock vpcLock(road.account, road.vpc);
  logIn(road, ns);
  const std::optional<RoadRecord> earlier = refuseHalfDoneRoad(road);
  if (earlier && !earlier->state(R::kNatGatewaysDeleted).empty()) return goOn(road, ledger);
  if (!planRoad(road, ns)) return 0;

  // One process at a time changes the VPC through its backup folder.
  FolderLock lock(road.folder());
  ledger.rtFolder = road.rtFolder();

  RoadRecord record = newRecord(road, earlier);
  const std::array<std::string, 2> temp = startTemporaries(road, record, ledger);
  moveRoutes(road, record, ledger, temp);
  const std::vector<std::string> eip_list = backUpAndDelete(road, record, ledger);
  if (!road.replaceOnly) deploySpoke(road, record, eip_list, ledger);
  record.finish(R::kFinished);
  sayLeftOver(road, true);
  return 0;
}

}  // namespace

int runDirectRoad(const Json& ns) {
  showLogRecordsOnConsole();
  RoadLedger ledger;
  const std::string vpc = ns["vpc"].is_string() ? ns["vpc"].get<std::string>() : "";
  try {
    const int status = directRoad(ns, ledger);
    // A signal after the last step still ends the run as interrupted.
    if (const int signal = interrupt::received(); signal && status == 0) {
      printTimestamped("interrupted: " + vpc + " after its steps had finished");
      throw ProcessExit{Interrupted{signal}.status()};
    }
    return status;
  } catch (const Interrupted& signal) {
    // No step record to resume from: the line says what is left and what
    // to do from here.
    printTimestamped("interrupted: " + vpc + (ledger.changed ? " at a step boundary; " : " before its first change; ") +
                     ledger.summary());
    throw ProcessExit{signal.status()};
  } catch (const std::exception& e) {
    std::cout.flush();
    std::cerr << "**Error** " << describeError(e) << std::endl;
    std::cerr << localTimestamp() << " Stopped: " << vpc << "; " << ledger.summary() << std::endl;
    throw ProcessExit{1};
  }
}

}  // namespace trelmark
