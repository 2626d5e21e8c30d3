// A revert after the operator re-created a NAT gateway of the run by hand,
// on AWS's timing (the peer keeps a new NAT gateway "pending" for a while,
// and can let it end "failed"), through the built trelmark program against
// the AWS test peer and the test controller: a pending one is waited for
// before the revert's first change, a failed one is never taken, a table the
// revert hands back while its route points at nothing refuses it, and the
// last line names every table left on a NAT gateway that does not stand.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>

#include "modes/replace_mode_fixture.h"
#include "package/values.h"

namespace trelmark {
namespace {

using testing::ProgramRun;

const std::string kNewEipAndTest = "replace_exitgate_with_new_eip_and_test";
const std::string kKeepOne = "keep_one_exitgate_per_az";
const std::string kDeleteRelease = "delete_exitgates_release_eips";
const std::string kNewEip = "replace_exitgate_with_new_eip";
const std::string kPrepare = "prepare_exitgate_az_affinity";
const std::string kRetain = "replace_exitgate_retain_eip_no_tmp_exitgate";
const std::string kDenied =
    "<Response><Errors><Error><Code>UnauthorizedOperation</Code><Message>You are not authorized to perform this "
    "operation.</Message></Error></Errors><RequestID>r</RequestID></Response>";

// How a wait for a pending NAT gateway is made to fail: the peer throttles
// the waiter's poll once the wait has begun (past the client's retries), or
// the waiter's polls, with no delay between them, run out while the gateway
// is still pending.
enum class WaitFault { Throttled, AttemptsRunOut };

class HandChangePending : public testing::ReplaceModeTest {
 protected:
  HandChangePending() : ReplaceModeTest(kNewEipAndTest) {}

