// The two EIP-keeping replace modes (replace_exitgate_retain_eip_no_tmp_exitgate
// and replace_exitgate_with_az_affinity) through the built trelmark program
// against the AWS test peer and the test controller: every NAT gateway gives
// way to a spoke gateway on its own Elastic IP, a failed step undoes its unit
// only, reruns resume, and a revert brings the NAT gateways back on their
// Elastic IPs with their routes.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <regex>
#include <set>
#include <thread>

#include "lib/spoke.h"
#include "modes/replace_mode_fixture.h"
#include "package/values.h"

namespace trelmark {
namespace {

using testing::ProgramRun;

const std::string kRetain = "replace_exitgate_retain_eip_no_tmp_exitgate";
const std::string kAzAffinity = "replace_exitgate_with_az_affinity";
using Options = testing::ReplaceModeOptions;

class RetainEip : public testing::ReplaceModeTest {
 protected:
  RetainEip() : ReplaceModeTest(kRetain) {}

  // A revert brings the state back: the AWS state without the tags the
  // discovery put on the tables, no spoke gateway, no undo record, and no
  // route-table snapshot (locally or in the S3 mirror) or alert left. It
  // went through: no "**Error**" on either stream, also where an earlier
  // revert had removed a gateway already.
  void expectRevertedTo(const Json& awsState) {
    const auto logged = logMark();
    ProgramRun back = run({"--revert"});
    ASSERT_EQ(back.status, 0) << back.out << back.err << logs();
    EXPECT_EQ((back.out + back.err).find("**Error**"), std::string::npos) << back.out << back.err;
    EXPECT_TRUE(controller_.gateways().empty());
    EXPECT_EQ(testing::awsStateWithoutTags(scene_), awsState);
    EXPECT_TRUE(history().empty());
    for (const std::string tag : {"s1", "s2"}) {
      EXPECT_FALSE(pathExists(folder() + "/rt/" + tag)) << tag;
      for (const auto& key : testing::backupKeys(scene_))
        EXPECT_EQ(key.find("/rt/" + tag + "/"), std::string::npos) << key;
    }
    const std::string text = logsSince(logged);
    EXPECT_EQ(text.find("Alert"), std::string::npos) << text;
  }
  // Zone-affine records as the AZ-affinity preparation writes them: the
  // scene's NAT gateway i (its public subnet 10.20.<i>.0/24 in zone a, b, ...),
  // and a virtual record for a public subnet of a zone without NAT gateway.
  Json realRecord(size_t i, const char* size, const Json& initial) const {
    const auto& nat = scene_.nats.at(i);
    return Json{{"nat_gw_id", nat.id},
                {"subnet_id", nat.subnet},
                {"eip", nat.ip},
                {"subnet_cidr", "10.20." + std::to_string(i) + ".0/24"},
                {"size", size},
                {"initial_size", initial},
                {"bps", 1000.0 * static_cast<double>(i + 1)},
                {"az", "us-east-1" + std::string(1, "abc"[i])},
                {"target_spoke", nullptr}};
  }
  static Json virtualRecord(const std::string& id, const std::string& subnet, const std::string& cidr,
                            const std::string& eip, const char* size, const char* initial) {
    return Json{{"nat_gw_id", id},     {"subnet_id", subnet}, {"eip", eip},
                {"subnet_cidr", cidr}, {"size", size},        {"initial_size", initial},
                {"bps", 0.0},          {"az", "us-east-1d"},  {"target_spoke", nullptr}};
  }
  std::string publicSubnet(const std::string& cidr) const {
    return testing::motoClient("ec2")
        ->call("CreateSubnet", {{"VpcId", scene_.vpc}, {"CidrBlock", cidr}, {"AvailabilityZone", "us-east-1d"}})
        .at("Subnet")
        .at("SubnetId");
  }
  static std::string spareIp() {
    return testing::motoClient("ec2")->call("AllocateAddress", {{"Domain", "vpc"}}).at("PublicIp");
  }
  // The records become the VPC folder's discovery, as the preparation leaves it.
  void prepare(const Json& records) const {
    CommandHistory::init(folder(), scene_.vpc, "v2");
    CommandHistory::log_discover_exitgate_cmd(records);
  }
  // The scene's index of a record's NAT gateway.
  size_t natIndex(const Json& r) const {
    for (size_t i = 0; i < scene_.nats.size(); ++i)
      if (scene_.nats[i].ip == r.value("eip", "")) return i;
    ADD_FAILURE() << "no NAT gateway of the scene for " << r.dump();
    return 0;
  }
};

// The records of a whole run of n records: the first unit, one unit per
// further record, then the resize.
std::vector<std::string> wholeRun(size_t n, bool zoneAffine, bool resize) {
  const std::string deletion = zoneAffine ? "ExitGateDeleteV2Memento" : "ExitGateDeleteMemento";
  std::vector<std::string> out{zoneAffine ? "*SnapshotRTOnlyMemento" : "*SnapshotRTMemento",
                               "ExitGateTrafficMemento",
                               deletion,
                               "HsSpokeCreateMemento",
                               "SnapshotRTMemento",
                               "SnatEnableMemento"};
  for (size_t i = 1; i < n; ++i) {
    out.push_back("*" + deletion);
    out.push_back("HsSpokeCreateMemento");
  }
  if (resize) out.push_back("ResizeSpokeGatewayMemento");
  return out;
}

TEST_F(RetainEip, EveryNatGatewayGivesWayToASpokeGatewayOnItsElasticIpAndARevertBringsThemBack) {
  for (const std::vector<double>& traffic :
       {std::vector<double>{3e9, 1e9}, std::vector<double>{2e9, 5e9, 1e9}, std::vector<double>{4e9, 1e9, 3e9, 2e9}}) {
    SCOPED_TRACE(std::to_string(traffic.size()) + " NAT gateways");
    spec_ = testing::SceneSpec{traffic};
    seed(spec_);
    const Json original = testing::awsStateWithoutTags(scene_);

    ProgramRun r = run();
    ASSERT_EQ(r.status, 0) << r.out << r.err << logs();
    const Json after = testing::awsState(scene_);
    EXPECT_TRUE(after["nat_gateways"].empty()) << after.dump(2);
    EXPECT_EQ(after["addresses"].size(), traffic.size()) << "no Elastic IP is released";
    EXPECT_EQ(gatewayIps(), natIps());
    auto gws = gateways();
    ASSERT_EQ(gws.count("spoke"), 1u);
    const Json first = firstRecord();
    EXPECT_EQ(gws["spoke"].public_ip, first["eip"]) << "the primary takes the first record's Elastic IP";
    EXPECT_TRUE(gws["spoke"].snat);
    EXPECT_NE(first["size"], first["initial_size"]);
    EXPECT_EQ(gws["spoke"].size, first["size"]) << "resized from the size for the summed traffic to its own";
    for (const auto& [name, g] : gws)
      if (name != "spoke") {
        EXPECT_FALSE(g.snat) << name;
      }
    EXPECT_EQ(history(), wholeRun(traffic.size(), false, true));
    EXPECT_EQ(logs().find("Alert"), std::string::npos) << logs();

    // A rerun after a whole run changes nothing.
    const auto actions = controller_.actions().size();
    ProgramRun again = run();
    ASSERT_EQ(again.status, 0) << again.out << again.err << logs();
    const auto later = controller_.actions();
    EXPECT_EQ(std::count_if(later.begin() + static_cast<long>(actions), later.end(),
                            [](const std::string& a) {
                              return a.find("create") != std::string::npos || a.find("snat") != std::string::npos ||
                                     a.find("delete") != std::string::npos || a.find("span") != std::string::npos;
                            }),
              0);
    EXPECT_EQ(history(), wholeRun(traffic.size(), false, true));

    expectRevertedTo(original);
  }
}

// A NAT gateway with a secondary Elastic IP gives way to a spoke gateway on
// its first address and comes back on both with the revert, in the retain
// and the AZ-affinity mode alike.
TEST_F(RetainEip, ARevertGivesANatGatewayBackEveryElasticIpItHad) {
  for (const std::string& mode : {kRetain, kAzAffinity}) {
    SCOPED_TRACE(mode);
    spec_ = testing::SceneSpec{{3e9, 1e9}};
    seed(spec_, Options{mode});
    testing::giveSecondaryEip(scene_, 0);
    if (mode == kAzAffinity)
      prepare(Json::array({realRecord(0, "t3.small", "c5.large"), realRecord(1, "t3.small", nullptr)}));
    const Json original = testing::awsStateWithoutTags(scene_);
    ASSERT_TRUE(testing::associated(scene_, "eip0-secondary"));

    ProgramRun r = run();
    ASSERT_EQ(r.status, 0) << r.out << r.err << logs();
    EXPECT_TRUE(testing::awsState(scene_)["nat_gateways"].empty());
    EXPECT_EQ(gatewayIps(), natIps());
    EXPECT_FALSE(testing::associated(scene_, "eip0-secondary"));

    expectRevertedTo(original);
    EXPECT_TRUE(testing::associated(scene_, "eip0-secondary"));
  }
}

TEST_F(RetainEip, AFailedSpokeTestUndoesThatUnitOnlyAndARerunGoesOnFromIt) {
  spec_ = testing::SceneSpec{{1e9, 2e9, 3e9}};
  seed(spec_, Options{kRetain, true, true});
  const Json original = testing::awsStateWithoutTags(scene_);
  // Runs: the NAT gateways' test, the primary's, then the first HA gateway's.
  failAt_ = "3";
  ProgramRun r = run();
  EXPECT_EQ(r.status, 1) << r.out << r.err << logs();
  EXPECT_NE(logs().find("  **Error** EC2 test failure"), std::string::npos) << logs();
  std::vector<std::string> firstUnit = wholeRun(1, false, false);
  firstUnit.insert(firstUnit.begin(), "TestMemento");
  EXPECT_EQ(history(), firstUnit);
  // The second NAT gateway is back on its Elastic IP with the routes it had
  // (the first one's included); the third was never touched.
  const Json state = testing::awsState(scene_);
  const std::string second = natName(record(1)), third = natName(record(2));
  EXPECT_EQ(state["nat_gateways"], Json::array({second, third})) << state.dump(2);
  // Their routes go to the re-created gateway itself, not to the id of the
  // one deleted (which the state above names alike).
  auto ec2 = testing::motoClient("ec2");
  const Json byVpc = Json::array({{{"Name", "vpc-id"}, {"Values", {scene_.vpc}}}});
  std::string secondId;
  const Json gateways = ec2->paginate("DescribeNatGateways", {{"Filter", byVpc}}, "NatGateways");
  const Json tables = ec2->paginate("DescribeRouteTables", {{"Filters", byVpc}}, "RouteTables");
  for (const auto& gw : gateways)
    if (gw["State"] == "available" && gw["NatGatewayAddresses"][0]["PublicIp"] == record(1)["eip"])
      secondId = gw["NatGatewayId"];
  std::set<std::string> targets;
  for (size_t i : {0, 1})
    for (size_t n = 0; n < scene_.nats.size(); ++n)
      if (scene_.nats[n].ip == record(i)["eip"])
        for (const auto& t : tables)
          for (const auto& tag : t.value("Tags", Json::array()))
            if (tag["Value"] == "private" + std::to_string(n))
              for (const auto& route : t["Routes"]) targets.insert(route.value("NatGatewayId", "local"));
  EXPECT_EQ(targets, (std::set<std::string>{"local", secondId}));
  EXPECT_EQ(gatewayIps(), std::multiset<std::string>{firstRecord()["eip"].get<std::string>()});

  failAt_.clear();
  ProgramRun rerun = run();
  ASSERT_EQ(rerun.status, 0) << rerun.out << rerun.err << logs();
  EXPECT_EQ(gatewayIps(), natIps());
  std::vector<std::string> whole = wholeRun(3, false, false);
  whole.insert(whole.begin(), "TestMemento");
  EXPECT_EQ(history(), whole);
  // The pre-test ran once; each spoke gateway's test ran once more when it
  // came up again or for the first time.
  const std::string runs = readFile(marker());
  EXPECT_EQ(std::count(runs.begin(), runs.end(), '\n'), 3 + 2);

  expectRevertedTo(original);
}

// A change the controller refuses is an error of its step: never recorded,
// and its unit undone.
TEST_F(RetainEip, ARefusedControllerChangeIsAnErrorOfItsStep) {
  struct Case {
    std::string action;
    std::vector<std::string> kept;   // the records that stay
    std::multiset<std::string> ips;  // spoke gateways' addresses that stay
    std::string says = "";           // on standard error
  };
  spec_ = testing::SceneSpec{{1e9, 2e9}};
  const std::vector<Case> cases = {
      {"enable_snat", {}, {}},
      {"change_span_rating", wholeRun(1, false, false), {}},
      // No gateway of that name in this VPC: the controller's text ends the step.
      {"create_multicloud_primary_gateway", {}, {}, "Spoke gateway spoke creation failure: refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    seed(spec_);
    const Json original = testing::awsStateWithoutTags(scene_);
    controller_.fault(c.action, "refuse");
    ProgramRun r = run();
    EXPECT_EQ(r.status, 1) << r.out << r.err << logs();
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_EQ(history(), c.kept);
    if (c.kept.empty()) {
      EXPECT_TRUE(controller_.gateways().empty());
      EXPECT_EQ(testing::awsStateWithoutTags(scene_), original);
    } else {
      EXPECT_EQ(gatewayIps(), std::multiset<std::string>{firstRecord()["eip"].get<std::string>()});
      EXPECT_EQ(testing::awsState(scene_)["nat_gateways"], Json::array({natName(record(1))}));
    }
  }

  // A refused deletion in a revert keeps its record for the next revert.
  seed(spec_);
  const Json original = testing::awsStateWithoutTags(scene_);
  ASSERT_EQ(run().status, 0) << logs();
  controller_.fault("delete_multicloud_gateway", "refuse", "refused", 1);
  ProgramRun refused = run({"--revert"});
  EXPECT_NE(refused.status, 0);
  const auto left = history();
  ASSERT_FALSE(left.empty());
  EXPECT_EQ(left.back(), "HsSpokeCreateMemento");
  ProgramRun back = run({"--revert"});
  ASSERT_EQ(back.status, 0) << back.out << back.err << logs();
  EXPECT_TRUE(controller_.gateways().empty());
  EXPECT_EQ(testing::awsStateWithoutTags(scene_), original);
}

// A run whose steps no longer line up with the recorded ones stops before
// changing anything, and undoes nothing.
TEST_F(RetainEip, AResumeOnAShiftedHistoryStopsAskingForARevert) {
  spec_ = testing::SceneSpec{{1e9, 2e9}};
  seed(spec_);
  ASSERT_EQ(run({"--cmdcnt", "1"}).status, 0) << logs();
  EXPECT_EQ(history(), wholeRun(1, false, false));
  const Json before = testing::awsState(scene_);
  const auto gateways = controller_.gateways().size();
  config_["test"]["enable_test"] = true;
  writeConfig();
  ProgramRun r = run();
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(logs().find("revert first"), std::string::npos) << logs();
  EXPECT_EQ(history(), wholeRun(1, false, false));
  EXPECT_EQ(testing::awsState(scene_), before);
  EXPECT_EQ(controller_.gateways().size(), gateways);
}

// The zone-affine records the AZ-affinity preparation leaves as the VPC
// folder's discovery: a real NAT gateway whose spoke goes to another zone's
// public subnet, and a virtual record for a zone without NAT gateway.
TEST_F(RetainEip, ZoneAffineRecordsPlaceSpokesInTheirTargetZonesOnTheRecordsElasticIps) {
  spec_ = testing::SceneSpec{{1e9, 2e9, 3e9}};
  seed(spec_, Options{kAzAffinity});
  const std::string targetSubnet = publicSubnet("10.20.5.0/24"), virtualSubnet = publicSubnet("10.20.6.0/24");
  const std::string virtualIp = spareIp();
  const Json target =
      virtualRecord("nat-virtual-1", targetSubnet, "10.20.5.0/24", scene_.nats[2].ip, "t3.large", "t3.large");
  Json withTarget = realRecord(2, "t3.small", nullptr);
  withTarget["target_spoke"] = target;
  prepare(Json::array(
      {realRecord(0, "t3.small", "c5.large"), realRecord(1, "t3.small", nullptr), withTarget,
       virtualRecord("nat-virtual-2", virtualSubnet, "10.20.6.0/24", virtualIp, "t3.medium", "t3.medium")}));
  const Json original = testing::awsStateWithoutTags(scene_);

  ProgramRun r = run();
  ASSERT_EQ(r.status, 0) << r.out << r.err << logs();
  EXPECT_TRUE(testing::awsState(scene_)["nat_gateways"].empty());
  auto ips = natIps();
  ips.insert(virtualIp);
  EXPECT_EQ(gatewayIps(), ips);
  for (const auto& [name, g] : gateways()) {
    if (g.public_ip == scene_.nats[2].ip) {
      EXPECT_EQ(g.subnet_cidr + " " + g.size, "10.20.5.0/24 t3.large") << name;
    }
    if (g.public_ip == virtualIp) {
      EXPECT_EQ(g.subnet_cidr + " " + g.size, "10.20.6.0/24 t3.medium") << name;
    }
  }
  EXPECT_EQ(gateways()["spoke"].public_ip, scene_.nats[0].ip);
  EXPECT_EQ(gateways()["spoke"].size, "t3.small") << "created at c5.large, resized to the record's own size";
  EXPECT_EQ(history(), wholeRun(4, true, true));
  EXPECT_NE(logs().find("- no EXITGATE in " + virtualSubnet + " us-east-1d"), std::string::npos) << logs();
  // The preparation's discovery stands: nothing is listed or sized again.
  EXPECT_EQ(logs().find("Gateway size and throughput table"), std::string::npos) << logs();

  expectRevertedTo(original);
  EXPECT_NE(logs().find("  no need to create EXITGATE in " + virtualSubnet + " us-east-1d"), std::string::npos);
}

// Two records on one Elastic IP (a preparation given an address twice) would
// fail at the second spoke gateway, after NAT gateways are gone, and so at
// every rerun: the look refuses the run before any change, naming both.
TEST_F(RetainEip, ZoneAffineRecordsThatShareAnElasticIpAreRefusedBeforeAnyChange) {
  spec_ = testing::SceneSpec{{1e9, 2e9}};
  seed(spec_, Options{kAzAffinity});
  const std::string first = publicSubnet("10.20.5.0/24"), second = publicSubnet("10.20.6.0/24");
  const std::string ip = spareIp();
  Json other = virtualRecord("nat-virtual-2", second, "10.20.6.0/24", ip, "t3.small", "t3.small");
  other["az"] = "us-east-1e";
  prepare(Json::array({realRecord(0, "t3.small", "c5.large"), realRecord(1, "t3.small", nullptr),
                       virtualRecord("nat-virtual-1", first, "10.20.5.0/24", ip, "t3.small", "t3.small"), other}));
  const Json original = testing::awsStateWithoutTags(scene_);

  ProgramRun r = run();
  EXPECT_EQ(r.status, 1) << r.out << r.err << logs();
  EXPECT_THAT(r.err, ::testing::HasSubstr("**Error** the NAT-gateway records nat-virtual-1 and nat-virtual-2 of " +
                                          folder() + "/history.json both name Elastic IP " + ip +
                                          ": each spoke gateway goes on an address of its own; revert the "
                                          "preparation (prepare_exitgate_az_affinity with --revert)"));
  EXPECT_EQ(testing::awsStateWithoutTags(scene_), original);
  EXPECT_TRUE(controller_.gateways().empty());
  EXPECT_FALSE(pathExists(folder() + "/" + MementoHistory::FILE_NAME)) << "a step was recorded";
}

// The records as the AZ-affinity preparation leaves them: zone a's second NAT
// gateway lends its Elastic IP to zone c's spoke gateway, and zone d's spoke
// gateway comes up on the configured spare Elastic IP.
TEST_F(RetainEip, RunsOnTheRecordsThePreparationModeLeaves) {
  reset();
  testing::AzSceneSpec az;
  az.sharedZones = {"a", "b", "c", "d"};
  az.publicOnlyZones = {"c", "d"};
  az.spareEips = 1;
  scene_ = testing::buildAzScene(az);
  const std::string spare = testing::spareIps(scene_).at(0);
  const Json original = awsStateWithoutTags(scene_);
  configure(Options{"prepare_exitgate_az_affinity"});
  config_["vpc"]["eips"] = Json::array({spare});
  writeConfig();
  ProgramRun prepared = run();
  ASSERT_EQ(prepared.status, 0) << prepared.out << prepared.err << logs();
  const Json afterPreparation = awsStateWithoutTags(scene_);
  ASSERT_EQ(record(3)["nat_gw_id"], "nat-virtual-2") << record(3).dump();

  config_["id"] = kAzAffinity;
  writeConfig();
  ProgramRun r = run();
  ASSERT_EQ(r.status, 0) << r.out << r.err << logs();
  EXPECT_TRUE(testing::awsState(scene_)["nat_gateways"].empty());
  auto ips = natIps();
  ips.insert(spare);
  EXPECT_EQ(gatewayIps(), ips);
  const Json lender = record(2);
  ASSERT_FALSE(lender["target_spoke"].is_null()) << lender.dump();
  for (const auto& [name, g] : gateways()) {
    if (g.public_ip == lender["eip"]) {
      EXPECT_EQ(g.subnet_cidr, lender["target_spoke"]["subnet_cidr"]) << name;
    }
    if (g.public_ip == spare) {
      EXPECT_EQ(g.subnet_cidr, record(3)["subnet_cidr"]) << name;
    }
  }
  EXPECT_EQ(history().size(), wholeRun(4, true, true).size() - (record(0)["size"] == record(0)["initial_size"]));

  expectRevertedTo(afterPreparation);

  config_["id"] = "prepare_exitgate_az_affinity";
  writeConfig();
  ProgramRun unprepared = run({"--revert"});
  ASSERT_EQ(unprepared.status, 0) << unprepared.out << unprepared.err << logs();
  EXPECT_EQ(awsStateWithoutTags(scene_), original);
}

// A first run of the replace over the preparation's records finds the NAT
// gateway it deletes first gone by hand: it changes nothing, and its line
// says "run" and names no revert (there is nothing of its own to undo).
// Followed to its end: the NAT gateway re-created on its address, the run
// goes through.
TEST_F(RetainEip, AFirstRunOverAGoneNatGatewaySaysRunAndNamesNoRevert) {
  reset();
  scene_ = testing::buildAzScene({});
  configure(Options{"prepare_exitgate_az_affinity"});
  config_["vpc"]["eips"] = Json::array();
  writeConfig();
  ASSERT_EQ(run().status, 0) << logs();
  const Json first = record(0);
  auto ec2 = testing::motoClient("ec2");
  const Json filters = Json::array({Json{{"Name", "public-ip"}, {"Values", {first["eip"]}}}});
  const std::string allocation =
      ec2->call("DescribeAddresses", Json{{"Filters", filters}})["Addresses"][0]["AllocationId"];
  ec2->call("DeleteNatGateway", Json{{"NatGatewayId", first["nat_gw_id"]}});
  testing::MotoServer::instance().endNatLingers();
  ASSERT_EQ(standingNatGateways().count(first["nat_gw_id"].get<std::string>()), 0u);

  config_["id"] = kAzAffinity;
  writeConfig();
  const Json before = testing::awsState(scene_);
  ProgramRun refused = run();
  EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
  const std::string all = refused.out + refused.err;
  EXPECT_NE(all.find("**Error** the run changes nothing: re-create each in its subnet on its address"),
            std::string::npos)
      << all;
  EXPECT_NE(all.find("(the run takes one that stands there), then run again: trelmark --yaml_file " + yaml_ + "\n"),
            std::string::npos)
      << all;
  EXPECT_EQ(all.find("the rerun"), std::string::npos) << all;
  EXPECT_EQ(testing::awsState(scene_), before);
  EXPECT_TRUE(controller_.gateways().empty());

  ec2->call("CreateNatGateway", Json{{"SubnetId", first["subnet_id"]}, {"AllocationId", allocation}});
  ProgramRun again = run();
  EXPECT_EQ(again.status, 0) << again.out << again.err << logs();
  EXPECT_TRUE(testing::awsState(scene_)["nat_gateways"].empty());
}

// While the preparation's run is unfinished (a zone's subnets could not
// move onto its copy), the replace and its dry run are refused before any
// change, naming that run. Once it is finished and its clean-up deleted the
// redundant NAT gateway that lends its address to zone c, the replace
// deploys zone c's spoke gateway on that address, which the clean-up kept,
// and its revert leaves the VPC as the clean-up left it.
TEST_F(RetainEip, TheReplaceWaitsForThePreparationsRunAndDeploysOnTheAddressItsCleanupKept) {
  reset();
  scene_ = testing::buildAzScene({});
  auto& moto = testing::MotoServer::instance();
  configure(Options{"prepare_exitgate_az_affinity"});
  config_["vpc"]["eips"] = Json::array();
  writeConfig();
  moto.injectReply("ReplaceRouteTableAssociation", 403,
                   "<Response><Errors><Error><Code>UnauthorizedOperation</Code><Message>no</Message></Error>"
                   "</Errors><RequestID>r</RequestID></Response>",
                   100);
  ASSERT_EQ(run().status, 1) << logs();
  moto.clearFaults();

  config_["id"] = kAzAffinity;
  writeConfig();
  const Json unfinished = testing::awsState(scene_);
  for (const bool dry : {true, false}) {
    SCOPED_TRACE(dry ? "dry run" : "run");
    ProgramRun refused = run(dry ? std::vector<std::string>{"--dry_run"} : std::vector<std::string>{});
    EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
    EXPECT_NE(logs().find("**Error** the run of prepare_exitgate_az_affinity on " + scene_.vpc + " has not finished"),
              std::string::npos)
        << logs();
    EXPECT_EQ(testing::awsState(scene_), unfinished);
    EXPECT_TRUE(controller_.gateways().empty());
  }

  config_["id"] = "prepare_exitgate_az_affinity";
  writeConfig();
  ASSERT_EQ(run().status, 0) << logs();
  ProgramRun cleaned = run({"--cleanup"});
  ASSERT_EQ(cleaned.status, 0) << cleaned.out << cleaned.err << logs();
  const Json lender = record(2);
  ASSERT_FALSE(lender["target_spoke"].is_null()) << lender.dump();
  EXPECT_EQ(standingNatGateways().count(lender["nat_gw_id"].get<std::string>()), 0u);
  const Json afterCleanup = awsStateWithoutTags(scene_);

  config_["id"] = kAzAffinity;
  writeConfig();
  ProgramRun r = run();
  ASSERT_EQ(r.status, 0) << r.out << r.err << logs();
  bool onLent = false;
  for (const auto& [name, g] : gateways())
    if (g.public_ip == lender["eip"]) {
      onLent = true;
      EXPECT_EQ(g.subnet_cidr, lender["target_spoke"]["subnet_cidr"]) << name;
    }
  EXPECT_TRUE(onLent) << logs();
  expectRevertedTo(afterCleanup);
}

// The step counts of a last line: done (or undone) by the command, its mode's
// records (after it; a dry run's: before it) and the other modes' records
// ("<mode>: <n>; ..."). A dry run counts what its command would do, as that
// command counts.
struct StepCounts {
  int steps = -1, records = -1;
  std::string others;
};
StepCounts stepCounts(const std::string& line) {
  static const std::regex real(
      R"(: (\d+) steps? (?:un)?done in this run, (\d+) (?:left )?recorded in \S+?(?: \(([^)]*)\))?, )");
  static const std::regex dry(
      R"(: (\d+) steps? would (?:run|be undone) \((\d+) (?:already )?recorded(?:; ([^)]*))?\))");
  std::smatch m;
  if (!std::regex_search(line, m, real) && !std::regex_search(line, m, dry)) return {};
  return {std::stoi(m[1]), std::stoi(m[2]), m[3]};
}

// The preparation, then the zone-affine replace stopped by --cmdcnt, its
// rerun, and the reverts of both (the preparation's refused while the
// replace's steps stand on its records): each command's dry run, right
// before it, counts its steps, its mode's records and the other mode's as
// the command then does.
TEST_F(RetainEip, ADryRunCountsAsItsCommandBesideAnotherModesSteps) {
  reset();
  testing::AzSceneSpec az;
  az.sharedZones = {"a", "b"};
  az.publicOnlyZones = {};
  scene_ = testing::buildAzScene(az);
  configure(Options{"prepare_exitgate_az_affinity"});
  config_["vpc"]["eips"] = Json::array();
  writeConfig();
  ASSERT_EQ(run().status, 0) << logs();
  const auto asItsCommand = [&](const std::string& mode, const std::vector<std::string>& options,
                                int status) -> StepCounts {
    SCOPED_TRACE(mode + " " + joined(options, " "));
    config_["id"] = mode;
    writeConfig();
    std::vector<std::string> dryOptions = options;
    dryOptions.push_back("--dry_run");
    const ProgramRun dry = run(dryOptions);
    const ProgramRun real = run(options);
    EXPECT_EQ(dry.status, status) << dry.out << dry.err;
    EXPECT_EQ(real.status, status) << real.out << real.err;
    // A dry run closes with "dry run: nothing is changed" after its line.
    const StepCounts would = stepCounts(dry.out), did = stepCounts(testing::lastLine(real.out));
    if (would.steps < 0 || did.steps < 0) {
      ADD_FAILURE() << "no step counts: " << dry.out << real.out;
      return did;
    }
    const bool revert = std::find(options.begin(), options.end(), "--revert") != options.end();
    EXPECT_EQ(would.steps, did.steps) << dry.out << real.out;
    EXPECT_EQ(revert ? would.records - would.steps : would.records + would.steps, did.records) << dry.out << real.out;
    EXPECT_EQ(would.others, did.others) << dry.out << real.out;
    return did;
  };
  EXPECT_EQ(asItsCommand(kAzAffinity, {"--cmdcnt", "1"}, 0).others.rfind("prepare_exitgate_az_affinity: ", 0), 0u);
  EXPECT_GT(asItsCommand(kAzAffinity, {}, 0).steps, 0);
  EXPECT_EQ(asItsCommand("prepare_exitgate_az_affinity", {"--revert"}, 1).others.rfind(kAzAffinity + ": ", 0), 0u);
  EXPECT_GT(asItsCommand(kAzAffinity, {"--revert"}, 0).steps, 0);
  EXPECT_EQ(asItsCommand("prepare_exitgate_az_affinity", {"--revert"}, 0).records, 0);
}

// Where every zone with private subnets has a NAT gateway the preparation
// leaves no record for the zone-affine mode, which discovers the NAT gateways
// itself. Its full revert takes that record with it and names the
// preparation's steps that stay; the preparation's revert then leaves a
// folder on which another mode runs.
TEST_F(RetainEip, AZoneAffineRecordOfItsOwnLeavesWithItsRevertBesideThePreparationsSteps) {
  reset();
  testing::AzSceneSpec az;
  az.sharedZones = {"a", "b"};
  az.publicOnlyZones = {};
  scene_ = testing::buildAzScene(az);
  const Json original = awsStateWithoutTags(scene_);
  configure(Options{"prepare_exitgate_az_affinity"});
  config_["vpc"]["eips"] = Json::array();
  writeConfig();
  ProgramRun prepared = run();
  ASSERT_EQ(prepared.status, 0) << prepared.out << prepared.err << logs();
  ASSERT_FALSE(pathExists(folder() + "/history.json"));
  size_t preparationSteps = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder()))
    if (pathExists(entry.path().string() + "/memento.json"))
      preparationSteps += Json::parse(readFile(entry.path().string() + "/memento.json"))["mementos"].size();
  ASSERT_GT(preparationSteps, 0u);
  const Json afterPreparation = awsStateWithoutTags(scene_);

