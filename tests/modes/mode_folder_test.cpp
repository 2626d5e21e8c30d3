// A VPC folder belongs to one mode at a time, and no mode takes the direct
// road's temporary NAT gateways for the VPC's own: the built trelmark program
// against the AWS test peer and the test controller, several modes on one
// VPC folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "emulators/controller_process.h"
#include "modes/controller_scene.h"
#include "modes/mode_run.h"
#include "modes/replace_mode_fixture.h"
#include "modes/scene.h"
#include "package/files.h"
#include "package/json_text.h"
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

const char* const kSpanRatingTable = R"({"id": "span_rating_table", "span_rating_table": [
  {"instance": "t3.small", "throughput": 600000.0},
  {"instance": "c5.large", "throughput": 100000000000.0}]})";

// The way on of a refusal of a run given `yaml`: the other mode's revert.
std::string revertLine(const std::string& mode, const std::string& yaml) {
  return "revert that mode first: " + testing::otherModesCommand(yaml, mode, " --revert");
}

class ModeFolder : public testing::ReplaceModeTest {
 protected:
  ModeFolder() : ReplaceModeTest(kDelete) {}

  void seed(const SceneSpec& spec) {
    reset();
    scene_ = testing::buildScene(spec);
    writeFileAtomic(root() + "/span.yaml", kSpanRatingTable);
  }

  // `mode` on the scene's VPC folder, with a configuration of its own.
  ProgramRun run(const std::string& mode, std::vector<std::string> extra = {}) {
    Json config = testing::withController(testing::sceneConfig(scene_, root(), mode), controller_);
    config["vpc"]["spoke_gw_tag"] = "team,net";
    if (!backupFolder_.empty()) config["backup"]["backup_folder"] = backupFolder_;
    config["test"] = {{"enable_test", false},
                      {"input_test_config", root() + "/tests_in.json"},
                      {"output_test_config", root() + "/tests_out.json"}};
    const std::string yaml = testing::writeConfig(root() + "/" + mode + ".yaml", config);
    std::vector<std::string> args{"--yaml_file", yaml, "--span_rating_table", root() + "/span.yaml"};
    args.insert(args.end(), extra.begin(), extra.end());
    return testing::runProgram(testing::kTrelmarkBinary, args, root(), testing::controllerEnvironment(controller_));
  }
  std::string output(const ProgramRun& r) const { return r.out + r.err + testing::mainLogOf(root()); }

  // Every file of the VPC folder but its lock and its log, and every object
  // of the bucket, byte for byte: the copy's serial and the folder's record
  // of it too.
  std::map<std::string, std::string> rawStore() const {
    std::map<std::string, std::string> store;
    if (isDirectory(folder()))
      for (const auto& entry : std::filesystem::recursive_directory_iterator(folder())) {
        const std::string name = entry.path().filename().string();
        if (!entry.is_regular_file() || name == FOLDER_LOCK_NAME || name == "trelmark.log") continue;
        store["file " + std::filesystem::relative(entry.path(), folder()).string()] = readFile(entry.path().string());
      }
    auto s3 = testing::sceneClient(scene_, "s3");
    const std::string download = root() + "/.object";
    for (const auto& o : s3->paginate("ListObjectsV2", {{"Bucket", scene_.bucket}}, "Contents")) {
      s3->getObjectToFile(scene_.bucket, o["Key"], download);
      store["object " + o["Key"].get<std::string>()] = readFile(download);
    }
    std::filesystem::remove(download);
    return store;
  }
  // What a run may change: AWS, the controller, the folder and its S3 copy.
  Json everything() const {
    Json store = Json::object();
    for (const auto& [k, v] : rawStore()) store[k] = v;
    return Json{{"aws", testing::awsState(scene_)}, {"controller", testing::controllerState(controller_)},
                {"store", store}};
  }

