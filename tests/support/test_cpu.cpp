// Linked into every test program (cmake/modules.cmake): with
// TRELMARK_TEST_TIMINGS set, records at exit the CPU of the test process and
// of the children it reaped (the programs it ran, its controller peer, a moto
// peer it started itself; a forked moto peer records its own: fork_server.py).

#include <sys/resource.h>

#include <cstdlib>

#include "support/timings.h"

namespace {

double seconds(const rusage& used) {
  return static_cast<double>(used.ru_utime.tv_sec + used.ru_stime.tv_sec) +
         static_cast<double>(used.ru_utime.tv_usec + used.ru_stime.tv_usec) / 1e6;
}

void recordCpu() {
  rusage self{};
  rusage children{};
  ::getrusage(RUSAGE_SELF, &self);
  ::getrusage(RUSAGE_CHILDREN, &children);
  trelmark::testing::recordTiming("cpu-test", seconds(self) + seconds(children));
}

// Registered before main, so that it runs after every at-exit step the test
// registers later (the moto peer's stop and reaping among them).
const bool registered = std::getenv("TRELMARK_TEST_TIMINGS") && std::atexit(recordCpu) == 0;

}  // namespace
