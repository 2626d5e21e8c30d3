// The action table of the test controller and the gateway views its features share.
#include "emulators/controller_actions.h"

namespace trelmark::testing {

// The short gateway view; the subnet CIDR appears here under the key public_subnet.
Json summaryOf(const EmuGateway& g) {
  return Json{{"gw_name", g.name},          {"vpc_id", g.vpc_id},       {"public_subnet", g.subnet_cidr},
              {"private_ip", g.private_ip}, {"public_ip", g.public_ip}, {"gw_subnet_id", g.subnet_id},
              {"vpc_size", g.size}};
}

// The full gateway view. An empty transit_gw becomes null, cloud_type is always 1, and high_perf
// and snat are shown as "yes"/"no", while snat_enabled keeps snat as a boolean.
Json infoOf(const EmuGateway& g) {
  return Json{{"gw_name", g.name},
              {"vpc_id", g.vpc_id},
              {"vpc_region", g.region},
              {"account_name", g.account_name},
              {"gw_subnet_cidr", g.subnet_cidr},
              {"gw_subnet_id", g.subnet_id},
              {"private_ip", g.private_ip},
              {"public_ip", g.public_ip},
              {"vpc_size", g.size},
              {"snat_enabled", g.snat},
              {"cloud_type", 1},
              {"transit_gw_name", g.transit_gw.empty() ? Json(nullptr) : Json(g.transit_gw)},
              {"gw_zone", g.zone},
              {"high_perf", g.high_perf ? "yes" : "no"},
              {"enable_nat", g.snat ? "yes" : "no"},
              {"domain", g.domain},
              {"customized_cidr_list", g.customized_cidrs}};
}

// Scans the table in order and returns the first gateway whose primary is the given name, or
// nullptr when none has it.
EmuGateway* firstHaOf(ControllerEmulator& c, const std::string& primary) {
  for (auto& g : c.table())
    if (g.primary == primary) return &g;
  return nullptr;
}

bool hasHa(ControllerEmulator& c, const std::string& primary) { return firstHaOf(c, primary) != nullptr; }

// Removes only the first gateway with that name, and does nothing when none matches. It returns
// right after erase, so the erased iterator is never advanced.
void eraseGateway(ControllerEmulator& c, const std::string& name) {
  auto& t = c.table();
  for (auto it = t.begin(); it != t.end(); ++it) {
    if (it->name == name) {
      t.erase(it);
      return;
    }
  }
}

// The refusal reply given for a gateway name not in the table.
Json missingGateway(const std::string& name) {
  return ControllerEmulator::refused("Gateway " + name + " does not exist.");
}

namespace {

// Every feature's actions, registered in this order when a controller is made.
constexpr void (*kFeatures[])(ControllerEmulator&) = {
    registerGatewayLookupActions, registerSpokeGatewayActions, registerClassicSpokeActions, registerSnatActions,
    registerResizeActions,        registerAccountActions,      registerDirectRoadActions,
    registerRollbackActions,
};

}  // namespace

// Runs each feature's registration on this controller in kFeatures order.
void ControllerEmulator::registerBuiltinActions() {
  for (auto registerFeature : kFeatures) registerFeature(*this);
}

}  // namespace trelmark::testing
