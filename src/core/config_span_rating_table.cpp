/*
 * Checks a span rating table configuration (an `id` plus a list of rows, each with an instance
 * name and a throughput) and returns it rebuilt as a dictionary, with text stripped and throughput
 * as a number. Each model build collects every failed check as a {type, loc, msg} object and
 * throws ValidationError only once it has checked everything it can. `validated` checks the id
 * first, then the whole table. Any ValidationError is printed as JSON and as readable lines, then
 * ends the process with status 1.
 */
#include "core/config_span_rating_table.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <iostream>

#include "core/config_access.h"
#include "package/Globals.h"
#include "package/config_loader.h"
#include "package/exceptions.h"
#include "package/json_text.h"
#include "package/text.h"

namespace trelmark::config_span_rating_table {
namespace {

// The table's key in the configuration, the id the document must carry, and the first element of
// every row's loc.
const char* const kTableId = "span_rating_table";

// Takes loc by value, so the caller's path is unchanged: at(["span_rating_table"], 2) gives
// ["span_rating_table", 2].
Json at(Json loc, const Json& key) {
  loc.push_back(key);
  return loc;
}

// Collects the failed checks of one model build.
struct Errors {
  Json list = Json::array();
  void add(const char* type, Json loc, const std::string& msg) {
    list.push_back({{"type", type}, {"loc", std::move(loc)}, {"msg", msg}});
  }
  bool empty() const { return list.empty(); }
  // Merges one row's errors into the table's list, so every bad row is reported in one run.
  void append(const Json& more) {
    for (const auto& e : more) list.push_back(e);
  }
};

// Gives the stripped text, or records "missing" or "string_type" and returns nullopt. A number is
// not accepted as text.
std::optional<std::string> strippedText(const Json& data, const std::string& key, const Json& loc, Errors& errors) {
  auto it = data.find(key);
  if (it == data.end()) {
    errors.add("missing", at(loc, key), "Field required");
    return std::nullopt;
  }
  if (!it->is_string()) {
    errors.add("string_type", at(loc, key), "Input should be a valid string");
    return std::nullopt;
  }
  return strip(it->get<std::string>());
}

// Accepts a JSON number, or text that strtod reads whole after stripping: " 2.5 " gives 2.5.
// "2.5x" stops at 'x' and "1e999" sets ERANGE; both are float_parsing. "inf" parses and is caught
// by the finiteness check below.
std::optional<double> finiteFloat(const Json& data, const std::string& key, const Json& loc, Errors& errors) {
  auto it = data.find(key);
  if (it == data.end()) {
    errors.add("missing", at(loc, key), "Field required");
    return std::nullopt;
  }
  double value = 0.0;
  if (it->is_number()) {
    value = it->get<double>();
  } else if (it->is_string()) {
    std::string text = strip(it->get<std::string>());
    char* end = nullptr;
    errno = 0;
    // For empty text strtod is not called and end stays null; the check below tests text.empty()
    // first, so end is never read then.
    value = text.empty() ? 0.0 : std::strtod(text.c_str(), &end);
    if (text.empty() || *end != '\0' || errno == ERANGE) {
      errors.add("float_parsing", at(loc, key), "Input should be a valid number, unable to parse string as a number");
      return std::nullopt;
    }
  } else {
    errors.add("float_type", at(loc, key), "Input should be a valid number");
    return std::nullopt;
  }
  // Rows are sorted by throughput; inf or nan would break the order.
  if (!std::isfinite(value)) {
    errors.add("finite_number", at(loc, key), "Input should be a finite number");
    return std::nullopt;
  }
  // A size that carries no traffic would be chosen for every gateway.
  if (value <= 0.0) {
    errors.add("greater_than", at(loc, key), "Input should be greater than 0");
    return std::nullopt;
  }
  return value;
}

// Each key not in fields gets its own extra_forbidden error. It runs after the other checks, so
// extras are reported alongside them.
void forbidExtras(const Json& data, std::initializer_list<const char*> fields, const Json& loc, Errors& errors) {
  for (const auto& [key, _] : data.items()) {
    bool known = false;
    for (const char* f : fields) known = known || key == f;
    if (!known) errors.add("extra_forbidden", at(loc, key), "Extra inputs are not permitted");
  }
}

// Throws at once, since no key can be read from a non-object. The error list then holds this
// model_type error.
void requireMapping(const Json& data, const Json& loc, Errors& errors) {
  if (!data.is_object()) {
    errors.add("model_type", loc, "Input should be a valid dictionary");
    throw ValidationError(errors.list);
  }
}

// One line an operator reads for a failed check: where (the row by its
// number from 1 and its instance), and what to write.
std::string readable(const Json& error, const Json& document) {
  const Json& loc = error["loc"];
  // Empty when loc ends with an index, as for a row that is not a mapping.
  const std::string field = loc.empty() || !loc.back().is_string() ? "" : loc.back().get<std::string>();
  // A second loc element that is an index means the error is inside a row: ["span_rating_table",
  // 2, "throughput"] becomes "row 3 …".
  if (loc.size() >= 2 && loc[1].is_number_unsigned()) {
    const size_t index = loc[1].get<size_t>();
    std::string where = "row " + std::to_string(index + 1);
    const Json& rows = document[kTableId];
    if (index < rows.size() && rows[index].is_object() && rows[index].contains("instance") &&
        rows[index]["instance"].is_string()) {
      where += " (instance " + strip(rows[index]["instance"].get<std::string>()) + ")";
    }
    const Json& type = error["type"];
    // Every throughput failure other than absence gets one plain message, whether it is text,
    // infinite or not positive.
    if (field == "throughput" && type != "missing" && type != "extra_forbidden")
      return where + ": throughput must be a positive number";
    return where + (field.empty() ? "" : ": " + field) + ": " + error["msg"].get<std::string>();
  }
  // Errors outside the rows are prefixed with their field, or with the table id, unless the
  // message already starts with it. The "id must be one of …" and no-rows messages are therefore
  // printed as they stand, while a missing id reads "id: Field required".
  const std::string msg = error["msg"].get<std::string>();
  const std::string name = field.empty() ? std::string(kTableId) : field;
  return msg.rfind(name, 0) == 0 ? msg : name + ": " + msg;
}

// The JSON list on standard output, then one line per failed check on
// standard error naming the file.
[[noreturn]] void printAndExit(const ValidationError& e, const Json& document, const std::string& source) {
  std::cout << dumpJson(e.errors(), 2) << std::endl;
  for (const auto& error : e.errors())
    std::cerr << "**Error** " << (source.empty() ? "span rating table" : source) << ": " << readable(error, document)
              << std::endl;
  // Throws instead of returning, so neither catch in validated falls through.
  throw ProcessExit{1};
}

// A missing or unknown id is reported on its own, before any table errors. A known mode id other
// than this table's raises runtime_error instead.
Json validated(const Json& config_dict, const std::string& source) {
  if (!config_dict.is_object()) {
    throw TypeError("span rating table: expected a dictionary, got " + config_access::kindName(config_dict));
  }
  ModeIdConfig modeId;
  try {
    modeId = ModeIdConfig::model_validate(config_dict);
  } catch (const ValidationError& e) {
    printAndExit(e, config_dict, source);
  }
  // validate_id accepts any mode id, so another mode's configuration is rejected here.
  if (modeId.id != kTableId) throw std::runtime_error("YAML id attribute is NOT set to \"span_rating_table\"");
  try {
    return dump_to_dict(SizeTableConfig::model_validate(config_dict));
  } catch (const ValidationError& e) {
    printAndExit(e, config_dict, source);
  }
}

}  // namespace

ValidationError::ValidationError(Json errors)
    : std::runtime_error(std::to_string(errors.size()) + " validation error(s)"), errors_(std::move(errors)) {}

std::string validate_id(const std::string& value) {
  if (Globals::ModeIds.count(value) == 0) {
    throw std::invalid_argument("id must be one of " + Globals::idsText(Globals::ModeIds));
  }
  return value;
}

// Checks no other key, so a full table configuration passes this step.
ModeIdConfig ModeIdConfig::model_validate(const Json& data) {
  Errors errors;
  requireMapping(data, Json::array(), errors);
  ModeIdConfig out;
  if (auto id = strippedText(data, "id", Json::array(), errors)) {
    try {
      out.id = validate_id(*id);
    } catch (const std::invalid_argument& e) {
      errors.add("value_error", Json::array({"id"}), e.what());
    }
  }
  if (!errors.empty()) throw ValidationError(errors.list);
  return out;
}

SizeConfig SizeConfig::model_validate(const Json& data, const Json& loc) {
  Errors errors;
  requireMapping(data, loc, errors);
  SizeConfig out;
  auto instance = strippedText(data, "instance", loc, errors);
  auto throughput = finiteFloat(data, "throughput", loc, errors);
  forbidExtras(data, {"instance", "throughput"}, loc, errors);
  // With no errors recorded, both optionals are set, so the reads below have values.
  if (!errors.empty()) throw ValidationError(errors.list);
  out.instance = *instance;
  out.throughput = *throughput;
  return out;
}

SizeTableConfig SizeTableConfig::model_validate(const Json& data) {
  Errors errors;
  requireMapping(data, Json::array(), errors);
  SizeTableConfig out;
  // The id is only stripped here; its value was checked by ModeIdConfig.
  auto id = strippedText(data, "id", Json::array(), errors);
  if (id) out.id = *id;

  const Json loc = Json::array({kTableId});
  auto it = data.find(kTableId);
  // The program sorts the rows and reads the first and the last one, so a
  // table needs at least one row.
  const std::string noRows = "span_rating_table must list at least one row with instance and throughput";
  // A null table counts as missing.
  if (it == data.end() || it->is_null()) {
    errors.add("missing", loc, noRows);
  } else if (!it->is_array()) {
    errors.add("list_type", loc, "Input should be a valid list");
  } else if (it->empty()) {
    errors.add("too_short", loc, noRows);
  } else {
    std::vector<SizeConfig> rows;
    for (size_t i = 0; i < it->size(); ++i) {
      try {
        // Each row's loc carries its index, e.g. ["span_rating_table", 0]; a bad row is left out
        // but its errors are kept, and any error throws below.
        rows.push_back(SizeConfig::model_validate((*it)[i], at(loc, i)));
      } catch (const ValidationError& e) {
        errors.append(e.errors());
      }
    }
    out.span_rating_table = std::move(rows);
  }
  // At the top level, only id and the table are allowed.
  forbidExtras(data, {"id", kTableId}, Json::array(), errors);
  if (!errors.empty()) throw ValidationError(errors.list);
  return out;
}

Json dump_to_dict(const SizeTableConfig& config) {
  Json out = Json::object();
  out["id"] = config.id;
  // An absent table is written as null rather than an empty list.
  if (!config.span_rating_table) {
    out[kTableId] = nullptr;
    return out;
  }
  Json rows = Json::array();
  for (const auto& row : *config.span_rating_table) {
    rows.push_back({{"instance", row.instance}, {"throughput", row.throughput}});
  }
  out[kTableId] = std::move(rows);
  return out;
}

// An empty source makes the stderr lines say "span rating table".
Json load_from_dict(const Json& config_dict) { return validated(config_dict, ""); }

Json load_from_yaml(const std::string& yml_path) {
  Json doc = trelmark::load_from_yaml(yml_path);
  // Checked here so the message names the file; validated's own check then passes.
  if (!doc.is_object())
    throw TypeError(yml_path + ": span rating table: expected a dictionary, got " + config_access::kindName(doc));
  return validated(doc, yml_path);
}

}  // namespace trelmark::config_span_rating_table
