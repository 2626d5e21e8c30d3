// The mode configurations in examples/ through the built trelmark program
// against the AWS test peer and the test controller: one per mode id, each
// runs (dry run) as written and with every other value its modes run with,
// and a configuration with keys missing or mistyped is refused before any
// request.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>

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
    // Gateways hold the Elastic IPs they are deployed on, as on AWS.
    controller_.holdAddressesIn(testing::MotoServer::instance().endpoint());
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

// A rerun after a complete run changes nothing in AWS, and nothing on the
// controller but for the mode without a step history, which switches SNAT on
// again. Its S3 writes are its lock and, in the modes whose VPC folder holds
// the per-VPC log, the log's new lines under a new serial, and the log once
// more after the run's last line: no record of the folder is sent again.
TEST_F(Examples, ARerunOfEveryModeSendsOnlyItsLockAndItsLog) {
  const std::set<std::string> withPerVpcLog{"keep_one_exitgate_per_az", "prepare_exitgate_az_affinity",
                                            "replace_exitgate_retain_eip_no_tmp_exitgate",
                                            "replace_exitgate_with_az_affinity"};
  const std::vector<std::string> lockOnly{"DeleteObject .run.lock", "PutObject .run.lock"};
  const std::vector<std::string> withLog{"DeleteObject .run.lock", "PutObject .run.lock", "PutObject .serial.json",
                                         "PutObject trelmark.log", "PutObject trelmark.log"};
  for (const auto& id : exampleIds()) {
    if (id == kTable) continue;
    SCOPED_TRACE(id);
    seed();
    const std::string yaml = root() + "/mode.yaml";
    writeFileAtomic(yaml, filled(id));
    ProgramRun first = run({"--yaml_file", yaml});
    ASSERT_EQ(first.status, 0) << first.out << first.err;

    auto& moto = testing::MotoServer::instance();
    const size_t sent = moto.requests().size();
    moto.interruptAt(0, "refuse");
    controller_.interruptAt(0, "refuse");
    ProgramRun again = run({"--yaml_file", yaml});
    ASSERT_EQ(again.status, 0) << again.out << again.err;
    std::vector<std::string> writes, changes;
    const Json requests = moto.requests();
    for (size_t i = sent; i < requests.size(); ++i) {
      const Json& r = requests[i];
      const std::string op = r.value("operation", "");
      if (r.value("service", "") == "s3" && (op == "PutObject" || op == "DeleteObject")) {
        const std::string path = r["path"];
        writes.push_back(op + " " + path.substr(path.rfind('/') + 1));
      }
      if (r.value("service", "") == "s3" && op == "DeleteObjects")
        for (const auto& key : r.value("keys", Json::array()))
          writes.push_back(op + " " + key.get<std::string>().substr(key.get<std::string>().rfind('/') + 1));
    }
    for (const Json read = moto.changes(); const auto& op : read["operations"])
      if (op != "PutObject" && op != "DeleteObject" && op != "DeleteObjects") changes.push_back(op);
    std::sort(writes.begin(), writes.end());
    EXPECT_EQ(writes, withPerVpcLog.count(id) ? withLog : lockOnly);
    EXPECT_TRUE(changes.empty()) << ::testing::PrintToString(changes);
    EXPECT_EQ(controller_.changes()["operations"],
              id == "replace_exitgate_with_new_eip" ? Json::array({"enable_snat"}) : Json::array());
  }
}

// The lines of the run, one per entry.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  return lines;
}

