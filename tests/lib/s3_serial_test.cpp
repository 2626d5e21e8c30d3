// The serial of a VPC folder's S3 copy against the AWS test peer: two
// folders ("machines") of one VPC mirror to one prefix; an upload never
// replaces a copy that the other raised, and a download brings a folder that
// is behind the copy up to it only when the folder holds nothing unsent.
#include "lib/s3_serial.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>
#include <vector>

#include "aws/error.h"
#include "lib/s3.h"
#include "package/files.h"
#include "support/moto.h"
#include "support/test_support.h"

namespace trelmark {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using testing::MotoServer;
using testing::TempDir;

const std::string kBucket = "mirror";
const std::string R = "backups/111/vpc-1";

class S3SerialTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::resetProcessState();
    resetS3DownloadsForTests();
    moto().reset();
    s3 = testing::motoClient("s3");
    s3->call("CreateBucket", Json{{"Bucket", kBucket}});
  }
  static MotoServer& moto() { return MotoServer::instance(); }

  // A machine: its base folder, downloaded and uploaded as a run does.
  struct Machine {
    TempDir base;
    std::string folder() const { return base.path() + "/" + R; }
    void write(const std::string& name, const std::string& content) const {
      makeDirs(fs::path(folder() + "/" + name).parent_path().string());
      writeFileAtomic(folder() + "/" + name, content);
    }
    std::string read(const std::string& name) const { return readFile(folder() + "/" + name); }
    bool has(const std::string& name) const { return pathExists(folder() + "/" + name); }
    s3::FolderCopyState state() const { return s3::FolderCopyState::read(folder()); }
  };
  // Each machine's run is a process of its own: what one downloaded says
  // nothing of the other.
  void download(const Machine& m) {
    resetS3DownloadsForTests();
    s3::downloadAllFiles(s3, kBucket, R, m.base.path());
  }
  void upload(const Machine& m) { s3::uploadAllFiles(s3, m.base.path(), R, kBucket); }
  void run(const Machine& m, const std::function<void()>& steps = [] {}) {
    download(m);
    steps();
    upload(m);
  }
  std::string object(const std::string& name) {
    TempDir t;
    s3->getObjectToFile(kBucket, R + "/" + name, t.file("o"));
    return readFile(t.file("o"));
  }
  long long serial() { return s3::CopySerial::parse(object(s3::kSerialObject))->serial; }

  aws::AwsClientPtr s3;
};

// Each upload that sends anything raises the serial by one, with the serial
// written before the files; one that sends nothing leaves it. The folder
// records the serial it matched with the records it held.
TEST_F(S3SerialTest, EachUploadThatSendsRaisesTheSerialFirst) {
  Machine one;
  run(one, [&] { one.write("history.json", "h1"); });
  EXPECT_EQ(serial(), 1);
  const size_t puts = moto().requests("PutObject").size();
  run(one);
  EXPECT_EQ(moto().requests("PutObject").size(), puts) << "nothing changed: nothing sent";
  EXPECT_EQ(serial(), 1);
  run(one, [&] { one.write("memento.json", "m1"); });
  EXPECT_EQ(serial(), 2);
  const Json sent = moto().requests("PutObject");
  EXPECT_TRUE(sent[puts]["path"].get<std::string>().ends_with(s3::kSerialObject)) << sent.dump();
  EXPECT_TRUE(sent[puts]["headers"].contains("if-match")) << sent[puts].dump();
  EXPECT_TRUE(sent[puts + 1]["path"].get<std::string>().ends_with("memento.json")) << sent.dump();
  const auto state = one.state();
  ASSERT_TRUE(state.copy && state.matched);
  EXPECT_EQ(state.copy->serial, 2);
  EXPECT_FALSE(state.sending);
  EXPECT_EQ(state.matched->size(), 2u);
}

