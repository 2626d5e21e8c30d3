#pragma once
// For the tests of the layers that send the requests that take egress down
// (a NAT gateway's deletion, SNAT off, a spoke gateway's deletion): the gate
// point lets every change pass, since those tests look at the request
// itself; the gates have tests of their own.
#include <gtest/gtest.h>

#include "lib/gate_point.h"

namespace trelmark::testing {

class OpenGate : public ::testing::Environment {
 public:
  void SetUp() override {
    gate_point::install([](const gate_point::Change&) {});
  }
  void TearDown() override { gate_point::resetForTests(); }
};

}  // namespace trelmark::testing
