// Recorded steps: a step's record goes into the undo history before the
// pending-step file is cleared, and a spoke gateway that a killed run left is
// deleted by a revert and recorded, not created again, by a rerun.
#include "commands/mode_steps.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "commands/step_fixtures.h"
#include "emulators/controller_fixture.h"
#include "lib/exitgate.h"
#include "package/Globals.h"
#include "package/files.h"
#include "package/history.h"
#include "package/json_text.h"
#include "support/test_support.h"

namespace trelmark {
namespace {

using testing::CountingMemento;
using testing::EmuGateway;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using PendingStepTest = testing::StepHistoryTest;

EmuGateway gateway(const std::string& name, const std::string& cidr, const std::string& primary = "") {
  EmuGateway g;
  g.name = name;
  g.primary = primary;
  g.kind = "hs";
  g.subnet_cidr = cidr;
  g.vpc_id = "vpc-1";
  g.size = "t3.small";
  return g;
}

TEST_F(PendingStepTest, RecordedStepLeavesItsRecordAndClearsTheFile) {
  runRecorded(
      pending_, std::make_shared<CountingMemento>("undo"), [] { return std::make_shared<CountingMemento>("done"); },
      true);
  EXPECT_THAT(recordedKinds(), ElementsAre("CountingMemento"));
  EXPECT_TRUE(MementoHistory::isCmdBegin());
  EXPECT_TRUE(pending_.unrecorded().is_null());

  // A step that throws leaves no record and its undo named in the file.
  EXPECT_THROW(runRecorded(pending_, std::make_shared<CountingMemento>("failed"),
                           []() -> MementoPtr { throw std::runtime_error("refused"); }),
               std::runtime_error);
  EXPECT_EQ(recordedKinds().size(), 1u);
  pending_.undo();
  EXPECT_EQ(CountingMemento::restores["failed"], 1);
}

class SpokeStepTest : public PendingStepTest {
 protected:
  testing::ControllerTestEnv env;
  testing::ControllerEmulator& ctl = env.controller();

  int creations() {
    return static_cast<int>(ctl.requests("create_multicloud_primary_gateway").size() +
                            ctl.requests("create_multicloud_ha_gateway").size());
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& g : ctl.gateways()) out.push_back(g.name);
    return out;
  }
};

// A kill between the controller's creation and its record: the rerun finds
// the gateway in the step's subnet and records it.
TEST_F(SpokeStepTest, RerunRecordsTheGatewayAKilledRunLeft) {
  struct Case {
    const char* name;
    bool primary;
    std::string cidr, expected;
  };
  const Case cases[] = {{"primary", true, "10.0.1.0/24", "spoke-1"},
                        {"HA gateway", false, "10.0.2.0/24", "spoke-1-hagw"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ctl.reset();
    Globals::CID = ctl.openSession();
    while (!MementoHistory::isEmpty()) MementoHistory::removeLast();
    ctl.addGateway(gateway("spoke-1", "10.0.1.0/24"));
    if (!c.primary) ctl.addGateway(gateway("spoke-1-hagw", "10.0.2.0/24", "spoke-1"));
    pending_.begin(std::make_shared<HsSpokeCreatePendingMemento>("spoke-1", c.cidr));

    HsSpokeCmd cmd("acct", "spoke-1", std::nullopt, "vpc-1", "r", c.primary);
    const Json info = createSpokeRecorded(pending_, cmd, c.cidr, std::nullopt, "t3", std::nullopt, c.primary);
    EXPECT_EQ(info["gw_name"], c.expected);
    EXPECT_EQ(info["gw_subnet_cidr"], c.cidr);
    EXPECT_EQ(creations(), 0);
    EXPECT_THAT(recordedKinds(), ElementsAre("HsSpokeCreateMemento"));
    EXPECT_EQ(MementoHistory::read_last()->toDict()["spoke_info"], info);
    EXPECT_TRUE(pending_.unrecorded().is_null());
  }
}

// Only this very step, left pending, is looked for: a first run, or a file
// naming another subnet, creates.
TEST_F(SpokeStepTest, CreatesWhenNoKilledRunLeftThisStep) {
  ctl.addGateway(gateway("spoke-1", "10.0.1.0/24"));
  ctl.addGateway(gateway("spoke-1-hagw", "10.0.2.0/24", "spoke-1"));
  pending_.begin(std::make_shared<HsSpokeCreatePendingMemento>("spoke-1", "10.0.2.0/24"));
  HsSpokeCmd cmd("acct", "spoke-1", std::nullopt, "vpc-1", "r", false);
  const Json info = createSpokeRecorded(pending_, cmd, "10.0.3.0/24", std::nullopt, "t3", std::nullopt);
  EXPECT_EQ(creations(), 1);
  EXPECT_EQ(info["gw_subnet_cidr"], "10.0.3.0/24");
  EXPECT_THAT(names(), ElementsAre("spoke-1", "spoke-1-hagw", "spoke-1-hagw-2"));
}

TEST_F(SpokeStepTest, RevertDeletesTheGatewayAKilledCreationLeft) {
  ctl.addGateway(gateway("spoke-1", "10.0.1.0/24"));
  ctl.addGateway(gateway("spoke-1-hagw", "10.0.2.0/24", "spoke-1"));
  pending_.begin(std::make_shared<HsSpokeCreatePendingMemento>("spoke-1", "10.0.2.0/24"));
  pending_.undo();
  EXPECT_THAT(names(), ElementsAre("spoke-1"));
  EXPECT_TRUE(pending_.unrecorded().is_null());
}

// Killed before the primary existed. The controller may refuse to summarise
// a name it does not know: the look-up asks for the summary only of a listed
// primary.
TEST_F(SpokeStepTest, NothingLeftMeansNothingDeletedEvenWhereUnknownNamesAreRefused) {
  ctl.addGateway(gateway("other", "10.0.1.0/24"));
  ctl.refuse("list_vpcs_summary", "gateway spoke-1 does not exist");
  pending_.begin(std::make_shared<HsSpokeCreatePendingMemento>("spoke-1", "10.0.1.0/24"));
  pending_.undo();
  EXPECT_THAT(names(), ElementsAre("other"));
  EXPECT_THAT(ctl.requests("list_vpcs_summary"), IsEmpty());
  EXPECT_THAT(ctl.requests("delete_multicloud_gateway"), IsEmpty());

  // A listing that fails cannot tell: the undo fails and keeps the file.
  pending_.begin(std::make_shared<HsSpokeCreatePendingMemento>("spoke-1", "10.0.1.0/24"));
  ctl.refuse("list_primary_and_ha_spoke_gateways", "down");
  EXPECT_THROW(pending_.undo(), ControllerError);
  EXPECT_FALSE(pending_.unrecorded().is_null());
}

}  // namespace
}  // namespace trelmark
