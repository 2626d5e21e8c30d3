#include "package/vpc_lock.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "package/files.h"

namespace trelmark {

VpcInUseError::VpcInUseError(const std::string& account, const std::string& vpc, long pid)
    : InUseError(vpc + " of account " + account + " is in use by another run (pid " + std::to_string(pid) + ")") {}

namespace {

// The user's name, or "user <uid>" where the user database does not know it.
std::string userName(uid_t uid) {
  struct passwd entry {};
  struct passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_name)
    return found->pw_name;
  return "user " + std::to_string(uid);
}

}  // namespace

std::string vpcLockFolder() { return vpcLockFolderIn("/tmp"); }

std::string vpcLockFolderIn(const std::string& base) {
  const std::string folder = joinPath(base, "trelmark-" + std::to_string(::getuid()));
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    throw std::runtime_error("cannot make the VPC lock folder " + folder + ": " + std::strerror(errno));
  // In a shared temporary folder another user could have made it first.
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0)
    throw std::runtime_error("cannot read the VPC lock folder " + folder + ": " + std::strerror(errno));
  // Another user's, in a folder with the sticky bit, is one this user cannot
  // remove: its owner can, or root.
  if (st.st_uid != ::getuid()) {
    const std::string owner = userName(st.st_uid);
    throw std::runtime_error("the VPC lock folder " + folder + " is " + owner + "'s (uid " + std::to_string(st.st_uid) +
                             "), not this user's: have " + owner + " or root remove it");
  }
  if (!S_ISDIR(st.st_mode) || (st.st_mode & 077) != 0)
    throw std::runtime_error("the VPC lock folder " + folder +
                             " is not a folder of this user's alone (mode 0700); remove it");
  return folder;
}

std::string vpcLockFileName(const std::string& account, const std::string& vpc) {
  auto encoded = [](const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
      if (std::isalnum(c) || c == '-') {
        out += static_cast<char>(c);
      } else {
        char hex[4];
        std::snprintf(hex, sizeof hex, "%%%02X", c);
        out += hex;
      }
    }
    return out;
  };
  return "vpc_" + encoded(account) + "_" + encoded(vpc) + ".lock";
}

VpcLock::VpcLock(const std::string& account, const std::string& vpc)
    : path_(joinPath(vpcLockFolder(), vpcLockFileName(account, vpc))) {
  // The holder removes the file as it lets go: a lock taken on a file that is
  // no longer the one at the path is let go and taken again.
  while (true) {
    long holder = -1;
    fd_ = tryLockFile(path_, holder);
    if (fd_ < 0) throw VpcInUseError(account, vpc, holder);
    struct stat held {}, now {};
    if (::fstat(fd_, &held) == 0 && ::lstat(path_.c_str(), &now) == 0 && held.st_dev == now.st_dev &&
        held.st_ino == now.st_ino)
      return;
    ::close(fd_);
    fd_ = -1;
  }
}

VpcLock::~VpcLock() {
  if (fd_ < 0) return;
  ::unlink(path_.c_str());
  ::close(fd_);
}

}  // namespace trelmark
