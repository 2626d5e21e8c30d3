#include "lib/aws.h"

#include "aws/error.h"

namespace trelmark::aws {

std::optional<Json> get_vpc(const AwsClientPtr& ec2_client, const std::string& vpc_id) {
  Json vpcs;
  try {
    vpcs = ec2_client->paginate("DescribeVpcs", {{"VpcIds", Json::array({vpc_id})}}, "Vpcs");
  } catch (const AwsError& e) {
    if (e.code() == "InvalidVpcID.NotFound") return std::nullopt;
    throw;
  }
  // Asked by id, EC2 answers NotFound for a missing VPC; an empty list is
  // read the same way. Only the VPC asked for counts.
  for (const auto& vpc : vpcs)
    if (vpc.is_object() && vpc.value("VpcId", Json()) == vpc_id) return vpc;
  return std::nullopt;
}

std::string vpcNotFound(const std::string& vpc_id, const std::string& account, const std::string& region) {
  return "VPC " + vpc_id + " not found in account " + account + ", region " + region;
}

std::string vpcNotFoundLine(const std::string& vpc_id, const std::string& account, const std::string& region) {
  return "**Error** " + vpcNotFound(vpc_id, account, region);
}

}  // namespace trelmark::aws
