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

// About ten kill points a slice, so that no slice holds up the suite.
constexpr int kSlices = 6;
// Each interruption's stops, each followed by a rerun and by a revert, in
// twice as many slices.
constexpr int kMatrixSlices = 2 * kSlices;

class ReleaseEipsFixture : public ::testing::Test {
 protected:
  testing::ModeHooks hooks() {
    testing::ModeHooks h;
    h.seed = [this](const std::string& root) {
      testing::MotoServer::instance().reset();
      testing::clearRunFolders(root);
      scene_ = testing::buildScene(spec());
      testing::writeSceneConfig(scene_, root, "delete_exitgates_release_eips");
    };
    h.endState = [this](const std::string& root) {
      return Json{{"aws", testing::awsState(scene_)}, {"store", testing::storeState(scene_, root)}};
    };
    h.originalState = [this](const std::string&) { return testing::awsState(scene_); };
    h.runArgs = [](const std::string& root) { return std::vector<std::string>{"--yaml_file", root + "/mode.yaml"}; };
    h.revertArgs = [](const std::string& root) {
      return std::vector<std::string>{"--yaml_file", root + "/mode.yaml", "--revert"};
    };
    h.elsewhere = [this](const std::string& root) {
      testing::writeSceneConfig(scene_, root, "delete_exitgates_release_eips");
    };
    h.peers = {testing::motoPeer()};
    return h;
  }

  // Three NAT gateways, two of them in one subnet: the smallest scene with a
  // move to a gateway that shares its subnet.
  virtual testing::SceneSpec spec() const {
    testing::SceneSpec spec{{1e9, 2e9, 3e9}};
    spec.sharedSubnet = true;
    return spec;
  }

  testing::TempDir dir_;
  testing::Scene scene_;
};

class ReleaseEipsInterrupted : public ReleaseEipsFixture, public ::testing::WithParamInterface<testing::MatrixSlice> {};

TEST_P(ReleaseEipsInterrupted, EndsWhereAnUninterruptedRunEnds) {
  testing::InterruptionHarness harness(hooks(), dir_.path());
  testing::checkSlice(harness, GetParam(), kMatrixSlices);
}

INSTANTIATE_TEST_SUITE_P(Matrix, ReleaseEipsInterrupted, testing::matrixSlices(kMatrixSlices),
                         [](const auto& info) { return testing::sliceName(info.param); });

// After an uninterrupted run, its revert refused or killed at each of its
// changes, then the plain run: whatever the revert put back (a NAT gateway
// re-created, routes moved back onto it, some or all), the run takes it over
// and ends 0, and the revert after it gives the VPC back as it was.
class ReleaseEipsRunAfterStoppedRevert : public ReleaseEipsFixture,
                                         public ::testing::WithParamInterface<testing::MatrixSlice> {};

TEST_P(ReleaseEipsRunAfterStoppedRevert, TakesOverWhatTheRevertPutBack) {
  testing::InterruptionHarness harness(hooks(), dir_.path());
  harness.calibrate();
  for (int k = 1 + std::get<1>(GetParam()); k <= harness.revertChanges(0); k += kSlices)
    harness.checkRunAfterRevertStop(0, k, std::get<0>(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(RevertStops, ReleaseEipsRunAfterStoppedRevert, testing::matrixSlices(kSlices),
                         [](const auto& info) { return testing::sliceName(info.param); });

// Killed at each PutObject of its uploads in turn (the S3 copy cut off
// mid-upload), then run from another folder that has only the copy: that run
// ends as an uninterrupted one, and its revert restores the VPC. Two NAT
// gateways: one move, one backup, one deletion.
class ReleaseEipsCutCopy : public ReleaseEipsFixture, public ::testing::WithParamInterface<int> {
 protected:
  testing::SceneSpec spec() const override { return testing::SceneSpec{{1e9, 2e9}}; }
};

TEST_P(ReleaseEipsCutCopy, AnotherFolderGoesOnFromTheCopy) {
  testing::InterruptionHarness harness(hooks(), dir_.path());
  testing::checkPutObjectsFromAnotherFolder(harness, GetParam(), kSlices);
}

INSTANTIATE_TEST_SUITE_P(Puts, ReleaseEipsCutCopy, ::testing::Range(0, kSlices));

// Each change without a ClientToken that the mode makes, its reply lost once;
// the first PutObject is the create of the S3 lock and the first DeleteObject
// its removal. The second PutObject of a run and of a revert is the S3 copy's
// serial write: its retry meets its own serial and counts as done.
class ReleaseEipsLostReply : public ReleaseEipsFixture {};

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
