#pragma once
// What an earlier road on this VPC left, checked before this run's first
// change: a road cut short where only rollback can put the VPC back stops
// the run, naming what is left; an unfinished road's record is handed back
// for this run to go on with.
#include <optional>

#include "lib/road_record.h"
#include "programs/road.h"

namespace trelmark::road {

// The record of this VPC's folder, read once for the checks below; one of
// another VPC stops the road with status 1 before any change, naming the
// file and both VPCs.
std::optional<RoadRecord> activeRecord(const Road& road);

// Temporaries of the road in this VPC whose run no record in this folder
// names (the active one or one set aside) belong to a road whose record is
// in the --backupdir it ran with: the run stops with status 1 before any
// change, naming them and their run.
void refuseUnknownTemporaries(const Road& road, const std::optional<RoadRecord>& active);

// Nothing to go on with (no record: an earlier version's folder, read as
// then; a finished or rolled-back road), or the record of an unfinished road,
// which this run goes on with. A road cut short between its NAT gateways'
// deletion and its spoke standing stops here, before any change, with status
// 1, naming the phases not done and rollback: only rollback can put that VPC
// back; unless it stopped in its wait for those deletions, every one asked
// for, which the rerun waits out and goes on from. One whose spoke stands goes
// on only where the spoke and HA gateway its record shows created stand in
// this VPC on the record's Elastic IPs, as the controller names them and as
// AWS shows them (by allocation: an address taken off the gateway, moved to
// something else or released is not the gateway's, whatever the controller
// says).
std::optional<RoadRecord> refuseHalfDoneRoad(const Road& road, std::optional<RoadRecord> record);

// The record is of a run a rerun goes on with: one that has changed
// something, neither finished nor rolled back.
bool continuesRun(const std::optional<RoadRecord>& record);

// Before a rerun's first change: the NAT gateways that the routes the run
// moved rely on now (the road's temporaries, or where the operator put them
// since). A pending one is waited for; one that failed or no longer stands
// stops the rerun with status 1, naming it, the routes on it and rollback,
// which puts those routes back on the VPC's NAT gateways: going on would end
// with them on nothing. A route the road has yet to move whose NAT gateway of
// the VPC was deleted since stops it too, naming that gateway's re-creation
// or a move of the route as the way on.
void refuseRoutesOnNothing(const Road& road, const RoadRecord& record);

// Before a rerun's first change, once the spoke stands and its HA gateway
// does not yet: the Elastic IP the HA gateway is to be deployed on (the
// record's second). One the account no longer holds, or one something else
// holds, stops the rerun with status 1, naming it and the way on: a gateway
// there would rest the egress on an address that is not the account's.
void refuseUnusableHaAddress(const Road& road, const RoadRecord& record);

// Before a rerun's first change, once its spoke stands: the transit gateway
// the run attaches it to (the record's plan). A spoke the operator attached
// to another one since stops the rerun with status 1, naming the detach: the
// controller refuses a second attachment, so the rerun would otherwise make
// its route changes and stop at the attachment again, every time.
void refuseSpokeOnAnotherTransit(const Road& road, const RoadRecord& record);

// Before a rerun's first change, for a replacing road that has yet to remove
// the old spoke: the controller's spoke of the VPC, as the road's discovery
// reads it, which must be the old spoke the record names; another, or none,
// stops the rerun with status 1, naming it and rollback.
Json oldSpokeOfRecord(const Road& road, const RoadRecord& record);

// A rerun is the run its record holds: the options it runs with are those `ns`
// gives, with every shaping option taking its recorded value. A record of an
// earlier version holds some options or none: the values given stand for the
// others.
Json rerunOptions(const Json& ns, const RoadRecord& record);

// A rerun given an option with another value than the run uses (recorded, or
// the plan's) ends with status 1 before any change, naming each with the
// values quoted and both ways on: called where the road can go on (after
// refuseHalfDoneRoad). An empty text counts as left out. A record of an
// earlier version is checked against the road's kind and plan.
void refuseOtherOptions(const Json& ns, const RoadRecord& record, const std::string& vpc);

}  // namespace trelmark::road
