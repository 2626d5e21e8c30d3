// Route-table discovery against a scripted EC2: log lines, classification,
// main-table subnets, paging, the logger level, the cross-zone report and the
// endpoint listing.
#include "lib/way_book_az_affinity/way_book_discovery.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "lib/exitgate_fake_ec2.h"
#include "lib/way_book_az_affinity/model_fixtures.h"
#include "package/Globals.h"
#include "package/exceptions.h"
#include "support/test_support.h"

namespace trelmark {
namespace {

using testing::FakeEc2;
using testing::tag;

// Logger of the discovery module, whose level the quiet test checks.
const char* kLogger = "trelmark.lib.way_book_az_affinity.way_book_discovery";

// Builds a route record with the given origin and sets the next hop under the given key; the
// default origin CreateRoute is shown as manual.
Json route(const std::string& dest, const std::string& hopKey, const std::string& hop,
           const std::string& origin = "CreateRoute") {
  Json r = testing::routeRecord(dest, origin);
  r[hopKey] = hop;
  return r;
}
// The VPC-local route, made with the table, so its origin reads auto.
Json localRoute() { return route("10.0.0.0/16", "GatewayId", "local", "CreateRouteTable"); }
// The association id is derived from the subnet id, so each subnet's association is unique.
Json subnetAssoc(const std::string& subnet) {
  return Json{{"Main", false}, {"RouteTableAssociationId", "rtbassoc-" + subnet}, {"SubnetId", subnet}};
}
Json mainAssoc() { return Json{{"Main", true}, {"RouteTableAssociationId", "rtbassoc-main"}}; }
// An edge association: it names a gateway and has no SubnetId.
Json gatewayAssoc(const std::string& gw) { return Json{{"Main", false}, {"GatewayId", gw}}; }

// A VPC held in memory, answered as EC2 answers its listings, `pageSize`
// items a page. Discovery reads nothing by id: such a read is refused.
struct ScriptedVpc {
  struct Subnet {
    std::string id, cidr, az;
  };
  std::vector<Json> tables;  // route-table records with their Routes
  std::vector<Subnet> subnets;
  std::vector<Json> endpoints;
  // Large enough that a listing fits in one page unless a test lowers it.
  size_t pageSize = 1000;

  // The returned reference is to the vector's last element; the next table call may reallocate the
  // vector and leave it dangling.
  Json& table(const std::string& id, Json associations, Json routes, Json tags = Json::array()) {
    tables.push_back(Json{{"Associations", std::move(associations)},
                          {"RouteTableId", id},
                          {"Routes", std::move(routes)},
                          {"Tags", std::move(tags)},
                          {"VpcId", "vpc-1"}});
    return tables.back();
  }
  void subnet(const std::string& id, const std::string& az, const std::string& cidr = "10.0.0.0/24") {
    subnets.push_back({id, cidr, az});
  }
  Json subnetRecord(const Subnet& s) const {
    return Json{{"AvailabilityZone", s.az}, {"CidrBlock", s.cidr}, {"SubnetId", s.id}, {"VpcId", "vpc-1"}};
  }
  std::vector<Json> listedSubnets() const {
    std::vector<Json> all;
    for (const auto& s : subnets) all.push_back(subnetRecord(s));
    return all;
  }

  // One page of `items`, continuing at the NextToken of `params`.
  Json page(const std::string& key, const std::vector<Json>& items, const Json& params) const {
    // The token is the decimal index of the next item: 99 items in pages of 40 give tokens "40"
    // and "80", and the last page of 19 carries none.
    size_t start = params.contains("NextToken") ? std::stoul(params["NextToken"].get<std::string>()) : 0;
    size_t end = std::min(items.size(), start + pageSize);
    Json reply = {{key, Json::array()}};
    for (size_t i = start; i < end; ++i) reply[key].push_back(items[i]);
    if (end < items.size()) reply["NextToken"] = std::to_string(end);
    return reply;
  }

