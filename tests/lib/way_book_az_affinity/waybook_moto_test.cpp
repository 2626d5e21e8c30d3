// Creating a route table from the model against the AWS test peer.
#include <gtest/gtest.h>

#include <optional>

#include "lib/way_book_az_affinity/model_fixtures.h"
#include "lib/way_book_az_affinity/waybook.h"
#include "package/Globals.h"
#include "support/moto.h"
#include "support/test_support.h"

namespace trelmark {
namespace {

using testing::makeRoute;
using testing::motoClient;
using testing::MotoServer;
using testing::tag;

// Each test gets a fresh peer holding a VPC with an attached internet gateway, and a NAT gateway
// in a subnet using an allocated address, so routes can name real targets.
class WaybookMotoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    trelmark::testing::resetProcessState();
    // Clearing the peer keeps earlier tests' tables and recorded requests out of the counts below.
    MotoServer::instance().reset();
    capture.emplace("trelmark.lib.way_book_az_affinity.waybook");
    ec2 = motoClient("ec2");
    vpcId = ec2->call("CreateVpc", {{"CidrBlock", "10.0.0.0/16"}})["Vpc"]["VpcId"];
    igwId = ec2->call("CreateInternetGateway")["InternetGateway"]["InternetGatewayId"];
    ec2->call("AttachInternetGateway", {{"InternetGatewayId", igwId}, {"VpcId", vpcId}});
    std::string subnet =
        ec2->call("CreateSubnet", {{"VpcId", vpcId}, {"CidrBlock", "10.0.1.0/24"}})["Subnet"]["SubnetId"];
    std::string alloc = ec2->call("AllocateAddress", {{"Domain", "vpc"}})["AllocationId"];
    // A NAT gateway needs a subnet and an elastic IP allocation, which is why the two preceding
    // calls exist.
    natId =
        ec2->call("CreateNatGateway", {{"SubnetId", subnet}, {"AllocationId", alloc}})["NatGateway"]["NatGatewayId"];
  }
  void TearDown() override {
    capture.reset();
    trelmark::testing::resetProcessState();
  }

  // Every route table of the VPC.
  Json tablesOfVpc() const {
    // Pages are merged under the "RouteTables" key, so the count covers the VPC's main table too.
    return ec2->paginate("DescribeRouteTables",
                         {{"Filters", Json::array({Json{{"Name", "vpc-id"}, {"Values", Json::array({vpcId})}}})}},
                         "RouteTables");
  }

  aws::AwsClientPtr ec2;
  std::string vpcId, igwId, natId;
  std::optional<trelmark::testing::LogCapture> capture;
};

TEST_F(WaybookMotoTest, CreatesTheTableWithTagsAndRoutes) {
  Waybook model(
      "rtb-0a1b2c3d",
      Json::array({tag("Name", "quillvane-app-B"), tag("env", "prod"), tag("aws:cloudformation:stack-id", "x")}),
      false);
  model.add(makeRoute("0.0.0.0/0", igwId));
  model.add(makeRoute("100.64.0.0/10", natId));
  // The transit gateway is created per test, and the VPN gateway is attached first so EC2 accepts
  // a route to it.
  std::string tgwId = ec2->call("CreateTransitGateway")["TransitGateway"]["TransitGatewayId"];
  std::string vgwId = ec2->call("CreateVpnGateway", {{"Type", "ipsec.1"}})["VpnGateway"]["VpnGatewayId"];
  ec2->call("AttachVpnGateway", {{"VpnGatewayId", vgwId}, {"VpcId", vpcId}});
  model.add(makeRoute("172.16.0.0/12", tgwId));
  model.add(makeRoute("192.168.0.0/16", vgwId));
  // Counting before and after, rather than expecting a fixed number, tolerates the main table that
  // the VPC already has.
  size_t before = tablesOfVpc().size();
  model.toWaybook(ec2, vpcId);

  Json tables = tablesOfVpc();
  ASSERT_EQ(tables.size(), before + 1);
  Json created;
  // The new table is found by its copied Name tag, which also proves the tag reached EC2.
  for (const auto& t : tables)
    for (const auto& tg : t.value("Tags", Json::array()))
      if (tg["Key"] == "Name" && tg["Value"] == "quillvane-app-B") created = t;
  ASSERT_TRUE(created.is_object()) << tables.dump(2);

  Json tags = Json::object();
  for (const auto& tg : created["Tags"]) tags[tg["Key"].get<std::string>()] = tg["Value"];
  // The "aws:" tag is absent, as in the recording-client test.
  EXPECT_EQ(tags, (Json{{"Name", "quillvane-app-B"}, {"env", "prod"}}));

  std::map<std::string, std::string> routes;
  for (const auto& r : created["Routes"]) {
    std::string target;
    // The first member present wins, and igw and vgw targets both come back under `GatewayId`.
    for (const char* member : {"NatGatewayId", "TransitGatewayId", "GatewayId"})
      if (r.contains(member) && target.empty()) target = r[member];
    // Routes are keyed by IPv4 destination; every route in this model is IPv4.
    routes[r["DestinationCidrBlock"].get<std::string>()] = target;
  }
  EXPECT_EQ(routes, (std::map<std::string, std::string>{{"10.0.0.0/16", "local"},
                                                        {"0.0.0.0/0", igwId},
                                                        {"100.64.0.0/10", natId},
                                                        {"172.16.0.0/12", tgwId},
                                                        {"192.168.0.0/16", vgwId}}));
  EXPECT_TRUE(capture->messages().empty()) << capture->joined();
}

