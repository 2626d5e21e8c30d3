#include "commands/mode_steps.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <typeinfo>

#include "aws/error.h"
#include "commands/revert_addresses.h"
#include "commands/revert_backups.h"
#include "lib/cloud_login.h"
#include "lib/direct_road.h"
#include "lib/exitgate.h"
#include "lib/exitgate_backup.h"
#include "lib/failure_kind.h"
#include "lib/gates.h"
#include "lib/run_look.h"
#include "lib/s3.h"
#include "lib/s3_serial.h"
#include "lib/sharedkit.h"
#include "lib/span_rating.h"
#include "lib/way_book.h"
#include "lib/what_stands.h"
#include "package/AppExitStatus.h"
#include "package/Globals.h"
#include "package/backup_layout.h"
#include "package/exceptions.h"
#include "package/files.h"
#include "package/folder_lock.h"
#include "package/history.h"
#include "package/json_text.h"
#include "package/record_members.h"
#include "package/text.h"
#include "package/values.h"

namespace trelmark {

namespace {

std::string counted(std::size_t n, const char* what) { return std::to_string(n) + " " + what + (n == 1 ? "" : "s"); }

std::size_t minus(std::size_t a, std::size_t b) { return a > b ? a - b : 0; }

bool missingBucket(const std::exception& e) {
  const auto* error = dynamic_cast<const aws::AwsError*>(&e);
  return error && error->code() == "NoSuchBucket";
}

// The mode named for the steps `folder` holds ("" when none is named).
std::string stepsRecordedBy(const std::string& folder) {
  if (MementoHistory::sizeIn(folder) > 0) return MementoHistory::recordedByIn(folder);
  return PendingStep(folder).recordedBy();
}

std::string revertCommand(const std::string& mode) {
  return Globals::trelmarkCommandOf(mode, " --revert");
}

std::string revertFirst(const std::string& mode) { return "revert that mode first: " + revertCommand(mode); }

// The way past the records of mode `by` in `folder`: its revert, unless its
// run is final (its clean-up deleted NAT gateways, and its revert is refused
// for good); then a record of the operation's own, beside that one.
std::string wayPast(const std::string& folder, const std::string& vpc, const std::string& mode,
                    const std::string& by) {
  if (!cleanupRecordedIn(folder, by)) return revertFirst(by);
  return "the run of " + by + " is final (its clean-up deleted NAT gateways, so its revert is refused): give " +
         mode + " a record of its own: set backup.exitgate_backup_dir of its configuration to a name that no other "
         "run of " + vpc + " uses, then run it again: " + Globals::trelmarkCommand("");
}

// The modes that run on the records another mode leaves for them: keep-one's
// merged record is the discovery of the spoke modes run after it, and the
// preparation's zone-affine records that of the AZ-affinity replace mode.
struct RunsAfter {
  const char* mode;
  const char* after;
};
constexpr RunsAfter kRunsAfter[] = {
    {"replace_exitgate_with_new_eip_and_test", "keep_one_exitgate_per_az"},
    {"replace_exitgate_retain_eip_no_tmp_exitgate", "keep_one_exitgate_per_az"},
    {"replace_exitgate_with_az_affinity", "keep_one_exitgate_per_az"},
    {"replace_exitgate_with_az_affinity", "prepare_exitgate_az_affinity"},
};

logging::Logger& log() { return logging::getLogger("trelmark.commands.mode_steps"); }

}  // namespace

bool runsAfter(const std::string& mode, const std::string& recordedBy) {
  return std::any_of(std::begin(kRunsAfter), std::end(kRunsAfter),
                     [&](const RunsAfter& r) { return mode == r.mode && recordedBy == r.after; });
}

const char* operationName(VpcOperation operation) {
  switch (operation) {
    case VpcOperation::Run:
      return "run";
    case VpcOperation::Revert:
      return "revert";
    case VpcOperation::Cleanup:
      return "cleanup";
    case VpcOperation::S3Download:
      return "s3_download";
    case VpcOperation::ClearS3:
      return "clear_s3";
  }
  return "run";
}

const char* operationWord(VpcOperation operation) {
  return operation == VpcOperation::S3Download ? "download" : operationName(operation);
}

VpcFolderRun::VpcFolderRun(logging::Logger& log, const SettingsBridge& ca, aws::AwsClientPtr s3,
                           VpcOperation operation, bool mirrored)
    : log_(log),
      ca_(ca),
      s3_(std::move(s3)),
      operation_(operation),
      mirrored_(mirrored),
      vpc_id_(ca.text("vpc_id")),
      folder_(ca.backup_descriptor().getAbsolutePath()),
      mode_id_(ca.has("id") && ca.get("id").is_string() ? ca.text("id") : "") {}

void VpcFolderRun::download(bool preview) {
  if (!mirrored_) {
    recordedAtStart_ = recorded();
    return;
  }
  const S3BackupCmdV2 mirror(s3_, ca_.backup_descriptor());
  mirror.download(preview);
  recordedAtStart_ = recorded();
  // Without a bucket there is no copy to follow: the end of the run logs why.
  if (s3_ && !mirror.s3_bucket.is_null())
    stepUploads_ = std::make_shared<RecordWrites::Scope>(
        [mirror] { s3::uploadAllFiles(mirror.s3_client, mirror.backupdir, *mirror.relative_path, mirror.s3_bucket); });
}

void VpcFolderRun::upload(bool last) const {
  if (mirrored_) S3BackupCmdV2(s3_, ca_.backup_descriptor()).upload(last);
}

void VpcFolderRun::uploadOnTheWayOut() const {
  try {
    // The scaffold's way out: the records reach the S3 copy after a signal.
    const interrupt::WayOut wayOut;
    upload(true);
  } catch (const std::exception& e) {
    // Bounded after a signal (interrupt::WayOut): what did not go stays in
    // the folder, and the next run's upload sends it.
    const BackupDescriptor& backup = ca_.backup_descriptor();
    log_.error("  **Error** " + std::string(e.what()) + " (not sent: what " + folder_ +
               " holds beyond its S3 copy s3://" + textForm(backup.getBucketName()) + "/" +
               backup.getRelativePath() + "; the next run sends it)");
  }
}

void VpcFolderRun::sendLastLines() const {
  if (!mirrored_) return;
  try {
    const interrupt::WayOut wayOut;
    S3BackupCmdV2(s3_, ca_.backup_descriptor()).uploadLastLines();
  } catch (const std::exception& e) {
    // As a lock that could not be removed: the work stands, the status says
    // that something of the way out did not go.
    log_.error("  **Error** " + std::string(e.what()) + " (not sent: the last lines of " +
               joinPath(folder_, Common::PER_VPC_LOG) + "; the next run sends them)");
    AppExitStatus::set(1);
  }
}

void VpcFolderRun::openCommandHistory() const { CommandHistory::init(folder_, vpc_id_, BACKUP_LAYOUT_VERSION); }

// The folder and the step folders in it, never through a link.
std::vector<std::string> VpcFolderRun::stepFolders() const {
  std::vector<std::string> folders{folder_};
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.empty() && name[0] != '.' && it->symlink_status().type() == std::filesystem::file_type::directory)
      folders.push_back(joinPath(folder_, name));
  }
  // A dry run's step folders exist only in memory.
  for (const auto& dry : MementoHistory::dryRunFolders()) {
    const std::string parent = folder_ + "/";
    if (dry.rfind(parent, 0) == 0 && dry.find('/', parent.size()) == std::string::npos &&
        std::find(folders.begin(), folders.end(), dry) == folders.end())
      folders.push_back(dry);
  }
  return folders;
}

