#pragma once
// The direct single-VPC road's operations, shared by the trelmark program
// (which runs the road) and the rollback program (which undoes it): the
// controller requests, the EC2 operations and the local backup folder
// <backupdir>/<vpc>/{rt,exitgate,gw}.
//
// Every line goes to standard output as a time-stamped line. Promises: an
// action that the controller refuses is never passed over (the caller gets a
// ControllerRefusedError after the reply was printed); a backup file that
// exists is never replaced; a name that comes from the controller is checked
// before it becomes a file name.
//
// Kept apart from the NAT-gateway layer (lib/exitgate.h), which has functions
// of the same names that wait, log and honour the dry-run flag.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "aws/client.h"
#include "lib/gate_point.h"
#include "lib/road_backups.h"
#include "lib/road_record.h"
#include "package/controller.h"
#include "package/json.h"
#include "package/record_members.h"

namespace trelmark {

// The controller answered an action with a verdict other than success.
class ControllerRefusedError : public ControllerError {
 public:
  using ControllerError::ControllerError;
};

namespace direct_road {

using OptText = std::optional<std::string>;

// A failure of AWS or the controller (a refusal, no answer, a waiter that
// gave up, a NAT gateway that ended failed, a look at the NAT gateways that
// could not see), after which the road or rollback reads what is in place
// again.
bool isPeerFailure(const std::exception& e);
// What to put right before a rerun can go on, as the start of that advice
// ("fix …, then "), in the road's words: a lasting failure
// (lib/failure_kind.h) fails the same way every time: AWS's set-up on this
// machine (a profile, credentials, a region or an endpoint that does not
// work, a host name that cannot be resolved), a refusal of AWS or the
// controller, a login refused. "" for a failure a rerun alone gets past.
std::string fixBeforeRerun(const std::exception& e);

// ---- controller requests ----

// Logs in; prints "Login failed" and throws the ControllerLoginError, whose
// failure path names the cause and the way on, when the controller refuses.
// Transport failures reach the caller as ControllerTransportError.
std::string get_quillvane_cid(const std::string& controller_ip, const std::string& username,
                              const std::string& password);

// {spoke_to_detach, transit_to_detach_from, existing_spoke_gw_info,
// existing_spoke_hagw_info} of the VPC's spoke gateway (the last one listed
// wins). Prints "Couldn't find a spoke gateway in the VPC", then the line
// that names --greenfield, and ends the process with status 1 when there is
// none.
Json get_existing_gw_info(const std::string& controller_api_url, const std::string& CID, const std::string& username,
                          const std::string& password, const std::string& vpc);
// "Spoke gateway to detach <s>" and "Transit gateway to detach from <tgw>"
// (for a spoke on no transit gateway "Spoke gateway <s> is attached to no
// transit gateway: none to detach it from") of get_existing_gw_info's
// record: said by a road that goes on to replace that spoke, and by none
// that finds nothing to replace.
void sayToDetach(const Json& existing);

// Every gateway the controller lists (list_spoke_gws) that stands in `vpc`,
// with get_gateway_info's results, in listing order.
std::vector<std::pair<std::string, Json>> gateways_in_vpc(const std::string& controller_api_url, const std::string& CID,
                                                          const std::string& username, const std::string& password,
                                                          const std::string& vpc);

// The `results` of get_gateway_info for one gateway; nothing when the
// controller does not know it (vpcHoldingGateway: a refusal is read against
// the list_spoke_gws listing). ControllerError when it cannot tell.
std::optional<Json> get_gateway_info(const std::string& controller_api_url, const std::string& CID,
                                     const std::string& username, const std::string& password,
                                     const std::string& gw_name);

// Actions: one line before, the reply printed after; a refusal throws
// ControllerRefusedError. An absent eip sends neither eip nor reuse_eip.
// create_spoke_gw returns the accepted reply.
Json create_spoke_gw(const std::string& controller_api_url, const std::string& CID, const std::string& username,
                     const std::string& password, const std::string& account_name, const std::string& gw_name,
                     const std::string& gw_size, const std::string& public_subnet, const std::string& vpc_id,
                     const std::string& region, const OptText& eip, const std::string& ferox_mode);
void enable_spoke_ha(const std::string& controller_api_url, const std::string& CID, const std::string& username,
                     const std::string& password, const std::string& account_name, const std::string& gw_name,
                     const std::string& public_subnet, const OptText& eip);
void detach_spoke_from_transit_gw(const std::string& controller_api_url, const std::string& CID,
                                  const std::string& username, const std::string& password, const std::string& spoke,
                                  const OptText& transit);
void disable_spoke_ha(const std::string& controller_api_url, const std::string& CID, const std::string& username,
                      const std::string& password, const std::string& spoke);
void delete_existing_spoke(const std::string& controller_api_url, const std::string& CID, const std::string& username,
                           const std::string& password, const std::string& spoke);
void enable_single_ip_snat(const std::string& controller_api_url, const std::string& CID, const std::string& username,
                           const std::string& password, const std::string& account_name, const std::string& gw_name);
void enable_egress_fqdn_discovery(const std::string& controller_api_url, const std::string& CID,
                                  const std::string& username, const std::string& password, const std::string& gw_name);
void attach_spoke_to_transit_gw(const std::string& controller_api_url, const std::string& CID,
                                const std::string& username, const std::string& password, const std::string& gw_name,
                                const std::string& transit_gw);
void attach_spoke_to_domain(const std::string& controller_api_url, const std::string& CID, const std::string& username,
                            const std::string& password, const std::string& gw_name, const std::string& domain);

// True when the operator typed exactly "yes"; otherwise prints "Exiting" and
// returns false (the caller ends the run with status 0). The end of input is
// an error.
bool prompt_attach_spoke();

// The controller's record of the gateway of that name when it is in this
// VPC (gatewayInVpc); nothing when it is unknown or in another VPC.
std::optional<Json> gateway_in_vpc(const std::string& controller_api_url, const std::string& CID,
                                   const std::string& username, const std::string& password, const std::string& gw_name,
                                   const std::string& vpc);
// True when the gateway of that name stands in `vpc` on the address `ip`: the
// one a creation on that address made, whether or not its reply came.
bool stands_on(const std::string& controller_api_url, const std::string& CID, const std::string& username,
               const std::string& password, const std::string& gw_name, const std::string& vpc, const std::string& ip);
// The road's creations a kill cut short between the request and the record:
// a spoke_created (ha_created) phase begun whose gateway (its "-hagw") stands
// in `vpc` on the record's first (second) Elastic IP was carried out: the
// gateway is marked created and the phase finished, with a line. For the
// rerun and for rollback alike.
void settle_lost_creations(const std::string& controller_api_url, const std::string& CID, const std::string& username,
                           const std::string& password, const std::string& vpc, RoadRecord& record);
// Before a rerun goes on: the spoke and HA gateway the record shows created
// must stand in `vpc` on the record's first and second Elastic IP, or the
// rerun would change and attach another gateway. What stands elsewhere, each
// named with where it stands ("spoke gateway g1 stands in vpc-B, not in
// vpc-A", "HA gateway g1-hagw stands on <ip>, not on the recorded <eip>",
// "... stands nowhere"), joined by "; "; "" when both stand where recorded.
std::string recorded_gateways_apart(const std::string& controller_api_url, const std::string& CID,
                                    const std::string& username, const std::string& password, const std::string& vpc,
                                    const RoadRecord& record);

// Before the first change: a gateway named as one the run will deploy is a
// clash wherever it stands, in another VPC or in this one (a gateway this
// run deploys does not stand yet), but for the `replaced` names: this VPC's
// gateways the run replaces. The text naming the first such name, the VPC
// that holds it and the option to change (when there is one); "" when every
// name is free or replaced. One that the `earlier` road's record shows it
// created is named as that road's, with rollback as the way on.
std::string name_clash(const std::string& controller_api_url, const std::string& CID, const std::string& username,
                       const std::string& password, const std::vector<std::string>& names, const std::string& vpc,
                       const std::string& option, const std::vector<std::string>& replaced,
                       const RoadRecord* earlier = nullptr);

// One form action with the road's convention (CID, username, password,
// action, fields): prints the reply and returns it; a refusal throws
// ControllerRefusedError naming `what`. A non-empty `waitFor` ("spoke
// gateway gw to be deployed") prints the wait's progress lines.
Json controllerAction(const std::string& controller_api_url, const std::string& CID, const std::string& username,
                      const std::string& password, const std::string& action, const Json& fields,
                      const std::string& what, const std::string& waitFor = "");

// True for a gateway record's high_perf "yes" (or true).
bool isHighPerf(const Json& record);

// ---- EC2 operations ----

// The account the client's credentials act in (STS GetCallerIdentity): the
// account of the road's VPC, which keys this machine's lock of it.
std::string callerAccount(const aws::AwsClientPtr& sts);
// Looks the VPC up before anything else of a run: one that is not in the
// account and region prints "**Error** VPC <id> not found in account
// <account>, region <region>" on standard error and ends the process with
// status 1 (ProcessExit).
void requireVpc(const aws::AwsClientPtr& ec2, const std::string& vpc, const std::string& account,
                const std::string& region);

// The tag of every NAT gateway and Elastic IP the road creates, valued
// "<vpc>/<run id>/<use>" (the use: "temp-gw1", "temp-gw2"): what carries it
// is the road's own, never one of the VPC's NAT gateways.
inline constexpr const char* kAddressTag = "trelmark-direct-road";
std::string roadTagValue(const std::string& vpc, const std::string& runId, const std::string& use);
// The one test of what the road created: a NAT gateway or Elastic IP (an EC2
// description with Tags) whose road tag's value is "<vpc>/<run id>/<use>" for
// this VPC, the use "temp-gw1" or "temp-gw2". A Name tag, or the key with any
// other value, leaves it the VPC's own.
bool isRoadTemporary(const Json& record, const std::string& vpc);
// The use of the road's own record ("temp-gw1"); "" when isRoadTemporary is false.
std::string roadUse(const Json& record, const std::string& vpc);
// The run id of the road's own record (the run that created it); "" when
// isRoadTemporary is false.
std::string roadRunId(const Json& record, const std::string& vpc);
// Available NAT gateways of the VPC, with the tag "key:value" when given (a
// text without ":" is refused); the road's own and the private ones
// (exitgate_backup::isPrivate) are passed over, the latter into
// `privateOnes` when it is given.
Json get_nat_gws(const aws::AwsClientPtr& client, const OptText& nat_gw_tag, const std::string& vpc,
                 Json* privateOnes = nullptr);
// The road's own NAT gateways of the VPC that are pending or available: the
// temporary ones of this or an earlier run.
Json road_nat_gws(const aws::AwsClientPtr& client, const std::string& vpc);
// The VPC's NAT gateways that are pending or available, whoever made them.
Json liveNatGateways(const aws::AwsClientPtr& client, const std::string& vpc);
// The Elastic IPs whose road tag matches `value` (AWS filter wildcards, as in
// "<vpc>/<run id>/*").
Json taggedAddresses(const aws::AwsClientPtr& client, const std::string& value);
// The Elastic IPs of `allocations` that are still allocated, by AllocationId,
// from one look by filter: AWS refuses a list of ids that names a released one.
std::map<std::string, Json> addressesByAllocation(const aws::AwsClientPtr& client, const Json& allocations);
// The road tag's value on an Elastic IP that rollback allocates in place of
// a released one (`replaced`, its AllocationId): "<vpc>/rollback/<replaced>".
// What carries it is the rollback's own, never one of the road's temporaries.
std::string rollbackTagValue(const std::string& vpc, const std::string& replaced);
// Allocates an Elastic IP with the road tag valued `value` and returns its
// description (AllocationId, PublicIp). AllocateAddress has no client token:
// after a failed attempt an address with that tag (one whose reply was lost)
// is taken instead of a second allocation, with a line naming it allocated
// for `use` already.
Json allocateTaggedAddress(const aws::AwsClientPtr& client, const std::string& value, const std::string& use);
// allocateTaggedAddress for this run and use (roadTagValue).
Json allocate_address(const aws::AwsClientPtr& client, const std::string& vpc, const std::string& runId,
                      const std::string& use);
// The road's Elastic IPs of the VPC (this run's and those an earlier, stopped
// run left) that nothing uses: not associated, on no pending or available NAT
// gateway of the VPC.
Json unused_addresses(const aws::AwsClientPtr& client, const std::string& vpc);
// Releases each of the road's Elastic IPs of the VPC (this run's and those an
// earlier, stopped run left) that nothing uses (not associated, on no pending
// or available NAT gateway of the VPC), with a line each; an address AWS no
// longer knows counts as released. Returns the released AllocationIds.
std::vector<std::string> release_unused_addresses(const aws::AwsClientPtr& client, const std::string& vpc);
// Creates a NAT gateway of `vpc` in the subnet on the allocation (and on the
// `secondary` allocations beside it) without waiting; "aws:" tags are left
// out. Returns the new gateway's description, or that of the one already
// there on the allocation (a pending one waited for until available; one
// that ends failed throws).
Json create_nat_gateway(const aws::AwsClientPtr& client, const std::string& vpc, const std::string& subnetid,
                        const std::string& allocationid, const Json& tags,
                        const std::vector<std::string>& secondary = {});
// The creation alone, for a caller that has looked for a gateway on the
// allocation already: `publicIp` is the allocation's, for the line. The
// addresses pass the gate point right before the request
// (gate_point::passAddresses, with `use`'s words and the client, VPC and
// allocations of this creation).
Json createNatGatewayOn(const aws::AwsClientPtr& client, const std::string& vpc, const std::string& subnetid,
                        const std::string& allocationid, const std::string& publicIp, const Json& tags,
                        const std::vector<std::string>& secondary, gate_point::AddressUse use);
// `backedUp`, when given, runs after each table's backup, with that backup,
// and before the change that follows it (the road names the backup in its
// record there).
//
// Every route of the listed tables that targets the old NAT gateway is
// replaced in place to target the new one; each table is backed up first.
void update_routes_to_new_exitgate(const Json& rt_list, const std::string& old_exitgateid,
                                   const std::string& new_exitgateid, const std::string& rt_backupdir,
                                   const aws::AwsClientPtr& client,
                                   const std::function<void(const BackupFile&)>& backedUp = {});
// Deletes the routes to exactly 10.0.0.0/8, 172.16.0.0/12 and 192.168.0.0/16,
// each table backed up first in <backupdir>/<vpc>/rt; a route to a NAT
// gateway that no longer stands (dead before the road) stays as it is, and so
// do those to the NAT gateways `keptNatIds` (private ones).
void delete_rfc1918_routes(const Json& waybooks, const std::string& backupdir, const std::string& vpc,
                           const aws::AwsClientPtr& client,
                           const std::function<void(const BackupFile&)>& backedUp = {},
                           const std::vector<std::string>& keptNatIds = {});
// Switches VGW route propagation off in every listed table, each table that
// has one backed up first in rt_backupdir.
void disable_vgw_propagation(const Json& waybooks, const aws::AwsClientPtr& client, const std::string& rt_backupdir,
                             const std::function<void(const BackupFile&)>& backedUp = {});
// A list member of a record; KeyError when it is missing, TypeError when it
// is not a list.
const Json& requiredList(const Json& map, const std::string& key);
// A route to exactly 10.0.0.0/8, 172.16.0.0/12 or 192.168.0.0/16 (the texts
// as a whole: 10.0.0.0/16 is not one).
bool isRfc1918(const Json& route);
// The route's destination key: DestinationCidrBlock, DestinationIpv6CidrBlock
// or DestinationPrefixListId; "" when it has none.
std::string destinationKey(const Json& route);

// ---- backup folder ----

// Each writer returns the files it was handed, written or found standing.
BackupFile backup_rt(const std::string& rt_id, const aws::AwsClientPtr& client, const std::string& backup_dir);
// The backup of a route table that holds what the road is about to delete or
// switch off (`holds` says whether a saved table does): <id>.txt, written
// once as backup_rt writes it; where it stood already and neither it nor a
// later one holds that (the table changed by hand since, between a stop and
// the rerun), the table as it stands now in a new write-once <id>.<n>.txt
// (n from 2), with a line naming `what`. rollback puts back from a later
// one what the first lacks.
BackupFile backup_rt_holding(const std::string& rt_id, const aws::AwsClientPtr& client, const std::string& backup_dir,
                             const std::function<bool(const Json& saved)>& holds, const std::string& what);
// The route table an rt/ backup's file name is of ("<id>.txt" or
// "<id>.<n>.txt"), and whether it is a later one ("<id>.<n>.txt").
std::string tableOfBackup(const std::string& fileName);
bool isLaterBackup(const std::string& fileName);
// The saved table routes `route` as it is routed now: the same destination
// to the same target, or to a NAT gateway both (the road moved it onto its
// temporary; rollback puts it back on the saved one).
bool holdsRoute(const Json& saved, const Json& route);
BackupFile backup_exitgate(const std::string& exitgateid, const std::string& backupdir,
                           const aws::AwsClientPtr& client);
std::vector<BackupFile> backup_spoke_gw(const std::string& controller_api_url, const std::string& CID,
                                        const std::string& username, const std::string& password,
                                        const std::string& spoke_gw, const std::string& gw_backupdir,
                                        const std::string& vpc);
// Records the spoke gateway a greenfield road is about to deploy (its HA
// gateway is <gw_name>-hagw) as <gw_backupdir>/<gw_name>.txt, before the
// deployment: the spoke holds the NAT gateways' Elastic IPs, and rollback
// removes it by this record before it re-creates them.
BackupFile backup_greenfield_spoke(const Json& record, const std::string& gw_backupdir);
// The zone of the backed-up NAT gateway whose first public IP is eip.
OptText get_az_from_nat_gw(const std::string& eip, const std::string& nat_gw_backupdir,
                           const aws::AwsClientPtr& client);

// Names in a backup folder, sorted, without hidden temporaries.
std::vector<std::string> listBackupFolder(const std::string& folder);
// A name that comes from outside and becomes a file name; throws when unsafe.
std::string checkedFileName(const std::string& name, const std::string& what);
// The --vpc value, which names the backup folder: an empty one (an unset
// shell variable) prints an error naming the option and ends with status 1.
const std::string& checkedVpcOption(const std::string& vpc);

}  // namespace direct_road
}  // namespace trelmark
