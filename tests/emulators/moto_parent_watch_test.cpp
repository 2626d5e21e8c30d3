// The AWS test peer serves until it is stopped; only with --exit-with-parent
// (what the tests pass) does it end once the process that started it is gone.
#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

long ping(int port) {
  CURL* curl = curl_easy_init();
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/_trelmark/ping";
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(
      curl, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t n, void*) { return size * n; });
  long status = 0;
  if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  return status;
}

// The peer's pid (from the shell) and port (from the peer), -1 for what did
// not come within a minute.
struct Started {
  pid_t peer = -1;
  int port = -1;
};

Started readStart(int fd) {
  Started s;
  std::string text;
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while ((s.peer < 0 || s.port < 0) && Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    char buf[256];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
    size_t nl;
    while ((nl = text.find('\n')) != std::string::npos) {
      std::string line = text.substr(0, nl);
      text.erase(0, nl + 1);
      if (line.rfind("pid ", 0) == 0) s.peer = std::stoi(line.substr(4));
      if (line.rfind("listening on ", 0) == 0) s.port = std::stoi(line.substr(line.rfind(':') + 1));
    }
  }
  return s;
}

// Waits for a child (orphans come to this process, a subreaper) to end.
bool endsWithin(pid_t pid, std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

TEST(MotoParentWatch, ThePeerOutlivesItsParentUnlessAskedNotTo) {
  struct Case {
    const char* option;
    bool endsWithParent;
  };
  const Case cases[] = {{"--exit-with-parent", true}, {"", false}};
  // The peer, orphaned, becomes this process's child: it can be waited for.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option);
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    const std::string python = TM_PYTHON, script = std::string(TM_SOURCE_DIR) + "/tests/emulators/moto_server.py";
    // A shell that starts the peer in the background and stays its parent.
    const char* argv[] = {"/bin/sh",      "-c",           "\"$0\" \"$1\" --port 0 $2 & echo \"pid $!\"; wait",
                          python.c_str(), script.c_str(), c.option,
                          nullptr};
    pid_t shell = ::fork();
    ASSERT_GE(shell, 0);
    if (shell == 0) {
      ::dup2(fds[1], STDOUT_FILENO);
      ::execv("/bin/sh", const_cast<char* const*>(argv));
      ::_exit(127);
    }
    ::close(fds[1]);
    const Started started = readStart(fds[0]);
    ::close(fds[0]);
    ASSERT_GT(started.peer, 0);
    ASSERT_GT(started.port, 0);
    ASSERT_EQ(ping(started.port), 200);

    ::kill(shell, SIGKILL);
    ASSERT_TRUE(endsWithin(shell, std::chrono::seconds(10)));
    // Well past the watch's half-second look.
    const bool ended = endsWithin(started.peer, std::chrono::seconds(c.endsWithParent ? 10 : 3));
    EXPECT_EQ(ended, c.endsWithParent);
    if (!ended) {
      EXPECT_EQ(ping(started.port), 200);
      ::kill(started.peer, SIGKILL);
      ::waitpid(started.peer, nullptr, 0);
    }
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

}  // namespace
