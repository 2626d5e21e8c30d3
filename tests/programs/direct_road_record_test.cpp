// The direct road's record of its run: a road stopped past its spoke's
// deployment (killed after a change, a refused request, a declined
// confirmation) is taken up by a rerun of the same command, which ends where
// an uninterrupted road ends; rollback then puts the VPC back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "package/json_text.h"
#include "programs/direct_road_scene.h"

namespace trelmark {
namespace {

using testing::DirectRoadScene;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::ProgramRun;

enum class Kind { Replacing, Greenfield };
void PrintTo(Kind kind, std::ostream* os) { *os << (kind == Kind::Replacing ? "replacing" : "greenfield"); }

const char* const kRfc1918[] = {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16"};

std::optional<testing::EmuGateway> gateway(const DirectRoadScene& s, const std::string& name) {
  for (const auto& g : s.controller->gateways())
    if (g.name == name) return g;
  return std::nullopt;
}

// The options of a greenfield road deploying `name`.
std::vector<std::string> greenfield(const std::string& name) {
  return {"--greenfield", "--account-name",  "acct",         "--spoke-gw-name",    name,          "--spoke-gw-size",
          "t3.small",     "--public-subnet", "10.0.50.0/26", "--ha-public-subnet", "10.0.51.0/26"};
}

// The scene's VPC with RFC 1918 routes to a transit gateway and a VGW in
// both tables besides the scene's own, and the options of the road.
std::vector<std::string> prepare(DirectRoadScene& s, Kind kind) {
  s.seed();
  s.ec2->call(
      "CreateRoute",
      Json{{"RouteTableId", s.tables[1]}, {"DestinationCidrBlock", "172.16.0.0/12"}, {"TransitGatewayId", s.tgw}});
  s.ec2->call("CreateRoute",
              Json{{"RouteTableId", s.tables[1]}, {"DestinationCidrBlock", "192.168.0.0/16"}, {"GatewayId", s.vgw}});
  if (kind == Kind::Replacing) return {};
  std::vector<std::string> options = greenfield("green");
  options.insert(options.end(), {"--transit-gw", "transit1", "--network-domain", "prod"});
  return options;
}

std::string spokeOf(Kind kind) { return kind == Kind::Replacing ? "spoke1" : "green"; }

// Where an uninterrupted road ends: the spoke and its HA gateway on the
// first two NAT gateways' addresses, SNAT on, the RFC 1918 routes gone, VGW
// propagation off, the spoke on its transit gateway and in its network
// domain; the route tables' backups as they were before the first change.
void expectFinishedRoad(const DirectRoadScene& s, Kind kind) {
  const std::string name = spokeOf(kind);
  const auto spoke = gateway(s, name), ha = gateway(s, name + "-hagw");
  ASSERT_TRUE(spoke && ha);
  EXPECT_EQ(spoke->public_ip, s.nats[0].ip);
  EXPECT_EQ(ha->public_ip, s.nats[1].ip);
  EXPECT_TRUE(spoke->snat);
  EXPECT_EQ(spoke->transit_gw, "transit1");
  EXPECT_EQ(spoke->domain, "prod");
  for (const auto& rtb : {s.tables[0], s.tables[1], s.vgwOnly}) {
    for (const char* block : kRfc1918) EXPECT_EQ(s.routes(rtb).count(block), 0u) << rtb << " " << block;
    EXPECT_TRUE(s.table(rtb)["PropagatingVgws"].empty()) << rtb;
  }
  for (size_t i = 0; i < 2; ++i) {
    const Json saved = Json::parse(readFile(s.backup("rt/" + s.tables[i] + ".txt")));
    bool onOwn = false;
    for (const auto& r : saved["Routes"]) onOwn = onOwn || r.value("NatGatewayId", "") == s.nats[i].id;
    EXPECT_TRUE(onOwn) << "the backup of " << s.tables[i] << " was written over";
  }
}

// After rollback: every route on its own address, and the original spoke
// with its HA gateway, transit gateway and network domain, or no gateway of
// the greenfield road.
void expectRolledBack(const DirectRoadScene& s, Kind kind) {
  EXPECT_EQ(s.routesOffTheirOwnAddresses(), "");
  if (kind == Kind::Greenfield) {
    EXPECT_FALSE(gateway(s, "green"));
    EXPECT_FALSE(gateway(s, "green-hagw"));
    return;
  }
  const auto spoke = gateway(s, "spoke1");
  ASSERT_TRUE(spoke);
  EXPECT_TRUE(gateway(s, "spoke1-hagw"));
  EXPECT_EQ(spoke->transit_gw, "transit1");
  EXPECT_EQ(spoke->domain, "prod");
}

// One way a road stops past its spoke's deployment.
struct Stop {
  std::string name;
  std::string peer;  // "controller" or "aws": killed with -9 once that peer made its k-th change
  int k = 0;
  std::string refused;   // else: the controller refuses this action once
  bool decline = false;  // else: the confirmation is answered "no"
};

// Every change from the spoke's deployment to the domain attach, on both
// peers, counted on an uninterrupted road; then the refusals and the decline.
std::vector<Stop> stopsOf(DirectRoadScene& s, Kind kind) {
  auto& moto = testing::MotoServer::instance();
  const std::vector<std::string> options = prepare(s, kind);
  moto.interruptAt(0, "refuse");
  s.controller->interruptAt(0, "refuse");
  const ProgramRun r = s.run("trelmark", options, "yes\n");
  if (r.status != 0) throw std::runtime_error("the uninterrupted road failed: " + r.out + r.err);
  std::vector<Stop> stops;
  const Json controllerOps = s.controller->changes()["operations"];
  bool deploying = false;
  for (size_t i = 0; i < controllerOps.size(); ++i) {
    deploying = deploying || controllerOps[i] == "create_spoke_gw";
    if (deploying)
      stops.push_back(
          {"after " + controllerOps[i].get<std::string>(), "controller", static_cast<int>(i) + 1, "", false});
  }
  const Json awsOps = moto.changes()["operations"];
  for (size_t i = 0; i < awsOps.size(); ++i)
    if (awsOps[i] == "DeleteRoute" || awsOps[i] == "DisableVgwRoutePropagation")
      stops.push_back({"after AWS change " + std::to_string(i + 1) + " " + awsOps[i].get<std::string>(), "aws",
                       static_cast<int>(i) + 1, "", false});
  if (stops.size() != 10) throw std::runtime_error("unexpected changes: " + controllerOps.dump() + awsOps.dump());
  stops.push_back({"enable_snat refused", "", 0, "enable_snat"});
  stops.push_back({"transit attach refused", "", 0, "attach_spoke_to_transit_gw"});
  stops.push_back({"confirmation declined", "", 0, "", true});
  return stops;
}

// Runs the road until the peer has made its k-th change and holds the
// reply, then kills it with -9.
void killAfter(DirectRoadScene& s, const std::vector<std::string>& options, const Stop& stop) {
  auto& moto = testing::MotoServer::instance();
  if (stop.peer == "controller") {
    s.controller->interruptAt(stop.k, "hang");
  } else {
    moto.interruptAt(stop.k, "hang");
  }
  std::vector<std::string> args = s.commonArgs();
  args.insert(args.end(), options.begin(), options.end());
  const pid_t pid =
      testing::startProgram(std::string(TM_BINARY_DIR) + "/trelmark", args, s.dir.path(), s.env(), "yes\n");
  const auto hanging = [&] {
    return (stop.peer == "controller" ? s.controller->changes() : moto.changes())["hanging"].get<bool>();
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!hanging() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ::kill(pid, SIGKILL);
  const ProgramRun killed = testing::finishProgram(pid, s.dir.path());
  ASSERT_TRUE(hanging()) << killed.out << killed.err;
  if (stop.peer == "controller") {
    s.controller->releaseInterruption();
  } else {
    moto.releaseInterruption();
  }
}

using Slice = std::tuple<Kind, int>;
constexpr int kSlices = 3;

class StoppedRoad : public ::testing::TestWithParam<Slice> {};

// Each stop, then the same command again: it goes on and ends with status 0
// where an uninterrupted road ends (asking again after a decline), or with
// status 1 before any change naming rollback; rollback then ends with 0 and
// the VPC as before the road.
TEST_P(StoppedRoad, TheRerunEndsWhereAnUninterruptedRoadEndsAndRollbackPutsTheVpcBack) {
  const auto [kind, slice] = GetParam();
  DirectRoadScene s(2, kind == Kind::Replacing);
  auto& moto = testing::MotoServer::instance();
  const std::vector<Stop> stops = stopsOf(s, kind);
  for (size_t i = slice; i < stops.size(); i += kSlices) {
    const Stop& stop = stops[i];
    SCOPED_TRACE(stop.name);
    const std::vector<std::string> options = prepare(s, kind);
    if (!stop.peer.empty()) {
      killAfter(s, options, stop);
    } else if (!stop.refused.empty()) {
      s.controller->fault(stop.refused, "refuse", "not now", 1);
      const ProgramRun first = s.run("trelmark", options, "yes\n");
      ASSERT_EQ(first.status, 1) << first.out << first.err;
      EXPECT_THAT(first.err,
                  ::testing::EndsWith(
                      "rerun the road to go on from where it stopped, or run rollback to undo what was done\n"));
    } else {
      const ProgramRun first = s.run("trelmark", options, "no\n");
      ASSERT_EQ(first.status, 0) << first.out << first.err;
      EXPECT_THAT(first.out, ::testing::EndsWith(
                                 " Stopped: " + s.vpc + " at the confirmation; spoke gateway " + spokeOf(kind) +
                                 " on " + s.nats[0].ip + " and " + spokeOf(kind) + "-hagw on " + s.nats[1].ip +
                                 " stand with single IP SNAT on; the RFC 1918 routes, VGW propagation and the transit "
                                 "attachment are as they were; rerun the road to be asked again, or run rollback to "
                                 "undo what was done\n"));
      EXPECT_EQ(s.routes(s.tables[0])["10.0.0.0/8"], s.tgw);
    }

    moto.interruptAt(0, "refuse");
    s.controller->interruptAt(0, "refuse");
    const ProgramRun rerun = s.run("trelmark", options, "yes\n");
    if (rerun.status == 1) {
      EXPECT_THAT(rerun.err, HasSubstr("rollback"));
      EXPECT_EQ(moto.changes()["count"], 0);
      EXPECT_EQ(s.controller->changes()["count"], 0);
    } else {
      ASSERT_EQ(rerun.status, 0) << rerun.out << rerun.err;
      EXPECT_THAT(rerun.out, Not(HasSubstr("No available NAT gateways")));
      if (stop.decline) {
        EXPECT_THAT(rerun.out, HasSubstr("Enter a value: "));
      }
      expectFinishedRoad(s, kind);
      // Finished: the same command again changes nothing.
      const ProgramRun again = s.run("trelmark", options, "yes\n");
      EXPECT_EQ(again.status, 0) << again.out << again.err;
      EXPECT_THAT(again.out, HasSubstr(" No available NAT gateways found in " + s.vpc + "\n"));
      // The temporaries stand in the deleted NAT gateways' subnets.
      EXPECT_THAT(again.out, HasSubstr(" Left in place from an earlier run: NAT gateway temp-gw1 "));
    }
    const ProgramRun back = s.run("rollback", {});
    EXPECT_EQ(back.status, 0) << back.out << back.err;
    expectRolledBack(s, kind);
  }
}

INSTANTIATE_TEST_SUITE_P(Slices, StoppedRoad,
                         ::testing::Combine(::testing::Values(Kind::Replacing, Kind::Greenfield),
                                            ::testing::Range(0, kSlices)),
                         [](const ::testing::TestParamInfo<Slice>& info) {
                           return ::testing::PrintToString(std::get<0>(info.param)) +
                                  std::to_string(std::get<1>(info.param));
                         });

// A greenfield name that this VPC's own spoke holds (with or without its HA
// gateway) is not the road's: it stops with status 1 before any change,
// naming the gateway and the option, and the spoke stays as it was.
TEST(DirectRoadRecord, AGreenfieldNameHeldByThisVpcsOwnSpokeStopsBeforeAnyChange) {
  DirectRoadScene s(2);
  for (const bool withHa : {false, true}) {
    SCOPED_TRACE(withHa);
    s.seed();
    auto own = testing::spokeWithHa("own7", s.vpc, "198.51.100.77", "198.51.100.78");
    if (!withHa) own.pop_back();
    s.controller->addGateways(own);
    const auto before = s.controller->gateways();
    testing::MotoServer::instance().interruptAt(0, "refuse");
    s.controller->interruptAt(0, "refuse");
    const ProgramRun r = s.run("trelmark", greenfield("own7"), "yes\n");
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_THAT(r.err, HasSubstr("**Error** the gateway name own7 is taken by gateway own7, which stands in " + s.vpc +
                                 " already and which no run of the road created: choose another --spoke-gw-name\n"));
    EXPECT_EQ(testing::MotoServer::instance().changes()["count"], 0);
    EXPECT_EQ(s.controller->changes()["count"], 0);
    EXPECT_FALSE(pathExists(s.backup("exitgate")));
    EXPECT_FALSE(pathExists(s.backup("road.json")));
    ASSERT_EQ(s.controller->gateways().size(), before.size());
    for (const auto& g : before) {
      const auto now = gateway(s, g.name);
      ASSERT_TRUE(now) << g.name;
      EXPECT_EQ(now->toJson(), g.toJson());
    }
  }
}

// VPC A holds shared8; B's greenfield road with that name while the
// controller refuses get_gateway_info cannot tell where shared8 stands: it
// stops with status 1 before any change in either VPC.
TEST(DirectRoadRecord, ARefusedNameLookUpStopsTheRoadBeforeAnyChange) {
  DirectRoadScene s(2);
  s.controller->addGateways(testing::spokeWithHa("shared8", "vpc-0aaa0aaa0aaa0aaa0", "54.9.9.1", "54.9.9.2"));
  const auto before = s.controller->gateways();
  s.controller->fault("get_gateway_info", "refuse", "try later", 2);
  testing::MotoServer::instance().interruptAt(0, "refuse");
  s.controller->interruptAt(0, "refuse");
  const ProgramRun r = s.run("trelmark", greenfield("shared8"), "yes\n");
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_THAT(r.err, HasSubstr("**Error** ControllerError: cannot tell the VPC of gateway shared8: try later\n"));
  EXPECT_EQ(testing::MotoServer::instance().changes()["count"], 0);
  EXPECT_EQ(s.controller->changes()["count"], 0);
  EXPECT_EQ(s.natGateways().size(), 2u);
  for (const auto& g : before) EXPECT_EQ(gateway(s, g.name)->toJson(), g.toJson());
}

// A rollback that stopped part-way (its mark in the record) is finished by
// rollback, not by the road: the rerun stops with status 1 before any change.
TEST(DirectRoadRecord, ARollbackStoppedPartWayStopsTheRoadBeforeAnyChange) {
  DirectRoadScene s(2);
  ASSERT_EQ(s.run("trelmark", {}, "no\n").status, 0);
  Json record = Json::parse(readFile(s.backup("road.json")));
  record["rolled_back"] = "begun";
  writeFileAtomic(s.backup("road.json"), record.dump());
  testing::MotoServer::instance().interruptAt(0, "refuse");
  s.controller->interruptAt(0, "refuse");
  const ProgramRun r = s.run("trelmark", {}, "yes\n");
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_EQ(r.err, "**Error** a rollback of the road on " + s.vpc + " stopped part-way: run rollback again\n");
  EXPECT_EQ(testing::MotoServer::instance().changes()["count"], 0);
  EXPECT_EQ(s.controller->changes()["count"], 0);
}

}  // namespace
}  // namespace trelmark
