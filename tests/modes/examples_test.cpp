// The mode configurations in examples/ through the built trelmark program
// against the AWS test peer and the test controller: one per mode id, each
// runs (dry run) as written, and a configuration with keys missing is refused
// before any request.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>

#include "emulators/controller_process.h"
#include "modes/controller_scene.h"
#include "modes/mode_run.h"
#include "modes/scene.h"
#include "package/Globals.h"
#include "package/config_loader.h"
#include "package/files.h"
#include "support/moto.h"
#include "support/test_support.h"

namespace trelmark {
namespace {

using testing::ProgramRun;

const std::string kExamples = std::string(TM_SOURCE_DIR) + "/examples";
const std::string kTable = "span_rating_table";

std::vector<std::string> exampleIds() {
  std::vector<std::string> ids;
  for (const auto& entry : std::filesystem::directory_iterator(kExamples)) {
    if (entry.path().extension() == ".yaml") ids.push_back(entry.path().stem().string());
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

class Examples : public ::testing::Test {
 protected:
  Examples() : controller_(std::string(TM_BINARY_DIR) + "/test_controller", certs_.path()) {}

  void seed() {
    testing::MotoServer::instance().reset();
    controller_.reset();
    testing::clearRunFolders(root());
    // Two NAT gateways: moto's five Elastic IPs leave room for a new one beside each.
    scene_ = testing::buildScene({{3e9, 1e9}});
  }
  const std::string& root() const { return dir_.path(); }

  // The example with the test peers' VPC, folders and controller filled in.
  std::string filled(const std::string& id) const {
    std::string text = readFile(kExamples + "/" + id + ".yaml");
    text = std::regex_replace(text, std::regex("@VPC_ID@"), scene_.vpc);
    text = std::regex_replace(text, std::regex("@WORK@"), root());
    return std::regex_replace(text, std::regex("@CONTROLLER@"), controller_.address());
  }
  ProgramRun run(const std::vector<std::string>& args) {
    auto env = testing::controllerEnvironment(controller_);
    env["CONTROLLER_PASSWORD"] = "test-controller-password";
    return testing::runProgram(testing::kTrelmarkBinary, args, root(), env);
  }

  testing::TempDir dir_, certs_;
  testing::ControllerProcess controller_;
  testing::Scene scene_;
};

TEST_F(Examples, OneExamplePerModeIdNamedByIt) {
  std::vector<std::string> expected(Globals::ModeIds.begin(), Globals::ModeIds.end());
  expected.insert(expected.end(), Globals::VPC_MIGRATION_ModeIds.begin(), Globals::VPC_MIGRATION_ModeIds.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(exampleIds(), expected);
  for (const auto& id : exampleIds()) {
    EXPECT_EQ(load_from_yaml(kExamples + "/" + id + ".yaml")["id"], id) << id;
  }
}

TEST_F(Examples, EveryExampleRunsAsADryRunAndChangesNothing) {
  for (const auto& id : exampleIds()) {
    if (id == kTable) continue;
    SCOPED_TRACE(id);
    seed();
    const Json before = testing::awsState(scene_);
    const std::string yaml = root() + "/mode.yaml", table = root() + "/table.yaml";
    writeFileAtomic(yaml, filled(id));
    writeFileAtomic(table, readFile(kExamples + "/" + kTable + ".yaml"));
    ProgramRun r = run({"--yaml_file", yaml, "--span_rating_table", table, "--dry_run"});
    // The VPC-migration layout keeps its main log beside the backups.
    const std::string migrationLog = root() + "/backups/log/trelmark.log";
    EXPECT_EQ(r.status, 0) << r.out << r.err << testing::mainLogOf(root())
                           << (pathExists(migrationLog) ? readFile(migrationLog) : "");
    EXPECT_EQ(testing::awsState(scene_), before);
    EXPECT_TRUE(testing::controllerState(controller_).empty());
  }
}

TEST_F(Examples, MissingKeysAreNamedAllAtOnceBeforeAnyRequest) {
  seed();
  Json config = load_from_yaml(kExamples + "/replace_exitgate_retain_eip_no_tmp_exitgate.yaml");
  config["controller"].erase("ctrl_role_app");
  config["vpc"].erase("spoke_gw_tag");
  config["vpc"].erase("tag_way_book");
  config["hs_mode"] = "two";
  const std::string yaml = testing::writeConfig(root() + "/mode.yaml", config);
  const size_t awsRequests = testing::MotoServer::instance().requests().size();

  for (const char* operation : {"", "--revert"}) {
    SCOPED_TRACE(operation);
    std::vector<std::string> args{"--yaml_file", yaml};
    if (*operation) args.push_back(operation);
    ProgramRun r = run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "**Error** " + yaml +
                         ": missing keys: vpc.spoke_gw_tag, vpc.tag_way_book, controller.ctrl_role_app; mistyped keys: "
                         "hs_mode (0, 1 or 2, got a text)\n");
    EXPECT_EQ(testing::MotoServer::instance().requests().size(), awsRequests);
    EXPECT_TRUE(controller_.requests().empty());
    EXPECT_FALSE(pathExists(root() + "/backups"));
  }
}

}  // namespace
}  // namespace trelmark
