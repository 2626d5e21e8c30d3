/*
 * Gives the rest of the program whole-file reads that refuse symlinks, crash-safe writes and
 * checks on path text. A durable write goes through writeTempBeside. It creates an exclusively
 * named hidden temporary beside the target, copies the mode of the file it replaces, then writes
 * and fsyncs it. renameIntoPlace or a hard link then puts it in place, and the folder is synced so
 * the entry survives a power cut. Temporary names carry the writer's pid, which lets
 * removeStaleTemporaries tell a live writer's file from a killed one's, and each durable step
 * reports its name and path to an optional observer.
 */
#include "package/files.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <regex>
#include <stdexcept>

#include "package/json.h"

namespace trelmark {

namespace fs = std::filesystem;

namespace {
// Function-local static: one observer for the whole process, built on first use and replaced by
// setFileStepObserverForTests.
FileStepObserver& stepObserver() {
  static FileStepObserver observer;
  return observer;
}
// Reports a finished step only when an observer is set; with none it costs one empty check.
void step(const char* name, const std::string& path) {
  if (stepObserver()) stepObserver()(name, path);
}
}  // namespace

bool pathExists(const std::string& path) {
  // The error_code overload turns a failed lookup, such as a denied permission, into false instead
  // of an exception.
  std::error_code ec;
  return fs::exists(fs::path(path), ec);
}

bool isDirectory(const std::string& path) {
  std::error_code ec;
  return fs::is_directory(fs::path(path), ec);
}

// Recurses parent first, so for "a/b/c" with only "a" present it creates "a/b" then "a/b/c". It
// syncs "a" after the first and "a/b" after the second.
void makeDirs(const std::string& path) {
  if (path.empty() || isDirectory(path)) return;
  const std::string parent = fs::path(path).parent_path().string();
  // The inequality stops the recursion on a path that is its own parent, such as a root.
  if (!parent.empty() && parent != path) makeDirs(parent);
  if (::mkdir(path.c_str(), 0777) != 0) {
    // errno is saved before isDirectory, whose own calls may change it.
    int err = errno;
    if (err == EEXIST && isDirectory(path)) return;  // made by someone else meanwhile
    throw std::runtime_error("cannot create folder " + path + ": " + std::strerror(err));
  }
  step("mkdir", path);
  // The new folder's entry lives in its parent.
  syncFolder(parent.empty() ? "." : parent);
}

// Throws from the directory iterator when the folder cannot be listed.
std::vector<std::string> regularFileNames(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(folder))) {
    std::string name = e.path().filename().string();
    // The rfind test keeps only names whose first character is not '.', which also leaves out the
    // lock file.
    if (e.is_regular_file() && name.rfind('.', 0) != 0) names.push_back(name);
  }
  // Sorted so callers see one order whatever order the file system lists entries in.
  std::sort(names.begin(), names.end());
  return names;
}

std::string openErrorText(int err) { return err == ELOOP ? "it is a symbolic link" : std::strerror(err); }

