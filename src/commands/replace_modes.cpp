#include "commands/replace_modes.h"

#include <algorithm>
#include <map>
#include <memory>
#include <vector>

#include "commands/exitgate_cleanup.h"
#include "commands/mode_steps.h"
#include "commands/rerun_look.h"
#include "lib/cloud_login.h"
#include "lib/exitgate.h"
#include "lib/exitgate_util.h"
#include "lib/qlv_account.h"
#include "lib/s3.h"
#include "lib/sharedkit.h"
#include "lib/span_rating.h"
#include "lib/test.h"
#include "lib/way_book.h"
#include "package/Globals.h"
#include "package/backup_layout.h"
#include "package/exceptions.h"
#include "package/files.h"
#include "package/history.h"
#include "package/record_members.h"
#include "package/values.h"

namespace trelmark {
namespace {

const std::string kNewEipMode = "replace_exitgate_with_new_eip";
// The mode whose record holds virtual NAT-gateway records.
const std::string kPreparation = "prepare_exitgate_az_affinity";

// A boolean true or the number 1; a text never counts.
bool isTrue(const Json& value) {
  if (value.is_boolean()) return value.get<bool>();
  return value.is_number() && value.get<double>() == 1.0;
}

bool hasTargetSpoke(const Json& record) { return record.contains("target_spoke") && !record["target_spoke"].is_null(); }

// The pre-test's setting of one NAT gateway: it is tested as the gateway
// that the test instances of its subnet reach now.
Json preTestSetting(const Json& record) {
  return Json{{"nat_gw_id", needText(record, "nat_gw_id")},
              {"gw_name", needText(record, "nat_gw_id")},
              {"gw_public_ip", need(record, "eip")},
              {"gw_private_ip", need(record, "private_ip")},
              {"gw_subnet_id", needText(record, "subnet_id")}};
}

// A NAT gateway that an undo re-created has a new id: the routes that its
// predecessor carried when the first unit's second snapshot was taken go to
// it, as the revert of that snapshot would move them. Every record's routes
// are tried; a route that did not move throws after them all.
void routesToRecreatedGateways(const aws::AwsClientPtr& ec2) {
  auto records = MementoHistory::get_memento();
  for (Json record = records.next(); !record.is_null(); record = records.next()) {
    if (record.value("kind", "") != SnapshotRTMemento::KIND) continue;
    const auto snapshot = std::static_pointer_cast<SnapshotRTMemento>(
        buildMemento(SnapshotRTMemento::KIND, need(record, "attributes")));
    if (snapshot->tag != "s2") continue;
    SnapshotRTCmd cmd(ec2, snapshot->backupdir, snapshot->vpc_id, snapshot->nat_gw_infos, snapshot->s3_bucket,
                      snapshot->tag, snapshot->version);
    // Gone once its restore moved every route back.
    if (!isDirectory(cmd.folder())) continue;
    cmd.moveRoutesToCurrentGateways();
  }
}

bool deletesNatGateway(const std::string& kind) {
  return kind == ExitGateDeleteMemento::KIND || kind == ExitGateDeleteV2Memento::KIND;
}

// One run of the plan: the settings it reads and the steps it records.
class RetainEipPlan {
 public:
  RetainEipPlan(logging::Logger& logger, const ReplaceModeStart& run, std::function<Json()> refresh,
                RetainEipRecords kind)
      : logger_(logger),
        run_(run),
        refresh_(std::move(refresh)),
        recorded_(CommandHistory::get_discovered_exitgates()),
        infos_(refresh_()),
        zoneAffine_(kind == RetainEipRecords::ZoneAffine),
        vpc_id_(run.ca.text("vpc_id")),
        spoke_gw_name_(run.ca.text("spoke_gw_name")),
        folder_(run.folderRun.folder()),
        pending_(folder_),
        resume_(MementoHistory::resumeCursor()) {}

