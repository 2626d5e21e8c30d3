// The route-table commands and their mementos (snapshots, traffic moves,
// clean-up, whole-VPC backup), built on the functions of way_book.cpp.
#include <algorithm>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include "lib/cloud_login.h"
#include "lib/exitgate.h"
#include "lib/nat_routes.h"
#include "lib/sharedkit.h"
#include "lib/way_book.h"
#include "lib/way_book_util.h"
#include "package/Globals.h"
#include "package/backup_layout.h"
#include "package/exceptions.h"
#include "package/files.h"
#include "package/record_members.h"
#include "package/values.h"

namespace trelmark {
namespace fs = std::filesystem;

using namespace way_book_util;

namespace {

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

// The NAT gateway that an earlier step of the real run creates in `subnet_id`
// on `eip` (or waits for there), where a dry run passed over that creation
// (or wait): the routes that go to it are shown as that run moves them.
std::optional<std::string> createdInDryRun(const std::string& subnet_id, const std::optional<std::string>& eip) {
  if (!eip) return std::nullopt;
  return Globals::dryRunExitgate(subnet_id, *eip);
}

// The NAT gateways deleted earlier in `subnet_id` on `eip`, as the backups of
// `backupdir`'s folder "nat" show them: the ids the route-table backups may
// know a gateway by that a revert or a run re-created in the same place
// since. An unreadable backup is passed over (its own restore names it).
std::vector<std::string> deletedInPlace(const std::string& backupdir, const std::string& subnet_id,
                                        const std::string& eip) {
  std::vector<std::string> out;
  const std::string folder = joinPath(backupdir, "nat");
  if (!pathExists(folder)) return out;
  for (const auto& name : regularFileNames(folder)) {
    try {
      const Json backup = Json::parse(readFile(joinPath(folder, name)));
      const Json& addresses = backup.at("NatGatewayAddresses");
      if (backup.at("SubnetId") == subnet_id && !addresses.empty() && addresses.at(0).value("PublicIp", "") == eip)
        out.push_back(backup.at("NatGatewayId").get<std::string>());
    } catch (const std::exception&) {
    }
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------- snapshots

SnapshotRTMemento::SnapshotRTMemento(std::string backupdir_, std::string vpc_id_, Json nat_gw_infos_, Json s3_bucket_,
                                     std::string tag_, std::string version_)
    : backupdir(std::move(backupdir_)),
      vpc_id(std::move(vpc_id_)),
      nat_gw_infos(std::move(nat_gw_infos_)),
      s3_bucket(std::move(s3_bucket_)),
      tag(std::move(tag_)),
      version(std::move(version_)) {}

MementoPtr SnapshotRTMemento::fromDict(const Json& d) {
  return std::make_shared<SnapshotRTMemento>(str(d, "backupdir"), str(d, "vpc_id"), d.at("nat_gw_infos"),
                                             d.value("s3_bucket", Json()), str(d, "tag"),
                                             d.contains("version") ? str(d, "version") : "v1");
}

Json SnapshotRTMemento::toDict() const {
  return Json{{"backupdir", backupdir}, {"vpc_id", vpc_id}, {"nat_gw_infos", nat_gw_infos},
              {"s3_bucket", s3_bucket}, {"tag", tag},       {"version", version}};
}

Json SnapshotRTMemento::subjectOf(const std::string& tag, const Json& nat_gw_infos) {
  std::vector<Json> gateways;
  if (nat_gw_infos.is_array())
    for (const auto& info : nat_gw_infos)
      if (info.is_object())
        gateways.push_back(Json::array({info.value("subnet_id", Json()), info.value("eip", Json())}));
  std::sort(gateways.begin(), gateways.end(), [](const Json& a, const Json& b) { return a.dump() < b.dump(); });
  return Json{{"tag", tag}, {"nat_gateways", gateways}};
}

Json SnapshotRTMemento::subject() const { return subjectOf(tag, nat_gw_infos); }

std::string SnapshotRTMemento::describeSnapshot(const std::string& tag, const Json& nat_gw_infos, bool undoing) {
  std::string ids;
  if (nat_gw_infos.is_array())
    for (const auto& info : nat_gw_infos)
      if (info.is_object() && info.contains("nat_gw_id"))
        ids += (ids.empty() ? "" : ", ") + textForm(info["nat_gw_id"]);
  return std::string(undoing ? "restoring" : "taking") + " route-table snapshot" + (tag.empty() ? "" : " " + tag) +
         (ids.empty() ? "" : " of " + ids);
}

std::string SnapshotRTMemento::describe(bool undoing) const { return describeSnapshot(tag, nat_gw_infos, undoing); }

void SnapshotRTMemento::restore() {
  SnapshotRTCmd(cloud_login::currentEc2Client(), backupdir, vpc_id, nat_gw_infos, s3_bucket, tag, version).restore();
}

MementoPtr SnapshotRTOnlyMemento::fromDict(const Json& d) {
  return std::make_shared<SnapshotRTOnlyMemento>(str(d, "backupdir"), str(d, "vpc_id"), d.at("nat_gw_infos"),
                                                 d.value("s3_bucket", Json()), str(d, "tag"),
                                                 d.contains("version") ? str(d, "version") : "v1");
}

void SnapshotRTOnlyMemento::restore() {
  SnapshotRTOnlyCmd(cloud_login::currentEc2Client(), backupdir, vpc_id, nat_gw_infos, s3_bucket, tag, version)
      .restore();
}

SnapshotRTMementoV2::SnapshotRTMementoV2(std::string backupdir_, std::string vpc_id_, Json nat_gw_infos_,
                                         Json s3_bucket_, std::string tag_)
    : backupdir(std::move(backupdir_)),
      vpc_id(std::move(vpc_id_)),
      nat_gw_infos(std::move(nat_gw_infos_)),
      s3_bucket(std::move(s3_bucket_)),
      tag(std::move(tag_)) {}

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

Json SnapshotRTMementoV2::subject() const { return SnapshotRTMemento::subjectOf(tag, nat_gw_infos); }

void SnapshotRTMementoV2::restore() {
  SnapshotRTCmdV2(cloud_login::currentEc2Client(), backupdir, vpc_id, nat_gw_infos, s3_bucket, tag).restore();
}

SnapshotRTCmd::SnapshotRTCmd(aws::AwsClientPtr ec2_client_, std::string backupdir_, std::string vpc_id_,
                             Json nat_gw_infos_, Json s3_bucket_, std::string tag_, std::string version_)
    : ec2_client(std::move(ec2_client_)),
      backupdir(std::move(backupdir_)),
      vpc_id(std::move(vpc_id_)),
      nat_gw_infos(std::move(nat_gw_infos_)),
      s3_bucket(std::move(s3_bucket_)),
      tag(std::move(tag_)),
      version(std::move(version_)) {}

MementoPtr SnapshotRTCmd::execute() {
  Common::logOperation(className());
  std::vector<std::string> ids;
  for (const auto& r : nat_gw_infos) ids.push_back(r.at("nat_gw_id").get<std::string>());
  way_book::backupAllRtbs(ec2_client, backupdir, vpc_id, Json(), ids, tag, version);
  return _saveMemento();
}

MementoPtr SnapshotRTCmd::_saveMemento() {
  return std::make_shared<SnapshotRTMemento>(backupdir, vpc_id, nat_gw_infos, s3_bucket, tag, version);
}

void SnapshotRTCmd::restore() {
  Common::logOperation(className());
  std::string folder = snapshotFolder(backupdir, vpc_id, tag, version);
  // A tagged snapshot's folder goes only after every route moved back, so an
  // undo killed between that deletion and the removal of its record finds it
  // gone: the routes are back and the undo is done.
  if (!tag.empty() && !Globals::dry_run && !isDirectory(folder)) {
    log().warning("  **Alert** " + folder + " is gone: its routes were moved back by an earlier undo");
    return;
  }
  const std::vector<std::string> skipped = moveRoutesToCurrentGateways();
  if (!skipped.empty()) {
    // The snapshot is still needed to move these routes on a later attempt.
    if (!tag.empty())
      log().warning("  **Alert** keeping " + folder + ": no NAT gateway found for " + listForm(skipped));
    return;
  }
  deleteFolder(folder);
}

std::string SnapshotRTCmd::folder() const { return snapshotFolder(backupdir, vpc_id, tag, version); }

std::vector<std::string> SnapshotRTCmd::moveRoutesToCurrentGateways() {
  const std::string folder = this->folder();
  std::vector<std::string> skipped, notMoved;
  std::exception_ptr firstFailure;
  Json gateways;  // one listing of the VPC's NAT gateways answers every record
  for (const auto& r : nat_gw_infos) {
    std::string oldId = r.at("nat_gw_id").get<std::string>();
    // A record whose NAT gateway had no route when the snapshot was taken
    // (deleted before it, or virtual) has nothing to go back, whether or not
    // a NAT gateway stands in its subnet now.
    if (isDirectory(folder) && !way_book::backupRoutesTo(folder, oldId)) continue;
    std::optional<std::string> eip;
    if (r.contains("eip") && r["eip"].is_string()) eip = r["eip"].get<std::string>();
    if (gateways.is_null()) gateways = get_existing_exitgates(ec2_client, nullptr, vpc_id);
    const std::string subnet_id = r.at("subnet_id").get<std::string>();
    const Json current = find_exitgates(gateways, subnet_id, vpc_id, eip);
    const std::optional<std::string> created = createdInDryRun(subnet_id, eip);
    if (current.empty() && !created) {
      skipped.push_back(oldId);
      continue;
    }
    std::string from = version == "v1" ? backupdir + "/" + checkedVpcId(vpc_id) : backupdir;
    const std::string target = current.empty() ? *created : needText(current.front(), "NatGatewayId");
    // An untagged snapshot is the route clean-up's, the one step that
    // deletes routes rather than moving them.
    way_book::RouteSource source{vpc_id, target, true};
    source.removedOnly = tag.empty();
    // The second snapshot is taken after the run's first move: a route of
    // that move changed since goes back through the move's own undo.
    if (tag == "s2") source.beforeRun = joinComponents({from, "rt"});
    source.untouched = !source.removedOnly && target == oldId;
    try {
      way_book::restore_route_to_new_exitgate_from_backup(ec2_client, oldId, target, from, tag, source);
    } catch (const std::runtime_error& e) {
      if (!firstFailure) firstFailure = std::current_exception();
      notMoved.push_back(e.what());
    }
  }
  if (notMoved.size() == 1) std::rethrow_exception(firstFailure);
  if (!notMoved.empty()) throw std::runtime_error(joined(notMoved, "; "));
  return skipped;
}

void SnapshotRTCmd::deleteSnapshot() { deleteFolder(joinComponents({backupdir, "rt", tag})); }

void SnapshotRTCmd::deleteFolder(const std::string& folder) {
  if (tag.empty()) return;
  try {
    checkTag(tag);
    log().info("- Delete " + folder + Globals::dryRunMark());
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

SnapshotRTCmdV2::SnapshotRTCmdV2(aws::AwsClientPtr ec2_client_, std::string backupdir_, std::string vpc_id_,
                                 Json nat_gw_infos_, Json s3_bucket_, std::string tag_)
    : SnapshotRTCmd(std::move(ec2_client_), std::move(backupdir_), std::move(vpc_id_), std::move(nat_gw_infos_),
                    std::move(s3_bucket_), std::move(tag_), BACKUP_LAYOUT_VERSION) {}

MementoPtr SnapshotRTCmdV2::_saveMemento() {
  return std::make_shared<SnapshotRTMementoV2>(backupdir, vpc_id, nat_gw_infos, s3_bucket, tag);
}

// ---------------------------------------------------------------- traffic moves

ExitGateTrafficMemento::ExitGateTrafficMemento(std::string nat_gw_id_, std::string subnet_id_, std::string vpc_id_,
                                               std::string backupdir_, std::string tag_,
                                               std::optional<std::string> eip_, std::optional<std::string> left_on_)
    : nat_gw_id(std::move(nat_gw_id_)),
      subnet_id(std::move(subnet_id_)),
      vpc_id(std::move(vpc_id_)),
      backupdir(std::move(backupdir_)),
      tag(std::move(tag_)),
      eip(std::move(eip_)),
      left_on(std::move(left_on_)) {}

MementoPtr ExitGateTrafficMemento::fromDict(const Json& d) {
  std::optional<std::string> eip;
  if (d.contains("eip") && !d["eip"].is_null()) eip = str(d, "eip");
  std::optional<std::string> left_on;
  if (d.contains("left_on") && !d["left_on"].is_null()) left_on = str(d, "left_on");
  return std::make_shared<ExitGateTrafficMemento>(str(d, "nat_gw_id"), str(d, "subnet_id"), str(d, "vpc_id"),
                                                  str(d, "backupdir"), str(d, "tag"), eip, left_on);
}

Json ExitGateTrafficMemento::toDict() const {
  Json d{
      {"nat_gw_id", nat_gw_id}, {"subnet_id", subnet_id}, {"vpc_id", vpc_id}, {"backupdir", backupdir}, {"tag", tag}};
  if (eip) d["eip"] = *eip;
  if (left_on) d["left_on"] = *left_on;
  return d;
}

Json ExitGateTrafficMemento::subject() const {
  Json found{{"subnet_id", subnet_id}};
  if (eip) found["eip"] = *eip;
  return found;
}

std::string ExitGateTrafficMemento::describe(bool undoing) const {
  const std::string address = eip ? " (" + *eip + ")" : "";
  if (undoing) return "moving the routes back to the NAT gateway in " + subnet_id + address;
  return "moving the routes of NAT gateway " + nat_gw_id + address + " in " + subnet_id;
}

void ExitGateTrafficMemento::restore() {
  ExitGateTrafficCmdV2 back(cloud_login::currentEc2Client(), nat_gw_id, subnet_id, vpc_id, backupdir, tag);
  back.org_eip = eip;
  back.restoring = true;
  back.left_on = left_on;
  if (eip) {
    back.moveTraffic(subnet_id, *eip);
    return;
  }
  back.ExitGateTrafficCmd::moveTraffic(subnet_id);
}

ExitGateTrafficCmd::ExitGateTrafficCmd(aws::AwsClientPtr ec2_client_, std::string org_nat_gw_id_,
                                       std::string org_subnet_id_, std::string vpc_id_, std::string backupdir_,
                                       std::string tag_)
    : ec2_client(std::move(ec2_client_)),
      org_nat_gw_id(std::move(org_nat_gw_id_)),
      org_subnet_id(std::move(org_subnet_id_)),
      vpc_id(std::move(vpc_id_)),
      backupdir(std::move(backupdir_)),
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
  // One listing answers both questions of the step: the gateway the routes
  // go to, and the gateway now on the moved one's subnet and address (one an
  // undo re-created has an id the record never saw).
  const Json gateways = get_existing_exitgates(ec2_client, nullptr, vpc_id);
  const Json targets = find_exitgates(gateways, subnet_id, vpc_id, eip);
  std::optional<std::string> target;
  if (!targets.empty()) target = needText(targets.front(), "NatGatewayId");
  if (!target) target = createdInDryRun(subnet_id, eip);
  if (!target) {
    std::string what = "move traffic from " + org_nat_gw_id + " failed --- no EXITGATE found in " + subnet_id;
    if (eip) what += " with " + *eip;
    log().error("**Error** " + what);
    // The caller must not go on to delete a NAT gateway that still carries
    // the routes. A dry run deletes none, and its revert re-creates none for
    // the routes to go back to: it goes on.
    if (Globals::dry_run) return _saveMemento();
    // The failure path puts its own "**Error**" before the text.
    throw std::runtime_error(what);
  }
  // The gateway now on the moved one's subnet and Elastic IP, from the same
  // listing: the routes move off it too.
  std::optional<std::string> now;
  if (org_eip) {
    const Json moved = exitgates_in_subnet(gateways, org_subnet_id, org_eip);
    if (!moved.empty()) now = needText(moved.front(), "NatGatewayId");
  }
  way_book::RouteSource source{vpc_id, now, restoring};
  if (restoring) source.leftOn = left_on;
  // A run that carried the migration on over a stopped revert moved the
  // routes off the gateway that revert re-created, under an id the backups
  // never saw: they know it by the one deleted before in its place.
  if (restoring && org_eip) source.before = deletedInPlace(backupdir, org_subnet_id, *org_eip);
  way_book::restore_route_to_new_exitgate_from_backup(ec2_client, org_nat_gw_id, *target, backupdir, tag, source);
  // A dry run's target stands for a creation it passed over: no id to keep.
  if (!restoring && targets.size()) left_on = *target;
  // The backups may have missed a table (made after them, or listed on a
  // page they never read): a route left behind must not lose its egress when
  // the caller deletes the gateway it came from.
  const std::string from = now.value_or(org_nat_gw_id);
  if (*target != from) nat_routes::requireUnused(ec2_client, vpc_id, from, nat_routes::modeWayOn(restoring));
  return _saveMemento();
}

std::shared_ptr<ExitGateTrafficMemento> ExitGateTrafficCmd::_saveMemento() const {
  return std::make_shared<ExitGateTrafficMemento>(org_nat_gw_id, org_subnet_id, vpc_id, backupdir, tag, org_eip,
                                                  restoring ? std::nullopt : left_on);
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

WaybookCleanupCmd::WaybookCleanupCmd(aws::AwsClientPtr ec2_client_, std::string vpc_id_,
                                     std::vector<std::string> nat_gw_ids_) {
  Common::logOperation("WaybookCleanupCmd");
  ec2_client = std::move(ec2_client_);
  vpc_id = std::move(vpc_id_);
  nat_gw_ids = std::move(nat_gw_ids_);
}

std::shared_ptr<WaybookCleanupMemento> WaybookCleanupCmd::execute() {
  way_book::retainQuadZeroExitgateRoutesInRtbs(ec2_client, vpc_id, nat_gw_ids);
  return std::make_shared<WaybookCleanupMemento>(vpc_id, nat_gw_ids);
}

BackupAllWaybookCmd::BackupAllWaybookCmd(aws::AwsClientPtr ec2_client_, std::string backupdir_, std::string vpc_,
                                         Json rt_tag_, std::vector<std::string> nat_gw_ids_, Json s3_bucket_)
    : ec2_client(std::move(ec2_client_)),
      backupdir(std::move(backupdir_)),
      vpc(std::move(vpc_)),
      rt_tag(std::move(rt_tag_)),
      nat_gw_ids(std::move(nat_gw_ids_)),
      s3_bucket(std::move(s3_bucket_)) {}

void BackupAllWaybookCmd::execute() { way_book::backupAllRtbs(ec2_client, backupdir, vpc, rt_tag, nat_gw_ids); }

void registerWayBookMementos() {
  registerMementoKind(SnapshotRTMemento::KIND, SnapshotRTMemento::fromDict);
  registerMementoKind(SnapshotRTOnlyMemento::KIND, SnapshotRTOnlyMemento::fromDict);
  registerMementoKind(SnapshotRTMementoV2::KIND, SnapshotRTMementoV2::fromDict);
  registerMementoKind(ExitGateTrafficMemento::KIND, ExitGateTrafficMemento::fromDict);
  registerMementoKind(WaybookCleanupMemento::KIND, WaybookCleanupMemento::fromDict);
}

}  // namespace trelmark
