/*
 * Keeps the process exit status in one file-local integer that starts at zero.
 */
#include "package/AppExitStatus.h"

namespace trelmark {
namespace {
int g_status = 0;
}
int AppExitStatus::get() { return g_status; }
void AppExitStatus::set(int status) { g_status = status; }
void AppExitStatus::resetForTests() { g_status = 0; }
}  // namespace trelmark
