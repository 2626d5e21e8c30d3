#pragma once
// Loads and validates a span rating table file: which spoke gateway size
// carries how many bits per second.
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "package/json.h"

namespace trelmark::config_span_rating_table {

// Every failed check of one model build, collected before reporting: a list
// of {"type", "loc", "msg"} entries.
class ValidationError : public std::runtime_error {
 public:
  explicit ValidationError(Json errors);
  const Json& errors() const { return errors_; }

 private:
  Json errors_;
};

// Ignores every key but `id`.
struct ModeIdConfig {
  std::string id;
  static ModeIdConfig model_validate(const Json& data);
};

struct SizeConfig {
  std::string instance;
  double throughput = 0.0;
  // loc: where the row stands, for the error entries.
  static SizeConfig model_validate(const Json& data, const Json& loc = Json::array());
};

struct SizeTableConfig {
  std::string id;
  std::optional<std::vector<SizeConfig>> span_rating_table;
  static SizeTableConfig model_validate(const Json& data);
};

// The file's validated content as a plain dictionary. Ends the process with
// status 1 (ProcessExit) after printing the JSON error list when validation
// fails; other errors (unreadable file, bad YAML, more than one document, not
// a mapping, a mode id other than "span_rating_table") go to the caller.
Json load_from_yaml(const std::string& yml_path);
Json load_from_dict(const Json& config_dict);
Json dump_to_dict(const SizeTableConfig& config);
// The id when it is one of Globals::ModeIds; otherwise throws std::invalid_argument
// with "id must be one of ...".
std::string validate_id(const std::string& value);

}  // namespace trelmark::config_span_rating_table
