// NAT-gateway layer against moto: look-ups, creation and deletion with the
// waiters, backup files, re-creation on the same EIP, the delete command's
// memento restored from its stored form, and the dry-run matrix.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <regex>

#include "lib/cloud_login.h"
#include "lib/exitgate.h"
#include "lib/what_stands.h"
#include "package/Globals.h"
#include "package/files.h"
#include "package/json_text.h"
#include "support/moto.h"
#include "support/test_support.h"
#include "support/open_gate.h"

namespace trelmark {

// The requests themselves are tested here; the gates in front of them elsewhere.
const ::testing::Environment* const kOpenGate = ::testing::AddGlobalTestEnvironment(new testing::OpenGate);
// An undoer whose callback ignores its argument, handed to create_nat_gateway in the tests below.
const kept_addresses::Undoer kUndoer{"revert", "the run", "run the revert again", [](const std::string&) {}};
namespace {

using testing::LogCapture;
using testing::MotoServer;
using testing::TempDir;

// The account id written into the published client holder's vpc config.
constexpr const char* kAccount = "123456789012";

// An Elastic IP as AllocateAddress returns it: its allocation id and its public address.
struct Eip {
  std::string allocation;
  std::string ip;
};

class ExitgateMotoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::resetProcessState();
    // Resetting moto keeps gateways and addresses made by earlier tests out of this test's
    // listings and request counts.
    MotoServer::instance().reset();
    ec2 = testing::motoClient("ec2");
    vpc = ec2->call("CreateVpc", Json{{"CidrBlock", "10.0.0.0/16"}})["Vpc"]["VpcId"];
    s1 = makeSubnet(vpc, "10.0.1.0/24", "us-east-1a");
    s2 = makeSubnet(vpc, "10.0.2.0/24", "us-east-1b");
  }
  void TearDown() override { testing::resetProcessState(); }

