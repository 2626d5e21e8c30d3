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
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "modes/replace_mode_fixture.h"
#include "programs/direct_road_scene.h"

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

// What the rows read from the peers about one VPC.
class Peers {
 public:
  Peers(std::string vpc, testing::ControllerProcess& controller) : vpc_(std::move(vpc)), controller_(controller) {}

  // Each route table of the VPC with a default route to a NAT gateway: that
  // NAT gateway, by table id.
  std::map<std::string, std::string> defaultRoutes() const {
    std::map<std::string, std::string> out;
    for (const auto& t : ec2()->paginate("DescribeRouteTables", {{"Filters", byVpc()}}, "RouteTables"))
      for (const auto& r : t["Routes"])
        if (r.value("DestinationCidrBlock", "") == "0.0.0.0/0" && r.contains("NatGatewayId"))
          out[t["RouteTableId"]] = r["NatGatewayId"];
    return out;
  }
  std::map<std::string, std::string> natStates() const {
    std::map<std::string, std::string> out;
    for (const auto& n : ec2()->paginate("DescribeNatGateways", {{"Filter", byVpc()}}, "NatGateways"))
      out[n["NatGatewayId"]] = n["State"];
    return out;
  }
  // Public IP by allocation id, of the addresses the account holds.
  std::map<std::string, std::string> addresses() const {
    std::map<std::string, std::string> out;
    for (const auto& a : ec2()->paginate("DescribeAddresses", Json::object(), "Addresses"))
      out[a["AllocationId"]] = a["PublicIp"];
    return out;
  }
  // Whether a spoke gateway of the VPC carries its egress: SNAT on, on an
  // address the account holds, associated with the gateway's own interface
  // (on its private IP), as AWS shows it.
  bool spokeCarries() const {
    std::map<std::string, Json> held;
    for (const auto& a : ec2()->paginate("DescribeAddresses", Json::object(), "Addresses")) held[a["PublicIp"]] = a;
    for (const auto& g : controller_.gateways()) {
      if (g.vpc_id != vpc_ || !g.snat) continue;
      const auto a = held.find(g.public_ip);
      if (a != held.end() && a->second.contains("AssociationId") &&
          a->second.value("PrivateIpAddress", "") == g.private_ip)
        return true;
    }
    return false;
  }
  // Each table whose egress nothing carries, "<table> on <NAT gateway>".
  std::vector<std::string> tablesOnNothing() const {
    if (spokeCarries()) return {};
    const auto states = natStates();
    std::vector<std::string> out;
    for (const auto& [table, nat] : defaultRoutes()) {
      const auto s = states.find(nat);
      if (s == states.end() || (s->second != "available" && s->second != "pending")) out.push_back(table + " on " + nat);
    }
    return out;
  }
  testing::ControllerProcess& controller() const { return controller_; }
  // The primary spoke gateway of the VPC, if one stands.
  std::optional<testing::EmuGateway> primary() const {
    for (const auto& g : controller_.gateways())
      if (g.vpc_id == vpc_ && g.primary.empty()) return g;
    return std::nullopt;
  }

  // The gated requests of the last command, each peer's in order; with
  // `routes`, the routes it replaced too.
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

  // The state-changing requests of either peer after the hand change `made`
  // (as handChanges() of the peer that made it logs it): EC2 writes and the
  // controller's changes.
  std::vector<std::string> changesAfter(const Json& made, bool byController) const {
    std::vector<std::string> out;
    const Json aws = testing::MotoServer::instance().requests();
    const Json& record = byController ? made["made"] : made;
    for (size_t i = record["request"].get<size_t>() + 1; i < aws.size(); ++i) {
      const std::string op = aws[i].value("operation", "");
      if (aws[i].value("service", "") == "ec2" && op.rfind("Describe", 0) != 0) out.push_back(op);
    }
    const auto requests = controller_.requests();
    for (size_t i = 0; i < requests.size(); ++i) {
      const bool after = byController ? i > made["request"].get<size_t>() : requests[i].time > record["time"].get<double>();
      if (after && testing::ControllerEmulator::isStateChanging(requests[i].action()))
        out.push_back(requests[i].action());
    }
    return out;
  }

 private:
  static aws::AwsClientPtr ec2() { return testing::checkerClient("ec2"); }
  Json byVpc() const { return Json::array({{{"Name", "vpc-id"}, {"Values", {vpc_}}}}); }

  std::string vpc_;
  testing::ControllerProcess& controller_;
};

