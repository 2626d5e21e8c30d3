#include "lib/s3_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <ctime>
#include <filesystem>
#include <sstream>
#include <stdexcept>

#include "aws/encoding.h"
#include "lib/s3_object.h"
#include "package/AppExitStatus.h"
#include "package/files.h"
#include "package/interrupt.h"
#include "package/text.h"
#include "package/values.h"

namespace trelmark {
namespace {

std::string nowUtc() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string runId() { return aws::randomHex(16); }

// A member of a lock as one line of a message: a lock is anyone's text, so
// its strings are escaped and members of other types read "unknown".
std::string member(const Json& record, const char* name) {
  if (!record.is_object() || !record.contains(name)) return "unknown";
  const Json& value = record[name];
  if (value.is_string()) return escapeControlChars(value.get<std::string>());
  if (value.is_number()) return textForm(value);
  return "unknown";
}

// The first line of a small file of /proc without its line end; "" when it
// cannot be read.
std::string procLine(const std::string& path) {
  std::string text;
  try {
    text = readFile(path);
  } catch (const std::exception&) {
    return "";
  }
  return strip(text.substr(0, text.find('\n')));
}

std::string bootId() { return procLine("/proc/sys/kernel/random/boot_id"); }

// "pid:[4026531836]"; "" when it cannot be read.
std::string pidNamespace() {
  char target[256];
  const ssize_t n = ::readlink("/proc/self/ns/pid", target, sizeof target - 1);
  return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

// Field 22 of /proc/<pid>/stat, in clock ticks since boot. The command name
// (field 2, in parentheses) may hold blanks and ')', so the fields are
// counted after its last ')'.
std::optional<long long> startTimeOf(long long pid) {
  const std::string stat = procLine("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  for (int i = 3; i <= 22; ++i)
    if (!(fields >> field)) return std::nullopt;
  if (field.empty() || field.find_first_not_of("0123456789") != std::string::npos || field.size() > 18)
    return std::nullopt;
  return std::stoll(field);
}

bool isText(const Json& holder, const char* name) { return holder.contains(name) && holder[name].is_string(); }

std::string where(const S3LockPlace& place) { return "s3://" + place.bucket + "/" + place.key; }

// The lock object as it stands with its ETag; nothing when there is none.
// A body that is no JSON record reads as a holder nobody knows; one past the
// limits of an object the tool keeps is an error naming it. Its texts are
// escaped where they are shown (member).
std::optional<std::pair<Json, std::string>> readLock(const S3LockPlace& place) {
  const auto object = s3::readObject(place.s3, place.bucket, place.key);
  if (!object) return std::nullopt;
  Json record;
  try {
    record = s3::parseObjectJson(*object, place.bucket, place.key);
  } catch (const Json::exception&) {
    record = Json();
  }
  return std::make_pair(record, object->etag);
}

using s3::preconditionFailed;

// Why a lock of this host name cannot be shown to be an ended run's, where
// its pid could read as one of this machine's: ", <why>"; "" for another
// host's, or a lock of this machine's PID namespace (its holder lives).
std::string whyNotTakenOver(const Json& holder, const Json& ours) {
  if (!holder.is_object() || !isText(holder, "host") || holder["host"] != ours["host"]) return "";
  if (!isText(holder, "machine") || holder["machine"] == "" || ours["machine"] == "")
    return ", with no machine id that shows it to be this machine's";
  if (holder["machine"] != ours["machine"])
    return ", on another machine of the same host name (machine id " + member(holder, "machine") + ", this one " +
           member(ours, "machine") + ")";
  if (isText(holder, "pid_namespace") && holder["pid_namespace"] != ours["pid_namespace"])
    return ", in another PID namespace of this host (" + member(holder, "pid_namespace") + ", this one " +
           member(ours, "pid_namespace") + "), where its pid names no process seen from here";
  return "";
}

std::string holderText(const std::string& vpc, const Json& holder, const Json& ours, const std::string& bucket,
                       const std::string& key) {
  return vpc + " is in use by a run on " + member(holder, "host") + " (pid " + member(holder, "pid") + ", since " +
         member(holder, "since") + ")" + whyNotTakenOver(holder, ours) + "; if that run is dead, remove s3://" +
         bucket + "/" + key;
}

}  // namespace

ProcessSeen seeProcess(long long pid) {
  if (pid <= 0 || pid > INT_MAX) return ProcessSeen{};
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return ProcessSeen{true, std::nullopt};
  return ProcessSeen{false, startTimeOf(pid)};
}

bool leftByAnEndedRun(const Json& holder, const Json& ours, const std::function<ProcessSeen(long long)>& see) {
  // A lock written by hand may lack a member or hold another type: then it
  // is not shown to be an ended run's. The host name says "this machine"
  // only with the machine id beside it (cloned images share names); without
  // a machine id nothing shows that a lock is this machine's.
  if (!holder.is_object() || !isText(holder, "host") || holder["host"] != ours["host"]) return false;
  if (!isText(holder, "machine") || holder["machine"] != ours["machine"] || ours["machine"] == "") return false;
  // This machine has restarted since: every process of that boot has ended,
  // whatever else the lock holds (a start time it could not read, say).
  if (isText(holder, "boot_id") && !holder["boot_id"].get<std::string>().empty() &&
      !ours["boot_id"].get<std::string>().empty() && holder["boot_id"] != ours["boot_id"])
    return true;
  const Json& pidValue = holder.contains("pid") ? holder["pid"] : Json();
  if (!pidValue.is_number_integer()) return false;
  const long long pid = pidValue.get<long long>();
  if (pid <= 0 || pid > INT_MAX) return false;
  const bool marked = holder.contains("boot_id") || holder.contains("pid_namespace") || holder.contains("start_time");
  if (!marked) {
    // A lock of an older run, without what tells a process apart: only this
    // process's own pid under another run id is provably not that run (a
    // container numbers its processes alike after a restart).
    return pid == ours["pid"].get<long long>();
  }
  if (!isText(holder, "boot_id") || !isText(holder, "pid_namespace") || !holder.contains("start_time") ||
      !holder["start_time"].is_number_integer())
    return false;
  // The same boot (a restart was seen above), or one that cannot be told.
  if (holder["boot_id"].get<std::string>().empty() || ours["boot_id"].get<std::string>().empty()) return false;
  // A pid of another namespace names nobody this process can see.
  const std::string space = holder["pid_namespace"].get<std::string>();
  if (space.empty() || space != ours["pid_namespace"].get<std::string>()) return false;
  const ProcessSeen seen = see(pid);
  if (seen.gone) return true;
  // The pid was given again to a process started at another time.
  return seen.startTime && *seen.startTime != holder["start_time"].get<long long>();
}

std::string s3LockKey(const std::string& relativePath) { return relativePath + "/" + S3_LOCK_NAME; }

S3LockHeldError::S3LockHeldError(const std::string& vpc, const Json& holder, const Json& ours,
                                 const std::string& bucket, const std::string& key)
    : InUseError(holderText(vpc, holder, ours, bucket, key)) {}

std::string hostName() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) throw std::runtime_error("cannot read this machine's host name");
  return name;
}

std::string machineId() {
  std::string id;
  try {
    id = readFile("/etc/machine-id");
  } catch (const std::exception&) {
    return "";
  }
  while (!id.empty() && std::isspace(static_cast<unsigned char>(id.back()))) id.pop_back();
  return id;
}

Json s3LockRecord(const std::string& folder, const std::string& road) {
  const long long pid = ::getpid();
  const std::optional<long long> started = startTimeOf(pid);
  return Json{{"host", hostName()},
              {"machine", machineId()},
              {"pid", pid},
              {"folder", folder},
              {"road", road},
              {"since", nowUtc()},
              {"run_id", runId()},
              {"boot_id", bootId()},
              {"pid_namespace", pidNamespace()},
              {"start_time", started ? Json(*started) : Json()}};
}

S3Lock::S3Lock(logging::Logger& log, S3LockPlace place, Json record)
    : log_(log), place_(std::move(place)), runId_(record["run_id"].get<std::string>()) {
  interrupt::checkRequest();
  // Made under the way out, as it is removed: a signal never cuts the
  // creation off with its request sent and its reply unread. The start-up's
  // next request then stops the run, letting go of the lock.
  const interrupt::WayOut wayOut;
  bool unanswered = false;
  try {
    take(record, unanswered);
  } catch (...) {
    // A creation that got no reply may have made the lock all the same.
    if (unanswered) release(true);
    if (const int signal = interrupt::received()) throw Interrupted{signal};
    throw;
  }
}

void S3Lock::take(const Json& record, bool& unanswered) {
  const std::string body = record.dump();
  Json condition{{"IfNoneMatch", "*"}};
  // Each turn either takes the lock or learns something new of the one that
  // stands; a few turns cover a holder that lets go while this run looks.
  for (int turn = 0; turn < 5; ++turn) {
    try {
      Json params{{"Bucket", place_.bucket}, {"Key", place_.key}, {"Body", body}};
      params.update(condition);
      place_.s3->call("PutObject", params);
      return;
    } catch (const aws::AwsError& e) {
      // No reply, or a failure retried: an attempt may have made the lock.
      unanswered = unanswered || e.httpStatus() == 0 || e.httpStatus() >= 500;
      // A takeover whose lock went meanwhile: create it again.
      const bool gone = condition.contains("IfMatch") && (e.code() == "NoSuchKey" || e.httpStatus() == 404);
      if (!gone && !preconditionFailed(e)) throw;
    }
    condition = Json{{"IfNoneMatch", "*"}};
    const auto held = readLock(place_);
    if (!held) continue;
    const auto& [holder, etag] = *held;
    // The request went through before its reply was lost: the lock is ours.
    if (isText(holder, "run_id") && holder["run_id"] == runId_) return;
    if (!leftByAnEndedRun(holder, record, seeProcess))
      throw S3LockHeldError(place_.vpc, holder, record, place_.bucket, place_.key);
    log_.warning("- " + where(place_) + " was left by a run of this host that has ended (pid " +
                 member(holder, "pid") + ", since " + member(holder, "since") + ", folder " +
                 member(holder, "folder") + "): taken over");
    // Replaced only as it was read: a lock made since then is another run's.
    condition = Json{{"IfMatch", etag}};
  }
  throw std::runtime_error("could not take the lock " + where(place_) + ": it kept changing");
}

S3Lock::~S3Lock() { release(false); }

void S3Lock::release(bool afterFailedTake) {
  const interrupt::WayOut wayOut;  // released after a signal too
  try {
    // Removed only as read while it names this run: a lock taken over or
    // written by hand since is another's (after a failed take: none is ours).
    const auto held = readLock(place_);
    if (!held) {
      if (!afterFailedTake)
        log_.warning("**Warning** the lock " + where(place_) + " no longer names this run: it is gone");
      return;
    }
    const auto& [holder, etag] = *held;
    if (!isText(holder, "run_id") || holder["run_id"] != runId_) {
      if (!afterFailedTake)
        log_.warning("**Warning** the lock " + where(place_) + " no longer names this run: it names a run on " +
                     member(holder, "host") + " (pid " + member(holder, "pid") + ", since " +
                     member(holder, "since") + "); left in place");
      return;
    }
    const Json params{{"Bucket", place_.bucket}, {"Key", place_.key}};
    Json conditional = params;
    conditional["IfMatch"] = etag;
    try {
      place_.s3->call("DeleteObject", conditional);
    } catch (const aws::AwsError& e) {
      if (preconditionFailed(e)) {
        log_.warning("**Warning** the lock " + where(place_) +
                     " no longer names this run: it changed as this run let go; left in place");
      } else if (e.code() == "NoSuchKey" || e.httpStatus() == 404) {
        // Gone since the read: most likely this very delete, its reply lost
        // and the request sent again.
      } else if (e.code() == "NotImplemented" || e.httpStatus() == 501) {
        // A store without conditional deletes: the read above is the check.
        place_.s3->call("DeleteObject", params);
      } else {
        throw;
      }
    }
  } catch (const std::exception& e) {
    // A lock of this host whose run has ended is taken over by the next run
    // here; another host cannot tell that this run has ended.
    log_.error("**Error** the lock " + where(place_) + " could not be removed (" + e.what() +
               "); the next run on this host takes it over, a run of another host is refused until it is "
               "removed by hand");
    AppExitStatus::set(1);
  }
}

void S3Lock::warnIfHeld(logging::Logger& log, const S3LockPlace& place) {
  const auto held = readLock(place);
  if (held)
    log.warning("**Warning** " + holderText(place.vpc, held->first, s3LockRecord("", ""), place.bucket, place.key));
}

}  // namespace trelmark
