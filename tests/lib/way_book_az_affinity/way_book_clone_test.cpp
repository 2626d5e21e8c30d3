// Route-table copy, association moves and the undo of per-zone clones,
// against a scripted EC2 client.
#include "lib/way_book_az_affinity/way_book_clone.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>

#include "lib/way_book_az_affinity/model_fixtures.h"
#include "package/Globals.h"
#include "package/exceptions.h"
#include "support/test_support.h"

namespace trelmark {
namespace {

using testing::makeRoute;
using testing::tag;
using namespace way_book_clone;

// Answers each operation from a script; an operation named in `fail` throws
// that error (the first `failCount` times, or always when -1).
class ScriptedEc2 : public aws::AwsClient {
 public:
  // Every call is answered here and none is passed to the base client.
  ScriptedEc2() : aws::AwsClient("ec2", "us-east-1", aws::AwsCredentials{"AKIDTEST", "test-secret", ""}) {}
  // Every call is recorded first, even one that then throws, so tests see refused operations in
  // `calls` too. The subnet lookup is answered before the failure check, so failOn cannot touch it
  // while `subnetOn` is set.
  Json call(const std::string& operation, const Json& params) const override {
    calls.push_back({operation, params});
    // The table a subnet stands on now, asked by a filter on the subnet.
    if (operation == "DescribeRouteTables" && params.contains("Filters") && !subnetOn.empty()) {
      // Answers that the subnet of the first filter's first value stands on `subnetOn`.
      const Json subnet = params["Filters"][0]["Values"][0];
      return Json{{"RouteTables", Json::array({Json{{"RouteTableId", subnetOn},
                                                    {"Associations", Json::array({Json{{"SubnetId", subnet}}})}}})}};
    }
    // A count of 0 means the failure is used up, and a negative count never decreases. For
    // example, failOn(op, code, 1) throws on the first call and drops the count to 0, so the
    // second call reaches the replies.
    if (auto it = fail.find(operation); it != fail.end() && it->second.second != 0) {
      if (it->second.second > 0) --it->second.second;
      throw it->second.first;
    }
    if (auto it = replies.find(operation); it != replies.end()) return it->second;
    // Operations with no scripted reply get a bare success.
    return Json{{"Return", true}};
  }
  void failOn(const std::string& op, const std::string& code, int count = -1) {
    // insert_or_assign replaces any earlier script for the same operation, count included.
    fail.insert_or_assign(op, std::make_pair(aws::AwsError(code, "refused " + op), count));
  }
  std::vector<std::string> operations() const {
    std::vector<std::string> out;
    for (const auto& c : calls) out.push_back(c.first);
    return out;
  }
  // Mutable because `call` is const yet must record and count down.
  mutable std::vector<std::pair<std::string, Json>> calls;
  mutable std::map<std::string, std::pair<aws::AwsError, int>> fail;
  std::string subnetOn;
  // The ids the clone and move code read from these replies; tests overwrite entries to change an
  // answer.
  std::map<std::string, Json> replies = {
      {"CreateRouteTable", {{"RouteTable", {{"RouteTableId", "rtb-new"}}}}},
      {"AssociateRouteTable", {{"AssociationId", "rtbassoc-new"}}},
      {"ReplaceRouteTableAssociation", {{"NewAssociationId", "rtbassoc-replaced"}}},
  };
};

class WayBookCloneOps : public ::testing::Test {
 protected:
  // Process state is reset on both sides of each test, and every message of the "trelmark" logger
  // is captured from level 0 up.
  void SetUp() override {
    trelmark::testing::resetProcessState();
    capture.emplace("trelmark", 0);
  }
  void TearDown() override {
    // The capture ends before the second reset.
    capture.reset();
    trelmark::testing::resetProcessState();
  }
  std::vector<std::string> logged() const { return capture->messages(); }
  std::shared_ptr<ScriptedEc2> ec2 = std::make_shared<ScriptedEc2>();
  std::optional<trelmark::testing::LogCapture> capture;
};

// Of the three tags, the lower-case "aws:" one is dropped but "AWS:z" is kept, so the prefix check
// is case-sensitive.
TEST_F(WayBookCloneOps, CloneCopiesTagsAndEveryDestinationByItsOwnMember) {
  Waybook copy("rtb-shared", Json::array({tag("Name", "quillvane-app-B"), tag("aws:x", "y"), tag("AWS:z", "w")}),
               false);
  copy.add(makeRoute("10.0.0.0/16", "local"));
  copy.add(makeRoute("0.0.0.0/0", "nat-1"));
  copy.add(makeRoute("::/0", "igw-1"));
  copy.add(makeRoute("pl-1a2b", "vpce-1"));

  CloneResult made = clone_way_book(ec2, "vpc-1", copy);
  EXPECT_EQ(made.id, "rtb-new");
  EXPECT_TRUE(made.allRoutes);
  // Four routes but four calls in all: the table plus three routes, since the local route is never
  // sent.
  ASSERT_EQ(ec2->calls.size(), 4u);
  EXPECT_EQ(ec2->calls[0].second["TagSpecifications"][0]["Tags"],
            Json::array({tag("Name", "quillvane-app-B"), tag("AWS:z", "w")}));
  // The string compare also fixes member order: destination, table, then the member that names the
  // target. The target is named by its form: nat- as NatGatewayId, igw- as GatewayId, vpce- as
  // VpcEndpointId.
  EXPECT_EQ(ec2->calls[1].second.dump(),
            R"({"DestinationCidrBlock":"0.0.0.0/0","RouteTableId":"rtb-new","NatGatewayId":"nat-1"})");
  EXPECT_EQ(ec2->calls[2].second.dump(),
            R"({"DestinationIpv6CidrBlock":"::/0","RouteTableId":"rtb-new","GatewayId":"igw-1"})");
  EXPECT_EQ(ec2->calls[3].second.dump(),
            R"({"DestinationPrefixListId":"pl-1a2b","RouteTableId":"rtb-new","VpcEndpointId":"vpce-1"})");
  // The created line is the only message; copied routes log nothing.
  EXPECT_EQ(logged(), std::vector<std::string>{"  created rtb-new"});
}

TEST_F(WayBookCloneOps, CloneReportsRoutesThatDidNotReachTheNewTable) {
  // Each case names the operation to refuse, the dry-run flag, and the expected id and allRoutes.
  struct Case {
    const char* name;
    std::string failOp;  // operation refused by EC2
    bool dryRun;
    std::optional<std::string> id;
    bool allRoutes;
  };
  // With a route refused the table is still made and its id returned, with allRoutes false. With
  // the table refused there is no id. A dry run gives no id but counts every route as copied.
  const Case cases[] = {
      {"every route copied", "", false, "rtb-new", true},
      {"a route refused", "CreateRoute", false, "rtb-new", false},
      {"table refused", "CreateRouteTable", false, std::nullopt, false},
      {"dry run", "", true, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own client and sets the dry-run flag itself, so an earlier case cannot
    // leak into a later one.
    auto client = std::make_shared<ScriptedEc2>();
    if (!c.failOp.empty()) client->failOn(c.failOp, "InvalidParameterValue");
    Globals::dry_run = c.dryRun;
    // No tags and two routes, so with CreateRoute refused both routes fail.
    Waybook copy("rtb-shared", Json::array(), false);
    copy.add(makeRoute("0.0.0.0/0", "nat-1"));
    copy.add(makeRoute("100.64.0.0/10", "pcx-1"));
    CloneResult made = clone_way_book(client, "vpc-1", copy);
    EXPECT_EQ(made.id, c.id);
    EXPECT_EQ(made.allRoutes, c.allRoutes);
    if (c.dryRun) {
      EXPECT_TRUE(client->calls.empty());
    }
  }
}

// A gateway endpoint's route reaches the copy only by the endpoint taking
// the copy; a Gateway Load Balancer endpoint's, listed as GatewayId, goes as
// VpcEndpointId; every other route by the member the listing named it with.
TEST_F(WayBookCloneOps, CloneGivesAGatewayEndpointsRouteThroughTheEndpoint) {
  Waybook copy("rtb-shared", Json::array(), false);
  const Json listed[] = {
      {{"DestinationPrefixListId", "pl-s3"}, {"GatewayId", "vpce-s3"}},
      {{"DestinationCidrBlock", "10.99.0.0/16"}, {"GatewayId", "vpce-gwlb"}},
      {{"DestinationIpv6CidrBlock", "::/0"}, {"EgressOnlyInternetGatewayId", "eigw-1"}},
      {{"DestinationCidrBlock", "10.1.0.0/16"}, {"CoreNetworkArn", "arn:aws:networkmanager::1:core-network/cn-1"}},
  };
  for (Json r : listed) {
    r["State"] = "active";
    std::string target;
    // When several members are present the last in kTargetMembers wins, since each match
    // overwrites `target`.
    for (const char* m : Route::kTargetMembers)
      if (r.contains(m)) target = r[m];
    copy.add(std::make_shared<Route>(r, target));
  }
  // The last argument names vpce-s3 as a gateway endpoint, so its route is not created; the
  // endpoint is told to take the new table instead.
  CloneResult made = clone_way_book(ec2, "vpc-1", copy, {}, {"vpce-s3"});
  EXPECT_TRUE(made.allRoutes);
  // Five calls: the table, the endpoint change, then one CreateRoute each for the other three
  // routes, in listed order.
  ASSERT_EQ(ec2->calls.size(), 5u);
  EXPECT_EQ(ec2->calls[1].first, "ModifyVpcEndpoint");
  EXPECT_EQ(ec2->calls[1].second, (Json{{"VpcEndpointId", "vpce-s3"}, {"AddRouteTableIds", Json::array({"rtb-new"})}}));
  // The load balancer endpoint, although listed under GatewayId, is sent as VpcEndpointId.
  EXPECT_EQ(
      ec2->calls[2].second,
      (Json{{"DestinationCidrBlock", "10.99.0.0/16"}, {"RouteTableId", "rtb-new"}, {"VpcEndpointId", "vpce-gwlb"}}));
  EXPECT_EQ(ec2->calls[3].second, (Json{{"DestinationIpv6CidrBlock", "::/0"},
                                        {"RouteTableId", "rtb-new"},
                                        {"EgressOnlyInternetGatewayId", "eigw-1"}}));
  EXPECT_EQ(ec2->calls[4].second, (Json{{"DestinationCidrBlock", "10.1.0.0/16"},
                                        {"RouteTableId", "rtb-new"},
                                        {"CoreNetworkArn", "arn:aws:networkmanager::1:core-network/cn-1"}}));

  // An endpoint that refuses the copy: the copy lacks that route.
  auto refusing = std::make_shared<ScriptedEc2>();
  refusing->failOn("ModifyVpcEndpoint", "InvalidParameter");
  // A refused endpoint change counts as a route the copy lacks.
  EXPECT_FALSE(clone_way_book(refusing, "vpc-1", copy, {}, {"vpce-s3"}).allRoutes);
}

// What a copy lacks of its table, both as EC2 lists them: the VPC's local
// route and propagated routes come with the table and its propagation.
TEST(RoutesCopyLacks, NamesEachRouteAndPropagationTheCopyDoesNotHoldAsTheTableDoes) {
  const Json local = {{"DestinationCidrBlock", "10.30.0.0/16"}, {"GatewayId", "local"}, {"Origin", "CreateRouteTable"}};
  const Json nat = {{"DestinationCidrBlock", "0.0.0.0/0"}, {"NatGatewayId", "nat-1"}};
  const Json eigw = {{"DestinationIpv6CidrBlock", "::/0"}, {"EgressOnlyInternetGatewayId", "eigw-1"}};
  const Json s3 = {{"DestinationPrefixListId", "pl-s3"}, {"GatewayId", "vpce-s3"}};
  const Json propagated = {
      {"DestinationCidrBlock", "172.16.0.0/12"}, {"GatewayId", "vgw-1"}, {"Origin", "EnableVgwRoutePropagation"}};
  const Json vgw = Json::array({Json{{"GatewayId", "vgw-1"}}});
  // The table holds local, NAT, egress-only, endpoint and propagated routes, and propagates from
  // vgw-1.
  const Json table = {{"Routes", {local, nat, eigw, s3, propagated}}, {"PropagatingVgws", vgw}};
  struct Case {
    const char* name;
    Json copy;
    std::vector<std::string> lacks;
  };
  // No copy holds the propagated route or is checked for the local one in a way that is reported,
  // so neither ever shows up.
  const Case cases[] = {
      {"every route and the propagation", {{"Routes", {local, nat, eigw, s3}}, {"PropagatingVgws", vgw}}, {}},
      {"no IPv6 egress", {{"Routes", {local, nat, s3}}, {"PropagatingVgws", vgw}}, {"::/0 -> eigw-1"}},
      {"another next hop",
       {{"Routes", {local, nat, s3, {{"DestinationIpv6CidrBlock", "::/0"}, {"GatewayId", "igw-1"}}}},
        {"PropagatingVgws", vgw}},
       {"::/0 -> eigw-1"}},
      {"no endpoint route, no propagation",
       {{"Routes", {local, nat, eigw}}},
       {"pl-s3 -> vpce-s3", "propagation of vgw-1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A lacking route shows as "destination -> target" and a lacking propagation as "propagation
    // of" its gateway, routes first. A destination present with another next hop still counts as
    // lacking.
    EXPECT_EQ(routes_copy_lacks(table, c.copy), c.lacks);
  }
}

// Which tables the clone copies once step two's NAT routes are gone, and
// which of their routes no copy can be given.
TEST(RoutesNoCopyTakes, NamesEachRouteOfATableToCloneThatNoCopyCanHold) {
  // Two zones, two subnets each.
  const Json subnets = Json::array({Json{{"SubnetId", "s-a"}, {"AvailabilityZone", "az-a"}},
                                    Json{{"SubnetId", "s-b"}, {"AvailabilityZone", "az-b"}},
                                    Json{{"SubnetId", "s-a2"}, {"AvailabilityZone", "az-a"}},
                                    Json{{"SubnetId", "s-b2"}, {"AvailabilityZone", "az-b"}}});
  auto assoc = [](const char* subnet) { return Json{{"SubnetId", subnet}}; };
  // A destination beginning with 'p' is taken as a prefix list id, anything else as an IPv4 block.
  auto route = [](const char* dest, const char* member, const char* target, const char* state = "active") {
    return Json{{dest[0] == 'p' ? "DestinationPrefixListId" : "DestinationCidrBlock", dest},
                {member, target},
                {"State", state}};
  };
  const Json natDefault = route("0.0.0.0/0", "NatGatewayId", "nat-1");
  // rtb-shared holds s-a and s-b, so two zones. rtb-one and rtb-cleaned each hold subnets of one
  // zone only. rtb-main serves no subnet, since all four have associations of their own.
  const Json tables = Json::array({
      // Shared by two zones: cloned.
      Json{{"RouteTableId", "rtb-shared"},
           {"Associations", {assoc("s-a"), assoc("s-b")}},
           {"Routes",
            {route("10.30.0.0/16", "GatewayId", "local"), natDefault,
             route("10.1.0.0/16", "VpcPeeringConnectionId", "pcx-1", "blackhole"),
             route("pl-s3", "GatewayId", "vpce-s3"), route("pl-ddb", "GatewayId", "vpce-pending"),
             route("10.2.0.0/16", "GatewayId", "vpce-gone"), route("10.3.0.0/16", "GatewayId", "vpce-iface"),
             route("10.4.0.0/16", "GatewayId", "vpce-gwlb"),
             Json{{"DestinationCidrBlock", "10.5.0.0/16"}, {"State", "active"}}}}},
      // One zone only: not cloned, whatever it holds.
      Json{{"RouteTableId", "rtb-one"},
           {"Associations", {assoc("s-a2")}},
           {"Routes", {natDefault, route("10.1.0.0/16", "VpcPeeringConnectionId", "pcx-1", "blackhole")}}},
      // Two zones, but its only NAT route goes with step two: not cloned.
      Json{{"RouteTableId", "rtb-cleaned"},
           {"Associations", {assoc("s-b2")}},
           {"Routes", {route("192.168.0.0/16", "NatGatewayId", "nat-1")}}},
      // The main table serves the subnets no table holds: s-b2 is held, so none.
      Json{{"RouteTableId", "rtb-main"}, {"Associations", {Json{{"Main", true}}}}, {"Routes", {natDefault}}},
  });
  // Only rtb-shared comes back, with or without the NAT id.
  EXPECT_EQ(tables_to_clone(tables, subnets, {"nat-1"}), std::vector<std::string>{"rtb-shared"});
  // Without step two's clean-up the 192.168.0.0/16 route keeps rtb-cleaned
  // NAT-routed, but it still serves one zone.
  EXPECT_EQ(tables_to_clone(tables, subnets, {}), std::vector<std::string>{"rtb-shared"});

  // vpce-s3 and vpce-gwlb raise nothing below. vpce-pending is a gateway endpoint not yet
  // available, vpce-iface is an interface endpoint, and vpce-gone is absent from this list.
  const Json endpoints = Json::array({
      Json{{"VpcEndpointId", "vpce-s3"}, {"VpcEndpointType", "Gateway"}, {"State", "available"}},
      Json{{"VpcEndpointId", "vpce-pending"}, {"VpcEndpointType", "Gateway"}, {"State", "Pending"}},
      Json{{"VpcEndpointId", "vpce-iface"}, {"VpcEndpointType", "Interface"}, {"State", "available"}},
      Json{{"VpcEndpointId", "vpce-gwlb"}, {"VpcEndpointType", "GatewayLoadBalancer"}, {"State", "Available"}},
  });
  std::vector<std::string> named;
  // rtb-main is named too, but its only route, through the NAT gateway, raises nothing. Each hit
  // is flattened to one line for the compare.
  for (const auto& r : routes_no_copy_takes(tables, {"rtb-shared", "rtb-main"}, endpoints))
    named.push_back(r.table + " " + r.destination + " -> " + r.target + ", " + r.why);
  // The order follows the routes of rtb-shared; the local, NAT and working endpoint routes are
  // absent. A route with no target shows its target as "None".
  EXPECT_EQ(named,
            (std::vector<std::string>{
                "rtb-shared 10.1.0.0/16 -> pcx-1, which does not stand (a blackhole): point the route at a next hop "
                "that stands, or delete it",
                "rtb-shared pl-ddb -> vpce-pending, an endpoint of type Gateway that is Pending, and only an available "
                "endpoint takes another table: wait until it is available",
                "rtb-shared 10.2.0.0/16 -> vpce-gone, an endpoint that EC2 does not list in the VPC: delete the route",
                "rtb-shared 10.3.0.0/16 -> vpce-iface, an endpoint of type Interface, which takes no route: delete the "
                "route",
                "rtb-shared 10.5.0.0/16 -> None, a next hop that no route can be created with: point the route at a "
                "gateway, or delete it"}));
}

TEST_F(WayBookCloneOps, AssociateSendsANewOrAReplacedAssociation) {
  // Without an association id a new association is made for the subnet; with one, that association
  // is replaced.
  EXPECT_EQ(associate_way_book(ec2, "rtb-2", std::nullopt, "subnet-1"), "rtbassoc-new");
  EXPECT_EQ(associate_way_book(ec2, "rtb-2", "rtbassoc-old", "subnet-1"), "rtbassoc-replaced");
  ASSERT_EQ(ec2->calls.size(), 2u);
  // A new association is made from table and subnet.
  EXPECT_EQ(ec2->calls[0], (std::pair<std::string, Json>{"AssociateRouteTable",
                                                         {{"RouteTableId", "rtb-2"}, {"SubnetId", "subnet-1"}}}));
  // A replacement names only the table and the old association, not the subnet.
  EXPECT_EQ(ec2->calls[1],
            (std::pair<std::string, Json>{"ReplaceRouteTableAssociation",
                                          {{"RouteTableId", "rtb-2"}, {"AssociationId", "rtbassoc-old"}}}));
  // Success logs nothing.
  EXPECT_TRUE(logged().empty());
}

TEST_F(WayBookCloneOps, AssociationFailuresAreAlertsAndGiveNoId) {
  // An EC2 error gives no id and a warning line "**Alert** code: message".
  ec2->failOn("AssociateRouteTable", "InvalidSubnetID.NotFound");
  EXPECT_EQ(associate_way_book(ec2, "rtb-2", std::nullopt, "subnet-1"), std::nullopt);
  // A reply lacking NewAssociationId counts as a failure too.
  ec2->replies["ReplaceRouteTableAssociation"] = Json::object();  // reply without the new id
  EXPECT_EQ(associate_way_book(ec2, "rtb-2", "rtbassoc-old", "subnet-1"), std::nullopt);
  // (A not-found association that no table holds is gone: a removal done.)
  ec2->failOn("DisassociateRouteTable", "UnauthorizedOperation");
  // disassociate_way_book returns false on a refusal.
  EXPECT_FALSE(disassociate_way_book(ec2, "rtbassoc-1"));
  ASSERT_EQ(capture->records().size(), 3u);
  // All three are warnings.
  for (const auto& r : capture->records()) EXPECT_EQ(r.level, logging::WARNING);
  EXPECT_EQ(logged(),
            (std::vector<std::string>{"  **Alert** InvalidSubnetID.NotFound: refused AssociateRouteTable",
                                      "  **Alert** the reply carries no NewAssociationId",
                                      "  **Alert** UnauthorizedOperation: refused DisassociateRouteTable"}));
}

TEST_F(WayBookCloneOps, DryRunMovesNoSubnet) {
  Globals::dry_run = true;
  // In a dry run both forms of associate return no id and disassociate reports success, with no
  // call sent and no line logged.
  EXPECT_EQ(associate_way_book(ec2, "rtb-2", std::nullopt, "subnet-1"), std::nullopt);
  EXPECT_EQ(associate_way_book(ec2, "rtb-2", "rtbassoc-old", "subnet-1"), std::nullopt);
  EXPECT_TRUE(disassociate_way_book(ec2, "rtbassoc-1"));
  EXPECT_TRUE(ec2->calls.empty());
  EXPECT_TRUE(logged().empty());
}

// ---------------------------------------------------------------- restore

Json change(const std::string& rtb, const std::string& clone, Json associations) {
  // One record in the memento's stored form.
  return Json{{"rtbId", rtb}, {"cloneRtbId", clone}, {"associations", std::move(associations)}};
}
Json entry(const std::string& assoc, const std::string& subnet, bool isExplicit) {
  return Json{{"assocId", assoc}, {"subnetId", subnet}, {"explicit", isExplicit}};
}

// The clone as DescribeRouteTables shows it, holding these associations.
Json cloneHolding(std::initializer_list<const char*> assocIds) {
  Json assocs = Json::array();
  for (const char* a : assocIds) assocs.push_back(Json{{"RouteTableAssociationId", a}, {"SubnetId", "subnet-x"}});
  return Json{{"RouteTables", Json::array({Json{{"RouteTableId", "rtb-c"}, {"Associations", assocs}}})}};
}

class WayBookCloneRestore : public WayBookCloneOps {
 protected:
  // rtb-c1 holds one subnet that had its own association and one that used the main table; rtb-c2
  // moved none.
  Json twoRecords() const {
    return Json::array(
        {change("rtb-s", "rtb-c1", Json::array({entry("a-1", "subnet-1", true), entry("a-2", "subnet-2", false)})),
         change("rtb-s", "rtb-c2", Json::array())});
  }
};

TEST_F(WayBookCloneRestore, MovesEachRecordsSubnetsBackThenDeletesItsClone) {
  // Each clone as AWS shows it: the first holds its two subnets, the second none.
  struct HoldingByTable : ScriptedEc2 {
    // Only the rtb-c2 lookup is answered with an empty clone; every other lookup falls to the
    // scripted reply holding a-1 and a-2.
    Json call(const std::string& op, const Json& params) const override {
      if (op == "DescribeRouteTables" && params["RouteTableIds"][0] == "rtb-c2") {
        calls.push_back({op, params});
        return cloneHolding({});
      }
      return ScriptedEc2::call(op, params);
    }
  };
  auto client = std::make_shared<HoldingByTable>();
  client->replies["DescribeRouteTables"] = cloneHolding({"a-1", "a-2"});
  WaybookAzCloneCmd(client).restore(twoRecords());
  // Alias so the checks below read the client built here, not the fixture's.
  const auto& ec2 = client;

  // The table the clone was made of is looked at before its subnets go back to it.
  EXPECT_EQ(ec2->operations(),
            (std::vector<std::string>{"DescribeRouteTables", "DescribeRouteTables", "ReplaceRouteTableAssociation",
                                      "DisassociateRouteTable", "DeleteRouteTable", "DescribeRouteTables",
                                      "DeleteRouteTable"}));
  EXPECT_EQ(ec2->calls[1].second, (Json{{"RouteTableIds", Json::array({"rtb-s"})}}));
  EXPECT_EQ(ec2->calls[2].second, (Json{{"RouteTableId", "rtb-s"}, {"AssociationId", "a-1"}}));
  EXPECT_EQ(ec2->calls[3].second, (Json{{"AssociationId", "a-2"}}));
  EXPECT_EQ(ec2->calls[4].second, (Json{{"RouteTableId", "rtb-c1"}}));
  EXPECT_EQ(ec2->calls[6].second, (Json{{"RouteTableId", "rtb-c2"}}));
  std::vector<std::string> lines = logged();
  ASSERT_GE(lines.size(), 4u);
  // The last four lines: one per subnet sent back, then one per deleted clone.
  EXPECT_EQ(
      std::vector<std::string>(lines.end() - 4, lines.end()),
      (std::vector<std::string>{"  re-associate subnet-1 to rtb-s", "  re-associate subnet-2 implicitly to main rtb-s",
                                "  delete clone rtb-c1", "  delete clone rtb-c2"}));
}

TEST_F(WayBookCloneRestore, AFailedDeletionIsAnAlertTheNextRecordIsStillUndoneAndTheRestoreFails) {
  ec2->replies["DescribeRouteTables"] = cloneHolding({"a-1", "a-2"});
  // Only the first deletion, of rtb-c1, fails.
  ec2->failOn("DeleteRouteTable", "DependencyViolation", 1);
  // rtb-c2 is still handled, and the failure surfaces as a runtime_error only after every record.
  EXPECT_THROW(WaybookAzCloneCmd(ec2).restore(twoRecords()), std::runtime_error);
  EXPECT_TRUE(capture->contains("  **Alert** DependencyViolation: refused DeleteRouteTable"));
  // The last call is the deletion of rtb-c2, so the failure did not stop the loop.
  EXPECT_EQ(ec2->operations().back(), "DeleteRouteTable");
  EXPECT_EQ(ec2->calls.back().second, (Json{{"RouteTableId", "rtb-c2"}}));
}

TEST_F(WayBookCloneRestore, ASubnetThatCouldNotBeMovedBackFailsTheRestore) {
  ec2->replies["DescribeRouteTables"] = cloneHolding({"a-1", "a-2"});
  // A subnet that could not be moved back also fails the whole restore.
  ec2->failOn("DisassociateRouteTable", "UnauthorizedOperation", 1);
  EXPECT_THROW(WaybookAzCloneCmd(ec2).restore(twoRecords()), std::runtime_error);
}

TEST_F(WayBookCloneRestore, ASecondAttemptUndoesOnlyWhatIsLeft) {
  // The first clone is gone; the second still holds an association that a
  // first attempt did not move back, and not the one it did.
  Json records = Json::array(
      {change("rtb-s", "rtb-c1", Json::array({entry("a-1", "subnet-1", true)})),
       change("rtb-s", "rtb-c2", Json::array({entry("a-3", "subnet-3", true), entry("a-4", "subnet-4", false)}))});
  // Only the lookup of rtb-c1 by id throws NotFound. The subnet lookup carries Filters and no
  // RouteTableIds, hence the contains check.
  struct GoneThenHolding : ScriptedEc2 {
    Json call(const std::string& op, const Json& params) const override {
      if (op == "DescribeRouteTables" && params.contains("RouteTableIds") && params["RouteTableIds"][0] == "rtb-c1") {
        calls.push_back({op, params});
        throw aws::AwsError("InvalidRouteTableID.NotFound", "The routeTable ID 'rtb-c1' does not exist");
      }
      return ScriptedEc2::call(op, params);
    }
  };
  auto client = std::make_shared<GoneThenHolding>();
  // rtb-c2 now holds only a-4, while the record names a-3 and a-4.
  client->replies["DescribeRouteTables"] = cloneHolding({"a-4"});
  client->subnetOn = "rtb-s";  // where the first attempt moved subnet-3 back
  WaybookAzCloneCmd(client).restore(records);
  // rtb-c1, not found, is skipped entirely. Four lookups precede the single removal and the
  // deletion of rtb-c2, and nothing is sent for subnet-3, which already stands on rtb-s.
  EXPECT_EQ(client->operations(),
            (std::vector<std::string>{"DescribeRouteTables", "DescribeRouteTables", "DescribeRouteTables",
                                      "DescribeRouteTables", "DisassociateRouteTable", "DeleteRouteTable"}));
  // The removal is of a-4, recorded as implicit.
  EXPECT_EQ(client->calls[4].second, (Json{{"AssociationId", "a-4"}}));
  // A subnet found back on the table it came from is not reported as left elsewhere.
  EXPECT_FALSE(capture->contains("left there"));
}

// A subnet moved by hand off the clone onto another table since the run
// stays there, and a line says so; one back on the shared table is back.
TEST_F(WayBookCloneRestore, ASubnetMovedByHandOffTheCloneIsLeftWhereItIsAndNamed) {
  auto client = std::make_shared<ScriptedEc2>();
  // The clone holds nothing, and subnet-1 now stands on rtb-own.
  client->replies["DescribeRouteTables"] = cloneHolding({});
  client->subnetOn = "rtb-own";
  WaybookAzCloneCmd(client).restore(
      Json::array({change("rtb-s", "rtb-c", Json::array({entry("a-1", "subnet-1", true)}))}));
  // The line names the table the subnet is on, the clone, and the table it was not sent back to.
  EXPECT_TRUE(capture->contains(
      "  subnet-1 is on route table rtb-own now, not on clone rtb-c: left there, not re-associated to rtb-s"));
  EXPECT_FALSE(capture->contains("  re-associate subnet-1 to rtb-s"));
  // The clone is still deleted.
  EXPECT_EQ(client->operations().back(), "DeleteRouteTable");
}

TEST_F(WayBookCloneRestore, AClonesSubnetsStayOnItWhereTheTableItWasMadeOfIsGone) {
  struct TableGone : ScriptedEc2 {
    Json call(const std::string& op, const Json& params) const override {
      // The lookup of the source table throws NotFound.
      if (op == "DescribeRouteTables" && params["RouteTableIds"][0] == "rtb-s") {
        calls.push_back({op, params});
        throw aws::AwsError("InvalidRouteTableID.NotFound", "The routeTable ID 'rtb-s' does not exist");
      }
      if (op == "DescribeRouteTables" && params["RouteTableIds"][0] == "rtb-c2") {
        calls.push_back({op, params});
        return cloneHolding({});
      }
      return ScriptedEc2::call(op, params);
    }
  };
  auto client = std::make_shared<TableGone>();
  client->replies["DescribeRouteTables"] = cloneHolding({"a-1", "a-2"});
  // This restore ends without an error although rtb-c1 stays.
  WaybookAzCloneCmd(client).restore(twoRecords());
  // Nothing goes to the gone table and the clone that carries the subnets
  // stays; the clone without subnets still goes.
  EXPECT_EQ(client->operations(), (std::vector<std::string>{"DescribeRouteTables", "DescribeRouteTables",
                                                            "DescribeRouteTables", "DeleteRouteTable"}));
  // Only rtb-c2 is deleted.
  EXPECT_EQ(client->calls.back().second, (Json{{"RouteTableId", "rtb-c2"}}));
  // The subnets named come from the record, not from the clone as AWS lists it, which here shows
  // subnet-x for each.
  EXPECT_TRUE(capture->contains(
      "  route table rtb-s that clone rtb-c1 was made of no longer stands: the clone stays, with ['subnet-1', "
      "'subnet-2'] on it"));
}

// The clone's subnets go back first, then the endpoints that hold the clone
// let it go, then it is deleted (EC2 keeps a table an endpoint holds).
TEST_F(WayBookCloneRestore, AnEndpointLetsTheCloneGoBeforeItIsDeleted) {
  // The clone, in vpc-1, holds subnet-1.
  ec2->replies["DescribeRouteTables"] =
      Json{{"RouteTables", Json::array({Json{{"RouteTableId", "rtb-c"},
                                             {"VpcId", "vpc-1"},
                                             {"Associations", Json::array({Json{{"RouteTableAssociationId", "a-1"},
                                                                                {"SubnetId", "subnet-1"}}})}}})}};
  // vpce-s3 holds both tables and vpce-ddb only rtb-s, so only vpce-s3 is asked to let go, and
  // only of the clone.
  ec2->replies["DescribeVpcEndpoints"] =
      Json{{"VpcEndpoints", Json::array({Json{{"VpcEndpointId", "vpce-s3"}, {"RouteTableIds", {"rtb-s", "rtb-c"}}},
                                         Json{{"VpcEndpointId", "vpce-ddb"}, {"RouteTableIds", {"rtb-s"}}}})}};
  WaybookAzCloneCmd(ec2).restore(
      Json::array({change("rtb-s", "rtb-c", Json::array({entry("a-1", "subnet-1", true)}))}));
  EXPECT_EQ(ec2->operations(),
            (std::vector<std::string>{"DescribeRouteTables", "DescribeRouteTables", "ReplaceRouteTableAssociation",
                                      "DescribeVpcEndpoints", "ModifyVpcEndpoint", "DeleteRouteTable"}));
  // Only the clone's id is removed; rtb-s stays on the endpoint.
  EXPECT_EQ(ec2->calls[4].second,
            (Json{{"VpcEndpointId", "vpce-s3"}, {"RemoveRouteTableIds", Json::array({"rtb-c"})}}));

  // An endpoint that does not let it go: the clone stays, and the restore fails.
  ec2->calls.clear();
  // From here every endpoint change is refused.
  ec2->failOn("ModifyVpcEndpoint", "UnauthorizedOperation");
  EXPECT_THROW(WaybookAzCloneCmd(ec2).restore(
                   Json::array({change("rtb-s", "rtb-c", Json::array({entry("a-1", "subnet-1", true)}))})),
               std::runtime_error);
  // The clone is not deleted while an endpoint keeps it.
  EXPECT_NE(ec2->operations().back(), "DeleteRouteTable");
}

TEST_F(WayBookCloneRestore, DryRunLogsEveryStepAndSendsNothing) {
  Globals::dry_run = true;
  WaybookAzCloneCmd(ec2).restore(twoRecords());
  EXPECT_TRUE(ec2->calls.empty());
  // The dry run logs the same lines a real run would.
  EXPECT_TRUE(capture->contains("  re-associate subnet-1 to rtb-s"));
  EXPECT_TRUE(capture->contains("  delete clone rtb-c2"));
}

TEST_F(WayBookCloneRestore, MalformedRecordsEndTheRestore) {
  // Every clone lookup returns no associations, so only each record's own form decides the
  // outcome.
  ec2->replies["DescribeRouteTables"] = cloneHolding({});
  // A record without "associations" ends the restore with a KeyError.
  EXPECT_THROW(WaybookAzCloneCmd(ec2).restore(Json::array({Json{{"rtbId", "rtb-s"}, {"cloneRtbId", "rtb-c"}}})),
               KeyError);
  // An entry without "explicit" does the same.
  EXPECT_THROW(WaybookAzCloneCmd(ec2).restore(
                   Json::array({change("rtb-s", "rtb-c", Json::array({Json{{"assocId", "a"}, {"subnetId", "s"}}}))})),
               KeyError);
  // Without a clone id only the deletion fails, as an alert.
  ec2->calls.clear();
  // With no clone id and no associations nothing at all is sent, and the restore still fails at
  // its end.
  EXPECT_THROW(WaybookAzCloneCmd(ec2).restore(Json::array({Json{{"rtbId", "rtb-s"}, {"associations", Json::array()}}})),
               std::runtime_error);
  EXPECT_TRUE(ec2->calls.empty());
  // The alert names the missing key.
  EXPECT_TRUE(capture->contains("  **Alert** 'cloneRtbId'"));
}

TEST(WaybookAzCloneMementoForm, StoredFormHasExactlyItsTwoEntries) {
  Json records = Json::array({change("rtb-s", "rtb-c", Json::array({entry("a-1", "subnet-1", true)}))});
  // fromDict reads a stored dictionary; the kind is the class name, and toDict gives back exactly
  // the two entries.
  MementoPtr m = WaybookAzCloneMemento::fromDict(Json{{"rtbChanges", records}, {"completed", false}});
  EXPECT_EQ(m->kind(), "WaybookAzCloneMemento");
  EXPECT_EQ(m->toDict(), (Json{{"rtbChanges", records}, {"completed", false}}));
  // A missing "completed" is a KeyError, and a non-boolean one a TypeError.
  EXPECT_THROW(WaybookAzCloneMemento::fromDict(Json{{"rtbChanges", records}}), KeyError);
  EXPECT_THROW(WaybookAzCloneMemento::fromDict(Json{{"rtbChanges", records}, {"completed", "yes"}}), TypeError);
}

}  // namespace
}  // namespace trelmark
