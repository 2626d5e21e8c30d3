/*
 * Tests VpcLock, which lets one process at a time hold an account and VPC pair through a lock file
 * in a per-user folder. Another process is refused with VpcInUseError, naming the holder's pid,
 * until the holder ends. The folder is /tmp/trelmark-uid whatever the environment says. File names
 * escape their keys. A folder that is not this user's private directory is refused, with a message
 * that says how to clear it.
 */
#include "package/vpc_lock.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <optional>

#include "package/files.h"
#include "support/test_support.h"

namespace trelmark {
namespace {

// A child process holding the VPC's lock.
testing::ChildHolding holdInChild(const std::string& account, const std::string& vpc) {
  return testing::ChildHolding([&] { return std::make_shared<VpcLock>(account, vpc); });
}

TEST(VpcLock, ASecondProcessOnTheVpcIsRefusedNamingTheVpcAndTheHolderUntilTheHolderDies) {
  const std::string vpc = testing::uniqueVpcId(), vpc2 = testing::uniqueVpcId();
  testing::ChildHolding holder = holdInChild("123456789012", vpc);
  try {
    VpcLock second("123456789012", vpc);
    ADD_FAILURE() << "the VPC was locked twice";
  } catch (const VpcInUseError& e) {
    EXPECT_EQ(std::string(e.what()),
              vpc + " of account 123456789012 is in use by another run (pid " + std::to_string(holder.pid()) + ")");
  }
  // Another VPC, or the same VPC id in another account, is another lock.
  EXPECT_NO_THROW(VpcLock other("123456789012", vpc2));
  EXPECT_NO_THROW(VpcLock otherAccount("210987654321", vpc));
  // Once the holder has ended, the same pair can be taken again.
  holder.end();
  EXPECT_NO_THROW(VpcLock next("123456789012", vpc));
}

// One folder per user, whatever the environment says: a login shell, cron
// and sudo set XDG_RUNTIME_DIR and TMPDIR differently, or not at all.
TEST(VpcLock, TheFolderIsThisUsersInTmpWhateverTheEnvironment) {
  const std::string vpc = testing::uniqueVpcId();
  const std::string folder = "/tmp/trelmark-" + std::to_string(::getuid());
  const std::string file = folder + "/" + vpcLockFileName("1", vpc);
  testing::TempDir elsewhere;
  // Unset, an absolute folder and a relative path are each tried for both variables, and none may
  // move the folder.
  for (const std::optional<std::string>& runtime : {std::optional<std::string>(), std::optional(elsewhere.path()),
                                                    std::optional<std::string>("relative")}) {
    SCOPED_TRACE(runtime.value_or("unset"));
    testing::ScopedEnv xdg("XDG_RUNTIME_DIR", runtime);
    testing::ScopedEnv tmp("TMPDIR", runtime);
    EXPECT_EQ(vpcLockFolder(), folder);
    {
      VpcLock lock("1", vpc);
      EXPECT_TRUE(std::filesystem::is_regular_file(file));
      struct stat st {};
      ASSERT_EQ(::stat(folder.c_str(), &st), 0);
      // The folder must be mode 0700, open to this user only.
      EXPECT_EQ(st.st_mode & 0777, 0700u);
    }
    // The holder removes its file as it lets go.
    EXPECT_FALSE(pathExists(file));
  }
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path()));
  // A process started with another environment meets the same lock.
  testing::ChildHolding holder = holdInChild("1", vpc);
  testing::ScopedEnv xdg("XDG_RUNTIME_DIR", elsewhere.path());
  // The variable changes only after the child took the lock, yet this process still finds the
  // child's lock file.
  EXPECT_THROW(VpcLock again("1", vpc), VpcInUseError);
}

TEST(VpcLock, FileNamesKeepEveryKeyApartAndInsideTheFolder) {
  struct Case {
    std::string account, vpc, name;
  };
  // An underscore separates account from VPC, so an underscore inside either key is
  // percent-encoded. Without that, a_b with c and a with b_c would both give vpc_a_b_c.lock. Dots
  // and slashes are encoded too, so .. and ../x stay a single name inside the folder.
  const Case cases[] = {
      {"012345678901", "vpc-0a1b", "vpc_012345678901_vpc-0a1b.lock"},
      {"a_b", "c", "vpc_a%5Fb_c.lock"},
      {"a", "b_c", "vpc_a_b%5Fc.lock"},
      {"..", "../x", "vpc_%2E%2E_%2E%2E%2Fx.lock"},
      {"", "", "vpc__.lock"},
  };
  for (const auto& c : cases) EXPECT_EQ(vpcLockFileName(c.account, c.vpc), c.name) << c.account << " " << c.vpc;
}

TEST(VpcLock, ALockFolderOpenToOthersALinkOrAFileIsRefusedNamingIt) {
  testing::TempDir base;
  const std::string folder = base.path() + "/trelmark-" + std::to_string(::getuid());
  const std::string refused =
      "the VPC lock folder " + folder + " is not a folder of this user's alone (mode 0700); remove it";
  // vpcLockFolderIn creates the folder under base when it is absent, which the chmod to 0777 below
  // then relies on.
  EXPECT_EQ(vpcLockFolderIn(base.path()), folder);
  ::chmod(folder.c_str(), 0777);
  testing::TempDir elsewhere;
  ::chmod(elsewhere.path().c_str(), 0700);
  // The cases run in order on the same path: the link case removes the 0777 folder, and the file
  // case removes the link.
  const std::vector<std::pair<std::string, std::function<void()>>> cases = {
      {"open to others", [] {}},
      {"a link", [&] { std::filesystem::remove(folder), std::filesystem::create_directory_symlink(elsewhere.path(), folder); }},
      {"a file", [&] { std::filesystem::remove(folder), writeFileAtomic(folder, ""); }},
  };
  for (const auto& [name, arrange] : cases) {
    SCOPED_TRACE(name);
    arrange();
    try {
      vpcLockFolderIn(base.path());
      ADD_FAILURE() << "taken";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), refused);
    }
  }
  // The link target stays empty, so the refusal came before anything was created through the link.
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path()));
}

// Another user's folder under this user's name, in a shared folder with the
// sticky bit, is one this user cannot remove: the refusal names its owner.
TEST(VpcLock, AnotherUsersLockFolderIsRefusedNamingItsOwner) {
  if (::getuid() != 0) GTEST_SKIP() << "handing a folder to another user needs root";
  testing::TempDir base;
  ::chmod(base.path().c_str(), 01777);
  const std::string folder = base.path() + "/trelmark-" + std::to_string(::getuid());
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  // The folder keeps mode 0700 but goes to uid 65534, so only its owner is wrong.
  ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
  const struct passwd* nobody = ::getpwuid(65534);
  // When uid 65534 has no passwd entry, the message falls back to "user 65534", and the expected
  // text mirrors that.
  const std::string owner = nobody ? nobody->pw_name : "user 65534";
  try {
    vpcLockFolderIn(base.path());
    ADD_FAILURE() << "taken";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "the VPC lock folder " + folder + " is " + owner +
                                         "'s (uid 65534), not this user's: have " + owner + " or root remove it");
  }
}

}  // namespace
}  // namespace trelmark
