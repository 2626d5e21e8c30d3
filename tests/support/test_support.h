#pragma once
// Small helpers shared by the tests.
#include <sys/types.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "package/logging.h"
#include "support/timings.h"

namespace trelmark::testing {

// A fresh folder under the system temp folder, removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Captures every record that reaches the "trelmark" logger (or another).
class LogCapture {
 public:
  explicit LogCapture(const std::string& logger = "trelmark", int level = 0);
  ~LogCapture();
  std::vector<std::string> messages() const { return handler_->messages(); }
  const std::vector<logging::Record>& records() const { return handler_->records; }
  bool contains(const std::string& text) const;
  std::string joined() const;

 private:
  std::string logger_;
  std::shared_ptr<logging::CaptureHandler> handler_;
  int savedLevel_;
};

// Sets (or with nullopt unsets) an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const std::string& name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name.c_str())) old_ = old;
    if (value)
      setenv(name.c_str(), value->c_str(), 1);
    else
      unsetenv(name.c_str());
  }
  ~ScopedEnv() {
    if (old_)
      setenv(name_.c_str(), old_->c_str(), 1);
    else
      unsetenv(name_.c_str());
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Resets every process-wide table the package keeps (Globals, logging,
// exit status).
void resetProcessState();

// A VPC id no other test process uses while this one runs ("<stem><pid><n>"):
// this machine's per-VPC locks are one folder per user, shared by every test
// process, so a test that names a VPC of its own (not one the AWS test peer
// made, whose ids are random) takes one of these.
std::string uniqueVpcId(const std::string& stem = "vpc-0");

// A child process that runs `take` (which takes a lock and hands it back)
// and holds what it took until the object ends, when the child is killed
// and reaped. The constructor returns once the child holds it.
class ChildHolding {
 public:
  explicit ChildHolding(const std::function<std::shared_ptr<void>()>& take);
  ~ChildHolding();
  ChildHolding(const ChildHolding&) = delete;
  ChildHolding& operator=(const ChildHolding&) = delete;
  pid_t pid() const { return pid_; }
  // Kills and reaps the child now.
  void end();

 private:
  pid_t pid_ = -1;
};

// A free TCP port on 127.0.0.1.
int freeLoopbackPort();

}  // namespace trelmark::testing
