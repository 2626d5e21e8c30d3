// The multi-account delete-and-release mode through the built trelmark
// program against the AWS test peer, with VPCs in two accounts (reached by
// assumed roles) and two regions each: the walk's order and banners, the
// VPC filter, a failure that stops the walk and the rerun that resumes it,
// the command count per VPC, revert and S3 clear-out over the same walk, and
// a VPC look-up that fails.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <regex>
#include <thread>

#include "modes/mode_run.h"
#include "modes/scene.h"
#include "package/files.h"
#include "package/folder_lock.h"
#include "support/moto.h"
#include "support/test_support.h"

namespace trelmark {
namespace {

using testing::ProgramRun;
using testing::Scene;
using testing::SceneSpec;

const std::string kA = "111111111111", kB = "222222222222";
const std::string kR1 = "us-east-1", kR2 = "us-west-2";

struct Place {
  std::string label, account, region;
};

class ReleaseEipsMultipleAccount : public ::testing::Test {
 protected:
  void SetUp() override { testing::MotoServer::instance().reset(); }

  // One VPC per place, in walk order; `traffic` per VPC (the second NAT
  // gateway of the sized list stays).
  void seed(const std::vector<Place>& places, const std::vector<double>& traffic = {2e9, 1e9}) {
    testing::MotoServer::instance().reset();
    testing::clearRunFolders(root());
    scenes_.clear();
    labels_.clear();
    for (const auto& p : places) {
      SceneSpec spec{traffic};
      spec.account = p.account;
      spec.region = p.region;
      spec.label = p.label + "-";
      spec.createBucket = scenes_.empty();
      scenes_.push_back(testing::buildScene(spec));
      labels_.push_back(p.label);
    }
    config_ = testing::migrationConfig(scenes_, root());
    writeConfig();
  }
  // The usual walk: account A with two VPCs in its first region and one in
  // its second, account B with one in each.
  void seedWalk() { seed({{"a1", kA, kR1}, {"a2", kA, kR1}, {"a3", kA, kR2}, {"b1", kB, kR1}, {"b2", kB, kR2}}); }
  void writeConfig() { yaml_ = testing::writeConfig(root() + "/mode.yaml", config_); }

  const std::string& root() const { return dir_.path(); }
  const Scene& scene(const std::string& label) const {
    for (size_t i = 0; i < labels_.size(); ++i)
      if (labels_[i] == label) return scenes_[i];
    throw std::runtime_error("no scene " + label);
  }
  std::string folder(const std::string& label) const { return testing::sceneVpcFolder(scene(label), root()); }

  ProgramRun run(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"--yaml_file", yaml_};
    args.insert(args.end(), extra.begin(), extra.end());
    return testing::runTrelmark(root(), args);
  }
  std::string mainLog() const {
    const std::string path = root() + "/backups/log/trelmark.log";
    return pathExists(path) ? readFile(path) : "";
  }
  // The walk as the main log tells it, ids replaced by the scenes' labels.
  std::vector<std::string> walkLines() const {
    static const std::regex line(
        R"((Account ID :  (\S+))|(Region     :  (\S+))|(Vpc ID   : (\S+))|(- Download S3 \S+/exitgate-backup/(\S+) to)|)"
        R"((- VPC (\S+) not found in (\S+) (\S+), passed over)|(- Clear S3 \S+/exitgate-backup/(\S+))|)"
        R"((- Terminate with command count (\d+))|(\*\*Error\*\*))");
    std::vector<std::string> out;
    const std::string log = mainLog();
    for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it) {
      const auto& m = *it;
      std::string text;
      if (m[1].matched) text = "account " + m[2].str();
      if (m[3].matched) text = "region " + m[4].str();
      if (m[5].matched) text = "vpc " + m[6].str();
      if (m[7].matched) text = "download " + m[8].str();
      if (m[9].matched) text = "not found " + m[10].str() + " in " + m[11].str() + " " + m[12].str();
      if (m[13].matched) text = "clear " + m[14].str();
      if (m[15].matched) text = "stop " + m[16].str();
      if (m[17].matched) text = "error";
      out.push_back(named(text));
    }
    return out;
  }
  // The walks' last lines, ids replaced by the scenes' labels.
  std::vector<std::string> walkSummaries() const {
    static const std::regex line(R"((dry run )?walk (done|failed): [^\n]*)");
    std::vector<std::string> out;
    const std::string log = mainLog();
    for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it)
      out.push_back(named(it->str()));
    return out;
  }
  std::string named(std::string text) const {
    for (size_t i = 0; i < scenes_.size(); ++i)
      for (size_t at = text.find(scenes_[i].vpc); at != std::string::npos; at = text.find(scenes_[i].vpc))
        text.replace(at, scenes_[i].vpc.size(), labels_[i]);
    return text;
  }
  // The scene's route tables, NAT gateways and its own Elastic IPs (an
  // account and region shared by two scenes lists both scenes' addresses).
  Json vpcState(const std::string& label) const {
    Json state = testing::awsState(scene(label));
    Json own = Json::object();
    for (const auto& [name, inUse] : state["addresses"].items())
      if (name.starts_with(label + "-")) own[name] = inUse;
    state["addresses"] = own;
    return state;
  }
  Json awsStates() const {
    Json out = Json::object();
    for (const auto& label : labels_) out[label] = vpcState(label);
    return out;
  }
  // The NAT gateways left in the scene, by their seeded names.
  std::vector<std::string> natsLeft(const std::string& label) const {
    const Scene& s = scene(label);
    std::vector<std::string> left;
    const Json state = vpcState(label);
    for (const auto& n : state["nat_gateways"])
      for (const auto& nat : s.nats)
        if (n == "nat@" + s.names.at(nat.subnet) + "/" + s.names.at(nat.allocation)) left.push_back(nat.name);
    return left;
  }
  // The seeded name of the NAT gateway that stays: position 1 of the VPC's
  // discovery record.
  std::string staying(const std::string& label) const {
    const Json records = Json::parse(readFile(folder(label) + "/history.json"))["commands"][0]["records"];
    for (const auto& nat : scene(label).nats)
      if (nat.id == records[1]["nat_gw_id"]) return nat.name;
    return "?";
  }
  size_t mementos(const std::string& label) const {
    const std::string path = folder(label) + "/memento.json";
    return pathExists(path) ? Json::parse(readFile(path))["mementos"].size() : 0;
  }
  // The bucket's keys, VPC ids replaced by the scenes' labels.
  std::vector<std::string> s3Keys() const {
    std::vector<std::string> keys;
    for (const auto& o :
         testing::motoClient("s3")->paginate("ListObjectsV2", {{"Bucket", scenes_.front().bucket}}, "Contents"))
      keys.push_back(named(o["Key"]));
    return keys;
  }
  // (account, region) of every request of the operation, in order.
  std::vector<std::string> placesOf(const std::string& operation) const {
    std::vector<std::string> out;
    for (const auto& r : testing::MotoServer::instance().requests(operation))
      out.push_back(r["account"].get<std::string>() + " " + r["region"].get<std::string>());
    return out;
  }

  testing::TempDir dir_;
  std::vector<Scene> scenes_;
  std::vector<std::string> labels_;
  Json config_;
  std::string yaml_;
};

