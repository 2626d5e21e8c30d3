// A direct road's record and backups belong to its run: a rerun goes on only
// with its own VPC's record and the options that record holds, a road started
// after a finished or rolled-back one sets that run's files aside and backs
// the VPC up afresh, and temporaries of a run this folder does not know stop
// the road before any change.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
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
// "controller") holds the reply to the `nth` `operation` it carries out.
void killAfterFirst(DirectRoadScene& s, const std::vector<std::string>& options, const std::string& peer,
                    const std::string& operation, int nth = 1) {
  auto& moto = testing::MotoServer::instance();
  const auto changesOf = [&] { return peer == "aws" ? moto.changes() : s.controller->changes(); };
  // The k of the operation among the peer's changes, on an uninterrupted road.
  s.seed();
  countChanges(s);
  const ProgramRun whole = s.run("trelmark", options, "yes\n");
  ASSERT_EQ(whole.status, 0) << whole.out << whole.err;
  const Json operations = changesOf()["operations"];
  int k = 0;
  for (size_t i = 0, seen = 0; i < operations.size() && k == 0; ++i)
    if (operations[i] == operation && ++seen == static_cast<size_t>(nth)) k = static_cast<int>(i) + 1;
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

std::optional<testing::EmuGateway> gatewayNamed(const DirectRoadScene& s, const std::string& name) {
  for (const auto& g : s.controller->gateways())
    if (g.name == name) return g;
  return std::nullopt;
}

Json recordOf(const DirectRoadScene& s) { return Json::parse(readFile(s.backup("road.json"))); }

// "NAT gateway temp-gwN nat-… on <ip>" of each temporary NAT gateway standing.
std::vector<std::string> temporariesNamed(const DirectRoadScene& s) {
  std::vector<std::string> out;
  for (const auto& [id, name] : s.natGateways()) {
    if (name != "temp-gw1" && name != "temp-gw2") continue;
    const Json g = s.ec2->call("DescribeNatGateways", Json{{"NatGatewayIds", Json::array({id})}})["NatGateways"][0];
    out.push_back("NAT gateway " + name + " " + id + " on " +
                  g["NatGatewayAddresses"][0]["PublicIp"].get<std::string>());
  }
  return out;
}

// A road.json copied from another VPC's folder, showing a road stopped with
// its spoke standing: the road does not go on with it, and ends with status 1
// before any change, naming the file and both VPCs.
TEST(DirectRoadRuns, ARecordOfAnotherVpcStopsTheRoadBeforeAnyChange) {
  DirectRoadScene s(2, false);
  const std::string other = "vpc-0a0a0a0a0a0a0a0a0";
  const Json planned =
      Json::array({"temporaries", "routes_moved", "nat_gateways_deleted", "spoke_created", "ha_created", "snat_on",
                   "confirmation", "rfc1918_routes_deleted", "propagation_off", "finished"});
  Json phases = Json::array();
  for (const char* phase : {"temporaries", "routes_moved", "nat_gateways_deleted", "spoke_created", "ha_created"})
    phases.push_back(Json{{"phase", phase}, {"state", "finished"}});
  const Json record{{"run_id", "0b5e1c9a-3f2d-4e8b-9a71-5c2d3e4f5a6b"},
                    {"vpc", other},
                    {"road", "greenfield"},
                    {"planned", planned},
                    {"plan", Json{{"gw_name", "green"},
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
  EXPECT_EQ(r.err, "**Error** backups/" + s.vpc + "/road.json is the record of a road on " + other + ", not on " +
                       s.vpc +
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
                                         "the road with that --backupdir, or run rollback with it, which puts their "
                                         "routes back; where that record is gone, point the routes of "));
    // Routes use them: neither is offered for deletion.
    EXPECT_THAT(elsewhere.err, Not(HasSubstr("delete the NAT gateways")));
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
    // The rollback, which had no record to go by, named the run whose
    // temporaries it left: the next road knows them and goes on.
    const ProgramRun road = s.run("trelmark", {}, "yes\n");
    EXPECT_EQ(road.status, 0) << road.out << road.err;
    EXPECT_THAT(road.out, HasSubstr("Taking over NAT gateway "));
  }
}

// A rerun of a road stopped with its spoke standing compares what the run
// uses: the recorded options, or the plan's values (a replacing road keeps
// the old spoke's name, account, size and subnets, and named those given it
// at its start). An empty text option counts as left out. Another value
// stops the rerun with status 1 before any change, each value quoted, and
// both ways on.
TEST(DirectRoadRuns, ARerunIsComparedWithWhatTheRunUses) {
  struct Rerun {
    std::vector<std::string> options;
    std::string named;  // "" for a rerun that goes on
  };
  struct Case {
    const char* name;
    std::vector<std::string> first;
    std::string firstSays;  // a line of the first run
    std::vector<Rerun> reruns;
  };
  const std::string bothWays =
      "; rerun the road with the recorded options to go on, or run rollback to undo what was done\n";
  const Case cases[] = {
      {"a replacing road given the spoke options it does not use",
       {"--spoke-gw-name", "blue", "--account-name", "other"},
       " Not used by a replacing road, which keeps the spoke's own name, account, size and subnets: --account-name, "
       "--spoke-gw-name\n",
       {{{"--spoke-gw-name", "another"}, R"(--spoke-gw-name "another" (recorded: "blue"; the road uses "spoke1"))"},
        {joined(greenfield("green"), {"--transit-gw", "transit1"}),
         R"(--greenfield (recorded: a replacing road), --spoke-gw-name "green" (recorded: "blue"; the road uses )"
         R"("spoke1"), --public-subnet "10.0.50.0/26" (recorded: none; the road uses "10.0.200.0/26"), )"
         R"(--ha-public-subnet "10.0.51.0/26" (recorded: none; the road uses "10.0.201.0/26"))"},
        {{"--replace-nat-gw-only"}, "--replace-nat-gw-only (recorded: a replacing road)"},
        {{"--transit-gw", "transit2", "--fqdn"},
         R"(--fqdn (recorded: single IP SNAT), --transit-gw "transit2" (recorded: none; the road uses "transit1"))"},
        // The spoke's own name, which the road deploys.
        {{"--spoke-gw-name", "spoke1", "--account-name", "acct"}, ""},
        // The transit gateway and domain its plan uses, from the old spoke.
        {{"--transit-gw", "transit1", "--network-domain", "prod"}, ""},
        {{"--transit-gw", "", "--network-domain", ""}, ""},
        {{"--spoke-gw-name", "blue", "--account-name", "other"}, ""}}},
      {"a greenfield road",
       greenfield("green"),
       "",
       {{greenfield("blue"), R"(--spoke-gw-name "blue" (recorded: "green"))"},
        {{"--spoke-gw-size", "t3.large", "--velox"},
         R"(--velox (recorded: left out), --spoke-gw-size "t3.large" (recorded: "t3.small"))"},
        // Every option left out takes its recorded value, --greenfield too.
        {{}, ""}}},
  };
  DirectRoadScene s(2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool stopped = false;
    for (const auto& rerun : c.reruns) {
      SCOPED_TRACE(::testing::PrintToString(rerun.options));
      if (!stopped) {
        s.seed();
        s.controller->fault("enable_snat", "refuse", "not now", 1);
        const ProgramRun first = s.run("trelmark", c.first, "yes\n");
        ASSERT_EQ(first.status, 1) << first.out << first.err;
        if (!c.firstSays.empty()) {
          EXPECT_THAT(first.out, HasSubstr(c.firstSays));
        }
        stopped = true;
      }
      countChanges(s);
      const ProgramRun r = s.run("trelmark", rerun.options, "yes\n");
      if (rerun.named.empty()) {
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_THAT(r.out, HasSubstr("Going on with the road stopped on " + s.vpc));
        // Deployed as the run's plan has it.
        const auto spoke = gatewayNamed(s, c.firstSays.empty() ? "green" : "spoke1");
        ASSERT_TRUE(spoke);
        EXPECT_EQ(spoke->account_name, "acct");
        EXPECT_EQ(spoke->transit_gw, c.firstSays.empty() ? "" : "transit1");
        stopped = false;
        continue;
      }
      EXPECT_EQ(r.status, 1) << r.out << r.err;
      EXPECT_EQ(r.err, "**Error** the road stopped on " + s.vpc + " (run " + recordOf(s)["run_id"].get<std::string>() +
                           ") was given other options: " + rerun.named + bothWays);
      expectNoChange(s);
    }
  }
}

// A road stopped between its NAT gateways' deletion and its spoke cannot go
// on: a rerun, with the recorded options or others, names rollback alone.
TEST(DirectRoadRuns, ARerunOfARoadThatCannotGoOnNamesRollbackAlone) {
  DirectRoadScene s(2);
  s.controller->fault("create_spoke_gw", "refuse", "not now", 1);
  const ProgramRun stopped = s.run("trelmark", {}, "yes\n");
  ASSERT_EQ(stopped.status, 1) << stopped.out << stopped.err;
  EXPECT_THAT(stopped.err, ::testing::EndsWith("; run rollback to undo what was done\n"));
  for (const std::vector<std::string>& options : {std::vector<std::string>{}, {"--transit-gw", "transit2"}}) {
    SCOPED_TRACE(::testing::PrintToString(options));
    countChanges(s);
    const ProgramRun r = s.run("trelmark", options, "yes\n");
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_THAT(r.err, ::testing::EndsWith("; run rollback to undo it\n"));
    EXPECT_THAT(r.err, Not(HasSubstr("rerun the road")));
    expectNoChange(s);
  }
  const ProgramRun back = s.run("rollback", {});
  EXPECT_EQ(back.status, 0) << back.out << back.err;
  EXPECT_EQ(s.routesOffTheirOwnAddresses(), "");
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
      EXPECT_NE(std::find(named.begin(), named.end(), Json(std::string(sub) + "/" + file)), named.end())
          << file << named;
    }
  EXPECT_EQ(named.size(), files) << named;

  const ProgramRun back = s.run("rollback", {});
  EXPECT_EQ(back.status, 0) << back.out << back.err;
  EXPECT_EQ(s.routesOffTheirOwnAddresses(), "");
}

}  // namespace
}  // namespace trelmark

