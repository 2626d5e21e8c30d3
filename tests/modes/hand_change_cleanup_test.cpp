// The clean-up and the revert guard after an operator changed the VPC by
// hand between two commands, through the built trelmark program against the
// AWS test peer and the test controller: a NAT gateway put where the clean-up
// deleted one is never the run's, a clean-up cut short before its deletion
// leaves a full revert and the next run clean, keep-one's clean-up leaves a
// merged-away NAT gateway whose kept one is gone, and a revert refused after
// a hand deletion names the way back that works.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "commands/exitgate_cleanup.h"
#include "commands/mode_steps.h"
#include "modes/replace_mode_fixture.h"
#include "package/values.h"

namespace trelmark {
namespace {

using testing::ProgramRun;
using Ids = std::set<std::string>;

const std::string kNewEip = "replace_exitgate_with_new_eip";
const std::string kNewEipAndTest = "replace_exitgate_with_new_eip_and_test";
const std::string kKeepOne = "keep_one_exitgate_per_az";
const std::string kPrepare = "prepare_exitgate_az_affinity";
const std::string kRetain = "replace_exitgate_retain_eip_no_tmp_exitgate";

// Four NAT gateways in two zones (two each, a table of its own each); two in
// zone a and one in zone b with a table shared by both zones on the second.
enum class Layout { TwoPerZone, SharedTable };

const char* layoutName(Layout l) { return l == Layout::TwoPerZone ? "two per zone" : "shared table"; }

class HandChangeCleanup : public testing::ReplaceModeTest {
 protected:
  HandChangeCleanup() : ReplaceModeTest(kNewEip) {}

  void seedLayout(Layout layout, const std::string& mode) {
    reset();
    scene_ = layout == Layout::SharedTable ? testing::buildAzScene({{"a", "a", "b"}, {"a", "b"}, {}})
                                           : testing::buildScene(testing::zoned({2e9, 1e9, 3e9, 4e9}, {0, 0, 1, 1}));
    testing::MotoServer::instance().setEipQuota(12);
    configure({mode});
    if (mode == kPrepare) {
      config_["vpc"]["eips"] = Json::array();
      writeConfig();
    }
  }
  aws::AwsClientPtr ec2() const { return testing::motoClient("ec2"); }
  Ids standing() const { return standingNatGateways(); }
  Ids ids(std::initializer_list<size_t> nats) const {
    Ids out;
    for (size_t i : nats) out.insert(scene_.nats.at(i).id);
    return out;
  }
  void deleteByHand(size_t i) { ec2()->call("DeleteNatGateway", {{"NatGatewayId", scene_.nats.at(i).id}}); }
  // A NAT gateway of the operator's own in `subnet`, on an address of its own.
  std::string addNat(const std::string& subnet) {
    const Json eip = ec2()->call("AllocateAddress", {{"Domain", "vpc"}});
    return ec2()
        ->call("CreateNatGateway", {{"SubnetId", subnet}, {"AllocationId", eip["AllocationId"]}})
        .at("NatGateway")
        .at("NatGatewayId");
  }
  void controllerDoes(const std::string& action, const Json& fields) {
    ASSERT_EQ(controller_.operate(action, fields).value("return", false), true) << action;
  }
  std::string replacedRecord() const {
    const std::string path = folder() + "/" + NAT_GATEWAYS_FILE;
    return pathExists(path) ? readFile(path) : "";
  }
  // The route tables whose routes name the NAT gateway now, by id.
  std::vector<std::string> tablesNaming(const std::string& id) const { return testing::tablesRoutingTo(scene_, id); }
  std::string all(const ProgramRun& r) const { return r.out + r.err + logs(); }
  std::string record() const {
    const std::string path = folder() + "/" + CLEANUP_DELETED_FILE;
    return pathExists(path) ? readFile(path) : "";
  }
  // Whether the S3 copy holds the clean-up's record.
  bool recordInCopy() const {
    const auto keys = testing::backupKeys(scene_);
    return std::any_of(keys.begin(), keys.end(), [](const std::string& k) {
      return k.size() > std::string(CLEANUP_DELETED_FILE).size() &&
             k.compare(k.size() - std::string(CLEANUP_DELETED_FILE).size(), std::string::npos, CLEANUP_DELETED_FILE) == 0;
    });
  }
};

// A clean-up records each NAT gateway it deletes, in the folder and its S3
// copy. A NAT gateway the operator then puts on a deleted one's subnet and
// address is not the run's: a second clean-up leaves and names it, and the
// revert stays refused, changing nothing, naming each NAT gateway gone once
// (by its latest id, where an earlier run recorded the place under another).
// Once the NAT gateway keep-one kept in a zone is gone too, the refusal no
// longer says the VPC stays on it.
TEST_F(HandChangeCleanup, ANatGatewayPutWhereTheCleanupDeletedOneIsNotTheRuns) {
  struct Case {
    std::string mode;
    Layout layout;
    size_t replaced;  // deleted by the clean-up, then put again by the operator
    bool earlierRun = false;  // a run reverted first, NAT gateway 2 re-created in place meanwhile
  };
  const std::vector<Case> cases = {
      {kNewEip, Layout::TwoPerZone, 0, true},
      {kKeepOne, Layout::SharedTable, 1},
      {kKeepOne, Layout::TwoPerZone, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode + " on " + layoutName(c.layout));
    seedLayout(c.layout, c.mode);
    if (c.earlierRun) {
      ASSERT_EQ(run().status, 0) << logs();
      testing::recreateInPlace(scene_, 2);
      ASSERT_EQ(run({"--revert"}).status, 0) << logs();
    }
    ASSERT_EQ(run().status, 0) << logs();
    const Ids before = standing();
    const ProgramRun clean = run({"--cleanup"});
    ASSERT_EQ(clean.status, 0) << all(clean);
    const std::string deleted = scene_.nats[c.replaced].id;
    ASSERT_FALSE(standing().count(deleted));
    Ids cleaned;
    for (const auto& id : before)
      if (!standing().count(id)) cleaned.insert(id);
    EXPECT_NE(record().find(deleted), std::string::npos) << record();
    EXPECT_NE(record().find(scene_.nats[c.replaced].allocation), std::string::npos) << record();
    EXPECT_TRUE(recordInCopy());

    const std::string theirs = putInPlace(c.replaced);
    const Json aws = testing::awsState(scene_);
    const ProgramRun again = run({"--cleanup"});
    EXPECT_EQ(again.status, 0) << all(again);
    EXPECT_TRUE(standing().count(theirs));
    EXPECT_EQ(testing::awsState(scene_), aws);
    EXPECT_NE(all(again).find("  NAT gateway " + theirs +
                              " left as it is: not this run's (it stands where the clean-up of this run deleted " +
                              deleted + ")"),
              std::string::npos)
        << all(again);
    EXPECT_NE(testing::lastLine(again.out).find("not this run's: "), std::string::npos) << again.out;

    const ProgramRun back = run({"--revert"});
    EXPECT_EQ(back.status, 1) << all(back);
    EXPECT_NE(back.out.find("**Error** cleanup has been done, rollback is not allowed!"), std::string::npos)
        << back.out;
    const std::string named = lineWith(back.err, "**Error** NAT gateway(s) ");
    const std::string goneList = named.substr(0, named.find(" that the run recorded"));
    Ids listed;
    for (const auto& n : scene_.nats)
      if (goneList.find(n.id) != std::string::npos) listed.insert(n.id);
    EXPECT_EQ(listed, cleaned);
    EXPECT_EQ(static_cast<size_t>(std::count(goneList.begin(), goneList.end(), ',')) + 1, listed.size()) << named;
    EXPECT_EQ(testing::awsState(scene_), aws);
    if (c.mode != kKeepOne) continue;

    // The kept NAT gateway of zone a goes as well.
    const std::vector<std::string> dead = tablesNaming(scene_.nats[0].id);
    deleteByHand(0);
    const ProgramRun refused = run({"--revert"});
    EXPECT_EQ(refused.status, 1) << all(refused);
    const std::string line = lineWith(refused.err, "**Error** NAT gateway(s) ");
    EXPECT_EQ(line.find("stays on the NAT gateway kept in each zone"), std::string::npos) << line;
    EXPECT_NE(line.find("can no longer revert this run of " + c.mode + ": the NAT gateway(s) kept in their zone " +
                        scene_.nats[0].id + " (the routes of " + joined(dead) + " use it) no longer stand in " +
                        scene_.vpc),
              std::string::npos)
        << line;
  }
}

// A clean-up cut short after its record of a NAT gateway and before its
// DeleteNatGateway deleted nothing: the revert goes on and ends 0, and the
// record goes with the run, so that the next run, with a NAT gateway
// re-created in place, reverts as any other.
TEST_F(HandChangeCleanup, ACleanupCutShortBeforeItsDeletionLeavesTheNextRunClean) {
  struct Case {
    std::string mode;
    Layout layout;
    size_t recreated;  // made again in place during the second run
  };
  const std::vector<Case> cases = {{kNewEip, Layout::SharedTable, 2}, {kKeepOne, Layout::TwoPerZone, 1}};
  const std::string denied =
      "<Response><Errors><Error><Code>UnauthorizedOperation</Code><Message>You are not authorized to perform this "
      "operation.</Message></Error></Errors><RequestID>r</RequestID></Response>";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode + " on " + layoutName(c.layout));
    seedLayout(c.layout, c.mode);
    const auto routes = testing::natRoutes(scene_);
    ASSERT_EQ(run().status, 0) << logs();
    const Ids before = standing();
    testing::MotoServer::instance().injectReply("DeleteNatGateway", 403, denied, 1, 0);
    const ProgramRun clean = run({"--cleanup"});
    ASSERT_EQ(clean.status, 1) << all(clean);
    EXPECT_EQ(standing(), before);
    EXPECT_FALSE(record().empty());
    EXPECT_TRUE(recordInCopy());