  void serve(FakeEc2& ec2) const {
    ec2.handlers["DescribeRouteTables"] = [this](const Json& p) {
      // Only a read without Filters is refused, so any by-id read fails the test with this error.
      if (!p.contains("Filters")) throw aws::AwsError("UnexpectedCall", "a route table read by id");
      return page("RouteTables", tables, p);
    };
    ec2.handlers["DescribeSubnets"] = [this](const Json& p) {
      if (!p.contains("Filters")) throw aws::AwsError("UnexpectedCall", "a subnet read by id");
      return page("Subnets", listedSubnets(), p);
    };
    // Endpoints are listed with any parameters, since discoverEndpoint sends no filter.
    ec2.handlers["DescribeVpcEndpoints"] = [this](const Json& p) { return page("VpcEndpoints", endpoints, p); };
  }
};

class DiscoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    trelmark::testing::resetProcessState();
    // Capture hangs on the root logger, so it sees every discovery message; TearDown drops it
    // before the reset.
    capture.emplace("trelmark");
  }
  void TearDown() override {
    capture.reset();
    trelmark::testing::resetProcessState();
  }
  void discover(std::vector<std::string> attachments = {}, bool disableLogging = false) {
    // Handlers capture the address of the fixture's vpc member, so a test that assigns a new
    // ScriptedVpc is still served its contents.
    vpc.serve(*ec2);
    DiscoveryLib::discoverWaybooks(ec2, "vpc-1", books, attachments, disableLogging);
  }
  std::vector<std::string> logged() const { return capture->messages(); }
  // Messages of exactly one level, used to check alerts at WARNING and errors at ERROR.
  std::vector<std::string> loggedAt(int level) const {
    std::vector<std::string> out;
    for (const auto& r : capture->records())
      if (r.level == level) out.push_back(r.message);
    return out;
  }
  // Counts the recorded calls of one operation on the fake.
  size_t count(const std::string& operation) const {
    size_t n = 0;
    for (const auto& c : ec2->calls) n += c.first == operation;
    return n;
  }

  std::shared_ptr<FakeEc2> ec2 = std::make_shared<FakeEc2>();
  ScriptedVpc vpc;
  Waybooks books{"vpc-1"};
  std::optional<trelmark::testing::LogCapture> capture;
};

std::vector<std::string> ids(const SubnetAzInfoList& infos) {
  std::vector<std::string> out;
  for (const auto& i : infos) out.push_back(i.subnetId);
  return out;
}

