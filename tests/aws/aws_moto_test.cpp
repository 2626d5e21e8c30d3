// The AWS layer against the moto peer: real wire protocols, real state.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include "aws/client.h"
#include "aws/session.h"
#include "fake_transport.h"
#include "package/files.h"
#include "support/moto.h"
#include "support/test_support.h"

namespace trelmark {
namespace {

using testing::motoClient;
using testing::MotoServer;
using testing::ScopedEnv;

// Fixture for tests against the shared moto server. Each test first resets process-wide state and
// then the server itself, so no resources, injected faults, request log or metadata settings from
// an earlier test carry into the next one.
class MotoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::resetProcessState();
    MotoServer::instance().reset();
  }
  // Reads a JSON value as a string. The conversion throws on a null or non-string value, so a
  // missing id in a reply fails the test at once instead of passing an empty string into the next
  // call.
  std::string str(const Json& v) { return v.get<std::string>(); }
};

// Builds a whole route-table scene and then reads it back. The scene is a VPC, a subnet in it, an
// attached internet gateway, and a route table with a default route, a subnet association and a
// Name tag.
TEST_F(MotoTest, BuildsAndReadsARouteTableScene) {
  auto ec2 = motoClient("ec2");
  // Each create returns the id the next call needs: VPC, then subnet and gateway, then route
  // table, route and association.
  std::string vpc = str(ec2->call("CreateVpc", {{"CidrBlock", "10.1.0.0/16"}})["Vpc"]["VpcId"]);
  std::string subnet =
      str(ec2->call("CreateSubnet", {{"VpcId", vpc}, {"CidrBlock", "10.1.1.0/24"}})["Subnet"]["SubnetId"]);
  std::string igw = str(ec2->call("CreateInternetGateway")["InternetGateway"]["InternetGatewayId"]);
  ec2->call("AttachInternetGateway", {{"InternetGatewayId", igw}, {"VpcId", vpc}});
  std::string rtb = str(ec2->call("CreateRouteTable", {{"VpcId", vpc}})["RouteTable"]["RouteTableId"]);
  EXPECT_EQ(ec2->call("CreateRoute",
                      {{"RouteTableId", rtb}, {"DestinationCidrBlock", "0.0.0.0/0"}, {"GatewayId", igw}})["Return"],
            true);
  std::string assoc =
      str(ec2->call("AssociateRouteTable", {{"RouteTableId", rtb}, {"SubnetId", subnet}})["AssociationId"]);
  ec2->call("CreateTags", {{"Resources", {rtb}}, {"Tags", {{{"Key", "Name"}, {"Value", "egress a"}}}}});

  // paginate merges the "RouteTables" list of every page. Filtering on the one new id means
  // exactly one table is expected, whatever other tables moto keeps.
  Json tables = ec2->paginate("DescribeRouteTables", {{"Filters", {{{"Name", "route-table-id"}, {"Values", {rtb}}}}}},
                              "RouteTables");
  ASSERT_EQ(tables.size(), 1u);
  const Json& t = tables[0];
  EXPECT_EQ(t["VpcId"], vpc);
  EXPECT_EQ(t["Tags"], (Json{{{"Key", "Name"}, {"Value", "egress a"}}}));
  ASSERT_EQ(t["Associations"].size(), 1u);
  EXPECT_EQ(t["Associations"][0]["RouteTableAssociationId"], assoc);
  // An association made explicitly for a subnet is not the VPC's main association, so Main must be
  // false.
  EXPECT_EQ(t["Associations"][0]["Main"], false);
  // Routes also holds the VPC's local route. The loop checks only the default route, and found
  // proves that route was there at all.
  bool found = false;
  for (const auto& r : t["Routes"])
    if (r.value("DestinationCidrBlock", "") == "0.0.0.0/0") {
      found = true;
      EXPECT_EQ(r["GatewayId"], igw);
      EXPECT_EQ(r["Origin"], "CreateRoute");
    }
  EXPECT_TRUE(found);

  // Deleting an unknown id must raise AwsError with the service's code, the 400 status and the
  // SDKs' "when calling the … operation" wording. FAIL() marks a call that unexpectedly succeeded.
  try {
    ec2->call("DeleteRouteTable", {{"RouteTableId", "rtb-00000000000000000"}});
    FAIL();
  } catch (const aws::AwsError& e) {
    EXPECT_EQ(e.code(), "InvalidRouteTableID.NotFound");
    EXPECT_EQ(e.httpStatus(), 400);
    EXPECT_NE(std::string(e.what()).find("when calling the DeleteRouteTable operation"), std::string::npos);
  }
}