// Each example's dry run changes nothing, says so first and last, logs each
// change it skips as a real run would with the dry-run mark (the route moves
// computed from the tables it read), and raises no alert for the backups it
// does not write.
TEST_F(Examples, EveryExampleRunsAsADryRunAndChangesNothing) {
  // The scene's two NAT gateways are equal after the failover rule: the
  // delete-and-release and retain-EIP modes move the first listed onto the other.
  auto marked = [&](const std::string& id) -> std::vector<std::string> {
    const std::string n0 = scene_.nats.at(0).id, n1 = scene_.nats.at(1).id;
    const std::string move = "  change route from \"0.0.0.0/0 to " + n0 + "\" to \"0.0.0.0/0 to " + n1 + "\" in rtb-";
    const std::vector<std::string> spokes{"- Deploy primary spoke spoke with ", "- Deploy HS Spoke with ",
                                          "- Enable Single IP SNAT on spoke gateway spoke"};
    // Every mode backs up the route tables, which a dry run does not write.
    std::vector<std::string> lines{"  backup route 0.0.0.0/0 to " + n0 + " in rtb-"};
    const std::string natBackup = "- Backup NAT gateway information for ";
    const std::vector<std::string> records{"Store original EXITGATE info ", "Store merged EXITGATE info "};
    if (id.rfind("delete_exitgates_release_eips", 0) == 0) {
      lines.insert(lines.end(), {move, natBackup + n0, "- Delete NAT gateway " + n0 + " with "});
    } else if (id == "replace_exitgate_retain_eip_no_tmp_exitgate" || id == "replace_exitgate_with_az_affinity") {
      lines.insert(lines.end(), {move, natBackup + n0, natBackup + n1, "- Delete NAT gateway " + n1 + " with ",
                                 "- Delete NAT gateway " + n0 + " with "});
      lines.insert(lines.end(), spokes.begin(), spokes.end());
    } else if (id.rfind("replace_exitgate_with_new_eip", 0) == 0) {
      lines.insert(lines.end(), spokes.begin(), spokes.end());
    } else if (id == "prepare_exitgate_az_affinity") {
      lines.push_back("  delete route 192.168.0.0/24 to " + n0 + " in rtb-");
      lines.insert(lines.end(), records.begin(), records.end());
    } else {
      lines.push_back("- Create account aws-123456789012 in controller");
      lines.insert(lines.end(), records.begin(), records.end());
    }
    return lines;
  };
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
    std::string log = testing::mainLogOf(root());
    if (log.empty() && pathExists(migrationLog)) log = readFile(migrationLog);
    EXPECT_EQ(r.status, 0) << r.out << r.err << log;
    EXPECT_EQ(testing::awsState(scene_), before);
    EXPECT_TRUE(testing::controllerState(controller_).empty());

    const std::vector<std::string> lines = linesOf(log);
    ASSERT_FALSE(lines.empty());
    // First (after the logged command line) and last.
    auto has = [](const std::string& text) {
      return [text](const std::string& l) { return l.find(text) != std::string::npos; };
    };
    const auto first = std::find_if(lines.begin(), lines.end(), has(" INFO     dry run: nothing is changed"));
    EXPECT_LT(first - lines.begin(), std::find_if(lines.begin(), lines.end(), has("---------")) - lines.begin()) << log;
    EXPECT_TRUE(has(" INFO     dry run: nothing is changed")(lines.back())) << lines.back();
    for (const std::string& expected : marked(id)) {
      const auto line = std::find_if(lines.begin(), lines.end(),
                                     [&](const std::string& l) { return l.find(expected) != std::string::npos; });
      ASSERT_NE(line, lines.end()) << expected << "\n" << log;
      EXPECT_TRUE(line->size() > 10 && line->substr(line->size() - 10) == " (dry run)") << *line;
    }
    EXPECT_EQ(log.find("Alert"), std::string::npos) << log;
  }
}

// The routes the AWS peer was asked to move since request `from`: a
// ReplaceRoute, or a CreateRoute but for one that retries the ReplaceRoute
// before it for the same route.
std::size_t routeMovesSince(std::size_t from) {
  const Json requests = testing::MotoServer::instance().requests();
  std::size_t moves = 0;
  Json replaced;
  for (std::size_t i = from; i < requests.size(); ++i) {
    const Json& r = requests[i];
    const std::string op = r.value("operation", "");
    if (op != "ReplaceRoute" && op != "CreateRoute") continue;
    if (!(op == "CreateRoute" && r["params"] == replaced)) ++moves;
    replaced = op == "ReplaceRoute" ? r["params"] : Json();
  }
  return moves;
}

// The text of each alert line of a log, after its level.
std::vector<std::string> alertsOf(const std::string& log) {
  std::vector<std::string> alerts;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);)
    if (const auto at = line.find("**Alert**"); at != std::string::npos) alerts.push_back(line.substr(at));
  return alerts;
}

