// The test controller deploys into the AWS peer's account as a controller
// does on AWS: a gateway on an Elastic IP the account does not hold, or that
// something else holds, is refused; a gateway on a new address gets one
// allocated in the account; a deleted gateway lets go of its address and
// releases the one allocated for it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <stdexcept>
#include <string>

#include "emulators/controller_fixture.h"
#include "package/controller.h"
#include "support/moto.h"

namespace trelmark::testing {
namespace {

using ::testing::HasSubstr;

// The address a gateway is deployed on.
enum class Eip {
  New,          // none given: the controller allocates one
  Free,         // allocated in the account, held by nothing
  Unknown,      // never allocated
  NatGateway,   // a NAT gateway's
  Deleting,     // a NAT gateway's that is still being deleted
  OtherGateway  // another gateway's of the controller
};

struct AddressCase {
  const char* name;
  const char* action;  // the creation under test
  Eip eip;
  bool quotaFull = false;  // no allocation left in the region
  const char* refusal;     // nullptr: deployed
};

const AddressCase kCases[] = {
    {"PrimaryOnAFreeAddress", "create_multicloud_primary_gateway", Eip::Free, false, nullptr},
    {"PrimaryOnANewAddress", "create_multicloud_primary_gateway", Eip::New, false, nullptr},
    {"PrimaryOnAnAddressNotAllocated", "create_multicloud_primary_gateway", Eip::Unknown, false,
     "is not allocated in the account of"},
    {"PrimaryOnANatGatewaysAddress", "create_multicloud_primary_gateway", Eip::NatGateway, false,
     "is already associated with NAT gateway nat-"},
    {"PrimaryOnADeletingNatGatewaysAddress", "create_multicloud_primary_gateway", Eip::Deleting, false,
     "is already associated with NAT gateway nat-"},
    {"PrimaryOnANewAddressBeyondTheQuota", "create_multicloud_primary_gateway", Eip::New, true,
     "AddressLimitExceeded"},
    {"HaOnAFreeAddress", "create_multicloud_ha_gateway", Eip::Free, false, nullptr},
    {"HaOnANewAddress", "create_multicloud_ha_gateway", Eip::New, false, nullptr},
    {"HaOnAnotherGatewaysAddress", "create_multicloud_ha_gateway", Eip::OtherGateway, false,
     "is already associated with gateway other"},
    {"HaOnAnAddressNotAllocated", "create_multicloud_ha_gateway", Eip::Unknown, false,
     "is not allocated in the account of"},
    {"ClassicOnAFreeAddress", "create_spoke_gw", Eip::Free, false, nullptr},
    {"ClassicOnANewAddress", "create_spoke_gw", Eip::New, false, nullptr},
    {"ClassicOnANatGatewaysAddress", "create_spoke_gw", Eip::NatGateway, false,
     "is already associated with NAT gateway nat-"},
    {"ClassicHaOnANewAddress", "enable_spoke_ha", Eip::New, false, nullptr},
    {"ClassicHaOnAnotherGatewaysAddress", "enable_spoke_ha", Eip::OtherGateway, false,
     "is already associated with gateway other"},
};

void PrintTo(const AddressCase& c, std::ostream* os) { *os << c.name; }

class ControllerAddressesTest : public ::testing::TestWithParam<AddressCase> {
 protected:
  void SetUp() override {
    moto_.reset();
    env_.controller().holdAddressesIn(moto_.endpoint());
    vpc_ = ec2_->call("CreateVpc", {{"CidrBlock", "10.2.0.0/16"}})["Vpc"]["VpcId"];
    subnet_ = ec2_->call("CreateSubnet", {{"VpcId", vpc_}, {"CidrBlock", "10.2.1.0/24"}})["Subnet"]["SubnetId"];
  }

