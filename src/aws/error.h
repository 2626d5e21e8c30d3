#pragma once
// The one error type of the AWS layer: a failed call, a refused parameter, a
// bad configuration. Every level of the layer throws it; callers catch it by
// its code.
#include <stdexcept>
#include <string>

namespace trelmark::aws {

// A failed AWS call: the service's error code and message.
class AwsError : public std::runtime_error {
 public:
  // With an operation, what() reads as the SDKs put it: "An error occurred
  // (Code) when calling the Op operation: Message"; otherwise "Code: Message".
  // retries >= 0: the call gave up after the last allowed attempt, and the
  // text says so after the operation: "... operation (reached max retries: N): ...".
  AwsError(std::string code, std::string message, int httpStatus = 0, const std::string& operation = "",
           int retries = -1);
  const std::string& code() const { return code_; }
  const std::string& message() const { return message_; }
  int httpStatus() const { return httpStatus_; }

 private:
  std::string code_;
  std::string message_;
  int httpStatus_;
};

}  // namespace trelmark::aws