  // A refused operation: status 1, its line on standard error, its last
  // line, and nothing changed or written anywhere.
  void expectRefused(const std::string& mode, const std::vector<std::string>& extra, const std::string& line) {
    SCOPED_TRACE(mode + " " + ::testing::PrintToString(extra));
    const Json before = everything();
    ProgramRun r = run(mode, extra);
    EXPECT_EQ(r.status, 1) << output(r);
    EXPECT_NE(r.err.find(line), std::string::npos) << r.err;
    // A refused clear-out names the operation it goes before.
    const bool revert = std::find(extra.begin(), extra.end(), "--revert") != extra.end();
    const bool clears = std::find(extra.begin(), extra.end(), "--clear_s3") != extra.end();
    EXPECT_EQ(testing::lastLine(r.out).rfind(std::string(revert ? "revert " : "run ") +
                                                 (clears ? "refused for " : "failed for ") + scene_.vpc,
                                             0),
              0u)
        << r.out;
    EXPECT_EQ(everything(), before);
  }
  ProgramRun expectDone(const std::string& mode, const std::vector<std::string>& extra = {}) {
    SCOPED_TRACE(mode + " " + ::testing::PrintToString(extra));
    ProgramRun r = run(mode, extra);
    EXPECT_EQ(r.status, 0) << output(r);
    const bool revert = std::find(extra.begin(), extra.end(), "--revert") != extra.end();
    EXPECT_EQ(testing::lastLine(r.out).rfind((revert ? "revert done for " : "run done for ") + scene_.vpc, 0), 0u)
        << r.out;
    return r;
  }

  // The runs' backup_folder when set; the scene's otherwise.
  std::string backupFolder_;

  Json history() const { return Json::parse(readFile(folder() + "/history.json")); }
  Json pendingStep() const {
    const std::string path = folder() + "/" + "pending_step.json";
    return pathExists(path) ? Json::parse(readFile(path)) : Json();
  }
  std::map<std::string, std::set<std::string>> natRoutes() const { return testing::natRoutes(scene_); }
  // A NAT gateway in NAT gateway 0's subnet on a new Elastic IP, tagged as
  // the direct road tags its temporaries, with the tag's value given.
  std::string roadTagged(const std::string& value) {
    auto ec2 = testing::motoClient("ec2");
    const std::string allocation = ec2->call("AllocateAddress", {{"Domain", "vpc"}})["AllocationId"];
    const Json tags = Json::array({{{"Key", "Name"}, {"Value", "temp-gw1"}}, {{"Key", "trelmark-direct-road"}, {"Value", value}}});
    return ec2->call("CreateNatGateway",
                     {{"SubnetId", scene_.nats.at(0).subnet},
                      {"AllocationId", allocation},
                      {"TagSpecifications", Json::array({{{"ResourceType", "natgateway"}, {"Tags", tags}}})}})
        ["NatGateway"]["NatGatewayId"];
  }

};

// A folder that holds another mode's steps, or only its discovery record
// (keep-one's record when every zone had one NAT gateway: no step), refuses
// a mode that does not run after it: its run, its revert and the clear-out of
// the S3 copy, naming that mode and its --revert, with nothing written or
// uploaded. The named revert frees the folder and the mode runs to the end.
TEST_F(ModeFolder, AnotherModesStepsOrRecordRefuseEveryOperationUntilThatModeIsReverted) {
  struct Case {
    std::string first, second;
    // After the VPC folder's path: the file, and what it holds.
    std::string line;
  };
  const Case cases[] = {
      {kDelete, kNewEip, " holds the steps of " + kDelete + "; " + revertLine(kDelete, root() + "/" + kNewEip + ".yaml")},
      {kKeepOne, kDelete,
       "/history.json holds the NAT gateways " + kKeepOne + " recorded and no step of " + kDelete + "; " +
           revertLine(kKeepOne, root() + "/" + kDelete + ".yaml")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first + " then " + c.second);
    // Every zone has one NAT gateway: keep-one merges nothing.
    seed(testing::zoned({3e9, 1e9}, {0, 1}));
    expectDone(c.first);
    for (const auto& extra : {std::vector<std::string>{}, {"--revert"}, {"--clear_s3"}, {"--clear_s3", "--revert"}})
      expectRefused(c.second, extra, "**Error** " + folder() + c.line);
    expectDone(c.first, {"--revert"});
    expectDone(c.second);
  }
}

