#include "aws/session.h"

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <set>
#include <sstream>

#include "aws/http.h"
#include "package/json.h"
#include "package/logging.h"

namespace trelmark {

using namespace aws;

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

std::string expandHome(const std::string& path) {
  if (path.rfind("~/", 0) == 0) return env("HOME") + path.substr(1);
  return path;
}

IniSections loadIni(const std::string& path) {
  std::ifstream in(expandHome(path));
  if (!in) return {};
  std::stringstream ss;
  ss << in.rdbuf();
  return parseIni(ss.str());
}

std::string configPath() {
  std::string p = env("AWS_CONFIG_FILE");
  return p.empty() ? "~/.aws/config" : p;
}
std::string credentialsPath() {
  std::string p = env("AWS_SHARED_CREDENTIALS_FILE");
  return p.empty() ? "~/.aws/credentials" : p;
}

// Both files read fresh on each use; they are small and read a few times per run.
struct SharedFiles {
  IniSections config = loadIni(configPath());
  IniSections credentials = loadIni(credentialsPath());

  bool has(const std::string& profile) const {
    return credentials.count(profile) || config.count("profile " + profile) ||
           (profile == "default" && config.count("default"));
  }
  // The profile's settings: the config file's, overlaid by the credentials file's.
  std::map<std::string, std::string> settings(const std::string& profile) const {
    std::map<std::string, std::string> out;
    if (profile == "default" && config.count("default")) out = config.at("default");
    if (auto it = config.find("profile " + profile); it != config.end())
      for (const auto& [k, v] : it->second) out[k] = v;
    if (auto it = credentials.find(profile); it != credentials.end())
      for (const auto& [k, v] : it->second) out[k] = v;
    return out;
  }
};

std::string activeProfile(const std::optional<std::string>& profile) {
  if (profile && !profile->empty()) return *profile;
  std::string p = env("AWS_PROFILE");
  if (p.empty()) p = env("AWS_DEFAULT_PROFILE");
  return p.empty() ? "default" : p;
}

std::string get(const std::map<std::string, std::string>& m, const std::string& k) {
  auto it = m.find(k);
  return it == m.end() ? "" : it->second;
}

AwsError unsupported(const std::string& profile, const std::string& what) {
  return AwsError("UnsupportedProfile",
                  "The config profile (" + profile + ") uses " + what + ", which this tool does not support");
}

AwsCredentials assumeRole(const AwsCredentials& base, const std::string& profile,
                          const std::map<std::string, std::string>& s) {
  std::string region = get(s, "region");
  if (region.empty()) region = defaultRegion();
  Json params = Json::object();
  params["RoleArn"] = get(s, "role_arn");
  std::string name = get(s, "role_session_name");
  params["RoleSessionName"] = name.empty() ? "trelmark-session-" + std::to_string(std::time(nullptr)) : name;
  if (!get(s, "external_id").empty()) params["ExternalId"] = get(s, "external_id");
  if (!get(s, "duration_seconds").empty()) {
    try {
      params["DurationSeconds"] = std::stoi(get(s, "duration_seconds"));
    } catch (...) {
      throw AwsError("InvalidConfigError", "The config profile (" + profile + ") has an invalid duration_seconds");
    }
  }
  Json reply = AwsClient("sts", region, base).call("AssumeRole", params);
  if (!reply.contains("Credentials"))
    throw AwsError("InvalidReply", "AssumeRole for profile " + profile + " returned no credentials");
  const Json& c = reply["Credentials"];
  return AwsCredentials{c.value("AccessKeyId", ""), c.value("SecretAccessKey", ""), c.value("SessionToken", "")};
}

// nullopt: the profile holds no credentials of its own (the chain goes on).
std::optional<AwsCredentials> profileCredentials(const SharedFiles& files, const std::string& profile,
                                                 std::set<std::string>& visiting) {
  if (!files.has(profile)) throw AwsError("ProfileNotFound", "The config profile (" + profile + ") could not be found");
  auto s = files.settings(profile);
  std::string key = get(s, "aws_access_key_id"), secret = get(s, "aws_secret_access_key");
  if (!get(s, "role_arn").empty()) {
    if (!get(s, "credential_source").empty()) throw unsupported(profile, "credential_source");
    if (!get(s, "web_identity_token_file").empty()) throw unsupported(profile, "web_identity_token_file");
    if (!get(s, "mfa_serial").empty()) throw unsupported(profile, "mfa_serial");
    std::string source = get(s, "source_profile");
    if (source.empty())
      throw AwsError("InvalidConfigError",
                     "The config profile (" + profile + ") has role_arn but no source_profile");
    AwsCredentials base;
    if (source == profile) {
      if (key.empty() || secret.empty())
        throw AwsError("InvalidConfigError",
                       "The config profile (" + profile + ") is its own source_profile but holds no keys");
      base = AwsCredentials{key, secret, get(s, "aws_session_token")};
    } else {
      if (visiting.count(source))
        throw AwsError("InfiniteLoopConfigError",
                       "Infinite loop in credential configuration detected at profile " + source);
      visiting.insert(profile);
      auto c = profileCredentials(files, source, visiting);
      if (!c)
        throw AwsError("InvalidConfigError",
                       "The source_profile " + source + " of profile " + profile + " holds no credentials");
      base = *c;
    }
    return assumeRole(base, profile, s);
  }
  if (!key.empty() && !secret.empty()) return AwsCredentials{key, secret, get(s, "aws_session_token")};
  if (!key.empty() || !secret.empty())
    throw AwsError("PartialCredentialsError", "Partial credentials found in profile " + profile);
  if (!get(s, "credential_process").empty()) throw unsupported(profile, "credential_process");
  if (!get(s, "sso_start_url").empty() || !get(s, "sso_session").empty()) throw unsupported(profile, "SSO");
  if (!get(s, "web_identity_token_file").empty()) throw unsupported(profile, "web_identity_token_file");
  return std::nullopt;
}

std::optional<AwsCredentials> instanceRoleCredentials() {
  if (env("AWS_EC2_METADATA_DISABLED") == "true") return std::nullopt;
  const std::string base = "/latest/meta-data/iam/security-credentials/";
  ImdsReply role = imdsGet(base);
  if (role.status != 200) return std::nullopt;
  std::string name = trim(role.body.substr(0, role.body.find('\n')));
  if (name.empty() || name.find('/') != std::string::npos || name.find("..") != std::string::npos)
    return std::nullopt;
  ImdsReply creds = imdsGet(base + name);
  if (creds.status != 200) return std::nullopt;
  Json doc = Json::parse(creds.body, nullptr, false);
  if (!doc.is_object() || !doc.contains("AccessKeyId") || !doc.contains("SecretAccessKey")) return std::nullopt;
  return AwsCredentials{doc.value("AccessKeyId", ""), doc.value("SecretAccessKey", ""), doc.value("Token", "")};
}

double envNumber(const char* name, double fallback) {
  std::string v = env(name);
  if (v.empty()) return fallback;
  try {
    double d = std::stod(v);
    return d > 0 ? d : fallback;
  } catch (...) {
    return fallback;
  }
}

}  // namespace

