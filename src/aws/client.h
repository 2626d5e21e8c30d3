#pragma once
// Model-driven AWS clients: an operation name as the AWS API spells it,
// parameters and replies in the AWS SDKs' JSON shapes.
#include <memory>
#include <stdexcept>
#include <string>

#include "package/json.h"

namespace trelmark {

// A failed AWS call: the service's error code and message.
class AwsError : public std::runtime_error {
 public:
  AwsError(std::string code, std::string message, int httpStatus = 0);
  const std::string& code() const { return code_; }
  const std::string& message() const { return message_; }
  int httpStatus() const { return httpStatus_; }

 private:
  std::string code_;
  std::string message_;
  int httpStatus_;
};

struct AwsCredentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::string session_token;  // empty for long-term keys
};

class AwsClient {
 public:
  // service: "ec2", "sts", "monitoring" (CloudWatch), "s3".
  // region: empty means the default region resolution.
  AwsClient(std::string service, std::string region, AwsCredentials credentials);
  virtual ~AwsClient();

  // One call. Parameters are checked against the operation's input shape
  // before anything is sent. Throws AwsError on a service error.
  virtual Json call(const std::string& operation, const Json& params = Json::object()) const;

  // Every page of a paged operation; returns the list under resultKey gathered
  // from all pages (NextToken / NextContinuationToken followed).
  Json paginate(const std::string& operation, const Json& params, const std::string& resultKey) const;

  const std::string& service() const { return service_; }
  const std::string& region() const { return region_; }

 protected:
  std::string service_;
  std::string region_;
  AwsCredentials credentials_;
};

using AwsClientPtr = std::shared_ptr<AwsClient>;

// Waiters with the SDK's acceptors. Delay 15 s and 40 attempts unless the
// environment variable TRELMARK_AWS_WAITER_DELAY gives another delay (tests).
// Throw AwsError (code "WaiterError") when a failure state is reached or the
// attempts run out.
void waitNatGatewayAvailable(const AwsClient& ec2, const Json& params);
void waitNatGatewayDeleted(const AwsClient& ec2, const Json& params);

}  // namespace trelmark
