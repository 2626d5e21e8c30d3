/*
 * Finds, describes, creates, deletes and backs up a VPC's public NAT gateways, and asks a
 * controller for gateways' subnets. ExitGateInfo turns EC2 descriptions into history records and
 * back. refreshRecords re-points recorded ids at whichever gateway now stands in the recorded
 * subnet, on the recorded address, under one of several MatchBy rules. Every listing goes through
 * publicExitgates, so private gateways never reach callers. Creation and deletion pass gate_point
 * checks first; under Globals::dry_run they only note in Globals what would happen. Backups are
 * JSON files named <id>.txt, later read by restore_nat_gw, deletedInPlace and backupGoneExitgate.
 */
#include "lib/exitgate.h"

#include <algorithm>
#include <iostream>
#include <map>
#include <set>
#include <stdexcept>

#include "lib/ec2_change.h"
#include "lib/exitgate_backup.h"
#include "lib/exitgate_util.h"
#include "lib/gate_point.h"
#include "lib/kept_addresses.h"
#include "lib/what_stands_nat.h"
#include "package/Globals.h"
#include "package/controller.h"
#include "package/exceptions.h"
#include "package/files.h"
#include "package/json_text.h"
#include "package/logging.h"
#include "package/record_writes.h"
#include "package/values.h"

