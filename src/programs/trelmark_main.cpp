#include "programs/trelmark_main.h"

#include <algorithm>
#include <functional>
#include <iostream>
#include <memory>
#include <set>

#include "commands/mode_handler_base.h"
#include "commands/mode_steps.h"
#include "commands/vpc_start.h"
#include "core/SettingsBridge.h"
#include "core/SettingsBridgeVpcMigration.h"
#include "core/config_keys.h"
#include "core/config_span_rating_table.h"
#include "lib/sharedkit.h"
#include "package/AppExitStatus.h"
#include "package/Globals.h"
#include "package/config_loader.h"
#include "package/core_dumps.h"
#include "package/exceptions.h"
#include "package/interrupt.h"
#include "package/logging.h"
#include "package/text.h"
#include "package/values.h"
#include "programs/direct_road_main.h"
#include "programs/trelmark_options.h"

namespace trelmark {
namespace {

using argparse::ArgumentParser;


class YamlRoad {
 public:
  YamlRoad(const argparse::ParseResult& known, const std::vector<std::string>& args, const TrelmarkParsers& parsers,
           std::vector<std::string> ignored)
      : known_(known), ns_(known.ns), args_(args), fullParser_(parsers.parser), ignored_(std::move(ignored)) {}

  int run();
  bool mainLogOpen() const { return mainLogOpen_; }

 private:
  void loadSpanRatingTable(const std::string& path);
  std::shared_ptr<BaseCaseHandler> handlerFor(const Json& config, const std::string& yamlPath);
  void refuseUnreadOptions(bool isVpcMigration, const Json& config, const std::string& yamlPath) const;
  void refuseMalformedVpcs() const;
  std::string typedAs(const std::string& flag) const;

