// The serial of a VPC folder's S3 copy against the AWS test peer: two
// folders ("machines") of one VPC mirror to one prefix; an upload never
// replaces a copy that the other raised, and a download brings a folder that
// is behind the copy up to it only when the folder holds nothing unsent.
#include "lib/s3_serial.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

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

// A folder equal to the copy or ahead of it keeps its files; so does any
// folder while the copy has no serial.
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
  // A copy without a serial object.
  s3->call("DeleteObject", {{"Bucket", kBucket}, {"Key", R + "/" + s3::kSerialObject}});
  one.write("memento.json", "m-after");
  run(one);
  EXPECT_EQ(serial(), 8);
  EXPECT_EQ(object("memento.json"), "m-after");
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