  // Four NAT gateways, two per zone, for keep-one; two otherwise (the peer's
  // Elastic IP quota leaves room for the spoke gateways' new ones).
  void seedFor(const std::string& mode) {
    reset();
    scene_ = testing::buildScene(mode == kKeepOne ? testing::zoned({2e9, 1e9, 3e9, 4e9}, {0, 0, 1, 1})
                                                  : testing::SceneSpec{{3e9, 1e9}});
    testing::MotoServer::instance().setEipQuota(12);
    configure({mode});
  }
  aws::AwsClientPtr ec2() const { return testing::motoClient("ec2"); }
  // The revert (or `command`), its waits polling often enough to see a
  // gateway that stays pending for seconds; once it says it is still waiting
  // for `pending` (when given: it polled and found it pending), the NAT
  // gateways' lingers end.
  ProgramRun revert(const std::vector<std::string>& command = {"--revert"}, const std::string& pending = "") {
    auto e = env();
    e["TRELMARK_AWS_WAITER_DELAY"] = "0.25";
    std::vector<std::string> args{"--yaml_file", yaml_, "--span_rating_table", root() + "/span.yaml"};
    args.insert(args.end(), command.begin(), command.end());
    if (pending.empty()) return testing::runProgram(testing::kTrelmarkBinary, args, root(), e);
    e["TRELMARK_WAIT_PROGRESS_INTERVAL"] = "0.25";
    return testing::runProgramSaying(testing::kTrelmarkBinary, args, root(), e, "still waiting for " + pending,
                                     [] { testing::MotoServer::instance().endNatLingers(); });
  }
  // Deleted at once (unless gone), then made again in its subnet on its address (pending
  // for `linger` seconds, ending failed where `fails`); routes naming the
  // old one moved onto the new one where `moveRoutes`. Returns the new id.
  std::string recreateByHand(size_t i, double linger, bool fails, bool moveRoutes) {
    auto& moto = testing::MotoServer::instance();
    const std::string old = scene_.nats.at(i).id;
    if (standingNatGateways().count(old)) ec2()->call("DeleteNatGateway", {{"NatGatewayId", old}});
    moto.setNatLinger(linger);
    if (fails) moto.failNextNatGateway("Gateway.NotAttached", "Network " + scene_.vpc + " has no Internet gateway");
    const std::string now =
        ec2()
            ->call("CreateNatGateway", {{"SubnetId", scene_.nats[i].subnet}, {"AllocationId", scene_.nats[i].allocation}})
            .at("NatGateway")
            .at("NatGatewayId");
    moto.setNatLinger(0);
    if (moveRoutes) testing::moveNatRoutes(scene_, old, now);
    return now;
  }
  std::vector<std::string> tablesNaming(const std::string& id) const { return testing::tablesRoutingTo(scene_, id); }
  // The VPC's available NAT gateways.
  std::vector<std::string> standing() const {
    const Json filters =
        Json::array({{{"Name", "vpc-id"}, {"Values", {scene_.vpc}}}, {{"Name", "state"}, {"Values", {"available"}}}});
    std::vector<std::string> out;
    for (const auto& g : ec2()->paginate("DescribeNatGateways", {{"Filter", filters}}, "NatGateways"))
      out.push_back(g["NatGatewayId"]);
    return out;
  }
  std::string all(const ProgramRun& r) const { return r.out + r.err + logs(); }
  // The command with its wait for a pending NAT gateway made to fail, once
  // the log shows `begun` (the wait has begun).
  ProgramRun runFailingWait(const std::vector<std::string>& extra, WaitFault fault,
                            const std::string& begun = "- Wait for NAT gateway(s) ") {
    std::vector<std::string> args{"--yaml_file", yaml_, "--span_rating_table", root() + "/span.yaml"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto e = env();
    e["TRELMARK_AWS_WAITER_DELAY"] = fault == WaitFault::Throttled ? "0.5" : "0";
    const auto mark = logMark();
    const pid_t pid = testing::startProgram(testing::kTrelmarkBinary, args, root(), e);
    if (fault == WaitFault::Throttled) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (logsSince(mark).find(begun) == std::string::npos && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      testing::MotoServer::instance().injectFault("DescribeNatGateways", "throttle", 3);
    }
    return testing::finishProgram(pid, root());
  }
  // The retain-EIP run killed (kill -9) while it waits for its first NAT
  // gateway's deletion (deleted_), that deletion left to end; no hand change.
  void retainKilledInItsFirstDeletion() {
    auto& moto = testing::MotoServer::instance();
    reset();
    scene_ = testing::buildScene(testing::SceneSpec{{3e9, 1e9}});
    moto.setEipQuota(12);
    configure({kRetain});
    moto.setNatLinger(1);
    auto e = env();
    e["TRELMARK_AWS_WAITER_DELAY"] = "0.2";
    const pid_t pid = testing::startProgram(
        testing::kTrelmarkBinary, {"--yaml_file", yaml_, "--span_rating_table", root() + "/span.yaml"}, root(), e);
    const auto seen = [&](const std::function<bool()>& what) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (!what() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      return what();
    };
    EXPECT_TRUE(seen([&] { return testing::mainLogOf(root()).find(" to be deleted\n") != std::string::npos; }))
        << logs();
    ::kill(pid, SIGKILL);
    testing::finishProgram(pid, root());
    moto.setNatLinger(0);
    size_t i = 0;
    while (i + 1 < scene_.nats.size() && scene_.nats[i].ip != record(0).value("eip", "")) ++i;
    deleted_ = scene_.nats[i];
    deletedIndex_ = i;
    EXPECT_TRUE(seen([&] {
      for (const auto& g : ec2()->paginate("DescribeNatGateways", {{"NatGatewayIds", {deleted_.id}}}, "NatGateways"))
        if (g["State"] == "deleted") return true;
      return false;
    }));
  }
  // Then that gateway re-created by hand on its subnet and address (pending
  // for `linger` seconds, ending failed where `fails`): the undo of that
  // deletion meets it. Its id.
  std::string retainKilledInItsFirstDeletion(double linger, bool fails) {
    auto& moto = testing::MotoServer::instance();
    retainKilledInItsFirstDeletion();
    moto.setNatLinger(linger);
    if (fails) moto.failNextNatGateway("Gateway.NotAttached", "Network " + scene_.vpc + " has no Internet gateway");
    const std::string now = putInPlace(deletedIndex_);
    moto.setNatLinger(0);
    return now;
  }
  testing::SceneNat deleted_;
  size_t deletedIndex_ = 0;
  Json everything() const {
    return Json{{"aws", testing::awsState(scene_)}, {"controller", testing::controllerState(controller_)}};
  }
};

// The operator deleted a NAT gateway of the run (or the run deleted it) and
// re-created it on its subnet and address, as the refused revert says, and
// reverts at once: the new one is still pending. The revert waits for it
// before its first change (before SNAT goes off, before keep-one moves routes
// back onto it) and ends 0; its dry run before it says so and ends as it
// does. Where it ends failed, the revert takes it for nothing: it stops
// before any change, naming it and the way back again.
TEST_F(HandChangePending, ARevertWaitsForANatGatewayReCreatedByHandAndNeverTakesOneThatFailed) {
  constexpr size_t kDeletedByTheRun = SIZE_MAX;
  struct Case {
    std::string mode;
    size_t nat;  // re-created by hand (deleted by hand first, unless deleted by the run)
    bool fails;
  };
  const std::vector<Case> cases = {{kNewEipAndTest, 1, false},
                                   {kNewEipAndTest, 1, true},
                                   {kKeepOne, 1, false},
                                   {kDeleteRelease, kDeletedByTheRun, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode + (c.fails ? ", the NAT gateway fails" : ""));
    seedFor(c.mode);
    const auto routes = testing::natRoutes(scene_);
    ASSERT_EQ(run().status, 0) << logs();
    size_t nat = c.nat;
    if (nat == kDeletedByTheRun)
      for (nat = 0; nat + 1 < scene_.nats.size() && standingNatGateways().count(scene_.nats[nat].id); ++nat) {
      }
    const testing::SceneNat old = scene_.nats[nat];
    const std::vector<std::string> naming = tablesNaming(old.id);
    // Pending through the dry run (which waits for nothing) and into the
    // revert, however slow the machine: the revert ends the linger once it is
    // seen waiting.
    const std::string now = recreateByHand(nat, 120, c.fails, true);
    const Json before = everything();
    const auto mark = logMark();

    // The revert's own wait (the dry run's line ends " (dry run)"): its look's,
    // or, for the NAT gateway its undo re-creates, the undo's. The gateway's
    // linger ends once the revert is seen still waiting for it.
    // A dry run cannot know that a pending one ends failed.
    const ProgramRun back = c.fails ? revert({"--revert"}, now)
                                    : dryRunBeside({"--revert"}, [&](const std::vector<std::string>& a) {
                                        return revert(a, a.back() == "--dry_run" ? "" : now);
                                      });
    const std::string log = logsSince(mark);
    // Nothing says that none stands in its place.
    EXPECT_EQ(log.find("NAT gateway not found in "), std::string::npos) << log;
    const size_t wait =
        c.mode == kDeleteRelease
            ? log.find("waiting for " + now + " to be available\n")
            : log.find("- Wait for NAT gateway(s) ['" + now + "'], still pending, to become available\n");
    EXPECT_NE(wait, std::string::npos) << log;
    if (c.fails) {
      EXPECT_EQ(back.status, 1) << all(back);
      EXPECT_EQ(everything(), before);
      EXPECT_NE(back.err.find(old.id + " that the run recorded no longer stand in " + scene_.vpc + " (NAT gateway " +
                              old.id + " is in place as " + now + ", which ended failed (Gateway.NotAttached: Network " +
                              scene_.vpc + " has no Internet gateway), which no revert takes)"),
                std::string::npos)
          << back.err;
      // The routes the operator moved onto the failed one go onto the next.
      EXPECT_NE(back.err.find("; the way back: re-create " + old.id + " in " + old.subnet + " on " + old.ip + " (" +
                              old.allocation + ") with the routes of " + joined(naming) + " on it, then revert"),
                std::string::npos)
          << back.err;
      continue;
    }
    EXPECT_EQ(back.status, 0) << all(back);
    if (c.mode == kNewEipAndTest) {
      const size_t down = log.rfind("- Delete HS spoke gateway ");
      EXPECT_NE(down, std::string::npos) << log;
      EXPECT_LT(wait, down) << log;
      EXPECT_TRUE(testing::controllerState(controller_).empty());
    }
    auto expected = routes;
    for (auto& [table, targets] : expected)
      if (targets.erase(old.id)) targets.insert(now);
    EXPECT_EQ(testing::natRoutes(scene_), expected);
  }
}

// The operator re-created the NAT gateway on its subnet and address but left
// the routes on the deleted one (half the way back): the revert would take
// down the spoke gateways that carry that table's egress. It stops before any
// change, naming the table, the route and the NAT gateway to put it on;
// followed, the revert ends 0.
TEST_F(HandChangePending, ARevertRefusesWhileATableItHandsBackRoutesToNothing) {
  seedFor(kNewEipAndTest);
  ASSERT_EQ(run().status, 0) << logs();
  const testing::SceneNat old = scene_.nats[1];
  const std::vector<std::string> naming = tablesNaming(old.id);
  ASSERT_FALSE(naming.empty());
  const std::string now = recreateByHand(1, 0, false, false);
  const Json before = everything();
  const ProgramRun back = revert();
  EXPECT_EQ(back.status, 1) << all(back);
  EXPECT_EQ(everything(), before);
  for (const auto& table : naming) {
    const size_t at = back.err.find("**Error** route table " + table);
    ASSERT_NE(at, std::string::npos) << back.err;
    const std::string line = back.err.substr(at, back.err.find('\n', at) - at);
    EXPECT_NE(line.find(" routes 0.0.0.0/0 to NAT gateway " + old.id +
                        ", which does not stand, and the revert would take down the spoke gateways that carry its "
                        "egress now: put the route on NAT gateway " +
                        now + ", which stands in its place in " + old.subnet + " on " + old.ip +
                        ", then revert: trelmark --yaml_file " + yaml_ + " --revert"),
              std::string::npos)
        << line;
  }

  testing::moveNatRoutes(scene_, old.id, now);
  const ProgramRun followed = revert();
  EXPECT_EQ(followed.status, 0) << all(followed);
  EXPECT_TRUE(testing::controllerState(controller_).empty());
}

// The operator deleted the NAT gateway that stays (delete-release's) or that
// keep-one kept in its zone: the revert puts back what its run changed, its
// last line naming each table whose route still points at it, with where it
// stood and the way back; nothing carries those tables, so its closing look
// ends it 1, naming them. A rerun before it names them too;
// where its look at them fails, its line says so, never that none is left.
TEST_F(HandChangePending, ARevertNamesEveryTableLeftOnANatGatewayThatDoesNotStand) {
  for (const std::string& mode : {kDeleteRelease, kKeepOne}) {
    SCOPED_TRACE(mode);
    seedFor(mode);
    ASSERT_EQ(run().status, 0) << logs();
    // Delete-release leaves one NAT gateway standing; keep-one keeps the
    // first of zone a.
    const std::vector<std::string> left = standing();
    ASSERT_FALSE(left.empty());
    const std::string stays = mode == kKeepOne ? scene_.nats[0].id : left.front();
    testing::SceneNat staying;
    for (const auto& n : scene_.nats)
      if (n.id == stays) staying = n;
    ec2()->call("DeleteNatGateway", {{"NatGatewayId", stays}});

    auto& moto = testing::MotoServer::instance();
    const size_t before = moto.requests("DescribeNatGateways").size();
    const ProgramRun rerun = run();
    const std::string named = " routes 0.0.0.0/0 to NAT gateway " + stays + ", which does not stand (it stood in ";
    EXPECT_NE(testing::lastLine(rerun.out).find(named), std::string::npos) << all(rerun);
    // That look is the rerun's last listing (a first page: no NextToken);
    // the same rerun again, with it throttled past the client's retries.
    const Json listed = moto.requests("DescribeNatGateways");
    size_t look = before;
    for (size_t i = before; i < listed.size(); ++i)
      if (!listed[i].at("params").contains("NextToken")) look = i;
    moto.injectFault("DescribeNatGateways", "throttle", 3, 30, static_cast<int>(look - before));
    const ProgramRun blind = run();
    EXPECT_EQ(blind.status, rerun.status) << all(blind);
    const std::string blindLast = testing::lastLine(blind.out);
    EXPECT_NE(blindLast.find("; the route tables were not looked at for a NAT gateway that does not stand ("),
              std::string::npos)
        << all(blind);
    EXPECT_EQ(blindLast.find(named), std::string::npos) << blindLast;

    const ProgramRun back = revert();
    EXPECT_EQ(back.status, 1) << all(back);
    const std::vector<std::string> onNothing = tablesNaming(stays);
    ASSERT_FALSE(onNothing.empty());
    for (const auto& table : onNothing)
      EXPECT_NE(lineWith(back.err, "**Error** the egress of " + scene_.vpc + " is not carried: ")
                    .find("route table " + table + " ("),
                std::string::npos)
          << back.err;
    const std::string last = testing::lastLine(back.out);
    for (const auto& table : onNothing) {
      const size_t at = last.find("; route table " + table);
      ASSERT_NE(at, std::string::npos) << last;
      EXPECT_EQ(last.find(" routes 0.0.0.0/0 to NAT gateway " + stays + ", which does not stand (it stood in " +
                              staying.subnet + " on " + staying.ip + "): re-create it there, or move the route",
                          at),
                last.find(" routes ", at))
          << last;
    }
  }
}


// A command whose wait for a NAT gateway of its run, re-created by hand and
// still pending, fails (AWS throttles it, or the waiter's attempts run out
// with no fault at all) cannot see: it ends non-zero before any change,
// naming the failure and the rerun, never taking the gateway for gone nor
// asking for it to be re-created. (Followed once the gateway is available,
// the rerun goes on: ANatGatewayPutInPlaceOfTheNextOneIsWaitedForAndReleased.)
TEST_F(HandChangePending, AFailedWaitEndsTheCommandBeforeAnyChange) {
  auto& moto = testing::MotoServer::instance();
  // The scene NAT gateway `id` names.
  const auto natIndex = [&](const std::string& id) {
    for (size_t i = 0; i < scene_.nats.size(); ++i)
      if (scene_.nats[i].id == id) return i;
    ADD_FAILURE() << "no scene NAT gateway " << id;
    return size_t{0};
  };
  const auto azScene = [&](const std::string& mode) {
    reset();
    scene_ = testing::buildAzScene({{"a", "a", "b"}, {"a", "b"}, {}});
    moto.setEipQuota(12);
    configure({mode});
    config_["vpc"]["eips"] = Json::array();
    writeConfig();
  };
  constexpr double kLinger = 60;
  // A finished run on the scene `seed` builds, then its NAT gateway 1 (merged
  // away or replaced) re-created by hand.
  const auto finished = [&](std::function<void()> seed) {
    return [&, seed] {
      seed();
      EXPECT_EQ(run().status, 0) << logs();
      return recreateByHand(1, kLinger, false, false);
    };
  };
  struct Case {
    std::string name;
    // The run (stopped, or finished) and the hand change, the gateway
    // pending through every failed command: its id.
    std::function<std::string()> setUp;
    std::vector<std::vector<std::string>> commands;  // each made to fail at its wait
    // Where the error line starts, and what the log shows once the wait has
    // begun, where not the look's own: the gateway's id given.
    std::function<std::string(const std::string&)> said = {};
    std::function<std::string(const std::string&)> begun = {};
  };
  const std::vector<Case> cases = {
      {"delete-release's rerun",
       [&] {
         reset();
         scene_ = testing::buildScene(testing::SceneSpec{{3e9, 1e9, 2e9}});
         configure({kDeleteRelease});
         EXPECT_EQ(run({"--cmdcnt", "1"}).status, 0) << logs();
         return recreateByHand(natIndex(record(2).value("nat_gw_id", "")), kLinger, false, true);
       },
       {{}}},
      {"keep-one's rerun",
       [&] {
         seedFor(kKeepOne);
         moto.injectReply("ReplaceRoute", 403, kDenied, 1, 2);
         EXPECT_EQ(run().status, 1) << logs();
         return recreateByHand(2, kLinger, false, false);
       },
       {{}}},
      {"the preparation's rerun",
       [&] {
         azScene(kPrepare);
         moto.injectReply("ReplaceRoute", 403, kDenied, 1, 0);
         EXPECT_EQ(run().status, 1) << logs();
         return recreateByHand(0, kLinger, false, true);
       },
       {{}}},
      {"keep-one's clean-up and revert", finished([&] { seedFor(kKeepOne); }), {{"--cleanup"}, {"--revert"}}},
      {"the new-EIP mode's clean-up and revert", finished([&] { seedFor(kNewEip); }), {{"--cleanup"}, {"--revert"}}},
      {"the preparation's clean-up and revert", finished([&] { azScene(kPrepare); }), {{"--cleanup"}, {"--revert"}}},
      // The undo that re-creates the NAT gateway the run deleted takes the
      // one in its place once available.
      {"retain-EIP's revert, its undo re-creating a NAT gateway",
       [&] { return retainKilledInItsFirstDeletion(kLinger, false); },
       {{"--revert"}},
       [&](const std::string& now) {
         const testing::SceneNat& deleted = deleted_;
         return "**Error** NAT gateway " + deleted.id + " (" + deleted.ip + ") in " + deleted.subnet +
                " is in place as " + now + ", which is still pending: the wait for it failed (";
       },
       [&](const std::string& now) { return "waiting for " + now + " to be available"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string now = c.setUp();
    const Json before = everything();
    // Nothing says that no NAT gateway stands on the pending one's place.
    const Json pending = ec2()->call("DescribeNatGateways", {{"NatGatewayIds", {now}}}).at("NatGateways").at(0);
    const std::string notFoundOn = "NAT gateway not found in " + scene_.vpc + "/" + pending["SubnetId"].get<std::string>() +
                                   " with " + pending["NatGatewayAddresses"][0]["PublicIp"].get<std::string>() + "\n";
    for (const auto& command : c.commands) {
      const std::string rerun = "; rerun trelmark --yaml_file " + yaml_ + (command.empty() ? "" : " " + command[0]) + " to go on";
      for (const WaitFault fault : {WaitFault::Throttled, WaitFault::AttemptsRunOut}) {
        SCOPED_TRACE((command.empty() ? "run" : command[0]) + (fault == WaitFault::Throttled ? ", throttled" : ", attempts run out"));
        const ProgramRun r = runFailingWait(command, fault, c.begun ? c.begun(now) : "- Wait for NAT gateway(s) ");
        EXPECT_EQ(r.status, 1) << all(r);
        EXPECT_EQ(everything(), before);
        const std::string line = lineWith(r.err, c.said ? c.said(now)
                                                        : "**Error** the wait for NAT gateway(s) ['" + now +
                                                              "'], still pending, to become available failed (");
        EXPECT_NE(line.find(fault == WaitFault::Throttled ? "RequestLimitExceeded" : "Max attempts exceeded"),
                  std::string::npos)
            << r.err;
        EXPECT_NE(line.find(rerun), std::string::npos) << line;
        EXPECT_EQ(all(r).find("re-create each"), std::string::npos) << all(r);
        EXPECT_EQ(all(r).find(notFoundOn), std::string::npos) << all(r);
      }
    }
  }
}

// The retain-EIP run killed while it waits for its own first NAT gateway's
// deletion, no hand change: the rerun's dry run takes that deletion for the
// run's own to finish, as the rerun does, and ends as the rerun ends.
TEST_F(HandChangePending, ARerunsDryRunTakesTheDeletionItsRunWasWaitingForAsTheRerunDoes) {
  retainKilledInItsFirstDeletion();
  const ProgramRun rerun = dryRunBeside({});
  EXPECT_EQ(rerun.status, 0) << all(rerun);
  EXPECT_EQ(standing().size(), 0u);
}

// The undo of a retain-EIP run's NAT-gateway deletion meets the gateway the
// operator re-created in its place, and that gateway ends failed: the revert
// takes it for nothing and stops before any change, naming it, AWS's reason
// and the rerun; the rerun creates the NAT gateway there itself and ends 0.
TEST_F(HandChangePending, ARevertsUndoThatMeetsTheNatGatewayInItsPlaceFailingNamesItAndItsRerunGoesOn) {
  const std::string now = retainKilledInItsFirstDeletion(1, true);
  const Json before = everything();
  const ProgramRun refused = revert();
  EXPECT_EQ(refused.status, 1) << all(refused);
  EXPECT_EQ(everything(), before);
  EXPECT_NE(
      refused.err.find("**Error** NAT gateway " + deleted_.id + " (" + deleted_.ip + ") in " + deleted_.subnet +
                       " is in place as " + now + ", which ended failed (Gateway.NotAttached: Network " + scene_.vpc +
                       " has no Internet gateway): the command takes no NAT gateway that failed, "
                       "and its rerun creates one there; rerun trelmark --yaml_file " +
                       yaml_ + " --revert to go on"),
      std::string::npos)
      << refused.err;
  EXPECT_NE(testing::lastLine(refused.out).find("revert failed for " + scene_.vpc + ": 0 steps undone in this run"),
            std::string::npos)
      << refused.out;
  EXPECT_EQ(all(refused).find("NAT gateway not found in "), std::string::npos) << all(refused);

  const ProgramRun again = revert();
  EXPECT_EQ(again.status, 0) << all(again);
  EXPECT_TRUE(testing::controllerState(controller_).empty());
  std::string onIp;
  for (const auto& g :
       ec2()->paginate("DescribeNatGateways",
                       {{"Filter", Json::array({{{"Name", "state"}, {"Values", {"available"}}}})}}, "NatGateways"))
    if (g["SubnetId"] == deleted_.subnet && g["NatGatewayAddresses"][0].value("PublicIp", "") == deleted_.ip)
      onIp = g["NatGatewayId"];
  EXPECT_FALSE(onIp.empty());
  EXPECT_NE(onIp, now);
}

// The new-EIP mode or keep-one finished; the operator deleted a NAT gateway
// it made redundant and re-created it on its subnet and address, still
// pending. The dry run of --cleanup waits for nothing: it says the clean-up
// waits for that gateway and takes it for the run's, and counts it among
// the ones it would delete, as the clean-up right after it deletes it.
TEST_F(HandChangePending, TheCleanupsDryRunCountsAPendingNatGatewayInPlaceAsTheCleanupDoes) {
  for (const std::string& mode : {kNewEip, kKeepOne}) {
    SCOPED_TRACE(mode);
    seedFor(mode);
    ASSERT_EQ(run().status, 0) << logs();
    const testing::SceneNat old = scene_.nats[1];
    const std::string now = recreateByHand(1, 10, false, false);
    const Json before = everything();
    const ProgramRun dry = revert({"--cleanup", "--dry_run"});
    EXPECT_EQ(dry.status, 0) << all(dry);
    EXPECT_EQ(everything(), before);
    EXPECT_NE(dry.out.find("- NAT gateway " + old.id + " (" + old.ip + ") in " + old.subnet + " is in place as " +
                           now +
                           ", which is still pending: the command waits for it and takes it as the one that stands "
                           "once it is available (dry run)"),
              std::string::npos)
        << dry.out;
    EXPECT_NE(dry.out.find("- Delete NAT gateway " + now + " (dry run)"), std::string::npos) << dry.out;
    // The NAT gateways a last line names after `head`, up to its next clause.
    const auto named = [](const std::string& line, const std::string& head) {
      const size_t at = line.find(head);
      if (at == std::string::npos) return std::string("none: ") + line;
      const std::string rest = line.substr(at + head.size());
      return rest.substr(0, rest.find(';'));
    };
    const std::string would = named(testing::lastLine(dry.out.substr(0, dry.out.rfind("dry run: nothing is changed"))),
                                    ": would delete 2 NAT gateways: ");
    EXPECT_NE(would.find(now), std::string::npos) << would;

    const ProgramRun real = revert({"--cleanup"}, now);
    EXPECT_EQ(real.status, 0) << all(real);
    EXPECT_EQ(named(testing::lastLine(real.out), ": deleted 2 NAT gateways: "), would);
  }
}

}  // namespace
}  // namespace trelmark
