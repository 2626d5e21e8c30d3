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
// Promises: a record is read only for its own VPC; setting aside is resumable
// (a kill part-way leaves the rest to the next set-aside of the same run);
// the record names each backup of its run, so that one that went missing
// stops a rollback instead of being passed over.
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

class RunBackups {
 public:
  // The backup folders of a run, in the order a road writes them.
  static const std::vector<std::string>& folders();
  static constexpr const char* kSetAside = "set_aside";
  // Why a run's files were set aside.
  static constexpr const char* kRolledBack = "rolled_back";
  static constexpr const char* kFinished = "finished";
  static constexpr const char* kUnrecorded = "unrecorded";  // an earlier version's road, without a record

  RunBackups(std::string backupdir, std::string vpc);

  const std::string& vpc() const { return vpc_; }
  // <backupdir>/<vpc>
  const std::string& folder() const { return folder_; }
  // <backupdir>/<vpc>/<name>, name one of folders()
  std::string path(const std::string& name) const;

  // The active run's record; none when the folder has none. A record of
  // another VPC (a folder copied or renamed) throws ForeignRecordError, naming
  // the file and both VPCs: nothing of it is this VPC's.
  std::optional<RoadRecord> record() const;
  // Whether the active set holds any backup file: a folder an earlier
  // version's road wrote holds backups without a record.
  bool holdsBackups() const;

  // Sets the active run's record and backups aside (nothing when the folder
  // holds neither), naming the folder they went to ("" when none): `why` is
  // one of kRolledBack, kFinished, kUnrecorded; `runId` names the run ("" for
  // an unrecorded one, then the time names it). Prints one line naming it.
  std::string setAside(const std::string& why, const std::string& runId) const;
  // The run ids of the records set aside in this folder.
  std::vector<std::string> setAsideRunIds() const;
  // The folders set aside, oldest name first.
  std::vector<std::string> setAsideFolders() const;
  // The folder set aside last (the one whose set-aside ended last); "" when
  // none was.
  std::string lastSetAside() const;
  // The run id a set-aside folder's name carries.
  static std::string runIdOf(const std::string& setAsideFolder);

  // Names in the record every backup file the active set holds (paths
  // relative to folder()), written at once when one is new.
  void nameBackups(RoadRecord& record) const;
  // The backups the record names that the folder no longer holds.
  std::vector<std::string> missingBackups(const RoadRecord& record) const;

 private:
  std::string backupdir_, vpc_, folder_;
};

}  // namespace trelmark
