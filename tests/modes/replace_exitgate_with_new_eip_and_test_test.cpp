// The replace-with-new-EIP-and-test mode through the built trelmark program
// against the AWS test peer and the test controller: a spoke gateway beside
// each NAT gateway on a new Elastic IP, SNAT on the primary, the connectivity
// test; a failed step and its undo, resume, the stop on a shifted history,
// revert and dry run.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>

#include "modes/replace_mode_fixture.h"

namespace trelmark {
namespace {

using testing::ProgramRun;
using History = std::vector<std::string>;

const std::string kMode = "replace_exitgate_with_new_eip_and_test";
const History kWholeRun{"*HsSpokeCreateMemento", "HsSpokeCreateMemento", "*SnatEnableMemento"};

class NewEipAndTest : public testing::ReplaceModeTest {
 protected:
  NewEipAndTest() : ReplaceModeTest(kMode) {}

  // Two NAT gateways: the AWS peer's quota of five Elastic IPs leaves room
  // for two new ones.
  void seedTwo(bool enable_test = true) { seed(testing::SceneSpec{{3e9, 1e9}}, {kMode, enable_test}); }

  // The state-changing controller requests since the first `from`.
  std::vector<std::string> changesSince(size_t from) {
    std::vector<std::string> out;
    const auto actions = controller_.actions();
    for (size_t i = from; i < actions.size(); ++i)
      if (testing::ControllerEmulator::isStateChanging(actions[i])) out.push_back(actions[i]);
    return out;
  }
  size_t requestCount() { return controller_.actions().size(); }
  size_t count(const std::vector<std::string>& actions, const std::string& action) {
    return static_cast<size_t>(std::count(actions.begin(), actions.end(), action));
  }
  // The S3 copy of a file of the VPC folder.
  std::string mirrored(const std::string& name) {
    const std::string key =
        std::filesystem::relative(folder(), root() + "/backups").string() + "/" + name, file = root() + "/.mirrored";
    testing::motoClient("s3")->getObjectToFile(scene_.bucket, key, file);
    const std::string text = readFile(file);
    std::filesystem::remove(file);
    return text;
  }
  // Everything a run may change: AWS, the controller's gateways, the VPC
  // folder and its S3 mirror.
  Json everything() {
    return Json{{"aws", testing::awsState(scene_)},
                {"controller", testing::controllerState(controller_)},
                {"store", testing::storeState(scene_, root())}};
  }
};

TEST_F(NewEipAndTest, DeploysASpokeBesideEachNatGatewayWithSnatTestsResumesAsDoneAndReverts) {
  // Where the controller's answers are open: how it names an HA gateway, and
  // what a look-up by that name or the deletion of a primary answers.
  testing::ControllerAnswers numbered;
  numbered.haNames = testing::ControllerAnswers::HaNames::Numbered;
  numbered.haNameInReply = false;
  numbered.haLookup = testing::ControllerAnswers::HaLookup::OwnSummary;
  numbered.deletePrimaryWithHa = testing::ControllerAnswers::PrimaryWithHa::Orphan;
  for (const auto& answers : {testing::ControllerAnswers{}, numbered}) {
    SCOPED_TRACE(answers.label());
    seedTwo();
    controller_.setAnswers(answers);
    const Json original = testing::awsStateWithoutTags(scene_);

    ProgramRun r = run();
    ASSERT_EQ(r.status, 0) << r.out << r.err << logs();
    // The primary beside the first record (in the order sizing gave) with
    // SNAT, an HA gateway beside the second; each on an address of its own.
    auto gws = gateways();
    ASSERT_EQ(gws.size(), 2u) << testing::controllerState(controller_).dump();
    ASSERT_EQ(gws.count("spoke"), 1u);
    const auto ha = std::find_if(gws.begin(), gws.end(), [](const auto& g) { return g.first != "spoke"; })->second;
    EXPECT_EQ(gws["spoke"].primary, "");
    EXPECT_EQ(gws["spoke"].subnet_cidr, record(0)["subnet_cidr"]);
    EXPECT_TRUE(gws["spoke"].snat);
    EXPECT_EQ(gws["spoke"].tag, "team:net");
    EXPECT_EQ(ha.primary, "spoke");
    EXPECT_EQ(ha.subnet_cidr, record(1)["subnet_cidr"]);
    EXPECT_FALSE(ha.snat);
    for (const auto& ip : gatewayIps()) EXPECT_EQ(natIps().count(ip), 0u) << ip << " is a NAT gateway's";
    EXPECT_NE(gws["spoke"].public_ip, ha.public_ip);
    // NAT gateways and routes stay; only the backed-up tables carry the tag;
    // the spoke gateways hold addresses allocated for them.
    EXPECT_EQ(testing::awsStateWithoutTags(scene_), testing::withGatewayAddresses(original, controller_));
    EXPECT_EQ(history(), kWholeRun);
    EXPECT_EQ(mirrored("memento.json"), readFile(folder() + "/memento.json"));
    // The test ran once, on a configuration naming both spoke gateways.
    EXPECT_EQ(suiteRuns(), 1u);
    std::set<std::string> tested;
    for (const auto& t : Json::parse(readFile(root() + "/tests_out.json"))) tested.insert(t.value("gw_name", ""));
    EXPECT_EQ(tested, (std::set<std::string>{"spoke", ha.name}));

    // A rerun finds every step done: no controller change, the test again.
    const size_t before = requestCount();
    std::filesystem::remove(root() + "/tests_out.json");
    ProgramRun again = run();
    ASSERT_EQ(again.status, 0) << again.out << again.err << logs();
    EXPECT_EQ(changesSince(before), std::vector<std::string>{});
    EXPECT_EQ(history(), kWholeRun);
    EXPECT_EQ(suiteRuns(), 2u);
    EXPECT_TRUE(pathExists(root() + "/tests_out.json"));

    // The revert: SNAT off first, then the HA gateway before the primary.
    const size_t reverted = requestCount();
    ProgramRun back = run({"--revert"});
    ASSERT_EQ(back.status, 0) << back.out << back.err << logs();
    std::vector<std::string> undone;
    const auto requests = controller_.requests();
    for (size_t i = reverted; i < requests.size(); ++i)
      if (testing::ControllerEmulator::isStateChanging(requests[i].action()))
        undone.push_back(requests[i].action() + " " + requests[i].field("gw_name") +
                         requests[i].field("gateway_name"));
    EXPECT_EQ(undone, (std::vector<std::string>{"disable_snat spoke", "delete_multicloud_gateway " + ha.name,
                                                "delete_multicloud_gateway spoke"}));
    EXPECT_TRUE(controller_.gateways().empty()) << testing::controllerState(controller_).dump();
    EXPECT_EQ(testing::awsStateWithoutTags(scene_), original);
    EXPECT_EQ(history(), History{});
    EXPECT_EQ(mirrored("memento.json"), readFile(folder() + "/memento.json"));
    // The discovery goes with the last step: the next run discovers anew.
    EXPECT_FALSE(pathExists(folder() + "/history.json"));
    for (const auto& key : testing::backupKeys(scene_)) EXPECT_FALSE(key.ends_with("/history.json")) << key;
  }
}

// A failed step ends the run with status 1 after its log line; the undo is
// the rollback failures' alone, and a rerun without the fault ends where an
// uninterrupted run ends, redoing nothing that stayed.
TEST_F(NewEipAndTest, AFailedStepEndsTheRunAndARerunGoesOnFromWhatStayed) {
  struct Case {
    std::string name;
    std::function<void()> fault;
    std::string logged;
    History left;                    // the records after the failure
    std::vector<std::string> stays;  // the gateways after the failure, by name and SNAT
    size_t created;                  // gateways the rerun creates
    std::string said = "";           // in the last line: what stands and the way on
  };
  auto spokesOnly = [](const std::string& primarySnat) {
    return std::vector<std::string>{"spoke snat=" + primarySnat, "spoke-hagw snat=off"};
  };
  const std::vector<Case> cases = {
      // The test fails: the newest unit (SNAT) is undone, the spokes stay.
      {"failed test", [&] { suiteResult_ = "fail"; }, "  **Error** EC2 test failure",
       History{"*HsSpokeCreateMemento", "HsSpokeCreateMemento"}, spokesOnly("off"), 0,
       "; the connectivity test failed: SNAT switched off again on spoke gateway spoke; spoke gateway(s) spoke, "
       "spoke-hagw stand, recorded, beside the NAT gateways, which still carry the egress; mend the test instances "
       "or input_test_config, then rerun trelmark --yaml_file <yaml> (it switches SNAT on again and tests again), or "
       "take the spoke gateways down: trelmark --yaml_file <yaml> --revert"},
      // An HA creation that the controller accepts but never lists: the
      // whole spoke unit is undone.
      {"spoke never listed",
       [&] {
         controller_.fault("create_multicloud_ha_gateway", "reply", "", 1, Json{{"return", true}, {"results", "ok"}});
       },
       "  **Error** Spoke gateway spoke creation failure", History{}, {}, 2},
      // A request that fails undoes nothing: the primary's record stays.
      {"HA creation failed", [&] { controller_.fault("create_multicloud_ha_gateway", "error500", "", 1); },
       "  **Error** ", History{"*HsSpokeCreateMemento"}, {"spoke snat=off"}, 1},
      {"SNAT refused", [&] { controller_.fault("enable_snat", "refuse", "refused", 1); }, "  **Error** ",
       History{"*HsSpokeCreateMemento", "HsSpokeCreateMemento"}, spokesOnly("off"), 0},
  };
  seedTwo();
  ASSERT_EQ(run().status, 0) << logs();
  const Json uninterrupted = testing::controllerState(controller_);

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    seedTwo();
    c.fault();
    ProgramRun r = run();
    EXPECT_EQ(r.status, 1) << r.out << r.err << logs();
    EXPECT_NE(logs().find(c.logged), std::string::npos) << logs();
    std::string said = c.said;
    for (size_t at = said.find("<yaml>"); at != std::string::npos; at = said.find("<yaml>"))
      said.replace(at, 6, yaml_);
    const std::string last = testing::lastLine(r.out);
    EXPECT_EQ(last.rfind("run failed for " + scene_.vpc + ": ", 0), 0u) << r.out;
    if (!said.empty()) {
      EXPECT_NE(last.find(said), std::string::npos) << last;
    }
    EXPECT_EQ(last.find("connectivity test failed") != std::string::npos, !said.empty()) << last;
    EXPECT_EQ(history(), c.left);
    EXPECT_EQ(mirrored("memento.json"), readFile(folder() + "/memento.json")) << "uploaded before the exit";
    std::vector<std::string> stays;
    for (const auto& [name, g] : gateways()) stays.push_back(name + " snat=" + (g.snat ? "on" : "off"));
    EXPECT_EQ(stays, c.stays);
    EXPECT_EQ(testing::awsState(scene_)["nat_gateways"].size(), 2u);

    suiteResult_ = "pass";
    const size_t before = requestCount();
    ProgramRun rerun = run();
    ASSERT_EQ(rerun.status, 0) << rerun.out << rerun.err << logs();
    const auto changes = changesSince(before);
    EXPECT_EQ(count(changes, "create_multicloud_primary_gateway") + count(changes, "create_multicloud_ha_gateway"),
              c.created)
        << ::testing::PrintToString(changes);
    EXPECT_EQ(count(changes, "enable_snat"), 1u);
    EXPECT_EQ(history(), kWholeRun);
    EXPECT_EQ(testing::controllerState(controller_), uninterrupted);
  }
}

// A test configuration the connectivity test cannot read would stop the run
// at its test, SNAT on: refused before any change (no tag, no backup, no
// spoke gateway), naming the file and the way on; mended, the run goes
// through.
TEST_F(NewEipAndTest, AnUnreadableTestConfigurationIsRefusedBeforeAnyChange) {
  struct Case {
    std::string text, said;
  };
  // No gateway can find its test in any of them; "" stands for no file.
  for (const Case& c :
       {Case{R"({"gw_subnet_id": "subnet-1"})", " is not a JSON array"},
        Case{"[1]", " holds an entry that is not an object"},
        Case{R"([{"ec2": "tester"}])", ": entry 0 has no gw_subnet_id"}, Case{"[", " is not valid JSON"},
        Case{"", " not found"}, Case{"[]", " holds no entry: no gateway would find its test"},
        Case{R"([{"gw_subnet_id": 5}])", ": entry 0 has gw_subnet_id 5, not a subnet id"}}) {
    SCOPED_TRACE(c.text);
    seedTwo();
    const std::string valid = readFile(root() + "/tests_in.json");
    if (c.text.empty()) {
      std::filesystem::remove(root() + "/tests_in.json");
    } else {
      writeFileAtomic(root() + "/tests_in.json", c.text);
    }
    const Json aws = testing::awsState(scene_);
    ProgramRun r = run();
    EXPECT_EQ(r.status, 1) << r.out << r.err << logs();
    EXPECT_NE(r.err.find("**Error** test configuration " + root() + "/tests_in.json" + c.said), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find(": the connectivity test (enable_test) reads input_test_config as a JSON array of "
                         "test-instance entries, each an object with gw_subnet_id, the id of the subnet of the "
                         "gateway it tests; mend it, or set enable_test to false, then rerun: trelmark --yaml_file " +
                         yaml_),
              std::string::npos)
        << r.err;
    EXPECT_EQ(testing::lastLine(r.out).rfind("run failed for " + scene_.vpc + ": 0 steps done", 0), 0u) << r.out;
    EXPECT_EQ(testing::awsState(scene_), aws) << "no tag";
    EXPECT_TRUE(controller_.gateways().empty());
    EXPECT_FALSE(std::filesystem::exists(folder() + "/rt")) << "no backup";

    writeFileAtomic(root() + "/tests_in.json", valid);
    ProgramRun mended = run();
    EXPECT_EQ(mended.status, 0) << mended.out << mended.err << logs();
    EXPECT_EQ(history(), kWholeRun);
  }
}

// A gateway whose subnet no entry names is left out of the test of the
// others, and the run goes on: its last line names it.
TEST_F(NewEipAndTest, AGatewayNoEntryNamesGoesUntestedAndTheLastLineSaysSo) {
  seedTwo();
  const std::string tested = testing::controllerSubnetId("10.20.0.0/24");
  writeFileAtomic(root() + "/tests_in.json", Json::array({{{"gw_subnet_id", tested}, {"ec2", "t"}}}).dump());
  ProgramRun r = run();
  ASSERT_EQ(r.status, 0) << r.out << r.err << logs();
  std::string untested;
  for (const auto& [name, g] : gateways())
    if (g.subnet_cidr == "10.20.1.0/24") untested = name;
  ASSERT_FALSE(untested.empty());
  EXPECT_EQ(suiteRuns(), 1u);
  EXPECT_EQ(Json::parse(readFile(root() + "/tests_out.json")).size(), 1u);
  EXPECT_THAT(testing::lastLine(r.out),
              ::testing::EndsWith("; not tested: spoke gateway(s) " + untested + " (" +
                                  testing::controllerSubnetId("10.20.1.0/24") + "), whose subnet no entry of " +
                                  root() + "/tests_in.json names"));
}

// A rerun whose steps no longer line up with the recorded ones stops with
// an error line and status 1 before any change, keeping the records for the
// revert it asks for. A setting that moves no record goes on.
TEST_F(NewEipAndTest, ARerunWhoseStepsShiftedStopsBeforeAnyChangeAndTheRevertStillWorks) {
  struct Case {
    std::string name;
    std::vector<std::string> first, second;  // extra arguments of the two runs
    bool testOnSecond;
    History recorded;  // after the first run
    bool stops;
  };
  const std::vector<Case> cases = {
      // The SNAT record stands where the second spoke step reads its own.
      {"wider command count", {"--cmdcnt", "1"}, {}, false, {"*HsSpokeCreateMemento", "*SnatEnableMemento"}, true},
      // The SNAT step meets the second spoke gateway's record.
      {"narrower command count", {}, {"--cmdcnt", "1"}, false, kWholeRun, true},
      // The connectivity test leaves no record: switching it on shifts nothing.
      {"test switched on", {}, {}, true, kWholeRun, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    seedTwo(false);
    const Json original = testing::awsStateWithoutTags(scene_);
    ASSERT_EQ(run(c.first).status, 0) << logs();
    ASSERT_EQ(history(), c.recorded);
    const Json before = everything();
    const size_t requests = requestCount();
    config_["test"]["enable_test"] = c.testOnSecond;
    writeConfig();

    ProgramRun r = run(c.second);
    if (c.stops) {
      EXPECT_EQ(r.status, 1) << r.out << r.err << logs();
      EXPECT_NE(logs().find("  **Error** "), std::string::npos) << logs();
      EXPECT_NE(logs().find("revert first"), std::string::npos) << logs();
    } else {
      EXPECT_EQ(r.status, 0) << r.out << r.err << logs();
      EXPECT_EQ(suiteRuns(), 1u);
    }
    EXPECT_EQ(changesSince(requests), std::vector<std::string>{});
    EXPECT_EQ(everything(), before);

    ProgramRun back = run({"--revert"});
    ASSERT_EQ(back.status, 0) << back.out << back.err << logs();
    EXPECT_TRUE(controller_.gateways().empty());
    EXPECT_EQ(history(), History{});
    EXPECT_EQ(testing::awsStateWithoutTags(scene_), original);
  }
}

// With hs_mode 1 only the first two NAT gateways get a spoke gateway; a rerun
// with hs_mode 2 would deploy a third where the SNAT record stands, and stops.
TEST_F(NewEipAndTest, HsMode1DeploysAtMostTwoSpokeGateways) {
  seed(testing::SceneSpec{{3e9, 1e9, 2e9}}, {kMode, true, false, 1});
  // The Elastic IP check counts a spoke gateway for each of the three NAT
  // gateways (up to the limit on spoke gateways), beside their own three.
  testing::MotoServer::instance().setEipQuota(6);
  const Json original = testing::awsStateWithoutTags(scene_);
  ProgramRun r = run();
  ASSERT_EQ(r.status, 0) << r.out << r.err << logs();
  std::multiset<std::string> subnets;
  for (const auto& [name, g] : gateways()) subnets.insert(g.subnet_cidr);
  EXPECT_EQ(subnets, (std::multiset<std::string>{record(0)["subnet_cidr"], record(1)["subnet_cidr"]}));
  EXPECT_TRUE(gateways()["spoke"].snat);
  EXPECT_EQ(history(), kWholeRun);
  EXPECT_EQ(Json::parse(readFile(root() + "/tests_out.json")).size(), 2u);

  config_["hs_mode"] = 2;
  writeConfig();
  const Json before = everything();
  const size_t requests = requestCount();
  ProgramRun shifted = run();
  EXPECT_EQ(shifted.status, 1) << shifted.out << shifted.err << logs();
  EXPECT_NE(logs().find("revert first"), std::string::npos) << logs();
  EXPECT_EQ(changesSince(requests), std::vector<std::string>{});
  EXPECT_EQ(everything(), before);

  ProgramRun back = run({"--revert"});
  ASSERT_EQ(back.status, 0) << back.out << back.err << logs();
  EXPECT_TRUE(controller_.gateways().empty());
  EXPECT_EQ(testing::awsStateWithoutTags(scene_), original);
}

TEST_F(NewEipAndTest, ACommandCountOfZeroDeploysNothingAndEnablesNoSnat) {
  seedTwo(false);
  ProgramRun r = run({"--cmdcnt", "0"});
  ASSERT_EQ(r.status, 0) << r.out << r.err << logs();
  EXPECT_NE(logs().find("- Terminate with command count 0"), std::string::npos) << logs();
  EXPECT_EQ(changesSince(0), std::vector<std::string>{"setup_account_profile"});
  EXPECT_TRUE(!pathExists(folder() + "/memento.json") || history().empty());
  // A later run starts at the first spoke gateway.
  ProgramRun whole = run();
  ASSERT_EQ(whole.status, 0) << whole.out << whole.err << logs();
  EXPECT_EQ(history(), kWholeRun);
}

// A dry run changes nothing anywhere: AWS, the controller, the VPC folder,
// the S3 mirror; on a fresh VPC and on one with a step left to do.
TEST_F(NewEipAndTest, ADryRunChangesNothing) {
  for (const bool resumed : {false, true}) {
    SCOPED_TRACE(resumed ? "after a failed run" : "fresh");
    seedTwo();
    if (resumed) {
      controller_.fault("create_multicloud_ha_gateway", "error500", "", 1);
      ASSERT_EQ(run().status, 1) << logs();
      ASSERT_EQ(history(), History{"*HsSpokeCreateMemento"});
    }
    const Json before = everything();
    const size_t requests = requestCount();
    const size_t suite = suiteRuns();
    ProgramRun r = run({"--dry_run"});
    ASSERT_EQ(r.status, 0) << r.out << r.err << logs();
    EXPECT_EQ(everything(), before);
    EXPECT_EQ(changesSince(requests), std::vector<std::string>{});
    EXPECT_EQ(suiteRuns(), suite) << "a dry run starts no test";
  }
}

TEST_F(NewEipAndTest, FewerThanTwoNatGatewaysAreRefusedBeforeAnyChange) {
  struct Case {
    std::vector<double> traffic;
    std::string message;
  };
  for (const Case& c :
       {Case{{}, "**Error** cleanup has been done, rollback is not allowed!"},
        Case{{1e9}, "**Error** replace_exitgate_retain_eip_no_tmp_exitgate requires two Exitgate, only 1 is found"}}) {
    SCOPED_TRACE(std::to_string(c.traffic.size()) + " NAT gateways");
    seed(testing::SceneSpec{c.traffic}, {kMode, true});
    ProgramRun r = run();
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
    EXPECT_TRUE(controller_.gateways().empty());
    EXPECT_FALSE(pathExists(folder() + "/history.json"));
    EXPECT_FALSE(pathExists(folder() + "/rt"));
    EXPECT_TRUE(testing::backupKeys(scene_).empty());
    EXPECT_NE(r.out.find("run failed for " + scene_.vpc + ": 0 steps done in this run"), std::string::npos) << r.out;
    EXPECT_EQ(suiteRuns(), 0u);
  }
}

}  // namespace
}  // namespace trelmark
