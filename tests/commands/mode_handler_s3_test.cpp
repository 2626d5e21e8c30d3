// The S3 operations every mode offers, against the AWS test peer.
#include <gtest/gtest.h>

#include <algorithm>

#include "commands/handler_fixtures.h"
#include "commands/mode_handler_base.h"
#include "commands/mode_steps.h"
#include "core/SettingsBridge.h"
#include "lib/cloud_login.h"
#include "lib/s3.h"
#include "lib/s3_serial.h"
#include "lib/sharedkit.h"
#include "package/Globals.h"
#include "package/files.h"
#include "package/logging.h"
#include "support/moto.h"
#include "support/test_support.h"

namespace trelmark {
namespace {

using testing::TempDir;

class PlainHandler : public BaseCaseHandler {
 public:
  PlainHandler() : BaseCaseHandler("trelmark.commands.delete_exitgates_release_eips") {}
  void execute(const Json&) override {}
  void revert(const Json&) override {}
  void cleanup(const Json&) override {}
};

// The VPC's key prefix: a VPC the peer knows (every operation looks it up
// first), made anew for each test.
std::string kFolder;

std::string object(const aws::AwsClientPtr& s3, const std::string& key);

// Does what every mode does around its steps: opens the per-VPC log with
// the operation's banner, downloads the VPC folder, works, uploads it. A download that
// fails is logged and the upload still runs, as a mode that saves what it has.
class MirroringHandler : public BaseCaseHandler {
 public:
  MirroringHandler() : BaseCaseHandler("trelmark.commands.keep_one_exitgate_per_az") {}
  void execute(const Json& config) override {
    SettingsBridge settings(config);
    Common::initLogPerVpc(settings.backup_descriptor().getAbsolutePath());
    Common::logOperation(operationBanner(*this, "execute"));
    AwsClientManager clients(config);
    try {
      S3BackupCmdV2(clients.getS3Client(), settings.backup_descriptor()).download();
    } catch (const std::exception& e) {
      logging::getLogger("trelmark.commands.keep_one_exitgate_per_az").error(std::string("download: ") + e.what());
    }
    logging::getLogger("trelmark.commands.keep_one_exitgate_per_az").info("step of run " + std::to_string(++runs));
    S3BackupCmdV2(clients.getS3Client(), settings.backup_descriptor()).upload();
  }
  void revert(const Json&) override {}
  void cleanup(const Json&) override {}
  int runs = 0;
};

class HandlerS3 : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::resetProcessState();
    testing::MotoServer::instance().reset();
    s3_ = testing::motoClient("s3");
    s3_->call("CreateBucket", {{"Bucket", "bkt"}});
    vpc_ = testing::motoClient("ec2")->call("CreateVpc", {{"CidrBlock", "10.0.0.0/16"}})["Vpc"]["VpcId"];
    kFolder = "exitgate-backup/123456789012/" + vpc_;
    for (const auto& [key, body] :
         std::vector<std::pair<std::string, std::string>>{{kFolder + "/history.json", "[1]"},
                                                          {kFolder + "/nat/nat-1.txt", "{}"},
                                                          {kFolder + "d/keep.json", "[]"},
                                                          {"elsewhere/vpc-0abc/x", "x"}}) {
      s3_->call("PutObject", {{"Bucket", "bkt"}, {"Key", key}, {"Body", body}});
    }
    config_ = testing::singleVpcConfig(dir_.path(), "delete_exitgates_release_eips");
    config_["vpc"]["vpc_id"] = vpc_;
  }
  std::string localFolder() const { return dir_.path() + "/backups/" + kFolder; }
  // The local folder holds the records of the copy as seeded (a copy without
  // a serial: under the same keys), so a clear-out deletes no record that
  // exists nowhere else.
  void holdTheCopysRecords() const {
    makeDirs(localFolder() + "/nat");
    writeFileAtomic(localFolder() + "/history.json", R"({"commands": []})");
    writeFileAtomic(localFolder() + "/nat/nat-1.txt", "{}");
  }
  void TearDown() override { testing::resetProcessState(); }

  std::vector<std::string> keys() {
    std::vector<std::string> found;
    for (const auto& o : s3_->paginate("ListObjectsV2", {{"Bucket", "bkt"}}, "Contents")) found.push_back(o["Key"]);
    std::sort(found.begin(), found.end());
    return found;
  }

  TempDir dir_;
  std::string vpc_;
  Json config_;
  aws::AwsClientPtr s3_;
  PlainHandler handler_;
};

