#pragma once
// What the parts of the direct road share (its options, plan, rerun checks and
// phases): the spoke it deploys, the run's peers and the NAT gateways it
// found, and the few texts its lines name them with.
#include <string>
#include <vector>

#include "aws/client.h"
#include "lib/direct_road.h"
#include "lib/road_backups.h"
#include "package/files.h"
#include "package/json.h"

namespace trelmark::road {

using direct_road::OptText;

// What the new spoke gateway is deployed with; the subnets of a greenfield
// velox run get their zones once the NAT gateways are backed up.
struct SpokePlan {
  std::string account_name, gw_name, gw_size, region, vpc_id, ferox_mode;
  std::string public_subnet, ha_public_subnet;
  bool subnetsNeedZones = false;
  OptText transit_gw, domain;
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
  std::vector<std::string> privateNatIds;  // left as they are, with their routes
  Json earlier = Json::array();  // temporaries of earlier runs; null once taken over
  Json given = Json::object();   // the shaping options the run goes with, as its record keeps them (givenOptions)

  RunBackups backups() const { return RunBackups(backupdir, vpc); }
  std::string folder() const { return backups().folder(); }
  std::string rtFolder() const { return backups().path("rt"); }
};

bool nonEmpty(const OptText& v);
// The record's name of a road's kind: "greenfield", "replacing" or
// "replace_nat_gw_only".
std::string roadKind(bool greenfield, bool replaceOnly);
// The first address of a NAT gateway's description, as its lines show it.
std::string firstPublicIp(const Json& gateway);
// "NAT gateway <use> <id> on <ip>" of one of the road's temporaries.
std::string temporaryText(const Json& gateway, const std::string& vpc);

// The last line of a road that stopped: "<time> Stopped: <vpc>; <what>", on
// standard error.
void printStopped(const std::string& vpc, const std::string& what);

// An operator's situation found before the first change, not a fault: its
// line alone, status 1. Nothing when `reason` is empty.
void refuseIfAny(const std::string& reason);

// The gateway of that name stands in this VPC on that address: the one a
// run's creation on its own address made, whether or not its reply came.
bool standsOn(const Road& road, const std::string& name, const std::string& ip);

// The spoke attached to another transit gateway than the one this run
// attaches it to (`now`, the controller's transit_gw_name of it): the
// controller refuses a second attachment, so the operator detaches it first.
// The refusal's text, naming that detach; "" where `now` is none or
// `transit`. `attached`: this run had attached it to `transit` already.
std::string attachedElsewhere(const std::string& spoke, const Json& now, const std::string& transit, bool attached);

// The earlier runs' temporaries this run did not take over: after a run
// that took over those in its NAT gateways' subnets, the rest stand in other
// subnets; a run that found no NAT gateways to replace took none. Each is
// named with the tables whose routes use it.
void sayLeftOver(const Road& road, bool tookOver);

// The line that names each route of the VPC left on a NAT gateway that does
// not stand (a temporary deleted by hand since the road, say), with the way
// on; nothing when there is none. A finished road's lines end with it.
void sayRoutesOnNothing(const Road& road);

// The closing look before a road ends 0: each route of the VPC on a NAT
// gateway of `concerned` (the road's own, and those its record shows it
// deleted) that does not stand must be carried by the road's spoke with
// SNAT on (gates::notCarried). Where one is not, its line names each such
// table and what does not carry it, and the road ends with status 1.
void closingLook(const Road& road, const std::vector<std::string>& concerned);

}  // namespace trelmark::road
