/*
 * Implements the byte encodings, using OpenSSL for random bytes and base64 and plain loops for
 * hex, CRC-32 and percent-encoding. randomHex passes its bytes through toHex, and crc32Base64
 * passes crc32's value through base64Encode. Only randomHex draws on outside state; crc32 builds
 * its lookup table once and reuses it on every call.
 */
#include "aws/encoding.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cctype>
#include <stdexcept>
#include <vector>

namespace trelmark::aws {

std::string toHex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    // High nibble first: the byte 0xA3 gives "a3".
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::string randomHex(std::size_t bytes) {
  std::vector<unsigned char> b(bytes);
  // RAND_bytes takes an int count; a count of zero skips the call and yields an empty string.
  if (bytes > 0 && RAND_bytes(b.data(), static_cast<int>(bytes)) != 1)
    throw std::runtime_error("no random bytes for an id");
  return toHex(std::string(b.begin(), b.end()));
}

std::string base64Encode(const std::string& bytes) {
  // EVP_EncodeBlock writes 4 characters for every 3 bytes, padded, plus a terminating NUL: 5 bytes
  // need 8 characters plus 1.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  // n does not count the NUL, so the resize drops it.
  out.resize(n);
  return out;
}

std::uint32_t crc32(std::string_view data, std::uint32_t running) {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      // Each entry is the CRC of one byte value under the reflected polynomial, so the main loop
      // handles a whole byte per step.
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  // Inverting on entry and on exit lets chunks chain: crc32(b, crc32(a)) equals the CRC of a
  // followed by b.
  std::uint32_t c = running ^ 0xFFFFFFFFu;
  for (unsigned char b : data) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

std::string crc32Base64(std::uint32_t crc) {
  // Big-endian order: 0x12345678 becomes the bytes 12 34 56 78, always 8 base64 characters.
  std::string bytes = {static_cast<char>(crc >> 24), static_cast<char>(crc >> 16), static_cast<char>(crc >> 8),
                       static_cast<char>(crc)};
  return base64Encode(bytes);
}

std::string base64Decode(const std::string& text) {
  std::string clean;
  for (char c : text)
    if (!std::isspace(static_cast<unsigned char>(c))) clean.push_back(c);
  // Whitespace such as line breaks is dropped first, and what remains must form whole groups of 4
  // characters.
  if (clean.size() % 4 != 0) throw std::runtime_error("invalid base64 text");
  std::string out(clean.size() / 4 * 3 + 1, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(clean.data()), static_cast<int>(clean.size()));
  if (n < 0) throw std::runtime_error("invalid base64 text");
  size_t pad = 0;
  if (!clean.empty() && clean.back() == '=') ++pad;
  if (clean.size() > 1 && clean[clean.size() - 2] == '=') ++pad;
  // EVP_DecodeBlock counts padding as zero bytes: a final group ending in "==" reports 3 bytes,
  // and only 1 is kept.
  out.resize(n - pad);
  return out;
}

std::string uriEncode(const std::string& text, bool keepSlash) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (unsigned char c : text) {
    // Bytes from 0x80 up are always encoded, so each byte of a multibyte character becomes its own
    // %XX; a space becomes %20.
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || (keepSlash && c == '/')) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 15]);
    }
  }
  return out;
}

std::string uriDecode(const std::string& text, bool plusIsSpace) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // A "%" without two hex digits after it is copied as it is, including one at the very end.
    if (c == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      // Two hex digits become one byte: %2F gives "/".
      out.push_back(static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace trelmark::aws
