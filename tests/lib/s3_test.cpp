#include "lib/s3.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

#include "aws/encoding.h"
#include "aws/error.h"
#include "lib/s3_serial.h"
#include "package/Globals.h"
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
const std::string kSibling = "backups/111/vpc-12";

// Forwards to moto, with small pages so that paging shows, and records every
// request and reply.
class PagingSpy : public aws::AwsClient {
 public:
  explicit PagingSpy(int maxKeys)
      : aws::AwsClient("s3", "us-east-1", aws::AwsCredentials{"testing", "testing", ""}), maxKeys_(maxKeys) {}
  Json call(const std::string& operation, const Json& params) const override {
    requests.push_back(params);
    Json sent = params;
    if (operation == "ListObjectsV2") sent["MaxKeys"] = maxKeys_;
    replies.push_back(aws::AwsClient::call(operation, sent));
    return replies.back();
  }
  mutable std::vector<Json> requests;
  mutable std::vector<Json> replies;

 private:
  int maxKeys_;
};

class S3MirrorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::resetProcessState();
    resetS3DownloadsForTests();
    moto().reset();
    s3 = testing::motoClient("s3");
    s3->call("CreateBucket", Json{{"Bucket", kBucket}});
  }
  static MotoServer& moto() { return MotoServer::instance(); }

  void put(const std::string& key, const std::string& body = "x") {
    s3->call("PutObject", Json{{"Bucket", kBucket}, {"Key", key}, {"Body", body}});
  }
  std::string get(const std::string& key) {
    TempDir t;
    s3->getObjectToFile(kBucket, key, t.file("o"));
    return readFile(t.file("o"));
  }
  // The objects of the mirror, the copy's serial left out (its own tests
  // check it).
  std::set<std::string> keys() {
    std::set<std::string> out;
    for (const auto& o : s3->paginate("ListObjectsV2", Json{{"Bucket", kBucket}}, "Contents"))
      if (!o["Key"].get<std::string>().ends_with(std::string("/") + s3::kSerialObject))
        out.insert(o["Key"].get<std::string>());
    return out;
  }
  size_t requestCount(const std::string& op) { return moto().requests(op).size(); }

  static void writeLocal(const std::string& path, const std::string& content) {
    makeDirs(fs::path(path).parent_path().string());
    writeFileAtomic(path, content);
  }
  static std::set<std::string> localFiles(const std::string& root) {
    std::set<std::string> out;
    if (!pathExists(root)) return out;
    for (const auto& e : fs::recursive_directory_iterator(root))
      if (e.is_regular_file() && e.path().filename() != s3::kFolderCopyState)
        out.insert(fs::relative(e.path(), root).string());
    return out;
  }
  std::string local() const { return base.path() + "/" + R; }
  BackupDescriptor descriptor(const std::string& b, const Json& bucket = kBucket) const {
    return BackupDescriptor(b, R, bucket);
  }

  aws::AwsClientPtr s3;
  TempDir base;
};

// ------------------------------------------------------------ listing

TEST_F(S3MirrorTest, ListingAsksForEachPageOnlyWhenThePreviousIsUsedUp) {
  for (int i = 0; i < 7; ++i) put(R + "/f" + std::to_string(i));
  put(kSibling + "/f0");
  auto spy = std::make_shared<PagingSpy>(3);

  auto listing = s3::listAllFiles(spy, kBucket, R + "/");
  EXPECT_TRUE(spy->requests.empty()) << "making the listing requests nothing";
  std::vector<std::string> got;
  std::vector<size_t> requestsSeen;
  while (auto e = listing.next()) {
    got.push_back(e->key);
    requestsSeen.push_back(spy->requests.size());
    EXPECT_FALSE(e->last_modified.is_null());
  }
  EXPECT_EQ(got,
            (std::vector<std::string>{R + "/f0", R + "/f1", R + "/f2", R + "/f3", R + "/f4", R + "/f5", R + "/f6"}));
  EXPECT_EQ(requestsSeen, (std::vector<size_t>{1, 1, 1, 2, 2, 2, 3}));
  ASSERT_EQ(spy->requests.size(), 3u);
  EXPECT_FALSE(spy->requests[0].contains("ContinuationToken"));
  for (int i = 1; i < 3; ++i) {
    EXPECT_EQ(spy->requests[i]["ContinuationToken"], spy->replies[i - 1]["NextContinuationToken"]);
    EXPECT_EQ(spy->requests[i]["Prefix"], R + "/");
    EXPECT_EQ(spy->requests[i]["Bucket"], kBucket);
  }
}

TEST_F(S3MirrorTest, ListingFilters) {
  put(R + "/history.json");
  put(R + "/rt/s1/rtb-1.txt");
  put(kSibling + "/history.json");
  struct Case {
    std::string prefix, suffix, contains;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {R + "/", "", "", {R + "/history.json", R + "/rt/s1/rtb-1.txt"}},
      {R + "/", "", "rtb", {R + "/rt/s1/rtb-1.txt"}},
      {R + "/", ".json", "", {R + "/history.json"}},
      {"", "", "history", {R + "/history.json", kSibling + "/history.json"}},
      {"nothing/", "", "", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& e : s3::listAllFiles(s3, kBucket, c.prefix, c.suffix, c.contains)) got.push_back(e.key);
    EXPECT_EQ(got, c.expected) << c.prefix << " " << c.suffix << " " << c.contains;
  }

  LogCapture log("trelmark.lib.s3");
  size_t before = requestCount("ListObjectsV2");
  EXPECT_FALSE(s3::listAllFiles(nullptr, kBucket, R + "/").next());
  EXPECT_EQ(log.messages(), (std::vector<std::string>{"  **Alert** failed to listAllFiles - no access to S3."}));
  EXPECT_EQ(requestCount("ListObjectsV2"), before);
}

// ------------------------------------------------------------ upload and download

