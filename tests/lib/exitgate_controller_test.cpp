// The spoke-gateway subnet query against the test controller.
#include <gtest/gtest.h>

#include "emulators/controller_fixture.h"
#include "lib/exitgate.h"
#include "support/test_support.h"

namespace trelmark {
namespace {

using testing::ControllerTestEnv;
using testing::EmuGateway;
using testing::LogCapture;

class ExitgateControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The reset runs before the emulator is built, so globals left by an earlier test cannot leak
    // into this one.
    testing::resetProcessState();
    env = std::make_unique<ControllerTestEnv>();
    for (auto [name, cidr] : {std::pair{"spoke-a", "10.0.1.0/24"}, std::pair{"spoke-b", "10.0.2.0/24"}}) {
      EmuGateway g;
      g.name = name;
      g.subnet_cidr = cidr;
      env->controller().addGateway(g);
    }
  }
  void TearDown() override {
    // The emulator is released first and the process state reset after it, the reverse of SetUp.
    env.reset();
    testing::resetProcessState();
  }
  Json query(const std::vector<std::string>& names) { return getSubnetWithSpokeGw(Globals::CID, env->url(), names); }

  std::unique_ptr<ControllerTestEnv> env;
};

TEST_F(ExitgateControllerTest, CollectsEachAnsweredGatewayInNameOrderAndLogsRefusals) {
  LogCapture log;
  // The names mix an unknown gateway and a repeat. The expected result keeps the input order,
  // drops the refused name and keeps the duplicate, so spoke-b appears twice.
  Json got = query({"spoke-b", "spoke-missing", "spoke-a", "spoke-b"});
  EXPECT_EQ(got.dump(), R"([{"gw_name":"spoke-b","cidr":"10.0.2.0/24"},{"gw_name":"spoke-a","cidr":"10.0.1.0/24"},)"
                        R"({"gw_name":"spoke-b","cidr":"10.0.2.0/24"}])");
  EXPECT_EQ(log.messages(),
            (std::vector<std::string>{"- find subnet with spoke gateway",
                                      "  {'return': False, 'reason': 'Gateway spoke-missing does not exist.'}"}));
  auto requests = env->controller().requests("get_gateway_info");
  // Four requests means one per name asked, counting the refused name and the repeat.
  ASSERT_EQ(requests.size(), 4u);
  for (const auto& r : requests) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.path, "/v2/api");
    EXPECT_EQ(r.fieldsIn(), "body");
    EXPECT_EQ(r.names(), (std::vector<std::string>{"CID", "action", "gateway_name"}));
    EXPECT_EQ(r.field("CID"), Globals::CID);
  }
}

TEST_F(ExitgateControllerTest, JudgesEachReplyByItsReturnFlag) {
  struct Case {
    const char* name;
    Json reply;
    Json expected;  // null: the query fails
  };
  // The "no names" case has a null reply, so no reply is configured, the name list stays empty,
  // and the result must be an empty array.
  const Case cases[] = {
      {"no names", nullptr, Json::array()},
      {"return 0 is a refusal", Json{{"return", 0}, {"results", "x"}}, Json::array()},
      {"the reported name wins",
       Json{{"return", true}, {"results", {{"gw_name", "spoke-a-renamed"}, {"gw_subnet_cidr", "10.0.9.0/24"}}}},
       Json::array({Json{{"gw_name", "spoke-a-renamed"}, {"cidr", "10.0.9.0/24"}}})},
      {"no return flag", Json{{"results", "x"}}, nullptr},
      {"success without results", Json{{"return", true}}, nullptr},
  };
  for (const auto& c : cases) {
    env->controller().clearFaults();
    env->controller().clearRequests();
    std::vector<std::string> names;
    if (!c.reply.is_null()) {
      // The configured reply answers the query for spoke-a, the one name asked in every case that
      // has a reply.
      env->controller().replyWith("get_gateway_info", c.reply, 1);
      names = {"spoke-a"};
    }
    if (c.expected.is_null()) {
      EXPECT_ANY_THROW(query(names)) << c.name;
    } else {
      EXPECT_EQ(query(names), c.expected) << c.name;
    }
    // Exactly one request per name is expected, and none when the list is empty. This holds for
    // failing cases too, so a bad reply still costs just its one request.
    EXPECT_EQ(env->controller().requests().size(), names.size()) << c.name;
  }
}

}  // namespace
}  // namespace trelmark
