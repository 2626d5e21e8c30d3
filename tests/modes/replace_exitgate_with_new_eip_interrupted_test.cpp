// The replace-with-new-EIP mode interrupted at every state-changing request
// of the AWS peer and of the test controller: refused or killed, then rerun
// or reverted. The matrix is split into slices so that ctest runs them side
// by side.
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

constexpr int kSlices = 3;
// Each interruption's stops, each followed by a rerun and by a revert, in
// twice as many slices.
constexpr int kMatrixSlices = 2 * kSlices;

class ReplaceNewEipInterrupted : public ::testing::TestWithParam<testing::MatrixSlice> {
 protected:
  ReplaceNewEipInterrupted() : controller_(std::string(TM_BINARY_DIR) + "/test_controller", certs_.path()) {}

  testing::ModeHooks hooks(int hs_mode) {
    testing::ModeHooks h;
    h.seed = [this, hs_mode](const std::string& root) {
      testing::MotoServer::instance().reset();
      controller_.reset();
      testing::clearRunFolders(root);
      // Two NAT gateways: a primary spoke gateway and one HA gateway.
      scene_ = testing::buildScene({{3e9, 1e9}});
      yaml_ = testing::writeConfig(
          root + "/mode.yaml",
          testing::withController(testing::sceneConfig(scene_, root, "replace_exitgate_with_new_eip", hs_mode),
                                  controller_));
    };
    h.endState = [this](const std::string& root) {
      Json accounts = Json::array();
      for (const auto& a : controller_.accounts()) accounts.push_back(a.value("account_name", ""));
      return Json{{"aws", testing::awsState(scene_)},
                  {"store", testing::storeState(scene_, root)},
                  {"gateways", testing::controllerState(controller_)},
                  {"accounts", accounts}};
    };
    // The route tables keep the tag of the backup; the spoke gateways go.
    h.originalState = [this](const std::string&) {
      return Json{{"aws", testing::awsStateWithoutTags(scene_)}, {"gateways", testing::controllerState(controller_)}};
    };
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

TEST_P(ReplaceNewEipInterrupted, EndsWhereAnUninterruptedRunEnds) {
  // A spoke set (hs_mode 2) and a classic gateway with its HA gateway (0).
  for (const int hs_mode : {2, 0}) {
    SCOPED_TRACE("hs_mode " + std::to_string(hs_mode));
    testing::InterruptionHarness harness(hooks(hs_mode), dir_.path());
    // A refused route-table tagging or access-account creation is logged and
    // the run goes on by design; killed there, the change was made.
    testing::checkSlice(harness, GetParam(), kMatrixSlices, {"CreateTags", "setup_account_profile"});
  }
}

INSTANTIATE_TEST_SUITE_P(Matrix, ReplaceNewEipInterrupted, testing::matrixSlices(kMatrixSlices),
                         [](const auto& info) { return testing::sliceName(info.param); });

// Each change without a ClientToken that the mode makes, its reply lost once.
class ReplaceNewEipLostReply : public ReplaceNewEipInterrupted {};

TEST_F(ReplaceNewEipLostReply, EndsWhereARunWithoutTheLossEnds) {
  testing::InterruptionHarness harness(hooks(2), dir_.path());
  using testing::Then;
  harness.checkLostReplies({
      {"CreateTags", 1, Then::Rerun},
  });
}

}  // namespace
}  // namespace trelmark
