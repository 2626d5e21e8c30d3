#pragma once
// Ctrl-C and SIGTERM stop a run at a step boundary within a second or two.
// The handler only notes the signal; the code looks at it before every
// request (AWS and controller, a retry included), while a transfer waits for
// its reply, at a recorded step's start and where a wait polls, and throws
// Interrupted there. The scaffold turns that into the upload, the
// "interrupted" line and the status; only its way out (the upload of the
// records, the S3 lock's release) still sends. A second signal ends the
// process at once, by the signal itself.
#include <string>

namespace trelmark {

// Thrown where a run meets the first signal. Deliberately not derived from
// std::exception: a failure path would take it for a failed step and undo
// what the failure policy names, where an interrupt undoes nothing.
struct Interrupted {
  int signal;
  // The step that was being undone, in a few words, when the signal stopped
  // an undo; empty elsewhere (a run's step is named by its pending record).
  std::string undoing = {};
  // 130 for SIGINT, 143 for SIGTERM.
  int status() const { return 128 + signal; }
};

namespace interrupt {

// Handlers for SIGINT and SIGTERM (SA_RESTART: a file read or written when
// the signal comes goes on; curl retries its own interrupted polls).
void install();
// The first signal received, 0 when none.
int received();
// Throws Interrupted once a signal was received.
void check();
// Sleeps `seconds`, returning early once a signal is received.
void sleep(double seconds);

// While one lives, requests go on after the signal: the scaffold's way out
// (the S3 lock's creation, the upload of the records, the lock's release).
// After a signal that way out is bounded, so that S3 not answering cannot
// hold the stop: each request waits at most kWayOutRequestSeconds for its
// reply and has kWayOutAttempts attempts in all.
class WayOut {
 public:
  WayOut();
  ~WayOut();
  WayOut(const WayOut&) = delete;
  WayOut& operator=(const WayOut&) = delete;
};
inline constexpr double kWayOutRequestSeconds = 3;
inline constexpr int kWayOutAttempts = 2;
// Whether requests go on only as the bounded way out: a signal was received
// and a WayOut lives.
bool onWayOut();
// Whether a request must not start or go on: a signal was received and no
// WayOut lives.
bool stopsRequests();
// Throws Interrupted when stopsRequests().
void checkRequest();

// Notes a signal as the handler does. For tests.
void receiveForTests(int signal);
void resetForTests();

}  // namespace interrupt
}  // namespace trelmark
