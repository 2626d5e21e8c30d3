#pragma once
// The process-wide logging configuration dictionary. Set-up code edits it in
// place and applies it again with logging::dictConfig.
#include "package/json.h"

namespace trelmark::logconf {

Json& logging_config();
void resetForTests();

}  // namespace trelmark::logconf