  Json post(Json fields) {
    fields["CID"] = Globals::CID;
    return postControllerForm(env_.url("/v1/api"), fields);
  }
  // The gateway `name` in 10.2.<n>.0/24, on `eip` ("": a new address).
  Json create(const std::string& action, const std::string& name, int n, const std::string& eip) {
    const std::string cidr = "10.2." + std::to_string(n) + ".0/24";
    Json f{{"action", action}};
    if (action == "create_multicloud_primary_gateway")
      f.update({{"gw_name", name}, {"account_name", "acct"}, {"vpc_id", vpc_}, {"vpc_region", "us-east-1"},
                {"gw_subnet", cidr}, {"gw_size", "t3.small"}});
    else if (action == "create_multicloud_ha_gateway")
      f.update({{"primary_gw_name", "spoke"}, {"ha_gw_name", name}, {"gw_subnet", cidr}, {"gw_size", "t3.small"}});
    else if (action == "create_spoke_gw")
      f.update({{"gw_name", name}, {"account_name", "acct"}, {"vpc_id", vpc_}, {"region", "us-east-1"},
                {"public_subnet", cidr}, {"gw_size", "t3.small"}});
    else  // enable_spoke_ha: the HA gateway of "classic"
      f.update({{"gw_name", "classic"}, {"public_subnet", cidr}});
    if (!eip.empty()) {
      if (action == "create_spoke_gw") f["reuse_eip"] = "on";
      f["eip"] = eip;
    }
    return post(f);
  }
  std::string publicIp(const std::string& gateway) { return env_.controller().gateway(gateway)->public_ip; }
  std::string allocate() { return ec2_->call("AllocateAddress", {{"Domain", "vpc"}})["PublicIp"]; }
  // The account's entry for the address; null: not allocated.
  Json address(const std::string& ip) {
    for (const auto& a : ec2_->paginate("DescribeAddresses", Json::object(), "Addresses"))
      if (a["PublicIp"] == ip) return a;
    return nullptr;
  }
  std::string natGatewayOn(const std::string& ip) {
    const Json a = address(ip);
    return ec2_->call("CreateNatGateway", {{"SubnetId", subnet_}, {"AllocationId", a["AllocationId"]}})["NatGateway"]
                     ["NatGatewayId"];
  }

