#pragma once
// AWS Signature Version 4 and the hashing helpers it needs. Knows nothing of
// clients or transport: a request's parts and the keys in, the signature out.
#include <string>
#include <utility>
#include <vector>

#include "aws/credentials.h"
#include "aws/encoding.h"
#include "aws/headers.h"

namespace trelmark::aws {

std::string sha256Hex(const std::string& data);
std::string hmacSha256(const std::string& key, const std::string& data);

struct SigningInput {
  std::string method;
  std::string canonicalUri;                                // already in its canonical (encoded) form
  std::vector<std::pair<std::string, std::string>> query;  // decoded names and values
  Headers headers;                                         // every header to sign (host included)
  std::string payloadHash;                                 // hex SHA-256 of the body, or UNSIGNED-PAYLOAD
  std::string amzDate;                                     // 20150830T123600Z
  std::string region;
  std::string service;
};

struct Signature {
  std::string canonicalRequest;
  std::string stringToSign;
  std::string signature;      // hex
  std::string authorization;  // the Authorization header value
};

std::string signingKey(const std::string& secret, const std::string& date, const std::string& region,
                       const std::string& service);
std::string canonicalQueryString(const std::vector<std::pair<std::string, std::string>>& query);
Signature signV4(const SigningInput& in, const AwsCredentials& credentials);

// Current UTC time as 20150830T123600Z.
std::string amzDateNow();

}  // namespace trelmark::aws
