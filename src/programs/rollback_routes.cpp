// The rollback's route-table work: saved tables read and checked, their
// private routes, default routes and VGW propagation restored, and their NAT
// routes pointed at the re-created NAT gateways.
#include <algorithm>
#include <iostream>

#include "aws/error.h"
#include "lib/direct_road.h"
#include "lib/exitgate_backup.h"
#include "lib/ec2_change.h"
#include "lib/way_book.h"
#include "package/console.h"
#include "package/exceptions.h"
#include "package/files.h"
#include "package/values.h"
#include "programs/rollback.h"

namespace trelmark::rollback {
namespace {

using direct_road::isRfc1918;
using direct_road::requiredList;

// A saved route entry without the members only a description carries.
Json creatable(const Json& route) {
  Json r = route;
  for (const char* key : {"Origin", "State", "InstanceOwnerId"}) r.erase(key);
  return r;
}

// The table as it is now.
Json liveTable(const std::string& id, const aws::AwsClientPtr& client) {
  const Json tables =
      client->paginate("DescribeRouteTables", Json{{"RouteTableIds", Json::array({id})}}, "RouteTables");
  if (tables.empty()) throw std::runtime_error("AWS gave no description of route table " + id);
  return tables[0];
}

// The live route to the saved route's destination; null when there is none.
Json liveRoute(const Json& live, const Json& route) {
  const std::string key = direct_road::destinationKey(route);
  if (key.empty()) throw std::runtime_error("a saved route has no destination: " + route.dump());
  for (const auto& r : live.value("Routes", Json::array()))
    if (r.contains(key) && r[key] == route[key]) return r;
  return nullptr;
}

// Points the route at its NAT gateway: moved in place when the table has a
// route to its destination (never deleted and made again, so the table
// always has one), created when it is gone, left alone when it is there.
void putNatRoute(const std::string& rtb, const Json& live, const Json& route, const std::string& line,
                 const aws::AwsClientPtr& client) {
  const Json current = liveRoute(live, route);
  if (!current.is_null() && current.value("NatGatewayId", Json()) == route["NatGatewayId"]) return;
  printTimestamped(line);
  Json params = route;
  params["RouteTableId"] = rtb;
  ec2_change::call(client, current.is_null() ? "CreateRoute" : "ReplaceRoute", params);
}

bool propagates(const Json& live, const Json& gateway) {
  for (const auto& p : live.value("PropagatingVgws", Json::array()))
    if (p.value("GatewayId", Json()) == gateway) return true;
  return false;
}

// A route to a NAT gateway goes back with the NAT routes, once its gateway
// stands again: AWS refuses a route to one that does not.
void restoreRfc1918Routes(const SavedTable& t, const Json& live, const aws::AwsClientPtr& client) {
  for (const auto& saved : t.table["Routes"]) {
    if (!isRfc1918(saved) || saved.contains("NatGatewayId")) continue;
    Json route = creatable(saved);
    if (!liveRoute(live, route).is_null()) continue;  // back already
    route["RouteTableId"] = t.id;
    try {
      client->call("CreateRoute", route);
      printTimestamped("Restoring route to " + saved["DestinationCidrBlock"].get<std::string>() + " in " + t.id);
    } catch (const aws::AwsError& e) {
      // Back already, or its saved target is gone: nothing to restore.
      if (e.code() == "RouteAlreadyExists" || e.code() == "InvalidGatewayID.NotFound") continue;
      std::cout << e.what() << "\nUnhandled exception. Exiting." << std::endl;
      throw ProcessExit{1};
    }
  }
}

// The default route, saved on a NAT gateway no backup names, goes to an
// available NAT gateway of the table's zone (the last one listed) unless it
// already goes to one of them.
void pointDefaultRoute(const SavedTable& t, const Json& live, const aws::AwsClientPtr& client) {
  if (t.subnet.empty()) throw std::runtime_error(t.id + " has a NAT-gateway route to restore by zone but no subnet");
  const std::string zone = get_subnet_az(t.subnet, client);
  Json filters = Json::array({Json{{"Name", "vpc-id"}, {"Values", Json::array({t.table["VpcId"]})}},
                              Json{{"Name", "state"}, {"Values", Json::array({"available"})}}});
  std::vector<std::string> inZone;
  for (const auto& g : client->paginate("DescribeNatGateways", Json{{"Filter", filters}}, "NatGateways"))
    // A private NAT gateway has no public address: no default route goes there.
    if (!exitgate_backup::isPrivate(g) && get_subnet_az(needText(g, "SubnetId"), client) == zone)
      inZone.push_back(needText(g, "NatGatewayId"));
  if (inZone.empty()) return;
  const Json current = liveRoute(live, Json{{"DestinationCidrBlock", "0.0.0.0/0"}});
  for (const auto& id : inZone)
    if (!current.is_null() && current.value("NatGatewayId", Json()) == Json(id)) return;
  const std::string id = inZone.back();
  putNatRoute(t.id, live, Json{{"DestinationCidrBlock", "0.0.0.0/0"}, {"NatGatewayId", id}},
              "Adding route to 0.0.0.0/0 via " + id + " in " + t.id, client);
}

// Names a route put back that the operator pointed elsewhere than where the
// road left it: `current` is its live entry, `natId` the gateway it goes back on.
void nameChangedRoute(const SavedTable& t, const Json& saved, const Json& current, const std::string& key,
                      const std::string& natId, const RoadLeft& left, const std::map<std::string, std::string>& own) {
  if (left.temporaries.empty() || current.is_null()) return;
  const std::string now = way_book::routeTarget(current);
  if (now.empty() || now == natId) return;
  const auto recorded = saved["NatGatewayId"].is_string() ? left.on.find(saved["NatGatewayId"].get<std::string>())
                                                          : left.on.end();
  std::string leftOn;
  if (recorded != left.on.end()) {
    if (now == recorded->second) return;
    leftOn = recorded->second;
  } else {
    if (std::find(left.temporaries.begin(), left.temporaries.end(), now) != left.temporaries.end()) return;
    // On a NAT gateway that no longer stands (the temporary the road left it
    // on, deleted since): nothing shows it was moved.
    const auto standing = own.find(now);
    if (standing == own.end() || standing->second != now) return;
    leftOn = "a temporary NAT gateway of the road (" + joined(left.temporaries) + ")";
  }
  printTimestamped(way_book::changedSinceRunLine(saved[key].get<std::string>(), way_book::tableName(t.table, t.id),
                                                 now, leftOn, natId));
}

bool isDefaultRoute(const Json& route) { return route.value("DestinationCidrBlock", Json()) == Json("0.0.0.0/0"); }

// A rerun that deletes a route or switches a propagation off that the
// table's backup lacks (added by hand since) backs the table up again: what
// the first backup lacks is put back from the later ones, in their order. A
// NAT route of a later one is where the road had moved it, never taken over
// the first's.
void addLaterBackups(SavedTable& t, const std::string& backupdir, const std::vector<std::string>& files) {
  std::vector<std::pair<int, std::string>> later;
  for (const auto& name : files)
    if (direct_road::isLaterBackup(name) && direct_road::tableOfBackup(name) == t.id)
      later.emplace_back(std::stoi(name.substr(t.id.size() + 1)), name);
  std::sort(later.begin(), later.end());
  for (const auto& [n, name] : later) {
    const std::string path = joinPath(backupdir, name);
    try {
      const Json table = Json::parse(readFile(path));
      if (needText(table, "RouteTableId") != t.id) throw std::runtime_error("it holds another route table");
      for (const auto& r : requiredList(table, "Routes")) {
        if (!r.is_object() || !isRfc1918(r)) continue;
        Json& routes = t.table["Routes"];
        const auto same = std::find_if(routes.begin(), routes.end(), [&](const Json& s) {
          return s.value("DestinationCidrBlock", Json()) == r["DestinationCidrBlock"];
        });
        if (same == routes.end()) {
          routes.push_back(r);
        } else if (!same->contains("NatGatewayId") && !r.contains("NatGatewayId")) {
          *same = r;
        }
        if (r.contains("NatGatewayId")) t.natRouted = true;
      }
      for (const auto& vgw : table.value("PropagatingVgws", Json::array())) {
        needText(vgw, "GatewayId");
        if (!propagates(t.table, vgw["GatewayId"])) {
          if (!t.table.contains("PropagatingVgws")) t.table["PropagatingVgws"] = Json::array();
          t.table["PropagatingVgws"].push_back(vgw);
        }
      }
    } catch (const std::exception& e) {
      throw std::runtime_error(path + ": " + e.what());
    }
  }
}

}  // namespace

bool RouteGateways::byZone(const Json& route) const {
  const Json id = route.value("NatGatewayId", Json());
  return id.is_string() && !own.count(id.get<std::string>()) && !gone.count(id.get<std::string>());
}

std::vector<SavedTable> load_way_books(const std::vector<std::string>& list_of_rts, const std::string& backupdir,
                                       const std::vector<std::string>& files) {
  std::vector<SavedTable> out;
  for (const auto& id : list_of_rts) {
    const std::string path = joinPath(backupdir, id + ".txt");
    if (!pathExists(path)) {
      printTimestamped("Backup file " + path + " not found.");
      throw ProcessExit{1};
    }
    SavedTable t;
    try {
      t.table = Json::parse(readFile(path));
      t.id = needText(t.table, "RouteTableId");
      // Restored onto the table its record names: a file named by another
      // table's id was not written as that table's backup.
      if (t.id != id)
        throw std::runtime_error("it holds route table " + t.id + ", not " + id +
                                 " as its name says: put the backup of " + id +
                                 " in its place, or move the file out of the folder if it is no backup of this "
                                 "run, and run rollback again");
      for (const auto& r : requiredList(t.table, "Routes")) {
        if (!r.is_object()) throw TypeError("a route is not a record");
        if (r.contains("NatGatewayId")) t.natRouted = true;
      }
      if (t.table.contains("PropagatingVgws"))
        for (const auto& vgw : requiredList(t.table, "PropagatingVgws")) needText(vgw, "GatewayId");
      if (t.natRouted) needText(t.table, "VpcId");
      // A main-table association carries no subnet and may be listed first;
      // a main table may have none at all.
      for (const auto& a : t.table.value("Associations", Json::array())) {
        if (a.is_object() && a.contains("SubnetId") && a["SubnetId"].is_string()) {
          t.subnet = a["SubnetId"].get<std::string>();
          break;
        }
      }
    } catch (const std::exception& e) {
      throw std::runtime_error(path + ": " + e.what());
    }
    addLaterBackups(t, backupdir, files);
    out.push_back(std::move(t));
  }
  return out;
}

std::string get_subnet_az(const std::string& subnet_id, const aws::AwsClientPtr& client) {
  const Json subnets = client->paginate("DescribeSubnets", Json{{"SubnetIds", Json::array({subnet_id})}}, "Subnets");
  if (subnets.empty()) throw std::runtime_error("AWS gave no description of subnet " + subnet_id);
  return needText(subnets[0], "AvailabilityZone");
}

void restore_way_books(const std::vector<SavedTable>& tables, const RouteGateways& gateways,
                       const aws::AwsClientPtr& client) {
  std::vector<std::string> ids;
  for (const auto& t : tables) ids.push_back(t.id);
  printTimestamped("Restoring the following route tables: " + listForm(ids));
  for (const auto& t : tables) {
    const Json live = liveTable(t.id, client);
    restoreRfc1918Routes(t, live, client);
    const Json& saved = t.table["Routes"];
    if (std::any_of(saved.begin(), saved.end(), [&](const Json& r) { return isDefaultRoute(r) && gateways.byZone(r); }))
      pointDefaultRoute(t, liveTable(t.id, client), client);
    for (const auto& vgw : t.table.value("PropagatingVgws", Json::array())) {
      if (propagates(live, vgw["GatewayId"])) continue;
      const std::string gateway = vgw["GatewayId"].get<std::string>();
      printTimestamped("Enabling VGW route propagation for " + gateway + " in " + t.id);
      ec2_change::call(client, "EnableVgwRoutePropagation", Json{{"GatewayId", gateway}, {"RouteTableId", t.id}});
    }
  }
}

void update_routes_to_nat_gateway(const std::vector<SavedTable>& tables, const std::map<std::string, std::string>& own,
                                  const std::set<std::string>& gone, const std::vector<Json>& recreated,
                                  const RoadLeft& left, const aws::AwsClientPtr& client) {
  for (const auto& t : tables) {
    if (!t.natRouted) continue;
    const Json live = liveTable(t.id, client);
    for (const auto& saved : t.table["Routes"]) {
      if (!saved.contains("NatGatewayId")) continue;
      if (saved["NatGatewayId"].is_string() && gone.count(saved["NatGatewayId"].get<std::string>())) continue;
      Json route = creatable(saved);
      const auto it =
          saved["NatGatewayId"].is_string() ? own.find(saved["NatGatewayId"].get<std::string>()) : own.end();
      std::string natId;
      if (it != own.end()) {
        natId = it->second;
      } else {
        // A gateway without a backup: the last re-created one of the table's zone.
        const std::string zone = get_subnet_az(t.subnet, client);
        for (const auto& g : recreated)
          if (get_subnet_az(needText(g, "SubnetId"), client) == zone) natId = needText(g, "NatGatewayId");
        if (natId.empty()) continue;
      }
      route["NatGatewayId"] = natId;
      const std::string key = direct_road::destinationKey(route);
      if (key.empty()) throw std::runtime_error("a saved NAT-gateway route of " + t.id + " has no destination");
      putNatRoute(t.id, live, route,
                  "Restoring route to " + route[key].get<std::string>() + " via " + natId + " in " + t.id, client);
      nameChangedRoute(t, saved, liveRoute(live, route), key, natId, left, own);
    }
  }
}

}  // namespace trelmark::rollback
