// The trelmark program's direct road, run as users run it against moto and
// the test controller, the confirmation answered on standard input.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <regex>
#include <thread>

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

// The controller actions that only look (the spoke's discovery and the
// look at every gateway of its set).
auto aLookUp() {
  return ::testing::AnyOf("list_spoke_gws", "get_gateway_info", "list_primary_and_ha_spoke_gateways",
                          "list_vpcs_summary");
}

const testing::LoggedRequest& lastRequest(const DirectRoadScene& s, const std::string& action) {
  static std::vector<testing::LoggedRequest> keep;
  keep = s.controller->requests();
  for (auto it = keep.rbegin(); it != keep.rend(); ++it)
    if (it->action() == action) return *it;
  throw std::runtime_error("no " + action + " request");
}

std::string outputSoFar(const DirectRoadScene& s);
ProgramRun stopWhen(DirectRoadScene& s, const std::map<std::string, std::string>& env, bool askPassword,
                    const std::function<bool()>& ready, int signal, bool holdInput = false,
                    const std::vector<std::string>& options = {});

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
    EXPECT_THAT(tags[0], ::testing::MatchesRegex(s.vpc + "/[0-9a-f-]{36}/temp-gw1"));
    EXPECT_EQ(tags[1], tags[0].substr(0, tags[0].size() - 1) + "2");
    // The temporary NAT gateways carry the same tags beside their Name tag.
    for (int i = 0; i < 2; ++i) {
      const Json g =
          s.ec2->call("DescribeNatGateways", Json{{"NatGatewayIds", Json::array({i ? temp2 : temp1})}})["NatGateways"][0];
      EXPECT_THAT(g["Tags"].dump(), HasSubstr(Json{{"Key", "trelmark-direct-road"}, {"Value", tags[i]}}.dump()));
    }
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
      EXPECT_EQ(savedGw["public_ip"], s.spokeIps.at(0));
      EXPECT_EQ(savedGw["transit_gw_name"], "transit1");
      EXPECT_EQ(Json::parse(readFile(s.backup("gw/spoke1-hagw.txt")))["public_ip"], s.spokeIps.at(1));
      EXPECT_EQ(gw->account_name, "acct");
      EXPECT_EQ(gw->size, "t3.small");
      // The subnet form follows the old spoke, not --velox.
      EXPECT_EQ(lastRequest(s, "create_spoke_gw").field("public_subnet"),
                c.oldHighPerf ? "10.0.200.0/26~~us-east-1a" : "10.0.200.0/26");
      EXPECT_EQ(lastRequest(s, "enable_spoke_ha").field("public_subnet"),
                c.oldHighPerf ? "10.0.201.0/26~~us-east-1b" : "10.0.201.0/26");
      EXPECT_EQ(gw->transit_gw, velox ? "transit2" : "transit1");
      EXPECT_EQ(gw->domain, "prod");
      EXPECT_THAT(r.out, HasSubstr(" Spoke gateway to detach spoke1\n"));
      // Its rerun replaces nothing, and says only what it does.
      const ProgramRun again = s.run("trelmark", c.options, "yes\n");
      EXPECT_EQ(again.status, 0) << again.out << again.err;
      EXPECT_THAT(again.out, HasSubstr(" No available NAT gateways found in " + s.vpc));
      EXPECT_THAT(again.out, Not(HasSubstr("to detach")));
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
  auto& moto = testing::MotoServer::instance();
  const size_t lookedBefore = moto.requests("DescribeAddresses").size();
  // It deploys no spoke: the spoke's options are named as unread, and no
  // line speaks of what a spoke would carry.
  ProgramRun r = s.run("trelmark", {"--replace-nat-gw-only", "--fqdn", "--transit-gw", "transit9", "--network-domain",
                                    "dev"});
  const size_t looks = moto.requests("DescribeAddresses").size() - lookedBefore;
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr(" Not used by a --replace-nat-gw-only road, which deploys no spoke gateway: --fqdn, "
                               "--transit-gw, --network-domain\n"));
  EXPECT_THAT(r.out, Not(HasSubstr("Egress FQDN Discovery")));
  EXPECT_THAT(r.out, Not(HasSubstr("Single IP SNAT")));
  EXPECT_THAT(r.out, HasSubstr("Saving EIPs ['" + s.nats[0].ip + "', '" + s.nats[1].ip + "']\n"));
  // Then only the line naming the addresses kept for rollback, both free.
  const std::string after = r.out.substr(r.out.rfind("Saving EIPs"));
  EXPECT_THAT(
      after.substr(after.find('\n') + 1),
      ::testing::MatchesRegex("[-0-9 :.]+ Kept for rollback, allocated and associated with nothing: the Elastic "
                              "IPs [^\n]+ of the NAT gateways the road deleted; [^\n]+\n"));
  for (const auto& n : s.nats) EXPECT_THAT(after, HasSubstr(n.ip + " (" + n.allocation + ")"));
  EXPECT_EQ(s.routes(s.tables[0])["0.0.0.0/0"], s.natByName("temp-gw1"));
  EXPECT_EQ(s.routes(s.tables[1])["0.0.0.0/0"], s.natByName("temp-gw2"));
  EXPECT_EQ(s.natGateways("deleted").size(), 2u);
  EXPECT_TRUE(controllerActions(s).empty());
  EXPECT_EQ(s.routes(s.tables[0])["10.0.0.0/8"], s.tgw);
  EXPECT_FALSE(pathExists(s.backup("gw")));
  const std::string kept = after.substr(after.find(" Kept for rollback, "));

  // Its rerun finds nothing to replace and names the addresses kept, as the
  // road did.
  const ProgramRun again = s.run("trelmark", {"--replace-nat-gw-only"});
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_THAT(again.out, ::testing::EndsWith(kept));

  // Ctrl-C at the road's last request, the look at those addresses, once
  // every phase is finished: the road's own lines, then the stop after its
  // steps.
  s.seed();
  const size_t base = moto.requests("DescribeAddresses").size();
  moto.injectFault("DescribeAddresses", "hang", 1, 30, static_cast<int>(looks) - 1);
  const ProgramRun stopped =
      stopWhen(s, s.env(), false, [&] { return moto.requests("DescribeAddresses").size() >= base + looks; }, SIGINT,
               false, {"--replace-nat-gw-only"});
  EXPECT_EQ(stopped.status, 130) << stopped.out << stopped.err;
  EXPECT_THAT(stopped.out, HasSubstr(" Kept for rollback, allocated and associated with nothing: the Elastic IPs "));
  for (const auto& n : s.nats) EXPECT_THAT(stopped.out, HasSubstr(n.ip + " (" + n.allocation + ")"));
  EXPECT_THAT(stopped.out, ::testing::EndsWith(" interrupted: " + s.vpc + " after its steps had finished\n"));
  EXPECT_THAT(stopped.out, Not(HasSubstr("at a step boundary")));
}

