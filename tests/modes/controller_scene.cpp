#include "modes/controller_scene.h"

#include <algorithm>
#include <vector>

#include "modes/scene.h"

namespace trelmark::testing {

Json withController(Json config, const ControllerProcess& controller) {
  config["controller"]["controller_ip"] = controller.address();
  return config;
}

std::map<std::string, std::string> controllerEnvironment(const ControllerProcess& controller) {
  auto env = peerEnvironment();
  env["TRELMARK_CONTROLLER_CA_BUNDLE"] = controller.certs().caCert;
  env["TRELMARK_TEST_CONTROLLER_PASSWORD"] = "test-controller-password";
  return env;
}

Json controllerState(const ControllerProcess& controller) {
  std::vector<std::string> gws;
  for (const auto& g : controller.gateways())
    gws.push_back(g.name + " primary=" + g.primary + " kind=" + g.kind + " subnet=" + g.subnet_cidr +
                  " size=" + g.size + " snat=" + (g.snat ? "on" : "off") + " account=" + g.account_name);
  std::sort(gws.begin(), gws.end());
  return gws;
}

}  // namespace trelmark::testing