TEST_F(S3MirrorTest, UploadThenDownloadRoundTripsKeysWithSpacesPlusAndNonAscii) {
  const std::map<std::string, std::string> files = {
      {"history.json", "{\"commands\": []}"},
      {"rt/s1/rtb-1.txt", "routes"},
      {"a b+c.json", "spaces and plus"},
      {"zon\xc3\xa9/\xc3\xbc+1 2.txt", "non-ascii"},
  };
  for (const auto& [rel, content] : files) writeLocal(local() + "/" + rel, content);

  LogCapture log("trelmark.lib.s3");
  S3BackupCmdV2(s3, descriptor(base.path())).upload();
  std::set<std::string> expectedKeys;
  for (const auto& [rel, _] : files) expectedKeys.insert(R + "/" + rel);
  EXPECT_EQ(keys(), expectedKeys);
  EXPECT_EQ(get(R + "/a b+c.json"), "spaces and plus");
  EXPECT_TRUE(log.contains("- Upload " + local() + " to S3"));
  EXPECT_TRUE(log.contains("  " + local() + "/rt/s1/rtb-1.txt to mirror/" + R + "/rt/s1/rtb-1.txt"));

  // A base folder with a trailing "/" names the same keys: nothing removed.
  S3BackupCmdV2(s3, descriptor(base.path() + "/")).upload();
  EXPECT_EQ(keys(), expectedKeys);
  EXPECT_FALSE(log.contains("- Remove from S3:"));

  TempDir other;
  S3BackupCmdV2(s3, descriptor(other.path())).download();
  const std::string there = other.path() + "/" + R;
  for (const auto& [rel, content] : files) EXPECT_EQ(readFile(there + "/" + rel), content) << rel;
  EXPECT_EQ(localFiles(there).size(), files.size());
}

TEST_F(S3MirrorTest, UploadRemovesVanishedObjectsButKeepsWhatTheDownloadLeavesOut) {
  const std::set<std::string> leftOut = {R + "/terraform.tfstate", R + "/old.backup", R + "/sub/", R + "/../evil.txt",
                                         R + "/.a.txt.tmp.1.0"};
  for (const auto& k : leftOut) put(k);
  put(R + "/a.txt", "old a");
  put(R + "/b.txt");
  put(kSibling + "/b.txt");
  writeLocal(local() + "/a.txt", "new a");

  // Without a download in this process a missing local file proves nothing.
  LogCapture before("trelmark.lib.s3");
  s3::uploadAllFiles(s3, base.path(), R, kBucket);
  EXPECT_TRUE(
      before.contains("  **Alert** S3 folder mirror/" + R + " was not downloaded by this run - nothing removed from S3"));
  EXPECT_EQ(keys().count(R + "/b.txt"), 1u);

  s3::downloadAllFiles(s3, kBucket, R, base.path());
  fs::remove(local() + "/b.txt");  // a step of the run removed it
  LogCapture log("trelmark.lib.s3");
  s3::uploadAllFiles(s3, base.path(), R, kBucket);
  std::set<std::string> expected = leftOut;
  expected.insert({R + "/a.txt", kSibling + "/b.txt"});
  EXPECT_EQ(keys(), expected);
  EXPECT_EQ(get(R + "/a.txt"), "new a");
  // A removal is a change of the copy: the serial goes up first.
  EXPECT_EQ(log.messages(), (std::vector<std::string>{"- Upload " + local() + " to S3",
                                                      "  serial 1 -> 2 to mirror/" + R + "/" + s3::kSerialObject,
                                                      "- Remove from S3:", "  delete " + R + "/b.txt",
                                                      "- S3 mirror/" + R + ": 0 uploaded, 1 unchanged, 1 removed"}));

  LogCapture again("trelmark.lib.s3");
  s3::uploadAllFiles(s3, base.path(), R, kBucket);
  EXPECT_FALSE(again.contains("- Remove from S3:"));
}

// Lists through moto and shows the named keys as multipart objects (an ETag
// "<hex>-<parts>"), which moto's single-part uploads never are.
class MultipartLister : public aws::AwsClient {
 public:
  explicit MultipartLister(std::set<std::string> multipart)
      : aws::AwsClient("s3", "us-east-1", aws::AwsCredentials{"testing", "testing", ""}),
        multipart_(std::move(multipart)) {}
  Json call(const std::string& operation, const Json& params) const override {
    Json reply = aws::AwsClient::call(operation, params);
    if (operation == "ListObjectsV2")
      for (auto& object : reply["Contents"])
        if (multipart_.count(object["Key"])) {
          std::string etag = object["ETag"];
          object["ETag"] = etag.substr(0, etag.size() - 1) + "-2\"";
        }
    return reply;
  }

 private:
  std::set<std::string> multipart_;
};

// The upload sends what the bucket does not hold yet: a rerun that changed
// nothing sends nothing, and the bucket ends holding the local content.
TEST_F(S3MirrorTest, UploadSendsOnlyWhatTheBucketDoesNotHold) {
  writeLocal(local() + "/history.json", "history");
  writeLocal(local() + "/memento.json", "memento");
  writeLocal(local() + "/rt/rtb-1.txt", "routes 1");
  s3::downloadAllFiles(s3, kBucket, R, base.path());
  const std::string history = R + "/history.json", memento = R + "/memento.json", routes = R + "/rt/rtb-1.txt";
  // A later run lists the copy again (a new process knows nothing of it);
  // within one run, the copy is what the run found and sent.
  auto laterRun = [] { resetS3DownloadsForTests(); };
  struct Case {
    const char* name;
    std::function<void()> change;
    std::set<std::string> multipart;
    std::vector<std::string> sent;
  };
  const Case cases[] = {
      {"first upload", [] {}, {}, {history, memento, routes}},
      {"rerun", [] {}, {}, {}},
      {"one file changed, same size", [&] { writeLocal(local() + "/rt/rtb-1.txt", "routes 2"); }, {}, {routes}},
      {"one file grown", [&] { writeLocal(local() + "/history.json", "history 2"); }, {}, {history}},
      {"objects changed behind the tool's back, then a later run",
       [&] {
         put(memento, "MEMENTO");
         put(routes, "other routes");
         laterRun();
       },
       {},
       {memento, routes}},
      {"an object gone behind the tool's back, then a later run",
       [&] {
         s3->call("DeleteObject", {{"Bucket", kBucket}, {"Key", history}});
         laterRun();
       },
       {},
       {history}},
      {"a multipart object, in a later run", laterRun, {memento}, {memento}},
  };
  for (const auto& c : cases) {
    c.change();
    const size_t deletes = requestCount("DeleteObject");
    const size_t puts = requestCount("PutObject");
    LogCapture log("trelmark.lib.s3");
    s3::uploadAllFiles(std::make_shared<MultipartLister>(c.multipart), base.path(), R, kBucket);
    // The serial goes first whenever anything is sent.
    EXPECT_EQ(requestCount("PutObject") - puts, c.sent.size() + (c.sent.empty() ? 0 : 1)) << c.name;
    for (const auto& key : c.sent)
      EXPECT_TRUE(log.contains("  " + base.path() + "/" + key + " to mirror/" + key)) << c.name << ": " << key;
    EXPECT_EQ(requestCount("DeleteObject"), deletes) << c.name;
    EXPECT_EQ(log.messages().back(), "- S3 mirror/" + R + ": " + std::to_string(c.sent.size()) + " uploaded, " +
                                         std::to_string(3 - c.sent.size()) + " unchanged, 0 removed")
        << c.name;
    for (const auto& [key, path] : {std::pair{history, "history.json"}, {memento, "memento.json"}, {routes, "rt/rtb-1.txt"}})
      EXPECT_EQ(get(key), readFile(local() + "/" + path)) << c.name << ": " << key;
  }
}

