// Route-table and endpoint discovery against the AWS test peer, on a VPC
// with public, NAT-, VGW- and TGW-routed tables, a gateway (edge) table, the
// main table and subnets in three zones, read in short pages.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>

#include "lib/way_book_az_affinity/way_book_discovery.h"
#include "package/Globals.h"
#include "support/moto.h"
#include "support/test_support.h"

namespace trelmark {
namespace {

using testing::motoClient;
using testing::MotoServer;

// Logger of the discovery module; the tests read its level after a run, since a quiet discovery
// leaves it at INFO and a loud one leaves it where the reset put it.
const char* kLogger = "trelmark.lib.way_book_az_affinity.way_book_discovery";

// Builds one VPC on the test server for every test: seven subnets over three zones, internet, NAT,
// VPN and transit gateways, six named tables besides the main one, and an S3 gateway endpoint.
class DiscoveryMotoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process state and the server are both reset, so no resource, page size or recorded
    // request from an earlier test is seen here.
    trelmark::testing::resetProcessState();
    MotoServer::instance().reset();
    ec2 = motoClient("ec2");
    vpcId = ec2->call("CreateVpc", {{"CidrBlock", "10.0.0.0/16"}})["Vpc"]["VpcId"];
    // Creating the VPC also creates its main table, found here by a filtered listing; this is the
    // first DescribeRouteTables request that the first test counts.
    const Json existing = ec2->call("DescribeRouteTables", {{"Filters", vpcFilter()}});
    mainId = existing["RouteTables"].at(0)["RouteTableId"].get<std::string>();
    subnet("pub", "us-east-1a", 1);
    subnet("app-a", "us-east-1a", 2);
    subnet("app-b", "us-east-1b", 3);
    subnet("vpn", "us-east-1a", 4);
    subnet("tgw", "us-east-1c", 5);
    subnet("free-b", "us-east-1b", 6);
    subnet("free-c", "us-east-1c", 7);

    igw = ec2->call("CreateInternetGateway")["InternetGateway"]["InternetGatewayId"];
    ec2->call("AttachInternetGateway", {{"InternetGatewayId", igw}, {"VpcId", vpcId}});
    // The NAT gateway needs an address allocation and a subnet; it sits in the public subnet.
    std::string alloc = ec2->call("AllocateAddress", {{"Domain", "vpc"}})["AllocationId"];
    nat = ec2->call("CreateNatGateway",
                    {{"SubnetId", subnets["pub"]}, {"AllocationId", alloc}})["NatGateway"]["NatGatewayId"];
    std::string vgw = ec2->call("CreateVpnGateway", {{"Type", "ipsec.1"}})["VpnGateway"]["VpnGatewayId"];
    ec2->call("AttachVpnGateway", {{"VpnGatewayId", vgw}, {"VpcId", vpcId}});
    std::string tgw = ec2->call("CreateTransitGateway")["TransitGateway"]["TransitGatewayId"];

    // Each call creates a table, tags it with its Name, adds the one route and associates the
    // named subnets.
    table("pub", {{"DestinationCidrBlock", "0.0.0.0/0"}, {"GatewayId", igw}}, {"pub"});
    table("nat", {{"DestinationCidrBlock", "0.0.0.0/0"}, {"NatGatewayId", nat}}, {"app-a", "app-b"});
    table("vpn", {{"DestinationCidrBlock", "192.168.0.0/16"}, {"GatewayId", vgw}}, {"vpn"});
    table("tgw", {{"DestinationCidrBlock", "172.16.0.0/12"}, {"TransitGatewayId", tgw}}, {"tgw"});
    // An edge table: associated with the internet gateway, not with a subnet.
    table("edge", {{"DestinationCidrBlock", "10.0.2.0/24"}, {"NatGatewayId", nat}}, {});
    ec2->call("AssociateRouteTable", {{"RouteTableId", tables["edge"]}, {"GatewayId", igw}});
    // This table has a route but no association at all, so discovery skips it with an alert.
    table("lonely", {{"DestinationCidrBlock", "0.0.0.0/0"}, {"NatGatewayId", nat}}, {});
    // The gateway endpoint adds a route to the nat table, which the loud test counts as its second
    // static route.
    ec2->call("CreateVpcEndpoint", {{"VpcId", vpcId},
                                    {"ServiceName", "com.amazonaws.us-east-1.s3"},
                                    {"VpcEndpointType", "Gateway"},
                                    {"RouteTableIds", {tables["nat"]}}});

