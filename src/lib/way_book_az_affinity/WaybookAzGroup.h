#pragma once
// Per-zone groups of NAT-routed route tables: the subnets of one table in one
// availability zone with a per-zone copy of the table, kept in a registry that
// lives for the whole process.
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "lib/way_book_az_affinity/SubnetAzInfo.h"
#include "lib/way_book_az_affinity/ordered_map.h"
#include "lib/way_book_az_affinity/waybook.h"
#include "lib/way_book_az_affinity/waybooks.h"

namespace trelmark {

class WaybookAzGroup {
 public:
  // key: "<zone>:<route table id>", or the table id alone.
  explicit WaybookAzGroup(std::string key) : rtb_az_key(std::move(key)) {}

  void addSubnet(const std::string& subnetId) { subnetIds.push_back(subnetId); }
  // The list itself: later addSubnet calls show in it.
  const std::vector<std::string>& getSubnetIds() const { return subnetIds; }
  void addWaybook(WaybookPtr copy) { rtb = std::move(copy); }
  // The per-zone copy; nullptr before addWaybook.
  const WaybookPtr& getWaybook() const { return rtb; }

  std::string rtb_az_key;
  std::vector<std::string> subnetIds;
  WaybookPtr rtb;
};

using WaybookAzGroupPtr = std::shared_ptr<WaybookAzGroup>;

class WaybookAzManager {
 public:
  WaybookAzManager() = delete;

  // The registry itself, in the order groups were first stored.
  static OrderedMap<WaybookAzGroupPtr>& getRtbAzGroup();
  // Records the subnet in the group of its zone and table, creating the group
  // with its per-zone copy when new. A per-zone name over 256 characters logs
  // an error and throws ProcessExit{1}.
  static void addRtbAzGroup(const std::optional<SubnetAzInfo>& info, const WaybookPtr& rtb);
  // The per-zone copies as one "way_books_<vpcId>" HCL map; spoke tables left out.
  static void toHcl(const std::string& vpcId, std::ostream& outfile, int ident = 0);
  // Groups every subnet of every NAT-routed table of the collection.
  static void createRtbAzGroup(const Waybooks& rtbs);

  // The registry is never cleared in a run; tests start from an empty one.
  static void resetForTests();
};

}  // namespace trelmark
