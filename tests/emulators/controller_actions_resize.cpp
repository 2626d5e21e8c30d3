// Test controller actions: resizing a gateway.
#include "emulators/controller_actions.h"

namespace trelmark::testing {

void registerResizeActions(ControllerEmulator& controller) {
  using E = ControllerEmulator;
  using Call = ControllerEmulator::Call;
  controller.setAction("change_span_rating", [](Call& c) {
    EmuGateway* g = c.controller.find(c.field("gw_name"));
    if (!g) return missingGateway(c.field("gw_name"));
    // An empty size is refused and the gateway is left unchanged. A primary and its HA gateways
    // are resized one at a time; nothing is passed on to the others.
    if (c.field("gw_size").empty()) return E::refused("gw_size is required");
    g->size = c.field("gw_size");
    return E::ok("Gateway " + g->name + " resized to " + g->size + ".");
  });
}

}  // namespace trelmark::testing
