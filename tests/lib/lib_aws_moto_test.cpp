// VPC look-up against moto: a VPC that EC2 does not know is no value, and
// every other answer that is not a description is an error, so that a broken
// session never passes for a VPC that is gone.
#include <gtest/gtest.h>

#include "aws/error.h"
#include "lib/aws.h"
#include "support/moto.h"

namespace trelmark {
namespace {

using testing::MotoServer;

class GetVpc : public ::testing::Test {
 protected:
  void SetUp() override { MotoServer::instance().reset(); }
  aws::AwsClientPtr ec2_ = testing::motoClient("ec2");
};

std::string ec2Error(const std::string& code) {
  return "<Response><Errors><Error><Code>" + code +
         "</Code><Message>m</Message></Error></Errors>"
         "<RequestID>r</RequestID></Response>";
}

TEST_F(GetVpc, GivesTheDescriptionTheBannerReads) {
  const Json created = ec2_->call(
      "CreateVpc",
      {{"CidrBlock", "10.7.0.0/16"},
       {"TagSpecifications", {{{"ResourceType", "vpc"}, {"Tags", {{{"Key", "Name"}, {"Value", "prod"}}}}}}}});
  const std::string id = created["Vpc"]["VpcId"];
  ec2_->call("CreateVpc", {{"CidrBlock", "10.8.0.0/16"}});

  auto vpc = aws::get_vpc(ec2_, id);
  ASSERT_TRUE(vpc.has_value());
  EXPECT_EQ((*vpc)["VpcId"], id);
  EXPECT_EQ((*vpc)["Tags"], Json::parse(R"([{"Key": "Name", "Value": "prod"}])"));
  EXPECT_EQ((*vpc)["CidrBlockAssociationSet"][0]["CidrBlock"], "10.7.0.0/16");
  EXPECT_EQ((*vpc)["CidrBlockAssociationSet"][0]["CidrBlockState"]["State"], "associated");
}

// EC2 asked by id answers NotFound; an empty list means the same.
TEST_F(GetVpc, ANotFoundVpcIsNoValue) {
  EXPECT_FALSE(aws::get_vpc(ec2_, "vpc-0123456789abcdef0").has_value());
  // The same id in another account's session is not found there either.
  const std::string id = ec2_->call("CreateVpc", {{"CidrBlock", "10.7.0.0/16"}})["Vpc"]["VpcId"];
  const Json assumed = testing::motoClient("sts")->call(
      "AssumeRole", {{"RoleArn", "arn:aws:iam::222222222222:role/migration"}, {"RoleSessionName", "lookup"}});
  const Json& c = assumed["Credentials"];
  auto other = std::make_shared<aws::AwsClient>(
      "ec2", "us-east-1", aws::AwsCredentials{c["AccessKeyId"], c["SecretAccessKey"], c["SessionToken"]});
  EXPECT_FALSE(aws::get_vpc(other, id).has_value());

  MotoServer::instance().injectReply("DescribeVpcs", 200,
                                     "<DescribeVpcsResponse><requestId>r</requestId><vpcSet/></DescribeVpcsResponse>");
  EXPECT_FALSE(aws::get_vpc(ec2_, id).has_value());
}

TEST_F(GetVpc, EveryOtherFailureIsAnError) {
  struct Case {
    std::string what;
    std::function<void()> arrange;
    std::string code;
  };
  auto& moto = MotoServer::instance();
  const std::vector<Case> cases = {
      {"expired credentials", [&] { moto.injectReply("DescribeVpcs", 400, ec2Error("ExpiredToken")); }, "ExpiredToken"},
      {"refused", [&] { moto.injectReply("DescribeVpcs", 403, ec2Error("UnauthorizedOperation")); },
       "UnauthorizedOperation"},
      {"malformed id", [&] { moto.injectReply("DescribeVpcs", 400, ec2Error("InvalidVpcID.Malformed")); },
       "InvalidVpcID.Malformed"},
      {"throttled past the retries", [&] { moto.injectFault("DescribeVpcs", "throttle", 3); }, "RequestLimitExceeded"},
      {"server errors past the retries", [&] { moto.injectFault("DescribeVpcs", "http500", 3); }, "InternalError"},
  };
  const std::string id = ec2_->call("CreateVpc", {{"CidrBlock", "10.7.0.0/16"}})["Vpc"]["VpcId"];
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.arrange();
    try {
      aws::get_vpc(ec2_, id);
      ADD_FAILURE() << "no error";
    } catch (const aws::AwsError& e) {
      EXPECT_EQ(e.code(), c.code);
    }
    // The fault is spent: the next look-up finds the VPC.
    EXPECT_TRUE(aws::get_vpc(ec2_, id).has_value());
  }
}

}  // namespace
}  // namespace trelmark
