// The clean-up that the modes leaving a VPC's NAT gateways standing share,
// and the revert after it, through the built trelmark program against the
// AWS test peer and the test controller: which NAT gateways a clean-up
// deletes (only those its run made redundant) and which it leaves and names,
// the runs it takes for finished (on the folder brought up to its S3 copy),
// and the revert refused once a NAT gateway of its run is gone, with a way
// on that does something.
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

// After a finished run a clean-up deletes each NAT gateway its run made
// redundant that no route uses, and one that routes use only where a spoke
// gateway of the VPC with SNAT on carries the VPC's egress; every other one
// stays, named with the tables that use it, and so does one the operator
// added after the run, named as not the run's; the clean-up ends 0 naming
// them.
TEST_F(Cleanup, AfterAFinishedRunDeletesOnlyWhatItsRunMadeRedundant) {
  struct Case {
    std::string mode;
    Layout layout;
    Names kept;          // the NAT gateways the run kept, named with their tables
    bool added = false;  // a NAT gateway no route uses, added after the run
  };
  const std::vector<Case> cases = {
      // Keep-one deploys no spoke gateway: the merged-away NAT gateways go,
      // the one it kept per zone stays.
      {kKeepOne, Layout::TwoPerZone, {"nat0", "nat2"}, true},
      {kKeepOne, Layout::ThreeZones, {"nat0", "nat1", "nat2"}},
      // SNAT on the primary spoke gateway carries every route's traffic.
      {kNewEipTest, Layout::ThreeZones, {}},
      {kNewEip, Layout::TwoPerZone, {}, true},
      // The preparation reaches no controller; its step five added nothing
      // (every zone has a NAT gateway), and its run is still a finished one.
      {kPrepare, Layout::SharedTable, {"nat0", "nat2"}, true},
      {kPrepare, Layout::TwoPerZone, {"nat0", "nat2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode + " on " + layoutName(c.layout) + (c.added ? ", a NAT gateway added after the run" : ""));
    seedLayout(c.layout, c.mode);
    const ProgramRun r = run();
    ASSERT_EQ(r.status, 0) << all(r);
    std::map<std::string, std::vector<std::string>> tables;
    for (const auto& name : c.kept) tables[name] = tablesUsing(name);
    Names left = c.kept;
    std::string added;
    if (c.added) {
      added = testing::addPublicNat(scene_).id;
      left.insert("nat-added");
    }
    const std::string before = spokes();

    const ProgramRun clean = run({"--cleanup"});
    EXPECT_EQ(clean.status, 0) << all(clean);
    EXPECT_EQ(standing(), left);
    EXPECT_EQ(spokes(), before);
    // Keep-one's and the preparation's records name the NAT gateway each
    // kept in a zone.
    const bool keptNamed = c.mode == kKeepOne || c.mode == kPrepare;
    for (const auto& [name, used] : tables) {
      ASSERT_FALSE(used.empty()) << name;
      EXPECT_NE(all(clean).find("  NAT gateway " + nat(name).id + " left as it is (the routes of " + joined(used) +
                                " use it): " + (keptNamed ? "kept by the run in its zone" : "not this run's")),
                std::string::npos)
          << all(clean);
    }
    const std::string last = testing::lastLine(clean.out);
    EXPECT_EQ(last.rfind("cleanup done for " + scene_.vpc + ": deleted ", 0), 0u) << clean.out;
    // What the run kept, and what it never saw, are not the run's to delete.
    std::vector<std::string> kept, notTheRuns, idle;
    for (const auto& n : scene_.nats) {
      if (!left.count(n.name))
        idle.push_back(n.ip + " (" + n.allocation + ")");
      else
        (keptNamed && c.kept.count(n.name) ? kept : notTheRuns).push_back(n.id);
    }
    const auto leftAs = [&](const std::vector<std::string>& ids, const std::string& as) {
      if (ids.empty()) {
        EXPECT_EQ(last.find(as), std::string::npos) << last;
        return;
      }
      const size_t at = last.find("; left " + std::to_string(ids.size()) + " NAT gateway" + (ids.size() == 1 ? "" : "s") +
                                  " " + as + ": ");
      ASSERT_NE(at, std::string::npos) << last;
      const std::string named = last.substr(at, last.find(';', at + 1) - at);
      for (const auto& id : ids) EXPECT_NE(named.find(id), std::string::npos) << last;
    };
    leftAs(kept, "kept by the run in their zone");
    leftAs(notTheRuns, "not this run's");
    if (c.added) {
      EXPECT_NE(all(clean).find("  NAT gateway " + added + " left as it is: not this run's"), std::string::npos);
    }
    // The deleted ones' Elastic IPs stay allocated, named as idle.
    const size_t kept_at = last.find("; kept allocated and associated with nothing: the Elastic IPs ");
    if (idle.empty()) {
      EXPECT_EQ(kept_at, std::string::npos) << last;
      continue;
    }
    ASSERT_NE(kept_at, std::string::npos) << last;
    EXPECT_NE(last.find(" of the NAT gateways it deleted", kept_at), std::string::npos) << last;
    for (const auto& address : idle) EXPECT_NE(last.find(address, kept_at), std::string::npos) << last;
  }
}

// A clean-up after a run that did not finish, or whose revert the S3 copy
// holds, is refused with status 1 before its first deletion: every NAT
// gateway stands. The refusal names what is missing and a way on that the
// test follows to a clean-up that deletes: SNAT off on the mode's spoke
// gateway names the rerun that switches it on.
TEST_F(Cleanup, IsRefusedUnlessTheFolderUpToItsS3CopyRecordsAFinishedRun) {
  enum class Says { NoFinishedRun, SnatOff };
  struct Case {
    std::string name, mode;
    Layout layout;
    std::function<void()> fault;  // before the run
    bool runFails;
    bool revertedElsewhere;  // run in one folder, fetched into another, reverted in the first
    bool enable_test = false;
    Says says = Says::NoFinishedRun;
  };
  const auto failedTest = [&] { suiteResult_ = "fail"; };
  // The controller answers success and leaves SNAT off.
  const auto snatLeftOff = [&] {
    controller_.fault("enable_snat", "reply", "", 1, Json{{"return", true}, {"results", "SNAT enabled."}});
  };
  const std::vector<Case> cases = {
      {"SNAT refused", kNewEip, Layout::ThreeZones, [&] { controller_.fault("enable_snat", "refuse", "refused", 1); },
       true, false, false, Says::SnatOff},
      {"SNAT refused", kNewEip, Layout::TwoPerZone, [&] { controller_.fault("enable_snat", "refuse", "refused", 1); },
       true, false, false, Says::SnatOff},
      {"SNAT answered on and left off", kNewEip, Layout::ThreeZones, snatLeftOff, true, false, false, Says::SnatOff},
      {"SNAT answered on and left off", kNewEipTest, Layout::TwoPerZone, snatLeftOff, true, false},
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
      EXPECT_EQ(standing(), allNats());
      continue;
    }
    const ProgramRun clean = run({"--cleanup"});
    EXPECT_EQ(clean.status, 1) << all(clean);
    EXPECT_EQ(testing::lastLine(clean.out), "cleanup failed for " + scene_.vpc + ": no NAT gateway deleted");
    EXPECT_EQ(standing(), allNats());
    if (c.says == Says::SnatOff) {
      EXPECT_NE(clean.err.find("**Error** spoke gateway " + config_["vpc"]["spoke_gw_name"].get<std::string>() +
                               " of " + scene_.vpc + " has SNAT off, so --cleanup deletes no NAT gateway: "),
                std::string::npos)
          << clean.err;
      EXPECT_NE(clean.err.find("; rerun the mode to switch SNAT on: trelmark --yaml_file " + yaml_ + ", then --cleanup"),
                std::string::npos)
          << clean.err;
      // The way on: the rerun switches SNAT on, and the clean-up then goes.
      ASSERT_EQ(run().status, 0) << logs();
      EXPECT_EQ(run({"--cleanup"}).status, 0) << logs();
      EXPECT_TRUE(standing().empty());
      continue;
    }
    EXPECT_NE(clean.err.find("records no finished run of " + c.mode + " on " + scene_.vpc), std::string::npos)
        << clean.err;
    EXPECT_NE(clean.err.find("run the mode first (trelmark --yaml_file " + yaml_ + ")"), std::string::npos)
        << clean.err;
  }
}

// A revert after a clean-up (all of it, or cut short after its first
// deletion) would take down the spoke gateways that carry the VPC's egress
// (new-EIP), or stop part-way on every try at a merged-away NAT gateway it
// cannot move routes back to (keep-one, the zone preparation): it is refused
// before any change, naming the NAT gateways gone. Where the clean-up would
// still delete one of the run's, it names the clean-up, which then ends 0;
// once nothing is left for it, the refusal says the run can no longer be
// reverted, and names no clean-up that would do nothing.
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
      {kPrepare, Layout::SharedTable, false, {"nat0", "nat2"}},
      {kPrepare, Layout::TwoPerZone, true, {"nat0", "nat2"}},
  };
  const std::string denied =
      "<Response><Errors><Error><Code>UnauthorizedOperation</Code><Message>You are not authorized to perform this "
      "operation.</Message></Error></Errors><RequestID>r</RequestID></Response>";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode + " on " + layoutName(c.layout) + (c.cutShort ? ", clean-up cut short" : ""));
    seedLayout(c.layout, c.mode);
    // The NAT routes other than 0.0.0.0/0, which the preparation removes,
    // and the scene name of the NAT gateway each goes to.
    std::vector<std::pair<std::string, std::string>> removable;
    for (const auto& t : testing::motoClient("ec2")->paginate(
             "DescribeRouteTables", {{"Filters", Json::array({{{"Name", "vpc-id"}, {"Values", {scene_.vpc}}}})}},
             "RouteTables"))
      for (const auto& r : t["Routes"])
        if (r.contains("NatGatewayId") && r.value("DestinationCidrBlock", "") != "0.0.0.0/0")
          for (const auto& n : scene_.nats)
            if (n.id == r["NatGatewayId"])
              removable.push_back({r.value("DestinationCidrBlock", "") + " to @ in " + t["RouteTableId"].get<std::string>(),
                                   n.name});
    ASSERT_EQ(run().status, 0) << logs();
    if (c.cutShort) testing::MotoServer::instance().injectReply("DeleteNatGateway", 403, denied, 1, 1);
    const ProgramRun clean = run({"--cleanup"});
    ASSERT_EQ(clean.status, c.cutShort ? 1 : 0) << all(clean);
    const Names left = standing();
    ASSERT_EQ(left.size(), c.kept.size() + (c.cutShort ? scene_.nats.size() - c.kept.size() - 1 : 0u));
    if (c.cutShort) {
      EXPECT_NE(testing::lastLine(clean.out).find("rerun --cleanup once the cause is mended: trelmark --yaml_file " +
                                                  yaml_ + " --cleanup"),
                std::string::npos)
          << clean.out;
      // That line names the way on: no rerun over it.
      EXPECT_EQ(clean.err.find("--cleanup to go on"), std::string::npos) << clean.err;
    }
    // Refused before any change: AWS and the controller as they were.
    const auto refused = [&](bool cleanupLeft) {
      std::vector<std::string> gone;
      for (const auto& n : scene_.nats)
        if (!standing().count(n.name)) gone.push_back(n.id);
      ASSERT_FALSE(gone.empty());
      const Json aws = testing::awsState(scene_);
      const std::string gateways = spokes();
      const ProgramRun back = run({"--revert"});
      EXPECT_EQ(back.status, 1) << all(back);
      EXPECT_NE(back.out.find("**Error** cleanup has been done, rollback is not allowed!"), std::string::npos)
          << back.out;
      const size_t line = back.err.find("**Error** NAT gateway(s) ");
      ASSERT_NE(line, std::string::npos) << back.err;
      const std::string named = back.err.substr(line, back.err.find('\n', line) - line);
      EXPECT_NE(named.find(" that the run recorded no longer stand in " + scene_.vpc + ": "), std::string::npos)
          << named;
      const std::string goneList = named.substr(0, named.find(" that the run recorded"));
      for (const auto& id : gone) EXPECT_NE(goneList.find(id), std::string::npos) << named;
      for (const auto& name : standing()) EXPECT_EQ(goneList.find(nat(name).id), std::string::npos) << named;
      const bool spoke = c.mode == kNewEip || c.mode == kNewEipTest;
      EXPECT_NE(named.find(": " + (spoke ? spokesDown : routesStay) + "; "), std::string::npos) << named;
      // What the preparation removed stays removed, each named.
      const size_t stays =
          named.find("; the NAT routes its step 2 removed stay removed (add them again by hand where they are wanted): ");
      EXPECT_EQ(stays != std::string::npos, c.mode == kPrepare) << named;
      // Each with the NAT gateway that stands, or, for one gone, the one
      // kept in its zone (nat0 in zone a, nat2 in zone b).
      if (c.mode == kPrepare) {
        ASSERT_FALSE(removable.empty());
        for (auto [route, name] : removable) {
          const bool stands = standing().count(name);
          const std::string to = stands ? name : name == "nat1" ? "nat0" : "nat2";
          route.replace(route.find('@'), 1, nat(to).id);
          if (!stands)
            route += std::string(" (the NAT gateway kept in ") + (to == "nat0" ? "us-east-1a" : "us-east-1b") +
                     "; the one it went to no longer stands)";
          EXPECT_NE(named.find(route, stays), std::string::npos) << route;
        }
      }
      if (cleanupLeft) {
        EXPECT_NE(named.find("; finish the clean-up instead (it deletes "), std::string::npos) << named;
        const std::string wayOn = named.substr(0, stays);
        for (const auto& name : standing())
          EXPECT_EQ(wayOn.find(nat(name).id) != std::string::npos, !c.kept.count(name)) << name << ": " << named;
        EXPECT_NE(named.find("): trelmark --yaml_file " + yaml_ + " --cleanup"), std::string::npos) << named;
      } else {
        EXPECT_NE(named.find("; no NAT gateway the clean-up would delete is left, so this tool can no longer revert "
                             "this run of " +
                             c.mode + ": "),
                  std::string::npos)
            << named;
        EXPECT_EQ(named.find("--cleanup"), std::string::npos) << named;
      }
      EXPECT_EQ(testing::awsState(scene_), aws);
      EXPECT_EQ(spokes(), gateways);
    };
    refused(c.cutShort);
    if (!c.cutShort) continue;
    const std::string gateways = spokes();
    const ProgramRun finish = run({"--cleanup"});
    EXPECT_EQ(finish.status, 0) << all(finish);
    EXPECT_EQ(standing(), c.kept);
    EXPECT_EQ(spokes(), gateways);
    // No way round in a circle: the next revert says the clean-up is done.
    refused(false);
  }
}

