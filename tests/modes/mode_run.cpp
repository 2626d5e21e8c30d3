// The helpers' bodies, compiled once rather than in each mode test.
#include "modes/mode_run.h"

namespace trelmark::testing {

std::string writeSceneConfig(const Scene& scene, const std::string& root, const std::string& id, int hs_mode) {
  // Builds the scene's configuration for `id` and `hs_mode`, writes it as <root>/mode.yaml, and
  // returns the path that writeConfig gives back.
  return writeConfig(root + "/mode.yaml", sceneConfig(scene, root, id, hs_mode));
}

ProgramRun runTrelmark(const std::string& root, std::vector<std::string> args) {
  return runProgram(kTrelmarkBinary, args, root, peerEnvironment());
}

ProgramRun runYaml(const std::string& root, const std::string& yaml, std::vector<std::string> extra) {
  std::vector<std::string> args{"--yaml_file", yaml};
  // Extras go after the file argument, so {"--revert"} gives "--yaml_file <yaml> --revert".
  args.insert(args.end(), extra.begin(), extra.end());
  return runTrelmark(root, args);
}

std::string otherModesCommand(const std::string& yaml, const std::string& mode, const std::string& options) {
  // `options` carries its own leading space, e.g. " --revert" gives ", adding --revert"; an empty
  // one adds nothing.
  return "run trelmark --yaml_file with that run's configuration (id " + mode + ", as " + yaml + " with that id)" +
         (options.empty() ? "" : ", adding" + options);
}

std::string lastLine(const std::string& out) {
  // Trailing newlines are skipped. For "a\nbc\n\n": end=3, start=1, so the result is substr(2,
  // 2)="bc". Output that is empty or only newlines gives "".
  const size_t end = out.find_last_not_of('\n');
  if (end == std::string::npos) return "";
  const size_t start = out.rfind('\n', end);
  return out.substr(start == std::string::npos ? 0 : start + 1, end + 1 - (start == std::string::npos ? 0 : start + 1));
}

std::string mainLogOf(const std::string& root) {
  const std::string path = root + "/out/log/trelmark.log";
  // Empty until a run has created the log.
  return pathExists(path) ? readFile(path) : "";
}

void expectUnknownVpcForRunAndRevert(const std::function<ProgramRun(std::vector<std::string>)>& run,
                                     const std::string& yaml) {
  const std::string vpc = uniqueVpcId();
  // The file is rewritten in place, so the caller's configuration keeps the unknown VPC
  // afterwards.
  Json config = Json::parse(readFile(yaml));
  config["vpc"]["vpc_id"] = vpc;
  writeConfig(yaml, config);
  // The run comes first, then the revert; only the revert's expected hint ends with " --revert".
  for (const auto& extra : {std::vector<std::string>{}, std::vector<std::string>{"--revert"}}) {
    SCOPED_TRACE(::testing::PrintToString(extra));
    ProgramRun r = run(extra);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("**Error** VPC " + vpc + " not found in account 123456789012, region us-east-1; set "
                         "vpc.vpc_id, vpc.aws_account_id and vpc.region to the VPC's id, account and region, then "
                         "rerun trelmark --yaml_file " + yaml + (extra.empty() ? "" : " --revert") + " to go on\n"),
              std::string::npos)
        << r.err;
    // The error must reach standard error only.
    EXPECT_EQ(r.out.find("not found"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("cleanup has been done"), std::string::npos) << r.out;
  }
}

void clearRunFolders(const std::string& root) {
  // remove_all on a missing path removes nothing and does not throw, so this also works before the
  // first run.
  std::filesystem::remove_all(root + "/backups");
  std::filesystem::remove_all(root + "/out");
}

}  // namespace trelmark::testing