// Where a folder stands against the copy decides the download: machine one
// uploads serial 1, machine two takes it up and raises it to 2, then machine
// one downloads again in each of these states.
TEST_F(S3SerialTest, AFolderBehindTheCopyIsBroughtUpToItOnlyWithNothingUnsent) {
  struct Case {
    const char* name;
    std::function<void(const Machine& one)> before;  // machine one's folder before its download
    bool refreshed;                                  // else refused
  };
  const Case cases[] = {
      {"nothing unsent", [](const Machine&) {}, true},
      {"a record changed since", [](const Machine& one) { one.write("memento.json", "m-local"); }, false},
      {"a record added since", [](const Machine& one) { one.write("rt/new.txt", "t"); }, false},
      {"only its log grew", [](const Machine& one) { one.write("trelmark.log", "more lines\n"); }, true},
      {"a refresh was cut short",
       [](const Machine& one) {
         one.write("memento.json", "half");
         auto state = one.state();
         state.refreshing = true;
         state.write(one.folder());
       },
       true},
      {"no record of the copy, records the copy holds",
       [](const Machine& one) {
         fs::remove(one.folder() + "/" + s3::kFolderCopyState);
         fs::remove(one.folder() + "/gone.txt");
         one.write("memento.json", "m2");
       },
       true},
      {"no record of the copy, a record the copy lacks",
       [](const Machine& one) {
         fs::remove(one.folder() + "/" + s3::kFolderCopyState);
         one.write("extra.txt", "x");
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    moto().reset();
    s3->call("CreateBucket", Json{{"Bucket", kBucket}});
    Machine one, two;
    run(one, [&] {
      one.write("memento.json", "m1");
      one.write("gone.txt", "dropped by machine two");
      makeDirs(one.folder() + "/empty");
    });
    run(two, [&] {
      two.write("memento.json", "m2");
      fs::remove(two.folder() + "/gone.txt");
      two.write("rt/rtb-1.txt", "r");
    });
    ASSERT_EQ(serial(), 2);
    c.before(one);
    if (!c.refreshed) {
      const std::string memento = one.read("memento.json");
      EXPECT_THROW(download(one), s3::S3CopyConflict);
      EXPECT_EQ(one.read("memento.json"), memento);
      EXPECT_FALSE(one.has("rt/rtb-1.txt"));
      continue;
    }
    LogCapture log("trelmark.lib.s3");
    download(one);
    EXPECT_TRUE(log.contains("S3 copy s3://" + kBucket + "/" + R + " serial 2): brought up to the copy"))
        << log.joined();
    EXPECT_EQ(one.read("memento.json"), "m2");
    EXPECT_EQ(one.read("rt/rtb-1.txt"), "r");
    EXPECT_FALSE(one.has("gone.txt"));
    EXPECT_TRUE(isDirectory(one.folder() + "/empty"));
    const auto state = one.state();
    ASSERT_TRUE(state.copy);
    EXPECT_EQ(state.copy->serial, 2);
    EXPECT_FALSE(state.refreshing);
    // Now equal to the copy: its next change goes up as serial 3.
    run(one, [&] { one.write("memento.json", "m3"); });
    EXPECT_EQ(serial(), 3);
    EXPECT_EQ(object("memento.json"), "m3");
  }
}

// A folder equal to the copy or ahead of it keeps its files.
TEST_F(S3SerialTest, AFolderThatKnowsTheCopysSerialKeepsItsFiles) {
  Machine one;
  run(one, [&] { one.write("memento.json", "m1"); });
  // A record changed in this folder since (a run that could not upload).
  one.write("memento.json", "m-local");
  download(one);
  EXPECT_EQ(one.read("memento.json"), "m-local");
  // Ahead: its serial write was made in its record, and never reached S3.
  auto state = one.state();
  state.sending = s3::CopySerial::after(5);
  state.write(one.folder());
  download(one);
  upload(one);
  EXPECT_EQ(serial(), 7) << "one above every serial the folder knows";
  EXPECT_EQ(object("memento.json"), "m-local");
}

// The serial is never removed, so a folder that knew one and finds none
// cannot tell how far behind the copy it is: its download and its upload
// stop before any change, naming the serial it knew and what to do. A
// folder that never knew one (or forgot it on purpose) pushes its files.
TEST_F(S3SerialTest, AFolderThatKnewASerialStopsWhenTheCopyHasNone) {
  // The upload of a later run (its first: it lists the copy); within one run
  // the serial's conditional write is what meets a changed copy.
  const std::function<void(const Machine&)> sides[] = {
      [&](const Machine& m) { download(m); },
      [&](const Machine& m) {
        resetS3DownloadsForTests();
        upload(m);
      },
  };
  for (const auto& side : sides) {
    moto().reset();
    s3->call("CreateBucket", Json{{"Bucket", kBucket}});
    Machine one;
    run(one, [&] { one.write("memento.json", "m1"); });
    run(one, [&] { one.write("memento.json", "m2"); });
    s3->call("DeleteObject", {{"Bucket", kBucket}, {"Key", R + "/" + s3::kSerialObject}});
    one.write("memento.json", "m-after");
    const std::string record = readFile(one.folder() + "/" + s3::kFolderCopyState);
    const size_t puts = moto().requests("PutObject").size();
    try {
      side(one);
      ADD_FAILURE() << "went on without the serial it knew";
    } catch (const s3::S3CopyConflict& e) {
      EXPECT_EQ(std::string(e.what()), one.folder() + " knew serial 2 of its S3 copy s3://" + kBucket + "/" + R +
                                           ", which has no serial now: nothing was changed - download into a fresh " +
                                           "folder to go on from the copy, or remove " + one.folder() + "/" +
                                           s3::kFolderCopyState + " to push this folder to it on purpose");
    }
    EXPECT_EQ(moto().requests("PutObject").size(), puts);
    EXPECT_EQ(readFile(one.folder() + "/" + s3::kFolderCopyState), record);
    EXPECT_EQ(object("memento.json"), "m2");
    fs::remove(one.folder() + "/" + s3::kFolderCopyState);
    run(one);
    EXPECT_EQ(object("memento.json"), "m-after");
    EXPECT_EQ(serial(), 1);
  }
}

// A serial object the tool did not write, or cannot raise, stops the
// download and the upload naming it, before any change; at most the limit of
// it is asked for.
TEST_F(S3SerialTest, AHostileSerialIsRefusedNamingIt) {
  struct Case {
    const char* name;
    std::string body;
    std::string problem;
  };
  const Case cases[] = {
      {"larger than the limit", std::string(1 << 20, ' ') + "{}", "is larger than 16384 bytes: not read"},
      {"nested 5,000 deep", std::string(5000, '[') + std::string(5000, ']'),
       "is nested deeper than 512 levels: not read"},
      {"the largest serial", R"({"serial": 9223372036854775807, "writer": "w"})",
       "holds no serial (it has a serial out of range (0 to 9223372036854775805)); nothing was changed"},
      {"the last serial written, which cannot be raised", R"({"serial": 9223372036854775806, "writer": "w"})",
       "holds no serial (it has a serial out of range (0 to 9223372036854775805)); nothing was changed"},
      {"past the largest serial", R"({"serial": 18446744073709551615, "writer": "w"})",
       "holds no serial (it has a serial out of range (0 to 9223372036854775805)); nothing was changed"},
      {"a writer of another type", R"({"serial": 3, "writer": 3})",
       "holds no serial (it has no text writer); nothing was changed"},
      {"no JSON", "serial 3", "holds no serial (it is no JSON); nothing was changed"},
  };
  // The upload of a later run (its first: it lists the copy); within one run
  // the serial's conditional write is what meets a changed copy.
  const std::function<void(const Machine&)> sides[] = {
      [&](const Machine& m) { download(m); },
      [&](const Machine& m) {
        resetS3DownloadsForTests();
        upload(m);
      },
  };
  for (const auto& c : cases) {
    for (const auto& side : sides) {
      SCOPED_TRACE(c.name);
      moto().reset();
      s3->call("CreateBucket", Json{{"Bucket", kBucket}});
      Machine one;
      run(one, [&] { one.write("memento.json", "m1"); });
      s3->call("PutObject", {{"Bucket", kBucket}, {"Key", R + "/" + s3::kSerialObject}, {"Body", c.body}});
      one.write("memento.json", "m2");
      const std::string record = readFile(one.folder() + "/" + s3::kFolderCopyState);
      try {
        side(one);
        ADD_FAILURE() << "went on";
      } catch (const s3::S3CopyConflict& e) {
        ADD_FAILURE() << e.what();
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "the S3 object s3://" + kBucket + "/" + R + "/" + s3::kSerialObject + " " +
                                             c.problem);
      }
      EXPECT_EQ(readFile(one.folder() + "/" + s3::kFolderCopyState), record);
      EXPECT_EQ(object("memento.json"), "m1");
      for (const auto& request : moto().requests("GetObject")) {
        if (!request["path"].get<std::string>().ends_with(s3::kSerialObject)) continue;
        EXPECT_EQ(request["headers"].value("range", ""), "bytes=0-16384") << request.dump();
      }
    }
  }
}

// The folder's record of its copy is read with limits too: a member of the
// wrong type, or a serial that cannot be raised, is refused naming the file.
TEST_F(S3SerialTest, AFolderRecordOfTheWrongShapeIsRefusedNamingTheFile) {
  struct Case {
    const char* name;
    std::string text;
    std::string problem;
  };
  const Case cases[] = {
      {"refreshing", R"({"copy": null, "refreshing": "yes"})", "its member \"refreshing\" is not true or false"},
      {"copy", R"({"copy": 4})", "its member \"copy\" is no serial record"},
      {"sending", R"({"sending": {"serial": 9223372036854775807, "writer": "w"}})",
       "its member \"sending\" has a serial out of range (0 to 9223372036854775805)"},
      {"matched", R"({"matched": {"a": 1}})", "its member \"matched\" holds an MD5 that is no text"},
      {"nesting", std::string(10000, '[') + std::string(10000, ']'), "it is nested deeper than 512 levels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Machine one;
    one.write(s3::kFolderCopyState, c.text);
    try {
      one.state();
      ADD_FAILURE() << "read";
    } catch (const std::runtime_error& e) {
      EXPECT_TRUE(std::string(e.what()).starts_with("cannot read the folder's S3 copy record " + one.folder() + "/" +
                                                    s3::kFolderCopyState + ": " + c.problem))
          << e.what();
    }
  }
  // The largest serial read is one that can be raised, to the last one.
  Machine one;
  one.write(s3::kFolderCopyState, R"({"copy": {"serial": 9223372036854775805, "writer": "w"}})");
  EXPECT_EQ(one.state().serial(), 9223372036854775805LL);
  EXPECT_EQ(s3::CopySerial::after(one.state().serial()).serial, 9223372036854775806LL);
  EXPECT_THROW(s3::CopySerial::after(9223372036854775806LL), std::runtime_error);
}

// A clear-out leaves the serial one higher, marked cleared, and the copy
// empty. The folder that cleared it pushes its records again; an older
// folder that holds records stops before any change (brought up to an empty
// copy it would lose them); a fresh folder starts from the empty copy.
TEST_F(S3SerialTest, AClearedCopyKeepsItsSerialAndTheRecordsOfOlderFolders) {
  Machine one, two, fresh;
  run(one, [&] { one.write("memento.json", "m1"); });
  run(two, [&] { two.write("memento.json", "m2"); });
  ASSERT_EQ(serial(), 2);
  s3::clearCopy(s3, kBucket, two.folder(), R, "", "the download");
  const auto cleared = s3::CopySerial::parse(object(s3::kSerialObject));
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared->serial, 3);
  EXPECT_TRUE(cleared->cleared);
  EXPECT_EQ(testing::motoClient("s3")->paginate("ListObjectsV2", {{"Bucket", kBucket}}, "Contents").size(), 1u);

  try {
    download(one);
    ADD_FAILURE() << "an older folder was brought up to a cleared copy";
  } catch (const s3::S3CopyConflict& e) {
    EXPECT_EQ(std::string(e.what()), "the S3 copy s3://" + kBucket + "/" + R +
                                         " was cleared (serial 3) since this folder (serial 1) last saw it: nothing "
                                         "was changed - download into a fresh folder to go on from the copy, or rerun "
                                         "with --clear_s3 from " +
                                         one.folder() + " to push its records on purpose");
  }
  EXPECT_EQ(one.read("memento.json"), "m1");

  download(fresh);
  EXPECT_FALSE(fresh.has("memento.json"));
  EXPECT_EQ(fresh.state().copy, cleared);

  run(two);
  EXPECT_EQ(serial(), 4);
  EXPECT_EQ(object("memento.json"), "m2");
}

// A clear-out never deletes records that exist nowhere else. Machine one
// uploads serial 1, machine two takes it up and raises it to 2; the
// clear-out then runs from a folder in each of these states. One that lacks
// a record of the copy is refused before any change, naming the download.
TEST_F(S3SerialTest, AClearOutFromAFolderThatLacksTheCopysRecordsIsRefused) {
  struct Case {
    const char* name;
    // The folder the clear-out runs from, given machines one and two.
    std::function<const Machine&(const Machine& one, const Machine& two, const Machine& other)> from;
    int lacking;  // 0: the clear-out goes on
  };
  const Case cases[] = {
      {"the folder that raised the copy",
       [](const Machine&, const Machine& two, const Machine&) -> const Machine& { return two; }, 0},
      {"the folder that raised the copy, ahead of it since (a record changed, a backup dropped)",
       [](const Machine&, const Machine& two, const Machine&) -> const Machine& {
         two.write("memento.json", "m3");
         fs::remove(two.folder() + "/nat/nat-1.txt");
         return two;
       },
       0},
      {"an empty folder", [](const Machine&, const Machine&, const Machine& other) -> const Machine& { return other; },
       3},
      {"a folder behind the copy",
       [](const Machine& one, const Machine&, const Machine&) -> const Machine& { return one; }, 1},
      {"a folder behind the copy that holds its records otherwise",
       [](const Machine& one, const Machine&, const Machine&) -> const Machine& {
         one.write("memento.json", "m-older");
         return one;
       },
       1},
      {"an empty folder, after a clear-out cut off at its second request",
       [&](const Machine&, const Machine& two, const Machine& other) -> const Machine& {
         moto().injectReply("DeleteObjects", 403,
                            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>AccessDenied</Code>"
                            "<Message>Access Denied</Message></Error>",
                            1, 1);
         EXPECT_THROW(s3::clearCopy(s3, kBucket, two.folder(), R, "", "the download"), aws::AwsError);
         return other;
       },
       0},
      {"its log alone is missing",
       [](const Machine&, const Machine& two, const Machine& other) -> const Machine& {
         for (const char* name : {"history.json", "memento.json", "nat/nat-1.txt"}) other.write(name, two.read(name));
         return other;
       },
       0},
      {"a folder without its record of the copy, behind it",
       [](const Machine& one, const Machine&, const Machine&) -> const Machine& {
         fs::remove(one.folder() + "/" + s3::kFolderCopyState);
         return one;
       },
       1},
      {"an empty folder, the copy's serial removed by hand",
       [&](const Machine&, const Machine&, const Machine& other) -> const Machine& {
         s3->call("DeleteObject", Json{{"Bucket", kBucket}, {"Key", R + "/" + s3::kSerialObject}});
         return other;
       },
       3},
      {"a folder that holds every key, the copy's serial removed by hand",
       [&](const Machine& one, const Machine&, const Machine&) -> const Machine& {
         s3->call("DeleteObject", Json{{"Bucket", kBucket}, {"Key", R + "/" + s3::kSerialObject}});
         one.write("memento.json", "its own");
         return one;
       },
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    moto().reset();
    s3->call("CreateBucket", Json{{"Bucket", kBucket}});
    Machine one, two, other;
    run(one, [&] {
      one.write("history.json", "h1");
      one.write("nat/nat-1.txt", "n1");
      one.write("trelmark.log", "one\n");
    });
    run(two, [&] { two.write("memento.json", "m2"); });
    const Machine& from = c.from(one, two, other);
    const Json before = s3->paginate("ListObjectsV2", {{"Bucket", kBucket}}, "Contents");
    const bool knew = pathExists(from.folder() + "/" + s3::kFolderCopyState);
    if (c.lacking == 0) {
      s3::clearCopy(s3, kBucket, from.folder(), R, "", "the download");
      EXPECT_EQ(s3->paginate("ListObjectsV2", {{"Bucket", kBucket}}, "Contents").size(), 1u);
      continue;
    }
    try {
      s3::clearCopy(s3, kBucket, from.folder(), R, "", "the download");
      ADD_FAILURE() << "cleared";
    } catch (const s3::S3CopyHoldsRecords& e) {
      EXPECT_NE(std::string(e.what()).find(" holds " + std::to_string(c.lacking) + (c.lacking == 1 ? " record" : " records") +
                                           " that " + from.folder() + " lacks ("),
                std::string::npos)
          << e.what();
      EXPECT_NE(std::string(e.what()).find("nothing was changed - fetch them first with the download, then rerun"),
                std::string::npos)
          << e.what();
    }
    EXPECT_EQ(s3->paginate("ListObjectsV2", {{"Bucket", kBucket}}, "Contents"), before);
    EXPECT_EQ(pathExists(from.folder() + "/" + s3::kFolderCopyState), knew);
  }
}

// A clear-out raises the serial first (marked cleared), then removes the
// records (every history.json, then every memento.json, then every
// pending_step.json, step folders' too, each kind in a DeleteObjects request
// of its own) before the backups they name. Cut off at any of its requests,
// or inside one (a key of it refused), the copy holds no record that names a
// missing backup; a fresh folder fetches nothing of what the cut left (a
// cleared copy holds no records), and its upload removes it; a rerun of the
// clear-out finishes it.
TEST_F(S3SerialTest, AClearOutRemovesTheRecordsFirstAndACutOneLeavesNothingToGoOnFrom) {
  const std::vector<std::string> records = {"1_pre_merge/history.json", "history.json", "1_pre_merge/memento.json",
                                            "memento.json", "pending_step.json"};
  const std::vector<std::string> backups = {"1_pre_merge/rt/rtb-2.json", "nat/nat-1.json", "rt/nat-1/rtb-1.json"};
  const std::string accessDenied =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>AccessDenied</Code><Message>Access Denied</Message>"
      "</Error>";
  // The copy's objects but the serial, below the folder.
  auto copy = [&] {
    std::set<std::string> keys;
    for (const auto& o : s3->paginate("ListObjectsV2", {{"Bucket", kBucket}}, "Contents")) {
      const std::string key = o["Key"].get<std::string>().substr(R.size() + 1);
      if (key != s3::kSerialObject) keys.insert(key);
    }
    return keys;
  };
  // The requests, each with its keys, in order.
  const std::vector<std::vector<std::string>> batches = {{"1_pre_merge/history.json", "history.json"},
                                                         {"1_pre_merge/memento.json", "memento.json"},
                                                         {"pending_step.json"},
                                                         backups};
  const size_t deletions = batches.size();
  // k: the request the clear-out is cut off at (none: it goes through);
  // inside: the cut refuses one key of it, and its other keys go.
  for (size_t k = 1; k <= deletions + 1; ++k) {
    for (const bool inside : {false, true}) {
      if (inside && k > deletions) continue;
      for (const bool rerunClear : {false, true}) {
        SCOPED_TRACE("cut at request " + std::to_string(k) + (inside ? ", inside it" : "") +
                     (rerunClear ? ", then cleared again" : ", then a fresh folder"));
        moto().reset();
        s3->call("CreateBucket", Json{{"Bucket", kBucket}});
        Machine one, clearer, fresh;
        run(one, [&] {
          for (const auto& name : records) one.write(name, "record " + name);
          for (const auto& name : backups) one.write(name, "backup " + name);
        });
        // Another machine clears the copy, once it holds its records.
        download(clearer);
        const size_t mark = moto().requests().size();
        if (k <= deletions && inside) {
          moto().denyS3Deletes(R + "/" + batches[k - 1].front());
        } else if (k <= deletions) {
          moto().injectReply("DeleteObjects", 403, accessDenied, 1, static_cast<int>(k) - 1);
        }
        if (k <= deletions) {
          EXPECT_THROW(s3::clearCopy(s3, kBucket, clearer.folder(), R, "", "the download"), aws::AwsError);
        } else {
          s3::clearCopy(s3, kBucket, clearer.folder(), R, "", "the download");
        }

        moto().denyS3Deletes("");
        std::vector<std::vector<std::string>> order;
        const Json requests = moto().requests();
        for (size_t i = mark; i < requests.size(); ++i) {
          const std::string operation = requests[i].value("operation", "");
          if (operation == "PutObject")
            order.push_back({requests[i].value("path", "").substr(("/" + kBucket + "/" + R + "/").size())});
          if (operation != "DeleteObjects") continue;
          order.emplace_back();
          for (const auto& key : requests[i].value("keys", Json::array()))
            order.back().push_back(key.get<std::string>().substr(R.size() + 1));
        }
        std::vector<std::vector<std::string>> expected{{s3::kSerialObject}};
        expected.insert(expected.end(), batches.begin(),
                        batches.begin() + static_cast<std::ptrdiff_t>(std::min(k, deletions)));
        EXPECT_EQ(order, expected);
        EXPECT_EQ(moto().requests("DeleteObject").size(), 0u);
        const auto left = copy();
        for (const auto& name : records) {
          if (!left.count(name)) continue;
          for (const auto& backup : backups) EXPECT_EQ(left.count(backup), 1u) << name << " names " << backup;
        }

        if (rerunClear) {
          s3::clearCopy(s3, kBucket, clearer.folder(), R, "", "the download");
          EXPECT_TRUE(copy().empty());
          continue;
        }
        download(fresh);
        std::set<std::string> fetched;
        for (const auto& entry : fs::recursive_directory_iterator(fresh.folder()))
          if (entry.path().filename() != s3::kFolderCopyState) fetched.insert(entry.path().string());
        EXPECT_TRUE(fetched.empty()) << "nothing of the cut clear-out is fetched: "
                                     << ::testing::PrintToString(fetched);
        fresh.write("history.json", "a fresh run's record");
        upload(fresh);
        EXPECT_EQ(copy(), std::set<std::string>{"history.json"});
        EXPECT_EQ(object("history.json"), "a fresh run's record");
      }
    }
  }
}

// The conditional write of the serial is decided by the peer, as S3 decides
// it: of two writers raising the same serial at once, exactly one gets
// through; the other's write is refused (412 PreconditionFailed), it gets
// S3CopyConflict and its folder's record is put back. A write on an ETag
// whose object is gone is refused with 404 NoSuchKey, as S3 refuses it.
TEST_F(S3SerialTest, OfTwoWritersRaisingOneSerialExactlyOneWins) {
  Machine one, two;
  run(one, [&] { one.write("memento.json", "m1"); });
  download(two);
  const std::string key = R + "/" + s3::kSerialObject;
  std::optional<S3ObjectEntry> entry;
  for (auto& e : s3::listAllFiles(s3, kBucket, key)) entry = e;
  ASSERT_TRUE(entry);
  const s3::FolderCopyState before[] = {one.state(), two.state()};
  s3::FolderCopyState states[] = {before[0], before[1]};
  const Machine* machines[] = {&one, &two};
  const auto base = s3::listedSerial(s3, kBucket, &*entry, states[0]);
  ASSERT_TRUE(base);
  std::atomic<int> ready{0};
  std::string outcome[2];
  std::vector<std::thread> writers;
  for (int i = 0; i < 2; ++i)
    writers.emplace_back([&, i] {
      auto client = testing::motoClient("s3");
      ++ready;
      while (ready < 2) std::this_thread::yield();
      try {
        s3::raiseSerial(client, kBucket, key, base, states[i], machines[i]->folder());
        outcome[i] = "won";
      } catch (const s3::S3CopyConflict&) {
        outcome[i] = "refused";
      }
    });
  for (auto& w : writers) w.join();
  ASSERT_TRUE((outcome[0] == "won") != (outcome[1] == "won")) << outcome[0] << " " << outcome[1];
  const int loser = outcome[0] == "won" ? 1 : 0;
  EXPECT_EQ(outcome[loser], "refused");
  EXPECT_EQ(machines[loser]->state().copy, before[loser].copy) << "the loser's record is put back";
  EXPECT_FALSE(machines[loser]->state().sending);
  EXPECT_EQ(serial(), 2);
  EXPECT_EQ(s3::CopySerial::parse(object(s3::kSerialObject)), states[1 - loser].copy);

  // The peer's answers to the conditions themselves.
  struct Case {
    const char* name;
    Json condition;
    std::string key;
    std::string code;
    long status;
  };
  const Case cases[] = {
      {"a stale ETag", {{"IfMatch", base->etag}}, key, "PreconditionFailed", 412},
      {"an object there already", {{"IfNoneMatch", "*"}}, key, "PreconditionFailed", 412},
      {"no object to match", {{"IfMatch", base->etag}}, R + "/none.json", "NoSuchKey", 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json put{{"Bucket", kBucket}, {"Key", c.key}, {"Body", "x"}};
    put.update(c.condition);
    try {
      s3->call("PutObject", put);
      ADD_FAILURE() << "written";
    } catch (const aws::AwsError& e) {
      EXPECT_EQ(e.code(), c.code);
      EXPECT_EQ(e.httpStatus(), c.status);
    }
  }
  EXPECT_EQ(serial(), 2);
}

// An upload whose folder no longer knows the copy's serial (another machine
// raised it since this one's download) sends nothing, and nothing more in
// this process; the copy keeps the other machine's files.
TEST_F(S3SerialTest, AnUploadNeverReplacesACopyAnotherRunRaised) {
  Machine one, two;
  run(one, [&] { one.write("memento.json", "m1"); });
  download(one);
  run(two, [&] { two.write("memento.json", "m2"); });
  one.write("memento.json", "m-one");
  EXPECT_THROW(upload(one), s3::S3CopyConflict);
  EXPECT_EQ(object("memento.json"), "m2");
  EXPECT_EQ(serial(), 2);
  EXPECT_EQ(one.state().copy->serial, 1) << "the folder's record is put back";
  EXPECT_FALSE(one.state().sending);
  LogCapture log("trelmark.lib.s3");
  upload(one);
  EXPECT_TRUE(log.contains("has moved on under another run - nothing uploaded")) << log.joined();
  EXPECT_EQ(object("memento.json"), "m2");

  // The same race decided by the conditional write itself: the listing still
  // showed the serial the folder knows.
  Machine three;
  run(three, [&] { three.write("memento.json", "m3"); });
  const std::string known = object(s3::kSerialObject);
  three.write("memento.json", "m-three");
  moto().injectReply("PutObject", 412,
                     "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>PreconditionFailed</Code>"
                     "<Message>At least one of the pre-conditions you specified did not hold</Message></Error>");
  EXPECT_THROW(upload(three), s3::S3CopyConflict);
  EXPECT_EQ(object("memento.json"), "m3");
  EXPECT_EQ(object(s3::kSerialObject), known);
}

// The serial write's reply lost: the retry meets its own serial (refused on
// its condition) and counts it as written; the files follow.
TEST_F(S3SerialTest, ALostReplyOfTheSerialWriteCountsAsDone) {
  Machine one;
  run(one, [&] { one.write("memento.json", "m1"); });
  one.write("memento.json", "m2");
  moto().loseReply("PutObject", 1);
  LogCapture log("trelmark.lib.s3");
  upload(one);
  EXPECT_TRUE(log.contains("  serial 2 is in S3 already (the reply to its write was lost)")) << log.joined();
  EXPECT_EQ(serial(), 2);
  EXPECT_EQ(object("memento.json"), "m2");
  EXPECT_EQ(one.state().copy->serial, 2);
}

// A process that died between its serial write and its files: the next
// download finds the serial the folder was sending (equal), keeps the
// folder's files, and the upload sends them under the next serial.
TEST_F(S3SerialTest, ACrashBetweenTheSerialAndTheFilesIsTakenUpByTheNextRun) {
  Machine one;
  run(one, [&] { one.write("memento.json", "m1"); });
  auto state = one.state();
  const auto written = s3::CopySerial::after(1);
  s3->call("PutObject", {{"Bucket", kBucket}, {"Key", R + "/" + s3::kSerialObject}, {"Body", written.body()}});
  state.sending = written;
  state.write(one.folder());
  one.write("memento.json", "m2");
  run(one);
  EXPECT_EQ(serial(), 3);
  EXPECT_EQ(object("memento.json"), "m2");
}

}  // namespace
}  // namespace trelmark
