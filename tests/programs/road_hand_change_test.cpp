// The direct road's rerun after an operator changed the VPC or the controller
// by hand between the declined confirmation (or a stop) and the rerun, run as
// users run it against moto and the test controller; and the lines of a NAT
// gateway that ends failed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "modes/mode_run.h"
#include "programs/direct_road_scene.h"

namespace trelmark {
namespace {

using testing::DirectRoadScene;
using ::testing::HasSubstr;
using testing::kGreenfield;
using ::testing::Not;
using testing::ProgramRun;

std::string all(const ProgramRun& r) { return r.out + r.err; }

// The scene's route tables named private0, private1, ...
void named(DirectRoadScene& s) {
  for (size_t i = 0; i < s.tables.size(); ++i)
    s.ec2->call("CreateTags",
                Json{{"Resources", Json::array({s.tables[i]})},
                     {"Tags", Json::array({Json{{"Key", "Name"}, {"Value", "private" + std::to_string(i)}}})}});
}

// A greenfield road (on three NAT gateways, private0 and private2 end on
// temp-gw1, private1 on temp-gw2), declined at its confirmation.
void declined(DirectRoadScene& s) {
  named(s);
  const ProgramRun road = s.run("trelmark", kGreenfield, "no\n");
  ASSERT_EQ(road.status, 1) << all(road);
  ASSERT_THAT(road.out, HasSubstr(" at the confirmation; "));
}

// The operator deleted temp-gw1 (and released its address) after the road
// stopped: declined at its confirmation (its NAT gateways deleted), or
// refused at its second route move (private0 alone moved). The rerun, told
// yes, stops before any change naming it, the routes on it and rollback;
// rollback, followed, puts every table back on its own address, without a
// line that says a route was moved elsewhere than the road left it.
TEST(RoadAfterHandChanges, ATemporaryGoneStopsTheRerunNamingRollback) {
  struct Row {
    const char* stop;
    bool declines;
    std::vector<size_t> onIt;  // the tables whose default route is on temp-gw1
  };
  for (const Row& row : {Row{"declined", true, {0, 2}}, Row{"refused at its second route move", false, {0}}}) {
    SCOPED_TRACE(row.stop);
    DirectRoadScene s(3, false);
    if (row.declines) {
      declined(s);
    } else {
      named(s);
      testing::MotoServer::instance().injectReply("ReplaceRoute", 400,
                                                  "<Response><Errors><Error><Code>InvalidParameterValue</"
                                                  "Code><Message>no</Message></Error></Errors></Response>",
                                                  1, 1);
      const ProgramRun road = s.run("trelmark", kGreenfield, "yes\n");
      ASSERT_EQ(road.status, 1) << all(road);
    }
    const std::string temp1 = s.natByName("temp-gw1");
    ASSERT_FALSE(temp1.empty());
    const Json g = s.ec2->call("DescribeNatGateways", Json{{"NatGatewayIds", Json::array({temp1})}})["NatGateways"][0];
    s.ec2->call("DeleteNatGateway", Json{{"NatGatewayId", temp1}});
    s.ec2->call("ReleaseAddress", Json{{"AllocationId", g["NatGatewayAddresses"][0]["AllocationId"]}});
    const Json before = s.table(s.tables[0]);

    const ProgramRun rerun = s.run("trelmark", row.declines ? std::vector<std::string>{} : kGreenfield, "yes\n");
    EXPECT_EQ(rerun.status, 1) << all(rerun);
    EXPECT_THAT(rerun.err, HasSubstr("cannot go on: NAT gateway temp-gw1 " + temp1));
    for (const size_t i : row.onIt)
      EXPECT_THAT(rerun.err, HasSubstr("0.0.0.0/0 in " + s.tables[i] + " (private" + std::to_string(i) + ")"));
    EXPECT_THAT(rerun.err, HasSubstr(std::string(row.onIt.size() > 1 ? " use, " : " uses, ") + "no longer stands"));
    EXPECT_THAT(rerun.err, HasSubstr("run rollback, which puts them back on the VPC's NAT gateways"));
    EXPECT_THAT(rerun.out, Not(HasSubstr("Do you want to attach")));
    // Nothing changed: the RFC 1918 routes and the VGW propagation stand.
    EXPECT_EQ(s.table(s.tables[0]), before);

    const ProgramRun back = s.run("rollback", {});
    EXPECT_EQ(back.status, 0) << all(back);
    EXPECT_EQ(s.routesOffTheirOwnAddresses(), "") << all(back);
    EXPECT_THAT(back.out, Not(HasSubstr("where the run left it"))) << back.out;
  }
}

// A finished road, then temp-gw1 deleted by hand: the rerun finds nothing to
// replace, and its last line names each table left on that NAT gateway with
// the way on, as the modes' last lines do.
TEST(RoadAfterHandChanges, AFinishedRoadsRerunNamesTheTablesOnATemporaryGone) {
  DirectRoadScene s(3, false);
  named(s);
  ASSERT_EQ(s.run("trelmark", kGreenfield, "yes\n").status, 0);
  const std::string temp1 = s.natByName("temp-gw1");
  ASSERT_FALSE(temp1.empty());
  s.ec2->call("DeleteNatGateway", Json{{"NatGatewayId", temp1}});

  const ProgramRun rerun = s.run("trelmark", {}, "yes\n");
  EXPECT_EQ(rerun.status, 0) << all(rerun);
  EXPECT_THAT(rerun.out, HasSubstr(" No available NAT gateways found in " + s.vpc));
  const std::string on = " routes 0.0.0.0/0 to NAT gateway " + temp1 +
                         ", which does not stand: move the route to a NAT gateway that stands";
  EXPECT_THAT(rerun.out, ::testing::EndsWith(" Routes of " + s.vpc + " left on nothing; route table " + s.tables[0] +
                                             " (private0)" + on + "; route table " + s.tables[2] + " (private2)" + on +
                                             "\n"));
}

// The road stopped at its second route move (private0 alone moved); the
// operator deleted the VPC's NAT gateway of private2, whose route the road
// has yet to move. The rerun stops before any change naming it and both ways
// on; re-creating it on its address with private2's route on it, as the line
// says, lets the rerun finish.
TEST(RoadAfterHandChanges, AVpcNatGatewayDeletedBeforeItsRoutesMovedStopsTheRerun) {
  DirectRoadScene s(3, false);
  named(s);
  testing::MotoServer::instance().injectReply(
      "ReplaceRoute", 400,
      "<Response><Errors><Error><Code>InvalidParameterValue</Code><Message>no</Message></Error></Errors></Response>", 1,
      1);
  const ProgramRun road = s.run("trelmark", kGreenfield, "yes\n");
  ASSERT_EQ(road.status, 1) << all(road);
  s.ec2->call("DeleteNatGateway", Json{{"NatGatewayId", s.nats[2].id}});
  const Json before = s.table(s.tables[1]);

  const ProgramRun rerun = s.run("trelmark", kGreenfield, "yes\n");
  EXPECT_EQ(rerun.status, 1) << all(rerun);
  EXPECT_THAT(rerun.err, HasSubstr("NAT gateway " + s.nats[2].id));
  EXPECT_THAT(rerun.err, HasSubstr("0.0.0.0/0 in " + s.tables[2] + " (private2) uses, no longer stands (the road has "
                                   "yet to move them)"));
  EXPECT_THAT(rerun.err, HasSubstr("re-create that NAT gateway in its subnet on its address"));
  EXPECT_EQ(s.table(s.tables[1]), before);

  const std::string again = s.ec2->call("CreateNatGateway", Json{{"SubnetId", s.nats[2].subnet},
                                                                 {"AllocationId", s.nats[2].allocation}})["NatGateway"]
                                ["NatGatewayId"];
  s.ec2->call("ReplaceRoute",
              Json{{"RouteTableId", s.tables[2]}, {"DestinationCidrBlock", "0.0.0.0/0"}, {"NatGatewayId", again}});
  const ProgramRun done = s.run("trelmark", kGreenfield, "yes\n");
  EXPECT_EQ(done.status, 0) << all(done);
  for (size_t i = 0; i < 3; ++i)
    EXPECT_NE(s.routes(s.tables[i])["0.0.0.0/0"], i == 2 ? again : s.nats[i].id) << i;
}

// The road stopped once its spoke stood (its HA gateway refused by the
// controller), and the operator released the address the HA gateway goes
// on, or gave it to an instance's interface. The rerun stops before any
// change, naming it and the way on; rollback, followed for the released one,
// brings its NAT gateway back on a new address and names it.
TEST(RoadAfterHandChanges, TheHaGatewaysAddressReleasedOrHeldStopsTheRerun) {
  for (const bool released : {true, false}) {
    SCOPED_TRACE(released ? "released" : "held by a network interface");
    DirectRoadScene s(2, false);
    s.controller->fault("enable_spoke_ha", "refuse", "refused", 1);
    const ProgramRun road = s.run("trelmark", kGreenfield, "yes\n");
    ASSERT_EQ(road.status, 1) << all(road);
    const Json eips = Json::parse(readFile(s.backup("road.json"))).at("eips");
    const std::string ip = eips.at(1);
    testing::NatInScene nat;
    for (const auto& n : s.nats)
      if (n.ip == ip) nat = n;
    ASSERT_FALSE(nat.id.empty()) << eips;
    if (released)
      s.ec2->call("ReleaseAddress", Json{{"AllocationId", nat.allocation}});
    else
      ASSERT_TRUE(testing::MotoServer::instance().holdAddress(ip, s.vpc, "10.0.60.0/24", "an instance"));
    const std::vector<testing::EmuGateway> gateways = s.controller->gateways();

    const ProgramRun rerun = s.run("trelmark", kGreenfield, "yes\n");
    EXPECT_EQ(rerun.status, 1) << all(rerun);
    const std::string stop = "cannot go on: Elastic IP " + ip + ", on which it deploys the HA gateway green-hagw, ";
    EXPECT_THAT(rerun.err, HasSubstr(stop + (released ? "was released since the road deleted its NAT gateway: the "
                                                        "account no longer holds it; run rollback"
                                                      : "is held by network interface eni-")))
        << all(rerun);
    EXPECT_EQ(s.controller->gateways().size(), gateways.size());
    if (!released) continue;

    const ProgramRun back = s.run("rollback", {});
    EXPECT_EQ(back.status, 0) << all(back);
    EXPECT_THAT(all(back), HasSubstr("Elastic IP " + ip + " (" + nat.allocation + ")")) << all(back);
  }
}

// A NAT gateway of the operator's on a new address in public0, pending for
// `linger` seconds (the peer keeps lingering the ones created after it until
// it is set back), with private0's default route moved onto it. Its id.
std::string pendingOnPrivate0(DirectRoadScene& s, double linger) {
  testing::MotoServer::instance().setNatLinger(linger);
  const Json a = s.ec2->call("AllocateAddress", Json{{"Domain", "vpc"}});
  const std::string mine = s.ec2->call(
      "CreateNatGateway",
      Json{{"SubnetId", s.nats[0].subnet}, {"AllocationId", a["AllocationId"]}})["NatGateway"]["NatGatewayId"];
  s.ec2->call("ReplaceRoute",
              Json{{"RouteTableId", s.tables[0]}, {"DestinationCidrBlock", "0.0.0.0/0"}, {"NatGatewayId", mine}});
  return mine;
}

// The operator moved private0's default route onto a NAT gateway of their
// own that is still pending (AWS's minute or two): the rerun waits for it,
// as for its own, and goes on.
TEST(RoadAfterHandChanges, ARouteOnAPendingNatGatewayIsWaitedFor) {
  DirectRoadScene s(2, false);
  declined(s);
  auto& moto = testing::MotoServer::instance();
  const std::string mine = pendingOnPrivate0(s, 1.5);

  auto env = s.env();
  env["TRELMARK_AWS_WAITER_DELAY"] = "0.25";
  std::vector<std::string> args = s.commonArgs();
  const ProgramRun rerun =
      testing::runProgram(std::string(TM_BINARY_DIR) + "/trelmark", args, s.dir.path(), env, "yes\n");
  moto.setNatLinger(0);
  EXPECT_EQ(rerun.status, 0) << all(rerun);
  EXPECT_THAT(all(rerun), HasSubstr("- Wait for NAT gateway(s) ['" + mine + "'], still pending, to become available"));
  EXPECT_EQ(s.routes(s.tables[0])["0.0.0.0/0"], mine);
}

// The same, but the wait for the operator's NAT gateway fails (AWS throttles
// it, or the waiter's attempts run out while it is still pending): the
// rerun cannot see, so it ends 1 before any change, naming the failure and
// the road's way on, never taking the gateway for gone.
TEST(RoadAfterHandChanges, AFailedWaitForAPendingNatGatewayStopsTheRerunBeforeAnyChange) {
  DirectRoadScene s(2, false);
  declined(s);
  const std::string mine = pendingOnPrivate0(s, 60);
  testing::MotoServer::instance().setNatLinger(0);
  std::vector<std::map<std::string, std::string>> routes;
  for (const auto& t : s.tables) routes.push_back(s.routes(t));
  for (const bool throttled : {true, false}) {
    SCOPED_TRACE(throttled ? "throttled" : "attempts run out");
    const ProgramRun rerun = s.runFailingWait("trelmark", {}, throttled, "- Wait for NAT gateway(s) ", "yes\n");
    EXPECT_EQ(rerun.status, 1) << all(rerun);
    EXPECT_THAT(rerun.err, HasSubstr("**Error** the wait for NAT gateway(s) ['" + mine +
                                     "'], still pending, to become available failed ("));
    EXPECT_THAT(rerun.err, HasSubstr(throttled ? "RequestLimitExceeded" : "Max attempts exceeded"));
    // The road's own way on from where it stopped.
    EXPECT_THAT(all(rerun), HasSubstr(" Stopped: " + s.vpc + "; left in place: "));
    for (size_t i = 0; i < s.tables.size(); ++i) EXPECT_EQ(s.routes(s.tables[i]), routes[i]) << i;
  }
}

// The operator switched SNAT off on the road's spoke: the rerun reads it
// back, switches it on again with a line, and goes on.
TEST(RoadAfterHandChanges, SnatSwitchedOffIsSwitchedOnAgain) {
  DirectRoadScene s(2, false);
  declined(s);
  std::vector<testing::EmuGateway> gateways = s.controller->gateways();
  for (auto& g : gateways)
    if (g.name == "green") {
      ASSERT_TRUE(g.snat);
      g.snat = false;
      s.controller->addGateways({g});
    }

  const ProgramRun rerun = s.run("trelmark", {}, "yes\n");
  EXPECT_EQ(rerun.status, 0) << all(rerun);
  EXPECT_THAT(rerun.out, HasSubstr("Single IP SNAT is off on spoke gateway green, where this run had switched it on: "
                                   "switching it on again\n"));
  bool on = false;
  for (const auto& g : s.controller->gateways())
    if (g.name == "green") on = g.snat;
  EXPECT_TRUE(on) << all(rerun);
}

// A road stopped where the controller refused the network domain once; the
// operator then attached the spoke to another transit gateway: the rerun
// reads the attachment back and stops before any change, naming it and what
// to change. Detached as that line says, the rerun attaches it again and
// then to its domain.
TEST(RoadAfterHandChanges, ASpokeMovedToAnotherTransitGatewayIsNamedBeforeAnyChange) {
  DirectRoadScene s(2, false);
  std::vector<std::string> options = kGreenfield;
  options.insert(options.end(), {"--transit-gw", "transit1", "--network-domain", "prod"});
  s.controller->fault("associate_attachment_to_multi_cloud_security_domain", "refuse", "not now", 1);
  ASSERT_EQ(s.run("trelmark", options, "yes\n").status, 1);
  const auto attach = [&](const std::string& transit) {
    for (auto g : s.controller->gateways())
      if (g.name == "green") {
        g.transit_gw = transit;
        s.controller->addGateways({g});
      }
  };
  attach("transit2");
  s.controller->interruptAt(0, "refuse");
  const ProgramRun refused = s.run("trelmark", {}, "yes\n");
  EXPECT_EQ(refused.status, 1) << all(refused);
  EXPECT_THAT(refused.err, HasSubstr("**Error** spoke gateway green is attached to transit gateway transit2, where "
                                     "this run had attached it to transit1: detach it from transit2 at the "
                                     "controller, then rerun the road to go on\n"));
  EXPECT_THAT(refused.out, Not(HasSubstr("attached to no transit gateway")));
  EXPECT_EQ(s.controller->changes()["count"], 0);

  attach("");
  const ProgramRun rerun = s.run("trelmark", {}, "yes\n");
  EXPECT_EQ(rerun.status, 0) << all(rerun);
  for (const auto& g : s.controller->gateways())
    if (g.name == "green") {
      EXPECT_EQ(g.transit_gw, "transit1");
      EXPECT_EQ(g.domain, "prod");
    }
}

// The controller's gateway of that name.
testing::EmuGateway gatewayNamed(const DirectRoadScene& s, const std::string& name) {
  for (const auto& g : s.controller->gateways())
    if (g.name == name) return g;
  return {};
}

// The Elastic IP of `gateway` (the spoke or its HA gateway) as AWS lists it.
Json addressOf(const DirectRoadScene& s, const std::string& gateway) {
  const Json filters =
      Json::array({Json{{"Name", "public-ip"}, {"Values", Json::array({gatewayNamed(s, gateway).public_ip})}}});
  return s.ec2->call("DescribeAddresses", Json{{"Filters", filters}})["Addresses"].at(0);
}

// A hand change between a road declined at its confirmation and its rerun
// that the rerun would otherwise meet only at a later request, and again at
// every rerun after it (the controller's refusal of a second transit
// attachment), or that it would pass over (the spoke's Elastic IP taken off
// it or moved to an operator's network interface, which the controller still
// shows as the spoke's). The rerun, told yes, stops with status 1 before any
// change, naming what is off and the way on; followed as it says, that way
// ends 0, every table back on its own address where it is rollback. The same
// change left as the road would attach it, to the transit gateway the run
// attaches the spoke to, is no refusal: the rerun goes on with it.
TEST(RoadAfterHandChanges, ARerunThatCouldOnlyFailAgainStopsBeforeAnyChangeNamingTheWayOn) {
  struct Row {
    const char* change;
    bool greenfield;
    // The change; returns the parts of the refusal the rerun ends with (none:
    // it goes on).
    std::function<std::vector<std::string>(DirectRoadScene&)> make;
    // The named way on, made; true: it is rollback.
    std::function<bool(DirectRoadScene&)> follow;
  };
  auto& moto = testing::MotoServer::instance();
  const auto operate = [](DirectRoadScene& s, const std::string& action, const std::string& transit) {
    ASSERT_EQ(s.controller->operate(action, {{"spoke_gw", "spoke1"}, {"transit_gw", transit}}).value("return", false),
              true);
  };
  const Row rows[] = {
      {"the new spoke attached to another transit gateway", false,
       [&](DirectRoadScene& s) {
         operate(s, "attach_spoke_to_transit_gw", "transit7");
         return std::vector<std::string>{
             "**Error** spoke gateway spoke1 is attached to transit gateway transit7, where this run attaches it to "
             "transit1: detach it from transit7 at the controller, then rerun the road to go on\n"};
       },
       [&](DirectRoadScene& s) {
         operate(s, "detach_spoke_from_transit_gw", "transit7");
         return false;
       }},
      {"the new spoke attached to the transit gateway the run attaches it to", false,
       [&](DirectRoadScene& s) {
         operate(s, "attach_spoke_to_transit_gw", "transit1");
         return std::vector<std::string>{};
       },
       nullptr},
      {"the spoke's Elastic IP taken off it", true,
       [&](DirectRoadScene& s) {
         const Json a = addressOf(s, "green");
         moto.releaseAddress(a["PublicIp"]);  // disassociated, the gateway's interface gone
         return std::vector<std::string>{"cannot go on with its spoke: spoke gateway green stands on Elastic IP " +
                                         a["PublicIp"].get<std::string>() + " (" +
                                         a["AllocationId"].get<std::string>() +
                                         "), which is no longer associated with it; run rollback to undo it\n"};
       },
       [](DirectRoadScene&) { return true; }},
      {"the HA gateway's Elastic IP moved onto an operator's network interface", true,
       [&](DirectRoadScene& s) {
         const Json a = addressOf(s, "green-hagw");
         const std::string ip = a["PublicIp"];
         moto.releaseAddress(ip);
         EXPECT_TRUE(moto.holdAddress(ip, s.vpc, "10.0.60.0/24", "an instance"));
         return std::vector<std::string>{"cannot go on with its spoke: HA gateway green-hagw stands on Elastic IP " +
                                             ip + " (" + a["AllocationId"].get<std::string>() +
                                             "), which network interface eni-",
                                         " holds; free Elastic IP " + ip +
                                             " first (rollback re-creates a NAT gateway on it); run rollback to "
                                             "undo it\n"};
       },
       [&](DirectRoadScene& s) {
         // Freed first, as the line says.
         moto.releaseAddress(addressOf(s, "green-hagw")["PublicIp"]);
         return true;
       }},
  };
  // Each kind of road declined once, its scene restored for each row.
  std::map<bool, std::unique_ptr<DirectRoadScene>> scenes;
  for (const bool greenfield : {false, true}) {
    auto& s = *(scenes[greenfield] = std::make_unique<DirectRoadScene>(2, !greenfield));
    const ProgramRun road = s.run("trelmark", greenfield ? kGreenfield : std::vector<std::string>{}, "no\n");
    ASSERT_EQ(road.status, 1) << all(road);
    // One AWS peer for both scenes: a snapshot each.
    s.snapshot(greenfield ? "declined-greenfield" : "declined-replacing");
  }
  for (const Row& row : rows) {
    SCOPED_TRACE(row.change);
    DirectRoadScene& s = *scenes[row.greenfield];
    s.restore(row.greenfield ? "declined-greenfield" : "declined-replacing");
    const std::vector<std::string> refusal = row.make(s);
    std::vector<std::map<std::string, std::string>> routes;
    for (const auto& t : s.tables) routes.push_back(s.routes(t));
    moto.interruptAt(0, "refuse");
    s.controller->interruptAt(0, "refuse");

    const ProgramRun rerun = s.run("trelmark", {}, "yes\n");
    if (refusal.empty()) {
      EXPECT_EQ(rerun.status, 0) << all(rerun);
      EXPECT_THAT(
          rerun.out,
          HasSubstr(" Spoke gateway spoke1 is attached to transit gateway transit1 already: going on with it\n"));
      EXPECT_EQ(gatewayNamed(s, "spoke1").domain, "prod");
      continue;
    }
    EXPECT_EQ(rerun.status, 1) << all(rerun);
    for (const auto& part : refusal) EXPECT_THAT(rerun.err, HasSubstr(part));
    EXPECT_THAT(rerun.out, Not(HasSubstr("Do you want to attach")));
    EXPECT_EQ(moto.changes()["count"], 0) << moto.changes();
    EXPECT_EQ(s.controller->changes()["count"], 0) << s.controller->changes();
    for (size_t i = 0; i < s.tables.size(); ++i) EXPECT_EQ(s.routes(s.tables[i]), routes[i]) << i;

    if (row.follow(s)) {
      const ProgramRun back = s.run("rollback", {});
      EXPECT_EQ(back.status, 0) << all(back);
      EXPECT_EQ(s.routesOffTheirOwnAddresses(), "") << all(back);
      continue;
    }
    const ProgramRun again = s.run("trelmark", {}, "yes\n");
    EXPECT_EQ(again.status, 0) << all(again);
    EXPECT_EQ(gatewayNamed(s, "spoke1").transit_gw, "transit1");
    EXPECT_EQ(gatewayNamed(s, "spoke1").domain, "prod");
  }
}

// The operator added 172.16.0.0/12 to private1, backed up before: the rerun
// backs the table up again (a new file; the first stays as it was) before it
// deletes the route, and rollback puts the route back.
TEST(RoadAfterHandChanges, ARouteAddedToABackedUpTableIsNeverLost) {
  DirectRoadScene s(2, false);
  declined(s);
  const std::string first = s.backup("rt/" + s.tables[1] + ".txt");
  const std::string saved = readFile(first);
  s.ec2->call(
      "CreateRoute",
      Json{{"RouteTableId", s.tables[1]}, {"DestinationCidrBlock", "172.16.0.0/12"}, {"TransitGatewayId", s.tgw}});

  const ProgramRun rerun = s.run("trelmark", {}, "yes\n");
  EXPECT_EQ(rerun.status, 0) << all(rerun);
  EXPECT_THAT(rerun.out, HasSubstr("File " + std::string("backups/") + s.vpc + "/rt/" + s.tables[1] +
                                   ".txt already exists. Skipping backup.\n"));
  EXPECT_THAT(rerun.out,
              HasSubstr("Route table " + s.tables[1] + " changed since its backup backups/" + s.vpc + "/rt/" +
                        s.tables[1] + ".txt, which lacks the route to 172.16.0.0/12: backing it up again\n"));
  EXPECT_EQ(s.routes(s.tables[1]).count("172.16.0.0/12"), 0u) << all(rerun);
  EXPECT_EQ(readFile(first), saved);
  EXPECT_TRUE(pathExists(s.backup("rt/" + s.tables[1] + ".2.txt")));

  const ProgramRun back = s.run("rollback", {});
  EXPECT_EQ(back.status, 0) << all(back);
  EXPECT_EQ(s.routes(s.tables[1])["172.16.0.0/12"], s.tgw) << all(back);
  EXPECT_EQ(s.routesOffTheirOwnAddresses(), "") << all(back);
}

// A temporary NAT gateway that ends failed: the road's last line names it as
// failed and its address as released, never as left in place on it.
TEST(RoadAfterHandChanges, AFailedTemporaryIsNamedFailedWithItsAddressReleased) {
  DirectRoadScene s(2);
  testing::MotoServer::instance().failNextNatGateway("Gateway.NotAttached",
                                                     "Network " + s.vpc + " has no Internet gateway");
  const ProgramRun road = s.run("trelmark", {}, "yes\n");
  EXPECT_EQ(road.status, 1) << all(road);
  const std::string last = testing::lastLine(road.err);
  EXPECT_THAT(last, ::testing::ContainsRegex(
                        "NAT gateway temp-gw1 nat-[0-9a-f]+ ended failed \\(Gateway.NotAttached: Network " + s.vpc +
                        " has no Internet gateway\\), its Elastic IP [0-9.]+ released"))
      << all(road);
  EXPECT_THAT(last, Not(::testing::ContainsRegex("temp-gw1 nat-[0-9a-f]+ on "))) << last;
  // The way on works: the rerun makes another.
  const ProgramRun rerun = s.run("trelmark", {}, "yes\n");
  EXPECT_EQ(rerun.status, 0) << all(rerun);
}

}  // namespace
}  // namespace trelmark
