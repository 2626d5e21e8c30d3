// delete_exitgates_release_eips (alone and in the multi-account walk)
// stopped with --cmdcnt 1, a hand change on the AWS test peer, then the rerun
// and its revert through the built trelmark program: the rerun looks at what
// its next steps rely on before its first change, finishes the run's job or
// refuses naming what is gone and a way on, and that way on works when
// followed to its end.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "modes/mode_run.h"
#include "modes/scene.h"
#include "package/files.h"
#include "package/history.h"
#include "support/moto.h"
#include "support/test_support.h"

namespace trelmark {
namespace {

using testing::ProgramRun;

const std::string kMode = "delete_exitgates_release_eips";
// What a rerun says of the NAT gateway whose deletion its stopped run sent.
const std::string kOwnDeletion =
    ": the run deleted it and was stopped while it waited for the deletion; the run waits for it to end and records it";

aws::AwsClientPtr ec2() { return testing::motoClient("ec2"); }

// The VPC's NAT gateways in a state: id -> {subnet, public IP}.
std::map<std::string, std::pair<std::string, std::string>> natGateways(const std::string& vpc,
                                                                       const char* state = "available") {
  std::map<std::string, std::pair<std::string, std::string>> out;
  const Json filters =
      Json::array({Json{{"Name", "vpc-id"}, {"Values", {vpc}}}, Json{{"Name", "state"}, {"Values", {state}}}});
  for (const auto& g : ec2()->paginate("DescribeNatGateways", {{"Filter", filters}}, "NatGateways"))
    out[g["NatGatewayId"]] = {g["SubnetId"], g["NatGatewayAddresses"][0]["PublicIp"]};
  return out;
}

// Each table's default route, by the public IP of the NAT gateway it leads to.
std::map<std::string, std::string> defaultRouteIps(const testing::Scene& scene) {
  const auto nats = natGateways(scene.vpc);
  std::map<std::string, std::string> out;
  for (const auto& [table, target] : testing::routesTo(scene, "0.0.0.0/0"))
    out[table] = nats.count(target) ? nats.at(target).second : "gone: " + target;
  return out;
}

// Removes every object of the scene's S3 copy, as an operator might by hand.
void removeCopy(const testing::Scene& scene, const std::string& below = "") {
  auto s3 = testing::sceneClient(scene, "s3");
  const std::string prefix = "exitgate-backup/" + scene.account + "/" + scene.vpc + "/" + below;
  for (const auto& o : s3->paginate("ListObjectsV2", {{"Bucket", scene.bucket}, {"Prefix", prefix}}, "Contents"))
    s3->call("DeleteObject", {{"Bucket", scene.bucket}, {"Key", o["Key"]}});
}

// Starts trelmark with `args` in `root` and kills it (kill -9) once it says
// it waits for the deletion of NAT gateway `id` (which the peer keeps
// "deleting" for a while); returns once AWS has deleted it.
void killWhileItDeletes(const std::string& root, const std::vector<std::string>& args, const std::string& id) {
  auto& moto = testing::MotoServer::instance();
  moto.setNatLinger(3);
  auto env = testing::peerEnvironment();
  env["TRELMARK_AWS_WAITER_DELAY"] = "0.2";
  const pid_t pid = testing::startProgram(testing::kTrelmarkBinary, args, root, env);
  const auto until = [](const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  };
  // The program's standard output, as startProgram captures it.
  until([&] { return readFile(root + "/.stdout").find("waiting for " + id + " to be deleted") != std::string::npos; });
  ::kill(pid, SIGKILL);
  testing::finishProgram(pid, root);
  moto.setNatLinger(0);
  until([&] {
    const Json g = ec2()->call("DescribeNatGateways", {{"NatGatewayIds", {id}}})["NatGateways"];
    return !g.empty() && g[0].value("State", "") == "deleted";
  });
}

class HandChangedRelease : public ::testing::Test {
 protected:
  // Three NAT gateways: --cmdcnt 1 releases the first of the sized list onto
  // the second, which stays; the third is the one the rerun releases next.
  void SetUp() override {
    testing::MotoServer::instance().reset();
    testing::MotoServer::instance().setNatLinger(0);
    testing::clearRunFolders(root());
    scene_ = testing::buildScene(testing::SceneSpec{{3e9, 1e9, 2e9}});
    yaml_ = testing::writeSceneConfig(scene_, root(), kMode);
    routesBefore_ = defaultRouteIps(scene_);
    ProgramRun first = run({"--cmdcnt", "1"});
    ASSERT_EQ(first.status, 0) << first.out << first.err << log();
  }
  void TearDown() override { testing::MotoServer::instance().setNatLinger(0); }

