#pragma once
// File helpers: whole-file reads, crash-safe writes and checked paths.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace trelmark {

bool pathExists(const std::string& path);
bool isDirectory(const std::string& path);
// Creates the folder and every missing parent, syncing the parent of each
// new folder; an existing folder is fine.
void makeDirs(const std::string& path);
// Why an open that does not follow symlinks (O_NOFOLLOW) failed, for a
// message: "it is a symbolic link" for ELOOP, else the system's text.
std::string openErrorText(int err);
// A symlink at `path` is refused, not followed: a planted link must not feed
// another file's content into a restore.
std::string readFile(const std::string& path);
// The same, refusing (naming the file) a file larger than maxBytes without
// reading it.
std::string readFile(const std::string& path, std::size_t maxBytes);
// The file's content piece by piece (at most 64 KiB each), for a file of
// any size; a symlink is refused as readFile refuses it.
void readFileChunks(const std::string& path, const std::function<void(std::string_view)>& chunk);
// Whether the file at `path` begins with the whole content of the file at
// `prefixPath`, read piece by piece.
bool fileBeginsWith(const std::string& path, const std::string& prefixPath);
// Names of the regular files of a folder, sorted. Hidden names are left out:
// a writer that crashed leaves its half-written temporary (".<name>.tmp...")
// beside the files, and no file the system keeps is hidden.
std::vector<std::string> regularFileNames(const std::string& folder);

// Writes to a temporary file in the same folder, flushes it to disk,
// renames it into place and syncs the folder, so neither a crash nor a power
// cut leaves half a file behind or loses the finished write. A file it
// replaces keeps its mode (an operator's chmod 600 holds); a new file
// follows the umask.
void writeFileAtomic(const std::string& path, const std::string& content);
// The same for a content given piece by piece: `produce` calls the writer it
// is handed with each piece in turn, so a file of any size is written
// without being held whole. A failure of `produce` leaves no file.
using ContentWriter = std::function<void(std::string_view)>;
using ContentProducer = std::function<void(const ContentWriter&)>;
void writeFileAtomic(const std::string& path, const ContentProducer& produce);
// The same for a file that must never be replaced (a backup): writes it only
// when nothing is at `path`, also against a writer racing for the same name.
// Returns false, leaving the file that is there untouched, when it exists.
bool writeNewFileAtomic(const std::string& path, const std::string& content);

// Temporary files are hidden names beside their target,
// ".<name>.tmp.<pid>.<n>", created exclusively.
bool isTemporaryName(const std::string& name);
// The lock file of a VPC folder (see folder_lock.h).
inline constexpr const char* FOLDER_LOCK_NAME = ".trelmark.lock";
// Names that belong to this machine's folder only, never to its S3 mirror:
// temporaries and the folder lock. The mirror neither uploads nor downloads
// them.
bool isLocalOnlyName(const std::string& name);
// This process's temporary folder, for temporaries that belong to no VPC
// folder: $TMPDIR, else /tmp. A TMPDIR that names no folder is an error
// naming the variable and the path.
std::string processTempFolder();
// Creates an empty temporary file for `path` and returns its open descriptor;
// `tmp` receives its path.
int openTemporaryBeside(const std::string& path, std::string& tmp);
// Renames a finished (synced) temporary file to `path` and syncs the folder;
// on failure the temporary file is removed.
void renameIntoPlace(const std::string& tmp, const std::string& path);
void syncFile(const std::string& path);
void syncFolder(const std::string& folder);
// Removes the temporaries of `folder` whose writing process is gone: the
// leftovers of a killed write or download.
void removeStaleTemporaries(const std::string& folder);

// Test seam: called after each step of a durable write with the step
// ("mkdir", "create", "write", "sync", "rename", "link", "syncdir") and the
// path it touched. Empty: no observer.
using FileStepObserver = std::function<void(const std::string& step, const std::string& path)>;
void setFileStepObserverForTests(FileStepObserver observer);

// Joins texts with "/", as the messages show paths.
std::string joinPath(const std::string& a, const std::string& b);

// True when `relative` is safe to place under a base folder: not empty, no
// leading "/", no NUL, no empty, "." or ".." segment.
bool isSafeRelativePath(const std::string& relative);
// A single file or folder name taken from outside (an id, a name in a reply).
bool isSafeName(const std::string& name);
// `name` when isSafeName, else a std::runtime_error naming `what` (such as
// "VPC id") and the name in JSON quotes (control characters escaped).
const std::string& requireSafeName(const std::string& name, const std::string& what);
// The same for a relative path of several names (isSafeRelativePath).
const std::string& requireSafeRelativePath(const std::string& relative, const std::string& what);
// base + "/" + relative, or throws std::runtime_error when relative is unsafe.
std::string safeJoin(const std::string& base, const std::string& relative);

}  // namespace trelmark
