#pragma once
// The point that every request taking egress down passes right before it is
// sent: a NAT gateway's deletion, SNAT switched off, a spoke gateway's
// deletion, whoever sends it (a mode's step, a clean-up, an undo record, the
// direct road, rollback). The condition itself is the gates' (lib/gates.h),
// which sit above the NAT-gateway and spoke layers that send these requests;
// the programs install it before anything runs. A request with no gate
// installed is never sent.
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "aws/client.h"
#include "package/json.h"

namespace trelmark::gate_point {

enum class EgressDown {
  NatGatewayDeleted,  // subject: the NAT gateway's id
  SnatOff,            // subject: the spoke gateway's name
  SpokeDeleted,       // subject: the spoke gateway's name (the set it heads)
};

// The controller's gateways of the VPC with SNAT on, with their details
// (public_ip, private_ip), as a caller with its own controller session reads
// them.
using SnatGateways = std::function<std::vector<std::pair<std::string, Json>>()>;

struct Change {
  EgressDown kind;
  std::string subject;
  std::string vpc = {};           // "" when the sender does not know it (an undo record of a spoke)
  aws::AwsClientPtr ec2 = {};     // null: the current client
  SnatGateways snatGateways = {}; // null: read with the session of Globals
  // A NAT gateway's deletion that hands its address over to the spoke
  // gateway the next step deploys on it (a mode that keeps the addresses
  // and has no temporary NAT gateway, whose second NAT gateway takes no
  // routes): its tables are on nothing until that spoke carries, by the
  // mode's design, and its closing look sees that they are carried then.
  bool handover = false;
};

using Gate = std::function<void(const Change&)>;

// Installs the gate (gates::install does).
void install(Gate gate);
void resetForTests();

// Checks `change` right before its request: returns when it may be sent,
// throws what the gate throws when not. Throws std::logic_error when no gate
// is installed.
void pass(const Change& change);

}  // namespace trelmark::gate_point
