#include "package/core_dumps.h"

#include <sys/prctl.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <iostream>

namespace trelmark {

void disableCoreDumps() {
  // The hard limit too, so that nothing in the process can raise it again.
  const struct rlimit none { 0, 0 };
  if (::setrlimit(RLIMIT_CORE, &none) != 0)
    std::cerr << "**Warning** could not switch core dumps off: " << std::strerror(errno) << std::endl;
  // Not dumpable also covers a core handler that ignores the size limit and
  // keeps other users' processes from reading this one's memory.
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0)
    std::cerr << "**Warning** could not make the process undumpable: " << std::strerror(errno) << std::endl;
}

}  // namespace trelmark
