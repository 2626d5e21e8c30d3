// The S3 mirror of a VPC folder through the built trelmark program against
// the AWS test peer: what a rerun sends, what a planted symlink sends, a run
// resumed and reverted from another machine that has only the S3 copy, an
// older folder against a copy that moved on, and a machine lost mid-run.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "lib/s3_serial.h"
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

  struct Outcome {
    int rerun, revert;
    Json afterRerun, afterRevert;
  };
  // After a stopped run: a rerun, then a revert, each from a fresh folder
  // (only the S3 copy to go on) when `freshMachine`.
  Outcome rerunAndRevert(bool freshMachine) {
    Outcome o;
    if (freshMachine) testing::clearRunFolders(root());
    o.rerun = run().status;
    o.afterRerun = testing::awsState(scene_);
    if (freshMachine) testing::clearRunFolders(root());
    o.revert = run({"--revert"}).status;
    o.afterRevert = testing::awsState(scene_);
    return o;
  }
  // `sequence` (a stopped run, then rerunAndRevert) on the first machine and
  // on a fresh one ends alike; the first machine's outcome.
  Outcome expectTheSameOnAFreshMachine(const std::function<Outcome(bool freshMachine)>& sequence) {
    const Outcome first = sequence(false);
    EXPECT_EQ(first.rerun, 0) << mainLog();
    EXPECT_EQ(first.revert, 0) << mainLog();
    const Outcome other = sequence(true);
    EXPECT_EQ(other.rerun, 0) << mainLog();
    EXPECT_EQ(other.afterRerun, first.afterRerun);
    EXPECT_EQ(other.revert, 0) << mainLog();
    EXPECT_EQ(other.afterRevert, first.afterRevert);
    return first;
  }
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

  // Another machine: this one's folders are put aside under `name`, and the
  // run goes on from none. Back: the folders put aside under `name` come back
  // in place of the other machine's.
  void leaveMachine(const std::string& name) const {
    std::filesystem::rename(root() + "/backups", root() + "/" + name);
  }
  void backToMachine(const std::string& name) const {
    std::filesystem::remove_all(root() + "/backups");
    std::filesystem::rename(root() + "/" + name, root() + "/backups");
  }
  std::string object(const std::string& key) const {
    testing::TempDir t;
    testing::sceneClient(scene_, "s3")->getObjectToFile(scene_.bucket, prefix() + "/" + key, t.file("o"));
    return readFile(t.file("o"));
  }
  long long copySerial() const { return s3::CopySerial::parse(object(s3::kSerialObject))->serial; }
  // Starts a run that the AWS peer holds at its k-th change, and kills it
  // (SIGKILL) once that change is made.
  void killAtChange(int k) const {
    moto().interruptAt(k, "hang");
    const pid_t pid =
        testing::startProgram(testing::kTrelmarkBinary, {"--yaml_file", yaml_}, root(), testing::peerEnvironment());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!moto().changes()["hanging"].get<bool>() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ::kill(pid, SIGKILL);
    testing::finishProgram(pid, root());
    moto().releaseInterruption();
    moto().interruptAt(0, "refuse");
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
  const long long serial = copySerial();
  EXPECT_EQ(runCountingTransfers(), std::make_pair(size_t{1}, size_t{0}));
  EXPECT_EQ(copySerial(), serial + 1) << "the serial goes up with the upload";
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
  const Outcome first = expectTheSameOnAFreshMachine([&](bool freshMachine) {
    moto().reset();
    testing::clearRunFolders(root());
    seed({{3e9, 1e9, 2e9}});
    dropNatRoutes();
    ProgramRun first = run({"--cmdcnt", "0"});
    EXPECT_EQ(first.status, 0) << first.out << first.err << mainLog();
    EXPECT_TRUE(isDirectory(folder() + "/rt"));
    return rerunAndRevert(freshMachine);
  });
  EXPECT_EQ(first.afterRerun["nat_gateways"].size(), 1u);
}