namespace trelmark {
namespace {

// A rerun is the run its record holds. A greenfield road given a transit
// gateway, a network domain and --fqdn, killed right after its first route
// move (before its spoke), rerun without those options: it ends 0 with the
// spoke on the recorded transit gateway and domain, FQDN discovery on, the
// RFC 1918 routes gone. The same stop rerun with another size or account:
// status 1 before any change, naming both values, the record byte for byte
// as it was.
TEST(DirectRoadRuns, ARerunKeepsTheRecordedOptionsItLeavesOut) {
  struct Case {
    const char* name;
    std::vector<std::string> rerun;
    std::string named;  // "" for a rerun that goes on
  };
  const std::vector<std::string> first =
      joined(greenfield("green"), {"--transit-gw", "transit1", "--network-domain", "prod", "--fqdn"});
  const Case cases[] = {
      {"every shaping option left out", {}, ""},
      {"the same options given again", first, ""},
      {"another size", {"--spoke-gw-size", "t3.large"}, R"(--spoke-gw-size "t3.large" (recorded: "t3.small"))"},
      {"another account", joined(greenfield("green"), {"--account-name", "other"}),
       R"(--account-name "other" (recorded: "acct"))"},
  };
  DirectRoadScene s(2, false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    killAfterFirst(s, first, "aws", "ReplaceRoute");
    const std::string record = readFile(s.backup("road.json"));
    ASSERT_EQ(Json::parse(record)["options"]["transit_gw"], "transit1");
    countChanges(s);
    const ProgramRun r = s.run("trelmark", c.rerun, "yes\n");
    if (!c.named.empty()) {
      EXPECT_EQ(r.status, 1) << r.out << r.err;
      EXPECT_THAT(r.err, HasSubstr("was given other options: " + c.named +
                                   "; rerun the road with the recorded options to go on, or run rollback"));
      expectNoChange(s);
      EXPECT_EQ(readFile(s.backup("road.json")), record);
      continue;
    }
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const auto spoke = gatewayNamed(s, "green");
    ASSERT_TRUE(spoke);
    EXPECT_EQ(spoke->transit_gw, "transit1");
    EXPECT_EQ(spoke->domain, "prod");
    EXPECT_TRUE(spoke->fqdn_discovery);
    EXPECT_FALSE(spoke->snat);
    EXPECT_EQ(s.routes(s.tables[0]).count("10.0.0.0/8"), 0u);
    EXPECT_TRUE(s.table(s.tables[0])["PropagatingVgws"].empty());
  }
}

// A road that changed nothing a rollback restores leaves the last road
// undoable, whatever way it stops. After a finished road and two NAT
// gateways added by hand, each with a table of its own, a second road stops
// before it moved a route: its first change failed without effect, a signal
// or a kill came while a request was in flight, or what it created stands
// (every CreateNatGateway reply lost; an Elastic IP whose release failed).
// The finished road gets its place back (after a kill, the next rollback or
// road gives it), and the stopped road's line names both ways on. Each
// works: rollback undoes the finished road (the VPC's routes back on
// re-created NAT gateways, the spoke attached again) and names what the
// stopped road left, the added tables untouched; the rerun ends 0 and its
// rollback puts the added tables back on their own NAT gateways. A road
// killed once it moved a route keeps its place: rollback undoes it.
TEST(DirectRoadRuns, ARoadThatChangedNothingARollbackRestoresLeavesTheLastRoadUndoable) {
  DirectRoadScene two(2), three(3, true, {"us-east-1a", "us-east-1a", "us-east-1b"});
  auto& moto = testing::MotoServer::instance();
  const auto error = [](const std::string& code) {
    return "<Response><Errors><Error><Code>" + code + "</Code><Message>no</Message></Error></Errors></Response>";
  };
  enum class Left { Nothing, Creations, Killed, Moved };
  enum class Way { Rollback, Rerun };
  using Stop = std::function<ProgramRun(DirectRoadScene&)>;
  struct Case {
    const char* name;
    DirectRoadScene* scene;
    bool inTemporariesSubnets;  // the added NAT gateways: the finished road's temporaries are taken over
    Stop stop;
    int status;  // the stopped road's; -1: killed
    Left left;
    Way way = Way::Rollback;
  };
  const auto faulted = [](const std::function<void()>& fault) -> Stop {
    return [fault](DirectRoadScene& s) {
      fault();
      return s.run("trelmark", {}, "yes\n");
    };
  };
  // Stopped by `signal` while its first `operation` is in flight: held by the
  // peer and never carried out, or, with `k`, its k-th change (that
  // operation) carried out with its reply held.
  const auto inFlight = [&moto](const std::string& operation, int signal, int k = 0) -> Stop {
    return [=, &moto](DirectRoadScene& s) {
      const size_t sent = moto.requests(operation).size();
      if (k > 0) {
        moto.interruptAt(k, "hang");
      } else {
        moto.injectFault(operation, "hang", 1, 60);
      }
      const pid_t pid = testing::startProgram(std::string(TM_BINARY_DIR) + "/trelmark", s.commonArgs(), s.dir.path(),
                                              s.env(), "yes\n");
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      const auto held = [&] {
        return k > 0 ? moto.changes()["hanging"].get<bool>() : moto.requests(operation).size() > sent;
      };
      while (!held() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ::kill(pid, signal);
      const ProgramRun stopped = testing::finishProgram(pid, s.dir.path());
      if (k > 0) {
        EXPECT_EQ(moto.changes()["operations"].back(), operation);
        moto.releaseInterruption();
      }
      return stopped;
    };
  };
  const Case cases[] = {
      {"AllocateAddress refused", &two, false, faulted([&] { moto.interruptAt(1, "refuse"); }), 1, Left::Nothing},
      {"AllocateAddress 500 on every try", &two, false,
       faulted([&] { moto.injectFault("AllocateAddress", "http500", 10); }), 1, Left::Nothing},
      {"CreateNatGateway over the quota", &two, false,
       faulted([&] { moto.injectReply("CreateNatGateway", 400, error("NatGatewayLimitExceeded")); }), 1, Left::Nothing},
      {"ReplaceRoute 403, temporaries taken over", &two, true,
       faulted([&] { moto.injectReply("ReplaceRoute", 403, error("UnauthorizedOperation")); }), 1, Left::Nothing},
      {"Ctrl-C at the first AllocateAddress in flight", &two, false, inFlight("AllocateAddress", SIGINT), 130,
       Left::Nothing},
      {"kill -9 at the first AllocateAddress in flight", &three, false, inFlight("AllocateAddress", SIGKILL), -1,
       Left::Killed},
      {"SIGINT at the first CreateNatGateway in flight", &three, false, inFlight("CreateNatGateway", SIGINT), 130,
       Left::Creations},
      {"kill -9 at the first CreateNatGateway carried out, its reply held", &two, false,
       inFlight("CreateNatGateway", SIGKILL, 2), -1, Left::Killed},
      {"CreateNatGateway 400, then ReleaseAddress 500", &three, false, faulted([&] {
         moto.injectReply("CreateNatGateway", 400, error("InvalidParameterValue"));
         moto.injectFault("ReleaseAddress", "http500", 3);
       }),
       1, Left::Creations},
      {"kill -9 at the second CreateNatGateway carried out, then the rerun", &three, false,
       inFlight("CreateNatGateway", SIGKILL, 4), -1, Left::Killed, Way::Rerun},
      {"kill -9 at the first AllocateAddress carried out, then the rerun", &two, false,
       inFlight("AllocateAddress", SIGKILL, 1), -1, Left::Killed, Way::Rerun},
      {"kill -9 once its first route moved", &two, false, inFlight("ReplaceRoute", SIGKILL, 5), -1, Left::Moved},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DirectRoadScene& s = *c.scene;
    s.seed();
    ASSERT_EQ(s.run("trelmark", {}, "yes\n").status, 0);
    const std::string finished = recordOf(s)["run_id"];
    const std::string record = readFile(s.backup("road.json"));
    const auto rtFiles = [&] {
      return isDirectory(s.backup("rt")) ? regularFileNames(s.backup("rt")) : std::vector<std::string>{};
    };
    const auto finishedRt = rtFiles();
    std::map<std::string, std::string> added;  // table -> the allocation of its NAT gateway
    for (int i = 0; i < 2; ++i) {
      const std::string subnet = c.inTemporariesSubnets
                                     ? s.nats[i].subnet
                                     : s.subnet("10.0." + std::to_string(60 + i) + ".0/24", s.nats[i].zone);
      const std::string allocation = s.ec2->call("AllocateAddress", Json{{"Domain", "vpc"}})["AllocationId"];
      const std::string nat = s.ec2->call(
          "CreateNatGateway", Json{{"SubnetId", subnet}, {"AllocationId", allocation}})["NatGateway"]["NatGatewayId"];
      // A table that routes through the added one, for the road to move.
      const std::string rtb = s.ec2->call("CreateRouteTable", Json{{"VpcId", s.vpc}})["RouteTable"]["RouteTableId"];
      s.ec2->call("CreateRoute",
                  Json{{"RouteTableId", rtb}, {"DestinationCidrBlock", "0.0.0.0/0"}, {"NatGatewayId", nat}});
      added[rtb] = allocation;
    }
    const auto addedOnTheirOwn = [&] {
      for (const auto& [rtb, allocation] : added) {
        const std::string nat = s.routes(rtb)["0.0.0.0/0"];
        const Json g = s.ec2->call("DescribeNatGateways", Json{{"NatGatewayIds", Json::array({nat})}})["NatGateways"];
        EXPECT_EQ(g[0]["NatGatewayAddresses"][0]["AllocationId"], allocation) << rtb;
      }
    };

    const ProgramRun stopped = c.stop(s);
    EXPECT_EQ(stopped.status, c.status) << stopped.out << stopped.err;
    // What the stopped road created and leaves on no route: the road's NAT
    // gateways and unused Elastic IPs of another run than the finished one.
    std::vector<std::string> created;
    std::string stoppedRun;
    const auto ofTheStoppedRun = [&](const Json& record) {
      for (const auto& t : record.value("Tags", Json::array()))
        if (t["Key"] == "trelmark-direct-road" && t["Value"].get<std::string>().find(finished) == std::string::npos) {
          const std::string value = t["Value"];
          stoppedRun = value.substr(value.find('/') + 1, 36);
          return true;
        }
      return false;
    };
    for (const auto& state : {"pending", "available"})
      for (const auto& [id, name] : s.natGateways(state)) {
        const Json g = s.ec2->call("DescribeNatGateways", Json{{"NatGatewayIds", Json::array({id})}})["NatGateways"][0];
        if (ofTheStoppedRun(g)) created.push_back(id);
      }
    const Json addresses = s.ec2->call("DescribeAddresses", Json::object())["Addresses"];
    for (const auto& a : addresses)
      if (!a.contains("AssociationId") && ofTheStoppedRun(a)) created.push_back(a["PublicIp"]);
    const std::string last = c.status == 1 ? stopped.err : stopped.out;
    if (c.left == Left::Nothing) {
      EXPECT_EQ(created, std::vector<std::string>{});
      EXPECT_THAT(last, ::testing::EndsWith((c.status == 130 ? " before its first change; " : "; ") +
                                            std::string("nothing was changed; rollback undoes the road that finished "
                                                        "before, run ") +
                                            finished + "; rerun the road to try again\n"));
      EXPECT_EQ(readFile(s.backup("road.json")), record);
    } else if (c.left == Left::Creations) {
      EXPECT_FALSE(created.empty());
      EXPECT_THAT(last, ::testing::EndsWith("; nothing that a rollback restores was changed; rerun the road to go on, "
                                            "or run rollback, which undoes the road that finished before, run " +
                                            finished + ", and names what this run left\n"));
      for (const auto& what : created) EXPECT_THAT(last, HasSubstr(what));
      EXPECT_EQ(recordOf(s)["run_id"], finished);
      EXPECT_EQ(recordOf(s)["stopped_runs"], Json::array({stoppedRun}));
    }
    if (c.left == Left::Nothing || c.left == Left::Creations) {
      EXPECT_EQ(rtFiles(), finishedRt);
      EXPECT_FALSE(pathExists(s.backup("set_aside")));
    }

    if (c.way == Way::Rerun) {
      const ProgramRun rerun = s.run("trelmark", {}, "yes\n");
      EXPECT_EQ(rerun.status, 0) << rerun.out << rerun.err;
      // A kill is looked at by the next road as well.
      if (c.left == Left::Killed) {
        EXPECT_THAT(rerun.out, HasSubstr("Put back the record and backups of the run before, run " + finished));
      }
      const ProgramRun back = s.run("rollback", {});
      EXPECT_EQ(back.status, 0) << back.out << back.err;
      addedOnTheirOwn();
      continue;
    }
    const ProgramRun back = s.run("rollback", {});
    EXPECT_EQ(back.status, 0) << back.out << back.err;
    if (back.status != 0) continue;
    addedOnTheirOwn();
    if (c.left == Left::Moved) {
      // The stopped road is undone; the finished one stays set aside, named
      // with its way back.
      EXPECT_THAT(back.out, Not(HasSubstr("Put back")));
      EXPECT_THAT(back.out, HasSubstr("move the record and backups in backups/" + s.vpc + "/set_aside/finished-" +
                                      finished + " back"));
      continue;
    }
    if (c.left == Left::Killed) {
      EXPECT_THAT(back.out, HasSubstr("Put back the record and backups of the run before, run " + finished));
    }
    EXPECT_EQ(s.routesOffTheirOwnAddresses(), "");
    ASSERT_TRUE(gatewayNamed(s, "spoke1"));
    EXPECT_EQ(gatewayNamed(s, "spoke1")->transit_gw, "transit1");
    // Each temporary's Elastic IP left out.
    const std::string out =
        std::regex_replace(back.out, std::regex(" on Elastic IP [0-9.]+ \\(eipalloc-[0-9a-f]+\\)"), "");
    const auto leftLine = out.find("Left in place: ");
    EXPECT_NE(leftLine, std::string::npos) << back.out;
    // Named with the stopped run, free to remove: no route uses them.
    for (const auto& what : created)
      EXPECT_THAT(out.substr(std::min(leftLine, out.size())),
                  ::testing::AnyOf(HasSubstr(what + ") of run " + stoppedRun + ", which changed nothing"),
                                   HasSubstr("Elastic IP " + what + " (")));
  }
}

// A road killed after its second route move leaves routes on its
// temporaries. Its rerun, stopped before its own moves by AWS failing to
// list the route tables, offers none of them for deletion and does not say
// that rollback has nothing to undo; rollback then puts every route back.
// With the VPC's folder gone, the road's refusal names the tables that use
// each temporary and offers neither for deletion.
TEST(DirectRoadRuns, NoLineOffersToDeleteATemporaryThatRoutesUse) {
  DirectRoadScene s(2);
  auto& moto = testing::MotoServer::instance();
  for (const bool folderGone : {false, true}) {
    SCOPED_TRACE(folderGone ? "the VPC's folder deleted" : "a rerun stopped by DescribeRouteTables");
    killAfterFirst(s, {}, "aws", "ReplaceRoute", 2);
    const std::string temp1 = s.natByName("temp-gw1"), temp2 = s.natByName("temp-gw2");
    ASSERT_EQ(s.routes(s.tables[0])["0.0.0.0/0"], temp1);
    ASSERT_EQ(s.routes(s.tables[1])["0.0.0.0/0"], temp2);
    if (folderGone) {
      std::filesystem::remove_all(s.backup(""));
    } else {
      moto.injectFault("DescribeRouteTables", "http500", 3);
    }
    const ProgramRun stopped = s.run("trelmark", {}, "yes\n");
    EXPECT_EQ(stopped.status, 1) << stopped.out << stopped.err;
    EXPECT_THAT(stopped.err, Not(HasSubstr("delete the NAT gateways")));
    EXPECT_THAT(stopped.err, Not(HasSubstr("has nothing to undo")));
    EXPECT_THAT(stopped.err, HasSubstr(temp1 + " on "));
    EXPECT_THAT(stopped.err, HasSubstr(temp1 + " on "));
    EXPECT_THAT(stopped.err,
                ::testing::ContainsRegex(temp1 + " on [0-9.]+ \\(the routes of " + s.tables[0] + " use it\\)"));
    EXPECT_THAT(stopped.err,
                ::testing::ContainsRegex(temp2 + " on [0-9.]+ \\(the routes of " + s.tables[1] + " use it\\)"));
    if (folderGone) continue;
    EXPECT_THAT(stopped.err, HasSubstr("run rollback to put the routes back"));
    const ProgramRun back = s.run("rollback", {});
    EXPECT_EQ(back.status, 0) << back.out << back.err;
    EXPECT_EQ(s.routesOffTheirOwnAddresses(), "");
  }
}

// A road killed at its second temporary NAT gateway has backed up nothing:
// rollback, run with the --backupdir the road ran with, ends 1 saying so and
// names the rerun of the road (not another --backupdir); the rerun ends 0,
// and the rollback after it puts every route back.
TEST(DirectRoadRuns, ARollbackBeforeTheRoadsBackupsNamesTheRerun) {
  DirectRoadScene s(2);
  killAfterFirst(s, {}, "aws", "CreateNatGateway", 2);
  countChanges(s);
  const ProgramRun early = s.run("rollback", {});
  EXPECT_EQ(early.status, 1) << early.out << early.err;
  expectNoChange(s);
  EXPECT_THAT(early.err, HasSubstr("No backups found in backups/" + s.vpc + "/exitgate\n"));
  EXPECT_THAT(early.err, HasSubstr("rollback has nothing to undo: rerun the road with the same options to go on"));
  EXPECT_THAT(early.err, Not(HasSubstr("run rollback with the --backupdir")));
  const ProgramRun rerun = s.run("trelmark", {}, "yes\n");
  ASSERT_EQ(rerun.status, 0) << rerun.out << rerun.err;
  const ProgramRun back = s.run("rollback", {});
  ASSERT_EQ(back.status, 0) << back.out << back.err;
  EXPECT_EQ(s.routesOffTheirOwnAddresses(), "");
}

// The road names only the backups it wrote: a route-table file copied into a
// declined road's rt/ under the public table's id is neither named by the
// rerun nor read by rollback, and the public table keeps its route to the
// internet gateway.
TEST(DirectRoadRuns, AFileCopiedIntoTheBackupsIsNoBackupOfTheRun) {
  DirectRoadScene s(2);
  const std::string igw = s.ec2->call("CreateInternetGateway", Json::object())["InternetGateway"]["InternetGatewayId"];
  s.ec2->call("AttachInternetGateway", Json{{"InternetGatewayId", igw}, {"VpcId", s.vpc}});
  const std::string pub = s.ec2->call("CreateRouteTable", Json{{"VpcId", s.vpc}})["RouteTable"]["RouteTableId"];
  s.ec2->call("CreateRoute", Json{{"RouteTableId", pub}, {"DestinationCidrBlock", "0.0.0.0/0"}, {"GatewayId", igw}});
  const ProgramRun declined = s.run("trelmark", {}, "no\n");
  ASSERT_EQ(declined.status, 1) << declined.out << declined.err;
  std::filesystem::copy_file(s.backup("rt/" + s.tables[0] + ".txt"), s.backup("rt/" + pub + ".txt"));

  const ProgramRun rerun = s.run("trelmark", {}, "yes\n");
  EXPECT_EQ(rerun.status, 0) << rerun.out << rerun.err;
  EXPECT_THAT(recordOf(s)["backups"].dump(), Not(HasSubstr(pub)));
  const ProgramRun back = s.run("rollback", {});
  EXPECT_EQ(back.status, 0) << back.out << back.err;
  EXPECT_THAT(back.out, HasSubstr("Not read, as "));
  EXPECT_THAT(back.out, HasSubstr("/rt/" + pub + ".txt"));
  EXPECT_EQ(s.routes(pub), (std::map<std::string, std::string>{{"0.0.0.0/0", igw}}));
  EXPECT_EQ(s.routesOffTheirOwnAddresses(), "");
}

// A rollback that changed nothing leaves the road's rerun open: a road
// stopped at enable_snat, then a rollback whose first controller change is
// refused, ends 1; the road then goes on and ends 0.
TEST(DirectRoadRuns, ARollbackThatChangedNothingLeavesTheRoadsRerunOpen) {
  DirectRoadScene s(2);
  s.controller->fault("enable_snat", "refuse", "not now", 1);
  const ProgramRun stopped = s.run("trelmark", {}, "yes\n");
  ASSERT_EQ(stopped.status, 1) << stopped.out << stopped.err;
  s.controller->interruptAt(1, "refuse");
  const ProgramRun refused = s.run("rollback", {});
  EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
  EXPECT_EQ(s.controller->changes()["count"], 1) << s.controller->changes();
  s.controller->interruptAt(0, "refuse");
  const ProgramRun road = s.run("trelmark", {}, "yes\n");
  EXPECT_EQ(road.status, 0) << road.out << road.err << refused.out << refused.err;
  ASSERT_TRUE(gatewayNamed(s, "spoke1"));
  EXPECT_EQ(gatewayNamed(s, "spoke1")->transit_gw, "transit1");
}

// A road killed while it set a finished road aside (the earlier version's
// moves: rt/ moved, the rest and the record not) changed nothing: rollback
// undoes the finished road and ends 0; a rerun of the road goes on. A
// `set_aside` that is a file, or a folder of the run there already, stops
// rollback and the road with status 1 before any change, naming it.
TEST(DirectRoadRuns, ASetAsideCutShortIsPutRightAndOneThatCannotBeMadeIsNamed) {
  enum class Then { Rollback, Road };
  struct Case {
    const char* name;
    std::function<void(const DirectRoadScene&, const std::string& run)> cut;
    Then then;
    std::string named;  // "" when it ends 0
  };
  const auto asideOf = [](const DirectRoadScene& s, const std::string& run) {
    return s.backup("set_aside/finished-" + run);
  };
  const Case cases[] = {
      {"rt/ moved, then rollback",
       [&](const DirectRoadScene& s, const std::string& run) {
         makeDirs(asideOf(s, run));
         std::filesystem::rename(s.backup("rt"), asideOf(s, run) + "/rt");
       },
       Then::Rollback, ""},
      {"rt/ moved, then the road",
       [&](const DirectRoadScene& s, const std::string& run) {
         makeDirs(asideOf(s, run));
         std::filesystem::rename(s.backup("rt"), asideOf(s, run) + "/rt");
       },
       Then::Road, ""},
      {"set_aside a file, then rollback",
       [](const DirectRoadScene& s, const std::string&) { writeFileAtomic(s.backup("set_aside"), "x"); },
       Then::Rollback, "set_aside is not a folder"},
      {"set_aside a file, then the road",
       [](const DirectRoadScene& s, const std::string&) { writeFileAtomic(s.backup("set_aside"), "x"); }, Then::Road,
       "set_aside is not a folder"},
      {"a folder of the run there already, then rollback",
       [](const DirectRoadScene& s, const std::string& run) {
         makeDirs(s.backup("set_aside/rolled_back-" + run + "/rt"));
         writeFileAtomic(s.backup("set_aside/rolled_back-" + run + "/road.json"), "{}");
       },
       Then::Rollback, "set_aside/rolled_back-"},
  };
  DirectRoadScene s(2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    s.seed();
    ASSERT_EQ(s.run("trelmark", {}, "yes\n").status, 0);
    const std::string run = recordOf(s)["run_id"];
    // NAT gateways for a next road to replace.
    if (c.then == Then::Road)
      for (int i = 0; i < 2; ++i) {
        const std::string subnet = s.subnet("10.0." + std::to_string(60 + i) + ".0/24", "us-east-1a");
        const std::string allocation = s.ec2->call("AllocateAddress", Json{{"Domain", "vpc"}})["AllocationId"];
        s.ec2->call("CreateNatGateway", Json{{"SubnetId", subnet}, {"AllocationId", allocation}});
      }
    c.cut(s, run);
    countChanges(s);
    const ProgramRun r = c.then == Then::Rollback ? s.run("rollback", {}) : s.run("trelmark", {}, "yes\n");
    if (!c.named.empty()) {
      EXPECT_EQ(r.status, 1) << r.out << r.err;
      EXPECT_THAT(r.err, HasSubstr(c.named));
      expectNoChange(s);
      continue;
    }
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("Put back the record and backups of run " + run));
    if (c.then == Then::Rollback) {
      EXPECT_EQ(s.routesOffTheirOwnAddresses(), "");
      EXPECT_TRUE(pathExists(s.backup("set_aside/rolled_back-" + run + "/rt")));
    } else {
      EXPECT_NE(recordOf(s)["run_id"], run);
      EXPECT_TRUE(pathExists(asideOf(s, run) + "/rt/" + s.tables[0] + ".txt"));
      EXPECT_TRUE(pathExists(asideOf(s, run) + "/road.json"));
    }
  }
}

// A record is outside input: a run id of "../x", phases out of the road's
// order or not from its first one, or a record that cannot be read stop the
// road and rollback with status 1 before any change, naming the file and the
// way on, and nothing outside the VPC's folder moves.
TEST(DirectRoadRuns, AHandEditedRecordStopsTheRoadAndRollbackBeforeAnyChange) {
  struct Case {
    const char* name;
    std::function<void(Json&)> edit;
    std::string what;
  };
  const Case cases[] = {
      {"a run id of ../x", [](Json& r) { r["run_id"] = "../x"; }, "'run_id' is not a run id the road writes"},
      {"the phases reordered",
       [](Json& r) {
         Json& phases = r["phases"];
         std::swap(phases[0], phases[phases.size() - 1]);
       },
       "out of the road's order"},
      {"the first phases removed, the rest in order",
       [](Json& r) { r["phases"].erase(r["phases"].begin(), r["phases"].begin() + 2); },
       "phase 'nat_gateways_deleted' without the road's first phase 'temporaries' before it"},
      // No edit: the record's name made a folder, which no one can read.
      {"a folder in the record's place", nullptr, "cannot be read: "},
  };
  DirectRoadScene s(2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    s.seed();
    s.controller->fault("enable_snat", "refuse", "not now", 1);
    ASSERT_EQ(s.run("trelmark", {}, "yes\n").status, 1);
    Json record = recordOf(s);
    if (c.edit) {
      c.edit(record);
      writeFileAtomic(s.backup("road.json"), record.dump());
    } else {
      std::filesystem::remove(s.backup("road.json"));
      makeDirs(s.backup("road.json"));
    }
    const auto listing = [&] {
      std::vector<std::string> names;
      for (const auto& e : std::filesystem::recursive_directory_iterator(s.dir.path()))
        names.push_back(e.path().string());
      std::sort(names.begin(), names.end());
      return names;
    };
    const std::vector<std::string> before = listing();
    for (const char* program : {"trelmark", "rollback"}) {
      SCOPED_TRACE(program);
      countChanges(s);
      const ProgramRun r = s.run(program, {}, "yes\n");
      EXPECT_EQ(r.status, 1) << r.out << r.err;
      EXPECT_THAT(r.err, HasSubstr("backups/" + s.vpc + "/road.json is not a record of the direct road ("));
      EXPECT_THAT(r.err, HasSubstr(c.what));
      EXPECT_THAT(r.err, HasSubstr("are intact: run rollback to undo the road from them (move the record aside "
                                   "first"));
      expectNoChange(s);
      EXPECT_EQ(listing(), before);
    }
  }
}

}  // namespace
}  // namespace trelmark

