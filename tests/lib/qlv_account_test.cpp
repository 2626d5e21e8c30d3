// The controller access account against the test controller: the three
// requests and their fields, listed and missing accounts, dry run, gateway
// roles, refusals, the controller's answers in each plausible form, and the
// login's refusal to start without its password variable.
#include "lib/qlv_account.h"

#include <gtest/gtest.h>

#include <optional>

#include "emulators/controller_fixture.h"
#include "package/Globals.h"
#include "package/exceptions.h"
#include "support/test_support.h"

namespace trelmark {
namespace {

using testing::ControllerTestEnv;
using testing::Fields;
using testing::LogCapture;

constexpr const char* kControllerAccount = "999988887777";

// Builds the run settings with no aws_account_name, so the account name comes out as
// aws-012345678901 from the VPC's account. Each key of controllerExtra replaces the whole value
// under "controller" (e.g. {"gateway_role_app": "gw-app"} replaces its null); nothing outside
// "controller" can be changed this way.
Json config(const Json& controllerExtra = Json::object()) {
  Json c = Json::parse(R"({
    "id": "replace_exitgate_with_new_eip",
    "hs_mode": 0,
    "log_output_path": "/tmp/out",
    "vpc": {"vpc_id": "vpc-1", "aws_account_id": "012345678901", "role_name": "r", "region": "us-east-1"},
    "controller": {"controller_ip": "127.0.0.1", "controller_user": "admin",
                   "controller_password_env": "TRELMARK_TEST_CONTROLLER_PASSWORD",
                   "aws_account_name": null, "ctrl_role_app": "qlv-role-app", "ctrl_role_ec2": "qlv-role-ec2",
                   "gateway_role_app": null, "gateway_role_ec2": null},
    "backup": {"backup_folder": "/tmp/bk", "s3_bucket": "bkt", "exitgate_backup_dir": "backups"},
    "test": {}
  })");
  for (const auto& [k, v] : controllerExtra.items()) c["controller"][k] = v;
  return c;
}

// Each test gets a fresh controller emulator, and process state is reset on both sides, so Globals
// such as dry_run and CID never carry from one test into the next.
class QlvAccountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::resetProcessState();
    env = std::make_unique<ControllerTestEnv>();
    // The emulator answers get_ctrl_aws_acct_num with this number, which the EC2 role ARN is built
    // under, while the app role ARN uses the VPC's own account.
    env->controller().setControllerAccountNumber(kControllerAccount);
  }
  void TearDown() override {
    env.reset();
    testing::resetProcessState();
  }
  testing::ControllerEmulator& ctl() { return env->controller(); }
  std::vector<std::string> actions() { return ctl().actions(); }

  std::unique_ptr<ControllerTestEnv> env;
};

