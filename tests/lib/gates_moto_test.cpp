// The gates and the closing look against the AWS test peer, the controller's
// gateways with SNAT on given as a caller with its own session gives them:
// which tables a change would leave on nothing, and what carries them.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "lib/gates.h"
#include "package/Globals.h"
#include "support/moto.h"
#include "support/test_support.h"

namespace trelmark {
namespace {

using gate_point::Change;
using gate_point::EgressDown;
using testing::MotoServer;

class GatesMotoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::resetProcessState();
    MotoServer::instance().reset();
    asked = 0;
    ec2 = testing::motoClient("ec2");
    vpc = ec2->call("CreateVpc", Json{{"CidrBlock", "10.0.0.0/16"}})["Vpc"]["VpcId"];
    subnet = ec2->call("CreateSubnet", Json{{"VpcId", vpc}, {"CidrBlock", "10.0.1.0/24"}})["Subnet"]["SubnetId"];
    const Json a = ec2->call("AllocateAddress", Json{{"Domain", "vpc"}});
    natIp = a["PublicIp"];
    nat = ec2->call("CreateNatGateway", Json{{"SubnetId", subnet}, {"AllocationId", a["AllocationId"]}})["NatGateway"]
                   ["NatGatewayId"];
    table = ec2->call("CreateRouteTable", Json{{"VpcId", vpc}})["RouteTable"]["RouteTableId"];
    ec2->call("CreateRoute", Json{{"RouteTableId", table}, {"DestinationCidrBlock", "0.0.0.0/0"}, {"NatGatewayId", nat}});
    spokeIp = ec2->call("AllocateAddress", Json{{"Domain", "vpc"}})["PublicIp"];
  }
  void TearDown() override { testing::resetProcessState(); }

  // The spoke gateway "spoke" with SNAT on, its address held by its interface
  // (`held`) or associated with nothing.
  gate_point::SnatGateways spoke(bool held) {
    std::string privateIp = "10.0.50.10";
    if (held) {
      EXPECT_TRUE(MotoServer::instance().holdAddress(spokeIp, vpc, "10.0.50.0/24", "spoke"));
      const Json filters = Json::array({Json{{"Name", "public-ip"}, {"Values", {spokeIp}}}});
      privateIp = ec2->call("DescribeAddresses", Json{{"Filters", filters}})["Addresses"][0]["PrivateIpAddress"];
    }
    return [this, privateIp] {
      ++asked;
      return std::vector<std::pair<std::string, Json>>{{"spoke", Json{{"public_ip", spokeIp}, {"private_ip", privateIp}}}};
    };
  }
  gate_point::SnatGateways none() {
    return [this] {
      ++asked;
      return std::vector<std::pair<std::string, Json>>{};
    };
  }
  gates::Finding findOne(EgressDown kind, const std::string& subject, const gate_point::SnatGateways& snat) {
    return gates::find({Change{kind, subject, vpc, ec2, snat}}).front();
  }
  void deleteNat() {
    ec2->call("DeleteNatGateway", Json{{"NatGatewayId", nat}});
    MotoServer::instance().releaseAddress(natIp);
  }

  aws::AwsClientPtr ec2;
  std::string vpc, subnet, nat, natIp, table, spokeIp;
  int asked = 0;
};

// A NAT gateway's deletion: no route on it takes no egress down, and no
// controller is asked; a route on it goes on to a spoke gateway with SNAT on
// only where its address is held, associated with it.
TEST_F(GatesMotoTest, ANatGatewayNoRouteUsesGoesWithoutAskingTheController) {
  const gates::Finding f = findOne(EgressDown::NatGatewayDeleted, "nat-0123456789abcdef0", none());
  EXPECT_TRUE(f.why.empty());
  EXPECT_TRUE(f.left.empty());
  EXPECT_EQ(asked, 0);
}

TEST_F(GatesMotoTest, ARouteOnTheNatGatewayNeedsACarrier) {
  struct Case {
    const char* name;
    int spoke;  // 0: none with SNAT on; 1: on an address taken off it; 2: holding its address
    std::string why;
    bool noneWithSnat;
  };
  const std::vector<Case> cases = {
      {"none with SNAT on", 0, "no spoke gateway of <vpc> has SNAT on", true},
      {"its address taken off it", 1, "spoke gateway spoke stands on Elastic IP <ip> (<alloc>), which is no longer "
                                      "associated with it",
       false},
      {"it carries", 2, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    const gate_point::SnatGateways snat = c.spoke == 0 ? none() : spoke(c.spoke == 2);
    const gates::Finding f = findOne(EgressDown::NatGatewayDeleted, nat, snat);
    const Json filters = Json::array({Json{{"Name", "public-ip"}, {"Values", {spokeIp}}}});
    const std::string alloc = ec2->call("DescribeAddresses", Json{{"Filters", filters}})["Addresses"][0]["AllocationId"];
    std::string why = c.why;
    for (const auto& [from, to] : {std::pair<std::string, std::string>{"<vpc>", vpc}, {"<ip>", spokeIp}, {"<alloc>", alloc}})
      if (why.find(from) != std::string::npos) why.replace(why.find(from), from.size(), to);
    EXPECT_EQ(f.why, why);
    EXPECT_EQ(f.noneWithSnat, c.noneWithSnat);
    EXPECT_EQ(asked, 1);
    if (c.why.empty()) continue;
    EXPECT_EQ(f.text().rfind("NAT gateway " + nat + " is not deleted: route table " + table + " routes 0.0.0.0/0 to NAT gateway " +
                                 nat + ", and nothing else carries that egress now: " + why + ": ",
                             0),
              0u)
        << f.text();
    EXPECT_THROW(gates::checkEgressDown(Change{EgressDown::NatGatewayDeleted, nat, vpc, ec2, snat}), gates::Refused);
  }
}

// SNAT off on the only carrier of a table whose NAT gateway is gone leaves it
// on nothing; with a NAT gateway standing in its place (re-created on its
// subnet and address, the route not yet moved back) the table does not
// depend on the carrier. The closing look names such a table only where a
// record knows its NAT gateway.
TEST_F(GatesMotoTest, SnatOffAndTheClosingLookTellWhatCarriesATableOnAGoneNatGateway) {
  deleteNat();
  const gate_point::SnatGateways carrier = spoke(true);
  EXPECT_EQ(findOne(EgressDown::SnatOff, "spoke", carrier).why, "no spoke gateway of " + vpc + " but spoke has SNAT on");
  EXPECT_TRUE(findOne(EgressDown::SnatOff, "other", carrier).why.empty());
  EXPECT_TRUE(gates::notCarried(ec2, vpc, {nat}, carrier).empty());
  EXPECT_TRUE(gates::notCarried(ec2, vpc, {"nat-unknown"}, none()).empty());
  const std::vector<std::string> lines = gates::notCarried(ec2, vpc, {nat}, none());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("route table " + table + " routes 0.0.0.0/0 to NAT gateway " + nat +
                               ", which does not stand, and nothing carries its egress: no spoke gateway of " + vpc +
                               " has SNAT on: ",
                           0),
            0u)
      << lines[0];

  // Re-created in place.
  const Json filters = Json::array({Json{{"Name", "public-ip"}, {"Values", {natIp}}}});
  const std::string alloc = ec2->call("DescribeAddresses", Json{{"Filters", filters}})["Addresses"][0]["AllocationId"];
  ec2->call("CreateNatGateway", Json{{"SubnetId", subnet}, {"AllocationId", alloc}});
  EXPECT_TRUE(findOne(EgressDown::SnatOff, "spoke", carrier).why.empty());
}

}  // namespace
}  // namespace trelmark
