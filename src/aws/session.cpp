/*
 * Builds AWS sessions by walking the default credential chain: environment keys, then a profile
 * from the shared files, then the instance role. profileCredentials turns a profile into a
 * CredentialSource. It follows source_profile links recursively and assumes roles through STS.
 * Assumed-role and instance-role sources keep a callback that fetches fresh keys. imdsGet does the
 * metadata service's token-then-GET exchange with retries, and both the first instance-role lookup
 * and its refresh go through it. AwsSession holds the source and a region, and client() passes the
 * same source and profile to every client.
 */
#include "aws/session.h"

#include <cstdlib>
#include <ctime>
#include <set>

#include "aws/http.h"
#include "aws/profile_config.h"
#include "aws/protocol.h"
#include "package/environment.h"
#include "package/json.h"
#include "package/logging.h"
#include "package/numbers.h"
#include "package/reply_limits.h"
#include "package/text.h"

namespace trelmark::aws {

namespace {

// Returns rather than throws the error, so callers can write throw unsupported(...).
AwsError unsupported(const std::string& profile, const std::string& what) {
  return AwsError("UnsupportedProfile",
                  "The config profile (" + profile + ") uses " + what + ", which this tool does not support");
}

// Keeps only the epoch seconds; a value timestampFromJson cannot read means no expiry.
std::optional<std::int64_t> expiryOf(const Json& value) {
  auto t = timestampFromJson(value);
  if (!t) return std::nullopt;
  return t->epoch;
}

// Calls STS AssumeRole with the base keys, in the profile's region or else defaultRegion().
// Without role_session_name the name is trelmark-session- plus the epoch seconds, so calls a
// second or more apart use different names. external_id and duration_seconds are sent only when
// set. A duration that does not parse as an integer is an InvalidConfigError.
AwsCredentials assumeRole(const CredentialSourcePtr& base, const std::string& profile, const ProfileSettings& s) {
  std::string region = setting(s, "region");
  if (region.empty()) region = defaultRegion();
  Json params = Json::object();
  params["RoleArn"] = setting(s, "role_arn");
  std::string name = setting(s, "role_session_name");
  params["RoleSessionName"] = name.empty() ? "trelmark-session-" + std::to_string(std::time(nullptr)) : name;
  if (!setting(s, "external_id").empty()) params["ExternalId"] = setting(s, "external_id");
  if (!setting(s, "duration_seconds").empty()) {
    auto seconds = parseInteger(setting(s, "duration_seconds"));
    if (!seconds)
      throw AwsError("InvalidConfigError", "The config profile (" + profile + ") has an invalid duration_seconds");
    params["DurationSeconds"] = *seconds;
  }
  // A one-off STS client, signed with the base source.
  Json reply = AwsClient("sts", region, base).call("AssumeRole", params);
  if (!reply.contains("Credentials"))
    throw AwsError("InvalidReply", "AssumeRole for profile " + profile + " returned no credentials");
  return credentialsFromAssumeRole(reply["Credentials"]);
}

// nullptr: the profile holds no credentials of its own (the chain goes on).
CredentialSourcePtr profileCredentials(const SharedFiles& files, const std::string& profile,
                                       std::set<std::string>& visiting) {
  // Also reached for a source_profile that names a missing profile.
  if (!files.has(profile)) throw AwsError("ProfileNotFound", "The config profile (" + profile + ") could not be found");
  auto s = files.settings(profile);
  std::string key = setting(s, "aws_access_key_id"), secret = setting(s, "aws_secret_access_key");
  // role_arn takes precedence over static keys in the same profile; those keys are used only when
  // the profile is its own source_profile.
  if (!setting(s, "role_arn").empty()) {
    if (!setting(s, "credential_source").empty()) throw unsupported(profile, "credential_source");
    if (!setting(s, "web_identity_token_file").empty()) throw unsupported(profile, "web_identity_token_file");
    if (!setting(s, "mfa_serial").empty()) throw unsupported(profile, "mfa_serial");
    std::string source = setting(s, "source_profile");
    if (source.empty())
      throw AwsError("InvalidConfigError", "The config profile (" + profile + ") has role_arn but no source_profile");
    CredentialSourcePtr base;
    if (source == profile) {
      if (key.empty() || secret.empty())
        throw AwsError("InvalidConfigError",
                       "The config profile (" + profile + ") is its own source_profile but holds no keys");
      base = std::make_shared<CredentialSource>(AwsCredentials{key, secret, setting(s, "aws_session_token")});
    } else {
      // visiting holds the profiles on the current source_profile path. With A sourcing B and B
      // sourcing A, A is inserted before B is read, and B's lookup of A throws naming A.
      if (visiting.count(source))
        throw AwsError("InfiniteLoopConfigError",
                       "Infinite loop in credential configuration detected at profile " + source);
      visiting.insert(profile);
      base = profileCredentials(files, source, visiting);
      // A source profile with neither keys nor a role yields nullptr, which cannot back a role.
      if (!base)
        throw AwsError("InvalidConfigError",
                       "The source_profile " + source + " of profile " + profile + " holds no credentials");
    }
    // The first keys are fetched now, so a bad role fails when the session is built. The callback
    // captures base, profile and settings by value so it can assume the role again later.
    AwsCredentials first = assumeRole(base, profile, s);
    return std::make_shared<CredentialSource>(
        std::move(first), [base, profile, s] { return assumeRole(base, profile, s); },
        "role " + setting(s, "role_arn") + " (profile " + profile + ")");
  }
  if (!key.empty() && !secret.empty())
    return std::make_shared<CredentialSource>(AwsCredentials{key, secret, setting(s, "aws_session_token")});
  // A single key is an error, not a fall-through to later sources.
  if (!key.empty() || !secret.empty())
    throw AwsError("PartialCredentialsError", "Partial credentials found in profile " + profile);
  if (!setting(s, "credential_process").empty()) throw unsupported(profile, "credential_process");
  if (!setting(s, "sso_start_url").empty() || !setting(s, "sso_session").empty()) throw unsupported(profile, "SSO");
  if (!setting(s, "web_identity_token_file").empty()) throw unsupported(profile, "web_identity_token_file");
  // Nothing in this profile, so the caller goes on to the instance role.
  return nullptr;
}

// The instance role's keys; nullopt when the metadata service offers none.
std::optional<AwsCredentials> instanceRoleCredentials() {
  const std::string base = "/latest/meta-data/iam/security-credentials/";
  // The listing's first line is taken as the role name.
  ImdsReply role = imdsGet(base);
  if (role.status != 200) return std::nullopt;
  std::string name = strip(role.body.substr(0, role.body.find('\n')));
  // The name is appended to the path, so one with a slash or ".." is refused.
  if (name.empty() || name.find('/') != std::string::npos || name.find("..") != std::string::npos) return std::nullopt;
  ImdsReply creds = imdsGet(base + name);
  if (creds.status != 200) return std::nullopt;
  Json doc;
  // Malformed JSON counts as no credentials, but a reply over the reply limits is an error.
  try {
    doc = parseReplyJson(creds.body);
  } catch (const Json::parse_error&) {
    return std::nullopt;
  } catch (const ReplyLimitError& e) {
    throw AwsError("ResponseParserError", std::string("Unable to parse the instance role's credentials: ") + e.what());
  }
  if (!doc.is_object() || !doc.contains("AccessKeyId") || !doc.contains("SecretAccessKey")) return std::nullopt;
  return AwsCredentials{doc.value("AccessKeyId", ""), doc.value("SecretAccessKey", ""), doc.value("Token", ""),
                        doc.contains("Expiration") ? expiryOf(doc["Expiration"]) : std::nullopt};
}

CredentialSourcePtr instanceRoleSource() {
  // Only the exact text true turns the lookup off.
  if (envValue("AWS_EC2_METADATA_DISABLED") == "true") return nullptr;
  auto first = instanceRoleCredentials();
  if (!first) return nullptr;
  return std::make_shared<CredentialSource>(
      std::move(*first),
      [] {
        // A refresh must produce keys, so no answer here throws instead of returning none.
        auto fresh = instanceRoleCredentials();
        if (!fresh) throw AwsError("NoCredentialsError", "the instance metadata service gave no role credentials");
        return *fresh;
      },
      "the instance role");
}

// Gives fallback for an unset, unparsable, zero or negative value.
double envNumber(const char* name, double fallback) {
  std::string v = envValue(name);
  if (v.empty()) return fallback;
  auto d = parseDouble(v);
  return d && *d > 0 ? *d : fallback;
}

}  // namespace

// at() throws when a key member is missing; Expiration is optional.
AwsCredentials credentialsFromAssumeRole(const Json& c) {
  return AwsCredentials{c.at("AccessKeyId").get<std::string>(), c.at("SecretAccessKey").get<std::string>(),
                        c.at("SessionToken").get<std::string>(),
                        c.contains("Expiration") ? expiryOf(c["Expiration"]) : std::nullopt};
}

AwsSession::AwsSession(AwsCredentials credentials, std::string region)
    : AwsSession(std::make_shared<CredentialSource>(std::move(credentials)), std::move(region)) {}

AwsSession::AwsSession(CredentialSourcePtr credentials, std::string region)
    : credentials_(std::move(credentials)), region_(std::move(region)) {}

AwsSession AwsSession::fromDefaultChain(const std::optional<std::string>& profile) {
  bool named = profile && !profile->empty();
  SharedFiles files;
  std::string name = activeProfile(profile);
  // chosen means a profile was asked for by argument or environment; only then must it exist.
  bool chosen = named || !envValue("AWS_PROFILE").empty() || !envValue("AWS_DEFAULT_PROFILE").empty();
  // As the SDKs do: a profile that was asked for must exist, even where the
  // environment's keys would serve, so a mistyped AWS_PROFILE never runs
  // under other keys than the ones meant.
  if (chosen && !files.has(name))
    throw AwsError("ProfileNotFound", "The config profile (" + name + ") could not be found");
  // Environment keys are skipped only for a profile passed in, not for one from AWS_PROFILE.
  // AWS_SECURITY_TOKEN stands in when AWS_SESSION_TOKEN is unset.
  if (!named) {
    std::string key = envValue("AWS_ACCESS_KEY_ID"), secret = envValue("AWS_SECRET_ACCESS_KEY");
    if (!key.empty() && !secret.empty()) {
      std::string token = envValue("AWS_SESSION_TOKEN");
      if (token.empty()) token = envValue("AWS_SECURITY_TOKEN");
      return AwsSession(AwsCredentials{key, secret, token}, defaultRegion());
    }
    // Half a key pair is a mistake to stop at, not a reason to sign as someone else.
    if (!key.empty() || !secret.empty())
      throw AwsError("PartialCredentialsError", std::string("Partial credentials found in env, missing: ") +
                                                    (key.empty() ? "AWS_ACCESS_KEY_ID" : "AWS_SECRET_ACCESS_KEY"));
  }
  // AWS_REGION, then AWS_DEFAULT_REGION, then the profile's region; an empty result is left for
  // client() to settle.
  std::string region = envValue("AWS_REGION");
  if (region.empty()) region = envValue("AWS_DEFAULT_REGION");
  if (files.has(name)) {
    if (region.empty()) region = setting(files.settings(name), "region");
    std::set<std::string> visiting;
    // When no profile was chosen and "default" is absent, the chain moves on to the instance role
    // without error.
    if (auto c = profileCredentials(files, name, visiting)) {
      AwsSession s(std::move(c), region);
      // profile_ is set only for profile-based sessions, so client() can read that profile's
      // settings.
      s.profile_ = name;
      return s;
    }
  }
  if (auto c = instanceRoleSource()) return AwsSession(std::move(c), region);
  throw AwsError("NoCredentialsError", "Unable to locate credentials");
}

AwsClientPtr AwsSession::client(const std::string& service, const std::string& region) const {
  // Region order: the argument, then the session's region, then defaultRegion for the recorded
  // profile.
  std::string r = !region.empty() ? region : region_;
  if (r.empty()) r = defaultRegion(profile_);
  return std::make_shared<AwsClient>(service, r, credentials_, profile_);
}

ImdsReply imdsGet(const std::string& path) {
  std::string endpoint = envValue("AWS_EC2_METADATA_SERVICE_ENDPOINT");
  if (endpoint.empty()) endpoint = "http://169.254.169.254";
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
  // Seconds become milliseconds: 1.5 gives 1500.
  long timeoutMs = static_cast<long>(envNumber("AWS_METADATA_SERVICE_TIMEOUT", 1.0) * 1000);
  // Truncated toward zero: 2.7 gives 2, and a value under 1 gives no attempts and the status-0
  // reply.
  int attempts = static_cast<int>(envNumber("AWS_METADATA_SERVICE_NUM_ATTEMPTS", 3));
  auto& log = logging::getLogger("trelmark.aws.session");
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    try {
      HttpRequest tokenReq;
      tokenReq.method = "PUT";
      tokenReq.url = endpoint + "/latest/api/token";
      // Asks for a token valid for 21600 seconds.
      tokenReq.headers = {{"X-aws-ec2-metadata-token-ttl-seconds", "21600"}};
      tokenReq.connectTimeoutMs = timeoutMs;
      tokenReq.timeoutMs = timeoutMs;
      HttpResponse tokenResp = transport().send(tokenReq);
      HttpRequest req;
      req.url = endpoint + path;
      req.connectTimeoutMs = timeoutMs;
      req.timeoutMs = timeoutMs;
      // When the token request is refused, the GET goes out without a token.
      if (tokenResp.status == 200) req.headers = {{"X-aws-ec2-metadata-token", tokenResp.body}};
      HttpResponse resp = transport().send(req);
      // 429 and 5xx are retried after 0.1 s, 0.2 s, and so on; on the last attempt the reply is
      // returned as it stands.
      if ((resp.status >= 500 || resp.status == 429) && attempt < attempts) {
        log.debug("instance metadata answered " + std::to_string(resp.status) + "; retrying");
        sleepSeconds(0.1 * attempt);
        continue;
      }
      return ImdsReply{resp.status, resp.body};
    } catch (const HttpConnectionError& e) {
      log.debug(std::string("instance metadata not reachable: ") + e.what());
      // After the last connection failure the loop ends without a pause.
      if (attempt < attempts) sleepSeconds(0.1 * attempt);
    }
  }
  // Every attempt failed to connect.
  return ImdsReply{0, ""};
}

}  // namespace trelmark::aws