// Keep-one's merged record, with its route moves in pre_merge, is the
// discovery of the spoke modes run after it: such a mode runs on it and
// reverts, and keep-one's revert then brings the routes back.
TEST_F(ModeFolder, ASpokeModeRunsOnKeepOnesMergedRecord) {
  seed(testing::zoned({1e9, 2e9, 3e9}, {0, 0, 1}));
  const Json original = testing::awsStateWithoutTags(scene_);
  expectDone(kKeepOne);
  ASSERT_EQ(history()["commands"][0]["recorded_by"], kKeepOne);
  expectDone(kRetainEip);
  EXPECT_EQ(testing::controllerState(controller_).size(), 2u) << testing::controllerState(controller_).dump();
  expectDone(kRetainEip, {"--revert"});
  // The retain mode's steps are gone; keep-one's record and moves stay for it.
  EXPECT_EQ(history()["commands"][0]["recorded_by"], kKeepOne);
  expectDone(kKeepOne, {"--revert"});
  EXPECT_EQ(testing::awsStateWithoutTags(scene_), original);
}

// Keep-one stopped before its merged record (its sizing refused) leaves its
// route moves in pre_merge and no record for the spoke modes: the retain mode
// discovers the NAT gateways itself. Its full revert takes that record with
// it and names keep-one's moves that stay; keep-one's revert then frees the
// folder, on which keep-one runs again.
TEST_F(ModeFolder, ASpokeModesOwnRecordLeavesWithItsRevertBesideKeepOnesSteps) {
  seed(testing::zoned({1e9, 2e9, 3e9}, {0, 0, 1}));
  const Json original = testing::awsStateWithoutTags(scene_);
  testing::MotoServer::instance().injectReply(
      "GetMetricStatistics", 400,
      "<ErrorResponse xmlns=\"http://monitoring.amazonaws.com/doc/2010-08-01/\"><Error><Type>Sender</Type>"
      "<Code>AccessDenied</Code><Message>not allowed</Message></Error><RequestId>r-1</RequestId></ErrorResponse>");
  ProgramRun stopped = run(kKeepOne);
  ASSERT_EQ(stopped.status, 1) << output(stopped);
  ASSERT_FALSE(pathExists(folder() + "/history.json"));
  const size_t moves = Json::parse(readFile(folder() + "/pre_merge/memento.json"))["mementos"].size();
  ASSERT_GT(moves, 0u);

  expectDone(kRetainEip);
  ASSERT_EQ(history()["commands"][0]["recorded_by"], kRetainEip);
  ProgramRun reverted = expectDone(kRetainEip, {"--revert"});
  EXPECT_NE(testing::lastLine(reverted.out)
                .find(" 0 left recorded in " + folder() + " (" + kKeepOne + ": " + std::to_string(moves) + "), S3 copy "),
            std::string::npos)
      << reverted.out;
  EXPECT_FALSE(pathExists(folder() + "/history.json"));
  ProgramRun undone = expectDone(kKeepOne, {"--revert"});
  EXPECT_NE(testing::lastLine(undone.out).find(" 0 left recorded in " + folder() + ", S3 copy "), std::string::npos)
      << undone.out;
  EXPECT_EQ(testing::awsStateWithoutTags(scene_), original);

  expectDone(kKeepOne);
  EXPECT_EQ(history()["commands"][0]["recorded_by"], kKeepOne);
  expectDone(kKeepOne, {"--revert"});
  EXPECT_EQ(testing::awsStateWithoutTags(scene_), original);
}

