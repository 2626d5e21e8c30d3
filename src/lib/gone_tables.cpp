/*
 * Finds which backed-up route tables are missing from a live listing and words what an undo says
 * of them. `gone` builds one GoneTable per missing id: `nameOf` and `subnetsOf` read the backed-up
 * record, and `tableOf` reads the live listing to tell where each old subnet sits now. `line` and
 * `lastLineClause` turn the results into text, and `holds` is the duplicate check that `gone`
 * itself relies on.
 */
#include "lib/gone_tables.h"

#include <algorithm>
#include <set>

#include "package/values.h"

namespace trelmark::gone_tables {
namespace {

std::string nameOf(const Json& table) {
  for (const auto& tag : table.value("Tags", Json::array()))
    if (tag.is_object() && tag.value("Key", Json()) == Json("Name") && tag.value("Value", Json()).is_string())
      return tag["Value"].get<std::string>();
  return "None";
}

std::vector<std::string> subnetsOf(const Json& table) {
  std::vector<std::string> subnets;
  for (const auto& a : table.value("Associations", Json::array()))
    if (a.is_object() && a.value("SubnetId", Json()).is_string()) subnets.push_back(a["SubnetId"].get<std::string>());
  return subnets;
}

bool isMain(const Json& table) {
  for (const auto& a : table.value("Associations", Json::array()))
    if (a.is_object() && a.value("Main", false)) return true;
  return false;
}

// The table the subnet is on in `live`: its own association's, else the main one's.
std::string tableOf(const std::string& subnet, const Json& live) {
  std::string main;
  // A subnet named in a table's own association wins at once, while the main table is only
  // remembered. For example, with live tables [main M, T holding s1], s1 gives T and s2 gives M
  // whatever their order. With no main table and no match the result is "", and `gone` then leaves
  // that subnet out of nowOn.
  for (const auto& t : live) {
    const std::string id = t.value("RouteTableId", std::string());
    if (isMain(t)) main = id;
    const std::vector<std::string> subnets = subnetsOf(t);
    if (std::find(subnets.begin(), subnets.end(), subnet) != subnets.end()) return id;
  }
  return main;
}

}  // namespace

std::vector<GoneTable> gone(const std::vector<Json>& backedUp, const Json& live) {
  std::set<std::string> standing;
  for (const auto& t : live) standing.insert(t.value("RouteTableId", std::string()));
  std::vector<GoneTable> out;
  for (const auto& table : backedUp) {
    const std::string id = table.value("RouteTableId", std::string());
    // Records with no id, tables still standing and a second record of an id already gone are all
    // skipped, so each gone table appears once.
    if (id.empty() || standing.count(id) || holds(out, id)) continue;
    GoneTable g{id, nameOf(table), subnetsOf(table), {}};
    for (const auto& subnet : g.subnets) {
      const std::string on = tableOf(subnet, live);
      // nowOn keeps first-seen order with no repeats: two subnets both on main table M give nowOn
      // [M], not [M, M].
      if (!on.empty() && std::find(g.nowOn.begin(), g.nowOn.end(), on) == g.nowOn.end()) g.nowOn.push_back(on);
    }
    out.push_back(std::move(g));
  }
  return out;
}

bool holds(const std::vector<GoneTable>& tables, const std::string& id) {
  return std::any_of(tables.begin(), tables.end(), [&](const GoneTable& t) { return t.id == id; });
}

std::string line(const GoneTable& table, const std::string& vpc) {
  return "route table " + table.id + " (" + table.name + ") that the run backed up no longer stands in " + vpc +
         ": its routes are not put back; " +
         (table.subnets.empty() ? std::string("it had no subnet")
                                : "its subnets are now on " + (table.nowOn.empty() ? "no table" : joined(table.nowOn)));
}

std::string lastLineClause(const std::vector<GoneTable>& tables) {
  std::string out;
  for (const auto& t : tables)
    out += "; route table " + t.id + " (" + t.name + ") skipped: it no longer stands, its routes were not put back";
  return out;
}

}  // namespace trelmark::gone_tables
