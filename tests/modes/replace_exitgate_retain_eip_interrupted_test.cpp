// The two EIP-keeping replace modes interrupted at every state-changing
// request of the AWS peer and of the test controller: refused or killed, then
// rerun or reverted. The matrix is split into slices so that ctest runs them
// side by side.
#include <gtest/gtest.h>

#include <algorithm>

#include "emulators/controller_process.h"
#include "modes/controller_scene.h"
#include "modes/interruption.h"
#include "modes/mode_run.h"
#include "modes/replace_mode_fixture.h"
#include "modes/scene.h"
#include "package/history.h"
#include "support/moto.h"
#include "support/test_support.h"

namespace trelmark {
namespace {

// About ten kill points a slice, so that no slice holds up the suite.
constexpr int kSlices = 9;
// Each interruption's stops, each followed by a rerun and by a revert, in
// twice as many slices.
constexpr int kMatrixSlices = 2 * kSlices;

class RetainEipInterruptedBase : public ::testing::Test {
 protected:
  RetainEipInterruptedBase() : controller_(std::string(TM_BINARY_DIR) + "/test_controller", certs_.path()) {}

  // The scene and the mode's configuration, on fresh peers.
  virtual void seed(const std::string& root) = 0;

  void configure(const std::string& root, const std::string& id) {
    id_ = id;
    Json config = testing::withController(testing::sceneConfig(scene_, root, id), controller_);
    config["vpc"]["spoke_gw_size"] = nullptr;  // sized by the records, resized at the end
    config["vpc"]["spoke_gw_tag"] = "team,net";
    config["test"] = {{"enable_test", false}};
    testing::writeConfig(root + "/mode.yaml", config);
    writeFileAtomic(root + "/span.yaml", testing::kReplaceSpanRatingTable);
  }

  // The spoke gateways with the Elastic IPs they stand on, by the scene's
  // names of those addresses.
  Json gatewayIps() const {
    std::vector<std::string> out;
    for (const auto& g : controller_.gateways())
      out.push_back(g.name + " on " + testing::normalized(scene_, g.public_ip));
    std::sort(out.begin(), out.end());
    return out;
  }

  testing::ModeHooks hooks() {
    testing::ModeHooks h;
    h.seed = [this](const std::string& root) {
      testing::MotoServer::instance().reset();
      controller_.reset();
      // Gateways hold the Elastic IPs they are deployed on, as on AWS.
      controller_.holdAddressesIn(testing::MotoServer::instance().endpoint());
      testing::clearRunFolders(root);
      seed(root);
    };
    h.endState = [this](const std::string& root) {
      return Json{{"aws", testing::awsState(scene_)},
                  {"store", testing::storeState(scene_, root)},
                  {"gateways", testing::controllerState(controller_)},
                  {"addresses", gatewayIps()}};
    };
    // The route tables keep the tag of the discovery's backup; the spoke
    // gateways go.
    h.originalState = [this](const std::string&) {
      return Json{{"aws", testing::awsStateWithoutTags(scene_)}, {"gateways", testing::controllerState(controller_)}};
    };
    h.runArgs = [](const std::string& root) {
      return std::vector<std::string>{"--yaml_file", root + "/mode.yaml", "--span_rating_table", root + "/span.yaml"};
    };
    h.revertArgs = [](const std::string& root) {
      return std::vector<std::string>{"--yaml_file", root + "/mode.yaml", "--revert"};
    };
    h.elsewhere = [this](const std::string& root) { configure(root, id_); };
    h.fromAnotherFolder = [](Json state) {
      state["store"] = testing::untaggedBackups(state["store"]);
      return state;
    };
    h.peers = {testing::motoPeer(), testing::controllerPeer(controller_)};
    h.environment = [this] { return testing::controllerEnvironment(controller_); };
    return h;
  }

  void check(const testing::MatrixSlice& slice) {
    testing::InterruptionHarness harness(hooks(), dir_.path());
    // A refused route-table tagging or access-account creation is logged and
    // the run goes on by design; killed there, the change was made.
    testing::checkSlice(harness, slice, kMatrixSlices, {"CreateTags", "setup_account_profile"});
  }

