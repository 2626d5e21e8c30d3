/*
 * Finds the routes of one VPC that still target a given NAT gateway, and turns any such route into
 * a failure before the gateway is deleted. routesUsing asks EC2 for the route tables filtered by
 * VPC and gateway, then keeps only the routes inside them whose NatGatewayId matches.
 * requireUnused joins those routes into one message and throws, adding the way on that modeWayOn
 * builds for a mode or its revert.
 */
#include "lib/nat_routes.h"

#include <stdexcept>

#include "package/Globals.h"
#include "package/exceptions.h"
#include "package/values.h"

namespace trelmark::nat_routes {

std::optional<RouteDestination> routeDestination(const Json& route) {
  // Members are tried in this order and the first one holding a string wins; a member that is
  // present but not a string is passed over.
  for (const char* m : {"DestinationCidrBlock", "DestinationIpv6CidrBlock", "DestinationPrefixListId"})
    if (route.contains(m) && route[m].is_string()) return RouteDestination{m, route[m].get<std::string>()};
  return std::nullopt;
}

std::vector<RouteUse> routesUsing(const aws::AwsClientPtr& ec2_client, const std::string& vpc,
                                  const std::string& nat_gw_id) {
  const Json filters = Json::array({Json{{"Name", "vpc-id"}, {"Values", Json::array({vpc})}},
                                    Json{{"Name", "route.nat-gateway-id"}, {"Values", Json::array({nat_gw_id})}}});
  std::vector<RouteUse> found;
  for (const auto& table : ec2_client->paginate("DescribeRouteTables", Json{{"Filters", filters}}, "RouteTables")) {
    // The filter picks tables; a table may hold other routes besides.
    for (const auto& route : table.value("Routes", Json::array()))
      if (route.value("NatGatewayId", Json()) == nat_gw_id) {
        // A route naming no destination still counts, as "None", so the message can still point at
        // its table.
        const auto dest = routeDestination(route);
        found.push_back(RouteUse{table.at("RouteTableId").get<std::string>(), dest ? dest->value : "None"});
      }
  }
  return found;
}

void requireUnused(const aws::AwsClientPtr& ec2_client, const std::string& vpc, const std::string& nat_gw_id,
                   const std::string& wayOn) {
  // A dry run never queries EC2 here, so it cannot fail on leftover routes.
  if (Globals::dry_run) return;
  std::vector<std::string> named;
  for (const auto& use : routesUsing(ec2_client, vpc, nat_gw_id)) named.push_back(use.destination + " in " + use.table);
  if (named.empty()) return;
  const std::string what = "routes still use " + nat_gw_id + ": " + listForm(named);
  // Without a way on this is a plain runtime_error; with one, FailureWithWayOn carries both parts
  // joined by "; ".
  if (wayOn.empty()) throw std::runtime_error(what);
  throw FailureWithWayOn(what + "; " + wayOn);
}

std::string modeWayOn(bool reverting) {
  const std::string revert = Globals::trelmarkCommand(" --revert");
  if (reverting) return "move or remove those routes, then run " + revert + " again";
  return "move or remove those routes, then run " + Globals::trelmarkCommand("") + " again; or run " + revert;
}

}  // namespace trelmark::nat_routes
