/*
 * Tests Common's logging setup. addLoggingLevel registers custom levels. initLogLocation builds
 * the main log folder and the handler configuration. initLogPerVpc points a file handler at a
 * per-VPC folder. Each test starts and ends with a reset process state in a fresh temporary
 * directory. read flushes every logger before reading, so buffered lines are seen. Order matters:
 * initLogPerVpc throws before initLogLocation, and a second initLogLocation fails.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "lib/sharedkit.h"
#include "package/Globals.h"
#include "package/exceptions.h"
#include "package/files.h"
#include "package/logconf.h"
#include "package/logging.h"
#include "support/test_support.h"

using trelmark::Common;
using trelmark::Json;
namespace lg = trelmark::logging;

namespace {

class CommonLogging : public ::testing::Test {
 protected:
  void SetUp() override { trelmark::testing::resetProcessState(); }
  void TearDown() override { trelmark::testing::resetProcessState(); }

  std::string read(const std::string& path) {
    lg::flushAll();
    // A missing file reads as "", so a test can compare a log that was never written.
    return trelmark::pathExists(path) ? trelmark::readFile(path) : "";
  }
  static size_t count(const std::string& text, const std::string& needle) {
    size_t n = 0;
    // Searching again from p + 1 counts overlapping matches: "aa" occurs twice in "aaa".
    for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
    return n;
  }
  trelmark::testing::TempDir dir;
};

// Returns what() of a thrown std::exception, or "" when f returns normally, so "" means success.
std::string failureOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

}  // namespace

TEST_F(CommonLogging, AddLoggingLevelRefusesKnownNamesInOrderAndRegistersNothing) {
  // Registered first so that the third case reaches the check against the logger class.
  lg::addLoggerOperation("onlyonloggers");
  struct Case {
    const char* level;
    std::optional<std::string> method;
    std::string message;
  };
  // Shows the order of checks: the level name is checked first, even with a fresh method. Next the
  // method is checked against the logging module, and last against the logger class.
  const std::vector<Case> cases = {
      {"INFO", std::string("fresh"), "INFO already defined in logging module"},
      {"NEWLEVEL", std::string("debug"), "debug already defined in logging module"},
      {"NEWLEVEL", std::string("onlyonloggers"), "onlyonloggers already defined in logger class"},
      {"WARNING", std::string("debug"), "WARNING already defined in logging module"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.message);
    EXPECT_EQ(failureOf([&] { Common::addLoggingLevel(tc.level, 12, tc.method); }), tc.message);
  }
  // After the four refusals nothing is left behind: NEWLEVEL is unknown, "fresh" is absent, and
  // level 12 has only the default name.
  EXPECT_EQ(lg::levelByName("NEWLEVEL"), -1);
  EXPECT_FALSE(lg::facilityHasMember("fresh"));
  EXPECT_EQ(lg::getLevelName(12), "Level 12");
}

TEST_F(CommonLogging, AddLoggingLevelWithEmptyOrNoMethodNameUsesTheLowerCasedLevelName) {
  for (const std::optional<std::string>& method : {std::optional<std::string>(), std::optional<std::string>("")}) {
    // Reset on each round, because the first round's "TRACE" would otherwise make the second
    // round's registration fail.
    trelmark::testing::resetProcessState();
    Common::addLoggingLevel("TRACE", 5, method);
    EXPECT_EQ(lg::levelByName("TRACE"), 5);
    EXPECT_EQ(lg::getLevelName(5), "TRACE");
    EXPECT_TRUE(lg::facilityHasMember("TRACE"));
    EXPECT_TRUE(lg::facilityHasMember("trace"));
    EXPECT_TRUE(lg::loggerHasOperation("trace"));
    // The derived "trace" now belongs to the logging module, so reusing it as a method name for
    // another level fails.
    EXPECT_EQ(failureOf([] { Common::addLoggingLevel("OTHER", 6, "trace"); }),
              "trace already defined in logging module");
  }
}

TEST_F(CommonLogging, DetailPassesEveryHandlerAndDebugNone) {
  Common::initLogLocation({{"log_output_path", dir.file("out")}});
  Common::initLogPerVpc(dir.file("vpc"));
  ::testing::internal::CaptureStdout();
  auto& log = lg::getLogger("trelmark.lib.s3");
  log.debug("debug-line");
  // Level 15 is DETAIL. It passes the console, main and per-VPC handlers, while debug is filtered
  // out of all three.
  log.log(15, "detail-line");
  log.info("info-line");
  lg::flushAll();
  std::string console = ::testing::internal::GetCapturedStdout();

  for (const std::string& text :
       {console, read(dir.file("out/log/trelmark.log")), read(dir.file("vpc/trelmark.log"))}) {
    EXPECT_NE(text.find("detail-line"), std::string::npos) << text;
    EXPECT_NE(text.find("info-line"), std::string::npos) << text;
    EXPECT_EQ(text.find("debug-line"), std::string::npos) << text;
  }
  EXPECT_NE(read(dir.file("vpc/trelmark.log")).find("DETAIL   detail-line"), std::string::npos);
  EXPECT_EQ(lg::getLevelName(15), "DETAIL");
  const Json& handlers = trelmark::logconf::logging_config()["handlers"];
  EXPECT_EQ(handlers["consoleHandler"]["level"], 15);
  EXPECT_EQ(handlers["logConsoleHandler"]["level"], 15);
  EXPECT_EQ(handlers["logConsoleHandler"]["filename"], dir.file("out") + "/log/trelmark.log");
  // The per-VPC handler appends, uses the "simpleTime" format, and is serialised with its keys in
  // this exact order.
  EXPECT_EQ(handlers["logPerVpc"].dump(),
            R"({"class":"logging.FileHandler","formatter":"simpleTime","level":15,"filename":")" + dir.file("vpc") +
                R"(/trelmark.log","mode":"a"})");
}

// The console splits by level, so a run whose standard output goes to a file
// still shows its errors and alerts; the log files keep every line.
TEST_F(CommonLogging, WarningsAndErrorsGoToStandardErrorTheLogsKeepEverything) {
  Common::initLogLocation({{"log_output_path", dir.file("out")}});
  Common::initLogPerVpc(dir.file("vpc"));
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  auto& log = lg::getLogger("trelmark.commands.some_mode");
  log.detail("detail-line");
  log.info("info-line");
  log.warning("warning-line");
  log.error("error-line");
  lg::getLogger("trelmark").log(lg::CRITICAL, "critical-line");
  lg::flushAll();
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();
  // Console lines carry only the message text. Levels below WARNING go to standard output, and
  // WARNING and above go to standard error.
  EXPECT_EQ(out, "detail-line\ninfo-line\n");
  EXPECT_EQ(err, "warning-line\nerror-line\ncritical-line\n");
  for (const std::string& text : {read(dir.file("out/log/trelmark.log")), read(dir.file("vpc/trelmark.log"))})
    for (const char* line : {"detail-line", "info-line", "warning-line", "error-line", "critical-line"})
      EXPECT_NE(text.find(line), std::string::npos) << line << " in " << text;
}

TEST_F(CommonLogging, LogFolderIsCreatedWithItsParentsOrReused) {
  trelmark::Globals::dry_run = true;  // folders are made in a dry run too
  // Both a and b are created along with log.
  Common::initLogLocation({{"log_output_path", dir.file("a/b")}});
  EXPECT_TRUE(trelmark::isDirectory(dir.file("a/b/log")));
  lg::getLogger("trelmark").info("first");
  // An existing folder and main log are reused; re-applying never wipes it.
  Common::initLogPerVpc(dir.file("a/b/log"));
  lg::getLogger("trelmark").info("second");
  std::string main = read(dir.file("a/b/log/trelmark.log"));
  EXPECT_NE(main.find("first"), std::string::npos);
  EXPECT_NE(main.find("second"), std::string::npos);
}

TEST_F(CommonLogging, NumericLogOutputPathNamesTheFolderInDecimal) {
  auto saved = std::filesystem::current_path();
  // The working directory moves into the temporary directory so that the relative folder "42"
  // lands there. The handler filename stays relative.
  std::filesystem::current_path(dir.path());
  Common::initLogLocation({{"log_output_path", 42}});
  std::filesystem::current_path(saved);
  EXPECT_TRUE(trelmark::isDirectory(dir.file("42/log")));
  EXPECT_EQ(trelmark::logconf::logging_config()["handlers"]["logConsoleHandler"]["filename"], "42/log/trelmark.log");
}

TEST_F(CommonLogging, SecondInitLogLocationFailsBeforeTouchingAnything) {
  Common::initLogLocation({{"log_output_path", dir.file("one")}});
  const Json before = trelmark::logconf::logging_config();
  // The refusal comes from DETAIL being registered again. The "two" folder is never created and
  // the configuration stays unchanged, while the first call's handler keeps writing to "one".
  EXPECT_EQ(failureOf([&] {
              Common::initLogLocation({{"log_output_path", dir.file("two")}});
            }),
            "DETAIL already defined in logging module");
  EXPECT_FALSE(trelmark::pathExists(dir.file("two")));
  EXPECT_EQ(trelmark::logconf::logging_config(), before);
  lg::getLogger("trelmark").info("still here");
  EXPECT_NE(read(dir.file("one/log/trelmark.log")).find("still here"), std::string::npos);
}

TEST_F(CommonLogging, UnusableLogLocationIsAnError) {
  trelmark::writeFileAtomic(dir.file("file"), "x");
  struct Case {
    const char* what;
    Json config;
  };
  const std::vector<Case> cases = {
      {"missing", Json::object()},
      {"null", {{"log_output_path", nullptr}}},
      {"a list", {{"log_output_path", Json::array({"a"})}}},
      {"a file where the folder goes", {{"log_output_path", dir.file("file")}}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    // Reset per case, so each value is tried against a clean logging setup.
    trelmark::testing::resetProcessState();
    EXPECT_NE(failureOf([&] { Common::initLogLocation(tc.config); }), "");
  }
  trelmark::testing::resetProcessState();
  // With no log location set, a per-VPC log cannot start.
  EXPECT_THROW(Common::initLogPerVpc(dir.file("vpc")), std::runtime_error);  // before initLogLocation
}

TEST_F(CommonLogging, PerVpcLogSwitching) {
  Common::initLogLocation({{"log_output_path", dir.path()}});
  trelmark::makeDirs(dir.file("vpc1"));
  // An earlier file in the per-VPC folder is appended to, not truncated, which is why "earlier
  // run" is still first.
  trelmark::writeFileAtomic(dir.file("vpc1/trelmark.log"), "earlier run\n");
  auto& log = lg::getLogger("trelmark.commands.m");

  Common::initLogPerVpc(dir.file("vpc1"));
  log.info("one");
  // Applying the same folder again leaves a single active handler, so each line appears once.
  Common::initLogPerVpc(dir.file("vpc1"));
  log.info("two");
  std::string vpc1 = read(dir.file("vpc1/trelmark.log"));
  EXPECT_EQ(vpc1.rfind("earlier run\n", 0), 0u);
  EXPECT_EQ(count(vpc1, "one"), 1u);  // one handler in force, not two
  EXPECT_EQ(count(vpc1, "two"), 1u);

  trelmark::Globals::dry_run = true;
  // In a dry run the nested folder is still created, and from then on vpc1 stops receiving lines.
  Common::initLogPerVpc(dir.file("deep/vpc2"));
  log.info("three");
  EXPECT_EQ(read(dir.file("vpc1/trelmark.log")), vpc1);
  EXPECT_NE(read(dir.file("deep/vpc2/trelmark.log")).find("three"), std::string::npos);
  std::string main = read(dir.file("log/trelmark.log"));
  EXPECT_EQ(count(main, "one"), 1u);
  EXPECT_EQ(count(main, "three"), 1u);

  // Each initLogPerVpc call adds one more "logPerVpc" entry to the logger's handler list (three
  // calls give three entries), while the counts above show each line written once.
  EXPECT_EQ(trelmark::logconf::logging_config()["loggers"]["trelmark"]["handlers"],
            Json::parse(R"(["consoleHandler", "logConsoleHandler", "logPerVpc", "logPerVpc", "logPerVpc"])"));
}
