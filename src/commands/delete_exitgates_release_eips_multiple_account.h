#pragma once
// The delete-and-release steps over every VPC of a VPC-migration
// configuration: account after account, region after region, VPC after VPC,
// each under its banner. Each VPC runs the delete-and-release mode's own
// steps in its own backup folder, so a stopped walk resumes VPC by VPC; a
// VPC that EC2 does not know is passed over with a warning, and any other
// failure of its look-up ends the run. The walk ends with one line counting
// the VPCs done, passed over and failed.
#include <optional>
#include <string>

#include "aws/client.h"
#include "commands/mode_handler_base.h"
#include "core/SettingsBridge.h"
#include "package/json.h"

namespace trelmark::delete_exitgates_release_eips_multiple_account {

class Manager : public BaseCaseHandler {
 public:
  Manager();

  // One VPC, from the single-VPC configuration the walk derives for it.
  static void execute_single_vpc(const Json& config);
  static void revert_single_vpc(const Json& config);

  // Each takes the whole VPC-migration configuration.
  void execute(const Json& accounts_data) override;
  void revert(const Json& accounts_data) override;
  void clear_s3(const Json& accounts_data, VpcOperation then) override;
  void refill_s3(const Json& accounts_data, VpcOperation then) override;
  void cleanup(const Json& accounts_data) override;
  void s3_download(const Json& accounts_data) override;
};

}  // namespace trelmark::delete_exitgates_release_eips_multiple_account
