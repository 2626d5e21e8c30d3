/*
 * Builds test VPCs on the AWS peer, changes them the way a run would, and reads them back as
 * sorted, id-free JSON so that tests can compare snapshots. buildScene and buildAzScene create the
 * resources and record an id-to-name map in Scene.names. The change helpers (recreateNat,
 * moveNatRoutes, addPublicNat, addPrivateNat) update that map and scene.nats as they go. awsState,
 * storeState, showState and normalized read the VPC, its backup folder and its bucket, then pass
 * the text through allNames and normalizedWith. A scene must be built before any helper or
 * snapshot is called on it, and an id is only shown by name once it has been recorded.
 */
#include "modes/scene.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <regex>
#include <stdexcept>
#include <utility>

#include <gtest/gtest.h>

#include "lib/direct_road.h"
#include "lib/s3_serial.h"
#include "package/files.h"
#include "support/moto.h"

namespace trelmark::testing {
namespace {

// The test keys' account. accountCredentials skips AssumeRole for it, and migrationConfig names it
// as the bucket's account.
const char* kAccount = "123456789012";

// Signed with the test keys, against the peer that AWS_ENDPOINT_URL names.
aws::AwsClientPtr client(const std::string& service) {
  // The region is always us-east-1, whatever the scene's region. This client serves S3, the STS
  // call and all of buildAzScene.
  return std::make_shared<aws::AwsClient>(service, "us-east-1", aws::AwsCredentials{"testing", "testing", ""});
}

// The test keys' own account, or a role assumed into another one.
aws::AwsCredentials accountCredentials(const std::string& account) {
  // For any other account, the role "migration" in that account is assumed. Only then is the
  // session token non-empty.
  if (account == kAccount) return {"testing", "testing", ""};
  const Json reply = client("sts")->call(
      "AssumeRole", {{"RoleArn", "arn:aws:iam::" + account + ":role/migration"}, {"RoleSessionName", "scene"}});
  const Json& c = reply.at("Credentials");
  return {c.at("AccessKeyId"), c.at("SecretAccessKey"), c.at("SessionToken")};
}

// A one-entry TagSpecifications array that carries just a Name tag, for the given resource type.
Json tagSpec(const std::string& type, const std::string& name) {
  return Json::array({{{"ResourceType", type}, {"Tags", Json::array({{{"Key", "Name"}, {"Value", name}}})}}});
}

// The first Name tag's value. Returns "" when the resource has no Tags or no Name tag.
std::string nameTag(const Json& resource) {
  for (const auto& t : resource.value("Tags", Json::array()))
    if (t.value("Key", "") == "Name") return t.value("Value", "");
  return "";
}

// Noon UTC on the day daysAgo days before now. Every metric of one day therefore falls inside a
// single UTC day, e.g. daysAgo 1 gives yesterday at 12:00:00Z.
std::string isoDay(int daysAgo) {
  std::time_t t = std::time(nullptr) - static_cast<std::time_t>(daysAgo) * 86400;
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT12:00:00Z", std::gmtime(&t));
  return buf;
}

// Seeded names plus every NAT gateway of the VPC, named by where it stands.
std::map<std::string, std::string> allNames(const Scene& scene) {
  // Works on a copy, so the scene keeps only its seeded names. Every later entry uses emplace, so
  // a seeded name always wins over a derived one.
  auto names = scene.names;
  auto ec2 = sceneClient(scene, "ec2");
  Json gws = ec2->paginate("DescribeNatGateways",
                           {{"Filter", Json::array({{{"Name", "vpc-id"}, {"Values", {scene.vpc}}}})}}, "NatGateways");
  for (const auto& gw : gws) {
    // Named after the last address whose allocation has a name. It stays "?" when none of them
    // does.
    std::string where = "?";
    for (const auto& a : gw.value("NatGatewayAddresses", Json::array())) {
      auto it = names.find(a.value("AllocationId", ""));
      if (it != names.end()) where = it->second;
    }
    auto subnet = names.find(gw.value("SubnetId", ""));
    // For example, a gateway in subnet-public0 on eip0 becomes "nat@subnet-public0/eip0".
    // buildScene never records NAT ids, so its gateways, and any recreated one, are always named
    // this way.
    const std::string name = "nat@" + (subnet == names.end() ? "?" : subnet->second) + "/" + where;
    names.emplace(gw.at("NatGatewayId").get<std::string>(), name);
  }
  // Addresses the test controller allocated for its gateways, by the
  // gateway's name (their Name tag).
  const Json addresses = ec2->call("DescribeAddresses", Json::object());
  // Lists every address of the account, not only this VPC's. Only addresses that carry a Name tag
  // and have no seeded name are added.
  for (const auto& a : addresses["Addresses"])
    if (a.contains("AllocationId") && !names.count(a["AllocationId"].get<std::string>()) && !nameTag(a).empty())
      names.emplace(a["AllocationId"].get<std::string>(), "eip@" + nameTag(a));
  // Route tables that a run made (per-zone clones) by their Name tag.
  for (const auto& t : ec2->paginate("DescribeRouteTables",
                                     {{"Filters", Json::array({{{"Name", "vpc-id"}, {"Values", {scene.vpc}}}})}},
                                     "RouteTables"))
    names.emplace(t.at("RouteTableId").get<std::string>(), "rtb@" + nameTag(t));
  return names;
}

// Replaces each known id in the text with its name.
std::string replaceIds(std::string text, const std::map<std::string, std::string>& names) {
  // Longest ids first, so no id that is the start of another cuts it.
  std::vector<std::pair<std::string, std::string>> pairs(names.begin(), names.end());
  // Only lengths are compared, so ids of equal length keep no fixed order among themselves.
  std::sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  for (const auto& [id, name] : pairs) {
    // An empty id would match at every position, so it is skipped.
    if (id.empty()) continue;
    // The search resumes after the name just written, so a name that contains its own id is not
    // replaced again.
    for (size_t at = text.find(id); at != std::string::npos; at = text.find(id, at + name.size()))
      text.replace(at, id.size(), name);
  }
  return text;
}

// Replaces the root folder, then ids, then times, private IPs and association-like ids, so that
// output from different runs compares equal.
std::string normalizedWith(const std::map<std::string, std::string>& names, const std::string& text,
                           const std::string& root) {
  std::string out = text;
  if (!root.empty()) {
    // The search resumes after the six characters of "<root>".
    for (size_t at = out.find(root); at != std::string::npos; at = out.find(root, at + 6))
      out.replace(at, root.size(), "<root>");
  }
  // Ids are replaced before the regexes run, so a name is never changed by them.
  out = replaceIds(out, names);
  // Matches ISO-style times: 'T' or a space between date and time, optional fractional seconds,
  // and an optional Z or numeric offset.
  static const std::regex time(R"(\d{4}-\d\d-\d\d[T ]\d\d:\d\d:\d\d(\.\d+)?(Z|[+-]\d\d:?\d\d)?)");
  static const std::regex assoc(R"((rtbassoc|eipassoc|eni|igw-attach|vgw-attach)-[0-9a-f]+)");
  static const std::regex privateIp(R"re("PrivateIp": "[0-9.]+")re");
  static const std::regex recordPrivateIp(R"re("private_ip": "[0-9.]+")re");
  out = std::regex_replace(out, time, "<time>");
  out = std::regex_replace(out, privateIp, "\"PrivateIp\": \"<ip>\"");
  out = std::regex_replace(out, recordPrivateIp, "\"private_ip\": \"<ip>\"");
  // Keeps only the prefix, e.g. "rtbassoc-0a1b" becomes "rtbassoc", since these ids are never
  // recorded in names.
  return std::regex_replace(out, assoc, "$1");
}

// Names the VPC's main table and makes the empty backup bucket.
void finishScene(Scene& scene, const aws::AwsClientPtr& ec2, const aws::AwsClientPtr& s3, bool createBucket = true) {
  // The main table comes with the VPC and has no Name tag, so it is named here. The assignment
  // overwrites any earlier name.
  Json main = ec2->call("DescribeRouteTables",
                        {{"Filters", Json::array({{{"Name", "vpc-id"}, {"Values", {scene.vpc}}},
                                                  {{"Name", "association.main"}, {"Values", {"true"}}}})}});
  for (const auto& t : main.at("RouteTables")) scene.names[t["RouteTableId"].get<std::string>()] = "rtb-main";
  // buildScene passes spec.createBucket. buildAzScene always creates the bucket.
  if (createBucket) s3->call("CreateBucket", {{"Bucket", scene.bucket}});
}

}  // namespace

aws::AwsClientPtr sceneClient(const Scene& scene, const std::string& service) {
  // S3 always goes through client(), whatever the scene's account or region.
  if (service == "s3") return client("s3");
  // The test keys' account: the test's own key, read in whole pages.
  // The peer is the one the environment names: the sample VPC tool starts none.
  if (scene.credentials.access_key_id == "testing")
    return std::make_shared<aws::AwsClient>(service, scene.region, checkerCredentials());
  // Scenes on an assumed role use their own temporary keys in the scene's region.
  return std::make_shared<aws::AwsClient>(service, scene.region, scene.credentials);
}

// Steps in order: the VPC; an internet gateway with a public table routed to it; an attached VGW;
// one NAT gateway per traffic entry; all metrics at once; then finishScene and the label.
Scene buildScene(const SceneSpec& spec) {
  Scene scene;
  scene.account = spec.account;
  scene.region = spec.region;
  // Comes first, so every client below uses the account's keys.
  scene.credentials = accountCredentials(spec.account);
  auto ec2 = sceneClient(scene, "ec2");
  auto cw = sceneClient(scene, "monitoring");
  auto s3 = sceneClient(scene, "s3");
  // Public subnets are 10.20.i.0/24 and private ones 10.20.(100+i).0/24. The two ranges stay apart
  // only while there are fewer than 100 traffic entries.
  scene.vpc = ec2->call(
      "CreateVpc", {{"CidrBlock", "10.20.0.0/16"}, {"TagSpecifications", tagSpec("vpc", "scene")}})["Vpc"]["VpcId"];
  scene.names[scene.vpc] = "vpc";
  const std::string igw = ec2->call("CreateInternetGateway")["InternetGateway"]["InternetGatewayId"];
  scene.names[igw] = "igw";
  ec2->call("AttachInternetGateway", {{"InternetGatewayId", igw}, {"VpcId", scene.vpc}});
  const std::string publicRt = ec2->call(
      "CreateRouteTable",
      {{"VpcId", scene.vpc}, {"TagSpecifications", tagSpec("route-table", "public")}})["RouteTable"]["RouteTableId"];
  scene.names[publicRt] = "rtb-public";
  ec2->call("CreateRoute", {{"RouteTableId", publicRt}, {"DestinationCidrBlock", "0.0.0.0/0"}, {"GatewayId", igw}});
  const std::string vgw = ec2->call("CreateVpnGateway", {{"Type", "ipsec.1"}})["VpnGateway"]["VpnGatewayId"];
  scene.names[vgw] = "vgw";
  ec2->call("AttachVpnGateway", {{"VpcId", scene.vpc}, {"VpnGatewayId", vgw}});

  // The zone comes from spec.zones[i] % 4, or from i % 4 when zones is empty. With --second-nat,
  // zones {0,1,2,0} put nat3 in the region's zone "a". at() throws if zones is shorter than
  // traffic.
  const std::string zones[] = {spec.region + "a", spec.region + "b", spec.region + "c", spec.region + "d"};
  std::string sharedSubnet;
  Json metrics = Json::array();
  for (size_t i = 0; i < spec.traffic.size(); ++i) {
    SceneNat nat;
    nat.name = "nat" + std::to_string(i);
    const std::string zone = zones[spec.zones.empty() ? i % 4 : static_cast<size_t>(spec.zones.at(i)) % 4];
    // With sharedSubnet, nat1 goes into nat0's public subnet. It creates no public1 subnet and
    // records no name for one. This depends on i == 0 having set sharedSubnet.
    if (spec.sharedSubnet && i == 1) {
      nat.subnet = sharedSubnet;
    } else {
      nat.subnet =
          ec2->call("CreateSubnet",
                    {{"VpcId", scene.vpc},
                     {"CidrBlock", "10.20." + std::to_string(i) + ".0/24"},
                     {"AvailabilityZone", zone},
                     {"TagSpecifications", tagSpec("subnet", "public" + std::to_string(i))}})["Subnet"]["SubnetId"];
      scene.names[nat.subnet] = "subnet-public" + std::to_string(i);
      // Every public subnet shares the one public table, whose default route goes to the internet
      // gateway.
      ec2->call("AssociateRouteTable", {{"RouteTableId", publicRt}, {"SubnetId", nat.subnet}});
      if (i == 0) sharedSubnet = nat.subnet;
    }
    Json address = ec2->call("AllocateAddress", {{"Domain", "vpc"}});
    nat.allocation = address["AllocationId"];
    nat.ip = address["PublicIp"];
    // The NAT id is not recorded. allNames derives its name from the subnet and allocation
    // recorded here.
    scene.names[nat.allocation] = "eip" + std::to_string(i);
    scene.names[nat.ip] = "ip" + std::to_string(i);
    nat.id = ec2->call("CreateNatGateway",
                       {{"SubnetId", nat.subnet},
                        {"AllocationId", nat.allocation},
                        {"TagSpecifications", tagSpec("natgateway", nat.name)}})["NatGateway"]["NatGatewayId"];

    // Each NAT gateway gets one private subnet in its own zone.
    const std::string privateSubnet =
        ec2->call("CreateSubnet",
                  {{"VpcId", scene.vpc},
                   {"CidrBlock", "10.20." + std::to_string(100 + i) + ".0/24"},
                   {"AvailabilityZone", zone},
                   {"TagSpecifications", tagSpec("subnet", "private" + std::to_string(i))}})["Subnet"]["SubnetId"];
    scene.names[privateSubnet] = "subnet-private" + std::to_string(i);
    std::string rt;
    for (int j = 0; j < spec.tablesPerNat; ++j) {
      const std::string name = "private" + std::to_string(i) + (j == 0 ? "" : "-" + std::to_string(j));
      const std::string table = ec2->call(
          "CreateRouteTable",
          {{"VpcId", scene.vpc}, {"TagSpecifications", tagSpec("route-table", name)}})["RouteTable"]["RouteTableId"];
      scene.names[table] = "rtb-" + name;
      ec2->call("CreateRoute",
                {{"RouteTableId", table}, {"DestinationCidrBlock", "0.0.0.0/0"}, {"NatGatewayId", nat.id}});
      ec2->call("CreateRoute", {{"RouteTableId", table},
                                {"DestinationCidrBlock", "192.168." + std::to_string(i) + ".0/24"},
                                {"NatGatewayId", nat.id}});
      if (j == 0) rt = table;
    }
    ec2->call("AssociateRouteTable", {{"RouteTableId", rt}, {"SubnetId", privateSubnet}});
    // VGW propagation goes into nat0's first table only.
    if (i == 0) ec2->call("EnableVgwRoutePropagation", {{"RouteTableId", rt}, {"GatewayId", vgw}});

    const Json dims = Json::array({{{"Name", "NatGatewayId"}, {"Value", nat.id}}});
    // Counts down from spec.days to 1, giving two data points per day. Indexes listed in
    // withoutData start at 0, so they get no data at all.
    for (int day = spec.withoutData.count(i) ? 0 : spec.days; day >= 1; --day) {
      // The last day written is the busiest: half of it each way.
      const double bytes = spec.traffic[i] * (day == 1 ? 1.0 : 0.5) / 2;
      for (const char* metric : {"BytesInFromDestination", "BytesInFromSource"})
        metrics.push_back({{"MetricName", metric},
                           {"Dimensions", dims},
                           {"Timestamp", isoDay(day)},
                           {"Value", bytes},
                           {"Unit", "Bytes"}});
    }
    scene.nats.push_back(nat);
  }
  // Sent in batches of at most 500 data points. For example, 3 NAT gateways × 365 days × 2 metrics
  // gives 2190 points, sent in calls of 500, 500, 500, 500 and 190.
  for (size_t at = 0; at < metrics.size(); at += 500) {
    Json batch(metrics.begin() + static_cast<long>(at),
               metrics.begin() + static_cast<long>(std::min(metrics.size(), at + 500)));
    cw->call("PutMetricData", {{"Namespace", "AWS/NATGateway"}, {"MetricData", batch}});
  }
  finishScene(scene, ec2, s3, spec.createBucket);
  // Runs last, so the label also prefixes rtb-main and every other name recorded above.
  for (auto& [id, name] : scene.names) name = spec.label + name;
  return scene;
}

// Always uses the test keys in us-east-1 via client(). Every created id is recorded through
// `named`. The cidr counter gives each subnet the next 10.30.n.0/24 in creation order.
Scene buildAzScene(const AzSceneSpec& spec) {
  auto ec2 = client("ec2");
  Scene scene;
  // Records the name and returns the id, so a creation call and its naming fit in one expression.
  auto named = [&](const std::string& id, const std::string& name) {
    scene.names[id] = name;
    return id;
  };
  auto zone = [](const std::string& z) { return "us-east-1" + z; };
  int cidr = 0;
  auto subnet = [&](const std::string& z, const std::string& name) {
    return named(ec2->call("CreateSubnet", {{"VpcId", scene.vpc},
                                            {"CidrBlock", "10.30." + std::to_string(cidr++) + ".0/24"},
                                            {"AvailabilityZone", zone(z)},
                                            {"TagSpecifications", tagSpec("subnet", name)}})["Subnet"]["SubnetId"],
                 "subnet-" + name);
  };
  auto table = [&](const std::string& name) {
    return named(ec2->call("CreateRouteTable", {{"VpcId", scene.vpc},
                                                {"TagSpecifications", tagSpec("route-table", name)}})["RouteTable"]
                                                                                                    ["RouteTableId"],
                 "rtb-" + name);
  };
  // Routes the default route and one extra destination to the NAT gateway.
  auto natRoutes = [&](const std::string& t, const std::string& nat, const std::string& extra) {
    for (const std::string& dest : {std::string("0.0.0.0/0"), extra})
      ec2->call("CreateRoute", {{"RouteTableId", t}, {"DestinationCidrBlock", dest}, {"NatGatewayId", nat}});
  };
  scene.vpc = named(
      ec2->call("CreateVpc", {{"CidrBlock", "10.30.0.0/16"}, {"TagSpecifications", tagSpec("vpc", "scene")}})["Vpc"]
                                                                                                          ["VpcId"],
      "vpc");
  const std::string igw = named(ec2->call("CreateInternetGateway")["InternetGateway"]["InternetGatewayId"], "igw");
  ec2->call("AttachInternetGateway", {{"InternetGatewayId", igw}, {"VpcId", scene.vpc}});
  const std::string publicRt = table("public");
  ec2->call("CreateRoute", {{"RouteTableId", publicRt}, {"DestinationCidrBlock", "0.0.0.0/0"}, {"GatewayId", igw}});

  // For each zone in natZones: a public subnet on the public table, an Elastic IP and a NAT
  // gateway. Private subnets come later.
  for (size_t i = 0; i < spec.natZones.size(); ++i) {
    SceneNat nat;
    nat.name = "nat" + std::to_string(i);
    nat.subnet = subnet(spec.natZones[i], "public" + std::to_string(i));
    ec2->call("AssociateRouteTable", {{"RouteTableId", publicRt}, {"SubnetId", nat.subnet}});
    Json address = ec2->call("AllocateAddress", {{"Domain", "vpc"}});
    nat.allocation = named(address["AllocationId"], "eip" + std::to_string(i));
    nat.ip = named(address["PublicIp"], "ip" + std::to_string(i));
    nat.id = ec2->call("CreateNatGateway",
                       {{"SubnetId", nat.subnet},
                        {"AllocationId", nat.allocation},
                        {"TagSpecifications", tagSpec("natgateway", nat.name)}})["NatGateway"]["NatGatewayId"];
    scene.nats.push_back(nat);
  }
  // Subnets named public-<zone> that sit on the public table and have no NAT gateway.
  for (const auto& z : spec.publicOnlyZones)
    ec2->call("AssociateRouteTable", {{"RouteTableId", publicRt}, {"SubnetId", subnet(z, "public-" + z)}});
  // The one shared table, "private", routes to nats[sharedNat]. It gets a subnet in each of
  // sharedZones. at() throws when sharedNat is out of range.
  const std::string shared = table("private");
  natRoutes(shared, scene.nats.at(spec.sharedNat).id, "192.168.100.0/24");
  for (const auto& z : spec.sharedZones)
    ec2->call("AssociateRouteTable", {{"RouteTableId", shared}, {"SubnetId", subnet(z, "shared-" + z)}});
  // Every other NAT gateway gets its own table, private<i>, with 192.168.i.0/24, and a private
  // subnet in its zone.
  for (size_t i = 0; i < scene.nats.size(); ++i) {
    if (i == spec.sharedNat) continue;
    const std::string own = table("private" + std::to_string(i));
    natRoutes(own, scene.nats[i].id, "192.168." + std::to_string(i) + ".0/24");
    ec2->call("AssociateRouteTable",
              {{"RouteTableId", own}, {"SubnetId", subnet(spec.natZones[i], "private" + std::to_string(i))}});
  }
  // Addresses left unassociated, named spare<j> and spare-ip<j>. spareIps reads them back.
  for (int j = 0; j < spec.spareEips; ++j) {
    Json address = ec2->call("AllocateAddress", {{"Domain", "vpc"}});
    named(address["AllocationId"], "spare" + std::to_string(j));
    named(address["PublicIp"], "spare-ip" + std::to_string(j));
  }
  // The endpoint's route on the shared table is found by its DestinationPrefixListId. That id is
  // named pl-s3, so snapshots never show it raw.
  if (spec.s3EndpointOnShared) {
    const Json endpoint = ec2->call("CreateVpcEndpoint", {{"VpcId", scene.vpc},
                                                          {"ServiceName", "com.amazonaws.us-east-1.s3"},
                                                          {"VpcEndpointType", "Gateway"},
                                                          {"RouteTableIds", {shared}}})["VpcEndpoint"];
    named(endpoint["VpcEndpointId"], "vpce-s3");
    for (const auto& t : ec2->paginate("DescribeRouteTables", {{"RouteTableIds", {shared}}}, "RouteTables"))
      for (const auto& r : t["Routes"])
        if (r.contains("DestinationPrefixListId")) named(r["DestinationPrefixListId"], "pl-s3");
  }
  // An IPv6 default route to an egress-only gateway on the shared table.
  if (spec.ipv6EgressOnShared) {
    const std::string eigw =
        named(ec2->call("CreateEgressOnlyInternetGateway",
                        {{"VpcId", scene.vpc}})["EgressOnlyInternetGateway"]["EgressOnlyInternetGatewayId"],
              "eigw");
    ec2->call("CreateRoute",
              {{"RouteTableId", shared}, {"DestinationIpv6CidrBlock", "::/0"}, {"EgressOnlyInternetGatewayId", eigw}});
  }
  // A route on the shared table whose target is an endpoint rather than a NAT gateway.
  if (spec.gwlbRouteOnShared) {
    const std::string gwlb = named(
        ec2->call("CreateVpcEndpoint", {{"VpcId", scene.vpc},
                                        {"ServiceName", "com.amazonaws.vpce.us-east-1.gwlb"},
                                        {"VpcEndpointType", "GatewayLoadBalancer"}})["VpcEndpoint"]["VpcEndpointId"],
        "vpce-gwlb");
    ec2->call("CreateRoute",
              {{"RouteTableId", shared}, {"DestinationCidrBlock", "10.99.0.0/16"}, {"VpcEndpointId", gwlb}});
  }
  // VGW propagation into the shared table.
  if (spec.vgwOnShared) {
    const std::string vgw = named(ec2->call("CreateVpnGateway", {{"Type", "ipsec.1"}})["VpnGateway"]["VpnGatewayId"],
                                  "vgw");
    ec2->call("AttachVpnGateway", {{"VpcId", scene.vpc}, {"VpnGatewayId", vgw}});
    ec2->call("EnableVgwRoutePropagation", {{"RouteTableId", shared}, {"GatewayId", vgw}});
  }
  finishScene(scene, ec2, client("s3"));
  return scene;
}

namespace {

// Every route table of the scene's VPC.
Json vpcTables(const Scene& scene) {
  const Json byVpc = Json::array({{{"Name", "vpc-id"}, {"Values", {scene.vpc}}}});
  return sceneClient(scene, "ec2")->paginate("DescribeRouteTables", {{"Filters", byVpc}}, "RouteTables");
}

// Every NAT-gateway route of the VPC's tables: table id, destination, gateway.
std::vector<std::array<std::string, 3>> natRoutesOf(const Scene& scene) {
  // Routes without an IPv4 destination (prefix-list or IPv6) are left out, since ReplaceRoute in
  // moveNatRoutes names a DestinationCidrBlock.
  std::vector<std::array<std::string, 3>> out;
  for (const auto& t : vpcTables(scene))
    for (const auto& r : t["Routes"])
      if (r.contains("NatGatewayId") && r.contains("DestinationCidrBlock"))
        out.push_back({t["RouteTableId"].get<std::string>(), r["DestinationCidrBlock"].get<std::string>(),
                       r["NatGatewayId"].get<std::string>()});
  return out;
}

}  // namespace

namespace {

// NAT gateway i deleted and made again in its subnet on its Elastic IP (and
// `secondary`, when given), its routes moved onto the new one.
void recreateNat(Scene& scene, size_t i, const Json& secondary) {
  auto ec2 = sceneClient(scene, "ec2");
  SceneNat& nat = scene.nats.at(i);
  // Read before the delete, so the old gateway's tags can be copied onto the new one.
  const Json old = ec2->call("DescribeNatGateways", {{"NatGatewayIds", {nat.id}}})["NatGateways"][0];
  // Deleted first, because an Elastic IP can belong to only one NAT gateway at a time.
  ec2->call("DeleteNatGateway", {{"NatGatewayId", nat.id}});
  Json create = {{"SubnetId", nat.subnet}, {"AllocationId", nat.allocation}};
  // Passed as a one-element array.
  if (!secondary.is_null()) create["SecondaryAllocationIds"] = {secondary};
  if (!old.value("Tags", Json::array()).empty())
    create["TagSpecifications"] = Json::array({{{"ResourceType", "natgateway"}, {"Tags", old["Tags"]}}});
  const std::string now = ec2->call("CreateNatGateway", create)["NatGateway"]["NatGatewayId"];
  // Routes are moved while nat.id still holds the old id, because moveNatRoutes matches on it. The
  // new id gets no seeded name, so allNames derives one.
  moveNatRoutes(scene, nat.id, now);
  nat.id = now;
}

}  // namespace

// Distinct table ids, in the order their first route to the gateway is listed.
std::vector<std::string> tablesRoutingTo(const Scene& scene, const std::string& nat) {
  std::vector<std::string> out;
  for (const auto& [table, dest, target] : natRoutesOf(scene))
    if (target == nat && std::find(out.begin(), out.end(), table) == out.end()) out.push_back(table);
  return out;
}

// Rewrites every IPv4 route to `from`, in every table of the VPC, so that it points to `to`.
void moveNatRoutes(const Scene& scene, const std::string& from, const std::string& to) {
  auto ec2 = sceneClient(scene, "ec2");
  for (const auto& [table, dest, target] : natRoutesOf(scene))
    if (target == from)
      ec2->call("ReplaceRoute", {{"RouteTableId", table}, {"DestinationCidrBlock", dest}, {"NatGatewayId", to}});
}

// The new address is named eip<i>-secondary and ip<i>-secondary. The NAT gateway is then made
// again with it.
void giveSecondaryEip(Scene& scene, size_t i) {
  auto ec2 = sceneClient(scene, "ec2");
  const Json second = ec2->call("AllocateAddress", {{"Domain", "vpc"}});
  scene.names[second["AllocationId"].get<std::string>()] = "eip" + std::to_string(i) + "-secondary";
  scene.names[second["PublicIp"].get<std::string>()] = "ip" + std::to_string(i) + "-secondary";
  recreateNat(scene, i, second["AllocationId"]);
}

void recreateInPlace(Scene& scene, size_t i) { recreateNat(scene, i, nullptr); }

SceneNat addPublicNat(Scene& scene) {
  auto ec2 = sceneClient(scene, "ec2");
  const std::string vpcCidr =
      ec2->call("DescribeVpcs", {{"VpcIds", {scene.vpc}}})["Vpcs"][0]["CidrBlock"].get<std::string>();
  const std::string cidr = vpcCidr.substr(0, vpcCidr.find('.', vpcCidr.find('.') + 1)) + ".250.0/24";
  // The new subnet goes in nat0's zone. It is associated with no table, and no route points to the
  // new gateway.
  const Json zoneOf = ec2->call("DescribeSubnets", {{"SubnetIds", {scene.nats.at(0).subnet}}})["Subnets"][0];
  SceneNat nat;
  nat.name = "nat-added";
  nat.subnet = ec2->call("CreateSubnet", {{"VpcId", scene.vpc},
                                          {"CidrBlock", cidr},
                                          {"AvailabilityZone", zoneOf["AvailabilityZone"]}})
                   .at("Subnet")
                   .at("SubnetId");
  const Json address = ec2->call("AllocateAddress", {{"Domain", "vpc"}});
  nat.allocation = address["AllocationId"];
  nat.ip = address["PublicIp"];
  nat.id = ec2->call("CreateNatGateway", {{"SubnetId", nat.subnet}, {"AllocationId", nat.allocation}})
               .at("NatGateway")
               .at("NatGatewayId");
  scene.names[nat.subnet] = "subnet-added";
  scene.names[nat.allocation] = "eip-added";
  scene.names[nat.ip] = "ip-added";
  // A seeded name, so allNames keeps "nat-added" instead of deriving one.
  scene.names[nat.id] = nat.name;
  scene.nats.push_back(nat);
  return nat;
}

// The id of the VPC's main table. Throws unless exactly one table is marked main.
std::string mainTable(const Scene& scene) {
  const Json mains = sceneClient(scene, "ec2")->paginate(
      "DescribeRouteTables",
      {{"Filters",
        {{{"Name", "vpc-id"}, {"Values", {scene.vpc}}}, {{"Name", "association.main"}, {"Values", {"true"}}}}}},
      "RouteTables");
  if (mains.size() != 1) throw std::runtime_error("no single main route table in " + scene.vpc);
  return mains[0]["RouteTableId"];
}

// Looks up the first id recorded under the name, with any label prefix included, and reports
// whether that address has an association.
bool associated(const Scene& scene, const std::string& name) {
  for (const auto& [id, known] : scene.names)
    if (known == name) {
      const Json reply = sceneClient(scene, "ec2")->call("DescribeAddresses", {{"AllocationIds", {id}}});
      return reply["Addresses"][0].contains("AssociationId");
    }
  // Records a test failure without stopping the test, then answers false.
  ADD_FAILURE() << "no Elastic IP named " << name;
  return false;
}

// Creates a private NAT gateway, which has no Elastic IP, in nat0's zone. It then routes `range`
// to it from each table that already has an IPv4 NAT route.
std::string addPrivateNat(Scene& scene, const std::string& range, const std::string& cidr) {
  auto ec2 = sceneClient(scene, "ec2");
  const Json zoneOf = ec2->call("DescribeSubnets", {{"SubnetIds", {scene.nats.at(0).subnet}}})["Subnets"][0];
  const std::string subnet = ec2->call("CreateSubnet", {{"VpcId", scene.vpc},
                                                        {"CidrBlock", cidr},
                                                        {"AvailabilityZone", zoneOf["AvailabilityZone"]}})
                                 .at("Subnet")
                                 .at("SubnetId");
  scene.names[subnet] = "subnet-private-nat";
  const std::string nat =
      ec2->call("CreateNatGateway", {{"SubnetId", subnet}, {"ConnectivityType", "private"}}).at("NatGateway").at(
          "NatGatewayId");
  scene.names[nat] = "private-nat";
  // A set, so a table with several NAT routes gets the new route once.
  std::set<std::string> tables;
  for (const auto& [table, dest, target] : natRoutesOf(scene)) tables.insert(table);
  for (const auto& table : tables)
    ec2->call("CreateRoute", {{"RouteTableId", table}, {"DestinationCidrBlock", range}, {"NatGatewayId", nat}});
  return nat;
}

// Addresses named spare-ip*, ordered by name as text. spare-ip10 therefore comes before spare-ip2.
std::vector<std::string> spareIps(const Scene& scene) {
  std::map<std::string, std::string> byName;
  for (const auto& [id, name] : scene.names)
    if (name.rfind("spare-ip", 0) == 0) byName[name] = id;
  std::vector<std::string> ips;
  for (const auto& [name, id] : byName) ips.push_back(id);
  return ips;
}

// A single-VPC config taken from the scene's account, VPC, region and bucket, with output and
// backups under root.
Json sceneConfig(const Scene& scene, const std::string& root, const std::string& id, int hs_mode) {
  return Json{
      {"id", id},
      {"hs_mode", hs_mode},
      {"log_output_path", root + "/out"},
      {"vpc",
       {{"aws_account_id", scene.account},
        {"vpc_id", scene.vpc},
        {"region", scene.region},
        {"role_name", "migration"},
        {"spoke_gw_name", "spoke"},
        {"spoke_gw_size", "t3.small"}}},
      {"controller",
       {{"controller_ip", "127.0.0.1"},
        {"controller_user", "admin"},
        {"controller_password_env", "TRELMARK_TEST_CONTROLLER_PASSWORD"},
        {"aws_account_name", nullptr},
        {"ctrl_role_app", "quillvane-role-app"},
        {"ctrl_role_ec2", "quillvane-role-ec2"},
        {"gateway_role_app", nullptr},
        {"gateway_role_ec2", nullptr}}},
      {"tag_way_book", {{"key", "Quillvane-Created-Resource"}, {"value", "Do-Not-Delete-Quillvane-Created-Resource"}}},
      {"backup",
       {{"backup_folder", root + "/backups"}, {"exitgate_backup_dir", "exitgate-backup"}, {"s3_bucket", scene.bucket}}},
      {"test", Json::object()},
      {"workflow_account", nullptr}};
}

// Groups the scenes by account, then by region inside each account, adding VPCs in scene order.
Json migrationConfig(const std::vector<Scene>& scenes, const std::string& root) {
  Json accounts = Json::array();
  for (const auto& scene : scenes) {
    auto account =
        std::find_if(accounts.begin(), accounts.end(), [&](const Json& a) { return a["account_id"] == scene.account; });
    if (account == accounts.end()) {
      accounts.push_back({{"account_id", scene.account},
                          {"role_name", "migration"},
                          {"account_name", "acct-" + scene.account},
                          {"velox", "no"},
                          {"max_velox_performance", nullptr},
                          {"spoke_ha", "yes"},
                          {"spoke_gw_size", "t3.small"},
                          {"regions", Json::array()}});
      // end() - 1 after push_back points to the entry just added.
      account = accounts.end() - 1;
    }
    // A reference into the account entry, so regions added here stay in `accounts`.
    Json& regions = (*account)["regions"];
    auto region =
        std::find_if(regions.begin(), regions.end(), [&](const Json& r) { return r["region"] == scene.region; });
    if (region == regions.end()) {
      regions.push_back({{"region", scene.region}, {"vpcs", Json::array()}});
      region = regions.end() - 1;
    }
    (*region)["vpcs"].push_back(
        {{"vpc_id", scene.vpc}, {"spoke_gw_size", "t3.small"}, {"spoke_gw_name", "spoke-" + scene.vpc}});
  }
  // With no scenes, the default Scene's bucket is used.
  const std::string bucket = scenes.empty() ? Scene().bucket : scenes.front().bucket;
  return Json{
      {"id", "delete_exitgates_release_eips_multiple_account"},
      {"terraform",
       {{"terraform_output", root + "/backups"},
        {"tf_cloud", false},
        {"module_name", "migration"},
        {"terraform_version", ">= 1.5"},
        {"quillvane_provider", "~> 3.1"},
        {"aws_provider", "~> 5.0"}}},
      {"quillvane",
       {{"controller_ip", "127.0.0.1"},
        {"tf_controller_access", {{"username", "admin"}}},
        {"ctrl_role_app", "quillvane-role-app"},
        {"ctrl_role_ec2", "quillvane-role-ec2"},
        {"gateway_role_app", nullptr},
        {"gateway_role_ec2", nullptr}}},
      {"aws", {{"s3", {{"name", bucket}, {"role_name", "migration"}, {"account", kAccount}, {"region", "us-east-1"}}}}},
      {"config", {{"exitgate_backup_dir", "exitgate-backup"}, {"import_resources", false}}},
      {"account_info", accounts}};
}

// The folder named by sceneConfig's backup_folder and exitgate_backup_dir. Root "/r", account A
// and VPC V give "/r/backups/exitgate-backup/A/V".
std::string sceneVpcFolder(const Scene& scene, const std::string& root) {
  return root + "/backups/exitgate-backup/" + scene.account + "/" + scene.vpc;
}

SceneSpec zoned(std::vector<double> traffic, std::vector<int> zones) {
  SceneSpec spec{std::move(traffic)};
  spec.zones = std::move(zones);
  return spec;
}

// Keyed by Name tag, so tables with the same or no Name tag are merged, with "" for untagged.
// Routes of every destination count.
std::map<std::string, std::set<std::string>> natRoutes(const Scene& scene) {
  std::map<std::string, std::set<std::string>> out;
  for (const auto& t : vpcTables(scene))
    for (const auto& r : t["Routes"])
      if (r.contains("NatGatewayId")) out[nameTag(t)].insert(r["NatGatewayId"].get<std::string>());
  return out;
}

// The NAT id is preferred over GatewayId, with "?" when neither is present. Ids stay raw. For
// tables that share a Name tag, the last one listed wins.
std::map<std::string, std::string> routesTo(const Scene& scene, const std::string& destination) {
  std::map<std::string, std::string> out;
  for (const auto& t : vpcTables(scene))
    for (const auto& r : t["Routes"])
      if (r.value("DestinationCidrBlock", "") == destination)
        out[nameTag(t)] = r.value("NatGatewayId", r.value("GatewayId", std::string("?")));
  return out;
}

// Route tables, available NAT gateways, address use and endpoints, each with ids swapped for names
// and each list sorted.
Json awsState(const Scene& scene) {
  auto ec2 = sceneClient(scene, "ec2");
  const auto names = allNames(scene);
  auto name = [&](const Json& id) {
    if (!id.is_string()) return std::string("?");
    auto it = names.find(id.get<std::string>());
    return it == names.end() ? id.get<std::string>() : it->second;
  };
  const Json byVpc = Json::array({{{"Name", "vpc-id"}, {"Values", {scene.vpc}}}});
  std::map<std::string, Json> tableList;
  for (const auto& t : ec2->paginate("DescribeRouteTables", {{"Filters", byVpc}}, "RouteTables")) {
    Json routes = Json::array();
    for (const auto& r : t.value("Routes", Json::array())) {
      std::string target = "?";
      // If a route has several target keys, the last one in this list that it has wins.
      for (const char* key :
           {"NatGatewayId", "GatewayId", "VpcPeeringConnectionId", "TransitGatewayId", "NetworkInterfaceId",
            "EgressOnlyInternetGatewayId", "CarrierGatewayId", "LocalGatewayId", "CoreNetworkArn"})
        if (r.contains(key)) target = name(r[key]);
      std::string dest = "?";
      for (const char* key : {"DestinationCidrBlock", "DestinationIpv6CidrBlock", "DestinationPrefixListId"})
        if (r.contains(key)) dest = name(r[key]);
      // Each route reads "dest -> target state origin". Empty fields leave their blanks.
      routes.push_back(dest + " -> " + target + " " + r.value("State", "") + " " + r.value("Origin", ""));
    }
    std::sort(routes.begin(), routes.end());
    Json subnets = Json::array();
    for (const auto& a : t.value("Associations", Json::array()))
      subnets.push_back(a.value("Main", false) ? std::string("main") : name(a.value("SubnetId", Json())));
    std::sort(subnets.begin(), subnets.end());
    Json vgws = Json::array();
    for (const auto& v : t.value("PropagatingVgws", Json::array())) vgws.push_back(name(v["GatewayId"]));
    // Tables of one name (a second copy of a per-zone clone) each stay in the state.
    std::string key = name(t["RouteTableId"]);
    // A second table with a name already taken becomes name#2, then name#3, and so on.
    for (int n = 2; tableList.count(key); ++n) key = name(t["RouteTableId"]) + "#" + std::to_string(n);
    tableList[key] = {
        {"routes", routes}, {"associations", subnets}, {"propagating", vgws}, {"tags", t.value("Tags", Json::array())}};
  }
  Json tables = Json::object();
  for (const auto& [k, v] : tableList) tables[k] = v;
  Json available = Json::array();
  for (const auto& gw : ec2->paginate("DescribeNatGateways", {{"Filter", byVpc}}, "NatGateways"))
    if (gw.value("State", "") == "available") available.push_back(name(gw["NatGatewayId"]));
  std::sort(available.begin(), available.end());
  std::map<std::string, bool> inUse;
  const Json reply = ec2->call("DescribeAddresses", Json::object());
  for (const auto& a : reply["Addresses"])
    inUse[name(a["AllocationId"])] = a.contains("AssociationId") || a.contains("NetworkInterfaceId");
  Json addresses = Json::object();
  for (const auto& [k, v] : inUse) addresses[k] = v;
  Json state = {{"route_tables", tables}, {"nat_gateways", available}, {"addresses", addresses}};
  Json endpoints = Json::object();
  for (const auto& e : ec2->paginate("DescribeVpcEndpoints", {{"Filters", byVpc}}, "VpcEndpoints")) {
    Json held = Json::array();
    for (const auto& t : e.value("RouteTableIds", Json::array())) held.push_back(name(t));
    std::sort(held.begin(), held.end());
    endpoints[name(e["VpcEndpointId"])] = held;
  }
  // The key is present only when the VPC has endpoints.
  if (!endpoints.empty()) state["endpoints"] = endpoints;
  return state;
}

Json awsStateWithoutTags(const Scene& scene) {
  Json state = awsState(scene);
  // Every table loses its "tags".
  for (auto& [name, table] : state["route_tables"].items()) table.erase("tags");
  return state;
}

// Drops only the Quillvane-Created-Resource tag and keeps the other tags of each table.
Json untagged(Json state) {
  for (auto& [name, table] : state["route_tables"].items()) {
    Json kept = Json::array();
    for (const auto& tag : table["tags"])
      if (tag["Key"] != "Quillvane-Created-Resource") kept.push_back(tag);
    table["tags"] = kept;
  }
  return state;
}

Json untaggedBackups(Json state) {
  for (const char* side : {"folder", "s3"}) {
    for (auto& [path, text] : state[side].items()) {
      // A backup is a .txt path under rt/, either at the start or as any /rt/ segment. Other files
      // pass through unchanged.
      const bool backup = path.size() > 4 && path.compare(path.size() - 4, 4, ".txt") == 0 &&
                          (path.rfind("rt/", 0) == 0 || path.find("/rt/") != std::string::npos);
      if (!backup) continue;
      Json table = Json::parse(text.get<std::string>());
      Json kept = Json::array();
      for (const auto& tag : table.value("Tags", Json::array()))
        if (tag.value("Key", "") != "Quillvane-Created-Resource") kept.push_back(tag);
      table["Tags"] = kept;
      // The text is replaced by the parsed object, so these entries are JSON objects rather than
      // strings.
      text = table;
    }
  }
  return state;
}

namespace {

// Files of each folder, keyed by their prefix and path in the folder, and
// every object of the bucket; ids, the root folder and times replaced.
Json storeStateWith(const std::map<std::string, std::string>& names,
                    const std::vector<std::pair<std::string, std::string>>& folders, const std::string& bucket,
                    const std::string& root) {
  // Sorted, so that states compare whatever order the files are listed in.
  std::map<std::string, std::string> files, objects;
  for (const auto& [folder, prefix] : folders) {
    // A folder that does not exist yet adds nothing, so a state taken before any run has an empty
    // "folder".
    if (!isDirectory(folder)) continue;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
      // The folder lock belongs to the machine, not to the state a run leaves;
      // the folder's record of its copy's serial counts uploads, of which an
      // interrupted run and its rerun make more than one run.
      const std::string name = entry.path().filename().string();
      if (!entry.is_regular_file() || isLocalOnlyName(name) || name == s3::kFolderCopyState) continue;
      // The prefix keeps folders of different scenes apart in one map.
      const std::string rel = prefix + std::filesystem::relative(entry.path(), folder).string();
      // Logs are skipped, since they differ from run to run.
      if (rel.find("trelmark.log") != std::string::npos) continue;
      files[normalizedWith(names, rel, root)] = normalizedWith(names, readFile(entry.path().string()), root);
    }
  }
  auto s3 = client("s3");
  // Each object is downloaded into the same scratch file under root, overwritten every time, and
  // removed after the loop.
  const std::string download = root + "/.object";
  for (const auto& o : s3->paginate("ListObjectsV2", {{"Bucket", bucket}}, "Contents")) {
    const std::string key = o["Key"];
    if (key.find("trelmark.log") != std::string::npos) continue;
    s3->getObjectToFile(bucket, key, download);
    // The serial counts uploads and its mark is random: only its presence is
    // the state.
    const bool serial = std::filesystem::path(key).filename() == s3::kSerialObject;
    objects[normalizedWith(names, key, root)] = serial ? "<serial>" : normalizedWith(names, readFile(download), root);
  }
  std::filesystem::remove(download);
  Json state = {{"folder", Json::object()}, {"s3", Json::object()}};
  for (const auto& [k, v] : files) state["folder"][k] = v;
  for (const auto& [k, v] : objects) state["s3"][k] = v;
  return state;
}

}  // namespace

