// The direct road's backup folder: route tables, NAT gateways and the spoke
// gateway, each written once, whole, before the road changes it.
#include "lib/direct_road.h"
#include "lib/exitgate_backup.h"
#include "package/console.h"
#include "package/exceptions.h"
#include "package/files.h"
#include "package/json_text.h"
#include "package/values.h"

namespace trelmark::direct_road {
namespace {

// Returns silently when the folder exists, so only a missing folder is announced and created;
// every backup function below calls this before writing.
void ensureFolder(const std::string& folder) {
  if (pathExists(folder)) return;
  printTimestamped("Backup directory " + folder + " doesn't exist, creating.");
  makeDirs(folder);
}

// folder + name, keeping a folder's trailing "/" as the caller passed it.
std::string fileIn(const std::string& folder, const std::string& name) {
  // With folder "bk/" and name "rtb-1.txt" the result is "bk/rtb-1.txt" exactly as given; without
  // the trailing slash, joinPath joins the two parts.
  if (!folder.empty() && folder.back() == '/') return folder + name;
  return joinPath(folder, name);
}

// Writes once; an existing file (of this run or an earlier one) stays.
BackupFile writeOnce(const std::string& path, const Json& record, const std::string& savingText) {
  // A false `written` tells the caller that the file on disk holds an earlier description, not the
  // one just fetched; backup_rt_holding relies on this to go looking for a later file.
  if (pathExists(path)) {
    printTimestamped("File " + path + " already exists. Skipping backup.");
    return {path, false};
  }
  printTimestamped(savingText + " " + path);
  // A failed create-only write is reported as an existing file, the case of a file appearing
  // between the check above and this write, so the earlier content is still kept.
  if (!writeNewFileAtomic(path, dumpJson(record))) {
    printTimestamped("File " + path + " already exists. Skipping backup.");
    return {path, false};
  }
  return {path, true};
}

// Throws when AWS described nothing under the key (missing, not a list or empty), so no empty
// backup is ever written; only the first entry is used because each caller asks for a single id.
const Json& firstOf(const Json& reply, const std::string& key, const std::string& id) {
  if (!reply.contains(key) || !reply[key].is_array() || reply[key].empty())
    throw std::runtime_error("AWS gave no description of " + id + " to back up");
  return reply[key].front();
}

}  // namespace

std::vector<std::string> listBackupFolder(const std::string& folder) { return regularFileNames(folder); }

// The id becomes the file name, so it passes checkedFileName before the folder, AWS or the disk is
// touched.
BackupFile backup_rt(const std::string& rt_id, const aws::AwsClientPtr& client, const std::string& backup_dir) {
  const std::string name = checkedFileName(rt_id, "route table id") + ".txt";
  ensureFolder(backup_dir);
  const Json reply{{"RouteTables", client->paginate("DescribeRouteTables",
                                                    Json{{"RouteTableIds", Json::array({rt_id})}}, "RouteTables")}};
  const Json& table = firstOf(reply, "RouteTables", rt_id);
  return writeOnce(fileIn(backup_dir, name), table, "Saving route table to");
}

// Strips ".txt" and then everything from the first dot: "rtb-1.2.txt" gives "rtb-1.2", then
// "rtb-1"; "rtb-1.txt" gives "rtb-1".
std::string tableOfBackup(const std::string& fileName) {
  const std::string stem = fileName.ends_with(".txt") ? fileName.substr(0, fileName.size() - 4) : fileName;
  return stem.substr(0, stem.find('.'));
}

// "rtb-1.txt" rebuilds to itself and is the first backup (false); "rtb-1.2.txt" rebuilds to
// "rtb-1.txt" and is a later one (true).
bool isLaterBackup(const std::string& fileName) { return tableOfBackup(fileName) + ".txt" != fileName; }

// Returns false when the route has no destination key or the saved description has no Routes list;
// otherwise the first saved route with the same destination decides.
bool holdsRoute(const Json& saved, const Json& route) {
  const std::string key = destinationKey(route);
  if (key.empty() || !saved.is_object() || !saved.value("Routes", Json()).is_array()) return false;
  // What a description carries beside the route itself.
  const auto plain = [](Json r) {
    for (const char* member : {"Origin", "State", "InstanceOwnerId"}) r.erase(member);
    return r;
  };
  for (const auto& r : saved["Routes"]) {
    if (!r.is_object() || r.value(key, Json()) != route[key]) continue;
    // Two NAT gateway routes to one destination count as held without comparing the gateway ids.
    if (r.contains("NatGatewayId") && route.contains("NatGatewayId")) return true;
    // Otherwise the routes must be equal once the members AWS adds to a description are removed
    // from both.
    return plain(r) == plain(route);
  }
  return false;
}

// Writes the first backup if none exists; otherwise walks rt.txt, rt.2.txt, rt.3.txt… and returns
// the first existing file that `holds` accepts. If none does, a fresh description goes to the
// first missing number. Example: rtb-1.txt and rtb-1.2.txt both lack the route, so rtb-1.3.txt is
// written.
BackupFile backup_rt_holding(const std::string& rt_id, const aws::AwsClientPtr& client, const std::string& backup_dir,
                             const std::function<bool(const Json& saved)>& holds, const std::string& what) {
  const BackupFile first = backup_rt(rt_id, client, backup_dir);
  if (first.written) return first;
  // Of an earlier attempt of the run: the first, then the later ones.
  std::string later;
  for (int n = 1;; ++n) {
    const std::string path = n == 1 ? first.path : fileIn(backup_dir, rt_id + "." + std::to_string(n) + ".txt");
    if (!pathExists(path)) {
      later = path;
      break;
    }
    // A matching earlier file is returned with written=false, and nothing new is fetched.
    if (holds(Json::parse(readFile(path)))) return {path, false};
  }
  printTimestamped("Route table " + rt_id + " changed since its backup " + first.path + ", which lacks " + what +
                   ": backing it up again");
  // Described again here rather than reusing backup_rt's fetch, whose result was not kept.
  const Json reply{{"RouteTables", client->paginate("DescribeRouteTables",
                                                    Json{{"RouteTableIds", Json::array({rt_id})}}, "RouteTables")}};
  return writeOnce(later, firstOf(reply, "RouteTables", rt_id), "Saving route table to");
}

// The gateway is described before the folder is made, so an unknown id throws without creating
// anything.
BackupFile backup_exitgate(const std::string& exitgateid, const std::string& backupdir,
                           const aws::AwsClientPtr& client) {
  const std::string name = checkedFileName(exitgateid, "NAT gateway id") + ".txt";
  const Json reply{
      {"NatGateways",
       client->paginate("DescribeNatGateways", Json{{"NatGatewayIds", Json::array({exitgateid})}}, "NatGateways")}};
  const Json& gateway = firstOf(reply, "NatGateways", exitgateid);
  printTimestamped("Backing up NAT gateway information for " + exitgateid);
  ensureFolder(backupdir);
  // Time stamps arrive as text ("2024-03-01 10:20:30+00:00") from the AWS layer.
  const std::string path = fileIn(backupdir, name);
  const BackupFile file = writeOnce(path, gateway, "Saving NAT gateway backup to");
  // Runs even when writeOnce kept an older file, so that file is checked against the current
  // description as well.
  exitgate_backup::requireMatching(path, gateway);
  return file;
}

// Both gateways must be found in this VPC before either file is written. The returned list holds
// the primary's file first, then the HA gateway's.
std::vector<BackupFile> backup_spoke_gw(const std::string& controller_api_url, const std::string& CID,
                                        const std::string& username, const std::string& password,
                                        const std::string& spoke_gw, const std::string& gw_backupdir,
                                        const std::string& vpc) {
  const std::string name = checkedFileName(spoke_gw, "spoke gateway name");
  // The road then detaches and deletes the gateways it backed up: another
  // VPC's of that name is never taken for them.
  auto gw = gateway_in_vpc(controller_api_url, CID, username, password, spoke_gw, vpc);
  if (!gw)
    throw ControllerRefusedError("the controller gave no information on spoke gateway " + spoke_gw + " in " + vpc);
  auto hagw = gateway_in_vpc(controller_api_url, CID, username, password, spoke_gw + "-hagw", vpc);
  if (!hagw)
    throw ControllerRefusedError("the controller gave no information on HA gateway " + spoke_gw + "-hagw in " + vpc);
  printTimestamped("Backing up spoke gateway information");
  ensureFolder(gw_backupdir);
  std::vector<BackupFile> files;
  files.push_back(writeOnce(fileIn(gw_backupdir, name + ".txt"), *gw, "Saving spoke gateway backup to"));
  files.push_back(writeOnce(fileIn(gw_backupdir, name + "-hagw.txt"), *hagw, "Saving spoke HA gateway backup to"));
  return files;
}

// The record is saved as given; its gw_name, checked as a file name, names the file.
BackupFile backup_greenfield_spoke(const Json& record, const std::string& gw_backupdir) {
  const std::string name = checkedFileName(needText(record, "gw_name"), "spoke gateway name");
  ensureFolder(gw_backupdir);
  return writeOnce(fileIn(gw_backupdir, name + ".txt"), record, "Saving the new spoke gateway's record to");
}

// Scans the folder's regular files and takes the first backup whose first NAT address has this
// public IP. Its subnet is then described to read the availability zone. Returns nullopt when no
// backup matches; a matching backup without SubnetId, or a subnet without AvailabilityZone, throws
// KeyError.
OptText get_az_from_nat_gw(const std::string& eip, const std::string& nat_gw_backupdir,
                           const aws::AwsClientPtr& client) {
  for (const auto& name : listBackupFolder(nat_gw_backupdir)) {
    Json backup = Json::parse(readFile(fileIn(nat_gw_backupdir, name)));
    if (!backup.is_object() || !backup.contains("NatGatewayAddresses")) continue;
    const Json& addresses = backup["NatGatewayAddresses"];
    if (!addresses.is_array() || addresses.empty() || !addresses.front().is_object()) continue;
    if (addresses.front().value("PublicIp", Json()) != Json(eip)) continue;
    if (!backup.contains("SubnetId") || !backup["SubnetId"].is_string()) throw KeyError("SubnetId");
    const Json reply{{"Subnets", client->paginate("DescribeSubnets",
                                                  Json{{"SubnetIds", Json::array({backup["SubnetId"]})}}, "Subnets")}};
    const Json& subnet = firstOf(reply, "Subnets", backup["SubnetId"].get<std::string>());
    if (!subnet.contains("AvailabilityZone")) throw KeyError("AvailabilityZone");
    return subnet["AvailabilityZone"].get<std::string>();
  }
  return std::nullopt;
}

}  // namespace trelmark::direct_road