// One command's table: the hand changes that matter for it, and how to run
// it from where it starts.
struct Table {
  std::set<Hand> hands;
  bool revert = false;
  std::function<ProgramRun()> command;
  // Both peers and the folders given back as the command found them.
  std::function<void()> giveBack;
  // Each table's default route as seeded, before the runs the command
  // follows; those that kept it are the tables the runs left alone.
  std::map<std::string, std::string> seeded;
};

// Runs the command once uninterrupted, then once per row; every row must
// stop with nothing more changed after its hand change, or end 1 naming each
// table on nothing, and never end 0 with a table on nothing.
void checkTable(const Peers& peers, const std::string& vpc, const Table& t) {
  t.giveBack();
  const auto found = peers.defaultRoutes();
  const auto standing = peers.natStates();
  const auto held = peers.addresses();
  const auto primaryBefore = peers.primary();

  const ProgramRun calibration = t.command();
  ASSERT_EQ(calibration.status, 0) << calibration.out << calibration.err;
  ASSERT_TRUE(peers.tablesOnNothing().empty()) << calibration.out;
  const std::vector<Logged> requests = peers.gated(t.revert);
  ASSERT_FALSE(requests.empty()) << "the command sends none of the gated requests:\n" << calibration.out;
  // The addresses: the primary spoke gateway's, and the first a NAT gateway
  // is re-created on (the primary's where none is).
  const auto primaryAfter = peers.primary();
  const std::string spokeAddress =
      primaryBefore ? primaryBefore->public_ip : primaryAfter ? primaryAfter->public_ip : "";
  std::string address, lastDeleted;
  const Json aws = testing::MotoServer::instance().requests();
  for (const auto& r : requests) {
    if (r.peer != "aws") continue;
    const Json& params = aws[r.index]["params"];
    if (r.operation == "DeleteNatGateway") lastDeleted = params.value("NatGatewayId", "");
    const auto ip = held.find(params.value("AllocationId", ""));
    if (r.operation == "CreateNatGateway" && address.empty() && ip != held.end()) address = ip->second;
  }
  if (address.empty()) address = spokeAddress;
  // The route moved: in a revert, of a table the runs left alone onto
  // another NAT gateway that stands; else of a table on another NAT gateway
  // onto the one the command deletes last.
  std::string table, target;
  for (const auto& [candidate, nat] : found) {
    if (t.revert) {
      if (t.seeded.count(candidate) == 0 || t.seeded.at(candidate) != nat) continue;
      for (const auto& [other, state] : standing)
        if (other != nat && state == "available") target = other;
    } else if (!lastDeleted.empty() && nat != lastDeleted) {
      target = lastDeleted;
    }
    if (!target.empty()) {
      table = candidate;
      break;
    }
  }

  size_t rows = 0;
  for (const Hand hand : t.hands) {
    HandChange change;
    if (hand == Hand::RouteMoved) {
      if (table.empty()) continue;
      change = HandChange::route(table, "0.0.0.0/0", target);
    } else if (hand == Hand::ToInterface) {
      if (address.empty()) continue;
      change = HandChange::toInterface(address, vpc);
    } else {
      if (spokeAddress.empty()) continue;
      change = hand == Hand::TakeOff ? HandChange::takeOff(spokeAddress) : HandChange::release(spokeAddress);
    }
    std::map<std::string, int> kth;
    for (const auto& r : requests) {
      if (r.operation == "ReplaceRoute" && hand != Hand::RouteMoved) continue;
      const int k = ++kth[r.peer + r.operation];
      SCOPED_TRACE(std::string(handName(hand)) + " before " + r.operation + " #" + std::to_string(k));
      t.giveBack();
      const bool byController = r.peer == "controller";
      if (byController)
        peers.controller().handChangeAt(r.operation, k, change.change);
      else
        testing::MotoServer::instance().handChangeAt(r.operation, k, change);
      const ProgramRun command = t.command();
      ++rows;
      const std::string said = command.out + command.err;
      const Json made = byController ? peers.controller().handChanges() : testing::MotoServer::instance().handChanges();
      if (made.empty()) continue;  // it stopped before that request: nothing to hold it to
      const Json& record = byController ? made[0]["made"] : made[0];
      if (!record.value("done", false)) continue;  // the state allowed no such change then
      const auto onNothing = peers.tablesOnNothing();
      const auto after = peers.changesAfter(made[0], byController);
      if (command.status == 0) {
        EXPECT_TRUE(onNothing.empty()) << "ends 0 with tables on nothing: " << ::testing::PrintToString(onNothing)
                                       << "\n"
                                       << said;
      } else {
        EXPECT_EQ(command.status, 1) << said;
        if (!after.empty()) {
          for (const auto& on : onNothing) {
            EXPECT_NE(said.find(on.substr(0, on.find(' '))), std::string::npos)
                << "changed " << ::testing::PrintToString(after) << " after the hand change, and names no " << on
                << ":\n"
                << said;
          }
        }
      }
      if (hand == Hand::RouteMoved && t.revert) {
        EXPECT_EQ(peers.defaultRoutes()[table], target) << "a route the run never changed is put back:\n" << said;
      }
    }
  }
  EXPECT_GT(rows, 0u) << "no row: no address or table to change by hand";
  ::testing::Test::RecordProperty("rows", static_cast<int>(rows));
}

