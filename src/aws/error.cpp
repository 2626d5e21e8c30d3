#include "aws/error.h"

namespace trelmark::aws {

namespace {

std::string errorText(const std::string& code, const std::string& message, const std::string& operation, int retries) {
  if (operation.empty()) return code + ": " + message;
  std::string retryInfo = retries >= 0 ? " (reached max retries: " + std::to_string(retries) + ")" : "";
  return "An error occurred (" + code + ") when calling the " + operation + " operation" + retryInfo + ": " + message;
}

}  // namespace

AwsError::AwsError(std::string code, std::string message, int httpStatus, const std::string& operation, int retries)
    : std::runtime_error(errorText(code, message, operation, retries)),
      code_(std::move(code)),
      message_(std::move(message)),
      httpStatus_(httpStatus) {}

}  // namespace trelmark::aws
