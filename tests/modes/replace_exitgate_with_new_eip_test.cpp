// The replace-with-new-EIP mode through the built trelmark program against
// the AWS test peer and the test controller.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "emulators/controller_process.h"
#include "modes/controller_scene.h"
#include "modes/mode_run.h"
#include "modes/scene.h"
#include "package/files.h"
#include "support/moto.h"
#include "support/test_support.h"

namespace trelmark {
namespace {

using testing::ProgramRun;

const std::string kMode = "replace_exitgate_with_new_eip";

class ReplaceNewEip : public ::testing::Test {
 protected:
  ReplaceNewEip() : controller_(std::string(TM_BINARY_DIR) + "/test_controller", certs_.path()) {}

  void seed(const testing::SceneSpec& spec, int hs_mode) {
    testing::MotoServer::instance().reset();
    controller_.reset();
    // Gateways hold the Elastic IPs they are deployed on, as on AWS.
    controller_.holdAddressesIn(testing::MotoServer::instance().endpoint());
    testing::clearRunFolders(root());
    scene_ = testing::buildScene(spec);
    yaml_ = testing::writeConfig(
        root() + "/mode.yaml",
        testing::withController(testing::sceneConfig(scene_, root(), kMode, hs_mode), controller_));
  }
  const std::string& root() const { return dir_.path(); }
  ProgramRun run(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"--yaml_file", yaml_};
    args.insert(args.end(), extra.begin(), extra.end());
    return testing::runProgram(testing::kTrelmarkBinary, args, root(), testing::controllerEnvironment(controller_));
  }
  std::string mainLog() const {
    const std::string path = root() + "/out/log/trelmark.log";
    return pathExists(path) ? readFile(path) : "";
  }
  std::vector<std::string> s3Keys() const { return testing::backupKeys(scene_); }

