// The merging modes (keep_one_exitgate_per_az, prepare_exitgate_az_affinity)
// after an operator changed the VPC by hand between two commands, and the
// first run of a mode on a VPC with no NAT gateway, through the built
// trelmark program against the AWS test peer and the test controller: every
// line names what stands now, never a NAT gateway that no longer exists.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <set>
#include <thread>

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
  // Zone a with two NAT gateways, zone b with one, zone c with none: the
  // preparation merges zone a's, and the one merged away lends its address
  // to a spoke gateway in zone c.
  void seedMergingScene() {
    reset();
    scene_ = testing::buildAzScene({{"a", "a", "b"}, {"a", "b"}, {}});
    testing::MotoServer::instance().setEipQuota(12);
    configure({kPrepare});
    config_["vpc"]["eips"] = Json::array();
    writeConfig();
  }
  // Zones a and b with a NAT gateway each, zone c with private subnets and
  // none: the preparation places a virtual NAT gateway there, on the first
  // address of vpc.eips; `spares` Elastic IPs that nothing holds.
  void seedVirtualScene(const Json& eips, int spares) {
    reset();
    scene_ = testing::buildAzScene({{"a", "b"}, {"a", "b", "c"}, {"c"}, 1, spares});
    configure({kPrepare});
    config_["vpc"]["eips"] = eips;
    writeConfig();
  }
  // Zone a with two NAT gateways, zone b with one, zone c with private
  // subnets and none: prepared (the one merged away in zone a lends its
  // address to a virtual NAT gateway in zone c), the zone-affine replace
  // configured.
  void seedPreparedLenderScene() {
    reset();
    scene_ = testing::buildAzScene({{"a", "a", "b"}, {"a", "b", "c"}, {"c"}});
    configure({kPrepare});
    config_["vpc"]["eips"] = Json::array();
    writeConfig();
    ASSERT_EQ(run().status, 0) << logs();
    config_["id"] = kAzAffinity;
    writeConfig();
  }
  // The allocation of spare Elastic IP j.
  std::string spareAllocation(int j) const {
    for (const auto& [id, name] : scene_.names)
      if (name == "spare" + std::to_string(j)) return id;
    return "";
  }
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
  seedMergingScene();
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

