#pragma once
// Runs the built trelmark program on a scene's configuration in a folder of
// the test's own.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "commands/handler_fixtures.h"
#include "modes/scene.h"
#include "package/files.h"
#include "programs/run_program.h"

namespace trelmark::testing {

inline const std::string kTrelmarkBinary = std::string(TM_BINARY_DIR) + "/trelmark";

// Writes the configuration as <root>/mode.yaml; returns the path.
std::string writeSceneConfig(const Scene& scene, const std::string& root, const std::string& id, int hs_mode = 2);

ProgramRun runTrelmark(const std::string& root, std::vector<std::string> args);

// trelmark --yaml_file <yaml> and the extra arguments.
ProgramRun runYaml(const std::string& root, const std::string& yaml, std::vector<std::string> extra = {});

// The last line of a run's standard output.
std::string lastLine(const std::string& out);

// How a line of a run given `yaml` names a command of another mode, whose
// configuration that run was not given (options: " --revert", ...).
std::string otherModesCommand(const std::string& yaml, const std::string& mode, const std::string& options = "");

// The main log of the runs under root ("" before the first).
std::string mainLogOf(const std::string& root);

// Points the configuration at a VPC id that EC2 does not know (in the scenes'
// account and region), then runs and reverts: each names the VPC as not
// found on standard error, never as a VPC whose NAT gateways are gone, and
// ends with status 1.
void expectUnknownVpcForRunAndRevert(const std::function<ProgramRun(std::vector<std::string>)>& run,
                                     const std::string& yaml);

// Removes what earlier runs left under root (backups, logs), keeping root.
void clearRunFolders(const std::string& root);

}  // namespace trelmark::testing