  StepsEnd run() {
    const SettingsBridge& ca = run_.ca;
    const bool enable_test = isTrue(ca.get("enable_test"));
    const long long hs_mode = ca.get("hs_mode").get<long long>();

    // The pre-test changes nothing: its kind tells it.
    if (enable_test && due(TestMemento::KIND, nullptr)) {
      Json settings = Json::array();
      for (const auto& record : infos_) {
        if (zoneAffine_ && (needText(record, "nat_gw_id").rfind("nat-virtual-", 0) == 0 || hasTargetSpoke(record)))
          continue;
        settings.push_back(preTestSetting(record));
      }
      const auto passed = TestCmd(ca.text("input_test_config"), ca.text("output_test_config"), settings).execute();
      MementoHistory::append(passed);
      // A NAT gateway no entry names goes untested: said where the run ends.
      if (const auto left = Test::untested(settings, passed->test_config); !left.empty())
        run_.folderRun.clauseAtEnd("; not tested before the first change: NAT gateway(s) " + joined(left) +
                                   ", whose subnet no entry of " + ca.text("input_test_config") + " names");
    }

    bool everyRecord = true;
    std::vector<std::string> leftNats, leftVirtual;  // the records hs_mode 1 leaves out
    for (size_t i = 0; i < infos_.size(); ++i) {
      const RecordStep step = recordStep(logger_, hs_mode, i);
      if (step == RecordStep::Skip) {
        const std::string id = needText(infos_[i], "nat_gw_id");
        if (exitgate_util::isVirtual(id))
          leftVirtual.push_back(id + " (" + needText(infos_[i], "az") + ")");
        else
          leftNats.push_back(id);
        continue;
      }
      if (step == RecordStep::Stop) {
        everyRecord = false;
        break;
      }
      const Json& nat_gw = infos_[i];
      Json spoke_info;
      if (i == 0) {
        if (due(zoneAffine_ ? SnapshotRTOnlyMemento::KIND : SnapshotRTMemento::KIND,
                SnapshotRTMemento::subjectOf("s1", infos_)))
          snapshot("s1", zoneAffine_, true, infos_);
        if (due(ExitGateTrafficMemento::KIND, natGatewaySubject(nat_gw))) moveFirstToSecond();
        if (due(deleteKind(), natGatewaySubject(nat_gw))) deleteExitgate(nat_gw, false, routesMoveToSecond());
        if (due(HsSpokeCreateMemento::KIND, spokeSubject(nat_gw))) spoke_info = createSpoke(nat_gw, true);
        if (due(SnapshotRTMemento::KIND, SnapshotRTMemento::subjectOf("s2", laterRecords())))
          snapshot("s2", false, false, laterRecords());
        if (due(SnatEnableMemento::KIND, SnatEnableMemento::subjectOf(spoke_gw_name_))) {
          SnatCmd snat(spoke_gw_name_);
          runRecorded(pending_, snat.pendingMemento(), [&]() -> MementoPtr { return snat.enable(); });
        }
      } else {
        // One that the preparation's clean-up deleted has no deletion step.
        // The primary deployed in the first unit carries this gateway's
        // tables once it goes: its deletion's gate sees to it.
        if (!deletedByPreparationCleanup(nat_gw) && due(deleteKind(), natGatewaySubject(nat_gw)))
          deleteExitgate(nat_gw, true, false);
        if (due(HsSpokeCreateMemento::KIND, spokeSubject(nat_gw))) spoke_info = createSpoke(nat_gw, false);
      }
      if (enable_test && !spoke_info.is_null()) {
        Test::generate_test_config(ca.text("input_test_config"), ca.text("output_test_config"), spoke_info);
        if (!Test::run_test()) throw QuillvaneRollbackException("EC2 test failure");
      }
    }

    if (!leftNats.empty() || !leftVirtual.empty())
      run_.folderRun.clauseAtEnd(
          "; hs_mode 1 replaces the first two records only" +
          (leftNats.empty() ? std::string() : ": NAT gateway(s) " + joined(leftNats) + " stand as they were") +
          (leftVirtual.empty() ? std::string()
                               : (leftNats.empty() ? ": " : ", and ") + joined(leftVirtual) + " get no spoke gateway"));

    // After a command-count stop the primary keeps its initial size until a
    // run has handled every record: a resize record in the middle of the
    // plan would stand where the next run records its next step.
    if (everyRecord && ca.get("spoke_gw_size").is_null()) {
      if (infos_.empty()) throw std::runtime_error("no NAT-gateway record gives the size of the primary spoke gateway");
      const Json& first = infos_[0];
      if (need(first, "size") != need(first, "initial_size") &&
          due(ResizeSpokeGatewayMemento::KIND, ResizeSpokeGatewayMemento::subjectOf(spoke_gw_name_))) {
        ResizeSpokeGatewayCmd resize(spoke_gw_name_, needNullableText(first, "initial_size"),
                                     needNullableText(first, "size"));
        runRecorded(pending_, resize._saveMemento(), [&]() -> MementoPtr { return resize.execute(); });
      }
    }
    return everyRecord ? StepsEnd::Done : StepsEnd::Stopped;
  }

