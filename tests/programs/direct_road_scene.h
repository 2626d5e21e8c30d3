#pragma once
// A small VPC for the direct road and the rollback, seeded in moto, and a
// test controller holding the VPC's spoke gateway: N public subnets each
// with a NAT gateway on its own EIP, one private route table per NAT gateway
// (default route through it), the first table also holding RFC 1918 routes
// through a transit gateway and a propagating VGW, and one more table whose
// only link is that VGW's propagation.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "emulators/controller_process.h"
#include "package/files.h"
#include "package/json.h"
#include "programs/run_program.h"
#include "support/moto.h"
#include "support/test_support.h"

namespace trelmark::testing {

struct NatInScene {
  std::string id, subnet, allocation, ip, zone;
};

// A classic spoke gateway of account "acct" in `vpc`, in 10.0.50.0/26 on
// `ip`, and its HA gateway "<name>-hagw" in 10.0.51.0/26 on `haIp`.
inline std::vector<EmuGateway> spokeWithHa(const std::string& name, const std::string& vpc, const std::string& ip = "",
                                           const std::string& haIp = "") {
  EmuGateway gw;
  gw.name = name;
  gw.kind = "classic";
  gw.account_name = "acct";
  gw.vpc_id = vpc;
  gw.subnet_cidr = "10.0.50.0/26";
  gw.public_ip = ip;
  EmuGateway ha = gw;
  ha.name = name + "-hagw";
  ha.primary = name;
  ha.subnet_cidr = "10.0.51.0/26";
  ha.public_ip = haIp;
  return {gw, ha};
}

// The options of a greenfield road deploying spoke gateway "green" of
// account "acct" (with its HA gateway "green-hagw").
inline const std::vector<std::string> kGreenfield = {
    "--greenfield", "--account-name", "acct", "--spoke-gw-name", "green", "--spoke-gw-size", "t3.medium",
    "--public-subnet", "10.0.50.0/26", "--ha-public-subnet", "10.0.51.0/26"};

class DirectRoadScene {
 public:
  static constexpr const char* kProfile = "trelmark-test";

  // `zones`: the zone of each NAT gateway (default: one zone each).
  explicit DirectRoadScene(int natCount, bool withSpoke = true, std::vector<std::string> zones = {})
      : natCount_(natCount), withSpoke_(withSpoke), zones_(std::move(zones)) {
    makeDirs(dir.file("ctl"));
    controller = std::make_unique<ControllerProcess>(std::string(TM_BINARY_DIR) + "/test_controller", dir.file("ctl"));
    controller->holdAddressesIn(MotoServer::instance().endpoint());
    writeFileAtomic(dir.file("credentials"),
                    std::string("[") + kProfile + "]\naws_access_key_id = testing\naws_secret_access_key = testing\n");
    seed();
  }

  // The controller's gateways changed by hand, as an operator would.
  void changeGateways(const std::function<void(std::vector<EmuGateway>&)>& change) {
    auto gateways = controller->gateways();
    change(gateways);
    controller->reset();
    controller->addGateways(gateways);
  }

  // The scene as it stands now (both peers and the backups), under `name`;
  // restore gives it back, as often as asked: rows that start from the same
  // road run it once.
  void snapshot(const std::string& name) {
    MotoServer::instance().snapshot(name);
    controller->snapshot(name);
    const std::string saved = dir.file(".backups-" + name);
    std::filesystem::remove_all(saved);
    if (std::filesystem::exists(dir.file("backups")))
      std::filesystem::copy(dir.file("backups"), saved, std::filesystem::copy_options::recursive);
  }
  void restore(const std::string& name) {
    MotoServer::instance().restore(name);
    controller->restore(name);
    std::filesystem::remove_all(dir.file("backups"));
    if (std::filesystem::exists(dir.file(".backups-" + name)))
      std::filesystem::copy(dir.file(".backups-" + name), dir.file("backups"), std::filesystem::copy_options::recursive);
  }

