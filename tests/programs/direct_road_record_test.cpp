// The direct road's record of its run: a road stopped past its spoke's
// deployment (killed after a change, a refused request, a declined
// confirmation) is taken up by a rerun of the same command, which ends where
// an uninterrupted road ends; rollback then puts the VPC back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <regex>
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

// The VPC's route tables and NAT gateways and the controller's gateways,
// with what differs from one seed to the next (ids, addresses) named by its
// part in the scene, and a temporary NAT gateway and its address by its Name:
// two roads that end alike end with equal states.
Json endState(const DirectRoadScene& s) {
  std::vector<std::pair<std::string, std::string>> parts{
      {s.vpc, "vpc"}, {s.tgw, "tgw"}, {s.vgw, "vgw"}, {s.vgwOnly, "vgw-only table"}};
  for (size_t i = 0; i < s.nats.size(); ++i) {
    const std::string n = std::to_string(i);
    for (const auto& [id, part] :
         {std::pair{s.nats[i].id, "nat"}, std::pair{s.nats[i].ip, "eip"}, std::pair{s.nats[i].subnet, "subnet"},
          std::pair{s.nats[i].allocation, "allocation"}, std::pair{s.tables[i], "table"}})
      parts.emplace_back(id, std::string(part) + " " + n);
  }
  Json state{{"nat_gateways", Json::object()}, {"tables", Json::object()}, {"gateways", Json::array()}};
  Json filters = Json::array({Json{{"Name", "vpc-id"}, {"Values", Json::array({s.vpc})}},
                              Json{{"Name", "state"}, {"Values", Json::array({"available"})}}});
  for (const auto& g : s.ec2->paginate("DescribeNatGateways", Json{{"Filter", filters}}, "NatGateways")) {
    std::string name;
    for (const auto& t : g.value("Tags", Json::array()))
      if (t["Key"] == "Name") name = t["Value"].get<std::string>();
    const Json& address = g["NatGatewayAddresses"][0];
    parts.emplace_back(g["NatGatewayId"].get<std::string>(), name);
    if (name.starts_with("temp-gw")) {
      parts.emplace_back(address["PublicIp"].get<std::string>(), name + " eip");
      parts.emplace_back(address["AllocationId"].get<std::string>(), name + " allocation");
    }
    state["nat_gateways"][name] = Json{{"subnet", g["SubnetId"]}, {"eip", address["PublicIp"]}};
  }
  std::vector<std::string> tables = s.tables;
  tables.push_back(s.vgwOnly);
  for (const auto& rtb : tables) {
    Json routes = Json::object();
    for (const auto& [block, target] : s.routes(rtb)) routes[block] = target;
    state["tables"][rtb] = Json{{"routes", routes}, {"propagating", s.table(rtb)["PropagatingVgws"]}};
  }
  for (const auto& g : s.controller->gateways()) {
    state["gateways"].push_back(g.toJson());
    // An address of no part of the scene: given by the controller at seeding.
    const bool known = std::any_of(parts.begin(), parts.end(), [&](const auto& p) { return p.first == g.public_ip; });
    if (!known) parts.emplace_back(g.public_ip, "address of " + g.name);
  }
  std::string text = state.dump();
  for (const auto& [id, part] : parts) {
    const std::string quoted = "\"" + id + "\"";
    for (size_t at = text.find(quoted); at != std::string::npos; at = text.find(quoted, at))
      text.replace(at, quoted.size(), "\"" + part + "\"");
  }
  return Json::parse(text);
}

// What the same command does after a stop.
enum class Rerun {
  GoesOn,         // status 0 where an uninterrupted road ends
  NamesRollback,  // status 1 before any change, naming rollback
};

