// Spoke gateways against the HTTPS test controller: the forms each action
// sends, dry run, HS set re-runs and deletion, refusals, and the mementos
// rebuilt from their stored form (also in a fresh process).
#include "lib/spoke.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <functional>

#include "emulators/controller_fixture.h"
#include "package/files.h"
#include "package/json_text.h"
#include "support/test_support.h"
#include "support/open_gate.h"

namespace trelmark {

// The requests themselves are tested here; the gates in front of them elsewhere.
const ::testing::Environment* const kOpenGate = ::testing::AddGlobalTestEnvironment(new testing::OpenGate);
namespace {

using testing::ControllerEmulator;
using testing::ControllerTestEnv;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::EmuGateway;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::LogCapture;
using testing::LoggedRequest;
using ::testing::Not;

ExitGateInfo nat(const std::string& id, const std::string& cidr, OptText size = std::nullopt) {
  Json d{{"NatGatewayId", id},
         {"SubnetId", "subnet-" + id},
         {"NatGatewayAddresses", Json::array({Json{{"PublicIp", "3.3.3.3"}}})},
         {"subnet_cidr", cidr}};
  // Leaving the key out, rather than storing null, lets the tests cover records whose size is
  // absent.
  if (size) d["span_rating"] = *size;
  return ExitGateInfo(d);
}

// Builds an emulator gateway. An empty primary marks a primary gateway; a non-empty one makes it
// an HA gateway of that primary, and expectNoOrphans relies on this. Every gateway starts in vpc-1
// at t3.small, and the resize and dry-run tests compare against that size.
EmuGateway gw(const std::string& name, const std::string& cidr, const std::string& primary = "",
              const std::string& kind = "hs") {
  EmuGateway g;
  g.name = name;
  g.primary = primary;
  g.kind = kind;
  g.subnet_cidr = cidr;
  g.vpc_id = "vpc-1";
  g.size = "t3.small";
  return g;
}

// Keeps the controller's listing order, so ElementsAre on the result also checks the order in
// which gateways were made or kept.
std::vector<std::string> names(const std::vector<EmuGateway>& gws) {
  std::vector<std::string> out;
  for (const auto& g : gws) out.push_back(g.name);
  return out;
}

// Members are built in declaration order: fresh, then env, then ctl (a reference into env) and the
// two endpoint URLs env derives. The tests rely on that order.
class SpokeTest : public ::testing::Test {
 protected:
  struct FreshState {
    // Runs first on every test, so gateways, globals and memento kinds left by an earlier test in
    // the same process cannot leak in. The kinds are reset before registerSpokeMementos so that
    // each test's buildMemento sees exactly the spoke kinds.
    FreshState() {
      testing::resetProcessState();
      resetMementoKindsForTests();
      registerSpokeMementos();
    }
  } fresh;  // before env, which sets Globals
  ControllerTestEnv env;
  // A reference into env, valid for the fixture's lifetime because env is declared, and so
  // constructed, before it.
  ControllerEmulator& ctl = env.controller();
  std::string v1 = env.url("/v1/api");
  std::string v2 = env.url("/v2/api");

  // Action names of all requests the emulator logged, in the order they arrived.
  std::vector<std::string> sent() { return ctl.actions(); }
  // Expects exactly one logged request of that action and names the action on a mismatch. It
  // returns an empty LoggedRequest when none arrived, so the caller's later field checks fail
  // instead of indexing an empty vector.
  LoggedRequest only(const std::string& action) {
    auto r = ctl.requests(action);
    EXPECT_EQ(r.size(), 1u) << action;
    return r.empty() ? LoggedRequest{} : r[0];
  }
};

// ---------------------------------------------------------------- look-ups

TEST(SpokeInfo, RecordOfTheGatewayInTheSubnet) {
  // A gateway summary in the controller's shape. Every field is derived from the name, so the
  // looked-up record shows which gateway was picked.
  auto summary = [](const std::string& name, const std::string& cidr) {
    return Json{{"public_subnet", cidr},
                {"private_ip", name + "-priv"},
                {"gw_name", name},
                {"public_ip", name + "-pub"},
                {"gw_subnet_id", "subnet-" + name}};
  };
  Json withHa = summary("p", "10.0.1.0/24");
  withHa["hagw_details_list"] =
      Json::array({summary("h1", "10.0.1.0/24"), summary("h2", "10.0.2.0/24"), summary("h3", "10.0.2.0/24")});
  // A null expectedName means no gateway matches the CIDR. The look-up then returns nothing beyond
  // gw_name, which the size check of 1 shows.
  struct Case {
    const char* label;
    Json info;
    std::string cidr;
    Json expectedName;
  } cases[] = {
      {"primary wins over an HA in its subnet", withHa, "10.0.1.0/24", "p"},
      {"first of two HA gateways in the subnet", withHa, "10.0.2.0/24", "h2"},
      {"no HA list", summary("p", "10.0.1.0/24"), "10.0.9.0/24", nullptr},
      {"no gateway in the subnet", withHa, "10.0.9.0/24", nullptr},
      {"same network written differently", withHa, "10.0.01.0/24", nullptr},
  };
  for (const auto& c : cases) {
    Json r = spoke::getSpokeInfo(c.info, c.cidr);
    EXPECT_EQ(r["gw_name"], c.expectedName) << c.label;
    if (c.expectedName.is_null()) {
      EXPECT_EQ(r.size(), 1u) << c.label;
    }
  }
  // The exact dump pins the renaming and the key order: private_ip becomes gw_private_ip,
  // public_ip becomes gw_public_ip, and public_subnet becomes gw_subnet_cidr, followed by
  // gw_subnet_id.
  Json r = spoke::getSpokeInfo(withHa, "10.0.2.0/24");
  EXPECT_EQ(r.dump(), R"({"gw_private_ip":"h2-priv","gw_name":"h2","gw_public_ip":"h2-pub",)"
                      R"("gw_subnet_id":"subnet-h2","gw_subnet_cidr":"10.0.2.0/24"})");
}

// With an empty name list, nothing is returned and nothing is sent. With a, b and c asked, only b
// is missing from the emulator, so exactly one ERROR line names it and the result keeps a and c in
// the asked order.
TEST_F(SpokeTest, SubnetLookUpSkipsRefusedNamesWithOneErrorLine) {
  ctl.addGateway(gw("a", "10.0.1.0/24"));
  ctl.addGateway(gw("c", "10.0.3.0/24"));
  EXPECT_THAT(spoke::getSubnetWithSpokeGw(Globals::CID, v2, {}), IsEmpty());
  EXPECT_THAT(sent(), IsEmpty());

  // Dry run is switched on to show that this look-up is a read: the requests still go out and the
  // answers are used.
  Globals::dry_run = true;  // a read: sent all the same
  LogCapture logs;
  Json out = spoke::getSubnetWithSpokeGw(Globals::CID, v2, {"a", "b", "c"});
  EXPECT_EQ(out.dump(), R"([{"gw_name":"a","cidr":"10.0.1.0/24"},{"gw_name":"c","cidr":"10.0.3.0/24"}])");
  ASSERT_EQ(logs.records().size(), 1u);
  EXPECT_EQ(logs.records()[0].level, logging::ERROR);
  EXPECT_THAT(logs.records()[0].message, HasSubstr("Gateway b does not exist."));
  // Each look-up is a GET whose fields travel in the body, in the order CID, action, gateway_name.
  for (const auto& r : ctl.requests()) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.fieldsIn(), "body");
    EXPECT_THAT(r.names(), ElementsAre("CID", "action", "gateway_name"));
  }
}

// The entry is named after the gateway in the reply ("real"), not after the name asked for.
TEST_F(SpokeTest, SubnetEntryNamesTheGatewayOfTheReply) {
  ctl.replyWith("get_gateway_info",
                Json{{"return", true}, {"results", Json{{"gw_name", "real"}, {"gw_subnet_cidr", "10.0.7.0/24"}}}});
  EXPECT_EQ(spoke::getSubnetWithSpokeGw(Globals::CID, v2, {"asked"})[0]["gw_name"], "real");
}

