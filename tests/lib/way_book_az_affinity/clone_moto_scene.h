/*
 * A gtest fixture that rebuilds a fresh VPC in the Moto AWS emulator before each test and keeps
 * the resulting ids in fields. natTable, subnet and the query helpers all read those fields, so
 * they may only be called after SetUp. The query helpers collect every page of
 * DescribeRouteTables, which lets tests compare table counts and associations before and after the
 * code under test runs. publishClients must be called before that code so that it uses the same
 * emulator clients.
 */
#pragma once
// A VPC in the AWS test peer for the per-zone clone tests: an internet
// gateway, a public subnet with its own table and a NAT gateway; helpers to
// add subnets and NAT-routed tables and to read the associations back.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "support/moto.h"
#include "support/moto_clients.h"
#include "support/test_support.h"

namespace trelmark::testing {

class CloneMotoScene : public ::testing::Test {
 protected:
  void SetUp() override {
    resetProcessState();
    // The emulator is reset before the client is created, so each test sees only its own VPC.
    MotoServer::instance().reset();
    ec2 = motoClient("ec2");
    vpc = ec2->call("CreateVpc", {{"CidrBlock", "10.0.0.0/16"}})["Vpc"]["VpcId"];
    igw = ec2->call("CreateInternetGateway")["InternetGateway"]["InternetGatewayId"];
    ec2->call("AttachInternetGateway", {{"InternetGatewayId", igw}, {"VpcId", vpc}});
    std::string pub = subnet("10.0.0.0/24", "us-east-1a");
    std::string pubTable = ec2->call("CreateRouteTable", {{"VpcId", vpc}})["RouteTable"]["RouteTableId"];
    ec2->call("CreateRoute", {{"RouteTableId", pubTable}, {"DestinationCidrBlock", "0.0.0.0/0"}, {"GatewayId", igw}});
    ec2->call("AssociateRouteTable", {{"RouteTableId", pubTable}, {"SubnetId", pub}});
    // The NAT gateway needs an Elastic IP allocation and the public subnet, so it is created after
    // both.
    std::string alloc = ec2->call("AllocateAddress", {{"Domain", "vpc"}})["AllocationId"];
    nat = ec2->call("CreateNatGateway", {{"SubnetId", pub}, {"AllocationId", alloc}})["NatGateway"]["NatGatewayId"];
    // CreateVpc makes a main table on its own; the association.main filter, limited to this VPC,
    // finds that one table and no other.
    mainTable = tables({{"Filters", Json::array({vpcFilter(), Json{{"Name", "association.main"},
                                                                   {"Values", {"true"}}}})}})[0]["RouteTableId"];
  }
  void TearDown() override { resetProcessState(); }

  Json vpcFilter() const { return Json{{"Name", "vpc-id"}, {"Values", {vpc}}}; }
  std::string subnet(const std::string& cidr, const std::string& az) {
    return ec2->call("CreateSubnet",
                     {{"VpcId", vpc}, {"CidrBlock", cidr}, {"AvailabilityZone", az}})["Subnet"]["SubnetId"];
  }
  // A table named `name` with a default route to the NAT gateway and these
  // subnets associated, in order.
  std::string natTable(const std::string& name, const std::vector<std::string>& subnets) {
    Json tags = Json::array({Json{{"Key", "Name"}, {"Value", name}}});
    // The Name tag is attached at creation, so the table is named before its route and
    // associations exist.
    std::string t = ec2->call(
        "CreateRouteTable",
        {{"VpcId", vpc},
         {"TagSpecifications",
          Json::array({Json{{"ResourceType", "route-table"}, {"Tags", tags}}})}})["RouteTable"]["RouteTableId"];
    ec2->call("CreateRoute", {{"RouteTableId", t}, {"DestinationCidrBlock", "0.0.0.0/0"}, {"NatGatewayId", nat}});
    for (const auto& s : subnets) ec2->call("AssociateRouteTable", {{"RouteTableId", t}, {"SubnetId", s}});
    return t;
  }
  Json tables(const Json& params) { return ec2->paginate("DescribeRouteTables", params, "RouteTables"); }
  Json table(const std::string& id) { return tables({{"RouteTableIds", {id}}})[0]; }
  // Counts every table in the VPC, including the main and public tables made in SetUp, so a fresh
  // scene already counts two.
  size_t tableCount() { return tables({{"Filters", Json::array({vpcFilter()})}}).size(); }
  bool tableExists(const std::string& id) {
    return !tables({{"Filters", Json::array({Json{{"Name", "route-table-id"}, {"Values", {id}}}})}}).empty();
  }
  // subnet id -> its explicit association {table, association id}
  std::map<std::string, std::pair<std::string, std::string>> associations() {
    std::map<std::string, std::pair<std::string, std::string>> out;
    for (const auto& t : tables({{"Filters", Json::array({vpcFilter()})}}))
      for (const auto& a : t.value("Associations", Json::array()))
        if (a.contains("SubnetId")) out[a["SubnetId"]] = {t["RouteTableId"], a["RouteTableAssociationId"]};
    return out;
  }
  void publishClients() { publishMotoClients("prepare_exitgate_az_affinity"); }

  aws::AwsClientPtr ec2;
  std::string vpc, igw, nat, mainTable;
};

}  // namespace trelmark::testing
