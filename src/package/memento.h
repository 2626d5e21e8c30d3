#pragma once
// Bases of the reversible steps, and the registry that rebuilds a stored
// memento from its kind name and attributes.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "package/json.h"

namespace trelmark {

class Memento {
 public:
  virtual ~Memento() = default;
  // Stable kind name under which the memento is stored ("HsSpokeCreateMemento", ...).
  virtual std::string kind() const = 0;
  // The undo action.
  virtual void restore() = 0;
  // The undo of a step killed between its start and its record, which may
  // have got anywhere or nowhere; a memento whose restore needs what the step
  // writes first decides here whether the step changed anything.
  virtual void undoPending() { restore(); }
  // Plain attributes, enough to rebuild the memento.
  virtual Json toDict() const = 0;
  // What the step acts on, derived from the attributes, so that a resumed run
  // tells its record from a record of the same kind for something else (see
  // sameSubject). Null: the kind alone tells the step.
  virtual Json subject() const { return nullptr; }
  // The step in a few words, for the line that names a stopped step: what
  // the step does ("deleting NAT gateway nat-1 (203.0.113.1) in subnet-1")
  // or, `undoing`, what its undo does. Built from the attributes (and what
  // the subject reads); the kind where a class says nothing better.
  virtual std::string describe(bool undoing) const {
    return (undoing ? "undoing " : "") + kind();
  }
};

using MementoPtr = std::shared_ptr<Memento>;

// Whether a record's subject and a step's name the same thing: every member
// that both hold is equal. A member that one side lacks is not known there
// (an older record holds fewer), and a null subject names nothing.
bool sameSubject(const Json& recorded, const Json& step);

// The subject of a step on the NAT gateway of a discovery record: its subnet
// and Elastic IP, which a gateway re-created under a new id keeps, and its
// id, which a record compares only where it knows neither.
Json natGatewaySubject(const Json& discoveryRecord);
using MementoFactory = std::function<MementoPtr(const Json& attributes)>;

// Explicit registration, called from main and from test set-up.
void registerMementoKind(const std::string& kind, MementoFactory factory);
bool isMementoKindRegistered(const std::string& kind);
// Throws std::runtime_error for an unknown kind.
MementoPtr buildMemento(const std::string& kind, const Json& attributes);
std::vector<std::string> registeredMementoKinds();
void resetMementoKindsForTests();

// Base of commands that offer execute and undo.
class AbstractCommand {
 public:
  virtual ~AbstractCommand() = default;
  virtual void execute() = 0;
  virtual void undo() = 0;
};

}  // namespace trelmark
