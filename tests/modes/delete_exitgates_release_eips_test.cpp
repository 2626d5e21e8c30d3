// The delete-and-release mode through the built trelmark program against the
// AWS test peer: the resulting route tables, NAT gateways, Elastic IPs,
// backups (local and in S3), histories, messages and exit status.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <iostream>
#include <thread>

#include "lib/s3_serial.h"
#include "modes/mode_run.h"
#include "modes/scene.h"
#include "programs/run_program.h"
#include "package/files.h"
#include "package/json_text.h"
#include "support/moto.h"
#include "support/test_support.h"

namespace trelmark {
namespace {

using testing::ProgramRun;
using testing::Scene;
using testing::SceneSpec;

const std::string kMode = "delete_exitgates_release_eips";

class ReleaseEips : public ::testing::Test {
 protected:
  void SetUp() override { testing::MotoServer::instance().reset(); }

  void seed(const SceneSpec& spec, int hs_mode = 2) {
    scene_ = testing::buildScene(spec);
    yaml_ = testing::writeSceneConfig(scene_, root(), kMode, hs_mode);
  }
  const std::string& root() const { return dir_.path(); }
  std::string folder() const { return testing::sceneVpcFolder(scene_, root()); }
  ProgramRun run(std::vector<std::string> extra = {}) { return testing::runYaml(root(), yaml_, std::move(extra)); }

  // A table made after the backups routes 0.0.0.0/0 to `gateway`, then a run:
  // its move finds that table still on the gateway, fails its step and
  // deletes no NAT gateway. Returns the AWS state before the run.
  Json runWithATableTheBackupsMissed(const std::string& gateway) {
    auto ec2 = testing::motoClient("ec2");
    const std::string table = ec2->call("CreateRouteTable", {{"VpcId", scene_.vpc}})["RouteTable"]["RouteTableId"];
    ec2->call("CreateRoute",
              {{"RouteTableId", table}, {"DestinationCidrBlock", "0.0.0.0/0"}, {"NatGatewayId", gateway}});
    const Json before = testing::awsState(scene_);
    ProgramRun r = run();
    EXPECT_EQ(r.status, 1) << mainLog();
    EXPECT_NE(mainLog().find("  **Error** routes still use " + gateway + ": ['0.0.0.0/0 in " + table + "']"),
              std::string::npos)
        << mainLog();
    EXPECT_EQ(testing::awsState(scene_)["nat_gateways"], before["nat_gateways"]);
    return before;
  }
  std::string mainLog() const { return testing::mainLogOf(root()); }
  Json discovered() const { return Json::parse(readFile(folder() + "/history.json"))["commands"][0]["records"]; }
  std::vector<std::string> mementoKinds() const {
    std::vector<std::string> kinds;
    if (!pathExists(folder() + "/memento.json")) return kinds;
    const Json history = Json::parse(readFile(folder() + "/memento.json"));
    for (const auto& m : history["mementos"]) kinds.push_back(m["kind"]);
    return kinds;
  }
  // The scene name of the NAT gateway of a discovery record.
  std::string natName(const Json& record) const {
    for (const auto& n : scene_.nats)
      if (n.id == record["nat_gw_id"]) return n.name;
    return "?";
  }
  const testing::SceneNat& nat(const std::string& name) const {
    return *std::find_if(scene_.nats.begin(), scene_.nats.end(), [&](const auto& n) { return n.name == name; });
  }
  std::string stableName(const testing::SceneNat& n) const {
    return "nat@" + scene_.names.at(n.subnet) + "/" + scene_.names.at(n.allocation);
  }
  std::vector<std::string> s3Keys() const { return testing::backupKeys(scene_); }
  // The discovery record gone from the folder and from its S3 copy.
  void loseHistory() {
    std::filesystem::remove(folder() + "/history.json");
    auto s3 = testing::motoClient("s3");
    for (const auto& o : s3->paginate("ListObjectsV2", {{"Bucket", scene_.bucket}}, "Contents")) {
      const std::string key = o["Key"];
      if (key.size() >= 13 && key.compare(key.size() - 13, 13, "/history.json") == 0)
        s3->call("DeleteObject", {{"Bucket", scene_.bucket}, {"Key", key}});
    }
  }
  // A busier day for a NAT gateway, an hour ago.
  void addTraffic(const std::string& natId, double bytes) {
    std::time_t t = std::time(nullptr) - 3600;
    char at[32];
    std::strftime(at, sizeof at, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&t));
    const Json dims = Json::array({{{"Name", "NatGatewayId"}, {"Value", natId}}});
    Json data = Json::array();
    for (const char* metric : {"BytesInFromDestination", "BytesInFromSource"})
      data.push_back(
          {{"MetricName", metric}, {"Dimensions", dims}, {"Timestamp", at}, {"Value", bytes}, {"Unit", "Bytes"}});
    testing::motoClient("monitoring")->call("PutMetricData", {{"Namespace", "AWS/NATGateway"}, {"MetricData", data}});
  }
  // Deletes the NAT gateway of a discovery record and makes another on its
  // subnet and Elastic IP (as an undo does), its routes moved onto it;
  // returns its id.
  std::string recreate(const Json& record) {
    auto ec2 = testing::motoClient("ec2");
    const std::string recorded = record["nat_gw_id"];
    const testing::SceneNat& gone = nat(natName(record));
    ec2->call("DeleteNatGateway", {{"NatGatewayId", recorded}});
    const std::string now = ec2->call("CreateNatGateway", {{"SubnetId", gone.subnet},
                                                           {"AllocationId", gone.allocation}})["NatGateway"]
                                                          ["NatGatewayId"];
    const Json byVpc = Json::array({{{"Name", "vpc-id"}, {"Values", {scene_.vpc}}}});
    for (const auto& t : ec2->paginate("DescribeRouteTables", {{"Filters", byVpc}}, "RouteTables"))
      for (const auto& route : t["Routes"])
        if (route.value("NatGatewayId", "") == recorded)
          ec2->call("ReplaceRoute", {{"RouteTableId", t["RouteTableId"]},
                                     {"DestinationCidrBlock", route["DestinationCidrBlock"]},
                                     {"NatGatewayId", now}});
    return now;
  }
  int requestsOf(const std::string& operation) const {
    return static_cast<int>(testing::MotoServer::instance().requests(operation).size());
  }

