/*
 * Tests the two record files kept in a VPC backup folder: CommandHistory's step history in
 * history.json, where command 0 is the exit-gate discovery, and MementoHistory's undo records in
 * memento.json. SetUp resets the process-wide state and registers the memento kinds.
 * forgetProcessState drops only the in-memory histories, so the next init reads the disk as a
 * restarted run would. The tests cover read-back, refusal of unreadable files, undo units bounded
 * by begin marks, and resume cursors that match records by kind and subject. They also cover the
 * dry-run overlay, the rebasing of stored folder paths, and files that survive a child killed
 * mid-write.
 */
#include "package/history.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>

#include "lib/save_state.h"
#include "package/Globals.h"
#include "package/exceptions.h"
#include "package/files.h"
#include "package/values.h"
#include "support/test_support.h"

namespace trelmark {
namespace {

using testing::TempDir;

// A memento whose restore is observable and can be made to fail.
class FakeMemento : public Memento {
 public:
  // Names of the restored mementos in restore order, shared by every instance; SetUp clears it.
  static std::vector<std::string> restored;
  FakeMemento(std::string kind, Json attributes) : kind_(std::move(kind)), attributes_(std::move(attributes)) {}
  std::string kind() const override { return kind_; }
  void restore() override {
    // The failure is thrown before the name is pushed, so a failed restore leaves restored
    // unchanged.
    if (attributes_.value("fail", false)) throw std::runtime_error("restore failed");
    restored.push_back(attributes_.value("name", ""));
  }
  Json toDict() const override { return attributes_; }
  Json subject() const override {
    // Stands for a record whose backup cannot be read; with no subject attribute the result is a
    // null Json, which the resume tests treat as a record that names nothing.
    if (attributes_.value("unreadable", false)) throw std::runtime_error("no such backup");
    return attributes_.value("subject", Json());
  }

 private:
  std::string kind_;
  Json attributes_;
};
std::vector<std::string> FakeMemento::restored;

MementoPtr fake(const std::string& name, const std::string& kind = "FakeMemento") {
  // Only the name is stored, so such a memento has a null subject and matches any step of its
  // kind.
  return std::make_shared<FakeMemento>(kind, Json{{"name", name}});
}

void registerFakeKinds() {
  // Both kinds rebuild as FakeMemento with the stored kind and attributes. The literal pointer the
  // lambda copies has static storage.
  for (const char* kind : {"FakeMemento", "HsSpokeCreateMemento"})
    registerMementoKind(kind, [kind](const Json& a) { return std::make_shared<FakeMemento>(kind, a); });
}

Json natRecord(const std::string& id, const std::string& subnet) {
  // The full stored form of a discovered gateway; the nulls are stored values, not absent keys.
  return Json{
      {"nat_gw_id", id},        {"subnet_id", subnet},     {"eip", "203.0.113.7"}, {"subnet_cidr", "10.0.1.0/24"},
      {"size", "c5.large"},     {"initial_size", nullptr}, {"bps", 1200.5},        {"az", "us-east-1a"},
      {"target_spoke", nullptr}};
}

std::vector<std::string> names(const Json& records, const char* key) {
  std::vector<std::string> out;
  // Keeps record order; get throws if the member is not a string.
  for (const auto& r : records) out.push_back(r[key].get<std::string>());
  return out;
}

class HistoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Registries are reset before the kinds are registered, so no test sees kinds or records left
    // by another.
    testing::resetProcessState();
    CommandHistory::resetForTests();
    MementoHistory::resetForTests();
    resetMementoKindsForTests();
    registerFakeKinds();
    registerSaveStateMementos();
    FakeMemento::restored.clear();
  }
  // A fresh process would see only what is on disk.
  static void forgetProcessState() {
    // Registered kinds and Globals are kept, unlike in SetUp.
    CommandHistory::resetForTests();
    MementoHistory::resetForTests();
  }
  TempDir dir;
  // The folder is not created here; histories create it on their first write.
  std::string vpc() const { return dir.path() + "/backups/111/vpc-1"; }
};

// ------------------------------------------------------------ CommandHistory

TEST_F(HistoryTest, DiscoveryIsStoredAsCommandZeroAndReadBackAfterRestart) {
  CommandHistory::init(vpc(), "vpc-1", "v2");
  EXPECT_FALSE(CommandHistory::is_command_i_done(0));
  EXPECT_EQ(CommandHistory::get_discovered_exitgates(), Json::array());
  EXPECT_FALSE(pathExists(vpc())) << "opening a history creates nothing";

  Json first = natRecord("nat-1", "subnet-1");
  first["target_spoke"] = Json{{"gw_name", "spoke-1"}};
  Json second = natRecord("nat-2", "subnet-2");
  second["private_ip"] = "10.0.1.5";  // not part of the stored form
  Json reordered = Json::object();    // keys arrive in another order
  for (auto it = second.rbegin(); it != second.rend(); ++it) reordered[it.key()] = it.value();
  CommandHistory::log_discover_exitgate_cmd(Json::array({first, reordered}));

  ASSERT_TRUE(pathExists(vpc() + "/history.json"));
  forgetProcessState();
  CommandHistory::init(vpc(), "vpc-1", "v2");
  EXPECT_TRUE(CommandHistory::is_command_i_done(0));
  EXPECT_FALSE(CommandHistory::is_command_i_done(1));
  Json got = CommandHistory::get_discovered_exitgates();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], first);
  EXPECT_EQ(got[1], natRecord("nat-2", "subnet-2")) << "stored keys and their order are fixed";

  // The getter returns a copy: editing it changes neither the in-memory history nor the file.
  got[0]["eip"] = "changed";
  EXPECT_EQ(CommandHistory::get_discovered_exitgates()[0]["eip"], "203.0.113.7");
  forgetProcessState();
  CommandHistory::init(vpc(), "vpc-1", "v2");
  EXPECT_EQ(CommandHistory::get_discovered_exitgates()[0]["eip"], "203.0.113.7");
}

