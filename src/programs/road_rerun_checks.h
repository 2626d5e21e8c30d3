#pragma once
// What an earlier road on this VPC left, checked before this run's first
// change: a road cut short where only rollback can put the VPC back stops
// the run, naming what is left; an unfinished road's record is handed back
// for this run to go on with.
#include <optional>

#include "lib/road_record.h"
#include "programs/road.h"

namespace trelmark::road {

// Nothing to go on with (no record: an earlier version's folder, read as
// then; a finished or rolled-back road), or the record of an unfinished road,
// which this run goes on with. A road cut short between its NAT gateways'
// deletion and its spoke standing stops here, before any change, with status
// 1, naming the phases not done and rollback: only rollback can put that VPC
// back.
std::optional<RoadRecord> refuseHalfDoneRoad(const Road& road);

}  // namespace trelmark::road
