#pragma once
// Read-only discovery of one VPC's route tables, routes, subnets and subnet
// associations into a Waybooks collection, with its log listing, alerts and
// cross-zone report, and the listing of the region's VPC endpoints.
// Discovery only sends describe requests: one listing each of the VPC's route
// tables and subnets and of the endpoints, each read to its last page, so a
// large VPC loses no table, subnet or endpoint and costs one request a page.
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "aws/client.h"
#include "lib/way_book_az_affinity/SubnetAzInfo.h"
#include "lib/way_book_az_affinity/waybook.h"
#include "lib/way_book_az_affinity/waybooks.h"
#include "package/json.h"
#include "package/logging.h"

namespace trelmark {

class DiscoveryLib {
 public:
  DiscoveryLib() = delete;

  // All operations write to this one logger.
  static logging::Logger& logger();

  // Fills `wayBooks` with the VPC's route tables that pass the classification
  // and sets its main table. Every record comes from the VPC's route-table and
  // subnet listings, one request a page; nothing is read again by id. With
  // `disable_logging` the logger sits at the error level while the tables are
  // read, and at the info level on every exit from then on, a failed
  // discovery included.
  static void discoverWaybooks(const aws::AwsClientPtr& ec2_client, const std::string& vpc_id, Waybooks& wayBooks,
                               const std::vector<std::string>& attachmentSubnets, bool disable_logging = true);

  // The VPC's subnets as listed, found by id.
  class SubnetListing {
   public:
    explicit SubnetListing(Json subnets);
    const Json& records() const { return subnets_; }
    // nullptr when the listing lacks the subnet.
    const Json* find(const std::string& sid) const;

   private:
    Json subnets_;
    std::unordered_map<std::string, size_t> byId_;
  };
  // Every subnet of the VPC, read to the last page.
  static SubnetListing listSubnets(const aws::AwsClientPtr& ec2_client, const std::string& vpc_id);

  // One subnet from the listing; nullopt, logged at error as EC2 refuses a
  // look-up of an unknown id, when the listing lacks it or its record lacks
  // the block or the zone.
  static std::optional<SubnetAzInfo> discoverSubnetAzInfo(const SubnetListing& subnets, const std::string& sid);

  struct SubnetAssociations {
    bool isMainRTB = false;
    int orgAssociationAccount = 0;   // explicit subnet associations
    int subnetAssociationCount = 0;  // those outside the attachment subnets
    SubnetAzInfoListPtr subnetAzInfos;
  };
  // Records the table's explicit subnet associations in `wayBooks` and takes
  // their subnets from the listing. The table is the main table when one of
  // its association entries says so ("Main" true); a gateway (edge)
  // association is neither a subnet association nor the main one.
  static SubnetAssociations discoverSubnetAssociations(const SubnetListing& subnets, Waybooks& wayBooks,
                                                       const Json& rtb,
                                                       const std::vector<std::string>& attachmentSubnets);

  // Appends to the main table's own subnet list every listed subnet that no
  // other table holds by explicit association, and returns that list.
  // Throws std::runtime_error when the collection has no main table.
  static SubnetAzInfoListPtr dicoverSubnetAssociationWithMainRtb(const SubnetListing& subnets,
                                                                 const std::string& vpc_id, Waybooks& wayBooks,
                                                                 const std::vector<std::string>& attachmentSubnets);

  // Logs the table and its subnets when they lie in more than one zone.
  // Throws TypeError for a null list.
  static void checkWaybookAzAssociation(const Waybook& rtb, const SubnetAzInfoListPtr& infos);

  // Lists every VPC endpoint the client sees, one log line each, and returns
  // the map from endpoint id to endpoint type, in listing order.
  static Json discoverEndpoint(const aws::AwsClientPtr& ec2_client);
};

}  // namespace trelmark
