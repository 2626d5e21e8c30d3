#pragma once
// The direct road's record of its own run: <backupdir>/<vpc>/road.json,
// beside the backups it writes. It names the run, the phases the road will
// go through (decided before its first change), each phase as it begins and
// finishes, what the road deploys (the spoke's parameters and the Elastic
// IPs), and each controller gateway this run created. A rerun and rollback
// decide from it what the road did instead of guessing from names and
// addresses.
//
// Promises: every change the road sends lies between a begin and a finish
// written to disk (atomically, synced) around it, so a kill leaves at most
// one phase begun and not finished; the record says whether the run has sent
// a change yet; a record that cannot be read, or whose run id or phases are
// not what a road writes, stops the reader, naming the file (it is outside
// input: nothing of it becomes a path or a plan unchecked); a folder without
// the record (an earlier version's road) reads as no record.
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "package/json.h"

namespace trelmark {

class RoadRecord {
 public:
  static constexpr const char* kFileName = "road.json";

  // Phases in the order a road goes through them.
  static constexpr const char* kTemporaries = "temporaries";
  static constexpr const char* kRoutesMoved = "routes_moved";
  static constexpr const char* kNatGatewaysDeleted = "nat_gateways_deleted";
  static constexpr const char* kOldSpokeDetached = "old_spoke_detached";
  static constexpr const char* kOldSpokeHaOff = "old_spoke_ha_off";
  static constexpr const char* kOldSpokeDeleted = "old_spoke_deleted";
  static constexpr const char* kSpokeCreated = "spoke_created";
  static constexpr const char* kHaCreated = "ha_created";
  static constexpr const char* kSnatOn = "snat_on";
  static constexpr const char* kFqdnOn = "fqdn_on";
  static constexpr const char* kConfirmation = "confirmation";
  static constexpr const char* kRfc1918RoutesDeleted = "rfc1918_routes_deleted";
  static constexpr const char* kPropagationOff = "propagation_off";
  static constexpr const char* kTransitAttached = "transit_attached";
  static constexpr const char* kDomainAttached = "domain_attached";
  static constexpr const char* kFinished = "finished";

  // The record's member naming the two temporary NAT gateways the run moves
  // routes onto, created or taken over from an earlier run (whose tag names
  // that run): the first takes the routes of every NAT gateway but the
  // second, the second that one's. Written before the first route moves.
  static constexpr const char* kTemporaryNatGateways = "temporary_nat_gateways";

  // States of a phase in the record.
  static constexpr const char* kBegun = "begun";
  static constexpr const char* kDone = "finished";
  static constexpr const char* kDeclined = "declined";  // the confirmation only

  // The record in <folder> (the VPC's backup folder); none when there is no
  // record file. A file that is not such a record throws, naming it.
  static std::optional<RoadRecord> load(const std::string& folder);
  // The phases a road can go through, in their order.
  static const std::vector<std::string>& phaseOrder();
  // A run id of the form a road writes (a random UUID).
  static bool isRunId(const std::string& text);
  // The error of a record file that is not what a road writes (`what` says
  // how): it names the file, and rollback as the way on.
  static std::runtime_error notARecord(const std::string& path, const std::string& what);

  // A new record of a run, not yet written: `planned` lists the phases this
  // road will go through, in order, ending with kFinished; `plan` is what it
  // deploys (free-form, read back by a rerun and by rollback).
  RoadRecord(std::string folder, std::string vpc, std::string runId, std::string road, std::vector<std::string> planned,
             Json plan);

  const std::string& path() const { return path_; }
  const std::string& vpc() const;
  const std::string& runId() const;
  // "greenfield", "replacing" or "replace_nat_gw_only".
  const std::string& road() const;
  const Json& plan() const { return data_["plan"]; }
  std::vector<std::string> planned() const;

  // Writes the phase as begun (then as finished, or declined) and the record
  // to disk, before returning. `detail` members are kept with the phase.
  void begin(const std::string& phase, const Json& detail = Json::object());
  void finish(const std::string& phase);
  void decline(const std::string& phase);

  // The phase's state: kBegun, kDone, kDeclined, or "" when never begun.
  std::string state(const std::string& phase) const;
  bool done(const std::string& phase) const { return state(phase) == kDone; }
  // The detail kept with a phase; an empty object when none.
  Json detail(const std::string& phase) const;
  // The NAT gateways whose deletion AWS took, each with the address it frees,
  // written as each DeleteNatGateway returns (the phase names those it
  // deletes as it begins, member "nat_gateways"): once every one was asked
  // for, a rerun waits for them instead of giving the road up.
  void askedDeletion(const std::string& natGateway, const std::string& publicIp);
  // (NAT gateway, address) of each deletion asked for, in the phase's order,
  // once every NAT gateway the begun phase names was asked for; none before.
  std::optional<std::vector<std::pair<std::string, std::string>>> allDeletionsAsked() const;
  // The planned phases not finished, in order (kFinished last).
  std::vector<std::string> notDone() const;
  // The run ended where an uninterrupted road ends.
  bool complete() const { return done(kFinished); }

  // A controller gateway this run created (the spoke, its HA gateway); written
  // at once.
  void markCreated(const std::string& gateway);
  bool created(const std::string& gateway) const;
  std::vector<std::string> createdGateways() const;

  // Set and written by rollback: kBegun when it starts changing, kDone when
  // it ended; "" when no rollback touched this run.
  void setRolledBack(const std::string& state);
  std::string rolledBack() const;

  // Whether the run may have changed AWS or the controller: false from its
  // start until right before its first change request (written then), and
  // again once that request was refused; a record of an earlier version
  // counts as changed.
  bool changed() const;
  void markChanging();
  // The run's first change was refused: it changed nothing, and no phase of
  // it stands begun.
  void markUnchanged();
  // Whether the road names each backup before the change that follows it (a
  // record of this version): a rollback then reads only the backups named.
  bool namesBackupsFirst() const;

  // A run that goes on: what it plans now, its phases begun afresh; every
  // other member (backups named, gateways created, ...) is kept. Not written.
  void replan(std::vector<std::string> planned, Json plan);

  // Free-form members kept with the run (the Elastic IPs the spoke takes, ...).
  void set(const std::string& key, const Json& value);
  // The same, not written yet: a record being made before its first save.
  void stage(const std::string& key, const Json& value);
  Json get(const std::string& key) const;

  void save() const;

 private:
  explicit RoadRecord(std::string path, Json data);
  Json* phaseEntry(const std::string& phase);
  const Json* phaseEntry(const std::string& phase) const;

  std::string path_;
  Json data_;
};

}  // namespace trelmark
