// The multi-account delete-and-release mode interrupted at every
// state-changing request of a walk over two VPCs in two accounts and
// regions: refused or killed, then rerun or reverted. The matrix is split
// into slices so that ctest runs them side by side.
#include <gtest/gtest.h>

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

class ReleaseEipsMultipleAccountInterrupted : public ::testing::TestWithParam<testing::MatrixSlice> {
 protected:
  testing::ModeHooks hooks() {
    testing::ModeHooks h;
    h.seed = [this](const std::string& root) {
      testing::MotoServer::instance().reset();
      testing::clearRunFolders(root);
      scenes_.clear();
      // The smallest walk that crosses an account and a region: one VPC of
      // two NAT gateways in each.
      for (const auto& [label, account, region] :
           {std::tuple{"a", "111111111111", "us-east-1"}, std::tuple{"b", "222222222222", "us-west-2"}}) {
        testing::SceneSpec spec{{2e9, 1e9}};
        spec.account = account;
        spec.region = region;
        spec.label = std::string(label) + "-";
        spec.createBucket = scenes_.empty();
        scenes_.push_back(testing::buildScene(spec));
      }
      yaml_ = testing::writeConfig(root + "/mode.yaml", testing::migrationConfig(scenes_, root));
    };
    h.originalState = [this](const std::string&) {
      return Json{{"a", testing::awsState(scenes_[0])}, {"b", testing::awsState(scenes_[1])}};
    };
    h.endState = [this, original = h.originalState](const std::string& root) {
      return Json{{"aws", original(root)}, {"store", testing::storeState(scenes_, root)}};
    };
    h.runArgs = [this](const std::string&) { return std::vector<std::string>{"--yaml_file", yaml_}; };
    h.revertArgs = [this](const std::string&) { return std::vector<std::string>{"--yaml_file", yaml_, "--revert"}; };
    h.peers = {testing::motoPeer()};
    return h;
  }

  testing::TempDir dir_;
  std::vector<testing::Scene> scenes_;
  std::string yaml_;
};

TEST_P(ReleaseEipsMultipleAccountInterrupted, EndsWhereAnUninterruptedRunEnds) {
  testing::InterruptionHarness harness(hooks(), dir_.path());
  testing::checkSlice(harness, GetParam(), kMatrixSlices);
}

INSTANTIATE_TEST_SUITE_P(Matrix, ReleaseEipsMultipleAccountInterrupted, testing::matrixSlices(kMatrixSlices),
                         [](const auto& info) { return testing::sliceName(info.param); });

}  // namespace
}  // namespace trelmark