TEST_F(MotoTest, NatGatewayWaitersAndVgwPropagation) {
  // A region other than the default, so the client's region choice reaches moto.
  auto ec2 = motoClient("ec2", "eu-west-1");
  std::string vpc = str(ec2->call("CreateVpc", {{"CidrBlock", "10.2.0.0/16"}})["Vpc"]["VpcId"]);
  std::string subnet =
      str(ec2->call("CreateSubnet", {{"VpcId", vpc}, {"CidrBlock", "10.2.1.0/24"}})["Subnet"]["SubnetId"]);
  // A NAT gateway needs an elastic IP allocation in the subnet it is created in.
  std::string eip = str(ec2->call("AllocateAddress", {{"Domain", "vpc"}})["AllocationId"]);
  std::string nat =
      str(ec2->call("CreateNatGateway", {{"SubnetId", subnet}, {"AllocationId", eip}})["NatGateway"]["NatGatewayId"]);
  Json ids = {{"NatGatewayIds", {nat}}};
  // Both waiters poll with the same id filter. After the gateway is deleted, waiting for
  // "available" must end in an error rather than keep polling.
  EXPECT_NO_THROW(aws::waitNatGatewayAvailable(*ec2, ids));
  ec2->call("DeleteNatGateway", {{"NatGatewayId", nat}});
  EXPECT_NO_THROW(aws::waitNatGatewayDeleted(*ec2, ids));
  EXPECT_THROW(aws::waitNatGatewayAvailable(*ec2, ids), aws::AwsError) << "deleted is a terminal failure";

  // Second part: a virtual private gateway is attached, and its route propagation is switched on
  // for the table and then off again.
  std::string rtb = str(ec2->call("CreateRouteTable", {{"VpcId", vpc}})["RouteTable"]["RouteTableId"]);
  std::string vgw = str(ec2->call("CreateVpnGateway", {{"Type", "ipsec.1"}})["VpnGateway"]["VpnGatewayId"]);
  ec2->call("AttachVpnGateway", {{"VpcId", vpc}, {"VpnGatewayId", vgw}});
  ec2->call("EnableVgwRoutePropagation", {{"RouteTableId", rtb}, {"GatewayId", vgw}});
  Json t = ec2->call("DescribeRouteTables", {{"RouteTableIds", {rtb}}})["RouteTables"][0];
  EXPECT_EQ(t["PropagatingVgws"], (Json{{{"GatewayId", vgw}}}));
  ec2->call("DisableVgwRoutePropagation", {{"RouteTableId", rtb}, {"GatewayId", vgw}});
  t = ec2->call("DescribeRouteTables", {{"RouteTableIds", {rtb}}})["RouteTables"][0];
  // After propagation is disabled, either form is accepted: the field left out or an empty list.
  EXPECT_TRUE(!t.contains("PropagatingVgws") || t["PropagatingVgws"].empty());
}

