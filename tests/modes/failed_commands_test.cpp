// Commands failed by a fault of a peer (throttling, HTTP 500, a dropped
// connection for the next requests of one operation, a wait that runs out,
// the controller's refusal, S3) or of the set-up (credentials, the
// controller password's variable, a login, a region), through the built
// trelmark program: each names the command that goes on (its own options
// kept, a dry run's with --dry_run), after what to mend where the failure
// lasts, and that command, mended and followed as named, reaches the end a
// fault-free command reaches. A failure that names its own way on gets no
// rerun over it; a stop names a way on that works.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "modes/mode_run.h"
#include "modes/replace_mode_fixture.h"
#include "package/files.h"
#include "package/values.h"

namespace trelmark {
namespace {

using testing::ProgramRun;

const std::string kDeleteRelease = "delete_exitgates_release_eips";
const std::string kRetain = "replace_exitgate_retain_eip_no_tmp_exitgate";
const std::string kNewEip = "replace_exitgate_with_new_eip";
const std::string kKeepOne = "keep_one_exitgate_per_az";

class FailedCommands : public testing::ReplaceModeTest {
 protected:
  FailedCommands() : ReplaceModeTest(kDeleteRelease) {}

  // `mode` on its scene; `before` (the options of a run that finished, or
  // stopped at a count) makes what the command meets.
  void setUp(const std::string& mode, const std::optional<std::vector<std::string>>& before = std::nullopt) {
    reset();
    scene_ = testing::buildScene(mode == kKeepOne ? testing::zoned({2e9, 1e9, 3e9, 4e9}, {0, 0, 1, 1})
                                                  : testing::SceneSpec{{3e9, 1e9}});
    testing::MotoServer::instance().setEipQuota(12);
    configure({mode});
    if (before) {
      ASSERT_EQ(run(*before).status, 0) << logs();
    }
  }
  // The program with exactly these arguments, its waits polling often
  // enough to see a NAT gateway that stays pending for seconds.
  ProgramRun program(const std::vector<std::string>& args, const std::string& waiterDelay = "0.5") {
    auto e = env();
    e["TRELMARK_AWS_WAITER_DELAY"] = waiterDelay;
    for (const auto& [name, value] : envOverrides_) e[name] = value;
    return testing::runProgram(testing::kTrelmarkBinary, args, root(), e);
  }
  std::vector<std::string> command(const std::vector<std::string>& options) const {
    std::vector<std::string> args{"--yaml_file", yaml_};
    args.insert(args.end(), options.begin(), options.end());
    return args;
  }
  Json everything() const {
    return Json{{"aws", testing::awsState(scene_)}, {"controller", testing::controllerState(controller_)}};
  }
  std::string all(const ProgramRun& r) const { return r.out + r.err + logs(); }