TEST_F(HistoryTest, RecordWithoutARequiredKeyIsRefusedAndNothingIsWritten) {
  CommandHistory::init(vpc(), "vpc-1", "v2");
  Json r = natRecord("nat-1", "subnet-1");
  r.erase("bps");
  // The missing key is found before anything is stored, so command 0 stays undone and no file
  // appears.
  EXPECT_THROW(CommandHistory::log_discover_exitgate_cmd(Json::array({r})), KeyError);
  EXPECT_FALSE(CommandHistory::is_command_i_done(0));
  EXPECT_FALSE(pathExists(vpc() + "/history.json"));
}

struct FakeExitGateInfo {
  std::string id;
  Json toHistoryRecord() const { return natRecord(id, "subnet-" + id); }
};

TEST_F(HistoryTest, RecordsComeFromObjectsOrPointersThatOfferTheirHistoryForm) {
  CommandHistory::init(vpc(), "vpc-1", "v2");
  CommandHistory::log_discover_exitgate_cmd(std::vector<FakeExitGateInfo>{{"nat-a"}, {"nat-b"}});
  EXPECT_EQ(names(CommandHistory::get_discovered_exitgates(), "nat_gw_id"),
            (std::vector<std::string>{"nat-a", "nat-b"}));
  std::vector<std::shared_ptr<FakeExitGateInfo>> ptrs{std::make_shared<FakeExitGateInfo>(FakeExitGateInfo{"nat-c"})};
  CommandHistory::log_discover_exitgate_cmd(ptrs);
  EXPECT_EQ(names(CommandHistory::get_discovered_exitgates(), "nat_gw_id"), (std::vector<std::string>{"nat-c"}))
      << "a second discovery replaces command 0";
}

TEST_F(HistoryTest, TheModeNamedWithADiscoveryIsReadBackAndGoesWithIt) {
  CommandHistory::init(vpc(), "vpc-1", "v2");
  // A command that is not recorded, or was recorded without a mode, gives an empty string.
  EXPECT_EQ(CommandHistory::recordedBy(0), "");
  CommandHistory::log_discover_exitgate_cmd(std::vector<FakeExitGateInfo>{{"nat-a"}}, "keep_one_exitgate_per_az");
  forgetProcessState();
  CommandHistory::init(vpc(), "vpc-1", "v2");
  EXPECT_EQ(CommandHistory::recordedBy(0), "keep_one_exitgate_per_az");
  EXPECT_EQ(CommandHistory::recordedBy(1), "");
  // Another mode's discovery in its place names no mode.
  CommandHistory::log_discover_exitgate_cmd(Json::array({natRecord("nat-1", "subnet-1")}));
  EXPECT_EQ(CommandHistory::recordedBy(0), "");
}

// The undo history names the mode of its steps from its first write: a mode
// that opens a folder holding another's steps does not take them over, and
// one that opens it emptied does.
TEST_F(HistoryTest, TheUndoHistoryNamesTheModeOfItsSteps) {
  MementoHistory::init(vpc(), "delete_exitgates_release_eips");
  // recordedByIn reads the folder's file, which does not exist before the first append.
  EXPECT_EQ(MementoHistory::recordedByIn(vpc()), "") << "nothing is written before the first step";
  MementoHistory::append(fake("a"), true);
  forgetProcessState();
  EXPECT_EQ(MementoHistory::recordedByIn(vpc()), "delete_exitgates_release_eips");
  MementoHistory::init(vpc(), "keep_one_exitgate_per_az");
  // The stored mode wins over the one passed to init, because the file already holds steps.
  EXPECT_EQ(MementoHistory::recordedBy(), "delete_exitgates_release_eips");
  MementoHistory::append(fake("b"));
  EXPECT_EQ(MementoHistory::recordedByIn(vpc()), "delete_exitgates_release_eips");
  // A revert opens it with no mode: the name stays with the emptied file.
  MementoHistory::init(vpc());
  while (!MementoHistory::isEmpty()) MementoHistory::restoreLast();
  EXPECT_EQ(MementoHistory::recordedByIn(vpc()), "delete_exitgates_release_eips");
  MementoHistory::init(vpc(), "keep_one_exitgate_per_az");
  MementoHistory::append(fake("c"));
  // An emptied file is taken over by the next mode that writes a step.
  EXPECT_EQ(MementoHistory::recordedByIn(vpc()), "keep_one_exitgate_per_az");
}

