#pragma once
// The gates beside the look (what_stands): the condition of each change that
// takes egress down, checked at the gate point (lib/gate_point.h) right
// before its request from one fresh read of what it needs (one listing of
// the VPC's NAT gateways, one of its route tables, one of the controller's
// gateways with SNAT on, one of the addresses these stand on), whoever sends
// it; and the closing look a command takes before it ends "done". Operators
// change a VPC by hand while a command runs: a look taken once at the start
// does not hold by the time of the third deletion.
//
// A table's egress is carried by the NAT gateway its route targets while
// that stands (available, or pending: it carries once available), and else
// by the VPC's spoke gateways with SNAT on: at least one of them, and each
// of them carrying (what_stands::SpokeSeen::carries: it stands, with SNAT
// on, on an address the account holds, associated with it).
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "aws/client.h"
#include "core/SettingsBridge.h"
#include "lib/gate_point.h"
#include "lib/kept_addresses.h"
#include "lib/what_stands.h"
#include "package/exceptions.h"
#include "package/json.h"

namespace trelmark::gates {

// A change the gate stopped before its request: nothing was sent. Its text
// names what would be left on nothing, what does not carry it, and the mend.
class Refused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// One on an address the account no longer holds, or that something else
// holds: its text names the holder and the way on.
class AddressRefused : public Refused, public NamesItsWayOn {
 public:
  using Refused::Refused;
};

// Installs checkEgressDown and checkAddressesFree at the gate point.
void install();

// The gate of a NAT gateway created, or a gateway deployed, on Elastic IPs,
// from one look-up of them right before the request (returned): each is
// listed, and associated with nothing but what `use` deploys. Otherwise
// throws AddressRefused: "Elastic IP <ip> (<allocation>) that <what> is to
// stand on is held by <holder>, which this <who> does not remove; free the
// address and <way on>" ("... is no longer held by the account: <way on>").
// A dry run sends nothing and is not looked at.
Json checkAddressesFree(const gate_point::AddressUse& use);

// Before an undo's first change: every kept address a NAT gateway is
// re-created on (those not `running` already) is free, held by something
// the undo frees first (`freed`, given the address's DescribeAddresses
// entry: undoFrees), or held by a NAT gateway that is being deleted (waited
// for; its ids are returned). Any other holder throws AddressRefused naming
// it and the ways on, as the gate of the creation itself does: "Elastic IP
// <ip> (<allocation>) of NAT gateway backup <file> is held by <holder>,
// which this <who> does not remove; free the address and <rerun>, or
// release it so that the <who> allocates a new Elastic IP in its place
// (allowlists that name <ip> must then change to the new one)".
std::vector<std::string> requireAddressesFree(const std::vector<kept_addresses::BackedUpNat>& nats,
                                              const std::vector<kept_addresses::KeptAddresses>& kept,
                                              const std::map<std::string, Json>& described,
                                              const std::vector<std::optional<Json>>& running,
                                              const std::function<bool(const Json& address)>& freed,
                                              const std::string& vpc, const aws::AwsClientPtr& ec2,
                                              const kept_addresses::Undoer& undoer);

// Whether an undo that removes `gateways` (the controller's details of each:
// public_ip, private_ip) frees `address` (a DescribeAddresses entry): AWS
// shows it associated with one of them (spokeHolds). The undo looks at every
// address it will need before its first change: one held by anything else
// is refused then.
bool undoFrees(const std::vector<Json>& gateways, const Json& address);

// What the gate finds for one change that takes egress down:
// - a NAT gateway's deletion: each table whose route targets it goes on to
//   the VPC's spoke gateways with SNAT on, which must carry now (a gateway
//   no route targets takes no egress down);
// - SNAT off on a spoke gateway, or its deletion: where it has SNAT on and
//   tables route to a NAT gateway that does not stand (AWS still lists it,
//   and none stands in its place on its subnet and address), the other
//   gateways with SNAT on must carry them.
struct Finding {
  gate_point::Change change;
  std::vector<what_stands::RouteOnNothing> left = {};  // the routes it would leave on nothing
  std::string why = {};       // "" when it may go; else why nothing else carries them
  std::string mend = {};      // how to mend that
  bool noneWithSnat = false;  // why: no gateway but the subject has SNAT on (or none can be seen)
  std::vector<std::string> carrying = {};  // the gateways with SNAT on that carry, where they were read
  // "NAT gateway <id> is not deleted: route table <id> (<name>) routes <dest>
  // to NAT gateway <id>, and nothing else carries that egress now: <why>:
  // <mend>"
  // ("spoke gateway <name> keeps its SNAT on: ..." / "... is not deleted: ...").
  std::string text() const;
};
// Each of `changes` (of one VPC, through one client) from one read: one
// listing of the NAT gateways, one of the route tables, and where a route
// would be left, one of the gateways with SNAT on and their addresses.
std::vector<Finding> find(const std::vector<gate_point::Change>& changes);

// The gate itself, right before a request: throws Refused with the
// finding's text where it may not go. A dry run sends nothing and is not
// looked at; nor is a deletion that hands its address over
// (gate_point::Change::handover).
void checkEgressDown(const gate_point::Change& change);

// What carries the egress of the tables whose NAT gateway does not stand:
// the VPC's gateways with SNAT on, their addresses read from AWS. Without a
// reader of its own and with no controller session in Globals, none is seen.
struct Carriers {
  std::vector<what_stands::SpokeSeen> snat;
  bool seen = true;  // false: no controller session to see them
  // "" when at least one of them (but `except`) stands and each carries;
  // else why not: "no spoke gateway of <vpc> has SNAT on", or what a line
  // says of each that does not carry (what_stands::notCarryingText).
  std::string whyNot(const std::string& vpc, const std::string& except = "") const;
  // How to mend each that does not carry: "associate <allocation> with spoke
  // gateway <name> again, or revert the run: <command>", ...
  std::string mend(const std::string& except = "") const;
  bool noneWithSnat(const std::string& except = "") const;
};
Carriers readCarriers(const aws::AwsClientPtr& ec2, const std::string& vpc, const Json& natListing,
                      const gate_point::SnatGateways& snatGateways = nullptr);

// Whether a spoke gateway `seen` stands on its own address as AWS shows it
// (or its address was not read): once its SNAT is on, it carries. The look
// before a rerun's first change asks it of the primary that is to carry the
// egress of the NAT gateways the rerun deletes.
bool onItsAddress(const what_stands::SpokeSeen& seen);

// Whether the gateway the controller describes by `info` (public_ip,
// private_ip) holds `address` (a DescribeAddresses entry) as AWS shows it:
// associated with it, on its private IP where both tell one. Only then does
// an undo that removes that gateway free the address for the NAT gateway it
// re-creates on it; the controller's word alone does not tell (an address
// moved by hand onto an operator's interface is still its public_ip there).
bool spokeHolds(const Json& info, const Json& address);

// The closing look: each NAT route of the VPC's tables that targets one of
// `concerned` (the NAT gateways the command's records know) while it does
// not stand, and that the spoke gateways do not carry; one line each:
// "route table <id> (<name>) routes <dest> to NAT gateway <nat>, which does
// not stand, and nothing carries its egress: <why>", the last one ending
// ": <mend>". A route on a NAT
// gateway no record knows (a blackhole older than any run) is not the
// command's. `snatGateways` is asked only where such a route is found. A
// look that fails throws.
std::vector<std::string> notCarried(const aws::AwsClientPtr& ec2, const std::string& vpc,
                                    const std::set<std::string>& concerned,
                                    const gate_point::SnatGateways& snatGateways = nullptr);
// The closing look's line: "" where notCarried finds nothing, else "the
// egress of <vpc> is not carried: <its lines, joined by "; ">". A look that
// fails throws.
std::string closingLook(const aws::AwsClientPtr& ec2, const std::string& vpc, const std::set<std::string>& concerned,
                        const gate_point::SnatGateways& snatGateways = nullptr);

// The carriers a mode sees through the controller of its settings `ca`,
// logged in to on first need: the VPC's gateways with SNAT on. None for a
// mode that reaches no controller (no password in its variable): nothing
// but the NAT gateways carries for it.
gate_point::SnatGateways modeGateways(const SettingsBridge& ca, const std::string& vpc);

// The carriers of a command with a controller session of its own (the
// direct road, rollback): the one spoke gateway `name` it deploys or puts
// back, read from the controller at `url` where it stands in `vpc` with SNAT
// on. None for "".
gate_point::SnatGateways ownGateway(const std::string& url, const std::string& CID, const std::string& user,
                                    const std::string& password, const std::string& name, const std::string& vpc);

}  // namespace trelmark::gates