    const ProgramRun back = run({"--revert"});
    ASSERT_EQ(back.status, 0) << all(back);
    EXPECT_EQ(record(), "");
    EXPECT_FALSE(recordInCopy());

    ASSERT_EQ(run().status, 0) << logs();
    const std::string old = scene_.nats[c.recreated].id;
    testing::recreateInPlace(scene_, c.recreated);
    const ProgramRun second = run({"--revert"});
    EXPECT_EQ(second.status, 0) << all(second);
    auto expected = routes;
    for (auto& [table, targets] : expected)
      if (targets.erase(old)) targets.insert(scene_.nats[c.recreated].id);
    EXPECT_EQ(testing::natRoutes(scene_), expected);
  }
}

// A clean-up whose wait for a deletion fails (AWS keeps the NAT gateway
// "deleting" past the waiter's polls), or that is killed in that wait, asked
// for that deletion: it names the NAT gateway as asked for and still
// deleting, never as not deleted, with its Elastic IP; every later clean-up
// names it among those the clean-ups of the run deleted, and the last one
// names the Elastic IPs of them all, left allocated.
TEST_F(HandChangeCleanup, EveryCleanupNamesEachDeletionItsRunAskedFor) {
  enum class Cut { WaitRunsOut, Killed };
  for (const Cut cut : {Cut::WaitRunsOut, Cut::Killed}) {
    SCOPED_TRACE(cut == Cut::WaitRunsOut ? "the wait runs out" : "killed in its wait");
    seedLayout(Layout::TwoPerZone, kNewEip);
    ASSERT_EQ(run().status, 0) << logs();
    auto& moto = testing::MotoServer::instance();
    const auto byId = [&](const std::string& id) {
      return *std::find_if(scene_.nats.begin(), scene_.nats.end(), [&](const auto& n) { return n.id == id; });
    };
    const auto address = [&](const std::string& id) { return byId(id).ip + " (" + byId(id).allocation + ")"; };
    const auto state = [&](const std::string& id) {
      for (const auto& g : ec2()->paginate("DescribeNatGateways", {{"NatGatewayIds", {id}}}, "NatGateways"))
        return g["State"].get<std::string>();
      return std::string();
    };
    const auto until = [](const std::function<bool()>& what) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (!what() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      return what();
    };
    // The NAT gateway whose deletion a clean-up asked for first in `log`.
    const auto firstDeleted = [](const std::string& log) {
      const std::string mark = "- Delete NAT gateway ";
      const size_t at = log.find(mark);
      return at == std::string::npos ? std::string() : log.substr(at + mark.size(), log.find('\n', at) - at - mark.size());
    };
    std::vector<std::string> asked;  // in the order the clean-ups asked
    // Deleting for a few seconds: past the waiter's polls, which have no delay.
    moto.setNatLinger(3);
    const int cutShort = cut == Cut::WaitRunsOut ? 2 : 1;
    for (int i = 0; i < cutShort; ++i) {
      const auto mark = logMark();
      ProgramRun clean;
      if (cut == Cut::WaitRunsOut) {
        clean = run({"--cleanup"});
        asked.push_back(firstDeleted(logsSince(mark)));
      } else {
        auto e = env();
        e["TRELMARK_AWS_WAITER_DELAY"] = "0.2";
        const pid_t pid = testing::startProgram(
            testing::kTrelmarkBinary, {"--yaml_file", yaml_, "--span_rating_table", root() + "/span.yaml", "--cleanup"},
            root(), e);
        ASSERT_TRUE(until([&] { return !firstDeleted(logsSince(mark)).empty(); })) << logs();
        asked.push_back(firstDeleted(logsSince(mark)));
        ASSERT_TRUE(until([&] { return state(asked.back()) == "deleting"; })) << state(asked.back());
        ::kill(pid, SIGKILL);
        clean = testing::finishProgram(pid, root());
        continue;
      }
      EXPECT_EQ(clean.status, 1) << all(clean);
      const std::string last = testing::lastLine(clean.out);
      EXPECT_EQ(last.rfind("cleanup failed for " + scene_.vpc + ": deleted 0 NAT gateways; asked AWS to delete 1 NAT "
                           "gateway, still deleting when the wait for its deletion failed: " + asked.back() +
                               "; not deleted " + std::to_string(3 - i) + " NAT gateways: ",
                           0),
                0u)
          << last;
      const size_t notDeleted = last.find("; not deleted ");
      EXPECT_EQ(last.substr(notDeleted, last.find(';', notDeleted + 1) - notDeleted).find(asked.back()),
                std::string::npos)
          << last;
      EXPECT_NE(last.find(address(asked.back()), last.find("; kept allocated")), std::string::npos) << last;
      if (i > 0) {
        EXPECT_NE(last.find("; deleted by earlier clean-ups of this run: 1 NAT gateway: " + asked[0]), std::string::npos)
            << last;
        EXPECT_NE(last.find(address(asked[0]), last.find("; kept allocated")), std::string::npos) << last;
      }
    }
    for (const auto& id : asked) ASSERT_TRUE(until([&] { return state(id) == "deleted"; })) << id;
    moto.setNatLinger(0);

    const ProgramRun clean = run({"--cleanup"});
    EXPECT_EQ(clean.status, 0) << all(clean);
    EXPECT_TRUE(standing().empty());
    const std::string last = testing::lastLine(clean.out);
    EXPECT_EQ(last.rfind("cleanup done for " + scene_.vpc + ": deleted " + std::to_string(4 - asked.size()) +
                             " NAT gateways: ",
                         0),
              0u)
        << last;
    EXPECT_NE(last.find("; deleted by earlier clean-ups of this run: " + std::to_string(asked.size()) + " NAT gateway" +
                        (asked.size() == 1 ? "" : "s") + ": " + joined(asked) + ";"),
              std::string::npos)
        << last;
    const size_t idle = last.find("; kept allocated and associated with nothing: the Elastic IPs ");
    ASSERT_NE(idle, std::string::npos) << last;
    EXPECT_NE(last.find(" of the NAT gateways the clean-ups of this run deleted", idle), std::string::npos) << last;
    for (const auto& n : scene_.nats) EXPECT_NE(last.find(address(n.id), idle), std::string::npos) << last;
  }
}