  testing::TempDir dir_, certs_;
  testing::ControllerProcess controller_;
  testing::Scene scene_;
  std::string yaml_;
};

TEST_F(ReplaceNewEip, DeploysSpokesBesideTheNatGatewaysRevertsAndCleansUp) {
  struct Case {
    int hs_mode;
    std::vector<double> traffic;
    size_t gateways;
    int eipQuota;  // 0: the peer's own five, room for two new ones
    std::set<size_t> withoutData{};
  };
  // The peer answers one NAT gateway a page: every one of them is sized.
  for (const Case& c : {Case{2, {3e9, 1e9}, 2, 0}, Case{0, {3e9, 1e9}, 2, 0}, Case{1, {4e9, 1e9, 3e9, 2e9}, 4, 8},
                        Case{2, {3e9, 0, 1e9}, 3, 8, {2}}}) {
    SCOPED_TRACE("hs_mode " + std::to_string(c.hs_mode) + ", " + std::to_string(c.traffic.size()) + " NAT gateways");
    testing::SceneSpec spec{c.traffic};
    spec.withoutData = c.withoutData;
    seed(spec, c.hs_mode);
    if (c.eipQuota > 0) testing::MotoServer::instance().setEipQuota(c.eipQuota);
    const Json original = testing::awsStateWithoutTags(scene_);
    // The mode keeps no step history: its last lines count what it deployed
    // or deleted, never "0 steps".
    const std::string noHistory = " (" + kMode + " keeps no step history; ";
    ProgramRun dry = run({"--dry_run"});
    ASSERT_EQ(dry.status, 0) << dry.out << dry.err << mainLog();
    EXPECT_NE(dry.out.find("\ndry run for " + scene_.vpc + ": would deploy " + std::to_string(c.gateways) +
                           " spoke gateways and enable SNAT on spoke gateway spoke; nothing recorded, nothing "
                           "sent\ndry run: nothing is changed\n"),
              std::string::npos)
        << dry.out;
    ProgramRun r = run();
    ASSERT_EQ(r.status, 0) << r.out << r.err << mainLog();
    const std::string done = testing::lastLine(r.out);
    EXPECT_EQ(done.rfind("run done for " + scene_.vpc + ": deployed " + std::to_string(c.gateways) +
                             " spoke gateways (spoke, ",
                         0),
              0u)
        << r.out;
    EXPECT_NE(done.find("); SNAT enabled on spoke gateway spoke" + noHistory), std::string::npos) << done;
    // A NAT gateway without datapoints is named with the size it fell back
    // to; one whose days carried 0 bytes was measured.
    for (size_t i = 0; i < scene_.nats.size(); ++i) {
      const std::string& id = scene_.nats[i].id;
      const std::string alert = "**Alert** no traffic data in CloudWatch for NAT gateway " + id + " in the last";
      const std::string size = alert + " 12 months: counted as 0.0 bps; size t3.small for " + id;
      const std::string& wanted = c.withoutData.count(i) ? size : alert;
      EXPECT_EQ(r.err.find(wanted) != std::string::npos, c.withoutData.count(i) > 0) << id << "\n" << r.err;
      EXPECT_EQ(mainLog().find(wanted) != std::string::npos, c.withoutData.count(i) > 0) << id;
    }
    const Json gws = testing::controllerState(controller_);
    EXPECT_EQ(gws.size(), c.gateways) << gws.dump();
    EXPECT_EQ(std::count_if(gws.begin(), gws.end(),
                            [](const Json& g) { return g.get<std::string>().find("snat=on") != std::string::npos; }),
              1);
    // Routes and NAT gateways stay; the tables that use them are tagged and
    // backed up; each spoke gateway holds an address allocated for it.
    const Json after = testing::awsState(scene_);
    EXPECT_EQ(testing::awsStateWithoutTags(scene_), testing::withGatewayAddresses(original, controller_));
    EXPECT_NE(after["route_tables"]["rtb-private0"]["tags"].dump().find("Quillvane-Created-Resource"),
              std::string::npos);
    EXPECT_EQ(s3Keys().size(), c.traffic.size() + 2)
        << "a backup per table, the record of the NAT gateways it replaces, and the copy's serial";

    ProgramRun back = run({"--revert"});
    ASSERT_EQ(back.status, 0) << back.out << back.err << mainLog();
    EXPECT_EQ(testing::lastLine(back.out).rfind("revert done for " + scene_.vpc +
                                                    ": SNAT disabled on spoke gateway spoke; deleted " +
                                                    std::to_string(c.gateways) + " spoke gateways (spoke, ",
                                                0),
              0u)
        << back.out;
    EXPECT_NE(testing::lastLine(back.out).find(noHistory), std::string::npos) << back.out;
    EXPECT_TRUE(testing::controllerState(controller_).empty()) << testing::controllerState(controller_).dump();
    EXPECT_EQ(testing::awsStateWithoutTags(scene_), original) << "the spokes' addresses released";

    ASSERT_EQ(run().status, 0);
    ProgramRun clean = run({"--cleanup"});
    ASSERT_EQ(clean.status, 0) << clean.out << clean.err;
    EXPECT_TRUE(testing::awsState(scene_)["nat_gateways"].empty());
    const Json spokes = testing::controllerState(controller_);
    ProgramRun refused = run({"--revert"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.out.find("**Error** cleanup has been done, rollback is not allowed!"), std::string::npos);
    EXPECT_EQ(testing::controllerState(controller_), spokes);
  }
}

// --cleanup before the mode's run, and after its revert (its spoke gateway
// gone, as when deleted by hand), is refused with status 1 and the way on,
// every NAT gateway standing.
TEST_F(ReplaceNewEip, CleanupIsRefusedBeforeTheRunAndAfterItsRevert) {
  seed({{3e9, 1e9}}, 0);
  const Json nats = testing::awsState(scene_)["nat_gateways"];
  const auto expectRefusedCleanup = [&](const char* when) {
    SCOPED_TRACE(when);
    const ProgramRun r = run({"--cleanup"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("records no finished run of " + kMode + " on " + scene_.vpc), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("run the mode first"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("--s3_download_only first"), std::string::npos) << r.err;
    EXPECT_EQ(testing::awsState(scene_)["nat_gateways"], nats);
  };
  expectRefusedCleanup("on a fresh VPC");
  ASSERT_EQ(run().status, 0);
  ASSERT_EQ(run({"--revert"}).status, 0);
  const ProgramRun r = run({"--cleanup"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.err.find(" no longer stands, so --cleanup deletes no NAT gateway: they still carry the egress; rerun the "
                       "mode to deploy it again: trelmark --yaml_file " +
                       yaml_ + ", then --cleanup"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(testing::awsState(scene_)["nat_gateways"], nats);
}

// A deployment that the controller answers only after seconds logs the
// wait's start, a line every interval while it lasts, and its end.
TEST_F(ReplaceNewEip, ASlowDeploymentLogsItsProgress) {
  struct Case {
    int hs_mode;
    std::string action;
  };
  for (const Case& c : {Case{2, "create_multicloud_primary_gateway"}, Case{0, "create_spoke_gw"}}) {
    SCOPED_TRACE(c.action);
    seed({{3e9, 1e9}}, c.hs_mode);
    controller_.slow(c.action, 3.5, 1);
    auto env = testing::controllerEnvironment(controller_);
    env["TRELMARK_WAIT_PROGRESS_INTERVAL"] = "1";  // curl reports progress about once a second
    ProgramRun r = testing::runProgram(testing::kTrelmarkBinary, {"--yaml_file", yaml_}, root(), env);
    ASSERT_EQ(r.status, 0) << r.out << r.err << mainLog();
    const std::string log = mainLog();
    const size_t start = log.find("  waiting for spoke gateway ");
    ASSERT_NE(start, std::string::npos) << log;
    const std::string what = log.substr(start + 14, log.find('\n', start) - start - 14);
    EXPECT_NE(what.find(" to be deployed"), std::string::npos) << what;
    size_t still = 0;
    for (size_t at = log.find("  still waiting for " + what + ", "); at != std::string::npos;
         at = log.find("  still waiting for " + what + ", ", at + 1))
      ++still;
    EXPECT_GE(still, 2u) << log;
    EXPECT_NE(log.find("  done waiting for " + what + " after "), std::string::npos) << log;
  }
}

// The upload deletes from S3 what the local folder lacks: earlier runs'
// backups must come down first.
TEST_F(ReplaceNewEip, EarlierBackupsInS3SurviveARunOnAFreshMachine) {
  seed({{3e9, 1e9}}, 2);
  const std::string key = "exitgate-backup/123456789012/" + scene_.vpc + "/nat/nat-earlier.txt";
  testing::motoClient("s3")->call("PutObject", {{"Bucket", scene_.bucket}, {"Key", key}, {"Body", "{}"}});
  ProgramRun r = run();
  ASSERT_EQ(r.status, 0) << r.out << r.err << mainLog();
  const auto keys = s3Keys();
  EXPECT_NE(std::find(keys.begin(), keys.end(), testing::normalized(scene_, key)), keys.end())
      << ::testing::PrintToString(keys);
}

// Too few NAT gateways, or too few Elastic IPs left under the account's
// quota for the new spoke gateways.
// A VPC id that EC2 does not know is named as not found for a run and a
// revert, never as a VPC whose NAT gateways are gone.
TEST_F(ReplaceNewEip, AnUnknownVpcIdIsNamedAsNotFoundForARunAndARevert) {
  seed({{1e9, 2e9}}, 2);
  const Json aws = testing::awsState(scene_);
  testing::expectUnknownVpcForRunAndRevert([&](std::vector<std::string> extra) { return run(std::move(extra)); },
                                            yaml_);
  EXPECT_EQ(testing::awsState(scene_), aws);
  EXPECT_TRUE(controller_.gateways().empty());
}

TEST_F(ReplaceNewEip, StopsBeforeAnyDeploymentWhenItCannotDeploy) {
  struct Case {
    std::vector<double> traffic;
    int hs_mode;
    int eipQuota;  // 0: the peer's own
    std::string error;
    bool logged;  // a log line (standard error), or the mode's own printed line (standard output)
    std::string wayOn = "";  // on standard error, after the error
  };
  for (const Case& c :
       {Case{{}, 2, 0, "**Error** ", false}, Case{{1e9}, 0, 0, "**Error** ", false},
        Case{{3e9, 1e9}, 2, 3, "  **Error** only 1 EIP(s) left, require 2 EIP(s)", true,
             "  no spoke gateway was deployed: raise the Elastic IP quota of the account in us-east-1 "
             "(vpc-max-elastic-ips), or release Elastic IPs no longer needed (disassociated first), then rerun: "
             "trelmark --yaml_file "}}) {
    SCOPED_TRACE(std::to_string(c.traffic.size()) + " NAT gateways, hs_mode " + std::to_string(c.hs_mode) + ", quota " +
                 std::to_string(c.eipQuota));
    seed({c.traffic}, c.hs_mode);
    if (c.eipQuota > 0) testing::MotoServer::instance().setEipQuota(c.eipQuota);
    ProgramRun r = run();
    EXPECT_EQ(r.status, 1);
    EXPECT_NE((c.logged ? r.err : r.out).find(c.error), std::string::npos) << r.out << r.err;
    if (!c.wayOn.empty()) {
      EXPECT_NE(r.err.find(c.error + "\n" + c.wayOn + yaml_ + "\n"), std::string::npos) << r.err;
    }
    // Every refusal ends with the run's last line, counting what it deployed.
    EXPECT_EQ(testing::lastLine(r.out).rfind("run failed for " + scene_.vpc + ": deployed no spoke gateway (" + kMode +
                                             " keeps no step history; ",
                                             0),
              0u)
        << r.out;
    EXPECT_TRUE(testing::controllerState(controller_).empty());
    const auto actions = controller_.actions();
    EXPECT_EQ(std::count_if(actions.begin(), actions.end(),
                            [](const std::string& a) { return a.find("create") != std::string::npos; }),
              0)
        << ::testing::PrintToString(actions);
  }
}

// Each spoke gateway takes a new address of the account: a rerun needs room
// only for those of its set that no longer stand, whatever the quota leaves
// to the whole set, and is refused before any deployment when even that is
// not left.
TEST_F(ReplaceNewEip, ARerunNeedsAddressesOnlyForTheGatewaysItDeploysAgain) {
  seed({{3e9, 1e9}}, 2);
  testing::MotoServer::instance().setEipQuota(4);  // the two NAT gateways' and the two spoke gateways'
  ASSERT_EQ(run().status, 0);
  const Json deployed = testing::controllerState(controller_);
  ASSERT_EQ(deployed.size(), 2u) << deployed.dump();

  const ProgramRun again = run();
  EXPECT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_NE(mainLog().find("  EIP required: 0"), std::string::npos) << mainLog();

  // The HA gateway deleted by hand releases its address: one is needed.
  ASSERT_EQ(controller_.operate("delete_multicloud_gateway", {{"gw_name", "spoke-hagw"}}).value("return", false), true);
  auto ec2 = testing::motoClient("ec2");
  const std::string taken = ec2->call("AllocateAddress", {{"Domain", "vpc"}})["AllocationId"];
  const ProgramRun full = run();
  EXPECT_EQ(full.status, 1);
  EXPECT_NE(full.err.find("  **Error** only 0 EIP(s) left, require 1 EIP(s)"), std::string::npos) << full.err;
  EXPECT_EQ(testing::controllerState(controller_).size(), 1u);

  ec2->call("ReleaseAddress", {{"AllocationId", taken}});
  const ProgramRun room = run();
  EXPECT_EQ(room.status, 0) << room.out << room.err;
  EXPECT_EQ(testing::controllerState(controller_), deployed);
}

}  // namespace
}  // namespace trelmark
