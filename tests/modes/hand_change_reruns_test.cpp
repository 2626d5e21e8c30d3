// Reruns of the spoke modes after an operator changed the VPC by hand between
// a run stopped by --cmdcnt and its rerun, through the built trelmark program
// against the AWS test peer and the test controller: before its first change
// a rerun looks at what its recorded steps left (the spoke gateways, SNAT)
// and what its next steps rely on (the NAT gateways it deletes next). What is
// gone is deployed again as recorded, or named with the way on before any
// change; each way on is followed to its end.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "modes/replace_mode_fixture.h"
#include "package/values.h"

namespace trelmark {
namespace {

using testing::ProgramRun;

const std::string kRetain = "replace_exitgate_retain_eip_no_tmp_exitgate";
const std::string kNewEipAndTest = "replace_exitgate_with_new_eip_and_test";
const std::string kNewEip = "replace_exitgate_with_new_eip";

class HandChangeRerun : public testing::ReplaceModeTest {
 protected:
  HandChangeRerun() : ReplaceModeTest(kRetain) {}

  aws::AwsClientPtr ec2() const { return testing::motoClient("ec2"); }
  // A run with the waiter's delay of AWS's timing scaled down.
  ProgramRun runWaiting(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"--yaml_file", yaml_, "--span_rating_table", root() + "/span.yaml"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto environment = env();
    environment["TRELMARK_AWS_WAITER_DELAY"] = "0.2";
    return testing::runProgram(testing::kTrelmarkBinary, args, root(), environment);
  }
  std::string all(const ProgramRun& r) const { return r.out + r.err + logs(); }
  // The way on a refusal names: the revert, then the run again, each to its end.
  void revertThenRun() {
    const ProgramRun back = run({"--revert"});
    EXPECT_EQ(back.status, 0) << all(back);
    const ProgramRun again = run();
    EXPECT_EQ(again.status, 0) << all(again);
  }
  std::string haName() {
    for (const auto& g : controller_.gateways())
      if (!g.primary.empty()) return g.name;
    return "";
  }
  testing::EmuGateway gatewayOn(const std::string& ip) {
    for (const auto& g : controller_.gateways())
      if (g.public_ip == ip) return g;
    return {};
  }
  void deleteGateway(const std::string& name) {
    ASSERT_EQ(controller_.operate("delete_multicloud_gateway", {{"gw_name", name}}).value("return", false), true);
  }
  void snatOff(const std::string& name) {
    ASSERT_EQ(controller_.operate("disable_snat", {{"gateway_name", name}}).value("return", false), true);
  }
  const testing::SceneNat& natOf(const Json& record) const {
    for (const auto& nat : scene_.nats)
      if (nat.ip == record.value("eip", "")) return nat;
    throw std::runtime_error("no NAT gateway of the scene on " + record.dump());
  }
  // The route tables' routes on `from` moved onto `to`, as the operator does.
  void moveRoutes(const std::string& from, const std::string& to) {
    const Json filters = Json::array({{{"Name", "vpc-id"}, {"Values", {scene_.vpc}}},
                                      {{"Name", "route.nat-gateway-id"}, {"Values", {from}}}});
    for (const auto& t : ec2()->paginate("DescribeRouteTables", {{"Filters", filters}}, "RouteTables"))
      for (const auto& r : t["Routes"])
        if (r.value("NatGatewayId", "") == from)
          ec2()->call("ReplaceRoute", {{"RouteTableId", t["RouteTableId"]},
                                       {"DestinationCidrBlock", r["DestinationCidrBlock"]},
                                       {"NatGatewayId", to}});
  }
  // A NAT gateway in `subnet` on `allocation`, the routes on `routedTo` moved onto it.
  std::string createNat(const std::string& subnet, const std::string& allocation, const std::string& routedTo) {
    const std::string id = ec2()
                               ->call("CreateNatGateway", {{"SubnetId", subnet}, {"AllocationId", allocation}})
                               .at("NatGateway")
                               .at("NatGatewayId");
    moveRoutes(routedTo, id);
    return id;
  }
  // Each spoke creation the undo history records names a gateway that stands
  // on the controller with the recorded addresses: what a revert deletes.
  void expectRecordsNameWhatStands() {
    const Json stored = Json::parse(readFile(folder() + "/" + MementoHistory::FILE_NAME));
    auto standing = gateways();
    for (const auto& r : stored.at("mementos")) {
      if (r.at("kind") != HsSpokeCreateMemento::KIND) continue;
      const Json& info = r.at("attributes").at("spoke_info");
      const auto& g = standing[info.at("gw_name").get<std::string>()];
      EXPECT_EQ(info.at("gw_public_ip"), g.public_ip) << info;
      EXPECT_EQ(info.at("gw_private_ip"), g.private_ip) << info;
    }
  }
  void deleteNat(const std::string& id) { ec2()->call("DeleteNatGateway", {{"NatGatewayId", id}}); }
  static bool waitFor(const std::function<bool()>& seen) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!seen() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return seen();
  }
  // The run killed (kill -9) while it waits for its first NAT gateway's
  // deletion, which the peer keeps "deleting" for a second.
  void killInFirstDeletion() {
    testing::MotoServer::instance().setNatLinger(1);
    auto environment = env();
    environment["TRELMARK_AWS_WAITER_DELAY"] = "0.2";
    const pid_t pid = testing::startProgram(testing::kTrelmarkBinary,
                                            {"--yaml_file", yaml_, "--span_rating_table", root() + "/span.yaml"},
                                            root(), environment);
    EXPECT_TRUE(waitFor([&] { return testing::mainLogOf(root()).find(" to be deleted\n") != std::string::npos; }))
        << logs();
    ::kill(pid, SIGKILL);
    testing::finishProgram(pid, root());
    testing::MotoServer::instance().setNatLinger(0);
  }
  // The finished run's --revert stopped by `signal` while it waits for the
  // first NAT gateway it re-creates, which the peer keeps pending for a
  // second; back once that one is available.
  void stopRevertInItsWait(int signal) {
    auto& moto = testing::MotoServer::instance();
    const size_t created = moto.requests("CreateNatGateway").size();
    moto.setNatLinger(1);
    auto environment = env();
    environment["TRELMARK_AWS_WAITER_DELAY"] = "0.2";
    const pid_t pid =
        testing::startProgram(testing::kTrelmarkBinary, {"--yaml_file", yaml_, "--revert"}, root(), environment);
    EXPECT_TRUE(waitFor([&] {
      return moto.requests("CreateNatGateway").size() > created &&
             readFile(root() + "/.stdout").find(" to be available") != std::string::npos;
    })) << logs();
    ::kill(pid, signal);
    testing::finishProgram(pid, root());
    moto.setNatLinger(0);
    EXPECT_TRUE(waitFor([&] {
      const auto states = natStates();
      return !states.empty() &&
             std::all_of(states.begin(), states.end(), [](const auto& s) { return s.second != "pending"; });
    }));
  }
  // The way on a released address's refusal names, followed: the revert
  // brings `nat` back on a new address in place of the released one and
  // names it; a run after it ends 0.
  void revertThenRunNaming(const testing::SceneNat& nat) {
    const ProgramRun back = runWaiting({"--revert"});
    ASSERT_EQ(back.status, 0) << all(back);
    EXPECT_NE(testing::lastLine(back.out).find("; Elastic IP " + nat.ip + " (" + nat.allocation + ") of NAT gateway " +
                                               nat.id + " was released after the run: NAT gateway "),
              std::string::npos)
        << back.out;
    EXPECT_TRUE(controller_.gateways().empty());
    const ProgramRun again = runWaiting();
    EXPECT_EQ(again.status, 0) << all(again);
  }
  // The operator takes the primary spoke gateway's address off it, and
  // releases it where `release`.
  void takeOffPrimary(bool release) {
    const testing::SceneNat& nat = natOf(record(0));
    ASSERT_EQ(gatewayOn(nat.ip).name, "spoke");
    testing::MotoServer::instance().releaseAddress(nat.ip);  // disassociated from the gateway
    if (release) ec2()->call("ReleaseAddress", {{"AllocationId", nat.allocation}});
  }
  // The rerun's look, which refuses before its first change.
  std::string primaryRefusal(const std::string& which) {
    const testing::SceneNat& nat = natOf(record(0));
    return "**Error** spoke gateway spoke stands on Elastic IP " + nat.ip + " (" + nat.allocation + "), which " +
           which + ": the primary spoke gateway this run deployed in " + scene_.vpc +
           " is to carry the egress of the NAT gateways the rerun deletes next, so the rerun changes nothing"
           "; revert the run: trelmark --yaml_file " + yaml_ + " --revert (it brings each NAT gateway the run "
           "deleted back, on a new Elastic IP in place of a released one, and names it), then run it again: "
           "trelmark --yaml_file " + yaml_;
  }
  // A first run whose SNAT step the controller answers late while the
  // operator takes the primary's address off it and releases it: the run
  // deletes no NAT gateway after it, fails naming the revert, and keeps the
  // primary and the records its revert reads.
  void firstRunLosingPrimaryAddress() {
    controller_.interruptAt(0, "refuse");  // counts only
    controller_.slow("enable_snat", 2, 1);  // the address taken off within milliseconds
    const pid_t pid = testing::startProgram(testing::kTrelmarkBinary,
                                            {"--yaml_file", yaml_, "--span_rating_table", root() + "/span.yaml"},
                                            root(), env());
    const auto snatSent = [&] {
      const Json operations = controller_.changes()["operations"];
      return std::find(operations.begin(), operations.end(), Json("enable_snat")) != operations.end();
    };
    EXPECT_TRUE(waitFor(snatSent)) << logs();
    const auto nats = natStates();
    takeOffPrimary(true);
    const ProgramRun first = testing::finishProgram(pid, root());
    EXPECT_EQ(first.status, 1) << all(first);
    EXPECT_EQ(natStates(), nats);
    // The gate of its next NAT-gateway deletion.
    const testing::SceneNat& nat = natOf(record(0));
    EXPECT_NE(lineWith(first.err, " is not deleted: route table ")
                  .find(", and nothing else carries that egress now: spoke gateway spoke stands on Elastic IP " +
                        nat.ip + ", which the account no longer holds: an address released is gone for good: revert "
                        "the run: trelmark --yaml_file " + yaml_ + " --revert"),
              std::string::npos)
        << first.err;
    EXPECT_EQ(controller_.gateways().size(), 1u);
  }
  void expectDryRunRefused(const std::string& said) {
    const ProgramRun dry = run({"--dry_run"});
    EXPECT_EQ(dry.status, 1) << all(dry);
    EXPECT_NE(dry.err.find(said), std::string::npos) << dry.err;
  }
  // The VPC's NAT gateways by id and state: one deleted and made again is not the same.
  std::map<std::string, std::string> natStates() const {
    const Json filters = Json::array({{{"Name", "vpc-id"}, {"Values", {scene_.vpc}}}});
    std::map<std::string, std::string> out;
    for (const auto& g : ec2()->paginate("DescribeNatGateways", {{"Filter", filters}}, "NatGateways"))
      out[g["NatGatewayId"]] = g["State"];
    return out;
  }
};

// How a scene's first run ends, where no --cmdcnt stops it.
constexpr int kSnatRefused = -1;       // its SNAT step refused by the controller (status 1)
constexpr int kWhole = -2;             // it finishes
constexpr int kKilledInDeletion = -3;  // kill -9 while it waits for its first NAT gateway's deletion
constexpr int kPrimaryAddressLost = -4;  // firstRunLosingPrimaryAddress (status 1)
constexpr int kHaRefused = -5;           // its HA spoke gateway's creation refused by the controller (status 1)

// Each scene: the mode stopped by --cmdcnt, a hand change, then the rerun.
// A refused rerun changes nothing (no NAT gateway deleted, the routes and the
// spoke gateways as they were) and names what is gone and the way on, which
// is followed to its end; a rerun that deploys again says so in its last line
// and leaves a record that its revert undoes whole.
TEST_F(HandChangeRerun, ARerunLooksAtWhatItsStepsLeftBeforeItsFirstChange) {
  struct Case {
    std::string label, mode;
    size_t nats;
    int cmdcnt;  // the first run's, or how it ends (kSnatRefused, kWhole, kKilledInDeletion)
    std::function<void()> change;
    // A refusal: a part of its line on standard error; else a part of the
    // rerun's last line.
    bool refused;
    std::function<std::string()> said;
    // The way on, followed (refused), or what stands after the rerun.
    std::function<void()> then;
    // Right before the rerun, after the scene's own look at what stands.
    std::function<void()> atRerun = {};
    // What the rerun's last line must not say.
    std::string unsaid = "";
  };
  std::string ha;
  std::string recreated;
  const std::vector<Case> cases = {
      {"retain-EIP, the primary spoke deleted", kRetain, 2, 1, [&] { deleteGateway("spoke"); }, true,
       [&] {
         return "**Error** spoke gateway spoke (" + record(0)["eip"].get<std::string>() + " in " +
                record(0)["subnet_cidr"].get<std::string>() + "), the primary spoke gateway this run deployed in " +
                scene_.vpc + ", no longer stands, so the rerun changes nothing: its next steps rely on it to carry "
                "the egress; revert the run: trelmark --yaml_file " + yaml_ + " --revert (it skips what is gone), "
                "then run it again: trelmark --yaml_file " + yaml_;
       },
       [&] {
         revertThenRun();
         EXPECT_TRUE(testing::awsState(scene_)["nat_gateways"].empty());
         EXPECT_TRUE(gateways()["spoke"].snat);
       }},
      {"retain-EIP, an HA spoke deleted", kRetain, 3, 2,
       [&] {
         ha = haName();
         deleteGateway(ha);
       },
       false,
       [&] {
         return "; deployed again: the HA spoke gateway " + ha + " (" + record(1)["eip"].get<std::string>() + " in " +
                record(1)["subnet_cidr"].get<std::string>() + "), gone since the run, as spoke gateway ";
       },
       [&] {
         // On its recorded address, and the next HA on its own.
         EXPECT_EQ(gatewayOn(record(1)["eip"]).primary, "spoke");
         EXPECT_EQ(gatewayOn(record(2)["eip"]).primary, "spoke");
         EXPECT_EQ(controller_.gateways().size(), 3u);
         expectRecordsNameWhatStands();
         const ProgramRun back = run({"--revert"});
         ASSERT_EQ(back.status, 0) << all(back);
         EXPECT_TRUE(controller_.gateways().empty());
       }},
      {"retain-EIP, SNAT switched off", kRetain, 2, 1, [&] { snatOff("spoke"); }, false,
       [&] { return std::string("; SNAT switched on again on spoke gateway spoke, switched off since the run"); },
       [&] { EXPECT_TRUE(gateways()["spoke"].snat); }},
      {"retain-EIP, the NAT gateway it deletes next deleted", kRetain, 2, 1,
       [&] { deleteNat(natOf(record(1)).id); }, true,
       [&] {
         return "**Error** NAT gateway " + natOf(record(1)).id + " (" + natOf(record(1)).ip + ") in " +
                natOf(record(1)).subnet + ", which the rerun deletes next, no longer stands";
       },
       [&] {
         // Re-created as the line says, first on a gateway that ends failed,
         // then on one still pending at the rerun: waited for, then taken.
         const testing::SceneNat& nat = natOf(record(1));
         testing::MotoServer::instance().setNatLinger(1);
         testing::MotoServer::instance().failNextNatGateway("InsufficientFreeAddressesInSubnet", "no room");
         const std::string failed = createNat(nat.subnet, nat.allocation, nat.id);
         const ProgramRun refused = runWaiting();
         EXPECT_EQ(refused.status, 1) << all(refused);
         EXPECT_NE(refused.err.find(", which the rerun deletes next, is in place as " + failed +
                                    ", which ended failed (InsufficientFreeAddressesInSubnet: no room)"),
                   std::string::npos)
             << refused.err;
         deleteNat(failed);
         recreated = createNat(nat.subnet, nat.allocation, failed);
         const ProgramRun again = runWaiting();
         ASSERT_EQ(again.status, 0) << all(again);
         EXPECT_NE(again.out.find("still pending, to become available"), std::string::npos) << again.out;
         EXPECT_TRUE(testing::awsState(scene_)["nat_gateways"].empty());
         EXPECT_EQ(gatewayOn(nat.ip).primary, "spoke");
         testing::MotoServer::instance().setNatLinger(0);
       }},
      // Its address released too: it cannot be re-created on it, and the
      // line names the way that works.
      {"retain-EIP, the NAT gateway it deletes next deleted and its address released", kRetain, 3, 1,
       [&] {
         const testing::SceneNat& nat = natOf(record(1));
         deleteNat(nat.id);
         ASSERT_TRUE(waitFor([&] { return natStates()[nat.id] == "deleted"; }));
         ec2()->call("ReleaseAddress", {{"AllocationId", nat.allocation}});
       },
       true,
       [&] {
         const testing::SceneNat& nat = natOf(record(1));
         return "**Error** the rerun changes nothing, and no NAT gateway can be re-created on " + nat.ip + " (" +
                nat.allocation + "), which the account no longer holds free: put a NAT gateway in each subnet on an "
                "address the account holds with the routes of " + joined(testing::tablesRoutingTo(scene_, nat.id)) +
                " that use it on it, then revert the run: trelmark --yaml_file " + yaml_ + " --revert, then run it "
                "again: trelmark --yaml_file " + yaml_ + " (a new run takes the NAT gateways that stand then)";
       },
       [&] {
         const testing::SceneNat& nat = natOf(record(1));
         const Json eip = ec2()->call("AllocateAddress", {{"Domain", "vpc"}});
         createNat(nat.subnet, eip["AllocationId"], nat.id);
         revertThenRun();
         EXPECT_TRUE(testing::awsState(scene_)["nat_gateways"].empty());
       }},
      {"retain-EIP, the NAT gateway it deletes next replaced", kRetain, 2, 1,
       [&] {
         const testing::SceneNat& nat = natOf(record(1));
         const Json eip = ec2()->call("AllocateAddress", {{"Domain", "vpc"}});
         recreated = createNat(nat.subnet, eip["AllocationId"], nat.id);
         deleteNat(nat.id);
       },
       true,
       [&] {
         return "**Error** NAT gateway " + natOf(record(1)).id + " (" + natOf(record(1)).ip + ") in " +
                natOf(record(1)).subnet + ", which the rerun deletes next, no longer stands; NAT gateway " + recreated;
       },
       [&] {
         revertThenRun();
         EXPECT_TRUE(testing::awsState(scene_)["nat_gateways"].empty());
       }},
      // The address a next step deploys on, released or taken since: the
      // rerun changes nothing and names it; the revert brings the NAT
      // gateway back on a new address in place of a released one.
      {"retain-EIP killed in its first NAT gateway's deletion, that gateway's address released", kRetain, 3,
       kKilledInDeletion,
       [&] {
         const testing::SceneNat& nat = natOf(record(0));
         ASSERT_TRUE(waitFor([&] { return natStates()[nat.id] == "deleted"; }));
         ec2()->call("ReleaseAddress", {{"AllocationId", nat.allocation}});
       },
       true,
       [&] {
         return "**Error** Elastic IP " + natOf(record(0)).ip +
                ", on which the rerun deploys the primary spoke gateway spoke, was released since the run: the "
                "account no longer holds it";
       },
       [&] { revertThenRunNaming(natOf(record(0))); }},
      {"retain-EIP finished, an HA spoke deleted and its address released", kRetain, 3, kWhole,
       [&] {
         ha = gatewayOn(record(2)["eip"]).name;
         deleteGateway(ha);
         ec2()->call("ReleaseAddress", {{"AllocationId", natOf(record(2)).allocation}});
       },
       true,
       [&] {
         return "**Error** Elastic IP " + natOf(record(2)).ip + ", on which the rerun deploys the HA spoke gateway " +
                ha + " again, was released since the run: the account no longer holds it";
       },
       [&] { revertThenRunNaming(natOf(record(2))); }},
      // An address is the account's by its allocation: the same number
      // allocated again by the operator is theirs, never taken, and the
      // revert brings the NAT gateway back on a new one.
      {"retain-EIP, an HA spoke deleted, its address released and its number allocated again by the operator",
       kRetain, 3, 2,
       [&] {
         ha = gatewayOn(record(1)["eip"]).name;
         deleteGateway(ha);
         ec2()->call("ReleaseAddress", {{"AllocationId", natOf(record(1)).allocation}});
         recreated = ec2()->call("AllocateAddress", {{"Domain", "vpc"}, {"Address", natOf(record(1)).ip}})
                         .at("AllocationId");
       },
       true,
       [&] {
         return "**Error** Elastic IP " + natOf(record(1)).ip + ", on which the rerun deploys the HA spoke gateway " +
                ha + " again, was released since the run: the account no longer holds it";
       },
       [&] {
         revertThenRunNaming(natOf(record(1)));
         const Json filters = Json::array({Json{{"Name", "allocation-id"}, {"Values", {recreated}}}});
         const Json theirs = ec2()->paginate("DescribeAddresses", {{"Filters", filters}}, "Addresses");
         ASSERT_EQ(theirs.size(), 1u);
         EXPECT_FALSE(theirs[0].contains("AssociationId")) << theirs.dump();
       }},
      {"retain-EIP finished, an HA spoke deleted and its address taken by the operator's NAT gateway", kRetain, 3,
       kWhole,
       [&] {
         ha = gatewayOn(record(2)["eip"]).name;
         deleteGateway(ha);
         recreated = ec2()
                         ->call("CreateNatGateway",
                                {{"SubnetId", natOf(record(0)).subnet}, {"AllocationId", natOf(record(2)).allocation}})
                         .at("NatGateway")
                         .at("NatGatewayId");
       },
       true,
       [&] {
         return "**Error** Elastic IP " + natOf(record(2)).ip + ", on which the rerun deploys the HA spoke gateway " +
                ha + " again, is held by NAT gateway " + recreated + " in " + natOf(record(0)).subnet +
                ", which the rerun does not take down";
       },
       [&] {
         // Freed as the line says, the rerun deploys it again on its address.
         deleteNat(recreated);
         const ProgramRun again = run();
         ASSERT_EQ(again.status, 0) << all(again);
         EXPECT_NE(testing::lastLine(again.out).find("; deployed again: the HA spoke gateway " + ha), std::string::npos)
             << again.out;
         EXPECT_EQ(gatewayOn(natOf(record(2)).ip).primary, "spoke");
       }},
      // The primary's address taken off it (and released) by hand, while the
      // controller still answers it as its public_ip with SNAT on: the
      // NAT gateways the rerun deletes next would leave their tables on
      // nothing. Its dry run says the same.
      {"retain-EIP, the primary's address taken off it and released", kRetain, 3, 1,
       [&] { takeOffPrimary(true); }, true,
       [&] { return primaryRefusal("the account no longer holds"); },
       [&] { revertThenRunNaming(natOf(record(0))); },
       [&] { expectDryRunRefused(primaryRefusal("the account no longer holds")); }},
      // The same within the first run, between the primary's deployment and
      // the next NAT-gateway deletion: that step refuses, and the rerun too.
      {"retain-EIP, the primary's address released within the run", kRetain, 3, kPrimaryAddressLost, [] {}, true,
       [&] { return primaryRefusal("the account no longer holds"); },
       [&] { revertThenRunNaming(natOf(record(0))); }},
      {"retain-EIP, the primary's address taken off it", kRetain, 3, 1, [&] { takeOffPrimary(false); }, true,
       [&] { return primaryRefusal("is no longer associated with it"); },
       [&] {
         revertThenRun();
         EXPECT_TRUE(testing::awsState(scene_)["nat_gateways"].empty());
       }},
      // A look that could not see ends the rerun before any change; the
      // rerun after it goes on.
      {"retain-EIP, the address listing throttled at the rerun", kRetain, 2, 1, [] {}, true,
       [&] {
         return std::string("**Error** An error occurred (RequestLimitExceeded) when calling the DescribeAddresses "
                            "operation");
       },
       [&] {
         const ProgramRun again = run();
         EXPECT_EQ(again.status, 0) << all(again);
         EXPECT_TRUE(testing::awsState(scene_)["nat_gateways"].empty());
       },
       [&] { testing::MotoServer::instance().injectFault("DescribeAddresses", "throttle", 3); }},
      {"new-EIP-and-test, the primary spoke deleted", kNewEipAndTest, 2, 1, [&] { deleteGateway("spoke"); }, true,
       [&] { return std::string("**Error** spoke gateway spoke ("); },
       [&] {
         revertThenRun();
         EXPECT_EQ(controller_.gateways().size(), 2u);
       }},
      {"new-EIP-and-test failed at its SNAT step, the first HA spoke deleted", kNewEipAndTest, 3, kSnatRefused,
       [&] {
         ha = haName();
         deleteGateway(ha);
       },
       false,
       [&] {
         return "; deployed again: the HA spoke gateway " + ha + " (";
       },
       [&] {
         EXPECT_TRUE(gateways()["spoke"].snat);
         EXPECT_EQ(gateways()[ha].primary, "spoke");
         EXPECT_EQ(controller_.gateways().size(), 3u);
         // Deployed beside the later HA gateway: on another private address than the one gone.
         expectRecordsNameWhatStands();
         const ProgramRun back = run({"--revert"});
         ASSERT_EQ(back.status, 0) << all(back);
         EXPECT_TRUE(controller_.gateways().empty());
       }},
      // The NAT gateway a stopped revert re-created is the run's own: the
      // rerun, and its dry run, take it as the one it deletes.
      {"retain-EIP finished, its revert killed in its NAT-gateway wait", kRetain, 3, kWhole,
       [&] { stopRevertInItsWait(SIGKILL); }, false, [] { return std::string(", was taken as the run's to delete"); },
       [&] {
         EXPECT_TRUE(testing::awsState(scene_)["nat_gateways"].empty());
         EXPECT_TRUE(gateways()["spoke"].snat);
         EXPECT_EQ(controller_.gateways().size(), 3u);
       },
       [&] {
         const ProgramRun dry = run({"--dry_run"});
         EXPECT_EQ(dry.status, 0) << all(dry);
         EXPECT_EQ(dry.err.find("which the rerun does not take down"), std::string::npos) << dry.err;
         EXPECT_NE(lineWith(dry.out, " stands where the run deleted ")
                       .find("(re-created since, by a --revert stopped before it recorded it, or by hand): the run "
                             "takes it as the one it deletes"),
                   std::string::npos)
             << dry.out;
       },
       "which the rerun does not take down"},
      {"retain-EIP finished, its revert stopped by Ctrl-C in its NAT-gateway wait", kRetain, 2, kWhole,
       [&] { stopRevertInItsWait(SIGINT); }, false, [] { return std::string(", was taken as the run's to delete"); },
       [&] {
         EXPECT_TRUE(testing::awsState(scene_)["nat_gateways"].empty());
         EXPECT_TRUE(gateways()["spoke"].snat);
       }},
      // It keeps no step record: what stands of its set is what it deployed.
      {"new-EIP failed at its SNAT step, its HA spoke deleted", kNewEip, 2, kSnatRefused,
       [&] {
         ha = haName();
         deleteGateway(ha);
       },
       false,
       [&] {
         const testing::EmuGateway again = gateways()[ha];
         return "; deployed again: spoke gateway(s) " + ha + " (" + again.public_ip + " in " + again.subnet_cidr +
                "), missing from the set of spoke that an earlier run deployed; SNAT was off on spoke gateway spoke: "
                "switched on";
       },
       [&] {
         EXPECT_TRUE(gateways()["spoke"].snat);
         EXPECT_EQ(controller_.gateways().size(), 2u);
       }},
      // Stopped before its set stood whole: what the rerun deploys no run
      // had deployed.
      {"new-EIP failed at its HA spoke's creation", kNewEip, 2, kHaRefused, [] {}, false,
       [&] { return "deployed 1 spoke gateway (" + haName() + "); spoke stood already; SNAT enabled"; },
       [&] {
         EXPECT_TRUE(gateways()["spoke"].snat);
         EXPECT_EQ(controller_.gateways().size(), 2u);
       },
       {}, "deployed again"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::vector<double> traffic{3e9, 1e9, 2e9};
    seed({std::vector<double>(traffic.begin(), traffic.begin() + static_cast<long>(c.nats))}, {c.mode});
    testing::MotoServer::instance().setEipQuota(12);
    if (c.cmdcnt == kSnatRefused) controller_.fault("enable_snat", "refuse", "refused", 1);
    if (c.cmdcnt == kHaRefused) controller_.fault("create_multicloud_ha_gateway", "refuse", "refused", 1);
    if (c.cmdcnt == kKilledInDeletion) {
      killInFirstDeletion();
    } else if (c.cmdcnt == kPrimaryAddressLost) {
      firstRunLosingPrimaryAddress();
    } else {
      const ProgramRun first = run(c.cmdcnt < 0 ? std::vector<std::string>{}
                                                : std::vector<std::string>{"--cmdcnt", std::to_string(c.cmdcnt)});
      ASSERT_EQ(first.status, c.cmdcnt == kSnatRefused || c.cmdcnt == kHaRefused ? 1 : 0) << all(first);
    }
    c.change();
    if (::testing::Test::HasFatalFailure()) continue;
    const Json aws = testing::awsState(scene_);
    const auto nats = natStates();
    const Json spokes = testing::controllerState(controller_);
    if (c.atRerun) c.atRerun();
    const ProgramRun rerun = run();
    if (c.refused) {
      EXPECT_EQ(rerun.status, 1) << all(rerun);
      EXPECT_EQ(natStates(), nats);
      EXPECT_EQ(testing::awsState(scene_), aws);
      EXPECT_EQ(testing::controllerState(controller_), spokes);
      EXPECT_NE(rerun.err.find(c.said()), std::string::npos) << rerun.err;
    } else {
      EXPECT_EQ(rerun.status, 0) << all(rerun);
      EXPECT_NE(testing::lastLine(rerun.out).find(c.said()), std::string::npos) << rerun.out;
      if (!c.unsaid.empty()) {
        EXPECT_EQ(testing::lastLine(rerun.out).find(c.unsaid), std::string::npos) << rerun.out;
      }
    }
    try {
      c.then();
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
  }
}

// retain-EIP stopped by --cmdcnt 1, then the operator moves a default route
// the run moved (off the NAT gateway it replaced, onto the second) onto
// another NAT gateway. The revert puts it back as before the run and names
// it, once, as a route changed since the run.
TEST_F(HandChangeRerun, ARetainRevertNamesARouteItMovedChangedSince) {
  seed({{3e9, 1e9, 2e9}}, {kRetain});
  const auto before = testing::routesTo(scene_, "0.0.0.0/0");
  ASSERT_EQ(run({"--cmdcnt", "1"}).status, 0) << logs();
  const testing::SceneNat &replaced = natOf(record(0)), &second = natOf(record(1)), &other = natOf(record(2));
  std::string table;
  for (const auto& [name, nat] : before)
    if (nat == replaced.id) table = name;
  ASSERT_EQ(testing::routesTo(scene_, "0.0.0.0/0")[table], second.id);
  const Json filters = Json::array({{{"Name", "vpc-id"}, {"Values", {scene_.vpc}}},
                                    {{"Name", "tag:Name"}, {"Values", {table}}}});
  const std::string id = ec2()->paginate("DescribeRouteTables", {{"Filters", filters}}, "RouteTables").at(0)["RouteTableId"];
  ec2()->call("ReplaceRoute",
              {{"RouteTableId", id}, {"DestinationCidrBlock", "0.0.0.0/0"}, {"NatGatewayId", other.id}});

  const ProgramRun back = run({"--revert"});
  ASSERT_EQ(back.status, 0) << all(back);
  const std::string console = back.out + back.err;
  const std::string recreated = testing::routesTo(scene_, "0.0.0.0/0")[table];
  EXPECT_NE(recreated, other.id);
  EXPECT_NE(console.find("  0.0.0.0/0 of " + table + " was on " + other.id + ", not on " + second.id +
                         " where the run left it: put back on " + recreated + " as before the run\n"),
            std::string::npos)
      << console;
  EXPECT_EQ(console.find(" where the run left it"), console.rfind(" where the run left it")) << console;
  // Every other route as before the run; the replaced one's on its re-created NAT gateway.
  auto now = testing::routesTo(scene_, "0.0.0.0/0");
  now.erase(table);
  auto expected = before;
  expected.erase(table);
  EXPECT_EQ(now, expected);
}

// A first run's look, at the NAT gateways its first steps delete and the
// Elastic IPs its spoke gateways go on, comes before its first change, the
// discovery's tags on the route tables too: a look that could not see ends
// the run with no tag, no backup and no record, naming the rerun, which goes
// through.
TEST_F(HandChangeRerun, AFirstRunsLookComesBeforeItsTags) {
  seed({{3e9, 1e9}}, {kRetain});
  const Json aws = testing::awsState(scene_);
  testing::MotoServer::instance().injectFault("DescribeAddresses", "throttle", 3);
  const ProgramRun first = run({"--cmdcnt", "1"});
  EXPECT_EQ(first.status, 1) << all(first);
  EXPECT_NE(first.err.find("**Error** An error occurred (RequestLimitExceeded) when calling the DescribeAddresses "
                           "operation"),
            std::string::npos)
      << first.err;
  EXPECT_EQ(testing::lastLine(first.out).rfind("run failed for " + scene_.vpc + ": 0 steps done", 0), 0u) << first.out;
  EXPECT_EQ(testing::awsState(scene_), aws) << "no tag on the route tables";
  EXPECT_FALSE(std::filesystem::exists(folder() + "/rt")) << "no backup";
  EXPECT_TRUE(controller_.gateways().empty());

  const ProgramRun again = run({"--cmdcnt", "1"});
  EXPECT_EQ(again.status, 0) << all(again);
  EXPECT_EQ(gateways().count("spoke"), 1u);
}

// retain-EIP run to its end, then the operator points the configuration at
// another place for the records (backup.exitgate_backup_dir or
// backup.backup_folder) before --revert. The revert finds no record: it
// keeps its "nothing to revert" line, changes nothing and ends 1, naming the
// spoke gateways that stand, the tagged tables on NAT gateways that do not
// stand, and where the records may be. Followed (the configuration as the
// run had it), the revert ends 0, and a revert after it, with no record
// left and the tags kept, ends 0 as well.
TEST_F(HandChangeRerun, ARevertThatFindsNoRecordOfAMigratedVpcNamesWhereTheRecordsMayBe) {
  // Another backup_folder alone still finds the records in the S3 copy.
  const std::vector<Json> edits{{{"exitgate_backup_dir", "elsewhere"}},
                                {{"backup_folder", root() + "/elsewhere"}, {"s3_bucket", nullptr}}};
  for (const auto& edit : edits) {
    SCOPED_TRACE(edit.dump());
    seed({{3e9, 1e9}}, {kRetain});
    ASSERT_EQ(run().status, 0) << logs();
    const Json asRun = config_;
    config_["backup"].update(edit);
    writeConfig();
    const Json aws = testing::awsState(scene_);
    const Json spokes = testing::controllerState(controller_);
    const ProgramRun back = run({"--revert"});
    EXPECT_EQ(back.status, 1) << back.out << back.err;
    EXPECT_NE(back.out.find("nothing to revert for " + scene_.vpc + ": no recorded step"), std::string::npos) << back.out;
    const std::string line = lineWith(back.err, "**Error** " + scene_.vpc + " does not stand as before a run: ");
    EXPECT_NE(line.find("the spoke gateways of spoke stand in it (spoke, "), std::string::npos) << back.err;
    EXPECT_NE(line.find(" carry the tag Quillvane-Created-Resource of a run and route to a NAT gateway that does not stand"),
              std::string::npos)
        << line;
    EXPECT_NE(line.find(": they may be under another backup.exitgate_backup_dir, backup.backup_folder or "
                        "backup.s3_bucket; set those as that run had them, then revert: trelmark --yaml_file " +
                        yaml_ + " --revert"),
              std::string::npos)
        << line;
    EXPECT_EQ(testing::lastLine(back.out).find("revert failed for " + scene_.vpc + ": 0 steps undone"), 0u) << back.out;
    EXPECT_EQ(testing::awsState(scene_), aws);
    EXPECT_EQ(testing::controllerState(controller_), spokes);
    // A run names the same cause of its clash, beside the other name.
    const ProgramRun clashing = run();
    EXPECT_EQ(clashing.status, 1) << clashing.out << clashing.err;
    const std::string clash = lineWith(clashing.err, "**Error** spoke gateway spoke stands in " + scene_.vpc);
    EXPECT_NE(clash.find(": set vpc.spoke_gw_name to a name that no gateway has; if a run of " + kRetain +
                         " deployed it, the records of that run are not in "),
              std::string::npos)
        << clashing.err;
    EXPECT_NE(clash.find(": they may be under another backup.exitgate_backup_dir, backup.backup_folder or "
                         "backup.s3_bucket; set those as that run had them, then rerun: trelmark --yaml_file " +
                         yaml_),
              std::string::npos)
        << clash;
    EXPECT_EQ(testing::awsState(scene_), aws);

    config_ = asRun;
    writeConfig();
    const ProgramRun followed = run({"--revert"});
    ASSERT_EQ(followed.status, 0) << all(followed);
    EXPECT_TRUE(controller_.gateways().empty());
    const ProgramRun again = run({"--revert"});
    EXPECT_EQ(again.status, 0) << all(again);
    EXPECT_NE(again.out.find("nothing to revert for " + scene_.vpc + ": no recorded step"), std::string::npos)
        << again.out;
  }
}

// Each mode run to its end, then its record out of the revert's sight (the
// configuration pointed elsewhere, or the folder and its S3 copy gone): the
// revert changes nothing, ends 1 and names what shows the run and where its
// records may be. Where the records are still there, set back as the run had
// it, the revert ends 0, and one after it, with nothing recorded, too.
TEST_F(HandChangeRerun, ARevertThatFindsNoRecordOfItsRunEndsOneInEveryMode) {
  const std::string kDeleteRelease = "delete_exitgates_release_eips", kKeepOne = "keep_one_exitgate_per_az";
  const auto loseFolderAndCopy = [&] {
    std::filesystem::remove_all(folder());
    auto s3 = testing::motoClient("s3");
    for (const auto& o : s3->paginate("ListObjectsV2", {{"Bucket", scene_.bucket}}, "Contents"))
      s3->call("DeleteObject", {{"Bucket", scene_.bucket}, {"Key", o["Key"]}});
  };
  struct Case {
    std::string label, mode;
    std::function<void()> hide;    // the record out of sight; null: the configuration edited
    Json edit;                     // to the configuration's "backup" ("vpc" for spoke_gw_name)
    std::string said;              // a part of the refusal's line
  };
  const std::string elsewhere = "they may be under another backup.exitgate_backup_dir, backup.backup_folder or "
                                "backup.s3_bucket; set those as that run had them, then revert: ";
  const std::vector<Case> cases = {
      {"delete-release, another exitgate_backup_dir", kDeleteRelease, nullptr,
       {{"backup", {{"exitgate_backup_dir", "elsewhere"}}}},
       " of it was deleted with no route left on it, and no NAT gateway stands in its subnet; the records of that run "
       "are not in "},
      {"delete-release, the folder and its S3 copy gone", kDeleteRelease, loseFolderAndCopy, nullptr,
       " of it was deleted with no route left on it, and no NAT gateway stands in its subnet; the records of that run "
       "are not in "},
      {"keep-one, the folder and its S3 copy gone", kKeepOne, loseFolderAndCopy, nullptr,
       " stand with no route on them beside route tables that carry the tag Quillvane-Created-Resource of a run; "},
      {"new-EIP, another spoke_gw_name", kNewEip, nullptr, {{"vpc", {{"spoke_gw_name", "other"}}}},
       "**Error** no spoke gateway other stands in "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    seed(c.mode == kKeepOne ? testing::zoned({2e9, 1e9, 3e9, 4e9}, {0, 0, 1, 1}) : testing::SceneSpec{{3e9, 1e9}},
         {c.mode});
    testing::MotoServer::instance().setEipQuota(12);
    ASSERT_EQ(run().status, 0) << logs();
    const Json asRun = config_;
    if (c.hide) c.hide();
    if (c.edit.is_object())
      for (const auto& [section, members] : c.edit.items()) config_[section].update(members);
    writeConfig();
    const Json aws = testing::awsState(scene_);
    const Json spokes = testing::controllerState(controller_);
    const ProgramRun back = run({"--revert"});
    EXPECT_EQ(back.status, 1) << all(back);
    EXPECT_NE(back.err.find(c.said), std::string::npos) << back.err;
    if (c.mode != kNewEip) {
      EXPECT_NE(lineWith(back.err, c.said).find(elsewhere + "trelmark --yaml_file " + yaml_ + " --revert"),
                std::string::npos)
          << back.err;
    }
    EXPECT_EQ(testing::lastLine(back.out).rfind("revert failed for " + scene_.vpc + ": ", 0), 0u) << back.out;
    EXPECT_EQ(testing::awsState(scene_), aws);
    EXPECT_EQ(testing::controllerState(controller_), spokes);
    if (c.hide) continue;
    config_ = asRun;
    writeConfig();
    const ProgramRun followed = run({"--revert"});
    EXPECT_EQ(followed.status, 0) << all(followed);
    EXPECT_TRUE(controller_.gateways().empty());
    const ProgramRun again = run({"--revert"});
    EXPECT_EQ(again.status, 0) << all(again);
  }
}

}  // namespace
}  // namespace trelmark
