#pragma once
// The scaffold the step-recording modes share: one operation on a VPC folder
// and its S3 copy (VpcFolderRun), the discovery recorded once as command 0
// (discoverOnce), the steps run under a failure policy that the mode names
// (runSteps), and the revert of a folder (revertFolder). Every failure ends
// the same way: its line, its trace, the undo the policy asks for, the
// upload, the summary line and status 1. Also the pieces the steps share:
// the number of spoke gateways a VPC gets and the steps recorded under a
// pending-step record (commands/pending_step.h).
#include <cstddef>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "aws/client.h"
#include "commands/pending_step.h"
#include "core/SettingsBridge.h"
#include "lib/exitgate.h"
#include "lib/failure_kind.h"
#include "lib/spoke.h"
#include "lib/way_book_az_affinity/ordered_map.h"
#include "lib/what_stands.h"
#include "package/exceptions.h"
#include "package/interrupt.h"
#include "package/json.h"
#include "package/logging.h"
#include "package/memento.h"
#include "package/record_writes.h"

namespace trelmark {

// What a failed step undoes before the operation ends with status 1.
enum class OnFailure {
  // Nothing: what was recorded stays for a rerun or a revert.
  KeepRecords,
  // The newest undo unit after a QuillvaneRollbackException; nothing after
  // any other error.
  UndoUnitOnRollback,
  // The newest undo unit after any error, but for a history whose steps no
  // longer line up with this run's (nothing of this run changed anything).
  UndoUnitOnAnyError,
};

// A step that refuses before its change: the run fails through the one
// failure path, naming its way on, and undoes nothing whatever the policy
// (what the units before it left is what the way on starts from).
class StepRefused : public std::runtime_error, public NamesItsWayOn {
 public:
  using std::runtime_error::runtime_error;
};

// How the steps of a run ended.
enum class StepsEnd {
  Done,         // every step handled
  Stopped,      // stopped early on purpose (the command count)
  NothingLeft,  // the mode found every step recorded
};

// Whether `mode` runs on the records `recordedBy` leaves for it: keep-one's
// merged record is the discovery of the spoke modes run after it, the
// preparation's zone-affine records that of the AZ-affinity replace.
bool runsAfter(const std::string& mode, const std::string& recordedBy);

// An operation on one VPC, as its start-up opens it (commands/vpc_start.h).
enum class VpcOperation { Run, Revert, Cleanup, S3Download, ClearS3 };

// Its name in the S3 lock's road: "run", "revert", "cleanup", "s3_download",
// "clear_s3".
const char* operationName(VpcOperation operation);
// Its name in the lines that name the operation to the operator: as
// operationName, but "download" for S3Download.
const char* operationWord(VpcOperation operation);

// A refusal before the first change (too few NAT gateways or zones, another
// mode's steps or record), thrown after the refusal's own message: the
// scaffold ends the operation with its last line and status 1, uploading
// nothing (VpcFolderRun::refused). forGood: no command can take the run on
// (too few NAT gateways), which a walk's last line says.
struct RunRefused {
  bool forGood = false;
};

// One operation of a mode on one VPC folder and its S3 copy; a revert counts
// and ends as one, any other as a run.
class VpcFolderRun {
 public:
  // mirrored false: the operation neither downloads nor uploads the folder
  // (it records nothing in it).
  VpcFolderRun(logging::Logger& log, const SettingsBridge& ca, aws::AwsClientPtr s3, VpcOperation operation,
               bool mirrored = true);

  logging::Logger& log() const { return log_; }
  const SettingsBridge& ca() const { return ca_; }
  const std::string& vpcId() const { return vpc_id_; }
  // The mode of the operation, the configuration's id: the mode its steps
  // and its discovery record are recorded for.
  const std::string& modeId() const { return mode_id_; }
  // The VPC's local backup folder.
  const std::string& folder() const { return folder_; }

