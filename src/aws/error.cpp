/*
 * Formats AwsError's text and classifies failures for retry. The constructor builds what() through
 * errorText, using the SDK-style sentence only when an operation is named. retryableError checks
 * the code against a fixed list of throttling codes and two timeout codes before falling back to
 * the HTTP status.
 */
#include "aws/error.h"

#include <vector>

namespace trelmark::aws {

namespace {

std::string errorText(const std::string& code, const std::string& message, const std::string& operation, int retries) {
  // With no operation the text is "Code: Message", whatever retries holds.
  if (operation.empty()) return code + ": " + message;
  // With the operation RunInstances and retries 2 the text reads "An error occurred (Throttling)
  // when calling the RunInstances operation (reached max retries: 2): " followed by the message.
  std::string retryInfo = retries >= 0 ? " (reached max retries: " + std::to_string(retries) + ")" : "";
  return "An error occurred (" + code + ") when calling the " + operation + " operation" + retryInfo + ": " + message;
}

// A function-local static, so the list is built once on first use.
const std::vector<std::string>& throttlingCodes() {
  static const std::vector<std::string> codes = {"Throttling",
                                                 "ThrottlingException",
                                                 "ThrottledException",
                                                 "RequestThrottledException",
                                                 "TooManyRequestsException",
                                                 "ProvisionedThroughputExceededException",
                                                 "TransactionInProgressException",
                                                 "RequestLimitExceeded",
                                                 "BandwidthLimitExceeded",
                                                 "LimitExceededException",
                                                 "RequestThrottled",
                                                 "SlowDown",
                                                 "PriorRequestNotComplete",
                                                 "EC2ThrottledException"};
  return codes;
}

}  // namespace

bool retryableError(int status, const std::string& code) {
  for (const auto& c : throttlingCodes())
    if (c == code) return true;
  // Codes are checked before the status, so a throttling or timeout code is retried whatever
  // status came with it, even a 400.
  if (code == "RequestTimeout" || code == "RequestTimeoutException") return true;
  // Any other 4xx status, and 501, is final.
  return status == 500 || status == 502 || status == 503 || status == 504;
}

AwsError::AwsError(std::string code, std::string message, int httpStatus, const std::string& operation, int retries)
    : std::runtime_error(errorText(code, message, operation, retries)),
      code_(std::move(code)),
      message_(std::move(message)),
      httpStatus_(httpStatus) {}

}  // namespace trelmark::aws
