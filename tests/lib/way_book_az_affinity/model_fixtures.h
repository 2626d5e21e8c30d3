#pragma once
// Small builders for route-table model tests.
#include <memory>
#include <string>

#include "lib/way_book_az_affinity/route.h"
#include "lib/way_book_az_affinity/waybook.h"
#include "package/json.h"

namespace trelmark::testing {

// An EC2 route record for `dest` (prefix list, IPv6 or IPv4 by its form).
inline Json routeRecord(const std::string& dest, const std::string& origin = "CreateRoute",
                        const std::string& state = "active") {
  Json r = Json::object();
  if (dest.rfind("pl-", 0) == 0)
    r["DestinationPrefixListId"] = dest;
  else if (dest.find(':') != std::string::npos)
    r["DestinationIpv6CidrBlock"] = dest;
  else
    r["DestinationCidrBlock"] = dest;
  r["Origin"] = origin;
  r["State"] = state;
  return r;
}

inline RoutePtr makeRoute(const std::string& dest, const std::string& target, const std::string& origin = "CreateRoute",
                          const std::string& state = "active") {
  return std::make_shared<Route>(routeRecord(dest, origin, state), target);
}

inline Json tag(const std::string& key, const std::string& value) { return Json{{"Key", key}, {"Value", value}}; }

// A discovered-style table (no filtering) named `name`.
inline WaybookPtr makeTable(const std::string& id, const std::string& name) {
  return std::make_shared<Waybook>(id, Json::array({tag("Name", name)}), false);
}

}  // namespace trelmark::testing
