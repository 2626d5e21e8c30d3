// What a rerun's recorded steps left and its next steps rely on, before its
// first change.
#include "commands/rerun_look.h"

#include <algorithm>
#include <map>
#include <memory>

#include "commands/exitgate_cleanup.h"
#include "commands/pending_step.h"
#include "lib/cloud_login.h"
#include "lib/direct_road.h"
#include "lib/exitgate.h"
#include "lib/exitgate_util.h"
#include "lib/gates.h"
#include "lib/gone_tables.h"
#include "lib/run_look.h"
#include "lib/spoke.h"
#include "lib/way_book.h"
#include "package/Globals.h"
#include "package/files.h"
#include "package/history.h"
#include "package/memento.h"
#include "package/record_members.h"
#include "package/values.h"

namespace trelmark {
namespace {

using what_stands::Standing;

// A spoke gateway the undo history records as created: its spoke info and
// the index of its record.
struct RecordedSpoke {
  Json info;
  std::size_t index = 0;
};

std::string infoText(const Json& info, const char* key) {
  return info.is_object() && info.contains(key) && info[key].is_string() ? info[key].get<std::string>() : "";
}

// "spoke gateway <name> (<ip> in <cidr>)".
std::string spokeText(const Json& info) {
  const std::string ip = infoText(info, "gw_public_ip"), cidr = infoText(info, "gw_subnet_cidr");
  std::string where = ip;
  if (!cidr.empty()) where += (where.empty() ? "in " : " in ") + cidr;
  return "spoke gateway " + infoText(info, "gw_name") + (where.empty() ? "" : " (" + where + ")");
}

// Another available NAT gateway in the subnet of `wanted` than the one seen
// for it: the operator's replacement. Null when none.
Json replacementIn(const Json& listing, const what_stands::NatWanted& wanted) {
  if (wanted.subnet.empty()) return nullptr;
  for (const auto& g : listing)
    if (g.value("SubnetId", "") == wanted.subnet && g.value("State", "") == "available" &&
        g.value("NatGatewayId", "") != wanted.id)
      return g;
  return nullptr;
}

std::string firstIp(const Json& g) {
  const Json addresses = g.value("NatGatewayAddresses", Json::array());
  return addresses.is_array() && !addresses.empty() ? addresses.front().value("PublicIp", "") : "";
}

// The route tables of the VPC whose routes name one of `ids`, in listing order.
std::vector<std::string> tablesRoutingTo(const std::string& vpc, const std::vector<std::string>& ids,
                                         const Json& natListing) {
  std::vector<std::string> out;
  for (const auto& r :
       what_stands::routesOnNothing(direct_road::vpcRouteTables(cloud_login::currentEc2Client(), vpc), natListing))
    if (std::find(ids.begin(), ids.end(), r.nat) != ids.end() &&
        std::find(out.begin(), out.end(), r.table) == out.end())
      out.push_back(r.table);
  return out;
}

// The allocation of the first address of NAT gateway `id` in `listing` (AWS
// lists a deleted one with it for a while); "" when not listed.
std::string allocationIn(const Json& listing, const std::string& id) {
  for (const auto& g : listing) {
    if (g.value("NatGatewayId", "") != id) continue;
    const Json addresses = g.value("NatGatewayAddresses", Json::array());
    if (addresses.is_array() && !addresses.empty() && addresses.front().value("AllocationId", Json()).is_string())
      return addresses.front()["AllocationId"].get<std::string>();
  }
  return "";
}

// Of `wanted`, the addresses ("<ip> (<allocation>)") the account no longer
// holds, or that something holds: nothing can be re-created on them.
std::vector<std::string> addressesLost(const std::vector<what_stands::AddressWanted>& wanted, const Json& natListing) {
  std::vector<std::string> out;
  const std::vector<what_stands::AddressSeen> seen = what_stands::seeAddresses(
      what_stands::addressListing(cloud_login::currentEc2Client(), wanted), natListing, wanted);
  for (size_t i = 0; i < wanted.size(); ++i)
    if ((!wanted[i].ip.empty() || !wanted[i].allocation.empty()) && (seen[i].released() || !seen[i].holder.empty()))
      out.push_back(wanted[i].ip + (wanted[i].allocation.empty() ? "" : " (" + wanted[i].allocation + ")"));
  return out;
}

// What the undo history of the run's folder records: the spoke gateways
// created, SNAT switched on, and the allocation of each address a NAT-gateway
// deletion backed up.
struct RecordedRun {
  std::vector<RecordedSpoke> spokes;
  std::vector<std::string> snat;
  std::map<std::string, std::string> allocations;  // of the NAT gateways the run deleted, by public IP
};

RecordedRun readRecordedRun(const VpcFolderRun& run) {
  if (MementoHistory::currentFolder() != run.folder()) MementoHistory::init(run.folder());
  RecordedRun out;
  auto records = MementoHistory::get_memento();
  std::size_t index = 0;
  for (Json record = records.next(); !record.is_null(); record = records.next(), ++index) {
    const std::string kind = record.value("kind", "");
    if (kind == HsSpokeCreateMemento::KIND)
      out.spokes.push_back(
          {std::static_pointer_cast<HsSpokeCreateMemento>(buildMemento(kind, need(record, "attributes")))->spoke_info,
           index});
    else if (kind == SnatEnableMemento::KIND)
      out.snat.push_back(
          std::static_pointer_cast<SnatEnableMemento>(buildMemento(kind, need(record, "attributes")))->spoke_gw_name);
    else if (kind == ExitGateDeleteMemento::KIND || kind == ExitGateDeleteV2Memento::KIND) {
      const auto [ip, allocation] = std::static_pointer_cast<ExitGateDeleteMemento>(
                                        buildMemento(kind, need(record, "attributes")))->backedUpAddress();
      if (!ip.empty()) out.allocations[ip] = allocation;
    }
  }
  return out;
}

// The line for a primary spoke gateway that does not carry where the next
// steps of the rerun delete NAT gateways: what it stands on, and the way on.
std::string primaryNotCarryingText(const VpcFolderRun& run, const what_stands::SpokeSeen& seen) {
  return what_stands::notCarryingText(seen) + ": the primary spoke gateway this run deployed in " + run.vpcId() +
         " is to carry the egress of the NAT gateways the rerun deletes next, so the rerun changes nothing" +
         "; revert the run: " + Globals::trelmarkCommand(" --revert") +
         " (it brings each NAT gateway the run deleted back, on a new Elastic IP in place of a released one, and "
         "names it)" +
         (seen.address == what_stands::AddressOn::HeldByOther ? " once that address is freed" : "") +
         ", then run it again: " + Globals::trelmarkCommand("");
}

// A run with no step of its own recorded yet is a first run: its lines say
// "run", and name no revert (it would undo nothing).
bool isRerun(const VpcFolderRun& run) {
  return MementoHistory::sizeIn(run.folder()) > 0 || PendingStep(run.folder()).named();
}

[[noreturn]] void refuse(const VpcFolderRun& run, const std::string& why) {
  run.log().error("**Error** " + why);
  throw RunRefused{};
}

// Whether the spoke-gateway creation left pending in the run's folder stands
// on `ip`: the rerun takes that gateway for its own.
bool leftPendingOn(const VpcFolderRun& run, const std::string& ip) {
  const Json step = PendingStep(run.folder()).unrecorded();
  if (!step.is_object() || step.value("kind", "") != HsSpokeCreatePendingMemento::KIND) return false;
  const auto pending = std::static_pointer_cast<HsSpokeCreatePendingMemento>(
      buildMemento(HsSpokeCreatePendingMemento::KIND, need(step, "attributes")));
  return pending->eip == ip && pending->leftGateway().value("gw_public_ip", Json()) == Json(ip);
}

// The Elastic IPs the next steps deploy on, each as it stands: one the
// account no longer holds, or one held by anything but the NAT gateway the
// rerun deletes before, is named; then the refusal with the way on. A spoke
// gateway deployed there would rest the egress on an address that is not the
// account's, or fail part-way. A run with no step of its own recorded yet is
// a first run, and its lines say so.
void refuseAddresses(const VpcFolderRun& run, const std::vector<AddressRelied>& relied, const Json& natListing,
                     const std::string& again, const std::string& revert) {
  if (relied.empty()) return;
  std::vector<what_stands::AddressWanted> wanted;
  for (const auto& r : relied) wanted.push_back({r.ip, r.allocation});
  const std::vector<what_stands::AddressSeen> seen = what_stands::seeAddresses(
      what_stands::addressListing(cloud_login::currentEc2Client(), wanted), natListing, wanted);
  const bool rerun = isRerun(run);
  const std::string word = rerun ? "rerun" : "run";
  bool released = false, held = false;
  std::string notHeldKeyOf, notHeldKey;  // a configuration's address the account does not hold
  for (size_t i = 0; i < relied.size(); ++i) {
    const std::string line =
        "**Error** Elastic IP " + relied[i].ip + ", on which the " + word + " deploys " + relied[i].use;
    if (seen[i].released() && !relied[i].key.empty()) {
      run.log().error(line + ", is not one this account holds: it came from " + relied[i].key + " of " +
                      relied[i].keyOf + ", whose record places a spoke gateway on it");
      notHeldKeyOf = relied[i].keyOf;
      notHeldKey = relied[i].key;
      continue;
    }
    if (seen[i].released()) {
      run.log().error(line + ", was released since the run: the account no longer holds it");
      released = true;
      continue;
    }
    if (seen[i].holder.empty()) continue;
    if (!seen[i].nat.empty() && !relied[i].natSubnet.empty() && seen[i].natSubnet == relied[i].natSubnet) continue;
    if (seen[i].nat.empty() && leftPendingOn(run, relied[i].ip)) continue;
    run.log().error(line + ", is held by " + seen[i].holder + ", which the " + word + " does not take down");
    held = true;
  }
  // The record that places it is made again: the mode that wrote it reverts
  // only once no step of a mode run on it is left.
  if (!notHeldKeyOf.empty())
    refuse(run, "the " + word + " changes nothing: " + (rerun ? revert + ", then r" : "r") + "evert " + notHeldKeyOf +
                    ": " + Globals::trelmarkCommandOf(notHeldKeyOf, " --revert") + ", put in its " + notHeldKey +
                    " Elastic IPs that the account holds and nothing holds, run it "
                    "again: " +
                    Globals::trelmarkCommandOf(notHeldKeyOf, "") + (held ? ", free each Elastic IP held" : "") +
                    ", then run this mode again: " + Globals::trelmarkCommand(""));
  if (released)
    refuse(run, "the " + word + " changes nothing: " + revert +
                    " (it brings each NAT gateway the run deleted back on a new Elastic IP in place of a released "
                    "one, and names it)" +
                    (held ? " once each Elastic IP held is freed" : "") + ", " + again);
  if (held)
    refuse(run, "the " + word + " changes nothing: free each Elastic IP held, then run again: " +
                    Globals::trelmarkCommand("") + (rerun ? "; or " + revert : ""));
}

}  // namespace

bool lookBeforeResume(const VpcFolderRun& run, const std::vector<NatRelied>& nats,
                      const std::vector<AddressRelied>& addresses, DeployAgainOn againOn,
                      const std::function<Json(const Json& spokeInfo, std::size_t index)>& deployAgain) {
  const RecordedRun recorded = readRecordedRun(run);
  std::vector<RecordedSpoke> spokes = recorded.spokes;
  const std::vector<std::string>& snat = recorded.snat;
  const std::map<std::string, std::string>& allocations = recorded.allocations;
  const std::string primary = run.ca().text("spoke_gw_name");
  const std::string again = "then run it again: " + Globals::trelmarkCommand("");
  const std::string revert = "revert the run: " + Globals::trelmarkCommand(" --revert");

  std::vector<what_stands::SpokeWanted> wanted;
  // A record without a name names no gateway to look for (its undo skips it).
  spokes.erase(std::remove_if(spokes.begin(), spokes.end(),
                              [](const RecordedSpoke& s) { return infoText(s.info, "gw_name").empty(); }),
               spokes.end());
  // Where the rerun deletes a NAT gateway, the primary is to carry its
  // tables' egress: the address it stands on is read from AWS, by the
  // allocation of the NAT gateway whose address it took.
  const bool deletes = std::any_of(nats.begin(), nats.end(), [](const NatRelied& n) { return n.deleted; });
  for (const auto& s : spokes) {
    const std::string name = infoText(s.info, "gw_name");
    const auto allocation = allocations.find(infoText(s.info, "gw_public_ip"));
    wanted.push_back({name, std::find(snat.begin(), snat.end(), name) != snat.end(), deletes && name == primary,
                      allocation == allocations.end() ? "" : allocation->second});
  }
  Json listing;
  if (!nats.empty()) listing = what_stands::natListing(cloud_login::currentEc2Client(), run.vpcId());
  const std::vector<what_stands::SpokeSeen> seen =
      what_stands::seeSpokes(wanted, run.vpcId(), deletes ? cloud_login::currentEc2Client() : nullptr, listing);
  for (size_t i = 0; i < spokes.size(); ++i) {
    if (wanted[i].name != primary) continue;
    if (seen[i].state == Standing::Gone)
      refuse(run, spokeText(spokes[i].info) + ", the primary spoke gateway this run deployed in " + run.vpcId() +
                      ", no longer stands, so the rerun changes nothing: its next steps rely on it to carry the "
                      "egress; " +
                      // After a clean-up of the run its revert may be refused.
                      (cleanupRecordedIn(run.folder(), run.modeId())
                           ? primarySpokeGoneWayOn(run, cloud_login::currentEc2Client())
                           : revert + " (it skips what is gone), " + again));
    // SNAT off is switched on again below: its address alone decides here.
    if (!gates::onItsAddress(seen[i])) refuse(run, primaryNotCarryingText(run, seen[i]));
  }

  std::vector<AddressRelied> relied = addresses;
  if (againOn == DeployAgainOn::RecordedAddress)
    for (size_t i = 0; i < spokes.size(); ++i)
      if (wanted[i].name != primary && seen[i].state == Standing::Gone &&
          !infoText(spokes[i].info, "gw_public_ip").empty())
        relied.push_back(
            {infoText(spokes[i].info, "gw_public_ip"), "the HA spoke gateway " + wanted[i].name + " again", ""});

  bool waited = false;
  if (listing.is_null() && !relied.empty()) listing = what_stands::natListing(cloud_login::currentEc2Client(), run.vpcId());
  if (!nats.empty()) {
    const aws::AwsClientPtr ec2 = cloud_login::currentEc2Client();
    std::vector<what_stands::NatWanted> natsWanted;
    for (const auto& n : nats) natsWanted.push_back(n.wanted);
    std::vector<what_stands::NatSeen> natsSeen = what_stands::seeNats(listing, natsWanted);
    waited = std::any_of(natsSeen.begin(), natsSeen.end(),
                                    [](const what_stands::NatSeen& s) { return s.state == Standing::Pending; });
    natsSeen = what_stands::awaitPending(ec2, run.vpcId(), natsWanted, natsSeen, &listing);
    std::vector<std::string> gone, replaced;
    std::vector<what_stands::AddressWanted> goneAddresses;
    for (size_t i = 0; i < nats.size(); ++i) {
      // A dry run's look answers a pending one as the real run takes it once it is available.
      if (natsSeen[i].state == Standing::Stands) continue;
      std::string line = "**Error** " + what_stands::natText(nats[i].wanted) + nats[i].use + ", " +
                         what_stands::whyNot(natsSeen[i]);
      const Json other = replacementIn(listing, nats[i].wanted);
      if (other.is_object()) {
        line += "; NAT gateway " + other.value("NatGatewayId", "") + " (" + firstIp(other) +
                ") stands in its subnet now";
        replaced.push_back(nats[i].wanted.id);
      } else {
        gone.push_back(nats[i].wanted.id);
        goneAddresses.push_back({nats[i].wanted.ip, allocationIn(listing, nats[i].wanted.id)});
        if (natsSeen[i].state == Standing::Failed && natsSeen[i].inPlace()) gone.push_back(natsSeen[i].id);
      }
      run.log().error(line);
    }
    if (!gone.empty() || !replaced.empty()) {
      const bool rerun = isRerun(run);
      const std::string word = rerun ? "rerun" : "run";
      const std::string wayOn = rerun ? revert + ", " + again : "run it again: " + Globals::trelmarkCommand("");
      if (!replaced.empty() && gone.empty())
        refuse(run,
               "the " + word + " changes nothing: " + wayOn + " (a new run takes the NAT gateways that stand then)");
      const std::vector<std::string> tables = tablesRoutingTo(run.vpcId(), gone, listing);
      const std::string routes = tables.empty() ? "" : " with the routes of " + joined(tables) + " that use it on it";
      // On its address only while the account holds that allocation, free.
      const std::vector<std::string> lost = addressesLost(goneAddresses, listing);
      if (!lost.empty())
        refuse(run, "the " + word + " changes nothing, and no NAT gateway can be re-created on " + joined(lost) +
                        ", which the account no longer holds free: put a NAT gateway in each subnet on an address the "
                        "account holds" +
                        routes + ", then " + wayOn + " (a new run takes the NAT gateways that stand then)");
      refuse(run, "the " + word + " changes nothing: re-create each in its subnet on its address" + routes + " (the " +
                      word + " takes one that stands there), then run again: " + Globals::trelmarkCommand("") +
                      (rerun ? "; or " + revert : ""));
    }
  }
  // An address is the account's by its allocation: the one the run's backup
  // names, where the run deleted the NAT gateway that stood on it.
  for (auto& r : relied)
    if (r.allocation.empty() && allocations.count(r.ip)) r.allocation = allocations.at(r.ip);
  refuseAddresses(run, relied, listing, again, revert);

  for (size_t i = 0; i < spokes.size(); ++i) {
    if (wanted[i].name == primary || seen[i].state != Standing::Gone) continue;
    const std::string text = spokeText(spokes[i].info);
    run.log().info("- The HA " + text + " that this run deployed no longer stands: deploy it again as recorded");
    Json info;
    try {
      info = deployAgain(spokes[i].info, spokes[i].index);
    } catch (const std::exception&) {
      run.log().error("**Error** the HA " + text + " that this run deployed no longer stands, and was not deployed "
                      "again: rerun to try again, or " + revert);
      throw;
    }
    run.clauseAtEnd("; deployed again: the HA " + text + ", gone since the run, as " + spokeText(info));
  }
  for (size_t i = 0; i < spokes.size(); ++i) {
    if (!wanted[i].snat || seen[i].state != Standing::Stands || seen[i].snatOn) continue;
    run.log().info("- SNAT is off on spoke gateway " + wanted[i].name +
                   ", which this run switched it on for: switch it on again");
    SnatCmd(wanted[i].name).enable();
    run.clauseAtEnd("; SNAT switched on again on spoke gateway " + wanted[i].name + ", switched off since the run");
  }
  return waited;
}

void nameGoneTablesOfRerun(const VpcFolderRun& run, const aws::AwsClientPtr& ec2, const std::vector<Json>& backedUp) {
  if (backedUp.empty()) return;
  for (const auto& t : gone_tables::gone(backedUp, direct_road::vpcRouteTables(ec2, run.vpcId()))) {
    run.log().warning("  route table " + t.id + " (" + t.name + ") that the run backed up no longer stands in " +
                      run.vpcId() + ": the rerun moves none of its routes" +
                      (t.nowOn.empty() ? "" : "; its subnets are now on " + joined(t.nowOn)));
    run.clauseAtEnd("; route table " + t.id + " (" + t.name + ") skipped: it no longer stands, none of its routes moved");
  }
}

TakeOver takeOverByRecord(const Json& records, const what_stands::NatWanted& deleted, TakeOver unnamed) {
  for (size_t i = 0; i < records.size(); ++i) {
    const Json& r = records[i];
    if (r.value("nat_gw_id", Json()) == Json(deleted.id) ||
        (r.value("subnet_id", Json()) == Json(deleted.subnet) && r.value("eip", Json()) == Json(deleted.ip)))
      return Globals::cmdcnt < 0 || static_cast<long long>(i) < Globals::cmdcnt ? TakeOver::Reached
                                                                                : TakeOver::NotReached;
  }
  return unnamed;
}

std::string takeOverStoppedRevert(const VpcFolderRun& run, const aws::AwsClientPtr& ec2,
                                  const std::function<TakeOver(const what_stands::NatWanted& deleted)>& takes) {
  if (MementoHistory::isEmpty()) return "";
  what_stands::NatWanted deleted;
  // Stopped while it moved the routes back onto the gateway it had
  // re-created: the move's record is the newest, the deletion's undone.
  bool movedBack = false;
  try {
    const MementoPtr newest = MementoHistory::read_last();
    if (const auto last = std::dynamic_pointer_cast<ExitGateDeleteMemento>(newest)) {
      if (exitgate_util::isVirtual(last->nat_gw_id) || !pathExists(last->backupFile())) return "";
      const Json place = last->subject();
      deleted = {last->nat_gw_id, needText(place, "subnet_id"), needText(place, "eip")};
    } else if (const auto moved = std::dynamic_pointer_cast<ExitGateTrafficMemento>(newest)) {
      if (!moved->eip || exitgate_util::isVirtual(moved->nat_gw_id)) return "";
      deleted = {moved->nat_gw_id, moved->subnet_id, *moved->eip};
      movedBack = true;
    } else {
      return "";
    }
  } catch (const std::exception&) {
    return "";  // a record or backup that does not read is the steps' to name
  }
  const TakeOver take = takes(deleted);
  if (take == TakeOver::NotTheRuns) return "";
  const what_stands::NatSeen seen = what_stands::seeNats(what_stands::natListing(ec2, run.vpcId()), {deleted}).front();
  if (!seen.inPlace() || (seen.state != what_stands::Standing::Stands && seen.state != what_stands::Standing::Pending))
    return "";
  const what_stands::NatWanted now{seen.id, deleted.subnet, deleted.ip};
  const std::string why =
      movedBack ? " (re-created since, by an undo stopped while it moved routes back onto it, or by hand)"
                : " (re-created since, by a --revert stopped before it recorded it, or by hand)";
  if (take == TakeOver::NotReached) {
    const std::string ways =
        "the run takes it as the one it deletes once its steps reach it: " + Globals::trelmarkCommand("") +
        ", or the revert goes on with it: " + Globals::trelmarkCommand(" --revert");
    run.log().info("- " + what_stands::natText(now) + " stands where the run deleted " + deleted.id + why +
                   ", and this run's steps stop before its record: " + ways);
    return "; " + what_stands::natText(now) + ", re-created where the run had deleted " + deleted.id +
           ", stands, and this run's steps stopped before its record: " + ways;
  }
  run.log().info("- " + what_stands::natText(now) + " stands where the run deleted " + deleted.id + why +
                 (movedBack ? ": the run moves its routes off again and takes it as the one it deletes"
                            : ": the run takes it as the one it deletes"));
  MementoHistory::removeLast();
  run.recordTakenBack();
  return "; " + what_stands::natText(now) + ", re-created where the run had deleted " + deleted.id +
         ", was taken as the run's to delete";
}

}  // namespace trelmark
