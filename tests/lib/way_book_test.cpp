/*
 * Runs the way_book backup, move, cleanup and snapshot steps against a moto EC2 server and checks
 * both the route tables left on the server and the log lines each step writes. The fixture creates
 * a VPC with one subnet in each of two zones. Its helpers create NAT gateways, build route tables
 * with routes to them and read a table's NAT target back. Backups land as one JSON file per route
 * table under the temp directory, and the move and restore steps read those files to decide which
 * routes to change. Two scripted clients, which record each call, replace moto where a reply must
 * be forced.
 */
#include "lib/way_book.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "lib/cloud_login.h"
#include "package/Globals.h"
#include "package/files.h"
#include "package/json_text.h"
#include "support/moto.h"
#include "support/moto_clients.h"
#include "support/test_support.h"

namespace trelmark {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using testing::MotoServer;
using testing::TempDir;

// One VPC with NAT gateways and route tables in moto.
class WayBookTest : public ::testing::Test {
 protected:
  // Process state is reset before mementos are registered for buildMemento and the moto server is
  // cleared, so each test starts from an empty server.
  void SetUp() override {
    testing::resetProcessState();
    registerWayBookMementos();
    MotoServer::instance().reset();
    ec2 = testing::motoClient("ec2");
    vpc = ec2->call("CreateVpc", {{"CidrBlock", "10.0.0.0/16"}})["Vpc"]["VpcId"];
    subnetA = makeSubnet("10.0.1.0/24", "us-east-1a");
    subnetB = makeSubnet("10.0.2.0/24", "us-east-1b");
  }
  void TearDown() override { testing::resetProcessState(); }

  std::string makeSubnet(const std::string& cidr, const std::string& az) {
    return ec2->call("CreateSubnet",
                     {{"VpcId", vpc}, {"CidrBlock", cidr}, {"AvailabilityZone", az}})["Subnet"]["SubnetId"];
  }
  struct Nat {
    std::string id, allocation, ip;
  };
  // Without an allocation a new Elastic IP is allocated. Passing an earlier gateway's allocation
  // creates a new gateway on the same address; that is how the tests replace a gateway while
  // keeping its address. The public IP comes from the describe call and is empty when absent.
  Nat makeNat(const std::string& subnet, std::string allocation = "") {
    if (allocation.empty()) allocation = ec2->call("AllocateAddress", {{"Domain", "vpc"}})["AllocationId"];
    Json gw = ec2->call("CreateNatGateway", {{"SubnetId", subnet}, {"AllocationId", allocation}})["NatGateway"];
    Json desc = ec2->call("DescribeNatGateways", {{"NatGatewayIds", {gw["NatGatewayId"]}}})["NatGateways"][0];
    return {gw["NatGatewayId"], allocation, desc["NatGatewayAddresses"][0].value("PublicIp", "")};
  }
  // Adds one route per (destination, NAT gateway) pair, in the given order.
  std::string makeTable(const std::vector<std::pair<std::string, std::string>>& natRoutes) {
    std::string rtb = ec2->call("CreateRouteTable", {{"VpcId", vpc}})["RouteTable"]["RouteTableId"];
    for (const auto& [dest, nat] : natRoutes)
      ec2->call("CreateRoute", {{"RouteTableId", rtb}, {"DestinationCidrBlock", dest}, {"NatGatewayId", nat}});
    return rtb;
  }
  Json routesOf(const std::string& rtb) {
    return ec2->call("DescribeRouteTables", {{"RouteTableIds", {rtb}}})["RouteTables"][0]["Routes"];
  }
  // Empty when the table has no route to dest, or that route has no NatGatewayId.
  std::string natOf(const std::string& rtb, const std::string& dest) {
    for (const auto& r : routesOf(rtb))
      if (r.value("DestinationCidrBlock", "") == dest) return r.value("NatGatewayId", "");
    return "";
  }
  // The record shape the snapshot commands take: gateway id, its subnet and its public address.
  Json record(const Nat& n, const std::string& subnet) {
    return Json{{"nat_gw_id", n.id}, {"subnet_id", subnet}, {"eip", n.ip}};
  }
  void publishClients() { testing::publishMotoClients(); }

