// The test_controller program as the end-to-end tests start it: port on
// stdout, login, actions, seeded state, faults and the request log over its
// control endpoints.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "emulators/controller_process.h"
#include "package/controller.h"
#include "support/test_support.h"

namespace trelmark {
namespace {

using ::testing::ElementsAre;

TEST(TestControllerProgram, ServesActionsStateFaultsAndItsRequestLog) {
  testing::resetProcessState();
  testing::TempDir dir;
  // The controller runs as a child program with its certificates under the temp dir, and pointing
  // the CA bundle variable at its CA cert lets the client trust it.
  testing::ControllerProcess ctl(TM_BINARY_DIR "/test_controller", dir.path());
  ::setenv("TRELMARK_CONTROLLER_CA_BUNDLE", ctl.certs().caCert.c_str(), 1);
  std::string url = "https://" + ctl.address() + "/v2/api";

  testing::EmuGateway seeded;
  seeded.name = "spoke-1";
  seeded.subnet_cidr = "10.0.1.0/24";
  ctl.addGateways({seeded});
  ctl.addAccounts(Json::array({Json{{"account_name", "aws-1"}}}));

  // getCid takes the bare address; log[0] below shows the login reaching /v1/api with fields
  // action, username and password in that order.
  auto [version, cid] = getCid(ctl.address(), "admin", std::string("test-controller-password"));
  Json list = Json::object();
  list["CID"] = cid;
  list["action"] = "list_primary_and_ha_spoke_gateways";
  EXPECT_EQ(postControllerForm(url, list)["results"][0]["name"], "spoke-1");

  Json snat = Json::object();
  snat["CID"] = cid;
  snat["action"] = "enable_snat";
  snat["gateway_name"] = "spoke-1";
  // The first enable_snat after this fault is refused with reason not now, and the second one
  // succeeds and sets the gateway's snat flag, so here the fault covers a single request.
  ctl.fault("enable_snat", "refuse", "not now", 1);
  EXPECT_EQ(postControllerForm(url, snat)["reason"], "not now");
  EXPECT_EQ(postControllerForm(url, snat)["return"], true);
  EXPECT_TRUE(ctl.gateways().at(0).snat);
  Json accounts = Json::object();
  accounts["CID"] = cid;
  accounts["action"] = "list_accounts";
  EXPECT_EQ(postControllerForm(url, accounts)["results"]["account_list"], ctl.accounts());
  EXPECT_EQ(ctl.accounts(), Json::parse(R"([{"account_name": "aws-1"}])"));

  auto log = ctl.requests();
  // Five requests: login, the listing, two enable_snat and list_accounts, the same sequence
  // actions() reports below.
  ASSERT_EQ(log.size(), 5u);
  EXPECT_EQ(log[0].path, "/v1/api");
  EXPECT_THAT(log[0].names(), ElementsAre("action", "username", "password"));
  EXPECT_EQ(log[1].fieldsIn(), "body");
  EXPECT_THAT(ctl.actions(), ElementsAre("login", "list_primary_and_ha_spoke_gateways", "enable_snat", "enable_snat",
                                         "list_accounts"));

  // reset empties the seeded gateways and accounts and also drops sessions, so the earlier CID is
  // refused with return false.
  ctl.reset();
  EXPECT_TRUE(ctl.gateways().empty());
  EXPECT_TRUE(ctl.accounts().empty());
  EXPECT_EQ(postControllerForm(url, list)["return"], false) << "sessions end with a reset";
  ::unsetenv("TRELMARK_CONTROLLER_CA_BUNDLE");
}

}  // namespace
}  // namespace trelmark
