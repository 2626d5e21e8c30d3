// The spoke library's module functions: each takes the session id and the
// endpoint from its caller. The commands and mementos are in spoke_cmd.cpp.
#include "lib/spoke.h"

#include <algorithm>

#include "lib/gate_point.h"
#include "lib/sharedkit.h"
#include "lib/spoke_util.h"
#include "package/Globals.h"
#include "package/exceptions.h"
#include "package/logging.h"
#include "package/values.h"

namespace trelmark {

namespace spoke_util {

logging::Logger& log() { return logging::getLogger("trelmark.lib.spoke"); }

Json opt(const OptText& v) { return v ? Json(*v) : Json(nullptr); }

std::string txt(const OptText& v) { return v ? *v : "None"; }

std::string v1Url() { return "https://" + Globals::controller_ip + "/v1/api"; }

std::string v2Url() { return "https://" + Globals::controller_ip + "/v2/api"; }

bool hasName(const Json& record) {
  return record.is_object() && record.contains("gw_name") && record["gw_name"].is_string() &&
         !record["gw_name"].get<std::string>().empty();
}

}  // namespace spoke_util

using namespace spoke_util;

namespace {

Json post(const std::string& url, const Json& fields) { return postControllerForm(url, fields); }

// A deployment or removal: the controller answers when it is done, which
// can take many minutes, so the wait logs its progress.
Json postAndWait(const std::string& url, const Json& fields, const std::string& what) {
  return postControllerForm(url, fields, what);
}

// A reply member for a log line: None when the reply lacks it.
std::string member(const Json& reply, const char* key) {
  if (!reply.is_object() || !reply.contains(key)) return "None";
  return replyText(reply[key]);
}

void resultLine(const Json& reply) {
  log().info("  Returned: " + member(reply, "return") + "  Result: " + member(reply, "results"));
}

[[noreturn]] void refusedChange(const std::string& action, const OptText& gw) {
  throw ControllerError("the controller refused " + action + " for spoke gateway " + txt(gw));
}

Json fields2(const std::string& CID, const std::string& action) {
  Json f = Json::object();
  f["CID"] = CID;
  f["action"] = action;
  return f;
}

Json spokeRecord(const Json& s) {
  Json r = Json::object();
  r["gw_private_ip"] = s.at("private_ip");
  r["gw_name"] = s.at("gw_name");
  r["gw_public_ip"] = s.at("public_ip");
  r["gw_subnet_id"] = s.at("gw_subnet_id");
  r["gw_subnet_cidr"] = s.at("public_subnet");
  return r;
}

// First summary of the listing for one gateway name, or null.
Json firstSummary(const std::string& CID, const std::string& url, const OptText& gw_name) {
  Json reply = spoke::list_gateway_info(url, CID, "", "no", gw_name).json();
  if (reply.is_object() && reply.value("return", Json(false)) == Json(true) && reply.contains("results") &&
      reply["results"].is_array() && !reply["results"].empty()) {
    return reply["results"][0];
  }
  return nullptr;
}

// The gateway look-up of the creating functions: a summary of another VPC's
// gateway of that name is not this set's.
Json lookUpSpoke(const std::string& CID, const std::string& url, const OptText& gw_name, const OptText& subnet_cidr,
                 const OptText& vpc, const Json& fallback) {
  Json summary = firstSummary(CID, url, gw_name);
  if (summary.is_null() || !spoke::gatewayOfVpc(CID, url, summary, vpc.value_or(""))) return fallback;
  return spoke::getSpokeInfo(summary, subnet_cidr.value_or(""));
}

// After a creation: the record the look-up found, or, when it found none,
// the failure of the creation, with the controller's text when it refused.
Json createdOrFailure(const Json& found, const Json& reply, bool accepted, const OptText& spoke_gw_name) {
  if (hasName(found)) return found;
  std::string why = "Spoke gateway " + txt(spoke_gw_name) + " creation failure";
  if (accepted) throw QuillvaneRollbackException(why);
  // A refusal the same request meets again (an address another gateway
  // holds, say): its way on names what to mend first.
  throw LastingRollbackException(why + ": " + failureReason(reply), "mend what the controller refused");
}

Json nameOnly(const Json& name) { return Json{{"gw_name", name}}; }

// A deployment on a given Elastic IP, right before its request: the address
// is the account's and nothing holds it but the gateway of the set in that
// subnet (one whose creation's reply was lost stands on it already).
void passDeployAddress(const std::string& CID, const std::string& url, const std::string& set,
                       const OptText& subnet_cidr, const OptText& vpc, const OptText& eip) {
  if (!eip || eip->empty() || Globals::dry_run) return;
  gate_point::passAddresses(
      {"spoke gateway " + set + " in " + txt(subnet_cidr), {}, {*eip}, vpc.value_or(""), nullptr, "run",
       "rerun " + Globals::trelmarkCommand("") + ", or revert the run: " + Globals::trelmarkCommand(" --revert"), false,
       [&](const Json& address) {
         const Json own = spoke::gatewayOfSetIn(CID, url, set, subnet_cidr.value_or(""), vpc.value_or(""));
         const Json ip = own.value("gw_public_ip", Json()), privateIp = own.value("gw_private_ip", Json());
         return ip == address.value("PublicIp", Json()) &&
                (!privateIp.is_string() || !address.contains("PrivateIpAddress") ||
                 privateIp == address["PrivateIpAddress"]);
       }});
}

// Names of the listing of list_primary_and_ha_spoke_gateways, in order, or
// none when the listing failed (after the judge's error line).
std::optional<std::vector<std::string>> tryListedSpokeNames(const std::string& CID, const std::string& url,
                                                            bool exitOnFailure) {
  Json reply = post(url, fields2(CID, "list_primary_and_ha_spoke_gateways"));
  if (exitOnFailure) {
    handleControllerApiFailureAndExit(reply);
  } else if (!handleControllerApiFailure(reply)) {
    return std::nullopt;
  }
  std::vector<std::string> names;
  if (!reply["results"].is_array()) return names;
  for (const auto& e : reply["results"])
    if (e.is_object() && e.contains("name") && e["name"].is_string()) names.push_back(e["name"].get<std::string>());
  return names;
}

// The listing; ends the process when it fails.
std::vector<std::string> listedSpokeNames(const std::string& CID, const std::string& url) {
  return *tryListedSpokeNames(CID, url, true);
}

// The primary's own summary, which lists the HA gateways of its set. Only
// these belong to the set: another set's name may well begin with the
// primary's. The caller knows the primary exists, so a listing that fails or
// does not show it is an error: read as "no HA gateways" it would make a
// rerun duplicate them and an undo leave them behind.
Json primarySummary(const std::string& CID, const std::string& url, const std::string& primary) {
  Json reply = spoke::list_gateway_info(url, CID, "", "no", primary).json();
  if (!handleControllerApiFailure(reply) || !reply["results"].is_array()) {
    throw ControllerError("cannot list the HA gateways of spoke gateway " + primary);
  }
  for (const auto& summary : reply["results"])
    if (summary.is_object() && summary.value("gw_name", Json()) == Json(primary)) return summary;
  throw ControllerError("the controller's summary of spoke gateway " + primary + " does not show it");
}

// Names of the HA gateways that a primary's summary lists.
std::vector<std::string> haNamesIn(const Json& summary) {
  std::vector<std::string> out;
  if (!summary.contains("hagw_details_list") || !summary["hagw_details_list"].is_array()) return out;
  for (const auto& ha : summary["hagw_details_list"])
    if (ha.is_object() && ha.contains("gw_name") && ha["gw_name"].is_string())
      out.push_back(ha["gw_name"].get<std::string>());
  return out;
}

// Members of the set in listing order: the primary and its own HA gateways.
std::vector<std::string> setMembers(const std::vector<std::string>& listed, const std::string& primary,
                                    const std::vector<std::string>& haNames) {
  std::vector<std::string> out;
  for (const auto& n : listed)
    if (n == primary || std::find(haNames.begin(), haNames.end(), n) != haNames.end()) out.push_back(n);
  return out;
}

// After a refused deletion: true when the listing shows the gateway is gone,
// deleted by an earlier, interrupted attempt. A listing that fails cannot tell.
bool noLongerListed(const std::string& CID, const std::string& url, const OptText& spoke_gw_name) {
  if (!spoke_gw_name) return false;
  auto listed = tryListedSpokeNames(CID, url, false);
  if (!listed || std::find(listed->begin(), listed->end(), *spoke_gw_name) != listed->end()) return false;
  log().info("  spoke gateway " + *spoke_gw_name + " is gone already");
  return true;
}

// After a reply that does not accept an undo's change to a gateway: true
// when the listing shows the gateway gone already, which is no failure of
// the undo (said as information); otherwise the refusal is logged as the
// error it is, and false.
bool goneAlready(const Json& reply, const std::string& CID, const std::string& url, const OptText& spoke_gw_name) {
  return noLongerListed(CID, url, spoke_gw_name) || handleControllerApiFailure(reply);
}

// Sends the deletion; true when done (or the gateway is already gone).
bool deleteHsSpokeChecked(const std::string& CID, const std::string& url, const OptText& spoke_gw_name) {
  Json f = fields2(CID, "delete_multicloud_gateway");
  f["gw_name"] = opt(spoke_gw_name);
  if (Globals::dry_run) {
    Globals::dry_run_would.snatOff.insert(txt(spoke_gw_name));
    return true;
  }
  gate_point::pass({gate_point::EgressDown::SpokeDeleted, txt(spoke_gw_name)});
  Json reply = postAndWait(url, f, "spoke gateway " + txt(spoke_gw_name) + " to be deleted");
  if (controllerAccepted(reply)) {
    log().info("  " + replyText(reply));
    return true;
  }
  return goneAlready(reply, CID, url, spoke_gw_name);
}

// The new HA gateway in the subnet, from a summary that is the HA gateway's
// own or its primary's (with its HA list), in `vpc`: never the primary
// itself, nor another HA gateway when the controller named the new one.
Json newHaGatewayIn(const std::string& CID, const std::string& url, const Json& summary, const OptText& subnet_cidr,
                    const OptText& spoke_gw_name, const OptText& newName, const OptText& vpc) {
  if (summary.is_null() || !spoke::gatewayOfVpc(CID, url, summary, vpc.value_or(""))) return nameOnly(nullptr);
  Json found = spoke::getSpokeInfo(summary, subnet_cidr.value_or(""));
  bool isPrimary = hasName(found) && spoke_gw_name && found["gw_name"] == Json(*spoke_gw_name);
  bool isOther = hasName(found) && newName && found["gw_name"] != Json(*newName);
  if (!isPrimary && !isOther) return found;
  if (summary.contains("hagw_details_list") && summary["hagw_details_list"].is_array()) {
    for (const auto& ha : summary["hagw_details_list"]) {
      if (ha.value("public_subnet", Json()) != Json(subnet_cidr.value_or(""))) continue;
      if (spoke_gw_name && ha.value("gw_name", Json()) == Json(*spoke_gw_name)) continue;
      if (newName && ha.value("gw_name", Json()) != Json(*newName)) continue;
      return spokeRecord(ha);
    }
  }
  return nameOnly(nullptr);
}

}  // namespace

namespace spoke {

OtherVpcGateway::OtherVpcGateway(const std::string& gw_name_, const std::string& holder_, const std::string& vpc)
    : ControllerError("spoke gateway " + gw_name_ + " stands in " + holder_ + ", not in " + vpc),
      gw_name(gw_name_),
      holder(holder_) {}

std::optional<std::string> vpcOfGateway(const std::string& CID, const std::string& controller_api_url,
                                        const Json& record) {
  if (record.is_object() && record.contains("vpc_id") && record["vpc_id"].is_string())
    return record["vpc_id"].get<std::string>();
  if (!hasName(record)) throw std::invalid_argument("a gateway record without a name: " + replyText(record));
  const std::string name = record["gw_name"].get<std::string>();
  return vpcHoldingGateway(name, gatewayInfoReply(CID, controller_api_url, name),
                           [&] { return tryListedSpokeNames(CID, controller_api_url, false); });
}

bool gatewayOfVpc(const std::string& CID, const std::string& controller_api_url, const Json& record,
                  const std::string& vpc) {
  const auto holder = vpcOfGateway(CID, controller_api_url, record);
  return holder && gatewayInVpc(Json{{"vpc_id", *holder}}, vpc);
}

void refuseOtherVpcsGateway(const std::string& CID, const std::string& controller_api_url, const Json& record,
                            const std::string& vpc) {
  const auto holder = vpcOfGateway(CID, controller_api_url, record);
  if (holder && !gatewayInVpc(Json{{"vpc_id", *holder}}, vpc))
    throw OtherVpcGateway(record["gw_name"].get<std::string>(), *holder, vpc);
}

Json getSpokeInfo(const Json& info, const std::string& subnet_cidr) {
  if (info.at("public_subnet") == Json(subnet_cidr)) return spokeRecord(info);
  if (!info.contains("hagw_details_list")) return nameOnly(nullptr);
  for (const auto& ha : info["hagw_details_list"])
    if (ha.at("public_subnet") == Json(subnet_cidr)) return spokeRecord(ha);
  return nameOnly(nullptr);
}

Json gatewayOfSetIn(const std::string& CID, const std::string& controller_api_url, const std::string& spoke_gw_name,
                    const std::string& subnet_cidr, const std::string& vpc) {
  // A controller may refuse to summarise a name it does not know: ask for the
  // set's summary only once the listing shows its primary.
  auto listed = tryListedSpokeNames(CID, controller_api_url, false);
  if (!listed) throw ControllerError("cannot list the spoke gateways to look for " + spoke_gw_name);
  if (std::find(listed->begin(), listed->end(), spoke_gw_name) == listed->end()) return nameOnly(nullptr);
  Json reply = list_gateway_info(controller_api_url, CID, "", "no", spoke_gw_name).json();
  if (!handleControllerApiFailure(reply) || !reply["results"].is_array())
    throw ControllerError("cannot list the spoke gateways of " + spoke_gw_name);
  for (const auto& summary : reply["results"]) {
    if (summary.is_object() && summary.value("gw_name", Json()) == Json(spoke_gw_name))
      return gatewayOfVpc(CID, controller_api_url, summary, vpc) ? getSpokeInfo(summary, subnet_cidr)
                                                                 : nameOnly(nullptr);
  }
  throw ControllerError("the controller's summary of spoke gateway " + spoke_gw_name + " does not show it");
}

ControllerResponse list_gateway_info(const std::string& api_endpoint_url, const std::string& CID,
                                     const std::string& vpc_access_account_name, const std::string& acx_gw_only,
                                     const OptText& gw_name, const std::string& keyword_for_log) {
  Json payload = Json::object();
  payload["action"] = "list_vpcs_summary";
  payload["CID"] = CID;
  payload["account_name"] = vpc_access_account_name;
  payload["acx_gw_only"] = acx_gw_only;
  payload["gateway_name"] = opt(gw_name);
  return _send_quillvane_api(api_endpoint_url, "GET", payload, keyword_for_log, "    ");
}

std::vector<std::string> listedGatewayNames(const std::string& CID, const std::string& controller_api_url) {
  auto listed = tryListedSpokeNames(CID, controller_api_url, false);
  if (!listed) throw ControllerError("cannot list the spoke gateways");
  return *listed;
}

std::vector<std::string> setGatewayNames(const std::string& CID, const std::string& controller_api_url,
                                         const std::string& name) {
  Json reply = post(controller_api_url, fields2(CID, "list_primary_and_ha_spoke_gateways"));
  if (!handleControllerApiFailure(reply)) throw ControllerError("cannot list the spoke gateways of " + name);
  const Json listed = reply["results"].is_array() ? reply["results"] : Json::array();
  // An HA gateway's name stands for its set: the controller summarises a set
  // only under its primary's name.
  std::string primary = name;
  for (const auto& e : listed)
    if (e.is_object() && e.value("name", Json()) == Json(name) && e.value("primary_gw_name", Json()).is_string() &&
        !e["primary_gw_name"].get<std::string>().empty())
      primary = e["primary_gw_name"].get<std::string>();
  const bool primaryListed = std::any_of(listed.begin(), listed.end(), [&](const Json& e) {
    return e.is_object() && e.value("name", Json()) == Json(primary);
  });
  const std::vector<std::string> has =
      primaryListed ? haNamesIn(primarySummary(CID, controller_api_url, primary)) : std::vector<std::string>{};
  std::vector<std::string> out;
  for (const auto& e : listed) {
    if (!e.is_object() || !e.contains("name") || !e["name"].is_string()) continue;
    const std::string name = e["name"].get<std::string>();
    if (name == primary || e.value("primary_gw_name", Json()) == Json(primary) ||
        std::find(has.begin(), has.end(), name) != has.end())
      out.push_back(name);
  }
  return out;
}

Json getSubnetWithSpokeGw(const std::string& CID, const std::string& controller_api_url,
                          const std::vector<std::string>& gw_names) {
  // Judged by its own rule, not the shared judge: the one error line holds the reply.
  return subnetsOfGateways(CID, controller_api_url, gw_names, GatewayInfoFailure::SkipAny);
}

void changeSpokeSize(const std::string& CID, const std::string& controller_api_url, const std::string& spoke_gw_name,
                     const OptText& spoke_gw_size) {
  log().info("- Set spoke gateway " + spoke_gw_name + " to " + txt(spoke_gw_size) + Globals::dryRunMark());
  Json look = fields2(CID, "get_gateway_info");
  look["gateway_name"] = spoke_gw_name;
  ControllerResponse lookResponse = sendControllerRequest(controller_api_url, "GET", look, FieldsIn::Query);
  if (Globals::dry_run) return;
  Json info = lookResponse.json();
  if (!handleControllerApiFailure(info)) {
    throw ControllerError("cannot read the size of spoke gateway " + spoke_gw_name);
  }
  if (!info["results"].is_object() || !info["results"].contains("vpc_size")) {
    throw ControllerError("the controller gave no size for spoke gateway " + spoke_gw_name);
  }
  if (info["results"]["vpc_size"] == opt(spoke_gw_size)) {
    log().info("  no need to resize,  " + spoke_gw_name + " instance size is already set to " + txt(spoke_gw_size));
    return;
  }
  Json f = fields2(CID, "change_span_rating");
  f["gw_name"] = spoke_gw_name;
  f["gw_size"] = opt(spoke_gw_size);
  Json reply = postAndWait(controller_api_url, f, "spoke gateway " + spoke_gw_name + " to be resized");
  bool ok = handleControllerApiFailure(reply);
  resultLine(reply);
  if (!ok) refusedChange("change_span_rating", spoke_gw_name);
}

// After a refused creation of a classic spoke gateway (primary) or of its HA
// gateway: true when the set already has that gateway in the subnet, left by
// an earlier run that stopped after making it.
namespace {
bool leftByEarlierRun(const std::string& CID, const std::string& url, const OptText& spoke_gw_name,
                      const OptText& subnet_cidr, const OptText& vpc, bool primary) {
  if (!spoke_gw_name || !subnet_cidr) return false;
  Json found = gatewayOfSetIn(CID, url, *spoke_gw_name, *subnet_cidr, vpc.value_or(""));
  if (!hasName(found) || (found["gw_name"] == Json(*spoke_gw_name)) != primary) return false;
  log().info("  spoke gateway " + found["gw_name"].get<std::string>() + " already stands in " + *subnet_cidr);
  return true;
}
}  // namespace

void deployClassicSpoke(const std::string& CID, const std::string& controller_api_url, const OptText& account_name,
                        const OptText& spoke_gw_name, const OptText& spoke_gw_size, const OptText& vpc,
                        const OptText& region, const std::vector<ExitGateInfo>& exitGateInfos) {
  if (exitGateInfos.empty()) {
    throw std::invalid_argument("no NAT-gateway record gives a subnet for spoke gateway " + txt(spoke_gw_name));
  }
  std::vector<OptText> cidrs;
  for (const auto& r : exitGateInfos) cidrs.push_back(r.subnet_cidr);
  OptText size = spoke_gw_size ? spoke_gw_size : exitGateInfos.front().span_rating;

  log().info("- Deploy spoke gateway " + txt(spoke_gw_name) + " in " + txt(cidrs[0]) + Globals::dryRunMark());
  if (Globals::dry_run) Globals::dry_run_would.deployed.insert(txt(spoke_gw_name));
  if (!Globals::dry_run) {
    Json f = fields2(CID, "create_spoke_gw");
    f["account_name"] = opt(account_name);
    f["gw_name"] = opt(spoke_gw_name);
    f["gw_size"] = opt(size);
    f["public_subnet"] = opt(cidrs[0]);
    f["vpc_id"] = opt(vpc);
    f["region"] = opt(region);
    f["cloud_type"] = 1;
    f["reuse_eip"] = "off";
    Json reply = postAndWait(controller_api_url, f, "spoke gateway " + txt(spoke_gw_name) + " to be deployed");
    if (handleControllerApiFailure(reply)) {
      resultLine(reply);
    } else if (!leftByEarlierRun(CID, controller_api_url, spoke_gw_name, cidrs[0], vpc, true)) {
      throw ProcessExit{1};
    }
  }
  if (cidrs.size() >= 2) {
    log().info("- Enable HA on spoke gateway " + txt(spoke_gw_name) + " in " + txt(cidrs[1]) + Globals::dryRunMark());
    if (!Globals::dry_run) {
      Json f = fields2(CID, "enable_spoke_ha");
      f["account_name"] = opt(account_name);
      f["gw_name"] = opt(spoke_gw_name);
      f["public_subnet"] = opt(cidrs[1]);
      Json reply = postAndWait(controller_api_url, f, "HA of spoke gateway " + txt(spoke_gw_name) + " to be deployed");
      if (handleControllerApiFailure(reply)) {
        resultLine(reply);
      } else if (!leftByEarlierRun(CID, controller_api_url, spoke_gw_name, cidrs[1], vpc, false)) {
        throw ProcessExit{1};
      }
    }
  }
}

void deleteSpoke(const std::string& CID, const std::string& controller_api_url, const OptText& spoke_gw_name) {
  log().info("- Disable HA on spoke gateway " + txt(spoke_gw_name) + Globals::dryRunMark());
  if (!Globals::dry_run) {
    gate_point::pass({gate_point::EgressDown::SpokeDeleted, txt(spoke_gw_name)});
    Json f = fields2(CID, "disable_spoke_ha");
    f["gw_name"] = opt(spoke_gw_name);
    Json reply = postAndWait(controller_api_url, f, "HA of spoke gateway " + txt(spoke_gw_name) + " to be removed");
    // A refusal here (no HA, or HA gone in an earlier attempt) does not stop
    // the deletion, whose own reply tells whether anything failed.
    if (controllerAccepted(reply))
      log().info("  " + replyText(reply));
    else
      log().info("  HA of spoke gateway " + txt(spoke_gw_name) + " not disabled (" + failureReason(reply) +
                 "); the deletion goes on");
  }
  log().info("- Delete existing spoke gateway " + txt(spoke_gw_name) + Globals::dryRunMark());
  if (!Globals::dry_run) {
    Json f = fields2(CID, "delete_container");
    f["cloud_type"] = 1;
    f["gw_name"] = opt(spoke_gw_name);
    Json reply = postAndWait(controller_api_url, f, "spoke gateway " + txt(spoke_gw_name) + " to be deleted");
    if (controllerAccepted(reply)) {
      log().info("  " + replyText(reply));
    } else if (!goneAlready(reply, CID, controller_api_url, spoke_gw_name)) {
      refusedChange("delete_container", spoke_gw_name);
    }
  }
}

Json deployPrimaryHsSpoke(const std::string& CID, const std::string& controller_api_url, const OptText& account_name,
                          const OptText& spoke_gw_name, const OptText& gw_size, const OptText& vpc,
                          const OptText& region, const OptText& subnet_cidr, const OptText& eip, const OptText& tag) {
  log().info("- Deploy primary spoke " + txt(spoke_gw_name) + " with " + txt(gw_size) + " in subnet " +
             txt(subnet_cidr) + Globals::dryRunMark());
  Json f = fields2(CID, "create_multicloud_primary_gateway");
  f["cloud_type"] = 1;
  f["account_name"] = opt(account_name);
  f["vpc_id"] = opt(vpc);
  f["vpc_region"] = opt(region);
  f["gw_name"] = opt(spoke_gw_name);
  f["gw_size"] = opt(gw_size);
  f["gw_subnet"] = opt(subnet_cidr);
  f["eip"] = opt(eip);
  f["tag"] = opt(tag);
  if (!Globals::dry_run) {
    passDeployAddress(CID, controller_api_url, txt(spoke_gw_name), subnet_cidr, vpc, eip);
    Json reply = postAndWait(controller_api_url, f, "spoke gateway " + txt(spoke_gw_name) + " to be deployed");
    const bool accepted = handleControllerApiFailure(reply);
    resultLine(reply);
    // The look-up decides: a primary of this VPC left by an earlier run
    // counts as created, another VPC's never.
    return createdOrFailure(lookUpSpoke(CID, controller_api_url, spoke_gw_name, subnet_cidr, vpc, nameOnly(nullptr)),
                            reply, accepted, spoke_gw_name);
  }
  Globals::dry_run_would.deployed.insert(txt(spoke_gw_name));
  return lookUpSpoke(CID, controller_api_url, spoke_gw_name, subnet_cidr, vpc, nameOnly(opt(spoke_gw_name)));
}

Json deployHaHsSpoke(const std::string& CID, const std::string& controller_api_url, const OptText& spoke_gw_name,
                     const OptText& gw_size, const OptText& subnet_cidr, const OptText& eip, const OptText& ha_gw_name,
                     const OptText& tag, const OptText& vpc) {
  log().info("- Deploy HS Spoke with " + txt(gw_size) + " in subnet " + txt(subnet_cidr) + Globals::dryRunMark());
  Json f = fields2(CID, "create_multicloud_ha_gateway");
  f["cloud_type"] = 1;
  f["primary_gw_name"] = opt(spoke_gw_name);
  f["gw_size"] = opt(gw_size);
  f["gw_subnet"] = opt(subnet_cidr);
  f["autogen_hagw_name"] = "yes";
  f["eip"] = opt(eip);
  f["tag"] = opt(tag);
  f["ha_gw_name"] = opt(ha_gw_name);
  if (Globals::dry_run) {
    Globals::dry_run_would.deployed.insert(txt(spoke_gw_name));
    return nameOnly(opt(ha_gw_name));
  }
  passDeployAddress(CID, controller_api_url, txt(spoke_gw_name), subnet_cidr, vpc, eip);
  Json reply = postAndWait(controller_api_url, f, "HA spoke gateway of " + txt(spoke_gw_name) + " to be deployed");
  const bool accepted = handleControllerApiFailure(reply);
  resultLine(reply);
  OptText newName;
  if (reply.is_object() && reply.value("return", Json(false)) == Json(true) && reply.contains("ha_gw_name") &&
      reply["ha_gw_name"].is_string()) {
    newName = reply["ha_gw_name"].get<std::string>();
  }
  // Accepted: look up the new gateway by its name. The controller may answer
  // that with the HA gateway's own summary, its primary's, or nothing; the
  // primary's summary, which lists its HA gateways, is the fallback. Refused:
  // an HA gateway that an earlier attempt left in this subnet counts as created.
  if (newName) {
    Json found = newHaGatewayIn(CID, controller_api_url, firstSummary(CID, controller_api_url, newName), subnet_cidr,
                                spoke_gw_name, newName, vpc);
    if (hasName(found)) return found;
  }
  return createdOrFailure(newHaGatewayIn(CID, controller_api_url, firstSummary(CID, controller_api_url, spoke_gw_name),
                                         subnet_cidr, spoke_gw_name, newName, vpc),
                          reply, accepted, spoke_gw_name);
}

void deployHsSpoke(const std::string& CID, const std::string& controller_api_url, const OptText& account_name,
                   const std::string& spoke_gw_name, const OptText& spoke_gw_size, const OptText& vpc,
                   const OptText& region, const std::vector<ExitGateInfo>& exitGateInfos, int num_of_spoke) {
  log().info("- Deploy HS Spoke");
  if (exitGateInfos.empty()) {
    throw std::invalid_argument("no NAT-gateway record gives a subnet for spoke gateway " + spoke_gw_name);
  }
  std::vector<OptText> subnets;
  for (const auto& r : exitGateInfos) subnets.push_back(r.subnet_cidr);

  std::vector<std::string> listed = listedSpokeNames(CID, controller_api_url);
  std::vector<std::string> members;
  if (std::find(listed.begin(), listed.end(), spoke_gw_name) != listed.end()) {
    const Json summary = primarySummary(CID, controller_api_url, spoke_gw_name);
    // Another VPC's set is never completed or taken for this one.
    refuseOtherVpcsGateway(CID, controller_api_url, summary, vpc.value_or(""));
    members = setMembers(listed, spoke_gw_name, haNamesIn(summary));
  }
  if (!members.empty()) log().info("  Found existing spoke gateways " + listForm(members));
  Json occupied = getSubnetWithSpokeGw(CID, controller_api_url, members);
  auto occupant = [&](const OptText& cidr) -> OptText {
    for (const auto& e : occupied)
      if (e["cidr"] == opt(cidr)) return pyStr(e["gw_name"]);
    return std::nullopt;
  };
  auto created = [&](const Json& record, const OptText& cidr) {
    if (!Globals::dry_run && !hasName(record)) {
      throw QuillvaneRollbackException("Spoke gateway " + spoke_gw_name + " creation failure in subnet " + txt(cidr));
    }
  };

  const ExitGateInfo& first = exitGateInfos.front();
  OptText size = spoke_gw_size ? spoke_gw_size : first.span_rating;
  if (OptText who = occupant(subnets[0])) {
    log().info("  subnet " + txt(subnets[0]) + " already has a spoke gw " + *who);
  } else {
    log().info("  deploy spoke gateway " + spoke_gw_name + " in " + txt(subnets[0]) + " for " + first.nat_gw_id);
    created(deployPrimaryHsSpoke(CID, controller_api_url, account_name, spoke_gw_name, size, vpc, region, subnets[0],
                                 std::nullopt),
            subnets[0]);
  }
  int last = std::min<int>(num_of_spoke, static_cast<int>(exitGateInfos.size()));
  for (int i = 1; i < last; ++i) {
    if (OptText who = occupant(subnets[i])) {
      log().info("  subnet " + txt(subnets[i]) + " already has a spoke gw " + *who);
      continue;
    }
    log().info("  deploy spoke gateway in " + txt(subnets[i]) + " for " + exitGateInfos[i].nat_gw_id);
    OptText haSize = spoke_gw_size ? spoke_gw_size : exitGateInfos[i].span_rating;
    created(deployHaHsSpoke(CID, controller_api_url, spoke_gw_name, haSize, subnets[i], std::nullopt, std::nullopt,
                            std::nullopt, vpc),
            subnets[i]);
  }
}

void deleteHsSpoke(const std::string& CID, const std::string& controller_api_url, const OptText& spoke_gw_name) {
  if (!deleteHsSpokeChecked(CID, controller_api_url, spoke_gw_name)) {
    refusedChange("delete_multicloud_gateway", spoke_gw_name);
  }
}

void deleteAllHsSpokes(const std::string& CID, const std::string& controller_api_url,
                       const std::string& spoke_gw_name) {
  log().info("- Delete HS spoke" + Globals::dryRunMark());
  std::vector<std::string> listed = listedSpokeNames(CID, controller_api_url);
  log().info("  found spoke gateways: " + listForm(listed));
  log().info("  deleting HA on spoke gateway " + spoke_gw_name + Globals::dryRunMark());
  std::vector<std::string> has;
  if (std::find(listed.begin(), listed.end(), spoke_gw_name) != listed.end()) {
    has = haNamesIn(primarySummary(CID, controller_api_url, spoke_gw_name));
  }
  std::vector<std::string> refused;
  bool any = false;
  for (const auto& name : setMembers(listed, spoke_gw_name, has)) {
    if (name == spoke_gw_name) continue;
    any = true;
    if (!deleteHsSpokeChecked(CID, controller_api_url, name)) refused.push_back(name);
  }
  if (!any) log().info("  no HA spoke gateway found");
  // A primary deleted before its HA gateways may leave them orphaned, and only
  // its summary tells them apart from another set's: it goes last, or not at all.
  if (refused.empty()) {
    log().info("  delete primary spoke gateway " + spoke_gw_name + Globals::dryRunMark());
    if (!deleteHsSpokeChecked(CID, controller_api_url, spoke_gw_name)) refused.push_back(spoke_gw_name);
  } else {
    log().info("  primary spoke gateway " + spoke_gw_name + " kept while its HA gateways stand");
  }
  if (!refused.empty()) {
    throw ControllerError("the controller refused to delete spoke gateways " + listForm(refused));
  }
}

void enableSNAT(const std::string& spoke_gw_name, const std::string& controller_api_url, const std::string& CID) {
  log().info("- Enable Single IP SNAT on spoke gateway " + spoke_gw_name + Globals::dryRunMark());
  if (Globals::dry_run) {
    Globals::dry_run_would.snatOn.insert(spoke_gw_name);
    return;
  }
  Json f = fields2(CID, "enable_snat");
  f["gateway_name"] = spoke_gw_name;
  Json reply = post(controller_api_url, f);
  bool ok = handleControllerApiFailure(reply);
  resultLine(reply);
  if (!ok) refusedChange("enable_snat", spoke_gw_name);
}

void disable_snat(const std::string& CID, const std::string& controller_api_url, const std::string& spoke_gw_name) {
  log().info("- Disable SNAT on spoke gateway " + spoke_gw_name + Globals::dryRunMark());
  if (Globals::dry_run) {
    Globals::dry_run_would.snatOff.insert(spoke_gw_name);
    return;
  }
  gate_point::pass({gate_point::EgressDown::SnatOff, spoke_gw_name});
  Json f = fields2(CID, "disable_snat");
  f["gateway_name"] = spoke_gw_name;
  Json reply = post(controller_api_url, f);
  if (!controllerAccepted(reply)) {
    // A gateway that is gone, or was never made (a run stopped before it),
    // has no SNAT left to switch off.
    if (goneAlready(reply, CID, controller_api_url, spoke_gw_name)) return;
    refusedChange("disable_snat", spoke_gw_name);
  }
  log().info("  " + replyText(reply));
}

}  // namespace spoke

}  // namespace trelmark
