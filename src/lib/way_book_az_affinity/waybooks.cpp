/*
 * Implements the VPC's route-table collection: a subnet's table is looked up by its recorded
 * association with the main table as fallback, tables are kept by id in insertion order, and the
 * dictionary and HCL outputs each wrap every non-spoke table's own output under one
 * "way_books_<vpc>" entry.
 */
#include "lib/way_book_az_affinity/waybooks.h"

#include "package/exceptions.h"

namespace trelmark {

std::optional<std::string> Waybooks::getRtbIdFromAssociation(const std::string& subnetId) const {
  if (const auto* rtbId = association.find(subnetId)) return *rtbId;
  return mainWaybookId;
}

void Waybooks::add(const WaybookPtr& rTable) {
  // A null table is refused here, before getId would dereference it.
  if (!rTable) throw TypeError("a route table is needed, not None");
  rTables.insert_or_assign(rTable->getId(), rTable);
}

WaybookPtr Waybooks::get(const std::string& rtbId) const {
  if (const auto* t = rTables.find(rtbId)) return *t;
  return nullptr;
}

Json Waybooks::toDict() const {
  Json inner = Json::object();
  for (const auto& [key, table] : rTables)
    if (!table->isSpokeRtb) inner["org_" + key] = table->toDict();
  return Json{{"way_books_" + vpcId, inner}};
}

Json Waybooks::routeDict() const {
  Json inner = Json::object();
  for (const auto& [key, table] : rTables)
    if (!table->isSpokeRtb) inner["org_" + key] = table->routeDict();
  return Json{{"way_books_" + vpcId, inner}};
}

void Waybooks::toHcl(std::ostream& outfile, int ident) const {
  // A negative ident is treated as zero, and each table writes two spaces deeper: with ident 0 the
  // wrapper starts at column 0 and the tables at indent 2.
  const std::string s(ident > 0 ? static_cast<size_t>(ident) : 0, ' ');
  outfile << s + "way_books_" + vpcId + " = {\n";
  for (const auto& [key, table] : rTables)
    if (!table->isSpokeRtb) table->toHcl(outfile, ident + 2);
  outfile << s + "}\n";
}

}  // namespace trelmark