// A NAT gateway of the run deleted and re-created on its subnet and Elastic
// IP (by hand, or by a rollback of the direct road) stands for the one the
// run recorded: the revert is not refused and ends 0, the routes on the
// re-created one.
TEST_F(Cleanup, ANatGatewayRecreatedInPlaceStandsForTheOneTheRunRecorded) {
  struct Case {
    std::string mode;
    Layout layout;
    size_t recreated;  // the scene's NAT gateway made again after the run
  };
  const std::vector<Case> cases = {
      {kNewEip, Layout::ThreeZones, 0},
      {kNewEip, Layout::TwoPerZone, 3},
      {kNewEipTest, Layout::TwoPerZone, 1},
      // A merged-away one: the revert moves its routes back onto the new one.
      {kKeepOne, Layout::TwoPerZone, 1},
      {kPrepare, Layout::SharedTable, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode + " on " + layoutName(c.layout));
    seedLayout(c.layout, c.mode);
    const auto routes = testing::natRoutes(scene_);
    ASSERT_EQ(run().status, 0) << logs();
    const std::string old = scene_.nats[c.recreated].id;
    testing::recreateInPlace(scene_, c.recreated);
    const ProgramRun back = run({"--revert"});
    EXPECT_EQ(back.status, 0) << all(back);
    EXPECT_EQ(back.out.find("rollback is not allowed"), std::string::npos) << back.out;
    EXPECT_TRUE(testing::controllerState(controller_).empty()) << spokes();
    EXPECT_EQ(standing(), allNats());
    // The routes of the recorded gateway are on the one made in its place.
    auto expected = routes;
    for (auto& [table, targets] : expected)
      if (targets.erase(old)) targets.insert(scene_.nats[c.recreated].id);
    EXPECT_EQ(testing::natRoutes(scene_), expected);
  }
}

