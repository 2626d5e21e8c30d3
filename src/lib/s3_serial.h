#pragma once
// The serial of a VPC folder's S3 copy, and what the folder knows of it.
//
// Every upload that sends anything first raises the copy's serial by one in
// the hidden object kSerialObject beside the folder's objects, with a
// conditional write on the ETag of the serial it replaces (If-None-Match: *
// when the copy has none), and only then sends the files: an upload never
// replaces a copy that another run raised since this folder last saw it.
// The folder keeps in its hidden file kFolderCopyState the serial the copy
// holds as far as it knows, the serial an upload is sending (written before
// the serial write) and the records it held when it last matched the copy
// (written after the files). A crash anywhere leaves a state the next run
// reads right. In this folder: a serial write that landed is the folder's
// own (the folder is equal to the copy and sends the rest), one that did not
// leaves the copy at a serial the folder knows (the folder is ahead). From
// another folder: an upload sends its serial, then the backups, then the
// records that name them, then its removals (s3::uploadAllFiles), and every
// backup it names was sent by an earlier upload or before it in this one; so
// whatever prefix of an upload reached S3, the copy's records name only
// backups it holds, and a folder that takes the copy up goes on from them.
//
// The serial is never removed: a clear-out of the copy (--clear_s3) leaves
// one a step higher marked "cleared", and a folder that knew a serial and
// finds none, or that is behind a cleared copy while it holds records, stops
// before any change rather than pass for the copy or lose its records.
#include <climits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

#include "aws/client.h"
#include "lib/s3.h"
#include "lib/s3_object.h"
#include "package/exceptions.h"
#include "package/json.h"

namespace trelmark::s3 {

// The serial object's name in the VPC folder's prefix.
inline constexpr const char* kSerialObject = ".serial.json";
// The folder's own record of its copy: a hidden name, never mirrored.
inline constexpr const char* kFolderCopyState = ".s3_copy.json";

// The copy stopped being this folder's to write: another run raised its
// serial, or the folder is behind it and holds changes of its own.
class S3CopyConflict : public std::runtime_error, public NamesItsWayOn {
 public:
  using std::runtime_error::runtime_error;
};

// Serials run from 0 below this bound. One is read only when it can be
// raised (up to kMaxSerial - 2); the last one written, kMaxSerial - 1, is not.
inline constexpr unsigned long long kMaxSerial = LLONG_MAX;

// One serial write: the number and a random mark of the upload that wrote it,
// so that two uploads of one number never pass for each other and a retried
// write knows its own. `cleared`: written by a clear-out, the copy holds no
// records (the member is left out otherwise, as older serials lack it).
struct CopySerial {
  long long serial = 0;
  std::string writer;
  bool cleared = false;

  // The serial object's content.
  std::string body() const;
  // The serial `after` + 1 with a fresh mark; a serial that cannot be raised
  // is an error.
  static CopySerial after(long long serial);
  // Nothing when the text is no serial object (or its serial is out of range).
  static std::optional<CopySerial> parse(const std::string& body);
  bool operator==(const CopySerial&) const = default;
};

// The records of a folder's mirror (its files but the per-VPC log, and its
// empty-folder markers) by key, each with the MD5 of its content.
using Manifest = std::map<std::string, std::string>;

struct FolderCopyState {
  std::optional<CopySerial> copy;     // the copy's serial as the folder last knew it; none: no serial object
  std::optional<CopySerial> sending;  // written before an upload's serial write, cleared once its files are sent
  std::optional<Manifest> matched;    // the records the folder held when it last matched the copy
  bool refreshing = false;            // a refresh from the copy began and may not have finished

  // A serial that the copy held as far as the folder knows, or that the
  // folder itself wrote.
  bool knows(const CopySerial& serial) const { return serial == copy || serial == sending; }
  // The highest serial the folder knows (0: none).
  long long serial() const;
  // The serial as messages show it ("none" before any).
  std::string serialText() const;

  // A folder without the file knows nothing. A file that cannot be read (too
  // large, nested too deep, a member of the wrong type) is an error naming it.
  static FolderCopyState read(const std::string& folder);
  void write(const std::string& folder) const;
};

// The serial the listing shows (null entry: the copy has none). It is read
// (see s3_object.h: nothing lands in the VPC folder) only when its ETag is
// not that of a serial the folder knows; an object that holds no serial is an
// error naming it. Also the ETag to write on.
struct ListedSerial {
  CopySerial serial;
  std::string etag;
};
std::optional<ListedSerial> listedSerial(const aws::AwsClientPtr& s3_client, const std::string& bucket,
                                         const S3ObjectEntry* entry, const FolderCopyState& state);

// The one "the S3 copy moved on" error of the serial object `key`, which now
// holds `now`, for `folder` whose record is `state`: it names both serials
// and what to do, and says so when the copy lost its serial or was cleared.
// `copyHoldsRecords` false: the listing found no record in the copy either
// (removed by hand): the folder alone holds the run's records, and only its
// way on is named.
S3CopyConflict copyMovedOn(const std::string& bucket, const std::string& key, const std::optional<CopySerial>& now,
                           const FolderCopyState& state, const std::string& folder, bool copyHoldsRecords = true);

// Raises the copy's serial from `base` (none: the copy has no serial object)
// to one above every serial the folder knows, recording it in the folder as
// being sent first, and returns it with its ETag. A folder that knew a serial of the copy
// while the copy has none is refused (S3CopyConflict) before anything is
// written, but for a clear-out (`clearing`, whose serial is marked cleared).
// A write refused on its condition whose object now holds this very serial
// (a retry after a lost reply) is done; any other refusal is S3CopyConflict,
// the folder's record put back. The ETag returned is S3's (the write's reply,
// or the read that found it written); empty when S3 gave none.
ListedSerial raiseSerial(const aws::AwsClientPtr& s3_client, const std::string& bucket, const std::string& key,
                       const std::optional<ListedSerial>& base, FolderCopyState& state, const std::string& folder,
                       bool clearing = false);

// The MD5 of a text, in hex.
std::string md5Hex(const std::string& data);
// The MD5 of a file's content, in hex.
std::string fileMd5Hex(const std::string& path);
// The MD5 that a single-part object's ETag is; nothing for a multipart
// object ("<hex>-<parts>") or an ETag that is no MD5.
std::optional<std::string> etagMd5(const Json& etag);

}  // namespace trelmark::s3
