/*
 * Tests durationText, waitProgressInterval and WaitProgress. durationText turns seconds into
 * whole-second text, and waitProgressInterval reads the reporting interval from an environment
 * variable. A WaitProgress logs a start line, at most one "still waiting" line per interval on
 * tick, and a closing line: "done" from finish, or "stopped" when it goes away unfinished, here
 * through an exception. The fixture captures what reaches the "trelmark" logger and hands each
 * object a clock it controls, so each test moves now_ and compares the captured lines exactly.
 */
#include "package/wait_progress.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include "support/test_support.h"

namespace trelmark {
namespace {

class WaitProgressTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::resetProcessState();
    capture_ = std::make_shared<logging::CaptureHandler>();
    // The handler goes on the "trelmark" logger while log() writes to "trelmark.test"; the
    // captured lines show that the child's messages reach the parent's handler.
    logging::getLogger("trelmark").addHandler(capture_);
    logging::getLogger("trelmark").setLevel(logging::INFO);
  }
  void TearDown() override { testing::resetProcessState(); }
  logging::Logger& log() { return logging::getLogger("trelmark.test"); }
  // The clock reads now_ at each call, so a test moves time by changing now_ instead of sleeping;
  // the lambda captures this, so it must not outlive the fixture.
  WaitProgress::Clock clock() {
    return [this] { return now_; };
  }

  // Durations in the messages count from construction, so only differences from this starting
  // value show up.
  double now_ = 1000;
  std::shared_ptr<logging::CaptureHandler> capture_;
};

TEST(DurationText, WholeSecondsMinutesAndHours) {
  struct Case {
    double seconds;
    const char* text;
  };
  // Seconds are cut, not rounded: 59.99 gives "59s", and 3725 gives "1h02m05s" with minutes and
  // seconds padded to two digits. A negative count gives "0s".
  for (const Case& c : {Case{0, "0s"}, Case{0.9, "0s"}, Case{59.99, "59s"}, Case{60, "1m00s"}, Case{150, "2m30s"},
                        Case{3600 + 125, "1h02m05s"}, Case{-1, "0s"}}) {
    EXPECT_EQ(durationText(c.seconds), c.text) << c.seconds;
  }
}

// A line at the start, one each interval (never two within one, however often
// polled), and one at the end.
TEST_F(WaitProgressTest, LogsStartEveryIntervalAndEnd) {
  {
    WaitProgress p(log(), "nat-1 to be deleted", "  ", clock());
    // Twenty ticks of 5 s reach 100 s. With the 30 s interval, lines come at 30, 60 and 90 s, and
    // finish reports 1m40s.
    for (int i = 0; i < 20; ++i) {
      now_ += 5;
      p.tick();
    }
    p.finish();
    p.finish();  // once only
  }
  EXPECT_EQ(capture_->messages(),
            (std::vector<std::string>{"  waiting for nat-1 to be deleted", "  still waiting for nat-1 to be deleted, 30s",
                                      "  still waiting for nat-1 to be deleted, 1m00s",
                                      "  still waiting for nat-1 to be deleted, 1m30s",
                                      "  done waiting for nat-1 to be deleted after 1m40s"}));
}

// A wait that ends by an exception says it stopped; the interval comes
// from the environment, a bad value falls back to 30 s.
TEST_F(WaitProgressTest, AnAbandonedWaitSaysItStoppedAndTheIntervalIsSettable) {
  // Only a usable number is taken: "2" gives 2, while "0" and the non-number "soon" fall back to
  // 30.
  for (const auto& [setting, interval] : {std::pair<const char*, double>{"2", 2}, {"0", 30}, {"soon", 30}}) {
    SCOPED_TRACE(setting);
    testing::ScopedEnv env("TRELMARK_WAIT_PROGRESS_INTERVAL", setting);
    EXPECT_EQ(waitProgressInterval(), interval);
  }
  testing::ScopedEnv env("TRELMARK_WAIT_PROGRESS_INTERVAL", "2");
  try {
    WaitProgress p(log(), "gw-1 to be deployed", "", clock());
    // Three seconds pass the 2 s interval, so tick logs "3s". The throw then destroys p without
    // finish, which gives the stopped line, also at 3s.
    now_ += 3;
    p.tick();
    throw std::runtime_error("refused");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(capture_->messages(), (std::vector<std::string>{"waiting for gw-1 to be deployed",
                                                            "still waiting for gw-1 to be deployed, 3s",
                                                            "stopped waiting for gw-1 to be deployed after 3s"}));
}

}  // namespace
}  // namespace trelmark