// A dry run ends with a line of its own that says what the real run would
// do and claims nothing done; after a real run, the revert's dry run shows
// the undo without an error that only a change it skipped would cause, and
// the route moves and alerts of the real revert that follows.
TEST_F(Examples, EveryDryRunSaysWhatTheRealRunWouldDoAndClaimsNothing) {
  auto summaryOf = [](const std::string& log, const std::string& vpc) {
    const std::regex line(" INFO     dry run for " + vpc + ": (\\d+) steps? would (run|be undone) \\((\\d+)" +
                          "( already)? recorded\\); nothing recorded, nothing sent\n");
    std::smatch m;
    if (std::regex_search(log, m, line)) return m[2].str() + " " + m[1].str() + " of " + m[3].str();
    // The mode that keeps no step history counts the spoke gateways instead.
    const std::regex counted(" INFO     dry run for " + vpc +
                             ": would (deploy|delete) (\\d+|no) spoke gateways?[^\n]*; nothing recorded, nothing sent\n");
    if (!std::regex_search(log, m, counted)) return std::string();
    return std::string(m[1].str() == "deploy" ? "run " : "be undone ") + m[2].str() + " spoke gateways";
  };
  for (const auto& id : exampleIds()) {
    if (id == kTable) continue;
    SCOPED_TRACE(id);
    seed();
    const std::string yaml = root() + "/mode.yaml";
    writeFileAtomic(yaml, filled(id));
    const std::string migrationLog = root() + "/backups/log/trelmark.log";
    auto logOf = [&] { return pathExists(migrationLog) ? readFile(migrationLog) : testing::mainLogOf(root()); };
    auto runLogged = [&](const std::vector<std::string>& extra) {
      for (const std::string& log : {migrationLog, root() + "/out/log/trelmark.log"})
        if (pathExists(log)) std::filesystem::remove(log);
      std::vector<std::string> args{"--yaml_file", yaml};
      args.insert(args.end(), extra.begin(), extra.end());
      ProgramRun r = run(args);
      return std::make_pair(r, logOf());
    };

    auto [dry, dryLog] = runLogged({"--dry_run"});
    ASSERT_EQ(dry.status, 0) << dry.out << dry.err << dryLog;
    const std::string planned = summaryOf(dryLog, scene_.vpc);
    ASSERT_NE(planned, "") << dryLog;
    EXPECT_EQ(planned.rfind("run ", 0), 0u) << planned;
    EXPECT_EQ(dryLog.find(" done in this run"), std::string::npos) << dryLog;
    EXPECT_EQ(dryLog.find(" recorded in "), std::string::npos) << dryLog;

    auto [real, realLog] = runLogged({});
    ASSERT_EQ(real.status, 0) << real.out << real.err << realLog;
    const Json after = testing::awsState(scene_);

    auto [undo, undoLog] = runLogged({"--revert", "--dry_run"});
    EXPECT_EQ(undo.status, 0) << undo.out << undo.err << undoLog;
    EXPECT_EQ(testing::awsState(scene_), after);
    EXPECT_EQ(undoLog.find("**Error**"), std::string::npos) << undoLog;
    EXPECT_EQ(undoLog.find(" undone in this run"), std::string::npos) << undoLog;
    EXPECT_NE(summaryOf(undoLog, scene_.vpc), "") << undoLog;
    // Every spoke gateway, NAT gateway and route the real revert would change is marked.
    std::size_t shownMoves = 0;
    std::istringstream lines(undoLog);
    for (std::string l; std::getline(lines, l);) {
      for (const char* change : {"- Delete HS spoke", "- Create NAT gateway", "  change route from ",
                                 "- Delete NAT gateway ", "deleting HA on spoke gateway", "delete primary spoke gateway"})
        if (l.find(change) != std::string::npos) {
          EXPECT_TRUE(l.ends_with(" (dry run)")) << l;
        }
      if (l.find("  change route from ") != std::string::npos || l.find("  restore route ") != std::string::npos)
        ++shownMoves;
    }

    // The real revert moves exactly the routes its dry run showed, and gives
    // every alert the dry run gave.
    const std::size_t sent = testing::MotoServer::instance().requests().size();
    auto [revert, revertLog] = runLogged({"--revert"});
    ASSERT_EQ(revert.status, 0) << revert.out << revert.err << revertLog;
    EXPECT_EQ(shownMoves, routeMovesSince(sent)) << undoLog << revertLog;
    for (const std::string& alert : alertsOf(undoLog)) EXPECT_NE(revertLog.find(alert), std::string::npos) << alert;
  }
}

// Every object of the bucket by key, with its ETag.
std::map<std::string, std::string> bucketObjects(const testing::Scene& scene) {
  std::map<std::string, std::string> objects;
  for (const auto& o : testing::sceneClient(scene, "s3")->paginate("ListObjectsV2", {{"Bucket", scene.bucket}},
                                                                   "Contents"))
    objects[o.at("Key").get<std::string>()] = o.at("ETag").get<std::string>();
  return objects;
}