std::vector<VpcFolderRun::HeldSteps> VpcFolderRun::heldSteps() const {
  std::vector<HeldSteps> held;
  for (const auto& f : stepFolders()) {
    const std::size_t records = MementoHistory::sizeIn(f);
    if (records > 0 || PendingStep(f).named()) held.push_back({f, stepsRecordedBy(f), records});
  }
  return held;
}

std::vector<VpcFolderRun::HeldSteps> VpcFolderRun::heldStepsOfModesRunOnIt() const {
  std::vector<HeldSteps> out;
  for (auto& held : heldSteps())
    if (runsAfter(held.mode, mode_id_)) out.push_back(std::move(held));
  return out;
}

std::size_t VpcFolderRun::recorded() const {
  std::size_t n = 0;
  for (const auto& held : heldSteps()) n += held.records;
  return n;
}

bool VpcFolderRun::holdsRecords() const { return !heldSteps().empty(); }

std::string VpcFolderRun::othersRecorded(std::size_t& othersSteps) const {
  // Records that name no mode count as the operation's own, as the start-up
  // takes them (refuseOtherModes).
  const auto other = [this](const std::string& by) { return !by.empty() && by != mode_id_; };
  struct Left {
    std::string mode;
    std::size_t steps = 0;
    bool discovery = false;
  };
  std::vector<Left> left;
  const auto of = [&left](const std::string& mode) -> Left& {
    for (auto& l : left)
      if (l.mode == mode) return l;
    return left.emplace_back(Left{mode});
  };
  othersSteps = 0;
  for (const auto& held : heldSteps()) {
    if (!other(held.mode) || held.records == 0) continue;
    of(held.mode).steps += held.records;
    othersSteps += held.records;
  }
  try {
    openCommandHistory();
    if (CommandHistory::is_command_i_done(0) && other(CommandHistory::recordedBy(0)))
      of(CommandHistory::recordedBy(0)).discovery = true;
  } catch (const std::exception&) {
    // An unreadable history is the operation's own failure, said already.
  }
  std::string out;
  for (const auto& l : left) {
    out += (out.empty() ? " (" : "; ") + l.mode + ": ";
    if (l.steps > 0) out += std::to_string(l.steps) + (l.discovery ? " and " : "");
    if (l.discovery) out += "the discovery record";
  }
  return out.empty() ? out : out + ")";
}

void VpcFolderRun::endRecordedSteps() const {
  for (const auto& f : stepFolders()) PendingStep(f).endIfRecorded();
}

void VpcFolderRun::summary(const char* outcome) const {
  // A clean-up records no step: its line says what it deleted and left.
  if (operation_ == VpcOperation::Cleanup) {
    log_.info(std::string("cleanup ") + outcome + " for " + vpc_id_ + ": " +
              (endNote_.empty() ? "no NAT gateway deleted" : endNote_));
    return;
  }
  const BackupDescriptor& backup = ca_.backup_descriptor();
  const std::string copy = backup.getBucketName().is_null()
                               ? ", no S3 copy (no bucket)"
                               : ", S3 copy s3://" + textForm(backup.getBucketName()) + "/" + backup.getRelativePath();
  // A clear-out ends with a line only where it stops before its first
  // change: the operation it goes before does not run.
  if (operation_ == VpcOperation::ClearS3) {
    const bool refusal = std::string(outcome) == "refused";
    log_.info(std::string(operationWord(then_)) + " " + outcome + " for " + vpc_id_ + ": the clear-out of its S3 copy " +
              (refusal ? "was refused, and nothing was changed (" : "did not go through (") + folder_ + copy + ")");
    return;
  }
  // A download records no step: its line says what the folder holds, kept
  // for its rerun, which fetches only what it lacks.
  if (operation_ == VpcOperation::S3Download) {
    std::size_t files = 0;
    std::error_code ec;
    for (std::filesystem::recursive_directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec))
      if (it->is_regular_file(ec) && !it->path().filename().string().starts_with(".")) ++files;
    log_.info(std::string("download ") + outcome + " for " + vpc_id_ + ": " + folder_ + " holds " +
              counted(files, "file") + ", kept: its rerun fetches what it lacks" + copy);
    return;
  }
  const bool revert = operation_ == VpcOperation::Revert;
  if (counts_) {
    std::string counts;
    try {
      // Also on the way out after a signal, bounded as the last upload is.
      const interrupt::WayOut wayOut;
      counts = counts_();
    } catch (const std::exception& e) {
      counts = "what stands of its spoke gateways is not known: the look failed (" + std::string(e.what()) + ")";
    } catch (const Interrupted&) {
      counts = "what stands of its spoke gateways is not known: the look was stopped";
    }
    const std::string ended = std::string(outcome) == "done" ? "" : std::string(" ") + outcome;
    if (Globals::dry_run) {
      log_.info("dry run" + ended + " for " + vpc_id_ + ": " + counts + "; nothing recorded, nothing sent");
      return;
    }
    const std::string note = endNote_.empty() ? "" : "; " + endNote_;
    log_.info(std::string(revert ? "revert " : "run ") + outcome + " for " + vpc_id_ + ": " + counts + " (" + mode_id_ +
              " keeps no step history; " + folder_ + copy + ")" + note + endClauses_ + tablesOnNothing());
    return;
  }
  std::size_t now = 0;
  try {
    now = recorded();
  } catch (const std::exception&) {
    // A record file that does not read, named by the failure's own line:
    // nothing to count, and the operation still ends with its line.
    const std::string done = std::string(outcome) == "done" ? "" : std::string(" ") + outcome;
    log_.info((Globals::dry_run ? "dry run" + done : std::string(revert ? "revert " : "run ") + outcome) + " for " +
              vpc_id_ + ": " + folder_ + " holds a record file that does not read");
    return;
  }
  // Counted for the operation's mode; what other modes keep here follows the
  // folder, by mode.
  std::size_t othersSteps = 0;
  const std::string others = othersRecorded(othersSteps);
  if (Globals::dry_run) {
    // What the real run would do, from what this one recorded in memory,
    // counted as the real run counts: its mode's records, then the others'.
    const std::string atStart = std::to_string(minus(recordedAtStart_, othersSteps));
    const std::string byMode = others.empty() ? "" : "; " + others.substr(2, others.size() - 3);
    const std::string would = revert ? counted(minus(recordedAtStart_, now), "step") + " would be undone (" + atStart +
                                           " recorded" + byMode + ")"
                                     : counted(minus(now, recordedAtStart_), "step") + " would run (" + atStart +
                                           " already recorded" + byMode + ")";
    const std::string ended = std::string(outcome) == "done" ? "" : std::string(" ") + outcome;
    log_.info("dry run" + ended + " for " + vpc_id_ + ": " + would + "; nothing recorded, nothing sent" +
              countStop());
    return;
  }
  const std::size_t own = minus(now, othersSteps);
  std::string done = revert ? counted(minus(recordedAtStart_, now), "step") + " undone in this run, " +
                                  std::to_string(own) + " left recorded in "
                            : counted(minus(now, recordedAtStart_), "step") + " done in this run, " +
                                  std::to_string(own) + " recorded in ";
  // A failure whose undo reached back into an earlier run's records: what
  // this run did, then what the undo took back, named.
  if (!revert && !undoneByFailure_.empty() && now < recordedAtStart_)
    done = counted(minus(beforeUndo_, recordedAtStart_), "step") + " done in this run, " +
           counted(undoneByFailure_.size(), "step") + " undone after its failure (" +
           std::to_string(recordedAtStart_ - now) +
           " of them recorded by an earlier run): " + joined(undoneByFailure_, ", ") + "; " + std::to_string(own) +
           " recorded in ";
  const std::string note = endNote_.empty() ? "" : "; " + endNote_;
  log_.info(std::string(revert ? "revert " : "run ") + outcome + " for " + vpc_id_ + ": " + done + folder_ + others +
            copy + note + countStop() + endClauses_ + tablesOnNothing());
}

