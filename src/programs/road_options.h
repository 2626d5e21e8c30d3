#pragma once
// The direct road's options: read and checked before any peer is asked, the
// AWS session and VPC they name, and the controller login.
#include <string>
#include <vector>

#include "package/json.h"
#include "programs/road.h"

namespace trelmark::road {

// The option's text; nothing when it was not given.
OptText option(const Json& ns, const std::string& dest);

// The options alone, before any peer is asked: an incomplete greenfield set
// is an argparse::ArgumentError, which the program reports as any bad
// option (the usage, its line, status 2).
void checkOptions(const Json& ns);

// The AWS session and the VPC: a VPC of another region or account is not
// one whose NAT gateways are gone, so the run stops before the controller,
// any backup or any change.
Road openRoad(const Json& ns);

// An option that shapes what a road does: every road option but the
// controller's address, user and password, the AWS profile and --backupdir.
struct ShapingOption {
  const char* dest;
  const char* flag;
  bool isFlag;  // a switch: left out reads false
  // The member of the record's plan that holds the value the road uses for
  // it; "" when none does.
  const char* planKey = "";
  // A replacing road keeps the old spoke's value, whatever is given.
  bool keptByReplacing = false;
};
const std::vector<ShapingOption>& shapingOptions();

// A replacing road deploys the old spoke's name, account, size and subnets:
// the options it does not use, when given, are named in a line at its start.
void sayUnusedOptions(const Json& ns);

// The shaping options a run was given, as its record keeps them: a switch
// true or false, a text as given (null when left out).
Json givenOptions(const Json& ns);

// Logs in to the controller, asking for the password when none was given.
void logIn(Road& road, const Json& ns);

}  // namespace trelmark::road