  aws::AwsClientPtr ec2;
  std::string vpc, subnetA, subnetB;
  TempDir dir;
};

// Only tables routing to a listed gateway get a backup file and the key/value tag. The other table
// gets no file and no tags, and no route changes.
TEST_F(WayBookTest, BackupWritesOneFilePerMatchingTableAndTagsThoseLackingTheTag) {
  Nat a = makeNat(subnetA), other = makeNat(subnetB);
  std::string both = makeTable({{"0.0.0.0/0", a.id}, {"10.9.0.0/16", a.id}});
  std::string untouched = makeTable({{"0.0.0.0/0", other.id}});
  LogCapture logs;
  // With version v2 and an empty tag, files go straight under <dir>/rt/.
  way_book::backupAllRtbs(ec2, dir.path(), vpc, Json{{"key", "trelmark"}, {"value", "yes"}}, {a.id}, "", "v2");

  std::string folder = dir.path() + "/rt/";
  EXPECT_TRUE(pathExists(folder + both + ".txt"));
  EXPECT_FALSE(pathExists(folder + untouched + ".txt"));
  EXPECT_TRUE(logs.contains("    Backup directory " + folder + " doesn't exist, creating."));
  EXPECT_TRUE(logs.contains("  backup route 10.9.0.0/16 to " + a.id + " in " + both));
  // The table with two matching routes is written once; the second sighting finds its file and
  // logs the skip.
  EXPECT_TRUE(logs.contains("    File " + folder + both + ".txt already exists. Skipping backup."));
  Json saved = Json::parse(readFile(folder + both + ".txt"));
  EXPECT_EQ(saved["RouteTableId"], both);
  EXPECT_EQ(natOf(both, "10.9.0.0/16"), a.id);
  Json tags = ec2->call("DescribeRouteTables", {{"RouteTableIds", {both}}})["RouteTables"][0]["Tags"];
  ASSERT_EQ(tags.size(), 1u);
  EXPECT_EQ(tags[0]["Key"], "trelmark");
  EXPECT_TRUE(ec2->call("DescribeRouteTables", {{"RouteTableIds", {untouched}}})["RouteTables"][0]
                  .value("Tags", Json::array())
                  .empty());
}

// An existing backup file is not rewritten, so the state an earlier run captured survives a later
// backup.
TEST_F(WayBookTest, EarlierBackupStaysByteForByte) {
  Nat a = makeNat(subnetA);
  std::string rtb = makeTable({{"0.0.0.0/0", a.id}});
  makeDirs(dir.path() + "/rt");
  writeFileAtomic(dir.path() + "/rt/" + rtb + ".txt", "{\"RouteTableId\": \"earlier\"}");
  way_book::backupAllRtbs(ec2, dir.path(), vpc, Json(), {a.id}, "", "v2");
  EXPECT_EQ(readFile(dir.path() + "/rt/" + rtb + ".txt"), "{\"RouteTableId\": \"earlier\"}");
}

// v1 puts the rt folder under a folder named for the VPC. Every other version, including "V1" and
// the empty string, puts it at the top. A non-empty tag adds one more level.
TEST_F(WayBookTest, LayoutFollowsVersionAndTag) {
  Nat a = makeNat(subnetA);
  std::string rtb = makeTable({{"0.0.0.0/0", a.id}});
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"v1", "", "/" + vpc + "/rt/"}, {"v1", "s1", "/" + vpc + "/rt/s1/"}, {"v2", "", "/rt/"}, {"V1", "s2", "/rt/s2/"},
      {"", "az", "/rt/az/"},
  };
  // All rows share one directory, but each row writes its own path, so an earlier file cannot
  // satisfy a later row.
  for (const auto& [version, tag, where] : cases) {
    way_book::backupAllRtbs(ec2, dir.path(), vpc, Json(), {a.id}, tag, version);
    EXPECT_TRUE(pathExists(dir.path() + where + rtb + ".txt")) << version << "/" << tag;
  }
}

// The move reads the backup folder, not the live table. The route deleted after the backup is
// created again on b, and the one still present is replaced.
TEST_F(WayBookTest, MoveReplacesRoutesAndRecreatesDeletedOnes) {
  Nat a = makeNat(subnetA), b = makeNat(subnetB);
  std::string rtb = makeTable({{"0.0.0.0/0", a.id}, {"10.9.0.0/16", a.id}});
  way_book::backupAllRtbs(ec2, dir.path(), vpc, Json(), {a.id}, "s1", "v2");
  ec2->call("DeleteRoute", {{"RouteTableId", rtb}, {"DestinationCidrBlock", "10.9.0.0/16"}});
  LogCapture logs;
  way_book::restore_route_to_new_exitgate_from_backup(ec2, a.id, b.id, dir.path(), "s1", {vpc, {}, false});
  EXPECT_EQ(natOf(rtb, "0.0.0.0/0"), b.id);
  EXPECT_EQ(natOf(rtb, "10.9.0.0/16"), b.id);
  EXPECT_TRUE(
      logs.contains("  change route from \"0.0.0.0/0 to " + a.id + "\" to \"0.0.0.0/0 to " + b.id + "\" in " + rtb));
  EXPECT_FALSE(logs.contains("no route to"));
}

// Without its backups a move cannot know which routes to move: it fails the
// caller's step (a dry run only logs), so no NAT gateway is deleted under
// routes that still use it.
TEST_F(WayBookTest, AMoveOrRestoreWithoutItsBackupFolderFails) {
  Nat a = makeNat(subnetA), b = makeNat(subnetB);
  std::string rtb = makeTable({{"0.0.0.0/0", a.id}});
  const std::function<void()> calls[] = {
      [&] {
        way_book::restore_route_to_new_exitgate_from_backup(ec2, a.id, b.id, dir.path(), "nope", {vpc, {}, false});
      },
      [&] { way_book::restore_route_to_old_exitgate_from_backup(ec2, vpc, a.id, dir.path()); },
      [&] { ExitGateTrafficCmdV2(ec2, a.id, subnetA, vpc, dir.path(), "").moveTraffic(subnetB, b.ip); },
  };
  for (const auto& call : calls) {
    LogCapture logs;
    EXPECT_THROW(call(), std::runtime_error);
    // Each call logs that the folder does not exist and throws before touching any route.
    EXPECT_TRUE(logs.contains(" does not exist")) << logs.joined();
    EXPECT_FALSE(logs.contains("no route to"));
    // In a dry run the same call only logs. The flag is cleared after each call so the next call
    // in the loop runs for real.
    Globals::dry_run = true;
    EXPECT_NO_THROW(call());
    Globals::dry_run = false;
  }
  // None of the six calls moved the route off a.
  EXPECT_EQ(natOf(rtb, "0.0.0.0/0"), a.id);
}

