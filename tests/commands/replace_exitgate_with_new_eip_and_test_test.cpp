// The replace-with-new-EIP-and-test mode against the AWS test peer and the
// test controller: spoke gateways, SNAT, the connectivity test, the undo
// history, resume, revert, the stop on a shifted history and dry run.
#include "commands/replace_exitgate_with_new_eip_and_test.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "emulators/controller_fixture.h"
#include "lib/spoke.h"
#include "lib/test.h"
#include "package/Globals.h"
#include "package/exceptions.h"
#include "package/files.h"
#include "package/history.h"
#include "package/json_text.h"
#include "support/moto.h"
#include "support/test_support.h"

namespace trelmark {
namespace {

using testing::LogCapture;
using testing::ScopedEnv;
using testing::TempDir;

// The configuration names this variable through controller_password_env, and the password_ member
// sets it for the whole life of each test.
const char* const kPasswordEnv = "TRELMARK_TEST_CONTROLLER_PASSWORD";
// Name given to the spoke gateway in the configuration; the first listed gateway's name must start
// with it, and its tag is read back under this name.
const char* const kSpoke = "spoke-gw";

// Each test gets a fresh temporary folder, a reset moto server holding one VPC with three subnets,
// and a controller emulator that knows each subnet's id by its CIDR.
class ReplaceWithNewEipAndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The command and undo histories and the memento kinds are reset before the spoke and test
    // kinds are registered, so each test starts from empty histories and only these kinds.
    testing::resetProcessState();
    CommandHistory::resetForTests();
    MementoHistory::resetForTests();
    resetMementoKindsForTests();
    registerSpokeMementos();
    registerTestMementos();
    // Clears the EC2 and S3 state that an earlier test left in the shared moto server.
    testing::MotoServer::instance().reset();
    env_ = std::make_unique<testing::ControllerTestEnv>();
    ec2_ = testing::motoClient("ec2");
    s3_ = testing::motoClient("s3");
    s3_->call("CreateBucket", {{"Bucket", "bkt"}});
    vpc_ = ec2_->call("CreateVpc", Json{{"CidrBlock", "10.0.0.0/16"}})["Vpc"]["VpcId"];
    for (int i = 0; i < 3; ++i) {
      const std::string cidr = "10.0." + std::to_string(i + 1) + ".0/24";
      const std::string az = std::string("us-east-1") + static_cast<char>('a' + i);
      subnets_.push_back(ec2_->call(
          "CreateSubnet", Json{{"VpcId", vpc_}, {"CidrBlock", cidr}, {"AvailabilityZone", az}})["Subnet"]["SubnetId"]);
      // Lets the emulator report the moto subnet id for a gateway's CIDR, so what the controller
      // lists matches EC2.
      ctl().setSubnetId(cidr, subnets_.back());
    }
    // The connectivity suite runs in the working directory, so the test moves into the temporary
    // folder; TearDown moves back to the source tree.
    ASSERT_EQ(::chdir(dir_.path().c_str()), 0);  // the connectivity suite runs here
    // One test entry per subnet; the first test expects the written tests_out.json to hold two
    // entries, each with a gw_name.
    writeFileAtomic(dir_.path() + "/tests_in.json",
                    dumpJson(Json::array({Json{{"gw_subnet_id", subnets_[0]}, {"ec2", "a"}},
                                          Json{{"gw_subnet_id", subnets_[1]}, {"ec2", "b"}},
                                          Json{{"gw_subnet_id", subnets_[2]}, {"ec2", "c"}}}),
                             2));
  }
  void TearDown() override {
    // EXPECT rather than ASSERT, so the controller and histories are still torn down when the
    // chdir fails.
    EXPECT_EQ(::chdir(TM_SOURCE_DIR), 0);
    env_.reset();
    testing::resetProcessState();
    CommandHistory::resetForTests();
    MementoHistory::resetForTests();
  }

