#include "lib/s3.h"

#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <tuple>
#include <vector>

#include "aws/error.h"
#include "lib/s3_object.h"
#include "lib/s3_serial.h"
#include "lib/sharedkit.h"
#include "package/Globals.h"
#include "package/exceptions.h"
#include "package/files.h"
#include "package/logging.h"
#include "package/text.h"
#include "package/values.h"

namespace trelmark {

namespace fs = std::filesystem;

namespace {

logging::Logger& logger() { return logging::getLogger("trelmark.lib.s3"); }

// A bucket name that YAML read as a number is still a name.
Json bucketParam(const Json& bucket) { return bucket.is_number() ? Json(textForm(bucket)) : bucket; }
std::string bucketText(const Json& bucket) { return textForm(bucket); }

// The most keys S3 takes in one DeleteObjects request.
constexpr std::size_t kDeleteBatch = 1000;

// Deletes `keys` (none in a dry run), up to kDeleteBatch in one request, in
// the order given: a batch is sent once the one before it went through. A
// key S3 refused in a batch that went through (a bucket policy) fails the
// deletion as the request would have, naming the key; the batch's other keys
// are deleted, as one request each would have left them.
void deleteKeys(const aws::AwsClientPtr& s3_client, const Json& s3_bucket, const std::vector<std::string>& keys) {
  if (Globals::dry_run) return;
  for (std::size_t at = 0; at < keys.size(); at += kDeleteBatch) {
    Json objects = Json::array();
    for (std::size_t i = at; i < std::min(keys.size(), at + kDeleteBatch); ++i) objects.push_back({{"Key", keys[i]}});
    // Quiet: the reply lists only the keys S3 refused.
    const Json reply = s3_client->call(
        "DeleteObjects", Json{{"Bucket", bucketParam(s3_bucket)}, {"Delete", {{"Objects", objects}, {"Quiet", true}}}});
    for (const auto& e : reply.value("Errors", Json::array())) {
      if (!e.is_object()) continue;
      const auto text = [&e](const char* member) {
        return e.value(member, Json()).is_string() ? e[member].get<std::string>() : "";
      };
      throw aws::AwsError(text("Code"),
                          text("Message") + " (" + s3::objectUrl(bucketText(s3_bucket), text("Key")) + ")", 0,
                          "DeleteObjects");
    }
  }
}

bool endsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// What the mirror holds of a local VPC folder, by key.
struct LocalMirror {
  std::vector<std::pair<std::string, std::string>> files;  // key, path; top-down
  std::set<std::string> fileKeys;
  // One marker per empty sub-folder, with the folder's path.
  std::map<std::string, std::string> markers;
  // Symlinks are passed over: what the bucket holds under their keys stays.
  std::set<std::string> symlinkKeys;

