#include "core/config_keys.h"

#include <algorithm>
#include <cctype>
#include <functional>
#include <iterator>
#include <vector>

#include "core/SettingsBridge.h"
#include "core/config_access.h"
#include "package/Globals.h"
#include "package/files.h"
#include "package/text.h"
#include "package/values.h"

namespace trelmark::config_keys {

const std::vector<std::pair<std::string, std::string>> kGlobalConfigOptions = {
    {"configure_gw_name", "boolean"},
    {"configure_spoke_advertisement", "boolean"},
    {"add_vpc_cidr", "boolean"},
    {"filter_vgw_routes", "boolean"},
    {"filter_tgw_routes", "boolean"},
    {"configure_gw_lb_ep", "boolean"},
    {"configure_transit_gw_egress", "boolean"},
    {"configure_spoke_gw_hs", "boolean"},
    {"migrate_exitgate_eip", "boolean"},
    {"deploy_2_spokes_only", "boolean"},
    {"deploy_dummy_spokes", "boolean"},
    {"migrate_exitgate_one_spoke_per_az", "boolean"},
};

namespace {

using config_access::kindName;

// Present: any value, null included (the reader copies or prints it).
// A text key takes no empty text unless its kind says so: an empty name,
// address or folder is no value any request or path can serve.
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
  NonEmptyList,
  Folder,        // a local folder path, text or number
  BackupDir,     // the first folder(s) below the backup folder and of the S3 prefix
  Region,        // an AWS region name
  RegionOrNull,  // ... or null: from the instance metadata
  Bucket,        // an S3 bucket name
  BucketOrNull,  // ... or null: no mirror
  Controller,    // HOST or HOST:PORT
  SpokeTag,      // k:v,k2:v2 or k,v,k2,v2; null or "": no tag
  Workflow,      // null, or a mapping that names the account
  Addresses,     // distinct IPv4 address texts
  AccountName,   // a text, empty or null ("aws-" and the account id)
};

bool isText(const Json& v) { return v.is_string(); }
bool isTextOrNumber(const Json& v) { return v.is_string() || v.is_number_integer(); }

// The JSON kind alone.
bool fits(Kind kind, const Json& v) {
  switch (kind) {
    case Kind::Present:
      return true;
    case Kind::Text:
    case Kind::Region:
    case Kind::Bucket:
    case Kind::Controller:
      return isText(v);
    case Kind::TextOrNumber:
    case Kind::Folder:
    case Kind::BackupDir:
      return isTextOrNumber(v);
    case Kind::TextOrNull:
    case Kind::RegionOrNull:
    case Kind::BucketOrNull:
    case Kind::SpokeTag:
    case Kind::AccountName:
      return isText(v) || v.is_null();
    case Kind::TextNumberOrNull:
      return isTextOrNumber(v) || v.is_null();
    case Kind::HsMode:
      return v.is_number_integer() && v.get<long long>() >= 0 && v.get<long long>() <= 2;
    case Kind::Mapping:
      return v.is_object();
    case Kind::MappingOrNull:
    case Kind::Workflow:
      return v.is_object() || v.is_null();
    case Kind::TagOrNull:
      return v.is_null() || (v.is_object() && v.contains("key") && v["key"].is_string() && v.contains("value") &&
                             v["value"].is_string());
    case Kind::TextList:
    case Kind::Addresses:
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
    case Kind::AccountName:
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
    case Kind::Folder:
      return "a folder path";
    case Kind::BackupDir:
      return "a folder name";
    case Kind::Region:
      return "a region name such as us-east-1";
    case Kind::RegionOrNull:
      return "a region name such as us-east-1, or null";
    case Kind::Bucket:
      return "a bucket name";
    case Kind::BucketOrNull:
      return "a bucket name, or null";
    case Kind::Controller:
      return "HOST or HOST:PORT";
    case Kind::SpokeTag:
      return "a tag list such as k:v,k2:v2 or k,v,k2,v2, or null";
    case Kind::Workflow:
      return "a mapping with role_name, aws_account_id and region, or null";
    case Kind::Addresses:
      return "a list of IPv4 addresses";
  }
  return "";
}

bool allOf(const std::string& text, const std::function<bool(char)>& ok) {
  return std::all_of(text.begin(), text.end(), ok);
}
bool lowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool digit(char c) { return c >= '0' && c <= '9'; }

// us-east-1, us-gov-west-1, ap-southeast-3: AWS spells its regions in lower
// case, and an endpoint or a signature in any other spelling is no region.
bool regionForm(const std::string& r) {
  const std::vector<std::string> parts = split(r, '-');
  if (parts.size() < 3 || parts[0].size() != 2) return false;
  for (size_t i = 0; i + 1 < parts.size(); ++i)
    if (parts[i].empty() || !allOf(parts[i], [](char c) { return c >= 'a' && c <= 'z'; })) return false;
  return !parts.back().empty() && allOf(parts.back(), digit);
}

// The names S3 takes, those of old us-east-1 buckets included (capitals,
// underscores, up to 255 characters).
bool bucketForm(const std::string& b) {
  if (b.size() < 3 || b.size() > 255) return false;
  return allOf(b,
               [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_'; });
}

bool ipv4Form(const std::string& a) {
  const std::vector<std::string> parts = split(a, '.');
  if (parts.size() != 4) return false;
  for (const auto& p : parts) {
    if (p.empty() || p.size() > 3 || !allOf(p, digit) || (p.size() > 1 && p[0] == '0') || std::stoi(p) > 255)
      return false;
  }
  return true;
}

bool portForm(const std::string& p) {
  return !p.empty() && p.size() <= 5 && allOf(p, digit) && p[0] != '0' && std::stol(p) <= 65535;
}

// A controller's address as the requests put it after "https://": a host
// name, an IPv4 address or a bracketed IPv6 one, with an optional port; no
// scheme, path, user or blank.
bool controllerForm(const std::string& a) {
  std::string host = a, port;
  if (!a.empty() && a[0] == '[') {
    const size_t close = a.find(']');
    if (close == std::string::npos || close == 1) return false;
    if (!allOf(a.substr(1, close - 1),
               [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.'; }))
      return false;
    const std::string rest = a.substr(close + 1);
    if (rest.empty()) return true;
    return rest[0] == ':' && portForm(rest.substr(1));
  }
  if (const size_t colon = a.find(':'); colon != std::string::npos) {
    host = a.substr(0, colon);
    port = a.substr(colon + 1);
    if (!portForm(port)) return false;
  }
  if (host.empty() || host.size() > 253) return false;
  for (const auto& label : split(host, '.')) {
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    if (!allOf(label, [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-'; })) return false;
  }
  return true;
}

// One spelling per folder: the S3 prefix and the locks that two runs on one
// VPC meet at are made of it, and S3 keys and this machine's folders tell
// " exitgate-backup" and "Exitgate-Backup" from exitgate-backup.
bool backupDirForm(const std::string& d) {
  for (const auto& name : split(d, '/')) {
    if (name.empty() || name == "." || name == "..") return false;
    if (!allOf(name, [](char c) { return lowerAlnum(c) || c == '.' || c == '-' || c == '_'; })) return false;
  }
  return true;
}

// k:v,k2:v2 (a colon anywhere) or k,v,k2,v2 (leading commas dropped), each
// pair with a key: the controller takes no other, and a tag without a key is
// none.
bool spokeTagForm(const std::string& t) {
  if (t.empty()) return true;
  if (t.find(':') != std::string::npos) {
    for (const auto& item : split(t, ','))
      if (item.find(':') == std::string::npos || item.find(':') == 0) return false;
    return true;
  }
  const std::vector<std::string> items =
      split(t.substr(t.find_first_not_of(',') == std::string::npos ? t.size() : t.find_first_not_of(',')), ',');
  if (items.size() % 2 != 0) return false;
  for (size_t i = 0; i < items.size(); i += 2)
    if (items[i].empty()) return false;
  return true;
}

// What keeps a path from serving as a folder that the run creates or
// writes in: "" when none does, else what is in its way.
std::string folderTrouble(const std::string& path) {
  std::string at = path;
  while (!at.empty()) {
    if (pathExists(at)) {
      if (isDirectory(at)) return "";
      return at == path ? " (a file)" : " (under the file " + at + ")";
    }
    const size_t slash = at.find_last_of('/');
    if (slash == std::string::npos) return "";
    at = at.substr(0, slash);
  }
  return "";
}

// The form a value of the right kind must also have: "" when it has it,
// else what it must be (a folder's trouble after it).
std::string formTrouble(Kind kind, const Json& v) {
  if (kind == Kind::Workflow && v.is_object() && v.empty()) return expected(kind);
  if (kind == Kind::TagOrNull && v.is_object() && v["key"].get<std::string>().empty())
    return "a mapping with the texts key (not empty) and value, or null";
  if (kind == Kind::Addresses) {
    for (const auto& item : v)
      if (!ipv4Form(item.get<std::string>())) return expected(kind);
    return "";
  }
  if (!v.is_string() && !v.is_number_integer()) return "";
  const std::string text = textForm(v);
  switch (kind) {
    case Kind::Folder: {
      const std::string trouble = folderTrouble(text);
      return trouble.empty() ? "" : "a folder" + trouble;
    }
    case Kind::BackupDir:
      return backupDirForm(text) ? ""
                                 : "a folder name of lower-case letters, digits, '.', '-' and '_' (folders joined "
                                   "by '/')";
    case Kind::Region:
    case Kind::RegionOrNull:
      return regionForm(text) ? "" : expected(kind);
    case Kind::Bucket:
    case Kind::BucketOrNull:
      return bucketForm(text) ? "" : "a bucket name of 3 to 255 letters, digits, '.', '-' and '_'";
    case Kind::Controller:
      return controllerForm(text) ? "" : "HOST or HOST:PORT, such as 10.0.0.1 or ctl.example.com:8443";
    case Kind::SpokeTag:
      return spokeTagForm(text) ? "" : "a tag list such as k:v,k2:v2 or k,v,k2,v2, each pair with a key";
    default:
      return "";
  }
}

// Kinds whose empty text means something: no tag, the default account name.
bool takesEmptyText(Kind kind) { return kind == Kind::Present || kind == Kind::SpokeTag || kind == Kind::AccountName; }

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
      {"log_output_path", Kind::Folder, Read::Raw, kAll, kAll},
      {"workflow_account", Kind::Workflow, Read::Field, kAll, kAll},
      {"workflow_account.aws_account_id", Kind::TextNumberOrNull, Read::Raw, kAll, kAll, workflowGiven},
      {"workflow_account.role_name", Kind::TextOrNumber, Read::Raw, kAll, kAll, workflowGiven},
      {"workflow_account.region", Kind::RegionOrNull, Read::Raw, kAll, kAll, workflowGiven},
      {"vpc", Kind::Mapping, Read::Raw, kAll, kAll},
      {"vpc.aws_account_id", Kind::TextOrNumber, Read::Both, kAll, kAll},
      {"vpc.role_name", Kind::TextOrNumber, Read::Raw, kAll, kAll},
      {"vpc.region", Kind::Region, Read::Both, kAll, kAll},
      {"vpc.vpc_id", Kind::Text, Read::Field, kAll, kAll},
      {"vpc.vpc_id", Kind::Text, Read::Raw, kPrepare, kPrepare},
      {"vpc.eips", Kind::Addresses, Read::Raw, kPrepare, kPrepare},
      {"vpc.spoke_gw_name", Kind::Text, Read::Field, kSpoke, kSpoke},
      {"vpc.spoke_gw_size", Kind::TextOrNull, Read::Field, kSpoke & ~kNewEip, kSpoke},
      {"vpc.spoke_gw_tag", Kind::SpokeTag, Read::Field, kTested, kTested},
      {"vpc.tag_way_book", Kind::TagOrNull, Read::Field, kAll & ~kDelete, kAll & ~kDelete},
      {"controller", Kind::Mapping, Read::Raw, kAll, kAll},
      {"controller.controller_ip", Kind::Controller, Read::Field, kController, kController},
      {"controller.controller_user", Kind::Text, Read::Field, kController, kController},
      {"controller.controller_password_env", Kind::Text, Read::Field, kController, kController},
      {"controller.aws_account_name", Kind::TextOrNull, Read::Field, kAll, kAll},
      {"controller.ctrl_role_app", Kind::TextOrNumber, Read::Field, kController, kController},
      {"controller.ctrl_role_ec2", Kind::TextOrNumber, Read::Field, kController, kController},
      {"controller.gateway_role_app", Kind::TextNumberOrNull, Read::Field, 0, kController},
      {"controller.gateway_role_ec2", Kind::TextNumberOrNull, Read::Field, 0, kController},
      {"backup", Kind::Mapping, Read::Raw, kAll, kAll},
      {"backup.backup_folder", Kind::Folder, Read::Field, kAll, kAll},
      {"backup.exitgate_backup_dir", Kind::BackupDir, Read::Field, kAll, kAll},
      {"backup.s3_bucket", Kind::BucketOrNull, Read::Field, kAll, kAll},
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
  // A key of a closed set of values, or of a form, is named with the value
  // it got and the form it must take.
  std::vector<std::string> missing, unknown, mistyped, empty, outOfRange, disagreeing;

  void note(const std::string& place, Kind kind, const Json* value, bool required) {
    if (value == nullptr) {
      if (required) add(missing, place);
    } else if (!fits(kind, *value)) {
      if (kind == Kind::HsMode) {
        add(outOfRange, place + " must be " + expected(kind) + ", got " + pyRepr(*value));
      } else {
        add(mistyped, place + " (" + expected(kind) + ", got " + kindName(*value) + ")");
      }
    } else if (value->is_string() && value->get<std::string>().empty()) {
      if (!takesEmptyText(kind)) add(empty, place + " (" + expected(kind) + ")");
    } else if (const std::string form = formTrouble(kind, *value); !form.empty()) {
      add(outOfRange, place + " must be " + form + ", got " + pyRepr(*value));
    } else if (kind == Kind::Addresses) {
      // Each address goes to one record: a second would deploy on an address
      // a gateway of the run already holds.
      std::vector<std::string> seen;
      for (const auto& item : *value) {
        const std::string address = item.get<std::string>();
        if (std::find(seen.begin(), seen.end(), address) != seen.end()) {
          add(outOfRange, place + " names " + address + " more than once: each address goes to one record");
        }
        seen.push_back(address);
      }
    }
  }

  static void add(std::vector<std::string>& list, const std::string& entry) {
    for (const auto& e : list)
      if (e == entry) return;
    list.push_back(entry);
  }

  std::string text() const {
    std::string out;
    const auto part = [&out](const std::string& heading, const std::vector<std::string>& entries) {
      if (!entries.empty()) out += (out.empty() ? "" : "; ") + heading + joined(entries);
    };
    part("missing keys: ", missing);
    part("unknown keys: ", unknown);
    part("mistyped keys: ", mistyped);
    part("empty keys: ", empty);
    for (const auto& entry : outOfRange) out += (out.empty() ? "" : "; ") + entry;
    part("disagreeing copies: ", disagreeing);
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

// The names inside a mapping of fixed members ("workflow_account.regoin
// (did you mean workflow_account.region?)").
void checkMembers(const Json& mapping, const std::string& place, const std::vector<std::string>& names,
                  Findings& findings) {
  if (!mapping.is_object()) return;
  for (const auto& [name, value] : mapping.items()) {
    if (std::find(names.begin(), names.end(), name) != names.end()) continue;
    const std::string* nearest = nearestOf(name, names);
    Findings::add(findings.unknown,
                  place + "." + name + (nearest ? " (did you mean " + place + "." + *nearest + "?)" : std::string()));
  }
}

void checkSingleVpcNames(const Json& config, unsigned mode, Findings& findings) {
  for (const auto& [name, value] : config.items()) noteUnknown(config, "", name, mode, findings);
  for (const char* section : kSections) {
    auto it = config.find(section);
    if (it == config.end() || !it->is_object()) continue;
    for (const auto& [name, value] : it->items()) noteUnknown(config, std::string(section) + ".", name, mode, findings);
  }
  // The mappings the readers take member by member, wherever they stand.
  static const std::vector<std::string> workflowNames = {"aws_account_id", "role_name", "region"};
  static const std::vector<std::string> tagNames = {"key", "value"};
  const auto members = [&](const Json& where, const std::string& prefix) {
    if (auto w = where.find("workflow_account"); w != where.end())
      checkMembers(*w, prefix + "workflow_account", workflowNames, findings);
    if (auto t = where.find("tag_way_book"); t != where.end())
      checkMembers(*t, prefix + "tag_way_book", tagNames, findings);
  };
  members(config, "");
  for (const char* section : kSections)
    if (auto it = config.find(section); it != config.end() && it->is_object()) members(*it, std::string(section) + ".");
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

// The names the walk's readers take at each place of a VPC-migration
// configuration. The layout is shared with the readers of the Terraform
// migration, which may read keys this tool does not: a name is refused only
// within a slip of the keyboard of one of these ("config.exitgate_backupdir
// (did you mean config.exitgate_backup_dir?)"), which a reader would never
// find.
void checkNearMisses(const Json& mapping, const std::string& place, const std::vector<std::string>& names,
                     Findings& findings) {
  if (!mapping.is_object()) return;
  for (const auto& [name, value] : mapping.items()) {
    if (std::find(names.begin(), names.end(), name) != names.end()) continue;
    if (const std::string* nearest = nearestOf(name, names))
      Findings::add(findings.unknown, place + name + " (did you mean " + place + *nearest + "?)");
  }
}

void checkVpcMigrationNames(const Json& config, Findings& findings) {
  const auto section = [&](const std::string& place, const std::vector<std::string>& names) {
    if (const Json* mapping = at(config, place)) checkNearMisses(*mapping, place + ".", names, findings);
  };
  checkNearMisses(config, "", {"id", "terraform", "quillvane", "aws", "config", "account_info"}, findings);
  section("terraform",
          {"terraform_output", "tf_cloud", "module_name", "terraform_version", "quillvane_provider", "aws_provider"});
  section("quillvane", {"controller_ip", "tf_controller_access", "ctrl_role_app", "ctrl_role_ec2", "gateway_role_app",
                        "gateway_role_ec2"});
  section("quillvane.tf_controller_access", {"username"});
  section("aws", {"s3"});
  section("aws.s3", {"name", "role_name", "account", "region"});
  std::vector<std::string> options = {"exitgate_backup_dir", "import_resources"};
  for (const auto& [option, type] : kGlobalConfigOptions) options.push_back(option);
  section("config", options);
  const Json* accounts = at(config, "account_info");
  if (accounts == nullptr || !accounts->is_array()) return;
  for (size_t a = 0; a < accounts->size(); ++a) {
    const std::string account = "account_info[" + std::to_string(a) + "].";
    const Json& entry = (*accounts)[a];
    checkNearMisses(entry, account,
                    {"account_id", "role_name", "account_name", "velox", "max_velox_performance", "spoke_ha",
                     "spoke_gw_size", "regions", "onboard_account", "enable_spoke_egress"},
                    findings);
    const Json* regions = at(entry, "regions");
    if (regions == nullptr || !regions->is_array()) continue;
    for (size_t r = 0; r < regions->size(); ++r) {
      const std::string region = account + "regions[" + std::to_string(r) + "].";
      checkNearMisses((*regions)[r], region, {"region", "vpcs"}, findings);
      const Json* vpcs = at((*regions)[r], "vpcs");
      if (vpcs == nullptr || !vpcs->is_array()) continue;
      for (size_t v = 0; v < vpcs->size(); ++v)
        checkNearMisses((*vpcs)[v], region + "vpcs[" + std::to_string(v) + "].",
                        {"vpc_id", "spoke_gw_size", "spoke_gw_name"}, findings);
    }
  }
}

// A VPC-migration configuration: the shared sections and every account,
// region and VPC entry, each of which a run may reach. The start-up reads the
// first VPC of the first region of the first account; any other account or
// region may have an empty list (the walk logs its banner and goes on).
void checkVpcMigration(const Json& config, Findings& findings) {
  checkEntry(config, "",
             {{"terraform.terraform_output", Kind::Folder},
              {"quillvane.controller_ip", Kind::Text},
              {"quillvane.tf_controller_access.username", Kind::Text},
              {"quillvane.ctrl_role_app", Kind::TextOrNumber},
              {"quillvane.ctrl_role_ec2", Kind::TextOrNumber},
              {"quillvane.gateway_role_app", Kind::TextNumberOrNull},
              {"quillvane.gateway_role_ec2", Kind::TextNumberOrNull},
              {"aws.s3.name", Kind::Bucket},
              {"aws.s3.role_name", Kind::TextOrNumber},
              {"aws.s3.account", Kind::TextNumberOrNull},
              {"aws.s3.region", Kind::RegionOrNull},
              {"config.exitgate_backup_dir", Kind::BackupDir},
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
                {"account_name", Kind::AccountName},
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
                 {{"region", Kind::Region}, {"vpcs", a == 0 && r == 0 ? Kind::NonEmptyList : Kind::List}}, findings);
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
    checkVpcMigrationNames(config, findings);
  } else if (unsigned mode = modeBit(id)) {
    checkSingleVpc(config, mode, findings);
  }
  return findings.text();
}

}  // namespace trelmark::config_keys
