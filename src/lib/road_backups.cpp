// Where a direct road's run keeps its record and backups, and how a run's set
// is put aside once no later road or rollback may read it.
#include "lib/road_backups.h"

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
  if (record && record->vpc() != vpc_)
    throw ForeignRecordError(record->path() + " is the record of a road on " + record->vpc() + ", not on " + vpc_ +
                             ": it was copied or moved into this VPC's folder; move it out (the backups beside it "
                             "are that VPC's too) and run again");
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
  // The record goes last: until it is gone, the next set-aside of this run
  // finds it and moves the rest into the same folder.
  if (pathExists(path(RoadRecord::kFileName))) entries.push_back(RoadRecord::kFileName);
  if (entries.empty()) return "";
  const std::string target = joinPath(path(kSetAside), why + "-" + (runId.empty() ? utcStamp() : runId));
  makeDirs(target);
  for (const auto& name : entries) {
    if (pathExists(joinPath(target, name)))
      throw std::runtime_error("cannot set aside " + path(name) + ": " + joinPath(target, name) +
                               " exists already; move one of them away and run again");
    moveEntry(path(name), joinPath(target, name));
    syncFolder(target);
    syncFolder(folder_);
  }
  printTimestamped("Set aside the record and backups of the earlier run in " + target);
  return target;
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
  for (const auto& dir : setAsideFolders())
    if (const std::string id = runIdOf(dir); !id.empty()) ids.push_back(id);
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

void RunBackups::nameBackups(RoadRecord& record) const {
  Json named = record.get(kBackupsKey);
  if (!named.is_array()) named = Json::array();
  bool grew = false;
  for (const auto& sub : folders()) {
    if (!isDirectory(path(sub))) continue;
    for (const auto& file : regularFileNames(path(sub))) {
      const Json relative = sub + "/" + file;
      if (std::find(named.begin(), named.end(), relative) != named.end()) continue;
      named.push_back(relative);
      grew = true;
    }
  }
  if (grew) record.set(kBackupsKey, named);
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

}  // namespace trelmark
