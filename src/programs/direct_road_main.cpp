#include "programs/direct_road_main.h"

#include <iostream>

#include "aws/session.h"
#include "lib/aws.h"
#include "lib/sharedkit.h"
#include "lib/direct_road.h"
#include "lib/ec2_change.h"
#include "lib/exitgate_backup.h"
#include "lib/nat_routes.h"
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

int directRoad(const Json& ns, RoadLedger& ledger) {
  const bool greenfield = ns["greenfield"].get<bool>();
  const bool fqdn = ns["fqdn"].get<bool>();
  const bool replaceOnly = ns["replace_nat_gw_only"].get<bool>();
  const std::string vpc = *option(ns, "vpc");
  const std::string backupdir = *option(ns, "backupdir");
  const std::string controllerIp = *option(ns, "controller_ip");
  const std::string user = *option(ns, "controller_user");
  const std::string region = *option(ns, "region");

  if (greenfield) {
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
  }
  // The VPC id names the backup folder.
  direct_road::checkedFileName(vpc, "VPC id");
  const aws::AwsSession session = aws::AwsSession::fromDefaultChain(*option(ns, "profile"));
  const std::string account = direct_road::callerAccount(session.client("sts", region));
  const aws::AwsClientPtr ec2 = session.client("ec2", region);
  // A VPC of another region or account is not one whose NAT gateways are
  // gone: the run stops before the controller, any backup or any change.
  direct_road::requireVpc(ec2, vpc, account, region);
  // One run at a time per VPC on this machine, whatever its road, before the
  // password is asked for.
  const VpcLock vpcLock(account, vpc);

  const OptText givenPassword = option(ns, "controller_password");
  const std::string password =
      nonEmpty(givenPassword) ? *givenPassword : readPassword("Enter Quillvane Controller Password: ");

  const std::string url = "https://" + controllerIp + "/v1/api";
  const std::string CID = direct_road::get_quillvane_cid(controllerIp, user, password);

  printTimestamped(fqdn ? "Egress FQDN Discovery" : "Single IP SNAT");

  Json existing = nullptr;
  if (!replaceOnly && !greenfield) existing = direct_road::get_existing_gw_info(url, CID, user, password, vpc);
  SpokePlan plan;
  if (greenfield) {
    plan = greenfieldPlan(ns);
  } else if (!replaceOnly) {
    plan = replacingPlan(ns, existing);
  }

  const Json existing_nat_gws = direct_road::get_nat_gws(ec2, option(ns, "nat_gw_tag"), vpc);
  std::vector<std::string> existing_nat_gw_ids;
  for (const auto& g : existing_nat_gws) existing_nat_gw_ids.push_back(needText(g, "NatGatewayId"));
  // Temporary NAT gateways an earlier, stopped run left: each one in the
  // subnet of the first or second NAT gateway serves this run in its place;
  // the others are named at the end.
  Json earlier = direct_road::road_nat_gws(ec2, vpc);
  const auto sayLeftOver = [&] {
    std::vector<std::string> names;
    for (const auto& g : earlier)
      if (!g.is_null())
        names.push_back("NAT gateway " + direct_road::roadUse(g, vpc) + " " + needText(g, "NatGatewayId") + " on " +
                        firstPublicIp(g));
    if (!names.empty())
      printTimestamped("Left in place from an earlier run, in another subnet: " + commaJoined(names));
  };
  if (existing_nat_gw_ids.size() < 2) {
    printTimestamped("No available NAT gateways found in " + vpc);
    sayLeftOver();
    return 0;
  }

  // One process at a time changes the VPC through its backup folder.
  FolderLock lock(joinPath(backupdir, vpc));
  ledger.rtFolder = joinPath(joinPath(backupdir, vpc), "rt");

  Json temp[2];
  int toCreate = 0;
  for (int i = 0; i < 2; ++i) {
    const std::string subnet = needText(existing_nat_gws[i], "SubnetId");
    for (auto& g : earlier) {
      if (g.is_null() || g.value("SubnetId", Json()) != Json(subnet)) continue;
      temp[i] = g;
      g = nullptr;
      break;
    }
    if (temp[i].is_null()) {
      ++toCreate;
    } else {
      const std::string use = "temp-gw" + std::to_string(i + 1);
      printTimestamped("Taking over NAT gateway " + needText(temp[i], "NatGatewayId") + " of an earlier run as " + use);
      ledger.addGateway(use, temp[i], nullptr);
    }
  }
  // The account must have room for the new addresses before the first change.
  if (toCreate > 0) Common::checkEipUsage(ec2, toCreate);

  // Temporary NAT gateways in the subnets of the first two, each on an
  // Elastic IP tagged for this run, so that no address is allocated twice
  // and none is left behind unused.
  const std::string runId = aws::uuid4();
  try {
    for (int i = 0; i < 2; ++i) {
      if (!temp[i].is_null()) continue;
      const std::string use = "temp-gw" + std::to_string(i + 1);
      ledger.changed = true;
      const Json address = direct_road::allocate_address(ec2, vpc, runId, use);
      ledger.addresses.push_back(address);
      const std::string allocation = needText(address, "AllocationId");
      const Json tags = Json::array({Json{{"Key", "Name"}, {"Value", use}},
                                     Json{{"Key", direct_road::kAddressTag},
                                          {"Value", direct_road::roadTagValue(vpc, runId, use)}}});
      temp[i] = direct_road::create_nat_gateway(ec2, vpc, needText(existing_nat_gws[i], "SubnetId"), allocation, tags);
      ledger.addGateway(use, temp[i], address);
    }
    const std::string temp1 = needText(temp[0], "NatGatewayId"), temp2 = needText(temp[1], "NatGatewayId");
    printTimestamped("Waiting for NAT gateways " + temp1 + " & " + temp2 + " to be available");
    exitgate_backup::awaitAvailable(ec2, {temp1, temp2});
  } catch (const std::exception&) {
    // A failed start releases the addresses that nothing uses; the last line
    // names those it could not.
    try {
      ledger.forget(direct_road::release_unused_addresses(ec2, vpc));
    } catch (const std::exception& e) {
      printTimestamped("Could not release the unused Elastic IPs (" + std::string(e.what()) + ")");
    }
    throw;
  }
  ledger.forget(direct_road::release_unused_addresses(ec2, vpc));
  const std::string temp1 = needText(temp[0], "NatGatewayId"), temp2 = needText(temp[1], "NatGatewayId");

  // Every NAT gateway's routes move before any is deleted: the second's to
  // temp-gw2, all others' to temp-gw1.
  const std::string rtFolder = ledger.rtFolder;
  const Json tables = routeTablesOf(ec2, vpc);
  ledger.changed = ledger.routesMoved = true;
  for (size_t i = 0; i < existing_nat_gw_ids.size(); ++i)
    direct_road::update_routes_to_new_exitgate(tables, existing_nat_gw_ids[i], i == 1 ? temp2 : temp1, rtFolder, ec2);

  // Every NAT gateway is backed up before any is deleted: the rollback
  // re-creates them from these files.
  const std::string natFolder = backupdir + "/" + vpc + "/exitgate/";
  for (const auto& id : existing_nat_gw_ids) {
    direct_road::backup_exitgate(id, natFolder, ec2);
    ledger.backedUp = true;
  }

  std::vector<std::string> eip_list;
  for (const auto& id : existing_nat_gw_ids) {
    eip_list.push_back(publicIpOfAvailable(ec2, id));
    // A route that came back since the move (a Terraform apply) would lose
    // its egress: the road stops with status 1 and the gateway stays.
    nat_routes::requireUnused(ec2, vpc, id);
    printTimestamped("Deleting existing NAT gateway " + id);
    ec2_change::call(ec2, "DeleteNatGateway", Json{{"NatGatewayId", id}});
  }
  // The addresses are free for the spoke gateways only once the deletions end.
  printTimestamped("Waiting for NAT gateways " + listForm(existing_nat_gw_ids) + " to be deleted");
  waitNatGatewayDeleted(*ec2, Json{{"NatGatewayIds", existing_nat_gw_ids}});
  printTimestamped("Saving EIPs " + listForm(eip_list));

  if (replaceOnly) {
    sayLeftOver();
    return 0;
  }

  if (!greenfield) {
    const std::string spoke = existing["spoke_to_detach"].get<std::string>();
    direct_road::backup_spoke_gw(url, CID, user, password, spoke, backupdir + "/" + vpc + "/gw/");
    // A spoke attached to no transit gateway has nothing to detach from.
    const Json& transit = existing["transit_to_detach_from"];
    if (transit.is_string() && !transit.get<std::string>().empty())
      direct_road::detach_spoke_from_transit_gw(url, CID, user, password, spoke, transit.get<std::string>());
    direct_road::disable_spoke_ha(url, CID, user, password, spoke);
    direct_road::delete_existing_spoke(url, CID, user, password, spoke);
  }

  const std::string eip = eip_list[0], ha_eip = eip_list[1];
  if (plan.subnetsNeedZones) {
    const std::string zoneFolder = joinPath(joinPath(backupdir, vpc), "exitgate");
    plan.ha_public_subnet += "~~" + zoneOf(ha_eip, zoneFolder, ec2);
    plan.public_subnet += "~~" + zoneOf(eip, zoneFolder, ec2);
  }

  if (greenfield)
    direct_road::backup_greenfield_spoke(Json{{"gw_name", plan.gw_name}, {"account_name", plan.account_name},
                                              {"public_subnet", plan.public_subnet},
                                              {"ha_public_subnet", plan.ha_public_subnet}, {"eip", eip},
                                              {"ha_eip", ha_eip}},
                                         backupdir + "/" + vpc + "/greenfield/");
  direct_road::create_spoke_gw(url, CID, user, password, plan.account_name, plan.gw_name, plan.gw_size,
                               plan.public_subnet, plan.vpc_id, plan.region, eip, plan.ferox_mode);
  direct_road::enable_spoke_ha(url, CID, user, password, plan.account_name, plan.gw_name, plan.ha_public_subnet,
                               ha_eip);
  if (fqdn) {
    direct_road::enable_egress_fqdn_discovery(url, CID, user, password, plan.gw_name);
  } else {
    direct_road::enable_single_ip_snat(url, CID, user, password, plan.account_name, plan.gw_name);
  }

  direct_road::prompt_attach_spoke();

  const Json fresh = routeTablesOf(ec2, vpc);
  direct_road::delete_rfc1918_routes(fresh, backupdir, vpc, ec2);
  direct_road::disable_vgw_propagation(fresh, ec2, rtFolder);

  if (nonEmpty(plan.transit_gw))
    direct_road::attach_spoke_to_transit_gw(url, CID, user, password, plan.gw_name, *plan.transit_gw);
  if (nonEmpty(plan.domain)) direct_road::attach_spoke_to_domain(url, CID, user, password, plan.gw_name, *plan.domain);
  sayLeftOver();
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
