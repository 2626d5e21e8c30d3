#pragma once
// Step history of a backup folder, with which the modes resume and revert:
//  - CommandHistory: numbered commands in "history.json"; command 0 is the
//    discovered NAT-gateway list.
//  - MementoHistory: the stack of undo mementos in "memento.json", each
//    record with the mark that opens an undo unit.
// Both are class-level with one current folder each. Outside a dry run every
// change is on disk (written atomically) when the call returns; in a dry run
// changes stay in memory for the rest of the process, for dry runs only: a
// real run (the flag cleared) never sees them, never writes them and never
// skips a step that only a dry run recorded. Each change on disk is announced
// through RecordWrites (package/record_writes.h) once the state holds it.
#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "package/backup_layout.h"
#include "package/exceptions.h"
#include "package/json.h"
#include "package/memento.h"

namespace trelmark {

class CommandHistory {
 public:
  static constexpr const char* FILE_NAME = "history.json";

  // Makes `folder` current and loads its file; no file means no command.
  // A file that cannot be parsed is an error (never read as empty, which
  // would redo steps that were done).
  static void init(const std::string& folder, const std::string& vpc_id,
                   const std::string& version = BACKUP_LAYOUT_VERSION);
  static bool is_command_i_done(int i);

  // Stores the records as command 0 (replacing an earlier command 0), one
  // record per entry in order, with the keys nat_gw_id, subnet_id, eip,
  // subnet_cidr, size, initial_size, bps, az, target_spoke (in that order;
  // each is required). Creates the folder when missing. recorded_by, when
  // not empty, names the mode that wrote the command (see recordedBy).
  static void log_discover_exitgate_cmd(const Json& records, const std::string& recorded_by = "");

  // The same for a list of NAT-gateway records (objects or pointers) that
  // offer toHistoryRecord().
  template <class T>
  requires(!std::is_same_v<T, Json>) static void log_discover_exitgate_cmd(const std::vector<T>& infos,
                                                                           const std::string& recorded_by = "") {
    Json records = Json::array();
    for (const auto& info : infos) {
      if constexpr (requires { info->toHistoryRecord(); })
        records.push_back(info->toHistoryRecord());
      else
        records.push_back(info.toHistoryRecord());
    }
    log_discover_exitgate_cmd(records, recorded_by);
  }

  // The mode named when command i was stored; "" when none was named or
  // there is no command i.
  static std::string recordedBy(int i);

  // Command 0's records in order (an empty list when there is none); a copy,
  // so changes by the caller are not written back.
  static Json get_discovered_exitgates();

  // Removes the newest command; nothing to do on an empty history.
  static void pop();

  // The current folder ("" before init).
  static const std::string& currentFolder();
  static void resetForTests();
};

// A record file of a VPC folder (history.json, memento.json,
// pending_step.json) that cannot be read: what() names the file, says why and
// what to do. A run that fails on one leaves the S3 copy as it is, so that the
// copy can put the file back.
class UnreadableRecordFile : public std::runtime_error, public NamesItsWayOn {
 public:
  using std::runtime_error::runtime_error;
};

// What a record file holds, and what to do when no good S3 copy of it is
// left; both go into the message of an unreadable file.
struct RecordFileRole {
  const char* holds;
  const char* withoutCopy;
};

// Parses a record file; a file that is no JSON, or that `check` finds
// malformed (by returning why, "" when sound), is an UnreadableRecordFile.
Json readRecordFile(const std::string& path, const RecordFileRole& role,
                    const std::function<std::string(const Json&)>& check);

// The next stored record is not the step's: of another kind, or of its kind
// for something else (another NAT gateway, another snapshot). Its text asks
// for a revert first.
class HistoryKindMismatch : public std::runtime_error, public NamesItsWayOn {
 public:
  using std::runtime_error::runtime_error;
};

class MementoHistory {
 public:
  static constexpr const char* FILE_NAME = "memento.json";

  // Yields the raw records stored when it was made, oldest first, then null
  // for ever. A raw record holds "kind", "attributes" (the memento's toDict)
  // and "MarkBegin".
  class RecordIterator {
   public:
    explicit RecordIterator(Json records) : records_(std::move(records)) {}
    Json next();
    Json operator()() { return next(); }

