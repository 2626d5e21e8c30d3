// The AWS test peer's own additions to moto: metadata service, faults,
// request log, reset, VGW route propagation, paged listings, NAT gateways'
// Elastic IPs and the routes they take, snapshots.
#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <thread>

#include "support/moto.h"
#include "support/test_support.h"

namespace trelmark::testing {
namespace {

// libcurl write callback: appends the size*count bytes it is handed to the std::string given
// through CURLOPT_WRITEDATA, and returns that same count, since libcurl treats any other return
// value as a write error and aborts the transfer.
size_t collect(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// Outcome of one raw HTTP call to the peer. The status stays 0 when the transfer itself fails (a
// dropped connection or a timeout), and the fault tests below read 0 as "no reply at all".
struct Reply {
  long status = 0;
  std::string body;
};

// Sends one request to the peer's own endpoint, with the given verb, path and raw "Name: value"
// headers, and returns the status and body. The metadata paths used below are served on that same
// endpoint. Each call opens a new easy handle, so no connection is shared between calls.
Reply imds(const std::string& method, const std::string& path, const std::vector<std::string>& headers = {}) {
  Reply reply;
  CURL* curl = curl_easy_init();
  curl_slist* list = nullptr;
  // With no headers the list stays nullptr and curl adds no custom headers; curl_slist_append
  // copies each string, so the temporaries may go.
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  std::string url = MotoServer::instance().endpoint() + path;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // CUSTOMREQUEST only replaces the verb, so a "PUT" here goes out without a body, which is all
  // the token request needs.
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  // Bounds a call the peer never answers, such as the "drop" fault, at ten seconds; the call then
  // ends with status 0.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  // The response code is read only after a completed transfer. On any curl error the status keeps
  // its 0, which is what the "drop" case expects.
  if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  // The header list has to outlive curl_easy_perform, so it is freed only after the transfer,
  // together with the handle.
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  return reply;
}

// Header that the token PUT must carry; MetadataTokenRules shows the PUT refused with 400 without
// it. The value asks for a 300-second token.
const char* kTtl = "X-aws-ec2-metadata-token-ttl-seconds: 300";
const char* kIdentityPath = "/latest/dynamic/instance-identity/document";

// Every test starts from a reset of the one shared peer, so VPCs, faults, metadata settings and
// log entries from an earlier test cannot change what a later one sees.
// ResetClearsStateFaultsMetadataAndLog checks what that reset clears.
class MotoPeerTest : public ::testing::Test {
 protected:
  void SetUp() override { MotoServer::instance().reset(); }
};

// Every variable the peer publishes must be set in this process to exactly its value. AWS_PROFILE
// and AWS_REGION must be absent, and the endpoint must be the loopback address on the peer's port.
TEST_F(MotoPeerTest, EnvironmentPointsAtThePeer) {
  auto& moto = MotoServer::instance();
  for (const auto& [name, value] : moto.environment()) {
    // Asserted first because comparing a null char pointer with the std::string on the next line
    // would be undefined.
    ASSERT_NE(std::getenv(name.c_str()), nullptr) << name;
    EXPECT_EQ(std::getenv(name.c_str()), value) << name;
  }
  EXPECT_EQ(std::getenv("AWS_PROFILE"), nullptr);
  EXPECT_EQ(std::getenv("AWS_REGION"), nullptr);
  EXPECT_EQ(moto.environment().at("AWS_ENDPOINT_URL"), "http://127.0.0.1:" + std::to_string(moto.port()));
}

TEST_F(MotoPeerTest, MetadataTokenRules) {
  auto& moto = MotoServer::instance();
  const Json identity = {{"accountId", "111122223333"}, {"region", "eu-west-1"}};
  // Before setImds nothing is configured, so the identity document is 404 even without a token.
  EXPECT_EQ(imds("GET", kIdentityPath).status, 404);  // nothing configured
  // With token_required, a bare GET is refused with 401 until a token from PUT /latest/api/token
  // is sent back.
  moto.setImds({{"identity", identity}, {"token_required", true}});

  EXPECT_EQ(imds("GET", kIdentityPath).status, 401);
  EXPECT_EQ(imds("PUT", "/latest/api/token").status, 400);  // the TTL header is required
  // The token is the whole reply body; it is sent back unchanged in the X-aws-ec2-metadata-token
  // header.
  Reply token = imds("PUT", "/latest/api/token", {kTtl});
  ASSERT_EQ(token.status, 200);
  Reply doc = imds("GET", kIdentityPath, {"X-aws-ec2-metadata-token: " + token.body});
  ASSERT_EQ(doc.status, 200);
  EXPECT_EQ(Json::parse(doc.body), identity);
  // A token the peer did not issue is refused like a missing one.
  EXPECT_EQ(imds("GET", kIdentityPath, {"X-aws-ec2-metadata-token: forged"}).status, 401);

  // a service without tokens: the PUT fails, a plain GET works
  moto.setImds({{"token_supported", false}, {"token_required", false}});
  // token_supported false turns the token path into a 404, while a GET without a token succeeds.
  EXPECT_EQ(imds("PUT", "/latest/api/token", {kTtl}).status, 404);
  EXPECT_EQ(imds("GET", kIdentityPath).status, 200);

  // ImdsGet logs only the metadata GETs, not the token PUTs. Five GETs were made, at 72, 75, 79,
  // 82 and 87. Entry 1 is the tokenless GET refused with 401, and entry 2 is the GET carrying the
  // issued token, so the "token" flag tells them apart.
  auto log = moto.requests("ImdsGet");
  ASSERT_EQ(log.size(), 5u);
  EXPECT_FALSE(log[1]["token"].get<bool>());
  EXPECT_TRUE(log[2]["token"].get<bool>());
}

// The role listing answers the role name as a plain body. The role's path answers a credential
// document, and any other role name is 404. A document passed to setInstanceRole is served as
// given, in place of the generated one.
TEST_F(MotoPeerTest, MetadataRoleCredentials) {
  auto& moto = MotoServer::instance();
  const std::string base = "/latest/meta-data/iam/security-credentials/";
  // With no role set, even the listing is 404.
  EXPECT_EQ(imds("GET", base).status, 404);
  moto.setInstanceRole("worker");
  EXPECT_EQ(imds("GET", base).body, "worker");
  // The generated credentials are checked only for their four keys, not for their values.
  Json made = Json::parse(imds("GET", base + "worker").body);
  for (const char* key : {"AccessKeyId", "SecretAccessKey", "Token", "Expiration"})
    EXPECT_TRUE(made.contains(key)) << key;
  EXPECT_EQ(imds("GET", base + "other").status, 404);

  const Json fixed = {{"Code", "Success"},
                      {"AccessKeyId", "ASIAFIXED"},
                      {"SecretAccessKey", "s"},
                      {"Token", "t"},
                      {"Expiration", "2030-01-01T00:00:00Z"}};
  moto.setInstanceRole("worker", fixed);
  // The fixed document must come back equal as JSON, so every member is kept and none is added.
  EXPECT_EQ(Json::parse(imds("GET", base + "worker").body), fixed);
}

// A fault set with a count of 2 hits exactly the next two requests of the named operation. The
// third request passes, and requests of other operations neither fail nor use up the count.
TEST_F(MotoPeerTest, FaultsHitOnlyTheNamedOperationAndOnlyCountTimes) {
  struct Case {
    const char* kind;
    long status;  // 0: no reply at all
  };
  auto& moto = MotoServer::instance();
  // Gives the metadata GET a document to answer once the faults are spent. No token is configured
  // as required, so a bare GET then returns 200.
  moto.setInstanceIdentity({{"region", "us-east-1"}});
  // throttle answers 429 and http500 answers 500. drop sends no reply, so curl fails and
  // Reply.status keeps its 0.
  for (const Case& c : {Case{"throttle", 429}, Case{"http500", 500}, Case{"drop", 0}}) {
    SCOPED_TRACE(c.kind);
    // Installed afresh in each round: the previous round's two faults were used up by its two
    // failing GETs.
    moto.injectFault("ImdsGet", c.kind, 2);
    // The token PUT is another operation: it must succeed and must not use up either of the two
    // faults.
    EXPECT_EQ(imds("PUT", "/latest/api/token", {kTtl}).status, 200);  // another operation
    EXPECT_EQ(imds("GET", kIdentityPath).status, c.status);
    EXPECT_EQ(imds("GET", kIdentityPath).status, c.status);
    EXPECT_EQ(imds("GET", kIdentityPath).status, 200);
  }
}

TEST_F(MotoPeerTest, ConnectionsAreKeptAlive) {
  // As the AWS endpoints do; a client's connection reuse shows only then.
  CURL* curl = curl_easy_init();
  std::string sink;
  // Uses one easy handle for all three requests. curl only reuses a connection within the same
  // handle, so a second connect would show up in the count below.
  std::string url = MotoServer::instance().endpoint() + "/_trelmark/ping";
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(curl_easy_perform(curl), CURLE_OK);
    // CURLINFO_NUM_CONNECTS gives the number of new connections the last transfer opened. It is 1
    // for the first request and 0 when an open connection was reused. It starts at -1 so that a
    // failed getinfo cannot pass as 0.
    long connects = -1;
    curl_easy_getinfo(curl, CURLINFO_NUM_CONNECTS, &connects);
    EXPECT_EQ(connects, i == 0 ? 1 : 0) << "request " << i;
  }
  // The ping answers "ok" each time, and all three bodies were appended to the same sink.
  EXPECT_EQ(sink, "okokok");
  curl_easy_cleanup(curl);
}

// Every malformed control call must throw on the test's side, instead of being accepted and
// ignored. Some of these calls would otherwise leave a fault, metadata setting or trigger that
// silently never applies.
TEST_F(MotoPeerTest, BadControlRequestsAreRefused) {
  auto& moto = MotoServer::instance();
  // An unknown fault kind, then an empty operation name.
  EXPECT_THROW(moto.injectFault("DescribeVpcs", "explode", 1), std::runtime_error);
  EXPECT_THROW(moto.injectFault("", "drop", 1), std::runtime_error);
  // The misspelt key "identty" is refused, so a typo in a metadata setting cannot silently
  // configure nothing.
  EXPECT_THROW(moto.setImds({{"identty", Json::object()}}), std::runtime_error);
  EXPECT_THROW(moto.setEipQuota(-1), std::runtime_error);
  // A request index of 0 is refused, and so is an empty route table id on the next line.
  EXPECT_THROW(moto.addRouteAt("DescribeVpcs", 0, "rtb-1", "10.0.0.0/8", "nat-1"), std::runtime_error);
  EXPECT_THROW(moto.addRouteAt("DescribeVpcs", 1, "", "10.0.0.0/8", "nat-1"), std::runtime_error);
  // Hand changes are refused for an unknown kind, for toInterface with an empty VPC, and for a
  // member the kind does not take ("x").
  EXPECT_THROW(moto.handChangeAt("DescribeVpcs", 1, {Json{{"kind", "explode"}, {"public_ip", "1.2.3.4"}}}),
               std::runtime_error);
  EXPECT_THROW(moto.handChangeAt("DescribeVpcs", 1, HandChange::toInterface("1.2.3.4", "")), std::runtime_error);
  EXPECT_THROW(moto.handChangeAt("DescribeVpcs", 1, {Json{{"kind", "release"}, {"public_ip", "1.2.3.4"}, {"x", "y"}}}),
               std::runtime_error);
}

// Each hand change comes right before the k-th request of its operation,
// once, and is logged with the place in the request log it came at; one that
// the state no longer allows (a NAT gateway's address) is logged as not done
// and the request goes on.
TEST_F(MotoPeerTest, AHandChangeComesAtTheKthRequestOfItsOperationOnce) {
  auto& moto = MotoServer::instance();
  auto ec2 = motoClient("ec2");
  const std::string vpc = ec2->call("CreateVpc", {{"CidrBlock", "10.3.0.0/16"}})["Vpc"]["VpcId"];
  const std::string subnet =
      ec2->call("CreateSubnet", {{"VpcId", vpc}, {"CidrBlock", "10.3.1.0/24"}})["Subnet"]["SubnetId"];
  // Allocates an Elastic IP, writes its public address through ip, and returns the id of a NAT
  // gateway created on that address in the subnet.
  auto natOnNewAddress = [&](std::string* ip) {
    const Json eip = ec2->call("AllocateAddress", {{"Domain", "vpc"}});
    *ip = eip["PublicIp"];
    return ec2->call("CreateNatGateway", {{"SubnetId", subnet}, {"AllocationId", eip["AllocationId"]}})["NatGateway"]
                    ["NatGatewayId"]
                        .get<std::string>();
  };
  std::string natIp, otherIp;
  // nat is the default route's target at the start; other is the gateway that "a route moved"
  // points it at.
  const std::string nat = natOnNewAddress(&natIp), other = natOnNewAddress(&otherIp);
  const std::string table = ec2->call("CreateRouteTable", {{"VpcId", vpc}})["RouteTable"]["RouteTableId"];
  ec2->call("CreateRoute", {{"RouteTableId", table}, {"DestinationCidrBlock", "0.0.0.0/0"}, {"NatGatewayId", nat}});
  // Lists only the table's NAT routes, as "cidr gateway-id" strings in the order
  // DescribeRouteTables gives them. The VPC's own route carries no NatGatewayId, so it is left
  // out.
  auto routes = [&] {
    std::vector<std::string> out;
    const Json reply = ec2->call("DescribeRouteTables", {{"RouteTableIds", {table}}});
    for (const auto& r : reply["RouteTables"][0]["Routes"])
      if (r.contains("NatGatewayId"))
        out.push_back(r["DestinationCidrBlock"].get<std::string>() + " " + r["NatGatewayId"].get<std::string>());
    return out;
  };
  // The address as DescribeAddresses shows it: "released", "free", "held"
  // (by the interface that held it when the case began) or "another" (by
  // another interface, `*eni`).
  std::string heldBy;
  // Scans every address for ip. No match means "released", and no AssociationId means "free".
  // Otherwise the holding interface is compared with heldBy, and it is also written through eni
  // when one is given.
  auto address = [&](const std::string& ip, std::string* eni = nullptr) -> std::string {
    const Json reply = ec2->call("DescribeAddresses");
    for (const auto& a : reply["Addresses"]) {
      if (a["PublicIp"] != ip) continue;
      if (!a.contains("AssociationId")) return "free";
      if (eni) *eni = a["NetworkInterfaceId"];
      return a["NetworkInterfaceId"] == heldBy ? "held" : "another";
    }
    return "released";
  };
  // A gateway's address, held on an interface of its subnet as the test
  // controller holds it.
  auto held = [&] {
    const std::string ip = ec2->call("AllocateAddress", {{"Domain", "vpc"}})["PublicIp"];
    EXPECT_TRUE(moto.holdAddress(ip, vpc, "10.3.1.0/24", "spoke"));
    return ip;
  };

  // One scenario. change builds the hand change from the case's address. state reads what the
  // change acts on, as a string. before is that state just before the trigger, after is the state
  // once it fired, and done is what the peer's record must report.
  struct Case {
    std::string what;
    std::function<HandChange(const std::string& ip)> change;
    std::string ip;  // empty: a gateway's held address
    std::function<std::string(const std::string& ip)> state;
    std::string before, after;
    bool done = true;
  };
  // Both state readers share one signature. routesNow ignores the address and prints the route
  // list, so the route cases compare printed vectors as plain strings.
  const auto addressOf = [&](const std::string& ip) { return address(ip); };
  const auto routesNow = [&](const std::string&) { return ::testing::PrintToString(routes()); };
  const std::vector<Case> cases = {
      {"a route moved", [&](const std::string&) { return HandChange::route(table, "0.0.0.0/0", other); }, natIp,
       routesNow, ::testing::PrintToString(std::vector<std::string>{"0.0.0.0/0 " + nat}),
       ::testing::PrintToString(std::vector<std::string>{"0.0.0.0/0 " + other})},
      {"a route added", [&](const std::string&) { return HandChange::route(table, "203.0.113.0/24", nat); }, natIp,
       routesNow, ::testing::PrintToString(std::vector<std::string>{"0.0.0.0/0 " + other}),
       ::testing::PrintToString(std::vector<std::string>{"0.0.0.0/0 " + other, "203.0.113.0/24 " + nat})},
      {"an address taken off", HandChange::takeOff, "", addressOf, "held", "free"},
      {"an address released", HandChange::release, "", addressOf, "held", "released"},
      {"an address moved to the operator's interface",
       [&](const std::string& ip) { return HandChange::toInterface(ip, vpc); }, "", addressOf, "held", "another"},
      {"a free address moved to the operator's interface",
       [&](const std::string& ip) { return HandChange::toInterface(ip, vpc, subnet); }, "", addressOf, "free",
       "another"},
      {"a NAT gateway's address is not taken off", HandChange::takeOff, natIp, addressOf, "held", "held", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Cases with an empty ip get a new held address; the route and NAT cases use the first
    // gateway's address.
    std::string ip = c.ip.empty() ? held() : c.ip;
    // Records who holds the address now in heldBy. For a fresh held() address that is the "spoke"
    // interface, and for natIp it is the NAT gateway's interface. address() can then tell "held"
    // from "another".
    address(ip, &heldBy);
    // Only the "free" case lets go of the held address before the trigger, so toInterface then
    // acts on an unassociated address.
    if (c.before == "free") moto.releaseAddress(ip);
    // Trigger at the second DescribeVpcs. Each round makes three DescribeVpcs calls, yet k is 2
    // every round and the change fires at this round's second call, so counting starts when the
    // trigger is set. The DescribeAddresses and DescribeRouteTables reads do not count.
    moto.handChangeAt("DescribeVpcs", 2, c.change(ip));
    ec2->call("DescribeVpcs");
    // The first DescribeVpcs since the trigger was set must leave the state as it was.
    EXPECT_EQ(c.state(ip), c.before);
    // The log size before the triggering request. The record must name this number: the change is
    // applied, and logged, just before that request takes its place in the log.
    const size_t logged = moto.requests().size();
    ec2->call("DescribeVpcs");
    EXPECT_EQ(c.state(ip), c.after);
    const Json made = moto.handChanges().back();
    // Rebuilt from the same address, so its change member must equal the one the peer recorded.
    EXPECT_EQ(made["change"], c.change(ip).change);
    EXPECT_EQ(made["operation"], "DescribeVpcs");
    EXPECT_EQ(made["request"], logged) << "the triggering request is the last one before it";
    // Only the NAT gateway's address case expects false: the peer declines to take that address
    // off but still logs the attempt, and the request is still answered.
    EXPECT_EQ(made["done"], c.done) << made.dump();
    // When the address ends up on another interface, the record's result names that interface.
    if (c.after == "another") {
      std::string eni;
      address(ip, &eni);
      EXPECT_EQ(made["result"].value("eni", ""), eni);
    }
    // A third DescribeVpcs must add no record: a trigger fires only once.
    const size_t count = moto.handChanges().size();
    ec2->call("DescribeVpcs");
    EXPECT_EQ(moto.handChanges().size(), count) << "once";
  }

  // At once, as the test controller asks for one; a restore forgets the
  // triggers not yet met and the log.
  const std::string ip = held();
  EXPECT_EQ(moto.handChangeNow(HandChange::takeOff(ip))["done"], true);
  EXPECT_EQ(address(ip), "free");
  // The snapshot holds the free address and no pending trigger. The release trigger set next is
  // dropped by the restore, so the following DescribeVpcs leaves the address free, and the change
  // log is empty.
  moto.snapshot("hand");
  moto.handChangeAt("DescribeVpcs", 1, HandChange::release(ip));
  moto.restore("hand");
  ec2->call("DescribeVpcs");
  EXPECT_EQ(address(ip), "free");
  EXPECT_TRUE(moto.handChanges().empty());
}

// The test leaves a VPC, a DescribeVpcs fault good for five requests, and an instance identity. A
// reset must drop all three, and also every log entry made so far.
TEST_F(MotoPeerTest, ResetClearsStateFaultsMetadataAndLog) {
  auto& moto = MotoServer::instance();
  auto ec2 = motoClient("ec2");
  const std::string vpc = ec2->call("CreateVpc", {{"CidrBlock", "10.9.0.0/16"}})["Vpc"]["VpcId"];
  moto.injectFault("DescribeVpcs", "http500", 5);
  moto.setInstanceIdentity({{"region", "eu-west-1"}});
  moto.reset();

  // Checked before the metadata GET below, which is itself logged as ImdsGet; that is why the
  // later log check filters by DescribeVpcs.
  EXPECT_EQ(moto.requests().size(), 0u);
  EXPECT_EQ(imds("GET", kIdentityPath).status, 404);
  // Would fail if the http500 fault had survived the reset. The default VPC may still be listed,
  // so only the created id must be gone.
  auto vpcs = ec2->call("DescribeVpcs")["Vpcs"];
  for (const auto& v : vpcs) EXPECT_NE(v["VpcId"], vpc);
  auto log = moto.requests("DescribeVpcs");
  ASSERT_EQ(log.size(), 1u);
  // The request log records the signing access key, the service and the region of each request;
  // the client from motoClient signs with "testing" in us-east-1.
  EXPECT_EQ(log[0]["access_key_id"], "testing");
  EXPECT_EQ(log[0]["service"], "ec2");
  EXPECT_EQ(log[0]["region"], "us-east-1");
}

// AWS_MAX_ATTEMPTS is set before the client is made, so each fault reaches the caller instead of
// being retried away. throttle must surface as RequestLimitExceeded, http500 as InternalError, and
// drop as any AwsError.
TEST_F(MotoPeerTest, AwsFaultsReachTheCallerAsTheServiceError) {
  ::setenv("AWS_MAX_ATTEMPTS", "1", 1);
  auto ec2 = motoClient("ec2");
  auto& moto = MotoServer::instance();
  struct Case {
    const char* kind;
    const char* code;  // empty: a connection failure, any code
  };
  for (const Case& c : {Case{"throttle", "RequestLimitExceeded"}, Case{"http500", "InternalError"}, Case{"drop", ""}}) {
    SCOPED_TRACE(c.kind);
    // Two: a client may re-send once at once when a kept-alive connection
    // drops before any reply.
    moto.injectFault("DescribeVpcs", c.kind, 2);
    try {
      ec2->call("DescribeVpcs");
      ADD_FAILURE() << "no error";
    } catch (const aws::AwsError& e) {
      // An empty code marks the drop case, where only the failure itself is checked.
      if (*c.code) {
        EXPECT_EQ(e.code(), c.code);
      }
    }
    // Clears whatever is left of the two faults, for instance the second drop when the client did
    // not re-send, so the next call and the next round start clean.
    moto.reset();
    EXPECT_NO_THROW(ec2->call("DescribeVpcs"));
  }
  ::unsetenv("AWS_MAX_ATTEMPTS");
}

// A VPN gateway propagates to a table only once it is attached to the table's VPC. Enabling twice
// keeps one entry, disabling removes it, and an unknown table or gateway is refused with its own
// NotFound code.
TEST_F(MotoPeerTest, VgwRoutePropagation) {
  auto ec2 = motoClient("ec2");
  const std::string vpc = ec2->call("CreateVpc", {{"CidrBlock", "10.1.0.0/16"}})["Vpc"]["VpcId"];
  const std::string rtb = ec2->call("CreateRouteTable", {{"VpcId", vpc}})["RouteTable"]["RouteTableId"];
  const std::string vgw = ec2->call("CreateVpnGateway", {{"Type", "ipsec.1"}})["VpnGateway"]["VpnGatewayId"];
  auto propagating = [&] {
    // PropagatingVgws may be left out of the reply when empty; value() then gives an empty array,
    // so the empty case compares equal either way.
    return ec2->call("DescribeRouteTables", {{"RouteTableIds", {rtb}}})["RouteTables"][0].value("PropagatingVgws",
                                                                                                Json::array());
  };
  const Json args = {{"RouteTableId", rtb}, {"GatewayId", vgw}};

  try {
    ec2->call("EnableVgwRoutePropagation", args);
    ADD_FAILURE() << "a detached gateway was accepted";
  } catch (const aws::AwsError& e) {
    EXPECT_EQ(e.code(), "Gateway.NotAttached");
  }
  ec2->call("AttachVpnGateway", {{"VpcId", vpc}, {"VpnGatewayId", vgw}});
  ec2->call("EnableVgwRoutePropagation", args);
  ec2->call("EnableVgwRoutePropagation", args);  // twice stays one entry
  // One element: an object holding only the gateway's id.
  EXPECT_EQ(propagating(), Json::array({{{"GatewayId", vgw}}}));
  ec2->call("DisableVgwRoutePropagation", args);
  EXPECT_EQ(propagating(), Json::array());

  struct Case {
    Json args;
    const char* code;
  };
  // Each case has exactly one unknown id and keeps the other valid, so each code shows which check
  // refused it.
  for (const Case& c :
       {Case{{{"RouteTableId", "rtb-0000000000000000"}, {"GatewayId", vgw}}, "InvalidRouteTableID.NotFound"},
        Case{{{"RouteTableId", rtb}, {"GatewayId", "vgw-00000000"}}, "InvalidVpnGatewayID.NotFound"}}) {
    try {
      ec2->call("EnableVgwRoutePropagation", c.args);
      ADD_FAILURE() << c.code;
    } catch (const aws::AwsError& e) {
      EXPECT_EQ(e.code(), c.code);
    }
  }
}

// A gateway endpoint's route reaches a table only through the endpoint, as
// on EC2: the tables it takes get its prefix-list route and the ones it lets
// go lose it, a table of another VPC is refused, a table it holds is not
// deleted, and CreateRoute to it is refused.
TEST_F(MotoPeerTest, AGatewayEndpointKeepsItsRouteInTheTablesItHolds) {
  // Tables held and taken are in the endpoint's VPC, and foreign is in another VPC. The endpoint
  // is created holding only held.
  auto ec2 = motoClient("ec2");
  const std::string vpc = ec2->call("CreateVpc", {{"CidrBlock", "10.3.0.0/16"}})["Vpc"]["VpcId"];
  const std::string other = ec2->call("CreateVpc", {{"CidrBlock", "10.4.0.0/16"}})["Vpc"]["VpcId"];
  auto table = [&](const std::string& in) {
    return ec2->call("CreateRouteTable", {{"VpcId", in}})["RouteTable"]["RouteTableId"].get<std::string>();
  };
  const std::string held = table(vpc), taken = table(vpc), foreign = table(other);
  const std::string endpoint =
      ec2->call("CreateVpcEndpoint", {{"VpcId", vpc},
                                      {"ServiceName", "com.amazonaws.us-east-1.s3"},
                                      {"VpcEndpointType", "Gateway"},
                                      {"RouteTableIds", {held}}})["VpcEndpoint"]["VpcEndpointId"];
  // Counts the routes that point at the endpoint and carry a prefix-list destination. The bool
  // adds as 0 or 1, so a table holding the route once gives 1.
  auto endpointRoutes = [&](const std::string& t) {
    size_t n = 0;
    const Json reply = ec2->call("DescribeRouteTables", {{"RouteTableIds", {t}}});
    for (const auto& r : reply["RouteTables"][0]["Routes"])
      n += r.value("GatewayId", "") == endpoint && r.contains("DestinationPrefixListId");
    return n;
  };
  // Returns "accepted" or the refusal's error code, so refusals and successes compare alike.
  auto code = [&](const std::string& operation, const Json& params) {
    try {
      ec2->call(operation, params);
      return std::string("accepted");
    } catch (const aws::AwsError& e) {
      return e.code();
    }
  };
  EXPECT_EQ(endpointRoutes(held), 1u);
  const Json add = {{"VpcEndpointId", endpoint}, {"AddRouteTableIds", {taken}}};
  EXPECT_EQ(code("ModifyVpcEndpoint", add), "accepted");
  // Adding a table twice is accepted and still leaves one route, as the next line checks.
  EXPECT_EQ(code("ModifyVpcEndpoint", add), "accepted");  // twice: still one route
  EXPECT_EQ(endpointRoutes(taken), 1u);
  // A table the endpoint holds cannot be deleted, whereas at the end, once let go, it can.
  EXPECT_EQ(code("DeleteRouteTable", {{"RouteTableId", taken}}), "DependencyViolation");
  // The other VPC's table is answered as not found, not as a VPC mismatch.
  EXPECT_EQ(code("ModifyVpcEndpoint", {{"VpcEndpointId", endpoint}, {"AddRouteTableIds", {foreign}}}),
            "InvalidRouteTableId.NotFound");
  // Endpoint routes come only through ModifyVpcEndpoint; a CreateRoute naming the endpoint is
  // refused.
  EXPECT_EQ(code("CreateRoute",
                 {{"RouteTableId", taken}, {"DestinationCidrBlock", "10.9.0.0/16"}, {"VpcEndpointId", endpoint}}),
            "RouteNotSupported");
  // Removing taken drops its route only; held keeps its own.
  EXPECT_EQ(code("ModifyVpcEndpoint", {{"VpcEndpointId", endpoint}, {"RemoveRouteTableIds", {taken}}}), "accepted");
  EXPECT_EQ(endpointRoutes(taken), 0u);
  EXPECT_EQ(endpointRoutes(held), 1u);
  EXPECT_EQ(code("DeleteRouteTable", {{"RouteTableId", taken}}), "accepted");
}

// A NAT gateway associates its Elastic IP while it stands, refuses a second gateway on that
// address, and frees it when deleted. The address can then take a new gateway, while the deleted
// one keeps describing the allocation it had.
TEST_F(MotoPeerTest, DeletedNatGatewayFreesItsElasticIp) {
  auto ec2 = motoClient("ec2");
  const std::string vpc = ec2->call("CreateVpc", {{"CidrBlock", "10.2.0.0/16"}})["Vpc"]["VpcId"];
  const std::string subnet =
      ec2->call("CreateSubnet", {{"VpcId", vpc}, {"CidrBlock", "10.2.1.0/24"}})["Subnet"]["SubnetId"];
  const std::string alloc = ec2->call("AllocateAddress", {{"Domain", "vpc"}})["AllocationId"];
  const Json create = {{"SubnetId", subnet}, {"AllocationId", alloc}};
  // Asks by allocation id, so the first entry is always this address.
  auto address = [&] { return ec2->call("DescribeAddresses", {{"AllocationIds", {alloc}}})["Addresses"][0]; };

  const std::string nat = ec2->call("CreateNatGateway", create)["NatGateway"]["NatGatewayId"];
  EXPECT_TRUE(address().contains("AssociationId"));
  try {
    ec2->call("CreateNatGateway", create);
    ADD_FAILURE() << "an Elastic IP in use was taken twice";
  } catch (const aws::AwsError& e) {
    EXPECT_EQ(e.code(), "Resource.AlreadyAssociated");
  }

  ec2->call("DeleteNatGateway", {{"NatGatewayId", nat}});
  EXPECT_FALSE(address().contains("AssociationId"));
  EXPECT_EQ(address().value("NetworkInterfaceId", ""), "");  // moto shows "" where AWS leaves it out
  // The same parameters are accepted once the address is free, and give a new gateway id.
  const std::string again = ec2->call("CreateNatGateway", create)["NatGateway"]["NatGatewayId"];
  EXPECT_NE(again, nat);
  // the deleted gateway still describes the address it had
  auto gone = ec2->call("DescribeNatGateways", {{"NatGatewayIds", {nat}}})["NatGateways"][0];
  EXPECT_EQ(gone["State"], "deleted");
  EXPECT_EQ(gone["NatGatewayAddresses"][0]["AllocationId"], alloc);
}

// Secondary Elastic IPs are the gateway's as AWS has them: listed after the
// primary, associated while it stands, freed with it; an address AWS would
// refuse leaves nothing made.
TEST_F(MotoPeerTest, SecondaryElasticIpsAreTheNatGatewaysUntilItIsDeleted) {
  // Four addresses: allocs[0] is the primary, allocs[1] and allocs[2] are the secondaries, and
  // allocs[3] is kept for a second gateway that must be refused.
  auto ec2 = motoClient("ec2");
  const std::string vpc = ec2->call("CreateVpc", {{"CidrBlock", "10.2.0.0/16"}})["Vpc"]["VpcId"];
  const std::string subnet =
      ec2->call("CreateSubnet", {{"VpcId", vpc}, {"CidrBlock", "10.2.1.0/24"}})["Subnet"]["SubnetId"];
  std::vector<std::string> allocs;
  for (int i = 0; i < 4; ++i) allocs.push_back(ec2->call("AllocateAddress", {{"Domain", "vpc"}})["AllocationId"]);
  auto associated = [&](const std::string& alloc) {
    return ec2->call("DescribeAddresses", {{"AllocationIds", {alloc}}})["Addresses"][0].contains("AssociationId");
  };
  // Reads one page only. Under the peer's one-item pages that is enough to tell no gateway from
  // some.
  auto natCount = [&] { return ec2->call("DescribeNatGateways", {{"MaxResults", 5}})["NatGateways"].size(); };

  struct Refused {
    Json create;
    std::string code;
  };
  // The cases are an unknown secondary id, a secondary equal to the primary, and secondaries on a
  // private gateway. Each is refused with its own code.
  for (const Refused& r :
       {Refused{{{"SubnetId", subnet}, {"AllocationId", allocs[0]}, {"SecondaryAllocationIds", {"eipalloc-none"}}},
                "InvalidAllocationID.NotFound"},
        Refused{{{"SubnetId", subnet}, {"AllocationId", allocs[0]}, {"SecondaryAllocationIds", {allocs[0]}}},
                "InvalidParameterValue"},
        Refused{{{"SubnetId", subnet}, {"ConnectivityType", "private"}, {"SecondaryAllocationIds", {allocs[1]}}},
                "InvalidParameterCombination"}}) {
    try {
      ec2->call("CreateNatGateway", r.create);
      ADD_FAILURE() << r.create.dump();
    } catch (const aws::AwsError& e) {
      EXPECT_EQ(e.code(), r.code) << r.create.dump();
    }
  }
  // No refused creation may leave a gateway, or an associated primary, behind.
  EXPECT_EQ(natCount(), 0u);
  EXPECT_FALSE(associated(allocs[0]));

  const Json created = ec2->call("CreateNatGateway", {{"SubnetId", subnet},
                                                      {"AllocationId", allocs[0]},
                                                      {"SecondaryAllocationIds", {allocs[1], allocs[2]}}});
  const std::string nat = created["NatGateway"]["NatGatewayId"];
  auto listed = [&] {
    std::vector<std::pair<std::string, bool>> out;
    const Json reply = ec2->call("DescribeNatGateways", {{"NatGatewayIds", {nat}}});
    for (const auto& a : reply["NatGateways"][0]["NatGatewayAddresses"])
      out.emplace_back(a["AllocationId"], a["IsPrimary"]);
    return out;
  };
  // The primary is listed first, then the secondaries in the order they were given.
  const std::vector<std::pair<std::string, bool>> expected = {{allocs[0], true}, {allocs[1], false}, {allocs[2], false}};
  EXPECT_EQ(listed(), expected);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(associated(allocs[i])) << i;
  // Its primary allocs[3] is free but its secondary allocs[2] is taken. The whole creation is
  // refused, and allocs[3] stays unassociated.
  try {
    ec2->call("CreateNatGateway",
              {{"SubnetId", subnet}, {"AllocationId", allocs[3]}, {"SecondaryAllocationIds", {allocs[2]}}});
    ADD_FAILURE() << "a secondary Elastic IP in use was taken twice";
  } catch (const aws::AwsError& e) {
    EXPECT_EQ(e.code(), "Resource.AlreadyAssociated");
  }
  EXPECT_FALSE(associated(allocs[3]));

  // Deleting the gateway frees the primary and both secondaries.
  ec2->call("DeleteNatGateway", {{"NatGatewayId", nat}});
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(associated(allocs[i])) << i;
  EXPECT_EQ(listed(), expected);  // a deleted gateway still describes its addresses
}

// A route to a NAT gateway that is not there, or is going or gone, is
// refused as AWS refuses it, on CreateRoute and ReplaceRoute alike.
TEST_F(MotoPeerTest, RoutesGoOnlyToNatGatewaysThatStand) {
  // One table, and gateways in each state. kept is available, deleted is removed at once, and
  // deleting stays pending and then deleting under a linger of 30. failed comes from a creation
  // failed on demand.
  auto& moto = MotoServer::instance();
  auto ec2 = motoClient("ec2");
  const std::string vpc = ec2->call("CreateVpc", {{"CidrBlock", "10.2.0.0/16"}})["Vpc"]["VpcId"];
  const std::string subnet =
      ec2->call("CreateSubnet", {{"VpcId", vpc}, {"CidrBlock", "10.2.1.0/24"}})["Subnet"]["SubnetId"];
  const std::string table = ec2->call("CreateRouteTable", {{"VpcId", vpc}})["RouteTable"]["RouteTableId"];
  auto newNat = [&] {
    const std::string alloc = ec2->call("AllocateAddress", {{"Domain", "vpc"}})["AllocationId"];
    return ec2->call("CreateNatGateway", {{"SubnetId", subnet}, {"AllocationId", alloc}})["NatGateway"]["NatGatewayId"]
        .get<std::string>();
  };
  auto refused = [&](const std::string& operation, const std::string& nat) {
    try {
      ec2->call(operation, {{"RouteTableId", table}, {"DestinationCidrBlock", "0.0.0.0/0"}, {"NatGatewayId", nat}});
      return std::string("accepted");
    } catch (const aws::AwsError& e) {
      return e.code();
    }
  };
  const std::string kept = newNat();
  EXPECT_EQ(refused("CreateRoute", "nat-0123456789abcdef0"), "InvalidNatGatewayID.NotFound");
  EXPECT_EQ(refused("CreateRoute", kept), "accepted");

  const std::string deleted = newNat();
  ec2->call("DeleteNatGateway", {{"NatGatewayId", deleted}});
  // The tests take a linger of 30 to leave a new gateway pending and a deleted one deleting,
  // instead of passing through those states at once.
  moto.setNatLinger(30);
  const std::string deleting = newNat();
  EXPECT_EQ(refused("ReplaceRoute", deleting), "accepted");  // pending takes routes
  ec2->call("DeleteNatGateway", {{"NatGatewayId", deleting}});
  moto.setNatLinger(0);
  // The next NAT gateway created ends failed, with this code and message.
  moto.failNextNatGateway("InternalError", "failed on demand");
  const std::string failed = newNat();
  for (const std::string& gone : {deleted, deleting, failed}) {
    EXPECT_EQ(refused("CreateRoute", gone), "InvalidNatGatewayID.NotFound") << gone;
    EXPECT_EQ(refused("ReplaceRoute", gone), "InvalidNatGatewayID.NotFound") << gone;
  }
  // The default route must still point at deleting: every refused ReplaceRoute since has left it
  // as it was.
  const Json routes = ec2->call("DescribeRouteTables", {{"RouteTableIds", {table}}})["RouteTables"][0]["Routes"];
  const auto route = std::find_if(routes.begin(), routes.end(),
                                  [](const Json& r) { return r["DestinationCidrBlock"] == "0.0.0.0/0"; });
  ASSERT_NE(route, routes.end());
  EXPECT_EQ((*route)["NatGatewayId"], deleting);  // the refused replacements changed nothing
}

// A creation's ClientToken makes it idempotent, as on AWS: the same token
// and parameters answer the first resource and make nothing (an Elastic IP
// that a second NAT gateway could not take is no refusal then), other
// parameters are refused; a refused creation leaves its token free, and a
// reply lost on the way gets the AWS layer's retry the same resource.
TEST_F(MotoPeerTest, ARepeatedClientTokenAnswersTheFirstCreation) {
  // Two VPCs and two addresses give the token cases a parameter to change. alloc is the one the
  // first NAT gateway takes.
  auto& moto = MotoServer::instance();
  auto ec2 = motoClient("ec2");
  const std::string vpc = ec2->call("CreateVpc", {{"CidrBlock", "10.2.0.0/16"}})["Vpc"]["VpcId"];
  const std::string otherVpc = ec2->call("CreateVpc", {{"CidrBlock", "10.3.0.0/16"}})["Vpc"]["VpcId"];
  const std::string subnet =
      ec2->call("CreateSubnet", {{"VpcId", vpc}, {"CidrBlock", "10.2.1.0/24"}})["Subnet"]["SubnetId"];
  const std::string alloc = ec2->call("AllocateAddress", {{"Domain", "vpc"}})["AllocationId"];
  const std::string otherAlloc = ec2->call("AllocateAddress", {{"Domain", "vpc"}})["AllocationId"];
  // Lists the VPC's route tables across every page and leaves out the main table, which has an
  // association with Main true. Only the tables this test created are counted.
  auto tables = [&] {
    std::vector<std::string> ids;
    const Json byVpc = Json::array({{{"Name", "vpc-id"}, {"Values", {vpc}}}});
    for (const auto& t : ec2->paginate("DescribeRouteTables", {{"Filters", byVpc}}, "RouteTables")) {
      const Json associations = t.value("Associations", Json::array());
      if (std::none_of(associations.begin(), associations.end(), [](const Json& a) { return a.value("Main", false); }))
        ids.push_back(t["RouteTableId"]);
    }
    return ids;
  };
  // Counts every NAT gateway across all pages, not just the first one-item page.
  auto natGateways = [&] { return ec2->paginate("DescribeNatGateways", Json::object(), "NatGateways").size(); };
  auto refusal = [&](const std::string& operation, const Json& params) {
    try {
      ec2->call(operation, params);
    } catch (const aws::AwsError& e) {
      return e.code();
    }
    return std::string("made");
  };

  const Json table = {{"VpcId", vpc}, {"ClientToken", "table-1"}};
  const std::string first = ec2->call("CreateRouteTable", table)["RouteTable"]["RouteTableId"];
  // The same token with the same parameters answers the first table's id.
  EXPECT_EQ(ec2->call("CreateRouteTable", table)["RouteTable"]["RouteTableId"], first);
  // The same token with another VPC is a mismatch, and makes nothing, as the next line confirms.
  EXPECT_EQ(refusal("CreateRouteTable", {{"VpcId", otherVpc}, {"ClientToken", "table-1"}}),
            "IdempotentParameterMismatch");
  EXPECT_EQ(tables(), std::vector<std::string>{first});
  const std::string second =
      ec2->call("CreateRouteTable", {{"VpcId", vpc}, {"ClientToken", "table-2"}})["RouteTable"]["RouteTableId"];
  EXPECT_NE(second, first);

  const Json nat = {{"SubnetId", subnet}, {"AllocationId", alloc}, {"ClientToken", "nat-1"}};
  const std::string made = ec2->call("CreateNatGateway", nat)["NatGateway"]["NatGatewayId"];
  // A repeat returns the first gateway instead of being refused for its address, which that
  // gateway already holds.
  EXPECT_EQ(ec2->call("CreateNatGateway", nat)["NatGateway"]["NatGatewayId"], made);
  EXPECT_EQ(refusal("CreateNatGateway", {{"SubnetId", subnet}, {"AllocationId", otherAlloc}, {"ClientToken", "nat-1"}}),
            "IdempotentParameterMismatch");
  // nat-2 with an address already in use is refused, so nat-2 stays unbound and the next call may
  // use it with other parameters.
  EXPECT_EQ(refusal("CreateNatGateway", {{"SubnetId", subnet}, {"AllocationId", alloc}, {"ClientToken", "nat-2"}}),
            "Resource.AlreadyAssociated");
  // The refused token is free for a creation that AWS takes.
  EXPECT_EQ(refusal("CreateNatGateway", {{"SubnetId", subnet}, {"AllocationId", otherAlloc}, {"ClientToken", "nat-2"}}),
            "made");
  // made and the nat-2 gateway make two.
  EXPECT_EQ(natGateways(), 2u);

  // A reply lost on the way: the AWS layer's retry carries the same token.
  for (const std::string operation : {"CreateRouteTable", "CreateNatGateway"}) {
    SCOPED_TRACE(operation);
    const size_t before = moto.requests(operation).size();
    moto.loseReply(operation);
    std::string id;
    if (operation == "CreateRouteTable") {
      id = ec2->call(operation, {{"VpcId", vpc}})["RouteTable"]["RouteTableId"];
    } else {
      const std::string fresh = ec2->call("AllocateAddress", {{"Domain", "vpc"}})["AllocationId"];
      id = ec2->call(operation, {{"SubnetId", subnet}, {"AllocationId", fresh}})["NatGateway"]["NatGatewayId"];
    }
    // One lost try plus one retry: the log grows by exactly 2. The AllocateAddress call is another
    // operation and adds nothing here.
    EXPECT_EQ(moto.requests(operation).size(), before + 2) << "one retry";
    EXPECT_FALSE(id.empty());
  }
  // first, second and the lost-reply table make three, and made, nat-2 and the lost-reply gateway
  // make three NAT gateways. The retry answered the resource the lost try had made, and made no
  // second one.
  EXPECT_EQ(tables().size(), 3u);
  EXPECT_EQ(natGateways(), 3u);

  // A reset forgets the tokens.
  moto.reset();
  // A new VPC is needed: the reset dropped the old one. "table-1" is then accepted as new instead
  // of being checked against the forgotten first creation.
  const std::string vpcAgain = ec2->call("CreateVpc", {{"CidrBlock", "10.2.0.0/16"}})["Vpc"]["VpcId"];
  EXPECT_EQ(refusal("CreateRouteTable", {{"VpcId", vpcAgain}, {"ClientToken", "table-1"}}), "made");
}

// An Elastic IP that a gateway instance holds (as the test controller's
// deployed gateways hold theirs) cannot take a NAT gateway, as on AWS; once
// released it can. An address or VPC the peer does not know is passed over.
TEST_F(MotoPeerTest, AHeldElasticIpTakesNoNatGatewayUntilReleased) {
  // holdAddress associates the address with an interface the peer makes for it. That interface
  // blocks a NAT gateway until releaseAddress lets go. releaseAddress does nothing to an address a
  // NAT gateway holds, and holdAddress answers false for an address or VPC the peer does not know.
  auto& moto = MotoServer::instance();
  auto ec2 = motoClient("ec2");
  const std::string vpc = ec2->call("CreateVpc", {{"CidrBlock", "10.2.0.0/16"}})["Vpc"]["VpcId"];
  const std::string subnet =
      ec2->call("CreateSubnet", {{"VpcId", vpc}, {"CidrBlock", "10.2.1.0/24"}})["Subnet"]["SubnetId"];
  const Json eip = ec2->call("AllocateAddress", {{"Domain", "vpc"}});
  const Json create = {{"SubnetId", subnet}, {"AllocationId", eip["AllocationId"]}};
  auto address = [&] {
    return ec2->call("DescribeAddresses", {{"AllocationIds", {eip["AllocationId"]}}})["Addresses"][0];
  };

  // In a subnet the VPC lacks, made for the gateway.
  ASSERT_TRUE(moto.holdAddress(eip["PublicIp"], vpc, "10.2.50.0/26", "green"));
  EXPECT_TRUE(address().contains("AssociationId"));
  // The holder shows up as an ordinary network interface id.
  EXPECT_THAT(address().value("NetworkInterfaceId", ""), ::testing::StartsWith("eni-"));
  try {
    ec2->call("CreateNatGateway", create);
    ADD_FAILURE() << "an Elastic IP a gateway holds took a NAT gateway";
  } catch (const aws::AwsError& e) {
    EXPECT_EQ(e.code(), "Resource.AlreadyAssociated");
  }
  // Lets go of the interface's hold, so the address is free and the NAT gateway below is accepted.
  moto.releaseAddress(eip["PublicIp"]);
  EXPECT_FALSE(address().contains("AssociationId"));
  ec2->call("CreateNatGateway", create);
  // A NAT gateway's address is not the holder's to release.
  moto.releaseAddress(eip["PublicIp"]);
  EXPECT_TRUE(address().contains("AssociationId"));

  // An address this account never allocated, then a known address in an unknown VPC. Both are
  // declined with false and nothing is held.
  EXPECT_FALSE(moto.holdAddress("54.1.1.1", vpc, "10.2.50.0/26", "elsewhere"));
  const Json other = ec2->call("AllocateAddress", {{"Domain", "vpc"}});
  EXPECT_FALSE(moto.holdAddress(other["PublicIp"], "vpc-other", "10.9.0.0/26", "elsewhere"));
}

// An address something holds is not released, as AWS refuses it: a NAT
// gateway pending, available or deleting, a network interface. Once the
// gateway is deleted or failed, or the interface let go of it, it is.
TEST_F(MotoPeerTest, AnElasticIpInUseIsNotReleased) {
  // Each row is an address in one state, how to release it, and whether the release must be
  // refused. All rows are released only after every state has been set up.
  auto& moto = MotoServer::instance();
  auto ec2 = motoClient("ec2");
  const std::string vpc = ec2->call("CreateVpc", {{"CidrBlock", "10.2.0.0/16"}})["Vpc"]["VpcId"];
  const std::string subnet =
      ec2->call("CreateSubnet", {{"VpcId", vpc}, {"CidrBlock", "10.2.1.0/24"}})["Subnet"]["SubnetId"];
  struct Held {
    std::string what;
    Json release;  // by allocation or by number
    bool refused;
  };
  std::vector<Held> rows;
  // Allocates an address, puts a NAT gateway on it and records a row. The row releases by
  // allocation id, or by public address when byNumber is set, and the gateway id is returned so
  // the caller can move it on.
  auto natOn = [&](const std::string& what, bool refused, bool byNumber = false) {
    const Json eip = ec2->call("AllocateAddress", {{"Domain", "vpc"}});
    const std::string nat = ec2->call("CreateNatGateway", {{"SubnetId", subnet}, {"AllocationId", eip["AllocationId"]}})
                                ["NatGateway"]["NatGatewayId"];
    rows.push_back({what, byNumber ? Json{{"PublicIp", eip["PublicIp"]}} : Json{{"AllocationId", eip["AllocationId"]}},
                    refused});
    return nat;
  };
  natOn("an available NAT gateway's", true);
  natOn("an available NAT gateway's, by its number", true, true);
  // Deleted at once, with no linger set yet, so its address is releasable.
  ec2->call("DeleteNatGateway", {{"NatGatewayId", natOn("a deleted NAT gateway's", false)}});
  moto.failNextNatGateway("InternalError", "failed on demand");
  natOn("a failed NAT gateway's", false);
  // Created available before the linger is set; deleting it under linger 30 leaves it deleting, so
  // its address is still refused.
  const std::string deleting = natOn("a deleting NAT gateway's", true);
  moto.setNatLinger(30);
  ec2->call("DeleteNatGateway", {{"NatGatewayId", deleting}});
  // Created with linger 30, so still pending.
  natOn("a pending NAT gateway's", true);
  const Json held = ec2->call("AllocateAddress", {{"Domain", "vpc"}});
  ASSERT_TRUE(moto.holdAddress(held["PublicIp"], vpc, "10.2.50.0/26", "green"));
  rows.push_back({"a network interface's", {{"AllocationId", held["AllocationId"]}}, true});
  const Json freed = ec2->call("AllocateAddress", {{"Domain", "vpc"}});
  ASSERT_TRUE(moto.holdAddress(freed["PublicIp"], vpc, "10.2.50.0/26", "blue"));
  // Held and then let go of, so the release must succeed.
  moto.releaseAddress(freed["PublicIp"]);  // disassociated, its interface deleted
  rows.push_back({"an address its interface let go of", {{"AllocationId", freed["AllocationId"]}}, false});

  for (const Held& r : rows) {
    try {
      ec2->call("ReleaseAddress", r.release);
      EXPECT_FALSE(r.refused) << r.what << " was released";
    } catch (const aws::AwsError& e) {
      EXPECT_TRUE(r.refused) << r.what << ": " << e.what();
      EXPECT_EQ(e.code(), "InvalidIPAddress.InUse") << r.what;
      EXPECT_EQ(e.httpStatus(), 400) << r.what;
      EXPECT_THAT(e.message(), ::testing::MatchesRegex("Address [0-9.]+ is in use\\.")) << r.what;
    }
    const Json left = ec2->call("DescribeAddresses")["Addresses"];
    // Each release carries exactly one member, AllocationId or PublicIp. The address is looked up
    // by that same member to see whether it survived.
    const std::string key = r.release.begin().key();
    const bool kept = std::any_of(left.begin(), left.end(), [&](const Json& a) { return a[key] == r.release[key]; });
    // A refused release must leave the address listed, and a successful one must remove it.
    EXPECT_EQ(kept, r.refused) << r.what;
  }
}

// A set quota is what the account reports and what AllocateAddress holds to,
// per account and region, as AWS does; a reset brings moto's own back.
TEST_F(MotoPeerTest, ElasticIpQuotaIsAnsweredAndHeldToUntilReset) {
  // Returns the reported vpc-max-elastic-ips value for one region, or a null Json when the
  // attribute is absent.
  auto quota = [](const std::string& region) {
    Json reply = motoClient("ec2", region)->call("DescribeAccountAttributes",
                                                 {{"AttributeNames", {"vpc-max-elastic-ips"}}});
    for (const auto& a : reply["AccountAttributes"])
      if (a["AttributeName"] == "vpc-max-elastic-ips") return a["AttributeValues"][0]["AttributeValue"];
    return Json();
  };
  auto allocate = [](const std::string& region) {
    return motoClient("ec2", region)->call("AllocateAddress", {{"Domain", "vpc"}})["AllocationId"].get<std::string>();
  };
  auto refusal = [&](const std::string& region) {
    try {
      allocate(region);
    } catch (const aws::AwsError& e) {
      return e.code();
    }
    return std::string("allocated");
  };
  auto& moto = MotoServer::instance();
  // With nothing set, the quota reports "5".
  EXPECT_EQ(quota("us-east-1"), "5");
  moto.setEipQuota(2);
  EXPECT_EQ(quota("us-east-1"), "2");
  const std::string first = allocate("us-east-1");
  allocate("us-east-1");
  // Two addresses were allocated under a quota of 2, so the third is refused.
  EXPECT_EQ(refusal("us-east-1"), "AddressLimitExceeded");
  // The quota counts per region: eu-west-1 has none of the two allocations.
  EXPECT_EQ(refusal("eu-west-1"), "allocated");  // another region has its own room
  // Releasing one address makes room for exactly one more.
  motoClient("ec2")->call("ReleaseAddress", {{"AllocationId", first}});
  EXPECT_EQ(refusal("us-east-1"), "allocated");

  moto.reset();
  EXPECT_EQ(quota("us-east-1"), "5");
  // After the reset the quota reports 5 again, and six allocations in a row all succeed.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(refusal("us-east-1"), "allocated") << i;
}

// Only writes count; the k-th is refused with an error no SDK retries, or
// carried out with its reply held until released.
TEST_F(MotoPeerTest, InterruptionCountsWritesAndRefusesOrHoldsTheKth) {
  // interruptAt counts only writes. CreateVpc is write 1; DescribeVpcs is a read and is not
  // counted, so CreateBucket is write 2 and the one refused.
  auto ec2 = motoClient("ec2");
  auto s3 = motoClient("s3");
  auto& moto = MotoServer::instance();
  moto.interruptAt(2, "refuse");
  ec2->call("CreateVpc", {{"CidrBlock", "10.0.0.0/16"}});
  ec2->call("DescribeVpcs", Json::object());
  try {
    s3->call("CreateBucket", {{"Bucket", "held-bucket"}});
    ADD_FAILURE() << "the second write was not refused";
  } catch (const aws::AwsError& e) {
    EXPECT_EQ(e.code(), "InterruptedByTest");
  }
  // Only the second write is refused; the same call made again as write 3 goes through.
  s3->call("CreateBucket", {{"Bucket", "held-bucket"}});
  s3->call("ListObjectsV2", {{"Bucket", "held-bucket"}});
  // The change record lists the refused write too. The log holds two CreateBucket requests, so the
  // client did not retry the refused one.
  EXPECT_EQ(moto.changes()["operations"], Json::array({"CreateVpc", "CreateBucket", "CreateBucket"}));
  EXPECT_EQ(moto.requests("CreateBucket").size(), 2u);  // the refused one was not retried

  // The next write is carried out but its reply is held; the call blocks in its own thread until
  // the interruption is released.
  moto.interruptAt(1, "hang");
  // Once released the connection drops and the client may retry; only the
  // held request matters here.
  std::thread held([&] {
    try {
      ec2->call("CreateVpc", {{"CidrBlock", "10.1.0.0/16"}});
    } catch (const std::exception&) {
    }
  });
  // Polls for the held state, for at most 500 × 10 ms, about five seconds.
  for (int i = 0; i < 500 && !moto.changes()["hanging"].get<bool>(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(moto.changes()["hanging"].get<bool>());
  // Carried out although its reply never came.
  EXPECT_EQ(ec2->call("DescribeVpcs", {{"Filters", {{{"Name", "cidr"}, {"Values", {"10.1.0.0/16"}}}}}})["Vpcs"].size(),
            1u);
  moto.releaseInterruption();
  held.join();
}

// A bucket whose default encryption changes midway: the objects written
// before the switch keep their MD5 ETags, the ones written after it get
// ETags that are no MD5 (a new one at each write, even of the same bytes),
// and the listing, the write's reply and If-Match all agree on them.
TEST_F(MotoPeerTest, OnlyObjectsWrittenAfterTheSwitchGetEtagsThatAreNoMd5s) {
  // Writes "x" under three keys around setMd5Etags(false). The object written before the switch
  // keeps its MD5 ETag, and each write after the switch gets a new ETag, even of the same bytes.
  // Listings, write replies and If-Match agree on those ETags.
  auto s3 = motoClient("s3");
  auto& moto = MotoServer::instance();
  s3->call("CreateBucket", {{"Bucket", "kms-bucket"}});
  // The quoted MD5 ETag that a write of "x" gets while MD5 ETags are on.
  const std::string md5 = "\"9dd4e461268c8034f5c8564e155c67a6\"";  // of "x"
  auto put = [&](const std::string& key) {
    return s3->call("PutObject", {{"Bucket", "kms-bucket"}, {"Key", key}, {"Body", "x"}})["ETag"].get<std::string>();
  };
  auto listed = [&] {
    std::map<std::string, std::string> etags;
    for (const auto& o : s3->paginate("ListObjectsV2", {{"Bucket", "kms-bucket"}}, "Contents"))
      etags[o["Key"]] = o["ETag"];
    return etags;
  };
  EXPECT_EQ(put("before"), md5);
  moto.setMd5Etags(false);
  const std::string first = put("after"), second = put("again");
  EXPECT_NE(first, md5);
  EXPECT_NE(second, md5);
  EXPECT_NE(first, second);
  // The listing shows the same ETags the writes returned, by key.
  EXPECT_EQ(listed(), (std::map<std::string, std::string>{{"after", first}, {"again", second}, {"before", md5}}));
  const std::string rewritten = put("again");
  EXPECT_NE(rewritten, second);
  // second became stale when "again" was rewritten, so If-Match with it is refused.
  EXPECT_THROW(s3->call("PutObject", {{"Bucket", "kms-bucket"}, {"Key", "again"}, {"Body", "x"}, {"IfMatch", second}}),
               aws::AwsError);
  // The MD5 ETag still matches "before", so this conditional write goes through. Written after the
  // switch, it gets a non-MD5 ETag.
  s3->call("PutObject", {{"Bucket", "kms-bucket"}, {"Key", "before"}, {"Body", "x"}, {"IfMatch", md5}});
  EXPECT_NE(listed()["before"], md5) << "rewritten after the switch";
  moto.setMd5Etags(true);
  // With MD5 ETags back on, the same bytes give the MD5 ETag again.
  EXPECT_EQ(put("again"), md5);
}

TEST_F(MotoPeerTest, PagedListingsHonourMaxResultsAndTheirOwnTokens) {
  auto& moto = MotoServer::instance();
  auto ec2 = motoClient("ec2");
  ScopedEnv oneAttempt("AWS_MAX_ATTEMPTS", "1");
  const std::string vpc = ec2->call("CreateVpc", {{"CidrBlock", "10.8.0.0/16"}})["Vpc"]["VpcId"];
  std::vector<std::string> created;
  for (int i = 0; i < 7; ++i)
    created.push_back(ec2->call(
        "CreateSubnet", {{"VpcId", vpc}, {"CidrBlock", "10.8." + std::to_string(i) + ".0/24"}})["Subnet"]["SubnetId"]);
  const Json byVpc = {{"Filters", Json::array({{{"Name", "vpc-id"}, {"Values", {vpc}}}})}};
  std::vector<std::string> nats;
  for (int i = 0; i < 2; ++i) {
    const Json alloc = ec2->call("AllocateAddress", {{"Domain", "vpc"}})["AllocationId"];
    nats.push_back(ec2->call("CreateNatGateway",
                             {{"SubnetId", created[i]}, {"AllocationId", alloc}})["NatGateway"]["NatGatewayId"]);
  }

  // By default every listing answers one item a page, with or without
  // MaxResults, whatever it lists; every page is there to be read.
  struct Listing {
    const char* operation;
    const char* key;
    const char* idMember;
    Json params;
    std::vector<std::string> ids;
  };
  // DescribeNatGateways takes its filters under "Filter", not "Filters", and gets MaxResults 5.
  // Under the default one-item pages its first page must still hold one gateway.
  for (const Listing& l : {Listing{"DescribeSubnets", "Subnets", "SubnetId", byVpc, created},
                           Listing{"DescribeNatGateways", "NatGateways", "NatGatewayId",
                                   Json{{"Filter", byVpc["Filters"]}, {"MaxResults", 5}}, nats}}) {
    SCOPED_TRACE(l.operation);
    const size_t before = moto.requests(l.operation).size();
    const Json page = ec2->call(l.operation, l.params);
    EXPECT_EQ(page[l.key].size(), 1u);
    EXPECT_TRUE(page.contains("NextToken"));
    std::vector<std::string> seen, want = l.ids;
    for (const auto& item : ec2->paginate(l.operation, l.params, l.key)) seen.push_back(item[l.idMember]);
    std::sort(seen.begin(), seen.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(seen, want);
    // One direct call plus one request per item. Subnets give 1 + 7 = 8 and NAT gateways 1 + 2 =
    // 3, so the last page carries no NextToken and no empty trailing page is fetched.
    EXPECT_EQ(moto.requests(l.operation).size() - before, 1u + want.size());
  }

  // A test that needs large pages says so: MaxResults alone then rules.
  moto.setPageSize("*", 0);
  Json first = byVpc;
  first["MaxResults"] = 5;
  Json page = ec2->call("DescribeSubnets", first);
  ASSERT_EQ(page["Subnets"].size(), 5u);
  ASSERT_TRUE(page.contains("NextToken"));
  Json second = first;
  second["NextToken"] = page["NextToken"];
  Json rest = ec2->call("DescribeSubnets", second);
  EXPECT_EQ(rest["Subnets"].size(), 2u);
  EXPECT_FALSE(rest.contains("NextToken"));

  // A shorter page than asked, and pages without MaxResults, as AWS may give.
  moto.setPageSize("DescribeSubnets", 3);
  std::vector<std::string> seen;
  for (const auto& s : ec2->paginate("DescribeSubnets", byVpc, "Subnets")) seen.push_back(s["SubnetId"]);
  std::sort(seen.begin(), seen.end());
  std::sort(created.begin(), created.end());
  EXPECT_EQ(seen, created);
  // Counted since SetUp's reset: 8 from the first loop, 2 from the MaxResults pages, 3 from the
  // pages of three.
  EXPECT_EQ(moto.requests("DescribeSubnets").size(), 2u + 3u + 8u);

  struct Bad {
    const char* operation;
    Json params;
    const char* code;
  };
  // Carries a token from the vpc-filtered MaxResults-5 query into a query with another filter,
  // which is refused. The second case is a token the peer never issued.
  Json otherVpc = {{"Filters", Json::array({{{"Name", "vpc-id"}, {"Values", {"vpc-0other"}}}})},
                   {"NextToken", page["NextToken"]}};
  for (const Bad& b : {Bad{"DescribeSubnets", otherVpc, "InvalidPaginationToken"},
                       Bad{"DescribeVpcEndpoints", {{"NextToken", "bm90LWEtdG9rZW4="}}, "InvalidPaginationToken"}}) {
    SCOPED_TRACE(b.params.dump());
    try {
      ec2->call(b.operation, b.params);
      ADD_FAILURE() << "no error";
    } catch (const aws::AwsError& e) {
      EXPECT_EQ(e.code(), b.code);
    }
  }
  moto.reset();
  EXPECT_THROW(moto.setPageSize("DescribeAddresses", 2), std::runtime_error);
  // The reset brings back one-item pages (the default VPC has a subnet per zone).
  EXPECT_EQ(ec2->call("DescribeSubnets", {{"MaxResults", 100}})["Subnets"].size(), 1u);
}

// A snapshot gives back what the peer held when it was taken, as often as
// asked: resources with their ids, routes, NAT gateway states, S3 objects,
// and what the test set the peer (page sizes, Elastic IP quota); the faults
// and the request log are cleared as by a reset. Creations after a restore
// take new ids.
TEST_F(MotoPeerTest, ASnapshotGivesTheWholeStateBack) {
  // Builds a scene: a VPC with three subnets, a NAT gateway routed from a table, a bucket with one
  // object, a page size of 2 and an Elastic IP quota of 3. seen() reads all of it, so before and
  // after a restore compare as one JSON value.
  auto& moto = MotoServer::instance();
  auto ec2 = motoClient("ec2");
  auto s3 = motoClient("s3");
  const std::string vpc = ec2->call("CreateVpc", {{"CidrBlock", "10.4.0.0/16"}})["Vpc"]["VpcId"];
  std::vector<std::string> subnets;
  for (int i = 0; i < 3; ++i)
    subnets.push_back(ec2->call("CreateSubnet", {{"VpcId", vpc}, {"CidrBlock", "10.4." + std::to_string(i) + ".0/24"}})
                          ["Subnet"]["SubnetId"]);
  const std::string alloc = ec2->call("AllocateAddress", {{"Domain", "vpc"}})["AllocationId"];
  const std::string nat =
      ec2->call("CreateNatGateway", {{"SubnetId", subnets[0]}, {"AllocationId", alloc}})["NatGateway"]["NatGatewayId"];
  const std::string table = ec2->call("CreateRouteTable", {{"VpcId", vpc}})["RouteTable"]["RouteTableId"];
  ec2->call("CreateRoute", {{"RouteTableId", table}, {"DestinationCidrBlock", "0.0.0.0/0"}, {"NatGatewayId", nat}});
  s3->call("CreateBucket", {{"Bucket", "snapshot-bucket"}});
  s3->call("PutObject", {{"Bucket", "snapshot-bucket"}, {"Key", "kept"}, {"Body", "as it was"}});
  moto.setPageSize("DescribeSubnets", 2);
  moto.setEipQuota(3);
  const Json byVpc = {{"Filters", Json::array({{{"Name", "vpc-id"}, {"Values", {vpc}}}})}};
  auto seen = [&] {
    Json routes = Json::array();
    // The VPC's own route has no NatGatewayId, so the line falls back to GatewayId and it is
    // compared too.
    for (const Json read = ec2->call("DescribeRouteTables", {{"RouteTableIds", {table}}});
         const auto& r : read["RouteTables"][0]["Routes"])
      routes.push_back(r.value("DestinationCidrBlock", "") + " " + r.value("NatGatewayId", r.value("GatewayId", "")));
    Json keys = Json::array();
    for (const auto& o : s3->paginate("ListObjectsV2", {{"Bucket", "snapshot-bucket"}}, "Contents"))
      keys.push_back(o["Key"]);
    // "page" is the first DescribeSubnets page, so the page size is part of the state compared.
    return Json{
        {"nat", ec2->call("DescribeNatGateways", {{"NatGatewayIds", {nat}}})["NatGateways"][0]["State"]},
        {"routes", routes},
        {"keys", keys},
        {"kept", s3->getObject("snapshot-bucket", "kept")["Body"]},
        {"page", ec2->call("DescribeSubnets", byVpc)["Subnets"].size()},
        {"vpcs", ec2->paginate("DescribeVpcs", Json::object(), "Vpcs").size()},
        {"quota", ec2->call("DescribeAccountAttributes", {{"AttributeNames", {"vpc-max-elastic-ips"}}})
                      ["AccountAttributes"][0]["AttributeValues"][0]["AttributeValue"]}};
  };
  const Json before = seen();
  ASSERT_EQ(before["nat"], "available");
  ASSERT_EQ(before["page"], 2);
  moto.snapshot("scene");

  // Two rounds prove a snapshot can be restored again and again. Each round changes every item
  // seen() reads, restores, checks that new creations take new ids, and restores once more for the
  // next round.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ec2->call("DeleteRoute", {{"RouteTableId", table}, {"DestinationCidrBlock", "0.0.0.0/0"}});
    ec2->call("DeleteNatGateway", {{"NatGatewayId", nat}});
    s3->call("PutObject", {{"Bucket", "snapshot-bucket"}, {"Key", "kept"}, {"Body", "changed"}});
    s3->call("PutObject", {{"Bucket", "snapshot-bucket"}, {"Key", "later"}, {"Body", "x"}});
    const std::string later = ec2->call("CreateVpc", {{"CidrBlock", "10.5.0.0/16"}})["Vpc"]["VpcId"];
    moto.setPageSize("DescribeSubnets", 0);
    moto.setEipQuota(7);
    // Guards the restore check: every change must show in seen(), or the equality after the
    // restore would prove nothing.
    ASSERT_NE(seen(), before);
    // seen() lists VPCs with DescribeVpcs after the restore, so a fault that survived it would
    // make the check below fail.
    moto.injectFault("DescribeVpcs", "http500", 5);

    moto.restore("scene");
    // The restore clears the request log as a reset does, including the requests made while
    // setting up the scene.
    EXPECT_EQ(moto.requests().size(), 0u);
    EXPECT_EQ(seen(), before);
    const std::string again = ec2->call("CreateVpc", {{"CidrBlock", "10.6.0.0/16"}})["Vpc"]["VpcId"];
    // The snapshot's ids are not handed out again, although the creations made after it were
    // undone.
    EXPECT_NE(again, vpc);
    const std::string table2 = ec2->call("CreateRouteTable", {{"VpcId", vpc}})["RouteTable"]["RouteTableId"];
    EXPECT_NE(table2, table);
    moto.restore("scene");
  }
  // An unknown snapshot name is refused on the test's side.
  EXPECT_THROW(moto.restore("no such snapshot"), std::runtime_error);
}

// The test process's own reads (checkerClient) get whole pages; every other
// caller keeps the peer's one-item pages.
TEST_F(MotoPeerTest, TheCheckersReadsGetWholePages) {
  // Three subnets in one VPC. The ordinary client sees one-item pages, while checkerClient gets
  // all three at once with no NextToken.
  auto ec2 = motoClient("ec2");
  const std::string vpc = ec2->call("CreateVpc", {{"CidrBlock", "10.7.0.0/16"}})["Vpc"]["VpcId"];
  for (int i = 0; i < 3; ++i)
    ec2->call("CreateSubnet", {{"VpcId", vpc}, {"CidrBlock", "10.7." + std::to_string(i) + ".0/24"}});
  const Json byVpc = {{"Filters", Json::array({{{"Name", "vpc-id"}, {"Values", {vpc}}}})}};
  EXPECT_EQ(ec2->call("DescribeSubnets", byVpc)["Subnets"].size(), 1u);
  const Json whole = checkerClient("ec2")->call("DescribeSubnets", byVpc);
  EXPECT_EQ(whole["Subnets"].size(), 3u);
  EXPECT_FALSE(whole.contains("NextToken"));
  // The checker's whole pages change nothing for other callers: the ordinary client still gets one
  // item afterwards.
  EXPECT_EQ(ec2->call("DescribeSubnets", byVpc)["Subnets"].size(), 1u);
}

// The peer writes moto's XML replies its own quicker way: text that XML
// must escape, and empty values, reach the client as they were sent.
TEST_F(MotoPeerTest, RepliesCarryMarkupCharactersAndEmptyValues) {
  auto ec2 = motoClient("ec2");
  // Holds every character XML escapes, a CDATA end marker, and a text that already looks like an
  // escaped entity. That last part must come back as typed, not unescaped once more.
  const std::string awkward = "a<b> & \"c\" 'd' ]]> &amp;";
  const Json tags = Json::array({{{"Key", "Name"}, {"Value", awkward}}, {{"Key", "empty"}, {"Value", ""}}});
  const std::string vpc = ec2->call("CreateVpc", {{"CidrBlock", "10.4.0.0/16"}})["Vpc"]["VpcId"];
  ec2->call("CreateTags", {{"Resources", {vpc}}, {"Tags", tags}});
  std::map<std::string, std::string> seen;
  const Json reply = ec2->call("DescribeVpcs", {{"VpcIds", {vpc}}});
  for (const auto& tag : reply["Vpcs"][0]["Tags"])
    seen[tag["Key"].get<std::string>()] = tag.value("Value", "<missing>");
  EXPECT_EQ(seen, (std::map<std::string, std::string>{{"Name", awkward}, {"empty", ""}})) << reply.dump();
}

}  // namespace
}  // namespace trelmark::testing
