// Our AWS layer (awscall) against boto3 on the same moto state: the same read
// calls give the same JSON, member order included, with only the request
// metadata left out; the same failing calls give the same code, message and
// status; the same writes reach the peer as the same request.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "package/json_text.h"
#include "support/moto.h"
#include "support/test_support.h"

namespace trelmark {
namespace {

using testing::motoClient;
using testing::MotoServer;
using testing::ScopedEnv;

// Holds a tool's exit code and its captured output. status stays -1 unless the child exited
// normally.
struct ToolRun {
  int status = -1;
  std::string out;
  std::string err;
};

// Reads a whole file as bytes. A file that is missing or can't be opened gives an empty string.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Forks, sends the child's stdout and stderr to two files in `dir`, and execs argv[0]. execv does
// no PATH search, so argv[0] must be a full path. Because the output goes to files and the parent
// only reads them after waitpid, a long output can't fill a pipe and stall the child. Both tools
// in one comparison reuse the same two files, and O_TRUNC empties them for each run.
ToolRun run(const std::vector<std::string>& argv, const testing::TempDir& dir) {
  const std::string outPath = dir.file("stdout"), errPath = dir.file("stderr");
  pid_t pid = ::fork();
  if (pid == 0) {
    int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(err, STDERR_FILENO);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ToolRun r;
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by a signal gives -1, which fails the status checks just as any non-zero code
  // does.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = slurp(outPath);
  r.err = slurp(errPath);
  return r;
}

// Only a top-level object loses the member. Any other JSON is returned unchanged.
Json withoutMetadata(Json reply) {
  if (reply.is_object()) reply.erase("ResponseMetadata");
  return reply;
}

struct Call {
  std::string service;
  std::string operation;
  Json params;
};

// Runs the call on both sides and compares; returns our side's reply.
Json expectSameReply(const Call& c, const std::string& download = "") {
  SCOPED_TRACE(c.service + " " + c.operation + " " + c.params.dump());
  testing::TempDir dir;
  // Both tools take the same three arguments: service, operation and the parameters as one JSON
  // text. The boto3 script runs under the configured interpreter.
  std::vector<std::string> ours = {std::string(TM_BINARY_DIR) + "/awscall", c.service, c.operation, c.params.dump()};
  std::vector<std::string> theirs = {TM_PYTHON, std::string(TM_SOURCE_DIR) + "/tests/tools/boto3_call.py", c.service,
                                     c.operation, c.params.dump()};
  // With `download` set, each tool writes the object body to its own file, with the ".ours" or
  // ".boto3" suffix, and the two files are compared below.
  if (!download.empty()) {
    ours.insert(ours.end(), {"--download", download + ".ours"});
    theirs.insert(theirs.end(), {"--download", download + ".boto3"});
  }
  ToolRun a = run(ours, dir);
  EXPECT_EQ(a.status, 0) << a.err;
  ToolRun b = run(theirs, dir);
  EXPECT_EQ(b.status, 0) << b.err;
  // A failed run returns null. Callers check is_null before reading any member.
  if (a.status != 0 || b.status != 0) return nullptr;
  // Output that is not JSON makes parse throw, which fails the test at this call.
  Json mine = withoutMetadata(Json::parse(a.out));
  Json reference = withoutMetadata(Json::parse(b.out));
  EXPECT_EQ(mine, reference) << "awscall:\n" << dumpJson(mine, 2) << "\nboto3:\n" << dumpJson(reference, 2);
  if (!download.empty()) {
    EXPECT_EQ(slurp(download + ".ours"), slurp(download + ".boto3"));
  }
  return mine;
}

class AwsConformanceTest : public ::testing::Test {
 protected:
  // Every test shares the one peer instance, so it is reset first and each test builds its scene
  // on the state the reset leaves.
  void SetUp() override { MotoServer::instance().reset(); }
};

// Builds a one-entry TagSpecifications list. For example, ("vpc", {"Name":"scene"}) gives
// [{"ResourceType":"vpc","Tags":[{"Key":"Name","Value":"scene"}]}].
Json tags(const std::string& type, const Json& pairs) {
  Json list = Json::array();
  for (const auto& [k, v] : pairs.items()) list.push_back({{"Key", k}, {"Value", v}});
  return Json::array({{{"ResourceType", type}, {"Tags", list}}});
}

// The scene is a VPC with a public and a private subnet, a NAT gateway, routes through both
// gateways, a VPN gateway and an S3 endpoint. Each read of it must match between the two tools.
TEST_F(AwsConformanceTest, Ec2Reads) {
  auto ec2 = motoClient("ec2");
  const std::string vpc = ec2->call(
      "CreateVpc",
      {{"CidrBlock", "10.20.0.0/16"}, {"TagSpecifications", tags("vpc", {{"Name", "scene"}})}})["Vpc"]["VpcId"];
  const std::string subnetA =
      ec2->call("CreateSubnet", {{"VpcId", vpc},
                                 {"CidrBlock", "10.20.1.0/24"},
                                 {"AvailabilityZone", "us-east-1a"},
                                 {"TagSpecifications", tags("subnet", {{"Name", "public-a"}})}})["Subnet"]["SubnetId"];
  const std::string subnetB = ec2->call(
      "CreateSubnet",
      {{"VpcId", vpc}, {"CidrBlock", "10.20.2.0/24"}, {"AvailabilityZone", "us-east-1b"}})["Subnet"]["SubnetId"];
  const std::string igw = ec2->call("CreateInternetGateway")["InternetGateway"]["InternetGatewayId"];
  ec2->call("AttachInternetGateway", {{"InternetGatewayId", igw}, {"VpcId", vpc}});
  const std::string alloc = ec2->call("AllocateAddress", {{"Domain", "vpc"}})["AllocationId"];
  // A second address that no resource uses, so the address listings hold more than the NAT
  // gateway's address.
  ec2->call("AllocateAddress", {{"Domain", "vpc"}});
  const std::string nat = ec2->call(
      "CreateNatGateway",
      {{"SubnetId", subnetA},
       {"AllocationId", alloc},
       {"TagSpecifications", tags("natgateway", {{"Name", "nat-a"}, {"team", "net"}})}})["NatGateway"]["NatGatewayId"];

  const std::string publicRt = ec2->call("CreateRouteTable", {{"VpcId", vpc}})["RouteTable"]["RouteTableId"];
  ec2->call("CreateRoute", {{"RouteTableId", publicRt}, {"DestinationCidrBlock", "0.0.0.0/0"}, {"GatewayId", igw}});
  ec2->call("AssociateRouteTable", {{"RouteTableId", publicRt}, {"SubnetId", subnetA}});
  const std::string privateRt =
      ec2->call("CreateRouteTable",
                {{"VpcId", vpc},
                 {"TagSpecifications", tags("route-table", {{"Name", "private"}})}})["RouteTable"]["RouteTableId"];
  // The private table gets two routes through the NAT gateway: the default route here and a second
  // one below.
  ec2->call("CreateRoute", {{"RouteTableId", privateRt}, {"DestinationCidrBlock", "0.0.0.0/0"}, {"NatGatewayId", nat}});
  ec2->call("CreateRoute",
            {{"RouteTableId", privateRt}, {"DestinationCidrBlock", "192.168.0.0/16"}, {"NatGatewayId", nat}});
  ec2->call("AssociateRouteTable", {{"RouteTableId", privateRt}, {"SubnetId", subnetB}});
  const std::string vgw = ec2->call("CreateVpnGateway", {{"Type", "ipsec.1"}})["VpnGateway"]["VpnGatewayId"];
  ec2->call("AttachVpnGateway", {{"VpcId", vpc}, {"VpnGatewayId", vgw}});
  // Propagation from the VPN gateway appears as PropagatingVgws on the private table, which is
  // checked after the loop.
  ec2->call("EnableVgwRoutePropagation", {{"RouteTableId", privateRt}, {"GatewayId", vgw}});
  // A gateway endpoint adds a prefix-list route to the private table. That route is the fourth one
  // counted below.
  ec2->call("CreateVpcEndpoint", {{"VpcId", vpc},
                                  {"ServiceName", "com.amazonaws.us-east-1.s3"},
                                  {"VpcEndpointType", "Gateway"},
                                  {"RouteTableIds", {privateRt}}});

  const Json byVpc = Json::array({{{"Name", "vpc-id"}, {"Values", {vpc}}}});
  // Each operation is read both as a list and by id, so both reply forms are compared.
  // DescribeNatGateways takes its filters under "Filter", the others under "Filters".
  const std::vector<Call> calls = {
      {"ec2", "DescribeAccountAttributes", Json::object()},
      {"ec2", "DescribeAccountAttributes", {{"AttributeNames", {"vpc-max-elastic-ips"}}}},
      {"ec2", "DescribeAddresses", Json::object()},
      {"ec2", "DescribeAddresses", {{"AllocationIds", {alloc}}}},
      {"ec2", "DescribeVpcs", {{"VpcIds", {vpc}}}},
      {"ec2", "DescribeVpcs", Json::object()},
      {"ec2", "DescribeNatGateways", {{"Filter", byVpc}}},
      {"ec2", "DescribeNatGateways", {{"NatGatewayIds", {nat}}}},
      {"ec2", "DescribeRouteTables", {{"Filters", byVpc}}},
      {"ec2", "DescribeRouteTables", {{"RouteTableIds", {privateRt}}}},
      {"ec2", "DescribeSubnets", {{"Filters", byVpc}}},
      {"ec2", "DescribeSubnets", {{"SubnetIds", {subnetA}}}},
      {"ec2", "DescribeVpcEndpoints", {{"Filters", byVpc}}},
  };
  // Only the comparison matters here, so the replies are dropped.
  for (const auto& c : calls) expectSameReply(c);

  // the scene reached the replies (an empty reply would compare equal too)
  Json rts = expectSameReply({"ec2", "DescribeRouteTables", {{"RouteTableIds", {privateRt}}}});
  // A failed run returns null. Stopping here keeps the member checks from running on it.
  ASSERT_FALSE(rts.is_null());
  EXPECT_EQ(rts["RouteTables"][0]["PropagatingVgws"][0]["GatewayId"], vgw);
  EXPECT_EQ(rts["RouteTables"][0]["Routes"].size(), 4u);  // local, 2 NAT, endpoint prefix list
}

// Five datapoints, one per day, with values from 1000.5 to 5002.5. A one-day Period over the
// ten-day window yields one datapoint per day that has data.
TEST_F(AwsConformanceTest, CloudWatchReads) {
  auto cw = motoClient("monitoring");
  const Json dims = Json::array({{{"Name", "NatGatewayId"}, {"Value", "nat-0123456789abcdef0"}}});
  Json data = Json::array();
  for (int day = 1; day <= 5; ++day)
    data.push_back({{"MetricName", "BytesOutToDestination"},
                    {"Dimensions", dims},
                    {"Timestamp", "2026-01-0" + std::to_string(day) + " 12:00:00+00:00"},
                    {"Value", 1000.5 * day},
                    {"Unit", "Bytes"}});
  // The dimension is a fixed NAT gateway id, since PutMetricData stores data for any dimension
  // value without a matching resource.
  cw->call("PutMetricData", {{"Namespace", "AWS/NATGateway"}, {"MetricData", data}});

  Json reply = expectSameReply({"monitoring",
                                "GetMetricStatistics",
                                {{"Namespace", "AWS/NATGateway"},
                                 {"MetricName", "BytesOutToDestination"},
                                 {"Dimensions", dims},
                                 {"StartTime", "2026-01-01T00:00:00Z"},
                                 {"EndTime", "2026-01-10T00:00:00Z"},
                                 {"Period", 86400},
                                 {"Statistics", {"Sum", "Maximum", "SampleCount"}}}});
  ASSERT_FALSE(reply.is_null());
  // CloudWatch returns no datapoint for a period without data, so the empty days add nothing to
  // the count of five.
  EXPECT_EQ(reply["Datapoints"].size(), 5u);
  // no datapoints at all is a reply of its own shape
  expectSameReply({"monitoring",
                   "GetMetricStatistics",
                   {{"Namespace", "AWS/NATGateway"},
                    {"MetricName", "BytesOutToDestination"},
                    {"StartTime", "2025-01-01T00:00:00Z"},
                    {"EndTime", "2025-01-02T00:00:00Z"},
                    {"Period", 3600},
                    {"Statistics", {"Maximum"}}}});
}

TEST_F(AwsConformanceTest, S3Reads) {
  auto s3 = motoClient("s3");
  s3->call("CreateBucket", {{"Bucket", "conformance-bucket"}});
  // Three keys sit under "backups/" and one at the top. The vpc-1 prefix below matches two of
  // them.
  for (const char* key : {"backups/111/vpc-1/history.json", "backups/111/vpc-1/rt/rtb-1.json",
                          "backups/111/vpc-2/memento.json", "top.txt"})
    s3->call("PutObject", {{"Bucket", "conformance-bucket"}, {"Key", key}, {"Body", std::string("content of ") + key}});
  // an object with an expiry date: Expires and ExpiresString alike
  s3->call(
      "PutObject",
      {{"Bucket", "conformance-bucket"}, {"Key", "dated.txt"}, {"Body", "x"}, {"Expires", "2030-01-02T03:04:05Z"}});

  // The bucket holds five objects in all, so MaxKeys 2 returns a truncated first page. The
  // "nothing/" prefix returns an empty listing.
  const std::vector<Call> calls = {
      {"s3", "ListObjectsV2", {{"Bucket", "conformance-bucket"}}},
      {"s3", "ListObjectsV2", {{"Bucket", "conformance-bucket"}, {"Prefix", "backups/111/vpc-1/"}}},
      {"s3", "ListObjectsV2", {{"Bucket", "conformance-bucket"}, {"MaxKeys", 2}}},  // a truncated page
      {"s3", "ListObjectsV2", {{"Bucket", "conformance-bucket"}, {"Prefix", "nothing/"}}},
  };
  for (const auto& c : calls) expectSameReply(c);

  testing::TempDir dir;
  Json got =
      expectSameReply({"s3", "GetObject", {{"Bucket", "conformance-bucket"}, {"Key", "top.txt"}}}, dir.file("top"));
  ASSERT_FALSE(got.is_null());
  // Our copy must hold the real body, because two empty files would also compare equal.
  EXPECT_EQ(slurp(dir.file("top.ours")), "content of top.txt");
  Json dated =
      expectSameReply({"s3", "GetObject", {{"Bucket", "conformance-bucket"}, {"Key", "dated.txt"}}}, dir.file("dated"));
  ASSERT_FALSE(dated.is_null());
  // The Expires value sent with the object comes back in HTTP-date form under ExpiresString.
  EXPECT_EQ(dated["ExpiresString"], "Wed, 02 Jan 2030 03:04:05 GMT");
}

// A failing call fails alike on both sides: the same code, message, status
// and text (the retry note included).
struct Failure {
  int status = -1;
  Json error;  // {"Code", "Message", "HTTPStatusCode", "Text"} as the tool printed it
};

// The third argument asks parse not to throw. Output that is not JSON then becomes a value that is
// not an object, which fails the Code check in the loop instead of ending it.
Failure fail(const std::vector<std::string>& argv, const testing::TempDir& dir) {
  ToolRun r = run(argv, dir);
  Failure f;
  f.status = r.status;
  f.error = Json::parse(r.out, nullptr, false);
  return f;
}

TEST_F(AwsConformanceTest, ServiceErrorsFailOnBothSides) {
  auto s3 = motoClient("s3");
  s3->call("CreateBucket", {{"Bucket", "errors-bucket"}});
  auto& moto = MotoServer::instance();
  // `env` is set for both tools' runs. `before` prepares the peer again ahead of each tool.
  struct Case {
    Call call;
    std::vector<std::pair<std::string, std::string>> env;  // for both sides
    std::function<void()> before = [] {};                  // before each side
  };
  const Call missingTable = {"ec2", "DescribeRouteTables", {{"RouteTableIds", {"rtb-00000000000000000"}}}};
  // The cases cover a missing route table, object and bucket, faults injected at the peer, and
  // keys or secrets that the signature check refuses.
  const std::vector<Case> cases = {
      {missingTable, {}},
      {missingTable, {{"AWS_MAX_ATTEMPTS", "1"}}},  // the only attempt was the last
      {{"ec2",
        "CreateRoute",
        {{"RouteTableId", "rtb-00000000000000000"},
         {"DestinationCidrBlock", "0.0.0.0/0"},
         {"GatewayId", "igw-00000000000000000"}}},
       {}},
      {{"s3", "GetObject", {{"Bucket", "errors-bucket"}, {"Key", "missing"}}}, {}},
      {{"s3", "ListObjectsV2", {{"Bucket", "no-such-bucket"}}}, {}},
      // retried until the last allowed attempt
      {{"ec2", "DescribeVpcs", Json::object()}, {}, [&] { moto.injectFault("DescribeVpcs", "http500", 3); }},
      {{"s3", "ListObjectsV2", {{"Bucket", "errors-bucket"}}},
       {},
       [&] { moto.injectFault("ListObjectsV2", "throttle", 3); }},
      // refused by the signature check
      {{"ec2", "DescribeVpcs", Json::object()}, {{"AWS_SECRET_ACCESS_KEY", "not-the-secret"}}},
      {{"s3", "ListObjectsV2", {{"Bucket", "errors-bucket"}}}, {{"AWS_SECRET_ACCESS_KEY", "not-the-secret"}}},
      {{"sts", "GetCallerIdentity", Json::object()}, {{"AWS_ACCESS_KEY_ID", "AKIANOBODY"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call.service + " " + c.call.operation + " " + c.call.params.dump() + " " +
                 (c.env.empty() ? "" : c.env[0].first));
    // Holding each ScopedEnv by pointer means a growing vector never copies one; a copy would
    // restore the variable twice. Clearing the vector at the end of each iteration restores the
    // environment before the next case.
    std::vector<std::unique_ptr<ScopedEnv>> env;
    for (const auto& [name, value] : c.env) env.push_back(std::make_unique<ScopedEnv>(name, value));
    testing::TempDir dir;
    // Running `before` ahead of each side gives both runs the same injected fault. A fault used up
    // by our run would otherwise be gone when boto3 runs.
    c.before();
    Failure ours =
        fail({std::string(TM_BINARY_DIR) + "/awscall", c.call.service, c.call.operation, c.call.params.dump()}, dir);
    c.before();
    Failure theirs = fail({TM_PYTHON, std::string(TM_SOURCE_DIR) + "/tests/tools/boto3_call.py", c.call.service,
                           c.call.operation, c.call.params.dump()},
                          dir);
    // Both tools exit 1 on a service error. A parameter text that is not a JSON object gives 2, as
    // checked after the loop.
    EXPECT_EQ(ours.status, 1);
    EXPECT_EQ(theirs.status, 1);
    // The whole printed error object must match: code, message, HTTP status and text.
    EXPECT_EQ(ours.error, theirs.error);
    EXPECT_TRUE(ours.error.is_object() && ours.error.contains("Code")) << ours.error.dump();
  }
  testing::TempDir dir;
  ToolRun bad = run({std::string(TM_BINARY_DIR) + "/awscall", "ec2", "DescribeVpcs", "[1]"}, dir);
  EXPECT_EQ(bad.status, 2);
}

// The last request of an operation as the peer received it, without what
// changes from call to call.
Json received(const std::string& operation, const std::vector<std::string>& varying) {
  // Fetches the requests the peer recorded for this operation.
  Json all = MotoServer::instance().requests(operation);
  // With no recorded request the result is null, which the ASSERT_FALSE in expectSameWrite catches
  // for our side.
  if (all.empty()) return nullptr;
  Json r = all.back();
  // Header order means nothing on the wire, and Expect is a transport choice
  // that neither side signs.
  std::map<std::string, Json> headers;
  // std::map orders the headers by name. Rebuilding the object from the map gives both sides the
  // same member order, because the comparison sees member order.
  for (const auto& [name, value] : r["headers"].items()) headers[name] = value;
  headers.erase("expect");
  Json sortedHeaders = Json::object();
  for (auto& [name, value] : headers) sortedHeaders[name] = std::move(value);
  // Only params, headers, method and path are kept for the comparison. Any other recorded member
  // is dropped.
  Json out = {{"params", r["params"]}, {"headers", sortedHeaders}, {"method", r["method"]}, {"path", r["path"]}};
  // A varying key is replaced by "<varies>" in params and in headers alike. For example, the two
  // CreateRoute calls below differ in RouteTableId and still compare equal.
  for (const auto& key : varying)
    for (const char* part : {"params", "headers"})
      if (out[part].is_object() && out[part].contains(key)) out[part][key] = "<varies>";
  return out;
}

// Writes: the same change sent by awscall and by boto3 reaches the peer as
// the same request. `ours` and `theirs` differ only where the first write
// changed the scene (ids it replaced); those members are in `varying`.
void expectSameWrite(const Call& ours, const std::function<Call()>& theirsAfterOurs,
                     const std::vector<std::string>& varying = {}) {
  SCOPED_TRACE(ours.service + " " + ours.operation + " " + ours.params.dump());
  testing::TempDir dir;
  ToolRun a = run({std::string(TM_BINARY_DIR) + "/awscall", ours.service, ours.operation, ours.params.dump()}, dir);
  ASSERT_EQ(a.status, 0) << a.err;
  // Our request is read before theirsAfterOurs runs, since that callback may itself send requests,
  // and before boto3 records a later request of the same operation.
  Json mine = received(ours.operation, varying);
  // Called only after our write, so it can look up ids that our write changed.
  const Call theirs = theirsAfterOurs();
  ToolRun b = run({TM_PYTHON, std::string(TM_SOURCE_DIR) + "/tests/tools/boto3_call.py", theirs.service,
                   theirs.operation, theirs.params.dump()},
                  dir);
  ASSERT_EQ(b.status, 0) << b.err;
  Json reference = received(theirs.operation, varying);
  ASSERT_FALSE(mine.is_null());
  EXPECT_EQ(mine, reference) << "awscall:\n" << dumpJson(mine, 2) << "\nboto3:\n" << dumpJson(reference, 2);
}

// The same call is sent by both tools, with nothing changed between the two runs.
void expectSameWrite(const Call& both, const std::vector<std::string>& varying = {}) {
  expectSameWrite(
      both, [&] { return both; }, varying);
}

TEST_F(AwsConformanceTest, WritesReachThePeerAsBoto3SendsThem) {
  auto ec2 = motoClient("ec2");
  const std::string vpc = ec2->call("CreateVpc", {{"CidrBlock", "10.30.0.0/16"}})["Vpc"]["VpcId"];
  const std::string subnet =
      ec2->call("CreateSubnet", {{"VpcId", vpc}, {"CidrBlock", "10.30.1.0/24"}})["Subnet"]["SubnetId"];
  const std::string igw = ec2->call("CreateInternetGateway")["InternetGateway"]["InternetGatewayId"];
  ec2->call("AttachInternetGateway", {{"InternetGatewayId", igw}, {"VpcId", vpc}});
  const std::string rtb = ec2->call("CreateRouteTable", {{"VpcId", vpc}})["RouteTable"]["RouteTableId"];
  const std::string other = ec2->call("CreateRouteTable", {{"VpcId", vpc}})["RouteTable"]["RouteTableId"];
  const std::string assoc =
      ec2->call("AssociateRouteTable", {{"RouteTableId", rtb}, {"SubnetId", subnet}})["AssociationId"];

  const Json route = {{"RouteTableId", rtb}, {"DestinationCidrBlock", "0.0.0.0/0"}, {"GatewayId", igw}};
  // A second identical default route in rtb would be refused as already existing. boto3's
  // CreateRoute therefore goes to the other table, and RouteTableId is masked.
  expectSameWrite({"ec2", "CreateRoute", route},
                  [&] {
                    return Call{"ec2",
                                "CreateRoute",
                                {{"RouteTableId", other}, {"DestinationCidrBlock", "0.0.0.0/0"}, {"GatewayId", igw}}};
                  },
                  {"RouteTableId"});
  // ReplaceRoute overwrites an existing route, so both tools can send the same one.
  expectSameWrite({"ec2", "ReplaceRoute", route});
  // each replacement gives the subnet's association a new id
  expectSameWrite({"ec2", "ReplaceRouteTableAssociation", {{"AssociationId", assoc}, {"RouteTableId", other}}},
                  [&] {
                    // Our replacement moved the subnet to `other` under a new association id.
                    // boto3 reads that id and moves the subnet back to rtb.
                    const std::string now = ec2->call(
                        "DescribeRouteTables",
                        {{"RouteTableIds", {other}}})["RouteTables"][0]["Associations"][0]["RouteTableAssociationId"];
                    return Call{"ec2", "ReplaceRouteTableAssociation", {{"AssociationId", now}, {"RouteTableId", rtb}}};
                  },
                  {"AssociationId", "RouteTableId"});
  // Two resources at once, and a tag whose value is the empty string.
  expectSameWrite({"ec2",
                   "CreateTags",
                   {{"Resources", {rtb, other}},
                    {"Tags", {{{"Key", "Name"}, {"Value", "egress a"}}, {{"Key", "empty"}, {"Value", ""}}}}}});
  // ClientToken is masked because each tool sends its own value.
  expectSameWrite({"ec2",
                   "CreateRouteTable",
                   {{"VpcId", vpc}, {"TagSpecifications", tags("route-table", {{"Name", "az-a"}, {"owner", "ops"}})}}},
                  {"ClientToken"});

  auto s3 = motoClient("s3");
  s3->call("CreateBucket", {{"Bucket", "writes-bucket"}});
  // Metadata includes an empty value, and the body is JSON text sent with its content type.
  const Json put = {{"Bucket", "writes-bucket"},
                    {"Key", "backups/111/vpc-1/rt/rtb-1.json"},
                    {"Body", "{\"RouteTableId\": \"rtb-1\"}"},
                    {"ContentType", "application/json"},
                    {"Metadata", {{"vpc", "vpc-1"}, {"empty", ""}}}};
  expectSameWrite({"s3", "PutObject", put});
}

}  // namespace
}  // namespace trelmark