  testing::TempDir dir_;
  Scene scene_;
  std::string yaml_;
};

// Every private route that went to a released NAT gateway now goes to the
// one that stays; the others are deleted; a revert brings everything back.
TEST_F(ReleaseEips, MigratesTwoThreeAndFourNatGatewaysAndRevertsEach) {
  const std::vector<std::vector<double>> traffics = {{2e9, 1e9}, {3e9, 1e9, 2e9}, {4e9, 1e9, 3e9, 2e9}};
  for (const auto& traffic : traffics) {
    SCOPED_TRACE(std::to_string(traffic.size()) + " NAT gateways");
    testing::MotoServer::instance().reset();
    testing::clearRunFolders(root());
    seed({traffic});
    const Json original = testing::awsState(scene_);

    ProgramRun r = run();
    ASSERT_EQ(r.status, 0) << r.out << r.err << mainLog();
    const Json records = discovered();
    ASSERT_EQ(records.size(), traffic.size());
    // Recorded in ascending sized traffic; the second one stays.
    std::vector<std::string> order;
    for (size_t i = 0; i < records.size(); ++i) {
      order.push_back(natName(records[i]));
      if (i > 0) {
        EXPECT_LE(records[i - 1]["bps"].get<double>(), records[i]["bps"].get<double>());
      }
    }
    const auto& staying = nat(order[1]);
    EXPECT_NE(mainLog().find("- NAT gateway " + staying.id + " stays: the second least busy after the failover rule (" +
                             records[0]["nat_gw_id"].get<std::string>() + " "),
              std::string::npos)
        << mainLog();

    const Json after = testing::awsState(scene_);
    EXPECT_EQ(after["nat_gateways"], Json::array({stableName(staying)}));
    for (size_t i = 0; i < traffic.size(); ++i) {
      const Json& routes = after["route_tables"]["rtb-private" + std::to_string(i)]["routes"];
      for (const std::string& dest : {std::string("0.0.0.0/0"), "192.168." + std::to_string(i) + ".0/24"})
        EXPECT_NE(std::find(routes.begin(), routes.end(), dest + " -> " + stableName(staying) + " active CreateRoute"),
                  routes.end())
            << routes.dump();
    }
    // Elastic IPs stay allocated; only the one that stays is in use.
    EXPECT_EQ(after["addresses"].size(), traffic.size());
    std::vector<std::string> kinds;
    std::vector<std::string> files;
    for (size_t i = 0; i < traffic.size(); ++i) {
      files.push_back("exitgate-backup/123456789012/vpc/rt/rtb-private" + std::to_string(i) + ".txt");
      if (order[i] != staying.name) {
        kinds.insert(kinds.end(), {"ExitGateTrafficMemento", "ExitGateDeleteMemento"});
        EXPECT_TRUE(pathExists(folder() + "/nat/" + nat(order[i]).id + ".txt")) << order[i];
        files.push_back("exitgate-backup/123456789012/vpc/nat/" + stableName(nat(order[i])) + ".txt");
      }
    }
    EXPECT_EQ(mementoKinds(), kinds);
    for (const char* f : {"history.json", "memento.json", "pending_step.json", s3::kSerialObject})
      files.push_back(std::string("exitgate-backup/123456789012/vpc/") + f);
    std::sort(files.begin(), files.end());
    EXPECT_EQ(s3Keys(), files);

    ProgramRun back = run({"--revert"});
    ASSERT_EQ(back.status, 0) << back.out << back.err << mainLog();
    EXPECT_EQ(testing::awsState(scene_), original);
    EXPECT_TRUE(mementoKinds().empty());
  }
}

// NAT gateways of other kinds beside the public ones. A private NAT gateway
// carrying a partner range is none of the mode's: its routes are neither
// moved to the one that stays nor moved back. A NAT gateway with a secondary
// Elastic IP is deleted and comes back on both addresses with the revert.
TEST_F(ReleaseEips, PrivateAndMultiAddressNatGatewaysAreGivenBackAsTheyWere) {
  for (const bool privateNat : {true, false}) {
    SCOPED_TRACE(privateNat ? "a private NAT gateway" : "a secondary Elastic IP");
    testing::MotoServer::instance().reset();
    testing::clearRunFolders(root());
    seed({{3e9, 1e9, 2e9}});
    std::string priv;
    if (privateNat) {
      priv = testing::addPrivateNat(scene_, "100.64.0.0/10", "10.20.60.0/24");
    } else {
      // Two of them are deleted, whichever stays.
      for (size_t i = 0; i < 3; ++i) testing::giveSecondaryEip(scene_, i);
    }
    const auto partner = testing::routesTo(scene_, "100.64.0.0/10");
    const Json original = testing::awsState(scene_);

    ProgramRun r = run();
    ASSERT_EQ(r.status, 0) << r.out << r.err << mainLog();
    EXPECT_EQ(discovered().size(), 3u);
    if (privateNat) {
      EXPECT_NE(mainLog().find("  private NAT gateway " + priv + " left as it is"), std::string::npos) << mainLog();
      EXPECT_EQ(testing::routesTo(scene_, "100.64.0.0/10"), partner);
    } else {
      int freed = 0;
      for (size_t i = 0; i < 3; ++i) freed += testing::associated(scene_, "eip" + std::to_string(i) + "-secondary") ? 0 : 1;
      EXPECT_EQ(freed, 2);
    }

    ProgramRun back = run({"--revert"});
    ASSERT_EQ(back.status, 0) << back.out << back.err << mainLog();
    EXPECT_EQ(testing::awsState(scene_), original);
    for (size_t i = 0; i < 3 && !privateNat; ++i) {
      EXPECT_TRUE(testing::associated(scene_, "eip" + std::to_string(i) + "-secondary")) << i;
    }
  }
}

TEST_F(ReleaseEips, CommandCountStopsTheWalkAndARerunGoesOn) {
  struct Case {
    int cmdcnt;
    int released;  // NAT gateways released before the stop
    std::string line;
  };
  const Case cases[] = {{0, 0, "- Terminate with command count 0"},
                        {1, 1, "- Terminate with command count 1"},
                        {2, 1, "- Terminate with command count 2"}};
  for (const auto& c : cases) {
    SCOPED_TRACE("cmdcnt " + std::to_string(c.cmdcnt));
    testing::MotoServer::instance().reset();
    testing::clearRunFolders(root());
    seed({{4e9, 1e9, 3e9, 2e9}});
    ProgramRun r = run({"--cmdcnt", std::to_string(c.cmdcnt)});
    ASSERT_EQ(r.status, 0) << r.out << r.err << mainLog();
    EXPECT_NE(mainLog().find(c.line), std::string::npos) << mainLog();
    EXPECT_EQ(discovered().size(), 4u);
    EXPECT_EQ(mementoKinds().size(), 2u * c.released);
    EXPECT_EQ(testing::awsState(scene_)["nat_gateways"].size(), 4u - c.released);

    ProgramRun rest = run();
    ASSERT_EQ(rest.status, 0) << rest.out << rest.err;
    EXPECT_EQ(mainLog().find("- Terminate with command count", mainLog().find(c.line) + 1), std::string::npos);
    EXPECT_EQ(mementoKinds().size(), 6u);
    EXPECT_EQ(testing::awsState(scene_)["nat_gateways"].size(), 1u);
  }
}

TEST_F(ReleaseEips, ARunStoppedByAFaultResumesWithoutRepeatingAStep) {
  auto& moto = testing::MotoServer::instance();
  seed({{3e9, 1e9, 2e9}});
  // The second deletion is refused, after the first NAT gateway's routes
  // moved and it was deleted, and the second one's routes moved.
  moto.injectReply("DeleteNatGateway", 403,
                   "<Response><Errors><Error><Code>UnauthorizedOperation</Code><Message>no</Message></Error>"
                   "</Errors><RequestID>r</RequestID></Response>",
                   1, 1);
  moto.interruptAt(0, "refuse");
  ProgramRun r = run();
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(mainLog().find("UnauthorizedOperation"), std::string::npos) << mainLog();
  EXPECT_NE(mainLog().find("  **Error** "), std::string::npos) << mainLog();
  EXPECT_NE(r.err.find("trelmark::aws::AwsError: An error occurred (UnauthorizedOperation)"), std::string::npos) << r.err;
  EXPECT_EQ(mementoKinds().size(), 3u);
  // The failing step's folder state went to S3 as well, beside the serial.
  EXPECT_EQ(s3Keys().size(), 9u) << ::testing::PrintToString(s3Keys());

  const size_t deletesBefore = moto.requests("DeleteNatGateway").size();
  const size_t movesBefore = moto.requests("ReplaceRoute").size() + moto.requests("CreateRoute").size();
  ProgramRun again = run();
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  // Only the refused deletion is sent again; no route moves twice.
  EXPECT_EQ(moto.requests("DeleteNatGateway").size() - deletesBefore, 1u);
  EXPECT_EQ(moto.requests("ReplaceRoute").size() + moto.requests("CreateRoute").size(), movesBefore);
  EXPECT_EQ(mementoKinds().size(), 4u);
}

using testing::lastLine;

// Waits up to a minute for `seen`.
bool waitFor(const std::function<bool()>& seen) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!seen() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return seen();
}

