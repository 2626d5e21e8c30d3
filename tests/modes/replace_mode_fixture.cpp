// The fixture's bodies, compiled once rather than in each replace-mode test.
#include "modes/replace_mode_fixture.h"

namespace trelmark::testing {

// The history is opened for `folder` and `mode` before any append, and the spoke record goes in
// before the SNAT record, which names that spoke by its gw_name "spoke".
void recordSpokeWithSnat(const std::string& folder, const std::string& mode, const std::string& ip) {
  MementoHistory::init(folder, mode);
  const Json spokeInfo = {{"gw_private_ip", "10.20.0.10"},
                          {"gw_name", "spoke"},
                          {"gw_public_ip", ip},
                          {"gw_subnet_id", "subnet-x"},
                          {"gw_subnet_cidr", "10.20.0.0/24"}};
  MementoHistory::append(std::make_shared<HsSpokeCreateMemento>(spokeInfo), true);
  MementoHistory::append(std::make_shared<SnatEnableMemento>("spoke"));
}

// reset() runs first so that the new scene is built on an emptied peer and controller, and
// configure() then writes the configuration from that new scene.
void ReplaceModeTest::seed(const SceneSpec& spec, const ReplaceModeOptions& o) {
  reset();
  scene_ = buildScene(spec);
  configure(o);
}

void ReplaceModeTest::reset() {
  MotoServer::instance().reset();
  controller_.reset();
  // Gateways hold the Elastic IPs they are deployed on, as on AWS.
  controller_.holdAddressesIn(MotoServer::instance().endpoint());
  clearRunFolders(root());
  // The marker is removed so that suiteRuns() counts only the runs made after this reset.
  std::filesystem::remove(marker());
}

void ReplaceModeTest::configure(const ReplaceModeOptions& o) {
  // An empty o.mode falls back to the fixture's own mode_.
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
  // run() passes this file as --span_rating_table, so it has to exist before the first run.
  writeFileAtomic(root() + "/span.yaml", kReplaceSpanRatingTable);
}

size_t ReplaceModeTest::suiteRuns() const {
  if (!pathExists(marker())) return 0;
  const std::string runs = readFile(marker());
  // Only newline characters are counted: "a\nb\n" gives 2, and a last line without a newline is
  // not counted.
  return static_cast<size_t>(std::count(runs.begin(), runs.end(), '\n'));
}

ProgramRun ReplaceModeTest::run(std::vector<std::string> extra) {
  // The caller's extra flags come after the fixed ones.
  std::vector<std::string> args{"--yaml_file", yaml_, "--span_rating_table", root() + "/span.yaml"};
  args.insert(args.end(), extra.begin(), extra.end());
  return runProgram(kTrelmarkBinary, args, root(), env());
}

std::vector<size_t> ReplaceModeTest::logMark() const {
  std::vector<size_t> out;
  // A log that does not exist yet is marked as size 0.
  for (const auto& path : logPaths()) out.push_back(pathExists(path) ? readFile(path).size() : 0);
  return out;
}

std::string ReplaceModeTest::logsSince(const std::vector<size_t>& mark) const {
  std::string text;
  const auto paths = logPaths();
  for (size_t i = 0; i < paths.size(); ++i)
    if (pathExists(paths[i])) text += readFile(paths[i]).substr(i < mark.size() ? mark[i] : 0);
  return text;
}

std::set<std::string> ReplaceModeTest::standingNatGateways() const {
  const Json filters =
      Json::array({{{"Name", "vpc-id"}, {"Values", {scene_.vpc}}}, {{"Name", "state"}, {"Values", {"available"}}}});
  std::set<std::string> out;
  for (const auto& g : motoClient("ec2")->paginate("DescribeNatGateways", {{"Filter", filters}}, "NatGateways"))
    out.insert(g["NatGatewayId"].get<std::string>());
  return out;
}

std::string ReplaceModeTest::putInPlace(size_t i, bool moveRoutes) {
  const auto ec2 = motoClient("ec2");
  // The new NAT gateway reuses the old one's subnet and allocation, so the old one must be gone
  // first, as the header states.
  const std::string now = ec2->call("CreateNatGateway", {{"SubnetId", scene_.nats.at(i).subnet},
                                                         {"AllocationId", scene_.nats[i].allocation}})
                              .at("NatGateway")
                              .at("NatGatewayId");
  if (!moveRoutes) return now;
  const Json filters = Json::array({{{"Name", "vpc-id"}, {"Values", {scene_.vpc}}}});
  // Every route table of the VPC is scanned, and every route naming the old id is repointed at the
  // new one.
  for (const auto& t : ec2->paginate("DescribeRouteTables", {{"Filters", filters}}, "RouteTables"))
    for (const auto& r : t["Routes"])
      if (r.value("NatGatewayId", "") == scene_.nats[i].id)
        ec2->call("ReplaceRoute", {{"RouteTableId", t["RouteTableId"]},
                                   {"DestinationCidrBlock", r["DestinationCidrBlock"]},
                                   {"NatGatewayId", now}});
  return now;
}

std::set<std::string> ReplaceModeTest::errorLines(const std::string& text) {
  std::set<std::string> out;
  size_t begin = 0;
  while (begin < text.size()) {
    // When there is no further newline, find returns npos and min clamps it to the text size, so
    // the last line is still read.
    const size_t end = std::min(text.find('\n', begin), text.size());
    std::string line = text.substr(begin, end - begin);
    begin = end + 1;
    if (line.find("**Error**") == std::string::npos) continue;
    for (const std::string mark : {" (dry run)", " --dry_run"})
      for (size_t at = line.find(mark); at != std::string::npos; at = line.find(mark, at)) line.erase(at, mark.size());
    // The prefix before "**Error**" is dropped: "  **Error** x (dry run)" becomes "**Error** x".
    out.insert(line.substr(line.find("**Error**")));
  }
  return out;
}

ProgramRun ReplaceModeTest::dryRunBeside(const std::vector<std::string>& command,
                                         const std::function<ProgramRun(const std::vector<std::string>&)>& runner) {
  // An empty runner falls back to run().
  const auto go = [&](const std::vector<std::string>& args) { return runner ? runner(args) : run(args); };
  const auto state = [&] { return Json{{"aws", awsState(scene_)}, {"controller", controllerState(controller_)}}; };
  const Json before = state();
  std::vector<std::string> dryCommand = command;
  dryCommand.push_back("--dry_run");
  const ProgramRun dry = go(dryCommand);
  // The state is captured before the dry run and compared after it, and only then does the real
  // command run.
  EXPECT_EQ(state(), before) << "the dry run changes nothing";
  const ProgramRun real = go(command);
  EXPECT_EQ(dry.status, real.status) << "dry run:\n" << dry.out << dry.err << "\ncommand:\n" << real.out << real.err;
  const std::set<std::string> said = errorLines(real.out + real.err);
  // The dry run's error lines must be a subset of the real command's, while the real command may
  // say more.
  for (const auto& line : errorLines(dry.out + dry.err))
    EXPECT_TRUE(said.count(line)) << "the dry run says\n  " << line << "\nwhich the command does not:\n"
                                  << real.out << real.err;
  return real;
}

std::string ReplaceModeTest::lineWith(const std::string& text, const std::string& part) {
  const size_t at = text.find(part);
  if (at == std::string::npos) return "";
  // With no newline before `at`, rfind returns npos, and npos + 1 wraps to 0, the start of the
  // text.
  const size_t begin = text.rfind('\n', at) + 1;
  return text.substr(begin, text.find('\n', at) - begin);
}

std::vector<std::string> ReplaceModeTest::history() const {
  std::vector<std::string> out;
  const std::string path = folder() + "/" + MementoHistory::FILE_NAME;
  if (!pathExists(path)) {
    // A missing history file is recorded as a test failure, and an empty list is returned.
    ADD_FAILURE() << "no " << path;
    return out;
  }
  const Json stored = Json::parse(readFile(path));
  for (const auto& r : stored.at("mementos"))
    out.push_back((r["MarkBegin"].get<bool>() ? "*" : "") + r["kind"].get<std::string>());
  return out;
}

std::map<std::string, EmuGateway> ReplaceModeTest::gateways() {
  std::map<std::string, EmuGateway> out;
  // Gateways are keyed by name, so a later gateway with the same name replaces an earlier one.
  for (const auto& g : controller_.gateways()) out[g.name] = g;
  return out;
}

std::multiset<std::string> ReplaceModeTest::gatewayIps() {
  std::multiset<std::string> out;
  // A multiset keeps duplicates, so two gateways on one address are both counted.
  for (const auto& g : controller_.gateways()) out.insert(g.public_ip);
  return out;
}

std::multiset<std::string> ReplaceModeTest::natIps(size_t from) const {
  std::multiset<std::string> out;
  // The NAT gateways before index `from` are skipped.
  for (size_t i = from; i < scene_.nats.size(); ++i) out.insert(scene_.nats[i].ip);
  return out;
}

Json ReplaceModeTest::record(size_t i) const {
  CommandHistory::init(folder(), scene_.vpc, "v2");
  // An index past the records returns a null Json.
  const Json records = CommandHistory::get_discovered_exitgates();
  return i < records.size() ? records[i] : Json();
}

std::string ReplaceModeTest::natName(const Json& r) const {
  for (const auto& nat : scene_.nats)
    if (nat.ip == r.value("eip", ""))
      return "nat@" + scene_.names.at(nat.subnet) + "/" + scene_.names.at(nat.allocation);
  return "?";
}

}  // namespace trelmark::testing
