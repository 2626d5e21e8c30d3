#include "package/files.h"

#include <gtest/gtest.h>

#include <filesystem>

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
      {"a/b.json", true}, {"a", true},     {"", false},      {"/etc/passwd", false}, {"a//b", false},
      {"a/./b", false},   {"../x", false}, {"a/..", false}, {"a/", false},          {"..", false},
  };
  for (auto [p, ok] : cases) EXPECT_EQ(trelmark::isSafeRelativePath(p), ok) << p;
  EXPECT_FALSE(trelmark::isSafeRelativePath(std::string("a\0b", 3)));
  EXPECT_FALSE(trelmark::isSafeName("a/b"));
  EXPECT_THROW(trelmark::safeJoin("/base", "../x"), std::runtime_error);
  EXPECT_EQ(trelmark::safeJoin("/base", "x/y"), "/base/x/y");
}