// A request that AWS does not answer (a read in the discovery, or a change
// mid-run whose reply is held) gives way to Ctrl-C within seconds: status
// 130 and the "interrupted" line; the rerun ends as an uninterrupted run.
TEST_F(ReleaseEips, CtrlCWhileAwsDoesNotAnswerEndsTheRunWithinSeconds) {
  auto& moto = testing::MotoServer::instance();
  seed({{3e9, 1e9, 2e9}});
  ASSERT_EQ(run().status, 0) << mainLog();
  const Json uninterrupted = testing::awsState(scene_);

  struct Case {
    const char* name;
    std::function<void()> hang;
    std::function<bool()> hanging;
  };
  const Case cases[] = {
      {"a read that hangs",
       [&] { moto.injectFault("DescribeRouteTables", "hang", 1, 300); },
       [&] { return mainLog().find("Backup route tables") != std::string::npos || requestsOf("DescribeNatGateways") > 0; }},
      {"a change whose reply is held", [&] { moto.interruptAt(3, "hang"); },
       [&] { return moto.changes().value("hanging", false); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    moto.reset();
    seed({{3e9, 1e9, 2e9}});
    c.hang();
    const pid_t pid = testing::startProgram(testing::kTrelmarkBinary, {"--yaml_file", yaml_}, root(),
                                            testing::peerEnvironment());
    ASSERT_TRUE(waitFor(c.hanging)) << mainLog();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // well inside the request
    const auto start = std::chrono::steady_clock::now();
    ::kill(pid, SIGINT);
    ProgramRun r = testing::finishProgram(pid, root());
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::cerr << c.name << ": ended " << took << " s after SIGINT\n";
    EXPECT_EQ(r.status, 130) << r.out << r.err;
    EXPECT_LT(took, 30.0);  // 15 s is the aim; room for a loaded machine
    EXPECT_EQ(lastLine(r.out).rfind("interrupted: " + scene_.vpc, 0), 0u) << r.out;
    moto.releaseInterruption();

    ProgramRun again = run();
    ASSERT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_EQ(testing::awsState(scene_), uninterrupted);
  }
}

// A signal that comes while the last step's change or the run's last request
// (the lock's removal, after the last upload) waits for its reply is not
// swallowed: 130/143 and the "interrupted" line, with the state of an
// uninterrupted run.
TEST_F(ReleaseEips, ASignalDuringOrAfterTheLastStepStillEndsAsInterrupted) {
  auto& moto = testing::MotoServer::instance();
  seed({{3e9, 1e9, 2e9}});
  moto.interruptAt(0, "refuse");  // only counts
  ASSERT_EQ(run().status, 0) << mainLog();
  const Json uninterrupted = testing::awsState(scene_);
  const Json operations = moto.changes()["operations"];
  int lastEc2 = 0;
  for (size_t i = 0; i < operations.size(); ++i)
    if (operations[i].get<std::string>().find("Object") == std::string::npos) lastEc2 = static_cast<int>(i) + 1;
  ASSERT_GT(lastEc2, 0) << operations;

  struct Case {
    const char* name;
    int at, signal, status;
    bool finished;  // the line says the steps had finished; else any "interrupted" line
  };
  const Case cases[] = {
      {"in the last step", lastEc2, SIGTERM, 143, false},
      {"after the last step", static_cast<int>(operations.size()), SIGINT, 130, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    moto.reset();
    seed({{3e9, 1e9, 2e9}});
    moto.interruptAt(c.at, "hang");
    const pid_t pid = testing::startProgram(testing::kTrelmarkBinary, {"--yaml_file", yaml_}, root(),
                                            testing::peerEnvironment());
    ASSERT_TRUE(waitFor([&] { return moto.changes().value("hanging", false); })) << mainLog();
    ::kill(pid, c.signal);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    moto.releaseInterruption();
    ProgramRun r = testing::finishProgram(pid, root());
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    const std::string last = lastLine(r.out);
    if (c.finished)
      EXPECT_EQ(last, "interrupted: " + scene_.vpc + " after its steps had finished") << r.out;
    else
      EXPECT_EQ(last.rfind("interrupted: " + scene_.vpc, 0), 0u) << r.out;
    ProgramRun again = run();
    ASSERT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_EQ(testing::awsState(scene_), uninterrupted);
  }
}

// A NAT gateway re-created since the discovery, on its subnet and address
// under a new id: the step that deletes it names that gateway, and so does
// the interrupted line of a signal during the deletion, never the id the
// discovery recorded.
TEST_F(ReleaseEips, TheInterruptedLineNamesTheGatewayTheStepDeletes) {
  auto& moto = testing::MotoServer::instance();
  seed({{1e9, 3e9, 2e9}});
  ASSERT_EQ(run({"--cmdcnt", "0"}).status, 0) << mainLog();  // the discovery only
  const Json first = discovered()[0];
  const std::string recorded = first["nat_gw_id"];
  const testing::SceneNat& gone = nat(natName(first));
  const std::string now = recreate(first);

  moto.injectFault("DeleteNatGateway", "hang", 1, 300);
  const int deletions = requestsOf("DeleteNatGateway");  // the re-creation's own
  const pid_t pid =
      testing::startProgram(testing::kTrelmarkBinary, {"--yaml_file", yaml_}, root(), testing::peerEnvironment());
  ASSERT_TRUE(waitFor([&] { return requestsOf("DeleteNatGateway") > deletions; })) << mainLog();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // well inside the request
  ::kill(pid, SIGINT);
  ProgramRun r = testing::finishProgram(pid, root());
  EXPECT_EQ(r.status, 130) << r.out << r.err;
  const std::string last = lastLine(r.out);
  EXPECT_EQ(last.rfind("interrupted: " + scene_.vpc + " at step deleting NAT gateway " + now + " (" + gone.ip + ")", 0),
            0u)
      << r.out;
  EXPECT_EQ(last.find(recorded), std::string::npos) << last;
}

// A deletion refused past its retries leaves its move recorded. A route that
// comes back to the moved NAT gateway before the rerun (a Terraform apply
// undoing "drift") stops the rerun with the route named and the gateway
// standing; once the route is gone, a rerun ends as an uninterrupted run.
TEST_F(ReleaseEips, ARouteBackOnTheMovedNatGatewayKeepsItUntilTheRouteIsGone) {
  auto& moto = testing::MotoServer::instance();
  seed({{3e9, 1e9, 2e9}});
  ASSERT_EQ(run().status, 0) << mainLog();
  const Json uninterrupted = Json{{"aws", testing::awsState(scene_)}, {"store", testing::storeState(scene_, root())}};

  moto.reset();
  testing::clearRunFolders(root());
  seed({{3e9, 1e9, 2e9}});
  moto.injectFault("DeleteNatGateway", "throttle", 3);
  ProgramRun refused = run();
  EXPECT_EQ(refused.status, 1) << mainLog();
  ASSERT_EQ(mementoKinds(), std::vector<std::string>{"ExitGateTrafficMemento"});
  const std::string moved = discovered()[0]["nat_gw_id"];

  auto ec2 = testing::motoClient("ec2");
  const std::string mainTable = testing::mainTable(scene_);
  const Json route = {{"RouteTableId", mainTable}, {"DestinationCidrBlock", "203.0.113.0/24"}};
  Json withGateway = route;
  withGateway["NatGatewayId"] = moved;
  ec2->call("CreateRoute", withGateway);
  const Json before = testing::awsState(scene_);

  ProgramRun blocked = run();
  EXPECT_EQ(blocked.status, 1) << blocked.out << blocked.err;
  EXPECT_NE(mainLog().find("  **Error** routes still use " + moved + ": ['203.0.113.0/24 in " + mainTable + "']"),
            std::string::npos)
      << mainLog();
  EXPECT_EQ(testing::awsState(scene_), before);
  EXPECT_EQ(mementoKinds(), std::vector<std::string>{"ExitGateTrafficMemento"});

  ec2->call("DeleteRoute", route);
  ProgramRun rest = run();
  ASSERT_EQ(rest.status, 0) << rest.out << rest.err << mainLog();
  EXPECT_EQ((Json{{"aws", testing::awsState(scene_)}, {"store", testing::storeState(scene_, root())}}), uninterrupted);
}

// A rerun matches its steps to the records by kind as well as by position:
// a history whose records do not line up with the walk stops the run before
// it changes anything, instead of skipping a step that was never done.
TEST_F(ReleaseEips, AHistoryThatDoesNotLineUpWithTheWalkStopsBeforeAnyChange) {
  seed({{3e9, 1e9, 2e9}});
  ProgramRun first = run({"--cmdcnt", "1"});
  ASSERT_EQ(first.status, 0) << first.out << first.err << mainLog();
  ASSERT_EQ(mementoKinds(), (std::vector<std::string>{"ExitGateTrafficMemento", "ExitGateDeleteMemento"}));
  Json history = Json::parse(readFile(folder() + "/memento.json"));
  std::swap(history["mementos"][0], history["mementos"][1]);
  writeFileAtomic(folder() + "/memento.json", dumpJson(history, 2));
  const Json before = testing::awsState(scene_);

  ProgramRun rerun = run();
  EXPECT_EQ(rerun.status, 1) << rerun.out << rerun.err;
  EXPECT_NE(mainLog().find("ExitGateDeleteMemento record at position 1 where this run records a "
                           "ExitGateTrafficMemento"),
            std::string::npos)
      << mainLog();
  EXPECT_EQ(testing::awsState(scene_), before);
  EXPECT_EQ(mementoKinds(), (std::vector<std::string>{"ExitGateDeleteMemento", "ExitGateTrafficMemento"}));
}

// history.json lost (locally and in S3) after a stop: the rerun discovers
// again, and the NAT gateways may come in another order. Each recorded step
// is matched to the walk's by the NAT gateway it is for (subnet and Elastic
// IP), so the rerun either resumes the same plan or stops before any change
// asking for a revert, never ending with a NAT gateway of the plan left.
TEST_F(ReleaseEips, ARunWhoseHistoryIsLostResumesOnlyOnTheSameNatGateways) {
  struct Case {
    std::string name;
    bool refuseDeletion;  // the first run stops at its first deletion (else --cmdcnt 1)
    bool shiftOrder;      // the least busy NAT gateway becomes the busiest before the rerun
    bool resumes;         // else refused
  };
  const Case cases[] = {
      {"after a command-count stop the released gateway is gone", false, false, false},
      {"after a refused deletion, the same order", true, false, true},
      {"after a refused deletion, another order", true, true, false},
  };
  auto& moto = testing::MotoServer::instance();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    moto.reset();
    testing::clearRunFolders(root());
    seed({{3e9, 1e9, 2e9}});
    const Json original = testing::awsState(scene_);
    if (c.refuseDeletion) {
      moto.injectReply("DeleteNatGateway", 403,
                       "<Response><Errors><Error><Code>UnauthorizedOperation</Code><Message>no</Message></Error>"
                       "</Errors><RequestID>r</RequestID></Response>");
      ProgramRun stopped = run();
      ASSERT_EQ(stopped.status, 1) << stopped.out << stopped.err << mainLog();
      ASSERT_EQ(mementoKinds(), (std::vector<std::string>{"ExitGateTrafficMemento"}));
    } else {
      ProgramRun stopped = run({"--cmdcnt", "1"});
      ASSERT_EQ(stopped.status, 0) << stopped.out << stopped.err << mainLog();
      ASSERT_EQ(mementoKinds(), (std::vector<std::string>{"ExitGateTrafficMemento", "ExitGateDeleteMemento"}));
    }
    const Json plan = discovered();
    const std::string first = natName(plan[0]), staying = natName(plan[1]);
    loseHistory();
    if (c.shiftOrder) addTraffic(nat(first).id, 1e11);
    const Json before = testing::awsState(scene_);

    ProgramRun rerun = run();
    if (c.resumes) {
      ASSERT_EQ(rerun.status, 0) << rerun.out << rerun.err << mainLog();
      EXPECT_EQ(discovered(), plan);
      EXPECT_EQ(testing::awsState(scene_)["nat_gateways"], Json::array({stableName(nat(staying))}));
      EXPECT_EQ(mementoKinds().size(), 4u);
    } else {
      EXPECT_EQ(rerun.status, 1) << rerun.out << rerun.err << mainLog();
      EXPECT_NE(mainLog().find("ExitGateTrafficMemento record for {'subnet_id': '" + nat(first).subnet + "', 'eip': '" +
                               nat(first).ip + "'} at position 1 where this run records one for"),
                std::string::npos)
          << mainLog();
      EXPECT_NE(mainLog().find("revert first"), std::string::npos) << mainLog();
      EXPECT_EQ(testing::awsState(scene_), before);
    }
    ProgramRun back = run({"--revert"});
    ASSERT_EQ(back.status, 0) << back.out << back.err << mainLog();
    EXPECT_EQ(testing::awsState(scene_), original);
  }
}

TEST_F(ReleaseEips, DryRunChangesNothingAnywhere) {
  seed({{3e9, 1e9, 2e9}});
  const Json aws = testing::awsState(scene_);
  const Json store = testing::storeState(scene_, root());
  ProgramRun r = run({"--dry_run"});
  ASSERT_EQ(r.status, 0) << r.out << r.err << mainLog();
  EXPECT_EQ(testing::awsState(scene_), aws);
  EXPECT_EQ(testing::storeState(scene_, root()), store);
  EXPECT_NE(mainLog().find("ExitGateCmd"), std::string::npos);  // the walk ran
  ProgramRun back = run({"--revert", "--dry_run"});
  ASSERT_EQ(back.status, 0) << back.out << back.err;
  EXPECT_EQ(testing::awsState(scene_), aws);
  EXPECT_EQ(testing::storeState(scene_, root()), store);
  // Each says it is a dry run, first and last; the backups it does not write
  // are no alert.
  const std::string log = mainLog();
  size_t banners = 0;
  for (size_t at = log.find("dry run: nothing is changed\n"); at != std::string::npos;
       at = log.find("dry run: nothing is changed\n", at + 1))
    ++banners;
  EXPECT_EQ(banners, 4u) << log;
  EXPECT_EQ(log.rfind("dry run: nothing is changed\n") + 28, log.size()) << log;
  EXPECT_EQ(log.find("**Alert**"), std::string::npos) << log;
}

// On a fresh folder with the records only in S3 (another machine), a dry
// run previews from the S3 copy as the real run, downloading first, would:
// the plain one finds nothing left to do instead of counting the one NAT
// gateway left, the revert's counts the steps it would undo; neither predicts
// a removal from S3 or writes a record; the real revert then brings every
// NAT gateway back.
TEST_F(ReleaseEips, ADryRunOnAFreshFolderPreviewsFromTheS3Copy) {
  seed({{3e9, 1e9, 2e9}});
  const Json original = testing::awsState(scene_);
  ASSERT_EQ(run().status, 0) << mainLog();
  const std::string n = std::to_string(mementoKinds().size());
  std::filesystem::remove_all(folder());
  const Json aws = testing::awsState(scene_), store = testing::storeState(scene_, root());
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--dry_run"}, "nothing left to do for " + scene_.vpc + ": every step is recorded\n"},
      {{"--revert", "--dry_run"},
       "dry run for " + scene_.vpc + ": " + n + " steps would be undone (" + n + " recorded)"},
  };
  for (const auto& [args, says] : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    ProgramRun dry = run(args);
    ASSERT_EQ(dry.status, 0) << dry.out << dry.err;
    EXPECT_NE(dry.out.find("dry run: previewing from the S3 copy in "), std::string::npos) << dry.out;
    EXPECT_NE(dry.out.find(says), std::string::npos) << dry.out;
    EXPECT_NE(dry.out.find(" 0 removed (dry run: nothing sent)"), std::string::npos) << dry.out;
    EXPECT_EQ(regularFileNames(folder()), std::vector<std::string>{});
    EXPECT_FALSE(pathExists(folder() + "/rt"));
    EXPECT_EQ(testing::awsState(scene_), aws);
    EXPECT_EQ(testing::storeState(scene_, root()), store);
  }
  ProgramRun back = run({"--revert"});
  ASSERT_EQ(back.status, 0) << back.out << back.err;
  EXPECT_EQ(testing::awsState(scene_), original);
}

// Without a bucket (null) the mirror only says so: the run, a rerun and the
// revert work from the local folder alone and send nothing to S3.
TEST_F(ReleaseEips, WithoutABucketRunRerunAndRevertWorkFromTheLocalFolder) {
  seed({{3e9, 1e9, 2e9}});
  Json config = Json::parse(readFile(yaml_));
  config["backup"]["s3_bucket"] = nullptr;
  testing::writeConfig(yaml_, config);
  const Json original = testing::awsState(scene_);
  const std::string noUpload = "  **Alert** failed to read S3 bucket name for upload\n";
  const std::string noDownload = "  **Alert** failed to read S3 bucket name for download\n";
  auto count = [](const std::string& text, const std::string& line) {
    size_t n = 0;
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
    return n;
  };

  ProgramRun r = run();
  ASSERT_EQ(r.status, 0) << r.out << r.err << mainLog();
  const Json after = testing::awsState(scene_);
  EXPECT_EQ(after["nat_gateways"].size(), 1u) << after.dump(2);
  EXPECT_EQ(mementoKinds(), (std::vector<std::string>{"ExitGateTrafficMemento", "ExitGateDeleteMemento",
                                                      "ExitGateTrafficMemento", "ExitGateDeleteMemento"}));
  EXPECT_EQ(count(mainLog(), noDownload), 1u) << mainLog();
  EXPECT_GE(count(mainLog(), noUpload), 1u) << mainLog();
  EXPECT_EQ(count(mainLog(), "recorded in " + folder() + ", no S3 copy (no bucket)\n"), 1u) << mainLog();

  ProgramRun again = run();
  ASSERT_EQ(again.status, 0) << again.out << again.err << mainLog();
  EXPECT_NE(again.out.find("nothing left to do for " + scene_.vpc + ": every step is recorded\n"), std::string::npos)
      << again.out;
  EXPECT_EQ(testing::awsState(scene_), after);

  ProgramRun back = run({"--revert"});
  ASSERT_EQ(back.status, 0) << back.out << back.err << mainLog();
  EXPECT_EQ(testing::awsState(scene_), original);
  EXPECT_TRUE(mementoKinds().empty());
  EXPECT_EQ(count(mainLog(), noDownload), 3u) << mainLog();

  for (const char* operation : {"ListObjectsV2", "GetObject", "PutObject", "DeleteObject", "DeleteObjects"})
    EXPECT_EQ(requestsOf(operation), 0) << operation;
  EXPECT_TRUE(s3Keys().empty());
}

// Refused before the first change: no tag, no backup, nothing in S3, and the
// run's last line.
TEST_F(ReleaseEips, ZeroOrOneNatGatewayIsRefusedBeforeAnyChange) {
  struct Case {
    std::vector<double> traffic;
    std::string message;
  };
  const Case cases[] = {{{}, "**Error** cleanup has been done, rollback is not allowed!\n"},
                        {{1e9}, "**Error** only one NAT gateway in "}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.traffic.size());
    testing::MotoServer::instance().reset();
    testing::clearRunFolders(root());
    seed({c.traffic});
    const Json aws = testing::awsState(scene_);
    ProgramRun r = run();
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
    EXPECT_EQ(lastLine(r.out).rfind("run failed for " + scene_.vpc + ": 0 steps done in this run", 0), 0u) << r.out;
    EXPECT_FALSE(pathExists(folder() + "/history.json"));
    EXPECT_FALSE(pathExists(folder() + "/rt"));
    EXPECT_EQ(testing::awsState(scene_), aws);
    EXPECT_TRUE(s3Keys().empty());
  }
}

