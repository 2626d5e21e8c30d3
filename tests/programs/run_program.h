#pragma once
// Runs a built program as a child process in a folder of the test's own.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "package/files.h"
#include "support/test_support.h"

namespace trelmark::testing {

struct ProgramRun {
  int status = -1;  // exit status; -1 when the child did not exit normally
  std::string out;
  std::string err;
};

// Starts the program without waiting for it. Standard input holds `input`
// (empty by default), or is `inputFd` when one is given (a pipe the caller
// holds open: a prompt then waits); stdout and stderr are captured through
// files in `workdir`.
inline pid_t startProgram(const std::string& binary, const std::vector<std::string>& args, const std::string& workdir,
                          const std::map<std::string, std::string>& env = {}, const std::string& input = "",
                          int inputFd = -1) {
  const std::string outPath = workdir + "/.stdout", errPath = workdir + "/.stderr", inPath = workdir + "/.stdin";
  writeFileAtomic(inPath, input);
  // Everything the child needs is prepared before fork: only
  // async-signal-safe calls happen between fork and exec.
  std::vector<std::string> all{binary};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : env) merged[k] = v;
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : merged) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);

  // The output files are emptied here, before the fork: a caller that waits
  // on this program's output must never read the previous program's.
  const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0 || err < 0) {
    if (out >= 0) ::close(out);
    if (err >= 0) ::close(err);
    throw std::runtime_error("cannot open the output files in " + workdir);
  }
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(out);
    ::close(err);
    throw std::runtime_error("fork failed");
  }
  if (pid == 0) {
    // No controlling terminal: a prompt reads standard input.
    ::setsid();
    if (::chdir(workdir.c_str()) != 0) ::_exit(127);
    int in = inputFd >= 0 ? inputFd : ::open(inPath.c_str(), O_RDONLY);
    if (in < 0) ::_exit(127);
    // dup2 clears close-on-exec on the copies the program keeps.
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::execve(binary.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out);
  ::close(err);
  return pid;
}

// Waits for a started program; status -1 when it did not exit normally
// (killed).
inline ProgramRun finishProgram(pid_t pid, const std::string& workdir) {
  const std::string outPath = workdir + "/.stdout", errPath = workdir + "/.stderr";
  int wstatus = 0;
  if (::waitpid(pid, &wstatus, 0) < 0) throw std::runtime_error("waitpid failed");
  ProgramRun run;
  run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  run.out = readFile(outPath);
  run.err = readFile(errPath);
  return run;
}

inline ProgramRun runProgram(const std::string& binary, const std::vector<std::string>& args,
                             const std::string& workdir, const std::map<std::string, std::string>& env = {},
                             const std::string& input = "") {
  return finishProgram(startProgram(binary, args, workdir, env, input), workdir);
}

// Runs the program; once its standard output holds `said` (say, the start of
// a wait the test has to see), calls `then` (say, ending what it waits for),
// once. A program that never says it ends as it would.
inline ProgramRun runProgramSaying(const std::string& binary, const std::vector<std::string>& args,
                                   const std::string& workdir, const std::map<std::string, std::string>& env,
                                   const std::string& said, const std::function<void()>& then) {
  const pid_t pid = startProgram(binary, args, workdir, env);
  siginfo_t info{};
  for (bool done = false;;) {
    if (!done && readFile(workdir + "/.stdout").find(said) != std::string::npos) {
      then();
      done = true;
    }
    info.si_pid = 0;
    // Not reaped here: finishProgram does.
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == pid) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return finishProgram(pid, workdir);
}

}  // namespace trelmark::testing
