// The AZ-affinity preparation mode interrupted at every state-changing
// request: refused or killed, then rerun or reverted. The matrix is split
// into slices so that ctest runs them side by side.
#include <gtest/gtest.h>

#include <tuple>

#include "modes/interruption.h"
#include "modes/mode_run.h"
#include "modes/scene.h"
#include "support/moto.h"
#include "support/test_support.h"

namespace trelmark {
namespace {

using testing::Interruption;

constexpr int kSlices = 3;

enum class Then { Rerun, Revert };

class PrepareAzAffinityInterrupted : public ::testing::TestWithParam<std::tuple<Interruption, Then, int>> {
 protected:
  testing::ModeHooks hooks() {
    testing::ModeHooks h;
    h.seed = [this](const std::string& root) {
      testing::MotoServer::instance().reset();
      testing::clearRunFolders(root);
      // The smallest scene with every kind of change: a table shared by
      // three zones, two NAT gateways in one zone and one in another.
      scene_ = testing::buildAzScene({});
      Json config = testing::sceneConfig(scene_, root, "prepare_exitgate_az_affinity");
      config["vpc"]["eips"] = Json::array();
      yaml_ = testing::writeConfig(root + "/mode.yaml", config);
    };
    h.endState = [this](const std::string& root) {
      return Json{{"aws", testing::awsState(scene_)}, {"store", testing::storeState(scene_, root)}};
    };
    h.originalState = [this](const std::string&) { return testing::untagged(testing::awsState(scene_)); };
    h.runArgs = [this](const std::string&) { return std::vector<std::string>{"--yaml_file", yaml_}; };
    h.revertArgs = [this](const std::string&) { return std::vector<std::string>{"--yaml_file", yaml_, "--revert"}; };
    h.peers = {testing::motoPeer()};
    return h;
  }

  testing::TempDir dir_;
  testing::Scene scene_;
  std::string yaml_;
};

TEST_P(PrepareAzAffinityInterrupted, EndsWhereAnUninterruptedRunEnds) {
  const auto [kind, then, slice] = GetParam();
  testing::InterruptionHarness harness(hooks(), dir_.path());
  harness.calibrate();
  ASSERT_GT(harness.changes(0), 0);
  for (int k = 1 + slice; k <= harness.changes(0); k += kSlices) {
    // A refused tag is logged and the run goes on: the tag only marks the
    // tables, and no later step depends on it.
    if (kind == Interruption::Refuse && harness.operations(0).at(k - 1) == "CreateTags") continue;
    // A kill while EC2 creates a per-zone table leaves a table that no record
    // names yet (a window the README lists).
    if (kind == Interruption::Kill && harness.operations(0).at(k - 1) == "CreateRouteTable") continue;
    if (then == Then::Rerun)
      harness.checkRerun(0, k, kind);
    else
      harness.checkRevert(0, k, kind);
  }
}

INSTANTIATE_TEST_SUITE_P(Matrix, PrepareAzAffinityInterrupted,
                         ::testing::Combine(::testing::Values(Interruption::Refuse, Interruption::Kill),
                                            ::testing::Values(Then::Rerun, Then::Revert), ::testing::Range(0, kSlices)),
                         [](const auto& info) {
                           return testing::interruptionName(std::get<0>(info.param)) +
                                  (std::get<1>(info.param) == Then::Rerun ? "_rerun_" : "_revert_") +
                                  std::to_string(std::get<2>(info.param));
                         });

}  // namespace
}  // namespace trelmark