// Keep-one's clean-up after the operator deleted the NAT gateway kept in a
// zone deletes nothing: the merged-away one of that zone would be the last
// to carry the zone's routes once the revert moves them back. It names the
// kept one gone with the tables that point at it and, table by table, what
// carried each before the run: the merged-away one, which the revert moves
// its routes back onto, or the kept one itself, gone, with the way to put it
// back; its last line names each table left on the kept one. It ends 1;
// either way, followed, reaches its end. Re-created without its routes, the
// clean-up's last line names the one in its place to move them onto.
TEST_F(HandChangeCleanup, KeepOnesCleanupLeavesWhatItsKeptNatGatewayGoneLeavesToCarry) {
  // The way followed: --revert; or NAT gateway 0 re-created in place, the
  // routes that name it moved onto it or not, then --cleanup.
  enum class Way { Revert, Recreate, RecreateRoutesLeft };
  struct Case {
    Layout layout;
    size_t merged;  // merged away onto NAT gateway 0
    Way way;
  };
  for (const Case c : {Case{Layout::TwoPerZone, 1, Way::Revert}, Case{Layout::SharedTable, 1, Way::Revert},
                       Case{Layout::TwoPerZone, 1, Way::Recreate}, Case{Layout::TwoPerZone, 1, Way::RecreateRoutesLeft}}) {
    SCOPED_TRACE(std::string(layoutName(c.layout)) +
                 (c.way == Way::Revert ? ", reverted" : c.way == Way::Recreate ? ", re-created" : ", routes left"));
    seedLayout(c.layout, kKeepOne);
    const auto routes = testing::natRoutes(scene_);
    const std::vector<std::string> ownTables = tablesNaming(scene_.nats[0].id);
    const std::vector<std::string> mergedTables = tablesNaming(scene_.nats[c.merged].id);
    ASSERT_EQ(run().status, 0) << logs();
    const std::vector<std::string> dead = tablesNaming(scene_.nats[0].id);
    deleteByHand(0);
    const Json aws = testing::awsState(scene_);
    const ProgramRun clean = run({"--cleanup"});
    EXPECT_EQ(clean.status, 1) << all(clean);
    EXPECT_EQ(testing::awsState(scene_), aws);
    const std::string merged = scene_.nats[c.merged].id;
    EXPECT_NE(all(clean).find("  NAT gateway " + merged + " left as it is: " + scene_.nats[0].id +
                              ", the NAT gateway kept in its zone that its routes were moved onto, no longer stands"),
              std::string::npos)
        << all(clean);
    EXPECT_NE(clean.err.find("**Error** the NAT gateway(s) kept in their zone " + scene_.nats[0].id +
                             " (the routes of " + joined(dead) + " use it) no longer stand in " + scene_.vpc +
                             ", so --cleanup deletes no NAT gateway: "),
              std::string::npos)
        << clean.err;
    EXPECT_NE(clean.err.find("; the revert moves them back: trelmark --yaml_file " + yaml_ + " --revert"),
              std::string::npos)
        << clean.err;
    // Table by table: what carried it before the run.
    const testing::SceneNat kept = scene_.nats[0];
    EXPECT_NE(clean.err.find(": " + merged + " carried the routes of " + joined(mergedTables) +
                             " before the run; the revert moves them back: trelmark --yaml_file " + yaml_ + " --revert"),
              std::string::npos)
        << clean.err;
    EXPECT_NE(clean.err.find("; route table(s) " + joined(ownTables) + " routed to " + kept.id +
                             " before the run too: their own NAT gateway is gone, and no revert brings it back; the "
                             "way back: re-create " +
                             kept.id + " in " + kept.subnet + " on " + kept.ip + " (" + kept.allocation +
                             ") with the routes of " + joined(dead) + " on it, then clean up: trelmark --yaml_file " +
                             yaml_ + " --cleanup"),
              std::string::npos)
        << clean.err;
    EXPECT_EQ(clean.err.find("carried those routes"), std::string::npos) << clean.err;
    EXPECT_EQ(testing::lastLine(clean.out).rfind("cleanup failed for " + scene_.vpc + ": no NAT gateway deleted", 0),
              0u)
        << clean.out;
    // Its last line names each table left on the kept one, with where it stood.
    for (const auto& table : dead)
      EXPECT_NE(testing::lastLine(clean.out).find("; route table " + table), std::string::npos) << clean.out;
    EXPECT_NE(testing::lastLine(clean.out).find(" to NAT gateway " + scene_.nats[0].id + ", which does not stand (it stood in " +
                                            scene_.nats[0].subnet + " on " + scene_.nats[0].ip +
                                            "): re-create it there, or move the route"),
              std::string::npos)
        << clean.out;

    if (c.way != Way::Revert) {
      // Followed: NAT gateway 0 again on its subnet and address; the
      // clean-up then deletes the merged-away one.
      const std::string now = putInPlace(0, c.way == Way::Recreate);
      const ProgramRun again = run({"--cleanup"});
      // Routes left on the deleted id carry nothing: its closing look says so.
      EXPECT_EQ(again.status, c.way == Way::Recreate ? 0 : 1) << all(again);
      EXPECT_EQ(standing(), (Ids{now, scene_.nats[2].id}));
      const std::string line = testing::lastLine(again.out);
      if (c.way == Way::Recreate) {
        EXPECT_EQ(line.find("; route table "), std::string::npos) << line;
        continue;
      }
      for (const auto& table : dead)
        EXPECT_NE(line.find("; route table " + table), std::string::npos) << line;
      EXPECT_NE(line.find(" to NAT gateway " + kept.id + ", which does not stand (NAT gateway " + now +
                          " stands in its place in " + kept.subnet + " on " + kept.ip + "): move the route onto it"),
                std::string::npos)
          << line;
      EXPECT_EQ(line.find("re-create it there"), std::string::npos) << line;
      for (const auto& table : dead)
        EXPECT_NE(lineWith(again.err, "**Error** the egress of " + scene_.vpc + " is not carried: ")
                      .find("route table " + table),
                  std::string::npos)
            << again.err;
      continue;
    }
    // The tables of the kept NAT gateway deleted by hand stay on it: the
    // revert's closing look names them, status 1.
    const ProgramRun back = run({"--revert"});
    EXPECT_EQ(back.status, 1) << all(back);
    const std::string notCarried = lineWith(back.err, "**Error** the egress of " + scene_.vpc + " is not carried: ");
    for (const auto& table : ownTables)
      EXPECT_NE(notCarried.find("route table " + table + " ("), std::string::npos) << back.err;
    EXPECT_NE(notCarried.find(" routes 0.0.0.0/0 to NAT gateway " + scene_.nats[0].id + ", which does not stand"),
              std::string::npos)
        << back.err;
    const auto after = testing::natRoutes(scene_);
    for (const auto& [table, targets] : routes) {
      if (targets.count(merged)) {
        EXPECT_TRUE(after.at(table).count(merged)) << table;
      }
    }
  }
}

