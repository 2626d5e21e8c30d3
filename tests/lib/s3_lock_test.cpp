// Which lock objects a run takes over, and what its removal leaves: the
// decision on a table of holders, then the lock against the AWS test peer for
// what the end-to-end runs cannot make (every answer a removal may meet, a
// holder's text with line breaks).
#include "lib/s3_lock.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "package/AppExitStatus.h"
#include "package/files.h"
#include "package/values.h"
#include "support/moto.h"
#include "support/test_support.h"

namespace trelmark {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(S3LockTakeover, OnlyALockWhoseRunHasProvablyEndedIsTakenOver) {
  Json ours = s3LockRecord("/here", "run");
  // The decision must not rest on the values of this machine.
  ours["machine"] = "m-1";
  ours["boot_id"] = "boot-1";
  ours["pid_namespace"] = "pid:[1]";
  ours["pid"] = 100;
  const long long holderPid = 4242, startedAt = 777;
  struct Case {
    std::string name;
    std::function<void(Json&)> change;  // to the holder, a lock of this machine, boot and namespace
    ProcessSeen seen;                   // what this machine shows of the holder's pid
    bool taken;
  };
  const ProcessSeen gone{true, std::nullopt}, alive{false, startedAt}, reused{false, startedAt + 1},
      unreadable{false, std::nullopt};
  const auto erase = [](std::vector<std::string> names) {
    return [names](Json& h) {
      for (const auto& n : names) h.erase(n);
    };
  };
  const auto set = [](const char* name, Json value) { return [name, value](Json& h) { h[name] = value; }; };
  const std::vector<Case> cases = {
      {"its process gone", [](Json&) {}, gone, true},
      {"its process alive", [](Json&) {}, alive, false},
      {"its pid now another process's", [](Json&) {}, reused, true},
      {"its pid alive, start time unreadable", [](Json&) {}, unreadable, false},
      {"a boot before a restart, its pid alive", set("boot_id", "boot-0"), alive, true},
      // After a restart nothing else of the lock matters.
      {"a boot before a restart, the start time null",
       [](Json& h) { h["boot_id"] = "boot-0", h["start_time"] = nullptr; }, alive, true},
      {"a boot before a restart, the pid as text, no namespace",
       [](Json& h) { h["boot_id"] = "boot-0", h["pid"] = "4242", h.erase("pid_namespace"); }, alive, true},
      {"a boot before a restart, no start time", [](Json& h) { h["boot_id"] = "boot-0", h.erase("start_time"); },
       alive, true},
      {"an empty boot id, the start time null", [](Json& h) { h["boot_id"] = "", h["start_time"] = nullptr; }, gone,
       false},
      {"another PID namespace, its pid gone here", set("pid_namespace", "pid:[2]"), gone, false},
      {"another machine id", set("machine", "m-2"), gone, false},
      {"another machine id and boot", [](Json& h) { h["machine"] = "m-2", h["boot_id"] = "boot-0"; }, gone, false},
      {"another host", set("host", "namesake"), gone, false},
      {"no machine id on either side", [](Json&) {}, gone, false},  // ours is changed below
      {"an older lock of another pid", erase({"boot_id", "pid_namespace", "start_time"}), gone, false},
      {"an older lock of this pid", [erase](Json& h) { erase({"boot_id", "pid_namespace", "start_time"})(h), h["pid"] = 100; },
       alive, true},
      {"an older lock without machine id", erase({"machine", "boot_id", "pid_namespace", "start_time"}), gone, false},
      {"a boot id alone", erase({"pid_namespace", "start_time"}), gone, false},
      {"the boot id a number", set("boot_id", 1), gone, false},
      {"the namespace a number", set("pid_namespace", 1), gone, false},
      {"the start time as text", set("start_time", "777"), gone, false},
      {"the start time null", set("start_time", nullptr), gone, false},
      {"the pid as text", set("pid", "4242"), gone, false},
      {"the pid zero", set("pid", 0), gone, false},
      {"the machine id a number", set("machine", 7), gone, false},
      {"the host a list", set("host", Json::array({ours["host"]})), gone, false},
      {"not an object", [](Json& h) { h = Json::array(); }, gone, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json holder = ours;
    holder["pid"] = holderPid;
    holder["start_time"] = startedAt;
    holder["run_id"] = "an-earlier-run";
    c.change(holder);
    Json seenBy = ours;
    if (c.name == "no machine id on either side") seenBy["machine"] = holder["machine"] = "";
    long long looked = -1;
    const bool taken = leftByAnEndedRun(holder, seenBy, [&](long long pid) {
      looked = pid;
      return c.seen;
    });
    EXPECT_EQ(taken, c.taken);
    if (looked != -1) {
      EXPECT_EQ(looked, holder["pid"].get<long long>());
    }
  }
}

// This process as the lock records it, and a pid that has ended.
TEST(S3LockTakeover, TheRecordTellsThisProcessApartAndSeesItAlive) {
  const Json record = s3LockRecord("/here", "run");
  ASSERT_TRUE(record["boot_id"].is_string());
  EXPECT_EQ(record["boot_id"].get<std::string>().size(), 36u) << record.dump();
  EXPECT_THAT(record["pid_namespace"].get<std::string>(), ::testing::StartsWith("pid:["));
  ASSERT_TRUE(record["start_time"].is_number_integer()) << record.dump();
  const ProcessSeen self = seeProcess(::getpid());
  EXPECT_FALSE(self.gone);
  EXPECT_EQ(self.startTime, record["start_time"].get<long long>());
  // The parent started before this process: another start time.
  EXPECT_LT(*seeProcess(::getppid()).startTime, *self.startTime);
  const pid_t ended = ::fork();
  if (ended == 0) ::_exit(0);
  ::waitpid(ended, nullptr, 0);
  EXPECT_TRUE(seeProcess(ended).gone);
}

class S3LockOnPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::resetProcessState();
    testing::MotoServer::instance().reset();
    s3_->call("CreateBucket", Json{{"Bucket", "locks"}});
  }
  void put(const Json& holder) {
    s3_->call("PutObject", Json{{"Bucket", place_.bucket}, {"Key", place_.key}, {"Body", holder.dump()}});
  }
  std::optional<Json> lock() {
    for (const auto& o : s3_->call("ListObjectsV2", Json{{"Bucket", "locks"}}).value("Contents", Json::array()))
      if (o["Key"] == place_.key) {
        const std::string tmp = dir_.file("lock");
        s3_->getObjectToFile(place_.bucket, place_.key, tmp);
        return Json::parse(readFile(tmp));
      }
    return std::nullopt;
  }
  logging::Logger& log() { return logging::getLogger("trelmark.lib.s3_lock"); }