std::string VpcFolderRun::countStop() const {
  if (!stoppedAtCount_) return "";
  return "; stopped at the command count (--cmdcnt " + std::to_string(Globals::cmdcnt) + "): rerun " + rerunCommand() +
         " to go on";
}

void VpcFolderRun::markUnfinished(const Json& progress) const {
  if (Globals::dry_run) return;
  markedUnfinished_ = markedUnfinished_ || !unfinishedRecorded();
  makeDirs(folder_);
  Json record{{"mode", mode_id_}};
  record.update(progress);
  writeFileAtomic(joinPath(folder_, UNFINISHED_FILE), dumpJson(record, 2) + "\n");
}

bool VpcFolderRun::unfinishedRecorded() const { return pathExists(joinPath(folder_, UNFINISHED_FILE)); }

Json VpcFolderRun::unfinishedRecord() const {
  if (!unfinishedRecorded()) return Json::object();
  // A record that does not read says nothing of how far its run got.
  const Json record = Json::parse(readFile(joinPath(folder_, UNFINISHED_FILE)), nullptr, false);
  return record.is_object() ? record : Json::object();
}

void VpcFolderRun::clearUnfinished() const {
  std::filesystem::remove(joinPath(folder_, UNFINISHED_FILE));
  syncFolder(folder_);
  markedUnfinished_ = false;
}

void VpcFolderRun::finish() const {
  // The steps went through, but the signal must not pass unseen.
  if (const int signal = interrupt::received()) interrupted(Interrupted{signal}, true);
  if (!Globals::dry_run && (operation_ == VpcOperation::Run || operation_ == VpcOperation::Revert) &&
      unfinishedRecorded())
    clearUnfinished();
  try {
    const interrupt::WayOut wayOut;  // the last upload goes on after a signal
    upload(true);
  } catch (const std::exception& e) {
    fail(e);
  }
  if (const int signal = interrupt::received()) interrupted(Interrupted{signal}, true);
  closingLook();
  summary("done");
  sendLastLines();
}

void VpcFolderRun::fail(const std::exception& e, const std::function<void()>& undo) const {
  // A bucket that does not exist is a setting to mend: named with it, and
  // nothing is uploaded to it.
  const bool noBucket = missingBucket(e);
  const std::string bucket = textForm(ca_.backup_descriptor().getBucketName());
  // Whatever the error, the rerun goes on from the records, unless the
  // failure names a way on of its own; a lasting one names what to mend
  // first.
  const bool ownWayOn = wayOnNamed_ || dynamic_cast<const NamesItsWayOn*>(&e) != nullptr;
  const std::string mend = ownWayOn ? "" : failure_kind::mendBeforeRerun(e, mendWords());
  const std::string wayOn = ownWayOn ? "" : "; " + mend + "rerun " + rerunCommand() + " to go on";
  const ProcessExit end{1,
                        ownWayOn || !mend.empty() || noBucket ? ProcessExit::WayOn::Mend : ProcessExit::WayOn::Rerun};
  log_.error("  **Error** " + (noBucket ? "the S3 bucket " + bucket +
                                              " (backup.s3_bucket) does not exist: create it, or set backup.s3_bucket "
                                              "(aws.s3.name in a VPC-migration configuration) to a bucket that exists"
                                        : std::string(e.what()) + wayOn));
  // Another run holding what this one needs is an operator's situation, not
  // a fault: its line alone.
  if (!dynamic_cast<const InUseError*>(&e)) writeTrace(e);
  // An unreadable record file must not replace the good one in the S3 copy.
  bool unreadable = dynamic_cast<const UnreadableRecordFile*>(&e) != nullptr;
  // Steps that no longer line up stopped the run before any change: it
  // leaves no unfinished run behind.
  if (markedUnfinished_ && dynamic_cast<const HistoryKindMismatch*>(&e) != nullptr) clearUnfinished();
  if (undo) {
    // What the undo takes out of the current undo history, for the last
    // line: the newest unit may reach back into an earlier run's records.
    Json held = Json::array();
    try {
      beforeUndo_ = recorded();
      auto records = MementoHistory::get_memento();
      for (Json record = records.next(); !record.is_null(); record = records.next()) held.push_back(record);
    } catch (const std::exception&) {
      // A record file that does not read: the undo's own failure names it.
    }
    const auto describeUndone = [&] {
      if (held.empty()) return;
      const std::size_t left = MementoHistory::size();
      for (std::size_t i = held.size(); i > left; --i) {
        const Json& record = held[i - 1];
        try {
          undoneByFailure_.push_back(
              buildMemento(record.value("kind", ""), record.value("attributes", Json::object()))->describe(true));
        } catch (const std::exception&) {
          undoneByFailure_.push_back("undoing " + record.value("kind", std::string("a record")));
        }
      }
    };
    try {
      undo();
      describeUndone();
    } catch (const Interrupted& signal) {
      interrupted(signal);
    } catch (const std::exception& undoError) {
      log_.error(std::string("  **Error** ") + undoError.what());
      writeTrace(undoError);
      try {
        describeUndone();
      } catch (const std::exception&) {
        // The history does not read: the error above names it.
      }
      unreadable |= dynamic_cast<const UnreadableRecordFile*>(&undoError) != nullptr;
    }
  }
  if (unreadable) {
    log_.info("  the S3 copy is left as it is");
  } else if (!noBucket) {
    uploadOnTheWayOut();
  }
  summary("failed");
  if (!unreadable && !noBucket) sendLastLines();
  throw end;
}

namespace {

// The option that asks for `operation` on the command line.
std::string optionOf(VpcOperation operation) {
  switch (operation) {
    case VpcOperation::Revert:
      return " --revert";
    case VpcOperation::Cleanup:
      return " --cleanup";
    case VpcOperation::S3Download:
      return " --s3_download_only";
    default:
      return "";
  }
}

}  // namespace

std::string VpcFolderRun::rerunOptions() const {
  const std::string options = operation_ == VpcOperation::ClearS3 ? " --clear_s3" + optionOf(then_)
                              : Globals::clear_s3                 ? " --clear_s3" + optionOf(operation_)
                                                                  : optionOf(operation_);
  return options + (Globals::dry_run ? " --dry_run" : "");
}

std::string VpcFolderRun::rerunCommand() const { return Globals::trelmarkCommand(rerunOptions()); }

failure_kind::Words VpcFolderRun::mendWords() {
  static const std::string credentials =
      "the AWS credentials (AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY, AWS_PROFILE, or the instance role)";
  if (Globals::walk_vpc.empty())
    return {credentials + ", vpc.region, the endpoint", "vpc.region",
            "controller.controller_user and the password in the variable controller.controller_password_env names",
            "vpc.role_name"};
  return {credentials + ", the region in account_info, the endpoint", "the region in account_info",
          "quillvane.tf_controller_access.username and the password in CONTROLLER_PASSWORD",
          "the role_name in account_info"};
}

void VpcFolderRun::countRecordedAtStart() const {
  try {
    recordedAtStart_ = recorded();
  } catch (const std::exception&) {
    // Said by the summary line.
  }
}

void VpcFolderRun::failOutsideSteps(const std::exception& e) const {
  countRecordedAtStart();
  fail(e);
}

void VpcFolderRun::interruptedOutsideSteps(const Interrupted& signal) const {
  countRecordedAtStart();
  interrupted(signal);
}

void VpcFolderRun::refused(bool forGood) const {
  // Refused before its first change: nothing of what the folder holds was
  // done or undone by this operation. Its line named the fix, if any.
  recordedAtStart_ = recorded();
  summary(operation_ == VpcOperation::ClearS3 ? "refused" : "failed");
  throw ProcessExit{1, forGood ? ProcessExit::WayOn::LeftOut : ProcessExit::WayOn::Mend};
}

