// Where a direct road's run keeps its record and backups, and how a run's set
// is put aside once no later road or rollback may read it.
#include "lib/road_backups.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <stdexcept>

#include "package/console.h"
#include "package/files.h"

namespace trelmark {
namespace {

constexpr const char* kBackupsKey = "backups";
// In a road's record: the run it set aside ({"folder": "<why>-<run id>",
// "run_id": ...}), which gets its place back while the road changed nothing.
constexpr const char* kSetAsideKey = "set_aside";

// "<folder>/<file>" with folder one of the run's.
bool isBackupPath(const Json& entry) {
  if (!entry.is_string()) return false;
  const std::string text = entry.get<std::string>();
  const auto slash = text.find('/');
  if (slash == std::string::npos) return false;
  const auto& names = RunBackups::folders();
  return std::find(names.begin(), names.end(), text.substr(0, slash)) != names.end() &&
         isSafeName(text.substr(slash + 1));
}

// A backup ("<folder>/<file>") the rollback reads: named by a record that
// names its backups first; any, for a record that does not.
bool isNamed(const RoadRecord& record, const std::string& backup) {
  if (!record.namesBackupsFirst()) return true;
  const Json named = record.get(kBackupsKey);
  return named.is_array() && std::find(named.begin(), named.end(), Json(backup)) != named.end();
}

bool isStamp(const std::string& text) {
  if (text.size() != 16 || text[8] != 'T' || text[15] != 'Z') return false;
  for (size_t i = 0; i < 15; ++i)
    if (i != 8 && (text[i] < '0' || text[i] > '9')) return false;
  return true;
}

// A set-aside folder's name: "<why>-<run id>", or "unrecorded-<time>".
bool isSetAsideName(const std::string& name, const std::string& runId) {
  for (const char* why : {RunBackups::kRolledBack, RunBackups::kFinished}) {
    const std::string prefix = std::string(why) + "-";
    if (name.rfind(prefix, 0) == 0)
      return RoadRecord::isRunId(name.substr(prefix.size())) && name.substr(prefix.size()) == runId;
  }
  const std::string unrecorded = std::string(RunBackups::kUnrecorded) + "-";
  return runId.empty() && name.rfind(unrecorded, 0) == 0 && isStamp(name.substr(unrecorded.size()));
}

bool isSetAsideEntry(const Json& entry) {
  if (!entry.is_object() || !entry.value("folder", Json()).is_string() || !entry.value("run_id", Json()).is_string())
    return false;
  return isSetAsideName(entry["folder"].get<std::string>(), entry["run_id"].get<std::string>());
}

std::string utcStamp() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &tm);
  return text;
}

// A rename that keeps the whole entry (a file or a folder of backups).
void moveEntry(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0)
    throw std::runtime_error("cannot move " + from + " to " + to + ": " + std::strerror(errno));
}

}  // namespace

const std::vector<std::string>& RunBackups::folders() {
  static const std::vector<std::string> names{"rt", "exitgate", "gw", "greenfield"};
  return names;
}

RunBackups::RunBackups(std::string backupdir, std::string vpc)
    : backupdir_(std::move(backupdir)), vpc_(std::move(vpc)), folder_(joinPath(backupdir_, vpc_)) {}

std::string RunBackups::path(const std::string& name) const { return joinPath(folder_, name); }

std::optional<RoadRecord> RunBackups::record() const {
  std::optional<RoadRecord> record = RoadRecord::load(folder_);
  if (!record) return record;
  if (record->vpc() != vpc_)
    throw ForeignRecordError(record->path() + " is the record of a road on " + record->vpc() + ", not on " + vpc_ +
                             ": it was copied or moved into this VPC's folder; move it out (the backups beside it "
                             "are that VPC's too) and run again");
  // The members that become paths.
  const Json named = record->get(kBackupsKey);
  if (!named.is_null()) {
    if (!named.is_array()) throw RoadRecord::notARecord(record->path(), "'backups' is not a list");
    for (const auto& b : named)
      if (!isBackupPath(b))
        throw RoadRecord::notARecord(record->path(), "a backup " + b.dump() + " outside its folders");
  }
  const Json aside = record->get(kSetAsideKey);
  if (!aside.is_null() && !isSetAsideEntry(aside))
    throw RoadRecord::notARecord(record->path(), "'" + std::string(kSetAsideKey) + "' names no set-aside folder");
  return record;
}

