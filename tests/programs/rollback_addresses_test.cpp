// The lines of `rollback` after two roads and two rollbacks, through the
// built binaries against the AWS test peer and the test controller: a line
// that names another road's rollback as a way on never advises releasing the
// addresses that rollback re-creates its NAT gateways on, and a rollback whose
// plain rerun finishes names that rerun.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "programs/direct_road_scene.h"

namespace trelmark {
namespace {

using testing::DirectRoadScene;
using testing::ProgramRun;
using ::testing::HasSubstr;
using ::testing::Not;

Json recordOf(const DirectRoadScene& s) { return Json::parse(readFile(s.backup("road.json"))); }

bool standsNamed(const DirectRoadScene& s, const std::string& name) {
  for (const auto& g : s.controller->gateways())
    if (g.name == name) return true;
  return false;
}

// A replacing road, then a second road over NAT gateways the operator added,
// then rollback: it undoes road 2, re-creates spoke1 as road 2 backed it up
// (road 1's, on new addresses), and names road 1's way back. The Elastic IPs
// spoke1 had before road 2 are road 1's NAT gateways': named to keep, never
// to release. Road 1's files moved back as that line says, rollback finds
// spoke1 on another address than its backup; it ends 1 naming the plain
// rerun, and that rerun ends 0 with every NAT gateway on its own address.
TEST(RollbackAddresses, TwoRoadsTwoRollbacksNameTheWayThatFinishes) {
  DirectRoadScene s(2);
  ASSERT_EQ(s.run("trelmark", {}, "yes\n").status, 0);
  const std::string first = recordOf(s)["run_id"];
  for (int i = 0; i < 2; ++i) {
    const std::string subnet = s.subnet("10.0." + std::to_string(60 + i) + ".0/24", s.nats[i].zone);
    const std::string allocation = s.ec2->call("AllocateAddress", Json{{"Domain", "vpc"}})["AllocationId"];
    const std::string nat = s.ec2->call("CreateNatGateway", Json{{"SubnetId", subnet}, {"AllocationId", allocation}})
                                ["NatGateway"]["NatGatewayId"];
    const std::string rtb = s.ec2->call("CreateRouteTable", Json{{"VpcId", s.vpc}})["RouteTable"]["RouteTableId"];
    s.ec2->call("CreateRoute", Json{{"RouteTableId", rtb}, {"DestinationCidrBlock", "0.0.0.0/0"}, {"NatGatewayId", nat}});
  }
  const ProgramRun second = s.run("trelmark", {}, "yes\n");
  ASSERT_EQ(second.status, 0) << second.out << second.err;

  const ProgramRun back2 = s.run("rollback", {});
  ASSERT_EQ(back2.status, 0) << back2.out << back2.err;
  const std::string aside = "backups/" + s.vpc + "/set_aside/finished-" + first;
  EXPECT_THAT(back2.out, HasSubstr("move the record and backups in " + aside));
  for (const auto& n : s.nats) {
    EXPECT_THAT(back2.out, Not(HasSubstr(n.allocation + " (" + n.ip + ") that spoke gateway"))) << back2.out;
    EXPECT_THAT(back2.out, HasSubstr(n.allocation + " (" + n.ip + ")")) << back2.out;
  }
  EXPECT_THAT(back2.out, HasSubstr("had right before the road are left allocated to the account, associated with "
                                   "nothing: keep them, the rollback of run " + first +
                                   " re-creates its NAT gateways on them"));
  EXPECT_THAT(back2.out, Not(HasSubstr("release-address --allocation-id <id> once nothing needs it")));

  // Road 1's way back, as the line says.
  for (const auto& entry : std::filesystem::directory_iterator(s.dir.file(aside)))
    std::filesystem::rename(entry.path(), s.backup(entry.path().filename().string()));
  std::filesystem::remove(s.dir.file(aside));
  const ProgramRun back1 = s.run("rollback", {});
  EXPECT_EQ(back1.status, 1) << back1.out << back1.err;
  EXPECT_THAT(back1.out, HasSubstr("; the rollback is not finished: run rollback again: it takes spoke gateway spoke1, "
                                   "which stands in " + s.vpc + " on the backup's account acct and subnet "
                                   "10.0.200.0/26, for the backed-up spoke and finishes the gateway's configuration\n"));
  EXPECT_THAT(back1.out, Not(HasSubstr("free the name")));

  const ProgramRun rerun = s.run("rollback", {});
  EXPECT_EQ(rerun.status, 0) << rerun.out << rerun.err;
  EXPECT_EQ(s.routesOffTheirOwnAddresses(), "");
  EXPECT_TRUE(standsNamed(s, "spoke1"));
}

}  // namespace
}  // namespace trelmark
