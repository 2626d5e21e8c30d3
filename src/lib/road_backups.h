#pragma once
// The direct road's backup set of one run, in <backupdir>/<vpc>: the run's
// record (road.json) and the backups it took (rt/, exitgate/, gw/,
// greenfield/). The active run's files stand at those paths; they belong to
// that run alone. Once its road is undone (a finished rollback), or when a
// later road makes its first change after it, they are set aside under
// <backupdir>/<vpc>/set_aside/<why>-<run id>/, where an operator can read
// them and no later road or rollback does: every road starts with fresh
// backups of the VPC as it is right before it, and every rollback gives back
// exactly that.
//
// A road sets the run before it aside only once it is about to make its
// first change: its own record takes the active place in one rename, the
// earlier record kept in the set-aside folder, and while the road has sent
// no change the move can be undone (putBack), so a road that changed nothing
// leaves the earlier run the one rollback undoes; so does a road that changed
// nothing a rollback restores, whatever it created (giveBackFinished).
//
// Promises: a record is read only for its own VPC, and only when the members
// that become paths (the backups it names, its set-aside folder) are what a
// road writes; a set-aside cut short by a kill is put right by the next road
// or rollback (putRight) before anything else; whether a set-aside can be
// made is checked before any change; the record names each backup of its
// run, so that one that went missing stops a rollback instead of being passed
// over.
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "lib/road_record.h"

namespace trelmark {

// A record of another VPC in this VPC's folder (copied or moved there): an
// operator's situation, found before any change.
class ForeignRecordError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A set-aside that cannot be made (`set_aside` no folder, a folder of the run
// there already): an operator's situation, found before any change.
class SetAsideBlocked : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A backup file a writer was handed: its path, and whether that writer wrote
// it (false: a file stood there already and was left as it was).
struct BackupFile {
  std::string path;
  bool written = false;
};

class RunBackups {
 public:
  // The backup folders of a run, in the order a road writes them.
  static const std::vector<std::string>& folders();
  static constexpr const char* kSetAside = "set_aside";
  // Why a run's files were set aside.
  static constexpr const char* kRolledBack = "rolled_back";
  static constexpr const char* kFinished = "finished";
  static constexpr const char* kUnrecorded = "unrecorded";  // an earlier version's road, without a record
  // In a rolled-back run's record: the runs whose temporary NAT gateways the
  // rollback left in place, which the next road knows as a set-aside run's.
  static constexpr const char* kTemporariesLeft = "temporaries_left";
  // In a finished run's record given its place back: the later runs that
  // changed nothing a rollback restores, whose creations may stand; the next
  // road knows their temporaries as this run's.
  static constexpr const char* kStoppedRuns = "stopped_runs";

  RunBackups(std::string backupdir, std::string vpc);

  const std::string& vpc() const { return vpc_; }
  // <backupdir>/<vpc>
  const std::string& folder() const { return folder_; }
  // <backupdir>/<vpc>/<name>, name one of folders()
  std::string path(const std::string& name) const;

  // The active run's record; none when the folder has none. A record of
  // another VPC (a folder copied or renamed) throws ForeignRecordError, naming
  // the file and both VPCs: nothing of it is this VPC's. One whose backups or
  // set-aside folder are not what a road writes throws, naming the file.
  std::optional<RoadRecord> record() const;
  // Whether the active set holds any backup file: a folder an earlier
  // version's road wrote holds backups without a record.
  bool holdsBackups() const;

  // Before any change: the active run can be set aside as `why`. Throws
  // SetAsideBlocked naming the path: `set_aside` that is no folder, or a
  // folder of that run there already.
  void requireSetAsidePossible(const std::string& why, const std::string& runId) const;

  // Puts right what a kill left half done, first thing of a road or a
  // rollback: a road that had set the run before it aside and changed nothing
  // gives it back its place (putBack); a set-aside cut short is finished where
  // its run was rolled back, and moved back otherwise (a road that had not
  // yet written its own record changed nothing). Prints a line for each.
  void putRight() const;

  // Sets the active run (`why`, `runId`; "" for an earlier version's backups
  // without a record) aside for the run of `next`, a record not yet written:
  // the earlier record is kept in the set-aside folder, `next` takes its place
  // in one rename (naming the folder), then the earlier backups move. Returns
  // the folder.
  std::string setAsideFor(RoadRecord& next, const std::string& why, const std::string& runId) const;
  // The run of `next` changed nothing: the backups it named are removed (they
  // show the VPC as it stands), and the run it set aside gets its place back
  // (with no run before it, `next`'s record is removed), as the road found
  // the folder. `why` ends the line that names the run put back.
  void putBack(const RoadRecord& next, const std::string& why = "the road started after it changed nothing") const;
  // The finished road that `next` set aside (its run id); "" when it set
  // none aside, or another kind of run.
  std::string finishedSetAsideBy(const RoadRecord& next) const;
  // The run of `next` changed nothing that a rollback restores, though what
  // it created may stand (its temporary NAT gateways, an Elastic IP): the
  // finished road it set aside gets its place back, its record naming
  // `next`'s run in kStoppedRuns first (so that the next road and rollback
  // know what that run left), then `next` is marked unchanged and put back,
  // so that a kill midway is put right as such. Returns the finished road's run id;
  // "" (nothing done) when `next` set no finished road aside.
  std::string giveBackFinished(RoadRecord& next) const;

  // Sets the active run's record and backups aside (nothing when the folder
  // holds neither), naming the folder they went to ("" when none): the
  // rollback's, once the run is undone; the record goes last. Prints one
  // line naming it.
  std::string setAside(const std::string& why, const std::string& runId) const;
  // The run ids of the records set aside in this folder, of the runs whose
  // temporaries their rollbacks left in place (`temporaries_left`), and of
  // the later runs they name as stopped (`stopped_runs`).
  std::vector<std::string> setAsideRunIds() const;
  // The folders set aside, oldest name first.
  std::vector<std::string> setAsideFolders() const;
  // The folder set aside last (the one whose set-aside ended last); "" when
  // none was.
  std::string lastSetAside() const;
  // The run id a set-aside folder's name carries.
  static std::string runIdOf(const std::string& setAsideFolder);

  // Names in the record (written at once) the backup a writer was handed,
  // right after the writer, before the change it guards: one it wrote. One
  // that stood there already is the run's only where the record names it
  // (an earlier attempt of the run wrote it); any other stops the run before
  // that change, naming the file: a file the road did not write never
  // becomes one of its backups.
  void nameBackup(RoadRecord& record, const BackupFile& file) const;
  // The backups the record names that the folder no longer holds.
  std::vector<std::string> missingBackups(const RoadRecord& record) const;
  // The backup files of folder `name` (one of folders()) that belong to the
  // run: those its record names, where it names each before its change;
  // every file of the folder otherwise (an earlier version's record or
  // folder). In the folder listing's order.
  std::vector<std::string> runBackups(const std::optional<RoadRecord>& record, const std::string& name) const;
  // The files in the run's folders that its record does not name (paths
  // under folder()); none for a record that does not name its backups first.
  std::vector<std::string> unnamedFiles(const RoadRecord& record) const;
  // "<backupdir>/<vpc>/<name>/": a backup folder as the road hands it to
  // its writers, ending in a separator.
  std::string folderText(const std::string& name) const;

 private:
  // Moves a set-aside folder's backups back into place; `activeIsLater`: the
  // active record is the later run's, which the kept earlier record replaces
  // (removed where none was kept).
  void moveBack(const std::string& target, bool activeIsLater) const;

  std::string backupdir_, vpc_, folder_;
};

}  // namespace trelmark
