#include "aws/error.h"

namespace trelmark::aws {

namespace {

std::string errorText(const std::string& code, const std::string& message, const std::string& operation) {
  if (operation.empty()) return code + ": " + message;
  return "An error occurred (" + code + ") when calling the " + operation + " operation: " + message;
}

}  // namespace

AwsError::AwsError(std::string code, std::string message, int httpStatus, const std::string& operation)
    : std::runtime_error(errorText(code, message, operation)),
      code_(std::move(code)),
      message_(std::move(message)),
      httpStatus_(httpStatus) {}

}  // namespace trelmark::aws
