/*
 * Checks Common::checkEipUsage against the moto EC2 peer. The test reads the account's
 * vpc-max-elastic-ips quota itself, then allocates two addresses in eu-west-1 and one in
 * us-east-1. It then asks for one need that just fits and one that does not. The fitting call must
 * query the quota in the client's own region and log the limit, the two addresses in use there and
 * the need. The other call must end the run with status 1 and an error naming how many addresses
 * are left.
 */
#include <gtest/gtest.h>

#include "lib/sharedkit.h"
#include "package/exceptions.h"
#include "support/moto.h"
#include "support/test_support.h"

using trelmark::Common;
using trelmark::Json;
using trelmark::testing::MotoServer;

// The quota check against the AWS peer: its vpc-max-elastic-ips quota and the
// addresses that the account holds in the client's region.
TEST(CommonEipUsageAgainstAws, ComparesFreeAddressesWithTheNeed) {
  trelmark::testing::resetProcessState();
  MotoServer::instance().reset();
  auto ec2 = trelmark::testing::motoClient("ec2", "eu-west-1");
  // The peer lists every attribute whatever the filter asks; find the quota.
  Json attrs = ec2->call("DescribeAccountAttributes", {{"AttributeNames", {"vpc-max-elastic-ips"}}});
  long long limit = -1;
  for (const auto& a : attrs["AccountAttributes"]) {
    if (a["AttributeName"] == "vpc-max-elastic-ips") {
      limit = std::stoll(a["AttributeValues"][0]["AttributeValue"].get<std::string>());
    }
  }
  // At least two addresses must fit under the quota, so that the need of limit - 2 below is zero
  // or more.
  ASSERT_GE(limit, 2);
  ec2->call("AllocateAddress", {{"Domain", "vpc"}});
  ec2->call("AllocateAddress", {{"Domain", "vpc"}});
  trelmark::testing::motoClient("ec2", "us-east-1")->call("AllocateAddress", {{"Domain", "vpc"}});  // another region

  {
    trelmark::testing::LogCapture capture;
    // A need of limit - 2 equals the free count exactly, and that equality must pass without an
    // error.
    Common::checkEipUsage(ec2, limit - 2);
    Json sent = MotoServer::instance().requests("DescribeAccountAttributes").back();
    EXPECT_EQ(sent["region"], "eu-west-1");
    EXPECT_EQ(sent["params"].dump(), R"({"AttributeName.1":"vpc-max-elastic-ips"})");
    EXPECT_EQ(capture.messages(),
              (std::vector<std::string>{"- Check EIP usage", "  EIP limit:    " + std::to_string(limit),
                                        "  EIP in use:   2", "  EIP required: " + std::to_string(limit - 2)}));
  }
  trelmark::testing::LogCapture capture;
  try {
    Common::checkEipUsage(ec2, limit - 1);
    ADD_FAILURE() << "no exit";
  } catch (const trelmark::ProcessExit& e) {
    EXPECT_EQ(e.status, 1);
  }
  EXPECT_EQ(capture.messages().back(), "  **Error** only " + std::to_string(limit - 2) + " EIP(s) left, require " +
                                           std::to_string(limit - 1) + " EIP(s)");
}
