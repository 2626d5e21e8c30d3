// The backups a revert re-creates NAT gateways from.
#include "commands/revert_backups.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "lib/cloud_login.h"
#include "lib/exitgate.h"
#include "lib/exitgate_util.h"
#include "lib/what_stands.h"
#include "package/Globals.h"
#include "package/files.h"
#include "package/history.h"
#include "package/values.h"

namespace trelmark {
namespace {

// A deletion record whose backup is missing: its record (raw), where it is
// kept (an undo record's index; none for the pending step) and its memento.
struct Unbacked {
  Json record;
  std::optional<std::size_t> index;
  std::shared_ptr<ExitGateDeleteMemento> deletion;
};

// A backup lost, made again: where its NAT gateway stood, the folder it goes
// to, the description it holds.
struct LostBackup {
  what_stands::NatWanted place;
  std::string natFolder;
  Json description;
};

std::shared_ptr<ExitGateDeleteMemento> deletionOf(const Json& record) {
  try {
    return std::dynamic_pointer_cast<ExitGateDeleteMemento>(
        buildMemento(needText(record, "kind"), need(record, "attributes")));
  } catch (const std::exception&) {
    return nullptr;  // a record that does not rebuild is left to the undo, which names it
  }
}

// The discovery record of the NAT gateway `id`, with its subnet and address.
Json discoveryRecordOf(const Json& records, const std::string& id) {
  for (const auto& r : records)
    if (r.value("nat_gw_id", Json()) == Json(id) && r.value("subnet_id", Json()).is_string() &&
        r.value("eip", Json()).is_string())
      return r;
  return nullptr;
}

std::string folderOf(const std::string& file) { return file.substr(0, file.rfind('/')); }

}  // namespace

void requireDeletionBackups(const VpcFolderRun& run) {
  if (!run.holdsRecords()) return;
  MementoHistory::init(run.folder());
  const PendingStep pending(run.folder());
  std::vector<Unbacked> missing;
  const auto add = [&](const Json& record, std::optional<std::size_t> index) {
    auto deletion = deletionOf(record);
    if (deletion && !exitgate_util::isVirtual(deletion->nat_gw_id) && !pathExists(deletion->backupFile()))
      missing.push_back({record, index, deletion});
  };
  auto records = MementoHistory::get_memento();
  std::size_t index = 0;
  for (Json record = records.next(); !record.is_null(); record = records.next()) add(record, index++);
  const Json left = pending.unrecorded();
  if (left.is_object()) add(left, std::nullopt);
  if (missing.empty()) return;

  run.openCommandHistory();
  const Json discovered = CommandHistory::is_command_i_done(0) ? CommandHistory::get_discovered_exitgates() : Json::array();
  const aws::AwsClientPtr ec2 = cloud_login::currentEc2Client();
  const Json listing = what_stands::natListing(ec2, run.vpcId());
  std::vector<std::string> refusals;
  // Put right, and backups made again, once nothing refuses the revert.
  std::vector<std::pair<const Unbacked*, MementoPtr>> renamed;
  std::vector<LostBackup> made;
  for (const auto& m : missing) {
    const std::string& id = m.deletion->nat_gw_id;
    const std::string file = m.deletion->backupFile(), natFolder = folderOf(file);
    const Json record = discoveryRecordOf(discovered, id);
    if (record.is_null()) {
      if (m.index)
        refusals.push_back("NAT gateway " + id + ", which the run deleted, has no backup (" + file +
                           ") and no discovery record says where it stood, so the revert changes nothing: put its "
                           "backup back there (from another copy of the folder), then revert: " +
                           Globals::trelmarkCommand(" --revert"));
      continue;
    }
    const what_stands::NatWanted place = what_stands::wantedOf(record);
    const std::string deleted = deletedInPlace(natFolder, id, place.subnet, place.ip, listing);
    if (deleted != id) {
      run.log().info("- " + what_stands::natText(place) + " was replaced in place by NAT gateway " + deleted +
                     " before the run deleted it: the record of that deletion names " + deleted +
                     " now, whose backup the revert re-creates it from" + Globals::dryRunMark());
      Json attributes = need(m.record, "attributes");
      attributes["nat_gw_id"] = deleted;
      renamed.push_back({&m, buildMemento(needText(m.record, "kind"), attributes)});
      continue;
    }
    if (!m.index) continue;  // the pending step deleted nothing before its backup
    // Its backup lost: made again, as the step makes it, from AWS's
    // description while AWS lists the gateway, else from its discovery record.
    bool released = false;
    const Json description = goneExitgateDescription(ec2, run.vpcId(), listing, record, released);
    if (description.is_null()) {
      refusals.push_back(what_stands::natText(place) + ", which the run deleted, has no backup in " + natFolder +
                         ", and its Elastic IP " + place.ip +
                         " is no longer allocated, so the revert changes nothing: put its backup back as " + file +
                         " (from another copy of the folder), then revert: " + Globals::trelmarkCommand(" --revert"));
      continue;
    }
    made.push_back({place, natFolder, description});
  }
  run.openCommandHistory();
  if (!refusals.empty()) {
    run.log().error("**Error** " + joined(refusals, "; "));
    throw RunRefused{};
  }
  for (const auto& [place, natFolder, description] : made) {
    run.log().info("- " + what_stands::natText(place) +
                   ", which the run deleted, has no backup: the revert makes one and re-creates it in " + place.subnet +
                   " on " + place.ip + Globals::dryRunMark());
    exitgate::backup_exitgate(description, natFolder);
  }
  if (Globals::dry_run) return;
  MementoHistory::init(run.folder());
  for (const auto& [m, named] : renamed) {
    if (m->index)
      MementoHistory::replaceAt(*m->index, named);
    else
      pending.begin(named);
  }
  run.openCommandHistory();
}

}  // namespace trelmark
