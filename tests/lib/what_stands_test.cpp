// The look at what stands for a recorded NAT gateway and at routes whose NAT
// gateway is gone, on listings as AWS gives them.
#include <gtest/gtest.h>

#include <map>

#include "lib/what_stands.h"

namespace trelmark::what_stands {
namespace {

// Builds one gateway as DescribeNatGateways lists it, with a single address whose AllocationId is
// "eipalloc-" plus the gateway id, so nat("nat-1", ...) holds eipalloc-nat-1. An empty ip still
// gives an address entry, with PublicIp "".
Json nat(const std::string& id, const std::string& state, const std::string& subnet, const std::string& ip,
         const Json& tags = Json::array()) {
  return Json{{"NatGatewayId", id},
              {"State", state},
              {"SubnetId", subnet},
              {"NatGatewayAddresses", Json::array({Json{{"PublicIp", ip}, {"AllocationId", "eipalloc-" + id}}})},
              {"Tags", tags}};
}

// One listing, with the standing and the answering gateway id that seeNat should give for the
// recorded nat-1 in subnet-a on 1.1.1.1.
struct SeeCase {
  const char* name;
  Json listing;
  Standing state;
  const char* id;  // the gateway that stands for it; "" when gone
};

class SeeNat : public ::testing::TestWithParam<SeeCase> {};

// Every case reads its own listing against the same record. recordedId stays nat-1 even when
// another gateway, such as nat-2 or nat-3, answers for it.
TEST_P(SeeNat, AnswersForTheRecordedGateway) {
  const NatWanted wanted{"nat-1", "subnet-a", "1.1.1.1"};
  const NatSeen seen = seeNat(GetParam().listing, wanted);
  // The standings are compared through word(), so a failure prints the words rather than enum
  // numbers.
  EXPECT_EQ(word(seen.state), std::string(word(GetParam().state)));
  EXPECT_EQ(seen.id, GetParam().id);
  EXPECT_EQ(seen.recordedId, "nat-1");
}

const Json kInPlaceTag = Json::array({Json{{"Key", "trelmark-in-place-of"}, {"Value", "1.1.1.1"}}});

// The gateway's own state maps available to Stands, pending to Pending and failed to Failed.
// Deleted, deleting or not listed, with nothing in its place, is Gone with an empty id. A
// replacement counts only on the same subnet and on the same address or the tag. Available beats
// pending whatever the order. A failed replacement with no address and no tag leaves it Gone.
INSTANTIATE_TEST_SUITE_P(
    Listings, SeeNat,
    ::testing::Values(
        SeeCase{"ItsOwnAvailable", Json::array({nat("nat-1", "available", "subnet-a", "1.1.1.1")}), Standing::Stands,
                "nat-1"},
        SeeCase{"ItsOwnPending", Json::array({nat("nat-1", "pending", "subnet-a", "1.1.1.1")}), Standing::Pending,
                "nat-1"},
        SeeCase{"ItsOwnFailed", Json::array({nat("nat-1", "failed", "subnet-a", "")}), Standing::Failed, "nat-1"},
        SeeCase{"DeletedAndNothingInPlace", Json::array({nat("nat-1", "deleted", "subnet-a", "1.1.1.1")}),
                Standing::Gone, ""},
        SeeCase{"NotListed", Json::array(), Standing::Gone, ""},
        SeeCase{"ReCreatedPendingInPlace",
                Json::array({nat("nat-1", "deleted", "subnet-a", "1.1.1.1"),
                             nat("nat-2", "pending", "subnet-a", "1.1.1.1")}),
                Standing::Pending, "nat-2"},
        SeeCase{"AvailableInPlaceBeatsPending",
                Json::array({nat("nat-2", "pending", "subnet-a", "1.1.1.1"),
                             nat("nat-3", "available", "subnet-a", "1.1.1.1")}),
                Standing::Stands, "nat-3"},
        SeeCase{"ReCreatedAndFailedWithoutItsAddress",
                Json::array({nat("nat-1", "deleted", "subnet-a", "1.1.1.1"), nat("nat-2", "failed", "subnet-a", "")}),
                Standing::Gone, ""},
        SeeCase{"InPlaceOnANewAddressByItsTag", Json::array({nat("nat-2", "available", "subnet-a", "9.9.9.9",
                                                                 kInPlaceTag)}),
                Standing::Stands, "nat-2"},
        SeeCase{"OtherSubnetSameAddressIsNotIt", Json::array({nat("nat-2", "available", "subnet-b", "1.1.1.1")}),
                Standing::Gone, ""},
        SeeCase{"SameSubnetOtherAddressIsNotIt", Json::array({nat("nat-2", "available", "subnet-a", "2.2.2.2")}),
                Standing::Gone, ""},
        SeeCase{"DeletingIsGone", Json::array({nat("nat-1", "deleting", "subnet-a", "1.1.1.1")}), Standing::Gone,
                ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SeeNatInPlace, AFailedGatewayInItsPlaceOnItsAllocationIsFailed) {
  Json failed = nat("nat-2", "failed", "subnet-a", "");
  // nat() would give eipalloc-nat-2; overwriting it with the record's allocation eipalloc-1 turns
  // ReCreatedAndFailedWithoutItsAddress's Gone into Failed with id nat-2.
  failed["NatGatewayAddresses"][0]["AllocationId"] = "eipalloc-1";
  const NatSeen seen = seeNat(Json::array({nat("nat-1", "deleted", "subnet-a", "1.1.1.1"), failed}),
                              NatWanted{"nat-1", "subnet-a", "1.1.1.1", "eipalloc-1"});
  EXPECT_EQ(seen.state, Standing::Failed);
  EXPECT_EQ(seen.id, "nat-2");
}

// The tag alone ties a failed, addressless replacement to the record, and whyNot then names that
// replacement rather than the deleted nat-1.
TEST(SeeNatInPlace, AFailedGatewayInItsPlaceWithItsTagIsFailed) {
  const NatSeen seen = seeNat(
      Json::array({nat("nat-1", "deleted", "subnet-a", "1.1.1.1"),
                   nat("nat-2", "failed", "subnet-a", "", kInPlaceTag)}),
      NatWanted{"nat-1", "subnet-a", "1.1.1.1"});
  EXPECT_EQ(seen.state, Standing::Failed);
  EXPECT_TRUE(seen.inPlace());
  // Streaming whyNot after the check prints the whole text when the phrase is missing.
  EXPECT_NE(whyNot(seen).find("nat-2, which ended failed"), std::string::npos) << whyNot(seen);
}

// Of the NAT routes, nat-ok is available and is skipped; the deleted nat-del, the pending nat-pend
// and the unlisted nat-x are kept. The local route carries no NatGatewayId and is not counted.
TEST(RoutesOnNothing, NamesEachNatRouteWhoseGatewayIsNotAvailable) {
  const Json listing = Json::array({nat("nat-ok", "available", "subnet-a", "1.1.1.1"),
                                    nat("nat-pend", "pending", "subnet-b", "2.2.2.2"),
                                    nat("nat-del", "deleted", "subnet-c", "3.3.3.3")});
  const Json tables = Json::array(
      {Json{{"RouteTableId", "rtb-1"},
            {"Tags", Json::array({Json{{"Key", "Name"}, {"Value", "private0"}}})},
            {"Routes", Json::array({Json{{"DestinationCidrBlock", "0.0.0.0/0"}, {"NatGatewayId", "nat-del"}},
                                    Json{{"DestinationCidrBlock", "10.0.0.0/16"}, {"GatewayId", "local"}}})}},
       Json{{"RouteTableId", "rtb-2"},
            {"Routes", Json::array({Json{{"DestinationCidrBlock", "0.0.0.0/0"}, {"NatGatewayId", "nat-ok"}},
                                    Json{{"DestinationPrefixListId", "pl-1"}, {"NatGatewayId", "nat-pend"}},
                                    Json{{"DestinationCidrBlock", "172.16.0.0/12"}, {"NatGatewayId", "nat-x"}}})}}});
  const auto routes = routesOnNothing(tables, listing);
  // The result keeps table order, then route order within each table: rtb-1's route first, then
  // rtb-2's two.
  ASSERT_EQ(routes.size(), 3u);
  EXPECT_EQ(routes[0].table, "rtb-1");
  EXPECT_EQ(routes[0].tableName, "private0");
  EXPECT_EQ(routes[0].nat, "nat-del");
  // With no DestinationCidrBlock, the prefix list id stands as the destination.
  EXPECT_EQ(routes[1].destination, "pl-1");
  EXPECT_EQ(routes[2].nat, "nat-x");
  // A list of table ids limits the search to those tables; rtb-1 holds one NAT route.
  EXPECT_EQ(routesOnNothing(tables, listing, std::vector<std::string>{"rtb-1"}).size(), 1u);

  // With a record keyed by gateway id, the clause says where the gateway stood and offers
  // re-creating it. The leading "; " lets clauses be appended to other text.
  EXPECT_EQ(onNothingClause({routes[0]}, {{"nat-del", NatWanted{"nat-del", "subnet-c", "3.3.3.3"}}}),
            "; route table rtb-1 (private0) routes 0.0.0.0/0 to NAT gateway nat-del, which does not stand (it stood "
            "in subnet-c on 3.3.3.3): re-create it there, or move the route");
  // One available in its place on that subnet and address is named instead
  // of the re-creation; where none stands there, the re-creation again.
  const std::map<std::string, NatWanted> place{{"nat-del", NatWanted{"nat-del", "subnet-c", "3.3.3.3"}}};
  Json rebuilt = listing;
  rebuilt.push_back(nat("nat-new", "available", "subnet-c", "3.3.3.3"));
  EXPECT_EQ(onNothingClause({routes[0]}, place, rebuilt),
            "; route table rtb-1 (private0) routes 0.0.0.0/0 to NAT gateway nat-del, which does not stand (NAT gateway "
            "nat-new stands in its place in subnet-c on 3.3.3.3): move the route onto it");
  EXPECT_NE(onNothingClause({routes[0]}, place, listing).find(": re-create it there, or move the route"),
            std::string::npos);
  // Without a record the clause can only point at some gateway that stands.
  EXPECT_EQ(onNothingClause({routes[2]}),
            "; route table rtb-2 routes 172.16.0.0/12 to NAT gateway nat-x, which does not stand: move the route to a "
            "NAT gateway that stands");
  // A gateway still pending is never said not to stand, recorded or not:
  // the table waits for it.
  EXPECT_FALSE(routes[0].pending || routes[2].pending);
  ASSERT_TRUE(routes[1].pending);
  const std::string waits =
      "; route table rtb-2 routes pl-1 to NAT gateway nat-pend, which is still pending: the table waits for it; "
      "nothing to move";
  EXPECT_EQ(onNothingClause({routes[1]}), waits);
  // The wording for a pending gateway stays the same whether a record and listing are given or
  // not.
  EXPECT_EQ(onNothingClause({routes[1]}, {{"nat-pend", NatWanted{"nat-pend", "subnet-b", "2.2.2.2"}}}, listing), waits);
  // No routes give an empty string, so the caller can append the result unconditionally.
  EXPECT_EQ(onNothingClause({}), "");
}

// Each Elastic IP a step deploys on, as DescribeAddresses lists it: one the
// account no longer holds is released; one a live NAT gateway holds names
// that gateway (AWS lists a deleted one with its address still); any other
// association names its interface and instance.
TEST(SeeAddresses, TellsReleasedFreeAndWhatHoldsEach) {
  // The association fields are merged into the address, so an empty object leaves it unassociated.
  const auto address = [](const std::string& ip, const std::string& allocation, const Json& association) {
    Json a = {{"PublicIp", ip}, {"AllocationId", allocation}, {"Domain", "vpc"}};
    a.update(association);
    return a;
  };
  const Json byEni = {{"AssociationId", "eipassoc-1"},
                      {"NetworkInterfaceId", "eni-1"},
                      {"PrivateIpAddress", "10.0.0.5"},
                      {"InstanceId", "i-1"}};
  // The allocations eipalloc-nat-live, eipalloc-nat-gone and eipalloc-nat-deleting equal what
  // nat() gives the gateways below, which is how each address is linked to its gateway.
  const Json addresses =
      Json::array({address("1.1.1.1", "eipalloc-nat-live", {{"AssociationId", "eipassoc-2"}}),
                   address("2.2.2.2", "eipalloc-2", byEni), address("3.3.3.3", "eipalloc-nat-gone", Json::object()),
                   address("4.4.4.4", "eipalloc-nat-deleting", Json::object())});
  const Json nats = Json::array({nat("nat-live", "available", "subnet-a", "1.1.1.1"),
                                 nat("nat-gone", "deleted", "subnet-b", "3.3.3.3"),
                                 nat("nat-deleting", "deleting", "subnet-c", "4.4.4.4")});
  // By the recorded allocation where there is one: the same number under
  // another allocation (released, and allocated again) is not the record's.
  const auto seen = seeAddresses(addresses, nats,
                                 {{"1.1.1.1", ""}, {"2.2.2.2", "eipalloc-2"}, {"3.3.3.3", ""}, {"4.4.4.4", ""},
                                  {"5.5.5.5", ""}, {"2.2.2.2", "eipalloc-released"}});
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(seen[0].nat, "nat-live");
  EXPECT_EQ(seen[0].natSubnet, "subnet-a");
  EXPECT_EQ(seen[0].holder, "NAT gateway nat-live in subnet-a");
  EXPECT_EQ(seen[1].nat, "");
  EXPECT_EQ(seen[1].holder, "network interface eni-1 (10.0.0.5) of instance i-1");
  EXPECT_FALSE(seen[2].released());
  EXPECT_EQ(seen[2].holder, "");
  // A gateway being deleted still holds its address.
  EXPECT_EQ(seen[3].holder, "NAT gateway nat-deleting in subnet-c");
  EXPECT_TRUE(seen[4].released());
  EXPECT_EQ(seen[4].holder, "");
  EXPECT_TRUE(seen[5].released());
}

// What counts as a spoke gateway that carries a table's egress once the NAT
// gateways go: it stands, has SNAT on, and stands on an address the account
// holds (by the recorded allocation, where there is one), associated with
// it; the controller's public_ip alone never says so.
TEST(SpokeCarries, OnlyOnAnAddressTheAccountHoldsAssociatedWithIt) {
  const Json info{{"public_ip", "3.3.3.3"}, {"private_ip", "10.0.1.10"}};
  const auto address = [](const std::string& allocation, const Json& extra = Json::object()) {
    Json a{{"PublicIp", "3.3.3.3"}, {"AllocationId", allocation}};
    a.update(extra);
    return a;
  };
  const Json onIt{{"AssociationId", "eipassoc-1"}, {"NetworkInterfaceId", "eni-gw"}, {"PrivateIpAddress", "10.0.1.10"}};
  const auto otherNumber = [](Json extra) {
    extra["PublicIp"] = "4.4.4.4";
    return extra;
  };
  // An association on another interface and private address, for the held-by-other cases.
  const Json onTheirs{{"AssociationId", "eipassoc-2"}, {"NetworkInterfaceId", "eni-theirs"},
                      {"PrivateIpAddress", "10.0.9.9"}};
  // One situation of the spoke gateway: its state, its SNAT flag, the recorded allocation, AWS's
  // listings, and the address standing, carrying answer and text expected.
  struct Case {
    const char* name;
    Standing state;
    bool snatOn;
    std::string recorded;  // the allocation the record holds; "" when none
    Json addresses;
    Json nats;
    AddressOn address;
    bool carries;
    std::string says;
  };
  // The shared opening of the texts about the recorded allocation eipalloc-a.
  const std::string on = "spoke gateway spoke stands on Elastic IP 3.3.3.3 (eipalloc-a), which ";
  const std::vector<Case> cases = {
      {"stands on its address", Standing::Stands, true, "eipalloc-a", Json::array({address("eipalloc-a", onIt)}),
       Json::array(), AddressOn::Held, true, ""},
      {"no record of its allocation: by its number", Standing::Stands, true, "",
       Json::array({address("eipalloc-a", onIt)}), Json::array(), AddressOn::Held, true, ""},
      {"no longer stands", Standing::Gone, true, "eipalloc-a", Json::array(), Json::array(), AddressOn::Unread, false,
       "spoke gateway spoke no longer stands"},
      {"SNAT off", Standing::Stands, false, "eipalloc-a", Json::array({address("eipalloc-a", onIt)}), Json::array(),
       AddressOn::Held, false, "spoke gateway spoke has SNAT off"},
      {"its address released", Standing::Stands, true, "eipalloc-a", Json::array(), Json::array(),
       AddressOn::Released, false, on + "the account no longer holds"},
      {"released, the same number allocated again", Standing::Stands, true, "eipalloc-a",
       Json::array({address("eipalloc-b", onIt)}), Json::array(), AddressOn::Released, false,
       on + "the account no longer holds"},
      {"taken off it", Standing::Stands, true, "eipalloc-a", Json::array({address("eipalloc-a")}), Json::array(),
       AddressOn::TakenOff, false, on + "is no longer associated with it"},
      {"held by another interface", Standing::Stands, true, "eipalloc-a",
       Json::array({address("eipalloc-a", onTheirs)}), Json::array(), AddressOn::HeldByOther, false,
       on + "network interface eni-theirs (10.0.9.9) holds"},
      {"held by a NAT gateway", Standing::Stands, true, "",
       Json::array({address("eipalloc-a", {{"AssociationId", "eipassoc-3"}})}),
       Json::array({Json{{"NatGatewayId", "nat-9"},
                         {"State", "available"},
                         {"SubnetId", "subnet-9"},
                         {"NatGatewayAddresses", Json::array({Json{{"AllocationId", "eipalloc-a"}}})}}}),
       AddressOn::HeldByOther, false, on + "NAT gateway nat-9 in subnet-9 holds"},
      {"the controller's number is not AWS's for the allocation", Standing::Stands, true, "eipalloc-a",
       Json::array({address("eipalloc-a", otherNumber(onIt))}), Json::array(), AddressOn::TakenOff, false,
       "spoke gateway spoke stands on Elastic IP 3.3.3.3 as the controller says, while AWS shows eipalloc-a as "
       "4.4.4.4, associated with it"},
      {"the controller's number is not AWS's, nothing holds it", Standing::Stands, true, "eipalloc-a",
       Json::array({address("eipalloc-a", otherNumber(Json::object()))}), Json::array(), AddressOn::TakenOff, false,
       "spoke gateway spoke stands on Elastic IP 3.3.3.3 as the controller says, while AWS shows eipalloc-a as "
       "4.4.4.4, associated with nothing"},
      {"a number the account never held, AWS's on its interface", Standing::Stands, true, "",
       Json::array({address("eipalloc-b", otherNumber(onIt))}),
       Json::array(), AddressOn::TakenOff, false,
       "spoke gateway spoke stands on Elastic IP 3.3.3.3 as the controller says, while AWS shows no Elastic IP "
       "3.3.3.3 in the account, and eipalloc-b as 4.4.4.4, associated with it"},
      {"no allocation known, nothing on its interface", Standing::Stands, true, "",
       Json::array({address("eipalloc-b", otherNumber(onTheirs))}), Json::array(), AddressOn::Released, false,
       "spoke gateway spoke stands on Elastic IP 3.3.3.3, which the account no longer holds"},
  };
  // SCOPED_TRACE prints the case name with any failure inside the loop.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SpokeSeen seen;
    seen.name = "spoke";
    seen.state = c.state;
    seen.snatOn = c.snatOn;
    // Addresses are read only for a gateway that stands, with the recorded allocation passed last.
    // For the Gone case address keeps its default, which the case expects to be Unread.
    if (c.state == Standing::Stands) seeAddressOf(seen, {"spoke", true, true, c.recorded}, info, c.addresses, c.nats);
    // Both sides are cast to int, so a mismatch prints the numbers.
    EXPECT_EQ(static_cast<int>(seen.address), static_cast<int>(c.address));
    EXPECT_EQ(seen.carries(), c.carries);
    // The text is empty exactly in the cases that carry.
    EXPECT_EQ(notCarryingText(seen), c.says);
  }
}

}  // namespace
}  // namespace trelmark::what_stands
