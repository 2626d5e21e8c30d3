// The built trelmark program, run as users run it. `trelmark_probe` is the
// same program with a probe handler under every mode id, which logs what
// each operation was called with.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include "commands/handler_fixtures.h"
#include "package/files.h"
#include "package/json.h"
#include "programs/run_program.h"
#include "support/moto.h"
#include "support/test_support.h"

namespace trelmark {
namespace {

using testing::ProgramRun;
using testing::TempDir;

// Each binary is looked up in the build folder that TM_BINARY_DIR names at compile time;
// `trelmark_probe` is used wherever a test must see which operation a mode was handed without it
// touching AWS.
const std::string kTrelmark = std::string(TM_BINARY_DIR) + "/trelmark";
const std::string kProbe = std::string(TM_BINARY_DIR) + "/trelmark_probe";
const std::string kRollback = std::string(TM_BINARY_DIR) + "/rollback";
// Every run gets COLUMNS=80 on top of the test process's own environment, so the help text checked
// below wraps at the same places whatever terminal width the caller has.
const std::map<std::string, std::string> kEnv = {{"COLUMNS", "80"}};

// A loopback port that takes connections and never answers: a controller
// that shows whether anything reached it, and keeps a login waiting.
class SilentPort {
 public:
  SilentPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("no loopback port");
    // getsockname returns the port in network byte order; ntohs turns it into the number
    // `address()` prints.
    port_ = ntohs(a.sin_port);
  }
  ~SilentPort() { ::close(fd_); }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // Whether a connection came, waiting up to `ms`.
  bool reached(int ms = 0) const {
    // On a listening socket, POLLIN means a connection is queued. Since none is ever accepted,
    // once this is true it stays true. The default of 0 ms only checks and does not wait.
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, ms) > 0;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

class TrelmarkCli : public ::testing::Test {
 protected:
  // Runs `binary` in this test's folder and waits for it to end. Cases inside one test share the
  // folder, so each run overwrites the previous run's `.stdout` and `.stderr` there.
  ProgramRun run(const std::string& binary, const std::vector<std::string>& args) {
    return testing::runProgram(binary, args, dir_.path(), kEnv);
  }
  // Writes a valid single-VPC mode configuration for mode `id` to mode.yaml and returns the path.
  // A later call in the same test overwrites that file.
  std::string singleConfig(const std::string& id = "delete_exitgates_release_eips") {
    return testing::writeConfig(dir_.file("mode.yaml"), testing::singleVpcConfig(dir_.path(), id));
  }
  // Same as singleConfig, but for the multi-account mode with three VPCs, written to multi.yaml.
  // The selector tests narrow these three VPCs.
  std::string multiConfig() {
    return testing::writeConfig(dir_.file("multi.yaml"),
                                testing::multiAccountConfig(dir_.path(), {"vpc-1", "vpc-2", "vpc-3"}));
  }
  // The "probe {...}" lines of a log, in order.
  static std::vector<Json> probes(const std::string& log) {
    // Each match is parsed from the '{' onward: "probe " is 6 characters, so `at + 6` is the
    // brace. The text runs to the end of its line, or to the end of the log when there is no
    // newline, because `end` is then npos and substr clamps it.
    std::vector<Json> found;
    // Searching again from `at + 1` moves past the match just taken, so each probe line is read
    // once and in log order.
    for (size_t at = log.find("probe {"); at != std::string::npos; at = log.find("probe {", at + 1)) {
      auto end = log.find('\n', at);
      found.push_back(Json::parse(log.substr(at + 6, end - at - 6)));
    }
    return found;
  }

