// Connectivity tests: the shell runner, the generated test configuration and
// the test command with its memento. The suite is a stand-in package of ours
// (tests/emulators/quillvane_testlibs) that passes or fails on demand.
#include "lib/test.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "package/Globals.h"
#include "package/exceptions.h"
#include "package/files.h"
#include "package/json_text.h"
#include "package/memento.h"
#include "support/test_support.h"

namespace trelmark {
namespace {

using testing::LogCapture;
using testing::ScopedEnv;
using testing::TempDir;

class TestModuleTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::resetProcessState(); }
  void TearDown() override { testing::resetProcessState(); }

  std::string input(const std::string& text) {
    std::string path = dir.file("input.json");
    writeFileAtomic(path, text);
    return path;
  }
  std::string output() const { return dir.file("out.json"); }

  TempDir dir;
};

// ---------------------------------------------------------------- exec_cmd

TEST_F(TestModuleTest, ExecCmdReturnsTheStatusAndLogsStandardError) {
  struct Case {
    std::vector<std::string> cmds;
    int status;
    int level;
    std::string message;
  };
  const Case cases[] = {
      {{"echo to-stdout; echo to-stderr >&2"}, 0, logging::INFO, " to-stderr\n"},
      {{"true"}, 0, logging::INFO, " "},
      {{"echo broken >&2; exit 1"}, 1, logging::ERROR, " broken\n"},
      {{"exit 7"}, 7, logging::ERROR, " "},
      {{"kill -TERM $$"}, 128 + 15, logging::ERROR, " "},
      {{"test \"$1-$2\" = \"a b-c\"", "a b", "c"}, 0, logging::INFO, " "},  // positional parameters
  };
  for (const auto& c : cases) {
    LogCapture logs;
    EXPECT_EQ(trelmark::Test::exec_cmd(dir.path(), c.cmds), c.status) << c.cmds[0];
    ASSERT_EQ(logs.records().size(), 1u) << c.cmds[0];
    EXPECT_EQ(logs.records()[0].level, c.level) << c.cmds[0];
    EXPECT_EQ(logs.records()[0].message, c.message) << c.cmds[0];
    EXPECT_EQ(logs.records()[0].logger, "trelmark.lib.test");
  }
}

TEST_F(TestModuleTest, ExecCmdRunsInTheFolderAndDrainsBothStreams) {
  // Far more than a pipe holds on each stream: reading one stream to its end
  // first would block the command on the other.
  LogCapture logs;
  EXPECT_EQ(
      trelmark::Test::exec_cmd(dir.path(), {"head -c 1000000 /dev/zero | tr '\\0' o; head -c 1000000 /dev/zero | tr "
                                            "'\\0' e >&2; pwd > here"}),
      0);
  EXPECT_EQ(logs.records().at(0).message.size(), 1000001u);
  EXPECT_EQ(readFile(dir.file("here")), dir.path() + "\n");

  EXPECT_THROW(trelmark::Test::exec_cmd(dir.file("missing"), {"true"}), std::runtime_error);
}

// ---------------------------------------------------------------- run_test

class RunTestTest : public TestModuleTest {
 protected:
  void SetUp() override {
    TestModuleTest::SetUp();
    // The command names its interpreter; without it on PATH the suite cannot
    // run, and that must show as a failure, never as a pass.
    ASSERT_EQ(std::system("command -v python >/dev/null 2>&1"), 0)
        << "`python` is not on PATH: the connectivity test command '" << trelmark::Test::TEST_COMMAND << "' cannot run";
    ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  }
  void TearDown() override {
    EXPECT_EQ(::chdir(TM_SOURCE_DIR), 0);
    TestModuleTest::TearDown();
  }
  ScopedEnv path_{"PYTHONPATH", std::string(TM_SOURCE_DIR) + "/tests/emulators"};
  ScopedEnv marker_{"TRELMARK_FAKE_SUITE_MARKER", std::nullopt};
};

