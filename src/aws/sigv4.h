#pragma once
// AWS Signature Version 4 and the hashing helpers it needs.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "aws/client.h"

namespace trelmark::aws {

using Headers = std::vector<std::pair<std::string, std::string>>;

std::string sha256Hex(const std::string& data);
std::string hmacSha256(const std::string& key, const std::string& data);
std::string toHex(const std::string& bytes);
std::string base64Encode(const std::string& bytes);
// CRC-32 (IEEE) as S3 checksums use it, running over several chunks.
std::uint32_t crc32(const std::string& data, std::uint32_t running = 0);
// The x-amz-checksum-crc32 text: base64 of the big-endian value.
std::string crc32Base64(std::uint32_t crc);
std::string base64Decode(const std::string& text);

// RFC 3986 percent-encoding: everything but A-Z a-z 0-9 - _ . ~ (and "/" when
// keepSlash) is encoded.
std::string uriEncode(const std::string& text, bool keepSlash = false);
std::string uriDecode(const std::string& text, bool plusIsSpace = false);

struct SigningInput {
  std::string method;
  std::string canonicalUri;  // already in its canonical (encoded) form
  std::vector<std::pair<std::string, std::string>> query;  // decoded names and values
  Headers headers;  // every header to sign (host included)
  std::string payloadHash;  // hex SHA-256 of the body, or UNSIGNED-PAYLOAD
  std::string amzDate;      // 20150830T123600Z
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
