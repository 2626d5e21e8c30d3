#pragma once
// Runs the built trelmark program on a scene's configuration in a folder of
// the test's own.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commands/handler_fixtures.h"
#include "modes/scene.h"
#include "package/files.h"
#include "programs/run_program.h"

namespace trelmark::testing {

inline const std::string kTrelmarkBinary = std::string(TM_BINARY_DIR) + "/trelmark";

// Writes the configuration as <root>/mode.yaml; returns the path.
inline std::string writeSceneConfig(const Scene& scene, const std::string& root, const std::string& id,
                                    int hs_mode = 2) {
  return writeConfig(root + "/mode.yaml", sceneConfig(scene, root, id, hs_mode));
}

inline ProgramRun runTrelmark(const std::string& root, std::vector<std::string> args) {
  return runProgram(kTrelmarkBinary, args, root, peerEnvironment());
}

// trelmark --yaml_file <yaml> and the extra arguments.
inline ProgramRun runYaml(const std::string& root, const std::string& yaml, std::vector<std::string> extra = {}) {
  std::vector<std::string> args{"--yaml_file", yaml};
  args.insert(args.end(), extra.begin(), extra.end());
  return runTrelmark(root, args);
}

// The last line of a run's standard output.
inline std::string lastLine(const std::string& out) {
  const size_t end = out.find_last_not_of('\n');
  if (end == std::string::npos) return "";
  const size_t start = out.rfind('\n', end);
  return out.substr(start == std::string::npos ? 0 : start + 1, end + 1 - (start == std::string::npos ? 0 : start + 1));
}

// The main log of the runs under root ("" before the first).
inline std::string mainLogOf(const std::string& root) {
  const std::string path = root + "/out/log/trelmark.log";
  return pathExists(path) ? readFile(path) : "";
}

// Points the configuration at a VPC id that EC2 does not know (in the scenes'
// account and region), then runs and reverts: each names the VPC as not
// found on standard error, never as a VPC whose NAT gateways are gone, and
// ends with status 1.
inline void expectUnknownVpcForRunAndRevert(const std::function<ProgramRun(std::vector<std::string>)>& run,
                                            const std::string& yaml) {
  const std::string vpc = uniqueVpcId();
  Json config = Json::parse(readFile(yaml));
  config["vpc"]["vpc_id"] = vpc;
  writeConfig(yaml, config);
  for (const auto& extra : {std::vector<std::string>{}, std::vector<std::string>{"--revert"}}) {
    SCOPED_TRACE(::testing::PrintToString(extra));
    ProgramRun r = run(extra);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("**Error** VPC " + vpc + " not found in account 123456789012, region us-east-1\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.out.find("not found"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("cleanup has been done"), std::string::npos) << r.out;
  }
}

// Removes what earlier runs left under root (backups, logs), keeping root.
inline void clearRunFolders(const std::string& root) {
  std::filesystem::remove_all(root + "/backups");
  std::filesystem::remove_all(root + "/out");
}

}  // namespace trelmark::testing
