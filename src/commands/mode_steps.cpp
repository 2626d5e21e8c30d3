#include "commands/mode_steps.h"

#include <cxxabi.h>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <typeinfo>

#include "lib/aws.h"
#include "lib/exitgate.h"
#include "package/Globals.h"
#include "package/exceptions.h"
#include "package/files.h"
#include "package/history.h"
#include "package/json_text.h"
#include "package/record_members.h"
#include "package/values.h"

namespace trelmark {

void stopOnUnknownVpc(logging::Logger& log, const aws::AwsClientPtr& ec2_client, const std::string& vpc_id,
                      const std::string& account, const std::string& region) {
  if (aws::get_vpc(ec2_client, vpc_id)) return;
  log.error("**Error** VPC " + vpc_id + " not found in account " + account + ", region " + region);
  throw ProcessExit{1};
}

int numOfSpoke(long long hs_mode, std::size_t nat_gateways) {
  const auto count = static_cast<int>(nat_gateways);
  if (hs_mode == 2) return count;
  return Globals::HS_LIMIT < count ? Globals::HS_LIMIT : count;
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

void undoNewestUnit(const PendingStep& pending) {
  pending.undo();
  while (!MementoHistory::isEmpty()) {
    if (MementoHistory::restoreLast()) break;
  }
}

PendingStep::PendingStep(std::string folder) : folder_(std::move(folder)) {}

std::string PendingStep::path() const { return joinPath(folder_, FILE_NAME); }

void PendingStep::begin(const MementoPtr& memento) const {
  if (Globals::dry_run) return;
  makeDirs(folder_);
  writeFileAtomic(path(), dumpJson(Json{{"folder", folder_},
                                        {"kind", memento->kind()},
                                        {"attributes", memento->toDict()},
                                        {"history_size", MementoHistory::size()}},
                                   2));
}

Json PendingStep::unrecorded() const {
  if (!pathExists(path())) return nullptr;
  Json record = Json::parse(readFile(path()));
  if (record.is_null()) return nullptr;
  // Files written before the size was kept cannot tell: taken as unrecorded.
  if (record.contains("history_size") && MementoHistory::size() > record["history_size"].get<std::size_t>())
    return nullptr;
  return record;
}

void PendingStep::end() const {
  if (Globals::dry_run) return;
  writeFileAtomic(path(), "null");
}

void PendingStep::undo() const {
  const Json record = unrecorded();
  if (record.is_null()) {
    if (pathExists(path())) end();
    return;
  }
  // Written on another machine or under another base folder (a revert from
  // the S3 mirror): the folders it names move here, as the histories' do.
  const Json attributes = rebaseFolderTexts(record.at("attributes"), record.at("folder").get<std::string>(), folder_);
  buildMemento(record.at("kind").get<std::string>(), attributes)->undoPending();
  end();
}

void runRecorded(const PendingStep& pending, const MementoPtr& undo, const std::function<MementoPtr()>& step,
                 bool markBegin) {
  pending.begin(undo);
  MementoHistory::append(step(), markBegin);
  pending.end();
}

Json createSpokeRecorded(const PendingStep& pending, HsSpokeCmd& cmd, const std::string& subnet_cidr,
                         const OptText& eip, const OptText& gw_size, const OptText& tag, bool markBegin) {
  if (!cmd.spoke_gw_name) throw std::invalid_argument("a spoke gateway step needs the set's name");
  const auto undo = std::make_shared<HsSpokeCreatePendingMemento>(*cmd.spoke_gw_name, subnet_cidr);
  const Json left = Globals::dry_run ? Json() : pending.unrecorded();
  if (left.is_object() && left.value("kind", "") == undo->kind() && left.value("attributes", Json()) == undo->toDict()) {
    const Json found = undo->leftGateway();
    if (!found.is_null()) {
      auto memento = cmd._saveMememto(found);
      runRecorded(pending, undo, [&] { return memento; }, markBegin);
      return memento->getSpokeInfo();
    }
  }
  Json spoke_info;
  runRecorded(
      pending, undo,
      [&]() -> MementoPtr {
        auto memento = cmd.create(subnet_cidr, eip, gw_size, std::nullopt, tag);
        spoke_info = memento->getSpokeInfo();
        return memento;
      },
      markBegin);
  return spoke_info;
}

}  // namespace trelmark
