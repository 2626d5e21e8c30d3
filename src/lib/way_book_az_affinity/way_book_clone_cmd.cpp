// The per-zone clone command and its memento.
#include <set>
#include <stdexcept>

#include "lib/cloud_login.h"
#include "lib/sharedkit.h"
#include "lib/way_book_az_affinity/way_book_clone.h"
#include "package/Globals.h"
#include "package/exceptions.h"
#include "package/history.h"
#include "package/logging.h"

namespace trelmark {

namespace {

logging::Logger& log() { return logging::getLogger("trelmark.lib.way_book_az_affinity.way_book_clone"); }

// A required text member of a change record or association entry.
std::string text(const Json& d, const char* key) {
  if (!d.is_object() || !d.contains(key)) throw KeyError(key);
  if (!d[key].is_string()) throw TypeError(std::string("'") + key + "' must be a text");
  return d[key].get<std::string>();
}

bool isCode(const std::exception& e, const char* code) {
  auto* error = dynamic_cast<const aws::AwsError*>(&e);
  return error && error->code() == code;
}

const char* kBanner = "WaybookAzCloneCmd";

}  // namespace

// ================================================================ command

std::shared_ptr<WaybookAzCloneMemento> WaybookAzCloneCmd::_saveMemento(bool completed) const {
  return std::make_shared<WaybookAzCloneMemento>(rtbChanges, completed);
}

void WaybookAzCloneCmd::record(bool completed) {
  auto memento = _saveMemento(completed);
  if (recorded_) {
    MementoHistory::replaceLast(memento);
  } else {
    MementoHistory::append(memento);
    recorded_ = true;
  }
}

void WaybookAzCloneCmd::restore(const Json& changes) {
  using namespace way_book_clone;
  Common::logOperation(kBanner);
  if (!changes.is_array()) throw TypeError("rtbChanges must be a list");
  bool failed = false;
  for (const auto& change : changes) {
    const std::string rtbId = text(change, "rtbId");
    if (!change.contains("associations")) throw KeyError("associations");
    const Json& associations = change["associations"];
    if (!associations.is_array()) throw TypeError("'associations' must be a list");
    std::optional<std::string> cloneId;
    if (change.contains("cloneRtbId") && change["cloneRtbId"].is_string()) cloneId = change["cloneRtbId"];

    // What an earlier attempt undid is not undone twice: a gone table was
    // finished, and an association the table no longer holds was moved back.
    bool gone = false;
    std::optional<std::set<std::string>> held;
    if (cloneId && !Globals::dry_run) {
      try {
        Json reply = ec2_client->call("DescribeRouteTables", {{"RouteTableIds", Json::array({*cloneId})}});
        held.emplace();
        for (const auto& t : reply.value("RouteTables", Json::array()))
          for (const auto& a : t.value("Associations", Json::array()))
            if (a.contains("RouteTableAssociationId")) held->insert(a["RouteTableAssociationId"].get<std::string>());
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

    for (const auto& entry : associations) {
      const std::string assocId = text(entry, "assocId");
      const std::string subnetId = text(entry, "subnetId");
      if (!entry.contains("explicit")) throw KeyError("explicit");
      if (!entry["explicit"].is_boolean()) throw TypeError("'explicit' must be a truth value");
      const bool isExplicit = entry["explicit"].get<bool>();
      const bool undone = gone || (held && !held->count(assocId));
      if (isExplicit) {
        log().info("  re-associate " + subnetId + " to " + rtbId);
        if (undone) continue;
        if (!associate_way_book(ec2_client, rtbId, assocId, subnetId) && !Globals::dry_run) failed = true;
      } else {
        log().info("  re-associate " + subnetId + " implicitly to main " + rtbId);
        if (undone) continue;
        if (!disassociate_way_book(ec2_client, assocId)) failed = true;
      }
    }

    try {
      log().info("  delete clone " + text(change, "cloneRtbId"));
      if (Globals::dry_run || gone) continue;
      ec2_client->call("DeleteRouteTable", {{"RouteTableId", *cloneId}});
    } catch (const std::exception& e) {
      if (isCode(e, "InvalidRouteTableID.NotFound")) continue;
      log().warning(std::string("  **Alert** ") + e.what());
      failed = true;
    }
  }
  if (failed)
    throw std::runtime_error("route table clones were not all undone; the record stays for another revert");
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

void registerWaybookCloneMementos() { registerMementoKind("WaybookAzCloneMemento", WaybookAzCloneMemento::fromDict); }

}  // namespace trelmark