  // Fetches the folder from the S3 copy (local files win; a folder behind
  // the copy's serial is brought up to it, or stops the run) and counts the
  // undo records it then holds. From then on, for as long as this run (or a
  // copy of it) lives, every record written uploads the folder: the S3 copy
  // follows the run step by step. preview: the folder is a dry run's private
  // preview, fetched into as the real run fetches into its own.
  void download(bool preview = false);
  // last: the operation's last upload, which lists the copy again so that
  // the copy it leaves is the folder's, whatever happened to it meanwhile.
  void upload(bool last = false) const;
  // Makes the folder's command history current.
  void openCommandHistory() const;
  // The undo records of the folder and of its step folders.
  std::size_t recorded() const;
  // A folder (the VPC folder or a step folder) that holds undo records or
  // names a pending step, with the mode named for its steps ("" when none).
  struct HeldSteps {
    std::string folder, mode;
    std::size_t records = 0;
  };
  std::vector<HeldSteps> heldSteps() const;
  // Those of a mode that runs on the records this operation's mode leaves
  // (refuseOtherModes): the AZ-affinity replace on the preparation's.
  std::vector<HeldSteps> heldStepsOfModesRunOnIt() const;
  // Whether the folder or a step folder holds an undo record or names a
  // pending step.
  bool holdsRecords() const;
  // Clears the pending step of the folder and of each step folder that its
  // undo history already holds (PendingStep::endIfRecorded), as the run that
  // recorded it had cleared it.
  void endRecordedSteps() const;

  // A clear-out of the S3 copy: the operation it goes before, which the
  // line of its refusal names ("<operation> refused for <vpc>: ...").
  void clearOutBefore(VpcOperation then) { then_ = then; }

  // Said at the end of the summary line of a real run: why it did what it
  // did (or nothing), where its counts alone do not tell. A clean-up's line
  // ("cleanup <outcome> for <vpc>: <note>") is its note alone.
  void noteAtEnd(std::string note) const { endNote_ = std::move(note); }
  // For a mode that keeps no step history: what the operation did (or, in a
  // dry run, would do), said in the summary line in place of the step
  // counts, which would read 0 whatever it deployed or deleted; asked when
  // the line is written, so that a failure's line counts what stands by
  // then. A look of its own that fails is said as such.
  void countedBy(std::function<std::string()> counts) const { counts_ = std::move(counts); }
  // A clause ("; ...") the summary line ends with, after the note: what an
  // undo left as it stands (a backed-up route table gone, a tag kept, an
  // address released since the run).
  void clauseAtEnd(const std::string& clause) const { endClauses_ += clause; }
  // A record the run took out of the undo history before its steps (a
  // stopped revert's undo that stands done): the step that records it again
  // counts as done in this run.
  void recordTakenBack() const {
    if (recordedAtStart_ > 0) --recordedAtStart_;
  }

  // The record of a run that began its steps and has not reached its end
  // (failed, stopped, killed): written before the steps of a mode whose
  // clean-up must not take such a run for finished, cleared when a run or a
  // revert of the folder finishes. A run whose steps no longer line up with
  // the recorded ones (HistoryKindMismatch) stops before any change: the
  // record it wrote goes again. Nothing in a dry run.
  // `progress`: members that say how far the run got, kept beside its mode
  // until the record is cleared (a mode that keeps no step history).
  static constexpr const char* UNFINISHED_FILE = "run_unfinished.json";
  void markUnfinished(const Json& progress = Json::object()) const;
  bool unfinishedRecorded() const;
  // The record of an unfinished run; an empty object when there is none.
  Json unfinishedRecord() const;

