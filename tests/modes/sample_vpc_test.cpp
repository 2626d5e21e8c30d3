// The sample VPC of the README's quick start on the local peers: what `build` makes
// and what `show` lets an operator read off.
#include <gtest/gtest.h>

#include <sstream>

#include "lib/direct_road.h"
#include "programs/run_program.h"
#include "support/moto.h"
#include "support/test_support.h"

namespace trelmark {
namespace {

const std::string kSampleVpc = std::string(TM_BINARY_DIR) + "/sample_vpc";

class SampleVpc : public ::testing::Test {
 protected:
  void SetUp() override { testing::MotoServer::instance().reset(); }
  testing::ProgramRun run(const std::vector<std::string>& args) {
    return testing::runProgram(kSampleVpc, args, dir_.path(), testing::MotoServer::instance().environment());
  }
  // The lines of `show` that begin with the text, leading blanks set aside.
  static std::vector<std::string> linesStarting(const std::string& out, const std::string& start) {
    std::vector<std::string> found;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
      const auto text = line.find_first_not_of(' ');
      if (text != std::string::npos && line.compare(text, start.size(), start) == 0) found.push_back(line);
    }
    return found;
  }
  testing::TempDir dir_;
};

TEST_F(SampleVpc, ASecondNatGatewayInOneZoneAndShowGivesStatesAndPropagation) {
  testing::ProgramRun built = run({"build", "3", "--second-nat"});
  ASSERT_EQ(built.status, 0) << built.err;
  const std::string vpc = built.out.substr(0, built.out.find('\n'));
  testing::ProgramRun shown = run({"show", vpc});
  ASSERT_EQ(shown.status, 0) << shown.err;
  const auto gateways = linesStarting(shown.out, "nat-");
  ASSERT_EQ(gateways.size(), 4u) << shown.out;
  EXPECT_NE(gateways[0].find(" in public0 (us-east-1a) on "), std::string::npos) << shown.out;
  EXPECT_NE(gateways[3].find(" in public3 (us-east-1a) on "), std::string::npos) << shown.out;
  const auto propagating = linesStarting(shown.out, "private0 (rtb-");
  ASSERT_EQ(propagating.size(), 1u) << shown.out;
  EXPECT_NE(propagating[0].find(", VGW propagation from vgw-"), std::string::npos) << shown.out;
  ASSERT_EQ(linesStarting(shown.out, "private3 (rtb-").size(), 1u) << shown.out;
  EXPECT_NE(linesStarting(shown.out, "private3 (rtb-")[0].find(", no VGW propagation)"), std::string::npos);
  const std::string gone = gateways[3].substr(gateways[3].find("nat-"), gateways[3].find(' ', 4) - 4);
  for (const auto& route : linesStarting(shown.out, "0.0.0.0/0 -> ")) {
    EXPECT_NE(route.find(" (available)"), std::string::npos) << route;
    EXPECT_EQ(route.find("blackhole"), std::string::npos) << route;
  }

  // The NAT gateway of private3 deleted: its routes are blackholes.
  testing::motoClient("ec2")->call("DeleteNatGateway", {{"NatGatewayId", gone}});
  shown = run({"show", vpc});
  ASSERT_EQ(shown.status, 0) << shown.err;
  EXPECT_EQ(linesStarting(shown.out, "nat-").size(), 3u) << shown.out;
  int blackholes = 0;
  for (const auto& route : linesStarting(shown.out, "0.0.0.0/0 -> ")) {
    if (route.find(gone) == std::string::npos) continue;
    ++blackholes;
    EXPECT_NE(route.find(") blackhole"), std::string::npos) << route;
  }
  EXPECT_EQ(blackholes, 1) << shown.out;
}

TEST_F(SampleVpc, WithoutTheOptionEveryZoneHasOneNatGatewayAndAnUnknownOptionIsRefused) {
  testing::ProgramRun built = run({"build", "3"});
  ASSERT_EQ(built.status, 0) << built.err;
  testing::ProgramRun shown = run({"show", built.out.substr(0, built.out.find('\n'))});
  EXPECT_EQ(linesStarting(shown.out, "nat-").size(), 3u) << shown.out;
  EXPECT_EQ(run({"build", "--second"}).status, 2);
}

// `show` is what an operator reads after the direct road: its temporaries
// (tagged for this VPC) are marked with their use, wherever they show, and
// one tagged for another VPC is this VPC's own. A VPC the peer does not know
// is named, never shown as a VPC without NAT gateways.
TEST_F(SampleVpc, ShowMarksTheRoadsTemporariesOfThisVpcAndNamesAVpcThatDoesNotExist) {
  testing::ProgramRun missing = run({"show", "vpc-00000000000000000"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "**Error** VPC vpc-00000000000000000 not found in account 123456789012, region us-east-1\n");
  EXPECT_EQ(missing.out, "");

  testing::ProgramRun built = run({"build", "3"});
  ASSERT_EQ(built.status, 0) << built.err;
  const std::string vpc = built.out.substr(0, built.out.find('\n'));
  auto ec2 = testing::motoClient("ec2");
  // The id of the VPC's resource with that Name tag ("" when none has it).
  auto named = [&](const std::string& operation, const std::string& member, const std::string& idMember,
                   const std::string& name) {
    for (const auto& item : ec2->paginate(operation, {{"Filters", {{{"Name", "vpc-id"}, {"Values", {vpc}}}}}}, member))
      for (const auto& tag : item.value("Tags", Json::array()))
        if (tag["Key"] == "Name" && tag["Value"] == name) return item[idMember].get<std::string>();
    return std::string();
  };
  const std::string subnet = named("DescribeSubnets", "Subnets", "SubnetId", "public1");
  ASSERT_FALSE(subnet.empty());
  // One NAT gateway tagged for this VPC's road, one for another VPC's.
  auto natTagged = [&](const std::string& value) {
    const Json eip = ec2->call("AllocateAddress", {{"Domain", "vpc"}});
    const Json tags = Json::array({{{"Key", direct_road::kAddressTag}, {"Value", value}}});
    return ec2
        ->call("CreateNatGateway", {{"SubnetId", subnet},
                                    {"AllocationId", eip["AllocationId"]},
                                    {"TagSpecifications", {{{"ResourceType", "natgateway"}, {"Tags", tags}}}}})
        .at("NatGateway")
        .at("NatGatewayId")
        .get<std::string>();
  };
  const std::string road = natTagged(direct_road::roadTagValue(vpc, "run1", "temp-gw1"));
  const std::string other = natTagged(direct_road::roadTagValue("vpc-0ffffffffffffffff", "run1", "temp-gw2"));
  const std::string table = named("DescribeRouteTables", "RouteTables", "RouteTableId", "private1");
  ASSERT_FALSE(table.empty());
  ec2->call("ReplaceRoute", {{"RouteTableId", table}, {"DestinationCidrBlock", "0.0.0.0/0"}, {"NatGatewayId", road}});

  testing::ProgramRun shown = run({"show", vpc});
  ASSERT_EQ(shown.status, 0) << shown.err;
  const auto roadLines = linesStarting(shown.out, road);
  ASSERT_EQ(roadLines.size(), 1u) << shown.out;
  EXPECT_TRUE(roadLines[0].ends_with(", the direct road's temp-gw1")) << roadLines[0];
  const auto otherLines = linesStarting(shown.out, other);
  ASSERT_EQ(otherLines.size(), 1u) << shown.out;
  EXPECT_EQ(otherLines[0].find("direct road"), std::string::npos) << otherLines[0];
  const auto routes = linesStarting(shown.out, "0.0.0.0/0 -> " + road);
  ASSERT_EQ(routes.size(), 1u) << shown.out;
  EXPECT_TRUE(routes[0].ends_with(", the direct road's temp-gw1 (available)")) << routes[0];
  EXPECT_EQ(linesStarting(shown.out, "nat-").size(), 5u) << shown.out;
}

}  // namespace
}  // namespace trelmark
