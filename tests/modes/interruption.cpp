/*
 * Tests how a mode program copes when it is stopped partway through. The harness seeds a scene and
 * calibrates: it runs the program and its revert without a stop and records each peer's count and
 * names of changing requests, the seeded state and the run's end state. Each check then stops a
 * run or revert at change k of one peer, either by refusing that request or by hanging it and
 * killing the process, and then checks that a rerun reaches the calibrated end state and a revert
 * gives back the seeded state. Peers put the AWS test server and the test controller behind one
 * interface. Without `reseed`, scenes come back from peer snapshots plus a copy of the root
 * folder; calibrate must run before any check, since the checks read what it records.
 */
#include "modes/interruption.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "emulators/controller_process.h"
#include "modes/scene.h"
#include "programs/run_program.h"
#include "support/moto.h"
#include "support/test_support.h"

namespace trelmark::testing {
namespace {

// Program run and reverted when the hooks name none.
const std::string kTrelmark = std::string(TM_BINARY_DIR) + "/trelmark";

// Keeps no state of its own: every call goes to the process-wide MotoServer, so all MotoPeers
// share its stop setting, counts and snapshots.
class MotoPeer : public InterruptiblePeer {
 public:
  std::string name() const override { return "AWS"; }
  void interruptAt(int at, const std::string& kind) override { MotoServer::instance().interruptAt(at, kind); }
  // Read from the server's `changes()` record, as are the operation list and the hanging flag
  // below.
  int changeCount() const override { return MotoServer::instance().changes()["count"].get<int>(); }
  std::vector<std::string> changedOperations() const override {
    return MotoServer::instance().changes()["operations"].get<std::vector<std::string>>();
  }
  bool hanging() const override { return MotoServer::instance().changes()["hanging"].get<bool>(); }
  void release() override { MotoServer::instance().releaseInterruption(); }
  void snapshot(const std::string& name) override { MotoServer::instance().snapshot(name); }
  void restore(const std::string& name) override { MotoServer::instance().restore(name); }
};

// Holds a reference, so the ControllerProcess must outlive this peer and every harness that holds
// it.
class ControllerPeer : public InterruptiblePeer {
 public:
  explicit ControllerPeer(ControllerProcess& controller) : controller_(controller) {}
  std::string name() const override { return "controller"; }
  void interruptAt(int at, const std::string& kind) override { controller_.interruptAt(at, kind); }
  int changeCount() const override { return controller_.changes()["count"].get<int>(); }
  std::vector<std::string> changedOperations() const override {
    return controller_.changes()["operations"].get<std::vector<std::string>>();
  }
  bool hanging() const override { return controller_.changes()["hanging"].get<bool>(); }
  void release() override { controller_.releaseInterruption(); }
  void snapshot(const std::string& name) override { controller_.snapshot(name); }
  void restore(const std::string& name) override { controller_.restore(name); }
  // The VPCs that have a gateway with SNAT on; tablesOnNothing does not report default routes in
  // these VPCs.
  std::set<std::string> snatVpcs() const override {
    std::set<std::string> out;
    for (const auto& g : controller_.gateways())
      if (g.snat) out.insert(g.vpc_id);
    return out;
  }

 private:
  ControllerProcess& controller_;
};

// Readable differences of two states: the paths whose values differ.
std::string differences(const Json& want, const Json& got) {
  // Lists each JSON-patch entry as op and path, with its value cut to 300 characters. It stops
  // once the text passes 4000 characters, so a long report is cut short.
  std::string out;
  for (const auto& d : Json::diff(want, got)) {
    out += "  " + d.value("op", "") + " " + d.value("path", "");
    if (d.contains("value")) out += ": " + d["value"].dump().substr(0, 300);
    out += "\n";
    if (out.size() > 4000) break;
  }
  return out;
}

// Adds the time of one phase of a trial, from its making to its end, to the
// timings under `what` ("harness-..."): scripts/test_timings.sh shows where
// a trial's time goes.
class PhaseTime {
 public:
  // The start time is taken when the object is made, and the destructor records the elapsed
  // seconds. Copying is deleted so each phase is recorded once.
  explicit PhaseTime(const char* what) : what_(what) {}
  ~PhaseTime() {
    recordTiming(what_, std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count());
  }
  PhaseTime(const PhaseTime&) = delete;
  PhaseTime& operator=(const PhaseTime&) = delete;

