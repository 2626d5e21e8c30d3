#include "lib/way_book_az_affinity/way_book_clone.h"

#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

#include "lib/ec2_change.h"
#include "package/Globals.h"
#include "package/logging.h"
#include "package/values.h"

namespace trelmark {

namespace {

logging::Logger& log() { return logging::getLogger("trelmark.lib.way_book_az_affinity.way_book_clone"); }

// The text of an AWS reply member, or the reply's failure.
std::string replyText(const Json& reply, const char* key) {
  if (!reply.is_object() || !reply.contains(key) || !reply[key].is_string() ||
      reply[key].get_ref<const std::string&>().empty())
    throw std::runtime_error(std::string("the reply carries no ") + key);
  return reply[key].get<std::string>();
}

}  // namespace

// ================================================================ operations

namespace way_book_clone {

CloneResult clone_way_book(const aws::AwsClientPtr& ec2_client, const std::string& vpcId, const Waybook& rtb,
                           const std::function<void(const std::string&)>& onCreated) {
  CloneResult created = rtb.toWaybook(ec2_client, vpcId, onCreated);
  if (created.id) log().info("  created " + *created.id);
  return created;
}

namespace {

using TagSet = std::set<std::pair<std::string, std::string>>;

// The tags of a listed table or a tag list, without those AWS keeps.
TagSet tagSet(const Json& tags) {
  TagSet set;
  for (const auto& t : tags) {
    if (!t.is_object() || !t.contains("Key") || !t["Key"].is_string()) continue;
    const std::string key = t["Key"];
    if (key.rfind("aws:", 0) == 0) continue;
    set.emplace(key, t.contains("Value") && t["Value"].is_string() ? t["Value"].get<std::string>() : "");
  }
  return set;
}

// A listed route is the VPC's local one, or one of the copy's (the same
// destination and next hop).
bool routeOfCopy(const Json& route, const Waybook& rtb) {
  if (route.value("GatewayId", "") == "local") return true;
  std::string dest;
  for (const char* member : {"DestinationCidrBlock", "DestinationIpv6CidrBlock", "DestinationPrefixListId"})
    if (route.contains(member) && route[member].is_string()) dest = route[member];
  for (const auto& [rid, r] : rtb.routes) {
    if (r->getDest() != dest) continue;
    for (const auto& [member, value] : route.items())
      if (member != "DestinationCidrBlock" && value.is_string() && value == r->getTarget()) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> find_unrecorded_clone(const aws::AwsClientPtr& ec2_client, const std::string& vpcId,
                                                 const Waybook& rtb, const Json& toolTag,
                                                 const std::set<std::string>& recorded) {
  const std::optional<std::string> name = rtb.getName();
  if (!name || !toolTag.is_object() || !toolTag.contains("key") || !toolTag["key"].is_string() ||
      !toolTag.contains("value") || !toolTag["value"].is_string())
    return std::nullopt;
  Json copyTags = Json::array();
  rtb.populateTags(copyTags, rtb.tags);
  const TagSet wanted = tagSet(copyTags);
  if (!wanted.count({toolTag["key"].get<std::string>(), toolTag["value"].get<std::string>()})) return std::nullopt;
  const Json tables = ec2_client->paginate(
      "DescribeRouteTables",
      {{"Filters", Json::array({Json{{"Name", "vpc-id"}, {"Values", Json::array({vpcId})}},
                                Json{{"Name", "tag:Name"}, {"Values", Json::array({*name})}}})}},
      "RouteTables");
  std::vector<std::string> found;
  for (const auto& t : tables) {
    const std::string id = t.value("RouteTableId", "");
    if (id.empty() || t.value("VpcId", "") != vpcId || recorded.count(id)) continue;
    if (tagSet(t.value("Tags", Json::array())) != wanted) continue;
    if (!t.value("Associations", Json::array()).empty() || !t.value("PropagatingVgws", Json::array()).empty())
      continue;
    bool ours = true;
    for (const auto& route : t.value("Routes", Json::array())) ours = ours && routeOfCopy(route, rtb);
    if (ours) found.push_back(id);
  }
  if (found.size() == 1) return found.front();
  if (found.size() > 1) {
    log().warning("  **Alert** route tables " + joined(found) + " are each an empty " + *name +
                  " of this tool; none is taken over");
  }
  return std::nullopt;
}

CloneResult adopt_way_book(const aws::AwsClientPtr& ec2_client, const std::string& tableId, const Waybook& rtb) {
  CloneResult taken;
  taken.id = tableId;
  taken.allRoutes = rtb.copyRoutes(ec2_client, tableId);
  return taken;
}

std::optional<std::string> associate_way_book(const aws::AwsClientPtr& ec2_client, const std::string& rtbId,
                                              const std::optional<std::string>& assocId, const std::string& subnetId) {
  if (Globals::dry_run) return std::nullopt;
  try {
    if (!assocId)
      return replyText(ec2_change::call(ec2_client, "AssociateRouteTable", {{"RouteTableId", rtbId}, {"SubnetId", subnetId}}),
                       "AssociationId");
    return replyText(ec2_change::call(ec2_client, "ReplaceRouteTableAssociation",
                                      {{"RouteTableId", rtbId}, {"AssociationId", *assocId}}, subnetId),
                     "NewAssociationId");
  } catch (const std::exception& e) {
    log().warning(std::string("  **Alert** ") + e.what());
    return std::nullopt;
  }
}

bool disassociate_way_book(const aws::AwsClientPtr& ec2_client, const std::string& assocId) {
  if (Globals::dry_run) return true;
  try {
    ec2_change::call(ec2_client, "DisassociateRouteTable", {{"AssociationId", assocId}});
    return true;
  } catch (const std::exception& e) {
    log().warning(std::string("  **Alert** ") + e.what());
    return false;
  }
}

}  // namespace way_book_clone

}  // namespace trelmark
