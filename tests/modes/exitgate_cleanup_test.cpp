// The clean-up that the modes leaving a VPC's NAT gateways standing share,
// and the revert after it, through the built trelmark program against the
// AWS test peer and the test controller: which NAT gateways a clean-up
// deletes and which it leaves and names, the runs it takes for finished (on
// the folder brought up to its S3 copy), and the revert refused once a NAT
// gateway of its run is gone.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include "modes/replace_mode_fixture.h"
#include "package/values.h"

namespace trelmark {
namespace {

using testing::ProgramRun;
using Names = std::set<std::string>;

const std::string kNewEip = "replace_exitgate_with_new_eip";
const std::string kNewEipTest = "replace_exitgate_with_new_eip_and_test";
const std::string kKeepOne = "keep_one_exitgate_per_az";
const std::string kPrepare = "prepare_exitgate_az_affinity";

// The VPC layouts: three NAT gateways in three zones, each with a private
// table of its own; four in two zones (two each); and, for the zone
// preparation, two NAT gateways in zone a and one in zone b, a table shared
// by both zones on the second, and no zone without a NAT gateway.
enum class Layout { ThreeZones, TwoPerZone, SharedTable };

const char* layoutName(Layout l) {
  return l == Layout::ThreeZones ? "three zones" : l == Layout::TwoPerZone ? "two per zone" : "shared table";
}

class Cleanup : public testing::ReplaceModeTest {
 protected:
  Cleanup() : ReplaceModeTest(kNewEipTest) {}

