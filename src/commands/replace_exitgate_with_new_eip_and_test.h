#pragma once
// The replace-with-new-EIP-and-test mode: a spoke gateway beside each NAT
// gateway of a VPC, in its subnet and on a new Elastic IP, SNAT on the
// primary one, then optionally the connectivity test. NAT gateways, their
// addresses and the route tables stay; the clean-up deletes the NAT gateways.
// Every step leaves a memento in the VPC folder, so a stopped run resumes
// and a revert undoes everything; a rerun whose steps no longer line up
// with the recorded ones (other settings or command count) stops before
// changing anything.
#include <optional>
#include <string>

#include "aws/client.h"
#include "commands/mode_handler_base.h"
#include "core/SettingsBridge.h"
#include "package/json.h"

namespace trelmark::replace_exitgate_with_new_eip_and_test {

class Manager : public BaseCaseHandler {
 public:
  Manager();

  // The current command history's discovery record with each nat_gw_id
  // brought up to date from its subnet; the history file is not rewritten.
  static Json get_exitgate_infos(const aws::AwsClientPtr& ec2_client, const SettingsBridge& ca);

  void execute(const Json& config) override;
  // Undoes every recorded step, newest first; shared by the replace modes.
  void revert(const Json& config) override;
  // The shared clean-up (commands/exitgate_cleanup.h): the NAT gateways whose
  // traffic the spoke gateway with SNAT on carries (nothing in a dry run).
  void cleanup(const Json& config) override;
};

}  // namespace trelmark::replace_exitgate_with_new_eip_and_test