  // A fresh fixture, and so a fresh folder, is made for each TEST_F. Paths such as "out" and "tf"
  // checked below are relative to it.
  TempDir dir_;
};

// Each bad command line must be rejected by the option parser itself: status 2, the usage line
// first on stderr, the named error on a line of its own, nothing on stdout, and no log folder
// created.
TEST_F(TrelmarkCli, BadOptionsPrintUsageAndErrorAndEndWithStatus2BeforeAnyRoad) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // The file exists before the cases run, so every case that names it fails on its options and not
  // on a missing file.
  const std::string yaml = singleConfig();
  const Case cases[] = {
      {{"--yaml_file", yaml, "--revert", "--cmdcnt", "2"}, "argument --cmdcnt: not allowed with argument --revert"},
      {{"--yaml_file", yaml, "--cmdcnt", "two"}, "argument --cmdcnt: invalid int value: 'two'"},
      {{"--yaml_file"}, "argument --yaml_file: expected one argument"},
      // "--vpc $VPC" with the variable empty; on the YAML road --vpc is read as --vpcs.
      {{"--yaml_file", yaml, "--vpc"}, "argument --vpc: expected one argument"},
      {{"--controller-ip", "i", "--controller-user", "u", "--profile", "p", "--region", "r", "--vpc"},
       "argument --vpc: expected one argument"},
      {{"--yaml_file", yaml, "--c"}, "ambiguous option: --c could match --cmdcnt, --cleanup, --clear_s3"},
      {{},
       "the following arguments are required: --controller-ip, --controller-user, --profile, --region, --vpc; "
       "or run a mode with --yaml_file FILE"},
      {{"--yaml_file=", "--vpc", "v"},
       "the following arguments are required: --controller-ip, --controller-user, --profile, --region; "
       "or run a mode with --yaml_file FILE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    ProgramRun r = run(kTrelmark, c.args);
    EXPECT_EQ(r.status, 2);
    // An rfind from position 0 that returns 0 is a starts-with test: stderr must open with the
    // usage line.
    EXPECT_EQ(r.err.rfind("usage: trelmark ", 0), 0u) << r.err;
    // Wrapping the expected error in newlines makes it match a whole line, not a fragment of a
    // longer one.
    EXPECT_NE(r.err.find("\ntrelmark: error: " + c.error + "\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
  // "out" is where the single mode's log folder goes (see out/log/trelmark.log below). It stays
  // absent only if no case got as far as opening a log.
  EXPECT_FALSE(pathExists(dir_.file("out")));
}

// Help is asked for three ways: alone, after a YAML file, and after --revert with a YAML file.
// Each must print the full help on stdout with status 0 and run no mode.
TEST_F(TrelmarkCli, HelpPrintsEveryOptionAndTheModeIdsAndEndsWithStatus0OnBothRoads) {
  const std::string yaml = singleConfig();
  for (const auto& args : {std::vector<std::string>{"-h"}, std::vector<std::string>{"--yaml_file", yaml, "--help"},
                           std::vector<std::string>{"--revert", "--yaml_file", yaml, "-h"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    // The probe build is run so that a probe line on stdout would show that a mode handler ran
    // after all.
    ProgramRun r = run(kProbe, args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // The usage line carries the name of the binary that was run, trelmark_probe here, not
    // trelmark.
    EXPECT_EQ(r.out.rfind("usage: trelmark_probe [-h] [--yaml_file YAML_FILE]\n", 0), 0u) << r.out;
    // These fragments include the wrapped text of --cmdcnt at a 24-column indent, which depends on
    // COLUMNS=80 from kEnv.
    for (const char* line :
         {"\nTrelmark\n\noptions:\n  -h, --help            show this help message and exit\n",
          "\n  --cmdcnt CMDCNT       limit number of commands to 1, 2, and etc. Default to\n"
          "                        0, means unlimited. Given as 0, it processes no NAT\n"
          "                        gateway; left out, there is no limit.\n",
          "\n  --revert              undo the steps recorded for the VPC, newest first\n",
          "\n  --dry_run             log what the mode would do and change nothing\n",
          "\n  --backupdir BACKUPDIR\n                        Directory to save backups to, defaults to backups\n",
          "\n  --vpc VPC             VPC\n",
          "\n\nmode ids (the id of the mode configuration given with --yaml_file):\n"
          "  delete_exitgates_release_eips\n  delete_exitgates_release_eips_multiple_account\n"}) {
      EXPECT_NE(r.out.find(line), std::string::npos) << line;
    }
    EXPECT_TRUE(probes(r.out).empty()) << "a mode ran";
    EXPECT_FALSE(pathExists(dir_.file("out")));
  }
}

// A mistyped or misplaced option must never run a migration: it ends the
// run with status 2 before any request reaches AWS or the controller.
TEST_F(TrelmarkCli, AnOptionNoRoadReadsEndsWithStatus2BeforeAnyRequest) {
  // One shared fake AWS endpoint serves every test. `environment()` supplies the variables that
  // point AWS clients at it. `insert` keeps the fake's value for any key both maps hold.
  auto& moto = testing::MotoServer::instance();
  auto env = moto.environment();
  env.insert(kEnv.begin(), kEnv.end());
  // Stands in for the controller, so the test can see whether any case made even one connection to
  // it.
  SilentPort controller;
  const std::string yaml = singleConfig();
  // A complete direct-road command line. The password is a distinctive value, so the check below
  // can show it never reaches stderr.
  const std::vector<std::string> direct = {"--controller-ip",
                                           controller.address(),
                                           "--controller-user",
                                           "admin",
                                           "--controller-password",
                                           "Ctl-P4ss",
                                           "--profile",
                                           "p",
                                           "--region",
                                           "us-east-1",
                                           "--vpc",
                                           "vpc-0abc"};
  auto noDryRun = [](const std::string& typed) {
    return "argument " + typed +
           ": the direct road (without --yaml_file) has no dry run; it would change AWS and the controller";
  };
  auto yamlOnly = [](const std::string& flag) {
    return "argument " + flag + ": read only with --yaml_file FILE; the direct road would ignore it";
  };
  // A single-VPC mode would run on the file's VPC whatever the option named.
  auto notReadByMode = [&yaml](const std::string& typed) {
    return "argument --vpcs" + (typed.empty() ? "" : " (given as " + typed + ")") +
           ": read only by mode delete_exitgates_release_eips_multiple_account; mode delete_exitgates_release_eips "
           "takes its VPC from vpc.vpc_id of " +
           yaml;
  };
  // The --vpcs value cases run against the multi-account configuration, the one mode the text
  // below says reads --vpcs, so only the value's form can be at fault.
  const std::string walk = multiConfig();
  // A mode that does not count its steps, used both for the --cmdcnt refusal and as the second
  // --yaml_file value.
  const std::string newEip = testing::writeConfig(
      dir_.file("new-eip.yaml"), testing::singleVpcConfig(dir_.path(), "replace_exitgate_with_new_eip"));
  const auto notVpcs = [](const std::string& value) {
    return "argument --vpcs: '" + value +
           "' is not a list of VPC_ID or ACCOUNT_ID:VPC_ID, separated by commas without blanks (such as "
           "\"123456789012:vpc-0a1b2c3d,vpc-0e5f6a7b\")";
  };
  struct Case {
    std::vector<std::string> args;
    bool yamlRoad;
    std::string error;
    // When empty, the YAML-road cases use `yaml`, the delete mode's configuration.
    std::string file = "";  // the mode configuration, when not the delete mode's
  };
  // YAML-road case args are appended after "--yaml_file FILE", so {"--yaml_file", newEip} gives
  // the option twice. "--cmd=2" is taken as a second --cmdcnt. In the doubled --vpcs case, the
  // first value is well formed and the error names the second, malformed one.
  const Case cases[] = {
      {{"--dry-run"}, true, "unrecognized arguments: --dry-run"},
      // A second value would silently take the first one's place.
      {{"--yaml_file", newEip},
       true,
       "argument --yaml_file: given more than once ('" + yaml + "', then '" + newEip + "'); give it once"},
      {{"--cmdcnt", "1", "--cmd=2"}, true, "argument --cmd: given more than once (1, then 2); give it once"},
      // The modes that do not count their steps would run them all.
      {{"--cmdcnt", "1"},
       true,
       "argument --cmdcnt: mode replace_exitgate_with_new_eip of " + newEip +
           " does not count its steps; it would ignore it and run them all",
       newEip},
      {{"--vpcs", ""}, true, notVpcs(""), walk},
      {{"--vpcs", "garbage"}, true, notVpcs("garbage"), walk},
      {{"--vpcs", "vpc-1;vpc-2"}, true, notVpcs("vpc-1;vpc-2"), walk},
      {{"--vpcs", "vpc-1", "--vpcs", "vpc-1, vpc-2"}, true, notVpcs("vpc-1, vpc-2"), walk},
      {{"--vpcs", "vpc-1,"}, true, notVpcs("vpc-1,"), walk},
      {{"--greenfield", "--account-name", "a"},
       false,
       "Specifying --greenfield requires --account-name, --spoke-gw-name, --spoke-gw-size, --public-subnet and "
       "--ha-public-subnet"},
      {{"--revrt"}, true, "unrecognized arguments: --revrt"},
      {{"--bogus", "x"}, true, "unrecognized arguments: --bogus x"},
      {{"--revert", "--profile"}, true, "argument --profile: expected one argument"},
      {{"--vpc", "vpc-other"}, true, notReadByMode("--vpc")},
      {{"--vpcs", "vpc-other"}, true, notReadByMode("")},
      {{"--revert", "--vp=vpc-other"}, true, notReadByMode("--vp")},
      {{"--dry_run"}, false, noDryRun("--dry_run")},
      {{"--dry"}, false, noDryRun("--dry")},
      {{"--revert", "--dry_run"}, false, noDryRun("--dry_run")},
      {{"--revert"}, false, yamlOnly("--revert")},
      {{"--rev"}, false, yamlOnly("--rev")},
      {{"--cleanup"}, false, yamlOnly("--cleanup")},
      {{"--s3_download_only"}, false, yamlOnly("--s3_download_only")},
      {{"--clear_s3"}, false, yamlOnly("--clear_s3")},
      {{"--cmdcnt", "1"}, false, yamlOnly("--cmdcnt")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // Clears the requests recorded by earlier cases, so the empty-array check below covers only
    // this run.
    moto.reset();
    // Each case goes on one of two bases: "--yaml_file FILE" for the YAML road, or the full
    // direct-road line otherwise.
    std::vector<std::string> args =
        c.yamlRoad ? std::vector<std::string>{"--yaml_file", c.file.empty() ? yaml : c.file} : direct;
    args.insert(args.end(), c.args.begin(), c.args.end());
    ProgramRun r = testing::runProgram(kTrelmark, args, dir_.path(), env);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err.rfind("usage: trelmark ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("\ntrelmark: error: " + c.error + "\n"), std::string::npos) << r.err;
    // A refused option must not echo the controller password, even though it was on the command
    // line.
    EXPECT_EQ(r.err.find("Ctl-P4ss"), std::string::npos);
    EXPECT_EQ(r.out, "");
    // Together these checks pin the refusal before any side effect: no AWS request, no controller
    // connection, no main log ("out"), no multi-account log ("tf"), and no backup folder.
    EXPECT_EQ(moto.requests(), Json::array());
    EXPECT_FALSE(controller.reached()) << "the controller was asked";
    EXPECT_FALSE(pathExists(dir_.file("out"))) << "a log was opened";
    EXPECT_FALSE(pathExists(dir_.file("tf"))) << "the walk's log was opened";
    EXPECT_FALSE(pathExists(dir_.file("backups"))) << "a backup folder was made";
  }
}

// A value that passes its kind but that no request or path can serve is
// refused at the key check, naming the key and its form: before a log, a
// lock, the controller or any AWS request (a run would otherwise fail on it
// midway, and its rerun again).
TEST_F(TrelmarkCli, ValuesNoRequestCanServeAreRefusedBeforeAnyRequest) {
  auto& moto = testing::MotoServer::instance();
  auto env = moto.environment();
  env.insert(kEnv.begin(), kEnv.end());
  SilentPort controller;
  struct Case {
    const char* id;
    std::function<void(Json&)> edit;
    std::string problem;
  };
  const Case cases[] = {
      {"prepare_exitgate_az_affinity",
       [](Json& c) {
         c["vpc"]["eips"] = Json::array({"203.0.113.5", "203.0.113.5"});
       },
       "vpc.eips names 203.0.113.5 more than once: each address goes to one record"},
      {"replace_exitgate_with_new_eip_and_test", [](Json& c) { c["vpc"]["spoke_gw_tag"] = "a,b,c"; },
       "vpc.spoke_gw_tag must be a tag list such as k:v,k2:v2 or k,v,k2,v2, each pair with a key, got 'a,b,c'"},
      {"keep_one_exitgate_per_az",
       [](Json& c) {
         // Prefixes a scheme onto the silent port's address, set just before, so the value is a
         // URL rather than HOST or HOST:PORT.
         c["controller"]["controller_ip"] = "https://" + c["controller"]["controller_ip"].get<std::string>();
       },
       "controller.controller_ip must be HOST or HOST:PORT"},
      {"delete_exitgates_release_eips", [](Json& c) { c["vpc"]["region"] = "US-EAST-1"; },
       "vpc.region must be a region name such as us-east-1, got 'US-EAST-1'"},
      {"delete_exitgates_release_eips", [](Json& c) { c["backup"]["exitgate_backup_dir"] = " exitgate-backup"; },
       "backup.exitgate_backup_dir must be a folder name of lower-case letters"},
      {"replace_exitgate_with_new_eip",
       [](Json& c) {
         // Two keys are emptied at once; the expected message lists both in one line, each with
         // the form it needs.
         c["backup"]["s3_bucket"] = "";
         c["vpc"]["spoke_gw_name"] = "";
       },
       "empty keys: vpc.spoke_gw_name (a text), backup.s3_bucket (a bucket name, or null)"},
      {"delete_exitgates_release_eips", [](Json& c) { c["workflow_account"] = Json::object(); },
       "workflow_account must be a mapping with role_name, aws_account_id and region, or null, got {}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.problem);
    moto.reset();
    Json config = testing::singleVpcConfig(dir_.path(), c.id);
    // Done before `edit`, so a configuration that would pass validation would reach the silent
    // port, and the check below would catch it.
    config["controller"]["controller_ip"] = controller.address();
    c.edit(config);
    // Each case overwrites the same mode.yaml, so the path in the expected message is the same for
    // every case.
    const std::string yaml = testing::writeConfig(dir_.file("mode.yaml"), config);
    ProgramRun r = testing::runProgram(kTrelmark, {"--yaml_file", yaml}, dir_.path(), env);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("**Error** " + yaml + ": ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.problem), std::string::npos) << r.err;
    EXPECT_EQ(moto.requests(), Json::array());
    EXPECT_FALSE(controller.reached()) << "the controller was asked";
    EXPECT_FALSE(pathExists(dir_.file("out"))) << "a log was opened";
    EXPECT_FALSE(pathExists(dir_.file("backups"))) << "a backup folder was made";
  }
}

// A direct-road option beside a YAML file is set aside, not refused: it is
// not applied, and one warning names every such option.
TEST_F(TrelmarkCli, DirectRoadOptionsWithAYamlFileAreNamedInOneWarningAndNotApplied) {
  // --dry_run belongs to the YAML road and must apply, so dry_run is expected true. --profile,
  // --region=eu-west-1, --velox and "--prof q" are all set aside, yet the expected warning names
  // just --profile, --region and --velox, with no values.
  ProgramRun r = run(kProbe, {"--yaml_file", singleConfig(), "--profile", "p", "--dry_run", "--region=eu-west-1",
                              "--velox", "--prof", "q"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto lines = probes(r.out);
  ASSERT_EQ(lines.size(), 1u) << r.out;
  EXPECT_EQ(lines[0]["op"], "execute");
  EXPECT_EQ(lines[0]["dry_run"], true);
  // The warning is looked for in the log file, not on stdout.
  const std::string log = readFile(dir_.file("out/log/trelmark.log"));
  const std::string warning = "ignored with --yaml_file: --profile, --region, --velox\n";
  ASSERT_NE(log.find(warning), std::string::npos) << log;
  // The first and last positions of the warning are equal only if it appears exactly once.
  EXPECT_EQ(log.find(warning), log.rfind(warning)) << "named once";
}

// The programs hold the controller password: a crash leaves no core file,
// even when the caller's limit allows one.
TEST_F(TrelmarkCli, ACrashLeavesNoCoreFile) {
  // The current core limit is saved so it can be set back at the end of the test.
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_CORE, &saved), 0);
  struct rlimit allow = saved;
  // Tries to allow cores of any size. If raising the hard limit is refused, the soft limit is
  // raised to the existing hard limit instead.
  allow.rlim_cur = allow.rlim_max = RLIM_INFINITY;
  if (::setrlimit(RLIMIT_CORE, &allow) != 0) {
    allow.rlim_cur = saved.rlim_max;
    allow.rlim_max = saved.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_CORE, &allow), 0);
  }
  // With a hard limit of 0, the child would make no core whatever it did, so the test would prove
  // nothing.
  ASSERT_NE(allow.rlim_cur, 0u) << "no core limit to raise";
  const std::vector<std::string> common = {"--controller-user", "admin",     "--controller-password",
                                           "Ctl-P4ss",          "--profile", "p",
                                           "--region",          "us-east-1", "--vpc",
                                           "vpc-0abc"};
  // Both binaries get the same check, each with its own silent port.
  for (const std::string& binary : {kTrelmark, kRollback}) {
    SCOPED_TRACE(binary);
    SilentPort controller;
    std::vector<std::string> args{"--controller-ip", controller.address()};
    args.insert(args.end(), common.begin(), common.end());
    // The profile's account is asked of STS before the login: that request
    // waits at the same silent port.
    writeFileAtomic(dir_.file("credentials"), "[p]\naws_access_key_id = AKIDEXAMPLE\naws_secret_access_key = s\n");
    auto env = kEnv;
    env["AWS_SHARED_CREDENTIALS_FILE"] = dir_.file("credentials");
    // Points at a path where no file is written, so no configuration of the user's is read. STS is
    // pointed at the silent port, where the request hangs and keeps the process alive with the
    // password loaded.
    env["AWS_CONFIG_FILE"] = dir_.file("no-config");
    env["AWS_ENDPOINT_URL_STS"] = "http://" + controller.address();
    pid_t pid = testing::startProgram(binary, args, dir_.path(), env);
    // A request is under way: the password is in memory.
    bool waiting = controller.reached(30000);
    // Read while the child is alive: once it is reaped, its /proc entry is gone.
    const std::string limits = readFile("/proc/" + std::to_string(pid) + "/limits");
    ::kill(pid, SIGSEGV);
    int wstatus = 0;
    ASSERT_EQ(::waitpid(pid, &wstatus, 0), pid);
    // Checked only after waitpid, so the child is reaped even when the request never came.
    ASSERT_TRUE(waiting) << readFile(dir_.file(".stderr"));
    ASSERT_TRUE(WIFSIGNALED(wstatus));
    EXPECT_FALSE(WCOREDUMP(wstatus)) << "a core was dumped";
    // The program must have set both the soft and the hard core limit to 0. The spacing matches
    // the column layout of /proc/PID/limits.
    EXPECT_NE(limits.find("Max core file size        0                    0"), std::string::npos) << limits;
    // The child ran in this folder, so a core file written to its working directory would show up
    // here under a name starting with "core".
    for (const auto& name : regularFileNames(dir_.path())) EXPECT_EQ(name.rfind("core", 0), std::string::npos) << name;
  }
  ::setrlimit(RLIMIT_CORE, &saved);
}

// The table's one row has no throughput. Validation must print its report as a non-empty JSON
// array on stdout and end with status 1.
TEST_F(TrelmarkCli, ASpanRatingTableThatFailsValidationPrintsItsReportAndStopsBeforeAnyLog) {
  writeFileAtomic(dir_.file("table.yaml"), "id: span_rating_table\nspan_rating_table:\n  - instance: c5.large\n");
  ProgramRun r = run(kProbe, {"--yaml_file", singleConfig(), "--span_rating_table", "table.yaml"});
  EXPECT_EQ(r.status, 1);
  Json report = Json::parse(r.out);
  ASSERT_TRUE(report.is_array()) << r.out;
  EXPECT_FALSE(report.empty());

  // A table of another mode id is an error that only main reports.
  writeFileAtomic(dir_.file("other.yaml"),
                  "id: keep_one_exitgate_per_az\nspan_rating_table:\n  - {instance: x, throughput: 1}\n");
  // A table whose id is another mode's must end with status 1 and the id error on stderr. The
  // final check shows neither run opened a log.
  ProgramRun other = run(kProbe, {"--yaml_file", singleConfig(), "--span_rating_table", "other.yaml"});
  EXPECT_EQ(other.status, 1);
  EXPECT_NE(other.err.find("**Error** YAML id attribute is NOT set to \"span_rating_table\""),
            std::string::npos)
      << other.err;
  EXPECT_FALSE(pathExists(dir_.file("out")));
}

// Rows are sorted by throughput, ascending. The two rows at 100 keep their file order (y, then z),
// and the instance name ' z ' is expected back without its blanks.
TEST_F(TrelmarkCli, TheSpanRatingTableIsSortedByThroughputKeepingTheFileOrderOfTies) {
  writeFileAtomic(dir_.file("table.yaml"),
                  "id: span_rating_table\nspan_rating_table:\n"
                  "  - {instance: x, throughput: 500}\n  - {instance: y, throughput: 100}\n"
                  "  - {instance: ' z ', throughput: 100}\n");
  ProgramRun r = run(kProbe, {"--yaml_file", singleConfig(), "--span_rating_table", "table.yaml"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto lines = probes(readFile(dir_.file("out/log/trelmark.log")));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["span_rating_table"], Json::parse(R"([["y", 100], ["z", 100], ["x", 500]])"));
}

// Each selector set must leave only the named VPCs, in the configuration's order. For example,
// "vpc-3,vpc-1" gives vpc-1 then vpc-3. A --vpc given after --vpcs adds to it, and the
// ACCOUNT_ID:VPC_ID form selects by VPC id.
TEST_F(TrelmarkCli, VpcSelectorsNarrowAVpcMigrationConfigurationAndVpcIsReadAsVpcs) {
  struct Case {
    std::vector<std::string> selectors;
    std::vector<std::string> kept;
  };
  const Case cases[] = {
      {{"--vpc", "vpc-2"}, {"vpc-2"}},
      {{"--vpcs", "vpc-3,vpc-1"}, {"vpc-1", "vpc-3"}},
      {{"--vpcs", "vpc-1", "--vpc=123456789012:vpc-3"}, {"vpc-1", "vpc-3"}},
      {{}, {"vpc-1", "vpc-2", "vpc-3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.selectors));
    std::vector<std::string> args{"--yaml_file", multiConfig()};
    args.insert(args.end(), c.selectors.begin(), c.selectors.end());
    ProgramRun r = run(kProbe, args);
    ASSERT_EQ(r.status, 0) << r.err;
    // The multi-account mode logs under "tf", not "out". The last probe line holds the
    // configuration the mode finally received.
    auto lines = probes(readFile(dir_.file("tf/log/trelmark.log")));
    ASSERT_FALSE(lines.empty());
    std::vector<std::string> kept;
    // A JSON string converts to std::string through push_back, so the ids compare directly with
    // `kept`.
    for (const auto& v : lines.back()["config"]["account_info"][0]["regions"][0]["vpcs"]) kept.push_back(v["vpc_id"]);
    EXPECT_EQ(kept, c.kept);
  }
}

TEST_F(TrelmarkCli, AnUnmatchedVpcSelectorEndsWithStatus1AfterTheMainLogOpened) {
  // vpc-1 exists but vpc-9 does not: one unmatched id is enough to fail, and the message lists
  // only that id.
  ProgramRun r = run(kProbe, {"--yaml_file", multiConfig(), "--vpcs", "vpc-1,vpc-9"});
  EXPECT_EQ(r.status, 1);
  const std::string log = readFile(dir_.file("tf/log/trelmark.log"));
  EXPECT_NE(log.find("**Error** Cannot find the following VPC(s) in YAML: ['vpc-9']"), std::string::npos) << log;
  EXPECT_EQ(log.find(std::string(45, '#')), std::string::npos);
  EXPECT_TRUE(probes(log).empty());
}

// cmdcnt is -1 when the option is left out and 0 when given as 0. The two differ, as the help text
// says 0 processes no NAT gateway while leaving it out sets no limit.
TEST_F(TrelmarkCli, TheYamlRoadDispatchesOneOperationWithTheFlagsSet) {
  struct Case {
    std::vector<std::string> args;
    std::string op;
    bool dry_run;
    int cmdcnt;
  };
  const Case cases[] = {
      {{}, "execute", false, -1},
      {{"--cmdcnt", "0"}, "execute", false, 0},
      {{"--revert", "--dry_run"}, "revert", true, -1},
      {{"--cleanup"}, "cleanup", false, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::vector<std::string> args{"--yaml_file", singleConfig()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ProgramRun r = run(kProbe, args);
    ASSERT_EQ(r.status, 0) << r.err;
    auto lines = probes(r.out);
    ASSERT_EQ(lines.size(), 1u) << r.out;
    EXPECT_EQ(lines[0]["op"], c.op);
    EXPECT_EQ(lines[0]["dry_run"], c.dry_run);
    EXPECT_EQ(lines[0]["cmdcnt"], c.cmdcnt);
  }
}

// Each operation is run with --clear_s3. The S3 folder for the VPC must be emptied except for its
// serial record, and the "Clear S3" line must be printed before the operation's probe line.
TEST_F(TrelmarkCli, ClearS3ClearsTheVpcsFolderFirstAndThenRunsTheOperation) {
  auto& moto = testing::MotoServer::instance();
  auto env = moto.environment();
  env.insert(kEnv.begin(), kEnv.end());
  for (const char* op : {"revert", "execute"}) {
    SCOPED_TRACE(op);
    moto.reset();
    // A VPC the peer knows: the clear-out looks it up first.
    const std::string vpc = testing::motoClient("ec2")->call("CreateVpc", {{"CidrBlock", "10.0.0.0/16"}})["Vpc"]["VpcId"];
    Json config = testing::singleVpcConfig(dir_.path(), "delete_exitgates_release_eips");
    config["vpc"]["vpc_id"] = vpc;
    const std::string yaml = testing::writeConfig(dir_.file("mode.yaml"), config);
    // The S3 folder named by backup dir, account and VPC id.
    const std::string folder = "exitgate-backup/123456789012/" + vpc;
    auto s3 = testing::motoClient("s3");
    s3->call("CreateBucket", {{"Bucket", "bkt"}});
    // The "-x" key starts with the same text as the folder but lies in another folder, so clearing
    // the folder by prefix alone would wrongly take it too.
    for (const std::string& key : {folder + "/history.json", folder + "-x/keep.json"})
      s3->call("PutObject", {{"Bucket", "bkt"}, {"Key", key}, {"Body", "[]"}});
    // The folder holds the copy's record: the clear-out deletes no only copy.
    makeDirs(dir_.path() + "/backups/" + folder);
    writeFileAtomic(dir_.path() + "/backups/" + folder + "/history.json", R"({"commands": []})");

    std::vector<std::string> args{"--yaml_file", yaml, "--clear_s3"};
    if (std::string(op) == "revert") args.push_back("--revert");
    ProgramRun r = testing::runProgram(kProbe, args, dir_.path(), env);
    ASSERT_EQ(r.status, 0) << r.out << r.err;

    // The copy's serial stays, marked cleared.
    std::vector<std::string> left;
    const Json listed = s3->call("ListObjectsV2", {{"Bucket", "bkt"}});
    for (const auto& o : listed["Contents"]) left.push_back(o["Key"]);
    // The listing is sorted before comparing. '-' sorts before '/', so "<folder>-x/keep.json"
    // comes before "<folder>/.serial.json".
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{folder + "-x/keep.json", folder + "/.serial.json"}));
    auto clear = r.out.find("- Clear S3 bkt/" + folder + "\n");
    auto probe = r.out.find("probe {\"op\": \"" + std::string(op) + "\"");
    ASSERT_NE(clear, std::string::npos) << r.out;
    ASSERT_NE(probe, std::string::npos) << r.out;
    // Position in stdout shows order: the clear-out finished before the operation began.
    EXPECT_LT(clear, probe);
    EXPECT_EQ(probes(r.out).size(), 1u);
  }
}

// Hostile configuration files, as a mode configuration and as a span rating
// table: each ends with a message naming the file and status 1, never a
// signal, before anything is written.
TEST_F(TrelmarkCli, HostileYamlFilesEndWithAClearMessageAndStatus1) {
  // a0 holds 10 scalars, and each of a1 to a8 holds 10 aliases of the one before. Fully expanded,
  // a1 is 100 scalars, a2 is 1000, and a8 is 10^9, which a reader that expands aliases has to
  // refuse.
  std::string bomb = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 9; ++i) {
    std::string prev = "*a" + std::to_string(i - 1);
    bomb += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    for (int k = 0; k < 10; ++k) bomb += (k ? ", " : "") + prev;
    bomb += "]\n";
  }
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"cycle", "a: &a [1, *a]\n"},
      {"mapping cycle", "a: &m {b: *m}\n"},
      {"alias bomb", bomb},
      {"deep nesting", "a: " + std::string(150, '[') + std::string(150, ']') + "\n"},
      {"nesting beyond the parser", "a: " + std::string(20000, '[') + std::string(20000, ']') + "\n"},
      {"huge integer", "id: x\na: 18446744073709551615\n"},
      {"complex key", "? [a, b]\n: 1\n"},
      {"duplicate key", "id: x\nid: y\n"},
      {"not UTF-8", "id: \"x\xff\xfe\"\n"},
      {"empty", ""},
      {"several documents", "id: a\n---\nid: b\n"},
  };
  writeFileAtomic(dir_.file("table.yaml"),
                  "id: span_rating_table\nspan_rating_table:\n  - {instance: x, throughput: 1}\n");
  const std::string good = singleConfig();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFileAtomic(dir_.file("hostile.yaml"), c.text);
    // Each hostile text is tried in both roles: as the mode configuration, and as the span rating
    // table beside a valid configuration.
    for (const auto& args : {std::vector<std::string>{"--yaml_file", "hostile.yaml"},
                             std::vector<std::string>{"--yaml_file", good, "--span_rating_table", "hostile.yaml"}}) {
      ProgramRun r = run(kProbe, args);
      EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_NE(r.err.find("**Error** "), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("hostile.yaml"), std::string::npos) << r.err;
      // No log folder was made, so the refusal came before anything was written.
      EXPECT_FALSE(pathExists(dir_.file("out"))) << "a log was written";
    }
  }
}

// A path that does not exist must end with status 1 and a message that names the path.
TEST_F(TrelmarkCli, AMissingConfigurationFileEndsWithStatus1NamingTheError) {
  ProgramRun r = run(kTrelmark, {"--yaml_file", "absent.yaml"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("**Error** "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("absent.yaml"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace trelmark