// A clean-up whose look at the route tables for its last line fails, once
// its deletions are made, still ends with its line: what it deleted, and
// that the tables were not looked at, never read as none left on nothing.
// Its closing look that fails (the last listing) is no "done" either: it
// ends 1, naming the look that failed.
TEST_F(HandChangeCleanup, ACleanupWhoseLastLookFailsSaysWhatItDeleted) {
  auto& moto = testing::MotoServer::instance();
  // The same scene three times: the first clean-up counts the listings of
  // the route tables, the others have one of the last two throttled past
  // the retries.
  size_t looks = 0;
  enum class Blind { No, LastLine, ClosingLook };
  for (const Blind blind : {Blind::No, Blind::LastLine, Blind::ClosingLook}) {
    SCOPED_TRACE(blind == Blind::No ? "counted" : blind == Blind::LastLine ? "its last line's look throttled"
                                                                           : "its closing look throttled");
    seedLayout(Layout::TwoPerZone, kKeepOne);
    ASSERT_EQ(run().status, 0) << logs();
    // The peer answers in pages: the pages of one listing of the VPC's tables.
    const size_t pages = moto.requests("DescribeRouteTables").size();
    ec2()->paginate("DescribeRouteTables", {{"Filters", Json::array({{{"Name", "vpc-id"}, {"Values", {scene_.vpc}}}})}},
                    "RouteTables");
    const size_t listing = moto.requests("DescribeRouteTables").size() - pages;
    const size_t before = moto.requests("DescribeRouteTables").size();
    // The closing look's listing is the last, the last line's the one before.
    if (blind != Blind::No)
      moto.injectFault("DescribeRouteTables", "throttle", 3, 30,
                       static_cast<int>(looks - 1 - (blind == Blind::LastLine ? listing : 0)));
    const ProgramRun clean = run({"--cleanup"});
    if (blind == Blind::No) looks = moto.requests("DescribeRouteTables").size() - before;
    EXPECT_EQ(clean.status, blind == Blind::ClosingLook ? 1 : 0) << all(clean);
    EXPECT_EQ(standing(), ids({0, 2}));
    const std::string last = testing::lastLine(clean.out);
    EXPECT_EQ(last.rfind(std::string("cleanup ") + (blind == Blind::ClosingLook ? "failed" : "done") + " for " +
                             scene_.vpc + ": deleted 2 NAT gateways: ",
                         0),
              0u)
        << clean.out;
    EXPECT_EQ(last.find("; the route tables were not looked at for a NAT gateway that does not stand (") !=
                  std::string::npos,
              blind == Blind::LastLine)
        << last;
    if (blind == Blind::ClosingLook) {
      EXPECT_NE(clean.err.find("the closing look at what carries the egress of " + scene_.vpc + " failed ("),
                std::string::npos)
          << clean.err;
    }
  }
}

