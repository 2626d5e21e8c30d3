/*
 * Appends one timing line per call to the file named by TRELMARK_TEST_TIMINGS, prefixed with a
 * name for the running test. When the variable is unset or empty, recordTiming does nothing and
 * timingName returns "". The name comes from the process's own command line.
 */
#include "support/timings.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace trelmark::testing {

namespace {

const char* timingsFile() {
  const char* path = std::getenv("TRELMARK_TEST_TIMINGS");
  // An empty value counts as unset.
  return path && *path ? path : nullptr;
}

}  // namespace

std::string timingName() {
  if (!timingsFile()) return "";
  // This file holds the process's arguments, each ended by a NUL byte.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string test = cmdline.substr(0, cmdline.find('\0'));
  // This keeps the program's base name. With no slash, rfind returns npos, npos + 1 wraps to 0,
  // and the whole name is kept.
  test = test.substr(test.rfind('/') + 1);
  for (size_t at = 0; at < cmdline.size(); at = cmdline.find('\0', at) + 1) {
    // A --gtest_filter= argument replaces the program name: "dir/a_test\0--gtest_filter=X.Y\0"
    // gives "X.Y".
    if (cmdline.compare(at, 15, "--gtest_filter=") == 0) test = cmdline.substr(at + 15, cmdline.find('\0', at) - at - 15);
    // Without this break, npos + 1 would wrap to 0 and the scan would start over from the first
    // argument.
    if (cmdline.find('\0', at) == std::string::npos) break;
  }
  return test;
}

void recordTiming(const std::string& what, double seconds) {
  const char* path = timingsFile();
  if (!path) return;
  char line[64];
  // This formats the duration as " 1.234\n", which ends the line "<test> <what> 1.234".
  std::snprintf(line, sizeof line, " %.3f\n", seconds);
  std::string text = timingName() + " " + what + line;
  // One write of a short line to a file opened for appending: lines of test
  // processes running side by side do not mix.
  int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  ssize_t written = ::write(fd, text.data(), text.size());
  (void)written;
  ::close(fd);
}

}  // namespace trelmark::testing
