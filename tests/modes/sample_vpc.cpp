// sample_vpc build [DAYS] [--second-nat]
//                           builds the sample VPC of the main-job command on
//                           the AWS peer named by AWS_ENDPOINT_URL and prints
//                           its id: three NAT gateways on Elastic IPs in
//                           zones a, b and c, a private route table per NAT
//                           gateway, a VGW propagating into one, DAYS (365)
//                           days of traffic and an empty backup bucket. With
//                           --second-nat zone a gets a fourth NAT gateway
//                           (nat3, the least busy) with a private subnet and
//                           table of its own, so that the modes that keep
//                           one NAT gateway per zone have one to merge.
// sample_vpc show VPC       prints the VPC's available NAT gateways (the
//                           direct road's temporaries marked with their use)
//                           and, for each route table with NAT routes or VGW
//                           propagation, its NAT routes (the gateway's
//                           address and state, "blackhole" when it is gone)
//                           and the VGWs propagating into it. A VPC the peer
//                           does not know ends with status 1: empty listings
//                           would read as a VPC whose NAT gateways are gone.
#include <iostream>
#include <string>

#include "lib/aws.h"
#include "modes/scene.h"

namespace {

int usage() {
  std::cerr << "usage: sample_vpc build [DAYS] [--second-nat] | sample_vpc show VPC\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace trelmark;
  using namespace trelmark::testing;
  if (argc < 2) return usage();
  const std::string command = argv[1];
  try {
    if (command == "build") {
      SceneSpec spec{{3.5e11, 1.2e11, 2.4e11}};
      spec.days = 365;
      for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--second-nat") {
          spec.traffic.push_back(0.6e11);
          spec.zones = {0, 1, 2, 0};
        } else if (!arg.empty() && arg.find_first_not_of("0123456789") == std::string::npos) {
          spec.days = std::stoi(arg);
        } else {
          return usage();
        }
      }
      Scene scene = buildScene(spec);
      std::cout << scene.vpc << std::endl;
      return 0;
    }
    if (command == "show" && argc == 3) {
      Scene scene;
      scene.vpc = argv[2];
      if (!aws::get_vpc(sceneClient(scene, "ec2"), scene.vpc)) {
        std::cerr << aws::vpcNotFoundLine(scene.vpc, scene.account, scene.region) << std::endl;
        return 1;
      }
      const Json state = showState(scene);
      std::cout << "  NAT gateways (available):\n";
      for (const auto& gw : state["nat_gateways"]) std::cout << "    " << gw.get<std::string>() << "\n";
      std::cout << "  Route tables with NAT routes or VGW propagation:\n";
      for (const auto& [name, table] : state["route_tables"].items()) {
        if (table["routes"].empty() && table["propagating"].empty()) continue;
        std::string vgws;
        for (const auto& v : table["propagating"]) vgws += (vgws.empty() ? "" : ", ") + v.get<std::string>();
        std::cout << "    " << name << " (" << table["id"].get<std::string>()
                  << (vgws.empty() ? ", no VGW propagation" : ", VGW propagation from " + vgws) << ")\n";
        for (const auto& r : table["routes"]) std::cout << "      " << r.get<std::string>() << "\n";
      }
      return 0;
    }
  } catch (const std::exception& e) {
    std::cerr << "sample_vpc: " << e.what() << "\n";
    return 1;
  }
  return usage();
}