// Machine 1 runs one position, machine 2 (a fresh folder) finishes the run,
// and machine 1 reverts from its older folder. The copy's serial is higher
// than the one machine 1 last held; its folder holds nothing unsent, so it is
// brought up to the copy first and the revert restores every NAT gateway. An
// older folder that changed since it last matched the copy stops the revert
// before any change (status 1, one line naming both serials); a revert from a
// fresh folder then restores everything.
TEST_F(MirrorThroughAMode, AnOlderFolderNeverOverwritesTheCopy) {
  for (const bool changedSince : {false, true}) {
    SCOPED_TRACE(changedSince ? "machine 1 changed its folder since" : "machine 1 left its folder as uploaded");
    moto().reset();
    testing::clearRunFolders(root());
    seed({{3e9, 1e9, 2e9, 4e9}});
    const Json original = testing::awsState(scene_);
    ASSERT_EQ(run({"--cmdcnt", "1"}).status, 0) << mainLog();
    const long long machineOne = copySerial();
    if (changedSince) writeFileAtomic(folder() + "/notes.txt", "recorded while S3 was out of reach\n");
    leaveMachine("machine-1");
    ProgramRun second = run();
    ASSERT_EQ(second.status, 0) << second.out << mainLog();
    const Json finished = testing::awsState(scene_);
    ASSERT_LT(finished["nat_gateways"].size(), original["nat_gateways"].size() - 1);
    const long long machineTwo = copySerial();
    ASSERT_GT(machineTwo, machineOne);
    backToMachine("machine-1");

    const Json store = testing::storeState(scene_, root());
    ProgramRun revert = run({"--revert"});
    if (!changedSince) {
      EXPECT_EQ(revert.status, 0) << revert.out << mainLog();
      EXPECT_NE(mainLog().find("the folder is behind its S3 copy and holds nothing unsent (folder serial " +
                               std::to_string(machineOne) + ", S3 copy s3://" + scene_.bucket + "/" + prefix() +
                               " serial " + std::to_string(machineTwo) + "): brought up to the copy"),
                std::string::npos)
          << mainLog();
      EXPECT_EQ(testing::awsState(scene_), original);
      EXPECT_EQ(object("memento.json").find("ExitGate"), std::string::npos) << object("memento.json");
      continue;
    }
    EXPECT_EQ(revert.status, 1) << revert.out << mainLog();
    const std::string line = "**Error** " + folder() +
                             " holds records that its S3 copy lacks, and another run has moved the copy on (folder "
                             "serial " +
                             std::to_string(machineOne) + ", S3 copy s3://" + scene_.bucket + "/" + prefix() +
                             " serial " + std::to_string(machineTwo) + "); nothing was changed";
    EXPECT_NE(revert.err.find(line), std::string::npos) << revert.err;
    EXPECT_EQ(testing::awsState(scene_), finished);
    EXPECT_EQ(testing::storeState(scene_, root()), store);
    EXPECT_EQ(copySerial(), machineTwo);

    testing::clearRunFolders(root());
    ProgramRun fresh = run({"--revert"});
    EXPECT_EQ(fresh.status, 0) << fresh.out << mainLog();
    EXPECT_EQ(testing::awsState(scene_), original);
  }
}

// A run killed (SIGKILL) once its first NAT gateway is deleted has already
// put that gateway's backup, the record of the move before it and the
// pending deletion in the S3 copy. A rerun and a revert from a fresh folder
// end as the same runs from the killed machine's own folder.
TEST_F(MirrorThroughAMode, AMachineLostAfterItsFirstDeletionLeavesItsRecordsInTheCopy) {
  expectTheSameOnAFreshMachine([&](bool freshMachine) {
    moto().reset();
    testing::clearRunFolders(root());
    seed({{3e9, 1e9, 2e9}});
    moto().interruptAt(0, "refuse");
    EXPECT_EQ(run().status, 0) << mainLog();
    const Json operations = moto().changes()["operations"];
    int k = 0;
    while (k < static_cast<int>(operations.size()) && operations[k] != "DeleteNatGateway") ++k;
    EXPECT_LT(k, static_cast<int>(operations.size())) << operations.dump();

    moto().reset();
    testing::clearRunFolders(root());
    seed({{3e9, 1e9, 2e9}});
    const Json original = testing::awsState(scene_);
    killAtChange(k + 1);
    const Json deleted = moto().requests("DeleteNatGateway");
    EXPECT_EQ(deleted.size(), 1u);
    const std::string natGw = deleted.at(0)["params"]["NatGatewayId"].get<std::string>();
    EXPECT_NE(testing::awsState(scene_), original);
    bool backupInCopy = false;
    for (const auto& o : testing::sceneClient(scene_, "s3")->paginate("ListObjectsV2", {{"Bucket", scene_.bucket}},
                                                                      "Contents"))
      backupInCopy = backupInCopy || o["Key"].get<std::string>().ends_with("/" + natGw + ".txt");
    EXPECT_TRUE(backupInCopy) << natGw;
    EXPECT_NE(object("pending_step.json").find(natGw), std::string::npos) << object("pending_step.json");
    EXPECT_NE(object("memento.json").find("ExitGateTraffic"), std::string::npos) << object("memento.json");

    const Outcome o = rerunAndRevert(freshMachine);
    EXPECT_EQ(o.afterRevert, original);
    return o;
  });
}

}  // namespace
}  // namespace trelmark
