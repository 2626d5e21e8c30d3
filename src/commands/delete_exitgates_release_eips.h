#pragma once
// The delete-and-release mode: the routes of a VPC's other NAT gateways move
// to the NAT gateway that stays (the second of the sized list), and those
// NAT gateways are deleted, their Elastic IPs kept allocated so that a revert
// re-creates each on its own address. Every step leaves a memento in the VPC
// folder, so a stopped run resumes and any run can be reverted; a step that
// was started but not recorded is named in the folder's pending-step file,
// so that a revert after a crash undoes it too.
#include <functional>
#include <optional>
#include <string>

#include "aws/client.h"
#include "commands/mode_handler_base.h"
#include "commands/mode_steps.h"
#include "core/SettingsBridge.h"
#include "package/json.h"
#include "package/logging.h"

namespace trelmark::delete_exitgates_release_eips {

class Manager : public BaseCaseHandler {
 public:
  Manager();

  void execute(const Json& config) override;
  void revert(const Json& config) override;
  void cleanup(const Json& config) override;
};

// The mode's execute and revert for the VPC of one single-VPC configuration,
// with their lines on `log`; the multi-account mode runs them per VPC. The
// run says how its steps ended (Done for a VPC the gate passed over).
StepsEnd executeVpc(logging::Logger& log, const Json& config, const VpcGate& gate = nullptr);
void revertVpc(logging::Logger& log, const Json& config, const VpcGate& gate = nullptr);

}  // namespace trelmark::delete_exitgates_release_eips