// The keys of the S3 requests of one operation since `from`, in order,
// below the folder and without the bucket.
std::vector<std::pair<std::string, std::string>> s3ChangesSince(size_t from) {
  std::vector<std::pair<std::string, std::string>> out;
  const Json requests = MotoServer::instance().requests();
  const std::string below = "/" + kBucket + "/" + R + "/";
  for (size_t i = from; i < requests.size(); ++i) {
    const std::string operation = requests[i].value("operation", "");
    if (operation == "DeleteObjects") {
      for (const auto& key : requests[i].value("keys", Json::array()))
        if (key.get<std::string>().starts_with(R + "/"))
          out.emplace_back(operation, key.get<std::string>().substr(R.size() + 1));
      continue;
    }
    if (operation != "PutObject" && operation != "DeleteObject") continue;
    const std::string path = aws::uriDecode(requests[i].value("path", ""));
    if (path.starts_with(below)) out.emplace_back(operation, path.substr(below.size()));
  }
  return out;
}

// Whatever prefix of an upload reaches S3, the copy's records name only
// backups that are there: the serial first, then every backup (files of
// the folder and of its sub-folders, empty folders' markers, the log), then
// the record files of the folder and of its step folders (every history
// before any memento, every memento before any pending step), then the
// removals.
TEST_F(S3MirrorTest, AnUploadSendsTheBackupsBeforeTheRecordsThatNameThem) {
  s3::downloadAllFiles(s3, kBucket, R, base.path());
  put(R + "/gone.json", "a backup no longer here");
  for (const char* name : {"pending_step.json", "memento.json", "history.json", "nat-1.json", "trelmark.log",
                           "1_pre_merge/pending_step.json", "1_pre_merge/memento.json", "1_pre_merge/history.json",
                           "1_pre_merge/rt/rtb-2.json", "nat/nat-1.json", "rt/nat-1/rtb-1.json"})
    writeLocal(local() + "/" + name, name);
  makeDirs(local() + "/rt/nat-2");
  const size_t mark = moto().requests().size();

  s3::uploadAllFiles(s3, base.path(), R, kBucket);

  const auto sent = s3ChangesSince(mark);
  ASSERT_EQ(sent.size(), 14u) << ::testing::PrintToString(sent);
  using Change = std::pair<std::string, std::string>;
  EXPECT_EQ(sent.front(), Change("PutObject", s3::kSerialObject));
  EXPECT_EQ(sent.back(), Change("DeleteObjects", "gone.json"));
  // The rank of a key among the record files, the backups before them all.
  auto rank = [](const std::string& key) {
    const std::string name = key.substr(key.rfind('/') + 1);
    const bool record = std::count(key.begin(), key.end(), '/') <= 1;
    return !record ? 0 : name == "history.json" ? 1 : name == "memento.json" ? 2 : name == "pending_step.json" ? 3 : 0;
  };
  std::vector<int> ranks;
  std::set<std::string> backups;
  for (size_t i = 1; i + 1 < sent.size(); ++i) {
    EXPECT_EQ(sent[i].first, "PutObject") << sent[i].second;
    ranks.push_back(rank(sent[i].second));
    if (!ranks.back()) backups.insert(sent[i].second);
  }
  EXPECT_TRUE(std::is_sorted(ranks.begin(), ranks.end())) << ::testing::PrintToString(sent);
  EXPECT_EQ(backups, (std::set<std::string>{"nat-1.json", "trelmark.log", "1_pre_merge/rt/rtb-2.json",
                                            "nat/nat-1.json", "rt/nat-1/rtb-1.json",
                                            std::string("rt/nat-2/") + s3::kEmptyFolderMarker}));
}

