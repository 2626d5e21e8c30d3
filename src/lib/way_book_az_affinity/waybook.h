#pragma once
// The route-table model (library tm_waybook_model): one VPC route table as an
// object, with its tags, routes, subnet associations and subnet lists, the main
// flag, the zone of a per-zone copy, the classification flags and filter rules
// of route intake, and its dictionary, HCL and EC2 outputs. Not to be confused
// with lib/way_book.h, the route-table backups and NAT-route moves.
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "aws/client.h"
#include "lib/way_book_az_affinity/SubnetAzInfo.h"
#include "lib/way_book_az_affinity/ip_network.h"
#include "lib/way_book_az_affinity/ordered_map.h"
#include "lib/way_book_az_affinity/route.h"
#include "package/json.h"
#include "package/logging.h"

namespace trelmark {

class Waybook;
using WaybookPtr = std::shared_ptr<Waybook>;

// The VPC's gateway endpoints (S3, DynamoDB) by id: EC2 takes no route to one;
// a table gets its route only by joining the endpoint's route tables.
using GatewayEndpoints = std::set<std::string>;

class Waybook {
 public:
  // `tags` is an EC2 "Tags" list. Name entries are held as fresh {"Key", "Value"}
  // entries, every other entry unchanged; a table without a Name entry gets one
  // holding its id, after the given tags. Throws KeyError for an entry without
  // "Key" or a Name entry without "Value", TypeError for a non-text Key or Name.
  Waybook(std::string id, const Json& tags, bool isFilter = true);

  // A deep copy: own tags, routes, subnet lists, associations and clone keys
  // (two fields that shared one list share one new list); the logger is shared.
  Waybook(const Waybook& other);
  Waybook& operator=(const Waybook&) = delete;
  WaybookPtr deepCopy() const { return std::make_shared<Waybook>(*this); }

  // ---- record ----
  const std::string& getId() const { return id; }
  std::optional<std::string> getName() const;
  void setName(const std::string& name);
  void setAz(const std::string& zone) { az = zone; }
  // Records the entries that carry a "SubnetId"; adds to earlier records.
  void setAssociations(const Json& associations);
  std::optional<std::string> getAssociation(const std::string& subnetId) const;
  // The list itself is stored and returned, not a copy. Throws TypeError for null.
  void setSubnetAzInfos(SubnetAzInfoListPtr infos);
  const SubnetAzInfoListPtr& getSubnetAzInfos() const { return subnetAzInfos; }
  void setImplicitSubnetAzInfos(SubnetAzInfoListPtr infos);
  const SubnetAzInfoListPtr& getImplicitSubnetAzInfos() const { return implicitSubnetAzInfos; }
  // true renames a Name entry that is exactly "quillvane-" to "quillvane-main".
  void setMain(bool isMain);
  bool isMain() const { return main == "True"; }
  bool isCtrlManaged() const { return ctrl_managed; }
  bool isPublic() const { return publicTable; }
  bool isAccessExitGate() const { return accessExitGate; }
  bool hasQuadZeroNonIgw() const { return quadZeroNonIgw; }
  bool isAccessInternalNetwork() const { return accessInternalNetwork; }
  bool hasRfc1918Route() const { return hasRfc1918; }

  // ---- route intake and filter rules ----
  // Counts, classifies and (for a filtering table) filters the route; a kept
  // route gets the next id and is stored. Returns whether it was kept.
  bool add(const RoutePtr& route);
  // true: the route is left out. May set hasRfc1918 and quadZeroNonIgw.
  bool isFilterRoute(const std::string& dest, const std::string& target);
  // Throws TypeError when the networks differ in version.
  static bool _is_subnet_of(const IpNetwork& a, const IpNetwork& b);
  bool isRfc1918(const IpNetwork& ipn) const;
  bool isRfc1918SubetMatch(const std::string& ip) const;
  bool isRfc1918ExactMatch(const std::string& ip) const;
  bool isInFilterCidrRange(const IpNetwork& ipn) const;
  bool isInExpectedCidrRange(const std::string& ip) const;
  static bool isQuadZeroExactMatch(const std::string& ip);
  static bool isQuadZeroNonIgw(const std::string& dest, const std::string& target);
  void setFilterVgwRoutes(const Json& config);
  void setFilterTgwRoutes(const Json& config);
  void setEnableEgress() { enableEgress = true; }
  void addFilters(const std::vector<std::string>& cidrs);
  void addExpectedCidrs(const std::vector<std::string>& cidrs);
  void addKnownTgwId(const std::string& tgwId) { knownTgwId = tgwId; }
  // Appends each tag whose Key the table was not constructed with.
  void addAdditonalTags(const Json& tags);
  void setSpokeRtb() { isSpokeRtb = true; }

