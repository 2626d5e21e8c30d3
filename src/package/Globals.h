#pragma once
// Process-wide settings every module reaches by name.
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "package/json.h"

namespace trelmark {

class AwsClientManager;

using SpanRatingRow = std::pair<std::string, double>;  // instance size, bits per second

struct Globals {
  static bool dry_run;
  static int cmdcnt;  // -1: no limit
  // The command cleared the S3 copy first (--clear_s3): the ways on its
  // lines name take the same clear-out.
  static bool clear_s3;
  // Never empty, ascending throughput.
  static std::vector<SpanRatingRow> SPAN_RATING_TABLE;
  static const std::vector<SpanRatingRow> DEFAULT_SPAN_RATING_TABLE;
  static const std::set<std::string> ModeIds;
  static const std::set<std::string> VPC_MIGRATION_ModeIds;
  static std::shared_ptr<AwsClientManager> aws_client_manager;
  static std::string CID;
  static std::string controller_ip;
  // The configuration file this run was given (--yaml_file), as typed: the
  // ways on that a line names are commands the operator can paste.
  static std::string yaml_file;
  // "trelmark --yaml_file <that file><options>", the file quoted for a shell
  // where it needs it; inside a walk, " --vpcs <walk_vpc>" after them.
  static std::string trelmarkCommand(const std::string& options);
  // The same with " --vpcs <vpcs>" after the options (none when empty).
  static std::string trelmarkCommandOn(const std::string& options, const std::string& vpcs);
  // The VPC a multi-account walk is on, as --vpcs selects it
  // ("<account>:<vpc>"); empty outside one. Each way on a line names then
  // takes that VPC alone, not the VPCs before it again.
  static std::string walk_vpc;
  // The VPCs of that walk after it, as --vpcs selects them, comma-joined:
  // what a stop in walk_vpc leaves for the walk's rerun. Empty outside a
  // walk, or in its last VPC.
  static std::string walk_rest;
  // The same for another mode, whose configuration the run was not given,
  // said in words: "run trelmark --yaml_file with that run's configuration
  // (id <mode>, as <that file> with that id), adding<options>".
  static std::string trelmarkCommandOf(const std::string& mode, const std::string& options);
  static const int HS_LIMIT;
  static const std::string VIRTUAL_EXITGATE;
  // Printed form of an id collection, e.g. {'a', 'b'}.
  static std::string idsText(const std::set<std::string>& ids);
  // " (dry run)" in a dry run, else nothing: the mark that ends the line of a
  // change a dry run logs and skips.
  static std::string dryRunMark();
  // The NAT gateways a dry run takes as standing where the real run has one
  // by then, by (subnet id, public IP): one it passed over creating (""), or
  // one still pending that the real run waits for (its id). A later step
  // that looks for one of them is what the real run would do, not an error.
  static std::map<std::pair<std::string, std::string>, std::string> dry_run_exitgates;
  // The gateway a later step finds there in the real run, as a line names
  // it; none outside a dry run or where the dry run took none.
  static std::optional<std::string> dryRunExitgate(const std::string& subnet_id, const std::string& public_ip);
  // The routes a dry run passed over moving, by (route table id, destination
  // member, destination), with the target it showed: a later step reads them
  // where the real run would have put them.
  static std::map<std::tuple<std::string, std::string, std::string>, std::string> dry_run_routes;
  // What a dry run passed over that its closing look takes as done: the NAT
  // gateways it would delete, the gateways it would switch SNAT on or off
  // on (a deletion switches it off), and those it would deploy.
  struct DryRunWould {
    std::set<std::string> natDeleted, snatOn, snatOff, deployed;
  };
  static DryRunWould dry_run_would;
  static void resetForTests();
};

}  // namespace trelmark
