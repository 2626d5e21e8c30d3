// A direct road's record and backups belong to its run: a rerun goes on only
// with its own VPC's record and the options that record holds, a road started
// after a finished or rolled-back one sets that run's files aside and backs
// the VPC up afresh, and temporaries of a run this folder does not know stop
// the road before any change.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "package/json_text.h"
#include "programs/direct_road_scene.h"

namespace trelmark {
namespace {

using testing::DirectRoadScene;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::ProgramRun;

std::vector<std::string> greenfield(const std::string& name) {
  return {"--greenfield", "--account-name",  "acct",         "--spoke-gw-name",    name,          "--spoke-gw-size",
          "t3.small",     "--public-subnet", "10.0.50.0/26", "--ha-public-subnet", "10.0.51.0/26"};
}

std::vector<std::string> joined(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Counts from here the state-changing requests both peers get.
void countChanges(DirectRoadScene& s) {
  testing::MotoServer::instance().interruptAt(0, "refuse");
  s.controller->interruptAt(0, "refuse");
}

// Neither peer got a state-changing request since countChanges.
void expectNoChange(const DirectRoadScene& s) {
  EXPECT_EQ(testing::MotoServer::instance().changes()["operations"], Json::array());
  EXPECT_EQ(s.controller->changes()["operations"], Json::array());
}

// The road run with `options`, killed (-9) while the `peer` ("aws" or
// "controller") holds the reply to the first `operation` it carries out.
void killAfterFirst(DirectRoadScene& s, const std::vector<std::string>& options, const std::string& peer,
                    const std::string& operation) {
  auto& moto = testing::MotoServer::instance();
  const auto changesOf = [&] { return peer == "aws" ? moto.changes() : s.controller->changes(); };
  // The k of the operation among the peer's changes, on an uninterrupted road.
  s.seed();
  countChanges(s);
  const ProgramRun whole = s.run("trelmark", options, "yes\n");
  ASSERT_EQ(whole.status, 0) << whole.out << whole.err;
  const Json operations = changesOf()["operations"];
  int k = 0;
  for (size_t i = 0; i < operations.size() && k == 0; ++i)
    if (operations[i] == operation) k = static_cast<int>(i) + 1;
  ASSERT_GT(k, 0) << operations;

  s.seed();
  if (peer == "aws") {
    moto.interruptAt(k, "hang");
  } else {
    s.controller->interruptAt(k, "hang");
  }
  const pid_t pid = testing::startProgram(std::string(TM_BINARY_DIR) + "/trelmark", joined(s.commonArgs(), options),
                                          s.dir.path(), s.env(), "yes\n");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!changesOf()["hanging"].get<bool>() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ::kill(pid, SIGKILL);
  const ProgramRun killed = testing::finishProgram(pid, s.dir.path());
  ASSERT_TRUE(changesOf()["hanging"].get<bool>()) << killed.out << killed.err;
  if (peer == "aws") {
    moto.releaseInterruption();
  } else {
    s.controller->releaseInterruption();
  }
}

Json recordOf(const DirectRoadScene& s) { return Json::parse(readFile(s.backup("road.json"))); }

// "NAT gateway temp-gwN nat-… on <ip>" of each temporary NAT gateway standing.
std::vector<std::string> temporariesNamed(const DirectRoadScene& s) {
  std::vector<std::string> out;
  for (const auto& [id, name] : s.natGateways()) {
    if (name != "temp-gw1" && name != "temp-gw2") continue;
    const Json g = s.ec2->call("DescribeNatGateways", Json{{"NatGatewayIds", Json::array({id})}})["NatGateways"][0];
    out.push_back("NAT gateway " + name + " " + id + " on " + g["NatGatewayAddresses"][0]["PublicIp"].get<std::string>());
  }
  return out;
}

// A road.json copied from another VPC's folder, showing a road stopped with
// its spoke standing: the road does not go on with it, and ends with status 1
// before any change, naming the file and both VPCs.
TEST(DirectRoadRuns, ARecordOfAnotherVpcStopsTheRoadBeforeAnyChange) {
  DirectRoadScene s(2, false);
  const std::string other = "vpc-0a0a0a0a0a0a0a0a0";
  const Json planned = Json::array({"temporaries", "routes_moved", "nat_gateways_deleted", "spoke_created",
                                    "ha_created", "snat_on", "confirmation", "rfc1918_routes_deleted",
                                    "propagation_off", "finished"});
  Json phases = Json::array();
  for (const char* phase : {"temporaries", "routes_moved", "nat_gateways_deleted", "spoke_created", "ha_created"})
    phases.push_back(Json{{"phase", phase}, {"state", "finished"}});
  const Json record{{"run_id", "run-of-a"},
                    {"vpc", other},
                    {"road", "greenfield"},
                    {"planned", planned},
                    {"plan",
                     Json{{"gw_name", "green"},
                          {"account_name", "acct"},
                          {"gw_size", "t3.small"},
                          {"region", "us-east-1"},
                          {"vpc_id", other},
                          {"ferox_mode", "off"},
                          {"public_subnet", "10.0.50.0/26"},
                          {"ha_public_subnet", "10.0.51.0/26"},
                          {"transit_gw", nullptr},
                          {"domain", nullptr},
                          {"fqdn", false},
                          {"old_spoke", nullptr}}},
                    {"phases", phases},
                    {"created", Json::array({"green", "green-hagw"})},
                    {"eips", Json::array({"203.0.113.1", "203.0.113.2"})}};
  makeDirs(s.backup(""));
  writeFileAtomic(s.backup("road.json"), dumpJson(record));
  countChanges(s);
  const ProgramRun r = s.run("trelmark", greenfield("green"), "yes\n");
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_EQ(r.err, "**Error** backups/" + s.vpc + "/road.json is the record of a road on " + other + ", not on " + s.vpc +
                       ": it was copied or moved into this VPC's folder; move it out (the backups beside it are "
                       "that VPC's too) and run again\n");
  expectNoChange(s);
  EXPECT_EQ(s.natGateways().size(), 2u);
}

// A road killed past enable_snat, and one killed after its first NAT
// gateway's deletion, rerun from another --backupdir: its temporaries carry
// a run that folder has no record of, so the rerun ends with status 1 before
// any change, naming them, their run and where the record of that road is;
// it never says "No available NAT gateways found", nor starts a second road
// on the NAT gateway left. The same stop with its record cut in half: the
// road names rollback and the backups; with the record moved aside, as that
// line says, the road again does not end 0, and rollback puts every route
// back.
TEST(DirectRoadRuns, TemporariesOfARunThisFolderDoesNotKnowStopTheRoadBeforeAnyChange) {
  struct Case {
    const char* name;
    const char* peer;
    const char* operation;
  };
  const Case cases[] = {{"killed past enable_snat", "controller", "enable_snat"},
                        {"killed after its first NAT gateway deletion", "aws", "DeleteNatGateway"}};
  DirectRoadScene s(3);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    killAfterFirst(s, {}, c.peer, c.operation);
    const std::string runId = recordOf(s)["run_id"];
    const std::vector<std::string> temporaries = temporariesNamed(s);
    ASSERT_EQ(temporaries.size(), 2u);

    countChanges(s);
    const ProgramRun elsewhere = s.run("trelmark", {"--backupdir", "other-backups"}, "yes\n");
    EXPECT_EQ(elsewhere.status, 1) << elsewhere.out << elsewhere.err;
    for (const auto& t : temporaries) EXPECT_THAT(elsewhere.err, HasSubstr(t));
    EXPECT_THAT(elsewhere.err, HasSubstr("of run " + runId + ", which no record in other-backups/" + s.vpc +
                                         " names: the record of that road is in the --backupdir it ran with; rerun "
                                         "the road with that --backupdir, or run rollback with it\n"));
    EXPECT_THAT(elsewhere.out, Not(HasSubstr("No available NAT gateways")));
    expectNoChange(s);

    // The record cut in half, then moved aside as its line says.
    const std::string text = readFile(s.backup("road.json"));
    writeFileAtomic(s.backup("road.json"), text.substr(0, text.size() / 2));
    const ProgramRun unreadable = s.run("trelmark", {}, "yes\n");
    EXPECT_EQ(unreadable.status, 1) << unreadable.out << unreadable.err;
    EXPECT_THAT(unreadable.err, HasSubstr("the backups in backups/" + s.vpc +
                                          " are intact: run rollback to undo the road from them (move the record "
                                          "aside first"));
    std::filesystem::rename(s.backup("road.json"), s.dir.file("road.json.cut"));
    countChanges(s);
    const ProgramRun aside = s.run("trelmark", {}, "yes\n");
    EXPECT_EQ(aside.status, 1) << aside.out << aside.err;
    EXPECT_THAT(aside.err, HasSubstr("of run " + runId + ", which no record in backups/" + s.vpc + " names"));
    EXPECT_THAT(aside.out, Not(HasSubstr("No available NAT gateways")));
    expectNoChange(s);

    const ProgramRun back = s.run("rollback", {});
    EXPECT_EQ(back.status, 0) << back.out << back.err;
    EXPECT_EQ(s.routesOffTheirOwnAddresses(), "");
  }
}

// A rerun of a stopped road given options other than those its record holds
// ends with status 1 before any change, naming each option given and the
// value recorded, and both ways on; an option the road ignores, given again
// with the value it was given, is no difference.
TEST(DirectRoadRuns, ARerunWithOtherOptionsIsRefusedBeforeAnyChange) {
  struct Rerun {
    std::vector<std::string> options;
    std::string named;  // "" for a rerun that goes on
  };
  struct Case {
    const char* name;
    std::vector<std::string> first;
    std::vector<Rerun> reruns;
  };
  const std::string bothWays =
      "; rerun the road with the recorded options to go on, or run rollback to undo what was done\n";
  const Case cases[] = {
      {"a replacing road given --spoke-gw-name, which its plan does not take",
       {"--spoke-gw-name", "ignored", "--transit-gw", "transit1"},
       {{{"--spoke-gw-name", "another"}, "--spoke-gw-name another (recorded: spoke1)"},
        {joined(greenfield("green"), {"--transit-gw", "transit1"}),
         "--greenfield (recorded: a replacing road), --spoke-gw-name green (recorded: spoke1)"},
        {{"--replace-nat-gw-only"}, "--replace-nat-gw-only (recorded: a replacing road)"},
        {{"--transit-gw", "transit2", "--fqdn"}, "--transit-gw transit2 (recorded: transit1), --fqdn (recorded: single IP SNAT)"},
        {{"--spoke-gw-name", "ignored", "--transit-gw", "transit1"}, ""}}},
      {"a greenfield road",
       greenfield("green"),
       {{greenfield("blue"), "--spoke-gw-name blue (recorded: green)"},
        {{"--spoke-gw-name", "green"}, "--greenfield left out (recorded: a greenfield road)"},
        {greenfield("green"), ""}}},
  };
  DirectRoadScene s(2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    s.seed();
    s.controller->fault("enable_snat", "refuse", "not now", 1);
    const ProgramRun stopped = s.run("trelmark", c.first, "yes\n");
    ASSERT_EQ(stopped.status, 1) << stopped.out << stopped.err;
    for (const auto& rerun : c.reruns) {
      SCOPED_TRACE(::testing::PrintToString(rerun.options));
      countChanges(s);
      const ProgramRun r = s.run("trelmark", rerun.options, "yes\n");
      if (rerun.named.empty()) {
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_THAT(r.out, HasSubstr("Going on with the road stopped on " + s.vpc));
        continue;
      }
      EXPECT_EQ(r.status, 1) << r.out << r.err;
      EXPECT_EQ(r.err, "**Error** the road stopped on " + s.vpc + " (run " + recordOf(s)["run_id"].get<std::string>() +
                           ") was given other options: " + rerun.named + bothWays);
      expectNoChange(s);
    }
  }
}

// Road, rollback, road: the second road sets the first run's record and
// backups aside (kept readable under set_aside/) and backs the VPC up as it
// is right before it, skipping no backup; rollback then puts it back. A
// finished road's rerun, which changes nothing, sets nothing aside.
TEST(DirectRoadRuns, ARoadAfterARollbackStartsWithFreshBackups) {
  DirectRoadScene s(2);
  const ProgramRun first = s.run("trelmark", {}, "yes\n");
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  const std::string firstRun = recordOf(s)["run_id"];

  countChanges(s);
  const ProgramRun again = s.run("trelmark", {}, "yes\n");
  EXPECT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_THAT(again.out, HasSubstr("No available NAT gateways found in " + s.vpc));
  expectNoChange(s);
  EXPECT_FALSE(pathExists(s.backup("set_aside")));
  EXPECT_EQ(recordOf(s)["run_id"], firstRun);

  ASSERT_EQ(s.run("rollback", {}).status, 0);
  const ProgramRun second = s.run("trelmark", {}, "yes\n");
  ASSERT_EQ(second.status, 0) << second.out << second.err;
  // A backup skipped is only one this run saved earlier (a table the RFC 1918
  // routes' deletion saves again), never one of the first run.
  for (size_t at = second.out.find("File "); at != std::string::npos; at = second.out.find("File ", at + 1)) {
    const std::string path = second.out.substr(at + 5, second.out.find(' ', at + 5) - at - 5);
    EXPECT_LT(second.out.find("Saving route table to " + path + "\n"), at) << path << " skipped";
  }
  const std::string aside = s.backup("set_aside/rolled_back-" + firstRun);
  EXPECT_TRUE(pathExists(joinPath(aside, "road.json"))) << second.out;
  EXPECT_TRUE(pathExists(joinPath(aside, "rt/" + s.tables[0] + ".txt")));
  EXPECT_NE(recordOf(s)["run_id"], firstRun);
  // The record names each backup of its own run.
  const Json named = recordOf(s)["backups"];
  size_t files = 0;
  for (const char* sub : {"rt", "exitgate", "gw"})
    for (const auto& file : regularFileNames(s.backup(sub))) {
      ++files;
      EXPECT_NE(std::find(named.begin(), named.end(), Json(std::string(sub) + "/" + file)), named.end()) << file << named;
    }
  EXPECT_EQ(named.size(), files) << named;

  const ProgramRun back = s.run("rollback", {});
  EXPECT_EQ(back.status, 0) << back.out << back.err;
  EXPECT_EQ(s.routesOffTheirOwnAddresses(), "");
}

}  // namespace
}  // namespace trelmark
