#pragma once
// Failure types shared by the whole program.
#include <stdexcept>
#include <string>
#include <utility>

namespace trelmark {

// Ends the process from deep inside the code. Deliberately not derived from
// std::exception, so no generic catch swallows it; only main catches it,
// flushes the logs and returns the status.
struct ProcessExit {
  int status;
  // How the command that ended so goes on, for a walk over several VPCs,
  // whose last line names the way on of the VPC that stopped it.
  enum class WayOn {
    Rerun,    // its rerun alone
    Mend,     // its lines name what to mend (a setting, a holder, a fix) first
    LeftOut,  // never: the walk goes on without it
  };
  WayOn way = WayOn::Rerun;
};

// A failure whose text names its own way on (what to mend, and the command
// to run then): the failure path that ends the command adds no rerun over
// it. Derived alongside std::runtime_error.
class NamesItsWayOn {
 public:
  virtual ~NamesItsWayOn() = default;
};

// A failure of no other kind whose text names its way on.
class FailureWithWayOn : public std::runtime_error, public NamesItsWayOn {
 public:
  using std::runtime_error::runtime_error;
};

// A failure the same command meets again until the operator mends what
// mend() names (a setting's key, a variable, a holder): the failure path
// names it before the rerun ("<what>; <mend>, then rerun ... to go on").
// Derived alongside std::runtime_error or one of its kinds.
class Lasting {
 public:
  explicit Lasting(std::string mend) : mend_(std::move(mend)) {}
  virtual ~Lasting() = default;
  const std::string& mend() const { return mend_; }

 private:
  std::string mend_;
};

// A lasting failure of no other kind: a setting that cannot work.
class LastingFailure : public std::runtime_error, public Lasting {
 public:
  LastingFailure(const std::string& what, std::string mend) : std::runtime_error(what), Lasting(std::move(mend)) {}
};

// Raised when a failure must undo the current step.
class QuillvaneRollbackException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One that the same step meets again until what mend() names is mended.
class LastingRollbackException : public QuillvaneRollbackException, public Lasting {
 public:
  LastingRollbackException(const std::string& what, std::string mend)
      : QuillvaneRollbackException(what), Lasting(std::move(mend)) {}
};

// A configuration key that a reader needs is missing or of the wrong kind.
class ConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A key that a reader needs is missing; what() is the key in quotes: 'vpc_id'.
class KeyError : public std::runtime_error {
 public:
  explicit KeyError(const std::string& key) : std::runtime_error("'" + key + "'"), key_(key) {}
  const std::string& key() const { return key_; }

 private:
  std::string key_;
};

// A value of the wrong kind (a section that is not a mapping, ...).
class TypeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The controller refused or failed an action.
class ControllerError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace trelmark
