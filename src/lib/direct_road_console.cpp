// The direct road's console: the records of the shared layers (a wait's
// progress, the Elastic IP quota check) shown as the road's own lines.
#include <iostream>
#include <memory>

#include "lib/direct_road.h"
#include "package/console.h"
#include "package/logging.h"

namespace trelmark::direct_road {
namespace {

class TimestampedConsole : public logging::Handler {
 protected:
  void emit(const std::string& line, const logging::Record& r) override {
    if (r.level < logging::WARNING) {
      printTimestamped(line);
      return;
    }
    std::cerr << localTimestamp() << " " << line << std::endl;
  }
};

}  // namespace

void showLogRecordsOnConsole() {
  logging::Logger& log = logging::getLogger("trelmark");
  for (const auto& h : log.handlers())
    if (dynamic_cast<TimestampedConsole*>(h.get())) return;
  log.setLevel(logging::INFO);
  log.addHandler(std::make_shared<TimestampedConsole>());
}

}  // namespace trelmark::direct_road
