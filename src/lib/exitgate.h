#pragma once
// The NAT-gateway layer: the NAT-gateway record, finding, creating, deleting
// and waiting for NAT gateways, their backup files and re-creation on the same
// EIP, and the delete and clean-up commands with their mementos.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "aws/client.h"
#include "lib/kept_addresses.h"
#include "package/json.h"
#include "package/memento.h"

namespace trelmark {

// The record of one NAT gateway, built from an EC2 NAT-gateway description or
// from a map of that shape made from a saved discovery record.
struct ExitGateInfo {
  Json exitgate;          // the map it was built from, whole
  std::string nat_gw_id;  // "NatGatewayId"
  std::string subnet_id;  // "SubnetId"
  Json addresses;         // "NatGatewayAddresses"; first "PublicIp" is the EIP
  std::optional<std::string> subnet_cidr;
  std::optional<std::string> span_rating;
  std::optional<std::string> initial_span_rating;
  std::optional<double> bps;  // 0.0 when the map has no "bps", null when it holds null
  std::optional<std::string> az;
  std::shared_ptr<ExitGateInfo> target_spoke;  // always null after construction
  // Of this NAT gateway and those merged into it, the ones for which the last
  // measurement found no CloudWatch datapoint at all; never recorded.
  std::vector<std::string> without_traffic_data;

  // Throws KeyError for a missing "NatGatewayId", "SubnetId" or
  // "NatGatewayAddresses"; TypeError for a value of the wrong kind.
  explicit ExitGateInfo(const Json& exitgate);

  // Shared, so that later changes to the target show through the link.
  void setTargetSpoke(std::shared_ptr<ExitGateInfo> target_spoke);

