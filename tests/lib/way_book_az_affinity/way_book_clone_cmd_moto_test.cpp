// The per-zone clone command against the AWS test peer: the first zone of a
// shared NAT-routed table keeps it, every further zone gets a clone with its
// subnets, the memento records every change as it happens, a rerun resumes
// and the undo puts every subnet back.
#include <gtest/gtest.h>

#include <map>
#include <optional>

#include "lib/way_book_az_affinity/WaybookAzGroup.h"
#include "lib/way_book_az_affinity/clone_moto_scene.h"
#include "lib/way_book_az_affinity/way_book_clone.h"
#include "package/exceptions.h"
#include "package/history.h"

namespace trelmark {
namespace {

using testing::LogCapture;
using testing::MotoServer;
using testing::TempDir;

// Passes every call to the peer; the n-th call of one operation ends the
// process instead (a stop at that moment), before it is sent or, with
// `afterSending`, once AWS has carried it out.
class StoppingEc2 : public aws::AwsClient {
 public:
  // Wraps a working client: `left_` counts the calls of `op_` still to pass, so n=2 lets the first
  // such call through and stops at the second. Calls of any other operation go straight through
  // and never touch the count.
  StoppingEc2(aws::AwsClientPtr inner, std::string op, int n, bool afterSending = false)
      : aws::AwsClient("ec2", "us-east-1", aws::AwsCredentials{"AKIDTEST", "test-secret", ""}),
        inner_(std::move(inner)),
        op_(std::move(op)),
        left_(n),
        after_(afterSending) {}
  // Whether to stop is decided before sending. `--left_ == 0` holds for the n-th matching call
  // only; after that the count runs negative, so later calls pass. Without `after_` the throw
  // comes before the inner call, so AWS never sees the request. With it the inner call runs first,
  // so AWS has made the change but the caller never gets the reply, as with a process killed at
  // that moment.
  Json call(const std::string& operation, const Json& params) const override {
    const bool stop = operation == op_ && --left_ == 0;
    if (stop && !after_) throw ProcessExit{1};
    Json reply = inner_->call(operation, params);
    if (stop) throw ProcessExit{1};
    return reply;
  }

 private:
  aws::AwsClientPtr inner_;
  std::string op_;
  // Mutable because `call` is const, as the base class declares it, yet each matching call must
  // count down.
  mutable int left_;
  bool after_;
};

// Each test gets a fresh scene, an empty memento history in its own temporary folder and no cached
// zone manager, so nothing from an earlier test is read back.
class CloneCmdMoto : public testing::CloneMotoScene {
 protected:
  // The singletons are cleared before the clone memento kind is registered and the history is
  // opened under `dir`, which lives as long as the fixture.
  void SetUp() override {
    CloneMotoScene::SetUp();
    WaybookAzManager::resetForTests();
    MementoHistory::resetForTests();
    resetMementoKindsForTests();
    registerWaybookCloneMementos();
    MementoHistory::init(dir.path() + "/3_az_affinity");
  }
  // Clears the history and the manager before the scene goes, reversing SetUp so no state outlives
  // the test.
  void TearDown() override {
    MementoHistory::resetForTests();
    WaybookAzManager::resetForTests();
    CloneMotoScene::TearDown();
  }

  // The newest memento in the history as a dictionary, or a null Json when the history holds none.
  Json stored() {
    MementoPtr m = MementoHistory::read_last();
    return m ? m->toDict() : Json();
  }
  // The memento as a new process reads it from the folder.
  Json storedOnDisk() {
    // Dropping the in-memory history and opening the folder again brings back only what was
    // written to disk. That is how these tests check that each change was saved at the time it
    // happened.
    MementoHistory::resetForTests();
    MementoHistory::init(dir.path() + "/3_az_affinity");
    return stored();
  }
  // Restores the newest memento until none is left; the scene's clients are published first for
  // the restores to use.
  void revertAll() {
    publishClients();
    while (!MementoHistory::isEmpty()) MementoHistory::restoreLast();
  }
  // Keeps only the messages of the clone module's logger, so lines from other modules do not
  // disturb the exact compare.
  std::vector<std::string> cloneLines(const LogCapture& logs) {
    std::vector<std::string> out;
    for (const auto& r : logs.records())
      if (r.logger == "trelmark.lib.way_book_az_affinity.way_book_clone") out.push_back(r.message);
    return out;
  }

