#include "commands/dry_run_preview.h"

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <vector>

#include "lib/s3.h"
#include "lib/s3_serial.h"
#include "lib/sharedkit.h"
#include "package/files.h"
#include "package/values.h"

namespace trelmark {

namespace fs = std::filesystem;

namespace {

// Why the real run's download would change what the folder holds: files
// of the copy that the folder lacks (the per-VPC log is no record, and the
// download merges it anyway), or a serial the folder does not know, which
// brings a folder behind the copy up to it. Empty: it would not.
std::string reasonToPreview(const aws::AwsClientPtr& s3, const BackupDescriptor& backup, const std::string& folder) {
  const std::string prefix = backup.getRelativePath() + "/";
  std::size_t lacking = 0;
  std::optional<S3ObjectEntry> serialEntry;
  for (auto& entry : s3::listAllFiles(s3, backup.getBucketName(), prefix)) {
    if (entry.key == prefix + s3::kSerialObject) serialEntry = entry;
    if (s3::keptOutOfLocalMirror(prefix, entry.key)) continue;
    const std::string remainder = entry.key.substr(prefix.size());
    if (remainder == Common::PER_VPC_LOG) continue;
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(fs::path(folder + "/" + remainder), ec))) ++lacking;
  }
  if (lacking != 0) return "the folder lacks " + std::to_string(lacking) + " file" + (lacking == 1 ? "" : "s");
  if (!serialEntry || !isDirectory(folder)) return "";
  const s3::FolderCopyState state = s3::FolderCopyState::read(folder);
  const auto copy = s3::listedSerial(s3, textForm(backup.getBucketName()), &*serialEntry, state);
  if (!copy || state.knows(copy->serial)) return "";
  return "the S3 copy has serial " + std::to_string(copy->serial.serial) + ", the folder last knew " +
         state.serialText();
}

std::string makePrivateFolder() {
  std::string pattern = joinPath(processTempFolder(), "trelmark-dry-run-XXXXXX");
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (!::mkdtemp(buffer.data()))
    throw std::runtime_error("cannot make a folder for the dry run's preview from " + pattern + ": " +
                             std::strerror(errno));
  return buffer.data();
}

}  // namespace

std::unique_ptr<DryRunPreview> DryRunPreview::open(logging::Logger& log, const aws::AwsClientPtr& s3,
                                                   const BackupDescriptor& backup) {
  if (!s3 || backup.getBucketName().is_null()) return nullptr;
  const std::string folder = backup.getAbsolutePath();
  const std::string why = reasonToPreview(s3, backup, folder);
  if (why.empty()) return nullptr;
  std::unique_ptr<DryRunPreview> preview(new DryRunPreview(log, makePrivateFolder()));
  const std::string copy = preview->base_ + "/" + backup.getRelativePath();
  // The real download keeps the local files: they are what the copy starts
  // from. Links are passed over, as the folder's readers never follow them.
  if (isDirectory(folder)) {
    makeDirs(fs::path(copy).parent_path().string());
    fs::copy(fs::path(folder), fs::path(copy), fs::copy_options::recursive | fs::copy_options::skip_symlinks);
  } else {
    makeDirs(copy);
  }
  log.info("dry run: previewing from the S3 copy in " + copy + " (" + why + ")");
  return preview;
}

DryRunPreview::~DryRunPreview() {
  std::error_code ec;
  fs::remove_all(fs::path(base_), ec);
  if (ec) log_.warning("  **Alert** the dry run's preview folder " + base_ + " was not removed: " + ec.message());
}

}  // namespace trelmark
