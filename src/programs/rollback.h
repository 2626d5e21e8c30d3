#pragma once
// The rollback program: undoes the trelmark program's direct road for one VPC
// from the backups of that road's run, the active set in
// <backupdir>/<vpc>/{rt,exitgate,gw,greenfield} (RunBackups): the route
// tables' private routes, default routes and VGW propagation, every backed-up
// Elastic IP with a NAT gateway again, and the spoke gateway the road
// replaced (by its record's name) with its HA gateway and transit attachment.
// Only the backups the record names are read (every file of the folders for
// an earlier version's record or folder), each of this VPC. Once it has
// finished, the run's record and backups are set aside, and a second
// rollback finds nothing to roll back; one that could not put the backed-up
// spoke back stays unfinished, and the next rollback retries what is left.
//
// Promises: every backup the run needs is read and checked before the first
// change, and so is every Elastic IP the road kept for it: one released since
// comes back as a NAT gateway without it (a secondary one) or on a new one
// tagged as the rollback's own, allocated once (a first one); a route is
// moved in place (ReplaceRoute), never deleted and made again; a rerun
// after a partial or complete rollback skips what is already back (a NAT
// gateway on its backed-up allocation, the re-created spoke gateway, its HA
// gateway, SNAT state, custom routes and attachment, a route or propagation
// already in place) instead of doing it twice; a refused
// controller action stops the run with status 1. Backups are only read; the
// road's record gets the rollback's state and the spoke it re-creates. It
// changes only what it can show is this VPC's and the road's: a spoke gateway
// the road's record shows it created, a route whose saved target was a NAT
// gateway; it names as the road's temporary NAT gateways only those whose
// road tag names this VPC. A backed-up spoke it cannot put back ends it with
// status 1, after the routes and NAT gateways are back.
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "aws/client.h"
#include "package/json.h"