// The folder a move reads stands once the backup ran, even when no table
// used the NAT gateways: a missing folder then always means lost backups.
TEST_F(WayBookTest, BackupMakesTheSnapshotFolderWhenNoTableMatches) {
  // Even with no route to a in any table, the backup makes the tagged folder, so the move that
  // follows finds it and returns a memento.
  Nat a = makeNat(subnetA), b = makeNat(subnetB);
  way_book::backupAllRtbs(ec2, dir.path(), vpc, Json(), {a.id}, "s1", "v2");
  EXPECT_TRUE(isDirectory(dir.path() + "/rt/s1"));
  auto moved = ExitGateTrafficCmdV2(ec2, a.id, subnetA, vpc, dir.path(), "s1").moveTraffic(subnetB, b.ip);
  EXPECT_NE(moved, nullptr);
  // Nothing to back up, no folder: a VPC without NAT gateways.
  way_book::backupAllRtbs(ec2, dir.path(), vpc, Json(), {}, "s2", "v2");
  EXPECT_FALSE(pathExists(dir.path() + "/rt/s2"));
}

// The only backed-up table sends its one route to an igw, and a subfolder sits beside it. The move
// finds no route to nat-1, logs that, and does not throw.
TEST_F(WayBookTest, MoveReportsUnmatchedRoutesOnce) {
  LogCapture logs;

  makeDirs(dir.path() + "/rt/s1/sub");
  writeFileAtomic(
      dir.path() + "/rt/s1/rtb-x.txt",
      R"({"RouteTableId": "rtb-x", "Routes": [{"DestinationCidrBlock": "0.0.0.0/0", "GatewayId": "igw-1"}]})");
  way_book::restore_route_to_new_exitgate_from_backup(ec2, "nat-1", "nat-2", dir.path(), "s1", {vpc, {}, false});
  EXPECT_TRUE(logs.contains("  no route to nat-1 found!"));
}

// In a dry run every step reads and logs what it would do, yet no file, folder, route or tag
// changes.
TEST_F(WayBookTest, DryRunReadsAndLogsButChangesNothing) {
  Nat a = makeNat(subnetA), b = makeNat(subnetB);
  std::string rtb = makeTable({{"0.0.0.0/0", a.id}, {"10.9.0.0/16", a.id}});
  way_book::backupAllRtbs(ec2, dir.path(), vpc, Json(), {a.id}, "s1", "v2");
  Globals::dry_run = true;
  LogCapture logs;
  // Writes no s2 folder, but still logs each route it would back up.
  way_book::backupAllRtbs(ec2, dir.path(), vpc, Json{{"key", "k"}, {"value", "v"}}, {a.id}, "s2", "v2");
  EXPECT_FALSE(pathExists(dir.path() + "/rt/s2"));
  EXPECT_TRUE(logs.contains("  backup route 0.0.0.0/0 to " + a.id + " in " + rtb));
  way_book::restore_route_to_new_exitgate_from_backup(ec2, a.id, b.id, dir.path(), "s1", {vpc, {}, false});
  EXPECT_TRUE(logs.contains("  change route from"));
  way_book::retainQuadZeroExitgateRoutesInRtbs(ec2, vpc, {a.id});
  EXPECT_TRUE(logs.contains("  delete route 10.9.0.0/16 to " + a.id + " in " + rtb));
  // The restore logs the folder's deletion, but the s1 backup stays on disk.
  SnapshotRTCmd(ec2, dir.path(), vpc, Json::array({record(a, subnetA)}), "bkt", "s1", "v2").restore();
  EXPECT_TRUE(logs.contains("- Delete " + dir.path() + "/rt/s1"));
  EXPECT_TRUE(pathExists(dir.path() + "/rt/s1/" + rtb + ".txt"));
  EXPECT_EQ(natOf(rtb, "0.0.0.0/0"), a.id);
  EXPECT_EQ(natOf(rtb, "10.9.0.0/16"), a.id);
  EXPECT_TRUE(ec2->call("DescribeRouteTables", {{"RouteTableIds", {rtb}}})["RouteTables"][0]
                  .value("Tags", Json::array())
                  .empty());
}

TEST_F(WayBookTest, CleanupKeepsDefaultRouteAndUnlistedGateways) {
  Nat a = makeNat(subnetA), other = makeNat(subnetB);
  std::string rtb = makeTable({{"0.0.0.0/0", a.id}, {"0.0.0.0/1", a.id}, {"10.0.0.0/8", a.id}});
  std::string rtb2 = makeTable({{"0.0.0.0/0", other.id}, {"172.16.0.0/12", other.id}});
  auto memento = WaybookCleanupCmd(ec2, vpc, {a.id}).execute();
  EXPECT_EQ(natOf(rtb, "0.0.0.0/0"), a.id);
  EXPECT_EQ(natOf(rtb, "0.0.0.0/1"), "");
  EXPECT_EQ(natOf(rtb, "10.0.0.0/8"), "");
  EXPECT_EQ(natOf(rtb2, "172.16.0.0/12"), other.id);
  EXPECT_EQ(memento->toDict(), Json::parse(R"({"nat_gw_ids": [")" + a.id + R"("], "vpc_id": ")" + vpc + R"("})"));
}

