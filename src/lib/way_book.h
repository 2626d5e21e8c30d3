#pragma once
// Route-table backups and NAT-route moves (library tm_way_book): the backup
// files every revert depends on, the moves of NAT-gateway routes by those
// backups, snapshots, the clean-up of non-default NAT routes, and their
// mementos. Not to be confused with the route-table model, a route table as an
// object (lib/way_book_az_affinity/waybook.h, library tm_waybook_model).
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "aws/client.h"
#include "lib/gone_tables.h"
#include "package/json.h"
#include "package/memento.h"

namespace trelmark {

// Module functions.
namespace way_book {

// ---- backup files ----

// Saves route table rt_id as <backup_dir>/<rt_id>.txt unless a file is there,
// from `described` (its description in a listing just made) or else from a
// fresh description. Returns the failure line when the description or the
// write failed.
std::optional<std::string> backup_rt(const std::string& rt_id, const aws::AwsClientPtr& ec2_client,
                                     const std::string& backup_dir, const Json* described = nullptr);
// Puts one tag ({"key", "value"} or null) on every listed table, in one request.
void tagRtbs(const aws::AwsClientPtr& ec2_client, const std::vector<std::string>& rtbIds, const Json& tag);
// Backs up every route table of vpc that routes to one of nat_gw_ids and tags
// those that lack rt_tag. Throws when any backup failed (outside a dry run),
// so that no route moves by a backup that does not exist. Outside a dry run
// the snapshot folder exists afterwards, even when no table matched.
void backupAllRtbs(const aws::AwsClientPtr& ec2_client, const std::string& backupdir, const std::string& vpc,
                   const Json& rt_tag, const std::vector<std::string>& nat_gw_ids, const std::string& tag = "",
                   const std::string& version = "v1");

// ---- route moves ----

// Where a move reads the live tables, and how it picks its routes.
struct RouteSource {
  RouteSource(std::string vpc_, std::optional<std::string> now_ = std::nullopt, bool restore_ = false)
      : vpc(std::move(vpc_)), now(std::move(now_)), restore(restore_) {}
  // The VPC whose route tables the move lists (one paged listing per move).
  std::string vpc;
  // The NAT gateway now on the moved one's recorded subnet and Elastic IP,
  // when known: one an undo re-created has an id the backups never saw.
  std::optional<std::string> now;
  // Routes come back: every backed-up route of the moved gateway goes to the
  // new one, wherever it points now. Otherwise (a move off a gateway that is
  // to go) a backed-up route moves when it now targets the recorded gateway
  // or `now`, or is gone; one pointed elsewhere since the backup is left.
  bool restore = false;
  // A restore of the route clean-up's snapshot: only the routes gone since
  // come back (that step deleted routes and changed none); a route that
  // stands is left, whatever it points at.
  bool removedOnly = false;
  // A restore: the NAT gateway the run left the routes on, when its record
  // keeps it. A route that points elsewhere now was changed since: it is
  // still put back, and named.
  std::optional<std::string> leftOn;
  // A restore of a snapshot taken after the run's own moves: the folder of
  // the backups from before the run. A route changed since that those show
  // on another NAT gateway than the snapshot does was moved by an older step
  // of the run: it is left for that step's undo, which puts it back as before
  // the run and names it.
  std::optional<std::string> beforeRun;
  // Other ids the backups may know the moved gateway by: gateways deleted
  // earlier in its place, which it was re-created in place of.
  std::vector<std::string> before;
  // A restore onto the very gateway the backups name, which stands: the run
  // deleted nothing its routes went to, so a route that points elsewhere
  // now was not changed by the run: left as it stands, and named.
  bool untouched = false;
};

// The id a route points at (its NAT gateway, gateway, ...); "" when none.
std::string routeTarget(const Json& route);
// A backed-up table's Name tag, else its id.
std::string tableName(const Json& table, const std::string& rtbId);
// The line of a route an undo puts back that pointed elsewhere than where the
// run left it: "  <destination> of <table> was on <now>, not on <leftOn> where
// the run left it: put back on <putOn> as before the run".
std::string changedSinceRunLine(const std::string& destination, const std::string& table, const std::string& now,
                                const std::string& leftOn, const std::string& putOn);

// Points the backed-up routes of old_nat_gw_id at new_nat_gw_id, as `source`
// picks them from the tables it lists; each change line names the target the
// route has in that listing. A route that could not be moved (its table
// still there) is logged, the others are still moved, and then the call
// throws. A missing backup folder throws too, outside a dry run (backupAllRtbs
// always makes the folder of its gateways); a dry run's move without its
// folder logs the moves of the listed routes that target the moved gateway.
void restore_route_to_new_exitgate_from_backup(const aws::AwsClientPtr& ec2_client, const std::string& old_nat_gw_id,
                                               const std::string& new_nat_gw_id, const std::string& backupdir,
                                               const std::string& tag, const RouteSource& source);
// Whether a table file of the folder holds a route to nat_gw_id.
bool backupRoutesTo(const std::string& folder, const std::string& nat_gw_id);
// Re-creates the backed-up routes of nat_gw_1; throws when the folder is
// missing, outside a dry run.
void restore_route_to_old_exitgate_from_backup(const aws::AwsClientPtr& ec2_client, const std::string& vpc,
                                               const std::string& nat_gw_1, const std::string& backupdir);

// ---- look-up and clean-up ----

// The NAT gateways that a route of vpc targets now, from one listing.
std::set<std::string> routedNatGateways(const aws::AwsClientPtr& ec2_client, const std::string& vpc);
// The clause an undo's last line ends with for the available NAT gateways of
// `routedBefore` that no route targets any more (its moves took routes off
// them): "; NAT gateway <id> (<ip>) is left without any route" each; "" when none.
std::string leftWithoutRoutes(const aws::AwsClientPtr& ec2_client, const std::string& vpc,
                              const std::set<std::string>& routedBefore);

// The route-table backups of any rt/ folder under `folder`, each table once.
std::vector<Json> backedUpTables(const std::string& folder);
// Before an undo's first change, from one listing of vpc's route tables: the
// tables of `backedUp` that no longer stand, each named by its line (a
// warning). The moves of a restore then skip them.
std::vector<gone_tables::GoneTable> lookForGoneTables(const aws::AwsClientPtr& ec2_client, const std::string& vpc,
                                                      const std::vector<Json>& backedUp);

// Deletes every route to one of the NAT gateways other than 0.0.0.0/0. A
// refused deletion is logged and the walk goes on; then the call throws, so
// the clean-up is not taken for done while a route it must remove is there.
void retainQuadZeroExitgateRoutesInRtbs(const aws::AwsClientPtr& ec2_client, const std::string& vpc,
                                        const std::vector<std::string>& nat_gw_ids);

}  // namespace way_book

// ---- snapshots ----

// Mementos of the snapshot commands; nat_gw_infos are the step history's
// NAT-gateway records (nat_gw_id, subnet_id, eip, ...).
class SnapshotRTMemento : public Memento {
 public:
  SnapshotRTMemento(std::string backupdir, std::string vpc_id, Json nat_gw_infos, Json s3_bucket, std::string tag,
                    std::string version = "v1");
  static MementoPtr fromDict(const Json& d);
  static constexpr const char* KIND = "SnapshotRTMemento";
  std::string kind() const override { return KIND; }
  void restore() override;
  Json toDict() const override;
  // The tag and the NAT gateways (subnet and Elastic IP, in any order) whose
  // route tables the snapshot holds: subjectOf(tag, nat_gw_infos).
  Json subject() const override;
  static Json subjectOf(const std::string& tag, const Json& nat_gw_infos);
  // "taking route-table snapshot <tag> of <ids>", undoing "restoring ...".
  std::string describe(bool undoing) const override;
  static std::string describeSnapshot(const std::string& tag, const Json& nat_gw_infos, bool undoing);

