// The trelmark program's direct road, run as users run it against moto and
// the test controller, the confirmation answered on standard input.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include "package/folder_lock.h"
#include "package/json_text.h"
#include "programs/direct_road_scene.h"

namespace trelmark {
namespace {

using testing::DirectRoadScene;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::ProgramRun;

std::vector<std::string> controllerActions(const DirectRoadScene& s) {
  std::vector<std::string> out;
  for (const auto& a : s.controller->actions())
    if (a != "login") out.push_back(a);
  return out;
}

std::optional<testing::EmuGateway> gateway(const DirectRoadScene& s, const std::string& name) {
  for (const auto& g : s.controller->gateways())
    if (g.name == name) return g;
  return std::nullopt;
}

const testing::LoggedRequest& lastRequest(const DirectRoadScene& s, const std::string& action) {
  static std::vector<testing::LoggedRequest> keep;
  keep = s.controller->requests();
  for (auto it = keep.rbegin(); it != keep.rend(); ++it)
    if (it->action() == action) return *it;
  throw std::runtime_error("no " + action + " request");
}

// Every NAT gateway's routes move before it is deleted; the RFC 1918 routes
// and VGW propagation go only after "yes"; every changed table, every NAT
// gateway and the old spoke are backed up first.
TEST(DirectRoad, MigratesTheVpcAndLeavesTheBackupsTheRollbackReads) {
  struct Case {
    const char* name;
    int nats;
    std::vector<std::string> options;
    bool greenfield;
    bool oldHighPerf = false;
  };
  const Case cases[] = {
      {"replacing, two NAT gateways", 2, {}, false},
      {"replacing, four NAT gateways, velox, another transit gateway",
       4,
       {"--velox", "--transit-gw", "transit2"},
       false},
      {"replacing a high-performance spoke, three NAT gateways", 3, {}, false, true},
      {"greenfield, three NAT gateways, velox, fqdn, domain",
       3,
       {"--greenfield", "--account-name", "acct", "--spoke-gw-name", "green", "--spoke-gw-size", "t3.medium",
        "--public-subnet", "10.0.50.0/26", "--ha-public-subnet", "10.0.51.0/26", "--velox", "--fqdn",
        "--network-domain", "dev", "--transit-gw", "transit9"},
       true},
      {"greenfield, five NAT gateways, nothing to attach",
       5,
       {"--greenfield", "--account-name", "", "--spoke-gw-name", "green", "--spoke-gw-size", "t3.medium",
        "--public-subnet", "10.0.50.0/26", "--ha-public-subnet", "10.0.51.0/26"},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DirectRoadScene s(c.nats);
    if (c.oldHighPerf) {
      auto gws = s.controller->gateways();
      for (auto& g : gws) g.high_perf = g.vpc_id == s.vpc;
      s.controller->addGateways(gws);
    }
    const Json originalFirstTable = s.table(s.tables[0]);
    ProgramRun r = s.run("trelmark", c.options, "yes\n");
    ASSERT_EQ(r.status, 0) << r.out << r.err;

    // Every original NAT gateway is gone; its routes went to temp-gw1, but
    // the second one's to temp-gw2.
    auto available = s.natGateways();
    EXPECT_EQ(available.size(), 2u);
    const std::string temp1 = s.natByName("temp-gw1"), temp2 = s.natByName("temp-gw2");
    ASSERT_FALSE(temp1.empty());
    ASSERT_FALSE(temp2.empty());
    // Each temporary address is tagged with the run and its use, one run id for both.
    std::vector<std::string> tags;
    for (const auto& id : {temp1, temp2}) {
      const Json g = s.ec2->call("DescribeNatGateways", Json{{"NatGatewayIds", Json::array({id})}})["NatGateways"][0];
      const Json a = s.ec2->call("DescribeAddresses",
                                 Json{{"AllocationIds", Json::array({g["NatGatewayAddresses"][0]["AllocationId"]})}});
      ASSERT_EQ(a["Addresses"][0]["Tags"].size(), 1u);
      EXPECT_EQ(a["Addresses"][0]["Tags"][0]["Key"], "trelmark-direct-road");
      tags.push_back(a["Addresses"][0]["Tags"][0]["Value"]);
    }
    EXPECT_THAT(tags[0], ::testing::MatchesRegex("[0-9a-f-]{36}/temp-gw1"));
    EXPECT_EQ(tags[1], tags[0].substr(0, 37) + "temp-gw2");
    for (int i = 0; i < c.nats; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(s.routes(s.tables[i])["0.0.0.0/0"], i == 1 ? temp2 : temp1);
      // Every NAT gateway is backed up, one line of JSON.
      std::string file = readFile(s.backup("exitgate/" + s.nats[i].id + ".txt"));
      EXPECT_EQ(file.find('\n'), std::string::npos);
      Json saved = Json::parse(file);
      EXPECT_EQ(saved["NatGatewayAddresses"][0]["AllocationId"], s.nats[i].allocation);
      EXPECT_EQ(saved["SubnetId"], s.nats[i].subnet);
      EXPECT_THAT(file, HasSubstr("\"NatGatewayId\": \"" + s.nats[i].id + "\", "));
      // Each table is saved before its first change, still on the old NAT gateway.
      Json savedTable = Json::parse(readFile(s.backup("rt/" + s.tables[i] + ".txt")));
      EXPECT_THAT(savedTable.dump(), HasSubstr(s.nats[i].id));
    }
    // The first table's backup is the table before the run, propagation included.
    Json savedFirst = Json::parse(readFile(s.backup("rt/" + s.tables[0] + ".txt")));
    EXPECT_EQ(savedFirst["Routes"], originalFirstTable["Routes"]);
    EXPECT_EQ(savedFirst["PropagatingVgws"], originalFirstTable["PropagatingVgws"]);
    // After "yes": the RFC 1918 block is gone, the narrower one stays, no propagation.
    auto first = s.routes(s.tables[0]);
    EXPECT_EQ(first.count("10.0.0.0/8"), 0u);
    EXPECT_EQ(first["172.16.0.0/16"], s.tgw);
    EXPECT_TRUE(s.table(s.tables[0])["PropagatingVgws"].empty());
    // A table changed only by the propagation switch is backed up before it.
    EXPECT_TRUE(s.table(s.vgwOnly)["PropagatingVgws"].empty());
    EXPECT_EQ(Json::parse(readFile(s.backup("rt/" + s.vgwOnly + ".txt")))["PropagatingVgws"][0]["GatewayId"], s.vgw);

    // The new spoke runs on the first two NAT gateways' addresses.
    const std::string name = c.greenfield ? "green" : "spoke1";
    auto gw = gateway(s, name);
    auto ha = gateway(s, name + "-hagw");
    ASSERT_TRUE(gw && ha);
    EXPECT_EQ(gw->public_ip, s.nats[0].ip);
    EXPECT_EQ(ha->public_ip, s.nats[1].ip);
    // ... and holds them, as on AWS.
    for (int i : {0, 1})
      EXPECT_TRUE(s.ec2->call("DescribeAddresses", Json{{"AllocationIds", Json::array({s.nats[i].allocation})}})
                      ["Addresses"][0]
                          .contains("AssociationId"));
    EXPECT_THAT(r.out, HasSubstr(" Saving EIPs ['" + s.nats[0].ip + "', '" + s.nats[1].ip));
    const bool velox = std::find(c.options.begin(), c.options.end(), "--velox") != c.options.end();
    EXPECT_EQ(gw->high_perf, velox || c.oldHighPerf);
    const bool fqdn = std::find(c.options.begin(), c.options.end(), "--fqdn") != c.options.end();
    EXPECT_EQ(gw->fqdn_discovery, fqdn);
    EXPECT_EQ(gw->snat, !fqdn);
    if (c.greenfield) {
      EXPECT_EQ(gw->account_name, velox ? "acct" : "");
      EXPECT_EQ(gw->size, "t3.medium");
      EXPECT_EQ(gw->subnet_cidr, "10.0.50.0/26");
      EXPECT_EQ(ha->subnet_cidr, "10.0.51.0/26");
      // With velox the zones come from the backed-up NAT gateways.
      EXPECT_EQ(gw->zone, velox ? s.nats[0].zone : "");
      EXPECT_EQ(ha->zone, velox ? s.nats[1].zone : "");
      EXPECT_EQ(gw->transit_gw, velox ? "transit9" : "");
      EXPECT_EQ(gw->domain, velox ? "dev" : "");
      EXPECT_FALSE(pathExists(s.backup("gw")));
      // What it deployed is recorded for the rollback, which removes it.
      const Json deployed = Json::parse(readFile(s.backup("greenfield/green.txt")));
      EXPECT_EQ(deployed["gw_name"], "green");
      EXPECT_EQ(deployed["eip"], s.nats[0].ip);
      EXPECT_EQ(deployed["ha_eip"], s.nats[1].ip);
    } else {
      // The old spoke was backed up, then replaced under its own name; a
      // plain-CIDR spoke redeployed with velox keeps its plain CIDRs.
      Json savedGw = Json::parse(readFile(s.backup("gw/spoke1.txt")));
      EXPECT_EQ(savedGw["public_ip"], "54.1.1.1");
      EXPECT_EQ(savedGw["transit_gw_name"], "transit1");
      EXPECT_EQ(Json::parse(readFile(s.backup("gw/spoke1-hagw.txt")))["public_ip"], "54.1.1.2");
      EXPECT_EQ(gw->account_name, "acct");
      EXPECT_EQ(gw->size, "t3.small");
      // The subnet form follows the old spoke, not --velox.
      EXPECT_EQ(lastRequest(s, "create_spoke_gw").field("public_subnet"),
                c.oldHighPerf ? "10.0.200.0/26~~us-east-1a" : "10.0.200.0/26");
      EXPECT_EQ(lastRequest(s, "enable_spoke_ha").field("public_subnet"),
                c.oldHighPerf ? "10.0.201.0/26~~us-east-1b" : "10.0.201.0/26");
      EXPECT_EQ(gw->transit_gw, velox ? "transit2" : "transit1");
      EXPECT_EQ(gw->domain, "prod");
    }
    EXPECT_EQ(lastRequest(s, "create_spoke_gw").field("ferox_mode"), velox || c.oldHighPerf ? "on" : "off");
    EXPECT_EQ(lastRequest(s, "create_spoke_gw").field("reuse_eip"), "on");
    EXPECT_EQ(lastRequest(s, "create_spoke_gw").field("cloud_type"), "1");
    // Secrets are never printed.
    EXPECT_THAT(r.out, Not(HasSubstr("test-controller-password")));
    EXPECT_THAT(r.out, Not(HasSubstr("cid-")));
  }
}

TEST(DirectRoad, ReplaceNatGatewaysOnlyStopsAfterTheEipsAreFree) {
  DirectRoadScene s(2);
  ProgramRun r = s.run("trelmark", {"--replace-nat-gw-only"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("Saving EIPs ['" + s.nats[0].ip + "', '" + s.nats[1].ip + "']\n"));
  EXPECT_EQ(r.out.substr(r.out.rfind("Saving EIPs")).find('\n') + 1, r.out.substr(r.out.rfind("Saving EIPs")).size());
  EXPECT_EQ(s.routes(s.tables[0])["0.0.0.0/0"], s.natByName("temp-gw1"));
  EXPECT_EQ(s.routes(s.tables[1])["0.0.0.0/0"], s.natByName("temp-gw2"));
  EXPECT_EQ(s.natGateways("deleted").size(), 2u);
  EXPECT_TRUE(controllerActions(s).empty());
  EXPECT_EQ(s.routes(s.tables[0])["10.0.0.0/8"], s.tgw);
  EXPECT_FALSE(pathExists(s.backup("gw")));
}

// A refused action stops the run there: nothing after it is sent or changed.
TEST(DirectRoad, ARefusedControllerActionStopsWithStatus1BeforeAnyLaterStep) {
  for (const char* refused : {"create_spoke_gw", "delete_container"}) {
    SCOPED_TRACE(refused);
    DirectRoadScene s(2);
    s.controller->fault(refused, "refuse", "quota exceeded", 1);
    ProgramRun r = s.run("trelmark", {}, "yes\n");
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("quota exceeded"));
    EXPECT_EQ(controllerActions(s).back(), refused);
    EXPECT_EQ(s.routes(s.tables[0])["10.0.0.0/8"], s.tgw);
    EXPECT_EQ(s.table(s.tables[0])["PropagatingVgws"].size(), 1u);
    EXPECT_TRUE(pathExists(s.backup("gw/spoke1.txt")));
  }
}

// A route move that AWS refuses leaves the route on its NAT gateway and
// deletes nothing.
TEST(DirectRoad, AFailedRouteMoveKeepsTheRouteAndEveryNatGateway) {
  DirectRoadScene s(2);
  testing::MotoServer::instance().injectReply(
      "ReplaceRoute", 400,
      "<Response><Errors><Error><Code>InvalidParameterValue</Code><Message>no</Message></Error></Errors></Response>",
      1);
  ProgramRun r = s.run("trelmark", {}, "yes\n");
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_EQ(s.routes(s.tables[0])["0.0.0.0/0"], s.nats[0].id);
  EXPECT_EQ(s.natGateways().size(), 4u);
  EXPECT_TRUE(controllerActions(s).empty() || controllerActions(s).back() == "get_gateway_info");
}

// A route that comes to a NAT gateway after its routes moved (a Terraform
// apply) stops the road with status 1 right before that gateway's deletion,
// naming the route; that NAT gateway and the later ones stand, and the
// spoke gateway is untouched.
TEST(DirectRoad, ARouteBackOnAMovedNatGatewayStopsTheRoadBeforeItsDeletion) {
  struct Case {
    const char* name;
    const char* operation;  // the route appears at this request
    int k;
    size_t gateway;  // the NAT gateway the route uses
  };
  const Case cases[] = {
      {"before the first deletion, during the last move", "ReplaceRoute", 2, 0},
      {"before the second deletion, at the first", "DeleteNatGateway", 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DirectRoadScene s(2);
    const std::string nat = s.nats[c.gateway].id;
    testing::MotoServer::instance().addRouteAt(c.operation, c.k, s.tables[0], "203.0.113.0/24", nat);
    ProgramRun r = s.run("trelmark", {}, "yes\n");
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_THAT(r.err, HasSubstr("routes still use " + nat + ": ['203.0.113.0/24 in " + s.tables[0] + "']"));
    EXPECT_THAT(r.out, Not(HasSubstr("Deleting existing NAT gateway " + nat)));
    EXPECT_EQ(s.routes(s.tables[0])["203.0.113.0/24"], nat);
    const auto available = s.natGateways();
    for (size_t i = 0; i < s.nats.size(); ++i) EXPECT_EQ(available.count(s.nats[i].id), i >= c.gateway ? 1u : 0u) << i;
    for (const auto& a : controllerActions(s)) EXPECT_THAT(a, ::testing::AnyOf("list_spoke_gws", "get_gateway_info"));
  }
}

TEST(DirectRoad, AnythingButYesAtThePromptExitsWith0AndLeavesTheRoutes) {
  for (const char* answer : {"no\n", "YES\n", " yes\n", "\n"}) {
    SCOPED_TRACE(answer);
    DirectRoadScene s(2);
    ProgramRun r = s.run("trelmark", {}, answer);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("Enter a value: "));
    EXPECT_THAT(r.out, HasSubstr(" Exiting\n"));
    EXPECT_EQ(s.routes(s.tables[0])["10.0.0.0/8"], s.tgw);
    EXPECT_EQ(s.table(s.tables[0])["PropagatingVgws"].size(), 1u);
    EXPECT_EQ(controllerActions(s).back(), "enable_snat");
    EXPECT_EQ(gateway(s, "spoke1")->transit_gw, "");
  }
  // The end of input is no answer: an error.
  DirectRoadScene s(2);
  ProgramRun r = s.run("trelmark", {}, "");
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_EQ(s.routes(s.tables[0])["10.0.0.0/8"], s.tgw);
}

TEST(DirectRoad, StopsBeforeAnyChangeWithTheStatusOfEachCause) {
  struct Case {
    const char* name;
    int nats;
    bool spoke;
    std::vector<std::string> options;
    int status;
    std::string output;
  };
  const Case cases[] = {
      {"greenfield without a required option",
       2,
       true,
       {"--greenfield", "--account-name", "a", "--spoke-gw-name", "g", "--public-subnet", "p", "--ha-public-subnet",
        "h"},
       1,
       "Specifying --greenfield requires --account-name, --spoke-gw-name, --spoke-gw-size, --public-subnet and "
       "--ha-public-subnet\n"},
      {"greenfield with a domain and no transit gateway",
       2,
       true,
       {"--greenfield", "--account-name", "a", "--spoke-gw-name", "g", "--spoke-gw-size", "s", "--public-subnet", "p",
        "--ha-public-subnet", "h", "--network-domain", "d", "--transit-gw", ""},
       1,
       "Specifying --greenfield and --network-domain requires --transit-gw\n"},
      {"wrong password", 2, true, {"--controller-password", "wrong"}, 1, " Login failed\n"},
      {"no spoke in the VPC", 2, false, {}, 1, " Couldn't find a spoke gateway in the VPC "},
      {"one NAT gateway", 1, true, {}, 0, " No available NAT gateways found in "},
      {"NAT gateway tag without a value", 2, true, {"--nat-gw-tag", "Env"}, 1, "key:value"},
      {"NAT gateway tag that matches none",
       2,
       true,
       {"--nat-gw-tag", "Env:prod"},
       0,
       " No available NAT gateways found in "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DirectRoadScene s(c.nats, c.spoke);
    ProgramRun r = s.run("trelmark", c.options, "yes\n");
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_THAT(r.out + r.err, HasSubstr(c.output));
    EXPECT_EQ(s.natGateways().size(), static_cast<size_t>(c.nats));
    EXPECT_FALSE(pathExists(s.dir.file("backups")));
    for (const auto& a : controllerActions(s)) EXPECT_THAT(a, ::testing::AnyOf("list_spoke_gws", "get_gateway_info"));
  }
}

// The backup folder is one process's at a time: a road started while another
// holds it stops with status 1 before its first change.
TEST(DirectRoad, ABackupFolderInUseStopsTheRoadBeforeAnyChange) {
  DirectRoadScene s(2);
  FolderLock held(s.dir.file("backups/" + s.vpc));
  testing::MotoServer::instance().interruptAt(0, "refuse");
  ProgramRun r = s.run("trelmark", {}, "yes\n");
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_THAT(r.out + r.err, HasSubstr("**Error** backups/" + s.vpc + " is in use by another run (pid " +
                                       std::to_string(::getpid()) + ")"));
  EXPECT_EQ(testing::MotoServer::instance().changes()["count"], 0);
  for (const auto& a : controllerActions(s)) EXPECT_THAT(a, ::testing::AnyOf("list_spoke_gws", "get_gateway_info"));
}

// A NAT-gateway backup planted under a gateway's name that does not name it
// stops the road before any NAT gateway is deleted, and stays as it was.
TEST(DirectRoad, AForgedNatGatewayBackupStopsTheRoadBeforeAnyNatGatewayIsDeleted) {
  DirectRoadScene s(2);
  const std::string path = s.backup("exitgate/" + s.nats[0].id + ".txt");
  makeDirs(s.backup("exitgate"));
  const std::string forged = dumpJson(Json{{"NatGatewayId", s.nats[1].id}, {"SubnetId", s.nats[1].subnet}});
  writeFileAtomic(path, forged);
  ProgramRun r = s.run("trelmark", {}, "yes\n");
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_THAT(r.err, HasSubstr("the NAT gateway backup backups/" + s.vpc + "/exitgate/" + s.nats[0].id + ".txt"));
  EXPECT_TRUE(s.natGateways("deleted").empty());
  EXPECT_EQ(s.natGateways().count(s.nats[0].id), 1u);
  EXPECT_EQ(readFile(path), forged);
  for (const auto& a : controllerActions(s)) EXPECT_THAT(a, ::testing::AnyOf("list_spoke_gws", "get_gateway_info"));
}

}  // namespace
}  // namespace trelmark