  std::string makeSubnet(const std::string& v, const std::string& cidr, const std::string& az) {
    return ec2->call("CreateSubnet",
                     Json{{"VpcId", v}, {"CidrBlock", cidr}, {"AvailabilityZone", az}})["Subnet"]["SubnetId"];
  }
  Eip allocate() {
    Json r = ec2->call("AllocateAddress", Json{{"Domain", "vpc"}});
    return {r["AllocationId"], r["PublicIp"]};
  }
  // TagSpecifications is only added when tags are given, so an untagged creation sends no such
  // parameter.
  std::string natGateway(const std::string& subnet, const Eip& eip, Json tags = Json::array()) {
    Json params = {{"SubnetId", subnet}, {"AllocationId", eip.allocation}};
    if (!tags.empty())
      params["TagSpecifications"] = Json::array({Json{{"ResourceType", "natgateway"}, {"Tags", tags}}});
    return ec2->call("CreateNatGateway", params)["NatGateway"]["NatGatewayId"];
  }
  Json describe(const std::string& id) {
    return ec2->call("DescribeNatGateways", Json{{"NatGatewayIds", {id}}})["NatGateways"][0];
  }
  // Available gateways of the VPC, by id.
  std::vector<std::string> available() {
    // The same vpc-id and state filters the lookups use, so deleted gateways and other VPCs'
    // gateways are left out.
    const Json filters =
        Json::array({Json{{"Name", "vpc-id"}, {"Values", {vpc}}}, Json{{"Name", "state"}, {"Values", {"available"}}}});
    std::vector<std::string> out;
    // The listing is paginated so every page is read, not just the first.
    for (const auto& g : ec2->paginate("DescribeNatGateways", Json{{"Filter", filters}}, "NatGateways"))
      out.push_back(g["NatGatewayId"]);
    return out;
  }
  static std::vector<std::string> ids(const Json& gateways) {
    std::vector<std::string> out;
    for (const auto& g : gateways) out.push_back(g["NatGatewayId"]);
    return out;
  }
  // AWS frees a NAT gateway's EIP when the gateway is deleted; moto keeps it
  // associated, so the tests release it the way AWS would before a
  // re-creation on the same allocation. (DisassociateAddress is not among the
  // operations the program's AWS layer knows, so it goes out as a plain query.)
  void releaseAssociation(const Eip& eip) {
    Json a = ec2->call("DescribeAddresses", Json{{"AllocationIds", {eip.allocation}}})["Addresses"][0];
    // An address with no association has nothing to release.
    if (!a.contains("AssociationId")) return;
    std::string body =
        "Action=DisassociateAddress&Version=2016-11-15&AssociationId=" + a["AssociationId"].get<std::string>();
    CURL* curl = curl_easy_init();
    // A fixed Authorization header with the testing credential and no real signature; the request
    // goes straight to the moto endpoint.
    curl_slist* headers =
        curl_slist_append(nullptr,
                          "Authorization: AWS4-HMAC-SHA256 Credential=testing/20240101/us-east-1/ec2/aws4_request, "
                          "SignedHeaders=host, Signature=0");
    headers = curl_slist_append(headers, "Content-Type: application/x-www-form-urlencoded");
    std::string url = MotoServer::instance().endpoint() + "/";
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    // The callback discards the reply body and reports every byte as consumed, so curl does not
    // abort the transfer. The unary plus turns the capture-less lambda into the plain function
    // pointer curl needs.
    curl_easy_setopt(
        curl, CURLOPT_WRITEFUNCTION, +[](char*, size_t n, size_t m, void*) { return n * m; });
    long status = 0;
    CURLcode rc = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    // Headers and handle are freed before the asserts, because a failing ASSERT returns from the
    // function and would skip the cleanup.
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    ASSERT_EQ(rc, CURLE_OK);
    ASSERT_EQ(status, 200);
  }
  // The number of requests moto has recorded for the operation since the last reset.
  size_t sent(const std::string& operation) { return MotoServer::instance().requests(operation).size(); }
  // A record in the history-record shape that ExitGateCmd::delete_ takes.
  static Json record(const std::string& id, const std::string& subnet, const Json& eip, const std::string& az) {
    return Json{{"nat_gw_id", id}, {"subnet_id", subnet}, {"eip", eip}, {"az", az}};
  }
  // The client holder a revert publishes, made the way the program makes it.
  void publishClientHolder(const std::string& backupFolder) {
    // backup_folder is the test's own directory, so a restore driven by this holder reads the
    // backups that directory holds.
    Json config = {
        {"id", "delete_exitgates_release_eips"},
        {"aws_account_name", nullptr},
        {"workflow_account", nullptr},
        {"vpc", {{"aws_account_id", kAccount}, {"role_name", "migration"}, {"region", "us-east-1"}, {"vpc_id", vpc}}},
        {"controller", Json::object()},
        {"backup", {{"backup_folder", backupFolder}, {"exitgate_backup_dir", "bk"}, {"s3_bucket", "b"}}},
        {"test", Json::object()}};
    // Put in Globals, because a memento rebuilt from its stored form is given no client of its
    // own.
    Globals::aws_client_manager = std::make_shared<AwsClientManager>(config);
  }

  aws::AwsClientPtr ec2;
  std::string vpc, s1, s2;
};

