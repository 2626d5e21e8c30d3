#pragma once
// The routes of a VPC that use one NAT gateway now: the check that runs right
// before a NAT gateway is deleted after its routes moved off it, and at the
// end of a move. A route that came back since the move (a Terraform apply
// undoing "drift", an operator) would lose its egress with the gateway.
#include <optional>
#include <string>
#include <vector>

#include "aws/client.h"
#include "package/json.h"

namespace trelmark::nat_routes {

// The destination member a route is addressed by (IPv4, IPv6 or prefix
// list) and its value; nothing when the route names none.
struct RouteDestination {
  std::string member;
  std::string value;
};
std::optional<RouteDestination> routeDestination(const Json& route);

// One route that targets the NAT gateway.
struct RouteUse {
  std::string table;        // RouteTableId
  std::string destination;  // the route's destination; "None" when it names none
};

// From one DescribeRouteTables filtered by the VPC and by
// route.nat-gateway-id, read to its last page; in listing order.
std::vector<RouteUse> routesUsing(const aws::AwsClientPtr& ec2_client, const std::string& vpc,
                                  const std::string& nat_gw_id);

// Throws, outside a dry run, when a route of vpc still targets nat_gw_id:
// "routes still use <id>: ['<destination> in <table>', ...]", then "; " and
// `wayOn` when given. The caller's step fails and the NAT gateway stays; a
// rerun after the routes are moved or removed goes on.
void requireUnused(const aws::AwsClientPtr& ec2_client, const std::string& vpc, const std::string& nat_gw_id,
                   const std::string& wayOn = "");
// The way on of a mode's step (`reverting`: of its revert) that found such
// routes: "move or remove those routes, then run <command> again; or run
// <command> --revert" (a revert's: "..., then run <command> --revert again").
std::string modeWayOn(bool reverting);

}  // namespace trelmark::nat_routes