  // The end of an operation that went through: the upload, the closing
  // look, then the summary line. A signal received by then ends it as
  // interrupted after its steps. A run or a revert clears the record of an
  // unfinished run first. The closing look (a run, a revert, a clean-up,
  // and their dry runs, with what they passed over taken as done): each
  // route of the VPC's tables on a NAT gateway that
  // the folder's records know (concerns(), the discovery records, the
  // deletions of the run and its clean-ups) that does not stand must be
  // carried by the spoke gateways with SNAT on (gates::notCarried); where
  // one is not, the operation fails, naming each such table and what does
  // not carry it.
  void finish() const;
  // NAT gateways the operation's records knew at its start (an undo drops
  // the records it read them from).
  void concerns(const std::set<std::string>& natGateways) const { concerned_.insert(natGateways.begin(), natGateways.end()); }
  // The one failure path: "  **Error** <e>; rerun <rerunCommand()> to go
  // on", whatever the error, but for one that names its own way on
  // (NamesItsWayOn, or wayOnNamed()), the trace, `undo` when given (a
  // failure of its own is logged the same way and stops the undo, keeping
  // the records it did not undo), the upload, the summary line, status 1.
  [[noreturn]] void fail(const std::exception& e, const std::function<void()>& undo = nullptr) const;
  // A failure outside the recorded steps (the start-up's, the discovery's,
  // taken once the operation has let its folder go): fail() counting no step
  // as done or undone by this operation.
  [[noreturn]] void failOutsideSteps(const std::exception& e) const;
  // The line the operation ends with names the way on of the failure that
  // follows (its note does): fail() adds no rerun.
  void wayOnNamed() const { wayOnNamed_ = true; }
  // The command that runs this operation again: "trelmark --yaml_file <file>
  // [--revert|--cleanup|--s3_download_only|--clear_s3 ...] [--dry_run]",
  // inside a walk with "--vpcs <account>:<vpc>" of its VPC.
  std::string rerunCommand() const;
  // Its options: " --revert", " --cleanup ..." and " --dry_run" as given.
  std::string rerunOptions() const;
  // How a mode's way on names what the operator mends (failure_kind.h): the
  // configuration's keys, the walk's inside a walk.
  static failure_kind::Words mendWords();
  // The steps stopped at the command count (--cmdcnt): the summary line
  // says so and names the rerun that goes on.
  void stoppedAtCount() const { stoppedAtCount_ = true; }
  // A refusal before the first change, after its own message: the summary
  // line and status 1. Nothing is uploaded: the S3 copy and its serial stay
  // (a copy that the command's clear-out emptied is refilled by the
  // command, see BaseCaseHandler::refill_s3). A clear-out's line names the
  // operation it goes before: "<operation> refused for <vpc>: the clear-out
  // of its S3 copy was refused, and nothing was changed (...)".
  // forGood: the refusal holds whatever the operator mends (RunRefused).
  [[noreturn]] void refused(bool forGood = false) const;
  // The look before the steps refused the run: nothing changed, so the
  // record of an unfinished run that this run wrote goes again (the
  // clean-up would take it for a run cut short); then refused().
  [[noreturn]] void refusedByLook() const;
  // One folder, one mode: run by the start-up (vpc_start.h) for a run, a
  // revert and a clear-out of the S3 copy, before anything is written or
  // uploaded. Refuses (its line, then refused()) when the folder or a step
  // folder holds steps that another mode recorded, or the folder's discovery
  // record names another mode, naming that mode and its --revert. A mode run
  // after the mode that recorded them takes them as its own (keep-one's
  // merged record and the preparation's zone-affine records are the
  // discovery of the spoke modes run after them). A revert or a clear-out
  // with steps of its own mode there goes on, so that its pending step can
  // always be cleared.
  void refuseOtherModes() const;
  // A step ended the process itself after its own message: the upload and
  // the summary line, so that what it recorded reaches the S3 copy.
  void stopped() const;
  // Ctrl-C or SIGTERM stopped the operation: nothing is undone, the step in
  // progress stays named in its pending-step file; the upload, the summary
  // line, then "interrupted: <vpc> at step <what it does> ..." naming that
  // step (in a revert or an undo, the one being undone) and what to do next,
  // or "... after its steps had finished", then `lastClause` ("; ...": what
  // the stop left); ProcessExit with the signal's status.
  [[noreturn]] void interrupted(const Interrupted& signal, bool stepsFinished = false,
                                const std::string& lastClause = "") const;
  // A signal outside the recorded steps, once the operation has let its
  // folder go: interrupted() counting no step as done or undone by it.
  [[noreturn]] void interruptedOutsideSteps(const Interrupted& signal) const;

