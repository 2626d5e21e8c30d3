#pragma once
// The programs hold the controller password, the controller session id and
// AWS keys in memory; a core file would keep them on disk. They switch core
// dumps off before they read anything.

namespace trelmark {

// Core file size 0 (soft and hard) and the process not dumpable. A refusal of
// either is reported on standard error; the run goes on.
void disableCoreDumps();

}  // namespace trelmark
