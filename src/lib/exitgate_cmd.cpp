// The NAT-gateway delete and clean-up commands and the delete mementos.
#include <stdexcept>

#include "lib/cloud_login.h"
#include "lib/exitgate.h"
#include "lib/exitgate_util.h"
#include "lib/nat_routes.h"
#include "lib/sharedkit.h"
#include "package/Globals.h"
#include "package/exceptions.h"
#include "package/files.h"
#include "package/values.h"

namespace trelmark {

using namespace exitgate_util;

namespace {

// A restore that re-created nothing must stay recorded for the next attempt;
// in a dry run nothing is created, so a null id is expected there.
void requireRestored(const Json& result, const std::string& nat_gw_id) {
  if (Globals::dry_run) return;
  if (result.is_null() || !result.is_object() || result.value("NatGatewayId", Json(nullptr)).is_null())
    throw std::runtime_error("NAT gateway " + nat_gw_id + " was not re-created: no backup found");
}

std::string optionalText(const Json& attributes, const char* key, const std::string& fallback) {
  auto it = attributes.find(key);
  if (it == attributes.end() || it->is_null()) return fallback;
  if (!it->is_string()) throw TypeError(std::string("'") + key + "' must be text, got " + pyRepr(*it));
  return it->get<std::string>();
}

// The folder of the NAT-gateway backups of a layout.
std::string natBackupFolderOf(const std::string& backupdir, const std::string& vpc_id, const std::string& version) {
  if (version == "v1") return backupdir + "/" + checkedName(vpc_id, "VPC id") + "/nat";
  return backupdir + "/nat";
}

}  // namespace

// ---------------------------------------------------------------- mementos

ExitGateDeleteMemento::ExitGateDeleteMemento(std::string nat_gw_id_, std::string vpc_id_, std::string backupdir_,
                                             std::string version_)
    : nat_gw_id(std::move(nat_gw_id_)),
      vpc_id(std::move(vpc_id_)),
      backupdir(std::move(backupdir_)),
      version(std::move(version_)) {}

void ExitGateDeleteMemento::restore() {
  ExitGateCmd cmd(cloud_login::currentEc2Client(), vpc_id, backupdir, version);
  requireRestored(cmd.create(nat_gw_id), nat_gw_id);
}

void ExitGateDeleteMemento::undoPending() {
  // Only the current layout is checked; an older record is restored as before.
  if (version == "v1" ||
      (isSafeName(nat_gw_id) && pathExists(joinPath(joinPath(backupdir, "nat"), nat_gw_id + ".txt"))))
    restore();
}

Json ExitGateDeleteMemento::subject() const {
  // The backup is written before the deletion and names the gateway deleted,
  // which may be a re-created one under a newer id than the discovery's. No
  // backup: no gateway was found to delete, and the record holds the id of
  // the discovery record it was made for.
  const std::string path = backupFile();
  if (!pathExists(path)) return Json{{"nat_gw_id", nat_gw_id}};
  const Json backup = Json::parse(readFile(path));
  return Json{{"subnet_id", need(backup, "SubnetId")},
              {"eip", need(firstEntry(need(backup, "NatGatewayAddresses"), "NatGatewayAddresses"), "PublicIp")}};
}

std::string ExitGateDeleteMemento::backupFile() const {
  return joinFolder(natBackupFolderOf(backupdir, vpc_id, version), checkedName(nat_gw_id, "NAT gateway id") + ".txt");
}

std::pair<std::string, std::string> ExitGateDeleteMemento::backedUpAddress() const {
  const std::string path = backupFile();
  if (!pathExists(path)) return {};
  const Json backup = Json::parse(readFile(path));
  const Json& first = firstEntry(need(backup, "NatGatewayAddresses"), "NatGatewayAddresses");
  const auto text = [&](const char* key) {
    return first.value(key, Json()).is_string() ? first[key].get<std::string>() : std::string();
  };
  return {text("PublicIp"), text("AllocationId")};
}

std::string ExitGateDeleteMemento::describe(bool undoing) const {
  Json where;
  try {
    where = subject();
  } catch (const std::exception&) {
    // An unreadable backup: the id alone names the step.
  }
  const auto text = [&where](const char* key) {
    const auto it = where.find(key);
    return it != where.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  const std::string subnet = text("subnet_id"), eip = text("eip");
  if (undoing)
    return "restoring NAT gateway " + nat_gw_id + (subnet.empty() ? "" : " on " + subnet) +
           (eip.empty() ? "" : " with " + eip);
  return "deleting NAT gateway " + nat_gw_id + (eip.empty() ? "" : " (" + eip + ")") +
         (subnet.empty() ? "" : " in " + subnet);
}

Json ExitGateDeleteMemento::toDict() const {
  Json d = Json::object();
  d["nat_gw_id"] = nat_gw_id;
  d["vpc_id"] = vpc_id;
  d["backupdir"] = backupdir;
  d["version"] = version;
  return d;
}

MementoPtr ExitGateDeleteMemento::fromDict(const Json& a) {
  return std::make_shared<ExitGateDeleteMemento>(needText(a, "nat_gw_id"), needText(a, "vpc_id"),
                                                 needText(a, "backupdir"), optionalText(a, "version", "v1"));
}

ExitGateDeleteV2Memento::ExitGateDeleteV2Memento(std::string nat_gw_id_, std::string vpc_id_,
                                                 std::optional<std::string> subnet_id_, std::optional<std::string> az_,
                                                 std::string backupdir_, std::string version_)
    : ExitGateDeleteMemento(std::move(nat_gw_id_), std::move(vpc_id_), std::move(backupdir_), std::move(version_)),
      subnet_id(std::move(subnet_id_)),
      az(std::move(az_)) {}

void ExitGateDeleteV2Memento::restore() {
  ExitGateCmdV2 cmd(cloud_login::currentEc2Client(), vpc_id, backupdir, version);
  requireRestored(cmd.create(nat_gw_id, subnet_id, az), nat_gw_id);
}

Json ExitGateDeleteV2Memento::subject() const {
  Json found = ExitGateDeleteMemento::subject();
  if (!found.contains("subnet_id") && subnet_id) found["subnet_id"] = *subnet_id;
  return found;
}

Json ExitGateDeleteV2Memento::toDict() const {
  auto text = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
  Json d = ExitGateDeleteMemento::toDict();
  d["subnet_id"] = text(subnet_id);
  d["az"] = text(az);
  return d;
}

MementoPtr ExitGateDeleteV2Memento::fromDict(const Json& a) {
  return std::make_shared<ExitGateDeleteV2Memento>(
      needText(a, "nat_gw_id"), needText(a, "vpc_id"), nullableText(need(a, "subnet_id"), "subnet_id"),
      nullableText(need(a, "az"), "az"), needText(a, "backupdir"), optionalText(a, "version", "v1"));
}

void registerExitgateMementos() {
  registerMementoKind(ExitGateDeleteMemento::KIND, &ExitGateDeleteMemento::fromDict);
  registerMementoKind(ExitGateDeleteV2Memento::KIND, &ExitGateDeleteV2Memento::fromDict);
}

// ---------------------------------------------------------------- delete command

ExitGateCmd::ExitGateCmd(aws::AwsClientPtr client, std::string vpc, std::string dir, std::string ver)
    : ExitGateCmd("ExitGateCmd", std::move(client), std::move(vpc), std::move(dir), std::move(ver)) {}

ExitGateCmd::ExitGateCmd(const std::string& banner, aws::AwsClientPtr client, std::string vpc, std::string dir,
                         std::string ver) {
  Common::logOperation(banner);
  ec2_client = std::move(client);
  vpc_id = std::move(vpc);
  backupdir = std::move(dir);
  version = std::move(ver);
}

std::string ExitGateCmd::natBackupFolder() const { return natBackupFolderOf(backupdir, vpc_id, version); }

MementoPtr ExitGateCmd::delete_(const Json& exitgate) {
  std::string subnet = needText(exitgate, "subnet_id");
  auto eip = nullableText(need(exitgate, "eip"), "eip");
  const Json gateways = get_existing_exitgates(ec2_client, nullptr, vpc_id);
  Json found = find_exitgates(gateways, subnet, vpc_id, eip);
  if (found.empty()) {
    // A deletion already sent (by a run stopped in its wait) ends here too:
    // its record names the gateway that deletion backed up, which may stand
    // in for the discovery record's (re-created in place under a new id).
    wait_for_deleting_exitgates(ec2_client, vpc_id, subnet, eip);
    const std::string id = needText(exitgate, "nat_gw_id");
    if (!eip) return _saveMemento(id);
    return _saveMemento(deletedInPlace(natBackupFolder(), id, subnet, *eip, gateways));
  }
  const Json& gateway = found.front();
  // The gateway actually found may be newer than the record (re-created by an
  // earlier revert); its id names the backup file and the memento.
  std::string id = needText(gateway, "NatGatewayId");
  std::string publicIp = needText(firstEntry(need(gateway, "NatGatewayAddresses"), "NatGatewayAddresses"), "PublicIp");
  // The backup goes to S3 with its own requests; a route added meanwhile is
  // seen only by a check made after them, right before the deletion.
  exitgate::backup_exitgate(gateway, natBackupFolder());
  if (afterMove) nat_routes::requireUnused(ec2_client, vpc_id, id, nat_routes::modeWayOn(false));
  delete_nat_gateway(ec2_client, vpc_id, id, publicIp, handover);
  return _saveMemento(id);
}

Json ExitGateCmd::create(const std::string& nat_gw_id) {
  Json result = restore_nat_gw(ec2_client, nat_gw_id, vpc_id, natBackupFolder());
  if (result.is_null()) return Json{{"NatGatewayId", nullptr}};
  return result;
}

MementoPtr ExitGateCmd::_saveMemento(const std::string& nat_gw_id) {
  return std::make_shared<ExitGateDeleteMemento>(nat_gw_id, vpc_id, backupdir, version);
}

ExitGateCmdV2::ExitGateCmdV2(aws::AwsClientPtr client, std::string vpc, std::string dir, std::string ver)
    : ExitGateCmd("ExitGateCmdV2", std::move(client), std::move(vpc), std::move(dir), std::move(ver)) {}

MementoPtr ExitGateCmdV2::delete_(const Json& exitgate) {
  az = nullableText(need(exitgate, "az"), "az");
  subnet_id = nullableText(need(exitgate, "subnet_id"), "subnet_id");
  std::string nat_gw_id = needText(exitgate, "nat_gw_id");
  if (isVirtual(nat_gw_id)) {
    log().info("- no EXITGATE in " + pyStr(subnet_id ? Json(*subnet_id) : Json(nullptr)) + " " +
               pyStr(az ? Json(*az) : Json(nullptr)));
    return _saveMemento(nat_gw_id);
  }
  return ExitGateCmd::delete_(exitgate);
}

Json ExitGateCmdV2::create(const std::string& nat_gw_id, const std::optional<std::string>& subnet,
                           const std::optional<std::string>& zone) {
  if (isVirtual(nat_gw_id)) {
    log().info("  no need to create EXITGATE in " + pyStr(subnet ? Json(*subnet) : Json(nullptr)) + " " +
               pyStr(zone ? Json(*zone) : Json(nullptr)));
    return Json{{"NatGatewayId", nat_gw_id}};
  }
  return ExitGateCmd::create(nat_gw_id);
}

MementoPtr ExitGateCmdV2::_saveMemento(const std::string& nat_gw_id) {
  return std::make_shared<ExitGateDeleteV2Memento>(nat_gw_id, vpc_id, subnet_id, az, backupdir, version);
}

// ---------------------------------------------------------------- clean-up command

CleanupExitGateCmd::CleanupExitGateCmd(aws::AwsClientPtr client, Json tag, std::string vpc, std::string reg)
    : ec2_client(std::move(client)), nat_gw_tag(std::move(tag)), vpc_id(std::move(vpc)), region(std::move(reg)) {}

void CleanupExitGateCmd::execute() { delete_all_exitgates(ec2_client, nat_gw_tag, vpc_id); }

}  // namespace trelmark