    // Every listing in short pages, as a large VPC has them.
    MotoServer::instance().setPageSize("DescribeRouteTables", 2);
    // Seven tables in pages of two take four requests; seven subnets in pages of three take three.
    // The set-up's own look-up above ran before this, so it came back in one page.
    MotoServer::instance().setPageSize("DescribeSubnets", 3);
  }
  void TearDown() override { trelmark::testing::resetProcessState(); }

  // Filters value in the shape the client sends: one vpc-id filter with this VPC's id.
  Json vpcFilter() const { return Json::array({{{"Name", "vpc-id"}, {"Values", {vpcId}}}}); }
  void subnet(const std::string& name, const std::string& az, int n) {
    subnets[name] = ec2->call("CreateSubnet", {{"VpcId", vpcId},
                                               {"CidrBlock", "10.0." + std::to_string(n) + ".0/24"},
                                               {"AvailabilityZone", az}})["Subnet"]["SubnetId"];
  }
  // The Name tag is what getName returns and what discovery prints in brackets, as in "(nat)";
  // subnets.at throws for an unknown subnet name.
  void table(const std::string& name, Json route, const std::vector<std::string>& associated) {
    std::string id = ec2->call("CreateRouteTable", {{"VpcId", vpcId}})["RouteTable"]["RouteTableId"];
    ec2->call("CreateTags", {{"Resources", {id}}, {"Tags", {{{"Key", "Name"}, {"Value", name}}}}});
    route["RouteTableId"] = id;
    ec2->call("CreateRoute", route);
    for (const auto& s : associated)
      ec2->call("AssociateRouteTable", {{"RouteTableId", id}, {"SubnetId", subnets.at(s)}});
    tables[name] = id;
  }
  std::vector<std::string> subnetIds(const SubnetAzInfoListPtr& infos) const {
    std::vector<std::string> out;
    for (const auto& i : *infos) out.push_back(i.subnetId);
    return out;
  }

  aws::AwsClientPtr ec2;
  std::string vpcId, mainId, igw, nat;
  std::map<std::string, std::string> subnets, tables;
};