// Expected result: a, b and c only. One extra gateway is deleted, one sits in another VPC, and
// both must be filtered out.
TEST_F(ExitgateMotoTest, LookupsFindAvailableGatewaysBySubnetAndEipGroupedBySubnet) {
  Eip ea = allocate(), eb = allocate(), ec = allocate(), ed = allocate(), ee = allocate();
  std::string a = natGateway(s1, ea, Json::array({Json{{"Key", "Team"}, {"Value", "net"}}}));
  std::string b = natGateway(s2, eb);
  std::string c = natGateway(s1, ec);
  std::string gone = natGateway(s1, ee);
  // Deleted right away, so the state filter has to exclude it.
  ec2->call("DeleteNatGateway", Json{{"NatGatewayId", gone}});
  std::string otherVpc = ec2->call("CreateVpc", Json{{"CidrBlock", "10.1.0.0/16"}})["Vpc"]["VpcId"];
  natGateway(makeSubnet(otherVpc, "10.1.1.0/24", "us-east-1a"), ed);

  Json all = get_existing_exitgates(ec2, nullptr, vpc);
  EXPECT_EQ(ids(all), (std::vector<std::string>{a, b, c}));
  EXPECT_EQ(ids(get_exitgate_by_subnet(ec2, s1, vpc)), (std::vector<std::string>{a, c}));
  // With c's address only c matches, although a shares its subnet.
  EXPECT_EQ(ids(get_exitgate_by_subnet(ec2, s1, vpc, ec.ip)), std::vector<std::string>{c});
  {
    LogCapture log;
    // ea's gateway is in s1, not s2, so the lookup in s2 is empty and logs the not-found line.
    EXPECT_TRUE(get_exitgate_by_subnet(ec2, s2, vpc, ea.ip).empty());
    EXPECT_EQ(log.messages(),
              std::vector<std::string>{"  NAT gateway not found in " + vpc + "/" + s2 + " with " + ea.ip});
  }
  // The tag selector is sent as an EC2 filter (moto itself does not apply tag
  // filters to NAT gateways; the request shape is checked with the fake).
  EXPECT_NO_THROW(get_existing_exitgates(ec2, Json{{"key", "Team"}, {"value", "net"}}, vpc));

  // One listing for all subnets: with full pages, one request.
  MotoServer::instance().setPageSize("DescribeSubnets", 0);
  // Baseline count before the extraction, since the seeding already listed subnets.
  size_t subnetRequests = sent("DescribeSubnets");
  auto infos = extract_exitgate_infos(ec2, all);
  // Exactly one more request: all three gateways' subnets are described in a single listing.
  EXPECT_EQ(sent("DescribeSubnets"), subnetRequests + 1);
  ASSERT_EQ(infos.size(), 3u);
  // Grouped by subnet in first-appearance order: s1's a and c come before s2's b.
  EXPECT_EQ(infos[0].nat_gw_id, a);
  EXPECT_EQ(infos[1].nat_gw_id, c);
  EXPECT_EQ(infos[2].nat_gw_id, b);
  EXPECT_EQ(infos[1].subnet_cidr, "10.0.1.0/24");
  EXPECT_EQ(infos[1].az, "us-east-1a");
  EXPECT_EQ(infos[2].subnet_cidr, "10.0.2.0/24");
  EXPECT_EQ(infos[2].az, "us-east-1b");
  EXPECT_EQ(infos[1].toHistoryRecord()["eip"], ec.ip);

  // One record per subnet: in s1 the later gateway c replaces a, then s2's b.
  auto perSubnet = get_exitgate_infos(ec2, vpc);
  ASSERT_EQ(perSubnet.size(), 2u);
  EXPECT_EQ(perSubnet[0].nat_gw_id, c);
  EXPECT_EQ(perSubnet[1].nat_gw_id, b);
}

// The record names the deleted id. Matching by subnet and EIP leads to the gateway re-created on
// the same address, and its id and addresses are written back.
TEST_F(ExitgateMotoTest, RefreshFollowsAGatewayReCreatedOnTheSameEip) {
  Eip e = allocate();
  std::string old = natGateway(s1, e);
  ec2->call("DeleteNatGateway", Json{{"NatGatewayId", old}});
  // moto keeps the association after a deletion, so it is released here, letting the re-creation
  // reuse the allocation.
  releaseAssociation(e);
  std::string now = natGateway(s1, e);
  Json records = Json::array({Json{{"nat_gw_id", old}, {"subnet_id", s1}, {"eip", e.ip}}});
  refreshRecords(ec2, vpc, records, MatchBy::SubnetAndEip, Refresh::IdAndAddresses, IfMissing::Fail);
  EXPECT_EQ(records[0]["nat_gw_id"], now);
  EXPECT_EQ(records[0]["eip"], e.ip);
  // With IdAndAddresses the refresh also writes private_ip, taken from the new gateway's first
  // address.
  EXPECT_EQ(records[0]["private_ip"], describe(now)["NatGatewayAddresses"][0]["PrivateIp"]);
}

