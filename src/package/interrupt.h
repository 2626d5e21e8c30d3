#pragma once
// Ctrl-C and SIGTERM stop a run at a step boundary. The handler only notes
// the signal; the code looks at it where a change is about to be sent (the
// AWS layer's EC2 changes, every controller request, a recorded step's
// start) and where a wait polls, and throws Interrupted there. The scaffold
// turns that into the upload, the "interrupted" line and the status. A
// second signal ends the process at once, by the signal itself.
namespace trelmark {

// Thrown where a run meets the first signal. Deliberately not derived from
// std::exception: a failure path would take it for a failed step and undo
// what the failure policy names, where an interrupt undoes nothing.
struct Interrupted {
  int signal;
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

// Notes a signal as the handler does. For tests.
void receiveForTests(int signal);
void resetForTests();

}  // namespace interrupt
}  // namespace trelmark
