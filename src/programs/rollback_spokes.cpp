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

// A text member of the controller's record of a gateway; "" when none.
std::string textIn(const Json& info, const char* key) {
  const Json v = info.value(key, Json());
  return v.is_string() ? v.get<std::string>() : "";
}

// The controller's record names its public IP in `public_ip`; "" when none.
std::string ipOf(const Json& info) { return textIn(info, "public_ip"); }

// A record without an address proves nothing, and its gateway is not taken
// for the road's.
bool holdsOneOf(const Json& info, const std::set<std::string>& addresses) {
  const std::string ip = ipOf(info);
  return !ip.empty() && addresses.count(ip);
}

bool roadsGateway(const std::string& name, const Json& info, const Ownership& own) {
  if (own.recorded) return own.created.count(name) && holdsOneOf(info, own.addresses);
  return holdsOneOf(info, own.addresses);
}

// An earlier rollback's re-creation cut short before the record got its
// address: only a gateway with the backed-up spoke's account and subnet can
// be that one.
bool cutShort(const EarlierSpoke& earlier, const Ownership& own) {
  return own.restoredName == earlier.name && own.restoredIp.empty();
}

// How a gateway of the backed-up spoke's name in this VPC is that spoke: the
// one an earlier rollback re-created (on the addresses the controller gave
// it), or the spoke itself on its backed-up address; or neither.
enum class EarlierAs { Neither, ReCreated, Itself };
EarlierAs asEarlierSpoke(const EarlierSpoke& earlier, const Json& info, const Ownership& own) {
  const std::string ip = ipOf(info);
  if (own.restoredName == earlier.name && !own.restoredIp.empty() && own.restoredIp == ip) return EarlierAs::ReCreated;
  if (cutShort(earlier, own) && textIn(info, "account_name") == earlier.account &&
      textIn(info, "gw_subnet_cidr") == earlier.subnet)
    return EarlierAs::ReCreated;
  return !earlier.ip.empty() && earlier.ip == ip ? EarlierAs::Itself : EarlierAs::Neither;
}

}  // namespace

SpokePlan planSpokes(const std::function<std::optional<Json>(const std::string&)>& lookup,
                     const std::optional<EarlierSpoke>& earlier, const std::vector<std::string>& greenfield,
                     const Ownership& own, const std::string& vpc) {
  SpokePlan plan;
  auto consider = [&](const std::string& name, bool isEarlier) {
    const Found gw = find(lookup, name, vpc);
    if (gw.elsewhere) {
      printTimestamped("Leaving spoke gateway " + name + " as it is: it is in " + *gw.elsewhere + ", not in " + vpc);
      if (isEarlier) plan.notRestored = "its name is held by a gateway in " + *gw.elsewhere;
      return;
    }
    if (!gw.here || roadsGateway(name, *gw.here, own)) {
      if (isEarlier) plan.restoreEarlier = true;
      if (gw.here) plan.removed.push_back({name, *gw.here, find(lookup, name + "-hagw", vpc).here});
      return;
    }
    const EarlierAs as = isEarlier ? asEarlierSpoke(*earlier, *gw.here, own) : EarlierAs::Neither;
    if (as != EarlierAs::Neither) {
      // One an earlier rollback re-created stands on the addresses the
      // controller gave it: the last line names them.
      printTimestamped("Spoke gateway " + name +
                       (as == EarlierAs::Itself
                            ? " stands on its own addresses: putting back only what the direct road changed on it"
                            : " stands as an earlier rollback re-created it, on " +
                                  (ipOf(*gw.here).empty() ? "no address shown" : ipOf(*gw.here)) +
                                  ": putting back what is not back on it yet"));
      plan.earlier = gw.here;
      plan.restoreEarlier = true;
      plan.recreated = as == EarlierAs::ReCreated;
    } else if (isEarlier && cutShort(*earlier, own)) {
      const Json& info = *gw.here;
      const std::string found = "account " + textIn(info, "account_name") + ", subnet " +
                                textIn(info, "gw_subnet_cidr") + ", on " +
                                (ipOf(info).empty() ? "no address shown" : ipOf(info));
      printTimestamped("Leaving spoke gateway " + name + " as it is: it is not the one an earlier rollback began to "
                       "re-create (it stands in " + vpc + " with " + found + "; the backup has account " +
                       earlier->account + ", subnet " + earlier->subnet + ")");
      plan.notRestored = "its name is held by a gateway of " + vpc + " (" + found +
                         ") that is not the one an earlier rollback began to re-create";
    } else if (isEarlier) {
      const std::string ip = ipOf(*gw.here).empty() ? "no address shown" : ipOf(*gw.here);
      printTimestamped("Leaving spoke gateway " + name + " as it is: it is not the backed-up spoke (it is on " + ip +
                       ", the backup on " + (earlier->ip.empty() ? "no address shown" : earlier->ip) + ")");
      plan.notRestored = "its name is held by another gateway of " + vpc + ", on " + ip;
      // This rollback records the name as one it began to re-create, so that
      // the next one takes a gateway of it on the backup's account and subnet.
      plan.rerunTakes = own.restoredName != earlier->name &&
                        textIn(*gw.here, "account_name") == earlier->account &&
                        textIn(*gw.here, "gw_subnet_cidr") == earlier->subnet;
    } else if (own.recorded) {
      printTimestamped("Leaving spoke gateway " + name +
                       " as it is: the direct road's record does not show that it created it");
    } else {
      printTimestamped("Leaving spoke gateway " + name +
                       " as it is: it holds none of the Elastic IPs of the NAT gateway backups");
      plan.unproven.push_back(name);
    }
  };
  if (earlier) consider(earlier->name, true);
  for (const auto& name : greenfield)
    if (!earlier || name != earlier->name) consider(name, false);
  return plan;
}

}  // namespace trelmark::rollback
