// One run at a time per VPC, through the built binaries on the test peers:
// two folders on one VPC, two environments without a bucket, a run in another
// PID namespace, the direct road beside a YAML mode, rollback at its password
// prompt beside the direct road, a run killed with its S3 lock left, a lock
// written as another host's, a dry run beside a held lock, a stop while the
// lock is made, a bad temporary folder, and the way out with S3 silent.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <thread>

#include "modes/mode_run.h"
#include "modes/scene.h"
#include "package/files.h"
#include "package/vpc_lock.h"
#include "programs/direct_road_scene.h"
#include "support/moto.h"
#include "support/test_support.h"

namespace trelmark {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::MotoServer;
using testing::ProgramRun;

const std::string kMode = "delete_exitgates_release_eips";

// This machine's id as the lock records it ("" without one).
std::string thisMachine() {
  if (!pathExists("/etc/machine-id")) return "";
  std::string id = readFile("/etc/machine-id");
  while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
  return id;
}

std::string thisHost() {
  char name[256] = {};
  ::gethostname(name, sizeof name - 1);
  return name;
}

// What the lock records of a process of this test's PID namespace.
Json processMarks(pid_t pid) {
  std::string boot = readFile("/proc/sys/kernel/random/boot_id");
  boot.pop_back();
  char ns[256] = {};
  EXPECT_GT(::readlink("/proc/self/ns/pid", ns, sizeof ns - 1), 0);
  const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 1));
  std::string field;
  for (int i = 3; i <= 22; ++i) fields >> field;
  return Json{{"boot_id", boot}, {"pid_namespace", std::string(ns)}, {"start_time", std::stoll(field)}};
}

class VpcLockRuns : public ::testing::Test {
 protected:
  void SetUp() override { env_ = testing::peerEnvironment(); }

