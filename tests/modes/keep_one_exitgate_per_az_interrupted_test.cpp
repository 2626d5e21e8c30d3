// The keep-one-per-AZ mode interrupted at every state-changing request of
// the AWS peer and of the controller: refused or killed, then rerun or
// reverted. The matrix is split into slices so that ctest runs them side by
// side.
#include <gtest/gtest.h>

#include "emulators/controller_process.h"
#include "modes/controller_scene.h"
#include "modes/interruption.h"
#include "modes/mode_run.h"
#include "modes/scene.h"
#include "support/moto.h"
#include "support/test_support.h"

namespace trelmark {
namespace {

// About ten kill points a slice, so that no slice holds up the suite.
constexpr int kSlices = 6;
// Each interruption's stops, each followed by a rerun and by a revert, in
// twice as many slices.
constexpr int kMatrixSlices = 2 * kSlices;

class KeepOnePerAzInterrupted : public ::testing::TestWithParam<testing::MatrixSlice> {
 protected:
  KeepOnePerAzInterrupted() : controller_(std::string(TM_BINARY_DIR) + "/test_controller", certs_.path()) {}

  testing::ModeHooks hooks() {
    testing::ModeHooks h;
    h.seed = [this](const std::string& root) {
      testing::MotoServer::instance().reset();
      controller_.reset();
      // Gateways hold the Elastic IPs they are deployed on, as on AWS.
      controller_.holdAddressesIn(testing::MotoServer::instance().endpoint());
      testing::clearRunFolders(root);
      // Zone a: two NAT gateways in one subnet, zone b: one. The smallest
      // scene with a move, and one whose NAT gateways a subnet alone does
      // not tell apart.
      testing::SceneSpec spec{{1e9, 2e9, 3e9}};
      spec.sharedSubnet = true;
      spec.zones = {0, 0, 1};
      scene_ = testing::buildScene(spec);
      yaml_ = testing::writeConfig(
          root + "/mode.yaml",
          testing::withController(testing::sceneConfig(scene_, root, "keep_one_exitgate_per_az"), controller_));
    };
    h.endState = [this](const std::string& root) {
      // The per-VPC log grows with every run, also in its S3 copy.
      Json store = testing::storeState(scene_, root);
      Json s3 = Json::object();
      for (const auto& [key, content] : store["s3"].items())
        if (key.find("trelmark.log") == std::string::npos) s3[key] = content;
      store["s3"] = s3;
      return Json{{"aws", testing::awsState(scene_)}, {"store", store}};
    };
    // The route tables keep the tag of the first backup.
    h.originalState = [this](const std::string&) { return testing::awsStateWithoutTags(scene_); };
    h.runArgs = [this](const std::string&) { return std::vector<std::string>{"--yaml_file", yaml_}; };
    h.revertArgs = [this](const std::string&) { return std::vector<std::string>{"--yaml_file", yaml_, "--revert"}; };
    h.peers = {testing::motoPeer(), testing::controllerPeer(controller_)};
    h.environment = [this] { return testing::controllerEnvironment(controller_); };
    return h;
  }

  testing::TempDir dir_, certs_;
  testing::ControllerProcess controller_;
  testing::Scene scene_;
  std::string yaml_;
};

TEST_P(KeepOnePerAzInterrupted, EndsWhereAnUninterruptedRunEnds) {
  testing::InterruptionHarness harness(hooks(), dir_.path());
  // A refused route-table tagging or access-account creation is logged and
  // the run goes on by design; killed there, the change was made.
  testing::checkSlice(harness, GetParam(), kMatrixSlices, {"CreateTags", "setup_account_profile"});
}

INSTANTIATE_TEST_SUITE_P(Matrix, KeepOnePerAzInterrupted, testing::matrixSlices(kMatrixSlices),
                         [](const auto& info) { return testing::sliceName(info.param); });

// After an uninterrupted run, its revert refused or killed at each of its
// AWS changes, then the plain run: it carries the migration on over what the
// revert put back, and the revert after it gives the VPC back.
class KeepOnePerAzRunAfterStoppedRevert : public KeepOnePerAzInterrupted {};

TEST_P(KeepOnePerAzRunAfterStoppedRevert, TakesOverWhatTheRevertPutBack) {
  testing::InterruptionHarness harness(hooks(), dir_.path());
  harness.calibrate();
  const int slice = std::get<1>(GetParam());
  for (int k = 1 + slice; k <= harness.revertChanges(0); k += kSlices)
    harness.checkRunAfterRevertStop(0, k, std::get<0>(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(RevertStops, KeepOnePerAzRunAfterStoppedRevert, testing::matrixSlices(kSlices),
                         [](const auto& info) { return testing::sliceName(info.param); });

// Each change without a ClientToken that the mode makes, its reply lost once.
class KeepOnePerAzLostReply : public KeepOnePerAzInterrupted {};

TEST_F(KeepOnePerAzLostReply, EndsWhereARunWithoutTheLossEnds) {
  testing::InterruptionHarness harness(hooks(), dir_.path());
  using testing::Then;
  harness.checkLostReplies({
      {"CreateTags", 1, Then::Rerun},
      {"ReplaceRoute", 1, Then::Rerun},
      {"ReplaceRoute", 2, Then::Revert},
  });
}

}  // namespace
}  // namespace trelmark
