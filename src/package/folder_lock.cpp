#include "package/folder_lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "package/files.h"

namespace trelmark {

FolderInUseError::FolderInUseError(const std::string& folder, long pid)
    : std::runtime_error(folder + " is in use by another run (pid " + std::to_string(pid) + ")") {}

FolderLock::FolderLock(const std::string& folder) : folder_(folder) {
  makeDirs(folder);
  const std::string path = joinPath(folder, FOLDER_LOCK_NAME);
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd_ < 0) throw std::runtime_error("cannot open the lock file " + path + ": " + openErrorText(errno));
  // A record lock rather than flock: the refused process learns the
  // holder's pid from the kernel, and the lock never passes to a child.
  struct flock whole {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  if (::fcntl(fd_, F_SETLK, &whole) == 0) return;
  const int err = errno;
  struct flock holder {};
  holder.l_type = F_WRLCK;
  holder.l_whence = SEEK_SET;
  const bool known = ::fcntl(fd_, F_GETLK, &holder) == 0 && holder.l_type != F_UNLCK;
  ::close(fd_);
  fd_ = -1;
  if (err == EACCES || err == EAGAIN) throw FolderInUseError(folder, known ? static_cast<long>(holder.l_pid) : -1);
  throw std::runtime_error("cannot lock " + path + ": " + std::strerror(err));
}

FolderLock::~FolderLock() {
  // Closing the only descriptor of the file releases the lock.
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace trelmark