  std::string backupdir, vpc_id;
  Json nat_gw_infos, s3_bucket;
  std::string tag, version;
};

class SnapshotRTOnlyMemento : public SnapshotRTMemento {
 public:
  using SnapshotRTMemento::SnapshotRTMemento;
  static MementoPtr fromDict(const Json& d);
  static constexpr const char* KIND = "SnapshotRTOnlyMemento";
  std::string kind() const override { return KIND; }
  void restore() override;
};

class SnapshotRTMementoV2 : public Memento {
 public:
  SnapshotRTMementoV2(std::string backupdir, std::string vpc_id, Json nat_gw_infos, Json s3_bucket, std::string tag);
  static MementoPtr fromDict(const Json& d);
  static constexpr const char* KIND = "SnapshotRTMementoV2";
  std::string kind() const override { return KIND; }
  void restore() override;
  Json toDict() const override;
  // As SnapshotRTMemento's.
  Json subject() const override;
  std::string describe(bool undoing) const override {
    return SnapshotRTMemento::describeSnapshot(tag, nat_gw_infos, undoing);
  }

  std::string backupdir, vpc_id;
  Json nat_gw_infos, s3_bucket;
  std::string tag;
};

class SnapshotRTCmd {
 public:
  SnapshotRTCmd(aws::AwsClientPtr ec2_client, std::string backupdir, std::string vpc_id, Json nat_gw_infos,
                Json s3_bucket, std::string tag, std::string version = "v1");
  virtual ~SnapshotRTCmd() = default;
  virtual std::string className() const { return "SnapshotRTCmd"; }
  MementoPtr execute();
  virtual void restore();
  void deleteSnapshot();
  // Points the snapshot's routes of each record's NAT gateway at the NAT
  // gateway now in the record's subnet on its EIP, keeping the snapshot;
  // returns the ids of the records with routes in the snapshot for which
  // there is none. A route that does not move leaves the other records'
  // moves to go on: the call throws after them all.
  std::vector<std::string> moveRoutesToCurrentGateways();
  // Where the snapshot's tables are kept.
  std::string folder() const;

