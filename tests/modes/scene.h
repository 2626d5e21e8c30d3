#pragma once
// A VPC egress scene on the AWS test peer for the mode tests: NAT gateways on
// Elastic IPs in public subnets, one private route table per NAT gateway
// (default route and one more), a VGW propagating into the first one,
// daily NAT traffic in CloudWatch, and an empty backup bucket. States are
// read back with every AWS-generated id replaced by a stable name, so runs
// on separate seedings compare.
#include <map>
#include <string>
#include <vector>

#include "aws/client.h"
#include "package/json.h"

namespace trelmark::testing {

struct SceneSpec {
  // Bytes per day of each NAT gateway (its size of the list is the number
  // of NAT gateways); the busiest day is the last day written.
  std::vector<double> traffic{3e9, 1e9, 2e9};
  // NAT gateways 0 and 1 share one public subnet.
  bool sharedSubnet = false;
  // The zone (0 = us-east-1a, 1 = us-east-1b, ...) of each NAT gateway's
  // subnets; empty: NAT gateway i in zone i % 4.
  std::vector<int> zones{};
  int days = 3;
  // Private route tables per NAT gateway; the first is associated with a
  // private subnet, the others stand alone.
  int tablesPerNat = 1;
};

struct SceneNat {
  std::string name, id, subnet, allocation, ip;
};

struct Scene {
  std::string vpc;
  std::string bucket = "trelmark-backups";
  std::vector<SceneNat> nats;
  std::map<std::string, std::string> names;  // seeded id -> stable name
};

Scene buildScene(const SceneSpec& spec);

// A VPC for the zone-affinity modes: NAT gateways in public subnets of the
// given zones ("a" is us-east-1a), a private table "private" shared by one
// private subnet of each shared zone and routed (default route and
// 192.168.100.0/24) to NAT gateway `sharedNat`, a private table
// "private<i>" of its own for every other NAT gateway (default route and
// 192.168.<i>.0/24, one private subnet in the gateway's zone), public
// subnets without a NAT gateway in the public-only zones, and spare
// Elastic IPs ("spare<j>").
struct AzSceneSpec {
  std::vector<std::string> natZones{"a", "a", "b"};
  std::vector<std::string> sharedZones{"a", "b", "c"};
  std::vector<std::string> publicOnlyZones{"c"};
  size_t sharedNat = 1;
  int spareEips = 0;
};
Scene buildAzScene(const AzSceneSpec& spec);
// The public IPs of the spare Elastic IPs, in order.
std::vector<std::string> spareIps(const Scene& scene);

// A delete_exitgates_release_eips-style configuration of the scene's VPC
// with every folder under root.
Json sceneConfig(const Scene& scene, const std::string& root, const std::string& id, int hs_mode = 2);
std::string sceneVpcFolder(const Scene& scene, const std::string& root);

// Route tables by name (a table made by a run by "rtb@" and its Name tag) (routes, associations, propagating VGWs), available
// NAT gateways as "nat@<subnet>/<eip>", Elastic IPs and whether each is in use.
Json awsState(const Scene& scene);
// Every file of the VPC folder and every object of the bucket with its
// content, ids, the root folder and times replaced.
Json storeState(const Scene& scene, const std::string& root);

// The keys of the backup bucket, sorted, ids replaced.
std::vector<std::string> backupKeys(const Scene& scene);

// Text with every known id (seeded, or a NAT gateway named by its subnet and
// address), the root folder and every timestamp replaced.
std::string normalized(const Scene& scene, const std::string& text, const std::string& root = "");

// What a person looks at: available NAT gateways ("<id> in <subnet name> on
// <public IP>") and the NAT routes of each route table by its Name tag.
Json showState(const Scene& scene);

// The environment the real binaries need to reach the peer.
std::map<std::string, std::string> peerEnvironment();

}  // namespace trelmark::testing
