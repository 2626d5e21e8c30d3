// The AZ-affinity preparation mode through the built trelmark program against
// the AWS test peer: the step folders and their records, the per-zone clones
// and associations, the merged and virtual NAT-gateway records, resume,
// revert, dry run, and the stops the steps make.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "modes/mode_run.h"
#include "modes/scene.h"
#include "package/Globals.h"
#include "package/files.h"
#include "package/json_text.h"
#include "support/moto.h"
#include "support/test_support.h"

namespace trelmark {
namespace {

using testing::AzSceneSpec;
using testing::ProgramRun;

const std::string kMode = "prepare_exitgate_az_affinity";

class PrepareAzAffinity : public ::testing::Test {
 protected:
  void SetUp() override { testing::MotoServer::instance().reset(); }

  void seed(const AzSceneSpec& spec = {}, Json eips = Json::array()) {
    scene_ = testing::buildAzScene(spec);
    writeConfig(std::move(eips));
  }
  void writeConfig(Json eips) {
    Json config = testing::sceneConfig(scene_, root(), kMode);
    config["vpc"]["eips"] = std::move(eips);
    yaml_ = testing::writeConfig(root() + "/mode.yaml", config);
  }
  const std::string& root() const { return dir_.path(); }
  std::string folder() const { return testing::sceneVpcFolder(scene_, root()); }
  ProgramRun run(std::vector<std::string> extra = {}) { return testing::runYaml(root(), yaml_, std::move(extra)); }
  std::string mainLog() const { return testing::normalized(scene_, testing::mainLogOf(root()), root()); }
  // Command 0 of a folder's history with ids replaced by scene names; null
  // when there is none.
  Json records(const std::string& sub = "") const {
    const std::string path = (sub.empty() ? folder() : folder() + "/" + sub) + "/history.json";
    if (!pathExists(path)) return nullptr;
    const Json history = Json::parse(testing::normalized(scene_, readFile(path), root()));
    return history["commands"].empty() ? Json(nullptr) : history["commands"][0]["records"];
  }
  std::vector<std::string> kinds(const std::string& sub) const {
    std::vector<std::string> out;
    const std::string path = folder() + "/" + sub + "/memento.json";
    if (!pathExists(path)) return out;
    const Json history = Json::parse(readFile(path));
    for (const auto& m : history["mementos"]) out.push_back(m["kind"]);
    return out;
  }
  // Changes to AWS (not to the mirror) since the last count began.
  std::vector<std::string> awsChanges() const {
    std::vector<std::string> out;
    for (const Json read = testing::MotoServer::instance().changes(); const auto& op : read["operations"])
      if (op.get<std::string>().find("Object") == std::string::npos) out.push_back(op);
    return out;
  }
  // A NAT-gateway record of the step histories.
  static Json record(const testing::SceneNat& nat, const std::string& az) {
    return Json{{"nat_gw_id", nat.id}, {"subnet_id", nat.subnet}, {"eip", nat.ip},  {"subnet_cidr", "10.30.0.0/24"},
                {"size", "t3.small"},  {"initial_size", nullptr},  {"bps", 1.0},  {"az", az},
                {"target_spoke", nullptr}};
  }
  // A history whose command 0 holds the records, as a run writes it.
  void writeHistory(const std::string& where, const Json& found) const {
    makeDirs(where);
    const Json command{{"command", "discover_exitgate"}, {"records", found}};
    writeFileAtomic(where + "/history.json",
                    dumpJson(Json{{"vpc_id", scene_.vpc}, {"version", "v2"}, {"commands", Json::array({command})}}, 2));
  }
  // The names of a folder's files, sorted, ids replaced.
  std::vector<std::string> files(const std::string& sub) const {
    std::vector<std::string> out;
    for (const auto& name : regularFileNames(folder() + "/" + sub)) out.push_back(testing::normalized(scene_, name));
    std::sort(out.begin(), out.end());
    return out;
  }
  static std::vector<std::string> ids(const Json& list) {
    std::vector<std::string> out;
    for (const auto& r : list) out.push_back(r["nat_gw_id"]);
    return out;
  }