// One DeleteRoute is refused. The cleanup logs an alert, goes on to the other routes, and throws
// only at the end.
TEST_F(WayBookTest, ARefusedRouteDeletionFailsTheCleanupAfterTheWalk) {
  Nat a = makeNat(subnetA);
  std::string rtb = makeTable({{"0.0.0.0/0", a.id}, {"10.0.0.0/8", a.id}, {"172.16.0.0/12", a.id}});
  testing::MotoServer::instance().injectReply(
      "DeleteRoute", 400,
      "<Response><Errors><Error><Code>UnauthorizedOperation</Code><Message>denied</Message></Error></Errors>"
      "<RequestID>r1</RequestID></Response>");
  LogCapture logs;
  EXPECT_THROW(WaybookCleanupCmd(ec2, vpc, {a.id}).execute(), std::runtime_error);
  EXPECT_TRUE(logs.contains("  **Alert** "));
  // The walk went on past the refused route.
  EXPECT_EQ(natOf(rtb, "10.0.0.0/8").empty() + natOf(rtb, "172.16.0.0/12").empty(), 1);
  // A second attempt deletes what is left; a route already gone is no failure.
  EXPECT_NO_THROW(WaybookCleanupCmd(ec2, vpc, {a.id}).execute());
  EXPECT_EQ(natOf(rtb, "10.0.0.0/8"), "");
  EXPECT_EQ(natOf(rtb, "172.16.0.0/12"), "");
}

// A move to a subnet with no NAT gateway, or to an address no gateway holds, throws and logs; the
// route stays on a.
TEST_F(WayBookTest, MoveToSubnetWithoutNatGatewayFailsTheStep) {
  Nat a = makeNat(subnetA);
  std::string rtb = makeTable({{"0.0.0.0/0", a.id}});
  way_book::backupAllRtbs(ec2, dir.path(), vpc, Json(), {a.id}, "", "v2");
  LogCapture logs;
  EXPECT_THROW(ExitGateTrafficCmd(ec2, a.id, subnetA, vpc, dir.path(), "").moveTraffic(subnetB), std::runtime_error);
  EXPECT_TRUE(logs.contains("**Error** move traffic from " + a.id + " failed --- no EXITGATE found in " + subnetB));
  EXPECT_THROW(ExitGateTrafficCmdV2(ec2, a.id, subnetA, vpc, dir.path(), "").moveTraffic(subnetA, "1.2.3.4"),
               std::runtime_error);
  EXPECT_TRUE(logs.contains(" with 1.2.3.4"));
  EXPECT_EQ(natOf(rtb, "0.0.0.0/0"), a.id);
}

// The snapshot's memento is dumped to text, parsed and rebuilt by kind. Its restore finds the
// gateway now on the recorded subnet and address, puts both routes on it, and then deletes the
// folder.
TEST_F(WayBookTest, SnapshotRestoreFollowsNatGatewayRecreatedOnSameEip) {
  Nat a = makeNat(subnetA), b = makeNat(subnetB);
  std::string rtb = makeTable({{"0.0.0.0/0", a.id}, {"10.9.0.0/16", a.id}});
  auto memento = SnapshotRTCmd(ec2, dir.path(), vpc, Json::array({record(a, subnetA)}), "bkt", "s1", "v2").execute();
  // The step moves the traffic away and replaces the NAT gateway on the same EIP.
  ExitGateTrafficCmd(ec2, a.id, subnetA, vpc, dir.path(), "s1").moveTraffic(subnetB);
  ec2->call("DeleteNatGateway", {{"NatGatewayId", a.id}});
  Nat again = makeNat(subnetA, a.allocation);
  // The re-created gateway needs a new id; otherwise the test could not show that the restore
  // followed the address.
  ASSERT_NE(again.id, a.id);

  // The rebuilt memento is restored only after the moto clients are published.
  publishClients();
  MementoPtr rebuilt = buildMemento(memento->kind(), Json::parse(dumpJson(memento->toDict())));
  rebuilt->restore();
  EXPECT_EQ(natOf(rtb, "0.0.0.0/0"), again.id);
  EXPECT_EQ(natOf(rtb, "10.9.0.0/16"), again.id);
  EXPECT_FALSE(pathExists(dir.path() + "/rt/s1"));
}

// An undo re-created the moved NAT gateway (a new id on the same subnet and
// Elastic IP) and put routes on it; the snapshot still names the old id, and
// the caller's record names either. The move takes every snapshot route that
// uses the gateway now there off it, and leaves one pointed elsewhere since.
TEST_F(WayBookTest, AMoveTakesTheRoutesOffTheGatewayNowOnTheRecordedAddress) {
  // The move runs once with the old id recorded and once with the new one, and both runs must
  // leave the same routes.
  Nat a = makeNat(subnetA), b = makeNat(subnetB), c = makeNat(subnetB);
  std::string rtb = makeTable({{"0.0.0.0/0", a.id}, {"10.9.0.0/16", a.id}, {"172.16.0.0/12", a.id}});
  way_book::backupAllRtbs(ec2, dir.path(), vpc, Json(), {a.id}, "s1", "v2");
  ec2->call("DeleteNatGateway", {{"NatGatewayId", a.id}});
  Nat again = makeNat(subnetA, a.allocation);
  for (const std::string& recorded : {a.id, again.id}) {
    SCOPED_TRACE(recorded);
    // Each pass resets the routes: two on the re-created gateway and one on c.
    for (const auto& [dest, nat] :
         {std::pair{"0.0.0.0/0", again.id}, {"10.9.0.0/16", again.id}, {"172.16.0.0/12", c.id}})
      ec2->call("ReplaceRoute", {{"RouteTableId", rtb}, {"DestinationCidrBlock", dest}, {"NatGatewayId", nat}});
    LogCapture logs;
    ExitGateTrafficCmdV2 move(ec2, recorded, subnetA, vpc, dir.path(), "s1");
    // org_eip carries a's address, which the re-created gateway also holds.
    move.org_eip = a.ip;
    EXPECT_NO_THROW(move.moveTraffic(subnetB, b.ip));
    EXPECT_EQ(natOf(rtb, "0.0.0.0/0"), b.id);
    EXPECT_EQ(natOf(rtb, "10.9.0.0/16"), b.id);
    EXPECT_EQ(natOf(rtb, "172.16.0.0/12"), c.id);
    EXPECT_TRUE(logs.contains("  change route from \"0.0.0.0/0 to " + again.id + "\" to \"0.0.0.0/0 to " + b.id +
                              "\" in " + rtb))
        << logs.joined();
    // Named so where the backup names it as the moved gateway's route.
    EXPECT_EQ(logs.contains("  leave route \"172.16.0.0/12 to " + c.id + "\" in " + rtb), recorded == a.id)
        << logs.joined();
    EXPECT_FALSE(logs.contains("no route to")) << logs.joined();
  }
}