Json storeState(const Scene& scene, const std::string& root) {
  // One scene, so its files need no prefix.
  return storeStateWith(allNames(scene), {{sceneVpcFolder(scene, root), ""}}, scene.bucket, root);
}

Json storeState(const std::vector<Scene>& scenes, const std::string& root) {
  std::map<std::string, std::string> names;
  std::vector<std::pair<std::string, std::string>> folders;
  for (const auto& scene : scenes) {
    // merge keeps the name already present when two scenes record the same id.
    names.merge(allNames(scene));
    const std::string folder = sceneVpcFolder(scene, root);
    // The prefix is the folder relative to root/backups plus "/", e.g. "exitgate-backup/A/V/".
    folders.emplace_back(folder, std::filesystem::relative(folder, root + "/backups").string() + "/");
  }
  return storeStateWith(names, folders, scenes.empty() ? "" : scenes.front().bucket, root);
}

// The bucket's keys with ids swapped for names, sorted. No root is given, so no root replacement
// happens.
std::vector<std::string> backupKeys(const Scene& scene) {
  const auto names = allNames(scene);
  std::vector<std::string> keys;
  for (const auto& o : client("s3")->paginate("ListObjectsV2", {{"Bucket", scene.bucket}}, "Contents"))
    keys.push_back(normalizedWith(names, o["Key"], ""));
  std::sort(keys.begin(), keys.end());
  return keys;
}

