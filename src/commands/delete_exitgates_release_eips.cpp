#include "commands/delete_exitgates_release_eips.h"

#include <iostream>
#include <memory>
#include <vector>

#include "commands/mode_steps.h"
#include "lib/cloud_login.h"
#include "lib/exitgate.h"
#include "lib/s3.h"
#include "lib/span_rating.h"
#include "lib/way_book.h"
#include "package/Globals.h"
#include "package/backup_layout.h"
#include "package/exceptions.h"
#include "package/history.h"
#include "package/logging.h"
#include "package/values.h"

namespace trelmark::delete_exitgates_release_eips {
namespace {

const char* const kModule = "trelmark.commands.delete_exitgates_release_eips";

logging::Logger& log() { return logging::getLogger(kModule); }

std::string recordText(const Json& record, const char* key) {
  if (!record.contains(key) || !record[key].is_string())
    throw std::runtime_error(std::string("the discovery record has no text '") + key + "': " + record.dump());
  return record[key].get<std::string>();
}

std::optional<std::string> recordEip(const Json& record) {
  if (!record.contains("eip") || record["eip"].is_null()) return std::nullopt;
  return recordText(record, "eip");
}

// The NAT gateway that stays is the one on its recorded address in its
// recorded subnet; a subnet alone may hold the gateway being released too.
// Which NAT gateway stays and the figures that chose it: the records come
// sorted by their bps after the failover rule, equal ones in discovery order.
void logStayingChoice(logging::Logger& logger, const Json& records) {
  if (records.size() < 2) return;
  std::string figures;
  for (const auto& r : records)
    figures += (figures.empty() ? "" : ", ") + recordText(r, "nat_gw_id") + " " +
               (r.contains("bps") ? pyStr(r["bps"]) : std::string("None")) + " bps";
  std::string line = "- NAT gateway " + recordText(records[1], "nat_gw_id") +
                     " stays: the second least busy after the failover rule (" + figures + ")";
  for (size_t i : {size_t{0}, size_t{2}})
    if (i < records.size() && records[i].value("bps", Json()) == records[1].value("bps", Json()))
      line += "; it ties with " + recordText(records[i], "nat_gw_id") + ", " +
              (i == 0 ? "which is before it" : "which is after it") + " in discovery order";
  logger.info(line);
}

void refuseToMoveOntoItself(const Json& released, const Json& staying) {
  const bool sameId = recordText(released, "nat_gw_id") == recordText(staying, "nat_gw_id");
  const bool samePlace = recordText(released, "subnet_id") == recordText(staying, "subnet_id") &&
                         recordEip(released) == recordEip(staying);
  if (sameId || samePlace)
    throw std::runtime_error("the NAT gateway " + recordText(released, "nat_gw_id") +
                             " to release is the one that stays; its routes stay where they are");
}

}  // namespace

Manager::Manager() : BaseCaseHandler(kModule) {}

void Manager::execute(const Json& config) { executeVpc(log(), config); }

void Manager::revert(const Json& config) { revertVpc(log(), config); }

void Manager::cleanup(const Json&) { log().info("Not implemented"); }

void executeVpc(logging::Logger& logger, const Json& config, const VpcGate& gate) {
  SettingsBridge ca(config);
  Globals::aws_client_manager = std::make_shared<AwsClientManager>(config);
  aws::AwsClientPtr ec2 = Globals::aws_client_manager->getEc2Client();
  aws::AwsClientPtr cw = Globals::aws_client_manager->getCwClient();
  aws::AwsClientPtr s3 = Globals::aws_client_manager->getS3Client();
  if (gate && !gate(ec2)) return;
  const BackupDescriptor& descriptor = ca.backup_descriptor();
  S3BackupCmdV2(s3, descriptor).download();

  const std::string folder = descriptor.getAbsolutePath();
  const std::string vpc_id = ca.text("vpc_id");
  const long long hs_mode = ca.get("hs_mode").get<long long>();
  CommandHistory::init(folder, vpc_id, BACKUP_LAYOUT_VERSION);

  if (!CommandHistory::is_command_i_done(0)) {
    Json nat_gws = get_existing_exitgates(ec2, nullptr, vpc_id);
    if (nat_gws.empty()) stopOnUnknownVpc(logger, ec2, vpc_id, ca.text("aws_account_id"), ca.text("region"));
    const int num_of_spoke = numOfSpoke(hs_mode, nat_gws.size());
    std::vector<std::string> ids;
    for (const auto& gw : nat_gws) ids.push_back(gw.at("NatGatewayId").get<std::string>());
    way_book::backupAllRtbs(ec2, folder, vpc_id, nullptr, ids, "", BACKUP_LAYOUT_VERSION);
    DetermineGwSizeCmd sizing(ec2, cw, num_of_spoke, nat_gws);
    sizing.execute();
    const std::vector<ExitGateInfo>& infos = *sizing.getExitGateInfo();
    if (infos.empty()) {
      std::cout << "**Error** cleanup has been done, rollback is not allowed!" << std::endl;
      throw ProcessExit{1};
    }
    if (infos.size() == 1) {
      std::cout << "**Error** only one NAT gateway in " << vpc_id << ": nothing to release" << std::endl;
      throw ProcessExit{1};
    }
    CommandHistory::log_discover_exitgate_cmd(infos);
  }

  const Json records = CommandHistory::get_discovered_exitgates();
  logStayingChoice(logger, records);
  MementoHistory::init(folder);
  PendingStep pending(folder);

  bool acted = false, stopped = false;
  try {
    auto done = MementoHistory::is_memento_exist();
    for (size_t i = 0; i < records.size(); ++i) {
      const Json& r = records[i];
      if (hs_mode == 1 && i > 1) continue;
      if (Globals::cmdcnt >= 0 && static_cast<long long>(i) >= Globals::cmdcnt) {
        logger.info("- Terminate with command count " + std::to_string(Globals::cmdcnt));
        stopped = true;
        break;
      }
      if (i == 1) continue;
      if (records.size() < 2)
        throw std::runtime_error("the discovery record holds no NAT gateway to move the routes to");
      const Json& staying = records[1];
      const std::string nat_gw_id = recordText(r, "nat_gw_id");
      const std::string subnet_id = recordText(r, "subnet_id");

      if (!done()) {
        acted = true;
        refuseToMoveOntoItself(r, staying);
        const auto stayingEip = recordEip(staying);
        if (!stayingEip)
          throw std::runtime_error("the NAT gateway that stays, " + recordText(staying, "nat_gw_id") +
                                   ", has no recorded Elastic IP");
        ExitGateTrafficCmdV2 move(ec2, nat_gw_id, subnet_id, vpc_id, folder, "");
        move.org_eip = recordEip(r);
        runRecorded(pending,
                    std::make_shared<ExitGateTrafficMemento>(nat_gw_id, subnet_id, vpc_id, folder, "", move.org_eip),
                    [&]() -> MementoPtr { return move.moveTraffic(recordText(staying, "subnet_id"), *stayingEip); });
      }
      if (!done()) {
        acted = true;
        ExitGateCmd deletion(ec2, vpc_id, folder, BACKUP_LAYOUT_VERSION);
        runRecorded(pending, std::make_shared<ExitGateDeleteMemento>(nat_gw_id, vpc_id, folder, BACKUP_LAYOUT_VERSION),
                    [&]() -> MementoPtr { return deletion.delete_(r); });
      }
    }
  } catch (const QuillvaneRollbackException&) {
    // Nothing here appends a begin mark, so every recorded step is undone.
    undoNewestUnit(pending);
    S3BackupCmdV2(s3, descriptor).upload();
    throw ProcessExit{1};
  } catch (const std::exception& e) {
    logger.error(std::string("  **Error** ") + e.what());
    writeTrace(e);
    S3BackupCmdV2(s3, descriptor).upload();
    throw ProcessExit{1};
  }
  if (!acted && !stopped) logger.info("nothing left to do for " + vpc_id + ": every step is recorded");
  S3BackupCmdV2(s3, descriptor).upload();
}

void revertVpc(logging::Logger& logger, const Json& config, const VpcGate& gate) {
  SettingsBridge ca(config);
  Globals::aws_client_manager = std::make_shared<AwsClientManager>(config);
  aws::AwsClientPtr s3 = Globals::aws_client_manager->getS3Client();
  // Every restore takes its own EC2 client from Globals; this one only
  // serves the gate.
  if (gate && !gate(Globals::aws_client_manager->getEc2Client())) return;
  const BackupDescriptor& descriptor = ca.backup_descriptor();
  S3BackupCmdV2(s3, descriptor).download();
  const std::string folder = descriptor.getAbsolutePath();
  MementoHistory::init(folder);
  if (MementoHistory::isEmpty() && PendingStep(folder).unrecorded().is_null()) {
    const std::string vpc_id = ca.text("vpc_id");
    stopOnUnknownVpc(logger, Globals::aws_client_manager->getEc2Client(), vpc_id, ca.text("aws_account_id"),
                     ca.text("region"));
    logger.info("nothing to revert for " + vpc_id + ": no recorded step");
  }
  try {
    PendingStep(folder).undo();
    // The newest memento leaves the history only once its restore succeeded,
    // so a failed restore stays for the next attempt.
    while (!MementoHistory::isEmpty()) MementoHistory::restoreLast();
  } catch (const std::exception& e) {
    logger.error(std::string("  **Error** ") + e.what());
    writeTrace(e);
    S3BackupCmdV2(s3, descriptor).upload();
    throw ProcessExit{1};
  }
  S3BackupCmdV2(s3, descriptor).upload();
}

}  // namespace trelmark::delete_exitgates_release_eips
