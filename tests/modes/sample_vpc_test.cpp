// The sample VPC of the README's local-peer walk-through: what `build` makes
// and what `show` lets an operator read off.
#include <gtest/gtest.h>

#include <sstream>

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

}  // namespace
}  // namespace trelmark
