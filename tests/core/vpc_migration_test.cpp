/*
 * Tests the two migration bridges, which turn a multi-account migration config into the single-VPC
 * config that SettingsBridge reads. The account, region and VPC positions pick one entry from
 * account_info, and the one-argument form picks the first VPC. The derived config copies the
 * chosen entry's values as given and adds fixed ones, such as hs_mode 2, the tag_way_book pair,
 * the password environment name, the test file names and enable_test false. Errors appear in the
 * order keys are read, and a position out of range throws IndexError.
 */
#include <gtest/gtest.h>

#include <functional>

#include "core/SettingsBridge.h"
#include "core/SettingsBridgeVpcMigration.h"
#include "package/exceptions.h"

using trelmark::Json;
using trelmark::SettingsBridgeMultipleVpcMigration;
using trelmark::SettingsBridgeVpcMigration;

namespace {

// Account 222 is a number with a null name, so the derived config keeps those types. The empty
// eu-central-1 VPC list serves the index-error case, and hs_mode 0 and enable_test true show that
// the derived values are fixed, not copied.
Json migrationConfig() {
  return Json::parse(R"({
    "id": "delete_exitgates_release_eips_multiple_account",
    "terraform": {"terraform_output": "/tmp/out", "tf_cloud": false},
    "quillvane": {"controller_ip": "10.1.1.1", "tf_controller_access": {"username": "admin", "password": "x"},
                  "ctrl_role_app": "ca", "ctrl_role_ec2": "ce", "gateway_role_app": "ga", "gateway_role_ec2": "ge"},
    "aws": {"s3": {"name": "bkt", "role_name": "s3role", "account": "999", "region": "us-west-2"}},
    "config": {"exitgate_backup_dir": "backups", "hs_mode": 0, "enable_test": true},
    "account_info": [
      {"account_id": "111", "role_name": "r1", "account_name": "one",
       "regions": [{"region": "us-east-1", "vpcs": [{"vpc_id": "vpc-a", "spoke_gw_size": null, "spoke_gw_name": "gw-a"},
                                                    {"vpc_id": "vpc-b", "spoke_gw_size": "t3.small", "spoke_gw_name": "gw-b"}]}]},
      {"account_id": 222, "role_name": "r2", "account_name": null,
       "regions": [{"region": "eu-west-1", "vpcs": [{"vpc_id": "vpc-c", "spoke_gw_size": null, "spoke_gw_name": "gw-c"},
                                                    {"vpc_id": "vpc-d", "spoke_gw_size": null, "spoke_gw_name": "gw-d"},
                                                    {"vpc_id": "vpc-e", "spoke_gw_size": "c5.large", "spoke_gw_name": "gw-e"}]},
                   {"region": "eu-central-1", "vpcs": []}]}
    ]
  })");
}

// account, size and accountName are spliced in as raw JSON text ("\"111\"", 222, null), while the
// other arguments go inside quotes. The result is compared as dumped text, so key order must match
// exactly.
std::string derived(const std::string& vpcId, const std::string& account, const std::string& role,
                    const std::string& size, const std::string& name, const std::string& region,
                    const std::string& accountName) {
  return R"({"id":"delete_exitgates_release_eips","hs_mode":2,"log_output_path":"/tmp/out",)"
         R"("vpc":{"vpc_id":")" +
         vpcId + R"(","aws_account_id":)" + account + R"(,"role_name":")" + role + R"(","spoke_gw_size":)" + size +
         R"(,"spoke_gw_name":")" + name + R"(","region":")" + region +
         R"(","tag_way_book":{"key":"Quillvane-Created-Resource","value":"Do-Not-Delete-Quillvane-Created-Resource"}},)"
         R"("controller":{"controller_ip":"10.1.1.1","controller_user":"admin","controller_password_env":"CONTROLLER_PASSWORD",)"
         R"("aws_account_name":)" +
         accountName +
         R"(,"ctrl_role_app":"ca","ctrl_role_ec2":"ce","gateway_role_app":"ga","gateway_role_ec2":"ge"},)"
         R"("backup":{"backup_folder":"/tmp/out","s3_bucket":"bkt","exitgate_backup_dir":"backups"},)"
         R"("test":{"input_test_config":"test.config","output_test_config":"config.json","enable_test":false},)"
         R"("workflow_account":{"role_name":"s3role","aws_account_id":"999","region":"us-west-2"}})";
}

}  // namespace

TEST(VpcMigrationBridge, DerivesTheChosenVpcInOrderWithFixedValues) {
  const Json config = migrationConfig();
  SettingsBridgeVpcMigration first(config);
  EXPECT_EQ(first.getConfig().dump(), derived("vpc-a", "\"111\"", "r1", "null", "gw-a", "us-east-1", "\"one\""));
  // getConfig returns a reference to one stored object, not a new one each call.
  EXPECT_EQ(&first.getConfig(), &first.getConfig());

  // Positions (1, 0, 2) pick the second account, its first region and that region's third VPC,
  // which is vpc-e.
  SettingsBridgeMultipleVpcMigration third(config, 1, 0, 2);
  EXPECT_EQ(third.getConfig().dump(), derived("vpc-e", "222", "r2", "\"c5.large\"", "gw-e", "eu-west-1", "null"));
  // Building either bridge leaves the source config unchanged.
  EXPECT_EQ(config, migrationConfig());
}