namespace trelmark {

namespace exitgate_util {

logging::Logger& log() { return logging::getLogger("trelmark.lib.exitgate"); }

// Returns the first element of a required list. Throws TypeError when `list` is not an array and
// std::out_of_range when it is empty; `what` names the member in both messages.
const Json& firstEntry(const Json& list, const std::string& what) {
  if (!list.is_array()) throw TypeError("'" + what + "' must be a list, got " + pyRepr(list));
  if (list.empty()) throw std::out_of_range("'" + what + "' is empty");
  return list.front();
}

// True when the id starts with Globals::VIRTUAL_EXITGATE. refreshRecords skips such records, and
// lists no gateways when all records are virtual.
bool isVirtual(const std::string& nat_gw_id) { return nat_gw_id.rfind(Globals::VIRTUAL_EXITGATE, 0) == 0; }

std::string checkedName(const std::string& name, const std::string& what) { return requireSafeName(name, what); }

// Appends the name directly when the folder already ends in a slash, e.g. "bk/" and "nat-1.txt"
// give "bk/nat-1.txt". Otherwise joinPath joins them.
std::string joinFolder(const std::string& folder, const std::string& name) {
  if (!folder.empty() && folder.back() == '/') return folder + name;
  return joinPath(folder, name);
}

}  // namespace exitgate_util

using namespace exitgate_util;

namespace {

// One filter entry. DescribeNatGateways takes the list under "Filter", its
// member name in the SDK's input shape, where other calls say "Filters".
Json filter(const std::string& name, const Json& value) {
  return Json{{"Name", name}, {"Values", Json::array({value})}};
}

// A null or empty selector means no tag filter. Otherwise the selector must be an object with key
// and value members.
bool hasTagSelector(const Json& nat_gw_tag) { return !nat_gw_tag.is_null() && !nat_gw_tag.empty(); }

}  // namespace

// ---------------------------------------------------------------- record

ExitGateInfo::ExitGateInfo(const Json& map) : exitgate(map) {
  // NatGatewayId, SubnetId and NatGatewayAddresses are required. The other members are read only
  // when present, so both an EC2 description and a record-derived map fit.
  nat_gw_id = needText(map, "NatGatewayId");
  subnet_id = needText(map, "SubnetId");
  addresses = need(map, "NatGatewayAddresses");
  auto optional = [&](const char* key) -> std::optional<std::string> {
    auto it = map.find(key);
    return it == map.end() ? std::nullopt : nullableText(*it, key);
  };
  subnet_cidr = optional("subnet_cidr");
  span_rating = optional("span_rating");
  initial_span_rating = optional("initial_span_rating");
  // bps has three outcomes: absent gives 0.0, null gives no value, and a number is taken as is.
  // Any other type throws TypeError.
  auto b = map.find("bps");
  if (b == map.end()) {
    bps = 0.0;
  } else if (b->is_null()) {
    bps = std::nullopt;
  } else if (b->is_number()) {
    bps = b->get<double>();
  } else {
    throw TypeError("'bps' must be a number or null, got " + pyRepr(*b));
  }
  az = optional("az");
}

void ExitGateInfo::setTargetSpoke(std::shared_ptr<ExitGateInfo> target) { target_spoke = std::move(target); }

// Writes the record form. span_rating goes out as size and initial_span_rating as initial_size,
// and missing texts become null. target_spoke nests its own record, or null.
Json ExitGateInfo::toHistoryRecord() const {
  auto text = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
  Json eip = nullptr;
  // eip is the first address's PublicIp when the address list starts with an object holding one;
  // otherwise it is null.
  if (addresses.is_array() && !addresses.empty() && addresses.front().is_object()) {
    auto it = addresses.front().find("PublicIp");
    if (it != addresses.front().end()) eip = *it;
  }
  Json r = Json::object();
  r["nat_gw_id"] = nat_gw_id;
  r["subnet_id"] = subnet_id;
  r["eip"] = eip;
  r["subnet_cidr"] = text(subnet_cidr);
  r["size"] = text(span_rating);
  r["initial_size"] = text(initial_span_rating);
  r["bps"] = bps ? Json(*bps) : Json(nullptr);
  r["az"] = text(az);
  r["target_spoke"] = target_spoke ? target_spoke->toHistoryRecord() : Json(nullptr);
  return r;
}

// Maps a history record back to a description the constructor accepts. nat_gw_id, subnet_id and
// eip must be present, and eip becomes a one-address list. The optional members are copied only
// when present.
Json ExitGateInfo::descriptionFromHistoryRecord(const Json& record) {
  Json d = Json::object();
  d["NatGatewayId"] = need(record, "nat_gw_id");
  d["SubnetId"] = need(record, "subnet_id");
  d["NatGatewayAddresses"] = Json::array({Json{{"PublicIp", need(record, "eip")}}});
  const std::pair<const char*, const char*> optional[] = {{"size", "span_rating"},
                                                          {"initial_size", "initial_span_rating"},
                                                          {"subnet_cidr", "subnet_cidr"},
                                                          {"bps", "bps"},
                                                          {"az", "az"}};
  // Trace: a record with bps null comes back with bps null. A record without bps gives a
  // description without it, which the constructor reads as 0.0.
  for (const auto& [from, to] : optional) {
    auto it = record.find(from);
    if (it != record.end()) d[to] = *it;
  }
  return d;
}

ExitGateInfo ExitGateInfo::fromHistoryRecord(const Json& record) {
  return ExitGateInfo(descriptionFromHistoryRecord(record));
}

namespace {

// Every NAT-gateway listing of the migration comes through here: the private
// ones go to `privateOnes` (when given), never to the caller.
Json publicExitgates(const aws::AwsClientPtr& ec2_client, const Json& filters, Json* privateOnes) {
  // Lists with the given filters over all pages and keeps the public gateways. Each element is
  // moved out of the temporary listing.
  Json kept = Json::array();
  for (auto& g : ec2_client->paginate("DescribeNatGateways", Json{{"Filter", filters}}, "NatGateways")) {
    if (!exitgate_backup::isPrivate(g)) {
      kept.push_back(std::move(g));
    } else if (privateOnes) {
      privateOnes->push_back(std::move(g));
    }
  }
  return kept;
}

// Of a listing of NAT gateways, those in `state`; one without "State" (a
// record's map) counts as available.
Json inState(const Json& gateways, const std::string& state) {
  // Keeps gateways whose State equals `state`. For example, a list with one pending and one
  // available gateway gives only the available one for "available".
  Json out = Json::array();
  for (const auto& g : gateways)
    if ((g.contains("State") ? needText(g, "State") : std::string("available")) == state) out.push_back(g);
  return out;
}

// Returns the first address's PublicIp as read by nullableText. Throws when the gateway has no
// addresses or the address lacks a PublicIp member.
std::optional<std::string> firstPublicIp(const Json& gateway) {
  const Json& address = firstEntry(need(gateway, "NatGatewayAddresses"), "NatGatewayAddresses");
  return nullableText(need(address, "PublicIp"), "PublicIp");
}

// The NAT gateway that stands for `record` now among the VPC's available
// `gateways`, or null; `listed` is the whole listing they came from, which
// may hold pending ones (find_exitgates names those).
Json currentGateway(const Json& gateways, const Json& listed, const std::string& vpc_id, const Json& record,
                    MatchBy match, const std::set<std::string>& claimed) {
  // The MatchBy rule decides the search. Subnet ignores the record's eip. SubnetAndEip needs a
  // gateway on that eip and returns null silently without one. SubnetPreferEip and
  // SubnetPreferUnclaimedEip fall back to the subnet's first available gateway.
  const std::string subnet = needText(record, "subnet_id");
  const std::optional<std::string> eip = match == MatchBy::Subnet ? std::nullopt : needNullableText(record, "eip");
  if (eip) {
    // Only a rule that may fall back to the subnet's first keeps quiet here.
    const Json same = match == MatchBy::SubnetPreferEip ? exitgates_in_subnet(gateways, subnet, eip)
                                                        : find_exitgates(listed, subnet, vpc_id, eip);
    // SubnetPreferEip searches the available gateways quietly. The other rules go through
    // find_exitgates on the whole listing, which logs a missing or pending gateway.
    if (!same.empty()) return same.front();
    if (match == MatchBy::SubnetAndEip) return nullptr;
  }
  // A record with a null eip, under any rule, comes straight here and takes the subnet's first
  // available gateway.
  const Json inSubnet = exitgates_in_subnet(gateways, subnet, std::nullopt);
  if (inSubnet.empty()) {
    if (match != MatchBy::SubnetAndEip) log().info("  No Exitgate found in " + vpc_id + "::" + subnet);
    return nullptr;
  }
  const Json& first = inSubnet.front();
  // Under SubnetPreferUnclaimedEip, the fallback is refused when its first IP is some record's
  // eip. Trace: records on A (subnet s1) and B, with s1's gateway now on B. No gateway is on A,
  // and the first in s1 has B, which is claimed, so the result is null.
  if (match == MatchBy::SubnetPreferUnclaimedEip && claimed.count(firstPublicIp(first).value_or(""))) return nullptr;
  return first;
}

}  // namespace

// Lists the VPC's public pending and available gateways once, then matches in the overload below.
// A null `records` is returned untouched without any call.
Json& refreshRecords(const aws::AwsClientPtr& ec2_client, const std::string& vpc_id, Json& records, MatchBy match,
                     Refresh refresh, IfMissing ifMissing) {
  if (records.is_null()) return records;
  // Listed once, and only when some record is not virtual.
  const bool anyReal = std::any_of(records.begin(), records.end(),
                                   [](const Json& record) { return !isVirtual(needText(record, "nat_gw_id")); });
  // Pending ones too: one on a record's place is named as pending, never as
  // not found (it is still taken only once available).
  const Json filters =
      Json::array({filter("vpc-id", vpc_id), Json{{"Name", "state"}, {"Values", {"available", "pending"}}}});
  // With every record virtual, no listing is made and the overload gets an empty list.
  const Json gateways = anyReal ? publicExitgates(ec2_client, filters, nullptr) : Json::array();
  return refreshRecords(gateways, vpc_id, records, match, refresh, ifMissing);
}

// Updates records in place and returns them. Each non-virtual record gets the id of the gateway
// currentGateway finds. Unless the refresh is Refresh::Id, it also gets private_ip and eip from
// that gateway's first address.
Json& refreshRecords(const Json& gateways, const std::string& vpc_id, Json& records, MatchBy match, Refresh refresh,
                     IfMissing ifMissing) {
  if (records.is_null()) return records;
  // Claimed eips come from every record, virtual ones included. They are gathered before any
  // record is updated, so an eip rewritten below does not change the set.
  std::set<std::string> claimed;
  if (match == MatchBy::SubnetPreferUnclaimedEip)
    for (const auto& record : records)
      if (const auto eip = needNullableText(record, "eip")) claimed.insert(*eip);
  // Only available gateways can be matched. The full listing goes along so that pending ones can
  // be named in logs.
  const Json available = inState(gateways, "available");
  for (auto& record : records) {
    if (isVirtual(needText(record, "nat_gw_id"))) continue;
    const Json gateway = currentGateway(available, gateways, vpc_id, record, match, claimed);
    if (gateway.is_null()) {
      // IfMissing::Keep leaves the record with its old values. Any other choice throws, naming the
      // subnet, eip and recorded id.
      if (ifMissing == IfMissing::Keep) continue;
      // The steps must not work on a NAT gateway that is gone.
      throw std::runtime_error("no available NAT gateway in " + needText(record, "subnet_id") + " on " +
                               pyStr(need(record, "eip")) + " for the recorded " + needText(record, "nat_gw_id"));
    }
    record["nat_gw_id"] = need(gateway, "NatGatewayId");
    if (refresh == Refresh::Id) continue;
    const Json& address = firstEntry(need(gateway, "NatGatewayAddresses"), "NatGatewayAddresses");
    record["private_ip"] = need(address, "PrivateIp");
    record["eip"] = need(address, "PublicIp");
  }
  return records;
}

// ---------------------------------------------------------------- look-ups

Json get_existing_exitgates(const aws::AwsClientPtr& ec2_client, const Json& nat_gw_tag, const std::string& vpc,
                            Json* privateOnes) {
  // Returns the VPC's available public gateways, narrowed by a tag-selector object. Private ones
  // go to privateOnes when it is given.
  Json filters = Json::array({filter("vpc-id", vpc), filter("state", "available")});
  if (hasTagSelector(nat_gw_tag)) {
    log().info("  NAT gateway tag specified " + pyStr(nat_gw_tag));
    // The selector's key must be text. Its value goes into the filter as given.
    std::string key = needText(nat_gw_tag, "key");
    const Json& value = need(nat_gw_tag, "value");
    filters.push_back(filter("tag:" + key, value));
  }
  return publicExitgates(ec2_client, filters, privateOnes);
}

// Only available gateways are listed here, so find_exitgates can report a miss only as not found,
// never as pending.
Json get_exitgate_by_subnet(const aws::AwsClientPtr& ec2_client, const std::string& subnet_id, const std::string& vpc,
                            const std::optional<std::string>& eip) {
  Json filters = Json::array({filter("vpc-id", vpc), filter("state", "available"), filter("subnet-id", subnet_id)});
  return find_exitgates(publicExitgates(ec2_client, filters, nullptr), subnet_id, vpc, eip);
}

// Returns the gateways of `subnet_id`. With an eip, it keeps only those whose first PublicIp is
// that eip, or that kept_addresses::standsInPlaceOf counts as standing for it.
Json exitgates_in_subnet(const Json& gateways, const std::string& subnet_id, const std::optional<std::string>& eip) {
  Json selected = Json::array();
  for (const auto& g : gateways) {
    if (needText(g, "SubnetId") != subnet_id) continue;
    if (!eip) {
      selected.push_back(g);
      continue;
    }
    const Json& addresses = need(g, "NatGatewayAddresses");
    if (addresses.empty()) return Json::array();
    const Json& ip = need(addresses.front(), "PublicIp");
    if ((ip.is_string() && ip.get<std::string>() == *eip) || kept_addresses::standsInPlaceOf(g, *eip))
      selected.push_back(g);
  }
  return selected;
}

Json find_exitgates(const Json& gateways, const std::string& subnet_id, const std::string& vpc,
                    const std::optional<std::string>& eip) {
  Json selected = exitgates_in_subnet(inState(gateways, "available"), subnet_id, eip);
  // Not where a dry run takes one as there by then (its caller finds it).
  if (!eip || !selected.empty() || Globals::dryRunExitgate(subnet_id, *eip)) return selected;
  const std::string place = vpc + "/" + subnet_id + " with " + *eip;
  // One still pending there stands: the command's look waits for it.
  const Json pending = exitgates_in_subnet(inState(gateways, "pending"), subnet_id, eip);
  if (pending.empty())
    log().info("  NAT gateway not found in " + place);
  else
    log().info("  NAT gateway " + needText(pending.front(), "NatGatewayId") + " in " + place +
               what_stands::pendingTakenOnceAvailable() + Globals::dryRunMark());
  return selected;
}

namespace {

// One describe_subnets listing (every page) for the given subnet ids; calls
// apply(subnet id, subnet description) for each subnet of the answer.
template <typename Apply>
void describeSubnets(const aws::AwsClientPtr& ec2_client, const std::vector<std::string>& ids, Apply apply) {
  for (const auto& subnet : ec2_client->paginate("DescribeSubnets", Json{{"SubnetIds", ids}}, "Subnets"))
    apply(needText(subnet, "SubnetId"), subnet);
}

}  // namespace

// Builds an ExitGateInfo per gateway. It fills subnet_cidr and az from one DescribeSubnets call
// covering the distinct subnets. An empty or null input returns nothing.
std::vector<ExitGateInfo> extract_exitgate_infos(const aws::AwsClientPtr& ec2_client, const Json& nat_gws) {
  // An empty id list would make EC2 describe every subnet of the region.
  if (nat_gws.is_null() || nat_gws.empty()) return {};
  std::vector<std::string> order;
  std::map<std::string, std::vector<ExitGateInfo>> groups;
  // Gateways are grouped by subnet in first-seen order, so gateways in s1, s2, s1 come out as s1,
  // s1, s2.
  for (const auto& g : nat_gws) {
    ExitGateInfo info(g);
    auto it = groups.find(info.subnet_id);
    if (it == groups.end()) {
      order.push_back(info.subnet_id);
      it = groups.emplace(info.subnet_id, std::vector<ExitGateInfo>{}).first;
    }
    it->second.push_back(std::move(info));
  }
  describeSubnets(ec2_client, order, [&](const std::string& id, const Json& subnet) {
    auto it = groups.find(id);
    // A subnet in the answer that was not asked for throws KeyError.
    if (it == groups.end()) throw KeyError(id);
    for (auto& info : it->second) {
      info.subnet_cidr = needText(subnet, "CidrBlock");
      info.az = needText(subnet, "AvailabilityZone");
    }
  });
  std::vector<ExitGateInfo> out;
  for (const auto& id : order)
    for (auto& info : groups[id]) out.push_back(std::move(info));
  return out;
}

// Returns the given eips that cannot be used: those not allocated in the account and region, and
// those already associated. Each gets a warning, in input order.
std::vector<std::string> check_eips(const aws::AwsClientPtr& ec2_client, const Json& eips) {
  std::vector<std::string> wanted;
  for (const auto& eip : eips) {
    // Every element must be text. The first that is not throws TypeError before any call is made.
    if (!eip.is_string()) throw TypeError("'eips' must hold texts, got " + pyRepr(eip));
    wanted.push_back(eip.get<std::string>());
  }
  std::vector<std::string> unusable;
  // With no eips there is nothing to check, and no call is made.
  if (wanted.empty()) return unusable;
  // A filter, not PublicIps: EC2 refuses the whole request for one unknown address.
  Json addresses = ec2_client->paginate(
      "DescribeAddresses", Json{{"Filters", Json::array({Json{{"Name", "public-ip"}, {"Values", wanted}}})}},
      "Addresses");
  std::map<std::string, Json> found;
  // emplace keeps the first description per IP when the listing holds one twice.
  for (const auto& a : addresses) found.emplace(needText(a, "PublicIp"), a);
  // A duplicate in `eips` is checked, and reported, once per occurrence.
  for (const auto& eip : wanted) {
    auto it = found.find(eip);
    if (it == found.end()) {
      log().warning("  **Alert** Elastic IP " + eip + " is not allocated in this account and region");
    } else if (it->second.contains("AssociationId")) {
      log().warning("  **Alert** Elastic IP " + eip + " is already associated (" +
                    needText(it->second, "AssociationId") + ")");
    } else {
      continue;
    }
    unusable.push_back(eip);
  }
  return unusable;
}

// Returns one ExitGateInfo per subnet that holds available public gateways. subnet_cidr is filled,
// az is left unset, and subnets keep their first-seen order.
std::vector<ExitGateInfo> get_exitgate_infos(const aws::AwsClientPtr& ec2_client, const std::string& vpc) {
  Json gateways = get_existing_exitgates(ec2_client, nullptr, vpc);
  if (gateways.empty()) return {};
  std::vector<std::string> order;
  std::map<std::string, ExitGateInfo> bySubnet;
  for (const auto& g : gateways) {
    ExitGateInfo info(g);
    auto it = bySubnet.find(info.subnet_id);
    if (it == bySubnet.end()) {
      order.push_back(info.subnet_id);
      bySubnet.emplace(info.subnet_id, std::move(info));
    } else {
      // A later gateway in the same subnet replaces the earlier one, so nat-a and nat-b both in s1
      // give one info, for nat-b.
      it->second = std::move(info);
    }
  }
  describeSubnets(ec2_client, order, [&](const std::string& id, const Json& subnet) {
    auto it = bySubnet.find(id);
    if (it == bySubnet.end()) throw KeyError(id);
    it->second.subnet_cidr = needText(subnet, "CidrBlock");
  });
  std::vector<ExitGateInfo> out;
  for (const auto& id : order) out.push_back(std::move(bySubnet.at(id)));
  return out;
}

// ---------------------------------------------------------------- create, delete, wait

Json exitgate::create_nat_gateway(const aws::AwsClientPtr& client, const std::string& vpc, const std::string& inPlaceOf,
                                  const std::string& subnetid, const std::string& allocationid, const Json& tags,
                                  const std::vector<std::string>& secondary, const kept_addresses::Undoer& undoer) {
  // Checks every allocation with passAddresses, then creates the gateway and waits until it is
  // available. In a dry run it only records the subnet and first IP.
  log().info("- Create NAT gateway" + Globals::dryRunMark());
  std::vector<std::string> allocations{allocationid};
  allocations.insert(allocations.end(), secondary.begin(), secondary.end());
  // Every address asked for at once, right before the creation: one AWS no
  // longer has, or that something else holds, is named before anything is
  // created.
  const Json addresses = gate_point::passAddresses(
      {"the NAT gateway re-created in place of " + inPlaceOf, allocations, {}, vpc, client, undoer.who, undoer.rerun,
       true});
  // Takes each allocation's IP from the passAddresses answer. An allocation missing from that
  // answer throws before anything is created.
  std::map<std::string, std::string> ipOf;
  for (const auto& a : addresses) ipOf[needText(a, "AllocationId")] = needText(a, "PublicIp");
  std::vector<std::string> ips;
  for (const auto& allocation : allocations) {
    if (!ipOf.count(allocation)) throw std::runtime_error("no Elastic IP with the allocation " + allocation);
    ips.push_back(ipOf[allocation]);
  }
  // The primary IP is the first allocation's, since allocations start with allocationid.
  const std::string publicIp = ips.front();
  if (Globals::dry_run) {
    // The (subnet, primary IP) entry lets later dry-run steps, such as find_exitgates through
    // Globals::dryRunExitgate, treat the gateway as there. The entry has no id, so null is
    // returned.
    Globals::dry_run_exitgates.emplace(std::make_pair(subnetid, publicIp), "");
    return nullptr;
  }
  Json reply = client->call("CreateNatGateway", exitgate_backup::creationParams(subnetid, allocations, tags));
  Json gateway = need(reply, "NatGateway");
  std::string id = needText(gateway, "NatGatewayId");
  log().info("  Create NAT gateway " + id + " using " + allocationid + " with IP " + publicIp +
             (secondary.empty() ? "" : " and secondary IPs " + listForm({ips.begin() + 1, ips.end()})));
  // The returned description comes from the creation reply, taken before the wait.
  wait_for_nat_gateway_availability(client, {id});
  return gateway;
}

void wait_for_nat_gateway_availability(const aws::AwsClientPtr& ec2_client,
                                       const std::vector<std::string>& exitGateIds) {
  try {
    // Any exception from the wait is logged and printed to stderr, then rethrown unchanged. The
    // log uses the AWS message when the exception is an AwsError.
    exitgate_backup::awaitAvailable(ec2_client, exitGateIds);
  } catch (const std::exception& e) {
    auto* aws = dynamic_cast<const aws::AwsError*>(&e);
    std::string message = aws ? aws->message() : e.what();
    log().error("  " + message);
    std::cerr << "Waiting for NAT gateway(s) " << listForm(exitGateIds) << " to become available failed:\n  "
              << e.what() << std::endl;
    // A gateway that never became available must fail the caller's step.
    throw;
  }
}

void delete_nat_gateway(const aws::AwsClientPtr& ec2_client, const std::string& vpc, const std::string& nat_gw_id,
                        const std::string& publicIp, bool handover) {
  // Deletes one gateway after gate_point::pass, then waits until EC2 reports it deleted. A dry run
  // only records the id in dry_run_would.natDeleted.
  log().info("- Delete NAT gateway " + nat_gw_id + " with " + publicIp + Globals::dryRunMark());
  if (Globals::dry_run) {
    Globals::dry_run_would.natDeleted.insert(nat_gw_id);
    return;
  }
  gate_point::pass({gate_point::EgressDown::NatGatewayDeleted, nat_gw_id, vpc, ec2_client, nullptr, handover});
  // Going through ec2_change::call, a repeat that finds the gateway already deleting or gone
  // counts as done.
  ec2_change::call(ec2_client, "DeleteNatGateway", Json{{"NatGatewayId", nat_gw_id}});
  aws::waitNatGatewayDeleted(*ec2_client, Json{{"NatGatewayIds", Json::array({nat_gw_id})}});
}

void wait_for_deleting_exitgates(const aws::AwsClientPtr& ec2_client, const std::string& vpc,
                                 const std::string& subnet_id, const std::optional<std::string>& eip) {
  // Finds gateways still deleting in the subnet, or holding `eip` on any address, and waits for
  // all of them together. A dry run logs them without waiting.
  const Json filters = Json::array({filter("vpc-id", vpc), filter("state", "deleting")});
  std::vector<std::string> ids;
  for (const auto& g : ec2_client->paginate("DescribeNatGateways", Json{{"Filter", filters}}, "NatGateways")) {
    // Each gateway's state is checked again here, not only by the filter.
    if (g.value("State", Json()) != Json("deleting")) continue;
    bool holds = needText(g, "SubnetId") == subnet_id;
    // A deleting gateway may list its address without a public IP.
    const Json addresses = g.value("NatGatewayAddresses", Json::array());
    if (!holds && eip && addresses.is_array())
      for (const auto& a : addresses) holds = holds || (a.is_object() && a.value("PublicIp", Json()) == Json(*eip));
    if (!holds) continue;
    const std::string id = needText(g, "NatGatewayId");
    log().info("  NAT gateway " + id + " in " + needText(g, "SubnetId") + " is still deleting" + Globals::dryRunMark());
    ids.push_back(id);
  }
  if (ids.empty() || Globals::dry_run) return;
  aws::waitNatGatewayDeleted(*ec2_client, Json{{"NatGatewayIds", ids}});
}

// Deletes, one at a time, every available public gateway in the VPC that the tag selector picks.
void delete_all_exitgates(const aws::AwsClientPtr& ec2_client, const Json& nat_gw_tag, const std::string& vpc) {
  std::vector<std::string> ids;
  for (const auto& g : get_existing_exitgates(ec2_client, nat_gw_tag, vpc)) ids.push_back(needText(g, "NatGatewayId"));
  delete_exitgates(ec2_client, vpc, ids);
}

void delete_exitgates(const aws::AwsClientPtr& ec2_client, const std::string& vpc, const std::vector<std::string>& ids,
                      std::vector<std::string>* asked) {
  // Each gateway is deleted and waited for before the next. A failure stops the loop. `asked` then
  // holds every id whose DeleteNatGateway returned, including one whose wait failed.
  for (const auto& id : ids) {
    log().info("- Delete NAT gateway " + id + Globals::dryRunMark());
    if (Globals::dry_run) {
      Globals::dry_run_would.natDeleted.insert(id);
      continue;
    }
    gate_point::pass({gate_point::EgressDown::NatGatewayDeleted, id, vpc, ec2_client});
    ec2_change::call(ec2_client, "DeleteNatGateway", Json{{"NatGatewayId", id}});
    if (asked) asked->push_back(id);
    aws::waitNatGatewayDeleted(*ec2_client, Json{{"NatGatewayIds", Json::array({id})}});
  }
}

// ---------------------------------------------------------------- backup files

void exitgate::backup_exitgate(const Json& description, const std::string& backupdir) {
  // Writes the description to <id>.txt in backupdir unless that file exists. In every non-dry run,
  // the file found or written is then passed to requireMatching with the description.
  const std::string exitgateid = needText(description, "NatGatewayId");
  std::string name = checkedName(exitgateid, "NAT gateway id") + ".txt";
  // Timestamps arrive as text in the SDK form ("2024-03-01 10:20:30+00:00").
  log().info("- Backup NAT gateway information for " + exitgateid + Globals::dryRunMark());
  // A dry run stops here, with no folder, file or record change.
  if (Globals::dry_run) return;
  if (!pathExists(backupdir)) {
    log().info("  Backup directory " + backupdir + " doesn't exist, creating.");
    makeDirs(backupdir);
  }
  std::string path = joinFolder(backupdir, name);
  // An existing backup is never overwritten, so a repeated run keeps the first copy.
  if (pathExists(path)) {
    log().info("  File " + path + " already exists. Skipping backup.");
  } else {
    log().info("  save NAT gateway backup to " + path);
    // Another run may have written it since the check: its copy stays.
    if (!writeNewFileAtomic(path, dumpJson(description)))
      log().info("  File " + path + " already exists. Skipping backup.");
  }
  exitgate_backup::requireMatching(path, description);
  // The one backup a revert cannot do without: mirrored before the deletion.
  RecordWrites::changed();
}

// Re-creates a NAT gateway in the same subnet from its <id>.txt backup, on the Elastic IPs
// kept_addresses reports. Returns the created or already existing gateway. Returns null when there
// is no backup, and in a dry run unless a gateway already stands on the kept address.
Json restore_nat_gw(const aws::AwsClientPtr& ec2_client, const std::string& nat_gw_id, const std::string& vpc_id,
                    const std::string& backupdir) {
  log().info("- Restore NAT gateway " + nat_gw_id);
  std::string path = joinFolder(backupdir, checkedName(nat_gw_id, "NAT gateway id") + ".txt");
  // With no backup, the error is logged and null returned, with nothing created.
  if (!pathExists(path)) {
    log().error("  no backup found for " + nat_gw_id);
    return nullptr;
  }
  log().info("  found backup " + path);
  Json backup = Json::parse(readFile(path));
  std::string subnet = needText(backup, "SubnetId");
  const Json& address = firstEntry(need(backup, "NatGatewayAddresses"), "NatGatewayAddresses");
  std::string publicIp = needText(address, "PublicIp");

  // The gateway comes back on every Elastic IP it has left; a released first
  // one is replaced (the revert's check named it before its first change).
  const kept_addresses::BackedUpNat nat = kept_addresses::backedUpNat(path);
  // keptAddresses is asked about this one backup and its first result is taken; `described` holds
  // the address descriptions it gathers.
  std::map<std::string, Json> described;
  kept_addresses::KeptAddresses kept =
      kept_addresses::keptAddresses({nat}, vpc_id, ec2_client, described, nullptr).front();
  // One a stopped run created may still be pending: it is the one to take.
  if (!kept.allocation.empty())
    if (auto found =
            exitgate_backup::awaitExisting(ec2_client, vpc_id, {nat_gw_id, subnet, kept.ip, kept.allocation})) {
      log().info("  Existing Exitgate found - Exitgate " + needText(*found, "NatGatewayId") + " is already using " +
                 kept.ip);
      return *found;
    }
  // The address of a gateway still deleting cannot back a new one yet.
  wait_for_deleting_exitgates(ec2_client, vpc_id, subnet, publicIp);
  // The undoer is handed to the allocation and creation steps and to the released-address message.
  const kept_addresses::Undoer undoer = kept_addresses::revertUndoer(log());
  // An empty kept allocation means the first address is gone. A dry run logs the replacement and
  // the creation, records the gateway under the old IP, and returns null.
  if (kept.allocation.empty()) {
    if (Globals::dry_run) {
      log().info("- Allocate an Elastic IP in place of the released " + publicIp + Globals::dryRunMark());
      // The gateway comes back on the new address, standing in place of
      // this one: the steps after it find it by it.
      log().info("- Create NAT gateway" + Globals::dryRunMark());
      Globals::dry_run_exitgates[{subnet, publicIp}] = "";
      return nullptr;
    }
    // Outside a dry run, allocateInPlace receives `kept` before create_nat_gateway reads
    // kept.allocation.
    kept_addresses::allocateInPlace(ec2_client, vpc_id, nat, kept, undoer);
  }
  auto found = backup.find("Tags");
  // Tags come from the backup when it has them, and are null otherwise.
  Json tags = found == backup.end() ? Json(nullptr) : *found;
  // On a new address, the gateway names the one it stands in place of.
  if (kept.firstReleased) {
    // A non-list tag value is replaced by a new list holding only the in-place-of tag.
    if (!tags.is_array()) tags = Json::array();
    tags.push_back(Json{{"Key", kept_addresses::kInPlaceOfTag}, {"Value", publicIp}});
  }
  // nat_gw_id is passed as the gateway this one is re-created in place of, which passAddresses
  // uses in its wording.
  Json created = exitgate::create_nat_gateway(ec2_client, vpc_id, nat_gw_id, subnet, kept.allocation, tags, kept.secondary, undoer);
  // When some addresses were released, the created gateway's id goes into `kept` before the
  // released-address message is built. The message's first two characters are dropped before
  // logging.
  if (!created.is_null() && !kept.released.empty()) {
    kept.gateway = needText(created, "NatGatewayId");
    log().info("  " + kept_addresses::releasedAddresses({nat}, {kept}, undoer).substr(2));
  }
  return created;
}

// Returns the list in <backupdir>/nat/deleted_nat_gws.txt. A missing file is logged as an error
// and gives an empty list.
Json read_deleted_exitgates(const std::string& backupdir) {
  std::string path = backupdir + "/nat/deleted_nat_gws.txt";
  if (!pathExists(path)) {
    log().error("  " + path + " not found.");
    return Json::array();
  }
  return Json::parse(readFile(path));
}

// Returns the id whose backup in natBackupFolder stands for a recorded gateway. That is the
// recorded id when its own backup exists. Otherwise it is another backup in the same subnet on the
// same first eip, not listed in `standing` as available or pending. With no such backup, it is the
// recorded id.
std::string deletedInPlace(const std::string& natBackupFolder, const std::string& recordId, const std::string& subnet,
                           const std::string& eip, const Json& standing) {
  if (pathExists(joinFolder(natBackupFolder, checkedName(recordId, "NAT gateway id") + ".txt"))) return recordId;
  std::string found = recordId, created;
  if (!isDirectory(natBackupFolder)) return found;
  for (const auto& name : regularFileNames(natBackupFolder)) {
    // A hidden temporary of a write cut short is no backup.
    if (name.front() == '.' || !name.ends_with(".txt")) continue;
    Json backup;
    try {
      backup = Json::parse(readFile(joinFolder(natBackupFolder, name)));
    } catch (const std::exception&) {
      continue;  // not a NAT gateway's backup
    }
    if (!backup.is_object() || backup.value("SubnetId", Json()) != Json(subnet)) continue;
    const Json addresses = backup.value("NatGatewayAddresses", Json::array());
    if (!addresses.is_array() || addresses.empty() || !addresses.front().is_object() ||
        addresses.front().value("PublicIp", Json()) != Json(eip))
      continue;
    const Json id = backup.value("NatGatewayId", Json());
    // A backup counts only under its own name, <NatGatewayId>.txt.
    if (!id.is_string() || name != id.get<std::string>() + ".txt") continue;
    const bool stands = std::any_of(standing.begin(), standing.end(), [&](const Json& g) {
      return g.value("NatGatewayId", Json()) == id &&
             (g.value("State", Json()) == Json("available") || g.value("State", Json()) == Json("pending"));
    });
    const std::string time = backup.value("CreateTime", Json()).is_string() ? backup["CreateTime"].get<std::string>() : "";
    // Among qualifying backups, the greatest CreateTime text wins, compared as text. The first one
    // found is always taken, and a later one with an equal or greater time replaces it.
    if (stands || (found != recordId && time < created)) continue;
    found = id.get<std::string>();
    created = time;
  }
  return found;
}

namespace {

// Returns the first address object of a gateway, or null when the list is missing, empty or starts
// with a non-object.
Json firstAddressOf(const Json& g) {
  const Json addresses = g.value("NatGatewayAddresses", Json::array());
  return addresses.is_array() && !addresses.empty() && addresses.front().is_object() ? addresses.front() : Json();
}

}  // namespace

// Describes a recorded gateway that is gone. Returns the listing's entry when it matches the id,
// subnet and first IP and has an allocation. Otherwise it builds a deleted-state description on
// the IP's current allocation. Returns null when the IP is no longer in the account.
Json goneExitgateDescription(const aws::AwsClientPtr& ec2_client, const std::string& vpc_id, const Json& listing,
                             const Json& record, bool& released) {
  const std::string id = needText(record, "nat_gw_id");
  const std::string subnet = needText(record, "subnet_id");
  const std::string ip = needText(record, "eip");
  const Json filters = Json::array({Json{{"Name", "public-ip"}, {"Values", Json::array({ip})}}});
  const Json addresses = ec2_client->paginate("DescribeAddresses", Json{{"Filters", filters}}, "Addresses");
  // `released` is set from the public-ip look-up even when the listing's entry is returned.
  released = addresses.empty();
  for (const auto& g : listing) {
    const Json first = firstAddressOf(g);
    if (g.value("NatGatewayId", Json()) == Json(id) && g.value("SubnetId", Json()) == Json(subnet) &&
        first.value("PublicIp", Json()) == Json(ip) && first.value("AllocationId", Json()).is_string())
      return g;
  }
  if (released) return nullptr;
  // The built description holds the one address the IP is now allocated as, taken from the first
  // address EC2 lists.
  return Json{{"NatGatewayId", id},
              {"SubnetId", subnet},
              {"VpcId", vpc_id},
              {"State", "deleted"},
              {"ConnectivityType", "public"},
              {"NatGatewayAddresses",
               Json::array({Json{{"AllocationId", needText(addresses.front(), "AllocationId")}, {"PublicIp", ip}}})}};
}

// Ensures a backup exists for a gone gateway, and reports its allocation and whether that
// allocation is released.
GoneBackup backupGoneExitgate(const aws::AwsClientPtr& ec2_client, const std::string& vpc_id, const Json& listing,
                              const Json& record, const std::string& natBackupFolder) {
  GoneBackup out;
  const Json description = goneExitgateDescription(ec2_client, vpc_id, listing, record, out.released);
  // A backup of an earlier deletion of the same gateway is the one to keep.
  const std::string path =
      joinFolder(natBackupFolder, checkedName(needText(record, "nat_gw_id"), "NAT gateway id") + ".txt");
  // An existing backup supplies the allocation and is not rewritten.
  if (pathExists(path)) {
    out.allocation = needText(firstAddressOf(Json::parse(readFile(path))), "AllocationId");
  } else if (!description.is_null()) {
    exitgate::backup_exitgate(description, natBackupFolder);
    out.allocation = needText(firstAddressOf(description), "AllocationId");
  }
  // An address is the account's by its allocation: the same number allocated
  // again is another address, which the revert never takes.
  if (!out.allocation.empty()) {
    const Json filters = Json::array({Json{{"Name", "allocation-id"}, {"Values", Json::array({out.allocation})}}});
    out.released = ec2_client->paginate("DescribeAddresses", Json{{"Filters", filters}}, "Addresses").empty();
  }
  return out;
}

}  // namespace trelmark

