#include "package/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <algorithm>
#include <stdexcept>

namespace trelmark {

namespace fs = std::filesystem;

bool pathExists(const std::string& path) {
  std::error_code ec;
  return fs::exists(fs::path(path), ec);
}

bool isDirectory(const std::string& path) {
  std::error_code ec;
  return fs::is_directory(fs::path(path), ec);
}

void makeDirs(const std::string& path) {
  if (path.empty() || isDirectory(path)) return;
  fs::create_directories(fs::path(path));
}

std::vector<std::string> regularFileNames(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(folder))) {
    std::string name = e.path().filename().string();
    if (e.is_regular_file() && name.rfind('.', 0) != 0) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

namespace {

// Writes the content to a new temporary file beside `path` and flushes it to
// disk; returns the temporary file's name.
std::string writeTempBeside(const std::string& path, const std::string& content) {
  static std::atomic<unsigned> counter{0};
  fs::path target(path);
  fs::path dir = target.parent_path();
  std::string tmp = (dir.empty() ? fs::path(".") : dir).string() + "/." + target.filename().string() +
                    ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter++);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
  const char* p = content.data();
  size_t left = content.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      throw std::runtime_error("cannot write " + path + ": " + std::strerror(err));
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    throw std::runtime_error("cannot write " + path + ": " + std::strerror(err));
  }
  return tmp;
}

}  // namespace

void writeFileAtomic(const std::string& path, const std::string& content) {
  std::string tmp = writeTempBeside(path, content);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    throw std::runtime_error("cannot write " + path + ": " + std::strerror(err));
  }
}

bool writeNewFileAtomic(const std::string& path, const std::string& content) {
  std::string tmp = writeTempBeside(path, content);
  // A hard link, unlike a rename, never replaces a file that is there.
  int rc = ::link(tmp.c_str(), path.c_str());
  int err = errno;
  if (rc != 0 && (err == EPERM || err == EOPNOTSUPP) && !pathExists(path)) {
    // A file system without hard links: the check above is the best left.
    rc = ::rename(tmp.c_str(), path.c_str());
    err = errno;
  }
  ::unlink(tmp.c_str());
  if (rc == 0) return true;
  if (err == EEXIST) return false;
  throw std::runtime_error("cannot write " + path + ": " + std::strerror(err));
}

std::string joinPath(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  return a + "/" + b;
}

bool isSafeRelativePath(const std::string& relative) {
  if (relative.empty() || relative[0] == '/') return false;
  if (relative.find('\0') != std::string::npos) return false;
  size_t start = 0;
  while (true) {
    size_t end = relative.find('/', start);
    std::string seg = relative.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (seg.empty() || seg == "." || seg == "..") return false;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return true;
}

bool isSafeName(const std::string& name) {
  return isSafeRelativePath(name) && name.find('/') == std::string::npos;
}

std::string safeJoin(const std::string& base, const std::string& relative) {
  if (!isSafeRelativePath(relative)) throw std::runtime_error("unsafe path: '" + relative + "'");
  return joinPath(base, relative);
}

}  // namespace trelmark
