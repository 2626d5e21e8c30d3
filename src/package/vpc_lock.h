#pragma once
// One run at a time per VPC on this machine, whatever its folder, road or
// environment: beside the folder lock, every road that changes a VPC holds an
// exclusive lock on a file named after the account and the VPC id in one
// folder per user, /tmp/trelmark-<uid>. The folder is fixed: a runtime or
// temporary folder taken from the environment differs between a login shell,
// cron and sudo, and /run/user/<uid> comes and goes with the user's sessions,
// so two runs of one user could each lock a file of its own. Runs of
// different users, and of containers with a /tmp of their own, meet only
// through the S3 lock, and only when they name the same bucket and
// exitgate_backup_dir (see s3_lock.h). For the direct road and rollback,
// which have no bucket, this lock is all there is: they meet another run of
// the VPC only on this machine. The kernel drops the lock when its holder
// dies; the holder removes the file when it lets go.
#include <string>

#include "package/folder_lock.h"

namespace trelmark {

// "<vpc> of account <account> is in use by another run (pid N)".
class VpcInUseError : public InUseError {
 public:
  VpcInUseError(const std::string& account, const std::string& vpc, long pid);
};

// The folder of this user's VPC lock files, made (mode 0700) when missing;
// std::runtime_error naming it when it is a symlink, not a folder, another
// user's, or open to others.
std::string vpcLockFolder();
// The same under another base folder than /tmp (the tests' own).
std::string vpcLockFolderIn(const std::string& base);
// The lock file's name: account and VPC id with every character but letters,
// digits and "-" written as %XX, so that no two keys share a name and no name
// leaves the folder.
std::string vpcLockFileName(const std::string& account, const std::string& vpc);

// Not reentrant, as FolderLock.
class VpcLock {
 public:
  // Takes the lock without waiting; VpcInUseError when another process holds
  // it.
  VpcLock(const std::string& account, const std::string& vpc);
  ~VpcLock();
  VpcLock(const VpcLock&) = delete;
  VpcLock& operator=(const VpcLock&) = delete;

 private:
  std::string path_;
  int fd_ = -1;
};

}  // namespace trelmark
