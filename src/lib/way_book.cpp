// Route-table backups and NAT-route moves (declared in way_book.h): the
// backup, move, look-up and clean-up functions. Their commands and mementos
// are in way_book_cmd.cpp; the route-table model is
// lib/way_book_az_affinity/waybook.cpp.
#include "lib/way_book.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <set>
#include <stdexcept>

#include "lib/ec2_change.h"
#include "lib/exitgate.h"
#include "lib/nat_routes.h"
#include "lib/sharedkit.h"
#include "lib/way_book_util.h"
#include "package/Globals.h"
#include "package/exceptions.h"
#include "package/files.h"
#include "package/json_text.h"
#include "package/logging.h"
#include "package/record_members.h"
#include "package/values.h"

namespace trelmark {
namespace fs = std::filesystem;

namespace way_book_util {

logging::Logger& log() { return logging::getLogger("trelmark.lib.way_book"); }

// Joins path components with one "/"; a component that ends in "/" gets none
// added, and an empty last component leaves a trailing "/".
std::string joinComponents(std::initializer_list<std::string> parts) {
  std::string out;
  bool first = true;
  for (const auto& p : parts) {
    if (first) {
      out = p;
      first = false;
      continue;
    }
    if (!out.empty() && out.back() != '/') out += '/';
    out += p;
  }
  return out;
}

// A snapshot tag names a folder under rt/: never a path of its own.
void checkTag(const std::string& tag) {
  if (!tag.empty() && !isSafeName(tag)) throw std::runtime_error("invalid snapshot tag '" + tag + "'");
}

std::string failureText(const std::exception& e) { return e.what(); }

// The v1 layout puts a VPC id, which may come from a memento file, into the
// path of folders that are written and deleted.
const std::string& checkedVpcId(const std::string& vpc_id) { return requireSafeName(vpc_id, "VPC id"); }

std::string snapshotFolder(const std::string& backupdir, const std::string& vpc_id, const std::string& tag,
                           const std::string& version) {
  if (version == "v1") return joinComponents({backupdir, checkedVpcId(vpc_id), "rt", tag});
  return joinComponents({backupdir, "rt", tag});
}

}  // namespace way_book_util

using namespace way_book_util;

namespace {

void traceToStderr(const std::exception& e) { std::fprintf(stderr, "%s\n", e.what()); }

using nat_routes::RouteDestination;
using nat_routes::routeDestination;

void ensureBackupDir(const std::string& backup_dir) {
  if (pathExists(backup_dir)) return;
  log().info("    Backup directory " + backup_dir + " doesn't exist, creating.");
  makeDirs(backup_dir);
}

// A move without its backups cannot tell which routes to move: outside a dry
// run that fails the caller's step, so no NAT gateway is deleted under routes
// that still use it and no memento records the move as done.
void requireBackupFolder(const std::string& folder, const std::string& nat_gw_id) {
  if (Globals::dry_run) return;
  throw std::runtime_error("the route-table backups for " + nat_gw_id + " are missing: " + folder +
                           " does not exist");
}

// A dry run takes no backups, so the moves that read them have none.
std::string dryRunNote() { return Globals::dry_run ? " (dry run: no backups are written)" : ""; }

bool routesTo(const Json& route, const std::string& natGwId) {
  return route.contains("NatGatewayId") && route["NatGatewayId"].is_string() && route["NatGatewayId"] == natGwId;
}

bool routesToAny(const Json& route, const std::vector<std::string>& ids) {
  if (!route.contains("NatGatewayId") || !route["NatGatewayId"].is_string()) return false;
  return std::find(ids.begin(), ids.end(), route["NatGatewayId"].get<std::string>()) != ids.end();
}

// Every route table of the VPC, from every page of the listing.
Json vpcRouteTables(const aws::AwsClientPtr& ec2_client, const std::string& vpc) {
  Json filters = Json::array({Json{{"Name", "vpc-id"}, {"Values", Json::array({vpc})}}});
  return ec2_client->paginate("DescribeRouteTables", Json{{"Filters", filters}}, "RouteTables");
}

// The route tables of a VPC as one listing just read them: each table's
// routes by destination, in listing order.
struct LiveRoute {
  RouteDestination destination;
  std::string target;  // NAT gateway, gateway, interface, ... id; "" when none is named
};
struct LiveRoutes {
  std::vector<std::pair<std::string, std::vector<LiveRoute>>> tables;
  bool stands(const std::string& rtbId) const {
    return std::any_of(tables.begin(), tables.end(), [&](const auto& t) { return t.first == rtbId; });
  }
  // The route's target now; none when the table or the route is gone.
  std::optional<std::string> target(const std::string& rtbId, const std::string& destination) const {
    for (const auto& [id, routes] : tables) {
      if (id != rtbId) continue;
      for (const auto& route : routes)
        if (route.destination.value == destination) return route.target;
    }
    return std::nullopt;
  }
};

}  // namespace

namespace way_book {
std::string routeTarget(const Json& route) {
  for (const char* m :
       {"NatGatewayId", "GatewayId", "TransitGatewayId", "NetworkInterfaceId", "InstanceId", "VpcPeeringConnectionId",
        "LocalGatewayId", "CarrierGatewayId", "EgressOnlyInternetGatewayId", "CoreNetworkArn"})
    if (route.contains(m) && route[m].is_string()) return route[m].get<std::string>();
  return "";
}
}  // namespace way_book

namespace {

using way_book::routeTarget;

// One paged listing of the VPC's route tables.
LiveRoutes liveRoutes(const aws::AwsClientPtr& ec2_client, const std::string& vpc) {
  LiveRoutes live;
  for (const auto& table : vpcRouteTables(ec2_client, vpc)) {
    auto& routes = live.tables.emplace_back(table.at("RouteTableId").get<std::string>(), std::vector<LiveRoute>{});
    for (const auto& route : table.value("Routes", Json::array())) {
      auto dest = routeDestination(route);
      if (dest) routes.second.push_back(LiveRoute{*dest, routeTarget(route)});
    }
  }
  // A dry run reads the routes it passed over moving where the real run put
  // them, so that a later step shows what that run's step does.
  for (const auto& [route, target] : Globals::dry_run_routes) {
    const auto& [rtbId, member, value] = route;
    for (auto& [id, routes] : live.tables) {
      if (id != rtbId) continue;
      auto at = std::find_if(routes.begin(), routes.end(),
                             [&](const LiveRoute& r) { return r.destination.value == value; });
      if (at == routes.end())
        routes.push_back(LiveRoute{RouteDestination{member, value}, target});
      else
        at->target = target;
    }
  }
  return live;
}

// A route the move is to point at the new NAT gateway, and its target now
// (none: the route or its table is gone).
struct PlannedRoute {
  std::string rtbId;
  RouteDestination destination;
  std::optional<std::string> now;
  std::string table;  // its Name tag as backed up, else its id
};

// A route that cannot be moved because its table is gone carries no traffic.
bool tableIsGone(const std::exception& e) {
  auto* aws = dynamic_cast<const aws::AwsError*>(&e);
  return aws && aws->code() == "InvalidRouteTableID.NotFound";
}

}  // namespace

namespace way_book {

// ---------------------------------------------------------------- backups

std::optional<std::string> backup_rt(const std::string& rt_id, const aws::AwsClientPtr& ec2_client,
                                     const std::string& backup_dir, const Json* described) {
  if (Globals::dry_run) return std::nullopt;
  ensureBackupDir(backup_dir);
  const std::string failed = "    The VPC route tables backup has failed";
  try {
    if (!isSafeName(rt_id + ".txt")) throw std::runtime_error("invalid route table id '" + rt_id + "'");
    std::string path = joinComponents({backup_dir, rt_id + ".txt"});
    if (pathExists(path)) {
      log().info("    File " + path + " already exists. Skipping backup.");
      return std::nullopt;
    }
    Json table;
    if (described) {
      table = *described;
    } else {
      const Json tables =
          ec2_client->paginate("DescribeRouteTables", Json{{"RouteTableIds", Json::array({rt_id})}}, "RouteTables");
      if (tables.empty()) throw std::runtime_error("route table " + rt_id + " not found");
      table = tables.at(0);
    }
    log().info("    Saving route table to " + path);
    // Another run may have written it since the check: its copy stays.
    if (!writeNewFileAtomic(path, dumpJson(table, 2)))
      log().info("    File " + path + " already exists. Skipping backup.");
    return std::nullopt;
  } catch (const std::exception& e) {
    log().error(failed);
    traceToStderr(e);
    return failed;
  }
}

void tagRtbs(const aws::AwsClientPtr& ec2_client, const std::vector<std::string>& rtbIds, const Json& tag) {
  if (Globals::dry_run) return;
  if (rtbIds.empty() || tag.is_null()) return;
  try {
    Json resources = Json::array();
    for (const auto& id : rtbIds) resources.push_back(id);
    ec2_change::call(ec2_client, "CreateTags",
                     Json{{"Resources", resources},
                          {"Tags", Json::array({Json{{"Key", tag.at("key")}, {"Value", tag.at("value")}}})}});
  } catch (const std::exception& e) {
    log().error("  **Error** fail to tag route tables " + listForm(rtbIds));
    traceToStderr(e);
  }
}

void backupAllRtbs(const aws::AwsClientPtr& ec2_client, const std::string& backupdir, const std::string& vpc,
                   const Json& rt_tag, const std::vector<std::string>& nat_gw_ids, const std::string& tag,
                   const std::string& version) {
  log().info("- Backup route tables");
  checkTag(tag);
  std::vector<std::string> toTag;
  std::vector<std::string> failedTables;
  bool tagging = !rt_tag.is_null() && !(rt_tag.is_object() && rt_tag.empty());
  for (const auto& table : vpcRouteTables(ec2_client, vpc)) {
    std::string rtbId = table.at("RouteTableId").get<std::string>();
    bool matched = false;
    for (const auto& route : table.value("Routes", Json::array())) {
      if (!routesToAny(route, nat_gw_ids)) continue;
      std::string folder = snapshotFolder(backupdir, vpc, tag, version);
      auto dest = routeDestination(route);
      log().info("  backup route " + (dest ? dest->value : std::string("None")) + " to " +
                 route["NatGatewayId"].get<std::string>() + " in " + rtbId + Globals::dryRunMark());
      if (backup_rt(rtbId, ec2_client, folder, &table)) {
        if (std::find(failedTables.begin(), failedTables.end(), rtbId) == failedTables.end())
          failedTables.push_back(rtbId);
      }
      matched = true;
    }
    if (tagging && matched) {
      bool has = false;
      for (const auto& t : table.value("Tags", Json::array())) {
        if (t.value("Key", Json()) == rt_tag.value("key", Json()) &&
            t.value("Value", Json()) == rt_tag.value("value", Json()))
          has = true;
      }
      if (!has) toTag.push_back(rtbId);
    }
  }
  // The folder stands even when no table used these NAT gateways, so that a
  // missing folder always means lost backups to the moves that read it.
  if (!Globals::dry_run && !nat_gw_ids.empty()) ensureBackupDir(snapshotFolder(backupdir, vpc, tag, version));
  if (tagging) tagRtbs(ec2_client, toTag, rt_tag);
  if (!failedTables.empty() && !Globals::dry_run) {
    throw std::runtime_error("route table backup failed for " + listForm(failedTables));
  }
}

// ---------------------------------------------------------------- moves

std::string tableName(const Json& table, const std::string& rtbId) {
  for (const auto& tag : table.value("Tags", Json::array()))
    if (tag.is_object() && tag.value("Key", Json()) == Json("Name") && tag.value("Value", Json()).is_string())
      return tag["Value"].get<std::string>();
  return rtbId;
}

namespace {

// Whether the backup of `rtbId` in `folder` (from before the run) has the
// route to `destination` on another target than `snapshotTarget`.
bool movedBeforeSnapshot(const std::string& folder, const std::string& rtbId, const std::string& destination,
                         const std::string& snapshotTarget) {
  const std::string file = joinPath(folder, rtbId + ".txt");
  if (!pathExists(file)) return false;
  const Json table = Json::parse(readFile(file));
  for (const auto& route : table.value("Routes", Json::array())) {
    const auto dest = routeDestination(route);
    if (dest && dest->value == destination) return routeTarget(route) != snapshotTarget;
  }
  return false;
}

}  // namespace

std::string changedSinceRunLine(const std::string& destination, const std::string& table, const std::string& now,
                                const std::string& leftOn, const std::string& putOn) {
  return "  " + destination + " of " + table + " was on " + now + ", not on " + leftOn +
         " where the run left it: put back on " + putOn + " as before the run";
}

void restore_route_to_new_exitgate_from_backup(const aws::AwsClientPtr& ec2_client, const std::string& old_nat_gw_id,
                                               const std::string& new_nat_gw_id, const std::string& backupdir,
                                               const std::string& tag, const RouteSource& source) {
  log().info("- Replace route to " + old_nat_gw_id + " with route to " + new_nat_gw_id + " ");
  checkTag(tag);
  std::string folder = joinComponents({backupdir, "rt", tag});
  log().info("  reading route tables from " + folder);
  const bool haveFolder = pathExists(folder);
  if (!haveFolder) {
    log().info("  " + folder + " does not exist" + dryRunNote());
    requireBackupFolder(folder, old_nat_gw_id);
    // A restore has nothing to bring back without the backups; a dry run's
    // move takes its routes from the tables it reads below.
    if (source.restore) return;
  }
  std::vector<std::string> ids{old_nat_gw_id};
  if (source.now && *source.now != old_nat_gw_id) ids.push_back(*source.now);
  for (const auto& id : source.before)
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  const LiveRoutes live = liveRoutes(ec2_client, source.vpc);
  // Whether a route's target carries its table's egress now: anything but a
  // NAT gateway that is not available. Read once, where a route needs it.
  std::optional<std::set<std::string>> available;
  auto carries = [&](const std::string& target) {
    if (target.rfind("nat-", 0) != 0) return true;
    if (!available) {
      available.emplace();
      Json privateOnes = Json::array();
      const Json gateways = get_existing_exitgates(ec2_client, nullptr, source.vpc, &privateOnes);
      for (const Json* list : std::initializer_list<const Json*>{&gateways, &privateOnes})
        for (const auto& g : *list) available->insert(g.value("NatGatewayId", ""));
    }
    return available->count(target) > 0;
  };

  std::vector<PlannedRoute> planned;
  bool found = false;
  if (haveFolder) {
    for (const auto& name : regularFileNames(folder)) {
      Json table = Json::parse(readFile(joinPath(folder, name)));
      std::string rtbId = table.at("RouteTableId").get<std::string>();
      // A table deleted since has nothing to come back to or move: the undo
      // or the rerun named it before its first change, and no request goes
      // to it.
      if (!live.stands(rtbId)) continue;
      for (const auto& route : table.at("Routes")) {
        const bool backedUp = routesToAny(route, ids);
        auto dest = routeDestination(route);
        if (!dest) {
          if (backedUp) {
            found = true;
            log().info("  skip route to " + old_nat_gw_id + " without a destination in " + rtbId);
          }
          continue;
        }
        const std::optional<std::string> now = live.target(rtbId, dest->value);
        const bool usesMoved = now && std::find(ids.begin(), ids.end(), *now) != ids.end();
        if (!backedUp && !(usesMoved && !source.restore)) continue;
        found = true;
        // The route clean-up deleted routes and changed no other: what
        // stands was left by it, or changed since by someone else.
        if (source.removedOnly && now) continue;
        if (now && *now == new_nat_gw_id) {
          log().info("  route \"" + dest->value + " to " + new_nat_gw_id + "\" in " + rtbId + " is already in place");
          continue;
        }
        if (source.restore && source.untouched) {
          log().warning("  leave route \"" + dest->value + " to " + (now ? *now : std::string("nothing")) + "\" in " + rtbId +
                        " (" + tableName(table, rtbId) + ") as it stands: the run never changed it (its backup has it on " +
                        old_nat_gw_id + ")");
          continue;
        }
        if (source.restore && now && !usesMoved && source.beforeRun &&
            movedBeforeSnapshot(*source.beforeRun, rtbId, dest->value, routeTarget(route)) && carries(*now)) {
          log().info("  leave route \"" + dest->value + " to " + *now + "\" in " + rtbId +
                     ": changed since the run, which moved it before this snapshot; the undo of that move puts it "
                     "back");
          continue;
        }
        // A move takes the routes off the gateway that is to go, and leaves
        // a route that someone pointed elsewhere since the backup.
        if (!source.restore && now && !usesMoved) {
          log().info("  leave route \"" + dest->value + " to " + *now + "\" in " + rtbId + ": it does not go to " +
                     listForm(ids));
          continue;
        }
        planned.push_back({rtbId, *dest, now, tableName(table, rtbId)});
      }
    }
  } else {
    for (const auto& [rtbId, routes] : live.tables) {
      for (const auto& route : routes) {
        if (std::find(ids.begin(), ids.end(), route.target) == ids.end()) continue;
        found = true;
        planned.push_back({rtbId, route.destination, route.target, rtbId});
      }
    }
  }

  std::vector<std::string> notMoved;
  for (const auto& move : planned) {
    const std::string& dest = move.destination.value;
    log().info("  change route from \"" + dest + " to " + move.now.value_or("None") + "\" to \"" + dest + " to " +
               new_nat_gw_id + "\" in " + move.rtbId + Globals::dryRunMark());
    if (source.leftOn && move.now && *move.now != *source.leftOn &&
        std::find(ids.begin(), ids.end(), *move.now) == ids.end())
      log().warning(changedSinceRunLine(dest, move.table, *move.now, *source.leftOn, new_nat_gw_id));
    if (Globals::dry_run) {
      Globals::dry_run_routes[{move.rtbId, move.destination.member, dest}] = new_nat_gw_id;
      continue;
    }
    Json params{{move.destination.member, dest}, {"NatGatewayId", new_nat_gw_id}, {"RouteTableId", move.rtbId}};
    try {
      ec2_change::replaceRoute(ec2_client, params);
    } catch (const std::exception& e) {
      log().info("  " + failureText(e));
      if (!tableIsGone(e)) notMoved.push_back(dest + " in " + move.rtbId);
    }
  }
  if (!found) log().info("  no route to " + old_nat_gw_id + " found!");
  // A route left on the old NAT gateway must fail the caller's step, so that
  // the gateway is not deleted under it and the step is not recorded as done.
  if (!notMoved.empty()) {
    throw std::runtime_error("routes to " + old_nat_gw_id + " not moved to " + new_nat_gw_id + ": " +
                             listForm(notMoved));
  }
}

bool backupRoutesTo(const std::string& folder, const std::string& nat_gw_id) {
  for (const auto& name : regularFileNames(folder)) {
    const Json table = Json::parse(readFile(joinPath(folder, name)));
    for (const auto& route : table.at("Routes"))
      if (routesTo(route, nat_gw_id)) return true;
  }
  return false;
}

void restore_route_to_old_exitgate_from_backup(const aws::AwsClientPtr& ec2_client, const std::string& vpc,
                                               const std::string& nat_gw_1, const std::string& backupdir) {
  log().info("- Restore routes to " + nat_gw_1 + " from backup " + backupdir);
  std::string folder = joinComponents({backupdir, vpc, "rt"});
  if (!isDirectory(folder)) {
    // A dry run writes no backups: their absence is no alert there.
    if (Globals::dry_run)
      log().info("  " + folder + " does not exist" + dryRunNote());
    else
      log().warning("  **Alert** " + folder + " does not exist");
    requireBackupFolder(folder, nat_gw_1);
    return;
  }
  for (const auto& name : regularFileNames(folder)) {
    Json table = Json::parse(readFile(joinPath(folder, name)));
    std::string rtbId = table.at("RouteTableId").get<std::string>();
    for (const auto& route : table.at("Routes")) {
      if (!routesTo(route, nat_gw_1)) continue;
      auto dest = routeDestination(route);
      if (!dest) continue;
      log().info("  restore route " + dest->value + " to " + nat_gw_1 + " in " + rtbId + Globals::dryRunMark());
      if (Globals::dry_run) continue;
      try {
        ec2_client->call("DeleteRoute", Json{{dest->member, dest->value}, {"RouteTableId", rtbId}});
      } catch (const std::exception& e) {
        log().warning("  **Alert** " + failureText(e));
      }
      try {
        ec2_client->call("CreateRoute",
                         Json{{dest->member, dest->value}, {"NatGatewayId", nat_gw_1}, {"RouteTableId", rtbId}});
      } catch (const std::exception& e) {
        log().warning("  **Alert** " + failureText(e));
      }
    }
  }
}

// ---------------------------------------------------------------- look-up and clean-up

std::set<std::string> routedNatGateways(const aws::AwsClientPtr& ec2_client, const std::string& vpc) {
  std::set<std::string> ids;
  for (const auto& table : vpcRouteTables(ec2_client, vpc))
    for (const auto& route : table.value("Routes", Json::array()))
      if (route.value("NatGatewayId", Json()).is_string()) ids.insert(route["NatGatewayId"].get<std::string>());
  return ids;
}

std::string leftWithoutRoutes(const aws::AwsClientPtr& ec2_client, const std::string& vpc,
                              const std::set<std::string>& routedBefore) {
  const std::set<std::string> routed = routedNatGateways(ec2_client, vpc);
  std::string clause;
  for (const auto& g : get_existing_exitgates(ec2_client, nullptr, vpc)) {
    const std::string id = needText(g, "NatGatewayId");
    if (!routedBefore.count(id) || routed.count(id)) continue;
    std::vector<std::string> ips;
    for (const auto& a : g.value("NatGatewayAddresses", Json::array()))
      if (a.value("PublicIp", Json()).is_string()) ips.push_back(a["PublicIp"].get<std::string>());
    clause += "; NAT gateway " + id + " (" + (ips.empty() ? "no public IP" : joined(ips)) +
              ") is left without any route";
  }
  return clause;
}

std::vector<Json> backedUpTables(const std::string& folder) {
  std::vector<Json> backedUp;
  if (!isDirectory(folder)) return backedUp;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const fs::path& path = it->path();
    if (!it->is_regular_file() || path.extension() != ".txt") continue;
    const std::string rel = path.lexically_relative(folder).generic_string();
    if (rel.rfind("rt/", 0) != 0 && rel.find("/rt/") == std::string::npos) continue;
    Json table;
    try {
      table = Json::parse(readFile(path.string()));
    } catch (const std::exception&) {
      continue;  // not a table backup: the restore that reads it names it
    }
    if (!table.is_object() || !table.value("RouteTableId", Json()).is_string()) continue;
    const bool known = std::any_of(backedUp.begin(), backedUp.end(),
                                   [&](const Json& t) { return t["RouteTableId"] == table["RouteTableId"]; });
    if (!known) backedUp.push_back(table);
  }
  return backedUp;
}

std::vector<gone_tables::GoneTable> lookForGoneTables(const aws::AwsClientPtr& ec2_client, const std::string& vpc,
                                                      const std::vector<Json>& backedUp) {
  const auto gone = gone_tables::gone(backedUp, vpcRouteTables(ec2_client, vpc));
  for (const auto& t : gone) log().warning(gone_tables::line(t, vpc));
  return gone;
}

void retainQuadZeroExitgateRoutesInRtbs(const aws::AwsClientPtr& ec2_client, const std::string& vpc,
                                        const std::vector<std::string>& nat_gw_ids) {
  log().info("- Remove non-quad zero EXITGATE route from tables");
  std::vector<std::string> kept;
  for (const auto& table : vpcRouteTables(ec2_client, vpc)) {
    std::string rtbId = table.at("RouteTableId").get<std::string>();
    for (const auto& route : table.value("Routes", Json::array())) {
      if (!routesToAny(route, nat_gw_ids)) continue;
      auto dest = routeDestination(route);
      if (!dest) continue;
      if (dest->member == "DestinationCidrBlock" && dest->value == "0.0.0.0/0") continue;
      log().info("  delete route " + dest->value + " to " + route["NatGatewayId"].get<std::string>() + " in " + rtbId +
                 Globals::dryRunMark());
      if (Globals::dry_run) continue;
      try {
        ec2_change::call(ec2_client, "DeleteRoute", Json{{dest->member, dest->value}, {"RouteTableId", rtbId}});
      } catch (const std::exception& e) {
        log().warning("  **Alert** " + failureText(e));
        auto* aws = dynamic_cast<const aws::AwsError*>(&e);
        if (!tableIsGone(e) && !(aws && aws->code() == "InvalidRoute.NotFound"))
          kept.push_back(dest->value + " in " + rtbId);
      }
    }
  }
  if (!kept.empty()) throw std::runtime_error("NAT routes not deleted: " + listForm(kept));
}

}  // namespace way_book

}  // namespace trelmark
