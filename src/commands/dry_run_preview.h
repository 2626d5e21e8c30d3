#pragma once
// A dry run previews from the records the real run would use. The real run
// downloads the S3 copy before anything else, keeping the local files and
// adding the rest (a folder behind the copy's serial is first brought up to
// the copy); a dry run writes nothing into the VPC folder, so when the copy
// holds files the folder lacks, or a serial it does not know, it makes that
// download into a private temporary folder instead and runs the whole
// operation there: its history,
// mementos and backups, and the upload's prediction, which then removes from
// S3 only what the real run would remove.
#include <memory>
#include <string>

#include "aws/client.h"
#include "core/BackupDescriptor.h"
#include "package/logging.h"

namespace trelmark {

class DryRunPreview {
 public:
  // Nothing when the real run's download would change nothing in the folder
  // (no file it lacks, no serial it does not know). Otherwise a private
  // folder (mkdtemp) that holds a copy of the local VPC folder, but for its
  // lock file and temporaries, at the VPC folder's relative path, announced in one
  // line naming it and why; the download then adds the S3 copy's other
  // files to it.
  static std::unique_ptr<DryRunPreview> open(logging::Logger& log, const aws::AwsClientPtr& s3,
                                             const BackupDescriptor& backup);
  // Removes the private folder.
  ~DryRunPreview();
  DryRunPreview(const DryRunPreview&) = delete;
  DryRunPreview& operator=(const DryRunPreview&) = delete;

  // The backup folder that takes the configured one's place.
  const std::string& base() const { return base_; }

 private:
  DryRunPreview(logging::Logger& log, std::string base) : log_(log), base_(std::move(base)) {}

  logging::Logger& log_;
  std::string base_;
};

}  // namespace trelmark