// The copy's serial stays, one step higher and marked cleared, and the
// folder records that it knows it.
TEST_F(HandlerS3, ClearS3DeletesOnlyTheVpcsFolderAndLogsEveryKey) {
  holdTheCopysRecords();
  testing::LogCapture log;
  handler_.clear_s3(config_, VpcOperation::Run);
  const std::vector<std::string> left{"elsewhere/vpc-0abc/x", kFolder + "/" + s3::kSerialObject,
                                      kFolder + "d/keep.json"};
  EXPECT_EQ(keys(), left);
  EXPECT_TRUE(log.contains("- Clear S3 bkt/" + kFolder)) << log.joined();
  EXPECT_TRUE(log.contains("  " + kFolder + "/nat/nat-1.txt")) << log.joined();
  EXPECT_TRUE(log.contains("  serial none -> 1 (cleared) to bkt/" + kFolder + "/" + s3::kSerialObject))
      << log.joined();
  EXPECT_FALSE(log.contains("keep.json"));

  // An empty copy: the line again, the serial raised, nothing deleted.
  handler_.clear_s3(config_, VpcOperation::Run);
  EXPECT_EQ(keys(), left);
  const auto serial = s3::CopySerial::parse(object(s3_, kFolder + "/" + s3::kSerialObject));
  ASSERT_TRUE(serial);
  EXPECT_EQ(serial->serial, 2);
  EXPECT_TRUE(serial->cleared);
  EXPECT_EQ(s3::FolderCopyState::read(localFolder()).copy, serial);
}

TEST_F(HandlerS3, ClearS3UnderDryRunListsButDeletesNothing) {
  Globals::dry_run = true;
  holdTheCopysRecords();
  testing::LogCapture log;
  handler_.clear_s3(config_, VpcOperation::Run);
  EXPECT_EQ(keys().size(), 4u);
  EXPECT_TRUE(log.contains("  " + kFolder + "/history.json")) << log.joined();
  EXPECT_TRUE(log.contains("  " + kFolder + "/nat/nat-1.txt")) << log.joined();
}

TEST_F(HandlerS3, S3DownloadFetchesTheVpcsFolderAndKeepsLocalFiles) {
  const std::string local = localFolder();
  makeDirs(local);
  writeFileAtomic(local + "/history.json", "[\"local\"]");
  testing::LogCapture log;
  handler_.s3_download(config_);
  EXPECT_EQ(readFile(local + "/nat/nat-1.txt"), "{}");
  EXPECT_EQ(readFile(local + "/history.json"), "[\"local\"]");
  EXPECT_FALSE(pathExists(dir_.path() + "/backups/" + kFolder + "d"));
  EXPECT_TRUE(log.contains("S3BackupCmdV2")) << log.joined();
}

std::string object(const aws::AwsClientPtr& s3, const std::string& key) {
  TempDir t;
  s3->getObjectToFile("bkt", key, t.file("o"));
  return readFile(t.file("o"));
}

size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The log is open before the download: on a machine without the folder the
// bucket's log must not be skipped as present and then replaced.
TEST_F(HandlerS3, ARunFromAMachineWithoutTheFolderKeepsTheEarlierRunsLogLines) {
  const std::string earlier = "2026-01-01 10:00:00,000 INFO     earlier run line\n";
  s3_->call("PutObject", {{"Bucket", "bkt"}, {"Key", kFolder + "/trelmark.log"}, {"Body", earlier}});
  Common::initLogLocation(config_);
  MirroringHandler mode;
  mode.execute(config_);

  std::string after = object(s3_, kFolder + "/trelmark.log");
  EXPECT_EQ(after.rfind(earlier, 0), 0u) << after;
  EXPECT_LT(after.find("keep_one_exitgate_per_az.Manager.execute"), after.find("step of run 1")) << after;
  // The local log goes on after its upload (the upload's own lines).
  EXPECT_EQ(readFile(localFolder() + "/trelmark.log").rfind(after, 0), 0u);

  // The next run on this machine adds its lines once, and keeps every other.
  mode.execute(config_);
  after = object(s3_, kFolder + "/trelmark.log");
  EXPECT_EQ(after.rfind(earlier, 0), 0u) << after;
  EXPECT_EQ(count(after, "earlier run line"), 1u) << after;
  EXPECT_EQ(count(after, "step of run 1"), 1u) << after;
  EXPECT_EQ(count(after, "step of run 2"), 1u) << after;
  EXPECT_EQ(keys().size(), 6u) << "history.json and nat-1.txt were downloaded and stay, beside the serial";
}

TEST_F(HandlerS3, AnUploadAfterAFailedDownloadRemovesNothingInS3) {
  Common::initLogLocation(config_);
  testing::MotoServer::instance().injectFault("GetObject", "drop", 20);
  testing::LogCapture log;
  MirroringHandler().execute(config_);
  auto found = keys();
  for (const auto& key : {kFolder + "/history.json", kFolder + "/nat/nat-1.txt"})
    EXPECT_EQ(std::count(found.begin(), found.end(), key), 1) << key;
  EXPECT_EQ(std::count(found.begin(), found.end(), kFolder + "/trelmark.log"), 1) << "the upload still uploads";
  EXPECT_TRUE(log.contains("  **Alert** S3 folder bkt/" + kFolder +
                           " was not downloaded by this run - nothing removed from S3"))
      << log.joined();
  EXPECT_FALSE(log.contains("- Remove from S3:"));
}

TEST_F(HandlerS3, ARefusedConfigurationStopsBeforeAnyS3Access) {
  Json refused = config_;
  refused["id"] = "no_such_mode";
  testing::MotoServer::instance().reset();  // forget the seeding requests
  EXPECT_THROW(handler_.clear_s3(refused, VpcOperation::Run), std::runtime_error);
  EXPECT_THROW(handler_.s3_download(refused), std::runtime_error);
  EXPECT_TRUE(testing::MotoServer::instance().requests().empty());
}

}  // namespace
}  // namespace trelmark