bool RunBackups::holdsBackups() const {
  for (const auto& name : folders())
    if (isDirectory(path(name)) && !regularFileNames(path(name)).empty()) return true;
  return false;
}

std::string RunBackups::setAside(const std::string& why, const std::string& runId) const {
  std::vector<std::string> entries;
  for (const auto& name : folders())
    if (pathExists(path(name))) entries.push_back(name);
  // The record goes last: until it is gone, the next rollback finds it and
  // finishes the move into the same folder.
  if (pathExists(path(RoadRecord::kFileName))) entries.push_back(RoadRecord::kFileName);
  if (entries.empty()) return "";
  const std::string target = joinPath(path(kSetAside), why + "-" + (runId.empty() ? utcStamp() : runId));
  makeDirs(target);
  for (const auto& name : entries) {
    if (pathExists(joinPath(target, name)))
      throw SetAsideBlocked("cannot set aside " + path(name) + ": " + joinPath(target, name) +
                            " exists already; move one of them away and run again");
    moveEntry(path(name), joinPath(target, name));
    syncFolder(target);
    syncFolder(folder_);
  }
  printTimestamped("Set aside the record and backups of the earlier run in " + target);
  return target;
}

void RunBackups::requireSetAsidePossible(const std::string& why, const std::string& runId) const {
  const std::string base = path(kSetAside);
  if (pathExists(base) && (!isDirectory(base) || std::filesystem::is_symlink(std::filesystem::path(base))))
    throw SetAsideBlocked(base +
                          " is not a folder, and the run's record and backups are set aside in it: move it "
                          "away and run again");
  if (runId.empty()) return;
  const std::string target = joinPath(base, why + "-" + runId);
  if (pathExists(target) || std::filesystem::is_symlink(std::filesystem::path(target)))
    throw SetAsideBlocked(target + " exists already, and the run " + runId +
                          " is set aside there: move it away and run again");
}

std::string RunBackups::setAsideFor(RoadRecord& next, const std::string& why, const std::string& runId) const {
  const std::string name = why + "-" + (runId.empty() ? utcStamp() : runId);
  const std::string target = joinPath(path(kSetAside), name);
  makeDirs(target);
  // The earlier record stays readable under a second name until the new one
  // replaces it in one rename: at every moment one of the two is active.
  const std::string active = path(RoadRecord::kFileName);
  if (pathExists(active)) {
    if (::link(active.c_str(), joinPath(target, RoadRecord::kFileName).c_str()) != 0)
      throw std::runtime_error("cannot keep " + active + " in " + target + ": " + std::strerror(errno));
    syncFolder(target);
  }
  next.set(kSetAsideKey, Json{{"folder", name}, {"run_id", runId}});
  for (const auto& entry : folders()) {
    if (!pathExists(path(entry))) continue;
    moveEntry(path(entry), joinPath(target, entry));
    syncFolder(target);
    syncFolder(folder_);
  }
  printTimestamped("Set aside the record and backups of the earlier run in " + target);
  return target;
}

void RunBackups::putBack(const RoadRecord& next, const std::string& why) const {
  const Json aside = next.get(kSetAsideKey);
  const std::string active = path(RoadRecord::kFileName);
  // Its own backups first: the folders of the run put back take their place.
  const Json named = next.get(kBackupsKey);
  for (const auto& relative : named.is_array() ? named : Json::array()) {
    if (!isBackupPath(relative)) continue;
    const std::string file = safeJoin(folder_, relative.get<std::string>());
    if (::unlink(file.c_str()) != 0 && errno != ENOENT)
      throw std::runtime_error("cannot remove " + file + ": " + std::strerror(errno));
  }
  for (const auto& entry : folders())
    if (isDirectory(path(entry)) && regularFileNames(path(entry)).empty()) ::rmdir(path(entry).c_str());
  syncFolder(folder_);
  if (!isSetAsideEntry(aside)) {
    // No run before it: the folder as the road found it.
    if (::unlink(active.c_str()) != 0 && errno != ENOENT)
      throw std::runtime_error("cannot remove " + active + ": " + std::strerror(errno));
    syncFolder(folder_);
    return;
  }
  const std::string target = joinPath(path(kSetAside), aside["folder"].get<std::string>());
  moveBack(target, true);
  const std::string runId = aside["run_id"].get<std::string>();
  printTimestamped("Put back the record and backups of the run before, " +
                   (runId.empty() ? std::string("an earlier version's road") : "run " + runId) + ", from " + target +
                   ": " + why);
}

