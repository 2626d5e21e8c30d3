// The AZ-affinity preparation mode interrupted at every state-changing
// request: refused or killed, then rerun or reverted. The matrix is split
// into slices so that ctest runs them side by side.
#include <gtest/gtest.h>

#include <algorithm>

#include "modes/interruption.h"
#include "modes/mode_run.h"
#include "modes/scene.h"
#include "support/moto.h"
#include "support/test_support.h"

namespace trelmark {
namespace {

using testing::Interruption;

// About ten kill points a slice, so that no slice holds up the suite.
constexpr int kSlices = 9;
// Each interruption's stops, each followed by a rerun and by a revert, in
// twice as many slices.
constexpr int kMatrixSlices = 2 * kSlices;

class PrepareAzAffinityInterrupted : public ::testing::TestWithParam<testing::MatrixSlice> {
 protected:
  testing::ModeHooks hooks() {
    testing::ModeHooks h;
    h.seed = [this](const std::string& root) {
      testing::MotoServer::instance().reset();
      testing::clearRunFolders(root);
      // The smallest scene with every kind of change: a table shared by
      // three zones, two NAT gateways in one zone and one in another, and an
      // S3 gateway endpoint that takes each zone's copy of the table.
      testing::AzSceneSpec spec;
      spec.s3EndpointOnShared = true;
      scene_ = testing::buildAzScene(spec);
      configure(root);
    };
    h.endState = [this](const std::string& root) {
      Json store = testing::storeState(scene_, root);
      // The clone records follow the order the zones were cloned in: a rerun
      // after a refused zone clones that zone after the others.
      for (auto& [place, files] : store.items())
        for (auto& [name, text] : files.items()) {
          if (name.find("3_az_affinity/memento.json") == std::string::npos) continue;
          Json memento = Json::parse(text.get<std::string>());
          for (auto& m : memento["mementos"]) {
            auto& changes = m["attributes"]["rtbChanges"];
            std::sort(changes.begin(), changes.end(),
                      [](const Json& a, const Json& b) { return a["cloneRtbId"] < b["cloneRtbId"]; });
          }
          text = memento.dump(2);
        }
      return Json{{"aws", testing::awsState(scene_)}, {"store", store}};
    };
    h.originalState = [this](const std::string&) { return testing::untagged(testing::awsState(scene_)); };
    h.runArgs = [](const std::string& root) { return std::vector<std::string>{"--yaml_file", root + "/mode.yaml"}; };
    h.revertArgs = [](const std::string& root) {
      return std::vector<std::string>{"--yaml_file", root + "/mode.yaml", "--revert"};
    };
    h.elsewhere = [this](const std::string& root) { configure(root); };
    h.peers = {testing::motoPeer()};
    return h;
  }

  void configure(const std::string& root) {
    Json config = testing::sceneConfig(scene_, root, "prepare_exitgate_az_affinity");
    config["vpc"]["eips"] = Json::array();
    testing::writeConfig(root + "/mode.yaml", config);
  }

