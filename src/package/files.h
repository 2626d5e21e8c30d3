#pragma once
// File helpers: whole-file reads, crash-safe writes and checked paths.
#include <string>
#include <vector>

namespace trelmark {

bool pathExists(const std::string& path);
bool isDirectory(const std::string& path);
// Creates the folder and every missing parent; an existing folder is fine.
void makeDirs(const std::string& path);
std::string readFile(const std::string& path);
// Names of the regular files of a folder, sorted. Hidden names are left out:
// a writer that crashed leaves its half-written temporary (".<name>.tmp...")
// beside the files, and no file the system keeps is hidden.
std::vector<std::string> regularFileNames(const std::string& folder);

// Writes to a temporary file in the same folder, flushes it to disk and
// renames it into place, so a crash never leaves half a file behind.
void writeFileAtomic(const std::string& path, const std::string& content);
// The same for a file that must never be replaced (a backup): writes it only
// when nothing is at `path`, also against a writer racing for the same name.
// Returns false, leaving the file that is there untouched, when it exists.
bool writeNewFileAtomic(const std::string& path, const std::string& content);

// Joins texts with "/", as the messages show paths.
std::string joinPath(const std::string& a, const std::string& b);

// True when `relative` is safe to place under a base folder: not empty, no
// leading "/", no NUL, no empty, "." or ".." segment.
bool isSafeRelativePath(const std::string& relative);
// A single file or folder name taken from outside (an id, a name in a reply).
bool isSafeName(const std::string& name);
// base + "/" + relative, or throws std::runtime_error when relative is unsafe.
std::string safeJoin(const std::string& base, const std::string& relative);

}  // namespace trelmark
