// mode_requests [MODE ...]
// Requests of every mode, and of a revert after it, on a VPC with 20 NAT
// gateways and 200 route tables (10 per NAT gateway, the first associated
// with a private subnet), by operation, beside the least the steps need (a
// page is a request), each mode on a freshly seeded AWS test peer and test
// controller. Run by hand: cmake --build build --target mode_requests &&
// build/mode_requests. docs/performance.md explains every request
// beyond the least.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "emulators/controller_process.h"
#include "modes/controller_scene.h"
#include "modes/mode_run.h"
#include "modes/scene.h"
#include "package/files.h"
#include "support/moto.h"
#include "request_table.h"
#include "support/test_support.h"

using namespace trelmark;
using namespace trelmark::testing;

namespace {

constexpr int kNat = 20, kTablesPerNat = 10, kTables = kNat * kTablesPerNat;
constexpr int kZones = 4;  // NAT gateway i stands in zone i % 4

using bench::Counts;

// Sizes by throughput, as the replace modes' tests do.
const char* const kSpanRatingTable = R"({"id": "span_rating_table", "span_rating_table": [
  {"instance": "t3.micro", "throughput": 300000.0},
  {"instance": "t3.small", "throughput": 600000.0},
  {"instance": "t3.medium", "throughput": 1200000.0},
  {"instance": "c5.large", "throughput": 100000000000.0}]})";

struct Mode {
  std::string id;
  // The least of a run and of the revert after it, by "<service> <operation>"
  // (AWS) or "controller <action>".
  std::function<Counts()> run, revert;
};

// What a run pays to reach AWS and its mirror: the role session, the look-up
// of the VPC, and the mirror's listing before (download), at the first
// upload and at the last (which mends whatever happened to the copy
// meanwhile). The uploads and removals the least counts are the objects the
// run changed in the bucket.
Counts session() { return {{"sts AssumeRole", 1}, {"ec2 DescribeVpcs", 1}, {"s3 ListObjectsV2", 3}}; }

// The controller: a login, and on a mode's run the access account looked up
// (list_accounts, get_ctrl_aws_acct_num) and created, since the scene's
// controller does not know it.
Counts controllerRun() {
  return {{"controller login", 1},
          {"controller list_accounts", 1},
          {"controller get_ctrl_aws_acct_num", 1},
          {"controller setup_account_profile", 1}};
}

// Backing up and tagging the tables that use the NAT gateways after one
// listing of them, and sizing `sized` NAT gateways (their subnets, two
// CloudWatch reads each).
Counts discovery(int sized) {
  return {{"ec2 DescribeNatGateways", 1},
          {"ec2 DescribeRouteTables", 1},
          {"ec2 CreateTags", 1},
          {"ec2 DescribeSubnets", 1},
          {"monitoring GetMetricStatistics", 2 * sized}};
}

// A spoke gateway beside each NAT gateway (a primary and its HA gateways),
// after one look-up of the VPC at the controller, and SNAT on the primary.
Counts spokeSet() {
  return {{"controller list_vpcs_summary", 1},
          {"controller create_multicloud_primary_gateway", 1},
          {"controller create_multicloud_ha_gateway", kNat - 1},
          {"controller enable_snat", 1}};
}
Counts spokeSetGone() {
  return {{"controller login", 1}, {"controller disable_snat", 1}, {"controller delete_multicloud_gateway", kNat}};
}

Counts plus(Counts a, const Counts& b) {
  for (const auto& [op, n] : b) a[op] += n;
  return a;
}

// Every step that works on a recorded NAT gateway (a move, a deletion, a
// re-creation, a refresh of the records, a snapshot's undo) lists the VPC's
// NAT gateways once, since recorded ids go stale once a revert re-created
// NAT gateways; every move of routes reads the VPC's route tables before it
// changes them (it moves only the routes still on the gateway and names
// their targets as they stand), and a move that leaves a NAT gateway then
// lists the route tables that still use it (`checked`).
Counts steps(int listings, int moves = 0, int checked = 0) {
  Counts c{{"ec2 DescribeNatGateways", listings}};
  if (moves + checked) c["ec2 DescribeRouteTables"] = moves + checked;
  return c;
}

