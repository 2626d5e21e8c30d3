// What each recorded step acts on, as a resumed run compares it with its
// step: records as earlier versions wrote them (no member of their own for
// it) are read from a memento file and matched through the resume cursor.
#include <gtest/gtest.h>

#include "lib/exitgate.h"
#include "lib/spoke.h"
#include "lib/way_book.h"
#include "package/files.h"
#include "package/history.h"
#include "package/json_text.h"
#include "support/test_support.h"

namespace trelmark {
namespace {

// Builds a gateway record in the shape the subjects are taken from. Every record gets the same
// subnet_cidr, so cases differ only by id, subnet and address.
Json discoveryRecord(const std::string& id, const std::string& subnet, const std::string& eip) {
  return Json{{"nat_gw_id", id}, {"subnet_id", subnet}, {"eip", eip}, {"subnet_cidr", "10.0.1.0/24"}};
}

// Each test starts from reset process, history and kind state. It then registers the memento kinds
// of the three modules, so that buildMemento and the resume cursor can turn a stored kind string
// into a memento.
class StepSubjects : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::resetProcessState();
    MementoHistory::resetForTests();
    // The kind registry is cleared before the three registrations, so each test sees exactly the
    // kinds registered below and none left over from another test.
    resetMementoKindsForTests();
    registerExitgateMementos();
    registerWayBookMementos();
    registerSpokeMementos();
  }
  // Deletion, traffic and snapshot records carry this folder as "backupdir", which is how they
  // find the backups written under it.
  std::string folder() const { return dir_.path() + "/vpc-1"; }
  // The NAT-gateway backup that a deletion writes before it deletes.
  void writeBackup(const std::string& id, const std::string& subnet, const std::string& ip) {
    makeDirs(folder() + "/nat");
    writeFileAtomic(
        folder() + "/nat/" + id + ".txt",
        dumpJson(Json{{"NatGatewayId", id},
                      {"SubnetId", subnet},
                      {"NatGatewayAddresses",
                       Json::array({{{"AllocationId", "eipalloc-1"}, {"PublicIp", ip}, {"PrivateIp", "10.0.0.5"}}})}},
                 2));
  }
  // True when the cursor takes the one stored record for the step, false
  // when it refuses it.
  bool taken(const std::string& kind, const Json& attributes, const Json& step) {
    // History is reset before each call so that init reads only the file written next. Each call
    // then judges one record on its own, unaffected by earlier calls.
    MementoHistory::resetForTests();
    // The memento file holds exactly one record, with MarkBegin false, so the cursor's first due()
    // check meets that record.
    writeFileAtomic(
        folder() + "/memento.json",
        dumpJson(Json{{"mementos", Json::array({{{"kind", kind}, {"attributes", attributes}, {"MarkBegin", false}}})}},
                 2));
    MementoHistory::init(folder());
    auto resume = MementoHistory::resumeCursor();
    try {
      // due() is true when the step must still run, so "taken" is its negation. A kind mismatch
      // thrown by the cursor also counts as a refusal.
      return !resume.due(kind, step);
    } catch (const HistoryKindMismatch&) {
      return false;
    }
  }
  testing::TempDir dir_;
};