  // Two records on one Elastic IP would deploy a second spoke gateway on an
  // address a gateway of the run already holds: the controller refuses it
  // midway, after the NAT gateways are gone, and so again at every rerun.
  void refuseSharedAddresses() const {
    std::map<std::string, std::string> holder;
    for (const auto& record : recorded_) {
      const Json& eip = record.contains("eip") ? record["eip"] : Json();
      if (!eip.is_string()) continue;
      const std::string id = needText(record, "nat_gw_id");
      const auto [it, first] = holder.emplace(eip.get<std::string>(), id);
      if (first) continue;
      run_.folderRun.log().error(
          "**Error** the NAT-gateway records " + it->second + " and " + id + " of " + folder_ +
          "/history.json both name Elastic IP " + it->first + ": each spoke gateway goes on an address of its own; " +
          (zoneAffine_ ? "revert the preparation (prepare_exitgate_az_affinity with --revert), give its vpc.eips each "
                         "address once, and prepare again"
                       : "the record was changed by hand: put it back as the run wrote it") +
          "; nothing was changed");
      throw RunRefused{};
    }
  }

  // The look before the first change (lookBeforeResume): the spoke gateways
  // recorded, and the NAT gateways of the records this run reaches whose
  // deletion the history does not hold: it deletes them, and moves the first
  // one's routes onto the second. A deletion left pending is this run's own,
  // whatever stands of its NAT gateway.
  void look() {
    refuseSharedAddresses();
    const long long hs_mode = run_.ca.get("hs_mode").get<long long>();
    size_t limit = recorded_.size();
    if (hs_mode == 1) limit = std::min<size_t>(limit, 2);
    if (Globals::cmdcnt >= 0) limit = std::min<size_t>(limit, static_cast<size_t>(Globals::cmdcnt));
    std::vector<Json> deleted;  // the subjects of the deletions recorded, or left pending
    bool moved = false;
    std::vector<Json> deployed;  // the addresses of the spoke gateways recorded
    auto records = MementoHistory::get_memento();
    for (Json record = records.next(); !record.is_null(); record = records.next()) {
      const std::string kind = record.value("kind", "");
      if (kind == deleteKind()) deleted.push_back(deletionOf(record));
      moved = moved || kind == ExitGateTrafficMemento::KIND;
      if (kind == HsSpokeCreateMemento::KIND) {
        const auto created =
            std::static_pointer_cast<HsSpokeCreateMemento>(buildMemento(kind, need(record, "attributes")));
        deployed.push_back(created->spoke_info.value("gw_public_ip", Json()));
      }
    }
    // The NAT gateways the preparation's clean-up deleted are deleted
    // already: their addresses stay allocated for the spoke gateways.
    for (const auto& d : preparationCleanupDeleted())
      deleted.push_back(Json{{"nat_gw_id", d.id}, {"subnet_id", d.subnet}, {"eip", d.eip ? Json(*d.eip) : Json()}});
    const size_t deletionsDone = deleted.size();
    // A dry run reads it too: the rerun it previews finishes that deletion.
    const Json left = pending_.unrecorded();
    if (left.is_object() && left.value("kind", "") == deleteKind()) deleted.push_back(deletionOf(left));
    const auto deletedIn = [&](const Json& r, size_t count) {
      return std::any_of(deleted.begin(), deleted.begin() + static_cast<long>(count), [&](const Json& d) {
        return d.value("nat_gw_id", Json()) == r.value("nat_gw_id", Json()) ||
               (d.contains("subnet_id") && d.contains("eip") && d["subnet_id"] == r.value("subnet_id", Json()) &&
                d["eip"] == r.value("eip", Json()));
      });
    };
    const auto deletedAlready = [&](const Json& r) { return deletedIn(r, deleted.size()); };
    std::vector<NatRelied> nats;
    const auto relied = [&](size_t j, const std::string& use, bool deletes) {
      const Json& r = recorded_[j];
      if (exitgate_util::isVirtual(needText(r, "nat_gw_id")) || deletedAlready(r)) return;
      nats.push_back({{needText(r, "nat_gw_id"), needText(r, "subnet_id"), needNullableText(r, "eip").value_or("")},
                      use, deletes});
    };
    // A first run's words: it has recorded nothing yet.
    const std::string runs = MementoHistory::isEmpty() && !left.is_object() ? "the run" : "the rerun";
    for (size_t j = 0; j < limit; ++j) relied(j, ", which " + runs + " deletes next", true);
    if (!moved && limit < 2 && limit < recorded_.size() && routesMoveToSecond())
      relied(1, ", onto which " + runs + " moves the routes of " + needText(recorded_[0], "nat_gw_id"), false);
    // The address each spoke gateway still to deploy goes on: its NAT
    // gateway holds it until the rerun deletes that (a deletion left pending
    // too); a virtual record's is to be free.
    std::vector<AddressRelied> addresses;
    for (size_t j = 0; j < limit && j < infos_.size(); ++j) {
      const OptText eip = needNullableText(infos_[j], "eip");
      if (!eip || std::find(deployed.begin(), deployed.end(), Json(*eip)) != deployed.end()) continue;
      const bool virtualRecord = exitgate_util::isVirtual(needText(infos_[j], "nat_gw_id"));
      const bool holds = !virtualRecord && !deletedIn(infos_[j], deletionsDone);
      // A virtual record's address is the preparation's vpc.eips entry: no
      // run saw it held.
      addresses.push_back(
          {*eip, j == 0 ? "the primary spoke gateway " + spoke_gw_name_ : "an HA spoke gateway of " + spoke_gw_name_,
           holds ? needText(infos_[j], "subnet_id") : "", virtualRecord ? "vpc.eips" : "",
           virtualRecord ? kPreparation : ""});
    }
    const bool waited = lookBeforeResume(run_.folderRun, nats, addresses, DeployAgainOn::RecordedAddress,
                                         [&](const Json& info, size_t index) { return createSpokeAgain(info, index); });
    // One that was pending when the records were refreshed is found now.
    if (waited) infos_ = refresh_();
  }

