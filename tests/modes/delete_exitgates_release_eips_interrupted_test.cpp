// The delete-and-release mode interrupted at every state-changing request:
// refused or killed, then rerun or reverted. The matrix is split into
// slices so that ctest runs them side by side.
#include <gtest/gtest.h>

#include "modes/interruption.h"
#include "modes/mode_run.h"
#include "modes/scene.h"
#include "support/moto.h"
#include "support/test_support.h"

namespace trelmark {
namespace {

constexpr int kSlices = 3;

class ReleaseEipsInterrupted : public ::testing::TestWithParam<testing::MatrixSlice> {
 protected:
  testing::ModeHooks hooks() {
    testing::ModeHooks h;
    h.seed = [this](const std::string& root) {
      testing::MotoServer::instance().reset();
      testing::clearRunFolders(root);
      // Three NAT gateways, two of them in one subnet: the smallest scene
      // with a move to a gateway that shares its subnet.
      testing::SceneSpec spec{{1e9, 2e9, 3e9}};
      spec.sharedSubnet = true;
      scene_ = testing::buildScene(spec);
      yaml_ = testing::writeSceneConfig(scene_, root, "delete_exitgates_release_eips");
    };
    h.endState = [this](const std::string& root) {
      return Json{{"aws", testing::awsState(scene_)}, {"store", testing::storeState(scene_, root)}};
    };
    h.originalState = [this](const std::string&) { return testing::awsState(scene_); };
    h.runArgs = [this](const std::string&) { return std::vector<std::string>{"--yaml_file", yaml_}; };
    h.revertArgs = [this](const std::string&) { return std::vector<std::string>{"--yaml_file", yaml_, "--revert"}; };
    h.peers = {testing::motoPeer()};
    return h;
  }

  testing::TempDir dir_;
  testing::Scene scene_;
  std::string yaml_;
};

TEST_P(ReleaseEipsInterrupted, EndsWhereAnUninterruptedRunEnds) {
  testing::InterruptionHarness harness(hooks(), dir_.path());
  testing::checkSlice(harness, GetParam(), kSlices);
}

INSTANTIATE_TEST_SUITE_P(Matrix, ReleaseEipsInterrupted, testing::matrixSlices(kSlices),
                         [](const auto& info) { return testing::sliceName(info.param); });

// Each change without a ClientToken that the mode makes, its reply lost once;
// the first PutObject is the create of the S3 lock and the first DeleteObject
// its removal. The second PutObject of a run and of a revert is the S3 copy's
// serial write: its retry meets its own serial and counts as done.
class ReleaseEipsLostReply : public ReleaseEipsInterrupted {};

TEST_F(ReleaseEipsLostReply, EndsWhereARunWithoutTheLossEnds) {
  testing::InterruptionHarness harness(hooks(), dir_.path());
  using testing::Then;
  harness.checkLostReplies({
      {"ReplaceRoute", 1, Then::Rerun},
      {"DeleteNatGateway", 1, Then::Rerun},
      {"DeleteNatGateway", 2, Then::Rerun},
      {"ReplaceRoute", 3, Then::Revert},
      {"PutObject", 1, Then::Rerun},
      {"PutObject", 1, Then::Revert},
      {"DeleteObject", 1, Then::Rerun},
      {"PutObject", 2, Then::Rerun},
      {"PutObject", 2, Then::Revert},
  });
}

}  // namespace
}  // namespace trelmark