TEST_F(DiscoveryTest, SubnetAssociationsOfOneTable) {
  struct Case {
    const char* name;
    Json associations;
    std::vector<std::string> attachments;
    bool isMain;
    // all is every subnet association, attachments included; counted leaves the attachment subnets
    // out.
    int all, counted;
    std::vector<std::string> infos;
    std::vector<std::string> lines;  // after the heading
    std::vector<std::string> recorded;
  };
  // Each case runs against the same three-subnet listing and a fresh collection.
  const Case cases[] = {
      {"main only", Json::array({mainAssoc()}), {}, true, 0, 0, {}, {"  main table"}, {}},
      // A gateway (edge) association is neither a subnet nor the main association.
      {"gateway edge",
       Json::array({gatewayAssoc("igw-1"), subnetAssoc("subnet-a")}),
       {},
       false,
       1,
       1,
       {"subnet-a"},
       {"  subnet-a"},
       {"subnet-a"}},
      {"gateway only",
       Json::array({gatewayAssoc("igw-1")}),
       {},
       false,
       0,
       0,
       {},
       {"  rtb-1 has no associated subnet"},
       {}},
      {"none", Json::array(), {}, false, 0, 0, {}, {"  rtb-1 has no associated subnet"}, {}},
      {"attachments only",
       Json::array({subnetAssoc("subnet-a"), subnetAssoc("subnet-b")}),
       {"subnet-a", "subnet-b"},
       false,
       2,
       0,
       {},
       {"  subnet-a - tgw attachment subnet (skipped)", "  subnet-b - tgw attachment subnet (skipped)"},
       {"subnet-a", "subnet-b"}},
      // The listing lacks a subnet that an association names: logged as
      // EC2 refuses a look-up of an unknown id, and still counted and listed.
      {"subnet not listed",
       Json::array({subnetAssoc("subnet-a"), subnetAssoc("subnet-gone"), mainAssoc()}),
       {},
       true,
       2,
       2,
       {"subnet-a"},
       {"**Error** An error occurred (InvalidSubnetID.NotFound) when calling the DescribeSubnets operation: "
        "The subnet ID 'subnet-gone' does not exist",
        "  main table", "  subnet-a", "  subnet-gone"},
       {"subnet-a", "subnet-gone"}},
      {"listed without a block",
       Json::array({subnetAssoc("subnet-v6")}),
       {},
       false,
       1,
       1,
       {},
       {"**Error** 'CidrBlock'", "  subnet-v6"},
       {"subnet-v6"}},
  };
  // subnet-v6 is listed without a CidrBlock, and subnet-gone is absent from the listing on
  // purpose.
  Json listed = Json::array({Json{{"AvailabilityZone", "us-east-1a"}, {"CidrBlock", "10.0.1.0/24"}, {"SubnetId", "subnet-a"}},
                             Json{{"AvailabilityZone", "us-east-1b"}, {"CidrBlock", "10.0.2.0/24"}, {"SubnetId", "subnet-b"}},
                             Json{{"AvailabilityZone", "us-east-1b"}, {"SubnetId", "subnet-v6"}}});
  // One listing serves every case, so no case calls EC2.
  const DiscoveryLib::SubnetListing subnets(listed);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    trelmark::testing::LogCapture lines(kLogger);
    Waybooks wb("vpc-1");
    // A minimal table record: its id and the associations under test.
    Json record = {{"RouteTableId", "rtb-1"}, {"Associations", c.associations}};
    auto got = DiscoveryLib::discoverSubnetAssociations(subnets, wb, record, c.attachments);
    EXPECT_EQ(got.isMainRTB, c.isMain);
    EXPECT_EQ(got.orgAssociationAccount, c.all);
    EXPECT_EQ(got.subnetAssociationCount, c.counted);
    EXPECT_EQ(ids(*got.subnetAzInfos), c.infos);
    // The heading is always logged first, even when nothing follows.
    std::vector<std::string> want = {"- Discover Subnet Associations (rtb-1)"};
    want.insert(want.end(), c.lines.begin(), c.lines.end());
    EXPECT_EQ(lines.messages(), want);
    std::vector<std::string> recorded;
    for (const auto& [subnet, rtb] : wb.association) {
      recorded.push_back(subnet);
      EXPECT_EQ(rtb, "rtb-1");
    }
    EXPECT_EQ(recorded, c.recorded);
  }
  // The record carries the asked id, with the listed block and zone.
  auto one = DiscoveryLib::discoverSubnetAzInfo(subnets, "subnet-a");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->subnetId, "subnet-a");
  EXPECT_EQ(one->cidr, "10.0.1.0/24");
  EXPECT_EQ(one->az, "us-east-1a");
  EXPECT_TRUE(one->explicitAssociation);
}