// The summary listing is a GET to /v2/api with its fields in the query string. The pairs are
// checked in order, so action precedes CID here, unlike the body forms.
TEST_F(SpokeTest, GatewayListingRequest) {
  ctl.addGateway(gw("p", "10.0.1.0/24"));
  Json reply = spoke::list_gateway_info(v2, Globals::CID, "", "no", std::string("p")).json();
  EXPECT_EQ(reply["results"][0]["gw_name"], "p");
  auto r = only("list_vpcs_summary");
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.fieldsIn(), "query");
  EXPECT_EQ(r.path, "/v2/api");
  EXPECT_THAT(r.query, ElementsAre(std::pair<std::string, std::string>{"action", "list_vpcs_summary"},
                                   std::pair<std::string, std::string>{"CID", Globals::CID},
                                   std::pair<std::string, std::string>{"account_name", ""},
                                   std::pair<std::string, std::string>{"acx_gw_only", "no"},
                                   std::pair<std::string, std::string>{"gateway_name", "p"}));
}

// ---------------------------------------------------------------- forms of each action

TEST_F(SpokeTest, ClassicSpokeFormsAndEndpoint) {
  // Three records, of which only the first two are used. The first gives the primary's subnet and
  // size (t3.large, since no size is configured), and the second gives the HA subnet. Both
  // requests go to the v1 endpoint, and the emulator names the HA gateway cs-hagw.
  DeployClassicSpokeGwCmd cmd(
      "acct", "cs", std::nullopt, "vpc-1", "us-east-1",
      {nat("n1", "10.0.1.0/24", "t3.large"), nat("n2", "10.0.2.0/24", "t3.xlarge"), nat("n3", "10.0.3.0/24")});
  LogCapture logs;
  cmd.execute();
  EXPECT_THAT(sent(), ElementsAre("create_spoke_gw", "enable_spoke_ha"));
  auto create = only("create_spoke_gw");
  EXPECT_EQ(create.path, "/v1/api");
  EXPECT_EQ(create.method, "POST");
  // The classic creation form sends fixed values as text: cloud_type "1" and reuse_eip "off".
  EXPECT_THAT(create.names(), ElementsAre("CID", "action", "account_name", "gw_name", "gw_size", "public_subnet",
                                          "vpc_id", "region", "cloud_type", "reuse_eip"));
  EXPECT_EQ(create.field("gw_size"), "t3.large");
  EXPECT_EQ(create.field("public_subnet"), "10.0.1.0/24");
  EXPECT_EQ(create.field("cloud_type"), "1");
  EXPECT_EQ(create.field("reuse_eip"), "off");
  auto ha = only("enable_spoke_ha");
  EXPECT_THAT(ha.names(), ElementsAre("CID", "action", "account_name", "gw_name", "public_subnet"));
  EXPECT_EQ(ha.field("public_subnet"), "10.0.2.0/24");
  EXPECT_TRUE(logs.contains("  Returned: True  Result: Spoke gateway cs created."));
  EXPECT_THAT(names(ctl.gateways()), ElementsAre("cs", "cs-hagw"));

  // Undo needs only the gateway name: it switches HA off first and then deletes the container,
  // both on v1, leaving no gateway behind.
  ctl.clearRequests();
  DeployClassicSpokeGwCmd(std::nullopt, "cs").undo();
  EXPECT_THAT(sent(), ElementsAre("disable_spoke_ha", "delete_container"));
  EXPECT_THAT(only("disable_spoke_ha").names(), ElementsAre("CID", "action", "gw_name"));
  EXPECT_THAT(only("delete_container").names(), ElementsAre("CID", "action", "cloud_type", "gw_name"));
  EXPECT_EQ(only("delete_container").path, "/v1/api");
  EXPECT_THAT(ctl.gateways(), IsEmpty());
}

TEST_F(SpokeTest, ClassicSpokeWithOneRecordAndAConfiguredSize) {
  // A configured size (c5.xlarge) overrides the record's span_rating. With a single record no
  // enable_spoke_ha request is sent.
  DeployClassicSpokeGwCmd("acct", "cs", "c5.xlarge", "vpc-1", "us-east-1", {nat("n1", "10.0.1.0/24", "t3.large")})
      .execute();
  EXPECT_THAT(sent(), ElementsAre("create_spoke_gw"));
  EXPECT_EQ(only("create_spoke_gw").field("gw_size"), "c5.xlarge");
}

// Said as information, never as an error: the revert goes through.
bool anErrorLogged(const LogCapture& logs) {
  // True when any captured record is at ERROR level or above. Refusals that the undo tolerates
  // must stay below that level.
  return std::any_of(logs.records().begin(), logs.records().end(),
                     [](const logging::Record& r) { return r.level >= logging::ERROR; });
}

TEST_F(SpokeTest, ClassicDeleteGoesOnAfterARefusedHaDisable) {
  // A classic gateway with no HA gateway, so the emulator refuses disable_spoke_ha. The expected
  // log line quotes the refusal's reason, and the deletion still follows.
  ctl.addGateway(gw("cs", "10.0.1.0/24", "", "classic"));  // HA already gone
  LogCapture logs;
  DeployClassicSpokeGwCmd(std::nullopt, "cs").undo();
  EXPECT_THAT(sent(), ElementsAre("disable_spoke_ha", "delete_container"));
  EXPECT_THAT(ctl.gateways(), IsEmpty());
  EXPECT_TRUE(logs.contains("  HA of spoke gateway cs not disabled (HA is not enabled on cs.); the deletion goes on"));
  EXPECT_FALSE(anErrorLogged(logs));
}

// Undoing a gateway that does not exist succeeds and logs "gone already". The second half shows
// that this conclusion needs a listing that answers: once the listing is refused, the undo throws
// ControllerError.
TEST_F(SpokeTest, ClassicUndoOfAGatewayAlreadyGoneCountsAsDeleted) {
  LogCapture logs;
  EXPECT_NO_THROW(DeployClassicSpokeGwCmd(std::nullopt, "gone").undo())
      << "an interrupted revert must be able to finish";
  EXPECT_TRUE(logs.contains("  spoke gateway gone is gone already"));
  EXPECT_FALSE(anErrorLogged(logs));

  // When the listing cannot tell, the refusal stands.
  ctl.refuse("list_primary_and_ha_spoke_gateways", "down");
  EXPECT_THROW(DeployClassicSpokeGwCmd(std::nullopt, "gone").undo(), ControllerError);
}

// A refused creation ends the run with ProcessExit status 1. The only request after it is a
// listing, and no HA request follows. Because the refusal's reason is logged without any
// "Returned:" line, the log shows a refusal rather than a result.
TEST_F(SpokeTest, ClassicCreateRefusedEndsTheProcessBeforeTheHaRequest) {
  ctl.refuse("create_spoke_gw", "quota exceeded");
  LogCapture logs;
  try {
    DeployClassicSpokeGwCmd("a", "cs", "t3", "vpc-1", "r", {nat("n1", "10.0.1.0/24"), nat("n2", "10.0.2.0/24")})
        .execute();
    FAIL();
  } catch (const ProcessExit& e) {
    EXPECT_EQ(e.status, 1);
  }
  // The listing shows no gateway of that name left by an earlier run.
  EXPECT_THAT(sent(), ElementsAre("create_spoke_gw", "list_primary_and_ha_spoke_gateways"));
  EXPECT_FALSE(logs.contains("Returned:"));
  EXPECT_TRUE(logs.contains("quota exceeded"));
}

