// A run's backup set: read for its own VPC only, set aside whole once the
// run is undone or replaced, and named in the run's record.
#include "lib/road_backups.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>

#include "package/files.h"
#include "support/test_support.h"

namespace trelmark {
namespace {

constexpr const char* kRun1 = "11111111-1111-4111-8111-111111111111";
constexpr const char* kRun2 = "22222222-2222-4222-8222-222222222222";

RoadRecord recordOf(const std::string& folder, const std::string& vpc, const std::string& runId) {
  RoadRecord record(folder, vpc, runId, "replacing", {RoadRecord::kTemporaries, RoadRecord::kFinished}, Json::object());
  record.save();
  return record;
}

// A run that went through its phases to the end.
void finishRun(RoadRecord& record) {
  record.finish(RoadRecord::kTemporaries);
  record.finish(RoadRecord::kFinished);
}

void writeBackup(const RunBackups& set, const std::string& sub, const std::string& name) {
  makeDirs(set.path(sub));
  writeFileAtomic(joinPath(set.path(sub), name), "{}");
}

TEST(RunBackups, ARecordOfAnotherVpcStopsTheReaderNamingBoth) {
  testing::TempDir dir;
  const RunBackups set(dir.path(), "vpc-b");
  makeDirs(set.folder());
  recordOf(set.folder(), "vpc-a", kRun1);
  try {
    (void)set.record();
    FAIL() << "a record of another VPC was read";
  } catch (const ForeignRecordError& e) {
    const std::string text = e.what();
    EXPECT_NE(text.find(joinPath(set.folder(), "road.json")), std::string::npos) << text;
    EXPECT_NE(text.find("vpc-a"), std::string::npos) << text;
    EXPECT_NE(text.find("vpc-b"), std::string::npos) << text;
  }
  const RunBackups own(dir.path(), "vpc-a");
  makeDirs(own.folder());
  recordOf(own.folder(), "vpc-a", kRun2);
  ASSERT_TRUE(own.record().has_value());
  EXPECT_EQ(own.record()->runId(), kRun2);
}

TEST(RunBackups, SettingAsideEmptiesTheActiveSetAndKeepsItReadable) {
  testing::TempDir dir;
  const RunBackups set(dir.path(), "vpc-a");
  makeDirs(set.folder());
  EXPECT_EQ(set.setAside(RunBackups::kRolledBack, kRun1), "") << "nothing to set aside";
  recordOf(set.folder(), "vpc-a", kRun1);
  writeBackup(set, "rt", "rtb-1.txt");
  writeBackup(set, "exitgate", "nat-1.txt");
  writeBackup(set, "gw", "spoke.txt");
  EXPECT_TRUE(set.holdsBackups());

  const std::string aside = set.setAside(RunBackups::kRolledBack, kRun1);
  EXPECT_EQ(aside, joinPath(set.path("set_aside"), std::string("rolled_back-") + kRun1));
  EXPECT_FALSE(set.holdsBackups());
  EXPECT_FALSE(set.record().has_value());
  for (const char* file : {"road.json", "rt/rtb-1.txt", "exitgate/nat-1.txt", "gw/spoke.txt"})
    EXPECT_TRUE(pathExists(joinPath(aside, file))) << file;
  EXPECT_EQ(set.setAsideRunIds(), std::vector<std::string>{kRun1});

  // A later run set aside beside it.
  recordOf(set.folder(), "vpc-a", kRun2);
  writeBackup(set, "rt", "rtb-1.txt");
  set.setAside(RunBackups::kFinished, kRun2);
  EXPECT_EQ(set.setAsideRunIds(), (std::vector<std::string>{kRun2, kRun1}));
  EXPECT_EQ(readFile(joinPath(aside, "rt/rtb-1.txt")), "{}");
  // The last set aside by time, whatever the names' order.
  const std::string later = joinPath(set.path("set_aside"), std::string("finished-") + kRun2);
  std::filesystem::last_write_time(aside, std::filesystem::last_write_time(later) - std::chrono::seconds(5));
  EXPECT_EQ(set.lastSetAside(), later);
  EXPECT_EQ(RunBackups::runIdOf(set.lastSetAside()), kRun2);
}

// What a kill leaves half done is put right before anything else: a road
// that was setting the run before it aside (by the earlier version's moves,
// or with the earlier record's second name kept) and had not written its own
// record changed nothing, so the run gets its place back; a rolled-back run's
// set-aside is finished; a road whose own record shows it changed nothing
// gives the run before it back, or leaves no record where there was none.
TEST(RunBackups, ASetAsideCutShortIsPutRightFirst) {
  enum class After { Active, SetAside, Empty };
  struct Case {
    const char* name;
    bool rolledBack;
    std::function<void(const RunBackups&, const std::string& target)> cut;
    After after;
    bool saysPutBack = true;  // a line may say a run was put back
  };
  const auto move = [](const std::string& from, const std::string& to) {
    ASSERT_EQ(::rename(from.c_str(), to.c_str()), 0) << from;
  };
  const Case cases[] = {
      {"a road killed after its first move", false,
       [&](const RunBackups& set, const std::string& target) { move(set.path("rt"), joinPath(target, "rt")); },
       After::Active},
      {"a road killed once the earlier record had its second name", false,
       [](const RunBackups& set, const std::string& target) {
         ASSERT_EQ(::link(set.path("road.json").c_str(), joinPath(target, "road.json").c_str()), 0);
       },
       After::Active},
      {"a road killed after writing its record, before its first change", false,
       [&](const RunBackups& set, const std::string&) {
         RoadRecord next(set.folder(), "vpc-a", kRun2, "replacing", {RoadRecord::kFinished}, Json::object());
         next.stage("changed", false);
         set.setAsideFor(next, RunBackups::kFinished, kRun1);
         ASSERT_EQ(set.record()->runId(), kRun2);
       },
       After::Active},
      // Nothing of the run in the folder made for it: nothing to put back.
      {"a road killed right after making the set-aside folder", false, [](const RunBackups&, const std::string&) {},
       After::Active, false},
      {"a rollback killed after its first move", true,
       [&](const RunBackups& set, const std::string& target) { move(set.path("rt"), joinPath(target, "rt")); },
       After::SetAside},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const RunBackups set(dir.path(), "vpc-a");
    makeDirs(set.folder());
    RoadRecord record = recordOf(set.folder(), "vpc-a", kRun1);
    finishRun(record);
    if (c.rolledBack) record.setRolledBack(RoadRecord::kDone);
    writeBackup(set, "rt", "rtb-1.txt");
    writeBackup(set, "exitgate", "nat-1.txt");
    const std::string target =
        joinPath(set.path("set_aside"), std::string(c.rolledBack ? "rolled_back-" : "finished-") + kRun1);
    makeDirs(target);
    c.cut(set, target);

    ::testing::internal::CaptureStdout();
    set.putRight();
    const std::string said = ::testing::internal::GetCapturedStdout();
    if (!c.saysPutBack) {
      EXPECT_EQ(said.find("Put back"), std::string::npos) << said;
    }
    if (c.after == After::Active) {
      ASSERT_TRUE(set.record().has_value());
      EXPECT_EQ(set.record()->runId(), kRun1);
      EXPECT_TRUE(set.record()->complete());
      for (const char* file : {"rt/rtb-1.txt", "exitgate/nat-1.txt"}) EXPECT_TRUE(pathExists(set.path(file))) << file;
      EXPECT_FALSE(pathExists(set.path("set_aside"))) << "the folder as the road found it";
    } else {
      EXPECT_FALSE(set.record().has_value());
      for (const char* file : {"road.json", "rt/rtb-1.txt", "exitgate/nat-1.txt"})
        EXPECT_TRUE(pathExists(joinPath(target, file))) << file;
    }
  }
  // A road that changed nothing, with no run before it, leaves no record.
  testing::TempDir dir;
  const RunBackups set(dir.path(), "vpc-a");
  makeDirs(set.folder());
  RoadRecord lone(set.folder(), "vpc-a", kRun1, "replacing", {RoadRecord::kFinished}, Json::object());
  lone.stage("changed", false);
  lone.save();
  set.putRight();
  EXPECT_FALSE(set.record().has_value());
}

// Whether the set-aside can be made is known before any change: a
// `set_aside` that is no folder, or a folder of the run there already, is
// named.
TEST(RunBackups, ASetAsideThatCannotBeMadeIsFoundBeforeAnyChange) {
  testing::TempDir dir;
  const RunBackups set(dir.path(), "vpc-a");
  makeDirs(set.folder());
  EXPECT_NO_THROW(set.requireSetAsidePossible(RunBackups::kRolledBack, kRun1));
  writeFileAtomic(set.path("set_aside"), "");
  EXPECT_THROW(
      {
        try {
          set.requireSetAsidePossible(RunBackups::kRolledBack, kRun1);
        } catch (const SetAsideBlocked& e) {
          EXPECT_NE(std::string(e.what()).find(set.path("set_aside") + " is not a folder"), std::string::npos);
          throw;
        }
      },
      SetAsideBlocked);
  ASSERT_EQ(std::remove(set.path("set_aside").c_str()), 0);
  const std::string target = joinPath(set.path("set_aside"), std::string("rolled_back-") + kRun1);
  makeDirs(target);
  try {
    set.requireSetAsidePossible(RunBackups::kRolledBack, kRun1);
    ADD_FAILURE() << "a folder of the run there already";
  } catch (const SetAsideBlocked& e) {
    EXPECT_NE(std::string(e.what()).find(target + " exists already"), std::string::npos) << e.what();
  }
  EXPECT_NO_THROW(set.requireSetAsidePossible(RunBackups::kFinished, kRun1));
}

// A road sets the run before it aside for its own record in one rename,
// keeping the earlier record; while it changed nothing, the move is undone.
TEST(RunBackups, ARoadThatChangedNothingGivesTheRunBeforeItBack) {
  testing::TempDir dir;
  const RunBackups set(dir.path(), "vpc-a");
  makeDirs(set.folder());
  RoadRecord earlier = recordOf(set.folder(), "vpc-a", kRun1);
  finishRun(earlier);
  writeBackup(set, "rt", "rtb-1.txt");
  writeBackup(set, "gw", "spoke.txt");
  const std::string before = readFile(set.path("road.json"));

  RoadRecord next(set.folder(), "vpc-a", kRun2, "replacing", {RoadRecord::kFinished}, Json::object());
  next.stage("changed", false);
  const std::string target = set.setAsideFor(next, RunBackups::kFinished, kRun1);
  EXPECT_EQ(target, joinPath(set.path("set_aside"), std::string("finished-") + kRun1));
  EXPECT_EQ(set.record()->runId(), kRun2);
  EXPECT_FALSE(set.holdsBackups());
  EXPECT_EQ(readFile(joinPath(target, "road.json")), before);
  EXPECT_TRUE(pathExists(joinPath(target, "rt/rtb-1.txt")));
  // The road backed a table up before a change that took no effect: its own
  // backup goes, the earlier run's comes back. A rollback or road that finds
  // the record so (a kill cut the give-back short) puts it right the same way.
  makeDirs(set.path("rt"));
  writeFileAtomic(set.path("rt/rtb-1.txt"), "{\"own\": 1}");
  set.nameBackup(next, {set.path("rt/rtb-1.txt"), true});

  set.putRight();
  EXPECT_EQ(readFile(set.path("road.json")), before);
  EXPECT_EQ(readFile(set.path("rt/rtb-1.txt")), "{}");
  EXPECT_TRUE(pathExists(set.path("gw/spoke.txt")));
  EXPECT_FALSE(pathExists(set.path("set_aside")));
}

// A road that changed nothing a rollback restores, though what it created
// stands, gives the finished road it set aside its place back, naming its own
// run there first, so that the next road knows what that run left. One that
// set a rolled-back run aside gives nothing back.
TEST(RunBackups, ARoadThatRestoresNothingGivesTheFinishedRoadBackNamingItself) {
  constexpr const char* kRun3 = "33333333-3333-4333-8333-333333333333";
  for (const char* why : {RunBackups::kFinished, RunBackups::kRolledBack}) {
    SCOPED_TRACE(why);
    testing::TempDir dir;
    const RunBackups set(dir.path(), "vpc-a");
    makeDirs(set.folder());
    RoadRecord earlier = recordOf(set.folder(), "vpc-a", kRun1);
    finishRun(earlier);
    if (why == std::string(RunBackups::kRolledBack)) earlier.setRolledBack(RoadRecord::kDone);
    writeBackup(set, "rt", "rtb-1.txt");
    RoadRecord next(set.folder(), "vpc-a", kRun2, "replacing", {RoadRecord::kFinished}, Json::object());
    next.stage("changed", false);
    next.stage("format", 2);
    set.setAsideFor(next, why, kRun1);
    next.markChanging();
    if (why == std::string(RunBackups::kRolledBack)) {
      EXPECT_EQ(set.giveBackFinished(next), "");
      EXPECT_EQ(set.record()->runId(), kRun2);
      continue;
    }
    EXPECT_EQ(set.giveBackFinished(next), kRun1);
    EXPECT_EQ(set.record()->runId(), kRun1);
    EXPECT_EQ(set.record()->get(RunBackups::kStoppedRuns), Json::array({kRun2}));
    EXPECT_TRUE(pathExists(set.path("rt/rtb-1.txt")));
    EXPECT_FALSE(pathExists(set.path("set_aside")));
    RoadRecord third(set.folder(), "vpc-a", kRun3, "replacing", {RoadRecord::kFinished}, Json::object());
    set.setAsideFor(third, RunBackups::kFinished, kRun1);
    const auto known = set.setAsideRunIds();
    EXPECT_NE(std::find(known.begin(), known.end(), kRun2), known.end());
  }
}

// The members of a record that become paths are what a road writes; a
// rollback reads the backups the record names, and names the others.
TEST(RunBackups, ARecordNamesItsBackupsWithinItsFolders) {
  testing::TempDir dir;
  const RunBackups set(dir.path(), "vpc-a");
  makeDirs(set.folder());
  for (const auto& [key, value] :
       {std::pair{"backups", Json::array({"rt/../../x.txt"})}, std::pair{"backups", Json::array({"elsewhere/a.txt"})},
        std::pair{"set_aside", Json{{"folder", "../../x"}, {"run_id", kRun2}}},
        std::pair{"set_aside", Json{{"folder", std::string("finished-") + kRun1}, {"run_id", kRun2}}}}) {
    SCOPED_TRACE(value.dump());
    RoadRecord record = recordOf(set.folder(), "vpc-a", kRun1);
    record.set(key, value);
    EXPECT_THROW((void)set.record(), std::runtime_error);
  }
  RoadRecord record = recordOf(set.folder(), "vpc-a", kRun1);
  writeBackup(set, "rt", "rtb-1.txt");
  writeBackup(set, "rt", "rtb-2.txt");
  record.set("backups", Json::array({"rt/rtb-1.txt"}));
  // An earlier version's record: every file is the run's.
  EXPECT_EQ(set.runBackups(set.record(), "rt"), (std::vector<std::string>{"rtb-1.txt", "rtb-2.txt"}));
  EXPECT_TRUE(set.unnamedFiles(*set.record()).empty());
  record.set("format", 2);
  EXPECT_EQ(set.runBackups(set.record(), "rt"), std::vector<std::string>{"rtb-1.txt"});
  EXPECT_EQ(set.unnamedFiles(*set.record()), std::vector<std::string>{joinPath(set.path("rt"), "rtb-2.txt")});
  EXPECT_TRUE(set.runBackups(set.record(), "exitgate").empty());
}

TEST(RunBackups, AnUnrecordedSetIsNamedByTime) {
  testing::TempDir dir;
  const RunBackups set(dir.path(), "vpc-a");
  writeBackup(set, "exitgate", "nat-1.txt");
  const std::string aside = set.setAside(RunBackups::kUnrecorded, "");
  EXPECT_NE(aside.find("/set_aside/unrecorded-"), std::string::npos) << aside;
  EXPECT_TRUE(pathExists(joinPath(aside, "exitgate/nat-1.txt")));
}

TEST(RunBackups, TheRecordNamesEachBackupAndAMissingOneIsFound) {
  testing::TempDir dir;
  const RunBackups set(dir.path(), "vpc-a");
  makeDirs(set.folder());
  RoadRecord record = recordOf(set.folder(), "vpc-a", kRun1);
  record.set("format", 2);
  writeBackup(set, "rt", "rtb-1.txt");
  writeBackup(set, "exitgate", "nat-1.txt");
  set.nameBackup(record, {set.path("rt/rtb-1.txt"), true});
  set.nameBackup(record, {set.folderText("exitgate") + "nat-1.txt", true});
  // A file copied in beside them is named by nobody, and a writer that finds
  // it standing stops the run.
  writeBackup(set, "rt", "rtb-9.txt");
  writeBackup(set, "rt", "rtb-2.txt");
  set.nameBackup(record, {set.path("rt/rtb-2.txt"), true});
  set.nameBackup(record, {set.path("rt/rtb-1.txt"), false});
  EXPECT_THROW(set.nameBackup(record, {set.path("rt/rtb-9.txt"), false}), std::runtime_error);
  EXPECT_EQ(set.record()->get("backups"), Json::array({"rt/rtb-1.txt", "exitgate/nat-1.txt", "rt/rtb-2.txt"}));
  EXPECT_EQ(set.unnamedFiles(*set.record()), std::vector<std::string>{set.path("rt/rtb-9.txt")});
  EXPECT_TRUE(set.missingBackups(*set.record()).empty());

  ASSERT_EQ(std::remove(joinPath(set.path("rt"), "rtb-1.txt").c_str()), 0);
  EXPECT_EQ(set.missingBackups(*set.record()), std::vector<std::string>{joinPath(set.folder(), "rt/rtb-1.txt")});
}

}  // namespace
}  // namespace trelmark