  // The failure path's undo: the step left pending and the newest undo unit,
  // newest first; an undo that fails stops there, keeping its record.
  void undoNewestUnit() {
    trelmark::undoNewestUnit(pending_);
    routesToRecreatedGateways(run_.ec2);
  }

 private:
  // True when this step has no record yet; a record of another kind, or for
  // something else, stops the run (HistoryKindMismatch).
  bool due(const std::string& kind, const Json& subject) { return resume_.due(kind, subject); }

  // Where a record's spoke gateway stands: its subnet, or its target spoke's,
  // on the record's own Elastic IP.
  const Json& spokePlace(const Json& nat_gw) const {
    return zoneAffine_ && hasTargetSpoke(nat_gw) ? nat_gw["target_spoke"] : nat_gw;
  }
  Json spokeSubject(const Json& nat_gw) const {
    return HsSpokeCreateMemento::subjectOf(needText(spokePlace(nat_gw), "subnet_cidr"),
                                           needNullableText(nat_gw, "eip"));
  }

  // What a deletion record (or the pending one) names: its subnet and
  // address where its backup tells them, its NAT gateway id always.
  Json deletionOf(const Json& record) const {
    Json subject = buildMemento(deleteKind(), need(record, "attributes"))->subject();
    if (!subject.contains("nat_gw_id")) subject["nat_gw_id"] = need(record, "attributes").value("nat_gw_id", Json());
    return subject;
  }

  // The NAT gateways that the AZ-affinity preparation's clean-up deleted
  // (zone-affine records only): by its record of each deletion.
  std::vector<ReplacedNatGateway> preparationCleanupDeleted() const {
    return zoneAffine_ ? cleanupDeleted(folder_, kPreparation) : std::vector<ReplacedNatGateway>{};
  }
  bool deletedByPreparationCleanup(const Json& nat_gw) const {
    const OptText eip = needNullableText(nat_gw, "eip");
    for (const auto& d : preparationCleanupDeleted())
      if (d.id == needText(nat_gw, "nat_gw_id") || (eip && d.eip == eip && d.subnet == needText(nat_gw, "subnet_id")))
        return true;
    return false;
  }

  std::string deleteKind() const { return zoneAffine_ ? ExitGateDeleteV2Memento::KIND : ExitGateDeleteMemento::KIND; }

  void snapshot(const std::string& tag, bool only, bool markBegin, const Json& records) {
    const Json s3_bucket = run_.ca.get("s3_bucket");
    MementoPtr memento =
        only ? SnapshotRTOnlyCmd(run_.ec2, folder_, vpc_id_, records, s3_bucket, tag, BACKUP_LAYOUT_VERSION).execute()
             : SnapshotRTCmd(run_.ec2, folder_, vpc_id_, records, s3_bucket, tag, BACKUP_LAYOUT_VERSION).execute();
    MementoHistory::append(memento, markBegin);
  }

  // The records of the second snapshot: the first NAT gateway is gone when
  // it is taken, and its routes come back through the first unit's older
  // records (the traffic move, the first snapshot). Named in the second, the
  // routes it kept (a virtual second record took none) would wait in a
  // revert for a NAT gateway that is re-created only after it.
  Json laterRecords() const {
    Json records = Json::array();
    for (size_t i = 1; i < infos_.size(); ++i) records.push_back(infos_[i]);
    return records;
  }

