/*
 * Checks that FolderLock keeps a folder to one process at a time. A child process holds the lock
 * while this process tries to take it; the refusal is a FolderInUseError that names the holder's
 * pid. The lock frees itself when the holder ends or releases it. The lock file sits in the folder
 * itself, and a symlink planted at its path is refused.
 */
#include "package/folder_lock.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "package/files.h"
#include "support/test_support.h"

namespace trelmark {
namespace {

// A child process holding the folder's lock.
testing::ChildHolding holdInChild(const std::string& folder) {
  // The lock is made inside the child, so this process sees it held by another pid, as a second
  // run would.
  return testing::ChildHolding([&] { return std::make_shared<FolderLock>(folder); });
}

TEST(FolderLock, ASecondProcessIsRefusedWithTheHoldersPidUntilTheHolderDies) {
  testing::TempDir dir;
  const std::string folder = dir.file("backups/123/vpc-1");
  testing::ChildHolding holder = holdInChild(folder);
  try {
    FolderLock second(folder);
    ADD_FAILURE() << "the folder was locked twice";
  } catch (const FolderInUseError& e) {
    // The holder's pid in the message comes from the lock, since the child and this process
    // differ.
    EXPECT_EQ(std::string(e.what()), folder + " is in use by another run (pid " + std::to_string(holder.pid()) + ")");
  }
  // The kernel drops a killed holder's lock: the next run goes ahead.
  holder.end();
  // The temporary is built and destroyed in one statement, so this checks only that taking the
  // lock succeeds.
  EXPECT_NO_THROW(FolderLock next(folder));
  // The lock file is a local-only name, left out of the S3 mirror.
  EXPECT_TRUE(isLocalOnlyName(FOLDER_LOCK_NAME));
  // The lock file stays in place after it is released; only the lock on it goes.
  EXPECT_TRUE(std::filesystem::is_regular_file(joinPath(folder, FOLDER_LOCK_NAME)));
}

TEST(FolderLock, AReleasedLockIsFreeForTheNextProcess) {
  testing::TempDir dir;
  const std::string folder = dir.file("vpc-1");
  { FolderLock first(folder); }
  testing::ChildHolding holder = holdInChild(folder);
  EXPECT_THROW(FolderLock again(folder), FolderInUseError);
}

TEST(FolderLock, APlantedSymlinkAtTheLockFileIsRefusedAndItsTargetLeftAlone) {
  testing::TempDir dir;
  const std::string folder = dir.file("vpc-1");
  makeDirs(folder);
  const std::string target = dir.file("elsewhere");
  std::ofstream(target) << "kept";
  std::filesystem::create_symlink(target, joinPath(folder, FOLDER_LOCK_NAME));
  try {
    FolderLock lock(folder);
    ADD_FAILURE() << "a symlinked lock file was used";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("it is a symbolic link"), std::string::npos) << e.what();
  }
  // Refusing the link leaves its target's content unchanged.
  EXPECT_EQ(readFile(target), "kept");
}

}  // namespace
}  // namespace trelmark