// Every NAT route of the scene: two in each table.
constexpr int kNatRoutes = 2 * kTables;
// The routes of the NAT gateways that keep_one and the zone-affinity merge
// move to their zone's first one (four further NAT gateways per zone).
constexpr int kMerged = kNat - kZones;

Counts releaseRun() {
  const int released = kNat - 1;
  Counts c = plus(session(), discovery(kNat));
  c.erase("ec2 CreateTags");  // this mode tags no table
  return plus(plus(c, steps(2 * released, released, released)),  // a move and a deletion per released NAT gateway
              {{"ec2 DescribeNatGateways", released},            // each deletion's wait
               {"ec2 ReplaceRoute", 2 * kTablesPerNat * released},
               {"ec2 DeleteNatGateway", released}});
}
Counts releaseRevert() {
  const int released = kNat - 1;
  // A re-creation and a move back per released NAT gateway.
  return plus(plus(session(), steps(2 * released, released)),
              {{"ec2 CreateNatGateway", released},
               {"ec2 DescribeNatGateways", released},  // each re-creation's wait
               {"ec2 ReplaceRoute", 2 * kTablesPerNat * released}});
}
// The retain-EIP plan: the least busy NAT gateway's routes move to the second,
// every NAT gateway is deleted (and waited for) and a spoke gateway comes up
// on its Elastic IP; the revert re-creates each and puts every route back.
// Steps: the records refreshed, the move, a deletion per NAT gateway.
Counts retainRun() {
  return plus(plus(plus(session(), controllerRun()), plus(discovery(kNat), spokeSet())),
              plus(steps(1 + 1 + kNat, 1, 1), {{"ec2 ReplaceRoute", 2 * kTablesPerNat},
                                               {"ec2 DeleteNatGateway", kNat},
                                               {"ec2 DescribeNatGateways", kNat}}));  // each deletion's wait
}
// Steps: a re-creation per NAT gateway, the move back, and the undo of each
// snapshot that moves routes to the NAT gateways now standing (`snapshotUndos`).
Counts retainRevert(int snapshotUndos) {
  return plus(plus(session(), spokeSetGone()),
              plus(steps(kNat + 1 + snapshotUndos, 1), {{"ec2 CreateNatGateway", kNat},
                                                        {"ec2 DescribeNatGateways", kNat},  // waits
                                                        {"ec2 ReplaceRoute", kNatRoutes}}));
}

