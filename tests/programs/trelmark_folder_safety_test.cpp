// The trelmark program against planted files and a second process on one
// VPC folder, through the built binary and the AWS test peer: a busy folder,
// symlinks at the logs, a forged NAT-gateway backup, a dry run's preview
// beside a second process and configured names
// that would leave the backup folder. Each stops before it can do harm, and
// nothing outside the folders is touched.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "modes/mode_run.h"
#include "modes/scene.h"
#include "package/files.h"
#include "package/json_text.h"
#include "support/moto.h"
#include "support/test_support.h"

namespace trelmark {
namespace {

using ::testing::HasSubstr;
using testing::MotoServer;
using testing::ProgramRun;

const std::string kMode = "delete_exitgates_release_eips";

class FolderSafety : public ::testing::Test {
 protected:
  void SetUp() override { MotoServer::instance().reset(); }

  // Two NAT gateways of one size after the sizing: the first is released.
  void seed(const std::string& id = kMode) {
    MotoServer::instance().reset();
    testing::clearRunFolders(root());
    scene_ = testing::buildScene({{2e9, 1e9}});
    yaml_ = testing::writeSceneConfig(scene_, root(), id);
  }
  const std::string& root() const { return dir_.path(); }
  std::string folder() const { return testing::sceneVpcFolder(scene_, root()); }
  std::string mainLog() const { return testing::mainLogOf(root()); }
  const testing::SceneNat& released() const { return scene_.nats[0]; }
  // A run from a working folder of its own, so two can run side by side.
  std::string workdir(const std::string& name) const {
    makeDirs(root() + "/" + name);
    return root() + "/" + name;
  }
  ProgramRun runIn(const std::string& name, std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"--yaml_file", yaml_};
    args.insert(args.end(), extra.begin(), extra.end());
    return testing::runProgram(testing::kTrelmarkBinary, args, workdir(name), testing::peerEnvironment());
  }
  pid_t startIn(const std::string& name) {
    return testing::startProgram(testing::kTrelmarkBinary, {"--yaml_file", yaml_}, workdir(name),
                                 testing::peerEnvironment());
  }
  // Waits until the peer holds the reply of the interrupted change.
  static void waitForTheHeldChange() {
    for (int i = 0; i < 600 && !MotoServer::instance().changes()["hanging"].get<bool>(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(MotoServer::instance().changes()["hanging"].get<bool>()) << "the first run never reached a change";
  }
  int changesOf(const std::string& operation) const {
    int n = 0;
    const Json changes = MotoServer::instance().changes();
    for (const auto& op : changes["operations"]) n += op.get<std::string>() == operation;
    return n;
  }
  size_t natGateways() const { return testing::awsState(scene_)["nat_gateways"].size(); }

  testing::TempDir dir_;
  testing::Scene scene_;
  std::string yaml_;
};

// While one run holds the VPC folder, every operation on it from another
// process is refused before it changes anything; the first run then finishes
// and the peer saw each of its changes once.
TEST_F(FolderSafety, ASecondProcessOnTheVpcFolderIsRefusedAndTheFirstFinishes) {
  seed();
  auto& moto = MotoServer::instance();
  // An object of the folder in S3, for the clear-out to find.
  testing::sceneClient(scene_, "s3")->call(
      "PutObject", Json{{"Bucket", scene_.bucket}, {"Key", "exitgate-backup/123456789012/vpc/note.txt"}, {"Body", "x"}});
  // The first run holds the folder while the peer keeps it waiting on its
  // first read (the S3 listing of its download), then goes on.
  moto.interruptAt(0, "refuse");
  const size_t listings = moto.requests("ListObjectsV2").size();
  moto.injectFault("ListObjectsV2", "hang", 1, 15);
  const pid_t first = startIn("first");
  for (int i = 0; i < 600 && moto.requests("ListObjectsV2").size() == listings; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_GT(moto.requests("ListObjectsV2").size(), listings) << "the first run never reached its download";
  // The first run's only change so far: its S3 lock.
  const Json held = moto.changes();
  EXPECT_EQ(held["operations"], Json::array({"PutObject"}));
  const std::vector<std::string> heldKeys = testing::backupKeys(scene_);

  const std::string busy = "**Error** " + folder() + " is in use by another run (pid " + std::to_string(first) + ")";
  const std::pair<const char*, std::vector<std::string>> seconds[] = {
      {"a run", {}},
      {"a revert", {"--revert"}},
      {"a download", {"--s3_download_only"}},
      {"a clean-up", {"--cleanup"}},
      {"a clear-out of S3", {"--clear_s3"}},
  };
  for (const auto& [what, extra] : seconds) {
    SCOPED_TRACE(what);
    ProgramRun r = runIn("second", extra);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_THAT(r.out + r.err, HasSubstr(busy));
    EXPECT_THAT(mainLog(), HasSubstr(busy));
    EXPECT_EQ(moto.changes()["count"], held["count"]) << moto.changes().dump();
    EXPECT_EQ(testing::backupKeys(scene_), heldKeys);
  }

  ProgramRun done = testing::finishProgram(first, root() + "/first");
  ASSERT_EQ(done.status, 0) << done.out << done.err << mainLog();
  EXPECT_EQ(changesOf("ReplaceRoute"), 2) << moto.changes().dump();
  EXPECT_EQ(changesOf("DeleteNatGateway"), 1) << moto.changes().dump();
  EXPECT_EQ(natGateways(), 1u);
  // The lock file stays on this machine.
  EXPECT_TRUE(std::filesystem::is_regular_file(folder() + "/" + FOLDER_LOCK_NAME));
  for (const auto& key : testing::backupKeys(scene_)) {
    EXPECT_THAT(key, ::testing::Not(HasSubstr(".trelmark.lock")));
    // The S3 lock went with the run.
    EXPECT_THAT(key, ::testing::Not(HasSubstr(".run.lock")));
  }
}

// A dry run that previews from the S3 copy holds the folder all along: its
// copy of the folder passes over the lock file (opening and closing it would
// drop this process's lock), so a second process is refused while the dry
// run runs, here held in its download into the preview.
TEST_F(FolderSafety, ADryRunsPreviewKeepsTheFolderLock) {
  seed();
  auto& moto = MotoServer::instance();
  ASSERT_EQ(runIn("first").status, 0) << mainLog();
  // A fresh folder: the copy holds what the folder lacks.
  std::filesystem::remove_all(folder());
  // Held at its second read of an object: the first is the look at the S3
  // lock, the second the download's.
  const size_t reads = moto.requests("GetObject").size();
  moto.injectFault("GetObject", "hang", 1, 8, 1);
  const pid_t dry = testing::startProgram(testing::kTrelmarkBinary, {"--yaml_file", yaml_, "--dry_run"},
                                          workdir("first"), testing::peerEnvironment());
  for (int i = 0; i < 600 && moto.requests("GetObject").size() < reads + 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_GE(moto.requests("GetObject").size(), reads + 2) << "the dry run never reached its download";
  ASSERT_THAT(mainLog(), HasSubstr("dry run: previewing from the S3 copy in "));

  ProgramRun second = runIn("second", {"--s3_download_only"});
  EXPECT_EQ(second.status, 1) << second.out << second.err;
  EXPECT_THAT(second.out + second.err,
              HasSubstr("**Error** " + folder() + " is in use by another run (pid " + std::to_string(dry) + ")"));
  ProgramRun done = testing::finishProgram(dry, root() + "/first");
  EXPECT_EQ(done.status, 0) << done.out << done.err << mainLog();
}

// The kernel drops the lock of a killed run: the next run goes ahead.
TEST_F(FolderSafety, AKilledHolderDoesNotBlockTheNextRun) {
  seed();
  auto& moto = MotoServer::instance();
  moto.interruptAt(1, "hang");
  const pid_t first = startIn("first");
  waitForTheHeldChange();
  ::kill(first, SIGKILL);
  ProgramRun killed = testing::finishProgram(first, root() + "/first");
  EXPECT_EQ(killed.status, -1);
  moto.releaseInterruption();
  moto.interruptAt(0, "refuse");

  ProgramRun next = runIn("next");
  EXPECT_EQ(next.status, 0) << next.out << next.err << mainLog();
  EXPECT_THAT(next.out + next.err, ::testing::Not(HasSubstr("is in use")));
  EXPECT_EQ(natGateways(), 1u);
}

// A symlink planted at the main log or at the per-VPC log stops the run with
// status 1 before any request but the VPC's look-up (which comes before the
// per-VPC log opens); the file it points at stays as it was.
TEST_F(FolderSafety, ASymlinkAtEitherLogStopsTheRunBeforeAnyRequest) {
  struct Case {
    const char* what;
    std::string mode;
    std::function<std::string()> log;
  };
  const Case cases[] = {
      {"main log", kMode, [this] { return root() + "/out/log/trelmark.log"; }},
      {"per-VPC log", "keep_one_exitgate_per_az", [this] { return folder() + "/trelmark.log"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    seed(c.mode);
    const std::string target = root() + "/elsewhere.log";
    writeFileAtomic(target, "kept\n");
    const std::string log = c.log();
    makeDirs(std::filesystem::path(log).parent_path().string());
    std::filesystem::create_symlink(target, log);
    const size_t requests = MotoServer::instance().requests().size();

    ProgramRun r = runIn("run");
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    const std::string mainLogText = std::filesystem::is_symlink(root() + "/out/log/trelmark.log") ? "" : mainLog();
    EXPECT_THAT(r.out + r.err + mainLogText, HasSubstr("cannot open log file " + log + ": it is a symbolic link"));
    EXPECT_EQ(readFile(target), "kept\n");
    EXPECT_TRUE(std::filesystem::is_symlink(log));
    const Json sent = MotoServer::instance().requests();
    for (size_t i = requests; i < sent.size(); ++i)
      EXPECT_THAT(sent[i].value("operation", ""), ::testing::AnyOf("AssumeRole", "DescribeVpcs")) << sent[i].dump();
    std::filesystem::remove(target);
  }
}

// A NAT-gateway backup that is already there must be a regular file naming
// the gateway and its allocation: else its deletion fails, the gateway
// stays and the planted file is left as it was.
TEST_F(FolderSafety, AForgedNatGatewayBackupStopsItsDeletion) {
  struct Case {
    const char* what;
    std::function<void(const Json& genuine, const std::string& path)> plant;
  };
  const Case cases[] = {
      {"names another NAT gateway",
       [this](const Json& genuine, const std::string& path) {
         Json forged = genuine;
         forged["NatGatewayId"] = scene_.nats[1].id;
         writeFileAtomic(path, dumpJson(forged));
       }},
      {"names another allocation",
       [this](const Json& genuine, const std::string& path) {
         Json forged = genuine;
         forged["NatGatewayAddresses"][0]["AllocationId"] = scene_.nats[1].allocation;
         writeFileAtomic(path, dumpJson(forged));
       }},
      {"a symlink to a matching record elsewhere",
       [this](const Json& genuine, const std::string& path) {
         writeFileAtomic(root() + "/elsewhere.txt", dumpJson(genuine));
         std::filesystem::create_symlink(root() + "/elsewhere.txt", path);
       }},
      {"not a record", [](const Json&, const std::string& path) { writeFileAtomic(path, "forged"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    seed();
    const Json genuine = testing::sceneClient(scene_, "ec2")->call(
        "DescribeNatGateways", Json{{"NatGatewayIds", Json::array({released().id})}})["NatGateways"][0];
    const std::string path = folder() + "/nat/" + released().id + ".txt";
    makeDirs(folder() + "/nat");
    c.plant(genuine, path);
    const bool link = std::filesystem::is_symlink(path);
    const std::string planted = link ? std::filesystem::read_symlink(path).string() : readFile(path);
    MotoServer::instance().interruptAt(0, "refuse");

    ProgramRun r = runIn("run");
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_THAT(mainLog(), HasSubstr("  **Error** the NAT gateway backup " + path));
    EXPECT_EQ(changesOf("DeleteNatGateway"), 0);
    EXPECT_EQ(natGateways(), 2u);
    EXPECT_EQ(link ? std::filesystem::read_symlink(path).string() : readFile(path), planted);
  }
}

// A configured name that would put the VPC folder outside the backup folder
// (or cut its path) stops the run with status 1 before any request and
// before anything is written but the main log.
TEST_F(FolderSafety, ANameUnfitForAFolderStopsTheRunBeforeAnythingIsWritten) {
  struct Case {
    const char* what;
    std::function<void(Json&)> edit;
    std::string message;
  };
  // Where the VPC id below would put the VPC folder: beside this test's folder.
  const std::string outside = std::filesystem::path(root()).filename().string() + "-outside";
  const Case cases[] = {
      {"a VPC id climbing out", [&](Json& c) { c["vpc"]["vpc_id"] = "../../../../" + outside; },
       "unsafe vpc_id \"../../../../" + outside + "\" for a backup path"},
      {"a VPC id with a NUL", [](Json& c) { c["vpc"]["vpc_id"] = std::string("x\0/../../y", 10); },
       "unsafe vpc_id \"x\\u0000/../../y\" for a backup path"},
      {"an account id climbing out", [](Json& c) { c["vpc"]["aws_account_id"] = ".."; },
       "unsafe aws_account_id \"..\" for a backup path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    seed();
    Json config = testing::sceneConfig(scene_, root(), kMode);
    c.edit(config);
    testing::writeConfig(yaml_, config);
    const size_t requests = MotoServer::instance().requests().size();

    ProgramRun r = runIn("run");
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_THAT(r.out + r.err + mainLog(), HasSubstr(c.message));
    EXPECT_EQ(MotoServer::instance().requests().size(), requests);
    EXPECT_FALSE(pathExists(root() + "/backups"));
    EXPECT_FALSE(pathExists(std::filesystem::path(root()).parent_path().string() + "/" + outside));
  }
}

}  // namespace
}  // namespace trelmark
