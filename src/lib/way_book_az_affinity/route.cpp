/*
 * Builds a Route from one EC2 route record. The destination is the first non-empty of the
 * prefix-list, IPv6 and IPv4 members. The target member is the first kTargetMembers entry whose
 * value equals the given next hop. Output is a two-member JSON object or one HCL map line.
 */
#include "lib/way_book_az_affinity/route.h"

namespace trelmark {

namespace {

std::string textMember(const Json& record, const char* key) {
  // A non-object record, missing member or non-string value all read as "", so callers test only
  // for emptiness.
  if (!record.is_object()) return "";
  auto it = record.find(key);
  if (it == record.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

}  // namespace

const char* const Route::kTargetMembers[] = {"GatewayId",        "TransitGatewayId",   "VpcPeeringConnectionId",
                                             "NatGatewayId",     "NetworkInterfaceId", "EgressOnlyInternetGatewayId",
                                             "CarrierGatewayId", "LocalGatewayId",     "CoreNetworkArn",
                                             "OdbNetworkArn",    "InstanceId"};

Route::Route(const Json& record, std::string nextHop) : target(std::move(nextHop)) {
  for (const char* member : {"DestinationPrefixListId", "DestinationIpv6CidrBlock", "DestinationCidrBlock"}) {
    std::string value = textMember(record, member);
    if (!value.empty()) {
      dest = value;
      destMember_ = member;
      break;
    }
  }
  // A record with no destination still reports the IPv4 member, while dest stays empty.
  if (destMember_.empty()) destMember_ = "DestinationCidrBlock";
  for (const char* member : kTargetMembers)
    if (!target.empty() && textMember(record, member) == target) {
      targetMember_ = member;
      break;
    }
  if (record.is_object() && record.contains("Origin") && record["Origin"].is_string())
    origin = record["Origin"].get<std::string>();
  state_ = textMember(record, "State");
}

Json Route::toDict() const { return Json{{"dest", dest}, {"target", target}}; }

void Route::toHcl(std::ostream& out, int ident) const {
  out << std::string(ident > 0 ? ident : 0, ' ') + "\"" + dest + "\" = \"" + target + "\"\n";
}

}  // namespace trelmark
