#pragma once
// One subnet of a route table: id, IPv4 block and availability zone.
#include <memory>
#include <string>
#include <vector>

namespace trelmark {

struct SubnetAzInfo {
  SubnetAzInfo(std::string subnetId, std::string cidr, std::string az, bool explicitAssociation = true)
      : subnetId(std::move(subnetId)),
        cidr(std::move(cidr)),
        az(std::move(az)),
        explicitAssociation(explicitAssociation) {}

  std::string subnetId;
  std::string cidr;
  std::string az;
  // false for a subnet that uses the VPC's main table without an association of its own
  bool explicitAssociation;
};

// Subnet lists are shared objects: discovery extends the main table's list in
// place and gives that one list to the table as both of its subnet lists.
using SubnetAzInfoList = std::vector<SubnetAzInfo>;
using SubnetAzInfoListPtr = std::shared_ptr<SubnetAzInfoList>;

inline SubnetAzInfoListPtr makeSubnetAzInfoList(SubnetAzInfoList items = {}) {
  return std::make_shared<SubnetAzInfoList>(std::move(items));
}

}  // namespace trelmark
