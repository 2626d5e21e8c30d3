// Per-zone clones against the AWS test peer: a copy with its routes, subnets
// moved onto it, and the undo that puts every association back.
#include "lib/way_book_az_affinity/way_book_clone.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>

#include "lib/cloud_login.h"
#include "package/Globals.h"
#include "support/moto.h"
#include "support/test_support.h"

namespace trelmark {
namespace {

using testing::MotoServer;
using namespace way_book_clone;

class WayBookCloneMoto : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::resetProcessState();
    MotoServer::instance().reset();
    ec2 = testing::motoClient("ec2");
    vpc = ec2->call("CreateVpc", {{"CidrBlock", "10.0.0.0/16"}})["Vpc"]["VpcId"];
    std::string igw = ec2->call("CreateInternetGateway")["InternetGateway"]["InternetGatewayId"];
    ec2->call("AttachInternetGateway", {{"InternetGatewayId", igw}, {"VpcId", vpc}});
    std::string pub = subnet("10.0.0.0/24", "us-east-1a");
    std::string alloc = ec2->call("AllocateAddress", {{"Domain", "vpc"}})["AllocationId"];
    nat = ec2->call("CreateNatGateway", {{"SubnetId", pub}, {"AllocationId", alloc}})["NatGateway"]["NatGatewayId"];
    subnetA = subnet("10.0.1.0/24", "us-east-1a");
    subnetB = subnet("10.0.2.0/24", "us-east-1b");
    subnetC = subnet("10.0.3.0/24", "us-east-1c");  // uses the main table
    shared = ec2->call("CreateRouteTable", {{"VpcId", vpc},
                                            {"TagSpecifications", Json::array({Json{{"ResourceType", "route-table"},
                                                                                    {"Tags", Json::array({Json{
                                                                                                 {"Key", "Name"},
                                                                                                 {"Value", "app"}}})}}})}})
                 ["RouteTable"]["RouteTableId"];
    ec2->call("CreateRoute", {{"RouteTableId", shared}, {"DestinationCidrBlock", "0.0.0.0/0"}, {"NatGatewayId", nat}});
    ec2->call("CreateRoute", {{"RouteTableId", shared}, {"DestinationIpv6CidrBlock", "::/0"}, {"GatewayId", igw}});
    ec2->call("AssociateRouteTable", {{"RouteTableId", shared}, {"SubnetId", subnetA}});
    ec2->call("AssociateRouteTable", {{"RouteTableId", shared}, {"SubnetId", subnetB}});
    mainTable = tables(Json{{"Filters", Json::array({Json{{"Name", "vpc-id"}, {"Values", {vpc}}},
                                                     Json{{"Name", "association.main"}, {"Values", {"true"}}}})}})[0]
                    ["RouteTableId"];
  }
  void TearDown() override { testing::resetProcessState(); }

  std::string subnet(const std::string& cidr, const std::string& az) {
    return ec2->call("CreateSubnet", {{"VpcId", vpc}, {"CidrBlock", cidr}, {"AvailabilityZone", az}})["Subnet"]
        ["SubnetId"];
  }
  Json tables(const Json& params) { return ec2->call("DescribeRouteTables", params)["RouteTables"]; }
  Json table(const std::string& id) { return tables(Json{{"RouteTableIds", {id}}})[0]; }

  // The model of the shared table as discovery reads it, named for zone B.
  Waybook zoneCopy() {
    Json t = table(shared);
    Waybook copy(shared, t["Tags"], false);
    for (const auto& r : t["Routes"]) {
      std::string target = r.value("NatGatewayId", r.value("GatewayId", ""));
      copy.add(std::make_shared<Route>(r, target));
    }
    copy.setAssociations(t["Associations"]);
    copy.setName("quillvane-app-B");
    return copy;
  }
  // subnet id -> explicit association (table id, association id)
  std::map<std::string, std::pair<std::string, std::string>> explicitAssociations() {
    std::map<std::string, std::pair<std::string, std::string>> out;
    for (const auto& t : tables(Json{{"Filters", Json::array({Json{{"Name", "vpc-id"}, {"Values", {vpc}}}})}}))
      for (const auto& a : t.value("Associations", Json::array()))
        if (a.contains("SubnetId")) out[a["SubnetId"]] = {t["RouteTableId"], a["RouteTableAssociationId"]};
    return out;
  }
  void publishClients() {
    Json config = Json::parse(R"({"id": "prepare_exitgate_az_affinity", "log_output_path": "x",
      "workflow_account": null,
      "vpc": {"vpc_id": "vpc-1", "aws_account_id": "123456789012", "role_name": "r", "region": "us-east-1"},
      "controller": {"aws_account_name": "a"},
      "backup": {"backup_folder": "/tmp", "exitgate_backup_dir": "b", "s3_bucket": "bkt"}, "test": {}})");
    Globals::aws_client_manager = std::make_shared<AwsClientManager>(config);
  }

  aws::AwsClientPtr ec2;
  std::string vpc, nat, subnetA, subnetB, subnetC, shared, mainTable;
};

