#pragma once
// Look-ups of whole AWS resources that the modes name by id. A resource that
// EC2 reports as not existing is "no value"; every other failure (expired
// credentials, a refused role, throttling after the retries) is an error, so
// that a broken session never looks like a VPC that is gone.
#include <optional>
#include <string>

#include "aws/client.h"
#include "package/json.h"

namespace trelmark::aws {

// The VPC's description as DescribeVpcs gives it, or none when EC2 answers
// InvalidVpcID.NotFound or lists no VPC of that id.
std::optional<Json> get_vpc(const AwsClientPtr& ec2_client, const std::string& vpc_id);

// What get_vpc not finding a VPC means: "VPC <id> not found in account
// <account>, region <region>".
std::string vpcNotFound(const std::string& vpc_id, const std::string& account, const std::string& region);
// The line that ends an operation on such a VPC: "**Error** " and the above.
std::string vpcNotFoundLine(const std::string& vpc_id, const std::string& account, const std::string& region);

}  // namespace trelmark::aws
