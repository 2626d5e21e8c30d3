// The direct road's controller look-ups and spoke backup against the
// in-process test controller, with the answers a controller may give.
#include "lib/direct_road.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "emulators/controller_fixture.h"
#include "package/exceptions.h"
#include "package/files.h"
#include "support/test_support.h"

namespace trelmark {
namespace {

using testing::ControllerEmulator;
using testing::EmuGateway;

// A classic gateway with a fixed subnet; a non-empty primary makes it the HA gateway of that
// primary, named primary plus "-hagw" in these tests.
EmuGateway gw(const std::string& name, const std::string& vpc, const std::string& primary = "") {
  EmuGateway g;
  g.name = name;
  g.kind = "classic";
  g.vpc_id = vpc;
  g.primary = primary;
  g.subnet_cidr = "10.0.0.0/26";
  return g;
}

class DirectRoadController : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::resetProcessState();
    // Every controller request in the tests carries this session id.
    cid = env.controller().openSession();
  }
  Json discover(const std::string& vpc) {
    return direct_road::get_existing_gw_info(env.url("/v1/api"), cid, "admin", "pw", vpc);
  }
  testing::ControllerTestEnv env;
  std::string cid;
};

// vpc-1 holds a and c, each with an HA gateway, and b stands in vpc-2. In list order, the last
// spoke in vpc-1 is c in both cases; c-hagw, listed after c, is never chosen, and the HA record
// comes from c's -hagw gateway. No transit is set up, so none is found to detach from.
TEST_F(DirectRoadController, TheLastSpokeOfTheVpcWinsAndItsHaGatewayIsNeverTakenForIt) {
  auto& c = env.controller();
  for (const auto& g :
       {gw("a", "vpc-1"), gw("a-hagw", "vpc-1", "a"), gw("b", "vpc-2"), gw("c", "vpc-1"), gw("c-hagw", "vpc-1", "c")})
    c.addGateway(g);
  struct Case {
    const char* name;
    Json listed;
    std::string spoke;
  };
  const Case cases[] = {
      {"primaries only", Json::array({"a", "b", "c"}), "c"},
      // A controller that lists HA gateways beside their primaries.
      {"HA gateways listed too", Json::array({"a", "c", "c-hagw", "b"}), "c"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // The override stays until clearFaults, which runs at the end of each case.
    c.replyWith("list_spoke_gws", ControllerEmulator::ok(k.listed));
    Json found = discover("vpc-1");
    EXPECT_EQ(found["spoke_to_detach"], k.spoke);
    EXPECT_EQ(found["existing_spoke_hagw_info"]["gw_name"], k.spoke + "-hagw");
    EXPECT_TRUE(found["transit_to_detach_from"].is_null());
    c.clearFaults();
  }
}

// A gateway in "VPC-1" does not match "vpc-1", so no spoke is found and the run exits with 1. A
// spoke named ../x is found but refused with runtime_error; the backup names its files after
// gateways, as the backup test shows.
TEST_F(DirectRoadController, NoSpokeInTheVpcOrAnUnsafeNameStopsWithStatus1) {
  auto& c = env.controller();
  c.addGateway(gw("a", "VPC-1"));
  try {
    discover("vpc-1");
    FAIL() << "no spoke must stop the run";
  } catch (const ProcessExit& e) {
    EXPECT_EQ(e.status, 1);
  }
  c.addGateway(gw("../x", "vpc-1"));
  c.addGateway(gw("../x-hagw", "vpc-1", "../x"));
  EXPECT_THROW(discover("vpc-1"), std::runtime_error);
}

TEST_F(DirectRoadController, ARefusedActionIsAnErrorAfterItsReplyIsPrinted) {
  env.controller().addGateway(gw("a", "vpc-1"));
  // The refusal applies once: the first call prints the controller's reply and throws, and the
  // second enables SNAT.
  env.controller().refuse("enable_snat", "not now", 1);
  ::testing::internal::CaptureStdout();
  EXPECT_THROW(direct_road::enable_single_ip_snat(env.url("/v1/api"), cid, "admin", "pw", "acct", "a"),
               ControllerRefusedError);
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, ::testing::HasSubstr("'return': False"));
  EXPECT_THAT(out, ::testing::HasSubstr("not now"));
  direct_road::enable_single_ip_snat(env.url("/v1/api"), cid, "admin", "pw", "acct", "a");
  EXPECT_TRUE(env.controller().gateway("a")->snat);
}

// a.txt already exists, so it is skipped with a message and keeps its content, while a-hagw.txt is
// written as one line of JSON; gateway info is still fetched once per gateway, two requests in
// all.
TEST_F(DirectRoadController, TheSpokeBackupWritesOnlyTheFileThatIsMissing) {
  env.controller().addGateway(gw("a", "vpc-1"));
  env.controller().addGateway(gw("a-hagw", "vpc-1", "a"));
  testing::TempDir dir;
  const std::string folder = dir.path() + "/vpc-1/gw/";
  makeDirs(folder);
  writeFileAtomic(folder + "a.txt", "earlier");
  ::testing::internal::CaptureStdout();
  direct_road::backup_spoke_gw(env.url("/v1/api"), cid, "admin", "pw", "a", folder, "vpc-1");
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, ::testing::HasSubstr("File " + folder + "a.txt already exists. Skipping backup."));
  EXPECT_EQ(readFile(folder + "a.txt"), "earlier");
  std::string ha = readFile(folder + "a-hagw.txt");
  EXPECT_EQ(ha.find('\n'), std::string::npos);
  EXPECT_EQ(Json::parse(ha)["gw_name"], "a-hagw");
  EXPECT_EQ(env.controller().requests("get_gateway_info").size(), 2u);
}

