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
inline void recordSpokeWithSnat(const std::string& folder, const std::string& mode, const std::string& ip) {
  MementoHistory::init(folder, mode);
  const Json spokeInfo = {{"gw_private_ip", "10.20.0.10"},
                          {"gw_name", "spoke"},
                          {"gw_public_ip", ip},
                          {"gw_subnet_id", "subnet-x"},
                          {"gw_subnet_cidr", "10.20.0.0/24"}};
  MementoHistory::append(std::make_shared<HsSpokeCreateMemento>(spokeInfo), true);
  MementoHistory::append(std::make_shared<SnatEnableMemento>("spoke"));
}

class ReplaceModeTest : public ::testing::Test {
 protected:
  explicit ReplaceModeTest(std::string mode)
      : mode_(std::move(mode)), controller_(std::string(TM_BINARY_DIR) + "/test_controller", certs_.path()) {}

  void seed(const SceneSpec& spec, const ReplaceModeOptions& o = {}) {
    reset();
    scene_ = buildScene(spec);
    configure(o);
  }
  void reset() {
    MotoServer::instance().reset();
    controller_.reset();
    // Gateways hold the Elastic IPs they are deployed on, as on AWS.
    controller_.holdAddressesIn(MotoServer::instance().endpoint());
    clearRunFolders(root());
    std::filesystem::remove(marker());
  }
  void configure(const ReplaceModeOptions& o) {
    Json config = withController(sceneConfig(scene_, root(), o.mode.empty() ? mode_ : o.mode, o.hs_mode), controller_);
    if (!o.configuredSize) config["vpc"]["spoke_gw_size"] = nullptr;
    config["vpc"]["spoke_gw_tag"] = "team,net";
    // Test instances for every subnet a gateway may stand in.
    Json instances = Json::array();
    for (int i = 0; i < 8; ++i) {
      const std::string cidr = "10.20." + std::to_string(i) + ".0/24";
      instances.push_back({{"gw_subnet_id", controllerSubnetId(cidr)}, {"ec2", "spoke-tester" + std::to_string(i)}});
    }
    for (const auto& nat : scene_.nats) instances.push_back({{"gw_subnet_id", nat.subnet}, {"ec2", "nat-tester"}});
    writeFileAtomic(root() + "/tests_in.json", instances.dump(2));
    config["test"] = {{"enable_test", o.enable_test},
                      {"input_test_config", root() + "/tests_in.json"},
                      {"output_test_config", root() + "/tests_out.json"}};
    config_ = config;
    writeConfig();
    writeFileAtomic(root() + "/span.yaml", kReplaceSpanRatingTable);
  }
  void writeConfig() { yaml_ = testing::writeConfig(root() + "/mode.yaml", config_); }

