/*
 * Tests how NAT-routed tables are split into per-zone groups held in the static WaybookAzManager
 * registry. A NAT table with subnets gets one group per zone, keyed "zone:tableId" or by the table
 * id alone when no subnet record is given. Each group holds its subnet ids and a renamed copy of
 * the table, and every key is appended to the source's rtb_clones. The tests also check the HCL
 * rendering of the copies. The registry outlives each call, so the fixture clears it before and
 * after every test.
 */
#include "lib/way_book_az_affinity/WaybookAzGroup.h"

#include <gtest/gtest.h>

#include <sstream>

#include "lib/way_book_az_affinity/model_fixtures.h"
#include "package/exceptions.h"
#include "support/test_support.h"

namespace trelmark {
namespace {

using testing::makeRoute;
using testing::makeTable;

using Keys = std::vector<std::string>;

// resetForTests runs in both SetUp and TearDown because groups registered by one test would
// otherwise show up in the next test's keys() and HCL.
class WaybookAzGroupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    trelmark::testing::resetProcessState();
    WaybookAzManager::resetForTests();
  }
  void TearDown() override { WaybookAzManager::resetForTests(); }

  // A discovered table routed to a NAT gateway, with subnets (id, zone).
  static WaybookPtr natTable(const std::string& id, const std::string& name,
                             const std::vector<std::pair<std::string, std::string>>& subnets) {
    // The default route to "nat-1" marks the table as NAT-routed. The single association for s1 is
    // set whatever subnets are passed, which is why copy B can still answer getAssociation("s1").
    auto t = makeTable(id, name);
    t->add(makeRoute("0.0.0.0/0", "nat-1"));
    auto infos = makeSubnetAzInfoList();
    for (const auto& [sid, az] : subnets) infos->push_back(SubnetAzInfo(sid, "10.0.0.0/24", az));
    t->setSubnetAzInfos(infos);
    t->setAssociations(Json::array({Json{{"SubnetId", "s1"}, {"RouteTableAssociationId", "rtbassoc-1"}}}));
    return t;
  }

  // Throws with the key in the message, rather than returning null, so an unregistered key fails
  // the test with a readable reason.
  static WaybookAzGroup& group(const std::string& key) {
    auto* g = WaybookAzManager::getRtbAzGroup().find(key);
    if (!g) throw std::runtime_error("no group " + key);
    return **g;
  }
};

TEST_F(WaybookAzGroupTest, SplitsANatTableByZone) {
  Waybooks c("vpc-1");
  auto app = natTable("rtb-1", "app", {{"s1", "us-east-1a"}, {"s2", "us-east-1b"}, {"s3", "us-east-1a"}});
  c.add(app);
  WaybookAzManager::createRtbAzGroup(c);

  // Keys are listed zone by zone. s1 and s3 share us-east-1a, so two groups come from three
  // subnets.
  EXPECT_EQ(WaybookAzManager::getRtbAzGroup().keys(), (Keys{"us-east-1a:rtb-1", "us-east-1b:rtb-1"}));
  EXPECT_EQ(app->rtb_clones, (Keys{"us-east-1a:rtb-1", "us-east-1b:rtb-1"}));
  EXPECT_EQ(group("us-east-1a:rtb-1").getSubnetIds(), (Keys{"s1", "s3"}));
  EXPECT_EQ(group("us-east-1b:rtb-1").getSubnetIds(), (Keys{"s2"}));

  WaybookPtr a = group("us-east-1a:rtb-1").getWaybook();
  WaybookPtr b = group("us-east-1b:rtb-1").getWaybook();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a, app);
  // Each copy's name is the prefix, the source name and the zone's final letter in upper case, as
  // here: "us-east-1a" gives "-A".
  EXPECT_EQ(a->getName(), "quillvane-app-A");
  EXPECT_EQ(b->getName(), "quillvane-app-B");
  EXPECT_EQ(a->az, "us-east-1a");
  EXPECT_EQ(b->az, "us-east-1b");
  EXPECT_EQ(a->getId(), "rtb-1");
  EXPECT_EQ(b->getAssociation("s1"), "rtbassoc-1");
  // A copy keeps the whole subnet record list of its source, all three entries, not only the
  // subnets of its own zone.
  EXPECT_EQ(b->getSubnetAzInfos()->size(), 3u);
  // Copies are taken before the new key is appended to the source.
  EXPECT_TRUE(a->rtb_clones.empty());
  // Copy B was taken after key A had been appended to the source, so B carries A's key; copy A
  // carries nothing.
  EXPECT_EQ(b->rtb_clones, (Keys{"us-east-1a:rtb-1"}));
  EXPECT_EQ(app->getName(), "app");
  EXPECT_EQ(app->az, std::nullopt);
}