  const argparse::ParseResult& known_;  // the YAML-mode options
  const Json& ns_;
  const std::vector<std::string>& args_;
  const ArgumentParser& fullParser_;
  const std::vector<std::string> ignored_;  // direct-road options given, not applied here
  bool mainLogOpen_ = false;
};

bool nonEmptyText(const Json& v) { return v.is_string() && !v.get<std::string>().empty(); }

void YamlRoad::loadSpanRatingTable(const std::string& path) {
  Json data = config_span_rating_table::load_from_yaml(path);
  const Json rows = data.contains("span_rating_table") ? data["span_rating_table"] : Json();
  if (!rows.is_array() || rows.empty()) {
    // An empty table would leave nothing to size a spoke gateway with.
    std::cerr << "**Error** the span rating table " << path << " holds no rows" << std::endl;
    throw ProcessExit{1};
  }
  std::vector<Json> sorted_table(rows.begin(), rows.end());
  std::stable_sort(sorted_table.begin(), sorted_table.end(), [](const Json& a, const Json& b) {
    return a["throughput"].get<double>() < b["throughput"].get<double>();
  });
  std::vector<SpanRatingRow> size_list;
  for (const auto& row : sorted_table)
    size_list.emplace_back(row["instance"].get<std::string>(), row["throughput"].get<double>());
  Globals::SPAN_RATING_TABLE = size_list;
}

std::shared_ptr<BaseCaseHandler> YamlRoad::handlerFor(const Json& config, const std::string& yamlPath) {
  auto& log = logging::getLogger("trelmark.trelmark");
  if (!config.contains("id")) {
    log.error("**Error** the mode configuration " + yamlPath + " has no id");
    throw ProcessExit{1};
  }
  const Json& id = config["id"];
  std::shared_ptr<BaseCaseHandler> handler;
  if (id.is_string()) handler = BaseCaseHandler::find(id.get<std::string>());
  if (!handler) {
    std::vector<std::string> known;
    for (const auto& [name, h] : BaseCaseHandler::map()) known.push_back(name);
    log.error("**Error** no mode handler for id " + pyRepr(id) + " of " + yamlPath + "; known ids: " + listForm(known));
    throw ProcessExit{1};
  }
  return handler;
}

// The option as the operator first typed it ("--vp"), or "" when not given.
std::string YamlRoad::typedAs(const std::string& flag) const {
  const auto at = std::find(known_.given.begin(), known_.given.end(), flag) - known_.given.begin();
  return static_cast<size_t>(at) < known_.given.size() ? known_.typed.at(static_cast<size_t>(at)) : "";
}

// The modes that stop at --cmdcnt: the others would run every step whatever
// it said.
bool countsItsSteps(const std::string& id) {
  static const std::set<std::string> counting = {
      "delete_exitgates_release_eips", "delete_exitgates_release_eips_multiple_account",
      "replace_exitgate_with_new_eip_and_test", "replace_exitgate_retain_eip_no_tmp_exitgate",
      "replace_exitgate_with_az_affinity"};
  return counting.count(id) > 0;
}

// Only the multi-account walk reads --vpcs: any other mode would run on the
// file's VPC whatever the option named; and only the modes that count their
// steps read --cmdcnt. Refused like any bad option, before a log, a lock or
// a request.
void YamlRoad::refuseUnreadOptions(bool isVpcMigration, const Json& config, const std::string& yamlPath) const {
  const Json id = config.contains("id") ? config["id"] : Json();
  const std::string mode = id.is_string() ? "mode " + id.get<std::string>() : "the configuration";
  if (const std::string typed = typedAs("--cmdcnt"); !typed.empty() && id.is_string() &&
                                                     BaseCaseHandler::find(id.get<std::string>()) &&
                                                     !countsItsSteps(id.get<std::string>())) {
    fullParser_.error("argument " + typed + ": " + mode + " of " + yamlPath +
                          " does not count its steps; it would ignore it and run them all",
                      std::cerr);
  }
  if (isVpcMigration || !ns_["vpcs"].is_array() || ns_["vpcs"].empty()) return;
  const std::string typed = typedAs("--vpcs");
  const std::string walks = joined({Globals::VPC_MIGRATION_ModeIds.begin(), Globals::VPC_MIGRATION_ModeIds.end()});
  fullParser_.error("argument --vpcs" + (typed == "--vpcs" ? "" : " (given as " + typed + ")") +
                        ": read only by mode " + walks + "; " + mode + " takes its VPC from vpc.vpc_id of " +
                        yamlPath,
                    std::cerr);
}

// A selector names a VPC, alone or after its account: one in another form
// (an empty item, a blank, a ";" between them) names none, whatever the
// configuration holds.
bool vpcSelectorForm(const std::string& selector) {
  const size_t colon = selector.find(':');
  const std::string vpc = colon == std::string::npos ? selector : selector.substr(colon + 1);
  if (colon != std::string::npos) {
    const std::string account = selector.substr(0, colon);
    if (account.empty() || !std::all_of(account.begin(), account.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return false;
  }
  return vpc.size() > 4 && vpc.rfind("vpc-", 0) == 0 && std::all_of(vpc.begin() + 4, vpc.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
         });
}

void YamlRoad::refuseMalformedVpcs() const {
  const Json& vpcs = ns_["vpcs"];
  if (!vpcs.is_array()) return;
  const std::string typed = typedAs("--vpcs");
  for (const auto& value : vpcs) {
    const auto selectors = split(value.get<std::string>(), ',');
    if (std::all_of(selectors.begin(), selectors.end(), vpcSelectorForm)) continue;
    fullParser_.error("argument " + typed + ": " + pyRepr(value) +
                          " is not a list of VPC_ID or ACCOUNT_ID:VPC_ID, separated by commas without blanks "
                          "(such as \"123456789012:vpc-0a1b2c3d,vpc-0e5f6a7b\")",
                      std::cerr);
  }
}

int YamlRoad::run() {
  const std::string yamlPath = ns_["yaml_file"].get<std::string>();
  Globals::yaml_file = yamlPath;
  Json config = load_from_yaml(yamlPath);
  if (!config.is_object()) {
    std::cerr << "**Error** " << yamlPath << " does not hold a mode configuration (a mapping)" << std::endl;
    throw ProcessExit{1};
  }
  const Json id = config.contains("id") ? config["id"] : Json();
  const bool isVpcMigration = id.is_string() && Globals::VPC_MIGRATION_ModeIds.count(id.get<std::string>()) > 0;
  refuseUnreadOptions(isVpcMigration, config, yamlPath);
  refuseMalformedVpcs();
  if (nonEmptyText(ns_["span_rating_table"])) loadSpanRatingTable(ns_["span_rating_table"].get<std::string>());

  // Every key the mode reads, before its first request.
  const std::string problems = config_keys::problems(config);
  if (!problems.empty()) {
    std::cerr << "**Error** " << yamlPath << ": " << problems << std::endl;
    throw ProcessExit{1};
  }

  if (isVpcMigration) {
    SettingsBridgeVpcMigration bridge(config);
    Common::initLogLocation(bridge.getConfig());
    mainLogOpen_ = true;
    const Json& vpcs = ns_["vpcs"];
    if (vpcs.is_array() && !vpcs.empty()) {
      std::vector<std::string> selectors;
      for (const auto& v : vpcs) selectors.push_back(v.get<std::string>());
      Common::filterVpcInConfig(config, selectors);
    }
  } else {
    Common::initLogLocation(config);
    mainLogOpen_ = true;
  }

  Common::logCommandOptions("trelmark " + maskedCommandLine(args_, fullParser_));
  if (!ignored_.empty()) {
    logging::getLogger("trelmark.trelmark").warning("**Warning** ignored with --yaml_file: " + joined(ignored_));
  }

  // A dry run says so first and last, however it ends.
  struct DryRunBanner {
    DryRunBanner() { say(); }
    ~DryRunBanner() { say(); }
    static void say() {
      if (Globals::dry_run) logging::getLogger("trelmark.trelmark").info("dry run: nothing is changed");
    }
  } dryRunBanner;

  auto handler = handlerFor(config, yamlPath);
  // A run, a revert or a clean-up of one VPC ends with its line, whatever
  // stops it; the walk's VPCs each end with their own.
  const auto endsWithItsLine = [&](VpcOperation operation, const std::function<void()>& body,
                                   VpcOperation before = VpcOperation::Run) {
    if (isVpcMigration) return body();
    endingWithItsLine(logging::getLogger("trelmark.trelmark"), config, operation, body, before);
  };
  // Each operation takes the VPC's locks in its start-up (commands/vpc_start.h).
  const VpcOperation then = ns_["s3_download_only"].get<bool>() ? VpcOperation::S3Download
                            : ns_["revert"].get<bool>()         ? VpcOperation::Revert
                            : ns_["cleanup"].get<bool>()        ? VpcOperation::Cleanup
                                                                : VpcOperation::Run;
  const auto operation = [&] {
    switch (then) {
      case VpcOperation::S3Download:
        return endsWithItsLine(VpcOperation::S3Download, [&] { handler->s3_download(config); });
      case VpcOperation::Revert:
        return endsWithItsLine(VpcOperation::Revert, [&] { handler->revert(config); });
      case VpcOperation::Cleanup:
        return endsWithItsLine(VpcOperation::Cleanup, [&] { handler->cleanup(config); });
      default:
        return endsWithItsLine(VpcOperation::Run, [&] { handler->execute(config); });
    }
  };
  try {
    if (!ns_["clear_s3"].get<bool>()) {
      operation();
    } else {
      // Whatever refuses or fails the command after its clear-out, every
      // copy it emptied holds what its folder holds again. A signal's way
      // out sends the folder itself where the operation had reached it.
      // A walk refills the copies before its own last line.
      bool refilled = isVpcMigration;
      const auto refill = [&] {
        if (refilled || interrupt::received()) return;
        refilled = true;
        handler->refill_s3(config, then);
      };
      try {
        // A clear-out that fails refills what it emptied before its line.
        endsWithItsLine(
            VpcOperation::ClearS3,
            [&] {
              try {
                handler->clear_s3(config, then);
              } catch (const std::exception&) {
                refill();
                throw;
              }
            },
            then);
        operation();
      } catch (const ProcessExit& exit) {
        if (exit.status != 0) refill();
        throw;
      } catch (const std::exception&) {
        refill();
        throw;
      }
    }
  } catch (const Interrupted& signal) {
    // Stopped outside the recorded steps (before them, or in an operation
    // that records none): nothing of the folder to upload. A revert stopped
    // so (at its locks, say) still ends with its own lines: for a revert a
    // plain rerun would carry the migration forward.
    auto& log = logging::getLogger("trelmark.trelmark");
    const bool revert = ns_["revert"].get<bool>();
    if (revert && !isVpcMigration)
      VpcFolderRun(log, SettingsBridge(config), nullptr, VpcOperation::Revert, false).interrupted(signal);
    const std::string subject = isVpcMigration ? "the VPC walk" : SettingsBridge(config).text("vpc_id");
    // A clean-up that began is final: its revert is refused. A download or a
    // clear-out goes on by itself: the migration's revert is no way on.
    const std::string again = Globals::clear_s3 ? "rerun --clear_s3" : "rerun";
    log.info("interrupted: " + std::string(revert ? "revert of " : "") + subject + " at a step boundary; " +
             (revert                                ? again + " --revert to go on"
              : ns_["s3_download_only"].get<bool>() ? again + " --s3_download_only to go on"
              : ns_["cleanup"].get<bool>()          ? "rerun --cleanup to go on"
              : Globals::clear_s3                   ? again + " to go on"
                                                    : "rerun to go on, or --revert"));
    throw ProcessExit{signal.status()};
  }
  // A signal after the last step (its summary, the locks' release) still
  // ends the run as interrupted; a failure keeps its status.
  const int status = AppExitStatus::get();
  if (const int signal = interrupt::received(); signal && status == 0) {
    const std::string subject = isVpcMigration ? "the VPC walk" : SettingsBridge(config).text("vpc_id");
    logging::getLogger("trelmark.trelmark")
        .info("interrupted: " + std::string(ns_["revert"].get<bool>() ? "revert of " : "") + subject +
              " after its steps had finished");
    return Interrupted{signal}.status();
  }
  return status;
}

// The direct road reads none of the YAML road's run options: given there, each
// would be silently ignored, and a --dry_run run would change everything.
void refuseYamlOnlyOptions(const argparse::ParseResult& full, const ArgumentParser& parser) {
  const auto& yamlOnly = yamlOnlyOptions();
  for (size_t i = 0; i < full.given.size(); ++i)
    if (full.given[i] == "--dry_run")
      parser.error("argument " + full.typed[i] +
                       ": the direct road (without --yaml_file) has no dry run; it would change AWS and the controller",
                   std::cerr);
  for (size_t i = 0; i < full.given.size(); ++i)
    if (std::find(yamlOnly.begin(), yamlOnly.end(), full.given[i]) != yamlOnly.end())
      parser.error("argument " + full.typed[i] + ": read only with --yaml_file FILE; the direct road would ignore it",
                   std::cerr);
}

}  // namespace

int main(int argc, char** argv) {
  disableCoreDumps();
  interrupt::install();
  bool logOpen = false;
  try {
    const std::string prog = argparse::progName(argc > 0 ? argv[0] : "trelmark");
    const std::vector<std::string> args = argparse::argsOf(argc, argv);
    std::vector<std::string> modeIds;
    for (const auto& [id, handler] : BaseCaseHandler::map()) modeIds.push_back(id);
    TrelmarkParsers parsers = buildParsers(prog, 0, modeIds);
    argparse::ParseResult known = parsers.argfile_parser.parse_known_args(args, std::cout, std::cerr);
    const Json& ns = known.ns;
    Globals::dry_run = ns["dry_run"].get<bool>();
    Globals::cmdcnt = ns["cmdcnt"].get<int>();
    Globals::clear_s3 = ns["clear_s3"].is_boolean() && ns["clear_s3"].get<bool>();

    if (!nonEmptyText(ns["yaml_file"])) {
      const argparse::ParseResult full = parsers.parser.parse_all(args, std::cout, std::cerr);
      refuseYamlOnlyOptions(full, parsers.parser);
      try {
        return runDirectRoad(full.ns);
      } catch (const argparse::ArgumentError& e) {
        parsers.parser.error(e.what(), std::cerr);
      }
    }

    // A typo or a direct-road option must never fall through to a mode run:
    // whatever the YAML-mode parser set aside is read by the full parser,
    // which ends the run on an argument that neither knows or on the help.
    const argparse::ParseResult rest = parsers.parser.parse_rest(known.extras, std::cout, std::cerr);
    YamlRoad road(known, args, parsers, rest.given);
    try {
      int status = road.run();
      logging::flushAll();
      return status;
    } catch (...) {
      logOpen = road.mainLogOpen();
      throw;
    }
  } catch (const ProcessExit& exit) {
    logging::flushAll();
    std::cout.flush();
    return exit.status;
  } catch (const Interrupted& signal) {
    // Before any change could be sent (the options, the configuration).
    logging::flushAll();
    std::cout.flush();
    return signal.status();
  } catch (const std::exception& e) {
    // The cause alone: a C++ type name tells the operator nothing.
    const std::string message = std::string("**Error** ") + e.what();
    if (logOpen) {
      logging::getLogger("trelmark.trelmark").error(message);
    } else {
      std::cerr << message << std::endl;
    }
    logging::flushAll();
    return 1;
  } catch (...) {
    if (logOpen) {
      logging::getLogger("trelmark.trelmark").error("**Error** unknown failure");
    } else {
      std::cerr << "**Error** unknown failure" << std::endl;
    }
    logging::flushAll();
    return 1;
  }
}

}  // namespace trelmark