  const std::string& root() const { return dir_.path(); }
  // One line per run of the stand-in test suite.
  std::string marker() const { return root() + "/suite_runs"; }
  size_t suiteRuns() const {
    if (!pathExists(marker())) return 0;
    const std::string runs = readFile(marker());
    return static_cast<size_t>(std::count(runs.begin(), runs.end(), '\n'));
  }
  std::string folder() const { return sceneVpcFolder(scene_, root()); }
  std::map<std::string, std::string> env() {
    auto e = controllerEnvironment(controller_);
    e["PYTHONPATH"] = std::string(TM_SOURCE_DIR) + "/tests/emulators";
    e["TRELMARK_FAKE_SUITE_RESULT"] = suiteResult_;
    e["TRELMARK_FAKE_SUITE_MARKER"] = marker();
    e["TRELMARK_FAKE_SUITE_FAIL_AT"] = failAt_;
    return e;
  }
  ProgramRun run(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"--yaml_file", yaml_, "--span_rating_table", root() + "/span.yaml"};
    args.insert(args.end(), extra.begin(), extra.end());
    return runProgram(kTrelmarkBinary, args, root(), env());
  }
  std::vector<std::string> logPaths() const { return {root() + "/out/log/trelmark.log", folder() + "/trelmark.log"}; }
  std::string logs() const { return logsSince({}); }
  // How far each log has grown, and what the logs gained since.
  std::vector<size_t> logMark() const {
    std::vector<size_t> out;
    for (const auto& path : logPaths()) out.push_back(pathExists(path) ? readFile(path).size() : 0);
    return out;
  }
  std::string logsSince(const std::vector<size_t>& mark) const {
    std::string text;
    const auto paths = logPaths();
    for (size_t i = 0; i < paths.size(); ++i)
      if (pathExists(paths[i])) text += readFile(paths[i]).substr(i < mark.size() ? mark[i] : 0);
    return text;
  }

  // The scene VPC's available NAT gateways, by id.
  std::set<std::string> standingNatGateways() const {
    const Json filters =
        Json::array({{{"Name", "vpc-id"}, {"Values", {scene_.vpc}}}, {{"Name", "state"}, {"Values", {"available"}}}});
    std::set<std::string> out;
    for (const auto& g : motoClient("ec2")->paginate("DescribeNatGateways", {{"Filter", filters}}, "NatGateways"))
      out.insert(g["NatGatewayId"].get<std::string>());
    return out;
  }
  // The operator's NAT gateway on scene NAT gateway i's subnet and address
  // (gone by then); with `moveRoutes`, every route that names the old one
  // moved onto it. Returns its id.
  std::string putInPlace(size_t i, bool moveRoutes = false) {
    const auto ec2 = motoClient("ec2");
    const std::string now =
        ec2->call("CreateNatGateway", {{"SubnetId", scene_.nats.at(i).subnet}, {"AllocationId", scene_.nats[i].allocation}})
            .at("NatGateway")
            .at("NatGatewayId");
    if (!moveRoutes) return now;
    const Json filters = Json::array({{{"Name", "vpc-id"}, {"Values", {scene_.vpc}}}});
    for (const auto& t : ec2->paginate("DescribeRouteTables", {{"Filters", filters}}, "RouteTables"))
      for (const auto& r : t["Routes"])
        if (r.value("NatGatewayId", "") == scene_.nats[i].id)
          ec2->call("ReplaceRoute", {{"RouteTableId", t["RouteTableId"]},
                                     {"DestinationCidrBlock", r["DestinationCidrBlock"]},
                                     {"NatGatewayId", now}});
    return now;
  }
  // The "**Error**" lines of `text` as the real command says them: a dry
  // run's marks (" (dry run)", the " --dry_run" of the command it names)
  // set aside.
  static std::set<std::string> errorLines(const std::string& text) {
    std::set<std::string> out;
    size_t begin = 0;
    while (begin < text.size()) {
      const size_t end = std::min(text.find('\n', begin), text.size());
      std::string line = text.substr(begin, end - begin);
      begin = end + 1;
      if (line.find("**Error**") == std::string::npos) continue;
      for (const std::string mark : {" (dry run)", " --dry_run"})
        for (size_t at = line.find(mark); at != std::string::npos; at = line.find(mark, at))
          line.erase(at, mark.size());
      out.insert(line.substr(line.find("**Error**")));
    }
    return out;
  }
  // `command`'s dry run, then `command` (by `runner`, run() when not given):
  // the dry run changes nothing, ends with the command's status, and says no
  // error line the command does not. The command's run.
  ProgramRun dryRunBeside(const std::vector<std::string>& command,
                          const std::function<ProgramRun(const std::vector<std::string>&)>& runner = {}) {
    const auto go = [&](const std::vector<std::string>& args) { return runner ? runner(args) : run(args); };
    const auto state = [&] { return Json{{"aws", awsState(scene_)}, {"controller", controllerState(controller_)}}; };
    const Json before = state();
    std::vector<std::string> dryCommand = command;
    dryCommand.push_back("--dry_run");
    const ProgramRun dry = go(dryCommand);
    EXPECT_EQ(state(), before) << "the dry run changes nothing";
    const ProgramRun real = go(command);
    EXPECT_EQ(dry.status, real.status) << "dry run:\n" << dry.out << dry.err << "\ncommand:\n" << real.out << real.err;
    const std::set<std::string> said = errorLines(real.out + real.err);
    for (const auto& line : errorLines(dry.out + dry.err))
      EXPECT_TRUE(said.count(line)) << "the dry run says\n  " << line << "\nwhich the command does not:\n"
                                    << real.out << real.err;
    return real;
  }
  // The line of `text` that holds `part`; "" when none does.
  static std::string lineWith(const std::string& text, const std::string& part) {
    const size_t at = text.find(part);
    if (at == std::string::npos) return "";
    const size_t begin = text.rfind('\n', at) + 1;
    return text.substr(begin, text.find('\n', at) - begin);
  }

  // "<kind>" per undo record, "*" before the ones that open a unit.
  std::vector<std::string> history() const {
    std::vector<std::string> out;
    const std::string path = folder() + "/" + MementoHistory::FILE_NAME;
    if (!pathExists(path)) {
      ADD_FAILURE() << "no " << path;
      return out;
    }
    const Json stored = Json::parse(readFile(path));
    for (const auto& r : stored.at("mementos"))
      out.push_back((r["MarkBegin"].get<bool>() ? "*" : "") + r["kind"].get<std::string>());
    return out;
  }
  std::map<std::string, EmuGateway> gateways() {
    std::map<std::string, EmuGateway> out;
    for (const auto& g : controller_.gateways()) out[g.name] = g;
    return out;
  }
  std::multiset<std::string> gatewayIps() {
    std::multiset<std::string> out;
    for (const auto& g : controller_.gateways()) out.insert(g.public_ip);
    return out;
  }
  std::multiset<std::string> natIps(size_t from = 0) const {
    std::multiset<std::string> out;
    for (size_t i = from; i < scene_.nats.size(); ++i) out.insert(scene_.nats[i].ip);
    return out;
  }
  // The i-th NAT-gateway record in the order sizing gave, as discovered.
  Json record(size_t i) const {
    CommandHistory::init(folder(), scene_.vpc, "v2");
    const Json records = CommandHistory::get_discovered_exitgates();
    return i < records.size() ? records[i] : Json();
  }
  Json firstRecord() const { return record(0); }
  // The name the AWS state gives the NAT gateway of a record.
  std::string natName(const Json& r) const {
    for (const auto& nat : scene_.nats)
      if (nat.ip == r.value("eip", ""))
        return "nat@" + scene_.names.at(nat.subnet) + "/" + scene_.names.at(nat.allocation);
    return "?";
  }

  std::string mode_;
  TempDir dir_, certs_;
  ControllerProcess controller_;
  Scene scene_;
  SceneSpec spec_;
  Json config_;
  std::string yaml_, failAt_, suiteResult_ = "pass";
};

}  // namespace trelmark::testing