// Modes stacked on one VPC. A mode that runs on another's record finishes,
// and both clean-ups, in either order, leave no NAT gateway that either run
// made redundant: each NAT gateway is the newest finished run's, whose
// clean-up deletes it, and a clean-up that leaves one to the other names
// that one, which ends 0 (never the other way round as well). A mode that
// cannot run on another's record is refused before any change, naming that
// one's revert.
TEST_F(Cleanup, StackedModesEachFinishAndCleanUpInEitherOrder) {
  const std::string kRetain = "replace_exitgate_retain_eip_no_tmp_exitgate";
  struct Case {
    std::string first, second;
    bool refused;  // the second run, before any change
    // The clean-ups' statuses in the order they run: the first mode's
    // first, then the second mode's first.
    std::vector<int> firstsFirst, secondsFirst;
  };
  const std::vector<Case> cases = {
      // The test mode's spoke set replaces what keep-one kept and merged
      // away: its clean-up deletes them all; keep-one's leaves them to it.
      {kKeepOne, kNewEipTest, false, {1, 0}, {0, 0}},
      // Retain-EIP deletes the NAT gateways keep-one kept: keep-one's
      // clean-up deletes the ones it merged away, whatever the order.
      {kKeepOne, kRetain, false, {0, 0}, {0, 0}},
      {kNewEipTest, kKeepOne, true, {}, {}},
      {kKeepOne, kNewEip, true, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first + " then " + c.second);
    seedLayout(Layout::TwoPerZone, c.first);
    ASSERT_EQ(run().status, 0) << logs();
    configure({c.second});
    if (c.refused) {
      const Json aws = testing::awsState(scene_);
      const std::string before = spokes();
      const ProgramRun second = run();
      EXPECT_EQ(second.status, 1) << all(second);
      EXPECT_EQ(testing::awsState(scene_), aws);
      EXPECT_EQ(spokes(), before);
      EXPECT_NE(second.err.find(testing::otherModesCommand(yaml_, c.first, " --revert")), std::string::npos)
          << second.err;
      continue;
    }
    const ProgramRun second = run();
    ASSERT_EQ(second.status, 0) << all(second);
    testing::MotoServer::instance().snapshot("stacked");
    controller_.snapshot("stacked");
    for (const bool firstsCleanupFirst : {true, false}) {
      SCOPED_TRACE(firstsCleanupFirst ? "the first mode's clean-up first" : "the second mode's clean-up first");
      testing::MotoServer::instance().restore("stacked");
      controller_.restore("stacked");
      testing::clearRunFolders(root());
      const std::vector<std::string> order = firstsCleanupFirst ? std::vector<std::string>{c.first, c.second}
                                                                : std::vector<std::string>{c.second, c.first};
      const std::vector<int>& statuses = firstsCleanupFirst ? c.firstsFirst : c.secondsFirst;
      for (size_t i = 0; i < order.size(); ++i) {
        configure({order[i]});
        const ProgramRun clean = run({"--cleanup"});
        EXPECT_EQ(clean.status, statuses[i]) << order[i] << "\n" << all(clean);
        EXPECT_EQ(clean.err.find("records no finished run of"), std::string::npos) << clean.err;
        // A clean-up left to the other names it: the one that follows.
        if (clean.status != 0 && i == 0) {
          EXPECT_NE(clean.err.find(testing::otherModesCommand(yaml_, order[1], " --cleanup")), std::string::npos)
              << clean.err;
        }
      }
      EXPECT_EQ(standing(), Names{});
    }
  }
}

}  // namespace
}  // namespace trelmark