TEST_F(ExitgateMotoTest, CreateWaitsUntilAvailableAndAWaitOnADeletedGatewayFails) {
  Eip e = allocate();
  // The second tag has a reserved aws: key. The created gateway is expected to carry only the Name
  // tag.
  Json tags = Json::array({Json{{"Key", "Name"}, {"Value", "egress"}}, Json{{"Key", "aws:createdBy"}, {"Value", "x"}}});
  Json created = exitgate::create_nat_gateway(ec2, vpc, "nat-old", s1, e.allocation, tags, {}, kUndoer);
  std::string id = created["NatGatewayId"];
  Json now = describe(id);
  EXPECT_EQ(now["State"], "available");
  EXPECT_EQ(now["NatGatewayAddresses"][0]["PublicIp"], e.ip);
  EXPECT_EQ(now["Tags"], Json::array({Json{{"Key", "Name"}, {"Value", "egress"}}}));

  // After the deletion call the gateway must already read as deleted.
  delete_nat_gateway(ec2, vpc, id, e.ip);
  EXPECT_EQ(describe(id)["State"], "deleted");

  LogCapture log;
  // Waiting for availability on a deleted gateway is expected to throw AwsError, not hang or
  // return.
  EXPECT_THROW(wait_for_nat_gateway_availability(ec2, {id}), aws::AwsError);
  // The wait's own start and stop lines, then the one error.
  ASSERT_EQ(log.records().size(), 3u);
  EXPECT_EQ(log.records()[0].message, "  waiting for " + id + " to be available");
  // The third record is the error, logged at ERROR level.
  EXPECT_EQ(log.records()[2].level, logging::ERROR);
}

// After execute and undo no available gateway is left. The undo brings nothing back and logs
// nothing of its own.
TEST_F(ExitgateMotoTest, CleanupDeletesTheVpcsAvailableGatewaysOneByOne) {
  std::string a = natGateway(s1, allocate());
  std::string b = natGateway(s2, allocate());
  LogCapture log;
  CleanupExitGateCmd cmd(ec2, nullptr, vpc, "eu-west-1");
  cmd.execute();
  cmd.undo();
  EXPECT_TRUE(available().empty());
  std::vector<std::string> deletions;
  // Deletion lines begin with "- "; the wait lines are indented and so left out here.
  for (const auto& m : log.messages())
    if (m.rfind("- ", 0) == 0) deletions.push_back(m);
  EXPECT_EQ(deletions, (std::vector<std::string>{"- Delete NAT gateway " + a, "- Delete NAT gateway " + b}));
  EXPECT_EQ(log.messages().size(), 6u);  // each deletion with its wait's start and end
}

