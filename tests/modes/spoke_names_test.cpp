// Which spoke gateway of its names a replace mode takes for its own, through
// the built trelmark program against the AWS test peer and the test
// controller: only one its folder's records show it created. A gateway of
// the name in the same VPC that they do not show stops the run before any
// change, and a revert sends nothing for a gateway it did not find in its
// VPC and fails while gateways of its names still stand there.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "modes/replace_mode_fixture.h"

namespace trelmark {
namespace {

using testing::EmuGateway;
using testing::ProgramRun;

const std::string kNewEip = "replace_exitgate_with_new_eip";
const std::string kStepModes[] = {"replace_exitgate_retain_eip_no_tmp_exitgate", "replace_exitgate_with_az_affinity",
                                  "replace_exitgate_with_new_eip_and_test"};
using Options = testing::ReplaceModeOptions;

class SpokeNames : public testing::ReplaceModeTest {
 protected:
  SpokeNames() : ReplaceModeTest(kNewEip) {}

  Json gatewaysJson() const {
    Json out = Json::array();
    for (const auto& g : controller_.gateways()) out.push_back(g.toJson());
    return out;
  }
  // The controller requests since `from` that change something: every
  // action but the look-ups, the log-in and the access account's set-up.
  std::vector<std::string> changesSince(size_t from) const {
    const auto actions = controller_.actions();
    std::vector<std::string> out;
    for (size_t i = from; i < actions.size(); ++i) {
      const std::string& a = actions[i];
      if (a.rfind("get_", 0) == 0 || a.rfind("list_", 0) == 0 || a == "login" || a == "setup_account_profile")
        continue;
      out.push_back(a);
    }
    return out;
  }
  // Every request since `from` that names the gateway in one of its fields.
  std::vector<std::string> requestsNaming(size_t from, const std::string& gw) const {
    const auto requests = controller_.requests();
    std::vector<std::string> out;
    for (size_t i = from; i < requests.size(); ++i) {
      const auto& r = requests[i];
      for (const char* key : {"gw_name", "gateway_name", "primary_gw_name"})
        if (r.field(key) == gw) out.push_back(r.action());
    }
    return out;
  }
  // Every request since `from` that names the gateway and is no look-up.
  std::vector<std::string> changesNaming(size_t from, const std::string& gw) const {
    std::vector<std::string> out;
    for (const auto& a : requestsNaming(from, gw))
      if (a.rfind("get_", 0) != 0 && a.rfind("list_", 0) != 0) out.push_back(a);
    return out;
  }
  static EmuGateway gateway(const std::string& name, const std::string& vpc, const std::string& cidr,
                            const std::string& primary = "", const std::string& kind = "hs") {
    EmuGateway g;
    g.name = name;
    g.primary = primary;
    g.kind = kind;
    g.account_name = "acct";
    g.vpc_id = vpc;
    g.subnet_cidr = cidr;
    return g;
  }
  // A step-recording mode's run is refused before any change for the spoke
  // gateway that stands in this VPC: the clash line, status 1, no change on
  // AWS, the controller or in the folder and its S3 copy.
  void expectRefusedForTheSpokeOfThisVpc(const std::string& mode) {
    SCOPED_TRACE(mode);
    configure(Options{mode});
    const Json aws = testing::awsState(scene_);
    const Json gws = gatewaysJson();
    // A killed run's S3 lock is taken over and goes: no record.
    const auto records = [&] {
      Json store = testing::storeState(scene_, root());
      Json kept = Json::object();
      const Json s3 = store.value("s3", Json::object());
      for (const auto& [key, value] : s3.items())
        if (!key.ends_with("/.run.lock")) kept[key] = value;
      store["s3"] = kept;
      return store;
    };
    const Json store = records();
    const size_t asked = controller_.actions().size();
    ProgramRun r = run();
    EXPECT_EQ(r.status, 1) << r.out << r.err << logs();
    EXPECT_NE(r.err.find("**Error** spoke gateway spoke stands in " + scene_.vpc +
                         " already, and no record of this mode in its folder shows it created it: set "
                         "vpc.spoke_gw_name to a name that no gateway has"),
              std::string::npos)
        << r.err;
    EXPECT_NE(testing::lastLine(r.out).find("run failed for " + scene_.vpc), std::string::npos) << r.out;
    EXPECT_EQ(testing::awsState(scene_), aws) << "no tag, no route or NAT gateway change";
    EXPECT_EQ(gatewaysJson(), gws);
    EXPECT_EQ(records(), store) << "no backup, record or upload";
    EXPECT_EQ(changesSince(asked), std::vector<std::string>{});
  }
};

// After replace_exitgate_with_new_eip (which keeps no step history) deployed
// its spoke set, a step-recording mode on the same VPC, folder and name
// never takes that set over; the first mode's revert still removes it.
TEST_F(SpokeNames, AnotherModesSpokeSetInThisVpcIsAClashAndItsOwnRevertStillRemovesIt) {
  seed(testing::SceneSpec{{3e9, 1e9}}, Options{kNewEip});
  const Json original = testing::awsStateWithoutTags(scene_);
  ProgramRun first = run();
  ASSERT_EQ(first.status, 0) << first.out << first.err << logs();
  ASSERT_EQ(gateways().count("spoke"), 1u);
  for (const std::string& mode : kStepModes) expectRefusedForTheSpokeOfThisVpc(mode);

  configure(Options{kNewEip});
  ProgramRun back = run({"--revert"});
  ASSERT_EQ(back.status, 0) << back.out << back.err << logs();
  EXPECT_TRUE(controller_.gateways().empty()) << gatewaysJson().dump();
  EXPECT_EQ(testing::awsStateWithoutTags(scene_), original);
}

// A spoke gateway deployed by hand in this VPC under the configured name,
// alone or with an HA gateway: no step-recording mode takes it.
TEST_F(SpokeNames, AHandDeployedGatewayOfTheNameInThisVpcIsAClash) {
  for (const bool withHa : {false, true}) {
    SCOPED_TRACE(withHa ? "with an HA gateway" : "alone");
    seed(testing::SceneSpec{{3e9, 1e9}});
    std::vector<EmuGateway> hand{gateway("spoke", scene_.vpc, "10.20.0.0/24")};
    if (withHa) hand.push_back(gateway("spoke-hagw", scene_.vpc, "10.20.1.0/24", "spoke"));
    controller_.addGateways(hand);
    for (const std::string& mode : kStepModes) expectRefusedForTheSpokeOfThisVpc(mode);
  }
}

// The retain-EIP run killed right before or right after its request for the
// primary spoke gateway on the first NAT gateway's Elastic IP: the pending
// step names that address. A gateway of the name then deployed by hand in
// that subnet on another address is no gateway of the run: the rerun is
// refused before any change, and neither it nor the revert sends a request
// that acts on it. Without one, the rerun ends as an uninterrupted run, the
// primary on the Elastic IP.
TEST_F(SpokeNames, AGatewayOfTheNameOnAnotherAddressIsNoCreationAKilledRunLeft) {
  const std::string mode = kStepModes[0];
  struct Case {
    const char* name;
    bool carriedOut, handMade;
  };
  const Case cases[] = {{"killed before the request", false, true},
                        {"killed after the request", true, true},
                        {"killed after the request, no gateway by hand", true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    seed(testing::SceneSpec{{3e9, 1e9}}, Options{mode});
    const std::string create = "create_multicloud_primary_gateway";
    if (c.carriedOut)
      controller_.slow(create, 60, 1);
    else
      controller_.fault(create, "hang", "", 1);
    const pid_t pid = testing::startProgram(
        testing::kTrelmarkBinary, {"--yaml_file", yaml_, "--span_rating_table", root() + "/span.yaml"}, root(), env());
    const auto reached = [&] {
      if (c.carriedOut) return gateways().count("spoke") == 1;
      const auto actions = controller_.actions();
      return std::find(actions.begin(), actions.end(), create) != actions.end();
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!reached() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(reached()) << logs();
    ::kill(pid, SIGKILL);
    testing::finishProgram(pid, root());

    const Json pending = Json::parse(readFile(folder() + "/pending_step.json"));
    ASSERT_EQ(pending.value("kind", ""), HsSpokeCreatePendingMemento::KIND) << pending.dump();
    const std::string cidr = pending["attributes"].value("subnet_cidr", "");
    const std::string eip = pending["attributes"].value("eip", "");
    EXPECT_EQ(eip, firstRecord().value("eip", "")) << "the pending creation names the address it asks for";
    if (!c.handMade) {
      ProgramRun rerun = run();
      EXPECT_EQ(rerun.status, 0) << rerun.out << rerun.err << logs();
      EXPECT_EQ(gateways()["spoke"].public_ip, eip);
      continue;
    }
    // Whatever the run made is gone (its address free again) and a gateway
    // of the name stands in its subnet on another address.
    if (c.carriedOut) testing::MotoServer::instance().releaseAddress(gateways()["spoke"].public_ip);
    controller_.addGateways({gateway("spoke", scene_.vpc, cidr)});
    const EmuGateway hand = gateways()["spoke"];
    ASSERT_NE(hand.public_ip, eip);
    const size_t asked = controller_.requests().size();
    expectRefusedForTheSpokeOfThisVpc(mode);

    ProgramRun back = run({"--revert"});
    EXPECT_EQ(back.status, 0) << back.out << back.err << logs();
    EXPECT_EQ(changesNaming(asked, "spoke"), std::vector<std::string>{});
    EXPECT_EQ(gateways()["spoke"].toJson(), hand.toJson());
  }
}

// The classic revert of replace_exitgate_with_new_eip looks up both names
// its run checks: with `spoke` in no VPC and `spoke-hagw` in another VPC it
// stops, naming it, and sends nothing to either name.
TEST_F(SpokeNames, TheClassicRevertSendsNothingWhenItsHaNameStandsInAnotherVpc) {
  seed(testing::SceneSpec{{3e9, 1e9}}, Options{kNewEip, false, false, 0});
  controller_.addGateways({gateway("spoke-hagw", "vpc-0other", "10.20.1.0/24", "spoke", "classic")});
  const Json gws = gatewaysJson();
  const size_t asked = controller_.requests().size();
  ProgramRun back = run({"--revert"});
  EXPECT_EQ(back.status, 1) << back.out << back.err << logs();
  EXPECT_NE(back.err.find("**Error** spoke gateway spoke-hagw stands in vpc-0other, not in " + scene_.vpc +
                          ": left as it is"),
            std::string::npos)
      << back.err;
  EXPECT_EQ(changesSince(0), std::vector<std::string>{});
  for (const char* name : {"spoke", "spoke-hagw"}) {
    const auto sent = requestsNaming(asked, name);
    EXPECT_TRUE(std::all_of(sent.begin(), sent.end(), [](const std::string& a) { return a == "get_gateway_info"; }))
        << name << ": " << ::testing::PrintToString(sent);
  }
  EXPECT_EQ(gatewaysJson(), gws);
}

// The revert of a step-recording mode whose records name a spoke gateway
// that stands in no VPC any more drops those records with a line each and
// sends no request that acts on it.
TEST_F(SpokeNames, AStepRecordingRevertSendsNothingForARecordedGatewayThatStandsNowhere) {
  seed(testing::SceneSpec{{3e9, 1e9}}, Options{kStepModes[0]});
  testing::recordSpokeWithSnat(folder(), kStepModes[0], scene_.nats[0].ip);
  ProgramRun back = run({"--revert"});
  EXPECT_EQ(back.status, 0) << back.out << back.err << logs();
  for (const char* undo : {"disabling SNAT on spoke", "deleting spoke gateway spoke"}) {
    EXPECT_NE(logs().find("  no spoke gateway spoke stands: nothing to undo for it, not " + std::string(undo)),
              std::string::npos)
        << logs();
  }
  EXPECT_EQ(changesSince(0), std::vector<std::string>{});
  EXPECT_EQ(MementoHistory::sizeIn(folder()), 0u);
}

// A revert of replace_exitgate_with_new_eip after which gateways of its set
// still stand in the VPC (HA gateways whose primary is gone) names them and
// the way out, and ends with status 1; it sends no deletion for the missing
// primary, and a gateway whose name merely begins with the set's is not
// counted.
TEST_F(SpokeNames, ARevertThatLeavesGatewaysOfItsNamesInTheVpcNamesThemAndFails) {
  struct Case {
    int hs_mode;
    std::vector<std::string> orphans;
    std::string named;
  };
  const Case cases[] = {
      {2, {"spoke-hagw", "spoke-hagw2", "spoke-hagw-3"}, "['spoke-hagw', 'spoke-hagw2', 'spoke-hagw-3']"},
      {0, {"spoke-hagw"}, "['spoke-hagw']"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("hs_mode " + std::to_string(c.hs_mode));
    seed(testing::SceneSpec{{3e9, 1e9}}, Options{kNewEip, false, false, c.hs_mode});
    std::vector<EmuGateway> left;
    int subnet = 1;
    for (const auto& name : c.orphans)
      left.push_back(gateway(name, scene_.vpc, "10.20." + std::to_string(subnet++) + ".0/24", "spoke",
                             c.hs_mode == 0 ? "classic" : "hs"));
    left.push_back(gateway("spoke-hagw-east", scene_.vpc, "10.20.6.0/24"));
    controller_.addGateways(left);
    const Json gws = gatewaysJson();
    ProgramRun back = run({"--revert"});
    EXPECT_EQ(back.status, 1) << back.out << back.err << logs();
    EXPECT_NE(back.err.find("spoke gateways of spoke still stand in " + scene_.vpc + " after the revert: " + c.named +
                            "; remove them on the controller, then rerun --revert\n"),
              std::string::npos)
        << back.err;
    EXPECT_EQ(changesSince(0), std::vector<std::string>{});
    EXPECT_EQ(gatewaysJson(), gws);
  }
}

// A stand-alone gateway named <name>-hagw in the VPC, the HA gateway of
// nothing: the HS run of replace_exitgate_with_new_eip and its revert end 0
// and never act on it; the classic run, whose HA gateway the controller
// would name so, is refused before any change, naming it.
TEST_F(SpokeNames, AStandAloneHaNameOfNobodyIsNoGatewayOfTheSet) {
  {
    SCOPED_TRACE("hs_mode 2");
    seed(testing::SceneSpec{{3e9, 1e9}}, Options{kNewEip});
    controller_.addGateways({gateway("spoke-hagw", scene_.vpc, "10.20.6.0/24")});
    const EmuGateway stray = gateways()["spoke-hagw"];
    const Json original = testing::awsStateWithoutTags(scene_);
    const size_t asked = controller_.requests().size();
    ProgramRun r = run();
    EXPECT_EQ(r.status, 0) << r.out << r.err << logs();
    EXPECT_GE(gateways().size(), 3u) << gatewaysJson().dump();
    ProgramRun back = run({"--revert"});
    EXPECT_EQ(back.status, 0) << back.out << back.err << logs();
    EXPECT_EQ(changesNaming(asked, "spoke-hagw"), std::vector<std::string>{});
    EXPECT_EQ(gatewaysJson(), Json::array({stray.toJson()}));
    EXPECT_EQ(testing::awsStateWithoutTags(scene_), original);
  }
  {
    SCOPED_TRACE("hs_mode 0");
    seed(testing::SceneSpec{{3e9, 1e9}}, Options{kNewEip, false, false, 0});
    controller_.addGateways({gateway("spoke-hagw", scene_.vpc, "10.20.6.0/24", "", "classic")});
    const Json aws = testing::awsState(scene_);
    const Json gws = gatewaysJson();
    const Json store = testing::storeState(scene_, root());
    ProgramRun r = run();
    EXPECT_EQ(r.status, 1) << r.out << r.err << logs();
    EXPECT_NE(r.err.find("**Error** spoke gateway spoke-hagw stands in " + scene_.vpc +
                         " already, and is no HA gateway of spoke gateway spoke there: set vpc.spoke_gw_name to a "
                         "name that no gateway has"),
              std::string::npos)
        << r.err;
    EXPECT_NE(testing::lastLine(r.out).find("run failed for " + scene_.vpc), std::string::npos) << r.out;
    EXPECT_EQ(changesSince(0), std::vector<std::string>{});
    EXPECT_EQ(testing::awsState(scene_), aws) << "no tag, no route or NAT gateway change";
    EXPECT_EQ(gatewaysJson(), gws);
    EXPECT_EQ(testing::storeState(scene_, root()), store) << "no backup or upload";
  }
}

}  // namespace
}  // namespace trelmark
