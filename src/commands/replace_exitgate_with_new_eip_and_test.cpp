#include "commands/replace_exitgate_with_new_eip_and_test.h"

#include <iostream>
#include <memory>
#include <vector>

#include "commands/mode_steps.h"
#include "commands/exitgate_cleanup.h"
#include "commands/replace_modes.h"
#include "commands/rerun_look.h"
#include "lib/cloud_login.h"
#include "lib/exitgate.h"
#include "lib/qlv_account.h"
#include "lib/s3.h"
#include "lib/sharedkit.h"
#include "lib/span_rating.h"
#include "lib/spoke.h"
#include "lib/test.h"
#include "lib/way_book.h"
#include "package/Globals.h"
#include "package/exceptions.h"
#include "package/history.h"
#include "package/logging.h"
#include "package/record_members.h"
#include "package/values.h"

namespace trelmark::replace_exitgate_with_new_eip_and_test {
namespace {

const char* const kModule = "trelmark.commands.replace_exitgate_with_new_eip_and_test";

logging::Logger& log() { return logging::getLogger(kModule); }

// The spoke info of a recorded spoke step.
Json recordedSpokeInfo(const Json& record) {
  const Json& attributes = record.contains("attributes") ? record["attributes"] : Json();
  if (!attributes.is_object() || !attributes.contains("spoke_info") || !attributes["spoke_info"].is_object())
    throw std::runtime_error("the spoke record holds no spoke_info: " + record.dump());
  return attributes["spoke_info"];
}

// A failed test step: the run's last line names the ways on
// (afterFailedTest), so the failure path adds no rerun.
class TestStepFailed : public QuillvaneRollbackException, public NamesItsWayOn {
 public:
  using QuillvaneRollbackException::QuillvaneRollbackException;
};

// The clause of a run whose test step failed, once its SNAT unit is undone:
// SNAT as the records now say, the spoke gateways that stand, the ways on.
std::string afterFailedTest(const std::string& spoke_gw_name, const std::vector<std::string>& spokes) {
  const bool snatOff = MementoHistory::count(SnatEnableMemento::KIND) == 0;
  return "; the connectivity test failed" +
         std::string(snatOff ? ": SNAT switched off again on spoke gateway " + spoke_gw_name : "") +
         (spokes.empty()
              ? "; the NAT gateways"
              : "; spoke gateway(s) " + joined(spokes) + " stand, recorded, beside the NAT gateways, which") +
         " still carry the egress; mend the test instances or input_test_config, "
         "then rerun " + Globals::trelmarkCommand("") + " (it switches SNAT on again and tests again), or take the "
         "spoke gateways down: " + Globals::trelmarkCommand(" --revert");
}

}  // namespace

Manager::Manager() : BaseCaseHandler(kModule) {}

Json Manager::get_exitgate_infos(const aws::AwsClientPtr& ec2_client, const SettingsBridge& ca) {
  Json records = CommandHistory::get_discovered_exitgates();
  return refreshRecords(ec2_client, ca.text("vpc_id"), records, MatchBy::Subnet, Refresh::Id, IfMissing::Keep);
}

void Manager::execute(const Json& config) {
  auto& logger = log();
  const ReplaceModeStart run = startReplaceMode(logger, config, true);
  const SettingsBridge& ca = run.ca;
  const aws::AwsClientPtr& ec2 = run.ec2;
  const std::string& folder = run.folderRun.folder();
  const std::string vpc_id = ca.text("vpc_id");
  const long long hs_mode = ca.get("hs_mode").get<long long>();
  const OptText& spoke_gw_tag = run.spoke_gw_tag;

  Json exitGateInfos = get_exitgate_infos(ec2, ca);
  MementoHistory::init(folder, run.folderRun.modeId());
  const int num_of_spoke = numOfSpoke(hs_mode, exitGateInfos.size());
  refuseShortOfEips(run.folderRun, ec2, num_of_spoke - MementoHistory::count(HsSpokeCreateMemento::KIND));

  const std::string spoke_gw_name = ca.text("spoke_gw_name");
  const PendingStep pending(folder);
  // A failed test step undoes the SNAT unit: its last line says what that
  // left standing and the ways on.
  bool testing = false;
  std::vector<std::string> spokes;
  const auto undo = [&] {
    undoNewestUnit(pending);
    if (testing) run.folderRun.clauseAtEnd(afterFailedTest(spoke_gw_name, spokes));
  };
  run.folderRun.markUnfinished();
  runSteps(run.folderRun, OnFailure::UndoUnitOnRollback, [&] {
    StepsEnd end = StepsEnd::Done;
    auto resume = MementoHistory::resumeCursor();
    Json spoke_infos = Json::array();
    for (size_t i = 0; i < exitGateInfos.size(); ++i) {
      const RecordStep step = recordStep(logger, hs_mode, i);
      if (step == RecordStep::Skip) continue;
      if (step == RecordStep::Stop) {
        end = StepsEnd::Stopped;
        break;
      }
      const Json& info = exitGateInfos[i];
      // Each spoke gateway gets a new Elastic IP: its subnet tells it.
      const Json record =
          resume.next(HsSpokeCreateMemento::KIND, HsSpokeCreateMemento::subjectOf(needText(info, "subnet_cidr"), {}));
      if (!record.is_null()) {
        spoke_infos.push_back(recordedSpokeInfo(record));
        continue;
      }
      HsSpokeCmd spoke(ca.optionalText("aws_account_name"), spoke_gw_name, ca.optionalText("spoke_gw_size"), vpc_id,
                       ca.optionalText("region"), i == 0);
      spoke_infos.push_back(createSpokeRecorded(pending, spoke, needText(info, "subnet_cidr"), std::nullopt,
                                                needNullableText(info, "size"), spoke_gw_tag, i == 0));
    }
    // Without a spoke gateway (a command count of 0) there is nothing to
    // enable SNAT on, and no record may stand where a spoke record belongs.
    if (!spoke_infos.empty() && resume.due(SnatEnableMemento::KIND, SnatEnableMemento::subjectOf(spoke_gw_name))) {
      SnatCmd snat(spoke_gw_name);
      runRecorded(pending, snat.pendingMemento(), [&]() -> MementoPtr { return snat.enable(); }, true);
    }

    const Json& enable_test = ca.get("enable_test");
    if (enable_test.is_boolean() && enable_test.get<bool>()) {
      testing = true;
      for (const auto& info : spoke_infos)
        if (info.value("gw_name", Json()).is_string()) spokes.push_back(info["gw_name"].get<std::string>());
      Json written = Json::array();
      if (!spoke_infos.empty())
        written = Test::generate_test_configs(ca.text("input_test_config"), ca.text("output_test_config"), spoke_infos);
      if (!Test::run_test()) throw TestStepFailed("EC2 test failure");
      // A gateway no entry names goes untested: said where the run ends.
      if (const auto left = Test::untested(spoke_infos, written); !left.empty() && !spoke_infos.empty())
        run.folderRun.clauseAtEnd("; not tested: spoke gateway(s) " + joined(left) + ", whose subnet no entry of " +
                                  ca.text("input_test_config") + " names");
    }
    return end;
  }, undo, [&] {
    // It moves and deletes no NAT gateway: the look is at the spoke gateways it recorded.
    lookBeforeResume(run.folderRun, {}, {}, DeployAgainOn::NewAddress, [&](const Json& info, size_t index) -> Json {
      for (const auto& record : exitGateInfos) {
        if (Json(needText(record, "subnet_cidr")) != info.value("gw_subnet_cidr", Json())) continue;
        HsSpokeCmd spoke(ca.optionalText("aws_account_name"), spoke_gw_name, ca.optionalText("spoke_gw_size"), vpc_id,
                         ca.optionalText("region"), false);
        return deploySpokeAgain(pending, spoke, needText(record, "subnet_cidr"), std::nullopt,
                                needNullableText(record, "size"), spoke_gw_tag, index);
      }
      throw std::runtime_error("no NAT-gateway record places the spoke gateway of " + pyStr(info));
    });
  });
}

void Manager::revert(const Json& config) { revertReplaceMode(log(), config, "", NatGatewaysGone::Refuse); }

void Manager::cleanup(const Json& config) { cleanupExitgates(log(), config, SpokeCarriers::OnController); }

}  // namespace trelmark::replace_exitgate_with_new_eip_and_test
