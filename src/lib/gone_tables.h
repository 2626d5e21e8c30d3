#pragma once
// Route tables that a run backed up and that no longer stand (an operator
// moved their subnets to a table of their own and deleted them): looked for
// once, before an undo's first change, so that the undo skips them and names
// them instead of stopping on the first request that names one. Pure: the
// caller lists the VPC's route tables once and hands the listing in.
#include <string>
#include <vector>

#include "package/json.h"

namespace trelmark::gone_tables {

struct GoneTable {
  std::string id;
  std::string name;                  // its Name tag as backed up; "None" when it had none
  std::vector<std::string> subnets;  // its subnets as backed up
  std::vector<std::string> nowOn;    // the tables those subnets are on now, in listing order
};

// The tables of `backedUp` (records as DescribeRouteTables gives them, each
// once) that `live` (a listing of the VPC's route tables) does not hold. A
// subnet with no association of its own is on the VPC's main table.
std::vector<GoneTable> gone(const std::vector<Json>& backedUp, const Json& live);

// Whether `id` is one of `tables`.
bool holds(const std::vector<GoneTable>& tables, const std::string& id);

// "route table <id> (<name>) that the run backed up no longer stands in
// <vpc>: its routes are not put back; its subnets are now on <tables>".
std::string line(const GoneTable& table, const std::string& vpc);

// The clause the undo's last line ends with: "; route table <id> (<name>)
// skipped: it no longer stands" ("" when none is gone).
std::string lastLineClause(const std::vector<GoneTable>& tables);

}  // namespace trelmark::gone_tables