void VpcFolderRun::refusedByLook() const {
  if (markedUnfinished_) clearUnfinished();
  refused();
}

void VpcFolderRun::refuseOtherModes() const {
  if (operation_ != VpcOperation::Run && operation_ != VpcOperation::Revert && operation_ != VpcOperation::ClearS3)
    return;
  // Records that name no mode were written before modes were named.
  const auto own = [this](const std::string& by) { return by.empty() || by == mode_id_; };
  bool ownSteps = false;
  for (const auto& held : heldSteps()) {
    const std::string& by = held.mode;
    ownSteps |= own(by);
    if (own(by) || runsAfter(mode_id_, by)) continue;
    log_.error("**Error** " + held.folder + " holds the steps of " + by + "; " + wayPast(folder_, vpc_id_, mode_id_, by));
    refused();
  }
  openCommandHistory();
  const std::string by = CommandHistory::is_command_i_done(0) ? CommandHistory::recordedBy(0) : "";
  if (own(by) || runsAfter(mode_id_, by)) return;
  const std::string history = joinPath(folder_, CommandHistory::FILE_NAME);
  if (!ownSteps) {
    log_.error("**Error** " + history + " holds the NAT gateways " + by + " recorded and no step of " + mode_id_ +
               "; " + wayPast(folder_, vpc_id_, mode_id_, by));
    refused();
  }
  // Steps of its own on another mode's record (as a run of an earlier
  // version took it): its revert and the clear-out of its S3 copy clear
  // them; a run would only take that record again.
  if (operation_ != VpcOperation::Run) return;
  log_.error("**Error** " + history + " holds the NAT gateways " + by + " recorded, not " + mode_id_ +
             "'s; revert the steps of " + mode_id_ + " first: " + Globals::trelmarkCommand(" --revert"));
  refused();
}

void VpcFolderRun::stopped() const {
  uploadOnTheWayOut();
  summary("failed");
  sendLastLines();
}

void VpcFolderRun::interrupted(const Interrupted& signal, bool stepsFinished, const std::string& lastClause) const {
  uploadOnTheWayOut();
  summary("interrupted");
  const bool revert = operation_ == VpcOperation::Revert;
  std::string at = " between steps";
  if (stepsFinished) {
    at = " after its steps had finished";
  } else if (!signal.undoing.empty()) {
    at = " at step " + signal.undoing;
  } else {
    try {
      for (const auto& f : stepFolders()) {
        const PendingStep pending(f);
        // A revert's next undo is the pending step's.
        const std::string step = pending.describe(revert);
        if (!step.empty()) {
          at = " at step " + step + " (named in " + pending.path() + ")";
          break;
        }
      }
    } catch (const std::exception&) {
      at = " at a step boundary";  // the pending-step file does not read
    }
  }
  log_.info("interrupted: " + std::string(revert ? "revert of " : "") + vpc_id_ + escapeControlChars(at) +
            (stepsFinished ? "" : wayOnAfterStop()) + lastClause);
  sendLastLines();
  throw ProcessExit{signal.status()};
}

std::string VpcFolderRun::wayOnAfterStop() const {
  // A run's revert is offered; a clean-up's is refused once it began.
  const bool run = operation_ == VpcOperation::Run;
  if (Globals::walk_vpc.empty()) {
    if (operation_ == VpcOperation::Cleanup) return "; rerun --cleanup to go on";
    if (Globals::clear_s3 || operation_ == VpcOperation::S3Download || operation_ == VpcOperation::ClearS3)
      // A download or a clear-out goes on by itself: the migration's revert
      // is no way on.
      return "; rerun" + rerunOptions() + " to go on";
    return operation_ == VpcOperation::Revert ? "; rerun --revert to go on" : "; rerun to go on, or --revert";
  }
  // Inside a walk each way on takes this VPC alone; the walk's rerun of the
  // VPCs after it follows.
  const std::string dry = Globals::dry_run ? " --dry_run" : "";
  std::string way = "; rerun " + rerunCommand() + " to go on" +
                    (run ? ", or " + Globals::trelmarkCommand(" --revert" + dry) + " to undo it" : "");
  if (!Globals::walk_rest.empty())
    way += "; then " + Globals::trelmarkCommandOn(rerunOptions(), Globals::walk_rest) +
           " for the VPCs the walk did not reach";
  return way;
}

bool cleanupRecordedIn(const std::string& folder, const std::string& mode) {
  const std::string file = joinPath(folder, CLEANUP_DELETED_FILE);
  if (!pathExists(file)) return false;
  const Json records = Json::parse(readFile(file));
  return records.is_array() && std::any_of(records.begin(), records.end(), [&](const Json& e) {
           return e.is_object() && e.value("mode", Json()) == Json(mode);
         });
}

Json vpcNatGateways(const aws::AwsClientPtr& ec2, const std::string& vpc_id) {
  Json privateOnes = Json::array();
  const Json nat_gws = get_existing_exitgates(ec2, nullptr, vpc_id, &privateOnes);
  for (const auto& gw : privateOnes) log().info("  " + exitgate_backup::privateLine(gw));
  std::string road, deletions, releases;
  for (const auto& gw : nat_gws) {
    if (!direct_road::isRoadTemporary(gw, vpc_id)) continue;
    const std::string id = needText(gw, "NatGatewayId");
    road += (road.empty() ? "" : ", ") + direct_road::roadUse(gw, vpc_id) + " (" + id + ")";
    deletions += (deletions.empty() ? "" : "; ") + std::string("aws ec2 delete-nat-gateway --nat-gateway-id ") + id;
    for (const auto& a : gw.value("NatGatewayAddresses", Json::array()))
      if (a.is_object() && a.value("AllocationId", Json()).is_string())
        releases += (releases.empty() ? "" : "; ") + std::string("aws ec2 release-address --allocation-id ") +
                    a["AllocationId"].get<std::string>();
  }
  if (road.empty()) return nat_gws;
  // The commands themselves: rollback's last line names the temporaries, not
  // how to remove them.
  log().error("**Error** " + vpc_id + " holds temporary NAT gateways of the direct road: " + road +
              "; no mode takes them for the VPC's own: finish the road or roll it back (rollback), then, once no "
              "route uses them, delete them (" + deletions + ") and, once they are deleted, release their Elastic "
              "IPs (" + (releases.empty() ? std::string("those rollback's last line names") : releases) +
              "), and run again");
  throw RunRefused{};
}

Json vpcNatGateways(const VpcFolderRun& run, const aws::AwsClientPtr& ec2) {
  try {
    return vpcNatGateways(ec2, run.vpcId());
  } catch (const RunRefused&) {
    run.refused();
  }
}

std::function<void(std::size_t found)> tooFewOnConsole(const std::string& vpc, const std::string& nothingTo,
                                                       const std::string& oneLine) {
  return [vpc, nothingTo, oneLine](std::size_t found) {
    if (found == 0) {
      std::cout << "**Error** cleanup has been done, rollback is not allowed!" << std::endl;
      std::cout << "**Error** no NAT gateway in " << vpc << ": nothing to " << nothingTo << std::endl;
    } else {
      std::cout << oneLine << std::endl;
    }
  };
}

