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

void visit(const Json& accounts_data, const WalkVisitor& visitor) {
  const Json& accounts = listAt(accounts_data, "account_info");
  for (size_t a = 0; a < accounts.size(); ++a) {
    if (visitor.account) visitor.account(accounts[a]);
    const Json& regions = listAt(accounts[a], "regions");
    for (size_t r = 0; r < regions.size(); ++r) {
      if (visitor.region) visitor.region(regions[r]);
      for (int v : vpcPositions(regions[r])) visitor.vpc(static_cast<int>(a), static_cast<int>(r), v);
    }
  }
}

// How the VPCs of one walk went, for its last line.
struct WalkTally {
  std::size_t done = 0;
  std::vector<std::string> passedOver, failed;

  static std::string ids(const std::vector<std::string>& list) {
    return list.empty() ? "" : " (" + joined(list) + ")";
  }
  // A dry run's VPCs are previewed, never done.
  std::string line(bool stopped) const {
    const bool dry = Globals::dry_run;
    return std::string(dry ? "dry run " : "") + (stopped ? "walk failed: " : "walk done: ") + std::to_string(done) +
           (done == 1 ? " VPC " : " VPCs ") + (dry ? "previewed, " : "done, ") + std::to_string(passedOver.size()) +
           " passed over" + ids(passedOver) + ", " + std::to_string(failed.size()) + " failed" + ids(failed) +
           (dry ? "; nothing recorded, nothing sent" : "");
  }
};

// Where a VPC stopped a walk that names its way on (`options` of the command): the VPCs
// after it, not reached, as --vpcs selects them ("<account>:<vpc>"), and the
// command that takes them alone.
std::string notReached(const std::vector<std::string>& selectors, std::size_t reached,
                       const std::optional<std::string>& options) {
  if (!options || Globals::dry_run || reached + 1 >= selectors.size()) return "";
  const std::vector<std::string> rest(selectors.begin() + static_cast<std::ptrdiff_t>(reached) + 1, selectors.end());
  return "; not reached: " + joined(rest) + "; " +
         Globals::trelmarkCommand(*options + " --vpcs " + joined(rest, ",")) + " takes them alone";
}

// The command that goes on with the VPC that stopped a walk naming its way
// on (`options` of the command): it alone, as --vpcs selects it.
std::string goesOnWith(const std::vector<std::string>& selectors, std::size_t reached,
                       const std::optional<std::string>& options) {
  if (!options || reached >= selectors.size()) return "";
  return "; rerun " + Globals::trelmarkCommandOn(*options + (Globals::dry_run ? " --dry_run" : ""), selectors[reached]) +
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

// `perVpc` returns false for a VPC it passed over. The walk ends with one
// line counting its VPCs, also when a VPC stops it; `wayOn`, when given,
// holds the options of the command that takes the VPCs a stop left unreached.
void walk(const Json& accounts_data, const std::function<bool(const Json& config)>& perVpc,
          const std::optional<std::string>& wayOn = std::nullopt) {
  Json options = Json::object();
  Common::readGlobalConfigOption(accounts_data, options);
  // Every VPC's settings are derived before the first banner, so that an
  // incomplete entry or a VPC id unfit for a folder name stops the run before
  // any VPC has changed.
  std::vector<std::string> selectors;
  visit(accounts_data, {nullptr, nullptr, [&](int a, int r, int v) {
                          SettingsBridge(SettingsBridgeMultipleVpcMigration(accounts_data, a, r, v).getConfig());
                          const Json& account = accounts_data["account_info"][static_cast<size_t>(a)];
                          const Json& vpc = account["regions"][static_cast<size_t>(r)]["vpcs"][static_cast<size_t>(v)];
                          selectors.push_back(textForm(account["account_id"]) + ":" + textForm(vpc["vpc_id"]));
                        }});
  WalkTally tally;
  std::size_t reached = 0;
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
                            const bool handled = perVpc(config);
                            tally.failed.pop_back();
                            if (handled)
                              ++tally.done;
                            else
                              tally.passedOver.push_back(vpc_id);
                            ++reached;
                          }});
  } catch (...) {
    // An interrupted walk ends with the "interrupted" line instead.
    if (!interrupt::received())
      log().info(tally.line(true) + (tally.failed.empty() ? "" : goesOnWith(selectors, reached, wayOn)) +
                 notReached(selectors, reached, wayOn));
    throw;
  }
  log().info(tally.line(false));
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

// One VPC of the walk; false when it was passed over.
// Each ends with the VPC's line, whatever stops it.
bool executeVpc(const Json& config) {
  bool found = true;
  endingWithItsLine(log(), config, VpcOperation::Run,
                    [&] { delete_exitgates_release_eips::executeVpc(log(), config, announceVpc(config, found)); });
  return found;
}

bool revertVpc(const Json& config) {
  bool found = true;
  endingWithItsLine(log(), config, VpcOperation::Revert,
                    [&] { delete_exitgates_release_eips::revertVpc(log(), config, announceVpc(config, found)); });
  return found;
}

void alert(const std::string& operation) {
  log().info(std::string("**Alert** ") + kModule + ".Manager." + operation + " - Not implemented");
}

}  // namespace

Manager::Manager() : BaseCaseHandler(kModule) {}

void Manager::execute_single_vpc(const Json& config) { executeVpc(config); }

void Manager::revert_single_vpc(const Json& config) { revertVpc(config); }

void Manager::execute(const Json& accounts_data) { walk(accounts_data, executeVpc, ""); }

void Manager::revert(const Json& accounts_data) { walk(accounts_data, revertVpc, " --revert"); }

void Manager::clear_s3(const Json& accounts_data, VpcOperation then) {
  walk(accounts_data, [then](const Json& config) {
    bool found = true;
    return BaseCaseHandler::clear_s3(config, announceVpc(config, found, false), then);
  });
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
  walk(accounts_data, [](const Json& config) {
    bool found = true;
    return BaseCaseHandler::s3_download(config, announceVpc(config, found, false));
  });
}

}  // namespace trelmark::delete_exitgates_release_eips_multiple_account
