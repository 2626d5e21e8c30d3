// Route-table copy, association moves and the undo of per-zone clones,
// against a scripted EC2 client.
#include "lib/way_book_az_affinity/way_book_clone.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>

#include "lib/way_book_az_affinity/model_fixtures.h"
#include "package/Globals.h"
#include "package/exceptions.h"
#include "support/test_support.h"

namespace trelmark {
namespace {

using testing::makeRoute;
using testing::tag;
using namespace way_book_clone;

// Answers each operation from a script; an operation named in `fail` throws
// that error (the first `failCount` times, or always when -1).
class ScriptedEc2 : public aws::AwsClient {
 public:
  ScriptedEc2() : aws::AwsClient("ec2", "us-east-1", aws::AwsCredentials{"AKIDTEST", "test-secret", ""}) {}
  Json call(const std::string& operation, const Json& params) const override {
    calls.push_back({operation, params});
    if (auto it = fail.find(operation); it != fail.end() && it->second.second != 0) {
      if (it->second.second > 0) --it->second.second;
      throw it->second.first;
    }
    if (auto it = replies.find(operation); it != replies.end()) return it->second;
    return Json{{"Return", true}};
  }
  void failOn(const std::string& op, const std::string& code, int count = -1) {
    fail.insert_or_assign(op, std::make_pair(aws::AwsError(code, "refused " + op), count));
  }
  std::vector<std::string> operations() const {
    std::vector<std::string> out;
    for (const auto& c : calls) out.push_back(c.first);
    return out;
  }
  mutable std::vector<std::pair<std::string, Json>> calls;
  mutable std::map<std::string, std::pair<aws::AwsError, int>> fail;
  std::map<std::string, Json> replies = {
      {"CreateRouteTable", {{"RouteTable", {{"RouteTableId", "rtb-new"}}}}},
      {"AssociateRouteTable", {{"AssociationId", "rtbassoc-new"}}},
      {"ReplaceRouteTableAssociation", {{"NewAssociationId", "rtbassoc-replaced"}}},
  };
};

class WayBookCloneOps : public ::testing::Test {
 protected:
  void SetUp() override {
    trelmark::testing::resetProcessState();
    capture.emplace("trelmark", 0);
  }
  void TearDown() override {
    capture.reset();
    trelmark::testing::resetProcessState();
  }
  std::vector<std::string> logged() const { return capture->messages(); }
  std::shared_ptr<ScriptedEc2> ec2 = std::make_shared<ScriptedEc2>();
  std::optional<trelmark::testing::LogCapture> capture;
};

TEST_F(WayBookCloneOps, CloneCopiesTagsAndEveryDestinationByItsOwnMember) {
  Waybook copy("rtb-shared", Json::array({tag("Name", "quillvane-app-B"), tag("aws:x", "y"), tag("AWS:z", "w")}),
               false);
  copy.add(makeRoute("10.0.0.0/16", "local"));
  copy.add(makeRoute("0.0.0.0/0", "nat-1"));
  copy.add(makeRoute("::/0", "igw-1"));
  copy.add(makeRoute("pl-1a2b", "vpce-1"));

  CloneResult made = clone_way_book(ec2, "vpc-1", copy);
  EXPECT_EQ(made.id, "rtb-new");
  EXPECT_TRUE(made.allRoutes);
  ASSERT_EQ(ec2->calls.size(), 4u);
  EXPECT_EQ(ec2->calls[0].second["TagSpecifications"][0]["Tags"],
            Json::array({tag("Name", "quillvane-app-B"), tag("AWS:z", "w")}));
  EXPECT_EQ(ec2->calls[1].second.dump(),
            R"({"DestinationCidrBlock":"0.0.0.0/0","RouteTableId":"rtb-new","NatGatewayId":"nat-1"})");
  EXPECT_EQ(ec2->calls[2].second.dump(),
            R"({"DestinationIpv6CidrBlock":"::/0","RouteTableId":"rtb-new","GatewayId":"igw-1"})");
  EXPECT_EQ(ec2->calls[3].second.dump(),
            R"({"DestinationPrefixListId":"pl-1a2b","RouteTableId":"rtb-new","VpcEndpointId":"vpce-1"})");
  EXPECT_EQ(logged(), std::vector<std::string>{"  created rtb-new"});
}

TEST_F(WayBookCloneOps, CloneReportsRoutesThatDidNotReachTheNewTable) {
  struct Case {
    const char* name;
    std::string failOp;  // operation refused by EC2
    bool dryRun;
    std::optional<std::string> id;
    bool allRoutes;
  };
  const Case cases[] = {
      {"every route copied", "", false, "rtb-new", true},
      {"a route refused", "CreateRoute", false, "rtb-new", false},
      {"table refused", "CreateRouteTable", false, std::nullopt, false},
      {"dry run", "", true, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = std::make_shared<ScriptedEc2>();
    if (!c.failOp.empty()) client->failOn(c.failOp, "InvalidParameterValue");
    Globals::dry_run = c.dryRun;
    Waybook copy("rtb-shared", Json::array(), false);
    copy.add(makeRoute("0.0.0.0/0", "nat-1"));
    copy.add(makeRoute("100.64.0.0/10", "pcx-1"));
    CloneResult made = clone_way_book(client, "vpc-1", copy);
    EXPECT_EQ(made.id, c.id);
    EXPECT_EQ(made.allRoutes, c.allRoutes);
    if (c.dryRun) {
      EXPECT_TRUE(client->calls.empty());
    }
  }
}

TEST_F(WayBookCloneOps, AssociateSendsANewOrAReplacedAssociation) {
  EXPECT_EQ(associate_way_book(ec2, "rtb-2", std::nullopt, "subnet-1"), "rtbassoc-new");
  EXPECT_EQ(associate_way_book(ec2, "rtb-2", "rtbassoc-old", "subnet-1"), "rtbassoc-replaced");
  ASSERT_EQ(ec2->calls.size(), 2u);
  EXPECT_EQ(ec2->calls[0], (std::pair<std::string, Json>{"AssociateRouteTable",
                                                         {{"RouteTableId", "rtb-2"}, {"SubnetId", "subnet-1"}}}));
  EXPECT_EQ(ec2->calls[1],
            (std::pair<std::string, Json>{"ReplaceRouteTableAssociation",
                                          {{"RouteTableId", "rtb-2"}, {"AssociationId", "rtbassoc-old"}}}));
  EXPECT_TRUE(logged().empty());
}

TEST_F(WayBookCloneOps, AssociationFailuresAreAlertsAndGiveNoId) {
  ec2->failOn("AssociateRouteTable", "InvalidSubnetID.NotFound");
  EXPECT_EQ(associate_way_book(ec2, "rtb-2", std::nullopt, "subnet-1"), std::nullopt);
  ec2->replies["ReplaceRouteTableAssociation"] = Json::object();  // reply without the new id
  EXPECT_EQ(associate_way_book(ec2, "rtb-2", "rtbassoc-old", "subnet-1"), std::nullopt);
  // (A not-found association that no table holds is gone: a removal done.)
  ec2->failOn("DisassociateRouteTable", "UnauthorizedOperation");
  EXPECT_FALSE(disassociate_way_book(ec2, "rtbassoc-1"));
  ASSERT_EQ(capture->records().size(), 3u);
  for (const auto& r : capture->records()) EXPECT_EQ(r.level, logging::WARNING);
  EXPECT_EQ(logged(),
            (std::vector<std::string>{"  **Alert** InvalidSubnetID.NotFound: refused AssociateRouteTable",
                                      "  **Alert** the reply carries no NewAssociationId",
                                      "  **Alert** UnauthorizedOperation: refused DisassociateRouteTable"}));
}

TEST_F(WayBookCloneOps, DryRunMovesNoSubnet) {
  Globals::dry_run = true;
  EXPECT_EQ(associate_way_book(ec2, "rtb-2", std::nullopt, "subnet-1"), std::nullopt);
  EXPECT_EQ(associate_way_book(ec2, "rtb-2", "rtbassoc-old", "subnet-1"), std::nullopt);
  EXPECT_TRUE(disassociate_way_book(ec2, "rtbassoc-1"));
  EXPECT_TRUE(ec2->calls.empty());
  EXPECT_TRUE(logged().empty());
}

// ---------------------------------------------------------------- restore

Json change(const std::string& rtb, const std::string& clone, Json associations) {
  return Json{{"rtbId", rtb}, {"cloneRtbId", clone}, {"associations", std::move(associations)}};
}
Json entry(const std::string& assoc, const std::string& subnet, bool isExplicit) {
  return Json{{"assocId", assoc}, {"subnetId", subnet}, {"explicit", isExplicit}};
}

// The clone as DescribeRouteTables shows it, holding these associations.
Json cloneHolding(std::initializer_list<const char*> assocIds) {
  Json assocs = Json::array();
  for (const char* a : assocIds) assocs.push_back(Json{{"RouteTableAssociationId", a}, {"SubnetId", "subnet-x"}});
  return Json{{"RouteTables", Json::array({Json{{"RouteTableId", "rtb-c"}, {"Associations", assocs}}})}};
}

class WayBookCloneRestore : public WayBookCloneOps {
 protected:
  Json twoRecords() const {
    return Json::array(
        {change("rtb-s", "rtb-c1", Json::array({entry("a-1", "subnet-1", true), entry("a-2", "subnet-2", false)})),
         change("rtb-s", "rtb-c2", Json::array())});
  }
};

TEST_F(WayBookCloneRestore, MovesEachRecordsSubnetsBackThenDeletesItsClone) {
  // Each clone as AWS shows it: the first holds its two subnets, the second none.
  struct HoldingByTable : ScriptedEc2 {
    Json call(const std::string& op, const Json& params) const override {
      if (op == "DescribeRouteTables" && params["RouteTableIds"][0] == "rtb-c2") {
        calls.push_back({op, params});
        return cloneHolding({});
      }
      return ScriptedEc2::call(op, params);
    }
  };
  auto client = std::make_shared<HoldingByTable>();
  client->replies["DescribeRouteTables"] = cloneHolding({"a-1", "a-2"});
  WaybookAzCloneCmd(client).restore(twoRecords());
  const auto& ec2 = client;

  // The table the clone was made of is looked at before its subnets go back to it.
  EXPECT_EQ(ec2->operations(),
            (std::vector<std::string>{"DescribeRouteTables", "DescribeRouteTables", "ReplaceRouteTableAssociation",
                                      "DisassociateRouteTable", "DeleteRouteTable", "DescribeRouteTables",
                                      "DeleteRouteTable"}));
  EXPECT_EQ(ec2->calls[1].second, (Json{{"RouteTableIds", Json::array({"rtb-s"})}}));
  EXPECT_EQ(ec2->calls[2].second, (Json{{"RouteTableId", "rtb-s"}, {"AssociationId", "a-1"}}));
  EXPECT_EQ(ec2->calls[3].second, (Json{{"AssociationId", "a-2"}}));
  EXPECT_EQ(ec2->calls[4].second, (Json{{"RouteTableId", "rtb-c1"}}));
  EXPECT_EQ(ec2->calls[6].second, (Json{{"RouteTableId", "rtb-c2"}}));
  std::vector<std::string> lines = logged();
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(
      std::vector<std::string>(lines.end() - 4, lines.end()),
      (std::vector<std::string>{"  re-associate subnet-1 to rtb-s", "  re-associate subnet-2 implicitly to main rtb-s",
                                "  delete clone rtb-c1", "  delete clone rtb-c2"}));
}

TEST_F(WayBookCloneRestore, AFailedDeletionIsAnAlertTheNextRecordIsStillUndoneAndTheRestoreFails) {
  ec2->replies["DescribeRouteTables"] = cloneHolding({"a-1", "a-2"});
  ec2->failOn("DeleteRouteTable", "DependencyViolation", 1);
  EXPECT_THROW(WaybookAzCloneCmd(ec2).restore(twoRecords()), std::runtime_error);
  EXPECT_TRUE(capture->contains("  **Alert** DependencyViolation: refused DeleteRouteTable"));
  EXPECT_EQ(ec2->operations().back(), "DeleteRouteTable");
  EXPECT_EQ(ec2->calls.back().second, (Json{{"RouteTableId", "rtb-c2"}}));
}

TEST_F(WayBookCloneRestore, ASubnetThatCouldNotBeMovedBackFailsTheRestore) {
  ec2->replies["DescribeRouteTables"] = cloneHolding({"a-1", "a-2"});
  ec2->failOn("DisassociateRouteTable", "UnauthorizedOperation", 1);
  EXPECT_THROW(WaybookAzCloneCmd(ec2).restore(twoRecords()), std::runtime_error);
}

TEST_F(WayBookCloneRestore, ASecondAttemptUndoesOnlyWhatIsLeft) {
  // The first clone is gone; the second still holds an association that a
  // first attempt did not move back, and not the one it did.
  Json records = Json::array(
      {change("rtb-s", "rtb-c1", Json::array({entry("a-1", "subnet-1", true)})),
       change("rtb-s", "rtb-c2", Json::array({entry("a-3", "subnet-3", true), entry("a-4", "subnet-4", false)}))});
  struct GoneThenHolding : ScriptedEc2 {
    Json call(const std::string& op, const Json& params) const override {
      if (op == "DescribeRouteTables" && params["RouteTableIds"][0] == "rtb-c1") {
        calls.push_back({op, params});
        throw aws::AwsError("InvalidRouteTableID.NotFound", "The routeTable ID 'rtb-c1' does not exist");
      }
      return ScriptedEc2::call(op, params);
    }
  };
  auto client = std::make_shared<GoneThenHolding>();
  client->replies["DescribeRouteTables"] = cloneHolding({"a-4"});
  WaybookAzCloneCmd(client).restore(records);
  EXPECT_EQ(client->operations(), (std::vector<std::string>{"DescribeRouteTables", "DescribeRouteTables",
                                                            "DescribeRouteTables", "DisassociateRouteTable",
                                                            "DeleteRouteTable"}));
  EXPECT_EQ(client->calls[3].second, (Json{{"AssociationId", "a-4"}}));
}

TEST_F(WayBookCloneRestore, AClonesSubnetsStayOnItWhereTheTableItWasMadeOfIsGone) {
  struct TableGone : ScriptedEc2 {
    Json call(const std::string& op, const Json& params) const override {
      if (op == "DescribeRouteTables" && params["RouteTableIds"][0] == "rtb-s") {
        calls.push_back({op, params});
        throw aws::AwsError("InvalidRouteTableID.NotFound", "The routeTable ID 'rtb-s' does not exist");
      }
      if (op == "DescribeRouteTables" && params["RouteTableIds"][0] == "rtb-c2") {
        calls.push_back({op, params});
        return cloneHolding({});
      }
      return ScriptedEc2::call(op, params);
    }
  };
  auto client = std::make_shared<TableGone>();
  client->replies["DescribeRouteTables"] = cloneHolding({"a-1", "a-2"});
  WaybookAzCloneCmd(client).restore(twoRecords());
  // Nothing goes to the gone table and the clone that carries the subnets
  // stays; the clone without subnets still goes.
  EXPECT_EQ(client->operations(), (std::vector<std::string>{"DescribeRouteTables", "DescribeRouteTables",
                                                            "DescribeRouteTables", "DeleteRouteTable"}));
  EXPECT_EQ(client->calls.back().second, (Json{{"RouteTableId", "rtb-c2"}}));
  EXPECT_TRUE(capture->contains(
      "  route table rtb-s that clone rtb-c1 was made of no longer stands: the clone stays, with ['subnet-1', "
      "'subnet-2'] on it"));
}

TEST_F(WayBookCloneRestore, DryRunLogsEveryStepAndSendsNothing) {
  Globals::dry_run = true;
  WaybookAzCloneCmd(ec2).restore(twoRecords());
  EXPECT_TRUE(ec2->calls.empty());
  EXPECT_TRUE(capture->contains("  re-associate subnet-1 to rtb-s"));
  EXPECT_TRUE(capture->contains("  delete clone rtb-c2"));
}

TEST_F(WayBookCloneRestore, MalformedRecordsEndTheRestore) {
  ec2->replies["DescribeRouteTables"] = cloneHolding({});
  EXPECT_THROW(WaybookAzCloneCmd(ec2).restore(Json::array({Json{{"rtbId", "rtb-s"}, {"cloneRtbId", "rtb-c"}}})),
               KeyError);
  EXPECT_THROW(WaybookAzCloneCmd(ec2).restore(
                   Json::array({change("rtb-s", "rtb-c", Json::array({Json{{"assocId", "a"}, {"subnetId", "s"}}}))})),
               KeyError);
  // Without a clone id only the deletion fails, as an alert.
  ec2->calls.clear();
  EXPECT_THROW(WaybookAzCloneCmd(ec2).restore(Json::array({Json{{"rtbId", "rtb-s"}, {"associations", Json::array()}}})),
               std::runtime_error);
  EXPECT_TRUE(ec2->calls.empty());
  EXPECT_TRUE(capture->contains("  **Alert** 'cloneRtbId'"));
}

TEST(WaybookAzCloneMementoForm, StoredFormHasExactlyItsTwoEntries) {
  Json records = Json::array({change("rtb-s", "rtb-c", Json::array({entry("a-1", "subnet-1", true)}))});
  MementoPtr m = WaybookAzCloneMemento::fromDict(Json{{"rtbChanges", records}, {"completed", false}});
  EXPECT_EQ(m->kind(), "WaybookAzCloneMemento");
  EXPECT_EQ(m->toDict(), (Json{{"rtbChanges", records}, {"completed", false}}));
  EXPECT_THROW(WaybookAzCloneMemento::fromDict(Json{{"rtbChanges", records}}), KeyError);
  EXPECT_THROW(WaybookAzCloneMemento::fromDict(Json{{"rtbChanges", records}, {"completed", "yes"}}), TypeError);
}

}  // namespace
}  // namespace trelmark
