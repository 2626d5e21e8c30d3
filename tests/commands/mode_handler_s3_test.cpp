// The S3 operations every mode offers, against the AWS test peer.
#include <gtest/gtest.h>

#include <algorithm>

#include "commands/handler_fixtures.h"
#include "commands/mode_handler_base.h"
#include "package/Globals.h"
#include "package/files.h"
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

const std::string kFolder = "exitgate-backup/123456789012/vpc-0abc";

class HandlerS3 : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::resetProcessState();
    testing::MotoServer::instance().reset();
    s3_ = testing::motoClient("s3");
    s3_->call("CreateBucket", {{"Bucket", "bkt"}});
    for (const auto& [key, body] : std::vector<std::pair<std::string, std::string>>{
             {kFolder + "/history.json", "[1]"},
             {kFolder + "/nat/nat-1.txt", "{}"},
             {"exitgate-backup/123456789012/vpc-0abcd/keep.json", "[]"},
             {"elsewhere/vpc-0abc/x", "x"}}) {
      s3_->call("PutObject", {{"Bucket", "bkt"}, {"Key", key}, {"Body", body}});
    }
    config_ = testing::singleVpcConfig(dir_.path(), "delete_exitgates_release_eips");
  }
  void TearDown() override { testing::resetProcessState(); }

  std::vector<std::string> keys() {
    std::vector<std::string> found;
    for (const auto& o : s3_->paginate("ListObjectsV2", {{"Bucket", "bkt"}}, "Contents")) found.push_back(o["Key"]);
    std::sort(found.begin(), found.end());
    return found;
  }

  TempDir dir_;
  Json config_;
  aws::AwsClientPtr s3_;
  PlainHandler handler_;
};

TEST_F(HandlerS3, ClearS3DeletesOnlyTheVpcsFolderAndLogsEveryKey) {
  testing::LogCapture log;
  handler_.clear_s3(config_);
  EXPECT_EQ(keys(), (std::vector<std::string>{"elsewhere/vpc-0abc/x", "exitgate-backup/123456789012/vpc-0abcd/keep.json"}));
  EXPECT_TRUE(log.contains("- Clear S3 bkt/" + kFolder)) << log.joined();
  EXPECT_TRUE(log.contains("  " + kFolder + "/nat/nat-1.txt")) << log.joined();
  EXPECT_FALSE(log.contains("keep.json"));

  // An empty folder: the line again, nothing deleted.
  handler_.clear_s3(config_);
  EXPECT_EQ(keys().size(), 2u);
}

TEST_F(HandlerS3, ClearS3UnderDryRunListsButDeletesNothing) {
  Globals::dry_run = true;
  testing::LogCapture log;
  handler_.clear_s3(config_);
  EXPECT_EQ(keys().size(), 4u);
  EXPECT_TRUE(log.contains("  " + kFolder + "/history.json")) << log.joined();
  EXPECT_TRUE(log.contains("  " + kFolder + "/nat/nat-1.txt")) << log.joined();
}

TEST_F(HandlerS3, S3DownloadFetchesTheVpcsFolderAndKeepsLocalFiles) {
  const std::string local = testing::vpcFolder(dir_.path());
  makeDirs(local);
  writeFileAtomic(local + "/history.json", "[\"local\"]");
  testing::LogCapture log;
  handler_.s3_download(config_);
  EXPECT_EQ(readFile(local + "/nat/nat-1.txt"), "{}");
  EXPECT_EQ(readFile(local + "/history.json"), "[\"local\"]");
  EXPECT_FALSE(pathExists(dir_.path() + "/backups/exitgate-backup/123456789012/vpc-0abcd"));
  EXPECT_TRUE(log.contains("S3BackupCmdV2")) << log.joined();
}

TEST_F(HandlerS3, ARefusedConfigurationStopsBeforeAnyS3Access) {
  Json refused = config_;
  refused["id"] = "no_such_mode";
  testing::MotoServer::instance().reset();  // forget the seeding requests
  EXPECT_THROW(handler_.clear_s3(refused), std::runtime_error);
  EXPECT_THROW(handler_.s3_download(refused), std::runtime_error);
  EXPECT_TRUE(testing::MotoServer::instance().requests().empty());
}

}  // namespace
}  // namespace trelmark