// ---------------------------------------------------------------- controller query

namespace trelmark {

// Asks the controller for one gateway's info, sending CID, action get_gateway_info and the gateway
// name as body fields.
Json gatewayInfoReply(const std::string& CID, const std::string& controller_api_url, const std::string& gw_name) {
  Json fields = Json::object();
  fields["CID"] = CID;
  fields["action"] = "get_gateway_info";
  fields["gateway_name"] = gw_name;
  return getControllerForm(controller_api_url, fields, FieldsIn::Body);
}

// Returns one {gw_name, cidr} entry per gateway whose reply is accepted, in the given order.
// Refused or malformed replies are logged and skipped as onFailure decides.
Json subnetsOfGateways(const std::string& CID, const std::string& controller_api_url,
                       const std::vector<std::string>& gw_names, GatewayInfoFailure onFailure) {
  Json out = Json::array();
  for (const auto& name : gw_names) {
    Json reply = gatewayInfoReply(CID, controller_api_url, name);
    if (onFailure == GatewayInfoFailure::SkipAny) {
      // SkipAny skips any reply that is not an object with return true and with results holding
      // both gw_name and gw_subnet_cidr.
      const bool ok = reply.is_object() && reply.value("return", Json(false)) == Json(true) &&
                      reply.contains("results") && reply["results"].is_object() &&
                      reply["results"].contains("gw_name") && reply["results"].contains("gw_subnet_cidr");
      if (!ok) {
        log().error(replyText(reply));
        continue;
      }
    } else if (const Json& ok = need(reply, "return"); ok == false || (ok.is_number() && ok == 0)) {
      log().info("  " + replyText(reply));
      continue;
    }
    const Json& results = need(reply, "results");
    out.push_back(Json{{"gw_name", need(results, "gw_name")}, {"cidr", need(results, "gw_subnet_cidr")}});
  }
  return out;
}

// Uses SkipRefusal, so a gateway the controller refuses is logged and skipped.
Json getSubnetWithSpokeGw(const std::string& CID, const std::string& controller_api_url,
                          const std::vector<std::string>& gw_names) {
  log().info("- find subnet with spoke gateway");
  return subnetsOfGateways(CID, controller_api_url, gw_names, GatewayInfoFailure::SkipRefusal);
}

}  // namespace trelmark
