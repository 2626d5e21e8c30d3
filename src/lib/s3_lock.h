#pragma once
// One run at a time per VPC across machines: a lock object in the VPC's S3
// prefix, under a hidden name that the mirror never downloads, uploads or
// removes. Runs meet here only when they name the same bucket and
// exitgate_backup_dir: another bucket or prefix is another record of the VPC,
// which no lock can reconcile, and a lock outside the configured prefix would
// break bucket policies scoped to it; any other two runs meet only through
// this machine's lock (vpc_lock.h), as do the direct road and rollback,
// which have no bucket. It is created with a conditional write (If-None-Match: *), so that
// of two runs only one can make it, and says which run holds it: host,
// machine id, pid, folder, road, start time and a random run id. The holder
// removes it on its way out, only while it still names this run.
//
// A lock is taken over only when its run has provably ended: it is this
// machine's (host and machine id) and either the machine has restarted since
// (another boot id, whatever the lock's other members hold), or, in the same
// boot and PID namespace, its process is
// gone or its pid now belongs to a process started at another time. A pid
// means nothing across PID namespaces (two containers on one host), so a lock
// of another namespace is refused, as is any lock that lacks these members or
// holds them in another type.
#include <functional>
#include <optional>
#include <string>

#include "aws/client.h"
#include "package/exceptions.h"
#include "package/folder_lock.h"
#include "package/json.h"
#include "package/logging.h"

namespace trelmark {

// The lock object's name in a VPC's prefix.
inline constexpr const char* S3_LOCK_NAME = ".run.lock";
std::string s3LockKey(const std::string& relativePath);

// "<vpc> is in use by a run on <host> (pid N, since <time>)[, <why>]; if
// that run is dead, remove s3://<bucket>/<key>", where <why> says why a lock
// of this host name could not be taken over from `ours` (this run's record):
// another machine of the same host name (by machine id), another PID
// namespace of this host, or no machine id. The failure path adds the wait
// and the rerun.
class S3LockHeldError : public InUseError {
 public:
  S3LockHeldError(const std::string& vpc, const Json& holder, const Json& ours, const std::string& bucket,
                  const std::string& key);
};

// Where a VPC's lock object lives.
struct S3LockPlace {
  aws::AwsClientPtr s3;
  std::string bucket, key, vpc;
};

// What the lock object of this process's run says: this host and machine
// id, this pid, the folder, the road, the time now (UTC), a new random run
// id, and what tells this process apart on this host: the boot id, the PID
// namespace and the process's start time.
Json s3LockRecord(const std::string& folder, const std::string& road);

// What this machine shows of a pid of this PID namespace: gone, or alive with
// its start time (nothing when it cannot be read).
struct ProcessSeen {
  bool gone = false;
  std::optional<long long> startTime;
};
ProcessSeen seeProcess(long long pid);

// Whether the lock `holder` was left by a run that has provably ended, seen
// by the run whose record is `ours`; `see` looks at a pid of this namespace.
bool leftByAnEndedRun(const Json& holder, const Json& ours, const std::function<ProcessSeen(long long)>& see);
// This machine's host name.
std::string hostName();
// This machine's id (/etc/machine-id), "" where it cannot be read.
std::string machineId();

class S3Lock {
 public:
  // Takes the lock for the run `record` describes. A lock left by a run that
  // has provably ended is taken over with a line saying so.
  // A lock that names this run (a create whose reply was lost) is this
  // run's. Any other lock is refused with S3LockHeldError; other failures
  // pass as they come, after removing a lock that names this run (a create
  // whose reply was lost), and after a signal as Interrupted. The creation
  // runs under the way out (interrupt::WayOut), bounded after a signal.
  S3Lock(logging::Logger& log, S3LockPlace place, Json record);
  // Removes the lock while it names this run, on the ETag it was read with
  // (S3's conditional delete), so that a lock another run holds by then is
  // left in place with a warning. A failed removal is logged as an error with
  // what to do, and makes the process end with status 1 (or the signal's).
  ~S3Lock();
  S3Lock(const S3Lock&) = delete;
  S3Lock& operator=(const S3Lock&) = delete;

  // A dry run takes no lock: it warns when another run holds one.
  static void warnIfHeld(logging::Logger& log, const S3LockPlace& place);

 private:
  // unanswered: a creation was sent and may have been made unseen (no
  // reply, or a failure after retries).
  void take(const Json& record, bool& unanswered);
  // afterFailedTake: only a lock that names this run is looked at, silently.
  void release(bool afterFailedTake);

  logging::Logger& log_;
  S3LockPlace place_;
  std::string runId_;
};

}  // namespace trelmark
