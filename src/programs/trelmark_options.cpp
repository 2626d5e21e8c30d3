/*
 * Builds the program's two option parsers and renders a command line for the log with secret
 * values masked. The argfile parser holds only the YAML-mode options and becomes a parent of the
 * full parser, so the full parser accepts those as well as the direct-road options.
 * yamlOnlyOptions names the YAML-mode flags by their full spelling. maskedCommandLine resolves
 * each word that starts with "--" through the full parser and checks the option's dest against the
 * secret set.
 */
#include "programs/trelmark_options.h"

#include <optional>
#include <set>

namespace trelmark {
namespace {

using argparse::Action;
using argparse::Argument;
using argparse::ArgumentParser;
using argparse::ValueType;

// Destinations whose values never reach a log.
const std::set<std::string>& secretDests() {
  // Compared with the resolved option's dest, so any spelling the parser resolves to this option
  // is masked.
  static const std::set<std::string> dests = {"controller_password"};
  return dests;
}

// Builds an option with one flag that takes a value. Help, default and required are stored as
// given, and the default is null unless one is passed.
Argument text(std::string flag, std::optional<std::string> help = std::nullopt, Json dflt = nullptr,
              bool required = false) {
  Argument a;
  a.flags = {std::move(flag)};
  a.help = std::move(help);
  a.defaultValue = std::move(dflt);
  a.required = required;
  return a;
}

// Builds a switch that takes no value and stores true when given.
Argument flag(std::string name, std::optional<std::string> help = std::nullopt) {
  Argument a;
  a.flags = {std::move(name)};
  a.action = Action::StoreTrue;
  a.help = std::move(help);
  return a;
}

}  // namespace

// Matched against each option's resolved flag, not the form the operator typed. --yaml_file,
// --span_rating_table and --vpcs are not in this list.
const std::vector<std::string>& yamlOnlyOptions() {
  static const std::vector<std::string> options = {"--cmdcnt",           "--revert",  "--cleanup",
                                                   "--s3_download_only", "--dry_run", "--clear_s3"};
  return options;
}

TrelmarkParsers buildParsers(const std::string& prog, int width, const std::vector<std::string>& modeIds) {
  ArgumentParser argfile_parser(prog, "", false, width);
  // The file, the count and the table: one each, never the last of several.
  Argument yaml_file = text("--yaml_file");
  yaml_file.once = true;
  argfile_parser.addArgument(yaml_file);
  // --cmdcnt, --revert, --cleanup and --s3_download_only exclude one another. --dry_run and
  // --clear_s3 stay outside the group and combine with any of them.
  int group = argfile_parser.addMutuallyExclusiveGroup();
  // The count given is a limit: 0 runs none, only leaving it out runs all.
  Argument cmdcnt = text("--cmdcnt",
                         "limit number of commands to 1, 2, and etc. Default to 0, means unlimited. Given as 0, "
                         "it processes no NAT gateway; left out, there is no limit.",
                         -1);
  // The default of -1 is what main stores in Globals::cmdcnt when the option is left out, which
  // keeps it apart from a given 0.
  cmdcnt.type = ValueType::Int;
  cmdcnt.once = true;
  argfile_parser.addArgument(group, cmdcnt);
  argfile_parser.addArgument(group, flag("--revert", "undo the steps recorded for the VPC, newest first"));
  argfile_parser.addArgument(group, flag("--cleanup", "run the mode's clean-up instead of its steps"));
  argfile_parser.addArgument(group, flag("--s3_download_only", "only download the VPC's backup folder from S3"));
  argfile_parser.addArgument(flag("--dry_run", "log what the mode would do and change nothing"));
  argfile_parser.addArgument(flag("--clear_s3",
                                     "delete the VPC's backup folder in S3 first, then run the operation given (the "
                                     "run, --revert, which uploads the folder again, or --s3_download_only: after a "
                                     "full revert, --clear_s3 --s3_download_only removes the copy)"));
  Argument span_rating_table = text("--span_rating_table", "Spoke gateway size");
  span_rating_table.once = true;
  argfile_parser.addArgument(span_rating_table);
  Argument vpcs = text("--vpcs",
                       "list of vpcs in a single string separated by comma, e.g., "
                       "\"<account_id>:<vpc_id1>,<vpc_id2>\"");
  // Each --vpcs occurrence adds one string to a list. The YAML road splits every string on commas
  // and checks each selector.
  vpcs.action = Action::Append;
  argfile_parser.addArgument(vpcs);

  ArgumentParser parser(prog, "Trelmark", true, width);
  // The full parser takes on every argfile option, so one parse_all sees both sets of options. It
  // also reads whatever the argfile parser set aside.
  parser.addParent(argfile_parser);
  parser.addArgument(text("--account-name", "Quillvane account name"));
  parser.addArgument(text("--backupdir", "Directory to save backups to, defaults to backups", "backups"));
  // The direct road requires the controller IP, controller user, profile, region and VPC. The hint
  // names --yaml_file as the other way to run.
  parser.addArgument(text("--controller-ip", "Controller IP", nullptr, true));
  parser.addArgument(text("--controller-user", "Controller user", nullptr, true));
  parser.addArgument(text("--controller-password", "Controller password"));
  parser.addArgument(flag("--fqdn", "Enable Egress FQDN Discovery on the Spoke Gateways"));
  parser.addArgument(flag("--greenfield", "Existing environment doesn't have any Spoke or Standalone Gateways"));
  parser.addArgument(text("--ha-public-subnet", "Public subnet for HA gateway"));
  parser.addArgument(flag("--velox", "Enable VELOX on the Spoke Gateways"));
  parser.addArgument(text("--nat-gw-tag", "Tag used to filter NAT gateways. The format should be key:value."));
  parser.addArgument(text("--network-domain", "Network domain for Quillvane gateway"));
  parser.addArgument(text("--profile", "AWS Credentials Profile Name", nullptr, true));
  parser.addArgument(text("--public-subnet", "Public subnet for Quillvane Gateway"));
  parser.addArgument(text("--region", "Region", nullptr, true));
  parser.addArgument(text("--spoke-gw-name", "Spoke gateway name"));
  parser.addArgument(text("--spoke-gw-size", "Spoke gateway size"));
  parser.addArgument(
      flag("--replace-nat-gw-only", "Free up EIPs by replacing existing NAT gateways with temporary ones"));
  parser.addArgument(text("--transit-gw", "The transit gateway to attach to"));
  parser.addArgument(text("--vpc", "VPC", nullptr, true));
  parser.setRequiredHint("or run a mode with --yaml_file FILE");
  // The epilog lists the ids in the order the handler registry gave them. With no handler
  // registered, there is no epilog.
  if (!modeIds.empty()) {
    std::string epilog = "mode ids (the id of the mode configuration given with --yaml_file):\n";
    for (const auto& id : modeIds) epilog += "  " + id + "\n";
    parser.setEpilog(epilog);
  }
  return TrelmarkParsers{std::move(argfile_parser), std::move(parser)};
}

// Joins the words with single spaces. A word not starting with "--", one that resolves to no
// option, or one whose option is not secret is kept as it is.
std::string maskedCommandLine(const std::vector<std::string>& args, const ArgumentParser& parser) {
  std::string line;
  auto add = [&line](const std::string& word) { line += (line.empty() ? "" : " ") + word; };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    const Argument* a = word.rfind("--", 0) == 0 ? parser.resolveOption(word) : nullptr;
    if (!a || !secretDests().count(a->dest)) {
      add(word);
      continue;
    }
    auto eq = word.find('=');
    if (eq != std::string::npos) {
      // For example, "--controller-password=abc" becomes "--controller-password=****".
      add(word.substr(0, eq + 1) + "****");
      continue;
    }
    add(word);
    // The next word is the value unless it is another option; a password
    // that merely starts with "-" is masked as well.
    if (i + 1 < args.size() && args[i + 1] != "--" && !parser.resolveOption(args[i + 1])) {
      add("****");
      // Skips the value so that it is not added again. For example, "--controller-password -x1
      // --vpc v" becomes "--controller-password **** --vpc v". A secret flag at the end, or one
      // followed by "--", keeps only its flag.
      ++i;
    }
  }
  return line;
}

}  // namespace trelmark