bool discoverOnce(const SettingsBridge& ca, const aws::AwsClientPtr& ec2, const aws::AwsClientPtr& cw,
                  const Discovery& discovery) {
  const std::string vpc_id = ca.text("vpc_id");
  CommandHistory::init(discovery.folder, vpc_id, BACKUP_LAYOUT_VERSION);
  // Also on a rerun: a road's temporary in a recorded subnet is no NAT
  // gateway a step may take.
  const Json nat_gws = vpcNatGateways(ec2, vpc_id);
  if (CommandHistory::is_command_i_done(0)) return false;
  // Refused before the first change: no tag, no backup, no record.
  if (nat_gws.size() < 2) {
    if (discovery.tooFew) discovery.tooFew(nat_gws.size());
    throw RunRefused{true};
  }
  std::vector<ExitGateInfo> infos;
  if (!discovery.sized) {
    infos = extract_exitgate_infos(ec2, nat_gws);
    if (discovery.check) discovery.check(infos);
  }
  const auto size = [&] {
    DetermineGwSizeCmd sizing(ec2, cw, numOfSpoke(ca.get("hs_mode").get<long long>(), nat_gws.size()), nat_gws);
    sizing.execute();
    infos = sizing.getExitGateInfo().value_or(std::vector<ExitGateInfo>{});
  };
  // Sizing only reads: done first where the look needs the records.
  if (discovery.sized && discovery.lookFirst) size();
  if (discovery.lookFirst) discovery.lookFirst(infos);
  std::vector<std::string> ids;
  for (const auto& gw : nat_gws) ids.push_back(needText(gw, "NatGatewayId"));
  way_book::backupAllRtbs(ec2, discovery.folder, vpc_id, discovery.tag_way_book, ids, "", BACKUP_LAYOUT_VERSION);
  if (discovery.afterBackup) discovery.afterBackup();
  if (discovery.sized && !discovery.lookFirst) size();
  if (infos.size() < 2) throw std::logic_error("the discovery of " + vpc_id + " found fewer than two NAT gateways");
  if (!discovery.banner.empty()) Common::logOperation(discovery.banner + Globals::dryRunMark());
  CommandHistory::log_discover_exitgate_cmd(infos, discovery.recordedBy);
  return true;
}

bool discoverOnce(const VpcFolderRun& run, const aws::AwsClientPtr& ec2, const aws::AwsClientPtr& cw,
                  const Discovery& discovery) {
  try {
    return discoverOnce(run.ca(), ec2, cw, discovery);
  } catch (const RunRefused& refusal) {
    run.refused(refusal.forGood);
  }
}

void dropDiscoveryRecord(const VpcFolderRun& run) {
  if (Globals::dry_run) return;
  run.openCommandHistory();
  if (!CommandHistory::is_command_i_done(0)) return;
  const std::string by = CommandHistory::recordedBy(0);
  if (!by.empty() && by != run.modeId()) return;
  const std::string folder = run.folder();
  const std::string history = joinPath(folder, CommandHistory::FILE_NAME);
  for (const auto& held : run.heldSteps()) {
    // Steps of its own, or of no named mode, may still need it.
    if (by.empty() || held.mode.empty() || held.mode == run.modeId()) return;
    if (!runsAfter(held.mode, by)) continue;
    run.log().info("  " + history + " stays: the steps of " + held.mode + " in " + held.folder +
                   " run on it; once they are reverted (" + revertCommand(held.mode) +
                   "), this --revert removes it");
    return;
  }
  run.log().info("- Remove the discovery record " + history +
                 " and its route-table backups: the next run discovers the VPC as it is then");
  {
    // The record and its backups leave the S3 copy in one upload.
    RecordWrites::Held held;
    CommandHistory::pop();
    if (!CommandHistory::is_command_i_done(0)) std::filesystem::remove(joinPath(folder, CommandHistory::FILE_NAME));
    // The backups of the discovery lie in rt/ itself; a step's snapshot has
    // a folder of its own there, which its record removes.
    const std::filesystem::path rt = joinPath(folder, "rt");
    std::error_code ec;
    if (std::filesystem::symlink_status(rt, ec).type() == std::filesystem::file_type::directory) {
      for (const auto& entry : std::filesystem::directory_iterator(rt))
        if (entry.symlink_status().type() == std::filesystem::file_type::regular) std::filesystem::remove(entry.path());
      if (std::filesystem::is_empty(rt))
        std::filesystem::remove(rt);
      else
        syncFolder(rt.string());
    }
    syncFolder(folder);
  }
  run.openCommandHistory();
  RecordWrites::changed();
}

StepsEnd runSteps(const VpcFolderRun& run, OnFailure policy, const std::function<StepsEnd()>& steps,
                  const std::function<void()>& undoUnit, const std::function<void()>& look) {
  const std::size_t before = run.recorded();
  const std::function<void()> undo = undoUnit ? undoUnit : [&run] { undoNewestUnit(PendingStep(run.folder())); };
  StepsEnd end = StepsEnd::Done;
  // A failure of the look comes before any step of this run: no unit is this run's to undo.
  bool looking = true;
  try {
    run.endRecordedSteps();
    if (look) look();
    looking = false;
    end = steps();
  } catch (const Interrupted& signal) {
    run.interrupted(signal);
  } catch (const RunRefused&) {
    if (looking) run.refusedByLook();
    run.refused();
  } catch (const ProcessExit& exit) {
    run.stopped();
    // Its own line said why, and the fix where there is one.
    throw ProcessExit{exit.status, exit.status == 0 ? exit.way : ProcessExit::WayOn::Mend};
  } catch (const HistoryKindMismatch& e) {
    run.fail(e);
  } catch (const QuillvaneRollbackException& e) {
    run.fail(e, looking || policy == OnFailure::KeepRecords ? nullptr : undo);
  } catch (const std::exception& e) {
    const bool refusedStep =
        dynamic_cast<const StepRefused*>(&e) != nullptr || dynamic_cast<const gates::Refused*>(&e) != nullptr;
    run.fail(e, !looking && !refusedStep && policy == OnFailure::UndoUnitOnAnyError ? undo : nullptr);
  }
  if (end == StepsEnd::NothingLeft || (end == StepsEnd::Done && before > 0 && run.recorded() == before))
    run.log().info("nothing left to do for " + run.vpcId() + ": every step is recorded");
  if (end == StepsEnd::Stopped) run.stoppedAtCount();
  run.finish();
  return end;
}

namespace {

// The key of the configuration's tag_way_book, the tag a run puts on the
// route tables it backs up; "" when it names none.
std::string runTagKey(const VpcFolderRun& run) {
  if (!run.ca().has("tag_way_book")) return "";
  const Json& tag = run.ca().get("tag_way_book");
  if (!tag.is_object() || !tag.value("key", Json()).is_string() || !tag.value("value", Json()).is_string()) return "";
  return tag["key"].get<std::string>();
}

// The route tables of the VPC that carry that tag.
Json taggedTables(const VpcFolderRun& run) {
  const std::string key = runTagKey(run);
  if (key.empty()) return Json::array();
  const Json filters =
      Json::array({Json{{"Name", "vpc-id"}, {"Values", Json::array({run.vpcId()})}},
                   Json{{"Name", "tag:" + key}, {"Values", Json::array({run.ca().get("tag_way_book")["value"]})}}});
  return cloud_login::currentEc2Client()->paginate("DescribeRouteTables", Json{{"Filters", filters}}, "RouteTables");
}

// The route tables of the VPC that carry the run's tag: a revert leaves it
// (it marks what the tool touched), and its last line says so.
std::string taggedTablesClause(const VpcFolderRun& run) {
  std::vector<std::string> ids;
  for (const auto& t : taggedTables(run)) ids.push_back(needText(t, "RouteTableId"));
  if (ids.empty()) return "";
  return "; route table" + std::string(ids.size() == 1 ? " " : "s ") + joined(ids) + " keep" +
         (ids.size() == 1 ? "s" : "") + " the tag " + runTagKey(run) + " that the run put on " +
         (ids.size() == 1 ? "it" : "them");
}

}  // namespace

