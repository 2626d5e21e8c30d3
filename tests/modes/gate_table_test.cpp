// Every command that deletes a NAT gateway, switches SNAT off or re-creates a
// NAT gateway, through the built trelmark program against the test peers,
// with an operator's hand change made by a peer right before the command's
// k-th such request, for every k its uninterrupted run reaches: the primary
// spoke gateway's Elastic IP taken off it, released, or moved onto a network
// interface of the operator's, or a route of a table the command leaves
// alone moved onto another NAT gateway. Whatever the row, the command either
// stops with nothing more changed after the hand change, or ends with status
// 1 naming each table whose egress nothing carries; it never ends with
// status 0 while a table is on nothing. What carries a table is read from
// the peers: a NAT gateway that stands, or a spoke gateway of the VPC with
// SNAT on whose address the account holds and has associated with it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "modes/replace_mode_fixture.h"

namespace trelmark {
namespace {

using testing::HandChange;
using testing::ProgramRun;

const std::string kNewEip = "replace_exitgate_with_new_eip";
const std::string kNewEipAndTest = "replace_exitgate_with_new_eip_and_test";
const std::string kRetain = "replace_exitgate_retain_eip_no_tmp_exitgate";
const std::string kKeepOne = "keep_one_exitgate_per_az";
const std::string kPrepare = "prepare_exitgate_az_affinity";
const std::string kDelete = "delete_exitgates_release_eips";
const std::string kWalk = "delete_exitgates_release_eips_multiple_account";

enum class Hand { TakeOff, Release, ToInterface, RouteMoved };

const char* handName(Hand h) {
  switch (h) {
    case Hand::TakeOff:
      return "the primary's address taken off";
    case Hand::Release:
      return "the primary's address released";
    case Hand::ToInterface:
      return "the address moved onto the operator's interface";
    case Hand::RouteMoved:
      return "a route of a table left alone moved";
  }
  return "?";
}

enum class Layout { ThreeNats, TwoPerZone, SharedTable };

struct Command {
  std::string name;  // the test's
  std::string mode;
  Layout layout = Layout::ThreeNats;
  std::vector<std::vector<std::string>> before;  // run first, each ending 0
  std::vector<std::string> args;                 // the command under test
  std::set<Hand> hands;
  bool enableTest = false;
  // A revert: a route it puts back is a change the gate guards too, and a
  // route of a table its run never changed stays as the operator left it.
  bool revert = false;
};

// The requests that each peer gates, by peer.
const std::vector<std::string> kAwsGated = {"DeleteNatGateway", "CreateNatGateway"};
const std::vector<std::string> kControllerGated = {"disable_snat", "delete_multicloud_gateway"};

const std::vector<Command> kCommands = {
    {"NewEipCleanup", kNewEip, Layout::ThreeNats, {{}}, {"--cleanup"}, {Hand::TakeOff, Hand::Release}},
    {"NewEipAndTestCleanup",
     kNewEipAndTest,
     Layout::ThreeNats,
     {{}},
     {"--cleanup"},
     {Hand::TakeOff, Hand::Release},
     true},
    {"NewEipRevert", kNewEip, Layout::ThreeNats, {{}}, {"--revert"}, {Hand::RouteMoved}, false, true},
    {"RetainRun", kRetain, Layout::ThreeNats, {}, {}, {Hand::TakeOff, Hand::Release}},
    {"RetainRerun", kRetain, Layout::ThreeNats, {{"--cmdcnt", "1"}}, {}, {Hand::TakeOff, Hand::Release}},
    {"RetainRevert", kRetain, Layout::ThreeNats, {{}}, {"--revert"}, {Hand::ToInterface}, false, true},
    {"RetainRevertOfAPart",
     kRetain,
     Layout::ThreeNats,
     {{"--cmdcnt", "1"}},
     {"--revert"},
     {Hand::ToInterface, Hand::RouteMoved},
     false,
     true},
    {"KeepOneCleanup", kKeepOne, Layout::TwoPerZone, {{}}, {"--cleanup"}, {Hand::RouteMoved}},
    {"KeepOneRevert", kKeepOne, Layout::TwoPerZone, {{}}, {"--revert"}, {Hand::RouteMoved}, false, true},
    {"PrepareCleanup", kPrepare, Layout::SharedTable, {{}}, {"--cleanup"}, {Hand::RouteMoved}},
    {"DeleteRun", kDelete, Layout::ThreeNats, {}, {}, {Hand::RouteMoved}},
    {"DeleteRerun", kDelete, Layout::ThreeNats, {{"--cmdcnt", "1"}}, {}, {Hand::RouteMoved}},
    {"DeleteRevert", kDelete, Layout::ThreeNats, {{}}, {"--revert"}, {Hand::ToInterface, Hand::RouteMoved}, false,
     true},
    {"WalkRun", kWalk, Layout::ThreeNats, {}, {}, {Hand::RouteMoved}},
    {"WalkRevert", kWalk, Layout::ThreeNats, {{}}, {"--revert"}, {Hand::ToInterface, Hand::RouteMoved}, false, true},
};

void PrintTo(const Command& c, std::ostream* os) { *os << c.name; }

// One request a peer logged: which peer, its place in that peer's log, what.
struct Logged {
  std::string peer, operation;
  size_t index;
};

class GateTable : public testing::ReplaceModeTest, public ::testing::WithParamInterface<Command> {
 protected:
  GateTable() : ReplaceModeTest(kNewEip) {}