  // Fresh peers and a fresh VPC, no backups: the scene as at the start.
  void seed() {
    MotoServer::instance().reset();
    // Room for the temporary addresses beside the VPC's own, as on an
    // account whose quota was raised.
    MotoServer::instance().setEipQuota(20);
    controller->reset();
    std::filesystem::remove_all(dir.file("backups"));
    nats.clear();
    tables.clear();
    spokeIps.clear();
    const int natCount = natCount_;
    ec2 = motoClient("ec2");
    vpc = ec2->call("CreateVpc", Json{{"CidrBlock", "10.0.0.0/16"}})["Vpc"]["VpcId"];
    const char* zones[] = {"us-east-1a", "us-east-1b", "us-east-1c", "us-east-1d", "us-east-1e"};
    tgw = ec2->call("CreateTransitGateway", Json::object())["TransitGateway"]["TransitGatewayId"];
    vgw = ec2->call("CreateVpnGateway", Json{{"Type", "ipsec.1"}})["VpnGateway"]["VpnGatewayId"];
    ec2->call("AttachVpnGateway", Json{{"VpcId", vpc}, {"VpnGatewayId", vgw}});
    for (int i = 0; i < natCount; ++i) {
      NatInScene n;
      n.zone = zones_.empty() ? zones[i % 5] : zones_.at(i);
      n.subnet = subnet("10.0." + std::to_string(i) + ".0/24", n.zone);
      Json a = ec2->call("AllocateAddress", Json{{"Domain", "vpc"}});
      n.allocation = a["AllocationId"];
      n.ip = a["PublicIp"];
      Json tags = Json::array({Json{{"Key", "Name"}, {"Value", "nat-" + std::to_string(i)}}});
      n.id = ec2->call(
          "CreateNatGateway",
          Json{{"SubnetId", n.subnet},
               {"AllocationId", n.allocation},
               {"TagSpecifications",
                Json::array({Json{{"ResourceType", "natgateway"}, {"Tags", tags}}})}})["NatGateway"]["NatGatewayId"];
      nats.push_back(n);
      std::string rtb = ec2->call("CreateRouteTable", Json{{"VpcId", vpc}})["RouteTable"]["RouteTableId"];
      std::string priv = subnet("10.0." + std::to_string(100 + i) + ".0/24", n.zone);
      ec2->call("AssociateRouteTable", Json{{"RouteTableId", rtb}, {"SubnetId", priv}});
      ec2->call("CreateRoute",
                Json{{"RouteTableId", rtb}, {"DestinationCidrBlock", "0.0.0.0/0"}, {"NatGatewayId", n.id}});
      tables.push_back(rtb);
    }
    if (!tables.empty()) {
      for (const char* block : {"10.0.0.0/8", "172.16.0.0/16"})
        ec2->call("CreateRoute",
                  Json{{"RouteTableId", tables[0]}, {"DestinationCidrBlock", block}, {"TransitGatewayId", tgw}});
      ec2->call("EnableVgwRoutePropagation", Json{{"RouteTableId", tables[0]}, {"GatewayId", vgw}});
    }
    // A table that only the VGW propagation switch changes.
    vgwOnly = ec2->call("CreateRouteTable", Json{{"VpcId", vpc}})["RouteTable"]["RouteTableId"];
    ec2->call("EnableVgwRoutePropagation", Json{{"RouteTableId", vgwOnly}, {"GatewayId", vgw}});
    if (withSpoke_) {
      EmuGateway other;
      other.name = "elsewhere";
      other.kind = "classic";
      other.vpc_id = "vpc-other";
      other.subnet_cidr = "10.9.0.0/26";
      EmuGateway gw;
      gw.name = "spoke1";
      gw.kind = "classic";
      gw.account_name = "acct";
      gw.vpc_id = vpc;
      gw.region = "us-east-1";
      gw.subnet_cidr = "10.0.200.0/26";
      gw.zone = "us-east-1a";
      gw.size = "t3.small";
      gw.snat = true;
      gw.transit_gw = "transit1";
      gw.domain = "prod";
      gw.customized_cidrs = "10.0.0.0/8,172.16.0.0/12";
      EmuGateway ha = gw;
      ha.name = "spoke1-hagw";
      ha.primary = "spoke1";
      ha.subnet_cidr = "10.0.201.0/26";
      ha.zone = "us-east-1b";
      ha.transit_gw.clear();
      ha.domain.clear();
      // Each on an address the controller allocated for it in the account.
      for (EmuGateway* g : {&gw, &ha}) {
        g->public_ip = ec2->call("AllocateAddress", Json{{"Domain", "vpc"}})["PublicIp"];
        g->new_address = true;
        if (!MotoServer::instance().holdAddress(g->public_ip, vpc, g->subnet_cidr, g->name))
          throw std::runtime_error("the AWS peer took no address for " + g->name);
      }
      spokeIps = {gw.public_ip, ha.public_ip};
      controller->addGateways({other, gw, ha});
    }
  }

  std::string subnet(const std::string& cidr, const std::string& zone) {
    return ec2->call("CreateSubnet",
                     Json{{"VpcId", vpc}, {"CidrBlock", cidr}, {"AvailabilityZone", zone}})["Subnet"]["SubnetId"];
  }

  std::map<std::string, std::string> env() const {
    auto e = MotoServer::instance().environment();
    e["AWS_SHARED_CREDENTIALS_FILE"] = dir.file("credentials");
    e["TRELMARK_CONTROLLER_CA_BUNDLE"] = controller->certs().caCert;
    return e;
  }

  // The options every run of both programs takes.
  std::vector<std::string> commonArgs() const {
    return {"--controller-ip",
            controller->address(),
            "--controller-user",
            "admin",
            "--controller-password",
            "test-controller-password",
            "--profile",
            kProfile,
            "--region",
            "us-east-1",
            "--vpc",
            vpc};
  }

  ProgramRun run(const std::string& program, std::vector<std::string> extra, const std::string& input = "") {
    std::vector<std::string> args = commonArgs();
    args.insert(args.end(), extra.begin(), extra.end());
    return runProgram(std::string(TM_BINARY_DIR) + "/" + program, args, dir.path(), env(), input);
  }