std::string RunBackups::finishedSetAsideBy(const RoadRecord& next) const {
  const Json aside = next.get(kSetAsideKey);
  if (!isSetAsideEntry(aside)) return "";
  const std::string name = aside["folder"].get<std::string>();
  if (name.rfind(std::string(kFinished) + "-", 0) != 0) return "";
  if (!pathExists(joinPath(joinPath(path(kSetAside), name), RoadRecord::kFileName))) return "";
  return aside["run_id"].get<std::string>();
}

std::string RunBackups::giveBackFinished(RoadRecord& next) const {
  const std::string finished = finishedSetAsideBy(next);
  if (finished.empty()) return "";
  std::optional<RoadRecord> kept = RoadRecord::load(joinPath(path(kSetAside), std::string(kFinished) + "-" + finished));
  if (!kept) return "";
  Json stopped = kept->get(kStoppedRuns);
  if (!stopped.is_array()) stopped = Json::array();
  if (std::find(stopped.begin(), stopped.end(), Json(next.runId())) == stopped.end()) {
    stopped.push_back(next.runId());
    kept->set(kStoppedRuns, stopped);
  }
  next.markUnchanged();
  putBack(next, "the road started after it, run " + next.runId() + ", changed nothing that a rollback restores");
  return finished;
}

void RunBackups::moveBack(const std::string& target, bool activeIsLater) const {
  const std::string active = path(RoadRecord::kFileName);
  for (const auto& entry : folders()) {
    const std::string from = joinPath(target, entry);
    if (!pathExists(from)) continue;
    if (pathExists(path(entry)))
      throw SetAsideBlocked("cannot put " + from + " back: " + path(entry) +
                            " exists already; move one of them away and run again");
    moveEntry(from, path(entry));
    syncFolder(folder_);
    syncFolder(target);
  }
  const std::string kept = joinPath(target, RoadRecord::kFileName);
  if (activeIsLater) {
    if (pathExists(kept)) {
      // The earlier record replaces the later one in one rename.
      moveEntry(kept, active);
    } else if (::unlink(active.c_str()) != 0 && errno != ENOENT) {
      throw std::runtime_error("cannot remove " + active + ": " + std::strerror(errno));
    }
  }
  ::rmdir(target.c_str());
  ::rmdir(path(kSetAside).c_str());
  syncFolder(folder_);
}

void RunBackups::putRight() const {
  const std::optional<RoadRecord> active = record();
  if (!active) return;
  if (!active->changed()) {
    putBack(*active);
    return;
  }
  for (const auto& dir : setAsideFolders()) {
    if (runIdOf(dir) != active->runId()) continue;
    // Made by a set-aside killed before it moved anything: nothing to put
    // back, and the folder would block this run's set-aside later.
    if (std::filesystem::is_empty(std::filesystem::path(dir))) {
      if (::rmdir(dir.c_str()) != 0) throw std::runtime_error("cannot remove " + dir + ": " + std::strerror(errno));
      // As a put-back leaves it: `set_aside` goes too when nothing else is in it.
      syncFolder(::rmdir(path(kSetAside).c_str()) == 0 ? folder_ : path(kSetAside));
      continue;
    }
    const std::string kept = joinPath(dir, RoadRecord::kFileName);
    if (pathExists(kept)) {
      // The earlier record's second name, kept while a road was about to
      // write its own: that road wrote nothing; another record there is a
      // folder of that run already, which the set-aside's check names.
      if (!std::filesystem::equivalent(std::filesystem::path(kept), std::filesystem::path(active->path()))) continue;
      if (::unlink(kept.c_str()) != 0) throw std::runtime_error("cannot remove " + kept + ": " + std::strerror(errno));
    }
    if (active->rolledBack() == RoadRecord::kDone) {
      setAside(kRolledBack, active->runId());
      return;
    }
    moveBack(dir, false);
    printTimestamped("Put back the record and backups of run " + active->runId() + " from " + dir +
                     ": the road that was setting them aside changed nothing");
    return;
  }
}

