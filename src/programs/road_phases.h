#pragma once
// The direct road's phases, each run under its record (begun before its
// change, finished after; passed over when the record shows it finished):
// the temporary NAT gateways, the route moves, the NAT gateways' backups and
// deletions, the spoke's deployment; and the ledger of what the run leaves
// in AWS, which its last line names on a stop or a failure.
#include <algorithm>
#include <array>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lib/road_record.h"
#include "lib/run_look.h"
#include "package/json.h"
#include "package/record_members.h"
#include "package/values.h"
#include "programs/road.h"

namespace trelmark::road {

// What this run created or took over and leaves in AWS, and how far it got:
// the last line of a stop or a failure names it, with advice that works from
// that point.
struct RoadLedger {
  struct Gateway {
    std::string use, id, ip;
    std::string failed;     // how it ended failed ("ended failed (<code>: <message>)"); "" while it stands
    bool released = false;  // failed, its Elastic IP released since
  };
  std::string rtFolder;
  std::string undoable;            // the finished road that rollback undoes, as this run restores nothing
  bool changed = false;            // a change was sent
  bool routesMoved = false;        // a route moved onto a temporary NAT gateway
  bool backedUp = false;           // a NAT-gateway backup exists: rollback has something to undo
  bool spokeStands = false;        // the new spoke stands: a rerun goes on from its record
  bool movedEarlier = false;       // routes moved by an earlier attempt of this run (its record)
  bool deletionsPending = false;   // every NAT gateway's deletion asked for, not yet waited out: a rerun waits
  std::vector<Gateway> gateways;   // this run's temporary NAT gateways, taken over ones too
  Json addresses = Json::array();  // Elastic IPs allocated by this run, not yet on a NAT gateway
  // What stands at the stop: the route tables whose routes use each NAT
  // gateway (by id), once the VPC's tables were read.
  bool tablesRead = false;
  std::map<std::string, std::vector<std::string>> usedBy;

  // A NAT gateway named from now on with its address: `address`, this
  // run's (AllocationId, PublicIp), or null for one taken over.
  void addGateway(const std::string& use, const Json& description, const Json& address) {
    const std::string ip = address.is_null() ? firstPublicIp(description) : needText(address, "PublicIp");
    gateways.push_back({use, needText(description, "NatGatewayId"), ip, "", false});
    if (!address.is_null()) forget({needText(address, "AllocationId")});
  }
  // Addresses no longer left unused: released, or on a NAT gateway.
  void forget(const std::vector<std::string>& allocations) {
    Json rest = Json::array();
    for (const auto& a : addresses)
      if (std::find(allocations.begin(), allocations.end(), a["AllocationId"]) == allocations.end()) rest.push_back(a);
    addresses = rest;
  }

  // The gateways that stand (or may): those that ended failed are named apart.
  std::vector<Gateway> standing() const {
    std::vector<Gateway> out;
    for (const auto& g : gateways)
      if (g.failed.empty()) out.push_back(g);
    return out;
  }

  std::string left() const {
    std::vector<std::string> items, failed;
    for (const auto& g : gateways) {
      if (!g.failed.empty()) {
        failed.push_back("NAT gateway " + g.use + " " + g.id + " " + g.failed +
                         (g.released ? ", its Elastic IP " + g.ip + " released" : " on " + g.ip) +
                         direct_road::usedByText(usedBy, g.id));
        continue;
      }
      items.push_back("NAT gateway " + g.use + " " + g.id + " on " + g.ip + direct_road::usedByText(usedBy, g.id));
    }
    for (const auto& a : addresses)
      items.push_back("Elastic IP " + a["PublicIp"].get<std::string>() + " (" + a["AllocationId"].get<std::string>() +
                      ")");
    const std::string gone = failed.empty() ? "" : "; " + joined(failed);
    if (items.empty()) return "nothing left in place" + gone;
    return "left in place: " + joined(items) + gone;
  }

  std::string advice() const {
    if (spokeStands) return "rerun the road to go on from where it stopped, or run rollback to undo what was done";
    if (backedUp && deletionsPending) return "rerun the road to go on, or run rollback to undo what was done";
    if (backedUp) return "run rollback to undo what was done";
    if (routesMoved)
      return "the route tables as they were are saved in " + rtFolder +
             "; rerun the road, which takes the temporary NAT gateways over and goes on, or run rollback to put "
             "the routes back on the VPC's NAT gateways" +
             (movedEarlier ? std::string(", those an earlier attempt of this run moved included") : "");
    const std::string nothing = "nothing is backed up yet, so rollback has nothing to undo: ";
    if (standing().empty() && addresses.empty()) return nothing + "rerun the road";
    // A NAT gateway that routes use is never offered for deletion.
    if (!tablesRead) return "rerun the road to take them over";
    for (const auto& g : standing())
      if (usedBy.count(g.id)) return "rerun the road to take them over; their routes stay on them until it does";
    return nothing + "rerun the road to take them over, or delete the NAT gateways and release the Elastic IPs";
  }

