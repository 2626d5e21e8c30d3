// The one point every request that takes egress down passes.
#include "lib/gate_point.h"

#include <stdexcept>

#include "aws/error.h"

namespace trelmark::gate_point {

namespace {

// Function-local statics hold the gates, so every caller of this point shares them; they stay
// empty until install runs.
Gate& installed() {
  static Gate gate;
  return gate;
}

AddressGate& installedAddressGate() {
  static AddressGate gate;
  return gate;
}

}  // namespace

// Replaces both gates together; a later install overwrites what an earlier one set.
void install(Gate gate, AddressGate addressGate) {
  installed() = std::move(gate);
  installedAddressGate() = std::move(addressGate);
}

// Empties both gates, so pass and passAddresses throw std::logic_error until the next install.
void resetForTests() { install(nullptr, nullptr); }

void pass(const Change& change) {
  if (!installed()) throw std::logic_error("no gate is installed for the change of " + change.subject);
  installed()(change);
}

Json passAddresses(const AddressUse& use) {
  if (!installedAddressGate()) throw std::logic_error("no gate is installed for the addresses of " + use.what);
  return installedAddressGate()(use);
}

// Looks up by allocation ids when any are given, and otherwise by a public-ip filter over use.ips.
Json readAddresses(const AddressUse& use, const aws::AwsClientPtr& ec2) {
  try {
    return use.allocations.empty()
               ? ec2->paginate("DescribeAddresses",
                               Json{{"Filters", Json::array({Json{{"Name", "public-ip"}, {"Values", use.ips}}})}},
                               "Addresses")
               : ec2->paginate("DescribeAddresses", Json{{"AllocationIds", use.allocations}}, "Addresses");
  } catch (const aws::AwsError& e) {
    // AWS names an allocation it no longer has by refusing the whole look-up.
    if (e.code() != "InvalidAllocationID.NotFound") throw;
  }
  // The single look-up was refused for an unknown allocation, so each allocation is asked alone;
  // those reported not found are skipped, leaving only the addresses AWS still lists.
  Json addresses = Json::array();
  for (const auto& allocation : use.allocations) {
    try {
      for (auto& a : ec2->paginate("DescribeAddresses", Json{{"AllocationIds", Json::array({allocation})}}, "Addresses"))
        addresses.push_back(std::move(a));
    } catch (const aws::AwsError& e) {
      if (e.code() != "InvalidAllocationID.NotFound") throw;
    }
  }
  return addresses;
}

}  // namespace trelmark::gate_point