// The preparation looks at every address of vpc.eips before its first
// change, in one listing: one the account does not hold, or that something
// holds, refuses it (its dry run too), naming the address, the key and the
// fix; nothing changes. An address the account holds and nothing holds goes
// on the virtual NAT gateway.
TEST_F(HandChangeKeepOne, ThePreparationRefusesAnAddressOfVpcEipsNoSpokeCanStandOn) {
  seedVirtualScene(Json::array(), 1);
  struct Case {
    std::string eip, says;
    bool dry;
  };
  const std::string fix =
      "**Error** nothing was changed: put in vpc.eips only Elastic IPs that the account holds "
      "and nothing holds (allocate one where none is free), then run again: trelmark --yaml_file ";
  const std::vector<Case> cases = {
      {"198.51.100.7", "is not one this account holds in us-east-1", false},
      {"198.51.100.7", "is not one this account holds in us-east-1", true},
      {scene_.nats[0].ip, "is held by NAT gateway " + scene_.nats[0].id + " in " + scene_.nats[0].subnet, false},
  };
  const Json aws = testing::awsState(scene_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.eip + (c.dry ? " dry run" : ""));
    config_["vpc"]["eips"] = Json::array({c.eip});
    writeConfig();
    const ProgramRun r = c.dry ? run({"--dry_run"}) : run();
    EXPECT_EQ(r.status, 1) << all(r);
    EXPECT_NE(r.err.find("**Error** Elastic IP " + c.eip + " of vpc.eips " + c.says +
                         ", so no spoke gateway can stand on it\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find(fix + yaml_ + "\n"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find((c.dry ? "\ndry run failed for " : "\nrun failed for ") + scene_.vpc), std::string::npos)
        << r.out;
    EXPECT_EQ(testing::awsState(scene_), aws);
    EXPECT_TRUE(testing::backupKeys(scene_).empty());
  }
  const std::string spare = testing::spareIps(scene_).at(0);
  config_["vpc"]["eips"] = Json::array({spare});
  writeConfig();
  ASSERT_EQ(run().status, 0) << logs();
  EXPECT_NE(logs().find("- Add nat-virtual-1 (" + spare + ") in "), std::string::npos) << logs();
}

const std::string kKeepOne = "keep_one_exitgate_per_az";
const std::string kDenied =
    "<Response><Errors><Error><Code>UnauthorizedOperation</Code><Message>You are not authorized to perform this "
    "operation.</Message></Error></Errors><RequestID>r</RequestID></Response>";

class HandChangeRerun : public HandChangeKeepOne {
 protected:
  void deleteByHand(size_t i) { ec2()->call("DeleteNatGateway", {{"NatGatewayId", scene_.nats.at(i).id}}); }
  // `pending`: a NAT gateway kept pending until the run says it waits for
  // it, however slow the machine.
  ProgramRun runWaiting(std::vector<std::string> extra = {}, const std::string& pending = "") {
    std::vector<std::string> args{"--yaml_file", yaml_, "--span_rating_table", root() + "/span.yaml"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto e = env();
    e["TRELMARK_AWS_WAITER_DELAY"] = "0.1";
    if (pending.empty()) return testing::runProgram(testing::kTrelmarkBinary, args, root(), e);
    return testing::runProgramSaying(testing::kTrelmarkBinary, args, root(), e,
                                     "- Wait for NAT gateway(s) ['" + pending + "'], still pending",
                                     [] { testing::MotoServer::instance().endNatLingers(); });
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
    if (c.then == Then::Pending) testing::MotoServer::instance().setNatLinger(120);
    if (c.then == Then::Failed) testing::MotoServer::instance().failNextNatGateway("Gateway.NotAttached", "gone");
    if (c.then == Then::Pending || c.then == Then::Failed) now = putInPlace(c.deleted);
    const Json aws = testing::awsState(scene_);
    const ProgramRun rerun = runWaiting({}, c.then == Then::Pending ? now : "");
    testing::MotoServer::instance().setNatLinger(0);
    if (c.then == Then::Pending) {
      // Its moves done, the kept one's own table stays on the deleted id,
      // which carries nothing: the closing look ends it 1 (below).
      EXPECT_EQ(rerun.status, 1) << all(rerun);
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
      EXPECT_NE(lineWith(rerun.err, "**Error** the egress of " + scene_.vpc + " is not carried: ")
                    .find("route table " + own[0] + " (private2) routes 0.0.0.0/0 to NAT gateway " + gone.id +
                          ", which does not stand, and nothing carries its egress"),
                std::string::npos)
          << rerun.err;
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
      // The merged routes go back; the kept one's own table stays on the
      // NAT gateway deleted by hand: the closing look names it, status 1.
      const ProgramRun back = run({"--revert"});
      EXPECT_EQ(back.status, 1) << all(back);
      EXPECT_NE(lineWith(back.err, "**Error** the egress of " + scene_.vpc + " is not carried: ")
                    .find(" routes 0.0.0.0/0 to NAT gateway " + scene_.nats[0].id + ", which does not stand"),
                std::string::npos)
          << back.err;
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

// The preparation stopped at a route move of its merge step, then a hand
// change. A NAT gateway step one recorded deleted: the rerun refuses before
// any change, naming it and the ways on; followed, the rerun ends 0. The
// route table the move was due on replaced by a copy (its subnets moved onto
// a new table routed to the NAT gateway kept in the zone, the table deleted):
// the rerun sends nothing to the deleted table, names it, ends 0, and so
// does the revert after it.
TEST_F(HandChangeRerun, ThePreparationsRerunLooksAtWhatStepOneRecordedAndTheTablesItBackedUp) {
  enum class Change { NatDeleted, TableReplaced };
  for (const Change change : {Change::NatDeleted, Change::TableReplaced}) {
    SCOPED_TRACE(change == Change::NatDeleted ? "NAT gateway deleted" : "table replaced");
    reset();
    scene_ = testing::buildAzScene({{"a", "a", "b"}, {"a", "b"}, {}});
    configure({kPrepare});
    config_["vpc"]["eips"] = Json::array();
    writeConfig();
    testing::MotoServer::instance().injectReply("ReplaceRoute", 403, kDenied, 1, 0);
    ASSERT_EQ(run().status, 1) << logs();
    if (change == Change::NatDeleted) {
      deleteByHand(0);
      const Json aws = testing::awsState(scene_);
      const ProgramRun rerun = runWaiting();
      EXPECT_EQ(rerun.status, 1) << all(rerun);
      EXPECT_EQ(testing::awsState(scene_), aws);
      const testing::SceneNat& gone = scene_.nats[0];
      EXPECT_NE(rerun.err.find("**Error** NAT gateway " + gone.id + " (" + gone.ip + ") in " + gone.subnet +
                               " no longer stands: step one recorded it, and the steps left take their NAT gateways "
                               "from what stands; the rerun changes nothing: re-create each in its subnet on its "
                               "address, with the routes that name it on it, then run again: trelmark --yaml_file " +
                               yaml_ + "; or revert what the steps did: trelmark --yaml_file " + yaml_ + " --revert"),
                std::string::npos)
          << rerun.err;
      putInPlace(0, true);
      const ProgramRun followed = run();
      EXPECT_EQ(followed.status, 0) << all(followed);
      for (const auto& [table, targets] : testing::natRoutes(scene_))
        EXPECT_FALSE(targets.count(scene_.nats[1].id)) << table;
      continue;
    }
    // The table of the refused move, replaced by a copy routed to the NAT
    // gateway the move was for, as an infrastructure-as-code apply does.
    const Json moves = testing::MotoServer::instance().requests("ReplaceRoute");
    ASSERT_FALSE(moves.empty());
    const std::string old = moves.back()["params"]["RouteTableId"];
    const std::string kept = moves.back()["params"]["NatGatewayId"];
    const Json tables = ec2()->paginate("DescribeRouteTables", {{"RouteTableIds", {old}}}, "RouteTables");
    std::string name = "None";
    for (const auto& tag : tables[0].value("Tags", Json::array()))
      if (tag["Key"] == "Name") name = tag["Value"];
    const std::string copy =
        ec2()->call("CreateRouteTable", {{"VpcId", scene_.vpc}}).at("RouteTable").at("RouteTableId");
    ec2()->call("CreateRoute", {{"RouteTableId", copy},
                                {"DestinationCidrBlock", "0.0.0.0/0"},
                                {"NatGatewayId", kept}});
    for (const auto& a : tables[0]["Associations"])
      ec2()->call("ReplaceRouteTableAssociation", {{"AssociationId", a["RouteTableAssociationId"]}, {"RouteTableId", copy}});
    ec2()->call("DeleteRouteTable", {{"RouteTableId", old}});
    const size_t before = testing::MotoServer::instance().requests().size();
    const ProgramRun rerun = runWaiting();
    EXPECT_EQ(rerun.status, 0) << all(rerun);
    const Json sent = testing::MotoServer::instance().requests();
    for (size_t k = before; k < sent.size(); ++k)
      EXPECT_EQ(sent[k]["params"].dump().find(old), std::string::npos) << sent[k].dump();
    EXPECT_NE(rerun.err.find("  route table " + old + " (" + name + ") that the run backed up no longer stands in " +
                             scene_.vpc + ": the rerun moves none of its routes; its subnets are now on " + copy),
              std::string::npos)
        << rerun.err;
    EXPECT_NE(testing::lastLine(rerun.out).find("; route table " + old + " (" + name +
                                                ") skipped: it no longer stands, none of its routes moved"),
              std::string::npos)
        << rerun.out;
    const ProgramRun back = run({"--revert"});
    EXPECT_EQ(back.status, 0) << all(back);
    EXPECT_NE(testing::lastLine(back.out).find("; route table " + old + " (" + name + ") skipped: it no longer stands"),
              std::string::npos)
        << back.out;
    // The shared table: the clone of the other zone, made of it, has nothing
    // to go back to.
    if (name == "private") {
      EXPECT_NE(back.err.find("  route table " + old + " that clone "), std::string::npos) << back.err;
    }
  }
}

// The zone-affine replace stopped by --cmdcnt 2; the operator deletes the NAT
// gateway it deletes next (the rerun is refused), re-creates it on its
// subnet and address with its routes; the rerun takes it and is killed in
// its deletion wait; the next rerun ends 0. Each deletion record names the
// NAT gateway whose backup the folder holds. A folder as an earlier version
// left it (that deletion recorded under the original id) and with a backup
// lost reverts whole: its record is put right, the lost backup made again.
// A deletion no discovery record places and without a backup refuses the
// revert before any change, naming the way on.
TEST_F(HandChangeRerun, TheZoneAffineReplacesRevertFindsTheBackupOfEveryDeletion) {
  seedMergingScene();
  ASSERT_EQ(run().status, 0) << logs();
  config_["id"] = kAzAffinity;
  writeConfig();
  ASSERT_EQ(run({"--cmdcnt", "2"}).status, 0) << logs();
  size_t next = scene_.nats.size();
  for (size_t i = 0; i < scene_.nats.size(); ++i)
    if (scene_.nats[i].ip == record(2).value("eip", "")) next = i;
  ASSERT_LT(next, scene_.nats.size()) << record(2);
  deleteByHand(next);
  const ProgramRun refused = runWaiting();
  ASSERT_EQ(refused.status, 1) << all(refused);
  EXPECT_NE(refused.err.find("which the rerun deletes next, no longer stands"), std::string::npos) << refused.err;
  const std::string now = putInPlace(next, true);

  testing::MotoServer::instance().setNatLinger(2);
  auto e = env();
  e["TRELMARK_AWS_WAITER_DELAY"] = "0.1";
  const pid_t pid = testing::startProgram(
      testing::kTrelmarkBinary, {"--yaml_file", yaml_, "--span_rating_table", root() + "/span.yaml"}, root(), e);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (testing::mainLogOf(root()).find(now + " to be deleted") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ::kill(pid, SIGKILL);
  testing::finishProgram(pid, root());
  testing::MotoServer::instance().setNatLinger(0);
  const ProgramRun finished = runWaiting();
  ASSERT_EQ(finished.status, 0) << all(finished);

  const std::string mementos = folder() + "/" + MementoHistory::FILE_NAME;
  Json stored = Json::parse(readFile(mementos));
  std::vector<std::string> deleted;
  for (const auto& r : stored.at("mementos"))
    if (r.at("kind") == ExitGateDeleteV2Memento::KIND) deleted.push_back(r.at("attributes").at("nat_gw_id"));
  ASSERT_EQ(deleted.size(), 3u);
  for (const auto& id : deleted) EXPECT_TRUE(pathExists(folder() + "/nat/" + id + ".txt")) << id << " has no backup";
  ASSERT_NE(std::find(deleted.begin(), deleted.end(), now), deleted.end()) << "the re-created one is the one deleted";

  // As an earlier version left it, the first backup lost, and a deletion no
  // discovery record places.
  const std::string unplaced = "nat-0123456789abcdef0";
  const auto renamed = [&](const std::string& from, const std::string& to) {
    for (auto& r : stored["mementos"])
      if (r["attributes"].value("nat_gw_id", "") == from) r["attributes"]["nat_gw_id"] = to;
    writeFileAtomic(mementos, stored.dump(2));
  };
  renamed(now, scene_.nats[next].id);
  // Lost from the folder and from its S3 copy, which a run fetches it from.
  const std::string lost = deleted.front() == now ? deleted[1] : deleted.front();
  std::filesystem::remove(folder() + "/nat/" + lost + ".txt");
  const auto s3 = testing::motoClient("s3");
  for (const auto& o : s3->paginate("ListObjectsV2", {{"Bucket", scene_.bucket}}, "Contents"))
    if (o["Key"].get<std::string>().ends_with("/nat/" + lost + ".txt"))
      s3->call("DeleteObject", {{"Bucket", scene_.bucket}, {"Key", o["Key"]}});
  const std::string other = deleted[2] == now || deleted[2] == lost ? deleted[1] : deleted[2];
  std::filesystem::rename(folder() + "/nat/" + other + ".txt", root() + "/kept.txt");
  renamed(other, unplaced);
  const Json aws = testing::awsState(scene_);
  const Json spokes = testing::controllerState(controller_);
  const ProgramRun stopped = run({"--revert"});
  EXPECT_EQ(stopped.status, 1) << all(stopped);
  EXPECT_EQ(testing::awsState(scene_), aws);
  EXPECT_EQ(testing::controllerState(controller_), spokes);
  EXPECT_NE(stopped.err.find("**Error** NAT gateway " + unplaced + ", which the run deleted, has no backup (" + folder() +
                             "/nat/" + unplaced + ".txt) and no discovery record says where it stood, so the revert "
                             "changes nothing: put its backup back there (from another copy of the folder), then "
                             "revert: trelmark --yaml_file " + yaml_ + " --revert"),
            std::string::npos)
      << stopped.err;

  renamed(unplaced, other);
  std::filesystem::rename(root() + "/kept.txt", folder() + "/nat/" + other + ".txt");
  const ProgramRun back = run({"--revert"});
  EXPECT_EQ(back.status, 0) << all(back);
  const testing::SceneNat& n = scene_.nats[next];
  EXPECT_NE(back.out.find("- NAT gateway " + n.id + " (" + n.ip + ") in " + n.subnet +
                          " was replaced in place by NAT gateway " + now + " before the run deleted it"),
            std::string::npos)
      << back.out;
  EXPECT_NE(back.out.find(", which the run deleted, has no backup: the revert makes one"), std::string::npos) << back.out;
  for (size_t i = 0; i < scene_.nats.size(); ++i) EXPECT_NE(standingOn(i), "") << "nothing back on " << scene_.nats[i].ip;
  EXPECT_TRUE(controller_.gateways().empty());
}

// The AZ-affinity replace finished on the preparation's records (zone c
// has no NAT gateway: the one merged away in zone a lends its address to a
// spoke gateway there); the operator deleted that HA spoke gateway and
// released its address. The rerun stops before any change, naming the
// address; the revert it names brings the lending NAT gateway back on a new
// address.
TEST_F(HandChangeRerun, TheAzAffinityRerunRefusesToDeployAgainOnAReleasedAddress) {
  seedMergingScene();
  ASSERT_EQ(run().status, 0) << logs();
  config_["id"] = kAzAffinity;
  writeConfig();
  ASSERT_EQ(run().status, 0) << logs();
  const testing::SceneNat& lender = scene_.nats[1];
  std::string ha;
  for (const auto& g : controller_.gateways())
    if (g.public_ip == lender.ip) ha = g.name;
  ASSERT_FALSE(ha.empty());
  ASSERT_EQ(controller_.operate("delete_multicloud_gateway", {{"gw_name", ha}}).value("return", false), true);
  ec2()->call("ReleaseAddress", {{"AllocationId", lender.allocation}});
  const Json aws = testing::awsState(scene_);
  const size_t spokes = controller_.gateways().size();

  const ProgramRun rerun = runWaiting();
  EXPECT_EQ(rerun.status, 1) << all(rerun);
  EXPECT_NE(rerun.err.find("**Error** Elastic IP " + lender.ip + ", on which the rerun deploys the HA spoke gateway " +
                           ha + " again, was released since the run: the account no longer holds it"),
            std::string::npos)
      << rerun.err;
  EXPECT_EQ(testing::awsState(scene_), aws);
  EXPECT_EQ(controller_.gateways().size(), spokes);

  const ProgramRun back = runWaiting({"--revert"});
  EXPECT_EQ(back.status, 0) << all(back);
  EXPECT_NE(
      testing::lastLine(back.out).find("; Elastic IP " + lender.ip + " (" + lender.allocation + ") of NAT gateway "),
      std::string::npos)
      << back.out;
}

// The preparation placed a virtual NAT gateway on an address of vpc.eips that
// the account no longer holds (a folder of an earlier version, which took the
// addresses as given). The zone-affine replace, on a first run or on a rerun
// after --cmdcnt 1, refuses before any change, names where the address came
// from and never says it was released since the run; the way it names (the
// replace's revert where it has steps, the preparation's revert, a held
// address in vpc.eips, the preparation again) reaches a finished replace.
TEST_F(HandChangeRerun, AVirtualNatGatewayOnAnAddressNotHeldNamesThePreparationsWayOn) {
  for (const bool rerun : {false, true}) {
    SCOPED_TRACE(rerun ? "rerun" : "first run");
    seedVirtualScene(Json::array(), 2);
    const auto original = testing::natRoutes(scene_);
    const std::vector<std::string> spares = testing::spareIps(scene_);
    config_["vpc"]["eips"] = Json::array({spares[0]});
    writeConfig();
    ASSERT_EQ(run().status, 0) << logs();
    config_["id"] = kAzAffinity;
    writeConfig();
    if (rerun) {
      ASSERT_EQ(run({"--cmdcnt", "1"}).status, 0) << logs();
    }
    ec2()->call("ReleaseAddress", {{"AllocationId", spareAllocation(0)}});
    const Json aws = testing::awsState(scene_);
    const size_t spokes = controller_.gateways().size();

    const ProgramRun refused = runWaiting();
    EXPECT_EQ(refused.status, 1) << all(refused);
    EXPECT_EQ(testing::awsState(scene_), aws);
    EXPECT_EQ(controller_.gateways().size(), spokes);
    const std::string word = rerun ? "rerun" : "run";
    EXPECT_NE(refused.err.find("**Error** Elastic IP " + spares[0] + ", on which the " + word +
                               " deploys an HA spoke gateway of " + config_["vpc"]["spoke_gw_name"].get<std::string>() +
                               ", is not one this account holds: it came from vpc.eips of " + kPrepare +
                               ", whose record places a spoke gateway on it\n"),
              std::string::npos)
        << refused.err;
    EXPECT_EQ(refused.err.find("released since the run"), std::string::npos) << refused.err;
    const std::string like = testing::otherModesCommand(yaml_, kPrepare);
    EXPECT_NE(refused.err.find("**Error** the " + word + " changes nothing: " +
                               (rerun ? "revert the run: trelmark --yaml_file " + yaml_ + " --revert, then r" : "r") +
                               "evert " + kPrepare + ": " + like +
                               ", adding --revert, put in its vpc.eips Elastic IPs that the "
                               "account holds and nothing holds, run it again: " +
                               like + ", then run this mode again: trelmark --yaml_file " + yaml_ + "\n"),
              std::string::npos)
        << refused.err;

    // The way named, followed.
    if (rerun) {
      ASSERT_EQ(runWaiting({"--revert"}).status, 0) << logs();
    }
    config_["id"] = kPrepare;
    writeConfig();
    const ProgramRun back = runWaiting({"--revert"});
    ASSERT_EQ(back.status, 0) << all(back);
    EXPECT_TRUE(record(0).is_null()) << record(0);
    // Undone whole: every table and route as before the preparation (the
    // replace's revert re-created its NAT gateway under a new id).
    if (!rerun) {
      EXPECT_EQ(testing::natRoutes(scene_), original);
    }
    config_["vpc"]["eips"] = Json::array({spares[1]});
    writeConfig();
    ASSERT_EQ(runWaiting().status, 0) << logs();
    config_["id"] = kAzAffinity;
    writeConfig();
    const ProgramRun followed = runWaiting();
    EXPECT_EQ(followed.status, 0) << all(followed);
    EXPECT_TRUE(standing().empty()) << "every NAT gateway replaced";
    EXPECT_EQ(gatewayIps().count(spares[1]), 1u);
  }

  // Held by the operator's network interface on a first run: the way is to
  // free it, and no revert of a run that changed nothing is named.
  seedVirtualScene(Json::array(), 1);
  const std::string spare = testing::spareIps(scene_).at(0);
  config_["vpc"]["eips"] = Json::array({spare});
  writeConfig();
  ASSERT_EQ(run().status, 0) << logs();
  config_["id"] = kAzAffinity;
  writeConfig();
  ASSERT_TRUE(testing::MotoServer::instance().holdAddress(spare, scene_.vpc, "10.30.250.0/24", "operator"));
  const ProgramRun held = runWaiting();
  EXPECT_EQ(held.status, 1) << all(held);
  EXPECT_NE(held.err.find("**Error** Elastic IP " + spare + ", on which the run deploys an HA spoke gateway of " +
                          config_["vpc"]["spoke_gw_name"].get<std::string>() + ", is held by network interface "),
            std::string::npos)
      << held.err;
  EXPECT_NE(held.err.find("**Error** the run changes nothing: free each Elastic IP held, then run again: trelmark "
                          "--yaml_file " + yaml_ + "\n"),
            std::string::npos)
      << held.err;
  testing::MotoServer::instance().releaseAddress(spare);
  const ProgramRun freed = runWaiting();
  EXPECT_EQ(freed.status, 0) << all(freed);
  EXPECT_EQ(gatewayIps().count(spare), 1u);
}

// The preparation, then the zone-affine replace stopped by --cmdcnt 1, then
// its revert killed while it waits for the NAT gateway it re-creates. The
// preparation's clean-up is refused before any change while the replace has
// steps recorded, naming the replace's revert; followed, the revert finishes
// and the clean-up goes on. After a finished replace, which deleted them, it
// goes on at once.
TEST_F(HandChangeRerun, ThePreparationsCleanupWaitsForTheZoneAffineReplaceRunOnItsRecord) {
  seedPreparedLenderScene();
  ASSERT_EQ(run({"--cmdcnt", "1"}).status, 0) << logs();

  testing::MotoServer::instance().setNatLinger(2);
  auto e = env();
  e["TRELMARK_AWS_WAITER_DELAY"] = "0.1";
  const pid_t pid = testing::startProgram(
      testing::kTrelmarkBinary, {"--yaml_file", yaml_, "--span_rating_table", root() + "/span.yaml", "--revert"},
      root(), e);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (testing::mainLogOf(root()).find("  Create NAT gateway ") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ::kill(pid, SIGKILL);
  testing::finishProgram(pid, root());
  testing::MotoServer::instance().setNatLinger(0);
  ASSERT_NE(testing::mainLogOf(root()).find("  Create NAT gateway "), std::string::npos) << logs();

  config_["id"] = kPrepare;
  writeConfig();
  const Json aws = testing::awsState(scene_);
  const ProgramRun clean = runWaiting({"--cleanup"});
  EXPECT_EQ(clean.status, 1) << all(clean);
  EXPECT_EQ(testing::awsState(scene_), aws);
  const std::string replace = testing::otherModesCommand(yaml_, kAzAffinity);
  const std::string line = lineWith(clean.err, "**Error** " + folder() + " holds the steps of " + kAzAffinity);
  EXPECT_NE(line.find(", which runs on the record of " + kPrepare + " and takes the NAT gateways "), std::string::npos)
      << clean.err;
  EXPECT_NE(line.find(" itself (its run deletes them, its revert re-creates them), so --cleanup deletes no NAT "
                      "gateway: revert that mode first: " +
                      replace + ", adding --revert, then clean up: trelmark --yaml_file " + yaml_ +
                      " --cleanup (a run of that mode that reaches its end: " + replace +
                      ", deletes them itself and leaves the clean-up none of them)"),
            std::string::npos)
      << line;
  EXPECT_NE(testing::lastLine(clean.out).find("cleanup failed for " + scene_.vpc), std::string::npos) << clean.out;

  config_["id"] = kAzAffinity;
  writeConfig();
  const ProgramRun back = runWaiting({"--revert"});
  ASSERT_EQ(back.status, 0) << all(back);
  config_["id"] = kPrepare;
  writeConfig();
  const ProgramRun cleaned = runWaiting({"--cleanup"});
  EXPECT_EQ(cleaned.status, 0) << all(cleaned);
  EXPECT_NE(testing::lastLine(cleaned.out).find("deleted 1 NAT gateway: "), std::string::npos) << cleaned.out;
  // Every route on a NAT gateway that stands; none left without a route.
  const Ids left = standing();
  EXPECT_EQ(left.size(), 2u);
  Ids used;
  for (const auto& [table, targets] : testing::natRoutes(scene_))
    for (const auto& target : targets) {
      EXPECT_TRUE(left.count(target)) << table << " on " << target;
      used.insert(target);
    }
  EXPECT_EQ(used, left);

  // A finished replace deleted them itself: nothing of its is left for the
  // clean-up, which goes on. The tables its spoke gateways carry are on
  // nothing the operator is to re-create, and the dry run says what the
  // clean-up says.
  seedPreparedLenderScene();
  ASSERT_EQ(run().status, 0) << logs();
  config_["id"] = kPrepare;
  writeConfig();
  const ProgramRun dry = runWaiting({"--cleanup", "--dry_run"});
  EXPECT_EQ(dry.status, 0) << all(dry);
  const ProgramRun after = runWaiting({"--cleanup"});
  EXPECT_EQ(after.status, 0) << all(after);
  const std::string last = testing::lastLine(after.out);
  const std::string said = ": no NAT gateway stands in " + scene_.vpc;
  ASSERT_NE(last.find("cleanup done for " + scene_.vpc + said), std::string::npos) << after.out;
  EXPECT_EQ(last.find("re-create it there, or move the route"), std::string::npos) << last;
  const std::string dryLine = lineWith(dry.out, "cleanup done for " + scene_.vpc);
  EXPECT_NE(dryLine.find(last.substr(last.find(said))), std::string::npos) << dryLine << "\n" << last;
}

}  // namespace
}  // namespace trelmark
