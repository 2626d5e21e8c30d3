// Test controller actions: access accounts (list, create) and the
// controller's own AWS account number.
#include "emulators/controller_actions.h"

namespace trelmark::testing {

namespace {

const char* const kRequiredAccountFields[] = {"account_name", "cloud_type",   "aws_account_number",
                                              "aws_iam",      "aws_role_arn", "aws_role_ec2"};

}  // namespace

// Each lambda answers with E::ok or E::refused. Only setup_account_profile reads request fields or
// changes state.
void registerAccountActions(ControllerEmulator& controller) {
  using E = ControllerEmulator;
  using Call = ControllerEmulator::Call;

  // Reads no request fields and replies with the account number the controller currently holds.
  controller.setAction("get_ctrl_aws_acct_num", [](Call& c) { return E::ok(c.controller.controllerAccountNumber()); });

  controller.setAction("list_accounts", [](Call& c) {
    // Returns the whole account table as it stands, in the order setup_account_profile appended
    // its entries.
    return E::ok(Json{{"account_list", c.controller.accountTable()}});
  });

  // An IAM-role based AWS account; the gateway roles come both or not at all.
  controller.setAction("setup_account_profile", [](Call& c) {
    // Checks run in this order and the first failure is the reply: every required field,
    // cloud_type "1", aws_iam "true", the role pair, then a duplicate name. Nothing is stored
    // until all of them pass. A field sent as an empty string counts as missing.
    for (const char* name : kRequiredAccountFields) {
      if (!c.has(name) || c.field(name).empty()) return E::refused(std::string(name) + " is required");
    }
    if (c.field("cloud_type") != "1") return E::refused("cloud_type " + c.field("cloud_type") + " is not AWS");
    if (c.field("aws_iam") != "true") return E::refused("only IAM-role based accounts are accepted");
    // Comparing the two has() results refuses when exactly one of the roles is sent; both or
    // neither pass.
    if (c.has("aws_gateway_role_app") != c.has("aws_gateway_role_ec2"))
      return E::refused("aws_gateway_role_app and aws_gateway_role_ec2 go together");
    const std::string& name = c.field("account_name");
    // Exact string match on account_name. A stored entry without that key compares as "".
    for (const auto& a : c.controller.accountTable())
      if (a.value("account_name", "") == name) return E::refused("Account " + name + " already exists.");
    // The stored entry renames aws_account_number to account_number and holds cloud_type as the
    // number 1, not the string "1".
    Json account{{"account_name", name},
                 {"cloud_type", 1},
                 {"account_number", c.field("aws_account_number")},
                 {"aws_iam_role_based", true},
                 {"aws_role_arn", c.field("aws_role_arn")},
                 {"aws_role_ec2", c.field("aws_role_ec2")}};
    if (c.has("aws_gateway_role_app")) {
      account["aws_gateway_role_app"] = c.field("aws_gateway_role_app");
      account["aws_gateway_role_ec2"] = c.field("aws_gateway_role_ec2");
    }
    c.controller.accountTable().push_back(account);
    return E::ok("An email with instructions has been sent to the account owner. Account " + name + " created.");
  });
}

}  // namespace trelmark::testing
