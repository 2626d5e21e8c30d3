#include "package/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>

#include "support/test_support.h"

TEST(Files, AtomicWriteReplacesWholeFileAndLeavesNoTemporaries) {
  trelmark::testing::TempDir dir;
  std::string p = dir.file("a.json");
  trelmark::writeFileAtomic(p, "first");
  trelmark::writeFileAtomic(p, "second");
  EXPECT_EQ(trelmark::readFile(p), "second");
  int count = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.path())) (void)e, ++count;
  EXPECT_EQ(count, 1);
}

TEST(Files, AtomicWriteIntoMissingFolderFailsWithoutTouchingAnything) {
  trelmark::testing::TempDir dir;
  EXPECT_THROW(trelmark::writeFileAtomic(dir.file("no/such/x"), "x"), std::runtime_error);
}

// Backups are written this way: a file that is there is never replaced, not
// even by a writer that checked before another one wrote it.
TEST(Files, NewFileWriteNeverReplacesAnExistingFile) {
  trelmark::testing::TempDir dir;
  std::string p = dir.file("rtb-1.txt");
  EXPECT_TRUE(trelmark::writeNewFileAtomic(p, "first"));
  EXPECT_FALSE(trelmark::writeNewFileAtomic(p, "second"));
  EXPECT_EQ(trelmark::readFile(p), "first");
  int count = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.path())) (void)e, ++count;
  EXPECT_EQ(count, 1);
  EXPECT_THROW(trelmark::writeNewFileAtomic(dir.file("no/such/x"), "x"), std::runtime_error);
}

TEST(Files, SafeRelativePaths) {
  const std::pair<const char*, bool> cases[] = {
      {"a/b.json", true}, {"a", true},     {"", false},     {"/etc/passwd", false}, {"a//b", false},
      {"a/./b", false},   {"../x", false}, {"a/..", false}, {"a/", false},          {"..", false},
  };
  for (auto [p, ok] : cases) EXPECT_EQ(trelmark::isSafeRelativePath(p), ok) << p;
  EXPECT_FALSE(trelmark::isSafeRelativePath(std::string("a\0b", 3)));
  EXPECT_FALSE(trelmark::isSafeName("a/b"));
  EXPECT_THROW(trelmark::safeJoin("/base", "../x"), std::runtime_error);
  EXPECT_EQ(trelmark::safeJoin("/base", "x/y"), "/base/x/y");
  // The refusal shows the name with its control characters escaped.
  try {
    trelmark::requireSafeName(std::string("vpc\0\n../x", 9), "VPC id");
    ADD_FAILURE() << "an unsafe name passed";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "unsafe VPC id \"vpc\\u0000\\n../x\" for a backup path");
  }
  EXPECT_EQ(trelmark::requireSafeRelativePath("a/b", "folder"), "a/b");
  EXPECT_THROW(trelmark::requireSafeRelativePath("a/../b", "folder"), std::runtime_error);
}

