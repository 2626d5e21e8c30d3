/*
 * Works with the controller's version-2 API for the access account of a migrated AWS account.
 * login_to_controller must run first: it stores the CID and controller address in Globals, and
 * send and every request's fields read them. CreateQuillvaneAccount's constructor asks for the
 * controller's own account number and builds the role ARNs from it and the settings. execute then
 * lists the role-based accounts and creates this one only when its name is missing. A dry run
 * still sends the reads but never sends the creating POST.
 */
#include "lib/qlv_account.h"

#include <cstdlib>

#include "lib/cloud_login.h"
#include "package/Globals.h"
#include "package/controller.h"
#include "package/exceptions.h"
#include "package/logging.h"
#include "package/values.h"

namespace trelmark {
namespace {

logging::Logger& log() { return logging::getLogger("trelmark.lib.qlv_account"); }

// All three requests go to the version-2 API with their fields in the body,
// also the reads.
Json send(const std::string& method, const Json& fields) {
  // Globals::controller_ip is empty until login_to_controller has run.
  std::string url = "https://" + Globals::controller_ip + "/v2/api";
  // Fields pass through maskSecrets before they reach the debug log.
  log().debug("  " + method + " " + url + " " + pyRepr(maskSecrets(fields)));
  return sendControllerRequest(url, method, fields, FieldsIn::Body).json();
}

}  // namespace

// Each setter fills one optional with an ARN built by cloud_login::roleArn; a field whose setter
// is never called stays null.
void QlvRole::set_role_arn(const Json& account_number, const Json& role_name) {
  aws_role_arn = cloud_login::roleArn(account_number, role_name);
}
void QlvRole::set_role_ec2(const Json& account_number, const Json& role_ec2) {
  aws_role_ec2 = cloud_login::roleArn(account_number, role_ec2);
}
void QlvRole::set_gw_role_arn(const Json& account_number, const Json& role_name) {
  aws_gateway_role_arn = cloud_login::roleArn(account_number, role_name);
}
void QlvRole::set_gw_role_ec2(const Json& account_number, const Json& role_ec2) {
  aws_gateway_role_ec2 = cloud_login::roleArn(account_number, role_ec2);
}

namespace qlv_account {

bool is_account_exist(const std::string& account_name, bool is_aws_role_base) {
  log().info("- Check if account " + account_name + " exists in controller");
  Json fields = Json::object();
  fields["CID"] = Globals::CID;
  fields["action"] = "list_accounts";
  fields["aws_iam_role_based"] = is_aws_role_base;  // travels as True / False
  Json reply = send("GET", fields);
  // A refused list reads as "not found", so execute goes on to try a creation.
  if (!handleControllerApiFailure(reply)) return false;
  const Json& results = reply["results"];
  // A reply of the wrong shape throws instead of reading as an empty list, which would also end in
  // a creation attempt.
  if (!results.is_object() || !results.contains("account_list") || !results["account_list"].is_array())
    throw ControllerReplyError("controller reply to list_accounts has no account_list: " + replyText(reply));
  for (const auto& entry : results["account_list"]) {
    if (!entry.is_object() || !entry.contains("account_name"))
      throw ControllerReplyError("controller reply to list_accounts lists an account without account_name: " +
                                 replyText(entry));
    // The comparison is between JSON values, so an account_name stored as a non-string never
    // matches.
    if (entry["account_name"] == Json(account_name)) {
      log().info("  Found!");
      return true;
    }
  }
  log().info("  Not found!");
  return false;
}

QlvRole set_qlv_role(const SettingsBridge& ca) {
  // Sent once: the single attempt of the controller request gives any failure
  // to the caller at once.
  Json fields = Json::object();
  fields["action"] = "get_ctrl_aws_acct_num";
  fields["CID"] = Globals::CID;
  Json reply = send("GET", fields);
  if (!handleControllerApiFailure(reply)) throw ControllerError("  connection to controller is not ready");
  // The whole results value is taken as the controller's account number and is used only for the
  // EC2 role.
  const Json& controller_account_no = reply["results"];
  const Json& spoke_account_no = ca.get("aws_account_id");
  QlvRole role;
  // The application role lies in the spoke account, and the controller's EC2 role lies in the
  // controller's own account.
  role.set_role_arn(spoke_account_no, ca.get("ctrl_role_app"));
  role.set_role_ec2(controller_account_no, ca.get("ctrl_role_ec2"));
  // Gateway roles are set only when their settings give a name.
  if (const auto gateway_app = ca.optionalText("gateway_role_app"))
    role.set_gw_role_arn(spoke_account_no, *gateway_app);
  if (const auto gateway_ec2 = ca.optionalText("gateway_role_ec2"))
    role.set_gw_role_ec2(spoke_account_no, *gateway_ec2);
  return role;
}

void create_role_base_account(const std::string& account_name, const Json& aws_account_number,
                              const QlvRole& qlv_role) {
  log().info("- Create account " + account_name + " in controller" + Globals::dryRunMark());
  // Unset roles are sent as JSON null rather than being left out.
  auto orNull = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
  Json fields = Json::object();
  fields["action"] = "setup_account_profile";
  fields["CID"] = Globals::CID;
  fields["account_name"] = account_name;
  fields["cloud_type"] = 1;
  fields["aws_account_number"] = aws_account_number;
  fields["aws_iam"] = "true";
  fields["aws_role_arn"] = orNull(qlv_role.aws_role_arn);
  fields["aws_role_ec2"] = orNull(qlv_role.aws_role_ec2);
  // Gateway roles are sent only as a pair; when only one of them is set, both are left out.
  if (qlv_role.aws_gateway_role_arn && qlv_role.aws_gateway_role_ec2) {
    fields["aws_gateway_role_app"] = *qlv_role.aws_gateway_role_arn;
    fields["aws_gateway_role_ec2"] = *qlv_role.aws_gateway_role_ec2;
  }
  // In a dry run the fields are built but nothing is sent.
  if (Globals::dry_run) return;
  Json reply = send("POST", fields);
  // A refused creation does not stop the caller: the failure check reports it
  // and the line below shows what the controller answered.
  handleControllerApiFailure(reply);
  // A reply that is not an object logs both members as null instead of failing.
  auto member = [&](const char* name) { return reply.is_object() ? reply.value(name, Json(nullptr)) : Json(nullptr); };
  log().info("  Returned: " + replyText(member("return")) + "  Result: " + replyText(member("results")));
}

void login_to_controller(const SettingsBridge& ca) {
  const auto variable = ca.optionalText("controller_password_env");
  const char* password = variable ? std::getenv(variable->c_str()) : nullptr;
  if (password == nullptr) {
    // A setting that cannot work: the failure path names it with the rerun.
    const std::string name = variable.value_or("None");
    throw LastingFailure("environment variable " + name + " is not set",
                         "set " + name + " to the controller's password" +
                             (Globals::walk_vpc.empty() ? " (controller.controller_password_env names the variable)"
                                                        : " (the VPC walk reads it from there)"));
  }
  std::string controller_ip = ca.text("controller_ip");
  // Only the CID is kept; the version is discarded.
  auto [version, cid] = getCid(controller_ip, ca.text("controller_user"), std::string(password));
  (void)version;
  // Globals change only after getCid returns, so a login that throws leaves the earlier values in
  // place.
  Globals::CID = cid;
  Globals::controller_ip = controller_ip;
}

}  // namespace qlv_account

// The constructor sends a controller request through set_qlv_role, so it can throw
// ControllerError.
CreateQuillvaneAccount::CreateQuillvaneAccount(const SettingsBridge& ca)
    : aws_account_name(ca.text("aws_account_name")),
      aws_account_id(ca.get("aws_account_id")),
      qlv_role(qlv_account::set_qlv_role(ca)) {}

void CreateQuillvaneAccount::execute() {
  // The listing is asked for IAM-role-based accounts only.
  if (qlv_account::is_account_exist(aws_account_name, true)) return;
  qlv_account::create_role_base_account(aws_account_name, aws_account_id, qlv_role);
}

}  // namespace trelmark