// A VPC id that EC2 does not know is named as such, for a run and a revert,
// never as a VPC whose NAT gateways are gone; nothing changes.
TEST_F(ReleaseEips, AnUnknownVpcIdIsNamedAsNotFoundForARunAndARevert) {
  seed({{2e9, 1e9}});
  const Json original = testing::awsState(scene_);
  testing::expectUnknownVpcForRunAndRevert([&](std::vector<std::string> extra) { return run(std::move(extra)); },
                                           yaml_);
  EXPECT_EQ(testing::awsState(scene_), original);
}

// Off EC2 (no metadata service answers), a workflow account left to the
// instance metadata stops the run on standard error, like any other error,
// with the keys that would make the look-up unnecessary; nothing changes.
TEST_F(ReleaseEips, AWorkflowAccountLeftToTheMetadataOffEc2IsAnErrorNamingItsKeys) {
  seed({{2e9, 1e9}});
  const Json original = testing::awsState(scene_);
  Json config = Json::parse(readFile(yaml_));
  config["workflow_account"] = {{"aws_account_id", nullptr}, {"role_name", "migration"}, {"region", nullptr}};
  testing::writeConfig(yaml_, config);
  auto environment = testing::peerEnvironment();
  environment["AWS_EC2_METADATA_SERVICE_ENDPOINT"] = "http://127.0.0.1:8";  // nothing listens there

  ProgramRun r = testing::runProgram(testing::kTrelmarkBinary, {"--yaml_file", yaml_}, root(), environment);
  EXPECT_EQ(r.status, 1);
  const std::string line =
      "  **Error** failed to deduce workflow account number from meta data; set workflow_account.aws_account_id "
      "and workflow_account.region (aws.s3.account and aws.s3.region in a VPC-migration configuration) to do "
      "without it\n";
  EXPECT_NE(r.err.find(line), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("failed to deduce"), std::string::npos) << r.out;
  EXPECT_NE(mainLog().find(line), std::string::npos) << mainLog();
  EXPECT_EQ(testing::awsState(scene_), original);
}