TEST_F(HistoryTest, PopDropsTheNewestCommandAndIsHarmlessWhenEmpty) {
  CommandHistory::init(vpc(), "vpc-1", "v2");
  // Popping an empty history writes nothing and does not throw.
  CommandHistory::pop();
  EXPECT_FALSE(pathExists(vpc())) << "popping an empty history writes nothing";

  CommandHistory::log_discover_exitgate_cmd(Json::array({natRecord("nat-1", "subnet-1")}));
  CommandHistory::pop();
  EXPECT_FALSE(CommandHistory::is_command_i_done(0));
  forgetProcessState();
  CommandHistory::init(vpc(), "vpc-1", "v2");
  EXPECT_FALSE(CommandHistory::is_command_i_done(0));
  // Popping after the only command is gone is a no-op too, as a repeated revert would need.
  CommandHistory::pop();  // a second revert
}

// An unreadable file names itself, what it holds and how to put it back;
// the file stays as it is.
TEST_F(HistoryTest, UnreadableFilesAreErrorsNeverAnEmptyHistory) {
  makeDirs(vpc());
  struct Case {
    const char *file, *text, *why, *holds;
  };
  // Each case is a bad file of one kind. The message must name the path, the reason, what the file
  // holds and how to recover.
  const Case cases[] = {
      {"history.json", "{\"commands\": [ {\"command\"", "parse error", "the step history"},  // cut short
      {"history.json", "[]", "no list of commands", "the step history"},
      {"history.json", "{\"commands\": [{\"command\": \"discover_exitgate\"}]}", "malformed command",
       "the step history"},
      {"memento.json", "{\"folder\": \"x\", \"mementos\": [{\"kind\": 1}]}", "malformed record",
       "the undo records that --revert needs"},
      {"memento.json", "not json", "parse error", "the undo records that --revert needs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string path = vpc() + "/" + c.file;
    writeFileAtomic(path, c.text);
    std::string message;
    try {
      if (std::string(c.file) == "history.json")
        CommandHistory::init(vpc(), "vpc-1", "v2");
      else
        MementoHistory::init(vpc());
    } catch (const UnreadableRecordFile& e) {
      // If init throws nothing, message stays empty and the StartsWith check below fails.
      message = e.what();
    }
    EXPECT_THAT(message, ::testing::StartsWith("cannot read " + path + ": "));
    EXPECT_THAT(message, ::testing::HasSubstr(c.why));
    EXPECT_THAT(message, ::testing::HasSubstr("It holds " + std::string(c.holds)));
    EXPECT_THAT(message, ::testing::HasSubstr("To put back its S3 copy, remove the file and run again"));
    if (std::string(c.file) == "memento.json") {
      // sizeIn reads the folder's file itself and refuses the same bad content.
      EXPECT_THROW(MementoHistory::sizeIn(vpc()), UnreadableRecordFile);
    }
    // The refusal leaves the bad file byte for byte as it was.
    EXPECT_EQ(readFile(path), c.text);
    std::filesystem::remove(path);
  }
}

TEST_F(HistoryTest, UseBeforeInitIsALogicError) {
  // The histories are only reset in SetUp, not initialised, so their use must fail with a logic
  // error.
  EXPECT_THROW(CommandHistory::is_command_i_done(0), std::logic_error);
  EXPECT_THROW(MementoHistory::isEmpty(), std::logic_error);
}

// ------------------------------------------------------------ MementoHistory

TEST_F(HistoryTest, UndoUnitsArePoppedNewestFirstDownToTheirBeginMark) {
  MementoHistory::init(vpc());
  EXPECT_TRUE(MementoHistory::isEmpty());
  EXPECT_FALSE(MementoHistory::isCmdBegin());
  EXPECT_EQ(MementoHistory::read_last(), nullptr);
  // Two units are stored: a(begin) b, then c(begin) d e. Undoing the newest unit pops e, d and c,
  // stopping after c because it carries the mark.
  MementoHistory::append(fake("a"), true);
  MementoHistory::append(fake("b"));
  MementoHistory::append(fake("c"), true);
  MementoHistory::append(fake("d"));
  MementoHistory::append(fake("e"));

  forgetProcessState();
  MementoHistory::init(vpc());
  EXPECT_EQ(MementoHistory::read_last()->toDict()["name"], "e");
  EXPECT_FALSE(MementoHistory::isEmpty());

  // The modes' undo of the newest unit.
  while (!MementoHistory::isEmpty()) {
    // The mark is read before pop because it belongs to the record about to be popped.
    bool begin = MementoHistory::isCmdBegin();
    MementoHistory::pop()->restore();
    if (begin) break;
  }
  // The restores ran newest first and stopped at the begin mark of the unit.
  EXPECT_EQ(FakeMemento::restored, (std::vector<std::string>{"e", "d", "c"}));

  forgetProcessState();
  MementoHistory::init(vpc());
  // get_memento walks from the oldest record, and next returns null past the end.
  auto left = MementoHistory::get_memento();
  EXPECT_EQ(left.next()["attributes"]["name"], "a");
  EXPECT_EQ(left.next()["attributes"]["name"], "b");
  EXPECT_TRUE(left.next().is_null());
  EXPECT_FALSE(MementoHistory::isCmdBegin()) << "b carries no mark";
  EXPECT_EQ(MementoHistory::read_last()->toDict()["name"], "b");
  MementoHistory::pop();
  // Once b is gone, a is the newest record and carries the mark.
  EXPECT_TRUE(MementoHistory::isCmdBegin());
  MementoHistory::pop();
  EXPECT_TRUE(MementoHistory::isEmpty());
  // Unlike CommandHistory::pop, popping an empty undo history throws.
  EXPECT_THROW(MementoHistory::pop(), std::runtime_error);
}

TEST_F(HistoryTest, IteratorsSeeTheRecordsStoredWhenTheyWereMadeThenEndForEver) {
  MementoHistory::init(vpc());
  MementoHistory::append(fake("a"), true);
  MementoHistory::append(fake("b"));
  // Both cursors take the two records stored now, so c, appended afterwards, is invisible to them.
  auto resume = MementoHistory::resumeCursor();
  auto records = MementoHistory::get_memento();
  MementoHistory::append(fake("c"));  // a step done while resuming

  // due returning false means the step is already recorded, and the record is consumed; next then
  // returns the following one, b.
  EXPECT_FALSE(resume.due("FakeMemento"));
  EXPECT_EQ(resume.next("FakeMemento")["attributes"]["name"], "b");
  // Past its stored records a cursor reports every step as due, however often it is asked.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(resume.due("FakeMemento"));

  Json r = records.next();
  EXPECT_EQ(r, (Json{{"kind", "FakeMemento"}, {"attributes", {{"name", "a"}}}, {"MarkBegin", true}}));
  // Calling the cursor is the same as next.
  EXPECT_EQ(records()["attributes"]["name"], "b");
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(records.next().is_null());

  auto fresh = MementoHistory::resumeCursor();
  int n = 0;
  while (!fresh.due("FakeMemento")) ++n;
  // A new cursor also sees c, so three records are done before the first due step.
  EXPECT_EQ(n, 3);
}

// A resumed run reads records by position; a record of another kind than
// the step records means the steps shifted, and the run must not go on.
TEST_F(HistoryTest, ReadingARecordOfAnotherKindThanTheStepRecordsIsRefused) {
  MementoHistory::init(vpc());
  MementoHistory::append(fake("spoke", "HsSpokeCreateMemento"), true);
  MementoHistory::append(fake("snat"), true);
  auto records = MementoHistory::resumeCursor();
  EXPECT_EQ(records.next("HsSpokeCreateMemento")["attributes"]["name"], "spoke");
  try {
    // Position 2, counted from 1, holds a FakeMemento where a HsSpokeCreateMemento is asked for,
    // so due refuses rather than skip it.
    records.due("HsSpokeCreateMemento");
    FAIL() << "a FakeMemento record was read as a spoke record";
  } catch (const HistoryKindMismatch& e) {
    EXPECT_NE(std::string(e.what()).find("FakeMemento record at position 2 where this run records a "
                                         "HsSpokeCreateMemento"),
              std::string::npos)
        << e.what();
    EXPECT_NE(std::string(e.what()).find("revert first"), std::string::npos) << e.what();
  }
  // Past the stored records every step is simply not done yet.
  EXPECT_TRUE(records.next("HsSpokeCreateMemento").is_null());
}

// A step is matched to its record by what it acts on as well as by its kind:
// a NAT gateway by its subnet and Elastic IP, which a re-created gateway
// keeps under a new id. Members a record lacks (an older version wrote it)
// are not compared; a step that names nothing compares the kind only.
TEST_F(HistoryTest, ResumeMatchesEachRecordByWhatItsStepActsOn) {
  const Json gatewayA{{"subnet_id", "subnet-a"}, {"eip", "203.0.113.1"}, {"nat_gw_id", "nat-a"}};
  const Json gatewayB{{"subnet_id", "subnet-b"}, {"eip", "203.0.113.2"}, {"nat_gw_id", "nat-b"}};
  struct Case {
    std::string name;
    Json recorded;  // the record's subject (absent: none)
    Json step;      // the step's subject
    bool done;      // true: the record is the step's; false: refused
  };
  const Case cases[] = {
      {"the same gateway", Json{{"subnet_id", "subnet-a"}, {"eip", "203.0.113.1"}}, gatewayA, true},
      {"re-created under a new id", Json{{"subnet_id", "subnet-a"}, {"eip", "203.0.113.1"}},
       Json{{"subnet_id", "subnet-a"}, {"eip", "203.0.113.1"}, {"nat_gw_id", "nat-a2"}}, true},
      {"another gateway", Json{{"subnet_id", "subnet-a"}, {"eip", "203.0.113.1"}}, gatewayB, false},
      {"another gateway of the same subnet", Json{{"subnet_id", "subnet-a"}, {"eip", "203.0.113.1"}},
       Json{{"subnet_id", "subnet-a"}, {"eip", "203.0.113.9"}, {"nat_gw_id", "nat-c"}}, false},
      {"an older record without address", Json{{"subnet_id", "subnet-a"}}, gatewayA, true},
      {"an older record without address, another subnet", Json{{"subnet_id", "subnet-a"}}, gatewayB, false},
      {"only the id known", Json{{"nat_gw_id", "nat-a"}}, gatewayA, true},
      {"only the id known, another gateway", Json{{"nat_gw_id", "nat-a"}}, gatewayB, false},
      {"a record that names nothing", Json(), gatewayB, true},
      {"a step that names nothing", Json{{"subnet_id", "subnet-a"}}, Json(), true},
      {"a null address is a value", Json{{"subnet_id", "subnet-a"}, {"eip", nullptr}}, gatewayA, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty folder and empty in-memory history.
    MementoHistory::resetForTests();
    std::filesystem::remove_all(vpc());
    MementoHistory::init(vpc());
    Json attributes{{"name", "move"}};
    // Without a recorded subject the attribute is left out, so subject() returns null.
    if (!c.recorded.is_null()) attributes["subject"] = c.recorded;
    MementoHistory::append(std::make_shared<FakeMemento>("FakeMemento", attributes), true);
    auto resume = MementoHistory::resumeCursor();
    if (c.done) {
      EXPECT_EQ(resume.next("FakeMemento", c.step)["attributes"]["name"], "move");
      // After the matching record the cursor is past the end, so the next step is due.
      EXPECT_TRUE(resume.due("FakeMemento", c.step));
      continue;
    }
    try {
      resume.due("FakeMemento", c.step);
      ADD_FAILURE() << "the record was taken for the step";
    } catch (const HistoryKindMismatch& e) {
      // Both subjects are shown through pyStr, with the record's position counted from 1.
      EXPECT_NE(std::string(e.what()).find("the undo history holds a FakeMemento record for " + pyStr(c.recorded) +
                                           " at position 1 where this run records one for " + pyStr(c.step)),
                std::string::npos)
          << e.what();
      EXPECT_NE(std::string(e.what()).find("revert first"), std::string::npos) << e.what();
    }
  }
}

// A record whose subject cannot be derived (its backup unreadable, its kind
// unknown) is not taken for the step: the run stops asking for a revert.
TEST_F(HistoryTest, ARecordWhoseSubjectCannotBeReadStopsTheResume) {
  MementoHistory::init(vpc());
  MementoHistory::append(std::make_shared<FakeMemento>("FakeMemento", Json{{"unreadable", true}}), true);
  MementoHistory::append(fake("x", "UnknownMemento"));
  auto resume = MementoHistory::resumeCursor();
  EXPECT_THROW(
      {
        try {
          // The subject throws here, and due turns that into a mismatch that quotes the reason, so
          // an unreadable record is never taken as done.
          resume.due("FakeMemento", Json{{"subnet_id", "subnet-a"}});
        } catch (const HistoryKindMismatch& e) {
          EXPECT_NE(std::string(e.what()).find("the FakeMemento record at position 1 cannot be read (no such backup); "
                                               "revert first"),
                    std::string::npos)
              << e.what();
          throw;
        }
      },
      HistoryKindMismatch);
  // UnknownMemento has no registered kind, so its subject cannot be derived either and the resume
  // stops.
  EXPECT_THROW(resume.due("UnknownMemento", Json{{"subnet_id", "subnet-a"}}), HistoryKindMismatch);
}

TEST_F(HistoryTest, CountCountsTheRecordsOfOneKind) {
  MementoHistory::init(vpc());
  EXPECT_EQ(MementoHistory::count("HsSpokeCreateMemento"), 0);
  MementoHistory::append(fake("s1", "HsSpokeCreateMemento"), true);
  MementoHistory::append(fake("x"));
  MementoHistory::append(fake("s2", "HsSpokeCreateMemento"));
  // Records of the kind are counted across units, whatever their marks.
  EXPECT_EQ(MementoHistory::count("HsSpokeCreateMemento"), 2);
}

TEST_F(HistoryTest, CarefulRestoreKeepsTheRecordOfAFailedRestore) {
  MementoHistory::init(vpc());
  MementoHistory::append(fake("a"), true);
  MementoHistory::append(std::make_shared<FakeMemento>("FakeMemento", Json{{"name", "b"}, {"fail", true}}));

  // The restore throws, so the record stays on disk for a later attempt.
  EXPECT_THROW(MementoHistory::restoreLast(), std::runtime_error);
  forgetProcessState();
  MementoHistory::init(vpc());
  ASSERT_EQ(MementoHistory::read_last()->toDict()["name"], "b") << "the failed record waits for the next attempt";

  // removeLast drops the record without restoring it.
  MementoHistory::removeLast();  // the operator fixed it by hand
  // restoreLast returns true when the record it restored opened its unit, here a.
  EXPECT_TRUE(MementoHistory::restoreLast()) << "record a opened its unit";
  EXPECT_EQ(FakeMemento::restored, (std::vector<std::string>{"a"}));
  forgetProcessState();
  MementoHistory::init(vpc());
  EXPECT_TRUE(MementoHistory::isEmpty());
}

TEST_F(HistoryTest, ReplacingTheNewestRecordKeepsItsMarkAndIsOnDisk) {
  MementoHistory::init(vpc());
  // With no record to replace, replaceLast throws.
  EXPECT_THROW(MementoHistory::replaceLast(fake("x")), std::runtime_error);
  MementoHistory::append(fake("a"));
  MementoHistory::append(fake("b"), true);
  // The kind and attributes come from the new memento, while b's begin mark stays with the
  // position.
  MementoHistory::replaceLast(fake("c", "HsSpokeCreateMemento"));

  forgetProcessState();
  MementoHistory::init(vpc());
  auto records = MementoHistory::get_memento();
  EXPECT_EQ(records.next()["attributes"]["name"], "a");
  EXPECT_EQ(records.next(),
            (Json{{"kind", "HsSpokeCreateMemento"}, {"attributes", {{"name", "c"}}}, {"MarkBegin", true}}));
  EXPECT_TRUE(records.next().is_null());
}

TEST_F(HistoryTest, RecordOfAnUnknownKindStaysWhenItCannotBeRebuilt) {
  MementoHistory::init(vpc());
  MementoHistory::append(fake("a", "NotRegisteredMemento"));
  EXPECT_THROW(MementoHistory::pop(), std::runtime_error);
  EXPECT_FALSE(MementoHistory::isEmpty());
  forgetProcessState();
  MementoHistory::init(vpc());
  EXPECT_FALSE(MementoHistory::isEmpty());
}

TEST_F(HistoryTest, DryRunKeepsRecordsInMemoryOnly) {
  // An earlier real run left one memento.
  MementoHistory::init(vpc());
  MementoHistory::append(fake("real"), true);
  // Saved to show later that the dry run left this file unchanged.
  const std::string before = readFile(vpc() + "/memento.json");
  const std::string other = dir.path() + "/backups/111/vpc-2";

  // In a dry run records are kept in memory per folder, and switching folders keeps each folder's
  // dry records.
  Globals::dry_run = true;
  MementoHistory::append(fake("dry"));
  MementoHistory::init(other);
  MementoHistory::append(fake("dry-other"), true);
  CommandHistory::init(other, "vpc-2", "v2");
  CommandHistory::log_discover_exitgate_cmd(Json::array({natRecord("nat-9", "subnet-9")}));
  CommandHistory::init(vpc(), "vpc-1", "v2");
  CommandHistory::log_discover_exitgate_cmd(Json::array({natRecord("nat-1", "subnet-1")}));

  // Switching back within the dry run finds what it recorded.
  MementoHistory::init(vpc());
  EXPECT_EQ(MementoHistory::read_last()->toDict()["name"], "dry");
  MementoHistory::pop();
  CommandHistory::init(other, "vpc-2", "v2");
  // The dry discovery made for vpc-2 is still seen after working on vpc-1.
  EXPECT_TRUE(CommandHistory::is_command_i_done(0));

  // Nothing reached the disk.
  EXPECT_EQ(readFile(vpc() + "/memento.json"), before);
  EXPECT_FALSE(pathExists(vpc() + "/history.json"));
  // Dry writes to a new folder do not even create it.
  EXPECT_FALSE(pathExists(other));

  // A later real run sees only the real record.
  forgetProcessState();
  Globals::dry_run = false;
  MementoHistory::init(vpc());
  auto resume = MementoHistory::resumeCursor();
  // The real record is done, and the next step is due, so neither dry record survived.
  EXPECT_FALSE(resume.due("FakeMemento"));
  EXPECT_TRUE(resume.due("FakeMemento"));
  CommandHistory::init(vpc(), "vpc-1", "v2");
  EXPECT_FALSE(CommandHistory::is_command_i_done(0));
}

// In one process: once the dry-run flag is cleared, neither the current
// state nor a new init shows a dry run's records, and the next real record
// is written without them.
TEST_F(HistoryTest, ARealRunInTheSameProcessNeverSeesOrWritesADryRunsRecords) {
  MementoHistory::init(vpc());
  MementoHistory::append(fake("real"), true);
  CommandHistory::init(vpc(), "vpc-1", "v2");

  Globals::dry_run = true;
  MementoHistory::append(fake("dry"));
  CommandHistory::log_discover_exitgate_cmd(Json::array({natRecord("nat-1", "subnet-1")}));
  // Clearing the flag drops the dry records from the current histories at once, without a new
  // init.
  Globals::dry_run = false;

  // The histories stay current: the dry records are gone from them at once.
  EXPECT_EQ(MementoHistory::read_last()->toDict()["name"], "real");
  EXPECT_FALSE(CommandHistory::is_command_i_done(0));
  MementoHistory::append(fake("real-2"));
  // The file holds the real records only: the dry record is not written with real-2.
  Json written = Json::parse(readFile(vpc() + "/memento.json"));
  ASSERT_EQ(written["mementos"].size(), 2u);
  EXPECT_EQ(written["mementos"][1]["attributes"]["name"], "real-2");

  // An init after the flag is cleared reads the disk, not the dry overlay.
  Globals::dry_run = true;
  CommandHistory::init(vpc(), "vpc-1", "v2");
  CommandHistory::log_discover_exitgate_cmd(Json::array({natRecord("nat-1", "subnet-1")}));
  Globals::dry_run = false;
  // This init runs after the flag is cleared, so it reads the disk, where no history.json exists.
  CommandHistory::init(vpc(), "vpc-1", "v2");
  EXPECT_FALSE(CommandHistory::is_command_i_done(0));
  EXPECT_FALSE(pathExists(vpc() + "/history.json"));
}

TEST_F(HistoryTest, FolderTextsOfAHistoryWrittenElsewhereAreRebasedOnLoad) {
  // A folder from another tree, stored in the file's folder member, as if the history was written
  // elsewhere and copied here.
  const std::string oldVpc = "/srv/run-a/out/backups/111/vpc-1";
  makeDirs(vpc());
  Json attributes = {{"backupdir", oldVpc},
                     {"snapshot", oldVpc + "/4_merge/rt/s1"},
                     {"sibling", "/srv/run-a/out/backups/111/vpc-12/x"},
                     {"outside", "/srv/run-a/out/tests/in.json"},
                     {"ids", {"nat-1", "/srv/run-a/out/backups"}},
                     {"count", 3}};
  Json file = {{"folder", oldVpc},
               {"mementos", Json::array({{{"kind", "FakeMemento"}, {"attributes", attributes}, {"MarkBegin", true}}})}};
  writeFileAtomic(vpc() + "/memento.json", file.dump());

  MementoHistory::init(vpc());
  Json got = MementoHistory::get_memento().next()["attributes"];
  const std::string newTree = dir.path() + "/backups";
  // The old and new folders share the tail backups/111/vpc-1, so texts at or below the old backups
  // folder move to the new one. A sibling VPC moves as well, and outside stays as it was.
  EXPECT_EQ(got["backupdir"], vpc());
  EXPECT_EQ(got["snapshot"], vpc() + "/4_merge/rt/s1");
  EXPECT_EQ(got["sibling"], newTree + "/111/vpc-12/x");
  EXPECT_EQ(got["outside"], attributes["outside"]);
  // Arrays are walked element by element, and the backups folder itself is rebased too.
  EXPECT_EQ(got["ids"], Json::array({"nat-1", newTree})) << "lists are walked; the tree root itself moves";
  // Values that are not strings are left alone.
  EXPECT_EQ(got["count"], 3);
  // Popping rebuilds the memento from the rebased attributes, not the stored ones.
  EXPECT_EQ(MementoHistory::pop()->toDict(), got) << "rebuilt mementos get the rebased texts";
}

TEST_F(HistoryTest, RebaseAnchorsAtTheSharedTailOfTheTwoFolders) {
  struct Case {
    const char* from;
    const char* to;
    const char* text;
    const char* expected;
  };
  // The anchor is the from folder cut back to the top of the tail it shares with the to folder. In
  // the sixth case the tail is b/1/v, so /a/out/b becomes /x/b, and /a/out/bee is left alone
  // because it is not below /a/out/b. When nothing is shared, only texts below the whole from
  // folder move.
  const Case cases[] = {
      {"/a/out/b/111/vpc-1", "/c/d/out/b/111/vpc-1", "/a/out/b/111/vpc-1/rt", "/c/d/out/b/111/vpc-1/rt"},
      {"/a/out/b/111/vpc-1", "/a/out/b/111/vpc-1", "/a/out/b/111/vpc-1/rt", "/a/out/b/111/vpc-1/rt"},
      {"out/b/111/vpc-1", "/abs/out/b/111/vpc-1", "out/b/111/vpc-1", "/abs/out/b/111/vpc-1"},
      {"/a/out//b/1/v", "/x//b/1/v", "/a/out//b/1/v/f", "/x//b/1/v/f"},  // base given with a trailing "/"
      {"/a/out/b/1/v", "/x/y/z", "/a/out/b/1/v/f", "/x/y/z/f"},          // nothing shared
      {"/a/out/b/1/v", "/x/b/1/v", "/a/out/bee", "/a/out/bee"},          // not below the anchor
  };
  for (const auto& c : cases)
    EXPECT_EQ(rebaseFolderTexts(Json(c.text), c.from, c.to), Json(c.expected)) << c.from << " -> " << c.to;
}

// ------------------------------------------------------------ saved state

TEST_F(HistoryTest, SavedStateComesBackAsItsOwnKindAndChangesNothing) {
  Json redundant = Json::array({natRecord("nat-2", "subnet-2"), natRecord("nat-3", "subnet-3")});
  MementoHistory::init(vpc());
  // save returns a memento holding the list, which is stored like any other record.
  MementoHistory::append(SaveStateCmd(redundant).save());
  forgetProcessState();
  MementoHistory::init(vpc());
  auto saved = std::dynamic_pointer_cast<SaveStateMemento>(MementoHistory::read_last());
  ASSERT_NE(saved, nullptr);
  const std::string file = readFile(vpc() + "/memento.json");
  // Restoring saved state changes neither the file nor the records; it only hands the state back
  // through restoreState.
  saved->restore();
  EXPECT_EQ(saved->restoreState(), redundant);
  EXPECT_EQ(readFile(vpc() + "/memento.json"), file);
  EXPECT_FALSE(MementoHistory::isEmpty());
}

// ------------------------------------------------------------ across processes

// Runs `body` in a child process and returns its wait status.
template <class F>
int inChild(F body) {
  // Exit code 3 on any exception makes a failure visible in the status. _exit skips the child's
  // test teardown and atexit handlers.
  pid_t pid = ::fork();
  if (pid == 0) {
    try {
      body();
    } catch (...) {
      ::_exit(3);
    }
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

TEST_F(HistoryTest, ANewProcessRebuildsEveryRegisteredKind) {
  Json saved = Json::array({natRecord("nat-2", "subnet-2")});
  // The mementos are built before the fork, so the parent can compare the records the child wrote
  // against them.
  std::vector<MementoPtr> written = {fake("f"), fake("s", "HsSpokeCreateMemento"), SaveStateCmd(saved).save()};
  int status = inChild([&] {
    CommandHistory::init(vpc(), "vpc-1", "v2");
    CommandHistory::log_discover_exitgate_cmd(Json::array({natRecord("nat-1", "subnet-1")}));
    MementoHistory::init(vpc());
    // Only the first record opens a unit.
    for (size_t i = 0; i < written.size(); ++i) MementoHistory::append(written[i], i == 0);
  });
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  CommandHistory::init(vpc(), "vpc-1", "v2");
  EXPECT_EQ(names(CommandHistory::get_discovered_exitgates(), "nat_gw_id"), (std::vector<std::string>{"nat-1"}));
  MementoHistory::init(vpc());
  std::vector<std::string> kinds;
  // Pop returns the newest record first, so the written list is walked backwards.
  for (auto it = written.rbegin(); it != written.rend(); ++it) {
    MementoPtr m = MementoHistory::pop();
    EXPECT_EQ(m->kind(), (*it)->kind());
    EXPECT_EQ(m->toDict(), (*it)->toDict());
    kinds.push_back(m->kind());
  }
  std::sort(kinds.begin(), kinds.end());
  // Equality shows that these three records covered every kind SetUp registered, including the
  // saved-state kind.
  EXPECT_EQ(kinds, registeredMementoKinds()) << "every registered kind took part";
  EXPECT_TRUE(MementoHistory::isEmpty());
}

TEST_F(HistoryTest, ACrashWhileWritingLeavesThePreviousFileIntact) {
  MementoHistory::init(vpc());
  MementoHistory::append(fake("kept"), true);
  CommandHistory::init(vpc(), "vpc-1", "v2");
  CommandHistory::log_discover_exitgate_cmd(Json::array({natRecord("nat-1", "subnet-1")}));
  const std::string mementos = readFile(vpc() + "/memento.json");
  const std::string history = readFile(vpc() + "/history.json");

  // The child dies with SIGXFSZ part-way through each write.
  const std::string big(1 << 16, 'x');
  for (int which = 0; which < 2; ++which) {
    int status = inChild([&] {
      ::signal(SIGXFSZ, SIG_DFL);
      // The 4096-byte file size limit with SIGXFSZ at its default kills the child part-way through
      // writing the 65536-byte record.
      rlimit limit{4096, 4096};
      ::setrlimit(RLIMIT_FSIZE, &limit);
      if (which == 0) {
        MementoHistory::append(std::make_shared<FakeMemento>("FakeMemento", Json{{"name", big}}));
      } else {
        Json r = natRecord("nat-1", "subnet-1");
        r["az"] = big;
        CommandHistory::log_discover_exitgate_cmd(Json::array({r}));
      }
    });
    // The child must die by the signal; a normal exit would mean the write never passed the limit.
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
    EXPECT_EQ(WTERMSIG(status), SIGXFSZ);
  }

  // Both files keep their earlier bytes, because the killed writes never replaced them.
  EXPECT_EQ(readFile(vpc() + "/memento.json"), mementos);
  EXPECT_EQ(readFile(vpc() + "/history.json"), history);
  forgetProcessState();
  MementoHistory::init(vpc());
  EXPECT_EQ(MementoHistory::pop()->toDict()["name"], "kept");
  CommandHistory::init(vpc(), "vpc-1", "v2");
  // Read from disk after a reset, the discovery still has its original az.
  EXPECT_EQ(CommandHistory::get_discovered_exitgates()[0]["az"], "us-east-1a");
}

}  // namespace
}  // namespace trelmark