// An undo brings every backed-up route back, wherever it points now, and its
// change line names that target as the table just read gives it; a route
// already back is named so and not changed again.
TEST_F(WayBookTest, ARestoreNamesTheTargetEachRouteHasNow) {
  Nat a = makeNat(subnetA), b = makeNat(subnetB), c = makeNat(subnetB);
  std::string rtb = makeTable({{"0.0.0.0/0", a.id}, {"10.9.0.0/16", a.id}});
  way_book::backupAllRtbs(ec2, dir.path(), vpc, Json(), {a.id}, "s1", "v2");
  ExitGateTrafficCmdV2 forward(ec2, a.id, subnetA, vpc, dir.path(), "s1");
  forward.org_eip = a.ip;
  auto memento = forward.moveTraffic(subnetB, b.ip);
  ec2->call("ReplaceRoute", {{"RouteTableId", rtb}, {"DestinationCidrBlock", "10.9.0.0/16"}, {"NatGatewayId", c.id}});

  publishClients();
  LogCapture logs;
  memento->restore();
  EXPECT_EQ(natOf(rtb, "0.0.0.0/0"), a.id);
  EXPECT_EQ(natOf(rtb, "10.9.0.0/16"), a.id);
  for (const auto& [dest, was] : {std::pair{"0.0.0.0/0", b.id}, {"10.9.0.0/16", c.id}}) {
    EXPECT_TRUE(logs.contains("  change route from \"" + std::string(dest) + " to " + was + "\" to \"" + dest + " to " +
                              a.id + "\" in " + rtb))
        << logs.joined();
  }

  // interruptAt with "refuse" is set before the second restore. changes() listing no operations
  // shows that this restore sent no change, since both routes were already on a.
  auto& moto = MotoServer::instance();
  moto.interruptAt(0, "refuse");
  memento->restore();
  EXPECT_EQ(moto.changes()["operations"], Json::array());
  EXPECT_TRUE(logs.contains("  route \"0.0.0.0/0 to " + a.id + "\" in " + rtb + " is already in place"));
}

// A dry run writes no backups: its move names the routes the listed tables
// send to the moved gateway, each with the dry-run mark, and changes nothing.
TEST_F(WayBookTest, ADryRunMoveWithoutBackupsNamesTheRoutesOfTheTablesItReads) {
  Nat a = makeNat(subnetA), b = makeNat(subnetB);
  std::string one = makeTable({{"0.0.0.0/0", a.id}}), two = makeTable({{"10.9.0.0/16", a.id}});
  std::string others = makeTable({{"0.0.0.0/0", b.id}});
  Globals::dry_run = true;
  auto& moto = MotoServer::instance();
  // Nothing reaches the server: changes() ends with an empty operations list.
  moto.interruptAt(0, "refuse");
  LogCapture logs;
  ExitGateTrafficCmdV2 move(ec2, a.id, subnetA, vpc, dir.path(), "");
  move.org_eip = a.ip;
  EXPECT_NO_THROW(move.moveTraffic(subnetB, b.ip));
  for (const auto& [dest, rtb] : {std::pair{"0.0.0.0/0", one}, {"10.9.0.0/16", two}}) {
    EXPECT_TRUE(logs.contains("  change route from \"" + std::string(dest) + " to " + a.id + "\" to \"" + dest +
                              " to " + b.id + "\" in " + rtb + " (dry run)"))
        << logs.joined();
  }
  EXPECT_FALSE(logs.contains(others)) << logs.joined();
  EXPECT_FALSE(logs.contains("no route to")) << logs.joined();
  EXPECT_FALSE(logs.contains("Alert")) << logs.joined();
  EXPECT_EQ(moto.changes()["operations"], Json::array());
  EXPECT_EQ(natOf(one, "0.0.0.0/0"), a.id);
}