  config_["id"] = kAzAffinity;
  writeConfig();
  ProgramRun affine = run();
  ASSERT_EQ(affine.status, 0) << affine.out << affine.err << logs();
  ASSERT_EQ(Json::parse(readFile(folder() + "/history.json"))["commands"][0]["recorded_by"], kAzAffinity);
  ProgramRun back = run({"--revert"});
  ASSERT_EQ(back.status, 0) << back.out << back.err << logs();
  EXPECT_NE(testing::lastLine(back.out).find(" 0 left recorded in " + folder() +
                                             " (prepare_exitgate_az_affinity: " + std::to_string(preparationSteps) +
                                             "), S3 copy "),
            std::string::npos)
      << back.out;
  EXPECT_FALSE(pathExists(folder() + "/history.json"));
  EXPECT_EQ(awsStateWithoutTags(scene_), afterPreparation);

  config_["id"] = "prepare_exitgate_az_affinity";
  writeConfig();
  ProgramRun unprepared = run({"--revert"});
  ASSERT_EQ(unprepared.status, 0) << unprepared.out << unprepared.err << logs();
  EXPECT_NE(testing::lastLine(unprepared.out).find(" 0 left recorded in " + folder() + ", S3 copy "),
            std::string::npos)
      << unprepared.out;
  EXPECT_EQ(awsStateWithoutTags(scene_), original);