  // Two NAT gateways: the first is released. Configurations "a" and "b" use
  // folders of their own.
  void seed() {
    MotoServer::instance().reset();
    std::filesystem::remove_all(dir_.file("a"));
    std::filesystem::remove_all(dir_.file("b"));
    scene_ = testing::buildScene({{2e9, 1e9}});
    for (const char* name : {"a", "b"}) {
      makeDirs(dir_.file(name));
      testing::writeSceneConfig(scene_, dir_.file(name), kMode);
    }
  }
  std::string yaml(const std::string& name) const { return dir_.file(name) + "/mode.yaml"; }
  std::string lockKey() const { return "exitgate-backup/123456789012/" + scene_.vpc + "/.run.lock"; }
  std::string mainLog(const std::string& name) const { return testing::mainLogOf(dir_.file(name)); }
  ProgramRun run(const std::string& name, std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"--yaml_file", yaml(name)};
    args.insert(args.end(), extra.begin(), extra.end());
    return testing::runProgram(testing::kTrelmarkBinary, args, dir_.file(name), env_);
  }
  pid_t start(const std::string& name, const std::map<std::string, std::string>& env,
              std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"--yaml_file", yaml(name)};
    args.insert(args.end(), extra.begin(), extra.end());
    return testing::startProgram(testing::kTrelmarkBinary, args, dir_.file(name), env);
  }
  // The run of `name` held by the peer at its k-th change (made, reply held).
  pid_t startHeld(const std::string& name, int k, const std::map<std::string, std::string>& env = {},
                  std::vector<std::string> extra = {}) {
    auto& moto = MotoServer::instance();
    moto.interruptAt(k, "hang");
    const pid_t pid = start(name, env.empty() ? env_ : env, std::move(extra));
    for (int i = 0; i < 600 && !moto.changes()["hanging"].get<bool>(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(moto.changes()["hanging"].get<bool>()) << "the first run never reached its change " << k;
    return pid;
  }
  int changes() const { return MotoServer::instance().changes()["count"].get<int>(); }
  // What an uninterrupted run leaves: AWS, and the bucket's keys.
  Json endState() const {
    return Json{{"aws", testing::awsState(scene_)}, {"keys", testing::backupKeys(scene_)}};
  }
  Json uninterruptedEnd() {
    seed();
    MotoServer::instance().interruptAt(0, "refuse");
    ProgramRun r = run("a");
    EXPECT_EQ(r.status, 0) << r.out << r.err << mainLog("a");
    uninterruptedOperations_ = MotoServer::instance().changes()["operations"];
    const Json end = endState();
    seed();
    return end;
  }
  void putLock(const Json& record) {
    testing::sceneClient(scene_, "s3")->call("PutObject",
                                             Json{{"Bucket", scene_.bucket}, {"Key", lockKey()}, {"Body", record.dump()}});
  }
  std::optional<Json> lockObject() const {
    for (const auto& key : testing::backupKeys(scene_))
      if (key.find(".run.lock") != std::string::npos) {
        const std::string tmp = dir_.file("lock.json");
        testing::sceneClient(scene_, "s3")->getObjectToFile(scene_.bucket, lockKey(), tmp);
        return Json::parse(readFile(tmp));
      }
    return std::nullopt;
  }
  // The number of the uninterrupted run's first route move among its changes.
  int firstMove() const {
    int k = 0;
    while (k < static_cast<int>(uninterruptedOperations_.size()) && uninterruptedOperations_[k] != "ReplaceRoute") ++k;
    EXPECT_LT(k, static_cast<int>(uninterruptedOperations_.size())) << uninterruptedOperations_.dump();
    return k + 1;
  }
  bool lockThere() const {
    for (const auto& key : testing::backupKeys(scene_))
      if (key.find(".run.lock") != std::string::npos) return true;
    return false;
  }

  testing::TempDir dir_;
  std::map<std::string, std::string> env_;
  testing::Scene scene_;
  Json uninterruptedOperations_ = Json::array();
};

// Two folders, one bucket, one VPC: while the first run is held in its first
// step, a second run from another folder (a run, a revert, a clean-up, a dry
// run, a clear-out) ends with status 1 having sent no change, in one line
// that says to wait for the first and then rerun the same command, with no
// type name on standard error; the first then ends as an uninterrupted run.
TEST_F(VpcLockRuns, ASecondRunFromAnotherFolderIsRefusedAndTheFirstEndsAsUninterrupted) {
  const Json want = uninterruptedEnd();
  auto& moto = MotoServer::instance();
  // Held at its first route move, after the S3 lock and the uploads before it.
  ASSERT_EQ(uninterruptedOperations_[0], "PutObject") << "the S3 lock comes first";
  const pid_t first = startHeld("a", firstMove());
  EXPECT_EQ(moto.changes()["operations"].back(), "ReplaceRoute");
  const int before = changes();
  for (const auto& extra :
       {std::vector<std::string>{}, std::vector<std::string>{"--revert"}, std::vector<std::string>{"--cleanup"},
        std::vector<std::string>{"--dry_run"}, std::vector<std::string>{"--clear_s3"}}) {
    SCOPED_TRACE(::testing::PrintToString(extra));
    ProgramRun second = run("b", extra);
    EXPECT_EQ(second.status, 1) << second.out << second.err;
    EXPECT_THAT(second.out + second.err,
                HasSubstr("**Error** " + scene_.vpc + " of account 123456789012 is in use by another run (pid " +
                          std::to_string(first) + "); wait for it to end, then rerun trelmark --yaml_file " +
                          yaml("b") + (extra.empty() ? "" : " " + extra[0]) + " to go on\n"));
    EXPECT_THAT(second.err, Not(HasSubstr("InUseError"))) << second.err;
    EXPECT_EQ(changes(), before) << moto.changes().dump();
  }
  moto.releaseInterruption();
  ProgramRun done = testing::finishProgram(first, dir_.file("a"));
  ASSERT_EQ(done.status, 0) << done.out << done.err << mainLog("a");
  EXPECT_EQ(endState(), want);
}

// Without a bucket this machine's lock is all there is: a run from a login
// shell (XDG_RUNTIME_DIR set) and one from cron (none, another TMPDIR) on
// one VPC meet at the same lock file.
TEST_F(VpcLockRuns, WithoutABucketRunsOfOtherEnvironmentsMeetAtOneLock) {
  auto noBucket = [&] {
    for (const char* name : {"a", "b"}) {
      Json config = Json::parse(readFile(yaml(name)));
      config["backup"]["s3_bucket"] = nullptr;
      testing::writeConfig(yaml(name), config);
    }
  };
  uninterruptedEnd();
  noBucket();
  auto& moto = MotoServer::instance();
  auto login = env_;
  login["XDG_RUNTIME_DIR"] = dir_.file("runtime");
  makeDirs(login["XDG_RUNTIME_DIR"]);
  ::chmod(login["XDG_RUNTIME_DIR"].c_str(), 0700);
  const pid_t first = startHeld("a", 1, login);
  const int before = changes();
  {
    testing::ScopedEnv noRuntime("XDG_RUNTIME_DIR", std::nullopt);
    auto cron = env_;
    cron["TMPDIR"] = dir_.file("tmp");
    makeDirs(cron["TMPDIR"]);
    ProgramRun second = testing::runProgram(testing::kTrelmarkBinary, {"--yaml_file", yaml("b")}, dir_.file("b"), cron);
    EXPECT_EQ(second.status, 1) << second.out << second.err;
    EXPECT_THAT(second.out + second.err, HasSubstr("**Error** " + scene_.vpc + " of account 123456789012 is in use "
                                                   "by another run (pid " + std::to_string(first) + ")"));
    EXPECT_EQ(changes(), before) << moto.changes().dump();
  }
  moto.releaseInterruption();
  ProgramRun done = testing::finishProgram(first, dir_.file("a"));
  EXPECT_EQ(done.status, 0) << done.out << done.err << mainLog("a");
}

// Two containers on one host (one host name and machine id, PID namespaces
// and /tmp of their own): run B cannot see run A's process, so A's S3 lock
// is all that stands between them. B ends with status 1 having sent no
// change; A ends as an uninterrupted run, its lock its own until it ends.
TEST_F(VpcLockRuns, ARunInAnotherPidNamespaceIsRefusedByTheS3Lock) {
  const uid_t uid = ::getuid();
  if (std::system("unshare --pid --fork --mount-proc true >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "unshare of a PID and mount namespace is not permitted here";
  const Json want = uninterruptedEnd();
  auto& moto = MotoServer::instance();
  const pid_t first = startHeld("a", firstMove());
  const std::optional<Json> held = lockObject();
  ASSERT_TRUE(held);
  EXPECT_EQ((*held)["pid"], first);
  const int before = changes();
  // B's own PID namespace, and a lock folder of its own (a tmpfs over this
  // user's, as a container's /tmp): without it B would meet A's lock file on
  // this machine and never reach the S3 lock.
  const std::string lockFolder = "/tmp/trelmark-" + std::to_string(uid);
  auto env = env_;
  env["XDG_RUNTIME_DIR"] = dir_.file("elsewhere");
  ProgramRun second = testing::runProgram(
      "/usr/bin/unshare",
      {"--pid", "--fork", "--mount-proc", "--mount", "/bin/sh", "-c",
       "mount -t tmpfs -o mode=0700 tmpfs " + lockFolder + " && exec \"$0\" \"$@\"", testing::kTrelmarkBinary,
       "--yaml_file", yaml("b")},
      dir_.file("b"), env);
  EXPECT_EQ(second.status, 1) << second.out << second.err;
  EXPECT_THAT(second.out + second.err, HasSubstr("**Error** " + scene_.vpc + " is in use by a run on " + thisHost() +
                                                 " (pid " + std::to_string(first) + ", since "));
  // Why it is not taken over: its pid means nothing in B's namespace.
  EXPECT_THAT(second.out + second.err, HasSubstr("), in another PID namespace of this host (" +
                                                 (*held)["pid_namespace"].get<std::string>() + ", this one "));
  EXPECT_THAT(second.out + second.err,
              HasSubstr("; wait for it to end, then rerun trelmark --yaml_file " + yaml("b") + " to go on"));
  EXPECT_THAT(second.out + second.err, Not(HasSubstr("taken over")));
  // Its one write, the lock's conditional create, was refused.
  EXPECT_EQ(changes(), before + 1) << moto.changes().dump();
  EXPECT_EQ(moto.changes()["operations"].back(), "PutObject");
  EXPECT_EQ(lockObject(), held);

  moto.releaseInterruption();
  ProgramRun done = testing::finishProgram(first, dir_.file("a"));
  ASSERT_EQ(done.status, 0) << done.out << done.err << mainLog("a");
  EXPECT_THAT(done.out + done.err, Not(HasSubstr("no longer names this run")));
  EXPECT_EQ(endState(), want);
}

// A lock replaced by another run's before the holder ends (taken over by
// hand, say) is that run's: the holder leaves it in place and says so.
TEST_F(VpcLockRuns, ALockReplacedByAnotherRunsIsLeftInPlaceWithAWarning) {
  const Json want = uninterruptedEnd();
  auto& moto = MotoServer::instance();
  const pid_t first = startHeld("a", firstMove());
  const Json other{{"host", "laptop-b"}, {"pid", 4242},       {"folder", "/home/b/backups"},
                   {"road", kMode + " run"}, {"since", "2025-05-01T10:00:00Z"}, {"run_id", "0123"}};
  putLock(other);
  moto.releaseInterruption();
  ProgramRun done = testing::finishProgram(first, dir_.file("a"));
  EXPECT_EQ(done.status, 0) << done.out << done.err << mainLog("a");
  EXPECT_THAT(done.err, HasSubstr("**Warning** the lock s3://" + scene_.bucket + "/" + lockKey() +
                                  " no longer names this run: it names a run on laptop-b (pid 4242, since "
                                  "2025-05-01T10:00:00Z); left in place\n"));
  EXPECT_EQ(lockObject(), other);
  // Else it ends as an uninterrupted run.
  Json end = endState();
  Json keys = Json::array();
  for (const auto& k : end["keys"])
    if (k.get<std::string>().find(".run.lock") == std::string::npos) keys.push_back(k);
  end["keys"] = keys;
  EXPECT_EQ(end, want);
}

// The direct road beside a YAML mode on the same VPC stops before its
// password prompt; rollback waiting at its prompt holds the VPC against the
// direct road, whether or not its folder exists.
TEST(VpcLockRoads, TheDirectRoadBesideAYamlModeAndRollbackAtItsPromptBesideTheDirectRoad) {
  testing::DirectRoadScene s(2);
  auto env = s.env();
  auto& moto = MotoServer::instance();
  const std::string binary = std::string(TM_BINARY_DIR) + "/";

  // A YAML mode on the direct road's VPC, held in its first change.
  testing::Scene scene;
  scene.vpc = s.vpc;
  testing::motoClient("s3")->call("CreateBucket", Json{{"Bucket", scene.bucket}});
  makeDirs(s.dir.file("yaml"));
  const std::string yaml = testing::writeSceneConfig(scene, s.dir.file("yaml"), kMode);
  moto.interruptAt(1, "hang");
  const pid_t mode = testing::startProgram(binary + "trelmark", {"--yaml_file", yaml}, s.dir.file("yaml"), env);
  for (int i = 0; i < 600 && !moto.changes()["hanging"].get<bool>(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(moto.changes()["hanging"].get<bool>());

  std::vector<std::string> noPassword = s.commonArgs();
  noPassword.erase(noPassword.begin() + 4, noPassword.begin() + 6);  // --controller-password and its value
  ProgramRun road = testing::runProgram(binary + "trelmark", noPassword, s.dir.path(), env, "test-controller-password\n");
  EXPECT_EQ(road.status, 1) << road.out << road.err;
  EXPECT_THAT(road.out + road.err, HasSubstr("**Error** " + s.vpc + " of account 123456789012 is in use by another "
                                             "run (pid " + std::to_string(mode) + ")"));
  // Its last line names the way on.
  EXPECT_THAT(testing::lastLine(road.err), ::testing::EndsWith("Stopped: " + s.vpc +
                                                               "; nothing was changed; wait for it to end, then rerun "
                                                               "the road to go on"))
      << road.out << road.err;
  EXPECT_THAT(road.out + road.err, Not(HasSubstr("Password")));
  EXPECT_EQ(moto.changes()["count"], 1);
  ::kill(mode, SIGKILL);
  testing::finishProgram(mode, s.dir.file("yaml"));
  moto.releaseInterruption();
  moto.interruptAt(0, "refuse");

  // rollback at its prompt: standard input a pipe that nothing is written to
  // yet; no backup folder exists.
  ASSERT_FALSE(pathExists(s.dir.file("backups/" + s.vpc)));
  const std::string fifo = s.dir.file("rollback.in");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const pid_t rollback = ::fork();
  if (rollback == 0) {
    ::setsid();
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    if (::chdir(s.dir.path().c_str()) != 0) ::_exit(127);
    const int in = ::open(fifo.c_str(), O_RDONLY);
    const int out = ::open(s.dir.file("rollback.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    std::vector<std::string> args{binary + "rollback"};
    args.insert(args.end(), noPassword.begin(), noPassword.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  const int writer = ::open(fifo.c_str(), O_WRONLY);
  const auto prompted = [&] {
    return pathExists(s.dir.file("rollback.out")) &&
           readFile(s.dir.file("rollback.out")).find("Password") != std::string::npos;
  };
  for (int i = 0; i < 600 && !prompted(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_THAT(readFile(s.dir.file("rollback.out")), HasSubstr("Password"));
  ProgramRun besideRollback =
      testing::runProgram(binary + "trelmark", noPassword, s.dir.path(), env, "test-controller-password\n");
  EXPECT_EQ(besideRollback.status, 1) << besideRollback.out << besideRollback.err;
  EXPECT_THAT(besideRollback.out + besideRollback.err,
              HasSubstr(s.vpc + " of account 123456789012 is in use by another run (pid " + std::to_string(rollback) +
                        ")"));
  EXPECT_EQ(moto.changes()["count"], 0);
  EXPECT_EQ(s.natGateways().size(), 2u);

  // Ctrl-C at the prompt ends rollback without an answer, having sent nothing.
  ::kill(rollback, SIGINT);
  int wstatus = 0;
  bool ended = false;
  for (int i = 0; i < 200 && !ended; ++i) {
    ended = ::waitpid(rollback, &wstatus, WNOHANG) == rollback;
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!ended) {
    ::kill(rollback, SIGKILL);
    ::waitpid(rollback, &wstatus, 0);
  }
  ::close(writer);
  ASSERT_TRUE(ended) << "rollback still waits at its prompt after Ctrl-C";
  EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 130) << readFile(s.dir.file("rollback.out"));
  EXPECT_THAT(readFile(s.dir.file("rollback.out")), HasSubstr("interrupted: rollback of " + s.vpc));
  EXPECT_EQ(moto.changes()["count"], 0);
}

// kill -9 leaves the S3 lock; a rerun on this host takes it over and ends as
// an uninterrupted run: from the same folder after a kill in the first step,
// from a fresh folder after a kill at the lock's create.
TEST_F(VpcLockRuns, AKilledRunsLockIsTakenOverByTheNextRunOfThisHost) {
  const Json want = uninterruptedEnd();
  for (const auto& [rerunFrom, killedAt] : {std::pair{"a", 2}, std::pair{"b", 1}}) {
    SCOPED_TRACE(rerunFrom);
    seed();
    const pid_t killed = startHeld("a", killedAt);
    ::kill(killed, SIGKILL);
    testing::finishProgram(killed, dir_.file("a"));
    MotoServer::instance().releaseInterruption();
    MotoServer::instance().interruptAt(0, "refuse");
    ASSERT_TRUE(lockThere());

    ProgramRun rerun = run(rerunFrom);
    ASSERT_EQ(rerun.status, 0) << rerun.out << rerun.err << mainLog(rerunFrom);
    EXPECT_THAT(rerun.out + rerun.err, HasSubstr("- s3://" + scene_.bucket + "/" + lockKey() +
                                                 " was left by a run of this host that has ended (pid " +
                                                 std::to_string(killed) + ", since "));
    EXPECT_EQ(endState(), want);
  }
}

// A lock written as another host's refuses the run before any change, naming
// its holder and how to clear it; once removed by hand the run goes on. A dry
// run beside it warns and goes on without taking it.
TEST_F(VpcLockRuns, AnotherHostsLockRefusesTheRunUntilItIsRemovedByHand) {
  const Json want = uninterruptedEnd();
  auto& moto = MotoServer::instance();
  const Json holder{{"host", "laptop-b"}, {"pid", 4242},       {"folder", "/home/b/backups"},
                    {"road", kMode + " run"}, {"since", "2025-05-01T10:00:00Z"}, {"run_id", "0123"}};
  putLock(holder);
  const Json original = endState();
  moto.interruptAt(0, "refuse");
  const std::string held = scene_.vpc + " is in use by a run on laptop-b (pid 4242, since 2025-05-01T10:00:00Z); " +
                           "if that run is dead, remove s3://" + scene_.bucket + "/" + lockKey();

  ProgramRun refused = run("a");
  EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
  EXPECT_THAT(refused.out + refused.err, HasSubstr("**Error** " + held +
                                                   "; wait for it to end, then rerun trelmark "
                                                   "--yaml_file " +
                                                   yaml("a") + " to go on\n"));
  // Its one write, the lock's conditional create, was refused.
  EXPECT_EQ(moto.changes()["operations"], Json::array({"PutObject"}));
  EXPECT_EQ(endState(), original);

  ProgramRun dry = run("a", {"--dry_run"});
  EXPECT_EQ(dry.status, 0) << dry.out << dry.err;
  EXPECT_THAT(dry.out + dry.err, HasSubstr("**Warning** " + held));
  EXPECT_EQ(changes(), 1) << moto.changes().dump();
  EXPECT_EQ(endState(), original);

  testing::sceneClient(scene_, "s3")->call("DeleteObject", Json{{"Bucket", scene_.bucket}, {"Key", lockKey()}});
  ProgramRun after = run("a");
  ASSERT_EQ(after.status, 0) << after.out << after.err << mainLog("a");
  EXPECT_EQ(endState(), want);
  EXPECT_NE(thisHost(), "laptop-b");
}

// A lock naming this host is taken over only when its run has provably
// ended: a live holder (another user's run, whose per-VPC lock this user
// never sees), a machine that only shares the host name, and a lock of an
// older version that lacks what tells its process apart are refused.
TEST_F(VpcLockRuns, ALockOfThisHostIsTakenOverOnlyOnceItsRunHasEnded) {
  const Json want = uninterruptedEnd();
  auto& moto = MotoServer::instance();
  // A live process that is no run this user's per-VPC lock shows.
  testing::ChildHolding liveProcess([] { return std::shared_ptr<void>(); });
  const pid_t live = liveProcess.pid();
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  struct Case {
    std::string name;
    Json machine;
    pid_t pid;
    bool marked;  // with boot id, PID namespace and start time
    bool taken;
    Json changed = Json::object();  // members that differ from the marks
    std::string why = "";           // why a refused one is not taken over
  };
  const Case cases[] = {
      {"live holder", thisMachine(), live, true, false},
      {"namesake machine", "0123456789abcdef0123456789abcdef", gone, true, false, Json::object(),
       ", on another machine of the same host name (machine id 0123456789abcdef0123456789abcdef, this one " +
           thisMachine() + ")"},
      // pid 1 is this namespace's init, always alive: only the namespace
      // tells that it is another process.
      {"another PID namespace", thisMachine(), 1, true, false, Json{{"pid_namespace", "pid:[4026530000]"}},
       ", in another PID namespace of this host (pid:[4026530000], this one "},
      {"ended run", thisMachine(), gone, true, true},
      {"ended run of an older version", thisMachine(), gone, false, false},
      // Its pid alive again after a restart, its start time unread.
      {"a run before a restart", thisMachine(), live, true, true,
       Json{{"boot_id", "00000000-0000-0000-0000-000000000000"}, {"start_time", nullptr}}},
  };
  const Json marks = processMarks(live);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    seed();
    Json holder{{"host", thisHost()}, {"pid", c.pid},
                {"folder", "/elsewhere"}, {"road", kMode + " run"}, {"since", "2025-05-01T10:00:00Z"}, {"run_id", "0123"}};
    holder["machine"] = c.machine;
    if (c.marked) holder.update(marks);
    holder.update(c.changed);
    putLock(holder);
    const Json original = endState();
    moto.interruptAt(0, "refuse");
    ProgramRun r = run("a");
    if (c.taken) {
      ASSERT_EQ(r.status, 0) << r.out << r.err << mainLog("a");
      EXPECT_THAT(r.out + r.err, HasSubstr("was left by a run of this host that has ended (pid " +
                                           std::to_string(c.pid) + ", since "));
      EXPECT_EQ(endState(), want);
    } else {
      EXPECT_EQ(r.status, 1) << r.out << r.err;
      EXPECT_THAT(r.out + r.err, HasSubstr("**Error** " + scene_.vpc + " is in use by a run on " + thisHost() +
                                           " (pid " + std::to_string(c.pid) + ", since "));
      if (!c.why.empty()) {
        EXPECT_THAT(r.out + r.err, HasSubstr("2025-05-01T10:00:00Z)" + c.why));
      }
      EXPECT_THAT(r.out + r.err,
                  HasSubstr("; wait for it to end, then rerun trelmark --yaml_file " + yaml("a") + " to go on"));
      EXPECT_EQ(moto.changes()["operations"], Json::array({"PutObject"}));
      EXPECT_EQ(endState(), original);
    }
  }
}

// A signal while the lock's creation waits for its reply (S3 made the lock)
// ends the operation as interrupted before any change, and leaves no lock in
// S3. A run ends with its advice; a revert (after a run went through) with
// its own summary line and advice, never a plain rerun's, which would carry
// the migration forward.
TEST_F(VpcLockRuns, AStopWhileTheLocksCreationWaitsForItsReplyLeavesNoLock) {
  struct Case {
    std::string name;
    std::vector<std::string> extra;
  };
  for (const Case& c : {Case{"run", {}}, Case{"revert", {"--revert"}}}) {
    SCOPED_TRACE(c.name);
    seed();
    const bool revert = !c.extra.empty();
    if (revert) {
      ASSERT_EQ(run("a").status, 0) << mainLog("a");
    }
    const Json original = endState();
    auto& moto = MotoServer::instance();
    const pid_t held = startHeld("a", 1, {}, c.extra);
    ASSERT_EQ(moto.changes()["operations"], Json::array({"PutObject"}));
    ASSERT_TRUE(lockThere());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // well inside the request
    ::kill(held, SIGINT);
    ProgramRun r = testing::finishProgram(held, dir_.file("a"));
    moto.releaseInterruption();
    EXPECT_EQ(r.status, 130) << r.out << r.err << mainLog("a");
    const std::string last = testing::lastLine(r.out);
    if (revert) {
      const std::string folder = dir_.file("a") + "/backups/exitgate-backup/123456789012/" + scene_.vpc;
      EXPECT_THAT(r.out, HasSubstr("revert interrupted for " + scene_.vpc + ": 0 steps undone in this run, "))
          << r.out;
      EXPECT_THAT(r.out, HasSubstr(" left recorded in " + folder + ", S3 copy s3://" + scene_.bucket + "/"));
      EXPECT_THAT(last, ::testing::StartsWith("interrupted: revert of " + scene_.vpc + " ")) << r.out;
      EXPECT_THAT(last, ::testing::EndsWith("; rerun --revert to go on")) << r.out;
    } else {
      EXPECT_EQ(last, "interrupted: " + scene_.vpc + " at a step boundary; rerun to go on, or --revert") << r.out;
    }
    EXPECT_FALSE(lockThere());
    for (const Json read = moto.changes(); const auto& op : read["operations"])
      EXPECT_TRUE(op == "PutObject" || op == "DeleteObject" || op == "DeleteObjects") << moto.changes().dump();
    EXPECT_EQ(endState(), original);
  }
}

// A run reads the lock and the serial into memory: with a TMPDIR that names
// no folder, or one where nothing can be written (as a full one), it ends as
// an uninterrupted run, its lock removed. A dry run, whose preview would use
// the folder, stops before any lock or request, the folder as it was.
TEST_F(VpcLockRuns, ABadOrFullTemporaryFolderLeavesNoLock) {
  const Json want = uninterruptedEnd();
  for (const std::string& tmpdir : {dir_.file("gone"), std::string("/proc/self")}) {
    SCOPED_TRACE(tmpdir);
    seed();
    auto env = env_;
    env["TMPDIR"] = tmpdir;
    ProgramRun r = testing::runProgram(testing::kTrelmarkBinary, {"--yaml_file", yaml("a")}, dir_.file("a"), env);
    ASSERT_EQ(r.status, 0) << r.out << r.err << mainLog("a");
    EXPECT_FALSE(lockThere());
    EXPECT_EQ(endState(), want);
  }

  seed();
  const Json original = endState();
  auto env = env_;
  env["TMPDIR"] = dir_.file("gone");
  const std::size_t requestsBefore = MotoServer::instance().requests().size();
  ProgramRun dry = testing::runProgram(testing::kTrelmarkBinary, {"--yaml_file", yaml("a"), "--dry_run"},
                                       dir_.file("a"), env);
  EXPECT_EQ(dry.status, 1) << dry.out << dry.err;
  EXPECT_THAT(dry.out + dry.err, HasSubstr("TMPDIR names no folder: " + dir_.file("gone") +
                                           " (point TMPDIR at an existing folder, or unset it)"));
  EXPECT_FALSE(pathExists(dir_.file("a/backups"))) << "the VPC folder is not made";
  // Only the look-up of the VPC (and the session's own) went out.
  const Json requests = MotoServer::instance().requests();
  for (std::size_t i = requestsBefore; i < requests.size(); ++i)
    EXPECT_NE(requests[i]["service"], "s3") << requests[i].dump();
  EXPECT_EQ(endState(), original);
}

// With S3 not answering after a signal, the way out (the last upload, the
// lock's removal) gives up within seconds, saying what was not sent.
TEST_F(VpcLockRuns, TheWayOutGivesUpWithinSecondsWhenS3DoesNotAnswer) {
  uninterruptedEnd();
  auto& moto = MotoServer::instance();
  const pid_t held = startHeld("a", firstMove());
  // Something of the folder that its copy lacks, for the last upload to send.
  const std::string folder = dir_.file("a") + "/backups/exitgate-backup/123456789012/" + scene_.vpc;
  writeFileAtomic(folder + "/note.txt", "not yet in S3\n");
  for (const char* op : {"ListObjectsV2", "GetObject", "HeadObject", "PutObject", "DeleteObject", "DeleteObjects"})
    moto.injectFault(op, "hang", 50, 600);
  const auto start = std::chrono::steady_clock::now();
  ::kill(held, SIGINT);
  ProgramRun r = testing::finishProgram(held, dir_.file("a"));
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::cerr << "ended " << took << " s after SIGINT\n";
  moto.releaseInterruption();
  EXPECT_EQ(r.status, 130) << r.out << r.err;
  EXPECT_LT(took, 30.0);  // about 12 s at most; room for a loaded machine
  EXPECT_THAT(r.err, HasSubstr("(not sent: what " + folder + " holds beyond its S3 copy s3://" + scene_.bucket +
                               "/exitgate-backup/123456789012/" + scene_.vpc + "; the next run sends it)"))
      << r.out << mainLog("a");
  EXPECT_THAT(r.err, HasSubstr("**Error** the lock s3://" + scene_.bucket + "/" + lockKey() +
                               " could not be removed ("));
  std::string out = r.out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  EXPECT_EQ(out.substr(out.rfind('\n') + 1).rfind("interrupted: " + scene_.vpc + " at step ", 0), 0u) << r.out;
}

}  // namespace
}  // namespace trelmark