  // The step history's form: nat_gw_id, subnet_id, eip (public IP of the first
  // address), subnet_cidr, size, initial_size, bps, az, target_spoke (null or
  // a record of these keys).
  Json toHistoryRecord() const;
  // The construction map made from such a record: NatGatewayId, SubnetId,
  // NatGatewayAddresses = [{PublicIp: eip}], and the optional keys the record
  // carries (span_rating from size, initial_span_rating from initial_size,
  // subnet_cidr, bps, az).
  static Json descriptionFromHistoryRecord(const Json& record);
  // ExitGateInfo(descriptionFromHistoryRecord(record)); target_spoke stays null.
  static ExitGateInfo fromHistoryRecord(const Json& record);
};

// ---- the recorded NAT gateways now

// How a saved discovery record finds the NAT gateway that stands for it now
// (an undo re-creates a NAT gateway on its Elastic IP under a new id).
enum class MatchBy {
  // The first available NAT gateway of the record's subnet.
  Subnet,
  // The one on the record's EIP, else the first of the subnet: records that
  // share a subnet each keep their own gateway.
  SubnetPreferEip,
  // As SubnetPreferEip, but never a gateway on another record's EIP, which
  // would then stand for two records.
  SubnetPreferUnclaimedEip,
  // Only the one on the record's EIP (the first of the subnet for a record
  // without EIP).
  SubnetAndEip,
};
// What a found gateway rewrites: "nat_gw_id" alone, or also "private_ip" and
// "eip" from its first address.
enum class Refresh { Id, IdAndAddresses };
// A record whose gateway is not found: kept as recorded, or an error.
enum class IfMissing { Keep, Fail };

// Brings saved discovery records up to date in place, from one listing of the
// VPC's available and pending NAT gateways (none when every record is
// virtual): only available ones are taken; virtual records stay as they are.
// Logs "  No Exitgate found in <vpc>::<subnet>" for an empty subnet and
// find_exitgates's line where the EIP decides. Returns the list.
Json& refreshRecords(const aws::AwsClientPtr& ec2_client, const std::string& vpc_id, Json& records, MatchBy match,
                     Refresh refresh, IfMissing ifMissing);
// The same from a listing of the VPC's NAT gateways that the step already
// holds (pending ones in it are named, never taken).
Json& refreshRecords(const Json& gateways, const std::string& vpc_id, Json& records, MatchBy match, Refresh refresh,
                     IfMissing ifMissing);

// ---- look-ups (read only; dry run does not concern them) ----

// The VPC's available public NAT gateways. Tag selector: null, an empty object
// (no tag condition) or {"key", "value"}. `privateOnes`, when given, gets the
// private ones the listing passed over (exitgate_backup::isPrivate).
Json get_existing_exitgates(const aws::AwsClientPtr& ec2_client, const Json& nat_gw_tag, const std::string& vpc,
                            Json* privateOnes = nullptr);
// The subnet's available public NAT gateways (with eip, those on it).
Json get_exitgate_by_subnet(const aws::AwsClientPtr& ec2_client, const std::string& subnet_id, const std::string& vpc,
                            const std::optional<std::string>& eip = std::nullopt);
// Of a listing of NAT gateways: those in subnet_id, in listing order; with
// eip, only those whose first address has that public IP, or that a revert
// re-created in its place (kept_addresses::standsInPlaceOf); none when a
// gateway of the subnet has no address. Sends and logs nothing.
Json exitgates_in_subnet(const Json& gateways, const std::string& subnet_id, const std::optional<std::string>& eip);
// The same of the listing's available gateways, with get_exitgate_by_subnet's
// not-found line when an eip finds nothing (and a dry run took none as
// there: Globals::dryRunExitgate): a step asks every question of one listing
// of the VPC's gateways. Where the listing holds one still pending on the
// subnet and eip, the line names it instead: "  NAT gateway <id> in
// <vpc>/<subnet> with <eip> is still pending: the command waits for it and
// takes it as the one that stands once it is available".
Json find_exitgates(const Json& gateways, const std::string& subnet_id, const std::string& vpc,
                    const std::optional<std::string>& eip);
// Records grouped by subnet in first-appearance order, with subnet CIDR and zone.
std::vector<ExitGateInfo> extract_exitgate_infos(const aws::AwsClientPtr& ec2_client, const Json& nat_gws);
// One record per subnet holding an available NAT gateway (the later one wins).
std::vector<ExitGateInfo> get_exitgate_infos(const aws::AwsClientPtr& ec2_client, const std::string& vpc);

// The configured Elastic IPs that cannot serve a new gateway: not allocated
// in the client's account and region, or already associated. One DescribeAddresses
// request; each such address is logged as an alert and returned, in list order.
std::vector<std::string> check_eips(const aws::AwsClientPtr& ec2_client, const Json& eips);

// ---- creation, deletion, waiting ----

// Both kept in their own namespace: the direct road has functions of the same
// names with other behaviour.
namespace exitgate {
// The new gateway's description once it is available; null in a dry run.
// `secondary`: further Elastic IPs (allocation ids) of the gateway. Tags
// under "aws:" are left out. The addresses pass the gate point right before
// the request (gate_point::passAddresses): each held by the account and by
// nothing else, or the undo (`undoer`) re-creating the NAT gateway in place
// of `inPlaceOf` stops there.
Json create_nat_gateway(const aws::AwsClientPtr& client, const std::string& vpc, const std::string& inPlaceOf,
                        const std::string& subnetid, const std::string& allocationid, const Json& tags,
                        const std::vector<std::string>& secondary, const kept_addresses::Undoer& undoer);
// Writes a gateway's description, as a listing of the gateways gave it, once
// to <backupdir>/<NatGatewayId>.txt.
void backup_exitgate(const Json& description, const std::string& backupdir);
}  // namespace exitgate

// Logs a failed wait and raises it again; a gateway that ended "failed" is
// named with AWS's failure code and message.
void wait_for_nat_gateway_availability(const aws::AwsClientPtr& ec2_client,
                                       const std::vector<std::string>& exitGateIds);
// Each NAT-gateway deletion passes the gate point (lib/gate_point.h) right
// before its request, its tables' carriers in `vpc` read then (`handover`:
// gate_point::Change::handover).
void delete_nat_gateway(const aws::AwsClientPtr& ec2_client, const std::string& vpc, const std::string& nat_gw_id,
                        const std::string& publicIp, bool handover = false);
// Waits (with the waiter's progress lines) until the VPC's NAT gateways that
// are still "deleting" in `subnet_id` or on `eip` are deleted: AWS keeps a
// deleting gateway's Elastic IP until then, so nothing may take the address
// or stand in for the gateway before. A deletion that a stopped run left
// going is met this way. In a dry run it is only logged.
void wait_for_deleting_exitgates(const aws::AwsClientPtr& ec2_client, const std::string& vpc,
                                 const std::string& subnet_id, const std::optional<std::string>& eip);
void delete_all_exitgates(const aws::AwsClientPtr& ec2_client, const Json& nat_gw_tag, const std::string& vpc);
// Deletes the NAT gateways of `ids` in that order, each waited for until
// deleted before the next: "- Delete NAT gateway <id>" for each (only that in
// a dry run). The first error ends it; those deleted before stay deleted.
// `asked`, when given, gets each id once AWS took its deletion request, so
// that a failed wait is told from a refused deletion.
void delete_exitgates(const aws::AwsClientPtr& ec2_client, const std::string& vpc, const std::vector<std::string>& ids,
                      std::vector<std::string>* asked = nullptr);

// ---- backup files and re-creation ----

// null when there is no backup file; otherwise the description of the
// gateway that already uses the backed-up (first) Elastic IP in its subnet (one still
// pending is waited for until available), or of the newly created one on
// every Elastic IP of the backup (null when the creation is skipped in a dry
// run).
Json restore_nat_gw(const aws::AwsClientPtr& ec2_client, const std::string& nat_gw_id, const std::string& vpc_id,
                    const std::string& backupdir);
Json read_deleted_exitgates(const std::string& backupdir);

// The NAT gateway whose backup in `natBackupFolder` a deletion of the record
// `recordId` (in `subnet` on `eip`) re-creates: the record's own where its
// backup is there; else, of the backups there of a NAT gateway in that subnet
// on that address that `standing` (a listing of the VPC's NAT gateways) does
// not hold as pending or available, the one created last: one put in the
// record's place (same subnet and address) that the step backed up and
// deleted; else the record's.
std::string deletedInPlace(const std::string& natBackupFolder, const std::string& recordId, const std::string& subnet,
                           const std::string& eip, const Json& standing);

// The backup a deletion records where the NAT gateway of its discovery record
// was gone before the deletion came to it (deleted by hand since the run
// began): what its revert re-creates the gateway from, in the record's subnet
// on the record's Elastic IP. AWS's description of that gateway while
// `listing` (the VPC's NAT gateways in every state) still holds it on the
// record's address; else one made of the record's subnet and Elastic IP, with
// that address's allocation. Written once, as any backup, under the record's
// id in `natBackupFolder` (one there already stays).
struct GoneBackup {
  // The allocation the backup names; "" when nothing was written: the
  // address is released and no listing shows its allocation any more.
  std::string allocation;
  // The backup's allocation (else the record's Elastic IP) is no longer
  // allocated in the account, whatever number it holds now: a revert
  // re-creates the gateway on a new one in its place.
  bool released = false;
};
// The description backupGoneExitgate writes for `record`; null where the
// address is released and `listing` no longer shows the gateway on it.
// `released` says whether the record's address is no longer allocated.
Json goneExitgateDescription(const aws::AwsClientPtr& ec2_client, const std::string& vpc_id, const Json& listing,
                             const Json& record, bool& released);
GoneBackup backupGoneExitgate(const aws::AwsClientPtr& ec2_client, const std::string& vpc_id, const Json& listing,
                              const Json& record, const std::string& natBackupFolder);

// ---- controller query ----

// What subnetsOfGateways makes of a get_gateway_info reply that gives no subnet.
enum class GatewayInfoFailure {
  // A refusal ("return" false) is logged at info level and that gateway is
  // skipped; a reply without "return" or "results" is an error (KeyError).
  SkipRefusal,
  // Any reply short of a gateway name and subnet is logged whole at error
  // level and that gateway is skipped.
  SkipAny,
};
// The decoded get_gateway_info reply for one gateway (GET, fields in the body).
Json gatewayInfoReply(const std::string& CID, const std::string& controller_api_url, const std::string& gw_name);
// [{gw_name, cidr}, ...] for each name whose get_gateway_info reply succeeded,
// in the order of the names.
Json subnetsOfGateways(const std::string& CID, const std::string& controller_api_url,
                       const std::vector<std::string>& gw_names, GatewayInfoFailure onFailure);
// subnetsOfGateways with GatewayInfoFailure::SkipRefusal, after the line
// "- find subnet with spoke gateway".
Json getSubnetWithSpokeGw(const std::string& CID, const std::string& controller_api_url,
                          const std::vector<std::string>& gw_names);

// ---- delete command and mementos ----

class ExitGateDeleteMemento : public Memento {
 public:
  ExitGateDeleteMemento(std::string nat_gw_id, std::string vpc_id, std::string backupdir, std::string version = "v1");
  static constexpr const char* KIND = "ExitGateDeleteMemento";
  std::string kind() const override { return KIND; }
  // Re-creates the gateway from its backup file with the EC2 client of
  // Globals::aws_client_manager; a missing backup is an error outside a dry run.
  void restore() override;
  // The backup is written before the deletion: a step killed before its
  // backup deleted nothing, so nothing is re-created.
  void undoPending() override;
  // The deleted gateway's subnet and Elastic IP from its backup; only the id
  // when there is no backup.
  Json subject() const override;
  // The backup its restore re-creates the gateway from (it may not exist).
  std::string backupFile() const;
  // The Elastic IP the deleted gateway stood on, from its backup: {"ip",
  // "allocation"}; "" each where there is no backup.
  std::pair<std::string, std::string> backedUpAddress() const;
  // "deleting NAT gateway <id> (<ip>) in <subnet>", undoing "restoring NAT
  // gateway <id> on <subnet> with <ip>": what the subject knows of them.
  std::string describe(bool undoing) const override;
  Json toDict() const override;
  static MementoPtr fromDict(const Json& attributes);