  // NAT gateways in the first `count` subnets, each with a route table whose
  // default route goes to it.
  void seedNatGateways(int count) {
    for (int i = 0; i < count; ++i) {
      Json eip = ec2_->call("AllocateAddress", Json{{"Domain", "vpc"}});
      std::string nat = ec2_->call(
          "CreateNatGateway",
          Json{{"SubnetId", subnets_[i]}, {"AllocationId", eip["AllocationId"]}})["NatGateway"]["NatGatewayId"];
      std::string rtb = ec2_->call("CreateRouteTable", Json{{"VpcId", vpc_}})["RouteTable"]["RouteTableId"];
      ec2_->call("CreateRoute",
                 Json{{"RouteTableId", rtb}, {"DestinationCidrBlock", "0.0.0.0/0"}, {"NatGatewayId", nat}});
      nats_.push_back(nat);
    }
  }

  // Defaults are hs_mode 2 with the connectivity test on; the tag "team,net" is expected to reach
  // the controller as "team:net".
  Json config(int hs_mode = 2, bool enable_test = true) const {
    return Json{{"id", "replace_exitgate_with_new_eip_and_test"},
                {"hs_mode", hs_mode},
                {"log_output_path", dir_.path() + "/out"},
                {"vpc",
                 {{"aws_account_id", "123456789012"},
                  {"vpc_id", vpc_},
                  {"region", "us-east-1"},
                  {"role_name", "migration"},
                  {"spoke_gw_name", kSpoke},
                  {"spoke_gw_size", nullptr},
                  {"spoke_gw_tag", "team,net"},
                  {"tag_way_book", {{"key", "migrated"}, {"value", "yes"}}}}},
                {"controller",
                 {{"controller_ip", env_->controller().address()},
                  {"controller_user", "admin"},
                  {"controller_password_env", kPasswordEnv},
                  {"aws_account_name", nullptr},
                  {"ctrl_role_app", "qlv-role-app"},
                  {"ctrl_role_ec2", "qlv-role-ec2"},
                  {"gateway_role_app", nullptr},
                  {"gateway_role_ec2", nullptr}}},
                {"backup",
                 {{"backup_folder", dir_.path() + "/backups"},
                  {"exitgate_backup_dir", "exitgate-backup"},
                  {"s3_bucket", "bkt"}}},
                {"test",
                 {{"enable_test", enable_test},
                  {"input_test_config", dir_.path() + "/tests_in.json"},
                  {"output_test_config", dir_.path() + "/tests_out.json"}}},
                {"workflow_account", nullptr}};
  }
  // backup_folder, then exitgate_backup_dir, the account id and the VPC id from config();
  // memento.json and history.json are kept here.
  std::string folder() const { return dir_.path() + "/backups/exitgate-backup/123456789012/" + vpc_; }

  // The exit status the program would end with.
  int run(const Json& cfg, bool revert = false) {
    // The manager is reset first so each run starts without AWS clients left by the run before it.
    Globals::aws_client_manager.reset();
    replace_exitgate_with_new_eip_and_test::Manager handler;
    try {
      if (revert)
        handler.revert(cfg);
      else
        handler.execute(cfg);
    } catch (const ProcessExit& e) {
      // The program's exit comes back as ProcessExit and its status is returned; a run that
      // returns normally counts as 0, and any other exception fails the test.
      return e.status;
    }
    return 0;
  }

