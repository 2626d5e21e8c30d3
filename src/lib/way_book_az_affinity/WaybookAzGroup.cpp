/*
 * Keeps a process-wide registry of route table groups keyed by "<zone>:<table id>".
 * createRtbAzGroup passes every subnet of each table whose isAccessExitGate() holds to
 * addRtbAzGroup. addRtbAzGroup makes the group and a renamed, non-main deep copy of the table the
 * first time a key is seen, and records the key in the source table's rtb_clones. toHcl then
 * writes the stored copies in the order their groups were first stored, so it is meant to run
 * after registration.
 */
#include "lib/way_book_az_affinity/WaybookAzGroup.h"

#include <stdexcept>

#include "package/exceptions.h"
#include "package/logging.h"

namespace trelmark {

namespace {

constexpr size_t kMaxNameLength = 256;

// A function-local static, built on first use and shared by every WaybookAzManager call; only
// resetForTests empties it.
OrderedMap<WaybookAzGroupPtr>& registry() {
  static OrderedMap<WaybookAzGroupPtr> groups;
  return groups;
}

// Characters, not bytes, of a UTF-8 text.
size_t characterCount(const std::string& s) {
  // Counts each byte that is not a UTF-8 continuation byte (10xxxxxx), so "é" (two bytes) counts
  // as 1.
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

}  // namespace

OrderedMap<WaybookAzGroupPtr>& WaybookAzManager::getRtbAzGroup() { return registry(); }

void WaybookAzManager::resetForTests() { registry().clear(); }

void WaybookAzManager::addRtbAzGroup(const std::optional<SubnetAzInfo>& info, const WaybookPtr& rtb) {
  if (!rtb) throw TypeError("rtb must be a route table, not None");
  auto& groups = registry();
  const std::string rtbId = rtb->getId();
  // With no subnet info the group is keyed by the table id alone and keeps an unrenamed copy;
  // insert_or_assign replaces any earlier group under that id.
  if (!info) {
    WaybookPtr copy = rtb->deepCopy();
    auto group = std::make_shared<WaybookAzGroup>(rtbId);
    groups.insert_or_assign(rtbId, group);
    group->addWaybook(copy);
    rtb->rtb_clones.push_back(rtbId);
    return;
  }
  // For zone "z1" and table "rtb-1" the key is "z1:rtb-1"; later subnets of the same zone and
  // table only join that group, so each key gets one copy.
  const std::string key = info->az + ":" + rtbId;
  if (auto* existing = groups.find(key)) {
    (*existing)->addSubnet(info->subnetId);
    return;
  }
  auto group = std::make_shared<WaybookAzGroup>(key);
  groups.insert_or_assign(key, group);
  group->addSubnet(info->subnetId);
  WaybookPtr copy = rtb->deepCopy();
  // A per-zone copy is never marked main, even when its source is the VPC's main table.
  copy->setMain(false);
  if (auto name = copy->getName()) {
    std::string newName = "quillvane-" + *name + "-" + zoneLetter(info->az);
    if (characterCount(newName) > kMaxNameLength) {
      logging::getLogger("trelmark.lib.way_book_az_affinity.WaybookAzGroup")
          .error("**Error** route table name " + newName + " exceeds 256 character");
      throw ProcessExit{1};
    }
    copy->setName(newName);
  }
  copy->setAz(info->az);
  group->addWaybook(copy);
  rtb->rtb_clones.push_back(key);
}

void WaybookAzManager::createRtbAzGroup(const Waybooks& rtbs) {
  for (const auto& key : rtbs.rTables.keys()) {
    WaybookPtr table = rtbs.get(key);
    if (!table || !table->isAccessExitGate()) continue;
    SubnetAzInfoListPtr infos = table->getSubnetAzInfos();
    if (!infos) continue;
    for (size_t i = 0; i < infos->size(); ++i) addRtbAzGroup((*infos)[i], table);
  }
}

void WaybookAzManager::toHcl(const std::string& vpcId, std::ostream& outfile, int ident) {
  const std::string s(ident > 0 ? static_cast<size_t>(ident) : 0, ' ');
  outfile << s + "way_books_" + vpcId + " = {\n";
  for (const auto& [key, group] : registry()) {
    const WaybookPtr& copy = group->getWaybook();
    // Left by a registration that ended before its copy was made.
    if (!copy) throw std::runtime_error("route table group " + key + " holds no route table");
    if (copy->isSpokeRtb) continue;
    copy->toHcl(outfile, ident + 2);
  }
  outfile << s + "}\n";
}

}  // namespace trelmark
