#include "core/BackupDescriptor.h"

#include "package/exceptions.h"
#include "package/values.h"

namespace trelmark {

BackupDescriptor::BackupDescriptor(Json base_path, std::string relative_path, Json bucket_name)
    : base_path_(std::move(base_path)),
      relative_path_(std::move(relative_path)),
      bucket_name_(std::move(bucket_name)) {}

std::string BackupDescriptor::getAbsolutePath() const {
  // A null backup folder would otherwise put the backups under "./None".
  if (!base_path_.is_string() && !base_path_.is_number()) {
    throw ConfigError("backup_folder is not set: got " + pyRepr(base_path_));
  }
  return textForm(base_path_) + "/" + relative_path_;
}

}  // namespace trelmark