  MotoServer& moto_ = MotoServer::instance();
  aws::AwsClientPtr ec2_ = motoClient("ec2");
  ControllerTestEnv env_;
  std::string vpc_, subnet_;
};

TEST_P(ControllerAddressesTest, TakesOnlyAnAddressTheAccountHoldsAndNothingElseDoes) {
  const AddressCase& c = GetParam();
  const std::string action = c.action;
  // Every case stands beside another gateway, on a new address; the HA
  // cases beside their primary.
  ASSERT_EQ(create("create_multicloud_primary_gateway", "other", 9, "")["return"], true);
  if (action == "create_multicloud_ha_gateway") {
    ASSERT_EQ(create("create_multicloud_primary_gateway", "spoke", 3, "")["return"], true);
  } else if (action == "enable_spoke_ha") {
    ASSERT_EQ(create("create_spoke_gw", "classic", 3, "")["return"], true);
  }

  std::string eip;
  switch (c.eip) {
    case Eip::New:
      break;
    case Eip::Free:
      eip = allocate();
      break;
    case Eip::Unknown:
      eip = "54.9.9.9";
      break;
    case Eip::NatGateway:
      eip = allocate();
      natGatewayOn(eip);
      break;
    case Eip::Deleting: {
      eip = allocate();
      const std::string nat = natGatewayOn(eip);
      moto_.setNatLinger(60);
      ec2_->call("DeleteNatGateway", {{"NatGatewayId", nat}});
      break;
    }
    case Eip::OtherGateway:
      eip = publicIp("other");
      break;
  }
  if (c.quotaFull)
    moto_.setEipQuota(static_cast<int>(ec2_->paginate("DescribeAddresses", Json::object(), "Addresses").size()));

  const std::string name = action == "enable_spoke_ha" ? "classic-hagw" : "gw";
  const size_t gatewaysBefore = env_.controller().gateways().size();
  const Json reply = create(action, name, 1, eip);
  if (c.refusal) {
    EXPECT_EQ(reply["return"], false);
    EXPECT_THAT(reply.value("reason", ""), HasSubstr(c.refusal));
    EXPECT_EQ(env_.controller().gateways().size(), gatewaysBefore);
    if (c.eip == Eip::OtherGateway) {
      EXPECT_TRUE(address(eip).contains("AssociationId"));
    }
    return;
  }
  ASSERT_EQ(reply["return"], true) << reply.dump();
  const std::string ip = publicIp(name);
  if (!eip.empty()) {
    EXPECT_EQ(ip, eip);
  }
  const Json held = address(ip);
  ASSERT_FALSE(held.is_null()) << ip << " is not the account's";
  EXPECT_TRUE(held.contains("AssociationId"));

  // Deleted, the gateway lets go of its address; one allocated for it is
  // released, one it was given stays the account's.
  if (action == "create_multicloud_primary_gateway" || action == "create_multicloud_ha_gateway")
    ASSERT_EQ(post({{"action", "delete_multicloud_gateway"}, {"gw_name", name}})["return"], true);
  else if (action == "create_spoke_gw")
    ASSERT_EQ(post({{"action", "delete_container"}, {"gw_name", name}})["return"], true);
  else
    ASSERT_EQ(post({{"action", "disable_spoke_ha"}, {"gw_name", "classic"}})["return"], true);
  const Json after = address(ip);
  if (c.eip == Eip::New) {
    EXPECT_TRUE(after.is_null()) << after.dump();
  } else {
    ASSERT_FALSE(after.is_null());
    EXPECT_FALSE(after.contains("AssociationId"));
  }
}

// The AWS peer makes an operator's hand change right before the
// controller's k-th request of an action, once: each change is logged at its
// place in both request logs. Without an AWS peer none is made.
class ControllerHandChangeTest : public ControllerAddressesTest {};

TEST_F(ControllerHandChangeTest, TheAwsPeerMakesItBeforeTheKthRequestOfTheAction) {
  auto& controller = env_.controller();
  const std::string ip = allocate();
  ASSERT_EQ(create("create_multicloud_primary_gateway", "spoke", 3, ip)["return"], true);
  controller.handChangeAt("disable_snat", 2, HandChange::takeOff(ip).change);
  controller.handChangeAt("delete_multicloud_gateway", 1, HandChange::toInterface(ip, vpc_).change);
  const Json snatOff{{"action", "disable_snat"}, {"gateway_name", "spoke"}};

  ASSERT_EQ(post(snatOff)["return"], true);
  EXPECT_TRUE(address(ip).contains("AssociationId"));
  EXPECT_TRUE(controller.handChanges().empty());
  const size_t awsLogged = moto_.requests().size();
  ASSERT_EQ(post(snatOff)["return"], true);
  EXPECT_FALSE(address(ip).contains("AssociationId"));
  Json made = controller.handChanges();
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0]["action"], "disable_snat");
  EXPECT_EQ(made[0]["request"], controller.requests().size() - 1);
  EXPECT_EQ(made[0]["made"]["done"], true) << made.dump();
  EXPECT_EQ(made[0]["made"]["request"], awsLogged - 1) << made.dump();
  ASSERT_EQ(moto_.handChanges().size(), 1u);
  EXPECT_EQ(moto_.handChanges()[0]["operation"], "disable_snat");
  ASSERT_EQ(post(snatOff)["return"], true);
  EXPECT_EQ(controller.handChanges().size(), 1u) << "once";

  // Before the deletion: the gateway lets go of no address it no longer holds.
  ASSERT_EQ(post({{"action", "delete_multicloud_gateway"}, {"gw_name", "spoke"}})["return"], true);
  made = controller.handChanges();
  ASSERT_EQ(made.size(), 2u);
  EXPECT_EQ(made[1]["made"]["done"], true) << made.dump();
  const std::string eni = made[1]["made"]["result"].value("eni", "");
  EXPECT_THAT(eni, ::testing::StartsWith("eni-"));
  EXPECT_EQ(address(ip).value("NetworkInterfaceId", ""), eni);

  controller.holdAddressesIn("");
  controller.handChangeAt("disable_snat", 1, HandChange::release(ip).change);
  post(snatOff);
  EXPECT_EQ(controller.handChanges().back()["made"]["done"], false);
  EXPECT_FALSE(address(ip).is_null()) << "no AWS peer: nothing released";
  EXPECT_THROW(controller.handChangeAt("disable_snat", 0, HandChange::release(ip).change), std::invalid_argument);
}

INSTANTIATE_TEST_SUITE_P(Cases, ControllerAddressesTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace trelmark::testing