  std::string summary() const {
    if (!changed && !undoable.empty())
      return "nothing was changed; rollback undoes the road that finished before, run " + undoable +
             "; rerun the road to try again";
    // Only what this run created stands.
    if (!undoable.empty())
      return left() +
             "; nothing that a rollback restores was changed; rerun the road to go on, or run rollback, which "
             "undoes the road that finished before, run " +
             undoable + ", and names what this run left";
    if (!changed) return gateways.empty() ? "nothing was changed" : "nothing was changed; " + left() + "; " + advice();
    return left() + "; " + advice();
  }
};

// The way on added to the last line after a failure of AWS or the
// controller (a waiter that gave up among them): "; rerun the road to go on"
// where a rerun goes on from what stands and the line names no rerun yet;
// "" where only rollback undoes the road (its NAT gateways' deletion begun,
// no spoke standing), or for any other failure.
std::string wayOnAfterFailure(const std::exception& e, const RoadLedger& ledger);

// The temporary NAT gateways this run starts from, before any change: an
// earlier run's in the subnet of the first or second NAT gateway is taken
// over as temp-gw1 or temp-gw2 (null: one to create); the account must have
// room for the addresses of those to create.
std::array<Json, 2> takeOverTemporaries(Road& road, RoadLedger& ledger);

// The run before this one that this run sets aside once it starts: a
// finished or rolled-back run (why, run id), or an earlier version's backups
// without a record (why kUnrecorded, no run id); none otherwise. Checked
// before any change: the set-aside must be possible (SetAsideBlocked).
struct EarlierRun {
  std::string why, runId;
};
std::optional<EarlierRun> runToSetAside(const Road& road, const std::optional<RoadRecord>& active);

// Writes this run's record right before its first change; the run before it,
// when there is one to set aside, is set aside for it (its record kept, this
// one taking its place), so that this run's backups are its own and taken
// afresh.
void startRecord(const Road& road, RoadRecord& record, const std::optional<EarlierRun>& earlier);

// The last line's view of a stopped run, from its record and from what
// stands rather than from this process's own changes: the routes and NAT
// gateways its record shows moved or backed up, by this attempt or an
// earlier one; its temporary NAT gateways standing and its Elastic IPs on
// none; the tables whose routes use each. Only looks, bounded on the way out of an interrupted run; a look
// that fails leaves the tables unread, and the line then offers no NAT
// gateway for deletion.
void noteWhatStands(const Road& road, const RoadRecord& record, RoadLedger& ledger);

// Whether the run changed nothing, once it stopped (a failed change request
// or a signal): one that sent no change says so by its record; otherwise
// what stands decides: nothing carries the run's tag, every table it backed
// up routes as saved, every NAT gateway it backed up stands. The record is
// then marked unchanged. A look that fails takes the run for one that
// changed something.
bool changedNothing(const Road& road, RoadRecord& record);

// The run changed nothing (its first change refused, or a stop before it):
// the folder is given back as the run found it, the run before it active
// again.
void giveBack(const Road& road, const RoadRecord& record, RoadLedger& ledger);

// Temporary NAT gateways in the subnets of the first two, each on an Elastic
// IP tagged for this run, so that no address is allocated twice and none is
// left behind unused; those taken over stand already. Returns their ids.
std::array<std::string, 2> startTemporaries(const Road& road, RoadRecord& record, RoadLedger& ledger,
                                            std::array<Json, 2> temp);

// Every NAT gateway's routes move before any is deleted: the second's to
// temp-gw2, all others' to temp-gw1.
void moveRoutes(const Road& road, RoadRecord& record, RoadLedger& ledger, const std::array<std::string, 2>& temp);

// Every NAT gateway is backed up before any is deleted (the rollback
// re-creates them from these files); returns their Elastic IPs, free once
// the deletions end.
std::vector<std::string> backUpAndDelete(const Road& road, RoadRecord& record, RoadLedger& ledger);

// The wait for the NAT gateways whose deletion the record shows asked for,
// every one of them (this run's, or an earlier attempt's that stopped in its
// wait); the phase finished after it. Returns their Elastic IPs.
std::vector<std::string> awaitDeletions(const Road& road, RoadRecord& record);

// The old spoke backed up and removed, the new one deployed on the first two
// NAT gateways' addresses, and after "yes" the VPC's routes handed over;
// each phase the record shows finished is passed over. A declined
// confirmation ends the process with status 0 after its line.
void deploySpoke(Road& road, RoadRecord& record, const std::vector<std::string>& eip_list, RoadLedger& ledger);

}  // namespace trelmark::road
