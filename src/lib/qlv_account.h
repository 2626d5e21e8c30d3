#pragma once
// The controller's access account of a migrated AWS account: always IAM-role
// based, described by the account number and four role ARNs. It is created
// when the controller does not list it and never removed by any operation.
// Also the controller login that every mode working with spoke gateways does
// first: it refuses to start without the configured password variable.
#include <optional>
#include <string>

#include "core/SettingsBridge.h"
#include "package/json.h"

namespace trelmark {

// The IAM role ARNs of one access account; null until set.
struct QlvRole {
  std::optional<std::string> aws_role_arn;
  std::optional<std::string> aws_role_ec2;
  std::optional<std::string> aws_gateway_role_arn;
  std::optional<std::string> aws_gateway_role_ec2;

  // Each stores "arn:aws:iam::<account_number>:role/<role name>".
  void set_role_arn(const Json& account_number, const Json& role_name);
  void set_role_ec2(const Json& account_number, const Json& role_ec2);
  void set_gw_role_arn(const Json& account_number, const Json& role_name);
  void set_gw_role_ec2(const Json& account_number, const Json& role_ec2);
};

namespace qlv_account {

// True when the controller lists an access account of exactly that name;
// false also when the controller refuses the list request.
bool is_account_exist(const std::string& account_name, bool is_aws_role_base);

// The role ARNs of `ca`'s access account; the controller's EC2 role lies in
// the controller's own account. Throws ControllerError
// "  connection to controller is not ready" when the controller refuses to
// give its account number.
QlvRole set_qlv_role(const SettingsBridge& ca);

// Creates the access account (nothing is sent in a dry run). A refused
// creation is reported by the controller failure check and the returned line,
// and the caller goes on.
void create_role_base_account(const std::string& account_name, const Json& aws_account_number, const QlvRole& qlv_role);

// Logs in with controller_ip, controller_user and the password held by the
// environment variable that controller_password_env names, and sets CID and
// controller_ip of Globals. Without that variable it logs
// "**Error** environment variable <name> is not set" and ends the process with
// status 1 (throws ProcessExit) before any controller request.
void login_to_controller(const SettingsBridge& ca);

}  // namespace qlv_account

class CreateQuillvaneAccount {
 public:
  // Asks the controller for its account number (also in a dry run).
  explicit CreateQuillvaneAccount(const SettingsBridge& ca);
  // Creates the access account unless the controller lists it already.
  void execute();

  std::string aws_account_name;
  Json aws_account_id;
  QlvRole qlv_role;
};

}  // namespace trelmark
