#pragma once
// The direct road's plan: the spoke it deploys (from the options, from the
// spoke it replaces, or from a stopped run's record), the VPC's NAT gateways
// it replaces, and the record a new run writes before its first change.
#include <optional>
#include <string>

#include "lib/road_record.h"
#include "package/json.h"
#include "programs/road.h"

namespace trelmark::road {

// The spoke to deploy and the VPC's own NAT gateways, before any change. False
// when the VPC has fewer than two: nothing to do. A name the road deploys that
// another gateway holds stops the run with status 1, naming the `active`
// run's record where that run created it.
bool planRoad(Road& road, const Json& ns, const std::optional<RoadRecord>& active);

// The plan a record holds (its `plan`), as a rerun goes on with it; a member
// missing throws, naming the record.
SpokePlan planOfRecord(const Json& plan, const std::string& recordPath);

// The record this run writes, not written yet: the earlier run's, when it
// stopped before its NAT gateways went (its run goes on, with the options it
// recorded), or a new one with the options it was given, that has changed
// nothing yet.
RoadRecord newRecord(const Road& road, const std::optional<RoadRecord>& earlier);

}  // namespace trelmark::road