std::vector<std::string> RunBackups::setAsideFolders() const {
  std::vector<std::string> out;
  const std::string base = path(kSetAside);
  if (!isDirectory(base)) return out;
  for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(base))) {
    const std::string name = e.path().filename().string();
    // A link is no folder of ours: it is not followed.
    if (e.is_directory() && !e.is_symlink() && name.rfind('.', 0) != 0) out.push_back(joinPath(base, name));
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string RunBackups::runIdOf(const std::string& setAsideFolder) {
  const std::string name = setAsideFolder.substr(setAsideFolder.rfind('/') + 1);
  const auto dash = name.find('-');
  return dash != std::string::npos && dash + 1 < name.size() ? name.substr(dash + 1) : "";
}

std::vector<std::string> RunBackups::setAsideRunIds() const {
  std::vector<std::string> ids;
  for (const auto& dir : setAsideFolders()) {
    if (const std::string id = runIdOf(dir); !id.empty()) ids.push_back(id);
    // A rollback names the runs whose temporaries it left in place: where it
    // had no road's record to go by, these are other runs than its own.
    const std::string kept = joinPath(dir, RoadRecord::kFileName);
    if (!pathExists(kept)) continue;
    try {
      const Json record = Json::parse(readFile(kept));
      for (const char* key : {kTemporariesLeft, kStoppedRuns}) {
        const Json left = record.is_object() ? record.value(key, Json()) : Json();
        if (left.is_array())
          for (const auto& id : left)
            if (id.is_string() && RoadRecord::isRunId(id.get<std::string>())) ids.push_back(id.get<std::string>());
      }
    } catch (const std::exception&) {
      // A record set aside that cannot be read names no further run.
    }
  }
  return ids;
}

std::string RunBackups::lastSetAside() const {
  // A set-aside ends by moving the record in: the folder changed last holds
  // the run set aside last.
  std::string last;
  std::filesystem::file_time_type lastTime{};
  for (const auto& dir : setAsideFolders()) {
    const auto time = std::filesystem::last_write_time(std::filesystem::path(dir));
    if (last.empty() || time >= lastTime) {
      last = dir;
      lastTime = time;
    }
  }
  return last;
}

void RunBackups::nameBackup(RoadRecord& record, const BackupFile& file) const {
  // "<folder>/<file>": the writers write into the run's folders by name.
  const auto last = file.path.rfind('/');
  const auto before = last == std::string::npos || last == 0 ? std::string::npos : file.path.rfind('/', last - 1);
  const std::string relative = file.path.substr(before == std::string::npos ? 0 : before + 1);
  if (!isBackupPath(Json(relative))) throw std::runtime_error(file.path + " is no backup of the run's folders");
  if (!file.written) {
    if (isNamed(record, relative)) return;
    throw std::runtime_error(file.path + " stood in the folder already, and " + record.path() +
                             " does not name it: it is no backup of this run; move it out of the folder and rerun "
                             "the road");
  }
  Json named = record.get(kBackupsKey);
  if (!named.is_array()) named = Json::array();
  if (std::find(named.begin(), named.end(), Json(relative)) != named.end()) return;
  named.push_back(relative);
  record.set(kBackupsKey, named);
}

std::vector<std::string> RunBackups::missingBackups(const RoadRecord& record) const {
  std::vector<std::string> missing;
  const Json named = record.get(kBackupsKey);
  if (!named.is_array()) return missing;
  for (const auto& relative : named)
    if (relative.is_string() && !pathExists(safeJoin(folder_, relative.get<std::string>())))
      missing.push_back(joinPath(folder_, relative.get<std::string>()));
  return missing;
}

std::vector<std::string> RunBackups::runBackups(const std::optional<RoadRecord>& record,
                                                const std::string& name) const {
  if (!isDirectory(path(name))) return {};
  std::vector<std::string> out;
  for (const auto& file : regularFileNames(path(name)))
    if (!record || isNamed(*record, name + "/" + file)) out.push_back(file);
  return out;
}

std::vector<std::string> RunBackups::unnamedFiles(const RoadRecord& record) const {
  std::vector<std::string> out;
  for (const auto& name : folders()) {
    if (!isDirectory(path(name))) continue;
    for (const auto& file : regularFileNames(path(name)))
      if (!isNamed(record, name + "/" + file)) out.push_back(joinPath(path(name), file));
  }
  return out;
}

std::string RunBackups::folderText(const std::string& name) const { return backupdir_ + "/" + vpc_ + "/" + name + "/"; }

}  // namespace trelmark