  void seedLayout(Layout layout, const std::string& mode, bool enable_test = false) {
    reset();
    if (layout == Layout::SharedTable) {
      scene_ = testing::buildAzScene({{"a", "a", "b"}, {"a", "b"}, {}});
    } else {
      scene_ = testing::buildScene(layout == Layout::ThreeZones ? testing::SceneSpec{{3e9, 1e9, 2e9}}
                                                                : testing::zoned({2e9, 1e9, 3e9, 4e9}, {0, 0, 1, 1}));
    }
    // A spoke gateway beside each NAT gateway, on an address of its own.
    testing::MotoServer::instance().setEipQuota(12);
    configure({mode, enable_test});
    if (mode == kPrepare) {
      config_["vpc"]["eips"] = Json::array();
      writeConfig();
    }
  }
  // The scene's NAT gateways that stand (available), by scene name.
  Names standing() const {
    const Json filters =
        Json::array({{{"Name", "vpc-id"}, {"Values", {scene_.vpc}}}, {{"Name", "state"}, {"Values", {"available"}}}});
    Names out;
    for (const auto& g :
         testing::motoClient("ec2")->paginate("DescribeNatGateways", {{"Filter", filters}}, "NatGateways"))
      for (const auto& nat : scene_.nats)
        if (nat.id == g["NatGatewayId"]) out.insert(nat.name);
    return out;
  }
  Names allNats() const {
    Names out;
    for (const auto& nat : scene_.nats) out.insert(nat.name);
    return out;
  }
  const testing::SceneNat& nat(const std::string& name) const {
    return *std::find_if(scene_.nats.begin(), scene_.nats.end(), [&](const auto& n) { return n.name == name; });
  }
  // The route tables whose routes use the NAT gateway now, by id.
  std::vector<std::string> tablesUsing(const std::string& name) const {
    const Json filters = Json::array({{{"Name", "vpc-id"}, {"Values", {scene_.vpc}}},
                                      {{"Name", "route.nat-gateway-id"}, {"Values", {nat(name).id}}}});
    std::vector<std::string> out;
    for (const auto& t :
         testing::motoClient("ec2")->paginate("DescribeRouteTables", {{"Filters", filters}}, "RouteTables"))
      out.push_back(t["RouteTableId"]);
    return out;
  }
  std::string all(const ProgramRun& r) const { return r.out + r.err + logs(); }
  std::string spokes() { return testing::controllerState(controller_).dump(); }
};

// After a finished run a clean-up deletes each NAT gateway that no route
// uses, and one that routes use only where a spoke gateway of the VPC with
// SNAT on carries the VPC's egress; every other one stays, named with the
// tables that use it, and the clean-up ends 0 naming both.
TEST_F(Cleanup, AfterAFinishedRunDeletesOnlyWhatNothingNeeds) {
  struct Case {
    std::string mode;
    Layout layout;
    Names kept;  // the NAT gateways left, named with their tables
  };
  const std::vector<Case> cases = {
      // Keep-one deploys no spoke gateway: the merged-away NAT gateways go,
      // one per zone stays.
      {kKeepOne, Layout::TwoPerZone, {"nat0", "nat2"}},
      {kKeepOne, Layout::ThreeZones, {"nat0", "nat1", "nat2"}},
      // SNAT on the primary spoke gateway carries every route's traffic.
      {kNewEipTest, Layout::ThreeZones, {}},
      {kNewEip, Layout::TwoPerZone, {}},
      // The preparation reaches no controller; its step five added nothing
      // (every zone has a NAT gateway), and its run is still a finished one.
      {kPrepare, Layout::SharedTable, {"nat0", "nat2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode + " on " + layoutName(c.layout));
    seedLayout(c.layout, c.mode);
    const ProgramRun r = run();
    ASSERT_EQ(r.status, 0) << all(r);
    std::map<std::string, std::vector<std::string>> tables;
    for (const auto& name : c.kept) tables[name] = tablesUsing(name);
    const std::string before = spokes();

    const ProgramRun clean = run({"--cleanup"});
    EXPECT_EQ(clean.status, 0) << all(clean);
    EXPECT_EQ(standing(), c.kept);
    EXPECT_EQ(spokes(), before);
    for (const auto& [name, used] : tables) {
      ASSERT_FALSE(used.empty()) << name;
      EXPECT_NE(clean.err.find("  NAT gateway " + nat(name).id + " left as it is (the routes of " + joined(used) +
                               " use it): "),
                std::string::npos)
          << clean.err;
    }
    EXPECT_EQ(testing::lastLine(clean.out).rfind("cleanup done for " + scene_.vpc + ": deleted ", 0), 0u) << clean.out;
    EXPECT_EQ(clean.out.find("left ") != std::string::npos, !c.kept.empty()) << clean.out;
  }
}

// A clean-up after a run that did not finish, or whose revert the S3 copy
// holds, is refused with status 1 before its first deletion: every NAT
// gateway stands.
TEST_F(Cleanup, IsRefusedUnlessTheFolderUpToItsS3CopyRecordsAFinishedRun) {
  struct Case {
    std::string name, mode;
    Layout layout;
    std::function<void()> fault;  // before the run
    bool runFails;
    bool revertedElsewhere;  // run in one folder, fetched into another, reverted in the first
    bool enable_test = false;
  };
  const auto failedTest = [&] { suiteResult_ = "fail"; };
  const std::vector<Case> cases = {
      {"SNAT refused", kNewEip, Layout::ThreeZones, [&] { controller_.fault("enable_snat", "refuse", "refused", 1); },
       true, false},
      {"SNAT refused", kNewEip, Layout::TwoPerZone, [&] { controller_.fault("enable_snat", "refuse", "refused", 1); },
       true, false},
      {"failed test step", kNewEipTest, Layout::ThreeZones, failedTest, true, false, true},
      // The failed test's undo cannot switch SNAT off: its record stays, and
      // the run still did not finish.
      {"failed test step, SNAT left on", kNewEipTest, Layout::TwoPerZone,
       [&] {
         failedTest();
         controller_.fault("disable_snat", "refuse", "refused", 1);
       },
       true, false, true},
      {"reverted elsewhere", kNewEipTest, Layout::TwoPerZone, [] {}, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + ", " + c.mode + " on " + layoutName(c.layout));
    seedLayout(c.layout, c.mode, c.enable_test);
    c.fault();
    const ProgramRun r = run();
    ASSERT_EQ(r.status, c.runFails ? 1 : 0) << all(r);
    suiteResult_ = "pass";
    if (c.revertedElsewhere) {
      // Folder B holds the finished run, fetched from the S3 copy; the run's
      // own folder A then reverts it and uploads.
      const std::string other = root() + "/other";
      std::filesystem::create_directories(other);
      Json config = config_;
      config["backup"]["backup_folder"] = other + "/backups";
      const std::string yamlB = testing::writeConfig(other + "/mode.yaml", config);
      const auto runB = [&](std::vector<std::string> extra) {
        std::vector<std::string> args{"--yaml_file", yamlB};
        args.insert(args.end(), extra.begin(), extra.end());
        return testing::runProgram(testing::kTrelmarkBinary, args, root(), env());
      };
      ASSERT_EQ(runB({"--s3_download_only"}).status, 0);
      ASSERT_EQ(run({"--revert"}).status, 0) << logs();
      const ProgramRun clean = runB({"--cleanup"});
      EXPECT_EQ(clean.status, 1) << clean.out << clean.err;
      EXPECT_NE(clean.err.find("records no finished run of " + c.mode + " on " + scene_.vpc), std::string::npos)
          << clean.err;
    } else {
      const ProgramRun clean = run({"--cleanup"});
      EXPECT_EQ(clean.status, 1) << all(clean);
      EXPECT_NE(clean.err.find("records no finished run of " + c.mode + " on " + scene_.vpc), std::string::npos)
          << clean.err;
      EXPECT_EQ(testing::lastLine(clean.out), "cleanup failed for " + scene_.vpc + ": no NAT gateway deleted");
    }
    EXPECT_EQ(standing(), allNats());
  }
}

// A revert after a clean-up (all of it, or cut short after its first
// deletion) would take down the spoke gateways that carry the VPC's egress
// (new-EIP), or stop part-way on every try at a merged-away NAT gateway it
// cannot move routes back to (keep-one): it is refused before any change,
// naming the NAT gateways gone, and the way on it names (finishing the
// clean-up) ends 0.
TEST_F(Cleanup, ARevertAfterACleanupIsRefusedNamingTheNatGatewaysGone) {
  struct Case {
    std::string mode;
    Layout layout;
    bool cutShort;  // every DeleteNatGateway after the first refused (403)
    Names kept;     // what stands once the clean-up is finished
  };
  const std::string spokesDown = "the spoke gateways carry its egress now, and the revert would take them down";
  const std::string routesStay =
      "their routes stay on the NAT gateway kept in their zone, and the revert cannot move them back";
  const std::vector<Case> cases = {
      {kNewEipTest, Layout::ThreeZones, false, {}},
      {kNewEipTest, Layout::TwoPerZone, true, {}},
      {kNewEip, Layout::ThreeZones, true, {}},
      {kNewEip, Layout::TwoPerZone, false, {}},
      {kKeepOne, Layout::TwoPerZone, true, {"nat0", "nat2"}},
      {kKeepOne, Layout::SharedTable, false, {"nat0", "nat2"}},
  };
  const std::string denied =
      "<Response><Errors><Error><Code>UnauthorizedOperation</Code><Message>You are not authorized to perform this "
      "operation.</Message></Error></Errors><RequestID>r</RequestID></Response>";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode + " on " + layoutName(c.layout) + (c.cutShort ? ", clean-up cut short" : ""));
    seedLayout(c.layout, c.mode);
    ASSERT_EQ(run().status, 0) << logs();
    if (c.cutShort) testing::MotoServer::instance().injectReply("DeleteNatGateway", 403, denied, 1, 1);
    const ProgramRun clean = run({"--cleanup"});
    ASSERT_EQ(clean.status, c.cutShort ? 1 : 0) << all(clean);
    const Names left = standing();
    ASSERT_EQ(left.size(), c.kept.size() + (c.cutShort ? scene_.nats.size() - c.kept.size() - 1 : 0u));
    if (c.cutShort) {
      EXPECT_NE(testing::lastLine(clean.out).find("rerun --cleanup once the cause is mended"), std::string::npos)
          << clean.out;
    }
    std::vector<std::string> gone;
    for (const auto& n : scene_.nats)
      if (!left.count(n.name)) gone.push_back(n.id);
    ASSERT_FALSE(gone.empty());
    const std::string gateways = spokes();
    std::map<std::string, std::vector<std::string>> routes;
    for (const auto& name : left) routes[name] = tablesUsing(name);

    const ProgramRun back = run({"--revert"});
    EXPECT_EQ(back.status, 1) << all(back);
    EXPECT_NE(back.out.find("**Error** cleanup has been done, rollback is not allowed!"), std::string::npos)
        << back.out;
    const size_t line = back.err.find("**Error** NAT gateway(s) ");
    ASSERT_NE(line, std::string::npos) << back.err;
    const std::string named = back.err.substr(line, back.err.find('\n', line) - line);
    EXPECT_NE(named.find(" that the run recorded no longer stand in " + scene_.vpc + ": "), std::string::npos) << named;
    for (const auto& id : gone) EXPECT_NE(named.find(id), std::string::npos) << named;
    for (const auto& name : left) EXPECT_EQ(named.find(nat(name).id), std::string::npos) << named;
    EXPECT_NE(named.find(": " + (c.mode == kKeepOne ? routesStay : spokesDown) +
                         "; finish the clean-up instead: trelmark --yaml_file <its configuration> --cleanup"),
              std::string::npos)
        << named;
    EXPECT_EQ(spokes(), gateways);
    EXPECT_EQ(standing(), left);
    for (const auto& [name, used] : routes) EXPECT_EQ(tablesUsing(name), used) << name;

    const ProgramRun finish = run({"--cleanup"});
    EXPECT_EQ(finish.status, 0) << all(finish);
    EXPECT_EQ(standing(), c.kept);
    EXPECT_EQ(spokes(), gateways);
  }
}

}  // namespace
}  // namespace trelmark
