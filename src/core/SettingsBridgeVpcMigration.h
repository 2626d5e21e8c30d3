#pragma once
// Maps one VPC of a multi-account VPC-migration configuration to a
// single-VPC configuration of the mode "delete_exitgates_release_eips".
#include <stdexcept>

#include "package/json.h"

namespace trelmark {

// A position beyond the end of the account, region or VPC list.
class IndexError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The first VPC of the first region of the first account.
class SettingsBridgeVpcMigration {
 public:
  explicit SettingsBridgeVpcMigration(const Json& config);
  // The same dictionary at every call.
  Json& getConfig() { return config_; }
  const Json& getConfig() const { return config_; }

 private:
  Json config_;
};

// The VPC at the given zero-based positions in account_info, the account's
// regions and the region's vpcs.
class SettingsBridgeMultipleVpcMigration {
 public:
  SettingsBridgeMultipleVpcMigration(const Json& config, int aindex, int rindex, int vindex);
  Json& getConfig() { return config_; }
  const Json& getConfig() const { return config_; }

 private:
  Json config_;
};

// The derived single-VPC configuration; shared by both bridges.
Json deriveVpcMigrationConfig(const Json& config, int aindex, int rindex, int vindex);

}  // namespace trelmark
