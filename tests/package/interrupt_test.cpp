#include "package/interrupt.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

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

}  // namespace
}  // namespace trelmark