// A step of the mode's own left pending by a failure is cleared by its
// revert, and by a run after the clear-out of the S3 copy, which goes on
// from it. So is one that an earlier version let it record on another
// mode's discovery record: its revert (also after the clear-out) clears it,
// which frees the folder for that mode's revert; a run is refused, naming
// its own --revert.
TEST_F(ModeFolder, APendingStepOfTheModesOwnIsClearedByItsRevertAndItsClearOut) {
  struct Case {
    std::vector<std::string> extra;
    bool foreignRecord;
    int status;
  };
  const Case cases[] = {
      {{"--revert"}, false, 0},
      {{"--clear_s3"}, false, 0},
      {{"--clear_s3", "--revert"}, false, 0},
      {{"--revert"}, true, 0},
      {{"--clear_s3", "--revert"}, true, 0},
      {{"--clear_s3"}, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.extra) + (c.foreignRecord ? " on keep-one's record" : ""));
    seed(testing::zoned({3e9, 1e9}, {0, 1}));
    const auto original = natRoutes();
    // The deletion after the first route move is refused: its step stays named.
    testing::MotoServer::instance().injectReply(
        "DeleteNatGateway", 403,
        "<Response><Errors><Error><Code>UnauthorizedOperation</Code><Message>no</Message></Error>"
        "</Errors><RequestID>r</RequestID></Response>");
    ProgramRun failed = run(kDelete);
    ASSERT_EQ(failed.status, 1) << output(failed);
    ASSERT_FALSE(pendingStep().is_null());
    ASSERT_EQ(pendingStep()["recorded_by"], kDelete) << pendingStep().dump();
    if (c.foreignRecord) {
      Json records = history();
      records["commands"][0]["recorded_by"] = kKeepOne;
      writeFileAtomic(folder() + "/history.json", dumpJson(records, 2));
    }

    ProgramRun r = run(kDelete, c.extra);
    EXPECT_EQ(r.status, c.status) << output(r);
    if (c.status != 0) {
      EXPECT_NE(r.err.find("holds the NAT gateways " + kKeepOne + " recorded, not " + kDelete +
                           "'s; revert the steps of " + kDelete + " first: trelmark --yaml_file " + root() + "/" + kDelete +
                           ".yaml --revert"),
                std::string::npos)
          << r.err;
      expectDone(kDelete, {"--revert"});
    }
    EXPECT_TRUE(pendingStep().is_null()) << pendingStep().dump();
    if (!c.foreignRecord) continue;
    // The other mode's record stayed: its revert takes it, and the mode runs.
    EXPECT_EQ(history()["commands"][0]["recorded_by"], kKeepOne);
    EXPECT_EQ(natRoutes(), original);
    expectDone(kKeepOne, {"--revert"});
    expectDone(kDelete);
  }
}