 private:
  // Removes the record of an unfinished run.
  void clearUnfinished() const;
  // What the folder holds now counts as held at the start.
  void countRecordedAtStart() const;
  // The way on an "interrupted" line names: the rerun of the operation (a
  // run's also its --revert); inside a walk, as commands that take its VPC
  // alone, then the walk's rerun of the VPCs after it.
  std::string wayOnAfterStop() const;
  // "; stopped at the command count (--cmdcnt <n>): rerun <command> to go
  // on" after a stop at the count; "" otherwise.
  std::string countStop() const;
  // The closing look of finish(): fails the operation where it finds a
  // table whose egress nothing carries.
  void closingLook() const;
  // outcome: "done", "failed", "interrupted", "refused" (a clear-out's).
  // A run's line, whatever its outcome, ends with tablesOnNothing().
  void summary(const char* outcome) const;
  // For a run (not a dry run): the clause naming every table of the VPC
  // whose NAT route points at a NAT gateway that does not stand
  // (what_stands::onNothingClause, with where a discovery record says it
  // stood), but for those the folder's records show the run or its
  // clean-up deleted; "" otherwise.
  std::string tablesOnNothing() const;
  // The last upload of a way out (a failure, a stop, a signal): a failure of
  // its own is logged, and the operation still ends with its last line.
  void uploadOnTheWayOut() const;
  // After the operation's last line, the per-VPC log once more, so that the
  // copy's log ends as the operation did (s3::uploadLastLines); a failure of
  // its own is logged.
  void sendLastLines() const;
  std::vector<std::string> stepFolders() const;
  // " (<mode>: <n> and the discovery record; ...)" for the undo records
  // other modes keep in the folder and its step folders (their number in
  // `othersSteps`) and the VPC folder's discovery record when another mode
  // wrote it; "" when there is none.
  std::string othersRecorded(std::size_t& othersSteps) const;

