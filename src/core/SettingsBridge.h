#pragma once
// The flat settings of one VPC built from a mode configuration: every key of
// the top level and of the sections vpc, controller, backup and test becomes
// a field readable by name.
#include <optional>
#include <string>

#include "core/BackupDescriptor.h"
#include "package/json.h"

namespace trelmark {

class SettingsBridge {
 public:
  // Throws KeyError / TypeError / std::runtime_error as the configuration
  // core specifies; the configuration is never changed.
  explicit SettingsBridge(const Json& config);

  // A field by name; throws KeyError naming it when absent.
  const Json& get(const std::string& name) const;
  bool has(const std::string& name) const;
  // Text form of a field (text unchanged, number in decimal).
  std::string text(const std::string& name) const;
  // The text form of a field that may be null or absent: none then.
  std::optional<std::string> optionalText(const std::string& name) const;
  const BackupDescriptor& backup_descriptor() const { return backup_descriptor_; }
  // The same settings on another local backup folder (a dry run's preview).
  SettingsBridge withBackupFolder(const std::string& base) const;
  // All merged fields except backup_descriptor, in merge order.
  const Json& fields() const { return fields_; }

  static Json _mergeContext(const Json& c1, const Json& c2);
  static void _setDefault(Json& context);

 private:
  Json fields_;
  BackupDescriptor backup_descriptor_;
};

}  // namespace trelmark
