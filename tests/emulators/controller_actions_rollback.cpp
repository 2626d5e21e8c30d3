// Test controller actions of the rollback: the custom VPC routes of a spoke
// gateway.
#include "emulators/controller_actions.h"

namespace trelmark::testing {

void registerRollbackActions(ControllerEmulator& controller) {
  using E = ControllerEmulator;
  using Call = ControllerEmulator::Call;

  // Every "cidr" field counts; the gateway keeps them comma-separated.
  controller.setAction("edit_gateway_custom_routes", [](Call& c) {
    EmuGateway* g = c.controller.find(c.field("gateway_name"));
    if (!g) return missingGateway(c.field("gateway_name"));
    std::string cidrs;
    for (const auto& [name, value] : c.request.fields())
      if (name == "cidr") cidrs += (cidrs.empty() ? "" : ",") + value;
    g->customized_cidrs = cidrs;
    return E::ok("Custom routes of " + g->name + " set.");
  });
}

}  // namespace trelmark::testing
