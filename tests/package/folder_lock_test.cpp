#include "package/folder_lock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "package/files.h"
#include "support/test_support.h"

namespace trelmark {
namespace {

// A child process that takes the folder's lock and holds it until killed.
pid_t holdInChild(const std::string& folder) {
  int ready[2];
  if (::pipe(ready) != 0) throw std::runtime_error("pipe failed");
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    FolderLock lock(folder);
    char ok = 1;
    if (::write(ready[1], &ok, 1) != 1) ::_exit(2);
    while (true) ::pause();
  }
  ::close(ready[1]);
  char ok = 0;
  if (::read(ready[0], &ok, 1) != 1) throw std::runtime_error("the child did not take the lock");
  ::close(ready[0]);
  return pid;
}

void killChild(pid_t pid) {
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

TEST(FolderLock, ASecondProcessIsRefusedWithTheHoldersPidUntilTheHolderDies) {
  testing::TempDir dir;
  const std::string folder = dir.file("backups/123/vpc-1");
  const pid_t holder = holdInChild(folder);
  try {
    FolderLock second(folder);
    ADD_FAILURE() << "the folder was locked twice";
  } catch (const FolderInUseError& e) {
    EXPECT_EQ(std::string(e.what()), folder + " is in use by another run (pid " + std::to_string(holder) + ")");
  }
  // The kernel drops a killed holder's lock: the next run goes ahead.
  killChild(holder);
  EXPECT_NO_THROW(FolderLock next(folder));
  // The lock file is a local-only name, left out of the S3 mirror.
  EXPECT_TRUE(isLocalOnlyName(FOLDER_LOCK_NAME));
  EXPECT_TRUE(std::filesystem::is_regular_file(joinPath(folder, FOLDER_LOCK_NAME)));
}

TEST(FolderLock, AReleasedLockIsFreeForTheNextProcess) {
  testing::TempDir dir;
  const std::string folder = dir.file("vpc-1");
  { FolderLock first(folder); }
  const pid_t holder = holdInChild(folder);
  EXPECT_THROW(FolderLock again(folder), FolderInUseError);
  killChild(holder);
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
  EXPECT_EQ(readFile(target), "kept");
}

}  // namespace
}  // namespace trelmark