// A rerun after a finished run and a revert with nothing recorded say so and
// end with status 0; neither changes anything.
TEST_F(ReleaseEips, ARunOrRevertWithNothingToDoSaysSo) {
  seed({{2e9, 1e9, 3e9}});
  const std::string nothingToRevert = "nothing to revert for " + scene_.vpc + ": no recorded step\n";
  const std::string nothingLeft = "nothing left to do for " + scene_.vpc + ": every step is recorded\n";
  struct Step {
    std::vector<std::string> args;
    bool nothing;
    std::string line;
  };
  const Step steps[] = {
      {{"--revert"}, true, nothingToRevert},  // before any run
      {{}, false, nothingLeft},
      {{}, true, nothingLeft},
      {{"--revert"}, false, nothingToRevert},
      {{"--revert"}, true, nothingToRevert},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(::testing::PrintToString(step.args) + (step.nothing ? " with nothing to do" : ""));
    const Json before = testing::awsState(scene_);
    ProgramRun r = run(step.args);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find(step.line) != std::string::npos, step.nothing) << r.out;
    if (step.nothing) {
      EXPECT_EQ(testing::awsState(scene_), before);
    }
  }
}

// A bucket that does not exist is named with its setting on standard error,
// and the operation's last line follows; nothing changes in AWS.
TEST_F(ReleaseEips, ABucketThatDoesNotExistIsNamedWithItsSetting) {
  struct Case {
    std::vector<std::string> options;
    std::string summary;  // the start of the last line (a dry run's closing line aside)
  };
  const Case cases[] = {
      {{}, "run failed for "},
      {{"--dry_run"}, "dry run failed for "},
      {{"--revert"}, "revert failed for "},
      {{"--clear_s3"}, "run failed for "},
  };
  seed({{3e9, 1e9, 2e9}});
  Json config = Json::parse(readFile(yaml_));
  config["backup"]["s3_bucket"] = "no-such-bucket";
  testing::writeConfig(yaml_, config);
  const Json before = testing::awsState(scene_);
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.options));
    ProgramRun r = run(c.options);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("  **Error** the S3 bucket no-such-bucket (backup.s3_bucket) does not exist"),
              std::string::npos)
        << r.err;
    std::string out = r.out;
    const std::string closing = "\ndry run: nothing is changed\n";
    if (out.ends_with(closing)) out.erase(out.size() - closing.size() + 1);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    const std::string last = out.substr(out.rfind('\n') + 1);
    EXPECT_EQ(last.rfind(c.summary + scene_.vpc + ": ", 0), 0u) << r.out;
    EXPECT_EQ(testing::awsState(scene_), before);
  }
}

