#pragma once
// AWS sessions: where credentials and the default region come from.
#include <optional>
#include <string>

#include "aws/client.h"
#include "aws/credentials.h"
#include "aws/profile_config.h"
#include "package/json.h"

namespace trelmark::aws {

class AwsSession {
 public:
  // Default credential chain: environment (AWS_ACCESS_KEY_ID,
  // AWS_SECRET_ACCESS_KEY, AWS_SESSION_TOKEN; skipped when a profile is named
  // here; only one of the two keys is the error "PartialCredentialsError"), the shared credentials and config files
  // (AWS_SHARED_CREDENTIALS_FILE, AWS_CONFIG_FILE) with the profile named here, else AWS_PROFILE, else "default"
  // (static keys, or role_arn + source_profile through STS AssumeRole), then the instance role through the instance
  // metadata service (unless AWS_EC2_METADATA_DISABLED=true). Throws AwsError: "ProfileNotFound", "UnsupportedProfile"
  // (credential_process, SSO, web identity, credential_source, mfa_serial), "NoCredentialsError", or the STS error.
  // Assumed-role and instance-role keys are refreshed before they expire.
  static AwsSession fromDefaultChain(const std::optional<std::string>& profile = std::nullopt);
  // Keys that never change.
  AwsSession(AwsCredentials credentials, std::string region = "");
  // Keys that may be refreshed; every client made from the session shares them.
  AwsSession(CredentialSourcePtr credentials, std::string region = "");
  // region "" -> the session's region -> AWS_REGION / AWS_DEFAULT_REGION /
  // the profile's region -> us-east-1
  AwsClientPtr client(const std::string& service, const std::string& region = "") const;
  // The keys as they are now (refreshed first when they are about to expire).
  AwsCredentials credentials() const { return credentials_->current(); }
  const CredentialSourcePtr& credentialSource() const { return credentials_; }
  const std::string& region() const { return region_; }

 private:
  CredentialSourcePtr credentials_;
  std::string region_;
  std::optional<std::string> profile_;  // the profile the chain read, for its settings
};

// The keys in an AssumeRole reply's Credentials member, with their expiry.
// Throws when a member is missing.
AwsCredentials credentialsFromAssumeRole(const Json& credentials);

struct ImdsReply {
  int status;  // 0 when the service could not be reached at all
  std::string body;
};
// IMDSv2 token first (PUT /latest/api/token), then a plain GET with the token
// (without one when the token request was refused). Time-out per request
// AWS_METADATA_SERVICE_TIMEOUT seconds (1), attempts
// AWS_METADATA_SERVICE_NUM_ATTEMPTS (3) on connection failures, 429 and 5xx.
// AWS_EC2_METADATA_SERVICE_ENDPOINT moves it (default http://169.254.169.254).
ImdsReply imdsGet(const std::string& path);

}  // namespace trelmark::aws
