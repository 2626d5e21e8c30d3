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

// Copies the folder's files and sub-folders into `to`, passing over links (the
// folder's readers never follow them) and the names that belong to this
// machine's folder only: the folder lock above all, whose copy would open
// and close it, and closing any descriptor of a file drops this process's
// record lock on it.
void copyFolder(const std::string& from, const std::string& to) {
  makeDirs(to);
  std::error_code ec;
  fs::directory_iterator it(fs::path(from), ec);
  if (ec) throw std::runtime_error("cannot read folder " + from + ": " + ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (isLocalOnlyName(name)) continue;
    std::error_code typeEc;
    const auto status = it->symlink_status(typeEc);
    if (fs::is_directory(status)) {
      copyFolder(from + "/" + name, to + "/" + name);
    } else if (fs::is_regular_file(status)) {
      fs::copy_file(fs::path(from + "/" + name), fs::path(to + "/" + name));
    }
  }
  if (ec) throw std::runtime_error("cannot read folder " + from + ": " + ec.message());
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
  // from.
  if (isDirectory(folder)) {
    copyFolder(folder, copy);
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