  testing::ControllerEmulator& ctl() { return env_->controller(); }
  // Gateways as "<name> <subnet cidr> snat|-".
  std::vector<std::string> gateways() {
    std::vector<std::string> out;
    for (const auto& g : ctl().gateways()) out.push_back(g.name + " " + g.subnet_cidr + (g.snat ? " snat" : " -"));
    return out;
  }
  // Kinds of the stored undo records as "<kind>[*]" (* = begin mark).
  std::vector<std::string> records() const {
    std::vector<std::string> out;
    // A missing file counts as no records, as after a dry run or a run with a command count of
    // zero.
    if (!pathExists(folder() + "/memento.json")) return out;
    Json file = Json::parse(readFile(folder() + "/memento.json"));
    for (const auto& r : file["mementos"])
      out.push_back(r["kind"].get<std::string>() + (r["MarkBegin"].get<bool>() ? "*" : ""));
    return out;
  }
  std::string s3Object(const std::string& name) {
    const std::string file = dir_.path() + "/s3-" + name;
    // The S3 key mirrors folder() below backup_folder; the object is downloaded into the temporary
    // folder and read back as text.
    s3_->getObjectToFile("bkt", "exitgate-backup/123456789012/" + vpc_ + "/" + name, file);
    return readFile(file);
  }
  size_t changes() {
    size_t n = 0;
    for (const auto& a : ctl().actions())
      if (a.rfind("create_", 0) == 0 || a.rfind("delete_", 0) == 0 || a == "enable_snat" || a == "disable_snat") ++n;
    return n;
  }
  int available() {
    // Counts available NAT gateways in the VPC; staying at the seeded number shows the mode leaves
    // them in place.
    return static_cast<int>(
        ec2_->call("DescribeNatGateways", Json{{"Filter",
                                                {Json{{"Name", "vpc-id"}, {"Values", {vpc_}}},
                                                 Json{{"Name", "state"}, {"Values", {"available"}}}}}})["NatGateways"]
            .size());
  }

  TempDir dir_;
  std::unique_ptr<testing::ControllerTestEnv> env_;
  aws::AwsClientPtr ec2_, s3_;
  std::string vpc_;
  std::vector<std::string> subnets_, nats_;
  ScopedEnv password_{kPasswordEnv, "test-controller-password"};
  ScopedEnv suitePath_{"PYTHONPATH", std::string(TM_SOURCE_DIR) + "/tests/emulators"};
  // Connectivity suite result defaults to a pass; a test overrides it with its own ScopedEnv to
  // make the suite fail.
  ScopedEnv suite_{"TRELMARK_FAKE_SUITE_RESULT", "pass"};
};

TEST_F(ReplaceWithNewEipAndTest, DeploysSpokesEnablesSnatTestsResumesAsDoneAndReverts) {
  seedNatGateways(2);
  ASSERT_EQ(run(config()), 0);

  // A primary and two HA gateways, SNAT on the primary; NAT gateways stay.
  const auto deployed = gateways();
  ASSERT_EQ(deployed.size(), 2u) << ::testing::PrintToString(deployed);
  EXPECT_EQ(deployed[0].rfind(std::string(kSpoke) + " ", 0), 0u) << deployed[0];
  EXPECT_NE(deployed[0].find(" snat"), std::string::npos);
  EXPECT_EQ(available(), 2);
  EXPECT_EQ(records(),
            (std::vector<std::string>{"HsSpokeCreateMemento*", "HsSpokeCreateMemento", "SnatEnableMemento*"}));
  // The test configuration got every spoke gateway's record.
  const Json tests = Json::parse(readFile(dir_.path() + "/tests_out.json"));
  ASSERT_EQ(tests.size(), 2u);
  for (const auto& t : tests) EXPECT_TRUE(t.contains("gw_name")) << t.dump();
  // The S3 copy of memento.json holds the same three records as the local one.
  EXPECT_EQ(Json::parse(s3Object("memento.json"))["mementos"].size(), 3u);
  const auto tag = ctl().gateway(kSpoke)->tag;
  EXPECT_EQ(tag, "team:net");

  // A rerun finds every step done: no controller change, the test again.
  const size_t before = changes();
  // tests_out.json is removed so that its reappearance shows the rerun ran the test again.
  std::filesystem::remove(dir_.path() + "/tests_out.json");
  ASSERT_EQ(run(config()), 0);
  EXPECT_EQ(changes(), before);
  EXPECT_TRUE(pathExists(dir_.path() + "/tests_out.json"));
  EXPECT_EQ(records().size(), 3u);

  // Revert: SNAT off first, then the HA gateways before the primary.
  ctl().clearRequests();
  ASSERT_EQ(run(config(), true), 0);
  EXPECT_TRUE(gateways().empty()) << ::testing::PrintToString(gateways());
  EXPECT_TRUE(records().empty());
  std::vector<std::string> undo;
  for (const auto& r : ctl().requests())
    if (r.action() == "disable_snat" || r.action() == "delete_multicloud_gateway") undo.push_back(r.action());
  // One SNAT disable plus one deletion for each of the two gateways makes three undo requests, and
  // the SNAT one comes first.
  ASSERT_EQ(undo.size(), 3u);
  EXPECT_EQ(undo.front(), "disable_snat");
  EXPECT_EQ(Json::parse(s3Object("memento.json"))["mementos"].size(), 0u);
  // The revert empties the undo records but keeps the discovery in history.json.
  EXPECT_TRUE(pathExists(folder() + "/history.json")) << "the discovery stays";
  EXPECT_EQ(available(), 2);
}

