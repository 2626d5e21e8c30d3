// Test controller actions: classic spoke gateways: creation (plain or "<cidr>~~<zone>" subnets),
// HA on and off, deletion (refused while HA or a transit attachment remains).
#include "emulators/controller_actions.h"

namespace trelmark::testing {
namespace {

// A spoke with the velox feature may take its subnet as "<cidr>~~<zone>".
bool splitSubnet(const std::string& subnet, EmuGateway& g) {
  auto sep = subnet.find("~~");
  g.subnet_cidr = subnet.substr(0, sep);
  g.zone = sep == std::string::npos ? "" : subnet.substr(sep + 2);
  // False only when the cidr part is empty, as for "" or "~~us-east-1a".
  return !g.subnet_cidr.empty();
}

Json badSubnet(const ControllerEmulator::Call& c) {
  // Quotes the raw public_subnet field, not the split cidr.
  return ControllerEmulator::refused("public_subnet '" + c.field("public_subnet") + "' is not a subnet");
}

}  // namespace

void registerClassicSpokeActions(ControllerEmulator& controller) {
  using E = ControllerEmulator;
  using Call = ControllerEmulator::Call;
  controller.setAction("create_spoke_gw", [](Call& c) {
    const std::string& name = c.field("gw_name");
    if (name.empty()) return E::refused("gw_name is required");
    // The name must be free across the whole table, HA gateways included.
    if (c.controller.find(name)) return E::refused("Gateway " + name + " already exists.");
    EmuGateway g;
    g.name = name;
    g.kind = "classic";
    g.account_name = c.field("account_name");
    g.vpc_id = c.field("vpc_id");
    g.region = c.field("region");
    if (!splitSubnet(c.field("public_subnet"), g)) return badSubnet(c);
    // An eip sent without reuse_eip=on is refused before any address is touched.
    if (c.has("eip") && c.field("reuse_eip") != "on") return E::refused("eip needs reuse_eip=on");
    g.subnet_id = c.controller.subnetIdFor(g.subnet_cidr);
    // The number passed depends on the table size: with two gateways already present, privateIpIn
    // gets 12.
    g.private_ip = E::privateIpIn(g.subnet_cidr, static_cast<int>(c.controller.table().size()) + 10);
    g.size = c.field("gw_size");
    g.high_perf = c.field("ferox_mode") == "on";
    // The address handed over is the eip field only when reuse_eip is "on", and "" otherwise.
    // takeAddress runs after every other check, and on a refusal the gateway is not added.
    if (auto refusal = c.controller.takeAddress(g, c.field("reuse_eip") == "on" ? c.field("eip") : ""))
      return E::refused(*refusal);
    c.controller.table().push_back(g);
    return E::ok("Spoke gateway " + name + " created.");
  });

  controller.setAction("enable_spoke_ha", [](Call& c) {
    const std::string& name = c.field("gw_name");
    EmuGateway* p = c.controller.find(name);
    if (!p) return missingGateway(name);
    // The HA name is fixed as "<name>-hagw", so a second enable is refused.
    if (c.controller.find(name + "-hagw")) return E::refused("HA is already enabled on " + name + ".");
    // The HA starts as a copy of the primary (account, VPC, region, size, flags). It drops the
    // transit attachment and network domain, which stay on the primary only.
    EmuGateway g = *p;
    g.name = name + "-hagw";
    g.primary = name;
    g.transit_gw.clear();
    g.domain.clear();
    if (!splitSubnet(c.field("public_subnet"), g)) return badSubnet(c);
    g.subnet_id = c.controller.subnetIdFor(g.subnet_cidr);
    g.private_ip = E::privateIpIn(g.subnet_cidr, static_cast<int>(c.controller.table().size()) + 10);
    // Unlike create_spoke_gw, the eip field is used here without any reuse_eip check.
    if (auto refusal = c.controller.takeAddress(g, c.field("eip"))) return E::refused(*refusal);
    c.controller.table().push_back(g);
    return E::ok("HA enabled on " + name + ".");
  });

  controller.setAction("disable_spoke_ha", [](Call& c) {
    const std::string& name = c.field("gw_name");
    if (!c.controller.find(name + "-hagw")) return E::refused("HA is not enabled on " + name + ".");
    // Only the HA gateway is erased; the primary is left as it was.
    eraseGateway(c.controller, name + "-hagw");
    return E::ok("HA disabled on " + name + ".");
  });

  controller.setAction("delete_container", [](Call& c) {
    const std::string& name = c.field("gw_name");
    if (!c.controller.find(name)) return missingGateway(name);
    // Deletion needs this order: disable_spoke_ha, then detach_spoke_from_transit_gw, then
    // delete_container.
    if (hasHa(c.controller, name)) return E::refused("Disable HA on " + name + " first.");
    if (!c.controller.find(name)->transit_gw.empty())
      return E::refused("Detach " + name + " from its transit gateway first.");
    eraseGateway(c.controller, name);
    return E::ok("Gateway " + name + " deleted.");
  });
}

}  // namespace trelmark::testing
