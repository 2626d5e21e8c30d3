/*
 * Turns one VPC entry of a multi-account VPC-migration configuration into a single-VPC
 * configuration of the delete mode. deriveVpcMigrationConfig checks the id, walks account_info,
 * regions and vpcs by position with at, then copies values from that VPC, its region and account,
 * and the shared sections quillvane, aws.s3, terraform and config into the sections vpc,
 * controller, backup, test and workflow_account. Both bridge classes run it once in their
 * constructor and keep the result; they differ only in the positions used.
 */
#include "core/SettingsBridgeVpcMigration.h"

#include "core/config_access.h"
#include "package/Globals.h"
#include "package/exceptions.h"
#include "package/values.h"

namespace trelmark {

using config_access::kindName;
using config_access::requireKey;

namespace {

// A list at a position: TypeError when the value is no list, IndexError for a negative position or
// one past the end, e.g. index 2 of a 2-entry vpcs list gives "vpcs index 2 out of range (2
// entries)".
const Json& at(const Json& list, const std::string& key, int index) {
  if (!list.is_array()) throw TypeError(key + ": expected a list, got " + kindName(list));
  if (index < 0 || static_cast<size_t>(index) >= list.size()) {
    throw IndexError(key + " index " + std::to_string(index) + " out of range (" + std::to_string(list.size()) +
                     " entries)");
  }
  return list[static_cast<size_t>(index)];
}

}  // namespace

Json deriveVpcMigrationConfig(const Json& config, int aindex, int rindex, int vindex) {
  const Json& id = requireKey(config, "id");
  if (!id.is_string() || Globals::VPC_MIGRATION_ModeIds.count(id.get<std::string>()) == 0) {
    throw std::runtime_error("Invalid config " + textForm(id) + ", expecting " +
                             Globals::idsText(Globals::VPC_MIGRATION_ModeIds) + "!");
  }
  // The positions are resolved before any key is copied, so a bad position is reported ahead of a
  // missing key.
  const Json& account = at(requireKey(config, "account_info"), "account_info", aindex);
  const Json& region = at(requireKey(account, "regions"), "regions", rindex);
  const Json& vpc = at(requireKey(region, "vpcs"), "vpcs", vindex);

  // Each call looks the section up again, so a missing quillvane or aws section surfaces as a
  // KeyError at its first use in the build order below.
  auto quillvane = [&](const std::string& key) -> const Json& {
    return requireKey(requireKey(config, "quillvane"), key);
  };
  auto s3 = [&](const std::string& key) -> const Json& {
    return requireKey(requireKey(requireKey(config, "aws"), "s3"), key);
  };
  // Both the log folder and the backup base folder; a null or a mapping
  // would otherwise name a folder "None" or "{...}".
  auto terraformOutput = [&] {
    const Json& value = requireKey(requireKey(config, "terraform"), "terraform_output");
    if (!value.is_string() && !value.is_number()) {
      throw ConfigError("terraform_output must be a folder path, got " + kindName(value));
    }
    // A number is turned into its decimal text.
    return textForm(value);
  };

  // Built key by key in this order, so a missing key is reported in it.
  Json out = Json::object();
  out["id"] = "delete_exitgates_release_eips";
  // The mode id and hs_mode are fixed, whatever the source configuration holds.
  out["hs_mode"] = 2;
  // The same folder also becomes backup_folder below.
  out["log_output_path"] = terraformOutput();

  Json v = Json::object();
  v["vpc_id"] = requireKey(vpc, "vpc_id");
  v["aws_account_id"] = requireKey(account, "account_id");
  v["role_name"] = requireKey(account, "role_name");
  v["spoke_gw_size"] = requireKey(vpc, "spoke_gw_size");
  v["spoke_gw_name"] = requireKey(vpc, "spoke_gw_name");
  v["region"] = requireKey(region, "region");
  v["tag_way_book"] = {{"key", "Quillvane-Created-Resource"}, {"value", "Do-Not-Delete-Quillvane-Created-Resource"}};
  out["vpc"] = std::move(v);

  Json c = Json::object();
  c["controller_ip"] = quillvane("controller_ip");
  // The user name sits one level deeper, under tf_controller_access.
  c["controller_user"] = requireKey(quillvane("tf_controller_access"), "username");
  c["controller_password_env"] = "CONTROLLER_PASSWORD";
  // Copied as is, so a null account name stays null.
  c["aws_account_name"] = requireKey(account, "account_name");
  for (const char* role : {"ctrl_role_app", "ctrl_role_ec2", "gateway_role_app", "gateway_role_ec2"}) {
    c[role] = quillvane(role);
  }
  out["controller"] = std::move(c);

  Json b = Json::object();
  b["backup_folder"] = terraformOutput();
  b["s3_bucket"] = s3("name");
  b["exitgate_backup_dir"] = requireKey(requireKey(config, "config"), "exitgate_backup_dir");
  out["backup"] = std::move(b);

  // Fixed test settings with the tests off.
  out["test"] = {{"input_test_config", "test.config"}, {"output_test_config", "config.json"}, {"enable_test", false}};

  // The workflow account is the one of the S3 bucket: its role, account and region.
  Json w = Json::object();
  w["role_name"] = s3("role_name");
  w["aws_account_id"] = s3("account");
  w["region"] = s3("region");
  out["workflow_account"] = std::move(w);
  return out;
}

SettingsBridgeVpcMigration::SettingsBridgeVpcMigration(const Json& config)
    : config_(deriveVpcMigrationConfig(config, 0, 0, 0)) {}

SettingsBridgeMultipleVpcMigration::SettingsBridgeMultipleVpcMigration(const Json& config, int aindex, int rindex,
                                                                       int vindex)
    : config_(deriveVpcMigrationConfig(config, aindex, rindex, vindex)) {}

}  // namespace trelmark
