// The Elastic IPs of the NAT gateways a mode's revert re-creates.
#include "commands/revert_addresses.h"

#include <map>
#include <optional>
#include <set>

#include "lib/cloud_login.h"
#include "lib/exitgate.h"
#include "lib/exitgate_util.h"
#include "lib/gates.h"
#include "lib/sharedkit.h"
#include "lib/spoke.h"
#include "package/Globals.h"
#include "package/exceptions.h"
#include "package/files.h"
#include "package/history.h"
#include "package/values.h"

namespace trelmark {
namespace {

// The spoke gateway sets the undo deletes before it re-creates the NAT
// gateways (a spoke comes up on a deleted NAT gateway's address after its
// deletion is recorded), a creation left pending too.
void addSpoke(const Memento& memento, std::set<std::string>& sets) {
  if (!dynamic_cast<const HsSpokeCreateMemento*>(&memento) && !dynamic_cast<const HsSpokeCreatePendingMemento*>(&memento))
    return;
  if (const OptText name = spokeGatewayOf(memento)) sets.insert(*name);
}

// The NAT gateway of `standing` in the backup's subnet on the allocation:
// one a revert re-created there. None for "".
std::optional<Json> backIn(const Json& standing, const kept_addresses::BackedUpNat& nat,
                           const std::string& allocation) {
  if (allocation.empty()) return std::nullopt;
  for (const auto& g : standing)
    if (g.value("SubnetId", Json()) == Json(nat.subnet) && kept_addresses::onAllocation(g, allocation)) return g;
  return std::nullopt;
}

// Each released first address that no earlier revert replaced takes a new
// one from the account's Elastic IP quota: the quota must leave room for
// them all before the first change, or the undo would stop part-way, its
// spoke gateways deleted and a NAT gateway not back. Read in a dry run too.
void requireRoomForReplacements(const VpcFolderRun& run, const RevertedAddresses& out,
                                const std::vector<std::optional<Json>>& running, const aws::AwsClientPtr& ec2,
                                const kept_addresses::Undoer& undoer) {
  std::vector<std::string> inPlaceOf;
  for (size_t i = 0; i < out.nats.size(); ++i) {
    const kept_addresses::KeptAddresses& k = out.kept[i];
    if (!k.allocation.empty() || running[i] || k.released.empty()) continue;
    inPlaceOf.push_back(kept_addresses::addressText(k.released.front().ip, k.released.front().allocation) +
                        " of NAT gateway " + out.nats[i].id);
  }
  if (inPlaceOf.empty()) return;
  try {
    Common::checkEipUsage(ec2, static_cast<long long>(inPlaceOf.size()));
  } catch (const ProcessExit&) {
    // The quota's own line said what is short; the refusal names the way on.
    run.log().error("**Error** the " + undoer.who + " allocates " + std::to_string(inPlaceOf.size()) +
                    " new Elastic IP" + (inPlaceOf.size() == 1 ? "" : "s") + " in place of released ones (" +
                    joined(inPlaceOf) + ") and the account's Elastic IP quota has no room for " +
                    (inPlaceOf.size() == 1 ? "it" : "them") +
                    ": nothing was changed; release Elastic IPs the account no longer uses, or have its Elastic IP "
                    "quota raised, then " +
                    undoer.rerun);
    throw RunRefused{};
  }
}

}  // namespace

RevertedAddresses checkRevertedAddresses(const VpcFolderRun& run) {
  RevertedAddresses out;
  if (!run.holdsRecords()) return out;
  MementoHistory::init(run.folder());
  std::vector<MementoPtr> undone;
  // A record that does not rebuild is left to the undo, which names it.
  const auto add = [&](const Json& record) {
    try {
      undone.push_back(buildMemento(needText(record, "kind"), need(record, "attributes")));
    } catch (const std::exception&) {
    }
  };
  const Json pending = PendingStep(run.folder()).unrecorded();
  if (pending.is_object()) add(pending);
  auto records = MementoHistory::get_memento();
  for (Json record = records.next(); !record.is_null(); record = records.next()) add(record);

  std::set<std::string> sets;
  std::set<std::string> files;
  for (const auto& m : undone) {
    addSpoke(*m, sets);
    const auto* deletion = dynamic_cast<const ExitGateDeleteMemento*>(m.get());
    if (!deletion || exitgate_util::isVirtual(deletion->nat_gw_id)) continue;
    const std::string file = deletion->backupFile();
    // No backup: the step deleted nothing, and its undo re-creates nothing.
    if (pathExists(file) && files.insert(file).second) out.nats.push_back(kept_addresses::backedUpNat(file));
  }
  if (out.nats.empty()) return out;

  const aws::AwsClientPtr ec2 = cloud_login::currentEc2Client();
  const kept_addresses::Undoer undoer = kept_addresses::revertUndoer(run.log());
  std::map<std::string, Json> described;
  out.kept = kept_addresses::keptAddresses(out.nats, run.vpcId(), ec2, described, &undoer);
  // A NAT gateway already back in its subnet on its address (an earlier
  // revert's) is the one the undo takes.
  const Json standing = kept_addresses::natGatewaysIn(run.vpcId(), Json::array({"pending", "available"}), ec2);
  std::vector<std::optional<Json>> running;
  for (size_t i = 0; i < out.nats.size(); ++i) running.push_back(backIn(standing, out.nats[i], out.kept[i].allocation));
  // The gateways of the run's own sets, recorded or left pending by a
  // killed creation, go before the NAT gateways come back: an address AWS
  // shows on one of them is the undo's to free.
  std::vector<Json> removed;
  for (const auto& name : sets)
    for (const auto& member : setGatewaysStandingIn(name, run.vpcId())) removed.push_back(spokeGatewayDetails(member));
  const auto freed = [&](const Json& address) { return gates::undoFrees(removed, address); };
  try {
    gates::requireAddressesFree(out.nats, out.kept, described, running, freed, run.vpcId(), ec2, undoer);
  } catch (const gates::AddressRefused& e) {
    run.log().error("**Error** " + std::string(e.what()));
    throw RunRefused{};
  }
  requireRoomForReplacements(run, out, running, ec2, undoer);
  return out;
}

std::string releasedSinceRun(const VpcFolderRun& run, const RevertedAddresses& checked) {
  bool released = false;
  for (const auto& k : checked.kept) released = released || !k.released.empty();
  if (!released || Globals::dry_run) return "";
  // What stands now: the address allocated in place of a released first one
  // (found by its tag) and the NAT gateway back on it.
  const aws::AwsClientPtr ec2 = cloud_login::currentEc2Client();
  std::map<std::string, Json> described;
  std::vector<kept_addresses::KeptAddresses> now =
      kept_addresses::keptAddresses(checked.nats, run.vpcId(), ec2, described, nullptr);
  const Json standing = kept_addresses::natGatewaysIn(run.vpcId(), Json::array({"available"}), ec2);
  std::vector<kept_addresses::BackedUpNat> nats;
  std::vector<kept_addresses::KeptAddresses> kept;
  for (size_t i = 0; i < now.size(); ++i) {
    if (now[i].released.empty()) continue;
    const std::optional<Json> back = backIn(standing, checked.nats[i], now[i].allocation);
    if (!back) continue;
    now[i].gateway = needText(*back, "NatGatewayId");
    nats.push_back(checked.nats[i]);
    kept.push_back(now[i]);
  }
  const std::string text = kept_addresses::releasedAddresses(nats, kept, kept_addresses::revertUndoer(run.log()));
  return text;
}

}  // namespace trelmark