namespace trelmark {
namespace {

// Every way on that a stop names works. Road, rollback, then the set-aside
// folder deleted by hand: the temporaries' run is known nowhere, and the
// road's refusal names the NAT gateways to delete and the Elastic IPs to
// release; done as it says, the road ends 0 and its rollback too. Where the
// record was gone before the rollback (an earlier version's folder, without
// road.json), the rollback names the runs whose temporaries it left, and the
// next road knows them and goes on. A road in another --backupdir after the
// rollback is refused: no route uses those temporaries, so the line names
// the road in the --backupdir that knows them (rollback there has nothing
// left to undo), which takes them over.
TEST(DirectRoadRuns, TemporariesNoRecordNamesAreNamedWithTheWayOn) {
  enum class After { SetAsideDeleted, EarlierVersion, AnotherBackupdir };
  DirectRoadScene s(2);
  auto& moto = testing::MotoServer::instance();
  for (const After after : {After::SetAsideDeleted, After::EarlierVersion, After::AnotherBackupdir}) {
    SCOPED_TRACE(after == After::EarlierVersion   ? "an earlier version's folder"
                 : after == After::SetAsideDeleted ? "set_aside deleted"
                                                   : "a road in another --backupdir");
    s.seed();
    ASSERT_EQ(s.run("trelmark", {}, "yes\n").status, 0);
    if (after == After::EarlierVersion) std::filesystem::remove(s.backup("road.json"));
    const ProgramRun back = s.run("rollback", {});
    ASSERT_EQ(back.status, 0) << back.out << back.err;
    if (after == After::AnotherBackupdir) {
      countChanges(s);
      const ProgramRun elsewhere = s.run("trelmark", {"--backupdir", "other-backups"}, "yes\n");
      EXPECT_EQ(elsewhere.status, 1) << elsewhere.out << elsewhere.err;
      expectNoChange(s);
      EXPECT_THAT(elsewhere.err, HasSubstr(" names: the record of that road is in the --backupdir it ran with; no "
                                           "route uses them: run the road with that --backupdir, which takes them "
                                           "over; where that record is gone, delete the NAT gateways "));
      EXPECT_THAT(elsewhere.err, Not(HasSubstr("rollback")));
    }
    if (after != After::SetAsideDeleted) {
      const ProgramRun road = s.run("trelmark", {}, "yes\n");
      EXPECT_EQ(road.status, 0) << road.out << road.err;
      EXPECT_THAT(road.out, HasSubstr("Taking over NAT gateway "));
      continue;
    }
    std::filesystem::remove_all(s.backup("set_aside"));
    std::vector<std::string> gateways, allocations;
    for (const auto& [id, name] : s.natGateways()) {
      if (name != "temp-gw1" && name != "temp-gw2") continue;
      gateways.push_back(id);
      allocations.push_back(s.ec2->call(
          "DescribeNatGateways",
          Json{{"NatGatewayIds", Json::array({id})}})["NatGateways"][0]["NatGatewayAddresses"][0]["AllocationId"]);
    }
    ASSERT_EQ(gateways.size(), 2u);
    countChanges(s);
    const ProgramRun refused = s.run("trelmark", {}, "yes\n");
    EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
    expectNoChange(s);

    for (const auto& id : gateways) EXPECT_THAT(refused.err, HasSubstr(id));
    for (const auto& a : allocations) EXPECT_THAT(refused.err, HasSubstr(a));
    EXPECT_THAT(refused.err, HasSubstr("where that record is gone, delete the NAT gateways "));
    EXPECT_THAT(refused.err, HasSubstr(", then run the road again\n"));

    for (const auto& id : gateways) s.ec2->call("DeleteNatGateway", Json{{"NatGatewayId", id}});
    for (const auto& a : allocations) s.ec2->call("ReleaseAddress", Json{{"AllocationId", a}});
    moto.interruptAt(0, "refuse");
    const ProgramRun road = s.run("trelmark", {}, "yes\n");
    EXPECT_EQ(road.status, 0) << road.out << road.err;
    const ProgramRun undo = s.run("rollback", {});
    EXPECT_EQ(undo.status, 0) << undo.out << undo.err;
    EXPECT_EQ(s.routesOffTheirOwnAddresses(), "");
  }
}

}  // namespace
}  // namespace trelmark