// One listing of the copy per run: the first upload lists it, and later
// ones compare against what the run found and sent since. An upload that did
// not end well (a send refused midway) leaves the next one to list again;
// another run's serial is still caught by the conditional write.
TEST_F(S3MirrorTest, ARunListsItsCopyOnceAndAgainOnlyAfterAnUploadFailed) {
  s3::downloadAllFiles(s3, kBucket, R, base.path());
  const std::string accessDenied =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>AccessDenied</Code><Message>Access Denied</Message>"
      "</Error>";
  struct Step {
    const char* name;
    std::function<void()> change;
    size_t listings;                // ListObjectsV2 requests of the upload
    std::vector<std::string> sent;  // keys put after the serial
    bool fails = false;
  };
  const Step steps[] = {
      {"first upload", [&] { writeLocal(local() + "/history.json", "h1"); }, 1, {"history.json"}},
      {"a record changed", [&] { writeLocal(local() + "/history.json", "h2"); }, 0, {"history.json"}},
      {"a backup added", [&] { writeLocal(local() + "/rt/rtb-1.json", "t1"); }, 0, {"rt/rtb-1.json"}},
      {"nothing changed", [] {}, 0, {}},
      {"a file gone", [&] { fs::remove(local() + "/rt/rtb-1.json"); }, 0, {std::string("rt/") + s3::kEmptyFolderMarker}},
      {"a send refused after the serial",
       [&] {
         writeLocal(local() + "/memento.json", "m1");
         moto().injectReply("PutObject", 403, accessDenied, 1, 1);
       },
       0,
       {},
       true},
      {"the upload after it", [] {}, 1, {"memento.json"}},
      {"nothing changed again", [] {}, 0, {}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    const size_t listings = requestCount("ListObjectsV2");
    const size_t mark = moto().requests().size();
    if (step.fails) {
      EXPECT_THROW(s3::uploadAllFiles(s3, base.path(), R, kBucket), aws::AwsError);
    } else {
      s3::uploadAllFiles(s3, base.path(), R, kBucket);
    }
    EXPECT_EQ(requestCount("ListObjectsV2") - listings, step.listings);
    if (step.fails) continue;
    std::vector<std::string> sent;
    for (const auto& [operation, key] : s3ChangesSince(mark))
      if (operation == "PutObject" && key != s3::kSerialObject) sent.push_back(key);
    EXPECT_EQ(sent, step.sent);
  }
  EXPECT_EQ(keys(), (std::set<std::string>{R + "/history.json", R + "/memento.json",
                                           R + "/rt/" + s3::kEmptyFolderMarker}));
  EXPECT_EQ(get(R + "/history.json"), "h2");
  EXPECT_EQ(get(R + "/memento.json"), "m1");

  // Another run raised the serial since: no listing shows it, and the
  // serial's conditional write on the ETag this run wrote is refused.
  s3->call("PutObject", {{"Bucket", kBucket}, {"Key", R + "/" + s3::kSerialObject},
                         {"Body", s3::CopySerial::after(9).body()}});
  writeLocal(local() + "/memento.json", "m2");
  const size_t listings = requestCount("ListObjectsV2");
  EXPECT_THROW(s3::uploadAllFiles(s3, base.path(), R, kBucket), s3::S3CopyConflict);
  EXPECT_EQ(requestCount("ListObjectsV2"), listings);
  EXPECT_EQ(get(R + "/memento.json"), "m1");
}

// A bucket whose default encryption changes after a first run (SSE-KMS):
// the objects written before keep their MD5 ETags, the new ones (the serial
// among them) get ETags that are no MD5s. The run knows each object by the
// ETag S3 gave it, so every upload of the run and of a later run goes
// through on one listing per run, sends what changed (an object whose ETag
// is no MD5 again, as its content cannot be told by it), and the bucket ends
// holding the folder.
TEST_F(S3MirrorTest, ABucketWhoseNewObjectsGetEtagsThatAreNoMd5sWorksAsAnyOther) {
  s3::downloadAllFiles(s3, kBucket, R, base.path());
  writeLocal(local() + "/rt/rtb-1.json", "t1");
  writeLocal(local() + "/history.json", "h0");
  s3::uploadAllFiles(s3, base.path(), R, kBucket);
  moto().setMd5Etags(false);
  struct Step {
    const char* name;
    std::function<void()> change;
    bool last = false;
    bool laterRun = false;
    size_t listings;
    std::set<std::string> sent;  // keys put after the serial
  };
  const Step steps[] = {
      {"a record changed", [&] { writeLocal(local() + "/history.json", "h1"); }, false, false, 0, {"history.json"}},
      {"again", [&] { writeLocal(local() + "/history.json", "h2"); }, false, false, 0, {"history.json"}},
      {"a backup added", [&] { writeLocal(local() + "/rt/rtb-2.json", "t2"); }, false, false, 0,
       {"history.json", "rt/rtb-2.json"}},
      {"the run's last upload", [] {}, true, false, 1, {"history.json", "rt/rtb-2.json"}},
      {"a later run", [&] { writeLocal(local() + "/memento.json", "m1"); }, false, true, 1,
       {"history.json", "memento.json", "rt/rtb-2.json"}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    if (step.laterRun) {
      resetS3DownloadsForTests();
      s3::downloadAllFiles(s3, kBucket, R, base.path());
    }
    const size_t listings = requestCount("ListObjectsV2");
    const size_t mark = moto().requests().size();
    s3::uploadAllFiles(s3, base.path(), R, kBucket, step.last);
    EXPECT_EQ(requestCount("ListObjectsV2") - listings, step.listings);
    std::set<std::string> sent;
    for (const auto& [operation, key] : s3ChangesSince(mark))
      if (operation == "PutObject" && key != s3::kSerialObject) sent.insert(key);
    EXPECT_EQ(sent, step.sent);
  }
  EXPECT_EQ(get(R + "/history.json"), "h2");
  EXPECT_EQ(get(R + "/memento.json"), "m1");
  EXPECT_EQ(get(R + "/rt/rtb-1.json"), "t1");
  EXPECT_EQ(s3::CopySerial::parse(get(R + "/" + s3::kSerialObject))->serial, 6);
  EXPECT_EQ(s3::FolderCopyState::read(local()).serial(), 6);
}

// The run's last upload lists the copy again: objects deleted, overwritten
// or added behind the tool's back while the run went on (which the uploads
// of its steps, comparing against what the run knows, do not see) are sent
// again or removed, so the copy the run leaves is its folder.
TEST_F(S3MirrorTest, TheLastUploadOfARunMendsWhateverHappenedToTheCopyMeanwhile) {
  s3::downloadAllFiles(s3, kBucket, R, base.path());
  for (const char* name : {"history.json", "memento.json", "nat/nat-1.json", "rt/nat-1/rtb-1.json"})
    writeLocal(local() + "/" + name, std::string("local ") + name);
  s3::uploadAllFiles(s3, base.path(), R, kBucket);
  const auto copy = keys();

  s3->call("DeleteObject", {{"Bucket", kBucket}, {"Key", R + "/nat/nat-1.json"}});
  put(R + "/rt/nat-1/rtb-1.json", "overwritten");
  put(R + "/rt/nat-1/rtb-9.json", "added");
  writeLocal(local() + "/memento.json", "a step recorded");
  s3::uploadAllFiles(s3, base.path(), R, kBucket);
  EXPECT_EQ(keys().count(R + "/nat/nat-1.json"), 0u) << "a step's upload goes by what the run knows";

  LogCapture log("trelmark.lib.s3");
  S3BackupCmdV2(s3, descriptor(base.path())).upload(true);
  EXPECT_EQ(keys(), copy);
  for (const char* name : {"history.json", "memento.json", "nat/nat-1.json", "rt/nat-1/rtb-1.json"})
    EXPECT_EQ(get(R + "/" + name), readFile(local() + "/" + name)) << name;
  EXPECT_EQ(log.messages().back(), "- S3 mirror/" + R + ": 2 uploaded, 2 unchanged, 1 removed");
}

// A symlink in the folder is no file of the mirror: its target's content
// never reaches the bucket, and what the bucket holds under its name stays.
// Hidden names (the folder's lock) go neither way.
TEST_F(S3MirrorTest, SymlinksAndHiddenNamesAreNotMirrored) {
  TempDir outside;
  writeLocal(outside.file("secret.txt"), "secret");
  makeDirs(outside.file("dir"));
  writeLocal(outside.file("dir/x.txt"), "outside x");
  put(R + "/memento.json", "bucket memento");
  put(R + "/linked/x.txt", "bucket x");
  put(R + "/.lock", "someone's lock");
  writeLocal(local() + "/history.json", "h");
  fs::create_symlink(outside.file("secret.txt"), local() + "/memento.json");
  fs::create_symlink(outside.file("dir"), local() + "/linked");
  fs::create_symlink(outside.file("gone"), local() + "/dangling.json");
  writeLocal(local() + "/.lock", "1234");

  LogCapture down("trelmark.lib.s3");
  s3::downloadAllFiles(s3, kBucket, R, base.path());
  EXPECT_FALSE(down.contains(".lock")) << down.joined();
  EXPECT_EQ(readFile(local() + "/.lock"), "1234");

  LogCapture log("trelmark.lib.s3");
  s3::uploadAllFiles(s3, base.path(), R, kBucket);
  for (const char* link : {"/memento.json", "/linked", "/dangling.json"})
    EXPECT_TRUE(log.contains("  **Alert** " + local() + link + " is a symbolic link - not uploaded")) << link;
  EXPECT_EQ(keys(), (std::set<std::string>{R + "/.lock", R + "/history.json", R + "/linked/x.txt", R + "/memento.json"}));
  EXPECT_EQ(get(R + "/memento.json"), "bucket memento");
  EXPECT_EQ(get(R + "/linked/x.txt"), "bucket x");
  EXPECT_EQ(get(R + "/.lock"), "someone's lock");
  EXPECT_EQ(log.messages().back(), "- S3 mirror/" + R + ": 1 uploaded, 0 unchanged, 0 removed");
}

// An empty sub-folder travels as a marker object and comes back as an empty
// folder on another machine, with no file in it; the marker goes once the
// folder holds files or is gone.
TEST_F(S3MirrorTest, EmptyFoldersTravelAsMarkersAndComeBackEmpty) {
  writeLocal(local() + "/history.json", "h");
  writeLocal(local() + "/rt/s2/rtb-1.txt", "routes");
  makeDirs(local() + "/rt/s1");
  makeDirs(local() + "/a/b/c");
  writeLocal(local() + "/exitgate/.lock", "1");  // hidden only: empty to the mirror
  s3::downloadAllFiles(s3, kBucket, R, base.path());
  s3::uploadAllFiles(s3, base.path(), R, kBucket);
  const std::string s1Marker = R + "/rt/s1/.empty-folder";
  EXPECT_EQ(keys(), (std::set<std::string>{R + "/history.json", R + "/rt/s2/rtb-1.txt", s1Marker,
                                           R + "/a/b/c/.empty-folder", R + "/exitgate/.empty-folder"}));
  EXPECT_EQ(get(s1Marker), "empty folder " + R + "/rt/s1/: it holds no files\n");

  TempDir other;
  s3::downloadAllFiles(s3, kBucket, R, other.path());
  const std::string there = other.path() + "/" + R;
  for (const char* folder : {"/rt/s1", "/a/b/c", "/exitgate"}) {
    EXPECT_TRUE(isDirectory(there + folder)) << folder;
    EXPECT_TRUE(fs::is_empty(there + folder)) << folder;
  }
  EXPECT_EQ(localFiles(there), (std::set<std::string>{"history.json", "rt/s2/rtb-1.txt"}));

  // From the other machine: nothing to send.
  const size_t puts = requestCount("PutObject");
  s3::uploadAllFiles(s3, other.path(), R, kBucket);
  EXPECT_EQ(requestCount("PutObject"), puts);

  writeLocal(there + "/rt/s1/rtb-2.txt", "routes 2");
  fs::remove_all(there + "/a");
  LogCapture log("trelmark.lib.s3");
  s3::uploadAllFiles(s3, other.path(), R, kBucket);
  EXPECT_EQ(keys(), (std::set<std::string>{R + "/history.json", R + "/rt/s2/rtb-1.txt", R + "/rt/s1/rtb-2.txt",
                                           R + "/exitgate/.empty-folder"}));
  EXPECT_EQ(log.messages().back(), "- S3 mirror/" + R + ": 1 uploaded, 3 unchanged, 2 removed");

  // A marker whose folder cannot be made is refused and stays; the rest arrives.
  put(R + "/history.json/sub/.empty-folder");
  TempDir third;
  LogCapture refused("trelmark.lib.s3");
  s3::downloadAllFiles(s3, kBucket, R, third.path());
  EXPECT_TRUE(refused.contains("  **Alert** S3 key " + R + "/history.json/sub/.empty-folder clashes with the local file"))
      << refused.joined();
  EXPECT_TRUE(isDirectory(third.path() + "/" + R + "/exitgate"));
  s3::uploadAllFiles(s3, third.path(), R, kBucket);
  EXPECT_EQ(keys().count(R + "/history.json/sub/.empty-folder"), 1u);
}

TEST_F(S3MirrorTest, UploadThatCannotMirrorChangesNothingInTheBucket) {
  put(R + "/a.txt");
  struct Case {
    const char* name;
    bool client;
    Json bucket;
    bool folder;
    std::vector<std::string> lines;
  };
  const std::string heading = "- Upload " + local() + " to S3";
  const Case cases[] = {
      {"no client", false, kBucket, true, {}},
      {"no bucket", true, nullptr, true, {heading, "  **Alert** failed to read S3 bucket name for upload"}},
      {"no local folder",
       true,
       kBucket,
       false,
       {heading, "  **Alert** local folder " + local() + " not found - nothing uploaded or removed in S3"}},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    fs::remove_all(local(), ec);
    if (c.folder) writeLocal(local() + "/new.txt", "n");
    moto().reset();
    s3->call("CreateBucket", Json{{"Bucket", kBucket}});
    put(R + "/a.txt");
    size_t before = moto().requests().size();

    LogCapture log("trelmark.lib.s3");
    s3::uploadAllFiles(c.client ? s3 : nullptr, base.path(), R, c.bucket);
    EXPECT_EQ(log.messages(), c.lines) << c.name;
    EXPECT_EQ(moto().requests().size(), before) << c.name << ": no request";
    EXPECT_EQ(keys(), std::set<std::string>{R + "/a.txt"}) << c.name;
  }

  LogCapture log("trelmark.lib.s3");
  s3::removeDeletedFilesInS3(s3, kBucket, base.path(), "backups/111/vpc-404");
  EXPECT_TRUE(log.contains("not found - nothing removed from S3"));
}

TEST_F(S3MirrorTest, DownloadKeepsLocalFilesAndLeavesOutStateFiles) {
  for (const auto& k : {R + "/history.json", R + "/nat/nat-1.txt", R + "/rt/s1/rtb-1.txt", R + "/old.backup",
                        R + "/state.tfstate.json", R + "/sub/", R + "/terraform.tfstate",
                        R + "/terraform.tfstate.backup", R + "/x.TFSTATE", kSibling + "/history.json"})
    put(k, "remote " + k);
  writeLocal(local() + "/history.json", "local");

  LogCapture log("trelmark");
  size_t before = requestCount("GetObject");
  S3BackupCmdV2(s3, descriptor(base.path())).download();

  const std::string rule(45, '-');
  EXPECT_EQ(log.messages(),
            (std::vector<std::string>{
                "", rule, "", "S3BackupCmdV2", "", rule, "", "- Download S3 mirror/" + R + " to " + local(),
                "  " + R + "/history.json", "    file exist - skipped", "  " + R + "/nat/nat-1.txt",
                "  " + R + "/rt/s1/rtb-1.txt", "  " + R + "/state.tfstate.json", "  " + R + "/x.TFSTATE"}));
  EXPECT_EQ(readFile(local() + "/history.json"), "local");
  EXPECT_EQ(readFile(local() + "/rt/s1/rtb-1.txt"), "remote " + R + "/rt/s1/rtb-1.txt");
  EXPECT_EQ(localFiles(local()), (std::set<std::string>{"history.json", "nat/nat-1.txt", "rt/s1/rtb-1.txt",
                                                        "state.tfstate.json", "x.TFSTATE"}));
  EXPECT_EQ(requestCount("GetObject") - before, 4u);
}

TEST_F(S3MirrorTest, DownloadOfNothingStillMakesTheFolderAndANullBucketMakesNothing) {
  LogCapture log("trelmark.lib.s3");
  S3BackupCmdV2(s3, descriptor(base.path())).download();
  EXPECT_TRUE(isDirectory(local()));
  EXPECT_EQ(log.messages(), (std::vector<std::string>{"- Download S3 mirror/" + R + " to " + local()}));

  TempDir other;
  LogCapture nullLog("trelmark.lib.s3");
  S3BackupCmdV2(s3, descriptor(other.path(), nullptr)).download();
  EXPECT_EQ(nullLog.messages(), (std::vector<std::string>{"  **Alert** failed to read S3 bucket name for download"}));
  EXPECT_FALSE(pathExists(other.path() + "/backups"));
}

TEST_F(S3MirrorTest, TraversalKeysAreRefusedAndNothingLandsOutsideTheFolder) {
  const std::vector<std::string> unsafe = {R + "/../evil.txt", R + "/./x", R + "//y", R + "/a/../../z"};
  for (const auto& k : unsafe) put(k);
  put(R + "/ok.txt");
  put(R + "/%2e%2e/q");  // a literal name, not a parent folder

  LogCapture log("trelmark.lib.s3");
  s3::downloadAllFiles(s3, kBucket, R, base.path());
  for (const auto& k : unsafe) EXPECT_TRUE(log.contains("  **Alert** unsafe S3 key " + k + " - not downloaded")) << k;
  const auto lines = log.messages();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "  " + R + "/ok.txt"), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "  " + R + "/../evil.txt"), 0) << "refused keys get no key line";
  EXPECT_EQ(localFiles(base.path()), (std::set<std::string>{R + "/ok.txt", R + "/%2e%2e/q"}));

  // Called directly, the single-object download refuses them too.
  size_t before = requestCount("GetObject");
  for (const auto& k : {R + "/../evil.txt", std::string("elsewhere/evil.txt")})
    EXPECT_FALSE(s3::downloadBucketObj(s3, kBucket, local(), R + "/", k)) << k;
  EXPECT_EQ(requestCount("GetObject"), before);
  EXPECT_EQ(localFiles(base.path()).size(), 2u);
}

