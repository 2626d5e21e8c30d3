#pragma once
// The small objects the tool keeps in S3 for itself (a VPC's lock, its
// copy's serial) are read here, and only here, with the limits a peer's
// reply has: at most a few KB are asked for (a Range), a larger object or a
// deeper nesting is refused naming the object. They are read into memory:
// no file is written, neither in a VPC folder (a dry run writes nothing
// there) nor in the temporary folder (a TMPDIR that names no folder, or a
// full one, must not keep a run from letting go of its lock).
#include <cstddef>
#include <optional>
#include <string>

#include "aws/client.h"
#include "package/json.h"

namespace trelmark::s3 {

// The most the tool reads of an object it keeps for itself.
inline constexpr std::size_t kMaxOwnObjectBytes = 16 * 1024;

// "s3://<bucket>/<key>", as messages name an object.
std::string objectUrl(const std::string& bucket, const std::string& key);

struct ObjectText {
  std::string body;
  std::string etag;
};

// The object's content and ETag; nothing when there is no object. Only the
// first maxBytes + 1 bytes are asked for, and an object larger than maxBytes
// is an error naming it.
std::optional<ObjectText> readObject(const aws::AwsClientPtr& s3_client, const std::string& bucket,
                                     const std::string& key, std::size_t maxBytes = kMaxOwnObjectBytes);

// The object's JSON value. A nesting deeper than a reply may have is an error
// naming the object, found before the value is built; a text that is no JSON
// throws Json::parse_error.
Json parseObjectJson(const ObjectText& object, const std::string& bucket, const std::string& key);

// A write refused on its condition (If-Match, If-None-Match): 412, code
// PreconditionFailed.
bool preconditionFailed(const aws::AwsError& e);
// No such object (404, code NoSuchKey).
bool objectMissing(const aws::AwsError& e);

}  // namespace trelmark::s3
