/*
 * Builds the flat settings of one VPC from a mode configuration and derives where its backups
 * live. The constructor checks the id, lays the sections vpc, controller, backup and test over the
 * top level in that order with _mergeContext, builds the BackupDescriptor from the merged values,
 * then fills the default account name. Reads go through get, which refuses the descriptor's name;
 * text and optionalText build on it. withBackupFolder copies everything and swaps only the local
 * folder.
 */
#include "core/SettingsBridge.h"

#include <stdexcept>

#include "core/config_access.h"
#include "package/Globals.h"
#include "package/exceptions.h"
#include "package/files.h"
#include "package/values.h"

namespace trelmark {

using config_access::requireKey;
using config_access::requireMapping;

namespace {

const char* const kBackupDescriptor = "backup_descriptor";

bool isModeId(const Json& id) { return id.is_string() && Globals::ModeIds.count(id.get<std::string>()) > 0; }

}  // namespace

SettingsBridge::SettingsBridge(const Json& config) {
  const Json& id = requireKey(config, "id");
  if (!isModeId(id)) {
    throw std::runtime_error("Invalid config " + textForm(id) + ", expecting " + Globals::idsText(Globals::ModeIds) +
                             "!");
  }
  Json merged = config;
  for (const char* section : {"vpc", "controller", "backup", "test"}) {
    // Each section is taken from the original configuration and laid over what has been merged so
    // far, so a key in a later section wins over the top level and earlier sections unless it is
    // null; a section that is not a mapping is a TypeError naming it.
    merged = _mergeContext(merged, requireMapping(requireKey(config, section), section));
  }

  Json base_path = requireKey(merged, "backup_folder");
  // Each part becomes a folder under the backup folder: none may climb out of
  // it or cut the path short.
  std::string relative_path =
      requireSafeRelativePath(textForm(requireKey(merged, "exitgate_backup_dir")), "exitgate_backup_dir");
  // The merged settings still hold the vpc section itself, so the account id comes from
  // vpc.aws_account_id, not from a flattened copy elsewhere.
  const Json& account_id = requireKey(requireKey(merged, "vpc"), "aws_account_id");
  relative_path += "/" + requireSafeName(textForm(account_id), "aws_account_id");
  relative_path += "/" + requireSafeName(textForm(requireKey(merged, "vpc_id")), "vpc_id");
  Json bucket_name = requireKey(merged, "s3_bucket");
  backup_descriptor_ = BackupDescriptor(std::move(base_path), std::move(relative_path), std::move(bucket_name));
  // The descriptor replaces any configured key of that name; it is reached
  // through backup_descriptor(), not as a plain value.
  merged.erase(kBackupDescriptor);

  // Runs after the merge so a name set in any section counts; aws_account_name must be present
  // somewhere, even as null, or this throws KeyError.
  _setDefault(merged);
  fields_ = std::move(merged);
}

const Json& SettingsBridge::get(const std::string& name) const {
  if (name == kBackupDescriptor) {
    throw TypeError("backup_descriptor is not a plain value; read it with backup_descriptor()");
  }
  auto it = fields_.find(name);
  if (it == fields_.end()) throw KeyError(name);
  return *it;
}

// True for the descriptor's name, since backup_descriptor() always serves it, even though get
// throws for it.
bool SettingsBridge::has(const std::string& name) const { return name == kBackupDescriptor || fields_.contains(name); }

SettingsBridge SettingsBridge::withBackupFolder(const std::string& base) const {
  SettingsBridge moved = *this;
  // The folder is changed in both places so fields() and the descriptor agree; the relative path
  // and bucket stay, keeping the account and VPC folders.
  moved.fields_["backup_folder"] = base;
  moved.backup_descriptor_ =
      BackupDescriptor(base, backup_descriptor_.getRelativePath(), backup_descriptor_.getBucketName());
  return moved;
}

std::string SettingsBridge::text(const std::string& name) const { return textForm(get(name)); }

std::optional<std::string> SettingsBridge::optionalText(const std::string& name) const {
  if (!has(name) || get(name).is_null()) return std::nullopt;
  return text(name);
}

Json SettingsBridge::_mergeContext(const Json& c1, const Json& c2) {
  requireMapping(c1, "settings");
  requireMapping(c2, "settings section");
  Json result = c1;
  // Example: c1 {a: 1}, c2 {a: null, b: null} gives {a: 1, b: null}; a new key is added even when
  // null.
  for (const auto& [key, value] : c2.items()) {
    auto it = result.find(key);
    if (it == result.end()) {
      result[key] = value;
    } else if (!value.is_null()) {
      *it = value;
    }
    // A null never blanks a value set in an earlier place.
  }
  return result;
}

void SettingsBridge::_setDefault(Json& context) {
  // Any non-null name is kept as is, empty text included; a null becomes "aws-" plus the account
  // id, e.g. 123 gives "aws-123".
  if (!requireKey(context, "aws_account_name").is_null()) return;
  context["aws_account_name"] = "aws-" + textForm(requireKey(context, "aws_account_id"));
}

}  // namespace trelmark
