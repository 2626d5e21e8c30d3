// The rollback program after an operator changed the VPC by hand between the
// direct road and the rollback, run as users run it against moto and the test
// controller.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include "modes/mode_run.h"
#include "programs/direct_road_scene.h"

namespace trelmark {
namespace {

using testing::DirectRoadScene;
using testing::kGreenfield;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::ProgramRun;

// A table the road backed up, replaced by the operator's own (its subnet moved
// there, its default route on a temporary NAT gateway) and deleted: the
// rollback names it before its first change, restores everything else, ends
// 0 and names it in its last line, with the NAT gateway it re-created for
// that table alone, left without any route; a second rollback has nothing to
// do. The table with the VGW propagation is one row: its propagation is not
// switched on before the look.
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
    // The NAT gateway re-created on the deleted table's own address carries
    // no route now, and the last line says so.
    std::string recreated;
    const Json filters = Json::array({Json{{"Name", "vpc-id"}, {"Values", Json::array({s.vpc})}},
                                      Json{{"Name", "state"}, {"Values", Json::array({"available"})}}});
    for (const auto& g : s.ec2->paginate("DescribeNatGateways", Json{{"Filter", filters}}, "NatGateways"))
      if (g["NatGatewayAddresses"][0]["AllocationId"] == Json(s.nats[gone].allocation)) recreated = g["NatGatewayId"];
    ASSERT_FALSE(recreated.empty()) << r.out;
    EXPECT_THAT(testing::lastLine(r.out),
                HasSubstr("; NAT gateway " + recreated + " (" + s.nats[gone].ip + ") is left without any route"));
    const std::string propagated = gone == 0 ? s.vgwOnly : s.tables[0];
    EXPECT_EQ(s.table(propagated)["PropagatingVgws"].size(), 1u) << r.out;

    ProgramRun again = s.run("rollback", {});
    EXPECT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_THAT(again.out, HasSubstr("Nothing to roll back in "));
  }
}

// The operator moved a default route the road left on one of its temporary
// NAT gateways: onto a NAT gateway of their own in public0 (three NAT
// gateways), or onto the road's other temporary (two). The rollback still
// puts the route back on the re-created NAT gateway, names the route with
// where the road left it, and names the operator's NAT gateway, now without
// any route, in its last line; a temporary left without routes has its own
// line. Nothing else changes: every other route is back on its own address,
// the operator's NAT gateway stands.
TEST(RollbackAfterHandChanges, ARouteMovedSinceTheRoadIsPutBackAndNamed) {
  struct Row {
    int nats;
    bool ownNat;  // onto a NAT gateway of the operator's; else onto the other temporary
  };
  for (const Row& row : {Row{3, true}, Row{2, false}}) {
    SCOPED_TRACE(row.nats);
    DirectRoadScene s(row.nats, false);
    for (size_t i = 0; i < s.tables.size(); ++i)
      s.ec2->call("CreateTags", Json{{"Resources", Json::array({s.tables[i]})},
                                     {"Tags", Json::array({Json{{"Key", "Name"}, {"Value", "private" + std::to_string(i)}}})}});
    ProgramRun road = s.run("trelmark", kGreenfield, "yes\n");
    ASSERT_EQ(road.status, 0) << road.out << road.err;
    const std::string leftOn = s.routes(s.tables[0])["0.0.0.0/0"];
    const std::string use = s.natGateways()[leftOn];
    ASSERT_TRUE(use == "temp-gw1" || use == "temp-gw2") << use;

    // The hand change.
    std::string mine, ip;
    if (row.ownNat) {
      const Json a = s.ec2->call("AllocateAddress", Json{{"Domain", "vpc"}});
      ip = a["PublicIp"];
      mine = s.ec2->call("CreateNatGateway", Json{{"SubnetId", s.nats[0].subnet},
                                                  {"AllocationId", a["AllocationId"]}})["NatGateway"]["NatGatewayId"];
    } else {
      mine = s.natByName(use == "temp-gw1" ? "temp-gw2" : "temp-gw1");
    }
    ASSERT_FALSE(mine.empty());
    s.ec2->call("ReplaceRoute",
                Json{{"RouteTableId", s.tables[0]}, {"DestinationCidrBlock", "0.0.0.0/0"}, {"NatGatewayId", mine}});

    ProgramRun r = s.run("rollback", {});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const std::string back = s.routes(s.tables[0])["0.0.0.0/0"];
    EXPECT_THAT(r.out, HasSubstr(" Restoring route to 0.0.0.0/0 via " + back + " in " + s.tables[0] + "\n"));
    EXPECT_THAT(r.out, HasSubstr("   0.0.0.0/0 of private0 was on " + mine + ", not on " + leftOn +
                                 " where the run left it: put back on " + back + " as before the run\n"));
    // Only the route changed by hand is named.
    const size_t named = r.out.find("where the run left it");
    EXPECT_EQ(r.out.find("where the run left it", named + 1), std::string::npos) << r.out;
    const std::string clause = "; NAT gateway " + mine + " (" + ip + ") is left without any route";
    if (row.ownNat)
      EXPECT_THAT(testing::lastLine(r.out), HasSubstr(clause)) << r.out;
    else
      EXPECT_THAT(testing::lastLine(r.out), Not(HasSubstr("is left without any route"))) << r.out;
    EXPECT_EQ(s.routesOffTheirOwnAddresses(), "") << r.out;
    EXPECT_TRUE(s.natGateways().count(mine)) << r.out;
  }
}