TEST_F(RunTestTest, TheSuiteDecidesPassOrFail) {
  ScopedEnv marker("TRELMARK_FAKE_SUITE_MARKER", dir.file("ran"));
  {
    ScopedEnv result("TRELMARK_FAKE_SUITE_RESULT", "pass");
    LogCapture logs;
    EXPECT_TRUE(trelmark::Test::run_test());
    EXPECT_EQ(logs.messages().front(), "- Run tests");
  }
  {
    ScopedEnv result("TRELMARK_FAKE_SUITE_RESULT", "fail");
    LogCapture logs;
    EXPECT_FALSE(trelmark::Test::run_test());
    EXPECT_EQ(logs.records().back().level, logging::ERROR);
    EXPECT_NE(logs.joined().find("connectivity test failed on demand"), std::string::npos) << logs.joined();
  }
  EXPECT_EQ(readFile(dir.file("ran")), dir.path() + "\n" + dir.path() + "\n") << "run in the working directory";
}

TEST_F(RunTestTest, ADryRunCountsAsPassedWithoutStartingTheSuite) {
  ScopedEnv marker("TRELMARK_FAKE_SUITE_MARKER", dir.file("ran"));
  ScopedEnv result("TRELMARK_FAKE_SUITE_RESULT", "fail");
  Globals::dry_run = true;
  LogCapture logs;
  EXPECT_TRUE(trelmark::Test::run_test());
  EXPECT_EQ(logs.messages(), std::vector<std::string>{"- Run tests (dry run)"});
  EXPECT_FALSE(pathExists(dir.file("ran")));
}

TEST_F(RunTestTest, AMissingInterpreterFailsNamingTheCommand) {
  ScopedEnv path("PATH", dir.path());
  ScopedEnv result("TRELMARK_FAKE_SUITE_RESULT", "pass");
  LogCapture logs;
  EXPECT_FALSE(trelmark::Test::run_test());
  EXPECT_TRUE(logs.contains(trelmark::Test::TEST_COMMAND)) << logs.joined();
}

// ---------------------------------------------------------------- test configurations

const char* kEntries = R"([
  {"gw_subnet_id": "subnet-1", "instance": "i-1", "gw_public_ip": "old"},
  {"gw_subnet_id": "subnet-2", "instance": "i-2"},
  {"gw_subnet_id": "subnet-1", "instance": "i-3"},
  {"gw_subnet_id": "SUBNET-2", "instance": "i-4"}
])";

TEST_F(TestModuleTest, OneSettingIsMergedIntoEveryMatchingEntry) {
  Json setting = Json::parse(R"({"gw_name": "spoke-1", "gw_public_ip": "3.3.3.3", "gw_subnet_id": "subnet-1"})");
  LogCapture logs;
  trelmark::Test::generate_test_config(input(kEntries), output(), setting);
  const std::string expected =
      "[\n"
      "  {\n"
      "    \"gw_subnet_id\": \"subnet-1\",\n"
      "    \"instance\": \"i-1\",\n"
      "    \"gw_public_ip\": \"3.3.3.3\",\n"
      "    \"gw_name\": \"spoke-1\"\n"
      "  },\n"
      "  {\n"
      "    \"gw_subnet_id\": \"subnet-1\",\n"
      "    \"instance\": \"i-3\",\n"
      "    \"gw_name\": \"spoke-1\",\n"
      "    \"gw_public_ip\": \"3.3.3.3\"\n"
      "  }\n"
      "]\n";
  EXPECT_EQ(readFile(output()), expected);
  auto lines = logs.messages();
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_EQ(lines[3], "Launch unittest");
  EXPECT_EQ(lines[7], "- Generate test config: " + output());
  EXPECT_EQ(lines[8], "  " + expected.substr(0, expected.size() - 1));
  EXPECT_EQ(readFile(dir.file("input.json")), kEntries) << "the operator's file is never rewritten";
}

