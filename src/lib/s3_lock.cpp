#include "lib/s3_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <ctime>
#include <filesystem>
#include <stdexcept>

#include "aws/encoding.h"
#include "lib/s3_object.h"
#include "package/AppExitStatus.h"
#include "package/files.h"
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

std::string member(const Json& record, const char* name) {
  if (!record.is_object() || !record.contains(name) || record[name].is_null()) return "unknown";
  return textForm(record[name]);
}

// Left by a run of this machine whose process is gone. The host name says
// "this machine" only with the machine id beside it where both know one
// (cloned images share names). The per-VPC lock covers this user's runs of
// one runtime folder only, so a holder whose process still lives (another
// user's run, or one started with another runtime folder) keeps its lock.
bool leftByAnEndedRunHere(const Json& holder, const Json& record) {
  // A lock written by hand may lack a member or hold another type: then it
  // is not shown to be an ended run's.
  if (!holder.is_object() || member(holder, "host") != record["host"].get<std::string>()) return false;
  const Json machine = holder.value("machine", Json());
  if (!machine.is_null() && !machine.is_string()) return false;
  const std::string theirs = machine.is_string() ? machine.get<std::string>() : "";
  const std::string ours = record["machine"].get<std::string>();
  if (!theirs.empty() && !ours.empty() && theirs != ours) return false;
  const Json pidValue = holder.value("pid", Json());
  if (!pidValue.is_number_integer()) return false;
  const long long pid = pidValue.get<long long>();
  if (pid <= 0 || pid > INT_MAX) return false;
  // This process's own pid under another run id: a run before a restart
  // (containers number their processes alike).
  if (pid == ::getpid()) return true;
  return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

std::string where(const S3LockPlace& place) { return "s3://" + place.bucket + "/" + place.key; }

// The lock object as it stands with its ETag; nothing when there is none.
// A body that is no JSON record reads as a holder nobody knows; one past the
// limits of an object the tool keeps is an error naming it. Its texts are
// kept escaped: a holder's line breaks never reach a log line.
std::optional<std::pair<Json, std::string>> readLock(const S3LockPlace& place) {
  const auto object = s3::readObject(place.s3, place.bucket, place.key);
  if (!object) return std::nullopt;
  Json record;
  try {
    record = s3::parseObjectJson(*object, place.bucket, place.key);
  } catch (const Json::exception&) {
    record = Json();
  }
  if (record.is_object())
    for (auto& [name, value] : record.items())
      if (value.is_string()) value = escapeControlChars(value.get<std::string>());
  return std::make_pair(record, object->etag);
}

using s3::preconditionFailed;

std::string holderText(const std::string& vpc, const Json& holder, const std::string& bucket, const std::string& key) {
  return vpc + " is in use by a run on " + member(holder, "host") + " (pid " + member(holder, "pid") + ", since " +
         member(holder, "since") + "); if that run is dead, remove s3://" + bucket + "/" + key;
}

}  // namespace

std::string s3LockKey(const std::string& relativePath) { return relativePath + "/" + S3_LOCK_NAME; }

S3LockHeldError::S3LockHeldError(const std::string& vpc, const Json& holder, const std::string& bucket,
                                 const std::string& key)
    : InUseError(holderText(vpc, holder, bucket, key)) {}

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
  return Json{{"host", hostName()}, {"machine", machineId()}, {"pid", static_cast<long long>(::getpid())},
              {"folder", folder},   {"road", road},           {"since", nowUtc()},
              {"run_id", runId()}};
}

S3Lock::S3Lock(logging::Logger& log, S3LockPlace place, Json record) : log_(log), place_(std::move(place)) {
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
      // A takeover whose lock went meanwhile: create it again.
      const bool gone = condition.contains("IfMatch") && (e.code() == "NoSuchKey" || e.httpStatus() == 404);
      if (!gone && !preconditionFailed(e)) throw;
    }
    condition = Json{{"IfNoneMatch", "*"}};
    const auto held = readLock(place_);
    if (!held) continue;
    const auto& [holder, etag] = *held;
    // The request went through before its reply was lost: the lock is ours.
    if (member(holder, "run_id") == record["run_id"].get<std::string>()) return;
    if (!leftByAnEndedRunHere(holder, record)) throw S3LockHeldError(place_.vpc, holder, place_.bucket, place_.key);
    log_.warning("- " + where(place_) + " was left by a run of this host that has ended (pid " +
                 member(holder, "pid") + ", since " + member(holder, "since") + ", folder " +
                 member(holder, "folder") + "): taken over");
    // Replaced only as it was read: a lock made since then is another run's.
    condition = Json{{"IfMatch", etag}};
  }
  throw std::runtime_error("could not take the lock " + where(place_) + ": it kept changing");
}

S3Lock::~S3Lock() {
  try {
    place_.s3->call("DeleteObject", Json{{"Bucket", place_.bucket}, {"Key", place_.key}});
  } catch (const std::exception& e) {
    log_.error("**Error** the lock " + where(place_) + " could not be removed (" + e.what() +
               "); a run of another host is refused until it is removed by hand");
    AppExitStatus::set(1);
  }
}

void S3Lock::warnIfHeld(logging::Logger& log, const S3LockPlace& place) {
  const auto held = readLock(place);
  if (held) log.warning("**Warning** " + holderText(place.vpc, held->first, place.bucket, place.key));
}

}  // namespace trelmark
