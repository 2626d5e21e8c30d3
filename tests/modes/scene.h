#pragma once
// A VPC egress scene on the AWS test peer for the mode tests: NAT gateways on
// Elastic IPs in public subnets, one private route table per NAT gateway
// (default route and one more), a VGW propagating into the first one,
// daily NAT traffic in CloudWatch, and an empty backup bucket. States are
// read back with every AWS-generated id replaced by a stable name, so runs
// on separate seedings compare.
#include <map>
#include <set>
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
  // Where the VPC lives. An account other than the test keys' own is reached
  // through an assumed role, as the modes reach it; the backup bucket always
  // belongs to the test keys' account.
  std::string account = "123456789012";
  std::string region = "us-east-1";
  // Off for the second and later scenes of one bucket.
  bool createBucket = true;
  // Put before every stable name, so that the names of several scenes of
  // one test stay apart.
  std::string label = "";
  // NAT gateways without any CloudWatch datapoint, as one created since.
  std::set<size_t> withoutData{};
};

// NAT gateway i with traffic[i] in zone zones[i] (0 = us-east-1a).
SceneSpec zoned(std::vector<double> traffic, std::vector<int> zones);

struct SceneNat {
  std::string name, id, subnet, allocation, ip;
};

struct Scene {
  std::string account = "123456789012";
  std::string region = "us-east-1";
  aws::AwsCredentials credentials{"testing", "testing", ""};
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
  // A VGW ("vgw") propagating into the shared table.
  bool vgwOnShared = false;
  // An S3 gateway endpoint ("vpce-s3") that holds the shared table (its
  // prefix-list route "pl-s3" there).
  bool s3EndpointOnShared = false;
  // ::/0 to an egress-only internet gateway ("eigw") in the shared table.
  bool ipv6EgressOnShared = false;
  // 10.99.0.0/16 to a Gateway Load Balancer endpoint ("vpce-gwlb") in the
  // shared table.
  bool gwlbRouteOnShared = false;
};
Scene buildAzScene(const AzSceneSpec& spec);
// The public IPs of the spare Elastic IPs, in order.
std::vector<std::string> spareIps(const Scene& scene);

// NAT gateway i of the scene once more, in its subnet on its own Elastic IP
// and a second one ("eip<i>-secondary"), its routes moved onto it: a NAT
// gateway with a secondary Elastic IP.
void giveSecondaryEip(Scene& scene, size_t i);
// NAT gateway i deleted and made again in its subnet on its Elastic IP, its
// routes moved onto it: the same gateway to the VPC, under a new id.
void recreateInPlace(Scene& scene, size_t i);
// The route tables of the scene's VPC whose routes name NAT gateway `nat`.
std::vector<std::string> tablesRoutingTo(const Scene& scene, const std::string& nat);
// Every route of the scene's VPC that names NAT gateway `from` put on `to`.
void moveNatRoutes(const Scene& scene, const std::string& from, const std::string& to);
// A public NAT gateway ("nat-added") that no route uses, on an Elastic IP of
// its own in a subnet of its own (x.y.250.0/24 of the VPC's x.y.0.0/16) in NAT
// gateway 0's zone, added to the scene's NAT gateways: one the operator made
// after a run.
SceneNat addPublicNat(Scene& scene);
// The id of the VPC's main route table.
std::string mainTable(const Scene& scene);
// Whether the Elastic IP of that scene name ("eip0-secondary") is associated.
bool associated(const Scene& scene, const std::string& name);
// A private NAT gateway ("private-nat", no Elastic IP) in a subnet of its own
// ("subnet-private-nat") in NAT gateway 0's zone, carrying `range` in every
// route table of the VPC that routes to a NAT gateway. Returns its id.
std::string addPrivateNat(Scene& scene, const std::string& range, const std::string& cidr);

// A delete_exitgates_release_eips-style configuration of the scene's VPC
// with every folder under root.
Json sceneConfig(const Scene& scene, const std::string& root, const std::string& id, int hs_mode = 2);
std::string sceneVpcFolder(const Scene& scene, const std::string& root);

// A VPC-migration configuration of the scenes' VPCs (accounts and, in each,
// regions in the order of their first scene; role "migration" in every
// account), with the backups under <root>/backups, as sceneVpcFolder has
// them, and the main log in <root>/backups/log.
Json migrationConfig(const std::vector<Scene>& scenes, const std::string& root);

// Route tables by name (a table made by a run by "rtb@" and its Name tag) (routes, associations, propagating VGWs),
// available NAT gateways as "nat@<subnet>/<eip>", Elastic IPs and whether each is in use, and, where the VPC has
// endpoints, the route tables each one holds.
Json awsState(const Scene& scene);
// The NAT gateway ids the routes of each route table of the scene's VPC go
// to, the tables by their Name tag.
std::map<std::string, std::set<std::string>> natRoutes(const Scene& scene);
// The target of each route table's route to `destination`, the tables by
// their Name tag; tables without such a route left out.
std::map<std::string, std::string> routesTo(const Scene& scene, const std::string& destination);
// awsState without the route tables' tags: a revert keeps the tags a run
// put on the tables it backed up.
Json awsStateWithoutTags(const Scene& scene);
// The state without the tag that the zone-affinity preparation puts on the
// NAT-routed tables for good (its revert keeps it, with its first record).
Json untagged(Json awsState);
// A storeState with that tag set aside in the route-table backups (each
// backup's JSON in place of its text): backed up again on another machine
// after a killed run tagged the tables, the tables show it. Only their routes
// are read back, and a revert keeps the tag.
Json untaggedBackups(Json storeState);
// Every file of the VPC folder and every object of the bucket with its
// content, ids, the root folder and times replaced.
Json storeState(const Scene& scene, const std::string& root);
// The same for several scenes sharing one bucket: the files of every VPC
// folder by their path under <root>/backups.
Json storeState(const std::vector<Scene>& scenes, const std::string& root);

// The keys of the backup bucket, sorted, ids replaced.
std::vector<std::string> backupKeys(const Scene& scene);

// Text with every known id (seeded, or a NAT gateway named by its subnet and
// address), the root folder and every timestamp replaced.
std::string normalized(const Scene& scene, const std::string& text, const std::string& root = "");

// What a person looks at: available NAT gateways ("<id> in <subnet name>
// (<zone>) on <public IP>") and, for each route table by its Name tag, its id, its NAT
// routes ("<destination> -> <NAT gateway as above> (<state>)", " blackhole"
// after it when the gateway is gone) and the VGWs propagating into it.
Json showState(const Scene& scene);

// The environment the real binaries need to reach the peer.
std::map<std::string, std::string> peerEnvironment();

// A client of the scene's account and region (S3: the bucket's account); in
// the test keys' account the checker's (checkerClient: whole pages).
aws::AwsClientPtr sceneClient(const Scene& scene, const std::string& service);

}  // namespace trelmark::testing
