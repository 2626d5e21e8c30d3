#pragma once
// Helpers shared by the spoke library's source files (spoke.cpp, spoke_cmd.cpp).
#include <optional>
#include <string>

#include "package/json.h"
#include "package/logging.h"

namespace trelmark::spoke_util {

logging::Logger& log();
// A nullable text as a record value (null for nothing) and as message text ("None").
Json opt(const std::optional<std::string>& v);
std::string txt(const std::optional<std::string>& v);
// The controller endpoints of the command classes, built from Globals at each call.
std::string v1Url();
std::string v2Url();
// True when the spoke record names a gateway.
bool hasName(const Json& record);

}  // namespace trelmark::spoke_util
