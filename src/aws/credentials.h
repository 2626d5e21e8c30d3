#pragma once
// The keys a request is signed with, and where a session's keys come from
// over a long run: temporary keys (an instance role's, an assumed role's) are
// fetched again before they expire, as the SDKs do.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace trelmark::aws {

struct AwsCredentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::string session_token;                          // empty for long-term keys
  std::optional<std::int64_t> expiry = std::nullopt;  // epoch seconds, for keys that expire
};

// Credentials shared by a session and every client made from it. Keys with an
// expiry are refreshed through `refresh`: from 15 minutes before they expire a
// refresh is tried on use and a failed one only logged (the current keys still
// serve); from 10 minutes before, the refresh must succeed, else the call fails
// with AwsError("CredentialRefreshError").
class CredentialSource {
 public:
  using Refresh = std::function<AwsCredentials()>;
  explicit CredentialSource(AwsCredentials fixed);
  // origin names the keys in messages ("instance role web", "role arn:...").
  CredentialSource(AwsCredentials first, Refresh refresh, std::string origin);

  AwsCredentials current();

 private:
  std::mutex mutex_;
  AwsCredentials credentials_;
  Refresh refresh_;
  std::string origin_;
};

using CredentialSourcePtr = std::shared_ptr<CredentialSource>;

}  // namespace trelmark::aws
