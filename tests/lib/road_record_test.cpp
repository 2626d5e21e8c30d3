// The direct road's record of its run: what a rerun and rollback read back.
#include "lib/road_record.h"

#include <gtest/gtest.h>

#include "package/files.h"
#include "support/test_support.h"

namespace trelmark {
namespace {

RoadRecord greenfield(const std::string& folder) {
  return RoadRecord(folder, "vpc-1", "run-1", "greenfield",
                    {RoadRecord::kTemporaries, RoadRecord::kSpokeCreated, RoadRecord::kConfirmation,
                     RoadRecord::kFinished},
                    Json{{"gw_name", "green"}});
}

TEST(RoadRecord, AFolderWithoutTheRecordReadsAsNone) {
  testing::TempDir dir;
  EXPECT_FALSE(RoadRecord::load(dir.path()).has_value());
}

TEST(RoadRecord, EachPhaseIsOnDiskAsItBeginsAndFinishes) {
  testing::TempDir dir;
  RoadRecord record = greenfield(dir.path());
  record.begin(RoadRecord::kTemporaries, Json{{"addresses", Json::array({"eipalloc-1"})}});
  auto read = RoadRecord::load(dir.path());
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->state(RoadRecord::kTemporaries), RoadRecord::kBegun);
  EXPECT_EQ(read->detail(RoadRecord::kTemporaries)["addresses"][0], "eipalloc-1");
  EXPECT_EQ(read->state(RoadRecord::kSpokeCreated), "");

  record.finish(RoadRecord::kTemporaries);
  record.begin(RoadRecord::kSpokeCreated);
  record.markCreated("green");
  record.finish(RoadRecord::kSpokeCreated);
  record.decline(RoadRecord::kConfirmation);
  read = RoadRecord::load(dir.path());
  EXPECT_TRUE(read->done(RoadRecord::kSpokeCreated));
  EXPECT_TRUE(read->created("green"));
  EXPECT_FALSE(read->created("green-hagw"));
  EXPECT_EQ(read->state(RoadRecord::kConfirmation), RoadRecord::kDeclined);
  EXPECT_EQ(read->notDone(), (std::vector<std::string>{RoadRecord::kConfirmation, RoadRecord::kFinished}));
  EXPECT_FALSE(read->complete());
  EXPECT_EQ(read->plan()["gw_name"], "green");
  EXPECT_EQ(read->runId(), "run-1");
}

TEST(RoadRecord, AFileThatIsNotARecordStopsTheReaderNamingIt) {
  const std::vector<std::string> bodies = {
      "not json", "[]", R"({"run_id": "r", "vpc": "v", "road": "greenfield"})",
      R"({"run_id": "r", "vpc": "v", "road": "greenfield", "planned": ["finished"], "plan": {},
          "phases": [{"phase": 1}], "created": []})",
      R"({"run_id": "r", "vpc": "v", "road": "greenfield", "planned": ["finished"], "plan": {},
          "phases": [], "created": [7]})"};
  for (const auto& body : bodies) {
    testing::TempDir dir;
    writeFileAtomic(joinPath(dir.path(), RoadRecord::kFileName), body);
    try {
      RoadRecord::load(dir.path());
      ADD_FAILURE() << "read " << body;
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(RoadRecord::kFileName), std::string::npos) << e.what();
      // The sound way on: the backups undo the road; a rerun cannot go on.
      EXPECT_NE(std::string(e.what()).find("the backups in " + dir.path() + " are intact: run rollback"),
                std::string::npos)
          << e.what();
    }
  }
}

}  // namespace
}  // namespace trelmark