  bool keptForSymlink(const std::string& key) const {
    for (const auto& link : symlinkKeys)
      if (key == link || key.starts_with(link + "/")) return true;
    return false;
  }
};

std::string markerKeyOf(const std::string& folderKey) { return folderKey + "/" + s3::kEmptyFolderMarker; }

// Walks `folder` top-down (a folder's files before those of its
// sub-folders), keying every path by what follows `backupdir` and "/".
// Hidden names are no files of the mirror. Returns whether anything below
// the folder is mirrored. A folder that cannot be read is an error: passing
// over it would delete its objects from the bucket.
bool walkLocal(const std::string& backupdir, const std::string& folder, bool isRoot, LocalMirror& out) {
  std::vector<std::string> files;
  std::vector<std::string> folders;
  std::error_code ec;
  fs::directory_iterator it(fs::path(folder), ec);
  if (ec) throw std::runtime_error("cannot read folder " + folder + ": " + ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const auto& entry = *it;
    std::string name = entry.path().filename().string();
    if (name.starts_with(".")) continue;
    std::error_code typeEc;
    const auto status = entry.symlink_status(typeEc);
    if (fs::is_symlink(status)) {
      const std::string path = folder + "/" + name;
      // A planted link would put its target's content in the bucket.
      logger().warning("  **Alert** " + path + " is a symbolic link - not uploaded");
      out.symlinkKeys.insert(Common::remove_prefix(path, backupdir + "/"));
    } else if (fs::is_directory(status)) {
      folders.push_back(name);
    } else if (fs::is_regular_file(status)) {
      files.push_back(name);
    }
  }
  if (ec) throw std::runtime_error("cannot read folder " + folder + ": " + ec.message());
  std::sort(files.begin(), files.end());
  std::sort(folders.begin(), folders.end());
  for (const auto& f : files) {
    const std::string path = folder + "/" + f;
    const std::string key = Common::remove_prefix(path, backupdir + "/");
    out.files.emplace_back(key, path);
    out.fileKeys.insert(key);
  }
  for (const auto& d : folders) walkLocal(backupdir, folder + "/" + d, false, out);
  const bool holdsAnything = !files.empty() || !folders.empty();
  if (!holdsAnything && !isRoot) out.markers[markerKeyOf(Common::remove_prefix(folder, backupdir + "/"))] = folder;
  return holdsAnything;
}

LocalMirror localMirror(const std::string& backupdir, const std::string& folder) {
  LocalMirror out;
  walkLocal(backupdir, folder, true, out);
  return out;
}

// The content of an empty folder's marker: it says what the folder holds.
std::string markerContent(const std::string& markerKey) {
  return "empty folder " + markerKey.substr(0, markerKey.rfind('/')) + "/: it holds no files\n";
}

// True when the listed object already holds this content: same size and
// the MD5 its ETag gives. The MD5 is computed only when the sizes agree.
bool holdsContent(const S3ObjectEntry* listed, std::uintmax_t size, const std::function<std::string()>& md5) {
  if (!listed || !listed->size.is_number_integer() || listed->size.get<long long>() < 0 ||
      static_cast<std::uintmax_t>(listed->size.get<long long>()) != size)
    return false;
  const auto expected = s3::etagMd5(listed->etag);
  return expected && *expected == md5();
}

// True when the listed object holds the local file as it is now.
bool holdsFile(const S3ObjectEntry* listed, const std::string& path) {
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(fs::path(path), ec);
  return !ec && holdsContent(listed, size, [&] { return s3::fileMd5Hex(path); });
}

// Removes the leftovers of killed writes and downloads below `folder`.
void removeStaleTemporariesBelow(const std::string& folder) {
  if (!isDirectory(folder)) return;
  removeStaleTemporaries(folder);
  std::error_code ec;
  for (fs::recursive_directory_iterator it(fs::path(folder), ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code typeEc;
    if (it->is_directory(typeEc) && !it->is_symlink(typeEc)) removeStaleTemporaries(it->path().string());
  }
}

// The VPC folders this process downloaded to the end, by bucket, key prefix
// and local folder, each with the keys that the download refused. Only for
// them does an upload remove the objects that have no local file: after a
// failed or skipped download, a missing local file says nothing.
using DownloadKey = std::tuple<std::string, std::string, std::string>;
std::map<DownloadKey, std::set<std::string>>& downloads() {
  static std::map<DownloadKey, std::set<std::string>> table;
  return table;
}
// The keys the download of the folder refused; none when this process did
// not download it to the end.
const std::set<std::string>* refusedKeys(const Json& s3_bucket, const std::string& relative_path,
                                         const std::string& folder) {
  auto found = downloads().find({bucketText(s3_bucket), relative_path, folder});
  return found == downloads().end() ? nullptr : &found->second;
}
// Always false: the key was not downloaded.
bool refuse(const std::string& key, const std::string& why) {
  logger().warning("  **Alert** S3 key " + key + " " + why + " - not downloaded");
  return false;
}

// What stops `remainder` from landing as a file below `dest`, or "".
std::string localNameProblem(const std::string& dest, const std::string& remainder) {
  long nameMax = ::pathconf(dest.c_str(), _PC_NAME_MAX);
  if (nameMax <= 0) nameMax = 255;
  std::string path = dest;
  size_t start = 0;
  while (true) {
    size_t slash = remainder.find('/', start);
    const std::string segment = remainder.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (static_cast<long>(segment.size()) > nameMax) return "has a name too long for the local file system";
    path += "/" + segment;
    std::error_code ec;
    auto status = fs::symlink_status(fs::path(path), ec);
    if (slash == std::string::npos) {
      if (fs::is_directory(status)) return "clashes with the local folder " + path;
      break;
    }
    if (fs::exists(status) && !fs::is_directory(status)) return "clashes with the local file " + path;
    start = slash + 1;
  }
  if (path.size() >= PATH_MAX) return "has a path too long for the local file system";
  return "";
}

// The per-VPC log is open before the download runs, so on a machine without
// the folder it already holds this run's first lines: the bucket's copy (the
// earlier runs) is put before them instead of being skipped and then
// replaced by the upload. A local log that already begins with the bucket's
// copy has every earlier line. A log of any size is merged on disk, piece
// by piece: the copy lands, its checksum checked, in a temporary beside the
// local log, and the merged log replaces the local one as any rewritten file
// does. A copy that cannot be merged (a failed transfer, a bad checksum, no
// room) is said, naming it and why, and the run goes on: false, the key is
// refused, so that this run's uploads leave the bucket's copy as it is.
bool mergeEarlierLog(const aws::AwsClientPtr& s3_client, const Json& bucket, const std::string& key,
                     const std::string& localFile) {
  std::string earlier;
  ::close(openTemporaryBeside(localFile, earlier));
  struct RemovedAtEnd {
    const std::string& path;
    ~RemovedAtEnd() { ::unlink(path.c_str()); }
  } removed{earlier};
  try {
    try {
      s3_client->getObjectToFile(bucketText(bucket), key, earlier);
    } catch (const aws::AwsError& e) {
      // Gone since the listing: nothing earlier, `earlier` stays empty.
      if (!s3::objectMissing(e)) throw;
    }
    if (fileBeginsWith(localFile, earlier)) {
      logger().info("    file exist - skipped");
      return true;
    }
    writeFileAtomic(localFile, [&](const ContentWriter& write) {
      char last = '\n';
      readFileChunks(earlier, [&](std::string_view chunk) {
        write(chunk);
        last = chunk.back();
      });
      if (last != '\n') write("\n");
      readFileChunks(localFile, write);
    });
  } catch (const std::exception& e) {
    logging::reopenLogFiles();  // in case the merged log took the place of the one open
    logger().warning("  **Alert** the per-VPC log " + s3::objectUrl(bucketText(bucket), key) +
                     " could not be merged (" + escapeControlChars(e.what()) + "): " + localFile +
                     " keeps only this folder's lines, and this run leaves the S3 copy's as they are");
    return false;
  }
  logging::reopenLogFiles();
  logger().info("    file exist - earlier lines from S3 put before it");
  return true;
}

// What an object under a folder's prefix is to the local mirror.
enum class KeyKind {
  File,         // a file of the folder
  StateFile,    // ".tfstate" and ".backup": never local
  Placeholder,  // a key ending in "/"
  Hidden,       // a hidden name in the key: temporaries, the lock
  Marker,       // an empty sub-folder's marker
  Unsafe,       // no safe path below the prefix
};

KeyKind keyKind(const std::string& prefix, const std::string& key) {
  if (endsWith(key, ".tfstate") || endsWith(key, ".backup")) return KeyKind::StateFile;
  if (endsWith(key, "/")) return KeyKind::Placeholder;
  if (!key.starts_with(prefix)) return KeyKind::Unsafe;
  const std::string remainder = key.substr(prefix.size());
  if (!isSafeRelativePath(remainder)) return KeyKind::Unsafe;
  const size_t last = remainder.rfind('/');
  const std::string folderPart = last == std::string::npos ? "" : remainder.substr(0, last);
  const bool hiddenFolder = folderPart.starts_with(".") || folderPart.find("/.") != std::string::npos;
  if (hiddenFolder) return KeyKind::Hidden;
  const std::string name = remainder.substr(last == std::string::npos ? 0 : last + 1);
  // The root folder always exists after a download: it has no marker.
  if (name == s3::kEmptyFolderMarker && !folderPart.empty()) return KeyKind::Marker;
  return name.starts_with(".") ? KeyKind::Hidden : KeyKind::File;
}

// The listed objects of the folder that the local folder no longer holds.
// Only after this process downloaded the folder: otherwise a missing local
// file may just not have arrived. Kept: what the download leaves out or
// refused, what lies under a symlink's key, and the markers of folders that
// are still empty.
std::set<std::string> vanishedKeys(const Json& s3_bucket, const std::string& folder, const std::string& relative_path,
                                   const std::vector<std::string>& listedKeys, const LocalMirror& local) {
  const std::set<std::string>* refused = refusedKeys(s3_bucket, relative_path, folder);
  if (!refused) {
    logger().warning("  **Alert** S3 folder " + bucketText(s3_bucket) + "/" + relative_path +
                     " was not downloaded by this run - nothing removed from S3");
    return {};
  }
  const std::string prefix = relative_path + "/";
  std::set<std::string> keys;
  for (const auto& key : listedKeys) {
    const KeyKind kind = keyKind(prefix, key);
    if (kind != KeyKind::File && kind != KeyKind::Marker) continue;
    if (local.fileKeys.count(key) || local.markers.count(key) || local.keptForSymlink(key)) continue;
    if (refused->count(key)) continue;
    keys.insert(key);
  }
  return keys;
}

void removeKeys(const aws::AwsClientPtr& s3_client, const Json& s3_bucket, const std::set<std::string>& keys) {
  if (keys.empty()) return;
  logger().info("- Remove from S3:");
  for (const auto& key : keys) logger().info("  delete " + key + Globals::dryRunMark());
  deleteKeys(s3_client, s3_bucket, {keys.begin(), keys.end()});
}

// The records of the local mirror: every file but the per-VPC log (written
// all the time, and merged rather than replaced by a download), and every
// empty folder's marker.
s3::Manifest recordsOf(const LocalMirror& local, const std::string& relative_path) {
  const std::string logKey = relative_path + "/" + Common::PER_VPC_LOG;
  s3::Manifest records;
  for (const auto& [key, path] : local.files)
    if (key != logKey) records[key] = s3::fileMd5Hex(path);
  for (const auto& [key, path] : local.markers) records[key] = s3::md5Hex(markerContent(key));
  return records;
}

// The copies whose serial another run raised under this process: nothing is
// uploaded to them again.
std::set<DownloadKey>& lostCopies() {
  static std::set<DownloadKey> table;
  return table;
}

// What a copy holds as far as this run knows, keyed as downloads(): the
// listing of the run's first upload, then every object the run sent (with
// the ETag S3 answered, the serial's too) or removed since. Nothing in it is
// inferred from the bytes sent, so a bucket whose new objects get ETags that
// are no MD5s (SSE-KMS) is known as any other. Later uploads compare against
// it instead of listing again: the run holds the copy's lock, and the
// serial's conditional write still tells when anyone moved the copy. An
// upload takes its entry out while it works and puts it back only when it
// ends well, so that after a conflict or a failed send the next upload lists
// again; the run's last upload lists again whatever happened.
struct KnownCopy {
  std::map<std::string, S3ObjectEntry> objects;
};
std::map<DownloadKey, KnownCopy>& knownCopies() {
  static std::map<DownloadKey, KnownCopy> table;
  return table;
}

// Forgets what this run knew of the bucket's copies at `relative_path` and
// below it.
void forgetKnownCopies(const std::string& bucket, const std::string& relative_path) {
  std::erase_if(knownCopies(), [&](const auto& entry) {
    const auto& [entryBucket, entryPath, folder] = entry.first;
    return entryBucket == bucket && (entryPath == relative_path || entryPath.starts_with(relative_path + "/"));
  });
}

// An empty folder's marker makes the folder, never a file. False when the
// key was refused.
bool makeMarkedFolder(const std::string& dest, const std::string& remainder, const std::string& key) {
  if (std::string problem = localNameProblem(dest, remainder); !problem.empty()) return refuse(key, problem);
  makeDirs(dest + "/" + remainder.substr(0, remainder.rfind('/')));
  return true;
}

// Every record of the local folder is in the copy as it is here: the
// folder holds nothing the copy lacks (but for what it may have deleted).
bool copyHoldsRecords(const LocalMirror& local, const std::string& relative_path,
                      const std::map<std::string, S3ObjectEntry>& listed) {
  const std::string logKey = relative_path + "/" + Common::PER_VPC_LOG;
  for (const auto& [key, path] : local.files) {
    if (key == logKey) continue;
    auto found = listed.find(key);
    if (found == listed.end() || !holdsFile(&found->second, path)) return false;
  }
  for (const auto& [key, path] : local.markers)
    if (!listed.count(key)) return false;
  return true;
}

// Takes out of the local folder what the copy does not hold as it is here:
// files the copy lacks or holds otherwise (the download then fetches the
// copy's), and empty folders the copy has no marker for. The per-VPC log
// stays: the download merges it.
void removeWhatCopyLacks(const std::string& backupdir, const std::string& folder, const std::string& relative_path,
                         const std::map<std::string, S3ObjectEntry>& listed) {
  const std::string prefix = relative_path + "/";
  const std::string logKey = prefix + Common::PER_VPC_LOG;
  const LocalMirror local = localMirror(backupdir, folder);
  for (const auto& [key, path] : local.files) {
    if (key == logKey) continue;
    auto found = listed.find(key);
    const bool inCopy = found != listed.end() && keyKind(prefix, key) == KeyKind::File;
    if (inCopy && holdsFile(&found->second, path)) continue;
    logger().info("  " + path + (inCopy ? " differs from the S3 copy - replaced" : " is not in the S3 copy - removed"));
    if (::unlink(path.c_str()) != 0) throw std::runtime_error("cannot remove " + path + ": " + openErrorText(errno));
  }
  // Folders emptied by the removals become markers in turn.
  for (bool removed = true; removed;) {
    removed = false;
    for (const auto& [key, path] : localMirror(backupdir, folder).markers) {
      if (listed.count(key)) continue;
      logger().info("  " + path + "/ is not in the S3 copy - removed");
      std::error_code ec;
      fs::remove(fs::path(path), ec);
      if (ec) throw std::runtime_error("cannot remove " + path + ": " + ec.message());
      removed = true;
    }
  }
}

// What the download found of the copy's serial.
struct Settled {
  // The copy's serial, when the folder was behind it and brought up to it.
  std::optional<s3::CopySerial> refreshedTo;
  // The copy was cleared: it holds no records, and whatever else it holds
  // a clear-out that was cut off left behind.
  bool cleared = false;
};

// Whether the listing of a copy holds any record of the folder (the per-VPC
// log, the serial and the lock are none).
bool listsRecords(const std::map<std::string, S3ObjectEntry>& listed, const std::string& relative_path) {
  const std::string prefix = relative_path + "/";
  const std::string logKey = prefix + Common::PER_VPC_LOG;
  for (const auto& [key, entry] : listed) {
    const KeyKind kind = keyKind(prefix, key);
    if ((kind == KeyKind::File || kind == KeyKind::Marker) && key != logKey) return true;
  }
  return false;
}

// Where the folder stands against the copy's serial, before the download
// changes anything. A folder that knows the copy's serial (equal, or ahead
// of it) keeps its files; a folder behind it is brought up to it when it
// holds nothing unsent since it last matched the copy, and otherwise stops
// the run.
Settled settleWithCopy(const aws::AwsClientPtr& s3_client, const std::string& bucket, const std::string& backupdir,
                       const std::string& relative_path, const std::map<std::string, S3ObjectEntry>& listed,
                       bool transfer) {
  const std::string folder = backupdir + "/" + relative_path;
  // Only a dry run reaches here without the folder: it knows no serial.
  if (!isDirectory(folder)) return {};
  s3::FolderCopyState state = s3::FolderCopyState::read(folder);
  const std::string serialKey = relative_path + "/" + s3::kSerialObject;
  auto entry = listed.find(serialKey);
  const auto copy = s3::listedSerial(s3_client, bucket, entry == listed.end() ? nullptr : &entry->second, state);
  Settled settled{std::nullopt, copy && copy->serial.cleared};
  // A serial is never removed: a folder that knew one and finds none cannot
  // tell how far behind the copy it is.
  if (!copy && state.copy)
    throw s3::copyMovedOn(bucket, serialKey, std::nullopt, state, folder, listsRecords(listed, relative_path));
  // A copy that never had a serial knows no other run: the folder's next
  // upload creates it one above what the folder knows.
  if (!copy || state.knows(copy->serial)) {
    if (copy && state.copy != copy->serial && transfer) {
      state.copy = copy->serial;
      state.write(folder);
    }
    return settled;
  }
  const LocalMirror local = localMirror(backupdir, folder);
  // Brought up to a cleared copy, the folder would lose every record it
  // holds, and its run would start over against a VPC it already changed.
  if (copy->serial.cleared && !recordsOf(local, relative_path).empty())
    throw s3::copyMovedOn(bucket, serialKey, copy->serial, state, folder);
  const bool unsent = !state.refreshing && (state.matched ? recordsOf(local, relative_path) != *state.matched
                                                          : !copyHoldsRecords(local, relative_path, listed));
  const std::string serials = "folder serial " + state.serialText() + ", S3 copy s3://" + bucket + "/" +
                              relative_path + " serial " + std::to_string(copy->serial.serial);
  if (unsent)
    throw s3::S3CopyConflict(folder + " holds records that its S3 copy lacks, and another run has moved the copy on (" +
                             serials + "); nothing was changed - move the folder aside and rerun to go on from the " +
                             "copy (the moved folder keeps what only it recorded)");
  logger().info("  the folder is behind its S3 copy and holds nothing unsent (" + serials +
                "): brought up to the copy" + (transfer ? "" : Globals::dryRunMark()));
  if (transfer) {
    state.refreshing = true;
    state.write(folder);
    removeWhatCopyLacks(backupdir, folder, relative_path, listed);
  }
  settled.refreshedTo = copy->serial;
  return settled;
}

}  // namespace

void resetS3DownloadsForTests() {
  downloads().clear();
  lostCopies().clear();
  knownCopies().clear();
}

// ---------------------------------------------------------------- listing

S3ObjectListing::S3ObjectListing(aws::AwsClientPtr s3_client, Json bucket, std::string prefix, std::string suffix,
                                 std::string contains)
    : client_(std::move(s3_client)), suffix_(std::move(suffix)), contains_(std::move(contains)) {
  params_ = Json::object();
  params_["Bucket"] = std::move(bucket);
  params_["Prefix"] = std::move(prefix);
}

std::optional<S3ObjectEntry> S3ObjectListing::next() {
  while (true) {
    if (pos_ < contents_.size()) {
      const Json& e = contents_[pos_++];
      std::string key = e.value("Key", "");
      if (key.find(contains_) == std::string::npos || !endsWith(key, suffix_)) continue;
      return S3ObjectEntry{key, e.contains("LastModified") ? e["LastModified"] : Json(),
                           e.contains("Size") ? e["Size"] : Json(), e.contains("ETag") ? e["ETag"] : Json()};
    }
    if (!morePages_) return std::nullopt;
    if (!client_) {
      morePages_ = false;
      logger().warning("  **Alert** failed to listAllFiles - no access to S3.");
      return std::nullopt;
    }
    Json page = client_->call("ListObjectsV2", params_);
    contents_ = page.contains("Contents") && page["Contents"].is_array() ? page["Contents"] : Json::array();
    pos_ = 0;
    if (page.contains("NextContinuationToken") && !page["NextContinuationToken"].is_null())
      params_["ContinuationToken"] = page["NextContinuationToken"];
    else
      morePages_ = false;
  }
}

namespace s3 {

S3ObjectListing listAllFiles(const aws::AwsClientPtr& s3_client, const Json& bucket, const std::string& prefix,
                             const std::string& suffix, const std::string& contains) {
  return S3ObjectListing(s3_client, bucketParam(bucket), prefix, suffix, contains);
}

bool keptOutOfLocalMirror(const std::string& prefix, const std::string& key) {
  return keyKind(prefix, key) != KeyKind::File;
}

// ---------------------------------------------------------------- upload

namespace {

// The record files of a VPC folder and of each step folder in it, in the
// order an upload sends them, after every backup (named as package/history.h
// and commands/pending_step.h name them). The histories and the undo records
// name backups; a pending step is cleared only once its record is there.
constexpr const char* kRecordFiles[] = {"history.json", "memento.json", "pending_step.json"};

// The rank of a record file among kRecordFiles; none for a backup (anything
// else, the per-VPC log too).
std::optional<size_t> recordRank(const std::string& relative_path, const std::string& key) {
  const std::string below = key.substr(relative_path.size() + 1);
  if (std::count(below.begin(), below.end(), '/') > 1) return std::nullopt;
  const std::string name = below.substr(below.rfind('/') + 1);
  for (size_t i = 0; i < std::size(kRecordFiles); ++i)
    if (name == kRecordFiles[i]) return i;
  return std::nullopt;
}

// One object an upload sends: a file, or an empty folder's marker.
struct Send {
  std::string key;
  std::string path;
  bool marker = false;
};

// What an upload finds by comparing the local folder with its copy.
struct UploadPlan {
  // In sending order: the backups (files in walk order, then the markers of
  // empty folders), then the records, each record file of every folder
  // before the next one of kRecordFiles.
  std::vector<Send> sends;
  size_t unchanged = 0;
  std::set<std::string> vanished;
};

// The walk and the comparison: what to send, what the copy holds already,
// and what the copy holds that the folder no longer has.
UploadPlan planUpload(const LocalMirror& local, const KnownCopy& copy, const Json& s3_bucket,
                      const std::string& folder, const std::string& relative_path) {
  auto listedAs = [&](const std::string& key) -> const S3ObjectEntry* {
    auto found = copy.objects.find(key);
    return found == copy.objects.end() ? nullptr : &found->second;
  };
  UploadPlan plan;
  std::vector<std::pair<size_t, Send>> records;
  const std::set<std::string>* refused = refusedKeys(s3_bucket, relative_path, folder);
  for (const auto& [key, path] : local.files) {
    // What the download refused stays in the copy as it is (a per-VPC log it
    // could not merge).
    if (refused && refused->count(key)) continue;
    if (holdsFile(listedAs(key), path)) {
      ++plan.unchanged;
    } else if (const auto rank = recordRank(relative_path, key)) {
      records.emplace_back(*rank, Send{key, path});
    } else {
      plan.sends.push_back(Send{key, path});
    }
  }
  for (const auto& [key, path] : local.markers) {
    const std::string content = markerContent(key);
    if (holdsContent(listedAs(key), content.size(), [&] { return s3::md5Hex(content); })) {
      ++plan.unchanged;
    } else {
      plan.sends.push_back(Send{key, path, true});
    }
  }
  std::stable_sort(records.begin(), records.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [rank, send] : records) plan.sends.push_back(std::move(send));
  std::vector<std::string> listedKeys;
  for (const auto& [key, entry] : copy.objects) listedKeys.push_back(key);
  plan.vanished = vanishedKeys(s3_bucket, folder, relative_path, listedKeys, local);
  return plan;
}

// Sends one object, noting in `copy` what S3 now holds under its key (its
// ETag as S3 answered; none when it gave none, and the object is sent again).
void sendOne(const aws::AwsClientPtr& s3_client, const std::string& bucket, const Send& send, KnownCopy& copy) {
  const std::string content = send.marker ? markerContent(send.key) : "";
  std::error_code ec;
  const Json size = send.marker ? Json(content.size()) : Json(fs::file_size(fs::path(send.path), ec));
  const Json reply = send.marker ? s3_client->call("PutObject", Json{{"Bucket", bucket}, {"Key", send.key}, {"Body", content}})
                                 : s3_client->putObjectFromFile(bucket, send.key, send.path);
  const Json etag = reply.contains("ETag") ? reply["ETag"] : Json();
  copy.objects[send.key] = S3ObjectEntry{send.key, Json(), ec ? Json() : size, etag};
}

// Sends the objects in order, each logged. A dry run only logs.
void sendInOrder(const aws::AwsClientPtr& s3_client, const std::string& bucket, const std::vector<Send>& sends,
                 KnownCopy& copy) {
  for (const auto& send : sends) {
    logger().info("  " + send.path + (send.marker ? " (empty folder)" : "") + " to " + bucket + "/" + send.key +
                  Globals::dryRunMark());
    if (!Globals::dry_run) sendOne(s3_client, bucket, send, copy);
  }
}

// The copy as this run knows it, taken out of knownCopies() while an upload
// works on it; listed when the run does not know it (its first upload, or
// the one after an upload that did not end well) or when `relist`.
KnownCopy takeKnownCopy(const aws::AwsClientPtr& s3_client, const Json& s3_bucket, const DownloadKey& copyKey,
                        bool relist) {
  auto found = knownCopies().find(copyKey);
  if (found != knownCopies().end()) {
    KnownCopy copy = std::move(found->second);
    knownCopies().erase(found);
    if (!relist) return copy;
  }
  KnownCopy copy;
  for (auto& entry : listAllFiles(s3_client, s3_bucket, std::get<1>(copyKey) + "/"))
    copy.objects.emplace(entry.key, entry);
  return copy;
}

}  // namespace

void uploadAllFiles(const aws::AwsClientPtr& s3_client, const std::string& backupdir, const std::string& relative_path,
                    const Json& s3_bucket, bool last) {
  if (!s3_client) return;
  const std::string folder = backupdir + "/" + relative_path;
  logger().info("- Upload " + folder + " to S3");
  if (s3_bucket.is_null()) {
    logger().info("  **Alert** failed to read S3 bucket name for upload");
    return;
  }
  if (!isDirectory(folder) && Globals::dry_run) {
    // A dry run writes no folder: nothing to mirror, and nothing amiss.
    logger().info("  local folder " + folder + " not found (dry run: nothing is written) - nothing uploaded");
    return;
  }
  if (!isDirectory(folder)) {
    // Mirroring a missing folder would empty the VPC's copy in the bucket.
    logger().warning("  **Alert** local folder " + folder + " not found - nothing uploaded or removed in S3");
    return;
  }
  const std::string bucket = bucketText(s3_bucket);
  const DownloadKey copyKey{bucket, relative_path, folder};
  if (lostCopies().count(copyKey)) {
    logger().warning("  **Alert** S3 copy " + bucket + "/" + relative_path +
                     " has moved on under another run - nothing uploaded");
    return;
  }
  const LocalMirror local = localMirror(backupdir, folder);
  KnownCopy copy = takeKnownCopy(s3_client, s3_bucket, copyKey, last);
  const UploadPlan plan = planUpload(local, copy, s3_bucket, folder, relative_path);
  const bool sends = !plan.sends.empty() || !plan.vanished.empty();

  const std::string serialKey = relative_path + "/" + s3::kSerialObject;
  s3::FolderCopyState state = s3::FolderCopyState::read(folder);
  if (!Globals::dry_run) {
    auto listedSerial = copy.objects.find(serialKey);
    const auto serial = s3::listedSerial(s3_client, bucket,
                                         listedSerial == copy.objects.end() ? nullptr : &listedSerial->second, state);
    if (!sends) {
      // Nothing to send: the folder matches a copy whose serial it knows.
      const s3::Manifest records = recordsOf(local, relative_path);
      if (!serial || state.knows(serial->serial)) {
        s3::FolderCopyState matched = state;
        if (serial) matched.copy = serial->serial;
        matched.sending.reset();
        matched.matched = records;
        if (matched.copy != state.copy || matched.matched != state.matched || state.sending) matched.write(folder);
      }
    } else {
      try {
        if (serial && !state.knows(serial->serial))
          throw s3::copyMovedOn(bucket, serialKey, serial->serial, state, folder);
        // The serial first: no file goes to a copy that another run raised.
        const s3::ListedSerial raised = s3::raiseSerial(s3_client, bucket, serialKey, serial, state, folder);
        copy.objects[serialKey] = S3ObjectEntry{serialKey, Json(), Json(raised.serial.body().size()),
                                                raised.etag.empty() ? Json() : Json(raised.etag)};
      } catch (const s3::S3CopyConflict&) {
        lostCopies().insert(copyKey);
        throw;
      }
    }
  }
  // Backups, then records, then removals: whatever prefix of this reaches
  // S3, the copy's records name only backups that are there.
  sendInOrder(s3_client, bucket, plan.sends, copy);
  removeKeys(s3_client, s3_bucket, plan.vanished);
  if (!Globals::dry_run && sends) {
    for (const auto& key : plan.vanished) copy.objects.erase(key);
    state.sending.reset();
    state.matched = recordsOf(local, relative_path);
    state.write(folder);
  }
  knownCopies()[copyKey] = std::move(copy);
  logger().info("- S3 " + bucket + "/" + relative_path + ": " + std::to_string(plan.sends.size()) + " uploaded, " +
                std::to_string(plan.unchanged) + " unchanged, " + std::to_string(plan.vanished.size()) + " removed" +
                (Globals::dry_run ? " (dry run: nothing sent)" : ""));
}

void uploadLastLines(const aws::AwsClientPtr& s3_client, const std::string& backupdir,
                     const std::string& relative_path, const Json& s3_bucket) {
  if (!s3_client || s3_bucket.is_null() || Globals::dry_run) return;
  const std::string folder = backupdir + "/" + relative_path;
  const std::string bucket = bucketText(s3_bucket);
  const DownloadKey copyKey{bucket, relative_path, folder};
  auto known = knownCopies().find(copyKey);
  if (known == knownCopies().end() || lostCopies().count(copyKey)) return;
  const Send log{relative_path + "/" + Common::PER_VPC_LOG, folder + "/" + Common::PER_VPC_LOG};
  const std::set<std::string>* refused = refusedKeys(s3_bucket, relative_path, folder);
  std::error_code ec;
  if ((refused && refused->count(log.key)) || !fs::is_regular_file(fs::symlink_status(fs::path(log.path), ec)))
    return;
  auto listed = known->second.objects.find(log.key);
  if (!holdsFile(listed == known->second.objects.end() ? nullptr : &listed->second, log.path))
    sendOne(s3_client, bucket, log, known->second);
}

void removeDeletedFilesInS3(const aws::AwsClientPtr& s3_client, const Json& s3_bucket, const std::string& backupdir,
                            const std::string& relative_path) {
  const std::string folder = backupdir + "/" + relative_path;
  if (!isDirectory(folder)) {
    logger().warning("  **Alert** local folder " + folder + " not found - nothing removed from S3");
    return;
  }
  const LocalMirror local = localMirror(backupdir, folder);
  std::vector<std::string> listedKeys;
  for (const auto& entry : listAllFiles(s3_client, s3_bucket, relative_path + "/")) listedKeys.push_back(entry.key);
  forgetKnownCopies(bucketText(s3_bucket), relative_path);
  removeKeys(s3_client, s3_bucket, vanishedKeys(s3_bucket, folder, relative_path, listedKeys, local));
}

void deleteFolder(const aws::AwsClientPtr& s3_client, const Json& s3_bucket, const std::string& folder_key,
                  const std::string& keep) {
  forgetKnownCopies(bucketText(s3_bucket), folder_key);
  // A page's objects go before the next page is asked for.
  S3ObjectListing listing = listAllFiles(s3_client, s3_bucket, folder_key + "/");
  std::vector<std::string> keys;
  while (const auto entry = listing.next()) {
    if (keep.empty() || entry->key != keep) {
      logger().info("  " + entry->key + Globals::dryRunMark());
      keys.push_back(entry->key);
    }
    if (listing.pageUsedUp() || keys.size() == kDeleteBatch) {
      deleteKeys(s3_client, s3_bucket, keys);
      keys.clear();
    }
  }
  deleteKeys(s3_client, s3_bucket, keys);
}

namespace {

// How many records of the copy `folder` lacks (see clearCopy).
std::size_t recordsFolderLacks(const std::string& folder, const std::string& relative_path,
                               const std::map<std::string, S3ObjectEntry>& listed,
                               const std::optional<s3::ListedSerial>& copy, const s3::FolderCopyState& state) {
  if (copy && (copy->serial.cleared || state.knows(copy->serial))) return 0;
  const std::string prefix = relative_path + "/";
  const std::string logKey = prefix + Common::PER_VPC_LOG;
  std::size_t lacking = 0;
  for (const auto& [key, entry] : listed) {
    const KeyKind kind = keyKind(prefix, key);
    if ((kind != KeyKind::File && kind != KeyKind::Marker) || key == logKey) continue;
    const std::string path = folder + "/" + key.substr(prefix.size());
    std::error_code ec;
    const bool held = kind == KeyKind::Marker
                          ? fs::is_directory(fs::symlink_status(fs::path(path.substr(0, path.rfind('/'))), ec))
                          : fs::is_regular_file(fs::symlink_status(fs::path(path), ec)) &&
                                (!copy || holdsFile(&entry, path));
    if (!held) ++lacking;
  }
  return lacking;
}

}  // namespace

void clearCopy(const aws::AwsClientPtr& s3_client, const Json& s3_bucket, const std::string& folder,
               const std::string& relative_path, const std::string& keep, const std::string& fetchFirst) {
  const std::string bucket = bucketText(s3_bucket);
  const std::string serialKey = relative_path + "/" + s3::kSerialObject;
  std::map<std::string, S3ObjectEntry> listed;
  for (auto& entry : listAllFiles(s3_client, s3_bucket, relative_path + "/")) listed.emplace(entry.key, entry);
  s3::FolderCopyState state = isDirectory(folder) ? s3::FolderCopyState::read(folder) : s3::FolderCopyState{};
  auto entry = listed.find(serialKey);
  const auto copy = s3::listedSerial(s3_client, bucket, entry == listed.end() ? nullptr : &entry->second, state);
  // No command deletes the only copy of a record.
  if (const std::size_t lacking = recordsFolderLacks(folder, relative_path, listed, copy, state))
    throw S3CopyHoldsRecords("the S3 copy " + objectUrl(bucket, relative_path) + " holds " +
                             std::to_string(lacking) + (lacking == 1 ? " record" : " records") + " that " + folder +
                             " lacks (folder serial " + state.serialText() + ", S3 copy serial " +
                             (copy ? std::to_string(copy->serial.serial) : std::string("none")) +
                             "): clearing it would delete their only copy; nothing was changed - fetch them first " +
                             "with " + fetchFirst + ", then rerun");
  if (Globals::dry_run) {
    logger().info("  serial " + (copy ? std::to_string(copy->serial.serial) : std::string("none")) +
                  " -> (cleared) to " + bucket + "/" + serialKey + Globals::dryRunMark());
  } else {
    // The serial first, and never removed: a folder that knew the copy
    // before sees that it was cleared, and this one that it cleared it.
    makeDirs(folder);
    s3::raiseSerial(s3_client, bucket, serialKey, copy, state, folder, true);
    state.sending.reset();
    state.matched = s3::Manifest{};
    state.write(folder);
  }
  // The records before the backups they name (each record file of every
  // folder before the next one, as an upload sends them): cut off anywhere,
  // the copy holds no record that names a missing backup.
  std::vector<std::pair<size_t, std::string>> deletions;
  for (const auto& [key, listedEntry] : listed) {
    if (key == serialKey || (!keep.empty() && key == keep)) continue;
    deletions.emplace_back(recordRank(relative_path, key).value_or(std::size(kRecordFiles)), key);
  }
  std::stable_sort(deletions.begin(), deletions.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // One rank after the other, each in requests of its own: a request that
  // goes part-way (or a stop between two) leaves no record deleted after a
  // backup it names.
  for (std::size_t at = 0; at < deletions.size();) {
    std::vector<std::string> keys;
    const std::size_t rank = deletions[at].first;
    for (; at < deletions.size() && deletions[at].first == rank; ++at) {
      logger().info("  " + deletions[at].second + Globals::dryRunMark());
      keys.push_back(deletions[at].second);
    }
    deleteKeys(s3_client, s3_bucket, keys);
  }
}

bool clearedFromFolder(const aws::AwsClientPtr& s3_client, const Json& s3_bucket, const std::string& folder,
                       const std::string& relative_path) {
  if (!isDirectory(folder)) return false;
  const s3::FolderCopyState state = s3::FolderCopyState::read(folder);
  if (!state.copy || !state.copy->cleared) return false;
  const std::string serialKey = relative_path + "/" + s3::kSerialObject;
  for (const auto& entry : listAllFiles(s3_client, s3_bucket, serialKey)) {
    if (entry.key != serialKey) continue;
    const auto copy = s3::listedSerial(s3_client, bucketText(s3_bucket), &entry, state);
    return copy && copy->serial == *state.copy;
  }
  return false;
}

// ---------------------------------------------------------------- download

void downloadAllFiles(const aws::AwsClientPtr& s3_client, const Json& s3_bucket, const std::string& relative_path,
                      const std::string& target_location, bool preview) {
  const bool transfer = !Globals::dry_run || preview;
  if (s3_bucket.is_null()) {
    logger().warning("  **Alert** failed to read S3 bucket name for download");
    return;
  }
  const std::string target_folder = target_location + "/" + relative_path;
  const std::string s3BucketPrefix = relative_path + "/";
  logger().info("- Download S3 " + bucketText(s3_bucket) + "/" + relative_path + " to " + target_folder);
  if (transfer) {
    makeDirs(target_folder);
    removeStaleTemporariesBelow(target_folder);
  }
  // One listing: the serial is settled on it before anything is fetched.
  std::map<std::string, S3ObjectEntry> listed;
  for (auto& entry : listAllFiles(s3_client, s3_bucket, s3BucketPrefix)) listed.emplace(entry.key, entry);
  const Settled settled =
      settleWithCopy(s3_client, bucketText(s3_bucket), target_location, relative_path, listed, transfer);
  // Kept in the bucket by the upload: no local file stands for them.
  std::set<std::string> refused;
  std::size_t leftovers = 0;
  for (const auto& [key, entry] : listed) {
    const KeyKind kind = keyKind(s3BucketPrefix, key);
    if (kind == KeyKind::Unsafe) logger().warning("  **Alert** unsafe S3 key " + key + " - not downloaded");
    if (kind != KeyKind::File && kind != KeyKind::Marker) continue;
    // Not refused: the upload removes them.
    if (settled.cleared) {
      ++leftovers;
      continue;
    }
    logger().info("  " + key);
    if (!transfer) continue;
    const bool landed = kind == KeyKind::Marker
                            ? makeMarkedFolder(target_folder, key.substr(s3BucketPrefix.size()), key)
                            : downloadBucketObj(s3_client, s3_bucket, target_folder, s3BucketPrefix, key);
    if (!landed) refused.insert(key);
  }
  if (leftovers)
    logger().info("  the S3 copy was cleared: " + std::to_string(leftovers) +
                  " objects that a cut-off clear-out left in it are not downloaded (the next upload removes them)");
  if (settled.refreshedTo && transfer) {
    s3::FolderCopyState state;
    state.copy = settled.refreshedTo;
    state.matched = recordsOf(localMirror(target_location, target_folder), relative_path);
    state.write(target_folder);
  }
  downloads()[{bucketText(s3_bucket), relative_path, target_folder}] = std::move(refused);
}

bool downloadBucketObj(const aws::AwsClientPtr& s3_client, const Json& bucket, const std::string& dest,
                       const std::string& prefix, const std::string& key) {
  if (!s3_client) throw std::invalid_argument("downloadBucketObj: no S3 client");
  const std::string remainder = key.starts_with(prefix) ? key.substr(prefix.size()) : std::string();
  if (!key.starts_with(prefix) || !isSafeRelativePath(remainder)) {
    logger().warning("  **Alert** unsafe S3 key " + key + " - not downloaded");
    return false;
  }
  const size_t slash = remainder.rfind('/');
  const std::string localFolder = dest + "/" + (slash == std::string::npos ? "" : remainder.substr(0, slash));
  const std::string localFile = dest + "/" + remainder;
  // One odd key must not stop the download of the others.
  if (std::string problem = localNameProblem(dest, remainder); !problem.empty()) return refuse(key, problem);
  makeDirs(localFolder);
  std::error_code ec;
  if (fs::is_regular_file(fs::path(localFile), ec)) {
    if (remainder == Common::PER_VPC_LOG) return mergeEarlierLog(s3_client, bucket, key, localFile);
    logger().info("    file exist - skipped");
    return true;
  }
  // The transfer lands in a temporary file that is renamed into place only
  // when complete, so an interrupted download leaves no truncated file.
  s3_client->getObjectToFile(bucketText(bucket), key, localFile);
  return true;
}

}  // namespace s3

// ---------------------------------------------------------------- commands

S3BackupCmd::S3BackupCmd(aws::AwsClientPtr s3_client, std::string backupdir, Json s3_bucket,
                         std::optional<std::string> relative_path)
    : s3_client(std::move(s3_client)),
      backupdir(std::move(backupdir)),
      s3_bucket(std::move(s3_bucket)),
      relative_path(std::move(relative_path)) {}

const std::string& S3BackupCmd::requireRelativePath() const {
  if (!relative_path) throw std::logic_error(className() + " built without a relative path");
  return *relative_path;
}

void S3BackupCmd::upload(bool last) const {
  const std::string& rel = requireRelativePath();
  Common::logOperation(className());
  s3::uploadAllFiles(s3_client, backupdir, rel, s3_bucket, last);
}

void S3BackupCmd::uploadLastLines() const {
  s3::uploadLastLines(s3_client, backupdir, requireRelativePath(), s3_bucket);
}

void S3BackupCmd::download(bool preview) const {
  const std::string& rel = requireRelativePath();
  Common::logOperation(className());
  s3::downloadAllFiles(s3_client, s3_bucket, rel, backupdir, preview);
}

namespace {
std::string basePathOf(const BackupDescriptor& bd) {
  const Json& base = bd.getBasePath();
  if (!base.is_string() && !base.is_number()) throw ConfigError("backup_folder is not set: got " + pyRepr(base));
  return textForm(base);
}
}  // namespace

S3BackupCmdV2::S3BackupCmdV2(aws::AwsClientPtr s3_client, const BackupDescriptor& bd)
    : S3BackupCmd(std::move(s3_client), basePathOf(bd), bd.getBucketName(), bd.getRelativePath()) {}

}  // namespace trelmark
