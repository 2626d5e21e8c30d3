#pragma once
// Mementos that count their restores and a fixture with an undo history in a
// folder of the test's own, for the tests of recorded steps.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "commands/pending_step.h"
#include "lib/exitgate.h"
#include "lib/spoke.h"
#include "package/history.h"
#include "package/memento.h"
#include "support/test_support.h"

namespace trelmark::testing {

// Counts its restores by tag.
struct CountingMemento : Memento {
  explicit CountingMemento(std::string tag_) : tag(std::move(tag_)) {}
  std::string kind() const override { return "CountingMemento"; }
  void restore() override { ++restores[tag]; }
  Json toDict() const override { return Json{{"tag", tag}}; }
  std::string tag;
  static inline std::map<std::string, int> restores;
};

// Names a folder, as the backup-reading mementos do; keeps the folders it was
// restored with.
struct FolderMemento : Memento {
  explicit FolderMemento(std::string folder_) : folder(std::move(folder_)) {}
  std::string kind() const override { return "FolderMemento"; }
  void restore() override { restoredFrom.push_back(folder); }
  Json toDict() const override { return Json{{"backupdir", folder}}; }
  std::string folder;
  static inline std::vector<std::string> restoredFrom;
};

class StepHistoryTest : public ::testing::Test {
 protected:
  StepHistoryTest() {
    testing::resetProcessState();
    resetMementoKindsForTests();
    registerSpokeMementos();
    registerMementoKind("CountingMemento", [](const Json& a) -> MementoPtr {
      return std::make_shared<CountingMemento>(a.at("tag").get<std::string>());
    });
    registerMementoKind("FolderMemento", [](const Json& a) -> MementoPtr {
      return std::make_shared<FolderMemento>(a.at("backupdir").get<std::string>());
    });
    registerExitgateMementos();
    CountingMemento::restores.clear();
    FolderMemento::restoredFrom.clear();
    MementoHistory::init(dir_.path());
  }

  std::vector<std::string> recordedKinds() {
    std::vector<std::string> kinds;
    auto records = MementoHistory::get_memento();
    for (Json r = records.next(); !r.is_null(); r = records.next()) kinds.push_back(r.at("kind").get<std::string>());
    return kinds;
  }

  testing::TempDir dir_;
  PendingStep pending_{dir_.path()};
};

}  // namespace trelmark::testing