  aws::AwsClientPtr ec2() const { return testing::checkerClient("ec2"); }

  void seedLayout(const Command& c) {
    reset();
    scene_ = c.layout == Layout::SharedTable ? testing::buildAzScene({{"a", "a", "b"}, {"a", "b"}, {}})
             : c.layout == Layout::TwoPerZone
                 ? testing::buildScene(testing::zoned({2e9, 1e9, 3e9, 4e9}, {0, 0, 1, 1}))
                 : testing::buildScene({});
    testing::MotoServer::instance().setEipQuota(12);
    configure({c.mode, c.enableTest});
    if (c.mode == kPrepare) {
      config_["vpc"]["eips"] = Json::array();
      writeConfig();
    }
    if (c.mode == kWalk) {  // the walk of one VPC
      config_ = testing::migrationConfig({scene_}, root());
      writeConfig();
    }
  }

  // Each route table of the VPC with a default route to a NAT gateway: that
  // NAT gateway, by table id.
  std::map<std::string, std::string> defaultRoutes() const {
    std::map<std::string, std::string> out;
    const Json byVpc = Json::array({{{"Name", "vpc-id"}, {"Values", {scene_.vpc}}}});
    for (const auto& t : ec2()->paginate("DescribeRouteTables", {{"Filters", byVpc}}, "RouteTables"))
      for (const auto& r : t["Routes"])
        if (r.value("DestinationCidrBlock", "") == "0.0.0.0/0" && r.contains("NatGatewayId"))
          out[t["RouteTableId"]] = r["NatGatewayId"];
    return out;
  }
  std::map<std::string, std::string> natStates() const {
    std::map<std::string, std::string> out;
    const Json byVpc = Json::array({{{"Name", "vpc-id"}, {"Values", {scene_.vpc}}}});
    for (const auto& n : ec2()->paginate("DescribeNatGateways", {{"Filter", byVpc}}, "NatGateways"))
      out[n["NatGatewayId"]] = n["State"];
    return out;
  }
  // The spoke gateways of the VPC that carry its egress: SNAT on, on an
  // address the account holds, associated with the gateway's own interface
  // (on its private IP), as AWS shows it.
  std::vector<std::string> carryingSpokes() {
    std::map<std::string, Json> addresses;
    for (const auto& a : ec2()->paginate("DescribeAddresses", Json::object(), "Addresses"))
      addresses[a["PublicIp"]] = a;
    std::vector<std::string> out;
    for (const auto& g : controller_.gateways()) {
      if (g.vpc_id != scene_.vpc || !g.snat) continue;
      const auto a = addresses.find(g.public_ip);
      if (a != addresses.end() && a->second.contains("AssociationId") &&
          a->second.value("PrivateIpAddress", "") == g.private_ip)
        out.push_back(g.name);
    }
    return out;
  }
  // Each table whose egress nothing carries, "<table> on <NAT gateway>".
  std::vector<std::string> tablesOnNothing() {
    if (!carryingSpokes().empty()) return {};
    const auto states = natStates();
    std::vector<std::string> out;
    for (const auto& [table, nat] : defaultRoutes()) {
      const auto s = states.find(nat);
      if (s == states.end() || (s->second != "available" && s->second != "pending"))
        out.push_back(table + " on " + nat);
    }
    return out;
  }
  // The primary spoke gateway of the VPC, if one stands.
  std::optional<testing::EmuGateway> primary() const {
    for (const auto& g : controller_.gateways())
      if (g.vpc_id == scene_.vpc && g.primary.empty()) return g;
    return std::nullopt;
  }

