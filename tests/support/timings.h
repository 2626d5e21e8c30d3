#pragma once

#include <string>

namespace trelmark::testing {

// With TRELMARK_TEST_TIMINGS naming a file (scripts/test_timings.sh), adds
// the line "<test> <what> <seconds>" to it: where a test spends its time
// (its CPU, its peers' start-up, the waits it sets them). <test> is
// timingName().
void recordTiming(const std::string& what, double seconds);

// The test case this process runs (its --gtest_filter), else the program;
// empty when TRELMARK_TEST_TIMINGS is unset.
std::string timingName();

}  // namespace trelmark::testing
