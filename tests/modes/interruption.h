#pragma once
// The interruption harness every mode joins. It runs a mode through the real
// trelmark binary against the test peers and interrupts it at the k-th
// state-changing request of one peer, for every k of the run: once by a
// refused request, once by killing the process (SIGKILL while the request,
// already carried out by the peer, waits for its reply). After each
// interruption it checks that
//  - the interrupted run ended with a status other than 0, or was killed;
//  - a rerun without the fault ends in the state of an uninterrupted run
//    (no step done twice, none skipped), and a revert after it brings the
//    original state back;
//  - a revert right after the interruption brings the original state back.
// The revert after the rerun is itself stopped at the k-th change of the same
// peer the same way (and, for each change a run does not reach, after an
// uninterrupted run), and run again: wherever it stops, no route table
// routes 0.0.0.0/0 to a NAT gateway that is not available unless a spoke
// gateway with SNAT on stands in its VPC.
// States are what the mode's hooks read, with generated ids set aside.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "package/json.h"
#include "support/test_support.h"

namespace trelmark::testing {

// A test peer that counts the state-changing requests it serves and can
// refuse or hold the k-th one.
class InterruptiblePeer {
 public:
  virtual ~InterruptiblePeer() = default;
  virtual std::string name() const = 0;
  // A new count from 0; at 0 only counts. kind: "refuse" or "hang".
  virtual void interruptAt(int at, const std::string& kind) = 0;
  virtual int changeCount() const = 0;
  virtual std::vector<std::string> changedOperations() const = 0;
  virtual bool hanging() const = 0;
  virtual void release() = 0;
  // The peer's whole state taken under a name, and given back (clearing
  // faults, interruption and request log).
  virtual void snapshot(const std::string& name) = 0;
  virtual void restore(const std::string& name) = 0;
  // The VPCs in which a gateway of this peer with SNAT on stands.
  virtual std::set<std::string> snatVpcs() const { return {}; }
};

class ControllerProcess;

// The AWS test peer of this process, and a test controller process.
std::shared_ptr<InterruptiblePeer> motoPeer();
std::shared_ptr<InterruptiblePeer> controllerPeer(ControllerProcess& controller);

enum class Interruption { Refuse, Kill };
std::string interruptionName(Interruption kind);

struct ModeHooks {
  // Fresh peers and the mode's scene; writes what the runs need under root.
  std::function<void(const std::string& root)> seed;
  // The state a rerun must reproduce (AWS, controller, S3, folder).
  std::function<Json(const std::string& root)> endState;
  // The part of the state a revert must bring back.
  std::function<Json(const std::string& root)> originalState;
  // trelmark arguments of a run and of a revert (the configuration under root).
  std::function<std::vector<std::string>(const std::string&root)> runArgs, revertArgs;
  std::vector<std::shared_ptr<InterruptiblePeer>> peers;
  // The runs' environment; the AWS peer's alone when not set.
  std::function<std::map<std::string, std::string>()> environment;
  // The programs of a run and of a revert (full paths; trelmark when empty)
  // and the runs' standard input.
  std::string program, revertProgram, input;
  // Whether a revert right after an interruption has nothing to work from
  // (not set: never): it must then end with a status other than 0 and change
  // nothing.
  std::function<bool(const std::string& root)> revertRefused;
  // Writes under another root the files a run from another folder needs (its
  // configuration, with every folder under that root), for the scene seeded
  // last; runArgs and revertArgs of that root then name them.
  std::function<void(const std::string& root)> elsewhere;
  // An end state with what a run from another folder may leave otherwise
  // set aside (not set: nothing); the uninterrupted run's goes through it too.
  std::function<Json(Json state)> fromAnotherFolder;
  // Seed before each trial instead of giving back the peers and the folder
  // as calibrate() found them after the seed (and after the uninterrupted
  // run): for a scene that lives partly where no peer snapshot reaches.
  bool reseed = false;
};

// What follows an interruption, or which of the two a lost reply falls in.
enum class Then { Rerun, Revert };

// One row of a lost-reply table: the operation, which of its requests, and
// whether the run or the revert makes it.
struct LostReply {
  std::string operation;
  int k = 1;
  Then phase = Then::Rerun;
};

class InterruptionHarness {
 public:
  InterruptionHarness(ModeHooks hooks, std::string root);

  // One uninterrupted run: the change count of each peer and the original and
  // end states to compare with. Fails the test when the run fails.
  void calibrate();
  size_t peers() const { return counts_.size(); }
  int changes(size_t peer) const { return counts_.at(peer); }
  const std::vector<std::string>& operations(size_t peer) const { return operations_.at(peer); }
  // The same of the revert after the uninterrupted run.
  int revertChanges(size_t peer) const { return revertCounts_.at(peer); }

