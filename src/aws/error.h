#pragma once
// The one error type of the AWS layer: a failed call, a refused parameter, a
// bad configuration. Every level of the layer throws it; callers catch it by
// its code.
#include <stdexcept>
#include <string>
#include <utility>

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

// Whether a request that failed so may go through when sent again (the
// standard retry mode's rule): a throttling or transient error code, or a
// 500, 502, 503 or 504.
bool retryableError(int status, const std::string& code);

// A call whose endpoint's host name could not be resolved (the code
// "EndpointConnectionError"): a region or an endpoint that names no host, or
// no name service on this machine, which a retry alone meets again.
// `endpointVariable`: the service's own ("AWS_ENDPOINT_URL_EC2").
class EndpointNotResolvedError : public AwsError {
 public:
  EndpointNotResolvedError(std::string endpointVariable, std::string message, const std::string& operation)
      : AwsError("EndpointConnectionError", std::move(message), 0, operation),
        endpointVariable_(std::move(endpointVariable)) {}
  const std::string& endpointVariable() const { return endpointVariable_; }

 private:
  std::string endpointVariable_;
};

}  // namespace trelmark::aws