  // ---- outputs ----
  Json toDict() const;
  Json routeDict() const;
  // The table's HCL map entry, one write per line.
  void toHcl(std::ostream& outfile, int ident) const;

  // ---- EC2 ----
  // Appends {"Key", "Value"} for every own tag whose Key does not begin with
  // "aws:". `rt_tags` is not read.
  void populateTags(Json& data, const Json& rt_tags) const;
  // What toWaybook made: the new table's id (none in a dry run or when the
  // table could not be created) and whether every route reached it.
  struct Created {
    std::optional<std::string> id;
    bool allRoutes = true;
  };
  // Creates the table with its tags in the VPC, then its routes, each with
  // its own destination and next-hop member (the VPC's own "local" route
  // comes with every table and is not sent); a route to one of
  // `gatewayEndpoints` by adding the table to that endpoint. A route that
  // cannot be copied (a target EC2 takes no member for, a refused request) is
  // logged by destination and target and clears `allRoutes`; nothing is sent
  // in a dry run. `onCreated` gets the new table's id before any route is
  // sent, so a caller can record it first.
  Created toWaybook(const aws::AwsClientPtr& ec2_client, const std::string& vpcId,
                    const std::function<void(const std::string&)>& onCreated = {},
                    const GatewayEndpoints& gatewayEndpoints = {}) const;
  // toWaybook's route copy into a table that exists, then the propagation of
  // every VGW of `propagatingVgws`: false when a route or a propagation could
  // not be copied. A route the table already holds counts as copied.
  bool copyRoutes(const aws::AwsClientPtr& ec2_client, const std::string& tableId,
                  const GatewayEndpoints& gatewayEndpoints = {}) const;

  // ---- fields (read and written by name across the zone-affinity modules) ----
  std::string id;
  Json tags;
  std::string knownTgwId;
  int staticRouteCount = 0;
  std::vector<std::string> tagKeyList;
  OrderedMap<RoutePtr> routes;
  // The VGWs that propagate routes into the table, as listed.
  std::vector<std::string> propagatingVgws;
  int count = 0;
  std::vector<std::string> rfcCidrs;
  std::vector<IpNetwork> rfcCidrNetworks;
  std::vector<IpNetwork> ipv4Cidrs;
  std::vector<IpNetwork> expectedIpv4Cidrs;
  std::string main = "False";  // a text, as the outputs write it
  bool isFilter;
  bool publicTable = false;
  bool accessInternalNetwork = false;
  bool accessExitGate = false;
  bool quadZeroNonIgw = false;
  bool hasRfc1918 = false;
  bool ctrl_managed = true;
  bool enableEgress = false;
  bool isSpokeRtb = false;
  Json isFilterVgwRoutes = true;  // read as a truth value
  Json isFilterTgwRoutes = true;
  logging::Logger* logger;
  SubnetAzInfoListPtr subnetAzInfos;
  SubnetAzInfoListPtr implicitSubnetAzInfos;
  std::optional<std::string> az;
  OrderedMap<std::string> associations;
  std::vector<std::string> rtb_clones;
};

// Upper-case last character of a zone name (us-east-1b -> "B"). Throws
// std::out_of_range for an empty name.
std::string zoneLetter(const std::string& zone);

}  // namespace trelmark
