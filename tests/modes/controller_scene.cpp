/*
 * Joins the test controller to a scene: its address goes into the configuration, its CA and
 * password variable into the environment, and its gateways become sorted one-line strings for
 * comparison. Addresses it allocates are marked held in an AWS state, and its generated IPs are
 * swapped for stable names in text.
 */
#include "modes/controller_scene.h"

#include <algorithm>
#include <cctype>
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
  // Sorted so the comparison does not depend on the order in which the controller lists its
  // gateways.
  std::sort(gws.begin(), gws.end());
  return gws;
}

Json withGatewayAddresses(Json state, const ControllerProcess& controller) {
  for (const auto& g : controller.gateways())
    if (g.new_address) state["addresses"]["eip@" + g.name] = true;
  return state;
}

std::string controllerSubnetId(const std::string& cidr) {
  std::string id = "subnet-";
  for (char ch : cidr) id += std::isdigit(static_cast<unsigned char>(ch)) ? ch : '0';
  return id;
}

std::string withoutGatewayAddresses(const ControllerProcess& controller, std::string text) {
  auto replaceAll = [&text](const std::string& from, const std::string& to) {
    // An empty address would otherwise match every empty quoted value "".
    if (from.empty()) return;
    // Whole quoted values only: one address may begin another.
    const std::string quoted = "\"" + from + "\"";
    // The next search starts just past the inserted text, the name plus its two quotes, so the
    // replacement is never scanned again.
    for (size_t at = text.find(quoted); at != std::string::npos; at = text.find(quoted, at + to.size() + 2))
      text.replace(at, quoted.size(), "\"" + to + "\"");
  };
  for (const auto& g : controller.gateways()) {
    replaceAll(g.public_ip, g.name + ".public");
    replaceAll(g.private_ip, g.name + ".private");
  }
  return text;
}

}  // namespace trelmark::testing
