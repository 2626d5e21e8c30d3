// The rollback's own controller requests: SNAT off and the custom VPC routes
// of a re-created spoke gateway.
#include "lib/direct_road.h"
#include "package/console.h"
#include "programs/rollback.h"

namespace trelmark::rollback {

void disable_single_ip_snat(const std::string& controller_api_url, const std::string& CID, const std::string& username,
                            const std::string& password, const std::string& gateway) {
  printTimestamped("Disabling SNAT on spoke gateway " + gateway);
  direct_road::controllerAction(controller_api_url, CID, username, password, "disable_snat",
                                Json{{"gateway_name", gateway}}, "disable SNAT on spoke gateway " + gateway);
}

void customize_spoke_vpc_routing_table(const std::string& controller_api_url, const std::string& CID,
                                       const std::string& username, const std::string& password,
                                       const std::string& gateway, const Json& cidr_list) {
  printTimestamped("Customizing spoke VPC route table");
  // A list goes as one "cidr" field per element; null sends none.
  direct_road::controllerAction(controller_api_url, CID, username, password, "edit_gateway_custom_routes",
                                Json{{"gateway_name", gateway}, {"cidr", cidr_list}},
                                "set the custom VPC routes of spoke gateway " + gateway);
}

}  // namespace trelmark::rollback
