// The rollback program after an operator changed the VPC by hand between the
// direct road and the rollback, run as users run it against moto and the test
// controller.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "modes/mode_run.h"
#include "programs/direct_road_scene.h"

namespace trelmark {
namespace {

using testing::DirectRoadScene;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::ProgramRun;

const std::vector<std::string> kGreenfield = {
    "--greenfield", "--account-name", "acct", "--spoke-gw-name", "green", "--spoke-gw-size", "t3.medium",
    "--public-subnet", "10.0.50.0/26", "--ha-public-subnet", "10.0.51.0/26"};

// A table the road backed up, replaced by the operator's own (its subnet moved
// there, its default route on a temporary NAT gateway) and deleted: the
// rollback names it before its first change, restores everything else, ends
// 0 and names it in its last line; a second rollback has nothing to do. The
// table with the VGW propagation is one row: its propagation is not switched
// on before the look.
TEST(RollbackAfterHandChanges, ABackedUpTableDeletedSinceIsSkippedAndNamed) {
  for (const size_t gone : {size_t{1}, size_t{0}}) {
    SCOPED_TRACE(gone);
    DirectRoadScene s(3, false);
    for (size_t i = 0; i < s.tables.size(); ++i)
      s.ec2->call("CreateTags", Json{{"Resources", Json::array({s.tables[i]})},
                                     {"Tags", Json::array({Json{{"Key", "Name"}, {"Value", "private" + std::to_string(i)}}})}});
    ProgramRun road = s.run("trelmark", kGreenfield, "yes\n");
    ASSERT_EQ(road.status, 0) << road.out << road.err;

    // The hand change: a new table for the subnet, the old one deleted.
    const std::string old = s.tables[gone];
    const std::string mine = s.ec2->call("CreateRouteTable", Json{{"VpcId", s.vpc}})["RouteTable"]["RouteTableId"];
    const std::string temporary = s.natByName("temp-gw2");
    ASSERT_FALSE(temporary.empty());
    s.ec2->call("CreateRoute",
                Json{{"RouteTableId", mine}, {"DestinationCidrBlock", "0.0.0.0/0"}, {"NatGatewayId", temporary}});
    const Json before = s.table(old);
    for (const auto& a : before["Associations"])
      if (a.contains("SubnetId"))
        s.ec2->call("ReplaceRouteTableAssociation",
                    Json{{"AssociationId", a["RouteTableAssociationId"]}, {"RouteTableId", mine}});
    s.ec2->call("DeleteRouteTable", Json{{"RouteTableId", old}});

    ProgramRun r = s.run("rollback", {});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const std::string line = " route table " + old + " (private" + std::to_string(gone) +
                             ") that the run backed up no longer stands in " + s.vpc +
                             ": its routes are not put back; its subnets are now on " + mine + "\n";
    EXPECT_THAT(r.out, HasSubstr(line));
    EXPECT_LT(r.out.find(line), r.out.find("Restoring the following route tables")) << r.out;
    EXPECT_THAT(r.out + r.err, Not(HasSubstr("NotFound")));
    EXPECT_THAT(testing::lastLine(r.out), HasSubstr("; route table " + old + " (private" + std::to_string(gone) +
                                                    ") skipped: it no longer stands, its routes were not put back"));
    // Everything that still stands is back; the operator's table is left.
    for (size_t i = 0; i < s.tables.size(); ++i) {
      if (i == gone) continue;
      const Json g = s.ec2->call("DescribeNatGateways",
                                 Json{{"NatGatewayIds", Json::array({s.routes(s.tables[i])["0.0.0.0/0"]})}})["NatGateways"][0];
      EXPECT_EQ(g["NatGatewayAddresses"][0]["AllocationId"], Json(s.nats[i].allocation)) << i << r.out;
    }
    EXPECT_EQ(s.routes(mine)["0.0.0.0/0"], temporary);
    const std::string propagated = gone == 0 ? s.vgwOnly : s.tables[0];
    EXPECT_EQ(s.table(propagated)["PropagatingVgws"].size(), 1u) << r.out;

    ProgramRun again = s.run("rollback", {});
    EXPECT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_THAT(again.out, HasSubstr("Nothing to roll back in "));
  }
}

}  // namespace
}  // namespace trelmark
