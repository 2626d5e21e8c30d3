#pragma once
// Byte encodings the wire formats use: hex, base64, percent-encoding and the
// CRC-32 of S3 checksums.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace trelmark::aws {

std::string toHex(const std::string& bytes);
// `bytes` random bytes from the system's secure source, in hex: the one
// maker of the tool's random ids (client tokens, run ids, serial marks).
std::string randomHex(std::size_t bytes);
std::string base64Encode(const std::string& bytes);
// Throws std::runtime_error on text that is not base64.
std::string base64Decode(const std::string& text);
// CRC-32 (IEEE) as S3 checksums use it, running over several chunks.
std::uint32_t crc32(std::string_view data, std::uint32_t running = 0);
// The x-amz-checksum-crc32 text: base64 of the big-endian value.
std::string crc32Base64(std::uint32_t crc);

// RFC 3986 percent-encoding: everything but A-Z a-z 0-9 - _ . ~ (and "/" when
// keepSlash) is encoded.
std::string uriEncode(const std::string& text, bool keepSlash = false);
std::string uriDecode(const std::string& text, bool plusIsSpace = false);

}  // namespace trelmark::aws