// The keys hold a space, '+', '&', '=' and '%', so URL encoding is exercised in the upload path,
// the listing prefix and the keys the listing returns.
TEST_F(MotoTest, S3FilesRoundTripWithAwkwardKeys) {
  auto s3 = motoClient("s3");
  testing::TempDir dir;
  s3->call("CreateBucket", {{"Bucket", "backups"}});
  // The third key begins with the same text up to "vpc-1" but continues "vpc-12/", so a prefix
  // ending in "/" must leave it out.
  std::vector<std::string> keys = {"base/123/vpc-1/rt/a b.json", "base/123/vpc-1/nat/+x&y=z%.json",
                                   "base/123/vpc-12/other.json"};
  for (size_t i = 0; i < keys.size(); ++i) {
    writeFileAtomic(dir.file("f" + std::to_string(i)), "content " + keys[i]);
    s3->putObjectFromFile("backups", keys[i], dir.file("f" + std::to_string(i)));
  }
  std::vector<std::string> listed;
  int pages = 0;
  // MaxKeys 1 with two matching keys forces two pages, and forEachPage calls the lambda once per
  // page. A page without objects has no Contents, hence the empty-array default.
  s3->forEachPage("ListObjectsV2", {{"Bucket", "backups"}, {"Prefix", "base/123/vpc-1/"}, {"MaxKeys", 1}},
                  [&](const Json& page) {
                    ++pages;
                    for (const auto& o : page.value("Contents", Json::array())) listed.push_back(str(o["Key"]));
                  });
  EXPECT_EQ(pages, 2);
  // Sorted order puts keys[1] first because its "nat/" segment sorts before the "rt/" segment of
  // keys[0].
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{keys[1], keys[0]}));

  s3->getObjectToFile("backups", keys[1], dir.file("got"));
  EXPECT_EQ(readFile(dir.file("got")), "content " + keys[1]);
  // Once the object is deleted, a second download into the same file must fail with NoSuchKey and
  // leave the earlier download's content in place.
  s3->call("DeleteObject", {{"Bucket", "backups"}, {"Key", keys[1]}});
  try {
    s3->getObjectToFile("backups", keys[1], dir.file("got"));
    FAIL();
  } catch (const aws::AwsError& e) {
    EXPECT_EQ(e.code(), "NoSuchKey");
  }
  EXPECT_EQ(readFile(dir.file("got")), "content " + keys[1]) << "the earlier download stays whole";
}

TEST_F(MotoTest, CloudWatchStatistics) {
  // "monitoring" is the endpoint name CloudWatch is reached under.
  auto cw = motoClient("monitoring", "eu-west-1");
  Json dims = {{{"Name", "NatGatewayId"}, {"Value", "nat-1"}}};
  cw->call("PutMetricData", {{"Namespace", "AWS/NATGateway"},
                             {"MetricData",
                              {{{"MetricName", "BytesOutToDestination"},
                                {"Dimensions", dims},
                                {"Timestamp", "2026-01-02 10:00:00+00:00"},
                                {"Value", 1500.5},
                                {"Unit", "Bytes"}}}}});
  // One datapoint lies inside a two-day window split into one-day periods. Only one period holds
  // data, so exactly one datapoint comes back, and its Sum equals the value put.
  Json out = cw->call("GetMetricStatistics", {{"Namespace", "AWS/NATGateway"},
                                              {"MetricName", "BytesOutToDestination"},
                                              {"Dimensions", dims},
                                              {"StartTime", "2026-01-01T00:00:00Z"},
                                              {"EndTime", "2026-01-03T00:00:00Z"},
                                              {"Period", 86400},
                                              {"Statistics", {"Sum"}}});
  ASSERT_EQ(out["Datapoints"].size(), 1u);
  EXPECT_EQ(out["Datapoints"][0]["Sum"], 1500.5);
  EXPECT_EQ(out["Label"], "BytesOutToDestination");
}