  // Interrupts at the k-th change of the peer, reruns and reverts; every
  // mismatch is a test failure naming the peer, k, the interruption and the
  // request.
  void checkRerun(size_t peer, int k, Interruption kind);
  void checkRevert(size_t peer, int k, Interruption kind);
  // Both: one interrupted run, then each follow-up from where it stopped
  // (the peers and folder given back in between).
  void checkRerunAndRevert(size_t peer, int k, Interruption kind);
  // After an uninterrupted run, the revert stopped at the k-th change of the
  // peer (as checkRerun stops it), then run again to the original state.
  void checkRevertStop(size_t peer, int k, Interruption kind);
  // After an uninterrupted run, the revert stopped at the k-th change of the
  // peer, then the plain run: it carries the migration on over what the
  // revert put back and ends 0 with every table on something that carries;
  // the revert after it gives the original state.
  void checkRunAfterRevertStop(size_t peer, int k, Interruption kind);
  // The AWS peer carries out the k-th request of `operation` and loses its
  // reply, in a run (Then::Rerun) or in the revert after an uninterrupted run
  // (Then::Revert). The AWS layer retries it, and the run must still end with
  // status 0 in the uninterrupted end state, and its revert in the original
  // one.
  void checkLostReply(const std::string& operation, int k, Then phase);
  // Calibrates, then checks each row of a lost-reply table.
  void checkLostReplies(const std::vector<LostReply>& table);
  // Kills the run at the k-th change of the peer (the peer makes it), then a
  // run from another folder (hooks.elsewhere: a machine that has only the S3
  // copy) must end with status 0 in the uninterrupted end state, and its
  // revert bring the original state back.
  void checkFromAnotherFolder(size_t peer, int k);

 private:
  // Seeds, runs interrupted, and reports what the run did.
  void interruptedRun(size_t peer, int k, Interruption kind, const std::string& where);
  // The rerun after an interruption (and its stopped revert), and the revert.
  void rerunAfterStop(size_t peer, int k, Interruption kind, const std::string& where);
  void revertAfterStop(const std::string& where);
  // "AWS change 3 (ReplaceRoute) killed".
  std::string stopName(size_t peer, int k, Interruption kind) const;
  // The peers' state and the folder under root, taken under a name of this
  // harness, and given back.
  void take(const std::string& name);
  void giveBack(const std::string& name);
  // The scene as seeded (given back, and checked against the original
  // state; or seeded again with hooks.reseed).
  void fresh();
  // The scene after the uninterrupted run of calibrate().
  void afterUninterruptedRun(const std::string& where);
  // Runs `program` with the k-th change of the peer refused, or held while
  // the process is killed; false when the program ended before that change.
  // Its output and status (-1: killed).
  bool runStopped(const char* what, const std::string& program, const std::vector<std::string>& args, size_t peer,
                  int k, Interruption kind, std::string* output, int* status);
  // The revert stopped at the k-th change of the peer where it makes that
  // many (the stop's check), then the revert to the original state.
  void stoppedRevert(size_t peer, int k, Interruption kind, const std::string& where);
  // Each route table that routes 0.0.0.0/0 to a NAT gateway that is not
  // available while no spoke gateway with SNAT on stands in its VPC, a line
  // each; "" when none. One listing of each.
  std::string tablesOnNothing() const;
  // `what`: the phase it times (recordTiming).
  int run(const char* what, const std::string& program, const std::vector<std::string>& args,
          std::string* output = nullptr);
  // A state hook's reading of root, timed.
  Json state(const std::function<Json(const std::string&)>& hook, const std::string& root) const;
  std::string program() const;
  std::string revertProgram() const;
  std::map<std::string, std::string> environment() const;

  ModeHooks hooks_;
  std::string root_;
  std::string prefix_;  // of this harness's snapshot names
  TempDir folders_;     // copies of root, by snapshot name
  std::vector<int> counts_, revertCounts_;
  std::vector<std::vector<std::string>> operations_, revertOperations_;
  Json original_, end_;
};

// A mode's matrix is split into slices that ctest runs side by side: one
// slice interrupts each peer at every k from 1 + slice on, in steps of the
// number of slices, and follows each stop with a rerun and with a revert.
using MatrixSlice = std::tuple<Interruption, int>;
// The operations whose refusal the mode logs and goes past by design; they
// are only killed.
using GoesPastRefused = std::set<std::string>;
// A change of an operation that a mode leaves as a known window (listed in
// docs/interrupted-runs.md) is passed over by that follow-up.
using KnownWindow = std::function<bool(const std::string& operation, Interruption kind, Then then)>;
// Calibrates the harness, then checks the slice over every peer; the
// revert after the rerun is also stopped at each change of the slice
// (checkRevertStop where the run makes fewer, or is not rerun there).
void checkSlice(InterruptionHarness& harness, const MatrixSlice& slice, int slices,
                const GoesPastRefused& goesPastRefused = {});
void checkSlice(InterruptionHarness& harness, const MatrixSlice& slice, int slices, const KnownWindow& knownWindow);
// Calibrates the harness, then checks from another folder every k of the
// slice (1 + slice, in steps of `slices`) among the AWS peer's PutObject
// changes, whose kills leave the S3 copy cut off mid-upload.
void checkPutObjectsFromAnotherFolder(InterruptionHarness& harness, int slice, int slices);
// "refused_0", "killed_3", ...
std::string sliceName(const MatrixSlice& slice);
// Every slice: each interruption, `slices` slices.
inline auto matrixSlices(int slices) {
  return ::testing::Combine(::testing::Values(Interruption::Refuse, Interruption::Kill), ::testing::Range(0, slices));
}

}  // namespace trelmark::testing
