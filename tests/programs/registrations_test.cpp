// Every memento kind a stored history can hold must come back, in a new
// process, as the memento that was stored.
#include "programs/registrations.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "package/history.h"
#include "package/memento.h"
#include "support/test_support.h"

namespace trelmark {
namespace {

// One stored form per kind, as the modules' toDict write them.
Json samples(const std::string& folder) {
  // The single NAT gateway record is reused as the SaveStateMemento records and as every snapshot
  // kind's nat_gw_infos.
  Json infos = Json::parse(R"([{"nat_gw_id": "nat-1", "subnet_id": "subnet-1", "eip": "3.3.3.3"}])");
  // Null values (az, s3_bucket) and an empty tag are kept, so the exact toDict comparisons also
  // check that they survive a rebuild unchanged.
  return Json::array({
      Json{{"kind", "SaveStateMemento"}, {"attributes", {{"records", infos}}}},
      Json{{"kind", "ExitGateDeleteMemento"},
           {"attributes", {{"nat_gw_id", "nat-1"}, {"vpc_id", "vpc-1"}, {"backupdir", folder}, {"version", "v2"}}}},
      Json{{"kind", "ExitGateDeleteV2Memento"},
           {"attributes",
            {{"nat_gw_id", "nat-1"},
             {"vpc_id", "vpc-1"},
             {"backupdir", folder},
             {"version", "v2"},
             {"subnet_id", "subnet-1"},
             {"az", nullptr}}}},
      Json{{"kind", "SnapshotRTMemento"},
           {"attributes",
            {{"backupdir", folder},
             {"vpc_id", "vpc-1"},
             {"nat_gw_infos", infos},
             {"s3_bucket", "bkt"},
             {"tag", "s1"},
             {"version", "v2"}}}},
      Json{{"kind", "SnapshotRTOnlyMemento"},
           {"attributes",
            {{"backupdir", folder},
             {"vpc_id", "vpc-1"},
             {"nat_gw_infos", infos},
             {"s3_bucket", nullptr},
             {"tag", "us-east-1a"},
             {"version", "v2"}}}},
      Json{
          {"kind", "SnapshotRTMementoV2"},
          {"attributes",
           {{"backupdir", folder}, {"vpc_id", "vpc-1"}, {"nat_gw_infos", infos}, {"s3_bucket", "bkt"}, {"tag", "s2"}}}},
      Json{{"kind", "ExitGateTrafficMemento"},
           {"attributes",
            {{"nat_gw_id", "nat-1"},
             {"subnet_id", "subnet-1"},
             {"vpc_id", "vpc-1"},
             {"backupdir", folder},
             {"tag", ""}}}},
      Json{{"kind", "WaybookCleanupMemento"},
           {"attributes", {{"nat_gw_ids", {"nat-1", "nat-2"}}, {"vpc_id", "vpc-1"}}}},
      Json{{"kind", "HsSpokeCreateMemento"},
           {"attributes",
            {{"spoke_info",
              {{"gw_private_ip", "10.0.1.5"},
               {"gw_name", "spoke-1"},
               {"gw_public_ip", "3.3.3.3"},
               {"gw_subnet_id", "subnet-1"},
               {"gw_subnet_cidr", "10.0.1.0/24"}}}}}},
      Json{{"kind", "HsSpokeCreatePendingMemento"},
           {"attributes", {{"spoke_gw_name", "spoke-1"}, {"subnet_cidr", "10.0.2.0/24"}}}},
      Json{{"kind", "SnatEnableMemento"}, {"attributes", {{"spoke_gw_name", "spoke-1"}}}},
      Json{{"kind", "SnatEnablePendingMemento"}, {"attributes", {{"spoke_gw_name", "spoke-1"}}}},
      Json{{"kind", "WaybookAzCloneMemento"},
           {"attributes",
            {{"rtbChanges",
              {{{"rtbId", "rtb-1"},
                {"cloneRtbId", "rtb-2"},
                {"associations", {{{"assocId", "rtbassoc-1"}, {"subnetId", "subnet-1"}, {"explicit", true}}}}}}},
             {"completed", false}}}},
      Json{{"kind", "ResizeSpokeGatewayMemento"},
           {"attributes", {{"spoke_gw_name", "spoke-1"}, {"from_gw_size", "t3.small"}, {"to_gw_size", "c5.large"}}}},
      Json{{"kind", "TestMemento"},
           {"attributes",
            {{"test_config", {{{"gw_subnet_id", "subnet-1"}, {"instance_id", "i-1"}, {"gw_public_ip", "3.3.3.3"}}}}}}},
  });
}

// Kinds are cleared before registerAll, so the registry holds only what registerAll adds and the
// set comparison in the first test sees no kinds left over from other tests.
class RegistrationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::resetProcessState();
    resetMementoKindsForTests();
    MementoHistory::resetForTests();
    registerAll();
  }
  // The history is reset again so that a history appended or popped here does not carry into a
  // later test in this process.
  void TearDown() override {
    MementoHistory::resetForTests();
    testing::resetProcessState();
  }
  // Serves both as the backupdir written into the samples and as the folder MementoHistory::init
  // stores its history in.
  testing::TempDir dir;
};

TEST_F(RegistrationsTest, EveryRegisteredKindHasAStoredFormThatRoundTrips) {
  Json all = samples(dir.path());
  // Comparing this set with the registry fails both for a registered kind with no sample and for a
  // sampled kind that is not registered.
  std::set<std::string> sampled;
  for (const auto& s : all) {
    std::string kind = s["kind"];
    sampled.insert(kind);
    MementoPtr m = buildMemento(kind, s["attributes"]);
    EXPECT_EQ(m->kind(), kind);
    // The rebuilt memento's dict must equal the stored attributes exactly, not merely contain
    // them.
    EXPECT_EQ(m->toDict(), s["attributes"]) << kind;
  }
  auto kinds = registeredMementoKinds();
  // The samples hold 15 distinct kinds, so registerAll must register exactly those 15.
  EXPECT_EQ(std::set<std::string>(kinds.begin(), kinds.end()), sampled);
}

TEST_F(RegistrationsTest, AHistoryWrittenByOneProcessIsRebuiltByAnother) {
  Json all = samples(dir.path());
  // The history is written in a child process, so the parent can rebuild it only from what reached
  // the directory.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // Only the first append passes true, which marks the start of a command; the child leaves
  // through _exit so it runs no test teardown of its own.
  if (child == 0) {
    MementoHistory::init(dir.path());
    bool first = true;
    for (const auto& s : all) {
      MementoHistory::append(buildMemento(s["kind"], s["attributes"]), first);
      first = false;
    }
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // A child that crashed or failed could leave a partial history, so the reading stops here.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  MementoHistory::init(dir.path());
  // Pop returns the most recently appended memento, so samples are checked from last to first.
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    ASSERT_FALSE(MementoHistory::isEmpty());
    // Read before pop: with 15 samples, only the 15th pop, the first sample appended with true,
    // reports a command begin.
    bool begin = MementoHistory::isCmdBegin();
    MementoPtr m = MementoHistory::pop();
    EXPECT_EQ(m->kind(), (*it)["kind"]);
    EXPECT_EQ(m->toDict(), (*it)["attributes"]);
    EXPECT_EQ(begin, it + 1 == all.rend());
  }
  // All 15 entries were popped, so nothing beyond them may remain in the stored history.
  EXPECT_TRUE(MementoHistory::isEmpty());
}

}  // namespace
}  // namespace trelmark
