#pragma once
// The AZ-affinity replace mode: the retain-EIP plan (commands/replace_modes.h)
// on the zone-affine NAT-gateway records that the AZ-affinity preparation
// records for the VPC (virtual records for zones without a NAT gateway, target
// spokes in other zones); a VPC folder without them gets its own discovery.
#include <string>

#include "aws/client.h"
#include "commands/mode_handler_base.h"
#include "core/SettingsBridge.h"
#include "package/json.h"

namespace trelmark::replace_exitgate_with_az_affinity {

class Manager : public BaseCaseHandler {
 public:
  Manager();

  // The current command history's discovery record, each real record brought
  // up to date from the available NAT gateway in its subnet on its Elastic
  // IP; virtual records and records whose gateway is gone stay as recorded.
  static Json get_exitgate_infos(const aws::AwsClientPtr& ec2_client, const SettingsBridge& ca);

  void execute(const Json& config) override;
  void revert(const Json& config) override;
  // Logs "Not implemented".
  void cleanup(const Json& config) override;
};

}  // namespace trelmark::replace_exitgate_with_az_affinity