TEST_F(S3MirrorTest, OneRuleDecidesWhatTheMirrorLeavesOut) {
  const std::string p = R + "/";
  const std::pair<std::string, bool> cases[] = {
      {p + "history.json", false},
      {p + "rt/s1/rtb-1.txt", false},
      {p + "terraform.tfstate", true},
      {p + "terraform.tfstate.backup", true},
      {p + "x.TFSTATE", false},
      {p + "state.tfstate.json", false},
      {p + "sub/", true},
      {p + "../x", true},
      {p + "a/./b", true},
      {p + "/etc/passwd", true},
      {p + "a//b", true},
      {p + std::string("a\0b", 3), true},
      {"other/history.json", true},
      {p + ".lock", true},
      {p + "rt/.rtb-1.txt.tmp.7.0", true},
      {p + ".git/config", true},
      {p + "rt/s1/.empty-folder", true},
      {p + ".empty-folder", true},
      {p + "empty-folder", false},
  };
  for (const auto& [key, out] : cases) EXPECT_EQ(s3::keptOutOfLocalMirror(p, key), out) << key;
}

TEST_F(S3MirrorTest, AnInterruptedDownloadLeavesNoFileBehind) {
  put(R + "/history.json", "remote");
  moto().injectFault("GetObject", "drop", 10);
  EXPECT_ANY_THROW(s3::downloadAllFiles(s3, kBucket, R, base.path()));
  EXPECT_TRUE(localFiles(base.path()).empty()) << "no partial or temporary file";

  moto().reset();
  s3->call("CreateBucket", Json{{"Bucket", kBucket}});
  put(R + "/history.json", "remote");
  s3::downloadAllFiles(s3, kBucket, R, base.path());
  EXPECT_EQ(readFile(local() + "/history.json"), "remote");
}

