/*
 * Makes EC2 changes repeatable by checking, after an error, whether EC2 already holds the result.
 * call() forwards to the client. On an AwsError it asks doneReply, which answers only for certain
 * operation and error-code pairs. For those it reads EC2 back through tableNow, routeIn,
 * subnetAssociation or a NAT-gateway listing, and builds the reply the change would have given.
 * When that read-back throws or shows the change missing, the original AwsError is rethrown.
 * replaceRoute builds on call() and falls back to CreateRoute when the route is absent.
 */
#include "lib/ec2_change.h"

#include "aws/error.h"
#include "package/logging.h"

namespace trelmark::ec2_change {
namespace {

logging::Logger& log() { return logging::getLogger("trelmark.lib.ec2_change"); }

const char* const kDestinations[] = {"DestinationCidrBlock", "DestinationIpv6CidrBlock", "DestinationPrefixListId"};

// A member as text, or an empty text when the member is missing or is not a string.
std::string textOf(const Json& params, const char* key) {
  return params.contains(key) && params[key].is_string() ? params[key].get<std::string>() : std::string();
}

// Unlike the one-entry filters elsewhere, this returns the whole Filters list, holding one entry.
Json filter(const std::string& name, const std::string& value) {
  return Json::array({Json{{"Name", name}, {"Values", Json::array({value})}}});
}

// The table as EC2 lists it now; null when EC2 has no such table.
Json tableNow(const aws::AwsClient& ec2, const std::string& rtbId) {
  // Lists just the asked-for table. An InvalidRouteTableID.NotFound answer gives null, and any
  // other error propagates to the caller.
  try {
    for (const auto& t : ec2.paginate("DescribeRouteTables", {{"RouteTableIds", Json::array({rtbId})}}, "RouteTables"))
      if (t.value("RouteTableId", Json()) == rtbId) return t;
  } catch (const aws::AwsError& e) {
    if (e.code() != "InvalidRouteTableID.NotFound") throw;
  }
  return nullptr;
}

// The route of the table to the destination the request names; null when
// the table has none.
Json routeIn(const Json& table, const Json& params) {
  // Only the first destination member present in the request is compared. With none of the three
  // present, the result is null.
  for (const char* member : kDestinations) {
    if (!params.contains(member)) continue;
    for (const auto& route : table.value("Routes", Json::array()))
      if (route.value(member, Json()) == params[member]) return route;
    return nullptr;
  }
  return nullptr;
}

// The same in the table as EC2 lists it now; null when the table is gone.
Json routeNow(const aws::AwsClient& ec2, const Json& params) {
  // A missing table also gives null, so a DeleteRoute on a table that is gone counts as done
  // below.
  const Json table = tableNow(ec2, textOf(params, "RouteTableId"));
  return table.is_null() ? Json() : routeIn(table, params);
}

// The subnet's explicit association: {table id, association id}, or nothing.
std::optional<std::pair<std::string, std::string>> subnetAssociation(const aws::AwsClient& ec2,
                                                                     const std::string& subnetId) {
  // Lists the tables associated with the subnet and returns the first association that names the
  // subnet and has an association id. A table without RouteTableId gives an empty table id.
  for (const auto& t : ec2.paginate("DescribeRouteTables", {{"Filters", filter("association.subnet-id", subnetId)}},
                                    "RouteTables"))
    for (const auto& a : t.value("Associations", Json::array()))
      if (a.value("SubnetId", Json()) == subnetId && a.contains("RouteTableAssociationId"))
        return std::make_pair(t.value("RouteTableId", std::string()), a["RouteTableAssociationId"].get<std::string>());
  return std::nullopt;
}

// The reply of a change AWS already holds, or nothing when it does not (or
// when the answer does not mean "already there" for this operation).
std::optional<Json> doneReply(const aws::AwsClient& ec2, const std::string& operation, const Json& params,
                              const std::optional<std::string>& subnetId, const std::string& code) {
  // Each branch answers only its own operation and error code. Any other pairing, ReplaceRoute
  // among them, falls through to nullopt.
  if (operation == "CreateRoute" && code == "RouteAlreadyExists") {
    const Json route = routeNow(ec2, params);
    if (route.is_null()) return std::nullopt;
    // Held when the route goes where the request sends it.
    for (const auto& [key, value] : params.items()) {
      if (key == "RouteTableId") continue;
      if (route.value(key, Json()) != value) return std::nullopt;
    }
    return Json{{"Return", true}};
  }
  // Done only when the route is no longer listed in its table.
  if (operation == "DeleteRoute" && code == "InvalidRoute.NotFound") {
    if (!routeNow(ec2, params).is_null()) return std::nullopt;
    return Json{{"Return", true}};
  }
  // Done when the table is no longer listed. The reply is then an empty object.
  if (operation == "DeleteRouteTable" && code == "InvalidRouteTableID.NotFound") {
    if (!tableNow(ec2, textOf(params, "RouteTableId")).is_null()) return std::nullopt;
    return Json::object();
  }
  // Done when the subnet's association is already on the requested table. Its association id is
  // returned as if newly made.
  if (operation == "AssociateRouteTable" && code == "Resource.AlreadyAssociated") {
    auto held = subnetAssociation(ec2, textOf(params, "SubnetId"));
    if (!held || held->first != textOf(params, "RouteTableId")) return std::nullopt;
    return Json{{"AssociationId", held->second}};
  }
  // Without the subnet id, nothing can be checked. The requested table must hold the subnet under
  // an id other than the replaced one.
  if (operation == "ReplaceRouteTableAssociation" && code == "InvalidAssociationID.NotFound") {
    if (!subnetId) return std::nullopt;
    auto held = subnetAssociation(ec2, *subnetId);
    // The old association is gone and the subnet's new one is on the table asked for.
    if (!held || held->first != textOf(params, "RouteTableId") || held->second == textOf(params, "AssociationId"))
      return std::nullopt;
    return Json{{"NewAssociationId", held->second}};
  }
  // Done when no table still lists the association id.
  if (operation == "DisassociateRouteTable" && code == "InvalidAssociationID.NotFound") {
    const std::string assocId = textOf(params, "AssociationId");
    const Json holders = ec2.paginate(
        "DescribeRouteTables", {{"Filters", filter("association.route-table-association-id", assocId)}}, "RouteTables");
    for (const auto& t : holders)
      for (const auto& a : t.value("Associations", Json::array()))
        if (a.value("RouteTableAssociationId", Json()) == assocId) return std::nullopt;
    return Json::object();
  }
  // Done when every listed gateway with this id is deleting or deleted, or when the listing is
  // empty.
  if (operation == "DeleteNatGateway" && (code == "NatGatewayNotFound" || code == "InvalidNatGatewayID.NotFound")) {
    const std::string id = textOf(params, "NatGatewayId");
    try {
      for (const auto& g : ec2.paginate("DescribeNatGateways", {{"NatGatewayIds", Json::array({id})}}, "NatGateways")) {
        if (g.value("NatGatewayId", Json()) != id) continue;
        const Json state = g.value("State", Json());
        if (state != "deleting" && state != "deleted") return std::nullopt;
      }
    } catch (const aws::AwsError& e) {
      // A describe that answers with the same not-found code also counts as gone. Any other error
      // propagates to call(), which logs it.
      if (e.code() != code) throw;
    }
    return Json{{"NatGatewayId", id}};
  }
  return std::nullopt;
}

}  // namespace

// Forwards the change. On an AwsError, a reply built by doneReply replaces the error; otherwise
// the error is rethrown.
Json call(const aws::AwsClientPtr& ec2_client, const std::string& operation, const Json& params,
          const std::optional<std::string>& subnetId) {
  try {
    return ec2_client->call(operation, params);
  } catch (const aws::AwsError& e) {
    std::optional<Json> done;
    try {
      // The read-back may throw. That is logged at debug level and treated as not done.
      done = doneReply(*ec2_client, operation, params, subnetId, e.code());
    } catch (const std::exception& lookUp) {
      // The check could not tell: the change fails with its own error.
      log().debug("  " + operation + ": could not check what AWS holds: " + lookUp.what());
    }
    // Rethrows the AwsError caught above, not the read-back failure.
    if (!done) throw;
    log().info("  " + operation + " answered " + e.code() + ", and AWS holds the change: done");
    return *done;
  }
}

// Tries ReplaceRoute through call(). Then it tries CreateRoute only when the table exists and
// lacks a route to that destination.
Json replaceRoute(const aws::AwsClientPtr& ec2_client, const Json& params) {
  try {
    return call(ec2_client, "ReplaceRoute", params);
  } catch (const aws::AwsError& e) {
    if (e.code() != "InvalidParameterValue" && e.code() != "InvalidRoute.NotFound") throw;
    bool missing = false;
    try {
      const Json table = tableNow(*ec2_client, textOf(params, "RouteTableId"));
      // A table that is gone leaves missing false, so the ReplaceRoute error stands.
      missing = !table.is_null() && routeIn(table, params).is_null();
    } catch (const std::exception& lookUp) {
      log().debug("  ReplaceRoute: could not check the table's route: " + std::string(lookUp.what()));
    }
    if (!missing) throw;
    log().debug("  ReplaceRoute answered " + e.code() + ", and the table has no such route: created");
  }
  // CreateRoute also goes through call(), so a RouteAlreadyExists on a retry is checked against
  // the table.
  return call(ec2_client, "CreateRoute", params);
}

}  // namespace trelmark::ec2_change