  testing::TempDir dir_;
  testing::Scene scene_;
};

TEST_P(PrepareAzAffinityInterrupted, EndsWhereAnUninterruptedRunEnds) {
  testing::InterruptionHarness harness(hooks(), dir_.path());
  testing::checkSlice(harness, GetParam(), kMatrixSlices,
                      [](const std::string& operation, Interruption kind, testing::Then then) {
    // A refused tag is logged and the run goes on: the tag only marks the
    // tables, and no later step depends on it.
    if (kind == Interruption::Refuse) return operation == "CreateTags";
    // A kill while EC2 creates a per-zone table leaves a table that no record
    // names yet: a rerun takes it over, a revert right after leaves it (a
    // window docs/interrupted-runs.md lists).
    return then == testing::Then::Revert && operation == "CreateRouteTable";
  });
}

INSTANTIATE_TEST_SUITE_P(Matrix, PrepareAzAffinityInterrupted, testing::matrixSlices(kMatrixSlices),
                         [](const auto& info) { return testing::sliceName(info.param); });

// Killed while EC2 creates each per-zone table, then continued from another
// folder that has only the S3 copy: the table no record names is taken over,
// not made again, and the revert from there leaves no table of the tool.
class PrepareAzAffinityUnrecordedClone : public PrepareAzAffinityInterrupted {};

TEST_F(PrepareAzAffinityUnrecordedClone, IsTakenOverFromAnotherFolder) {
  testing::InterruptionHarness harness(hooks(), dir_.path());
  harness.calibrate();
  int creations = 0;
  for (size_t k = 1; k <= harness.operations(0).size(); ++k) {
    if (harness.operations(0)[k - 1] != "CreateRouteTable") continue;
    ++creations;
    harness.checkFromAnotherFolder(0, static_cast<int>(k));
  }
  EXPECT_EQ(creations, 2) << "the scene clones one table into two further zones";
}

// Each change without a ClientToken with its reply lost once: the retry
// meets the change made, and the run and the revert end as without the loss.
// A per-zone table's creation carries one: its retry gets the table the lost
// attempt made, and no second, empty one is left after the run or the revert.
class PrepareAzAffinityLostReply : public PrepareAzAffinityInterrupted {
 protected:
  // The scene, and the VPC's main table routed to a NAT gateway for two
  // subnets of two zones that have no table of their own: the clones take
  // them by new associations, and the revert gives them back to the main
  // table.
  testing::ModeHooks mainRoutedHooks() {
    testing::ModeHooks h = hooks();
    h.seed = [this, seed = h.seed](const std::string& root) {
      seed(root);
      auto ec2 = testing::motoClient("ec2");
      const Json main = ec2->paginate(
          "DescribeRouteTables",
          {{"Filters", Json::array({Json{{"Name", "vpc-id"}, {"Values", {scene_.vpc}}},
                                    Json{{"Name", "association.main"}, {"Values", {"true"}}}})}},
          "RouteTables");
      const std::string mainId = main.at(0).at("RouteTableId");
      scene_.names[mainId] = "rtb-main";
      // Its clones are named after it.
      ec2->call("CreateTags", {{"Resources", {mainId}}, {"Tags", {{{"Key", "Name"}, {"Value", "main"}}}}});
      ec2->call("CreateRoute",
                {{"RouteTableId", mainId}, {"DestinationCidrBlock", "0.0.0.0/0"}, {"NatGatewayId", scene_.nats[1].id}});
      int cidr = 200;
      for (const std::string zone : {"a", "b"}) {
        const std::string id = ec2->call("CreateSubnet", {{"VpcId", scene_.vpc},
                                                          {"CidrBlock", "10.30." + std::to_string(cidr++) + ".0/24"},
                                                          {"AvailabilityZone", "us-east-1" + zone}})["Subnet"]["SubnetId"];
        scene_.names[id] = "subnet-implicit-" + zone;
      }
    };
    return h;
  }
};

TEST_F(PrepareAzAffinityLostReply, EndsWhereARunWithoutTheLossEnds) {
  testing::InterruptionHarness harness(mainRoutedHooks(), dir_.path());
  using testing::Then;
  harness.checkLostReplies({
      {"CreateTags", 1, Then::Rerun},
      {"CreateRouteTable", 1, Then::Rerun},
      {"DeleteRoute", 1, Then::Rerun},
      {"CreateRoute", 1, Then::Rerun},
      {"AssociateRouteTable", 1, Then::Rerun},
      {"ReplaceRouteTableAssociation", 1, Then::Rerun},
      {"ReplaceRoute", 1, Then::Rerun},
      {"ReplaceRoute", 1, Then::Revert},
      {"ReplaceRouteTableAssociation", 1, Then::Revert},
      {"DisassociateRouteTable", 1, Then::Revert},
      {"DeleteRouteTable", 1, Then::Revert},
      {"CreateRoute", 1, Then::Revert},
      {"ModifyVpcEndpoint", 1, Then::Rerun},
      {"ModifyVpcEndpoint", 1, Then::Revert},
  });
}

}  // namespace
}  // namespace trelmark