// A per-VPC log whose copy cannot be read (access denied, say) is said,
// naming the object and why; the download goes on, and the run's uploads,
// its last lines' too, leave the copy's log as it is rather than replace the
// earlier runs' lines with this folder's.
TEST_F(S3MirrorTest, APerVpcLogThatCannotBeMergedIsSaidAndTheCopyKeepsItsLines) {
  put(R + "/history.json", "remote");
  put(R + "/trelmark.log", "earlier run\n");
  writeLocal(local() + "/trelmark.log", "this run\n");
  // The history's read passes; the log's is refused.
  moto().injectReply("GetObject", 403,
                     "<Error><Code>AccessDenied</Code><Message>no key access</Message></Error>", 1, 1);
  LogCapture log("trelmark.lib.s3");
  s3::downloadAllFiles(s3, kBucket, R, base.path());
  EXPECT_TRUE(log.contains("  **Alert** the per-VPC log s3://" + kBucket + "/" + R +
                           "/trelmark.log could not be merged (")) << log.joined();
  EXPECT_TRUE(log.contains("AccessDenied")) << log.joined();
  EXPECT_TRUE(log.contains("): " + local() + "/trelmark.log keeps only this folder's lines, and this run leaves "
                           "the S3 copy's as they are")) << log.joined();
  EXPECT_EQ(readFile(local() + "/history.json"), "remote");
  EXPECT_EQ(readFile(local() + "/trelmark.log"), "this run\n");
  EXPECT_EQ(localFiles(local()), (std::set<std::string>{"history.json", "trelmark.log"})) << "no temporary left";

  writeLocal(local() + "/nat-1.txt", "new");
  s3::uploadAllFiles(s3, base.path(), R, kBucket, true);
  s3::uploadLastLines(s3, base.path(), R, kBucket);
  EXPECT_EQ(get(R + "/nat-1.txt"), "new");
  EXPECT_EQ(get(R + "/trelmark.log"), "earlier run\n");
}

