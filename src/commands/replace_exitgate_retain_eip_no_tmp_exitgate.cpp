#include "commands/replace_exitgate_retain_eip_no_tmp_exitgate.h"

#include <set>

#include "commands/replace_modes.h"
#include "lib/exitgate.h"
#include "package/history.h"
#include "package/logging.h"
#include "package/record_members.h"

namespace trelmark::replace_exitgate_retain_eip_no_tmp_exitgate {
namespace {

const char* const kModule = "trelmark.commands.replace_exitgate_retain_eip_no_tmp_exitgate";

logging::Logger& log() { return logging::getLogger(kModule); }

}  // namespace

Manager::Manager() : BaseCaseHandler(kModule) {}

Json Manager::get_exitgate_id_by_subnet(const aws::AwsClientPtr& ec2_client, const std::string& subnet_id,
                                        const std::string& vpc_id) {
  Json found = get_exitgate_by_subnet(ec2_client, subnet_id, vpc_id);
  if (found.empty()) {
    log().info("  No Exitgate found in " + vpc_id + "::" + subnet_id);
    return nullptr;
  }
  return found.front();
}

Json Manager::get_exitgate_infos(const aws::AwsClientPtr& ec2_client, const SettingsBridge& ca) {
  const std::string vpc_id = ca.text("vpc_id");
  Json records = CommandHistory::get_discovered_exitgates();
  std::set<std::string> recordedEips;
  for (const auto& record : records)
    if (const auto eip = nullableText(need(record, "eip"), "eip")) recordedEips.insert(*eip);
  auto firstAddress = [](const Json& gateway) -> const Json& {
    const Json& addresses = need(gateway, "NatGatewayAddresses");
    if (!addresses.is_array() || addresses.empty())
      throw std::runtime_error("the NAT gateway " + needText(gateway, "NatGatewayId") + " has no address");
    return addresses[0];
  };
  for (auto& record : records) {
    const std::string subnet_id = needText(record, "subnet_id");
    const auto eip = nullableText(need(record, "eip"), "eip");
    // Two NAT gateways may share a subnet: the one on the record's own
    // Elastic IP is the record's, whichever AWS lists first; and another
    // record's gateway is never taken for this one (its Elastic IP would go
    // to two spoke gateways).
    Json gateway;
    if (eip) {
      Json same = get_exitgate_by_subnet(ec2_client, subnet_id, vpc_id, eip);
      if (!same.empty()) gateway = same.front();
    }
    if (gateway.is_null()) {
      Json first = get_exitgate_id_by_subnet(ec2_client, subnet_id, vpc_id);
      if (!first.is_null() && !recordedEips.count(nullableText(need(firstAddress(first), "PublicIp"), "PublicIp")
                                                       .value_or("")))
        gateway = first;
    }
    if (gateway.is_null()) continue;
    const Json& address = firstAddress(gateway);
    record["nat_gw_id"] = need(gateway, "NatGatewayId");
    record["private_ip"] = need(address, "PrivateIp");
    record["eip"] = need(address, "PublicIp");
  }
  return records;
}

void Manager::execute(const Json& config) {
  logged(*this, "execute", config,
         [&] { executeRetainEipMode(log(), config, RetainEipRecords::Discovered, &Manager::get_exitgate_infos); });
}

void Manager::revert(const Json& config) {
  logged(*this, "revert", config, [&] { revertReplaceMode(config); });
}

void Manager::cleanup(const Json&) { log().info("Not implemented"); }

}  // namespace trelmark::replace_exitgate_retain_eip_no_tmp_exitgate
