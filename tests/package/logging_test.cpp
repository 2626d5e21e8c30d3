#include "package/logging.h"

#include <gtest/gtest.h>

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
  EXPECT_EQ(trelmark::readFile(dir.file("x.log")),
            "DETAIL trelmark.lib.s3 shown\nWARNING trelmark.lib.s3 warn\nINFO trelmark.lib.s3 again\n");
}
