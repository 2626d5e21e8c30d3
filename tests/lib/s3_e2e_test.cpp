// The S3 mirror of a VPC folder through the built trelmark program against
// the AWS test peer: what a rerun sends, what a planted symlink sends, a run
// resumed and reverted from another machine that has only the S3 copy, an
// older folder against a copy that moved on, and a machine lost mid-run.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <numeric>
#include <set>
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
  // The objects an operation put or deleted of the folder's own: the tool's
  // bookkeeping objects (hidden names, such as the run's lock) aside.
  std::vector<std::string> mirrored(const std::string& operation) const {
    std::vector<std::string> paths;
    for (const auto& request : moto().requests(operation)) {
      const Json keys = operation == "DeleteObjects" ? request.value("keys", Json::array())
                                                     : Json::array({request.value("path", "")});
      for (const auto& key : keys) {
        const std::string path = key.get<std::string>();
        const std::string name = path.substr(path.rfind('/') + 1);
        if (!name.starts_with(".")) paths.push_back(path);
      }
    }
    return paths;
  }
  // Runs and returns how many objects of the folder the run put and deleted.
  std::pair<size_t, size_t> runCountingTransfers(std::vector<std::string> extra = {}) {
    const size_t puts = mirrored("PutObject").size(), deletes = mirrored("DeleteObjects").size();
    ProgramRun r = run(std::move(extra));
    EXPECT_EQ(r.status, 0) << r.out << r.err << mainLog();
    return {mirrored("PutObject").size() - puts, mirrored("DeleteObjects").size() - deletes};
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

  // Every object of the copy but the serial and the S3 lock (the markers of
  // empty folders too).
  std::set<std::string> copyKeys() const {
    std::set<std::string> keys;
    for (const auto& o : testing::sceneClient(scene_, "s3")
                             ->paginate("ListObjectsV2", {{"Bucket", scene_.bucket}, {"Prefix", prefix() + "/"}},
                                        "Contents")) {
      const std::string key = o["Key"].get<std::string>().substr(prefix().size() + 1);
      if (key != s3::kSerialObject && key != ".run.lock") keys.insert(key);
    }
    return keys;
  }
  // The files of the folder that the mirror sends: no hidden name on the way.
  std::set<std::string> folderKeys() const {
    namespace fs = std::filesystem;
    std::set<std::string> keys;
    for (const auto& entry : fs::recursive_directory_iterator(folder())) {
      const std::string rel = fs::relative(entry.path(), folder()).string();
      if (!entry.is_regular_file() || rel.starts_with(".") || rel.find("/.") != std::string::npos) continue;
      keys.insert(rel);
    }
    return keys;
  }

  // Every object of the bucket with its ETag: what "S3 is unchanged" means.
  std::map<std::string, std::string> bucketObjects() const {
    std::map<std::string, std::string> objects;
    for (const auto& o : testing::sceneClient(scene_, "s3")->paginate("ListObjectsV2", {{"Bucket", scene_.bucket}},
                                                                      "Contents"))
      objects[o["Key"].get<std::string>()] = o["ETag"].get<std::string>();
    return objects;
  }
  void putObject(const std::string& key, const std::string& body) const {
    testing::sceneClient(scene_, "s3")->call("PutObject",
                                             {{"Bucket", scene_.bucket}, {"Key", prefix() + "/" + key}, {"Body", body}});
  }
  // Each entry below the folder (the folder too) with its modification time
  // and content, but the per-VPC log's: a file made and removed again
  // changes its folder's time.
  std::map<std::string, std::string> folderSnapshot(const std::string& folder) const {
    namespace fs = std::filesystem;
    std::map<std::string, std::string> entries;
    auto stamp = [](const fs::path& p) {
      return std::to_string(fs::last_write_time(p).time_since_epoch().count());
    };
    entries["."] = stamp(folder);
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
      const std::string rel = fs::relative(entry.path(), folder).string();
      if (rel == "trelmark.log") continue;
      entries[rel] = stamp(entry.path()) + (entry.is_regular_file() ? " " + readFile(entry.path().string()) : "");
    }
    return entries;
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

// Machine 1 migrates the VPC, machine 2 (a fresh folder) reverts it; then
// the copy's serial is removed by hand, or machine 2 clears the copy
// (--clear_s3). Machine 1's older folder must not pass for the copy: its
// dry run and its run stop with status 1 before any change, naming the
// serial and what to do, and S3 and the VPC stay as they are.
TEST_F(MirrorThroughAMode, AnOlderFolderNeverPassesForALostOrClearedCopy) {
  struct Case {
    const char* name;
    std::function<void()> lose;
    std::function<std::string(long long knew, long long now)> line;
  };
  const Case cases[] = {
      {"the serial removed by hand",
       [&] {
         testing::sceneClient(scene_, "s3")
             ->call("DeleteObject", {{"Bucket", scene_.bucket}, {"Key", prefix() + "/" + s3::kSerialObject}});
       },
       [&](long long knew, long long) {
         return "**Error** " + folder() + " knew serial " + std::to_string(knew) + " of its S3 copy s3://" +
                scene_.bucket + "/" + prefix() + ", which has no serial now: nothing was changed";
       }},
      {"--clear_s3",
       [&] {
         ProgramRun clear = run({"--clear_s3", "--s3_download_only"});
         EXPECT_EQ(clear.status, 0) << clear.out << clear.err << mainLog();
       },
       [&](long long knew, long long now) {
         return "**Error** the S3 copy s3://" + scene_.bucket + "/" + prefix() + " was cleared (serial " +
                std::to_string(now) + ") since this folder (serial " + std::to_string(knew) +
                ") last saw it: nothing was changed";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    moto().reset();
    testing::clearRunFolders(root());
    std::filesystem::remove_all(root() + "/machine-1");
    seed({{3e9, 1e9, 2e9}});
    const Json original = testing::awsState(scene_);
    ASSERT_EQ(run().status, 0) << mainLog();
    const long long knew = copySerial();
    leaveMachine("machine-1");
    ASSERT_EQ(run({"--revert"}).status, 0) << mainLog();
    ASSERT_EQ(testing::awsState(scene_), original);
    const long long reverted = copySerial();
    c.lose();
    backToMachine("machine-1");

    const auto objects = bucketObjects();
    for (const auto& extra : {std::vector<std::string>{"--dry_run"}, std::vector<std::string>{}}) {
      ProgramRun r = run(extra);
      EXPECT_EQ(r.status, 1) << r.out << r.err;
      EXPECT_NE(r.err.find(c.line(knew, reverted + 1)), std::string::npos) << r.err;
      EXPECT_EQ(bucketObjects(), objects);
      EXPECT_EQ(testing::awsState(scene_), original);
    }
  }
}

// Objects and files the tool reads for itself, made hostile: each is refused
// naming it, with status 1 and no crash, by a run, a dry run and --clear_s3,
// and nothing changes in S3 or the VPC. No read asks for more of an object
// than the limi
TEST_F(MirrorThroughAMode, HostileObjectsAreRefusedNamingThem) {
  struct Case {
    const char* name;
    std::function<void()> plant;
    std::function<std::string()> line;
    int dryRunStatus = 1;
  };
  const Case cases[] = {
      {"a lock whose host breaks the line",
       [&] { putObject(".run.lock", R"({"host": "h\nrun done", "pid": 1, "since": "s", "run_id": "r"})"); },
       [&] {
         return " is in use by a run on h\\nrun done (pid 1, since s); if that run is dead, remove s3://" +
                scene_.bucket + "/" + prefix() + "/.run.lock";
       },
       0},
      {"a lock nested 10,000 deep",
       [&] { putObject(".run.lock", std::string(10000, '[') + std::string(10000, ']')); },
       [&] {
         return "the S3 object s3://" + scene_.bucket + "/" + prefix() +
                "/.run.lock is larger than 16384 bytes: not read";
       }},
      {"a serial of 100 MB",
       [&] { putObject(s3::kSerialObject, std::string(100u << 20, ' ')); },
       [&] {
         return "the S3 object s3://" + scene_.bucket + "/" + prefix() + "/" + s3::kSerialObject +
                " is larger than 16384 bytes: not read";
       }},
      {"serial 2^63-1",
       [&] {
         putObject(s3::kSerialObject, R"({"serial": 9223372036854775807, "writer": "w"})");
       },
       [&] {
         return "the S3 object s3://" + scene_.bucket + "/" + prefix() + "/" + s3::kSerialObject +
                " holds no serial (it has a serial out of range (0 to 9223372036854775805)); nothing was changed";
       }},
      {"serial 2^63-2, which cannot be raised",
       [&] {
         putObject(s3::kSerialObject, R"({"serial": 9223372036854775806, "writer": "w"})");
       },
       [&] {
         return "the S3 object s3://" + scene_.bucket + "/" + prefix() + "/" + s3::kSerialObject +
                " holds no serial (it has a serial out of range (0 to 9223372036854775805)); nothing was changed";
       }},
      {"a folder record member of the wrong type",
       [&] {
         writeFileAtomic(folder() + "/" + s3::kFolderCopyState, R"({"copy": null, "refreshing": "yes"})");
       },
       [&] {
         return "cannot read the folder's S3 copy record " + folder() + "/" + s3::kFolderCopyState +
                ": its member \"refreshing\" is not true or false";
       }},
  };
  for (const auto& c : cases) {
    moto().reset();
    testing::clearRunFolders(root());
    seed({{3e9, 1e9, 2e9}});
    ASSERT_EQ(run({"--cmdcnt", "0"}).status, 0) << mainLog();
    c.plant();
    const Json vpc = testing::awsState(scene_);
    const auto objects = bucketObjects();
    for (const auto& extra : {std::vector<std::string>{}, std::vector<std::string>{"--dry_run"},
                              std::vector<std::string>{"--clear_s3"}}) {
      SCOPED_TRACE(std::string(c.name) + " " + ::testing::PrintToString(extra));
      ProgramRun r = run(extra);
      EXPECT_EQ(r.status, extra == std::vector<std::string>{"--dry_run"} ? c.dryRunStatus : 1) << r.out << r.err;
      EXPECT_NE((r.err + r.out).find(c.line()), std::string::npos) << r.err << r.out;
      EXPECT_EQ((r.err + r.out).find("\nrun done"), std::string::npos) << r.err << r.out;
      EXPECT_EQ(bucketObjects(), objects);
      EXPECT_EQ(testing::awsState(scene_), vpc);
    }
    for (const auto& request : moto().requests("GetObject")) {
      const std::string path = request.value("path", "");
      const std::string name = path.substr(path.rfind('/') + 1);
      if (name == ".run.lock" || name == s3::kSerialObject) {
        EXPECT_EQ(request["headers"].value("range", ""), "bytes=0-16384") << request.dump();
      }
    }
  }
}

// A dry run, of a run and of a revert, from a folder that lacks no file of
// its copy but is behind its serial (it reads the copy's serial and previews
// from a private folder) leaves every entry of the VPC folder as it was, the
// folders' own times included: no temporary file was made in it and removed
// again.
TEST_F(MirrorThroughAMode, ADryRunWritesNothingIntoTheVpcFolder) {
  seed({{3e9, 1e9, 2e9, 4e9}});
  ASSERT_EQ(run({"--cmdcnt", "1"}).status, 0) << mainLog();
  putObject(s3::kSerialObject, R"({"serial": )" + std::to_string(copySerial() + 1) + R"(, "writer": "another run"})");
  const auto before = folderSnapshot(folder());
  for (const auto& extra :
       {std::vector<std::string>{"--dry_run"}, std::vector<std::string>{"--dry_run", "--revert"}}) {
    SCOPED_TRACE(::testing::PrintToString(extra));
    ProgramRun r = run(extra);
    EXPECT_EQ(r.status, 0) << r.out << r.err << mainLog();
    EXPECT_NE(mainLog().find("dry run: previewing from the S3 copy in "), std::string::npos) << mainLog();
    EXPECT_EQ(folderSnapshot(folder()), before);
  }
}

// Each object of the folder's S3 copy with its content, and each file of
// the folder with its content, hidden names aside (the serial, the S3 lock,
// the folder's own records of its copy and lock).
std::map<std::string, std::string> copyObjects(const testing::Scene& scene, const std::string& prefix) {
  std::map<std::string, std::string> objects;
  auto s3 = testing::sceneClient(scene, "s3");
  testing::TempDir t;
  for (const auto& o : s3->paginate("ListObjectsV2", {{"Bucket", scene.bucket}, {"Prefix", prefix + "/"}}, "Contents")) {
    const std::string key = o["Key"].get<std::string>().substr(prefix.size() + 1);
    if (key.starts_with(".") || key.find("/.") != std::string::npos) continue;
    s3->getObjectToFile(scene.bucket, o["Key"], t.file("o"));
    objects[key] = readFile(t.file("o"));
  }
  return objects;
}
std::map<std::string, std::string> folderFiles(const std::string& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    const std::string rel = std::filesystem::relative(entry.path(), folder).string();
    if (!entry.is_regular_file() || rel.starts_with(".") || rel.find("/.") != std::string::npos) continue;
    files[rel] = readFile(entry.path().string());
  }
  return files;
}

// A bucket whose default encryption becomes SSE-KMS after a first run: the
// objects written before keep their MD5 ETags, the new ones (the serial
// among them) do not. The run that goes on and its revert end as they do on
// a bucket that never changed, each from the first machine's folder and
// from a fresh one.
TEST_F(MirrorThroughAMode, ABucketWhoseEncryptionChangesMidwayRunsAndRevertsAsAnyOther) {
  Json expected;
  for (const bool change : {false, true}) {
    for (const bool freshMachine : {false, true}) {
      SCOPED_TRACE(std::string(change ? "new objects get ETags that are no MD5s" : "MD5 ETags throughout") +
                   (freshMachine ? ", from a fresh folder" : ""));
      moto().reset();
      testing::clearRunFolders(root());
      seed({{3e9, 1e9, 2e9, 4e9}});
      const Json original = testing::awsState(scene_);
      ASSERT_EQ(run({"--cmdcnt", "1"}).status, 0) << mainLog();
      if (change) moto().setMd5Etags(false);
      if (freshMachine) testing::clearRunFolders(root());
      ProgramRun rest = run();
      EXPECT_EQ(rest.status, 0) << rest.out << rest.err << mainLog();
      const Json finished{{"aws", testing::awsState(scene_)}, {"store", testing::storeState(scene_, root())}};
      EXPECT_EQ(copyObjects(scene_, prefix()), folderFiles(folder()));
      if (freshMachine) testing::clearRunFolders(root());
      ProgramRun revert = run({"--revert"});
      EXPECT_EQ(revert.status, 0) << revert.out << revert.err << mainLog();
      EXPECT_EQ(testing::awsState(scene_), original);
      EXPECT_EQ(copyObjects(scene_, prefix()), folderFiles(folder()));
      if (expected.is_null())
        expected = finished;
      else
        EXPECT_EQ(finished, expected);
    }
  }
}

// While a run waits on AWS (a NAT gateway that takes its time to go), the
// copy's NAT-gateway backup and route-table backups are deleted, a record is
// overwritten and a stray object added. The run's last upload finds it all:
// the run ends with the copy equal to its folder, and a revert from a fresh
// folder restores the VPC.
TEST_F(MirrorThroughAMode, ACopyChangedWhileTheRunWaitsIsMendedByItsLastUpload) {
  seed({{3e9, 1e9, 2e9}});
  const Json original = testing::awsState(scene_);
  moto().setNatLinger(3);
  auto env = testing::peerEnvironment();
  env["TRELMARK_AWS_WAITER_DELAY"] = "0.2";
  const pid_t pid = testing::startProgram(testing::kTrelmarkBinary, {"--yaml_file", yaml_}, root(), env);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (moto().requests("DeleteNatGateway").empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_FALSE(moto().requests("DeleteNatGateway").empty()) << mainLog();
  auto s3 = testing::sceneClient(scene_, "s3");
  size_t deleted = 0;
  for (const auto& [key, content] : copyObjects(scene_, prefix())) {
    if (key.find('/') == std::string::npos) continue;  // the backups lie in sub-folders
    s3->call("DeleteObject", {{"Bucket", scene_.bucket}, {"Key", prefix() + "/" + key}});
    ++deleted;
  }
  EXPECT_GE(deleted, 2u);
  putObject("history.json", "{}");
  putObject("stray.json", "written meanwhile");
  ProgramRun r = testing::finishProgram(pid, root());
  ASSERT_EQ(r.status, 0) << r.out << r.err << mainLog();
  EXPECT_EQ(copyObjects(scene_, prefix()), folderFiles(folder()));

  moto().setNatLinger(0);
  testing::clearRunFolders(root());
  ProgramRun revert = run({"--revert"});
  EXPECT_EQ(revert.status, 0) << revert.out << revert.err << mainLog();
  EXPECT_EQ(testing::awsState(scene_), original);
}

// --clear_s3 killed (SIGKILL) at each of its deletion requests in turn: the copy
// holds no record that names a missing backup, and a run from a fresh
// folder ends as one on an empty copy does (AWS, the folder and the copy).
TEST_F(MirrorThroughAMode, AClearOutKilledAtEachDeletionLeavesACopyAFreshRunStartsOver) {
  const auto firstRun = [&] {
    moto().reset();
    testing::clearRunFolders(root());
    seed({{3e9, 1e9, 2e9, 4e9}});
    EXPECT_EQ(run({"--cmdcnt", "1"}).status, 0) << mainLog();
  };
  const auto freshRun = [&] {
    testing::clearRunFolders(root());
    ProgramRun r = run();
    EXPECT_EQ(r.status, 0) << r.out << r.err << mainLog();
    return Json{{"aws", testing::awsState(scene_)}, {"store", testing::storeState(scene_, root())}};
  };
  // The record files of the folder and of its step folders.
  const auto isRecord = [](const std::string& key) {
    const std::string name = key.substr(key.rfind('/') + 1);
    return std::count(key.begin(), key.end(), '/') <= 1 &&
           (name == "history.json" || name == "memento.json" || name == "pending_step.json");
  };
  firstRun();
  const size_t objects = copyKeys().size();
  ASSERT_GE(objects, 4u);
  moto().interruptAt(0, "refuse");
  ASSERT_EQ(run({"--clear_s3", "--s3_download_only"}).status, 0) << mainLog();
  // The lock's creation, the serial, then the deletions: a request per kind
  // of record, then one for the backups.
  const Json operations = moto().changes()["operations"];
  std::vector<size_t> batches;
  for (const auto& request : moto().requests("DeleteObjects")) batches.push_back(request["keys"].size());
  ASSERT_GE(batches.size(), 2u);
  ASSERT_EQ(std::accumulate(batches.begin(), batches.end(), size_t{0}), objects);
  ASSERT_GE(operations.size(), batches.size() + 2) << operations.dump();
  for (size_t i = 2; i < batches.size() + 2; ++i) ASSERT_EQ(operations[i], "DeleteObjects") << operations.dump();
  moto().interruptAt(0, "refuse");
  EXPECT_TRUE(copyKeys().empty());
  const Json onAnEmptyCopy = freshRun();

  for (size_t k = 3; k <= batches.size() + 2; ++k) {
    SCOPED_TRACE("killed at deletion request " + std::to_string(k - 2));
    firstRun();
    const auto before = copyKeys();  // the ids of this scene
    ASSERT_EQ(before.size(), objects);
    moto().interruptAt(static_cast<int>(k), "hang");
    const pid_t pid = testing::startProgram(
        testing::kTrelmarkBinary, {"--yaml_file", yaml_, "--clear_s3", "--s3_download_only"}, root(),
        testing::peerEnvironment());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!moto().changes()["hanging"].get<bool>() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ::kill(pid, SIGKILL);
    testing::finishProgram(pid, root());
    moto().releaseInterruption();
    moto().interruptAt(0, "refuse");
    const auto left = copyKeys();
    // The request it hung at went through.
    EXPECT_EQ(left.size(), objects - std::accumulate(batches.begin(),
                                                     batches.begin() + static_cast<std::ptrdiff_t>(k - 2), size_t{0}));
    bool recordLeft = false;
    for (const auto& key : left) recordLeft = recordLeft || isRecord(key);
    for (const auto& key : before) {
      if (!recordLeft || isRecord(key)) continue;
      EXPECT_EQ(left.count(key), 1u) << "a record is left, and the backup " << key << " gone";
    }
    EXPECT_EQ(freshRun(), onAnEmptyCopy);
  }
}

// After a full revert the copy mirrors the folder: the revert's upload
// removes from it what the revert dropped. --clear_s3 --revert clears the
// copy and the revert then uploads the folder straight back, so the copy
// holds the same files; --clear_s3 --s3_download_only leaves only the serial.
TEST_F(MirrorThroughAMode, AfterAFullRevertTheCopyMirrorsTheFolderAndClearWithDownloadOnlyEmptiesIt) {
  seed({{3e9, 1e9}});
  ASSERT_EQ(run().status, 0) << mainLog();
  const auto afterRun = copyKeys();
  ASSERT_EQ(run({"--revert"}).status, 0) << mainLog();
  const auto afterRevert = copyKeys();
  EXPECT_EQ(afterRevert, folderKeys());
  // The discovery record the revert dropped is gone from the copy too.
  EXPECT_EQ(afterRun.count("history.json"), 1u) << ::testing::PrintToString(afterRun);
  EXPECT_EQ(afterRevert.count("history.json"), 0u) << ::testing::PrintToString(afterRevert);

  ASSERT_EQ(run({"--clear_s3", "--revert"}).status, 0) << mainLog();
  EXPECT_EQ(copyKeys(), afterRevert);
  EXPECT_EQ(copyKeys(), folderKeys());

  const long long serial = copySerial();
  ASSERT_EQ(run({"--clear_s3", "--s3_download_only"}).status, 0) << mainLog();
  EXPECT_EQ(copyKeys(), std::set<std::string>{});
  EXPECT_EQ(copySerial(), serial + 1) << "the serial stays, one step higher";
}

}  // namespace
}  // namespace trelmark