TEST_F(WayBookCloneMoto, ZoneMovedOntoItsCloneAndBackAgain) {
  auto before = explicitAssociations();
  Waybook copy = zoneCopy();
  CloneResult made = clone_way_book(ec2, vpc, copy);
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
  EXPECT_EQ(routes["10.0.0.0/16"], "local");

  // B leaves the shared table; C leaves the main table it used implicitly.
  std::optional<std::string> movedB = associate_way_book(ec2, *made.id, copy.getAssociation(subnetB), subnetB);
  std::optional<std::string> movedC = associate_way_book(ec2, *made.id, copy.getAssociation(subnetC), subnetC);
  ASSERT_TRUE(movedB && movedC);
  auto during = explicitAssociations();
  EXPECT_EQ(during[subnetB], std::make_pair(*made.id, *movedB));
  EXPECT_EQ(during[subnetC], std::make_pair(*made.id, *movedC));
  EXPECT_EQ(during[subnetA], before[subnetA]);

  Json records = Json::array({Json{{"rtbId", shared},
                                   {"cloneRtbId", *made.id},
                                   {"associations", Json::array({Json{{"assocId", *movedB}, {"subnetId", subnetB},
                                                                      {"explicit", true}},
                                                                 Json{{"assocId", *movedC}, {"subnetId", subnetC},
                                                                      {"explicit", false}}})}}});
  publishClients();
  WaybookAzCloneMemento memento(records, true);
  memento.restore();
  auto after = explicitAssociations();
  EXPECT_EQ(after[subnetB].first, shared);
  EXPECT_EQ(after.count(subnetC), 0u);  // back on the main table, implicitly
  EXPECT_EQ(after[subnetA], before[subnetA]);
  EXPECT_TRUE(tables(Json{{"Filters", Json::array({Json{{"Name", "route-table-id"}, {"Values", {*made.id}}}})}})
                  .empty());
  // A second attempt finds nothing left to undo and succeeds.
  EXPECT_NO_THROW(memento.restore());
  EXPECT_EQ(explicitAssociations(), after);
}

TEST_F(WayBookCloneMoto, ARefusedDeletionKeepsTheUndoOpenUntilItSucceeds) {
  Waybook copy = zoneCopy();
  CloneResult made = clone_way_book(ec2, vpc, copy);
  ASSERT_TRUE(made.id);
  std::optional<std::string> movedB = associate_way_book(ec2, *made.id, copy.getAssociation(subnetB), subnetB);
  ASSERT_TRUE(movedB);
  Json records = Json::array({Json{{"rtbId", shared},
                                   {"cloneRtbId", *made.id},
                                   {"associations", Json::array({Json{{"assocId", *movedB}, {"subnetId", subnetB},
                                                                      {"explicit", true}}})}}});
  MotoServer::instance().injectReply(
      "DeleteRouteTable", 400,
      "<Response><Errors><Error><Code>DependencyViolation</Code><Message>in use</Message></Error></Errors>"
      "<RequestID>r1</RequestID></Response>");
  EXPECT_THROW(WaybookAzCloneCmd(ec2).restore(records), std::runtime_error);
  EXPECT_EQ(explicitAssociations()[subnetB].first, shared);
  EXPECT_NO_THROW(WaybookAzCloneCmd(ec2).restore(records));
  EXPECT_TRUE(tables(Json{{"Filters", Json::array({Json{{"Name", "route-table-id"}, {"Values", {*made.id}}}})}})
                  .empty());
}

}  // namespace
}  // namespace trelmark
