/*
 * Keeps two JSON record files per VPC folder: the command history, whose first command holds the
 * NAT gateways discovery found, and the memento history, a stack of undo records. Each is one
 * process-wide state that init loads and every change replaces through commit. commit writes a
 * full copy atomically, then swaps it in and calls RecordWrites::changed. In a dry run commit
 * keeps the content in a per-folder overlay instead, and currentState reloads from disk once the
 * flag clears. Memento files note the folder they were written in, so init rebases path texts in
 * their attributes when a file is loaded elsewhere.
 */
#include "package/history.h"

#include <map>
#include <stdexcept>

#include "package/Globals.h"
#include "package/exceptions.h"
#include "package/files.h"
#include "package/interrupt.h"
#include "package/json_text.h"
#include "package/record_writes.h"
#include "package/values.h"

namespace trelmark {

namespace {

// One history file: its folder, its content, and whether the content is
// only in memory because a dry run changed it.
struct HistoryState {
  // Set by init; every accessor throws before it.
  bool open = false;
  bool dry = false;  // content holds what a dry run recorded
  std::string folder;
  Json content;
};

// What dry runs recorded, by folder; outlives init so that switching back to
// a folder in the same process finds it.
using DryRunOverlay = std::map<std::string, Json>;

// Writes the next content, or keeps it in memory in a dry run; then makes it
// the current state and announces the write. A failed write leaves the state
// as it was; a failed announcement (the S3 copy's upload) leaves it written.
void commit(HistoryState& current, HistoryState next, const char* fileName, DryRunOverlay& overlay) {
  // The flag is read at commit time, so content committed during a dry run is marked and later
  // reloaded from disk.
  next.dry = Globals::dry_run;
  if (Globals::dry_run) {
    // A dry run stores the content under its folder and touches no file, so a later init of that
    // folder in the same dry run finds it.
    overlay[next.folder] = next.content;
  } else {
    makeDirs(next.folder);
    // Written through a synced temporary and a rename, so a crash leaves either the old file or
    // the new one.
    writeFileAtomic(joinPath(next.folder, fileName), dumpJson(next.content, 2) + "\n");
    // Once the real file holds the content, an older dry-run entry for the folder would no longer
    // match it.
    overlay.erase(next.folder);
  }
  // current changes only after the write succeeded; a throw above leaves it as it was.
  current = std::move(next);
  RecordWrites::changed();
}

void requireOpen(const HistoryState& state, const char* what) {
  if (!state.open) throw std::logic_error(std::string(what) + " used before init");
}

// The current state for use now: once the dry-run flag is cleared, a state
// that holds a dry run's records is loaded again from disk, so that a real
// run neither sees them nor writes them with its own.
HistoryState& currentState(HistoryState& state, const char* what, void (*reload)(HistoryState&)) {
  requireOpen(state, what);
  // reload re-runs init, which reads the file on disk because the dry-run flag is now clear.
  if (state.dry && !Globals::dry_run) reload(state);
  return state;
}

// ---------------------------------------------------------------- commands

HistoryState& commandState() {
  static HistoryState s;
  return s;
}

DryRunOverlay& commandOverlay() {
  static DryRunOverlay o;
  return o;
}

HistoryState& openCommandState() {
  return currentState(commandState(), "CommandHistory", [](HistoryState& s) {
    // The folder is copied because init replaces s, the very state it reads from.
    const std::string folder = s.folder;
    // The identity already held is passed back, with the version defaulting to
    // BACKUP_LAYOUT_VERSION when none was recorded.
    CommandHistory::init(folder, s.content.value("vpc_id", ""), s.content.value("version", BACKUP_LAYOUT_VERSION));
  });
}

// Only these keys are kept from each discovered gateway; a missing one is a KeyError.
const char* const kHistoryRecordKeys[] = {"nat_gw_id",    "subnet_id", "eip", "subnet_cidr", "size",
                                          "initial_size", "bps",       "az",  "target_spoke"};

Json& commandsOf(HistoryState& s) { return s.content["commands"]; }

const RecordFileRole kCommandFile{"the step history (the NAT gateways the first run found, the steps done)",
                                  "without a good copy, the next run discovers the VPC again as it is now"};

// A command that is there but unreadable would count as done with no records.
std::string commandFileProblem(const Json& content) {
  // An empty string means the content is good; readRecordFile turns any other text into an error.
  if (!content.is_object() || !content.contains("commands") || !content["commands"].is_array())
    return "no list of commands";
  for (const auto& c : content["commands"]) {
    if (!c.is_object() || !c.contains("records") || !c["records"].is_array()) return "malformed command " + dumpJson(c);
    for (const auto& r : c["records"])
      if (!r.is_object()) return "malformed record " + dumpJson(r);
  }
  return "";
}

// ---------------------------------------------------------------- mementos

HistoryState& mementoState() {
  static HistoryState s;
  return s;
}

DryRunOverlay& mementoOverlay() {
  static DryRunOverlay o;
  return o;
}

HistoryState& openMementoState() {
  return currentState(mementoState(), "MementoHistory", [](HistoryState& s) {
    const std::string folder = s.folder;
    MementoHistory::init(folder);
  });
}

Json& recordsOf(HistoryState& s) { return s.content["mementos"]; }

// Throws on an empty history instead of returning nothing, so pop and restoreLast never act on a
// missing record.
const Json& newestRecord() {
  auto& s = openMementoState();
  const Json& records = recordsOf(s);
  if (records.empty()) throw std::runtime_error("memento history of " + s.folder + " is empty");
  return records.back();
}

MementoPtr rebuild(const Json& record) {
  // at throws when kind or attributes is missing.
  return buildMemento(record.at("kind").get<std::string>(), record.at("attributes"));
}

const RecordFileRole kMementoFile{"the undo records that --revert needs",
                                  "without a good copy, the steps done cannot be reverted from the records; the "
                                  "route-table and NAT-gateway backups beside the file show what they changed"};

std::string mementoFileProblem(const Json& content) {
  if (!content.is_object() || !content.contains("mementos") || !content["mementos"].is_array())
    return "no list of mementos";
  for (const auto& r : content["mementos"]) {
    // MarkBegin must be a boolean, since isCmdBegin and restoreLast read it.
    if (!r.is_object() || !r.contains("kind") || !r["kind"].is_string() || !r.contains("attributes") ||
        !r.contains("MarkBegin") || !r["MarkBegin"].is_boolean())
      return "malformed record " + dumpJson(r);
  }
  return "";
}

// Splits on "/", keeping empty segments so positions map back to the text.
std::vector<std::string> segments(const std::string& path) {
  // For example "/a/b" gives "", "a", "b", and "a/" gives "a", "".
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t end = path.find('/', start);
    out.push_back(path.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

// Joins the first count segments back: with the segments of "/a/b/c" and count 3 the result is
// "/a/b".
std::string joinSegments(const std::vector<std::string>& segs, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    if (i) out += "/";
    out += segs[i];
  }
  return out;
}

Json rebaseTexts(const Json& value, const std::string& from, const std::string& to) {
  if (value.is_string()) {
    const auto& s = value.get_ref<const std::string&>();
    // A text is rebased when it equals from or starts with from followed by "/". With from
    // "/old/vpcs" and to "/new/vpcs", "/old/vpcs/x" becomes "/new/vpcs/x", while "/old/vpcsx" is
    // left alone.
    if (s == from) return to;
    if (s.size() > from.size() && s.compare(0, from.size(), from) == 0 && s[from.size()] == '/')
      return to + s.substr(from.size());
    return value;
  }
  if (value.is_array() || value.is_object()) {
    Json out = value;
    // Arrays and objects are rebuilt element by element; object keys are left as they are.
    for (auto it = out.begin(); it != out.end(); ++it) *it = rebaseTexts(*it, from, to);
    return out;
  }
  return value;
}

}  // namespace

Json rebaseFolderTexts(const Json& value, const std::string& fromFolder, const std::string& toFolder) {
  // Nothing changes when the folders match or either is empty.
  if (fromFolder == toFolder || fromFolder.empty() || toFolder.empty()) return value;
  auto a = segments(fromFolder);
  auto b = segments(toFolder);
  size_t common = 0;
  while (common < a.size() && common < b.size() && a[a.size() - 1 - common] == b[b.size() - 1 - common]) ++common;
  // Without a shared tail, the whole folder texts are swapped as given.
  std::string from = fromFolder;
  std::string to = toFolder;
  // For "/old/home/vpcs/vpc-1" and "/new/vpcs/vpc-1" the shared tail is "vpcs/vpc-1", so from
  // becomes "/old/home/vpcs" and to "/new/vpcs". Texts naming the shared parent or anything under
  // it are rebased too.
  if (common > 0) {
    // The anchor is the first non-empty segment of the shared tail.
    size_t first = a.size() - common;
    while (first < a.size() - 1 && a[first].empty()) ++first;
    // shift counts the empty segments skipped at the start of the tail, so b is cut at the same
    // place. For "x//y" and "z//y" the anchor moves past "" to "y", and the whole folders are
    // swapped.
    size_t shift = first - (a.size() - common);
    from = joinSegments(a, first + 1);
    to = joinSegments(b, b.size() - common + shift + 1);
  }
  if (from.empty() || from == to) return value;
  return rebaseTexts(value, from, to);
}

// Each record file has a copy in the VPC folder's S3 mirror, which a run or
// revert downloads when the folder lacks the file (local files win).
Json readRecordFile(const std::string& path, const RecordFileRole& role,
                    const std::function<std::string(const Json&)>& check) {
  // why stays empty when the content parses and passes check. A file that cannot be opened throws
  // from readFile unchanged.
  std::string why;
  Json content;
  try {
    content = Json::parse(readFile(path));
    why = check(content);
  } catch (const Json::exception& e) {
    // "[json.exception.parse_error.101] parse error at line 2, ...": the
    // bracketed id tells an operator nothing.
    why = e.what();
    // Only the text after the first "] " is kept.
    if (why.starts_with("[json.") && why.find("] ") != std::string::npos) why.erase(0, why.find("] ") + 2);
  }
  if (why.empty()) return content;
  // The message names the file, the problem, what the file holds and how to get its copy back.
  throw UnreadableRecordFile("cannot read " + path + ": " + why + ". It holds " + role.holds +
                             ". To put back its S3 copy, remove the file and run again: a run or revert downloads "
                             "what the folder lacks; " +
                             role.withoutCopy);
}

// ================================================================ CommandHistory

void CommandHistory::init(const std::string& folder, const std::string& vpc_id, const std::string& version) {
  HistoryState next;
  next.folder = folder;
  auto& overlay = commandOverlay();
  std::string path = joinPath(folder, FILE_NAME);
  // The overlay is used only during a dry run. Outside one the file on disk wins, so a real run
  // never sees what a dry run kept.
  if (auto it = overlay.find(folder); Globals::dry_run && it != overlay.end()) {
    next.content = it->second;
    next.dry = true;
  } else if (pathExists(path)) {
    next.content = readRecordFile(path, kCommandFile, commandFileProblem);
  } else {
    next.content = Json::object();
  }
  // The identity given now is what the next write records.
  Json content = Json::object();
  // Only the command list is kept from what was loaded. The loaded vpc_id and version are dropped
  // and replaced by the arguments at the next commit.
  content["vpc_id"] = vpc_id;
  content["version"] = version;
  content["commands"] = next.content.contains("commands") ? next.content["commands"] : Json::array();
  next.content = std::move(content);
  next.open = true;
  // Nothing is written here; the file changes only at the next commit.
  commandState() = std::move(next);
}

bool CommandHistory::is_command_i_done(int i) {
  auto& s = openCommandState();
  // Command i counts as done when the list holds more than i entries. With two commands, 0 and 1
  // are done and 2 is not; a negative i never is.
  return i >= 0 && static_cast<size_t>(i) < commandsOf(s).size();
}

void CommandHistory::log_discover_exitgate_cmd(const Json& records, const std::string& recorded_by) {
  auto& s = openCommandState();
  if (!records.is_array()) throw TypeError("discovered NAT gateways must be a list");
  Json stored = Json::array();
  for (const auto& r : records) {
    if (!r.is_object()) throw TypeError("a discovered NAT gateway must be a mapping");
    Json one = Json::object();
    for (const char* key : kHistoryRecordKeys) {
      if (!r.contains(key)) throw KeyError(key);
      one[key] = r[key];
    }
    stored.push_back(std::move(one));
  }
  Json command = Json::object();
  command["command"] = "discover_exitgate";
  // recorded_by is left out when empty.
  if (!recorded_by.empty()) command["recorded_by"] = recorded_by;
  command["records"] = std::move(stored);
  // Build the new content first so a failed write leaves the state as it was.
  HistoryState next = s;
  Json& commands = commandsOf(next);
  // Discovery always sits at index 0. A later discovery replaces the first instead of appending,
  // so the later commands keep their positions.
  if (commands.empty())
    commands.push_back(std::move(command));
  else
    commands[0] = std::move(command);
  commit(s, std::move(next), FILE_NAME, commandOverlay());
}

Json CommandHistory::get_discovered_exitgates() {
  auto& s = openCommandState();
  const Json& commands = commandsOf(s);
  // Before any discovery the result is an empty list, not an error.
  if (commands.empty()) return Json::array();
  return commands[0].at("records");
}

std::string CommandHistory::recordedBy(int i) {
  auto& s = openCommandState();
  const Json& commands = commandsOf(s);
  if (i < 0 || static_cast<size_t>(i) >= commands.size()) return "";
  // A missing or non-text recorded_by gives an empty string.
  const Json by = commands[static_cast<size_t>(i)].value("recorded_by", Json());
  return by.is_string() ? by.get<std::string>() : "";
}

void CommandHistory::pop() {
  auto& s = openCommandState();
  // No write when there is nothing to remove.
  if (commandsOf(s).empty()) return;
  HistoryState next = s;
  commandsOf(next).erase(commandsOf(next).size() - 1);
  commit(s, std::move(next), FILE_NAME, commandOverlay());
}

const std::string& CommandHistory::currentFolder() { return commandState().folder; }

void CommandHistory::resetForTests() {
  commandState() = HistoryState{};
  commandOverlay().clear();
}

// ================================================================ MementoHistory

Json MementoHistory::RecordIterator::next() {
  // Null at the end, or when the records are not a list; otherwise the current record, after which
  // the position advances.
  if (!records_.is_array() || pos_ >= records_.size()) return nullptr;
  return records_[pos_++];
}

// Walks the stored records in step with a resumed run. Each step gets the next record only when
// its kind matches, and its subject too when subject is not null; otherwise HistoryKindMismatch
// tells the operator to revert first. Null means the records are used up.
Json MementoHistory::ResumeCursor::next(const std::string& kind, const Json& subject) {
  Json record = records_.next();
  if (record.is_null()) return record;
  // pos_ advances before the checks, so the messages count the records read so far, the current
  // one included.
  ++pos_;
  const Json found = record.is_object() && record.contains("kind") ? record["kind"] : Json();
  const std::string shifted =
      ": the steps differ from the run that recorded it (other settings, command count or "
      "discovery); revert first";
  if (found != kind)
    throw HistoryKindMismatch("the undo history holds a " +
                              (found.is_string() ? found.get<std::string>() : found.dump()) + " record at position " +
                              std::to_string(pos_) + " where this run records a " + kind + shifted);
  if (subject.is_null()) return record;
  Json recorded;
  try {
    // The recorded subject comes from the rebuilt memento. A record that cannot be built is
    // reported as a mismatch instead of escaping as another error.
    recorded = buildMemento(kind, record.value("attributes", Json()))->subject();
  } catch (const std::exception& e) {
    throw HistoryKindMismatch("the " + kind + " record at position " + std::to_string(pos_) + " cannot be read (" +
                              e.what() + "); revert first");
  }
  // A different subject at the same position means the run's steps have shifted.
  if (!sameSubject(recorded, subject))
    throw HistoryKindMismatch("the undo history holds a " + kind + " record for " + pyStr(recorded) + " at position " +
                              std::to_string(pos_) + " where this run records one for " + pyStr(subject) + shifted);
  return record;
}

namespace {

std::string recordedByOf(const Json& content) {
  // Non-object content, or a missing or non-text recorded_by, gives an empty string.
  const Json by = content.is_object() ? content.value("recorded_by", Json()) : Json();
  return by.is_string() ? by.get<std::string>() : "";
}

}  // namespace

void MementoHistory::init(const std::string& folder, const std::string& recorded_by) {
  HistoryState next;
  next.folder = folder;
  auto& overlay = mementoOverlay();
  std::string path = joinPath(folder, FILE_NAME);
  // As for commands, the overlay counts only during a dry run.
  if (auto it = overlay.find(folder); Globals::dry_run && it != overlay.end()) {
    next.content = it->second;
    next.dry = true;
  } else if (pathExists(path)) {
    Json loaded = readRecordFile(path, kMementoFile, mementoFileProblem);
    // writtenFor is the folder the file was saved for, or this folder when the file names none,
    // which leaves the texts unchanged.
    std::string writtenFor =
        loaded.contains("folder") && loaded["folder"].is_string() ? loaded["folder"].get<std::string>() : folder;
    Json records = Json::array();
    for (const auto& r : loaded["mementos"]) {
      Json one = r;
      // Only attributes are rebased; kind and MarkBegin are copied as they are. For a file written
      // for "/old/vpcs/vpc-1" and loaded in "/new/vpcs/vpc-1", texts under "/old/vpcs" now start
      // with "/new/vpcs".
      one["attributes"] = rebaseFolderTexts(r["attributes"], writtenFor, folder);
      records.push_back(std::move(one));
    }
    next.content = Json::object();
    if (loaded.contains("recorded_by")) next.content["recorded_by"] = loaded["recorded_by"];
    next.content["mementos"] = std::move(records);
  } else {
    next.content = Json::object();
    next.content["mementos"] = Json::array();
  }
  // The folder a file was written for is recorded so a later load elsewhere
  // can rebase; it leads the file.
  Json content = Json::object();
  content["folder"] = folder;
  // The mode of the steps: kept while the file holds steps of a mode it
  // names, else the mode that opens it for its own.
  std::string by = recordedByOf(next.content);
  // A named mode is kept while records exist. With no records or no name, the given one takes
  // over. A file marked "A" with three records stays "A" when opened with "B", while an empty one
  // becomes "B".
  if (!recorded_by.empty() && (by.empty() || next.content["mementos"].empty())) by = recorded_by;
  if (!by.empty()) content["recorded_by"] = by;
  content["mementos"] = next.content["mementos"];
  next.content = std::move(content);
  next.open = true;
  mementoState() = std::move(next);
}

void MementoHistory::append(const MementoPtr& memento, bool MarkBegin) {
  auto& s = openMementoState();
  // Checked after the state, so an uninitialised history still reports use before init.
  if (!memento) throw std::invalid_argument("MementoHistory::append: no memento");
  Json record = Json::object();
  record["kind"] = memento->kind();
  record["attributes"] = memento->toDict();
  record["MarkBegin"] = MarkBegin;
  HistoryState next = s;
  // The record is appended to a copy; the held list changes only after commit has written it.
  recordsOf(next).push_back(std::move(record));
  commit(s, std::move(next), FILE_NAME, mementoOverlay());
}

void MementoHistory::replaceLast(const MementoPtr& memento) {
  auto& s = openMementoState();
  if (recordsOf(s).empty())
    throw std::runtime_error("MementoHistory::replaceLast: the history of " + s.folder + " is empty");
  // replaceAt keeps the record's MarkBegin and replaces only kind and attributes.
  replaceAt(recordsOf(s).size() - 1, memento);
}

void MementoHistory::replaceAt(std::size_t index, const MementoPtr& memento) {
  auto& s = openMementoState();
  if (!memento) throw std::invalid_argument("MementoHistory::replaceAt: no memento");
  if (index >= recordsOf(s).size())
    throw std::runtime_error("MementoHistory::replaceAt: the history of " + s.folder + " holds no record " +
                             std::to_string(index));
  HistoryState next = s;
  Json& record = recordsOf(next)[index];
  record["kind"] = memento->kind();
  record["attributes"] = memento->toDict();
  commit(s, std::move(next), FILE_NAME, mementoOverlay());
}

bool MementoHistory::isEmpty() {
  auto& s = openMementoState();
  return recordsOf(s).empty();
}

std::size_t MementoHistory::size() {
  auto& s = openMementoState();
  return recordsOf(s).size();
}

std::size_t MementoHistory::sizeIn(const std::string& folder) {
  auto& overlay = mementoOverlay();
  // Reads the folder's file directly and leaves the current state alone, so any folder can be
  // asked; a missing file counts as zero.
  if (auto it = overlay.find(folder); Globals::dry_run && it != overlay.end()) return it->second["mementos"].size();
  const std::string path = joinPath(folder, FILE_NAME);
  if (!pathExists(path)) return 0;
  const Json loaded = readRecordFile(path, kMementoFile, mementoFileProblem);
  return loaded["mementos"].size();
}

std::string MementoHistory::recordedByIn(const std::string& folder) {
  auto& overlay = mementoOverlay();
  if (auto it = overlay.find(folder); Globals::dry_run && it != overlay.end()) return recordedByOf(it->second);
  const std::string path = joinPath(folder, FILE_NAME);
  // A missing file gives an empty string.
  if (!pathExists(path)) return "";
  return recordedByOf(readRecordFile(path, kMementoFile, mementoFileProblem));
}

std::string MementoHistory::recordedBy() { return recordedByOf(openMementoState().content); }

std::vector<std::string> MementoHistory::dryRunFolders() {
  std::vector<std::string> folders;
  // Only a dry run reports the overlay's folders, in the map's sorted order.
  if (Globals::dry_run)
    for (const auto& [folder, content] : mementoOverlay()) folders.push_back(folder);
  return folders;
}

bool MementoHistory::isCmdBegin() {
  auto& s = openMementoState();
  if (recordsOf(s).empty()) return false;
  // A record without MarkBegin counts as not beginning a command.
  return recordsOf(s).back().value("MarkBegin", false);
}

MementoPtr MementoHistory::pop() {
  // Rebuilds before removing, so a record that cannot be rebuilt throws and stays in the history.
  MementoPtr m = rebuild(newestRecord());
  removeLast();
  return m;
}

MementoPtr MementoHistory::read_last() {
  auto& s = openMementoState();
  // Unlike pop, an empty history gives null instead of throwing.
  if (recordsOf(s).empty()) return nullptr;
  return rebuild(recordsOf(s).back());
}

void MementoHistory::removeLast() {
  auto& s = openMementoState();
  if (recordsOf(s).empty()) return;
  HistoryState next = s;
  recordsOf(next).erase(recordsOf(next).size() - 1);
  commit(s, std::move(next), FILE_NAME, mementoOverlay());
}

bool MementoHistory::restoreLast() {
  // A copy, kept so that after the restore the history can be checked to still hold this record
  // unchanged.
  const Json record = newestRecord();
  const std::string folder = mementoState().folder;
  // The folder and index are noted before restore(), whose code could reach this same history.
  const size_t index = recordsOf(mementoState()).size() - 1;
  const MementoPtr memento = rebuild(record);
  try {
    // If restore throws, the record stays, so a later restore tries it again.
    memento->restore();
  } catch (Interrupted& signal) {
    // The interrupted line names the step that was being undone.
    if (signal.undoing.empty()) signal.undoing = memento->describe(true);
    throw;
  }
  // The restore must not have switched folders or reshaped the stack under us.
  auto& s = mementoState();
  if (s.folder != folder || index >= recordsOf(s).size() || recordsOf(s)[index] != record)
    throw std::runtime_error("memento history of " + folder + " changed during a restore");
  HistoryState next = s;
  // Erases at the noted index, which the check above proves still holds this record.
  recordsOf(next).erase(index);
  commit(s, std::move(next), FILE_NAME, mementoOverlay());
  // Returns whether the undone record began a command, so a caller can stop undoing at a command's
  // start.
  return record.value("MarkBegin", false);
}

MementoHistory::RecordIterator MementoHistory::get_memento() {
  auto& s = openMementoState();
  return RecordIterator(recordsOf(s));
}

MementoHistory::ResumeCursor MementoHistory::resumeCursor() {
  auto& s = openMementoState();
  return ResumeCursor(recordsOf(s));
}

int MementoHistory::count(const std::string& kind) {
  auto& s = openMementoState();
  int n = 0;
  for (const auto& r : recordsOf(s))
    if (r["kind"] == kind) ++n;
  return n;
}

const std::string& MementoHistory::currentFolder() { return mementoState().folder; }

void MementoHistory::resetForTests() {
  mementoState() = HistoryState{};
  mementoOverlay().clear();
}

}  // namespace trelmark