// A table whose default route goes to an internet gateway is skipped, and so is a NAT table with
// no subnets. x and y share one zone but still get separate keys, because each key includes the
// table id.
TEST_F(WaybookAzGroupTest, OnlyNatTablesWithSubnetsAreGrouped) {
  Waybooks c("vpc-1");
  auto publicTable = makeTable("rtb-pub", "pub");
  publicTable->add(makeRoute("0.0.0.0/0", "igw-1"));
  publicTable->setSubnetAzInfos(makeSubnetAzInfoList({SubnetAzInfo("s9", "10.0.9.0/24", "us-east-1a")}));
  auto emptyNat = natTable("rtb-e", "e", {});
  auto x = natTable("rtb-x", "x", {{"s1", "us-east-1a"}});
  auto y = natTable("rtb-y", "y", {{"s2", "us-east-1a"}});
  for (const auto& t : {publicTable, emptyNat, x, y}) c.add(t);
  WaybookAzManager::createRtbAzGroup(c);

  EXPECT_EQ(WaybookAzManager::getRtbAzGroup().keys(), (Keys{"us-east-1a:rtb-x", "us-east-1a:rtb-y"}));
  EXPECT_TRUE(publicTable->rtb_clones.empty());
  EXPECT_TRUE(emptyNat->rtb_clones.empty());
  EXPECT_EQ(x->rtb_clones, Keys{"us-east-1a:rtb-x"});
  EXPECT_EQ(y->rtb_clones, Keys{"us-east-1a:rtb-y"});
}

TEST_F(WaybookAzGroupTest, CopiesAreNeverMainAndKeepTagsWithoutAName) {
  auto mainTable = natTable("rtb-m", "quillvane-", {{"s1", "us-east-1c"}});
  mainTable->setMain(true);
  WaybookAzManager::addRtbAzGroup(mainTable->getSubnetAzInfos()->at(0), mainTable);
  WaybookPtr copy = group("us-east-1c:rtb-m").getWaybook();
  EXPECT_EQ(copy->main, "False");
  // A copy of a main table is always marked "False", while the source keeps "True".
  EXPECT_EQ(copy->getName(), "quillvane-quillvane-main-C");
  EXPECT_EQ(mainTable->main, "True");

  auto unnamed = natTable("rtb-u", "u", {{"s2", "us-east-1d"}});
  unnamed->tags = Json::array({testing::tag("env", "prod")});
  unnamed->setMain(true);
  WaybookAzManager::addRtbAzGroup(unnamed->getSubnetAzInfos()->at(0), unnamed);
  WaybookPtr unnamedCopy = group("us-east-1d:rtb-u").getWaybook();
  // When the source has tags but no Name tag, the copy's tags equal the source's exactly; no Name
  // tag is added.
  EXPECT_EQ(unnamedCopy->tags, Json::array({testing::tag("env", "prod")}));
  EXPECT_EQ(unnamedCopy->main, "False");
  EXPECT_EQ(unnamedCopy->az, "us-east-1d");
}