// A refused action stops the run there: nothing after it is sent or changed
// (a refused creation is followed by look-ups only, which find no gateway
// of that name in the VPC).
TEST(DirectRoad, ARefusedControllerActionStopsWithStatus1BeforeAnyLaterStep) {
  for (const char* refused : {"create_spoke_gw", "delete_container"}) {
    SCOPED_TRACE(refused);
    DirectRoadScene s(2);
    s.controller->fault(refused, "refuse", "quota exceeded", 1);
    ProgramRun r = s.run("trelmark", {}, "yes\n");
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("quota exceeded"));
    std::vector<std::string> changes;
    for (const auto& a : controllerActions(s))
      if (!::testing::Matches(aLookUp())(a)) changes.push_back(a);
    EXPECT_EQ(changes.back(), refused);
    EXPECT_EQ(s.routes(s.tables[0])["10.0.0.0/8"], s.tgw);
    EXPECT_EQ(s.table(s.tables[0])["PropagatingVgws"].size(), 1u);
    EXPECT_TRUE(pathExists(s.backup("gw/spoke1.txt")));
  }
}

// A failure of AWS ends the road with status 1 and a last line that names
// the rerun, and the rerun ends 0: AWS failing before the first change, and
// the wait for the temporary NAT gateways giving up (AWS takes longer than
// its polls), after which the rerun takes them over once they are up. Where
// the set-up on this machine fails (a profile, an endpoint whose host name
// cannot be resolved), the line of the road and of rollback names it first.
TEST(DirectRoad, AnAwsFailureOrAWaiterThatGaveUpEndsWithTheRerunThatGoesOn) {
  struct Case {
    const char* name;
    std::function<void()> fault, heal;
    std::string error, wayOn;
    std::vector<std::string> extra = {};  // for the stopped run alone
    std::map<std::string, std::string> env = {};
    std::string spoke = "spoke1";  // the spoke the rerun leaves standing
  };
  auto& moto = testing::MotoServer::instance();
  DirectRoadScene s(2);
  // A passing fault at the first request of the wait for the NAT gateways'
  // deletion: the DescribeNatGateways an uninterrupted road sends before it,
  // counted on one, pass first.
  const auto failTheDeletionWait = [&](const std::vector<std::string>& options) {
    return [&, options] {
    const auto describes = [&] {
      int count = 0, beforeDeletion = 0;
      for (const auto& r : moto.requests()) {
        if (r["operation"] == "DescribeNatGateways") ++count;
        if (r["operation"] == "DeleteNatGateway") beforeDeletion = count;
      }
      return std::pair{count, beforeDeletion};
    };
    const int seeded = describes().first;
    ASSERT_EQ(s.run("trelmark", options, "yes\n").status, 0);
    const int before = describes().second - seeded;
    s.seed();
    moto.injectFault("DescribeNatGateways", "http500", 3, 30, before);
    };
  };
  const Case cases[] = {
      {"AWS failing before the first change", [&] { moto.injectFault("DescribeNatGateways", "http500", 3); }, [] {},
       "DescribeNatGateways", "; nothing was changed; rerun the road to go on\n"},
      {"the wait for the temporary NAT gateways giving up", [&] { moto.setNatLinger(4); },
       [&] {
         moto.setNatLinger(0);
         const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         while ((s.natByName("temp-gw1").empty() || s.natByName("temp-gw2").empty()) &&
                std::chrono::steady_clock::now() < deadline)
           std::this_thread::sleep_for(std::chrono::milliseconds(200));
       },
       "Waiter NatGatewayAvailable failed: Max attempts exceeded", "rerun the road to take them over"},
      // A failed wait is no failed change: the rerun waits for the deletions
      // asked for and goes on.
      {"a greenfield road's wait for the NAT gateways' deletion failing on a passing fault",
       failTheDeletionWait(testing::kGreenfield), [] {},
       "Waiter NatGatewayDeleted failed: An error occurred (InternalError)",
       "; rerun the road to go on, or run rollback to undo what was done\n", testing::kGreenfield, {}, "green"},
      // The rerun replaces the spoke the record names, which still stands.
      {"a replacing road's wait for the NAT gateways' deletion failing on a passing fault", failTheDeletionWait({}),
       [] {}, "Waiter NatGatewayDeleted failed: An error occurred (InternalError)",
       "; rerun the road to go on, or run rollback to undo what was done\n"},
      // A rerun alone would fail the same way: the line says what to fix first.
      {"a profile this machine does not have", [] {}, [] {}, "ProfileNotFound",
       "; nothing was changed; fix the AWS set-up the error names (--profile and its credentials, --region, the "
       "endpoint), then rerun the road to go on\n",
       {"--profile", "no-such-profile"}},
      {"an endpoint whose host name cannot be resolved", [] {}, [] {}, "EndpointConnectionError",
       "; nothing was changed; fix --region or the endpoint (AWS_ENDPOINT_URL, AWS_ENDPOINT_URL_EC2) whose host "
       "name cannot be resolved, or this machine's DNS, then rerun the road to go on\n",
       {},
       {{"AWS_ENDPOINT_URL_EC2", "http://ec2.no-such-region.invalid"}}},
  };
  const auto runWith = [&](const std::string& program, const std::vector<std::string>& extra,
                           const std::map<std::string, std::string>& envExtra, const std::string& input) {
    std::vector<std::string> args = s.commonArgs();
    args.insert(args.end(), extra.begin(), extra.end());
    auto env = s.env();
    for (const auto& [k, v] : envExtra) env[k] = v;
    return testing::runProgram(std::string(TM_BINARY_DIR) + "/" + program, args, s.dir.path(), env, input);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    s.seed();
    c.fault();
    const ProgramRun stopped = runWith("trelmark", c.extra, c.env, "yes\n");
    c.heal();
    EXPECT_EQ(stopped.status, 1) << stopped.out << stopped.err;
    EXPECT_THAT(stopped.err, HasSubstr(c.error));
    const std::string last = stopped.err.substr(stopped.err.rfind('\n', stopped.err.size() - 2) + 1);
    EXPECT_THAT(last, HasSubstr(" Stopped: " + s.vpc + "; "));
    EXPECT_THAT(last, HasSubstr(c.wayOn));

    const ProgramRun rerun = s.run("trelmark", {}, "yes\n");
    EXPECT_EQ(rerun.status, 0) << rerun.out << rerun.err;
    EXPECT_EQ(s.routesOffTheirOwnAddresses().empty(), false) << "the routes are on the temporaries";
    EXPECT_TRUE(gateway(s, c.spoke));
    EXPECT_THAT(rerun.out, Not(HasSubstr("Stopped")));
  }
  const ProgramRun rollback = s.run("rollback", {"--profile", "no-such-profile"});
  EXPECT_EQ(rollback.status, 1) << rollback.out << rollback.err;
  EXPECT_THAT(rollback.err, HasSubstr(" Stopped: rollback of " + s.vpc +
                                      "; fix the AWS set-up the error names (--profile and its credentials, "
                                      "--region, the endpoint), then rerun rollback to go on\n"));
  const ProgramRun unresolved =
      runWith("rollback", {}, {{"AWS_ENDPOINT_URL_EC2", "http://ec2.no-such-region.invalid"}}, "");
  EXPECT_EQ(unresolved.status, 1) << unresolved.out << unresolved.err;
  EXPECT_THAT(unresolved.err, HasSubstr("EndpointConnectionError"));
  EXPECT_THAT(unresolved.err,
              ::testing::EndsWith(" Stopped: rollback of " + s.vpc +
                                  "; fix --region or the endpoint (AWS_ENDPOINT_URL, AWS_ENDPOINT_URL_EC2) whose host "
                                  "name cannot be resolved, or this machine's DNS, then rerun rollback to go on\n"));
  // Once the endpoint is put right, the rollback goes on and ends.
  const ProgramRun fixed = s.run("rollback", {});
  EXPECT_EQ(fixed.status, 0) << fixed.out << fixed.err;
  EXPECT_EQ(s.routesOffTheirOwnAddresses(), "");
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
  // The last line names the temporary NAT gateways and says to rerun.
  EXPECT_THAT(r.err, ::testing::ContainsRegex(" Stopped: " + s.vpc + "; left in place: NAT gateway temp-gw1 nat-[0-9a-f]+ "
                                              "on [0-9.]+, NAT gateway temp-gw2 nat-[0-9a-f]+ on [0-9.]+; the route "
                                              "tables as they were are saved in backups/" + s.vpc + "/rt; rerun the "
                                              "road, which takes the temporary NAT gateways over and goes on, or run "
                                              "rollback to put the routes back on the VPC's NAT gateways\n$"));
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
    for (const auto& a : controllerActions(s)) EXPECT_THAT(a, aLookUp());
  }
}

