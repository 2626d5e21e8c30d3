// The Elastic IPs a mode's revert re-creates NAT gateways on, changed by hand
// between the run and the revert, through the built trelmark program against
// the AWS test peer and the test controller: an address released since is
// replaced by a new one and named; one that something else holds refuses the
// revert before any change, naming the holder and the ways on, which work
// when followed; a revert stopped after it allocated a replacement takes that
// one on its rerun.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "modes/replace_mode_fixture.h"
#include "package/values.h"

namespace trelmark {
namespace {

using testing::ProgramRun;
using Options = testing::ReplaceModeOptions;

const std::string kRelease = "delete_exitgates_release_eips";
const std::string kRetain = "replace_exitgate_retain_eip_no_tmp_exitgate";

class HandChangedAddresses : public testing::ReplaceModeTest {
 protected:
  HandChangedAddresses() : ReplaceModeTest(kRelease) {}

  static aws::AwsClientPtr ec2() { return testing::motoClient("ec2"); }

  // The VPC's available NAT gateways: id -> {subnet, public IP}.
  std::map<std::string, std::pair<std::string, std::string>> natGateways() const {
    std::map<std::string, std::pair<std::string, std::string>> out;
    const Json filters = Json::array({Json{{"Name", "vpc-id"}, {"Values", {scene_.vpc}}},
                                      Json{{"Name", "state"}, {"Values", {"available"}}}});
    for (const auto& g : ec2()->paginate("DescribeNatGateways", {{"Filter", filters}}, "NatGateways"))
      out[g["NatGatewayId"]] = {g["SubnetId"], g["NatGatewayAddresses"][0]["PublicIp"]};
    return out;
  }
  // Where each table's default route leads: the public IP of its NAT gateway.
  std::map<std::string, std::string> defaultRouteIps() const {
    const auto nats = natGateways();
    std::map<std::string, std::string> out;
    for (const auto& [table, target] : testing::routesTo(scene_, "0.0.0.0/0"))
      out[table] = nats.count(target) ? nats.at(target).second : "gone: " + target;
    return out;
  }
  // The addresses allocated in place of a released one of this VPC.
  Json replacements() const {
    const Json filters =
        Json::array({Json{{"Name", "tag:trelmark-direct-road"}, {"Values", {scene_.vpc + "/rollback/*"}}}});
    return ec2()->paginate("DescribeAddresses", {{"Filters", filters}}, "Addresses");
  }
  std::string allocationOf(const std::string& ip) const {
    for (const auto& n : scene_.nats)
      if (n.ip == ip) return n.allocation;
    ADD_FAILURE() << "no Elastic IP " << ip << " in the scene";
    return "";
  }
  std::string natIdOn(const std::string& ip) const {
    for (const auto& n : scene_.nats)
      if (n.ip == ip) return n.id;
    return "";
  }
  // The operator deletes a gateway on the controller: the address it held is
  // free again.
  void deleteGatewayByHand(const std::string& name) {
    auto gws = controller_.gateways();
    const auto it = std::find_if(gws.begin(), gws.end(), [&](const auto& g) { return g.name == name; });
    ASSERT_NE(it, gws.end()) << name;
    const std::string ip = it->public_ip;
    gws.erase(it);
    const Json accounts = controller_.accounts();
    controller_.reset();
    controller_.addAccounts(accounts);
    controller_.addGateways(gws);
    testing::MotoServer::instance().releaseAddress(ip);
  }
  std::vector<std::string> historyKinds() const {
    return pathExists(folder() + "/" + MementoHistory::FILE_NAME) ? history() : std::vector<std::string>{};
  }
};

// delete_exitgates_release_eips with two NAT gateways in one subnet: the
// operator puts a NAT gateway of their own in another subnet on a kept
// address. The revert is refused before any change, naming that gateway and
// both ways on; the operator takes the second (deletes it, releases the
// address), and the revert then brings every NAT gateway back, the one on a
// new address in place of the released one, every table's default route on
// its own gateway again, and names the old and the new address.
TEST_F(HandChangedAddresses, AKeptAddressHeldElsewhereRefusesTheRevertAndOneReleasedIsReplaced) {
  spec_ = testing::SceneSpec{{3e9, 1e9, 2e9}};
  spec_.sharedSubnet = true;
  seed(spec_, Options{kRelease});
  const auto routesBefore = defaultRouteIps();
  ProgramRun r = run();
  ASSERT_EQ(r.status, 0) << r.out << r.err << logs();
  const auto standing = natGateways();
  ASSERT_EQ(standing.size(), 1u);
  std::vector<testing::SceneNat> deleted;
  for (const auto& n : scene_.nats)
    if (!standing.count(n.id)) deleted.push_back(n);
  ASSERT_EQ(deleted.size(), 2u);
  const testing::SceneNat& kept = deleted.front();

  // The operator's NAT gateway in a subnet of its own, on that kept address.
  const std::string subnet =
      ec2()->call("CreateSubnet", {{"VpcId", scene_.vpc}, {"CidrBlock", "10.20.251.0/24"}})["Subnet"]["SubnetId"];
  const std::string theirs = ec2()->call("CreateNatGateway", {{"SubnetId", subnet}, {"AllocationId", kept.allocation}})
                                 ["NatGateway"]["NatGatewayId"];
  const Json before = testing::awsState(scene_);
  const auto kinds = historyKinds();
  ProgramRun refused = dryRunBeside({"--revert"});
  EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
  const std::string all = refused.out + refused.err + logs();
  EXPECT_NE(all.find("**Error** Elastic IP " + kept.ip + " (" + kept.allocation + ") of NAT gateway backup " +
                     folder() + "/nat/" + kept.id + ".txt is held by NAT gateway " + theirs + " in " + subnet +
                     ", which this revert does not remove; free the address and run trelmark --yaml_file " + yaml_ +
                     " --revert again, or release it so that the revert allocates a new Elastic IP in its place "
                     "(allowlists that name " +
                     kept.ip + " must then change to the new one)"),
            std::string::npos)
      << all;
  EXPECT_EQ(all.find("AlreadyAssociated"), std::string::npos) << all;
  // Nothing says that no NAT gateway holds it.
  EXPECT_EQ(all.find("NAT gateway not found"), std::string::npos) << all;
  EXPECT_EQ(testing::awsState(scene_), before) << "refused before any change";
  EXPECT_EQ(historyKinds(), kinds);

  // The second way on: the operator's gateway goes, and so does the address.
  ec2()->call("DeleteNatGateway", {{"NatGatewayId", theirs}});
  ec2()->call("ReleaseAddress", {{"AllocationId", kept.allocation}});
  const auto mark = logMark();
  ProgramRun back = dryRunBeside({"--revert"});
  ASSERT_EQ(back.status, 0) << back.out << back.err << logsSince(mark);
  const Json fresh = replacements();
  ASSERT_EQ(fresh.size(), 1u) << fresh.dump();
  const std::string newIp = fresh[0]["PublicIp"], newAllocation = fresh[0]["AllocationId"];
  std::string backOnNew;
  for (const auto& [id, at] : natGateways())
    if (at.second == newIp) backOnNew = id;
  ASSERT_FALSE(backOnNew.empty());
  EXPECT_EQ(natGateways().at(backOnNew).first, kept.subnet);
  EXPECT_EQ(natGateways().size(), scene_.nats.size());
  auto expected = routesBefore;
  for (auto& [table, ip] : expected)
    if (ip == kept.ip) ip = newIp;
  EXPECT_EQ(defaultRouteIps(), expected);
  const std::string text = logsSince(mark);
  EXPECT_NE(text.find("Elastic IP " + kept.ip + " (" + kept.allocation + "), the first of NAT gateway " + kept.id +
                      ", was released after the run: the NAT gateway comes back on a new Elastic IP in its place"),
            std::string::npos)
      << text;
  const std::string named = "Elastic IP " + kept.ip + " (" + kept.allocation + ") of NAT gateway " + kept.id +
                            " was released after the run: NAT gateway " + backOnNew +
                            " is back on the new Elastic IP " + newIp + " (" + newAllocation +
                            ") in its place; allowlists that name " + kept.ip + " must change to " + newIp;
  EXPECT_NE(testing::lastLine(back.out).find(named), std::string::npos) << back.out;
  EXPECT_TRUE(historyKinds().empty());
  // A revert after it allocates nothing more. (Within the hour AWS lists the
  // operator's deleted NAT gateway, which no route used: with no record left
  // to tell it from a run's deletion, that revert names it and ends 1.)
  const Json reverted = testing::awsState(scene_);
  run({"--revert"});
  EXPECT_EQ(replacements().size(), 1u);
  EXPECT_EQ(testing::awsState(scene_), reverted);
}

// replace_exitgate_retain_eip_no_tmp_exitgate: the operator deletes the HA
// spoke gateway of the last record and releases the address it freed. The
// spoke gateways that stand still hold their records' addresses: the revert
// deletes them first, so they refuse nothing; the quota, used up, refuses the
// new address before any change. A revert stopped after it
// allocated the new address (CreateNatGateway failing) takes that address on
// its rerun, which brings every NAT gateway back and allocates no other.
TEST_F(HandChangedAddresses, AReleasedAddressOfADeletedSpokeIsReplacedOnceAcrossAStoppedRevert) {
  spec_ = testing::SceneSpec{{3e9, 1e9, 2e9}};
  seed(spec_, Options{kRetain});
  const auto routesBefore = defaultRouteIps();
  ProgramRun r = run();
  ASSERT_EQ(r.status, 0) << r.out << r.err << logs();
  const std::string lastIp = record(2)["eip"];
  std::string ha;
  for (const auto& g : controller_.gateways())
    if (g.public_ip == lastIp) ha = g.name;
  ASSERT_FALSE(ha.empty());
  ASSERT_NE(ha, "spoke");
  deleteGatewayByHand(ha);
  const std::string released = allocationOf(lastIp);
  ec2()->call("ReleaseAddress", {{"AllocationId", released}});

  // The account's Elastic IP quota used up: the revert, and its dry run
  // before it, refuse before any change (no spoke gateway deleted), naming
  // the address short and the ways on.
  auto& moto = testing::MotoServer::instance();
  const int held = static_cast<int>(ec2()->paginate("DescribeAddresses", Json::object(), "Addresses").size());
  moto.setEipQuota(held);
  const Json before = {{"aws", testing::awsState(scene_)}, {"controller", testing::controllerState(controller_)}};
  ProgramRun full = dryRunBeside({"--revert"});
  EXPECT_EQ(full.status, 1) << full.out << full.err;
  EXPECT_EQ(before, Json({{"aws", testing::awsState(scene_)}, {"controller", testing::controllerState(controller_)}}));
  EXPECT_NE(full.err.find("**Error** the revert allocates 1 new Elastic IP in place of released ones (" + lastIp +
                          " (" + released + ") of NAT gateway " + natIdOn(lastIp) +
                          ") and the account's Elastic IP quota has no room for it: nothing was changed; release "
                          "Elastic IPs the account no longer uses, or have its Elastic IP quota raised, then run "
                          "trelmark --yaml_file " +
                          yaml_ + " --revert again"),
            std::string::npos)
      << full.err;
  moto.setEipQuota(held + 1);

  moto.injectFault("CreateNatGateway", "http500", 3);
  ProgramRun stopped = run({"--revert"});
  EXPECT_EQ(stopped.status, 1) << stopped.out << stopped.err << logs();
  EXPECT_EQ(logs().find("InvalidAllocationID.NotFound"), std::string::npos) << logs();
  ASSERT_EQ(replacements().size(), 1u) << "allocated, then the creation failed";

  ProgramRun back = run({"--revert"});
  ASSERT_EQ(back.status, 0) << back.out << back.err << logs();
  const Json fresh = replacements();
  ASSERT_EQ(fresh.size(), 1u) << "the rerun takes the address the stopped revert allocated";
  const std::string newIp = fresh[0]["PublicIp"];
  EXPECT_TRUE(controller_.gateways().empty());
  EXPECT_EQ(natGateways().size(), scene_.nats.size());
  auto expected = routesBefore;
  for (auto& [table, ip] : expected)
    if (ip == lastIp) ip = newIp;
  EXPECT_EQ(defaultRouteIps(), expected);
  EXPECT_NE(testing::lastLine(back.out).find("Elastic IP " + lastIp + " (" + released + ") of NAT gateway " +
                                             natIdOn(lastIp) + " was released after the run: NAT gateway "),
            std::string::npos)
      << back.out;
  EXPECT_TRUE(historyKinds().empty());
}

// The multi-account walk (three VPCs, the third in another region) after
// its run: the operator puts a NAT gateway of their own on a kept address of
// the first VPC. The walk's revert stops there before any change; its last
// line names the VPCs it did not reach and the --vpcs command that takes
// them alone, which reverts them and leaves the first VPC as it stands.
TEST(HandChangedAddressesWalk, AWalkRevertStoppedByAHeldAddressNamesTheVpcsNotReached) {
  testing::MotoServer::instance().reset();
  testing::TempDir dir;
  const std::string root = dir.path();
  std::vector<testing::Scene> scenes;
  std::vector<Json> original;
  for (const char* region : {"us-east-1", "us-east-1", "us-west-2"}) {
    testing::SceneSpec spec{{2e9, 1e9}};
    spec.account = "111111111111";
    spec.region = region;
    spec.label = "v" + std::to_string(scenes.size()) + "-";
    spec.createBucket = scenes.empty();
    scenes.push_back(testing::buildScene(spec));
    const Json state = testing::untagged(testing::awsState(scenes.back()));
    original.push_back(Json{{"nat_gateways", state["nat_gateways"]}, {"route_tables", state["route_tables"]}});
  }
  const std::string yaml = testing::writeConfig(root + "/mode.yaml", testing::migrationConfig(scenes, root));
  const auto run = [&](std::vector<std::string> extra) {
    std::vector<std::string> args{"--yaml_file", yaml};
    args.insert(args.end(), extra.begin(), extra.end());
    return testing::runTrelmark(root, args);
  };
  ASSERT_EQ(run({}).status, 0);

  const testing::Scene& first = scenes[0];
  auto ec2 = testing::sceneClient(first, "ec2");
  const Json filters = Json::array({Json{{"Name", "vpc-id"}, {"Values", {first.vpc}}},
                                    Json{{"Name", "state"}, {"Values", {"available"}}}});
  const Json standing = ec2->paginate("DescribeNatGateways", {{"Filter", filters}}, "NatGateways");
  ASSERT_EQ(standing.size(), 1u);
  const auto deleted = std::find_if(first.nats.begin(), first.nats.end(),
                                    [&](const auto& n) { return n.id != standing[0]["NatGatewayId"]; });
  const std::string subnet =
      ec2->call("CreateSubnet", {{"VpcId", first.vpc}, {"CidrBlock", "10.20.251.0/24"}})["Subnet"]["SubnetId"];
  const std::string theirs = ec2->call("CreateNatGateway", {{"SubnetId", subnet}, {"AllocationId", deleted->allocation}})
                                 ["NatGateway"]["NatGatewayId"];
  // Its NAT gateways and tables (two scenes share the account and region, and so their addresses).
  const auto gatewaysAndTables = [](const testing::Scene& scene) {
    const Json state = testing::untagged(testing::awsState(scene));
    return Json{{"nat_gateways", state["nat_gateways"]}, {"route_tables", state["route_tables"]}};
  };
  const Json firstHeld = gatewaysAndTables(first);

  ProgramRun stopped = run({"--revert"});
  EXPECT_EQ(stopped.status, 1);
  const std::string log = readFile(root + "/backups/log/trelmark.log");
  const std::string rest = "111111111111:" + scenes[1].vpc + ", 111111111111:" + scenes[2].vpc;
  EXPECT_NE(log.find("walk failed: 0 VPCs done, 0 passed over, 1 failed (" + first.vpc + "); mend what the lines of " +
                     first.account + ":" + first.vpc + " above name, then rerun trelmark --yaml_file " + yaml +
                     " --revert --vpcs " + first.account + ":" + first.vpc + " to go on with it; not reached: " + rest +
                     "; trelmark --yaml_file " + yaml + " --revert --vpcs 111111111111:" + scenes[1].vpc +
                     ",111111111111:" + scenes[2].vpc + " takes them alone"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("is held by NAT gateway " + theirs), std::string::npos) << log;
  EXPECT_EQ(gatewaysAndTables(first), firstHeld);

  ProgramRun rest2 = run({"--revert", "--vpcs", "111111111111:" + scenes[1].vpc + ",111111111111:" + scenes[2].vpc});
  EXPECT_EQ(rest2.status, 0) << rest2.out << rest2.err;
  for (size_t i : {size_t{1}, size_t{2}}) EXPECT_EQ(gatewaysAndTables(scenes[i]), original[i]) << i;
  EXPECT_EQ(gatewaysAndTables(first), firstHeld);

  // The operator takes the other way (their gateway and the address go) with
  // the account's Elastic IP quota used up: the walk's revert, and its dry
  // run, refuse the first VPC before any change, naming the address short;
  // with room in the quota the revert brings it back on a new address.
  ec2->call("DeleteNatGateway", {{"NatGatewayId", theirs}});
  ec2->call("ReleaseAddress", {{"AllocationId", deleted->allocation}});
  auto& moto = testing::MotoServer::instance();
  const int held = static_cast<int>(ec2->paginate("DescribeAddresses", Json::object(), "Addresses").size());
  moto.setEipQuota(held);
  const Json released = gatewaysAndTables(first);
  const std::string shortOf = "**Error** the revert allocates 1 new Elastic IP in place of released ones (" +
                              deleted->ip + " (" + deleted->allocation + ") of NAT gateway " + deleted->id +
                              ") and the account's Elastic IP quota has no room for it: nothing was changed; ";
  for (const std::vector<std::string>& command :
       {std::vector<std::string>{"--revert", "--dry_run"}, std::vector<std::string>{"--revert"}}) {
    SCOPED_TRACE(joined(command, " "));
    ProgramRun refused = run(command);
    EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
    EXPECT_NE(refused.err.find(shortOf), std::string::npos) << refused.err;
    // The way on is the command refused, a dry run's with --dry_run.
    const std::string again = "trelmark --yaml_file " + yaml + " " + joined(command, " ") + " --vpcs " +
                              first.account + ":" + first.vpc;
    EXPECT_NE(refused.err.find("quota raised, then run " + again + " again"), std::string::npos) << refused.err;
    EXPECT_EQ(gatewaysAndTables(first), released);
  }
  moto.setEipQuota(held + 1);
  ProgramRun back = run({"--revert"});
  EXPECT_EQ(back.status, 0) << back.out << back.err;
  EXPECT_EQ(ec2->paginate("DescribeNatGateways", {{"Filter", filters}}, "NatGateways").size(), first.nats.size());
}

}  // namespace
}  // namespace trelmark
