#include "lib/way_book_az_affinity/way_book_clone.h"

#include <stdexcept>

#include "lib/ec2_change.h"
#include "package/Globals.h"
#include "package/logging.h"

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