  testing::TempDir dir_, certs_;
  testing::ControllerProcess controller_;
  testing::Scene scene_;
  std::string id_;
};

// Two NAT gateways, discovered by the mode: the first unit (its routes to
// the second, its deletion, the primary with SNAT), the second's unit and
// the resize.
class RetainEipScene : public RetainEipInterruptedBase {
 protected:
  void seed(const std::string& root) override {
    scene_ = testing::buildScene({{1e9, 2e9}});
    configure(root, "replace_exitgate_retain_eip_no_tmp_exitgate");
  }
};

// Zone-affine records as the AZ-affinity preparation leaves them: two NAT
// gateways, the second one's spoke gateway in another zone's public subnet,
// and a virtual record for a zone without NAT gateway on a spare Elastic IP.
class AzAffinityScene : public RetainEipInterruptedBase {
 protected:
  void seed(const std::string& root) override {
    scene_ = testing::buildScene({{1e9, 2e9}});
    auto ec2 = testing::motoClient("ec2");
    // What the seed adds gets stable names, so that states compare.
    auto publicSubnet = [&](const std::string& cidr) -> std::string {
      const std::string id =
          ec2->call("CreateSubnet", {{"VpcId", scene_.vpc}, {"CidrBlock", cidr}, {"AvailabilityZone", "us-east-1d"}})
              .at("Subnet")
              .at("SubnetId");
      scene_.names[id] = "subnet-" + cidr.substr(0, cidr.find('/'));
      return id;
    };
    const Json spare = ec2->call("AllocateAddress", {{"Domain", "vpc"}});
    const std::string spareIp = spare.at("PublicIp");
    scene_.names[spare.at("AllocationId")] = "spare";
    scene_.names[spareIp] = "ip-spare";
    auto record = [](const std::string& id, const std::string& subnet, const std::string& cidr, const std::string& eip,
                     const char* size, const Json& initial, const std::string& az) {
      return Json{{"nat_gw_id", id},        {"subnet_id", subnet},     {"eip", eip},    {"subnet_cidr", cidr},
                  {"size", size},           {"initial_size", initial}, {"bps", 1000.0}, {"az", az},
                  {"target_spoke", nullptr}};
    };
    const auto& a = scene_.nats[0];
    const auto& b = scene_.nats[1];
    Json second = record(b.id, b.subnet, "10.20.1.0/24", b.ip, "t3.small", nullptr, "us-east-1b");
    second["target_spoke"] = record("nat-virtual-1", publicSubnet("10.20.5.0/24"), "10.20.5.0/24", b.ip, "t3.medium",
                                    "t3.medium", "us-east-1d");
    const Json records =
        Json::array({record(a.id, a.subnet, "10.20.0.0/24", a.ip, "t3.small", "c5.large", "us-east-1a"), second,
                     record("nat-virtual-2", publicSubnet("10.20.6.0/24"), "10.20.6.0/24", spareIp, "t3.micro",
                            "t3.micro", "us-east-1d")});
    CommandHistory::init(testing::sceneVpcFolder(scene_, root), scene_.vpc, "v2");
    CommandHistory::log_discover_exitgate_cmd(records);
    configure(root, "replace_exitgate_with_az_affinity");
  }
};

class RetainEipInterrupted : public RetainEipScene, public ::testing::WithParamInterface<testing::MatrixSlice> {};
class AzAffinityInterrupted : public AzAffinityScene, public ::testing::WithParamInterface<testing::MatrixSlice> {};

TEST_P(RetainEipInterrupted, EndsWhereAnUninterruptedRunEnds) { check(GetParam()); }
TEST_P(AzAffinityInterrupted, EndsWhereAnUninterruptedRunEnds) { check(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Matrix, RetainEipInterrupted, testing::matrixSlices(kMatrixSlices),
                         [](const auto& info) { return testing::sliceName(info.param); });
INSTANTIATE_TEST_SUITE_P(Matrix, AzAffinityInterrupted, testing::matrixSlices(kMatrixSlices),
                         [](const auto& info) { return testing::sliceName(info.param); });

// After an uninterrupted run, its revert refused or killed at each of its
// AWS changes, then the plain run: whatever the revert put back (a NAT
// gateway re-created, routes moved back onto it), the run takes it over and
// ends 0, and the revert after it gives the VPC and the controller back. For
// retain-EIP and for the AZ-affinity replace on zone-affine records.
class RetainEipRunAfterStoppedRevert : public RetainEipScene, public ::testing::WithParamInterface<testing::MatrixSlice> {};
class AzAffinityRunAfterStoppedRevert : public AzAffinityScene,
                                        public ::testing::WithParamInterface<testing::MatrixSlice> {};

void checkRunsAfterRevertStops(testing::InterruptionHarness& harness, const testing::MatrixSlice& slice) {
  harness.calibrate();
  for (int k = 1 + std::get<1>(slice); k <= harness.revertChanges(0); k += kSlices)
    harness.checkRunAfterRevertStop(0, k, std::get<0>(slice));
}

TEST_P(RetainEipRunAfterStoppedRevert, TakesOverWhatTheRevertPutBack) {
  testing::InterruptionHarness harness(hooks(), dir_.path());
  checkRunsAfterRevertStops(harness, GetParam());
}
TEST_P(AzAffinityRunAfterStoppedRevert, TakesOverWhatTheRevertPutBack) {
  testing::InterruptionHarness harness(hooks(), dir_.path());
  checkRunsAfterRevertStops(harness, GetParam());
}

INSTANTIATE_TEST_SUITE_P(RevertStops, RetainEipRunAfterStoppedRevert, testing::matrixSlices(kSlices),
                         [](const auto& info) { return testing::sliceName(info.param); });
INSTANTIATE_TEST_SUITE_P(RevertStops, AzAffinityRunAfterStoppedRevert, testing::matrixSlices(kSlices),
                         [](const auto& info) { return testing::sliceName(info.param); });

// Killed at each PutObject of its uploads in turn (the snapshot's too: the
// S3 copy cut off mid-upload), then run from another folder that has only
// the copy: that run ends as an uninterrupted one, and its revert restores
// the VPC and the controller. Cut off before the discovery's backups reached
// the copy, it backs the route tables up again, with the tag the killed run
// put on them (untaggedBackups).
class RetainEipCutCopy : public RetainEipScene, public ::testing::WithParamInterface<int> {};

TEST_P(RetainEipCutCopy, AnotherFolderGoesOnFromTheCopy) {
  testing::InterruptionHarness harness(hooks(), dir_.path());
  testing::checkPutObjectsFromAnotherFolder(harness, GetParam(), kSlices);
}

INSTANTIATE_TEST_SUITE_P(Puts, RetainEipCutCopy, ::testing::Range(0, kSlices));

// Each change without a ClientToken that the mode makes, its reply lost once;
// and the revert's NAT gateway, whose creation carries one: its retry gets the
// gateway the lost attempt made on the retained Elastic IP.
class RetainEipLostReply : public RetainEipScene {};

TEST_F(RetainEipLostReply, EndsWhereARunWithoutTheLossEnds) {
  testing::InterruptionHarness harness(hooks(), dir_.path());
  using testing::Then;
  harness.checkLostReplies({
      {"CreateTags", 1, Then::Rerun},
      {"ReplaceRoute", 1, Then::Rerun},
      {"DeleteNatGateway", 1, Then::Rerun},
      {"ReplaceRoute", 2, Then::Revert},
      {"CreateNatGateway", 1, Then::Revert},
  });
}

// Each change without a ClientToken that the mode makes, its reply lost once.
class AzAffinityLostReply : public AzAffinityScene {};

TEST_F(AzAffinityLostReply, EndsWhereARunWithoutTheLossEnds) {
  testing::InterruptionHarness harness(hooks(), dir_.path());
  using testing::Then;
  harness.checkLostReplies({
      {"ReplaceRoute", 2, Then::Rerun},
      {"DeleteNatGateway", 2, Then::Rerun},
      {"ReplaceRoute", 1, Then::Revert},
  });
}

}  // namespace
}  // namespace trelmark