// One way a road stops, and what its rerun does.
struct Stop {
  std::string name;
  Rerun rerun;
  std::string peer;  // "controller" or "aws": stopped by `signal` once that peer made its k-th change
  int k = 0;
  std::string refused;   // else: the controller fails this action once
  bool decline = false;  // else: the confirmation is answered "no"
  // How `refused` fails: "refuse"; "cut": carried out, its reply cut
  // half-way; "late": carried out, answered after the time-out.
  std::string fault = "refuse";
  int signal = SIGKILL;
  // The look on the way out finds the controller not answering, with a
  // longer time-out set for the run.
  bool lookHangs = false;
  // Changed by hand between the stop and the rerun.
  std::function<void(DirectRoadScene&, Kind)> byHand = nullptr;
  std::string rerunSays = "";  // a line of the rerun, with "<spoke>" for the spoke's name
};

// Every controller change and every change of the RFC 1918 routes and VGW
// propagation, counted on an uninterrupted road, then refusals, replies
// lost and the decline: from the spoke's deployment on, the record shows the
// spoke standing and the rerun goes on; before it (the old spoke's removal, a
// refused deployment) only rollback puts the VPC back. Also the end state of
// the uninterrupted road.
std::pair<std::vector<Stop>, Json> stopsOf(DirectRoadScene& s, Kind kind) {
  auto& moto = testing::MotoServer::instance();
  const std::vector<std::string> options = prepare(s, kind);
  moto.interruptAt(0, "refuse");
  s.controller->interruptAt(0, "refuse");
  const ProgramRun r = s.run("trelmark", options, "yes\n");
  if (r.status != 0) throw std::runtime_error("the uninterrupted road failed: " + r.out + r.err);
  std::vector<Stop> stops;
  const Json controllerOps = s.controller->changes()["operations"];
  Rerun rerun = Rerun::NamesRollback;
  for (size_t i = 0; i < controllerOps.size(); ++i) {
    if (controllerOps[i] == "create_spoke_gw") rerun = Rerun::GoesOn;
    stops.push_back(
        {"after " + controllerOps[i].get<std::string>(), rerun, "controller", static_cast<int>(i) + 1, "", false});
  }
  const Json awsOps = moto.changes()["operations"];
  for (size_t i = 0; i < awsOps.size(); ++i)
    if (awsOps[i] == "DeleteRoute" || awsOps[i] == "DisableVgwRoutePropagation")
      stops.push_back({"after AWS change " + std::to_string(i + 1) + " " + awsOps[i].get<std::string>(), Rerun::GoesOn,
                       "aws", static_cast<int>(i) + 1, "", false});
  const size_t expected = kind == Kind::Replacing ? 13 : 10;
  if (stops.size() != expected) throw std::runtime_error("unexpected changes: " + controllerOps.dump() + awsOps.dump());
  stops.push_back({"create_spoke_gw refused", Rerun::NamesRollback, "", 0, "create_spoke_gw"});
  // Ctrl-C while the deployment, carried out, has not answered.
  const auto deploy = std::find(controllerOps.begin(), controllerOps.end(), "create_spoke_gw");
  stops.push_back({"Ctrl-C while create_spoke_gw is answered", Rerun::GoesOn, "controller",
                   static_cast<int>(deploy - controllerOps.begin()) + 1, "", false, "refuse", SIGINT});
  stops.push_back({"Ctrl-C while create_spoke_gw is answered, the look hanging", Rerun::GoesOn, "controller",
                   static_cast<int>(deploy - controllerOps.begin()) + 1, "", false, "refuse", SIGINT, true});
  // Once the spoke stands, whatever the controller does next, the rerun
  // goes on; a deployment carried out whose reply was lost stands.
  stops.push_back({"create_spoke_gw answered late", Rerun::GoesOn, "", 0, "create_spoke_gw", false, "late"});
  stops.push_back({"enable_spoke_ha reply cut", Rerun::GoesOn, "", 0, "enable_spoke_ha", false, "cut"});
  stops.push_back({"enable_spoke_ha refused", Rerun::GoesOn, "", 0, "enable_spoke_ha"});
  stops.push_back({"enable_snat refused", Rerun::GoesOn, "", 0, "enable_snat"});
  stops.push_back({"transit attach refused", Rerun::GoesOn, "", 0, "attach_spoke_to_transit_gw"});
  // The domain goes through the transit attachment, which the rerun reads
  // back and makes again.
  Stop detached{"domain refused, then the spoke detached from its transit gateway by hand", Rerun::GoesOn, "", 0,
                "associate_attachment_to_multi_cloud_security_domain"};
  detached.byHand = [](DirectRoadScene& scene, Kind k) {
    scene.changeGateways([&](auto& gateways) {
      for (auto& g : gateways)
        if (g.name == spokeOf(k)) g.transit_gw.clear();
    });
  };
  detached.rerunSays = " Spoke gateway <spoke> is attached to no transit gateway, where this run had attached it to "
                       "transit1: attaching it again\n";
  stops.push_back(detached);
  stops.push_back({"confirmation declined", Rerun::GoesOn, "", 0, "", true});
  return {stops, endState(s)};
}

