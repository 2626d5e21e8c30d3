#pragma once
// The retain-EIP replace mode: each NAT gateway of a VPC gives way in turn to
// a spoke gateway on its own Elastic IP, the first after its routes moved to
// the second NAT gateway, with no temporary NAT gateway between (the plan:
// commands/replace_modes.h). Every step is recorded in the VPC folder, so a
// stopped run resumes and a revert brings the NAT gateways back on their
// Elastic IPs with their routes.
#include <string>

#include "aws/client.h"
#include "commands/mode_handler_base.h"
#include "core/SettingsBridge.h"
#include "package/json.h"

namespace trelmark::replace_exitgate_retain_eip_no_tmp_exitgate {

class Manager : public BaseCaseHandler {
 public:
  Manager();

  // The current command history's discovery record with nat_gw_id,
  // private_ip and eip of each record taken from the NAT gateway now in its
  // subnet: the one on the record's Elastic IP when there is one, else the
  // first unless another record's Elastic IP is on it; the history file is
  // not rewritten.
  static Json get_exitgate_infos(const aws::AwsClientPtr& ec2_client, const SettingsBridge& ca);

  void execute(const Json& config) override;
  void revert(const Json& config) override;
  // Logs "Not implemented".
  void cleanup(const Json& config) override;
};

}  // namespace trelmark::replace_exitgate_retain_eip_no_tmp_exitgate