// The first restore deletes the folder. A second restore then logs that the folder is gone and
// succeeds, leaving the route on a.
TEST_F(WayBookTest, SnapshotUndoneOnceMoreAfterAKillFindsItsFolderGoneAndIsDone) {
  Nat a = makeNat(subnetA);
  std::string rtb = makeTable({{"0.0.0.0/0", a.id}});
  SnapshotRTCmd cmd(ec2, dir.path(), vpc, Json::array({record(a, subnetA)}), "bkt", "s1", "v2");
  cmd.execute();
  cmd.restore();  // routes on a, folder deleted; the record would go next
  ASSERT_FALSE(pathExists(dir.path() + "/rt/s1"));
  LogCapture logs;
  EXPECT_NO_THROW(cmd.restore());  // the undo after a kill before the record went
  EXPECT_TRUE(logs.contains("is gone: its routes were moved back by an earlier undo"));
  EXPECT_EQ(natOf(rtb, "0.0.0.0/0"), a.id);
}

// The record's gateway is deleted and not re-created, so restore has nowhere to put the route; it
// keeps the folder and logs an alert.
TEST_F(WayBookTest, SnapshotKeepsFolderWhenARecordHasNoNatGateway) {
  Nat a = makeNat(subnetA);
  makeTable({{"0.0.0.0/0", a.id}});
  SnapshotRTCmd cmd(ec2, dir.path(), vpc, Json::array({record(a, subnetA)}), "bkt", "s2", "v2");
  cmd.execute();
  ec2->call("DeleteNatGateway", {{"NatGatewayId", a.id}});
  LogCapture logs;
  cmd.restore();
  EXPECT_TRUE(pathExists(dir.path() + "/rt/s2"));
  EXPECT_TRUE(logs.contains("  **Alert** keeping " + dir.path() + "/rt/s2"));
}

// A route refused for one record's NAT gateway leaves the other records'
// routes to move onto theirs: the restore fails after them all and keeps the
// snapshot for the next attempt.
TEST_F(WayBookTest, ARouteRefusedForOneRecordLeavesTheOtherRecordsRoutesToMove) {
  Nat a = makeNat(subnetA), b = makeNat(subnetB);
  const std::string ta = makeTable({{"0.0.0.0/0", a.id}}), tb = makeTable({{"0.0.0.0/0", b.id}});
  SnapshotRTCmd cmd(ec2, dir.path(), vpc, Json::array({record(a, subnetA), record(b, subnetB)}), "bkt", "s2", "v2");
  cmd.execute();
  for (const Nat& n : {a, b}) ec2->call("DeleteNatGateway", {{"NatGatewayId", n.id}});
  makeNat(subnetA, a.allocation);
  const Nat againB = makeNat(subnetB, b.allocation);
  MotoServer::instance().injectReply(
      "ReplaceRoute", 400,
      "<Response><Errors><Error><Code>UnauthorizedOperation</Code><Message>no</Message></Error></Errors></Response>");
  EXPECT_THROW(cmd.restore(), std::runtime_error);
  EXPECT_EQ(natOf(ta, "0.0.0.0/0"), a.id);
  EXPECT_EQ(natOf(tb, "0.0.0.0/0"), againB.id);
  EXPECT_TRUE(pathExists(dir.path() + "/rt/s2"));
}

// Records whose NAT gateway had no route when the snapshot was taken (one
// deleted before it, a virtual one) need no NAT gateway for the restore: the
// others' routes go back and the folder goes, without an alert.
TEST_F(WayBookTest, SnapshotRestoreNeedsNoNatGatewayForRecordsWithoutRoutes) {
  Nat a = makeNat(subnetA), b = makeNat(subnetB);
  std::string rtb = makeTable({{"0.0.0.0/0", a.id}});
  ec2->call("DeleteNatGateway", {{"NatGatewayId", b.id}});
  const Json virtualRecord{{"nat_gw_id", "nat-virtual-1"}, {"subnet_id", subnetB}, {"eip", "192.0.2.9"}};
  SnapshotRTCmd cmd(ec2, dir.path(), vpc, Json::array({record(b, subnetB), record(a, subnetA), virtualRecord}), "bkt",
                    "s2", "v2");
  cmd.execute();
  ec2->call("DeleteNatGateway", {{"NatGatewayId", a.id}});
  Nat again = makeNat(subnetA, a.allocation);
  LogCapture logs;
  cmd.restore();
  EXPECT_EQ(natOf(rtb, "0.0.0.0/0"), again.id);
  EXPECT_FALSE(pathExists(dir.path() + "/rt/s2"));
  EXPECT_FALSE(logs.contains("Alert"));
}

