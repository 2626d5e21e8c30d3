// The direct road's options, its AWS session and its controller login.
#include "programs/road_options.h"

#include <iostream>

#include "aws/session.h"
#include "package/console.h"
#include "package/exceptions.h"
#include "package/values.h"
#include "programs/argparse.h"

namespace trelmark::road {

// Only a string value counts as given, and any other value gives nullopt. An empty string comes
// back as it is, and nonEmpty then treats it as absent.
OptText option(const Json& ns, const std::string& dest) {
  const Json& v = ns[dest];
  if (v.is_string()) return v.get<std::string>();
  return std::nullopt;
}

// These are thrown as ArgumentError, which runDirectRoad rethrows for the program to report as a
// bad option, before any peer is asked.
void checkOptions(const Json& ns) {
  if (ns["greenfield"].get<bool>()) {
    // The first missing option throws, and the message names all five, so one run reports the
    // whole requirement.
    for (const char* dest : {"account_name", "spoke_gw_name", "spoke_gw_size", "public_subnet", "ha_public_subnet"}) {
      if (!option(ns, dest)) {
        throw argparse::ArgumentError(
            "Specifying --greenfield requires --account-name, --spoke-gw-name, --spoke-gw-size, "
            "--public-subnet and --ha-public-subnet");
      }
    }
    if (nonEmpty(option(ns, "network_domain")) && !nonEmpty(option(ns, "transit_gw"))) {
      throw argparse::ArgumentError("Specifying --greenfield and --network-domain requires --transit-gw");
    }
    // The name becomes the file of the gateway's record.
    direct_road::checkedFileName(*option(ns, "spoke_gw_name"), "spoke gateway name");
  }
  // The VPC id names the backup folder.
  direct_road::checkedVpcOption(*option(ns, "vpc"));
}

// The local static is built once on the first call. Its fifth field, read by sayUnusedOptions as
// keptByReplacing, marks the options a replacing road ignores.
const std::vector<ShapingOption>& shapingOptions() {
  static const std::vector<ShapingOption> options{
      {"greenfield", "--greenfield", true},
      {"replace_nat_gw_only", "--replace-nat-gw-only", true},
      {"fqdn", "--fqdn", true},
      {"velox", "--velox", true},
      {"account_name", "--account-name", false, "account_name", true},
      {"spoke_gw_name", "--spoke-gw-name", false, "gw_name", true},
      {"spoke_gw_size", "--spoke-gw-size", false, "gw_size", true},
      {"public_subnet", "--public-subnet", false, "public_subnet", true},
      {"ha_public_subnet", "--ha-public-subnet", false, "ha_public_subnet", true},
      {"transit_gw", "--transit-gw", false, "transit_gw"},
      {"network_domain", "--network-domain", false, "domain"},
      {"nat_gw_tag", "--nat-gw-tag", false},
      {"region", "--region", false, "region"}};
  return options;
}

void sayUnusedOptions(const Json& ns) {
  std::vector<std::string> unused;
  // Flags count when true and texts when non-empty. For example, --replace-nat-gw-only with --fqdn
  // and --spoke-gw-name gets a line naming both.
  if (ns["replace_nat_gw_only"].get<bool>()) {
    // It deploys no spoke: every option that shapes one is left unread.
    for (const auto& o : shapingOptions()) {
      const std::string dest = o.dest;
      // These four still shape a replace-only run, so they are never reported as unused.
      if (dest == "greenfield" || dest == "replace_nat_gw_only" || dest == "nat_gw_tag" || dest == "region") continue;
      if (o.isFlag ? ns[o.dest] == Json(true) : nonEmpty(option(ns, o.dest))) unused.push_back(o.flag);
    }
    if (!unused.empty())
      printTimestamped("Not used by a --replace-nat-gw-only road, which deploys no spoke gateway: " + joined(unused));
    return;
  }
  // A greenfield road reads every shaping option, so it reports nothing.
  if (ns["greenfield"].get<bool>()) return;
  // A replacing road keeps the spoke it finds, so only the account, name, size and subnet options
  // are unused there.
  for (const auto& o : shapingOptions())
    if (o.keptByReplacing && nonEmpty(option(ns, o.dest))) unused.push_back(o.flag);
  if (unused.empty()) return;
  printTimestamped("Not used by a replacing road, which keeps the spoke's own name, account, size and subnets: " +
                   joined(unused));
}

// Every shaping option gets a key: flags as booleans, texts as a string or null. Two runs' options
// can then be compared key by key.
Json givenOptions(const Json& ns) {
  Json given = Json::object();
  for (const auto& o : shapingOptions()) {
    if (o.isFlag) {
      given[o.dest] = ns[o.dest].get<bool>();
    } else {
      const OptText value = option(ns, o.dest);
      given[o.dest] = value ? Json(*value) : Json(nullptr);
    }
  }
  return given;
}

// Only AWS is asked here. The controller login waits for logIn, which directRoad calls after
// taking the VPC lock.
Road openRoad(const Json& ns) {
  Road road;
  road.greenfield = ns["greenfield"].get<bool>();
  road.fqdn = ns["fqdn"].get<bool>();
  road.replaceOnly = ns["replace_nat_gw_only"].get<bool>();
  road.vpc = *option(ns, "vpc");
  road.backupdir = *option(ns, "backupdir");
  road.region = *option(ns, "region");
  road.given = givenOptions(ns);
  const aws::AwsSession session = aws::AwsSession::fromDefaultChain(*option(ns, "profile"));
  // The account is read through STS before the EC2 client is made, so requireVpc can check that
  // the VPC belongs to this account and region.
  road.account = direct_road::callerAccount(session.client("sts", road.region));
  road.ec2 = session.client("ec2", road.region);
  direct_road::requireVpc(road.ec2, road.vpc, road.account, road.region);
  return road;
}

void logIn(Road& road, const Json& ns) {
  const OptText givenPassword = option(ns, "controller_password");
  // The prompt appears only when no password, or an empty one, was given.
  road.password = nonEmpty(givenPassword) ? *givenPassword : readPassword("Enter Quillvane Controller Password: ");
  const std::string controllerIp = *option(ns, "controller_ip");
  road.user = *option(ns, "controller_user");
  road.url = "https://" + controllerIp + "/v1/api";
  // The CID, with url, user and password, is what standsOn, closingLook and the other controller
  // calls use later.
  road.CID = direct_road::get_quillvane_cid(controllerIp, road.user, road.password);
}

}  // namespace trelmark::road
