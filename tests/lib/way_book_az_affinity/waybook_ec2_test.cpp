// Creating a route table from the model, against a recording EC2 client.
#include <gtest/gtest.h>

#include <optional>

#include "lib/way_book_az_affinity/model_fixtures.h"
#include "lib/way_book_az_affinity/waybook.h"
#include "package/Globals.h"
#include "support/test_support.h"

namespace trelmark {
namespace {

using testing::makeRoute;
using testing::tag;

// Fake EC2 client that records every request in order, throws an `AwsError` for the one operation
// named in `failOn`, answers `CreateRouteTable` with `createReply`, and answers anything else with
// a plain success.
class RecordingEc2 : public aws::AwsClient {
 public:
  RecordingEc2() : aws::AwsClient("ec2", "us-east-1", aws::AwsCredentials{"AKIDTEST", "test-secret", ""}) {}
  // The request is recorded before the failure check, so a refused call still counts in `calls`.
  // That is how the failure tests can see that the refused request was sent and that nothing
  // followed it.
  Json call(const std::string& operation, const Json& params) const override {
    calls.push_back({operation, params});
    // This is an exact match, so `failOn` set to "CreateRoute" lets "CreateRouteTable" through and
    // fails only the per-route calls.
    if (operation == failOn) throw aws::AwsError("InvalidParameterValue", "refused " + operation);
    if (operation == "CreateRouteTable") return createReply;
    return Json{{"Return", true}};
  }
  // `mutable` because `call` is const yet has to append to this record.
  mutable std::vector<std::pair<std::string, Json>> calls;
  std::string failOn;
  // The default reply carries the id "rtb-new", which every route request below is expected to
  // reference.
  Json createReply = {{"RouteTable", {{"RouteTableId", "rtb-new"}, {"VpcId", "vpc-1"}}}};
};

// Each test starts and ends with process state reset, and captures only the waybook logger, so
// `logged()` holds just the model's own messages.
class WaybookToEc2 : public ::testing::Test {
 protected:
  void SetUp() override {
    trelmark::testing::resetProcessState();
    capture.emplace("trelmark.lib.way_book_az_affinity.waybook");
  }
  void TearDown() override {
    // The capture is dropped before the reset, so nothing the reset does is collected into a
    // capture that has already been read.
    capture.reset();
    trelmark::testing::resetProcessState();
  }
  std::vector<std::string> logged() const { return capture->messages(); }
  std::shared_ptr<RecordingEc2> ec2 = std::make_shared<RecordingEc2>();
  std::optional<trelmark::testing::LogCapture> capture;
};

TEST_F(WaybookToEc2, CreatesTheTableWithItsTagsThenEachRoute) {
  // The tag whose key starts with "aws:" is expected to be dropped on create, while "env" and
  // "Name" keep their order.
  Waybook t("rtb-src", Json::array({tag("env", "prod"), tag("aws:cloudformation:stack-id", "x"), tag("Name", "app")}),
            false);
  t.add(makeRoute("0.0.0.0/0", "nat-1"));
  t.add(makeRoute("::/0", "igw-1"));
  t.add(makeRoute("pl-1a2b", "tgw-1"));
  // Of the four routes, three are sent; the "local" route is not, which is why there are 4 calls
  // (1 create + 3 routes).
  t.add(makeRoute("10.0.0.0/16", "local"));
  Waybook::Created created = t.toWaybook(ec2, "vpc-1");
  EXPECT_EQ(created.id, "rtb-new");
  EXPECT_TRUE(created.allRoutes);

  // The local route comes with the new table: it is never sent.
  ASSERT_EQ(ec2->calls.size(), 4u);
  EXPECT_EQ(ec2->calls[0].first, "CreateRouteTable");
  // Only `VpcId` and one `TagSpecifications` entry of type route-table are sent, and no name is
  // generated, because the source already has a Name tag.
  EXPECT_EQ(ec2->calls[0].second.dump(),
            R"({"VpcId":"vpc-1","TagSpecifications":[{"ResourceType":"route-table","Tags":)"
            R"([{"Key":"env","Value":"prod"},{"Key":"Name","Value":"app"}]}]})");
  // The destination member follows the destination form: an IPv4 CIDR goes under
  // `DestinationCidrBlock`, "::/0" under `DestinationIpv6CidrBlock`, and "pl-…" under
  // `DestinationPrefixListId`.
  EXPECT_EQ(ec2->calls[1].second.dump(),
            R"({"DestinationCidrBlock":"0.0.0.0/0","RouteTableId":"rtb-new","NatGatewayId":"nat-1"})");
  EXPECT_EQ(ec2->calls[2].second.dump(),
            R"({"DestinationIpv6CidrBlock":"::/0","RouteTableId":"rtb-new","GatewayId":"igw-1"})");
  EXPECT_EQ(ec2->calls[3].second.dump(),
            R"({"DestinationPrefixListId":"pl-1a2b","RouteTableId":"rtb-new","TransitGatewayId":"tgw-1"})");
  EXPECT_TRUE(logged().empty());
}

// Each target goes by its own member: a target sent under no member is
// refused by EC2, and the copy would lose that route's egress.
TEST_F(WaybookToEc2, TargetMemberByNextHop) {
  struct Case {
    std::string target;
    // The prefix check is case-sensitive, so "IGW-1" is unsupported, while "vgw-" shares
    // `GatewayId` with "igw-".
    std::string member;  // empty: unsupported
  };
  const Case cases[] = {
      {"igw-1", "GatewayId"},
      {"i-0abc", "InstanceId"},
      {"nat-1", "NatGatewayId"},
      {"eni-1", "NetworkInterfaceId"},
      {"pcx-1", "VpcPeeringConnectionId"},
      {"lgw-1", "LocalGatewayId"},
      {"vpce-1", "VpcEndpointId"},
      {"tgw-1", "TransitGatewayId"},
      {"vgw-1", "GatewayId"},
      {"eigw-1", "EgressOnlyInternetGatewayId"},
      {"cagw-1", "CarrierGatewayId"},
      {"arn:aws:networkmanager::111122223333:core-network/core-network-1", "CoreNetworkArn"},
      {"IGW-1", ""},
      {"xgw-1", ""},
  };
  Waybook t("rtb-src", Json::array(), false);
  // All 14 routes share one destination, so only the target decides the member.
  for (const auto& c : cases) t.add(makeRoute("100.64.0.0/10", c.target));
  // Two unsupported targets are enough to clear `allRoutes`.
  EXPECT_FALSE(t.toWaybook(ec2, "vpc-1").allRoutes);

  std::vector<Json> expectedRequests;
  std::vector<std::string> errors;
  for (const auto& c : cases) {
    Json expected = {{"DestinationCidrBlock", "100.64.0.0/10"}, {"RouteTableId", "rtb-new"}};
    if (!c.member.empty()) {
      expected[c.member] = c.target;
      expectedRequests.push_back(expected);
    } else {
      errors.push_back("  **Error** unsupported route 100.64.0.0/10 to " + c.target);
    }
  }
  // With 12 supported and 2 unsupported cases, the expected count is 13: the create plus one call
  // per supported route, in case order.
  ASSERT_EQ(ec2->calls.size(), 1 + expectedRequests.size()) << "an unsupported route is not sent";
  for (size_t i = 0; i < expectedRequests.size(); ++i) EXPECT_EQ(ec2->calls[i + 1].second, expectedRequests[i]);
  EXPECT_EQ(logged(), errors);

  // A fresh model with only a supported route shows that `allRoutes` is false above because of the
  // unsupported targets alone.
  Waybook supported("rtb-src", Json::array(), false);
  supported.add(makeRoute("::/0", "eigw-1"));
  EXPECT_TRUE(supported.toWaybook(ec2, "vpc-1").allRoutes);
}

TEST_F(WaybookToEc2, FailedCreateSendsNoRoute) {
  Waybook t("rtb-src", Json::array(), false);
  t.add(makeRoute("0.0.0.0/0", "nat-1"));
  // With the create refused, there is no table id to route into.
  ec2->failOn = "CreateRouteTable";
  Waybook::Created created = t.toWaybook(ec2, "vpc-1");
  // On failure the result has no id and `allRoutes` is false, and only the create request was
  // made.
  EXPECT_EQ(created.id, std::nullopt);
  EXPECT_FALSE(created.allRoutes);
  EXPECT_EQ(ec2->calls.size(), 1u);
  EXPECT_EQ(logged(), std::vector<std::string>{"  **Error** InvalidParameterValue: refused CreateRouteTable"});

  // A second client whose create reply lacks `RouteTableId` checks the case where the call
  // succeeds but gives no usable id.
  auto noId = std::make_shared<RecordingEc2>();
  noId->createReply = Json{{"RouteTable", Json::object()}};
  EXPECT_FALSE(t.toWaybook(noId, "vpc-1").allRoutes);
  EXPECT_EQ(noId->calls.size(), 1u);
  // The earlier refusal message is still in the capture, so the new one is the second entry.
  ASSERT_EQ(logged().size(), 2u);
  EXPECT_EQ(logged().back(), "  **Error** CreateRouteTable reply carries no route table id");
}

TEST_F(WaybookToEc2, FailedRouteIsLoggedAndTheNextOneSent) {
  Waybook t("rtb-src", Json::array(), false);
  t.add(makeRoute("0.0.0.0/0", "nat-1"));
  t.add(makeRoute("100.64.0.0/10", "pcx-1"));
  // Every route request fails, but the table itself is created.
  ec2->failOn = "CreateRoute";
  Waybook::Created created = t.toWaybook(ec2, "vpc-1");
  EXPECT_EQ(created.id, "rtb-new");
  EXPECT_FALSE(created.allRoutes);
  // The count is 3: the first route's failure does not stop the second from being sent.
  EXPECT_EQ(ec2->calls.size(), 3u);
  EXPECT_EQ(logged(),
            (std::vector<std::string>{
                "  **Error** InvalidParameterValue: refused CreateRoute - route 0.0.0.0/0 to nat-1 not copied",
                "  **Error** InvalidParameterValue: refused CreateRoute - route 100.64.0.0/10 to pcx-1 not copied"}));
}

TEST_F(WaybookToEc2, DryRunSendsNothing) {
  // `resetProcessState` in `TearDown` is what keeps this flag from leaking into later tests.
  Globals::dry_run = true;
  Waybook t("rtb-src", Json::array(), false);
  t.add(makeRoute("0.0.0.0/0", "nat-1"));
  Waybook::Created created = t.toWaybook(ec2, "vpc-1");
  // No id, since nothing was created, yet `allRoutes` stays true because no route failed.
  EXPECT_EQ(created.id, std::nullopt);
  EXPECT_TRUE(created.allRoutes);
  EXPECT_TRUE(ec2->calls.empty());
}

TEST_F(WaybookToEc2, PopulateTagsAppendsAfterExistingEntries) {
  // The "Extra" member and the "aws:" tag are both expected to vanish from the output.
  Waybook t("rtb-src", Json::array({Json{{"Key", "env"}, {"Value", "prod"}, {"Extra", 1}}, tag("aws:x", "y")}));
  Json data = Json::array({tag("keep", "me")});
  // Entries already in `data` stay first; the second argument adds nothing here.
  t.populateTags(data, Json::array({tag("ignored", "z")}));
  // "Name" is filled from the source id "rtb-src" because the source tags carry no Name.
  EXPECT_EQ(data, Json::array({tag("keep", "me"), tag("env", "prod"), tag("Name", "rtb-src")}));
}

}  // namespace
}  // namespace trelmark
