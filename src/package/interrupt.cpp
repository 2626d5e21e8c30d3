#include "package/interrupt.h"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <thread>

namespace trelmark::interrupt {
namespace {

// Written by the handler only; a lock-free atomic of that size is safe there.
volatile std::sig_atomic_t g_received = 0;
int g_wayOut = 0;

extern "C" void onSignal(int sig) {
  if (g_received == 0) {
    g_received = sig;
    return;
  }
  // The second signal: its default action, delivered once this handler returns.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  ::raise(sig);
}

}  // namespace

void install() {
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sigaddset(&sa.sa_mask, SIGINT);
  sigaddset(&sa.sa_mask, SIGTERM);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
}

int received() { return g_received; }

void check() {
  if (const int sig = g_received) throw Interrupted{sig};
}

void sleep(double seconds) {
  // Short slices: a sleep restarted after the signal must not outlast it by much.
  constexpr double kSlice = 0.1;
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (g_received == 0) {
    const double left = std::chrono::duration<double>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0) return;
    std::this_thread::sleep_for(std::chrono::duration<double>(std::min(left, kSlice)));
  }
}

WayOut::WayOut() { ++g_wayOut; }

WayOut::~WayOut() { --g_wayOut; }

bool onWayOut() { return g_received != 0 && g_wayOut > 0; }

bool stopsRequests() { return g_received != 0 && g_wayOut == 0; }

void checkRequest() {
  if (stopsRequests()) throw Interrupted{g_received};
}

void receiveForTests(int signal) { g_received = signal; }

void resetForTests() { g_received = 0; }

}  // namespace trelmark::interrupt
