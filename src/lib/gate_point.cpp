// The one point every request that takes egress down passes.
#include "lib/gate_point.h"

#include <stdexcept>

namespace trelmark::gate_point {

namespace {

Gate& installed() {
  static Gate gate;
  return gate;
}

}  // namespace

void install(Gate gate) { installed() = std::move(gate); }

void resetForTests() { installed() = nullptr; }

void pass(const Change& change) {
  if (!installed()) throw std::logic_error("no gate is installed for the change of " + change.subject);
  installed()(change);
}

}  // namespace trelmark::gate_point
