/*
 * Keeps the serial of a folder's S3 copy: an object holding a counter and a random writer id,
 * raised by each run that writes to the copy, beside the folder's own record of the serials it
 * knows (copy, sending), its matched MD5s and a refreshing mark. raiseSerial stores the next
 * serial as sending in that record before a conditional PutObject, so a crash leaves a serial the
 * folder knows as its own. On a refused write it reads the object back, and it either keeps a
 * write whose reply was lost or restores the record and throws a conflict built by copyMovedOn.
 * listedSerial skips a read when a listed ETag matches the MD5 of a serial the folder knows, which
 * needs body() to rebuild a serial's bytes exactly.
 */
#include "lib/s3_serial.h"

#include <unistd.h>

#include <openssl/evp.h>

#include <cctype>
#include <cstdio>
#include <memory>

#include "aws/encoding.h"
#include "aws/error.h"
#include "lib/s3_object.h"
#include "package/files.h"
#include "package/json_text.h"
#include "package/reply_limits.h"
#include "package/text.h"
#include "package/logging.h"

namespace trelmark::s3 {

namespace {

logging::Logger& logger() { return logging::getLogger("trelmark.lib.s3"); }

// The copy record sits directly inside the folder under kFolderCopyState.
std::string statePath(const std::string& folder) { return joinPath(folder, kFolderCopyState); }

// The most a folder's record of its copy may hold: it lists the folder's
// records, a few hundred in a large VPC.
constexpr std::size_t kMaxStateBytes = std::size_t{8} << 20;

// "cleared" is written only when true, so an uncleared serial's body has two members; body() and
// sameEtag depend on this form staying the same.
Json serialJson(const std::optional<CopySerial>& serial) {
  if (!serial) return nullptr;
  Json value{{"serial", serial->serial}, {"writer", serial->writer}};
  if (serial->cleared) value["cleared"] = true;
  return value;
}

// Whether a serial can be raised: the one above it stays below kMaxSerial.
bool raisable(unsigned long long serial) { return serial < kMaxSerial - 1; }

// What is wrong with a serial record, or "" when nothing is. A serial that
// cannot be raised is none a copy can go on from: refused when read, before
// a run changes anything, rather than when its first upload raises it.
std::string serialProblem(const Json& value) {
  // The checks run in order and the first failure is the answer, so the member types are known to
  // be right before the range check reads them.
  if (!value.is_object()) return "is no serial record";
  if (!value.contains("serial") || !value["serial"].is_number_integer()) return "has no whole-number serial";
  if (!value.contains("writer") || !value["writer"].is_string()) return "has no text writer";
  if (value.contains("cleared") && !value["cleared"].is_boolean()) return "has a cleared mark that is not true or false";
  // Parsed JSON holds a non-negative whole number as unsigned, and that branch checks the top:
  // kMaxSerial - 2 passes and kMaxSerial - 1 fails. A signed value is checked only for being
  // negative.
  if (value["serial"].is_number_unsigned() ? !raisable(value["serial"].get<unsigned long long>())
                                           : value["serial"].get<long long>() < 0)
    return "has a serial out of range (0 to " + std::to_string(kMaxSerial - 2) + ")";
  return "";
}

CopySerial serialFrom(const Json& value) {
  // A missing "cleared" reads as false.
  return CopySerial{value["serial"].get<long long>(), value["writer"].get<std::string>(),
                    value.value("cleared", false)};
}

// The serial object's content; nothing when there is none.
std::optional<ListedSerial> readSerialObject(const aws::AwsClientPtr& s3_client, const std::string& bucket,
                                             const std::string& key) {
  // Bounded by kMaxOwnObjectBytes: a larger object throws from readObject with its own message.
  const auto object = readObject(s3_client, bucket, key);
  if (!object) return std::nullopt;
  std::string problem;
  try {
    const Json value = parseObjectJson(*object, bucket, key);
    problem = serialProblem(value);
    // Only a record without problems returns; a problem found, or text that is no JSON, falls
    // through to the throw below, while a nesting past the limit passes as parseObjectJson's own
    // error.
    if (problem.empty()) return ListedSerial{serialFrom(value), object->etag};
  } catch (const Json::exception&) {
    problem = "is no JSON";
  }
  throw std::runtime_error("the S3 object " + objectUrl(bucket, key) + " holds no serial (it " + problem +
                           "); nothing was changed");
}

// An ETag that is not 32 hex digits, such as one of a multipart upload, never matches.
bool sameEtag(const std::string& etag, const CopySerial& serial) {
  const auto md5 = etagMd5(etag);
  return md5 && *md5 == md5Hex(serial.body());
}

std::string copyUrl(const std::string& bucket, const std::string& key) {
  return objectUrl(bucket, key.substr(0, key.rfind('/')));
}

}  // namespace

// ---------------------------------------------------------------- serials

std::string CopySerial::body() const { return dumpJson(serialJson(*this)) + "\n"; }

// For example after(4) gives serial 5 under a fresh random writer id; a negative serial or one at
// the top throws instead.
CopySerial CopySerial::after(long long serial) {
  if (serial < 0 || !raisable(static_cast<unsigned long long>(serial)))
    throw std::runtime_error("serial " + std::to_string(serial) + " cannot be raised");
  return CopySerial{serial + 1, aws::randomHex(16)};
}

// Any failure, including the nesting limit and a record with a problem, yields nothing rather than
// an exception.
std::optional<CopySerial> CopySerial::parse(const std::string& body) {
  try {
    checkJsonDepth(body);
    const Json value = Json::parse(body);
    if (!serialProblem(value).empty()) return std::nullopt;
    return serialFrom(value);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The higher of copy and sending, or 0 when the folder knows neither: copy 7 with sending 8 gives
// 8. serialText tells the 0 of "none" apart.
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
  // A folder without the file has no copy: every member stays unset.
  if (!pathExists(path)) return state;
  const std::string what = "the folder's S3 copy record " + path;
  Json stored;
  try {
    const std::string text = readFile(path, kMaxStateBytes);
    checkJsonDepth(text);
    stored = Json::parse(text);
  } catch (const ReplyLimitError& e) {
    throw std::runtime_error("cannot read " + what + ": it is " +
                             std::string(e.what()).substr(std::string("reply ").size()));
  } catch (const std::exception& e) {
    throw std::runtime_error("cannot read " + what + ": " + escapeControlChars(e.what()));
  }
  // refuse always throws, so each line after a call to it runs only for a member that passed.
  auto refuse = [&](const std::string& member, const std::string& problem) {
    throw std::runtime_error("cannot read " + what + ": its member \"" + member + "\" " + problem +
                             " - remove the file to have this folder forget its copy");
  };
  if (!stored.is_object()) throw std::runtime_error("cannot read " + what + ": it is no JSON object");
  for (const char* name : {"copy", "sending"}) {
    // An absent or null member means the folder knows no such serial.
    if (!stored.contains(name) || stored[name].is_null()) continue;
    if (const std::string problem = serialProblem(stored[name]); !problem.empty()) refuse(name, problem);
    (std::string(name) == "copy" ? state.copy : state.sending) = serialFrom(stored[name]);
  }
  // An absent or null "matched" leaves state.matched unset, which is kept apart from an empty map;
  // write stores null for it, so the two survive a round trip.
  if (stored.contains("matched") && !stored["matched"].is_null()) {
    if (!stored["matched"].is_object()) refuse("matched", "is no record of MD5s by key");
    Manifest matched;
    for (const auto& [key, md5] : stored["matched"].items()) {
      if (!md5.is_string()) refuse("matched", "holds an MD5 that is no text");
      matched[key] = md5.get<std::string>();
    }
    state.matched = std::move(matched);
  }
  // An absent "refreshing" keeps its default.
  if (stored.contains("refreshing")) {
    if (!stored["refreshing"].is_boolean()) refuse("refreshing", "is not true or false");
    state.refreshing = stored["refreshing"].get<bool>();
  }
  return state;
}

// Every member is written each time, null for an unknown serial, and the atomic write leaves
// either the old file or the new one.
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

// entry is the serial object's listing entry; without one the copy has no serial. A listed ETag
// that matches a known serial saves a GET.
std::optional<ListedSerial> listedSerial(const aws::AwsClientPtr& s3_client, const std::string& bucket,
                                         const S3ObjectEntry* entry, const FolderCopyState& state) {
  if (!entry) return std::nullopt;
  const std::string etag = entry->etag.is_string() ? entry->etag.get<std::string>() : "";
  for (const auto& known : {state.copy, state.sending})
    if (known && sameEtag(etag, *known)) return ListedSerial{*known, etag};
  auto read = readSerialObject(s3_client, bucket, entry->key);
  // Removed since the listing: as if it had not been listed.
  if (!read) return std::nullopt;
  // A GET reply without an ETag takes the listing's.
  if (read->etag.empty()) read->etag = etag;
  return read;
}

// Picks the message in order: the serial gone from a copy that holds no records, the serial gone,
// a cleared copy, and otherwise a serial of another run. For example a known copy serial 3, no
// serial now and no records give the first.
S3CopyConflict copyMovedOn(const std::string& bucket, const std::string& key, const std::optional<CopySerial>& now,
                           const FolderCopyState& state, const std::string& folder, bool copyHoldsRecords) {
  // A fresh folder would start over from an empty copy on a VPC the run
  // already changed, and its revert would never put back what this one did.
  if (!now && state.copy && !copyHoldsRecords)
    return S3CopyConflict(folder + " knew serial " + std::to_string(state.copy->serial) + " of its S3 copy " +
                          copyUrl(bucket, key) + ", which has no serial now and holds no records (removed by " +
                          "hand): nothing was changed - " + folder + " holds the only record of the run: rerun " +
                          "with --clear_s3 from " + folder + " to push its records to the copy on purpose");
  if (!now && state.copy)
    return S3CopyConflict(folder + " knew serial " + std::to_string(state.copy->serial) + " of its S3 copy " +
                          copyUrl(bucket, key) + ", which has no serial now: nothing was changed - download into " +
                          "a fresh folder to go on from the copy, or remove " + statePath(folder) +
                          " to push this folder to it on purpose");
  if (now && now->cleared)
    return S3CopyConflict("the S3 copy " + copyUrl(bucket, key) + " was cleared (serial " +
                          std::to_string(now->serial) + ") since this folder (serial " + state.serialText() +
                          ") last saw it: nothing was changed - download into a fresh folder to go on from the " +
                          "copy, or rerun with --clear_s3 from " + folder + " to push its records on purpose");
  return S3CopyConflict("the S3 copy " + copyUrl(bucket, key) + " has serial " +
                        (now ? std::to_string(now->serial) : std::string("none")) +
                        " from another run since this folder (serial " + state.serialText() +
                        ") last saw it: nothing uploaded; move the folder " + folder +
                        " aside and rerun to go on from the copy");
}

ListedSerial raiseSerial(const aws::AwsClientPtr& s3_client, const std::string& bucket, const std::string& key,
                         const std::optional<ListedSerial>& base, FolderCopyState& state, const std::string& folder,
                         bool clearing) {
  // A copy whose serial vanished is no base to write over: the folder may be
  // far behind it (only a clear-out goes on, on purpose).
  if (!base && state.copy && !clearing) throw copyMovedOn(bucket, key, std::nullopt, state, folder);
  // Kept so that a refused write can put the record back as it was.
  const FolderCopyState before = state;
  // Goes on from the highest serial seen: a base of 5, with copy 5 and sending 6 left by a crashed
  // attempt, gives 7.
  const long long highest = base && base->serial.serial > state.serial() ? base->serial.serial : state.serial();
  CopySerial next = CopySerial::after(highest);
  next.cleared = clearing;
  // Written first: a crash after the serial write finds it the folder's own.
  state.sending = next;
  state.write(folder);
  Json put{{"Bucket", bucket}, {"Key", key}, {"Body", next.body()}};
  // With a base the write succeeds only over the ETag read; without one, only where no object
  // stands.
  if (base)
    put["IfMatch"] = base->etag;
  else
    put["IfNoneMatch"] = "*";
  logger().info("  serial " + (base ? std::to_string(base->serial.serial) : std::string("none")) + " -> " +
                std::to_string(next.serial) + (clearing ? " (cleared)" : "") + " to " + bucket + "/" + key);
  std::string etag;
  try {
    etag = s3_client->call("PutObject", put).value("ETag", "");
  } catch (const aws::AwsError& e) {
    // A 404 is the If-Match write of an object removed meanwhile.
    if (!preconditionFailed(e) && !objectMissing(e)) throw;
    std::optional<ListedSerial> now;
    try {
      // A failed read-back leaves now empty, and the conflict then reports no serial.
      now = readSerialObject(s3_client, bucket, key);
    } catch (const std::runtime_error&) {
      // Whatever stands there now is not this write.
    }
    // The random writer id makes a match this very write and not another run's serial of the same
    // number.
    if (now && now->serial == next) {
      // The first attempt went through and its reply was lost.
      logger().info("  serial " + std::to_string(next.serial) + " is in S3 already (the reply to its write was lost)");
      etag = now->etag;
    } else {
      // Rewritten so the folder no longer claims a sending serial that never reached S3.
      state = before;
      state.write(folder);
      throw copyMovedOn(bucket, key, now ? std::optional<CopySerial>(now->serial) : std::nullopt, before, folder);
    }
  }
  // Set in memory only: the folder's file still shows next as sending until it is written again.
  state.copy = next;
  return ListedSerial{next, etag};
}

// ---------------------------------------------------------------- content checks

std::string md5Hex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // A one-shot digest of the whole string, turned into hex.
  if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_md5(), nullptr) != 1)
    throw std::runtime_error("MD5 failed");
  return aws::toHex(std::string(reinterpret_cast<char*>(digest), length));
}

std::string fileMd5Hex(const std::string& path) {
  // Streams the file in 64 KiB blocks; an open failure and a read error both report "cannot read".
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

// Drops one surrounding pair of quotes, requires exactly 32 hex digits and lowercases them; a
// multipart ETag such as one ending in "-3" is longer, so it yields nothing.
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