TEST_F(DiscoveryMotoTest, DiscoversAndClassifiesEveryTableAcrossPages) {
  trelmark::testing::LogCapture log("trelmark");
  Waybooks books(vpcId);
  // The trailing flag is left at its default, and the log expectations below show that default is
  // the quiet run.
  DiscoveryLib::discoverWaybooks(ec2, vpcId, books, {});

  std::map<std::string, bool> managed;
  // Keyed by Name tag, or by id where there is none (the main table); the edge and lonely tables
  // are skipped and never enter rTables.
  for (const auto& [id, t] : books.rTables) managed[t->getName().value_or(id)] = t->ctrl_managed;
  EXPECT_EQ(managed, (std::map<std::string, bool>{
                         {mainId, false}, {"pub", false}, {"nat", true}, {"vpn", true}, {"tgw", true}}));
  ASSERT_EQ(books.getMainWaybook(), mainId);
  WaybookPtr main = books.get(mainId);
  // The main flag is held as the string "True", not as a bool.
  EXPECT_EQ(main->main, "True");
  // The gateway-associated table is neither main nor in the collection.
  EXPECT_FALSE(books.get(tables["edge"]));
  // Only the two subnets without an explicit association land on the main table, in listing order.
  EXPECT_EQ(subnetIds(main->getSubnetAzInfos()), (std::vector<std::string>{subnets["free-b"], subnets["free-c"]}));
  EXPECT_EQ(main->getSubnetAzInfos(), main->getImplicitSubnetAzInfos());
  WaybookPtr natTable = books.get(tables["nat"]);
  ASSERT_TRUE(natTable);
  EXPECT_TRUE(natTable->isAccessExitGate());
  EXPECT_EQ(subnetIds(natTable->getSubnetAzInfos()), (std::vector<std::string>{subnets["app-a"], subnets["app-b"]}));
  // Index 1 is app-b, created with n = 3 in us-east-1b.
  EXPECT_EQ((*natTable->getSubnetAzInfos())[1].az, "us-east-1b");
  EXPECT_EQ((*natTable->getSubnetAzInfos())[1].cidr, "10.0.3.0/24");
  EXPECT_TRUE(books.get(tables["pub"])->isPublic());

  // Quiet by default: the heading, then nothing but the cross-zone report.
  EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                "- Find route table (with EXITGATE route) associated to cross AZ subnets",
                                "  " + tables["nat"] + " (nat) is associated with subnets from 2 AZs",
                                "    " + subnets["app-a"] + " us-east-1a",
                                "    " + subnets["app-b"] + " us-east-1b",
                            }));
  EXPECT_EQ(logging::getLogger(kLogger).level(), logging::INFO);

  // Seven tables in pages of two, each request asking for the largest page;
  // seven subnets in pages of three; nothing read again by id.
  const Json listings = MotoServer::instance().requests("DescribeRouteTables");
  // 1 unpaged look-up plus ceil(7 / 2) = 4 discovery pages.
  ASSERT_EQ(listings.size(), 1u + 4u);  // the set-up's own look-up of the main table, then discovery's
  for (size_t i = 1; i < listings.size(); ++i) {
    EXPECT_EQ(listings[i]["params"]["Filter.1.Name"], "vpc-id");
    // The server records query parameters as strings; the page size of two is set on the server
    // side, so each request still asks for 100.
    EXPECT_EQ(listings[i]["params"]["MaxResults"], "100");
    // Only the first page goes out without a token.
    EXPECT_EQ(listings[i]["params"].contains("NextToken"), i > 1);
  }
  const Json subnetListings = MotoServer::instance().requests("DescribeSubnets");
  // ceil(7 / 3) = 3 pages of subnets.
  ASSERT_EQ(subnetListings.size(), 3u);
  for (const auto& r : subnetListings) EXPECT_EQ(r["params"]["Filter.1.Name"], "vpc-id");
}