  testing::TempDir dir_;
  aws::AwsClientPtr s3_ = testing::motoClient("s3");
  S3LockPlace place_{s3_, "locks", "b/111/vpc-1/.run.lock", "vpc-1"};
};

// A lock of an ended run of this process's namespace is taken over with one
// line; a live one is refused, its text shown on one line whatever it holds.
TEST_F(S3LockOnPeer, AnEndedRunsLockIsTakenOverAndALiveOnesTextIsShownEscaped) {
  const pid_t ended = ::fork();
  if (ended == 0) ::_exit(0);
  ::waitpid(ended, nullptr, 0);
  Json left = s3LockRecord("/elsewhere\nrun done", "run");
  left["run_id"] = "an-earlier-run";
  left["pid"] = ended;
  put(left);
  {
    testing::LogCapture logs;
    const Json record = s3LockRecord("/here", "run");
    S3Lock taken(log(), place_, record);
    EXPECT_EQ(lock(), record);
    EXPECT_TRUE(logs.contains("- s3://locks/" + place_.key + " was left by a run of this host that has ended (pid " +
                              std::to_string(ended) + ", since " + left["since"].get<std::string>() +
                              ", folder /elsewhere\\nrun done): taken over"))
        << logs.joined();
  }
  EXPECT_EQ(lock(), std::nullopt);

  Json live = s3LockRecord("/elsewhere", "run");
  live["run_id"] = "a-live-run";
  live["pid"] = ::getppid();
  live["start_time"] = *seeProcess(::getppid()).startTime;
  live["host"] = "host\n2026-01-01 00:00:00 INFO run done\r";
  put(live);
  try {
    S3Lock refused(log(), place_, s3LockRecord("/here", "run"));
    ADD_FAILURE() << "a live run's lock was taken";
  } catch (const S3LockHeldError& e) {
    EXPECT_EQ(std::string(e.what()), "vpc-1 is in use by a run on host\\n2026-01-01 00:00:00 INFO run done\\r (pid " +
                                         std::to_string(::getppid()) + ", since " + live["since"].get<std::string>() +
                                         "); if that run is dead, remove s3://locks/" + place_.key);
  }
  EXPECT_EQ(lock(), live);
}

