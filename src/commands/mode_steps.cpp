#include "commands/mode_steps.h"

#include <cxxabi.h>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <typeinfo>

#include "lib/exitgate.h"
#include "package/Globals.h"
#include "package/exceptions.h"
#include "package/files.h"
#include "package/history.h"
#include "package/json_text.h"
#include "package/record_members.h"
#include "package/values.h"

namespace trelmark {

int numOfSpoke(long long hs_mode, std::size_t nat_gateways) {
  const auto count = static_cast<int>(nat_gateways);
  if (hs_mode == 2) return count;
  return Globals::HS_LIMIT < count ? Globals::HS_LIMIT : count;
}

std::optional<std::string> exitgateIdBySubnet(logging::Logger& log, const aws::AwsClientPtr& ec2_client,
                                              const std::string& subnet_id, const std::string& vpc_id,
                                              const std::optional<std::string>& preferred_eip) {
  Json found = get_exitgate_by_subnet(ec2_client, subnet_id, vpc_id);
  if (found.empty()) {
    log.info("  No Exitgate found in " + vpc_id + "::" + subnet_id);
    return std::nullopt;
  }
  if (preferred_eip) {
    for (const auto& gw : found) {
      const Json addresses = gw.value("NatGatewayAddresses", Json::array());
      if (addresses.is_array() && !addresses.empty() && addresses.front().is_object() &&
          addresses.front().value("PublicIp", Json()) == *preferred_eip)
        return gw.at("NatGatewayId").get<std::string>();
    }
  }
  return found.front().at("NatGatewayId").get<std::string>();
}

Json discoveredExitgatesWithCurrentIds(logging::Logger& log, const aws::AwsClientPtr& ec2_client,
                                       const std::string& vpc_id) {
  Json records = CommandHistory::get_discovered_exitgates();
  for (auto& record : records) {
    if (!record.is_object() || !record.contains("subnet_id") || !record["subnet_id"].is_string())
      throw std::runtime_error("the discovery record has no text 'subnet_id': " + record.dump());
    if (auto id = exitgateIdBySubnet(log, ec2_client, record["subnet_id"].get<std::string>(), vpc_id))
      record["nat_gw_id"] = *id;
  }
  return records;
}

OrderedMap<std::vector<size_t>> zoneGroups(const Json& records) {
  OrderedMap<std::vector<size_t>> zones;
  for (size_t i = 0; i < records.size(); ++i) {
    const std::string az = needText(records[i], "az");
    if (!zones.contains(az)) zones.insert_or_assign(az, {});
    zones.find(az)->push_back(i);
  }
  return zones;
}

double bpsOf(const Json& record) {
  const Json& bps = need(record, "bps");
  if (!bps.is_number()) throw TypeError("'bps' must be a number, got " + pyRepr(bps));
  return bps.get<double>();
}

void writeTrace(const std::exception& e) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status),
                                              std::free);
  std::cerr << "Traceback (most recent call last):\n  " << (status == 0 && name ? name.get() : typeid(e).name()) << ": "
            << e.what() << std::endl;
}

void undoNewestUnit() {
  while (!MementoHistory::isEmpty()) {
    if (MementoHistory::restoreLast()) break;
  }
}

PendingStep::PendingStep(std::string folder) : folder_(std::move(folder)) {}

std::string PendingStep::path() const { return joinPath(folder_, FILE_NAME); }

void PendingStep::begin(const MementoPtr& memento) const {
  if (Globals::dry_run) return;
  makeDirs(folder_);
  writeFileAtomic(path(),
                  dumpJson(Json{{"folder", folder_}, {"kind", memento->kind()}, {"attributes", memento->toDict()}}, 2));
}

void PendingStep::end() const {
  if (Globals::dry_run) return;
  writeFileAtomic(path(), "null");
}

void PendingStep::undo() const {
  if (!pathExists(path())) return;
  const Json record = Json::parse(readFile(path()));
  if (record.is_null()) return;
  // Written on another machine or under another base folder (a revert from
  // the S3 mirror): the folders it names move here, as the histories' do.
  const Json attributes = rebaseFolderTexts(record.at("attributes"), record.at("folder").get<std::string>(), folder_);
  MementoPtr memento = buildMemento(record.at("kind").get<std::string>(), attributes);
  bool changed = true;
  auto* deletion = dynamic_cast<ExitGateDeleteMemento*>(memento.get());
  if (deletion && deletion->version != "v1")
    changed = isSafeName(deletion->nat_gw_id) &&
              pathExists(joinPath(joinPath(deletion->backupdir, "nat"), deletion->nat_gw_id + ".txt"));
  if (changed) memento->restore();
  end();
}

}  // namespace trelmark
