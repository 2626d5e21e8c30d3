#include "core/config_keys.h"

#include <algorithm>
#include <functional>
#include <iterator>
#include <vector>

#include "core/SettingsBridge.h"
#include "core/config_access.h"
#include "package/Globals.h"
#include "package/values.h"

namespace trelmark::config_keys {
namespace {

using config_access::kindName;

// Present: any value, null included (the reader copies or prints it).
enum class Kind {
  Present,
  Text,
  TextOrNumber,
  TextOrNull,
  TextNumberOrNull,
  HsMode,
  Mapping,
  MappingOrNull,
  TagOrNull,
  TextList,
  List,
  NonEmptyList
};

bool fits(Kind kind, const Json& v) {
  switch (kind) {
    case Kind::Present:
      return true;
    case Kind::Text:
      return v.is_string();
    case Kind::TextOrNumber:
      return v.is_string() || v.is_number_integer();
    case Kind::TextOrNull:
      return v.is_string() || v.is_null();
    case Kind::TextNumberOrNull:
      return v.is_string() || v.is_number_integer() || v.is_null();
    case Kind::HsMode:
      return v.is_number_integer() && v.get<long long>() >= 0 && v.get<long long>() <= 2;
    case Kind::Mapping:
      return v.is_object();
    case Kind::MappingOrNull:
      return v.is_object() || v.is_null();
    case Kind::TagOrNull:
      return v.is_null() || (v.is_object() && v.contains("key") && v["key"].is_string() && v.contains("value") &&
                             v["value"].is_string());
    case Kind::TextList:
      if (!v.is_array()) return false;
      for (const auto& item : v)
        if (!item.is_string()) return false;
      return true;
    case Kind::List:
      return v.is_array();
    case Kind::NonEmptyList:
      return v.is_array() && !v.empty();
  }
  return false;
}

const char* expected(Kind kind) {
  switch (kind) {
    case Kind::Present:
      return "any value";
    case Kind::Text:
      return "a text";
    case Kind::TextOrNumber:
      return "a text or a number";
    case Kind::TextOrNull:
      return "a text or null";
    case Kind::TextNumberOrNull:
      return "a text, a number or null";
    case Kind::HsMode:
      return "0, 1 or 2";
    case Kind::Mapping:
      return "a mapping";
    case Kind::MappingOrNull:
      return "a mapping or null";
    case Kind::TagOrNull:
      return "a mapping with the texts key and value, or null";
    case Kind::TextList:
      return "a list of texts";
    case Kind::List:
      return "a list";
    case Kind::NonEmptyList:
      return "a list of at least one entry";
  }
  return "";
}

// Raw: read from the configuration at exactly that place. Field: read from
// the merged settings, so it may stand at the top level or in any section;
// the place given is where the examples put it. Both: read raw there and as a
// field elsewhere, so a copy in a later section would make the two readers
// disagree (the VPC's clients in one region, its spoke gateway in another).
enum class Read { Raw, Field, Both };

// The modes of one configuration layout, one bit each.
enum Mode : unsigned {
  kDelete = 1u << 0,      // delete_exitgates_release_eips
  kNewEip = 1u << 1,      // replace_exitgate_with_new_eip
  kNewEipTest = 1u << 2,  // replace_exitgate_with_new_eip_and_test
  kRetain = 1u << 3,      // replace_exitgate_retain_eip_no_tmp_exitgate
  kAzReplace = 1u << 4,   // replace_exitgate_with_az_affinity
  kKeepOne = 1u << 5,     // keep_one_exitgate_per_az
  kPrepare = 1u << 6,     // prepare_exitgate_az_affinity
};
const unsigned kAll = kDelete | kNewEip | kNewEipTest | kRetain | kAzReplace | kKeepOne | kPrepare;
const unsigned kController = kNewEip | kNewEipTest | kRetain | kAzReplace | kKeepOne;
const unsigned kSpoke = kNewEip | kNewEipTest | kRetain | kAzReplace;
const unsigned kTested = kNewEipTest | kRetain | kAzReplace;

unsigned modeBit(const std::string& id) {
  static const std::vector<std::pair<std::string, unsigned>> bits = {
      {"delete_exitgates_release_eips", kDelete},
      {"replace_exitgate_with_new_eip", kNewEip},
      {"replace_exitgate_with_new_eip_and_test", kNewEipTest},
      {"replace_exitgate_retain_eip_no_tmp_exitgate", kRetain},
      {"replace_exitgate_with_az_affinity", kAzReplace},
      {"keep_one_exitgate_per_az", kKeepOne},
      {"prepare_exitgate_az_affinity", kPrepare},
  };
  for (const auto& [name, bit] : bits)
    if (name == id) return bit;
  return 0;
}

struct Key {
  const char* place;  // "section.key" or "key"
  Kind kind;
  Read read;
  unsigned required;  // the modes that fail without it
  unsigned checked;   // the modes that read it when present
  // Read only when this holds of the merged settings.
  std::function<bool(const Json& merged)> when = nullptr;
};

// The tests run on true or the number 1; any other value runs none.
bool testEnabled(const Json& merged) {
  auto it = merged.find("enable_test");
  if (it == merged.end()) return false;
  return it->is_boolean() ? it->get<bool>() : it->is_number() && it->get<double>() == 1.0;
}

bool workflowGiven(const Json& merged) {
  auto it = merged.find("workflow_account");
  return it != merged.end() && it->is_object() && !it->empty();
}

// Every key a single-VPC mode reads, in the order of the examples.
const std::vector<Key>& singleVpcKeys() {
  static const std::vector<Key> keys = {
      {"hs_mode", Kind::HsMode, Read::Field, kAll, kAll},
      {"log_output_path", Kind::TextOrNumber, Read::Raw, kAll, kAll},
      {"workflow_account", Kind::MappingOrNull, Read::Field, kAll, kAll},
      {"workflow_account.aws_account_id", Kind::TextNumberOrNull, Read::Raw, kAll, kAll, workflowGiven},
      {"workflow_account.role_name", Kind::TextOrNumber, Read::Raw, kAll, kAll, workflowGiven},
      {"workflow_account.region", Kind::TextOrNull, Read::Raw, kAll, kAll, workflowGiven},
      {"vpc", Kind::Mapping, Read::Raw, kAll, kAll},
      {"vpc.aws_account_id", Kind::TextOrNumber, Read::Both, kAll, kAll},
      {"vpc.role_name", Kind::TextOrNumber, Read::Raw, kAll, kAll},
      {"vpc.region", Kind::Text, Read::Both, kAll, kAll},
      {"vpc.vpc_id", Kind::Text, Read::Field, kAll, kAll},
      {"vpc.vpc_id", Kind::Text, Read::Raw, kPrepare, kPrepare},
      {"vpc.eips", Kind::TextList, Read::Raw, kPrepare, kPrepare},
      {"vpc.spoke_gw_name", Kind::Text, Read::Field, kSpoke, kSpoke},
      {"vpc.spoke_gw_size", Kind::TextOrNull, Read::Field, kSpoke & ~kNewEip, kSpoke},
      {"vpc.spoke_gw_tag", Kind::TextOrNull, Read::Field, kTested, kTested},
      {"vpc.tag_way_book", Kind::TagOrNull, Read::Field, kAll & ~kDelete, kAll & ~kDelete},
      {"controller", Kind::Mapping, Read::Raw, kAll, kAll},
      {"controller.controller_ip", Kind::Text, Read::Field, kController, kController},
      {"controller.controller_user", Kind::Text, Read::Field, kController, kController},
      {"controller.controller_password_env", Kind::Text, Read::Field, kController, kController},
      {"controller.aws_account_name", Kind::TextOrNull, Read::Field, kAll, kAll},
      {"controller.ctrl_role_app", Kind::TextOrNumber, Read::Field, kController, kController},
      {"controller.ctrl_role_ec2", Kind::TextOrNumber, Read::Field, kController, kController},
      {"controller.gateway_role_app", Kind::TextNumberOrNull, Read::Field, 0, kController},
      {"controller.gateway_role_ec2", Kind::TextNumberOrNull, Read::Field, 0, kController},
      {"backup", Kind::Mapping, Read::Raw, kAll, kAll},
      {"backup.backup_folder", Kind::TextOrNumber, Read::Field, kAll, kAll},
      {"backup.exitgate_backup_dir", Kind::TextOrNumber, Read::Field, kAll, kAll},
      {"backup.s3_bucket", Kind::TextOrNull, Read::Field, kAll, kAll},
      {"test", Kind::Mapping, Read::Raw, kAll, kAll},
      {"test.enable_test", Kind::Present, Read::Field, kTested, kTested},
      {"test.input_test_config", Kind::Text, Read::Field, kTested, kTested, testEnabled},
      {"test.output_test_config", Kind::Text, Read::Field, kTested, kTested, testEnabled},
  };
  return keys;
}

// The value at a dotted place, or nullptr.
const Json* at(const Json& root, const std::string& place) {
  const Json* node = &root;
  size_t start = 0;
  while (true) {
    const size_t dot = place.find('.', start);
    const std::string part = place.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (!node->is_object()) return nullptr;
    auto it = node->find(part);
    if (it == node->end()) return nullptr;
    node = &*it;
    if (dot == std::string::npos) return node;
    start = dot + 1;
  }
}

// The sections merged into the settings, in the order they are merged.
const char* const kSections[] = {"vpc", "controller", "backup", "test"};

// What a mode's settings hold: the top level with every section that is a
// mapping laid over it, as the settings are built.
Json mergedSettings(const Json& config) {
  Json merged = config;
  for (const char* section : kSections) {
    auto it = config.find(section);
    if (it != config.end() && it->is_object()) merged = SettingsBridge::_mergeContext(merged, *it);
  }
  return merged;
}

struct Findings {
  // A key of a closed set of values is named with the value it got.
  std::vector<std::string> missing, unknown, mistyped, outOfRange, disagreeing;

