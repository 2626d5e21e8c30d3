#pragma once
// The shared config and credentials files (AWS_CONFIG_FILE,
// AWS_SHARED_CREDENTIALS_FILE) and the settings of a profile in them. Read
// fresh on each use: they are small and read a few times per run.
#include <map>
#include <optional>
#include <string>

namespace trelmark::aws {

using IniSections = std::map<std::string, std::map<std::string, std::string>>;
using ProfileSettings = std::map<std::string, std::string>;

// The AWS shared-file dialect of INI: [section], key = value, whole-line #
// and ; comments (a # or ; after a value belongs to it); indented
// sub-settings are skipped.
IniSections parseIni(const std::string& text);

struct SharedFiles {
  SharedFiles();  // reads both files now
  IniSections config;
  IniSections credentials;

  bool has(const std::string& profile) const;
  // The profile's settings: the config file's, overlaid by the credentials file's.
  ProfileSettings settings(const std::string& profile) const;
};

// The named profile, else AWS_PROFILE, else AWS_DEFAULT_PROFILE, else "default".
std::string activeProfile(const std::optional<std::string>& profile);
// A setting of a profile ("" when absent).
std::string setting(const ProfileSettings& settings, const std::string& key);

// Region when none is given: AWS_REGION, AWS_DEFAULT_REGION, the profile's
// region (the named one, else AWS_PROFILE, else default), us-east-1.
std::string defaultRegion(const std::optional<std::string>& profile = std::nullopt);
// A setting of the active profile in the shared files ("" when absent).
std::string profileSetting(const std::string& key, const std::optional<std::string>& profile = std::nullopt);

}  // namespace trelmark::aws