TEST_F(MotoTest, RetriesAgainstInjectedFaults) {
  auto& moto = MotoServer::instance();
  auto ec2 = motoClient("ec2");
  // kind and count describe the fault injected into DescribeVpcs. succeeds and requests give the
  // expected outcome and the number of requests moto logs.
  struct Case {
    const char* kind;
    int count;
    bool succeeds;
    size_t requests;
  };
  // A single fault costs one failed attempt plus one retry, so 2 requests. Five throttles outlast
  // the default 3 attempts, so the call fails after 3 requests.
  for (const Case& c : {Case{"throttle", 1, true, 2}, Case{"drop", 1, true, 2}, Case{"http500", 1, true, 2},
                        Case{"throttle", 5, false, 3}}) {
    // Resetting between cases clears the fault counts and the request log, so each case's request
    // count is its own.
    moto.reset();
    moto.injectFault("DescribeVpcs", c.kind, c.count);
    if (c.succeeds) {
      Json out = ec2->call("DescribeVpcs");
      EXPECT_TRUE(out.contains("Vpcs")) << c.kind;
      // curl itself re-sends once on a reused connection that closed unanswered.
      if (std::string(c.kind) != "drop") {
        EXPECT_EQ(out["ResponseMetadata"]["RetryAttempts"], 1) << c.kind;
      }
    } else {
      try {
        ec2->call("DescribeVpcs");
        ADD_FAILURE() << c.kind;
      } catch (const aws::AwsError& e) {
        EXPECT_EQ(e.code(), "RequestLimitExceeded");
      }
    }
    EXPECT_EQ(moto.requests("DescribeVpcs").size(), c.requests) << c.kind;
  }
}

// Checks two credential paths. A named profile assumes a role using another profile's static keys,
// and with no profile the chain falls through to the instance metadata service.
TEST_F(MotoTest, ProfileRoleAndInstanceRoleSignTheCalls) {
  auto& moto = MotoServer::instance();
  testing::TempDir dir;
  writeFileAtomic(dir.file("credentials"), "[base]\naws_access_key_id = BASEKEYID\naws_secret_access_key = x\n");
  // Registers the base key with moto, so requests signed with it are accepted.
  moto.addKey("BASEKEYID", "x");
  writeFileAtomic(dir.file("config"),
                  "[profile ops]\nrole_arn = arn:aws:iam::111122223333:role/ops\nsource_profile = base\n"
                  "region = eu-west-3\n");
  ScopedEnv creds("AWS_SHARED_CREDENTIALS_FILE", dir.file("credentials"));
  ScopedEnv config("AWS_CONFIG_FILE", dir.file("config"));
  // With the key and region variables cleared, the chain must take its keys from the files and its
  // region from the ops profile.
  ScopedEnv key("AWS_ACCESS_KEY_ID", std::nullopt);
  ScopedEnv secret("AWS_SECRET_ACCESS_KEY", std::nullopt);
  ScopedEnv region("AWS_DEFAULT_REGION", std::nullopt);
  ScopedEnv region2("AWS_REGION", std::nullopt);

  aws::AwsSession role = aws::AwsSession::fromDefaultChain(std::string("ops"));
  role.client("ec2")->call("DescribeVpcs");
  // AssumeRole must be signed once with the base key. DescribeVpcs must be signed with the
  // different temporary keys it returned, carry a session token, and use eu-west-3 from the
  // profile.
  Json assume = moto.requests("AssumeRole");
  ASSERT_EQ(assume.size(), 1u);
  EXPECT_EQ(assume[0]["access_key_id"], "BASEKEYID");
  Json describe = moto.requests("DescribeVpcs");
  ASSERT_EQ(describe.size(), 1u);
  EXPECT_EQ(describe[0]["access_key_id"], role.credentials().access_key_id);
  EXPECT_NE(role.credentials().access_key_id, "BASEKEYID");
  EXPECT_EQ(describe[0]["security_token"], true);
  EXPECT_EQ(describe[0]["region"], "eu-west-3");

  moto.setInstanceRole("web-role", {{"Code", "Success"},
                                    {"AccessKeyId", "ASIAINSTANCEROLE"},
                                    {"SecretAccessKey", "instance-secret"},
                                    {"Token", "instance-token"},
                                    {"Expiration", "2099-01-01T00:00:00Z"}});
  // token_required makes the metadata service refuse requests that do not first obtain a session
  // token.
  moto.setImds({{"token_required", true}});
  aws::AwsSession instance = aws::AwsSession::fromDefaultChain();
  EXPECT_EQ(instance.credentials().access_key_id, "ASIAINSTANCEROLE");
  instance.client("ec2")->call("DescribeVpcs");
  EXPECT_EQ(moto.requests("DescribeVpcs").back()["access_key_id"], "ASIAINSTANCEROLE");

  moto.setInstanceIdentity({{"accountId", "123456789012"}, {"region", "eu-west-1"}});
  // With tokens not offered at all, imdsGet must still read the identity document.
  moto.setImds({{"token_supported", false}, {"token_required", false}});
  aws::ImdsReply doc = aws::imdsGet("/latest/dynamic/instance-identity/document");
  EXPECT_EQ(doc.status, 200);
  EXPECT_EQ(Json::parse(doc.body)["accountId"], "123456789012");
}

