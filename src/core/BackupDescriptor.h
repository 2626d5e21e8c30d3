#pragma once
// Where one VPC's backups live: a local base folder, a relative path
// (backup dir name / account id / VPC id) used under the base folder and as
// the key prefix in the S3 bucket, and the bucket name.
#include <string>

#include "package/json.h"

namespace trelmark {

class BackupDescriptor {
 public:
  BackupDescriptor() = default;
  // base_path and bucket_name are kept unconverted (they may be null).
  BackupDescriptor(Json base_path, std::string relative_path, Json bucket_name);
  const Json& getBasePath() const { return base_path_; }
  const std::string& getRelativePath() const { return relative_path_; }
  const Json& getBucketName() const { return bucket_name_; }
  // base path, "/", relative path; ConfigError when no base path is set.
  std::string getAbsolutePath() const;

 private:
  Json base_path_;
  std::string relative_path_;
  Json bucket_name_;
};

}  // namespace trelmark