std::string recordsElsewhere(const VpcFolderRun& run) {
  const BackupDescriptor& backup = run.ca().backup_descriptor();
  const std::string copy = backup.getBucketName().is_null()
                               ? "no S3 copy"
                               : "its S3 copy s3://" + textForm(backup.getBucketName()) + "/" + backup.getRelativePath();
  return "the records of that run are not in " + run.folder() + " (" + copy +
         "): they may be under another backup.exitgate_backup_dir, backup.backup_folder or backup.s3_bucket; set "
         "those as that run had them";
}

namespace {

// Whether a backup of `route`'s table holds it: the same destination to the
// same NAT gateway.
bool heldBeforeRun(const std::vector<Json>& backups, const what_stands::RouteOnNothing& route) {
  for (const auto& t : backups) {
    if (t.value("RouteTableId", "") != route.table) continue;
    for (const auto& r : t.value("Routes", Json::array())) {
      if (r.value("NatGatewayId", "") != route.nat) continue;
      for (const char* member : {"DestinationCidrBlock", "DestinationIpv6CidrBlock", "DestinationPrefixListId"})
        if (r.value(member, "") == route.destination) return true;
    }
  }
  return false;
}

// The NAT gateways of the VPC that show a run's moves, for a revert that
// finds no record: deleted ones that no route uses, with none standing or
// pending in their subnets (a run's deletion after its routes moved; a revert
// re-creates each in its subnet, and a hand deletion leaves its routes on
// it), and, beside tables that carry the run's tag (`tagged`), available ones
// that no route uses (merged away; a revert moves their routes back).
std::vector<std::string> natGatewaysMovedOff(const VpcFolderRun& run, bool tagged) {
  const aws::AwsClientPtr ec2 = cloud_login::currentEc2Client();
  const Json listing = what_stands::natListing(ec2, run.vpcId());
  std::set<std::string> routed;
  for (const auto& t : direct_road::vpcRouteTables(ec2, run.vpcId()))
    for (const auto& r : t.value("Routes", Json::array()))
      if (r.value("NatGatewayId", Json()).is_string()) routed.insert(r["NatGatewayId"].get<std::string>());
  const auto state = [](const Json& g) { return g.value("State", std::string()); };
  const auto standsIn = [&](const std::string& subnet) {
    return std::any_of(listing.begin(), listing.end(), [&](const Json& g) {
      return g.value("SubnetId", std::string()) == subnet && (state(g) == "available" || state(g) == "pending");
    });
  };
  std::vector<std::string> deleted, idle;
  for (const auto& g : listing) {
    const std::string id = g.value("NatGatewayId", std::string());
    if (id.empty() || routed.count(id) || g.value("ConnectivityType", std::string("public")) != "public") continue;
    if ((state(g) == "deleted" || state(g) == "deleting") && !standsIn(g.value("SubnetId", std::string())))
      deleted.push_back(id);
    else if (tagged && state(g) == "available")
      idle.push_back(id);
  }
  std::vector<std::string> out;
  if (!deleted.empty())
    out.push_back("NAT gateway" + std::string(deleted.size() == 1 ? " " : "s ") + joined(deleted) + " of it " +
                  (deleted.size() == 1 ? "was" : "were") + " deleted with no route left on " +
                  (deleted.size() == 1 ? "it" : "them") + ", and no NAT gateway stands in " +
                  (deleted.size() == 1 ? "its subnet" : "their subnets"));
  if (!idle.empty())
    out.push_back("NAT gateway" + std::string(idle.size() == 1 ? " " : "s ") + joined(idle) + " stand" +
                  (idle.size() == 1 ? "s" : "") + " with no route on " + (idle.size() == 1 ? "it" : "them") +
                  " beside route tables that carry the tag " + runTagKey(run) + " of a run");
  return out;
}

// A revert that finds no record of its run where the VPC shows one: the
// spoke gateways of the configuration's set standing in the VPC (where the
// revert logs in to the controller), tables that carry the run's tag and
// route to a NAT gateway that does not stand (a revert puts every table back
// on one that stands, and keeps the tag), or NAT gateways whose routes a run
// moved off (natGatewaysMovedOff). Named, with where the records may be,
// then RunRefused: "revert done" would read as the VPC put back.
void refuseMigratedWithoutRecord(const VpcFolderRun& run) {
  std::vector<std::string> what;
  const std::string name =
      run.ca().has("spoke_gw_name") && run.ca().get("spoke_gw_name").is_string() ? run.ca().text("spoke_gw_name") : "";
  if (!Globals::CID.empty() && !name.empty()) {
    const std::vector<std::string> spokes = setGatewaysStandingIn(name, run.vpcId());
    if (!spokes.empty())
      what.push_back("the spoke gateways of " + name + " stand in it (" + joined(spokes) + ")");
  }
  const Json tagged = taggedTables(run);
  if (!tagged.empty()) {
    const aws::AwsClientPtr ec2 = cloud_login::currentEc2Client();
    std::vector<std::string> ids;
    // A route the folder's backups show the table held before a run (an old
    // blackhole) is none of a run's doing.
    const std::vector<Json> backups = way_book::backedUpTables(run.folder());
    for (const auto& r : what_stands::routesOnNothing(tagged, what_stands::natListing(ec2, run.vpcId())))
      if (!heldBeforeRun(backups, r) && std::find(ids.begin(), ids.end(), r.table) == ids.end()) ids.push_back(r.table);
    if (!ids.empty())
      what.push_back("route table" + std::string(ids.size() == 1 ? " " : "s ") + joined(ids) + " carr" +
                     (ids.size() == 1 ? "ies" : "y") + " the tag " + runTagKey(run) +
                     " of a run and route to a NAT gateway that does not stand");
  }
  for (auto& moved : natGatewaysMovedOff(run, !tagged.empty())) what.push_back(std::move(moved));
  if (what.empty()) return;
  run.log().error("**Error** " + run.vpcId() + " does not stand as before a run: " + joined(what, "; ") + "; " +
                  recordsElsewhere(run) + ", then revert: " + Globals::trelmarkCommand(" --revert"));
  throw RunRefused{};
}

// Where each NAT gateway that the discovery records of the folder and of its
// step folders name stood, read before the undo drops them: the last line
// names it with a table whose route still points at it.
std::map<std::string, what_stands::NatWanted> recordedNatPlaces(const VpcFolderRun& run) {
  std::map<std::string, what_stands::NatWanted> out;
  std::vector<std::string> folders{run.folder()};
  for (const auto& held : run.heldSteps()) folders.push_back(held.folder);
  for (const auto& folder : folders) {
    if (!pathExists(joinPath(folder, CommandHistory::FILE_NAME))) continue;
    try {
      CommandHistory::init(folder, run.vpcId(), BACKUP_LAYOUT_VERSION);
      if (!CommandHistory::is_command_i_done(0)) continue;
      for (const auto& r : CommandHistory::get_discovered_exitgates()) {
        const auto text = [&r](const char* key) {
          return r.value(key, Json()).is_string() ? r[key].get<std::string>() : std::string();
        };
        if (!text("nat_gw_id").empty()) out.emplace(text("nat_gw_id"), what_stands::NatWanted{text("nat_gw_id"), text("subnet_id"), text("eip")});
      }
    } catch (const std::exception&) {
      // A record that does not read is the undo's to name; the line names
      // the route without the place.
    }
  }
  run.openCommandHistory();
  return out;
}

// The ids of the VPC's NAT gateways in every state.
std::set<std::string> natIds(const Json& listing) {
  std::set<std::string> out;
  for (const auto& g : listing)
    if (g.value("NatGatewayId", Json()).is_string()) out.insert(g["NatGatewayId"].get<std::string>());
  return out;
}

}  // namespace