  aws::AwsClientPtr ec2_client;
  std::string backupdir, vpc_id;
  Json nat_gw_infos, s3_bucket;
  std::string tag, version;

 protected:
  virtual MementoPtr _saveMemento();
  // Deletes the folder (non-empty tag only); failures become an alert line.
  void deleteFolder(const std::string& folder);
};

class SnapshotRTOnlyCmd : public SnapshotRTCmd {
 public:
  using SnapshotRTCmd::SnapshotRTCmd;
  std::string className() const override { return "SnapshotRTOnlyCmd"; }
  void restore() override;

 protected:
  MementoPtr _saveMemento() override;
};

// Always the v2 layout; takes the same plain records.
class SnapshotRTCmdV2 : public SnapshotRTCmd {
 public:
  SnapshotRTCmdV2(aws::AwsClientPtr ec2_client, std::string backupdir, std::string vpc_id, Json nat_gw_infos,
                  Json s3_bucket, std::string tag);
  std::string className() const override { return "SnapshotRTCmdV2"; }

 protected:
  MementoPtr _saveMemento() override;
};

// ---- traffic moves ----

class ExitGateTrafficMemento : public Memento {
 public:
  // eip: the moved gateway's address, when known. Its routes then go back to
  // the gateway on that address, not to whichever gateway of the subnet AWS
  // lists first (two NAT gateways may share a subnet). Stored only when set.
  // left_on: the NAT gateway the move left the routes on, stored when known,
  // so that its undo names a route changed since.
  ExitGateTrafficMemento(std::string nat_gw_id, std::string subnet_id, std::string vpc_id, std::string backupdir,
                         std::string tag, std::optional<std::string> eip = std::nullopt,
                         std::optional<std::string> left_on = std::nullopt);
  static MementoPtr fromDict(const Json& d);
  static constexpr const char* KIND = "ExitGateTrafficMemento";
  std::string kind() const override { return KIND; }
  void restore() override;
  Json toDict() const override;
  // The moved gateway's subnet and, when recorded, its Elastic IP.
  Json subject() const override;
  // "moving the routes of NAT gateway <id> (<ip>) in <subnet>", undoing
  // "moving the routes back to the NAT gateway in <subnet> (<ip>)".
  std::string describe(bool undoing) const override;