  testing::TempDir dir_;
  testing::Scene scene_;
  std::string yaml_;
};

const std::string kNat0 = "nat@subnet-public0/eip0";
const std::string kNat1 = "nat@subnet-public1/eip1";
const std::string kNat2 = "nat@subnet-public2/eip2";

// A table shared by zones a, b and c routed to the second NAT gateway of
// zone a; zone b has a NAT gateway of its own, zone c none.
TEST_F(PrepareAzAffinity, PreparesEveryStepResumesNothingTwiceAndRevertsToTheOriginalTables) {
  seed();
  const Json original = testing::awsState(scene_);
  ProgramRun r = run();
  ASSERT_EQ(r.status, 0) << r.out << r.err << mainLog();

  // Step one: every NAT gateway, and the backups of the tables that use them.
  EXPECT_EQ(ids(records("1_pre_merge")), (std::vector<std::string>{kNat0, kNat1, kNat2}));
  const std::vector<std::string> natTables{"rtb-private.txt", "rtb-private0.txt", "rtb-private2.txt"};
  EXPECT_EQ(files("1_pre_merge/rt"), natTables);
  // Step two: snapshot, then only the default NAT routes remain.
  EXPECT_EQ(kinds("2_cleanup"), (std::vector<std::string>{"SnapshotRTMemento", "WaybookCleanupMemento"}));
  EXPECT_EQ(files("2_cleanup/rt"), natTables);
  // Step three: zones b and c of the shared table have tables of their own.
  EXPECT_EQ(kinds("3_az_affinity"), (std::vector<std::string>{"WaybookAzCloneMemento"}));
  // Step four: zone a merged into its first NAT gateway.
  EXPECT_EQ(kinds("4_merge"),
            (std::vector<std::string>{"SnapshotRTOnlyMemento", "ExitGateTrafficMemento", "SaveStateMemento"}));
  Json merged = ids(records("4_merge"));
  std::sort(merged.begin(), merged.end());
  EXPECT_EQ(merged, Json::array({kNat0, kNat2}));
  // Step five: zone c gets a virtual record that the redundant gateway lends
  // its Elastic IP to.
  const Json stored = records();
  ASSERT_EQ(stored.size(), 3u) << stored.dump(2);
  EXPECT_EQ(stored[2]["nat_gw_id"], kNat1);
  EXPECT_EQ(stored[2]["eip"], "ip1");
  const Json& spoke = stored[2]["target_spoke"];
  EXPECT_EQ(spoke["nat_gw_id"], "nat-virtual-1");
  EXPECT_EQ(spoke["subnet_id"], "subnet-public-c");
  EXPECT_EQ(spoke["eip"], "ip1");
  EXPECT_EQ(spoke["az"], "us-east-1c");
  EXPECT_EQ(spoke["bps"], 0.0);
  // Without traffic the virtual record takes the smallest size.
  EXPECT_EQ(spoke["size"], Globals::DEFAULT_SPAN_RATING_TABLE.front().first);

  const Json after = testing::awsState(scene_);
  const Json& tables = after["route_tables"];
  const std::string route0 = "0.0.0.0/0 -> " + kNat0 + " active CreateRoute";
  EXPECT_EQ(tables["rtb-private"]["associations"], Json::array({"subnet-shared-a"}));
  EXPECT_EQ(tables["rtb-private"]["routes"], Json::array({route0, "10.30.0.0/16 -> local active CreateRouteTable"}));
  EXPECT_EQ(tables["rtb@quillvane-private-B"]["associations"], Json::array({"subnet-shared-b"}));
  EXPECT_EQ(tables["rtb@quillvane-private-B"]["routes"][0], route0);
  EXPECT_EQ(tables["rtb@quillvane-private-C"]["associations"], Json::array({"subnet-shared-c"}));
  EXPECT_EQ(tables["rtb@quillvane-private-C"]["routes"][0], route0);
  EXPECT_EQ(tables["rtb-private2"]["routes"],
            Json::array({"0.0.0.0/0 -> " + kNat2 + " active CreateRoute", "10.30.0.0/16 -> local active CreateRouteTable"}));
  // No NAT gateway is deleted or created.
  EXPECT_EQ(after["nat_gateways"], original["nat_gateways"]);
  // The mirror holds the folder.
  const auto keys = testing::backupKeys(scene_);
  EXPECT_NE(std::find(keys.begin(), keys.end(), "exitgate-backup/123456789012/vpc/history.json"), keys.end());
  EXPECT_NE(std::find(keys.begin(), keys.end(), "exitgate-backup/123456789012/vpc/4_merge/memento.json"), keys.end());

  // A second run changes nothing in AWS and stores the same records.
  const Json store = testing::storeState(scene_, root());
  testing::MotoServer::instance().interruptAt(0, "refuse");
  ProgramRun again = run();
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_TRUE(awsChanges().empty()) << ::testing::PrintToString(awsChanges());
  EXPECT_EQ(testing::awsState(scene_), after);
  EXPECT_EQ(testing::storeState(scene_, root()), store);

  ProgramRun back = run({"--revert"});
  ASSERT_EQ(back.status, 0) << back.out << back.err << mainLog();
  EXPECT_EQ(testing::untagged(testing::awsState(scene_)), original);
  for (const char* step : {"2_cleanup", "3_az_affinity", "4_merge"})
    EXPECT_FALSE(pathExists(folder() + "/" + step)) << step;
  EXPECT_TRUE(records().is_null());
  EXPECT_EQ(records("1_pre_merge").size(), 3u);
  for (const auto& key : testing::backupKeys(scene_))
    EXPECT_EQ(key.find("4_merge"), std::string::npos) << key;

  // Prepared again from the same discovery record, and reverted once more.
  ProgramRun redo = run();
  ASSERT_EQ(redo.status, 0) << redo.out << redo.err << mainLog();
  EXPECT_EQ(testing::awsState(scene_), after);
  ASSERT_EQ(run({"--revert"}).status, 0);
  EXPECT_EQ(testing::untagged(testing::awsState(scene_)), original);
}

// A null route-table tag: every step runs as with a tag, and no route table
// gets one; the revert leaves the tables exactly as they were.
TEST_F(PrepareAzAffinity, WithoutARouteTableTagEveryStepRunsAndNothingIsTagged) {
  seed();
  Json config = Json::parse(readFile(yaml_));
  config["vpc"]["tag_way_book"] = nullptr;
  config.erase("tag_way_book");
  testing::writeConfig(yaml_, config);
  const Json original = testing::awsState(scene_);

  ProgramRun r = run();
  ASSERT_EQ(r.status, 0) << r.out << r.err << mainLog();
  EXPECT_EQ(ids(records("1_pre_merge")), (std::vector<std::string>{kNat0, kNat1, kNat2}));
  EXPECT_EQ(files("1_pre_merge/rt"),
            (std::vector<std::string>{"rtb-private.txt", "rtb-private0.txt", "rtb-private2.txt"}));
  EXPECT_EQ(kinds("2_cleanup"), (std::vector<std::string>{"SnapshotRTMemento", "WaybookCleanupMemento"}));
  EXPECT_EQ(kinds("3_az_affinity"), (std::vector<std::string>{"WaybookAzCloneMemento"}));
  EXPECT_EQ(kinds("4_merge"),
            (std::vector<std::string>{"SnapshotRTOnlyMemento", "ExitGateTrafficMemento", "SaveStateMemento"}));
  EXPECT_EQ(records().size(), 3u);
  const Json after = testing::awsState(scene_);
  EXPECT_TRUE(after["route_tables"].contains("rtb@quillvane-private-C")) << after.dump(2);
  EXPECT_EQ(testing::untagged(after), after) << after.dump(2);

  ProgramRun back = run({"--revert"});
  ASSERT_EQ(back.status, 0) << back.out << back.err << mainLog();
  EXPECT_EQ(testing::awsState(scene_), original);
}

TEST_F(PrepareAzAffinity, DryRunChangesNothingAnywhere) {
  seed();
  const Json aws = testing::awsState(scene_);
  const Json store = testing::storeState(scene_, root());
  ProgramRun r = run({"--dry_run"});
  ASSERT_EQ(r.status, 0) << r.out << r.err << mainLog();
  EXPECT_NE(mainLog().find("add_virtual_exitgate"), std::string::npos);  // every step ran
  EXPECT_EQ(testing::awsState(scene_), aws);
  EXPECT_EQ(testing::storeState(scene_, root()), store);
}

// Every NAT gateway in one zone: the merge leaves one record, which is sized,
// and the other zone gets a virtual record.
TEST_F(PrepareAzAffinity, NatGatewaysAllInOneZoneArePreparedLikeAnyOthers) {
  seed({{"a", "a"}, {"a", "b"}, {"b"}, 1, 0});
  ProgramRun r = run();
  ASSERT_EQ(r.status, 0) << r.out << r.err << mainLog();
  EXPECT_EQ(ids(records("4_merge")), (std::vector<std::string>{kNat0}));
  const Json stored = records();
  ASSERT_EQ(ids(stored), (std::vector<std::string>{kNat0, kNat1}));
  EXPECT_EQ(stored[1]["target_spoke"]["nat_gw_id"], "nat-virtual-1");
  EXPECT_EQ(stored[1]["target_spoke"]["subnet_id"], "subnet-public-b");
}

// Zones c and d lack a NAT gateway and no redundant one is left to lend its
// address: the configured Elastic IPs go to them in zone order.
TEST_F(PrepareAzAffinity, VirtualRecordsTakeTheConfiguredElasticIpsOnceThereAreEnough) {
  seed({{"a", "b"}, {"a", "b", "c", "d"}, {"c", "d"}, 0, 2});
  ProgramRun r = run();
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(mainLog().find("ERROR    **Error** require additional 2 EIP(s), only 0 is provided."), std::string::npos)
      << mainLog();
  EXPECT_TRUE(records().is_null());
  EXPECT_FALSE(pathExists(folder() + "/1_pre_merge")) << "refused before the first step";

  writeConfig(Json(testing::spareIps(scene_)));
  ProgramRun again = run();
  ASSERT_EQ(again.status, 0) << again.out << again.err << mainLog();
  const Json stored = records();
  ASSERT_EQ(stored.size(), 4u) << stored.dump(2);
  for (int i : {2, 3}) {
    EXPECT_EQ(stored[i]["nat_gw_id"], "nat-virtual-" + std::to_string(i - 1));
    EXPECT_EQ(stored[i]["eip"], "spare-ip" + std::to_string(i - 2));
    EXPECT_EQ(stored[i]["subnet_id"], std::string("subnet-public-") + (i == 2 ? "c" : "d"));
  }
  EXPECT_NE(mainLog().find("- Add nat-virtual-2 (spare-ip1) in subnet-public-d (10.30.3.0/24) us-east-1d for "
                           "private subnet(s):"),
            std::string::npos)
      << mainLog();
  EXPECT_EQ(mainLog().find("**Alert** Elastic IP"), std::string::npos);
}

// What the last step will lack is there to see before the first: a zone
// with private subnets but neither a NAT gateway nor a public subnet, or too
// few Elastic IPs in vpc.eips, stops the run before it changes anything, the
// line naming the zone or the key and how many it needs.
TEST_F(PrepareAzAffinity, AZoneWithoutAPublicSubnetOrElasticIpsStopsTheRunBeforeAnyChange) {
  struct Case {
    const char* name;
    AzSceneSpec spec;
    std::string line;
  };
  const Case cases[] = {
      {"no public subnet in zone c",
       {{"a", "a", "b"}, {"a", "b", "c"}, {}, 1, 0},
       "  **Error** AZ affinity - cannot found public subnet in us-east-1c for launching spoke: us-east-1c has "
       "private subnets but no NAT gateway and no public subnet; nothing was changed: add a public subnet in "
       "us-east-1c and run again"},
      {"two zones without a NAT gateway and no Elastic IP",
       {{"a", "b"}, {"a", "b", "c", "d"}, {"c", "d"}, 0, 0},
       "**Error** require additional 2 EIP(s), only 0 is provided. 2 more Elastic IP(s) are needed in vpc.eips for "
       "the zones without a NAT gateway; nothing was changed: add them and run again"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::MotoServer::instance().reset();
    testing::clearRunFolders(root());
    seed(c.spec);
    const Json before = testing::awsState(scene_);
    testing::MotoServer::instance().interruptAt(0, "refuse");  // only counts
    ProgramRun r = run();
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(mainLog().find(c.line), std::string::npos) << mainLog();
    EXPECT_EQ(awsChanges(), std::vector<std::string>{});
    EXPECT_EQ(testing::awsState(scene_), before);
    for (const char* step : {"1_pre_merge", "2_cleanup", "3_az_affinity", "4_merge"})
      EXPECT_FALSE(pathExists(folder() + "/" + step)) << step;
  }
}

// A table shared by two zones that a VGW propagates into: each zone's copy
// propagates it too, so every subnet keeps its VPN routes while the
// preparation stands; the revert leaves the shared table as it was. A
// private NAT gateway's partner range in every table is copied as it is and
// counts for nothing.
TEST_F(PrepareAzAffinity, AZonesCopyOfATablePropagatesEveryVgwTheTableDid) {
  AzSceneSpec spec{{"a", "b"}, {"a", "b"}, {}, 1, 0};
  spec.vgwOnShared = true;
  seed(spec);
  const std::string privateNat = testing::addPrivateNat(scene_, "100.64.0.0/10", "10.30.60.0/24");
  const Json original = testing::untagged(testing::awsState(scene_));
  ProgramRun r = run();
  ASSERT_EQ(r.status, 0) << r.out << r.err << mainLog();
  const auto partner = testing::routesTo(scene_, "100.64.0.0/10");
  EXPECT_EQ(partner.size(), 3u) << "the two tables and the copy";
  for (const auto& [table, target] : partner) EXPECT_EQ(target, privateNat) << table;
  const Json state = testing::awsState(scene_);
  size_t seen = 0;
  for (const auto& [name, table] : state["route_tables"].items())
    for (const auto& subnet : table["associations"])
      if (subnet.get<std::string>().rfind("subnet-shared-", 0) == 0) {
        ++seen;
        EXPECT_EQ(table["propagating"], Json::array({"vgw"})) << name << " of " << subnet;
      }
  EXPECT_EQ(seen, 2u) << state.dump(2);

  ProgramRun back = run({"--revert"});
  ASSERT_EQ(back.status, 0) << back.out << back.err << mainLog();
  EXPECT_EQ(testing::untagged(testing::awsState(scene_)), original);
}

// The layouts real VPCs have on a table shared by zones a, b and c: each
// further zone's copy holds the shared table's route with its own
// destination and next hop (a gateway endpoint's by taking the copy into
// the endpoint), and the revert leaves the VPC as before the first run,
// endpoints included.
TEST_F(PrepareAzAffinity, EachLayoutGivesEveryZonesCopyTheSharedTablesRouteAndRevertsToTheVpcAsItWas) {
  struct Layout {
    const char* name;
    void (*shape)(AzSceneSpec&);
    std::string route;  // as awsState shows it
  };
  const Layout layouts[] = {
      {"an S3 gateway endpoint", [](AzSceneSpec& s) { s.s3EndpointOnShared = true; },
       "pl-s3 -> vpce-s3 active CreateRoute"},
      {"IPv6 egress through an egress-only internet gateway", [](AzSceneSpec& s) { s.ipv6EgressOnShared = true; },
       "::/0 -> eigw active CreateRoute"},
      {"a Gateway Load Balancer endpoint", [](AzSceneSpec& s) { s.gwlbRouteOnShared = true; },
       "10.99.0.0/16 -> vpce-gwlb active CreateRoute"},
  };
  const std::vector<std::string> copies{"rtb@quillvane-private-B", "rtb@quillvane-private-C"};
  for (const auto& layout : layouts) {
    SCOPED_TRACE(layout.name);
    testing::MotoServer::instance().reset();
    testing::clearRunFolders(root());
    AzSceneSpec spec;
    layout.shape(spec);
    seed(spec);
    const Json original = testing::awsState(scene_);
    ProgramRun r = run();
    ASSERT_EQ(r.status, 0) << r.out << r.err << mainLog();
    const Json after = testing::awsState(scene_);
    for (const auto& copy : copies) {
      const Json& routes = after["route_tables"][copy]["routes"];
      EXPECT_TRUE(std::find(routes.begin(), routes.end(), Json(layout.route)) != routes.end()) << copy << after.dump(2);
    }
    if (spec.s3EndpointOnShared) {
      EXPECT_EQ(after["endpoints"]["vpce-s3"], Json::array({"rtb-private", copies[0], copies[1]})) << after.dump(2);
    }
    ProgramRun back = run({"--revert"});
    ASSERT_EQ(back.status, 0) << back.out << back.err << mainLog();
    EXPECT_EQ(testing::untagged(testing::awsState(scene_)), original);
  }
}

// A route of a shared table that no zone's copy could hold (here a default
// route whose NAT gateway is gone) stops the run and its dry run before any
// change, naming the route and its way on; nothing loops on "run again".
TEST_F(PrepareAzAffinity, ASharedTablesRouteNoCopyCanHoldStopsTheRunAndItsDryRunBeforeAnyChange) {
  AzSceneSpec spec{{"a", "b", "a"}, {"a", "b", "c"}, {"c"}, 2, 0};
  seed(spec);
  testing::motoClient("ec2")->call("DeleteNatGateway", {{"NatGatewayId", scene_.nats[2].id}});
  const Json before = testing::awsState(scene_);
  const std::string line = "ERROR    **Error** route table rtb-private (private) routes 0.0.0.0/0 to NAT gateway " +
                           kNat2 + ", which does not stand";
  for (const bool dry : {true, false}) {
    SCOPED_TRACE(dry ? "dry run" : "run");
    testing::MotoServer::instance().interruptAt(0, "refuse");  // only counts
    ProgramRun r = run(dry ? std::vector<std::string>{"--dry_run"} : std::vector<std::string>{});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(mainLog().find(line), std::string::npos) << mainLog();
    EXPECT_EQ(awsChanges(), std::vector<std::string>{});
    EXPECT_EQ(testing::awsState(scene_), before);
    for (const char* step : {"1_pre_merge", "2_cleanup", "3_az_affinity"})
      EXPECT_FALSE(pathExists(folder() + "/" + step)) << step;
  }
}

// A subnet that the operator moved off its zone's copy onto a table of
// their own stays there at the revert, and a line says so; a second revert
// then has nothing to revert and ends 0, though a table the run tagged holds
// an old route to a NAT gateway gone before the run.
TEST_F(PrepareAzAffinity, ARevertLeavesAHandMovedSubnetWhereItIsAndASecondRevertEndsRight) {
  seed();
  auto ec2 = testing::motoClient("ec2");
  // rtb-private2's old route to a NAT gateway deleted before the run.
  std::string private2;
  for (const auto& [id, name] : scene_.names)
    if (name == "rtb-private2") private2 = id;
  const Json address = ec2->call("AllocateAddress", {{"Domain", "vpc"}});
  const std::string old = ec2->call(
      "CreateNatGateway",
      {{"SubnetId", scene_.nats[2].subnet}, {"AllocationId", address["AllocationId"]}})["NatGateway"]["NatGatewayId"];
  ec2->call("CreateRoute",
            {{"RouteTableId", private2}, {"DestinationCidrBlock", "10.98.0.0/16"}, {"NatGatewayId", old}});
  ec2->call("DeleteNatGateway", {{"NatGatewayId", old}});
  ProgramRun r = run();
  ASSERT_EQ(r.status, 0) << r.out << r.err << mainLog();
  // The operator's own table for subnet-shared-b.
  const std::string own =
      ec2->call("CreateRouteTable", {{"VpcId", scene_.vpc}})["RouteTable"]["RouteTableId"].get<std::string>();
  scene_.names[own] = "rtb-own";
  std::string assoc;
  for (const auto& t : ec2->paginate("DescribeRouteTables",
                                     {{"Filters", {{{"Name", "vpc-id"}, {"Values", {scene_.vpc}}}}}}, "RouteTables"))
    for (const auto& a : t["Associations"])
      if (scene_.names[a.value("SubnetId", "")] == "subnet-shared-b") assoc = a["RouteTableAssociationId"];
  ASSERT_FALSE(assoc.empty());
  ec2->call("ReplaceRouteTableAssociation", {{"AssociationId", assoc}, {"RouteTableId", own}});

  ProgramRun back = run({"--revert"});
  ASSERT_EQ(back.status, 0) << back.out << back.err << mainLog();
  // The clone is gone by now: its id is not named.
  const std::string log = mainLog();
  const size_t at = log.find("WARNING    subnet-shared-b is on route table rtb-own now, not on clone rtb-");
  ASSERT_NE(at, std::string::npos) << log;
  const std::string line = log.substr(at, log.find('\n', at) - at);
  EXPECT_NE(line.find(": left there, not re-associated to rtb-private"), std::string::npos) << line;
  EXPECT_EQ(testing::awsState(scene_)["route_tables"]["rtb-own"]["associations"], Json::array({"subnet-shared-b"}));

  ProgramRun again = run({"--revert"});
  EXPECT_EQ(again.status, 0) << again.out << again.err << mainLog();
  EXPECT_NE(again.out.find("nothing to revert for " + scene_.vpc), std::string::npos) << again.out;
}

// A stop right after the merged record was stored, before the list of
// redundant NAT gateways was saved: the rerun makes the list again.
TEST_F(PrepareAzAffinity, AStopBetweenTheMergedRecordAndItsSavedStateResumes) {
  seed();
  ASSERT_EQ(run().status, 0) << mainLog();
  const Json prepared = records();
  const std::string path = folder() + "/4_merge/memento.json";
  Json history = Json::parse(readFile(path));
  history["mementos"].erase(history["mementos"].size() - 1);
  writeFileAtomic(path, dumpJson(history, 2));
  const Json aws = testing::awsState(scene_);

  ProgramRun r = run();
  ASSERT_EQ(r.status, 0) << r.out << r.err << mainLog();
  EXPECT_EQ(kinds("4_merge").back(), "SaveStateMemento");
  EXPECT_EQ(records(), prepared);
  EXPECT_EQ(testing::awsState(scene_), aws);
}

// A recorded NAT gateway that is gone: the step fails before it changes anything.
TEST_F(PrepareAzAffinity, AMissingRecordedNatGatewayFailsTheStepBeforeAnyChange) {
  seed();
  // Step one's record, as a first run that stopped after it leaves it.
  Json found = Json::array();
  for (size_t i = 0; i < 3; ++i) found.push_back(record(scene_.nats[i], i < 2 ? "us-east-1a" : "us-east-1b"));
  writeHistory(folder() + "/1_pre_merge", found);
  testing::motoClient("ec2")->call("DeleteNatGateway", {{"NatGatewayId", scene_.nats[2].id}});
  const Json before = testing::awsState(scene_);
  ProgramRun r = run();
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(mainLog().find("no available NAT gateway in"), std::string::npos) << mainLog();
  EXPECT_EQ(testing::untagged(testing::awsState(scene_)), testing::untagged(before));
  EXPECT_FALSE(pathExists(folder() + "/2_cleanup/memento.json"));
}

// The VPC folder's record was written by another mode: the revert leaves it.
// A revert with nothing recorded and a rerun after a finished run say so and
// end with status 0; a VPC id that EC2 does not know is named as not found
// for a run and a revert.
TEST_F(PrepareAzAffinity, NothingToRevertAndAnUnknownVpcAreToldApart) {
  seed();
  ProgramRun nothing = run({"--revert"});
  ASSERT_EQ(nothing.status, 0) << nothing.out << nothing.err;
  EXPECT_NE(nothing.out.find("nothing to revert for " + scene_.vpc + ": no recorded step\n"), std::string::npos)
      << nothing.out;
  // A rerun after a finished run says there is nothing left to do.
  const std::string nothingLeft = "nothing left to do for " + scene_.vpc + ": every step is recorded\n";
  ProgramRun first = run();
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  EXPECT_EQ(first.out.find(nothingLeft), std::string::npos) << first.out;
  const Json prepared = testing::awsState(scene_);
  ProgramRun again = run();
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_NE(again.out.find(nothingLeft), std::string::npos) << again.out;
  EXPECT_EQ(testing::awsState(scene_), prepared);
  ProgramRun revert = run({"--revert"});
  ASSERT_EQ(revert.status, 0) << revert.out << revert.err;
  EXPECT_EQ(revert.out.find("nothing to revert"), std::string::npos) << revert.out;

  const Json aws = testing::awsState(scene_);
  testing::expectUnknownVpcForRunAndRevert([&](std::vector<std::string> extra) { return run(std::move(extra)); },
                                            yaml_);
  EXPECT_EQ(testing::awsState(scene_), aws);
}

TEST_F(PrepareAzAffinity, ARevertDropsOnlyTheRecordThisModeWrote) {
  seed();
  writeHistory(folder(), Json::array({record(scene_.nats[0], "us-east-1a")}));
  ASSERT_EQ(run().status, 0) << mainLog();
  ASSERT_EQ(ids(records()), (std::vector<std::string>{kNat0}));
  ASSERT_EQ(run({"--revert"}).status, 0) << mainLog();
  EXPECT_EQ(ids(records()), (std::vector<std::string>{kNat0}));
}

}  // namespace
}  // namespace trelmark