  // The scene, the folder and both peers as the command finds them.
  void take() {
    testing::MotoServer::instance().snapshot("gate");
    controller_.snapshot("gate");
    std::filesystem::remove_all(saved_.path());
    std::filesystem::create_directories(saved_.path());
    std::filesystem::copy(root(), saved_.path(), std::filesystem::copy_options::recursive);
  }
  void giveBack() {
    testing::MotoServer::instance().restore("gate");
    controller_.restore("gate");
    for (const auto& entry : std::filesystem::directory_iterator(root())) std::filesystem::remove_all(entry.path());
    std::filesystem::copy(saved_.path(), root(), std::filesystem::copy_options::recursive);
  }

  // The gated requests of the last command, in order, each peer's own.
  std::vector<Logged> gated(bool routes) const {
    std::vector<Logged> out;
    const Json aws = testing::MotoServer::instance().requests();
    for (size_t i = 0; i < aws.size(); ++i) {
      const std::string op = aws[i].value("operation", "");
      if (std::find(kAwsGated.begin(), kAwsGated.end(), op) != kAwsGated.end() || (routes && op == "ReplaceRoute"))
        out.push_back({"aws", op, i});
    }
    const auto requests = controller_.requests();
    for (size_t i = 0; i < requests.size(); ++i)
      if (std::find(kControllerGated.begin(), kControllerGated.end(), requests[i].action()) != kControllerGated.end())
        out.push_back({"controller", requests[i].action(), i});
    return out;
  }

  // The state-changing requests of either peer after the hand change, as
  // "<operation>" each: EC2 writes and the controller's changes.
  std::vector<std::string> changesAfter(const Json& made, bool byController) const {
    std::vector<std::string> out;
    const Json aws = testing::MotoServer::instance().requests();
    const size_t awsFrom = (byController ? made["made"]["request"] : made["request"]).get<size_t>() + 1;
    for (size_t i = awsFrom; i < aws.size(); ++i) {
      const std::string op = aws[i].value("operation", "");
      if (aws[i].value("service", "") == "ec2" && op.rfind("Describe", 0) != 0) out.push_back(op);
    }
    const auto requests = controller_.requests();
    const double at = (byController ? made["made"]["time"] : made["time"]).get<double>();
    for (size_t i = 0; i < requests.size(); ++i) {
      const bool after = byController ? i > made["request"].get<size_t>() : requests[i].time > at;
      if (after && testing::ControllerEmulator::isStateChanging(requests[i].action()))
        out.push_back(requests[i].action());
    }
    return out;
  }

