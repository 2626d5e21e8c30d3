#include "package/vpc_lock.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>

#include "package/files.h"
#include "support/test_support.h"

namespace trelmark {
namespace {

// Points the runtime folder at a folder of the test's own while it lives.
class RuntimeFolder {
 public:
  RuntimeFolder() : dir_(), old_(std::getenv("XDG_RUNTIME_DIR") ? std::getenv("XDG_RUNTIME_DIR") : "") {
    ::setenv("XDG_RUNTIME_DIR", dir_.path().c_str(), 1);
  }
  ~RuntimeFolder() {
    if (old_.empty())
      ::unsetenv("XDG_RUNTIME_DIR");
    else
      ::setenv("XDG_RUNTIME_DIR", old_.c_str(), 1);
  }
  std::string lockFolder() const { return dir_.path() + "/trelmark"; }

 private:
  testing::TempDir dir_;
  std::string old_;
};

// A child process holding the VPC's lock.
testing::ChildHolding holdInChild(const std::string& account, const std::string& vpc) {
  return testing::ChildHolding([&] { return std::make_shared<VpcLock>(account, vpc); });
}

TEST(VpcLock, ASecondProcessOnTheVpcIsRefusedNamingTheVpcAndTheHolderUntilTheHolderDies) {
  RuntimeFolder runtime;
  testing::ChildHolding holder = holdInChild("123456789012", "vpc-1");
  try {
    VpcLock second("123456789012", "vpc-1");
    ADD_FAILURE() << "the VPC was locked twice";
  } catch (const VpcInUseError& e) {
    EXPECT_EQ(std::string(e.what()),
              "vpc-1 of account 123456789012 is in use by another run (pid " + std::to_string(holder.pid()) + ")");
  }
  // Another VPC, or the same VPC id in another account, is another lock.
  EXPECT_NO_THROW(VpcLock other("123456789012", "vpc-2"));
  EXPECT_NO_THROW(VpcLock otherAccount("210987654321", "vpc-1"));
  holder.end();
  EXPECT_NO_THROW(VpcLock next("123456789012", "vpc-1"));
}

TEST(VpcLock, ItsFileIsGoneOnceLetGoAndTheNextTakesItAgain) {
  RuntimeFolder runtime;
  const std::string file = runtime.lockFolder() + "/" + vpcLockFileName("1", "vpc-1");
  {
    VpcLock lock("1", "vpc-1");
    EXPECT_TRUE(std::filesystem::is_regular_file(file));
    struct stat st {};
    ASSERT_EQ(::stat(runtime.lockFolder().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  EXPECT_FALSE(pathExists(file));
  testing::ChildHolding holder = holdInChild("1", "vpc-1");
  EXPECT_THROW(VpcLock again("1", "vpc-1"), VpcInUseError);
}

TEST(VpcLock, FileNamesKeepEveryKeyApartAndInsideTheFolder) {
  struct Case {
    std::string account, vpc, name;
  };
  const Case cases[] = {
      {"012345678901", "vpc-0a1b", "vpc_012345678901_vpc-0a1b.lock"},
      {"a_b", "c", "vpc_a%5Fb_c.lock"},
      {"a", "b_c", "vpc_a_b%5Fc.lock"},
      {"..", "../x", "vpc_%2E%2E_%2E%2E%2Fx.lock"},
      {"", "", "vpc__.lock"},
  };
  for (const auto& c : cases) EXPECT_EQ(vpcLockFileName(c.account, c.vpc), c.name) << c.account << " " << c.vpc;
}

TEST(VpcLock, ARuntimeFolderOpenToOthersOrALinkIsRefused) {
  RuntimeFolder runtime;
  makeDirs(runtime.lockFolder());
  ::chmod(runtime.lockFolder().c_str(), 0777);
  EXPECT_THROW(VpcLock lock("1", "vpc-1"), std::runtime_error);
  std::filesystem::remove(runtime.lockFolder());
  testing::TempDir elsewhere;
  ::chmod(elsewhere.path().c_str(), 0700);
  std::filesystem::create_directory_symlink(elsewhere.path(), runtime.lockFolder());
  EXPECT_THROW(VpcLock lock("1", "vpc-1"), std::runtime_error);
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path()));
}

TEST(VpcLock, WithoutXdgRuntimeDirTheFolderIsThisUsersInTheTemporaryFolder) {
  RuntimeFolder runtime;
  testing::TempDir tmp;
  ::unsetenv("XDG_RUNTIME_DIR");
  const char* oldTmp = std::getenv("TMPDIR");
  const std::string kept = oldTmp ? oldTmp : "";
  ::setenv("TMPDIR", tmp.path().c_str(), 1);
  EXPECT_EQ(vpcLockFolder(), tmp.path() + "/trelmark-" + std::to_string(::getuid()));
  if (kept.empty())
    ::unsetenv("TMPDIR");
  else
    ::setenv("TMPDIR", kept.c_str(), 1);
}

}  // namespace
}  // namespace trelmark
