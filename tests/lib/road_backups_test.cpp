// A run's backup set: read for its own VPC only, set aside whole once the
// run is undone or replaced, and named in the run's record.
#include "lib/road_backups.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "package/files.h"
#include "support/test_support.h"

namespace trelmark {
namespace {

RoadRecord recordOf(const std::string& folder, const std::string& vpc, const std::string& runId) {
  RoadRecord record(folder, vpc, runId, "replacing", {RoadRecord::kTemporaries, RoadRecord::kFinished},
                    Json::object());
  record.save();
  return record;
}

void writeBackup(const RunBackups& set, const std::string& sub, const std::string& name) {
  makeDirs(set.path(sub));
  writeFileAtomic(joinPath(set.path(sub), name), "{}");
}

TEST(RunBackups, ARecordOfAnotherVpcStopsTheReaderNamingBoth) {
  testing::TempDir dir;
  const RunBackups set(dir.path(), "vpc-b");
  makeDirs(set.folder());
  recordOf(set.folder(), "vpc-a", "run-1");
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
  recordOf(own.folder(), "vpc-a", "run-2");
  ASSERT_TRUE(own.record().has_value());
  EXPECT_EQ(own.record()->runId(), "run-2");
}

TEST(RunBackups, SettingAsideEmptiesTheActiveSetAndKeepsItReadable) {
  testing::TempDir dir;
  const RunBackups set(dir.path(), "vpc-a");
  makeDirs(set.folder());
  EXPECT_EQ(set.setAside(RunBackups::kRolledBack, "run-1"), "") << "nothing to set aside";
  recordOf(set.folder(), "vpc-a", "run-1");
  writeBackup(set, "rt", "rtb-1.txt");
  writeBackup(set, "exitgate", "nat-1.txt");
  writeBackup(set, "gw", "spoke.txt");
  EXPECT_TRUE(set.holdsBackups());

  const std::string aside = set.setAside(RunBackups::kRolledBack, "run-1");
  EXPECT_EQ(aside, joinPath(set.path("set_aside"), "rolled_back-run-1"));
  EXPECT_FALSE(set.holdsBackups());
  EXPECT_FALSE(set.record().has_value());
  for (const char* file : {"road.json", "rt/rtb-1.txt", "exitgate/nat-1.txt", "gw/spoke.txt"})
    EXPECT_TRUE(pathExists(joinPath(aside, file))) << file;
  EXPECT_EQ(set.setAsideRunIds(), std::vector<std::string>{"run-1"});

  // A later run set aside beside it.
  recordOf(set.folder(), "vpc-a", "run-2");
  writeBackup(set, "rt", "rtb-1.txt");
  set.setAside(RunBackups::kFinished, "run-2");
  EXPECT_EQ(set.setAsideRunIds(), (std::vector<std::string>{"run-2", "run-1"}));
  EXPECT_EQ(readFile(joinPath(aside, "rt/rtb-1.txt")), "{}");
  // The last set aside by time, whatever the names' order.
  const std::string later = joinPath(set.path("set_aside"), "finished-run-2");
  std::filesystem::last_write_time(aside, std::filesystem::last_write_time(later) - std::chrono::seconds(5));
  EXPECT_EQ(set.lastSetAside(), later);
  EXPECT_EQ(RunBackups::runIdOf(set.lastSetAside()), "run-2");
}

TEST(RunBackups, ASetAsideCutShortIsFinishedByTheNext) {
  testing::TempDir dir;
  const RunBackups set(dir.path(), "vpc-a");
  makeDirs(set.folder());
  recordOf(set.folder(), "vpc-a", "run-1");
  writeBackup(set, "rt", "rtb-1.txt");
  writeBackup(set, "exitgate", "nat-1.txt");
  // A kill after the first move: the record is still the active one.
  const std::string target = joinPath(set.path("set_aside"), "finished-run-1");
  makeDirs(target);
  ASSERT_EQ(::rename(set.path("rt").c_str(), joinPath(target, "rt").c_str()), 0);
  ASSERT_TRUE(set.record().has_value());

  EXPECT_EQ(set.setAside(RunBackups::kFinished, set.record()->runId()), target);
  for (const char* file : {"road.json", "rt/rtb-1.txt", "exitgate/nat-1.txt"})
    EXPECT_TRUE(pathExists(joinPath(target, file))) << file;
  EXPECT_FALSE(set.record().has_value());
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
  RoadRecord record = recordOf(set.folder(), "vpc-a", "run-1");
  writeBackup(set, "rt", "rtb-1.txt");
  writeBackup(set, "exitgate", "nat-1.txt");
  set.nameBackups(record);
  writeBackup(set, "rt", "rtb-2.txt");
  set.nameBackups(record);
  EXPECT_EQ(set.record()->get("backups"),
            Json::array({"rt/rtb-1.txt", "exitgate/nat-1.txt", "rt/rtb-2.txt"}));
  EXPECT_TRUE(set.missingBackups(*set.record()).empty());

  ASSERT_EQ(std::remove(joinPath(set.path("rt"), "rtb-1.txt").c_str()), 0);
  EXPECT_EQ(set.missingBackups(*set.record()), std::vector<std::string>{joinPath(set.folder(), "rt/rtb-1.txt")});
}

}  // namespace
}  // namespace trelmark
