#pragma once
// The replace-with-new-EIP mode: spoke gateways on new Elastic IPs beside a
// VPC's NAT gateways, with SNAT on the primary one; every route and NAT
// gateway stays. Its clean-up deletes the NAT gateways; its revert removes
// the spoke gateways again and is refused once the clean-up has deleted one
// (commands/exitgate_cleanup.h). It keeps no step history.
#include "commands/mode_handler_base.h"
#include "package/json.h"

namespace trelmark::replace_exitgate_with_new_eip {

class Manager : public BaseCaseHandler {
 public:
  Manager();
  void execute(const Json& config) override;
  void revert(const Json& config) override;
  void cleanup(const Json& config) override;
};

}  // namespace trelmark::replace_exitgate_with_new_eip