// Account 222's null account_name becomes "aws-222" in SettingsBridge. Since backup_folder takes
// terraform_output, the absolute path is "/tmp/out" + "/backups/222/vpc-c".
TEST(VpcMigrationBridge, DerivedConfigFeedsTheSettingsObject) {
  SettingsBridgeMultipleVpcMigration bridge(migrationConfig(), 1, 0, 0);
  trelmark::SettingsBridge settings(bridge.getConfig());
  EXPECT_EQ(settings.get("aws_account_name"), "aws-222");
  EXPECT_EQ(settings.backup_descriptor().getAbsolutePath(), "/tmp/out/backups/222/vpc-c");
  EXPECT_EQ(settings.get("hs_mode"), 2);
  EXPECT_EQ(settings.get("role_name"), "r2");
}

// A numeric terraform_output 42 becomes the text "42" in both log_output_path and backup_folder.
TEST(VpcMigrationBridge, TerraformOutputTextForm) {
  Json config = migrationConfig();
  config["terraform"]["terraform_output"] = 42;
  Json d = SettingsBridgeVpcMigration(config).getConfig();
  EXPECT_EQ(d["log_output_path"], "42");
  EXPECT_EQ(d["backup"]["backup_folder"], "42");

  // null, a list or a boolean is not turned into text and throws ConfigError.
  for (Json bad : {Json(nullptr), Json::array({"a"}), Json(true)}) {
    config["terraform"]["terraform_output"] = bad;
    EXPECT_THROW(SettingsBridgeVpcMigration{config}, trelmark::ConfigError) << bad.dump();
  }
}

// a, r and v are the account, region and VPC positions. Most cases break two keys so the reported
// one shows which is read first: terraform_output before everything, VPC keys before controller
// keys, and exitgate_backup_dir before the s3 role, with the s3 region last.
TEST(VpcMigrationBridge, FailsAtTheFirstProblemInReadOrder) {
  struct Case {
    const char* what;
    std::function<void(Json&)> edit;
    int a, r, v;
    std::string kind;  // "key", "index", "general"
    std::string detail;
  };
  // The single-VPC id is refused before account_info is read. Position 2 overruns two accounts,
  // and region 1 overruns account 0's single region. Positions (1, 1, 0) hit the empty
  // eu-central-1 list, and -1 fails on vpcs instead of counting from the end.
  const std::vector<Case> cases = {
      {"id missing", [](Json& c) { c.erase("id"); }, 0, 0, 0, "key", "id"},
      {"single-VPC id refused, nothing else read",
       [](Json& c) {
         c["id"] = "delete_exitgates_release_eips";
         c.erase("account_info");
       },
       0, 0, 0, "general",
       "Invalid config delete_exitgates_release_eips, expecting {'delete_exitgates_release_eips_multiple_account'}!"},
      {"terraform_output is read first",
       [](Json& c) {
         c["terraform"].erase("terraform_output");
         c["aws"]["s3"].erase("region");
         c["account_info"][0]["regions"][0]["vpcs"][0].erase("spoke_gw_name");
       },
       0, 0, 0, "key", "terraform_output"},
      {"first VPC lacking spoke_gw_name fails even if others are complete",
       [](Json& c) { c["account_info"][0]["regions"][0]["vpcs"][0].erase("spoke_gw_name"); }, 0, 0, 0, "key",
       "spoke_gw_name"},
      {"vpc keys before controller keys",
       [](Json& c) {
         c["account_info"][0].erase("role_name");
         c["quillvane"].erase("controller_ip");
       },
       0, 0, 0, "key", "role_name"},
      {"account_name must be present", [](Json& c) { c["account_info"][0].erase("account_name"); }, 0, 0, 0, "key",
       "account_name"},
      {"username inside tf_controller_access",
       [](Json& c) { c["quillvane"]["tf_controller_access"].erase("username"); }, 0, 0, 0, "key", "username"},
      {"exitgate_backup_dir before the s3 role",
       [](Json& c) {
         c["config"].erase("exitgate_backup_dir");
         c["aws"]["s3"].erase("role_name");
       },
       0, 0, 0, "key", "exitgate_backup_dir"},
      {"s3 region is read last", [](Json& c) { c["aws"]["s3"].erase("region"); }, 0, 0, 0, "key", "region"},
      {"account position beyond the end", [](Json&) {}, 2, 0, 0, "index", "account_info"},
      {"region position beyond the end", [](Json&) {}, 0, 1, 0, "index", "regions"},
      {"vpc position in an empty list", [](Json&) {}, 1, 1, 0, "index", "vpcs"},
      {"empty account_info", [](Json& c) { c["account_info"] = Json::array(); }, 0, 0, 0, "index", "account_info"},
      {"negative position", [](Json&) {}, 0, 0, -1, "index", "vpcs"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    Json config = migrationConfig();
    tc.edit(config);
    try {
      SettingsBridgeMultipleVpcMigration b(config, tc.a, tc.r, tc.v);
      ADD_FAILURE() << "no error";
    } catch (const trelmark::KeyError& e) {
      EXPECT_EQ(tc.kind, "key");
      EXPECT_EQ(e.key(), tc.detail);
    } catch (const trelmark::IndexError& e) {
      EXPECT_EQ(tc.kind, "index");
      // An IndexError message must begin with the name of the list that was overrun.
      EXPECT_EQ(std::string(e.what()).rfind(tc.detail, 0), 0u) << e.what();
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(tc.kind, "general");
      // A general error's message is compared whole, including the set of accepted ids and the
      // '!'.
      EXPECT_EQ(e.what(), tc.detail);
    }
  }
}
