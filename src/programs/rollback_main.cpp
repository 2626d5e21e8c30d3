// The rollback program's entry and main flow.
#include <algorithm>
#include <iostream>
#include <optional>

#include "aws/session.h"
#include "lib/direct_road.h"
#include "lib/exitgate_backup.h"
#include "package/console.h"
#include "package/core_dumps.h"
#include "package/exceptions.h"
#include "package/files.h"
#include "package/folder_lock.h"
#include "package/interrupt.h"
#include "package/vpc_lock.h"
#include "package/values.h"
#include "programs/argparse.h"
#include "programs/rollback.h"

namespace trelmark::rollback {
namespace {

using direct_road::OptText;
using direct_road::requiredList;

argparse::Argument option(std::string flag, std::string help, bool required, Json dflt = nullptr) {
  argparse::Argument a;
  a.flags = {std::move(flag)};
  a.help = std::move(help);
  a.required = required;
  a.defaultValue = std::move(dflt);
  return a;
}

argparse::ArgumentParser buildParser(const std::string& prog) {
  argparse::ArgumentParser p(prog, "Restore route tables from backup");
  p.setEpilog(
      "Undoes, for one VPC, what trelmark without --yaml_file (the direct road)\n"
      "did, from the backups that road left in <backupdir>/<vpc>/{rt,exitgate,gw}:\n"
      "the route tables, the NAT gateways on their Elastic IPs and the earlier\n"
      "spoke gateway with its HA gateway.\n"
      "\n"
      "Without --controller-password (or with an empty one) it asks\n"
      "  Enter Quillvane Controller Password: \n"
      "and reads the password without echo; it asks nothing else.\n"
      "\n"
      "A mode's run (trelmark --yaml_file FILE) is not undone here: revert it with\n"
      "  trelmark --yaml_file FILE --revert\n");
  p.addArgument(option("--backupdir", "Directory to look for backups in, defaults to backups", false, "backups"));
  p.addArgument(option("--controller-ip", "Controller IP", true));
  p.addArgument(option("--controller-user", "Controller user", true));
  p.addArgument(option("--controller-password", "Controller password", false));
  p.addArgument(option("--profile", "AWS Credentials Profile Name", true));
  p.addArgument(option("--region", "Region", true));
  p.addArgument(option("--vpc", "Rollback this VPC", true));
  return p;
}

bool endsWith(const std::string& s, const std::string& end) {
  return s.size() > end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

Json readRecord(const std::string& path) {
  Json record = Json::parse(readFile(path));
  if (!record.is_object()) throw TypeError(path + " does not hold a record");
  return record;
}

// The earlier spoke gateway as its backup describes it.
struct SpokeBackup {
  std::string name, account, size, vpc, region, subnet, haSubnet, ferox, enableNat;
  OptText transit;
  Json cidrs;
};

std::optional<SpokeBackup> loadSpoke(const std::string& folder) {
  if (!isDirectory(folder)) {
    printTimestamped("No spoke backups found");
    return std::nullopt;
  }
  Json gw = nullptr, hagw = nullptr;
  std::string gwFile, haFile;
  for (const auto& name : direct_road::listBackupFolder(folder)) {
    const bool isHa = endsWith(name, "-hagw.txt");
    (isHa ? hagw : gw) = readRecord(joinPath(folder, name));
    (isHa ? haFile : gwFile) = joinPath(folder, name);
  }
  if (gw.is_null()) throw std::runtime_error("no spoke gateway record in " + folder);
  if (hagw.is_null()) throw std::runtime_error("no HA gateway record in " + folder);
  SpokeBackup s;
  s.name = direct_road::checkedFileName(needText(gw, "gw_name", gwFile), "spoke gateway name");
  if (!gw.contains("transit_gw_name")) throw std::runtime_error(gwFile + ": 'transit_gw_name'");
  if (gw["transit_gw_name"].is_string() && !gw["transit_gw_name"].get<std::string>().empty())
    s.transit = gw["transit_gw_name"].get<std::string>();
  s.account = needText(gw, "account_name", gwFile);
  s.size = needText(gw, "vpc_size", gwFile);
  s.vpc = needText(gw, "vpc_id", gwFile);
  s.region = needText(gw, "vpc_region", gwFile);
  const bool highPerf = direct_road::isHighPerf(gw);
  s.subnet = needText(gw, "gw_subnet_cidr", gwFile) + (highPerf ? "~~" + needText(gw, "gw_zone", gwFile) : "");
  s.ferox = highPerf ? "on" : "off";
  s.haSubnet = needText(hagw, "gw_subnet_cidr", haFile) +
               (direct_road::isHighPerf(hagw) ? "~~" + needText(hagw, "gw_zone", haFile) : "");
  s.enableNat = gw.contains("enable_nat") ? pyStr(gw["enable_nat"]) : "no";
  if (!gw.contains("customized_cidr_list")) throw std::runtime_error(gwFile + ": 'customized_cidr_list'");
  s.cidrs = gw["customized_cidr_list"];
  return s;
}

struct NatBackup {
  std::string file, subnet, allocation, created;
  Json tags;
};

// One backup per Elastic IP allocation, in the order of the listing: a
// folder may hold the backups of two roads (a road, the rollback, the road
// again), and the newest gateway on an allocation is the one to bring back.
std::vector<NatBackup> newestPerAllocation(std::vector<NatBackup> backups) {
  std::vector<NatBackup> out;
  for (auto& b : backups) {
    auto same = std::find_if(out.begin(), out.end(), [&](const NatBackup& o) { return o.allocation == b.allocation; });
    if (same == out.end()) {
      out.push_back(std::move(b));
      continue;
    }
    // Time stamps of one writer in one form: the text orders them.
    const bool newer = b.created >= same->created;
    printTimestamped("NAT gateway backups " + same->file + " and " + b.file + " both hold " + b.allocation +
                     "; using " + (newer ? b.file : same->file));
    if (newer) *same = std::move(b);
  }
  return out;
}

// Every NAT gateway the direct road deleted, at least two.
std::vector<NatBackup> loadNatBackups(const std::string& folder) {
  if (!isDirectory(folder)) {
    std::cerr << "No backups found in " << folder << std::endl;
    throw ProcessExit{1};
  }
  std::vector<NatBackup> out;
  for (const auto& name : direct_road::listBackupFolder(folder)) {
    const std::string file = joinPath(folder, name);
    NatBackup b;
    b.file = file;
    try {
      const Json record = readRecord(file);
      if (record.contains("CreateTime") && record["CreateTime"].is_string()) b.created = record["CreateTime"];
      b.subnet = needText(record, "SubnetId");
      const Json& addresses = requiredList(record, "NatGatewayAddresses");
      if (addresses.empty()) throw std::runtime_error("'NatGatewayAddresses' is empty");
      b.allocation = needText(addresses[0], "AllocationId");
      b.tags = requiredList(record, "Tags");
    } catch (const std::exception& e) {
      std::cout << "Not enough NAT gateway backups found" << std::endl;
      std::cerr << "**Error** " << file << ": " << e.what() << std::endl;
      throw ProcessExit{1};
    }
    out.push_back(std::move(b));
  }
  out = newestPerAllocation(std::move(out));
  if (out.size() < 2) {
    std::cout << "Not enough NAT gateway backups found" << std::endl;
    throw ProcessExit{1};
  }
  return out;
}

std::vector<std::string> routeTableIds(const std::string& folder) {
  if (!isDirectory(folder)) throw std::runtime_error("no route-table backups in " + folder);
  std::vector<std::string> ids;
  for (const auto& name : direct_road::listBackupFolder(folder))
    if (endsWith(name, ".txt")) ids.push_back(name.substr(0, name.size() - 4));
  return ids;
}

// A pending or available NAT gateway of the VPC on the allocation: the
// original one, or one that an earlier rollback made.
std::optional<Json> natGatewayOn(const std::string& allocation, const std::string& vpc, const aws::AwsClientPtr& ec2) {
  Json filters = Json::array({Json{{"Name", "vpc-id"}, {"Values", Json::array({vpc})}},
                              Json{{"Name", "state"}, {"Values", Json::array({"pending", "available"})}}});
  for (const auto& g : ec2->paginate("DescribeNatGateways", Json{{"Filter", filters}}, "NatGateways"))
    for (const auto& a : g.value("NatGatewayAddresses", Json::array()))
      if (a.value("AllocationId", Json()) == Json(allocation)) return g;
  return std::nullopt;
}

// The gateway's transit gateway as the controller shows it; "" when none.
std::string transitOf(const std::optional<Json>& info) {
  if (!info || !info->contains("transit_gw_name") || !(*info)["transit_gw_name"].is_string()) return "";
  return (*info)["transit_gw_name"].get<std::string>();
}

// What the rollback does not undo, for the operator to remove by hand: the
// road's temporary NAT gateways with their Elastic IPs, and, without spoke
// backups (a --greenfield or --replace-nat-gw-only road), whatever spoke
// gateway the road deployed.
std::string leftInPlace(const std::string& vpc, bool spokeBackups, const aws::AwsClientPtr& ec2) {
  Json filters = Json::array({Json{{"Name", "vpc-id"}, {"Values", Json::array({vpc})}},
                              Json{{"Name", "state"}, {"Values", Json::array({"pending", "available"})}}});
  std::vector<std::string> temporary;
  for (const auto& g : ec2->paginate("DescribeNatGateways", Json{{"Filter", filters}}, "NatGateways")) {
    for (const auto& t : g.value("Tags", Json::array())) {
      if (t.value("Key", Json()) != Json("Name") || !t.value("Value", Json()).is_string()) continue;
      const std::string name = t["Value"].get<std::string>();
      if (name.rfind("temp-gw", 0) == 0) temporary.push_back(name + " (" + needText(g, "NatGatewayId") + ")");
    }
  }
  std::sort(temporary.begin(), temporary.end());
  std::string line = "Left in place: ";
  if (temporary.empty()) {
    line += "no temporary NAT gateway";
  } else {
    line += "the temporary NAT gateways";
    for (size_t i = 0; i < temporary.size(); ++i) line += (i ? ", " : " ") + temporary[i];
    line += " with their Elastic IPs";
  }
  if (!spokeBackups)
    line +=
        "; any spoke gateway and HA gateway that the direct road deployed (no spoke backups, as after "
        "--greenfield or --replace-nat-gw-only)";
  return line;
}

int run(const Json& ns) {
  const std::string vpc = ns["vpc"].get<std::string>();
  const std::string backupdir = ns["backupdir"].get<std::string>();
  const std::string controllerIp = ns["controller_ip"].get<std::string>();
  const std::string user = ns["controller_user"].get<std::string>();
  // The VPC id names the backup folder, which one process at a time uses;
  // without the folder there is nothing to roll back, and no folder to lock.
  // The VPC is this machine's one run's either way, before the password is
  // asked for.
  direct_road::checkedFileName(vpc, "VPC id");
  const aws::AwsSession session = aws::AwsSession::fromDefaultChain(ns["profile"].get<std::string>());
  const VpcLock vpcLock(direct_road::callerAccount(session.client("sts", ns["region"].get<std::string>())), vpc);
  std::optional<FolderLock> lock;
  if (isDirectory(joinPath(backupdir, vpc))) lock.emplace(joinPath(backupdir, vpc));
  const Json& given = ns["controller_password"];
  const std::string password = given.is_string() && !given.get<std::string>().empty()
                                   ? given.get<std::string>()
                                   : readPassword("Enter Quillvane Controller Password: ");
  const std::string url = "https://" + controllerIp + "/v1/api";
  const std::string CID = direct_road::get_quillvane_cid(controllerIp, user, password);

  // Every backup is read and checked before the first change; the NAT
  // gateways' first, so that a VPC without backups is told so in those words.
  const std::vector<NatBackup> nats = loadNatBackups(backupdir + "/" + vpc + "/exitgate");
  const std::optional<SpokeBackup> spoke = loadSpoke(backupdir + "/" + vpc + "/gw");
  const std::string rt_backupdir = backupdir + "/" + vpc + "/rt";
  const std::vector<SavedTable> tables = load_way_books(routeTableIds(rt_backupdir), rt_backupdir);

  const aws::AwsClientPtr ec2 = session.client("ec2", ns["region"].get<std::string>());

  // What is running already: the original NAT gateways (a road stopped
  // before deleting them) or the ones an earlier rollback made.
  std::vector<std::optional<Json>> running;
  bool anyRunning = false;
  for (const auto& n : nats) {
    running.push_back(natGatewayOn(n.allocation, vpc, ec2));
    anyRunning = anyRunning || running.back().has_value();
  }
  // The road's spoke holds the NAT gateways' Elastic IPs, so it goes before
  // they come back; once one is back, a spoke of that name is the re-created one.
  std::optional<Json> live;
  if (spoke) live = direct_road::get_gateway_info(url, CID, user, password, spoke->name);
  const bool removeRoadSpoke = live && !anyRunning;

  if (removeRoadSpoke && !transitOf(live).empty())
    direct_road::detach_spoke_from_transit_gw(url, CID, user, password, spoke->name, transitOf(live));

  restore_way_books(tables, ec2);

  if (removeRoadSpoke) {
    if (direct_road::get_gateway_info(url, CID, user, password, spoke->name + "-hagw"))
      direct_road::disable_spoke_ha(url, CID, user, password, spoke->name);
    direct_road::delete_existing_spoke(url, CID, user, password, spoke->name);
    live.reset();
  }

  std::vector<Json> newNats;
  for (size_t i = 0; i < nats.size(); ++i) {
    // The creation asks again first: AWS refuses a second NAT gateway on an
    // allocation, and one may have come up since the start.
    if (running[i]) {
      printTimestamped("NAT gateway " + needText(*running[i], "NatGatewayId") + " already runs on " +
                       nats[i].allocation);
      newNats.push_back(*running[i]);
    } else {
      newNats.push_back(direct_road::create_nat_gateway(ec2, vpc, nats[i].subnet, nats[i].allocation, nats[i].tags));
    }
  }

  if (spoke) {
    if (!live)
      direct_road::create_spoke_gw(url, CID, user, password, spoke->account, spoke->name, spoke->size, spoke->subnet,
                                   spoke->vpc, spoke->region, std::nullopt, spoke->ferox);
    if (!direct_road::get_gateway_info(url, CID, user, password, spoke->name + "-hagw"))
      direct_road::enable_spoke_ha(url, CID, user, password, spoke->account, spoke->name, spoke->haSubnet,
                                   std::nullopt);
    live = direct_road::get_gateway_info(url, CID, user, password, spoke->name);
    printTimestamped("Checking the backup to see if SNAT was enabled on the original spoke gateway: " +
                     spoke->enableNat);
    // SNAT as the record says, whichever way the re-creation left it; a
    // gateway that shows it so already is not asked again.
    const Json liveNat = live ? live->value("enable_nat", Json()) : Json();
    if (spoke->enableNat == "no" && liveNat != Json("no")) {
      disable_single_ip_snat(url, CID, user, password, spoke->name);
    } else if (spoke->enableNat == "yes" && liveNat == Json("no")) {
      direct_road::enable_single_ip_snat(url, CID, user, password, spoke->account, spoke->name);
    }
    const bool routesSet =
        live && live->contains("customized_cidr_list") && (*live)["customized_cidr_list"] == spoke->cidrs;
    if (!routesSet) customize_spoke_vpc_routing_table(url, CID, user, password, spoke->name, spoke->cidrs);
  }

  std::vector<std::string> ids;
  for (const auto& g : newNats) ids.push_back(needText(g, "NatGatewayId"));
  std::string joined;
  for (const auto& id : ids) joined += (joined.empty() ? "" : " & ") + id;
  printTimestamped("Waiting for NAT gateways " + joined + " to be available");
  exitgate_backup::awaitAvailable(ec2, ids);

  for (const auto& g : newNats) update_routes_to_nat_gateway(tables, g, ec2);

  if (spoke && spoke->transit &&
      transitOf(direct_road::get_gateway_info(url, CID, user, password, spoke->name)).empty())
    direct_road::attach_spoke_to_transit_gw(url, CID, user, password, spoke->name, *spoke->transit);
  printTimestamped(leftInPlace(vpc, spoke.has_value(), ec2));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  disableCoreDumps();
  interrupt::install();
  try {
    const std::string prog = argparse::progName(argc > 0 ? argv[0] : "rollback");
    const Json ns = buildParser(prog).parse_args(argparse::argsOf(argc, argv), std::cout, std::cerr);
    try {
      const int status = run(ns);
      // A signal after the last step still ends the rollback as interrupted.
      if (const int signal = interrupt::received(); signal && status == 0) {
        printTimestamped("interrupted: rollback of " + ns["vpc"].get<std::string>() + " after its steps had finished");
        std::cout.flush();
        return Interrupted{signal}.status();
      }
      return status;
    } catch (const Interrupted& signal) {
      // The rollback reads what is in place each time: a rerun goes on.
      printTimestamped("interrupted: rollback of " + ns["vpc"].get<std::string>() +
                       " at a step boundary; rerun rollback to go on");
      std::cout.flush();
      return signal.status();
    }
  } catch (const ProcessExit& e) {
    std::cout.flush();
    return e.status;
  } catch (const std::exception& e) {
    std::cout.flush();
    std::cerr << "**Error** " << e.what() << std::endl;
    return 1;
  }
}

}  // namespace trelmark::rollback