// The NAT gateway that stays is gone when the walk comes to it: the run is
// refused before any change, with the move's line, a line that names the
// staying NAT gateway as gone and the ways on, and no raw error.
TEST_F(ReleaseEips, AMissingNatGatewayToStayRefusesTheRunBeforeAnyChange) {
  seed({{3e9, 1e9, 2e9}});
  ASSERT_EQ(run({"--cmdcnt", "0"}).status, 0);
  const Json records = discovered();
  const std::string staying = records[1]["nat_gw_id"], subnet = records[1]["subnet_id"], ip = records[1]["eip"];
  testing::motoClient("ec2")->call("DeleteNatGateway", {{"NatGatewayId", staying}});
  const Json before = testing::awsState(scene_);

  ProgramRun r = run();
  EXPECT_EQ(r.status, 1);
  const std::string failure = "move traffic from " + records[0]["nat_gw_id"].get<std::string>() +
                              " failed --- no EXITGATE found in " + subnet + " with " + ip;
  EXPECT_NE(mainLog().find(" ERROR    **Error** " + failure + "\n"), std::string::npos) << mainLog();
  // The revert leaves the staying NAT gateway's own table on nothing: said
  // with that way on.
  EXPECT_NE(mainLog().find(" ERROR    **Error** the NAT gateway that stays, NAT gateway " + staying + " (" + ip +
                           ") in " + subnet + ", no longer stands: nothing was changed; trelmark --yaml_file " +
                           yaml_ + " --revert puts back what the run did (route table rtb-"),
            std::string::npos)
      << mainLog();
  EXPECT_NE(mainLog().find(" of the NAT gateway that stays stays on " + staying +
                           ", on nothing, until it is re-created in " + subnet + " on " + ip +
                           "), and a run after it takes the NAT gateways as they stand then; or re-create it in " +
                           subnet + " on " + ip + " and move its routes onto it, then trelmark --yaml_file " + yaml_ +
                           " goes on\n"),
            std::string::npos)
      << mainLog();
  EXPECT_EQ(mainLog().find("**Error** **Error**"), std::string::npos) << mainLog();
  EXPECT_EQ(r.err.find("std::runtime_error"), std::string::npos) << r.err;
  EXPECT_EQ(testing::awsState(scene_), before);
  EXPECT_TRUE(mementoKinds().empty());
  EXPECT_FALSE(s3Keys().empty());
}

// The route-table backups are gone when the walk comes to the move: the move
// fails its step and the NAT gateway keeps its routes and stays.
TEST_F(ReleaseEips, AMoveWithoutItsBackupsFailsTheStepAndDeletesNothing) {
  seed({{3e9, 1e9, 2e9}});
  ASSERT_EQ(run({"--cmdcnt", "0"}).status, 0);
  std::filesystem::remove_all(folder() + "/rt");
  auto s3 = testing::motoClient("s3");
  const std::string prefix = "exitgate-backup/123456789012/" + scene_.vpc + "/rt/";
  const Json listed = s3->call("ListObjectsV2", {{"Bucket", scene_.bucket}, {"Prefix", prefix}});
  ASSERT_EQ(listed.value("Contents", Json::array()).size(), 3u);
  for (const auto& object : listed["Contents"])
    s3->call("DeleteObject", {{"Bucket", scene_.bucket}, {"Key", object["Key"]}});
  const Json before = testing::awsState(scene_);

  ProgramRun r = run();
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(mainLog().find("  **Error** the route-table backups for " +
                           discovered()[0]["nat_gw_id"].get<std::string>() + " are missing"),
            std::string::npos)
      << mainLog();
  EXPECT_EQ(testing::awsState(scene_), before);
  EXPECT_TRUE(mementoKinds().empty());
}

// A table made after the backups routes to the first NAT gateway to release:
// its move moves the backed-up routes, finds that table still on the gateway,
// fails its step and deletes nothing; the revert undoes the pending move.
TEST_F(ReleaseEips, ARouteTheBackupsMissedFailsTheMoveAndDeletesNothing) {
  seed({{3e9, 1e9, 2e9}});
  ASSERT_EQ(run({"--cmdcnt", "0"}).status, 0);
  const std::string released = discovered()[0]["nat_gw_id"];
  const Json before = runWithATableTheBackupsMissed(released);
  EXPECT_EQ(testing::awsState(scene_)["route_tables"]["rtb@"], before["route_tables"]["rtb@"])
      << "the table the backups missed";
  EXPECT_TRUE(mementoKinds().empty());
  EXPECT_EQ(Json::parse(readFile(folder() + "/pending_step.json"))["kind"], "ExitGateTrafficMemento");

  ProgramRun back = run({"--revert"});
  ASSERT_EQ(back.status, 0) << back.out << back.err << mainLog();
  EXPECT_EQ(testing::awsState(scene_), before) << mainLog();
}

// After a revert the NAT gateway to release is a re-created one with an id the
// discovery record never saw: the rerun's move finds it on its subnet and
// address, so a table the backups missed that routes to it fails the step and
// nothing is deleted under it.
TEST_F(ReleaseEips, AMoveChecksTheReCreatedGatewayItReleases) {
  seed({{3e9, 1e9, 2e9}});
  ASSERT_EQ(run({"--cmdcnt", "0"}).status, 0) << mainLog();  // the discovery only
  const Json released = discovered()[0];
  const std::string recreated = recreate(released);
  ASSERT_NE(recreated, released["nat_gw_id"]);
  runWithATableTheBackupsMissed(recreated);
}

