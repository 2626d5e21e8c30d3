// sample_vpc build [DAYS]   builds the sample VPC of the main-job command on
//                           the AWS peer named by AWS_ENDPOINT_URL and prints
//                           its id: three NAT gateways on Elastic IPs, a
//                           private route table per NAT gateway, a VGW
//                           propagating into one, DAYS (365) days of traffic
//                           and an empty backup bucket.
// sample_vpc show VPC       prints the VPC's private routes and NAT gateways.
#include <iostream>
#include <string>

#include "modes/scene.h"

namespace {

int usage() {
  std::cerr << "usage: sample_vpc build [DAYS] | sample_vpc show VPC\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace trelmark;
  using namespace trelmark::testing;
  if (argc < 2) return usage();
  const std::string command = argv[1];
  try {
    if (command == "build" && argc <= 3) {
      SceneSpec spec{{3.5e11, 1.2e11, 2.4e11}};
      spec.days = argc == 3 ? std::stoi(argv[2]) : 365;
      Scene scene = buildScene(spec);
      std::cout << scene.vpc << std::endl;
      return 0;
    }
    if (command == "show" && argc == 3) {
      Scene scene;
      scene.vpc = argv[2];
      const Json state = showState(scene);
      std::cout << "  NAT gateways (available):\n";
      for (const auto& gw : state["nat_gateways"]) std::cout << "    " << gw.get<std::string>() << "\n";
      std::cout << "  Private route tables:\n";
      for (const auto& [name, table] : state["route_tables"].items()) {
        if (name.rfind("private", 0) != 0) continue;
        std::cout << "    " << name << "\n";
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