TEST_F(DiscoveryTest, RouteListingAndWhatReachesTheTable) {
  // One table whose routes cover each way a route is shown, kept or refused.
  vpc.table("rtb-main", Json::array({mainAssoc(), subnetAssoc("subnet-a")}),
            Json::array({
                localRoute(),
                route("pl-63a5400a", "GatewayId", "vpce-1", "CreateRouteTable"),
                [] {
                  // A route without an Origin is shown in the short "None - dest - hop" form and
                  // is still kept.
                  Json r = route("::/0", "GatewayId", "igw-1");
                  r.erase("Origin");
                  return r;
                }(),
                route("172.16.0.0/12", "GatewayId", "vgw-1", "EnableVgwRoutePropagation"),
                route("192.168.0.0/16", "TransitGatewayId", "tgw-1", "Surprise"),
                Json{{"DestinationCidrBlock", "10.9.0.0/16"}, {"GatewayId", ""}, {"State", "active"}},
                route("10.8.0.0/16", "GatewayId", "i-0abc"),
                [] {
                  // With both GatewayId and NatGatewayId set, the kept target and the printed hop
                  // are the gateway.
                  Json r = route("0.0.0.0/0", "GatewayId", "igw-1");
                  r["NatGatewayId"] = "nat-1";
                  return r;
                }(),
            }),
            Json::array({tag("Name", "main")}));
  vpc.subnet("subnet-a", "us-east-1a");
  discover();

  // The route table printout begins at its first dotted rule of 63 dots.
  const std::string dots = "  " + std::string(63, '.');
  const std::vector<std::string> want = {
      dots,
      "  Prefix                   Next-hop                      Origin",
      dots,
      "  10.0.0.0/16              local                         auto",
      "  pl-63a5400a              vpce-1                        manual",
      "  None - ::/0 - igw-1",
      "  172.16.0.0/12            vgw-1                         VGW",
      "  192.168.0.0/16           tgw-1                         Surprise",
      "**Error** unsupported {'DestinationCidrBlock': '10.9.0.0/16', 'GatewayId': '', 'State': 'active'} - NOT copied",
      "  10.8.0.0/16              i-0abc                        manual",
      "  **Error** Route 10.8.0.0/16 to i-0abc will NOT be copied during migration as the instance next-hop has "
      "been depreciated by AWS.",
      "            Please change the route to the instance ENI and run the discovery one more time",
      "  0.0.0.0/0                igw-1                         manual",
      "  rtb-main (Public) has 4 static routes",
  };
  std::vector<std::string> lines = logged();
  auto start = std::find(lines.begin(), lines.end(), dots);
  ASSERT_NE(start, lines.end());
  EXPECT_EQ(std::vector<std::string>(start, start + static_cast<long>(want.size())), want);

  WaybookPtr t = books.get("rtb-main");
  ASSERT_TRUE(t);
  std::vector<std::string> kept;
  // Kept routes leave out the local route, the unsupported one and the instance route: five
  // remain, while the logged static count is four.
  for (const auto& [rid, r] : t->routes) kept.push_back(r->dest + ">" + r->target);
  EXPECT_EQ(kept, (std::vector<std::string>{"pl-63a5400a>vpce-1", "::/0>igw-1", "172.16.0.0/12>vgw-1",
                                            "192.168.0.0/16>tgw-1", "0.0.0.0/0>igw-1"}));
  // One page of each listing and nothing read again by id.
  EXPECT_EQ(ec2->operations(), (std::vector<std::string>{"DescribeRouteTables", "DescribeSubnets"}));
}

