#include "commands/delete_exitgates_release_eips.h"

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "commands/mode_steps.h"
#include "commands/pending_step.h"
#include "commands/rerun_look.h"
#include "commands/vpc_start.h"
#include "lib/cloud_login.h"
#include "lib/exitgate.h"
#include "lib/exitgate_util.h"
#include "lib/gone_tables.h"
#include "lib/nat_routes.h"
#include "lib/run_look.h"
#include "lib/s3.h"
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

namespace trelmark::delete_exitgates_release_eips {
namespace {

const char* const kModule = "trelmark.commands.delete_exitgates_release_eips";

logging::Logger& log() { return logging::getLogger(kModule); }

// The NAT gateway that stays is the one on its recorded address in its
// recorded subnet; a subnet alone may hold the gateway being released too.
// Which NAT gateway stays and the figures that chose it: the records come
// sorted by their bps after the failover rule, equal ones in discovery order.
void logStayingChoice(logging::Logger& logger, const Json& records) {
  if (records.size() < 2) return;
  std::string figures;
  for (const auto& r : records)
    figures += (figures.empty() ? "" : ", ") + needText(r, "nat_gw_id") + " " +
               (r.contains("bps") ? pyStr(r["bps"]) : std::string("None")) + " bps";
  std::string line = "- NAT gateway " + needText(records[1], "nat_gw_id") +
                     " stays: the second least busy after the failover rule (" + figures + ")";
  for (size_t i : {size_t{0}, size_t{2}})
    if (i < records.size() && records[i].value("bps", Json()) == records[1].value("bps", Json()))
      line += "; it ties with " + needText(records[i], "nat_gw_id") + ", " +
              (i == 0 ? "which is before it" : "which is after it") + " in discovery order";
  logger.info(line);
}

void refuseToMoveOntoItself(const Json& released, const Json& staying) {
  const bool sameId = needText(released, "nat_gw_id") == needText(staying, "nat_gw_id");
  const bool samePlace = needText(released, "subnet_id") == needText(staying, "subnet_id") &&
                         needNullableText(released, "eip") == needNullableText(staying, "eip");
  if (sameId || samePlace)
    throw std::runtime_error("the NAT gateway " + needText(released, "nat_gw_id") +
                             " to release is the one that stays; its routes stay where they are");
}


what_stands::NatWanted wantedOf(const Json& record) {
  const auto eip = needNullableText(record, "eip");
  return {needText(record, "nat_gw_id"), needText(record, "subnet_id"), eip.value_or("")};
}

// "NAT gateway <id> (<ip>) in <subnet>" for each NAT gateway of `listing`
// standing (or pending) in `subnet` other than `except`: what stands there now.
std::string standingIn(const Json& listing, const std::string& subnet, const std::string& except) {
  std::string out;
  for (const auto& g : listing) {
    const std::string state = g.value("State", "");
    if (g.value("SubnetId", "") != subnet || g.value("NatGatewayId", "") == except ||
        (state != "available" && state != "pending"))
      continue;
    const Json addresses = g.value("NatGatewayAddresses", Json::array());
    const std::string ip = addresses.empty() ? "" : addresses.front().value("PublicIp", "");
    out += (out.empty() ? "" : ", ") + what_stands::natText({needText(g, "NatGatewayId"), "", ip}) +
           (state == "pending" ? " (pending)" : "");
  }
  return out;
}

// The route tables that `--revert` leaves on the NAT gateway that stays,
// `staying`, once it no longer stands: "<id> (<name>)" of each table with a
// route on it now that its backup does not show on another NAT gateway (the
// staying one's own routes, and a table the run never backed up).
std::vector<std::string> leftOnStaying(const aws::AwsClientPtr& ec2, const std::string& vpc_id,
                                       const std::string& folder, const std::string& staying) {
  const std::vector<Json> backups = way_book::backedUpTables(folder);
  std::vector<std::string> out;
  // Every NAT route: against an empty listing none of their gateways stands.
  for (const auto& r : what_stands::routesOnNothing(direct_road::vpcRouteTables(ec2, vpc_id), Json::array())) {
    if (r.nat != staying) continue;
    const std::string named = r.table + (r.tableName.empty() ? "" : " (" + r.tableName + ")");
    if (std::find(out.begin(), out.end(), named) != out.end()) continue;
    const auto backup = std::find_if(backups.begin(), backups.end(),
                                     [&](const Json& t) { return t.value("RouteTableId", "") == r.table; });
    bool movedBack = false;
    if (backup != backups.end())
      for (const auto& was : what_stands::routesOnNothing(Json::array({*backup}), Json::array()))
        movedBack = movedBack || (was.destination == r.destination && was.nat != staying);
    if (!movedBack) out.push_back(named);
  }
  return out;
}

// Where a revert re-creates a gone NAT gateway from the backup made for it:
// "on <ip> (<allocation>)", or on a new address where its own is released.
std::string backAt(const what_stands::NatWanted& w, const GoneBackup& backup, bool withAllocation) {
  if (backup.released) return "on a new Elastic IP in place of the released " + w.ip;
  return "on " + w.ip + (withAllocation ? " (" + backup.allocation + ")" : "");
}

// The backed-up route tables with a route to one of the NAT gateways the walk
// releases next (`wanted` after the staying one) that no longer stand: each
// is named now, none of its routes moves, and the last line's clause names
// them.
std::string goneTablesClause(logging::Logger& logger, const aws::AwsClientPtr& ec2, const std::string& vpc_id,
                             const std::string& folder, const std::vector<what_stands::NatWanted>& wanted) {
  std::vector<Json> routed;
  for (const auto& table : way_book::backedUpTables(folder)) {
    bool toNext = false;
    for (const auto& route : table.value("Routes", Json::array()))
      for (size_t k = 1; k < wanted.size(); ++k) toNext = toNext || route.value("NatGatewayId", "") == wanted[k].id;
    if (toNext) routed.push_back(table);
  }
  if (routed.empty()) return "";
  const Json filters = Json::array({Json{{"Name", "vpc-id"}, {"Values", Json::array({vpc_id})}}});
  const auto gone =
      gone_tables::gone(routed, ec2->paginate("DescribeRouteTables", Json{{"Filters", filters}}, "RouteTables"));
  std::string clause;
  for (const auto& t : gone) {
    logger.warning("route table " + t.id + " (" + t.name + ") that the run backed up no longer stands in " + vpc_id +
                   ": none of its routes moves to " + wanted.front().id);
    clause += "; route table " + t.id + " (" + t.name + ") no longer stood: none of its routes moved";
  }
  return clause;
}

// The NAT gateway whose deletion the folder's pending step names, once its
// backup is there (written right before the deletion is sent): a run stopped
// while it waited for its own deletion. "" when there is none.
std::string ownDeletionInProgress(const std::string& folder) {
  const Json pending = PendingStep(folder).unrecorded();
  if (!pending.is_object() || pending.value("kind", Json()) != Json(ExitGateDeleteMemento::KIND)) return "";
  try {
    const auto m = std::dynamic_pointer_cast<ExitGateDeleteMemento>(
        buildMemento(needText(pending, "kind"), need(pending, "attributes")));
    return m && pathExists(m->backupFile()) ? m->nat_gw_id : "";
  } catch (const std::exception&) {
    return "";  // a record that does not rebuild is the step's to name
  }
}

// Before the first change of a run that has steps left: what the steps rely
// on, as it stands now (operators change a VPC between two commands). The NAT
// gateway that stays must stand (one pending in its place is waited for), or
// the run is refused. Of the NAT gateways the walk releases next
// (`released`, positions in `records`), one that no longer stands (deleted
// since the run began, or one put in its place that failed) is the run's to
// release still: its routes move to the one that stays as planned, and its
// deletion is recorded with a backup made from the discovery record, so that
// a revert re-creates it in its subnet on its Elastic IP. Where that address
// is gone too, the run is refused. One whose deletion the run itself sent
// before it was stopped (its pending step) is no hand change: its deletion
// step finishes as an uninterrupted run's would. A look that could not see
// (what_stands::LookFailed) ends the run here, before any change. Returns the
// clause the last line ends with for them.
std::string lookBeforeFirstChange(logging::Logger& logger, const aws::AwsClientPtr& ec2, const std::string& vpc_id,
                                  const std::string& folder, const Json& records, const std::vector<size_t>& released) {
  std::vector<what_stands::NatWanted> wanted{wantedOf(records[1])};
  for (size_t i : released) wanted.push_back(wantedOf(records[i]));
  Json listing = what_stands::natListing(ec2, vpc_id);
  std::vector<what_stands::NatSeen> seen = what_stands::seeNats(listing, wanted);
  seen = what_stands::awaitPending(ec2, vpc_id, wanted, seen, &listing);
  const std::string revert = Globals::trelmarkCommand(" --revert");
  const std::string rerun = Globals::trelmarkCommand("");

  const what_stands::NatWanted& staying = wanted.front();
  if (seen.front().state != what_stands::Standing::Stands) {
    logger.error("**Error** move traffic from " + wanted[1].id + " failed --- no EXITGATE found in " + staying.subnet +
                 (staying.ip.empty() ? "" : " with " + staying.ip));
    const std::string now = standingIn(listing, staying.subnet, seen.front().id);
    const std::vector<std::string> left = leftOnStaying(ec2, vpc_id, folder, staying.id);
    logger.error("**Error** the NAT gateway that stays, " + what_stands::natText(staying) + ", " +
                 what_stands::whyNot(seen.front()) + (now.empty() ? "" : " (" + now + " stands in its subnet now)") +
                 ": nothing was changed; " + revert + " puts back what the run did" +
                 (left.empty() ? "" : " (route table" + std::string(left.size() == 1 ? " " : "s ") + joined(left) +
                                          " of the NAT gateway that stays " + (left.size() == 1 ? "stays" : "stay") +
                                          " on " + staying.id + ", on nothing, until it is re-created in " +
                                          staying.subnet + " on " + staying.ip + ")") +
                 ", and a run after it takes the NAT gateways as they stand then; or re-create it in " +
                 staying.subnet + " on " + staying.ip + " and move its routes onto it, then " + rerun + " goes on");
    throw RunRefused{};
  }

  std::string clause = goneTablesClause(logger, ec2, vpc_id, folder, wanted);
  const std::string natFolder = joinPath(folder, "nat");
  const std::string deleting = ownDeletionInProgress(folder);
  for (size_t k = 0; k < released.size(); ++k) {
    const what_stands::NatSeen& s = seen[k + 1];
    if (s.state == what_stands::Standing::Stands) continue;
    const what_stands::NatWanted& w = wanted[k + 1];
    if (s.state == what_stands::Standing::Gone && w.id == deleting) {
      logger.info("- " + what_stands::natText(w) +
                  ": the run deleted it and was stopped while it waited for the deletion; the run waits for it to "
                  "end and records it");
      continue;
    }
    const std::string now = standingIn(listing, w.subnet, s.id);
    const std::string gone = what_stands::natText(w) + " " + what_stands::whyNot(s) +
                             (now.empty() ? "" : " (" + now + " stands in its subnet now and is left as it is)");
    const GoneBackup backup = backupGoneExitgate(ec2, vpc_id, listing, records[released[k]], natFolder);
    if (backup.allocation.empty()) {
      logger.error("**Error** " + gone + ", and its Elastic IP " + w.ip +
                   " is no longer allocated: no revert could bring it back, so nothing was changed; " + revert +
                   " puts back what the run did, and a run after it takes the NAT gateways as they stand then");
      throw RunRefused{};
    }
    logger.info("- " + gone + ": the run still moves the routes left on it to " + staying.id +
                " and records its deletion with a backup that a revert re-creates it from, in " + w.subnet + " " +
                backAt(w, backup, true));
    clause += "; " + what_stands::natText(w) + " no longer stood when the run came to it: the routes left on it " +
              "moved to " + staying.id + ", and " + revert + " re-creates it in " + w.subnet + " " +
              backAt(w, backup, false);
  }
  return clause;
}

// After the undo, each backed-up route of a NAT gateway of the discovery
// record (by its id) that stays on another recorded one while a NAT gateway
// stands again in its own place: a route that could not go back. "route
// table <id> (<name>) routes <dest> to <now>, not to <back>, which stands
// again in its place (<the recorded one> had it before the run)" each.
std::vector<std::string> routesNotBack(const aws::AwsClientPtr& ec2, const std::string& vpc_id,
                                       const std::vector<Json>& backups, const Json& records) {
  std::vector<std::string> out;
  if (backups.empty() || !records.is_array()) return out;
  const Json listing = what_stands::natListing(ec2, vpc_id);
  // Each recorded place and the NAT gateway available in it now.
  std::map<std::string, what_stands::NatWanted> placeOf;
  std::map<std::string, std::string> standingFor;
  std::set<std::string> standingInPlaces;
  for (const auto& r : records) {
    if (!r.value("nat_gw_id", Json()).is_string() || !r.value("eip", Json()).is_string()) continue;
    const what_stands::NatWanted w = wantedOf(r);
    const what_stands::NatSeen seen = what_stands::seeNats(listing, {w}).front();
    placeOf[w.id] = w;
    if (seen.state != what_stands::Standing::Stands) continue;
    standingFor[w.id] = seen.id;
    standingInPlaces.insert(seen.id);
  }
  const Json live = direct_road::vpcRouteTables(ec2, vpc_id);
  for (const auto& backup : backups) {
    const std::string table = backup.value("RouteTableId", "");
    const auto now = std::find_if(live.begin(), live.end(),
                                  [&](const Json& t) { return t.value("RouteTableId", "") == table; });
    if (now == live.end()) continue;  // a table gone is named by the look before the undo
    for (const auto& route : backup.value("Routes", Json::array())) {
      const std::string was = route.value("NatGatewayId", "");
      const auto back = standingFor.find(was);
      const auto dest = nat_routes::routeDestination(route);
      if (back == standingFor.end() || !dest) continue;
      for (const auto& r : now->value("Routes", Json::array())) {
        const auto at = nat_routes::routeDestination(r);
        const std::string on = r.value("NatGatewayId", "");
        if (!at || at->value != dest->value || on == back->second || !standingInPlaces.count(on)) continue;
        out.push_back("route table " + table + " (" + way_book::tableName(backup, table) + ") routes " + dest->value +
                      " to " + on + ", not to " + back->second + ", which stands again in its place (" +
                      what_stands::natText(placeOf[was]) + " had it before the run)");
      }
    }
  }
  return out;
}

// A deletion that an earlier version recorded without a backup (its NAT
// gateway was gone when the run came to it): the backup its revert
// re-creates the gateway from, made from the discovery record as a run makes
// it now, before the revert's checks and its first change. One whose Elastic
// IP is gone too is named; its restore then fails naming it.
void backUpGoneDeletions(const VpcFolderRun& run) {
  if (!run.holdsRecords()) return;
  run.openCommandHistory();
  if (!CommandHistory::is_command_i_done(0)) return;
  const Json records = CommandHistory::get_discovered_exitgates();
  MementoHistory::init(run.folder());
  std::vector<std::shared_ptr<ExitGateDeleteMemento>> deletions;
  const auto add = [&](const Json& record) {
    try {
      auto m = std::dynamic_pointer_cast<ExitGateDeleteMemento>(
          buildMemento(needText(record, "kind"), need(record, "attributes")));
      if (m && !exitgate_util::isVirtual(m->nat_gw_id) && !pathExists(m->backupFile())) deletions.push_back(m);
    } catch (const std::exception&) {
      // A record that does not rebuild is left to the undo, which names it.
    }
  };
  const Json pending = PendingStep(run.folder()).unrecorded();
  if (pending.is_object()) add(pending);
  auto stored = MementoHistory::get_memento();
  for (Json record = stored.next(); !record.is_null(); record = stored.next()) add(record);
  if (deletions.empty()) return;
  const aws::AwsClientPtr ec2 = cloud_login::currentEc2Client();
  const Json listing = what_stands::natListing(ec2, run.vpcId());
  for (const auto& m : deletions) {
    const auto r = std::find_if(records.begin(), records.end(), [&](const Json& record) {
      return record.value("nat_gw_id", Json()) == Json(m->nat_gw_id) && record.value("eip", Json()).is_string();
    });
    if (r == records.end()) continue;
    const what_stands::NatWanted w = wantedOf(*r);
    const std::string file = m->backupFile();
    const GoneBackup backup = backupGoneExitgate(ec2, run.vpcId(), listing, *r, file.substr(0, file.rfind('/')));
    if (backup.allocation.empty())
      run.log().warning("  " + what_stands::natText(w) + " was gone when the run came to delete it, and its Elastic IP " +
                        w.ip + " is no longer allocated: the revert cannot bring it back");
    else
      run.log().info("- " + what_stands::natText(w) +
                     " was gone when the run came to delete it, and its deletion has no backup: the revert makes one "
                     "and re-creates it in " + w.subnet + " " + backAt(w, backup, true));
  }
}
}  // namespace

Manager::Manager() : BaseCaseHandler(kModule) {}

void Manager::execute(const Json& config) { executeVpc(log(), config); }

void Manager::revert(const Json& config) { revertVpc(log(), config); }

void Manager::cleanup(const Json& config) { cleanupNotImplemented(log(), config); }

StepsEnd executeVpc(logging::Logger& logger, const Json& config, const VpcGate& gate) {
  VpcStartOptions options;
  options.gate = gate;
  const auto start = startVpc(logger, config, options);
  if (!start) return StepsEnd::Done;
  const SettingsBridge& ca = start->ca;
  const aws::AwsClientPtr& ec2 = start->ec2;
  const aws::AwsClientPtr& cw = start->cw;
  const VpcFolderRun& run = start->folderRun;

  const std::string& folder = run.folder();
  const std::string& vpc_id = run.vpcId();
  const long long hs_mode = ca.get("hs_mode").get<long long>();
  Discovery discovery;
  discovery.folder = folder;
  discovery.recordedBy = run.modeId();
  discovery.tooFew =
      tooFewOnConsole(vpc_id, "release", "**Error** only one NAT gateway in " + vpc_id + ": nothing to release");
  discoverOnce(run, ec2, cw, discovery);

  // Each step, its pending record and its interrupted line name the NAT
  // gateway now on the record's subnet and address: one an undo re-created
  // has another id than the discovery's.
  Json records = CommandHistory::get_discovered_exitgates();
  refreshRecords(ec2, vpc_id, records, MatchBy::SubnetAndEip, Refresh::Id, IfMissing::Keep);
  logStayingChoice(logger, records);
  MementoHistory::init(folder, run.modeId());
  PendingStep pending(folder);

  try {
    // The NAT gateway that stays is never deleted; the others are reached
    // as the walk reaches their records.
    run.clauseAtEnd(takeOverStoppedRevert(run, ec2, [&](const what_stands::NatWanted& deleted) {
      if (records.size() < 2) return TakeOver::NotTheRuns;
      const what_stands::NatWanted staying = wantedOf(records[1]);
      if (deleted.subnet == staying.subnet && deleted.ip == staying.ip) return TakeOver::NotTheRuns;
      return takeOverByRecord(records, deleted, TakeOver::Reached);
    }));
  } catch (const Interrupted& signal) {
    run.interrupted(signal);
  } catch (const std::exception& e) {
    run.failOutsideSteps(e);
  }
  return runSteps(run, OnFailure::UndoUnitOnRollback, [&] {
    auto resume = MementoHistory::resumeCursor();
    bool looked = false;
    for (size_t i = 0; i < records.size(); ++i) {
      const Json& r = records[i];
      const RecordStep step = recordStep(logger, hs_mode, i);
      if (step == RecordStep::Skip) continue;
      if (step == RecordStep::Stop) return StepsEnd::Stopped;
      if (i == 1) continue;
      if (records.size() < 2)
        throw std::runtime_error("the discovery record holds no NAT gateway to move the routes to");
      const Json& staying = records[1];
      const std::string nat_gw_id = needText(r, "nat_gw_id");
      const std::string subnet_id = needText(r, "subnet_id");

      const bool moveDue = resume.due(ExitGateTrafficMemento::KIND, natGatewaySubject(r));
      const bool deleteDue = moveDue || resume.due(ExitGateDeleteMemento::KIND, natGatewaySubject(r));
      if (!deleteDue) continue;
      if (!looked) {
        // This record and those after it that the walk takes (as recordStep
        // takes them), looked at once before the first step runs.
        std::vector<size_t> released;
        for (size_t j = i; j < records.size() && (Globals::cmdcnt < 0 || static_cast<long long>(j) < Globals::cmdcnt);
             ++j)
          if (j != 1 && !(hs_mode == 1 && j > 1)) released.push_back(j);
        run.clauseAtEnd(lookBeforeFirstChange(logger, ec2, vpc_id, folder, records, released));
        looked = true;
      }
      if (moveDue) {
        refuseToMoveOntoItself(r, staying);
        const auto stayingEip = needNullableText(staying, "eip");
        if (!stayingEip)
          throw std::runtime_error("the NAT gateway that stays, " + needText(staying, "nat_gw_id") +
                                   ", has no recorded Elastic IP");
        ExitGateTrafficCmdV2 move(ec2, nat_gw_id, subnet_id, vpc_id, folder, "");
        move.org_eip = needNullableText(r, "eip");
        runRecorded(pending,
                    std::make_shared<ExitGateTrafficMemento>(nat_gw_id, subnet_id, vpc_id, folder, "", move.org_eip),
                    [&]() -> MementoPtr { return move.moveTraffic(needText(staying, "subnet_id"), *stayingEip); });
      }
      {
        ExitGateCmd deletion(ec2, vpc_id, folder, BACKUP_LAYOUT_VERSION);
        deletion.afterMove = true;
        runRecorded(pending, std::make_shared<ExitGateDeleteMemento>(nat_gw_id, vpc_id, folder, BACKUP_LAYOUT_VERSION),
                    [&]() -> MementoPtr { return deletion.delete_(r); });
      }
    }
    return StepsEnd::Done;
  });
}

void revertVpc(logging::Logger& logger, const Json& config, const VpcGate& gate) {
  VpcStartOptions options;
  options.operation = VpcOperation::Revert;
  options.gate = gate;
  const auto start = startVpc(logger, config, options);
  if (!start) return;
  // Every restore takes its own EC2 client from Globals.
  const VpcFolderRun& run = start->folderRun;
  try {
    backUpGoneDeletions(run);
  } catch (const std::exception& e) {
    run.failOutsideSteps(e);
  }
  revertFolder(run, false, [&] {
    // What the tables must go back to, read before the undo drops it.
    Json records;
    run.openCommandHistory();
    if (CommandHistory::is_command_i_done(0)) records = CommandHistory::get_discovered_exitgates();
    const std::vector<Json> backups = way_book::backedUpTables(run.folder());
    undoFolder(run.folder());
    dropDiscoveryRecord(run);
    if (Globals::dry_run) return;
    const std::vector<std::string> left = routesNotBack(cloud_login::currentEc2Client(), run.vpcId(), backups, records);
    if (!left.empty())
      throw std::runtime_error(joined(left, "; ") + ": the revert could not put " +
                               (left.size() == 1 ? "that route" : "those routes") +
                               " back; point each at the NAT gateway that stands again in its place");
  });
}

}  // namespace trelmark::delete_exitgates_release_eips
