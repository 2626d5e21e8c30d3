// The pending-step file and the recorded spoke step: a step whose record made
// it into the undo history is never undone a second time from the file, and
// a spoke gateway that a killed run left is deleted by a revert and recorded,
// not created again, by a rerun.
#include "commands/mode_steps.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "emulators/controller_fixture.h"
#include "lib/exitgate.h"
#include "package/Globals.h"
#include "package/files.h"
#include "package/history.h"
#include "package/json_text.h"
#include "support/test_support.h"

namespace trelmark {
namespace {

using testing::EmuGateway;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Counts its restores by tag.
struct CountingMemento : Memento {
  explicit CountingMemento(std::string tag_) : tag(std::move(tag_)) {}
  std::string kind() const override { return "CountingMemento"; }
  void restore() override { ++restores[tag]; }
  Json toDict() const override { return Json{{"tag", tag}}; }
  std::string tag;
  static inline std::map<std::string, int> restores;
};

// Names a folder, as the backup-reading mementos do; keeps the folders it was
// restored with.
struct FolderMemento : Memento {
  explicit FolderMemento(std::string folder_) : folder(std::move(folder_)) {}
  std::string kind() const override { return "FolderMemento"; }
  void restore() override { restoredFrom.push_back(folder); }
  Json toDict() const override { return Json{{"backupdir", folder}}; }
  std::string folder;
  static inline std::vector<std::string> restoredFrom;
};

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

class PendingStepTest : public ::testing::Test {
 protected:
  PendingStepTest() {
    testing::resetProcessState();
    resetMementoKindsForTests();
    registerSpokeMementos();
    registerMementoKind("CountingMemento", [](const Json& a) -> MementoPtr {
      return std::make_shared<CountingMemento>(a.at("tag").get<std::string>());
    });
    registerMementoKind("FolderMemento", [](const Json& a) -> MementoPtr {
      return std::make_shared<FolderMemento>(a.at("backupdir").get<std::string>());
    });
    registerExitgateMementos();
    CountingMemento::restores.clear();
    FolderMemento::restoredFrom.clear();
    MementoHistory::init(dir_.path());
  }

  std::vector<std::string> recordedKinds() {
    std::vector<std::string> kinds;
    auto records = MementoHistory::get_memento();
    for (Json r = records.next(); !r.is_null(); r = records.next()) kinds.push_back(r.at("kind").get<std::string>());
    return kinds;
  }

