/*
 * Reads objects the tool keeps in S3 into memory through a bounded Range request, parses a body as
 * JSON after a nesting check, and sorts two AWS errors, a failed condition and a missing object,
 * by code or HTTP status. parseObjectJson works on what readObject returned, and callers use the
 * two predicates to tell a lost race from an absent object.
 */
#include "lib/s3_object.h"

#include <stdexcept>

#include "package/reply_limits.h"

namespace trelmark::s3 {

std::string objectUrl(const std::string& bucket, const std::string& key) { return "s3://" + bucket + "/" + key; }

std::optional<ObjectText> readObject(const aws::AwsClientPtr& s3_client, const std::string& bucket,
                                     const std::string& key, std::size_t maxBytes) {
  // One byte past the limit tells a larger object from one that fits.
  const Json extra{{"Range", "bytes=0-" + std::to_string(maxBytes)}};
  Json reply;
  try {
    reply = s3_client->getObject(bucket, key, extra);
  } catch (const aws::AwsError& e) {
    if (objectMissing(e)) return std::nullopt;
    // S3 answers a range of an empty object so.
    if (e.code() == "InvalidRange") return ObjectText{};
    throw;
  }
  // A reply without an ETag gives "", which callers cannot tell from an empty one.
  ObjectText object{reply["Body"].get<std::string>(), reply.value("ETag", "")};
  if (object.body.size() > maxBytes)
    throw std::runtime_error("the S3 object " + objectUrl(bucket, key) + " is larger than " +
                             std::to_string(maxBytes) + " bytes: not read");
  return object;
}

Json parseObjectJson(const ObjectText& object, const std::string& bucket, const std::string& key) {
  try {
    checkJsonDepth(object.body);
  } catch (const ReplyLimitError& e) {
    throw std::runtime_error("the S3 object " + objectUrl(bucket, key) + " is " +
                             std::string(e.what()).substr(std::string("reply ").size()) + ": not read");
  }
  return Json::parse(object.body);
}

bool preconditionFailed(const aws::AwsError& e) { return e.code() == "PreconditionFailed" || e.httpStatus() == 412; }

bool objectMissing(const aws::AwsError& e) { return e.code() == "NoSuchKey" || e.httpStatus() == 404; }

}  // namespace trelmark::s3