 private:
  const char* what_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// Returns what `phase` returns; the time is recorded when `time` goes out of scope, after that
// value is computed.
template <class Phase>
auto timed(const char* what, Phase&& phase) {
  PhaseTime time(what);
  return phase();
}

}  // namespace

std::shared_ptr<InterruptiblePeer> motoPeer() { return std::make_shared<MotoPeer>(); }

std::shared_ptr<InterruptiblePeer> controllerPeer(ControllerProcess& controller) {
  return std::make_shared<ControllerPeer>(controller);
}

// Any kind other than Refuse is named "killed".
std::string interruptionName(Interruption kind) { return kind == Interruption::Refuse ? "refused" : "killed"; }

InterruptionHarness::InterruptionHarness(ModeHooks hooks, std::string root)
    : hooks_(std::move(hooks)), root_(std::move(root)) {
  // Each harness of the process its own snapshot names on the peers.
  static int made = 0;
  // The counter is shared by every harness in the process. For example, the first harness gets
  // "harness-1-", so its seeded snapshot is "harness-1-seeded" and does not clash with another
  // harness's.
  prefix_ = "harness-" + std::to_string(++made) + "-";
}

// Saves one named point: a snapshot on every peer, then a full copy of the root folder. An earlier
// copy of that name is removed first so no stale files carry over.
void InterruptionHarness::take(const std::string& name) {
  PhaseTime time("harness-snapshot");
  for (auto& peer : hooks_.peers) peer->snapshot(prefix_ + name);
  const std::string copy = folders_.path() + "/" + name;
  std::filesystem::remove_all(copy);
  std::filesystem::copy(root_, copy,
                        std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks);
}

// Empties the root folder's entries while keeping the folder itself, then copies the saved tree
// back in. Peers are restored first, matching the order used in take.
void InterruptionHarness::giveBack(const std::string& name) {
  PhaseTime time("harness-restore");
  for (auto& peer : hooks_.peers) peer->restore(prefix_ + name);
  for (const auto& entry : std::filesystem::directory_iterator(root_)) std::filesystem::remove_all(entry.path());
  std::filesystem::copy(folders_.path() + "/" + name, root_,
                        std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks);
}

// Starts each interrupted run from the seeded scene, either by seeding again or by restoring the
// "seeded" point. In the restore case, it compares the restored state with original_.
void InterruptionHarness::fresh() {
  if (hooks_.reseed) {
    timed("harness-seed", [&] { hooks_.seed(root_); });
    return;
  }
  giveBack("seeded");
  // A restore that missed part of the scene shows here.
  const Json restored = state(hooks_.originalState, root_);
  EXPECT_EQ(restored, original_) << "the restored scene is not the one seeded\n" << differences(original_, restored);
}

// Gives the scene as it stands after a full run. Without reseed this is the "ran" point from
// calibrate; with reseed the scene is seeded and then run with no stop.
void InterruptionHarness::afterUninterruptedRun(const std::string& where) {
  if (!hooks_.reseed) {
    giveBack("ran");
    return;
  }
  timed("harness-seed", [&] { hooks_.seed(root_); });
  // interruptAt(0, "refuse") is the setting with no stop; calibrate's runs are made this way and
  // must end with status 0.
  for (auto& p : hooks_.peers) p->interruptAt(0, "refuse");
  std::string output;
  ASSERT_EQ(run("harness-run", program(), hooks_.runArgs(root_), &output), 0) << where << " failed\n" << output;
}

std::map<std::string, std::string> InterruptionHarness::environment() const {
  return hooks_.environment ? hooks_.environment() : peerEnvironment();
}

std::string InterruptionHarness::program() const { return hooks_.program.empty() ? kTrelmark : hooks_.program; }

std::string InterruptionHarness::revertProgram() const {
  return hooks_.revertProgram.empty() ? kTrelmark : hooks_.revertProgram;
}

// Runs in the root folder with the harness environment and input. When `output` is given, it gets
// stdout followed by stderr.
int InterruptionHarness::run(const char* what, const std::string& program, const std::vector<std::string>& args,
                             std::string* output) {
  ProgramRun r = timed(what, [&] { return runProgram(program, args, root_, environment(), hooks_.input); });
  if (output) *output = r.out + r.err;
  return r.status;
}

// Order matters: original_ is taken before the run, the "ran" point and end_ after it, and the
// run's counts are read before the revert.
void InterruptionHarness::calibrate() {
  timed("harness-seed", [&] { hooks_.seed(root_); });
  original_ = state(hooks_.originalState, root_);
  if (!hooks_.reseed) take("seeded");
  for (auto& peer : hooks_.peers) peer->interruptAt(0, "refuse");
  std::string output;
  ASSERT_EQ(run("harness-calibrate", program(), hooks_.runArgs(root_), &output), 0) << output;
  if (!hooks_.reseed) take("ran");
  for (auto& peer : hooks_.peers) {
    counts_.push_back(peer->changeCount());
    operations_.push_back(peer->changedOperations());
    peer->interruptAt(0, "refuse");
  }
  // Taken before the revert changes anything, so end_ is the run's end state.
  end_ = state(hooks_.endState, root_);
  ASSERT_EQ(run("harness-calibrate", revertProgram(), hooks_.revertArgs(root_), &output), 0) << output;
  for (auto& peer : hooks_.peers) {
    revertCounts_.push_back(peer->changeCount());
    revertOperations_.push_back(peer->changedOperations());
  }
}

// Stops a run of `program` at change k of one peer and clears stops on every other peer. Returns
// whether the stop was reached.
bool InterruptionHarness::runStopped(const char* what, const std::string& program, const std::vector<std::string>& args,
                                     size_t peer, int k, Interruption kind, std::string* output, int* status) {
  auto& p = *hooks_.peers.at(peer);
  for (auto& other : hooks_.peers) other->interruptAt(0, "refuse");
  p.interruptAt(k, kind == Interruption::Refuse ? "refuse" : "hang");
  if (kind == Interruption::Refuse) {
    *status = run(what, program, args, output);
    // A refused run goes to its end; for example, with k=3 a run that sent only two changes
    // returns false.
    return p.changeCount() >= k;
  }
  PhaseTime time(what);
  // For a hang, the process is started in the background and polled every 10 ms for up to 120 s.
  pid_t pid = startProgram(program, args, root_, environment(), hooks_.input);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  bool killed = false;
  while (std::chrono::steady_clock::now() < deadline) {
    // The peer holds change k, so the process is killed while that request is open.
    if (p.hanging()) {
      ::kill(pid, SIGKILL);
      killed = true;
      break;
    }
    int wstatus = 0;
    // WNOHANG makes waitpid return 0 while the child still runs; a child that ended by itself
    // never reached change k.
    if (::waitpid(pid, &wstatus, WNOHANG) == pid) {
      p.release();
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Past the deadline the process is killed anyway; true is still returned, and the expectation
  // below records the failure.
  if (!killed) ::kill(pid, SIGKILL);
  const ProgramRun r = finishProgram(pid, root_);
  *output = r.out + r.err;
  *status = r.status;
  // Release after the kill so the peer lets go of the held request before later runs.
  p.release();
  EXPECT_TRUE(killed) << "change " << k << " never arrived";
  return true;
}

void InterruptionHarness::interruptedRun(size_t peer, int k, Interruption kind, const std::string& where) {
  fresh();
  std::string output;
  int status = 0;
  EXPECT_TRUE(runStopped("harness-interrupted", program(), hooks_.runArgs(root_), peer, k, kind, &output, &status))
      << where << ": the run ended before its change " << k << "\n"
      << output;
  // Only a refused stop must end the run with a nonzero status; a killed run has no status of its
  // own to check.
  if (kind == Interruption::Refuse) {
    EXPECT_NE(status, 0) << where << ": a refused request ended the run with status 0\n" << output;
  }
}

Json InterruptionHarness::state(const std::function<Json(const std::string&)>& hook, const std::string& root) const {
  return timed("harness-state", [&] { return hook(root); });
}

// Lists each default route that points at a NAT gateway not in the "available" state, in a VPC
// with no SNAT gateway on any peer. An empty string means there is none.
std::string InterruptionHarness::tablesOnNothing() const {
  std::set<std::string> carried;
  for (const auto& p : hooks_.peers)
    for (const auto& vpc : p->snatVpcs()) carried.insert(vpc);
  const auto ec2 = checkerClient("ec2");
  std::set<std::string> available;
  for (const auto& g : ec2->paginate("DescribeNatGateways", Json::object(), "NatGateways"))
    if (g.value("State", "") == "available") available.insert(g.value("NatGatewayId", ""));
  std::string out;
  for (const auto& t : ec2->paginate("DescribeRouteTables", Json::object(), "RouteTables")) {
    if (carried.count(t.value("VpcId", ""))) continue;
    for (const auto& r : t.value("Routes", Json::array())) {
      const std::string nat = r.value("NatGatewayId", "");
      // Skips routes to other destinations, routes with no NAT gateway, and routes to available
      // gateways.
      if (r.value("DestinationCidrBlock", "") != "0.0.0.0/0" || nat.empty() || available.count(nat)) continue;
      out += "  " + t.value("RouteTableId", "") + " of " + t.value("VpcId", "") + " routes 0.0.0.0/0 to " + nat +
             ", which is not available, and no spoke gateway with SNAT on stands there\n";
    }
  }
  return out;
}

// Stops the revert at k only when the calibrated revert made at least k changes; `k - 1` picks the
// name, so k=1 is the first operation. In every case a full revert follows and must give back
// original_.
void InterruptionHarness::stoppedRevert(size_t peer, int k, Interruption kind, const std::string& where) {
  std::string output;
  if (k <= revertCounts_.at(peer)) {
    const std::string stop = hooks_.peers.at(peer)->name() + " change " + std::to_string(k) + " (" +
                             revertOperations_.at(peer).at(static_cast<size_t>(k - 1)) + ") of the revert " +
                             interruptionName(kind);
    // A revert that ends first has changed less than the calibrated one: the
    // state check below tells.
    int status = 0;
    if (runStopped("harness-stopped-revert", revertProgram(), hooks_.revertArgs(root_), peer, k, kind, &output,
                   &status)) {
      // Clears the stop before the state check, which makes its own requests.
      for (auto& p : hooks_.peers) p->interruptAt(0, "refuse");
      EXPECT_EQ(timed("harness-state", [&] { return tablesOnNothing(); }), "")
          << where << ", " << stop << ": the stop left\n"
          << output;
    }
    for (auto& p : hooks_.peers) p->interruptAt(0, "refuse");
  }
  ASSERT_EQ(run("harness-revert", revertProgram(), hooks_.revertArgs(root_), &output), 0)
      << where << ": the revert after the rerun failed\n"
      << output;
  const Json back = state(hooks_.originalState, root_);
  EXPECT_EQ(back, original_) << where << ": the revert after the rerun left\n" << differences(original_, back);
}

// For example, peer "AWS", k=2 and a second run operation "ReplaceRoute" give "AWS change 2
// (ReplaceRoute) refused".
std::string InterruptionHarness::stopName(size_t peer, int k, Interruption kind) const {
  return hooks_.peers.at(peer)->name() + " change " + std::to_string(k) + " (" + operations_.at(peer).at(k - 1) + ") " +
         interruptionName(kind);
}

// After a stopped run, a rerun with no stop must reach end_; its revert is then stopped and
// finished by stoppedRevert.
void InterruptionHarness::rerunAfterStop(size_t peer, int k, Interruption kind, const std::string& where) {
  SCOPED_TRACE(where);
  for (auto& p : hooks_.peers) p->interruptAt(0, "refuse");
  std::string output;
  ASSERT_EQ(run("harness-rerun", program(), hooks_.runArgs(root_), &output), 0) << where << ": the rerun failed\n"
                                                                                << output;
  const Json got = state(hooks_.endState, root_);
  EXPECT_EQ(got, end_) << where << ": the rerun did not reach the uninterrupted end state\n" << differences(end_, got);
  stoppedRevert(peer, k, kind, where);
}

void InterruptionHarness::revertAfterStop(const std::string& where) {
  SCOPED_TRACE(where);
  for (auto& p : hooks_.peers) p->interruptAt(0, "refuse");
  std::string output;
  // When the hook says the folder has nothing to revert from, the revert must fail and leave the
  // seeded-state view unchanged.
  if (hooks_.revertRefused && hooks_.revertRefused(root_)) {
    const Json before = state(hooks_.originalState, root_);
    EXPECT_NE(run("harness-revert", revertProgram(), hooks_.revertArgs(root_), &output), 0)
        << where << ": a revert with nothing to work from ended with status 0\n"
        << output;
    const Json after = state(hooks_.originalState, root_);
    EXPECT_EQ(after, before) << where << ": a refused revert changed\n" << differences(before, after);
    return;
  }
  ASSERT_EQ(run("harness-revert", revertProgram(), hooks_.revertArgs(root_), &output), 0)
      << where << ": the revert failed\n"
      << output;
  const Json back = state(hooks_.originalState, root_);
  EXPECT_EQ(back, original_) << where << ": the revert left\n" << differences(original_, back);
}

void InterruptionHarness::checkRerun(size_t peer, int k, Interruption kind) {
  const std::string where = stopName(peer, k, kind);
  interruptedRun(peer, k, kind, where);
  rerunAfterStop(peer, k, kind, where);
}

void InterruptionHarness::checkRevert(size_t peer, int k, Interruption kind) {
  const std::string where = stopName(peer, k, kind) + ", then reverted";
  interruptedRun(peer, k, kind, where);
  revertAfterStop(where);
}

// With reseed, each follow-up gets its own interrupted run. Otherwise one run is stopped and saved
// as "stopped", and that point is given back before the revert so both follow-ups start from the
// same stop.
void InterruptionHarness::checkRerunAndRevert(size_t peer, int k, Interruption kind) {
  if (hooks_.reseed) {
    checkRerun(peer, k, kind);
    checkRevert(peer, k, kind);
    return;
  }
  // One interrupted run; both follow-ups start from where it stopped.
  interruptedRun(peer, k, kind, stopName(peer, k, kind));
  take("stopped");
  rerunAfterStop(peer, k, kind, stopName(peer, k, kind));
  giveBack("stopped");
  revertAfterStop(stopName(peer, k, kind) + ", then reverted");
}

// The HasFatalFailure check is needed because an ASSERT inside afterUninterruptedRun only returns
// from that helper.
void InterruptionHarness::checkRevertStop(size_t peer, int k, Interruption kind) {
  const std::string where = "an uninterrupted run";
  SCOPED_TRACE(where + ", then its revert stopped at " + hooks_.peers.at(peer)->name() + " change " +
               std::to_string(k));
  afterUninterruptedRun(where);
  if (::testing::Test::HasFatalFailure()) return;
  stoppedRevert(peer, k, kind, where);
}

// A full run, its revert stopped at k, then the run again: no default route may be left on
// nothing, and a final revert must give back original_.
void InterruptionHarness::checkRunAfterRevertStop(size_t peer, int k, Interruption kind) {
  const std::string where = "an uninterrupted run, then its revert stopped at " + hooks_.peers.at(peer)->name() +
                            " change " + std::to_string(k) + " " + interruptionName(kind) + ", then the run";
  SCOPED_TRACE(where);
  afterUninterruptedRun(where);
  if (::testing::Test::HasFatalFailure()) return;
  std::string output;
  int status = 0;
  if (!runStopped("harness-stopped-revert", revertProgram(), hooks_.revertArgs(root_), peer, k, kind, &output,
                  &status))
    return;  // the revert ended before that change: nothing stopped
  for (auto& p : hooks_.peers) p->interruptAt(0, "refuse");
  ASSERT_EQ(run("harness-rerun", program(), hooks_.runArgs(root_), &output), 0) << where << " failed\n" << output;
  EXPECT_EQ(timed("harness-state", [&] { return tablesOnNothing(); }), "") << where << " left\n" << output;
  ASSERT_EQ(run("harness-revert", revertProgram(), hooks_.revertArgs(root_), &output), 0)
      << where << ": the revert after it failed\n"
      << output;
  const Json back = state(hooks_.originalState, root_);
  EXPECT_EQ(back, original_) << where << ": the revert after it left\n" << differences(original_, back);
}

// Makes the server lose the reply to the k-th request of `operation`, in either the run or the
// revert. That phase must still end with status 0 after sending more than `before + k` such
// requests, which is at least one retry.
void InterruptionHarness::checkLostReply(const std::string& operation, int k, Then phase) {
  const std::string where =
      "reply " + std::to_string(k) + " of " + operation + " lost in the " + (phase == Then::Rerun ? "run" : "revert");
  SCOPED_TRACE(where);
  if (phase == Then::Revert) {
    afterUninterruptedRun(where + ": the run");
    if (::testing::Test::HasFatalFailure()) return;
  } else {
    fresh();
  }
  for (auto& p : hooks_.peers) p->interruptAt(0, "refuse");
  std::string output;
  const size_t before = MotoServer::instance().requests(operation).size();
  MotoServer::instance().loseReply(operation, k);
  if (phase == Then::Rerun) {
    ASSERT_EQ(run("harness-run", program(), hooks_.runArgs(root_), &output), 0) << where << ": the run failed\n"
                                                                                << output;
    // The reply was lost, and the request was sent again.
    ASSERT_GT(MotoServer::instance().requests(operation).size(), before + k) << where << ": no retry\n" << output;
    const Json got = state(hooks_.endState, root_);
    EXPECT_TRUE(got == end_) << where << ": the run did not reach the uninterrupted end state\n"
                             << differences(end_, got);
  }
  ASSERT_EQ(run("harness-revert", revertProgram(), hooks_.revertArgs(root_), &output), 0)
      << where << ": the revert failed\n"
      << output;
  if (phase == Then::Revert) {
    ASSERT_GT(MotoServer::instance().requests(operation).size(), before + k) << where << ": no retry\n" << output;
  }
  const Json back = state(hooks_.originalState, root_);
  EXPECT_TRUE(back == original_) << where << ": the revert left\n" << differences(original_, back);
}

// A killed run followed by the run and revert in a fresh folder set up by the `elsewhere` hook.
// Root paths in the new end state become "<root>" before it is compared with end_.
void InterruptionHarness::checkFromAnotherFolder(size_t peer, int k) {
  const std::string where = stopName(peer, k, Interruption::Kill) + ", then run from another folder";
  SCOPED_TRACE(where);
  interruptedRun(peer, k, Interruption::Kill, where);
  for (auto& p : hooks_.peers) p->interruptAt(0, "refuse");
  const std::string other = root_ + "/elsewhere";
  std::filesystem::remove_all(other);
  std::filesystem::create_directories(other);
  hooks_.elsewhere(other);
  auto runThere = [&](const std::string& program, const std::vector<std::string>& args, std::string& output) {
    ProgramRun r =
        timed("harness-elsewhere", [&] { return runProgram(program, args, other, environment(), hooks_.input); });
    output = r.out + r.err;
    return r.status;
  };
  std::string output;
  ASSERT_EQ(runThere(program(), hooks_.runArgs(other), output), 0) << where << ": the run failed\n" << output;
  // Records the killed run wrote name its own folder, as they would name the
  // first machine's.
  std::string text = state(hooks_.endState, other).dump();
  for (size_t at = text.find(root_); at != std::string::npos; at = text.find(root_, at))
    text.replace(at, root_.size(), "<root>");
  // Without a `fromAnotherFolder` hook both states are compared whole; with it, the hook is
  // applied to both first.
  const auto setAside = hooks_.fromAnotherFolder ? hooks_.fromAnotherFolder : [](Json state) { return state; };
  const Json got = setAside(Json::parse(text)), end = setAside(end_);
  EXPECT_EQ(got, end) << where << ": the run did not reach the uninterrupted end state\n" << differences(end, got);
  ASSERT_EQ(runThere(revertProgram(), hooks_.revertArgs(other), output), 0)
      << where << ": the revert after the run failed\n"
      << output;
  const Json back = state(hooks_.originalState, other);
  EXPECT_EQ(back, original_) << where << ": the revert after the run left\n" << differences(original_, back);
}

// Calibrates once, then checks every row against that calibration.
void InterruptionHarness::checkLostReplies(const std::vector<LostReply>& table) {
  calibrate();
  for (const auto& row : table) checkLostReply(row.operation, row.k, row.phase);
}

namespace {

// `slice` is (kind, offset). For each peer, k runs from 1+offset in steps of `slices` up to the
// larger of the run's and the revert's counts; for example, offset 1 and 3 slices give k = 2, 5,
// 8.
void checkSliceSkipping(InterruptionHarness& harness, const MatrixSlice& slice, int slices,
                        const GoesPastRefused& goesPastRefused, const KnownWindow& knownWindow) {
  const auto [kind, first] = slice;
  harness.calibrate();
  // Peer 0's run must make at least one change, or nothing would be checked.
  ASSERT_GT(harness.changes(0), 0);
  for (size_t peer = 0; peer < harness.peers(); ++peer) {
    const int last = std::max(harness.changes(peer), harness.revertChanges(peer));
    for (int k = 1 + first; k <= last; k += slices) {
      const bool runStops = k <= harness.changes(peer);
      // Empty when k lies past the run's changes; only the revert can be stopped there.
      const std::string operation = runStops ? harness.operations(peer).at(static_cast<size_t>(k - 1)) : "";
      // A follow-up is checked only when the run reaches k, the operation is not one the run goes
      // past when refused, and knownWindow does not exclude it.
      auto followed = [&](Then then) {
        return runStops && !(kind == Interruption::Refuse && goesPastRefused.count(operation)) &&
               !(knownWindow && knownWindow(operation, kind, then));
      };
      const bool rerun = followed(Then::Rerun), revert = followed(Then::Revert);
      if (rerun && revert) {
        harness.checkRerunAndRevert(peer, k, kind);
      } else if (rerun) {
        harness.checkRerun(peer, k, kind);
      } else if (revert) {
        harness.checkRevert(peer, k, kind);
      }
      // The revert after the rerun is stopped at k where the run does not
      // reach it.
      if (!rerun && k <= harness.revertChanges(peer)) harness.checkRevertStop(peer, k, kind);
    }
  }
}

}  // namespace

// The two overloads each pass one way of skipping and leave the other empty.
void checkSlice(InterruptionHarness& harness, const MatrixSlice& slice, int slices,
                const GoesPastRefused& goesPastRefused) {
  checkSliceSkipping(harness, slice, slices, goesPastRefused, {});
}

void checkSlice(InterruptionHarness& harness, const MatrixSlice& slice, int slices, const KnownWindow& knownWindow) {
  checkSliceSkipping(harness, slice, slices, {}, knownWindow);
}

// Collects the 1-based positions of PutObject among peer 0's run changes and checks every
// `slices`-th of them from `slice`. For example, operations [CreateRouteTable, PutObject,
// PutObject] give positions 2 and 3.
void checkPutObjectsFromAnotherFolder(InterruptionHarness& harness, int slice, int slices) {
  harness.calibrate();
  std::vector<int> puts;
  for (size_t i = 0; i < harness.operations(0).size(); ++i)
    if (harness.operations(0)[i] == "PutObject") puts.push_back(static_cast<int>(i) + 1);
  ASSERT_FALSE(puts.empty());
  for (size_t i = static_cast<size_t>(slice); i < puts.size(); i += static_cast<size_t>(slices))
    harness.checkFromAnotherFolder(0, puts[i]);
}

// For example, (Refuse, 2) gives "refused_2".
std::string sliceName(const MatrixSlice& slice) {
  return interruptionName(std::get<0>(slice)) + "_" + std::to_string(std::get<1>(slice));
}

}  // namespace trelmark::testing
