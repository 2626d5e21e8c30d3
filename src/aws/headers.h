#pragma once
// HTTP header lists as the layer passes them around: in order, names as given.
#include <string>
#include <utility>
#include <vector>

namespace trelmark::aws {

using Headers = std::vector<std::pair<std::string, std::string>>;

}  // namespace trelmark::aws