TEST_F(DiscoveryTest, ClassificationDecidesMembershipAndControllerManagement) {
  struct Case {
    const char* name;
    Json associations;
    Json routes;
    // nullopt means discovery must skip the table; otherwise the expected management flag.
    std::optional<bool> managed;  // nullopt: skipped
    std::string alert;
  };
  const Json toNat = route("0.0.0.0/0", "NatGatewayId", "nat-1");
  const Json toIgw = route("0.0.0.0/0", "GatewayId", "igw-1");
  const Json toTgw = route("172.16.0.0/12", "TransitGatewayId", "tgw-1");
  const Json toVgw = route("192.168.0.0/16", "GatewayId", "vgw-1");
  // NAT, TGW and VGW routes make a table managed; internet-gateway-only and local-only tables are
  // not, and a NAT route overrides an internet route.
  const Case cases[] = {
      {"main, local only", Json::array({mainAssoc()}), Json::array({localRoute()}), false, ""},
      {"main to tgw", Json::array({mainAssoc()}), Json::array({localRoute(), toTgw}), true, ""},
      {"nat", Json::array({subnetAssoc("subnet-a")}), Json::array({localRoute(), toNat}), true, ""},
      {"nat and igw", Json::array({subnetAssoc("subnet-a")}), Json::array({toIgw, toNat}), true, ""},
      {"public", Json::array({subnetAssoc("subnet-a")}), Json::array({localRoute(), toIgw, toVgw}), false, ""},
      {"private", Json::array({subnetAssoc("subnet-a")}), Json::array({localRoute()}), false, ""},
      {"private to vgw", Json::array({subnetAssoc("subnet-a")}), Json::array({localRoute(), toVgw}), true, ""},
      {"no association", Json::array(), Json::array({localRoute(), toNat}), std::nullopt,
       "  **Alert** rtb-x has no subnet associations (skipped)"},
      {"gateway edge only", Json::array({gatewayAssoc("igw-1")}), Json::array({localRoute(), toIgw}), std::nullopt,
       "  **Alert** rtb-x has no subnet associations (skipped)"},
      {"attachments only", Json::array({subnetAssoc("subnet-tgw")}), Json::array({localRoute(), toNat}), std::nullopt,
       "  **Alert** rtb-x associated ONLY to tgw VPC attachment subnet(s) (skipped)"},
  };
  vpc.subnet("subnet-a", "us-east-1a");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vpc.tables.clear();
    books = Waybooks("vpc-1");
    capture.emplace("trelmark");
    // Only the case whose sole association is the main one makes rtb-x main; otherwise a separate
    // main table is added, as discovery needs one.
    bool isMain = c.associations.size() == 1 && c.associations[0].value("Main", false);
    if (!isMain) vpc.table("rtb-m", Json::array({mainAssoc()}), Json::array({localRoute()}));
    vpc.table("rtb-x", c.associations, c.routes);
    // subnet-tgw is passed as an attachment subnet; it is not in the listing.
    discover({"subnet-tgw"});
    WaybookPtr t = books.get("rtb-x");
    EXPECT_EQ(t != nullptr, c.managed.has_value());
    if (t && c.managed) {
      EXPECT_EQ(t->ctrl_managed, *c.managed);
    }
    if (!c.alert.empty()) {
      // Each skip produces exactly one WARNING line, the alert itself.
      EXPECT_EQ(loggedAt(logging::WARNING), std::vector<std::string>{c.alert});
    }
    EXPECT_EQ(*books.getMainWaybook(), isMain ? "rtb-x" : "rtb-m");
  }
}

