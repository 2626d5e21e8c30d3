// The rollback's spoke plan: which gateway of its records' names it removes,
// keeps or leaves to others, decided once before its first change.
#include "package/console.h"
#include "package/controller.h"
#include "programs/rollback.h"

namespace trelmark::rollback {
namespace {

// A gateway of one name as the controller shows it: in this VPC, or in
// another one (its vpc_id), or unknown.
struct Found {
  std::optional<Json> here;
  std::optional<std::string> elsewhere;
};

Found find(const std::function<std::optional<Json>(const std::string&)>& lookup, const std::string& name,
           const std::string& vpc) {
  std::optional<Json> info = lookup(name);
  if (!info) return {};
  if (gatewayInVpc(*info, vpc)) return {std::move(info), std::nullopt};
  const Json holder = info->value("vpc_id", Json());
  return {std::nullopt, holder.is_string() && !holder.get<std::string>().empty() ? holder.get<std::string>()
                                                                                 : std::string("another VPC")};
}

// The controller's record names its public IP in `public_ip`; a record
// without one proves nothing, and its gateway is not taken for the road's.
bool holdsOneOf(const Json& info, const std::set<std::string>& addresses) {
  const Json ip = info.value("public_ip", Json());
  return ip.is_string() && addresses.count(ip.get<std::string>());
}

}  // namespace

SpokePlan planSpokes(const std::function<std::optional<Json>(const std::string&)>& lookup,
                     const std::optional<std::string>& earlier, const std::vector<std::string>& greenfield,
                     const std::set<std::string>& addresses, const std::string& vpc) {
  SpokePlan plan;
  auto consider = [&](const std::string& name, bool isEarlier) {
    const Found gw = find(lookup, name, vpc);
    if (gw.elsewhere) {
      printTimestamped("Leaving spoke gateway " + name + " as it is: it is in " + *gw.elsewhere + ", not in " + vpc);
      plan.foreign.push_back(name + " in " + *gw.elsewhere);
      return;
    }
    if (isEarlier) plan.restoreEarlier = true;
    if (!gw.here) return;
    const std::optional<Json> ha = find(lookup, name + "-hagw", vpc).here;
    if (holdsOneOf(*gw.here, addresses) || (ha && holdsOneOf(*ha, addresses))) {
      plan.removed.push_back({name, *gw.here, ha});
    } else if (isEarlier) {
      printTimestamped("Spoke gateway " + name +
                       " stands on its own addresses: putting back only what the direct road changed on it");
      plan.earlier = gw.here;
    } else {
      printTimestamped("Leaving spoke gateway " + name +
                       " as it is: it holds none of the Elastic IPs of the NAT gateway backups");
      plan.unproven.push_back(name);
    }
  };
  if (earlier) consider(*earlier, true);
  for (const auto& name : greenfield)
    if (name != earlier) consider(name, false);
  return plan;
}

}  // namespace trelmark::rollback
