#pragma once
// The test controller beside a scene in the mode tests: the configuration and
// environment that reach it, and its state as the tests compare it, with the
// addresses it generates set aside.
#include <map>
#include <string>

#include "emulators/controller_process.h"
#include "package/json.h"

namespace trelmark::testing {

// The configuration with the controller's address.
Json withController(Json config, const ControllerProcess& controller);

// The AWS peer's environment, the controller's CA and the password variable
// that the scene's configuration names.
std::map<std::string, std::string> controllerEnvironment(const ControllerProcess& controller);

// Gateways as "<name> primary=<p> kind=<k> subnet=<cidr> size=<s> snat=on|off
// account=<a>", sorted; addresses set aside.
Json controllerState(const ControllerProcess& controller);

// An AWS state (awsState) with the address the controller allocated for
// each of its gateways on a new one, held ("eip@<gateway>").
Json withGatewayAddresses(Json state, const ControllerProcess& controller);

// The subnet id the test controller reports for a CIDR it was not told of.
std::string controllerSubnetId(const std::string& cidr);

// Text with every gateway's public and private address (as a whole quoted
// value) replaced by "<name>.public" and "<name>.private".
std::string withoutGatewayAddresses(const ControllerProcess& controller, std::string text);

}  // namespace trelmark::testing
