#pragma once
// Failure types shared by the whole program.
#include <stdexcept>
#include <string>

namespace trelmark {

// Ends the process from deep inside the code. Deliberately not derived from
// std::exception, so no generic catch swallows it; only main catches it,
// flushes the logs and returns the status.
struct ProcessExit {
  int status;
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

// Raised when a failure must undo the current step.
class QuillvaneRollbackException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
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