// Headers go out exactly as they were signed, an empty value included (the
// peer refuses a signed header that never arrived, as AWS does).
TEST_F(MotoTest, EmptyHeaderValuesAreSentAsSigned) {
  // An empty metadata value and an empty ContentDisposition are both signed. HeadObject returning
  // the "empty" key proves its header actually arrived.
  auto s3 = motoClient("s3");
  s3->call("CreateBucket", {{"Bucket", "meta"}});
  s3->call("PutObject", {{"Bucket", "meta"},
                         {"Key", "k"},
                         {"Body", "x"},
                         {"Metadata", {{"empty", ""}, {"team", "net"}}},
                         {"ContentDisposition", ""}});
  Json head = s3->call("HeadObject", {{"Bucket", "meta"}, {"Key", "k"}});
  EXPECT_EQ(head["Metadata"], (Json{{"empty", ""}, {"team", "net"}}));
}

// The instance role's keys expire during a long run; the session fetches new
// ones from the metadata service before they do, for every client it made.
TEST_F(MotoTest, InstanceRoleKeysAreRefreshedBeforeTheyExpire) {
  auto& moto = MotoServer::instance();
  // A short credential lifetime and about 4.5 s of calls through two clients of one session mean
  // the keys must be replaced at least once during the loop.
  moto.setCredentialLifetime(2);
  moto.setInstanceRole("web-role");
  ScopedEnv key("AWS_ACCESS_KEY_ID", std::nullopt);
  ScopedEnv secret("AWS_SECRET_ACCESS_KEY", std::nullopt);
  aws::AwsSession session = aws::AwsSession::fromDefaultChain();
  auto ec2 = session.client("ec2");
  auto s3 = session.client("s3");
  s3->call("CreateBucket", {{"Bucket", "long-run"}});
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(4500)) {
    ec2->call("DescribeVpcs");
    s3->call("ListObjectsV2", {{"Bucket", "long-run"}});
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  // Collects the signing key of every request except those to the metadata service. A request moto
  // marked "refused" would show a client signing with keys that had already expired.
  std::set<std::string> keys;
  for (const auto& r : moto.requests())
    if (r["service"] != "imds") {
      EXPECT_FALSE(r.contains("refused")) << r.dump();
      keys.insert(r["access_key_id"].get<std::string>());
    }
  EXPECT_GT(keys.size(), 1u) << "new keys were fetched";

  // When no new keys can be had, the call fails with a clear error rather
  // than signing with expired ones.
  moto.setImds({{"role", nullptr}});
  try {
    ec2->call("DescribeVpcs");
    ADD_FAILURE() << "no error";
  } catch (const aws::AwsError& e) {
    EXPECT_EQ(e.code(), "CredentialRefreshError");
    EXPECT_NE(std::string(e.what()).find("instance role"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace trelmark
