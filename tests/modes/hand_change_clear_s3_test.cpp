// --clear_s3 after a hand change: whatever stops the command after its
// clear-out, the S3 copy holds what the VPC folder holds, and a refused
// clear-out or run names what it was refused for. The built trelmark program
// against the AWS test peer and the test controller; the hand change is made
// straight on the peer between two commands.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "modes/controller_scene.h"
#include "modes/mode_run.h"
#include "modes/replace_mode_fixture.h"
#include "modes/scene.h"
#include "package/files.h"
#include "package/folder_lock.h"
#include "support/moto.h"
#include "support/test_support.h"

namespace trelmark {
namespace {

using testing::ProgramRun;
using testing::SceneSpec;

const std::string kDelete = "delete_exitgates_release_eips";
const std::string kNewEip = "replace_exitgate_with_new_eip";
const std::string kKeepOne = "keep_one_exitgate_per_az";
const std::string kRetainEip = "replace_exitgate_retain_eip_no_tmp_exitgate";

// The records of a VPC folder or of its S3 copy, by path in the folder: no
// hidden name (the copy's serial, the folder's record of it, its lock) and
// no per-VPC log, which every command writes.
using Records = std::map<std::string, std::string>;

bool isRecord(const std::string& path) {
  const std::string name = path.substr(path.rfind('/') + 1);
  return !name.starts_with(".") && name != "trelmark.log" && name != FOLDER_LOCK_NAME;
}

Records folderRecords(const std::string& folder) {
  Records out;
  if (!isDirectory(folder)) return out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    const std::string path = std::filesystem::relative(entry.path(), folder).string();
    if (entry.is_regular_file() && isRecord(path)) out[path] = readFile(entry.path().string());
  }
  return out;
}

Records copyRecords(const testing::Scene& scene, const std::string& root) {
  Records out;
  const std::string prefix = "exitgate-backup/" + scene.account + "/" + scene.vpc + "/";
  auto s3 = testing::sceneClient(scene, "s3");
  const std::string download = root + "/.object";
  for (const auto& o : s3->paginate("ListObjectsV2", {{"Bucket", scene.bucket}, {"Prefix", prefix}}, "Contents")) {
    const std::string path = o["Key"].get<std::string>().substr(prefix.size());
    if (!isRecord(path)) continue;
    s3->getObjectToFile(scene.bucket, o["Key"], download);
    out[path] = readFile(download);
  }
  std::filesystem::remove(download);
  return out;
}

// Standard output without a dry run's closing line.
std::string lastLineBeforeDryRunEnd(std::string out) {
  const std::string closing = "\ndry run: nothing is changed\n";
  if (out.ends_with(closing)) out.erase(out.size() - closing.size() + 1);
  return testing::lastLine(out);
}

class HandChangeClearS3 : public testing::ReplaceModeTest {
 protected:
  HandChangeClearS3() : ReplaceModeTest(kDelete) {}