  std::string nat_gw_id;
  std::string vpc_id;
  std::string backupdir;
  std::string version;
};

// The same record plus the subnet and zone, so that a virtual record is
// restored without any AWS request.
class ExitGateDeleteV2Memento : public ExitGateDeleteMemento {
 public:
  ExitGateDeleteV2Memento(std::string nat_gw_id, std::string vpc_id, std::optional<std::string> subnet_id,
                          std::optional<std::string> az, std::string backupdir, std::string version = "v1");
  static constexpr const char* KIND = "ExitGateDeleteV2Memento";
  std::string kind() const override { return KIND; }
  void restore() override;
  // As the base's, with the recorded subnet where there is no backup (a
  // virtual record's).
  Json subject() const override;
  Json toDict() const override;
  static MementoPtr fromDict(const Json& attributes);

  std::optional<std::string> subnet_id;
  std::optional<std::string> az;
};

class ExitGateCmd {
 public:
  ExitGateCmd(aws::AwsClientPtr ec2_client, std::string vpc_id, std::string backupdir, std::string version = "v1");
  virtual ~ExitGateCmd() = default;

  // Backs up and deletes the available gateway in the record's subnet with the
  // record's eip, found in one listing of the VPC's gateways that also gives
  // the backup; never null. ("delete" is a C++ keyword.)
  virtual MementoPtr delete_(const Json& exitgate);
  // Re-creates a deleted gateway from its backup, or finds the one already on
  // its EIP: that gateway's description; {"NatGatewayId": null} when there is
  // no backup or a dry run created nothing.
  Json create(const std::string& nat_gw_id);
  // Set when a step before moved the record's routes off its NAT gateway:
  // right before the deletion, after the gateway's backup is written and
  // uploaded, no route of the VPC may use the gateway found
  // (nat_routes::requireUnused); one that does fails the step, the gateway
  // stays and its backup is kept for the rerun.
  bool afterMove = false;
  // The deletion hands its address over to the spoke gateway the next step
  // deploys on it (gate_point::Change::handover).
  bool handover = false;
  // The NAT-gateway backup folder of this command.
  std::string natBackupFolder() const;