TEST_F(DiscoveryTest, TableCountAndStaticRouteAlerts) {
  struct Case {
    int tables, routes;
    int countLevel;
    std::string countLine, routeLine;
  };
  // 99 tables and 35 static routes stay plain; one more of each turns the line into an alert.
  const Case cases[] = {
      {99, 35, logging::DEBUG, "  vpc-1 has 99 route table(s)", "  rtb-0 (Private) has 35 static routes"},
      {100, 36, logging::WARNING, "  **Alert** vpc-1 has 100 route table(s)",
       "  **Alert** rtb-0 (Private) has 36 (> 35) static routes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tables);
    vpc = ScriptedVpc();
    // 99 tables give pages of 40, 40 and 19; 100 give 40, 40 and 20, so both cases take three
    // pages.
    vpc.pageSize = 40;  // pages of 40, 40 and the rest
    books = Waybooks("vpc-1");
    capture.emplace("trelmark");
    ec2->calls.clear();
    Json routes = Json::array({localRoute()});
    for (int r = 0; r < c.routes; ++r)
      routes.push_back(route("172.16." + std::to_string(r) + ".0/24", "VpcPeeringConnectionId", "pcx-1"));
    vpc.table("rtb-0", Json::array({mainAssoc()}), routes);
    // rtb-0 is main; each other table gets its own subnet so it is not skipped.
    for (int t = 1; t < c.tables; ++t) {
      vpc.subnet("subnet-" + std::to_string(t), "us-east-1a");
      vpc.table("rtb-" + std::to_string(t), Json::array({subnetAssoc("subnet-" + std::to_string(t))}),
                Json::array({localRoute()}));
    }
    discover();
    EXPECT_EQ(books.rTables.size(), static_cast<size_t>(c.tables));
    EXPECT_TRUE(loggedAt(logging::ERROR).empty());
    bool found = false;
    for (const auto& r : capture->records())
      if (r.message == c.countLine) found = r.level == c.countLevel;
    EXPECT_TRUE(found) << c.countLine;
    EXPECT_TRUE(capture->contains(c.routeLine));
    EXPECT_EQ(books.get("rtb-0")->staticRouteCount, c.routes);
    // Three pages for the VPC, each asking for the largest page.
    std::vector<Json> listings;
    for (const auto& call : ec2->calls)
      if (call.first == "DescribeRouteTables" && call.second.contains("Filters")) listings.push_back(call.second);
    ASSERT_EQ(listings.size(), 3u);
    // The fake records parameters as JSON, so MaxResults is the number 100 here, not a string.
    EXPECT_EQ(listings[0]["MaxResults"], 100);
    // The third request resumes at item 80.
    EXPECT_EQ(listings[2]["NextToken"], "80");
  }
}

TEST_F(DiscoveryTest, MainTableTakesTheImplicitSubnetsFromEveryPage) {
  // Six subnets in pages of two and three tables in pages of two, so the main table's subnets come
  // from three subnet pages.
  vpc.pageSize = 2;
  vpc.subnet("subnet-a", "us-east-1a");
  vpc.subnet("subnet-b", "us-east-1b");
  vpc.subnet("subnet-c", "us-east-1a");
  vpc.subnet("subnet-d", "us-east-1b");
  vpc.subnet("subnet-e", "us-east-1c");
  vpc.subnet("subnet-f", "us-east-1c");
  vpc.table("rtb-main", Json::array({subnetAssoc("subnet-a"), mainAssoc(), subnetAssoc("subnet-f")}),
            Json::array({localRoute()}));
  vpc.table("rtb-other", Json::array({subnetAssoc("subnet-c")}), Json::array({localRoute()}));
  vpc.table("rtb-gw", Json::array({gatewayAssoc("igw-1")}), Json::array({localRoute()}));
  // subnet-d is an attachment subnet and must not become an implicit subnet of the main table.
  discover({"subnet-d"});

  WaybookPtr main = books.get("rtb-main");
  ASSERT_TRUE(main);
  // Explicit first, in association order, then the implicit ones in listing
  // order; C belongs to another table, D is an attachment subnet.
  EXPECT_EQ(ids(*main->getSubnetAzInfos()),
            (std::vector<std::string>{"subnet-a", "subnet-f", "subnet-b", "subnet-e"}));
  EXPECT_TRUE((*main->getSubnetAzInfos())[1].explicitAssociation);
  EXPECT_FALSE((*main->getSubnetAzInfos())[2].explicitAssociation);
  EXPECT_EQ(main->getSubnetAzInfos(), main->getImplicitSubnetAzInfos());
  // A table with only a gateway association is skipped.
  EXPECT_FALSE(books.get("rtb-gw"));

  // A second pass adds nothing; the answer is the main table's own list.
  const DiscoveryLib::SubnetListing listed(Json(vpc.listedSubnets()));
  auto again = DiscoveryLib::dicoverSubnetAssociationWithMainRtb(listed, "vpc-1", books, {"subnet-d"});
  EXPECT_EQ(again, main->getSubnetAzInfos());
  // Still four subnets: a second pass does not add the explicit ones again.
  EXPECT_EQ(again->size(), 4u);
}

TEST_F(DiscoveryTest, MainTableSubnetsFailures) {
  // An IPv6-only subnet has no IPv4 block: reported and left out.
  const DiscoveryLib::SubnetListing listed(
      Json::array({Json{{"SubnetId", "subnet-v6"}, {"AvailabilityZone", "a"}},
                   Json{{"SubnetId", "subnet-4"}, {"CidrBlock", "10.0.4.0/24"}, {"AvailabilityZone", "a"}}}));
  Waybooks none("vpc-1");
  // With no main table set in the collection, the call throws.
  EXPECT_THROW(DiscoveryLib::dicoverSubnetAssociationWithMainRtb(listed, "vpc-1", none, {}), std::runtime_error);

  auto main = testing::makeTable("rtb-main", "main");
  books.add(main);
  books.setMainWaybook("rtb-main");
  // The IPv6-only subnet is left out with one ERROR line, and the IPv4 subnet is kept.
  auto got = DiscoveryLib::dicoverSubnetAssociationWithMainRtb(listed, "vpc-1", books, {});
  EXPECT_EQ(ids(*got), std::vector<std::string>{"subnet-4"});
  EXPECT_EQ(loggedAt(logging::ERROR),
            std::vector<std::string>{
                "**Error** subnet subnet-v6 has no IPv4 CidrBlock - NOT taken as a subnet of the main table"});
}

TEST_F(DiscoveryTest, QuietDiscoveryShowsHeadingErrorsAndReportAndEndsAtInfo) {
  auto& log = logging::getLogger(kLogger);
  vpc.subnet("subnet-a", "us-east-1a");
  vpc.subnet("subnet-b", "us-east-1b");
  vpc.table("rtb-main", Json::array({mainAssoc()}),
            Json::array({localRoute(), route("10.8.0.0/16", "GatewayId", "i-1")}));
  vpc.table("rtb-nat", Json::array({subnetAssoc("subnet-a"), subnetAssoc("subnet-b")}),
            Json::array({localRoute(), route("0.0.0.0/0", "NatGatewayId", "nat-1")}),
            Json::array({tag("Name", "app")}));

  // Set to DEBUG first, to show that a quiet run forces INFO whatever the level was before.
  log.setLevel(logging::DEBUG);
  discover({}, true);
  // Quiet output keeps the heading, the instance-route error and the cross-zone report; rtb-nat
  // spans 1a and 1b, so it is reported.
  EXPECT_EQ(logged(), (std::vector<std::string>{
                          "- Find route table (with EXITGATE route) associated to cross AZ subnets",
                          "  **Error** Route 10.8.0.0/16 to i-1 will NOT be copied during migration as the instance "
                          "next-hop has been depreciated by AWS.",
                          "            Please change the route to the instance ENI and run the discovery one more time",
                          "  rtb-nat (app) is associated with subnets from 2 AZs",
                          "    subnet-a us-east-1a",
                          "    subnet-b us-east-1b",
                      }));
  EXPECT_EQ(log.level(), logging::INFO);

  // Loud: the level is left as it was.
  log.setLevel(logging::DEBUG);
  books = Waybooks("vpc-1");
  discover({}, false);
  EXPECT_EQ(log.level(), logging::DEBUG);
  EXPECT_TRUE(capture->contains("- Discover route(s) for rtb-nat"));
  EXPECT_TRUE(capture->contains("  vpc-1 has 2 route table(s)"));

  // A failed quiet discovery still ends at info, wherever it fails.
  for (const char* failing : {"DescribeRouteTables", "DescribeSubnets"}) {
    SCOPED_TRACE(failing);
    log.setLevel(logging::DEBUG);
    books = Waybooks("vpc-1");
    vpc.serve(*ec2);
    auto served = ec2->handlers[failing];
    // Filtered reads, which are discovery's own, fail with a 403; other calls go to the scripted
    // handler.
    ec2->handlers[failing] = [served, failing](const Json& p) -> Json {
      if (p.contains("Filters")) throw aws::AwsError("UnauthorizedOperation", "denied", 403, failing);
      return served(p);
    };
    // The trailing flag is omitted, so this is the quiet default, and the logger must still end at
    // INFO after the throw.
    EXPECT_THROW(DiscoveryLib::discoverWaybooks(ec2, "vpc-1", books, {}), aws::AwsError);
    EXPECT_EQ(log.level(), logging::INFO);
  }
}

TEST_F(DiscoveryTest, CrossZoneReport) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> subnets;  // id, zone
    std::vector<std::string> lines;
  };
  // Zones are compared as plain strings, so differing letter case counts as two zones; every
  // subnet is printed in list order.
  const Case cases[] = {
      {"empty", {}, {}},
      {"one zone", {{"s-1", "us-east-1a"}, {"s-2", "us-east-1a"}}, {}},
      {"two zones",
       {{"s-1", "us-east-1a"}, {"s-2", "us-east-1b"}},
       {"  rtb-1 (app) is associated with subnets from 2 AZs", "    s-1 us-east-1a", "    s-2 us-east-1b"}},
      {"zones 1 2 1",
       {{"s-1", "us-east-1a"}, {"s-2", "us-east-1b"}, {"s-3", "us-east-1a"}},
       {"  rtb-1 (app) is associated with subnets from 2 AZs", "    s-1 us-east-1a", "    s-2 us-east-1b",
        "    s-3 us-east-1a"}},
      {"letter case",
       {{"s-1", "us-east-1a"}, {"s-2", "US-EAST-1A"}},
       {"  rtb-1 (app) is associated with subnets from 2 AZs", "    s-1 us-east-1a", "    s-2 US-EAST-1A"}},
  };
  auto table = testing::makeTable("rtb-1", "app");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    trelmark::testing::LogCapture lines(kLogger);
    auto infos = makeSubnetAzInfoList();
    for (const auto& [id, az] : c.subnets) infos->emplace_back(id, "10.0.0.0/24", az);
    DiscoveryLib::checkWaybookAzAssociation(*table, infos);
    EXPECT_EQ(lines.messages(), c.lines);
  }
  // Built with no tags at all, so the name prints as None.
  Waybook unnamed("rtb-2", Json::array(), false);
  unnamed.tags = Json::array();  // no Name entry at all
  trelmark::testing::LogCapture lines(kLogger);
  DiscoveryLib::checkWaybookAzAssociation(
      unnamed, makeSubnetAzInfoList({SubnetAzInfo("s-1", "", "a"), SubnetAzInfo("s-2", "", "b")}));
  EXPECT_EQ(lines.messages().at(0), "  rtb-2 (None) is associated with subnets from 2 AZs");
  // A null list is refused with TypeError instead of being read as empty.
  EXPECT_THROW(DiscoveryLib::checkWaybookAzAssociation(*table, nullptr), TypeError);
}

