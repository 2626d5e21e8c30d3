#include "commands/prepare_exitgate_az_affinity.h"

#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <vector>

#include "commands/exitgate_cleanup.h"
#include "commands/mode_steps.h"
#include "commands/pending_step.h"
#include "commands/rerun_look.h"
#include "commands/vpc_start.h"
#include "lib/cloud_login.h"
#include "lib/exitgate.h"
#include "lib/exitgate_util.h"
#include "lib/run_look.h"
#include "lib/s3.h"
#include "lib/save_state.h"
#include "lib/sharedkit.h"
#include "lib/span_rating.h"
#include "lib/way_book.h"
#include "lib/way_book_az_affinity/ordered_map.h"
#include "lib/way_book_az_affinity/way_book_clone.h"
#include "lib/way_book_az_affinity/way_book_discovery.h"
#include "lib/way_book_az_affinity/waybooks.h"
#include "lib/what_stands.h"
#include "package/Globals.h"
#include "package/backup_layout.h"
#include "package/exceptions.h"
#include "package/files.h"
#include "package/history.h"
#include "package/logging.h"
#include "package/record_members.h"
#include "package/values.h"

namespace trelmark::prepare_exitgate_az_affinity {

namespace {

const char* const kModule = "trelmark.commands.prepare_exitgate_az_affinity";
// Stored with the records and steps of this mode, so that no other mode's
// run or revert takes them for its own.
const char* const kModeId = "prepare_exitgate_az_affinity";

logging::Logger& log() { return logging::getLogger(kModule); }

std::string stepFolder(const std::string& vpc_backup_folder, const char* name) {
  return vpc_backup_folder + "/" + name;
}

std::vector<std::string> natGatewayIds(const Json& nat_gws) {
  std::vector<std::string> ids;
  for (const auto& gw : nat_gws) ids.push_back(needText(gw, "NatGatewayId"));
  return ids;
}

// The VPC id of the settings' vpc section, which steps three and five use.
std::string vpcSectionId(const SettingsBridge& ca) { return needText(ca.get("vpc"), "vpc_id"); }

// Step one's discovery, which step four repeats when the record is missing:
// the available NAT gateways, the backups of the route tables that use them,
// and the record (at least two gateways) as command 0 of the folder.
void discoverExitgates(const std::string& folder, const SettingsBridge& ca, const aws::AwsClientPtr& ec2_client) {
  Discovery discovery;
  discovery.folder = folder;
  discovery.tag_way_book = ca.get("tag_way_book");
  discovery.sized = false;
  discovery.recordedBy = kModeId;
  discovery.banner = "Store original EXITGATE info " + folder + "/history.json";
  discovery.tooFew = [](std::size_t found) {
    log().error("**Error** requires two Exitgate, only " + std::to_string(found) + " is found");
  };
  discoverOnce(ca, ec2_client, nullptr, discovery);
}

// Snapshot records for the NAT gateways now available that the discovery
// record does not name: the clean-up deletes their routes too, and the
// snapshot is what brings deleted routes back.
Json withUnrecordedExitgates(Json records, const Json& live) {
  std::set<std::string> recorded;
  for (const auto& r : records) recorded.insert(needText(r, "nat_gw_id"));
  for (const auto& gw : live) {
    const std::string id = needText(gw, "NatGatewayId");
    if (recorded.count(id)) continue;
    const Json& address = exitgate_util::firstEntry(need(gw, "NatGatewayAddresses"), "NatGatewayAddresses");
    records.push_back(Json{{"nat_gw_id", id}, {"subnet_id", need(gw, "SubnetId")}, {"eip", need(address, "PublicIp")}});
  }
  return records;
}

// The further records of every zone with two or more, zone by zone.
Json redundantRecords(const Json& records, const OrderedMap<std::vector<size_t>>& zones) {
  Json redundant = Json::array();
  for (const auto& [az, group] : zones)
    for (size_t k = 1; k < group.size(); ++k) redundant.push_back(records[group[k]]);
  return redundant;
}

// Step four's redundant records, as its last record in the merge step folder
// keeps them for step five.
Json recordedRedundant(const std::string& vpc_backup_folder) {
  MementoHistory::init(stepFolder(vpc_backup_folder, MERGE));
  const auto saved = std::dynamic_pointer_cast<SaveStateMemento>(MementoHistory::read_last());
  if (!saved) throw std::runtime_error("the merge of NAT gateways per zone has recorded no redundant NAT gateways");
  return saved->restoreState();
}

// The line of a NAT gateway (or the virtual record standing for one) and the
// private subnets of its zone below it.
void logZoneLine(const std::string& verb, const Json& id, const Json& eip, const Json& subnet, const Json& cidr,
                 const Json& az, const std::vector<SubnetAzInfo>& privateSubnets) {
  log().info("- " + verb + " " + pyStr(id) + " (" + pyStr(eip) + ") in " + pyStr(subnet) + " (" + pyStr(cidr) + ") " +
             pyStr(az) + " for private subnet(s):");
  for (const auto& s : privateSubnets) log().info("  " + s.subnetId);
}

Json firstEip(const ExitGateInfo& info) {
  const Json& first = exitgate_util::firstEntry(info.addresses, "NatGatewayAddresses");
  return first.value("PublicIp", Json());
}

Json optionalText(const std::optional<std::string>& v) { return v ? Json(*v) : Json(); }

// The discovery record that step five stores carries a virtual record, as
// its own entry or as a redundant gateway's target spoke; no other step or
// mode writes one.
bool isVirtualRecordList(const Json& records) {
  for (const auto& r : records) {
    if (!r.is_object()) continue;
    if (r.contains("nat_gw_id") && r["nat_gw_id"].is_string() && exitgate_util::isVirtual(r["nat_gw_id"])) return true;
    const Json& spoke = r.contains("target_spoke") ? r["target_spoke"] : Json();
    if (spoke.is_object() && spoke.contains("nat_gw_id") && spoke["nat_gw_id"].is_string() &&
        exitgate_util::isVirtual(spoke["nat_gw_id"]))
      return true;
  }
  return false;
}

// The open command history's discovery record is the one step five stores:
// named for this mode, or (written before records were named) one with a
// virtual record.
bool ownRecord() {
  const std::string by = CommandHistory::recordedBy(0);
  return by == kModeId || (by.empty() && isVirtualRecordList(CommandHistory::get_discovered_exitgates()));
}

// Restores a step folder's mementos newest first (each leaves the stack only
// once its restore succeeded) and removes the folder.
void revertStepFolder(const std::string& vpc_backup_folder, const char* name) {
  const std::string folder = stepFolder(vpc_backup_folder, name);
  undoFolder(folder);
  try {
    log().info("- Delete " + folder + Globals::dryRunMark());
    // A dry run restored nothing in AWS: its records stay for a real revert.
    if (Globals::dry_run) return;
    if (!isDirectory(folder)) throw std::runtime_error("No such file or directory: '" + folder + "'");
    std::filesystem::remove_all(folder);
    syncFolder(vpc_backup_folder);
  } catch (const std::exception& e) {
    log().warning(std::string("  **Alert** ") + e.what());
  }
}

// The subnets of the VPC's route tables by zone, in the walk's order: those
// of the tables that route to one of the (public) NAT gateways `natGateways`
// (a private NAT gateway's routes make no subnet the migration's), and those
// of the other public tables.
struct ZoneSubnets {
  OrderedMap<std::vector<SubnetAzInfo>> privateSubnets, publicSubnets;
};

ZoneSubnets zoneSubnets(const aws::AwsClientPtr& ec2_client, const std::string& vpcId, const Json& natGateways,
                        bool quiet) {
  const std::vector<std::string> ids = natGatewayIds(natGateways);
  const std::set<std::string> natIds(ids.begin(), ids.end());
  Waybooks rtbs(vpcId);
  DiscoveryLib::discoverWaybooks(ec2_client, vpcId, rtbs, {}, quiet);
  ZoneSubnets out;
  for (const auto& [id, table] : rtbs.rTables) {
    bool natRouted = false;
    for (const auto& [rid, route] : table->routes) natRouted = natRouted || natIds.count(route->getTarget());
    OrderedMap<std::vector<SubnetAzInfo>>* into =
        natRouted ? &out.privateSubnets : table->isPublic() ? &out.publicSubnets : nullptr;
    if (!into || !table->getSubnetAzInfos()) continue;
    for (const auto& subnet : *table->getSubnetAzInfos()) {
      if (!into->contains(subnet.az)) into->insert_or_assign(subnet.az, {});
      into->find(subnet.az)->push_back(subnet);
    }
  }
  return out;
}

std::string noPublicSubnetLine(const std::string& az) {
  return "  **Error** AZ affinity - cannot found public subnet in " + az + " for launching spoke";
}

std::string eipsShortLine(long long needed, size_t given) {
  return "**Error** require additional " + std::to_string(needed) + " EIP(s), only " + std::to_string(given) +
         " is provided.";
}

// Before the first change, what step five will need as the VPC stands now:
// a public subnet in each zone that has private subnets but no NAT gateway,
// and an Elastic IP of vpc.eips for each such zone that no redundant NAT
// gateway (a zone's second or later) covers. The NAT gateways are step one's
// record once there is one (a recorded one that is gone is the merge's to
// name), else those available now.
void requireZoneNeeds(const VpcFolderRun& run, const SettingsBridge& ca, const aws::AwsClientPtr& ec2_client) {
  const Json live = get_existing_exitgates(ec2_client, nullptr, ca.text("vpc_id"));
  std::map<std::string, size_t> perZone;
  CommandHistory::init(stepFolder(run.folder(), PRE_MERGE), ca.text("vpc_id"), BACKUP_LAYOUT_VERSION);
  if (CommandHistory::is_command_i_done(0)) {
    for (const auto& r : CommandHistory::get_discovered_exitgates()) ++perZone[pyStr(r.value("az", Json()))];
  } else {
    for (const auto& info : extract_exitgate_infos(ec2_client, live)) ++perZone[info.az.value_or("")];
  }
  run.openCommandHistory();
  long long redundant = 0;
  for (const auto& [az, count] : perZone) redundant += static_cast<long long>(count) - 1;
  const ZoneSubnets subnets = zoneSubnets(ec2_client, vpcSectionId(ca), live, true);
  long long lacking = 0;
  for (const auto& [az, list] : subnets.privateSubnets) {
    if (perZone.count(az)) continue;
    const auto* pub = subnets.publicSubnets.find(az);
    if (!pub || pub->empty()) {
      log().error(noPublicSubnetLine(az) + ": " + az +
                  " has private subnets but no NAT gateway and no public subnet; nothing was changed: add a public "
                  "subnet in " + az + " and run again");
      run.refused();
    }
    ++lacking;
  }
  const size_t given = need(ca.get("vpc"), "eips").size();
  const long long needed = lacking - redundant;
  if (needed > static_cast<long long>(given)) {
    log().error(eipsShortLine(needed, given) + " " + std::to_string(needed - static_cast<long long>(given)) +
                " more Elastic IP(s) are needed in vpc.eips for the zones without a NAT gateway; nothing was "
                "changed: add them and run again");
    run.refused();
  }
}

// Before the first change, every Elastic IP of vpc.eips, in one listing: a
// spoke gateway goes on each, so each must be the account's and free. The
// record step five writes would otherwise place a virtual NAT gateway on an
// address that no later run can deploy on.
void refuseUnusableEips(const VpcFolderRun& run, const SettingsBridge& ca, const aws::AwsClientPtr& ec2) {
  // A configuration names an address by its number alone.
  std::vector<what_stands::AddressWanted> wanted;
  for (const auto& eip : need(ca.get("vpc"), "eips")) wanted.push_back({eip.get<std::string>(), ""});
  if (wanted.empty()) return;
  const auto seen = what_stands::seeAddresses(what_stands::addressListing(ec2, wanted),
                                              what_stands::natListing(ec2, run.vpcId()), wanted);
  bool unusable = false;
  for (const auto& s : seen) {
    if (!s.released() && s.holder.empty()) continue;
    log().error(
        "**Error** Elastic IP " + s.ip + " of vpc.eips " +
        (s.released() ? "is not one this account holds in " + pyStr(ca.get("region")) : "is held by " + s.holder) +
        ", so no spoke gateway can stand on it");
    unusable = true;
  }
  if (!unusable) return;
  log().error(
      "**Error** nothing was changed: put in vpc.eips only Elastic IPs that the account holds and nothing "
      "holds (allocate one where none is free), then run again: " +
      Globals::trelmarkCommand(""));
  run.refused();
}

// Before the first change, while step three has not finished: a zone's
// copy of a shared table must hold every route of the table, or the zone
// stays on the table and every run ends unfinished. Each route that no copy
// can be given is named with its way on (a NAT gateway's as the last line
// names it), and nothing is changed.
void refuseRoutesNoCopyTakes(const VpcFolderRun& run, const SettingsBridge& ca, const aws::AwsClientPtr& ec2) {
  MementoHistory::init(stepFolder(run.folder(), AZ_AFFINITY), kModeId);
  const auto clone = MementoHistory::isEmpty()
                         ? nullptr
                         : std::dynamic_pointer_cast<WaybookAzCloneMemento>(MementoHistory::read_last());
  if (clone && clone->completed) return;
  const std::string vpc = vpcSectionId(ca);
  const Json tables = direct_road::vpcRouteTables(ec2, vpc);
  // Step two takes these NAT gateways' routes other than 0.0.0.0/0 first.
  const std::vector<std::string> cleaned = natGatewayIds(get_existing_exitgates(ec2, nullptr, ca.text("vpc_id")));
  const std::vector<std::string> toClone = way_book_clone::tables_to_clone(
      tables, DiscoveryLib::listSubnets(ec2, vpc).records(), {cleaned.begin(), cleaned.end()});
  if (toClone.empty()) return;
  std::vector<std::string> lines;
  for (const auto& r : what_stands::routesOnNothing(tables, what_stands::natListing(ec2, vpc), toClone))
    if (!r.pending) lines.push_back(what_stands::onNothingClause({r}).substr(2));
  for (const auto& r : way_book_clone::routes_no_copy_takes(tables, toClone, way_book_clone::vpc_endpoints(ec2, vpc)))
    lines.push_back("route table " + r.table + (r.tableName.empty() ? "" : " (" + r.tableName + ")") + " routes " +
                    r.destination + " to " + r.target + ", " + r.why);
  if (lines.empty()) return;
  for (const auto& line : lines) log().error("**Error** " + line);
  log().error("**Error** each further zone of " + listForm(toClone) +
              " gets a copy of its table, which must hold every route of the table before the zone's subnets move "
              "onto it; nothing was changed: mend each route named, then run again: " +
              Globals::trelmarkCommand(""));
  run.refused();
}

// Before the first change of a rerun after a stop: steps two, four and five
// each take step one's NAT gateways from what stands, so each must stand. A
// pending one is waited for; one gone or failed refuses the rerun, naming it
// and the ways on, before any change. Then the route tables that the merge
// step backed up before its moves and that no longer stand are named: its
// moves still due skip them.
void lookBeforeRerun(const VpcFolderRun& run, const SettingsBridge& ca, const aws::AwsClientPtr& ec2) {
  const std::string& vpc = run.vpcId();
  CommandHistory::init(stepFolder(run.folder(), PRE_MERGE), ca.text("vpc_id"), BACKUP_LAYOUT_VERSION);
  const Json records = CommandHistory::is_command_i_done(0) ? CommandHistory::get_discovered_exitgates() : Json::array();
  run.openCommandHistory();
  std::vector<what_stands::NatWanted> wanted;
  for (const auto& r : records) wanted.push_back(what_stands::wantedOf(r));
  if (wanted.empty()) return;
  const auto seen = what_stands::lookAt(ec2, vpc, wanted);
  std::vector<std::string> gone;
  for (size_t i = 0; i < wanted.size(); ++i)
    if (seen[i].state != what_stands::Standing::Stands)
      gone.push_back(what_stands::natText(wanted[i]) + " " + what_stands::whyNot(seen[i]));
  if (gone.empty()) {
    const std::string merge = stepFolder(run.folder(), MERGE);
    CommandHistory::init(merge, ca.text("vpc_id"), BACKUP_LAYOUT_VERSION);
    const bool merged = CommandHistory::is_command_i_done(0);
    run.openCommandHistory();
    if (!merged) nameGoneTablesOfRerun(run, ec2, way_book::backedUpTables(merge));
    return;
  }
  log().error("**Error** " + joined(gone, "; ") + ": step one recorded " + (gone.size() == 1 ? "it" : "them") +
              ", and the steps left take their NAT gateways from what stands; the rerun changes nothing: re-create "
              "each in its subnet on its address, with the routes that name it on it, then run again: " +
              Globals::trelmarkCommand("") + "; or revert what the steps did: " + Globals::trelmarkCommand(" --revert"));
  run.refused();
}

}  // namespace

Manager::Manager() : BaseCaseHandler(kModule) {}

void Manager::logOperation(const std::string& des) { Common::logBanner(log(), logging::INFO, '=', {des}); }

Json Manager::refresh_exitgate_infos(const aws::AwsClientPtr& ec2_client, const SettingsBridge& ca) {
  Json records = CommandHistory::get_discovered_exitgates();
  return refreshRecords(ec2_client, ca.text("vpc_id"), records, MatchBy::SubnetAndEip, Refresh::IdAndAddresses,
                        IfMissing::Fail);
}

Json Manager::refresh_exitgate_infos(const Json& gateways, const SettingsBridge& ca) {
  Json records = CommandHistory::get_discovered_exitgates();
  return refreshRecords(gateways, ca.text("vpc_id"), records, MatchBy::SubnetAndEip, Refresh::IdAndAddresses,
                        IfMissing::Fail);
}

// ---------------------------------------------------------------- step one

void Manager::init_history(const std::string& vpc_backup_folder, const SettingsBridge& ca,
                           const aws::AwsClientPtr& ec2_client) {
  discoverExitgates(stepFolder(vpc_backup_folder, PRE_MERGE), ca, ec2_client);
}

// ---------------------------------------------------------------- steps two and three

void Manager::remove_non_quad_zero_exitgate_route(const SettingsBridge& ca, const std::string& vpc_backup_folder,
                                                  const aws::AwsClientPtr& ec2_client) {
  logOperation("remove_non_quad_zero_exitgate_route");
  const std::string folder = stepFolder(vpc_backup_folder, RT_CLEANUP);
  MementoHistory::init(folder, kModeId);
  const std::string vpc_id = ca.text("vpc_id");
  const Json live = get_existing_exitgates(ec2_client, nullptr, vpc_id);
  const Json records = refresh_exitgate_infos(live, ca);
  auto resume = MementoHistory::resumeCursor();
  const Json gateways = withUnrecordedExitgates(records, live);
  if (resume.due(SnapshotRTMemento::KIND, SnapshotRTMemento::subjectOf("", gateways))) {
    SnapshotRTCmd snapshot(ec2_client, folder, vpc_id, gateways, ca.get("s3_bucket"), "", BACKUP_LAYOUT_VERSION);
    MementoHistory::append(snapshot.execute(), true);
  }
  if (resume.due(WaybookCleanupMemento::KIND, WaybookCleanupMemento::subjectOf(vpcSectionId(ca)))) {
    WaybookCleanupCmd cleanup(ec2_client, vpcSectionId(ca), natGatewayIds(live));
    MementoHistory::append(cleanup.execute());
  }
}

void Manager::clone_way_book_for_az_affinity(const std::string& vpc_backup_folder, const std::string& vpc_id,
                                             const aws::AwsClientPtr& ec2_client, const Json& tag_way_book) {
  logOperation("clone_way_book_for_az_affinity");
  MementoHistory::init(stepFolder(vpc_backup_folder, AZ_AFFINITY), kModeId);
  WaybookAzCloneCmd(ec2_client, tag_way_book).clone(vpc_id);
  // A zone left on its shared table must not go on to the merge as if it
  // had a table of its own; a rerun takes the incomplete clone over.
  auto clone = std::dynamic_pointer_cast<WaybookAzCloneMemento>(MementoHistory::read_last());
  if (clone && !clone->completed) {
    log().error("**Error** route tables were not all cloned per zone; run again to finish");
    throw ProcessExit{1};
  }
}

// ---------------------------------------------------------------- step four

void Manager::merge_exitgate_in_az(const std::string& vpc_backup_folder, const SettingsBridge& ca,
                                   const aws::AwsClientPtr& ec2_client, const aws::AwsClientPtr& cw_client) {
  logOperation("merge_exitgate_in_az");
  const std::string preMerge = stepFolder(vpc_backup_folder, PRE_MERGE);
  const std::string merge = stepFolder(vpc_backup_folder, MERGE);
  const std::string vpc_id = ca.text("vpc_id");
  discoverExitgates(preMerge, ca, ec2_client);
  Json records = refresh_exitgate_infos(ec2_client, ca);
  const auto zones = zoneGroups(records);

  CommandHistory::init(merge, vpc_id, BACKUP_LAYOUT_VERSION);
  if (CommandHistory::is_command_i_done(0)) {
    MementoHistory::init(merge, kModeId);
    if (std::dynamic_pointer_cast<SaveStateMemento>(MementoHistory::read_last())) return;
    // Stopped between the merged record and the saved list: the list follows
    // from the same discovery record, so it is made again and saved now.
    MementoHistory::append(SaveStateCmd(redundantRecords(records, zones)).save());
    return;
  }

  Common::logOperation("Idenitify AZ with multiple EXITGATEs, reroute traffic to the first one");
  if (records.size() < 2) {
    log().error("**Error** requires at least two Exitgates, only " + std::to_string(records.size()) + " is found");
    throw ProcessExit{1};
  }
  MementoHistory::init(merge, kModeId);
  // A move cut short is undone by its pending record: the revert puts back
  // only what the steps changed, so no later restore mends it.
  const PendingStep pending(merge);
  auto resume = MementoHistory::resumeCursor();
  const Json s3_bucket = ca.get("s3_bucket");
  for (const auto& [az, group] : zones) {
    if (group.size() < 2) continue;
    Common::logOperation(az);
    log().info("- " + az + " has multiple EXITGATEs");
    Json members = Json::array();
    for (size_t i : group) {
      log().info("  " + needText(records[i], "nat_gw_id"));
      members.push_back(records[i]);
    }
    if (resume.due(SnapshotRTOnlyMemento::KIND, SnapshotRTMemento::subjectOf(az, members))) {
      SnapshotRTOnlyCmd snapshot(ec2_client, merge, vpc_id, members, s3_bucket, az, BACKUP_LAYOUT_VERSION);
      MementoHistory::append(snapshot.execute(), true);
    }
    Json& kept = records[group.front()];
    for (size_t k = 1; k < group.size(); ++k) {
      const Json& moved = records[group[k]];
      if (resume.due(ExitGateTrafficMemento::KIND, natGatewaySubject(moved))) {
        const std::string nat_gw_id = needText(moved, "nat_gw_id"), subnet_id = needText(moved, "subnet_id");
        ExitGateTrafficCmdV2 move(ec2_client, nat_gw_id, subnet_id, vpc_id, merge, az);
        // The routes go back to the gateway on this address, not to whichever
        // gateway of the subnet AWS lists first.
        move.org_eip = nullableText(need(moved, "eip"), "eip");
        // Throws, before anything is recorded, when the kept gateway is gone.
        runRecorded(pending,
                    std::make_shared<ExitGateTrafficMemento>(nat_gw_id, subnet_id, vpc_id, merge, az, move.org_eip),
                    [&]() -> MementoPtr { return move.moveTraffic(needText(kept, "subnet_id"), needText(kept, "eip")); });
      }
      kept["bps"] = bpsOf(kept) + bpsOf(moved);
      log().info("- Add " + needText(moved, "nat_gw_id") + " bps " + formatFloat(bpsOf(moved)) + " to " +
                 needText(kept, "nat_gw_id"));
    }
  }
  const Json redundant = redundantRecords(records, zones);

  Json merged = Json::array();
  for (const auto& [az, group] : zones) {
    const Json& kept = records[group.front()];
    merged.push_back(Json{{"NatGatewayId", need(kept, "nat_gw_id")},
                          {"SubnetId", need(kept, "subnet_id")},
                          {"NatGatewayAddresses", Json::array({Json{{"PublicIp", need(kept, "eip")}}})},
                          {"subnet_cidr", need(kept, "subnet_cidr")},
                          {"span_rating", ""},
                          {"initial_span_rating", need(kept, "initial_size")},
                          {"bps", need(kept, "bps")}});
  }
  const long long hs_mode = ca.get("hs_mode").get<long long>();
  DetermineGwSizeCmd sizing(ec2_client, cw_client, numOfSpoke(hs_mode, merged.size()), merged);
  sizing.execute();
  Common::logOperation("Store merged EXITGATE info " + merge + "/history.json" + Globals::dryRunMark());
  CommandHistory::log_discover_exitgate_cmd(*sizing.getExitGateInfo(), kModeId);

  if (!redundant.empty()) {
    logOperation("Redundant Exitgate(s) in same AZ");
    for (const auto& r : redundant)
      log().info("  " + needText(r, "nat_gw_id") + " (" + pyStr(need(r, "eip")) + ") " + needText(r, "az"));
  }
  MementoHistory::append(SaveStateCmd(redundant).save());
}

// ---------------------------------------------------------------- step five

void Manager::add_virtual_exitgate(const std::string& vpc_backup_folder, const SettingsBridge& ca,
                                   const aws::AwsClientPtr& ec2_client) {
  logOperation("add_virtual_exitgate");
  const std::string vpc_id = ca.text("vpc_id");
  if (!Globals::dry_run) CommandHistory::init(stepFolder(vpc_backup_folder, MERGE), vpc_id, BACKUP_LAYOUT_VERSION);
  const Json& eips = need(ca.get("vpc"), "eips");
  if (!eips.empty()) check_eips(ec2_client, eips);
  const Json records = refresh_exitgate_infos(ec2_client, ca);
  const Json redundant = recordedRedundant(vpc_backup_folder);

  using InfoPtr = std::shared_ptr<ExitGateInfo>;
  std::vector<InfoPtr> finalList;
  double highestBps = 0.0;
  Json virtualSize = Globals::SPAN_RATING_TABLE.front().first;
  for (const auto& r : records) {
    if (bpsOf(r) > highestBps) {
      highestBps = bpsOf(r);
      virtualSize = need(r, "size");
    }
    finalList.push_back(std::make_shared<ExitGateInfo>(ExitGateInfo::fromHistoryRecord(r)));
  }

  CommandHistory::init(vpc_backup_folder, vpc_id, BACKUP_LAYOUT_VERSION);
  if (CommandHistory::is_command_i_done(0)) return;

  OrderedMap<size_t> firstOfZone;
  for (size_t i = 0; i < records.size(); ++i) {
    const std::string az = needText(records[i], "az");
    if (!firstOfZone.contains(az)) firstOfZone.insert_or_assign(az, i);
  }
  const ZoneSubnets zones =
      zoneSubnets(ec2_client, vpcSectionId(ca), get_existing_exitgates(ec2_client, nullptr, vpc_id), false);
  const OrderedMap<std::vector<SubnetAzInfo>>& privateSubnets = zones.privateSubnets;
  const OrderedMap<std::vector<SubnetAzInfo>>& publicSubnets = zones.publicSubnets;

  size_t virtualCount = 1;
  size_t redundantIndex = 0;
  for (const auto& [az, subnets] : privateSubnets) {
    if (const size_t* first = firstOfZone.find(az)) {
      const Json& r = records[*first];
      logZoneLine("Found", r["nat_gw_id"], r["eip"], r["subnet_id"], r["subnet_cidr"], az, subnets);
      continue;
    }
    const auto* publicOfZone = publicSubnets.find(az);
    if (!publicOfZone || publicOfZone->empty()) {
      log().error(noPublicSubnetLine(az));
      throw ProcessExit{1};
    }
    const SubnetAzInfo& pub = publicOfZone->front();
    // The bps stays a number like every other record's, so that the stored
    // record reads back as a NAT-gateway record.
    auto virtualRecord = std::make_shared<ExitGateInfo>(
        Json{{"NatGatewayId", Globals::VIRTUAL_EXITGATE + std::to_string(virtualCount)},
             {"SubnetId", pub.subnetId},
             {"NatGatewayAddresses", Json::array({Json{{"PublicIp", nullptr}}})},
             {"subnet_cidr", pub.cidr},
             {"span_rating", virtualSize},
             {"initial_span_rating", virtualSize},
             {"bps", 0.0},
             {"az", az}});
    InfoPtr entry = virtualRecord;
    if (redundantIndex < redundant.size()) {
      const Json& lender = redundant[redundantIndex++];
      entry = std::make_shared<ExitGateInfo>(ExitGateInfo::fromHistoryRecord(lender));
      entry->setTargetSpoke(virtualRecord);
      virtualRecord->addresses = Json::array({Json{{"PublicIp", need(lender, "eip")}}});
    }
    finalList.push_back(entry);
    ++virtualCount;
  }

  const long long lacking = static_cast<long long>(virtualCount) - 1;
  const long long eipCount = lacking - static_cast<long long>(redundant.size());
  if (eipCount > static_cast<long long>(eips.size())) {
    log().error(eipsShortLine(eipCount, eips.size()));
    throw ProcessExit{1};
  }
  if (lacking == 0) return;

  size_t cnt = 1;
  for (const auto& entry : finalList) {
    if (exitgate_util::isVirtual(entry->nat_gw_id)) {
      const Json eip = eips.at(cnt - 1);
      entry->addresses = Json::array({Json{{"PublicIp", eip}}});
      ++cnt;
      logZoneLine("Add", entry->nat_gw_id, eip, entry->subnet_id, optionalText(entry->subnet_cidr),
                  optionalText(entry->az), *privateSubnets.find(entry->az.value_or("")));
    } else if (const auto& spoke = entry->target_spoke) {
      logZoneLine("Add", spoke->nat_gw_id, firstEip(*entry), spoke->subnet_id, optionalText(spoke->subnet_cidr),
                  optionalText(spoke->az), *privateSubnets.find(spoke->az.value_or("")));
    }
  }
  Common::logOperation("Add virtual EXITGATE info " + vpc_backup_folder + "/history.json" + Globals::dryRunMark());
  CommandHistory::log_discover_exitgate_cmd(finalList, kModeId);
}

// ---------------------------------------------------------------- operations

void Manager::execute(const Json& config) {
  VpcStartOptions options;
  options.banner = operationBanner(*this, "execute");
  const auto start = startVpc(log(), config, options);
  const SettingsBridge& ca = start->ca;
  // Step five needs the list; a missing one would stop the run only after
  // four steps have changed the VPC.
  const VpcFolderRun& run = start->folderRun;
  const Json& vpc = ca.get("vpc");
  if (!vpc.is_object() || !vpc.contains("eips") || !vpc["eips"].is_array()) {
    log().error("**Error** the vpc section needs a list 'eips' (it may be empty)");
    run.refused();
  }
  const aws::AwsClientPtr& ec2 = start->ec2;
  const aws::AwsClientPtr& cw = start->cw;
  if (ca.has("controller_ip") && ca.get("controller_ip").is_string()) Globals::controller_ip = ca.text("controller_ip");
  const std::string& folder = run.folder();
  if (run.unfinishedRecorded()) lookBeforeRerun(run, ca, ec2);
  run.openCommandHistory();
  // Step five's record ends the steps; without it, what step five will need
  // is there before step one changes anything.
  if (!CommandHistory::is_command_i_done(0)) {
    refuseUnusableEips(run, ca, ec2);
    requireZoneNeeds(run, ca, ec2);
  }
  refuseRoutesNoCopyTakes(run, ca, ec2);
  run.openCommandHistory();
  // What a stopped run recorded reaches the mirror too, so that a revert
  // from there undoes it.
  run.markUnfinished();
  runSteps(run, OnFailure::KeepRecords, [&] {
    init_history(folder, ca, ec2);
    remove_non_quad_zero_exitgate_route(ca, folder, ec2);
    clone_way_book_for_az_affinity(folder, vpcSectionId(ca), ec2, ca.get("tag_way_book"));
    merge_exitgate_in_az(folder, ca, ec2, cw);
    add_virtual_exitgate(folder, ca, ec2);
    return StepsEnd::Done;
  });
}

void Manager::revert_merge_exitgate(const std::string& vpc_backup_folder) {
  revertStepFolder(vpc_backup_folder, MERGE);
}

void Manager::revert_clone_way_book_for_az_affinity(const std::string& vpc_backup_folder) {
  revertStepFolder(vpc_backup_folder, AZ_AFFINITY);
}

void Manager::revert_rtb_cleanup(const std::string& vpc_backup_folder) {
  revertStepFolder(vpc_backup_folder, RT_CLEANUP);
}

void Manager::revert(const Json& config) {
  VpcStartOptions options;
  options.operation = VpcOperation::Revert;
  options.banner = operationBanner(*this, "revert");
  const auto start = startVpc(log(), config, options);
  const VpcFolderRun& run = start->folderRun;
  // Its step four moved the routes of the NAT gateways its clean-up deletes.
  refuseRevertAfterCleanup(*start, RevertTakes::MergedRoutes, SpokeCarriers::NotLookedFor);
  run.openCommandHistory();
  const bool virtualRecords = ownRecord();
  revertFolder(run, virtualRecords, [&] {
    revert_merge_exitgate(run.folder());
    revert_clone_way_book_for_az_affinity(run.folder());
    revert_rtb_cleanup(run.folder());
    run.openCommandHistory();
    // Only the record step five wrote leaves; a record of another mode stays.
    if (!Globals::dry_run && ownRecord()) CommandHistory::pop();
  });
}

void Manager::cleanup(const Json& config) { cleanupExitgates(log(), config, SpokeCarriers::NotLookedFor); }

}  // namespace trelmark::prepare_exitgate_az_affinity