TEST_F(DiscoveryMotoTest, LoudDiscoveryListsTablesRoutesAndAlerts) {
  trelmark::testing::LogCapture log("trelmark");
  Waybooks books(vpcId);
  // The tgw subnet is passed as an attachment subnet and logging is left on.
  DiscoveryLib::discoverWaybooks(ec2, vpcId, books, {subnets["tgw"]}, false);

  auto has = [&](const std::string& line) { return log.contains(line); };
  // Right-pads to a column width and leaves longer strings whole, matching the 25- and 30-wide
  // columns of the route listing.
  auto pad = [](std::string s, size_t n) { return s.size() < n ? s + std::string(n - s.size(), ' ') : s; };
  EXPECT_TRUE(has("  " + vpcId + " has 7 route table(s)"));
  EXPECT_TRUE(has("- Discover Subnet Associations (" + mainId + ")"));
  EXPECT_TRUE(has("  main table"));
  EXPECT_TRUE(has("- Discover route(s) for " + tables["nat"]));
  // The local route, made with the table, shows origin auto; the NAT route, added by CreateRoute,
  // shows manual.
  EXPECT_TRUE(has("  " + pad("10.0.0.0/16", 25) + pad("local", 30) + "auto"));
  EXPECT_TRUE(has("  " + pad("0.0.0.0/0", 25) + pad(nat, 30) + "manual"));
  EXPECT_TRUE(has("  " + tables["nat"] + " (Private) has 2 static routes"));  // NAT and the S3 endpoint
  EXPECT_TRUE(has("  " + tables["pub"] + " (Public) has 1 static routes"));
  EXPECT_TRUE(has("  **Alert** " + tables["lonely"] + " has no subnet associations (skipped)"));
  EXPECT_TRUE(has("  **Alert** " + tables["edge"] + " has no subnet associations (skipped)"));
  // With its only subnet marked as an attachment, the tgw table is dropped here, whereas the quiet
  // test kept it as managed.
  EXPECT_TRUE(has("  " + subnets["tgw"] + " - tgw attachment subnet (skipped)"));
  EXPECT_TRUE(has("  **Alert** " + tables["tgw"] + " associated ONLY to tgw VPC attachment subnet(s) (skipped)"));
  EXPECT_FALSE(books.get(tables["tgw"]));
  // An attachment subnet is no implicit subnet of the main table either.
  EXPECT_EQ(subnetIds(books.get(mainId)->getSubnetAzInfos()),
            (std::vector<std::string>{subnets["free-b"], subnets["free-c"]}));
  // A loud run does not touch the level, so it stays at the NOTSET left by the reset.
  EXPECT_EQ(logging::getLogger(kLogger).level(), logging::NOTSET);
}

// Every generated id replaced by its kind and the order of its first
// appearance, so that a VPC built again compares equal.
std::string stableIds(const std::string& text) {
  // Matches a known id prefix followed by 8 to 17 hex digits, whole words only.
  static const std::regex id("\\b(vpc|subnet|rtb|rtbassoc|igw|nat|vgw|tgw|vpce|pl|eipalloc)-[0-9a-f]{8,17}\\b");
  std::map<std::string, std::string> names;
  std::map<std::string, int> perKind;
  std::string out;
  auto from = text.cbegin();
  // Text between matches is copied unchanged; each match is replaced by its stable name.
  for (std::sregex_iterator it(text.begin(), text.end(), id), end; it != end; ++it) {
    out.append(from, (*it)[0].first);
    // The counter of a kind advances only on an id's first sighting, so "rtb-0123abcd rtb-4567cdef
    // rtb-0123abcd" becomes "rtb-#1 rtb-#2 rtb-#1".
    auto [at, fresh] = names.emplace(it->str(), "");
    if (fresh) at->second = (*it)[1].str() + "-#" + std::to_string(++perKind[(*it)[1].str()]);
    out += at->second;
    from = (*it)[0].second;
  }
  // Appends the text after the last match, or the whole text when nothing matched.
  out.append(from, text.cend());
  return out;
}

Json subnetRecords(const SubnetAzInfoListPtr& infos) {
  Json out = Json::array();
  // Each subnet becomes a four-element array: id, block, zone, explicit flag.
  for (const auto& i : *infos) out.push_back({i.subnetId, i.cidr, i.az, i.explicitAssociation});
  return out;
}

// What a discovery leaves behind and what it logs.
Json discoveryOutcome(const Waybooks& books, const trelmark::testing::LogCapture& log) {
  Json tables = Json::array();
  for (const auto& [id, t] : books.rTables) {
    Json associations = Json::object();
    for (const auto& [subnet, assoc] : t->associations) associations[subnet] = assoc;
    tables.push_back({{"id", id},
                      {"dict", t->toDict()},
                      {"main", t->main},
                      {"public", t->isPublic()},
                      {"exitgate", t->isAccessExitGate()},
                      {"internal", t->isAccessInternalNetwork()},
                      {"staticRouteCount", t->staticRouteCount},
                      {"associations", associations},
                      {"subnets", subnetRecords(t->getSubnetAzInfos())},
                      {"implicitSubnets", t->getImplicitSubnetAzInfos() ? subnetRecords(t->getImplicitSubnetAzInfos())
                                                                        : Json(nullptr)}});
  }
  Json association = Json::object();
  for (const auto& [subnet, rtb] : books.association) association[subnet] = rtb;
  Json lines = Json::array();
  // The level name is kept with each message, so a change of level alone also changes the outcome.
  for (const auto& r : log.records()) lines.push_back(r.levelName + " " + r.message);
  return {{"main", books.getMainWaybook() ? Json(*books.getMainWaybook()) : Json(nullptr)},
          {"tables", tables},
          {"association", association},
          {"log", lines}};
}