namespace trelmark::rollback {

// A saved route table, read and checked.
struct SavedTable {
  std::string id;          // its RouteTableId, the id its file is named by
  Json table;              // the file's record
  bool natRouted = false;  // it had a NAT-gateway route
  std::string subnet;      // its first associated subnet; "" when it has none (a main table)
};

// The gateways the saved NAT-gateway routes name, by the way their routes go
// back, decided before the first change. A route goes back onto the NAT
// gateway on the Elastic IP of the gateway it used, whatever the table's
// associations; only a gateway that no backup of the run names and that no
// longer stands (an earlier version's folder) leaves its default route to
// the zone rule.
struct RouteGateways {
  std::set<std::string> own;             // backed up by the run, or standing
  std::set<std::string> gone;            // gone before the road: their routes stay as they are
  bool byZone(const Json& route) const;  // a NAT-gateway route left to the zone rule
};

// Reads <backupdir>/<id>.txt for every id. A missing file prints "Backup file
// <path> not found." and ends the process with status 1; a file that is not
// a route-table record, or whose RouteTableId is not the id it is named by,
// is an error naming it.
// `files` are the run's backups in that folder: the later backups of a table
// there ("<id>.<n>.txt", written by a rerun after the table changed by hand)
// add the routes and propagation the first lacks.
std::vector<SavedTable> load_way_books(const std::vector<std::string>& list_of_rts, const std::string& backupdir,
                                       const std::vector<std::string>& files = {});

// The availability zone of a subnet.
std::string get_subnet_az(const std::string& subnet_id, const aws::AwsClientPtr& client);

// Brings back the saved routes to exactly 10.0.0.0/8, 172.16.0.0/12 and
// 192.168.0.0/16 that went to no NAT gateway (those go back with the NAT
// routes, once their gateways stand), points a saved default route left to
// the zone rule at an available NAT gateway of its table's zone, and turns
// VGW propagation back on. An AWS error other than the route being back or
// its target gone prints the error and "Unhandled exception. Exiting." and
// ends with status 1.
void restore_way_books(const std::vector<SavedTable>& tables, const RouteGateways& gateways,
                       const aws::AwsClientPtr& client);

// Where the road left the NAT-gateway routes it moved, decided before the
// first change: on its temporary NAT gateways of this VPC and run.
struct RoadLeft {
  std::map<std::string, std::string> on;  // a backed-up NAT gateway: the temporary its routes went to, as recorded
  std::vector<std::string> temporaries;   // the road's temporaries that stand; none: nothing is named
};

// Points every saved NAT-gateway route, whatever its destination, at its own
// gateway: `own` maps the gateway a saved route names to the one now on its
// Elastic IP (re-created from its backup, or still standing). A route whose
// gateway is `gone` stays as it is; one whose gateway is neither goes to the
// last gateway of `recreated` in its table's zone, or stays. A route put back
// from elsewhere than where the road `left` it (changed by hand since) is
// named.
void update_routes_to_nat_gateway(const std::vector<SavedTable>& tables, const std::map<std::string, std::string>& own,
                                  const std::set<std::string>& gone, const std::vector<Json>& recreated,
                                  const RoadLeft& left, const aws::AwsClientPtr& client);

// What the rollback does with the spoke gateways of its records, decided once
// before its first change. A gateway is the road's only when the road's
// record shows it created it, in this VPC on the address it created it on; a
// folder without the record (an earlier version's road) shows none, and there
// a primary in this VPC that itself holds one of the NAT-gateway backups'
// Elastic IPs is taken for the road's. The backed-up spoke is put back only
// onto the gateway that is that spoke (its name in this VPC on its backed-up
// address, or the one an earlier rollback re-created) or by re-creating it
// where no gateway has its name. A re-creation of an earlier rollback whose
// address never reached the record is known by the backed-up spoke's account
// and subnet in this VPC; another gateway of the name gets no request.
struct RoadSpoke {
  std::string name;
  Json live;               // its controller record
  std::optional<Json> ha;  // its HA gateway's, when it has one in this VPC
};
struct Ownership {
  bool recorded = false;            // the road's record decides
  std::set<std::string> created;    // recorded: the gateways the road created
  std::set<std::string> addresses;  // recorded: the run's Elastic IPs; else the NAT-gateway backups'
  std::string restoredName;         // the spoke an earlier rollback re-created, when one did
  std::string restoredIp;           // its public IP; "" when its creation was cut short
};
struct EarlierSpoke {
  std::string name;
  std::string ip;               // its public IP as backed up; "" when the backup shows none
  std::string account, subnet;  // its account and subnet CIDR as backed up
};
struct SpokePlan {
  std::vector<RoadSpoke> removed;     // the road's: detached, HA off, deleted
  std::vector<std::string> unproven;  // this VPC's of a greenfield name on none of the addresses, left standing
  std::optional<Json> earlier;        // the backed-up spoke as it stands, kept (none: re-created)
  bool recreated = false;             // `earlier` is the one an earlier rollback re-created, on new addresses
  bool restoreEarlier = false;        // the backed-up spoke is put back
  std::string notRestored;            // why the backed-up spoke is not put back; "" when it is, or there is none
  bool rerunTakes = false;            // not put back, but the name's gateway has the backup's account and subnet:
                                      // the rerun takes it for the spoke (Ownership::restoredName cut short)
};
// `lookup` gives get_gateway_info's results for a name (none when the
// controller does not know it); `earlier` the backed-up spoke, `greenfield`
// the names of a greenfield road's records.
SpokePlan planSpokes(const std::function<std::optional<Json>(const std::string&)>& lookup,
                     const std::optional<EarlierSpoke>& earlier, const std::vector<std::string>& greenfield,
                     const Ownership& own, const std::string& vpc);

// Controller requests of the rollback; a refusal throws ControllerRefusedError.
void disable_single_ip_snat(const std::string& controller_api_url, const std::string& CID, const std::string& username,
                            const std::string& password, const std::string& gateway);
// cidr_list as the backup holds it: a text is one "cidr" field, a list one
// per element, null none.
void customize_spoke_vpc_routing_table(const std::string& controller_api_url, const std::string& CID,
                                       const std::string& username, const std::string& password,
                                       const std::string& gateway, const Json& cidr_list);

// The whole program; returns the exit status.
int main(int argc, char** argv);

}  // namespace trelmark::rollback
