#include "lib/s3_object.h"

#include <unistd.h>

#include <filesystem>
#include <stdexcept>

#include "package/files.h"
#include "package/reply_limits.h"

namespace trelmark::s3 {

std::string objectUrl(const std::string& bucket, const std::string& key) { return "s3://" + bucket + "/" + key; }

std::optional<ObjectText> readObject(const aws::AwsClientPtr& s3_client, const std::string& bucket,
                                     const std::string& key, std::optional<std::size_t> maxBytes) {
  std::string tmp;
  ::close(openTemporaryBeside(joinPath(processTempFolder(), "trelmark-s3-object"), tmp));
  try {
    Json extra = Json::object();
    // One byte past the limit tells a larger object from one that fits.
    if (maxBytes) extra["Range"] = "bytes=0-" + std::to_string(*maxBytes);
    const Json reply = s3_client->getObjectToFile(bucket, key, tmp, extra);
    std::error_code ec;
    if (maxBytes && std::filesystem::file_size(tmp, ec) > *maxBytes && !ec)
      throw std::runtime_error("the S3 object " + objectUrl(bucket, key) + " is larger than " +
                               std::to_string(*maxBytes) + " bytes: not read");
    ObjectText object{readFile(tmp), reply.value("ETag", "")};
    ::unlink(tmp.c_str());
    return object;
  } catch (const aws::AwsError& e) {
    ::unlink(tmp.c_str());
    if (objectMissing(e)) return std::nullopt;
    // S3 answers a range of an empty object so.
    if (maxBytes && e.code() == "InvalidRange") return ObjectText{};
    throw;
  } catch (...) {
    ::unlink(tmp.c_str());
    throw;
  }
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