TEST_F(QlvAccountTest, AMissingAccountIsCreatedWithItsRoleArns) {
  struct Case {
    const char* name;
    Json roles;
    std::vector<std::string> fieldNames;
  };
  const std::vector<std::string> eight = {"action",  "CID",          "account_name", "cloud_type", "aws_account_number",
                                          "aws_iam", "aws_role_arn", "aws_role_ec2"};
  std::vector<std::string> ten = eight;
  ten.push_back("aws_gateway_role_app");
  ten.push_back("aws_gateway_role_ec2");
  // Only the app gateway role still gives the role an aws_gateway_role_arn (checked below), yet
  // the creation sends the two gateway fields only when both roles are set, so that case stays at
  // eight fields.
  const Case cases[] = {
      {"no gateway roles", Json::object(), eight},
      {"only the app gateway role", Json{{"gateway_role_app", "gw-app"}}, eight},
      {"both gateway roles", Json{{"gateway_role_app", "gw-app"}, {"gateway_role_ec2", "gw-ec2"}}, ten},
  };
  for (const auto& c : cases) {
    // reset drops the accounts and session of the previous case, so a new session is opened and
    // put in Globals::CID before anything is built.
    ctl().reset();
    Globals::CID = ctl().openSession();
    SettingsBridge ca(config(c.roles));
    LogCapture logs("trelmark", logging::INFO);
    // Construction already sends get_ctrl_aws_acct_num; execute then sends the list and the
    // creation, which gives the three actions in that order.
    CreateQuillvaneAccount account(ca);
    EXPECT_EQ(account.qlv_role.aws_role_arn, "arn:aws:iam::012345678901:role/qlv-role-app");
    EXPECT_EQ(account.qlv_role.aws_role_ec2, std::string("arn:aws:iam::") + kControllerAccount + ":role/qlv-role-ec2");
    EXPECT_EQ(account.qlv_role.aws_gateway_role_arn.has_value(), c.roles.contains("gateway_role_app")) << c.name;
    account.execute();

    EXPECT_EQ(actions(), (std::vector<std::string>{"get_ctrl_aws_acct_num", "list_accounts", "setup_account_profile"}))
        << c.name;
    for (const auto& r : ctl().requests()) {
      EXPECT_EQ(r.path, "/v2/api") << c.name;
      // Every request, GET or POST, carries its fields in the body.
      EXPECT_EQ(r.fieldsIn(), "body") << c.name << " " << r.action();
    }
    auto list = ctl().requests("list_accounts").at(0);
    EXPECT_EQ(list.method, "GET");
    EXPECT_EQ(list.names(), (std::vector<std::string>{"CID", "action", "aws_iam_role_based"}));
    EXPECT_EQ(list.field("aws_iam_role_based"), "True");
    EXPECT_EQ(ctl().requests("get_ctrl_aws_acct_num").at(0).names(), (std::vector<std::string>{"action", "CID"}));
    auto create = ctl().requests("setup_account_profile").at(0);
    EXPECT_EQ(create.method, "POST");
    EXPECT_EQ(create.names(), c.fieldNames) << c.name;
    EXPECT_EQ(create.field("account_name"), "aws-012345678901");
    EXPECT_EQ(create.field("cloud_type"), "1");
    EXPECT_EQ(create.field("aws_account_number"), "012345678901");
    EXPECT_EQ(create.field("aws_iam"), "true");
    if (c.fieldNames.size() == 10) {
      EXPECT_EQ(create.field("aws_gateway_role_app"), "arn:aws:iam::012345678901:role/gw-app");
      EXPECT_EQ(create.field("aws_gateway_role_ec2"), "arn:aws:iam::012345678901:role/gw-ec2");
    }
    auto lines = logs.messages();
    ASSERT_EQ(lines.size(), 4u) << c.name;
    EXPECT_EQ(lines[0], "- Check if account aws-012345678901 exists in controller");
    EXPECT_EQ(lines[1], "  Not found!");
    EXPECT_EQ(lines[2], "- Create account aws-012345678901 in controller");
    // Only the start of the result line is fixed; what the controller returns after "Result: " is
    // not checked.
    EXPECT_EQ(lines[3].rfind("  Returned: True  Result: ", 0), 0u) << lines[3];
    EXPECT_EQ(ctl().accounts().size(), 1u);
  }
}

TEST_F(QlvAccountTest, AListedAccountIsLeftAlone) {
  struct Case {
    const char* name;
    std::vector<std::string> listed;
    bool found;
  };
  // The name match is case-sensitive: "ACCT-1" does not count as acct-1, so that case creates the
  // account.
  const Case cases[] = {
      {"listed", {"other", "acct-1"}, true},
      {"listed under another letter case", {"ACCT-1"}, false},
      {"empty list", {}, false},
  };
  for (const auto& c : cases) {
    ctl().reset();
    Globals::CID = ctl().openSession();
    for (const auto& name : c.listed) ctl().addAccount(Json{{"account_name", name}, {"account_number", "1"}});
    CreateQuillvaneAccount account(SettingsBridge(config(Json{{"aws_account_name", "acct-1"}})));
    LogCapture logs;
    account.execute();
    EXPECT_EQ(ctl().requests("setup_account_profile").empty(), c.found) << c.name;
    EXPECT_EQ(logs.contains("  Found!"), c.found) << c.name;
    EXPECT_EQ(logs.contains("  Not found!"), !c.found) << c.name;
  }
  // A second run finds the account it created.
  CreateQuillvaneAccount again(SettingsBridge(config(Json{{"aws_account_name", "acct-1"}})));
  // The last case above created acct-1. Clearing after construction drops the account-number
  // request it sent, so execute alone must send just the list, and the account it now finds stops
  // it there.
  ctl().clearRequests();
  again.execute();
  EXPECT_EQ(actions(), std::vector<std::string>{"list_accounts"});
}