// The road did not do what it set out to: its status says so.
TEST(DirectRoad, AnythingButYesAtThePromptExitsWith1AndLeavesTheRoutes) {
  for (const char* answer : {"no\n", "YES\n", " yes\n", "\n"}) {
    SCOPED_TRACE(answer);
    DirectRoadScene s(2);
    ProgramRun r = s.run("trelmark", {}, answer);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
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
    int eipQuota = 20;
    std::string last = "";  // how the output ends, with "<vpc>" for the VPC id
    std::function<void(DirectRoadScene&)> byHand = nullptr;
  };
  const Case cases[] = {
      // Two NAT gateways' addresses and the spoke's two under a quota of five.
      {"no room for two more Elastic IPs",
       2,
       true,
       {},
       1,
       "**Error** only 1 EIP(s) left, require 2 EIP(s)",
       5,
       " Stopped: <vpc>; nothing was changed; release Elastic IPs the account no longer uses, or have its Elastic IP "
       "quota raised, then rerun the road\n"},
      {"greenfield without a required option",
       2,
       true,
       {"--greenfield", "--account-name", "a", "--spoke-gw-name", "g", "--public-subnet", "p", "--ha-public-subnet",
        "h"},
       2,
       "trelmark: error: Specifying --greenfield requires --account-name, --spoke-gw-name, --spoke-gw-size, "
       "--public-subnet and --ha-public-subnet\n"},
      {"greenfield with a domain and no transit gateway",
       2,
       true,
       {"--greenfield", "--account-name", "a", "--spoke-gw-name", "g", "--spoke-gw-size", "s", "--public-subnet", "p",
        "--ha-public-subnet", "h", "--network-domain", "d", "--transit-gw", ""},
       2,
       "trelmark: error: Specifying --greenfield and --network-domain requires --transit-gw\n"},
      {"an empty VPC option",
       2,
       true,
       {"--vpc", ""},
       1,
       "**Error** argument --vpc: the value is empty; give the VPC's id, such as --vpc vpc-0abc1234\n"},
      // The cause and the way on, as any failure of the road.
      {"wrong password", 2, true, {"--controller-password", "wrong"}, 1, " Login failed\n", 20,
       " Stopped: <vpc>; nothing was changed; check --controller-user and the controller password "
       "(--controller-password, or the one typed at the prompt), then rerun the road to go on\n"},
      {"no spoke in the VPC", 2, false, {}, 1, " Couldn't find a spoke gateway in the VPC "},
      // The new spoke's HA gateway goes into the old one's subnet.
      {"a spoke without an HA gateway",
       2,
       true,
       {},
       1,
       "**Error** spoke gateway spoke1 in ",
       20,
       " has no HA gateway (the controller does not know spoke1-hagw), and a replacing road deploys the new spoke's HA "
       "gateway in the subnet of the old one's: enable HA on spoke gateway spoke1 at the controller, then run the road "
       "again\n",
       [](DirectRoadScene& s) {
         s.changeGateways([](auto& gateways) {
           std::erase_if(gateways, [](const auto& g) { return g.name == "spoke1-hagw"; });
         });
       }},
      // Disabling HA removes spoke1-hagw alone, and the controller deletes a
      // spoke only once its HA gateways are gone: every gateway of the set is
      // looked at first.
      {"an HS spoke set with a second HA gateway",
       2,
       true,
       {},
       1,
       "**Error** spoke gateway spoke1 in ",
       20,
       " has the HA gateway spoke1-hagw-2 beside spoke1-hagw: a replacing road removes spoke1 and spoke1-hagw alone, "
       "and the controller deletes a spoke gateway only once its HA gateways are gone; delete spoke1-hagw-2 at the "
       "controller (rollback does not bring it back), then run the road again\n",
       [](DirectRoadScene& s) {
         s.changeGateways([](auto& gateways) {
           testing::EmuGateway second = gateways.back();
           for (const auto& g : gateways)
             if (g.name == "spoke1-hagw") second = g;
           second.name = "spoke1-hagw-2";
           second.public_ip = "";
           second.subnet_cidr = "10.0.52.0/26";
           gateways.push_back(second);
         });
       }},
      // The new spoke joins a network domain through its transit attachment.
      {"a replacing road with a domain and its spoke on no transit gateway",
       2,
       true,
       {"--network-domain", "d"},
       1,
       "**Error** Specifying --network-domain requires --transit-gw: spoke gateway spoke1 in ",
       20,
       " is attached to no transit gateway, and the new spoke joins a network domain through its transit attachment; "
       "give --transit-gw, or leave --network-domain out\n",
       [](DirectRoadScene& s) {
         s.changeGateways([](auto& gateways) {
           for (auto& g : gateways) g.transit_gw = g.domain = "";
         });
       }},
      {"one NAT gateway",
       1,
       true,
       {},
       0,
       " No available NAT gateways found in ",
       20,
       " Found 1 available NAT gateway(s) in <vpc>: the road needs two\n"},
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
    if (c.byHand) c.byHand(s);
    testing::MotoServer::instance().setEipQuota(c.eipQuota);
    testing::MotoServer::instance().interruptAt(0, "refuse");
    ProgramRun r = s.run("trelmark", c.options, "yes\n");
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_THAT(r.out + r.err, HasSubstr(c.output));
    if (!c.last.empty()) {
      EXPECT_THAT(r.out + r.err, ::testing::EndsWith(std::regex_replace(c.last, std::regex("<vpc>"), s.vpc)));
    }
    EXPECT_EQ(testing::MotoServer::instance().changes()["count"], 0);
    EXPECT_EQ(s.natGateways().size(), static_cast<size_t>(c.nats));
    EXPECT_FALSE(pathExists(s.backup("rt")));
    EXPECT_FALSE(pathExists(s.backup("exitgate")));
    for (const auto& a : controllerActions(s)) EXPECT_THAT(a, aLookUp());
  }
}