  const std::string& root() const { return dir_.path(); }
  std::string folder() const { return testing::sceneVpcFolder(scene_, root()); }
  std::string log() const { return testing::mainLogOf(root()); }
  ProgramRun run(std::vector<std::string> extra = {}, const std::map<std::string, std::string>& more = {}) {
    std::vector<std::string> args{"--yaml_file", yaml_};
    args.insert(args.end(), extra.begin(), extra.end());
    auto env = testing::peerEnvironment();
    for (const auto& [k, v] : more) env[k] = v;
    return testing::runProgram(testing::kTrelmarkBinary, args, root(), env);
  }
  Json record(size_t i) const {
    CommandHistory::init(folder(), scene_.vpc, "v2");
    return CommandHistory::get_discovered_exitgates()[i];
  }
  std::string allocationOf(const std::string& ip) const {
    for (const auto& n : scene_.nats)
      if (n.ip == ip) return n.allocation;
    return "";
  }
  // After a revert: every NAT gateway stands again on its subnet and address,
  // every table's default route on its own one.
  void expectAllBack() {
    std::multiset<std::pair<std::string, std::string>> standing, original;
    for (const auto& [id, at] : natGateways(scene_.vpc)) standing.insert(at);
    for (const auto& n : scene_.nats) original.insert({n.subnet, n.ip});
    EXPECT_EQ(standing, original);
    EXPECT_EQ(defaultRouteIps(scene_), routesBefore_);
  }
  // The way back followed to its end: --revert ends 0 and everything is back
  // but `goneTable`, a table that no longer stands or that the run never saw.
  void revertToTheStart(const std::string& goneTable = "", const std::map<std::string, std::string>& more = {}) {
    ProgramRun back = run({"--revert"}, more);
    ASSERT_EQ(back.status, 0) << back.out << back.err << log();
    routesBefore_.erase(goneTable);
    expectAllBack();
  }
  // The line of a look that finds no NAT gateway on a record's place.
  std::string notFoundAt(const std::string& subnet, const std::string& ip) const {
    return "NAT gateway not found in " + scene_.vpc + "/" + subnet + " with " + ip + "\n";
  }
  std::string cmd(const std::string& options = "") const { return "trelmark --yaml_file " + yaml_ + options; }

