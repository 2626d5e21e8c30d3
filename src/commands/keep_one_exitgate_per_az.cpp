#include "commands/keep_one_exitgate_per_az.h"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <utility>
#include <vector>

#include "commands/exitgate_cleanup.h"
#include "commands/mode_steps.h"
#include "commands/rerun_look.h"
#include "commands/vpc_start.h"
#include "lib/cloud_login.h"
#include "lib/exitgate.h"
#include "lib/qlv_account.h"
#include "lib/run_look.h"
#include "lib/s3.h"
#include "lib/sharedkit.h"
#include "lib/span_rating.h"
#include "lib/way_book.h"
#include "lib/what_stands.h"
#include "package/Globals.h"
#include "package/backup_layout.h"
#include "package/exceptions.h"
#include "package/files.h"
#include "package/history.h"
#include "package/logging.h"
#include "package/record_members.h"
#include "package/values.h"

namespace trelmark::keep_one_exitgate_per_az {
namespace {

const char* const kModule = "trelmark.commands.keep_one_exitgate_per_az";
// Stored with the merged record, so that a revert removes only that record.
const char* const kModeId = "keep_one_exitgate_per_az";

logging::Logger& log() { return logging::getLogger(kModule); }

std::string historyFile(const std::string& folder) { return joinPath(folder, CommandHistory::FILE_NAME); }

// The moves of a zone whose further NAT gateway shares the first one's
// subnet must find the first one by its address: by subnet alone AWS may
// list the further one first, and its routes would move onto itself.
bool sharesFirstSubnet(const Json& records, const std::vector<size_t>& group) {
  const std::string subnet = needText(records[group.front()], "subnet_id");
  for (size_t i = 1; i < group.size(); ++i)
    if (needText(records[group[i]], "subnet_id") == subnet) return true;
  return false;
}

// The further NAT gateway's routes move to the first one, recorded.
void moveToFirst(const aws::AwsClientPtr& ec2, const std::string& vpc_id, const std::string& pre_merge,
                 const std::string& az, const Json& first, const Json& further, bool byAddress,
                 const PendingStep& pending) {
  const std::string nat_gw_id = needText(further, "nat_gw_id");
  const std::string subnet_id = needText(further, "subnet_id");
  // The routes go back to the NAT gateway on the further one's address,
  // which may share its subnet with the one that stays.
  const std::optional<std::string> eip = needNullableText(further, "eip");
  ExitGateTrafficCmdV2 move(ec2, nat_gw_id, subnet_id, vpc_id, pre_merge, az);
  move.org_eip = eip;
  const std::string target_subnet = needText(first, "subnet_id");
  const std::optional<std::string> target_eip = needNullableText(first, "eip");
  runRecorded(pending, std::make_shared<ExitGateTrafficMemento>(nat_gw_id, subnet_id, vpc_id, pre_merge, az, eip),
              [&]() -> MementoPtr {
                if (byAddress && target_eip) return move.moveTraffic(target_subnet, *target_eip);
                return move.ExitGateTrafficCmd::moveTraffic(target_subnet);
              });
}

// A route table of a zone snapshot (taken before that zone's moves) deleted
// since: the moves still due skip it, and the rerun names it.
void nameGoneTables(const VpcFolderRun& run, const aws::AwsClientPtr& ec2, const std::string& pre_merge,
                    const std::vector<std::string>& zonesDue) {
  std::vector<Json> backedUp;
  for (const auto& az : zonesDue) {
    const std::string folder = joinPath(joinPath(pre_merge, "rt"), az);
    if (!isDirectory(folder)) continue;  // its snapshot is still due: taken of what stands
    for (const auto& name : regularFileNames(folder)) {
      // A table's backup; a hidden temporary of a write cut short is none.
      if (name.front() == '.' || !name.ends_with(".txt")) continue;
      try {
        backedUp.push_back(Json::parse(readFile(joinPath(folder, name))));
      } catch (const std::exception&) {
        continue;  // the move that reads it names it
      }
    }
  }
  nameGoneTablesOfRerun(run, ec2, backedUp);
}

// Before a rerun's first change: the NAT gateways its record left the
// merged routes on (the one kept in each merging zone) and those whose routes
// move next must stand. A pending one is waited for; one gone or failed
// refuses the rerun, naming it and the ways on, before any change.
void lookBeforeMoves(const VpcFolderRun& run, const aws::AwsClientPtr& ec2, const std::string& pre_merge,
                     const Json& records, const OrderedMap<std::vector<size_t>>& zones) {
  std::vector<what_stands::NatWanted> wanted;
  std::vector<std::string> roles, zonesDue;
  MementoHistory::init(pre_merge, kModeId);
  auto resume = MementoHistory::resumeCursor();
  try {
    for (const auto& [az, group] : zones) {
      if (group.size() < 2) continue;
      Json zoneRecords = Json::array();
      for (size_t i : group) zoneRecords.push_back(records[i]);
      resume.due(SnapshotRTOnlyMemento::KIND, SnapshotRTMemento::subjectOf(az, zoneRecords));
      wanted.push_back(what_stands::wantedOf(records[group.front()]));
      roles.push_back("kept in " + az);
      for (size_t n = 1; n < group.size(); ++n) {
        if (!resume.due(ExitGateTrafficMemento::KIND, natGatewaySubject(records[group[n]]))) continue;
        wanted.push_back(what_stands::wantedOf(records[group[n]]));
        roles.push_back("whose routes move next onto the one kept in " + az);
        if (zonesDue.empty() || zonesDue.back() != az) zonesDue.push_back(az);
      }
    }
  } catch (const HistoryKindMismatch&) {
    return;  // the steps refuse it, with the way on
  }
  if (wanted.empty()) return;
  const std::string& vpc = run.vpcId();
  const auto seen = what_stands::lookAt(ec2, vpc, wanted);
  std::vector<std::string> gone;
  for (size_t i = 0; i < wanted.size(); ++i)
    if (seen[i].state != what_stands::Standing::Stands)
      gone.push_back(what_stands::natText(wanted[i]) + ", " + roles[i] + ", " + what_stands::whyNot(seen[i]));
  if (gone.empty()) {
    nameGoneTables(run, ec2, pre_merge, zonesDue);
    return;
  }
  log().error("**Error** " + joined(gone, "; ") +
              "; the rerun changes nothing: re-create each in its subnet on its address, with the routes that name "
              "it on it, then run again: " +
              Globals::trelmarkCommand("") + "; or revert, which moves the merged routes back: " +
              Globals::trelmarkCommand(" --revert"));
  run.refused();
}

}  // namespace

Manager::Manager() : BaseCaseHandler(kModule) {}

Json Manager::refresh_exitgate_infos(const aws::AwsClientPtr& ec2_client, const SettingsBridge& ca) {
  Json records = CommandHistory::get_discovered_exitgates();
  return refreshRecords(ec2_client, ca.text("vpc_id"), records, MatchBy::SubnetPreferEip, Refresh::Id, IfMissing::Keep);
}

void Manager::merge_exitgate_deduce_gw_size(const VpcFolderRun& run, const SettingsBridge& ca,
                                            const aws::AwsClientPtr& ec2_client, const aws::AwsClientPtr& cw_client) {
  auto& logger = log();
  const std::string& vpc_backup_folder = run.folder();
  const std::string pre_merge = joinPath(vpc_backup_folder, PRE_MERGE_FOLDER);
  const std::string vpc_id = ca.text("vpc_id");

  // Every refusal comes before the first change: a discovery that names no
  // mode (the start-up refused another mode's steps and records), too few
  // NAT gateways, too few zones.
  run.openCommandHistory();
  const bool merged = CommandHistory::is_command_i_done(0);
  // Another mode's discovery: its steps depend on it, and the zones are not
  // merged; going on would report a merge that never happened.
  if (merged && CommandHistory::recordedBy(0) != kModeId) {
    const std::string by = CommandHistory::recordedBy(0);
    logger.error("**Error** " + historyFile(vpc_backup_folder) + " holds the NAT gateways " +
                 (by.empty() ? "another mode" : by) + " recorded; revert that mode first" +
                 (by.empty() ? "" : ": " + Globals::trelmarkCommandOf(by, " --revert")));
    run.refused();
  }
  const auto tooFewZones = [&](std::size_t zones) {
    logger.error("**Error** requires at least two Exitgate in different AZ, only " + std::to_string(zones) +
                 " is found");
  };

  Discovery discovery;
  discovery.folder = pre_merge;
  discovery.tag_way_book = ca.get("tag_way_book");
  discovery.sized = false;
  discovery.recordedBy = kModeId;
  discovery.banner = "Store original EXITGATE info " + historyFile(pre_merge);
  discovery.tooFew = [&](std::size_t found) {
    logger.error("**Error** requires two Exitgate, only " + std::to_string(found) + " is found");
  };
  discovery.check = [&](const std::vector<ExitGateInfo>& listed) {
    std::vector<std::optional<std::string>> zones;
    for (const auto& info : listed)
      if (std::find(zones.begin(), zones.end(), info.az) == zones.end()) zones.push_back(info.az);
    if (zones.size() >= 2) return;
    tooFewZones(zones.size());
    throw RunRefused{};
  };
  const bool discovered = discoverOnce(run, ec2_client, cw_client, discovery);

  Json records = refresh_exitgate_infos(ec2_client, ca);
  run.openCommandHistory();
  const auto zones = zoneGroups(records);
  if (!merged && !discovered) {
    lookBeforeMoves(run, ec2_client, pre_merge, records, zones);
    run.openCommandHistory();
  }
  if (!merged && zones.size() < 2) {
    tooFewZones(zones.size());
    run.refused();
  }
  // The merged record is still written (the later modes read it); the last
  // line says why no step ran.
  const bool nothingToMerge =
      std::none_of(zones.begin(), zones.end(), [](const auto& zone) { return zone.second.size() > 1; });
  if (!merged && nothingToMerge) run.noteAtEnd("nothing to merge: every zone has one NAT gateway");

  run.markUnfinished();
  runSteps(run, OnFailure::KeepRecords, [&] {
    if (merged) return StepsEnd::NothingLeft;
    MementoHistory::init(pre_merge, kModeId);
    const PendingStep pending(pre_merge);
    auto resume = MementoHistory::resumeCursor();
    for (const auto& [az, group] : zones) {
      if (group.size() < 2) continue;
      Json& first = records[group.front()];
      Json zoneRecords = Json::array();
      for (size_t i : group) zoneRecords.push_back(records[i]);
      if (resume.due(SnapshotRTOnlyMemento::KIND, SnapshotRTMemento::subjectOf(az, zoneRecords))) {
        SnapshotRTOnlyCmd snapshot(ec2_client, pre_merge, vpc_id, zoneRecords, ca.get("s3_bucket"), az,
                                   BACKUP_LAYOUT_VERSION);
        runRecorded(
            pending,
            std::make_shared<SnapshotRTOnlyMemento>(pre_merge, vpc_id, zoneRecords, ca.get("s3_bucket"), az,
                                                    BACKUP_LAYOUT_VERSION),
            [&]() -> MementoPtr { return snapshot.execute(); }, true);
      }
      const bool byAddress = sharesFirstSubnet(records, group);
      for (size_t n = 1; n < group.size(); ++n) {
        const Json& further = records[group[n]];
        if (resume.due(ExitGateTrafficMemento::KIND, natGatewaySubject(further)))
          moveToFirst(ec2_client, vpc_id, pre_merge, az, first, further, byAddress, pending);
        first["bps"] = bpsOf(first) + bpsOf(further);
        logger.info("- Add " + needText(further, "nat_gw_id") + " bps " + formatFloat(bpsOf(further)) + " to " +
                    needText(first, "nat_gw_id"));
      }
    }

    Json mergedRecords = Json::array();
    for (const auto& [az, group] : zones) {
      const Json& first = records[group.front()];
      Json entry = ExitGateInfo::descriptionFromHistoryRecord(first);
      entry["span_rating"] = "";
      entry["initial_span_rating"] = first.contains("initial_size") ? first["initial_size"] : Json();
      entry["bps"] = bpsOf(first);
      // The survivor now carries these NAT gateways' traffic too: the sizing
      // measures it with its own.
      Json mergedIds = Json::array();
      for (size_t n = 1; n < group.size(); ++n) mergedIds.push_back(records[group[n]]["nat_gw_id"]);
      entry[span_rating::MERGED_NAT_GW_IDS] = std::move(mergedIds);
      mergedRecords.push_back(std::move(entry));
    }
    const long long hs_mode = ca.get("hs_mode").get<long long>();
    DetermineGwSizeCmd sizing(ec2_client, cw_client, numOfSpoke(hs_mode, mergedRecords.size()), mergedRecords);
    sizing.execute();
    Common::logOperation("Store merged EXITGATE info " + historyFile(vpc_backup_folder) + Globals::dryRunMark());
    CommandHistory::log_discover_exitgate_cmd(sizing.getExitGateInfo().value_or(std::vector<ExitGateInfo>{}), kModeId);
    return StepsEnd::Done;
  });
}

void Manager::revert_merge_exitgate(const std::string& vpc_backup_folder) {
  undoFolder(joinPath(vpc_backup_folder, PRE_MERGE_FOLDER));
}

void Manager::execute(const Json& config) {
  VpcStartOptions options;
  options.banner = operationBanner(*this, "execute");
  options.login = Login::BeforeDownload;
  options.accessAccount = true;
  const auto start = startVpc(log(), config, options);
  merge_exitgate_deduce_gw_size(start->folderRun, start->ca, start->ec2, start->cw);
}

void Manager::revert(const Json& config) {
  VpcStartOptions options;
  options.operation = VpcOperation::Revert;
  options.banner = operationBanner(*this, "revert");
  const auto start = startVpc(log(), config, options);
  const VpcFolderRun& run = start->folderRun;
  refuseRevertAfterCleanup(*start, RevertTakes::MergedRoutes, SpokeCarriers::OnController);
  // The merged record is no step: a run that merged no zone leaves nothing
  // to revert, and its record still goes.
  revertFolder(run, false, [&] {
    revert_merge_exitgate(run.folder());
    run.openCommandHistory();
    if (CommandHistory::is_command_i_done(0)) {
      if (CommandHistory::recordedBy(0) == kModeId) {
        CommandHistory::pop();
        // Nothing but the merged record was in it: the folder goes back to
        // having no history, as before the run.
        if (!Globals::dry_run && !CommandHistory::is_command_i_done(0)) {
          std::filesystem::remove(historyFile(run.folder()));
          syncFolder(run.folder());
          run.openCommandHistory();
        }
      } else {
        log().warning("  " + historyFile(run.folder()) +
                      " holds the NAT gateways another mode recorded, not the merged ones; left in place");
      }
    }
  });
}

void Manager::cleanup(const Json& config) { cleanupExitgates(log(), config, SpokeCarriers::OnController); }

}  // namespace trelmark::keep_one_exitgate_per_az