  // Variables the program runs with beside the fixture's ("" stands for
  // unset: the programs take an empty one as absent).
  std::map<std::string, std::string> envOverrides_;
};

// The arguments of "rerun trelmark <args> to go on" in `text`; empty when
// none is named.
std::vector<std::string> namedRerun(const std::string& text) {
  const std::string head = "rerun trelmark ", tail = " to go on";
  const size_t at = text.find(head);
  if (at == std::string::npos) return {};
  const size_t end = text.find(tail, at);
  if (end == std::string::npos) return {};
  std::istringstream words(text.substr(at + head.size(), end - at - head.size()));
  std::vector<std::string> args;
  for (std::string w; words >> w;) args.push_back(w);
  return args;
}

TEST_F(FailedCommands, EachNamesTheCommandThatGoesOnAndFollowingItReachesTheFaultFreeEnd) {
  auto& moto = testing::MotoServer::instance();
  struct Case {
    std::string name, mode;
    std::optional<std::vector<std::string>> before;  // the run that made what the command meets
    std::vector<std::string> options;  // of the command, and of the one that goes on
    std::function<void()> fault;
    std::string waiterDelay = "0.5";
    // A lasting failure: what its line names to mend before the rerun, and
    // the mend, made before the rerun is followed. None: a passing one,
    // whose line names the rerun alone.
    std::string mendNamed = "";
    std::function<void()> mend = nullptr;
    // A part of the failed command's last line ("" none).
    std::string said = "";
  };
  const std::string unauthorized =
      "<Response><Errors><Error><Code>UnauthorizedOperation</Code><Message>You are not authorized to perform this "
      "operation.</Message></Error></Errors><RequestID>r</RequestID></Response>";
  const std::vector<Case> cases = {
      {"delete-release's run, its first NAT-gateway listing throttled",
       kDeleteRelease,
       std::nullopt,
       {},
       [&] { moto.injectFault("DescribeNatGateways", "throttle", 3); }},
      {"delete-release's run, its deletion after the route move: HTTP 500",
       kDeleteRelease,
       std::nullopt,
       {},
       [&] { moto.injectFault("DeleteNatGateway", "http500", 3); }},
      {"delete-release's run, its last upload's connection dropped",
       kDeleteRelease,
       std::nullopt,
       {},
       [&] { moto.injectFault("PutObject", "drop", 10, 30, 1); }},
      {"delete-release's dry run, its first listing throttled",
       kDeleteRelease,
       std::nullopt,
       {"--dry_run"},
       [&] { moto.injectFault("DescribeNatGateways", "throttle", 3); }},
      {"delete-release's revert, its listing: HTTP 500",
       kDeleteRelease,
       std::vector<std::string>{"--cmdcnt", "1"},
       {"--revert"},
       [&] { moto.injectFault("DescribeNatGateways", "http500", 3); }},
      {"delete-release's revert, its wait for the NAT gateway it re-creates runs out",
       kDeleteRelease,
       // Pending for a few times what the wait's attempts take, polling with no delay.
       std::vector<std::string>{"--cmdcnt", "1"},
       {"--revert"},
       [&] { moto.setNatLinger(3); },
       "0"},
      // A table on the NAT gateway it re-creates is named with the revert
      // that puts it back: by hand, its address is held by the re-creation.
      {"retain-EIP's revert, its wait for the NAT gateway it re-creates runs out",
       kRetain,
       std::vector<std::string>{},
       {"--revert"},
       [&] { moto.setNatLinger(3); },
       "0",
       "",
       nullptr,
       ", which does not stand: the revert re-creates it in "},
      {"delete-release's revert, its S3 listing throttled",
       kDeleteRelease,
       std::vector<std::string>{},
       {"--revert"},
       [&] { moto.injectFault("ListObjectsV2", "throttle", 3); }},
      {"retain-EIP's run, the controller refuses its spoke gateway",
       kRetain,
       std::nullopt,
       {},
       [&] {
         controller_.fault("create_multicloud_primary_gateway", "refuse", "refused", 1);
         controller_.fault("create_spoke_gw", "refuse", "refused", 1);
       },
       "0.5",
       "mend what the controller refused"},
      {"retain-EIP's run without the variable that holds the controller password",
       kRetain,
       std::nullopt,
       {},
       [&] {
         config_["controller"]["controller_password_env"] = "TRELMARK_TEST_UNSET_PASSWORD";
         writeConfig();
       },
       "0.5",
       "set TRELMARK_TEST_UNSET_PASSWORD to the controller's password (controller.controller_password_env names the "
       "variable)",
       [&] { envOverrides_["TRELMARK_TEST_UNSET_PASSWORD"] = "test-controller-password"; }},
      {"retain-EIP's run, its controller login refused",
       kRetain,
       std::nullopt,
       {},
       [&] { envOverrides_["TRELMARK_TEST_CONTROLLER_PASSWORD"] = "not-the-password"; },
       "0.5",
       "fix controller.controller_user and the password in the variable controller.controller_password_env names",
       [&] { envOverrides_.clear(); }},
      {"delete-release's run without AWS credentials",
       kDeleteRelease,
       std::nullopt,
       {},
       [&] {
         envOverrides_ = {{"AWS_ACCESS_KEY_ID", ""}, {"AWS_SECRET_ACCESS_KEY", ""}};
       },
       "0.5",
       "fix the AWS set-up the error names (the AWS credentials (AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY",
       [&] { envOverrides_.clear(); }},
      {"delete-release's run, its NAT-gateway listing refused (403)",
       kDeleteRelease,
       std::nullopt,
       {},
       [&] { moto.injectReply("DescribeNatGateways", 403, unauthorized); },
       "0.5",
       "grant what AWS refused to the credentials or the role in use (vpc.role_name)"},
      {"delete-release's revert in a region where its VPC is not",
       kDeleteRelease,
       std::vector<std::string>{"--cmdcnt", "1"},
       {"--revert"},
       [&] {
         config_["vpc"]["region"] = "us-west-2";
         writeConfig();
       },
       "0.5",
       "set vpc.vpc_id, vpc.aws_account_id and vpc.region to the VPC's id, account and region",
       [&] { configure({kDeleteRelease}); }},
      {"retain-EIP's rerun, its NAT-gateway listing dropped",
       kRetain,
       std::vector<std::string>{"--cmdcnt", "1"},
       {},
       [&] { moto.injectFault("DescribeNatGateways", "drop", 10); }},
      // The unit of the failed step has no record yet: the undo takes back
      // the newest unit, the run's before it, and the line names it.
      {"retain-EIP's rerun, its next NAT gateway's deletion: HTTP 500",
       kRetain,
       std::vector<std::string>{"--cmdcnt", "1"},
       {},
       [&] { moto.injectFault("DeleteNatGateway", "http500", 3); },
       "0.5",
       "",
       nullptr,
       "0 steps done in this run, 6 steps undone after its failure (6 of them recorded by an earlier run): disabling "
       "SNAT on spoke, "},
      {"the new-EIP mode's clean-up, its listing's connection dropped",
       kNewEip,
       std::vector<std::string>{},
       {"--cleanup"},
       [&] { moto.injectFault("DescribeNatGateways", "drop", 10); }},
      {"the new-EIP mode's clean-up, its S3 listing: HTTP 500",
       kNewEip,
       std::vector<std::string>{},
       {"--cleanup"},
       [&] { moto.injectFault("ListObjectsV2", "http500", 3); }},
      {"keep-one's run, its route tables' listing throttled",
       kKeepOne,
       std::nullopt,
       {},
       [&] { moto.injectFault("DescribeRouteTables", "throttle", 3); }},
  };
  // The end a fault-free command reaches, by mode, scene and command.
  std::map<std::string, Json> faultFree;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key =
        c.mode + " " + (c.before ? "after " + joined(*c.before, " ") : "") + " | " + joined(c.options, " ");
    if (!faultFree.count(key)) {
      setUp(c.mode, c.before);
      ASSERT_EQ(program(command(c.options)).status, 0) << logs();
      faultFree[key] = everything();
    }
    setUp(c.mode, c.before);
    envOverrides_.clear();
    c.fault();
    const auto mark = logMark();
    const ProgramRun failed = program(command(c.options), c.waiterDelay);
    moto.setNatLinger(0);
    moto.clearFaults();  // a dropped connection may be retried fewer times than injected
    EXPECT_EQ(failed.status, 1) << all(failed);
    // Its last line, and the mend before the rerun only where it lasts.
    const std::string said = failed.err + failed.out;
    EXPECT_NE(logsSince(mark).find(" failed for " + scene_.vpc + ": "), std::string::npos) << all(failed);
    if (c.mendNamed.empty()) {
      EXPECT_EQ(said.find(", then rerun trelmark"), std::string::npos) << all(failed);
    } else {
      EXPECT_NE(said.find("; " + c.mendNamed), std::string::npos) << all(failed);
      EXPECT_NE(said.find(", then rerun trelmark"), std::string::npos) << all(failed);
    }
    if (c.mend) c.mend();
    if (!c.said.empty()) {
      EXPECT_NE(testing::lastLine(failed.out).find(c.said), std::string::npos) << failed.out;
    }
    // The same command line, nothing added, nothing dropped.
    const std::vector<std::string> rerun = namedRerun(failed.err + failed.out);
    EXPECT_EQ(rerun, command(c.options)) << all(failed);
    if (rerun.empty()) continue;
    const ProgramRun followed = program(rerun);
    EXPECT_EQ(followed.status, 0) << all(followed);
    EXPECT_EQ(everything(), faultFree[key]);
  }
}

// The S3-only operations: a download or a clear-out whose S3 request fails
// ends with its last line and names the same operation (after what to mend
// where the failure lasts), and that command, followed, reaches the end of
// one that met no fault: the copy's files in the folder, or the copy
// cleared. A failed download says what the folder holds. Ctrl-C in a
// download names the download, not the migration's revert. No bucket: the
// clear-out says there is nothing to clear and the operation goes on.
TEST_F(FailedCommands, TheS3OnlyOperationsEndWithTheirLineAndNameTheSameOperation) {
  auto& moto = testing::MotoServer::instance();
  const std::string denied =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>AccessDenied</Code><Message>Access Denied</Message>"
      "</Error>";
  struct Case {
    std::string name;
    std::vector<std::string> options;
    std::function<void()> fault;
    std::string lastLine;  // its start, after the VPC id is put in
    std::string mend = "";
  };
  const std::vector<Case> cases = {
      {"a download, its listing throttled",
       {"--s3_download_only"},
       [&] { moto.injectFault("ListObjectsV2", "throttle", 3); },
       "download failed for <vpc>: "},
      {"a download, its third object refused",
       {"--s3_download_only"},
       [&] { moto.injectReply("GetObject", 403, denied, 1, 2); },
       "download failed for <vpc>: ",
       "grant what AWS refused to the credentials or the role in use (vpc.role_name)"},
      {"a clear-out before a download, its deletion refused",
       {"--clear_s3", "--s3_download_only"},
       [&] { moto.injectReply("DeleteObjects", 403, denied); },
       "download failed for <vpc>: the clear-out of its S3 copy did not go through",
       "grant what AWS refused to the credentials or the role in use (vpc.role_name)"},
  };
  std::map<std::string, Json> faultFree;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = joined(c.options, " ");
    const auto arrange = [&] {
      setUp(kDeleteRelease, std::vector<std::string>{"--cmdcnt", "1"});
      // A download fetches the whole copy; a clear-out needs the folder that
      // holds its records.
      if (c.options.size() == 1) testing::clearRunFolders(root());
    };
    if (!faultFree.count(key)) {
      arrange();
      ASSERT_EQ(program(command(c.options)).status, 0) << logs();
      faultFree[key] = testing::storeState(scene_, root());
    }
    arrange();
    c.fault();
    const ProgramRun failed = program(command(c.options));
    moto.clearFaults();
    EXPECT_EQ(failed.status, 1) << all(failed);
    std::string line = c.lastLine;
    line.replace(line.find("<vpc>"), 5, scene_.vpc);
    EXPECT_EQ(testing::lastLine(failed.out).rfind(line, 0), 0u) << all(failed);
    const std::string said = failed.out + failed.err;
    EXPECT_NE(said.find("; " + (c.mend.empty() ? "" : c.mend + ", then ") + "rerun trelmark --yaml_file " + yaml_),
              std::string::npos)
        << all(failed);
    EXPECT_EQ(namedRerun(said), command(c.options)) << all(failed);
    const ProgramRun followed = program(command(c.options));
    EXPECT_EQ(followed.status, 0) << all(followed);
    EXPECT_EQ(testing::storeState(scene_, root()), faultFree[key]);
  }