// Each case stores one record of an older kind and asks whether the cursor pairs it with the given
// step subject.
TEST_F(StepSubjects, RecordsOfEarlierVersionsMatchTheirOwnStepOnly) {
  makeDirs(folder());
  writeBackup("nat-a", "subnet-a", "203.0.113.1");
  const Json a = discoveryRecord("nat-a", "subnet-a", "203.0.113.1");
  // The same gateway re-created by a revert under a new id.
  const Json aAgain = discoveryRecord("nat-a2", "subnet-a", "203.0.113.1");
  const Json b = discoveryRecord("nat-b", "subnet-b", "203.0.113.2");
  const Json sameSubnet = discoveryRecord("nat-c", "subnet-a", "203.0.113.3");
  // Without "eip" the move is matched by subnet only: aAgain in subnet-a is taken, b in subnet-b
  // is not.
  const Json traffic{
      {"nat_gw_id", "nat-a"}, {"subnet_id", "subnet-a"}, {"vpc_id", "vpc-1"}, {"backupdir", folder()}, {"tag", ""}};
  Json trafficWithEip = traffic;
  trafficWithEip["eip"] = "203.0.113.1";
  const Json deletion{{"nat_gw_id", "nat-a"}, {"vpc_id", "vpc-1"}, {"backupdir", folder()}, {"version", "v2"}};
  // No backup exists for nat-b, so this record can match only by its id: natGatewaySubject(b) is
  // taken and a is refused.
  Json notFound = deletion;  // nothing was found to delete: no backup
  notFound["nat_gw_id"] = "nat-b";
  // The virtual deletion carries its own subnet_id and az and needs no backup. It matches the
  // record with its id and subnet, subnet-v.
  const Json virtualDeletion{{"nat_gw_id", "nat-virtual-1"}, {"vpc_id", "vpc-1"},     {"subnet_id", "subnet-v"},
                             {"az", "us-east-1c"},           {"backupdir", folder()}, {"version", "v2"}};
  const Json virtualRecord = discoveryRecord("nat-virtual-1", "subnet-v", "198.51.100.7");
  // A spoke matches a subject with the same subnet CIDR and either the same public IP or no IP yet
  // (nullopt). A different IP or a different CIDR is refused.
  const Json spoke{{"spoke_info",
                    {{"gw_private_ip", "10.0.1.9"},
                     {"gw_name", "spoke-r1"},
                     {"gw_public_ip", "203.0.113.1"},
                     {"gw_subnet_id", "subnet-a"},
                     {"gw_subnet_cidr", "10.0.1.0/24"}}}};
  // The snapshot's gateways compare as a set: {b, aAgain} is taken even though the order is
  // reversed and the id differs. A set missing a, or a different tag, is refused.
  const Json snapshot{{"backupdir", folder()},
                      {"vpc_id", "vpc-1"},
                      {"nat_gw_infos", Json::array({a, b})},
                      {"s3_bucket", nullptr},
                      {"tag", "s1"}};

  struct Case {
    std::string name, kind;
    Json attributes, step;
    bool taken;
  };
  // Short aliases for the kind strings, so the table below stays readable.
  const std::string T = ExitGateTrafficMemento::KIND, D = ExitGateDeleteMemento::KIND,
                    D2 = ExitGateDeleteV2Memento::KIND, S = HsSpokeCreateMemento::KIND, R = SnapshotRTMemento::KIND;
  const Case cases[] = {
      {"move without address, its gateway", T, traffic, natGatewaySubject(aAgain), true},
      {"move without address, another subnet", T, traffic, natGatewaySubject(b), false},
      {"move with address, another gateway of its subnet", T, trafficWithEip, natGatewaySubject(sameSubnet), false},
      {"deletion, its gateway re-created", D, deletion, natGatewaySubject(aAgain), true},
      {"deletion, another gateway", D, deletion, natGatewaySubject(b), false},
      {"deletion, another gateway of its subnet", D, deletion, natGatewaySubject(sameSubnet), false},
      {"deletion that found nothing, its record", D, notFound, natGatewaySubject(b), true},
      {"deletion that found nothing, another record", D, notFound, natGatewaySubject(a), false},
      {"virtual deletion, its record", D2, virtualDeletion, natGatewaySubject(virtualRecord), true},
      {"virtual deletion, another record", D2, virtualDeletion, natGatewaySubject(b), false},
      {"spoke on its address", S, spoke, HsSpokeCreateMemento::subjectOf("10.0.1.0/24", "203.0.113.1"), true},
      {"spoke on a new address", S, spoke, HsSpokeCreateMemento::subjectOf("10.0.1.0/24", std::nullopt), true},
      {"spoke of another gateway", S, spoke, HsSpokeCreateMemento::subjectOf("10.0.1.0/24", "203.0.113.2"), false},
      {"spoke in another subnet", S, spoke, HsSpokeCreateMemento::subjectOf("10.0.2.0/24", std::nullopt), false},
      {"snapshot, its gateways in another order", R, snapshot,
       SnapshotRTMemento::subjectOf("s1", Json::array({b, aAgain})), true},
      {"snapshot, other gateways", R, snapshot, SnapshotRTMemento::subjectOf("s1", Json::array({b})), false},
      {"snapshot, another tag", R, snapshot, SnapshotRTMemento::subjectOf("s2", Json::array({a, b})), false},
      {"SNAT of its gateway", SnatEnableMemento::KIND, Json{{"spoke_gw_name", "spoke-r"}},
       SnatEnableMemento("spoke-r").subject(), true},
      {"SNAT of another gateway", SnatEnableMemento::KIND, Json{{"spoke_gw_name", "spoke-r"}},
       SnatEnableMemento("spoke-q").subject(), false},
      {"resize of another gateway", ResizeSpokeGatewayMemento::KIND,
       Json{{"spoke_gw_name", "spoke-r"}, {"from_gw_size", "c5.xlarge"}, {"to_gw_size", "t3.small"}},
       ResizeSpokeGatewayMemento("spoke-q", "c5.xlarge", "t3.small").subject(), false},
      {"clean-up of its VPC", WaybookCleanupMemento::KIND, Json{{"nat_gw_ids", {"nat-a"}}, {"vpc_id", "vpc-1"}},
       WaybookCleanupMemento("vpc-1", {}).subject(), true},
  };
  // Every case rewrites the memento file through taken(). SCOPED_TRACE names the failing case in
  // the test output.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(taken(c.kind, c.attributes, c.step), c.taken);
  }
}

