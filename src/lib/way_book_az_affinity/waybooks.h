#pragma once
// The route tables of one VPC in the order they were added, with the explicit
// subnet associations and the id of the main table.
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "lib/way_book_az_affinity/ordered_map.h"
#include "lib/way_book_az_affinity/waybook.h"
#include "package/json.h"

namespace trelmark {

class Waybooks {
 public:
  explicit Waybooks(std::string vpcId) : vpcId(std::move(vpcId)) {}

  void setMainWaybook(const std::string& rtbId) { mainWaybookId = rtbId; }
  const std::optional<std::string>& getMainWaybook() const { return mainWaybookId; }
  void setTgwId(std::optional<std::string> id) { tgwId = std::move(id); }
  const std::optional<std::string>& getTgwId() const { return tgwId; }
  // nullopt (None) gives an empty list.
  void setTgwList(std::optional<std::vector<std::string>> list) {
    tgwList = list ? std::move(*list) : std::vector<std::string>{};
  }
  std::vector<std::string>& getTgwList() { return tgwList; }
  void setFilterCidrs(std::vector<std::string> cidrs) { filterCidrs = std::move(cidrs); }
  std::vector<std::string>& getFilterCidrs() { return filterCidrs; }
  void setExpectedCidrs(std::vector<std::string> cidrs) { expectedCidrs = std::move(cidrs); }
  std::vector<std::string>& getExpectedCidrs() { return expectedCidrs; }

  // The subnet is explicitly associated with the table; replaces an earlier record.
  void addSubnetRtbAssociation(const std::string& subnetId, const std::string& rtbId) {
    association.insert_or_assign(subnetId, rtbId);
  }
  // The recorded table of the subnet, else the main table id (None before one is set).
  std::optional<std::string> getRtbIdFromAssociation(const std::string& subnetId) const;

  // Stores the table under its id; a present id keeps its place and gets the new table.
  void add(const WaybookPtr& rTable);
  // nullptr when no table has that id.
  WaybookPtr get(const std::string& rtbId) const;

  // {"way_books_<vpc>": {"org_<id>": table dict, ...}}, spoke tables left out.
  Json toDict() const;
  Json routeDict() const;
  void toHcl(std::ostream& outfile, int ident = 0) const;

  OrderedMap<WaybookPtr> rTables;
  std::string vpcId;
  OrderedMap<std::string> association;
  std::optional<std::string> tgwId;
  std::vector<std::string> filterCidrs;
  std::vector<std::string> expectedCidrs;
  std::vector<std::string> tgwList;
  std::optional<std::string> mainWaybookId;
};

}  // namespace trelmark
