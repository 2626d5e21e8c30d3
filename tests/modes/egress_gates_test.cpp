// The gates and the closing look through the built trelmark program against
// the test peers, each scene an operator's hand change made by a peer right
// before a request (no timing): a NAT gateway is deleted, and a command ends
// "done", only while a spoke gateway that carries stands for the tables
// whose NAT gateway is gone; a revert puts back only the routes its run
// changed, and is refused before its first change where something of the
// operator's holds an address it re-creates a NAT gateway on.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "modes/replace_mode_fixture.h"

namespace trelmark {
namespace {

using testing::HandChange;
using testing::ProgramRun;

const std::string kNewEip = "replace_exitgate_with_new_eip";
const std::string kNewEipAndTest = "replace_exitgate_with_new_eip_and_test";
const std::string kRetain = "replace_exitgate_retain_eip_no_tmp_exitgate";
const std::string kKeepOne = "keep_one_exitgate_per_az";

enum class Hand { TakeOff, Release };

class EgressGates : public testing::ReplaceModeTest {
 protected:
  EgressGates() : ReplaceModeTest(kNewEip) {}

  void seedMode(const std::string& mode, bool enableTest = false) {
    reset();
    scene_ = testing::buildScene({});
    testing::MotoServer::instance().setEipQuota(12);
    configure({mode, enableTest});
  }
  static aws::AwsClientPtr ec2() { return testing::checkerClient("ec2"); }
  std::string all(const ProgramRun& r) const { return r.out + r.err + logs(); }
  // The primary spoke gateway of the scene's VPC.
  testing::EmuGateway primary() {
    for (const auto& g : controller_.gateways())
      if (g.vpc_id == scene_.vpc && g.primary.empty()) return g;
    ADD_FAILURE() << "no primary spoke gateway";
    return {};
  }
  static HandChange handOn(Hand hand, const std::string& ip) {
    return hand == Hand::TakeOff ? HandChange::takeOff(ip) : HandChange::release(ip);
  }
  static std::string whichOf(Hand hand) {
    return hand == Hand::TakeOff ? "is no longer associated with it" : "the account no longer holds";
  }
  // The default route of each route table that has one on a NAT gateway.
  std::map<std::string, std::string> defaultRoutes() const {
    std::map<std::string, std::string> out;
    const Json byVpc = Json::array({{{"Name", "vpc-id"}, {"Values", {scene_.vpc}}}});
    for (const auto& t : ec2()->paginate("DescribeRouteTables", {{"Filters", byVpc}}, "RouteTables"))
      for (const auto& r : t["Routes"])
        if (r.value("DestinationCidrBlock", "") == "0.0.0.0/0" && r.contains("NatGatewayId"))
          out[t["RouteTableId"]] = r["NatGatewayId"];
    return out;
  }
};

// A clean-up whose carrier loses its address while it deletes: the next
// deletion's gate stops it there, naming the table and the carrier; the
// NAT gateways not yet deleted stand. A second clean-up is refused before
// any change, and the run's rerun does not say "done": its closing look
// names the table on the NAT gateway the clean-up deleted.
TEST_F(EgressGates, ACleanupStopsAtTheDeletionAfterItsCarrierLostItsAddress) {
  struct Case {
    std::string mode;
    Hand hand;
  };
  const std::vector<Case> cases = {{kNewEip, Hand::TakeOff}, {kNewEip, Hand::Release}, {kNewEipAndTest, Hand::TakeOff}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode + (c.hand == Hand::TakeOff ? ", taken off" : ", released"));
    seedMode(c.mode, c.mode == kNewEipAndTest);
    ASSERT_EQ(run().status, 0) << logs();
    const std::string ip = primary().public_ip;
    const std::set<std::string> before = standingNatGateways();
    // Right before the clean-up's first DeleteNatGateway is served.
    testing::MotoServer::instance().handChangeAt("DeleteNatGateway", 1, handOn(c.hand, ip));
    const ProgramRun clean = run({"--cleanup"});
    EXPECT_EQ(clean.status, 1) << all(clean);
    EXPECT_EQ(standingNatGateways().size(), before.size() - 1) << all(clean);
    EXPECT_NE(clean.err.find(", and nothing else carries that egress now: spoke gateway spoke stands on Elastic IP " +
                             ip),
              std::string::npos)
        << clean.err;
    EXPECT_NE(clean.err.find(whichOf(c.hand)), std::string::npos) << clean.err;
    EXPECT_NE(lineWith(clean.err, " is not deleted: route table ").find(" routes 0.0.0.0/0 to NAT gateway nat-"),
              std::string::npos)
        << clean.err;
    EXPECT_NE(clean.out.find("cleanup failed for " + scene_.vpc + ": deleted 1 NAT gateway: "), std::string::npos)
        << clean.out;

    const Json aws = testing::awsState(scene_);
    const ProgramRun again = run({"--cleanup"});
    EXPECT_EQ(again.status, 1) << all(again);
    EXPECT_EQ(testing::awsState(scene_), aws);
    const ProgramRun rerun = run();
    EXPECT_EQ(rerun.status, 1) << all(rerun);
    EXPECT_NE(rerun.err.find("the egress of " + scene_.vpc + " is not carried: route table "), std::string::npos)
        << rerun.err;
    EXPECT_EQ(testing::awsState(scene_), aws);
  }
}

// A finished, cleaned-up run whose primary lost its address by hand: its
// rerun, and its dry run, end 1 naming each table on a NAT gateway the
// clean-up deleted and what does not carry it, never "done".
TEST_F(EgressGates, ARerunOverACarrierWithoutItsAddressIsNotDone) {
  seedMode(kNewEip);
  ASSERT_EQ(run().status, 0) << logs();
  ASSERT_EQ(run({"--cleanup"}).status, 0) << logs();
  ASSERT_TRUE(standingNatGateways().empty());
  const std::string ip = primary().public_ip;
  testing::MotoServer::instance().handChangeNow(HandChange::release(ip));
  const Json aws = testing::awsState(scene_);
  // The dry run ends as the rerun does, and changes nothing.
  for (const std::vector<std::string>& options : {std::vector<std::string>{"--dry_run"}, std::vector<std::string>{}}) {
    SCOPED_TRACE(options.empty() ? "rerun" : "dry run");
    const ProgramRun again = run(options);
    if (!options.empty()) {
      EXPECT_EQ(testing::awsState(scene_), aws);
    }
    EXPECT_EQ(again.status, 1) << all(again);
    const std::string line = lineWith(again.err, "the egress of " + scene_.vpc + " is not carried: ");
    for (const auto& [table, nat] : defaultRoutes()) EXPECT_NE(line.find(table), std::string::npos) << line;
    EXPECT_NE(line.find("spoke gateway spoke stands on Elastic IP " + ip + ", which the account no longer holds"),
              std::string::npos)
        << line;
    EXPECT_EQ(testing::lastLine(again.out).find("run done"), std::string::npos) << again.out;
  }
}

// Retain-EIP: the primary loses its address while the run waits for its last
// NAT-gateway deletion. The run, and its rerun, end 1 naming the tables the
// primary was to carry.
TEST_F(EgressGates, ARunWhoseCarrierLostItsAddressInItsLastWaitIsNotDone) {
  seedMode(kRetain);
  // The calibration: how many NAT gateways the run deletes.
  testing::MotoServer::instance().snapshot("egress");
  controller_.snapshot("egress");
  ASSERT_EQ(run().status, 0) << logs();
  int deletions = 0;
  for (const auto& r : testing::MotoServer::instance().requests())
    deletions += r.value("operation", "") == "DeleteNatGateway";
  ASSERT_GE(deletions, 2);
  const std::string ip = primary().public_ip;
  testing::MotoServer::instance().restore("egress");
  controller_.restore("egress");
  testing::clearRunFolders(root());

  // The last DeleteNatGateway passes its gate; the address goes right after.
  testing::MotoServer::instance().handChangeAt("DeleteNatGateway", deletions, HandChange::takeOff(ip));
  const ProgramRun first = run();
  EXPECT_EQ(first.status, 1) << all(first);
  EXPECT_NE(first.err.find("the egress of " + scene_.vpc + " is not carried: route table "), std::string::npos)
      << first.err;
  EXPECT_NE(first.err.find("spoke gateway spoke stands on Elastic IP " + ip), std::string::npos) << first.err;
  const ProgramRun rerun = run();
  EXPECT_EQ(rerun.status, 1) << all(rerun);
  EXPECT_NE(rerun.err.find("is no longer associated with it"), std::string::npos) << rerun.err;
}

// Retain-EIP stopped after its first unit: the operator moves the default
// route of a table the run never touched onto another NAT gateway that
// stands. The revert leaves it there and names it.
TEST_F(EgressGates, ARevertLeavesARouteItsRunNeverChanged) {
  seedMode(kRetain);
  const auto seeded = defaultRoutes();
  ASSERT_EQ(run({"--cmdcnt", "1"}).status, 0) << logs();
  std::string table, target;
  const auto now = defaultRoutes();
  for (const auto& [t, nat] : now) {
    if (seeded.at(t) != nat) continue;  // the run moved it
    for (const auto& [other, onto] : now)
      if (onto != nat) target = onto;
    if (!target.empty()) {
      table = t;
      break;
    }
  }
  ASSERT_FALSE(table.empty());
  ASSERT_EQ(testing::MotoServer::instance().handChangeNow(HandChange::route(table, "0.0.0.0/0", target))["done"], true);
  ASSERT_EQ(defaultRoutes().at(table), target);
  const ProgramRun back = run({"--revert"});
  EXPECT_EQ(back.status, 0) << all(back);
  EXPECT_EQ(defaultRoutes().at(table), target) << all(back);
  EXPECT_NE(all(back).find("leave route \"0.0.0.0/0 to " + target + "\" in " + table), std::string::npos)
      << all(back);
  EXPECT_NE(all(back).find("as it stands: the run never changed it (its backup has it on " + seeded.at(table) + ")"),
            std::string::npos)
      << all(back);
}

// Retain-EIP stopped after its first unit: the operator moves the primary's
// address onto a network interface of their own. The revert is refused
// before it switches SNAT off or deletes anything, naming the holder.
TEST_F(EgressGates, ARevertIsRefusedBeforeAnyChangeWhileTheOperatorHoldsItsAddress) {
  seedMode(kRetain);
  ASSERT_EQ(run({"--cmdcnt", "1"}).status, 0) << logs();
  const testing::EmuGateway spoke = primary();
  const Json made = testing::MotoServer::instance().handChangeNow(HandChange::toInterface(spoke.public_ip, scene_.vpc));
  const Json aws = testing::awsState(scene_);
  const ProgramRun back = run({"--revert"});
  EXPECT_EQ(back.status, 1) << all(back);
  EXPECT_NE(back.err.find("Elastic IP " + spoke.public_ip + " ("), std::string::npos) << back.err;
  EXPECT_NE(back.err.find(" is held by network interface eni-"), std::string::npos) << back.err;
  EXPECT_EQ(testing::awsState(scene_), aws);
  EXPECT_TRUE(primary().snat);
  EXPECT_EQ(back.err.find("AlreadyAssociated"), std::string::npos) << back.err;
}

// Keep-one's clean-up, one of its merged-away NAT gateways used by a route
// again: an unrelated spoke gateway of the VPC with SNAT on, standing on an
// address taken off it, carries nothing, so that one is left and named; the
// other, which no route uses, is deleted all the same.
TEST_F(EgressGates, AKeepOneCleanupLooksOnlyAtTheCarriersOfTheTablesItTouches) {
  reset();
  scene_ = testing::buildScene(testing::zoned({2e9, 1e9, 3e9, 4e9}, {0, 0, 1, 1}));
  testing::MotoServer::instance().setEipQuota(12);
  configure({kKeepOne});
  ASSERT_EQ(run().status, 0) << logs();
  std::set<std::string> routed, mergedAway;
  for (const auto& [table, nat] : defaultRoutes()) routed.insert(nat);
  for (const auto& id : standingNatGateways())
    if (!routed.count(id)) mergedAway.insert(id);
  ASSERT_EQ(mergedAway.size(), 2u);
  const std::string used = *mergedAway.begin(), free = *mergedAway.rbegin();
  const std::string table = defaultRoutes().begin()->first;
  ASSERT_EQ(testing::MotoServer::instance().handChangeNow(HandChange::route(table, "0.0.0.0/0", used))["done"], true);
  const Json address = ec2()->call("AllocateAddress", {{"Domain", "vpc"}});
  testing::EmuGateway other;
  other.name = "other-spoke";
  other.vpc_id = scene_.vpc;
  other.region = scene_.region;
  other.account_name = "acct";
  other.subnet_cidr = "10.20.7.0/24";
  other.private_ip = "10.20.7.10";
  other.public_ip = address.at("PublicIp");
  other.snat = true;
  controller_.addGateways({other});
  const ProgramRun clean = run({"--cleanup"});
  EXPECT_EQ(clean.status, 0) << all(clean);
  const std::set<std::string> after = standingNatGateways();
  EXPECT_TRUE(after.count(used)) << all(clean);
  EXPECT_FALSE(after.count(free)) << all(clean);
  EXPECT_NE(lineWith(all(clean), "  NAT gateway " + used + " left as it is")
                .find(": nothing else carries the egress of its tables now: spoke gateway other-spoke stands on "
                      "Elastic IP " + other.public_ip),
            std::string::npos)
      << all(clean);
}

}  // namespace
}  // namespace trelmark
