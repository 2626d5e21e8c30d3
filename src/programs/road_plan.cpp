// The direct road's plan: what it deploys and the record of its run.
#include "programs/road_plan.h"

#include <utility>
#include <vector>

#include "aws/client.h"
#include "lib/exitgate_backup.h"
#include "lib/spoke.h"
#include "package/console.h"
#include "package/record_members.h"
#include "package/values.h"
#include "programs/road_options.h"

namespace trelmark::road {
namespace {

using R = RoadRecord;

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
  // The new spoke's HA gateway goes where the old one's stands: a spoke
  // without one leaves the road no subnet for it.
  if (hagw.is_null())
    refuseIfAny("spoke gateway " + spoke + " in " + ns["vpc"].get<std::string>() +
                " has no HA gateway (the controller does not know " + spoke +
                "-hagw), and a replacing road deploys the new spoke's HA gateway in the subnet of the old one's: "
                "enable HA on spoke gateway " + spoke + " at the controller, then run the road again");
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
  // The network domain goes through the transit attachment: a spoke on no
  // transit gateway, given none, could not join it (as a greenfield road).
  if (nonEmpty(option(ns, "network_domain")) && !nonEmpty(p.transit_gw))
    refuseIfAny("Specifying --network-domain requires --transit-gw: spoke gateway " + spoke + " in " +
                ns["vpc"].get<std::string>() +
                " is attached to no transit gateway, and the new spoke joins a network domain through its transit "
                "attachment; give --transit-gw, or leave --network-domain out");
  if (nonEmpty(option(ns, "network_domain"))) {
    p.domain = option(ns, "network_domain");
  } else if (gw.contains("domain") && gw["domain"].is_string()) {
    p.domain = gw["domain"].get<std::string>();
  }
  return p;
}

// Every gateway of the old spoke's set, looked at before the first change:
// the road removes the spoke and "<name>-hagw" (disabling HA removes that one
// alone), and the controller deletes a spoke only once its HA gateways are
// gone, so a set with more HA gateways is refused here, naming them.
void refuseLargerSpokeSet(const Road& road) {
  const std::string spoke = road.existing["spoke_to_detach"].get<std::string>();
  std::vector<std::string> beyond;
  for (const auto& name : spoke::setGatewayNames(road.CID, road.url, spoke))
    if (name != spoke && name != spoke + "-hagw") beyond.push_back(name);
  if (beyond.empty()) return;
  refuseIfAny("spoke gateway " + spoke + " in " + road.vpc + " has the HA gateway" +
              (beyond.size() > 1 ? "s " : " ") + joined(beyond) + " beside " + spoke +
              "-hagw: a replacing road removes " + spoke + " and " + spoke +
              "-hagw alone, and the controller deletes a spoke gateway only once its HA gateways are gone; delete " +
              joined(beyond) + " at the controller (rollback does not bring " + (beyond.size() > 1 ? "them" : "it") +
              " back), then run the road again");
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

// The line before it reads "No available NAT gateways" for one as well: this
// one says how many there are.
void sayTooFew(const Road& road, const OptText& tag) {
  printTimestamped("Found " + std::to_string(road.natIds.size()) + " available NAT gateway(s) in " + road.vpc +
                   (nonEmpty(tag) ? " with the tag " + *tag : std::string()) +
                   ": the road needs two");
}

}  // namespace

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

// A mode's run holds the VPC where a spoke set of it carries its egress
// (SNAT on) attached to no transit gateway (the modes attach none; the VPC's
// own spoke is attached): a greenfield road, which deploys the VPC's first
// spoke and deletes its NAT gateways, would take the NAT gateways that run
// recorded and leave its revert nothing to bring back. Refused before any
// change, as the modes refuse on the road's temporaries; the road's own
// gateways (its record shows them created) are its rerun's.
void refuseModesSpokeSet(const Road& road, const std::optional<RoadRecord>& active) {
  std::vector<std::string> carrying;
  for (const auto& [name, info] :
       direct_road::gateways_in_vpc(road.url, road.CID, road.user, road.password, road.vpc)) {
    const Json transit = info.value("transit_gw_name", Json());
    const bool attached = transit.is_string() && !transit.get<std::string>().empty();
    if (snatShown(info) == true && !attached && !(active && active->created(name))) carrying.push_back(name);
  }
  if (carrying.empty()) return;
  refuseIfAny(
      "spoke gateway" + std::string(carrying.size() == 1 ? " " : "s ") + joined(carrying) + " stand" +
      (carrying.size() == 1 ? "s" : "") + " in " + road.vpc +
      " with SNAT on and no transit gateway, carrying its egress: a mode's run (trelmark --yaml_file) deploys "
      "such a set; a greenfield "
      "road deploys the VPC's first spoke gateway and deletes its NAT gateways, which that run recorded; revert "
      "that run first (run trelmark --yaml_file with that run's configuration, adding --revert), then take the "
      "road again; where the VPC's own spoke gateway carries it, take the road without --greenfield");
}

bool planRoad(Road& road, const Json& ns, const std::optional<RoadRecord>& active) {
  // What the spoke will carry: a road that deploys none says nothing of it.
  if (!road.replaceOnly) printTimestamped(road.fqdn ? "Egress FQDN Discovery" : "Single IP SNAT");
  if (!road.replaceOnly && !road.greenfield)
    road.existing = direct_road::get_existing_gw_info(road.url, road.CID, road.user, road.password, road.vpc);
  if (road.greenfield) {
    road.plan = greenfieldPlan(ns);
    refuseModesSpokeSet(road, active);
  } else if (!road.replaceOnly) {
    road.plan = replacingPlan(ns, road.existing);
    refuseLargerSpokeSet(road);
  }
  Json privateOnes = Json::array();
  road.nats = direct_road::get_nat_gws(road.ec2, option(ns, "nat_gw_tag"), road.vpc, &privateOnes);
  for (const auto& g : privateOnes) {
    printTimestamped(exitgate_backup::privateLine(g));
    road.privateNatIds.push_back(needText(g, "NatGatewayId"));
  }
  for (const auto& g : road.nats) road.natIds.push_back(needText(g, "NatGatewayId"));
  // Temporary NAT gateways an earlier, stopped run left: each one in the
  // subnet of the first or second NAT gateway serves this run in its place;
  // the others are named at the end.
  road.earlier = direct_road::road_nat_gws(road.ec2, road.vpc);
  if (road.natIds.size() < 2) {
    printTimestamped("No available NAT gateways found in " + road.vpc);
    sayTooFew(road, option(ns, "nat_gw_tag"));
    sayLeftOver(road, false);
    return false;
  }
  if (!road.replaceOnly && !road.greenfield) direct_road::sayToDetach(road.existing);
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
                                        road.greenfield ? "--spoke-gw-name" : "", replaced,
                                        active && active->rolledBack().empty() ? &*active : nullptr));
  }
  return true;
}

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
  const Json plan = road.replaceOnly ? Json::object() : planRecord(road.plan, road.fqdn, oldSpoke);
  if (earlier) {
    // The run goes on: its backups named, gateways created and options kept.
    RoadRecord record = *earlier;
    record.replan(planned, plan);
    return record;
  }
  RoadRecord record(road.folder(), road.vpc, aws::uuid4(), roadKind(road.greenfield, road.replaceOnly), planned, plan);
  // What a rerun runs with where its command leaves an option out.
  record.stage("options", road.given);
  record.stage("changed", false);
  // Each backup is named before the change that follows it.
  record.stage("format", 2);
  return record;
}

}  // namespace trelmark::road
