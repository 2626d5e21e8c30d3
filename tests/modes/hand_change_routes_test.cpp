// The reverts of the modes after an operator changed the VPC's route tables
// by hand between the run and the revert, through the built trelmark program
// against the AWS test peer (and the test controller where the mode logs in):
// a backed-up table deleted since is skipped and named, a route the run
// never changed is left as it stands, and the tables that keep the run's tag
// are named.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "emulators/controller_process.h"
#include "modes/mode_run.h"
#include "modes/scene.h"
#include "package/files.h"
#include "support/moto.h"
#include "support/test_support.h"

namespace trelmark {
namespace {

using testing::ProgramRun;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kPassword = "test-controller-password";
const std::string kTag = "Quillvane-Created-Resource";

class HandChangedRoutes : public ::testing::Test {
 protected:
  HandChangedRoutes() : controller_(std::string(TM_BINARY_DIR) + "/test_controller", certs_.path()) {}

  void seed(const testing::Scene& scene, const std::string& mode) {
    scene_ = scene;
    Json config = testing::sceneConfig(scene_, root(), mode);
    config["vpc"]["eips"] = Json::array();
    config["controller"]["controller_ip"] = controller_.address();
    yaml_ = testing::writeConfig(root() + "/mode.yaml", config);
  }
  void reset() {
    testing::MotoServer::instance().reset();
    controller_.reset();
    controller_.holdAddressesIn(testing::MotoServer::instance().endpoint());
    testing::clearRunFolders(root());
  }
  const std::string& root() const { return dir_.path(); }
  ProgramRun run(std::vector<std::string> extra = {}) {
    std::map<std::string, std::string> env = testing::peerEnvironment();
    env["TRELMARK_CONTROLLER_CA_BUNDLE"] = controller_.certs().caCert;
    env["TRELMARK_TEST_CONTROLLER_PASSWORD"] = kPassword;
    std::vector<std::string> args{"--yaml_file", yaml_};
    args.insert(args.end(), extra.begin(), extra.end());
    return testing::runProgram(testing::kTrelmarkBinary, args, root(), env);
  }
  std::string output(const ProgramRun& r) const { return r.out + r.err + testing::mainLogOf(root()); }
  aws::AwsClientPtr ec2() const { return testing::sceneClient(scene_, "ec2"); }
  Json tables(const Json& filter) const {
    Json filters = Json::array({{{"Name", "vpc-id"}, {"Values", {scene_.vpc}}}});
    if (!filter.is_null()) filters.push_back(filter);
    return ec2()->paginate("DescribeRouteTables", {{"Filters", filters}}, "RouteTables");
  }
  std::string tableNamed(const std::string& name) const {
    return tables({{"Name", "tag:Name"}, {"Values", {name}}}).at(0)["RouteTableId"];
  }
  // The operator's hand change: the table's subnets moved to a new table of
  // their own (its default route on `nat`), the table deleted. Returns the
  // new table's id.
  std::string replaceAndDelete(const std::string& table, const std::string& nat) {
    const std::string mine = ec2()->call("CreateRouteTable", {{"VpcId", scene_.vpc}})["RouteTable"]["RouteTableId"];
    ec2()->call("CreateRoute", {{"RouteTableId", mine}, {"DestinationCidrBlock", "0.0.0.0/0"}, {"NatGatewayId", nat}});
    moveSubnetsAndDelete(table, mine);
    return mine;
  }
  void moveSubnetsAndDelete(const std::string& table, const std::string& to) {
    const Json t = ec2()->call("DescribeRouteTables", {{"RouteTableIds", {table}}})["RouteTables"][0];
    for (const auto& a : t["Associations"])
      if (a.contains("SubnetId"))
        ec2()->call("ReplaceRouteTableAssociation", {{"AssociationId", a["RouteTableAssociationId"]}, {"RouteTableId", to}});
    ec2()->call("DeleteRouteTable", {{"RouteTableId", table}});
  }
  static std::string goneLine(const std::string& id, const std::string& name, const std::string& vpc,
                              const std::string& now) {
    return "route table " + id + " (" + name + ") that the run backed up no longer stands in " + vpc +
           ": its routes are not put back; its subnets are now on " + now + "\n";
  }
  // keep-one run to its end on a fresh scene of the given layout; returns the NAT routes
  // of each table as they were before the run.
  std::map<std::string, std::set<std::string>> keepOneRun(const testing::SceneSpec& spec) {
    reset();
    seed(testing::buildScene(spec), "keep_one_exitgate_per_az");
    const auto before = testing::natRoutes(scene_);
    ProgramRun r = run();
    EXPECT_EQ(r.status, 0) << output(r);
    return before;
  }
  // Two zones of two NAT gateways each; two NAT gateways of one zone in one subnet.
  static testing::SceneSpec twoZonesOfTwo() { return testing::zoned({3e9, 1e9, 2e9, 1e9}, {0, 0, 1, 1}); }
  static testing::SceneSpec twoInOneSubnet() {
    testing::SceneSpec spec = testing::zoned({3e9, 1e9, 2e9}, {0, 0, 1});
    spec.sharedSubnet = true;
    return spec;
  }

