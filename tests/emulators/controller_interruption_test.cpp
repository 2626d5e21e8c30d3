// The test controller's part in the interruption harness: only changes
// count; the k-th is refused, or carried out with its reply held; its state
// taken as a snapshot and given back.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "emulators/controller_fixture.h"
#include "package/controller.h"

namespace trelmark::testing {
namespace {

// A controller with one spoke gateway, and the actions on that gateway.
class ControllerInterruption : public ::testing::Test {
 protected:
  ControllerInterruption() {
    spoke.name = "spoke";
    spoke.subnet_cidr = "10.0.1.0/24";
    controller.addGateway(spoke);
  }
  Json post(const std::string& action) {
    return postControllerForm(env.url("/v1/api"),
                              Json{{"action", action}, {"CID", Globals::CID}, {"gateway_name", "spoke"}});
  }

  ControllerTestEnv env;
  ControllerEmulator& controller = env.controller();
  EmuGateway spoke;
};

TEST_F(ControllerInterruption, CountsChangesAndRefusesOrHoldsTheKth) {
  controller.interruptAt(2, "refuse");
  EXPECT_EQ(post("enable_snat")["return"], true);
  post("get_gateway_info");
  EXPECT_EQ(post("disable_snat")["return"], false);
  EXPECT_TRUE(controller.gateway("spoke")->snat);
  EXPECT_EQ(controller.changes()["operations"], Json::array({"enable_snat", "disable_snat"}));

  controller.interruptAt(1, "hang");
  std::thread held([&] {
    try {
      post("disable_snat");
    } catch (const std::exception&) {
    }
  });
  for (int i = 0; i < 500 && !controller.changes()["hanging"].get<bool>(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(controller.changes()["hanging"].get<bool>());
  EXPECT_FALSE(controller.gateway("spoke")->snat);  // carried out, reply held
  controller.releaseInterruption();
  held.join();
}

TEST_F(ControllerInterruption, ASnapshotGivesGatewaysAndAccountsBack) {
  controller.addAccount(Json{{"account_name", "acct"}});
  controller.snapshot("scene");
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(post("enable_snat")["return"], true);
    EmuGateway other = spoke;
    other.name = "later";
    controller.addGateway(other);
    controller.addAccount(Json{{"account_name", "later"}});
    controller.refuse("disable_snat", "refused");
    ASSERT_TRUE(controller.restore("scene"));
    EXPECT_TRUE(controller.requests().empty());
    ASSERT_EQ(controller.gateways().size(), 1u);
    EXPECT_FALSE(controller.gateway("spoke")->snat);
    EXPECT_EQ(controller.accounts(), Json::array({Json{{"account_name", "acct"}}}));
    // The session the test logged in with stands, and no fault is left.
    EXPECT_EQ(post("disable_snat")["return"], true);
  }
  EXPECT_FALSE(controller.restore("no such snapshot"));
}

}  // namespace
}  // namespace trelmark::testing