TEST_F(DiscoveryTest, EndpointsOfEveryPageEnterOneMapInListingOrder) {
  auto endpoint = [](const std::string& id, const std::string& vpcId, const std::string& type) {
    return Json{{"VpcEndpointId", id},
                {"VpcEndpointType", type},
                {"VpcId", vpcId},
                {"ServiceName", "com.amazonaws.us-east-1.s3"}};
  };
  // Three endpoints in pages of two take two requests.
  vpc.pageSize = 2;
  vpc.endpoints = {endpoint("vpce-c", "vpc-1", "Gateway"), endpoint("vpce-a", "vpc-2", "Interface"),
                   endpoint("vpce-b", "vpc-1", "GatewayLoadBalancer")};
  vpc.serve(*ec2);
  const Json typeMap = DiscoveryLib::discoverEndpoint(ec2);
  EXPECT_EQ(logged(),
            (std::vector<std::string>{"- Discover Endpoint", "  vpce-c (vpc-1/com.amazonaws.us-east-1.s3) Gateway",
                                      "  vpce-a (vpc-2/com.amazonaws.us-east-1.s3) Interface",
                                      "  vpce-b (vpc-1/com.amazonaws.us-east-1.s3) GatewayLoadBalancer"}));
  // The map keeps listing order, not key order: vpce-c comes before vpce-a.
  EXPECT_EQ(typeMap.dump(), R"({"vpce-c":"Gateway","vpce-a":"Interface","vpce-b":"GatewayLoadBalancer"})");
  // The first request has no filter, only the largest page size.
  EXPECT_EQ(ec2->calls.at(0).second, (Json{{"MaxResults", 1000}}));

  // None found: an empty map.
  vpc.endpoints.clear();
  capture.emplace("trelmark");
  // An empty listing gives an empty object and the "no Endpoint found" line.
  EXPECT_EQ(DiscoveryLib::discoverEndpoint(ec2), Json::object());
  EXPECT_EQ(logged(), (std::vector<std::string>{"- Discover Endpoint", "  no Endpoint found"}));

  // An element without its type: the error ends the listing.
  Json broken = endpoint("vpce-x", "vpc-1", "Gateway");
  broken.erase("VpcEndpointType");
  vpc.endpoints = {broken};
  // A missing type makes the whole call throw; no partial map is returned.
  EXPECT_THROW(DiscoveryLib::discoverEndpoint(ec2), KeyError);
}

}  // namespace
}  // namespace trelmark