  // Stopped by Ctrl-C while it fetches: the download goes on by itself.
  setUp(kDeleteRelease, std::vector<std::string>{"--cmdcnt", "1"});
  testing::clearRunFolders(root());
  moto.injectFault("GetObject", "hang", 1, 300, 1);
  auto e = env();
  const pid_t pid = testing::startProgram(testing::kTrelmarkBinary, command({"--s3_download_only"}), root(), e);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (moto.requests("GetObject").size() < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ::kill(pid, SIGINT);
  const ProgramRun stopped = testing::finishProgram(pid, root());
  moto.releaseInterruption();
  moto.clearFaults();
  EXPECT_EQ(stopped.status, 130) << all(stopped);
  EXPECT_EQ(testing::lastLine(stopped.out),
            "interrupted: " + scene_.vpc + " at a step boundary; rerun --s3_download_only to go on")
      << all(stopped);

  // No bucket, nothing to clear: the operation goes on.
  setUp(kDeleteRelease);
  config_["backup"]["s3_bucket"] = nullptr;
  writeConfig();
  const ProgramRun noBucket = program(command({"--clear_s3", "--dry_run"}));
  EXPECT_EQ(noBucket.status, 0) << all(noBucket);
  EXPECT_NE(all(noBucket).find("- Clear S3: " + scene_.vpc +
                               " has no S3 copy (backup.s3_bucket is not set): nothing to clear"),
            std::string::npos)
      << all(noBucket);
  EXPECT_EQ(all(noBucket).find("ParamValidationError"), std::string::npos) << all(noBucket);
}

// A failure whose line names its own fix keeps it, with no rerun over it:
// a record file that does not read is mended first.
TEST_F(FailedCommands, AFailureThatNamesItsOwnWayOnGetsNoRerunOverIt) {
  setUp(kDeleteRelease, std::vector<std::string>{"--cmdcnt", "1"});
  writeFileAtomic(folder() + "/" + MementoHistory::FILE_NAME, "{not json");
  const ProgramRun failed = program(command({}));
  EXPECT_EQ(failed.status, 1) << all(failed);
  EXPECT_NE(failed.err.find("remove the file and run again"), std::string::npos) << all(failed);
  EXPECT_EQ((failed.out + failed.err).find("rerun trelmark"), std::string::npos) << all(failed);
}

// A stop names a way on that works, and following it reaches the end of a
// command that did not stop: a clean-up stopped by Ctrl-C while it waits for
// a deletion names --cleanup (its revert is refused once it began, and a
// plain rerun does not go on with it); a run stopped at the command count
// says so and names the command without the count, a dry run's with
// --dry_run.
TEST_F(FailedCommands, AStopNamesTheWayOnThatWorks) {
  auto& moto = testing::MotoServer::instance();
  setUp(kNewEip, std::vector<std::string>{});
  ASSERT_EQ(program(command({"--cleanup"})).status, 0) << logs();
  const Json cleanedUp = everything();

  setUp(kNewEip, std::vector<std::string>{});
  moto.setNatLinger(4);
  auto e = env();
  e["TRELMARK_AWS_WAITER_DELAY"] = "0.5";
  const auto mark = logMark();
  const pid_t pid = testing::startProgram(testing::kTrelmarkBinary, command({"--cleanup"}), root(), e);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (logsSince(mark).find(" to be deleted") == std::string::npos && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ::kill(pid, SIGINT);
  const ProgramRun stopped = testing::finishProgram(pid, root());
  moto.setNatLinger(0);
  EXPECT_EQ(stopped.status, 130) << all(stopped);
  EXPECT_EQ(testing::lastLine(stopped.out), "interrupted: " + scene_.vpc + " at a step boundary; rerun --cleanup to go on")
      << all(stopped);
  const ProgramRun followed = program(command({"--cleanup"}));
  EXPECT_EQ(followed.status, 0) << all(followed);
  EXPECT_EQ(everything(), cleanedUp);

  for (const std::vector<std::string>& options : {std::vector<std::string>{}, {"--dry_run"}}) {
    SCOPED_TRACE(options.empty() ? "run" : "dry run");
    setUp(kDeleteRelease);
    const Json before = everything();
    std::vector<std::string> counted = options;
    counted.insert(counted.end(), {"--cmdcnt", "0"});
    const ProgramRun atCount = program(command(counted));
    EXPECT_EQ(atCount.status, 0) << all(atCount);
    EXPECT_NE(atCount.out.find("- Terminate with command count 0"), std::string::npos) << atCount.out;
    const std::string rerun = "trelmark --yaml_file " + yaml_ + (options.empty() ? "" : " --dry_run");
    EXPECT_NE(atCount.out.find("; stopped at the command count (--cmdcnt 0): rerun " + rerun + " to go on"),
              std::string::npos)
        << atCount.out;
    EXPECT_EQ(namedRerun(atCount.out), command(options));
    EXPECT_EQ(everything(), before);
    const ProgramRun followed = program(command(options));
    EXPECT_EQ(followed.status, 0) << all(followed);
    EXPECT_EQ(followed.out.find("stopped at the command count"), std::string::npos) << followed.out;
  }
}

// A revert stopped (Ctrl-C) after its last change, while it looks at what
// it left: its line says its steps had finished and counts what it deleted;
// the run after it is a first run.
TEST_F(FailedCommands, ARevertStoppedAfterItsLastChangeSaysItsStepsHadFinished) {
  setUp(kNewEip, std::vector<std::string>{});
  // The look after the deletions answers late, so that the signal meets it.
  controller_.slow("list_primary_and_ha_spoke_gateways", 1.5);
  controller_.interruptAt(0, "refuse");  // counts only
  const pid_t pid = testing::startProgram(testing::kTrelmarkBinary, command({"--revert"}), root(), env());
  const auto deleted = [&] {
    const Json operations = controller_.changes()["operations"];
    return std::count(operations.begin(), operations.end(), Json("delete_multicloud_gateway")) == 2;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!deleted() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ::kill(pid, SIGINT);
  const ProgramRun stopped = testing::finishProgram(pid, root());
  EXPECT_EQ(stopped.status, 130) << all(stopped);
  EXPECT_TRUE(controller_.gateways().empty());
  controller_.reset();  // no gateway stands: its faults go
  EXPECT_EQ(testing::lastLine(stopped.out), "interrupted: revert of " + scene_.vpc + " after its steps had finished")
      << all(stopped);
  EXPECT_NE(stopped.out.find("revert interrupted for " + scene_.vpc +
                             ": SNAT disabled on spoke gateway spoke; deleted 2 spoke gateways ("),
            std::string::npos)
      << stopped.out;
  const ProgramRun again = program(command({}));
  EXPECT_EQ(again.status, 0) << all(again);
  EXPECT_EQ(again.out.find("deployed again"), std::string::npos) << again.out;
  EXPECT_EQ(controller_.gateways().size(), 2u);
}

}  // namespace
}  // namespace trelmark