IniSections aws::parseIni(const std::string& text) {
  IniSections out;
  std::istringstream in(text);
  std::string line, section;
  bool inSection = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string t = trim(line);
    if (t.empty() || t[0] == '#' || t[0] == ';') continue;
    if (t[0] == '[') {
      size_t close = t.find(']');
      if (close == std::string::npos) continue;
      section = trim(t.substr(1, close - 1));
      // "[profile   x]" names profile x
      if (section.rfind("profile", 0) == 0 && section.size() > 7 && (section[7] == ' ' || section[7] == '\t'))
        section = "profile " + trim(section.substr(7));
      out[section];
      inSection = true;
      continue;
    }
    if (!inSection || line[0] == ' ' || line[0] == '\t') continue;  // nested sub-settings
    size_t eq = t.find('=');
    if (eq == std::string::npos) continue;
    std::string value = trim(t.substr(eq + 1));
    // an inline comment needs a blank before it
    for (const char* c : {" #", " ;", "\t#", "\t;"})
      if (size_t p = value.find(c); p != std::string::npos) value = trim(value.substr(0, p));
    out[section][trim(t.substr(0, eq))] = value;
  }
  return out;
}

std::string profileSetting(const std::string& key, const std::optional<std::string>& profile) {
  SharedFiles files;
  return get(files.settings(activeProfile(profile)), key);
}

