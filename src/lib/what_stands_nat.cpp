// The words of the look at NAT gateways.
#include "lib/what_stands_nat.h"

#include <vector>

#include "package/Globals.h"

namespace trelmark::what_stands {

namespace {

// Yields an empty string unless j is an object holding a string under key, so a gone gateway's
// null description reads as "".
std::string text(const Json& j, const char* key) {
  return j.is_object() && j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : std::string();
}

}  // namespace

const char* word(Standing s) {
  switch (s) {
    case Standing::Stands: return "stands";
    case Standing::Pending: return "pending";
    case Standing::Failed: return "failed";
    // Gone, and any value outside the named ones, fall through to "gone".
    case Standing::Gone: break;
  }
  return "gone";
}

Json natListing(const aws::AwsClientPtr& ec2, const std::string& vpc, const Json& more) {
  Json filters = Json::array({Json{{"Name", "vpc-id"}, {"Values", Json::array({vpc})}}});
  for (const auto& f : more) filters.push_back(f);
  try {
    return ec2->paginate("DescribeNatGateways", Json{{"Filter", filters}}, "NatGateways");
  } catch (const LookFailed&) {
    throw;
  } catch (const std::runtime_error& e) {
    throw LookFailed("the listing of the NAT gateways of " + vpc + " failed (" + e.what() + ")");
  }
}

std::string natText(const NatWanted& wanted) {
  std::string out = "NAT gateway " + wanted.id;
  if (!wanted.ip.empty()) out += " (" + wanted.ip + ")";
  if (!wanted.subnet.empty()) out += " in " + wanted.subnet;
  return out;
}

std::string whyNot(const NatSeen& seen) {
  switch (seen.state) {
    case Standing::Stands: return "";
    case Standing::Pending: return "is still pending";
    case Standing::Failed: {
      const std::string code = text(seen.gateway, "FailureCode");
      const std::string message = text(seen.gateway, "FailureMessage");
      std::string out = seen.inPlace() ? "is in place as " + seen.id + ", which ended failed" : "ended failed";
      // With FailureCode "C" and FailureMessage "M", the line ends "ended failed (C: M)".
      if (!code.empty() || !message.empty()) out += " (" + code + (message.empty() ? "" : ": " + message) + ")";
      return out;
    }
    case Standing::Gone: break;
  }
  return "no longer stands";
}

std::string pendingTakenOnceAvailable() {
  return " is still pending: the command waits for it and takes it as the one that stands once it is available";
}

std::string takePendingInDryRun(const NatWanted& wanted, const NatSeen& seen) {
  const std::string subnet = text(seen.gateway, "SubnetId");
  // Keys its entries by the subnet the gateway is listed on, not the recorded one. The recorded IP
  // and the first listed IP can both become keys, and empty ones are skipped, so a later lookup on
  // either address finds seen.id.
  const Json addresses = seen.gateway.is_object() ? seen.gateway.value("NatGatewayAddresses", Json::array()) : Json();
  std::vector<std::string> ips{wanted.ip};
  if (addresses.is_array() && !addresses.empty()) ips.push_back(text(addresses.front(), "PublicIp"));
  for (const auto& ip : ips)
    if (!ip.empty()) Globals::dry_run_exitgates[{subnet, ip}] = seen.id;
  return "- " + natText(wanted) + (seen.inPlace() ? " is in place as " + seen.id + ", which" : "") +
         pendingTakenOnceAvailable() + Globals::dryRunMark();
}

}  // namespace trelmark::what_stands