TEST_F(WaybookAzGroupTest, NameLimitCountsCharacters) {
  struct Case {
    std::string name;
    bool fits;
  };
  // "quillvane-" + name + "-A" is the name length plus 12.
  std::string e244, e245;
  for (int i = 0; i < 244; ++i) e244 += "\xC3\xA9";  // é, two bytes
  e245 = e244 + "\xC3\xA9";
  const Case cases[] = {
      {std::string(244, 'n'), true},
      {std::string(245, 'n'), false},
      {e244, true},
      {e245, false},
  };
  // n gives every case its own table id and so its own registry key; without it a later case would
  // find the earlier group.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(n));
    std::string id = "rtb-" + std::to_string(n++);
    auto t = natTable(id, c.name, {{"s1", "us-east-1a"}});
    trelmark::testing::LogCapture log("trelmark.lib.way_book_az_affinity.WaybookAzGroup");
    std::string expected = "quillvane-" + c.name + "-A";
    if (c.fits) {
      WaybookAzManager::addRtbAzGroup(t->getSubnetAzInfos()->at(0), t);
      EXPECT_EQ(group("us-east-1a:" + id).getWaybook()->getName(), expected);
      EXPECT_TRUE(log.messages().empty());
      continue;
    }
    try {
      WaybookAzManager::addRtbAzGroup(t->getSubnetAzInfos()->at(0), t);
      ADD_FAILURE() << "the process was not ended";
    } catch (const ProcessExit& e) {
      EXPECT_EQ(e.status, 1);
    }
    ASSERT_EQ(log.records().size(), 1u);
    EXPECT_EQ(log.records()[0].level, logging::ERROR);
    EXPECT_EQ(log.records()[0].message, "**Error** route table name " + expected + " exceeds 256 character");
    // The group stays registered with its first subnet and without a copy.
    EXPECT_EQ(group("us-east-1a:" + id).getSubnetIds(), Keys{"s1"});
    EXPECT_EQ(group("us-east-1a:" + id).getWaybook(), nullptr);
    EXPECT_TRUE(t->rtb_clones.empty());
  }
}

TEST_F(WaybookAzGroupTest, GroupWithoutSubnetRecordReplacesItsKey) {
  auto t = natTable("rtb-1", "app", {{"s1", "us-east-1a"}});
  // With no subnet record the key is the bare table id and the group gets no subnet. The copy
  // keeps the original name and has no zone.
  WaybookAzManager::addRtbAzGroup(std::nullopt, t);
  WaybookAzManager::addRtbAzGroup(t->getSubnetAzInfos()->at(0), t);
  auto first = group("rtb-1").getWaybook();
  WaybookAzManager::addRtbAzGroup(std::nullopt, t);

  EXPECT_EQ(WaybookAzManager::getRtbAzGroup().keys(), (Keys{"rtb-1", "us-east-1a:rtb-1"}));
  // Registering the same bare key again replaces that group's copy. keys() still lists the key
  // once, but rtb_clones receives it a second time.
  EXPECT_NE(group("rtb-1").getWaybook(), first);
  EXPECT_TRUE(group("rtb-1").getSubnetIds().empty());
  EXPECT_EQ(group("rtb-1").getWaybook()->getName(), "app");
  EXPECT_EQ(group("rtb-1").getWaybook()->az, std::nullopt);
  EXPECT_EQ(t->rtb_clones, (Keys{"rtb-1", "us-east-1a:rtb-1", "rtb-1"}));
}

TEST_F(WaybookAzGroupTest, SecondRunInTheProcessOnlyAddsSubnets) {
  auto discover = [] {
    Waybooks c("vpc-1");
    c.add(natTable("rtb-1", "app", {{"s1", "us-east-1a"}, {"s2", "us-east-1b"}}));
    return c;
  };
  Waybooks first = discover();
  WaybookAzManager::createRtbAzGroup(first);
  // Holds a reference into the registry's stored list; the second run appends to that same list
  // rather than replacing it.
  const Keys& ids = group("us-east-1a:rtb-1").getSubnetIds();
  Waybooks second = discover();
  WaybookAzManager::createRtbAzGroup(second);

  EXPECT_EQ(ids, (Keys{"s1", "s1"}));  // the list handed out earlier shows the addition
  EXPECT_EQ(group("us-east-1b:rtb-1").getSubnetIds(), (Keys{"s2", "s2"}));
  EXPECT_EQ(WaybookAzManager::getRtbAzGroup().size(), 2u);
  // The second run finds both groups already present, so it only adds subnets. It makes no copies
  // and leaves the new tables' rtb_clones empty.
  EXPECT_TRUE(second.get("rtb-1")->rtb_clones.empty());
  EXPECT_EQ(first.get("rtb-1")->rtb_clones.size(), 2u);
}