  TempDir dir;
};

// Subnets appear in zone order b, a, b, c. Zone b comes first and keeps the shared table, while a
// and c get clones, a before c. Each clone is named after the table's name with the zone letter in
// upper case.
TEST_F(CloneCmdMoto, FurtherZonesGetClonesInTheOrderTheirSubnetsFirstAppear) {
  std::string b1 = subnet("10.0.1.0/24", "us-east-1b"), a1 = subnet("10.0.2.0/24", "us-east-1a"),
              b2 = subnet("10.0.3.0/24", "us-east-1b"), c1 = subnet("10.0.4.0/24", "us-east-1c");
  std::string shared = natTable("app", {b1, a1, b2, c1});
  // Maps each subnet id to its table id and association id, read below as `.first` and `.second`.
  auto before = associations();

  LogCapture logs;
  WaybookAzCloneCmd(ec2).clone(vpc);

  auto after = associations();
  std::string cloneA = after[a1].first, cloneC = after[c1].first;
  // Both zone-b subnets keep their table and their association id alike: nothing was sent for
  // them.
  EXPECT_EQ(after[b1], before[b1]);
  EXPECT_EQ(after[b2], before[b2]);
  EXPECT_NE(cloneA, shared);
  EXPECT_NE(cloneC, shared);
  EXPECT_NE(cloneA, cloneC);
  // For each clone: one Clone line, the created id, then one re-associate line per subnet of that
  // zone.
  EXPECT_EQ(cloneLines(logs), (std::vector<std::string>{
                                  "- Reuse " + shared + " (app) in us-east-1b",
                                  "- Clone " + shared + " (app) into us-east-1a (quillvane-app-A)",
                                  "  created " + cloneA,
                                  "  re-associate " + a1 + " to " + cloneA,
                                  "- Clone " + shared + " (app) into us-east-1c (quillvane-app-C)",
                                  "  created " + cloneC,
                                  "  re-associate " + c1 + " to " + cloneC,
                              }));
  // One record per clone, each naming the association id the move gave the subnet; `explicit` is
  // true because those subnets had associations of their own with the shared table.
  Json expected = {
      {"rtbChanges",
       Json::array({Json{{"rtbId", shared},
                         {"cloneRtbId", cloneA},
                         {"associations",
                          Json::array({Json{{"assocId", after[a1].second}, {"subnetId", a1}, {"explicit", true}}})}},
                    Json{{"rtbId", shared},
                         {"cloneRtbId", cloneC},
                         {"associations",
                          Json::array({Json{{"assocId", after[c1].second}, {"subnetId", c1}, {"explicit", true}}})}}})},
      {"completed", true}};
  EXPECT_EQ(storedOnDisk(), expected);

  // A rerun finds its completed memento and does nothing at all.
  size_t requests = MotoServer::instance().requests().size();
  LogCapture again;
  // Dropping the manager makes the rerun start as a new process would, with only the memento on
  // disk carried over.
  WaybookAzManager::resetForTests();
  WaybookAzCloneCmd(ec2).clone(vpc);
  EXPECT_TRUE(again.messages().empty());
  // The rerun sent not a single request to the peer, not even a lookup.
  EXPECT_EQ(MotoServer::instance().requests().size(), requests);
  EXPECT_EQ(storedOnDisk(), expected);

  revertAll();
  auto reverted = associations();
  for (const auto& s : {b1, a1, b2, c1}) EXPECT_EQ(reverted[s].first, shared) << s;
  // The round trip added no association and left none behind.
  EXPECT_EQ(associations().size(), before.size());
  EXPECT_FALSE(tableExists(cloneA));
  EXPECT_FALSE(tableExists(cloneC));
}

// The main table gets a NAT default route, and neither subnet has an association of its own, so
// both use the main table implicitly. Zone a comes first and keeps it.
TEST_F(CloneCmdMoto, ImplicitSubnetsOfANatRoutedMainTableGetExplicitClonesAndFallBackOnRevert) {
  ec2->call("CreateRoute", {{"RouteTableId", mainTable}, {"DestinationCidrBlock", "0.0.0.0/0"}, {"NatGatewayId", nat}});
  std::string a1 = subnet("10.0.1.0/24", "us-east-1a"), b1 = subnet("10.0.2.0/24", "us-east-1b");
  WaybookAzCloneCmd(ec2).clone(vpc);

  Json memento = stored();
  EXPECT_EQ(memento["completed"], true);
  ASSERT_EQ(memento["rtbChanges"].size(), 1u);
  const Json& rec = memento["rtbChanges"][0];
  EXPECT_EQ(rec["rtbId"], mainTable);
  ASSERT_EQ(rec["associations"].size(), 1u);
  EXPECT_EQ(rec["associations"][0]["subnetId"], b1);
  // False marks implicit use, so the undo removes the clone's association instead of replacing it,
  // and the subnet falls back on the main table.
  EXPECT_EQ(rec["associations"][0]["explicit"], false);
  EXPECT_EQ(associations()[b1].first, rec["cloneRtbId"]);
  // a1 was never given an association of its own.
  EXPECT_EQ(associations().count(a1), 0u);

  revertAll();
  EXPECT_EQ(associations().count(b1), 0u) << "back on the main table without an association of its own";
}

TEST_F(CloneCmdMoto, AZoneWhoseRoutesCouldNotBeCopiedKeepsItsSubnetsAndIsRetried) {
  std::string a1 = subnet("10.0.1.0/24", "us-east-1a"), b1 = subnet("10.0.2.0/24", "us-east-1b");
  std::string shared = natTable("app", {a1, b1});
  size_t tablesBefore = tableCount();
  // With CreateRoute refused, the clone table is created but lacks a route of the shared table.
  MotoServer::instance().injectReply(
      "CreateRoute", 400,
      "<Response><Errors><Error><Code>InvalidParameterValue</Code><Message>no</Message></Error></Errors>"
      "<RequestID>r1</RequestID></Response>");
  LogCapture logs;
  WaybookAzCloneCmd(ec2).clone(vpc);

  // A zone whose clone lacks a route keeps the shared table.
  EXPECT_EQ(associations()[b1].first, shared);
  Json memento = storedOnDisk();
  EXPECT_EQ(memento["completed"], false);
  ASSERT_EQ(memento["rtbChanges"].size(), 1u);
  // The half-made clone is still recorded, with no associations, so a rerun or an undo can find
  // and delete it.
  std::string halfMade = memento["rtbChanges"][0]["cloneRtbId"];
  EXPECT_EQ(memento["rtbChanges"][0]["associations"], Json::array());
  EXPECT_TRUE(logs.contains("  **Error** " + halfMade + " lacks routes of " + shared +
                            "; the subnets of us-east-1b stay on " + shared));

  // The rerun deletes the half-made table with its record and clones the
  // zone again.
  WaybookAzManager::resetForTests();
  WaybookAzCloneCmd(ec2).clone(vpc);
  memento = storedOnDisk();
  EXPECT_EQ(memento["completed"], true);
  ASSERT_EQ(memento["rtbChanges"].size(), 1u);
  EXPECT_FALSE(tableExists(halfMade));
  EXPECT_EQ(associations()[b1].first, memento["rtbChanges"][0]["cloneRtbId"]);
  // One table more than at the start: the half-made clone is gone and a single clone stands in its
  // place.
  EXPECT_EQ(tableCount(), tablesBefore + 1);
  EXPECT_EQ(MementoHistory::get_memento().next()["attributes"], memento) << "one memento, rewritten in place";

  revertAll();
  EXPECT_EQ(associations()[b1].first, shared);
  EXPECT_EQ(tableCount(), tablesBefore);
}

TEST_F(CloneCmdMoto, ATableThatCouldNotBeCreatedLeavesTheMementoIncomplete) {
  std::string a1 = subnet("10.0.1.0/24", "us-east-1a"), b1 = subnet("10.0.2.0/24", "us-east-1b");
  std::string shared = natTable("app", {a1, b1});
  // Here the clone table itself is refused, so no record is written and the memento stays empty
  // and incomplete.
  MotoServer::instance().injectReply(
      "CreateRouteTable", 400,
      "<Response><Errors><Error><Code>RouteTableLimitExceeded</Code><Message>no</Message></Error></Errors>"
      "<RequestID>r1</RequestID></Response>");
  WaybookAzCloneCmd(ec2).clone(vpc);
  EXPECT_EQ(storedOnDisk(), (Json{{"rtbChanges", Json::array()}, {"completed", false}}));
  EXPECT_EQ(associations()[b1].first, shared);

  WaybookAzManager::resetForTests();
  // This time the table can be made, so the rerun clones zone b and completes.
  WaybookAzCloneCmd(ec2).clone(vpc);
  EXPECT_EQ(storedOnDisk()["completed"], true);
  EXPECT_NE(associations()[b1].first, shared);
}

// Zone a appears first and keeps the shared table. Zone b's two subnets move with one
// ReplaceRouteTableAssociation each, so n=2 stops just before b2's move is sent.
TEST_F(CloneCmdMoto, AStopLosesNoChangeThatAWSAlreadyMade) {
  std::string a1 = subnet("10.0.1.0/24", "us-east-1a"), b1 = subnet("10.0.2.0/24", "us-east-1b"),
              b2 = subnet("10.0.3.0/24", "us-east-1b");
  std::string shared = natTable("app", {a1, b1, b2});
  size_t tablesBefore = tableCount();
  // The stop comes as the second subnet of zone b is about to move.
  auto stopping = std::make_shared<StoppingEc2>(ec2, "ReplaceRouteTableAssociation", 2);
  // The stop surfaces as a ProcessExit out of `clone`.
  EXPECT_THROW(WaybookAzCloneCmd(stopping).clone(vpc), ProcessExit);

  Json memento = storedOnDisk();
  EXPECT_EQ(memento["completed"], false);
  ASSERT_EQ(memento["rtbChanges"].size(), 1u);
  std::string clone = memento["rtbChanges"][0]["cloneRtbId"];
  ASSERT_EQ(memento["rtbChanges"][0]["associations"].size(), 1u);
  // b1's move was recorded before b2's was attempted, so the stop lost nothing AWS had done.
  EXPECT_EQ(memento["rtbChanges"][0]["associations"][0]["subnetId"], b1);
  EXPECT_EQ(associations()[b1].first, clone);
  EXPECT_EQ(associations()[b2].first, shared);

  // The rerun keeps the record and finishes zone b.
  WaybookAzManager::resetForTests();
  WaybookAzCloneCmd(ec2).clone(vpc);
  memento = storedOnDisk();
  EXPECT_EQ(memento["completed"], true);
  // The rerun reuses the recorded clone rather than making another.
  EXPECT_EQ(memento["rtbChanges"][0]["cloneRtbId"], clone);
  EXPECT_NE(associations()[b2].first, shared);

  revertAll();
  for (const auto& s : {a1, b1, b2}) EXPECT_EQ(associations()[s].first, shared) << s;
  // The revert leaves exactly as many tables as before, the clone deleted.
  EXPECT_EQ(tableCount(), tablesBefore);
}

// The stop comes after AWS moved a subnet and before the record took it: the
// clone holds a subnet that no record names.
TEST_F(CloneCmdMoto, ASubnetMovedButNotRecordedIsTakenOverAndMovedBack) {
  // With `afterSending` and n=1, AWS moves b1 onto the clone but the memento never learns of it.
  std::string a1 = subnet("10.0.1.0/24", "us-east-1a"), b1 = subnet("10.0.2.0/24", "us-east-1b");
  std::string shared = natTable("app", {a1, b1});
  const size_t tablesBefore = tableCount();
  // The same stop is followed once by a plain revert, and once by a rerun and then a revert. The
  // second pass starts from what the first pass restored.
  for (const std::string then : {"revert", "rerun"}) {
    SCOPED_TRACE(then);
    // A new wrapper per pass, so each pass's count starts again at one.
    auto stopping = std::make_shared<StoppingEc2>(ec2, "ReplaceRouteTableAssociation", 1, true);
    EXPECT_THROW(WaybookAzCloneCmd(stopping).clone(vpc), ProcessExit);
    Json memento = storedOnDisk();
    ASSERT_EQ(memento["rtbChanges"].size(), 1u);
    EXPECT_TRUE(memento["rtbChanges"][0]["associations"].empty());
    const std::string clone = memento["rtbChanges"][0]["cloneRtbId"];
    // The clone holds b1 although the memento names no association.
    ASSERT_EQ(associations()[b1].first, clone);
    if (then == "rerun") {
      WaybookAzManager::resetForTests();
      WaybookAzCloneCmd(ec2).clone(vpc);
      memento = storedOnDisk();
      EXPECT_EQ(memento["completed"], true);
      ASSERT_EQ(memento["rtbChanges"].size(), 1u);
      // The rerun takes over the unrecorded association: the record now names b1 with the id it
      // holds on the clone.
      EXPECT_EQ(memento["rtbChanges"][0]["associations"],
                Json::array({Json{{"assocId", associations()[b1].second}, {"subnetId", b1}, {"explicit", true}}}));
    }
    revertAll();
    // In the revert-only pass b1 comes back although no record named it, so the undo works from
    // what the clone holds, not only from the record.
    EXPECT_EQ(associations()[b1].first, shared);
    EXPECT_EQ(tableCount(), tablesBefore);
    // Drops the manager so the next pass starts as a new process.
    WaybookAzManager::resetForTests();
  }
}

TEST_F(CloneCmdMoto, DryRunNamesEveryCloneAndChangesNothing) {
  std::string a1 = subnet("10.0.1.0/24", "us-east-1a"), b1 = subnet("10.0.2.0/24", "us-east-1b");
  std::string shared = natTable("app", {a1, b1});
  auto before = associations();
  size_t tablesBefore = tableCount();
  // In a dry run the clone line for zone b carries a "(dry run)" mark, and no created or
  // re-associate line follows.
  Globals::dry_run = true;
  LogCapture logs;
  WaybookAzCloneCmd(ec2).clone(vpc);
  EXPECT_EQ(cloneLines(logs),
            (std::vector<std::string>{"- Reuse " + shared + " (app) in us-east-1a",
                                      "- Clone " + shared + " (app) into us-east-1b (quillvane-app-B) (dry run)"}));
  // The dry run still leaves a completed memento, with no changes in it.
  EXPECT_EQ(stored(), (Json{{"rtbChanges", Json::array()}, {"completed", true}}));
  EXPECT_EQ(associations(), before);
  EXPECT_EQ(tableCount(), tablesBefore);
}

}  // namespace
}  // namespace trelmark