// Each NAT route: "<table name> <destination>" -> NAT gateway.
std::map<std::string, std::string> natRouteTargets(const testing::Scene& scene) {
  std::map<std::string, std::string> out;
  const Json filters = Json::array({{{"Name", "vpc-id"}, {"Values", {scene.vpc}}}});
  for (const auto& t : testing::motoClient("ec2")->paginate("DescribeRouteTables", {{"Filters", filters}}, "RouteTables")) {
    std::string name;
    for (const auto& tag : t.value("Tags", Json::array()))
      if (tag["Key"] == "Name") name = tag["Value"];
    for (const auto& r : t["Routes"])
      if (r.contains("NatGatewayId")) out[name + " " + r.value("DestinationCidrBlock", "")] = r["NatGatewayId"];
  }
  return out;
}

// A revert refused because the operator deleted a NAT gateway of the run (no
// clean-up ran) says so, not that a clean-up was done, and names the way
// back: the NAT gateway re-created on its subnet and address (with the routes
// that still name it), and nothing that way undoes (the preparation's
// removed routes do not stay removed: it puts them back). Followed, the
// revert ends 0, every NAT route back.
TEST_F(HandChangeCleanup, ARevertAfterAHandDeletionNamesTheWayBackThatWorks) {
  struct Case {
    std::string mode;
    Layout layout;
    size_t deleted;
  };
  const std::vector<Case> cases = {
      {kKeepOne, Layout::TwoPerZone, 3},
      {kKeepOne, Layout::SharedTable, 1},
      {kNewEip, Layout::TwoPerZone, 1},
      {kPrepare, Layout::SharedTable, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode + " on " + layoutName(c.layout));
    seedLayout(c.layout, c.mode);
    const auto routes = testing::natRoutes(scene_);
    const auto routeTargets = natRouteTargets(scene_);
    ASSERT_EQ(run().status, 0) << logs();
    const testing::SceneNat gone = scene_.nats[c.deleted];
    const std::vector<std::string> naming = tablesNaming(gone.id);
    deleteByHand(c.deleted);
    const Json aws = testing::awsState(scene_);
    const ProgramRun back = run({"--revert"});
    EXPECT_EQ(back.status, 1) << all(back);
    EXPECT_EQ(testing::awsState(scene_), aws);
    EXPECT_EQ(back.out.find("cleanup has been done"), std::string::npos) << back.out;
    EXPECT_NE(back.out.find("**Error** a NAT gateway of the run was deleted outside this tool, rollback is not allowed!"),
              std::string::npos)
        << back.out;
    const std::string line = lineWith(back.err, "**Error** NAT gateway(s) ");
    EXPECT_NE(line.find(gone.id + " that the run recorded no longer stand in " + scene_.vpc +
                        ": deleted outside this tool, not by a clean-up of this run; "),
              std::string::npos)
        << line;
    EXPECT_NE(line.find("; the way back: re-create " + gone.id + " in " + gone.subnet + " on " + gone.ip + " (" +
                        gone.allocation + ")" +
                        (naming.empty() ? "" : " with the routes of " + joined(naming) + " on it") +
                        ", then revert, which takes each for the one the run recorded: trelmark --yaml_file " + yaml_ +
                        " --revert"),
              std::string::npos)
        << line;
    EXPECT_EQ(line.find("no NAT gateway the clean-up would delete is left"), std::string::npos) << line;
    EXPECT_EQ(line.find("; the NAT routes its step 2 removed stay removed"), std::string::npos) << line;

    // Followed: re-created on its subnet and address, its routes on it.
    const std::string now = putInPlace(c.deleted, true);
    const ProgramRun followed = run({"--revert"});
    EXPECT_EQ(followed.status, 0) << all(followed);
    EXPECT_TRUE(testing::controllerState(controller_).empty()) << testing::controllerState(controller_).dump();
    auto expected = routes;
    for (auto& [table, targets] : expected)
      if (targets.erase(gone.id)) targets.insert(now);
    EXPECT_EQ(testing::natRoutes(scene_), expected);
    auto routesBack = routeTargets;
    for (auto& [route, target] : routesBack)
      if (target == gone.id) target = now;
    EXPECT_EQ(natRouteTargets(scene_), routesBack);
  }
}

// Retain-EIP run on keep-one's merged record deletes the NAT gateways
// keep-one kept, its spoke gateways carrying their tables: keep-one's
// clean-up deletes the ones it merged away, which no route uses, and touches
// nothing of the newer run, which its own revert still undoes.
TEST_F(HandChangeCleanup, KeepOnesCleanupAfterAModeThatDeletedItsKeptNatGatewaysDeletesWhatItMergedAway) {
  seedLayout(Layout::TwoPerZone, kKeepOne);
  ASSERT_EQ(run().status, 0) << logs();
  configure({kRetain});
  ASSERT_EQ(run().status, 0) << logs();
  ASSERT_FALSE(standing().count(scene_.nats[0].id));
  configure({kKeepOne});
  const auto routes = testing::natRoutes(scene_);
  const std::string before = testing::controllerState(controller_).dump();
  const ProgramRun clean = run({"--cleanup"});
  EXPECT_EQ(clean.status, 0) << all(clean);
  EXPECT_EQ(standing(), Ids{}) << all(clean);
  EXPECT_EQ(testing::natRoutes(scene_), routes);
  EXPECT_EQ(testing::controllerState(controller_).dump(), before);
  EXPECT_EQ(clean.err.find("--revert"), std::string::npos) << clean.err;

  // The newer run's revert still undoes it.
  configure({kRetain});
  const ProgramRun back = run({"--revert"});
  EXPECT_EQ(back.status, 0) << all(back);
  EXPECT_TRUE(testing::controllerState(controller_).empty()) << testing::controllerState(controller_).dump();
}

