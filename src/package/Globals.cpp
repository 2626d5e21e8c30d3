/*
 * Defines the storage and start values of the Globals statics, and the helpers that build the
 * rerun commands a line shows. The command text reads yaml_file and walk_vpc when it is built, so
 * both must be set before any line naming a rerun is produced. The dry-run maps are filled by
 * steps that pass over a change, and later steps read them back through dryRunExitgate.
 * resetForTests puts every mutable static back to its start value, copying the span rating table
 * again from its default.
 */
#include "package/Globals.h"

#include <algorithm>
#include <cctype>
#include <string_view>

namespace trelmark {

// Rows stay in ascending throughput, as the header requires of SPAN_RATING_TABLE; this table is
// the copy a reset restores.
const std::vector<SpanRatingRow> Globals::DEFAULT_SPAN_RATING_TABLE = {
    {"t3.small", 500e6},  {"c5.large", 2.5e9},   {"c5.xlarge", 5e9},
    {"c5.2xlarge", 10e9}, {"c5n.4xlarge", 25e9}, {"c5n.9xlarge", 50e9},
};

bool Globals::dry_run = false;
int Globals::cmdcnt = -1;
bool Globals::clear_s3 = false;
// Defined after DEFAULT_SPAN_RATING_TABLE in the same file, so the default is already built when
// this copy is made.
std::vector<SpanRatingRow> Globals::SPAN_RATING_TABLE = Globals::DEFAULT_SPAN_RATING_TABLE;
const std::set<std::string> Globals::ModeIds = {
    "replace_exitgate_with_new_eip",          "delete_exitgates_release_eips",
    "replace_exitgate_with_new_eip_and_test", "replace_exitgate_retain_eip_no_tmp_exitgate",
    "replace_exitgate_with_az_affinity",      "keep_one_exitgate_per_az",
    "prepare_exitgate_az_affinity",           "span_rating_table",
};
const std::set<std::string> Globals::VPC_MIGRATION_ModeIds = {
    "delete_exitgates_release_eips_multiple_account",
};
std::shared_ptr<AwsClientManager> Globals::aws_client_manager;
std::string Globals::CID;
std::string Globals::controller_ip;
std::string Globals::yaml_file;
std::string Globals::walk_vpc;
std::string Globals::walk_rest;
const int Globals::HS_LIMIT = 4;
const std::string Globals::VIRTUAL_EXITGATE = "nat-virtual-";

// Walks the set in its sorted order: {"b", "a"} prints as {'a', 'b'}, and an empty set prints as
// {}.
std::string Globals::idsText(const std::set<std::string>& ids) {
  std::string out = "{";
  bool first = true;
  for (const auto& id : ids) {
    if (!first) out += ", ";
    first = false;
    out += "'" + id + "'";
  }
  return out + "}";
}

std::string Globals::trelmarkCommand(const std::string& options) { return trelmarkCommandOn(options, walk_vpc); }

std::string Globals::trelmarkCommandOn(const std::string& options, const std::string& vpcs) {
  // Only a run started without a file (a test driving a mode) has none.
  std::string file = yaml_file.empty() ? "<its configuration>" : yaml_file;
  // Any character outside letters, digits and the listed punctuation makes the file name need
  // shell quoting; "my conf.yaml" fails the test because of its space.
  const bool plain = std::all_of(file.begin(), file.end(), [](unsigned char c) {
    return std::isalnum(c) || std::string_view("/._-+,:=@%").find(static_cast<char>(c)) != std::string_view::npos;
  });
  // The placeholder used when no file was given is never quoted, since it is not a name to paste.
  if (!plain && !yaml_file.empty()) {
    std::string quoted = "'";
    // Each single quote becomes '\'' (close, escaped quote, reopen), so it's.yaml becomes
    // 'it'\''s.yaml'.
    for (char c : file) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    file = quoted + "'";
  }
  // Options are appended as given, so they must start with a space: " --dry_run" on c.yaml with
  // vpcs "111:vpc-1" gives "trelmark --yaml_file c.yaml --dry_run --vpcs 111:vpc-1".
  return "trelmark --yaml_file " + file + options + (vpcs.empty() ? "" : " --vpcs " + vpcs);
}

// With mode "m", yaml_file "c.yaml" and options " --x", this gives "run trelmark --yaml_file with
// that run's configuration (id m, as c.yaml with that id), adding --x".
std::string Globals::trelmarkCommandOf(const std::string& mode, const std::string& options) {
  // Its file is not known here: said in words, nothing to paste as a file.
  return "run trelmark --yaml_file with that run's configuration (id " + mode +
         (yaml_file.empty() ? "" : ", as " + yaml_file + " with that id") + ")" +
         (options.empty() ? "" : ", adding" + options);
}

std::string Globals::dryRunMark() { return dry_run ? " (dry run)" : ""; }

std::map<std::pair<std::string, std::string>, std::string> Globals::dry_run_exitgates;

std::map<std::tuple<std::string, std::string, std::string>, std::string> Globals::dry_run_routes;

Globals::DryRunWould Globals::dry_run_would;

std::optional<std::string> Globals::dryRunExitgate(const std::string& subnet_id, const std::string& public_ip) {
  if (!dry_run) return std::nullopt;
  const auto it = dry_run_exitgates.find({subnet_id, public_ip});
  if (it == dry_run_exitgates.end()) return std::nullopt;
  return it->second.empty() ? "<NAT gateway created in " + subnet_id + " with " + public_ip + ">" : it->second;
}

void Globals::resetForTests() {
  dry_run = false;
  cmdcnt = -1;
  clear_s3 = false;
  SPAN_RATING_TABLE = DEFAULT_SPAN_RATING_TABLE;
  aws_client_manager.reset();
  CID.clear();
  controller_ip.clear();
  yaml_file.clear();
  walk_vpc.clear();
  walk_rest.clear();
  dry_run_exitgates.clear();
  dry_run_routes.clear();
  dry_run_would = {};
}

}  // namespace trelmark