// A road that replaces the VPC's spoke, on a VPC without one, stops before
// any change with a last line that names the road for such a VPC.
TEST(DirectRoad, AVpcWithoutASpokeGatewayIsShownTheGreenfieldRoad) {
  DirectRoadScene s(2, false);
  testing::MotoServer::instance().interruptAt(0, "refuse");
  ProgramRun r = s.run("trelmark", {}, "yes\n");
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_THAT(r.out, ::testing::ContainsRegex(" Couldn't find a spoke gateway in the VPC " + s.vpc +
                                              "\n[-0-9: .]+ A VPC without a spoke gateway takes a new one with "
                                              "--greenfield \\(with --account-name, [^\n]*\\)\n$"));
  // Nothing to detach is said as such, never as "None".
  EXPECT_THAT(r.out, ::testing::Not(HasSubstr("to detach")));
  EXPECT_EQ(testing::MotoServer::instance().changes()["count"], 0);
  EXPECT_EQ(s.natGateways().size(), 2u);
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
  for (const auto& a : controllerActions(s)) EXPECT_THAT(a, aLookUp());
}

// A NAT-gateway backup planted under a gateway's name that does not name it,
// in the backups of the run a rerun goes on with (one stopped at a refused
// route move), stops the road before any NAT gateway is deleted, and stays
// as it was.
TEST(DirectRoad, AForgedNatGatewayBackupStopsTheRoadBeforeAnyNatGatewayIsDeleted) {
  DirectRoadScene s(2);
  testing::MotoServer::instance().injectReply(
      "ReplaceRoute", 400,
      "<Response><Errors><Error><Code>InvalidParameterValue</Code><Message>no</Message></Error></Errors></Response>",
      1);
  ASSERT_EQ(s.run("trelmark", {}, "yes\n").status, 1);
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
  for (const auto& a : controllerActions(s)) EXPECT_THAT(a, aLookUp());
}

// A VPC that EC2 does not know in the account and region (a wrong id, or
// another region) stops the road with status 1 and the modes' line, before
// the controller is asked anything and before any change.
TEST(DirectRoad, AVpcThatEc2DoesNotKnowStopsWithStatus1BeforeAnything) {
  DirectRoadScene s(2);
  struct Case {
    std::string vpc, region;
    bool replaceOnly;
  };
  const Case cases[] = {{"vpc-0badc0ffee0000000", "us-east-1", false},
                        {"vpc-0badc0ffee0000000", "us-east-1", true},
                        {s.vpc, "us-west-2", false},
                        {s.vpc, "us-west-2", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.vpc + " in " + c.region + (c.replaceOnly ? ", --replace-nat-gw-only" : ""));
    s.controller->reset();
    testing::MotoServer::instance().interruptAt(0, "refuse");
    std::vector<std::string> args = s.commonArgs();
    *(std::find(args.begin(), args.end(), "--vpc") + 1) = c.vpc;
    *(std::find(args.begin(), args.end(), "--region") + 1) = c.region;
    if (c.replaceOnly) args.push_back("--replace-nat-gw-only");
    ProgramRun r = testing::runProgram(std::string(TM_BINARY_DIR) + "/trelmark", args, s.dir.path(), s.env(), "yes\n");
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_THAT(r.err, ::testing::MatchesRegex("\\*\\*Error\\*\\* VPC " + c.vpc + " not found in account [0-9]{12}, region " +
                                                   c.region + "\n"));
    EXPECT_THAT(r.out, Not(HasSubstr("No available NAT gateways")));
    EXPECT_EQ(testing::MotoServer::instance().changes()["count"], 0);
    EXPECT_TRUE(s.controller->actions().empty());
    EXPECT_FALSE(pathExists(s.dir.file("backups")));
  }
  EXPECT_EQ(s.natGateways().size(), 2u);
}

// What a started program has printed so far ("" before it has begun).
std::string outputSoFar(const DirectRoadScene& s) {
  const std::string path = s.dir.file(".stdout");
  return pathExists(path) ? readFile(path) : "";
}

// Runs the road and signals it once `ready` holds. `askPassword`: without
// --controller-password, standard input held open, so the prompt waits;
// `holdInput`: the same with the password given, so the confirmation waits;
// `options` added to the scene's.
ProgramRun stopWhen(DirectRoadScene& s, const std::map<std::string, std::string>& env, bool askPassword,
                    const std::function<bool()>& ready, int signal, bool holdInput,
                    const std::vector<std::string>& options) {
  std::vector<std::string> args = s.commonArgs();
  args.insert(args.end(), options.begin(), options.end());
  int input[2] = {-1, -1};
  if (askPassword) {
    auto at = std::find(args.begin(), args.end(), "--controller-password");
    args.erase(at, at + 2);
  }
  if ((askPassword || holdInput) && ::pipe(input) != 0) throw std::runtime_error("pipe failed");
  pid_t pid = testing::startProgram(std::string(TM_BINARY_DIR) + "/trelmark", args, s.dir.path(), env, "yes\n",
                                    input[0]);
  if (input[0] >= 0) ::close(input[0]);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!ready() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ::kill(pid, signal);
  ProgramRun run = testing::finishProgram(pid, s.dir.path());
  if (input[1] >= 0) ::close(input[1]);
  return run;
}

