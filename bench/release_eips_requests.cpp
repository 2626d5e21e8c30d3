// Requests of one delete-and-release run on a VPC with 20 NAT gateways and
// 200 route tables, by operation, beside the least the steps need. Run by
// hand: cmake --build build --target release_eips_requests &&
// build/release_eips_requests. docs/performance.md explains every
// request beyond the least.
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <string>

#include "modes/mode_run.h"
#include "modes/scene.h"
#include "request_table.h"
#include "support/moto.h"
#include "support/test_support.h"

using namespace trelmark;
using namespace trelmark::testing;

int main() {
  constexpr int kNat = 20, kTablesPerNat = 10;
  auto& moto = MotoServer::instance();
  moto.reset();
  // Full pages, as AWS answers most listings: the least below counts one
  // request per listing.
  moto.setPageSize("*", 0);
  SceneSpec spec;
  spec.traffic.clear();
  for (int i = 0; i < kNat; ++i) spec.traffic.push_back(1e9 * (i + 1));
  spec.tablesPerNat = kTablesPerNat;
  Scene scene = buildScene(spec);
  TempDir dir;
  const std::string yaml = writeSceneConfig(scene, dir.path(), "delete_exitgates_release_eips");
  const size_t seeded = moto.requests().size();

  ProgramRun run = runTrelmark(dir.path(), {"--yaml_file", yaml});
  if (run.status != 0) {
    std::cerr << "the run failed:\n" << run.out << run.err;
    return 1;
  }
  const bench::Counts seen = bench::awsRequestsSince(seeded);

  // The least the steps need; a page is one request.
  const int released = kNat - 1, tables = kNat * kTablesPerNat, files = tables + released + 3;
  // The S3 copy follows the steps: an upload after the discovery's record,
  // and per released NAT gateway after its move is named and recorded, its
  // deletion named, its backup written and its deletion recorded. The first
  // lists the folder; each raises the serial and sends what changed: the
  // pending-step file once a step is named, the undo history and the cleared
  // pending step once it is recorded (each again after the first time), the
  // backups once. The run's last upload lists the folder again and then
  // finds nothing to send.
  const int stepUploads = 1 + 5 * released, steps = 2 * released;
  const int resent = 2 * steps - 2;  // the undo history and the pending step, but their first upload
  const std::map<std::string, int> least = {
      {"sts AssumeRole", 1},
      {"ec2 DescribeVpcs", 1},  // the look-up of the VPC, before any record
      {"s3 ListObjectsV2", 3},  // the download's, the first upload's, the last upload's
      // discovery; each step's listing of the VPC's (move and deletion), since
      // recorded ids go stale once a revert re-created NAT gateways; each
      // deletion's wait
      {"ec2 DescribeNatGateways", 1 + 2 * released + released},
      // the backup of the tables that use the NAT gateways; each move's read
      // of the tables before it moves, and its check that no route still
      // uses the gateway it moved from; each deletion's own check, its last
      // request before DeleteNatGateway (a run may come back to a deletion
      // long after its move)
      {"ec2 DescribeRouteTables", 1 + 3 * released},
      {"ec2 DescribeSubnets", 1},  // sizing: subnets of the NAT gateways
      {"monitoring GetMetricStatistics", 2 * kNat},
      {"ec2 ReplaceRoute", 2 * kTablesPerNat * released},
      {"ec2 DeleteNatGateway", released},
      {"s3 PutObject", files + resent + steps + stepUploads},  // steps: the pending step named
  };
  bench::printRequestTable("", seen, least);
  std::printf("(controller requests: none; this mode never contacts the controller)\n");
  return 0;
}
