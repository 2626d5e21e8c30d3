// NAT-gateway layer against a recording EC2 fake: record building, request
// shapes, ordering, backup file form and the commands' branches that send no
// change to AWS.
#include "lib/exitgate.h"
#include "lib/nat_routes.h"
#include "lib/what_stands_nat.h"

#include <gtest/gtest.h>

#include "lib/exitgate_fake_ec2.h"
#include "package/Globals.h"
#include "package/exceptions.h"
#include "package/files.h"
#include "package/json_text.h"
#include "support/test_support.h"
#include "support/open_gate.h"

namespace trelmark {

// The requests themselves are tested here; the gates in front of them elsewhere.
const ::testing::Environment* const kOpenGate = ::testing::AddGlobalTestEnvironment(new testing::OpenGate);
// An undoer whose callback ignores its argument, handed to create_nat_gateway in the creation
// tests.
const kept_addresses::Undoer kUndoer{"revert", "the run", "run the revert again", [](const std::string&) {}};
namespace {

using testing::FakeEc2;
using testing::LogCapture;
using testing::TempDir;

// A minimal description as DescribeNatGateways returns it, always available and in vpc-1; tests
// change State where they need another.
Json gateway(const std::string& id, const std::string& subnet, Json addresses) {
  return Json{{"NatGatewayId", id},
              {"SubnetId", subnet},
              {"NatGatewayAddresses", std::move(addresses)},
              {"State", "available"},
              {"VpcId", "vpc-1"}};
}
// An address entry whose private IP and allocation default, so most tests only name the public IP.
Json address(const std::string& publicIp, const std::string& privateIp = "10.0.0.5",
             const std::string& allocation = "eipalloc-1") {
  return Json{{"AllocationId", allocation}, {"PublicIp", publicIp}, {"PrivateIp", privateIp}};
}
// A subnet entry as DescribeSubnets returns it.
Json subnet(const std::string& id, const std::string& cidr, const std::string& az) {
  return Json{{"SubnetId", id}, {"CidrBlock", cidr}, {"AvailabilityZone", az}};
}

// The member initializer gives every test its own FakeEc2, so recorded calls and handlers never
// carry over between tests.
class ExitgateTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::resetProcessState(); }
  void TearDown() override { testing::resetProcessState(); }
  std::shared_ptr<FakeEc2> ec2 = std::make_shared<FakeEc2>();
};

// ------------------------------------------------------------ record