TEST_F(ReplaceWithNewEipAndTest, AFailedTestUndoesTheSnatUnitSaysWhyAndARerunEnablesItAgain) {
  seedNatGateways(2);
  {
    ScopedEnv fail("TRELMARK_FAKE_SUITE_RESULT", "fail");
    LogCapture log;
    EXPECT_EQ(run(config()), 1);
    EXPECT_TRUE(log.contains("  **Error** EC2 test failure")) << log.joined();
  }
  // Only the SNAT unit was undone; the spoke unit's two records stay, so a rerun resumes at the
  // SNAT step.
  EXPECT_EQ(records(), (std::vector<std::string>{"HsSpokeCreateMemento*", "HsSpokeCreateMemento"}));
  auto deployed = gateways();
  ASSERT_EQ(deployed.size(), 2u);
  EXPECT_EQ(deployed[0].find(" snat"), std::string::npos) << "SNAT was switched off again";
  EXPECT_EQ(Json::parse(s3Object("memento.json"))["mementos"].size(), 2u) << "uploaded before the exit";

  ASSERT_EQ(run(config()), 0);
  EXPECT_EQ(gateways().size(), 2u);
  EXPECT_NE(gateways()[0].find(" snat"), std::string::npos);
  EXPECT_EQ(records().back(), "SnatEnableMemento*");
}

TEST_F(ReplaceWithNewEipAndTest, ARunStoppedByAFailedStepResumesAtThatStep) {
  seedNatGateways(2);
  // The test expects the rerun's single HA request to succeed, so only the first run meets the 500
  // reply.
  ctl().failWith500("create_multicloud_ha_gateway", 1);
  {
    LogCapture log;
    EXPECT_EQ(run(config()), 1);
    EXPECT_TRUE(log.contains("  **Error** ")) << log.joined();
  }
  // Only the primary's record, with its begin mark, is kept after the HA request fails.
  EXPECT_EQ(records(), (std::vector<std::string>{"HsSpokeCreateMemento*"})) << "a failed request undoes nothing";
  ctl().clearRequests();
  ASSERT_EQ(run(config()), 0);
  // The rerun reads the primary's record as done and starts at the HA gateway.
  EXPECT_TRUE(ctl().requests("create_multicloud_primary_gateway").empty()) << "the primary was not deployed again";
  EXPECT_EQ(ctl().requests("create_multicloud_ha_gateway").size(), 1u);
  EXPECT_EQ(records(),
            (std::vector<std::string>{"HsSpokeCreateMemento*", "HsSpokeCreateMemento", "SnatEnableMemento*"}));
}

TEST_F(ReplaceWithNewEipAndTest, AFailedSpokeCreationUndoesTheWholeSpokeUnit) {
  seedNatGateways(2);
  // The controller accepts the HA gateways but never lists them.
  ctl().replyWith("create_multicloud_ha_gateway", Json{{"return", true}, {"results", "ok"}}, -1);
  LogCapture log;
  EXPECT_EQ(run(config()), 1);
  EXPECT_TRUE(log.contains("  **Error** Spoke gateway spoke-gw creation failure")) << log.joined();
  // The whole spoke unit is undone: neither records nor gateways remain, including the primary
  // that had been created.
  EXPECT_TRUE(records().empty());
  EXPECT_TRUE(gateways().empty()) << ::testing::PrintToString(gateways());
}

