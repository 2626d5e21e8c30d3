#pragma once
// The pending-step record of the step-recording modes: the step that is
// running, named before it changes anything.
#include <string>

#include "package/json.h"
#include "package/memento.h"

namespace trelmark {

// <folder>/pending_step.json holds the memento that the running step will
// leave, written before the step changes anything and set back to null once
// the memento is in the undo history. A revert restores it first: every
// restore it may hold puts back only what its step changed and is harmless
// when the step changed nothing. Nothing is written in a dry run.
//
// The file also holds the size of the undo history when the step began: a
// process killed after the step's record was stored and before the file was
// cleared leaves a step that the history already names, and that the history
// alone must undo (undone twice, a NAT gateway would be re-created twice).
class PendingStep {
 public:
  static constexpr const char* FILE_NAME = "pending_step.json";

  explicit PendingStep(std::string folder);
  void begin(const MementoPtr& memento) const;
  void end() const;
  // Restores the step named in the file, if any and if the undo history does
  // not hold its record yet, then clears the file. A NAT gateway deletion
  // whose backup was never written deleted nothing (the backup comes first),
  // so there is nothing to re-create.
  void undo() const;
  // The step that the file names and that no record holds yet: its raw record
  // ("kind", "attributes"), or null.
  Json unrecorded() const;
  // Clears the file when the undo history of its folder already holds the
  // step it names: an S3 copy cut off between a step's record and its cleared
  // pending step (the record goes up first) leaves that. Nothing in a dry run.
  void endIfRecorded() const;
  // Whether the file names a step, recorded or not.
  bool named() const;
  // The mode of the step it names ("" when it names none, or no mode).
  std::string recordedBy() const;
  // The file's record: null when the file is absent or cleared.
  Json stored() const;
  // The step the file names in a few words (Memento::describe), or "" when
  // it names none; its kind when the record does not rebuild.
  std::string describe(bool undoing) const;
  std::string path() const;

 private:
  MementoPtr memento(const Json& record) const;
  std::string folder_;
};

}  // namespace trelmark
