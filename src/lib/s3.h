#pragma once
// The S3 mirror of a VPC's backup folder. A file at
// <backupdir>/<relative_path>/<sub-path> is stored under the key
// <relative_path>/<sub-path>. The download never overwrites a local file; the
// upload makes the bucket's copy of the folder hold exactly the local files,
// except the objects the download leaves out (see keptOutOfLocalMirror), and
// sends only the files whose content the bucket does not hold yet. Hidden
// names (temporaries, the folder's lock) and symlinks are never mirrored. An
// empty sub-folder travels as a marker object (kEmptyFolderMarker) that the
// download turns back into the folder, never into a file, so that a folder
// written empty on purpose is there on another machine too. The copy carries
// a serial (lib/s3_serial.h) that keeps an older folder from overwriting it.
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>

#include "aws/client.h"
#include "core/BackupDescriptor.h"
#include "package/exceptions.h"
#include "package/json.h"

namespace trelmark {

// One entry of a listing: the object's key and its last-modified time as the
// service reports it, with its size and ETag (null when the reply lacks them).
struct S3ObjectEntry {
  std::string key;
  Json last_modified;
  Json size;
  Json etag;
};

// A lazy listing: a page is requested only when the entries of the previous
// one are used up (the first one when the first entry is asked for).
class S3ObjectListing {
 public:
  S3ObjectListing(aws::AwsClientPtr s3_client, Json bucket, std::string prefix, std::string suffix,
                  std::string contains);

  // The next entry, or nothing once the listing has ended.
  std::optional<S3ObjectEntry> next();
  // Whether the entries of the page read last are all handed out (the next
  // entry, if any, asks for a page).
  bool pageUsedUp() const { return pos_ >= contents_.size(); }

  class iterator {
   public:
    using value_type = S3ObjectEntry;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    explicit iterator(S3ObjectListing* listing) : listing_(listing) { advance(); }
    const S3ObjectEntry& operator*() const { return *current_; }
    const S3ObjectEntry* operator->() const { return &*current_; }
    iterator& operator++() {
      advance();
      return *this;
    }
    void operator++(int) { advance(); }
    bool operator==(const iterator& other) const { return !current_ && !other.current_; }

   private:
    void advance() { current_ = listing_ ? listing_->next() : std::nullopt; }
    S3ObjectListing* listing_ = nullptr;
    std::optional<S3ObjectEntry> current_;
  };
  // Single pass: begin() starts consuming.
  iterator begin() { return iterator(this); }
  iterator end() { return iterator(); }

