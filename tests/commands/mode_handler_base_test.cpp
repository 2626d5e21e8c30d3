// The handler registry and the per-VPC log the start-up opens.
#include "commands/mode_handler_base.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <stdexcept>

#include "commands/handler_fixtures.h"
#include "commands/vpc_start.h"
#include "lib/sharedkit.h"
#include "package/files.h"
#include "package/folder_lock.h"
#include "package/logging.h"
#include "support/test_support.h"

namespace trelmark {
namespace {

using testing::TempDir;

// Each operation runs the start-up first and records its name only after it, so a start-up that
// throws (busy folder, refused configuration) leaves calls empty; cleanup has no start-up at all.
class RecordingHandler : public BaseCaseHandler {
 public:
  using BaseCaseHandler::BaseCaseHandler;
  std::vector<std::string> calls;

  void execute(const Json& config) override {
    // The result is kept in a local so the VpcStart lives until the operation returns instead of
    // being destroyed at once.
    const auto start = started(config, "execute");
    calls.push_back("execute");
    logging::getLogger("trelmark.commands.test").info("  execute ran");
  }
  void revert(const Json& config) override {
    const auto start = started(config, "revert");
    calls.push_back("revert");
    // Throws after the start-up, so a test can show that the per-VPC log was opened anyway and
    // that the error reaches the caller unchanged.
    throw std::runtime_error("revert failed");
  }
  void cleanup(const Json&) override { calls.push_back("cleanup"); }
  int resize(const Json& config) {
    const auto start = started(config, "resize");
    // A fixed value, so a test can check that the start-up passes the operation's own result
    // through.
    return 7;
  }

 private:
  // The start-up of an operation that sends nothing: the local locks and the
  // per-VPC log.
  std::optional<VpcStart> started(const Json& config, const std::string& operation) {
    VpcStartOptions options;
    // This is an operation that sends nothing. The banner names the handler and the operation; the
    // tests expect "<module name>.Manager.<operation>".
    options.sends = false;
    options.banner = operationBanner(*this, operation);
    return startVpc(logging::getLogger("trelmark.commands.test"), config, options);
  }
};

class HandlerRegistry : public ::testing::Test {
 protected:
  // The registry is shared by the whole process, so it is emptied both before and after each test;
  // otherwise handlers registered here would remain for other tests.
  void SetUp() override { BaseCaseHandler::resetForTests(); }
  void TearDown() override { BaseCaseHandler::resetForTests(); }
};

TEST_F(HandlerRegistry, KeysEachHandlerByItsModuleNameAndTheLastOneWins) {
  EXPECT_EQ(modeIdOf("trelmark.commands.keep_one_exitgate_per_az"), "keep_one_exitgate_per_az");
  EXPECT_EQ(modeIdOf("standalone"), "standalone");

  auto first = std::make_shared<RecordingHandler>("trelmark.commands.keep_one_exitgate_per_az");
  auto second = std::make_shared<RecordingHandler>("trelmark.commands.keep_one_exitgate_per_az", "Other");
  auto elsewhere = std::make_shared<RecordingHandler>("trelmark.commands.prepare_exitgate_az_affinity");
  auto bare = std::make_shared<RecordingHandler>("standalone");
  // Registered in this order: second has the same module name as first and replaces it, which
  // leaves three entries.
  for (const auto& h : {first, second, elsewhere, bare}) BaseCaseHandler::register_(h);

  EXPECT_EQ(BaseCaseHandler::find("keep_one_exitgate_per_az"), second);
  EXPECT_EQ(BaseCaseHandler::find("prepare_exitgate_az_affinity"), elsewhere);
  EXPECT_EQ(BaseCaseHandler::find("standalone"), bare);
  EXPECT_EQ(BaseCaseHandler::find("delete_exitgates_release_eips"), nullptr);
  // An unregistered id and the empty string both give nullptr.
  EXPECT_EQ(BaseCaseHandler::find(""), nullptr);
  EXPECT_EQ(BaseCaseHandler::map().size(), 3u);
}

class LoggedOperation : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::resetProcessState();
    config_ = testing::singleVpcConfig(dir_.path());
    // Runs after the configuration exists, so the main log goes under the temporary root; the
    // first test reads it at out/log/trelmark.log.
    Common::initLogLocation(config_);
  }
  void TearDown() override {
    // Flushed before the reset so that buffered lines reach their files first.
    logging::flushAll();
    testing::resetProcessState();
  }
  std::string vpcLog() {
    logging::flushAll();
    // Flushes first, because lines still held in a buffer would be missing from the file that is
    // read.
    return readFile(testing::vpcFolder(dir_.path()) + "/trelmark.log");
  }

