/*
 * Computes AWS Signature Version 4: the canonical request, the string to sign, the derived signing
 * key and the Authorization value. All hashing goes through one sha256 helper that reuses a
 * per-thread digest context. HMAC is built on that helper by hand instead of through OpenSSL's
 * HMAC call. signV4 also keeps the last derived key per thread, keyed by secret, date, region and
 * service.
 */
#include "aws/sigv4.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string_view>

namespace trelmark::aws {

namespace {

// OpenSSL's one-shot SHA256() and HMAC() look the algorithm up on every call,
// which costs more than hashing a request; the digest is fetched once and a
// context kept per thread.
const EVP_MD* sha256Md() {
  // Fetched on first use; falls back to the built-in EVP_sha256 when the provider fetch fails.
  static const EVP_MD* md = [] {
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return fetched ? fetched : EVP_sha256();
  }();
  return md;
}

struct CtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Hashes the parts as one concatenated message into out, which must hold 32 bytes. Re-initialising
// each call lets one context serve every call on the thread.
void sha256(std::initializer_list<std::string_view> parts, unsigned char out[SHA256_DIGEST_LENGTH]) {
  thread_local std::unique_ptr<EVP_MD_CTX, CtxDeleter> ctx(EVP_MD_CTX_new());
  unsigned int len = 0;
  if (!ctx || EVP_DigestInit_ex(ctx.get(), sha256Md(), nullptr) != 1) throw std::runtime_error("SHA-256 unavailable");
  for (std::string_view p : parts) EVP_DigestUpdate(ctx.get(), p.data(), p.size());
  if (EVP_DigestFinal_ex(ctx.get(), out, &len) != 1 || len != SHA256_DIGEST_LENGTH)
    throw std::runtime_error("SHA-256 failed");
}

}  // namespace

std::string sha256Hex(const std::string& data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  sha256({data}, digest);
  // 32 raw bytes become 64 hex characters.
  return toHex(std::string(reinterpret_cast<char*>(digest), sizeof digest));
}

// HMAC-SHA256 (RFC 2104) on the cached digest.
std::string hmacSha256(const std::string& key, const std::string& data) {
  // SHA-256 works on 64-byte blocks: a longer key is hashed to 32 bytes, and any key is then
  // zero-padded to 64.
  constexpr size_t kBlock = 64;
  unsigned char k[kBlock] = {};
  if (key.size() > kBlock)
    sha256({key}, k);
  else
    std::memcpy(k, key.data(), key.size());
  unsigned char ipad[kBlock], opad[kBlock];
  for (size_t i = 0; i < kBlock; ++i) {
    ipad[i] = k[i] ^ 0x36;
    opad[i] = k[i] ^ 0x5c;
  }
  unsigned char inner[SHA256_DIGEST_LENGTH], outer[SHA256_DIGEST_LENGTH];
  // The inner hash covers key^ipad then data, and the outer hash covers key^opad then the inner
  // digest.
  sha256({std::string_view(reinterpret_cast<char*>(ipad), kBlock), data}, inner);
  sha256({std::string_view(reinterpret_cast<char*>(opad), kBlock),
          std::string_view(reinterpret_cast<char*>(inner), sizeof inner)},
         outer);
  // Wipes the key material from the stack before returning.
  OPENSSL_cleanse(k, sizeof k);
  OPENSSL_cleanse(ipad, sizeof ipad);
  OPENSSL_cleanse(opad, sizeof opad);
  return std::string(reinterpret_cast<char*>(outer), sizeof outer);
}

std::string signingKey(const std::string& secret, const std::string& date, const std::string& region,
                       const std::string& service) {
  // Each 32-byte raw output keys the next HMAC; date is the YYYYMMDD part of the request time.
  std::string k = hmacSha256("AWS4" + secret, date);
  k = hmacSha256(k, region);
  k = hmacSha256(k, service);
  return hmacSha256(k, "aws4_request");
}

std::string canonicalQueryString(const std::vector<std::pair<std::string, std::string>>& query) {
  std::vector<std::pair<std::string, std::string>> enc;
  enc.reserve(query.size());
  // Names and values are encoded before sorting, so the order follows encoded bytes, and pairs
  // with the same name sort by value.
  for (const auto& [k, v] : query) enc.emplace_back(uriEncode(k), uriEncode(v));
  std::sort(enc.begin(), enc.end());
  std::string out;
  for (const auto& [k, v] : enc) {
    if (!out.empty()) out += '&';
    out += k + "=" + v;
  }
  return out;
}

namespace {
std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}
// Trims and folds runs of blanks, as the canonical header form asks.
std::string canonicalValue(const std::string& v) {
  std::string out;
  bool space = false;
  for (char c : v) {
    if (c == ' ' || c == '\t') {
      space = true;
      continue;
    }
    // Leading blanks are dropped because out is still empty, and trailing ones because no
    // character follows them: "  a \t b  " becomes "a b".
    if (space && !out.empty()) out.push_back(' ');
    space = false;
    out.push_back(c);
  }
  return out;
}
}  // namespace

Signature signV4(const SigningInput& in, const AwsCredentials& credentials) {
  std::vector<std::pair<std::string, std::string>> hs;
  for (const auto& [k, v] : in.headers) {
    std::string name = lower(k);
    std::string value = canonicalValue(v);
    // Names are lowercased, and a repeated name has its values joined with commas in arrival
    // order.
    auto it = std::find_if(hs.begin(), hs.end(), [&](const auto& p) { return p.first == name; });
    if (it != hs.end())
      it->second += "," + value;
    else
      hs.emplace_back(name, value);
  }
  std::sort(hs.begin(), hs.end());
  std::string canonicalHeaders, signedHeaders;
  for (const auto& [k, v] : hs) {
    canonicalHeaders += k + ":" + v + "\n";
    if (!signedHeaders.empty()) signedHeaders += ';';
    signedHeaders += k;
  }
  Signature s;
  s.canonicalRequest = in.method + "\n" + in.canonicalUri + "\n" + canonicalQueryString(in.query) + "\n" +
                       canonicalHeaders + "\n" + signedHeaders + "\n" + in.payloadHash;
  // The first eight characters of amzDate, e.g. 20150830.
  std::string date = in.amzDate.substr(0, 8);
  std::string scope = date + "/" + in.region + "/" + in.service + "/aws4_request";
  s.stringToSign = "AWS4-HMAC-SHA256\n" + in.amzDate + "\n" + scope + "\n" + sha256Hex(s.canonicalRequest);
  // The derived key changes once a day per key, region and service; four
  // HMACs per call are worth saving.
  thread_local std::string cachedFor, cachedKey;
  // The cache key holds the secret itself, so a changed secret, day, region or service derives a
  // new key.
  std::string keyId = credentials.secret_access_key;
  keyId += '\n';
  keyId += date;
  keyId += '\n';
  keyId += in.region;
  keyId += '\n';
  keyId += in.service;
  if (keyId != cachedFor) {
    cachedKey = signingKey(credentials.secret_access_key, date, in.region, in.service);
    cachedFor = std::move(keyId);
  }
  s.signature = toHex(hmacSha256(cachedKey, s.stringToSign));
  s.authorization = "AWS4-HMAC-SHA256 Credential=" + credentials.access_key_id + "/" + scope +
                    ", SignedHeaders=" + signedHeaders + ", Signature=" + s.signature;
  return s;
}

std::string amzDateNow() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  // POSIX gmtime_r gives UTC, which the Z suffix promises.
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

}  // namespace trelmark::aws
