// The direct road's record of its run: what a rerun and rollback read back.
#include "lib/road_record.h"

#include <gtest/gtest.h>

#include "package/files.h"
#include "support/test_support.h"

namespace trelmark {
namespace {

constexpr const char* kRun = "7d3f1a2b-4c5d-4e6f-8a9b-0c1d2e3f4a5b";

RoadRecord greenfield(const std::string& folder) {
  return RoadRecord(
      folder, "vpc-1", kRun, "greenfield",
      {RoadRecord::kTemporaries, RoadRecord::kSpokeCreated, RoadRecord::kConfirmation, RoadRecord::kFinished},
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
  EXPECT_EQ(read->runId(), kRun);
}

// A record is outside input: its run id names folders and its phases decide
// what a rerun and rollback do, so either one unlike what a road writes is
// refused, as is one that is no record at all.
TEST(RoadRecord, AFileThatIsNotARecordStopsTheReaderNamingIt) {
  const std::string run = std::string("\"run_id\": \"") + kRun + "\", \"vpc\": \"v\", \"road\": \"greenfield\", ";
  const std::string planned =
      R"("planned": ["temporaries", "routes_moved", "nat_gateways_deleted", "spoke_created", "finished"], "plan": {}, "created": [], )";
  const auto phases = [](const std::string& list) { return "\"phases\": [" + list + "]}"; };
  const std::string done = R"("state": "finished"})";
  const std::vector<std::string> bodies = {
      "not json", "[]", "{" + run.substr(0, run.size() - 2) + "}", "{" + run + planned + phases(R"({"phase": 1})"),
      "{" + run + R"("planned": ["finished"], "plan": {}, "phases": [], "created": [7]})",
      // A run id that is no run id of a road: "../../x" would become a path.
      R"({"run_id": "../../../../../x", "vpc": "v", "road": "greenfield", )" + planned + phases(""),
      R"({"run_id": "7D3F1A2B-4C5D-4E6F-8A9B-0C1D2E3F4A5B", "vpc": "v", "road": "greenfield", )" + planned + phases(""),
      "{" + run.substr(0, run.find("greenfield")) + R"(other", )" + planned + phases(""),
      // Phases out of the road's order, unknown, or after one not finished.
      "{" + run + planned + phases(R"({"phase": "routes_moved", )" + done + R"(, {"phase": "temporaries", )" + done),
      "{" + run + planned + phases(R"({"phase": "temporaries", )" + done + R"(, {"phase": "snat_on", )" + done),
      "{" + run + planned + phases(R"({"phase": "temporaries", "state": "begun"}, {"phase": "routes_moved", )" + done),
      "{" + run + planned + phases(R"({"phase": "temporaries", "state": "declined"})"),
      // Phases in order whose first ones are gone: a road further on than it is.
      "{" + run + planned + phases(R"({"phase": "routes_moved", )" + done + R"(, {"phase": "nat_gateways_deleted", )" +
                                   R"("state": "begun"})"),
      "{" + run + R"("planned": ["finished", "temporaries"], "plan": {}, "created": [], )" + phases("")};
  // "": the record's name is a folder, which cannot be read as a file.
  std::vector<std::string> cases = bodies;
  cases.push_back("");
  for (const auto& body : cases) {
    SCOPED_TRACE(body);
    testing::TempDir dir;
    if (body.empty()) {
      makeDirs(joinPath(dir.path(), RoadRecord::kFileName));
    } else {
      writeFileAtomic(joinPath(dir.path(), RoadRecord::kFileName), body);
    }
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

namespace trelmark {
namespace {

// A record the road writes reads back, with the phases of a road that went
// on after its declined confirmation.
TEST(RoadRecord, WhatTheRoadWritesReadsBack) {
  testing::TempDir dir;
  RoadRecord record = greenfield(dir.path());
  EXPECT_TRUE(record.changed()) << "a record without the member is an earlier version's: it may have changed";
  record.stage("changed", false);
  record.save();
  EXPECT_FALSE(RoadRecord::load(dir.path())->changed());
  record.markChanging();
  for (const char* phase : {RoadRecord::kTemporaries, RoadRecord::kSpokeCreated}) {
    record.begin(phase);
    record.finish(phase);
  }
  record.decline(RoadRecord::kConfirmation);
  record.begin(RoadRecord::kConfirmation);
  record.finish(RoadRecord::kConfirmation);
  record.finish(RoadRecord::kFinished);
  const auto read = RoadRecord::load(dir.path());
  ASSERT_TRUE(read.has_value());
  EXPECT_TRUE(read->complete());
  EXPECT_TRUE(read->changed());
  record.markUnchanged();
  EXPECT_FALSE(RoadRecord::load(dir.path())->changed());
  EXPECT_EQ(RoadRecord::load(dir.path())->state(RoadRecord::kTemporaries), "");
}

}  // namespace
}  // namespace trelmark