  config_["id"] = kRetain;
  writeConfig();
  ProgramRun retained = run();
  ASSERT_EQ(retained.status, 0) << retained.out << retained.err << logs();
  EXPECT_TRUE(testing::awsState(scene_)["nat_gateways"].empty());
  expectRevertedTo(original);
}

// hs_mode 1: the first two NAT gateways give way to the primary and one HA
// spoke gateway; the others keep their routes and Elastic IPs. The modes
// keep Elastic IPs and so need no free one: the region's quota is all in
// use, and nothing stops for it.
TEST_F(RetainEip, HsMode1ReplacesTheFirstTwoNatGatewaysOnly) {
  spec_ = testing::SceneSpec{{4e9, 1e9, 3e9, 2e9}};
  seed(spec_, Options{kRetain, false, false, 1});
  testing::MotoServer::instance().setEipQuota(4);
  const Json original = testing::awsStateWithoutTags(scene_);

  ProgramRun r = run();
  ASSERT_EQ(r.status, 0) << r.out << r.err << logs();
  EXPECT_EQ(gatewayIps(), (std::multiset<std::string>{record(0)["eip"], record(1)["eip"]}));
  const Json after = testing::awsStateWithoutTags(scene_);
  std::vector<std::string> kept{natName(record(2)), natName(record(3))};
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(after["nat_gateways"], Json(kept)) << after.dump(2);
  for (size_t i : {2, 3}) {
    const std::string table = "rtb-private" + std::to_string(natIndex(record(i)));
    EXPECT_EQ(after["route_tables"][table], original["route_tables"][table]) << table;
  }
  EXPECT_EQ(history(), wholeRun(2, false, true));
  // The last line names the NAT gateways the run leaves.
  std::vector<std::string> left{record(2)["nat_gw_id"], record(3)["nat_gw_id"]};
  EXPECT_NE(testing::lastLine(r.out).find("; hs_mode 1 replaces the first two records only: NAT gateway(s) " +
                                          joined(left) + " stand as they were"),
            std::string::npos)
      << r.out;

  expectRevertedTo(original);
}

// A dry run reads and logs and changes nothing: no state-changing request
// reaches either peer, and the VPC folder and its S3 mirror stay as they
// were; on a fresh VPC, on a resume after a command-count stop, and in a
// revert after a whole run.
TEST_F(RetainEip, ADryRunChangesNothing) {
  struct Case {
    std::string name;
    std::vector<std::string> before;  // the real run that comes first, if any
    std::vector<std::string> dry;
  };
  const std::vector<Case> cases = {
      {"fresh", {}, {"--dry_run"}},
      {"resume", {"--cmdcnt", "1"}, {"--dry_run"}},
      {"revert", {"--cmdcnt", "-1"}, {"--revert", "--dry_run"}},
  };
  spec_ = testing::SceneSpec{{1e9, 2e9, 3e9}};
  for (const std::string& mode : {kRetain, kAzAffinity}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(mode + " " + c.name);
      seed(spec_, Options{mode, true});
      if (!c.before.empty()) {
        ProgramRun first = run(c.before);
        ASSERT_EQ(first.status, 0) << first.out << first.err << logs();
      }
      const Json aws = testing::awsState(scene_), store = testing::storeState(scene_, root());
      const auto controllerGateways = controller_.gateways().size();
      const std::string suiteRuns = pathExists(marker()) ? readFile(marker()) : "";
      testing::MotoServer::instance().interruptAt(0, "refuse");
      controller_.interruptAt(0, "refuse");

      ProgramRun dry = run(c.dry);
      ASSERT_EQ(dry.status, 0) << dry.out << dry.err << logs();
      EXPECT_EQ(testing::MotoServer::instance().changes()["operations"], Json::array());
      EXPECT_EQ(controller_.changes()["operations"], Json::array());
      EXPECT_EQ(testing::awsState(scene_), aws);
      EXPECT_EQ(testing::storeState(scene_, root()), store);
      EXPECT_EQ(controller_.gateways().size(), controllerGateways);
      EXPECT_EQ(pathExists(marker()) ? readFile(marker()) : "", suiteRuns) << "a dry run starts no test";
    }
  }
}

