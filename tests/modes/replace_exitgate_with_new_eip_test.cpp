// The replace-with-new-EIP mode through the built trelmark program against
// the AWS test peer and the test controller.
#include <gtest/gtest.h>

#include <algorithm>

#include "emulators/controller_process.h"
#include "modes/mode_run.h"
#include "modes/scene.h"
#include "package/files.h"
#include "support/moto.h"
#include "support/test_support.h"

namespace trelmark {
namespace {

using testing::ProgramRun;

const std::string kMode = "replace_exitgate_with_new_eip";
const std::string kPassword = "test-controller-password";

// The controller's gateways as the tests compare them: addresses set aside.
Json controllerState(testing::ControllerProcess& controller) {
  std::vector<std::string> gws;
  for (const auto& g : controller.gateways())
    gws.push_back(g.name + " primary=" + g.primary + " kind=" + g.kind + " subnet=" + g.subnet_cidr +
                  " size=" + g.size + " snat=" + (g.snat ? "on" : "off") + " account=" + g.account_name);
  std::sort(gws.begin(), gws.end());
  return gws;
}

class ReplaceNewEip : public ::testing::Test {
 protected:
  ReplaceNewEip() : controller_(std::string(TM_BINARY_DIR) + "/test_controller", certs_.path()) {}

  void seed(const testing::SceneSpec& spec, int hs_mode) {
    testing::MotoServer::instance().reset();
    controller_.reset();
    testing::clearRunFolders(root());
    scene_ = testing::buildScene(spec);
    Json config = testing::sceneConfig(scene_, root(), kMode, hs_mode);
    config["controller"]["controller_ip"] = controller_.address();
    yaml_ = testing::writeConfig(root() + "/mode.yaml", config);
  }
  const std::string& root() const { return dir_.path(); }
  std::map<std::string, std::string> env() {
    auto e = testing::peerEnvironment();
    e["TRELMARK_CONTROLLER_CA_BUNDLE"] = controller_.certs().caCert;
    e["TRELMARK_TEST_CONTROLLER_PASSWORD"] = kPassword;
    return e;
  }
  ProgramRun run(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"--yaml_file", yaml_};
    args.insert(args.end(), extra.begin(), extra.end());
    return testing::runProgram(testing::kTrelmarkBinary, args, root(), env());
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
    size_t gateways;
  };
  // Two NAT gateways: moto's quota of five Elastic IPs leaves room for two new ones.
  for (const Case c : {Case{2, 2}, Case{0, 2}}) {
    SCOPED_TRACE("hs_mode " + std::to_string(c.hs_mode));
    seed({{3e9, 1e9}}, c.hs_mode);
    const Json original = testing::awsStateWithoutTags(scene_);
    ProgramRun r = run();
    ASSERT_EQ(r.status, 0) << r.out << r.err << mainLog();
    const Json gws = controllerState(controller_);
    EXPECT_EQ(gws.size(), c.gateways) << gws.dump();
    EXPECT_EQ(std::count_if(gws.begin(), gws.end(),
                            [](const Json& g) { return g.get<std::string>().find("snat=on") != std::string::npos; }),
              1);
    // Routes and NAT gateways stay; the tables that use them are tagged and backed up.
    const Json after = testing::awsState(scene_);
    EXPECT_EQ(testing::awsStateWithoutTags(scene_), original);
    EXPECT_NE(after["route_tables"]["rtb-private0"]["tags"].dump().find("Quillvane-Created-Resource"),
              std::string::npos);
    EXPECT_EQ(s3Keys().size(), 2u);

    ProgramRun back = run({"--revert"});
    ASSERT_EQ(back.status, 0) << back.out << back.err << mainLog();
    EXPECT_TRUE(controllerState(controller_).empty()) << controllerState(controller_).dump();

    ASSERT_EQ(run().status, 0);
    ProgramRun clean = run({"--cleanup"});
    ASSERT_EQ(clean.status, 0) << clean.out << clean.err;
    EXPECT_TRUE(testing::awsState(scene_)["nat_gateways"].empty());
    const Json spokes = controllerState(controller_);
    ProgramRun refused = run({"--revert"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.out.find("**Error** cleanup has been done, rollback is not allowed!"), std::string::npos);
    EXPECT_EQ(controllerState(controller_), spokes);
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

TEST_F(ReplaceNewEip, TooFewNatGatewaysStopBeforeAnyDeployment) {
  struct Case {
    std::vector<double> traffic;
    int hs_mode;
  };
  for (const Case& c : {Case{{}, 2}, Case{{1e9}, 0}}) {
    SCOPED_TRACE(std::to_string(c.traffic.size()) + " NAT gateways, hs_mode " + std::to_string(c.hs_mode));
    seed({c.traffic}, c.hs_mode);
    ProgramRun r = run();
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("**Error** "), std::string::npos) << r.out;
    EXPECT_TRUE(controllerState(controller_).empty());
    const auto actions = controller_.actions();
    EXPECT_EQ(std::count_if(actions.begin(), actions.end(),
                            [](const std::string& a) { return a.find("create") != std::string::npos; }),
              0)
        << ::testing::PrintToString(actions);
  }
}

}  // namespace
}  // namespace trelmark