// Every file under `folder` by its relative path, with its content.
std::map<std::string, std::string> folderFiles(const std::string& folder) {
  std::map<std::string, std::string> files;
  if (!pathExists(folder)) return files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
    if (entry.is_regular_file())
      files[std::filesystem::relative(entry.path(), folder).string()] = readFile(entry.path().string());
  return files;
}

// With the VPC's region wrong, every operation of every example looks the
// VPC up before it reads or writes a record: the single-VPC modes stop with
// the not-found line and status 1, the walk passes the VPC over; the S3
// copy (every object, byte for byte) and the folder stay as the real run
// left them, and a fresh folder gets nothing.
TEST_F(Examples, AVpcOutsideItsRegionLeavesTheFolderAndItsS3CopyAsTheyWere) {
  const std::vector<std::vector<std::string>> operations = {
      {}, {"--revert"}, {"--cleanup"}, {"--s3_download_only"}, {"--clear_s3"}, {"--dry_run"}, {"--revert", "--dry_run"}};
  for (const auto& id : exampleIds()) {
    if (id == kTable) continue;
    SCOPED_TRACE(id);
    seed();
    const bool walk = id == "delete_exitgates_release_eips_multiple_account";
    const std::string yaml = root() + "/mode.yaml";
    writeFileAtomic(yaml, filled(id));
    ProgramRun real = run({"--yaml_file", yaml});
    ASSERT_EQ(real.status, 0) << real.out << real.err;
    const std::string folder = root() + "/backups/exitgate-backup/123456789012/" + scene_.vpc;
    const auto objects = bucketObjects(scene_);
    const auto files = folderFiles(folder);
    ASSERT_FALSE(files.empty());
    ASSERT_FALSE(objects.empty());

    writeFileAtomic(yaml, std::regex_replace(filled(id), std::regex(walk ? "- region: us-east-1" : "\n  region: us-east-1"),
                                             walk ? "- region: us-west-2" : "\n  region: us-west-2"));
    // The lasting failure names the keys to mend before the rerun.
    const std::string notFound = "**Error** VPC " + scene_.vpc +
                                 " not found in account 123456789012, region us-west-2; set vpc.vpc_id, "
                                 "vpc.aws_account_id and vpc.region to the VPC's id, account and region, then rerun ";
    for (const bool fresh : {false, true}) {
      for (const auto& operation : operations) {
        if (fresh) std::filesystem::remove_all(folder);
        SCOPED_TRACE(::testing::PrintToString(operation) + (fresh ? " in a fresh folder" : ""));
        std::vector<std::string> args{"--yaml_file", yaml};
        args.insert(args.end(), operation.begin(), operation.end());
        ProgramRun r = run(args);
        // The modes without a clean-up, and the walk's operations that it does
        // not offer, send nothing and read no record.
        const bool sendsNothing =
            (operation == std::vector<std::string>{"--cleanup"} &&
             (id.rfind("delete_exitgates_release_eips", 0) == 0 || id == "replace_exitgate_retain_eip_no_tmp_exitgate" ||
              id == "replace_exitgate_with_az_affinity")) ||
            (walk && (operation == std::vector<std::string>{"--s3_download_only"} ||
                      operation == std::vector<std::string>{"--cleanup"}));
        if (walk) {
          EXPECT_EQ(r.status, 0) << r.out << r.err;
          if (!sendsNothing) {
            EXPECT_NE(r.err.find("- VPC " + scene_.vpc + " not found in 123456789012 us-west-2, passed over"),
                      std::string::npos)
                << r.err;
          }
        } else if (sendsNothing) {
          EXPECT_EQ(r.status, 0) << r.out << r.err;
        } else {
          EXPECT_EQ(r.status, 1) << r.out << r.err;
          EXPECT_NE(r.err.find(notFound), std::string::npos) << r.err;
        }
        EXPECT_EQ(r.out.find("no EXITGATE found"), std::string::npos) << r.out;
        EXPECT_EQ(bucketObjects(scene_), objects);
        // What sends nothing still takes the folder's lock, which is no record.
        auto now = folderFiles(folder), was = fresh ? decltype(files){} : files;
        if (sendsNothing) now.erase(".trelmark.lock"), was.erase(".trelmark.lock");
        EXPECT_EQ(now, was);
      }
    }
  }
}

