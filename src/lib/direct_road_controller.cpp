// The direct road's controller requests: login, spoke discovery, actions and
// the confirmation prompt.
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "aws/error.h"
#include "aws/http.h"
#include "lib/direct_road.h"
#include "lib/exitgate_backup.h"
#include "lib/failure_kind.h"
#include "lib/what_stands_nat.h"
#include "package/console.h"
#include "package/exceptions.h"
#include "package/files.h"
#include "package/reply_limits.h"
#include "package/values.h"

namespace trelmark::direct_road {
namespace {

// Every controller request carries the credentials and the action name; query adds the request's
// own fields after these, so a field of the same name replaces them.
Json baseForm(const std::string& CID, const std::string& username, const std::string& password,
              const std::string& action) {
  Json form = Json::object();
  form["CID"] = CID;
  form["username"] = username;
  form["password"] = password;
  form["action"] = action;
  return form;
}

// Only a boolean true under "return" counts as success; a missing member, false, or the text
// "true" does not.
bool accepted(const Json& reply) { return reply.is_object() && reply.contains("return") && reply["return"] == true; }

// Falls back to the whole reply as text when the controller gave no reason.
std::string reasonOf(const Json& reply) {
  if (reply.is_object() && reply.contains("reason")) return replyText(reply["reason"]);
  return "the reply " + replyText(reply) + " reports no success";
}

// A reply read for its `results`, which a refusal does not carry. A
// non-empty `waitFor` marks a request that can last minutes (a deployment,
// a deletion, an attachment): its wait prints progress.
Json query(const std::string& url, const std::string& CID, const std::string& username, const std::string& password,
           const std::string& action, const Json& fields, const std::string& waitFor = "") {
  Json form = baseForm(CID, username, password, action);
  for (const auto& [k, v] : fields.items()) form[k] = v;
  return postControllerForm(url, form, waitFor);
}

// The returned reference points into `reply`, so callers copy it into a Json of their own before a
// temporary reply ends, as every caller here does.
const Json& resultsOf(const Json& reply, const std::string& what) {
  if (!accepted(reply) || !reply.contains("results"))
    throw ControllerRefusedError("the controller gave no " + what + ": " + reasonOf(reply));
  return reply["results"];
}

// The name of an HA gateway the controller may list beside its primary.
bool isHaOfListed(const std::string& name, const Json& names) {
  const std::string suffix = "-hagw";
  if (name.size() <= suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
    return false;
  std::string primary = name.substr(0, name.size() - suffix.size());
  for (const auto& n : names)
    if (n.is_string() && n.get<std::string>() == primary) return true;
  return false;
}

}  // namespace

// True for AWS, controller, connection, reply-limit, NAT gateway and lookup failures, including
// their subclasses, since dynamic_cast also matches derived types.
bool isPeerFailure(const std::exception& e) {
  return dynamic_cast<const aws::AwsError*>(&e) || dynamic_cast<const ControllerError*>(&e) ||
         dynamic_cast<const aws::HttpConnectionError*>(&e) || dynamic_cast<const ReplyLimitError*>(&e) ||
         dynamic_cast<const exitgate_backup::NatGatewayFailed*>(&e) || dynamic_cast<const what_stands::LookFailed*>(&e);
}

// Login failures get their own hint naming the credential options; all others go to failure_kind
// with the words this road uses for its options.
std::string fixBeforeRerun(const std::exception& e) {
  if (dynamic_cast<const ControllerLoginError*>(&e))
    return "check --controller-user and the controller password (--controller-password, or the one typed at the "
           "prompt), then ";
  static const failure_kind::Words kRoadWords{"--profile and its credentials, --region, the endpoint", "--region",
                                              "--controller-user and the controller password", "--profile"};
  return failure_kind::mendBeforeRerun(e, kRoadWords);
}

std::string checkedFileName(const std::string& name, const std::string& what) { return requireSafeName(name, what); }

// An empty --vpc is reported with a usage example and ends the process with status 1 before
// requireSafeName sees it.
const std::string& checkedVpcOption(const std::string& vpc) {
  if (vpc.empty()) {
    std::cerr << "**Error** argument --vpc: the value is empty; give the VPC's id, such as --vpc vpc-0abc1234"
              << std::endl;
    throw ProcessExit{1};
  }
  return requireSafeName(vpc, "VPC id");
}

// Only the text "yes" or boolean true count; "Yes", "true" as text, a missing member or a
// non-object record all give false.
bool isHighPerf(const Json& record) {
  if (!record.is_object() || !record.contains("high_perf")) return false;
  const Json& v = record["high_perf"];
  return v == Json("yes") || v == Json(true);
}

// getCid returns a pair whose second member is the CID. A login error is announced and then
// rethrown unchanged for the caller's failure path.
std::string get_quillvane_cid(const std::string& controller_ip, const std::string& username,
                              const std::string& password) {
  try {
    return getCid(controller_ip, username, password).second;
  } catch (const ControllerLoginError&) {
    // The program's failure path names the cause and the way on.
    printTimestamped("Login failed");
    throw;
  }
}

// Asks for the gateway's information, then lets vpcHoldingGateway judge the reply. The spoke
// listing is fetched only if that judgement calls the lambda, and a refused or malformed listing
// gives nullopt there instead of throwing. Returns the reply's results only when the judgement is
// true.
std::optional<Json> get_gateway_info(const std::string& controller_api_url, const std::string& CID,
                                     const std::string& username, const std::string& password,
                                     const std::string& gw_name) {
  Json reply = query(controller_api_url, CID, username, password, "get_gateway_info", Json{{"gateway_name", gw_name}});
  const auto listed = [&]() -> std::optional<std::vector<std::string>> {
    const Json names = query(controller_api_url, CID, username, password, "list_spoke_gws", Json::object());
    if (!accepted(names) || !names.contains("results") || !names["results"].is_array()) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& n : names["results"])
      if (n.is_string()) out.push_back(n.get<std::string>());
    return out;
  };
  if (!vpcHoldingGateway(gw_name, reply, listed)) return std::nullopt;
  return reply["results"];
}

// Makes one listing request plus one information request per listed name. HA names are not
// filtered out here, so an HA gateway in the VPC appears as its own entry. A non-list listing or a
// non-text name throws TypeError.
std::vector<std::pair<std::string, Json>> gateways_in_vpc(const std::string& controller_api_url, const std::string& CID,
                                                          const std::string& username, const std::string& password,
                                                          const std::string& vpc) {
  const Json names = resultsOf(query(controller_api_url, CID, username, password, "list_spoke_gws", Json::object()),
                               "list of spoke gateways");
  if (!names.is_array()) throw TypeError("the controller's spoke gateway list is not a list: " + pyRepr(names));
  std::vector<std::pair<std::string, Json>> out;
  for (const auto& n : names) {
    if (!n.is_string()) throw TypeError("a spoke gateway name that is not text: " + pyRepr(n));
    const auto info = get_gateway_info(controller_api_url, CID, username, password, n.get<std::string>());
    if (info && gatewayInVpc(*info, vpc)) out.emplace_back(n.get<std::string>(), *info);
  }
  return out;
}

// Finds the spoke gateway of the VPC, its transit gateway and its HA gateway in one pass over the
// listing. HA names whose primary is listed are skipped. When several primaries stand in the VPC,
// the last one listed overwrites the earlier ones.
Json get_existing_gw_info(const std::string& controller_api_url, const std::string& CID, const std::string& username,
                          const std::string& password, const std::string& vpc) {
  Json names = resultsOf(query(controller_api_url, CID, username, password, "list_spoke_gws", Json::object()),
                         "list of spoke gateways");
  if (!names.is_array()) throw TypeError("the controller's spoke gateway list is not a list: " + pyRepr(names));
  Json spoke = nullptr, transit = nullptr, info = nullptr, haInfo = nullptr;
  for (const auto& n : names) {
    if (!n.is_string()) throw TypeError("a spoke gateway name that is not text: " + pyRepr(n));
    const std::string name = n.get<std::string>();
    if (isHaOfListed(name, names)) continue;
    Json results =
        resultsOf(query(controller_api_url, CID, username, password, "get_gateway_info", Json{{"gateway_name", name}}),
                  "information on gateway " + name);
    // vpc_id is required of every listed primary, even one in another VPC, before the VPC filter
    // is applied.
    if (!results.is_object() || !results.contains("vpc_id")) throw KeyError("vpc_id");
    if (!gatewayInVpc(results, vpc)) continue;
    if (!results.contains("transit_gw_name")) throw KeyError("transit_gw_name");
    spoke = name;
    transit = results["transit_gw_name"];
    info = results;
    // A spoke without HA: the controller does not know the name, and its
    // listing does not show it.
    const std::string ha = name + "-hagw";
    const Json haReply =
        query(controller_api_url, CID, username, password, "get_gateway_info", Json{{"gateway_name", ha}});
    // The listing already fetched serves as the HA lookup's list, so no second listing request is
    // made; a judged reply that is nevertheless refused still throws through resultsOf.
    haInfo = vpcHoldingGateway(ha, haReply, [&] {
      std::vector<std::string> listed;
      for (const auto& l : names)
        if (l.is_string()) listed.push_back(l.get<std::string>());
      return std::optional(listed);
    })
                 ? resultsOf(haReply, "information on HA gateway " + ha)
                 : Json(nullptr);
  }
  // No primary was found in the VPC: the road has nothing to replace and exits with status 1 after
  // pointing to --greenfield.
  if (spoke.is_null()) {
    // Nothing to detach: no "to detach None" line.
    printTimestamped("Couldn't find a spoke gateway in the VPC " + vpc);
    // The road replaces a spoke; the way on for a VPC without one.
    printTimestamped(
        "A VPC without a spoke gateway takes a new one with --greenfield (with --account-name, --spoke-gw-name, "
        "--spoke-gw-size, --public-subnet and --ha-public-subnet)");
    throw ProcessExit{1};
  }
  // The name becomes the backup file name of the gateway.
  checkedFileName(spoke.get<std::string>(), "spoke gateway name");
  // existing_spoke_hagw_info stays null when the spoke has no HA gateway; transit_to_detach_from
  // is whatever the controller reported, possibly null or empty.
  Json record = Json::object();
  record["spoke_to_detach"] = spoke;
  record["transit_to_detach_from"] = transit;
  record["existing_spoke_gw_info"] = info;
  record["existing_spoke_hagw_info"] = haInfo;
  return record;
}

void sayToDetach(const Json& existing) {
  const std::string spoke = pyStr(existing["spoke_to_detach"]);
  printTimestamped("Spoke gateway to detach " + spoke);
  const Json& transit = existing["transit_to_detach_from"];
  // A null, non-text or empty transit name means no attachment, so no "from" line is printed.
  if (transit.is_string() && !transit.get<std::string>().empty()) {
    printTimestamped("Transit gateway to detach from " + transit.get<std::string>());
  } else {
    printTimestamped("Spoke gateway " + spoke + " is attached to no transit gateway: none to detach it from");
  }
}

// Gives nullopt both when the controller knows no such gateway and when it stands in another VPC.
std::optional<Json> gateway_in_vpc(const std::string& controller_api_url, const std::string& CID,
                                   const std::string& username, const std::string& password,
                                   const std::string& gw_name, const std::string& vpc) {
  auto info = get_gateway_info(controller_api_url, CID, username, password, gw_name);
  if (info && gatewayInVpc(*info, vpc)) return info;
  return std::nullopt;
}

bool stands_on(const std::string& controller_api_url, const std::string& CID, const std::string& username,
               const std::string& password, const std::string& gw_name, const std::string& vpc,
               const std::string& ip) {
  const auto info = gateway_in_vpc(controller_api_url, CID, username, password, gw_name, vpc);
  // A missing public_ip reads as null, which never equals the text ip, so such a gateway does not
  // count.
  return info && info->value("public_ip", Json()) == Json(ip);
}

// Reconciles creations an interrupted run began but never recorded as finished. Needs a text
// gw_name and exactly two recorded EIPs: index 0 for the spoke, index 1 for the HA gateway. Only
// phases still at kBegun are checked. A gateway standing in the VPC on its recorded address is
// marked created before its phase is finished.
void settle_lost_creations(const std::string& controller_api_url, const std::string& CID,
                           const std::string& username, const std::string& password, const std::string& vpc,
                           RoadRecord& record) {
  const Json plan = record.plan();
  const Json eips = record.get("eips");
  if (!plan.value("gw_name", Json()).is_string() || !eips.is_array() || eips.size() != 2) return;
  const std::string name = plan["gw_name"].get<std::string>();
  const std::pair<std::string, const char*> gateways[] = {{name, RoadRecord::kSpokeCreated},
                                                          {name + "-hagw", RoadRecord::kHaCreated}};
  for (size_t i = 0; i < 2; ++i) {
    const auto& [gateway, phase] = gateways[i];
    if (record.state(phase) != RoadRecord::kBegun || !eips[i].is_string()) continue;
    const std::string ip = eips[i].get<std::string>();
    if (!stands_on(controller_api_url, CID, username, password, gateway, vpc, ip)) continue;
    printTimestamped("Gateway " + gateway + " stands in " + vpc + " on " + ip +
                     ", this road's address: the earlier run deployed it");
    record.markCreated(gateway);
    record.finish(phase);
  }
}

// For each creation phase already done, describes how the gateway differs from the record:
// missing, in another VPC, or on another address. Returns "" when both match or the plan has no
// text gw_name. Example: "HA gateway s1-hagw stands nowhere".
std::string recorded_gateways_apart(const std::string& controller_api_url, const std::string& CID,
                                    const std::string& username, const std::string& password,
                                    const std::string& vpc, const RoadRecord& record) {
  const Json plan = record.plan();
  const Json eips = record.get("eips");
  if (!plan.value("gw_name", Json()).is_string()) return "";
  const std::string name = plan["gw_name"].get<std::string>();
  const std::tuple<std::string, std::string, const char*> gateways[] = {
      {"spoke gateway", name, RoadRecord::kSpokeCreated}, {"HA gateway", name + "-hagw", RoadRecord::kHaCreated}};
  std::vector<std::string> apart;
  for (size_t i = 0; i < 2; ++i) {
    const auto& [what, gateway, phase] = gateways[i];
    if (!record.done(phase)) continue;
    // The recorded address is empty unless exactly two EIPs are recorded, so an otherwise correct
    // gateway then counts as apart.
    const std::string recorded = eips.is_array() && eips.size() == 2 && eips[i].is_string()
                                     ? eips[i].get<std::string>() : "";
    const std::string found = what + " " + gateway + " stands ";
    const auto info = get_gateway_info(controller_api_url, CID, username, password, gateway);
    if (!info) {
      apart.push_back(found + "nowhere");
    } else if (!gatewayInVpc(*info, vpc)) {
      apart.push_back(found + "in " + replyText(info->value("vpc_id", Json())) + ", not in " + vpc);
    } else if (recorded.empty() || info->value("public_ip", Json()) != Json(recorded)) {
      const Json ip = info->value("public_ip", Json());
      apart.push_back(found + "on " + (ip.is_string() ? replyText(ip) : std::string("no address")) + ", not on " +
                      (recorded.empty() ? "an address the record holds" : "the recorded " + recorded));
    }
  }
  return joined(apart, "; ");
}

// Returns the first clash found, or "" when no name is taken. A name standing in this VPC is
// skipped only when it is in `replaced`; a name in another VPC always clashes.
std::string name_clash(const std::string& controller_api_url, const std::string& CID, const std::string& username,
                       const std::string& password, const std::vector<std::string>& names, const std::string& vpc,
                       const std::string& option, const std::vector<std::string>& replaced, const RoadRecord* earlier) {
  // With an empty option the messages carry no "choose another" advice.
  const std::string change = option.empty() ? "" : ": choose another " + option;
  for (const auto& name : names) {
    const auto info = get_gateway_info(controller_api_url, CID, username, password, name);
    if (!info) continue;
    if (gatewayInVpc(*info, vpc)) {
      if (std::find(replaced.begin(), replaced.end(), name) != replaced.end()) continue;
      const std::string held =
          "the gateway name " + name + " is taken by gateway " + name + ", which stands in " + vpc + " already and which ";
      // A gateway the earlier run's record created is pointed to rollback instead of being
      // reported as foreign.
      if (earlier && earlier->created(name))
        return held + "the road of run " + earlier->runId() + " created: run rollback to undo that road" +
               (option.empty() ? "" : ", or choose another " + option);
      return held + "no run of the road created" + change;
    }
    const Json& holder = info->value("vpc_id", Json());
    return "the gateway name " + name + " is taken by a gateway in " +
           (holder.is_string() ? holder.get<std::string>() : "another VPC (" + replyText(holder) + ")") + ", not in " +
           vpc + change;
  }
  return "";
}

// Prints every reply, whether accepted or refused. A refusal is printed as an error and then
// thrown as ControllerRefusedError; an empty waitFor sends the request without progress output.
Json controllerAction(const std::string& controller_api_url, const std::string& CID, const std::string& username,
                      const std::string& password, const std::string& action, const Json& fields,
                      const std::string& what, const std::string& waitFor) {
  Json reply = query(controller_api_url, CID, username, password, action, fields, waitFor);
  printTimestamped(replyText(reply));
  if (!accepted(reply)) {
    printTimestamped("**Error** the controller refused to " + what + ": " + reasonOf(reply));
    throw ControllerRefusedError("the controller refused to " + what + ": " + reasonOf(reply));
  }
  return reply;
}

// The EIP fields are sent only when an address is given, reuse_eip switched on with it; cloud_type
// is always "1". Returns the accepted reply.
Json create_spoke_gw(const std::string& controller_api_url, const std::string& CID, const std::string& username,
                     const std::string& password, const std::string& account_name, const std::string& gw_name,
                     const std::string& gw_size, const std::string& public_subnet, const std::string& vpc_id,
                     const std::string& region, const OptText& eip, const std::string& ferox_mode) {
  printTimestamped("Deploying new spoke gateway " + gw_name);
  Json f = Json::object();
  f["account_name"] = account_name;
  f["gw_name"] = gw_name;
  f["gw_size"] = gw_size;
  f["public_subnet"] = public_subnet;
  f["vpc_id"] = vpc_id;
  f["region"] = region;
  if (eip) {
    f["reuse_eip"] = "on";
    f["eip"] = *eip;
  }
  f["cloud_type"] = "1";
  f["ferox_mode"] = ferox_mode;
  return controllerAction(controller_api_url, CID, username, password, "create_spoke_gw", f,
                          "deploy spoke gateway " + gw_name, "spoke gateway " + gw_name + " to be deployed");
}

void enable_spoke_ha(const std::string& controller_api_url, const std::string& CID, const std::string& username,
                     const std::string& password, const std::string& account_name, const std::string& gw_name,
                     const std::string& public_subnet, const OptText& eip) {
  printTimestamped("Enabling HA on spoke gateway " + gw_name);
  Json f = Json::object();
  f["account_name"] = account_name;
  f["gw_name"] = gw_name;
  f["public_subnet"] = public_subnet;
  // Unlike create_spoke_gw, no reuse_eip flag accompanies the address here.
  if (eip) f["eip"] = *eip;
  controllerAction(controller_api_url, CID, username, password, "enable_spoke_ha", f,
                   "enable HA on spoke gateway " + gw_name, "HA of spoke gateway " + gw_name + " to be deployed");
}

void detach_spoke_from_transit_gw(const std::string& controller_api_url, const std::string& CID,
                                  const std::string& username, const std::string& password, const std::string& spoke,
                                  const OptText& transit) {
  // With no transit gateway the request carries JSON null, and the same value appears in the
  // printed lines.
  Json t = transit ? Json(*transit) : Json(nullptr);
  printTimestamped("Detaching spoke gateway " + spoke + " from transit gateway " + pyStr(t));
  controllerAction(controller_api_url, CID, username, password, "detach_spoke_from_transit_gw",
                   Json{{"spoke_gw", spoke}, {"transit_gw", t}},
                   "detach spoke gateway " + spoke + " from transit gateway " + pyStr(t),
                   "spoke gateway " + spoke + " to be detached from transit gateway " + pyStr(t));
}

void disable_spoke_ha(const std::string& controller_api_url, const std::string& CID, const std::string& username,
                      const std::string& password, const std::string& spoke) {
  printTimestamped("Disabling HA on spoke gateway " + spoke);
  controllerAction(controller_api_url, CID, username, password, "disable_spoke_ha", Json{{"gw_name", spoke}},
                   "disable HA on spoke gateway " + spoke, "HA of spoke gateway " + spoke + " to be removed");
}

void delete_existing_spoke(const std::string& controller_api_url, const std::string& CID, const std::string& username,
                           const std::string& password, const std::string& spoke) {
  printTimestamped("Deleting existing spoke gateway " + spoke);
  // The deletion is sent as delete_container with cloud_type "1", and its wait prints progress.
  controllerAction(controller_api_url, CID, username, password, "delete_container",
                   Json{{"cloud_type", "1"}, {"gw_name", spoke}}, "delete spoke gateway " + spoke,
                   "spoke gateway " + spoke + " to be deleted");
}

void enable_single_ip_snat(const std::string& controller_api_url, const std::string& CID, const std::string& username,
                           const std::string& password, const std::string& account_name, const std::string& gw_name) {
  printTimestamped("Enabling Single IP SNAT on spoke gateway " + gw_name);
  // No waitFor is passed, so this request runs without progress lines.
  controllerAction(controller_api_url, CID, username, password, "enable_snat",
                   Json{{"account_name", account_name}, {"gateway_name", gw_name}},
                   "enable single IP SNAT on spoke gateway " + gw_name);
}

void enable_egress_fqdn_discovery(const std::string& controller_api_url, const std::string& CID,
                                  const std::string& username, const std::string& password,
                                  const std::string& gw_name) {
  printTimestamped("Enabling Egress FQDN Discovery on spoke gateway " + gw_name);
  // Also sent without waitFor, so no progress is printed while it runs.
  controllerAction(controller_api_url, CID, username, password, "start_fqdn_discovery", Json{{"gateway_name", gw_name}},
                   "start egress FQDN discovery on spoke gateway " + gw_name);
}

void attach_spoke_to_transit_gw(const std::string& controller_api_url, const std::string& CID,
                                const std::string& username, const std::string& password, const std::string& gw_name,
                                const std::string& transit_gw) {
  printTimestamped("Attaching spoke gateway " + gw_name + " to transit gateway " + transit_gw);
  controllerAction(controller_api_url, CID, username, password, "attach_spoke_to_transit_gw",
                   Json{{"spoke_gw", gw_name}, {"transit_gw", transit_gw}},
                   "attach spoke gateway " + gw_name + " to transit gateway " + transit_gw,
                   "spoke gateway " + gw_name + " to be attached to transit gateway " + transit_gw);
}

void attach_spoke_to_domain(const std::string& controller_api_url, const std::string& CID, const std::string& username,
                            const std::string& password, const std::string& gw_name, const std::string& domain) {
  printTimestamped("Attaching spoke " + gw_name + " to network domain " + domain);
  controllerAction(controller_api_url, CID, username, password, "associate_attachment_to_multi_cloud_security_domain",
                   Json{{"domain_name", domain}, {"attachment_name", gw_name}},
                   "attach spoke " + gw_name + " to network domain " + domain,
                   "spoke " + gw_name + " to be attached to network domain " + domain);
}

// Only the exact answer "yes" confirms; "Yes", "y" or an empty line print "Exiting" and return
// false.
bool prompt_attach_spoke() {
  std::cout << "\n"
               "    Do you want to attach the spoke gateway to the transit gateway?\n"
               "    This will reprogram VPC route tables to direct traffic to the spoke gateway.\n"
               "    Only 'yes' will be accepted to confirm.\n"
               "    \n"
               "Enter a value: "
            << std::flush;
  const std::optional<std::string> line = readInputLine(STDIN_FILENO);
  // When input ends before an answer, a newline is printed so later output starts on its own line,
  // and the prompt throws rather than taking silence as a refusal.
  if (!line) {
    std::cout << std::endl;
    throw std::runtime_error("no answer to the confirmation: end of input");
  }
  if (*line == "yes") return true;
  printTimestamped("Exiting");
  return false;
}

}  // namespace trelmark::direct_road