std::set<std::string> deletedByTheRun(const VpcFolderRun& run) {
  std::set<std::string> out;
  const auto add = [&out](const Json& record) {
    if (!record.is_object()) return;
    const std::string kind = record.value("kind", "");
    if (kind != ExitGateDeleteMemento::KIND && kind != ExitGateDeleteV2Memento::KIND) return;
    const Json id = record.value("attributes", Json::object()).value("nat_gw_id", Json());
    if (id.is_string()) out.insert(id.get<std::string>());
  };
  const std::string current = MementoHistory::currentFolder();
  for (const auto& held : run.heldSteps()) {
    MementoHistory::init(held.folder);
    add(PendingStep(held.folder).unrecorded());
    auto records = MementoHistory::get_memento();
    for (Json record = records.next(); !record.is_null(); record = records.next()) add(record);
  }
  if (!current.empty()) MementoHistory::init(current);
  const std::string cleanup = joinPath(run.folder(), CLEANUP_DELETED_FILE);
  if (pathExists(cleanup))
    for (const auto& e : Json::parse(readFile(cleanup)))
      if (e.is_object() && e.value("nat_gw_id", Json()).is_string()) out.insert(e["nat_gw_id"].get<std::string>());
  return out;
}

namespace {

// The clause of a revert that stopped part-way (a failure, a signal): a
// table on a NAT gateway that its records still re-create is named with the
// revert, which re-creates it on its subnet and address and puts the route
// back (by hand, the address is still held by what the revert takes down
// first, or by its own re-creation still pending); the others as any last
// line names them.
std::string onNothingOfStoppedRevert(const VpcFolderRun& run,
                                     const std::map<std::string, what_stands::NatWanted>& places) {
  const aws::AwsClientPtr ec2 = cloud_login::currentEc2Client();
  const Json listing = what_stands::natListing(ec2, run.vpcId());
  const std::set<std::string> again = deletedByTheRun(run);
  std::string out;
  for (auto& r : what_stands::routesOnNothing(direct_road::vpcRouteTables(ec2, run.vpcId()), listing)) {
    if (r.pending || !again.count(r.nat)) {
      out += what_stands::onNothingClause({r}, places, listing);
      continue;
    }
    const auto it = places.find(r.nat);
    const std::string where = it == places.end() || it->second.subnet.empty()
                                  ? ""
                                  : " in " + it->second.subnet + (it->second.ip.empty() ? "" : " on " + it->second.ip);
    out += "; route table " + r.table + (r.tableName.empty() ? "" : " (" + r.tableName + ")") + " routes " +
           r.destination + " to NAT gateway " + r.nat + ", which does not stand: the revert re-creates it" + where +
           " and puts the route back when run again (--revert)";
  }
  return out;
}

}  // namespace

std::string tablesOnNothingClause(const aws::AwsClientPtr& ec2, const std::string& vpc,
                                  const std::set<std::string>& leftOut,
                                  const std::map<std::string, what_stands::NatWanted>& recorded,
                                  const Json& natListing) {
  const Json read = natListing.is_null() ? what_stands::natListing(ec2, vpc) : Json();
  const Json& listing = natListing.is_null() ? read : natListing;
  std::vector<what_stands::RouteOnNothing> routes;
  for (auto& r : what_stands::routesOnNothing(direct_road::vpcRouteTables(ec2, vpc), listing))
    if (!leftOut.count(r.nat)) routes.push_back(std::move(r));
  return what_stands::onNothingClause(routes, recorded, listing);
}

std::string tablesOnNothingOfLastLine(const aws::AwsClientPtr& ec2, const std::string& vpc,
                                     const std::set<std::string>& leftOut,
                                     const std::map<std::string, what_stands::NatWanted>& recorded) {
  try {
    // Also on the way out after a signal, bounded as the last upload is.
    const interrupt::WayOut wayOut;
    return tablesOnNothingClause(ec2 ? ec2 : cloud_login::currentEc2Client(), vpc, leftOut, recorded);
  } catch (const std::exception& e) {
    // Never read as "none": the line says the look did not see.
    return "; the route tables were not looked at for a NAT gateway that does not stand (" +
           escapeControlChars(e.what()) + ")";
  }
}

std::string VpcFolderRun::tablesOnNothing() const {
  if (operation_ != VpcOperation::Run || !mirrored_ || Globals::dry_run) return "";
  return tablesOnNothingOfLastLine(nullptr, vpc_id_, deletedByTheRun(*this), recordedNatPlaces(*this));
}

namespace {

// The closing look found a table whose egress nothing carries.
class NotCarried : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace

void VpcFolderRun::closingLook() const {
  // A dry run looks at what stands with what it passed over taken as done
  // (gates::notCarried): it ends as its command would.
  if (operation_ != VpcOperation::Run && operation_ != VpcOperation::Revert && operation_ != VpcOperation::Cleanup)
    return;
  // An operation that never reached AWS (a clean-up of a mode that has none)
  // changed nothing there and leaves what stood.
  if (!Globals::aws_client_manager) return;
  std::string line;
  try {
    const interrupt::WayOut wayOut;
    std::set<std::string> concerned = concerned_;
    for (const auto& id : deletedByTheRun(*this)) concerned.insert(id);
    for (const auto& [id, place] : recordedNatPlaces(*this)) concerned.insert(id);
    if (concerned.empty() && Globals::dry_run_would.natDeleted.empty()) return;
    line = gates::closingLook(cloud_login::currentEc2Client(), vpc_id_, concerned, gates::modeGateways(ca_, vpc_id_));
  } catch (const std::exception& e) {
    fail(std::runtime_error("the closing look at what carries the egress of " + vpc_id_ + " failed (" + e.what() +
                            ")"));
  }
  if (!line.empty()) fail(NotCarried(line));
}

void revertFolder(const VpcFolderRun& run, bool recordedElse, const std::function<void()>& undo) {
  const bool recorded = recordedElse || run.holdsRecords();
  if (!recorded) {
    run.log().info("nothing to revert for " + run.vpcId() + ": no recorded step");
  }
  std::vector<Json> backedUp;
  std::map<std::string, what_stands::NatWanted> places;
  // Every table of the VPC left on a NAT gateway that does not stand,
  // whether or not the run changed it: the way back is the operator's. At
  // the end of a revert that stopped part-way, a look that fails says
  // nothing rather than "none".
  const auto onNothingAfterStop = [&]() -> std::string {
    if (Globals::dry_run || (backedUp.empty() && places.empty())) return "";
    try {
      const interrupt::WayOut wayOut;
      return onNothingOfStoppedRevert(run, places);
    } catch (const std::exception& e) {
      run.log().warning("  **Alert** no look at the route tables left on nothing: " + std::string(e.what()));
      return "";
    }
  };
  // Once the undo went through, a signal stops only the looks of the last
  // line: the revert's steps had finished.
  bool undone = false;
  try {
    if (!recorded) refuseMigratedWithoutRecord(run);
    requireDeletionBackups(run);
    const RevertedAddresses addresses = checkRevertedAddresses(run);
    if (recorded) backedUp = way_book::backedUpTables(run.folder());
    std::set<std::string> routed, before;
    if (recorded) places = recordedNatPlaces(run);
    for (const auto& [id, place] : places) run.concerns({id});
    if (!backedUp.empty()) {
      const aws::AwsClientPtr ec2 = cloud_login::currentEc2Client();
      run.clauseAtEnd(gone_tables::lastLineClause(way_book::lookForGoneTables(ec2, run.vpcId(), backedUp)));
      routed = way_book::routedNatGateways(ec2, run.vpcId());
      before = natIds(what_stands::natListing(ec2, run.vpcId()));
    }
    undo();
    undone = true;
    run.clauseAtEnd(releasedSinceRun(run, addresses));
    if (!Globals::dry_run && (!backedUp.empty() || !places.empty())) {
      const aws::AwsClientPtr ec2 = cloud_login::currentEc2Client();
      const Json listing = what_stands::natListing(ec2, run.vpcId());
      if (!backedUp.empty()) {
        // One the undo re-created counts as routed before: no route may use
        // it once a backed-up table is gone.
        for (const auto& id : natIds(listing))
          if (!before.count(id)) routed.insert(id);
        run.clauseAtEnd(way_book::leftWithoutRoutes(ec2, run.vpcId(), routed));
      }
      run.clauseAtEnd(tablesOnNothingClause(ec2, run.vpcId(), {}, places, listing));
    }
    // The run tagged the tables it backed up.
    if (!backedUp.empty() && !run.holdsRecords()) run.clauseAtEnd(taggedTablesClause(run));
  } catch (const Interrupted& signal) {
    run.interrupted(signal, undone, onNothingAfterStop());
  } catch (const RunRefused&) {
    run.refused();
  } catch (const ProcessExit& exit) {
    run.stopped();
    // Its own line said why, and the fix where there is one.
    throw ProcessExit{exit.status, exit.status == 0 ? exit.way : ProcessExit::WayOn::Mend};
  } catch (const std::exception& e) {
    run.clauseAtEnd(onNothingAfterStop());
    run.fail(e);
  }
  run.finish();
}

void undoFolder(const std::string& folder) {
  MementoHistory::init(folder);
  PendingStep(folder).undo();
  while (!MementoHistory::isEmpty()) MementoHistory::restoreLast();
}

int numOfSpoke(long long hs_mode, std::size_t nat_gateways) {
  const auto count = static_cast<int>(nat_gateways);
  if (hs_mode == 2) return count;
  return Globals::HS_LIMIT < count ? Globals::HS_LIMIT : count;
}

RecordStep recordStep(logging::Logger& log, long long hs_mode, std::size_t i) {
  if (hs_mode == 1 && i > 1) return RecordStep::Skip;
  if (Globals::cmdcnt >= 0 && static_cast<long long>(i) >= Globals::cmdcnt) {
    log.info("- Terminate with command count " + std::to_string(Globals::cmdcnt));
    return RecordStep::Stop;
  }
  return RecordStep::Take;
}

OrderedMap<std::vector<size_t>> zoneGroups(const Json& records) {
  OrderedMap<std::vector<size_t>> zones;
  for (size_t i = 0; i < records.size(); ++i) {
    const std::string az = needText(records[i], "az");
    if (!zones.contains(az)) zones.insert_or_assign(az, {});
    zones.find(az)->push_back(i);
  }
  return zones;
}

double bpsOf(const Json& record) {
  const Json& bps = need(record, "bps");
  if (!bps.is_number()) throw TypeError("'bps' must be a number, got " + pyRepr(bps));
  return bps.get<double>();
}

void writeTrace(const std::exception& e) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status),
                                              std::free);
  // No frames to show: a "Traceback" header would stand over nothing.
  std::cerr << (status == 0 && name ? name.get() : typeid(e).name()) << ": " << e.what() << std::endl;
}

