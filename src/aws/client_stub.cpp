// Placeholder until the AWS layer lands: every call fails loudly.
#include "aws/client.h"

namespace trelmark {

// what() reads "Code: Message" whatever the status; the status is kept only for httpStatus().
AwsError::AwsError(std::string code, std::string message, int httpStatus)
    : std::runtime_error(code + ": " + message), code_(std::move(code)), message_(std::move(message)),
      httpStatus_(httpStatus) {}

AwsClient::AwsClient(std::string service, std::string region, AwsCredentials credentials)
    : service_(std::move(service)), region_(std::move(region)), credentials_(std::move(credentials)) {}
AwsClient::~AwsClient() = default;

// Every call throws NotImplemented with the operation's name, before the parameters are read.
Json AwsClient::call(const std::string& operation, const Json&) const {
  throw AwsError("NotImplemented", "AWS layer not built: " + operation);
}
Json AwsClient::paginate(const std::string& operation, const Json&, const std::string&) const {
  throw AwsError("NotImplemented", "AWS layer not built: " + operation);
}
// The waiters throw the code NotImplemented, so a caller that catches only WaiterError does not
// catch it.
void waitNatGatewayAvailable(const AwsClient&, const Json&) { throw AwsError("NotImplemented", "waiter"); }
void waitNatGatewayDeleted(const AwsClient&, const Json&) { throw AwsError("NotImplemented", "waiter"); }

}  // namespace trelmark
