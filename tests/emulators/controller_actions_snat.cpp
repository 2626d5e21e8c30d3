// Test controller actions: SNAT on a gateway, on and off.
#include "emulators/controller_actions.h"

namespace trelmark::testing {

void registerSnatActions(ControllerEmulator& controller) {
  using E = ControllerEmulator;
  using Call = ControllerEmulator::Call;
  controller.setAction("enable_snat", [](Call& c) {
    EmuGateway* g = c.controller.find(c.field("gateway_name"));
    if (!g) return missingGateway(c.field("gateway_name"));
    // The current state is not checked, so enabling twice succeeds both times. This applies to HA
    // gateways as well.
    g->snat = true;
    return E::ok("SNAT enabled on " + g->name + ".");
  });

  controller.setAction("disable_snat", [](Call& c) {
    EmuGateway* g = c.controller.find(c.field("gateway_name"));
    if (!g) return missingGateway(c.field("gateway_name"));
    // Like enable_snat, this succeeds whatever the current state is and touches only the named
    // gateway.
    g->snat = false;
    return E::ok("SNAT disabled on " + g->name + ".");
  });
}

}  // namespace trelmark::testing