TEST_F(TestModuleTest, SeveralSettingsGroupTheOutputBySetting) {
  Json settings = Json::parse(R"([
    {"gw_subnet_id": "subnet-2", "gw_name": "a"},
    {"gw_subnet_id": "subnet-1", "gw_name": "b", "gw_public_ip": "1.1.1.1"},
    {"gw_subnet_id": "subnet-2", "gw_name": "c", "extra": 1}
  ])");
  Json out = trelmark::Test::generate_test_configs(input(kEntries), output(), settings);
  Json entry2 = Json::parse(R"({"gw_subnet_id": "subnet-2", "instance": "i-2", "gw_name": "c", "extra": 1})");
  Json expected =
      Json::array({entry2, Json::parse(R"({"gw_subnet_id": "subnet-1", "instance": "i-1", "gw_public_ip": "1.1.1.1",
                                               "gw_name": "b"})"),
                   Json::parse(R"({"gw_subnet_id": "subnet-1", "instance": "i-3", "gw_name": "b",
                                               "gw_public_ip": "1.1.1.1"})"),
                   entry2});
  EXPECT_EQ(out, expected);
  EXPECT_EQ(Json::parse(readFile(output())), expected);
}

TEST_F(TestModuleTest, NoMatchWritesAnEmptyArrayAndFailsOutsideADryRun) {
  struct Case {
    const char* name;
    bool dry_run;
    bool fileExists;
    bool many;
    Json setting;
    std::string failure;  // "" for none
  };
  Json other = Json::parse(R"({"gw_subnet_id": "subnet-9"})");
  Json nameOnly = Json::parse(R"({"gw_name": "spoke-1"})");
  const Case cases[] = {
      {"no entry for the subnet", false, true, false, other, "Failed to find test EC2 for testing spoke in subnet-9"},
      {"dry run", true, true, false, other, ""},
      {"no file, single", false, false, false, other, "Failed to find test EC2 for testing spoke in subnet-9"},
      {"no file, single, dry run", true, false, false, other, ""},
      {"setting without a subnet", false, true, false, nameOnly, "Failed to find test EC2 for testing spoke"},
      {"setting without a subnet, dry run", true, true, false, nameOnly, ""},
      {"many, no match", false, true, true, other, "Failed to find test EC2 for testing spoke in subnet-9"},
      {"many, dry run", true, true, true, other, ""},
  };
  for (const auto& c : cases) {
    testing::resetProcessState();
    Globals::dry_run = c.dry_run;
    ::unlink(output().c_str());
    std::string in = c.fileExists ? input(kEntries) : dir.file("absent.json");
    std::string failure;
    try {
      if (c.many) {
        EXPECT_EQ(trelmark::Test::generate_test_configs(in, output(), Json::array({c.setting})), Json::array())
            << c.name;
      } else {
        trelmark::Test::generate_test_config(in, output(), c.setting);
      }
    } catch (const QuillvaneRollbackException& e) {
      failure = e.what();
    }
    EXPECT_EQ(failure.substr(0, c.failure.size()), c.failure) << c.name;
    EXPECT_EQ(failure.empty(), c.failure.empty()) << c.name;
    EXPECT_EQ(readFile(output()), "[]\n") << c.name;
  }
}

TEST_F(TestModuleTest, AMissingFileStopsSeveralSettingsAtOnceEvenInADryRun) {
  Globals::dry_run = true;
  writeFileAtomic(output(), "earlier\n");
  std::string missing = dir.file("absent.json");
  try {
    trelmark::Test::generate_test_configs(missing, output(), Json::array({Json{{"gw_subnet_id", "subnet-1"}}}));
    ADD_FAILURE();
  } catch (const QuillvaneRollbackException& e) {
    EXPECT_EQ(std::string(e.what()), missing + " not found");
  }
  EXPECT_EQ(readFile(output()), "earlier\n");
}