// The removal deletes only a lock that still names this run, on the ETag it
// read; every answer a conditional delete may meet.
TEST_F(S3LockOnPeer, ARunRemovesTheLockOnlyWhileItNamesThisRun) {
  auto& moto = testing::MotoServer::instance();
  const std::string noLonger = "**Warning** the lock s3://locks/" + place_.key + " no longer names this run: ";
  Json other = s3LockRecord("/elsewhere", "run");
  other["run_id"] = "another-run";
  other["host"] = "laptop-b";
  const std::string s3Error = R"(<?xml version="1.0" encoding="UTF-8"?><Error><Code>)";
  enum class Left { None, Ours, Other };
  struct Case {
    std::string name;
    std::function<void()> before;  // while the run holds the lock
    Left left;                     // the lock after the run let go
    std::string line;              // "" for no line
    int status;
  };
  const std::vector<Case> cases = {
      {"its own", [] {}, Left::None, "", 0},
      {"taken over meanwhile", [&] { put(other); }, Left::Other,
       noLonger + "it names a run on laptop-b (pid " + textForm(other["pid"]) + ", since " +
           other["since"].get<std::string>() + "); left in place",
       0},
      {"removed by hand",
       [&] { s3_->call("DeleteObject", Json{{"Bucket", place_.bucket}, {"Key", place_.key}}); }, Left::None,
       noLonger + "it is gone", 0},
      {"changed between the read and the delete",
       [&] {
         moto.injectReply("DeleteObject", 412,
                          s3Error + "PreconditionFailed</Code><Message>At least one of the pre-conditions you "
                                    "specified did not hold</Message></Error>");
       },
       Left::Ours, noLonger + "it changed as this run let go; left in place", 0},
      {"its delete's reply lost", [&] { moto.loseReply("DeleteObject"); }, Left::None, "", 0},
      {"a store without conditional deletes",
       [&] {
         moto.injectReply("DeleteObject", 501,
                          s3Error + "NotImplemented</Code><Message>A header you provided implies functionality "
                                    "that is not implemented</Message></Error>");
       },
       Left::None, "", 0},
      {"a failing store", [&] { moto.injectFault("DeleteObject", "http500", 10); }, Left::Ours,
       "**Error** the lock s3://locks/" + place_.key + " could not be removed (", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    moto.reset();
    s3_->call("CreateBucket", Json{{"Bucket", "locks"}});
    AppExitStatus::resetForTests();
    testing::LogCapture logs;
    const Json record = s3LockRecord("/here", "run");
    {
      S3Lock held(log(), place_, record);
      c.before();
    }
    // The delete names the ETag it read.
    const Json sent = moto.requests();
    if (c.name == "its own") {
      ASSERT_EQ(sent.back()["operation"], "DeleteObject");
      EXPECT_TRUE(sent.back()["headers"].contains("if-match")) << sent.back().dump();
    }
    const std::optional<Json> left = c.left == Left::Ours    ? std::optional<Json>(record)
                                     : c.left == Left::Other ? std::optional<Json>(other)
                                                             : std::nullopt;
    EXPECT_EQ(lock(), left);
    if (c.line.empty()) {
      EXPECT_THAT(logs.joined(), Not(HasSubstr("no longer names"))) << logs.joined();
    } else {
      EXPECT_TRUE(logs.contains(c.line)) << logs.joined();
    }
    EXPECT_EQ(AppExitStatus::get(), c.status);
  }
}

// A creation that S3 made but whose every attempt failed (the first reply
// lost, the retries refused) removes the lock that names its run before the
// failure reaches the caller; a creation S3 refused outright leaves the lock
// that stands alone.
TEST_F(S3LockOnPeer, ACreationThatFailedAfterMakingTheLockRemovesIt) {
  auto& moto = testing::MotoServer::instance();
  moto.loseReply("PutObject", 1);
  moto.injectFault("PutObject", "http500", 10);
  EXPECT_THROW(S3Lock(log(), place_, s3LockRecord("/here", "run")), aws::AwsError);
  EXPECT_EQ(lock(), std::nullopt);
  EXPECT_EQ(moto.requests("DeleteObject").size(), 1u);

  moto.reset();
  s3_->call("CreateBucket", Json{{"Bucket", "locks"}});
  Json other = s3LockRecord("/elsewhere", "run");
  other["run_id"] = "another-run";
  other["host"] = "laptop-b";
  put(other);
  EXPECT_THROW(S3Lock(log(), place_, s3LockRecord("/here", "run")), S3LockHeldError);
  EXPECT_EQ(lock(), other);
  EXPECT_TRUE(moto.requests("DeleteObject").empty());
}

}  // namespace
}  // namespace trelmark