  std::string nat_gw_id, subnet_id, vpc_id, backupdir, tag;
  std::optional<std::string> eip, left_on;
};

class ExitGateTrafficCmd {
 public:
  ExitGateTrafficCmd(aws::AwsClientPtr ec2_client, std::string org_nat_gw_id, std::string org_subnet_id,
                     std::string vpc_id, std::string backupdir, std::string tag);
  virtual ~ExitGateTrafficCmd() = default;
  // Points the backed-up routes of org_nat_gw_id at the NAT gateway of
  // subnet_id. Throws when no NAT gateway stands there, after logging it, and
  // when a route of the VPC still targets org_nat_gw_id afterwards (a table
  // the backups did not see), so that the step fails and that gateway stays.
  std::shared_ptr<ExitGateTrafficMemento> moveTraffic(const std::string& subnet_id);

  aws::AwsClientPtr ec2_client;
  std::string org_nat_gw_id, org_subnet_id, vpc_id, backupdir, tag;
  // The moved gateway's address; handed to the memento when set.
  std::optional<std::string> org_eip;
  // An undo: the routes come back to the gateway of subnet_id (see
  // way_book::RouteSource::restore).
  bool restoring = false;
  // Forward: the gateway the routes went to, for the memento. An undo: the
  // one the run left them on (RouteSource::leftOn).
  std::optional<std::string> left_on;

 protected:
  std::shared_ptr<ExitGateTrafficMemento> move(const std::string& banner, const std::string& subnet_id,
                                               const std::optional<std::string>& eip);
  std::shared_ptr<ExitGateTrafficMemento> _saveMemento() const;
};

class ExitGateTrafficCmdV2 : public ExitGateTrafficCmd {
 public:
  using ExitGateTrafficCmd::ExitGateTrafficCmd;
  std::shared_ptr<ExitGateTrafficMemento> moveTraffic(const std::string& subnet_id, const std::string& eip);
};

// ---- clean-up and whole-VPC backup ----

class WaybookCleanupMemento : public Memento {
 public:
  WaybookCleanupMemento(std::string vpc_id, std::vector<std::string> nat_gw_ids);
  static MementoPtr fromDict(const Json& d);
  static constexpr const char* KIND = "WaybookCleanupMemento";
  std::string kind() const override { return KIND; }
  // The deleted routes come back through the snapshot taken before the clean-up.
  void restore() override {}
  Json toDict() const override;
  // The VPC whose route tables it cleaned: subjectOf(vpc_id).
  Json subject() const override { return subjectOf(vpc_id); }
  static Json subjectOf(const std::string& vpc_id) { return Json{{"vpc_id", vpc_id}}; }
  std::string describe(bool undoing) const override {
    return (undoing ? "undoing the route clean-up of " : "cleaning up the routes of ") + vpc_id;
  }

  std::vector<std::string> nat_gw_ids;
  std::string vpc_id;
};

class WaybookCleanupCmd {
 public:
  WaybookCleanupCmd(aws::AwsClientPtr ec2_client, std::string vpc_id, std::vector<std::string> nat_gw_ids);
  std::shared_ptr<WaybookCleanupMemento> execute();

  aws::AwsClientPtr ec2_client;
  std::string vpc_id;
  std::vector<std::string> nat_gw_ids;
};

class BackupAllWaybookCmd : public AbstractCommand {
 public:
  BackupAllWaybookCmd(aws::AwsClientPtr ec2_client, std::string backupdir, std::string vpc, Json rt_tag,
                      std::vector<std::string> nat_gw_ids, Json s3_bucket);
  void execute() override;
  void undo() override {}

  aws::AwsClientPtr ec2_client;
  std::string backupdir, vpc;
  Json rt_tag;
  std::vector<std::string> nat_gw_ids;
  Json s3_bucket;
};

void registerWayBookMementos();

}  // namespace trelmark
