#include "commands/delete_exitgates_release_eips_multiple_account.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "commands/delete_exitgates_release_eips.h"
#include "commands/mode_steps.h"
#include "commands/vpc_start.h"
#include "core/SettingsBridgeVpcMigration.h"
#include "core/config_access.h"
#include "lib/sharedkit.h"
#include "package/Globals.h"
#include "package/exceptions.h"
#include "package/interrupt.h"
#include "package/logging.h"
#include "package/values.h"

namespace trelmark::delete_exitgates_release_eips_multiple_account {
namespace {

using config_access::kindName;
using config_access::requireKey;

const char* const kModule = "trelmark.commands.delete_exitgates_release_eips_multiple_account";

logging::Logger& log() { return logging::getLogger(kModule); }

const Json& listAt(const Json& mapping, const std::string& key) {
  const Json& list = requireKey(mapping, key);
  if (!list.is_array()) throw TypeError(key + ": expected a list, got " + kindName(list));
  return list;
}

// The positions in a region's `vpcs` that the walk visits: a VPC listed more
// than once is visited once, at its first entry.
std::vector<int> vpcPositions(const Json& region) {
  const Json& vpcs = listAt(region, "vpcs");
  std::vector<int> positions;
  std::vector<Json> seen;
  for (size_t v = 0; v < vpcs.size(); ++v) {
    const Json& id = requireKey(vpcs[v], "vpc_id");
    if (std::find(seen.begin(), seen.end(), id) != seen.end()) continue;
    seen.push_back(id);
    positions.push_back(static_cast<int>(v));
  }
  return positions;
}

// What the walk meets, in walk order: an account entry before its regions, a
// region entry before its VPCs, each VPC by its positions.
struct WalkVisitor {
  std::function<void(const Json&entry)> account, region;
  std::function<void(int aindex, int rindex, int vindex)> vpc;
};

// A VPC as --vpcs selects it: "<account>:<vpc>".
std::string selectorAt(const Json& accounts_data, int a, int r, int v) {
  const Json& account = accounts_data["account_info"][static_cast<size_t>(a)];
  const Json& vpc = account["regions"][static_cast<size_t>(r)]["vpcs"][static_cast<size_t>(v)];
  return textForm(account["account_id"]) + ":" + textForm(vpc["vpc_id"]);
}

// A VPC the configuration lists more than once (an account listed twice,
// say) is met once, at its first entry.
void visit(const Json& accounts_data, const WalkVisitor& visitor) {
  const Json& accounts = listAt(accounts_data, "account_info");
  std::vector<std::string> met;
  for (size_t a = 0; a < accounts.size(); ++a) {
    if (visitor.account) visitor.account(accounts[a]);
    const Json& regions = listAt(accounts[a], "regions");
    for (size_t r = 0; r < regions.size(); ++r) {
      if (visitor.region) visitor.region(regions[r]);
      for (int v : vpcPositions(regions[r])) {
        const std::string selector = selectorAt(accounts_data, static_cast<int>(a), static_cast<int>(r), v);
        if (std::find(met.begin(), met.end(), selector) != met.end()) continue;
        met.push_back(selector);
        visitor.vpc(static_cast<int>(a), static_cast<int>(r), v);
      }
    }
  }
}

// How one VPC of the walk ended, short of a stop.
enum class VpcEnd {
  Done,
  PassedOver,  // EC2 does not know it in its account and region
  AtCount,     // its steps stopped at the command count (--cmdcnt)
};

// How the VPCs of one walk went, for its last line.
struct WalkTally {
  // What the walk did to a VPC: "done", "cleared" (a clear-out of the S3
  // copies before the operation), "downloaded".
  std::string did = "done";
  std::size_t done = 0;
  std::vector<std::string> passedOver, failed;
  // Those stopped at the command count (as --vpcs selects them): counted
  // among the done, and named with the one command that goes on with them.
  std::vector<std::string> atCount;

