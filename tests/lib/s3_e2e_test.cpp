// The S3 mirror of a VPC folder through the built trelmark program against
// the AWS test peer: what a rerun sends, what a planted symlink sends, and a
// run resumed and reverted from another machine that has only the S3 copy.
#include <gtest/gtest.h>

#include <filesystem>

#include "modes/mode_run.h"
#include "modes/scene.h"
#include "package/files.h"
#include "support/moto.h"
#include "support/test_support.h"

namespace trelmark {
namespace {

using testing::ProgramRun;
using testing::SceneSpec;

const std::string kMode = "delete_exitgates_release_eips";

class MirrorThroughAMode : public ::testing::Test {
 protected:
  void SetUp() override { moto().reset(); }
  static testing::MotoServer& moto() { return testing::MotoServer::instance(); }

  void seed(const SceneSpec& spec) {
    scene_ = testing::buildScene(spec);
    yaml_ = testing::writeSceneConfig(scene_, root(), kMode);
  }
  const std::string& root() const { return dir_.path(); }
  std::string folder() const { return testing::sceneVpcFolder(scene_, root()); }
  std::string prefix() const { return "exitgate-backup/" + scene_.account + "/" + scene_.vpc; }
  ProgramRun run(std::vector<std::string> extra = {}) { return testing::runYaml(root(), yaml_, std::move(extra)); }
  std::string mainLog() const { return testing::mainLogOf(root()); }
  // The requests of an operation on the folder's own objects: the tool's
  // bookkeeping objects (hidden names, such as the run's lock) aside.
  std::vector<std::string> mirrored(const std::string& operation) const {
    std::vector<std::string> paths;
    for (const auto& request : moto().requests(operation)) {
      const std::string path = request.value("path", "");
      const std::string name = path.substr(path.rfind('/') + 1);
      if (!name.starts_with(".")) paths.push_back(path);
    }
    return paths;
  }
  // Runs and returns how many objects of the folder the run put and deleted.
  std::pair<size_t, size_t> runCountingTransfers(std::vector<std::string> extra = {}) {
    const size_t puts = mirrored("PutObject").size(), deletes = mirrored("DeleteObject").size();
    ProgramRun r = run(std::move(extra));
    EXPECT_EQ(r.status, 0) << r.out << r.err << mainLog();
    return {mirrored("PutObject").size() - puts, mirrored("DeleteObject").size() - deletes};
  }
  // Takes every NAT route out of the VPC's route tables.
  void dropNatRoutes() const {
    auto ec2 = testing::sceneClient(scene_, "ec2");
    const Json byVpc = Json::array({{{"Name", "vpc-id"}, {"Values", {scene_.vpc}}}});
    for (const auto& table : ec2->paginate("DescribeRouteTables", {{"Filters", byVpc}}, "RouteTables"))
      for (const auto& route : table["Routes"])
        if (route.contains("NatGatewayId"))
          ec2->call("DeleteRoute", {{"RouteTableId", table["RouteTableId"]},
                                    {"DestinationCidrBlock", route["DestinationCidrBlock"]}});
  }

  testing::TempDir dir_;
  testing::Scene scene_;
  std::string yaml_;
};

// A rerun of a finished run sends and removes nothing; an object changed in
// the bucket behind the tool's back is sent again; the bucket ends holding
// the same copy as after the first run.
TEST_F(MirrorThroughAMode, ARerunSendsOnlyWhatTheBucketDoesNotHold) {
  seed({{3e9, 1e9, 2e9}});
  ASSERT_EQ(run().status, 0) << mainLog();
  const Json store = testing::storeState(scene_, root());

  EXPECT_EQ(runCountingTransfers(), std::make_pair(size_t{0}, size_t{0}));
  EXPECT_EQ(testing::storeState(scene_, root()), store);

  auto s3 = testing::sceneClient(scene_, "s3");
  s3->call("PutObject", {{"Bucket", scene_.bucket}, {"Key", prefix() + "/memento.json"}, {"Body", "{}"}});
  const size_t puts = mirrored("PutObject").size();
  EXPECT_EQ(runCountingTransfers(), std::make_pair(size_t{1}, size_t{0}));
  const std::string path = mirrored("PutObject").at(puts);
  EXPECT_TRUE(path.ends_with("/" + prefix() + "/memento.json")) << path;
  EXPECT_EQ(testing::storeState(scene_, root()), store);
  EXPECT_NE(mainLog().find("- S3 " + scene_.bucket + "/" + prefix() + ": 1 uploaded, "), std::string::npos)
      << mainLog();
}

// A symlink planted in the VPC folder is passed over with an alert: the file
// it points at stays out of the bucket and unchanged.
TEST_F(MirrorThroughAMode, APlantedSymlinkIsNotUploaded) {
  seed({{3e9, 1e9, 2e9}});
  ASSERT_EQ(run({"--cmdcnt", "0"}).status, 0) << mainLog();
  testing::TempDir outside;
  writeFileAtomic(outside.file("id_rsa"), "private key");
  std::filesystem::create_symlink(outside.file("id_rsa"), folder() + "/notes.txt");

  ASSERT_EQ(run().status, 0) << mainLog();
  EXPECT_NE(mainLog().find("  **Alert** " + folder() + "/notes.txt is a symbolic link - not uploaded"),
            std::string::npos)
      << mainLog();
  for (const auto& key : testing::backupKeys(scene_)) EXPECT_EQ(key.find("notes.txt"), std::string::npos) << key;
  EXPECT_EQ(readFile(outside.file("id_rsa")), "private key");
}

// NAT gateways that no route table uses leave the discovery's route-table
// backup folder empty, on purpose. A run stopped after the discovery, then
// rerun and reverted each from a fresh folder that has only the S3 copy,
// ends as the same runs on the first machine do.
TEST_F(MirrorThroughAMode, AStoppedRunGoesOnAndRevertsFromAnotherMachineAsOnTheFirst) {
  struct Outcome {
    int rerun, revert;
    Json afterRerun, afterRevert;
  };
  auto sequence = [&](bool freshMachine) {
    moto().reset();
    testing::clearRunFolders(root());
    seed({{3e9, 1e9, 2e9}});
    dropNatRoutes();
    ProgramRun first = run({"--cmdcnt", "0"});
    EXPECT_EQ(first.status, 0) << first.out << first.err << mainLog();
    EXPECT_TRUE(isDirectory(folder() + "/rt"));
    Outcome o;
    if (freshMachine) testing::clearRunFolders(root());
    ProgramRun rerun = run();
    o.rerun = rerun.status;
    o.afterRerun = testing::awsState(scene_);
    if (freshMachine) testing::clearRunFolders(root());
    ProgramRun revert = run({"--revert"});
    o.revert = revert.status;
    o.afterRevert = testing::awsState(scene_);
    return o;
  };
  const Outcome first = sequence(false);
  ASSERT_EQ(first.rerun, 0);
  ASSERT_EQ(first.revert, 0);
  ASSERT_EQ(first.afterRerun["nat_gateways"].size(), 1u);
  const Outcome other = sequence(true);
  EXPECT_EQ(other.rerun, 0) << mainLog();
  EXPECT_EQ(other.afterRerun, first.afterRerun);
  EXPECT_EQ(other.revert, 0) << mainLog();
  EXPECT_EQ(other.afterRevert, first.afterRevert);
}

}  // namespace
}  // namespace trelmark
