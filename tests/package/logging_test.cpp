/*
 * Checks the logging package's dictionary configuration and its file handler. Records from a child
 * logger reach the handlers of a configured ancestor when they are at or above the handler's
 * level. Reapplying a configuration appends to the log instead of truncating it. A file handler
 * refuses a symbolic link at its name. SetUp and TearDown reset process-wide state, so configured
 * loggers do not carry over from one test to the next.
 */
#include "package/logging.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "package/files.h"
#include "support/test_support.h"

namespace lg = trelmark::logging;

class LoggingTest : public ::testing::Test {
 protected:
  void SetUp() override { trelmark::testing::resetProcessState(); }
  void TearDown() override { trelmark::testing::resetProcessState(); }
};

TEST_F(LoggingTest, RecordsReachAncestorHandlersAboveThreshold) {
  trelmark::testing::TempDir dir;
  // The logger is at DEBUG and the handler at 15, so the handler does the filtering: debug records
  // are dropped, while detail and warning pass. The handler is listed twice, yet the expected file
  // holds each line once.
  trelmark::Json cfg = {
      {"formatters", {{"f", {{"format", "%(levelname)s %(name)s %(message)s"}}}}},
      {"handlers",
       {{"file",
         {{"class", "logging.FileHandler"},
          {"formatter", "f"},
          {"level", 15},
          {"filename", dir.file("x.log")},
          {"mode", "a"}}}}},
      {"loggers", {{"trelmark", {{"level", "DEBUG"}, {"handlers", {"file", "file"}}, {"propagate", false}}}}}};
  lg::addLevelName(15, "DETAIL");
  lg::dictConfig(cfg);
  // trelmark.lib.s3 has no entry of its own, so its records go up to the trelmark logger's
  // handler, and %(name)s still prints the child's full name.
  auto& l = lg::getLogger("trelmark.lib.s3");
  l.debug("hidden");
  l.detail("shown");
  l.warning("warn");
  lg::flushAll();
  EXPECT_EQ(trelmark::readFile(dir.file("x.log")), "DETAIL trelmark.lib.s3 shown\nWARNING trelmark.lib.s3 warn\n");
  // Re-applying reopens in append mode and closes the old handler.
  lg::dictConfig(cfg);
  l.info("again");
  lg::flushAll();
  // A single copy of "again" shows that the replaced handler no longer writes.
  EXPECT_EQ(trelmark::readFile(dir.file("x.log")),
            "DETAIL trelmark.lib.s3 shown\nWARNING trelmark.lib.s3 warn\nINFO trelmark.lib.s3 again\n");
}

// A symlink planted at a log's name is refused, in either mode: the lines
// never land in the file it points at, and a failed configuration leaves
// the handlers in force as they were.
TEST_F(LoggingTest, AFileHandlerRefusesASymlinkAtItsName) {
  trelmark::testing::TempDir dir;
  const std::string target = dir.file("elsewhere.txt");
  trelmark::writeFileAtomic(target, "kept\n");
  const std::string link = dir.file("trelmark.log");
  std::filesystem::create_symlink(target, link);
  // Both modes are tried, because mode w would truncate the target if it followed the link.
  for (const char* mode : {"a", "w"}) {
    SCOPED_TRACE(mode);
    try {
      lg::FileHandler handler(link, mode);
      ADD_FAILURE() << "the log opened through a symlink";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "cannot open log file " + link + ": it is a symbolic link");
    }
    trelmark::Json cfg = {{"handlers", {{"file", {{"class", "logging.FileHandler"}, {"filename", link}, {"mode", mode}}}}},
                          {"loggers", {{"trelmark", {{"level", "INFO"}, {"handlers", {"file"}}}}}}};
    EXPECT_THROW(lg::dictConfig(cfg), std::runtime_error);
    lg::getLogger("trelmark").info("not for the target");
  }
  EXPECT_EQ(trelmark::readFile(target), "kept\n");
  // A regular file is still appended to.
  std::filesystem::remove(link);
  trelmark::writeFileAtomic(link, "earlier\n");
  {
    // The handler is scoped so that it is gone before the file is read back.
    lg::FileHandler handler(link, "a");
    handler.handle(lg::Record{"trelmark", lg::INFO, "INFO", "later", 0});
  }
  EXPECT_EQ(trelmark::readFile(link), "earlier\nlater\n");
}
