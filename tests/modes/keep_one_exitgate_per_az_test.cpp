// The keep-one-per-AZ mode through the built trelmark program against the
// AWS test peer and the test controller: the routes of each zone's further
// NAT gateways on the zone's first one, the merged record and its sizing,
// resume after a stop, revert, and the records of other modes left alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "emulators/controller_process.h"
#include "modes/mode_run.h"
#include "modes/scene.h"
#include "package/files.h"
#include "package/json_text.h"
#include "support/moto.h"
#include "support/test_support.h"

namespace trelmark {
namespace {

using testing::ProgramRun;
using testing::SceneSpec;

const std::string kMode = "keep_one_exitgate_per_az";
const std::string kPassword = "test-controller-password";

// Hundredths, as the sizing rounds.
double round2(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return std::strtod(buf, nullptr);
}

// The busiest-day rate of a scene NAT gateway with `bytes` on its busiest day.
double measured(double bytes) { return round2(8 * bytes / 86400); }

class KeepOnePerAz : public ::testing::Test {
 protected:
  KeepOnePerAz() : controller_(std::string(TM_BINARY_DIR) + "/test_controller", certs_.path()) {}

  void seed(const SceneSpec& spec) {
    testing::MotoServer::instance().reset();
    controller_.reset();
    // Gateways hold the Elastic IPs they are deployed on, as on AWS.
    controller_.holdAddressesIn(testing::MotoServer::instance().endpoint());
    testing::clearRunFolders(root());
    scene_ = testing::buildScene(spec);
    Json config = testing::sceneConfig(scene_, root(), kMode);
    config["controller"]["controller_ip"] = controller_.address();
    yaml_ = testing::writeConfig(root() + "/mode.yaml", config);
  }
  const std::string& root() const { return dir_.path(); }
  std::string folder() const { return testing::sceneVpcFolder(scene_, root()); }
  std::string preMerge() const { return folder() + "/pre_merge"; }
  ProgramRun run(std::vector<std::string> extra = {}) {
    std::map<std::string, std::string> env = testing::peerEnvironment();
    env["TRELMARK_CONTROLLER_CA_BUNDLE"] = controller_.certs().caCert;
    env["TRELMARK_TEST_CONTROLLER_PASSWORD"] = kPassword;
    std::vector<std::string> args{"--yaml_file", yaml_};
    args.insert(args.end(), extra.begin(), extra.end());
    return testing::runProgram(testing::kTrelmarkBinary, args, root(), env);
  }
  std::string output(const ProgramRun& r) const {
    const std::string path = root() + "/out/log/trelmark.log";
    return r.out + r.err + (pathExists(path) ? readFile(path) : "");
  }
  static Json commands(const std::string& dir) {
    const std::string path = dir + "/history.json";
    return pathExists(path) ? Json::parse(readFile(path))["commands"] : Json::array();
  }
  static std::vector<std::string> mementos(const std::string& dir) {
    std::vector<std::string> out;
    const std::string path = dir + "/memento.json";
    if (!pathExists(path)) return out;
    const Json history = Json::parse(readFile(path));
    for (const auto& m : history["mementos"])
      out.push_back(m["kind"].get<std::string>() + (m["MarkBegin"].get<bool>() ? "*" : ""));
    return out;
  }
  std::map<std::string, std::set<std::string>> natRoutes() const { return testing::natRoutes(scene_); }
  std::string natId(size_t i) const { return scene_.nats.at(i).id; }
  // The id of the route table with this Name tag.
  std::string tableNamed(const std::string& name) const {
    const Json byName = Json::array({{{"Name", "tag:Name"}, {"Values", {name}}},
                                     {{"Name", "vpc-id"}, {"Values", {scene_.vpc}}}});
    const Json tables =
        testing::motoClient("ec2")->paginate("DescribeRouteTables", {{"Filters", byName}}, "RouteTables");
    return tables.at(0)["RouteTableId"];
  }
  // A refused run: its line, its last line, status 1, and nothing written
  // (no change in AWS, no record or backup in the folder, no S3 object).
  void expectRefused(const std::string& line) {
    auto& moto = testing::MotoServer::instance();
    moto.interruptAt(0, "refuse");  // only counts
    ProgramRun r = run();
    EXPECT_EQ(r.status, 1) << output(r);
    EXPECT_NE(output(r).find(line), std::string::npos) << output(r);
    EXPECT_EQ(testing::lastLine(r.out).rfind("run failed for " + scene_.vpc + ": 0 steps done in this run, 0 recorded in ", 0),
              0u)
        << r.out;
    for (const Json read = moto.changes(); const auto& op : read["operations"])
      EXPECT_NE(op.get<std::string>().find("Object"), std::string::npos) << op;  // the lock's only
    EXPECT_FALSE(pathExists(preMerge()));
    EXPECT_FALSE(pathExists(folder() + "/history.json"));
    EXPECT_TRUE(testing::backupKeys(scene_).empty()) << ::testing::PrintToString(testing::backupKeys(scene_));
  }

