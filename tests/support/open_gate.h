#pragma once
// For the tests of the layers that send the requests that take egress down
// (a NAT gateway's deletion, SNAT off, a spoke gateway's deletion) or put
// something on Elastic IPs: the gate point lets every change pass, since those tests look at the request
// itself; the gates have tests of their own.
#include <gtest/gtest.h>

#include "lib/gate_point.h"

namespace trelmark::testing {

class OpenGate : public ::testing::Environment {
 public:
  void SetUp() override {
    gate_point::install([](const gate_point::Change&) {}, [](const gate_point::AddressUse& use) {
          return use.ec2 ? gate_point::readAddresses(use, use.ec2) : Json::array();
        });
  }
  void TearDown() override { gate_point::resetForTests(); }
};

}  // namespace trelmark::testing
