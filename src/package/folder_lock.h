#pragma once
// One process at a time per VPC folder. Every operation that uses a VPC
// folder (a run, a revert, a clean-up, a download, a rollback) holds an
// exclusive lock on the lock file inside it for as long as it runs; a second
// process is refused before it changes anything. The kernel drops the lock
// when its holder dies, so a killed run never blocks the next one. The lock
// file is a local-only name: the S3 mirror never carries it. It is a record
// lock (fcntl), which closing any descriptor of the file in this process
// drops: nothing else of the process opens the lock file (a dry run's
// preview copies the folder without it).
#include <stdexcept>
#include <string>

namespace trelmark {

// Something one run holds is held by another: an operator's situation, not
// a fault, so its message is shown alone.
class InUseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "<folder> is in use by another run (pid N)".
class FolderInUseError : public InUseError {
 public:
  FolderInUseError(const std::string& folder, long pid);
};

// Takes the record lock of the whole file at `path` (created when missing,
// never through a symlink) without waiting. Returns its descriptor, or -1
// when another process holds it, with the holder's pid in `holder` (-1 when
// the kernel did not tell). A record lock rather than flock: the refused
// process learns the holder's pid, and the lock never passes to a child.
// std::runtime_error when the file cannot be opened or locked.
int tryLockFile(const std::string& path, long& holder);

// Not reentrant: a process takes a folder's lock once at a time (a record
// lock is the process's, and closing a second descriptor of the file would
// drop it).
class FolderLock {
 public:
  // Creates the folder when missing and takes its lock without waiting;
  // FolderInUseError when another process holds it, std::runtime_error when
  // the lock file cannot be opened (a symlink there is refused).
  explicit FolderLock(const std::string& folder);
  ~FolderLock();
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

  const std::string& folder() const { return folder_; }

 private:
  std::string folder_;
  int fd_ = -1;
};

}  // namespace trelmark