   private:
    Json records_;
    std::size_t pos_ = 0;
  };

  // Where a resumed run stands in the records stored when it was made: each
  // step, in the order the mode runs them, asks for its record by the kind it
  // records and what it acts on (Memento::subject). A record of another kind,
  // or for something else, means the steps have shifted (other settings,
  // command count or discovery than the recorded run): HistoryKindMismatch,
  // rather than skip or misread a step.
  class ResumeCursor {
   public:
    explicit ResumeCursor(Json records) : records_(std::move(records)) {}
    // The step's record when it is done, null when it is due (no record is
    // left; every later step is due too). A null subject checks the kind only.
    Json next(const std::string& kind, const Json& subject = nullptr);
    // True when the step has no record yet.
    bool due(const std::string& kind, const Json& subject = nullptr) { return next(kind, subject).is_null(); }

   private:
    RecordIterator records_;
    std::size_t pos_ = 0;
  };

  // Makes `folder` current and loads its file; no file means an empty stack.
  // Folder texts that the stored mementos hold are rebased when the file was
  // written for the same tree at another place (another machine, another
  // base folder), so a revert from the S3 mirror finds its backups.
  // recorded_by, when not empty, names the mode whose steps the folder is
  // opened for: the next write records it, unless the file already names the
  // mode of the steps it holds.
  static void init(const std::string& folder, const std::string& recorded_by = "");

  // Stores the memento's kind, its toDict and the mark as the newest record.
  // Creates the folder when missing.
  static void append(const MementoPtr& memento, bool MarkBegin = false);

  // Puts the memento in place of the newest record, keeping its mark, in one
  // write: a command that records its progress in one memento never has a
  // moment when the history holds neither the old nor the new form.
  // Throws on an empty stack.
  static void replaceLast(const MementoPtr& memento);
  // The same for the record at `index` (0 the oldest): a gateway deployed
  // again in place of a recorded one that is gone.
  static void replaceAt(std::size_t index, const MementoPtr& memento);

  static bool isEmpty();
  // The number of records.
  static std::size_t size();
  // The number of records that `folder`'s stack holds (as a dry run left it
  // in a dry run), without making it current.
  static std::size_t sizeIn(const std::string& folder);
  // The mode that `folder`'s file names as the recorder of its steps; "" when
  // it names none (or there is no file).
  static std::string recordedByIn(const std::string& folder);
  // The mode the current folder's steps are recorded for ("" when none).
  static std::string recordedBy();
  // The folders whose undo records a dry run holds only in memory (a dry
  // run makes no step folder on disk).
  static std::vector<std::string> dryRunFolders();
  // True when the newest record carries the begin mark (false when empty).
  static bool isCmdBegin();

  // Rebuilds the newest memento, removes its record and returns the memento.
  // A record that cannot be rebuilt stays. Throws on an empty stack.
  static MementoPtr pop();
  // The newest memento rebuilt, its record kept; null when empty.
  static MementoPtr read_last();
  // Removes the newest record without rebuilding it; nothing on an empty stack.
  static void removeLast();
  // The careful undo of one record: rebuilds the newest memento, restores it
  // and only then removes its record, so a restore that fails leaves the
  // record for the next attempt. Returns the record's begin mark.
  static bool restoreLast();

  static RecordIterator get_memento();
  static ResumeCursor resumeCursor();

  // Number of stored records of the kind.
  static int count(const std::string& kind);

  // The current folder ("" before init).
  static const std::string& currentFolder();
  static void resetForTests();
};

// Rewrites every text in `value` that is `fromFolder`'s tree anchor, or lies
// below it, so that it lies at the same place below `toFolder`'s. The anchor
// is the first segment of the longest common trailing run of segments of the
// two folders (the whole folder when they share none). Nothing changes when
// the folders are equal.
Json rebaseFolderTexts(const Json& value, const std::string& fromFolder, const std::string& toFolder);

}  // namespace trelmark