 private:
  aws::AwsClientPtr client_;
  Json params_;
  std::string suffix_;
  std::string contains_;
  Json contents_ = Json::array();
  std::size_t pos_ = 0;
  bool morePages_ = true;
};

// Module functions.
namespace s3 {

// The objects whose keys begin with `prefix`, end with `suffix` and hold
// `contains` (each empty: no test), in the service's order. A null client
// logs an alert and yields nothing.
S3ObjectListing listAllFiles(const aws::AwsClientPtr& s3_client, const Json& bucket, const std::string& prefix = "",
                             const std::string& suffix = "", const std::string& contains = "");

// The name of the object that stands for an empty sub-folder of a VPC
// folder. Hidden, so no reader of the folder's files ever takes it for one.
inline constexpr const char* kEmptyFolderMarker = ".empty-folder";

// True for the objects of a folder listed under `prefix` that have no local
// file after a download: ".tfstate" and ".backup" keys, folder placeholders
// (ending in "/"), keys with a hidden name in them (temporaries, the lock,
// the empty-folder markers) and keys that are not a safe path below the
// prefix. The download skips them (a marker makes its folder) and the
// removal of vanished files keeps them (markers of folders no longer empty
// excepted).
bool keptOutOfLocalMirror(const std::string& prefix, const std::string& key);

// Uploads every file of <backupdir>/<relative_path> whose size or MD5
// differs from the object the copy holds under its key (or whose object is a
// multipart one, whose ETag is no MD5), and a marker for every empty
// sub-folder, then removes the folder's objects that have no local file, and
// logs the counts. A missing local folder uploads and removes nothing. An
// upload that sends anything raises the copy's serial first, and throws
// s3::S3CopyConflict, sending nothing (then or later in this process), when
// another run raised it since the folder last saw it. After the serial come
// the backups (every file but the record files, and the markers), then the
// record files of the folder and its step folders (every history.json, then
// every memento.json, then every pending_step.json), then the removals: an
// upload cut off anywhere leaves records that name only backups the copy
// holds. The run's first upload of a folder lists its copy; later ones
// compare against what the run found and sent since (what S3 answered, never
// what the run made of the bytes it sent), and list again after an upload
// that did not end well. The run's `last` upload lists again, so that the
// copy it leaves is the folder's whatever happened to it meanwhile (objects
// deleted, overwritten or added by hand). Objects are removed only when this process
// downloaded the folder to the end before (otherwise a missing local file
// may just not have arrived); keys that the download refused, and the keys
// of symlinks, are kept, and a local file under a refused key (a per-VPC log
// that could not be merged) is not sent.
void uploadAllFiles(const aws::AwsClientPtr& s3_client, const std::string& backupdir, const std::string& relative_path,
                    const Json& s3_bucket, bool last = false);
// After an operation's last line: sends the folder's per-VPC log once more
// when it holds lines the copy's log lacks, so that the copy's log ends as
// the operation did (its last upload's counts, its summary line). Only to a
// copy that an upload of this process left (one that ended well), and not
// when another run moved the copy on, the download refused the log, or in a
// dry run. It logs nothing: its lines would be the ones the copy lacks. The
// serial stays: the log is no record.
void uploadLastLines(const aws::AwsClientPtr& s3_client, const std::string& backupdir,
                     const std::string& relative_path, const Json& s3_bucket);
void removeDeletedFilesInS3(const aws::AwsClientPtr& s3_client, const Json& s3_bucket, const std::string& backupdir,
                            const std::string& relative_path);
// Deletes every object whose key begins with `folder_key` and "/", but
// `keep` (when given).
void deleteFolder(const aws::AwsClientPtr& s3_client, const Json& s3_bucket, const std::string& folder_key,
                  const std::string& keep = "");

// The copy holds records that the local folder lacks: clearing it would
// delete their only copy.
class S3CopyHoldsRecords : public std::runtime_error, public NamesItsWayOn {
 public:
  using std::runtime_error::runtime_error;
};

// Empties the VPC's copy under `relative_path` but `keep` (the run's lock)
// and its serial, which is first raised one step and marked cleared; the
// local `folder` (made when missing) records that it knows that serial and
// matches no record of the copy. The records go before the backups they
// name, so a clear-out cut off anywhere leaves no record that names a
// missing backup, and a rerun finishes it. A dry run only says what it would
// do. A copy that holds records the folder lacks (its files but the per-VPC
// log, and its markers; none when it was cleared, or when the folder knows
// its serial: the folder wrote or fetched them, and dropped by its own steps
// what it no longer holds) is refused before any change, dry run or not,
// with S3CopyHoldsRecords naming `fetchFirst`, the command that fetches them.
// Lacking is a record the folder has not, or, from a copy whose serial the
// folder is behind, holds otherwise; the keys of a copy without a serial are
// what the folder had when it last sent to it.
void clearCopy(const aws::AwsClientPtr& s3_client, const Json& s3_bucket, const std::string& folder,
               const std::string& relative_path, const std::string& keep, const std::string& fetchFirst);

// Whether the copy is still the one that a clear-out from `folder` left: its
// serial the cleared one the folder last knew, nothing sent to it since.
bool clearedFromFolder(const aws::AwsClientPtr& s3_client, const Json& s3_bucket, const std::string& folder,
                       const std::string& relative_path);

// Fetches every object of the bucket's folder into
// <target_location>/<relative_path>, leaving local files as they are, except
// the per-VPC log, whose bucket copy is put before the local lines when the
// local file does not already begin with it, on disk piece by piece whatever
// its size (a copy that cannot be merged is refused with an alert naming it
// and why, and the others are fetched). That is when the folder knows
// the copy's serial (it is equal to the copy or ahead of it) or the copy has
// none. A folder behind the copy is first made to hold what the copy holds
// (files the copy lacks or holds otherwise removed, then fetched) when it
// holds nothing unsent since it last matched the copy; otherwise
// s3::S3CopyConflict is thrown before anything changes. Leftover temporaries below the
// folder are removed first. A key that cannot land locally (a name too long,
// a clash between a file and a folder of one name) is refused with an alert
// and the others are fetched. A dry run only lists what it would fetch, but
// into a dry run's private preview folder (`preview`).
void downloadAllFiles(const aws::AwsClientPtr& s3_client, const Json& s3_bucket, const std::string& relative_path,
                      const std::string& target_location, bool preview = false);
// Fetches one object to `dest` and the key's remainder after `prefix`, unless
// a file is there already. A key whose remainder is not a safe path, or that
// cannot land locally, is refused with an alert: false, nothing fetched.
bool downloadBucketObj(const aws::AwsClientPtr& s3_client, const Json& bucket, const std::string& dest,
                       const std::string& prefix, const std::string& key);

}  // namespace s3

// Forgets which folders this process downloaded, and what it knows of their
// copies.
void resetS3DownloadsForTests();

class S3BackupCmd {
 public:
  S3BackupCmd(aws::AwsClientPtr s3_client, std::string backupdir, Json s3_bucket,
              std::optional<std::string> relative_path = std::nullopt);
  virtual ~S3BackupCmd() = default;

  // last: the run's last upload (see uploadAllFiles).
  void upload(bool last = false) const;
  // After the run's last line (see uploadLastLines); no banner.
  void uploadLastLines() const;
  // preview: into a dry run's private preview folder (see downloadAllFiles).
  void download(bool preview = false) const;

  const aws::AwsClientPtr s3_client;
  const std::string backupdir;
  const Json s3_bucket;
  const std::optional<std::string> relative_path;

 protected:
  // The banner text of both operations.
  virtual std::string className() const { return "S3BackupCmd"; }

 private:
  const std::string& requireRelativePath() const;
};

class S3BackupCmdV2 : public S3BackupCmd {
 public:
  S3BackupCmdV2(aws::AwsClientPtr s3_client, const BackupDescriptor& bd);

 protected:
  std::string className() const override { return "S3BackupCmdV2"; }
};

}  // namespace trelmark
