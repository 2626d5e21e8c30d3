// The fixtures' bodies, compiled once: their JSON literals cost every test
// file that includes the header a few seconds of template work.
#include "commands/handler_fixtures.h"

namespace trelmark::testing {

Json singleVpcConfig(const std::string& root, const std::string& id) {
  return Json{
      {"id", id},
      {"hs_mode", 2},
      {"log_output_path", root + "/out"},
      {"vpc",
       {{"aws_account_id", kAccount},
        {"vpc_id", kVpc},
        {"region", "us-east-1"},
        {"role_name", "migration"},
        {"eips", Json::array()},
        {"spoke_gw_name", "spoke"},
        {"spoke_gw_size", nullptr},
        {"spoke_gw_tag", nullptr},
        {"tag_way_book",
         {{"key", "Quillvane-Created-Resource"}, {"value", "Do-Not-Delete-Quillvane-Created-Resource"}}}}},
      {"controller",
       {{"controller_ip", "127.0.0.1"},
        {"controller_user", "admin"},
        {"controller_password_env", "CONTROLLER_PASSWORD"},
        {"aws_account_name", nullptr},
        {"ctrl_role_app", "app"},
        {"ctrl_role_ec2", "ec2"}}},
      {"backup",
       {{"backup_folder", root + "/backups"}, {"exitgate_backup_dir", "exitgate-backup"}, {"s3_bucket", "bkt"}}},
      {"test", {{"enable_test", false}}},
      {"workflow_account", nullptr}};
}

std::string vpcFolder(const std::string& root) {
  return root + "/backups/exitgate-backup/" + std::string(kAccount) + "/" + kVpc;
}

Json multiAccountConfig(const std::string& root, const std::vector<std::string>& vpcs) {
  Json list = Json::array();
  for (const auto& v : vpcs)
    list.push_back({{"vpc_id", v}, {"spoke_gw_size", "t3.small"}, {"spoke_gw_name", "spoke-" + v}});
  return Json{{"id", "delete_exitgates_release_eips_multiple_account"},
              {"terraform",
               {{"terraform_output", root + "/tf"},
                {"tf_cloud", false},
                {"module_name", "m"},
                {"terraform_version", "1.5"},
                {"quillvane_provider", "3.1"},
                {"aws_provider", "5.0"}}},
              {"quillvane",
               {{"controller_ip", "127.0.0.1"},
                {"tf_controller_access", {{"username", "admin"}}},
                {"ctrl_role_app", "a"},
                {"ctrl_role_ec2", "b"},
                {"gateway_role_app", "c"},
                {"gateway_role_ec2", "d"}}},
              {"aws", {{"s3", {{"name", "bkt"}, {"role_name", "r"}, {"account", kAccount}, {"region", "us-east-1"}}}}},
              {"config", {{"exitgate_backup_dir", "exitgate-backup"}, {"import_resources", false}}},
              {"account_info",
               {{{"account_id", kAccount},
                 {"role_name", "r"},
                 {"account_name", "acc"},
                 {"velox", "no"},
                 {"max_velox_performance", nullptr},
                 {"spoke_ha", "yes"},
                 {"spoke_gw_size", nullptr},
                 {"regions", {{{"region", "us-east-1"}, {"vpcs", list}}}}}}}};
}

std::string writeConfig(const std::string& path, const Json& config) {
  writeFileAtomic(path, dumpJson(config, 2));
  return path;
}

}  // namespace trelmark::testing
