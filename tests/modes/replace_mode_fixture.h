#pragma once
// The fixture of the replace modes' end-to-end tests: a scene on the AWS test
// peer, the test controller as a child process, a configuration with the
// connectivity test's instances, runs of the built trelmark program with the
// stand-in test suite, and the undo history, logs and gateways read back.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "emulators/controller_process.h"
#include "lib/spoke.h"
#include "modes/controller_scene.h"
#include "modes/mode_run.h"
#include "modes/scene.h"
#include "package/files.h"
#include "package/history.h"
#include "support/moto.h"
#include "support/test_support.h"

namespace trelmark::testing {

// Sizes by throughput: the scene's NAT gateways and their sum fall in
// different rows, so the primary spoke gateway starts larger than it ends.
inline const char* const kReplaceSpanRatingTable = R"({"id": "span_rating_table", "span_rating_table": [
  {"instance": "t3.micro", "throughput": 300000.0},
  {"instance": "t3.small", "throughput": 600000.0},
  {"instance": "t3.medium", "throughput": 1200000.0},
  {"instance": "c5.large", "throughput": 100000000000.0}]})";

struct ReplaceModeOptions {
  std::string mode;  // empty: the fixture's own mode
  bool enable_test = false;
  bool configuredSize = false;  // spoke_gw_size set: no resize
  int hs_mode = 2;
};

// The undo records of a primary spoke gateway "spoke" on `ip` in 10.20.0.0/24
// and of its SNAT, written into `folder` as `mode`'s steps.
void recordSpokeWithSnat(const std::string& folder, const std::string& mode, const std::string& ip);

class ReplaceModeTest : public ::testing::Test {
 protected:
  explicit ReplaceModeTest(std::string mode)
      : mode_(std::move(mode)), controller_(std::string(TM_BINARY_DIR) + "/test_controller", certs_.path()) {}

  void seed(const SceneSpec& spec, const ReplaceModeOptions& o = {});
  void reset();
  void configure(const ReplaceModeOptions& o);
  void writeConfig() { yaml_ = testing::writeConfig(root() + "/mode.yaml", config_); }

  const std::string& root() const { return dir_.path(); }
  // One line per run of the stand-in test suite.
  std::string marker() const { return root() + "/suite_runs"; }
  size_t suiteRuns() const;
  std::string folder() const { return sceneVpcFolder(scene_, root()); }
  std::map<std::string, std::string> env() {
    auto e = controllerEnvironment(controller_);
    e["PYTHONPATH"] = std::string(TM_SOURCE_DIR) + "/tests/emulators";
    e["TRELMARK_FAKE_SUITE_RESULT"] = suiteResult_;
    e["TRELMARK_FAKE_SUITE_MARKER"] = marker();
    e["TRELMARK_FAKE_SUITE_FAIL_AT"] = failAt_;
    return e;
  }
  ProgramRun run(std::vector<std::string> extra = {});
  std::vector<std::string> logPaths() const { return {root() + "/out/log/trelmark.log", folder() + "/trelmark.log"}; }
  std::string logs() const { return logsSince({}); }
  // How far each log has grown, and what the logs gained since.
  std::vector<size_t> logMark() const;
  std::string logsSince(const std::vector<size_t>& mark) const;

  // The scene VPC's available NAT gateways, by id.
  std::set<std::string> standingNatGateways() const;
  // The operator's NAT gateway on scene NAT gateway i's subnet and address
  // (gone by then); with `moveRoutes`, every route that names the old one
  // moved onto it. Returns its id.
  std::string putInPlace(size_t i, bool moveRoutes = false);
  // The "**Error**" lines of `text` as the real command says them: a dry
  // run's marks (" (dry run)", the " --dry_run" of the command it names)
  // set aside.
  static std::set<std::string> errorLines(const std::string& text);
  // `command`'s dry run, then `command` (by `runner`, run() when not given):
  // the dry run changes nothing, ends with the command's status, and says no
  // error line the command does not. The command's run.
  ProgramRun dryRunBeside(const std::vector<std::string>& command,
                          const std::function<ProgramRun(const std::vector<std::string>&)>& runner = {});
  // The line of `text` that holds `part`; "" when none does.
  static std::string lineWith(const std::string& text, const std::string& part);

  // "<kind>" per undo record, "*" before the ones that open a unit.
  std::vector<std::string> history() const;
  std::map<std::string, EmuGateway> gateways();
  std::multiset<std::string> gatewayIps();
  std::multiset<std::string> natIps(size_t from = 0) const;
  // The i-th NAT-gateway record in the order sizing gave, as discovered.
  Json record(size_t i) const;
  Json firstRecord() const { return record(0); }
  // The name the AWS state gives the NAT gateway of a record.
  std::string natName(const Json& r) const;

  std::string mode_;
  TempDir dir_, certs_;
  ControllerProcess controller_;
  Scene scene_;
  SceneSpec spec_;
  Json config_;
  std::string yaml_, failAt_, suiteResult_ = "pass";
};

}  // namespace trelmark::testing
