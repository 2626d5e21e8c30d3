/*
 * Implements the Common services: logging set-up, banners framed by rule lines, readers that check
 * configuration options and copy them into a YAML output object, the --vpcs narrowing of a
 * configuration and the Elastic IP quota check. Logging set-up changes logconf::logging_config()
 * in place and has dictConfig apply the whole configuration again, so the per-VPC handler joins
 * those set before it. initLogLocation must run before initLogPerVpc, which looks up DETAIL by
 * name and throws without it. The validators log an error for a value of the wrong type but do not
 * stop the reader, which copies the value anyway.
 */
#include "lib/sharedkit.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <stdexcept>

#include "core/config_access.h"
#include "core/config_keys.h"
#include "package/exceptions.h"
#include "package/files.h"
#include "package/logconf.h"
#include "package/logging.h"
#include "package/text.h"
#include "package/values.h"

namespace trelmark {

using config_access::kindName;
using config_access::requireKey;
using config_access::requireMapping;

namespace {

logging::Logger& logger() { return logging::getLogger("trelmark.lib.sharedkit"); }

std::string lower(std::string s) {
  // The unsigned char cast keeps bytes above 127 from reaching std::tolower as negative values.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

void banner(int level, char ruleChar, const std::vector<std::string>& lines) {
  Common::logBanner(logger(), level, ruleChar, lines);
}

// A folder path from a configured value: a text or a number.
std::string folderText(const Json& value, const std::string& key) {
  // Numbers are accepted too, so a folder written unquoted in the configuration and read as a
  // number still becomes text through textForm.
  if (!value.is_string() && !value.is_number()) {
    throw ConfigError(key + " must be a folder path, got " + kindName(value));
  }
  return textForm(value);
}

void ensureFolder(const std::string& path) {
  // A missing folder is made by makeDirs; an existing path that is not a folder is refused rather
  // than written into.
  if (!pathExists(path)) {
    makeDirs(path);
  } else if (!isDirectory(path)) {
    throw std::runtime_error("cannot use " + path + " as a log folder: it is not a folder");
  }
}

// Python's int() of a text: optional blanks and sign around decimal digits.
std::optional<long long> parseDecimal(const std::string& raw) {
  // After strip, one leading sign is allowed and every other character must be a digit: " 12 "
  // gives 12 and "-7" gives -7, while "", "1.5" and "1_000" give nothing.
  std::string text = strip(raw);
  if (text.empty()) return std::nullopt;
  size_t start = (text[0] == '+' || text[0] == '-') ? 1 : 0;
  // A lone sign has no digits and is refused here; strtoll would read it as 0.
  if (start == text.size()) return std::nullopt;
  for (size_t i = start; i < text.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
  }
  // errno is reset so that ERANGE can only come from this strtoll call: 9223372036854775808 gives
  // nothing rather than a clamped value.
  errno = 0;
  long long value = std::strtoll(text.c_str(), nullptr, 10);
  if (errno == ERANGE) return std::nullopt;
  return value;
}

}  // namespace

// ---------------------------------------------------------------- logging

void Common::addLoggingLevel(const std::string& levelName, int levelNum, const std::optional<std::string>& methodName) {
  // An absent or empty method name falls back to the level name in lower case: DETAIL gives
  // detail.
  std::string method = methodName && !methodName->empty() ? *methodName : lower(levelName);
  // All three clash checks run before anything is registered, so a clash leaves the logging
  // facility as it was.
  if (logging::facilityHasMember(levelName)) throw std::runtime_error(levelName + " already defined in logging module");
  if (logging::facilityHasMember(method)) throw std::runtime_error(method + " already defined in logging module");
  if (logging::loggerHasOperation(method)) throw std::runtime_error(method + " already defined in logger class");
  logging::addLevelName(levelNum, levelName);
  logging::addFacilityMember(levelName);
  logging::addLoggerOperation(method);
  logging::addFacilityMember(method);
}

void Common::initLogLocation(const Json& config) {
  // A second call throws from addLoggingLevel because DETAIL is then already defined, so this runs
  // once per process.
  addLoggingLevel("DETAIL", logging::INFO - 5);
  // With log_output_path /srv/out, the main log becomes /srv/out/log/trelmark.log.
  const std::string logFolder = folderText(requireKey(config, "log_output_path"), "log_output_path") + "/log";
  ensureFolder(logFolder);
  // The handlers are changed in the shared configuration object itself, so later calls such as
  // initLogPerVpc build on these settings.
  Json& handlers = logconf::logging_config()["handlers"];
  handlers["logConsoleHandler"]["filename"] = logFolder + "/trelmark.log";
  handlers["logConsoleHandler"]["level"] = logging::DETAIL;
  handlers["consoleHandler"]["level"] = logging::DETAIL;
  logging::dictConfig(logconf::logging_config());
}

void Common::initLogPerVpc(const std::string& vpc_backup_folder) {
  // A negative level means DETAIL is not registered, which happens only when initLogLocation has
  // not run.
  const int detail = logging::levelByName("DETAIL");
  if (detail < 0) throw std::runtime_error("the DETAIL level is not registered: initLogLocation must run first");
  ensureFolder(vpc_backup_folder);
  Json& config = logconf::logging_config();
  // Each call sets the logPerVpc handler afresh for this VPC's folder; mode a appends to a log
  // already there.
  config["handlers"]["logPerVpc"] = Json{{"class", "logging.FileHandler"},
                                         {"formatter", "simpleTime"},
                                         {"level", detail},
                                         {"filename", vpc_backup_folder + "/" + PER_VPC_LOG},
                                         {"mode", "a"}};
  // Attaching the handler to the trelmark logger sends that logger's records to the per-VPC file
  // once dictConfig applies the configuration.
  config["loggers"]["trelmark"]["handlers"].push_back("logPerVpc");
  logging::dictConfig(config);
}

// ---------------------------------------------------------------- banners

void Common::logBanner(logging::Logger& log, int level, char ruleChar, const std::vector<std::string>& lines) {
  const std::string rule(45, ruleChar);
  log.log(level, "");
  log.log(level, rule);
  log.log(level, "");
  for (const auto& line : lines) log.log(level, line);
  log.log(level, "");
  log.log(level, rule);
  log.log(level, "");
}

void Common::logCommandOptions(const std::string& command) { banner(logging::INFO, '#', {command}); }

// Operation banners log at WARNING, unlike the INFO command banner, and share the - rule with VPC
// headers.
void Common::logOperation(const std::string& command) { banner(logging::WARNING, '-', {command}); }

void Common::logAccountHeader(const Json& account) {
  // Both keys are read while the lines are built, before anything is logged, so an account entry
  // missing either fails without a partial banner.
  banner(logging::WARNING, '+',
         {"    Account ID :  " + textForm(requireKey(account, "account_id")),
          "    Role       :  " + textForm(requireKey(account, "role_name"))});
}

void Common::logRegionHeader(const Json& regionObj) {
  banner(logging::INFO, '=', {"    Region     :  " + textForm(requireKey(regionObj, "region"))});
}

void Common::logVpcHeader(const Json& vpc) {
  // VpcId and CidrBlockAssociationSet are required; Tags is optional, and a VPC without a Name tag
  // shows an empty name.
  const Json& vpcId = requireKey(vpc, "VpcId");
  const Json& associations = requireKey(vpc, "CidrBlockAssociationSet");
  std::optional<std::string> name;
  if (auto tags = vpc.find("Tags"); tags != vpc.end() && tags->is_array()) {
    for (const auto& tag : *tags) {
      // The first tag whose Key is Name and that has a Value gives the name; later Name tags are
      // ignored.
      if (tag.is_object() && tag.value("Key", Json()) == "Name" && tag.contains("Value")) {
        name = textForm(tag["Value"]);
        break;
      }
    }
  }
  std::vector<std::string> cidrs;
  if (associations.is_array()) {
    for (const auto& a : associations) {
      if (!a.is_object() || !a.contains("CidrBlock")) continue;
      // An association without a state counts as not associated, and only blocks whose state is
      // associated are listed.
      const Json state = a.value("CidrBlockState", Json::object());
      if (state.is_object() && state.value("State", Json()) == "associated") cidrs.push_back(textForm(a["CidrBlock"]));
    }
  }
  banner(logging::INFO, '-',
         {name ? "    Vpc Name : " + *name : "    Vpc Name :", "    Vpc ID   : " + textForm(vpcId),
          "    CIDRs    : " + listForm(cidrs)});
}

std::string Common::remove_prefix(const std::string& text, const std::string& prefix) {
  // Only one leading copy of the prefix goes: remove_prefix("vpc-vpc-1", "vpc-") gives "vpc-1",
  // and text without the prefix comes back unchanged.
  return text.starts_with(prefix) ? text.substr(prefix.size()) : text;
}

// ---------------------------------------------------------------- options

const std::vector<std::pair<std::string, std::string>>& Common::GLOBAL_ATTRIBUTE_LIST =
    config_keys::kGlobalConfigOptions;

void Common::validateBoolean(const std::string& scope, const std::string& name, const Json& input) {
  // A wrong type is only logged; nothing is thrown, so the run goes on with the value.
  if (!input.is_boolean()) logger().error("Invalid " + scope + " option " + name + ". Valid input is True or False.");
}

void Common::validateString(const std::string& scope, const std::string& name, const Json& input) {
  if (!input.is_string()) logger().error("Invalid " + scope + " option " + name + ". Valid input is a string");
}

void Common::readGlobalConfigOption(const Json& data, Json& YAML) {
  const Json& config = requireMapping(requireKey(data, "config"), "config");
  // A listed option found in config is checked by its type word and copied even when the check
  // logs an error; a missing boolean becomes false and a missing string "", while an option with
  // another type word is left unset when absent.
  for (const auto& [option, type] : GLOBAL_ATTRIBUTE_LIST) {
    auto it = config.find(option);
    if (it != config.end()) {
      if (type == "boolean")
        validateBoolean("Global", option, *it);
      else if (type == "string")
        validateString("Global", option, *it);
      YAML[option] = *it;
    } else if (type == "boolean") {
      YAML[option] = false;
    } else if (type == "string") {
      YAML[option] = "";
    }
  }
  // Wraps pyStr's text in double quotes, so the three version fields reach the YAML as quoted text
  // whatever type the configuration gave.
  auto quoted = [](const Json& v) { return "\"" + pyStr(v) + "\""; };
  YAML["import_resources"] = requireKey(config, "import_resources");
  // The output key ends in backups_dir while the configuration key is exitgate_backup_dir.
  YAML["exitgate_backups_dir"] = requireKey(config, "exitgate_backup_dir");
  // tf_controller_access comes from the quillvane section, not from config.
  YAML["tf_controller_access"] = requireKey(requireKey(data, "quillvane"), "tf_controller_access");
  const Json& terraform = requireKey(data, "terraform");
  YAML["tf_cloud"] = requireKey(terraform, "tf_cloud");
  YAML["module_name"] = requireKey(terraform, "module_name");
  YAML["terraform_version"] = quoted(requireKey(terraform, "terraform_version"));
  YAML["quillvane_provider"] = quoted(requireKey(terraform, "quillvane_provider"));
  YAML["aws_provider"] = quoted(requireKey(terraform, "aws_provider"));
}

void Common::readAccountOption(const Json& account, Json& YAML) {
  requireMapping(account, "account entry");
  // onboard_account defaults to false when the account entry has none.
  YAML["onboard_account"] = account.contains("onboard_account") ? account["onboard_account"] : Json(false);
  if (auto name = account.find("account_name"); name != account.end()) {
    // The raw value is copied first, so a non-string account_name still reaches the output next to
    // its logged error.
    YAML["account_name"] = *name;
    if (name->is_string()) {
      std::string trimmed = strip(name->get<std::string>());
      // A name that is blank after stripping is replaced by aws- and the account id: account 123
      // named " " gives aws-123.
      YAML["account_name"] = trimmed.empty() ? "aws-" + textForm(requireKey(account, "account_id")) : trimmed;
    } else {
      logger().error("**Error** account_name must be a string");
    }
  } else {
    logger().error("**Error** missing account_name attribute");
  }
  if (auto egress = account.find("enable_spoke_egress"); egress != account.end()) {
    validateBoolean("account", "enable_spoke_egress", *egress);
    YAML["enable_spoke_egress"] = *egress;
  }
  YAML["velox"] = lower(pyStr(requireKey(account, "velox")));
  // max_velox_performance is a required key but may be null, which stays null in the output; any
  // other value is lowered to text like velox and spoke_ha.
  YAML["max_velox_performance"] = nullptr;
  const Json& velox = requireKey(account, "max_velox_performance");
  if (!velox.is_null()) YAML["max_velox_performance"] = lower(pyStr(velox));
  YAML["spoke_ha"] = lower(pyStr(requireKey(account, "spoke_ha")));
  YAML["spoke_gw_size"] = requireKey(account, "spoke_gw_size");
}

std::optional<std::string> Common::extractSpokeGwTag(const Json& tag) {
  if (tag.is_null()) return std::nullopt;
  if (!tag.is_string()) throw ConfigError("spoke_gw_tag must be a text, got " + kindName(tag));
  const std::string given = tag.get<std::string>();
  if (given.empty()) return std::nullopt;
  // A colon anywhere means the tag is already in key:value form, and it is returned untouched.
  if (given.find(':') != std::string::npos) return given;
  // Leading commas are dropped before splitting: ",,a,1,b,2" is split from "a,1,b,2" on, and the
  // items pair up as key and value to give "a:1,b:2". For a text of commas only, min keeps the
  // start at the text's end.
  auto items = split(given.substr(std::min(given.find_first_not_of(','), given.size())), ',');
  // An odd count leaves a key without a value: the error is logged and ProcessExit ends the
  // process with code 1.
  if (items.size() % 2 != 0) {
    logger().error("spoke_gw_tag: " + given + " mismatched");
    throw ProcessExit{1};
  }
  std::string out;
  for (size_t i = 0; i < items.size(); i += 2) {
    if (i) out += ",";
    out += items[i] + ":" + items[i + 1];
  }
  return out;
}

// ---------------------------------------------------------------- guards

void Common::filterVpcInConfig(Json& config, const std::vector<std::string>& vpcs) {
  // Each --vpcs value may hold several comma-separated selectors, each a bare VPC id or
  // account_id:vpc_id.
  std::vector<std::string> selectors;
  for (const auto& value : vpcs) {
    for (auto& s : split(value, ',')) selectors.push_back(std::move(s));
  }
  // Holds each selector that matched at least one VPC in any account or region.
  std::map<std::string, bool> matched;

  // Every new list is computed before any is replaced, so a configuration
  // that cannot be narrowed is left as it was.
  std::vector<std::pair<Json*, Json>> narrowed;
  Json& accounts = requireKey(config, "account_info");
  if (!accounts.is_array()) throw TypeError("account_info: expected a list, got " + kindName(accounts));
  for (auto& account : accounts) {
    const std::string accountId = textForm(requireKey(account, "account_id"));
    Json& regions = requireKey(account, "regions");
    if (!regions.is_array()) throw TypeError("regions: expected a list, got " + kindName(regions));
    for (auto& region : regions) {
      Json& list = requireKey(region, "vpcs");
      if (!list.is_array()) throw TypeError("vpcs: expected a list, got " + kindName(list));
      Json kept = Json::array();
      for (const auto& vpc : list) {
        const std::string vpcId = textForm(requireKey(vpc, "vpc_id"));
        const std::string qualified = accountId + ":" + vpcId;
        bool selected = false;
        // Every selector is tested, not only the first that matches, so one VPC can mark both
        // vpc-1 and 123:vpc-1 as matched.
        for (const auto& s : selectors) {
          if (s == vpcId || s == qualified) {
            matched[s] = true;
            selected = true;
          }
        }
        // Kept VPCs are copied in their order; a region whose VPCs all go out keeps an empty list.
        if (selected) kept.push_back(vpc);
      }
      // The pointer into config stays valid because config is not changed until every list has
      // been computed.
      narrowed.emplace_back(&list, std::move(kept));
    }
  }
  for (auto& [list, kept] : narrowed) *list = std::move(kept);

  // Unmatched selectors are checked after the lists are replaced, so the configuration is already
  // narrowed when the process ends with code 1.
  std::vector<std::string> unmatched;
  for (const auto& s : selectors) {
    if (!matched.count(s)) unmatched.push_back(s);
  }
  if (unmatched.empty()) return;
  logger().error("**Error** Cannot find the following VPC(s) in YAML: " + listForm(unmatched));
  throw ProcessExit{1};
}

void Common::checkEipUsage(const aws::AwsClientPtr& ec2_client, long long num_of_spoke) {
  if (!enoughEipsLeft(ec2_client, num_of_spoke)) throw ProcessExit{1};
}

bool Common::enoughEipsLeft(const aws::AwsClientPtr& ec2_client, long long num_of_spoke) {
  if (!ec2_client) throw std::invalid_argument("checkEipUsage: no EC2 client");
  auto& log = logger();
  log.info("- Check EIP usage");
  Json attrs = ec2_client->call("DescribeAccountAttributes", {{"AttributeNames", {"vpc-max-elastic-ips"}}});
  // limit stays 0 for a missing, non-text or unparsable quota, so any positive requirement then
  // fails the check.
  long long limit = 0;
  try {
    // AWS answers with the one attribute asked for; a peer that ignores the
    // filter lists them all, so the named entry is taken when there is one.
    const Json& list = attrs.at("AccountAttributes");
    // at(0) throws for an empty list, which the catch below turns into a zero limit.
    const Json* entry = &list.at(0);
    for (const auto& a : list) {
      if (a.is_object() && a.value("AttributeName", Json()) == "vpc-max-elastic-ips") {
        entry = &a;
        break;
      }
    }
    const Json& value = entry->at("AttributeValues").at(0).at("AttributeValue");
    // The quota comes as text: "5" gives 5, and a text parseDecimal refuses counts as 0.
    if (value.is_string()) limit = parseDecimal(value.get<std::string>()).value_or(0);
  } catch (const Json::exception&) {
    limit = 0;  // no readable quota counts as none
  }
  // In use is the number of Addresses entries paginate returns for DescribeAddresses.
  const long long inUse =
      static_cast<long long>(ec2_client->paginate("DescribeAddresses", Json::object(), "Addresses").size());
  // With a limit of 5, 3 in use and 4 spokes, left is 2 and the check fails; left is negative when
  // more addresses are in use than the limit allows.
  const long long left = limit - inUse;
  log.info("  EIP limit:    " + std::to_string(limit));
  log.info("  EIP in use:   " + std::to_string(inUse));
  log.info("  EIP required: " + std::to_string(num_of_spoke));
  if (left < num_of_spoke) {
    log.error("  **Error** only " + std::to_string(left) + " EIP(s) left, require " + std::to_string(num_of_spoke) +
              " EIP(s)");
    return false;
  }
  return true;
}

}  // namespace trelmark