// After the last upload, the log's last lines go up once more: only the log,
// only when it grew, logging nothing.
TEST_F(S3MirrorTest, TheLastLinesOfTheLogGoUpAloneAfterTheLastUpload) {
  writeLocal(local() + "/history.json", "h");
  writeLocal(local() + "/trelmark.log", "first lines\n");
  s3::downloadAllFiles(s3, kBucket, R, base.path());
  s3::uploadAllFiles(s3, base.path(), R, kBucket, true);
  const size_t puts = requestCount("PutObject");
  LogCapture log("trelmark");
  s3::uploadLastLines(s3, base.path(), R, kBucket);
  EXPECT_EQ(requestCount("PutObject"), puts) << "nothing new in the log: nothing sent";
  std::ofstream(local() + "/trelmark.log", std::ios::app) << "run done\n";
  writeLocal(local() + "/history.json", "changed after the last upload");
  s3::uploadLastLines(s3, base.path(), R, kBucket);
  EXPECT_EQ(requestCount("PutObject"), puts + 1);
  EXPECT_EQ(get(R + "/trelmark.log"), "first lines\nrun done\n");
  EXPECT_EQ(get(R + "/history.json"), "h");
  EXPECT_TRUE(log.messages().empty()) << log.joined();
}

// A killed write or download leaves a hidden temporary: it is no file of
// the mirror in either direction, and the next download cleans it.
TEST_F(S3MirrorTest, LeftoverTemporariesAreNeitherUploadedNorDownloaded) {
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  const std::string stale = ".history.json.tmp." + std::to_string(gone) + ".3";
  writeLocal(local() + "/history.json", "h");
  std::ofstream(local() + "/" + stale) << "half";
  makeDirs(local() + "/rt");
  std::ofstream(local() + "/rt/.rtb-1.txt.tmp." + std::to_string(gone) + ".0") << "half";
  s3::uploadAllFiles(s3, base.path(), R, kBucket);
  // rt holds no file of the mirror: it travels as an empty folder.
  EXPECT_EQ(keys(), (std::set<std::string>{R + "/history.json", R + "/rt/.empty-folder"}));

  put(R + "/.nat-1.txt.tmp.77.0", "half");  // left in the bucket by an older writer
  put(R + "/nat-1.txt");
  LogCapture log("trelmark.lib.s3");
  s3::downloadAllFiles(s3, kBucket, R, base.path());
  EXPECT_EQ(localFiles(local()), (std::set<std::string>{"history.json", "nat-1.txt"}));
  EXPECT_FALSE(log.contains(".tmp.")) << log.joined();
}

// One odd key must not stop every run of the VPC: a name the file system
// cannot hold, or a file and a folder of one name, is refused; the rest
// arrives, and the refused objects stay in the bucket after the upload.
TEST_F(S3MirrorTest, KeysThatCannotLandLocallyAreRefusedAndTheRestArrives) {
  const std::string longName = std::string(300, 'n') + ".txt";
  const std::string refused[] = {R + "/" + longName, R + "/deep/" + longName + "/x", R + "/history.json/x",
                                 R + "/nat/nat-1.txt", R + "/rt"};
  for (const auto& k : refused) put(k);
  put(R + "/history.json", "h");
  put(R + "/nat", "a file named like a folder");
  put(R + "/z.txt", "z");
  makeDirs(local() + "/rt/s1");
  writeLocal(local() + "/rt/s1/rtb-1.txt", "local");

  LogCapture log("trelmark.lib.s3");
  s3::downloadAllFiles(s3, kBucket, R, base.path());
  EXPECT_EQ(localFiles(local()), (std::set<std::string>{"history.json", "nat", "rt/s1/rtb-1.txt", "z.txt"}));
  EXPECT_TRUE(log.contains("  **Alert** S3 key " + R + "/" + longName +
                           " has a name too long for the local file system - not downloaded"))
      << log.joined();
  EXPECT_TRUE(log.contains("  **Alert** S3 key " + R + "/history.json/x clashes with the local file " + local() +
                           "/history.json - not downloaded"))
      << log.joined();
  EXPECT_TRUE(
      log.contains("  **Alert** S3 key " + R + "/rt clashes with the local folder " + local() + "/rt - not downloaded"))
      << log.joined();
  for (const auto& k : refused) EXPECT_TRUE(log.contains("  **Alert** S3 key " + k)) << k;

  s3::uploadAllFiles(s3, base.path(), R, kBucket);
  for (const auto& k : refused) EXPECT_EQ(keys().count(k), 1u) << k << " must stay in the bucket";
}

// ------------------------------------------------------------ dry run and folder delete