TEST_F(TestModuleTest, AnUnusableTestConfigurationWritesNothing) {
  const char* texts[] = {"not json", R"({"gw_subnet_id": "subnet-1"})", R"([1, 2])",
                         R"([{"gw_subnet_id": "subnet-1"}, {"instance": "i-9"}])"};
  for (const char* text : texts) {
    ::unlink(output().c_str());
    EXPECT_THROW(trelmark::Test::generate_test_config(input(text), output(), Json{{"gw_subnet_id", "subnet-1"}}),
                 std::runtime_error)
        << text;
    EXPECT_FALSE(pathExists(output())) << text;
  }
}

// ---------------------------------------------------------------- command and memento

class TestCmdTest : public RunTestTest {};

// A command of another class names itself in the banner.
class OtherTestCmd : public TestCmd {
 public:
  using TestCmd::TestCmd;

 protected:
  std::string className() const override { return "OtherTestCmd"; }
};

TEST_F(TestCmdTest, APassedTestReturnsAMementoOfItsConfiguration) {
  ScopedEnv result("TRELMARK_FAKE_SUITE_RESULT", "pass");
  Json gws = Json::parse(R"([{"gw_subnet_id": "subnet-2", "gw_name": "s"}])");
  OtherTestCmd cmd(input(kEntries), output(), gws);
  EXPECT_FALSE(cmd.test_config.has_value());
  LogCapture logs;
  auto memento = cmd.execute();
  ASSERT_TRUE(memento);
  Json merged = Json::parse(R"([{"gw_subnet_id": "subnet-2", "instance": "i-2", "gw_name": "s"}])");
  EXPECT_EQ(memento->toDict(), (Json{{"test_config", merged}}));
  EXPECT_EQ(logs.messages()[3], "OtherTestCmd");
  memento->restore();
  memento->restore();
  EXPECT_EQ(readFile(output()), dumpJson(merged, 2) + "\n");
}

TEST_F(TestCmdTest, AFailedSuiteRaisesAfterTheConfigurationIsWritten) {
  ScopedEnv result("TRELMARK_FAKE_SUITE_RESULT", "fail");
  TestCmd cmd(input(kEntries), output(), Json::parse(R"([{"gw_subnet_id": "subnet-2"}])"));
  try {
    cmd.execute();
    ADD_FAILURE();
  } catch (const QuillvaneRollbackException& e) {
    EXPECT_EQ(std::string(e.what()), "EC2 test failure");
  }
  ASSERT_TRUE(cmd.test_config.has_value());
  EXPECT_EQ(cmd.test_config->size(), 1u);
  EXPECT_TRUE(pathExists(output()));
}

TEST_F(TestCmdTest, ADryRunPassesWithoutMatchesButNotWithoutTheFile) {
  ScopedEnv result("TRELMARK_FAKE_SUITE_RESULT", "fail");
  Globals::dry_run = true;
  TestCmd cmd(input(kEntries), output(), Json::parse(R"([{"gw_subnet_id": "subnet-7"}])"));
  auto memento = cmd.execute();
  EXPECT_EQ(memento->test_config, Json::array());
  EXPECT_EQ(readFile(output()), "[]\n");

  TestCmd missing(dir.file("absent.json"), output(), Json::array());
  EXPECT_THROW(missing.execute(), QuillvaneRollbackException);
}

TEST_F(TestCmdTest, TheMementoComesBackFromItsStoredForm) {
  resetMementoKindsForTests();
  registerTestMementos();
  Json stored{{"test_config", Json::parse(R"([{"gw_subnet_id": "a"}, {"gw_subnet_id": "b"}])")}};
  MementoPtr m = buildMemento("TestMemento", stored);
  EXPECT_EQ(m->kind(), "TestMemento");
  EXPECT_EQ(m->toDict(), stored);
  resetMementoKindsForTests();
}

}  // namespace
}  // namespace trelmark
