#pragma once
// The points that every request taking egress down passes right before it is
// sent (a NAT gateway's deletion, SNAT switched off, a spoke gateway's
// deletion), and every request that puts something on given Elastic IPs (a
// NAT gateway created, a gateway deployed on an address), whoever sends it (a
// mode's step, a clean-up, an undo record, the direct road, rollback). The
// conditions themselves are the gates' (lib/gates.h), which sit above the
// NAT-gateway and spoke layers that send these requests; the programs install
// them before anything runs. A request with no gate installed is never sent.
#include <functional>
#include <set>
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
  // NAT gateways gone before the command's run (a rollback's backups show
  // it): their routes were on nothing then, and go back so; no change of
  // the command takes their egress down.
  std::set<std::string> goneBefore = {};
};

using Gate = std::function<void(const Change&)>;

// Something to be put on Elastic IPs: a NAT gateway created on them, or a
// gateway deployed on one. Each must be held by the account and by nothing
// else, as AWS shows it right before the request.
struct AddressUse {
  std::string what;                           // "NAT gateway <id>", "spoke gateway <name>": what is to stand on them
  std::vector<std::string> allocations = {};  // the addresses by allocation
  std::vector<std::string> ips = {};          // or by public IP
  std::string vpc = {};                       // where a NAT gateway holding one is named
  aws::AwsClientPtr ec2 = {};                 // null: the current client
  std::string who = {};                       // "revert", "rollback", "road": "this <who> does not remove"
  std::string wayOn = {};                     // once the address is free: "run rollback again"
  bool inPlace = false;  // the sender puts a new Elastic IP in place of one released (an undo does)
  // An association that is the sender's own (the gateway it deploys,
  // standing on the address already after a creation whose reply was lost).
  std::function<bool(const Json& address)> own = {};
};
// Reads the addresses (readAddresses) and checks them; returns the entries
// read.
using AddressGate = std::function<Json(const AddressUse&)>;

// Installs the gates (gates::install does).
void install(Gate gate, AddressGate addressGate);
void resetForTests();

// Checks `change` right before its request: returns when it may be sent,
// throws what the gate throws when not. Throws std::logic_error when no gate
// is installed.
void pass(const Change& change);
// Checks `use` right before its request, returning the DescribeAddresses
// entries the gate read; throws what the gate throws where one is not free,
// std::logic_error when no gate is installed.
Json passAddresses(const AddressUse& use);
// The DescribeAddresses entries of the addresses of `use` through `ec2`
// (one look-up; one for each asked that AWS still lists).
Json readAddresses(const AddressUse& use, const aws::AwsClientPtr& ec2);

}  // namespace trelmark::gate_point