std::string defaultRegion(const std::optional<std::string>& profile) {
  std::string r = env("AWS_REGION");
  if (r.empty()) r = env("AWS_DEFAULT_REGION");
  if (r.empty()) r = profileSetting("region", profile);
  return r.empty() ? "us-east-1" : r;
}

AwsSession::AwsSession(AwsCredentials credentials, std::string region)
    : credentials_(std::move(credentials)), region_(std::move(region)) {}

AwsSession AwsSession::fromDefaultChain(const std::optional<std::string>& profile) {
  bool named = profile && !profile->empty();
  if (!named) {
    std::string key = env("AWS_ACCESS_KEY_ID"), secret = env("AWS_SECRET_ACCESS_KEY");
    if (!key.empty() && !secret.empty()) {
      std::string token = env("AWS_SESSION_TOKEN");
      if (token.empty()) token = env("AWS_SECURITY_TOKEN");
      return AwsSession({key, secret, token}, defaultRegion());
    }
  }
  SharedFiles files;
  std::string name = activeProfile(profile);
  bool chosen = named || !env("AWS_PROFILE").empty() || !env("AWS_DEFAULT_PROFILE").empty();
  std::string region = env("AWS_REGION");
  if (region.empty()) region = env("AWS_DEFAULT_REGION");
  if (files.has(name)) {
    if (region.empty()) region = get(files.settings(name), "region");
    std::set<std::string> visiting;
    if (auto c = profileCredentials(files, name, visiting)) {
      AwsSession s(*c, region);
      s.profile_ = name;
      return s;
    }
  } else if (chosen) {
    throw AwsError("ProfileNotFound", "The config profile (" + name + ") could not be found");
  }
  if (auto c = instanceRoleCredentials()) return AwsSession(*c, region);
  throw AwsError("NoCredentialsError", "Unable to locate credentials");
}

AwsClientPtr AwsSession::client(const std::string& service, const std::string& region) const {
  std::string r = !region.empty() ? region : region_;
  if (r.empty()) r = defaultRegion(profile_);
  return std::make_shared<AwsClient>(service, r, credentials_);
}

ImdsReply imdsGet(const std::string& path) {
  std::string endpoint = env("AWS_EC2_METADATA_SERVICE_ENDPOINT");
  if (endpoint.empty()) endpoint = "http://169.254.169.254";
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
  long timeoutMs = static_cast<long>(envNumber("AWS_METADATA_SERVICE_TIMEOUT", 1.0) * 1000);
  int attempts = static_cast<int>(envNumber("AWS_METADATA_SERVICE_NUM_ATTEMPTS", 3));
  auto& log = logging::getLogger("trelmark.aws.session");
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    try {
      HttpRequest tokenReq;
      tokenReq.method = "PUT";
      tokenReq.url = endpoint + "/latest/api/token";
      tokenReq.headers = {{"X-aws-ec2-metadata-token-ttl-seconds", "21600"}};
      tokenReq.connectTimeoutMs = timeoutMs;
      tokenReq.timeoutMs = timeoutMs;
      HttpResponse tokenResp = transport().send(tokenReq);
      HttpRequest req;
      req.url = endpoint + path;
      req.connectTimeoutMs = timeoutMs;
      req.timeoutMs = timeoutMs;
      if (tokenResp.status == 200) req.headers = {{"X-aws-ec2-metadata-token", tokenResp.body}};
      HttpResponse resp = transport().send(req);
      if ((resp.status >= 500 || resp.status == 429) && attempt < attempts) {
        log.debug("instance metadata answered " + std::to_string(resp.status) + "; retrying");
        sleepSeconds(0.1 * attempt);
        continue;
      }
      return ImdsReply{resp.status, resp.body};
    } catch (const HttpConnectionError& e) {
      log.debug(std::string("instance metadata not reachable: ") + e.what());
      if (attempt < attempts) sleepSeconds(0.1 * attempt);
    }
  }
  return ImdsReply{0, ""};
}

}  // namespace trelmark
