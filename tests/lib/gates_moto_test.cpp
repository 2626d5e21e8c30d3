// The gates and the closing look against the AWS test peer, the controller's
// gateways with SNAT on given as a caller with its own session gives them:
// which tables a change would leave on nothing, and what carries them.
#include <gtest/gtest.h>

#include <functional>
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


// A NAT gateway created, or a gateway deployed, on an address: it passes
// only where AWS shows the address in the account and associated with
// nothing but the sender's own; else the refusal names the holder and the
// way on. A dry run sends nothing and is not refused.
TEST_F(GatesMotoTest, AnAddressPassesOnlyWhereTheAccountHoldsItAndNothingElseDoes) {
  struct Case {
    const char* name;
    std::function<void(const std::string& ip)> hand;
    bool own = false;
    bool dryRun = false;
    std::string refused;  // "" where it passes
  };
  const std::vector<Case> cases = {
      {"free", [](const std::string&) {}, false, false, ""},
      {"on the operator's interface",
       [&](const std::string& ip) { MotoServer::instance().handChangeNow(testing::HandChange::toInterface(ip, vpc)); },
       false, false, " that the NAT gateway re-created in place of nat-old is to stand on is held by network interface eni-"},
      {"the sender's own", [&](const std::string& ip) { MotoServer::instance().holdAddress(ip, vpc, "10.0.60.0/24", "own"); },
       true, false, ""},
      {"released",
       [&](const std::string& ip) {
         const Json filters = Json::array({Json{{"Name", "public-ip"}, {"Values", {ip}}}});
         const Json read = ec2->call("DescribeAddresses", Json{{"Filters", filters}});
         ec2->call("ReleaseAddress", Json{{"AllocationId", read["Addresses"][0]["AllocationId"]}});
       },
       false, false,
       " that the NAT gateway re-created in place of nat-old is to stand on is no longer held by the account: run "
       "rollback again, which allocates a new Elastic IP in its place"},
      {"held, in a dry run",
       [&](const std::string& ip) { MotoServer::instance().handChangeNow(testing::HandChange::toInterface(ip, vpc)); },
       false, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    const Json a = ec2->call("AllocateAddress", Json{{"Domain", "vpc"}});
    const std::string ip = a["PublicIp"], allocation = a["AllocationId"];
    c.hand(ip);
    Globals::dry_run = c.dryRun;
    gate_point::AddressUse use{"the NAT gateway re-created in place of nat-old", {allocation}, {}, vpc, ec2,
                               "rollback", "run rollback again", true};
    if (c.own) use.own = [&](const Json& address) { return address.value("PublicIp", "") == ip; };
    if (c.refused.empty()) {
      const Json read = gates::checkAddressesFree(use);
      ASSERT_EQ(read.size(), 1u);
      EXPECT_EQ(read[0]["PublicIp"], ip);
      continue;
    }
    try {
      gates::checkAddressesFree(use);
      ADD_FAILURE() << "passed";
    } catch (const gates::AddressRefused& e) {
      // One the account no longer holds is named by its allocation alone.
      const bool gone = c.refused.find("no longer held") != std::string::npos;
      EXPECT_EQ(std::string(e.what()).rfind("Elastic IP " + (gone ? allocation : ip + " (" + allocation + ")") + c.refused, 0),
                0u)
          << e.what();
    }
  }
}

// An undo frees an address only where AWS shows it on a gateway it removes,
// on that gateway's private IP.
TEST_F(GatesMotoTest, AnUndoFreesAnAddressOnlyOnAGatewayItRemoves) {
  ASSERT_TRUE(MotoServer::instance().holdAddress(spokeIp, vpc, "10.0.50.0/24", "spoke"));
  const Json filters = Json::array({Json{{"Name", "public-ip"}, {"Values", {spokeIp}}}});
  const Json address = ec2->call("DescribeAddresses", Json{{"Filters", filters}})["Addresses"][0];
  const std::string privateIp = address["PrivateIpAddress"];
  const Json gateway{{"public_ip", spokeIp}, {"private_ip", privateIp}};
  const Json elsewhere{{"public_ip", spokeIp}, {"private_ip", "10.0.99.99"}};
  EXPECT_TRUE(gates::undoFrees({elsewhere, gateway}, address));
  EXPECT_FALSE(gates::undoFrees({elsewhere}, address));
  EXPECT_FALSE(gates::undoFrees({}, address));
}

// A dry run's closing look takes what it passed over as done: a NAT gateway
// it would delete as gone, a route it would move where the real run puts
// it, and a gateway it would deploy as carrying.
TEST_F(GatesMotoTest, ADryRunsClosingLookTakesWhatItPassedOverAsDone) {
  Globals::dry_run = true;
  EXPECT_TRUE(gates::notCarried(ec2, vpc, {}, none()).empty());
  Globals::dry_run_would.natDeleted.insert(nat);
  const std::vector<std::string> lines = gates::notCarried(ec2, vpc, {}, none());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("route table " + table + " routes 0.0.0.0/0 to NAT gateway " + nat + ", which does not stand", 0),
            0u)
      << lines[0];
  Globals::dry_run_routes[{table, "DestinationCidrBlock", "0.0.0.0/0"}] = "<NAT gateway created in " + subnet + ">";
  EXPECT_TRUE(gates::notCarried(ec2, vpc, {}, none()).empty());
  Globals::dry_run_routes.clear();
  Globals::dry_run_would.deployed.insert("spoke");
  EXPECT_TRUE(gates::notCarried(ec2, vpc, {}, none()).empty());
}

}  // namespace
}  // namespace trelmark