  // `mode` on the scene's VPC folder, with a configuration of its own.
  ProgramRun run(const std::string& mode, std::vector<std::string> extra = {}) {
    Json config = testing::withController(testing::sceneConfig(scene_, root(), mode), controller_);
    config["vpc"]["spoke_gw_tag"] = "team,net";
    config["test"] = config_["test"];
    const std::string yaml = testing::writeConfig(root() + "/" + mode + ".yaml", config);
    std::vector<std::string> args{"--yaml_file", yaml, "--span_rating_table", root() + "/span.yaml"};
    args.insert(args.end(), extra.begin(), extra.end());
    return testing::runProgram(testing::kTrelmarkBinary, args, root(), env());
  }
  ProgramRun expectStatus(int status, const std::string& mode, const std::vector<std::string>& extra = {}) {
    SCOPED_TRACE(mode + " " + ::testing::PrintToString(extra));
    ProgramRun r = run(mode, extra);
    EXPECT_EQ(r.status, status) << r.out << r.err << testing::mainLogOf(root());
    return r;
  }
  // AWS, the controller, the folder's records and the copy's.
  Json everything() const {
    return Json{{"aws", testing::awsState(scene_)},
                {"controller", testing::controllerState(controller_)},
                {"folder", folderRecords(folder())},
                {"copy", copyRecords(scene_, root())}};
  }
  std::string copyUrl() const {
    return "s3://" + scene_.bucket + "/exitgate-backup/" + scene_.account + "/" + scene_.vpc;
  }
  // The first NAT gateway of the scene that no route uses.
  size_t unrouted() const {
    const auto routed = testing::natRoutes(scene_);
    for (size_t i = 0; i < scene_.nats.size(); ++i) {
      bool used = false;
      for (const auto& [table, targets] : routed) used |= targets.count(scene_.nats[i].id) > 0;
      if (!used) return i;
    }
    ADD_FAILURE() << "every NAT gateway is routed";
    return 0;
  }
  void deleteNat(size_t i) {
    testing::motoClient("ec2")->call("DeleteNatGateway", {{"NatGatewayId", scene_.nats.at(i).id}});
  }
  // Made again on its subnet and address, as the operator mends a deletion.
  // The way back the refusal names: made again on its subnet and address,
  // with the routes that still name the deleted one on it.
  void recreateNat(size_t i) {
    const auto ec2 = testing::motoClient("ec2");
    testing::SceneNat& nat = scene_.nats.at(i);
    const std::string old = nat.id;
    nat.id = ec2->call("CreateNatGateway", {{"SubnetId", nat.subnet}, {"AllocationId", nat.allocation}})
                 .at("NatGateway")
                 .at("NatGatewayId");
    testing::moveNatRoutes(scene_, old, nat.id);
  }
  void routeMainTableTo(size_t i) {
    testing::motoClient("ec2")->call("CreateRoute", {{"RouteTableId", testing::mainTable(scene_)},
                                                     {"DestinationCidrBlock", "0.0.0.0/0"},
                                                     {"NatGatewayId", scene_.nats.at(i).id}});
  }
};

// A NAT gateway of the run deleted by hand refuses the revert; with
// --clear_s3, dry run or not, the copy then holds what the folder holds (the
// clear-out had emptied it), and it serves: an emptied folder fetched from
// it, and the revert once the NAT gateway stands again on its subnet and
// address with its routes on it.
TEST_F(HandChangeClearS3, ARevertRefusedAfterItsClearOutLeavesTheCopyHoldingTheFolder) {
  struct Case {
    const char* name;
    std::string mode;
    SceneSpec layout;
    bool mainTableOnNat;
    // The NAT gateway the operator deletes once the run is done.
    std::function<size_t()> gone;
  };
  const Case cases[] = {
      {"keep-one, two NAT gateways in zone a", kKeepOne, testing::zoned({1e9, 2e9, 3e9}, {0, 0, 1}), false,
       [this] { return unrouted(); }},
      {"new-EIP, the main route table on a NAT gateway", kNewEip, {{3e9, 1e9}}, true, [] { return size_t{1}; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    seed(c.layout);
    if (c.mainTableOnNat) routeMainTableTo(0);
    expectStatus(0, c.mode);
    const size_t gone = c.gone();
    deleteNat(gone);
    const Records records = folderRecords(folder());
    ASSERT_FALSE(records.empty());
    ASSERT_EQ(copyRecords(scene_, root()), records);

    for (const bool dry : {true, false}) {
      SCOPED_TRACE(dry ? "dry run" : "");
      std::vector<std::string> extra{"--clear_s3", "--revert"};
      if (dry) extra.push_back("--dry_run");
      const Json aws = testing::awsState(scene_);
      ProgramRun refused = expectStatus(1, c.mode, extra);
      EXPECT_EQ(testing::awsState(scene_), aws);
      EXPECT_EQ(folderRecords(folder()), records);
      EXPECT_EQ(copyRecords(scene_, root()), records);
      const std::string refilled =
          "the S3 copy " + copyUrl() + " holds what " + folder() + " holds again: the revert after its "
          "clear-out did not go through";
      EXPECT_EQ(testing::mainLogOf(root()).find(refilled) != std::string::npos, !dry) << refused.out;
    }

    std::filesystem::remove_all(folder());
    expectStatus(0, c.mode, {"--s3_download_only"});
    EXPECT_EQ(folderRecords(folder()), records);
    recreateNat(gone);
    ProgramRun reverted = expectStatus(0, c.mode, {"--revert"});
    EXPECT_EQ(testing::lastLine(reverted.out).rfind("revert done for " + scene_.vpc, 0), 0u) << reverted.out;
  }
}

// A clear-out refused because the copy holds records that the folder lacks
// ends with a line naming the operation it goes before, refused with nothing
// changed, after its own error line; dry run or not.
TEST_F(HandChangeClearS3, ARefusedClearOutEndsNamingTheOperationItGoesBefore) {
  seed({{3e9, 1e9, 2e9}});
  expectStatus(0, kDelete);
  std::filesystem::remove_all(folder());
  const Json before = everything();
  struct Case {
    std::string option, operation;
  };
  for (const Case& c : {Case{"--revert", "revert"}, Case{"--s3_download_only", "download"}}) {
    for (const bool dry : {false, true}) {
      SCOPED_TRACE(c.option + (dry ? " --dry_run" : ""));
      std::vector<std::string> extra{"--clear_s3", c.option};
      if (dry) extra.push_back("--dry_run");
      ProgramRun refused = expectStatus(1, kDelete, extra);
      EXPECT_NE(refused.err.find("**Error** the S3 copy " + copyUrl() + " holds "), std::string::npos) << refused.err;
      EXPECT_EQ(lastLineBeforeDryRunEnd(refused.out),
                c.operation + " refused for " + scene_.vpc +
                    ": the clear-out of its S3 copy was refused, and nothing was changed (" + folder() +
                    ", S3 copy " + copyUrl() + ")")
          << refused.out;
      EXPECT_EQ(everything(), before);
    }
  }
}

// After a new-EIP run, the retain-EIP mode on the same folder is refused for
// the spoke gateway that stands under its name, naming the new-EIP run's
// record and both ways on; the first of them (that run's revert) frees the
// name.
TEST_F(HandChangeClearS3, ASpokeNameClashNamesTheNewEipRunThatHoldsIt) {
  seed({{3e9, 1e9}});
  expectStatus(0, kNewEip);
  const Json before = everything();
  ProgramRun refused = expectStatus(1, kRetainEip);
  EXPECT_NE(refused.err.find("**Error** spoke gateway spoke stands in " + scene_.vpc +
                             " already, and no record of this mode in its folder shows it created it: set "
                             "vpc.spoke_gw_name to a name that no gateway has; " +
                             folder() + "/replaced_nat_gateways.json records a run of " + kNewEip +
                             ", which keeps no record of the spoke gateways it deploys: where that run deployed "
                             "it, revert that run (" +
                             testing::otherModesCommand(root() + "/" + kRetainEip + ".yaml", kNewEip, " --revert") +
                             "), or keep it and set vpc.spoke_gw_name to a new name for a "
                             "second spoke set beside it\n"),
            std::string::npos)
      << refused.err;
  EXPECT_EQ(everything(), before);
  expectStatus(0, kNewEip, {"--revert"});
  expectStatus(0, kRetainEip);
}

// The walk's clear-out stops at a VPC whose folder lacks its copy's records,
// after it emptied the copies of the VPCs before it: those hold their
// folders again, and the walk's download, then the clear-out with the
// revert, reverts every VPC.
TEST(HandChangeClearS3Walk, AClearOutStoppedPartWayRefillsTheCopiesItEmptied) {
  testing::MotoServer::instance().reset();
  testing::TempDir dir;
  const std::string root = dir.path();
  std::vector<testing::Scene> scenes;
  for (const std::string label : {"a1", "a2"}) {
    SceneSpec spec{{2e9, 1e9}};
    spec.label = label + "-";
    spec.createBucket = scenes.empty();
    scenes.push_back(testing::buildScene(spec));
  }
  const std::string yaml = testing::writeConfig(root + "/walk.yaml", testing::migrationConfig(scenes, root));
  const auto states = [&] {
    Json out = Json::array();
    for (const auto& s : scenes) out.push_back(testing::awsState(s));
    return out;
  };
  const Json original = states();
  ASSERT_EQ(testing::runYaml(root, yaml).status, 0);
  const std::string first = testing::sceneVpcFolder(scenes[0], root);
  const Records records = folderRecords(first);
  ASSERT_FALSE(records.empty());
  std::filesystem::remove_all(testing::sceneVpcFolder(scenes[1], root));

  ProgramRun refused = testing::runYaml(root, yaml, {"--clear_s3", "--revert"});
  EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
  EXPECT_NE(refused.err.find("**Error** the S3 copy s3://" + scenes[1].bucket), std::string::npos) << refused.err;
  EXPECT_EQ(copyRecords(scenes[0], root), records);
  EXPECT_EQ(folderRecords(first), records);

  ASSERT_EQ(testing::runYaml(root, yaml, {"--s3_download_only"}).status, 0);
  ProgramRun reverted = testing::runYaml(root, yaml, {"--clear_s3", "--revert"});
  EXPECT_EQ(reverted.status, 0) << reverted.out << reverted.err;
  EXPECT_EQ(states(), original);
}

}  // namespace
}  // namespace trelmark
