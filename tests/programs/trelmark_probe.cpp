// The trelmark program with a probe handler registered under every mode id:
// each operation logs one line "probe {...}" with what it was called with,
// so black-box tests can see the dispatch. clear_s3 and s3_download are the
// framework's own.
#include <memory>

#include "commands/mode_handler_base.h"
#include "package/Globals.h"
#include "package/json_text.h"
#include "package/logging.h"
#include "programs/registrations.h"
#include "programs/trelmark_main.h"

namespace trelmark {
namespace {

class ProbeHandler : public BaseCaseHandler {
 public:
  using BaseCaseHandler::BaseCaseHandler;
  void execute(const Json& config) override { report("execute", config); }
  void revert(const Json& config) override { report("revert", config); }
  void cleanup(const Json& config) override { report("cleanup", config); }

 private:
  void report(const std::string& op, const Json& config) {
    Json table = Json::array();
    for (const auto& [instance, throughput] : Globals::SPAN_RATING_TABLE) table.push_back({instance, throughput});
    Json line = {{"op", op},
                 {"id", modeId()},
                 {"dry_run", Globals::dry_run},
                 {"cmdcnt", Globals::cmdcnt},
                 {"span_rating_table", table},
                 {"config", config}};
    logging::getLogger("trelmark.commands.probe").info("probe " + dumpJson(line));
  }
};

}  // namespace
}  // namespace trelmark

int main(int argc, char** argv) {
  using namespace trelmark;
  registerAll();
  std::set<std::string> ids = Globals::ModeIds;
  ids.insert(Globals::VPC_MIGRATION_ModeIds.begin(), Globals::VPC_MIGRATION_ModeIds.end());
  ids.erase("span_rating_table");
  for (const auto& id : ids) BaseCaseHandler::register_(std::make_shared<ProbeHandler>("trelmark.commands." + id));
  return trelmark::main(argc, argv);
}