  testing::TempDir dir_;
  testing::Scene scene_;
  std::string yaml_;
  std::map<std::string, std::string> routesBefore_;
};

// The operator deletes the NAT gateway the rerun releases next. The rerun
// still moves its routes to the one that stays and records its deletion with
// a backup made from the discovery record, saying so; every revert then
// brings it back on its subnet and address: after nothing more, after the
// operator re-created it there (still pending when the revert starts), and
// for a folder of an earlier version (its deletion recorded without backup).
TEST_F(HandChangedRelease, TheNextNatGatewayDeletedByHandComesBackAtEveryRevert) {
  std::string id, subnet, ip, backup;
  struct Case {
    const char* name;
    std::function<void()> beforeRevert;
  };
  const std::vector<Case> cases{
      {"nothing more", [] {}},
      {"re-created on its subnet and address, pending",
       [&] {
         testing::MotoServer::instance().setNatLinger(2);
         ec2()->call("CreateNatGateway", {{"SubnetId", subnet}, {"AllocationId", allocationOf(ip)}});
       }},
      {"a folder of an earlier version: the deletion recorded without backup",
       [&] {
         std::filesystem::remove(backup);
         removeCopy(scene_, "nat/");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (&c != &cases.front()) SetUp();
    const Json next = record(2);
    id = next["nat_gw_id"], subnet = next["subnet_id"], ip = next["eip"];
    backup = folder() + "/nat/" + id + ".txt";
    ec2()->call("DeleteNatGateway", {{"NatGatewayId", id}});
    ProgramRun rerun = run();
    ASSERT_EQ(rerun.status, 0) << rerun.out << rerun.err << log();
    // None stands on its place: the rerun's look says so.
    EXPECT_NE(rerun.out.find(notFoundAt(subnet, ip)), std::string::npos) << rerun.out;
    EXPECT_NE(log().find("- NAT gateway " + id + " (" + ip + ") in " + subnet +
                         " no longer stands: the run still moves the routes left on it to " + record(1)["nat_gw_id"].get<std::string>() +
                         " and records its deletion with a backup that a revert re-creates it from, in " + subnet +
                         " on " + ip + " (" + allocationOf(ip) + ")"),
              std::string::npos)
        << log();
    EXPECT_NE(testing::lastLine(rerun.out)
                  .find("; NAT gateway " + id + " (" + ip + ") in " + subnet +
                        " no longer stood when the run came to it: the routes left on it moved to " +
                        record(1)["nat_gw_id"].get<std::string>() + ", and " + cmd(" --revert") +
                        " re-creates it in " + subnet + " on " + ip),
              std::string::npos)
        << rerun.out;
    EXPECT_TRUE(pathExists(backup));
    EXPECT_EQ(natGateways(scene_.vpc).size(), 1u);

    c.beforeRevert();
    const auto mark = log().size();
    ProgramRun back = run({"--revert"}, {{"TRELMARK_AWS_WAITER_DELAY", "0.25"}});
    ASSERT_EQ(back.status, 0) << back.out << back.err << log().substr(mark);
    EXPECT_EQ(log().find("no backup found", mark), std::string::npos) << log().substr(mark);
    expectAllBack();
  }
}

// The run killed (kill -9) while it waits for the deletion of the NAT
// gateway it releases, with no hand change: the rerun finishes that deletion
// as an uninterrupted run would, in the run's words (never as a NAT gateway
// deleted by hand), and the revert brings every NAT gateway back.
TEST_F(HandChangedRelease, ARunKilledInItsOwnDeletionWaitFinishesItOnTheRerun) {
  const Json next = record(2);
  const std::string id = next["nat_gw_id"], subnet = next["subnet_id"], ip = next["eip"];
  killWhileItDeletes(root(), {"--yaml_file", yaml_}, id);
  ProgramRun rerun = run();
  ASSERT_EQ(rerun.status, 0) << rerun.out << rerun.err;
  const std::string& said = rerun.out;
  EXPECT_NE(said.find("- NAT gateway " + id + " (" + ip + ") in " + subnet + kOwnDeletion), std::string::npos) << said;
  EXPECT_EQ(said.find("no longer stand"), std::string::npos) << said;
  EXPECT_EQ(natGateways(scene_.vpc).size(), 1u);
  revertToTheStart();
}

// The operator deletes the NAT gateway the rerun releases next and releases
// its Elastic IP: the rerun records it from AWS's listing of the deleted
// gateway and says the revert brings it back on a new address, which the
// revert does, naming both addresses.
TEST_F(HandChangedRelease, TheNextNatGatewayDeletedAndItsAddressReleasedComesBackOnANewOne) {
  const Json next = record(2);
  const std::string subnet = next["subnet_id"], ip = next["eip"];
  ec2()->call("DeleteNatGateway", {{"NatGatewayId", next["nat_gw_id"]}});
  ec2()->call("ReleaseAddress", {{"AllocationId", allocationOf(ip)}});
  ProgramRun rerun = run();
  ASSERT_EQ(rerun.status, 0) << rerun.out << rerun.err << log();
  EXPECT_NE(testing::lastLine(rerun.out).find(" re-creates it in " + subnet +
                                              " on a new Elastic IP in place of the released " + ip),
            std::string::npos)
      << rerun.out;
  ProgramRun back = run({"--revert"});
  ASSERT_EQ(back.status, 0) << back.out << back.err << log();
  EXPECT_NE(testing::lastLine(back.out).find("Elastic IP " + ip + " (" + allocationOf(ip) + ") of NAT gateway " +
                                             next["nat_gw_id"].get<std::string>() + " was released after the run"),
            std::string::npos)
      << back.out;
  EXPECT_EQ(natGateways(scene_.vpc).size(), 3u);
}

// The operator deletes the NAT gateway the rerun releases next and puts a
// new one on its subnet and address, still pending when the rerun starts:
// its dry run says that the run waits for it and takes it; the rerun waits
// for it, then releases it as the recorded one (its routes to the one that
// stays, the new one deleted after its backup), and the revert brings it
// back.
TEST_F(HandChangedRelease, ANatGatewayPutInPlaceOfTheNextOneIsWaitedForAndReleased) {
  const Json next = record(2);
  const std::string subnet = next["subnet_id"], ip = next["eip"];
  ec2()->call("DeleteNatGateway", {{"NatGatewayId", next["nat_gw_id"]}});
  // Pending past the preview, until the run is seen waiting for it.
  testing::MotoServer::instance().setNatLinger(120);
  const std::string theirs = ec2()->call("CreateNatGateway", {{"SubnetId", subnet}, {"AllocationId", allocationOf(ip)}})
                                 ["NatGateway"]["NatGatewayId"];
  // The preview says what the run does: it waits for it and takes it.
  const Json before = testing::awsState(scene_);
  ProgramRun preview = run({"--dry_run"});
  ASSERT_EQ(preview.status, 0) << preview.out << preview.err << log();
  EXPECT_NE(preview.out.find("- NAT gateway " + next["nat_gw_id"].get<std::string>() + " (" + ip + ") in " + subnet +
                             " is in place as " + theirs +
                             ", which is still pending: the command waits for it and takes it as the one that "
                             "stands once it is available (dry run)"),
            std::string::npos)
      << preview.out;
  EXPECT_EQ(preview.out.find("still pending: the run still moves"), std::string::npos) << preview.out;
  // Nothing says that none stands in its place, only in the first record's,
  // which the first run released.
  const Json first = record(0);
  EXPECT_NE(preview.out.find(notFoundAt(first["subnet_id"], first["eip"])), std::string::npos) << preview.out;
  EXPECT_EQ(preview.out.find(notFoundAt(subnet, ip)), std::string::npos) << preview.out;
  EXPECT_NE(preview.out.find("  NAT gateway " + theirs + " in " + scene_.vpc + "/" + subnet + " with " + ip +
                             " is still pending: the command waits for it and takes it as the one that stands once "
                             "it is available (dry run)"),
            std::string::npos)
      << preview.out;
  EXPECT_EQ(testing::awsState(scene_), before);

  const auto mark = log().size();
  auto env = testing::peerEnvironment();
  env["TRELMARK_AWS_WAITER_DELAY"] = "0.25";
  ProgramRun rerun = testing::runProgramSaying(testing::kTrelmarkBinary, {"--yaml_file", yaml_}, root(), env,
                                               "- Wait for NAT gateway(s) ['" + theirs + "'], still pending",
                                               [] { testing::MotoServer::instance().endNatLingers(); });
  ASSERT_EQ(rerun.status, 0) << rerun.out << rerun.err << log();
  EXPECT_NE(log().find("- Wait for NAT gateway(s) ['" + theirs + "'], still pending, to become available", mark),
            std::string::npos)
      << log();
  EXPECT_EQ(log().find("no longer stands"), std::string::npos) << log();
  EXPECT_EQ(rerun.out.find(notFoundAt(subnet, ip)), std::string::npos) << rerun.out;
  EXPECT_NE(rerun.out.find(notFoundAt(first["subnet_id"], first["eip"])), std::string::npos) << rerun.out;
  EXPECT_TRUE(pathExists(folder() + "/nat/" + theirs + ".txt"));
  EXPECT_EQ(natGateways(scene_.vpc).size(), 1u);
  EXPECT_EQ(natGateways(scene_.vpc).count(theirs), 0u);
  testing::MotoServer::instance().setNatLinger(0);
  revertToTheStart("", {{"TRELMARK_AWS_WAITER_DELAY", "0.25"}});
}

// The operator deletes the backed-up route table of the NAT gateway the rerun
// releases next: the rerun names it before its first change, releases that
// NAT gateway and says so in its last line; the revert brings every NAT
// gateway back and puts the other tables back.
TEST_F(HandChangedRelease, ABackedUpTableDeletedBeforeTheRerunIsNamedAndTheRunFinishes) {
  const std::string next = record(2)["nat_gw_id"];
  const Json filters = Json::array({Json{{"Name", "route.nat-gateway-id"}, {"Values", {next}}}});
  const Json table = ec2()->paginate("DescribeRouteTables", {{"Filters", filters}}, "RouteTables").at(0);
  const std::string id = table["RouteTableId"];
  for (const auto& a : table.value("Associations", Json::array()))
    ec2()->call("DisassociateRouteTable", {{"AssociationId", a["RouteTableAssociationId"]}});
  ec2()->call("DeleteRouteTable", {{"RouteTableId", id}});
  std::string name;
  for (const auto& tag : table.value("Tags", Json::array()))
    if (tag["Key"] == "Name") name = tag["Value"];

  ProgramRun rerun = run();
  ASSERT_EQ(rerun.status, 0) << rerun.out << rerun.err << log();
  EXPECT_NE(log().find("route table " + id + " (" + name + ") that the run backed up no longer stands in " +
                       scene_.vpc + ": none of its routes moves to " + record(1)["nat_gw_id"].get<std::string>()),
            std::string::npos)
      << log();
  EXPECT_NE(testing::lastLine(rerun.out).find("; route table " + id + " (" + name +
                                              ") no longer stood: none of its routes moved"),
            std::string::npos)
      << rerun.out;
  EXPECT_EQ(natGateways(scene_.vpc).size(), 1u);
  revertToTheStart(name);
}

// The operator replaces the NAT gateway that stays (same subnet, a new
// Elastic IP, its routes moved onto the new one), or deletes it. The rerun
// changes nothing, keeps the line of the failed move, names the staying NAT
// gateway as gone, what stands in its subnet now, what the revert leaves on
// it (its own table, where the operator left it there) and the way on, with
// no raw error; the way on (--revert, then the run) ends 0, and each last
// line names the table left on the deleted one.
TEST_F(HandChangedRelease, TheStayingNatGatewayReplacedOrDeletedByHandRefusesTheRerunNamingTheWayOn) {
  for (const bool replaced : {true, false}) {
    SCOPED_TRACE(replaced ? "replaced" : "deleted");
    if (!replaced) SetUp();
    const Json staying = record(1);
    const std::string id = staying["nat_gw_id"], subnet = staying["subnet_id"], ip = staying["eip"];
    const std::vector<std::string> own = testing::tablesRoutingTo(scene_, id);
    std::string theirs, theirIp;
    if (replaced) {
      const Json address = ec2()->call("AllocateAddress", {{"Domain", "vpc"}});
      theirIp = address["PublicIp"];
      theirs = ec2()->call("CreateNatGateway", {{"SubnetId", subnet}, {"AllocationId", address["AllocationId"]}})
                   ["NatGateway"]["NatGatewayId"];
      testing::moveNatRoutes(scene_, id, theirs);
    }
    ec2()->call("DeleteNatGateway", {{"NatGatewayId", id}});
    // The table of the NAT gateway that stays, which the first run left on it.
    std::string left;
    for (const auto& [name, target] : testing::routesTo(scene_, "0.0.0.0/0"))
      if (target == id && routesBefore_.at(name) == ip) left = name;
    ASSERT_EQ(left.empty(), replaced);
    const std::string leftId = replaced ? "" : testing::tablesRoutingTo(scene_, id).at(0);
    const std::string onNothing = "; route table " + leftId + " (" + left + ") routes 0.0.0.0/0 to NAT gateway " + id +
                                  ", which does not stand";
    const Json before = testing::awsState(scene_);

    ProgramRun rerun = run();
    EXPECT_EQ(rerun.status, 1) << rerun.out << rerun.err << log();
    EXPECT_NE(log().find("**Error** move traffic from " + record(2)["nat_gw_id"].get<std::string>() +
                         " failed --- no EXITGATE found in " + subnet + " with " + ip),
              std::string::npos)
        << log();
    const std::string refusal = "**Error** the NAT gateway that stays, NAT gateway " + id + " (" + ip + ") in " +
                                subnet + ", no longer stands" +
                                (replaced ? " (NAT gateway " + theirs + " (" + theirIp + ") stands in its subnet now)"
                                          : "") +
                                ": nothing was changed; " + cmd(" --revert") + " puts back what the run did" +
                                (replaced ? "" : " (route table " + leftId + " (" + left +
                                                     ") of the NAT gateway that stays stays on " + id +
                                                     ", on nothing, until it is re-created in " + subnet + " on " + ip +
                                                     ")") +
                                ", and a run after it takes the NAT gateways as they stand then";
    EXPECT_NE(log().find(refusal), std::string::npos) << log();
    EXPECT_EQ(rerun.err.find("runtime_error"), std::string::npos) << rerun.err;
    EXPECT_EQ(testing::awsState(scene_), before);
    EXPECT_EQ(testing::lastLine(rerun.out).find(onNothing) != std::string::npos, !replaced) << rerun.out;

    // The staying one deleted by hand leaves its own table on nothing: the
    // revert's closing look ends it 1. The run after it discovers anew: no
    // record of it knows that NAT gateway, and its line names the table.
    ProgramRun back = run({"--revert"});
    ASSERT_EQ(back.status, replaced ? 0 : 1) << back.out << back.err << log();
    EXPECT_EQ(natGateways(scene_.vpc).size(), replaced ? 3u : 2u);
    EXPECT_EQ(testing::lastLine(back.out).find(onNothing) != std::string::npos, !replaced) << back.out;
    ProgramRun again = run();
    EXPECT_EQ(again.status, 0) << again.out << again.err << log();
    EXPECT_EQ(natGateways(scene_.vpc).size(), 1u);
    EXPECT_EQ(testing::lastLine(again.out).find(onNothing) != std::string::npos, !replaced) << again.out;
  }
}

// A table of the operator's routes to the NAT gateway the rerun releases
// next: the rerun's move fails naming those routes and the way on; the
// operator removes the route, the rerun finishes and the revert puts every
// table back.
TEST_F(HandChangedRelease, AnOperatorsTableOnTheNextNatGatewayNamesTheWayOn) {
  const std::string next = record(2)["nat_gw_id"];
  const std::string table = ec2()->call("CreateRouteTable", {{"VpcId", scene_.vpc}})["RouteTable"]["RouteTableId"];
  ec2()->call("CreateRoute", {{"RouteTableId", table}, {"DestinationCidrBlock", "0.0.0.0/0"}, {"NatGatewayId", next}});
  ProgramRun refused = run();
  EXPECT_EQ(refused.status, 1) << refused.out << refused.err << log();
  EXPECT_NE(log().find("**Error** routes still use " + next + ": ['0.0.0.0/0 in " + table +
                       "']; move or remove those routes, then run " + cmd() + " again; or run " + cmd(" --revert")),
            std::string::npos)
      << log();
  EXPECT_EQ(natGateways(scene_.vpc).count(next), 1u);

  ec2()->call("DeleteRoute", {{"RouteTableId", table}, {"DestinationCidrBlock", "0.0.0.0/0"}});
  ProgramRun rerun = run();
  ASSERT_EQ(rerun.status, 0) << rerun.out << rerun.err << log();
  EXPECT_EQ(natGateways(scene_.vpc).size(), 1u);
  revertToTheStart(table);
}

// The operator's own NAT gateway, still pending, with a table of theirs
// routed to it, while the rerun runs: the last line names that table as
// waiting for it, never the gateway as one that does not stand.
TEST_F(HandChangedRelease, AnOperatorsPendingNatGatewayIsNamedPendingInTheLastLine) {
  const std::string subnet =
      ec2()->call("CreateSubnet", {{"VpcId", scene_.vpc}, {"CidrBlock", "10.20.250.0/24"}})["Subnet"]["SubnetId"];
  const std::string allocation = ec2()->call("AllocateAddress", {{"Domain", "vpc"}})["AllocationId"];
  testing::MotoServer::instance().setNatLinger(120);
  const std::string theirs = ec2()->call(
      "CreateNatGateway", {{"SubnetId", subnet}, {"AllocationId", allocation}})["NatGateway"]["NatGatewayId"];
  testing::MotoServer::instance().setNatLinger(0);
  const std::string table = ec2()->call("CreateRouteTable", {{"VpcId", scene_.vpc}})["RouteTable"]["RouteTableId"];
  ec2()->call("CreateRoute",
              {{"RouteTableId", table}, {"DestinationCidrBlock", "0.0.0.0/0"}, {"NatGatewayId", theirs}});
  ProgramRun rerun = run();
  ASSERT_EQ(rerun.status, 0) << rerun.out << rerun.err << log();
  const std::string last = testing::lastLine(rerun.out);
  EXPECT_NE(last.find("; route table " + table + " routes 0.0.0.0/0 to NAT gateway " + theirs +
                      ", which is still pending: the table waits for it; nothing to move"),
            std::string::npos)
      << last;
  EXPECT_EQ(last.find(theirs + ", which does not stand"), std::string::npos) << last;
}

// The S3 copy removed by hand: the rerun is refused before any change, saying
// that the copy holds no records and naming only the folder's way, which
// pushes the folder's records again and lets the run and its revert finish.
TEST_F(HandChangedRelease, AnS3CopyRemovedByHandNamesOnlyTheFoldersWay) {
  removeCopy(scene_);
  const Json before = testing::awsState(scene_);
  ProgramRun refused = run();
  EXPECT_EQ(refused.status, 1) << refused.out << refused.err << log();
  const std::string all = refused.out + refused.err + log();
  EXPECT_NE(all.find(", which has no serial now and holds no records (removed by hand): nothing was changed - " +
                     folder() + " holds the only record of the run: rerun with --clear_s3 from " + folder() +
                     " to push its records to the copy on purpose"),
            std::string::npos)
      << all;
  EXPECT_EQ(all.find("download into a fresh folder"), std::string::npos) << all;
  EXPECT_EQ(testing::awsState(scene_), before);

  ProgramRun pushed = run({"--clear_s3"});
  ASSERT_EQ(pushed.status, 0) << pushed.out << pushed.err << log();
  EXPECT_EQ(natGateways(scene_.vpc).size(), 1u);
  revertToTheStart();
}

// The run finished; its --revert killed (kill -9) while it waits for the
// first or the second NAT gateway it re-creates; then a plain run, then
// --revert. The run takes the NAT gateway the stopped revert re-created as
// the one it deletes (none is left idle), and the revert puts every table
// back on the NAT gateway re-created in its own place. Where the backup that
// tells a table's own NAT gateway was removed by hand, the revert names the
// table it could not put back and ends failed. Runs whose command count
// stops before that NAT gateway's record leave it recorded and name it,
// each of them, with the ways on.
TEST_F(HandChangedRelease, ARunAfterAStoppedRevertTakesItsNatGatewayAndTheNextRevertPutsAllBack) {
  struct Case {
    int waits;
    bool backupRemoved;
    bool countedFirst = false;  // runs with --cmdcnt 1, then 2, before the plain run
  };
  const std::vector<Case> cases{{1, false}, {2, false}, {2, true}, {1, false, true}};
  for (const Case& c : cases) {
    const int waits = c.waits;
    SCOPED_TRACE("stopped at wait " + std::to_string(waits) + (c.backupRemoved ? ", a backup removed" : "") +
                 (c.countedFirst ? ", counted runs first" : ""));
    if (&c != &cases.front()) SetUp();
    ASSERT_EQ(run().status, 0) << log();
    auto& moto = testing::MotoServer::instance();
    const size_t seeded = moto.requests("CreateNatGateway").size();
    moto.setNatLinger(2);
    auto env = testing::peerEnvironment();
    env["TRELMARK_AWS_WAITER_DELAY"] = "0.2";
    const pid_t pid = testing::startProgram(testing::kTrelmarkBinary, {"--yaml_file", yaml_, "--revert"}, root(), env);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    const auto waiting = [&] {
      const std::string out = readFile(root() + "/.stdout");
      size_t n = 0;
      for (size_t at = out.find(" to be available"); at != std::string::npos; at = out.find(" to be available", at + 1))
        ++n;
      return n;
    };
    while ((moto.requests("CreateNatGateway").size() < seeded + waits || waiting() < static_cast<size_t>(waits)) &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ::kill(pid, SIGKILL);
    testing::finishProgram(pid, root());
    moto.setNatLinger(0);  // the one it re-created stays pending for its while
    ASSERT_EQ(moto.requests("CreateNatGateway").size(), seeded + waits);
    std::string idle;
    for (const auto& [id, at] : natGateways(scene_.vpc, "pending")) idle = id;
    ASSERT_FALSE(idle.empty()) << "the NAT gateway the stopped revert re-created";

    if (c.countedFirst) {
      for (const std::string count : {"1", "2"}) {
        const ProgramRun counted = run({"--cmdcnt", count}, {{"TRELMARK_AWS_WAITER_DELAY", "0.2"}});
        EXPECT_EQ(counted.status, 0) << counted.out << counted.err;
        const std::string last = testing::lastLine(counted.out);
        EXPECT_NE(last.find("NAT gateway " + idle + " ("), std::string::npos) << count << ": " << last;
        EXPECT_NE(last.find(", stands, and this run's steps stopped before its record: the run takes it as the one it "
                            "deletes once its steps reach it: trelmark --yaml_file " +
                            yaml_ + ", or the revert goes on with it: trelmark --yaml_file " + yaml_ + " --revert"),
                  std::string::npos)
            << count << ": " << last;
        EXPECT_EQ(last.find("was taken as the run's to delete"), std::string::npos) << last;
      }
    }

    const auto mark = log().size();
    ProgramRun carried = run({}, {{"TRELMARK_AWS_WAITER_DELAY", "0.2"}});
    ASSERT_EQ(carried.status, 0) << carried.out << carried.err << log().substr(mark);
    EXPECT_NE(log().find("- NAT gateway " + idle + " (", mark), std::string::npos) << log().substr(mark);
    EXPECT_NE(log().find("(re-created since, by a --revert stopped before it recorded it, or by hand): the run takes it "
                         "as the one it deletes",
                         mark),
              std::string::npos)
        << log().substr(mark);
    EXPECT_NE(testing::lastLine(carried.out)
                  .find(std::string(waits == 1 ? "1 step" : "3 steps") + " done in this run, 4 recorded"),
              std::string::npos)
        << carried.out;
    EXPECT_EQ(carried.out.find("nothing left to do"), std::string::npos) << carried.out;
    EXPECT_NE(testing::lastLine(carried.out).find("NAT gateway " + idle + " ("), std::string::npos) << carried.out;
    ASSERT_EQ(natGateways(scene_.vpc).size(), 1u) << "only the one that stays";
    for (const auto& [table, ip] : defaultRouteIps(scene_)) {
      if (routesBefore_[table].rfind("gone: ", 0) != 0) {
        EXPECT_EQ(ip, record(1)["eip"]) << table;
      }
    }

    const std::string first = record(2)["nat_gw_id"], staying = record(1)["nat_gw_id"];
    if (c.backupRemoved) {
      std::filesystem::remove(folder() + "/nat/" + first + ".txt");
      removeCopy(scene_, "nat/" + first + ".txt");
    }
    const auto before = log().size();
    ProgramRun back = run({"--revert"}, {{"TRELMARK_AWS_WAITER_DELAY", "0.2"}});
    if (c.backupRemoved) {
      EXPECT_EQ(back.status, 1) << back.out << back.err;
      EXPECT_NE(back.out.find("revert failed for " + scene_.vpc), std::string::npos) << back.out;
      const std::string said = back.out + back.err;
      EXPECT_NE(said.find("**Error** route table "), std::string::npos) << said;
      EXPECT_NE(said.find(") routes 0.0.0.0/0 to " + staying + ", not to "), std::string::npos) << said;
      EXPECT_NE(said.find("the revert could not put "), std::string::npos) << said;
      continue;
    }
    ASSERT_EQ(back.status, 0) << back.out << back.err << log().substr(before);
    EXPECT_EQ(log().find("no route to", before), std::string::npos) << log().substr(before);
    expectAllBack();
  }
}

// A VPC's NAT gateways and route tables, untagged, to compare before and after.
Json gatewaysAndTables(const testing::Scene& scene) {
  const Json state = testing::untagged(testing::awsState(scene));
  return Json{{"nat_gateways", state["nat_gateways"]}, {"route_tables", state["route_tables"]}};
}

// The walk's two VPCs of three NAT gateways each, on a fresh peer, and its
// configuration in `root`.
struct Walk {
  std::vector<testing::Scene> scenes;
  std::vector<Json> original;  // gatewaysAndTables of each, before any run
  std::string yaml;
};
Walk buildWalk(const std::string& root) {
  testing::MotoServer::instance().reset();
  Walk walk;
  for (int i = 0; i < 2; ++i) {
    testing::SceneSpec spec{{3e9, 1e9, 2e9}};
    spec.label = "v" + std::to_string(i) + "-";
    spec.createBucket = i == 0;
    walk.scenes.push_back(testing::buildScene(spec));
    walk.original.push_back(gatewaysAndTables(walk.scenes.back()));
  }
  walk.yaml = testing::writeConfig(root + "/mode.yaml", testing::migrationConfig(walk.scenes, root));
  return walk;
}

// The walk over two VPCs, each stopped with --cmdcnt 1; then a hand change
// in the first VPC. The NAT gateway it releases next deleted: the walk's
// rerun goes through both VPCs, and its revert puts both back as they were.
// The NAT gateway that stays deleted: the walk stops at the first VPC, its
// lines name the VPC not reached and every way on takes one VPC alone
// (--vpcs <account>:<vpc>); followed, each ends 0.
TEST(HandChangedReleaseWalk, AHandChangeInTheFirstVpcNamesWaysOnThatTakeOneVpcAlone) {
  for (const bool stayingDeleted : {false, true}) {
    SCOPED_TRACE(stayingDeleted ? "the staying one deleted" : "the next one deleted");
    testing::TempDir dir;
    const std::string root = dir.path();
    const Walk built = buildWalk(root);
    const std::vector<testing::Scene>& scenes = built.scenes;
    const std::vector<Json>& original = built.original;
    const std::string& yaml = built.yaml;
    ASSERT_EQ(testing::runYaml(root, yaml, {"--cmdcnt", "1"}).status, 0) << testing::mainLogOf(root);

    const testing::Scene& first = scenes[0];
    CommandHistory::init(testing::sceneVpcFolder(first, root), first.vpc, "v2");
    const std::string next = CommandHistory::get_discovered_exitgates()[2]["nat_gw_id"];
    const std::string staying = CommandHistory::get_discovered_exitgates()[1]["nat_gw_id"];
    if (!stayingDeleted) {
      ec2()->call("DeleteNatGateway", {{"NatGatewayId", next}});
      ProgramRun rerun = testing::runYaml(root, yaml);
      ASSERT_EQ(rerun.status, 0) << rerun.out << rerun.err << testing::mainLogOf(root);
      EXPECT_TRUE(pathExists(testing::sceneVpcFolder(first, root) + "/nat/" + next + ".txt"))
          << "the rerun records what the revert re-creates it from";
      for (const auto& scene : scenes) EXPECT_EQ(natGateways(scene.vpc).size(), 1u) << scene.vpc;
      ProgramRun back = testing::runYaml(root, yaml, {"--revert"});
      ASSERT_EQ(back.status, 0) << back.out << back.err << testing::mainLogOf(root);
      for (size_t i = 0; i < scenes.size(); ++i) EXPECT_EQ(gatewaysAndTables(scenes[i]), original[i]) << i;
      continue;
    }
    ec2()->call("DeleteNatGateway", {{"NatGatewayId", staying}});
    const std::string one = first.account + ":" + first.vpc, other = scenes[1].account + ":" + scenes[1].vpc;
    const std::string walk = "trelmark --yaml_file " + yaml;
    ProgramRun refused = testing::runYaml(root, yaml);
    EXPECT_EQ(refused.status, 1) << refused.out << refused.err << testing::mainLogOf(root);
    const std::string log = refused.out + refused.err;
    EXPECT_NE(log.find(": nothing was changed; " + walk + " --revert --vpcs " + one + " puts back what the run did"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("then " + walk + " --vpcs " + one + " goes on"), std::string::npos) << log;
    // The VPC's own lines name what to mend (the NAT gateway that stays is
    // gone); the walk's line points at them before the rerun.
    EXPECT_NE(log.find("walk failed: 0 VPCs done, 0 passed over, 1 failed (" + first.vpc + "); mend what the lines of " +
                       one + " above name, then rerun " + walk + " --vpcs " + one + " to go on with it; not reached: " +
                       other + "; " + walk + " --vpcs " + other + " takes them alone"),
              std::string::npos)
        << log;
    EXPECT_EQ(natGateways(scenes[1].vpc).size(), 2u) << "not reached";

    ProgramRun rest = testing::runYaml(root, yaml, {"--vpcs", other});
    ASSERT_EQ(rest.status, 0) << rest.out << rest.err << testing::mainLogOf(root);
    EXPECT_EQ(natGateways(scenes[1].vpc).size(), 1u);
    // The staying one's own table stays on the deleted one: the revert's
    // closing look ends it 1; the run after it discovers anew.
    ProgramRun back = testing::runYaml(root, yaml, {"--revert", "--vpcs", one});
    ASSERT_EQ(back.status, 1) << back.out << back.err << testing::mainLogOf(root);
    ProgramRun again = testing::runYaml(root, yaml, {"--vpcs", one});
    ASSERT_EQ(again.status, 0) << again.out << again.err << testing::mainLogOf(root);
    EXPECT_EQ(natGateways(first.vpc).size(), 1u);
    // Its line names the staying one's own table, left on the deleted one.
    const size_t at = again.out.find("run done for " + first.vpc);
    ASSERT_NE(at, std::string::npos) << again.out;
    EXPECT_NE(again.out.substr(at, again.out.find('\n', at) - at).find(" to NAT gateway " + staying + ", which does not stand"),
              std::string::npos)
        << again.out;
  }
}

// The walk killed (kill -9) while it waits for the deletion of a NAT gateway
// its first VPC releases: its rerun finishes that deletion in the run's
// words and goes through both VPCs.
TEST(HandChangedReleaseWalk, AWalkKilledInItsOwnDeletionWaitFinishesItOnTheRerun) {
  testing::TempDir dir;
  const std::string root = dir.path();
  const Walk walk = buildWalk(root);
  const std::vector<testing::Scene>& scenes = walk.scenes;
  const std::string& yaml = walk.yaml;
  ASSERT_EQ(testing::runYaml(root, yaml, {"--cmdcnt", "1"}).status, 0) << testing::mainLogOf(root);
  CommandHistory::init(testing::sceneVpcFolder(scenes[0], root), scenes[0].vpc, "v2");
  const std::string id = CommandHistory::get_discovered_exitgates()[2]["nat_gw_id"];

  killWhileItDeletes(root, {"--yaml_file", yaml}, id);
  ProgramRun rerun = testing::runYaml(root, yaml);
  ASSERT_EQ(rerun.status, 0) << rerun.out << rerun.err;
  const std::string& said = rerun.out;
  EXPECT_NE(said.find("- NAT gateway " + id + " ("), std::string::npos) << said;
  EXPECT_NE(said.find(kOwnDeletion), std::string::npos) << said;
  EXPECT_EQ(said.find("no longer stand"), std::string::npos) << said;
  for (const auto& scene : scenes) EXPECT_EQ(natGateways(scene.vpc).size(), 1u) << scene.vpc;
}

// The walk finished; its --revert stopped where it has re-created a NAT
// gateway: killed (kill -9) while it waits for it, or refused while it moves
// that gateway's routes back onto it (one of them back, the other still on
// the one that stays). Then the walk's plain run takes that NAT gateway as
// the one it deletes (moving its routes off again where some went back),
// and the walk's revert puts both VPCs back as they were.
TEST(HandChangedReleaseWalk, ARunAfterAStoppedRevertTakesItsNatGatewayAndTheNextRevertPutsAllBack) {
  enum class Stop { KilledInTheWait, RefusedWhileMovingBack };
  for (const Stop stop : {Stop::KilledInTheWait, Stop::RefusedWhileMovingBack}) {
    SCOPED_TRACE(stop == Stop::KilledInTheWait ? "killed in the wait" : "refused while moving routes back");
    auto& moto = testing::MotoServer::instance();
    testing::TempDir dir;
    const std::string root = dir.path();
    const Walk walk = buildWalk(root);
    const std::vector<testing::Scene>& scenes = walk.scenes;
    const std::string& yaml = walk.yaml;
    ASSERT_EQ(testing::runYaml(root, yaml).status, 0) << testing::mainLogOf(root);

    const size_t seeded = moto.requests("CreateNatGateway").size();
    if (stop == Stop::KilledInTheWait) {
      moto.setNatLinger(2);
      auto env = testing::peerEnvironment();
      env["TRELMARK_AWS_WAITER_DELAY"] = "0.2";
      const pid_t pid = testing::startProgram(testing::kTrelmarkBinary, {"--yaml_file", yaml, "--revert"}, root, env);
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while ((moto.requests("CreateNatGateway").size() == seeded ||
              readFile(root + "/.stdout").find(" to be available") == std::string::npos) &&
             std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ::kill(pid, SIGKILL);
      testing::finishProgram(pid, root);
      moto.setNatLinger(0);
      ASSERT_EQ(moto.requests("CreateNatGateway").size(), seeded + 1);
      // The one it re-created comes up meanwhile, and stands idle.
      while (!(natGateways(scenes[0].vpc, "pending").empty() && natGateways(scenes[1].vpc, "pending").empty()) &&
             std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } else {
      // The first VPC's first undone move puts back its table's two routes:
      // the second is refused, and the walk's revert stops at that VPC.
      moto.injectReply("ReplaceRoute", 403,
                       "<Response><Errors><Error><Code>UnauthorizedOperation</Code><Message>no</Message></Error>"
                       "</Errors><RequestID>r</RequestID></Response>",
                       1, 1);
      const ProgramRun refused = testing::runYaml(root, yaml, {"--revert"});
      ASSERT_EQ(refused.status, 1) << refused.out << refused.err;
      ASSERT_EQ(moto.requests("CreateNatGateway").size(), seeded + 1);
    }

    const ProgramRun carried = testing::runYaml(root, yaml);
    ASSERT_EQ(carried.status, 0) << carried.out << carried.err << testing::mainLogOf(root);
    EXPECT_NE(carried.out.find(stop == Stop::KilledInTheWait
                                   ? "(re-created since, by a --revert stopped before it recorded it, or by hand): "
                                     "the run takes it as the one it deletes"
                                   : "(re-created since, by an undo stopped while it moved routes back onto it, or by "
                                     "hand): the run moves its routes off again and takes it as the one it deletes"),
              std::string::npos)
        << carried.out;
    for (const auto& scene : scenes) EXPECT_EQ(natGateways(scene.vpc).size(), 1u) << scene.vpc;
    const ProgramRun back = testing::runYaml(root, yaml, {"--revert"});
    ASSERT_EQ(back.status, 0) << back.out << back.err << testing::mainLogOf(root);
    for (size_t i = 0; i < scenes.size(); ++i) EXPECT_EQ(gatewaysAndTables(scenes[i]), walk.original[i]) << i;
  }
}

}  // namespace
}  // namespace trelmark