  logging::Logger& log_;
  SettingsBridge ca_;
  aws::AwsClientPtr s3_;
  VpcOperation operation_;
  bool mirrored_;
  std::string vpc_id_, folder_, mode_id_;
  mutable std::size_t recordedAtStart_ = 0;
  std::shared_ptr<RecordWrites::Scope> stepUploads_;
  mutable std::string endNote_;
  VpcOperation then_ = VpcOperation::Run;
  mutable std::string endClauses_;
  mutable std::function<std::string()> counts_;
  mutable bool markedUnfinished_ = false;  // by this run
  mutable bool wayOnNamed_ = false;
  mutable bool stoppedAtCount_ = false;
  // A failure's undo: the records held right before it, and what it undid,
  // newest first, in a few words each.
  mutable std::size_t beforeUndo_ = 0;
  mutable std::vector<std::string> undoneByFailure_;
  mutable std::set<std::string> concerned_;
};

// The clean-up's record of the NAT gateways it deletes (mode, id, subnet,
// public IP, allocation), in the VPC folder (exitgate_cleanup.h): each entry
// reaches the S3 copy before its DeleteNatGateway, so that a kill between
// the two loses nothing. A NAT gateway put later where a deleted one stood is
// never the run's, and a revert guard tells the clean-up's deletions from a
// hand deletion. Once a clean-up of a mode recorded one, that mode's run is
// final: its revert is refused.
inline constexpr const char* CLEANUP_DELETED_FILE = "cleanup_deleted_nat_gateways.json";
bool cleanupRecordedIn(const std::string& folder, const std::string& mode);

// The VPC's available NAT gateways, as a mode takes them for its own. The
// direct road's temporaries (direct_road::isRoadTemporary) are never the
// VPC's: a VPC where one stands refuses the run before its first change
// (their line, then RunRefused).
Json vpcNatGateways(const aws::AwsClientPtr& ec2, const std::string& vpc_id);
// The same in a run that is not in runSteps: a refusal ends it there.
Json vpcNatGateways(const VpcFolderRun& run, const aws::AwsClientPtr& ec2);

// How a mode discovers the VPC's NAT gateways once.
struct Discovery {
  std::string folder;                             // the backups and command 0 go here
  Json tag_way_book;                              // tag of the backed-up route tables; null: none
  bool sized = true;                              // records sized for spoke gateways, or as listed
  std::function<void()> afterBackup;              // runs between the backups and the sizing
  std::string banner;                             // logged as an operation before the record
  std::function<void(std::size_t found)> tooFew;  // the mode's message on fewer than two
  // Records as listed (not sized) only: the mode's own refusal, before the
  // backups (its message, then RunRefused).
  std::function<void(const std::vector<ExitGateInfo>& listed)> check;
  std::string recordedBy;                         // the mode command 0 is recorded for
  // The run's look at what its first steps rely on, before the first change
  // (the backups' tags): when given, the records are sized first and handed
  // to it; a look that fails or refuses ends the run there.
  std::function<void(const std::vector<ExitGateInfo>& records)> lookFirst;
};

// The console lines of a first run that finds fewer than two NAT gateways in
// `vpc`, for Discovery::tooFew: with none, the clean-up line operators know
// and what was found ("no NAT gateway in <vpc>: nothing to <nothingTo>");
// with one, `oneLine`.
std::function<void(std::size_t found)> tooFewOnConsole(const std::string& vpc, const std::string& nothingTo,
                                                       const std::string& oneLine);

// Lists the VPC's NAT gateways (vpcNatGateways: a road's temporary refuses
// the run, also where command 0 is there); unless command 0 of the folder's
// history is there, backs up the route tables that use them, sizes them and
// records them as command 0. Fewer than two are refused before the backups:
// `tooFew` says so, then RunRefused. Returns whether it discovered now.
bool discoverOnce(const SettingsBridge& ca, const aws::AwsClientPtr& ec2, const aws::AwsClientPtr& cw,
                  const Discovery& discovery);
// The same in a run that is not in runSteps: a refusal ends it there
// (VpcFolderRun::refused).
bool discoverOnce(const VpcFolderRun& run, const aws::AwsClientPtr& ec2, const aws::AwsClientPtr& cw,
                  const Discovery& discovery);

// After a revert that left no step of its mode in the folder or its step
// folders: the discovery record of the folder goes, with the route-table
// backups it took, when this mode recorded it, whatever steps of other modes
// stay (a mode that ran before it never reads it), so that any mode can run
// next and a new run backs up the routes as they are then. It stays, said
// with the --revert that frees it, while the steps of a mode that runs on it
// are there. A record that names no mode goes only from a folder without
// steps; one of another mode stays (its steps may need it). Nothing in a dry
// run.
void dropDiscoveryRecord(const VpcFolderRun& run);

// Runs the steps of a run under the mode's failure policy, then finishes the
// operation. First a pending step that the history already holds is cleared
// (VpcFolderRun::endRecordedSteps). `undoUnit` undoes the newest undo unit (undoNewestUnit of the
// folder's pending step when none is given). "nothing left to do for <vpc>:
// every step is recorded" is logged when the steps say so, or when they went
// through and recorded nothing on a folder that held records. A step that
// ends the process itself (ProcessExit) has the folder uploaded first; an
// interrupt (Interrupted) takes VpcFolderRun::interrupted, whatever the policy.
// `look`, when given, runs first (commands/rerun_look.h): a failure of its own
// undoes nothing, whatever the policy. Returns how the steps ended.
StepsEnd runSteps(const VpcFolderRun& run, OnFailure policy, const std::function<StepsEnd()>& steps,
                  const std::function<void()>& undoUnit = nullptr, const std::function<void()>& look = nullptr);

// Where the records of a run that the VPC shows may be when the folder has
// none (the configuration points at another folder or copy since): "the
// records of that run are not in <folder> (<copy>): they may be under
// another backup.exitgate_backup_dir, backup.backup_folder or
// backup.s3_bucket; set those as that run had them"; the caller adds the
// command that goes on.
std::string recordsElsewhere(const VpcFolderRun& run);

// The revert of a folder: when nothing is recorded (no undo record, no
// pending step, and not `recordedElse`) it says "nothing to revert for <vpc>:
// no recorded step"; then, before the first change, the backups of the NAT
// gateways it re-creates (requireDeletionBackups) and their addresses
// (checkRevertedAddresses) are checked, and the
// route tables the folder's backups hold that no longer stand are named
// (the undo skips them); then `undo` runs and the operation finishes, its
// last line naming each address released since the run, each NAT gateway
// left without any route (one the undo re-created among them), every table
// of the VPC whose NAT route points at a NAT gateway that does not stand
// (with where a discovery record says it stood) and, where nothing is left
// recorded, the route tables that keep the run's tag (tag_way_book).
// A failure of `undo` takes the failure path; the records it did not undo
// stay for the next revert; an interrupt takes VpcFolderRun::interrupted.
void revertFolder(const VpcFolderRun& run, bool recordedElse, const std::function<void()>& undo);

// The clause a run's, a revert's and a clean-up's last line ends with: every
// table of `vpc` whose NAT route points at a NAT gateway that does not stand
// available (what_stands::onNothingClause, "" when none), but for the NAT
// gateways of `leftOut` (those the run or its clean-up deleted: their routes
// were moved first, or a spoke gateway with SNAT on carries them).
// `recorded` gives where each NAT gateway a record names stood, so that one
// standing in its place is named. `natListing` is the VPC's listing where
// the caller has read it (what_stands::natListing); null: read here. A look
// that fails throws: each caller says so in its own way.
std::string tablesOnNothingClause(const aws::AwsClientPtr& ec2, const std::string& vpc,
                                  const std::set<std::string>& leftOut,
                                  const std::map<std::string, what_stands::NatWanted>& recorded,
                                  const Json& natListing = nullptr);

// The NAT gateways that the records of the folder and its step folders
// show a run deleted (an undo record of a deletion, or one left pending,
// whichever mode's steps they are) and that the clean-ups deleted: a route
// still on one of them was left to the spoke gateways a run switched SNAT on
// for, or had been moved off it.
std::set<std::string> deletedByTheRun(const VpcFolderRun& run);

// The same for a line that ends the command once its changes are made: a
// look that fails says so in the clause, never read as "none". A null `ec2`:
// the current client, which may fail to come as the look may.
std::string tablesOnNothingOfLastLine(const aws::AwsClientPtr& ec2, const std::string& vpc,
                                     const std::set<std::string>& leftOut,
                                     const std::map<std::string, what_stands::NatWanted>& recorded);

// The whole undo history of a folder, newest first, after the step left
// pending; each record leaves only once its restore succeeded.
void undoFolder(const std::string& folder);

// hs_mode 2: one spoke gateway per NAT gateway; otherwise at most HS_LIMIT.
int numOfSpoke(long long hs_mode, std::size_t nat_gateways);

// What a walk over the discovery records does at record i: hs_mode 1 takes
// only the first two (Skip for the others); `--cmdcnt N` stops the walk
// before record N, after the line "- Terminate with command count N".
enum class RecordStep { Take, Skip, Stop };
RecordStep recordStep(logging::Logger& log, long long hs_mode, std::size_t i);

// The failure's type and text on standard error, after its log line.
void writeTrace(const std::exception& e);

// The indexes of NAT-gateway history records by their "az", zones in the
// order of their first record, records in list order within a zone.
OrderedMap<std::vector<size_t>> zoneGroups(const Json& records);

// A NAT-gateway history record's "bps"; TypeError when it is no number.
double bpsOf(const Json& record);

// The failure path of a step: undoes the step left pending, then the newest
// undo unit of the history, newest record first, down to and including its
// begin mark; each record goes only once its restore succeeded.
void undoNewestUnit(const PendingStep& pending);

// One recorded step: `undo` (the memento that undoes the step whether or not
// it got far) names it in the pending-step file while `step` runs; the
// memento `step` returns goes into the undo history before the file is
// cleared. The folder's run uploads it once the step is named and once it is
// recorded. After Ctrl-C no further step begins (Interrupted).
void runRecorded(const PendingStep& pending, const MementoPtr& undo, const std::function<MementoPtr()>& step,
                 bool markBegin = false);

// The spoke gateway of one step, created and recorded under a pending-step
// record. When a killed run left this very creation pending (same set, same
// subnet, and the same address when the step asks for one), the gateway it
// made (on that address) is recorded instead of creating another one.
Json createSpokeRecorded(const PendingStep& pending, HsSpokeCmd& cmd, const std::string& subnet_cidr,
                         const OptText& eip, const OptText& gw_size, const OptText& tag, bool markBegin = false);

// The spoke gateway of a recorded creation deployed again: as
// createSpokeRecorded, its new record put in place of record `index` of the
// undo history (the one of the gateway that is gone), so that a revert
// deletes the gateway that stands.
Json deploySpokeAgain(const PendingStep& pending, HsSpokeCmd& cmd, const std::string& subnet_cidr, const OptText& eip,
                      const OptText& gw_size, const OptText& tag, std::size_t index);

// Whether the records of the VPC folder show that its mode's run created
// the spoke gateway `name` in `vpc`: an undo record of its creation, or a
// creation left pending (its reply lost) whose set now has that gateway in
// the subnet the pending step names, on the address it names (if any), in `vpc`. A gateway of the name that
// the records do not show is not the run's own, whatever its VPC.
bool recordedAsCreated(const std::string& folder, const std::string& name, const std::string& vpc);

}  // namespace trelmark