// Clearing the S3 copy never deletes the only copy of a record. From a
// folder that lacks the copy's records (lost, or older than the copy) the
// clear-out and its dry run are refused before any change, naming the
// download with the configuration given; after that download the same
// clear-out goes on, and with --revert reverts the VPC. From the folder that
// holds the records, and on a copy with no record, it goes on at once.
TEST_F(ModeFolder, AClearOutNeverDeletesRecordsTheFolderLacks) {
  const std::vector<std::string> clearRevert{"--clear_s3", "--revert"};
  const std::vector<std::string> clearOnly{"--clear_s3", "--s3_download_only"};
  const std::string older = root() + "/older";
  struct Case {
    const char* name;
    std::string mode;
    SceneSpec layout;
    // The run, and what becomes of its folder before the clear-out.
    std::vector<std::string> first;
    std::function<void(const std::string& mode)> then;
    bool lacks;
    std::vector<std::string> clear;
    // The clear-out ends with the VPC as it was before the run.
    bool reverts;
    // Its status: a revert that finds no record of the run the VPC shows
    // (the merged-away NAT gateway without routes) changes nothing and ends 1.
    int status = 0;
  };
  const auto lost = [&](const std::string&) { std::filesystem::remove_all(folder()); };
  const auto behind = [&](const std::string& mode) {
    std::filesystem::remove_all(older);
    std::filesystem::copy(folder(), older, std::filesystem::copy_options::recursive);
    expectDone(mode);
    std::filesystem::remove_all(folder());
    std::filesystem::rename(older, folder());
  };
  const auto kept = [&](const std::string&) {};
  const auto emptied = [&](const std::string& mode) {
    ProgramRun clear = run(mode, clearOnly);
    ASSERT_EQ(clear.status, 0) << output(clear);
    lost(mode);
  };
  const SceneSpec sharedZone = testing::zoned({1e9, 2e9, 3e9}, {0, 0, 1});
  const Case cases[] = {
      {"delete, folder lost", kDelete, {{3e9, 1e9, 2e9}}, {}, lost, true, clearRevert, true},
      {"keep-one, folder lost", kKeepOne, sharedZone, {}, lost, true, clearRevert, true},
      {"keep-one, folder lost, clear with the download", kKeepOne, sharedZone, {}, lost, true, clearOnly, false},
      {"delete, older folder", kDelete, testing::zoned({3e9, 1e9, 2e9}, {0, 1, 1}), {"--cmdcnt", "1"}, behind, true,
       clearRevert, true},
      {"delete, the folder holds the records", kDelete, {{3e9, 1e9, 2e9}}, {}, kept, false, clearRevert, true},
      {"keep-one, the folder holds the records", kKeepOne, sharedZone, {}, kept, false, clearRevert, true},
      {"keep-one, a cleared copy", kKeepOne, sharedZone, {}, emptied, false, clearRevert, false, 1},
      {"delete, nothing ever sent", kDelete, {{3e9, 1e9, 2e9}}, {"--s3_download_only"}, lost, false, clearRevert,
       true},
  };
  const auto escaped = [](const std::string& text) {
    return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    seed(c.layout);
    const Json original = testing::awsStateWithoutTags(scene_);
    ProgramRun first = run(c.mode, c.first);
    ASSERT_EQ(first.status, 0) << output(first);
    const Json migrated = testing::awsStateWithoutTags(scene_);
    c.then(c.mode);
    const std::string prefix = "exitgate-backup/" + scene_.account + "/" + scene_.vpc;
    if (c.lacks) {
      const std::regex line(escaped("**Error** the S3 copy s3://" + scene_.bucket + "/" + prefix + " holds ") +
                            R"(\d+ records? that )" + escaped(folder() + " lacks (folder serial ") +
                            R"((none|\d+), S3 copy serial \d+)" +
                            escaped("): clearing it would delete their only copy; nothing was changed - fetch them "
                                    "first with trelmark --yaml_file " + root() + "/" + c.mode +
                                    ".yaml --s3_download_only, then rerun"));
      for (const bool dry : {true, false}) {
        SCOPED_TRACE(dry ? "dry run" : "");
        std::vector<std::string> extra = c.clear;
        if (dry) extra.push_back("--dry_run");
        const Json before = everything();
        ProgramRun refused = run(c.mode, extra);
        EXPECT_EQ(refused.status, 1) << output(refused);
        EXPECT_TRUE(std::regex_search(refused.err, line)) << refused.err;
        EXPECT_EQ(everything(), before);
      }
      ProgramRun fetched = run(c.mode, {"--s3_download_only"});
      ASSERT_EQ(fetched.status, 0) << output(fetched);
    }
    ProgramRun cleared = run(c.mode, c.clear);
    EXPECT_EQ(cleared.status, c.status) << output(cleared);
    EXPECT_EQ(testing::awsStateWithoutTags(scene_), c.reverts ? original : migrated);
    // The copy mirrors the folder (the revert sends it back), or holds only
    // its serial once cleared with the download; the folder keeps its files.
    std::set<std::string> copy, files;
    for (const auto& [key, content] : rawStore()) {
      const std::string path = key.substr(key.find(' ') + 1), name = path.substr(path.rfind('/') + 1);
      if (name.starts_with(".") || name == "trelmark.log") continue;
      (key.starts_with("object ") ? copy : files).insert(key.starts_with("object ") ? path.substr(prefix.size() + 1)
                                                                                    : path);
    }
    if (c.clear == clearOnly) {
      EXPECT_TRUE(copy.empty()) << ::testing::PrintToString(copy);
      EXPECT_TRUE(files.count("history.json")) << ::testing::PrintToString(files);
    } else {
      EXPECT_EQ(copy, files);
    }
  }
}