  // The ids of the VPC's tables that carry the run's tag.
  std::vector<std::string> tagged() const {
    std::vector<std::string> ids;
    for (const auto& t : tables({{"Name", "tag-key"}, {"Values", {kTag}}})) ids.push_back(t["RouteTableId"]);
    return ids;
  }

  testing::TempDir dir_, certs_;
  testing::ControllerProcess controller_;
  testing::Scene scene_;
  std::string yaml_;
};

// keep-one merged the zone's second NAT gateway into its first; the operator
// then replaced the merged gateway's table and deleted it. The revert names
// it before its first change, moves every other route back, ends 0, and
// names in its last line the table it skipped and the tables that keep the
// run's tag. Two NAT gateways in one zone, in two subnets and in one.
TEST_F(HandChangedRoutes, KeepOnesRevertSkipsAndNamesABackedUpTableDeletedSince) {
  struct Case {
    const char* name;
    testing::SceneSpec spec;
  };
  const Case cases[] = {{"two zones of two", twoZonesOfTwo()},
                        {"two NAT gateways of one zone in one subnet", twoInOneSubnet()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = keepOneRun(c.spec);

    const std::string old = tableNamed("private1");
    const std::string mine = replaceAndDelete(old, scene_.nats[1].id);
    testing::MotoServer::instance().interruptAt(0, "refuse");  // only counts
    ProgramRun back = run({"--revert"});
    EXPECT_EQ(back.status, 0) << output(back);
    const std::string line = goneLine(old, "private1", scene_.vpc, mine);
    EXPECT_THAT(output(back), HasSubstr(line));
    EXPECT_THAT(output(back), Not(HasSubstr("NotFound")));
    // Named before the first change of the revert.
    const Json ops = testing::MotoServer::instance().changes()["operations"];
    EXPECT_EQ(std::count(ops.begin(), ops.end(), Json("ReplaceRoute")), c.spec.traffic.size() == 4 ? 2 : 0)
        << ops.dump();
    // Every other table is as before the run; the operator's is left.
    auto now = testing::natRoutes(scene_);
    auto expected = before;
    expected.erase("private1");
    now.erase("");
    EXPECT_EQ(now, expected);
    EXPECT_EQ(testing::natRoutes(scene_)[""], (std::set<std::string>{scene_.nats[1].id}));
    const std::string last = testing::lastLine(back.out);
    EXPECT_THAT(last, HasSubstr("; route table " + old + " (private1) skipped: it no longer stands, its routes were "
                                "not put back"));
    const std::vector<std::string> keep = tagged();
    ASSERT_FALSE(keep.empty());
    EXPECT_THAT(last, HasSubstr(" keep" + std::string(keep.size() == 1 ? "s" : "") + " the tag " + kTag +
                                " that the run put on "));
    for (const auto& id : keep) EXPECT_THAT(last, HasSubstr(id));
  }
}

// keep-one, then the operator moved the default route of a merged gateway's
// table off the NAT gateway the run put it on. The revert still puts it back
// where it was before the run, and names it; a NAT gateway that the move
// leaves without any route is named in the last line with its address.
TEST_F(HandChangedRoutes, KeepOnesRevertNamesARouteMovedSinceTheRun) {
  struct Case {
    const char* name;
    testing::SceneSpec spec;
    size_t merged, kept;  // the merged-away NAT gateway (its table is private<merged>) and its zone's first
    bool ontoAdded;       // moved onto a NAT gateway of the operator's, which no other route uses
  };
  const Case cases[] = {{"onto a NAT gateway of the operator's", twoZonesOfTwo(), 3, 2, true},
                        {"onto another zone's NAT gateway, two of one zone in one subnet", twoInOneSubnet(), 1, 0,
                         false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = keepOneRun(c.spec);
    const std::string table = "private" + std::to_string(c.merged);
    const std::string keptId = scene_.nats[c.kept].id, mergedId = scene_.nats[c.merged].id;
    ASSERT_EQ(testing::routesTo(scene_, "0.0.0.0/0")[table], keptId);

    const testing::SceneNat to = c.ontoAdded ? testing::addPublicNat(scene_) : scene_.nats[2];
    ec2()->call("ReplaceRoute",
                {{"RouteTableId", tableNamed(table)}, {"DestinationCidrBlock", "0.0.0.0/0"}, {"NatGatewayId", to.id}});
    ProgramRun back = run({"--revert"});
    EXPECT_EQ(back.status, 0) << output(back);
    EXPECT_THAT(output(back), HasSubstr("  change route from \"0.0.0.0/0 to " + to.id + "\" to \"0.0.0.0/0 to " +
                                        mergedId + "\" in " + tableNamed(table) + "\n"));
    EXPECT_THAT(output(back), HasSubstr("  0.0.0.0/0 of " + table + " was on " + to.id + ", not on " + keptId +
                                        " where the run left it: put back on " + mergedId + " as before the run\n"));
    // Only that route was changed since.
    const std::string console = back.out + back.err;
    EXPECT_EQ(console.find(" where the run left it"), console.rfind(" where the run left it")) << console;
    EXPECT_EQ(testing::natRoutes(scene_)[table], before.at(table));
    const std::string left = "; NAT gateway " + to.id + " (" + to.ip + ") is left without any route";
    EXPECT_EQ(testing::lastLine(back.out).find(left) != std::string::npos, c.ontoAdded) << back.out;
  }
}

// The zone-affinity preparation, then two hand changes: zone b's copy of the
// shared table deleted (its subnet back on the shared table), and private0's
// default route, which the run never changed, moved to zone a's second NAT
// gateway. The revert names the copy and goes on without a request for it,
// leaves that default route where the operator put it, and puts back every
// route its steps moved or removed.
TEST_F(HandChangedRoutes, ThePreparationsRevertPutsBackOnlyWhatItsStepsChanged) {
  reset();
  seed(testing::buildAzScene({}), "prepare_exitgate_az_affinity");
  const auto before = testing::natRoutes(scene_);
  const auto defaults = testing::routesTo(scene_, "0.0.0.0/0");
  ProgramRun r = run();
  ASSERT_EQ(r.status, 0) << output(r);
  ASSERT_EQ(testing::routesTo(scene_, "0.0.0.0/0")["private0"], scene_.nats[0].id);

  const std::string shared = tableNamed("private");
  const std::string copy = tableNamed("quillvane-private-B");
  moveSubnetsAndDelete(copy, shared);
  ec2()->call("ReplaceRoute", {{"RouteTableId", tableNamed("private0")},
                               {"DestinationCidrBlock", "0.0.0.0/0"},
                               {"NatGatewayId", scene_.nats[1].id}});

  const size_t mark = testing::mainLogOf(root()).size();
  ProgramRun back = run({"--revert"});
  EXPECT_EQ(back.status, 0) << output(back);
  // Named once, before the first change.
  const std::string log = testing::mainLogOf(root()).substr(mark);
  const std::string line = goneLine(copy, "quillvane-private-B", scene_.vpc, shared);
  const size_t named = log.find(line);
  EXPECT_NE(named, std::string::npos) << log;
  EXPECT_EQ(log.find(line, named + 1), std::string::npos) << log;
  EXPECT_LT(named, log.find("change route from")) << log;
  EXPECT_THAT(output(back), Not(HasSubstr("delete clone " + copy)));
  EXPECT_THAT(output(back), Not(HasSubstr("NotFound")));
  // The operator's route stays; every other route is as before the run.
  auto nowDefaults = testing::routesTo(scene_, "0.0.0.0/0");
  EXPECT_EQ(nowDefaults["private0"], scene_.nats[1].id);
  nowDefaults["private0"] = defaults.at("private0");
  EXPECT_EQ(nowDefaults, defaults);
  auto now = testing::natRoutes(scene_);
  EXPECT_EQ(now["private0"], (std::set<std::string>{scene_.nats[0].id, scene_.nats[1].id}));
  now["private0"] = before.at("private0");
  EXPECT_EQ(now, before);
  EXPECT_THAT(testing::lastLine(back.out), HasSubstr("; route table " + copy + " ("));
}

}  // namespace
}  // namespace trelmark
