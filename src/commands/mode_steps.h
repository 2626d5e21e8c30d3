#pragma once
// Pieces the step-recording modes share: the number of spoke gateways a
// VPC gets, the trace of a failed step, and the pending-step file that names
// a step between its start and its memento, so that neither a crash nor a
// killed process leaves a change that no record names.
#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "aws/client.h"
#include "lib/spoke.h"
#include "lib/way_book_az_affinity/ordered_map.h"
#include "package/json.h"
#include "package/logging.h"
#include "package/memento.h"

namespace trelmark {

// Called where a VPC's NAT-gateway listing came back empty: a VPC that EC2
// does not know ends the run here with "**Error** VPC <id> not found in
// account <account>, region <region>" and status 1, so that a mistyped id
// never reads as a VPC whose NAT gateways are gone. Returns when it exists.
void stopOnUnknownVpc(logging::Logger& log, const aws::AwsClientPtr& ec2_client, const std::string& vpc_id,
                      const std::string& account, const std::string& region);

// hs_mode 2: one spoke gateway per NAT gateway; otherwise at most HS_LIMIT.
int numOfSpoke(long long hs_mode, std::size_t nat_gateways);

// The failure's type and text on standard error, after its log line.
void writeTrace(const std::exception& e);

// The indexes of NAT-gateway history records by their "az", zones in the
// order of their first record, records in list order within a zone.
OrderedMap<std::vector<size_t>> zoneGroups(const Json& records);

// A NAT-gateway history record's "bps"; TypeError when it is no number.
double bpsOf(const Json& record);

// <folder>/pending_step.json holds the memento that the running step will
// leave, written before the step changes anything and set back to null once
// the memento is in the undo history. A revert restores it first: every
// restore it may hold puts back only what its step changed and is harmless
// when the step changed nothing. Nothing is written in a dry run.
//
// The file also holds the size of the undo history when the step began: a
// process killed after the step's record was stored and before the file was
// cleared leaves a step that the history already names, and that the history
// alone must undo (undone twice, a NAT gateway would be re-created twice).
class PendingStep {
 public:
  static constexpr const char* FILE_NAME = "pending_step.json";

  explicit PendingStep(std::string folder);
  void begin(const MementoPtr& memento) const;
  void end() const;
  // Restores the step named in the file, if any and if the undo history does
  // not hold its record yet, then clears the file. A NAT gateway deletion
  // whose backup was never written deleted nothing (the backup comes first),
  // so there is nothing to re-create.
  void undo() const;
  // The step that the file names and that no record holds yet: its raw record
  // ("kind", "attributes"), or null.
  Json unrecorded() const;

 private:
  std::string path() const;
  std::string folder_;
};

// The failure path of a step: undoes the step left pending, then the newest
// undo unit of the history, newest record first, down to and including its
// begin mark; each record goes only once its restore succeeded.
void undoNewestUnit(const PendingStep& pending);

// One recorded step: `undo` (the memento that undoes the step whether or not
// it got far) names it in the pending-step file while `step` runs; the
// memento `step` returns goes into the undo history before the file is
// cleared.
void runRecorded(const PendingStep& pending, const MementoPtr& undo, const std::function<MementoPtr()>& step,
                 bool markBegin = false);

// The spoke gateway of one step, created and recorded under a pending-step
// record. When a killed run left this very creation pending (same set, same
// subnet), the gateway it made is recorded instead of creating another one.
Json createSpokeRecorded(const PendingStep& pending, HsSpokeCmd& cmd, const std::string& subnet_cidr,
                         const OptText& eip, const OptText& gw_size, const OptText& tag, bool markBegin = false);

}  // namespace trelmark