class GateTable : public testing::ReplaceModeTest, public ::testing::WithParamInterface<Command> {
 protected:
  GateTable() : ReplaceModeTest(kNewEip) {}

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

  // The scene, the folder and both peers as the command finds them.
  void take() {
    testing::MotoServer::instance().snapshot("gate");
    controller_.snapshot("gate");
    std::filesystem::copy(root(), saved_.path(), std::filesystem::copy_options::recursive);
  }
  void giveBack() {
    testing::MotoServer::instance().restore("gate");
    controller_.restore("gate");
    for (const auto& entry : std::filesystem::directory_iterator(root())) std::filesystem::remove_all(entry.path());
    std::filesystem::copy(saved_.path(), root(), std::filesystem::copy_options::recursive);
  }

  testing::TempDir saved_;
};

TEST_P(GateTable, StopsAtTheGateOrNamesWhatCarriesNothing) {
  const Command& c = GetParam();
  seedLayout(c);
  Peers peers(scene_.vpc, controller_);
  Table t{c.hands, c.revert, [&] { return run(c.args); }, [&] { giveBack(); }, peers.defaultRoutes()};
  for (const auto& args : c.before) {
    const ProgramRun first = run(args);
    ASSERT_EQ(first.status, 0) << first.out << first.err;
  }
  take();
  checkTable(peers, scene_.vpc, t);
}

INSTANTIATE_TEST_SUITE_P(Commands, GateTable, ::testing::ValuesIn(kCommands),
                         [](const auto& info) { return info.param.name; });

// The direct road (greenfield: a spoke gateway of its own) and `rollback`
// after it.
struct Road {
  std::string name;
  bool rollback;
  std::set<Hand> hands;
};

void PrintTo(const Road& r, std::ostream* os) { *os << r.name; }

class RoadGateTable : public ::testing::TestWithParam<Road> {};

TEST_P(RoadGateTable, StopsAtTheGateOrNamesWhatCarriesNothing) {
  const Road& r = GetParam();
  testing::DirectRoadScene s(3, false);
  Peers peers(s.vpc, *s.controller);
  const auto seeded = peers.defaultRoutes();
  const auto road = [&] { return s.run("trelmark", testing::kGreenfield, "yes\n"); };
  if (r.rollback) {
    const ProgramRun first = road();
    ASSERT_EQ(first.status, 0) << first.out << first.err;
  }
  testing::TempDir saved;
  testing::MotoServer::instance().snapshot("road-gate");
  s.controller->snapshot("road-gate");
  if (pathExists(s.dir.file("backups")))
    std::filesystem::copy(s.dir.file("backups"), saved.file("backups"), std::filesystem::copy_options::recursive);
  const auto giveBack = [&] {
    testing::MotoServer::instance().restore("road-gate");
    s.controller->restore("road-gate");
    std::filesystem::remove_all(s.dir.file("backups"));
    if (pathExists(saved.file("backups")))
      std::filesystem::copy(saved.file("backups"), s.dir.file("backups"), std::filesystem::copy_options::recursive);
  };
  const auto command = [&] { return r.rollback ? s.run("rollback", {}) : road(); };
  checkTable(peers, s.vpc, Table{r.hands, r.rollback, command, giveBack, seeded});
}

INSTANTIATE_TEST_SUITE_P(Roads, RoadGateTable,
                         ::testing::Values(Road{"Road", false, {Hand::TakeOff, Hand::Release}},
                                           Road{"Rollback", true, {Hand::ToInterface, Hand::RouteMoved}}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace trelmark
