#pragma once
// Helpers shared by the NAT-gateway layer's source files.
#include <optional>
#include <string>

#include "package/json.h"
#include "package/logging.h"
#include "package/record_members.h"

namespace trelmark::exitgate_util {

logging::Logger& log();
const Json& firstEntry(const Json& list, const std::string& what);
// Starts with the virtual prefix of Globals.
bool isVirtual(const std::string& nat_gw_id);
// A name from a record or a reply that becomes part of a path.
std::string checkedName(const std::string& name, const std::string& what);
// folder + "/" + name, without doubling a trailing "/".
std::string joinFolder(const std::string& folder, const std::string& name);

}  // namespace trelmark::exitgate_util
