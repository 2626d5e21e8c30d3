#include "programs/direct_road_main.h"

#include <array>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lib/exitgate_backup.h"
#include "lib/road_backups.h"
#include "lib/road_record.h"
#include "lib/run_look.h"
#include "package/console.h"
#include "package/exceptions.h"
#include "package/files.h"
#include "package/folder_lock.h"
#include "package/interrupt.h"
#include "package/values.h"
#include "package/vpc_lock.h"
#include "programs/argparse.h"
#include "programs/road.h"
#include "programs/road_options.h"
#include "programs/road_phases.h"
#include "programs/road_plan.h"
#include "programs/road_rerun_checks.h"

namespace trelmark {
namespace {

using namespace road;
using R = RoadRecord;

// The finished road keeps every Elastic IP of the NAT gateways it deleted, for
// rollback to re-create each gateway on its own. Those the spoke does not hold
// stay allocated and associated with nothing, where an operator tidying
// unused addresses finds them: the line names them, and what releasing one
// changes.
void sayKeptForRollback(const Road& road, const RoadRecord& record) {
  try {
    const RunBackups set = road.backups();
    Json allocations = Json::array();
    for (const auto& file : set.runBackups(record, "exitgate"))
      for (const auto& a : exitgate_backup::allocationsOf(Json::parse(readFile(joinPath(set.path("exitgate"), file)))))
        allocations.push_back(a);
    if (allocations.empty()) return;
    const std::map<std::string, Json> found = direct_road::addressesByAllocation(road.ec2, allocations);
    std::vector<std::string> kept;
    for (const auto& a : allocations) {
      const auto it = found.find(a.get<std::string>());
      if (it != found.end() && !it->second.contains("AssociationId"))
        kept.push_back(needText(it->second, "PublicIp") + " (" + a.get<std::string>() + ")");
    }
    if (kept.empty()) return;
    printTimestamped("Kept for rollback, allocated and associated with nothing: the Elastic IPs " + joined(kept) +
                     " of the NAT gateways the road deleted; releasing one changes what rollback gives back: a NAT "
                     "gateway whose first Elastic IP is released comes back on a new one, and one whose secondary "
                     "Elastic IP is released comes back without it");
  } catch (const std::exception& e) {
    printTimestamped("Could not look up the Elastic IPs kept for rollback (" + std::string(e.what()) + ")");
  }
}

// The NAT gateways the closing look of a road looks at: the VPC's own it
// found, and those its record shows it asked AWS to delete.
std::vector<std::string> concernedOf(const Road& road, const RoadRecord& record) {
  std::vector<std::string> out = road.natIds;
  if (const auto asked = record.allDeletionsAsked())
    for (const auto& [id, ip] : *asked) out.push_back(id);
  return out;
}

// The finished road's lines: the earlier runs' temporaries it left, with the
// tables whose routes use them, the addresses kept for rollback, and the
// closing look. Only looks, made once every phase is finished: a signal
// meanwhile lets them end,
// bounded as the way out is, and the run then ends as stopped after its steps.
void sayFinished(const Road& road, const RoadRecord& record, bool tookOver) {
  {
    const interrupt::WayOut wayOut;
    sayLeftOver(road, tookOver);
    sayKeptForRollback(road, record);
    sayRoutesOnNothing(road);
    closingLook(road, concernedOf(road, record));
  }
}

// A road the record shows stopped past its NAT gateways' deletion, with its
// spoke standing, or in its wait for those deletions: it goes on from where
// the record stopped, with the plan and addresses the record holds.
int goOn(Road& road, RoadLedger& ledger) {
  // Read again: what the checks read may have moved on.
  RoadRecord record = *road.backups().record();
  const std::vector<std::string> left = record.notDone();
  printTimestamped("Going on with the road stopped on " + road.vpc + " (run " + record.runId() + "): " + joined(left) +
                   " to do");
  ledger.rtFolder = road.rtFolder();
  ledger.changed = ledger.routesMoved = ledger.backedUp = true;
  road.greenfield = record.road() == "greenfield";
  road.replaceOnly = record.road() == "replace_nat_gw_only";
  try {
    if (!road.replaceOnly) {
      road.plan = planOfRecord(record.plan(), record.path());
      road.fqdn = record.plan().value("fqdn", Json(false)) == Json(true);
      // Zones of a velox greenfield spoke's subnets come from the NAT
      // gateways' backups once they are deleted.
      road.plan.subnetsNeedZones = road.greenfield && road.plan.ferox_mode == "on" &&
                                   road.plan.public_subnet.find("~~") == std::string::npos;
      if (!road.greenfield && !record.done(R::kOldSpokeDeleted)) road.existing = oldSpokeOfRecord(road, record);
    }
    std::vector<std::string> eipList;
    if (!record.done(R::kNatGatewaysDeleted)) {
      eipList = awaitDeletions(road, record);
    } else if (!road.replaceOnly) {
      const Json eips = record.get("eips");
      if (!eips.is_array() || eips.size() != 2 || !eips[0].is_string() || !eips[1].is_string())
        throw std::runtime_error(record.path() + " holds no Elastic IPs of the spoke: run rollback to undo the road");
      eipList = {eips[0].get<std::string>(), eips[1].get<std::string>()};
    }
    if (!road.replaceOnly) deploySpoke(road, record, eipList, ledger);
  } catch (const ProcessExit&) {
    throw;
  } catch (...) {
    noteWhatStands(road, record, ledger);
    throw;
  }
  record.finish(R::kFinished);
  sayFinished(road, record, false);
  return 0;
}

// A rerun runs with the options its record holds: read before any peer is
// asked, so that an option left out is checked as the recorded value (one
// given otherwise is refused once the road is known to be able to go on). A
// record that cannot be read here is read again, and reported, under the
// locks.
Json optionsOfTheRun(const Json& given) {
  const std::string vpc = direct_road::checkedVpcOption(*option(given, "vpc"));
  std::optional<RoadRecord> active;
  try {
    active = RunBackups(*option(given, "backupdir"), vpc).record();
  } catch (const std::exception&) {
    return given;
  }
  return continuesRun(active) ? rerunOptions(given, *active) : given;
}

// An operator's situation in the folder (another VPC's record, a set-aside
// that cannot be made or put right): its line alone, status 1, before any
// change.
template <typename F>
auto refusingBlocked(const F& f) {
  try {
    return f();
  } catch (const SetAsideBlocked& e) {
    refuseIfAny(e.what());
    throw;
  } catch (const ForeignRecordError& e) {
    refuseIfAny(e.what());
    throw;
  }
}

// A run that changed nothing leaves the folder as it found it; one whose
// own creations alone stand, and that changed nothing a rollback restores,
// gives the finished road it set aside its place back.
void leaveAsFound(const Road& road, RoadRecord& record, RoadLedger& ledger) {
  if (!changedNothing(road, record)) {
    try {
      ledger.undoable = direct_road::giveBackIfNothingRestored(road.ec2, road.backups(), record);
    } catch (const std::exception& e) {
      printTimestamped("Could not give the road before its place back (" + std::string(e.what()) +
                       "); the next road or rollback does");
    }
    return;
  }
  ledger.changed = ledger.routesMoved = ledger.backedUp = false;
  try {
    giveBack(road, record, ledger);
  } catch (const std::exception& e) {
    printTimestamped("Could not give the folder back as it was (" + std::string(e.what()) +
                     "); the next road or rollback does");
  }
}

int directRoad(const Json& given, RoadLedger& ledger) {
  const Json ns = optionsOfTheRun(given);
  checkOptions(ns);
  sayUnusedOptions(ns);
  Road road = openRoad(ns);
  // One run at a time per VPC on this machine, whatever its road, before the
  // password is asked for.
  const VpcLock vpcLock(road.account, road.vpc);
  // One process at a time changes the VPC through its backup folder; one
  // there already may hold a set-aside a kill cut short, put right first.
  std::optional<FolderLock> lock;
  if (isDirectory(road.folder())) lock.emplace(road.folder());
  logIn(road, ns);
  refusingBlocked([&] { road.backups().putRight(); });
  // A road killed before it changed anything a rollback restores gives the
  // finished road before it its place back, as it would have on its way out.
  const std::optional<RoadRecord> active = refusingBlocked([&] {
    std::optional<RoadRecord> found = activeRecord(road);
    if (found && !direct_road::giveBackIfNothingRestored(road.ec2, road.backups(), *found).empty())
      found = activeRecord(road);
    return found;
  });
  if (continuesRun(active) && rerunOptions(given, *active) != ns)
    refuseIfAny("the record of the road on " + road.vpc + " changed while this run started: run it again");
  refuseUnknownTemporaries(road, active);
  const std::optional<RoadRecord> earlier = refuseHalfDoneRoad(road, active);
  if (continuesRun(active)) {
    refuseOtherOptions(given, *active, road.vpc);
    // A look that fails stops the rerun as a failed phase does: its last
    // line says what the run's earlier attempts left.
    try {
      refuseRoutesOnNothing(road, *active);
      refuseUnusableHaAddress(road, earlier ? *earlier : *active);
      refuseSpokeOnAnotherTransit(road, earlier ? *earlier : *active);
    } catch (const std::exception&) {
      noteWhatStands(road, *active, ledger);
      throw;
    }
  }
  if (earlier && !earlier->state(R::kNatGatewaysDeleted).empty()) return goOn(road, ledger);
  if (!planRoad(road, ns, active)) {
    // A finished road's rerun finds no NAT gateways to replace: it names
    // what that road keeps for rollback.
    if (active && active->complete() && active->rolledBack().empty()) sayKeptForRollback(road, *active);
    if (active) {
      sayRoutesOnNothing(road);
      closingLook(road, concernedOf(road, *active));
    }
    return 0;
  }
  const std::optional<EarlierRun> aside = refusingBlocked([&] { return runToSetAside(road, active); });

  if (!lock) lock.emplace(road.folder());
  ledger.rtFolder = road.rtFolder();
  const std::array<Json, 2> takenOver = takeOverTemporaries(road, ledger);
  RoadRecord record = newRecord(road, earlier);
  startRecord(road, record, aside);
  try {
    const std::array<std::string, 2> temp = startTemporaries(road, record, ledger, takenOver);
    moveRoutes(road, record, ledger, temp);
    const std::vector<std::string> eip_list = backUpAndDelete(road, record, ledger);
    if (!road.replaceOnly) deploySpoke(road, record, eip_list, ledger);
  } catch (const std::exception&) {
    leaveAsFound(road, record, ledger);
    noteWhatStands(road, record, ledger);
    throw;
  } catch (const ProcessExit&) {
    // A declined confirmation has said what stands.
    throw;
  } catch (...) {
    {
      // A signal: the run looks before it ends, bounded as the way out is.
      const interrupt::WayOut wayOut;
      leaveAsFound(road, record, ledger);
    }
    noteWhatStands(road, record, ledger);
    throw;
  }
  record.finish(R::kFinished);
  sayFinished(road, record, true);
  return 0;
}

}  // namespace

int runDirectRoad(const Json& ns) {
  showLogRecordsOnConsole();
  RoadLedger ledger;
  const std::string vpc = ns["vpc"].is_string() ? ns["vpc"].get<std::string>() : "";
  try {
    const int status = directRoad(ns, ledger);
    // A signal after the last step still ends the run as interrupted.
    if (const int signal = interrupt::received(); signal && status == 0) {
      printTimestamped("interrupted: " + vpc + " after its steps had finished");
      throw ProcessExit{Interrupted{signal}.status()};
    }
    return status;
  } catch (const Interrupted& signal) {
    // No step record to resume from: the line says what is left and what
    // to do from here.
    printTimestamped("interrupted: " + vpc + (ledger.changed ? " at a step boundary; " : " before its first change; ") +
                     ledger.summary());
    throw ProcessExit{signal.status()};
  } catch (const argparse::ArgumentError&) {
    throw;  // before any peer was asked: the program reports it as a bad option
  } catch (const std::exception& e) {
    std::cout.flush();
    std::cerr << "**Error** " << e.what() << std::endl;
    printStopped(vpc, ledger.summary() + wayOnAfterFailure(e, ledger));
    throw ProcessExit{1};
  }
}

}  // namespace trelmark
