// Recorded steps: a step's record goes into the undo history before the
// pending-step file is cleared, and a spoke gateway that a killed run left is
// deleted by a revert and recorded, not created again, by a rerun.
#include "commands/mode_steps.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <map>

#include "aws/error.h"
#include "commands/handler_fixtures.h"
#include "commands/step_fixtures.h"
#include "emulators/controller_fixture.h"
#include "lib/exitgate.h"
#include "package/Globals.h"
#include "package/exceptions.h"
#include "package/files.h"
#include "package/history.h"
#include "package/json_text.h"
#include "package/values.h"
#include "support/moto.h"
#include "support/moto_clients.h"
#include "support/open_gate.h"
#include "support/test_support.h"

namespace trelmark {
namespace {

using testing::CountingMemento;
using ::testing::ElementsAre;
using testing::EmuGateway;
using ::testing::IsEmpty;
using PendingStepTest = testing::StepHistoryTest;

// The undo of a step sends its requests as they are; the gates have tests of their own.
const ::testing::Environment* const kOpenGate = ::testing::AddGlobalTestEnvironment(new testing::OpenGate);

EmuGateway gateway(const std::string& name, const std::string& cidr, const std::string& primary = "") {
  EmuGateway g;
  g.name = name;
  g.primary = primary;
  g.kind = "hs";
  g.subnet_cidr = cidr;
  g.vpc_id = "vpc-1";
  g.size = "t3.small";
  return g;
}

TEST_F(PendingStepTest, RecordedStepLeavesItsRecordAndClearsTheFile) {
  runRecorded(
      pending_, std::make_shared<CountingMemento>("undo"), [] { return std::make_shared<CountingMemento>("done"); },
      true);
  EXPECT_THAT(recordedKinds(), ElementsAre("CountingMemento"));
  EXPECT_TRUE(MementoHistory::isCmdBegin());
  EXPECT_TRUE(pending_.unrecorded().is_null());

  // A step that throws leaves no record and its undo named in the file.
  EXPECT_THROW(runRecorded(pending_, std::make_shared<CountingMemento>("failed"),
                           []() -> MementoPtr { throw std::runtime_error("refused"); }),
               std::runtime_error);
  EXPECT_EQ(recordedKinds().size(), 1u);
  pending_.undo();
  EXPECT_EQ(CountingMemento::restores["failed"], 1);
}

class SpokeStepTest : public PendingStepTest {
 protected:
  testing::ControllerTestEnv env;
  testing::ControllerEmulator& ctl = env.controller();

