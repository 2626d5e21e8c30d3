#pragma once
// Common services: logging set-up, banner lines, option readers and
// validators, the command line's VPC filter and the Elastic IP quota check.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "aws/client.h"
#include "package/json.h"
#include "package/logging.h"

namespace trelmark {

class Common {
 public:
  Common() = delete;

  // The per-VPC log's file name inside the VPC folder.
  static constexpr const char* PER_VPC_LOG = "trelmark.log";

  // Global options of a VPC-migration configuration's `config` section and
  // their type words, in the order the reader walks them.
  static const std::vector<std::pair<std::string, std::string>>& GLOBAL_ATTRIBUTE_LIST;

  // Logging set-up.
  // Registers a level and its operations; throws std::runtime_error
  // "<name> already defined in logging module|logger class" when known.
  static void addLoggingLevel(const std::string& levelName, int levelNum,
                              const std::optional<std::string>& methodName = std::nullopt);
  // Registers DETAIL (once per process), creates <log_output_path>/log and
  // points the console and main-log handlers at it.
  static void initLogLocation(const Json& config);
  // Adds <vpc_backup_folder>/trelmark.log (append mode) to the handlers.
  static void initLogPerVpc(const std::string& vpc_backup_folder);

  // Banner lines.
  static void logCommandOptions(const std::string& command);
  static void logOperation(const std::string& command);
  static void logAccountHeader(const Json& account);
  static void logRegionHeader(const Json& regionObj);
  static void logVpcHeader(const Json& vpc);
  // The frame every banner has, through `log`: an empty line, 45 `ruleChar`,
  // an empty line, the lines, an empty line, the rule, an empty line.
  static void logBanner(logging::Logger& log, int level, char ruleChar, const std::vector<std::string>& lines);
  static std::string remove_prefix(const std::string& text, const std::string& prefix);

  // Option readers and validators.
  static void validateBoolean(const std::string& scope, const std::string& name, const Json& input);
  static void validateString(const std::string& scope, const std::string& name, const Json& input);
  static void readGlobalConfigOption(const Json& data, Json& YAML);
  static void readAccountOption(const Json& account, Json& YAML);
  // "k1,v1,k2,v2" -> "k1:v1,k2:v2"; a tag holding ":" is kept as given.
  // Null or "" gives no tag. An odd number of items ends the process (1).
  static std::optional<std::string> extractSpokeGwTag(const Json& tag);

  // Narrows the VPC lists of a VPC-migration configuration in place to the
  // selectors of --vpcs; ends the process (1) when one matches nothing.
  static void filterVpcInConfig(Json& config, const std::vector<std::string>& vpcs);
  // Ends the process (1) when the region's Elastic IP quota leaves fewer
  // than num_of_spoke addresses free.
  static void checkEipUsage(const aws::AwsClientPtr& ec2_client, long long num_of_spoke);
  // The same check, its lines and its error line included, for a caller
  // that ends the run its own way: false when too few addresses are free.
  static bool enoughEipsLeft(const aws::AwsClientPtr& ec2_client, long long num_of_spoke);
};

}  // namespace trelmark
