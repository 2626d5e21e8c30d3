#include "lib/exitgate_backup.h"

#include <sys/stat.h>

#include <stdexcept>

#include "package/files.h"
#include "package/values.h"

namespace trelmark::exitgate_backup {
namespace {

// The AllocationId of the first address, or null.
Json firstAllocation(const Json& record) {
  if (!record.is_object() || !record.contains("NatGatewayAddresses")) return nullptr;
  const Json& addresses = record["NatGatewayAddresses"];
  if (!addresses.is_array() || addresses.empty() || !addresses.front().is_object()) return nullptr;
  return addresses.front().value("AllocationId", Json());
}

}  // namespace

void requireMatching(const std::string& path, const Json& description) {
  const Json id = description.value("NatGatewayId", Json());
  const Json allocation = firstAllocation(description);
  const std::string notDeleted = ": NAT gateway " + pyStr(id) + " is not deleted";
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    throw std::runtime_error("the NAT gateway backup " + path + " is not a regular file" + notDeleted);
  const Json backup = Json::parse(readFile(path), nullptr, false);
  if (!backup.is_object() || backup.value("NatGatewayId", Json()) != id || firstAllocation(backup) != allocation)
    throw std::runtime_error("the NAT gateway backup " + path + " does not name " + pyStr(id) + " on " +
                             pyStr(allocation) + notDeleted);
}

}  // namespace trelmark::exitgate_backup