  void note(const std::string& place, Kind kind, const Json* value, bool required) {
    if (value == nullptr) {
      if (required) add(missing, place);
    } else if (fits(kind, *value)) {
      return;
    } else if (kind == Kind::HsMode) {
      add(outOfRange, place + " must be " + expected(kind) + ", got " + pyRepr(*value));
    } else {
      add(mistyped, place + " (" + expected(kind) + ", got " + kindName(*value) + ")");
    }
  }

  static void add(std::vector<std::string>& list, const std::string& entry) {
    for (const auto& e : list)
      if (e == entry) return;
    list.push_back(entry);
  }

  std::string text() const {
    std::string out;
    if (!missing.empty()) out = "missing keys: " + joined(missing);
    if (!unknown.empty()) out += (out.empty() ? "" : "; ") + std::string("unknown keys: ") + joined(unknown);
    if (!mistyped.empty()) out += (out.empty() ? "" : "; ") + std::string("mistyped keys: ") + joined(mistyped);
    for (const auto& entry : outOfRange) out += (out.empty() ? "" : "; ") + entry;
    if (!disagreeing.empty())
      out += (out.empty() ? "" : "; ") + std::string("disagreeing copies: ") + joined(disagreeing);
    return out;
  }
};

// Characters to add, remove or change to turn one text into the other.
size_t editDistance(const std::string& a, const std::string& b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// "section." for a key's place, "" for the top level.
std::string prefixOf(const std::string& place) {
  const auto dot = place.rfind('.');
  return dot == std::string::npos ? "" : place.substr(0, dot + 1);
}

std::string nameOf(const std::string& place) { return place.substr(place.rfind('.') + 1); }

// Where a name may stand. A name some single-VPC mode reads may stand in a
// configuration of any mode (one file serves several), as that mode's readers
// take it: a field anywhere, a raw key only at its place. A key read both ways
// may also stand at the top level beside its place, which always wins there.
struct Placement {
  bool known = false;
  bool anywhere = false;
  bool topBesideHome = false;
  std::string home;  // the prefix of its place
};

Placement placementOf(const std::string& name, unsigned mode) {
  if (name == "backup_descriptor") return {true, true, false, ""};  // replaced by the descriptor
  if (name == "id") return {true, false, false, ""};
  // What this mode reads of the name decides; a name it does not read is
  // placed as the modes that do read it place it.
  std::vector<const Key*> readers;
  for (unsigned modes : {mode, kAll}) {
    for (const Key& key : singleVpcKeys())
      if ((key.checked & modes) && prefixOf(key.place) != "workflow_account." && nameOf(key.place) == name)
        readers.push_back(&key);
    if (!readers.empty()) break;
  }
  Placement placement;
  bool raw = false, field = false;
  for (const Key* key : readers) {
    placement.known = true;
    raw = raw || key->read != Read::Field;
    field = field || key->read != Read::Raw;
    if (key->read != Read::Field) placement.home = prefixOf(key->place);
  }
  placement.anywhere = placement.known && !raw;
  placement.topBesideHome = raw && field && !placement.home.empty();
  return placement;
}

bool allowedAt(const Json& config, const std::string& prefix, const std::string& name, unsigned mode) {
  const Placement p = placementOf(name, mode);
  if (!p.known) return false;
  if (p.anywhere || prefix == p.home) return true;
  return prefix.empty() && p.topBesideHome && at(config, p.home + name) != nullptr;
}

// The candidate nearest to the name when it is near enough to be a slip of
// the keyboard.
const std::string* nearestOf(const std::string& name, const std::vector<std::string>& candidates) {
  const std::string* nearest = nullptr;
  size_t best = std::max<size_t>(2, name.size() / 3) + 1;
  for (const auto& candidate : candidates) {
    const size_t d = editDistance(name, candidate);
    if (d < best) best = d, nearest = &candidate;
  }
  return nearest;
}

// "vpc.region" written as one name, for the key region of the section vpc:
// the hint that nests it, or "" when the name is no such place.
std::string nestingHint(const Json& config, const std::string& name, unsigned mode) {
  const auto dot = name.find('.');
  if (dot == std::string::npos) return "";
  const std::string section = name.substr(0, dot), key = name.substr(dot + 1);
  if (std::find(std::begin(kSections), std::end(kSections), section) == std::end(kSections)) return "";
  if (!allowedAt(config, section + ".", key, mode)) return "";
  return " (write it nested: " + key + " inside the " + section + " section)";
}

// "vpc.spoke_gw_nme (did you mean vpc.spoke_gw_name?)": the nearest known
// name, at this place if it may stand here and else at its own;
// "controller.region (did you mean vpc.region?)": a name known only at
// another place; "vpc.region (write it nested: ...)": a place spelt as one
// name.
void noteUnknown(const Json& config, const std::string& prefix, const std::string& name, unsigned mode,
                 Findings& findings) {
  if (allowedAt(config, prefix, name, mode)) return;
  if (const std::string hint = prefix.empty() ? nestingHint(config, name, mode) : ""; !hint.empty()) {
    Findings::add(findings.unknown, name + hint);
    return;
  }
  static const std::vector<std::string> names = [] {
    std::vector<std::string> all = {"id", "backup_descriptor"};
    for (const Key& key : singleVpcKeys())
      if (prefixOf(key.place) != "workflow_account." &&
          std::find(all.begin(), all.end(), nameOf(key.place)) == all.end())
        all.push_back(nameOf(key.place));
    return all;
  }();
  std::string hint;
  if (const std::string* nearest = nearestOf(name, names)) {
    const std::string place = allowedAt(config, prefix, *nearest, mode) ? prefix : placementOf(*nearest, mode).home;
    hint = " (did you mean " + place + *nearest + "?)";
  }
  Findings::add(findings.unknown, prefix + name + hint);
}

void checkSingleVpcNames(const Json& config, unsigned mode, Findings& findings) {
  for (const auto& [name, value] : config.items()) noteUnknown(config, "", name, mode, findings);
  for (const char* section : kSections) {
    auto it = config.find(section);
    if (it == config.end() || !it->is_object()) continue;
    for (const auto& [name, value] : it->items()) noteUnknown(config, std::string(section) + ".", name, mode, findings);
  }
  static const std::vector<std::string> workflowNames = {"aws_account_id", "role_name", "region"};
  auto workflow = config.find("workflow_account");
  if (workflow == config.end() || !workflow->is_object()) return;
  for (const auto& [name, value] : workflow->items()) {
    if (std::find(workflowNames.begin(), workflowNames.end(), name) != workflowNames.end()) continue;
    const std::string* nearest = nearestOf(name, workflowNames);
    Findings::add(
        findings.unknown,
        "workflow_account." + name + (nearest ? " (did you mean workflow_account." + *nearest + "?)" : std::string()));
  }
}

// A key read both at its place and as a field may also stand at the top
// level, where it never wins: a copy there that differs would leave the
// operator believing in the other value (its region, its account).
void checkTopLevelCopies(const Json& config, Findings& findings) {
  for (const Key& key : singleVpcKeys()) {
    if (key.read != Read::Both) continue;
    const std::string name = nameOf(key.place);
    const Json* top = at(config, name);
    const Json* home = at(config, key.place);
    // A null copy is no value: it never overrides one that is set.
    if (top == nullptr || home == nullptr || top->is_null() || home->is_null() || *top == *home) continue;
    // An account id as a number and as its digits is one account.
    if (fits(Kind::TextOrNumber, *top) && fits(Kind::TextOrNumber, *home) && textForm(*top) == textForm(*home))
      continue;
    Findings::add(findings.disagreeing, name + " is " + pyRepr(*top) + ", " + key.place + " is " + pyRepr(*home));
  }
}

void checkSingleVpc(const Json& config, unsigned mode, Findings& findings) {
  const Json merged = mergedSettings(config);
  for (const Key& key : singleVpcKeys()) {
    if (!(key.checked & mode)) continue;
    if (key.when && !key.when(merged)) continue;
    const std::string place = key.place;
    const Json* value = nullptr;
    if (key.read != Read::Field) {
      // The inner keys of workflow_account are read from the merged field.
      value = place.rfind("workflow_account.", 0) == 0 ? at(merged, place) : at(config, place);
    } else {
      const auto dot = place.rfind('.');
      value = at(merged, dot == std::string::npos ? place : place.substr(dot + 1));
    }
    findings.note(place, key.kind, value, (key.required & mode) != 0);
  }
  checkSingleVpcNames(config, mode, findings);
  checkTopLevelCopies(config, findings);
}

struct EntryKey {
  const char* key;
  Kind kind;
};

void checkEntry(const Json& entry, const std::string& prefix, const std::vector<EntryKey>& keys, Findings& findings) {
  for (const auto& key : keys) findings.note(prefix + key.key, key.kind, at(entry, key.key), true);
}

// A VPC-migration configuration: the shared sections and every account,
// region and VPC entry, each of which a run may reach. The start-up reads the
// first VPC of the first region of the first account; any other account or
// region may have an empty list (the walk logs its banner and goes on).
void checkVpcMigration(const Json& config, Findings& findings) {
  checkEntry(config, "",
             {{"terraform.terraform_output", Kind::TextOrNumber},
              {"quillvane.controller_ip", Kind::Text},
              {"quillvane.tf_controller_access.username", Kind::Text},
              {"quillvane.ctrl_role_app", Kind::TextOrNumber},
              {"quillvane.ctrl_role_ec2", Kind::TextOrNumber},
              {"quillvane.gateway_role_app", Kind::TextNumberOrNull},
              {"quillvane.gateway_role_ec2", Kind::TextNumberOrNull},
              {"aws.s3.name", Kind::Text},
              {"aws.s3.role_name", Kind::TextOrNumber},
              {"aws.s3.account", Kind::TextNumberOrNull},
              {"aws.s3.region", Kind::TextOrNull},
              {"config.exitgate_backup_dir", Kind::TextOrNumber},
              // The walk's option readers.
              {"config.import_resources", Kind::Present},
              {"terraform.tf_cloud", Kind::Present},
              {"terraform.module_name", Kind::Present},
              {"terraform.terraform_version", Kind::Present},
              {"terraform.quillvane_provider", Kind::Present},
              {"terraform.aws_provider", Kind::Present},
              {"account_info", Kind::NonEmptyList}},
             findings);
  const Json* accounts = at(config, "account_info");
  if (accounts == nullptr || !accounts->is_array()) return;
  for (size_t a = 0; a < accounts->size(); ++a) {
    const std::string account = "account_info[" + std::to_string(a) + "].";
    const Json& entry = (*accounts)[a];
    checkEntry(entry, account,
               {{"account_id", Kind::TextOrNumber},
                {"role_name", Kind::TextOrNumber},
                {"account_name", Kind::TextOrNull},
                {"velox", Kind::Present},
                {"max_velox_performance", Kind::Present},
                {"spoke_ha", Kind::Present},
                {"spoke_gw_size", Kind::Present},
                {"regions", a == 0 ? Kind::NonEmptyList : Kind::List}},
               findings);
    const Json* regions = at(entry, "regions");
    if (regions == nullptr || !regions->is_array()) continue;
    for (size_t r = 0; r < regions->size(); ++r) {
      const std::string region = account + "regions[" + std::to_string(r) + "].";
      checkEntry((*regions)[r], region,
                 {{"region", Kind::Text}, {"vpcs", a == 0 && r == 0 ? Kind::NonEmptyList : Kind::List}}, findings);
      const Json* vpcs = at((*regions)[r], "vpcs");
      if (vpcs == nullptr || !vpcs->is_array()) continue;
      for (size_t v = 0; v < vpcs->size(); ++v) {
        checkEntry((*vpcs)[v], region + "vpcs[" + std::to_string(v) + "].",
                   {{"vpc_id", Kind::Text}, {"spoke_gw_size", Kind::TextOrNull}, {"spoke_gw_name", Kind::Text}},
                   findings);
      }
    }
  }
}

}  // namespace

std::string problems(const Json& config) {
  if (!config.is_object() || !config.contains("id") || !config["id"].is_string()) return "";
  const std::string id = config["id"].get<std::string>();
  Findings findings;
  if (Globals::VPC_MIGRATION_ModeIds.count(id)) {
    checkVpcMigration(config, findings);
  } else if (unsigned mode = modeBit(id)) {
    checkSingleVpc(config, mode, findings);
  }
  return findings.text();
}

}  // namespace trelmark::config_keys
