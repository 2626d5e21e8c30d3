// Test controller actions: spoke gateways created as a primary and HA gateways, and their deletion.
#include "emulators/controller_actions.h"

namespace trelmark::testing {

void registerSpokeGatewayActions(ControllerEmulator& controller) {
  using E = ControllerEmulator;
  using Call = ControllerEmulator::Call;
  controller.setAction("create_multicloud_primary_gateway", [](Call& c) {
    const std::string& name = c.field("gw_name");
    if (name.empty()) return E::refused("gw_name is required");
    if (c.controller.find(name)) return E::refused("Gateway " + name + " already exists.");
    EmuGateway g;
    g.name = name;
    g.account_name = c.field("account_name");
    g.vpc_id = c.field("vpc_id");
    // The region comes from vpc_region here, whereas create_spoke_gw reads region.
    g.region = c.field("vpc_region");
    g.subnet_cidr = c.field("gw_subnet");
    g.subnet_id = c.controller.subnetIdFor(g.subnet_cidr);
    g.private_ip = E::privateIpIn(g.subnet_cidr, static_cast<int>(c.controller.table().size()) + 10);
    g.size = c.field("gw_size");
    g.tag = c.field("tag");
    if (auto refusal = c.controller.takeAddress(g, c.field("eip"))) return E::refused(*refusal);
    c.controller.table().push_back(g);
    return E::ok("Successfully created gateway " + name);
  });

  controller.setAction("create_multicloud_ha_gateway", [](Call& c) {
    const std::string& primaryName = c.field("primary_gw_name");
    EmuGateway* p = c.controller.find(primaryName);
    // An HA gateway named as the primary gets the missing-gateway reply.
    if (!p || !p->primary.empty()) return missingGateway(primaryName);
    EmuGateway primary = *p;
    std::string name = c.field("ha_gw_name");
    if (name.empty()) {
      // Example for primary "spoke": Hagw tries "spoke-hagw", then "spoke-hagw-2", "-3" and so on
      // until one is free. Otherwise it tries "spoke-ha-1", then "spoke-ha-2". An explicit
      // ha_gw_name is never changed and is refused when taken.
      if (c.controller.currentAnswers().haNames == ControllerAnswers::HaNames::Hagw) {
        name = primaryName + "-hagw";
        for (int n = 2; c.controller.find(name); ++n) name = primaryName + "-hagw-" + std::to_string(n);
      } else {
        name = primaryName + "-ha-1";
        for (int n = 2; c.controller.find(name); ++n) name = primaryName + "-ha-" + std::to_string(n);
      }
    } else if (c.controller.find(name)) {
      return E::refused("Gateway " + name + " already exists.");
    }
    // Inherits everything from the primary, including transit_gw and domain, except the fields set
    // below. snat always starts false.
    EmuGateway g = primary;
    g.name = name;
    g.primary = primaryName;
    g.subnet_cidr = c.field("gw_subnet");
    g.subnet_id = c.controller.subnetIdFor(g.subnet_cidr);
    g.private_ip = E::privateIpIn(g.subnet_cidr, static_cast<int>(c.controller.table().size()) + 10);
    g.size = c.field("gw_size");
    g.tag = c.field("tag");
    g.snat = false;
    if (auto refusal = c.controller.takeAddress(g, c.field("eip"))) return E::refused(*refusal);
    c.controller.table().push_back(g);
    Json reply = E::ok("Successfully created HA gateway " + name);
    // ha_gw_name is added to the reply only when haNameInReply is set.
    if (c.controller.currentAnswers().haNameInReply) reply["ha_gw_name"] = name;
    return reply;
  });

  controller.setAction("delete_multicloud_gateway", [](Call& c) {
    const std::string& name = c.field("gw_name");
    EmuGateway* g = c.controller.find(name);
    if (!g) return missingGateway(name);
    // Only a primary that has HA gateways reaches the switch. An HA gateway or a lone primary goes
    // straight to eraseGateway.
    if (g->primary.empty() && hasHa(c.controller, name)) {
      switch (c.controller.currentAnswers().deletePrimaryWithHa) {
        case ControllerAnswers::PrimaryWithHa::Refuse:
          return E::refused("Delete the HA gateways of " + name + " first.");
        case ControllerAnswers::PrimaryWithHa::Cascade:
          while (EmuGateway* ha = firstHaOf(c.controller, name)) eraseGateway(c.controller, ha->name);
          break;
        case ControllerAnswers::PrimaryWithHa::Orphan:
          // Orphan leaves the HA gateways in the table, with primary naming a gateway that is
          // gone.
          break;
      }
    }
    eraseGateway(c.controller, name);
    return E::ok("Gateway " + name + " deleted.");
  });
}

}  // namespace trelmark::testing