  aws::AwsClientPtr ec2_client;
  std::string vpc_id;
  std::string backupdir;
  std::string version;

 protected:
  ExitGateCmd(const std::string& banner, aws::AwsClientPtr ec2_client, std::string vpc_id, std::string backupdir,
              std::string version);
  virtual MementoPtr _saveMemento(const std::string& nat_gw_id);
};

class ExitGateCmdV2 : public ExitGateCmd {
 public:
  ExitGateCmdV2(aws::AwsClientPtr ec2_client, std::string vpc_id, std::string backupdir, std::string version = "v1");

  // Virtual records are logged and skipped without any AWS request.
  MementoPtr delete_(const Json& exitgate) override;
  Json create(const std::string& nat_gw_id, const std::optional<std::string>& subnet_id,
              const std::optional<std::string>& az);

  std::optional<std::string> subnet_id;
  std::optional<std::string> az;

 protected:
  MementoPtr _saveMemento(const std::string& nat_gw_id) override;
};

// Deletes every available NAT gateway of a VPC (of the tag, when given) for
// good; undo does nothing.
class CleanupExitGateCmd : public AbstractCommand {
 public:
  CleanupExitGateCmd(aws::AwsClientPtr ec2_client, Json nat_gw_tag, std::string vpc_id, std::string region);
  void execute() override;
  void undo() override {}

  aws::AwsClientPtr ec2_client;
  Json nat_gw_tag;
  std::string vpc_id;
  std::string region;
};

// Registers "ExitGateDeleteMemento" and "ExitGateDeleteV2Memento".
void registerExitgateMementos();

}  // namespace trelmark
