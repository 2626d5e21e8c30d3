/*
 * Pins the Waybooks collection. It holds one VPC's route tables by id in first-insertion order,
 * maps subnets to table ids with a fallback to the main table, and stores gateway and CIDR
 * settings. It prints every table except spoke tables under a way_books_<vpc> key, as JSON or HCL.
 */
#include "lib/way_book_az_affinity/waybooks.h"

#include <gtest/gtest.h>

#include <sstream>

#include "lib/way_book_az_affinity/model_fixtures.h"

namespace trelmark {
namespace {

using testing::makeRoute;
using testing::makeTable;

// A new collection answers every lookup with empty, nullopt or null.
TEST(Waybooks, NewCollectionAnswersNone) {
  Waybooks c("vpc-1");
  EXPECT_TRUE(c.rTables.empty());
  EXPECT_TRUE(c.association.empty());
  EXPECT_EQ(c.getMainWaybook(), std::nullopt);
  EXPECT_EQ(c.getTgwId(), std::nullopt);
  EXPECT_EQ(c.get("rtb-1"), nullptr);
  EXPECT_EQ(c.getRtbIdFromAssociation("subnet-a"), std::nullopt);
  EXPECT_TRUE(c.getTgwList().empty() && c.getFilterCidrs().empty() && c.getExpectedCidrs().empty());
}

// Adding an id again replaces the stored object but keeps the id's first position.
TEST(Waybooks, TablesKeepTheirFirstPlace) {
  Waybooks c("vpc-1");
  auto a = makeTable("rtb-a", "a"), b = makeTable("rtb-b", "b"), cc = makeTable("rtb-c", "c");
  c.add(a);
  c.add(b);
  c.add(cc);
  auto a2 = makeTable("rtb-a", "a2");
  c.add(a2);
  EXPECT_EQ(c.rTables.keys(), (std::vector<std::string>{"rtb-a", "rtb-b", "rtb-c"}));
  EXPECT_EQ(c.get("rtb-a"), a2);
  EXPECT_EQ(c.get("rtb-b"), b);  // the very object, not a copy
}

// The last association for a subnet wins, and its id is answered whether or not such a table was
// added. An unknown subnet falls back to the main table only once one is set.
TEST(Waybooks, SubnetFallsBackToTheMainTable) {
  Waybooks c("vpc-1");
  c.addSubnetRtbAssociation("subnet-a", "rtb-x");
  c.addSubnetRtbAssociation("subnet-a", "rtb-y");
  EXPECT_EQ(c.getRtbIdFromAssociation("subnet-a"), "rtb-y");  // no such table added: the id still answers
  EXPECT_EQ(c.getRtbIdFromAssociation("subnet-b"), std::nullopt);
  c.setMainWaybook("rtb-main");
  EXPECT_EQ(c.getRtbIdFromAssociation("subnet-b"), "rtb-main");
  EXPECT_EQ(c.getMainWaybook(), "rtb-main");
}

TEST(Waybooks, PlainSettersStoreWhatTheyAreGiven) {
  Waybooks c("vpc-1");
  // getTgwList returns the stored list by reference, so a push through it changes the collection;
  // nullopt clears it.
  c.setTgwList(std::vector<std::string>{"tgw-1"});
  c.getTgwList().push_back("tgw-2");
  EXPECT_EQ(c.getTgwList(), (std::vector<std::string>{"tgw-1", "tgw-2"}));
  c.setTgwList(std::nullopt);
  EXPECT_TRUE(c.getTgwList().empty());
  c.setTgwId("tgw-9");
  EXPECT_EQ(c.getTgwId(), "tgw-9");
  c.setFilterCidrs({"10.0.0.0/8"});
  c.setExpectedCidrs({"100.64.0.0/10"});
  EXPECT_EQ(c.getFilterCidrs(), std::vector<std::string>{"10.0.0.0/8"});
  EXPECT_EQ(c.getExpectedCidrs(), std::vector<std::string>{"100.64.0.0/10"});
}

// Three tables; the middle one is a spoke table and stays out of every output.
Waybooks outputFixture() {
  Waybooks c("vpc-0abc");
  auto a = makeTable("rtb-a", "a");
  a->add(makeRoute("0.0.0.0/0", "nat-1"));
  auto spoke = makeTable("rtb-s", "s");
  spoke->setSpokeRtb();
  auto b = makeTable("rtb-b", "b");
  b->setMain(true);
  c.add(a);
  c.add(spoke);
  c.add(b);
  return c;
}

// Tables print as org_<id> in insertion order. rtb-s is marked spoke and is left out of both
// dictionaries.
TEST(WaybooksOutput, DictionariesLeaveOutSpokeTables) {
  Waybooks c = outputFixture();
  EXPECT_EQ(c.toDict().dump(),
            R"({"way_books_vpc-0abc":{"org_rtb-a":{"Main":"False","ctrl_managed":true,"routes":{"route_1":)"
            R"({"dest":"0.0.0.0/0","target":"nat-1"}},"tags":{"Name":"a"}},"org_rtb-b":{"Main":"True",)"
            R"("ctrl_managed":true,"routes":{},"tags":{"Name":"b"}}}})");
  EXPECT_EQ(c.routeDict().dump(),
            R"({"way_books_vpc-0abc":{"org_rtb-a":{"routes":{"route_1":{"dest":"0.0.0.0/0","target":"nat-1"}}},)"
            R"("org_rtb-b":{"routes":{}}}})");
}

// Each nesting level adds two spaces to ident, starting with the map line itself.
TEST(WaybooksOutput, HclMap) {
  Waybooks c = outputFixture();
  std::ostringstream out;
  c.toHcl(out, 4);
  EXPECT_EQ(out.str(),
            "    way_books_vpc-0abc = {\n"
            "      org_rtb-a = {\n"
            "        Main = \"False\"\n"
            "        ctrl_managed = \"True\"\n"
            "        routes = {\n"
            "          \"0.0.0.0/0\" = \"nat-1\"\n"
            "        }\n"
            "        tags = {\n"
            "          \"Name\" = \"a\"\n"
            "        }\n"
            "      }\n"
            "      org_rtb-b = {\n"
            "        Main = \"True\"\n"
            "        ctrl_managed = \"True\"\n"
            "        routes = {\n"
            "        }\n"
            "        tags = {\n"
            "          \"Name\" = \"b\"\n"
            "        }\n"
            "      }\n"
            "    }\n");
}

TEST(WaybooksOutput, EmptyCollection) {
  Waybooks c("vpc-1");
  EXPECT_EQ(c.toDict().dump(), R"({"way_books_vpc-1":{}})");
  EXPECT_EQ(c.routeDict().dump(), R"({"way_books_vpc-1":{}})");
  // A negative ident prints the same as 0.
  for (int ident : {0, -2}) {
    std::ostringstream out;
    c.toHcl(out, ident);
    EXPECT_EQ(out.str(), "way_books_vpc-1 = {\n}\n");
  }
}

}  // namespace
}  // namespace trelmark
