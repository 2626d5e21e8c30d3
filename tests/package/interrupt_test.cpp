#include "package/interrupt.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "package/console.h"
#include "package/controller.h"
#include "support/late_server.h"
#include "support/test_support.h"

namespace trelmark {
namespace {

class InterruptTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::resetProcessState(); }
  void TearDown() override { testing::resetProcessState(); }
};

// In a child process: the handlers are the process's own.
int childStatus(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  return wstatus;
}

// Real signals to a process blocked in a request that gets no reply: the
// first ends the request at once with Interrupted, but on the scaffold's way
// out, where only the second ends the process.
TEST_F(InterruptTest, ASignalEndsARequestThatGetsNoReplyAndOnTheWayOutTheSecondEndsTheProcess) {
  // No answer ever: the TLS handshake of a controller request waits there.
  const testing::LateServer silent(std::nullopt);
  const std::string url = "https://127.0.0.1:" + std::to_string(silent.port()) + "/v2/api";
  const auto signalAfter = [](std::vector<int> delaysMs) {
    return std::thread([delaysMs] {
      for (int ms : delaysMs) {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        ::kill(::getpid(), SIGTERM);
      }
    });
  };

  const int stopped = childStatus([&] {
    ::alarm(20);  // a request that the signal does not end ends the child here
    interrupt::install();
    std::thread signaller = signalAfter({300});
    const auto start = std::chrono::steady_clock::now();
    int result = 1;
    try {
      sendControllerRequest(url, "POST", Json{{"action", "list_vpcs"}}, FieldsIn::Body);
    } catch (const Interrupted& e) {
      const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      result = e.signal == SIGTERM && took < 2.5 ? 0 : 3;
    } catch (...) {
      result = 4;
    }
    signaller.join();
    return result;
  });
  ASSERT_TRUE(WIFEXITED(stopped)) << "ended by signal " << (WIFSIGNALED(stopped) ? WTERMSIG(stopped) : 0);
  EXPECT_EQ(WEXITSTATUS(stopped), 0);

  const int wayOut = childStatus([&] {
    ::alarm(20);
    interrupt::install();
    std::thread signaller = signalAfter({300, 1500});
    signaller.detach();
    const interrupt::WayOut going;
    try {
      sendControllerRequest(url, "POST", Json{{"action", "list_vpcs"}}, FieldsIn::Body);
    } catch (...) {
    }
    return 1;  // not reached: the request waits until the second signal ends the process
  });
  ASSERT_TRUE(WIFSIGNALED(wayOut));
  EXPECT_EQ(WTERMSIG(wayOut), SIGTERM);
}

TEST_F(InterruptTest, TheFirstSignalCutsASleepShortAndTheSecondEndsTheProcess) {
  const int first = childStatus([] {
    interrupt::install();
    std::thread signaller([] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      ::kill(::getpid(), SIGTERM);
    });
    const auto start = std::chrono::steady_clock::now();
    interrupt::sleep(30);
    const double slept = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    signaller.join();
    return interrupt::received() == SIGTERM && slept < 5 ? 0 : 1;
  });
  ASSERT_TRUE(WIFEXITED(first));
  EXPECT_EQ(WEXITSTATUS(first), 0);

  const int second = childStatus([] {
    interrupt::install();
    ::raise(SIGINT);
    if (interrupt::received() != SIGINT) return 1;
    ::raise(SIGINT);
    return 2;  // not reached: the second signal ends the process
  });
  ASSERT_TRUE(WIFSIGNALED(second));
  EXPECT_EQ(WTERMSIG(second), SIGINT);
}

TEST_F(InterruptTest, APromptReadsLinesAndGivesWayToTheFirstSignal) {
  struct Case {
    std::string input;
    std::vector<std::optional<std::string>> lines;
  };
  for (const Case& c : std::vector<Case>{{"yes\n", {"yes", std::nullopt}},
                                         {"a\n\nlast", {"a", "", "last", std::nullopt}},
                                         {"", {std::nullopt}}}) {
    SCOPED_TRACE(c.input);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::write(fds[1], c.input.data(), c.input.size()), static_cast<ssize_t>(c.input.size()));
    ::close(fds[1]);
    for (const auto& want : c.lines) EXPECT_EQ(readInputLine(fds[0]), want);
    ::close(fds[0]);
  }

  // Nothing written and the writer still open: only the signal ends the read.
  const int status = childStatus([] {
    ::alarm(10);  // a read that never gives way ends the child here
    interrupt::install();
    int fds[2];
    if (::pipe(fds) != 0) return 2;
    std::thread signaller([] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      ::kill(::getpid(), SIGINT);
    });
    int result = 1;
    try {
      readInputLine(fds[0]);
    } catch (const Interrupted& e) {
      result = e.signal == SIGINT ? 0 : 3;
    }
    signaller.join();
    return result;
  });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace trelmark