  TempDir dir_;
  Json config_;
  RecordingHandler handler_{"trelmark.commands.keep_one_exitgate_per_az"};
};

TEST_F(LoggedOperation, OpensThePerVpcLogAndWritesTheBannerBeforeTheOperation) {
  // The VPC folder is absent at first, so a log found later shows that execute created it.
  EXPECT_FALSE(pathExists(testing::vpcFolder(dir_.path())));
  handler_.execute(config_);
  EXPECT_EQ(handler_.calls, std::vector<std::string>{"execute"});

  const std::string text = vpcLog();
  // The banner is framed by 45 dashes: one run of dashes is searched for before its position and
  // one after it.
  const std::string dashes(45, '-');
  auto banner = text.find("trelmark.commands.keep_one_exitgate_per_az.Manager.execute");
  ASSERT_NE(banner, std::string::npos) << text;
  EXPECT_NE(text.rfind(dashes, banner), std::string::npos);
  EXPECT_NE(text.find(dashes, banner), std::string::npos);
  EXPECT_GT(text.find("  execute ran"), banner);
  // The main log gets the same lines.
  EXPECT_NE(readFile(dir_.path() + "/out/log/trelmark.log").find("Manager.execute"), std::string::npos);

  // Every call opens the log again; the file is appended to.
  handler_.execute(config_);
  const std::string again = vpcLog();
  // The second banner is searched for from banner + 1 so that the first is skipped. The prefix
  // compare shows the second call appended to the file and did not rewrite it.
  EXPECT_NE(again.find("  execute ran", again.find("Manager.execute", banner + 1)), std::string::npos);
  EXPECT_EQ(again.compare(0, text.size(), text), 0);
}

TEST_F(LoggedOperation, OpensTheLogEvenWhenTheOperationFailsAndPassesResultsAndErrorsThrough) {
  EXPECT_EQ(handler_.resize(config_), 7);
  try {
    handler_.revert(config_);
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "revert failed");
  }
  const std::string text = vpcLog();
  EXPECT_NE(text.find("trelmark.commands.keep_one_exitgate_per_az.Manager.resize"), std::string::npos);
  EXPECT_NE(text.find("trelmark.commands.keep_one_exitgate_per_az.Manager.revert"), std::string::npos);
  // The banner uses the module name given to the handler, never the name of the base class's file.
  EXPECT_EQ(text.find("mode_handler_base.Manager"), std::string::npos);
}

// A folder that another process holds stops the operation before its log
// opens: nothing of the refused run lands in the holder's per-VPC log.
TEST_F(LoggedOperation, ABusyFolderStopsTheOperationBeforeTheLogOpens) {
  const std::string folder = testing::vpcFolder(dir_.path());
  int ready[2];
  // The pipe orders the two processes: the parent blocks on read until the child holds the lock,
  // so execute cannot run before the lock is taken.
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = ::fork();
  if (holder == 0) {
    // The child holds the lock until it is killed; if its write fails, it exits with status 2 and
    // the parent's read fails.
    FolderLock lock(folder);
    char ok = 1;
    if (::write(ready[1], &ok, 1) != 1) ::_exit(2);
    while (true) ::pause();
  }
  char ok = 0;
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  // Refused inside the start-up, before the body runs or the log opens.
  EXPECT_THROW(handler_.execute(config_), FolderInUseError);
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  EXPECT_TRUE(handler_.calls.empty());
  EXPECT_FALSE(pathExists(folder + "/trelmark.log"));
}

TEST_F(LoggedOperation, ARefusedConfigurationStopsBeforeTheLogOpens) {
  Json refused = config_;
  // An id that no mode has is refused before the start-up creates the VPC folder.
  refused["id"] = "no_such_mode";
  EXPECT_THROW(handler_.execute(refused), std::runtime_error);
  EXPECT_TRUE(handler_.calls.empty());
  EXPECT_FALSE(pathExists(testing::vpcFolder(dir_.path())));
}

}  // namespace
}  // namespace trelmark
