// The small objects the tool reads from S3 for itself, against the AWS test
// peer: never more than the limit is asked for, a larger object is refused
// naming it, and the read writes no file at all.
#include "lib/s3_object.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "package/files.h"
#include "support/moto.h"
#include "support/test_support.h"

namespace trelmark {
namespace {

using testing::MotoServer;
using testing::ScopedEnv;
using testing::TempDir;

const std::string kBucket = "own-objects";

class S3ObjectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::resetProcessState();
    moto().reset();
    s3 = testing::motoClient("s3");
    s3->call("CreateBucket", Json{{"Bucket", kBucket}});
  }
  void TearDown() override { setFileStepObserverForTests(nullptr); }
  static MotoServer& moto() { return MotoServer::instance(); }
  void put(const std::string& key, const std::string& body) {
    s3->call("PutObject", {{"Bucket", kBucket}, {"Key", key}, {"Body", body}});
  }
  aws::AwsClientPtr s3;
};

// The read asks for one byte past the limit: an object that fits is read
// whole with its ETag, an empty one reads empty, a larger one is refused
// naming it, a missing one is none.
TEST_F(S3ObjectTest, AReadAsksForNoMoreThanTheLimit) {
  const std::string fits(s3::kMaxOwnObjectBytes, 'a');
  put("fits", fits);
  put("empty", "");
  put("large", std::string(s3::kMaxOwnObjectBytes + 1, 'b'));
  const auto read = s3::readObject(s3, kBucket, "fits");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->body, fits);
  EXPECT_FALSE(read->etag.empty());
  const auto empty = s3::readObject(s3, kBucket, "empty");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->body, "");
  EXPECT_FALSE(s3::readObject(s3, kBucket, "missing"));
  try {
    s3::readObject(s3, kBucket, "large");
    ADD_FAILURE() << "a larger object was read";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "the S3 object s3://" + kBucket + "/large is larger than " +
                                         std::to_string(s3::kMaxOwnObjectBytes) + " bytes: not read");
  }
  for (const auto& request : moto().requests("GetObject"))
    EXPECT_EQ(request["headers"].value("range", ""), "bytes=0-" + std::to_string(s3::kMaxOwnObjectBytes))
        << request.dump();
}

// A nesting deeper than a reply may have is refused naming the object, before
// any value is built from it.
TEST_F(S3ObjectTest, ADeepNestingIsRefusedNamingTheObject) {
  const std::string deep = std::string(5000, '[') + std::string(5000, ']');
  put("deep", deep);
  const auto read = s3::readObject(s3, kBucket, "deep");
  ASSERT_TRUE(read);
  try {
    s3::parseObjectJson(*read, kBucket, "deep");
    ADD_FAILURE() << "a deep object was parsed";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "the S3 object s3://" + kBucket + "/deep is nested deeper than 512 levels: not read");
  }
}

// A read is made in memory: it creates no file anywhere, so a TMPDIR that
// names no folder, or an unwritable one, does not stop it.
TEST_F(S3ObjectTest, AReadWritesNoFileAndNeedsNoTemporaryFolder) {
  put("serial", "{\"serial\": 1}");
  TempDir tmp;
  std::vector<std::string> created;
  setFileStepObserverForTests([&](const std::string& step, const std::string& path) {
    if (step == "create") created.push_back(path);
  });
  for (const std::string& tmpdir : {tmp.path(), tmp.path() + "/gone", std::string("/proc/self")}) {
    SCOPED_TRACE(tmpdir);
    ScopedEnv env("TMPDIR", tmpdir);
    const auto read = s3::readObject(s3, kBucket, "serial");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->body, "{\"serial\": 1}");
  }
  EXPECT_TRUE(created.empty()) << ::testing::PrintToString(created);
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}

}  // namespace
}  // namespace trelmark