TEST_F(ExitgateTest, RecordTakesOptionalKeysAsTheyAreAndDefaultsTheRest) {
  struct Case {
    const char* name;
    Json extra;
    std::optional<std::string> span_rating;
    std::optional<double> bps;
  };
  // A missing bps defaults to 0.0, but an explicit null stays empty. An empty span_rating is kept
  // as an empty string, not treated as absent.
  const Case cases[] = {
      {"description only", Json::object(), std::nullopt, 0.0},
      {"empty size stays text", {{"span_rating", ""}}, "", 0.0},
      {"traffic kept", {{"bps", 12.5}}, std::nullopt, 12.5},
      {"null traffic stays null", {{"bps", nullptr}}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    Json map = gateway("nat-1", "subnet-1", Json::array({address("1.2.3.4")}));
    for (const auto& [k, v] : c.extra.items()) map[k] = v;
    // target_spoke and eip in the input map are not read into the fields: target_spoke stays null,
    // though the whole map is kept as exitgate.
    map["target_spoke"] = Json{{"nat_gw_id", "nat-virtual-1"}};
    map["eip"] = "9.9.9.9";
    ExitGateInfo info(map);
    EXPECT_EQ(info.exitgate, map) << c.name;
    EXPECT_EQ(info.nat_gw_id, "nat-1") << c.name;
    EXPECT_EQ(info.subnet_id, "subnet-1") << c.name;
    EXPECT_EQ(info.addresses, map["NatGatewayAddresses"]) << c.name;
    EXPECT_EQ(info.span_rating, c.span_rating) << c.name;
    EXPECT_EQ(info.bps, c.bps) << c.name;
    // None of these keys is in the map, so all three stay empty.
    EXPECT_FALSE(info.subnet_cidr || info.initial_span_rating || info.az) << c.name;
    EXPECT_EQ(info.target_spoke, nullptr) << c.name;
  }
}

// Each required key is removed in turn; the KeyError must name that key.
TEST_F(ExitgateTest, RecordWithoutARequiredKeyFailsNamingIt) {
  for (const char* key : {"NatGatewayId", "SubnetId", "NatGatewayAddresses"}) {
    Json map = gateway("nat-1", "subnet-1", Json::array());
    map.erase(key);
    try {
      ExitGateInfo info(map);
      // Reached only if the constructor accepted a map without the key.
      ADD_FAILURE() << key;
    } catch (const KeyError& e) {
      EXPECT_EQ(e.key(), key);
    }
  }
}

TEST_F(ExitgateTest, HistoryRecordRoundTripKeepsEveryFieldAndTheTargetLink) {
  Json map = gateway("nat-1", "subnet-1", Json::array({address("1.2.3.4"), address("5.6.7.8")}));
  map["subnet_cidr"] = "10.0.1.0/24";
  map["span_rating"] = "c5.large";
  map["initial_span_rating"] = "c5.xlarge";
  map["bps"] = 1500.25;
  map["az"] = "us-east-1a";
  ExitGateInfo info(map);
  auto target = std::make_shared<ExitGateInfo>(gateway("nat-virtual-1", "subnet-9", Json::array()));
  // Set twice: the second link replaces the first.
  info.setTargetSpoke(std::make_shared<ExitGateInfo>(map));
  info.setTargetSpoke(target);                                       // the second call wins
  // Changing the target after linking shows up in the record, so the link shares the object rather
  // than copying it.
  target->addresses = Json::array({Json{{"PublicIp", "7.7.7.7"}}});  // seen through the link

  Json record = info.toHistoryRecord();
  EXPECT_EQ(record.dump(),
            R"({"nat_gw_id":"nat-1","subnet_id":"subnet-1","eip":"1.2.3.4","subnet_cidr":"10.0.1.0/24",)"
            R"("size":"c5.large","initial_size":"c5.xlarge","bps":1500.25,"az":"us-east-1a","target_spoke":)"
            R"({"nat_gw_id":"nat-virtual-1","subnet_id":"subnet-9","eip":"7.7.7.7","subnet_cidr":null,)"
            R"("size":null,"initial_size":null,"bps":0.0,"az":null,"target_spoke":null}})");

  // Rebuilt addresses are a one-entry array holding only PublicIp, and the target link is not
  // restored.
  ExitGateInfo back = ExitGateInfo::fromHistoryRecord(record);
  EXPECT_EQ(back.nat_gw_id, "nat-1");
  EXPECT_EQ(back.addresses, Json::array({Json{{"PublicIp", "1.2.3.4"}}}));
  EXPECT_EQ(back.subnet_cidr, "10.0.1.0/24");
  EXPECT_EQ(back.span_rating, "c5.large");
  EXPECT_EQ(back.initial_span_rating, "c5.xlarge");
  EXPECT_EQ(back.bps, 1500.25);
  EXPECT_EQ(back.az, "us-east-1a");
  EXPECT_EQ(back.target_spoke, nullptr);

  // Clearing the link writes target_spoke as null.
  info.setTargetSpoke(nullptr);
  EXPECT_TRUE(info.toHistoryRecord()["target_spoke"].is_null());
}

// ------------------------------------------------------------ look-ups

TEST_F(ExitgateTest, ExistingGatewaysFilterOnTheAwsSideAndReadEveryPage) {
  // Two pages: the first reply carries NextToken "more", the second none, so a reader that stops
  // early would miss nat-2.
  const Json first = gateway("nat-1", "s1", Json::array()), second = gateway("nat-2", "s2", Json::array());
  ec2->handlers["DescribeNatGateways"] = [&](const Json& params) {
    if (!params.contains("NextToken")) return Json{{"NatGateways", Json::array({first})}, {"NextToken", "more"}};
    return Json{{"NatGateways", Json::array({second})}};
  };
  Json base = Json::array(
      {Json{{"Name", "vpc-id"}, {"Values", {"vpc-1"}}}, Json{{"Name", "state"}, {"Values", {"available"}}}});
  struct Case {
    const char* name;
    Json tag;
    Json filters;
    std::string logged;
  };
  Json tagged = base;
  tagged.push_back(Json{{"Name", "tag:Team"}, {"Values", {"net"}}});
  // A null or empty selector gives the base filters and logs nothing. A selector adds a tag:<key>
  // filter and logs the selector.
  const Case cases[] = {
      {"no selector", nullptr, base, ""},
      {"empty selector", Json::object(), base, ""},
      {"selector", Json{{"key", "Team"}, {"value", "net"}}, tagged,
       "  NAT gateway tag specified {'key': 'Team', 'value': 'net'}"},
  };
  for (const auto& c : cases) {
    ec2->calls.clear();
    LogCapture log;
    EXPECT_EQ(get_existing_exitgates(ec2, c.tag, "vpc-1"), Json::array({first, second})) << c.name;
    // Two calls, one per page. The second repeats the filters and adds the token.
    ASSERT_EQ(ec2->calls.size(), 2u) << c.name;
    EXPECT_EQ(ec2->calls[0].second, Json({{"Filter", c.filters}})) << c.name;
    EXPECT_EQ(ec2->calls[1].second, Json({{"Filter", c.filters}, {"NextToken", "more"}})) << c.name;
    // joined() ends each message with a newline, so a logged line is compared with "\n" added.
    EXPECT_EQ(log.joined(), c.logged.empty() ? "" : c.logged + "\n") << c.name;
  }
}

// A selector with a key but no value throws KeyError before any request is sent.
TEST_F(ExitgateTest, TagSelectorWithoutValueFailsBeforeAnyRequest) {
  EXPECT_THROW(get_existing_exitgates(ec2, Json{{"key", "Team"}}, "vpc-1"), KeyError);
  EXPECT_TRUE(ec2->calls.empty());
}

TEST_F(ExitgateTest, SubnetLookupMatchesOnlyTheFirstPublicAddress) {
  Json a = gateway("nat-a", "s1", Json::array({address("1.1.1.1"), address("2.2.2.2")}));
  Json b = gateway("nat-b", "s1", Json::array({address("3.3.3.3")}));
  Json bare = gateway("nat-bare", "s1", Json::array());
  // A step's listing holds the whole VPC: other subnets never count.
  Json elsewhere = gateway("nat-other", "s2", Json::array({address("3.3.3.3")}));
  Json bareElsewhere = gateway("nat-bare-other", "s2", Json::array());
  struct Case {
    const char* name;
    Json gateways;
    std::optional<std::string> eip;
    std::vector<std::string> ids;
    bool notFoundLine;
  };
  // Only a gateway's first address is compared. Given an eip, an address-less gateway of the
  // subnet ends the search, so b is missed behind bare. Gateways of other subnets are skipped
  // before any address check, with or without an eip.
  const Case cases[] = {
      {"no eip: every gateway", {a, b}, std::nullopt, {"nat-a", "nat-b"}, false},
      {"no eip, none there", Json::array(), std::nullopt, {}, false},
      {"first address matches", {a, b}, "3.3.3.3", {"nat-b"}, false},
      {"second address does not count", {a, b}, "2.2.2.2", {}, true},
      {"gateway without address ends the search", {bare, b}, "3.3.3.3", {}, true},
      {"another subnet's gateway on the address", {elsewhere, b}, "3.3.3.3", {"nat-b"}, false},
      {"another subnet's gateway without address", {bareElsewhere, a, b}, std::nullopt, {"nat-a", "nat-b"}, false},
      {"another subnet's gateway without address, with eip", {bareElsewhere, b}, "3.3.3.3", {"nat-b"}, false},
  };
  for (const auto& c : cases) {
    ec2->calls.clear();
    ec2->on("DescribeNatGateways", Json{{"NatGateways", c.gateways}});
    LogCapture log;
    Json found = get_exitgate_by_subnet(ec2, "s1", "vpc-1", c.eip);
    std::vector<std::string> ids;
    for (const auto& g : found) ids.push_back(g["NatGatewayId"]);
    EXPECT_EQ(ids, c.ids) << c.name;
    // Filter[2] is the subnet-id filter, placed after the vpc-id and state filters.
    EXPECT_EQ(ec2->calls.at(0).second["Filter"][2], Json({{"Name", "subnet-id"}, {"Values", {"s1"}}})) << c.name;
    // The not-found line is logged only when an eip was asked and none matched.
    EXPECT_EQ(log.joined(), c.notFoundLine ? "  NAT gateway not found in vpc-1/s1 with " + *c.eip + "\n" : "")
        << c.name;
  }
}

// A listing that holds pending NAT gateways too: only an available one is
// taken; one pending on the place is named as pending, never as not found.
TEST_F(ExitgateTest, APendingGatewayOnThePlaceIsNamedPendingNotNotFound) {
  Json available = gateway("nat-b", "s1", Json::array({address("3.3.3.3")}));
  available["State"] = "available";
  Json pending = gateway("nat-p", "s1", Json::array({address("3.3.3.3")}));
  pending["State"] = "pending";
  Json pendingElsewhere = gateway("nat-q", "s2", Json::array({address("3.3.3.3")}));
  pendingElsewhere["State"] = "pending";
  const std::string pendingLine =
      "  NAT gateway nat-p in vpc-1/s1 with 3.3.3.3 is still pending: the command waits for it and takes it as the "
      "one that stands once it is available\n";
  struct Case {
    const char* name;
    Json gateways;
    std::vector<std::string> ids;
    std::string logged;
  };
  const Case cases[] = {
      {"pending on the place", {pending}, {}, pendingLine},
      {"pending beside an available one", {pending, available}, {"nat-b"}, ""},
      {"pending in another subnet", {pendingElsewhere}, {}, "  NAT gateway not found in vpc-1/s1 with 3.3.3.3\n"},
  };
  for (const auto& c : cases) {
    LogCapture log;
    std::vector<std::string> ids;
    // find_exitgates works on a listing already in hand, so no EC2 call is involved.
    for (const auto& g : find_exitgates(c.gateways, "s1", "vpc-1", "3.3.3.3")) ids.push_back(g["NatGatewayId"]);
    EXPECT_EQ(ids, c.ids) << c.name;
    EXPECT_EQ(log.joined(), c.logged) << c.name;
  }
}

TEST_F(ExitgateTest, ExtractGroupsBySubnetInFirstAppearanceWithOneSubnetRequest) {
  Json a = gateway("nat-a", "s1", Json::array());
  Json b = gateway("nat-b", "s2", Json::array());
  Json c = gateway("nat-c", "s1", Json::array());
  // The stale az on the description must be replaced by the zone from the subnet listing.
  c["az"] = "stale";
  // Subnets come back in the reverse order; the result order follows the gateways, not this reply.
  ec2->on("DescribeSubnets",
          Json{{"Subnets", {subnet("s2", "10.0.2.0/24", "us-east-1b"), subnet("s1", "10.0.1.0/24", "us-east-1a")}}});
  auto infos = extract_exitgate_infos(ec2, Json::array({a, b, c}));
  ASSERT_EQ(infos.size(), 3u);
  EXPECT_EQ(infos[0].nat_gw_id, "nat-a");
  EXPECT_EQ(infos[1].nat_gw_id, "nat-c");
  EXPECT_EQ(infos[2].nat_gw_id, "nat-b");
  EXPECT_EQ(infos[1].subnet_cidr, "10.0.1.0/24");
  EXPECT_EQ(infos[1].az, "us-east-1a");
  EXPECT_EQ(infos[2].az, "us-east-1b");
  ASSERT_EQ(ec2->operations(), std::vector<std::string>{"DescribeSubnets"});
  // Subnet ids are sent once each, in first-appearance order: s1 before s2.
  EXPECT_EQ(ec2->calls[0].second, Json({{"SubnetIds", {"s1", "s2"}}}));
}

// Per-subnet records: in s1 the later nat-c replaces nat-a, and az stays unset although the subnet
// reply carries zones.
TEST_F(ExitgateTest, PerSubnetRecordsKeepTheLaterGatewayAndNoZone) {
  ec2->on("DescribeNatGateways", Json{{"NatGateways",
                                       {gateway("nat-a", "s1", Json::array()), gateway("nat-b", "s2", Json::array()),
                                        gateway("nat-c", "s1", Json::array())}}});
  ec2->on("DescribeSubnets",
          Json{{"Subnets", {subnet("s1", "10.0.1.0/24", "us-east-1a"), subnet("s2", "10.0.2.0/24", "us-east-1b")}}});
  auto infos = get_exitgate_infos(ec2, "vpc-1");
  ASSERT_EQ(infos.size(), 2u);
  EXPECT_EQ(infos[0].nat_gw_id, "nat-c");
  EXPECT_EQ(infos[0].subnet_cidr, "10.0.1.0/24");
  EXPECT_FALSE(infos[0].az);
  EXPECT_EQ(infos[1].nat_gw_id, "nat-b");
  // The subnet request comes last and names each subnet once.
  EXPECT_EQ(ec2->calls.back().second, Json({{"SubnetIds", {"s1", "s2"}}}));
}

// With an empty listing both functions return empty lists and only the gateway listing is sent.
TEST_F(ExitgateTest, NoGatewaysMeansNoSubnetRequest) {
  // An empty id list would make EC2 describe every subnet of the region.
  ec2->on("DescribeNatGateways", Json{{"NatGateways", Json::array()}});
  EXPECT_TRUE(extract_exitgate_infos(ec2, Json::array()).empty());
  EXPECT_TRUE(get_exitgate_infos(ec2, "vpc-1").empty());
  EXPECT_EQ(ec2->operations(), std::vector<std::string>{"DescribeNatGateways"});
}

// One listing of the VPC: s1 holds two NAT gateways, s2 one on an address no
// record names, s3 none.
TEST_F(ExitgateTest, RefreshFindsEachRecordsGatewayByItsRule) {
  ec2->on("DescribeNatGateways", Json{{"NatGateways",
                                       {gateway("nat-a", "s1", Json::array({address("1.1.1.1", "10.0.0.1")})),
                                        gateway("nat-b", "s1", Json::array({address("2.2.2.2", "10.0.0.2")})),
                                        gateway("nat-c", "s2", Json::array({address("3.3.3.3", "10.0.0.3")}))}}});
  // Builds a record as the commands store it; every record carries az "a".
  auto record = [](const std::string& id, const std::string& subnet, Json eip) {
    return Json{{"nat_gw_id", id}, {"subnet_id", subnet}, {"eip", std::move(eip)}, {"az", "a"}};
  };
  const Json records = Json::array({
      record("nat-virtual-1", "s1", "9.9.9.9"),  // never looked up
      record("nat-old-b", "s1", "2.2.2.2"),      // re-created on its address, second in its subnet
      record("nat-old-x", "s2", "7.7.7.7"),      // replaced on an address no record names
      record("nat-old-y", "s1", "8.8.8.8"),      // gone; its subnet holds other records' gateways
      record("nat-a", "s1", "1.1.1.1"),          // still there
      record("nat-gone", "s3", "5.5.5.5"),       // its subnet is empty
  });
  struct Case {
    MatchBy match;
    std::vector<std::string> ids;  // records 1 to 5 after the refresh; the old id where none is found
    std::vector<std::string> lines;
  };
  // Subnet takes the subnet's first gateway. SubnetPreferEip takes the gateway on the record's
  // address if there is one. SubnetPreferUnclaimedEip otherwise takes only a gateway whose address
  // no record names: nat-c for s2, none in s1, where both addresses are named. SubnetAndEip needs
  // an exact match. Empty s3 keeps its old id under IfMissing::Keep.
  const Case cases[] = {
      {MatchBy::Subnet, {"nat-a", "nat-c", "nat-a", "nat-a", "nat-gone"}, {"  No Exitgate found in vpc-1::s3"}},
      {MatchBy::SubnetPreferEip,
       {"nat-b", "nat-c", "nat-a", "nat-a", "nat-gone"},
       {"  No Exitgate found in vpc-1::s3"}},
      {MatchBy::SubnetPreferUnclaimedEip,
       {"nat-b", "nat-c", "nat-old-y", "nat-a", "nat-gone"},
       {"  NAT gateway not found in vpc-1/s2 with 7.7.7.7", "  NAT gateway not found in vpc-1/s1 with 8.8.8.8",
        "  NAT gateway not found in vpc-1/s3 with 5.5.5.5", "  No Exitgate found in vpc-1::s3"}},
      {MatchBy::SubnetAndEip,
       {"nat-b", "nat-old-x", "nat-old-y", "nat-a", "nat-gone"},
       {"  NAT gateway not found in vpc-1/s2 with 7.7.7.7", "  NAT gateway not found in vpc-1/s1 with 8.8.8.8",
        "  NAT gateway not found in vpc-1/s3 with 5.5.5.5"}},
  };
  for (const auto& c : cases) {
    // The enum's number labels any failure message.
    const auto name = static_cast<int>(c.match);
    for (const Refresh refresh : {Refresh::Id, Refresh::IdAndAddresses}) {
      ec2->calls.clear();
      LogCapture log;
      Json refreshed = records;
      // The records are refreshed in place, and the returned reference is the same object.
      Json& out = refreshRecords(ec2, "vpc-1", refreshed, c.match, refresh, IfMissing::Keep);
      EXPECT_EQ(&out, &refreshed);
      // One listing serves every record.
      EXPECT_EQ(ec2->calls.size(), 1u) << name;  // one listing for every record
      // Only the vpc-id and state filters: subnets are matched from the listing, not by per-subnet
      // requests.
      EXPECT_EQ(ec2->calls[0].second["Filter"].size(), 2u) << name;
      // Record 0 is a virtual id and must come back unchanged.
      EXPECT_EQ(refreshed[0], records[0]) << name;
      for (size_t i = 1; i < refreshed.size(); ++i) {
        const Json& r = refreshed[i];
        EXPECT_EQ(r["nat_gw_id"], c.ids[i - 1]) << name << " record " << i;
        // A record counts as found when its id changed, or when it is record 4, nat-a found under
        // its own id.
        const bool found = c.ids[i - 1] != records[i]["nat_gw_id"] || i == 4;
        // With Refresh::Id, or when nothing was found, eip is unchanged and no private_ip is
        // added.
        if (refresh == Refresh::Id || !found) {
          EXPECT_EQ(r["eip"], records[i]["eip"]) << name << " record " << i;
          EXPECT_FALSE(r.contains("private_ip")) << name << " record " << i;
        } else {
          const std::string n = c.ids[i - 1] == "nat-a" ? "1" : c.ids[i - 1] == "nat-b" ? "2" : "3";
          EXPECT_EQ(r["eip"], n + "." + n + "." + n + "." + n) << name << " record " << i;
          EXPECT_EQ(r["private_ip"], "10.0.0." + n) << name << " record " << i;
        }
      }
      EXPECT_EQ(log.messages(), c.lines) << name;
    }
  }
}

TEST_F(ExitgateTest, RefreshFailsOnAGoneGatewayWhenAskedAndSendsNothingWithoutRealRecords) {
  ec2->on("DescribeNatGateways",
          Json{{"NatGateways", {gateway("nat-a", "s1", Json::array({address("1.1.1.1", "10.0.0.1")}))}}});
  Json records = Json::array({Json{{"nat_gw_id", "nat-old"}, {"subnet_id", "s1"}, {"eip", "1.1.1.1"}},
                              Json{{"nat_gw_id", "nat-gone"}, {"subnet_id", "s1"}, {"eip", "2.2.2.2"}}});
  try {
    refreshRecords(ec2, "vpc-1", records, MatchBy::SubnetAndEip, Refresh::IdAndAddresses, IfMissing::Fail);
    ADD_FAILURE() << "a gone gateway was refreshed";
  } catch (const std::runtime_error& e) {
    // The message names the subnet, the address and the recorded id.
    EXPECT_EQ(std::string(e.what()), "no available NAT gateway in s1 on 2.2.2.2 for the recorded nat-gone");
  }

  ec2->calls.clear();
  // An empty list, null, and a list of only virtual records: none may send a listing or change the
  // list.
  for (Json list : {Json::array(), Json(nullptr),
                    Json::array({Json{{"nat_gw_id", "nat-virtual-1"}, {"subnet_id", "s1"}, {"eip", "1.1.1.1"}}})}) {
    const Json before = list;
    refreshRecords(ec2, "vpc-1", list, MatchBy::SubnetAndEip, Refresh::IdAndAddresses, IfMissing::Fail);
    EXPECT_EQ(list, before);
  }
  EXPECT_TRUE(ec2->calls.empty());
}

// ------------------------------------------------------------ backup files

TEST_F(ExitgateTest, BackupIsOneAsciiLineInReplyOrderAndIsNeverRewritten) {
  TempDir tmp;
  Json description = gateway("nat-1", "s1", Json::array({address("1.2.3.4")}));
  description["CreateTime"] = "2024-03-01 10:20:30+00:00";
  description["DeleteTime"] = "2024-03-01 10:20:31.250000+00:00";
  description["Tags"] = Json::array({Json{{"Key", "Name"}, {"Value", "caf\xc3\xa9 \xf0\x9f\x98\x80"}}});
  // A nested folder that does not exist yet; the backup creates it and logs that it did.
  std::string folder = tmp.path() + "/a/b/nat";
  {
    LogCapture log;
    exitgate::backup_exitgate(description, folder);
    EXPECT_EQ(log.messages(), (std::vector<std::string>{"- Backup NAT gateway information for nat-1",
                                                        "  Backup directory " + folder + " doesn't exist, creating.",
                                                        "  save NAT gateway backup to " + folder + "/nat-1.txt"}));
  }
  EXPECT_TRUE(ec2->calls.empty());
  std::string text = readFile(folder + "/nat-1.txt");
  EXPECT_EQ(text,
            R"({"NatGatewayId": "nat-1", "SubnetId": "s1", "NatGatewayAddresses": [{"AllocationId": "eipalloc-1", )"
            R"("PublicIp": "1.2.3.4", "PrivateIp": "10.0.0.5"}], "State": "available", "VpcId": "vpc-1", )"
            R"("CreateTime": "2024-03-01 10:20:30+00:00", "DeleteTime": "2024-03-01 10:20:31.250000+00:00", )"
            R"("Tags": [{"Key": "Name", "Value": "caf\u00e9 \ud83d\ude00"}]})");

  // The state changes, and the path gets a trailing slash. The backup still finds the same file,
  // skips it, and leaves the text as it was.
  description["State"] = "deleting";
  LogCapture log;
  exitgate::backup_exitgate(description, folder + "/");
  EXPECT_TRUE(log.contains("  File " + folder + "/nat-1.txt already exists. Skipping backup."));
  EXPECT_EQ(readFile(folder + "/nat-1.txt"), text);
}

// The gateway a deletion of record "nat-rec" (s1, 1.2.3.4) names, by the
// backups of the folder: its own; else the one put in its place that was
// backed up and no longer stands, the latest of those; never one that
// stands, nor one of another place.
TEST_F(ExitgateTest, ADeletionNamesTheGatewayItsBackupHolds) {
  struct Backup {
    std::string id, subnet, ip, created;
  };
  struct Case {
    std::string label;
    std::vector<Backup> backups;
    std::vector<std::string> standing;
    std::string named;
  };
  // The creation strings are compared only for order: "t3" counts as later than "t1".
  const std::vector<Case> cases = {
      {"its own", {{"nat-rec", "s1", "1.2.3.4", "t1"}, {"nat-new", "s1", "1.2.3.4", "t2"}}, {}, "nat-rec"},
      {"the one in its place", {{"nat-new", "s1", "1.2.3.4", "t2"}}, {}, "nat-new"},
      {"the latest in its place",
       {{"nat-new", "s1", "1.2.3.4", "t3"}, {"nat-old", "s1", "1.2.3.4", "t1"}},
       {},
       "nat-new"},
      {"one that stands is none", {{"nat-new", "s1", "1.2.3.4", "t2"}}, {"nat-new"}, "nat-rec"},
      {"another place is none", {{"nat-a", "s2", "1.2.3.4", "t2"}, {"nat-b", "s1", "5.6.7.8", "t2"}}, {}, "nat-rec"},
      {"no backup", {}, {}, "nat-rec"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir tmp;
    const std::string folder = tmp.path() + "/nat";
    for (const auto& b : c.backups) {
      Json d = gateway(b.id, b.subnet, Json::array({address(b.ip)}));
      d["CreateTime"] = b.created;
      exitgate::backup_exitgate(d, folder);
    }
    Json standing = Json::array();
    for (const auto& id : c.standing) standing.push_back(gateway(id, "s1", Json::array({address("1.2.3.4")})));
    EXPECT_EQ(deletedInPlace(folder, "nat-rec", "s1", "1.2.3.4", standing), c.named);
  }
}

// Empty ids, ids with a slash and ".." are refused before anything is logged or any folder is
// made. A description without an id throws KeyError.
TEST_F(ExitgateTest, BackupRefusesIdsThatAreNotPlainNamesAndDescriptionsWithoutId) {
  TempDir tmp;
  LogCapture log;
  for (const char* id : {"../nat-1", "", "a/b", ".."}) {
    EXPECT_THROW(exitgate::backup_exitgate(gateway(id, "s1", Json::array()), tmp.path() + "/nat"), std::runtime_error)
        << id;
  }
  EXPECT_THROW(exitgate::backup_exitgate(Json{{"SubnetId", "s1"}}, tmp.path() + "/nat"), KeyError);
  EXPECT_TRUE(log.messages().empty());
  EXPECT_FALSE(pathExists(tmp.path() + "/nat"));
}

// With no backup the restore returns null, logs the missing backup at ERROR level and sends
// nothing. A path-like id throws instead.
TEST_F(ExitgateTest, RestoreWithoutBackupLogsAnErrorAndSendsNothing) {
  TempDir tmp;
  LogCapture log;
  EXPECT_TRUE(restore_nat_gw(ec2, "nat-1", "vpc-1", tmp.path()).is_null());
  EXPECT_EQ(log.messages(), (std::vector<std::string>{"- Restore NAT gateway nat-1", "  no backup found for nat-1"}));
  EXPECT_EQ(log.records().back().level, logging::ERROR);
  EXPECT_TRUE(ec2->calls.empty());
  EXPECT_THROW(restore_nat_gw(ec2, "../../etc/passwd", "vpc-1", tmp.path()), std::runtime_error);
}

TEST_F(ExitgateTest, RestoreTakesTheFirstGatewayOfTheSubnetOnTheBackedUpIp) {
  TempDir tmp;
  // The backup is written straight into the folder, as <folder>/<id>.txt, the path restore_nat_gw
  // reads.
  Json backup = gateway("nat-old", "s1", Json::array({address("1.2.3.4")}));
  writeFileAtomic(tmp.file("nat-old.txt"), backup.dump());
  Json privateGw = gateway("nat-private", "s1", Json::array({Json{{"PrivateIp", "10.0.0.7"}}}));
  Json other = gateway("nat-other", "s1", Json::array({address("9.9.9.9")}));
  Json first = gateway("nat-first", "s1", Json::array({address("1.2.3.4")}));
  Json second = gateway("nat-second", "s1", Json::array({address("1.2.3.4")}));
  // The backed-up address is still allocated: the gateway on it is taken.
  ec2->on("DescribeAddresses", Json{{"Addresses", {Json{{"PublicIp", "1.2.3.4"}, {"AllocationId", "eipalloc-1"}}}}});
  ec2->on("DescribeNatGateways", Json{{"NatGateways", {privateGw, other, first, second}}});
  LogCapture log;
  Json got = restore_nat_gw(ec2, "nat-old", "vpc-9", tmp.path());
  EXPECT_EQ(got["NatGatewayId"], "nat-first");
  EXPECT_EQ(ec2->operations(), (std::vector<std::string>{"DescribeAddresses", "DescribeNatGateways"}));
  // The restore's listing covers pending and available gateways of the backed-up subnet, in the
  // VPC given as an argument.
  EXPECT_EQ(ec2->calls[1].second,
            Json({{"Filter",
                   {Json{{"Name", "vpc-id"}, {"Values", {"vpc-9"}}},
                    Json{{"Name", "state"}, {"Values", {"pending", "available"}}},
                    Json{{"Name", "subnet-id"}, {"Values", {"s1"}}}}}}));
  EXPECT_EQ(log.messages().back(), "  Existing Exitgate found - Exitgate nat-first is already using 1.2.3.4");
}

// A listing that fails is no answer that nothing stands there: the restore
// stops before its creation, naming the listing, as a look that could not
// see (the command names its rerun).
TEST_F(ExitgateTest, RestoreWhoseLookAtTheSubnetFailsCreatesNothing) {
  TempDir tmp;
  writeFileAtomic(tmp.file("nat-old.txt"), gateway("nat-old", "s1", Json::array({address("1.2.3.4")})).dump());
  ec2->on("DescribeAddresses", Json{{"Addresses", {Json{{"PublicIp", "1.2.3.4"}, {"AllocationId", "eipalloc-1"}}}}});
  // Every listing fails with a throttling error.
  ec2->handlers["DescribeNatGateways"] = [](const Json&) -> Json {
    throw aws::AwsError("RequestLimitExceeded", "Request limit exceeded.");
  };
  LogCapture log;
  try {
    restore_nat_gw(ec2, "nat-old", "vpc-9", tmp.path());
    ADD_FAILURE() << "no failure";
  } catch (const what_stands::LookFailed& e) {
    EXPECT_EQ(std::string(e.what()).rfind("the listing of the NAT gateways of vpc-9 failed (", 0), 0u) << e.what();
  }
  // The address lookup and the failed listing are the only calls; no creation follows.
  EXPECT_EQ(ec2->operations(), (std::vector<std::string>{"DescribeAddresses", "DescribeNatGateways"}));
}

// The file is read from <folder>/nat/deleted_nat_gws.txt. A missing file gives an empty array and
// logs the path.
TEST_F(ExitgateTest, ReadDeletedGatewaysFileOrAnEmptyList) {
  TempDir tmp;
  LogCapture log;
  EXPECT_EQ(read_deleted_exitgates(tmp.path()), Json::array());
  EXPECT_EQ(log.messages(), std::vector<std::string>{"  " + tmp.path() + "/nat/deleted_nat_gws.txt not found."});
  makeDirs(tmp.path() + "/nat");
  writeFileAtomic(tmp.path() + "/nat/deleted_nat_gws.txt", R"({"nat-1": "1.2.3.4"})");
  EXPECT_EQ(read_deleted_exitgates(tmp.path()), Json({{"nat-1", "1.2.3.4"}}));
}

// ------------------------------------------------------------ create in a dry run

TEST_F(ExitgateTest, DryRunCreateLooksTheAllocationUpAndCreatesNothing) {
  Globals::dry_run = true;
  ec2->on("DescribeAddresses", Json{{"Addresses", {Json{{"PublicIp", "1.2.3.4"}, {"AllocationId", "eipalloc-1"}}}}});
  LogCapture log;
  EXPECT_TRUE(exitgate::create_nat_gateway(ec2, "vpc-1", "nat-old", "s1", "eipalloc-1", Json::array(), {}, kUndoer).is_null());
  // Only the allocation lookup is sent; no creation and no wait.
  EXPECT_EQ(ec2->operations(), std::vector<std::string>{"DescribeAddresses"});
  EXPECT_EQ(ec2->calls[0].second, Json({{"AllocationIds", {"eipalloc-1"}}}));
  EXPECT_EQ(log.messages(), std::vector<std::string>{"- Create NAT gateway (dry run)"});
}

TEST_F(ExitgateTest, DryRunDeletesLogOnly) {
  Globals::dry_run = true;
  ec2->on("DescribeNatGateways",
          Json{{"NatGateways", {gateway("nat-1", "s1", Json::array()), gateway("nat-2", "s2", Json::array())}}});
  LogCapture log;
  // The single deletion sends nothing. Cleanup still lists the VPC's gateways so it can name each
  // one, and undo adds no line.
  delete_nat_gateway(ec2, "vpc-1", "nat-9", "9.9.9.9");
  CleanupExitGateCmd cmd(ec2, nullptr, "vpc-1", "us-west-2");
  cmd.execute();
  cmd.undo();
  EXPECT_EQ(log.messages(),
            (std::vector<std::string>{"- Delete NAT gateway nat-9 with 9.9.9.9 (dry run)",
                                      "- Delete NAT gateway nat-1 (dry run)", "- Delete NAT gateway nat-2 (dry run)"}));
  EXPECT_EQ(ec2->operations(), std::vector<std::string>{"DescribeNatGateways"});
}

// ------------------------------------------------------------ create and wait

// A gateway is created on every Elastic IP asked for (the further ones as
// SecondaryAllocationIds, all looked up in one request first), with only the
// user's tags, and waited for.
TEST_F(ExitgateTest, CreateSendsEveryAddressOnlyUserTagsAndWaitsForTheNewGateway) {
  struct Case {
    const char* name;
    Json tags;
    Json specifications;  // null: no TagSpecifications parameter
    std::vector<std::string> secondary = {};
  };
  Json user = Json{{"Key", "Name"}, {"Value", "egress"}};
  Json upper = Json{{"Key", "AWS:team"}, {"Value", "x"}};
  Json reserved = Json{{"Key", "aws:cloudformation:stack-name"}, {"Value", "s"}};
  // Only the lowercase aws: key counts as reserved, so "AWS:team" is kept. User tags keep their
  // order, and with none left no TagSpecifications is sent.
  const Case cases[] = {
      {"no tags", Json::array(), nullptr},
      {"only reserved tags", Json::array({reserved}), nullptr},
      {"user tags kept in order", Json::array({user, reserved, upper}),
       Json::array({Json{{"ResourceType", "natgateway"}, {"Tags", {user, upper}}}})},
      {"two secondary addresses", Json::array(), nullptr, {"eipalloc-2", "eipalloc-3"}},
  };
  for (const auto& c : cases) {
    ec2->calls.clear();
    // As AWS lists them: not in the order asked.
    Json addresses = Json::array();
    for (size_t i = c.secondary.size(); i > 0; --i)
      addresses.push_back(Json{{"PublicIp", "5.6.7." + std::to_string(i)}, {"AllocationId", c.secondary[i - 1]}});
    addresses.push_back(Json{{"PublicIp", "1.2.3.4"}, {"AllocationId", "eipalloc-1"}});
    ec2->on("DescribeAddresses", Json{{"Addresses", addresses}});
    ec2->on("CreateNatGateway", Json{{"NatGateway", {{"NatGatewayId", "nat-new"}, {"State", "pending"}}}});
    ec2->on("DescribeNatGateways", Json{{"NatGateways", {Json{{"NatGatewayId", "nat-new"}, {"State", "available"}}}}});
    LogCapture log;
    Json created = exitgate::create_nat_gateway(ec2, "vpc-1", "nat-old", "s1", "eipalloc-1", c.tags, c.secondary, kUndoer);
    // The result is CreateNatGateway's own reply, still pending, not the state seen during the
    // wait.
    EXPECT_EQ(created, Json({{"NatGatewayId", "nat-new"}, {"State", "pending"}})) << c.name;
    EXPECT_EQ(ec2->operations(),
              (std::vector<std::string>{"DescribeAddresses", "CreateNatGateway", "DescribeNatGateways"}))
        << c.name;
    std::vector<std::string> all{"eipalloc-1"};
    all.insert(all.end(), c.secondary.begin(), c.secondary.end());
    // One lookup names the primary allocation followed by the secondaries in the order asked.
    EXPECT_EQ(ec2->calls[0].second, Json({{"AllocationIds", all}})) << c.name;
    Json params = {{"SubnetId", "s1"}, {"AllocationId", "eipalloc-1"}};
    if (!c.secondary.empty()) params["SecondaryAllocationIds"] = c.secondary;
    if (!c.specifications.is_null()) params["TagSpecifications"] = c.specifications;
    EXPECT_EQ(ec2->calls[1].second, params) << c.name;
    EXPECT_EQ(ec2->calls[2].second, Json({{"NatGatewayIds", {"nat-new"}}})) << c.name;
    // The secondary IPs are logged in the order their allocations were asked, matched by
    // allocation id, not by reply position.
    EXPECT_EQ(log.messages(),
              (std::vector<std::string>{"- Create NAT gateway",
                                        "  Create NAT gateway nat-new using eipalloc-1 with IP 1.2.3.4" +
                                            std::string(c.secondary.empty() ? "" : " and secondary IPs ['5.6.7.1', '5.6.7.2']"),
                                        "  waiting for nat-new to be available",
                                        "  done waiting for nat-new to be available after 0s"}))
        << c.name;
  }
}

// A gateway that ends "failed" is named with AWS's reason (its text from a
// peer, escaped); one that goes away is the waiter's error.
TEST_F(ExitgateTest, AGatewayThatFailsInsteadOfBecomingAvailableFailsTheCreation) {
  struct Case {
    const char* state;
    std::string error;
  };
  // A failed gateway is reported with its FailureCode and FailureMessage, the newline escaped as
  // \n. A deleted one gives the waiter's error.
  const Case cases[] = {
      {"failed", "  NAT gateway nat-new in s1 failed (Gateway.NotAttached): Network vpc-1 has no\\nInternet gateway"},
      {"deleted", "  Waiter NatGatewayAvailable failed"}};
  for (const auto& c : cases) {
    ec2->calls.clear();
    ec2->on("DescribeAddresses", Json{{"Addresses", {Json{{"PublicIp", "1.2.3.4"}, {"AllocationId", "eipalloc-1"}}}}});
    ec2->on("CreateNatGateway", Json{{"NatGateway", {{"NatGatewayId", "nat-new"}}}});
    ec2->on("DescribeNatGateways", Json{{"NatGateways",
                                         {Json{{"NatGatewayId", "nat-new"},
                                               {"SubnetId", "s1"},
                                               {"State", c.state},
                                               {"FailureCode", "Gateway.NotAttached"},
                                               {"FailureMessage", "Network vpc-1 has no\nInternet gateway"}}}}});
    LogCapture log;
    EXPECT_THROW(exitgate::create_nat_gateway(ec2, "vpc-1", "nat-old", "s1", "eipalloc-1", Json::array(), {}, kUndoer), std::runtime_error) << c.state;
    ASSERT_FALSE(log.records().empty());
    EXPECT_EQ(log.records().back().level, logging::ERROR) << c.state;
    // rfind at position 0 tests that the last message starts with the expected text.
    EXPECT_EQ(log.messages().back().rfind(c.error, 0), 0u) << log.joined();
  }
}

// ------------------------------------------------------------ commands and mementos

TEST_F(ExitgateTest, BackupFolderFollowsTheVersion) {
  struct Case {
    std::string version;
    std::string folder;
  };
  // Only the exact string "v1" gives the VPC-scoped folder; "V1" and an empty version both give
  // /b/nat.
  const Case cases[] = {{"v1", "/b/vpc-1/nat"}, {"v2", "/b/nat"}, {"V1", "/b/nat"}, {"", "/b/nat"}};
  for (const auto& c : cases) {
    EXPECT_EQ(ExitGateCmd(ec2, "vpc-1", "/b", c.version).natBackupFolder(), c.folder) << c.version;
    EXPECT_EQ(ExitGateCmdV2(ec2, "vpc-1", "/b", c.version).natBackupFolder(), c.folder) << c.version;
  }
  // Without a version argument the command uses v1.
  EXPECT_EQ(ExitGateCmd(ec2, "vpc-1", "/b").version, "v1");
  // With v1 the VPC id becomes a path part, so ".." is refused.
  EXPECT_THROW(ExitGateCmd(ec2, "..", "/b", "v1").natBackupFolder(), std::runtime_error);
}

TEST_F(ExitgateTest, EveryCommandLogsItsBannerFirst) {
  LogCapture log;
  ExitGateCmd(ec2, "vpc-1", "/b");
  ExitGateCmdV2(ec2, "vpc-1", "/b");
  // Each command logs a seven-line banner on construction: empty, a rule of 45 dashes, empty, the
  // class name, empty, the rule, empty.
  const std::string rule(45, '-');
  EXPECT_EQ(log.messages(), (std::vector<std::string>{"", rule, "", "ExitGateCmd", "", rule, "", "", rule, "",
                                                      "ExitGateCmdV2", "", rule, ""}));
}

TEST_F(ExitgateTest, GoneGatewayGivesTheRecordsMementoWithoutChange) {
  TempDir tmp;
  ec2->on("DescribeNatGateways", Json{{"NatGateways", Json::array()}});
  ExitGateCmd cmd(ec2, "vpc-1", tmp.path(), "v2");
  LogCapture log;
  auto m = cmd.delete_(Json{{"nat_gw_id", "nat-1"}, {"subnet_id", "s1"}, {"eip", "1.2.3.4"}});
  EXPECT_EQ(m->kind(), "ExitGateDeleteMemento");
  // The plain memento stores exactly four keys, in this order.
  EXPECT_EQ(m->toDict().dump(),
            R"({"nat_gw_id":"nat-1","vpc_id":"vpc-1","backupdir":")" + tmp.path() + R"(","version":"v2"})");
  EXPECT_EQ(log.messages(), std::vector<std::string>{"  NAT gateway not found in vpc-1/s1 with 1.2.3.4"});
  // The second listing looks for one still deleting there.
  EXPECT_EQ(ec2->operations(), (std::vector<std::string>{"DescribeNatGateways", "DescribeNatGateways"}));
  EXPECT_FALSE(pathExists(tmp.path() + "/nat"));
}

// One listing of the VPC's gateways finds the gateway to delete by subnet and
// address (the record's id may be stale) and is what its backup holds.
TEST_F(ExitgateTest, DeleteFindsAndBacksUpTheGatewayFromOneListingOfTheVpc) {
  TempDir tmp;
  Json sameSubnet = gateway("nat-9", "s1", Json::array({address("9.9.9.9")}));
  Json target = gateway("nat-new", "s1", Json::array({address("1.2.3.4")}));
  target["Tags"] = Json::array({Json{{"Key", "Name"}, {"Value", "egress"}}});
  Json otherSubnet = gateway("nat-2", "s2", Json::array({address("1.2.3.4")}));
  // A request naming ids is the deletion's wait and sees the target deleted; any other request is
  // the VPC listing.
  ec2->handlers["DescribeNatGateways"] = [&](const Json& params) {
    if (params.contains("NatGatewayIds")) {  // the deletion's wait
      Json gone = target;
      gone["State"] = "deleted";
      return Json{{"NatGateways", {gone}}};
    }
    // The target comes last, behind another subnet's gateway on the same address and a same-subnet
    // gateway on another address.
    return Json{{"NatGateways", {otherSubnet, sameSubnet, target}}};
  };
  ec2->on("DeleteNatGateway", Json{{"NatGatewayId", "nat-new"}});
  ExitGateCmd cmd(ec2, "vpc-1", tmp.path(), "v2");
  auto m = cmd.delete_(Json{{"nat_gw_id", "nat-1"}, {"subnet_id", "s1"}, {"eip", "1.2.3.4"}});

  // The memento names the gateway found, not the record's nat-1.
  EXPECT_EQ(m->toDict()["nat_gw_id"], "nat-new");
  EXPECT_EQ(ec2->operations(),
            (std::vector<std::string>{"DescribeNatGateways", "DeleteNatGateway", "DescribeNatGateways"}));
  EXPECT_EQ(ec2->calls[0].second["Filter"], Json::parse(R"([{"Name": "vpc-id", "Values": ["vpc-1"]},
                                                           {"Name": "state", "Values": ["available"]}])"));
  EXPECT_EQ(ec2->calls[1].second, Json({{"NatGatewayId", "nat-new"}}));
  // The backup holds the listing's entry for the target, tags included.
  EXPECT_EQ(readFile(tmp.path() + "/nat/nat-new.txt"), dumpJson(target));

  // After a move, a route that uses the gateway found, seen after its backup
  // is written, keeps it; the line names each such route, not the table's
  // others.
  ec2->calls.clear();
  TempDir other;
  ExitGateCmd checked(ec2, "vpc-1", other.path(), "v2");
  // With afterMove set, the deletion first looks for routes that still use the gateway.
  checked.afterMove = true;
  // One route points at the other gateway; two, one IPv4 and one IPv6, point at nat-new.
  ec2->on("DescribeRouteTables",
          Json{{"RouteTables",
                {{{"RouteTableId", "rtb-1"},
                  {"Routes",
                   {{{"DestinationCidrBlock", "0.0.0.0/0"}, {"NatGatewayId", "nat-9"}},
                    {{"DestinationCidrBlock", "203.0.113.0/24"}, {"NatGatewayId", "nat-new"}},
                    {{"DestinationIpv6CidrBlock", "2001:db8::/64"}, {"NatGatewayId", "nat-new"}}}}}}}});
  try {
    checked.delete_(Json{{"nat_gw_id", "nat-1"}, {"subnet_id", "s1"}, {"eip", "1.2.3.4"}});
    ADD_FAILURE() << "deleted under a route";
  } catch (const std::runtime_error& e) {
    // Only nat-new's routes are named, each as "<destination> in <table>", followed by the mode
    // text.
    EXPECT_EQ(std::string(e.what()), "routes still use nat-new: ['203.0.113.0/24 in rtb-1', '2001:db8::/64 in rtb-1']; " +
                                         nat_routes::modeWayOn(false));
  }
  // No DeleteNatGateway is sent while routes remain.
  EXPECT_EQ(ec2->operations(), (std::vector<std::string>{"DescribeNatGateways", "DescribeRouteTables"}));
  EXPECT_EQ(ec2->calls[1].second["Filters"], Json::parse(R"([{"Name": "vpc-id", "Values": ["vpc-1"]},
                            {"Name": "route.nat-gateway-id", "Values": ["nat-new"]}])"));
  // The backup was written before the route check stopped the deletion.
  EXPECT_TRUE(pathExists(other.path() + "/nat/nat-new.txt"));

  // No route left on it: the deletion goes on.
  ec2->calls.clear();
  // With no route tables left, the deletion goes on to delete and wait.
  ec2->on("DescribeRouteTables", Json{{"RouteTables", Json::array()}});
  checked.delete_(Json{{"nat_gw_id", "nat-1"}, {"subnet_id", "s1"}, {"eip", "1.2.3.4"}});
  EXPECT_EQ(ec2->operations(), (std::vector<std::string>{"DescribeNatGateways", "DescribeRouteTables",
                                                         "DeleteNatGateway", "DescribeNatGateways"}));
}

TEST_F(ExitgateTest, VirtualRecordsNeverReachAws) {
  ExitGateCmdV2 cmd(ec2, "vpc-1", "/b", "v2");
  LogCapture log;
  auto m =
      cmd.delete_(Json{{"nat_gw_id", "nat-virtual-3"}, {"subnet_id", "s3"}, {"eip", "5.5.5.5"}, {"az", "us-east-1c"}});
  // A virtual id is never looked up; the log names its subnet and zone.
  EXPECT_EQ(log.messages(), std::vector<std::string>{"- no EXITGATE in s3 us-east-1c"});
  EXPECT_EQ(m->kind(), "ExitGateDeleteV2Memento");
  // The V2 memento adds subnet_id and az to the four plain keys.
  EXPECT_EQ(m->toDict().dump(), R"({"nat_gw_id":"nat-virtual-3","vpc_id":"vpc-1","backupdir":"/b","version":"v2",)"
                                R"("subnet_id":"s3","az":"us-east-1c"})");
  // Creation for a virtual id returns the id unchanged and sends nothing.
  Json created = cmd.create("nat-virtual-3", "s3", "us-east-1c");
  EXPECT_EQ(created, Json({{"NatGatewayId", "nat-virtual-3"}}));
  EXPECT_TRUE(log.contains("  no need to create EXITGATE in s3 us-east-1c"));
  EXPECT_TRUE(ec2->calls.empty());
}

TEST_F(ExitgateTest, MementosRebuildFromTheirStoredFormByName) {
  registerExitgateMementos();
  // One constructor argument is left empty; the stored form must still round-trip.
  ExitGateDeleteV2Memento v2("nat-1", "vpc-1", std::nullopt, "us-east-1a", "/b", "v2");
  Json stored = v2.toDict();
  // The stored map is handed back by name, whatever its order.
  Json shuffled = Json{{"az", stored["az"]},
                       {"version", stored["version"]},
                       {"backupdir", stored["backupdir"]},
                       {"subnet_id", stored["subnet_id"]},
                       {"vpc_id", stored["vpc_id"]},
                       {"nat_gw_id", stored["nat_gw_id"]}};
  // The stored map is rebuilt by kind name, and its toDict equals the original's.
  EXPECT_EQ(buildMemento("ExitGateDeleteV2Memento", shuffled)->toDict(), stored);
  ExitGateDeleteMemento v1("nat-2", "vpc-1", "/b");
  EXPECT_EQ(buildMemento("ExitGateDeleteMemento", v1.toDict())->toDict(), v1.toDict());
  // Built without a version argument, the plain memento stores "v1".
  EXPECT_EQ(v1.toDict()["version"], "v1");
  // A stored map without nat_gw_id cannot be rebuilt and throws KeyError.
  EXPECT_THROW(buildMemento("ExitGateDeleteMemento", Json{{"vpc_id", "vpc-1"}, {"backupdir", "/b"}}), KeyError);
}

}  // namespace
}  // namespace trelmark