TEST_F(QlvAccountTest, ADryRunReadsButSendsNoCreation) {
  Globals::dry_run = true;
  CreateQuillvaneAccount account{SettingsBridge(config())};
  LogCapture logs;
  account.execute();
  // The account number and the list are still read in a dry run; only the setup_account_profile
  // request is held back.
  EXPECT_EQ(actions(), (std::vector<std::string>{"get_ctrl_aws_acct_num", "list_accounts"}));
  EXPECT_EQ(logs.messages().back(), "- Create account aws-012345678901 in controller (dry run)");
  EXPECT_TRUE(ctl().accounts().empty());
}

TEST_F(QlvAccountTest, RefusalsOfTheController) {
  // The account number: the construction fails after one request, at once.
  ctl().refuse("get_ctrl_aws_acct_num", "not ready", 1);
  try {
    CreateQuillvaneAccount account{SettingsBridge(config())};
    ADD_FAILURE();
  } catch (const ControllerError& e) {
    EXPECT_EQ(std::string(e.what()), "  connection to controller is not ready");
  }
  EXPECT_EQ(actions(), std::vector<std::string>{"get_ctrl_aws_acct_num"});

  // The list: no "Not found!" line, the creation is attempted.
  ctl().clearRequests();
  // A refused list is not taken as "not found": no such line is logged, but execute still goes on
  // to create the account.
  ctl().refuse("list_accounts", "list failed", 1);
  CreateQuillvaneAccount account{SettingsBridge(config())};
  {
    LogCapture logs;
    account.execute();
    EXPECT_FALSE(logs.contains("Not found!"));
    EXPECT_EQ(ctl().accounts().size(), 1u);
  }

  // The creation: reported, and the caller goes on.
  ctl().reset();
  Globals::CID = ctl().openSession();
  ctl().refuse("setup_account_profile", "Role arn is not valid", 1);
  LogCapture logs;
  // A refused creation is only logged with Returned: False; execute does not throw.
  EXPECT_NO_THROW(account.execute());
  EXPECT_EQ(logs.messages().back(), "  Returned: False  Result: None");
  EXPECT_TRUE(logs.contains("Role arn is not valid"));
}

TEST_F(QlvAccountTest, TheControllersAccountNumberMayComeAsANumber) {
  // The account number comes back as a JSON integer rather than a string, and must still print in
  // full inside the ARN.
  ctl().replyWith("get_ctrl_aws_acct_num", Json{{"return", true}, {"results", 999988887777LL}}, 1);
  CreateQuillvaneAccount account{SettingsBridge(config())};
  EXPECT_EQ(account.qlv_role.aws_role_ec2, "arn:aws:iam::999988887777:role/qlv-role-ec2");
}

TEST_F(QlvAccountTest, TheLoginNeedsItsPasswordVariable) {
  // Held in an optional so the first ScopedEnv can be destroyed before the second is made for the
  // same variable.
  std::optional<testing::ScopedEnv> password;
  // nullopt leaves the variable unset for the first login.
  password.emplace("TRELMARK_TEST_CONTROLLER_PASSWORD", std::nullopt);
  Json c = config();
  // Points the login at the emulator so the successful login below reaches it.
  c["controller"]["controller_ip"] = ctl().address();
  ctl().clearRequests();
  LogCapture logs;
  // A setting that cannot work: the failure path names the variable and
  // the key that names it before the rerun.
  try {
    qlv_account::login_to_controller(SettingsBridge(c));
    ADD_FAILURE();
  } catch (const LastingFailure& e) {
    EXPECT_EQ(std::string(e.what()), "environment variable TRELMARK_TEST_CONTROLLER_PASSWORD is not set");
    EXPECT_EQ(e.mend(), "set TRELMARK_TEST_CONTROLLER_PASSWORD to the controller's password "
                        "(controller.controller_password_env names the variable)");
  }
  // With the variable missing, login fails before it sends any request.
  EXPECT_TRUE(ctl().requests().empty());

  password.reset();
  password.emplace("TRELMARK_TEST_CONTROLLER_PASSWORD", "test-controller-password");
  // Cleared so the checks below show that this login set both values itself.
  Globals::CID.clear();
  Globals::controller_ip.clear();
  qlv_account::login_to_controller(SettingsBridge(c));
  EXPECT_EQ(actions(), std::vector<std::string>{"login"});
  EXPECT_FALSE(Globals::CID.empty());
  EXPECT_EQ(Globals::controller_ip, ctl().address());
  // The password read from the environment must never show up in the log.
  EXPECT_FALSE(logs.contains("test-controller-password"));
}

}  // namespace
}  // namespace trelmark