// The backup is written once. A later backup of the changed gateway leaves the file byte for byte
// as it was.
TEST_F(ExitgateMotoTest, BackupIsWrittenOnceAndKeptByteForByte) {
  TempDir tmp;
  std::string id = natGateway(s1, allocate(), Json::array({Json{{"Key", "Name"}, {"Value", "egress"}}}));
  std::string folder = tmp.path() + "/vpc/nat";
  exitgate::backup_exitgate(describe(id), folder);
  std::string first = readFile(folder + "/" + id + ".txt");
  EXPECT_EQ(Json::parse(first), describe(id));
  // The file must match dumpJson of the description exactly, not just parse to equal JSON.
  EXPECT_EQ(first, dumpJson(describe(id)));
  EXPECT_EQ(first.find('\n'), std::string::npos);
  std::smatch m;
  // CreateTime is pulled out to check its text form: date, a space, time, an optional six-digit
  // fraction and +00:00, for example "2024-03-01 10:20:30+00:00".
  ASSERT_TRUE(std::regex_search(first, m, std::regex(R"re("CreateTime": "([^"]*)")re")));
  EXPECT_TRUE(std::regex_match(m[1].str(), std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d{6})?\+00:00)"))) << m[1];

  // A tag is added so the second description differs. The file staying equal to the first shows an
  // existing backup is skipped.
  ec2->call("CreateTags", Json{{"Resources", {id}}, {"Tags", {Json{{"Key", "Later"}, {"Value", "x"}}}}});
  exitgate::backup_exitgate(describe(id), folder);
  EXPECT_EQ(readFile(folder + "/" + id + ".txt"), first);
}

// The gateway is backed up to the test directory itself, which is the folder restore_nat_gw reads.
TEST_F(ExitgateMotoTest, RestoreFindsTheGatewayOnTheBackedUpEipOrReCreatesIt) {
  TempDir tmp;
  Eip e = allocate();
  Json tags = Json::array({Json{{"Key", "Name"}, {"Value", "egress"}}, Json{{"Key", "aws:stack"}, {"Value", "s"}}});
  std::string id = natGateway(s2, e, tags);
  exitgate::backup_exitgate(describe(id), tmp.path());

  // Still there: found by its public IP, nothing created.
  EXPECT_EQ(restore_nat_gw(ec2, id, vpc, tmp.path())["NatGatewayId"], id);
  // Still one creation, the seeded one: the first restore made nothing.
  EXPECT_EQ(sent("CreateNatGateway"), 1u);

  ec2->call("DeleteNatGateway", Json{{"NatGatewayId", id}});
  // Release as AWS would after a deletion, so the re-creation can take the same allocation.
  releaseAssociation(e);
  Json created = restore_nat_gw(ec2, id, vpc, tmp.path());
  std::string fresh = created["NatGatewayId"];
  EXPECT_NE(fresh, id);
  Json now = describe(fresh);
  EXPECT_EQ(now["State"], "available");
  EXPECT_EQ(now["SubnetId"], s2);
  EXPECT_EQ(now["NatGatewayAddresses"][0]["AllocationId"], e.allocation);
  EXPECT_EQ(now["NatGatewayAddresses"][0]["PublicIp"], e.ip);
  // The reserved aws:stack tag is not carried onto the re-created gateway.
  EXPECT_EQ(now["Tags"], Json::array({Json{{"Key", "Name"}, {"Value", "egress"}}}));

  // A second restore finds the re-created gateway instead of making another.
  EXPECT_EQ(restore_nat_gw(ec2, id, vpc, tmp.path())["NatGatewayId"], fresh);
  // Exactly one available gateway: the repeated restore created no second one.
  EXPECT_EQ(available(), std::vector<std::string>{fresh});
}

// Runs for both command kinds. The loop calls SetUp itself, so each case starts on a fresh moto
// server and VPC.
TEST_F(ExitgateMotoTest, DeleteMementoRestoredFromItsStoredFormReCreatesTheGatewayOnItsEip) {
  struct Case {
    const char* name;
    bool v2;
  };
  for (const Case c : {Case{"ExitGateCmd", false}, Case{"ExitGateCmdV2", true}}) {
    // This resets moto, so the second case never sees the first case's gateways.
    SetUp();
    TempDir tmp;
    Eip e = allocate();
    std::string id = natGateway(s1, e);
    Json stored;
    std::string kind;
    {
      std::unique_ptr<ExitGateCmd> cmd = c.v2 ? std::make_unique<ExitGateCmdV2>(ec2, vpc, tmp.path(), "v2")
                                              : std::make_unique<ExitGateCmd>(ec2, vpc, tmp.path(), "v2");
      // "nat-stale" is not the real id. The memento is expected to name the gateway found by
      // subnet and EIP instead.
      MementoPtr m = cmd->delete_(record("nat-stale", s1, e.ip, "us-east-1a"));
      kind = m->kind();
      // Dumping and parsing mimics storage in a file; the command and memento go out of scope
      // right after.
      stored = Json::parse(dumpJson(m->toDict()));
    }
    EXPECT_EQ(stored["nat_gw_id"], id) << c.name;
    EXPECT_TRUE(pathExists(tmp.path() + "/nat/" + id + ".txt")) << c.name;
    EXPECT_EQ(describe(id)["State"], "deleted") << c.name;
    releaseAssociation(e);

    // A later process: nothing in memory but the stored memento.
    testing::resetProcessState();
    resetMementoKindsForTests();
    registerExitgateMementos();
    publishClientHolder(tmp.path());
    MementoPtr back = buildMemento(kind, stored);
    LogCapture log;
    back->restore();
    auto now = available();
    ASSERT_EQ(now.size(), 1u) << c.name;
    Json g = describe(now[0]);
    EXPECT_EQ(g["SubnetId"], s1) << c.name;
    EXPECT_EQ(g["NatGatewayAddresses"][0]["PublicIp"], e.ip) << c.name;
    // The restore's log is expected to name the command kind the memento came from.
    EXPECT_TRUE(log.contains(c.name)) << log.joined();

    back->restore();  // a repeated revert finds it
    EXPECT_EQ(available().size(), 1u) << c.name;
  }
}

// A memento naming an id with no backup file. Its restore throws, logs the missing backup and
// sends no creation.
TEST_F(ExitgateMotoTest, ARestoreWithoutItsBackupFailsAndKeepsTheMementoRecorded) {
  TempDir tmp;
  publishClientHolder(tmp.path());
  ExitGateDeleteMemento m("nat-0123456789abcdef0", vpc, tmp.path(), "v2");
  LogCapture log;
  EXPECT_THROW(m.restore(), std::runtime_error);
  EXPECT_TRUE(log.contains("  no backup found for nat-0123456789abcdef0"));
  EXPECT_EQ(sent("CreateNatGateway"), 0u);
}

TEST_F(ExitgateMotoTest, DryRunReadsButCreatesDeletesAndWritesNothing) {
  TempDir tmp;
  Eip e = allocate(), spare = allocate();
  std::string id = natGateway(s1, e);
  std::string other = natGateway(s2, allocate());
  Globals::dry_run = true;
  LogCapture log;

  ExitGateCmd cmd(ec2, vpc, tmp.path(), "v2");
  // In a dry run the deletion still returns a memento naming the found gateway and logs the backup
  // and delete lines. Nothing is written, as checked at the end.
  MementoPtr m = cmd.delete_(record(id, s1, e.ip, "us-east-1a"));
  EXPECT_EQ(m->toDict()["nat_gw_id"], id);
  EXPECT_TRUE(log.contains("- Backup NAT gateway information for " + id));
  EXPECT_TRUE(log.contains("- Delete NAT gateway " + id + " with " + e.ip));

  // A backup to another folder is skipped too; the folder must not exist afterwards.
  exitgate::backup_exitgate(describe(other), tmp.path() + "/elsewhere");
  // A dry-run creation returns null instead of a gateway.
  EXPECT_TRUE(exitgate::create_nat_gateway(ec2, vpc, "nat-old", s2, spare.allocation, Json::array(), {}, kUndoer).is_null());
  delete_nat_gateway(ec2, vpc, other, "x");
  delete_all_exitgates(ec2, nullptr, vpc);
  CleanupExitGateCmd(ec2, nullptr, vpc, "us-east-1").execute();

  publishClientHolder(tmp.path());
  EXPECT_NO_THROW(m->restore());  // no backup in a dry run: reported, nothing created
  EXPECT_TRUE(log.contains("  no backup found for " + id));

  // Both seeded gateways are still available after every dry-run deletion path.
  EXPECT_EQ(available(), (std::vector<std::string>{id, other}));
  EXPECT_EQ(sent("CreateNatGateway"), 2u);  // the two seeded ones
  EXPECT_EQ(sent("DeleteNatGateway"), 0u);
  // Reads still go out in a dry run; only changes are held back.
  EXPECT_GT(sent("DescribeNatGateways"), 0u);
  EXPECT_GT(sent("DescribeAddresses"), 0u);
  EXPECT_FALSE(pathExists(tmp.path() + "/nat"));
  EXPECT_FALSE(pathExists(tmp.path() + "/elsewhere"));
}

// The look's wait for NAT gateways still pending: only AWS's answer that one
// ended failed is an answer, and one that failed does not end the wait for
// another still pending. A wait that failed (throttled past the retries, or
// its polls run out while one is still pending) or a listing that failed is
// never an answer: LookFailed. A dry run waits for nothing and answers as the
// real look would once they are available.
TEST_F(ExitgateMotoTest, TheLookNeverReadsAFailedWaitAsAnAnswer) {
  using what_stands::Standing;
  // moto is one shared server. Lingers and the waiter delay are changed per case and set back at
  // the end of each case.
  auto& moto = MotoServer::instance();
  struct Case {
    std::string name;
    double lingerA, lingerB;  // seconds each stays pending
    const char* delay;        // between the waiter's polls
    std::function<void()> fault;
    bool aFails = false, dryRun = false, listingOnly = false;
    std::string thrown;  // in LookFailed's text; "" when the look answers
    std::vector<Standing> answer = {};
  };
  // Only the last two cases give an answer. The first three must throw LookFailed whose text
  // contains the given fragment.
  const std::vector<Case> cases = {
      {"the wait throttled", 5, 5, "0.1", [&] { moto.injectFault("DescribeNatGateways", "throttle", 3); }, false, false,
       false, "failed (WaiterError: Waiter NatGatewayAvailable failed: An error occurred (RequestLimitExceeded)"},
      {"the waiter's attempts run out", 5, 5, "0", [] {}, false, false, false,
       "failed (WaiterError: Waiter NatGatewayAvailable failed: Max attempts exceeded)"},
      {"the listing throttled", 5, 5, "0.1", [&] { moto.injectFault("DescribeNatGateways", "throttle", 3); }, false,
       false, true, "the listing of the NAT gateways of "},
      {"one failed, the other still pending", 1, 3, "0.1", [] {}, true, false, false, "",
       {Standing::Failed, Standing::Stands}},
      {"a dry run", 5, 5, "0.1", [] {}, false, true, false, "", {Standing::Stands, Standing::Stands}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The linger applies to gateways created after it is set, so a and b each stay pending for
    // their own time; it goes back to 0 afterwards.
    moto.setNatLinger(c.lingerA);
    // With aFails the next gateway created, which is a, ends failed instead of becoming available.
    if (c.aFails) moto.failNextNatGateway("Gateway.NotAttached", "no Internet gateway");
    const std::string a = natGateway(s1, allocate());
    moto.setNatLinger(c.lingerB);
    const std::string b = natGateway(s2, allocate());
    moto.setNatLinger(0);
    const std::vector<what_stands::NatWanted> wanted{{a, "", ""}, {b, "", ""}};
    const auto seen = what_stands::seeNats(what_stands::natListing(ec2, vpc), wanted);
    // Both must be pending before the wait, or the case would not test the wait at all.
    ASSERT_EQ(seen[0].state, Standing::Pending);
    ASSERT_EQ(seen[1].state, Standing::Pending);
    ::setenv("TRELMARK_AWS_WAITER_DELAY", c.delay, 1);
    Globals::dry_run = c.dryRun;
    // The injected error comes after the seeding listing, so only the look's own requests are
    // throttled.
    c.fault();
    try {
      // The listingOnly case goes through lookAt, whose own listing is the request that fails.
      const auto answer = c.listingOnly ? what_stands::lookAt(ec2, vpc, wanted)
                                        : what_stands::awaitPending(ec2, vpc, wanted, seen);
      // Getting here means nothing was thrown, which only the answering cases expect.
      EXPECT_EQ(c.thrown, "");
      ASSERT_EQ(answer.size(), 2u);
      EXPECT_EQ(answer[0].state, c.answer.at(0));
      EXPECT_EQ(answer[1].state, c.answer.at(1));
    } catch (const what_stands::LookFailed& e) {
      // Getting here means LookFailed was thrown: the case must expect it, and its text must
      // contain the expected fragment.
      EXPECT_NE(c.thrown, "") << e.what();
      EXPECT_NE(std::string(e.what()).find(c.thrown), std::string::npos) << e.what();
    }
    ::setenv("TRELMARK_AWS_WAITER_DELAY", "0", 1);
    Globals::dry_run = false;
  }
}

}  // namespace
}  // namespace trelmark
