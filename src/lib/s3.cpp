#include "lib/s3.h"

#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <stdexcept>
#include <tuple>
#include <vector>

#include "lib/sharedkit.h"
#include "package/Globals.h"
#include "package/exceptions.h"
#include "package/files.h"
#include "package/logging.h"
#include "package/values.h"

namespace trelmark {

namespace fs = std::filesystem;

namespace {

logging::Logger& logger() { return logging::getLogger("trelmark.lib.s3"); }

// A bucket name that YAML read as a number is still a name.
Json bucketParam(const Json& bucket) { return bucket.is_number() ? Json(textForm(bucket)) : bucket; }
std::string bucketText(const Json& bucket) { return textForm(bucket); }

bool endsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Calls onFile with "<folder>/<name>" for every file below `folder`, top-down:
// a folder's files before those of its sub-folders. Temporaries of a write
// are not files of the mirror. A folder that cannot be
// read is an error: passing over it would delete its objects from the bucket.
void walkFiles(const std::string& folder, const std::function<void(const std::string&)>& onFile) {
  std::vector<std::string> files;
  std::vector<std::string> folders;
  std::error_code ec;
  fs::directory_iterator it(fs::path(folder), ec);
  if (ec) throw std::runtime_error("cannot read folder " + folder + ": " + ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const auto& entry = *it;
    std::string name = entry.path().filename().string();
    std::error_code typeEc;
    if (entry.is_directory(typeEc) && !entry.is_symlink(typeEc))
      folders.push_back(name);
    else if (entry.is_regular_file(typeEc) && !isTemporaryName(name))
      files.push_back(name);
  }
  if (ec) throw std::runtime_error("cannot read folder " + folder + ": " + ec.message());
  std::sort(files.begin(), files.end());
  std::sort(folders.begin(), folders.end());
  for (const auto& f : files) onFile(folder + "/" + f);
  for (const auto& d : folders) walkFiles(folder + "/" + d, onFile);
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
// Keys refused by the download that is running, by prefix and local folder.
std::set<std::string>* refusedKeys = nullptr;

void refuse(const std::string& key, const std::string& why) {
  logger().warning("  **Alert** S3 key " + key + " " + why + " - not downloaded");
  if (refusedKeys) refusedKeys->insert(key);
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
// copy has every earlier line.
void mergeEarlierLog(const aws::AwsClientPtr& s3_client, const Json& bucket, const std::string& key,
                     const std::string& localFile) {
  std::string tmp;
  ::close(openTemporaryBeside(localFile, tmp));
  try {
    s3_client->getObjectToFile(bucketText(bucket), key, tmp);
    const std::string earlier = readFile(tmp);
    const std::string current = readFile(localFile);
    if (current.compare(0, earlier.size(), earlier) == 0) {
      ::unlink(tmp.c_str());
      logger().info("    file exist - skipped");
      return;
    }
    std::string merged = earlier;
    if (!merged.empty() && merged.back() != '\n') merged += '\n';
    merged += current;
    ::unlink(tmp.c_str());
    writeFileAtomic(localFile, merged);
    logging::reopenLogFiles();
    logger().info("    file exist - earlier lines from S3 put before it");
  } catch (...) {
    ::unlink(tmp.c_str());
    throw;
  }
}

}  // namespace

void resetS3DownloadsForTests() { downloads().clear(); }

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
      return S3ObjectEntry{key, e.contains("LastModified") ? e["LastModified"] : Json()};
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
  if (endsWith(key, ".tfstate") || endsWith(key, ".backup")) return true;
  if (endsWith(key, "/")) return true;
  if (!key.starts_with(prefix)) return true;
  if (isTemporaryName(key.substr(key.rfind('/') + 1))) return true;
  return !isSafeRelativePath(key.substr(prefix.size()));
}

// ---------------------------------------------------------------- upload

void uploadAllFiles(const aws::AwsClientPtr& s3_client, const std::string& backupdir, const std::string& relative_path,
                    const Json& s3_bucket) {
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
  walkFiles(folder, [&](const std::string& path) {
    const std::string key = Common::remove_prefix(path, backupdir + "/");
    logger().info("  " + path + " to " + bucket + "/" + key);
    if (!Globals::dry_run) s3_client->putObjectFromFile(bucket, key, path);
  });
  removeDeletedFilesInS3(s3_client, s3_bucket, backupdir, relative_path);
}

void removeDeletedFilesInS3(const aws::AwsClientPtr& s3_client, const Json& s3_bucket, const std::string& backupdir,
                            const std::string& relative_path) {
  const std::string folder = backupdir + "/" + relative_path;
  if (!isDirectory(folder)) {
    logger().warning("  **Alert** local folder " + folder + " not found - nothing removed from S3");
    return;
  }
  auto downloaded = downloads().find({bucketText(s3_bucket), relative_path, folder});
  if (downloaded == downloads().end()) {
    logger().warning("  **Alert** S3 folder " + bucketText(s3_bucket) + "/" + relative_path +
                     " was not downloaded by this run - nothing removed from S3");
    return;
  }
  const std::string prefix = relative_path + "/";
  std::set<std::string> keys;
  for (const auto& entry : listAllFiles(s3_client, s3_bucket, prefix))
    if (!keptOutOfLocalMirror(prefix, entry.key) && !downloaded->second.count(entry.key)) keys.insert(entry.key);
  walkFiles(folder, [&](const std::string& path) { keys.erase(Common::remove_prefix(path, backupdir + "/")); });
  if (keys.empty()) return;
  logger().info("- Remove from S3:");
  for (const auto& key : keys) {
    logger().info("  delete " + key);
    if (!Globals::dry_run) s3_client->call("DeleteObject", Json{{"Bucket", bucketParam(s3_bucket)}, {"Key", key}});
  }
}

void deleteFolder(const aws::AwsClientPtr& s3_client, const Json& s3_bucket, const std::string& folder_key) {
  for (const auto& entry : listAllFiles(s3_client, s3_bucket, folder_key + "/")) {
    logger().info("  " + entry.key);
    if (!Globals::dry_run)
      s3_client->call("DeleteObject", Json{{"Bucket", bucketParam(s3_bucket)}, {"Key", entry.key}});
  }
}

// ---------------------------------------------------------------- download

void downloadAllFiles(const aws::AwsClientPtr& s3_client, const Json& s3_bucket, const std::string& relative_path,
                      const std::string& target_location) {
  if (s3_bucket.is_null()) {
    logger().warning("  **Alert** failed to read S3 bucket name for download");
    return;
  }
  const std::string target_folder = target_location + "/" + relative_path;
  const std::string s3BucketPrefix = relative_path + "/";
  logger().info("- Download S3 " + bucketText(s3_bucket) + "/" + relative_path + " to " + target_folder);
  if (!Globals::dry_run) {
    makeDirs(target_folder);
    removeStaleTemporariesBelow(target_folder);
  }
  std::set<std::string> refused;
  refusedKeys = &refused;
  try {
    for (const auto& entry : listAllFiles(s3_client, s3_bucket, s3BucketPrefix)) {
      const std::string& key = entry.key;
      if (keptOutOfLocalMirror(s3BucketPrefix, key)) {
        if (!endsWith(key, ".tfstate") && !endsWith(key, ".backup") && !endsWith(key, "/") &&
            !isTemporaryName(key.substr(key.rfind('/') + 1)))
          logger().warning("  **Alert** unsafe S3 key " + key + " - not downloaded");
        continue;
      }
      logger().info("  " + key);
      if (Globals::dry_run) continue;
      downloadBucketObj(s3_client, s3_bucket, target_folder, s3BucketPrefix, key);
    }
  } catch (...) {
    refusedKeys = nullptr;
    throw;
  }
  refusedKeys = nullptr;
  downloads()[{bucketText(s3_bucket), relative_path, target_folder}] = std::move(refused);
}

void downloadBucketObj(const aws::AwsClientPtr& s3_client, const Json& bucket, const std::string& dest,
                       const std::string& prefix, const std::string& key) {
  if (!s3_client) throw std::invalid_argument("downloadBucketObj: no S3 client");
  const std::string remainder = key.starts_with(prefix) ? key.substr(prefix.size()) : std::string();
  if (!key.starts_with(prefix) || !isSafeRelativePath(remainder)) {
    logger().warning("  **Alert** unsafe S3 key " + key + " - not downloaded");
    return;
  }
  const size_t slash = remainder.rfind('/');
  const std::string localFolder = dest + "/" + (slash == std::string::npos ? "" : remainder.substr(0, slash));
  const std::string localFile = dest + "/" + remainder;
  // One odd key must not stop the download of the others.
  if (std::string problem = localNameProblem(dest, remainder); !problem.empty()) {
    refuse(key, problem);
    return;
  }
  makeDirs(localFolder);
  std::error_code ec;
  if (fs::is_regular_file(fs::path(localFile), ec)) {
    if (remainder == Common::PER_VPC_LOG)
      mergeEarlierLog(s3_client, bucket, key, localFile);
    else
      logger().info("    file exist - skipped");
    return;
  }
  // The transfer lands in a temporary file that is renamed into place only
  // when complete, so an interrupted download leaves no truncated file.
  s3_client->getObjectToFile(bucketText(bucket), key, localFile);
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

void S3BackupCmd::upload() const {
  const std::string& rel = requireRelativePath();
  Common::logOperation(className());
  s3::uploadAllFiles(s3_client, backupdir, rel, s3_bucket);
}

void S3BackupCmd::download() const {
  const std::string& rel = requireRelativePath();
  Common::logOperation(className());
  s3::downloadAllFiles(s3_client, s3_bucket, rel, backupdir);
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
