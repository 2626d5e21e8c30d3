// EC2 changes against the AWS test peer when the reply of the first attempt
// is lost: the retry meets the change already made and the change counts as
// done only when AWS holds what it asked for. A route's move, and what each
// refusal of it comes to.
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "aws/error.h"
#include "lib/ec2_change.h"
#include "support/moto.h"

namespace trelmark {
namespace {

using testing::MotoServer;

std::string ec2Error(const std::string& code) {
  return "<Response><Errors><Error><Code>" + code +
         "</Code><Message>m</Message></Error></Errors><RequestID>r</RequestID></Response>";
}

// A VPC with two subnets, a NAT gateway and two route tables.
struct Vpc {
  aws::AwsClientPtr ec2 = testing::motoClient("ec2");
  std::string vpc, subnetA, subnetB, nat, otherNat, t1, t2;

  Vpc() {
    vpc = ec2->call("CreateVpc", {{"CidrBlock", "10.0.0.0/16"}})["Vpc"]["VpcId"];
    subnetA = ec2->call("CreateSubnet", {{"VpcId", vpc}, {"CidrBlock", "10.0.1.0/24"}})["Subnet"]["SubnetId"];
    subnetB = ec2->call("CreateSubnet", {{"VpcId", vpc}, {"CidrBlock", "10.0.2.0/24"}})["Subnet"]["SubnetId"];
    nat = natGateway();
    otherNat = natGateway();
    t1 = ec2->call("CreateRouteTable", {{"VpcId", vpc}})["RouteTable"]["RouteTableId"];
    t2 = ec2->call("CreateRouteTable", {{"VpcId", vpc}})["RouteTable"]["RouteTableId"];
  }
  std::string natGateway() {
    const std::string allocation = ec2->call("AllocateAddress", {{"Domain", "vpc"}})["AllocationId"];
    return ec2->call("CreateNatGateway", {{"SubnetId", subnetA}, {"AllocationId", allocation}})["NatGateway"]
                    ["NatGatewayId"];
  }
  Json table(const std::string& id) const {
    return ec2->call("DescribeRouteTables", {{"RouteTableIds", {id}}})["RouteTables"][0];
  }
  // The table's route to 0.0.0.0/0; an empty record when it has none.
  Json defaultRoute(const std::string& id) const {
    const Json t = table(id);
    for (const auto& r : t["Routes"])
      if (r.value("DestinationCidrBlock", "") == "0.0.0.0/0") return r;
    return Json::object();
  }
  Json route(const std::string& target) const {
    return {{"DestinationCidrBlock", "0.0.0.0/0"}, {"NatGatewayId", target}, {"RouteTableId", t1}};
  }
  // The table and association that the subnet is explicitly associated with.
  std::pair<std::string, std::string> associationOf(const std::string& subnet) const {
    const Json byVpc = Json::array({{{"Name", "vpc-id"}, {"Values", {vpc}}}});
    for (const auto& t : ec2->paginate("DescribeRouteTables", {{"Filters", byVpc}}, "RouteTables"))
      for (const auto& a : t.value("Associations", Json::array()))
        if (a.value("SubnetId", "") == subnet) return {t["RouteTableId"], a["RouteTableAssociationId"]};
    return {};
  }
  std::string associate(const std::string& rtb, const std::string& subnet) {
    return ec2->call("AssociateRouteTable", {{"RouteTableId", rtb}, {"SubnetId", subnet}})["AssociationId"];
  }
};

struct LostReply {
  std::string name, operation;
  // The parameters of the change, made ready in the VPC.
  std::function<Json(Vpc&)> params;
  // What AWS holds after it, and what the reply gives.
  std::function<void(Vpc&, const Json& reply)> check;
  bool withSubnet = false;
};

class Ec2Change : public ::testing::Test {
 protected:
  void SetUp() override { MotoServer::instance().reset(); }
};

// Each change with the reply of its first attempt lost: the retry meets the
// change made, and the caller sees it done with the reply it would have had.
TEST_F(Ec2Change, AChangeWhoseRetryFindsItMadeIsDone) {
  const std::vector<LostReply> cases = {
      {"route created", "CreateRoute", [](Vpc& v) { return v.route(v.nat); },
       [](Vpc& v, const Json&) { EXPECT_EQ(v.defaultRoute(v.t1).value("NatGatewayId", ""), v.nat); }},
      {"route deleted", "DeleteRoute",
       [](Vpc& v) {
         v.ec2->call("CreateRoute", v.route(v.nat));
         return Json{{"DestinationCidrBlock", "0.0.0.0/0"}, {"RouteTableId", v.t1}};
       },
       [](Vpc& v, const Json&) { EXPECT_TRUE(v.defaultRoute(v.t1).empty()); }},
      {"subnet associated", "AssociateRouteTable",
       [](Vpc& v) { return Json{{"RouteTableId", v.t1}, {"SubnetId", v.subnetA}}; },
       [](Vpc& v, const Json& reply) {
         const auto [rtb, assoc] = v.associationOf(v.subnetA);
         EXPECT_EQ(rtb, v.t1);
         EXPECT_EQ(reply.value("AssociationId", ""), assoc);
       }},
      {"association replaced", "ReplaceRouteTableAssociation",
       [](Vpc& v) { return Json{{"AssociationId", v.associate(v.t1, v.subnetA)}, {"RouteTableId", v.t2}}; },
       [](Vpc& v, const Json& reply) {
         const auto [rtb, assoc] = v.associationOf(v.subnetA);
         EXPECT_EQ(rtb, v.t2);
         EXPECT_EQ(reply.value("NewAssociationId", ""), assoc);
       },
       true},
      {"subnet disassociated", "DisassociateRouteTable",
       [](Vpc& v) { return Json{{"AssociationId", v.associate(v.t1, v.subnetA)}}; },
       [](Vpc& v, const Json&) { EXPECT_EQ(v.associationOf(v.subnetA).first, ""); }},
      {"table deleted", "DeleteRouteTable", [](Vpc& v) { return Json{{"RouteTableId", v.t2}}; },
       [](Vpc& v, const Json&) {
         EXPECT_THROW(v.ec2->call("DescribeRouteTables", {{"RouteTableIds", {v.t2}}}), aws::AwsError);
       }},
      {"NAT gateway deleted", "DeleteNatGateway", [](Vpc& v) { return Json{{"NatGatewayId", v.nat}}; },
       [](Vpc& v, const Json& reply) {
         EXPECT_EQ(reply.value("NatGatewayId", ""), v.nat);
         EXPECT_EQ(v.ec2->call("DescribeNatGateways", {{"NatGatewayIds", {v.nat}}})["NatGateways"][0]["State"],
                   "deleted");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MotoServer::instance().reset();
    Vpc v;
    const Json params = c.params(v);
    MotoServer::instance().loseReply(c.operation);
    Json reply;
    try {
      reply = ec2_change::call(v.ec2, c.operation, params,
                               c.withSubnet ? std::optional<std::string>(v.subnetA) : std::nullopt);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "the change failed: " << e.what();
      continue;
    }
    c.check(v, reply);
  }
}

// The same answers when AWS holds something else than the change asked for:
// the change fails with its own error, as without the check.
TEST_F(Ec2Change, AnAnswerThatAwsDoesNotBearOutStaysAFailure) {
  struct Refusal {
    std::string name, operation, code;
    std::function<Json(Vpc&)> params;
    std::optional<std::string> injected = std::nullopt;  // the answer, when the peer would not give it
    bool withSubnet = false;
  };
  const std::vector<Refusal> cases = {
      {"route to another NAT gateway", "CreateRoute", "RouteAlreadyExists",
       [](Vpc& v) {
         v.ec2->call("CreateRoute", v.route(v.otherNat));
         return v.route(v.nat);
       }},
      {"subnet on another table", "AssociateRouteTable", "Resource.AlreadyAssociated",
       [](Vpc& v) {
         v.associate(v.t2, v.subnetA);
         return Json{{"RouteTableId", v.t1}, {"SubnetId", v.subnetA}};
       }},
      {"unknown association replaced", "ReplaceRouteTableAssociation", "InvalidAssociationID.NotFound",
       [](Vpc& v) {
         v.associate(v.t1, v.subnetA);
         return Json{{"AssociationId", "rtbassoc-0123456789abcdef0"}, {"RouteTableId", v.t2}};
       },
       std::nullopt, true},
      {"replaced association without its subnet", "ReplaceRouteTableAssociation", "InvalidAssociationID.NotFound",
       [](Vpc& v) {
         v.associate(v.t2, v.subnetA);
         return Json{{"AssociationId", "rtbassoc-0123456789abcdef0"}, {"RouteTableId", v.t2}};
       }},
      {"route still there", "DeleteRoute", "InvalidRoute.NotFound",
       [](Vpc& v) {
         v.ec2->call("CreateRoute", v.route(v.nat));
         return Json{{"DestinationCidrBlock", "0.0.0.0/0"}, {"RouteTableId", v.t1}};
       },
       ec2Error("InvalidRoute.NotFound")},
      {"association still there", "DisassociateRouteTable", "InvalidAssociationID.NotFound",
       [](Vpc& v) { return Json{{"AssociationId", v.associate(v.t1, v.subnetA)}}; },
       ec2Error("InvalidAssociationID.NotFound")},
      {"table still there", "DeleteRouteTable", "InvalidRouteTableID.NotFound",
       [](Vpc& v) { return Json{{"RouteTableId", v.t2}}; }, ec2Error("InvalidRouteTableID.NotFound")},
      {"NAT gateway still available", "DeleteNatGateway", "NatGatewayNotFound",
       [](Vpc& v) { return Json{{"NatGatewayId", v.nat}}; }, ec2Error("NatGatewayNotFound")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MotoServer::instance().reset();
    Vpc v;
    const Json params = c.params(v);
    const Json before = v.ec2->paginate("DescribeRouteTables", Json::object(), "RouteTables");
    if (c.injected) MotoServer::instance().injectReply(c.operation, 400, *c.injected);
    try {
      ec2_change::call(v.ec2, c.operation, params,
                       c.withSubnet ? std::optional<std::string>(v.subnetA) : std::nullopt);
      ADD_FAILURE() << "counted as done";
    } catch (const aws::AwsError& e) {
      EXPECT_EQ(e.code(), c.code);
    }
    EXPECT_EQ(v.ec2->paginate("DescribeRouteTables", Json::object(), "RouteTables"), before);
  }
}

// A route moved to another NAT gateway: replaced where the table has it,
// created only where it has none, whichever "missing" answer EC2 gives;
// every other refusal is the ReplaceRoute's own, and nothing is created.
TEST_F(Ec2Change, ARouteIsCreatedInsteadOfReplacedOnlyWhereItIsMissing) {
  struct Case {
    std::string name;
    bool routed;                                          // the table routes 0.0.0.0/0 to the other NAT gateway first
    std::optional<std::pair<int, std::string>> injected;  // ReplaceRoute's answer, when not moto's
    std::string refusal;                                  // the error the move fails with; empty: moved
    bool tableGone = false;
  };
  const std::string unauthorized =
      "<Response><Errors><Error><Code>UnauthorizedOperation</Code><Message>You are not authorized to perform this "
      "operation. User: arn:aws:iam::123456789012:user/migrator is not authorized to perform: ec2:ReplaceRoute"
      "</Message></Error></Errors><RequestID>r</RequestID></Response>";
  const std::vector<Case> cases = {
      {"route there", true, std::nullopt, ""},
      {"route missing, as EC2 answers it", false, std::nullopt, ""},
      {"route missing, answered not found", false, std::make_pair(400, ec2Error("InvalidRoute.NotFound")), ""},
      {"permission refused", true, std::make_pair(403, unauthorized), "UnauthorizedOperation"},
      {"permission refused, route missing", false, std::make_pair(403, unauthorized), "UnauthorizedOperation"},
      {"missing-route answer while the route is there", true, std::make_pair(400, ec2Error("InvalidParameterValue")),
       "InvalidParameterValue"},
      {"not found answer while the route is there", true, std::make_pair(400, ec2Error("InvalidRoute.NotFound")),
       "InvalidRoute.NotFound"},
      {"table gone", false, std::nullopt, "InvalidRouteTableID.NotFound", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MotoServer::instance().reset();
    Vpc v;
    if (c.routed) v.ec2->call("CreateRoute", v.route(v.otherNat));
    if (c.tableGone) v.ec2->call("DeleteRouteTable", {{"RouteTableId", v.t1}});
    if (c.injected) MotoServer::instance().injectReply("ReplaceRoute", c.injected->first, c.injected->second);
    const size_t creations = MotoServer::instance().requests("CreateRoute").size();
    try {
      ec2_change::replaceRoute(v.ec2, v.route(v.nat));
      EXPECT_EQ(c.refusal, "") << "moved";
    } catch (const aws::AwsError& e) {
      EXPECT_EQ(e.code(), c.refusal) << e.what();
      EXPECT_NE(std::string(e.what()).find("ReplaceRoute"), std::string::npos) << e.what();
    }
    const size_t created = MotoServer::instance().requests("CreateRoute").size() - creations;
    EXPECT_EQ(created, c.refusal.empty() && !c.routed ? 1u : 0u);
    if (c.tableGone) continue;
    const std::string target = v.defaultRoute(v.t1).value("NatGatewayId", "");
    EXPECT_EQ(target, c.refusal.empty() ? v.nat : c.routed ? v.otherNat : "");
  }
}

// AWS may answer a repeated deletion of a NAT gateway that is going or gone
// with success or with either "not found" code; each is done.
TEST_F(Ec2Change, ANatGatewayDeletionRetriedOnAGoneGatewayIsDone) {
  for (const std::string code : {"NatGatewayNotFound", "InvalidNatGatewayID.NotFound"}) {
    SCOPED_TRACE(code);
    MotoServer::instance().reset();
    Vpc v;
    v.ec2->call("DeleteNatGateway", {{"NatGatewayId", v.nat}});
    MotoServer::instance().injectReply("DeleteNatGateway", 400, ec2Error(code));
    EXPECT_EQ(ec2_change::call(v.ec2, "DeleteNatGateway", {{"NatGatewayId", v.nat}}).value("NatGatewayId", ""), v.nat);
  }
  MotoServer::instance().reset();
  Vpc v;
  v.ec2->call("DeleteNatGateway", {{"NatGatewayId", v.nat}});
  EXPECT_NO_THROW(ec2_change::call(v.ec2, "DeleteNatGateway", {{"NatGatewayId", v.nat}}));
}

}  // namespace
}  // namespace trelmark
