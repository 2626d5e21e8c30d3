#pragma once
// One route of a route table, built from an EC2 route record and its next hop.
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "package/json.h"

namespace trelmark {

class Route {
 public:
  // `record` is an element of an EC2 "Routes" list; `target` is the next-hop
  // id chosen from it (or "local"). The destination is the record's prefix
  // list, IPv6 block or IPv4 block, the first of them it holds.
  Route(const Json& record, std::string target);

  // The members of an EC2 route record that name its next hop, in the order
  // discovery takes the first one held.
  static const char* const kTargetMembers[11];

  std::string id;                     // written by the table that keeps the route (route_1, ...)
  std::string dest;                   // destination: IPv4 or IPv6 block, or prefix-list id
  std::string target;                 // next-hop id, or "local"
  std::optional<std::string> origin;  // "CreateRoute", "EnableVgwRoutePropagation", ...

  const std::string& getState() const { return state_; }
  const std::string& getDest() const { return dest; }
  const std::string& getTarget() const { return target; }
  // The EC2 request member that carries the destination: "DestinationCidrBlock",
  // "DestinationIpv6CidrBlock" or "DestinationPrefixListId".
  const std::string& getDestMember() const { return destMember_; }
  // The member of the record that names the next hop ("GatewayId",
  // "EgressOnlyInternetGatewayId", "CoreNetworkArn", ...); empty when the
  // record holds the next hop under no member (a route built by hand).
  const std::string& getTargetMember() const { return targetMember_; }

  // {"dest": ..., "target": ...}
  Json toDict() const;
  // One line: <ident spaces>"<dest>" = "<target>"
  void toHcl(std::ostream& out, int ident) const;

 private:
  std::string state_;
  std::string destMember_;
  std::string targetMember_;
};

using RoutePtr = std::shared_ptr<Route>;

}  // namespace trelmark
