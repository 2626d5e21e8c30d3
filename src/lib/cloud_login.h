#pragma once
// AWS sessions of a migrated account and of the workflow account, and the
// holder of the EC2, CloudWatch and S3 clients of one VPC.
#include <optional>
#include <string>
#include <vector>

#include "aws/client.h"
#include "package/json.h"

namespace trelmark {

namespace aws {
class AwsSession;
}

// Module functions.
namespace cloud_login {

// The EC2 instance-identity document of the machine the program runs on.
// When the metadata service gives no document, logs the error "  **Error**
// failed to deduce workflow account number from meta data; set
// workflow_account.region (aws.s3.region in a VPC-migration configuration)
// to do without it", naming the workflow_account keys of `unset` (those left
// null, which sent the program to the service), and throws ProcessExit{1}.
Json get_aws_metadata(const std::vector<std::string>& unset = {});

// The role's temporary credentials, assumed from the default credential chain
// (or the named profile) with session name "QuillvaneTrelmark". Errors of the
// base session and of AssumeRole reach the caller; when the new session cannot
// be made from the reply, prints "<local time> The AWS new session attempt has
// failed" and returns nothing.
std::optional<aws::AwsSession> start_aws_session(const std::string& role_arn,
                                                 const std::optional<std::string>& profile = std::nullopt);

// "arn:aws:iam::<account>:role/<role>", both parts in their text form.
std::string roleArn(const Json& accountId, const Json& roleName);

// The EC2 client of the holder published in Globals::aws_client_manager, for
// what runs with no client of its own (mementos restored from a history).
// Throws when no holder is published.
aws::AwsClientPtr currentEc2Client();

}  // namespace cloud_login

class AwsClientManager {
 public:
  // config: the raw mode configuration of one VPC, with `workflow_account`.
  // Throws ProcessExit{1} when a session cannot be made.
  explicit AwsClientManager(const Json& config);

  aws::AwsClientPtr getEc2Client() const { return ec2_client; }
  aws::AwsClientPtr getCwClient() const { return cw_client; }
  aws::AwsClientPtr getS3Client() const { return s3_client; }

 private:
  aws::AwsClientPtr ec2_client;
  aws::AwsClientPtr cw_client;
  aws::AwsClientPtr s3_client;
};

}  // namespace trelmark
