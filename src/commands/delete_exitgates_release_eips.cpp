#include "commands/delete_exitgates_release_eips.h"

#include <memory>
#include <vector>

#include "commands/mode_steps.h"
#include "commands/vpc_start.h"
#include "lib/exitgate.h"
#include "lib/s3.h"
#include "lib/span_rating.h"
#include "lib/way_book.h"
#include "package/Globals.h"
#include "package/backup_layout.h"
#include "package/exceptions.h"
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

}  // namespace

Manager::Manager() : BaseCaseHandler(kModule) {}

void Manager::execute(const Json& config) { executeVpc(log(), config); }

void Manager::revert(const Json& config) { revertVpc(log(), config); }

void Manager::cleanup(const Json& config) { cleanupNotImplemented(log(), config); }

void executeVpc(logging::Logger& logger, const Json& config, const VpcGate& gate) {
  VpcStartOptions options;
  options.gate = gate;
  const auto start = startVpc(logger, config, options);
  if (!start) return;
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

  runSteps(run, OnFailure::UndoUnitOnRollback, [&] {
    auto resume = MementoHistory::resumeCursor();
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

      if (resume.due(ExitGateTrafficMemento::KIND, natGatewaySubject(r))) {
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
      if (resume.due(ExitGateDeleteMemento::KIND, natGatewaySubject(r))) {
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
  revertFolder(run, false, [&] {
    undoFolder(run.folder());
    dropDiscoveryRecord(run);
  });
}

}  // namespace trelmark::delete_exitgates_release_eips
