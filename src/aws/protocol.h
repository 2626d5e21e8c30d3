#pragma once
// Model-driven request serialisation (ec2, query, rest-xml), parameter
// checking and reply parsing into the AWS SDKs' JSON shapes.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "aws/http.h"
#include "aws/model.h"
#include "package/json.h"

namespace trelmark::aws {

// Checks params against the operation's input shape as the SDKs do; throws
// AwsError("ParamValidationError") naming every fault.
void validateParams(const ServiceModel& model, const std::string& operation, const Json& params);

struct PreparedRequest {
  std::string method;
  std::string path;                                        // encoded, starting with "/"
  std::vector<std::pair<std::string, std::string>> query;  // decoded
  Headers headers;
  std::string body;
  std::string bucket;  // S3: the Bucket parameter, for virtual-host addressing
};

PreparedRequest serializeRequest(const ServiceModel& model, const std::string& operation, const Json& params);

// The reply of a successful call in the SDKs' shape, ResponseMetadata included.
Json parseResponse(const ServiceModel& model, const std::string& operation, const HttpResponse& response,
                   int retryAttempts);

struct ErrorInfo {
  std::string code;
  std::string message;
  std::string requestId;
};
ErrorInfo parseError(const ServiceModel& model, const HttpResponse& response);

// Timestamps: any of ISO 8601, RFC 822 or epoch seconds in; the SDKs' text
// form "2024-03-01 10:20:30[.ffffff]+00:00" out.
struct Timestamp {
  std::int64_t epoch = 0;  // seconds, UTC
  int micros = 0;
  int offsetMinutes = 0;  // the offset the text carried
};
std::optional<Timestamp> parseTimestamp(const std::string& text);
std::optional<Timestamp> timestampFromJson(const Json& value);
std::string sdkTimestampText(const Timestamp& t);
std::string iso8601(const Timestamp& t);
std::string rfc822(const Timestamp& t);

}  // namespace trelmark::aws
