/*
 * Helpers the tests share: a temp folder that removes itself, a log capture that puts the logger's
 * level back, VPC ids and loopback ports that don't clash, and a forked child that holds a lock.
 * The child and its parent meet through a pipe. The child writes one byte once `take` has
 * returned, and the parent's constructor blocks on that byte, so a caller can rely on the lock
 * being held when the object exists. resetProcessState calls each package reset hook in a fixed
 * list.
 */
#include "support/test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "package/AppExitStatus.h"
#include "package/Globals.h"
#include "package/interrupt.h"
#include "package/logconf.h"
#include "package/record_writes.h"

namespace trelmark::testing {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "trelmark-test-XXXXXX").string();
  // mkdtemp replaces the trailing XXXXXX in place, so the string's own writable buffer receives
  // the final name.
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of a destructor.
  std::filesystem::remove_all(path_, ec);
}

LogCapture::LogCapture(const std::string& logger, int level)
    : logger_(logger), handler_(std::make_shared<logging::CaptureHandler>()) {
  auto& l = logging::getLogger(logger_);
  savedLevel_ = l.level();
  // A positive level is applied as given. With 0, the logger keeps its level unless it has none
  // (0), in which case DEBUG is set so that records reach the handler. The destructor restores the
  // saved level.
  if (level > 0 || l.level() == 0) l.setLevel(level > 0 ? level : logging::DEBUG);
  l.addHandler(handler_);
}

LogCapture::~LogCapture() {
  auto& l = logging::getLogger(logger_);
  l.removeHandler(handler_);
  l.setLevel(savedLevel_);
}

bool LogCapture::contains(const std::string& text) const {
  for (const auto& m : handler_->messages())
    if (m.find(text) != std::string::npos) return true;
  return false;
}

std::string LogCapture::joined() const {
  std::string out;
  for (const auto& m : handler_->messages()) out += m + "\n";
  return out;
}

std::string uniqueVpcId(const std::string& stem) {
  static int made = 0;
  char id[64];
  // For example, stem "vpc-0", pid 0x1234 and the third call give "vpc-0" + "00001234" + "03". The
  // counter is masked to two hex digits, so it repeats after 256 calls.
  std::snprintf(id, sizeof id, "%s%08x%02x", stem.c_str(), static_cast<unsigned>(::getpid()), ++made & 0xff);
  return id;
}

void resetProcessState() {
  Globals::resetForTests();
  AppExitStatus::resetForTests();
  logging::resetForTests();
  logconf::resetForTests();
  interrupt::resetForTests();
  RecordWrites::resetForTests();
}

int freeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 makes the kernel pick a free port, which getsockname then reads back into addr.
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    throw std::runtime_error("bind failed");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

ChildHolding::ChildHolding(const std::function<std::shared_ptr<void>()>& take) {
  int ready[2];
  if (::pipe(ready) != 0) throw std::runtime_error("pipe failed");
  pid_ = ::fork();
  if (pid_ == 0) {
    ::close(ready[0]);
    // `held` keeps the lock alive for the child's whole life. This branch never returns: the child
    // pauses until end() sends SIGKILL.
    const std::shared_ptr<void> held = take();
    char ok = 1;
    if (::write(ready[1], &ok, 1) != 1) ::_exit(2);
    while (true) ::pause();
  }
  ::close(ready[1]);
  char ok = 0;
  // The parent closed its write end first, so a child that exits without writing gives end-of-file
  // here (0 bytes) instead of blocking forever.
  const bool taken = ::read(ready[0], &ok, 1) == 1;
  ::close(ready[0]);
  if (!taken) {
    // A throwing constructor runs no destructor, so the child is killed and reaped here before the
    // throw.
    end();
    throw std::runtime_error("the child did not take the lock");
  }
}

ChildHolding::~ChildHolding() { end(); }

void ChildHolding::end() {
  // A pid of 0 or less means the child is already gone. This makes end() safe to call twice, as
  // the destructor does after an explicit end().
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

}  // namespace trelmark::testing
