/*
 * Reads the AWS shared config and credentials files into section maps and answers profile lookups
 * from them. parseIni splits text into sections of key/value pairs, SharedFiles loads both files
 * when built, and settings() layers a profile's sections from both. Each profileSetting or
 * defaultRegion call builds a new SharedFiles, so the files are read again every time.
 */
#include "aws/profile_config.h"

#include <fstream>
#include <sstream>

#include "package/environment.h"
#include "package/text.h"

namespace trelmark::aws {

namespace {

// Only a leading "~/" is replaced by $HOME: "~/.aws/config" with HOME "/h" becomes
// "/h/.aws/config".
std::string expandHome(const std::string& path) {
  if (path.rfind("~/", 0) == 0) return envValue("HOME") + path.substr(1);
  return path;
}

IniSections loadIni(const std::string& path) {
  std::ifstream in(expandHome(path));
  // A missing or unreadable file gives no sections rather than an error.
  if (!in) return {};
  std::stringstream ss;
  ss << in.rdbuf();
  return parseIni(ss.str());
}

std::string configPath() {
  std::string p = envValue("AWS_CONFIG_FILE");
  return p.empty() ? "~/.aws/config" : p;
}
std::string credentialsPath() {
  std::string p = envValue("AWS_SHARED_CREDENTIALS_FILE");
  return p.empty() ? "~/.aws/credentials" : p;
}

}  // namespace

IniSections parseIni(const std::string& text) {
  IniSections out;
  std::istringstream in(text);
  std::string line, section;
  bool inSection = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string t = strip(line);
    if (t.empty() || t[0] == '#' || t[0] == ';') continue;
    if (t[0] == '[') {
      size_t close = t.find(']');
      // A line with "[" but no "]" is skipped, and the previous section stays current.
      if (close == std::string::npos) continue;
      // Brackets and surrounding spaces are stripped, so "[ default ]" names default;
      // "[profiledev]", with nothing between, is kept as is.
      section = strip(t.substr(1, close - 1));
      // "[profile   x]" names profile x
      if (section.rfind("profile", 0) == 0 && section.size() > 7 && (section[7] == ' ' || section[7] == '\t'))
        section = "profile " + strip(section.substr(7));
      // Creates the section even with no keys, so has() finds an empty profile.
      out[section];
      inSection = true;
      continue;
    }
    // Indentation is tested on the raw line; key lines before the first section are dropped.
    if (!inSection || line[0] == ' ' || line[0] == '\t') continue;  // nested sub-settings
    // Splits at the first "=", so "a = b=c" stores "b=c" under "a"; a repeated key keeps its last
    // value.
    size_t eq = t.find('=');
    if (eq == std::string::npos) continue;
    // As the SDKs read these files, a "#" or ";" after a value is part of it:
    // only whole lines are comments.
    out[section][strip(t.substr(0, eq))] = strip(t.substr(eq + 1));
  }
  return out;
}

SharedFiles::SharedFiles() : config(loadIni(configPath())), credentials(loadIni(credentialsPath())) {}

// Config sections of named profiles carry the "profile " prefix and credentials sections do not; a
// bare [default] in config counts only for default.
bool SharedFiles::has(const std::string& profile) const {
  return credentials.count(profile) || config.count("profile " + profile) ||
         (profile == "default" && config.count("default"));
}

ProfileSettings SharedFiles::settings(const std::string& profile) const {
  ProfileSettings out;
  // Later layers win: config [default], then [profile name], then the credentials section of the
  // same name.
  if (profile == "default" && config.count("default")) out = config.at("default");
  if (auto it = config.find("profile " + profile); it != config.end())
    for (const auto& [k, v] : it->second) out[k] = v;
  if (auto it = credentials.find(profile); it != credentials.end())
    for (const auto& [k, v] : it->second) out[k] = v;
  return out;
}

std::string activeProfile(const std::optional<std::string>& profile) {
  // An empty name counts as none given.
  if (profile && !profile->empty()) return *profile;
  std::string p = envValue("AWS_PROFILE");
  if (p.empty()) p = envValue("AWS_DEFAULT_PROFILE");
  return p.empty() ? "default" : p;
}

std::string setting(const ProfileSettings& settings, const std::string& key) {
  auto it = settings.find(key);
  return it == settings.end() ? "" : it->second;
}

std::string profileSetting(const std::string& key, const std::optional<std::string>& profile) {
  SharedFiles files;
  return setting(files.settings(activeProfile(profile)), key);
}

std::string defaultRegion(const std::optional<std::string>& profile) {
  std::string r = envValue("AWS_REGION");
  if (r.empty()) r = envValue("AWS_DEFAULT_REGION");
  if (r.empty()) r = profileSetting("region", profile);
  return r.empty() ? "us-east-1" : r;
}

}  // namespace trelmark::aws
