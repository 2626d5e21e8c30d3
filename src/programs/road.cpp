// The small pieces every part of the direct road shares.
#include "programs/road.h"

#include <iostream>
#include <map>
#include <set>
#include <vector>

#include "lib/gates.h"
#include "lib/run_look.h"
#include "lib/what_stands.h"
#include "package/console.h"
#include "package/exceptions.h"
#include "package/record_members.h"
#include "package/values.h"

namespace trelmark::road {

// An option given as an empty string counts as absent, the same as one left out.
bool nonEmpty(const OptText& v) { return v && !v->empty(); }

// replaceOnly is tested first, so a run with both flags is recorded as "replace_nat_gw_only",
// never as "greenfield".
std::string roadKind(bool greenfield, bool replaceOnly) {
  return replaceOnly ? "replace_nat_gw_only" : greenfield ? "greenfield" : "replacing";
}

// Only the first entry of NatGatewayAddresses is read. Its PublicIp is preferred, and an entry
// with only an AllocationId shows that id instead.
std::string firstPublicIp(const Json& gateway) {
  const Json addresses = gateway.value("NatGatewayAddresses", Json::array());
  if (addresses.is_array() && !addresses.empty() && addresses.front().is_object())
    for (const char* key : {"PublicIp", "AllocationId"})
      if (addresses.front().value(key, Json()).is_string()) return addresses.front()[key].get<std::string>();
  // No address list, or a first entry with neither key as text, gives this placeholder instead of
  // failing the line.
  return "no address yet";
}

std::string temporaryText(const Json& gateway, const std::string& vpc) {
  return "NAT gateway " + direct_road::roadUse(gateway, vpc) + " " + needText(gateway, "NatGatewayId") + " on " +
         firstPublicIp(gateway);
}

// Standard output is flushed first, so earlier progress lines stay ahead of this one when both
// streams reach the same terminal.
void printStopped(const std::string& vpc, const std::string& what) {
  std::cout.flush();
  std::cerr << localTimestamp() << " Stopped: " << vpc << "; " << what << std::endl;
}

// An empty reason returns at once, so callers can pass a check's result straight in. Any other
// reason prints on standard error and ends the run with status 1.
void refuseIfAny(const std::string& reason) {
  if (reason.empty()) return;
  std::cerr << "**Error** " << reason << std::endl;
  throw ProcessExit{1};
}

// This uses the road's controller login, so it needs logIn to have filled url, CID, user and
// password first.
bool standsOn(const Road& road, const std::string& name, const std::string& ip) {
  return direct_road::stands_on(road.url, road.CID, road.user, road.password, name, road.vpc, ip);
}

// Take `now` "t2" and `transit` "t1": the text asks to detach from t2. With `now` "t1", null or
// empty, it returns "".
std::string attachedElsewhere(const std::string& spoke, const Json& now, const std::string& transit, bool attached) {
  const std::string other = now.is_string() ? now.get<std::string>() : "";
  if (other.empty() || other == transit) return "";
  return "spoke gateway " + spoke + " is attached to transit gateway " + other + ", where this run " +
         (attached ? "had attached it to " : "attaches it to ") + transit + ": detach it from " + other +
         " at the controller, then rerun the road to go on";
}

void sayLeftOver(const Road& road, bool tookOver) {
  std::vector<const Json*> left;
  // An entry set to null has been taken over by this run and is skipped. With no entry left, no
  // line is printed.
  for (const auto& g : road.earlier)
    if (!g.is_null()) left.push_back(&g);
  if (left.empty()) return;
  // Each named with the tables whose routes use it. A look that fails names
  // them without: the road has done what it set out to do.
  std::map<std::string, std::vector<std::string>> usedBy;
  // A failed read is only reported, and usedBy stays empty. The temporaries are then named without
  // their tables rather than ending the run.
  try {
    usedBy = direct_road::tablesUsing(direct_road::vpcRouteTables(road.ec2, road.vpc));
  } catch (const std::exception& e) {
    printTimestamped("Could not read the route tables of " + road.vpc + " (" + std::string(e.what()) + ")");
  }
  std::vector<std::string> names;
  for (const Json* g : left)
    names.push_back(temporaryText(*g, road.vpc) + direct_road::usedByText(usedBy, needText(*g, "NatGatewayId")));
  printTimestamped(std::string("Left in place from an earlier run") + (tookOver ? ", in another subnet: " : ": ") +
                   joined(names));
}

void sayRoutesOnNothing(const Road& road) {
  // Failures are printed, not thrown, so a finished road still reaches its closing look.
  try {
    const std::string clause = what_stands::onNothingClause(what_stands::routesOnNothing(
        direct_road::vpcRouteTables(road.ec2, road.vpc), what_stands::natListing(road.ec2, road.vpc)));
    if (!clause.empty()) printTimestamped("Routes of " + road.vpc + " left on nothing" + clause);
  } catch (const std::exception& e) {
    printTimestamped("Could not read the route tables of " + road.vpc + " (" + std::string(e.what()) + ")");
  }
}

void closingLook(const Road& road, const std::vector<std::string>& concerned) {
  std::string line;
  try {
    // The concerned ids go into a set, so an id both found and recorded as deleted is looked at
    // once.
    line = gates::closingLook(road.ec2, road.vpc, std::set<std::string>(concerned.begin(), concerned.end()),
                              gates::ownGateway(road.url, road.CID, road.user, road.password, road.plan.gw_name, road.vpc));
  } catch (const std::exception& e) {
    // Unlike the looks before it, a failure here is not just printed. It ends the run with status
    // 1, because no road may end 0 unless this look succeeds.
    refuseIfAny("the closing look at what carries the egress of " + road.vpc + " failed (" + e.what() +
                "): run the road again to look again");
  }
  // A non-empty line names routes that nothing carries and refuses the run. An empty line lets the
  // road end 0.
  refuseIfAny(line);
}

}  // namespace trelmark::road
