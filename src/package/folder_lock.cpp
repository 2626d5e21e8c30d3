/*
 * Takes an exclusive fcntl record lock on a lock file inside a folder without waiting, and reports
 * the holder's pid when refused. FolderLock creates the folder, takes the lock through tryLockFile
 * and keeps the descriptor open for its lifetime. Its destructor closes the descriptor, which
 * drops the lock.
 */
#include "package/folder_lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "package/files.h"

namespace trelmark {

FolderInUseError::FolderInUseError(const std::string& folder, long pid)
    : InUseError(folder + " is in use by another run (pid " + std::to_string(pid) + ")") {}

int tryLockFile(const std::string& path, long& holder) {
  holder = -1;
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) throw std::runtime_error("cannot open the lock file " + path + ": " + openErrorText(errno));
  // Zeroed l_start and l_len cover the whole file, however long it grows.
  struct flock whole {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  // F_SETLK does not wait: it fails at once with EACCES or EAGAIN when another process holds the
  // lock.
  if (::fcntl(fd, F_SETLK, &whole) == 0) return fd;
  const int err = errno;
  struct flock found {};
  found.l_type = F_WRLCK;
  found.l_whence = SEEK_SET;
  // If the holder releases between the two calls, F_GETLK reports F_UNLCK and holder stays -1.
  if (::fcntl(fd, F_GETLK, &found) == 0 && found.l_type != F_UNLCK) holder = static_cast<long>(found.l_pid);
  ::close(fd);
  if (err == EACCES || err == EAGAIN) return -1;
  throw std::runtime_error("cannot lock " + path + ": " + std::strerror(err));
}

FolderLock::FolderLock(const std::string& folder) : folder_(folder) {
  // The folder must exist before the lock file can be created inside it.
  makeDirs(folder);
  long holder = -1;
  fd_ = tryLockFile(joinPath(folder, FOLDER_LOCK_NAME), holder);
  if (fd_ < 0) throw FolderInUseError(folder, holder);
}

FolderLock::~FolderLock() {
  // Closing the only descriptor of the file releases the lock.
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace trelmark