const std::vector<Mode>& modes() {
  static const std::vector<Mode> all = {
      {"delete_exitgates_release_eips", releaseRun, releaseRevert},
      // The same walk on one VPC: a second role session (the bucket's and the
      // VPC's account).
      {"delete_exitgates_release_eips_multiple_account",
       [] { return plus(releaseRun(), {{"sts AssumeRole", 1}}); },
       [] { return plus(releaseRevert(), {{"sts AssumeRole", 1}}); }},
      // No step history, so no mirror; the Elastic IP quota checked first
      // (the account's limit and the addresses in use).
      {"replace_exitgate_with_new_eip",
       [] {
         return plus(plus(plus(controllerRun(), discovery(kNat)), spokeSet()),
                     {{"sts AssumeRole", 1},
                      {"ec2 DescribeVpcs", 1},
                      {"s3 ListObjectsV2", 3},
                      {"ec2 DescribeAccountAttributes", 1},
                      {"ec2 DescribeAddresses", 1},
                      {"controller list_primary_and_ha_spoke_gateways", 1}});
       },
       [] {
         return plus(spokeSetGone(), {{"sts AssumeRole", 1},
                                      {"ec2 DescribeVpcs", 1},
                                      {"controller list_primary_and_ha_spoke_gateways", 1},
                                      {"controller list_vpcs_summary", 1},  // the primary's HA gateways by name
                                      {"ec2 DescribeNatGateways", 1}});   // a NAT gateway still stands
       }},
      {"replace_exitgate_with_new_eip_and_test",
       [] {
         return plus(plus(plus(session(), controllerRun()), plus(discovery(kNat), spokeSet())),
                     plus(steps(1),  // the records refreshed
                          {{"ec2 DescribeAccountAttributes", 1}, {"ec2 DescribeAddresses", 1}}));
       },
       [] { return plus(session(), spokeSetGone()); }},
      {"keep_one_exitgate_per_az",
       [] {
         // Steps: the records refreshed, a move per merged NAT gateway.
         return plus(plus(session(), controllerRun()), plus(plus(discovery(kNat), steps(1 + kMerged, kMerged, kMerged)),
                                                            {{"ec2 ReplaceRoute", 2 * kTablesPerNat * kMerged}}));
       },
       [] {
         // Steps: a move back per merged NAT gateway.
         return plus(plus(session(), steps(kMerged, kMerged)), {{"ec2 ReplaceRoute", 2 * kTablesPerNat * kMerged}});
       }},
      // Both snapshots (rt/s1, rt/s2) move routes back on their undo.
      {"replace_exitgate_retain_eip_no_tmp_exitgate", retainRun, [] { return retainRevert(2); }},
      // Five steps: the tables backed up and tagged after a NAT-gateway
      // listing; every NAT route but the default one deleted after a
      // snapshot (one listing of each kind, the records refreshed from the
      // same NAT-gateway listing); the zones' tables discovered (a listing
      // of the route tables, one page per 100, and of the subnets); the
      // records refreshed, the further NAT gateways' default routes moved to
      // their zone's first one, one step each, and the kept set sized; the
      // zones' tables discovered again as the merge left them (a rerun may
      // start there) and the records refreshed for the virtual ones. The
      // revert creates the deleted routes again (the snapshot's undo: one
      // NAT-gateway listing) and moves the merged ones back, one step each.
      {"prepare_exitgate_az_affinity",
       [] {
         const int tablePages = (kTables + 2 + 99) / 100;  // the private tables, the main and the public one
         return plus(plus(session(), steps(1 + 1 + 1 + kMerged + 1, kMerged, kMerged)),
                     {{"ec2 DescribeRouteTables", 3 + 2 * tablePages},
                      {"ec2 CreateTags", 1},
                      {"ec2 DescribeSubnets", 3},
                      {"ec2 DeleteRoute", kTables},
                      {"ec2 ReplaceRoute", kTablesPerNat * kMerged},
                      {"monitoring GetMetricStatistics", 2 * kZones}});
       },
       [] {
         return plus(plus(session(), steps(1 + kMerged, kMerged)),
                     {{"ec2 CreateRoute", kTables}, {"ec2 ReplaceRoute", kTablesPerNat * kMerged}});
       }},
      // Without the preparation's records it discovers the NAT gateways
      // itself and runs the retain-EIP plan.
      // Its first snapshot only holds the routes: its undo sends nothing.
      {"replace_exitgate_with_az_affinity", retainRun, [] { return retainRevert(1); }},
  };
  return all;
}

// Every object of the bucket by key, with its ETag.
std::map<std::string, std::string> bucket(const Scene& scene) {
  std::map<std::string, std::string> out;
  for (const auto& o : sceneClient(scene, "s3")->paginate("ListObjectsV2", {{"Bucket", scene.bucket}}, "Contents"))
    out[o.at("Key").get<std::string>()] = o.at("ETag").get<std::string>();
  return out;
}

// One PutObject for each object a run added or changed; the objects it took
// away in DeleteObjects requests of up to 1,000 keys.
Counts mirrorChanges(const std::map<std::string, std::string>& before,
                     const std::map<std::string, std::string>& after) {
  Counts c;
  for (const auto& [key, etag] : after) {
    auto was = before.find(key);
    if (was == before.end() || was->second != etag) ++c["s3 PutObject"];
  }
  int removed = 0;
  for (const auto& [key, etag] : before)
    if (!after.count(key)) ++removed;
  if (removed > 0) c["s3 DeleteObjects"] = (removed + 999) / 1000;
  return c;
}

