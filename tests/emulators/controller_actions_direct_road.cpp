// Test controller actions of the direct road: the spoke list, transit
// attachments, network domains and egress FQDN discovery.
#include "emulators/controller_actions.h"

namespace trelmark::testing {

void registerDirectRoadActions(ControllerEmulator& controller) {
  using E = ControllerEmulator;
  using Call = ControllerEmulator::Call;

  // Names of the primary spoke gateways; HA gateways are not listed.
  controller.setAction("list_spoke_gws", [](Call& c) {
    // Filters on an empty primary, so HA gateways are left out whatever their names.
    Json names = Json::array();
    for (const auto& g : c.controller.table())
      if (g.primary.empty()) names.push_back(g.name);
    return E::ok(names);
  });

  controller.setAction("attach_spoke_to_transit_gw", [](Call& c) {
    const std::string& name = c.field("spoke_gw");
    EmuGateway* g = c.controller.find(name);
    // An HA gateway name gets the same reply as an unknown gateway.
    if (!g || !g->primary.empty()) return missingGateway(name);
    if (c.field("transit_gw").empty()) return E::refused("transit_gw is required");
    // A second attach is refused even when it names the same transit gateway.
    if (!g->transit_gw.empty()) return E::refused(name + " is already attached to " + g->transit_gw + ".");
    g->transit_gw = c.field("transit_gw");
    return E::ok(name + " attached to " + g->transit_gw + ".");
  });

  controller.setAction("detach_spoke_from_transit_gw", [](Call& c) {
    const std::string& name = c.field("spoke_gw");
    EmuGateway* g = c.controller.find(name);
    if (!g || !g->primary.empty()) return missingGateway(name);
    // The transit_gw field must equal the current attachment exactly. A mismatched or empty field
    // is refused, and the attachment is kept.
    if (g->transit_gw.empty() || g->transit_gw != c.field("transit_gw"))
      return E::refused(name + " is not attached to " + c.field("transit_gw") + ".");
    g->transit_gw.clear();
    return E::ok(name + " detached.");
  });

  controller.setAction("start_fqdn_discovery", [](Call& c) {
    EmuGateway* g = c.controller.find(c.field("gateway_name"));
    if (!g) return missingGateway(c.field("gateway_name"));
    // Only a flag is set. A repeat call succeeds again, and HA gateways are accepted too.
    g->fqdn_discovery = true;
    return E::ok("Egress FQDN discovery started on " + g->name + ".");
  });

  controller.setAction("associate_attachment_to_multi_cloud_security_domain", [](Call& c) {
    // attachment_name is looked up as a gateway name.
    EmuGateway* g = c.controller.find(c.field("attachment_name"));
    if (!g) return missingGateway(c.field("attachment_name"));
    if (c.field("domain_name").empty()) return E::refused("domain_name is required");
    // A spoke joins a network domain through its transit attachment.
    if (g->transit_gw.empty()) return E::refused(g->name + " is not attached to a transit gateway.");
    // Replaces any domain set earlier.
    g->domain = c.field("domain_name");
    return E::ok(g->name + " associated with " + g->domain + ".");
  });
}

}  // namespace trelmark::testing