// A replacing road stopped by Ctrl-C in its wait for the NAT gateways'
// deletion; the operator then detached the old spoke from its transit
// gateway, and the road's rerun finished, backing the spoke up attached to no
// transit gateway and still in network domain prod (as the controller may
// keep it). The rollback puts back what the backup can, names the domain it
// cannot put back without a transit attachment, ends 0 and sets the run
// aside: a second rollback has nothing to do.
TEST(RollbackAfterHandChanges, AnOldSpokeDetachedByHandComesBackWithoutItsNetworkDomain) {
  DirectRoadScene s(2);
  auto& moto = testing::MotoServer::instance();
  moto.setNatLinger(1.5);
  const ProgramRun stopped =
      s.runStoppedAt("trelmark", {}, "yes\n", "to be deleted", SIGINT, {{"TRELMARK_AWS_WAITER_DELAY", "0.25"}});
  moto.endNatLingers();
  ASSERT_EQ(stopped.status, 130) << stopped.out << stopped.err;
  ASSERT_EQ(s.controller->operate("detach_spoke_from_transit_gw", {{"spoke_gw", "spoke1"}, {"transit_gw", "transit1"}})
                .value("return", false),
            true);
  const ProgramRun rerun = s.run("trelmark", {}, "yes\n");
  ASSERT_EQ(rerun.status, 0) << rerun.out << rerun.err;
  const Json backup = Json::parse(readFile(s.backup("gw/spoke1.txt")));
  ASSERT_TRUE(backup["transit_gw_name"].is_null() || backup["transit_gw_name"] == "") << backup;
  ASSERT_EQ(backup["domain"], "prod") << backup;

  const ProgramRun back = s.run("rollback", {});
  EXPECT_EQ(back.status, 0) << back.out << back.err;
  EXPECT_THAT(back.out, HasSubstr(" Not putting spoke gateway spoke1 back in network domain prod: its backup shows "
                                  "it attached to no transit gateway, through which a spoke joins a network domain\n"));
  EXPECT_THAT(testing::lastLine(back.out),
              HasSubstr("; network domain prod of spoke gateway spoke1 not put back: its backup backups/" + s.vpc +
                        "/gw/spoke1.txt shows it attached to no transit gateway, through which a spoke joins a "
                        "network domain; where it belongs there, attach spoke1 to its transit gateway, then to prod, "
                        "at the controller"));
  EXPECT_EQ(s.routesOffTheirOwnAddresses(), "") << back.out;
  for (const auto& g : s.controller->gateways()) {
    if (g.name == "spoke1") {
      EXPECT_EQ(g.transit_gw, "");
    }
  }
  EXPECT_FALSE(pathExists(s.backup("road.json")));
  const ProgramRun again = s.run("rollback", {});
  EXPECT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_THAT(again.out, HasSubstr("Nothing to roll back in "));
}

// A rollback that re-created the backed-up spoke on the addresses the
// controller gave it (its own went with it when the road removed it), then
// failed, was interrupted or killed before it finished. The rollback that
// finishes takes that gateway for the spoke, as re-created, not as standing
// on its own addresses, and its last line names each of its gateways back on
// another address, with the allowlists to change.
TEST(RollbackAfterHandChanges, TheRollbackThatFinishesNamesASpokeAnEarlierOneReCreatedOnNewAddresses) {
  struct Row {
    const char* stop;
    int signal;  // 0: a ReplaceRoute failing with HTTP 500
    int status;
  };
  auto& moto = testing::MotoServer::instance();
  DirectRoadScene s(2);
  ASSERT_EQ(s.run("trelmark", {}, "yes\n").status, 0);
  s.snapshot("road");
  for (const Row& row :
       {Row{"a ReplaceRoute failing with HTTP 500", 0, 1}, Row{"Ctrl-C", SIGINT, 130}, Row{"killed", SIGKILL, -1}}) {
    SCOPED_TRACE(row.stop);
    s.restore("road");
    ProgramRun first;
    if (row.signal == 0) {
      moto.injectFault("ReplaceRoute", "http500", 3);
      first = s.run("rollback", {});
      moto.clearFaults();
    } else {
      // Stopped in its wait for the NAT gateways it re-created, after the spoke.
      moto.setNatLinger(30);
      first =
          s.runStoppedAt("rollback", {}, "", "to be available", row.signal, {{"TRELMARK_AWS_WAITER_DELAY", "0.25"}});
      moto.endNatLingers();
    }
    ASSERT_EQ(first.status, row.status) << first.out << first.err;
    std::map<std::string, std::string> now;
    for (const auto& g : s.controller->gateways()) now[g.name] = g.public_ip;
    ASSERT_NE(now["spoke1"], s.spokeIps[0]) << first.out;

    const ProgramRun back = s.run("rollback", {});
    EXPECT_EQ(back.status, 0) << back.out << back.err;
    EXPECT_THAT(back.out, HasSubstr(" Spoke gateway spoke1 stands as an earlier rollback re-created it, on " +
                                    now["spoke1"] + ": putting back what is not back on it yet\n"));
    EXPECT_THAT(back.out, Not(HasSubstr("stands on its own addresses")));
    const std::string last = testing::lastLine(back.out);
    for (const auto& [name, was] :
         {std::pair{std::string("spoke1"), s.spokeIps[0]}, std::pair{std::string("spoke1-hagw"), s.spokeIps[1]}})
      EXPECT_THAT(last, HasSubstr("; spoke gateway " + name + " is back on " + now[name] + ", not on " + was +
                                  " as before the road: allowlists that name " + was + " must change to " + now[name]));
    EXPECT_EQ(s.routesOffTheirOwnAddresses(), "") << back.out;
  }
}

}  // namespace
}  // namespace trelmark