// Ctrl-C while the temporary NAT gateways are pending: the line names them
// with their addresses and says that rollback has nothing to undo and that a
// rerun takes them over. The rerun does (it creates no NAT gateway and
// allocates no address), and backs up and deletes only the VPC's own NAT
// gateways; the rollback after it puts every route back on a NAT gateway on
// the route's own original Elastic IP. The waits print their progress.
TEST(DirectRoad, AStoppedRoadsTemporaryNatGatewaysAreTakenOverByTheRerun) {
  DirectRoadScene s(2);
  auto& moto = testing::MotoServer::instance();
  moto.setNatLinger(8);
  auto env = s.env();
  env["TRELMARK_AWS_WAITER_DELAY"] = "0.25";
  env["TRELMARK_WAIT_PROGRESS_INTERVAL"] = "1";
  const auto waitedSince = std::make_shared<std::optional<std::chrono::steady_clock::time_point>>();
  ProgramRun stopped = stopWhen(
      s, env, false,
      [&] {
        if (!*waitedSince && outputSoFar(s).find("to be available") != std::string::npos)
          *waitedSince = std::chrono::steady_clock::now();
        return *waitedSince && std::chrono::steady_clock::now() - **waitedSince > std::chrono::milliseconds(2500);
      },
      SIGINT);
  ASSERT_EQ(stopped.status, 130) << stopped.out << stopped.err;
  const auto pending = s.natGateways("pending");
  ASSERT_EQ(pending.size(), 2u) << stopped.out;
  std::string named;
  for (const std::string name : {"temp-gw1", "temp-gw2"}) {
    std::string id;
    for (const auto& [pendingId, pendingName] : pending)
      if (pendingName == name) id = pendingId;
    const Json g = s.ec2->call("DescribeNatGateways", Json{{"NatGatewayIds", Json::array({id})}})["NatGateways"][0];
    named += (named.empty() ? "" : ", ") + std::string("NAT gateway ") + name + " " + id + " on " +
             g["NatGatewayAddresses"][0]["PublicIp"].get<std::string>();
  }
  EXPECT_THAT(stopped.out, HasSubstr(" still waiting for "));
  EXPECT_THAT(stopped.out, HasSubstr(" interrupted: " + s.vpc + " at a step boundary; left in place: " + named +
                                     "; nothing is backed up yet, so rollback has nothing to undo: rerun the road "
                                     "to take them over, or delete the NAT gateways and release the Elastic IPs\n"));
  // What the line says rollback would do: nothing.
  ProgramRun nothing = s.run("rollback", {});
  EXPECT_EQ(nothing.status, 1) << nothing.out << nothing.err;

  // By the rerun they are available, as the VPC's own NAT gateways are.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (s.natGateways().size() < 4 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_EQ(s.natGateways().size(), 4u);
  const size_t created = moto.requests("CreateNatGateway").size(), allocated = moto.requests("AllocateAddress").size();
  ProgramRun rerun = testing::runProgram(std::string(TM_BINARY_DIR) + "/trelmark", s.commonArgs(), s.dir.path(), env,
                                         "yes\n");
  ASSERT_EQ(rerun.status, 0) << rerun.out << rerun.err;
  EXPECT_EQ(moto.requests("CreateNatGateway").size(), created);
  EXPECT_EQ(moto.requests("AllocateAddress").size(), allocated);
  EXPECT_EQ(s.natGateways(), pending) << rerun.out;  // the temporary ones, by id and name
  std::vector<std::string> own{s.nats[0].id + ".txt", s.nats[1].id + ".txt"};
  std::sort(own.begin(), own.end());
  EXPECT_EQ(regularFileNames(s.backup("exitgate")), own);
  EXPECT_EQ(s.natGateways("deleted").size(), 2u);
  EXPECT_EQ(s.routes(s.tables[0])["0.0.0.0/0"], s.natByName("temp-gw1"));
  EXPECT_EQ(s.routes(s.tables[1])["0.0.0.0/0"], s.natByName("temp-gw2"));
  EXPECT_THAT(rerun.out, HasSubstr(" Saving EIPs ['" + s.nats[0].ip + "', '" + s.nats[1].ip + "']"));

  moto.setNatLinger(0);
  ProgramRun back = s.run("rollback", {});
  ASSERT_EQ(back.status, 0) << back.out << back.err;
  for (int i = 0; i < 2; ++i) {
    const std::string nat = s.routes(s.tables[i])["0.0.0.0/0"];
    const Json g = s.ec2->call("DescribeNatGateways", Json{{"NatGatewayIds", Json::array({nat})}})["NatGateways"][0];
    EXPECT_EQ(g["NatGatewayAddresses"][0]["AllocationId"], s.nats[i].allocation) << i;
  }
}

// The NAT gateway's Name tag.
std::string nameOf(const DirectRoadScene& s, const std::string& id) {
  const Json g = s.ec2->call("DescribeNatGateways", Json{{"NatGatewayIds", Json::array({id})}})["NatGateways"][0];
  for (const auto& t : g["Tags"])
    if (t["Key"] == "Name") return t["Value"].get<std::string>();
  return "";
}