TEST_F(WaybookAzGroupTest, HclOfTheCopies) {
  Waybooks c("vpc-0abc");
  c.add(natTable("rtb-0a1b2c3d", "app", {{"s1", "us-east-1a"}, {"s2", "us-east-1b"}}));
  auto spoke = natTable("rtb-s", "s", {{"s3", "us-east-1a"}});
  // The spoke table is registered like the others but produces no block in the HCL below.
  spoke->setSpokeRtb();
  c.add(spoke);
  c.add(natTable("rtb-z", "z", {{"s4", "us-east-1c"}}));
  WaybookAzManager::createRtbAzGroup(c);

  auto block = [](const std::string& key, const std::string& name) {
    // Block key is "org_" plus table id, an underscore and the zone letter; each block is indented
    // two spaces inside the outer map.
    return "  org_" + key +
           " = {\n    Main = \"False\"\n    ctrl_managed = \"True\"\n    routes = {\n"
           "      \"0.0.0.0/0\" = \"nat-1\"\n    }\n    tags = {\n      \"Name\" = \"" +
           name + "\"\n    }\n  }\n";
  };
  std::ostringstream out;
  WaybookAzManager::toHcl("vpc-0abc", out);
  EXPECT_EQ(out.str(), "way_books_vpc-0abc = {\n" + block("rtb-0a1b2c3d_A", "quillvane-app-A") +
                           block("rtb-0a1b2c3d_B", "quillvane-app-B") + block("rtb-z_C", "quillvane-z-C") + "}\n");

  std::ostringstream deeper;
  // The indent argument shifts every line, so the first line starts with 4 spaces and the inner
  // block lines with 6.
  WaybookAzManager::toHcl("vpc-0abc", deeper, 4);
  EXPECT_EQ(deeper.str().substr(0, 31), "    way_books_vpc-0abc = {\n    ");
  EXPECT_EQ(deeper.str().substr(deeper.str().size() - 6), "    }\n");
}

TEST_F(WaybookAzGroupTest, EmptyRegistryHcl) {
  // With nothing registered only the braces are written; the indent -3 gives the same text as 0,
  // so it produces no spaces.
  for (int ident : {0, -3}) {
    std::ostringstream out;
    WaybookAzManager::toHcl("vpc-1", out, ident);
    EXPECT_EQ(out.str(), "way_books_vpc-1 = {\n}\n");
  }
}

TEST_F(WaybookAzGroupTest, FailedRegistrationLeavesAGroupWithoutCopy) {
  auto good = natTable("rtb-1", "app", {{"s1", "us-east-1a"}});
  auto bad = natTable("rtb-2", "web", {{"s2", ""}});
  WaybookAzManager::addRtbAzGroup(good->getSubnetAzInfos()->at(0), good);
  // With an empty zone the group is still stored under ":rtb-2", but the copy step throws
  // std::out_of_range and leaves no copy.
  EXPECT_THROW(WaybookAzManager::addRtbAzGroup(bad->getSubnetAzInfos()->at(0), bad), std::out_of_range);
  EXPECT_EQ(group(":rtb-2").getSubnetIds(), Keys{"s2"});
  EXPECT_EQ(group(":rtb-2").getWaybook(), nullptr);
  EXPECT_TRUE(bad->rtb_clones.empty());

  std::ostringstream out;
  // Rendering writes as it goes: the opening line and the rtb-1 block are already in the stream
  // when the copy-less group makes toHcl throw, so no closing brace follows.
  EXPECT_THROW(WaybookAzManager::toHcl("vpc-1", out), std::runtime_error);
  EXPECT_EQ(out.str().rfind("way_books_vpc-1 = {\n  org_rtb-1_A = {\n", 0), 0u);
  EXPECT_EQ(out.str().find("\n}\n"), std::string::npos);  // no closing line
}

}  // namespace
}  // namespace trelmark
