#pragma once
// Progress of a wait that can last minutes (a NAT gateway coming up or going
// away, a controller deployment): one line when it starts, one each interval
// while it lasts, one when it ends with the time it took. All lines are
// written by the waiting thread itself, from the caller's poll loop or the
// transfer's progress callback, so no second thread touches the logs.
//
// Environment:
//   TRELMARK_WAIT_PROGRESS_INTERVAL  seconds between "still waiting" lines (default 30; tests)
#include <functional>
#include <string>

#include "package/logging.h"

namespace trelmark {

// "45s", "2m30s", "1h02m05s" (whole seconds, rounded down).
std::string durationText(double seconds);

// Seconds between progress lines, from TRELMARK_WAIT_PROGRESS_INTERVAL.
double waitProgressInterval();

class WaitProgress {
 public:
  using Clock = std::function<double()>;  // seconds, monotonic

  // Logs "<indent>waiting for <what>".
  WaitProgress(logging::Logger& log, std::string what, std::string indent = "  ", Clock now = {});
  // Logs "<indent>still waiting for <what>, <elapsed>" once an interval has
  // passed since the last line; cheap otherwise, so call it as often as you like.
  void tick();
  // Logs "<indent>done waiting for <what> after <elapsed>" (or "stopped
  // waiting ..." when `ok` is false). Once; later calls do nothing.
  void finish(bool ok = true);
  // A wait left by an exception says it stopped.
  ~WaitProgress();

  WaitProgress(const WaitProgress&) = delete;
  WaitProgress& operator=(const WaitProgress&) = delete;

 private:
  logging::Logger& log_;
  std::string what_;
  std::string indent_;
  Clock now_;
  double interval_;
  double start_;
  double lastLine_;
  bool finished_ = false;
};

}  // namespace trelmark
