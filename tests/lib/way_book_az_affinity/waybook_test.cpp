/*
 * Pins how the route-table record Waybook behaves: its constructor normalises tags; its name,
 * main, association and subnet setters change the record; add sorts each route into flags and
 * decides whether to keep it; and the record prints as JSON and HCL. Every test builds its own
 * record, so no state carries from one test to the next. Filter and egress settings must come
 * before the adds they should govern, because add applies only the settings in force when it runs.
 * Table-driven tests wrap each row in SCOPED_TRACE so a failure names its row.
 */
#include "lib/way_book_az_affinity/waybook.h"

#include <gtest/gtest.h>

#include <sstream>

#include "lib/way_book_az_affinity/model_fixtures.h"
#include "package/exceptions.h"

namespace trelmark {
namespace {

using testing::makeRoute;
using testing::tag;

// ---- record ----

TEST(WaybookRecord, ConstructorNormalisesTags) {
  // Each row gives the tags passed to the constructor, and the tags, key list and name the record
  // must hold afterwards.
  struct Case {
    std::string name;
    Json given;
    Json tags;
    std::vector<std::string> keys;
    std::string tableName;
  };
  // Both entries carry an extra ResourceId field, so the rows show which entries keep extra fields
  // and which are rebuilt.
  Json nameWithExtra = {{"Key", "Name"}, {"Value", "app"}, {"ResourceId", "rtb-1"}};
  Json envWithExtra = {{"Key", "env"}, {"Value", "prod"}, {"ResourceId", "rtb-1"}};
  // The rows pin these rules. With no Name tag, one is appended whose value is the table id. A
  // Name entry is rebuilt to only Key and Value, while other entries keep every field. Key
  // matching is case-sensitive, so "name" is not Name. Two Name entries both stay, and getName
  // answers the first. tagKeyList lists keys in their final order, the appended Name included.
  const Case cases[] = {
      {"no tags", Json::array(), Json::array({tag("Name", "rtb-1")}), {"Name"}, "rtb-1"},
      {"env then Name",
       Json::array({envWithExtra, nameWithExtra}),
       Json::array({envWithExtra, tag("Name", "app")}),
       {"env", "Name"},
       "app"},
      {"env only",
       Json::array({tag("env", "prod")}),
       Json::array({tag("env", "prod"), tag("Name", "rtb-1")}),
       {"env", "Name"},
       "rtb-1"},
      {"lower-case name",
       Json::array({tag("name", "x")}),
       Json::array({tag("name", "x"), tag("Name", "rtb-1")}),
       {"name", "Name"},
       "rtb-1"},
      {"two Name entries",
       Json::array({tag("Name", "a"), tag("Name", "b")}),
       Json::array({tag("Name", "a"), tag("Name", "b")}),
       {"Name", "Name"},
       "a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Waybook t("rtb-1", c.given);
    EXPECT_EQ(t.tags, c.tags);
    EXPECT_EQ(t.tagKeyList, c.keys);
    EXPECT_EQ(t.getName(), c.tableName);
  }
}

// An entry with no Key, or a Name entry with no Value, makes the constructor throw KeyError
// instead of building a record.
TEST(WaybookRecord, ConstructorRefusesTagsWithoutKeyOrNameValue) {
  EXPECT_THROW(Waybook("rtb-1", Json::array({Json{{"Value", "x"}}})), KeyError);
  EXPECT_THROW(Waybook("rtb-1", Json::array({Json{{"Key", "Name"}}})), KeyError);
}

// A new record holds main as the string "False", filters by default and counts as
// controller-managed. It has no route flag set, no AZ, and a subnet list that exists but is empty.
// Its rfcCidrs are the three RFC 1918 blocks.
TEST(WaybookRecord, InitialState) {
  Waybook t("rtb-1", Json::array());
  EXPECT_EQ(t.main, "False");
  EXPECT_FALSE(t.isMain());
  EXPECT_TRUE(t.isFilter);
  EXPECT_TRUE(t.isCtrlManaged());
  EXPECT_FALSE(t.isPublic() || t.isAccessExitGate() || t.isAccessInternalNetwork() || t.hasQuadZeroNonIgw() ||
               t.hasRfc1918Route() || t.isSpokeRtb);
  EXPECT_EQ(t.az, std::nullopt);
  EXPECT_TRUE(t.getSubnetAzInfos()->empty());
  EXPECT_TRUE(t.rtb_clones.empty());
  EXPECT_EQ(t.rfcCidrs, (std::vector<std::string>{"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16"}));
  EXPECT_EQ(t.logger->name(), "trelmark.lib.way_book_az_affinity.waybook");
}

// setName rewrites every Name entry in place and never appends one, so a record without a Name tag
// stays without one.
TEST(WaybookRecord, SetNameChangesEveryNameEntryAndAddsNone) {
  Waybook t("rtb-1", Json::array({tag("Name", "a"), tag("env", "x"), tag("Name", "b")}));
  t.setName("c");
  EXPECT_EQ(t.tags, Json::array({tag("Name", "c"), tag("env", "x"), tag("Name", "c")}));

  // Assigning tags directly skips the constructor's normalising; that is how this record ends up
  // with no Name tag.
  t.tags = Json::array({tag("env", "x")});
  EXPECT_EQ(t.getName(), std::nullopt);
  t.setName("d");
  EXPECT_EQ(t.tags, Json::array({tag("env", "x")}));
}

// setMain(true) sets main to "True" and renames only a name exactly equal to "quillvane-", which
// becomes "quillvane-main". Any other name, and any call with false, leaves the name alone.
TEST(WaybookRecord, SetMainRenamesOnlyTheExactPlaceholderName) {
  struct Case {
    std::string name;
    bool isMain;
    std::string main;
    std::string newName;
  };
  const Case cases[] = {
      {"quillvane-", true, "True", "quillvane-main"},
      {"quillvane-app", true, "True", "quillvane-app"},
      {"quillvane-main", true, "True", "quillvane-main"},
      {"quillvane-", false, "False", "quillvane-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Waybook t("rtb-1", Json::array({tag("Name", c.name)}));
    t.setMain(c.isMain);
    EXPECT_EQ(t.main, c.main);
    EXPECT_EQ(t.isMain(), c.isMain);
    EXPECT_EQ(t.getName(), c.newName);
  }
  // The rename is one way: setMain(false) after setMain(true) puts main back to "False", but the
  // name stays "quillvane-main".
  Waybook t("rtb-1", Json::array({tag("Name", "quillvane-")}));
  t.setMain(true);
  t.setMain(false);
  EXPECT_EQ(t.main, "False");
  EXPECT_EQ(t.getName(), "quillvane-main");
}

// setAssociations keeps only entries that have a SubnetId, so main and gateway associations are
// dropped. Successive calls add to one map keyed by subnet, and for a subnet listed twice the last
// id wins, here "rtbassoc-2".
TEST(WaybookRecord, AssociationsRecordOnlySubnetEntries) {
  Waybook t("rtb-1", Json::array());
  t.setAssociations(Json::array({Json{{"Main", true}, {"RouteTableAssociationId", "rtbassoc-main"}},
                                 Json{{"GatewayId", "igw-1"}, {"RouteTableAssociationId", "rtbassoc-gw"}}}));
  EXPECT_TRUE(t.associations.empty());

  t.setAssociations(Json::array({Json{{"SubnetId", "subnet-a"}, {"RouteTableAssociationId", "rtbassoc-1"}},
                                 Json{{"SubnetId", "subnet-a"}, {"RouteTableAssociationId", "rtbassoc-2"}}}));
  t.setAssociations(Json::array({Json{{"SubnetId", "subnet-b"}, {"RouteTableAssociationId", "rtbassoc-3"}}}));
  EXPECT_EQ(t.getAssociation("subnet-a"), "rtbassoc-2");
  EXPECT_EQ(t.getAssociation("subnet-b"), "rtbassoc-3");
  EXPECT_EQ(t.getAssociation("subnet-z"), std::nullopt);
}

// Entries are stored one by one as they are read. When a later entry lacks its association id and
// KeyError is thrown, the earlier entry is already recorded.
TEST(WaybookRecord, AssociationEntryWithoutIdIsAnErrorAfterEarlierOnes) {
  Waybook t("rtb-1", Json::array());
  EXPECT_THROW(t.setAssociations(Json::array({Json{{"SubnetId", "subnet-b"}, {"RouteTableAssociationId", "a-3"}},
                                              Json{{"SubnetId", "subnet-c"}}})),
               KeyError);
  EXPECT_EQ(t.getAssociation("subnet-b"), "a-3");
}

// The setters hold the caller's shared list pointer itself. The getter hands back the last pointer
// set, and a push through that pointer shows up through the record.
TEST(WaybookRecord, SubnetListsAreHeldNotCopied) {
  Waybook t("rtb-1", Json::array());
  auto first = makeSubnetAzInfoList({SubnetAzInfo("subnet-a", "10.0.1.0/24", "us-east-1a")});
  auto second = makeSubnetAzInfoList();
  t.setSubnetAzInfos(first);
  t.setSubnetAzInfos(second);
  EXPECT_EQ(t.getSubnetAzInfos(), second);
  // second started empty, so reading size 1 back through the record proves the same list is held.
  second->push_back(SubnetAzInfo("subnet-b", "10.0.2.0/24", "us-east-1b", false));
  EXPECT_EQ(t.getSubnetAzInfos()->size(), 1u);

  t.setImplicitSubnetAzInfos(second);
  EXPECT_EQ(t.getImplicitSubnetAzInfos(), t.getSubnetAzInfos());
  // A null list is refused with TypeError, and the list held before stays in place.
  EXPECT_THROW(t.setSubnetAzInfos(nullptr), TypeError);
  EXPECT_EQ(t.getSubnetAzInfos(), second);
}

// deepCopy gives a record whose name, AZ, main, clone list, subnet list and routes can change
// without reaching the source. The id, associations, flags and the logger carry over.
TEST(WaybookRecord, DeepCopyIsIndependent) {
  // The third argument turns filtering off, so both adds below keep the route.
  auto src = std::make_shared<Waybook>("rtb-1", Json::array({tag("Name", "app"), tag("env", "prod")}), false);
  src->setAssociations(Json::array({Json{{"SubnetId", "subnet-a"}, {"RouteTableAssociationId", "rtbassoc-1"}}}));
  auto shared = makeSubnetAzInfoList({SubnetAzInfo("subnet-a", "10.0.1.0/24", "us-east-1a")});
  src->setSubnetAzInfos(shared);
  src->setImplicitSubnetAzInfos(shared);
  auto route = makeRoute("0.0.0.0/0", "nat-1");
  // Adding one route object twice stores it under route_1 and route_2, so the source's two entries
  // point to a single route.
  src->add(route);
  src->add(route);
  src->rtb_clones.push_back("us-east-1a:rtb-1");

  WaybookPtr copy = src->deepCopy();
  copy->setName("other");
  copy->setAz("us-east-1b");
  copy->setMain(true);
  copy->rtb_clones.push_back("x");
  copy->getSubnetAzInfos()->push_back(SubnetAzInfo("subnet-b", "10.0.2.0/24", "us-east-1b"));
  // The copy's route_1 is its own route object: changing its target leaves the source's route at
  // nat-1.
  copy->routes.find("route_1")->get()->target = "nat-2";

  EXPECT_EQ(src->getName(), "app");
  EXPECT_EQ(src->az, std::nullopt);
  EXPECT_EQ(src->main, "False");
  EXPECT_EQ(src->rtb_clones, std::vector<std::string>{"us-east-1a:rtb-1"});
  EXPECT_EQ(src->getSubnetAzInfos()->size(), 1u);
  EXPECT_EQ(route->target, "nat-1");
  // What the copy carries over.
  EXPECT_EQ(copy->getId(), "rtb-1");
  EXPECT_EQ(copy->getAssociation("subnet-a"), "rtbassoc-1");
  // The copy keeps the source's sharing: both subnet getters answer one list, and route_1 and
  // route_2 still point to one route.
  EXPECT_EQ(copy->getImplicitSubnetAzInfos(), copy->getSubnetAzInfos());
  EXPECT_EQ(*copy->routes.find("route_1"), *copy->routes.find("route_2"));
  EXPECT_TRUE(copy->isAccessExitGate());
  EXPECT_EQ(copy->logger, src->logger);
}

// ---- route intake ----

struct Flags {
  // The five route-derived flags in one value, so a row compares them all at once through the
  // defaulted equality.
  bool pub = false, internal = false, exitGate = false, rfc1918 = false, quadZero = false;
  bool operator==(const Flags&) const = default;
};

Flags flagsOf(const Waybook& t) {
  return {t.isPublic(), t.isAccessInternalNetwork(), t.isAccessExitGate(), t.hasRfc1918Route(), t.hasQuadZeroNonIgw()};
}

// Each row adds one route to a new record and checks three things: whether add keeps it, how
// staticRouteCount moves and which flags rise.
TEST(WaybookIntake, ClassifiesCountsAndFilters) {
  struct Case {
    std::string name;
    bool isFilter;
    Json config;  // for setFilterTgwRoutes / setFilterVgwRoutes
    bool egress;
    std::vector<std::string> filters;
    std::string dest, target, origin, state;
    bool kept;
    int staticCount;
    Flags flags;
  };
  // An object with neither key leaves both route filters at their defaults.
  const Json none = Json::object();
  // A route that is not active is only counted. A propagated route is neither counted nor kept,
  // but it still raises flags. By target: igw sets public, nat sets exit gate, tgw and vgw set
  // internal network, and pcx and local set none. With filtering on, add drops exact RFC 1918
  // blocks (even with blanks around them), local routes, ::/0, prefix lists sent to a tgw unless
  // that filter is off, and destinations inside an added filter block. With egress on, it also
  // drops non-IGW default routes and nat routes.
  const Case cases[] = {
      {"inactive route counts only",
       true,
       none,
       false,
       {},
       "0.0.0.0/0",
       "nat-1",
       "CreateRoute",
       "blackhole",
       false,
       1,
       {}},
      {"propagated vgw route",
       true,
       none,
       false,
       {},
       "10.9.0.0/16",
       "vgw-1",
       "EnableVgwRoutePropagation",
       "active",
       false,
       0,
       {.internal = true, .rfc1918 = true}},
      {"no filtering keeps rfc1918 block",
       false,
       none,
       false,
       {},
       "10.0.0.0/8",
       "nat-1",
       "CreateRoute",
       "active",
       true,
       1,
       {.exitGate = true}},
      {"exact rfc1918 block left out",
       true,
       none,
       false,
       {},
       "10.0.0.0/8",
       "nat-1",
       "CreateRoute",
       "active",
       false,
       1,
       {.exitGate = true, .rfc1918 = true}},
      {"exact block with blanks",
       true,
       none,
       false,
       {},
       " 10.0.0.0/8 ",
       "nat-1",
       "CreateRoute",
       "active",
       false,
       1,
       {.exitGate = true, .rfc1918 = true}},
      {"rfc1918 subnet to nat kept",
       true,
       none,
       false,
       {},
       "10.1.0.0/16",
       "nat-1",
       "CreateRoute",
       "active",
       true,
       1,
       {.exitGate = true, .rfc1918 = true}},
      {"rfc1918 subnet to local",
       true,
       none,
       false,
       {},
       "10.1.0.0/16",
       "local",
       "CreateRouteTable",
       "active",
       false,
       1,
       {}},
      {"exact block to local",
       true,
       none,
       false,
       {},
       "192.168.0.0/16",
       "local",
       "CreateRouteTable",
       "active",
       false,
       1,
       {.rfc1918 = true}},
      {"ipv6 default to igw", true, none, false, {}, "::/0", "igw-1", "CreateRoute", "active", false, 1, {.pub = true}},
      {"ipv6 kept without filtering",
       false,
       none,
       false,
       {},
       "::/0",
       "igw-1",
       "CreateRoute",
       "active",
       true,
       1,
       {.pub = true}},
      {"prefix list to tgw",
       true,
       none,
       false,
       {},
       "pl-1",
       "tgw-1",
       "CreateRoute",
       "active",
       false,
       1,
       {.internal = true}},
      {"prefix list to tgw, tgw filter off",
       true,
       Json{{"filter_tgw_routes", false}},
       false,
       {},
       "pl-1",
       "tgw-1",
       "CreateRoute",
       "active",
       true,
       1,
       {.internal = true}},
      {"host bits set skip the network rules",
       true,
       none,
       false,
       {},
       "10.0.0.1/8",
       "igw-1",
       "CreateRoute",
       "active",
       true,
       1,
       {.pub = true}},
      {"inside a filter block",
       true,
       none,
       false,
       {"100.64.0.0/10"},
       "100.64.1.0/24",
       "igw-1",
       "CreateRoute",
       "active",
       false,
       1,
       {.pub = true}},
      {"default to nat without egress",
       true,
       none,
       false,
       {},
       "0.0.0.0/0",
       "nat-1",
       "CreateRoute",
       "active",
       true,
       1,
       {.exitGate = true}},
      {"egress: default to nat",
       true,
       none,
       true,
       {},
       "0.0.0.0/0",
       "nat-1",
       "CreateRoute",
       "active",
       false,
       1,
       {.exitGate = true, .quadZero = true}},
      {"egress: default to igw",
       true,
       none,
       true,
       {},
       "0.0.0.0/0",
       "igw-1",
       "CreateRoute",
       "active",
       true,
       1,
       {.pub = true}},
      {"egress: other nat route",
       true,
       none,
       true,
       {},
       "100.64.0.0/10",
       "nat-1",
       "CreateRoute",
       "active",
       false,
       1,
       {.exitGate = true}},
      {"egress: default to vgw, vgw filter off by 0",
       true,
       Json{{"filter_vgw_routes", 0}},
       true,
       {},
       "0.0.0.0/0",
       "vgw-1",
       "CreateRoute",
       "active",
       false,
       1,
       {.internal = true, .quadZero = true}},
      {"vgw filter off keeps vgw route",
       true,
       Json{{"filter_vgw_routes", ""}},
       false,
       {},
       "100.64.0.0/10",
       "vgw-1",
       "CreateRoute",
       "active",
       true,
       1,
       {.internal = true}},
      {"peering route kept", true, none, true, {}, "100.64.0.0/10", "pcx-1", "CreateRoute", "active", true, 1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Waybook t("rtb-1", Json::array(), c.isFilter);
    // Both setters get the same object and each reads only its own key; the rows show false, 0 and
    // "" all turn a filter off.
    t.setFilterTgwRoutes(c.config);
    t.setFilterVgwRoutes(c.config);
    if (c.egress) t.setEnableEgress();
    t.addFilters(c.filters);
    auto r = makeRoute(c.dest, c.target, c.origin, c.state);
    EXPECT_EQ(t.add(r), c.kept);
    EXPECT_EQ(t.staticRouteCount, c.staticCount);
    EXPECT_EQ(flagsOf(t), c.flags);
    EXPECT_EQ(t.routes.size(), c.kept ? 1u : 0u);
    // A dropped route's id stays empty, and a kept one is numbered from the record's kept routes.
    EXPECT_EQ(r->id, c.kept ? "route_1" : "");
  }
}

// Ids count only kept routes. The blackhole route takes no number, so b becomes route_2, while
// staticRouteCount counts all three adds.
TEST(WaybookIntake, RouteIdsCountOnlyKeptRoutes) {
  Waybook t("rtb-1", Json::array(), false);
  auto a = makeRoute("0.0.0.0/0", "nat-1");
  auto b = makeRoute("100.64.0.0/10", "igw-1");
  EXPECT_TRUE(t.add(a));
  EXPECT_FALSE(t.add(makeRoute("10.0.0.0/8", "nat-1", "CreateRoute", "blackhole")));
  EXPECT_TRUE(t.add(b));
  EXPECT_EQ(t.routes.keys(), (std::vector<std::string>{"route_1", "route_2"}));
  EXPECT_EQ(b->id, "route_2");
  EXPECT_EQ(t.staticRouteCount, 3);

  // Re-adding a overwrites its id with route_3, yet route_1 still maps to the same object.
  EXPECT_TRUE(t.add(a));  // the same route again gets a new id
  EXPECT_EQ(a->id, "route_3");
  EXPECT_EQ(*t.routes.find("route_1"), a);
}

// A filter block of the other IP version makes add throw a TypeError naming both blocks. By then
// the route has been counted and flagged, but it is not stored.
TEST(WaybookIntake, FilterBlockOfOtherVersionFailsTheRoute) {
  Waybook t("rtb-1", Json::array());
  t.addFilters({"2001:db8::/32"});
  try {
    t.add(makeRoute("10.1.0.0/16", "nat-1"));
    FAIL() << "no error";
  } catch (const TypeError& e) {
    EXPECT_STREQ(e.what(), "10.1.0.0/16 and 2001:db8::/32 are not of the same version");
  }
  EXPECT_EQ(t.staticRouteCount, 1);
  EXPECT_TRUE(t.isAccessExitGate());
  EXPECT_TRUE(t.hasRfc1918Route());
  EXPECT_TRUE(t.routes.empty());
}

// Settings act on later routes only. The first default route stays after egress is enabled, and
// the second one, to another nat, is dropped.
TEST(WaybookIntake, SettingsChangeOnlyLaterRoutes) {
  Waybook t("rtb-1", Json::array());
  EXPECT_TRUE(t.add(makeRoute("0.0.0.0/0", "nat-1")));
  t.setEnableEgress();
  EXPECT_FALSE(t.add(makeRoute("0.0.0.0/0", "nat-2")));
  EXPECT_EQ(t.routes.size(), 1u);
  // A config without filter_vgw_routes leaves the vgw filter at its default, true.
  t.setFilterVgwRoutes(Json{{"other", false}});
  EXPECT_EQ(t.isFilterVgwRoutes, Json(true));
}

TEST(WaybookPredicates, AddressTests) {
  Waybook t("rtb-1", Json::array());
  EXPECT_TRUE(t.isRfc1918SubetMatch("172.16.5.0/24"));
  EXPECT_FALSE(t.isRfc1918SubetMatch("172.32.0.0/16"));
  // The subnet match answers false for IPv6 where isRfc1918 throws for it, and a prefix-list id
  // fails to parse.
  EXPECT_FALSE(t.isRfc1918SubetMatch("2001:db8::/32"));
  EXPECT_THROW(t.isRfc1918SubetMatch("pl-1"), IpNetworkParseError);
  EXPECT_THROW(t.isRfc1918(IpNetwork::parse("fd00::/8")), TypeError);

  auto n8 = IpNetwork::parse("10.0.0.0/8");
  // _is_subnet_of is reflexive, and false when the first network is larger than the second.
  EXPECT_TRUE(Waybook::_is_subnet_of(n8, n8));
  EXPECT_FALSE(Waybook::_is_subnet_of(n8, IpNetwork::parse("10.0.0.0/16")));

  // The exact match trims surrounding whitespace and accepts only the block itself, not a smaller
  // block inside it.
  EXPECT_TRUE(t.isRfc1918ExactMatch("\t172.16.0.0/12\n"));
  EXPECT_FALSE(t.isRfc1918ExactMatch("172.16.0.0/16"));
  EXPECT_TRUE(Waybook::isQuadZeroExactMatch(" 0.0.0.0/0 "));
  EXPECT_TRUE(Waybook::isQuadZeroNonIgw("0.0.0.0/0", "tgw-1"));
  EXPECT_FALSE(Waybook::isQuadZeroNonIgw("0.0.0.0/0", "igw-1"));
  EXPECT_FALSE(Waybook::isQuadZeroNonIgw("0.0.0.0/1", "nat-1"));

  t.addExpectedCidrs({"100.64.0.0/10"});
  EXPECT_TRUE(t.isInExpectedCidrRange("100.64.3.0/24"));
  EXPECT_FALSE(t.isInExpectedCidrRange("100.128.0.0/24"));
  EXPECT_THROW(t.isInExpectedCidrRange("::/0"), TypeError);
}

// addFilters parses entries in order and appends each before reading the next. An unparsable entry
// therefore throws after the blocks before it were kept.
TEST(WaybookPredicates, FilterListsStopAtFirstBadBlock) {
  Waybook t("rtb-1", Json::array());
  EXPECT_THROW(t.addFilters({"10.0.0.0/8", "not-a-block", "172.16.0.0/12"}), IpNetworkParseError);
  ASSERT_EQ(t.ipv4Cidrs.size(), 1u);
  EXPECT_EQ(t.ipv4Cidrs[0].text(), "10.0.0.0/8");
  EXPECT_THROW(t.addExpectedCidrs({"10.0.0.1/8"}), IpNetworkParseError);
  EXPECT_TRUE(t.expectedIpv4Cidrs.empty());
}

// addAdditonalTags appends only tags whose key the constructor did not see. env and Name keep
// their first values, new keys are appended even when repeated, and tagKeyList stays as the
// constructor left it.
TEST(WaybookPredicates, AdditionalTagsTestOnlyConstructorKeys) {
  Waybook t("rtb-1", Json::array({tag("env", "prod")}));
  t.addAdditonalTags(Json::array({tag("env", "dev"), tag("Name", "x"), tag("team", "a"), tag("team", "b")}));
  EXPECT_EQ(t.tags, Json::array({tag("env", "prod"), tag("Name", "rtb-1"), tag("team", "a"), tag("team", "b")}));
  EXPECT_EQ(t.tagKeyList, (std::vector<std::string>{"env", "Name"}));

  // Entries are appended one by one, so owner is already in place when the entry without Key
  // throws.
  EXPECT_THROW(t.addAdditonalTags(Json::array({tag("owner", "me"), Json{{"Value", "v"}}})), KeyError);
  EXPECT_EQ(t.tags.back(), tag("owner", "me"));
}

// ---- outputs ----

// The pinned table: main, not managed, two routes, an aws: tag and a quote.
WaybookPtr outputFixture() {
  // With filtering off both routes are kept, and setMain renames "quillvane-" to "quillvane-main".
  auto t =
      std::make_shared<Waybook>("rtb-0a1b2c3d",
                                Json::array({tag("Name", "quillvane-"), tag("aws:cloudformation:stack-name", "net"),
                                             tag("AWS:Owner", "ops"), tag("note", "say \"hi\"")}),
                                false);
  t->setMain(true);
  t->ctrl_managed = false;
  t->add(makeRoute("0.0.0.0/0", "nat-0c2d"));
  t->add(makeRoute("pl-1a2b", "tgw-3e4f"));
  return t;
}

// toDict writes Main as a string and ctrl_managed as a bool. Routes sit under their ids, and tags
// form one object in tag order, aws: tags included. routeDict holds only the routes.
TEST(WaybookOutput, DictionaryForms) {
  auto t = outputFixture();
  EXPECT_EQ(t->toDict().dump(),
            R"({"Main":"True","ctrl_managed":false,"routes":{"route_1":{"dest":"0.0.0.0/0","target":"nat-0c2d"},)"
            R"("route_2":{"dest":"pl-1a2b","target":"tgw-3e4f"}},"tags":{"Name":"quillvane-main",)"
            R"("aws:cloudformation:stack-name":"net","AWS:Owner":"ops","note":"say \"hi\""}})");
  EXPECT_EQ(t->routeDict().dump(), R"({"routes":{"route_1":{"dest":"0.0.0.0/0","target":"nat-0c2d"},)"
                                   R"("route_2":{"dest":"pl-1a2b","target":"tgw-3e4f"}}})");
}

// The HCL form keys the table as org_<id>, nests each level two spaces deeper than ident, and
// writes ctrl_managed as a quoted string. Routes are keyed by destination, not id. Tags whose key
// starts with lower-case "aws:" are left out, while "AWS:Owner" stays.
TEST(WaybookOutput, HclBlock) {
  auto t = outputFixture();
  std::ostringstream out;
  t->toHcl(out, 2);
  EXPECT_EQ(out.str(),
            "  org_rtb-0a1b2c3d = {\n"
            "    Main = \"True\"\n"
            "    ctrl_managed = \"False\"\n"
            "    routes = {\n"
            "      \"0.0.0.0/0\" = \"nat-0c2d\"\n"
            "      \"pl-1a2b\" = \"tgw-3e4f\"\n"
            "    }\n"
            "    tags = {\n"
            "      \"Name\" = \"quillvane-main\"\n"
            "      \"AWS:Owner\" = \"ops\"\n"
            "      \"note\" = \"say \"hi\"\"\n"
            "    }\n"
            "  }\n");
}

// An AZ adds an underscore and its last character, upper-cased: us-east-1b gives _B and us-east-12
// gives _2.
TEST(WaybookOutput, HclKeyAndIndentation) {
  struct Case {
    std::optional<std::string> az;
    int ident;
    std::string first;
    std::string routeLine;
  };
  // With ident -1 only the route line moves, to three spaces; the other lines print as they do at
  // 0.
  const Case cases[] = {
      {std::nullopt, 0, "org_rtb-1 = {", "    \"0.0.0.0/0\" = \"igw-1\""},
      {"us-east-1b", 0, "org_rtb-1_B = {", "    \"0.0.0.0/0\" = \"igw-1\""},
      {"us-east-12", 0, "org_rtb-1_2 = {", "    \"0.0.0.0/0\" = \"igw-1\""},
      {std::nullopt, -1, "org_rtb-1 = {", "   \"0.0.0.0/0\" = \"igw-1\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    Waybook t("rtb-1", Json::array({tag("aws:x", "y")}), false);
    // Resetting tags drops the Name entry the constructor added. The lone aws: tag is then left
    // out, so the tags block prints empty.
    t.tags = Json::array({tag("aws:x", "y")});
    t.az = c.az;
    t.add(makeRoute("0.0.0.0/0", "igw-1"));
    std::ostringstream out;
    t.toHcl(out, c.ident);
    EXPECT_EQ(out.str(), c.first + "\n  Main = \"False\"\n  ctrl_managed = \"True\"\n  routes = {\n" + c.routeLine +
                             "\n  }\n  tags = {\n  }\n}\n");
  }
}

// An empty record prints an empty routes object and a routes block with no lines; its one tag is
// the Name taken from the id.
TEST(WaybookOutput, EmptyTable) {
  Waybook t("rtb-1", Json::array());
  EXPECT_EQ(t.toDict().dump(), R"({"Main":"False","ctrl_managed":true,"routes":{},"tags":{"Name":"rtb-1"}})");
  std::ostringstream out;
  t.toHcl(out, 0);
  EXPECT_EQ(out.str(),
            "org_rtb-1 = {\n  Main = \"False\"\n  ctrl_managed = \"True\"\n  routes = {\n  }\n"
            "  tags = {\n    \"Name\" = \"rtb-1\"\n  }\n}\n");
}

}  // namespace
}  // namespace trelmark
