#pragma once
// What the request benchmarks share: the AWS test peer's requests since a
// mark, by "<service> <operation>", and the table of requests made beside
// the least the steps need.
#include <cstdio>
#include <map>
#include <string>

#include "package/json.h"
#include "support/moto.h"

namespace trelmark::bench {

using Counts = std::map<std::string, int>;

// The peer's AWS requests from the `from`-th on (the metadata service left out).
inline Counts awsRequestsSince(size_t from) {
  Counts seen;
  const Json requests = testing::MotoServer::instance().requests();
  for (size_t i = from; i < requests.size(); ++i) {
    const Json& r = requests[i];
    if (r.value("service", "") == "imds") continue;
    ++seen[r.value("service", Json("?")).get<std::string>() + " " + r.value("operation", Json("?")).get<std::string>()];
  }
  return seen;
}

// Prints made beside least by request, under `title`; returns the requests
// beyond the least.
inline int printRequestTable(const std::string& title, const Counts& made, const Counts& least) {
  if (!title.empty()) std::printf("\n%s\n", title.c_str());
  std::printf("%-44s %8s %8s %8s\n", "request", "made", "least", "beyond");
  Counts all = made;
  for (const auto& [op, n] : least) all.emplace(op, 0);
  int total = 0, minimum = 0;
  for (const auto& [op, n] : all) {
    const int need = least.count(op) ? least.at(op) : 0;
    total += n;
    minimum += need;
    std::printf("%-44s %8d %8d %8d\n", op.c_str(), n, need, n - need);
  }
  std::printf("%-44s %8d %8d %8d\n", "total", total, minimum, total - minimum);
  return total - minimum;
}

}  // namespace trelmark::bench
