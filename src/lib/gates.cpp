// The gates in front of the changes that take egress down, and the closing look.
#include "lib/gates.h"

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "lib/cloud_login.h"
#include "lib/direct_road.h"
#include "lib/kept_addresses.h"
#include "lib/qlv_account.h"
#include "lib/run_look.h"
#include "lib/spoke.h"
#include "package/Globals.h"
#include "package/controller.h"
#include "package/values.h"

namespace trelmark::gates {

namespace {

std::string text(const Json& j, const char* key) {
  return j.is_object() && j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : std::string();
}

std::string tableText(const what_stands::RouteOnNothing& r) {
  return "route table " + r.table + (r.tableName.empty() ? "" : " (" + r.tableName + ")");
}

// The way back that undoes the run, where this process knows its command.
std::string revertText() {
  return Globals::yaml_file.empty() ? "roll the road back: rollback"
                                    : "revert the run: " + Globals::trelmarkCommand(" --revert");
}

// How to mend one that does not carry.
std::string mendOf(const what_stands::SpokeSeen& seen) {
  if (seen.state != what_stands::Standing::Stands) return revertText();
  switch (seen.address) {
    case what_stands::AddressOn::TakenOff:
      return "associate " + (seen.allocation.empty() ? seen.ip : seen.allocation) + " with spoke gateway " +
             seen.name + " again, or " + revertText();
    case what_stands::AddressOn::HeldByOther:
      return "free it and associate it with spoke gateway " + seen.name + " again, or " + revertText();
    case what_stands::AddressOn::Released:
      return "an address released is gone for good: " + revertText();
    case what_stands::AddressOn::Unread:
    case what_stands::AddressOn::Held:
      break;
  }
  return "switch SNAT on on spoke gateway " + seen.name + " again, or " + revertText();
}

// Whether the spoke gateways carry a table whose route targets `id`, a NAT
// gateway that does not stand: AWS still lists it (deleted within about an
// hour, or failed), and no NAT gateway stands on the subnet and first
// address the listing shows for it (one re-created in its place, by hand or
// by an undo, which the undo moves the route back onto). One AWS no longer
// lists tells no place: an undo days after the run would find every one of
// them so; the closing look judges those.
bool carriedBySpokes(const Json& listing, const std::string& id) {
  for (const auto& g : listing) {
    if (text(g, "NatGatewayId") != id) continue;
    const Json addresses = g.value("NatGatewayAddresses", Json::array());
    const Json first = addresses.is_array() && !addresses.empty() ? addresses.front() : Json();
    const what_stands::NatWanted wanted{id, text(g, "SubnetId"), text(first, "PublicIp"), text(first, "AllocationId")};
    return what_stands::seeNat(listing, wanted).state != what_stands::Standing::Stands;
  }
  return false;
}

// The first public IP AWS lists for NAT gateway `id` ("" when not listed).
std::string firstIpOf(const Json& listing, const std::string& id) {
  for (const auto& g : listing)
    if (text(g, "NatGatewayId") == id) return what_stands::firstIp(g);
  return "";
}

// The NAT routes of `tables` whose gateway does not stand, pending ones left
// out: they carry once available.
std::vector<what_stands::RouteOnNothing> onNothing(const Json& tables, const Json& listing) {
  std::vector<what_stands::RouteOnNothing> out;
  for (auto& r : what_stands::routesOnNothing(tables, listing))
    if (!r.pending) out.push_back(std::move(r));
  return out;
}

std::string vpcOf(const gate_point::Change& change) {
  if (!change.vpc.empty()) return change.vpc;
  try {
    return text(spokeGatewayDetails(change.subject), "vpc_id");
  } catch (const ControllerTransportError&) {
    throw;
  } catch (const ControllerError&) {
    // The controller does not know it: it carries nothing.
    return "";
  }
}

bool spokeChange(const gate_point::Change& change) { return change.kind != gate_point::EgressDown::NatGatewayDeleted; }

// A dry run's closing look takes what it passed over as done: each NAT
// gateway it would delete as deleted, each route it would move where the
// real run puts it (onto one it would create, taken as available).
void asTheDryRunLeavesIt(Json& listing, Json& tables) {
  const auto& deleted = Globals::dry_run_would.natDeleted;
  for (auto& g : listing)
    if (deleted.count(text(g, "NatGatewayId"))) g["State"] = "deleted";
  for (const auto& [route, target] : Globals::dry_run_routes) {
    const auto& [table, member, destination] = route;
    for (auto& t : tables) {
      if (text(t, "RouteTableId") != table) continue;
      if (!t.contains("Routes") || !t["Routes"].is_array()) t["Routes"] = Json::array();
      Json& routes = t["Routes"];
      const auto at = std::find_if(routes.begin(), routes.end(), [&](const Json& r) { return text(r, member.c_str()) == destination; });
      if (at == routes.end())
        routes.push_back(Json{{member, destination}, {"NatGatewayId", target}});
      else
        *at = Json{{member, destination}, {"NatGatewayId", target}};
    }
    const bool listed = std::any_of(listing.begin(), listing.end(), [&](const Json& g) { return text(g, "NatGatewayId") == target; });
    if (!listed && !deleted.count(target)) listing.push_back(Json{{"NatGatewayId", target}, {"State", "available"}});
  }
}

// The gateways with SNAT on as the dry run leaves them: those it would
// switch it off on (or delete) left out, those it would switch it on on
// added.
void asTheDryRunLeavesThem(std::vector<std::pair<std::string, Json>>& details, const std::string& vpc) {
  const auto& would = Globals::dry_run_would;
  std::erase_if(details, [&](const auto& d) { return would.snatOff.count(d.first) > 0; });
  for (const auto& name : would.snatOn) {
    if (would.snatOff.count(name) ||
        std::any_of(details.begin(), details.end(), [&](const auto& d) { return d.first == name; }))
      continue;
    Json info = spokeGatewayDetails(name);
    if (!gatewayInVpc(info, vpc)) continue;
    info["enable_nat"] = "yes";
    details.emplace_back(name, std::move(info));
  }
}

}  // namespace

bool Carriers::noneWithSnat(const std::string& except) const {
  return std::none_of(snat.begin(), snat.end(), [&](const auto& s) { return s.name != except; });
}

std::string Carriers::whyNot(const std::string& vpc, const std::string& except) const {
  if (!seen) return "this command reaches no controller to see a spoke gateway of " + vpc + " with SNAT on";
  if (noneWithSnat(except))
    return "no spoke gateway of " + vpc + (except.empty() ? "" : " but " + except) + " has SNAT on";
  std::vector<std::string> out;
  for (const auto& s : snat)
    if (s.name != except && !s.carries()) out.push_back(what_stands::notCarryingText(s));
  return joined(out, "; ");
}

std::string Carriers::mend(const std::string& except) const {
  if (!seen || noneWithSnat(except)) return "switch SNAT on on a spoke gateway that carries, or " + revertText();
  std::vector<std::string> out;
  for (const auto& s : snat)
    if (s.name != except && !s.carries()) out.push_back(mendOf(s));
  return joined(out, "; ");
}

Carriers readCarriers(const aws::AwsClientPtr& ec2, const std::string& vpc, const Json& natListing,
                      const gate_point::SnatGateways& snatGateways) {
  if (!snatGateways && Globals::CID.empty()) return {{}, false};
  std::vector<std::pair<std::string, Json>> details = snatGateways ? snatGateways() : snatGatewayDetailsOfVpc(vpc);
  if (Globals::dry_run) asTheDryRunLeavesThem(details, vpc);
  return {what_stands::seeCarriers(ec2, details, natListing)};
}

std::string Finding::text() const {
  const std::string what =
      change.kind == gate_point::EgressDown::NatGatewayDeleted ? "NAT gateway " + change.subject + " is not deleted: "
      : change.kind == gate_point::EgressDown::SnatOff         ? "spoke gateway " + change.subject + " keeps its SNAT on: "
                                                               : "spoke gateway " + change.subject + " is not deleted: ";
  std::vector<std::string> routes;
  for (const auto& r : left) routes.push_back(tableText(r) + " routes " + r.destination + " to NAT gateway " + r.nat);
  return what + joined(routes, ", ") + ", and nothing else carries that egress now: " + why + ": " + mend;
}

std::vector<Finding> find(const std::vector<gate_point::Change>& changes) {
  std::vector<Finding> out;
  if (changes.empty()) return out;
  const gate_point::Change& first = changes.front();
  const aws::AwsClientPtr ec2 = first.ec2 ? first.ec2 : cloud_login::currentEc2Client();
  const std::string vpc = vpcOf(first);
  for (const auto& c : changes) out.push_back(Finding{c});
  if (vpc.empty()) return out;
  const Json listing = what_stands::natListing(ec2, vpc);
  const Json tables = direct_road::vpcRouteTables(ec2, vpc);
  // Every NAT route, as if no NAT gateway stood: those of a gateway to delete.
  const std::vector<what_stands::RouteOnNothing> natRoutes = what_stands::routesOnNothing(tables, Json::array());
  std::vector<what_stands::RouteOnNothing> carried;  // by the spoke gateways now
  for (auto& r : onNothing(tables, listing))
    if (carriedBySpokes(listing, r.nat)) carried.push_back(std::move(r));
  for (auto& f : out) {
    if (!spokeChange(f.change)) {
      for (const auto& r : natRoutes)
        if (r.nat == f.change.subject) f.left.push_back(r);
    } else {
      for (const auto& r : carried)
        if (!f.change.goneBefore.count(r.nat)) f.left.push_back(r);
    }
  }
  if (std::all_of(out.begin(), out.end(), [](const Finding& f) { return f.left.empty(); })) return out;
  const Carriers carriers = readCarriers(ec2, vpc, listing, first.snatGateways);
  for (auto& f : out) {
    if (f.left.empty()) continue;
    for (const auto& s : carriers.snat)
      if (s.carries()) f.carrying.push_back(s.name);
    const std::string except = spokeChange(f.change) ? f.change.subject : "";
    // SNAT off where it was off already, or a gateway that never had it,
    // carries nothing now: nothing goes down with it.
    if (!except.empty() && carriers.seen &&
        std::none_of(carriers.snat.begin(), carriers.snat.end(), [&](const auto& s) { return s.name == except; })) {
      f.left.clear();
      continue;
    }
    // A spoke gateway that stands on the address of a NAT gateway gone from
    // its tables hands their egress back by going: an undo re-creates that
    // NAT gateway on the address only once the spoke frees it (the reverse of
    // the run's handover). Its closing look judges those tables.
    if (!except.empty()) {
      const auto self =
          std::find_if(carriers.snat.begin(), carriers.snat.end(), [&](const auto& s) { return s.name == except; });
      if (self != carriers.snat.end() && !self->ip.empty())
        std::erase_if(f.left,
                      [&](const what_stands::RouteOnNothing& r) { return firstIpOf(listing, r.nat) == self->ip; });
      if (f.left.empty()) continue;
    }
    f.why = carriers.whyNot(vpc, except);
    f.mend = carriers.mend(except);
    f.noneWithSnat = !carriers.seen || carriers.noneWithSnat(except);
    if (f.why.empty()) f.left.clear();
  }
  return out;
}

void checkEgressDown(const gate_point::Change& change) {
  if (Globals::dry_run || change.handover) return;
  const Finding finding = find({change}).front();
  if (!finding.why.empty()) throw Refused(finding.text());
}

void install() { gate_point::install(checkEgressDown, checkAddressesFree); }

namespace {

// The refusal of an address something else holds: "Elastic IP <ip>
// (<allocation>) <phrase> is held by <holder>, which this <who> does not
// remove; free the address and <way on>".
AddressRefused heldRefusal(const Json& address, const std::string& phrase, const std::string& holder,
                           const std::string& who, const std::string& wayOn, bool inPlace) {
  const std::string ip = text(address, "PublicIp");
  return AddressRefused("Elastic IP " + kept_addresses::addressText(ip, text(address, "AllocationId")) + " " + phrase +
                        " is held by " + holder + ", which this " + who + " does not remove; free the address and " +
                        wayOn +
                        (inPlace ? ", or release it so that the " + who +
                                       " allocates a new Elastic IP in its place (allowlists that name " + ip +
                                       " must then change to the new one)"
                                 : ""));
}

}  // namespace

Json checkAddressesFree(const gate_point::AddressUse& use) {
  const aws::AwsClientPtr ec2 = use.ec2 ? use.ec2 : cloud_login::currentEc2Client();
  const Json addresses = gate_point::readAddresses(use, ec2);
  if (Globals::dry_run) return addresses;
  const std::vector<std::string>& asked = use.allocations.empty() ? use.ips : use.allocations;
  const char* key = use.allocations.empty() ? "PublicIp" : "AllocationId";
  for (const auto& one : asked) {
    const auto found =
        std::find_if(addresses.begin(), addresses.end(), [&](const Json& a) { return text(a, key) == one; });
    if (found == addresses.end())
      throw AddressRefused("Elastic IP " + one + " that " + use.what + " is to stand on is no longer held by the account: " +
                           use.wayOn + (use.inPlace ? ", which allocates a new Elastic IP in its place" : ""));
    if (!found->contains("AssociationId") || (use.own && use.own(*found))) continue;
    const Json standing = kept_addresses::natGatewaysIn(use.vpc, Json::array({"pending", "available"}), ec2);
    throw heldRefusal(*found, "that " + use.what + " is to stand on", kept_addresses::holderOf(*found, standing),
                      use.who, use.wayOn, use.inPlace);
  }
  return addresses;
}

std::vector<std::string> requireAddressesFree(const std::vector<kept_addresses::BackedUpNat>& nats,
                                              const std::vector<kept_addresses::KeptAddresses>& kept,
                                              const std::map<std::string, Json>& described,
                                              const std::vector<std::optional<Json>>& running,
                                              const std::function<bool(const Json& address)>& freed,
                                              const std::string& vpc, const aws::AwsClientPtr& ec2,
                                              const kept_addresses::Undoer& undoer) {
  const Json deleting = kept_addresses::natGatewaysIn(vpc, Json::array({"deleting"}), ec2);
  std::vector<std::string> awaited;
  for (size_t i = 0; i < nats.size(); ++i) {
    if (running[i]) continue;
    // The gateway comes back on every address it has left, its secondary ones too.
    std::vector<std::string> allocations = kept[i].secondary;
    if (!kept[i].allocation.empty()) allocations.insert(allocations.begin(), kept[i].allocation);
    for (const auto& allocation : allocations) {
      const Json& address = described.at(allocation);
      if (!address.contains("AssociationId") || (freed && freed(address))) continue;
      bool leaving = false;
      for (const auto& g : deleting) {
        if (!kept_addresses::onAllocation(g, allocation)) continue;
        awaited.push_back(text(g, "NatGatewayId"));
        leaving = true;
      }
      if (leaving) continue;
      const Json standing = kept_addresses::natGatewaysIn(vpc, Json::array({"pending", "available"}), ec2);
      throw heldRefusal(address, "of NAT gateway backup " + nats[i].file, kept_addresses::holderOf(address, standing),
                        undoer.who, undoer.rerun, true);
    }
  }
  return awaited;
}

bool undoFrees(const std::vector<Json>& gateways, const Json& address) {
  return std::any_of(gateways.begin(), gateways.end(), [&](const Json& g) { return spokeHolds(g, address); });
}

bool onItsAddress(const what_stands::SpokeSeen& seen) {
  return seen.address == what_stands::AddressOn::Unread || seen.address == what_stands::AddressOn::Held;
}

bool spokeHolds(const Json& info, const Json& address) {
  if (!address.is_object() || !address.contains("AssociationId")) return false;
  if (text(address, "PublicIp") != text(info, "public_ip")) return false;
  const std::string own = text(info, "private_ip"), associated = text(address, "PrivateIpAddress");
  return own.empty() || associated.empty() || own == associated;
}

std::vector<std::string> notCarried(const aws::AwsClientPtr& ec2, const std::string& vpc,
                                    const std::set<std::string>& concerned,
                                    const gate_point::SnatGateways& snatGateways) {
  Json listing = what_stands::natListing(ec2, vpc);
  Json tables = direct_road::vpcRouteTables(ec2, vpc);
  std::set<std::string> ours = concerned;
  if (Globals::dry_run) {
    asTheDryRunLeavesIt(listing, tables);
    ours.insert(Globals::dry_run_would.natDeleted.begin(), Globals::dry_run_would.natDeleted.end());
  }
  std::vector<what_stands::RouteOnNothing> left;
  for (auto& r : onNothing(tables, listing))
    if (ours.count(r.nat)) left.push_back(std::move(r));
  // A gateway the dry run would deploy cannot be looked at: taken as it
  // would stand, carrying.
  if (left.empty() || (Globals::dry_run && !Globals::dry_run_would.deployed.empty())) return {};
  const Carriers carriers = readCarriers(ec2, vpc, listing, snatGateways);
  const std::string why = carriers.whyNot(vpc);
  if (why.empty()) return {};
  std::vector<std::string> out;
  for (const auto& r : left)
    out.push_back(tableText(r) + " routes " + r.destination + " to NAT gateway " + r.nat +
                  ", which does not stand, and nothing carries its egress: " + why);
  out.back() += ": " + carriers.mend();
  return out;
}

std::string closingLook(const aws::AwsClientPtr& ec2, const std::string& vpc, const std::set<std::string>& concerned,
                        const gate_point::SnatGateways& snatGateways) {
  const std::vector<std::string> lines = notCarried(ec2, vpc, concerned, snatGateways);
  return lines.empty() ? "" : "the egress of " + vpc + " is not carried: " + joined(lines, "; ");
}

gate_point::SnatGateways modeGateways(const SettingsBridge& ca, const std::string& vpc) {
  const auto variable = ca.optionalText("controller_password_env");
  if (Globals::CID.empty() && !(variable && std::getenv(variable->c_str()) != nullptr)) return nullptr;
  return [&ca, vpc] {
    if (Globals::CID.empty()) qlv_account::login_to_controller(ca);
    return snatGatewayDetailsOfVpc(vpc);
  };
}

gate_point::SnatGateways ownGateway(const std::string& url, const std::string& CID, const std::string& user,
                                    const std::string& password, const std::string& name, const std::string& vpc) {
  return [=] {
    std::vector<std::pair<std::string, Json>> out;
    if (name.empty()) return out;
    const std::optional<Json> info = direct_road::gateway_in_vpc(url, CID, user, password, name, vpc);
    if (info && what_stands::seeSpoke(info).snatOn) out.emplace_back(name, *info);
    return out;
  };
}

}  // namespace trelmark::gates