// The interrupted line names a stopped step by what it does, or in a revert
// by what its undo does, from the record alone.
TEST_F(StepSubjects, EachKindNamesItsStepInAFewWords) {
  makeDirs(folder());
  // Only nat-a gets a readable backup. nat-b has no file, and nat-bad gets one that is not JSON.
  writeBackup("nat-a", "subnet-a", "203.0.113.1");
  makeDirs(folder() + "/nat");
  writeFileAtomic(folder() + "/nat/nat-bad.txt", "not json");
  const Json a = discoveryRecord("nat-a", "subnet-a", "203.0.113.1");
  const Json b = discoveryRecord("nat-b", "subnet-b", "203.0.113.2");
  // Deletion records hold just the id, VPC, folder and version. Subnet and address in the text
  // come from the backup when it reads.
  const auto deletion = [&](const std::string& id) {
    return Json{{"nat_gw_id", id}, {"vpc_id", "vpc-1"}, {"backupdir", folder()}, {"version", "v2"}};
  };
  // The virtual deletion adds its own subnet and zone. With no backup, its text names the id and
  // subnet but no address.
  Json virtualDeletion = deletion("nat-v");
  virtualDeletion["subnet_id"] = "subnet-v";
  virtualDeletion["az"] = "us-east-1c";
  const Json snapshot{{"backupdir", folder()}, {"vpc_id", "vpc-1"},   {"nat_gw_infos", Json::array({a, b})},
                      {"s3_bucket", nullptr},  {"tag", "s1"}};
  struct Case {
    std::string kind;
    Json attributes;
    std::string step, undo;
  };
  // Each case gives the step's text and the text of its undo, both built from the record alone.
  const Case cases[] = {
      {ExitGateDeleteMemento::KIND, deletion("nat-a"), "deleting NAT gateway nat-a (203.0.113.1) in subnet-a",
       "restoring NAT gateway nat-a on subnet-a with 203.0.113.1"},
      // No backup yet (the step stopped before it) or one that does not read: the id.
      {ExitGateDeleteMemento::KIND, deletion("nat-b"), "deleting NAT gateway nat-b", "restoring NAT gateway nat-b"},
      {ExitGateDeleteMemento::KIND, deletion("nat-bad"), "deleting NAT gateway nat-bad",
       "restoring NAT gateway nat-bad"},
      {ExitGateDeleteV2Memento::KIND, virtualDeletion, "deleting NAT gateway nat-v in subnet-v",
       "restoring NAT gateway nat-v on subnet-v"},
      {ExitGateTrafficMemento::KIND,
       Json{{"nat_gw_id", "nat-a"}, {"subnet_id", "subnet-a"}, {"vpc_id", "vpc-1"}, {"backupdir", folder()},
            {"tag", ""}, {"eip", "203.0.113.1"}},
       "moving the routes of NAT gateway nat-a (203.0.113.1) in subnet-a",
       "moving the routes back to the NAT gateway in subnet-a (203.0.113.1)"},
      {SnapshotRTMemento::KIND, snapshot, "taking route-table snapshot s1 of nat-a, nat-b",
       "restoring route-table snapshot s1 of nat-a, nat-b"},
      {SnapshotRTMementoV2::KIND, snapshot, "taking route-table snapshot s1 of nat-a, nat-b",
       "restoring route-table snapshot s1 of nat-a, nat-b"},
      {HsSpokeCreateMemento::KIND,
       Json{{"spoke_info",
             {{"gw_name", "spoke-r1"}, {"gw_public_ip", "203.0.113.1"}, {"gw_subnet_cidr", "10.0.1.0/24"}}}},
       "creating spoke gateway spoke-r1 in 10.0.1.0/24 (203.0.113.1)", "deleting spoke gateway spoke-r1"},
      {HsSpokeCreatePendingMemento::KIND, Json{{"spoke_gw_name", "spoke-r"}, {"subnet_cidr", "10.0.1.0/24"}},
       "creating a spoke gateway of spoke-r in 10.0.1.0/24", "deleting the spoke gateway of spoke-r in 10.0.1.0/24"},
      {SnatEnableMemento::KIND, Json{{"spoke_gw_name", "spoke-r"}}, "enabling SNAT on spoke-r",
       "disabling SNAT on spoke-r"},
      {SnatEnablePendingMemento::KIND, Json{{"spoke_gw_name", "spoke-r"}}, "enabling SNAT on spoke-r",
       "disabling SNAT on spoke-r"},
      {ResizeSpokeGatewayMemento::KIND,
       Json{{"spoke_gw_name", "spoke-r"}, {"from_gw_size", "c5.xlarge"}, {"to_gw_size", "t3.small"}},
       "resizing spoke gateway spoke-r from c5.xlarge to t3.small", "resizing spoke gateway spoke-r back to c5.xlarge"},
      {WaybookCleanupMemento::KIND, Json{{"nat_gw_ids", {"nat-a"}}, {"vpc_id", "vpc-1"}},
       "cleaning up the routes of vpc-1", "undoing the route clean-up of vpc-1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind + " " + c.attributes.dump());
    // buildMemento needs the kind registered in SetUp. describe(false) names the step and
    // describe(true) names its undo.
    const MementoPtr memento = buildMemento(c.kind, c.attributes);
    EXPECT_EQ(memento->describe(false), c.step);
    EXPECT_EQ(memento->describe(true), c.undo);
  }
}

// A backup that exists but cannot be read gives no subject: the resume stops
// instead of taking the deletion for whichever step stands there.
TEST_F(StepSubjects, ADeletionWhoseBackupCannotBeReadIsNoStepsRecord) {
  // Unlike nat-b, which has no file and still matches by id, nat-a has a backup file that fails to
  // parse.
  makeDirs(folder() + "/nat");
  writeFileAtomic(folder() + "/nat/nat-a.txt", "not json");
  const Json deletion{{"nat_gw_id", "nat-a"}, {"vpc_id", "vpc-1"}, {"backupdir", folder()}, {"version", "v2"}};
  // The discovery record has nat-a's own id, yet it is still refused: an unreadable backup yields
  // no subject at all.
  EXPECT_FALSE(taken(ExitGateDeleteMemento::KIND, deletion,
                     natGatewaySubject(discoveryRecord("nat-a", "subnet-a", "203.0.113.1"))));
}

}  // namespace
}  // namespace trelmark
