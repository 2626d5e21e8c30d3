// Which lock objects a run takes over, against the AWS test peer, for the
// holders the end-to-end runs cannot make: this very process under another
// run id, and the test runner that started it.
#include "lib/s3_lock.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "support/moto.h"
#include "support/test_support.h"

namespace trelmark {
namespace {

TEST(S3LockTakeover, OnlyAnEndedRunOfThisMachineIsTakenOver) {
  testing::resetProcessState();
  testing::MotoServer::instance().reset();
  const aws::AwsClientPtr s3 = testing::motoClient("s3");
  s3->call("CreateBucket", Json{{"Bucket", "locks"}});
  const S3LockPlace place{s3, "locks", "b/111/vpc-1/.run.lock", "vpc-1"};
  struct Case {
    std::string name;
    Json pid;      // null: the member left out
    Json machine;  // "ours": this machine's id as the lock records it
    bool taken;
  };
  const Case cases[] = {
      // A run before a restart whose pid this process now has.
      {"this pid, another run", static_cast<long long>(::getpid()), "ours", true},
      {"a live process", static_cast<long long>(::getppid()), "ours", false},
      // Written by hand: members missing or of another type.
      {"no pid", nullptr, "ours", false},
      {"pid as text", std::to_string(::getpid()), "ours", false},
      {"machine id as a number", static_cast<long long>(::getpid()), 7, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json left = s3LockRecord("/elsewhere", "run");
    left["run_id"] = "an-earlier-run";
    if (c.pid.is_null())
      left.erase("pid");
    else
      left["pid"] = c.pid;
    if (c.machine != "ours") left["machine"] = c.machine;
    s3->call("PutObject", Json{{"Bucket", place.bucket}, {"Key", place.key}, {"Body", left.dump()}});
    logging::Logger& log = logging::getLogger("trelmark.lib.s3_lock");
    if (c.taken) {
      EXPECT_NO_THROW(S3Lock taken(log, place, s3LockRecord("/here", "run")));
    } else {
      EXPECT_THROW(S3Lock refused(log, place, s3LockRecord("/here", "run")), S3LockHeldError);
    }
  }
}

}  // namespace
}  // namespace trelmark
