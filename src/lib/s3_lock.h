#pragma once
// One run at a time per VPC across machines: a lock object in the VPC's S3
// prefix, under a hidden name that the mirror never downloads, uploads or
// removes. It is created with a conditional write (If-None-Match: *), so that
// of two runs only one can make it, and says which run holds it: host,
// machine id, pid, folder, road, start time and a random run id. The holder
// removes it on its way out.
#include <optional>
#include <string>

#include "aws/client.h"
#include "package/folder_lock.h"
#include "package/json.h"
#include "package/logging.h"

namespace trelmark {

// The lock object's name in a VPC's prefix.
inline constexpr const char* S3_LOCK_NAME = ".run.lock";
std::string s3LockKey(const std::string& relativePath);

// "<vpc> is in use by a run on <host> (pid N, since <time>); if that run is
// dead, remove s3://<bucket>/<key>".
class S3LockHeldError : public InUseError {
 public:
  S3LockHeldError(const std::string& vpc, const Json& holder, const std::string& bucket, const std::string& key);
};

// Where a VPC's lock object lives.
struct S3LockPlace {
  aws::AwsClientPtr s3;
  std::string bucket, key, vpc;
};

// What the lock object of this process's run says: this host and machine
// id, this pid, the folder, the road, the time now (UTC) and a new random run
// id.
Json s3LockRecord(const std::string& folder, const std::string& road);
// This machine's host name.
std::string hostName();
// This machine's id (/etc/machine-id), "" where it cannot be read.
std::string machineId();

class S3Lock {
 public:
  // Takes the lock for the run `record` describes. A lock left by a run of
  // this machine whose process is gone is taken over with a line saying so.
  // A lock that names this run (a create whose reply was lost) is this
  // run's. Any other lock is refused with S3LockHeldError; other failures
  // pass as they come.
  S3Lock(logging::Logger& log, S3LockPlace place, Json record);
  // Removes the lock. A failed removal is logged as an error with what to do,
  // and makes the process end with status 1.
  ~S3Lock();
  S3Lock(const S3Lock&) = delete;
  S3Lock& operator=(const S3Lock&) = delete;

  // A dry run takes no lock: it warns when another run holds one.
  static void warnIfHeld(logging::Logger& log, const S3LockPlace& place);

 private:
  logging::Logger& log_;
  S3LockPlace place_;
};

}  // namespace trelmark
