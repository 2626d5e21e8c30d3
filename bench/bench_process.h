#pragma once
// What the benchmarks share: process CPU time and running one side of a
// comparison in a fresh process that answers with one JSON line.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "package/json.h"

namespace trelmark::bench {

inline double seconds(const rusage& u) {
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// User plus system CPU of this process so far.
inline double cpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return seconds(u);
}

struct SideRun {
  Json reply;       // the worker's JSON answer on standard output
  double cpu = 0;   // whole process, user + system
  long peakKb = 0;  // peak resident set
};

// Runs argv (argv[0] a path) and reads its standard output; a worker that
// fails or is killed fails the benchmark.
inline SideRun runSide(const std::vector<std::string>& argv) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[0]);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  rusage u{};
  ::wait4(pid, &status, 0, &u);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("worker failed: " + argv[0]);
  return SideRun{Json::parse(text), seconds(u), u.ru_maxrss};
}

}  // namespace trelmark::bench
