#include "lib/way_book.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <stdexcept>

#include "lib/cloud_login.h"
#include "lib/exitgate.h"
#include "lib/sharedkit.h"
#include "package/Globals.h"
#include "package/exceptions.h"
#include "package/files.h"
#include "package/json_text.h"
#include "package/logging.h"
#include "package/values.h"

namespace trelmark {
namespace fs = std::filesystem;

namespace {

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

void traceToStderr(const std::exception& e) { std::fprintf(stderr, "%s\n", e.what()); }

// The destination member a route is addressed by: IPv4, IPv6 or prefix list.
struct RouteDestination {
  std::string member;
  std::string value;
};

std::optional<RouteDestination> routeDestination(const Json& route) {
  for (const char* m : {"DestinationCidrBlock", "DestinationIpv6CidrBlock", "DestinationPrefixListId"}) {
    if (route.contains(m) && route[m].is_string()) return RouteDestination{m, route[m].get<std::string>()};
  }
  return std::nullopt;
}

bool routesTo(const Json& route, const std::string& natGwId) {
  return route.contains("NatGatewayId") && route["NatGatewayId"].is_string() && route["NatGatewayId"] == natGwId;
}

bool routesToAny(const Json& route, const std::vector<std::string>& ids) {
  if (!route.contains("NatGatewayId") || !route["NatGatewayId"].is_string()) return false;
  return std::find(ids.begin(), ids.end(), route["NatGatewayId"].get<std::string>()) != ids.end();
}

// The v1 layout puts a VPC id, which may come from a memento file, into the
// path of folders that are written and deleted.
const std::string& checkedVpcId(const std::string& vpc_id) {
  if (!isSafeName(vpc_id)) throw std::runtime_error("invalid VPC id '" + vpc_id + "' for a backup path");
  return vpc_id;
}

std::string snapshotFolder(const std::string& backupdir, const std::string& vpc_id, const std::string& tag,
                           const std::string& version) {
  if (version == "v1") return joinComponents({backupdir, checkedVpcId(vpc_id), "rt", tag});
  return joinComponents({backupdir, "rt", tag});
}

// A route that cannot be moved because its table is gone carries no traffic.
bool tableIsGone(const std::exception& e) {
  auto* aws = dynamic_cast<const AwsError*>(&e);
  return aws && aws->code() == "InvalidRouteTableID.NotFound";
}

AwsClientPtr currentEc2Client() {
  if (!Globals::aws_client_manager) throw std::runtime_error("no AWS client holder published for the restore");
  return Globals::aws_client_manager->getEc2Client();
}

std::string str(const Json& d, const char* key) {
  if (!d.contains(key)) throw KeyError(key);
  return d[key].is_string() ? d[key].get<std::string>() : pyStr(d[key]);
}

std::vector<std::string> strList(const Json& v) {
  std::vector<std::string> out;
  if (v.is_array())
    for (const auto& e : v) out.push_back(e.get<std::string>());
  return out;
}

}  // namespace

// ---------------------------------------------------------------- backups

std::optional<std::string> backup_rt(const std::string& rt_id, const AwsClientPtr& ec2_client,
                                     const std::string& backup_dir) {
  if (Globals::dry_run) return std::nullopt;
  if (!pathExists(backup_dir)) {
    log().info("    Backup directory " + backup_dir + " doesn't exist, creating.");
    makeDirs(backup_dir);
  }
  const std::string failed = "    The VPC route tables backup has failed";
  try {
    if (!isSafeName(rt_id + ".txt")) throw std::runtime_error("invalid route table id '" + rt_id + "'");
    std::string path = joinComponents({backup_dir, rt_id + ".txt"});
    if (pathExists(path)) {
      log().info("    File " + path + " already exists. Skipping backup.");
      return std::nullopt;
    }
    Json reply = ec2_client->call("DescribeRouteTables", Json{{"RouteTableIds", Json::array({rt_id})}});
    const Json& tables = reply.at("RouteTables");
    if (tables.empty()) throw std::runtime_error("route table " + rt_id + " not found");
    log().info("    Saving route table to " + path);
    // Another run may have written it since the check: its copy stays.
    if (!writeNewFileAtomic(path, dumpJson(tables.at(0), 2)))
      log().info("    File " + path + " already exists. Skipping backup.");
    return std::nullopt;
  } catch (const std::exception& e) {
    log().error(failed);
    traceToStderr(e);
    return failed;
  }
}

void tagRtbs(const AwsClientPtr& ec2_client, const std::vector<std::string>& rtbIds, const Json& tag) {
  if (Globals::dry_run) return;
  if (rtbIds.empty() || tag.is_null()) return;
  try {
    Json resources = Json::array();
    for (const auto& id : rtbIds) resources.push_back(id);
    ec2_client->call("CreateTags",
                     Json{{"Resources", resources},
                          {"Tags", Json::array({Json{{"Key", tag.at("key")}, {"Value", tag.at("value")}}})}});
  } catch (const std::exception& e) {
    log().error("  **Error** fail to tag route tables " + listForm(rtbIds));
    traceToStderr(e);
  }
}

void backupAllRtbs(const AwsClientPtr& ec2_client, const std::string& backupdir, const std::string& vpc,
                   const Json& rt_tag, const std::vector<std::string>& nat_gw_ids, const std::string& tag,
                   const std::string& version) {
  log().info("- Backup route tables");
  checkTag(tag);
  Json reply = ec2_client->call(
      "DescribeRouteTables", Json{{"Filters", Json::array({Json{{"Name", "vpc-id"}, {"Values", Json::array({vpc})}}})}});
  std::vector<std::string> toTag;
  std::vector<std::string> failedTables;
  bool tagging = !rt_tag.is_null() && !(rt_tag.is_object() && rt_tag.empty());
  for (const auto& table : reply.value("RouteTables", Json::array())) {
    std::string rtbId = table.at("RouteTableId").get<std::string>();
    bool matched = false;
    for (const auto& route : table.value("Routes", Json::array())) {
      if (!routesToAny(route, nat_gw_ids)) continue;
      std::string folder = snapshotFolder(backupdir, vpc, tag, version);
      auto dest = routeDestination(route);
      log().info("  backup route " + (dest ? dest->value : std::string("None")) + " to " +
                 route["NatGatewayId"].get<std::string>() + " in " + rtbId);
      if (backup_rt(rtbId, ec2_client, folder)) {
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
  if (tagging) tagRtbs(ec2_client, toTag, rt_tag);
  if (!failedTables.empty() && !Globals::dry_run) {
    throw std::runtime_error("route table backup failed for " + listForm(failedTables));
  }
}

// ---------------------------------------------------------------- moves

void restore_route_to_new_exitgate_from_backup(const AwsClientPtr& ec2_client, const std::string& old_nat_gw_id,
                                               const std::string& new_nat_gw_id, const std::string& backupdir,
                                               const std::string& tag) {
  log().info("- Replace route to " + old_nat_gw_id + " with route to " + new_nat_gw_id + " ");
  checkTag(tag);
  std::string folder = joinComponents({backupdir, "rt", tag});
  log().info("  reading route tables from " + folder);
  if (!pathExists(folder)) {
    log().info("  " + folder + " does not exist");
    return;
  }
  bool found = false;
  std::vector<std::string> notMoved;
  for (const auto& name : regularFileNames(folder)) {
    Json table = Json::parse(readFile(joinPath(folder, name)));
    std::string rtbId = table.at("RouteTableId").get<std::string>();
    for (const auto& route : table.at("Routes")) {
      if (!routesTo(route, old_nat_gw_id)) continue;
      found = true;
      auto dest = routeDestination(route);
      if (!dest) {
        log().info("  skip route to " + old_nat_gw_id + " without a destination in " + rtbId);
        continue;
      }
      log().info("  change route from \"" + dest->value + " to " + old_nat_gw_id + "\" to \"" + dest->value + " to " +
                 new_nat_gw_id + "\" in " + rtbId);
      if (Globals::dry_run) continue;
      Json params{{dest->member, dest->value}, {"NatGatewayId", new_nat_gw_id}, {"RouteTableId", rtbId}};
      try {
        ec2_client->call("ReplaceRoute", params);
      } catch (const std::exception&) {
        try {
          ec2_client->call("CreateRoute", params);
        } catch (const std::exception& e) {
          log().info("  " + failureText(e));
          if (!tableIsGone(e)) notMoved.push_back(dest->value + " in " + rtbId);
        }
      }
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

void restore_route_to_old_exitgate_from_backup(const AwsClientPtr& ec2_client, const std::string& vpc,
                                               const std::string& nat_gw_1, const std::string& backupdir) {
  log().info("- Restore routes to " + nat_gw_1 + " from backup " + backupdir);
  std::string folder = joinComponents({backupdir, vpc, "rt"});
  if (!isDirectory(folder)) {
    log().warning("  **Alert** " + folder + " does not exist");
    return;
  }
  for (const auto& name : regularFileNames(folder)) {
    Json table = Json::parse(readFile(joinPath(folder, name)));
    std::string rtbId = table.at("RouteTableId").get<std::string>();
    for (const auto& route : table.at("Routes")) {
      if (!routesTo(route, nat_gw_1)) continue;
      auto dest = routeDestination(route);
      if (!dest) continue;
      log().info("  restore route " + dest->value + " to " + nat_gw_1 + " in " + rtbId);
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

std::optional<std::string> _get_exitgate_id_by_subnet(const AwsClientPtr& ec2_client, const std::string& subnet_id,
                                                      const std::string& vpc_id,
                                                      const std::optional<std::string>& eip) {
  Json gws = get_exitgate_by_subnet(ec2_client, subnet_id, vpc_id, eip);
  if (gws.empty()) return std::nullopt;
  return gws.at(0).at("NatGatewayId").get<std::string>();
}

void retainQuadZeroExitgateRoutesInRtbs(const AwsClientPtr& ec2_client, const std::string& vpc,
                                        const std::vector<std::string>& nat_gw_ids) {
  log().info("- Remove non-quad zero EXITGATE route from tables");
  Json reply = ec2_client->call(
      "DescribeRouteTables", Json{{"Filters", Json::array({Json{{"Name", "vpc-id"}, {"Values", Json::array({vpc})}}})}});
  for (const auto& table : reply.value("RouteTables", Json::array())) {
    std::string rtbId = table.at("RouteTableId").get<std::string>();
    for (const auto& route : table.value("Routes", Json::array())) {
      if (!routesToAny(route, nat_gw_ids)) continue;
      auto dest = routeDestination(route);
      if (!dest) continue;
      if (dest->member == "DestinationCidrBlock" && dest->value == "0.0.0.0/0") continue;
      log().info("  delete route " + dest->value + " to " + route["NatGatewayId"].get<std::string>() + " in " + rtbId);
      if (Globals::dry_run) continue;
      try {
        ec2_client->call("DeleteRoute", Json{{dest->member, dest->value}, {"RouteTableId", rtbId}});
      } catch (const std::exception& e) {
        log().warning("  **Alert** " + failureText(e));
      }
    }
  }
}

// ---------------------------------------------------------------- snapshots

SnapshotRTMemento::SnapshotRTMemento(std::string backupdir_, std::string vpc_id_, Json nat_gw_infos_, Json s3_bucket_,
                                     std::string tag_, std::string version_)
    : backupdir(std::move(backupdir_)), vpc_id(std::move(vpc_id_)), nat_gw_infos(std::move(nat_gw_infos_)),
      s3_bucket(std::move(s3_bucket_)), tag(std::move(tag_)), version(std::move(version_)) {}

MementoPtr SnapshotRTMemento::fromDict(const Json& d) {
  return std::make_shared<SnapshotRTMemento>(str(d, "backupdir"), str(d, "vpc_id"), d.at("nat_gw_infos"),
                                             d.value("s3_bucket", Json()), str(d, "tag"),
                                             d.contains("version") ? str(d, "version") : "v1");
}

Json SnapshotRTMemento::toDict() const {
  return Json{{"backupdir", backupdir}, {"vpc_id", vpc_id}, {"nat_gw_infos", nat_gw_infos},
              {"s3_bucket", s3_bucket}, {"tag", tag},       {"version", version}};
}

void SnapshotRTMemento::restore() {
  SnapshotRTCmd(currentEc2Client(), backupdir, vpc_id, nat_gw_infos, s3_bucket, tag, version).restore();
}

MementoPtr SnapshotRTOnlyMemento::fromDict(const Json& d) {
  return std::make_shared<SnapshotRTOnlyMemento>(str(d, "backupdir"), str(d, "vpc_id"), d.at("nat_gw_infos"),
                                                 d.value("s3_bucket", Json()), str(d, "tag"),
                                                 d.contains("version") ? str(d, "version") : "v1");
}

void SnapshotRTOnlyMemento::restore() {
  SnapshotRTOnlyCmd(currentEc2Client(), backupdir, vpc_id, nat_gw_infos, s3_bucket, tag, version).restore();
}

SnapshotRTMementoV2::SnapshotRTMementoV2(std::string backupdir_, std::string vpc_id_, Json nat_gw_infos_,
                                         Json s3_bucket_, std::string tag_)
    : backupdir(std::move(backupdir_)), vpc_id(std::move(vpc_id_)), nat_gw_infos(std::move(nat_gw_infos_)),
      s3_bucket(std::move(s3_bucket_)), tag(std::move(tag_)) {}

MementoPtr SnapshotRTMementoV2::fromDict(const Json& d) {
  return std::make_shared<SnapshotRTMementoV2>(str(d, "backupdir"), str(d, "vpc_id"), d.at("nat_gw_infos"),
                                               d.value("s3_bucket", Json()), str(d, "tag"));
}

Json SnapshotRTMementoV2::toDict() const {
  return Json{{"backupdir", backupdir},
              {"vpc_id", vpc_id},
              {"nat_gw_infos", nat_gw_infos},
              {"s3_bucket", s3_bucket},
              {"tag", tag}};
}

void SnapshotRTMementoV2::restore() {
  SnapshotRTCmdV2(currentEc2Client(), backupdir, vpc_id, nat_gw_infos, s3_bucket, tag).restore();
}

SnapshotRTCmd::SnapshotRTCmd(AwsClientPtr ec2_client_, std::string backupdir_, std::string vpc_id_,
                             Json nat_gw_infos_, Json s3_bucket_, std::string tag_, std::string version_)
    : ec2_client(std::move(ec2_client_)), backupdir(std::move(backupdir_)), vpc_id(std::move(vpc_id_)),
      nat_gw_infos(std::move(nat_gw_infos_)), s3_bucket(std::move(s3_bucket_)), tag(std::move(tag_)),
      version(std::move(version_)) {}

MementoPtr SnapshotRTCmd::execute() {
  Common::logOperation(className());
  std::vector<std::string> ids;
  for (const auto& r : nat_gw_infos) ids.push_back(r.at("nat_gw_id").get<std::string>());
  backupAllRtbs(ec2_client, backupdir, vpc_id, Json(), ids, tag, version);
  return _saveMemento();
}

MementoPtr SnapshotRTCmd::_saveMemento() {
  return std::make_shared<SnapshotRTMemento>(backupdir, vpc_id, nat_gw_infos, s3_bucket, tag, version);
}

void SnapshotRTCmd::restore() {
  Common::logOperation(className());
  std::vector<std::string> skipped;
  for (const auto& r : nat_gw_infos) {
    std::string oldId = r.at("nat_gw_id").get<std::string>();
    std::optional<std::string> eip;
    if (r.contains("eip") && r["eip"].is_string()) eip = r["eip"].get<std::string>();
    auto current = _get_exitgate_id_by_subnet(ec2_client, r.at("subnet_id").get<std::string>(), vpc_id, eip);
    if (!current) {
      skipped.push_back(oldId);
      continue;
    }
    std::string from = version == "v1" ? backupdir + "/" + checkedVpcId(vpc_id) : backupdir;
    restore_route_to_new_exitgate_from_backup(ec2_client, oldId, *current, from, tag);
  }
  std::string folder = snapshotFolder(backupdir, vpc_id, tag, version);
  if (!skipped.empty()) {
    // The snapshot is still needed to move these routes on a later attempt.
    if (!tag.empty())
      log().warning("  **Alert** keeping " + folder + ": no NAT gateway found for " + listForm(skipped));
    return;
  }
  deleteFolder(folder);
}

void SnapshotRTCmd::deleteSnapshot() { deleteFolder(joinComponents({backupdir, "rt", tag})); }

void SnapshotRTCmd::deleteFolder(const std::string& folder) {
  if (tag.empty()) return;
  try {
    checkTag(tag);
    log().info("- Delete " + folder);
    if (Globals::dry_run) return;
    if (!isDirectory(folder)) throw std::runtime_error("No such file or directory: '" + folder + "'");
    fs::remove_all(fs::path(folder));
  } catch (const std::exception& e) {
    log().warning("  **Alert** " + failureText(e));
  }
}

void SnapshotRTOnlyCmd::restore() {
  Common::logOperation(className());
  deleteSnapshot();
}

MementoPtr SnapshotRTOnlyCmd::_saveMemento() {
  return std::make_shared<SnapshotRTOnlyMemento>(backupdir, vpc_id, nat_gw_infos, s3_bucket, tag, version);
}

SnapshotRTCmdV2::SnapshotRTCmdV2(AwsClientPtr ec2_client_, std::string backupdir_, std::string vpc_id_,
                                 Json nat_gw_infos_, Json s3_bucket_, std::string tag_)
    : SnapshotRTCmd(std::move(ec2_client_), std::move(backupdir_), std::move(vpc_id_), std::move(nat_gw_infos_),
                    std::move(s3_bucket_), std::move(tag_), "v2") {}

MementoPtr SnapshotRTCmdV2::_saveMemento() {
  return std::make_shared<SnapshotRTMementoV2>(backupdir, vpc_id, nat_gw_infos, s3_bucket, tag);
}

// ---------------------------------------------------------------- traffic moves

ExitGateTrafficMemento::ExitGateTrafficMemento(std::string nat_gw_id_, std::string subnet_id_, std::string vpc_id_,
                                               std::string backupdir_, std::string tag_,
                                               std::optional<std::string> eip_)
    : nat_gw_id(std::move(nat_gw_id_)), subnet_id(std::move(subnet_id_)), vpc_id(std::move(vpc_id_)),
      backupdir(std::move(backupdir_)), tag(std::move(tag_)), eip(std::move(eip_)) {}

MementoPtr ExitGateTrafficMemento::fromDict(const Json& d) {
  std::optional<std::string> eip;
  if (d.contains("eip") && !d["eip"].is_null()) eip = str(d, "eip");
  return std::make_shared<ExitGateTrafficMemento>(str(d, "nat_gw_id"), str(d, "subnet_id"), str(d, "vpc_id"),
                                                  str(d, "backupdir"), str(d, "tag"), eip);
}

Json ExitGateTrafficMemento::toDict() const {
  Json d{{"nat_gw_id", nat_gw_id}, {"subnet_id", subnet_id}, {"vpc_id", vpc_id}, {"backupdir", backupdir},
         {"tag", tag}};
  if (eip) d["eip"] = *eip;
  return d;
}

void ExitGateTrafficMemento::restore() {
  if (eip) {
    ExitGateTrafficCmdV2(currentEc2Client(), nat_gw_id, subnet_id, vpc_id, backupdir, tag).moveTraffic(subnet_id, *eip);
    return;
  }
  ExitGateTrafficCmd(currentEc2Client(), nat_gw_id, subnet_id, vpc_id, backupdir, tag).moveTraffic(subnet_id);
}

ExitGateTrafficCmd::ExitGateTrafficCmd(AwsClientPtr ec2_client_, std::string org_nat_gw_id_,
                                       std::string org_subnet_id_, std::string vpc_id_, std::string backupdir_,
                                       std::string tag_)
    : ec2_client(std::move(ec2_client_)), org_nat_gw_id(std::move(org_nat_gw_id_)),
      org_subnet_id(std::move(org_subnet_id_)), vpc_id(std::move(vpc_id_)), backupdir(std::move(backupdir_)),
      tag(std::move(tag_)) {}

std::shared_ptr<ExitGateTrafficMemento> ExitGateTrafficCmd::moveTraffic(const std::string& subnet_id) {
  return move("ExitGateTrafficCmd", subnet_id, std::nullopt);
}

std::shared_ptr<ExitGateTrafficMemento> ExitGateTrafficCmdV2::moveTraffic(const std::string& subnet_id,
                                                                          const std::string& eip) {
  return move("ExitGateTrafficCmdV2", subnet_id, eip);
}

std::shared_ptr<ExitGateTrafficMemento> ExitGateTrafficCmd::move(const std::string& banner,
                                                                 const std::string& subnet_id,
                                                                 const std::optional<std::string>& eip) {
  Common::logOperation(banner);
  auto target = _get_exitgate_id_by_subnet(ec2_client, subnet_id, vpc_id, eip);
  if (!target) {
    std::string line = "**Error** move traffic from " + org_nat_gw_id + " failed --- no EXITGATE found in " + subnet_id;
    if (eip) line += " with " + *eip;
    log().error(line);
    // The caller must not go on to delete a NAT gateway that still carries the routes.
    throw std::runtime_error(line);
  }
  restore_route_to_new_exitgate_from_backup(ec2_client, org_nat_gw_id, *target, backupdir, tag);
  return _saveMemento();
}

std::shared_ptr<ExitGateTrafficMemento> ExitGateTrafficCmd::_saveMemento() const {
  return std::make_shared<ExitGateTrafficMemento>(org_nat_gw_id, org_subnet_id, vpc_id, backupdir, tag, org_eip);
}

// ---------------------------------------------------------------- clean-up and backup

WaybookCleanupMemento::WaybookCleanupMemento(std::string vpc_id_, std::vector<std::string> nat_gw_ids_)
    : nat_gw_ids(std::move(nat_gw_ids_)), vpc_id(std::move(vpc_id_)) {}

MementoPtr WaybookCleanupMemento::fromDict(const Json& d) {
  return std::make_shared<WaybookCleanupMemento>(str(d, "vpc_id"), strList(d.at("nat_gw_ids")));
}

Json WaybookCleanupMemento::toDict() const {
  Json ids = Json::array();
  for (const auto& id : nat_gw_ids) ids.push_back(id);
  return Json{{"nat_gw_ids", ids}, {"vpc_id", vpc_id}};
}

WaybookCleanupCmd::WaybookCleanupCmd(AwsClientPtr ec2_client_, std::string vpc_id_,
                                     std::vector<std::string> nat_gw_ids_) {
  Common::logOperation("WaybookCleanupCmd");
  ec2_client = std::move(ec2_client_);
  vpc_id = std::move(vpc_id_);
  nat_gw_ids = std::move(nat_gw_ids_);
}

std::shared_ptr<WaybookCleanupMemento> WaybookCleanupCmd::execute() {
  retainQuadZeroExitgateRoutesInRtbs(ec2_client, vpc_id, nat_gw_ids);
  return std::make_shared<WaybookCleanupMemento>(vpc_id, nat_gw_ids);
}

BackupAllWaybookCmd::BackupAllWaybookCmd(AwsClientPtr ec2_client_, std::string backupdir_, std::string vpc_,
                                         Json rt_tag_, std::vector<std::string> nat_gw_ids_, Json s3_bucket_)
    : ec2_client(std::move(ec2_client_)), backupdir(std::move(backupdir_)), vpc(std::move(vpc_)),
      rt_tag(std::move(rt_tag_)), nat_gw_ids(std::move(nat_gw_ids_)), s3_bucket(std::move(s3_bucket_)) {}

void BackupAllWaybookCmd::execute() { backupAllRtbs(ec2_client, backupdir, vpc, rt_tag, nat_gw_ids); }

void registerWayBookMementos() {
  registerMementoKind("SnapshotRTMemento", SnapshotRTMemento::fromDict);
  registerMementoKind("SnapshotRTOnlyMemento", SnapshotRTOnlyMemento::fromDict);
  registerMementoKind("SnapshotRTMementoV2", SnapshotRTMementoV2::fromDict);
  registerMementoKind("ExitGateTrafficMemento", ExitGateTrafficMemento::fromDict);
  registerMementoKind("WaybookCleanupMemento", WaybookCleanupMemento::fromDict);
}

}  // namespace trelmark
