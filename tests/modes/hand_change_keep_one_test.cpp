// The merging modes (keep_one_exitgate_per_az, prepare_exitgate_az_affinity)
// after an operator changed the VPC by hand between two commands, and the
// first run of a mode on a VPC with no NAT gateway, through the built
// trelmark program against the AWS test peer and the test controller: every
// line names what stands now, never a NAT gateway that no longer exists.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "modes/replace_mode_fixture.h"
#include "package/values.h"

namespace trelmark {
namespace {

using testing::ProgramRun;
using Ids = std::set<std::string>;

const std::string kPrepare = "prepare_exitgate_az_affinity";
const std::string kAzAffinity = "replace_exitgate_with_az_affinity";

class HandChangeKeepOne : public testing::ReplaceModeTest {
 protected:
  HandChangeKeepOne() : ReplaceModeTest(kPrepare) {}

  aws::AwsClientPtr ec2() const { return testing::motoClient("ec2"); }
  std::string all(const ProgramRun& r) const { return r.out + r.err + logs(); }
  Ids standing() const { return standingNatGateways(); }
  // The available NAT gateway on scene NAT gateway i's subnet and address.
  std::string standingOn(size_t i) const {
    const Json filters = Json::array({{{"Name", "vpc-id"}, {"Values", {scene_.vpc}}},
                                      {{"Name", "state"}, {"Values", {"available"}}},
                                      {{"Name", "subnet-id"}, {"Values", {scene_.nats.at(i).subnet}}}});
    for (const auto& g : ec2()->paginate("DescribeNatGateways", {{"Filter", filters}}, "NatGateways"))
      if (g["NatGatewayAddresses"][0].value("PublicIp", "") == scene_.nats[i].ip) return g["NatGatewayId"];
    return "";
  }
};

// A first run on a VPC without any NAT gateway keeps the line operators know
// and says what it found, in every mode that prints that line; nothing
// changes and nothing is recorded.
TEST_F(HandChangeKeepOne, AFirstRunWithNoNatGatewaySaysWhatItFound) {
  reset();
  scene_ = testing::buildScene(testing::SceneSpec{{}});
  struct Case {
    std::string mode;
    std::string nothingTo;
  };
  const std::vector<Case> cases = {
      {"delete_exitgates_release_eips", "release"},
      {"delete_exitgates_release_eips_multiple_account", "release"},
      {"replace_exitgate_with_new_eip_and_test", "replace"},
      {"replace_exitgate_retain_eip_no_tmp_exitgate", "replace"},
      {kAzAffinity, "replace"},
  };
  const Json aws = testing::awsState(scene_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    configure({c.mode});
    if (c.mode == "delete_exitgates_release_eips_multiple_account") {
      config_ = testing::migrationConfig({scene_}, root());
      writeConfig();
    }
    const ProgramRun r = run();
    EXPECT_EQ(r.status, 1) << all(r);
    EXPECT_NE(r.out.find("**Error** cleanup has been done, rollback is not allowed!\n**Error** no NAT gateway in " +
                         scene_.vpc + ": nothing to " + c.nothingTo + "\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(testing::awsState(scene_), aws);
    EXPECT_TRUE(testing::controllerState(controller_).empty());
    EXPECT_TRUE(testing::backupKeys(scene_).empty());
    testing::clearRunFolders(root());
  }
}

// The preparation's revert refused after its clean-up names the NAT routes
// its step two removed with the NAT gateways that stand now: after the
// zone-affine replace ran and was reverted they stand under new ids, and the
// one the clean-up deleted is named by the one kept in its zone.
TEST_F(HandChangeKeepOne, ThePreparationsRemovedRoutesNameTheNatGatewaysThatStandNow) {
  reset();
  scene_ = testing::buildAzScene({{"a", "a", "b"}, {"a", "b"}, {}});
  testing::MotoServer::instance().setEipQuota(12);
  configure({kPrepare});
  config_["vpc"]["eips"] = Json::array();
  writeConfig();
  // The NAT routes other than 0.0.0.0/0, which step two removes: each with
  // the scene NAT gateway it goes to.
  struct Removed {
    std::string destination, table;
    size_t nat;
  };
  std::vector<Removed> removable;
  for (const auto& t : ec2()->paginate(
           "DescribeRouteTables", {{"Filters", Json::array({{{"Name", "vpc-id"}, {"Values", {scene_.vpc}}}})}},
           "RouteTables"))
    for (const auto& r : t["Routes"])
      if (r.contains("NatGatewayId") && r.value("DestinationCidrBlock", "") != "0.0.0.0/0")
        for (size_t i = 0; i < scene_.nats.size(); ++i)
          if (scene_.nats[i].id == r["NatGatewayId"]) removable.push_back({r["DestinationCidrBlock"], t["RouteTableId"], i});
  ASSERT_FALSE(removable.empty());

  ASSERT_EQ(run().status, 0) << logs();
  config_["id"] = kAzAffinity;
  writeConfig();
  ASSERT_EQ(run().status, 0) << logs();
  ASSERT_EQ(run({"--revert"}).status, 0) << logs();
  for (const auto& n : scene_.nats) ASSERT_FALSE(standing().count(n.id)) << "stands again under a new id: " << n.id;
  config_["id"] = kPrepare;
  writeConfig();
  const ProgramRun clean = run({"--cleanup"});
  ASSERT_EQ(clean.status, 0) << all(clean);
  ASSERT_EQ(standingOn(1), "") << "the merged-away NAT gateway of zone a is deleted";

  const Json aws = testing::awsState(scene_);
  const ProgramRun back = run({"--revert"});
  EXPECT_EQ(back.status, 1) << all(back);
  EXPECT_EQ(testing::awsState(scene_), aws);
  const std::string line = lineWith(back.err, "; the NAT routes its step 2 removed stay removed");
  const std::string head = "; the NAT routes its step 2 removed stay removed (add them again by hand where they are wanted): ";
  ASSERT_NE(line.find(head), std::string::npos) << back.err;
  const std::string routes = line.substr(line.find(head) + head.size());
  for (const auto& r : removable) {
    SCOPED_TRACE(r.destination + " in " + r.table);
    const std::string now = standingOn(r.nat);
    const std::string expected =
        now.empty() ? r.destination + " to " + standingOn(0) + " in " + r.table +
                          " (the NAT gateway kept in us-east-1a; the one it went to no longer stands)"
                    : r.destination + " to " + now + " in " + r.table;
    EXPECT_NE(routes.find(expected), std::string::npos) << routes;
  }
  // No id of a NAT gateway that no longer stands.
  const std::regex natId("nat-[0-9a-f]+");
  for (auto it = std::sregex_iterator(routes.begin(), routes.end(), natId); it != std::sregex_iterator(); ++it)
    EXPECT_TRUE(standing().count(it->str())) << it->str() << " in " << routes;
}

const std::string kKeepOne = "keep_one_exitgate_per_az";
const std::string kDenied =
    "<Response><Errors><Error><Code>UnauthorizedOperation</Code><Message>You are not authorized to perform this "
    "operation.</Message></Error></Errors><RequestID>r</RequestID></Response>";

class HandChangeRerun : public HandChangeKeepOne {
 protected:
  void deleteByHand(size_t i) { ec2()->call("DeleteNatGateway", {{"NatGatewayId", scene_.nats.at(i).id}}); }
  ProgramRun runWaiting(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"--yaml_file", yaml_, "--span_rating_table", root() + "/span.yaml"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto e = env();
    e["TRELMARK_AWS_WAITER_DELAY"] = "0.1";
    return testing::runProgram(testing::kTrelmarkBinary, args, root(), e);
  }
};

// Keep-one stopped part-way (its second zone's move refused), then a NAT
// gateway its record left the routes on, or its next move relies on,
// deleted, or replaced in place, by hand. The rerun looks before its first
// change: one gone or failed refuses it, changing nothing, naming the NAT
// gateway and the ways on; followed, each reaches its end. One pending is
// waited for, and the rerun ends as an uninterrupted run.
TEST_F(HandChangeRerun, KeepOnesRerunLooksAtTheNatGatewaysItsMovesRelyOn) {
  enum class Then { Recreate, Revert, Pending, Failed, TableGone };
  struct Case {
    size_t deleted;
    Then then;
    std::string role;
  };
  const std::vector<Case> cases = {
      {2, Then::Recreate, "kept in us-east-1b"},
      {3, Then::Recreate, "whose routes move next onto the one kept in us-east-1b"},
      {0, Then::Revert, "kept in us-east-1a"},
      {2, Then::Pending, ""},
      {2, Then::Failed, "kept in us-east-1b"},
      {3, Then::TableGone, ""},  // the table of NAT gateway 3, not the gateway, deleted
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("nat" + std::to_string(c.deleted) + " " + std::to_string(static_cast<int>(c.then)));
    reset();
    scene_ = testing::buildScene(testing::zoned({2e9, 1e9, 3e9, 4e9}, {0, 0, 1, 1}));
    configure({kKeepOne});
    const auto original = testing::natRoutes(scene_);
    testing::MotoServer::instance().injectReply("ReplaceRoute", 403, kDenied, 1, 2);
    ASSERT_EQ(run().status, 1) << logs();
    auto moved = testing::natRoutes(scene_);
    ASSERT_NE(moved, original) << "zone a merged";

    std::string now;
    if (c.then == Then::TableGone) {
      // Its subnets onto the VPC's main table, then the table deleted.
      const Json filters = Json::array({{{"Name", "vpc-id"}, {"Values", {scene_.vpc}}},
                                        {{"Name", "route.nat-gateway-id"}, {"Values", {scene_.nats[3].id}}}});
      const Json tables = ec2()->paginate("DescribeRouteTables", {{"Filters", filters}}, "RouteTables");
      ASSERT_EQ(tables.size(), 1u);
      for (const auto& a : tables[0]["Associations"]) ec2()->call("DisassociateRouteTable", {{"AssociationId", a["RouteTableAssociationId"]}});
      ec2()->call("DeleteRouteTable", {{"RouteTableId", tables[0]["RouteTableId"]}});
      const ProgramRun rerun = run();
      EXPECT_EQ(rerun.status, 0) << all(rerun);
      EXPECT_NE(testing::lastLine(rerun.out).find("; route table " + tables[0]["RouteTableId"].get<std::string>() +
                                                  " (private3) skipped: it no longer stands, none of its routes moved"),
                std::string::npos)
          << rerun.out;
      EXPECT_NE(rerun.err.find("  route table " + tables[0]["RouteTableId"].get<std::string>() +
                               " (private3) that the run backed up no longer stands in " + scene_.vpc +
                               ": the rerun moves none of its routes; its subnets are now on "),
                std::string::npos)
          << rerun.err;
      continue;
    }
    deleteByHand(c.deleted);
    if (c.then == Then::Pending) testing::MotoServer::instance().setNatLinger(2);
    if (c.then == Then::Failed) testing::MotoServer::instance().failNextNatGateway("Gateway.NotAttached", "gone");
    if (c.then == Then::Pending || c.then == Then::Failed) now = putInPlace(c.deleted);
    const Json aws = testing::awsState(scene_);
    const ProgramRun rerun = runWaiting();
    testing::MotoServer::instance().setNatLinger(0);
    if (c.then == Then::Pending) {
      EXPECT_EQ(rerun.status, 0) << all(rerun);
      EXPECT_NE(all(rerun).find("- Wait for NAT gateway(s) ['" + now + "'], still pending, to become available"),
                std::string::npos)
          << all(rerun);
      for (const auto& [table, targets] : testing::natRoutes(scene_))
        EXPECT_FALSE(targets.count(scene_.nats[3].id)) << table << " still on the merged-away one";
      // The kept one's own table stays on the deleted id: the last line
      // names each of its routes, with the one that stands in its place.
      const testing::SceneNat& gone = scene_.nats[c.deleted];
      const std::vector<std::string> own = testing::tablesRoutingTo(scene_, gone.id);
      ASSERT_FALSE(own.empty());
      EXPECT_NE(testing::lastLine(rerun.out)
                    .find("; route table " + own[0] + " (private2) routes 0.0.0.0/0 to NAT gateway " + gone.id +
                          ", which does not stand (NAT gateway " + now + " stands in its place in " + gone.subnet +
                          " on " + gone.ip + "): move the route onto it"),
                std::string::npos)
          << rerun.out;
      continue;
    }
    EXPECT_EQ(rerun.status, 1) << all(rerun);
    EXPECT_EQ(testing::awsState(scene_), aws);
    const testing::SceneNat& gone = scene_.nats[c.deleted];
    const std::string line = lineWith(rerun.err, "**Error** NAT gateway " + gone.id);
    EXPECT_NE(line.find("NAT gateway " + gone.id + " (" + gone.ip + ") in " + gone.subnet + ", " + c.role + ", " +
                        (c.then == Then::Failed ? "is in place as " + now + ", which ended failed" : "no longer stands")),
              std::string::npos)
        << rerun.err;
    EXPECT_NE(line.find("; the rerun changes nothing: re-create each in its subnet on its address, with the routes "
                        "that name it on it, then run again: trelmark --yaml_file " +
                        yaml_ + "; or revert, which moves the merged routes back: trelmark --yaml_file " + yaml_ +
                        " --revert"),
              std::string::npos)
        << line;
    if (c.then == Then::Failed) continue;

    if (c.then == Then::Revert) {
      const ProgramRun back = run({"--revert"});
      EXPECT_EQ(back.status, 0) << all(back);
      for (const auto& [table, targets] : original) {
        if (targets.count(scene_.nats[1].id)) {
          EXPECT_EQ(testing::natRoutes(scene_).at(table), targets) << table;
        }
      }
      continue;
    }
    now = putInPlace(c.deleted, true);
    const ProgramRun followed = run();
    EXPECT_EQ(followed.status, 0) << all(followed);
    // Every route on a NAT gateway kept in its zone: none on a merged-away
    // one (the re-created one too), none on nothing.
    const Ids kept = c.deleted == 2 ? Ids{scene_.nats[0].id, now} : Ids{scene_.nats[0].id, scene_.nats[2].id};
    for (const auto& [table, targets] : testing::natRoutes(scene_))
      for (const auto& target : targets) EXPECT_TRUE(kept.count(target)) << table << " on " << target;
  }
}

// The preparation stopped in its merge step, then a NAT gateway step one
// recorded deleted by hand: the rerun refuses before any change, naming it
// and the ways on; followed, the rerun ends 0.
TEST_F(HandChangeRerun, ThePreparationsRerunLooksAtTheNatGatewaysStepOneRecorded) {
  reset();
  scene_ = testing::buildAzScene({{"a", "a", "b"}, {"a", "b"}, {}});
  configure({kPrepare});
  config_["vpc"]["eips"] = Json::array();
  writeConfig();
  testing::MotoServer::instance().injectReply("ReplaceRoute", 403, kDenied, 1, 0);
  ASSERT_EQ(run().status, 1) << logs();
  deleteByHand(0);
  const Json aws = testing::awsState(scene_);
  const ProgramRun rerun = runWaiting();
  EXPECT_EQ(rerun.status, 1) << all(rerun);
  EXPECT_EQ(testing::awsState(scene_), aws);
  const testing::SceneNat& gone = scene_.nats[0];
  EXPECT_NE(rerun.err.find("**Error** NAT gateway " + gone.id + " (" + gone.ip + ") in " + gone.subnet +
                           " no longer stands: step one recorded it, and the steps left take their NAT gateways from "
                           "what stands; the rerun changes nothing: re-create each in its subnet on its address, with "
                           "the routes that name it on it, then run again: trelmark --yaml_file " +
                           yaml_ + "; or revert what the steps did: trelmark --yaml_file " + yaml_ + " --revert"),
            std::string::npos)
      << rerun.err;
  const std::string now = putInPlace(0, true);
  const ProgramRun followed = run();
  EXPECT_EQ(followed.status, 0) << all(followed);
  for (const auto& [table, targets] : testing::natRoutes(scene_)) EXPECT_FALSE(targets.count(scene_.nats[1].id)) << table;
}

}  // namespace
}  // namespace trelmark
