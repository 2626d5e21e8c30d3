#pragma once
// Connectivity tests: the generated test configuration (the operator's
// test-instance entries that test the gateways, with the gateways' addresses
// merged in) and the external test suite, run as a shell command; and the
// command that makes a passed test a recorded step of a migration.
//
// In a dry run the suite is not started and counts as passed; the generated
// file is still written.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "package/json.h"
#include "package/memento.h"

namespace trelmark {

class Test {
 public:
  Test() = delete;

  // The external suite, run in the current working directory.
  static constexpr const char* TEST_COMMAND = "python -m unittest quillvane_testlibs.test_ping.remote_tests --failfast";

  // Runs cmds[0] through /bin/sh in `cdpath` (further items are the shell's
  // positional parameters), logs its standard error and returns its exit
  // status; a command ended by a signal gives 128 + the signal. Throws
  // std::runtime_error when it cannot be started in `cdpath`.
  static int exec_cmd(const std::string& cdpath, const std::vector<std::string>& cmds);

  // Writes the entries of `ifilename` (a JSON array of objects; a missing file
  // counts as empty) that the gateway setting selects by gw_subnet_id, with the
  // setting merged in, to `ofilename`. Outside a dry run, no match throws
  // QuillvaneRollbackException after the file is written.
  static void generate_test_config(const std::string& ifilename, const std::string& ofilename, const Json& test_config);
  // The same for a list of settings, grouped by setting; a missing `ifilename`
  // throws QuillvaneRollbackException "<ifilename> not found" at once.
  // Returns the array that was written.
  static Json generate_test_configs(const std::string& ifilename, const std::string& ofilename,
                                    const Json& test_configs);

  // Throws, naming what is wrong, unless `ifilename` is a JSON array of at
  // least one object, each with a subnet id (a text) as gw_subnet_id: a file
  // no gateway can find its test in fails a run at its test step, after its
  // changes; checked before the first.
  static void checkTestConfig(const std::string& ifilename);

  // The gateways of `test_configs` (generate_test_configs's settings) that no
  // entry of `written` (what it wrote) tests: "<gw_name> (<gw_subnet_id>)".
  // They go untested, and the run goes on.
  static std::vector<std::string> untested(const Json& test_configs, const Json& written);

  // True when the suite passed (always in a dry run).
  static bool run_test();
};

class TestMemento : public Memento {
 public:
  explicit TestMemento(Json test_config);
  static constexpr const char* KIND = "TestMemento";
  std::string kind() const override { return KIND; }
  // A test has nothing to undo.
  void restore() override {}
  Json toDict() const override;  // {"test_config": [...]}
  std::string describe(bool undoing) const override {
    return undoing ? "passing over the connectivity test (nothing to undo)" : "running the connectivity test";
  }
  static MementoPtr fromDict(const Json& attributes);

  Json test_config;
};

// Generates the test configuration for the gateways, runs the suite, and
// returns a memento only when it passed (QuillvaneRollbackException
// "EC2 test failure" otherwise), so that a rerun skips a passed test.
class TestCmd {
 public:
  TestCmd(std::string input_test_config, std::string output_test_config, Json gw_infos);
  virtual ~TestCmd() = default;

  std::shared_ptr<TestMemento> execute();
  std::shared_ptr<TestMemento> _saveMemento() const;

  std::string input_test_config;
  std::string output_test_config;
  Json gw_infos;
  std::optional<Json> test_config;  // set once the configuration is generated

 protected:
  // Shown in the operation banner; a derived command names itself.
  virtual std::string className() const { return "TestCmd"; }
};

// Registers "TestMemento".
void registerTestMementos();

}  // namespace trelmark