// Every VPC of every region of every account, in list order, each under its
// banners; a VPC that EC2 does not know in its account is passed over with a
// warning. Revert and S3 clear-out walk the same VPCs.
TEST_F(ReleaseEipsMultipleAccount, WalksEveryVpcInOrderThenRevertsAndClearsTheSameWalk) {
  seedWalk();
  // a1's VPC listed under account B as well, where EC2 does not know it, and
  // a2 listed twice in its region, which visits it once.
  Json& a = config_["account_info"][0]["regions"][0]["vpcs"];
  Json& b = config_["account_info"][1]["regions"][0]["vpcs"];
  b.insert(b.begin(), a[0]);
  a.push_back(a[1]);
  writeConfig();
  const Json original = awsStates();

  ProgramRun r = run();
  ASSERT_EQ(r.status, 0) << r.out << r.err << mainLog();
  const std::vector<std::string> walk = {"account " + kA,
                                         "region " + kR1,
                                         "vpc a1",
                                         "download " + kA + "/a1",
                                         "vpc a2",
                                         "download " + kA + "/a2",
                                         "region " + kR2,
                                         "vpc a3",
                                         "download " + kA + "/a3",
                                         "account " + kB,
                                         "region " + kR1,
                                         "not found a1 in " + kB + " " + kR1,
                                         "vpc b1",
                                         "download " + kB + "/b1",
                                         "region " + kR2,
                                         "vpc b2",
                                         "download " + kB + "/b2"};
  EXPECT_EQ(walkLines(), walk);
  EXPECT_EQ(walkSummaries(), std::vector<std::string>{"walk done: 5 VPCs done, 1 passed over (a1), 0 failed"});
  // Each VPC's NAT gateway went in its own account and region.
  EXPECT_EQ(placesOf("DeleteNatGateway"),
            (std::vector<std::string>{kA + " " + kR1, kA + " " + kR1, kA + " " + kR2, kB + " " + kR1, kB + " " + kR2}));
  for (const auto& label : labels_) {
    SCOPED_TRACE(label);
    const std::string stays = staying(label), released = stays == "nat0" ? "1" : "0";
    EXPECT_EQ(natsLeft(label), std::vector<std::string>{stays});
    const Json routes = vpcState(label)["route_tables"][label + "-rtb-private" + released]["routes"];
    EXPECT_EQ(routes[0], "0.0.0.0/0 -> nat@" + label + "-subnet-public" + stays.substr(3) + "/" + label + "-eip" +
                             stays.substr(3) + " active CreateRoute");
    EXPECT_EQ(mementos(label), 2u);
  }
  // Nothing of the passed-over VPC in account B, locally or in S3.
  EXPECT_FALSE(pathExists(root() + "/backups/exitgate-backup/" + kB + "/" + scene("a1").vpc));
  for (const auto& key : s3Keys()) EXPECT_EQ(key.find(kB + "/a1/"), std::string::npos) << key;

  ProgramRun back = run({"--revert"});
  ASSERT_EQ(back.status, 0) << back.out << back.err << mainLog();
  EXPECT_EQ(awsStates(), original);
  for (const auto& label : labels_) EXPECT_EQ(mementos(label), 0u) << label;
  auto lines = walkLines();
  EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<long>(walk.size()), lines.end()), walk);
  EXPECT_EQ(walkSummaries().back(), "walk done: 5 VPCs done, 1 passed over (a1), 0 failed");

  ASSERT_FALSE(s3Keys().empty());
  ProgramRun clear = run({"--clear_s3", "--s3_download_only"});
  ASSERT_EQ(clear.status, 0) << clear.out << clear.err << mainLog();
  // Each cleared copy keeps only its serial, raised and marked cleared.
  for (const auto& key : s3Keys()) EXPECT_TRUE(key.ends_with("/.serial.json")) << key;
  EXPECT_EQ(s3Keys().size(), 5u) << ::testing::PrintToString(s3Keys());
  lines = walkLines();
  const auto walkOf = [&](const std::string& what) {
    return std::vector<std::string>{"account " + kA, "region " + kR1, what + " " + kA + "/a1",
                                    what + " " + kA + "/a2", "region " + kR2, what + " " + kA + "/a3",
                                    "account " + kB, "region " + kR1, "not found a1 in " + kB + " " + kR1,
                                    what + " " + kB + "/b1", "region " + kR2, what + " " + kB + "/b2"};
  };
  std::vector<std::string> clearThenDownload = walkOf("clear");
  for (const auto& line : walkOf("download")) clearThenDownload.push_back(line);
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 2 * static_cast<long>(walk.size()), lines.end()),
            clearThenDownload);
  // Clearing and downloading look every VPC up first, as the run does: the
  // one EC2 does not know in B is passed over.
  // Each walk counts what it did.
  const auto summaries = walkSummaries();
  ASSERT_GE(summaries.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(summaries.end() - 2, summaries.end()),
            (std::vector<std::string>{"walk done: 5 VPCs cleared, 1 passed over (a1), 0 failed",
                                      "walk done: 5 VPCs downloaded, 1 passed over (a1), 0 failed"}));
  // The local folders stay (the reverted runs' undo histories, their
  // discovery records gone with their last step); only S3 was cleared.
  for (const auto& label : labels_) {
    EXPECT_TRUE(pathExists(folder(label) + "/memento.json")) << label;
    EXPECT_FALSE(pathExists(folder(label) + "/history.json")) << label;
  }
}