// A rerun whose steps no longer line up with the recorded ones stops before
// any change: here a wider command count meets the SNAT record where the
// next spoke step would read its own.
TEST_F(ReplaceWithNewEipAndTest, ARerunWhoseStepsShiftedStopsBeforeAnyChange) {
  seedNatGateways(2);
  // A command count of 1 ends the first run early; the log reports the stop and the expected
  // records hold one spoke record and a SNAT record.
  Globals::cmdcnt = 1;
  {
    LogCapture log;
    ASSERT_EQ(run(config()), 0);
    EXPECT_TRUE(log.contains("- Terminate with command count 1")) << log.joined();
  }
  EXPECT_EQ(records(), (std::vector<std::string>{"HsSpokeCreateMemento*", "SnatEnableMemento*"}));

  // A count of -1 runs every step; the rerun now meets the SNAT record where its next spoke step
  // expects its own, exits with 1 before any controller change and leaves both records.
  Globals::cmdcnt = -1;
  const size_t before = changes();
  LogCapture log;
  EXPECT_EQ(run(config()), 1);
  EXPECT_EQ(changes(), before);
  EXPECT_TRUE(log.contains("revert first")) << log.joined();
  EXPECT_TRUE(log.contains("  **Error** the undo history holds a SnatEnableMemento record")) << log.joined();
  EXPECT_EQ(records().size(), 2u);
}

TEST_F(ReplaceWithNewEipAndTest, ACommandCountOfZeroDeploysNothingAndEnablesNoSnat) {
  seedNatGateways(2);
  // With a count of zero and the test off, the run exits 0 with no controller change and no
  // records.
  Globals::cmdcnt = 0;
  ASSERT_EQ(run(config(2, false)), 0);
  EXPECT_EQ(changes(), 0u);
  EXPECT_TRUE(records().empty());
  // A later full run starts at the first spoke gateway.
  Globals::cmdcnt = -1;
  // The full run that follows records all three steps from the first spoke gateway.
  ASSERT_EQ(run(config(2, false)), 0);
  EXPECT_EQ(records().size(), 3u);
}

TEST_F(ReplaceWithNewEipAndTest, ADryRunChangesNothing) {
  seedNatGateways(2);
  Globals::dry_run = true;
  ASSERT_EQ(run(config()), 0);
  EXPECT_EQ(changes(), 0u);
  EXPECT_TRUE(gateways().empty());
  EXPECT_FALSE(pathExists(folder() + "/memento.json"));
  EXPECT_FALSE(pathExists(folder() + "/history.json"));
  // value() with an empty default covers a listing with no Contents key, as S3 returns for an
  // empty bucket.
  EXPECT_TRUE(s3_->call("ListObjectsV2", {{"Bucket", "bkt"}}).value("Contents", Json::array()).empty());
  EXPECT_EQ(available(), 2);
}

TEST_F(ReplaceWithNewEipAndTest, FewerThanTwoNatGatewaysStopAfterRecordingTheDiscovery) {
  // With one NAT gateway the run exits 1 and prints the error to stdout, but history.json is still
  // written: the discovery is recorded before the count is checked.
  seedNatGateways(1);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(run(config()), 1);
  EXPECT_NE(::testing::internal::GetCapturedStdout().find("**Error** replace_exitgate_retain_eip_no_tmp_exitgate "
                                                          "requires two Exitgate, only 1 is found"),
            std::string::npos);
  EXPECT_EQ(changes(), 0u);
  EXPECT_TRUE(pathExists(folder() + "/history.json"));
}

}  // namespace
}  // namespace trelmark
