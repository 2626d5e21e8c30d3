#pragma once
// The client holder a mode operation publishes before a restore, made on the
// AWS test peer the way the program makes it. Header-only: the tests that
// use it link the AWS sessions library themselves.
#include <memory>
#include <string>

#include "lib/cloud_login.h"
#include "package/Globals.h"
#include "package/json.h"

namespace trelmark::testing {

inline void publishMotoClients(const std::string& modeId = "delete_exitgates_release_eips") {
  Json config = {
      {"id", modeId},
      {"workflow_account", nullptr},
      {"vpc", {{"vpc_id", "vpc-1"}, {"aws_account_id", "123456789012"}, {"role_name", "r"}, {"region", "us-east-1"}}},
      {"controller", {{"aws_account_name", "a"}}},
      {"backup", {{"backup_folder", "/tmp"}, {"exitgate_backup_dir", "b"}, {"s3_bucket", "bkt"}}},
      {"test", Json::object()}};
  Globals::aws_client_manager = std::make_shared<AwsClientManager>(config);
}

}  // namespace trelmark::testing
