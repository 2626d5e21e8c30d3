#pragma once
// The keys a request is signed with.
#include <string>

namespace trelmark::aws {

struct AwsCredentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::string session_token;  // empty for long-term keys
};

}  // namespace trelmark::aws