  // The first NAT gateway's routes go to the second one, found by its subnet
  // and its Elastic IP (a subnet may hold both). A virtual second record has
  // no NAT gateway behind it: nothing moves, and the record still names the
  // routes, so that an undo puts them back on the first one.
  void moveFirstToSecond() {
    if (infos_.size() < 2)
      throw std::runtime_error("no second NAT-gateway record to move the routes of " +
                               needText(infos_[0], "nat_gw_id") + " to");
    const Json& first = infos_[0];
    const Json& second = infos_[1];
    const std::string nat_gw_id = needText(first, "nat_gw_id");
    const std::string subnet_id = needText(first, "subnet_id");
    const OptText eip = needNullableText(first, "eip");
    const std::string toSubnet = needText(second, "subnet_id");
    const OptText toEip = needNullableText(second, "eip");
    auto memento = std::make_shared<ExitGateTrafficMemento>(nat_gw_id, subnet_id, vpc_id_, folder_, "s1", eip);
    if (exitgate_util::isVirtual(needText(second, "nat_gw_id"))) {
      logger_.error("**Error** move traffic from " + nat_gw_id + " failed --- no EXITGATE found in " + toSubnet +
                    " with " + (toEip ? *toEip : std::string("None")));
      MementoHistory::append(memento);
      return;
    }
    if (!toEip)
      throw std::runtime_error("the NAT gateway " + needText(second, "nat_gw_id") + " has no recorded Elastic IP");
    ExitGateTrafficCmdV2 move(run_.ec2, nat_gw_id, subnet_id, vpc_id_, folder_, "s1");
    move.org_eip = eip;
    runRecorded(pending_, memento, [&]() -> MementoPtr { return move.moveTraffic(toSubnet, *toEip); });
  }

  // Whether the first NAT gateway's routes were to move to a second one
  // (a virtual second record takes none: they stay for the spoke gateway).
  bool routesMoveToSecond() const {
    return infos_.size() >= 2 && !exitgate_util::isVirtual(needText(infos_[1], "nat_gw_id"));
  }

  // routesMoved: the step before moved every route of this NAT gateway, so
  // none may still use the gateway now on its subnet and Elastic IP (one an
  // undo re-created has an id the snapshot never saw); otherwise the step
  // fails and the gateway stays.
  void deleteExitgate(const Json& nat_gw, bool markBegin, bool routesMoved) {
    const std::string nat_gw_id = needText(nat_gw, "nat_gw_id");
    std::unique_ptr<ExitGateCmd> cmd;
    MementoPtr memento;
    if (zoneAffine_) {
      cmd = std::make_unique<ExitGateCmdV2>(run_.ec2, vpc_id_, folder_, BACKUP_LAYOUT_VERSION);
      memento =
          std::make_shared<ExitGateDeleteV2Memento>(nat_gw_id, vpc_id_, needNullableText(nat_gw, "subnet_id"),
                                                    needNullableText(nat_gw, "az"), folder_, BACKUP_LAYOUT_VERSION);
    } else {
      cmd = std::make_unique<ExitGateCmd>(run_.ec2, vpc_id_, folder_, BACKUP_LAYOUT_VERSION);
      memento = std::make_shared<ExitGateDeleteMemento>(nat_gw_id, vpc_id_, folder_, BACKUP_LAYOUT_VERSION);
    }
    cmd->afterMove = routesMoved;
    // The first unit's deletion frees the address its primary is deployed on
    // next. Where its routes moved to the second NAT gateway first, the gate
    // finds nothing on it; where none stands to take them (a virtual second
    // record, or a single one), nothing can carry them before that primary
    // stands on its address: they wait for it, as the mode is made.
    cmd->handover = !markBegin && !routesMoved;
    runRecorded(
        pending_, memento, [&]() -> MementoPtr { return cmd->delete_(nat_gw); }, markBegin);
  }

  // The HA gateway of a recorded creation, gone since, deployed again by the
  // record that placed it, in place of its creation record (`index`).
  Json createSpokeAgain(const Json& info, size_t index) {
    for (const auto& nat_gw : infos_) {
      const Json subject = spokeSubject(nat_gw);
      if (subject.value("subnet_cidr", Json()) != info.value("gw_subnet_cidr", Json()) ||
          (subject.contains("eip") && subject["eip"] != info.value("gw_public_ip", Json())))
        continue;
      const Json& place = spokePlace(nat_gw);
      const SettingsBridge& ca = run_.ca;
      HsSpokeCmd cmd(ca.optionalText("aws_account_name"), spoke_gw_name_, ca.optionalText("spoke_gw_size"), vpc_id_,
                     ca.optionalText("region"), false);
      return deploySpokeAgain(pending_, cmd, needText(place, "subnet_cidr"), needNullableText(nat_gw, "eip"),
                              needNullableText(place, "size"), run_.spoke_gw_tag, index);
    }
    throw std::runtime_error("no NAT-gateway record places the spoke gateway of " + pyStr(info));
  }

  // The spoke gateway of a record: on the record's own Elastic IP, in its
  // subnet or in its target spoke's, sized by the one it stands in.
  Json createSpoke(const Json& nat_gw, bool primary) {
    const Json& place = spokePlace(nat_gw);
    const SettingsBridge& ca = run_.ca;
    HsSpokeCmd cmd(ca.optionalText("aws_account_name"), spoke_gw_name_, ca.optionalText("spoke_gw_size"), vpc_id_,
                   ca.optionalText("region"), primary);
    return createSpokeRecorded(pending_, cmd, needText(place, "subnet_cidr"), needNullableText(nat_gw, "eip"),
                               needNullableText(place, primary ? "initial_size" : "size"), run_.spoke_gw_tag);
  }