TEST_F(S3MirrorTest, DryRunListsAndLogsButSendsNothing) {
  put(R + "/old.txt", "old");
  put(R + "/keep.json", "remote keep");
  put(kSibling + "/x.txt");
  writeLocal(local() + "/keep.json", "local keep");
  writeLocal(local() + "/new.txt", "new");
  const auto bucketBefore = keys();
  std::map<std::string, size_t> sentBefore;
  for (const char* op : {"PutObject", "DeleteObject", "GetObject"}) sentBefore[op] = requestCount(op);
  Globals::dry_run = true;
  s3::downloadAllFiles(s3, kBucket, R, base.path());

  {
    LogCapture log("trelmark.lib.s3");
    s3::uploadAllFiles(s3, base.path(), R, kBucket);
    EXPECT_EQ(
        log.messages(),
        (std::vector<std::string>{
            "- Upload " + local() + " to S3", "  " + local() + "/keep.json to mirror/" + R + "/keep.json (dry run)",
            "  " + local() + "/new.txt to mirror/" + R + "/new.txt (dry run)",
            "- Remove from S3:", "  delete " + R + "/old.txt (dry run)",
            "- S3 mirror/" + R + ": 2 uploaded, 0 unchanged, 1 removed (dry run: nothing sent)"}));
  }
  TempDir other;
  {
    LogCapture log("trelmark.lib.s3");
    s3::downloadAllFiles(s3, kBucket, R, other.path());
    EXPECT_EQ(log.messages(), (std::vector<std::string>{"- Download S3 mirror/" + R + " to " + other.path() + "/" + R,
                                                        "  " + R + "/keep.json", "  " + R + "/old.txt"}));
  }
  {
    LogCapture log("trelmark.lib.s3");
    s3::deleteFolder(s3, kBucket, R);
    EXPECT_EQ(log.messages(),
              (std::vector<std::string>{"  " + R + "/keep.json (dry run)", "  " + R + "/old.txt (dry run)"}));
  }

  EXPECT_GT(requestCount("ListObjectsV2"), 0u);
  for (const char* op : {"PutObject", "DeleteObject", "GetObject"}) EXPECT_EQ(requestCount(op), sentBefore[op]) << op;
  EXPECT_EQ(keys(), bucketBefore);
  EXPECT_EQ(get(R + "/keep.json"), "remote keep");
  EXPECT_FALSE(pathExists(other.path() + "/backups"));
}

TEST_F(S3MirrorTest, FolderDeleteTouchesOnlyItsOwnFolder) {
  for (const auto& k :
       {R + "/a.txt", R + "/rt/s1/rtb-1.txt", kSibling + "/a.txt", std::string("backups/111/vpc-1.txt")})
    put(k);
  auto spy = std::make_shared<PagingSpy>(1);
  LogCapture log("trelmark.lib.s3");
  s3::deleteFolder(spy, kBucket, R);
  EXPECT_EQ(keys(), (std::set<std::string>{kSibling + "/a.txt", "backups/111/vpc-1.txt"}));
  EXPECT_EQ(log.messages(), (std::vector<std::string>{"  " + R + "/a.txt", "  " + R + "/rt/s1/rtb-1.txt"}));
  // Each page's object is deleted before the next page is asked for.
  std::vector<std::string> order;
  for (const auto& r : spy->requests) order.push_back(r.contains("Delete") ? "delete" : "list");
  EXPECT_EQ(order, (std::vector<std::string>{"list", "delete", "list", "delete"}));
}

// Lists through moto and adds `count` keys under `prefix` to a listing's
// first page, as objects the bucket holds.
class ExtraKeysLister : public aws::AwsClient {
 public:
  ExtraKeysLister(std::string prefix, int count)
      : aws::AwsClient("s3", "us-east-1", aws::AwsCredentials{"testing", "testing", ""}),
        prefix_(std::move(prefix)),
        count_(count) {}
  Json call(const std::string& operation, const Json& params) const override {
    Json reply = aws::AwsClient::call(operation, params);
    if (operation != "ListObjectsV2" || params.contains("ContinuationToken") || !reply.contains("Contents") ||
        reply["Contents"].empty())
      return reply;
    const Json like = reply["Contents"][0];
    for (int i = 0; i < count_; ++i) {
      Json object = like;
      object["Key"] = prefix_ + std::to_string(i) + ".json";
      reply["Contents"].push_back(object);
    }
    return reply;
  }

 private:
  std::string prefix_;
  int count_;
};

// Deletions go in DeleteObjects requests of up to 1,000 keys, each with the
// checksum S3 requires (the peer refuses one without, as S3 does): the
// upload's removals in one request, 1,001 of them in two. A key S3 refuses in a
// request that goes through (a bucket policy) fails the deletion, naming
// the key, and the request's other keys are gone.
TEST_F(S3MirrorTest, DeletionsGoInBatchesOfAThousandKeysAndARefusedKeyFailsTheDeletion) {
  // The keys of each DeleteObjects request since `mark`, and the number of
  // DeleteObject requests.
  auto sent = [&](size_t deletesMark, size_t singlesMark) {
    std::vector<size_t> batches;
    const Json requests = moto().requests("DeleteObjects");
    for (size_t i = deletesMark; i < requests.size(); ++i)
      batches.push_back(requests[i].value("keys", Json::array()).size());
    return std::make_pair(batches, requestCount("DeleteObject") - singlesMark);
  };

  // The upload's removal of three vanished files: one request.
  for (const char* name : {"a.txt", "b.txt", "c.txt", "d.txt"}) put(R + "/" + name);
  s3::downloadAllFiles(s3, kBucket, R, base.path());
  for (const char* name : {"b.txt", "c.txt", "d.txt"}) fs::remove(local() + "/" + name);
  size_t deletes = requestCount("DeleteObjects"), singles = requestCount("DeleteObject");
  s3::uploadAllFiles(s3, base.path(), R, kBucket);
  EXPECT_EQ(sent(deletes, singles), std::make_pair(std::vector<size_t>{3}, size_t{0}));
  EXPECT_EQ(keys(), (std::set<std::string>{R + "/a.txt"}));

  // The removal of 1,001 vanished files (listed beside a.txt, as a copy
  // that a run's steps emptied lists them): two requests, of 1,000 and 1.
  auto lister = std::make_shared<ExtraKeysLister>(R + "/rt/", 1001);
  resetS3DownloadsForTests();  // a new run, which lists the copy again
  s3::downloadAllFiles(s3, kBucket, R, base.path());
  deletes = requestCount("DeleteObjects");
  singles = requestCount("DeleteObject");
  s3::uploadAllFiles(lister, base.path(), R, kBucket);
  EXPECT_EQ(sent(deletes, singles), std::make_pair(std::vector<size_t>{1000, 1}, size_t{0}));
  put(kSibling + "/a.txt");

  // A refused key: named, and the other keys of its request are gone.
  for (const char* name : {"a.txt", "kept/b.txt", "c.txt"}) put(R + "/" + name);
  moto().denyS3Deletes(R + "/kept/");
  try {
    s3::deleteFolder(s3, kBucket, R);
    ADD_FAILURE() << "a refused key passed unseen";
  } catch (const aws::AwsError& e) {
    EXPECT_EQ(e.code(), "AccessDenied");
    EXPECT_NE(std::string(e.what()).find("s3://" + kBucket + "/" + R + "/kept/b.txt"), std::string::npos) << e.what();
  }
  EXPECT_EQ(keys(), (std::set<std::string>{R + "/kept/b.txt", kSibling + "/a.txt"}));
}

}  // namespace
}  // namespace trelmark