// Ctrl-C at the confirmation of a road, a first one or a resumed one (its
// spoke stood when it stopped), whether its temporaries are its own or ones
// it took over from a rolled-back road: it stands as a "no", and the line
// names what stands as a "no" does: the NAT gateways deleted, the
// temporaries that stand, each with the tables whose routes use it (never
// "nothing left in place"), and the spoke with SNAT on. A temporary taken
// over keeps the name its tag gives, whatever the order AWS lists the NAT
// gateways in.
TEST(DirectRoad, CtrlCAtAResumedRoadsConfirmationNamesTheTemporariesThatStand) {
  DirectRoadScene s(2);
  struct Case {
    const char* name;
    std::function<void()> stop;  // leaves a road that stopped once its spoke stood
  };
  const Case cases[] = {
      {"a first road", [] {}},
      {"its own temporaries",
       [&] {
         s.controller->fault("enable_snat", "refuse", "not now", 1);
         const ProgramRun stopped = s.run("trelmark", {}, "yes\n");
         ASSERT_EQ(stopped.status, 1) << stopped.out << stopped.err;
       }},
      {"temporaries taken over after a rollback",
       [&] {
         ASSERT_EQ(s.run("trelmark", {}, "yes\n").status, 0);
         ASSERT_EQ(s.run("rollback", {}).status, 0);
         // The temporary in the subnet of the NAT gateway AWS lists first
         // named temp-gw2, as when AWS lists them the other way round.
         Json filters = Json::array({Json{{"Name", "vpc-id"}, {"Values", Json::array({s.vpc})}},
                                     Json{{"Name", "state"}, {"Values", Json::array({"available"})}}});
         std::string firstSubnet;
         std::map<std::string, std::string> tempIn;  // subnet -> temporary
         for (const auto& g : s.ec2->paginate("DescribeNatGateways", Json{{"Filter", filters}}, "NatGateways")) {
           const std::string id = g["NatGatewayId"], name = nameOf(s, id);
           if (name.starts_with("temp-gw")) {
             tempIn[g["SubnetId"].get<std::string>()] = id;
           } else if (firstSubnet.empty()) {
             firstSubnet = g["SubnetId"].get<std::string>();
           }
         }
         ASSERT_EQ(tempIn.size(), 2u);
         if (nameOf(s, tempIn[firstSubnet]) == "temp-gw1") {
           for (const auto& [subnet, id] : tempIn) {
             const std::string use = subnet == firstSubnet ? "temp-gw2" : "temp-gw1";
             Json tag;
             const Json g = s.ec2->call("DescribeNatGateways", Json{{"NatGatewayIds", Json::array({id})}});
             for (const auto& t : g["NatGateways"][0]["Tags"])
               if (t["Key"] == "trelmark-direct-road") tag = t["Value"];
             std::string value = tag.get<std::string>();
             value = value.substr(0, value.rfind('/') + 1) + use;
             s.ec2->call("CreateTags",
                         Json{{"Resources", Json::array({id})},
                              {"Tags", Json::array({Json{{"Key", "Name"}, {"Value", use}},
                                                    Json{{"Key", "trelmark-direct-road"}, {"Value", value}}})}});
           }
         }
         const ProgramRun declined = s.run("trelmark", {}, "no\n");
         ASSERT_EQ(declined.status, 1) << declined.out << declined.err;
         const std::regex takingOver(" Taking over NAT gateway (nat-[0-9a-f]+) of an earlier run as (temp-gw[12])\n");
         int taken = 0;
         for (std::sregex_iterator m(declined.out.begin(), declined.out.end(), takingOver), none; m != none;
              ++m, ++taken)
           EXPECT_EQ(nameOf(s, (*m)[1].str()), (*m)[2].str()) << declined.out;
         EXPECT_EQ(taken, 2) << declined.out;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    s.seed();
    c.stop();
    const ProgramRun r = stopWhen(
        s, s.env(), false, [&] { return outputSoFar(s).find("Only 'yes' will be accepted") != std::string::npos; },
        SIGINT, true);
    EXPECT_EQ(r.status, 130) << r.out << r.err;
    EXPECT_THAT(r.out, Not(HasSubstr("nothing left in place")));
    // Each table's routes are on the temporary in its NAT gateway's subnet.
    Json filters = Json::array({Json{{"Name", "vpc-id"}, {"Values", Json::array({s.vpc})}}});
    const Json all = s.ec2->paginate("DescribeNatGateways", Json{{"Filter", filters}}, "NatGateways");
    for (int i = 0; i < 2; ++i)
      for (const auto& g : all)
        if (g["SubnetId"] == s.nats[i].subnet && g["State"] == "available" &&
            nameOf(s, g["NatGatewayId"].get<std::string>()).starts_with("temp-gw")) {
          EXPECT_THAT(r.out, ::testing::ContainsRegex(g["NatGatewayId"].get<std::string>() +
                                                      " on [0-9.]+ \\(the routes of " + s.tables[i] + " use it\\)"));
        }
    EXPECT_THAT(r.out, ::testing::ContainsRegex(" interrupted: " + s.vpc +
                                                " at the confirmation; the NAT gateways nat-[0-9a-f]+, nat-[0-9a-f]+ "
                                                "were deleted; their routes are on the road's temporary NAT gateways"));
    EXPECT_THAT(r.out, HasSubstr(" stand with single IP SNAT on"));
    EXPECT_THAT(r.out,
                ::testing::EndsWith("; rerun the road to be asked again, or run rollback to undo what was done\n"));
  }
}

// Ctrl-C before the road's first change (at the password prompt, or while
// AWS does not answer the NAT-gateway listing) says that nothing was changed.
TEST(DirectRoad, AStopBeforeTheFirstChangeSaysNothingWasChanged) {
  DirectRoadScene s(2);
  auto& moto = testing::MotoServer::instance();
  struct Case {
    const char* name;
    bool askPassword;  // asked for, and never given
    std::function<void()> fault;
    std::function<bool()> ready;
    bool folderMade = false;  // the VPC's backup folder, made before the stop
  };
  size_t allocated = 0;  // the scene's own allocations
  const Case cases[] = {
      {"at the password prompt", true, [] {}, [&] { return outputSoFar(s).find("Password: ") != std::string::npos; }},
      {"while the NAT-gateway listing hangs", false, [&] { moto.injectFault("DescribeNatGateways", "hang", 1, 30); },
       [&] { return !moto.requests("DescribeNatGateways").empty(); }},
      // Its folder made, as right before a change.
      {"while the first Elastic IP's allocation hangs", false,
       [&] { moto.injectFault("AllocateAddress", "hang", 1, 30); },
       [&] { return moto.requests("AllocateAddress").size() > allocated; }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    s.seed();
    allocated = moto.requests("AllocateAddress").size();
    c.fault();
    moto.interruptAt(0, "refuse");
    ProgramRun r = stopWhen(s, s.env(), c.askPassword, c.ready, SIGINT);
    EXPECT_EQ(r.status, 130) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr(" interrupted: " + s.vpc + " before its first change; nothing was changed\n"));
    EXPECT_EQ(moto.changes()["count"], 0);
    // Rollback there, with nothing to work from, says it has nothing to
    // undo and why, not that the --backupdir may be wrong.
    if (c.folderMade) {
      ASSERT_TRUE(pathExists(s.backup("")));
      const ProgramRun back = s.run("rollback", {});
      EXPECT_EQ(back.status, 1) << back.out << back.err;
      EXPECT_EQ(back.err, "No backups found in backups/" + s.vpc + "/exitgate\nbackups/" + s.vpc +
                              " holds no record and no backups of a road: a road on " + s.vpc +
                              " that stopped before its first change leaves it so, and rollback has nothing to "
                              "undo\n");
      EXPECT_EQ(moto.changes()["count"], 0);
    }
  }
}

// AWS refuses the Elastic IP of temp-gw2 (the quota reached after the check):
// the road stops with status 1 and its last line names temp-gw1 and its
// address; the rerun it advises takes temp-gw1 over and goes to the end.
TEST(DirectRoad, AnElasticIpRefusedAfterTempGw1NamesTempGw1AndTheRerunTakesItOver) {
  DirectRoadScene s(2);
  auto& moto = testing::MotoServer::instance();
  moto.injectReply("AllocateAddress", 400,
                   "<Response><Errors><Error><Code>AddressLimitExceeded</Code><Message>The maximum number of "
                   "addresses has been reached.</Message></Error></Errors></Response>",
                   1, 1);
  ProgramRun r = s.run("trelmark", {}, "yes\n");
  ASSERT_EQ(r.status, 1) << r.out << r.err;
  const std::string temp1 = s.natByName("temp-gw1");
  ASSERT_FALSE(temp1.empty());
  const Json g = s.ec2->call("DescribeNatGateways", Json{{"NatGatewayIds", Json::array({temp1})}})["NatGateways"][0];
  const std::string ip = g["NatGatewayAddresses"][0]["PublicIp"];
  EXPECT_THAT(r.err, HasSubstr("AddressLimitExceeded"));
  EXPECT_THAT(r.err, ::testing::EndsWith(" Stopped: " + s.vpc + "; left in place: NAT gateway temp-gw1 " + temp1 +
                                         " on " + ip +
                                         "; nothing is backed up yet, so rollback has nothing to undo: rerun the "
                                         "road to take them over, or delete the NAT gateways and release the "
                                         "Elastic IPs\n"));
  ProgramRun rerun = s.run("trelmark", {}, "yes\n");
  ASSERT_EQ(rerun.status, 0) << rerun.out << rerun.err;
  EXPECT_THAT(rerun.out, HasSubstr("Taking over NAT gateway " + temp1 + " of an earlier run as temp-gw1"));
  EXPECT_EQ(s.natByName("temp-gw1"), temp1);
  EXPECT_EQ(s.natGateways().size(), 2u);
  // The road's addresses are all on its NAT gateways.
  for (const auto& a : s.ec2->paginate("DescribeAddresses", Json::object(), "Addresses"))
    if (a["Tags"].dump().find("trelmark-direct-road") != std::string::npos) {
      EXPECT_TRUE(a.contains("AssociationId")) << a.dump();
    }
}

// A temporary NAT gateway of an earlier road (one this folder knows, its
// record set aside) that no NAT gateway of this run can stand in for (it is
// in another subnet) is never taken for one of the VPC's own: its routes
// stay, it is neither backed up nor deleted, and the last line names it as
// left in place.
TEST(DirectRoad, AnEarlierRoadsNatGatewayInAnotherSubnetIsNamedAndLeftInPlace) {
  DirectRoadScene s(2);
  makeDirs(s.backup("set_aside/finished-earlier-run"));
  const std::string subnet = s.subnet("10.0.60.0/24", "us-east-1c");
  const Json address = s.ec2->call("AllocateAddress", Json{{"Domain", "vpc"}});
  const Json tags = Json::array({Json{{"Key", "Name"}, {"Value", "temp-gw2"}},
                                 Json{{"Key", "trelmark-direct-road"}, {"Value", s.vpc + "/earlier-run/temp-gw2"}}});
  const std::string earlier =
      s.ec2->call("CreateNatGateway", Json{{"SubnetId", subnet},
                                           {"AllocationId", address["AllocationId"]},
                                           {"TagSpecifications", Json::array({Json{{"ResourceType", "natgateway"},
                                                                                   {"Tags", tags}}})}})["NatGateway"]
                                                                                 ["NatGatewayId"];
  const std::string rtb = s.ec2->call("CreateRouteTable", Json{{"VpcId", s.vpc}})["RouteTable"]["RouteTableId"];
  s.ec2->call("CreateRoute", Json{{"RouteTableId", rtb}, {"DestinationCidrBlock", "0.0.0.0/0"}, {"NatGatewayId", earlier}});
  ProgramRun r = s.run("trelmark", {"--replace-nat-gw-only"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // The line before the last, which names the addresses kept for rollback.
  const size_t last = r.out.rfind('\n', r.out.size() - 2);
  const std::string lastLine = r.out.substr(r.out.rfind('\n', last - 1) + 1, last - r.out.rfind('\n', last - 1));
  EXPECT_THAT(r.out.substr(last + 1), HasSubstr(" Kept for rollback, "));
  EXPECT_THAT(lastLine, ::testing::EndsWith(
                            " Left in place from an earlier run, in another subnet: NAT gateway temp-gw2 " + earlier +
                            " on " + address["PublicIp"].get<std::string>() + " (the routes of " + rtb + " use it)\n"));
  EXPECT_THAT(r.out, HasSubstr(" Saving EIPs ['" + s.nats[0].ip + "', '" + s.nats[1].ip + "']\n"));
  EXPECT_EQ(s.natGateways().count(earlier), 1u);
  EXPECT_EQ(s.routes(rtb)["0.0.0.0/0"], earlier);
  EXPECT_FALSE(pathExists(s.backup("exitgate/" + earlier + ".txt")));
  EXPECT_EQ(s.natGateways("deleted").size(), 2u);
}

// The NAT gateway now on each route table's own original Elastic IP: the
// routes went back to their own addresses.
void expectRoutesOnTheirOwnAddresses(const DirectRoadScene& s) { EXPECT_EQ(s.routesOffTheirOwnAddresses(), ""); }

// A spoke gateway name that a gateway of another VPC holds (the primary or
// its HA gateway) is a clash: the greenfield road stops with status 1 before
// any change, naming the name, the VPC that holds it and the option; the
// other VPC's gateways stay as they were. A name that is no safe file name
// stops it the same way, and so does a mode's spoke set carrying the VPC's
// egress (SNAT on), naming that mode's revert.
TEST(DirectRoad, AGreenfieldNameHeldInAnotherVpcOrUnsafeStopsBeforeAnyChange) {
  struct Case {
    const char* name;
    std::string spokeName;
    std::vector<std::string> lines;
    bool modesSetHere = false;  // a mode's HS set "spoke" in this VPC, SNAT on
  };
  const Case cases[] = {
      {"the primary held in another VPC", "shared",
       {"**Error** the gateway name shared is taken by a gateway in vpc-0aaa0aaa0aaa0aaa0, not in ",
        ": choose another --spoke-gw-name\n"}},
      {"only the HA name held in another VPC", "solo",
       {"**Error** the gateway name solo-hagw is taken by a gateway in vpc-0aaa0aaa0aaa0aaa0, not in ",
        ": choose another --spoke-gw-name\n"}},
      {"a name that climbs out of the folder", "../green", {"../green"}},
      {"a mode's spoke set carrying the VPC's egress", "green",
       {"**Error** spoke gateway spoke stands in ",
        " with SNAT on and no transit gateway, carrying its egress: a mode's run (trelmark --yaml_file) deploys such "
        "a set; ",
        "revert that run first (run trelmark --yaml_file with that run's configuration, adding --revert), then take "
        "the road again"},
       true},
  };
  DirectRoadScene s(2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    s.seed();
    // Another VPC's spoke "shared" with SNAT on, and an HA gateway "solo-hagw"
    // whose primary has another name.
    auto other = testing::spokeWithHa("shared", "vpc-0aaa0aaa0aaa0aaa0", "54.9.9.1", "54.9.9.2");
    other[0].snat = true;
    other.push_back(testing::spokeWithHa("solo-elsewhere", "vpc-0aaa0aaa0aaa0aaa0", "", "54.9.9.3")[1]);
    other.back().name = "solo-hagw";
    if (c.modesSetHere) {
      auto set = testing::spokeWithHa("spoke", s.vpc, "54.9.9.5", "54.9.9.6");
      for (auto& g : set) g.kind = "hs";
      set[0].snat = true;
      other.insert(other.end(), set.begin(), set.end());
    }
    s.controller->addGateways(other);
    const auto before = s.controller->gateways();
    const auto routesBefore = s.routes(s.tables[0]);
    testing::MotoServer::instance().interruptAt(0, "refuse");
    ProgramRun r = s.run("trelmark",
                         {"--greenfield", "--account-name", "acct", "--spoke-gw-name", c.spokeName, "--spoke-gw-size",
                          "t3.small", "--public-subnet", "10.0.50.0/26", "--ha-public-subnet", "10.0.51.0/26"},
                         "yes\n");
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    for (const auto& line : c.lines) EXPECT_THAT(r.err, HasSubstr(line));
    EXPECT_EQ(testing::MotoServer::instance().changes()["count"], 0);
    EXPECT_EQ(s.natGateways().size(), 2u);
    EXPECT_EQ(s.routes(s.tables[0]), routesBefore);
    EXPECT_FALSE(pathExists(s.backup("exitgate")));
    for (const auto& a : controllerActions(s)) EXPECT_THAT(a, aLookUp());
    EXPECT_EQ(s.controller->gateways().size(), before.size());
    for (const auto& g : before) {
      const auto now = gateway(s, g.name);
      ASSERT_TRUE(now) << g.name;
      EXPECT_EQ(now->vpc_id, g.vpc_id);
      EXPECT_EQ(now->public_ip, g.public_ip);
      EXPECT_EQ(now->snat, g.snat);
    }
  }
}

// The road's own temporaries are known by their tag's value alone: a VPC's
// NAT gateway tagged with another VPC's road value, or named temp-gw1, is
// one of the VPC's own: its routes move, it is backed up and deleted, and
// rollback brings it back on its address.
TEST(DirectRoad, AVpcsOwnNatGatewayWithAnotherVpcsRoadTagOrATemporaryNameIsMigratedAsTheVpcs) {
  DirectRoadScene s(2);
  s.ec2->call("CreateTags", Json{{"Resources", Json::array({s.nats[0].id})},
                                 {"Tags", Json::array({Json{{"Key", "trelmark-direct-road"},
                                                            {"Value", "vpc-0bbb0bbb0bbb0bbb0/some-run/temp-gw1"}}})}});
  s.ec2->call("CreateTags", Json{{"Resources", Json::array({s.nats[1].id})},
                                 {"Tags", Json::array({Json{{"Key", "Name"}, {"Value", "temp-gw1"}}})}});
  ProgramRun r = s.run("trelmark", {}, "yes\n");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, Not(HasSubstr("Left in place from an earlier run")));
  EXPECT_THAT(r.out, Not(HasSubstr("Taking over")));
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(pathExists(s.backup("exitgate/" + s.nats[i].id + ".txt")));
    EXPECT_EQ(s.natGateways().count(s.nats[i].id), 0u);
    EXPECT_NE(s.routes(s.tables[i])["0.0.0.0/0"], s.nats[i].id);
  }
  EXPECT_EQ(s.natGateways("deleted").size(), 2u);

  ProgramRun back = s.run("rollback", {});
  ASSERT_EQ(back.status, 0) << back.out << back.err;
  expectRoutesOnTheirOwnAddresses(s);
}

// Killed at each NAT-gateway deletion, or after the deletions at the old
// spoke's first change, the road is half-done: a rerun ends with status 1 before any
// change, naming what the earlier run left and rollback; rollback then puts
// every route back on its own address.
TEST(DirectRoad, ARerunAfterARoadKilledAtOrAfterItsNatGatewayDeletionsNamesRollback) {
  struct Case {
    const char* name;
    std::vector<std::string> options;
    bool controller;  // killed at the controller's first change, else at each DeleteNatGateway
  };
  const std::vector<std::string> greenfield{"--greenfield",   "--account-name",  "acct",         "--spoke-gw-name",
                                            "green",          "--spoke-gw-size", "t3.small",     "--public-subnet",
                                            "10.0.50.0/26",   "--ha-public-subnet", "10.0.51.0/26"};
  const Case cases[] = {
      {"replacing, at each DeleteNatGateway", {}, false},
      {"replacing, at the old spoke's detach", {}, true},
      {"greenfield, at each DeleteNatGateway", greenfield, false},
  };
  DirectRoadScene s(2);
  auto& moto = testing::MotoServer::instance();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The k of each DeleteNatGateway among the AWS peer's changes.
    std::vector<int> ks;
    s.seed();
    moto.interruptAt(0, "refuse");
    ASSERT_EQ(s.run("trelmark", c.options, "yes\n").status, 0);
    const Json operations = moto.changes()["operations"];
    for (size_t i = 0; i < operations.size(); ++i)
      if (operations[i] == "DeleteNatGateway") ks.push_back(static_cast<int>(i) + 1);
    ASSERT_EQ(ks.size(), 2u) << operations;
    if (c.controller) ks = {1};
    for (int k : ks) {
      SCOPED_TRACE(k);
      s.seed();
      if (c.controller) {
        s.controller->interruptAt(k, "hang");
      } else {
        moto.interruptAt(k, "hang");
      }
      std::vector<std::string> args = s.commonArgs();
      args.insert(args.end(), c.options.begin(), c.options.end());
      const pid_t pid = testing::startProgram(std::string(TM_BINARY_DIR) + "/trelmark", args, s.dir.path(), s.env(),
                                              "yes\n");
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (!(c.controller ? s.controller->changes()["hanging"] : moto.changes()["hanging"]) .get<bool>() &&
             std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ::kill(pid, SIGKILL);
      testing::finishProgram(pid, s.dir.path());
      if (c.controller) {
        s.controller->releaseInterruption();
      } else {
        moto.releaseInterruption();
      }

      moto.interruptAt(0, "refuse");
      s.controller->interruptAt(0, "refuse");
      ProgramRun rerun = s.run("trelmark", c.options, "yes\n");
      EXPECT_EQ(rerun.status, 1) << rerun.out << rerun.err;
      EXPECT_THAT(rerun.err, HasSubstr("**Error** an earlier road on " + s.vpc + " stopped part-way: "));
      EXPECT_THAT(rerun.err, ::testing::EndsWith("; run rollback to undo it\n"));
      EXPECT_THAT(rerun.out, Not(HasSubstr("No available NAT gateways")));
      EXPECT_EQ(moto.changes()["count"], 0);
      EXPECT_EQ(s.controller->changes()["count"], 0);

      ProgramRun back = s.run("rollback", {});
      ASSERT_EQ(back.status, 0) << back.out << back.err;
      expectRoutesOnTheirOwnAddresses(s);
    }
  }
}

// A signal while CreateNatGateway's reply is on its way: the NAT gateway AWS
// made stands on the run's Elastic IP, and the stop line names it there.
TEST(DirectRoad, AStopWhileANatGatewaysCreationIsAnsweredNamesThatNatGateway) {
  DirectRoadScene s(2);
  auto& moto = testing::MotoServer::instance();
  moto.interruptAt(2, "hang");  // AllocateAddress, then CreateNatGateway
  ProgramRun r = stopWhen(
      s, s.env(), false, [&] { return moto.changes()["hanging"].get<bool>(); }, SIGINT);
  moto.releaseInterruption();
  ASSERT_EQ(r.status, 130) << r.out << r.err;
  ASSERT_EQ(moto.changes()["operations"], Json::array({"AllocateAddress", "CreateNatGateway"}));
  std::string id;
  for (const auto& [nat, name] : s.natGateways("pending")) id = nat;
  for (const auto& [nat, name] : s.natGateways())
    if (name == "temp-gw1") id = nat;
  ASSERT_FALSE(id.empty());
  const Json g = s.ec2->call("DescribeNatGateways", Json{{"NatGatewayIds", Json::array({id})}})["NatGateways"][0];
  EXPECT_THAT(r.out, ::testing::EndsWith(" interrupted: " + s.vpc + " at a step boundary; left in place: NAT gateway temp-gw1 " +
                                         id + " on " + g["NatGatewayAddresses"][0]["PublicIp"].get<std::string>() +
                                         "; nothing is backed up yet, so rollback has nothing to undo: rerun the road "
                                         "to take them over, or delete the NAT gateways and release the Elastic IPs\n"));
  EXPECT_THAT(r.out, Not(HasSubstr("Elastic IP ")));
}

// Controller requests that wait for a deployment or a deletion print the
// waits' progress, in the road and in rollback.
TEST(DirectRoad, ControllerDeploymentsAndDeletionsPrintTheirProgress) {
  DirectRoadScene s(2);
  for (const char* action : {"create_spoke_gw", "delete_container"}) s.controller->slow(action, 2.5);
  auto env = s.env();
  env["TRELMARK_WAIT_PROGRESS_INTERVAL"] = "1";
  ProgramRun road = testing::runProgram(std::string(TM_BINARY_DIR) + "/trelmark", s.commonArgs(), s.dir.path(), env,
                                        "yes\n");
  ASSERT_EQ(road.status, 0) << road.out << road.err;
  for (const std::string what : {"spoke gateway spoke1 to be deleted", "spoke gateway spoke1 to be deployed"})
    EXPECT_THAT(road.out, ::testing::ContainsRegex("[0-9]   still waiting for " + what + ", [0-9]+s\n")) << what;
  ProgramRun back = testing::runProgram(std::string(TM_BINARY_DIR) + "/rollback", s.commonArgs(), s.dir.path(), env);
  ASSERT_EQ(back.status, 0) << back.out << back.err;
  for (const std::string what : {"spoke gateway spoke1 to be deleted", "spoke gateway spoke1 to be deployed"})
    EXPECT_THAT(back.out, ::testing::ContainsRegex("[0-9]   still waiting for " + what + ", [0-9]+s\n")) << what;
}

}  // namespace
}  // namespace trelmark