// A gateway of that name in another VPC is never this VPC's: the spoke
// backup (whose gateways the road then deletes) refuses it and writes
// nothing, and the name check before the first change names its VPC.
TEST_F(DirectRoadController, AGatewayOfTheNameInAnotherVpcIsNeverTakenForThisVpcs) {
  // Both gateways stand in vpc-2, so a backup for vpc-1 is refused before the folder is even
  // created.
  env.controller().addGateway(gw("a", "vpc-2"));
  env.controller().addGateway(gw("a-hagw", "vpc-2", "a"));
  testing::TempDir dir;
  const std::string folder = dir.path() + "/vpc-1/gw/";
  EXPECT_THROW(direct_road::backup_spoke_gw(env.url("/v1/api"), cid, "admin", "pw", "a", folder, "vpc-1"),
               ControllerRefusedError);
  EXPECT_FALSE(pathExists(folder));
  // name_clash returns an empty string when the names are free, otherwise one message naming the
  // taken name, the VPC it stands in and the option to change.
  EXPECT_EQ(direct_road::name_clash(env.url("/v1/api"), cid, "admin", "pw", {"b", "a-hagw"}, "vpc-1", "--spoke-gw-name",
                                    {}),
            "the gateway name a-hagw is taken by a gateway in vpc-2, not in vpc-1: choose another --spoke-gw-name");
  // In this VPC: taken, unless it is a gateway the run replaces; unknown: free.
  EXPECT_EQ(direct_road::name_clash(env.url("/v1/api"), cid, "admin", "pw", {"b", "a-hagw"}, "vpc-2",
                                    "--spoke-gw-name", {}),
            "the gateway name a-hagw is taken by gateway a-hagw, which stands in vpc-2 already and which no run of "
            "the road created: choose another --spoke-gw-name");
  // Names the run replaces do not clash even in their own VPC, and an empty option name is
  // accepted.
  EXPECT_EQ(direct_road::name_clash(env.url("/v1/api"), cid, "admin", "pw", {"a", "a-hagw", "b"}, "vpc-2", "",
                                    {"a", "a-hagw"}),
            "");
}

// The road's own by its tag's value for this VPC only: a key with another
// value, a Name, or another VPC's value leaves a gateway the VPC's own. The
// value names the run that created it.
TEST(DirectRoadTemporaries, OnlyTheTagValueTheRoadWritesForThisVpcMarksItsOwn) {
  // Builds NAT gateway records; road gives the road's tag with one value of the form vpc/run/use.
  const auto tagged = [](const Json& tags) { return Json{{"NatGatewayId", "nat-1"}, {"Tags", tags}}; };
  const auto road = [](const std::string& value) {
    return Json::array({Json{{"Key", "trelmark-direct-road"}, {"Value", value}}});
  };
  // Only a value whose first segment is exactly the VPC id, with a non-empty run id and a single
  // temporary use segment, marks a record as the road's own; for every other record roadUse and
  // roadRunId are empty.
  struct Case {
    const char* what;
    Json record;
    bool own;
    const char* use;
    const char* runId;
  } cases[] = {
      {"this VPC's temp-gw1", tagged(road("vpc-a/5f1c-77/temp-gw1")), true, "temp-gw1", "5f1c-77"},
      {"an earlier run's temp-gw2", tagged(road("vpc-a/earlier-run/temp-gw2")), true, "temp-gw2", "earlier-run"},
      {"another VPC's value", tagged(road("vpc-b/5f1c-77/temp-gw1")), false, "", ""},
      {"a VPC id that only begins the same", tagged(road("vpc-ab/5f1c-77/temp-gw1")), false, "", ""},
      {"an empty value", tagged(road("")), false, "", ""},
      {"no run id", tagged(road("vpc-a//temp-gw1")), false, "", ""},
      {"another use", tagged(road("vpc-a/5f1c-77/spoke")), false, "", ""},
      {"a nested use", tagged(road("vpc-a/5f1c-77/x/temp-gw1")), false, "", ""},
      {"the Name alone", tagged(Json::array({Json{{"Key", "Name"}, {"Value", "temp-gw1"}}})), false, "", ""},
      {"no tags", Json{{"NatGatewayId", "nat-1"}}, false, "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(direct_road::isRoadTemporary(c.record, "vpc-a"), c.own) << c.what;
    EXPECT_EQ(direct_road::roadUse(c.record, "vpc-a"), c.use) << c.what;
    EXPECT_EQ(direct_road::roadRunId(c.record, "vpc-a"), c.runId) << c.what;
  }
}

}  // namespace
}  // namespace trelmark