  // The program with its wait for a pending NAT gateway made to fail: the
  // peer throttles the waiter's polls once the output shows `begun` (past
  // the client's retries), or the waiter's polls, with no delay between
  // them, run out while the gateway is still pending.
  ProgramRun runFailingWait(const std::string& program, std::vector<std::string> extra, bool throttled,
                            const std::string& begun, const std::string& input = "") {
    std::vector<std::string> args = commonArgs();
    args.insert(args.end(), extra.begin(), extra.end());
    auto e = env();
    e["TRELMARK_AWS_WAITER_DELAY"] = throttled ? "0.5" : "0";
    const pid_t pid = startProgram(std::string(TM_BINARY_DIR) + "/" + program, args, dir.path(), e, input);
    if (throttled) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (readFile(dir.path() + "/.stdout").find(begun) == std::string::npos &&
             std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      MotoServer::instance().injectFault("DescribeNatGateways", "throttle", 3);
    }
    return finishProgram(pid, dir.path());
  }

  // The program stopped by `signal` once its standard output holds `said`
  // (its status: 128 + the signal where it handles it, -1 when killed
  // outright). `envExtra` adds to the scene's environment.
  ProgramRun runStoppedAt(const std::string& program, std::vector<std::string> extra, const std::string& input,
                          const std::string& said, int signal,
                          const std::map<std::string, std::string>& envExtra = {}) {
    std::vector<std::string> args = commonArgs();
    args.insert(args.end(), extra.begin(), extra.end());
    auto e = env();
    for (const auto& [k, v] : envExtra) e[k] = v;
    const pid_t pid = startProgram(std::string(TM_BINARY_DIR) + "/" + program, args, dir.path(), e, input);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (readFile(dir.path() + "/.stdout").find(said) == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ::kill(pid, signal);
    return finishProgram(pid, dir.path());
  }

  Json table(const std::string& rtb) const {
    return ec2->call("DescribeRouteTables", Json{{"RouteTableIds", Json::array({rtb})}})["RouteTables"][0];
  }
  // destination -> target id of a table's routes (the local route left out).
  std::map<std::string, std::string> routes(const std::string& rtb) const {
    std::map<std::string, std::string> out;
    const Json t = table(rtb);
    for (const auto& r : t["Routes"]) {
      if (r.value("GatewayId", "") == "local") continue;
      std::string target;
      for (const char* k : {"NatGatewayId", "TransitGatewayId", "GatewayId"})
        if (r.contains(k)) target = r[k].get<std::string>();
      for (const char* k : {"DestinationCidrBlock", "DestinationIpv6CidrBlock", "DestinationPrefixListId"})
        if (r.contains(k)) out[r[k].get<std::string>()] = target;
    }
    return out;
  }
  // NAT gateways of the VPC in a state, id -> Name tag.
  std::map<std::string, std::string> natGateways(const std::string& state = "available") const {
    Json filters = Json::array({Json{{"Name", "vpc-id"}, {"Values", Json::array({vpc})}},
                                Json{{"Name", "state"}, {"Values", Json::array({state})}}});
    std::map<std::string, std::string> out;
    for (const auto& g : ec2->paginate("DescribeNatGateways", Json{{"Filter", filters}}, "NatGateways")) {
      std::string name;
      for (const auto& t : g.value("Tags", Json::array()))
        if (t["Key"] == "Name") name = t["Value"].get<std::string>();
      out[g["NatGatewayId"].get<std::string>()] = name;
    }
    return out;
  }
  std::string natByName(const std::string& name) const {
    for (const auto& [id, n] : natGateways())
      if (n == name) return id;
    return "";
  }
  // What differs from every route table's default route being on a NAT
  // gateway on the table's own original Elastic IP; "" when none does.
  std::string routesOffTheirOwnAddresses() const {
    std::string off;
    for (size_t i = 0; i < nats.size(); ++i) {
      const std::string nat = routes(tables[i]).count("0.0.0.0/0") ? routes(tables[i])["0.0.0.0/0"] : "";
      if (nat.empty()) {
        off += "table " + std::to_string(i) + " has no default route; ";
        continue;
      }
      const Json g = ec2->call("DescribeNatGateways", Json{{"NatGatewayIds", Json::array({nat})}})["NatGateways"][0];
      if (g["NatGatewayAddresses"][0]["AllocationId"] != Json(nats[i].allocation))
        off += "table " + std::to_string(i) + " routes to " + nat + "; ";
    }
    return off;
  }
  std::string backup(const std::string& relative) const { return dir.file("backups/" + vpc + "/" + relative); }

  TempDir dir;
  aws::AwsClientPtr ec2;
  std::string vpc, tgw, vgw;
  std::vector<NatInScene> nats;
  std::vector<std::string> tables;
  std::string vgwOnly;
  std::vector<std::string> spokeIps;  // of the VPC's spoke gateway and its HA gateway, when it has one
  std::unique_ptr<ControllerProcess> controller;

 private:
  int natCount_;
  bool withSpoke_;
  std::vector<std::string> zones_;
};

}  // namespace trelmark::testing
