#pragma once
// The one look that every rerun, revert, clean-up and rollback takes before
// its first change: what the run's record says it left, and what its next
// steps rely on, against what stands now. Operators change a VPC by hand
// between two commands, so a record alone never says whether a NAT gateway,
// a spoke gateway or a route table is still there. Each kind is read once
// (one listing of the VPC's NAT gateways in every state, one of its route
// tables, one of the controller's gateways) and each thing wanted is
// answered stands / pending / failed / gone.
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "aws/client.h"
#include "lib/what_stands_nat.h"
#include "package/json.h"

namespace trelmark::what_stands {

// ---- NAT gateways (their words, the listing and LookFailed: lib/what_stands_nat.h)

// A NAT-gateway record of a run (nat_gw_id, subnet_id, eip) as the look takes
// it; a member the record lacks (or holds null) is "".
NatWanted wantedOf(const Json& record);

// What stands for `wanted` in `listing`: its own id while pending or
// available; else a gateway on its subnet and address (available before
// pending); else a failed one (its own, or in its place); else gone.
NatSeen seeNat(const Json& listing, const NatWanted& wanted);
std::vector<NatSeen> seeNats(const Json& listing, const std::vector<NatWanted>& wanted);

// Waits for each pending one of `seen` as the tool waits for the gateways it
// creates (the waiter's progress lines; Ctrl-C stops the wait), then looks
// again with one listing: a gateway that ended "failed" meanwhile is Failed,
// and the others still pending are waited for on. Any other failure of the
// wait throws LookFailed: nothing pending is ever taken for gone. Nothing
// pending: no request. A dry run waits for nothing: it says that the real
// command waits for each and takes it once available, and answers Stands
// for it as that command would (Globals::dry_run_exitgates holds it on its
// subnet and address for the steps after the look).
// `listing`, when given, gets the listing read after a wait (it is left as
// it was where nothing was waited for).
std::vector<NatSeen> awaitPending(const aws::AwsClientPtr& ec2, const std::string& vpc,
                                  const std::vector<NatWanted>& wanted, std::vector<NatSeen> seen,
                                  Json* listing = nullptr);
// The look itself: one listing, each of `wanted` seen in it, the pending ones
// waited for (awaitPending).
std::vector<NatSeen> lookAt(const aws::AwsClientPtr& ec2, const std::string& vpc,
                            const std::vector<NatWanted>& wanted);

// ---- Elastic IPs

// An Elastic IP a step deploys a spoke gateway on, as it stands now: no
// longer the account's (released), free, or held by something.
struct AddressSeen {
  std::string ip;
  Json address;     // its DescribeAddresses entry; null when the account no longer holds it
  std::string nat;  // the NAT gateway (pending, available or deleting) that holds it; "" when none
  std::string natSubnet;
  std::string holder;  // what holds it, as a line names it (kept_addresses::holderOf); "" when nothing does
  bool released() const { return !address.is_object(); }
};
// An Elastic IP a record names: its public IP, and its allocation where the
// record holds one. An address is the account's by its allocation: released,
// the same number allocated again is another address, never the record's.
struct AddressWanted {
  std::string ip;
  std::string allocation;  // "" when the record holds none: the number alone decides
};
// The account's Elastic IPs among `wanted`, by allocation where one is known,
// else by public IP: one DescribeAddresses listing per kind, by filter (EC2
// refuses a whole request that names an address it does not hold). No
// request for none.
Json addressListing(const aws::AwsClientPtr& ec2, const std::vector<AddressWanted>& wanted);
// The entry of `addresses` that is `wanted`: by its allocation where known,
// else by its number; null when the account does not hold it.
Json addressOf(const Json& addresses, const AddressWanted& wanted);
// Each of `wanted` in `addresses` (addressOf), a NAT gateway of `natListing`
// that holds it named (a deleted or failed one holds nothing).
std::vector<AddressSeen> seeAddresses(const Json& addresses, const Json& natListing,
                                      const std::vector<AddressWanted>& wanted);

// ---- route tables

// A NAT route whose NAT gateway does not stand available: the table, the
// destination (CIDR, IPv6 CIDR or prefix list) and the gateway it names,
// which may still be pending.
struct RouteOnNothing {
  std::string table, tableName, destination, nat;
  bool pending = false;
};
// Of `tables` (DescribeRouteTables entries), each NAT route whose gateway is
// not "available" in `natListing` (pending, failed, deleting, deleted or not
// listed), in table and route order; in a dry run one pending that its look
// took as standing (awaitPending) counts as available, as it is for the
// command by then. `only`, when given, restricts to those
// tables.
std::vector<RouteOnNothing> routesOnNothing(const Json& tables, const Json& natListing,
                                            const std::optional<std::vector<std::string>>& only = std::nullopt);
// The clause a last line ends with for them ("" when none):
// "; route table <id> (<name>) routes <dest> to NAT gateway <nat>, which does
// not stand[ (it stood in <subnet> on <ip>)]: re-create it there, or move the
// route", one per route; `recorded` gives the subnet and address a record
// holds for a gateway id. Given `natListing`, a gateway that stands
// available on that subnet and address (re-created in its place) is named
// instead of the re-creation: "(NAT gateway <new> stands in its place in
// <subnet> on <ip>): move the route onto it". A gateway still pending is
// never said not to stand: "…, which is still pending: the table waits for
// it; nothing to move".
std::string onNothingClause(const std::vector<RouteOnNothing>& routes,
                            const std::map<std::string, NatWanted>& recorded = {}, const Json& natListing = nullptr);

// ---- spoke gateways

struct SpokeWanted {
  std::string name;
  bool snat = false;  // the record says SNAT was switched on for it
  // The egress is to be left to it: the address it stands on is read from
  // AWS (by `allocation` where the record holds it, else by the number the
  // controller gives).
  bool carrier = false;
  std::string allocation = {};
};
// The address a spoke gateway stands on, as AWS shows it: the controller's
// word alone is not enough (an address taken off by hand or released is
// still its public_ip there).
enum class AddressOn {
  Unread,       // not looked at (not a carrier, or it does not stand)
  Held,         // the account holds it, associated with the gateway
  Released,     // the account no longer holds that allocation (or number)
  TakenOff,     // held, associated with nothing, or the gateway stands on another number
  HeldByOther,  // held, associated with something else (`holder`)
};
struct SpokeSeen {
  Standing state = Standing::Gone;  // Stands or Gone
  bool snatOn = false;
  std::string name = {};
  std::string ip = {};          // the public IP the controller gives for it; "" when not read
  std::string allocation = {};  // the recorded one, else the one AWS lists for `ip`
  AddressOn address = AddressOn::Unread;
  std::string holder = {};  // HeldByOther: what holds it, as a line names it
  // Where AWS shows the allocation under another number than the
  // controller's `ip`: "AWS shows <allocation> as <number>, associated with
  // it" (", associated with nothing", ", which <holder> holds"); where no
  // allocation is known, AWS does not show `ip` in the account and shows
  // another number on the gateway's private IP: "AWS shows no Elastic IP
  // <ip> in the account, and <allocation> as <number>, associated with it";
  // "" else.
  std::string awsShows = {};
  // It carries a table's egress once the NAT gateways go: it stands, has
  // SNAT on, on an address the account holds, associated with it.
  bool carries() const { return state == Standing::Stands && snatOn && address == AddressOn::Held; }
};
// With the controller session and endpoint of Globals: one listing of the
// controller's gateways of `vpc` (and their SNAT where one is wanted on, or
// a carrier's address is to be read). With `ec2`, the address each carrier
// that stands is on (with SNAT on or off) is read in one look at the
// account's addresses
// (seeAddressOf; `natListing` names a NAT gateway that holds it). Throws
// ControllerError when the controller cannot tell (a look that says nothing
// must not read as "gone").
std::vector<SpokeSeen> seeSpokes(const std::vector<SpokeWanted>& wanted, const std::string& vpc,
                                 const aws::AwsClientPtr& ec2 = nullptr, const Json& natListing = Json::array());
// Every gateway of `vpc` with SNAT on, each a carrier as seeSpokes reads it
// (by the number the controller gives: no record holds its allocation):
// what the egress goes to once the NAT gateways go.
std::vector<SpokeSeen> seeSnatCarriers(const aws::AwsClientPtr& ec2, const std::string& vpc, const Json& natListing);
// The same from the controller's gateways with SNAT on, with their details
// (snatGatewayDetailsOfVpc, or a listing of a caller with its own session).
std::vector<SpokeSeen> seeCarriers(const aws::AwsClientPtr& ec2, const std::vector<std::pair<std::string, Json>>& details,
                                   const Json& natListing);
// The address state of carrier `seen` (standing, its controller details
// `info`: public_ip, private_ip) from `addresses` (addressListing) and the
// NAT gateways of `natListing`: held and associated with it (on the private
// IP the controller gives, where both tell one), released, taken off it, or
// held by another.
void seeAddressOf(SpokeSeen& seen, const SpokeWanted& wanted, const Json& info, const Json& addresses,
                  const Json& natListing);
// What a line says of one that does not carry (read: the address of a carrier
// was read, SNAT where it was asked): "spoke gateway <name> no longer
// stands"; "spoke gateway <name> stands on Elastic IP <ip> (<allocation>),
// which the account no longer holds" / "..., which is no longer associated
// with it" / "..., which <holder> holds"; where the controller's number and
// AWS's differ, "spoke gateway <name> stands on Elastic IP <ip> as the
// controller says, while AWS shows <allocation> as <number>, associated
// with it" (or with nothing, or held by <holder>); "spoke gateway <name> has
// SNAT off". "" when it carries.
std::string notCarryingText(const SpokeSeen& seen);
// The same for one gateway whose controller record a caller with its own
// session read (the direct road and rollback): nothing is Gone; SNAT on as
// the record shows it, taken as on where it shows neither way (as after an
// enable_snat the controller answered with success).
SpokeSeen seeSpoke(const std::optional<Json>& info);

}  // namespace trelmark::what_stands
