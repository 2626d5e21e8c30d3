/*
 * Runs the retain-EIP replace mode through shared helpers. execute hands executeRetainEipMode the
 * discovered records together with get_exitgate_infos, which refreshes them. revert goes to the
 * shared replace-mode revert, and cleanup to the not-implemented clean-up.
 */
#include "commands/replace_exitgate_retain_eip_no_tmp_exitgate.h"

#include "commands/replace_modes.h"
#include "commands/vpc_start.h"
#include "lib/exitgate.h"
#include "package/history.h"
#include "package/logging.h"
#include "package/record_members.h"

namespace trelmark::replace_exitgate_retain_eip_no_tmp_exitgate {
namespace {

// One name serves both the logger and the BaseCaseHandler, so the handler and its log lines go by
// the same module name.
const char* const kModule = "trelmark.commands.replace_exitgate_retain_eip_no_tmp_exitgate";

logging::Logger& log() { return logging::getLogger(kModule); }

}  // namespace

Manager::Manager() : BaseCaseHandler(kModule) {}

Json Manager::get_exitgate_infos(const aws::AwsClientPtr& ec2_client, const SettingsBridge& ca) {
  Json records = CommandHistory::get_discovered_exitgates();
  // IfMissing::Keep leaves a record unchanged when its subnet holds no matching NAT gateway.
  return refreshRecords(ec2_client, ca.text("vpc_id"), records, MatchBy::SubnetPreferUnclaimedEip,
                        Refresh::IdAndAddresses, IfMissing::Keep);
}

void Manager::execute(const Json& config) {
  executeRetainEipMode(log(), config, RetainEipRecords::Discovered, &Manager::get_exitgate_infos,
                       operationBanner(*this, "execute"));
}

void Manager::revert(const Json& config) { revertReplaceMode(log(), config, operationBanner(*this, "revert")); }

void Manager::cleanup(const Json& config) { cleanupNotImplemented(log(), config); }

}  // namespace trelmark::replace_exitgate_retain_eip_no_tmp_exitgate