// A rerun after a run stopped mid-deployment: a refused creation counts as
// done only for the set's own gateway in the subnet asked for.
TEST_F(SpokeTest, ClassicRerunTakesOverOnlyItsOwnGatewaysInTheirSubnets) {
  // before lists the gateways present when the rerun starts, ends tells whether the run exits with
  // status 1, and after lists the gateway names expected once it is over.
  struct Case {
    const char* name;
    std::vector<EmuGateway> before;
    bool ends;  // the process ends with status 1
    std::vector<std::string> after;
  };
  const Case cases[] = {
      {"primary left", {gw("cs", "10.0.1.0/24", "", "classic")}, false, {"cs", "cs-hagw"}},
      {"primary and HA left",
       {gw("cs", "10.0.1.0/24", "", "classic"), gw("cs-hagw", "10.0.2.0/24", "cs", "classic")},
       false,
       {"cs", "cs-hagw"}},
      {"primary of that name in another subnet", {gw("cs", "10.0.9.0/24", "", "classic")}, true, {"cs"}},
      {"HA gateway in another subnet",
       {gw("cs", "10.0.1.0/24", "", "classic"), gw("cs-hagw", "10.0.9.0/24", "cs", "classic")},
       true,
       {"cs", "cs-hagw"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets an empty controller and a new session, so gateways from the previous case do
    // not count as leftovers. Globals::CID must follow, since every request carries it.
    ctl.reset();
    Globals::CID = ctl.openSession();
    for (const auto& g : c.before) ctl.addGateway(g);
    bool ended = false;
    try {
      DeployClassicSpokeGwCmd("a", "cs", "t3", "vpc-1", "r", {nat("n1", "10.0.1.0/24"), nat("n2", "10.0.2.0/24")})
          .execute();
    } catch (const ProcessExit& e) {
      EXPECT_EQ(e.status, 1);
      ended = true;
    }
    EXPECT_EQ(ended, c.ends);
    EXPECT_EQ(names(ctl.gateways()), c.after);
  }
}

// The enable goes to /v2/api with three fields, turns SNAT on in the emulator, and returns a
// memento whose stored form holds only the gateway name. Globals::controller_ip is pointed at the
// emulator first.
TEST_F(SpokeTest, SnatFormsAndMemento) {
  ctl.addGateway(gw("p", "10.0.1.0/24"));
  Globals::controller_ip = ctl.address();
  auto memento = SnatCmd("p").enable();
  auto r = only("enable_snat");
  EXPECT_EQ(r.path, "/v2/api");
  EXPECT_THAT(r.names(), ElementsAre("CID", "action", "gateway_name"));
  EXPECT_TRUE(ctl.gateway("p")->snat);
  ASSERT_TRUE(memento);
  EXPECT_EQ(memento->toDict().dump(), R"({"spoke_gw_name":"p"})");
  SnatCmd("p").disable();
  EXPECT_THAT(only("disable_snat").names(), ElementsAre("CID", "action", "gateway_name"));
  EXPECT_FALSE(ctl.gateway("p")->snat);
}

// Each case clears the log, runs one call and expects exactly one POST to /v2/api with exactly the
// listed fields in that order. An optional field is sent whenever it is given, even as an empty
// string (the second case's eip), and autogen_hagw_name is always sent for HA.
TEST_F(SpokeTest, HsCreationForms) {
  struct Case {
    const char* label;
    std::function<void()> run;
    std::string action;
    std::vector<std::string> fields;
  } cases[] = {
      {"primary without eip and tag",
       [&] { spoke::deployPrimaryHsSpoke(Globals::CID, v2, "acct", "p", "t3", "vpc-1", "r", "10.0.1.0/24"); },
       "create_multicloud_primary_gateway",
       {"CID", "action", "cloud_type", "account_name", "vpc_id", "vpc_region", "gw_name", "gw_size", "gw_subnet"}},
      {"primary with an empty eip and a tag",
       [&] {
         spoke::deployPrimaryHsSpoke(Globals::CID, v2, "acct", "q", "t3", "vpc-1", "r", "10.0.2.0/24", std::string(""),
                                     std::string("k:v"));
       },
       "create_multicloud_primary_gateway",
       {"CID", "action", "cloud_type", "account_name", "vpc_id", "vpc_region", "gw_name", "gw_size", "gw_subnet", "eip",
        "tag"}},
      {"HA with all optional fields",
       [&] {
         spoke::deployHaHsSpoke(Globals::CID, v2, "p", "t3", "10.0.3.0/24", std::string("5.5.5.5"), std::string("p-ha"),
                                std::string("k:v"), std::string("vpc-1"));
       },
       "create_multicloud_ha_gateway",
       {"CID", "action", "cloud_type", "primary_gw_name", "gw_size", "gw_subnet", "autogen_hagw_name", "eip", "tag",
        "ha_gw_name"}},
      {"HA without optional fields",
       [&] {
         spoke::deployHaHsSpoke(Globals::CID, v2, "p", "t3", "10.0.4.0/24", std::nullopt, std::nullopt, std::nullopt,
                                std::string("vpc-1"));
       },
       "create_multicloud_ha_gateway",
       {"CID", "action", "cloud_type", "primary_gw_name", "gw_size", "gw_subnet", "autogen_hagw_name"}},
      {"deletion",
       [&] { spoke::deleteHsSpoke(Globals::CID, v2, std::string("p-ha")); },
       "delete_multicloud_gateway",
       {"CID", "action", "gw_name"}},
  };
  // The cases share the emulator. The first creates p, which the HA cases use as their primary.
  // The third creates p-ha, and the last case deletes it.
  for (const auto& c : cases) {
    ctl.clearRequests();
    c.run();
    auto r = only(c.action);
    EXPECT_EQ(r.path, "/v2/api") << c.label;
    EXPECT_EQ(r.method, "POST") << c.label;
    EXPECT_THAT(r.names(), ElementsAreArray(c.fields)) << c.label;
  }
  EXPECT_EQ(ctl.gateway("q")->tag, "k:v");
  EXPECT_FALSE(ctl.gateway("p-ha")) << "deleted by the last case";
}

TEST_F(SpokeTest, ResizeFormsAndSkip) {
  // The gateway starts at t3.small. The first resize looks the gateway up with a GET whose fields
  // are in the query, then sends change_span_rating with its fields in the body.
  ctl.addGateway(gw("p", "10.0.1.0/24"));  // t3.small
  LogCapture logs;
  auto memento = ResizeSpokeGatewayCmd("p", "t3.small", "c5.large").execute();
  EXPECT_THAT(sent(), ElementsAre("get_gateway_info", "change_span_rating"));
  auto look = only("get_gateway_info");
  EXPECT_EQ(look.method, "GET");
  EXPECT_EQ(look.fieldsIn(), "query");
  EXPECT_THAT(look.names(), ElementsAre("CID", "action", "gateway_name"));
  auto resize = only("change_span_rating");
  EXPECT_EQ(resize.fieldsIn(), "body");
  EXPECT_THAT(resize.names(), ElementsAre("CID", "action", "gw_name", "gw_size"));
  EXPECT_EQ(ctl.gateway("p")->size, "c5.large");
  EXPECT_TRUE(logs.contains("- Set spoke gateway p to c5.large"));

  ctl.clearRequests();
  // The gateway is already at c5.large, so only the look-up is sent and the skip is logged.
  ResizeSpokeGatewayCmd("p", "c5.large", "c5.large").execute();
  EXPECT_THAT(sent(), ElementsAre("get_gateway_info"));
  EXPECT_TRUE(logs.contains("  no need to resize,  p instance size is already set to c5.large"));

  ctl.clearRequests();
  // The memento from the first resize sets the size back to t3.small and logs the same kind of
  // line as a forward resize.
  memento->restore();
  EXPECT_EQ(ctl.gateway("p")->size, "t3.small");
  EXPECT_TRUE(logs.contains("- Set spoke gateway p to t3.small"));
}

// ---------------------------------------------------------------- dry run

TEST_F(SpokeTest, DryRunSendsReadsOnly) {
  // p with its HA gateway p-hagw. Each case's list holds the requests dry run still sends: only
  // reads, such as listings and look-ups. For the HS set with three records these are the set
  // listing, the primary's summary, and one get_gateway_info per HA record.
  ctl.addGateway(gw("p", "10.0.1.0/24"));
  ctl.addGateway(gw("p-hagw", "10.0.2.0/24", "p"));
  auto recs = std::vector<ExitGateInfo>{nat("n1", "10.0.1.0/24", "t3"), nat("n2", "10.0.2.0/24", "t3"),
                                        nat("n3", "10.0.3.0/24", "t3")};
  struct Case {
    const char* label;
    std::function<void()> run;
    std::vector<std::string> sent;
  } cases[] = {
      {"classic deploy", [&] { DeployClassicSpokeGwCmd("a", "cs", "t3", "vpc-1", "r", recs).execute(); }, {}},
      {"classic undo", [&] { DeployClassicSpokeGwCmd(std::nullopt, "cs").undo(); }, {}},
      {"SNAT on", [&] { EXPECT_TRUE(SnatCmd("p").enable()); }, {}},
      {"SNAT off", [&] { SnatCmd("p").disable(); }, {}},
      {"primary create",
       [&] { HsSpokeCmd("a", "new", std::nullopt, "vpc-1", "r").create("10.0.9.0/24", {}, "t3"); },
       {"list_vpcs_summary"}},
      {"HA create", [&] { HsSpokeCmd("a", "p", {}, {}, {}, false).create("10.0.3.0/24", {}, "t3"); }, {}},
      {"HS delete", [&] { HsSpokeCmd().delete_("p-hagw"); }, {}},
      {"HS set deploy",
       [&] { DeployHsSpokeGwCmd("a", "p", std::nullopt, "vpc-1", "r", recs, 3).execute(); },
       {"list_primary_and_ha_spoke_gateways", "list_vpcs_summary", "get_gateway_info", "get_gateway_info"}},
      {"HS set undo",
       [&] { DeployHsSpokeGwCmd(std::nullopt, "p").undo(); },
       {"list_primary_and_ha_spoke_gateways", "list_vpcs_summary"}},
      {"resize", [&] { ResizeSpokeGatewayCmd("p", "t3.small", "c5.large").execute(); }, {"get_gateway_info"}},
  };
  // Dry run is set after the emulator is filled, so only the commands run under it. The final
  // checks confirm that gateways, sizes and SNAT are untouched.
  Globals::dry_run = true;
  auto before = ctl.gateways();
  for (const auto& c : cases) {
    ctl.clearRequests();
    c.run();
    EXPECT_EQ(sent(), c.sent) << c.label;
  }
  EXPECT_EQ(names(ctl.gateways()), names(before));
  EXPECT_EQ(ctl.gateway("p")->size, "t3.small");
  EXPECT_FALSE(ctl.gateway("p")->snat);
}

TEST_F(SpokeTest, DryRunCreationRecords) {
  // Under dry run the creation helpers return the record they would yield without sending. An
  // existing primary in the asked subnet gives its own name. One in another subnet gives null. A
  // new name is echoed. An HA gateway gives its name only when one is passed, because otherwise
  // the controller chooses it.
  ctl.addGateway(gw("p", "10.0.1.0/24"));
  Globals::dry_run = true;
  struct Case {
    const char* label;
    std::function<Json()> run;
    Json name;
  } cases[] = {
      {"existing primary in the subnet",
       [&] { return spoke::deployPrimaryHsSpoke(Globals::CID, v2, "a", "p", "t3", "vpc-1", "r", "10.0.1.0/24"); }, "p"},
      {"existing primary elsewhere",
       [&] { return spoke::deployPrimaryHsSpoke(Globals::CID, v2, "a", "p", "t3", "vpc-1", "r", "10.0.5.0/24"); },
       nullptr},
      {"no primary yet",
       [&] { return spoke::deployPrimaryHsSpoke(Globals::CID, v2, "a", "new", "t3", "vpc-1", "r", "10.0.5.0/24"); },
       "new"},
      {"HA with a name",
       [&] { return spoke::deployHaHsSpoke(Globals::CID, v2, "p", "t3", "10.0.5.0/24", {}, std::string("h")); }, "h"},
      {"HA without a name", [&] { return spoke::deployHaHsSpoke(Globals::CID, v2, "p", "t3", "10.0.5.0/24"); },
       nullptr},
  };
  for (const auto& c : cases) EXPECT_EQ(c.run()["gw_name"], c.name) << c.label;
}

// Another VPC may hold a spoke gateway of the same name in a subnet of the
// same CIDR (accounts stamp one address plan everywhere). Whether or not the
// controller's summaries carry vpc_id, no look-up answers with that gateway,
// and a creation the controller refuses for it fails with its text.
TEST_F(SpokeTest, ALookUpNeverAnswersWithAnotherVpcsGateway) {
  // Runs the same checks with and without vpc_id in the controller's summaries. Without it,
  // vpcOfGateway expects one get_gateway_info look-up to learn the VPC. A gateway that is missing
  // yields nullopt.
  for (bool vpcInSummary : {true, false}) {
    SCOPED_TRACE(vpcInSummary ? "summaries carry vpc_id" : "summaries without vpc_id");
    ctl.reset();
    testing::ControllerAnswers answers;
    answers.summaryVpcId = vpcInSummary;
    ctl.setAnswers(answers);
    Globals::CID = ctl.openSession();
    EmuGateway theirs = gw("spoke-1", "10.0.1.0/24");
    theirs.vpc_id = "vpc-a";
    ctl.addGateway(theirs);
    ctl.addGateway(gw("spoke-1-hagw", "10.0.2.0/24", "spoke-1"));
    ctl.addGateway(gw("ours", "10.0.1.0/24"));  // vpc-1

    // Summary of the other VPC's spoke-1, taken before the request log is cleared so that only
    // vpcOfGateway's own requests are counted.
    const Json summary =
        spoke::list_gateway_info(v2, Globals::CID, "", "no", std::string("spoke-1")).json()["results"][0];
    ctl.clearRequests();
    EXPECT_EQ(spoke::vpcOfGateway(Globals::CID, v2, summary), "vpc-a");
    EXPECT_EQ(ctl.requests("get_gateway_info").size(), vpcInSummary ? 0u : 1u);
    EXPECT_EQ(spoke::vpcOfGateway(Globals::CID, v2, Json{{"gw_name", "missing"}}), std::nullopt);

    // gatewayOfSetIn matches name, subnet and VPC: the same name and CIDR in vpc-1 give null,
    // while vpc-a gives spoke-1.
    EXPECT_EQ(spoke::gatewayOfSetIn(Globals::CID, v2, "spoke-1", "10.0.1.0/24", "vpc-1")["gw_name"], nullptr);
    EXPECT_EQ(spoke::gatewayOfSetIn(Globals::CID, v2, "spoke-1", "10.0.1.0/24", "vpc-a")["gw_name"], "spoke-1");
    EXPECT_EQ(spoke::gatewayOfSetIn(Globals::CID, v2, "ours", "10.0.1.0/24", "vpc-1")["gw_name"], "ours");

    // Creating spoke-1 in vpc-1 must not adopt vpc-a's gateway. The controller's refusal text is
    // carried in the rollback exception, while the set deploy throws OtherVpcGateway instead.
    try {
      HsSpokeCmd("acct", "spoke-1", std::nullopt, "vpc-1", "r").create("10.0.1.0/24", {}, "t3");
      ADD_FAILURE() << "another VPC's gateway was taken for the created one";
    } catch (const QuillvaneRollbackException& e) {
      EXPECT_STREQ(e.what(), "Spoke gateway spoke-1 creation failure: Gateway spoke-1 already exists.");
    }
    EXPECT_THROW(DeployHsSpokeGwCmd("acct", "spoke-1", std::nullopt, "vpc-1", "r", {nat("n1", "10.0.1.0/24", "t3")}, 1)
                     .execute(),
                 spoke::OtherVpcGateway);
    try {
      // ours lies in vpc-1 and missing has no holder, so both pass. spoke-1 raises, naming itself
      // and its holder vpc-a.
      refuseOtherVpcsGateways({"ours", "missing", "spoke-1"}, "vpc-1");
      ADD_FAILURE() << "another VPC's name passed";
    } catch (const spoke::OtherVpcGateway& e) {
      EXPECT_EQ(e.gw_name, "spoke-1");
      EXPECT_EQ(e.holder, "vpc-a");
      EXPECT_STREQ(e.what(), "spoke gateway spoke-1 stands in vpc-a, not in vpc-1");
    }

    // A gateway of this VPC left by an earlier run is the creation's.
    EXPECT_EQ(HsSpokeCmd("acct", "ours", std::nullopt, "vpc-1", "r")
                  .create("10.0.1.0/24", {}, "t3")
                  ->getSpokeInfo()["gw_name"],
              "ours");
    // No request in this loop created, deleted or changed anything: the three gateways are the
    // ones added, and vpc-a's gateway keeps SNAT off.
    EXPECT_THAT(names(ctl.gateways()), ElementsAre("spoke-1", "spoke-1-hagw", "ours"));
    EXPECT_FALSE(ctl.gateway("spoke-1")->snat);
  }
}

// ---------------------------------------------------------------- HS sets

class HsSetTest : public SpokeTest {
 protected:
  // Four records with sizes that differ from one another, so each created gateway's size shows
  // which record it came from.
  std::vector<ExitGateInfo> recs{nat("n1", "10.0.1.0/24", "t3.large"), nat("n2", "10.0.2.0/24", "t3.medium"),
                                 nat("n3", "10.0.3.0/24", "t3.small"), nat("n4", "10.0.4.0/24", "t3.small")};
  // count is the number of gateways in the set: one primary plus count-1 HA gateways, taken from
  // the first count records.
  void deploy(int count, OptText size = std::nullopt) {
    DeployHsSpokeGwCmd("acct", "spoke-1", size, "vpc-1", "us-east-1", recs, count).execute();
  }
};

TEST_F(HsSetTest, FirstRunCreatesThePrimaryThenTheHaGateways) {
  deploy(3);
  // Order of a first run: the set listing, then the primary's creation and its summary, then a
  // creation and summary for each HA gateway.
  EXPECT_THAT(sent(), ElementsAre("list_primary_and_ha_spoke_gateways", "create_multicloud_primary_gateway",
                                  "list_vpcs_summary", "create_multicloud_ha_gateway", "list_vpcs_summary",
                                  "create_multicloud_ha_gateway", "list_vpcs_summary"));
  auto gws = ctl.gateways();
  ASSERT_EQ(gws.size(), 3u) << "the fourth record gets no gateway";
  EXPECT_EQ(gws[0].name, "spoke-1");
  EXPECT_EQ(gws[0].size, "t3.large");
  EXPECT_EQ(gws[1].primary, "spoke-1");
  EXPECT_EQ(gws[1].subnet_cidr, "10.0.2.0/24");
  EXPECT_EQ(gws[1].size, "t3.medium");
  EXPECT_EQ(gws[2].size, "t3.small");
}

TEST_F(HsSetTest, ConfiguredSizeAppliesToEveryGateway) {
  // A configured size replaces every record's span_rating, for the HA gateways as well as the
  // primary.
  deploy(2, "c5.xlarge");
  for (const auto& g : ctl.gateways()) EXPECT_EQ(g.size, "c5.xlarge") << g.name;
}

TEST_F(HsSetTest, ReRunOfACompleteSetCreatesNothing) {
  deploy(3);
  ctl.clearRequests();
  LogCapture logs;
  deploy(3);
  // A rerun of a complete set sends only reads: the listing, the primary's summary and one look-up
  // per member. Each subnet is logged as already having its gateway, in record order.
  EXPECT_THAT(sent(), ElementsAre("list_primary_and_ha_spoke_gateways", "list_vpcs_summary", "get_gateway_info",
                                  "get_gateway_info", "get_gateway_info"));
  EXPECT_TRUE(logs.contains("  Found existing spoke gateways ['spoke-1', 'spoke-1-hagw', 'spoke-1-hagw-2']"));
  EXPECT_TRUE(logs.contains("  subnet 10.0.1.0/24 already has a spoke gw spoke-1"));
  EXPECT_TRUE(logs.contains("  subnet 10.0.2.0/24 already has a spoke gw spoke-1-hagw"));
  EXPECT_TRUE(logs.contains("  subnet 10.0.3.0/24 already has a spoke gw spoke-1-hagw-2"));
  EXPECT_EQ(ctl.gateways().size(), 3u);
}

TEST_F(HsSetTest, ReRunWithOnlyThePrimaryCreatesOnlyTheHaGateway) {
  // A primary left in the first subnet is kept, and its HA gateway is created in the second
  // subnet.
  ctl.addGateway(gw("spoke-1", "10.0.1.0/24"));
  deploy(2);
  EXPECT_TRUE(ctl.requests("create_multicloud_primary_gateway").empty());
  auto ha = only("create_multicloud_ha_gateway");
  EXPECT_EQ(ha.field("primary_gw_name"), "spoke-1");
  EXPECT_EQ(ha.field("gw_subnet"), "10.0.2.0/24");
  EXPECT_THAT(names(ctl.gateways()), ElementsAre("spoke-1", "spoke-1-hagw"));
}

TEST_F(HsSetTest, AnotherSetWhoseNameExtendsThisOneIsNotAMember) {
  // spoke-10 stands in the second subnet; it belongs to another VPC's set.
  ctl.addGateway(gw("spoke-10", "10.0.2.0/24"));
  ctl.addGateway(gw("spoke-10-hagw", "10.0.3.0/24", "spoke-10"));
  ctl.addGateway(gw("spoke-1", "10.0.1.0/24"));
  deploy(2);
  EXPECT_EQ(only("create_multicloud_ha_gateway").field("gw_subnet"), "10.0.2.0/24");
  for (const auto& r : ctl.requests("get_gateway_info")) EXPECT_EQ(r.field("gateway_name"), "spoke-1");

  ctl.clearRequests();
  // The undo deletes this set's HA gateway and then its primary, leaving spoke-10 and its HA
  // gateway as they were.
  DeployHsSpokeGwCmd(std::nullopt, "spoke-1").undo();
  std::vector<std::string> deleted;
  for (const auto& r : ctl.requests("delete_multicloud_gateway")) deleted.push_back(r.field("gw_name"));
  EXPECT_THAT(deleted, ElementsAre("spoke-1-hagw", "spoke-1"));
  EXPECT_THAT(names(ctl.gateways()), ElementsAre("spoke-10", "spoke-10-hagw"));
}

TEST_F(HsSetTest, UndoDeletesHaGatewaysInListingOrderAndThePrimaryLastOnce) {
  ctl.addGateway(gw("spoke-1", "10.0.1.0/24"));
  ctl.addGateway(gw("other", "10.0.8.0/24"));
  // The HA gateways are added b before a. Deletion follows that listing order, not name order,
  // ends with the primary, and leaves the unrelated gateway other standing.
  ctl.addGateway(gw("spoke-1-hagw-b", "10.0.3.0/24", "spoke-1"));
  ctl.addGateway(gw("spoke-1-hagw-a", "10.0.2.0/24", "spoke-1"));
  LogCapture logs;
  DeployHsSpokeGwCmd(std::nullopt, "spoke-1").undo();
  std::vector<std::string> deleted;
  for (const auto& r : ctl.requests("delete_multicloud_gateway")) deleted.push_back(r.field("gw_name"));
  EXPECT_THAT(deleted, ElementsAre("spoke-1-hagw-b", "spoke-1-hagw-a", "spoke-1"));
  EXPECT_THAT(names(ctl.gateways()), ElementsAre("other"));
  EXPECT_TRUE(logs.contains("  found spoke gateways: ['spoke-1', 'other', 'spoke-1-hagw-b', 'spoke-1-hagw-a']"));
}

TEST_F(HsSetTest, UndoWithNothingListedStillAsksForThePrimary) {
  LogCapture logs;
  // With nothing listed, the undo still logs each step and sends one deletion for the primary.
  // That deletion of an absent gateway does not fail.
  EXPECT_NO_THROW(DeployHsSpokeGwCmd(std::nullopt, "spoke-1").undo()) << "nothing there: nothing left to undo";
  for (const char* line : {"- Delete HS spoke", "  found spoke gateways: []", "  deleting HA on spoke gateway spoke-1",
                           "  no HA spoke gateway found", "  delete primary spoke gateway spoke-1"}) {
    EXPECT_TRUE(logs.contains(line)) << line;
  }
  EXPECT_EQ(ctl.requests("delete_multicloud_gateway").size(), 1u);
}

TEST_F(HsSetTest, RefusedDeletionGoesOnAndThenFails) {
  ctl.addGateway(gw("spoke-1", "10.0.1.0/24"));
  ctl.addGateway(gw("spoke-1-hagw", "10.0.2.0/24", "spoke-1"));
  ctl.addGateway(gw("spoke-1-hagw-2", "10.0.3.0/24", "spoke-1"));
  // The last argument limits the refusal to the next request of that action, as the later cases
  // that succeed on a second try show. Only the first HA deletion is refused.
  ctl.refuse("delete_multicloud_gateway", "busy", 1);
  // The undo goes on past the refused HA deletion and throws only at the end. The primary is not
  // deleted while one of its HA gateways remains.
  EXPECT_THROW(DeployHsSpokeGwCmd(std::nullopt, "spoke-1").undo(), ControllerError);
  // The second HA went; the primary stays while its HA stands.
  EXPECT_THAT(names(ctl.gateways()), ElementsAre("spoke-1", "spoke-1-hagw"));
}

TEST_F(HsSetTest, RefusedListingEndsTheProcessBeforeAnyChange) {
  // A refused set listing ends the process, for deploy and undo alike, before any other request is
  // sent.
  ctl.refuse("list_primary_and_ha_spoke_gateways", "down");
  EXPECT_THROW(deploy(2), ProcessExit);
  EXPECT_THROW(DeployHsSpokeGwCmd(std::nullopt, "spoke-1").undo(), ProcessExit);
  EXPECT_THAT(sent(), ElementsAre("list_primary_and_ha_spoke_gateways", "list_primary_and_ha_spoke_gateways"));
}

TEST_F(HsSetTest, FailedPrimaryListingIsAnErrorOfTheStep) {
  deploy(3);
  ctl.clearRequests();
  // Without the primary's summary its HA gateways cannot be told apart.
  for (const Json& reply :
       {Json{{"return", false}, {"reason", "busy"}}, Json{{"return", true}, {"results", Json::array()}}}) {
    // Each reply is set up from a clean fault list, so only the current one applies.
    ctl.clearFaults();
    ctl.replyWith("list_vpcs_summary", reply);
    EXPECT_THROW(deploy(3), ControllerError) << reply.dump();
    EXPECT_THROW(DeployHsSpokeGwCmd(std::nullopt, "spoke-1").undo(), ControllerError) << reply.dump();
  }
  EXPECT_TRUE(ctl.requests("create_multicloud_ha_gateway").empty()) << "no duplicate in an occupied subnet";
  EXPECT_TRUE(ctl.requests("delete_multicloud_gateway").empty());
  EXPECT_EQ(ctl.gateways().size(), 3u);
}

TEST_F(HsSetTest, RefusedCreationInTheSetIsAnError) {
  // Every HA creation is refused, so the deploy throws a rollback exception naming the set, and
  // the primary is the only gateway left.
  ctl.refuse("create_multicloud_ha_gateway", "no capacity");
  LogCapture logs;
  try {
    deploy(3);
    FAIL() << "a set with a missing gateway was reported as deployed";
  } catch (const QuillvaneRollbackException& e) {
    EXPECT_THAT(e.what(), HasSubstr("spoke-1"));
  }
  EXPECT_TRUE(logs.contains("  Returned: False  Result: None"));
  EXPECT_THAT(names(ctl.gateways()), ElementsAre("spoke-1"));
}

// ---------------------------------------------------------------- HS spoke command

TEST_F(SpokeTest, HsSpokeCommandCreatesAndItsMementoDeletes) {
  // A primary created with an address reports that address as gw_public_ip. The HA gateway created
  // next uses the configured c5 in place of the t3 passed in and sends no account_name.
  auto p = HsSpokeCmd("acct", "spoke-1", std::nullopt, "vpc-1", "r").create("10.0.1.0/24", "9.9.9.9", "t3");
  EXPECT_EQ(p->getSpokeInfo()["gw_name"], "spoke-1");
  EXPECT_EQ(p->getSpokeInfo()["gw_public_ip"], "9.9.9.9");
  auto h = HsSpokeCmd("acct", "spoke-1", "c5", "vpc-1", "r", false).create("10.0.2.0/24", {}, "t3");
  EXPECT_EQ(h->getSpokeInfo()["gw_name"], "spoke-1-hagw");
  auto ha = only("create_multicloud_ha_gateway");
  EXPECT_EQ(ha.field("gw_size"), "c5") << "a configured size wins";
  EXPECT_FALSE(ha.has("account_name"));

  // The HA gateway's memento is restored before the primary's, so the primary is deleted only
  // after its HA gateway is gone.
  h->restore();
  p->restore();
  EXPECT_THAT(ctl.gateways(), IsEmpty());
}

TEST_F(SpokeTest, HaGatewayInThePrimarysSubnetIsNotTakenForThePrimary) {
  ctl.addGateway(gw("spoke-1", "10.0.1.0/24"));
  // Refused, and only the primary stands there: no gateway was made.
  ctl.refuse("create_multicloud_ha_gateway", "no", 1);
  // The first HA creation is refused. The only gateway in the subnet is the primary, so it must
  // not be taken as the result, and the call throws.
  EXPECT_THROW(HsSpokeCmd("a", "spoke-1", {}, "vpc-1", {}, false).create("10.0.1.0/24", {}, "t3"),
               QuillvaneRollbackException);

  // The refusal was for one request only, so the retry creates spoke-1-hagw. Its memento deletes
  // only that gateway.
  auto h = HsSpokeCmd("a", "spoke-1", {}, "vpc-1", {}, false).create("10.0.1.0/24", {}, "t3");
  EXPECT_EQ(h->getSpokeInfo()["gw_name"], "spoke-1-hagw");
  h->restore();
  EXPECT_THAT(names(ctl.gateways()), ElementsAre("spoke-1"));
}

TEST_F(SpokeTest, FailedCreationRaisesNamingTheSetAndMakesNoMemento) {
  ctl.refuse("create_multicloud_ha_gateway", "no capacity");
  ctl.addGateway(gw("spoke-1", "10.0.1.0/24"));
  try {
    // The message names the set (spoke-1), not the requested HA name, and carries the controller's
    // reason verbatim.
    HsSpokeCmd("a", "spoke-1", {}, {}, {}, false).create("10.0.2.0/24", {}, "t3", std::string("wanted-ha"));
    FAIL();
  } catch (const QuillvaneRollbackException& e) {
    EXPECT_STREQ(e.what(), "Spoke gateway spoke-1 creation failure: no capacity");
  }
}

TEST_F(SpokeTest, RefusedPrimaryCreationOfAnExistingPrimaryStillYieldsIt) {
  // The primary already exists in the asked subnet, so the refused creation yields the existing
  // gateway as the result.
  ctl.addGateway(gw("spoke-1", "10.0.1.0/24"));
  auto p = HsSpokeCmd("a", "spoke-1", {}, "vpc-1", "r").create("10.0.1.0/24", {}, "t3");
  EXPECT_EQ(p->getSpokeInfo()["gw_name"], "spoke-1");
}

TEST_F(SpokeTest, MementoWithoutAGatewayNameSendsNothing) {
  // A null, missing or empty gw_name: the restore only logs an alert. An HS delete with no name
  // throws invalid_argument, and none of these sends anything.
  for (const Json& info : {Json{{"gw_name", nullptr}}, Json::object(), Json{{"gw_name", ""}}}) {
    LogCapture logs;
    HsSpokeCreateMemento(info).restore();
    EXPECT_TRUE(logs.contains("**Alert**")) << info.dump();
  }
  EXPECT_THROW(HsSpokeCmd().delete_(), std::invalid_argument);
  EXPECT_THAT(sent(), IsEmpty());
}

// A gateway that is not there has nothing left to delete and no SNAT left to
// switch off (a revert after a run that stopped before creating it).
TEST_F(SpokeTest, UndoingOnAGatewayAlreadyGoneCountsAsDone) {
  // Both undos target a gateway that does not exist. Each iteration starts by clearing the
  // previous iteration's refused listing.
  const std::function<void()> undos[] = {[] { HsSpokeCmd().delete_("gone"); }, [] { SnatCmd("gone").disable(); }};
  for (const auto& undo : undos) {
    ctl.clearFaults();
    LogCapture logs;
    EXPECT_NO_THROW(undo());
    EXPECT_TRUE(logs.contains("  spoke gateway gone is gone already"));
    EXPECT_FALSE(anErrorLogged(logs));

    // When the listing cannot tell, the refusal stands (and the process goes on).
    ctl.refuse("list_primary_and_ha_spoke_gateways", "down");
    EXPECT_THROW(undo(), ControllerError);
  }
}

// The undo of an enable that a killed or refused run may never have sent:
// a controller that refuses to switch off SNAT that is off must not make
// every later revert fail. A reply it cannot read still fails the undo.
TEST_F(SpokeTest, PendingSnatUndoGoesPastARefusalOnly) {
  ctl.addGateway(gw("spoke-1", "10.0.1.0/24"));
  // The emulator's refusal reason is plain text, so the pending memento is tested with a refusal
  // of that kind.
  ctl.refuse("disable_snat", "SNAT is not enabled on spoke-1");
  {
    LogCapture logs;
    // A pending memento stands for an enable that may never have reached the controller, so a
    // refusal is logged as an alert and ignored.
    EXPECT_NO_THROW(SnatCmd("spoke-1").pendingMemento()->restore());
    EXPECT_TRUE(logs.contains("**Alert**"));
  }
  // A recorded enable succeeded: its SNAT was on, and a refusal stands.
  EXPECT_THROW(SnatEnableMemento("spoke-1").restore(), ControllerError);

  ctl.clearFaults();
  // A 500 cannot be read as a refusal, so even the pending memento throws.
  ctl.failWith500("disable_snat");
  EXPECT_THROW(SnatCmd("spoke-1").pendingMemento()->restore(), ControllerError);
}

// ---------------------------------------------------------------- refused changes are errors

TEST_F(SpokeTest, RefusedChangesAreErrorsAfterTheirLine) {
  ctl.addGateway(gw("p", "10.0.1.0/24"));
  struct Case {
    const char* label;
    std::string action;
    std::function<void()> run;
    // line is the C string expected in the log before the error. An empty string means none is
    // checked, which the *c.line test detects.
    const char* line;  // logged before the error, or ""
  } cases[] = {
      {"SNAT on", "enable_snat", [] { SnatCmd("p").enable(); }, "  Returned: False  Result: None"},
      {"SNAT off", "disable_snat", [] { SnatCmd("p").disable(); }, ""},
      {"resize", "change_span_rating", [] { ResizeSpokeGatewayCmd("p", "t3.small", "c5").execute(); },
       "  Returned: False  Result: None"},
      {"resize look-up", "get_gateway_info", [] { ResizeSpokeGatewayCmd("p", "t3.small", "c5").execute(); }, ""},
      {"classic delete", "delete_container", [] { DeployClassicSpokeGwCmd(std::nullopt, "p").undo(); }, ""},
      {"HS delete", "delete_multicloud_gateway", [] { HsSpokeCmd().delete_("p"); }, ""},
  };
  for (const auto& c : cases) {
    // Faults are cleared first, so only this case's action is refused. Its reason must appear in
    // the log, and the error must be thrown.
    ctl.clearFaults();
    ctl.refuse(c.action, "refused on purpose");
    LogCapture logs;
    EXPECT_THROW(c.run(), ControllerError) << c.label;
    EXPECT_TRUE(logs.contains("refused on purpose")) << c.label;
    if (*c.line) {
      EXPECT_TRUE(logs.contains(c.line)) << c.label;
    }
  }
  // All cases share p. None of the refusals may leave it deleted or resized.
  EXPECT_TRUE(ctl.gateway("p")) << "nothing was deleted";
  EXPECT_EQ(ctl.gateway("p")->size, "t3.small");
}

TEST_F(SpokeTest, ReplyWithoutReturnIsNeverSuccess) {
  ctl.addGateway(gw("p", "10.0.1.0/24"));
  // A reply that has results but no return member is logged with return as None and must raise an
  // error that mentions the missing member.
  ctl.replyWith("enable_snat", Json{{"results", "enabled"}});
  LogCapture logs;
  EXPECT_THROW(SnatCmd("p").enable(), ControllerError);
  EXPECT_TRUE(logs.contains("  Returned: None  Result: enabled"));
  EXPECT_TRUE(logs.contains("without 'return'"));
}

TEST_F(SpokeTest, SecretsNeverReachTheLog) {
  ctl.addGateway(gw("p", "10.0.1.0/24"));
  // The session id is echoed in three places: a reply member, a refusal's reason and a result
  // text, each limited to one reply by the final argument.
  ctl.replyWith("disable_snat", Json{{"return", true}, {"results", "ok"}, {"CID", Globals::CID}});
  // Free text that quotes the session id: a refusal's reason, a result text.
  ctl.refuse("enable_snat", "session " + Globals::CID + " has expired", 1);
  ctl.replyWith("change_span_rating", Json{{"return", true}, {"results", "resized in session " + Globals::CID}}, 1);
  LogCapture logs;
  EXPECT_THROW(SnatCmd("p").enable(), ControllerError);
  ResizeSpokeGatewayCmd("p", "t3.small", "c5").execute();
  SnatCmd("p").disable();
  DeployHsSpokeGwCmd("a", "p", std::nullopt, "vpc-1", "r", {nat("n1", "10.0.1.0/24", "t3")}, 1).execute();
  // None of those places reaches the log verbatim, and the echoed member is logged masked.
  EXPECT_THAT(logs.joined(), Not(HasSubstr(Globals::CID)));
  EXPECT_THAT(logs.joined(), HasSubstr("'CID': '****'"));
}

// ---------------------------------------------------------------- open answers of the controller

// Where the controller's answers are open (the names it gives HA gateways,
// what a look-up by an HA name returns, what deleting a primary that still has
// HA gateways does), the spoke library must work with each plausible answer.
class SpokeAnswersTest : public HsSetTest, public ::testing::WithParamInterface<testing::ControllerAnswers> {
 protected:
  // Runs after the fixture members are built and before each test body, so every parameterised
  // test uses that parameter's controller answers.
  void SetUp() override { ctl.setAnswers(GetParam()); }
  // No HA gateway is left without its primary.
  void expectNoOrphans() {
    // Each gateway with a primary must still find that primary standing in the emulator.
    for (const auto& g : ctl.gateways()) {
      if (!g.primary.empty()) {
        EXPECT_TRUE(ctl.gateway(g.primary)) << g.name << " lost its primary";
      }
    }
  }
};

TEST_P(SpokeAnswersTest, SetDeploysOnceAndUndoesCompletely) {
  deploy(3);
  auto gws = ctl.gateways();
  ASSERT_EQ(gws.size(), 3u);
  // Every gateway after the first names spoke-1 as its primary. This relies on the emulator
  // listing the primary first.
  for (size_t i = 1; i < gws.size(); ++i) EXPECT_EQ(gws[i].primary, "spoke-1");
  ctl.clearRequests();
  // A second deploy creates nothing, and the undo then removes every gateway, whatever the
  // variant's answers.
  deploy(3);
  EXPECT_TRUE(ctl.requests("create_multicloud_primary_gateway").empty());
  EXPECT_TRUE(ctl.requests("create_multicloud_ha_gateway").empty());
  DeployHsSpokeGwCmd(std::nullopt, "spoke-1").undo();
  EXPECT_THAT(ctl.gateways(), IsEmpty());
}

TEST_P(SpokeAnswersTest, HaCommandRecordsTheNewGatewayAndItsMementoDeletesIt) {
  auto p = HsSpokeCmd("acct", "spoke-1", std::nullopt, "vpc-1", "r").create("10.0.1.0/24", {}, "t3");
  // One HA gateway in another subnet, one in the primary's own subnet.
  for (const char* subnet : {"10.0.2.0/24", "10.0.1.0/24"}) {
    auto before = names(ctl.gateways());
    auto h = HsSpokeCmd("acct", "spoke-1", std::nullopt, "vpc-1", "r", false).create(subnet, {}, "t3");
    std::string made;
    for (const auto& n : names(ctl.gateways()))
      if (std::find(before.begin(), before.end(), n) == before.end()) made = n;
    ASSERT_FALSE(made.empty()) << subnet;
    EXPECT_EQ(h->getSpokeInfo()["gw_name"], made) << subnet;
    EXPECT_EQ(h->getSpokeInfo()["gw_subnet_cidr"], subnet);
    h->restore();
    EXPECT_FALSE(ctl.gateway(made)) << subnet;
    EXPECT_TRUE(ctl.gateway("spoke-1")) << "the primary is never taken for the new gateway";
  }
  p->restore();
  EXPECT_THAT(ctl.gateways(), IsEmpty());
}

TEST_P(SpokeAnswersTest, UndoWithARefusedHaDeletionKeepsThePrimaryAndFinishesLater) {
  deploy(3);
  // One HA deletion is refused. The undo fails but keeps the primary and leaves no orphan, and a
  // second undo completes the deletion.
  ctl.refuse("delete_multicloud_gateway", "busy", 1);
  EXPECT_THROW(DeployHsSpokeGwCmd(std::nullopt, "spoke-1").undo(), ControllerError);
  EXPECT_TRUE(ctl.gateway("spoke-1"));
  expectNoOrphans();
  DeployHsSpokeGwCmd(std::nullopt, "spoke-1").undo();
  EXPECT_THAT(ctl.gateways(), IsEmpty());
}

// One instance per ControllerAnswers variant.
INSTANTIATE_TEST_SUITE_P(ControllerVariants, SpokeAnswersTest, ::testing::ValuesIn(testing::ControllerAnswers::all()),
                         [](const ::testing::TestParamInfo<testing::ControllerAnswers>& info) {
                           // Each variant's label becomes the test's name suffix. Characters other
                           // than letters and digits become underscores, so "a b-c" gives "a_b_c".
                           // The unsigned char cast keeps isalnum defined for bytes above 127.
                           std::string name = info.param.label();
                           for (auto& ch : name)
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return name;
                         });

// SNAT is read back once after enable_snat answers success: a controller
// that says it is on, by either member its details may carry, passes; one
// that says it is off fails the step naming it, and details that say neither
// pass with a warning (the controller's answer stands).
TEST_F(SpokeTest, SnatIsReadBackOnceAfterItsEnabling) {
  const Json base = {{"gw_name", "p"}, {"vpc_id", "vpc-1"}};
  // Merges the extra members into a copy of base and wraps the result as a successful
  // get_gateway_info reply.
  const auto details = [&](const Json& extra) {
    Json results = base;
    results.update(extra);
    return Json{{"return", true}, {"results", results}};
  };
  struct Case {
    // error is a substring the ControllerError must contain, and empty means enable must succeed.
    // A non-empty warning means the "do not show" line is expected.
    std::string name;
    Json info;  // get_gateway_info's reply; null: the controller's own
    std::string error, warning;
  };
  const std::string off = "SNAT is still off on spoke gateway p after the controller answered enable_snat with success";
  // enable_nat "yes" or snat_enabled true counts as on, and "no" or false counts as off. Details
  // that show neither pass with a warning. Details that cannot be read fail the step.
  const std::vector<Case> cases = {
      {"as the controller keeps it", nullptr, "", ""},
      {"enable_nat yes alone", details({{"enable_nat", "yes"}}), "", ""},
      {"snat_enabled alone", details({{"snat_enabled", true}}), "", ""},
      {"enable_nat no", details({{"enable_nat", "no"}}), off, ""},
      {"snat_enabled false", details({{"snat_enabled", false}}), off, ""},
      {"neither", details(Json::object()), "", "do not show whether SNAT is on"},
      {"details refused", Json{{"return", false}, {"reason", "no"}}, "cannot read the details of spoke gateway p", ""},
  };
  ctl.addGateway(gw("p", "10.0.1.0/24"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ctl.clearFaults();
    ctl.clearRequests();
    // A null info leaves the emulator's own reply, which reports the SNAT state it keeps.
    if (!c.info.is_null()) ctl.replyWith("get_gateway_info", c.info);
    LogCapture log;
    if (c.error.empty()) {
      EXPECT_TRUE(SnatCmd("p").enable());
    } else {
      try {
        SnatCmd("p").enable();
        ADD_FAILURE() << "no error";
      } catch (const ControllerError& e) {
        EXPECT_THAT(e.what(), HasSubstr(c.error));
      }
    }
    // Exactly one read-back follows each successful enable_snat, whether the step then passes or
    // fails.
    EXPECT_EQ(ctl.requests("get_gateway_info").size(), 1u);
    EXPECT_EQ(log.contains("do not show whether SNAT is on"), !c.warning.empty()) << log.joined();
  }
  // A controller that answers success and leaves SNAT off.
  ctl.clearFaults();
  ctl.addGateway(gw("q", "10.0.2.0/24"));
  // The canned success leaves the emulator's SNAT off, and the emulator's own read-back reports it
  // off, so the step fails.
  ctl.replyWith("enable_snat", Json{{"return", true}, {"results", "SNAT enabled."}});
  EXPECT_THROW(SnatCmd("q").enable(), ControllerError);
  EXPECT_FALSE(ctl.gateway("q")->snat);
}

// ---------------------------------------------------------------- stored form

TEST_F(SpokeTest, EveryMementoKindRebuildsFromItsStoredForm) {
  ctl.addGateway(gw("p", "10.0.1.0/24"));
  // One memento of each kind. The resize runs after the enable on the same gateway p.
  std::vector<MementoPtr> made{
      HsSpokeCmd("a", "new", {}, "v", "r").create("10.0.5.0/24", {}, "t3"),
      SnatCmd("p").enable(),
      ResizeSpokeGatewayCmd("p", "t3.small", "c5.large").execute(),
  };
  // Stored forms: SNAT holds only the gateway name, resize holds the name and both sizes, and the
  // HS creation holds one spoke_info member.
  EXPECT_EQ(made[1]->toDict().dump(), R"({"spoke_gw_name":"p"})");
  EXPECT_EQ(made[2]->toDict().dump(), R"({"spoke_gw_name":"p","from_gw_size":"t3.small","to_gw_size":"c5.large"})");
  EXPECT_EQ(made[0]->toDict().size(), 1u);
  EXPECT_EQ(made[0]->toDict()["spoke_info"]["gw_name"], "new");
  for (const auto& m : made) {
    // Through the text form, as the memento file holds it.
    Json stored = Json::parse(dumpJson(m->toDict(), 0));
    MementoPtr rebuilt = buildMemento(m->kind(), stored);
    EXPECT_EQ(rebuilt->toDict(), m->toDict()) << m->kind();
  }
  EXPECT_THROW(buildMemento("SnatEnableMemento", Json::object()), KeyError);
  EXPECT_THROW(buildMemento("ResizeSpokeGatewayMemento", Json{{"spoke_gw_name", "p"}}), KeyError);
}

// Run by the next test in a child process: rebuilds the mementos of a file
// and restores them, newest first.
TEST(SpokeFreshProcess, RestoreStoredMementos) {
  // Without the file variable the test is skipped. This keeps it from running in a normal test
  // run.
  const char* file = std::getenv("TRELMARK_TEST_MEMENTO_FILE");
  if (!file) GTEST_SKIP() << "run by RestoresInAFreshProcess";
  // No fixture runs here, so the memento kinds and the controller's address and session are set up
  // by hand from the environment.
  registerSpokeMementos();
  Globals::controller_ip = std::getenv("TRELMARK_TEST_CONTROLLER");
  Globals::CID = std::getenv("TRELMARK_TEST_CID");
  Json stored = Json::parse(readFile(file));
  // The array is read in reverse, so the newest memento is restored first.
  for (auto it = stored.rbegin(); it != stored.rend(); ++it)
    buildMemento((*it)["kind"], (*it)["attributes"])->restore();
}

TEST_F(SpokeTest, RestoresInAFreshProcess) {
  ctl.addGateway(gw("p", "10.0.1.0/24"));
  // Each memento is stored as kind and attributes, in creation order: creation, SNAT enable, then
  // resize.
  Json stored = Json::array();
  for (const MementoPtr& m :
       std::vector<MementoPtr>{HsSpokeCmd("a", "new", {}, "v", "r").create("10.0.5.0/24", {}, "t3"),
                               SnatCmd("p").enable(), ResizeSpokeGatewayCmd("p", "t3.small", "c5.large").execute()}) {
    stored.push_back(Json{{"kind", m->kind()}, {"attributes", m->toDict()}});
  }
  ASSERT_TRUE(ctl.gateway("new"));
  ASSERT_TRUE(ctl.gateway("p")->snat);
  testing::TempDir dir;
  writeFileAtomic(dir.file("mementos.json"), dumpJson(stored, 2));
  ctl.clearRequests();

  // Everything the child needs is made before the fork: the test controller's
  // threads keep running in this process.
  std::vector<std::string> envText;
  // The child gets the parent's environment plus the memento file, the emulator's address and the
  // session id.
  for (char** e = environ; *e; ++e) envText.push_back(*e);
  envText.push_back("TRELMARK_TEST_MEMENTO_FILE=" + dir.file("mementos.json"));
  envText.push_back("TRELMARK_TEST_CONTROLLER=" + ctl.address());
  envText.push_back("TRELMARK_TEST_CID=" + Globals::CID);
  std::vector<char*> envp;
  for (auto& t : envText) envp.push_back(t.data());
  envp.push_back(nullptr);
  // /proc/self/exe resolves to this test binary. The filter makes the child run only the child
  // test.
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=SpokeFreshProcess.RestoreStoredMementos";
  char* argv[] = {self.data(), filter.data(), nullptr};
  // After the fork, the child calls only execve and _exit. An _exit status of 127 marks a failed
  // exec without running this process's destructors.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execve(self.c_str(), argv, envp.data());
    ::_exit(127);
  }
  // The child must exit normally with 0, and its requests must show the reverse order: the resize
  // undone (look-up and change), SNAT off, then the created gateway deleted.
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_THAT(sent(),
              ElementsAre("get_gateway_info", "change_span_rating", "disable_snat", "delete_multicloud_gateway"));
  EXPECT_EQ(ctl.gateway("p")->size, "t3.small");
  EXPECT_FALSE(ctl.gateway("p")->snat);
  EXPECT_FALSE(ctl.gateway("new"));
}

}  // namespace
}  // namespace trelmark