// Runs the road until the peer has made its k-th change and holds the
// reply, then stops it with the stop's signal.
ProgramRun stopAfter(DirectRoadScene& s, const std::vector<std::string>& options, const Stop& stop) {
  auto& moto = testing::MotoServer::instance();
  if (stop.peer == "controller") {
    s.controller->interruptAt(stop.k, "hang");
  } else {
    moto.interruptAt(stop.k, "hang");
  }
  std::vector<std::string> args = s.commonArgs();
  args.insert(args.end(), options.begin(), options.end());
  auto env = s.env();
  if (stop.lookHangs) env["TRELMARK_CONTROLLER_TIMEOUT"] = "120";
  const pid_t pid = testing::startProgram(std::string(TM_BINARY_DIR) + "/trelmark", args, s.dir.path(), env, "yes\n");
  const auto hanging = [&] {
    return (stop.peer == "controller" ? s.controller->changes() : moto.changes())["hanging"].get<bool>();
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!hanging() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (stop.lookHangs) s.controller->fault("get_gateway_info", "hang", "", 1);
  ::kill(pid, stop.signal);
  const ProgramRun stopped = testing::finishProgram(pid, s.dir.path());
  EXPECT_TRUE(hanging()) << stopped.out << stopped.err;
  if (stop.peer == "controller") {
    s.controller->releaseInterruption();
  } else {
    moto.releaseInterruption();
  }
  return stopped;
}

using Slice = std::tuple<Kind, int>;
constexpr int kSlices = 3;

class StoppedRoad : public ::testing::TestWithParam<Slice> {};

// Each stop, then the same command again (the way on the stopped run's last
// line names first): where the record shows the spoke standing it goes on and ends with status 0 in the end state of an
// uninterrupted road (asking again after a decline), and a further run sends
// no change to either peer; before that it ends with status 1 before any
// change naming rollback. Rollback then ends with 0 and the VPC as before the
// road.
TEST_P(StoppedRoad, TheRerunEndsWhereAnUninterruptedRoadEndsAndRollbackPutsTheVpcBack) {
  const auto [kind, slice] = GetParam();
  DirectRoadScene s(2, kind == Kind::Replacing);
  auto& moto = testing::MotoServer::instance();
  const auto [stops, finished] = stopsOf(s, kind);
  for (size_t i = slice; i < stops.size(); i += kSlices) {
    const Stop& stop = stops[i];
    SCOPED_TRACE(stop.name);
    const std::vector<std::string> options = prepare(s, kind);
    if (!stop.peer.empty()) {
      const ProgramRun first = stopAfter(s, options, stop);
      if (stop.lookHangs) {
        // The time-out names the bound that held, not the setting.
        ASSERT_EQ(first.status, 130) << first.out << first.err;
        EXPECT_THAT(first.out, HasSubstr(" s, overall limit 3.0 s, the bound of a request on the way out after a "
                                         "signal): "));
        EXPECT_THAT(first.out, Not(HasSubstr("TRELMARK_CONTROLLER_TIMEOUT")));
      } else if (stop.signal == SIGINT) {
        // The look on the way out finds the spoke the controller deployed.
        ASSERT_EQ(first.status, 130) << first.out << first.err;
        EXPECT_THAT(first.out, ::testing::ContainsRegex(" interrupted: " + s.vpc +
                                                        " [^\n]*; rerun the road to go "
                                                        "on from where it stopped, or run rollback to undo what "
                                                        "was done\n"))
            << first.out;
      }
    } else if (!stop.refused.empty()) {
      auto env = s.env();
      if (stop.fault == "late") {
        env["TRELMARK_CONTROLLER_TIMEOUT"] = "3";
        s.controller->slow(stop.refused, 5, 1);
      } else {
        s.controller->fault(stop.refused, stop.fault, "not now", 1);
      }
      std::vector<std::string> args = s.commonArgs();
      args.insert(args.end(), options.begin(), options.end());
      const ProgramRun first =
          testing::runProgram(std::string(TM_BINARY_DIR) + "/trelmark", args, s.dir.path(), env, "yes\n");
      ASSERT_EQ(first.status, 1) << first.out << first.err;
      EXPECT_THAT(first.err, ::testing::EndsWith(stop.rerun == Rerun::GoesOn
                                                     ? "rerun the road to go on from where it stopped, or run "
                                                       "rollback to undo what was done\n"
                                                     : "; run rollback to undo what was done\n"));
    } else {
      const ProgramRun first = s.run("trelmark", options, "no\n");
      ASSERT_EQ(first.status, 1) << first.out << first.err;
      EXPECT_THAT(first.out, ::testing::EndsWith("; rerun the road to be asked again, or run rollback to undo what "
                                                 "was done\n"));
      EXPECT_EQ(s.routes(s.tables[0])["10.0.0.0/8"], s.tgw);
    }

    if (stop.byHand) stop.byHand(s, kind);
    moto.interruptAt(0, "refuse");
    s.controller->interruptAt(0, "refuse");
    const ProgramRun rerun = s.run("trelmark", options, "yes\n");
    if (!stop.rerunSays.empty()) {
      EXPECT_THAT(rerun.out, HasSubstr(std::regex_replace(stop.rerunSays, std::regex("<spoke>"), spokeOf(kind))));
    }
    if (stop.rerun == Rerun::NamesRollback) {
      EXPECT_EQ(rerun.status, 1) << rerun.out << rerun.err;
      EXPECT_THAT(rerun.err, ::testing::EndsWith("; run rollback to undo it\n"));
      EXPECT_EQ(moto.changes()["count"], 0) << moto.changes();
      EXPECT_EQ(s.controller->changes()["count"], 0) << s.controller->changes();
    } else {
      ASSERT_EQ(rerun.status, 0) << rerun.out << rerun.err;
      EXPECT_THAT(rerun.out, Not(HasSubstr("No available NAT gateways")));
      if (stop.decline) {
        EXPECT_THAT(rerun.out, HasSubstr("Enter a value: "));
      }
      expectFinishedRoad(s, kind);
      EXPECT_EQ(endState(s), finished) << rerun.out;
      // Finished: the same command again sends neither peer a change.
      moto.interruptAt(0, "refuse");
      s.controller->interruptAt(0, "refuse");
      const ProgramRun again = s.run("trelmark", options, "yes\n");
      EXPECT_EQ(again.status, 0) << again.out << again.err;
      EXPECT_EQ(moto.changes()["count"], 0) << moto.changes();
      EXPECT_EQ(s.controller->changes()["count"], 0) << s.controller->changes();
      EXPECT_EQ(endState(s), finished);
      EXPECT_THAT(again.out, HasSubstr(" No available NAT gateways found in " + s.vpc + "\n"));
      // The temporaries stand in the deleted NAT gateways' subnets, each
      // named with the tables whose routes use it.
      for (size_t t = 0; t < 2; ++t) {
        const std::string temp = "NAT gateway temp-gw" + std::to_string(t + 1) + " nat-[0-9a-f]+ on [0-9.]+";
        EXPECT_THAT(again.out, ::testing::ContainsRegex(" Left in place from an earlier run: [^\n]*" + temp +
                                                        " \\(the routes of " + s.tables[t] + " use it\\)"));
      }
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

// A declined road's last line says what stands: a greenfield road's new
// spoke and HA gateway beside the VPC's routes as they were; a replacing
// road's old spoke detached from its transit gateway (where it was attached)
// and removed, the new one on the NAT gateways' addresses attached to
// nothing yet; the same when the confirmation is declined by a rerun.
TEST(DirectRoadRecord, TheDeclinedLineSaysWhatStands) {
  struct Case {
    const char* name;
    Kind kind;
    bool attached;  // the old spoke is on its transit gateway
    bool rerun;     // declined by the rerun after a refused enable_snat
  };
  const Case cases[] = {
      {"greenfield", Kind::Greenfield, false, false},
      {"replacing a spoke on its transit gateway", Kind::Replacing, true, false},
      {"replacing a spoke attached to nothing", Kind::Replacing, false, false},
      {"replacing, declined by the rerun", Kind::Replacing, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DirectRoadScene s(2, c.kind == Kind::Replacing);
    const std::vector<std::string> options = prepare(s, c.kind);
    if (c.kind == Kind::Replacing && !c.attached)
      s.changeGateways([](std::vector<testing::EmuGateway>& gateways) {
        for (auto& g : gateways) g.transit_gw = g.domain = "";
      });
    if (c.rerun) {
      s.controller->fault("enable_snat", "refuse", "not now", 1);
      const ProgramRun first = s.run("trelmark", options, "yes\n");
      ASSERT_EQ(first.status, 1) << first.out << first.err;
    }
    const ProgramRun r = s.run("trelmark", options, "no\n");
    ASSERT_EQ(r.status, 1) << r.out << r.err;

    const std::string name = spokeOf(c.kind);
    const auto spoke = gateway(s, name), ha = gateway(s, name + "-hagw");
    ASSERT_TRUE(spoke && ha);
    for (const auto& g : {*spoke, *ha}) {
      EXPECT_EQ(g.vpc_id, s.vpc) << g.name;
      EXPECT_EQ(g.transit_gw, "") << g.name;
      EXPECT_EQ(g.domain, "") << g.name;
    }
    EXPECT_EQ(spoke->public_ip, s.nats[0].ip);
    EXPECT_EQ(ha->public_ip, s.nats[1].ip);
    EXPECT_TRUE(spoke->snat);
    // The old spoke and its HA gateway are gone from their addresses.
    for (const auto& g : s.controller->gateways()) EXPECT_NE(g.public_ip.rfind("54.1.1.", 0), 0u) << g.name;
    EXPECT_EQ(s.routes(s.tables[0])["10.0.0.0/8"], s.tgw);
    for (const auto& rtb : {s.tables[0], s.vgwOnly}) EXPECT_FALSE(s.table(rtb)["PropagatingVgws"].empty()) << rtb;

    const std::string both = name + " on " + s.nats[0].ip + " and " + name + "-hagw on " + s.nats[1].ip;
    // The NAT gateways are gone and every route of theirs is on the
    // temporaries, whatever the road.
    const std::string temp1 = s.natByName("temp-gw1"), temp2 = s.natByName("temp-gw2");
    ASSERT_FALSE(temp1.empty() || temp2.empty());
    const std::string nats = "the NAT gateways " + s.nats[0].id + ", " + s.nats[1].id +
                             " were deleted; their routes are on the road's temporary NAT gateways: ";
    const std::size_t at = r.out.find(nats);
    ASSERT_NE(at, std::string::npos) << r.out;
    const std::string onTemporaries = r.out.substr(at + nats.size(), r.out.find("; ", at + nats.size()) - at - nats.size());
    EXPECT_THAT(onTemporaries, HasSubstr("NAT gateway temp-gw1 " + temp1 + " on "));
    EXPECT_THAT(onTemporaries, HasSubstr("NAT gateway temp-gw2 " + temp2 + " on "));
    EXPECT_THAT(onTemporaries, HasSubstr("(the routes of " + s.tables[0] + " use it)"));
    EXPECT_THAT(onTemporaries, HasSubstr("(the routes of " + s.tables[1] + " use it)"));
    const std::string stands =
        nats + onTemporaries + "; " +
        (c.kind == Kind::Greenfield
            ? "spoke gateway " + both +
                  " stand with single IP SNAT on; the RFC 1918 routes, VGW propagation and the transit attachment "
                  "are as they were"
            : std::string("the old spoke gateway spoke1 was ") +
                  (c.attached ? "detached from transit gateway transit1 and " : "") +
                  "removed; the new spoke gateway " + both +
                  " stand with single IP SNAT on, attached to no transit gateway yet; the RFC 1918 routes and VGW "
                  "propagation are as they were");
    EXPECT_THAT(r.out, ::testing::EndsWith(" Stopped: " + s.vpc + " at the confirmation; " + stands +
                                           "; rerun the road to be asked again, or run rollback to undo what was "
                                           "done\n"));
  }
}

// A declined road goes on only with the spoke and HA gateway its record
// shows created, standing in this VPC on the record's addresses: one moved
// to another VPC, onto another address, or gone stops the rerun with
// status 1 before any change, naming what stands where; no request but a
// look-up names the gateways.
TEST(DirectRoadRecord, ARerunGoesOnOnlyWithTheRecordedSpokeWhereTheRecordShowsIt) {
  const std::string other = "vpc-0bbb0bbb0bbb0bbb0";
  struct Case {
    const char* name;
    std::function<void(std::vector<testing::EmuGateway>&)> change;
    std::function<std::string(const DirectRoadScene&)> found;
  };
  const Case cases[] = {
      {"both in another VPC",
       [&](std::vector<testing::EmuGateway>& gateways) {
         for (auto& g : gateways)
           if (g.name.starts_with("green")) g.vpc_id = other;
       },
       [&](const DirectRoadScene& s) {
         return "spoke gateway green stands in " + other + ", not in " + s.vpc + "; HA gateway green-hagw stands in " +
                other + ", not in " + s.vpc;
       }},
      {"the HA gateway on another address",
       [](std::vector<testing::EmuGateway>& gateways) {
         for (auto& g : gateways)
           if (g.name == "green-hagw") g.public_ip = "203.0.113.9";
       },
       [](const DirectRoadScene& s) {
         return "HA gateway green-hagw stands on 203.0.113.9, not on the recorded " + s.nats[1].ip;
       }},
      {"both gone",
       [](std::vector<testing::EmuGateway>& gateways) {
         std::erase_if(gateways, [](const testing::EmuGateway& g) { return g.name.starts_with("green"); });
       },
       [](const DirectRoadScene&) {
         return std::string("spoke gateway green stands nowhere; HA gateway green-hagw stands nowhere");
       }},
  };
  DirectRoadScene s(2, false);
  auto& moto = testing::MotoServer::instance();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> options = prepare(s, Kind::Greenfield);
    ASSERT_EQ(s.run("trelmark", options, "no\n").status, 1);
    s.changeGateways(c.change);
    const Json before = endState(s);
    moto.interruptAt(0, "refuse");
    s.controller->interruptAt(0, "refuse");
    const ProgramRun r = s.run("trelmark", options, "yes\n");
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(r.err, "**Error** the road stopped on " + s.vpc + " cannot go on with its spoke: " + c.found(s) +
                         "; run rollback to undo it\n");
    EXPECT_THAT(r.out, Not(HasSubstr("Enter a value")));
    EXPECT_EQ(moto.changes()["count"], 0) << moto.changes();
    EXPECT_EQ(s.controller->changes()["count"], 0) << s.controller->changes();
    EXPECT_EQ(endState(s), before);
    for (const auto& request : s.controller->requests())
      for (const auto& [field, value] : request.fields())
        if (value == "green" || value == "green-hagw") {
          EXPECT_EQ(request.action(), "get_gateway_info") << value;
        }
  }
}

// A greenfield name that this VPC's own spoke holds (with or without its HA
// gateway) is not the road's: it stops with status 1 before any change,
// naming the gateway and the option, and the spoke stays as it was. One that
// a finished road deployed is named as that road's, with rollback as the way
// on besides another name.
TEST(DirectRoadRecord, AGreenfieldNameHeldByThisVpcsOwnSpokeStopsBeforeAnyChange) {
  DirectRoadScene s(2);
  struct Case {
    const char* name;
    std::function<void()> holder;  // makes own7 stand in the VPC
    std::function<std::string()> line;
  };
  const auto noRun = [&] {
    return "**Error** the gateway name own7 is taken by gateway own7, which stands in " + s.vpc +
           " already and which no run of the road created: choose another --spoke-gw-name\n";
  };
  const Case cases[] = {
      {"its own spoke alone",
       [&] { s.controller->addGateways({testing::spokeWithHa("own7", s.vpc, "198.51.100.77", "198.51.100.78")[0]}); },
       noRun},
      {"its own spoke with HA",
       [&] { s.controller->addGateways(testing::spokeWithHa("own7", s.vpc, "198.51.100.77", "198.51.100.78")); },
       noRun},
      // The finished road's VPC given two NAT gateways again.
      {"a finished road's spoke",
       [&] {
         const ProgramRun road = s.run("trelmark", greenfield("own7"), "yes\n");
         ASSERT_EQ(road.status, 0) << road.out << road.err;
         for (int i = 0; i < 2; ++i) {
           const Json a = s.ec2->call("AllocateAddress", Json{{"Domain", "vpc"}});
           s.ec2->call("CreateNatGateway", Json{{"SubnetId", s.nats[i].subnet}, {"AllocationId", a["AllocationId"]}});
         }
       },
       [&] {
         return "**Error** the gateway name own7 is taken by gateway own7, which stands in " + s.vpc +
                " already and which the road of run " +
                Json::parse(readFile(s.backup("road.json")))["run_id"].get<std::string>() +
                " created: run rollback to undo that road, or choose another --spoke-gw-name\n";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    s.seed();
    c.holder();
    const auto before = s.controller->gateways();
    const bool finished = pathExists(s.backup("road.json"));
    testing::MotoServer::instance().interruptAt(0, "refuse");
    s.controller->interruptAt(0, "refuse");
    const ProgramRun r = s.run("trelmark", greenfield("own7"), "yes\n");
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.line()));
    EXPECT_EQ(testing::MotoServer::instance().changes()["count"], 0);
    EXPECT_EQ(s.controller->changes()["count"], 0);
    if (!finished) {
      EXPECT_FALSE(pathExists(s.backup("exitgate")));
      EXPECT_FALSE(pathExists(s.backup("road.json")));
    }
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
  // The name looked up first may be another gateway's of the listing.
  EXPECT_THAT(r.err, ::testing::MatchesRegex(
                         "(.|\n)*\\*\\*Error\\*\\* cannot tell the VPC of gateway [a-z0-9]+: try later\n(.|\n)*"));
  EXPECT_EQ(testing::MotoServer::instance().changes()["count"], 0);
  EXPECT_EQ(s.controller->changes()["count"], 0);
  EXPECT_EQ(s.natGateways().size(), 2u);
  for (const auto& g : before) EXPECT_EQ(gateway(s, g.name)->toJson(), g.toJson());
}

// A rollback that stopped part-way (its mark in the record) is finished by
// rollback, not by the road: the rerun stops with status 1 before any change.
TEST(DirectRoadRecord, ARollbackStoppedPartWayStopsTheRoadBeforeAnyChange) {
  DirectRoadScene s(2);
  ASSERT_EQ(s.run("trelmark", {}, "no\n").status, 1);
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