  int creations() {
    return static_cast<int>(ctl.requests("create_multicloud_primary_gateway").size() +
                            ctl.requests("create_multicloud_ha_gateway").size());
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& g : ctl.gateways()) out.push_back(g.name);
    return out;
  }
};

// A kill between the controller's creation and its record: the rerun finds
// the gateway in the step's subnet and records it.
TEST_F(SpokeStepTest, RerunRecordsTheGatewayAKilledRunLeft) {
  struct Case {
    const char* name;
    bool primary;
    std::string cidr, expected;
  };
  const Case cases[] = {{"primary", true, "10.0.1.0/24", "spoke-1"},
                        {"HA gateway", false, "10.0.2.0/24", "spoke-1-hagw"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ctl.reset();
    Globals::CID = ctl.openSession();
    while (!MementoHistory::isEmpty()) MementoHistory::removeLast();
    ctl.addGateway(gateway("spoke-1", "10.0.1.0/24"));
    if (!c.primary) ctl.addGateway(gateway("spoke-1-hagw", "10.0.2.0/24", "spoke-1"));
    pending_.begin(std::make_shared<HsSpokeCreatePendingMemento>("spoke-1", c.cidr, "vpc-1"));

    HsSpokeCmd cmd("acct", "spoke-1", std::nullopt, "vpc-1", "r", c.primary);
    const Json info = createSpokeRecorded(pending_, cmd, c.cidr, std::nullopt, "t3", std::nullopt, c.primary);
    EXPECT_EQ(info["gw_name"], c.expected);
    EXPECT_EQ(info["gw_subnet_cidr"], c.cidr);
    EXPECT_EQ(creations(), 0);
    EXPECT_THAT(recordedKinds(), ElementsAre("HsSpokeCreateMemento"));
    EXPECT_EQ(MementoHistory::read_last()->toDict()["spoke_info"], info);
    EXPECT_TRUE(pending_.unrecorded().is_null());
  }
}

// Only this very step, left pending, is looked for: a first run, or a file
// naming another subnet, creates.
TEST_F(SpokeStepTest, CreatesWhenNoKilledRunLeftThisStep) {
  ctl.addGateway(gateway("spoke-1", "10.0.1.0/24"));
  ctl.addGateway(gateway("spoke-1-hagw", "10.0.2.0/24", "spoke-1"));
  pending_.begin(std::make_shared<HsSpokeCreatePendingMemento>("spoke-1", "10.0.2.0/24", "vpc-1"));
  HsSpokeCmd cmd("acct", "spoke-1", std::nullopt, "vpc-1", "r", false);
  const Json info = createSpokeRecorded(pending_, cmd, "10.0.3.0/24", std::nullopt, "t3", std::nullopt);
  EXPECT_EQ(creations(), 1);
  EXPECT_EQ(info["gw_subnet_cidr"], "10.0.3.0/24");
  EXPECT_THAT(names(), ElementsAre("spoke-1", "spoke-1-hagw", "spoke-1-hagw-2"));
}

TEST_F(SpokeStepTest, RevertDeletesTheGatewayAKilledCreationLeft) {
  ctl.addGateway(gateway("spoke-1", "10.0.1.0/24"));
  ctl.addGateway(gateway("spoke-1-hagw", "10.0.2.0/24", "spoke-1"));
  pending_.begin(std::make_shared<HsSpokeCreatePendingMemento>("spoke-1", "10.0.2.0/24", "vpc-1"));
  pending_.undo();
  EXPECT_THAT(names(), ElementsAre("spoke-1"));
  EXPECT_TRUE(pending_.unrecorded().is_null());
}

// Killed before the primary existed. The controller may refuse to summarise
// a name it does not know: the look-up asks for the summary only of a listed
// primary.
TEST_F(SpokeStepTest, NothingLeftMeansNothingDeletedEvenWhereUnknownNamesAreRefused) {
  ctl.addGateway(gateway("other", "10.0.1.0/24"));
  ctl.refuse("list_vpcs_summary", "gateway spoke-1 does not exist");
  pending_.begin(std::make_shared<HsSpokeCreatePendingMemento>("spoke-1", "10.0.1.0/24", "vpc-1"));
  pending_.undo();
  EXPECT_THAT(names(), ElementsAre("other"));
  EXPECT_THAT(ctl.requests("list_vpcs_summary"), IsEmpty());
  EXPECT_THAT(ctl.requests("delete_multicloud_gateway"), IsEmpty());

  // A listing that fails cannot tell: the undo fails and keeps the file.
  pending_.begin(std::make_shared<HsSpokeCreatePendingMemento>("spoke-1", "10.0.1.0/24", "vpc-1"));
  ctl.refuse("list_primary_and_ha_spoke_gateways", "down");
  EXPECT_THROW(pending_.undo(), ControllerError);
  EXPECT_FALSE(pending_.unrecorded().is_null());
}

// The scaffold's failure path: each policy undoes what it names and nothing
// more, an undo that fails is logged and still ends with status 1, and every
// failure logs its error and the summary line. The run records nothing in its
// folder (mirrored false): no S3 copy is reached.
class RunStepsTest : public ::testing::Test {
 protected:
  RunStepsTest() { testing::resetProcessState(); }
  testing::TempDir dir_;
  SettingsBridge ca_{testing::singleVpcConfig(dir_.path())};
  VpcFolderRun run_{logging::getLogger("trelmark.test"), ca_, nullptr, VpcOperation::Run, false};
};

TEST_F(RunStepsTest, EachPolicyUndoesWhatItNamesAndEveryFailureEndsWithStatus1) {
  struct Case {
    const char* name;
    OnFailure policy;
    std::function<void()> failure;
    bool undone;
  };
  const auto rollback = [] { throw QuillvaneRollbackException("EC2 test failure"); };
  const auto other = [] { throw std::runtime_error("refused"); };
  const auto shifted = [] { throw HistoryKindMismatch("steps differ"); };
  const Case cases[] = {
      {"keep, rollback", OnFailure::KeepRecords, rollback, false},
      {"keep, other", OnFailure::KeepRecords, other, false},
      {"on rollback, rollback", OnFailure::UndoUnitOnRollback, rollback, true},
      {"on rollback, other", OnFailure::UndoUnitOnRollback, other, false},
      {"on any, other", OnFailure::UndoUnitOnAnyError, other, true},
      {"on any, shifted history", OnFailure::UndoUnitOnAnyError, shifted, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture logs;
    bool undone = false;
    try {
      runSteps(
          run_, c.policy,
          [&] {
            c.failure();
            return StepsEnd::Done;
          },
          [&] { undone = true; });
      ADD_FAILURE() << "the failure went through";
    } catch (const ProcessExit& e) {
      EXPECT_EQ(e.status, 1);
    }
    EXPECT_EQ(undone, c.undone);
    EXPECT_TRUE(logs.contains("  **Error** ")) << logs.joined();
    EXPECT_TRUE(logs.contains("run failed for " + std::string(testing::kVpc) +
                              ": 0 steps done in this run, 0 recorded in " + testing::vpcFolder(dir_.path())))
        << logs.joined();
  }

  testing::LogCapture logs;
  try {
    runSteps(
        run_, OnFailure::UndoUnitOnAnyError, []() -> StepsEnd { throw std::runtime_error("step refused"); },
        [] { throw std::runtime_error("undo refused"); });
    ADD_FAILURE() << "the failure went through";
  } catch (const ProcessExit& e) {
    EXPECT_EQ(e.status, 1);
  }
  EXPECT_TRUE(logs.contains("  **Error** step refused")) << logs.joined();
  EXPECT_TRUE(logs.contains("  **Error** undo refused")) << logs.joined();
}

// A full revert takes the discovery record its mode wrote, whatever steps of
// a mode run before it stay; steps of its own, steps that name no mode, or
// the steps of a mode run on that record keep it (the last said, with the
// revert that frees it). The summary counts the mode's own records and names
// what other modes keep, by mode.
TEST(DiscoveryRecord, AFullRevertTakesItsOwnRecordUnlessStepsThatNeedItStay) {
  const std::string keepOne = "keep_one_exitgate_per_az", retain = "replace_exitgate_retain_eip_no_tmp_exitgate",
                    prepare = "prepare_exitgate_az_affinity", affine = "replace_exitgate_with_az_affinity";
  struct Steps {
    std::string folder, mode;  // folder under the VPC folder, "" for the VPC folder
  };
  struct Case {
    const char* name;
    std::string mode, recordedBy;
    std::vector<Steps> steps;
    bool dropped;
    std::string said;  // in the log, or ""
    std::string summary;
  };
  const Case cases[] = {
      {"a mode run before it",
       affine,
       affine,
       {{"2_cleanup", prepare}, {"4_merge", prepare}},
       true,
       "- Remove the discovery record ",
       "0 left recorded in <folder> (" + prepare + ": 2), S3 copy"},
      {"nothing else", retain, retain, {}, true, "- Remove the discovery record ", "0 left recorded in <folder>, S3"},
      {"its own steps", affine, affine, {{"", affine}}, false, "", "1 left recorded in <folder>, S3"},
      {"steps naming no mode", affine, affine, {{"2_cleanup", ""}}, false, "", "1 left recorded in <folder>, S3"},
      {"a record naming no mode",
       affine,
       "",
       {{"2_cleanup", prepare}},
       false,
       "",
       "0 left recorded in <folder> (" + prepare + ": 1), S3"},
      {"a mode that runs on it",
       keepOne,
       keepOne,
       {{"", retain}},
       false,
       "/history.json stays: the steps of " + retain +
           " in <folder> run on it; once they are reverted (run trelmark "
           "--yaml_file with that run's configuration (id " +
           retain + "), adding --revert), this --revert removes it",
       "0 left recorded in <folder> (" + retain + ": 1), S3"},
      {"another mode's record",
       keepOne,
       retain,
       {{"pre_merge", prepare}},
       false,
       "",
       "0 left recorded in <folder> (" + prepare + ": 1; " + retain + ": the discovery record), S3"},
  };
  const Json record{{"nat_gw_id", "nat-1"}, {"subnet_id", "subnet-1"}, {"eip", "1.2.3.4"},
                    {"subnet_cidr", "10.0.0.0/24"}, {"size", "t3.small"}, {"initial_size", "t3.small"},
                    {"bps", 1.0}, {"az", "us-east-1a"}, {"target_spoke", nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::resetProcessState();
    // The revert's closing look reads the VPC's route tables: none routes to
    // the recorded NAT gateway.
    testing::MotoServer::instance().reset();
    testing::publishMotoClients(c.mode);
    testing::TempDir dir;
    const std::string folder = testing::vpcFolder(dir.path());
    CommandHistory::init(folder, testing::kVpc);
    CommandHistory::log_discover_exitgate_cmd(Json::array({record}), c.recordedBy);
    for (const auto& steps : c.steps) {
      MementoHistory::init(steps.folder.empty() ? folder : folder + "/" + steps.folder, steps.mode);
      MementoHistory::append(std::make_shared<CountingMemento>("step"));
    }
    const SettingsBridge ca{testing::singleVpcConfig(dir.path(), c.mode)};
    const VpcFolderRun run{logging::getLogger("trelmark.test"), ca, nullptr, VpcOperation::Revert, false};
    testing::LogCapture logs;
    dropDiscoveryRecord(run);
    run.finish();
    EXPECT_EQ(pathExists(folder + "/history.json"), !c.dropped);
    const auto here = [&](std::string text) {
      for (auto at = text.find("<folder>"); at != std::string::npos; at = text.find("<folder>"))
        text.replace(at, 8, folder);
      return text;
    };
    if (!c.said.empty()) {
      EXPECT_TRUE(logs.contains(here(c.said))) << logs.joined();
    } else {
      EXPECT_FALSE(logs.contains("history.json")) << logs.joined();
    }
    EXPECT_TRUE(logs.contains(here(c.summary))) << logs.joined();
  }
}

// Ctrl-C or SIGTERM in a step, in a failure path's undo or in a revert:
// whatever the policy, nothing is undone, the step in progress stays named,
// the summary says "interrupted", the last line says what to do next, and the
// status is the signal's.
TEST_F(RunStepsTest, AnInterruptUndoesNothingAndEndsWithTheSignalsStatus) {
  const std::string folder = testing::vpcFolder(dir_.path());
  const std::string vpc = testing::kVpc;
  resetMementoKindsForTests();
  registerSpokeMementos();
  MementoHistory::init(folder);
  const PendingStep pending(folder);
  const auto interrupted = [](int sig) { return [sig] { throw Interrupted{sig}; }; };
  struct Case {
    const char* name;
    OnFailure policy;
    std::function<void()> step;  // runs with the pending step named
    std::function<void()> undo;
    int status;
  };
  const Case cases[] = {
      {"keep, SIGINT", OnFailure::KeepRecords, interrupted(SIGINT), nullptr, 130},
      {"on rollback, SIGTERM", OnFailure::UndoUnitOnRollback, interrupted(SIGTERM), nullptr, 143},
      {"on any, SIGINT", OnFailure::UndoUnitOnAnyError, interrupted(SIGINT), nullptr, 130},
      {"in the failure's undo", OnFailure::UndoUnitOnAnyError, [] { throw std::runtime_error("refused"); },
       interrupted(SIGTERM), 143},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture logs;
    bool undone = false;
    try {
      runSteps(
          run_, c.policy,
          [&] {
            runRecorded(pending, std::make_shared<HsSpokeCreatePendingMemento>("spoke-1", "10.0.1.0/24", "vpc-1"),
                        [&]() -> MementoPtr {
                          c.step();
                          return nullptr;
                        });
            return StepsEnd::Done;
          },
          [&] {
            if (c.undo) c.undo();
            undone = true;
          });
      ADD_FAILURE() << "the interrupt went through";
    } catch (const ProcessExit& e) {
      EXPECT_EQ(e.status, c.status);
    }
    EXPECT_FALSE(undone);
    EXPECT_EQ(pending.stored().value("kind", ""), HsSpokeCreatePendingMemento::KIND);
    const auto messages = logs.messages();
    ASSERT_GE(messages.size(), 2u) << logs.joined();
    EXPECT_EQ(messages[messages.size() - 2], "run interrupted for " + vpc +
                                                 ": 0 steps done in this run, 0 recorded in " + folder + ", S3 copy " +
                                                 "s3://" + textForm(ca_.backup_descriptor().getBucketName()) + "/" +
                                                 ca_.backup_descriptor().getRelativePath());
    EXPECT_EQ(messages.back(), "interrupted: " + vpc + " at step creating a spoke gateway of spoke-1 in 10.0.1.0/24 (named in " +
                                   folder + "/pending_step.json); rerun to go on, or --revert");
    pending.end();
  }

  // After the signal no further step begins; a revert says how to go on.
  interrupt::receiveForTests(SIGINT);
  testing::LogCapture logs;
  bool began = false;
  VpcFolderRun revert{logging::getLogger("trelmark.test"), ca_, nullptr, VpcOperation::Revert, false};
  try {
    revertFolder(revert, true, [&] {
      runRecorded(pending, std::make_shared<HsSpokeCreatePendingMemento>("spoke-1", "10.0.1.0/24", "vpc-1"),
                  [&]() -> MementoPtr {
                    began = true;
                    return nullptr;
                  });
    });
    ADD_FAILURE() << "the interrupt went through";
  } catch (const ProcessExit& e) {
    EXPECT_EQ(e.status, 130);
  }
  EXPECT_FALSE(began);
  EXPECT_FALSE(pending.named());
  EXPECT_EQ(logs.messages().back(), "interrupted: revert of " + vpc + " between steps; rerun --revert to go on")
      << logs.joined();
}

// A step whose undo the signal stops.
struct StoppedUndo : Memento {
  std::string kind() const override { return "StoppedUndo"; }
  void restore() override { throw Interrupted{SIGINT}; }
  Json toDict() const override { return Json::object(); }
  std::string describe(bool undoing) const override { return undoing ? "putting it back" : "taking it away"; }
};

// A signal that the steps outlived (the last one went through) or that
// stopped an undo still ends with the signal's status, and the last line
// says where: after the steps, or at the step being undone, recorded or
// pending.
TEST_F(RunStepsTest, ASignalAfterTheLastStepOrInAnUndoIsNamedInTheLastLine) {
  const std::string folder = testing::vpcFolder(dir_.path());
  const std::string vpc = testing::kVpc;
  registerMementoKind("StoppedUndo", [](const Json&) -> MementoPtr { return std::make_shared<StoppedUndo>(); });
  makeDirs(folder);
  VpcFolderRun revert{logging::getLogger("trelmark.test"), ca_, nullptr, VpcOperation::Revert, false};
  const PendingStep pending(folder);
  struct Case {
    const char* name;
    std::function<void()> operation;
    int status;
    std::string summary, last;
  };
  const Case cases[] = {
      {"SIGTERM in the last step of a run",
       [&] {
         runSteps(run_, OnFailure::KeepRecords, [] {
           interrupt::receiveForTests(SIGTERM);
           return StepsEnd::Done;
         });
       },
       143, "run interrupted for " + vpc, "interrupted: " + vpc + " after its steps had finished"},
      {"SIGINT at the end of a revert",
       [&] {
         revertFolder(revert, true, [] { interrupt::receiveForTests(SIGINT); });
       },
       130, "revert interrupted for " + vpc, "interrupted: revert of " + vpc + " after its steps had finished"},
      {"a revert undoing a record",
       [&] {
         MementoHistory::init(folder);
         MementoHistory::append(std::make_shared<StoppedUndo>(), true);
         revertFolder(revert, true, [&] { undoFolder(folder); });
       },
       130, "revert interrupted for " + vpc,
       "interrupted: revert of " + vpc + " at step putting it back; rerun --revert to go on"},
      {"a revert undoing the pending step",
       [&] {
         MementoHistory::init(folder);
         pending.begin(std::make_shared<StoppedUndo>());
         revertFolder(revert, true, [&] { undoFolder(folder); });
       },
       130, "revert interrupted for " + vpc,
       "interrupted: revert of " + vpc + " at step putting it back; rerun --revert to go on"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    interrupt::resetForTests();
    testing::LogCapture logs;
    try {
      c.operation();
      ADD_FAILURE() << "the signal went unseen";
    } catch (const ProcessExit& e) {
      EXPECT_EQ(e.status, c.status);
    }
    const auto messages = logs.messages();
    ASSERT_GE(messages.size(), 2u) << logs.joined();
    EXPECT_EQ(messages[messages.size() - 2].rfind(c.summary, 0), 0u) << logs.joined();
    EXPECT_EQ(messages.back(), c.last);
    MementoHistory::resetForTests();
    std::filesystem::remove(folder + "/memento.json");
    pending.end();
  }
}

// S3 refusing every request of the copy.
class RefusingS3 : public aws::AwsClient {
 public:
  RefusingS3() : aws::AwsClient("s3", "us-east-1", aws::AwsCredentials{"testing", "testing", ""}) {}
  Json call(const std::string& operation, const Json&) const override {
    throw aws::AwsError("AccessDenied", "Access Denied", 403, operation);
  }
};

// A way out whose upload fails too (a failed step, a step that ended the
// process, the end of the steps) still ends with the summary line and its
// status; the upload's failure is logged.
TEST_F(RunStepsTest, AWayOutWhoseUploadFailsStillEndsWithItsLastLine) {
  makeDirs(testing::vpcFolder(dir_.path()));
  const VpcFolderRun run{logging::getLogger("trelmark.test"), ca_, std::make_shared<RefusingS3>(), VpcOperation::Run};
  struct Case {
    const char* name;
    std::function<StepsEnd()> steps;
  };
  const Case cases[] = {
      {"a failed step", []() -> StepsEnd { throw std::runtime_error("step refused"); }},
      {"a step that ended the process", []() -> StepsEnd { throw ProcessExit{1}; }},
      {"the steps went through", [] { return StepsEnd::Done; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture logs;
    try {
      runSteps(run, OnFailure::KeepRecords, c.steps);
      ADD_FAILURE() << "the run went through";
    } catch (const ProcessExit& e) {
      EXPECT_EQ(e.status, 1);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "ended without its last line: " << e.what();
    }
    EXPECT_TRUE(logs.contains("; the next run sends it)")) << logs.joined();
    const auto messages = logs.messages();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back().rfind("run failed for " + std::string(testing::kVpc) + ": ", 0), 0u) << logs.joined();
  }
}

}  // namespace
}  // namespace trelmark
