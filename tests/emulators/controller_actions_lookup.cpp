// Test controller actions: gateway look-ups (a gateway's details, the summaries
// of primaries with their HA gateways, the list of spoke gateways).
#include "emulators/controller_actions.h"

namespace trelmark::testing {

void registerGatewayLookupActions(ControllerEmulator& controller) {
  using E = ControllerEmulator;
  using Call = ControllerEmulator::Call;
  controller.setAction("get_gateway_info", [](Call& c) {
    EmuGateway* g = c.controller.find(c.field("gateway_name"));
    return g ? E::ok(infoOf(*g)) : missingGateway(c.field("gateway_name"));
  });

  controller.setAction("list_vpcs_summary", [](Call& c) {
    // With summaryVpcId off, vpc_id is removed from every summary, HA entries included.
    const bool withVpc = c.controller.currentAnswers().summaryVpcId;
    const auto summary = [withVpc](const EmuGateway& g) {
      Json s = summaryOf(g);
      if (!withVpc) s.erase("vpc_id");
      return s;
    };
    Json out = Json::array();
    std::string wanted = c.field("gateway_name");
    if (!wanted.empty()) {
      // Only a name that belongs to an HA gateway goes through the haLookup switch. A primary or
      // unknown name falls through to the loop.
      if (EmuGateway* g = c.controller.find(wanted); g && !g->primary.empty()) {
        switch (c.controller.currentAnswers().haLookup) {
          case ControllerAnswers::HaLookup::PrimarySummary:
            // Example: asking for "spoke-hagw" under PrimarySummary returns the summary of "spoke"
            // together with its HA list.
            wanted = g->primary;
            break;
          case ControllerAnswers::HaLookup::OwnSummary:
            return E::ok(Json::array({summary(*g)}));
          case ControllerAnswers::HaLookup::Nothing:
            return E::ok(Json::array());
        }
      }
    }
    for (const auto& g : c.controller.table()) {
      if (!g.primary.empty()) continue;
      // An unknown name matches nothing and yields an empty array. A gateway_name sent empty lists
      // every primary.
      if (c.has("gateway_name") && !wanted.empty() && g.name != wanted) continue;
      Json s = summary(g);
      Json ha = Json::array();
      // Each primary's HA list is built by scanning the whole table, so it keeps table order.
      for (const auto& h : c.controller.table())
        if (h.primary == g.name) ha.push_back(summary(h));
      s["hagw_details_list"] = ha;
      out.push_back(s);
    }
    return E::ok(out);
  });

  controller.setAction("list_primary_and_ha_spoke_gateways", [](Call& c) {
    Json out = Json::array();
    for (const auto& g : c.controller.table()) {
      // Lists every gateway, primary and HA alike. HA entries are marked by primary_gw_name.
      Json e{{"name", g.name}, {"vpc_id", g.vpc_id}, {"gw_subnet_cidr", g.subnet_cidr}, {"gw_size", g.size}};
      if (!g.primary.empty()) e["primary_gw_name"] = g.primary;
      out.push_back(e);
    }
    return E::ok(out);
  });
}

}  // namespace trelmark::testing