// After keep-one's clean-up its run is final: another mode on the same
// folder is refused naming no revert that is refused next, but a record of
// its own; followed, that mode runs and reverts to its end.
TEST_F(HandChangeCleanup, AnotherModeAfterAFinalRunIsNamedAWayThatWorks) {
  seedLayout(Layout::TwoPerZone, kKeepOne);
  ASSERT_EQ(run().status, 0) << logs();
  ASSERT_EQ(run({"--cleanup"}).status, 0) << logs();
  configure({kNewEip});
  const Json aws = testing::awsState(scene_);
  const ProgramRun other = run();
  EXPECT_EQ(other.status, 1) << all(other);
  EXPECT_EQ(testing::awsState(scene_), aws);
  EXPECT_EQ(other.err.find("revert that mode first"), std::string::npos) << other.err;
  EXPECT_NE(other.err.find("the run of " + kKeepOne +
                           " is final (its clean-up deleted NAT gateways, so its revert is refused): give " + kNewEip +
                           " a record of its own: set backup.exitgate_backup_dir of its configuration to a name that "
                           "no other run of " +
                           scene_.vpc + " uses, then run it again: trelmark --yaml_file " + yaml_),
            std::string::npos)
      << other.err;

  config_["backup"]["exitgate_backup_dir"] = "exitgate-backup-new-eip";
  writeConfig();
  const ProgramRun own = run();
  EXPECT_EQ(own.status, 0) << all(own);
  EXPECT_FALSE(testing::controllerState(controller_).empty());
  const ProgramRun back = run({"--revert"});
  EXPECT_EQ(back.status, 0) << all(back);
  EXPECT_TRUE(testing::controllerState(controller_).empty());
  EXPECT_EQ(testing::awsState(scene_), aws);
}

// The operator deleted the spoke gateways, or switched SNAT off on the
// primary, on the controller: the clean-up, and the revert refused after a
// clean-up, say what stands and the way on, not that the run never finished
// nor that the spokes carry the egress; followed, each reaches its end.
TEST_F(HandChangeCleanup, ASpokeGoneOrWithSnatOffIsNamedWithItsWayOn) {
  const auto spokesAs = [&](bool keep, bool snat) {
    std::vector<testing::EmuGateway> gateways = controller_.gateways();
    controller_.reset();
    controller_.holdAddressesIn(testing::MotoServer::instance().endpoint());
    if (!keep) return;
    for (auto& g : gateways)
      if (g.primary.empty()) g.snat = snat;
    controller_.addGateways(gateways);
  };
  seedLayout(Layout::TwoPerZone, kNewEip);
  const std::string name = config_["vpc"]["spoke_gw_name"];
  ASSERT_EQ(run().status, 0) << logs();

  // Deleted by hand before the clean-up: the rerun deploys it again.
  spokesAs(false, false);
  Json aws = testing::awsState(scene_);
  const ProgramRun clean = run({"--cleanup"});
  EXPECT_EQ(clean.status, 1) << all(clean);
  EXPECT_EQ(testing::awsState(scene_), aws);
  EXPECT_NE(clean.err.find("**Error** spoke gateway " + name + " of " + scene_.vpc +
                           " no longer stands, so --cleanup deletes no NAT gateway: they still carry the egress; rerun "
                           "the mode to deploy it again: trelmark --yaml_file " +
                           yaml_ + ", then --cleanup"),
            std::string::npos)
      << clean.err;
  ASSERT_EQ(run().status, 0) << logs();
  ASSERT_EQ(run({"--cleanup"}).status, 0) << logs();
  EXPECT_TRUE(standing().empty());

  // SNAT switched off after the clean-up: no NAT gateway is left to carry
  // the egress, and the revert, refused, says so.
  spokesAs(true, false);
  aws = testing::awsState(scene_);
  const ProgramRun back = run({"--revert"});
  EXPECT_EQ(back.status, 1) << all(back);
  EXPECT_EQ(testing::awsState(scene_), aws);
  const std::string line = lineWith(back.err, "**Error** NAT gateway(s) ");
  EXPECT_EQ(line.find("its spoke gateways stay"), std::string::npos) << line;
  EXPECT_EQ(line.find("the spoke gateways carry"), std::string::npos) << line;
  EXPECT_NE(line.find("so this tool can no longer revert this run of " + kNewEip + ": spoke gateway " + name + " of " +
                      scene_.vpc + " has SNAT off, so no NAT gateway carries the egress of " + scene_.vpc +
                      "; switch SNAT on for " + name + " on the controller for the spoke gateways to carry it"),
            std::string::npos)
      << line;
  // Followed: the spokes carry the egress, and the refusal says so.
  spokesAs(true, true);
  const ProgramRun after = run({"--revert"});
  EXPECT_EQ(after.status, 1) << all(after);
  EXPECT_NE(after.err.find(": its spoke gateways stay and carry the egress of " + scene_.vpc), std::string::npos)
      << after.err;
}


