// The program's YAML road with a test handler registered: which operation
// runs, what it sees, and the exit status.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "commands/handler_fixtures.h"
#include "commands/mode_handler_base.h"
#include "commands/mode_steps.h"
#include "package/AppExitStatus.h"
#include "package/Globals.h"
#include "package/exceptions.h"
#include "package/files.h"
#include "package/logging.h"
#include "programs/trelmark_main.h"
#include "support/test_support.h"

namespace trelmark {
namespace {

using testing::TempDir;

struct Seen {
  std::string op;
  bool dry_run;
  int cmdcnt;
};

class DispatchHandler : public BaseCaseHandler {
 public:
  using BaseCaseHandler::BaseCaseHandler;
  std::vector<Seen> calls;
  std::function<void()> onExecute = [] {};

  void execute(const Json&) override {
    record("execute");
    onExecute();
  }
  void revert(const Json&) override { record("revert"); }
  void cleanup(const Json&) override { record("cleanup"); }
  void clear_s3(const Json&, VpcOperation) override { record("clear_s3"); }
  void s3_download(const Json&) override { record("s3_download"); }

 private:
  void record(const std::string& op) { calls.push_back({op, Globals::dry_run, Globals::cmdcnt}); }
};

class YamlModeDispatch : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override {
    testing::resetProcessState();
    BaseCaseHandler::resetForTests();
  }
  void reset() {
    testing::resetProcessState();
    BaseCaseHandler::resetForTests();
    handler_ = std::make_shared<DispatchHandler>("trelmark.commands.keep_one_exitgate_per_az");
    BaseCaseHandler::register_(handler_);
  }
  int run(std::vector<std::string> args, const Json& config) {
    const std::string path = testing::writeConfig(dir_.file("mode.yaml"), config);
    args.insert(args.begin(), {"/usr/local/bin/trelmark", "--yaml_file", path});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    return trelmark::main(static_cast<int>(args.size()), argv.data());
  }
  std::string mainLog() {
    logging::flushAll();
    return readFile(dir_.path() + "/out/log/trelmark.log");
  }

  TempDir dir_;
  std::shared_ptr<DispatchHandler> handler_;
};

TEST_F(YamlModeDispatch, RunsTheS3ClearWhenAskedAndThenExactlyOneOperation) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> ops;
  };
  const Case cases[] = {
      {{}, {"execute"}},
      {{"--revert"}, {"revert"}},
      {{"--cleanup"}, {"cleanup"}},
      {{"--s3_download_only"}, {"s3_download"}},
      {{"--clear_s3"}, {"clear_s3", "execute"}},
      {{"--clear_s3", "--revert"}, {"clear_s3", "revert"}},
      {{"--clear_s3", "--s3_download_only"}, {"clear_s3", "s3_download"}},
      // Options of the direct road are not applied here; the help runs nothing.
      {{"--profile", "p", "--region=us-east-1"}, {"execute"}},
      {{"-h", "--profile", "p"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    reset();
    EXPECT_EQ(run(c.args, testing::singleVpcConfig(dir_.path())), 0);
    std::vector<std::string> ops;
    for (const auto& s : handler_->calls) ops.push_back(s.op);
    EXPECT_EQ(ops, c.ops);
  }
}

TEST_F(YamlModeDispatch, SetsDryRunAndTheCommandCountBeforeTheOperation) {
  EXPECT_EQ(run({"--s3_download_only", "--dry_run"}, testing::singleVpcConfig(dir_.path())), 0);
  ASSERT_EQ(handler_->calls.size(), 1u);
  EXPECT_TRUE(handler_->calls[0].dry_run);
  EXPECT_EQ(handler_->calls[0].cmdcnt, -1);

  // A mode that counts its steps reads the count.
  reset();
  handler_ = std::make_shared<DispatchHandler>("trelmark.commands.delete_exitgates_release_eips");
  BaseCaseHandler::register_(handler_);
  EXPECT_EQ(run({"--cmdcnt", "2"}, testing::singleVpcConfig(dir_.path(), "delete_exitgates_release_eips")), 0);
  ASSERT_EQ(handler_->calls.size(), 1u);
  EXPECT_FALSE(handler_->calls[0].dry_run);
  EXPECT_EQ(handler_->calls[0].cmdcnt, 2);
}

TEST_F(YamlModeDispatch, TheExitStatusComesFromAppExitStatusOrFromTheHandlersOwnStop) {
  struct Case {
    const char* name;
    std::function<void()> execute;
    int status;
    const char* logged;  // a line the main log must hold, or ""
  };
  const Case cases[] = {
      {"returns", [] {}, 0, ""},
      {"returns after setting a status", [] { AppExitStatus::set(3); }, 3, ""},
      {"ends the process itself", [] { throw ProcessExit{1}; }, 1, ""},
      {"an error nobody handled", [] { throw KeyError("vpc_id"); }, 1, "**Error** 'vpc_id'"},
      {"a plain runtime error", [] { throw std::runtime_error("boom"); }, 1, "**Error** boom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    handler_->onExecute = c.execute;
    EXPECT_EQ(run({}, testing::singleVpcConfig(dir_.path())), c.status);
    if (*c.logged) {
      EXPECT_NE(mainLog().find(c.logged), std::string::npos) << mainLog();
    }
  }
}

TEST_F(YamlModeDispatch, AnUnknownOrMissingIdStopsWithStatus1AndNamesIt) {
  Json unknown = testing::singleVpcConfig(dir_.path(), "prepare_exitgate_az_affinity");
  EXPECT_EQ(run({}, unknown), 1);
  std::string log = mainLog();
  auto banner = log.find(std::string(45, '#'));
  auto error = log.find("**Error** no mode handler for id 'prepare_exitgate_az_affinity'");
  EXPECT_NE(banner, std::string::npos) << log;
  EXPECT_NE(error, std::string::npos) << log;
  EXPECT_LT(banner, error);

  reset();
  Json noId = testing::singleVpcConfig(dir_.path());
  noId.erase("id");
  EXPECT_EQ(run({"--clear_s3"}, noId), 1);
  EXPECT_NE(mainLog().find("has no id"), std::string::npos);
  EXPECT_TRUE(handler_->calls.empty());
}

TEST_F(YamlModeDispatch, TheCommandLineBannerShowsEveryArgumentButNoPassword) {
  EXPECT_EQ(run({"--controller-password", "hunter2", "--profile", "p9", "--controller-pass=hunter3"},
                testing::singleVpcConfig(dir_.path())),
            0);
  const std::string log = mainLog();
  EXPECT_NE(log.find("trelmark --yaml_file " + dir_.file("mode.yaml") +
                     " --controller-password **** --profile p9 --controller-pass=****"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("hunter"), std::string::npos);
}

}  // namespace
}  // namespace trelmark