Counts controllerSince(const ControllerProcess& controller, size_t from) {
  Counts seen;
  const auto actions = controller.actions();
  for (size_t i = from; i < actions.size(); ++i) ++seen["controller " + actions[i]];
  return seen;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    std::vector<std::string> wanted(argv + 1, argv + argc);
    auto& moto = MotoServer::instance();
    TempDir certs;
    ControllerProcess controller(std::string(TM_BINARY_DIR) + "/test_controller", certs.path());
    std::vector<std::pair<std::string, int>> beyond;
    std::vector<std::string> failed;
    for (const auto& mode : modes()) {
      if (!wanted.empty() && std::find(wanted.begin(), wanted.end(), mode.id) == wanted.end()) continue;
      moto.reset();
      // Full pages, as AWS answers most listings: the least counts one request per listing.
      moto.setPageSize("*", 0);
      moto.setEipQuota(1000);  // the new-EIP modes allocate one per spoke gateway
      controller.reset();
      TempDir dir;
      SceneSpec spec;
      spec.traffic.clear();
      for (int i = 0; i < kNat; ++i) spec.traffic.push_back(1e9 * (i + 1));
      spec.tablesPerNat = kTablesPerNat;
      const Scene scene = buildScene(spec);
      Json config = mode.id == "delete_exitgates_release_eips_multiple_account"
                        ? migrationConfig({scene}, dir.path())
                        : withController(sceneConfig(scene, dir.path(), mode.id), controller);
      if (config.contains("vpc")) {
        // As the replace modes' tests configure them: sized by traffic,
        // tagged, no connectivity test, no configured Elastic IPs.
        config["vpc"]["spoke_gw_size"] = nullptr;
        config["vpc"]["spoke_gw_tag"] = "team,net";
        config["vpc"]["eips"] = Json::array();
        writeFileAtomic(dir.path() + "/tests_in.json", "[]");
        config["test"] = {{"enable_test", false},
                          {"input_test_config", dir.path() + "/tests_in.json"},
                          {"output_test_config", dir.path() + "/tests_out.json"}};
      }
      const std::string yaml = writeConfig(dir.path() + "/mode.yaml", config);
      writeFileAtomic(dir.path() + "/span.yaml", kSpanRatingTable);
      const std::vector<std::string> args = {"--yaml_file", yaml, "--span_rating_table", dir.path() + "/span.yaml"};
      const auto env = controllerEnvironment(controller);

      for (bool revert : {false, true}) {
        const std::string title = mode.id + (revert ? " --revert" : "");
        const auto before = bucket(scene);
        const size_t aws0 = moto.requests().size(), ctl0 = controller.actions().size();
        std::vector<std::string> a = args;
        if (revert) a.push_back("--revert");
        ProgramRun run = runProgram(kTrelmarkBinary, a, dir.path(), env);
        if (run.status != 0) {
          std::cerr << title << " ended with status " << run.status << ":\n" << run.out << run.err;
          failed.push_back(title);
          break;
        }
        const Counts made = plus(bench::awsRequestsSince(aws0), controllerSince(controller, ctl0));
        const Counts least = plus(revert ? mode.revert() : mode.run(), mirrorChanges(before, bucket(scene)));
        beyond.emplace_back(title, bench::printRequestTable(title, made, least));
      }
    }
    std::printf("\n%-56s %8s\n", "run", "beyond");
    for (const auto& [title, n] : beyond) std::printf("%-56s %8d\n", title.c_str(), n);
    for (const auto& title : failed) std::printf("%-56s %8s\n", title.c_str(), "failed");
    return failed.empty() ? 0 : 1;
  } catch (const std::exception& e) {
    std::cerr << "mode_requests: " << e.what() << "\n";
    return 1;
  }
}