namespace {

// Opens `path` for reading without following a symlink.
int openForReading(const std::string& path) {
  // O_NOFOLLOW makes open fail with ELOOP on a symlink at the last component, which openErrorText
  // words as its own message.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open " + path + ": " + openErrorText(errno));
  return fd;
}

// Up to `size` bytes into `buf` (fewer only at the end of the file).
std::size_t readSome(int fd, const std::string& path, char* buf, std::size_t size) {
  std::size_t got = 0;
  // A single read may return fewer bytes than asked. Looping keeps every chunk full except the
  // last, and EINTR from a signal retries instead of failing.
  while (got < size) {
    ssize_t n = ::read(fd, buf + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::runtime_error("cannot read " + path + ": " + std::strerror(errno));
    // Zero is end of file: the count returned is then below size, and zero when nothing was left.
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

// Closes the descriptor when the scope ends, on return or exception alike. It checks nothing
// itself, so it is built only from a descriptor that opened.
struct ClosedAtEnd {
  int fd;
  ~ClosedAtEnd() { ::close(fd); }
};

}  // namespace

void readFileChunks(const std::string& path, const std::function<void(std::string_view)>& chunk) {
  const ClosedAtEnd file{openForReading(path)};
  // Each chunk handed on is a full buffer except the last. The loop ends on the first read that
  // returns nothing, so an empty file calls chunk zero times.
  char buf[65536];
  while (const std::size_t n = readSome(file.fd, path, buf, sizeof buf)) chunk(std::string_view(buf, n));
}

std::string readFile(const std::string& path) {
  std::string content;
  readFileChunks(path, [&](std::string_view chunk) { content.append(chunk); });
  return content;
}

bool fileBeginsWith(const std::string& path, const std::string& prefixPath) {
  // The file under test is opened first, so a missing file fails before the prefix file is read.
  const ClosedAtEnd file{openForReading(path)};
  bool begins = true;
  std::string buf;
  // Each prefix chunk is matched against as many bytes read from the file, and a short read means
  // the file ends inside the prefix. After a mismatch the lambda does nothing, though the prefix
  // file is still read to its end. An empty prefix file leaves begins true.
  readFileChunks(prefixPath, [&](std::string_view chunk) {
    if (!begins) return;
    buf.resize(chunk.size());
    begins = readSome(file.fd, path, buf.data(), chunk.size()) == chunk.size() && chunk == buf;
  });
  return begins;
}

std::string readFile(const std::string& path, std::size_t maxBytes) {
  struct stat st {};
  // lstat does not follow links, so a symlink skips this early check and is refused by the read
  // itself. A pipe or other non-regular file is checked only after reading.
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uintmax_t>(st.st_size) > maxBytes)
    throw std::runtime_error(path + " is larger than " + std::to_string(maxBytes) + " bytes");
  std::string content = readFile(path);
  // It may have grown between the look and the read.
  if (content.size() > maxBytes)
    throw std::runtime_error(path + " is larger than " + std::to_string(maxBytes) + " bytes");
  return content;
}

std::string processTempFolder() {
  const char* tmpdir = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset.
  if (!tmpdir || !*tmpdir) return "/tmp";
  // A TMPDIR that is set but names no folder is an error rather than a fallback to /tmp.
  if (!isDirectory(tmpdir))
    throw std::runtime_error(std::string("TMPDIR names no folder: ") + tmpdir +
                             " (point TMPDIR at an existing folder, or unset it)");
  return tmpdir;
}

namespace {

// Per-process counter for temporary names; atomic so threads writing beside one target never draw
// the same number.
std::atomic<unsigned> tempCounter{0};
const std::regex& temporaryPattern() {
  // Group 1 is the writer's pid, read by removeStaleTemporaries: ".state.json.tmp.4321.0" matches
  // with pid 4321.
  static const std::regex re(R"(^\..*\.tmp\.([0-9]+)\.[0-9]+$)");
  return re;
}
// Enough of the target's name to recognise it, short enough that the
// temporary name fits wherever the target's name fits.
constexpr size_t kTempNameStem = 200;

// A bare name such as "state.json" has an empty parent, so "." is used for its temporaries and its
// folder sync.
std::string folderOf(const std::string& path) {
  const std::string dir = fs::path(path).parent_path().string();
  return dir.empty() ? "." : dir;
}

[[noreturn]] void failWrite(const std::string& path, int err) {
  throw std::runtime_error("cannot write " + path + ": " + std::strerror(err));
}

// Writes what `produce` gives to a new temporary file beside `path` and
// flushes it to disk; returns the temporary file's name. The temporary takes
// the mode of the regular file at `path`, the one it is to replace.
std::string writeTempBeside(const std::string& path, const ContentProducer& produce) {
  // Leftovers of killed writers are cleared first so they do not pile up beside the target.
  removeStaleTemporaries(folderOf(path));
  std::string tmp;
  int fd = openTemporaryBeside(path, tmp);
  try {
    // Only a regular file at path lends its mode, masked to the permission bits. A new target
    // keeps the 0666 less umask that openTemporaryBeside gives.
    struct stat replaced;
    if (::lstat(path.c_str(), &replaced) == 0 && S_ISREG(replaced.st_mode) &&
        ::fchmod(fd, replaced.st_mode & 07777) != 0)
      failWrite(path, errno);
    produce([&](std::string_view content) {
      // write may take only part of the view. The loop advances past what was written and retries
      // on EINTR.
      while (!content.empty()) {
        ssize_t n = ::write(fd, content.data(), content.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) failWrite(path, errno);
        content.remove_prefix(static_cast<size_t>(n));
      }
    });
    step("write", tmp);
    // fsync comes before any rename; without it a crash could leave the final name pointing at
    // empty or partial data.
    if (::fsync(fd) != 0) failWrite(path, errno);
  } catch (...) {
    ::close(fd);
    ::unlink(tmp.c_str());
    // Any failure, produce's own included, closes and removes the temporary before rethrowing, so
    // no half-written file stays.
    throw;
  }
  // close can report a deferred write error, so it is checked too, and the temporary is removed on
  // failure.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    failWrite(path, err);
  }
  step("sync", tmp);
  return tmp;
}

ContentProducer contentOf(const std::string& content) {
  // Captures the string by reference, so the producer is valid only while content lives. Both
  // writers call it at once, within that lifetime.
  return [&content](const ContentWriter& write) { write(content); };
}

}  // namespace

// An empty observer switches reporting off.
void setFileStepObserverForTests(FileStepObserver observer) { stepObserver() = std::move(observer); }

// regex_match needs the whole name to fit, so a name that merely contains ".tmp." is not a
// temporary.
bool isTemporaryName(const std::string& name) { return std::regex_match(name, temporaryPattern()); }

bool isLocalOnlyName(const std::string& name) { return name == FOLDER_LOCK_NAME || isTemporaryName(name); }

int openTemporaryBeside(const std::string& path, std::string& tmp) {
  const std::string name = fs::path(path).filename().string();
  // The target's name is cut to kTempNameStem characters and prefixed with a dot. For
  // "dir/state.json" in process 4321 the first try is "dir/.state.json.tmp.4321.0".
  const std::string stem = "." + name.substr(0, kTempNameStem) + ".tmp." + std::to_string(::getpid()) + ".";
  while (true) {
    // Each attempt draws a fresh counter value, so an EEXIST retry moves on to the next number.
    tmp = folderOf(path) + "/" + stem + std::to_string(tempCounter++);
    // Exclusive: two processes sharing the folder never write into one file.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      step("create", tmp);
      return fd;
    }
    // Only a name collision retries; any other failure throws naming the target path.
    if (errno != EEXIST) failWrite(path, errno);
  }
}

void syncFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) failWrite(path, errno);
  int rc = ::fsync(fd);
  // errno is taken before close, which could overwrite it.
  int err = errno;
  ::close(fd);
  if (rc != 0) failWrite(path, err);
  step("sync", path);
}

void syncFolder(const std::string& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) failWrite(folder, errno);
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  // A file system that cannot sync folders (EINVAL) keeps entries as it can.
  if (rc != 0 && err != EINVAL) failWrite(folder, err);
  step("syncdir", folder);
}

void renameIntoPlace(const std::string& tmp, const std::string& path) {
  // rename replaces an existing path in one step, so readers see either the old file or the new
  // one.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    failWrite(path, err);
  }
  step("rename", path);
  // Syncing the folder makes the new entry durable; without it the rename could be lost after a
  // power cut.
  syncFolder(folderOf(path));
}

void removeStaleTemporaries(const std::string& folder) {
  std::error_code ec;
  // An error opening or advancing the listing ends the loop quietly, leaving the rest for a later
  // call.
  for (fs::directory_iterator it(fs::path(folder), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::smatch m;
    if (!std::regex_match(name, m, temporaryPattern())) continue;
    // A temporary of a live writer is its business; one whose writer is gone
    // is a leftover of a killed write.
    long pid = std::strtol(m[1].str().c_str(), nullptr, 10);
    // A pid in range is kept when kill(pid, 0) succeeds or fails with anything but ESRCH, such as
    // EPERM for another user's live process. A pid of 0 or one too large is removed. This
    // process's own temporaries are kept, since it is alive.
    if (pid > 0 && pid <= std::numeric_limits<pid_t>::max() &&
        (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH))
      continue;
    ::unlink(it->path().c_str());
  }
}

void writeFileAtomic(const std::string& path, const std::string& content) {
  // writeTempBeside returns the name only after the data is synced, so renameIntoPlace never moves
  // unflushed content.
  renameIntoPlace(writeTempBeside(path, contentOf(content)), path);
}

void writeFileAtomic(const std::string& path, const ContentProducer& produce) {
  renameIntoPlace(writeTempBeside(path, produce), path);
}

bool writeNewFileAtomic(const std::string& path, const std::string& content) {
  std::string tmp = writeTempBeside(path, contentOf(content));
  // A hard link, unlike a rename, never replaces a file that is there.
  int rc = ::link(tmp.c_str(), path.c_str());
  int err = errno;
  // EPERM or EOPNOTSUPP means the file system refuses hard links. When nothing is at path, a
  // rename stands in for the link.
  if (rc != 0 && (err == EPERM || err == EOPNOTSUPP) && !pathExists(path)) {
    // A file system without hard links: the check above is the best left.
    rc = ::rename(tmp.c_str(), path.c_str());
    err = errno;
  }
  if (rc == 0) step("link", path);
  ::unlink(tmp.c_str());
  if (rc == 0) {
    syncFolder(folderOf(path));
    return true;
  }
  // EEXIST means the name is taken, by an earlier file or a racing writer. The result is false,
  // with that file untouched.
  if (err == EEXIST) return false;
  failWrite(path, err);
}

std::string joinPath(const std::string& a, const std::string& b) {
  // An empty base yields the relative part alone: joinPath("", "x") is "x", not "/x".
  if (a.empty()) return b;
  return a + "/" + b;
}

bool isSafeRelativePath(const std::string& relative) {
  if (relative.empty() || relative[0] == '/') return false;
  if (relative.find('\0') != std::string::npos) return false;
  size_t start = 0;
  while (true) {
    size_t end = relative.find('/', start);
    // Every segment between slashes is checked. "a/b" passes, while "a//b", "a/" and "./a" fail on
    // an empty or "." segment.
    std::string seg = relative.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (seg.empty() || seg == "." || seg == "..") return false;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return true;
}

// One segment only: "vpc-1" passes, "a/b" fails.
bool isSafeName(const std::string& name) { return isSafeRelativePath(name) && name.find('/') == std::string::npos; }

namespace {
[[noreturn]] void failUnsafe(const std::string& text, const std::string& what) {
  // The replace handler substitutes invalid UTF-8 instead of throwing, and dump escapes control
  // characters, so any text can appear in the message.
  const std::string shown = Json(text).dump(-1, ' ', false, Json::error_handler_t::replace);
  throw std::runtime_error("unsafe " + what + " " + shown + " for a backup path");
}
}  // namespace

const std::string& requireSafeName(const std::string& name, const std::string& what) {
  if (!isSafeName(name)) failUnsafe(name, what);
  return name;
}

const std::string& requireSafeRelativePath(const std::string& relative, const std::string& what) {
  if (!isSafeRelativePath(relative)) failUnsafe(relative, what);
  return relative;
}

std::string safeJoin(const std::string& base, const std::string& relative) {
  // This message quotes the text raw, unlike requireSafeName and requireSafeRelativePath.
  if (!isSafeRelativePath(relative)) throw std::runtime_error("unsafe path: '" + relative + "'");
  return joinPath(base, relative);
}

}  // namespace trelmark