  testing::TempDir saved_;
};

TEST_P(GateTable, StopsAtTheGateOrNamesWhatCarriesNothing) {
  const Command& c = GetParam();
  seedLayout(c);
  const auto seeded = defaultRoutes();
  for (const auto& args : c.before) {
    const ProgramRun first = run(args);
    ASSERT_EQ(first.status, 0) << first.out << first.err;
  }
  const auto found = defaultRoutes();
  const auto primaryBefore = primary();
  take();

  // The uninterrupted command: what it sends and what it relies on.
  const ProgramRun calibration = run(c.args);
  ASSERT_EQ(calibration.status, 0) << calibration.out << calibration.err;
  ASSERT_TRUE(tablesOnNothing().empty()) << calibration.out;
  const std::vector<Logged> requests = gated(c.revert);
  ASSERT_FALSE(requests.empty()) << "the command sends none of the gated requests";
  const auto primaryAfter = primary();
  std::string address, lastDeleted;
  if (primaryBefore) address = primaryBefore->public_ip;
  else if (primaryAfter) address = primaryAfter->public_ip;
  const Json aws = testing::MotoServer::instance().requests();
  for (const auto& r : requests) {
    const Json& params = aws[r.index]["params"];
    if (r.operation == "DeleteNatGateway") lastDeleted = params.value("NatGatewayId", "");
    if (r.operation == "CreateNatGateway" && address.empty())
      for (const auto& nat : scene_.nats)
        if (nat.allocation == params.value("AllocationId", "")) address = nat.ip;
  }
  // The route moved: of a table the run left alone onto another NAT gateway
  // that stands (a revert), else of a table on another NAT gateway onto the
  // one the command deletes last.
  std::string table, target;
  giveBack();
  const auto standing = natStates();
  for (const auto& [t, nat] : found) {
    if (c.revert) {
      if (seeded.count(t) == 0 || seeded.at(t) != nat) continue;
      for (const auto& [other, state] : standing)
        if (other != nat && state == "available") target = other;
    } else if (nat != lastDeleted && !lastDeleted.empty()) {
      target = lastDeleted;
    }
    if (!target.empty()) {
      table = t;
      break;
    }
  }

  size_t rows = 0;
  for (const Hand hand : c.hands) {
    HandChange change;
    if (hand == Hand::RouteMoved) {
      if (table.empty()) continue;
      change = HandChange::route(table, "0.0.0.0/0", target);
    } else {
      if (address.empty()) continue;
      change = hand == Hand::TakeOff   ? HandChange::takeOff(address)
               : hand == Hand::Release ? HandChange::release(address)
                                       : HandChange::toInterface(address, scene_.vpc);
    }
    std::map<std::string, int> kth;
    for (const auto& r : requests) {
      if (r.operation == "ReplaceRoute" && hand != Hand::RouteMoved) continue;
      const int k = ++kth[r.peer + r.operation];
      SCOPED_TRACE(std::string(handName(hand)) + " before " + r.operation + " #" + std::to_string(k));
      giveBack();
      const bool byController = r.peer == "controller";
      if (byController)
        controller_.handChangeAt(r.operation, k, change.change);
      else
        testing::MotoServer::instance().handChangeAt(r.operation, k, change);
      const ProgramRun command = run(c.args);
      ++rows;
      const std::string said = command.out + command.err;
      const Json made = byController ? controller_.handChanges() : testing::MotoServer::instance().handChanges();
      if (made.empty()) continue;  // it stopped before that request: nothing to hold it to
      const bool done = byController ? made[0]["made"].value("done", false) : made[0].value("done", false);
      if (!done) continue;  // the state allowed no such change then (an address a NAT gateway holds)
      const auto onNothing = tablesOnNothing();
      const auto after = changesAfter(made[0], byController);
      if (command.status == 0) {
        EXPECT_TRUE(onNothing.empty()) << "ends 0 with tables on nothing: " << ::testing::PrintToString(onNothing)
                                       << "\n" << said;
      } else {
        EXPECT_EQ(command.status, 1) << said;
        if (!after.empty())
          for (const auto& t : onNothing)
            EXPECT_NE(said.find(t.substr(0, t.find(' '))), std::string::npos)
                << "changed " << ::testing::PrintToString(after) << " after the hand change, and names no "
                << t << ":\n" << said;
      }
      if (hand == Hand::RouteMoved && c.revert)
        EXPECT_EQ(defaultRoutes()[table], target) << "a route the run never changed is put back:\n" << said;
    }
  }
  EXPECT_GT(rows, 0u) << "no row: no address or table to change by hand";
  RecordProperty("rows", static_cast<int>(rows));
}

INSTANTIATE_TEST_SUITE_P(Commands, GateTable, ::testing::ValuesIn(kCommands),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace trelmark