// A full revert takes the discovery record and its backups out of the folder
// and its S3 copy: the next run discovers the VPC as it is then, a table
// made since included.
TEST_F(ReleaseEips, AFullRevertLeavesTheNextRunToDiscoverAgain) {
  seed({{3e9, 1e9, 2e9}});
  ASSERT_EQ(run().status, 0) << mainLog();
  ProgramRun back = run({"--revert"});
  ASSERT_EQ(back.status, 0) << mainLog();
  EXPECT_NE(back.out.find("- Remove the discovery record " + folder() + "/history.json"), std::string::npos) << back.out;
  EXPECT_FALSE(pathExists(folder() + "/history.json"));
  EXPECT_FALSE(pathExists(folder() + "/rt"));
  for (const auto& key : s3Keys()) {
    EXPECT_FALSE(key.ends_with("/history.json")) << key;
    EXPECT_EQ(key.find("/rt/"), std::string::npos) << key;
  }
  auto ec2 = testing::motoClient("ec2");
  const Json standing = ec2->paginate("DescribeNatGateways",
                                      {{"Filter", {{{"Name", "state"}, {"Values", {"available"}}}}}}, "NatGateways");
  const std::string first = standing[0]["NatGatewayId"];
  const std::string table = ec2->call("CreateRouteTable", {{"VpcId", scene_.vpc}})["RouteTable"]["RouteTableId"];
  ec2->call("CreateRoute", {{"RouteTableId", table}, {"DestinationCidrBlock", "0.0.0.0/0"}, {"NatGatewayId", first}});
  ProgramRun again = run();
  ASSERT_EQ(again.status, 0) << mainLog();
  EXPECT_TRUE(pathExists(folder() + "/rt/" + table + ".txt"));
  // The NAT gateways the revert re-created have new ids and no traffic data
  // yet: each is named with its size; the one that stayed has its history.
  int recreated = 0;
  for (const auto& gw : standing) {
    const std::string id = gw["NatGatewayId"];
    const bool isNew = std::none_of(scene_.nats.begin(), scene_.nats.end(), [&](const auto& n) { return n.id == id; });
    recreated += isNew;
    const std::string alert = "**Alert** no traffic data in CloudWatch for NAT gateway " + id + " in the last";
    const std::string& wanted = isNew ? alert + " 12 months: counted as 0.0 bps; size t3.small for " + id : alert;
    EXPECT_EQ(again.err.find(wanted) != std::string::npos, isNew) << id << "\n" << again.err;
  }
  EXPECT_EQ(recreated, 2);
  ASSERT_EQ(run({"--revert"}).status, 0) << mainLog();
}

// Two NAT gateways in one subnet: the one that stays is found by its address.
TEST_F(ReleaseEips, NatGatewaysSharingASubnetAreToldApartByTheirAddress) {
  SceneSpec spec{{1e9, 2e9, 3e9}};
  spec.sharedSubnet = true;
  seed(spec);
  const Json original = testing::awsState(scene_);
  ProgramRun r = run();
  ASSERT_EQ(r.status, 0) << r.out << r.err << mainLog();
  ASSERT_EQ(natName(discovered()[1]), "nat1");
  const Json after = testing::awsState(scene_);
  EXPECT_EQ(after["nat_gateways"], Json::array({stableName(nat("nat1"))}));
  for (const char* table : {"rtb-private0", "rtb-private2"})
    EXPECT_EQ(after["route_tables"][table]["routes"][0],
              "0.0.0.0/0 -> " + stableName(nat("nat1")) + " active CreateRoute");
  ProgramRun back = run({"--revert"});
  ASSERT_EQ(back.status, 0) << back.out << back.err;
  EXPECT_EQ(testing::awsState(scene_), original);
}

TEST_F(ReleaseEips, ARecordThatNamesTheStayingGatewayAsReleasedIsRefused) {
  seed({{3e9, 1e9, 2e9}});
  ASSERT_EQ(run({"--cmdcnt", "0"}).status, 0);
  Json history = Json::parse(readFile(folder() + "/history.json"));
  history["commands"][0]["records"][0] = history["commands"][0]["records"][1];
  writeFileAtomic(folder() + "/history.json", dumpJson(history, 2));
  const Json before = testing::awsState(scene_);
  ProgramRun r = run();
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(mainLog().find("is the one that stays"), std::string::npos) << mainLog();
  EXPECT_EQ(testing::awsState(scene_), before);
}