std::string normalized(const Scene& scene, const std::string& text, const std::string& root) {
  return normalizedWith(allNames(scene), text, root);
}

// The peer's environment with COLUMNS pinned at 80 for the programs run under it.
std::map<std::string, std::string> peerEnvironment() {
  auto env = MotoServer::instance().environment();
  env["COLUMNS"] = "80";
  return env;
}

}  // namespace trelmark::testing

namespace trelmark::testing {

// What `show` prints: available NAT gateways as text lines, and each table's NAT routes, VGWs and
// id.
Json showState(const Scene& scene) {
  auto ec2 = sceneClient(scene, "ec2");
  const Json byVpc = Json::array({{{"Name", "vpc-id"}, {"Values", {scene.vpc}}}});
  std::map<std::string, std::string> subnets, gateways, states;
  for (const auto& s : ec2->paginate("DescribeSubnets", {{"Filters", byVpc}}, "Subnets"))
    subnets[s["SubnetId"]] = nameTag(s) + " (" + s.value("AvailabilityZone", "?") + ")";
  Json available = Json::array();
  for (const auto& gw : ec2->paginate("DescribeNatGateways", {{"Filter", byVpc}}, "NatGateways")) {
    std::string ip = "-";
    // The last address's public IP wins. "-" means the gateway has none.
    for (const auto& a : gw.value("NatGatewayAddresses", Json::array())) ip = a.value("PublicIp", ip);
    // An unknown subnet id inserts and shows "", so the text reads "in  on".
    std::string text = gw["NatGatewayId"].get<std::string>() + " in " + subnets[gw["SubnetId"]] + " on " + ip;
    if (direct_road::isRoadTemporary(gw, scene.vpc))
      text += ", the direct road's " + direct_road::roadUse(gw, scene.vpc);
    gateways[gw["NatGatewayId"]] = text;
    // Kept for every gateway, in any state, so routes can report the state even for gateways left
    // out of the available list.
    states[gw["NatGatewayId"]] = gw.value("State", "?");
    if (gw.value("State", "") == "available") available.push_back(text);
  }
  Json out = {{"nat_gateways", available}, {"route_tables", Json::object()}};
  for (const auto& t : ec2->paginate("DescribeRouteTables", {{"Filters", byVpc}}, "RouteTables")) {
    Json routes = Json::array();
    for (const auto& r : t.value("Routes", Json::array())) {
      if (!r.contains("NatGatewayId")) continue;
      const std::string id = r["NatGatewayId"];
      auto it = gateways.find(id);
      // A route to a gateway the listing does not return at all shows "gone" and its raw id.
      const std::string state = it == gateways.end() ? "gone" : states[id];
      // AWS marks a route whose NAT gateway is gone as a blackhole.
      const bool blackhole = r.value("State", "") == "blackhole" || (state != "available" && state != "pending");
      routes.push_back(r.value("DestinationCidrBlock", "?") + " -> " + (it == gateways.end() ? id : it->second) +
                       " (" + state + ")" + (blackhole ? " blackhole" : ""));
    }
    Json vgws = Json::array();
    for (const auto& v : t.value("PropagatingVgws", Json::array())) vgws.push_back(v.value("GatewayId", "?"));
    // Tables are keyed by Name tag, or by id when untagged. Tables with the same Name overwrite
    // each other, and the last one listed wins.
    const std::string name = nameTag(t).empty() ? t["RouteTableId"].get<std::string>() : nameTag(t);
    out["route_tables"][name] = {{"id", t["RouteTableId"]}, {"routes", routes}, {"propagating", vgws}};
  }
  return out;
}

}  // namespace trelmark::testing
