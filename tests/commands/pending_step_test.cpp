// The pending-step file: a step whose record made it into the undo history
// is never undone a second time from the file, a step written under another
// base folder is undone from this one, and a deletion killed before its
// backup counts as done.
#include "commands/pending_step.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "commands/step_fixtures.h"
#include "lib/exitgate.h"
#include "package/files.h"
#include "package/history.h"
#include "package/json_text.h"

namespace trelmark {
namespace {

using testing::CountingMemento;
using ::testing::ElementsAre;
using testing::FolderMemento;
using PendingStepTest = testing::StepHistoryTest;

TEST_F(PendingStepTest, UndoesOnlyAStepThatNoRecordHolds) {
  struct Case {
    const char* name;
    bool recorded, ended;
    int restores;
  };
  const Case cases[] = {
      {"killed before its record", false, false, 1},
      // The history's own undo restores it; from the file too, it would be
      // undone twice (a NAT gateway re-created twice).
      {"killed after its record, before the file was cleared", true, false, 0},
      {"done", true, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CountingMemento::restores.clear();
    MementoHistory::append(std::make_shared<CountingMemento>("older"));
    pending_.begin(std::make_shared<CountingMemento>("step"));
    if (c.recorded) MementoHistory::append(std::make_shared<CountingMemento>("step"));
    if (c.ended) pending_.end();

    pending_.undo();
    EXPECT_EQ(CountingMemento::restores["step"], c.restores);
    EXPECT_EQ(CountingMemento::restores["older"], 0);
    EXPECT_TRUE(pending_.unrecorded().is_null());
    EXPECT_EQ(readFile(joinPath(dir_.path(), PendingStep::FILE_NAME)), "null");
    while (!MementoHistory::isEmpty()) MementoHistory::removeLast();
  }
}

// A first step names its mode in the file before the undo history holds a
// record of it: a kill there leaves the folder another mode's run refuses.
TEST_F(PendingStepTest, AFirstStepNamesTheModeOfItsFolder) {
  MementoHistory::init(dir_.path(), "delete_exitgates_release_eips");
  pending_.begin(std::make_shared<CountingMemento>("step"));
  EXPECT_EQ(MementoHistory::sizeIn(dir_.path()), 0u);
  EXPECT_EQ(pending_.recordedBy(), "delete_exitgates_release_eips");
  pending_.end();
  EXPECT_EQ(pending_.recordedBy(), "");
}

// A run starts from a folder whose pending step the history may already hold
// (an S3 copy cut off between a step's record and its cleared file): only
// that one is cleared, judged by the history of the file's own folder, even
// while the current history is another folder's (a step folder's).
TEST_F(PendingStepTest, ARunClearsOnlyAStepThatItsFoldersHistoryHolds) {
  struct Case {
    const char* name;
    bool recorded, sized;
    bool cleared;
  };
  const Case cases[] = {
      {"killed before its record", false, true, false},
      {"killed after its record", true, true, true},
      {"written before the size was kept", true, false, false},
  };
  const std::string step = joinPath(dir_.path(), "1_pre_merge");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& folder : {dir_.path(), step}) {
      SCOPED_TRACE(folder);
      MementoHistory::init(folder);
      const PendingStep pending(folder);
      MementoHistory::append(std::make_shared<CountingMemento>("older"));
      pending.begin(std::make_shared<CountingMemento>("step"));
      if (!c.sized)
        writeFileAtomic(
            pending.path(),
            dumpJson(Json{{"folder", folder}, {"kind", "CountingMemento"}, {"attributes", {{"tag", "step"}}}}));
      if (c.recorded) MementoHistory::append(std::make_shared<CountingMemento>("step"));
      // The current history is the other folder's, and holds more records.
      MementoHistory::init(folder == step ? dir_.path() : step);
      for (int i = 0; i < 3; ++i) MementoHistory::append(std::make_shared<CountingMemento>("other"));

      pending.endIfRecorded();
      EXPECT_EQ(pending.named(), !c.cleared);
      EXPECT_TRUE(CountingMemento::restores.empty());
      for (const auto& f : {dir_.path(), step}) {
        MementoHistory::init(f);
        while (!MementoHistory::isEmpty()) MementoHistory::removeLast();
      }
      writeFileAtomic(pending.path(), "null");
    }
  }
}

// Written before the file kept the history's size: it cannot tell, and an
// undo of a step that changed nothing is harmless.
TEST_F(PendingStepTest, AFileWithoutTheHistorySizeIsUndone) {
  MementoHistory::append(std::make_shared<CountingMemento>("older"));
  writeFileAtomic(
      joinPath(dir_.path(), PendingStep::FILE_NAME),
      dumpJson(Json{{"folder", dir_.path()}, {"kind", "CountingMemento"}, {"attributes", {{"tag", "step"}}}}));
  pending_.undo();
  EXPECT_EQ(CountingMemento::restores["step"], 1);
}

// A revert on another machine (or under another base folder) from the S3
// mirror: the step's folders are read where the VPC folder now is.
TEST_F(PendingStepTest, AStepWrittenUnderAnotherBaseFolderIsUndoneFromThisOne) {
  const std::string written = joinPath(dir_.path(), "machine-a/backups/vpc-1");
  const std::string here = joinPath(dir_.path(), "machine-b/restore/vpc-1");
  PendingStep(written).begin(std::make_shared<FolderMemento>(joinPath(written, "2_cleanup")));
  makeDirs(here);
  writeFileAtomic(joinPath(here, PendingStep::FILE_NAME), readFile(joinPath(written, PendingStep::FILE_NAME)));
  MementoHistory::init(here);

  PendingStep(here).undo();
  EXPECT_THAT(FolderMemento::restoredFrom, ElementsAre(joinPath(here, "2_cleanup")));
  EXPECT_EQ(readFile(joinPath(here, PendingStep::FILE_NAME)), "null");
}

// The backup is written before the NAT gateway is deleted: a step killed
// before its backup deleted nothing, and its undo (which has no backup to
// re-create from) counts as done and clears the file, so a revert goes on.
TEST_F(PendingStepTest, ADeletionKilledBeforeItsBackupCountsAsDone) {
  pending_.begin(std::make_shared<ExitGateDeleteMemento>("nat-0a1", "vpc-1", dir_.path(), BACKUP_LAYOUT_VERSION));
  EXPECT_NO_THROW(pending_.undo());
  EXPECT_EQ(readFile(joinPath(dir_.path(), PendingStep::FILE_NAME)), "null");
  EXPECT_TRUE(pending_.unrecorded().is_null());
}

// A file that is no record is named with what to do, never read as "no
// step": a revert would leave the step it names in place. It stays as it is.
TEST_F(PendingStepTest, AnUnreadableFileIsNamedWithWhatToDo) {
  const std::string path = joinPath(dir_.path(), PendingStep::FILE_NAME);
  const char* const texts[] = {
      "{\"folder\": ",                                         // cut short
      "[]",                                                    // no record
      "{\"kind\": \"CountingMemento\", \"attributes\": {}}",   // no folder
      "{\"folder\": \"x\", \"kind\": 1, \"attributes\": {}}",  // a kind that is no text
      "{\"folder\": \"x\", \"kind\": \"K\", \"attributes\": {}, \"history_size\": -1}",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    writeFileAtomic(path, text);
    for (const auto& read :
         std::vector<std::function<void()>>{[&] { pending_.undo(); }, [&] { (void)pending_.named(); }}) {
      std::string message;
      try {
        read();
      } catch (const UnreadableRecordFile& e) {
        message = e.what();
      }
      EXPECT_THAT(message, ::testing::StartsWith("cannot read " + path + ": "));
      EXPECT_THAT(message, ::testing::HasSubstr("It holds the step a run was making when it stopped (null: none)"));
      EXPECT_THAT(message, ::testing::HasSubstr("write null into the file"));
    }
    EXPECT_EQ(readFile(path), text);
  }
  // What the file may hold: null, or a record with or without its size.
  for (const char* text : {"null", "{\"folder\": \"x\", \"kind\": \"K\", \"attributes\": {}}",
                           "{\"folder\": \"x\", \"kind\": \"K\", \"attributes\": null, \"history_size\": 0}"}) {
    writeFileAtomic(path, text);
    EXPECT_NO_THROW((void)pending_.named()) << text;
  }
}

}  // namespace
}  // namespace trelmark
