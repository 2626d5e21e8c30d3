// The per-zone clone command and its memento.
#include <map>
#include <set>
#include <stdexcept>

#include "lib/cloud_login.h"
#include "lib/ec2_change.h"
#include "lib/sharedkit.h"
#include "lib/way_book_az_affinity/WaybookAzGroup.h"
#include "lib/way_book_az_affinity/way_book_clone.h"
#include "lib/way_book_az_affinity/way_book_discovery.h"
#include "lib/way_book_az_affinity/waybooks.h"
#include "package/values.h"
#include "package/Globals.h"
#include "package/exceptions.h"
#include "package/history.h"
#include "package/logging.h"
#include "package/record_members.h"

namespace trelmark {

namespace {

logging::Logger& log() { return logging::getLogger("trelmark.lib.way_book_az_affinity.way_book_clone"); }

bool isCode(const std::exception& e, const char* code) {
  auto* error = dynamic_cast<const aws::AwsError*>(&e);
  return error && error->code() == code;
}

const char* kBanner = "WaybookAzCloneCmd";

// The endpoints of the VPC of a listed table (none when the listing is empty).
Json endpointsOf(const aws::AwsClientPtr& ec2_client, const Json& tables) {
  for (const auto& t : tables)
    if (t.value("VpcId", Json()).is_string()) return way_book_clone::vpc_endpoints(ec2_client, t["VpcId"]);
  return Json::array();
}

// The subnet associations of the clone's description that the change record
// lacks: a run stopped after AWS moved a subnet and before the record took
// it. Each gets the entry the record would hold: the subnets of a main
// table's group used it implicitly, those of any other table explicitly.
Json unrecordedAssociations(const aws::AwsClientPtr& ec2_client, const Json& change, const Json& cloneTables) {
  std::set<std::string> recorded;
  for (const auto& entry : change["associations"]) recorded.insert(needText(entry, "assocId"));
  Json found = Json::array();
  for (const auto& t : cloneTables)
    for (const auto& a : t.value("Associations", Json::array()))
      if (a.contains("SubnetId") && a.contains("RouteTableAssociationId") &&
          !recorded.count(a["RouteTableAssociationId"].get<std::string>()))
        found.push_back(Json{{"assocId", a["RouteTableAssociationId"]}, {"subnetId", a["SubnetId"]}});
  if (found.empty()) return found;
  bool sharedIsMain = false;
  const Json shared = ec2_client->paginate(
      "DescribeRouteTables", {{"RouteTableIds", Json::array({needText(change, "rtbId")})}}, "RouteTables");
  for (const auto& t : shared)
    for (const auto& a : t.value("Associations", Json::array())) sharedIsMain = sharedIsMain || a.value("Main", false);
  for (auto& entry : found) entry["explicit"] = !sharedIsMain;
  return found;
}

// The route table that holds the subnet by an explicit association now.
std::optional<std::string> tableOfSubnet(const aws::AwsClientPtr& ec2_client, const std::string& subnetId) {
  const Json tables = ec2_client->paginate(
      "DescribeRouteTables",
      {{"Filters", Json::array({Json{{"Name", "association.subnet-id"}, {"Values", Json::array({subnetId})}}})}},
      "RouteTables");
  for (const auto& t : tables)
    for (const auto& a : t.value("Associations", Json::array()))
      if (a.value("SubnetId", "") == subnetId) return t.value("RouteTableId", "");
  return std::nullopt;
}

// What the copy lacks of the table, both as EC2 lists them now.
std::vector<std::string> routesCopyLacks(const aws::AwsClientPtr& ec2_client, const std::string& tableId,
                                         const std::string& copyId) {
  const Json tables =
      ec2_client->paginate("DescribeRouteTables", {{"RouteTableIds", Json::array({tableId, copyId})}}, "RouteTables");
  const Json* table = nullptr;
  const Json* copy = nullptr;
  for (const auto& t : tables) {
    if (t.value("RouteTableId", "") == tableId) table = &t;
    if (t.value("RouteTableId", "") == copyId) copy = &t;
  }
  if (!table || !copy) throw std::runtime_error("the listing of " + tableId + " and " + copyId + " lacks one of them");
  return way_book_clone::routes_copy_lacks(*table, *copy);
}

}  // namespace

// ================================================================ command

std::shared_ptr<WaybookAzCloneMemento> WaybookAzCloneCmd::_saveMemento(bool completed) const {
  return std::make_shared<WaybookAzCloneMemento>(rtbChanges, completed);
}

void WaybookAzCloneCmd::record(bool completed) {
  auto memento = _saveMemento(completed);
  if (recorded_) {
    MementoHistory::replaceLast(memento);
    return;
  }
  // A record on disk whose upload failed is still this command's newest:
  // later progress replaces it rather than adding a second.
  const std::size_t before = MementoHistory::size();
  try {
    MementoHistory::append(memento);
  } catch (...) {
    recorded_ = MementoHistory::size() > before;
    throw;
  }
  recorded_ = true;
}

void WaybookAzCloneCmd::clone(const std::string& vpcId) {
  using namespace way_book_clone;
  if (!MementoHistory::isEmpty()) {
    MementoPtr newest = MementoHistory::read_last();
    auto taken = std::dynamic_pointer_cast<WaybookAzCloneMemento>(newest);
    if (!taken)
      throw std::runtime_error("the newest memento of " + MementoHistory::currentFolder() + " is a " + newest->kind() +
                               ", not a WaybookAzCloneMemento");
    rtbChanges = taken->rtbChanges;
    if (taken->completed) return;
    // Its record stays until this run's progress replaces it.
    recorded_ = true;
    if (!Globals::dry_run) takeOverRecords();
  }
  Common::logOperation(kBanner);

  Waybooks rtbs(vpcId);
  DiscoveryLib::discoverWaybooks(ec2_client, vpcId, rtbs, {});
  const GatewayEndpoints endpoints = gateway_endpoints(vpc_endpoints(ec2_client, vpcId));
  WaybookAzManager::createRtbAzGroup(rtbs);
  auto& groups = WaybookAzManager::getRtbAzGroup();

  // Two copies of one name cannot tell a table left unrecorded apart.
  std::map<std::string, int> copyNames;
  for (const auto& [key, group] : groups)
    if (group && group->getWaybook())
      if (auto copyName = group->getWaybook()->getName()) ++copyNames[*copyName];

  bool completed = true;
  for (const auto& [rtbId, table] : rtbs.rTables) {
    const std::optional<std::string> name = table->getName();
    const std::string shownName = name ? *name : "None";
    for (size_t pos = 0; pos < table->rtb_clones.size(); ++pos) {
      const std::string& key = table->rtb_clones[pos];
      const std::string zone = key.substr(0, key.find(':'));
      if (pos == 0) {
        log().info("- Reuse " + rtbId + " (" + shownName + ") in " + zone);
        continue;
      }
      const WaybookAzGroupPtr* group = groups.find(key);
      if (!group || !*group) throw KeyError(key);
      const WaybookPtr copy = (*group)->getWaybook();
      if (!copy) throw std::runtime_error("the zone group " + key + " holds no route table");
      const std::optional<std::string> copyName = copy->getName();
      log().info("- Clone " + rtbId + " (" + shownName + ") into " + zone + " (" + (copyName ? *copyName : "None") +
                 ")" + Globals::dryRunMark());

      // The new table is in the record before anything else happens to it.
      auto recordTable = [&](const std::string& id) {
        rtbChanges.push_back(Json{{"rtbId", table->id}, {"cloneRtbId", id}, {"associations", Json::array()}});
        record(false);
      };
      CloneResult made;
      try {
        // A stop between AWS making the table and its record leaves the
        // table without one: it is taken over rather than made again.
        std::optional<std::string> left;
        if (!Globals::dry_run && copyName && copyNames[*copyName] == 1)
          left = find_unrecorded_clone(ec2_client, vpcId, *copy, toolTag, recordedClones());
        if (left) {
          log().info("  take over " + *left + ", made before its record was kept");
          recordTable(*left);
          made = adopt_way_book(ec2_client, *left, *copy, endpoints);
        } else {
          made = clone_way_book(ec2_client, vpcId, *copy, recordTable, endpoints);
        }
      } catch (const std::exception& e) {
        log().error(std::string("  **Error** ") + e.what());
        completed = false;
        continue;
      }
      if (!made.id) {
        // Nothing exists to move subnets to; a table that could not be made
        // leaves the zone to a later run.
        if (!made.allRoutes) completed = false;
        continue;
      }
      // Judged by what EC2 lists, not by what discovery made of the table:
      // a route it could not read is no route the copy was given.
      std::vector<std::string> lacks;
      if (made.allRoutes && !Globals::dry_run) {
        try {
          lacks = routesCopyLacks(ec2_client, rtbId, *made.id);
        } catch (const std::exception& e) {
          log().error(std::string("  **Error** ") + e.what());
          completed = false;
          continue;
        }
      }
      if (!made.allRoutes || !lacks.empty()) {
        log().error("  **Error** " + *made.id + " lacks " + (lacks.empty() ? "routes" : listForm(lacks)) + " of " +
                    rtbId + "; the subnets of " + zone + " stay on " + rtbId);
        completed = false;
        continue;
      }
      for (const std::string& subnetId : (*group)->getSubnetIds()) {
        const std::optional<std::string> oldAssoc = copy->getAssociation(subnetId);
        log().info("  re-associate " + subnetId + " to " + *made.id + Globals::dryRunMark());
        std::optional<std::string> newAssoc;
        try {
          newAssoc = associate_way_book(ec2_client, *made.id, oldAssoc, subnetId);
        } catch (const std::exception& e) {
          log().error(std::string("  **Error** ") + e.what());
          completed = false;
          break;
        }
        if (!newAssoc) {
          // Refused (logged as an alert): the subnet stays where it was and
          // the zone is not done; a rerun takes it up again.
          if (!Globals::dry_run) completed = false;
          continue;
        }
        rtbChanges.back()["associations"].push_back(
            Json{{"assocId", *newAssoc}, {"subnetId", subnetId}, {"explicit", oldAssoc.has_value()}});
        record(false);
      }
    }
  }
  record(completed);
}

std::set<std::string> WaybookAzCloneCmd::recordedClones() const {
  std::set<std::string> ids;
  for (const auto& change : rtbChanges)
    if (change.is_object() && change.contains("cloneRtbId") && change["cloneRtbId"].is_string())
      ids.insert(change["cloneRtbId"].get<std::string>());
  return ids;
}

void WaybookAzCloneCmd::takeOverRecords() {
  bool changed = false;
  Json kept = Json::array();
  for (auto& change : rtbChanges) {
    if (!change.is_object() || !change.contains("cloneRtbId") || !change["cloneRtbId"].is_string()) {
      kept.push_back(change);
      continue;
    }
    const std::string cloneId = change["cloneRtbId"];
    Json tables;
    try {
      tables = ec2_client->paginate("DescribeRouteTables", {{"RouteTableIds", Json::array({cloneId})}}, "RouteTables");
    } catch (const std::exception& e) {
      if (!isCode(e, "InvalidRouteTableID.NotFound")) throw;
      changed = true;  // gone: nothing left to undo
      continue;
    }
    for (auto& entry : unrecordedAssociations(ec2_client, change, tables)) {
      change["associations"].push_back(std::move(entry));
      changed = true;
    }
    if (!change["associations"].empty()) {
      kept.push_back(change);
      continue;
    }
    log().info("  delete clone " + cloneId + " without subnets" + Globals::dryRunMark());
    if (!way_book_clone::leave_endpoints(ec2_client, cloneId, endpointsOf(ec2_client, tables)))
      throw std::runtime_error("clone " + cloneId + " could not be taken off its endpoints");
    ec2_change::call(ec2_client, "DeleteRouteTable", {{"RouteTableId", cloneId}});
    changed = true;
  }
  rtbChanges = kept;
  if (changed) record(false);
}

void WaybookAzCloneCmd::restore(const Json& changes) {
  using namespace way_book_clone;
  Common::logOperation(kBanner);
  if (!changes.is_array()) throw TypeError("rtbChanges must be a list");
  bool failed = false;
  for (const auto& change : changes) {
    const std::string rtbId = needText(change, "rtbId");
    if (!change.contains("associations")) throw KeyError("associations");
    if (!change["associations"].is_array()) throw TypeError("'associations' must be a list");
    Json associations = change["associations"];
    std::optional<std::string> cloneId;
    if (change.contains("cloneRtbId") && change["cloneRtbId"].is_string()) cloneId = change["cloneRtbId"];

    // What an earlier attempt undid is not undone twice: a gone table was
    // finished, and an association the table no longer holds was moved back.
    bool gone = false;
    std::optional<std::set<std::string>> held;
    Json cloneTables = Json::array();
    if (cloneId && !Globals::dry_run) {
      try {
        const Json tables =
            ec2_client->paginate("DescribeRouteTables", {{"RouteTableIds", Json::array({*cloneId})}}, "RouteTables");
        cloneTables = tables;
        held.emplace();
        for (const auto& t : tables)
          for (const auto& a : t.value("Associations", Json::array()))
            if (a.contains("RouteTableAssociationId")) held->insert(a["RouteTableAssociationId"].get<std::string>());
        // A subnet the record lacks goes back too, or the clone could never be deleted.
        for (auto& entry : unrecordedAssociations(ec2_client, change, tables)) associations.push_back(std::move(entry));
      } catch (const std::exception& e) {
        if (isCode(e, "InvalidRouteTableID.NotFound")) {
          gone = true;
        } else {
          log().warning(std::string("  **Alert** ") + e.what());
          failed = true;
          continue;
        }
      }
    }

    // A clone deleted since (its subnets moved elsewhere by hand; the revert
    // named it before its first change) has nothing left to move back or
    // delete.
    if (gone && !associations.empty()) {
      log().info("  clone " + *cloneId + " of " + rtbId + " no longer stands: nothing to re-associate or delete");
      continue;
    }
    // The table it was made of deleted since (its subnets moved onto a copy
    // by hand): the clone's subnets have nothing to go back to, and the clone
    // that carries them stays.
    if (cloneId && !gone && !Globals::dry_run && !associations.empty()) {
      try {
        ec2_client->paginate("DescribeRouteTables", {{"RouteTableIds", Json::array({rtbId})}}, "RouteTables");
      } catch (const std::exception& e) {
        if (!isCode(e, "InvalidRouteTableID.NotFound")) throw;
        std::vector<std::string> subnets;
        for (const auto& entry : associations) subnets.push_back(needText(entry, "subnetId"));
        log().warning("  route table " + rtbId + " that clone " + *cloneId +
                      " was made of no longer stands: the clone stays, with " + listForm(subnets) + " on it");
        continue;
      }
    }
    for (const auto& entry : associations) {
      const std::string assocId = needText(entry, "assocId");
      const std::string subnetId = needText(entry, "subnetId");
      if (!entry.contains("explicit")) throw KeyError("explicit");
      if (!entry["explicit"].is_boolean()) throw TypeError("'explicit' must be a truth value");
      const bool isExplicit = entry["explicit"].get<bool>();
      const bool undone = gone || (held && !held->count(assocId));
      if (undone && !gone) {
        // Off the clone since: back where it was already (an earlier
        // attempt), or moved by hand, where it stays.
        const std::optional<std::string> now = tableOfSubnet(ec2_client, subnetId);
        if (isExplicit ? now != rtbId : (now && *now != rtbId)) {
          log().warning("  " + subnetId + " is on " + (now ? "route table " + *now : "the main route table") +
                        " now, not on clone " + *cloneId + ": left there, not re-associated to " + rtbId);
          continue;
        }
      }
      if (isExplicit) {
        log().info("  re-associate " + subnetId + " to " + rtbId + Globals::dryRunMark());
        if (undone) continue;
        if (!associate_way_book(ec2_client, rtbId, assocId, subnetId) && !Globals::dry_run) failed = true;
      } else {
        log().info("  re-associate " + subnetId + " implicitly to main " + rtbId + Globals::dryRunMark());
        if (undone) continue;
        if (!disassociate_way_book(ec2_client, assocId)) failed = true;
      }
    }

    try {
      log().info("  delete clone " + needText(change, "cloneRtbId") + Globals::dryRunMark());
      if (Globals::dry_run || gone) continue;
      // The subnets are back on the shared table, which holds the endpoint
      // routes: the clone leaves the endpoints before it goes.
      if (!way_book_clone::leave_endpoints(ec2_client, *cloneId, endpointsOf(ec2_client, cloneTables))) {
        failed = true;
        continue;
      }
      ec2_change::call(ec2_client, "DeleteRouteTable", {{"RouteTableId", *cloneId}});
    } catch (const std::exception& e) {
      if (isCode(e, "InvalidRouteTableID.NotFound")) continue;
      log().warning(std::string("  **Alert** ") + e.what());
      failed = true;
    }
  }
  if (failed) throw std::runtime_error("route table clones were not all undone; the record stays for another revert");
}

// ================================================================ memento

MementoPtr WaybookAzCloneMemento::fromDict(const Json& d) {
  if (!d.is_object()) throw TypeError("a WaybookAzCloneMemento must be a mapping");
  if (!d.contains("rtbChanges")) throw KeyError("rtbChanges");
  if (!d.contains("completed")) throw KeyError("completed");
  if (!d["rtbChanges"].is_array()) throw TypeError("'rtbChanges' must be a list");
  if (!d["completed"].is_boolean()) throw TypeError("'completed' must be a truth value");
  return std::make_shared<WaybookAzCloneMemento>(d["rtbChanges"], d["completed"].get<bool>());
}

void WaybookAzCloneMemento::restore() {
  if (!Globals::aws_client_manager) throw std::runtime_error("no AWS client holder published for the restore");
  WaybookAzCloneCmd(Globals::aws_client_manager->getEc2Client()).restore(rtbChanges);
}

void registerWaybookCloneMementos() {
  registerMementoKind(WaybookAzCloneMemento::KIND, WaybookAzCloneMemento::fromDict);
}

}  // namespace trelmark