TEST_F(WaybookMotoTest, DryRunSendsNothing) {
  Globals::dry_run = true;
  Waybook model("rtb-0a1b2c3d", Json::array(), false);
  model.add(makeRoute("0.0.0.0/0", igwId));
  size_t before = tablesOfVpc().size();
  model.toWaybook(ec2, vpcId);
  // The table count is unchanged, and the request log shows neither create call reached the peer.
  EXPECT_EQ(tablesOfVpc().size(), before);
  EXPECT_TRUE(MotoServer::instance().requests("CreateRouteTable").empty());
  EXPECT_TRUE(MotoServer::instance().requests("CreateRoute").empty());
}

// An IPv6 default route through an egress-only internet gateway keeps its
// target: EC2 refuses it without one, and the copy would lose IPv6 egress.
TEST_F(WaybookMotoTest, AnIpv6DefaultRouteThroughAnEgressOnlyGatewayIsCopiedWithIt) {
  // An egress-only gateway must belong to the VPC, so it is created against `vpcId`.
  std::string eigwId = ec2->call("CreateEgressOnlyInternetGateway",
                                 {{"VpcId", vpcId}})["EgressOnlyInternetGateway"]["EgressOnlyInternetGatewayId"];
  Waybook model("rtb-0a1b2c3d", Json::array({tag("Name", "v6-copy")}), false);
  model.add(makeRoute("::/0", eigwId));
  model.add(makeRoute("0.0.0.0/0", igwId));
  Waybook::Created created = model.toWaybook(ec2, vpcId);
  EXPECT_TRUE(created.allRoutes) << capture->joined();
  // `ASSERT` stops the test here, so `*created.id` below is never read from an empty optional.
  ASSERT_TRUE(created.id);

  Json table = ec2->call("DescribeRouteTables", {{"RouteTableIds", Json::array({*created.id})}})["RouteTables"][0];
  Json v6;
  for (const auto& r : table["Routes"])
    if (r.value("DestinationIpv6CidrBlock", "") == "::/0") v6 = r;
  ASSERT_TRUE(v6.is_object()) << table.dump(2);
  EXPECT_EQ(v6.value("EgressOnlyInternetGatewayId", ""), eigwId) << v6.dump();
}

TEST_F(WaybookMotoTest, RefusedCreateStopsBeforeTheRoutes) {
  Waybook model("rtb-0a1b2c3d", Json::array(), false);
  model.add(makeRoute("0.0.0.0/0", igwId));
  // A well-formed but unknown VPC id makes the peer refuse the create.
  model.toWaybook(ec2, "vpc-00000000000000000");
  EXPECT_EQ(MotoServer::instance().requests("CreateRouteTable").size(), 1u);
  EXPECT_TRUE(MotoServer::instance().requests("CreateRoute").empty());
  ASSERT_EQ(capture->messages().size(), 1u);
  // `rfind` at position 0 checks that the message starts with the error prefix.
  EXPECT_EQ(capture->messages()[0].rfind("  **Error** ", 0), 0u);
  EXPECT_NE(capture->messages()[0].find("InvalidVpcID.NotFound"), std::string::npos) << capture->messages()[0];
}

}  // namespace
}  // namespace trelmark