namespace {

struct Step {
  std::string name;
  std::string path;
};

std::vector<Step> stepsOf(const std::function<void()>& write) {
  std::vector<Step> steps;
  trelmark::setFileStepObserverForTests([&](const std::string& s, const std::string& p) { steps.push_back({s, p}); });
  write();
  trelmark::setFileStepObserverForTests(nullptr);
  return steps;
}

std::vector<std::string> names(const std::string& folder) {
  std::vector<std::string> out;
  for (auto& e : std::filesystem::directory_iterator(folder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

// The content reaches the disk before its name does, and the name reaches
// the disk (the folder is synced) before the write returns; a new folder's
// entry is synced in its parent.
TEST(Files, DurableWritesSyncTheFileBeforeItsNameAndTheFolderAfterIt) {
  trelmark::testing::TempDir dir;
  const std::string folder = dir.file("a/b");
  auto mk = stepsOf([&] { trelmark::makeDirs(folder); });
  ASSERT_EQ(mk.size(), 4u);
  EXPECT_EQ(mk[0].name + " " + mk[0].path, "mkdir " + dir.file("a"));
  EXPECT_EQ(mk[1].name + " " + mk[1].path, "syncdir " + dir.path());
  EXPECT_EQ(mk[2].name + " " + mk[2].path, "mkdir " + folder);
  EXPECT_EQ(mk[3].name + " " + mk[3].path, "syncdir " + dir.file("a"));

  const std::string target = folder + "/h.json";
  for (bool backup : {false, true}) {
    SCOPED_TRACE(backup ? "new file" : "replacing write");
    auto steps = stepsOf([&] {
      if (backup)
        trelmark::writeNewFileAtomic(folder + "/rtb-1.txt", "x");
      else
        trelmark::writeFileAtomic(target, "x");
    });
    std::vector<std::string> order;
    for (const auto& s : steps) order.push_back(s.name);
    EXPECT_EQ(order, (std::vector<std::string>{"create", "write", "sync", backup ? "link" : "rename", "syncdir"}));
    ASSERT_EQ(steps.size(), 5u);
    EXPECT_TRUE(trelmark::isTemporaryName(std::filesystem::path(steps[0].path).filename().string()));
    EXPECT_EQ(steps[2].path, steps[0].path) << "the temporary file is synced";
    EXPECT_EQ(steps[4].path, folder);
  }
}

// A process killed at any step of a write leaves the old content or the new
// one, never a mix; its temporary file is removed by the next write there.
TEST(Files, AWriteKilledAtAnyStepLeavesTheOldOrTheNewFile) {
  for (const char* killAt : {"create", "write", "sync", "rename", "syncdir"}) {
    SCOPED_TRACE(killAt);
    trelmark::testing::TempDir dir;
    const std::string target = dir.file("history.json");
    trelmark::writeFileAtomic(target, "old");
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const std::string at = killAt;
      trelmark::setFileStepObserverForTests([&](const std::string& s, const std::string&) {
        if (s == at) ::_exit(0);
      });
      trelmark::writeFileAtomic(target, "new content");
      ::_exit(3);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the write did not reach the step";
    const std::string now = trelmark::readFile(target);
    EXPECT_TRUE(now == "old" || now == "new content") << now;
    if (std::string(killAt) == "rename" || std::string(killAt) == "syncdir") {
      EXPECT_EQ(now, "new content");
    }

    trelmark::writeFileAtomic(dir.file("other.json"), "y");
    EXPECT_EQ(names(dir.path()), (std::vector<std::string>{"history.json", "other.json"}))
        << "the killed write's temporary is cleaned when the folder is next written";
  }
}

TEST(Files, TemporariesAreExclusiveAndOnlyThoseOfGoneWritersAreCleaned) {
  trelmark::testing::TempDir dir;
  const std::string target = dir.file("memento.json");
  std::string a, b;
  int fa = trelmark::openTemporaryBeside(target, a);
  int fb = trelmark::openTemporaryBeside(target, b);
  ::close(fa);
  ::close(fb);
  EXPECT_NE(a, b);
  // A long name still gets a temporary name that the file system takes.
  std::string c;
  ::close(trelmark::openTemporaryBeside(dir.file(std::string(250, 'n')), c));

  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  const std::string stale = ".memento.json.tmp." + std::to_string(gone) + ".0";
  std::ofstream(dir.file(stale)) << "half";  // a killed writer's leftover
  std::ofstream(dir.file(".hidden")) << "not a temporary";
  trelmark::removeStaleTemporaries(dir.path());
  auto left = names(dir.path());
  EXPECT_EQ(std::count(left.begin(), left.end(), stale), 0);
  for (const auto& live : {a, b, c})
    EXPECT_EQ(std::count(left.begin(), left.end(), std::filesystem::path(live).filename().string()), 1)
        << "a live writer's temporary stays";
  EXPECT_EQ(std::count(left.begin(), left.end(), ".hidden"), 1);

  const std::pair<const char*, bool> cases[] = {
      {".a.json.tmp.12.0", true}, {"a.json.tmp.12.0", false}, {".a.json", false}, {".a.json.tmp.x.0", false}};
  for (auto [name, temp] : cases) EXPECT_EQ(trelmark::isTemporaryName(name), temp) << name;
  // What the S3 mirror leaves out: temporaries and the folder lock only.
  const std::pair<const char*, bool> localOnly[] = {
      {".a.json.tmp.12.0", true}, {".trelmark.lock", true}, {"trelmark.lock", false}, {".hidden", false}};
  for (auto [name, local] : localOnly) EXPECT_EQ(trelmark::isLocalOnlyName(name), local) << name;
}

namespace {
mode_t modeOf(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}
}  // namespace

// An operator's chmod on a history or backup holds across every rewrite; a
// file written afresh gets what the umask allows.
TEST(Files, ARewriteKeepsTheModeOfTheFileItReplacesAndNewFilesFollowTheUmask) {
  trelmark::testing::TempDir dir;
  const mode_t oldMask = ::umask(027);
  for (mode_t mode : {0600, 0640, 0444, 0664}) {
    const std::string p = dir.file("memento-" + std::to_string(mode) + ".json");
    trelmark::writeFileAtomic(p, "first");
    ASSERT_EQ(::chmod(p.c_str(), mode), 0);
    trelmark::writeFileAtomic(p, "second");
    EXPECT_EQ(modeOf(p), mode) << std::oct << mode;
    EXPECT_EQ(trelmark::readFile(p), "second");
  }
  trelmark::writeFileAtomic(dir.file("new.json"), "x");
  EXPECT_TRUE(trelmark::writeNewFileAtomic(dir.file("backup.txt"), "x"));
  ::umask(oldMask);
  EXPECT_EQ(modeOf(dir.file("new.json")), 0640u);
  EXPECT_EQ(modeOf(dir.file("backup.txt")), 0640u);
}

// A planted link must not feed another file into a restore or a merge; a
// rewrite replaces the link itself and leaves its target alone.
TEST(Files, ReadsRefuseASymlinkAndARewriteReplacesItWithoutTouchingTheTarget) {
  trelmark::testing::TempDir dir;
  const std::string target = dir.file("elsewhere.txt");
  std::ofstream(target) << "secret";
  ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
  const std::string link = dir.file("history.json");
  std::filesystem::create_symlink(target, link);
  try {
    trelmark::readFile(link);
    ADD_FAILURE() << "a symlink was read";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("it is a symbolic link"), std::string::npos) << e.what();
  }
  trelmark::writeFileAtomic(link, "new");
  EXPECT_FALSE(std::filesystem::is_symlink(link));
  EXPECT_EQ(trelmark::readFile(link), "new");
  EXPECT_EQ(trelmark::readFile(target), "secret");
  EXPECT_EQ(modeOf(target), 0600u);
}

// Files larger than one read are compared piece by piece: a difference past
// the first piece, or a prefix longer than the file, is found.
TEST(Files, AFileBeginsWithAnotherOnlyWhenEveryPieceMatches) {
  trelmark::testing::TempDir dir;
  const std::string big(200000, 'x');
  std::string otherTail = big;
  otherTail[150000] = 'y';
  struct Case {
    const char* name;
    std::string file, prefix;
    bool begins;
  };
  const Case cases[] = {
      {"empty prefix", big, "", true},
      {"equal", big, big, true},
      {"a prefix over several pieces", big + "more lines\n", big, true},
      {"a difference in a later piece", big + "more", otherTail, false},
      {"a prefix longer than the file", big, big + "x", false},
  };
  for (const auto& c : cases) {
    trelmark::writeFileAtomic(dir.file("file"), c.file);
    trelmark::writeFileAtomic(dir.file("prefix"), c.prefix);
    EXPECT_EQ(trelmark::fileBeginsWith(dir.file("file"), dir.file("prefix")), c.begins) << c.name;
  }
}

// A content given piece by piece lands whole; a producer that fails midway
// leaves the file as it was and no temporary.
TEST(Files, AWriteOfPiecesLandsWholeOrNotAtAll) {
  trelmark::testing::TempDir dir;
  const std::string p = dir.file("log");
  trelmark::writeFileAtomic(p, "old\n");
  trelmark::writeFileAtomic(p, [](const trelmark::ContentWriter& write) {
    for (int i = 0; i < 3; ++i) write(std::string(70000, static_cast<char>('a' + i)));
  });
  EXPECT_EQ(trelmark::readFile(p), std::string(70000, 'a') + std::string(70000, 'b') + std::string(70000, 'c'));
  EXPECT_THROW(trelmark::writeFileAtomic(p,
                                         [](const trelmark::ContentWriter& write) {
                                           write("half");
                                           throw std::runtime_error("cannot read the source");
                                         }),
               std::runtime_error);
  EXPECT_EQ(trelmark::readFile(p).size(), 210000u);
  int count = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.path())) (void)e, ++count;
  EXPECT_EQ(count, 1);
}