TEST_F(Examples, MissingKeysAreNamedAllAtOnceBeforeAnyRequest) {
  seed();
  const std::string id = "replace_exitgate_retain_eip_no_tmp_exitgate";
  writeFileAtomic(root() + "/filled.yaml", filled(id));
  Json config = load_from_yaml(root() + "/filled.yaml");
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
                         ": missing keys: vpc.spoke_gw_tag, vpc.tag_way_book, controller.ctrl_role_app; hs_mode must "
                         "be 0, 1 or 2, got 'two'\n");
    EXPECT_EQ(testing::MotoServer::instance().requests().size(), awsRequests);
    EXPECT_TRUE(controller_.requests().empty());
    EXPECT_FALSE(pathExists(root() + "/backups"));
  }
}

const std::vector<std::string> kTagModes = {"replace_exitgate_with_new_eip",
                                            "replace_exitgate_with_new_eip_and_test",
                                            "replace_exitgate_retain_eip_no_tmp_exitgate",
                                            "replace_exitgate_with_az_affinity",
                                            "keep_one_exitgate_per_az",
                                            "prepare_exitgate_az_affinity"};

// Each example with one edit: a value its mode runs with gets past the key
// check and the dry run ends with status 0; a value it cannot run with ends
// with status 1 on the one line naming the key, before any request.
TEST_F(Examples, EveryValueTheModesRunWithPassesTheKeyCheckAndEveryOtherIsNamed) {
  struct Row {
    const char* what;
    std::vector<std::string> ids;
    std::function<void(Json&)> edit;
    std::string refused = "";  // the key check's text; "": accepted
    std::string logged = "";   // a line the accepted run logs
  };
  const std::string noUpload = "  **Alert** failed to read S3 bucket name for upload";
  const std::string noDownload = "  **Alert** failed to read S3 bucket name for download";
  const std::vector<Row> rows = {
      {"no route-table tag", kTagModes, [](Json& c) { c["vpc"]["tag_way_book"] = nullptr; }},
      {"no bucket",
       {"delete_exitgates_release_eips", "replace_exitgate_retain_eip_no_tmp_exitgate", "keep_one_exitgate_per_az",
        "prepare_exitgate_az_affinity"},
       [](Json& c) { c["backup"]["s3_bucket"] = nullptr; },
       "",
       noUpload},
      {"no Elastic IPs to lend", {"prepare_exitgate_az_affinity"}, [](Json& c) { c["vpc"]["eips"] = Json::array(); }},
      {"numeric account ids, also the workflow account's",
       {"delete_exitgates_release_eips", "keep_one_exitgate_per_az"},
       [](Json& c) {
         c["vpc"]["aws_account_id"] = 123456789012;
         c["workflow_account"] = {
             {"aws_account_id", 123456789012}, {"role_name", "migration"}, {"region", "us-east-1"}};
       }},
      {"null gateway role names and numeric role names",
       {"keep_one_exitgate_per_az", "replace_exitgate_with_new_eip"},
       [](Json& c) {
         c["controller"]["gateway_role_app"] = nullptr;
         c["controller"]["gateway_role_ec2"] = nullptr;
         c["controller"]["ctrl_role_app"] = 1001;
         c["vpc"]["role_name"] = 1002;
       },
       "",
       "- Create account aws-123456789012 in controller (dry run)"},
      {"a text enable_test runs no test",
       {"replace_exitgate_retain_eip_no_tmp_exitgate"},
       [](Json& c) { c["test"]["enable_test"] = "no"; }},
      {"fields at the top level, the VPC's region also there",
       {"keep_one_exitgate_per_az", "replace_exitgate_with_new_eip_and_test"},
       [](Json& c) {
         for (const char* section : {"controller", "test"}) {
           const Json keys = c[section];
           for (const auto& [key, value] : keys.items()) c[key] = value;
           c[section] = Json::object();
         }
         c["tag_way_book"] = c["vpc"]["tag_way_book"];
         c["vpc"].erase("tag_way_book");
         c["region"] = c["vpc"]["region"];
       }},
      {"accounts and regions without entries beside the first VPC",
       {"delete_exitgates_release_eips_multiple_account"},
       [](Json& c) {
         Json& accounts = c["account_info"];
         accounts[0]["regions"].push_back({{"region", "us-west-2"}, {"vpcs", Json::array()}});
         Json empty = accounts[0];
         empty["account_id"] = "210987654321";
         empty["regions"] = Json::array();
         accounts.push_back(empty);
       }},

      {"a preparation without its route-table tag",
       {"prepare_exitgate_az_affinity"},
       [](Json& c) { c["vpc"].erase("tag_way_book"); },
       "missing keys: vpc.tag_way_book"},
      {"a tag without its value",
       {"keep_one_exitgate_per_az"},
       [](Json& c) {
         c["vpc"]["tag_way_book"] = {{"key", "k"}};
       },
       "mistyped keys: vpc.tag_way_book (a mapping with the texts key and value, or null, got a dictionary)"},
      {"no bucket key",
       {"delete_exitgates_release_eips"},
       [](Json& c) { c["backup"].erase("s3_bucket"); },
       "missing keys: backup.s3_bucket"},
      {"a null list of Elastic IPs",
       {"prepare_exitgate_az_affinity"},
       [](Json& c) { c["vpc"]["eips"] = nullptr; },
       "mistyped keys: vpc.eips (a list of IPv4 addresses, got None)"},
      {"no spoke-gateway size",
       {"replace_exitgate_retain_eip_no_tmp_exitgate"},
       [](Json& c) { c["vpc"].erase("spoke_gw_size"); },
       "missing keys: vpc.spoke_gw_size"},
      {"region moved under controller",
       {"delete_exitgates_release_eips"},
       [](Json& c) {
         c["controller"]["region"] = c["vpc"]["region"];
         c["vpc"].erase("region");
       },
       "missing keys: vpc.region; unknown keys: controller.region (did you mean vpc.region?)"},
      {"the VPC's region also at the top level, another one",
       {"delete_exitgates_release_eips", "replace_exitgate_retain_eip_no_tmp_exitgate"},
       [](Json& c) { c["region"] = "us-west-2"; },
       "disagreeing copies: region is 'us-west-2', vpc.region is 'us-east-1'"},
      {"the VPC's region as a dotted name",
       {"keep_one_exitgate_per_az"},
       [](Json& c) {
         c["vpc.region"] = c["vpc"]["region"];
         c["vpc"].erase("region");
       },
       "missing keys: vpc.region; unknown keys: vpc.region (write it nested: region inside the vpc section)"},
      {"hs_mode 3 beside a missing key",
       {"replace_exitgate_retain_eip_no_tmp_exitgate"},
       [](Json& c) {
         c["hs_mode"] = 3;
         c["controller"].erase("ctrl_role_ec2");
       },
       "missing keys: controller.ctrl_role_ec2; hs_mode must be 0, 1 or 2, got 3"},
      {"no VPC in the first region",
       {"delete_exitgates_release_eips_multiple_account"},
       [](Json& c) { c["account_info"][0]["regions"][0]["vpcs"] = Json::array(); },
       "mistyped keys: account_info[0].regions[0].vpcs (a list of at least one entry, got a list)"},
  };
  for (const Row& row : rows) {
    for (const std::string& id : row.ids) {
      SCOPED_TRACE(std::string(row.what) + ": " + id);
      seed();
      const std::string yaml = root() + "/mode.yaml";
      writeFileAtomic(yaml, filled(id));
      Json config = load_from_yaml(yaml);
      row.edit(config);
      testing::writeConfig(yaml, config);
      const Json before = testing::awsState(scene_);
      const size_t awsRequests = testing::MotoServer::instance().requests().size();

      ProgramRun r = run({"--yaml_file", yaml, "--dry_run"});
      if (!row.refused.empty()) {
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "**Error** " + yaml + ": " + row.refused + "\n");
        EXPECT_EQ(testing::MotoServer::instance().requests().size(), awsRequests);
        continue;
      }
      const std::string migrationLog = root() + "/backups/log/trelmark.log";
      std::string log = testing::mainLogOf(root());
      if (log.empty() && pathExists(migrationLog)) log = readFile(migrationLog);
      EXPECT_EQ(r.status, 0) << r.out << r.err << log;
      EXPECT_EQ(testing::awsState(scene_), before);
      EXPECT_TRUE(testing::controllerState(controller_).empty());
      EXPECT_NE(log.find(row.logged), std::string::npos) << row.logged << "\n" << log;
    }
  }
}

}  // namespace
}  // namespace trelmark