// A rerun of the new-EIP mode, which keeps no step record, takes into its
// record only the NAT gateways its run replaced (by id, or re-created on the
// same subnet and address): one the operator added since is named as not
// the run's, and the clean-up after the rerun leaves it. After a revert the
// next run is a first run and takes every NAT gateway that stands.
TEST_F(HandChangeCleanup, ANewEipRerunTakesOnlyTheNatGatewaysItsRunReplaced) {
  enum class Change { Added, RecreatedInPlace, AddedAfterRevert };
  struct Case {
    const char* label;
    Change change;
    bool taken;  // into the record, and deleted by the clean-up
  };
  const std::vector<Case> cases = {
      {"the operator's NAT gateway added, SNAT switched off", Change::Added, false},
      {"a NAT gateway re-created on its subnet and address", Change::RecreatedInPlace, true},
      {"the operator's NAT gateway added after a revert", Change::AddedAfterRevert, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    seed({{3e9, 1e9}}, {kNewEip});
    testing::MotoServer::instance().setEipQuota(12);
    ASSERT_EQ(run().status, 0) << logs();
    std::string theirs;
    if (c.change == Change::Added) {
      theirs = addNat(scene_.nats[1].subnet);
      controllerDoes("disable_snat", {{"gateway_name", "spoke"}});
      const ProgramRun refused = run({"--cleanup"});
      EXPECT_EQ(refused.status, 1) << all(refused);
      EXPECT_NE(refused.err.find("rerun the mode to switch SNAT on"), std::string::npos) << refused.err;
    } else if (c.change == Change::RecreatedInPlace) {
      deleteByHand(1);
      theirs = putInPlace(1, true);
    } else {
      ASSERT_EQ(run({"--revert"}).status, 0) << logs();
      theirs = addNat(scene_.nats[1].subnet);
    }
    const ProgramRun again = run();
    ASSERT_EQ(again.status, 0) << all(again);
    EXPECT_EQ(replacedRecord().find(theirs) != std::string::npos, c.taken) << replacedRecord();
    const std::string named = "  NAT gateway " + theirs +
                              " left as it is: not this run's (its record names it as no NAT gateway the run made "
                              "redundant)";
    EXPECT_EQ(all(again).find(named) != std::string::npos, !c.taken) << all(again);
    EXPECT_EQ(testing::lastLine(again.out).find("not this run's: NAT gateway(s) " + theirs) != std::string::npos,
              !c.taken)
        << again.out;
    EXPECT_TRUE(gateways()["spoke"].snat);

    const ProgramRun clean = run({"--cleanup"});
    ASSERT_EQ(clean.status, 0) << all(clean);
    EXPECT_EQ(standing(), c.taken ? Ids{} : Ids{theirs}) << all(clean);
    EXPECT_EQ(all(clean).find(named) != std::string::npos, !c.taken) << all(clean);
  }
}

// The spoke gateway of a finished new-EIP mode run with SNAT switched off,
// or its whole set deleted, on the controller, before or after the
// clean-up: --cleanup deletes nothing, ends 1 and names the rerun, and says
// no NAT gateway carries the egress once none of the run's stands; the
// rerun it names switches SNAT on again, or deploys the set again, naming
// each gateway with its new address (the primary's too: allowlists need
// it); the clean-up after it ends 0. The test mode's rerun deploys no
// primary again: its clean-up names the revert, or, once nothing is left to
// revert to, the deployment on the controller.
TEST_F(HandChangeCleanup, ASpokeWithoutSnatOrGoneNamesTheRerunThatWorks) {
  struct Case {
    std::string mode;
    bool cleanedFirst;
    bool setDeleted;  // else SNAT off
  };
  const std::vector<Case> cases = {
      {kNewEip, true, false},
      {kNewEip, true, true},
      {kNewEip, false, true},
      {kNewEipAndTest, false, false},
      {kNewEipAndTest, true, false},
      {kNewEipAndTest, false, true},
      {kNewEipAndTest, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode + (c.cleanedFirst ? ", cleaned up" : "") + (c.setDeleted ? ", set deleted" : ", SNAT off"));
    seed({{3e9, 1e9}}, {c.mode});
    testing::MotoServer::instance().setEipQuota(12);
    ASSERT_EQ(run().status, 0) << logs();
    if (c.cleanedFirst) {
      ASSERT_EQ(run({"--cleanup"}).status, 0) << logs();
    }
    const Ids before = standing();
    ASSERT_EQ(before.empty(), c.cleanedFirst);
    const size_t deployed = controller_.gateways().size();
    // The test mode's rerun deploys no primary spoke gateway again: its
    // revert skips it, or, once the clean-up deleted the NAT gateways, the
    // operator deploys it.
    const bool revertFirst = c.setDeleted && c.mode == kNewEipAndTest && !c.cleanedFirst;
    const bool byHand = c.setDeleted && c.mode == kNewEipAndTest && c.cleanedFirst;
    std::vector<testing::EmuGateway> set = controller_.gateways();
    if (c.setDeleted) {
      for (const auto& g : controller_.gateways())
        if (!g.primary.empty()) controllerDoes("delete_multicloud_gateway", {{"gw_name", g.name}});
      controllerDoes("delete_multicloud_gateway", {{"gw_name", "spoke"}});
    } else {
      controllerDoes("disable_snat", {{"gateway_name", "spoke"}});
    }

    const ProgramRun clean = run({"--cleanup"});
    EXPECT_EQ(clean.status, 1) << all(clean);
    EXPECT_EQ(standing(), before);
    const std::string rerun = "trelmark --yaml_file " + yaml_;
    const std::string said =
        "**Error** spoke gateway spoke of " + scene_.vpc +
        (c.setDeleted ? " no longer stands" : " has SNAT off") + ", so --cleanup deletes no NAT gateway: " +
        (c.cleanedFirst ? "no NAT gateway this run replaced stands any more, so its spoke gateways must carry the "
                          "egress of " + scene_.vpc
                        : std::string("they still carry the egress") + (c.setDeleted ? "" : " of " + scene_.vpc)) +
        "; " +
        (!byHand && !revertFirst
             ? std::string("rerun the mode to ") + (c.setDeleted ? "deploy it again: " : "switch SNAT on: ") + rerun
         : revertFirst ? "revert the run: " + rerun + " --revert (it skips what is gone), then run it again: " + rerun
                       : "deploy spoke again on the controller, with SNAT on for the spoke gateways to carry it: this "
                         "tool can no longer revert this run of " + c.mode +
                             ", and its rerun deploys no primary spoke gateway again") +
        (c.cleanedFirst ? "\n" : ", then --cleanup");
    EXPECT_NE((clean.err + "\n").find(said), std::string::npos) << clean.err;

    // Followed.
    if (byHand) {
      // The rerun names the same way on: its revert is refused.
      const Json controller = testing::controllerState(controller_);
      const ProgramRun rerun = run();
      EXPECT_EQ(rerun.status, 1) << all(rerun);
      EXPECT_EQ(testing::controllerState(controller_), controller);
      EXPECT_EQ(rerun.err.find("revert the run"), std::string::npos) << rerun.err;
      EXPECT_NE(rerun.err.find("no longer stands, so the rerun changes nothing: its next steps rely on it to carry the "
                               "egress; deploy spoke again on the controller, with SNAT on for the spoke gateways to "
                               "carry it: this tool can no longer revert this run of " + c.mode),
                std::string::npos)
          << rerun.err;
      // Deployed again by hand: on a new address of the account (the
      // deletion released the one it stood on), held by its interface.
      for (auto& g : set) {
        if (!g.primary.empty()) continue;
        g.snat = true;
        g.public_ip = ec2()->call("AllocateAddress", {{"Domain", "vpc"}}).at("PublicIp");
        ASSERT_TRUE(testing::MotoServer::instance().holdAddress(g.public_ip, scene_.vpc, g.subnet_cidr, g.name));
        const Json filters = Json::array({Json{{"Name", "public-ip"}, {"Values", {g.public_ip}}}});
        g.private_ip = ec2()->paginate("DescribeAddresses", {{"Filters", filters}}, "Addresses").at(0).at("PrivateIpAddress");
      }
      controller_.addGateways(set);
      const ProgramRun cleaned = run({"--cleanup"});
      EXPECT_EQ(cleaned.status, 0) << all(cleaned);
      continue;
    }
    if (revertFirst) {
      const ProgramRun back = run({"--revert"});
      ASSERT_EQ(back.status, 0) << all(back);
    }
    const ProgramRun again = run();
    ASSERT_EQ(again.status, 0) << all(again);
    EXPECT_TRUE(gateways()["spoke"].snat);
    const std::string last = testing::lastLine(again.out);
    if (revertFirst) {
      EXPECT_EQ(controller_.gateways().size(), deployed);
    } else if (c.setDeleted) {
      EXPECT_EQ(controller_.gateways().size(), deployed);
      EXPECT_NE(last.find("; deployed again: spoke gateway(s) "), std::string::npos) << last;
      for (const auto& g : controller_.gateways())
        EXPECT_NE(last.find(g.name + " (" + g.public_ip + " in " + g.subnet_cidr + ")"), std::string::npos) << last;
      EXPECT_EQ(last.find("SNAT was off"), std::string::npos) << last;
    } else {
      EXPECT_NE(last.find(c.mode == kNewEip
                              ? "; SNAT was off on spoke gateway spoke: switched on"
                              : "; SNAT switched on again on spoke gateway spoke, switched off since the run"),
                std::string::npos)
          << last;
    }
    const ProgramRun cleaned = run({"--cleanup"});
    EXPECT_EQ(cleaned.status, 0) << all(cleaned);
    EXPECT_TRUE(standing().empty());
  }
}

// The address the primary spoke gateway of a finished new-EIP mode run stands
// on, changed by hand while the controller still answers it as the
// gateway's public_ip with SNAT on: released, taken off it, or put on a NAT
// gateway of the operator's. --cleanup (and its dry run) deletes no NAT
// gateway, ends 1 and names the gateway, its address and the revert; the
// revert, the run and the clean-up it names each end 0.
TEST_F(HandChangeCleanup, ASpokeOnAnAddressNotTheAccountsIsNoCarrier) {
  enum class Change { Released, TakenOff, OnTheirNatGateway };
  struct Case {
    std::string mode;
    Change change;
    std::string which;  // how the line says it
    bool follow;        // the way on followed to its end
    bool cleanedFirst = false;  // after a clean-up: the revert is refused, naming the deployment
  };
  const std::vector<Case> cases = {
      {kNewEip, Change::Released, "the account no longer holds", true},
      {kNewEipAndTest, Change::TakenOff, "is no longer associated with it", true},
      {kNewEip, Change::OnTheirNatGateway, "holds", false},
      {kNewEip, Change::Released, "the account no longer holds", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode + ", " + c.which + (c.cleanedFirst ? ", cleaned up" : ""));
    seed({{3e9, 1e9}}, {c.mode});
    testing::MotoServer::instance().setEipQuota(12);
    ASSERT_EQ(run().status, 0) << logs();
    if (c.cleanedFirst) {
      ASSERT_EQ(run({"--cleanup"}).status, 0) << logs();
    }
    const std::string ip = gateways()["spoke"].public_ip;
    const Json filters = Json::array({Json{{"Name", "public-ip"}, {"Values", {ip}}}});
    const Json address = ec2()->paginate("DescribeAddresses", {{"Filters", filters}}, "Addresses").at(0);
    const std::string allocation = address.at("AllocationId");
    ASSERT_TRUE(address.contains("AssociationId")) << address;
    // Taken off the gateway (disassociated), as the operator does.
    testing::MotoServer::instance().releaseAddress(ip);
    std::string holder;
    if (c.change == Change::Released) ec2()->call("ReleaseAddress", {{"AllocationId", allocation}});
    if (c.change == Change::OnTheirNatGateway) {
      const std::string theirs = ec2()
                                     ->call("CreateNatGateway", {{"SubnetId", scene_.nats[0].subnet},
                                                                 {"AllocationId", allocation}})
                                     .at("NatGateway")
                                     .at("NatGatewayId");
      holder = "NAT gateway " + theirs + " in " + scene_.nats[0].subnet + " holds";
    }
    ASSERT_TRUE(gateways()["spoke"].snat);
    const Ids before = standing();
    const Json aws = testing::awsState(scene_);
    const std::string yaml = "trelmark --yaml_file " + yaml_;
    // A released address names no allocation: the account lists it no more.
    const std::string on = "spoke gateway spoke stands on Elastic IP " + ip +
                           (c.change == Change::Released ? "" : " (" + allocation + ")") + ", which " +
                           (holder.empty() ? c.which : holder);
    if (c.cleanedFirst) {
      const ProgramRun back = run({"--revert"});
      EXPECT_EQ(back.status, 1) << all(back);
      EXPECT_NE(back.err.find("so this tool can no longer revert this run of " + c.mode + ": " + on +
                              ", so nothing carries the egress of " + scene_.vpc + "; deploy spoke again on the "
                              "controller on an Elastic IP the account holds, with SNAT on, for the spoke gateways to "
                              "carry it"),
                std::string::npos)
          << back.err;
      EXPECT_EQ(back.err.find("its spoke gateways stay and carry"), std::string::npos) << back.err;
      EXPECT_EQ(testing::awsState(scene_), aws);
      continue;
    }
    const std::string said = "**Error** " + on + ", so --cleanup deletes no NAT gateway: they still carry the egress of " + scene_.vpc +
                             "; revert the run, which leaves the egress to them: " + yaml + " --revert, then run it "
                             "again: " + yaml + ", then --cleanup";
    for (const bool dry : {true, false}) {
      const ProgramRun clean = run(dry ? std::vector<std::string>{"--cleanup", "--dry_run"}
                                       : std::vector<std::string>{"--cleanup"});
      EXPECT_EQ(clean.status, 1) << all(clean);
      EXPECT_NE(clean.err.find(said), std::string::npos) << clean.err;
      EXPECT_NE(clean.out.find("cleanup failed for " + scene_.vpc + ": no NAT gateway deleted\n"), std::string::npos)
          << clean.out;
      EXPECT_EQ(clean.err.find("has SNAT on to carry"), std::string::npos) << clean.err;
      EXPECT_EQ(standing(), before);
      EXPECT_EQ(testing::awsState(scene_), aws);
    }
    if (!c.follow) continue;
    const ProgramRun back = run({"--revert"});
    ASSERT_EQ(back.status, 0) << all(back);
    ASSERT_EQ(run().status, 0) << logs();
    const ProgramRun cleaned = run({"--cleanup"});
    EXPECT_EQ(cleaned.status, 0) << all(cleaned);
    EXPECT_TRUE(standing().empty());
  }
}

}  // namespace
}  // namespace trelmark
