/*
 * Fills the handler registry with one instance from each of eight mode modules, each keyed by the
 * last part of its module path.
 */
#include "commands/mode_modules.h"

#include <memory>

#include "commands/delete_exitgates_release_eips.h"
#include "commands/delete_exitgates_release_eips_multiple_account.h"
#include "commands/keep_one_exitgate_per_az.h"
#include "commands/mode_handler_base.h"
#include "commands/prepare_exitgate_az_affinity.h"
#include "commands/replace_exitgate_retain_eip_no_tmp_exitgate.h"
#include "commands/replace_exitgate_with_az_affinity.h"
#include "commands/replace_exitgate_with_new_eip.h"
#include "commands/replace_exitgate_with_new_eip_and_test.h"

namespace trelmark {

// Because register_ replaces an id already present, two handlers sharing a module path would leave
// only the one registered later.
void registerModeHandlers() {
  BaseCaseHandler::register_(std::make_shared<delete_exitgates_release_eips::Manager>());
  BaseCaseHandler::register_(std::make_shared<delete_exitgates_release_eips_multiple_account::Manager>());
  BaseCaseHandler::register_(std::make_shared<replace_exitgate_with_new_eip::Manager>());
  BaseCaseHandler::register_(std::make_shared<replace_exitgate_with_new_eip_and_test::Manager>());
  BaseCaseHandler::register_(std::make_shared<prepare_exitgate_az_affinity::Manager>());
  BaseCaseHandler::register_(std::make_shared<keep_one_exitgate_per_az::Manager>());
  BaseCaseHandler::register_(std::make_shared<replace_exitgate_retain_eip_no_tmp_exitgate::Manager>());
  BaseCaseHandler::register_(std::make_shared<replace_exitgate_with_az_affinity::Manager>());
}

}  // namespace trelmark
