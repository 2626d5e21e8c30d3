// The moto peer's fork server forks a process for whoever connects to its
// socket, with the environment, folder and descriptors sent: only its owner
// may connect, whatever the umask it was started with.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "support/test_support.h"

namespace {

// Runs `code` in the peers' Python with the emulators on its path and the
// given umask; its exit status, -1 when it did not exit.
int python(const std::string& code, const std::string& arg, mode_t umask) {
  const std::string interpreter = TM_PYTHON, emulators = std::string(TM_SOURCE_DIR) + "/tests/emulators";
  const std::string program = "import sys; sys.path.insert(0, sys.argv[1]); import fork_server; " + code;
  const char* argv[] = {interpreter.c_str(), "-c", program.c_str(), emulators.c_str(), arg.c_str(), nullptr};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::umask(umask);
    ::execv(interpreter.c_str(), const_cast<char* const*>(argv));
    ::_exit(127);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(ForkServer, ItsSocketIsItsOwnersAloneWhateverTheUmask) {
  trelmark::testing::TempDir dir;
  const std::string path = dir.file("fork.sock");
  ASSERT_LT(path.size(), 108u) << "no Unix socket takes so long a path";
  // The server detaches; its foreground ends once it listens. Its peers are
  // never asked for: a server of no peer will do.
  ASSERT_EQ(python("sys.exit(fork_server.run(sys.argv[2], 60, lambda request, connection: 0))", path, 0), 0);
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(st.st_mode & 077, 0u) << std::oct << (st.st_mode & 0777);
  EXPECT_EQ(python("sys.exit(fork_server.stop(sys.argv[2]))", path, 022), 0);
}

}  // namespace
