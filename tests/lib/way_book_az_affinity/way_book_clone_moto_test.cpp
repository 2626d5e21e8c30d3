// Per-zone clones against the AWS test peer: a copy with its routes, subnets
// moved onto it, and the undo that puts every association back.
#include <gtest/gtest.h>

#include <optional>

#include "lib/way_book_az_affinity/clone_moto_scene.h"
#include "lib/way_book_az_affinity/way_book_clone.h"

namespace trelmark {
namespace {

using testing::MotoServer;
using namespace way_book_clone;

// Subnets A and B share a NAT-routed table, which also gets an IPv6 default route through the
// internet gateway. C has no association and uses the main table.
class WayBookCloneMoto : public testing::CloneMotoScene {
 protected:
  void SetUp() override {
    CloneMotoScene::SetUp();
    subnetA = subnet("10.0.1.0/24", "us-east-1a");
    subnetB = subnet("10.0.2.0/24", "us-east-1b");
    subnetC = subnet("10.0.3.0/24", "us-east-1c");  // uses the main table
    shared = natTable("app", {subnetA, subnetB});
    ec2->call("CreateRoute", {{"RouteTableId", shared}, {"DestinationIpv6CidrBlock", "::/0"}, {"GatewayId", igw}});
  }

  // The model of the shared table as discovery reads it, named for zone B.
  Waybook zoneCopy() {
    Json t = table(shared);
    Waybook copy(shared, t["Tags"], false);
    for (const auto& r : t["Routes"]) {
      // The target is the NAT gateway if one is named, else the gateway id, which for the VPC's
      // local route is "local", else empty.
      std::string target = r.value("NatGatewayId", r.value("GatewayId", ""));
      copy.add(std::make_shared<Route>(r, target));
    }
    // Copying the associations lets getAssociation return B's current association id; C, absent
    // from the shared table, gets none.
    copy.setAssociations(t["Associations"]);
    copy.setName("quillvane-app-B");
    return copy;
  }

  std::string subnetA, subnetB, subnetC, shared;
};

TEST_F(WayBookCloneMoto, ZoneMovedOntoItsCloneAndBackAgain) {
  auto before = associations();
  Waybook copy = zoneCopy();
  CloneResult made = clone_way_book(ec2, vpc, copy);
  // `id` is empty only when the table could not be made.
  ASSERT_TRUE(made.id);
  EXPECT_TRUE(made.allRoutes);

  Json clone = table(*made.id);
  EXPECT_EQ(clone["Tags"], Json::array({Json{{"Key", "Name"}, {"Value", "quillvane-app-B"}}}));
  std::map<std::string, std::string> routes;
  for (const auto& r : clone["Routes"])
    routes[r.value("DestinationCidrBlock", r.value("DestinationIpv6CidrBlock", ""))] =
        r.value("NatGatewayId", r.value("GatewayId", ""));
  EXPECT_EQ(routes["0.0.0.0/0"], nat);
  EXPECT_EQ(routes["::/0"].rfind("igw-", 0), 0u);
  // The local route comes with the new table itself, not from a copied route.
  EXPECT_EQ(routes["10.0.0.0/16"], "local");

  // B leaves the shared table; C leaves the main table it used implicitly.
  std::optional<std::string> movedB = associate_way_book(ec2, *made.id, copy.getAssociation(subnetB), subnetB);
  std::optional<std::string> movedC = associate_way_book(ec2, *made.id, copy.getAssociation(subnetC), subnetC);
  ASSERT_TRUE(movedB && movedC);
  auto during = associations();
  EXPECT_EQ(during[subnetB], std::make_pair(*made.id, *movedB));
  EXPECT_EQ(during[subnetC], std::make_pair(*made.id, *movedC));
  EXPECT_EQ(during[subnetA], before[subnetA]);

  // C is recorded as not explicit because it used the main table implicitly before the move.
  Json records = Json::array(
      {Json{{"rtbId", shared},
            {"cloneRtbId", *made.id},
            {"associations", Json::array({Json{{"assocId", *movedB}, {"subnetId", subnetB}, {"explicit", true}},
                                          Json{{"assocId", *movedC}, {"subnetId", subnetC}, {"explicit", false}}})}}});
  publishClients();
  // The memento is built straight from the records and marked completed.
  WaybookAzCloneMemento memento(records, true);
  memento.restore();
  auto after = associations();
  EXPECT_EQ(after[subnetB].first, shared);
  // C ends with no association of its own, which is how implicit use of the main table shows.
  EXPECT_EQ(after.count(subnetC), 0u);  // back on the main table, implicitly
  EXPECT_EQ(after[subnetA], before[subnetA]);
  EXPECT_FALSE(tableExists(*made.id));
  // A second attempt finds nothing left to undo and succeeds.
  EXPECT_NO_THROW(memento.restore());
  EXPECT_EQ(associations(), after);
}

TEST_F(WayBookCloneMoto, ARefusedDeletionKeepsTheUndoOpenUntilItSucceeds) {
  Waybook copy = zoneCopy();
  CloneResult made = clone_way_book(ec2, vpc, copy);
  ASSERT_TRUE(made.id);
  std::optional<std::string> movedB = associate_way_book(ec2, *made.id, copy.getAssociation(subnetB), subnetB);
  ASSERT_TRUE(movedB);
  Json records = Json::array(
      {Json{{"rtbId", shared},
            {"cloneRtbId", *made.id},
            {"associations", Json::array({Json{{"assocId", *movedB}, {"subnetId", subnetB}, {"explicit", true}}})}}});
  // The peer refuses the deletion of the clone as still in use.
  MotoServer::instance().injectReply(
      "DeleteRouteTable", 400,
      "<Response><Errors><Error><Code>DependencyViolation</Code><Message>in use</Message></Error></Errors>"
      "<RequestID>r1</RequestID></Response>");
  EXPECT_THROW(WaybookAzCloneCmd(ec2).restore(records), std::runtime_error);
  // B went back to the shared table even though the deletion failed, so subnets are restored
  // before the clone is deleted.
  EXPECT_EQ(associations()[subnetB].first, shared);
  // The second restore finds B already home and only has the clone left to delete.
  EXPECT_NO_THROW(WaybookAzCloneCmd(ec2).restore(records));
  EXPECT_FALSE(tableExists(*made.id));
}

}  // namespace
}  // namespace trelmark