// A restore that fails stays in the undo history; the revert ends with
// status 1 after uploading, and the next revert finishes the job.
TEST_F(ReleaseEips, AFailedRestoreStaysRecordedAndTheRevertEndsWithStatus1) {
  seed({{3e9, 1e9, 2e9}});
  const Json original = testing::awsState(scene_);
  ASSERT_EQ(run().status, 0);
  // Every attempt of the first re-creation fails.
  testing::MotoServer::instance().injectFault("CreateNatGateway", "http500", 3);
  ProgramRun r = run({"--revert"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(mainLog().find("  **Error** "), std::string::npos) << mainLog();
  EXPECT_EQ(mementoKinds().size(), 4u);

  ProgramRun again = run({"--revert"});
  ASSERT_EQ(again.status, 0) << again.out << again.err << mainLog();
  EXPECT_EQ(testing::awsState(scene_), original);
  EXPECT_TRUE(mementoKinds().empty());
}

// A NAT gateway that takes seconds to go away and to come back: each wait
// logs its start, a line every interval while it lasts, and its end.
TEST_F(ReleaseEips, WaitsForNatGatewaysLogTheirProgress) {
  seed({{2e9, 1e9}});
  testing::MotoServer::instance().setNatLinger(2);
  auto env = testing::peerEnvironment();
  env["TRELMARK_AWS_WAITER_DELAY"] = "0.1";
  env["TRELMARK_WAIT_PROGRESS_INTERVAL"] = "0.5";
  auto runWith = [&](std::vector<std::string> extra) {
    std::vector<std::string> args{"--yaml_file", yaml_};
    args.insert(args.end(), extra.begin(), extra.end());
    return testing::runProgram(testing::kTrelmarkBinary, args, root(), env);
  };
  auto count = [](const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  };

  ProgramRun r = runWith({});
  ASSERT_EQ(r.status, 0) << r.out << r.err << mainLog();
  const std::string released = discovered()[0]["nat_gw_id"];
  const std::string gone = released + " to be deleted";
  EXPECT_EQ(count(mainLog(), "  waiting for " + gone + "\n"), 1u) << mainLog();
  EXPECT_GE(count(mainLog(), "  still waiting for " + gone + ", "), 2u) << mainLog();
  EXPECT_EQ(count(mainLog(), "  done waiting for " + gone + " after "), 1u) << mainLog();
  EXPECT_LT(mainLog().find("  waiting for " + gone), mainLog().find("  done waiting for " + gone));

  ProgramRun back = runWith({"--revert"});
  ASSERT_EQ(back.status, 0) << back.out << back.err << mainLog();
  EXPECT_GE(count(mainLog(), " to be available, "), 2u) << mainLog();
  EXPECT_EQ(count(mainLog(), " to be available after "), 1u) << mainLog();
}

// A revert stopped a second after CreateNatGateway (Ctrl-C, or kill -9)
// leaves that NAT gateway pending on its Elastic IP. The next revert waits
// for it and takes it instead of asking for a second one on the address, and
// ends with the VPC as it was; one that ends "failed" fails that revert with
// AWS's reason, and the revert after it makes a new one.
TEST_F(ReleaseEips, ARevertStoppedWhileItsNatGatewayIsPendingIsFinishedByTheNext) {
  auto& moto = testing::MotoServer::instance();
  struct Case {
    int signal;
    bool fails;
  };
  for (const Case& c : {Case{SIGINT, false}, Case{SIGKILL, false}, Case{SIGKILL, true}}) {
    SCOPED_TRACE(std::string(strsignal(c.signal)) + (c.fails ? ", the NAT gateway fails" : ""));
    moto.reset();
    testing::clearRunFolders(root());
    seed({{3e9, 1e9, 2e9}});
    const Json original = testing::awsState(scene_);
    ASSERT_EQ(run().status, 0) << mainLog();
    moto.setNatLinger(6);
    if (c.fails) moto.failNextNatGateway("Gateway.NotAttached", "Network " + scene_.vpc + " has no Internet gateway");
    auto env = testing::peerEnvironment();
    env["TRELMARK_AWS_WAITER_DELAY"] = "0.25";
    env["TRELMARK_WAIT_PROGRESS_INTERVAL"] = "0.25";
    const std::vector<std::string> revert{"--yaml_file", yaml_, "--revert"};
    const int seeded = requestsOf("CreateNatGateway");

    pid_t pid = testing::startProgram(testing::kTrelmarkBinary, revert, root(), env);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (requestsOf("CreateNatGateway") == seeded && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    ::kill(pid, c.signal);
    ProgramRun stopped = testing::finishProgram(pid, root());
    EXPECT_EQ(stopped.status, c.signal == SIGINT ? 130 : -1) << stopped.out << stopped.err;
    ASSERT_EQ(requestsOf("CreateNatGateway"), seeded + 1);
    const Json pending = testing::sceneClient(scene_, "ec2")
                             ->paginate("DescribeNatGateways",
                                        {{"Filter", {{{"Name", "state"}, {"Values", {"pending"}}}}}}, "NatGateways");
    ASSERT_EQ(pending.size(), 1u);
    const std::string id = pending[0]["NatGatewayId"];

    // Its seconds end once the next revert is seen still waiting for it
    // (it polled and found it pending).
    ProgramRun next = testing::runProgramSaying(testing::kTrelmarkBinary, revert, root(), env,
                                                "still waiting for " + id, [&] { moto.endNatLingers(); });
    EXPECT_NE(mainLog().find("  waiting for " + id + " to be available\n"), std::string::npos) << mainLog();
    if (c.fails) {
      EXPECT_EQ(next.status, 1) << next.out << next.err;
      EXPECT_NE(mainLog().find(" in " + std::string(pending[0]["SubnetId"]) + " is in place as " + id +
                               ", which ended failed (Gateway.NotAttached: Network " + scene_.vpc +
                               " has no Internet gateway): the command takes no NAT gateway that failed, and its "
                               "rerun creates one there; rerun trelmark --yaml_file " + yaml_ + " --revert to go on"),
                std::string::npos)
          << mainLog();
      next = testing::runProgram(testing::kTrelmarkBinary, revert, root(), env);
      ASSERT_EQ(next.status, 0) << next.out << next.err << mainLog();
      EXPECT_EQ(requestsOf("CreateNatGateway"), seeded + 3);
    } else {
      ASSERT_EQ(next.status, 0) << next.out << next.err << mainLog();
      EXPECT_NE(mainLog().find("  Existing Exitgate found - Exitgate " + id + " is already using "), std::string::npos)
          << mainLog();
      // The pending one is taken; only the other released gateway is made.
      EXPECT_EQ(requestsOf("CreateNatGateway"), seeded + 2);
    }
    EXPECT_EQ(testing::awsState(scene_), original);
    EXPECT_TRUE(mementoKinds().empty());
  }
}

// A route added while the released NAT gateway's backup uploads (at that
// backup's PutObject) is seen by the check that comes right before the
// deletion: the step fails naming the route, the gateway stays, and once the
// route is gone a rerun ends as an uninterrupted run.
TEST_F(ReleaseEips, ARouteAddedWhileTheBackupUploadsKeepsTheNatGateway) {
  auto& moto = testing::MotoServer::instance();
  seed({{3e9, 1e9, 2e9}});
  ASSERT_EQ(run().status, 0) << mainLog();
  const std::string movedName = natName(discovered()[0]);
  const Json uninterrupted = Json{{"aws", testing::awsState(scene_)}, {"store", testing::storeState(scene_, root())}};

  moto.reset();
  testing::clearRunFolders(root());
  seed({{3e9, 1e9, 2e9}});
  const std::string moved = nat(movedName).id;
  auto ec2 = testing::sceneClient(scene_, "ec2");
  const std::string mainTable = testing::mainTable(scene_);
  moto.addRouteAt("PutObject", 1, mainTable, "203.0.113.0/24", moved, "/nat/" + moved + ".txt");

  ProgramRun blocked = run();
  EXPECT_EQ(blocked.status, 1) << blocked.out << blocked.err << mainLog();
  EXPECT_NE(mainLog().find("  **Error** routes still use " + moved + ": ['203.0.113.0/24 in " + mainTable + "']"),
            std::string::npos)
      << mainLog();
  EXPECT_EQ(requestsOf("DeleteNatGateway"), 0);
  const Json still = ec2->call("DescribeNatGateways", {{"NatGatewayIds", {moved}}})["NatGateways"];
  ASSERT_EQ(still.size(), 1u);
  EXPECT_EQ(still[0]["State"], "available");

  ec2->call("DeleteRoute", {{"RouteTableId", mainTable}, {"DestinationCidrBlock", "203.0.113.0/24"}});
  ProgramRun rest = run();
  ASSERT_EQ(rest.status, 0) << rest.out << rest.err << mainLog();
  EXPECT_EQ((Json{{"aws", testing::awsState(scene_)}, {"store", testing::storeState(scene_, root())}}), uninterrupted);
}

TEST_F(ReleaseEips, CleanupOnlyLogs) {
  seed({{3e9, 1e9, 2e9}});
  const Json before = testing::awsState(scene_);
  ProgramRun r = run({"--cleanup"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(mainLog().find("Not implemented"), std::string::npos);
  // Its last line says there is no clean-up to owe, not only that it is not built.
  EXPECT_EQ(testing::lastLine(r.out),
            "cleanup done for " + scene_.vpc + ": delete_exitgates_release_eips has no clean-up: its run deletes the "
            "NAT gateways it replaces itself; no NAT gateway deleted")
      << r.out;
  EXPECT_EQ(testing::awsState(scene_), before);
}

// A record file that cannot be read stops a run or revert with status 1,
// named on standard error with what to do; the S3 copy keeps the good file
// (the failure uploads nothing over it), and doing what the message says
// (remove the file, run again) goes on from the copy.
TEST_F(ReleaseEips, AnUnreadableRecordFileIsNamedAndItsS3CopyPutsItBack) {
  struct Case {
    std::string file, option;
  };
  const Case cases[] = {{"history.json", ""}, {"memento.json", "--revert"}, {"pending_step.json", "--revert"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    testing::MotoServer::instance().reset();
    testing::clearRunFolders(root());
    seed({{3e9, 1e9, 2e9}});
    const Json original = testing::awsState(scene_);
    ASSERT_EQ(run().status, 0) << mainLog();
    const Json migrated = testing::awsState(scene_);
    const std::string path = folder() + "/" + c.file;
    const std::string key = "exitgate-backup/123456789012/" + scene_.vpc + "/" + c.file, copy = root() + "/.copy";
    auto mirrored = [&] {
      testing::motoClient("s3")->getObjectToFile(scene_.bucket, key, copy);
      return readFile(copy);
    };
    const std::string good = mirrored();
    writeFileAtomic(path, "{\"cut short");

    const std::vector<std::string> options = c.option.empty() ? std::vector<std::string>{} : std::vector{c.option};
    ProgramRun r = run(options);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot read " + path + ": "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("To put back its S3 copy, remove the file and run again"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("cannot read"), std::string::npos) << r.out;
    EXPECT_EQ(mirrored(), good);
    EXPECT_EQ(testing::awsState(scene_), migrated);

    std::filesystem::remove(path);
    ProgramRun again = run(options);
    ASSERT_EQ(again.status, 0) << again.err << mainLog();
    if (c.option.empty()) {
      EXPECT_EQ(readFile(path), good);
    }
    EXPECT_EQ(testing::awsState(scene_), c.option.empty() ? migrated : original);
  }
}

}  // namespace
}  // namespace trelmark