// Each kind of memento survives the round trip through its stored dictionary.
TEST_F(WayBookTest, MementosRebuildFromStoredFormAndRestore) {
  Nat a = makeNat(subnetA), b = makeNat(subnetB);
  std::string rtb = makeTable({{"0.0.0.0/0", a.id}});
  way_book::backupAllRtbs(ec2, dir.path(), vpc, Json(), {a.id}, "", "v2");
  // SnapshotRTOnlyCmd with no bucket and tag z1 writes its backup under rt/z1.
  auto only = SnapshotRTOnlyCmd(ec2, dir.path(), vpc, Json::array({record(a, subnetA)}), nullptr, "z1", "v2").execute();
  EXPECT_EQ(only->kind(), "SnapshotRTOnlyMemento");
  EXPECT_TRUE(pathExists(dir.path() + "/rt/z1/" + rtb + ".txt"));
  auto moved = ExitGateTrafficCmdV2(ec2, a.id, subnetA, vpc, dir.path(), "").moveTraffic(subnetB, b.ip);
  EXPECT_EQ(natOf(rtb, "0.0.0.0/0"), b.id);
  // The V2 move's memento records the moved gateway, its subnet, the VPC, the backup folder, the
  // tag and the gateway the routes were left on.
  EXPECT_EQ(
      moved->toDict(),
      (Json{{"nat_gw_id", a.id},
            {"subnet_id", subnetA},
            {"vpc_id", vpc},
            {"backupdir", dir.path()},
            {"tag", ""},
            {"left_on", b.id}}));

  publishClients();
  // Restoring the rebuilt mementos deletes the z1 folder and moves the route back to a.
  for (const MementoPtr& m : std::vector<MementoPtr>{only, moved}) {
    buildMemento(m->kind(), Json::parse(dumpJson(m->toDict())))->restore();
  }
  EXPECT_FALSE(pathExists(dir.path() + "/rt/z1"));
  EXPECT_EQ(natOf(rtb, "0.0.0.0/0"), a.id);
  // Mementos built from hand-written dictionaries give the same fields back.
  auto cleanup = buildMemento("WaybookCleanupMemento", Json{{"nat_gw_ids", {a.id}}, {"vpc_id", vpc}});
  EXPECT_EQ(cleanup->toDict(), (Json{{"nat_gw_ids", {a.id}}, {"vpc_id", vpc}}));
  auto v2 = buildMemento("SnapshotRTMementoV2", Json{{"backupdir", dir.path()},
                                                     {"vpc_id", vpc},
                                                     {"nat_gw_infos", Json::array()},
                                                     {"s3_bucket", nullptr},
                                                     {"tag", "t"}});
  EXPECT_EQ(v2->toDict()["tag"], "t");
}

// Answers from a function, for the cases moto cannot produce.
class ScriptedEc2 : public aws::AwsClient {
 public:
  using Handler = std::function<Json(const std::string&, const Json&)>;
  // A client with empty credentials that answers every call from the handler.
  explicit ScriptedEc2(Handler h) : aws::AwsClient("ec2", "us-east-1", aws::AwsCredentials{}), handler_(std::move(h)) {}
  // The operation name is recorded before the handler runs, so a call whose handler throws is
  // recorded too.
  Json call(const std::string& op, const Json& params) const override {
    calls.push_back(op);
    return handler_(op, params);
  }
  mutable std::vector<std::string> calls;

 private:
  Handler handler_;
};

// The backups are written from the VPC listing (no table is read again); a
// table whose backup cannot be written fails the step after the others.
TEST(WayBookBackup, FailedBackupFailsTheStepAfterAllTablesWereHandled) {
  testing::resetProcessState();
  TempDir dir;
  Json route = Json::parse(R"({"DestinationCidrBlock": "0.0.0.0/0", "NatGatewayId": "nat-1"})");
  const Json ok = {{"RouteTableId", "rtb-ok"}, {"Routes", {route}}, {"Tags", Json::array()}};
  auto ec2 = std::make_shared<ScriptedEc2>([&](const std::string& op, const Json& p) -> Json {
    if (op == "DescribeRouteTables" && p.contains("Filters"))
      return {{"RouteTables", {{{"RouteTableId", "rtb/bad"}, {"Routes", {route}}}, ok}}};
    // Any later DescribeRouteTables throws, so the step fails loudly if it reads a listed table
    // again.
    if (op == "DescribeRouteTables") throw aws::AwsError("Unexpected", "a listed table was read again", 400);
    return Json::object();
  });
  LogCapture logs;
  EXPECT_THROW(
      way_book::backupAllRtbs(ec2, dir.path(), "vpc-1", Json{{"key", "k"}, {"value", "v"}}, {"nat-1"}, "", "v2"),
      std::runtime_error);
  EXPECT_TRUE(logs.contains("    The VPC route tables backup has failed"));
  EXPECT_EQ(Json::parse(readFile(dir.path() + "/rt/rtb-ok.txt")), ok);
  // the table whose backup failed is still tagged, with the others, in one request
  EXPECT_EQ(ec2->calls, (std::vector<std::string>{"DescribeRouteTables", "CreateTags"}));

  // In a dry run the same step makes only the listing call: no file and no tag request.
  Globals::dry_run = true;
  ec2->calls.clear();
  EXPECT_NO_THROW(way_book::backupAllRtbs(ec2, dir.path(), "vpc-1", Json(), {"nat-1"}, "x", "v2"));
  EXPECT_EQ(ec2->calls, std::vector<std::string>{"DescribeRouteTables"});
}

