#pragma once
// The look a rerun takes before its first change: what the recorded steps of
// its run left (the spoke gateways its undo history records as created, SNAT
// where a record switched it on) and what its next steps rely on (the NAT
// gateways they move routes onto or delete). Operators change a VPC by hand
// between two commands: a rerun never deletes a NAT gateway whose traffic its
// next step cannot carry, and never stops part-way on something it could
// have seen here.
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "commands/mode_steps.h"
#include "lib/what_stands.h"
#include "package/json.h"

namespace trelmark {

// A NAT gateway a rerun's next steps rely on, with what the step does with it
// (", which the rerun deletes next").
struct NatRelied {
  what_stands::NatWanted wanted;
  std::string use;
  // The rerun deletes it, leaving the egress of its tables to the primary
  // spoke gateway where that stands already.
  bool deleted = false;
};

// An Elastic IP a rerun's next step deploys a spoke gateway on, with that
// gateway as a line names it ("the primary spoke gateway spoke"), and the
// subnet of the NAT gateway that holds it until then: the one the rerun
// deletes before ("" when nothing may hold it). An address that no run saw
// held, taken from a configuration key (`key`, "vpc.eips") of the mode that
// recorded it (`keyOf`), is never said to be released since the run: its way
// on is that mode's record made again with an address the account holds.
struct AddressRelied {
  std::string ip;
  std::string use;
  std::string natSubnet;
  std::string key = "";
  std::string keyOf = "";
  // Its allocation, where a record holds it ("": the number alone decides).
  // lookBeforeResume takes it from the backup of the NAT gateway the run
  // deleted on that address.
  std::string allocation = {};
};

// Where the rerun deploys again an HA spoke gateway gone since the run.
enum class DeployAgainOn { RecordedAddress, NewAddress };

// Reads what stands of the spoke gateways that the undo history of the run's
// folder (the current one) records, and of `nats` (a pending NAT gateway is
// waited for). A primary spoke gateway gone, or a NAT gateway that does not
// stand (gone, failed, or another in its subnet), is named with the way on,
// then RunRefused: nothing was changed. So is a primary spoke gateway that
// stands, where the rerun deletes a NAT gateway of `nats`, on an address the
// account does not hold, associated with it (read from AWS, by the
// allocation its NAT gateway's backup names). So is an Elastic IP of `addresses`
// (and, deployed again on its recorded address, of an HA spoke gateway gone)
// that the account no longer holds, or that something holds which the rerun
// does not take down first (a NAT gateway other than the one it deletes
// before, an instance, a network interface; a spoke gateway that a creation
// left pending stands on is the rerun's own). Then an HA spoke gateway gone is
// deployed again as recorded (`deployAgain` deploys it for its spoke info
// and the index of its record, through deploySpokeAgain), and SNAT found off
// is switched on again and read back; each is said, and named in the last
// line. Returns whether it waited for a pending NAT gateway: what the caller
// read of the NAT gateways before is to be read again.
bool lookBeforeResume(const VpcFolderRun& run, const std::vector<NatRelied>& nats,
                      const std::vector<AddressRelied>& addresses, DeployAgainOn againOn,
                      const std::function<Json(const Json& spokeInfo, std::size_t index)>& deployAgain);

// The route tables of `backedUp` (the backups that the moves still due read)
// that no longer stand: each named before the rerun's first change ("  route
// table <id> (<name>) that the run backed up no longer stands in <vpc>: the
// rerun moves none of its routes; its subnets are now on <tables>") and in
// its last line. The moves skip them.
void nameGoneTablesOfRerun(const VpcFolderRun& run, const aws::AwsClientPtr& ec2, const std::vector<Json>& backedUp);

// What a run does with the NAT gateway a stopped revert re-created where
// one of its recorded deletions stood: none of the run's to take (a place it
// never deletes from), taken by a step this run reaches, or not reached by
// this run (its command count stops before that record).
enum class TakeOver { NotTheRuns, Reached, NotReached };

// The take-over of `deleted` by the record of `records` that names it (by
// id, or by its subnet and address): reached unless --cmdcnt stops before
// that record. `unnamed` where no record names it.
TakeOver takeOverByRecord(const Json& records, const what_stands::NatWanted& deleted, TakeOver unnamed);

// A --revert stopped while it waited for a NAT gateway it re-created leaves
// that deletion's record newest in the undo history (the current one), with
// the gateway standing (or pending) in the deleted one's place. A run whose
// steps reach that deletion (`takes`, given where the deleted one stood)
// takes it as the one it deletes: the record goes, so that the step finds
// the deletion due and records it anew under the re-created gateway's id (a
// kill in between leaves the gateway standing and its deletion due, as the
// revert left them). One stopped while it moved the routes back onto that
// gateway leaves the move's record newest: it goes instead, so that the move
// is due again and takes the routes off the gateway before its deletion. One
// the run does not reach stays recorded, for the next run to take, and is
// named with the ways on. Returns the clause the last line ends with for it
// ("" when there is none).
std::string takeOverStoppedRevert(const VpcFolderRun& run, const aws::AwsClientPtr& ec2,
                                  const std::function<TakeOver(const what_stands::NatWanted& deleted)>& takes);

}  // namespace trelmark