TEST_F(ReleaseEipsMultipleAccount, CleanupLogsAnAlert) {
  seed({{"a1", kA, kR1}});
  const Json before = awsStates();
  ProgramRun r = run({"--cleanup"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(mainLog().find("**Alert** trelmark.commands.delete_exitgates_release_eips_multiple_account.Manager."
                           "cleanup - Not implemented"),
            std::string::npos)
      << mainLog();
  EXPECT_TRUE(walkLines().empty()) << mainLog();
  EXPECT_EQ(awsStates(), before);
  EXPECT_FALSE(pathExists(folder("a1")));
  EXPECT_TRUE(s3Keys().empty());
}

// A VPC's folder lost: the walk's clear-out is refused at that VPC before
// any change, naming the walk's download with the configuration given; that
// download, then the clear-out with the revert, reverts every VPC.
TEST_F(ReleaseEipsMultipleAccount, AClearOutFromALostFolderIsRefusedUntilTheWalksDownload) {
  seed({{"a1", kA, kR1}, {"b1", kB, kR2}});
  const Json original = awsStates();
  ProgramRun r = run();
  ASSERT_EQ(r.status, 0) << r.out << r.err << mainLog();
  const Json migrated = awsStates();
  std::filesystem::remove_all(folder("a1"));
  const auto keys = s3Keys();

  ProgramRun refused = run({"--clear_s3", "--revert"});
  EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
  EXPECT_NE(named(refused.err).find("**Error** the S3 copy s3://" + scenes_.front().bucket + "/exitgate-backup/" + kA +
                                    "/a1 holds "),
            std::string::npos)
      << refused.err;
  EXPECT_NE(refused.err.find(" lacks (folder serial none, S3 copy serial "), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find("clearing it would delete their only copy; nothing was changed - fetch them first with "
                             "trelmark --yaml_file " + yaml_ + " --s3_download_only --vpcs " + kA + ":" +
                             scene("a1").vpc + ", then rerun"),
            std::string::npos)
      << refused.err;
  EXPECT_EQ(s3Keys(), keys);
  EXPECT_EQ(awsStates(), migrated);

  ProgramRun fetched = run({"--s3_download_only"});
  ASSERT_EQ(fetched.status, 0) << fetched.out << fetched.err << mainLog();
  EXPECT_EQ(mementos("a1"), 2u);
  ProgramRun reverted = run({"--clear_s3", "--revert"});
  ASSERT_EQ(reverted.status, 0) << reverted.out << reverted.err << mainLog();
  EXPECT_EQ(awsStates(), original);
}

// A dry run's walk previews its VPCs and says so in its last line.
TEST_F(ReleaseEipsMultipleAccount, ADryRunWalkEndsWithWhatItPreviewed) {
  seed({{"a1", kA, kR1}, {"b1", kB, kR1}});
  Json& b = config_["account_info"][1]["regions"][0]["vpcs"];
  b.insert(b.begin(), config_["account_info"][0]["regions"][0]["vpcs"][0]);
  writeConfig();
  const Json original = awsStates();
  ProgramRun r = run({"--dry_run"});
  ASSERT_EQ(r.status, 0) << r.out << r.err << mainLog();
  EXPECT_EQ(walkSummaries(), std::vector<std::string>{"dry run walk done: 2 VPCs previewed, 1 passed over (a1), 0 "
                                                      "failed; nothing recorded, nothing sent"});
  EXPECT_EQ(awsStates(), original);
  EXPECT_TRUE(s3Keys().empty());
}

// Selectors by bare VPC id and by account:vpc; regions left without VPCs
// still get their banners.
TEST_F(ReleaseEipsMultipleAccount, VpcsSelectorsNarrowTheWalk) {
  seedWalk();
  const Json original = awsStates();
  ProgramRun r = run({"--vpcs", scene("a2").vpc + "," + kB + ":" + scene("b2").vpc});
  ASSERT_EQ(r.status, 0) << r.out << r.err << mainLog();
  EXPECT_EQ(walkLines(), (std::vector<std::string>{"account " + kA, "region " + kR1, "vpc a2", "download " + kA + "/a2",
                                                   "region " + kR2, "account " + kB, "region " + kR1, "region " + kR2,
                                                   "vpc b2", "download " + kB + "/b2"}));
  const Json after = awsStates();
  for (const auto& label : labels_) {
    SCOPED_TRACE(label);
    if (label == "a2" || label == "b2") {
      EXPECT_EQ(natsLeft(label), std::vector<std::string>{staying(label)});
    } else {
      EXPECT_EQ(after[label], original[label]);
      EXPECT_FALSE(pathExists(folder(label)));
    }
  }
}

// A failing step in the second VPC stops the walk there; the rerun leaves
// the first VPC as it is and resumes the second at the failing step.
TEST_F(ReleaseEipsMultipleAccount, AFailureInTheSecondVpcStopsTheWalkAndARerunResumesThere) {
  seedWalk();
  auto& moto = testing::MotoServer::instance();
  const Json original = awsStates();
  ASSERT_EQ(run({"--vpcs", scene("a1").vpc}).status, 0) << mainLog();
  const Json a1Done = vpcState("a1");

  // a2's deletion fails on every attempt; its route move went through.
  moto.interruptAt(0, "refuse");
  moto.injectFault("DeleteNatGateway", "http500", 3);
  const size_t deletions = moto.requests("DeleteNatGateway").size();
  ProgramRun r = run();
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(mainLog().find("  **Error** "), std::string::npos) << mainLog();
  EXPECT_EQ(moto.requests("DeleteNatGateway").size(), deletions + 3);
  // The command that goes on with the failed VPC alone, the VPCs it did not
  // reach, and the command that takes them alone.
  const std::string a2Alone = "trelmark --yaml_file " + yaml_ + " --vpcs " + kA + ":" + scene("a2").vpc;
  EXPECT_EQ(walkSummaries().back(), "walk failed: 1 VPC done, 0 passed over, 1 failed (a2); rerun " + named(a2Alone) +
                                        " to go on with it; not reached: " + kA + ":a3, " + kB + ":b1, " + kB +
                                        ":b2; trelmark --yaml_file " + yaml_ + " --vpcs " + kA + ":a3," + kB + ":b1," +
                                        kB + ":b2 takes them alone");
  EXPECT_NE(r.err.find("**Error** "), std::string::npos) << r.err;
  // The VPC's own failure names it alone too.
  EXPECT_NE(r.err.find("; rerun " + a2Alone + " to go on\n"), std::string::npos) << r.err;
  EXPECT_EQ(vpcState("a1"), a1Done);
  EXPECT_EQ(mementos("a1"), 2u);
  EXPECT_EQ(mementos("a2"), 1u);
  EXPECT_EQ(natsLeft("a2"), (std::vector<std::string>{"nat0", "nat1"}));
  for (const std::string label : {"a3", "b1", "b2"}) {
    EXPECT_EQ(awsStates()[label], original[label]) << label;
    EXPECT_FALSE(pathExists(folder(label))) << label;
  }
  // The failed VPC's folder went to S3 with its one step.
  bool a2Memento = false;
  for (const auto& key : s3Keys()) a2Memento |= key == "exitgate-backup/" + kA + "/a2/memento.json";
  EXPECT_TRUE(a2Memento) << ::testing::PrintToString(s3Keys());

  const auto ec2Changes = [&] {
    std::vector<std::string> out;
    const Json changes = moto.changes();
    for (const auto& op : changes["operations"])
      if (op == "ReplaceRoute" || op == "DeleteNatGateway") out.push_back(op);
    return out;
  };
  // Followed as named: a2 alone, from its deletion on.
  moto.interruptAt(0, "refuse");
  ProgramRun alone = run({"--vpcs", kA + ":" + scene("a2").vpc});
  ASSERT_EQ(alone.status, 0) << alone.out << alone.err << mainLog();
  EXPECT_EQ(ec2Changes(), std::vector<std::string>{"DeleteNatGateway"});
  EXPECT_EQ(natsLeft("a2"), std::vector<std::string>{staying("a2")});

  moto.interruptAt(0, "refuse");
  ProgramRun again = run();
  ASSERT_EQ(again.status, 0) << again.out << again.err << mainLog();
  EXPECT_EQ(walkSummaries().back(), "walk done: 5 VPCs done, 0 passed over, 0 failed");
  // a1 and a2 untouched, then the rest in full.
  EXPECT_EQ(ec2Changes(), (std::vector<std::string>{"ReplaceRoute", "ReplaceRoute", "DeleteNatGateway", "ReplaceRoute",
                                                    "ReplaceRoute", "DeleteNatGateway", "ReplaceRoute", "ReplaceRoute",
                                                    "DeleteNatGateway"}));
  EXPECT_EQ(vpcState("a1"), a1Done);
  for (const auto& label : labels_) {
    EXPECT_EQ(natsLeft(label), std::vector<std::string>{staying(label)}) << label;
    EXPECT_EQ(mementos(label), 2u) << label;
  }
}

// Ctrl-C in the second VPC of a walk, the first finished: the stop names
// the ways on as commands that take that VPC alone (its rerun, and its
// revert, which leaves the finished VPC as it is), then the walk's rerun of
// the VPCs it did not reach; followed, each ends 0 where it should.
TEST_F(ReleaseEipsMultipleAccount, CtrlCInTheSecondVpcNamesWaysOnThatTakeItAlone) {
  auto& moto = testing::MotoServer::instance();
  seed({{"a1", kA, kR1}, {"b1", kB, kR1}, {"b2", kB, kR2}});
  const Json original = awsStates();
  // b1's deletion, the walk's second, gets no reply.
  moto.injectFault("DeleteNatGateway", "hang", 1, 300, 1);
  const pid_t pid =
      testing::startProgram(testing::kTrelmarkBinary, {"--yaml_file", yaml_}, root(), testing::peerEnvironment());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (moto.requests("DeleteNatGateway").size() < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // well inside the request
  ::kill(pid, SIGINT);
  const ProgramRun stopped = testing::finishProgram(pid, root());
  EXPECT_EQ(stopped.status, 130) << stopped.out << stopped.err;
  const Json a1Done = vpcState("a1");
  EXPECT_EQ(natsLeft("a1"), std::vector<std::string>{staying("a1")});
  const std::string walk = "trelmark --yaml_file " + yaml_, b1 = kB + ":" + scene("b1").vpc;
  const std::string last = testing::lastLine(stopped.out);
  EXPECT_EQ(last.rfind("interrupted: " + scene("b1").vpc + " at step deleting NAT gateway ", 0), 0u) << stopped.out;
  EXPECT_NE(last.find("; rerun " + walk + " --vpcs " + b1 + " to go on, or " + walk + " --revert --vpcs " + b1 +
                      " to undo it; then " + walk + " --vpcs " + kB + ":" + scene("b2").vpc +
                      " for the VPCs the walk did not reach"),
            std::string::npos)
      << last;
  EXPECT_EQ(last.find("or --revert"), std::string::npos) << last;

  // Its revert takes b1 alone.
  ProgramRun back = run({"--revert", "--vpcs", b1});
  ASSERT_EQ(back.status, 0) << back.out << back.err << mainLog();
  EXPECT_EQ(vpcState("a1"), a1Done);
  EXPECT_EQ(awsStates()["b1"], original["b1"]);
  // Its rerun, then the walk's rest.
  ProgramRun again = run({"--vpcs", b1});
  ASSERT_EQ(again.status, 0) << again.out << again.err << mainLog();
  ProgramRun rest = run({"--vpcs", kB + ":" + scene("b2").vpc});
  ASSERT_EQ(rest.status, 0) << rest.out << rest.err << mainLog();
  for (const auto& label : labels_) EXPECT_EQ(natsLeft(label), std::vector<std::string>{staying(label)}) << label;
  EXPECT_EQ(vpcState("a1"), a1Done);
}

// Ctrl-C between two VPCs, before the next one's operation began (its
// look-up waits for a reply): no VPC's line speaks for it, the walk's line
// names the stop and the command that goes on with that VPC and the rest,
// and no folder or S3 copy of a VPC that was not begun.
TEST_F(ReleaseEipsMultipleAccount, CtrlCBetweenTwoVpcsNamesTheWalksRerunOfTheRest) {
  auto& moto = testing::MotoServer::instance();
  seed({{"a1", kA, kR1}, {"b1", kB, kR1}, {"b2", kB, kR2}});
  moto.injectFault("DescribeVpcs", "hang", 1, 300, 1);
  const pid_t pid =
      testing::startProgram(testing::kTrelmarkBinary, {"--yaml_file", yaml_}, root(), testing::peerEnvironment());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (moto.requests("DescribeVpcs").size() < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ::kill(pid, SIGINT);
  const ProgramRun stopped = testing::finishProgram(pid, root());
  moto.releaseInterruption();
  moto.clearFaults();
  EXPECT_EQ(stopped.status, 130) << stopped.out << stopped.err;
  const std::string rest = kB + ":" + scene("b1").vpc + "," + kB + ":" + scene("b2").vpc;
  EXPECT_EQ(testing::lastLine(stopped.out),
            "interrupted: the VPC walk at a step boundary; rerun trelmark --yaml_file " + yaml_ + " --vpcs " + rest +
                " to go on")
      << stopped.out;
  EXPECT_EQ(stopped.out.find("interrupted: " + scene("b1").vpc), std::string::npos) << stopped.out;
  EXPECT_FALSE(pathExists(folder("b1")));
  ProgramRun goesOn = run({"--vpcs", rest});
  ASSERT_EQ(goesOn.status, 0) << goesOn.out << goesOn.err << mainLog();
  for (const auto& label : labels_) EXPECT_EQ(natsLeft(label), std::vector<std::string>{staying(label)}) << label;
}

// The count is a position in each VPC's own discovery record: every VPC
// stops at it and the walk goes on with the next.
TEST_F(ReleaseEipsMultipleAccount, CommandCountAppliesToEachVpc) {
  struct Case {
    int cmdcnt;
    size_t natsLeft, mementos;
  };
  for (const Case c : {Case{0, 3, 0}, Case{1, 2, 2}}) {
    SCOPED_TRACE("cmdcnt " + std::to_string(c.cmdcnt));
    seed({{"a1", kA, kR1}, {"a3", kA, kR2}, {"b1", kB, kR1}}, {3e9, 1e9, 2e9});
    ProgramRun r = run({"--cmdcnt", std::to_string(c.cmdcnt)});
    ASSERT_EQ(r.status, 0) << r.out << r.err << mainLog();
    const std::string stop = "stop " + std::to_string(c.cmdcnt);
    EXPECT_EQ(walkLines(),
              (std::vector<std::string>{"account " + kA, "region " + kR1, "vpc a1", "download " + kA + "/a1", stop,
                                        "region " + kR2, "vpc a3", "download " + kA + "/a3", stop, "account " + kB,
                                        "region " + kR1, "vpc b1", "download " + kB + "/b1", stop}));
    for (const auto& label : labels_) {
      SCOPED_TRACE(label);
      // Each VPC's line says it stopped at the count, and names the command
      // that goes on with it alone.
      EXPECT_NE(r.out.find("; stopped at the command count (--cmdcnt " + std::to_string(c.cmdcnt) +
                           "): rerun trelmark --yaml_file " + yaml_ + " --vpcs " + scene(label).account + ":" +
                           scene(label).vpc + " to go on"),
                std::string::npos)
          << r.out;
      // Every VPC has its discovery record, also when nothing moved.
      EXPECT_EQ(Json::parse(readFile(folder(label) + "/history.json"))["commands"][0]["records"].size(), 3u);
      EXPECT_EQ(natsLeft(label).size(), c.natsLeft);
      EXPECT_EQ(mementos(label), c.mementos);
    }
    // The walk counts them, and names one command that goes on with all.
    const std::string all = kA + ":a1," + kA + ":a3," + kB + ":b1";
    EXPECT_EQ(walkSummaries().back(),
              "walk done: 3 VPCs done (3 stopped at the command count), 0 passed over, 0 failed; stopped at the "
              "command count (--cmdcnt " +
                  std::to_string(c.cmdcnt) + "): " + kA + ":a1, " + kA + ":a3, " + kB +
                  ":b1; rerun trelmark --yaml_file " + yaml_ + " --vpcs " + all + " to go on with them");
    ProgramRun rest = run({"--vpcs", scene("a1").account + ":" + scene("a1").vpc + "," + scene("a3").account + ":" +
                                         scene("a3").vpc + "," + scene("b1").account + ":" + scene("b1").vpc});
    ASSERT_EQ(rest.status, 0) << rest.out << rest.err << mainLog();
    EXPECT_EQ(walkSummaries().back(), "walk done: 3 VPCs done, 0 passed over, 0 failed");
    for (const auto& label : labels_) {
      EXPECT_EQ(natsLeft(label).size(), 1u) << label;
      EXPECT_EQ(mementos(label), 4u) << label;
    }
  }
}

// The walk's last line names the way on of the VPC that stopped it, by how
// it stopped: after a passing failure its rerun alone; after a lasting one
// what its lines name to mend first; for a VPC that no command takes on (a
// single NAT gateway) none, only the command that takes the VPCs after it. A
// dry run names the VPCs it did not reach too. Each way, followed, ends where
// a walk without the fault ends.
TEST_F(ReleaseEipsMultipleAccount, TheLastLineNamesTheWayOnOfTheVpcThatStoppedTheWalk) {
  auto& moto = testing::MotoServer::instance();
  const std::string walk = "trelmark --yaml_file ";
  struct Case {
    std::string name;
    std::vector<std::string> options;
    std::function<void()> fault;
    std::string way;  // after "(a2)", with <a2> for a2's selector
    bool leftOut = false;
  };
  const std::string unauthorized =
      "<Response><Errors><Error><Code>UnauthorizedOperation</Code><Message>no</Message></Error></Errors>"
      "<RequestID>r</RequestID></Response>";
  const std::vector<Case> cases = {
      {"a passing failure",
       {},
       [&] { moto.injectFault("DeleteNatGateway", "throttle", 3, 30, 1); },
       "; rerun <walk> --vpcs <a2> to go on with it"},
      {"a lasting failure",
       {},
       [&] { moto.injectReply("DeleteNatGateway", 403, unauthorized, 1, 1); },
       "; mend what the lines of <a2> above name, then rerun <walk> --vpcs <a2> to go on with it"},
      {"a single NAT gateway",
       {},
       [&] {
         const Scene& a2 = scene("a2");
         testing::sceneClient(a2, "ec2")->call("DeleteNatGateway", {{"NatGatewayId", a2.nats[0].id}});
       },
       "; <a2> cannot go on (its lines above say why): leave it out",
       true},
      {"a dry run's passing failure",
       {"--dry_run"},
       [&] { moto.injectFault("DescribeVpcs", "throttle", 3, 30, 1); },
       "; rerun <walk> --dry_run --vpcs <a2> to go on with it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    seed({{"a1", kA, kR1}, {"a2", kA, kR1}, {"b1", kB, kR1}});
    c.fault();
    ProgramRun r = run(c.options);
    moto.clearFaults();
    EXPECT_EQ(r.status, 1) << r.out << r.err << mainLog();
    const bool dry = !c.options.empty();
    const std::string a2 = kA + ":a2", b1 = kB + ":b1", command = walk + yaml_ + (dry ? " --dry_run" : "");
    std::string way = c.way;
    for (const auto& [from, to] :
         std::vector<std::pair<std::string, std::string>>{{"<walk>", walk + yaml_}, {"<a2>", a2}})
      for (size_t at = way.find(from); at != std::string::npos; at = way.find(from)) way.replace(at, from.size(), to);
    EXPECT_EQ(walkSummaries().back(),
              std::string(dry ? "dry run " : "") + "walk failed: 1 VPC " + (dry ? "previewed" : "done") +
                  ", 0 passed over, 1 failed (a2)" + (dry ? "; nothing recorded, nothing sent" : "") + way +
                  "; not reached: " + b1 + "; " + command + " --vpcs " + b1 + " takes them alone");
    if (dry) continue;
    // Followed as named.
    const std::string a2Vpc = kA + ":" + scene("a2").vpc, b1Vpc = kB + ":" + scene("b1").vpc;
    if (!c.leftOut) {
      ProgramRun alone = run({"--vpcs", a2Vpc});
      ASSERT_EQ(alone.status, 0) << alone.out << alone.err << mainLog();
    }
    ProgramRun rest = run({"--vpcs", b1Vpc});
    ASSERT_EQ(rest.status, 0) << rest.out << rest.err << mainLog();
    for (const std::string label : {"a1", "b1"}) {
      EXPECT_EQ(natsLeft(label), std::vector<std::string>{staying(label)}) << label;
    }
    if (!c.leftOut) {
      EXPECT_EQ(natsLeft("a2"), std::vector<std::string>{staying("a2")});
    }
  }
}

// A VPC the configuration lists twice (its account listed twice) is walked
// and counted once.
TEST_F(ReleaseEipsMultipleAccount, AnAccountListedTwiceIsWalkedOnce) {
  seed({{"a1", kA, kR1}, {"b1", kB, kR1}});
  config_["account_info"].push_back(config_["account_info"][0]);
  writeConfig();
  ProgramRun r = run();
  ASSERT_EQ(r.status, 0) << r.out << r.err << mainLog();
  EXPECT_EQ(walkSummaries(), std::vector<std::string>{"walk done: 2 VPCs done, 0 passed over, 0 failed"});
  const auto lines = walkLines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "vpc a1"), 1) << ::testing::PrintToString(lines);
}

// Every VPC's settings are read before the first VPC: incomplete entries
// anywhere stop the run, all named at once, before any account is touched.
TEST_F(ReleaseEipsMultipleAccount, AnIncompleteVpcEntryStopsTheRunBeforeAnyVpc) {
  seed({{"a1", kA, kR1}, {"b1", kB, kR2}});
  config_["account_info"][1]["regions"][0]["vpcs"][0].erase("spoke_gw_name");
  config_["account_info"][0].erase("role_name");
  writeConfig();
  const size_t requests = testing::MotoServer::instance().requests().size();
  ProgramRun r = run();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "**Error** " + yaml_ +
                       ": missing keys: account_info[0].role_name, account_info[1].regions[0].vpcs[0].spoke_gw_name\n");
  EXPECT_EQ(testing::MotoServer::instance().requests().size(), requests);
  EXPECT_FALSE(pathExists(folder("a1")));
}

// A VPC id that would put its folder outside the backup folder stops the run
// before any VPC, as an incomplete entry does.
TEST_F(ReleaseEipsMultipleAccount, AVpcIdUnfitForAFolderStopsTheRunBeforeAnyVpc) {
  seed({{"a1", kA, kR1}, {"b1", kB, kR2}});
  config_["account_info"][1]["regions"][0]["vpcs"][0]["vpc_id"] = "../../x";
  writeConfig();
  const size_t requests = testing::MotoServer::instance().requests().size();
  ProgramRun r = run();
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(mainLog().find("unsafe vpc_id \"../../x\" for a backup path"), std::string::npos) << mainLog();
  EXPECT_EQ(testing::MotoServer::instance().requests().size(), requests);
  EXPECT_EQ(walkLines(), std::vector<std::string>{"error"}) << mainLog();
  EXPECT_FALSE(pathExists(folder("a1")));
}

// The walk takes each VPC's folder in turn: a VPC whose folder another
// process holds stops the walk there with status 1, untouched, and a rerun
// once the folder is free goes on from it.
TEST_F(ReleaseEipsMultipleAccount, AVpcFolderInUseStopsTheWalkThere) {
  seed({{"a1", kA, kR1}, {"a2", kA, kR1}, {"b1", kB, kR1}});
  const Json original = awsStates();
  {
    FolderLock held(folder("a2"));
    ProgramRun r = run();
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(mainLog().find("**Error** " + folder("a2") + " is in use by another run (pid " +
                             std::to_string(::getpid()) + ")"),
              std::string::npos)
        << mainLog();
    EXPECT_EQ(mementos("a1"), 2u);
    EXPECT_EQ(awsStates()["a2"], original["a2"]);
    EXPECT_EQ(awsStates()["b1"], original["b1"]);
  }
  ProgramRun again = run();
  ASSERT_EQ(again.status, 0) << again.out << again.err << mainLog();
  for (const std::string label : {"a1", "a2", "b1"}) EXPECT_EQ(mementos(label), 2u) << label;
}

// Only EC2's not-found answer passes a VPC over; a look-up that fails in any
// other way ends the run with status 1 before the VPC is touched.
TEST_F(ReleaseEipsMultipleAccount, AFailedVpcLookUpEndsTheRun) {
  struct Case {
    std::string what;
    std::function<void()> arrange;
    std::string mend = "";  // what the walk's line names before the rerun
  };
  auto& moto = testing::MotoServer::instance();
  const std::vector<Case> cases = {
      {"refused",
       [&] {
         moto.injectReply("DescribeVpcs", 403,
                          "<Response><Errors><Error><Code>UnauthorizedOperation</Code><Message>no</Message></Error>"
                          "</Errors><RequestID>r</RequestID></Response>");
       },
       "mend what the lines of " + kA + ":a1 above name, then "},
      {"throttled past the retries", [&] { moto.injectFault("DescribeVpcs", "throttle", 3); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    seed({{"a1", kA, kR1}, {"b1", kB, kR1}});
    const Json original = awsStates();
    c.arrange();
    ProgramRun r = run();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(walkLines(), (std::vector<std::string>{"account " + kA, "region " + kR1, "error"})) << mainLog();
    EXPECT_EQ(walkSummaries(),
              std::vector<std::string>{"walk failed: 0 VPCs done, 0 passed over, 1 failed (a1); " + c.mend +
                                       "rerun trelmark --yaml_file " + yaml_ + " --vpcs " + kA +
                                       ":a1 to go on with it; not reached: " + kB + ":b1; trelmark --yaml_file " +
                                       yaml_ + " --vpcs " + kB + ":b1 takes them alone"});
    EXPECT_EQ(awsStates(), original);
    EXPECT_FALSE(pathExists(folder("a1")));
    EXPECT_TRUE(s3Keys().empty());
  }
}

}  // namespace
}  // namespace trelmark
