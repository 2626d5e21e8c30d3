#pragma once
// The trelmark program's direct road: one VPC migrated from command-line
// options alone (temporary NAT gateways, the spoke gateway deployed on the
// freed EIPs, routes cleaned and the spoke attached after confirmation), with
// the local backups that the rollback program reads.
#include "package/json.h"

namespace trelmark {

// ns: the parsed options of the full parser. Returns the exit status; stops
// of the road end through ProcessExit.
int runDirectRoad(const Json& ns);

}  // namespace trelmark