  testing::TempDir dir_;
  PendingStep pending_{dir_.path()};
};

TEST_F(PendingStepTest, UndoesOnlyAStepThatNoRecordHolds) {
  struct Case {
    const char* name;
    bool recorded, ended;
    int restores;
  };
  const Case cases[] = {
      {"killed before its record", false, false, 1},
      // The history's own undo restores it; from the file too, it would be
      // undone twice (a NAT gateway re-created twice).
      {"killed after its record, before the file was cleared", true, false, 0},
      {"done", true, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CountingMemento::restores.clear();
    MementoHistory::append(std::make_shared<CountingMemento>("older"));
    pending_.begin(std::make_shared<CountingMemento>("step"));
    if (c.recorded) MementoHistory::append(std::make_shared<CountingMemento>("step"));
    if (c.ended) pending_.end();

    pending_.undo();
    EXPECT_EQ(CountingMemento::restores["step"], c.restores);
    EXPECT_EQ(CountingMemento::restores["older"], 0);
    EXPECT_TRUE(pending_.unrecorded().is_null());
    EXPECT_EQ(readFile(joinPath(dir_.path(), PendingStep::FILE_NAME)), "null");
    while (!MementoHistory::isEmpty()) MementoHistory::removeLast();
  }
}

// Written before the file kept the history's size: it cannot tell, and an
// undo of a step that changed nothing is harmless.
TEST_F(PendingStepTest, AFileWithoutTheHistorySizeIsUndone) {
  MementoHistory::append(std::make_shared<CountingMemento>("older"));
  writeFileAtomic(joinPath(dir_.path(), PendingStep::FILE_NAME),
            dumpJson(Json{{"folder", dir_.path()}, {"kind", "CountingMemento"}, {"attributes", {{"tag", "step"}}}}));
  pending_.undo();
  EXPECT_EQ(CountingMemento::restores["step"], 1);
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

// A revert on another machine (or under another base folder) from the S3
// mirror: the step's folders are read where the VPC folder now is.
TEST_F(PendingStepTest, AStepWrittenUnderAnotherBaseFolderIsUndoneFromThisOne) {
  const std::string written = joinPath(dir_.path(), "machine-a/backups/vpc-1");
  const std::string here = joinPath(dir_.path(), "machine-b/restore/vpc-1");
  PendingStep(written).begin(std::make_shared<FolderMemento>(joinPath(written, "2_cleanup")));
  makeDirs(here);
  writeFileAtomic(joinPath(here, PendingStep::FILE_NAME), readFile(joinPath(written, PendingStep::FILE_NAME)));
  MementoHistory::init(here);

  PendingStep(here).undo();
  EXPECT_THAT(FolderMemento::restoredFrom, ElementsAre(joinPath(here, "2_cleanup")));
  EXPECT_EQ(readFile(joinPath(here, PendingStep::FILE_NAME)), "null");
}

// The backup is written before the NAT gateway is deleted: a step killed
// before its backup deleted nothing, and its undo (which has no backup to
// re-create from) counts as done and clears the file, so a revert goes on.
TEST_F(PendingStepTest, ADeletionKilledBeforeItsBackupCountsAsDone) {
  pending_.begin(std::make_shared<ExitGateDeleteMemento>("nat-0a1", "vpc-1", dir_.path(), BACKUP_LAYOUT_VERSION));
  EXPECT_NO_THROW(pending_.undo());
  EXPECT_EQ(readFile(joinPath(dir_.path(), PendingStep::FILE_NAME)), "null");
  EXPECT_TRUE(pending_.unrecorded().is_null());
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
    pending_.begin(std::make_shared<HsSpokeCreatePendingMemento>("spoke-1", c.cidr));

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
  pending_.begin(std::make_shared<HsSpokeCreatePendingMemento>("spoke-1", "10.0.2.0/24"));
  HsSpokeCmd cmd("acct", "spoke-1", std::nullopt, "vpc-1", "r", false);
  const Json info = createSpokeRecorded(pending_, cmd, "10.0.3.0/24", std::nullopt, "t3", std::nullopt);
  EXPECT_EQ(creations(), 1);
  EXPECT_EQ(info["gw_subnet_cidr"], "10.0.3.0/24");
  EXPECT_THAT(names(), ElementsAre("spoke-1", "spoke-1-hagw", "spoke-1-hagw-2"));
}

TEST_F(SpokeStepTest, RevertDeletesTheGatewayAKilledCreationLeft) {
  ctl.addGateway(gateway("spoke-1", "10.0.1.0/24"));
  ctl.addGateway(gateway("spoke-1-hagw", "10.0.2.0/24", "spoke-1"));
  pending_.begin(std::make_shared<HsSpokeCreatePendingMemento>("spoke-1", "10.0.2.0/24"));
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
  pending_.begin(std::make_shared<HsSpokeCreatePendingMemento>("spoke-1", "10.0.1.0/24"));
  pending_.undo();
  EXPECT_THAT(names(), ElementsAre("other"));
  EXPECT_THAT(ctl.requests("list_vpcs_summary"), IsEmpty());
  EXPECT_THAT(ctl.requests("delete_multicloud_gateway"), IsEmpty());

  // A listing that fails cannot tell: the undo fails and keeps the file.
  pending_.begin(std::make_shared<HsSpokeCreatePendingMemento>("spoke-1", "10.0.1.0/24"));
  ctl.refuse("list_primary_and_ha_spoke_gateways", "down");
  EXPECT_THROW(pending_.undo(), ControllerError);
  EXPECT_FALSE(pending_.unrecorded().is_null());
}

}  // namespace
}  // namespace trelmark
