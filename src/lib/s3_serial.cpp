#include "lib/s3_serial.h"

#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cctype>
#include <cstdio>
#include <memory>

#include "aws/encoding.h"
#include "aws/error.h"
#include "package/files.h"
#include "package/json_text.h"
#include "package/logging.h"

namespace trelmark::s3 {

namespace {

logging::Logger& logger() { return logging::getLogger("trelmark.lib.s3"); }

std::string statePath(const std::string& folder) { return joinPath(folder, kFolderCopyState); }

Json serialJson(const std::optional<CopySerial>& serial) {
  if (!serial) return nullptr;
  return Json{{"serial", serial->serial}, {"writer", serial->writer}};
}

std::optional<CopySerial> serialFrom(const Json& value) {
  if (!value.is_object() || !value.contains("serial") || !value["serial"].is_number_integer() ||
      !value.contains("writer") || !value["writer"].is_string())
    return std::nullopt;
  return CopySerial{value["serial"].get<long long>(), value["writer"].get<std::string>()};
}

// The serial object's content, read through a temporary file in `folder`.
std::optional<CopySerial> readSerialObject(const aws::AwsClientPtr& s3_client, const std::string& bucket,
                                           const std::string& key, const std::string& folder, std::string* etag) {
  std::string tmp;
  ::close(openTemporaryBeside(joinPath(folder, kSerialObject), tmp));
  try {
    const Json reply = s3_client->getObjectToFile(bucket, key, tmp);
    const std::string body = readFile(tmp);
    ::unlink(tmp.c_str());
    if (etag) *etag = reply.value("ETag", "");
    const auto serial = CopySerial::parse(body);
    if (!serial) throw std::runtime_error("the S3 object " + bucket + "/" + key + " holds no serial");
    return serial;
  } catch (...) {
    ::unlink(tmp.c_str());
    throw;
  }
}

bool sameEtag(const std::string& etag, const CopySerial& serial) {
  const auto md5 = etagMd5(etag);
  return md5 && *md5 == md5Hex(serial.body());
}

}  // namespace

// ---------------------------------------------------------------- serials

std::string CopySerial::body() const { return dumpJson(Json{{"serial", serial}, {"writer", writer}}) + "\n"; }

CopySerial CopySerial::after(long long serial) {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random bytes for a serial's mark");
  return CopySerial{serial + 1, aws::toHex(std::string(reinterpret_cast<char*>(bytes), sizeof bytes))};
}

std::optional<CopySerial> CopySerial::parse(const std::string& body) {
  try {
    return serialFrom(Json::parse(body));
  } catch (const Json::exception&) {
    return std::nullopt;
  }
}

long long FolderCopyState::serial() const {
  long long highest = 0;
  if (copy && copy->serial > highest) highest = copy->serial;
  if (sending && sending->serial > highest) highest = sending->serial;
  return highest;
}

std::string FolderCopyState::serialText() const { return copy || sending ? std::to_string(serial()) : "none"; }

FolderCopyState FolderCopyState::read(const std::string& folder) {
  FolderCopyState state;
  const std::string path = statePath(folder);
  if (!pathExists(path)) return state;
  Json stored;
  try {
    stored = Json::parse(readFile(path));
  } catch (const std::exception& e) {
    throw std::runtime_error("cannot read the folder's S3 copy record " + path + ": " + e.what());
  }
  if (!stored.is_object()) throw std::runtime_error("cannot read the folder's S3 copy record " + path);
  state.copy = serialFrom(stored.value("copy", Json()));
  state.sending = serialFrom(stored.value("sending", Json()));
  if (stored.contains("matched") && stored["matched"].is_object()) {
    Manifest matched;
    for (const auto& [key, md5] : stored["matched"].items())
      if (md5.is_string()) matched[key] = md5.get<std::string>();
    state.matched = std::move(matched);
  }
  state.refreshing = stored.value("refreshing", false);
  return state;
}

void FolderCopyState::write(const std::string& folder) const {
  Json stored = Json::object();
  stored["copy"] = serialJson(copy);
  stored["sending"] = serialJson(sending);
  if (matched) {
    stored["matched"] = Json::object();
    for (const auto& [key, md5] : *matched) stored["matched"][key] = md5;
  } else {
    stored["matched"] = nullptr;
  }
  stored["refreshing"] = refreshing;
  writeFileAtomic(statePath(folder), dumpJson(stored, 2) + "\n");
}

std::optional<ListedSerial> listedSerial(const aws::AwsClientPtr& s3_client, const std::string& bucket,
                                         const S3ObjectEntry* entry, const FolderCopyState& state,
                                         const std::string& folder) {
  if (!entry) return std::nullopt;
  const std::string etag = entry->etag.is_string() ? entry->etag.get<std::string>() : "";
  for (const auto& known : {state.copy, state.sending})
    if (known && sameEtag(etag, *known)) return ListedSerial{*known, etag};
  std::string readEtag;
  const auto serial = readSerialObject(s3_client, bucket, entry->key, folder, &readEtag);
  return ListedSerial{*serial, readEtag.empty() ? etag : readEtag};
}

CopySerial raiseSerial(const aws::AwsClientPtr& s3_client, const std::string& bucket, const std::string& key,
                       const std::optional<ListedSerial>& base, FolderCopyState& state, const std::string& folder) {
  const FolderCopyState before = state;
  const long long highest = base && base->serial.serial > state.serial() ? base->serial.serial : state.serial();
  const CopySerial next = CopySerial::after(highest);
  // Written first: a crash after the serial write finds it the folder's own.
  state.sending = next;
  state.write(folder);
  Json put{{"Bucket", bucket}, {"Key", key}, {"Body", next.body()}};
  if (base)
    put["IfMatch"] = base->etag;
  else
    put["IfNoneMatch"] = "*";
  logger().info("  serial " + (base ? std::to_string(base->serial.serial) : std::string("none")) + " -> " +
                std::to_string(next.serial) + " to " + bucket + "/" + key);
  try {
    s3_client->call("PutObject", put);
  } catch (const aws::AwsError& e) {
    if (e.code() != "PreconditionFailed" && e.code() != "NoSuchKey") throw;
    std::optional<CopySerial> now;
    try {
      now = readSerialObject(s3_client, bucket, key, folder, nullptr);
    } catch (const aws::AwsError& missing) {
      if (missing.code() != "NoSuchKey") throw;
    }
    if (now && *now == next) {
      // The first attempt went through and its reply was lost.
      logger().info("  serial " + std::to_string(next.serial) + " is in S3 already (the reply to its write was lost)");
    } else {
      state = before;
      state.write(folder);
      throw S3CopyConflict("the S3 copy s3://" + bucket + "/" + key.substr(0, key.rfind('/')) + " has serial " +
                           (now ? std::to_string(now->serial) : std::string("none")) +
                           " from another run since this folder (serial " + before.serialText() +
                           ") last saw it: nothing uploaded; move the folder " + folder +
                           " aside and rerun to go on from the copy");
    }
  }
  state.copy = next;
  return next;
}

// ---------------------------------------------------------------- content checks

std::string md5Hex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_md5(), nullptr) != 1)
    throw std::runtime_error("MD5 failed");
  return aws::toHex(std::string(reinterpret_cast<char*>(digest), length));
}

std::string fileMd5Hex(const std::string& path) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::unique_ptr<std::FILE, decltype(&std::fclose)> f(std::fopen(path.c_str(), "rb"), std::fclose);
  if (!f) throw std::runtime_error("cannot read " + path);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) throw std::runtime_error("MD5 failed");
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0) EVP_DigestUpdate(ctx.get(), buf, n);
  if (std::ferror(f.get())) throw std::runtime_error("cannot read " + path);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &length);
  return aws::toHex(std::string(reinterpret_cast<char*>(digest), length));
}

std::optional<std::string> etagMd5(const Json& etag) {
  if (!etag.is_string()) return std::nullopt;
  std::string text = etag.get<std::string>();
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') text = text.substr(1, text.size() - 2);
  if (text.size() != 32) return std::nullopt;
  for (char& c : text) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return text;
}

}  // namespace trelmark::s3
