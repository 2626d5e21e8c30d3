#include "commands/pending_step.h"

#include "package/Globals.h"
#include "package/files.h"
#include "package/history.h"
#include "package/interrupt.h"
#include "package/json_text.h"
#include "package/record_writes.h"

namespace trelmark {

PendingStep::PendingStep(std::string folder) : folder_(std::move(folder)) {}

std::string PendingStep::path() const { return joinPath(folder_, FILE_NAME); }

void PendingStep::begin(const MementoPtr& memento) const {
  if (Globals::dry_run) return;
  makeDirs(folder_);
  Json record{{"folder", folder_},
              {"kind", memento->kind()},
              {"attributes", memento->toDict()},
              {"history_size", MementoHistory::size()}};
  // A first step names its mode here before the undo history is written.
  if (const std::string by = MementoHistory::recordedBy(); !by.empty() && MementoHistory::currentFolder() == folder_)
    record["recorded_by"] = by;
  writeFileAtomic(path(), dumpJson(record, 2));
  RecordWrites::changed();
}

namespace {

const RecordFileRole kPendingFile{"the step a run was making when it stopped (null: none)",
                                  "if the last run or revert of this folder ended with its \"done\" line, no step "
                                  "was running: write null into the file instead"};

// null, or the record begin() writes; "history_size" is missing in files
// written before it was kept.
std::string pendingFileProblem(const Json& record) {
  if (record.is_null()) return "";
  if (!record.is_object() || !record.contains("kind") || !record["kind"].is_string() ||
      !record.contains("attributes") || !record.contains("folder") || !record["folder"].is_string() ||
      (record.contains("history_size") && !record["history_size"].is_number_unsigned()))
    return "malformed record " + dumpJson(record);
  return "";
}

}  // namespace

Json PendingStep::stored() const {
  return pathExists(path()) ? readRecordFile(path(), kPendingFile, pendingFileProblem) : Json();
}

Json PendingStep::unrecorded() const {
  Json record = stored();
  if (record.is_null()) return nullptr;
  // Files written before the size was kept cannot tell: taken as unrecorded.
  if (record.contains("history_size") && MementoHistory::size() > record["history_size"].get<std::size_t>())
    return nullptr;
  return record;
}

void PendingStep::endIfRecorded() const {
  if (Globals::dry_run) return;
  const Json record = stored();
  if (record.is_object() && record.contains("history_size") &&
      MementoHistory::sizeIn(folder_) > record["history_size"].get<std::size_t>())
    end();
}

bool PendingStep::named() const { return !stored().is_null(); }

std::string PendingStep::recordedBy() const {
  const Json record = stored();
  const Json by = record.is_object() ? record.value("recorded_by", Json()) : Json();
  return by.is_string() ? by.get<std::string>() : "";
}

void PendingStep::end() const {
  if (Globals::dry_run) return;
  writeFileAtomic(path(), "null");
  RecordWrites::changed();
}

void PendingStep::undo() const {
  const Json record = unrecorded();
  if (record.is_null()) {
    if (pathExists(path())) end();
    return;
  }
  const MementoPtr step = memento(record);
  try {
    step->undoPending();
  } catch (Interrupted& signal) {
    // The interrupted line names the step that was being undone.
    if (signal.undoing.empty()) signal.undoing = step->describe(true);
    throw;
  }
  end();
}

MementoPtr PendingStep::memento(const Json& record) const {
  // Written on another machine or under another base folder (a revert from
  // the S3 mirror): the folders it names move here, as the histories' do.
  const Json attributes = rebaseFolderTexts(record.at("attributes"), record.at("folder").get<std::string>(), folder_);
  return buildMemento(record.at("kind").get<std::string>(), attributes);
}

std::string PendingStep::describe(bool undoing) const {
  const Json record = stored();
  if (record.is_null()) return "";
  try {
    return memento(record)->describe(undoing);
  } catch (const std::exception&) {
    return record.at("kind").get<std::string>();
  }
}

}  // namespace trelmark
