/*
 * Logs a long wait as a start line, periodic "still waiting" lines and one closing line, timed by
 * a monotonic clock that callers may replace. The constructor reads the interval once and stamps
 * both the start and the last-line time. tick measures from the last line written, and finish or
 * the destructor writes the closing line only once, guarded by finished_.
 */
#include "package/wait_progress.h"

#include <chrono>
#include <cmath>
#include <cstdio>

#include "package/environment.h"
#include "package/numbers.h"

namespace trelmark {
namespace {

constexpr double kDefaultInterval = 30;

double steadySeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

std::string durationText(double seconds) {
  // Zero or negative seconds read as 0, and fractions are dropped: 3725.9 becomes 3725, so h=1,
  // m=2, s=5 and the text is "1h02m05s".
  long total = seconds > 0 ? static_cast<long>(std::floor(seconds)) : 0;
  long h = total / 3600, m = total / 60 % 60, s = total % 60;
  char buf[48];
  if (h > 0)
    std::snprintf(buf, sizeof buf, "%ldh%02ldm%02lds", h, m, s);
  else if (m > 0)
    std::snprintf(buf, sizeof buf, "%ldm%02lds", m, s);
  else
    std::snprintf(buf, sizeof buf, "%lds", s);
  return buf;
}

double waitProgressInterval() {
  std::string v = envValue("TRELMARK_WAIT_PROGRESS_INTERVAL");
  if (v.empty()) return kDefaultInterval;
  std::optional<double> d = parseDouble(v);
  // Text that does not parse, or a value of zero or below, falls back to 30 instead of failing;
  // zero would otherwise log on every tick.
  return d && *d > 0 ? *d : kDefaultInterval;
}

WaitProgress::WaitProgress(logging::Logger& log, std::string what, std::string indent, Clock now)
    : log_(log), what_(std::move(what)), indent_(std::move(indent)), now_(now ? std::move(now) : Clock(steadySeconds)),
      interval_(waitProgressInterval()) {
  start_ = lastLine_ = now_();
  log_.info(indent_ + "waiting for " + what_);
}

void WaitProgress::tick() {
  if (finished_) return;
  double t = now_();
  // The gap runs from the previous line, not from the start: with an interval of 30 and a last
  // line at 100, a tick at 129 returns and a tick at 131 logs and moves the mark to 131.
  if (t - lastLine_ < interval_) return;
  lastLine_ = t;
  log_.info(indent_ + "still waiting for " + what_ + ", " + durationText(t - start_));
}

void WaitProgress::finish(bool ok) {
  if (finished_) return;
  finished_ = true;
  log_.info(indent_ + (ok ? "done waiting for " : "stopped waiting for ") + what_ + " after " +
            durationText(now_() - start_));
}

WaitProgress::~WaitProgress() {
  try {
    finish(false);
  } catch (...) {
    // A log line that cannot be written must not end the unwinding.
  }
}

}  // namespace trelmark