TEST_F(DiscoveryMotoTest, ResultAndLogMatchTheStoredExpectation) {
  Json outcome = Json::object();
  // The loud run passes the tgw attachment subnet and keeps logging on; the quiet run passes none
  // and turns logging off.
  for (bool loud : {true, false}) {
    trelmark::testing::LogCapture log("trelmark");
    Waybooks books(vpcId);
    DiscoveryLib::discoverWaybooks(ec2, vpcId, books, loud ? std::vector<std::string>{subnets["tgw"]}
                                                           : std::vector<std::string>{},
                                   !loud);
    outcome[loud ? "loud" : "quiet"] = discoveryOutcome(books, log);
  }
  // Ids are made stable after dumping, so two builds of the VPC with fresh ids give the same text.
  const std::string got = stableIds(outcome.dump(1));
  const std::string file = std::string(TM_SOURCE_DIR) + "/tests/lib/way_book_az_affinity/discovery_expected.json";
  // With the variable set, the test writes the expectation file and is skipped instead of
  // comparing.
  if (std::getenv("TRELMARK_WRITE_EXPECTATION")) {
    std::ofstream(file) << got << "\n";
    GTEST_SKIP() << "wrote " << file;
  }
  std::ifstream in(file);
  ASSERT_TRUE(in) << file;
  std::stringstream want;
  want << in.rdbuf();
  // The newline is added because the writer ends the file with one.
  EXPECT_EQ(got + "\n", want.str());
}

TEST_F(DiscoveryMotoTest, EndpointsOfEveryVpcEnterTheMap) {
  // A second VPC with an interface endpoint; discoverEndpoint takes no VPC, so this endpoint must
  // appear too.
  std::string other = ec2->call("CreateVpc", {{"CidrBlock", "10.1.0.0/16"}})["Vpc"]["VpcId"];
  std::string otherSubnet =
      ec2->call("CreateSubnet", {{"VpcId", other}, {"CidrBlock", "10.1.1.0/24"}})["Subnet"]["SubnetId"];
  ec2->call("CreateVpcEndpoint", {{"VpcId", other},
                                  {"ServiceName", "com.amazonaws.us-east-1.ssm"},
                                  {"VpcEndpointType", "Interface"},
                                  {"SubnetIds", {otherSubnet}}});
  // One endpoint a page, so the two endpoints take two pages.
  MotoServer::instance().setPageSize("DescribeVpcEndpoints", 1);
  trelmark::testing::LogCapture log(kLogger);
  const Json typeMap = DiscoveryLib::discoverEndpoint(ec2);

  std::vector<std::string> lines = log.messages();
  // The heading, then one line per endpoint.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "- Discover Endpoint");
  EXPECT_NE(lines[1].find("(" + vpcId + "/com.amazonaws.us-east-1.s3) Gateway"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("(" + other + "/com.amazonaws.us-east-1.ssm) Interface"), std::string::npos) << lines[2];
  ASSERT_EQ(typeMap.size(), 2u);
  // Entries follow listing order: the first VPC's gateway endpoint, then the other VPC's interface
  // endpoint.
  EXPECT_EQ(typeMap.begin().value(), "Gateway");
  EXPECT_EQ((++typeMap.begin()).value(), "Interface");
}

}  // namespace
}  // namespace trelmark
