#pragma once
// A saved list of records kept in the undo history: restoring it gives the
// list back and changes nothing, so a resumed step can pick up what an
// earlier run decided.
#include <memory>
#include <string>

#include "package/json.h"
#include "package/memento.h"

namespace trelmark {

class SaveStateMemento : public Memento {
 public:
  static constexpr const char* KIND = "SaveStateMemento";

  explicit SaveStateMemento(Json records) : records_(std::move(records)) {}
  std::string kind() const override { return KIND; }
  // Nothing to undo.
  void restore() override {}
  std::string describe(bool undoing) const override {
    return undoing ? "dropping the saved records of a step" : "saving the records of a step";
  }
  // What the restore gives back: the saved records.
  const Json& restoreState() const { return records_; }
  Json toDict() const override;
  static MementoPtr fromDict(const Json& attributes);

 private:
  Json records_;
};

class SaveStateCmd {
 public:
  explicit SaveStateCmd(Json records) : records_(std::move(records)) {}
  std::shared_ptr<SaveStateMemento> save() const { return std::make_shared<SaveStateMemento>(records_); }

 private:
  Json records_;
};

void registerSaveStateMementos();

}  // namespace trelmark