// NAT gateways the direct road tagged as its temporaries for this VPC refuse
// every mode's run before its first change, named with what to do; the same
// tag valued for another VPC leaves the NAT gateway the VPC's own.
TEST_F(ModeFolder, TheRoadsTemporaryNatGatewaysRefuseAModeRunAndAnotherVpcsTagDoesNot) {
  for (const std::string& mode : {kDelete, kNewEip, kKeepOne, kRetainEip}) {
    SCOPED_TRACE(mode);
    seed({{3e9, 1e9, 2e9}});
    const std::string temporary = roadTagged(scene_.vpc + "/run-1/temp-gw1");
    expectRefused(mode, {},
                  scene_.vpc + " holds temporary NAT gateways of the direct road: temp-gw1 (" + temporary +
                      "); no mode takes them for the VPC's own: finish the road or roll it back (rollback), then, "
                      "once no route uses them, delete them (aws ec2 delete-nat-gateway --nat-gateway-id " +
                      temporary +
                      ") and, once they are deleted, release their Elastic IPs (aws ec2 release-address "
                      "--allocation-id eipalloc-");
    EXPECT_TRUE(testing::backupKeys(scene_).empty()) << ::testing::PrintToString(testing::backupKeys(scene_));
  }

  seed({{3e9, 1e9, 2e9}});
  const std::string own = roadTagged("vpc-0123456789abcdef0/run-1/temp-gw1");
  expectDone(kDelete);
  const Json records = history()["commands"][0]["records"];
  EXPECT_NE(records.dump().find(own), std::string::npos) << records.dump();
}

// A backup folder that cannot be made, even by root (a path under a regular
// file, or a VPC folder that is a file), ends a run and a revert with status
// 1, the cause alone on the error line and the operation's last line, before
// any change.
TEST_F(ModeFolder, ABackupFolderThatCannotBeMadeEndsARunAndARevertWithTheirLine) {
  struct Case {
    const char* name;
    bool vpcFolderIsFile;  // else the backup folder lies under a regular file
    std::vector<std::string> extra;
  };
  const Case cases[] = {
      {"a run under a regular file", false, {}},
      {"a revert under a regular file", false, {"--revert"}},
      {"a run whose VPC folder is a file", true, {}},
      {"a revert whose VPC folder is a file", true, {"--revert"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    seed({{3e9, 1e9, 2e9}});
    std::filesystem::remove_all(root() + "/plain");
    backupFolder_ = c.vpcFolderIsFile ? root() + "/plain" : root() + "/plain/backups";
    const std::string vpcFolder = backupFolder_ + "/exitgate-backup/" + scene_.account + "/" + scene_.vpc;
    const std::string plainFile = c.vpcFolderIsFile ? vpcFolder : root() + "/plain";
    makeDirs(std::filesystem::path(plainFile).parent_path().string());
    writeFileAtomic(plainFile, "not a folder");
    testing::MotoServer::instance().interruptAt(0, "refuse");
    ProgramRun r = run(kDelete, c.extra);
    std::string errorLine;
    for (std::istringstream lines(r.err); std::getline(lines, errorLine);)
      if (errorLine.find("**Error**") != std::string::npos) break;
    EXPECT_EQ(r.status, 1) << output(r);
    if (!c.vpcFolderIsFile) {
      // A backup_folder under a file is refused with the other settings,
      // before any request.
      EXPECT_NE(errorLine.find("backup.backup_folder must be a folder (under the file " + plainFile + ")"),
                std::string::npos)
          << r.err;
    } else {
      EXPECT_EQ(errorLine.rfind("  **Error** cannot create folder " + plainFile + ": ", 0), 0u) << r.err;
      const std::string last = c.extra.empty() ? "run failed for " : "revert failed for ";
      EXPECT_EQ(testing::lastLine(r.out).rfind(last + scene_.vpc + ": 0 steps ", 0), 0u) << r.out;
    }
    EXPECT_EQ(testing::MotoServer::instance().changes()["count"], 0) << testing::MotoServer::instance().changes();
    EXPECT_EQ(readFile(plainFile), "not a folder");
  }
}

}  // namespace
}  // namespace trelmark