  logging::Logger& logger_;
  const ReplaceModeStart& run_;
  const std::function<Json()> refresh_;
  const Json recorded_;  // command 0 as recorded
  Json infos_;           // refreshed from what stands (again after the look waited)
  const bool zoneAffine_;
  const std::string vpc_id_, spoke_gw_name_, folder_;
  PendingStep pending_;
  MementoHistory::ResumeCursor resume_;
};

// The undo history of the folder, newest first after the step left pending,
// where no undo changes another VPC's spoke gateway, nor sends a request for
// one that stands nowhere (revertReplaceMode). Returns the names of the
// gateways it left in other VPCs.
std::vector<std::string> undoFolderOfVpc(logging::Logger& logger, const aws::AwsClientPtr& ec2, const std::string& folder,
                                         const std::string& vpc) {
  std::vector<std::string> left;
  // Whether the memento's undo would act on a gateway that is not in this
  // VPC; named if so.
  const auto notHere = [&](const Memento& memento) {
    const OptText name = spokeGatewayOf(memento);
    if (!name) return false;
    try {
      if (!gatewaysOfVpc({*name}, vpc).empty()) return false;
      logger.info("  no spoke gateway " + *name + " stands: nothing to undo for it, not " + memento.describe(true));
      return true;
    } catch (const spoke::OtherVpcGateway& e) {
      logger.error("  **Error** " + std::string(e.what()) + ": left as it is, not " + memento.describe(true));
      if (std::find(left.begin(), left.end(), e.gw_name) == left.end()) left.push_back(e.gw_name);
      return true;
    }
  };
  MementoHistory::init(folder);
  const PendingStep pending(folder);
  const Json step = pending.unrecorded();
  if (step.is_object() && notHere(*buildMemento(needText(step, "kind"), need(step, "attributes"))))
    pending.end();
  else
    pending.undo();
  // A table goes back onto its re-created NAT gateway as soon as that stands,
  // and SNAT goes off only once every table that can go back is back: a stop
  // at any request leaves no table on nothing while a gateway could carry it
  // (only the tables of the NAT gateway that takes the primary's own address
  // back wait for it). A route that does not move ends the revert with SNAT
  // still on.
  if (step.is_object() && deletesNatGateway(step.value("kind", ""))) routesToRecreatedGateways(ec2);
  while (!MementoHistory::isEmpty()) {
    const MementoPtr last = MementoHistory::read_last();
    if (notHere(*last)) {
      MementoHistory::removeLast();
      continue;
    }
    if (last->kind() == SnatEnableMemento::KIND) routesToRecreatedGateways(ec2);
    MementoHistory::restoreLast();
    if (deletesNatGateway(last->kind())) routesToRecreatedGateways(ec2);
  }
  return left;
}

}  // namespace

void refuseNameClashes(const VpcFolderRun& run, const std::vector<std::string>& names, OwnGateways own) {
  try {
    for (const auto& name : gatewaysOfVpc(names, run.vpcId())) {
      if (own == OwnGateways::AnyInThisVpc || recordedAsCreated(run.folder(), name, run.vpcId())) continue;
      // The new-EIP mode keeps no record of its gateways, only of the NAT
      // gateways its run replaced (kept after its revert too): the gateway
      // may be that run's.
      const std::string newEipRun = joinPath(run.folder(), NAT_GATEWAYS_FILE);
      const std::string whose =
          pathExists(newEipRun) ? "; " + newEipRun + " records a run of " + kNewEipMode +
                                      ", which keeps no record of the spoke gateways it deploys: where that run "
                                      "deployed it, revert that run (" +
                                      Globals::trelmarkCommandOf(kNewEipMode, " --revert") +
                                      "), or keep it and set vpc.spoke_gw_name to a new name for a second spoke set "
                                      "beside it"
                                : "";
      // Else a run of this mode whose records the configuration no longer
      // points at looks the same: named, as its revert names it.
      const std::string elsewhere = whose.empty() ? "; if a run of " + run.modeId() + " deployed it, " +
                                                        recordsElsewhere(run) + ", then rerun: " +
                                                        Globals::trelmarkCommand("")
                                                  : "";
      run.log().error("**Error** spoke gateway " + name + " stands in " + run.vpcId() +
                      " already, and no record of this mode in its folder shows it created it: set "
                      "vpc.spoke_gw_name to a name that no gateway has" +
                      whose + elsewhere);
      run.refused();
    }
  } catch (const spoke::OtherVpcGateway& e) {
    run.log().error("**Error** " + std::string(e.what()) +
                    ": set vpc.spoke_gw_name to a name that no other VPC's gateway has");
    run.refused();
  } catch (const ControllerError& e) {
    // The look could not see: nothing changed, and the same command goes on
    // (after what its kind names to mend).
    run.fail(e);
  }
}

namespace {

// A test configuration that the connectivity test cannot read would stop the
// run at its test, after its changes (SNAT on, spoke gateways standing):
// refused before any.
void refuseUnreadableTestConfig(const ReplaceModeStart& run) {
  if (!run.ca.has("enable_test") || !isTrue(run.ca.get("enable_test"))) return;
  try {
    Test::checkTestConfig(run.ca.text("input_test_config"));
  } catch (const std::exception& e) {
    run.folderRun.log().error("**Error** " + std::string(e.what()) +
                              ": the connectivity test (enable_test) reads input_test_config as a JSON array of "
                              "test-instance entries, each an object with gw_subnet_id, the id of the subnet of the "
                              "gateway it tests; mend it, or set enable_test to false, then rerun: " +
                              Globals::trelmarkCommand(""));
    run.folderRun.refused();
  }
}

}  // namespace

void refuseShortOfEips(const VpcFolderRun& run, const aws::AwsClientPtr& ec2, long long needed) {
  if (Common::enoughEipsLeft(ec2, needed)) return;
  run.log().error("  no spoke gateway was deployed: raise the Elastic IP quota of the account in " + run.ca().text("region") +
                  " (vpc-max-elastic-ips), or release Elastic IPs no longer needed (disassociated first), then "
                  "rerun: " + Globals::trelmarkCommand(""));
  run.refused();
}

namespace {

// A mode that runs on another's records (the preparation's zone-affine ones,
// keep-one's merged ones) refuses while that mode's run has not finished:
// its records are not whole. Keep-one stopped before it wrote its merged
// record leaves none to run on: a spoke mode then discovers for itself (the
// preparation's zone-affine records no discovery makes).
void refuseUnfinishedRunOfAnother(const VpcFolderRun& run) {
  const std::string file = joinPath(run.folder(), VpcFolderRun::UNFINISHED_FILE);
  if (!pathExists(file)) return;
  const Json unfinished = Json::parse(readFile(file));
  const std::string by = unfinished.is_object() ? unfinished.value("mode", "") : "";
  if (by.empty() || by == run.modeId()) return;
  if (by == "keep_one_exitgate_per_az" && !pathExists(joinPath(run.folder(), CommandHistory::FILE_NAME))) return;
  run.log().error("**Error** the run of " + by + " on " + run.vpcId() + " has not finished (" + file + "), and " +
                  run.modeId() +
                  " runs on the records it leaves once finished; nothing was changed: finish that run (" +
                  Globals::trelmarkCommandOf(by, "") + ") or revert it (" +
                  Globals::trelmarkCommandOf(by, " --revert") + "), then run again: " + Globals::trelmarkCommand(""));
  run.refused();
}

}  // namespace

ReplaceModeStart startReplaceMode(
    logging::Logger& logger, const Json& config, bool uploadAfterBackup, const std::string& banner,
    const std::function<void(const VpcFolderRun&, const std::vector<ExitGateInfo>&)>& lookFirst) {
  VpcStartOptions options;
  options.login = Login::BeforeDownload;
  options.accessAccount = true;
  options.banner = banner;
  ReplaceModeStart run(std::move(*startVpc(logger, config, options)));
  run.spoke_gw_tag = Common::extractSpokeGwTag(run.ca.get("spoke_gw_tag"));
  refuseUnreadableTestConfig(run);
  refuseUnfinishedRunOfAnother(run.folderRun);
  // The controller names the HA gateways itself: the primary's is the one name sent.
  refuseNameClashes(run.folderRun, {run.ca.text("spoke_gw_name")}, OwnGateways::Recorded);

  Discovery discovery;
  discovery.folder = run.folderRun.folder();
  discovery.tag_way_book = run.ca.get("tag_way_book");
  discovery.recordedBy = run.folderRun.modeId();
  if (lookFirst) discovery.lookFirst = [&](const std::vector<ExitGateInfo>& records) { lookFirst(run.folderRun, records); };
  if (uploadAfterBackup) discovery.afterBackup = [&] { run.folderRun.upload(); };
  discovery.tooFew =
      tooFewOnConsole(run.folderRun.vpcId(), "replace",
                      "**Error** replace_exitgate_retain_eip_no_tmp_exitgate requires two Exitgate, only 1 is found");
  discoverOnce(run.folderRun, run.ec2, run.cw, discovery);
  return run;
}

namespace {

// A first run's look, before the discovery's tags: the NAT gateways its first
// steps delete (and the second, onto which the first one's routes move) and
// the Elastic IPs its spoke gateways go on, as a rerun's look takes them.
void lookBeforeFirstRun(const VpcFolderRun& run, const std::vector<ExitGateInfo>& records) {
  size_t limit = records.size();
  if (run.ca().get("hs_mode").get<long long>() == 1) limit = std::min<size_t>(limit, 2);
  if (Globals::cmdcnt >= 0) limit = std::min<size_t>(limit, static_cast<size_t>(Globals::cmdcnt));
  std::vector<NatRelied> nats;
  std::vector<AddressRelied> addresses;
  const std::string primary = run.ca().text("spoke_gw_name");
  for (size_t j = 0; j < records.size() && (j < limit || (j == 1 && limit == 1)); ++j) {
    const Json r = records[j].toHistoryRecord();
    const OptText eip = needNullableText(r, "eip");
    nats.push_back({{needText(r, "nat_gw_id"), needText(r, "subnet_id"), eip.value_or("")},
                    j < limit ? ", which the run deletes" : ", onto which the run moves the routes of the first"});
    if (eip && j < limit)
      addresses.push_back({*eip, j == 0 ? "the primary spoke gateway " + primary : "an HA spoke gateway of " + primary,
                           needText(r, "subnet_id")});
  }
  lookBeforeResume(run, nats, addresses, DeployAgainOn::RecordedAddress, [](const Json&, size_t) -> Json {
    throw std::logic_error("a first run has no spoke gateway to deploy again");
  });
}

}  // namespace

void runRetainEipPlan(logging::Logger& logger, const ReplaceModeStart& run, const std::function<Json()>& refresh,
                      RetainEipRecords kind) {
  // A NAT gateway a stopped revert re-created in the place of one the run
  // deleted is the run's own: taken before the plan reads its records.
  try {
    const Json recorded = CommandHistory::get_discovered_exitgates();
    run.folderRun.clauseAtEnd(takeOverStoppedRevert(run.folderRun, run.ec2, [&](const what_stands::NatWanted& deleted) {
      return takeOverByRecord(recorded, deleted, TakeOver::NotTheRuns);
    }));
  } catch (const Interrupted& signal) {
    run.folderRun.interrupted(signal);
  } catch (const std::exception& e) {
    run.folderRun.failOutsideSteps(e);
  }
  RetainEipPlan plan(logger, run, refresh, kind);
  runSteps(
      run.folderRun, OnFailure::UndoUnitOnAnyError, [&] { return plan.run(); }, [&] { plan.undoNewestUnit(); },
      [&] { plan.look(); });
}

void executeRetainEipMode(
    logging::Logger& logger, const Json& config, RetainEipRecords kind,
    const std::function<Json(const aws::AwsClientPtr&, const SettingsBridge&)>& get_exitgate_infos,
    const std::string& banner) {
  const ReplaceModeStart run = startReplaceMode(logger, config, false, banner, lookBeforeFirstRun);
  MementoHistory::init(run.folderRun.folder(), run.folderRun.modeId());
  runRetainEipPlan(logger, run, [&] { return get_exitgate_infos(run.ec2, run.ca); }, kind);
}

void revertReplaceMode(logging::Logger& logger, const Json& config, const std::string& banner, NatGatewaysGone gone) {
  VpcStartOptions options;
  options.operation = VpcOperation::Revert;
  options.login = Login::BeforeDownload;
  options.accessAccount = true;
  options.banner = banner;
  const auto start = startVpc(logger, config, options);
  const VpcFolderRun& run = start->folderRun;
  if (gone == NatGatewaysGone::Refuse && run.holdsRecords())
    refuseRevertAfterCleanup(*start, RevertTakes::SpokeGateways, SpokeCarriers::OnController);
  revertFolder(run, false, [&] {
    const std::string& folder = run.folder();
    const std::vector<std::string> left = undoFolderOfVpc(logger, start->ec2, folder, run.vpcId());
    // With no record left no route-table snapshot is needed. One may still be
    // here: a revert killed after a snapshot's restore deleted its folder, and
    // before the upload, leaves the folder in the S3 mirror, from which the
    // next download brings it back with no record left to delete it.
    for (const char* tag : {"s1", "s2"})
      if (isDirectory(joinPath(joinPath(folder, "rt"), tag)))
        SnapshotRTCmd(nullptr, folder, run.vpcId(), Json::array(), nullptr, tag, BACKUP_LAYOUT_VERSION)
            .deleteSnapshot();
    dropDiscoveryRecord(run);
    if (!left.empty())
      throw std::runtime_error("the revert left spoke gateways that stand in other VPCs as they are: " +
                               listForm(left));
  });
}

}  // namespace trelmark
