// The replace-with-new-EIP-and-test mode interrupted at every state-changing
// request of the AWS peer and of the test controller: refused or killed, then
// rerun or reverted. The matrix is split into slices so that ctest runs them
// side by side.
#include <gtest/gtest.h>

#include "emulators/controller_process.h"
#include "modes/controller_scene.h"
#include "modes/interruption.h"
#include "modes/mode_run.h"
#include "modes/scene.h"
#include "package/files.h"
#include "support/moto.h"
#include "support/test_support.h"

namespace trelmark {
namespace {

// About ten kill points a slice, so that no slice holds up the suite.
constexpr int kSlices = 6;
// Each interruption's stops, each followed by a rerun and by a revert, in
// twice as many slices.
constexpr int kMatrixSlices = 2 * kSlices;

class NewEipAndTestInterrupted : public ::testing::TestWithParam<testing::MatrixSlice> {
 protected:
  NewEipAndTestInterrupted() : controller_(std::string(TM_BINARY_DIR) + "/test_controller", certs_.path()) {}

  testing::ModeHooks hooks() {
    testing::ModeHooks h;
    h.seed = [this](const std::string& root) {
      testing::MotoServer::instance().reset();
      controller_.reset();
      // Gateways hold the Elastic IPs they are deployed on, as on AWS.
      controller_.holdAddressesIn(testing::MotoServer::instance().endpoint());
      testing::clearRunFolders(root);
      // Two NAT gateways: a primary spoke gateway and one HA gateway, SNAT,
      // and the connectivity test on both.
      scene_ = testing::buildScene({{3e9, 1e9}});
      Json config = testing::withController(
          testing::sceneConfig(scene_, root, "replace_exitgate_with_new_eip_and_test"), controller_);
      config["vpc"]["spoke_gw_tag"] = nullptr;
      Json instances = Json::array();
      for (int i = 0; i < 2; ++i)
        instances.push_back({{"gw_subnet_id", testing::controllerSubnetId("10.20." + std::to_string(i) + ".0/24")},
                             {"ec2", "tester" + std::to_string(i)}});
      writeFileAtomic(root + "/tests_in.json", instances.dump(2));
      config["test"] = {{"enable_test", true},
                        {"input_test_config", root + "/tests_in.json"},
                        {"output_test_config", root + "/tests_out.json"}};
      yaml_ = testing::writeConfig(root + "/mode.yaml", config);
    };
    h.endState = [this](const std::string& root) {
      // The spoke records hold the addresses the controller gave.
      Json store = testing::storeState(scene_, root);
      for (auto& place : store)
        for (auto& [name, content] : place.items())
          content = testing::withoutGatewayAddresses(controller_, content.get<std::string>());
      return Json{{"aws", testing::awsState(scene_)},
                  {"store", store},
                  {"gateways", testing::controllerState(controller_)}};
    };
    // The route tables keep the tag of the backup; the spoke gateways go.
    h.originalState = [this](const std::string&) {
      return Json{{"aws", testing::awsStateWithoutTags(scene_)}, {"gateways", testing::controllerState(controller_)}};
    };
    h.runArgs = [this](const std::string&) { return std::vector<std::string>{"--yaml_file", yaml_}; };
    h.revertArgs = [this](const std::string&) { return std::vector<std::string>{"--yaml_file", yaml_, "--revert"}; };
    h.peers = {testing::motoPeer(), testing::controllerPeer(controller_)};
    h.environment = [this] {
      auto env = testing::controllerEnvironment(controller_);
      env["PYTHONPATH"] = std::string(TM_SOURCE_DIR) + "/tests/emulators";
      env["TRELMARK_FAKE_SUITE_RESULT"] = "pass";
      return env;
    };
    return h;
  }

  testing::TempDir dir_, certs_;
  testing::ControllerProcess controller_;
  testing::Scene scene_;
  std::string yaml_;
};

TEST_P(NewEipAndTestInterrupted, EndsWhereAnUninterruptedRunEnds) {
  testing::InterruptionHarness harness(hooks(), dir_.path());
  // A refused route-table tagging or access-account creation is logged and
  // the run goes on by design; killed there, the change was made.
  testing::checkSlice(harness, GetParam(), kMatrixSlices, {"CreateTags", "setup_account_profile"});
}

INSTANTIATE_TEST_SUITE_P(Matrix, NewEipAndTestInterrupted, testing::matrixSlices(kMatrixSlices),
                         [](const auto& info) { return testing::sliceName(info.param); });

}  // namespace
}  // namespace trelmark