void undoNewestUnit(const PendingStep& pending) {
  pending.undo();
  while (!MementoHistory::isEmpty()) {
    if (MementoHistory::restoreLast()) break;
  }
}

namespace {

// One step under its pending-step record; `record` puts the memento the step
// returns into the undo history.
void runRecordedAs(const PendingStep& pending, const MementoPtr& undo, const std::function<MementoPtr()>& step,
                   const std::function<void(const MementoPtr&)>& record) {
  interrupt::check();
  pending.begin(undo);
  const MementoPtr done = step();
  {
    // The record and the cleared pending step go up as one upload.
    RecordWrites::Held held;
    record(done);
    pending.end();
  }
  RecordWrites::changed();
}

// createSpokeRecorded with the way its record is kept.
Json createSpokeAs(const PendingStep& pending, HsSpokeCmd& cmd, const std::string& subnet_cidr, const OptText& eip,
                   const OptText& gw_size, const OptText& tag, const std::function<void(const MementoPtr&)>& record) {
  if (!cmd.spoke_gw_name) throw std::invalid_argument("a spoke gateway step needs the set's name");
  const auto undo =
      std::make_shared<HsSpokeCreatePendingMemento>(*cmd.spoke_gw_name, subnet_cidr, cmd.vpc_id.value_or(""), eip);
  const Json left = Globals::dry_run ? Json() : pending.unrecorded();
  const Json stored = left.is_object() ? left.value("attributes", Json()) : Json();
  Json asked = undo->toDict();
  // A record written before the step's address was kept matches without it,
  // and finds its gateway by the subnet alone.
  const bool addressKept = stored.is_object() && stored.contains("eip");
  if (!addressKept) asked.erase("eip");
  if (left.is_object() && left.value("kind", "") == undo->kind() && stored == asked) {
    const Json found =
        HsSpokeCreatePendingMemento(undo->spoke_gw_name, subnet_cidr, undo->vpc_id, addressKept ? eip : std::nullopt)
            .leftGateway();
    if (!found.is_null()) {
      auto memento = cmd._saveMememto(found);
      runRecordedAs(pending, undo, [&] { return memento; }, record);
      return memento->getSpokeInfo();
    }
  }
  Json spoke_info;
  runRecordedAs(
      pending, undo,
      [&]() -> MementoPtr {
        auto memento = cmd.create(subnet_cidr, eip, gw_size, std::nullopt, tag);
        spoke_info = memento->getSpokeInfo();
        return memento;
      },
      record);
  return spoke_info;
}

}  // namespace

void runRecorded(const PendingStep& pending, const MementoPtr& undo, const std::function<MementoPtr()>& step,
                 bool markBegin) {
  runRecordedAs(pending, undo, step, [markBegin](const MementoPtr& done) { MementoHistory::append(done, markBegin); });
}

Json createSpokeRecorded(const PendingStep& pending, HsSpokeCmd& cmd, const std::string& subnet_cidr,
                         const OptText& eip, const OptText& gw_size, const OptText& tag, bool markBegin) {
  return createSpokeAs(pending, cmd, subnet_cidr, eip, gw_size, tag,
                       [markBegin](const MementoPtr& done) { MementoHistory::append(done, markBegin); });
}

Json deploySpokeAgain(const PendingStep& pending, HsSpokeCmd& cmd, const std::string& subnet_cidr, const OptText& eip,
                      const OptText& gw_size, const OptText& tag, std::size_t index) {
  return createSpokeAs(pending, cmd, subnet_cidr, eip, gw_size, tag,
                       [index](const MementoPtr& done) { MementoHistory::replaceAt(index, done); });
}

bool recordedAsCreated(const std::string& folder, const std::string& name, const std::string& vpc) {
  MementoHistory::init(folder);
  auto records = MementoHistory::get_memento();
  for (Json record = records.next(); !record.is_null(); record = records.next()) {
    if (record.value("kind", "") != HsSpokeCreateMemento::KIND) continue;
    if (spokeGatewayOf(*buildMemento(HsSpokeCreateMemento::KIND, need(record, "attributes"))) == name) return true;
  }
  const Json step = PendingStep(folder).unrecorded();
  if (!step.is_object() || step.value("kind", "") != HsSpokeCreatePendingMemento::KIND) return false;
  const auto pending = std::static_pointer_cast<HsSpokeCreatePendingMemento>(
      buildMemento(HsSpokeCreatePendingMemento::KIND, need(step, "attributes")));
  // The folder is this VPC's: a record written before the VPC was kept is read as of it.
  const Json found =
      HsSpokeCreatePendingMemento(pending->spoke_gw_name, pending->subnet_cidr, vpc, pending->eip).leftGateway();
  return found.is_object() && found.value("gw_name", Json()) == Json(name);
}

}  // namespace trelmark