// A route that could not be moved must fail the move, so that no caller
// deletes the NAT gateway that still carries it; a route whose table is gone
// carries nothing.
TEST(WayBookMove, RouteLeftOnOldGatewayFailsTheMoveAfterAllRoutesWereTried) {
  struct Case {
    std::string createError;
    bool fails;
  };
  // ReplaceRoute always answers not found, so each backed-up route is created instead, and
  // creating the default route fails with the row's error. A missing NAT gateway fails the move; a
  // missing table does not.
  for (const Case& c : {Case{"InvalidNatGatewayID.NotFound", true}, Case{"InvalidRouteTableID.NotFound", false}}) {
    testing::resetProcessState();
    TempDir dir;
    makeDirs(dir.path() + "/rt/s1");
    writeFileAtomic(dir.path() + "/rt/s1/rtb-a.txt", R"({"RouteTableId": "rtb-a", "Routes": [
      {"DestinationCidrBlock": "0.0.0.0/0", "NatGatewayId": "nat-1"},
      {"DestinationCidrBlock": "10.9.0.0/16", "NatGatewayId": "nat-1"}]})");
    // what a backup writer that crashed leaves behind is not a backup
    writeFileAtomic(dir.path() + "/rt/s1/.rtb-b.txt.tmp.1.0", R"({"RouteTableId": "rtb-b", "Rou)");
    std::vector<std::string> created;
    auto ec2 = std::make_shared<ScriptedEc2>([&](const std::string& op, const Json& p) -> Json {
      if (op == "ReplaceRoute") throw aws::AwsError("InvalidRoute.NotFound", "no route", 400);
      // The table has neither route: each is created.
      if (op == "DescribeRouteTables")
        return {{"RouteTables",
                 {{{"RouteTableId", "rtb-a"},
                   {"VpcId", "vpc-1"},
                   {"Routes", {{{"DestinationCidrBlock", "10.0.0.0/16"}, {"GatewayId", "local"}}}}}}}};
      if (op == "CreateRoute" && p["DestinationCidrBlock"] == "0.0.0.0/0")
        throw aws::AwsError(c.createError, "create refused", 400);
      if (op == "CreateRoute") created.push_back(p["DestinationCidrBlock"]);
      // The destination gateway, nat-2, is found in subnet-2 with no addresses.
      if (op == "DescribeNatGateways")
        return {{"NatGateways",
                 {{{"NatGatewayId", "nat-2"}, {"SubnetId", "subnet-2"}, {"NatGatewayAddresses", Json::array()}}}}};
      return Json::object();
    });
    LogCapture logs;
    // the step's command: no memento when a route stayed behind
    ExitGateTrafficCmd cmd(ec2, "nat-1", "subnet-1", "vpc-1", dir.path(), "s1");
    auto move = [&] { cmd.moveTraffic("subnet-2"); };
    if (c.fails)
      EXPECT_THROW(move(), std::runtime_error) << c.createError;
    else
      EXPECT_NO_THROW(move()) << c.createError;
    EXPECT_EQ(created, std::vector<std::string>{"10.9.0.0/16"}) << c.createError;
    EXPECT_TRUE(logs.contains("create refused")) << c.createError;
  }
}

// A VPC id read from a memento file never steers which folder is deleted.
TEST(WayBookSnapshot, UnsafeVpcIdOfV1MementoDeletesNothing) {
  testing::resetProcessState();
  TempDir dir;
  makeDirs(dir.path() + "/base");
  makeDirs(dir.path() + "/x/rt/t");
  writeFileAtomic(dir.path() + "/x/rt/t/keep.txt", "{}");
  auto ec2 = std::make_shared<ScriptedEc2>([](const std::string&, const Json&) -> Json { return Json::object(); });
  // The arguments are the base directory, VPC id "../x", no records, a null bucket, tag t and
  // version v1.
  SnapshotRTCmd cmd(ec2, dir.path() + "/base", "../x", Json::array(), Json(), "t", "v1");
  EXPECT_THROW(cmd.restore(), std::runtime_error);
  EXPECT_TRUE(pathExists(dir.path() + "/x/rt/t/keep.txt"));
  EXPECT_TRUE(ec2->calls.empty());
}

// The backup file's text form is fixed: other runs and machines read it back.
class FixedReplyEc2 : public aws::AwsClient {
 public:
  // Answers every DescribeRouteTables with the one stored table and counts all calls.
  explicit FixedReplyEc2(Json table)
      : aws::AwsClient("ec2", "us-east-1", aws::AwsCredentials{}), table_(std::move(table)) {}
  Json call(const std::string& op, const Json&) const override {
    ++calls;
    if (op == "DescribeRouteTables") return Json{{"RouteTables", Json::array({table_})}};
    return Json::object();
  }
  mutable int calls = 0;

 private:
  Json table_;
};

TEST(WayBookFile, TextFormIsPinned) {
  testing::resetProcessState();
  TempDir dir;
  auto fake = std::make_shared<FixedReplyEc2>(Json::parse(
      R"({"Associations": [], "PropagatingVgws": [], "RouteTableId": "rtb-1", "Routes": [{"DestinationCidrBlock": "0.0.0.0/0", "NatGatewayId": "nat-1", "State": "active"}], "Tags": [{"Key": "Name", "Value": "caf\u00e9"}], "VpcId": "vpc-1", "OwnerId": "1"})"));
  EXPECT_FALSE(way_book::backup_rt("rtb-1", fake, dir.path()).has_value());
  EXPECT_EQ(readFile(dir.file("rtb-1.txt")),
            "{\n  \"Associations\": [],\n  \"PropagatingVgws\": [],\n  \"RouteTableId\": \"rtb-1\",\n  \"Routes\": [\n"
            "    {\n      \"DestinationCidrBlock\": \"0.0.0.0/0\",\n      \"NatGatewayId\": \"nat-1\",\n"
            "      \"State\": \"active\"\n    }\n  ],\n  \"Tags\": [\n    {\n      \"Key\": \"Name\",\n"
            "      \"Value\": \"caf\\u00e9\"\n    }\n  ],\n  \"VpcId\": \"vpc-1\",\n  \"OwnerId\": \"1\"\n}");
  // second call: skipped without a request
  EXPECT_FALSE(way_book::backup_rt("rtb-1", fake, dir.path()).has_value());
  // The second call found the file and made no request, so calls stays at 1.
  EXPECT_EQ(fake->calls, 1);
  // ids from replies never become paths of their own
  EXPECT_TRUE(way_book::backup_rt("../evil", fake, dir.path()).has_value());
}

}  // namespace
}  // namespace trelmark