// The VPC folder of a machine that never ran the mode: only its log, the
// folder lock and the per-VPC log folder a dry run opens may be there.
std::vector<std::string> recordsIn(const std::string& folder) {
  std::vector<std::string> out;
  if (!isDirectory(folder)) return out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name != "trelmark.log" && name != FOLDER_LOCK_NAME) out.push_back(entry.path().string());
  }
  return out;
}

size_t timesIn(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The folder the preview line names, or "".
std::string previewFolderIn(const std::string& out) {
  const std::string head = "dry run: previewing from the S3 copy in ";
  const size_t at = out.find(head);
  if (at == std::string::npos) return "";
  const size_t from = at + head.size();
  return out.substr(from, out.find(' ', from) - from);
}

// With the records only in S3 (another machine, a fresh folder), a dry run
// previews from the S3 copy as the real run, downloading first, would: a
// revert's dry run names the restores and counts the steps it would undo, a
// plain one finds nothing left to do; neither predicts a removal from S3,
// writes a record into the VPC folder or changes anything; the real revert
// from that fresh folder then undoes what the preview said.
TEST_F(RetainEip, ADryRunOnAFreshFolderPreviewsFromTheS3Copy) {
  spec_ = testing::SceneSpec{{1e9, 2e9, 3e9}};
  seed(spec_);
  const Json original = testing::awsStateWithoutTags(scene_);
  ASSERT_EQ(run().status, 0) << logs();
  const size_t recorded = history().size();
  ASSERT_GT(recorded, 0u);
  const std::string counts =
      std::to_string(recorded) + " steps would be undone (" + std::to_string(recorded) + " recorded)";

  // A folder that holds the records previews from itself.
  ProgramRun local = run({"--revert", "--dry_run"});
  ASSERT_EQ(local.status, 0) << local.out << local.err;
  EXPECT_EQ(previewFolderIn(local.out), "") << local.out;
  EXPECT_NE(local.out.find("dry run for " + scene_.vpc + ": " + counts), std::string::npos) << local.out;

  std::filesystem::remove_all(folder());
  const Json aws = testing::awsState(scene_), store = testing::storeState(scene_, root());
  const auto controllerGateways = testing::controllerState(controller_);
  testing::MotoServer::instance().interruptAt(0, "refuse");
  controller_.interruptAt(0, "refuse");
  struct Case {
    std::vector<std::string> args;
    std::string says;
    size_t restores;  // "- Restore NAT gateway" lines
  };
  const Case cases[] = {
      {{"--revert", "--dry_run"},
       "dry run for " + scene_.vpc + ": " + counts + "; nothing recorded, nothing sent\n",
       scene_.nats.size()},
      {{"--dry_run"}, "nothing left to do for " + scene_.vpc + ": every step is recorded\n", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    ProgramRun dry = run(c.args);
    ASSERT_EQ(dry.status, 0) << dry.out << dry.err;
    const std::string preview = previewFolderIn(dry.out);
    EXPECT_NE(preview, "") << dry.out;
    EXPECT_NE(dry.out.find(" (the folder lacks "), std::string::npos) << dry.out;
    EXPECT_NE(dry.out.find(c.says), std::string::npos) << dry.out;
    EXPECT_EQ(timesIn(dry.out, "- Restore NAT gateway "), c.restores) << dry.out;
    EXPECT_EQ(timesIn(dry.out, "  found backup " + preview + "/nat/"), c.restores) << dry.out;
    EXPECT_EQ((dry.out + dry.err).find("**Error**"), std::string::npos) << dry.out << dry.err;
    EXPECT_EQ(dry.out.find("- Remove from S3"), std::string::npos) << dry.out;
    EXPECT_NE(dry.out.find(" 0 removed (dry run: nothing sent)"), std::string::npos) << dry.out;
    EXPECT_FALSE(pathExists(preview)) << "the preview folder is removed at the end";
    EXPECT_EQ(recordsIn(folder()), std::vector<std::string>{});
    EXPECT_EQ(testing::MotoServer::instance().changes()["operations"], Json::array());
    EXPECT_EQ(controller_.changes()["operations"], Json::array());
    EXPECT_EQ(testing::awsState(scene_), aws);
    EXPECT_EQ(testing::storeState(scene_, root()), store);
    EXPECT_EQ(testing::controllerState(controller_), controllerGateways);
  }

  ProgramRun back = run({"--revert"});
  ASSERT_EQ(back.status, 0) << back.out << back.err;
  EXPECT_NE(back.out.find("revert done for " + scene_.vpc + ": " + std::to_string(recorded) +
                          " steps undone in this run, 0 left recorded"),
            std::string::npos)
      << back.out;
  EXPECT_TRUE(controller_.gateways().empty());
  EXPECT_EQ(testing::awsStateWithoutTags(scene_), original);
}

// A folder left behind by a revert made from another folder: the copy's
// serial moved on and the same file names hold other records. The dry run
// previews from the copy, as the real run, brought up to the copy first,
// would run; then the real revert says what the preview said.
TEST_F(RetainEip, ADryRunOnAFolderBehindItsS3CopyPreviewsFromTheCopy) {
  spec_ = testing::SceneSpec{{1e9, 2e9}};
  seed(spec_);
  ASSERT_EQ(run().status, 0) << logs();
  testing::TempDir aside;
  std::filesystem::copy(folder(), aside.file("vpc"), std::filesystem::copy_options::recursive);
  ProgramRun elsewhere = run({"--revert"});
  ASSERT_EQ(elsewhere.status, 0) << elsewhere.out << elsewhere.err;
  std::filesystem::remove_all(folder());
  std::filesystem::copy(aside.file("vpc"), folder(), std::filesystem::copy_options::recursive);

  const Json aws = testing::awsState(scene_), store = testing::storeState(scene_, root());
  testing::MotoServer::instance().interruptAt(0, "refuse");
  controller_.interruptAt(0, "refuse");
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--revert", "--dry_run"}, "nothing to revert for " + scene_.vpc + ": no recorded step\n"},
      {{"--dry_run"}, "dry run for " + scene_.vpc + ": "},
  };
  for (const auto& [args, says] : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    ProgramRun dry = run(args);
    ASSERT_EQ(dry.status, 0) << dry.out << dry.err;
    EXPECT_NE(previewFolderIn(dry.out), "") << dry.out;
    EXPECT_NE(dry.out.find(" (the S3 copy has serial "), std::string::npos) << dry.out;
    EXPECT_NE(dry.out.find(says), std::string::npos) << dry.out;
    EXPECT_EQ(dry.out.find("(0 already recorded)") != std::string::npos, args.size() == 1u) << dry.out;
    EXPECT_EQ(testing::MotoServer::instance().changes()["operations"], Json::array());
    EXPECT_EQ(testing::awsState(scene_), aws);
    EXPECT_EQ(testing::storeState(scene_, root()), store);
  }

  ProgramRun back = run({"--revert"});
  ASSERT_EQ(back.status, 0) << back.out << back.err;
  EXPECT_NE(back.out.find("nothing to revert for " + scene_.vpc + ": no recorded step\n"), std::string::npos)
      << back.out;
}

// A revert with nothing recorded says so and ends with status 0; a VPC id that
// EC2 does not know is named as such for a run and a revert, never as a VPC
// whose NAT gateways are gone, and no NAT gateway or route changes.
TEST_F(RetainEip, NothingToRevertAndAnUnknownVpcAreToldApart) {
  for (const std::string& mode : {kRetain, kAzAffinity, std::string("replace_exitgate_with_new_eip_and_test")}) {
    SCOPED_TRACE(mode);
    seed(testing::SceneSpec{{1e9, 2e9}}, Options{mode});
    const Json aws = testing::awsState(scene_);
    ProgramRun nothing = run({"--revert"});
    ASSERT_EQ(nothing.status, 0) << nothing.out << nothing.err << logs();
    EXPECT_NE(nothing.out.find("nothing to revert for " + scene_.vpc + ": no recorded step\n"), std::string::npos)
        << nothing.out;

    testing::expectUnknownVpcForRunAndRevert([&](std::vector<std::string> extra) { return run(std::move(extra)); },
                                             yaml_);
    EXPECT_EQ(testing::awsState(scene_), aws);
  }
}

// Two VPCs with one address plan and one spoke gateway name: every mode that
// deploys refuses the second VPC's run before any change, naming the name,
// the VPC that holds it and the key to change; neither that run nor its
// revert changes the first VPC's gateways, and a revert whose records name a
// gateway that now stands in another VPC leaves it and says so.
TEST_F(RetainEip, AnotherVpcsSpokeGatewayOfTheSameNameIsAClashNeverTakenNorChanged) {
  const std::string kNewEip = "replace_exitgate_with_new_eip";
  struct Case {
    std::string mode;
    int hs_mode;
    int revertStatus;  // the mode's revert with nothing of its own to undo
  };
  const Case cases[] = {
      {kRetain, 2, 0}, {kAzAffinity, 2, 0}, {"replace_exitgate_with_new_eip_and_test", 2, 0},
      {kNewEip, 2, 1}, {kNewEip, 0, 1},  // the classic spoke gateway with its HA gateway
  };
  spec_ = testing::SceneSpec{{3e9, 1e9}};
  seed(spec_);
  testing::SceneSpec otherSpec = spec_;
  otherSpec.label = "b-";
  otherSpec.createBucket = false;
  const testing::Scene b = testing::buildScene(otherSpec);
  ProgramRun first = run();
  ASSERT_EQ(first.status, 0) << first.out << first.err << logs();
  // Names, addresses, SNAT, sizes and HA set of the first VPC's gateways.
  const auto gatewaysOfA = [&] {
    Json out = Json::array();
    for (const auto& g : controller_.gateways()) out.push_back(g.toJson());
    return out;
  };
  const Json aGateways = gatewaysOfA();
  ASSERT_EQ(aGateways.size(), 2u);
  const Json bState = testing::awsState(b);

  const auto runB = [&](const std::string& mode, int hs_mode, std::vector<std::string> extra) {
    Json config = testing::withController(testing::sceneConfig(b, root(), mode, hs_mode), controller_);
    config["vpc"]["spoke_gw_size"] = nullptr;
    config["vpc"]["spoke_gw_tag"] = "team,net";
    config["test"] = config_["test"];
    std::vector<std::string> args{"--yaml_file", testing::writeConfig(root() + "/b.yaml", config),
                                  "--span_rating_table", root() + "/span.yaml"};
    args.insert(args.end(), extra.begin(), extra.end());
    return testing::runProgram(testing::kTrelmarkBinary, args, root(), env());
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode + ", hs_mode " + std::to_string(c.hs_mode));
    // A revert with nothing to undo may upload the folder: the state before each run.
    const Json store = testing::storeState({scene_, b}, root());
    ProgramRun r = runB(c.mode, c.hs_mode, {});
    EXPECT_EQ(r.status, 1) << r.out << r.err << logs();
    EXPECT_NE(r.err.find("**Error** spoke gateway spoke stands in " + scene_.vpc + ", not in " + b.vpc +
                         ": set vpc.spoke_gw_name to a name that no other VPC's gateway has"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(testing::storeState({scene_, b}, root()), store) << "no backup, record or upload";
    EXPECT_EQ(testing::awsState(b), bState) << "no tag, no route or NAT gateway change";
    EXPECT_EQ(gatewaysOfA(), aGateways);

    ProgramRun back = runB(c.mode, c.hs_mode, {"--revert"});
    EXPECT_EQ(back.status, c.revertStatus) << back.out << back.err << logs();
    if (c.revertStatus != 0) {
      EXPECT_NE(back.err.find("spoke gateway spoke stands in " + scene_.vpc + ", not in " + b.vpc + ": left as it is"),
                std::string::npos)
          << back.err;
    }
    EXPECT_EQ(testing::awsState(b), bState);
    EXPECT_EQ(gatewaysOfA(), aGateways);
  }

  // Records that name the first VPC's gateways (the primary's creation and
  // its SNAT) in the second VPC's folder: its revert undoes neither, drops
  // them with a line each, and ends with status 1 naming the gateway.
  const std::string folderB = testing::sceneVpcFolder(b, root());
  testing::recordSpokeWithSnat(folderB, kRetain, scene_.nats[0].ip);
  ProgramRun back = runB(kRetain, 2, {"--revert"});
  EXPECT_EQ(back.status, 1) << back.out << back.err << logs();
  for (const char* undo : {"disabling SNAT on spoke", "deleting spoke gateway spoke"}) {
    EXPECT_NE(back.err.find("spoke gateway spoke stands in " + scene_.vpc + ", not in " + b.vpc +
                            ": left as it is, not " + undo),
              std::string::npos)
        << back.err;
  }
  EXPECT_NE(back.err.find("the revert left spoke gateways that stand in other VPCs as they are: ['spoke']"),
            std::string::npos)
      << back.err;
  EXPECT_EQ(gatewaysOfA(), aGateways);
  EXPECT_EQ(MementoHistory::sizeIn(folderB), 0u);
}

// The replace modes share one scaffold: a rerun after a finished run and a
// second revert say there is nothing to do and end with status 0, and every
// run and revert ends with one line counting the steps and naming the folder
// and its S3 copy.
TEST_F(RetainEip, EveryReplaceModeSaysWhatItDidAndWhenNothingIsLeft) {
  const std::string kNewEipAndTest = "replace_exitgate_with_new_eip_and_test";
  struct Step {
    std::vector<std::string> args;
    std::string line;  // after "<operation> done for <vpc>: "
    bool nothing;      // the nothing-to-do line of the operation
  };
  for (const std::string& mode : {kRetain, kAzAffinity, kNewEipAndTest}) {
    SCOPED_TRACE(mode);
    seed(testing::SceneSpec{{1e9, 2e9}}, Options{mode});
    const std::string where =
        " in " + folder() + ", S3 copy s3://" + scene_.bucket + "/exitgate-backup/" + scene_.account + "/" + scene_.vpc;
    ASSERT_EQ(run().status, 0) << logs();
    const std::string n = std::to_string(history().size());
    // A full revert names the tables that keep the tag the run put on them.
    std::vector<std::string> tagged;
    const Json byTag = Json::array({{{"Name", "vpc-id"}, {"Values", {scene_.vpc}}},
                                    {{"Name", "tag-key"}, {"Values", {"Quillvane-Created-Resource"}}}});
    for (const auto& t :
         testing::sceneClient(scene_, "ec2")->paginate("DescribeRouteTables", {{"Filters", byTag}}, "RouteTables"))
      tagged.push_back(t["RouteTableId"]);
    ASSERT_EQ(tagged.size(), 2u);
    const Step steps[] = {
        {{}, "run done for " + scene_.vpc + ": 0 steps done in this run, " + n + " recorded" + where, true},
        {{"--revert"},
         "revert done for " + scene_.vpc + ": " + n + " steps undone in this run, 0 left recorded" + where +
             "; route tables " + tagged[0] + ", " + tagged[1] + " keep the tag Quillvane-Created-Resource that the "
             "run put on them",
         false},
        {{"--revert"}, "revert done for " + scene_.vpc + ": 0 steps undone in this run, 0 left recorded" + where, true},
    };
    for (const auto& step : steps) {
      SCOPED_TRACE(::testing::PrintToString(step.args));
      ProgramRun r = run(step.args);
      ASSERT_EQ(r.status, 0) << r.out << r.err << logs();
      EXPECT_NE(r.out.find(step.line + "\n"), std::string::npos) << r.out;
      const std::string nothing = step.args.empty()
                                      ? "nothing left to do for " + scene_.vpc + ": every step is recorded\n"
                                      : "nothing to revert for " + scene_.vpc + ": no recorded step\n";
      EXPECT_EQ(r.out.find(nothing) != std::string::npos, step.nothing) << r.out;
    }
    EXPECT_TRUE(controller_.gateways().empty());
  }
}

// A restore that fails in a revert ends it with status 1 after its error
// line, and the folder reaches the S3 copy as the restores before it left
// it: a revert from the copy goes on from there.
TEST_F(RetainEip, AFailedRestoreInARevertUploadsTheFolderAndEndsWithStatus1) {
  seed(testing::SceneSpec{{1e9, 2e9}});
  ASSERT_EQ(run().status, 0) << logs();
  const size_t recorded = history().size();
  controller_.fault("delete_multicloud_gateway", "refuse", "refused", 1);
  const auto mark = logMark();
  ProgramRun refused = run({"--revert"});
  EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
  const std::string logged = logsSince(mark);
  EXPECT_NE(logged.find("  **Error** "), std::string::npos) << logged;
  EXPECT_NE(logged.find("revert failed for " + scene_.vpc + ": "), std::string::npos) << logged;
  const auto left = history();
  ASSERT_FALSE(left.empty());
  ASSERT_LT(left.size(), recorded);

  const Json store = testing::storeState(scene_, root());
  const std::string local = store["folder"].value("memento.json", "");
  std::string mirrored;
  for (const auto& [key, content] : store["s3"].items())
    if (key.size() > 13 && key.substr(key.size() - 13) == "/memento.json" && key.find("/rt/") == std::string::npos)
      mirrored = content;
  EXPECT_FALSE(local.empty());
  EXPECT_EQ(mirrored, local);
}

// A revert killed half-way, at any change of either peer (the change made,
// its reply held), finishes on the next revert: the NAT gateways are back on
// their Elastic IPs with their routes, no spoke gateway stays, and neither a
// snapshot folder nor an alert is left.
TEST_F(RetainEip, ARevertKilledHalfWayFinishesOnTheNextRevert) {
  spec_ = testing::SceneSpec{{1e9, 2e9}};
  Json original;
  auto runWhole = [&] {
    seed(spec_);
    original = testing::awsStateWithoutTags(scene_);
    ProgramRun r = run();
    ASSERT_EQ(r.status, 0) << r.out << r.err << logs();
  };
  struct Peer {
    std::string name;
    std::function<void(int, const std::string&)> interruptAt;
    std::function<Json()> changes;
    std::function<void()> release;
  };
  auto& moto = testing::MotoServer::instance();
  const std::vector<Peer> peers = {
      {"AWS", [&](int k, const std::string& kind) { moto.interruptAt(k, kind); }, [&] { return moto.changes(); },
       [&] { moto.releaseInterruption(); }},
      {"controller", [&](int k, const std::string& kind) { controller_.interruptAt(k, kind); },
       [&] { return controller_.changes(); }, [&] { controller_.releaseInterruption(); }},
  };
  // The revert's changes, counted on an uninterrupted one.
  runWhole();
  for (const auto& p : peers) p.interruptAt(0, "refuse");
  ASSERT_EQ(run({"--revert"}).status, 0) << logs();
  std::vector<std::vector<std::string>> operations;
  for (const auto& p : peers) operations.push_back(p.changes()["operations"].get<std::vector<std::string>>());
  ASSERT_FALSE(operations[0].empty());
  ASSERT_FALSE(operations[1].empty());

  const std::vector<std::string> revertArgs{"--yaml_file", yaml_, "--revert"};
  for (size_t peer = 0; peer < peers.size(); ++peer) {
    for (size_t k = 1; k <= operations[peer].size(); ++k) {
      // The uploads come after the last restore.
      if (operations[peer][k - 1] == "PutObject") continue;
      SCOPED_TRACE(peers[peer].name + " change " + std::to_string(k) + " (" + operations[peer][k - 1] + ")");
      runWhole();
      for (const auto& p : peers) p.interruptAt(0, "refuse");
      peers[peer].interruptAt(static_cast<int>(k), "hang");
      const pid_t pid = testing::startProgram(testing::kTrelmarkBinary, revertArgs, root(), env());
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (!peers[peer].changes()["hanging"].get<bool>() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      EXPECT_TRUE(peers[peer].changes()["hanging"].get<bool>()) << "the change never came";
      ::kill(pid, SIGKILL);
      testing::finishProgram(pid, root());
      peers[peer].release();
      for (const auto& p : peers) p.interruptAt(0, "refuse");

      expectRevertedTo(original);
    }
  }
}

// Ctrl-C or SIGTERM while the first NAT gateway is being deleted (the peer
// keeps it "deleting" for seconds, and its Elastic IP with it): the run stops
// with the signal's status and the "interrupted" line last, undoes nothing,
// and the S3 copy holds the folder's records with the deletion pending. The
// rerun waits for "deleted" before the primary spoke gateway goes on that
// Elastic IP and ends as an uninterrupted run; a revert right after the
// interrupt waits the same way before a NAT gateway comes back on it.
TEST_F(RetainEip, ASignalStopsTheRunAtAStepBoundaryAndTheNextRunWaitsForTheDeletion) {
  spec_ = testing::SceneSpec{{3e9, 1e9}};
  seed(spec_);
  ASSERT_EQ(run().status, 0) << logs();
  const Json uninterrupted = {{"aws", testing::awsState(scene_)},
                              {"store", testing::storeState(scene_, root())},
                              {"gateways", testing::controllerState(controller_)}};

  struct Case {
    int signal;
    int status;
    bool revert;
  };
  for (const Case& c : {Case{SIGINT, 130, false}, Case{SIGTERM, 143, false}, Case{SIGINT, 130, true}}) {
    SCOPED_TRACE(std::string(strsignal(c.signal)) + (c.revert ? ", then a revert" : ", then a rerun"));
    seed(spec_);
    const Json original = testing::awsStateWithoutTags(scene_);
    testing::MotoServer::instance().setNatLinger(6);
    auto environment = env();
    environment["TRELMARK_AWS_WAITER_DELAY"] = "0.2";
    environment["TRELMARK_WAIT_PROGRESS_INTERVAL"] = "0.2";
    const std::vector<std::string> args{"--yaml_file", yaml_, "--span_rating_table", root() + "/span.yaml"};
    const auto waitFor = [](const std::function<bool()>& seen) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (!seen() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      return seen();
    };

    pid_t pid = testing::startProgram(testing::kTrelmarkBinary, args, root(), environment);
    EXPECT_TRUE(waitFor([&] { return testing::mainLogOf(root()).find(" to be deleted\n") != std::string::npos; }))
        << logs();
    ::kill(pid, c.signal);
    ProgramRun r = testing::finishProgram(pid, root());
    ASSERT_EQ(r.status, c.status) << r.out << r.err << logs();
    const std::string first = firstRecord()["nat_gw_id"];
    const std::string last = "interrupted: " + scene_.vpc + " at step deleting NAT gateway " + first + " (" +
                             firstRecord()["eip"].get<std::string>() + ") in " +
                             firstRecord()["subnet_id"].get<std::string>() + " (named in " + folder() +
                             "/pending_step.json); rerun to go on, or --revert\n";
    ASSERT_GE(r.out.size(), last.size());
    EXPECT_EQ(r.out.substr(r.out.size() - last.size()), last) << r.out;
    EXPECT_NE(r.out.find("stopped waiting for " + first + " to be deleted"), std::string::npos) << r.out;
    // Nothing undone: the NAT gateway is not re-created, the deletion stays pending.
    EXPECT_EQ(testing::awsState(scene_)["nat_gateways"].size(), 1u);
    EXPECT_EQ(Json::parse(readFile(folder() + "/pending_step.json")).value("kind", ""), "ExitGateDeleteMemento");
    const Json store = testing::storeState(scene_, root());
    for (const std::string file : {"memento.json", "pending_step.json", "history.json"}) {
      std::string mirrored;
      for (const auto& [key, content] : store["s3"].items())
        if (key.size() > file.size() && key.substr(key.size() - file.size() - 1) == "/" + file &&
            key.find("/rt/") == std::string::npos)
          mirrored = content;
      EXPECT_EQ(mirrored, store["folder"].value(file, "")) << file;
    }

    // The deletion left pending ends once the next command is seen still
    // waiting for it (it polled and found it deleting).
    const std::string waiting = "still waiting for " + first + " to be deleted";
    const auto endLingers = [] { testing::MotoServer::instance().endNatLingers(); };
    if (c.revert) {
      ProgramRun back = testing::runProgramSaying(testing::kTrelmarkBinary, {"--yaml_file", yaml_, "--revert"}, root(),
                                                  environment, waiting, endLingers);
      ASSERT_EQ(back.status, 0) << back.out << back.err << logs();
      EXPECT_NE(back.out.find("NAT gateway " + first + " in "), std::string::npos) << back.out;
      EXPECT_EQ(testing::awsStateWithoutTags(scene_), original);
      EXPECT_TRUE(controller_.gateways().empty());
      continue;
    }
    // The deleting NAT gateway's state when the controller is first asked
    // to create a gateway.
    pid = testing::startProgram(testing::kTrelmarkBinary, args, root(), environment);
    EXPECT_TRUE(waitFor([&] { return readFile(root() + "/.stdout").find(waiting) != std::string::npos; }));
    endLingers();
    const auto created = [&] {
      const auto actions = controller_.actions();
      return std::any_of(actions.begin(), actions.end(),
                         [](const std::string& a) { return a.rfind("create_", 0) == 0; });
    };
    EXPECT_TRUE(waitFor(created));
    const Json described = testing::sceneClient(scene_, "ec2")
                               ->call("DescribeNatGateways", Json{{"NatGatewayIds", Json::array({first})}})
                               .at("NatGateways");
    ProgramRun again = testing::finishProgram(pid, root());
    ASSERT_EQ(again.status, 0) << again.out << again.err << logs();
    ASSERT_EQ(described.size(), 1u);
    EXPECT_EQ(described[0].value("State", ""), "deleted") << "the spoke gateway went on an address still held";
    EXPECT_NE(again.out.find("NAT gateway " + first + " in "), std::string::npos) << again.out;
    EXPECT_NE(again.out.find("done waiting for " + first + " to be deleted"), std::string::npos) << again.out;
    EXPECT_EQ((Json{{"aws", testing::awsState(scene_)},
                    {"store", testing::storeState(scene_, root())},
                    {"gateways", testing::controllerState(controller_)}}),
              uninterrupted);
  }
}

// A revert stopped at its first route move (the move refused, or Ctrl-C
// while EC2 holds it): SNAT is still on on the primary, which carries every
// table not yet back on its NAT gateway, and the last line names each table
// left on a NAT gateway that does not stand. The next revert ends it.
TEST_F(RetainEip, ARevertStoppedAtARouteMoveLeavesSnatOnAndNamesTheTablesLeftOnNothing) {
  spec_ = testing::SceneSpec{{2e9, 5e9, 1e9}};
  struct Case {
    bool signal;
    int status;
    std::string lastLine;
  };
  for (const Case& c : {Case{false, 1, "revert failed for "}, Case{true, 130, "interrupted: revert of "}}) {
    SCOPED_TRACE(c.lastLine);
    seed(spec_);
    const Json original = testing::awsStateWithoutTags(scene_);
    ASSERT_EQ(run().status, 0) << logs();
    auto& moto = testing::MotoServer::instance();
    ProgramRun r;
    if (c.signal) {
      moto.injectFault("ReplaceRoute", "hang");
      const size_t before = moto.requests("ReplaceRoute").size();
      const pid_t pid = testing::startProgram(testing::kTrelmarkBinary, {"--yaml_file", yaml_, "--revert"}, root(),
                                              env());
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (moto.requests("ReplaceRoute").size() == before && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ::kill(pid, SIGINT);
      r = testing::finishProgram(pid, root());
    } else {
      moto.injectReply(
          "ReplaceRoute", 400,
          "<Response><Errors><Error><Code>UnauthorizedOperation</Code><Message>no</Message></Error></Errors>"
          "</Response>");
      r = run({"--revert"});
    }
    ASSERT_EQ(r.status, c.status) << r.out << r.err << logs();
    EXPECT_TRUE(gateways()["spoke"].snat) << r.out;
    // The tables on a NAT gateway that is not available, from one look.
    const auto ec2 = testing::sceneClient(scene_, "ec2");
    std::set<std::string> available, onNothing;
    for (const auto& g : ec2->paginate("DescribeNatGateways", Json::object(), "NatGateways"))
      if (g.value("State", "") == "available") available.insert(g.value("NatGatewayId", ""));
    const Json vpc = Json::array({Json{{"Name", "vpc-id"}, {"Values", Json::array({scene_.vpc})}}});
    for (const auto& t : ec2->paginate("DescribeRouteTables", Json{{"Filters", vpc}}, "RouteTables"))
      for (const auto& route : t.value("Routes", Json::array()))
        if (route.value("NatGatewayId", Json()).is_string() && !available.count(route["NatGatewayId"]))
          onNothing.insert(t.value("RouteTableId", ""));
    EXPECT_FALSE(onNothing.empty());
    const std::string last = testing::lastLine(r.out);
    EXPECT_EQ(last.rfind(c.lastLine + scene_.vpc, 0), 0u) << r.out;
    // Each of them, and no other.
    std::set<std::string> named;
    for (size_t at = last.find("route table "); at != std::string::npos; at = last.find("route table ", at + 1)) {
      const size_t id = at + std::strlen("route table ");
      named.insert(last.substr(id, last.find(' ', id) - id));
    }
    EXPECT_EQ(named, onNothing) << r.out << r.err;
    expectRevertedTo(original);
  }
}

// A virtual second record has no NAT gateway to take the first one's
// routes: the move logs its error line, moves nothing and is recorded, the
// first NAT gateway still goes, and the revert puts its routes back.
TEST_F(RetainEip, AVirtualSecondRecordTakesNoRoutesAndTheRevertStillPutsThemBack) {
  spec_ = testing::SceneSpec{{1e9, 2e9}};
  seed(spec_, Options{kAzAffinity});
  const std::string virtualSubnet = publicSubnet("10.20.6.0/24"), virtualIp = spareIp();
  prepare(Json::array({realRecord(0, "t3.small", "c5.large"),
                       virtualRecord("nat-virtual-1", virtualSubnet, "10.20.6.0/24", virtualIp, "t3.small", "t3.small"),
                       realRecord(1, "t3.small", "t3.small")}));
  const Json original = testing::awsStateWithoutTags(scene_);
  // "<destination> -> <target>" of each route of a table.
  auto targets = [](const Json& state, const std::string& table) {
    std::vector<std::string> out;
    for (const auto& route : state["route_tables"][table]["routes"]) {
      const std::string text = route;
      out.push_back(text.substr(0, text.find(' ', text.find("-> ") + 3)));
    }
    return out;
  };

  ProgramRun r = run();
  ASSERT_EQ(r.status, 0) << r.out << r.err << logs();
  EXPECT_NE(logs().find("**Error** move traffic from " + scene_.nats[0].id + " failed --- no EXITGATE found in " +
                        virtualSubnet + " with " + virtualIp),
            std::string::npos)
      << logs();
  EXPECT_EQ(targets(testing::awsState(scene_), "rtb-private0"), targets(original, "rtb-private0"))
      << "the first NAT gateway's routes moved nowhere";
  EXPECT_EQ(history(), wholeRun(3, true, true));
  auto ips = natIps();
  ips.insert(virtualIp);
  EXPECT_EQ(gatewayIps(), ips);

  expectRevertedTo(original);
}

// A failed step's undo re-creates the first NAT gateway (a new id) and cannot
// move all its routes back onto it; a rerun must not delete that gateway while
// a route uses it: it takes that gateway as the run's, moves its routes off it
// again before it deletes it, and ends as an uninterrupted run does.
TEST_F(RetainEip, ARerunNeverDeletesAReCreatedNatGatewayThatStillCarriesRoutes) {
  spec_ = testing::SceneSpec{{1e9, 2e9}};
  seed(spec_);
  ASSERT_EQ(run().status, 0) << logs();
  const Json uninterrupted = testing::awsStateWithoutTags(scene_);

  // Where the undo's first move back of a route falls among the run's changes.
  auto& moto = testing::MotoServer::instance();
  seed(spec_);
  controller_.fault("enable_snat", "refuse", "refused", 1);
  moto.interruptAt(0, "refuse");
  ASSERT_EQ(run().status, 1) << logs();
  const Json operations = moto.changes()["operations"];
  int at = 0;
  bool recreated = false;
  for (size_t i = 0; i < operations.size() && at == 0; ++i) {
    recreated = recreated || operations[i] == "CreateNatGateway";
    if (recreated && operations[i] == "ReplaceRoute") at = static_cast<int>(i) + 1;
  }
  ASSERT_GT(at, 0) << operations.dump();

  seed(spec_);
  controller_.fault("enable_snat", "refuse", "refused", 1);
  moto.interruptAt(at, "refuse");
  ASSERT_EQ(run().status, 1) << logs();
  const std::string first = natName(record(0)), second = natName(record(1));
  ASSERT_EQ(testing::awsState(scene_)["nat_gateways"], Json::array({first, second}));
  // Some routes of the first NAT gateway's table are on its new id, others still on the second.
  const Json split = testing::awsState(scene_);
  std::set<std::string> targets;
  for (const std::string route : split["route_tables"]["rtb-private0"]["routes"]) {
    const size_t from = route.find("-> ") + 3;
    targets.insert(route.substr(from, route.find(' ', from) - from));
  }
  ASSERT_EQ(targets, (std::set<std::string>{"local", first, second})) << split.dump(1);

  moto.interruptAt(0, "refuse");
  ProgramRun again = run();
  ASSERT_EQ(again.status, 0) << again.out << again.err << logs();
  const std::string rerunLog = again.out + again.err;
  const size_t takenOver = rerunLog.find(
      "(re-created since, by an undo stopped while it moved routes back onto it, or by hand): the run moves its "
      "routes off again and takes it as the one it deletes");
  EXPECT_NE(takenOver, std::string::npos) << rerunLog;
  EXPECT_LT(takenOver, rerunLog.find("- Delete NAT gateway ")) << rerunLog;
  EXPECT_EQ(rerunLog.find("**Error**"), std::string::npos) << rerunLog;
  EXPECT_EQ(testing::awsStateWithoutTags(scene_), uninterrupted);
  EXPECT_EQ(gatewayIps(), natIps());
  EXPECT_EQ(history(), wholeRun(2, false, true));
}

// The usual mistakes end a run with status 1 and say why on standard error,
// so that a run whose output goes to a file still shows it; none of it is on
// standard output alone. AWS and the controller are left as they were.
TEST_F(RetainEip, TheUsualMistakesAreReportedOnStandardError) {
  const std::string unknownVpc = testing::uniqueVpcId();
  struct Case {
    std::string what, error;
    std::function<void(Json& config, std::map<std::string, std::string>& env)> arrange;
  };
  const std::vector<Case> cases = {
      {"an unknown VPC", "**Error** VPC " + unknownVpc + " not found in account 123456789012, region us-east-1",
       [&](Json& config, auto&) { config["vpc"]["vpc_id"] = unknownVpc; }},
      {"a bucket that does not exist", "**Error** the S3 bucket no-such-bucket (backup.s3_bucket) does not exist",
       [](Json& config, auto&) { config["backup"]["s3_bucket"] = "no-such-bucket"; }},
      {"a wrong controller password", "**Error** controller login to ",
       [](Json&, auto& env) { env["TRELMARK_TEST_CONTROLLER_PASSWORD"] = "not-the-password"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    seed(spec_);
    const Json original = testing::awsStateWithoutTags(scene_);
    auto environment = env();
    c.arrange(config_, environment);
    writeConfig();
    ProgramRun r =
        testing::runProgram(testing::kTrelmarkBinary,
                            {"--yaml_file", yaml_, "--span_rating_table", root() + "/span.yaml"}, root(), environment);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("Error"), std::string::npos) << r.out;
    EXPECT_NE(logs().find(c.error), std::string::npos) << "the log keeps it";
    EXPECT_EQ(testing::awsStateWithoutTags(scene_), original);
    EXPECT_TRUE(controller_.gateways().empty());
  }
}

}  // namespace
}  // namespace trelmark
