/*
 * Handles the run's console: lines stamped with the local time, a log handler that routes records
 * by level, and line or password input that Ctrl-C can interrupt. printWaitProgress and
 * showLogRecordsOnConsole attach that handler only to a logger that lacks one, so calling them
 * again does not double the lines. Input is polled in 100 ms slices with interrupt::check between
 * them, so a prompt never blocks the interrupt. readPassword reads from the controlling terminal
 * with echo off and falls back to standard input when there is none.
 */
#include "package/console.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <stdexcept>

#include "package/interrupt.h"
#include "package/logging.h"

namespace trelmark {

std::string localTimestamp() {
  auto now = std::chrono::system_clock::now();
  std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
  std::tm local{};
  ::localtime_r(&seconds, &local);
  char text[64];
  std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  // The fraction is written right after the seconds and only when it is nonzero, so a whole second
  // shows no ".000000".
  if (micros != 0) std::snprintf(text + n, sizeof text - n, ".%06lld", static_cast<long long>(micros));
  return text;
}

void printTimestamped(const std::string& text) { std::cout << localTimestamp() << " " << text << std::endl; }

namespace {

// Records below WARNING as the program's own lines; warnings and errors on
// standard error.
class TimestampedConsole : public logging::Handler {
 protected:
  void emit(const std::string& line, const logging::Record& r) override {
    if (r.level < logging::WARNING) {
      printTimestamped(line);
      return;
    }
    std::cerr << localTimestamp() << " " << line << std::endl;
  }
};

bool hasTimestampedConsole(logging::Logger& log) {
  for (const auto& h : log.handlers())
    if (dynamic_cast<TimestampedConsole*>(h.get())) return true;
  return false;
}

}  // namespace

void printWaitProgress() {
  // These two loggers get their own handler at INFO. With propagation off, their lines do not also
  // reach the parents' handlers and print twice.
  for (const char* name : {"trelmark.aws.waiter", "trelmark.package.controller"}) {
    auto& waits = logging::getLogger(name);
    if (hasTimestampedConsole(waits)) continue;
    waits.setLevel(logging::INFO);
    waits.setPropagate(false);
    waits.addHandler(std::make_shared<TimestampedConsole>());
  }
}

void showLogRecordsOnConsole() {
  logging::Logger& log = logging::getLogger("trelmark");
  if (hasTimestampedConsole(log)) return;
  log.setLevel(logging::INFO);
  log.addHandler(std::make_shared<TimestampedConsole>());
}

std::optional<std::string> readInputLine(int fd) {
  std::string line;
  bool got = false;
  for (;;) {
    // Short polls: Ctrl-C at a prompt stops the run without waiting for an answer.
    interrupt::check();
    struct pollfd p {fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, 100);
    // A poll error other than an interrupted call ends the read like end of input.
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    char c;
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n != 1) break;
    got = true;
    if (c == '\n') return line;
    line += c;
  }
  // Returns nothing only when end of input or an error comes before any byte. A last line without
  // a newline is still returned, and the newline is never part of the result.
  if (!got) return std::nullopt;
  return line;
}

std::string readPassword(const std::string& prompt) {
  // Without a controlling terminal, the prompt goes to standard output and the answer is read from
  // standard input with echo unchanged.
  int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (tty < 0) {
    std::cout << prompt << std::flush;
    std::optional<std::string> line = readInputLine(STDIN_FILENO);
    if (!line) throw std::runtime_error("no password given: end of input");
    return *line;
  }
  struct termios saved {};
  // Echo is switched off only when the current settings could be read, because only then can they
  // be put back. TCSAFLUSH also drops any input typed before the prompt.
  bool restore = ::tcgetattr(tty, &saved) == 0;
  if (restore) {
    struct termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(tty, TCSAFLUSH, &quiet);
  }
  (void)!::write(tty, prompt.data(), prompt.size());
  // Restores echo, then writes the newline that the unechoed Enter did not show, then closes the
  // terminal. It runs on both the normal and the throwing path, so the terminal is never left
  // silent.
  const auto done = [&] {
    if (restore) ::tcsetattr(tty, TCSAFLUSH, &saved);
    (void)!::write(tty, "\n", 1);
    ::close(tty);
  };
  std::optional<std::string> line;
  try {
    line = readInputLine(tty);
  } catch (...) {
    done();
    throw;
  }
  done();
  if (!line) throw std::runtime_error("no password given: end of input");
  return *line;
}

}  // namespace trelmark
