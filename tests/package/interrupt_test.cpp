#include "package/interrupt.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "package/console.h"
#include "support/test_support.h"

namespace trelmark {
namespace {

class InterruptTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::resetProcessState(); }
  void TearDown() override { testing::resetProcessState(); }
};

TEST_F(InterruptTest, CheckThrowsTheFirstSignalWithItsStatus) {
  EXPECT_NO_THROW(interrupt::check());
  for (const auto& [sig, status] : {std::pair{SIGINT, 130}, std::pair{SIGTERM, 143}}) {
    interrupt::resetForTests();
    interrupt::receiveForTests(sig);
    try {
      interrupt::check();
      ADD_FAILURE() << "no Interrupted for " << sig;
    } catch (const Interrupted& e) {
      EXPECT_EQ(e.signal, sig);
      EXPECT_EQ(e.status(), status);
    }
  }
}

// In a child process: the handlers are the process's own.
int childStatus(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  return wstatus;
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