  // The S3 copy of the per-VPC log.
  std::string bucketLog() const {
    const std::string path = dir_.file("bucket-log");
    testing::sceneClient(scene_, "s3")
        ->getObjectToFile(scene_.bucket, "exitgate-backup/" + scene_.account + "/" + scene_.vpc + "/trelmark.log", path);
    return readFile(path);
  }

  testing::TempDir dir_, certs_;
  testing::ControllerProcess controller_;
  testing::Scene scene_;
  std::string yaml_;
};

TEST_F(KeepOnePerAz, MergesTwoZonesSizesTheMergedSetResumesAndReverts) {
  // Zone a: nat0, nat1; zone b: nat2, nat3, nat4. Traffic large enough that
  // the survivors alone would get the smallest size.
  const std::vector<double> traffic{2e12, 2e12, 1e12, 1e12, 1e12};
  seed(testing::zoned(traffic, {0, 0, 1, 1, 1}));
  const Json original = testing::awsStateWithoutTags(scene_);
  const auto originalRoutes = natRoutes();

  // Stopped at the first route change of nat4's move, after the two moves
  // of nat1 and nat3 (two routes each: every table has two NAT routes).
  const std::string permission = "is not authorized to perform: ec2:ReplaceRoute";
  testing::MotoServer::instance().injectReply(
      "ReplaceRoute", 403,
      "<Response><Errors><Error><Code>UnauthorizedOperation</Code><Message>You are not authorized to perform this "
      "operation. User: arn:aws:iam::123456789012:user/migrator " +
          permission + "</Message></Error></Errors><RequestID>r</RequestID></Response>",
      1, 4);
  testing::MotoServer::instance().interruptAt(0, "refuse");
  ProgramRun stopped = run();
  EXPECT_NE(stopped.status, 0) << output(stopped);
  // The failure path uploads the folder after the refused change.
  Json changed = testing::MotoServer::instance().changes()["operations"];
  ASSERT_FALSE(changed.empty());
  EXPECT_EQ(changed.back(), "DeleteObject") << changed.dump();  // the S3 lock, last of all
  EXPECT_NE(std::find(changed.begin(), changed.end(), "PutObject"), changed.end()) << changed.dump();
  // The refused replacement fails the move's step, named as AWS gave it in
  // the console and the log; no creation is tried on a route that is there.
  EXPECT_NE(output(stopped).find("not moved to"), std::string::npos) << output(stopped);
  const std::string refusal = "An error occurred (UnauthorizedOperation) when calling the ReplaceRoute operation: ";
  EXPECT_NE(output(stopped).find(refusal), std::string::npos) << output(stopped);
  EXPECT_NE(output(stopped).find(permission), std::string::npos) << output(stopped);
  EXPECT_NE(readFile(root() + "/out/log/trelmark.log").find(refusal), std::string::npos);
  EXPECT_EQ(output(stopped).find("RouteAlreadyExists"), std::string::npos) << output(stopped);
  EXPECT_EQ(std::find(changed.begin(), changed.end(), "CreateRoute"), changed.end()) << changed.dump();
  testing::MotoServer::instance().interruptAt(0, "refuse");
  const std::vector<std::string> walk{"SnapshotRTOnlyMemento*", "ExitGateTrafficMemento", "SnapshotRTOnlyMemento*",
                                      "ExitGateTrafficMemento"};
  EXPECT_EQ(mementos(preMerge()), walk);
  EXPECT_TRUE(commands(folder()).empty());

  ProgramRun resumed = run();
  ASSERT_EQ(resumed.status, 0) << output(resumed);
  auto fullWalk = walk;
  fullWalk.push_back("ExitGateTrafficMemento");
  EXPECT_EQ(mementos(preMerge()), fullWalk);
  // Only nat4's route left on it moved: the recorded steps were not
  // repeated, and the route the stopped move had moved is in place.
  const auto ops = testing::MotoServer::instance().changes()["operations"].get<std::vector<std::string>>();
  EXPECT_EQ(std::count(ops.begin(), ops.end(), "ReplaceRoute"), 1) << ::testing::PrintToString(ops);
  EXPECT_NE(output(resumed).find(" is already in place"), std::string::npos) << output(resumed);
  for (size_t further : {1, 3, 4})
    EXPECT_NE(output(resumed).find("- Add " + natId(further) + " bps 0.0 to " + natId(further == 1 ? 0 : 2)),
              std::string::npos)
        << output(resumed);

  // Every NAT gateway stays; the further ones carry no route any more.
  EXPECT_EQ(testing::awsState(scene_)["nat_gateways"], original["nat_gateways"]);
  const auto routes = natRoutes();
  for (const char* t : {"private0", "private1"}) EXPECT_EQ(routes.at(t), std::set<std::string>{natId(0)}) << t;
  for (const char* t : {"private2", "private3", "private4"})
    EXPECT_EQ(routes.at(t), std::set<std::string>{natId(2)}) << t;

  // The merged record: one per zone, sized with the traffic of the whole
  // zone, head-room rules applied to the sums, marked as this mode's.
  const Json merged = commands(folder());
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(merged[0]["recorded_by"], kMode);
  const Json& records = merged[0]["records"];
  ASSERT_EQ(records.size(), 2u);
  const double zoneA = round2(measured(traffic[0]) + measured(traffic[1]));
  const double zoneB = round2(measured(traffic[2]) + measured(traffic[3]) + measured(traffic[4]));
  const double sized = round2(round2(zoneA + zoneB) * 1.2);
  std::set<std::string> survivors;
  for (const auto& r : records) {
    survivors.insert(r["nat_gw_id"].get<std::string>());
    EXPECT_DOUBLE_EQ(r["bps"].get<double>(), sized) << r.dump();
    EXPECT_EQ(r["size"], "c5.large") << r.dump();
  }
  EXPECT_EQ(survivors, (std::set<std::string>{natId(0), natId(2)}));
  EXPECT_EQ(commands(preMerge())[0]["records"].size(), 5u);
  EXPECT_TRUE(isDirectory(preMerge() + "/rt/us-east-1a"));
  EXPECT_TRUE(isDirectory(preMerge() + "/rt/us-east-1b"));
  const auto keys = testing::backupKeys(scene_);
  EXPECT_NE(std::find(keys.begin(), keys.end(), "exitgate-backup/123456789012/vpc/history.json"), keys.end())
      << ::testing::PrintToString(keys);

  // A rerun after the merge changes nothing.
  testing::MotoServer::instance().interruptAt(0, "refuse");
  ASSERT_EQ(run().status, 0);
  for (const Json read = testing::MotoServer::instance().changes(); const auto& op : read["operations"])
    EXPECT_EQ(op.get<std::string>().rfind("ReplaceRoute", 0), std::string::npos);

  const std::string mainLog = root() + "/out/log/trelmark.log";
  const size_t logged = readFile(mainLog).size();
  ProgramRun back = run({"--revert"});
  ASSERT_EQ(back.status, 0) << output(back);
  EXPECT_EQ(testing::awsStateWithoutTags(scene_), original);
  EXPECT_EQ(natRoutes(), originalRoutes);
  // Each route goes back from the zone's first NAT gateway, where the table
  // just read has it, never "from nat-X to nat-X".
  const std::string revertLog = readFile(mainLog).substr(logged);
  for (size_t further : {1, 3, 4}) {
    const std::string first = natId(further == 1 ? 0 : 2), moved = natId(further);
    EXPECT_NE(revertLog.find(" to " + first + "\" to \"0.0.0.0/0 to " + moved + "\" in "), std::string::npos)
        << revertLog;
    EXPECT_EQ(revertLog.find(" to " + moved + "\" to \"0.0.0.0/0 to " + moved + "\""), std::string::npos) << revertLog;
  }
  EXPECT_TRUE(commands(folder()).empty());
  EXPECT_TRUE(mementos(preMerge()).empty());
  EXPECT_FALSE(pathExists(preMerge() + "/rt/us-east-1a"));
  EXPECT_FALSE(pathExists(preMerge() + "/rt/us-east-1b"));
  EXPECT_EQ(commands(preMerge())[0]["records"].size(), 5u);
  const auto keysAfter = testing::backupKeys(scene_);
  for (const auto& k : keysAfter) EXPECT_EQ(k.find("/rt/us-east-1"), std::string::npos) << k;

  // After a revert the merge runs again from the first discovery.
  ProgramRun again = run();
  ASSERT_EQ(again.status, 0) << output(again);
  EXPECT_EQ(mementos(preMerge()), fullWalk);
  EXPECT_EQ(natRoutes(), routes);
}

// --cleanup deletes NAT gateways, which nothing brings back: on a VPC the
// mode never ran on, and after its revert, it is refused with status 1 and
// the way on, every NAT gateway standing; after a finished run it deletes
// the merged-away one, keeps one per zone, and ends 0.
TEST_F(KeepOnePerAz, CleanupDeletesTheNatGatewaysOnlyAfterAFinishedRun) {
  seed(testing::zoned({1e9, 2e9, 3e9}, {0, 0, 1}));
  const Json nats = testing::awsState(scene_)["nat_gateways"];
  const auto expectRefusedCleanup = [&](const char* when) {
    SCOPED_TRACE(when);
    const ProgramRun r = run({"--cleanup"});
    EXPECT_EQ(r.status, 1) << output(r);
    EXPECT_NE(r.err.find("**Error** " + folder() + " records no finished run of " + kMode + " on " + scene_.vpc),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("run the mode first (trelmark --yaml_file " + yaml_ +
                         "), or, where it ran elsewhere, fetch its folder with trelmark --yaml_file " + yaml_ +
                         " --s3_download_only first"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(testing::awsState(scene_)["nat_gateways"], nats);
  };
  expectRefusedCleanup("on a fresh VPC");
  ASSERT_EQ(run().status, 0);
  ASSERT_EQ(run({"--revert"}).status, 0);
  expectRefusedCleanup("after the revert");

  ASSERT_EQ(run().status, 0);
  const ProgramRun cleaned = run({"--cleanup"});
  EXPECT_EQ(cleaned.status, 0) << output(cleaned);
  EXPECT_EQ(testing::awsState(scene_)["nat_gateways"].size(), 2u) << testing::awsState(scene_)["nat_gateways"];
}

// A discovery that another mode recorded in the VPC folder is neither taken
// for a finished merge nor removed by a revert.
// A private NAT gateway in zone a beside nat0 and nat1, carrying a partner
// range in every table: it is none of the zone's NAT gateways. The merge
// moves nat1's routes to nat0 only, and the partner range stays on the
// private gateway through the run and the revert.
TEST_F(KeepOnePerAz, APrivateNatGatewayIsNeverMergedAndItsRoutesStay) {
  seed(testing::zoned({2e9, 1e9, 3e9}, {0, 0, 1}));
  const std::string privateNat = testing::addPrivateNat(scene_, "100.64.0.0/10", "10.20.60.0/24");
  const auto partner = testing::routesTo(scene_, "100.64.0.0/10");
  ASSERT_EQ(partner.size(), 3u);
  const Json original = testing::awsStateWithoutTags(scene_);

  ProgramRun r = run();
  ASSERT_EQ(r.status, 0) << output(r);
  EXPECT_NE(output(r).find("  private NAT gateway " + privateNat + " left as it is"), std::string::npos) << output(r);
  EXPECT_EQ(testing::routesTo(scene_, "100.64.0.0/10"), partner);
  // Zone a merged onto one of its public NAT gateways.
  const auto quadZero = testing::routesTo(scene_, "0.0.0.0/0");
  EXPECT_EQ(quadZero.at("private0"), quadZero.at("private1"));
  EXPECT_TRUE(quadZero.at("private0") == natId(0) || quadZero.at("private0") == natId(1)) << quadZero.at("private0");
  EXPECT_EQ(quadZero.at("private2"), natId(2));

  ProgramRun back = run({"--revert"});
  ASSERT_EQ(back.status, 0) << output(back);
  EXPECT_EQ(testing::awsStateWithoutTags(scene_), original);
}

TEST_F(KeepOnePerAz, LeavesTheDiscoveryRecordOfAnotherModeAlone) {
  seed(testing::zoned({1e9, 2e9, 3e9}, {0, 0, 1}));
  const auto originalRoutes = natRoutes();
  const Json record = {{"nat_gw_id", natId(1)},
                       {"subnet_id", scene_.nats[1].subnet},
                       {"eip", scene_.nats[1].ip},
                       {"subnet_cidr", "10.20.1.0/24"},
                       {"size", "t3.small"},
                       {"initial_size", "t3.small"},
                       {"bps", 1.0},
                       {"az", "us-east-1a"},
                       {"target_spoke", nullptr}};
  const std::string foreign =
      dumpJson(Json{{"vpc_id", scene_.vpc},
                    {"version", "v2"},
                    {"commands", Json::array({{{"command", "discover_exitgate"}, {"records", {record}}}})}},
               2);
  makeDirs(folder());
  writeFileAtomic(folder() + "/history.json", foreign);

  ProgramRun refused = run();
  EXPECT_EQ(refused.status, 1) << output(refused);
  EXPECT_NE(output(refused).find("holds the NAT gateways another mode recorded"), std::string::npos) << output(refused);
  EXPECT_EQ(natRoutes(), originalRoutes);
  EXPECT_EQ(readFile(folder() + "/history.json"), foreign);

  // Merged, then another mode records its discovery over the merged one.
  // The refused run's upload after its own discovery record mirrored the
  // folder as it stood: the other mode's record leaves the copy too.
  std::filesystem::remove(folder() + "/history.json");
  testing::sceneClient(scene_, "s3")->call(
      "DeleteObject", {{"Bucket", scene_.bucket},
                       {"Key", "exitgate-backup/" + scene_.account + "/" + scene_.vpc + "/history.json"}});
  ProgramRun merged = run();
  ASSERT_EQ(merged.status, 0) << output(merged);
  ASSERT_NE(natRoutes(), originalRoutes);
  writeFileAtomic(folder() + "/history.json", foreign);
  ProgramRun back = run({"--revert"});
  ASSERT_EQ(back.status, 0) << output(back);
  EXPECT_EQ(natRoutes(), originalRoutes);
  EXPECT_EQ(readFile(folder() + "/history.json"), foreign);
  EXPECT_NE(output(back).find("left in place"), std::string::npos) << output(back);
}

// Two NAT gateways of a zone in one subnet: each record keeps its own NAT
// gateway (found by its address), and the further one's routes move.
TEST_F(KeepOnePerAz, NatGatewaysSharingASubnetAreToldApartByTheirAddress) {
  SceneSpec spec = testing::zoned({1e9, 2e9, 3e9}, {0, 0, 1});
  spec.sharedSubnet = true;
  seed(spec);
  ProgramRun r = run();
  ASSERT_EQ(r.status, 0) << output(r);
  const Json discovered = commands(preMerge())[0]["records"];
  ASSERT_EQ(discovered.size(), 3u);
  const std::string first = discovered[0]["nat_gw_id"];
  ASSERT_TRUE(first == natId(0) || first == natId(1)) << discovered.dump();
  const auto routes = natRoutes();
  for (const char* t : {"private0", "private1"}) EXPECT_EQ(routes.at(t), std::set<std::string>{first}) << t;
  EXPECT_EQ(routes.at("private2"), std::set<std::string>{natId(2)});

  ProgramRun back = run({"--revert"});
  ASSERT_EQ(back.status, 0) << output(back);
  for (size_t i : {0, 1, 2})
    EXPECT_EQ(natRoutes().at("private" + std::to_string(i)), std::set<std::string>{natId(i)}) << i;
}

// A revert with nothing recorded and a rerun after a finished run say so and
// end with status 0; a VPC id that EC2 does not know is named as not found
// for a run and a revert.
TEST_F(KeepOnePerAz, NothingToDoAndAnUnknownVpcAreToldApart) {
  seed(testing::zoned({1e9, 2e9, 3e9}, {0, 0, 1}));
  ProgramRun nothing = run({"--revert"});
  ASSERT_EQ(nothing.status, 0) << output(nothing);
  EXPECT_NE(nothing.out.find("nothing to revert for " + scene_.vpc + ": no recorded step\n"), std::string::npos)
      << nothing.out;
  // A rerun after a finished run says there is nothing left to do.
  const std::string nothingLeft = "nothing left to do for " + scene_.vpc + ": every step is recorded\n";
  ProgramRun first = run();
  ASSERT_EQ(first.status, 0) << output(first);
  EXPECT_EQ(first.out.find(nothingLeft), std::string::npos) << first.out;
  const Json aws = testing::awsState(scene_);
  ProgramRun again = run();
  ASSERT_EQ(again.status, 0) << output(again);
  EXPECT_NE(again.out.find(nothingLeft), std::string::npos) << again.out;
  EXPECT_EQ(testing::awsState(scene_), aws);

  testing::expectUnknownVpcForRunAndRevert([&](std::vector<std::string> extra) { return run(std::move(extra)); },
                                            yaml_);
  EXPECT_EQ(testing::awsState(scene_), aws);
}

// Every zone has one NAT gateway: no route moves, the merged record is
// written for the later modes, and the run's last line says why no step ran.
// Its revert has nothing to undo and says so, and takes the merged record
// (its own) out of the folder and the S3 copy; the first discovery stays.
TEST_F(KeepOnePerAz, NothingToMergeIsSaidAndItsRevertRemovesTheMergedRecord) {
  seed(testing::zoned({1e9, 2e9}, {0, 1}));
  const auto originalRoutes = natRoutes();
  ProgramRun r = run();
  ASSERT_EQ(r.status, 0) << output(r);
  const std::string lastLine = r.out.substr(r.out.rfind('\n', r.out.size() - 2) + 1);
  EXPECT_EQ(lastLine.rfind("run done for " + scene_.vpc + ": 0 steps done in this run, 0 recorded in ", 0), 0u)
      << lastLine;
  EXPECT_TRUE(lastLine.ends_with("; nothing to merge: every zone has one NAT gateway\n")) << lastLine;
  EXPECT_EQ(natRoutes(), originalRoutes);
  ASSERT_EQ(commands(folder()).size(), 1u);
  EXPECT_EQ(commands(folder())[0]["recorded_by"], kMode);
  const std::string key = "exitgate-backup/123456789012/vpc/history.json";
  auto keys = testing::backupKeys(scene_);
  ASSERT_NE(std::find(keys.begin(), keys.end(), key), keys.end()) << ::testing::PrintToString(keys);

  ProgramRun back = run({"--revert"});
  ASSERT_EQ(back.status, 0) << output(back);
  EXPECT_NE(back.out.find("nothing to revert for " + scene_.vpc + ": no recorded step\n"), std::string::npos)
      << back.out;
  EXPECT_FALSE(pathExists(folder() + "/history.json"));
  keys = testing::backupKeys(scene_);
  EXPECT_EQ(std::find(keys.begin(), keys.end(), key), keys.end()) << ::testing::PrintToString(keys);
  EXPECT_EQ(commands(preMerge())[0]["records"].size(), 2u);
  EXPECT_EQ(natRoutes(), originalRoutes);
}

// A refused run ends with its last line and status 1 and changes nothing:
// no tag, no backup or record in the folder, nothing in the S3 copy.
TEST_F(KeepOnePerAz, TooFewNatGatewaysOrZonesAreRefusedBeforeAnyChange) {
  struct Case {
    SceneSpec spec;
    std::string line;
  };
  const Case cases[] = {
      {testing::zoned({1e9}, {0}), "**Error** requires two Exitgate, only 1 is found"},
      {testing::zoned({1e9, 2e9}, {1, 1}), "**Error** requires at least two Exitgate in different AZ, only 1 is found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    seed(c.spec);
    const Json aws = testing::awsState(scene_);
    for (int attempt = 0; attempt < 2; ++attempt) {
      expectRefused(c.line);
      EXPECT_EQ(testing::awsState(scene_), aws);
    }
  }
}

// The reported case: a VPC with one NAT gateway. Its refused runs leave no
// backup, so the run once a second NAT gateway stands in its zone (and one
// in another zone) backs up the routes of that day, and its revert brings
// them back.
TEST_F(KeepOnePerAz, ARunAfterARefusedOneBacksUpTheRoutesOfItsOwnDay) {
  seed(testing::zoned({1e9, 2e9, 3e9}, {0, 0, 1}));
  auto ec2 = testing::motoClient("ec2");
  // Only nat0 stands at first; the tables of the others route nowhere.
  const auto privateTable = [&](size_t i) { return tableNamed("private" + std::to_string(i)); };
  for (size_t i : {1, 2}) {
    for (const std::string& cidr : std::vector<std::string>{"0.0.0.0/0", "192.168." + std::to_string(i) + ".0/24"})
      ec2->call("DeleteRoute", {{"RouteTableId", privateTable(i)}, {"DestinationCidrBlock", cidr}});
    ec2->call("DeleteNatGateway", {{"NatGatewayId", natId(i)}});
  }
  expectRefused("**Error** requires two Exitgate, only 1 is found");

  // That day nat0 takes one more route, and a second NAT gateway comes up in
  // its zone: one zone is still refused.
  ec2->call("CreateRoute", {{"RouteTableId", privateTable(0)},
                            {"DestinationCidrBlock", "192.168.50.0/24"},
                            {"NatGatewayId", natId(0)}});
  const auto addNat = [&](size_t i) {
    const std::string id = ec2->call("CreateNatGateway", {{"SubnetId", scene_.nats[i].subnet},
                                                          {"AllocationId", scene_.nats[i].allocation}})["NatGateway"]
                                                         ["NatGatewayId"];
    for (const std::string& cidr : std::vector<std::string>{"0.0.0.0/0", "192.168." + std::to_string(i) + ".0/24"})
      ec2->call("CreateRoute",
                {{"RouteTableId", privateTable(i)}, {"DestinationCidrBlock", cidr}, {"NatGatewayId", id}});
    return id;
  };
  const std::string second = addNat(1);
  expectRefused("**Error** requires at least two Exitgate in different AZ, only 1 is found");

  const std::string other = addNat(2);
  const auto before = natRoutes();
  ProgramRun r = run();
  ASSERT_EQ(r.status, 0) << output(r);
  EXPECT_EQ(natRoutes().at("private1"), std::set<std::string>{natId(0)});
  const Json backup = Json::parse(readFile(preMerge() + "/rt/" + privateTable(0) + ".txt"));
  EXPECT_NE(backup.dump().find("192.168.50.0/24"), std::string::npos) << backup.dump();
  EXPECT_EQ(commands(preMerge())[0]["records"].size(), 3u);

  ProgramRun back = run({"--revert"});
  ASSERT_EQ(back.status, 0) << output(back);
  EXPECT_EQ(natRoutes(), before);
  EXPECT_EQ(natRoutes().at("private1"), std::set<std::string>{second});
  EXPECT_EQ(natRoutes().at("private2"), std::set<std::string>{other});
}

// Another mode's steps in the folder refuse keep-one's run and its revert,
// naming that mode and its --revert, with nothing changed; once that mode is
// fully reverted its discovery record is gone and keep-one runs.
TEST_F(KeepOnePerAz, AnotherModesStepsAreNamedAndItsFullRevertLeavesTheFolderFree) {
  seed(testing::zoned({1e9, 2e9, 3e9}, {0, 0, 1}));
  Json config = Json::parse(readFile(yaml_));
  config["id"] = "delete_exitgates_release_eips";
  const std::string other = testing::writeConfig(root() + "/delete.yaml", config);
  const auto runOther = [&](std::vector<std::string> extra) {
    std::vector<std::string> args{"--yaml_file", other};
    args.insert(args.end(), extra.begin(), extra.end());
    return testing::runProgram(testing::kTrelmarkBinary, args, root(), testing::peerEnvironment());
  };
  ProgramRun released = runOther({});
  ASSERT_EQ(released.status, 0) << output(released);
  const Json aws = testing::awsState(scene_);
  const Json store = testing::storeState(scene_, root());
  for (const auto& extra : {std::vector<std::string>{}, std::vector<std::string>{"--revert"}}) {
    SCOPED_TRACE(::testing::PrintToString(extra));
    ProgramRun r = run(extra);
    EXPECT_EQ(r.status, 1) << output(r);
    EXPECT_NE(r.err.find("holds the steps of delete_exitgates_release_eips; revert that mode first: " +
                         testing::otherModesCommand(yaml_, "delete_exitgates_release_eips", " --revert")),
              std::string::npos)
        << r.err;
    EXPECT_EQ(testing::lastLine(r.out).rfind((extra.empty() ? "run failed for " : "revert failed for ") + scene_.vpc, 0), 0u)
        << r.out;
    EXPECT_EQ(testing::awsState(scene_), aws);
    EXPECT_EQ(testing::storeState(scene_, root()), store);
  }

  ProgramRun reverted = runOther({"--revert"});
  ASSERT_EQ(reverted.status, 0) << output(reverted);
  EXPECT_FALSE(pathExists(folder() + "/history.json"));
  EXPECT_FALSE(pathExists(folder() + "/rt"));
  const auto freed = natRoutes();
  for (const auto& extra : {std::vector<std::string>{"--dry_run"}, std::vector<std::string>{}}) {
    ProgramRun merged = run(extra);
    ASSERT_EQ(merged.status, 0) << output(merged);
  }
  EXPECT_EQ(natRoutes().at("private1"), natRoutes().at("private0"));

  // Now the other mode's revert meets keep-one's steps in pre_merge and no
  // step of its own: refused, naming keep-one, with nothing changed.
  const Json merged = testing::awsState(scene_);
  const Json mergedStore = testing::storeState(scene_, root());
  ProgramRun wrong = runOther({"--revert"});
  EXPECT_EQ(wrong.status, 1) << output(wrong);
  EXPECT_NE(wrong.err.find("/pre_merge holds the steps of keep_one_exitgate_per_az; revert that mode first"),
            std::string::npos)
      << wrong.err;
  EXPECT_EQ(testing::awsState(scene_), merged);
  EXPECT_EQ(testing::storeState(scene_, root()), mergedStore);
  ASSERT_EQ(run({"--revert"}).status, 0);
  EXPECT_EQ(natRoutes(), freed);
}

// The S3 copy of the per-VPC log ends as each operation did, with its
// summary line: a failed run, the run that goes on from it, its revert.
// Another folder merging the log sees how the last operation ended.
TEST_F(KeepOnePerAz, TheS3CopyOfTheLogEndsWithEachOperationsSummaryLine) {
  seed(testing::zoned({1e9, 1e9, 2e9}, {0, 0, 1}));
  struct Case {
    const char* name;
    std::vector<std::string> extra;
    bool refused;  // the route move is refused: the run fails
    std::string summary;
  };
  const Case cases[] = {{"failed run", {}, true, "run failed for "},
                        {"run", {}, false, "run done for "},
                        {"revert", {"--revert"}, false, "revert done for "}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.refused)
      testing::MotoServer::instance().injectReply(
          "ReplaceRoute", 403,
          "<Response><Errors><Error><Code>UnauthorizedOperation</Code><Message>no</Message></Error>"
          "</Errors><RequestID>r</RequestID></Response>",
          1);
    ProgramRun r = run(c.extra);
    EXPECT_EQ(r.status, c.refused ? 1 : 0) << output(r);
    const std::string last = testing::lastLine(r.out);
    EXPECT_EQ(last.rfind(c.summary + scene_.vpc + ": ", 0), 0u) << r.out;
    const std::string copied = testing::lastLine(bucketLog());
    EXPECT_TRUE(copied.ends_with(" INFO     " + last)) << copied;
  }
}

// A per-VPC log in the bucket larger than any reply may be: the run merges
// it on disk, its earlier lines before this run's, goes on to its end, and
// leaves the whole log in the bucket, ending with the run's summary line.
TEST_F(KeepOnePerAz, ALogLargerThanAReplyIsMergedAndTheRunGoesOn) {
  seed(testing::zoned({1e9, 1e9, 2e9}, {0, 0, 1}));
  const std::string line = "2026-01-01 10:00:00,000 INFO     a line of an earlier run on another machine\n";
  std::string earlier;
  earlier.reserve(70u << 20);
  while (earlier.size() < (70u << 20)) earlier += line;
  testing::sceneClient(scene_, "s3")
      ->call("PutObject", {{"Bucket", scene_.bucket},
                           {"Key", "exitgate-backup/" + scene_.account + "/" + scene_.vpc + "/trelmark.log"},
                           {"Body", earlier}});
  ProgramRun r = run();
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("    file exist - earlier lines from S3 put before it\n"), std::string::npos);
  const std::string local = readFile(folder() + "/trelmark.log");
  EXPECT_EQ(local.compare(0, earlier.size(), earlier), 0) << "the earlier lines come first";
  EXPECT_NE(local.find("keep_one_exitgate_per_az.Manager.execute", earlier.size()), std::string::npos);
  const std::string copied = bucketLog();
  EXPECT_EQ(copied.compare(0, earlier.size(), earlier), 0);
  EXPECT_TRUE(testing::lastLine(copied).ends_with(" INFO     " + testing::lastLine(r.out))) << testing::lastLine(copied);
  EXPECT_EQ(testing::lastLine(r.out).rfind("run done for " + scene_.vpc + ": ", 0), 0u) << r.out;
}

}  // namespace
}  // namespace trelmark