  static std::string ids(const std::vector<std::string>& list) {
    return list.empty() ? "" : " (" + joined(list) + ")";
  }
  // A dry run's VPCs are previewed, never done.
  std::string line(bool stopped) const {
    const bool dry = Globals::dry_run;
    const std::string counted =
        atCount.empty() ? "" : " (" + std::to_string(atCount.size()) + " stopped at the command count)";
    return std::string(dry ? "dry run " : "") + (stopped ? "walk failed: " : "walk done: ") + std::to_string(done) +
           (done == 1 ? " VPC " : " VPCs ") + (dry ? "previewed" : did) + counted + ", " +
           std::to_string(passedOver.size()) + " passed over" + ids(passedOver) + ", " + std::to_string(failed.size()) +
           " failed" + ids(failed) + (dry ? "; nothing recorded, nothing sent" : "");
  }
};

// The VPCs stopped at the command count and the one command that goes on
// with them all; "" when none stopped so.
std::string atCountClause(const WalkTally& tally, const std::optional<std::string>& options) {
  if (tally.atCount.empty() || !options) return "";
  return "; stopped at the command count (--cmdcnt " + std::to_string(Globals::cmdcnt) + "): " + joined(tally.atCount) +
         "; rerun " +
         Globals::trelmarkCommandOn(*options + (Globals::dry_run ? " --dry_run" : ""), joined(tally.atCount, ",")) +
         " to go on with " + (tally.atCount.size() == 1 ? "it" : "them");
}

// Where a VPC stopped a walk that names its way on (`options` of the command): the VPCs
// after it, not reached, as --vpcs selects them ("<account>:<vpc>"), and the
// command that takes them alone.
std::string notReached(const std::vector<std::string>& selectors, std::size_t reached,
                       const std::optional<std::string>& options) {
  if (!options || reached + 1 >= selectors.size()) return "";
  const std::vector<std::string> rest(selectors.begin() + static_cast<std::ptrdiff_t>(reached) + 1, selectors.end());
  return "; not reached: " + joined(rest) + "; " +
         Globals::trelmarkCommandOn(*options + (Globals::dry_run ? " --dry_run" : ""), joined(rest, ",")) +
         " takes them alone";
}

// The way on of the VPC that stopped a walk naming its way on (`options` of
// the command), as it stopped: its rerun alone, as --vpcs selects it, after
// what its lines name to mend; none for a VPC no command takes on (the VPCs
// not reached go on without it).
std::string goesOnWith(const std::vector<std::string>& selectors, std::size_t reached,
                       const std::optional<std::string>& options, ProcessExit::WayOn way) {
  if (!options || reached >= selectors.size()) return "";
  const std::string& vpc = selectors[reached];
  if (way == ProcessExit::WayOn::LeftOut) return "; " + vpc + " cannot go on (its lines above say why): leave it out";
  return "; " +
         std::string(way == ProcessExit::WayOn::Mend ? "mend what the lines of " + vpc + " above name, then " : "") +
         "rerun " + Globals::trelmarkCommandOn(*options + (Globals::dry_run ? " --dry_run" : ""), vpc) +
         " to go on with it";
}

// While a walk is on one VPC (`selectors` from `at`): the ways on its lines
// name take it alone, and a stop there names the walk's rerun for the rest.
class OnVpc {
 public:
  OnVpc(const std::vector<std::string>& selectors, std::size_t at) {
    Globals::walk_vpc = selectors.at(at);
    Globals::walk_rest = joined(std::vector<std::string>(selectors.begin() + static_cast<std::ptrdiff_t>(at) + 1,
                                                         selectors.end()),
                                ",");
  }
  ~OnVpc() {
    Globals::walk_vpc.clear();
    Globals::walk_rest.clear();
  }
  OnVpc(const OnVpc&) = delete;
  OnVpc& operator=(const OnVpc&) = delete;
};

// The last line of a walk a VPC stopped (an interrupted walk ends with the
// "interrupted" line instead).
void sayStopped(const WalkTally& tally, ProcessExit::WayOn way, const std::vector<std::string>& selectors,
                std::size_t reached, const std::optional<std::string>& wayOn) {
  if (interrupt::received()) return;
  log().info(tally.line(true) + atCountClause(tally, wayOn) +
             (tally.failed.empty() ? "" : goesOnWith(selectors, reached, wayOn, way)) +
             notReached(selectors, reached, wayOn));
}

// `perVpc` says how each VPC ended. The walk ends with one
// line counting its VPCs, also when a VPC stops it; `wayOn`, when given,
// holds the options of the command that takes the VPCs a stop left unreached.
// `refill`, when given, runs before the line of a walk a VPC stopped: the
// copies a clear-out emptied hold their folders again by then.
void walk(const Json& accounts_data, const std::function<VpcEnd(const Json& config)>& perVpc,
          const std::optional<std::string>& wayOn = std::nullopt, const char* did = "done",
          const std::function<void()>& refill = nullptr) {
  Json options = Json::object();
  Common::readGlobalConfigOption(accounts_data, options);
  // Every VPC's settings are derived before the first banner, so that an
  // incomplete entry or a VPC id unfit for a folder name stops the run before
  // any VPC has changed.
  std::vector<std::string> selectors;
  visit(accounts_data, {nullptr, nullptr, [&](int a, int r, int v) {
                          SettingsBridge(SettingsBridgeMultipleVpcMigration(accounts_data, a, r, v).getConfig());
                          selectors.push_back(selectorAt(accounts_data, a, r, v));
                        }});
  WalkTally tally;
  tally.did = did;
  std::size_t reached = 0;
  ProcessExit::WayOn way = ProcessExit::WayOn::Rerun;
  try {
    visit(accounts_data, {[&](const Json& account) {
                            Common::logAccountHeader(account);
                            Json accountOptions = options;
                            Common::readAccountOption(account, accountOptions);
                          },
                          [](const Json& region) { Common::logRegionHeader(region); },
                          [&](int a, int r, int v) {
                            SettingsBridgeMultipleVpcMigration bridge(accounts_data, a, r, v);
                            const Json config = bridge.getConfig();
                            const std::string vpc_id = SettingsBridge(config).text("vpc_id");
                            tally.failed.push_back(vpc_id);  // until it returns
                            const OnVpc on(selectors, reached);
                            const VpcEnd end = perVpc(config);
                            tally.failed.pop_back();
                            if (end == VpcEnd::PassedOver) {
                              tally.passedOver.push_back(vpc_id);
                            } else {
                              ++tally.done;
                              if (end == VpcEnd::AtCount) tally.atCount.push_back(selectors[reached]);
                            }
                            ++reached;
                          }});
  } catch (const ProcessExit& exit) {
    way = exit.way;
    if (refill && exit.status != 0 && !interrupt::received()) refill();
    sayStopped(tally, way, selectors, reached, wayOn);
    throw;
  } catch (const Interrupted& signal) {
    // Stopped before a VPC's operation began (between two VPCs, at an
    // AssumeRole): no VPC's line said it.
    if (!wayOn) throw;
    const std::vector<std::string> rest(selectors.begin() + static_cast<std::ptrdiff_t>(reached), selectors.end());
    log().info("interrupted: the VPC walk at a step boundary" +
               (rest.empty() ? std::string()
                             : "; rerun " +
                                   Globals::trelmarkCommandOn(*wayOn + (Globals::dry_run ? " --dry_run" : ""),
                                                              joined(rest, ",")) +
                                   " to go on"));
    throw ProcessExit{signal.status()};
  } catch (const std::exception&) {
    if (refill && !interrupt::received()) refill();
    sayStopped(tally, way, selectors, reached, wayOn);
    throw;
  } catch (...) {
    sayStopped(tally, way, selectors, reached, wayOn);
    throw;
  }
  log().info(tally.line(false) + atCountClause(tally, wayOn));
}

// Given the start-up's look-up of the VPC: a warning and a pass (`found` set
// false) when EC2 reports it as not existing, else its banner (with
// `banner`); any other failure of the look-up reaches the caller. The
// start-up then takes the VPC's locks for the operation the gate opens.
VpcGate announceVpc(const Json& config, bool& found, bool banner = true) {
  SettingsBridge ca(config);
  const std::string vpc_id = ca.text("vpc_id");
  const std::string where = ca.text("aws_account_id") + " " + ca.text("region");
  found = true;
  return [vpc_id, where, banner, &found](const std::optional<Json>& vpc) {
    if (!vpc) {
      log().warning("- VPC " + vpc_id + " not found in " + where + ", passed over");
      found = false;
      return false;
    }
    if (banner) Common::logVpcHeader(*vpc);
    return true;
  };
}

VpcEnd passedOverUnless(bool found, VpcEnd end = VpcEnd::Done) { return found ? end : VpcEnd::PassedOver; }

// One VPC of the walk. Each ends with the VPC's line, whatever stops it.
VpcEnd executeVpc(const Json& config) {
  bool found = true;
  StepsEnd end = StepsEnd::Done;
  endingWithItsLine(log(), config, VpcOperation::Run, [&] {
    end = delete_exitgates_release_eips::executeVpc(log(), config, announceVpc(config, found));
  });
  return passedOverUnless(found, end == StepsEnd::Stopped ? VpcEnd::AtCount : VpcEnd::Done);
}

VpcEnd revertVpc(const Json& config) {
  bool found = true;
  endingWithItsLine(log(), config, VpcOperation::Revert,
                    [&] { delete_exitgates_release_eips::revertVpc(log(), config, announceVpc(config, found)); });
  return passedOverUnless(found);
}

// The options of the command that goes on with a walk's VPCs: with the
// clear-out of their S3 copies when the command began with one.
std::string walkOptions(const std::string& options) { return (Globals::clear_s3 ? " --clear_s3" : "") + options; }

void alert(const std::string& operation) {
  log().info(std::string("**Alert** ") + kModule + ".Manager." + operation + " - Not implemented");
}

}  // namespace

Manager::Manager() : BaseCaseHandler(kModule) {}

void Manager::execute_single_vpc(const Json& config) { (void)executeVpc(config); }

void Manager::revert_single_vpc(const Json& config) { (void)revertVpc(config); }

namespace {

// After a clear-out (--clear_s3), every copy it emptied holds its folder
// again before the line of a walk that a VPC stopped.
std::function<void()> refillingAfterClearOut(Manager& manager, const Json& accounts_data, VpcOperation then) {
  if (!Globals::clear_s3) return nullptr;
  return [&manager, &accounts_data, then] { manager.refill_s3(accounts_data, then); };
}

}  // namespace

void Manager::execute(const Json& accounts_data) {
  walk(accounts_data, executeVpc, walkOptions(""), "done",
       refillingAfterClearOut(*this, accounts_data, VpcOperation::Run));
}

void Manager::revert(const Json& accounts_data) {
  walk(accounts_data, revertVpc, walkOptions(" --revert"), "done",
       refillingAfterClearOut(*this, accounts_data, VpcOperation::Revert));
}

void Manager::clear_s3(const Json& accounts_data, VpcOperation then) {
  walk(
      accounts_data,
      [then](const Json& config) {
        bool found = true;
        return passedOverUnless(BaseCaseHandler::clear_s3(config, announceVpc(config, found, false), then));
      },
      walkOptions(then == VpcOperation::Revert       ? " --revert"
                  : then == VpcOperation::S3Download ? " --s3_download_only"
                                                     : ""),
      "cleared", refillingAfterClearOut(*this, accounts_data, then));
}

// Every VPC of the walk: the clear-out may have emptied the copies of the
// VPCs before the one where the command stopped.
void Manager::refill_s3(const Json& accounts_data, VpcOperation then) {
  visit(accounts_data, {nullptr, nullptr, [&](int a, int r, int v) {
                          refillCopy(SettingsBridgeMultipleVpcMigration(accounts_data, a, r, v).getConfig(), then);
                        }});
}

void Manager::cleanup(const Json&) { alert("cleanup"); }

// The way to fetch a copy that holds records its folder lacks, before its
// clear-out.
void Manager::s3_download(const Json& accounts_data) {
  walk(
      accounts_data,
      [](const Json& config) {
        bool found = true;
        return passedOverUnless(BaseCaseHandler::s3_download(config, announceVpc(config, found, false)));
      },
      walkOptions(" --s3_download_only"), "downloaded",
      refillingAfterClearOut(*this, accounts_data, VpcOperation::S3Download));
}

}  // namespace trelmark::delete_exitgates_release_eips_multiple_account
