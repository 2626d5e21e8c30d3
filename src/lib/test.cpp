/*
 * Picks the operator's test-instance entries whose gw_subnet_id equals a gateway setting's, merges
 * each setting into its entries, and writes the result atomically as the generated test
 * configuration. It also runs the external suite through /bin/sh in a forked child and collects
 * the child's output. generate_test_config and generate_test_configs both go readEntries, then
 * matching, then merge, then writeGenerated, while checkTestConfig applies the same entry checks
 * ahead of time. TestCmd::execute generates the file from its gw_infos, runs the suite, and only
 * on a pass returns a TestMemento holding the written array, which registerTestMementos lets the
 * registry rebuild through TestMemento::fromDict.
 */
#include "lib/test.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "lib/sharedkit.h"
#include "package/Globals.h"
#include "package/exceptions.h"
#include "package/files.h"
#include "package/json_text.h"
#include "package/logging.h"
#include "package/values.h"

namespace trelmark {
namespace {

// All of this file's messages go to one named logger.
logging::Logger& log() { return logging::getLogger("trelmark.lib.test"); }

// Shell status of a command that could not be found.
constexpr int kCommandNotFound = 127;

// The ends are opened close-on-exec; dup2 in the child clears that flag on the new descriptors,
// while the status pipe keeps it so a successful exec closes that pipe's write end.
struct Pipe {
  int fd[2] = {-1, -1};
  Pipe() {
    if (::pipe2(fd, O_CLOEXEC) != 0)
      throw std::runtime_error(std::string("cannot create a pipe: ") + std::strerror(errno));
  }
  ~Pipe() {
    closeEnd(0);
    closeEnd(1);
  }
  // Resetting to -1 makes a second close, including the one in the destructor, do nothing.
  void closeEnd(int i) {
    if (fd[i] >= 0) ::close(fd[i]);
    fd[i] = -1;
  }
};

// Reads both streams until both are at their end, so that a command filling
// one pipe never blocks while the other is read.
void drain(int outFd, int errFd, std::string& out, std::string& err) {
  // poll waits without a timeout. A stream whose descriptor is set to -1 is ignored by poll and by
  // the loop below.
  pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  int remaining = 2;
  char buf[65536];
  while (remaining > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(std::string("cannot read the command's output: ") + std::strerror(errno));
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;
        --remaining;
      }
    }
  }
}

// A parse error is reported with the file name, and the result must be an array whose every
// element is an object; an empty array passes here.
Json readEntries(const std::string& ifilename) {
  Json entries;
  try {
    entries = Json::parse(readFile(ifilename));
  } catch (const Json::parse_error& e) {
    throw std::runtime_error("test configuration " + ifilename + " is not valid JSON: " + e.what());
  }
  if (!entries.is_array()) throw std::runtime_error("test configuration " + ifilename + " is not a JSON array");
  for (const auto& e : entries)
    if (!e.is_object())
      throw std::runtime_error("test configuration " + ifilename + " holds an entry that is not an object");
  return entries;
}

// Indexes of the entries a setting selects: equal gw_subnet_id. A setting
// without one selects nothing; an entry without one cannot be judged.
std::vector<size_t> matching(const Json& entries, const Json& setting, const std::string& ifilename) {
  // A setting that is not an object throws TypeError. Entries missing gw_subnet_id throw only once
  // the setting has one, and equality is JSON equality, so a text id never matches a numeric one.
  // Indexes come out in ascending order.
  if (!setting.is_object()) throw TypeError("a gateway setting must be a mapping, got " + pyRepr(setting));
  std::vector<size_t> out;
  if (!setting.contains("gw_subnet_id")) return out;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (!entries[i].contains("gw_subnet_id"))
      throw std::runtime_error("test configuration " + ifilename + ": entry " + std::to_string(i) +
                               " has no gw_subnet_id");
    if (entries[i]["gw_subnet_id"] == setting["gw_subnet_id"]) out.push_back(i);
  }
  return out;
}

// Members the entry has keep their place; new ones follow in the setting's order.
void merge(Json& entry, const Json& setting) {
  // The setting's values overwrite the entry's members of the same name.
  for (const auto& [name, value] : setting.items()) entry[name] = value;
}

std::string noMatchMessage(const Json& setting) {
  if (setting.is_object() && setting.contains("gw_subnet_id"))
    return "Failed to find test EC2 for testing spoke in " + pyStr(setting["gw_subnet_id"]);
  return "Failed to find test EC2 for testing spoke: the gateway setting has no gw_subnet_id";
}

// Logs and writes the generated file; outside a dry run an empty result fails.
void writeGenerated(const std::string& ifilename, const std::string& ofilename, const Json& output,
                    const std::string& noMatch) {
  // The file is written before the empty check, so a failing run still leaves "[]" on disk.
  std::string text = dumpJson(output, 2);
  log().info("  " + text);
  writeFileAtomic(ofilename, text + "\n");
  // The same file finds no instance again.
  if (output.empty() && !Globals::dry_run)
    throw LastingRollbackException(
        noMatch, "name a test instance of each gateway's subnet in " + ifilename + " (test.input_test_config)");
}

}  // namespace

// The argument vector is /bin/sh -c cmds[0] sh followed by the rest, so "sh" becomes $0 and
// cmds[1] becomes $1. For example, {"echo $1", "x"} prints x.
int Test::exec_cmd(const std::string& cdpath, const std::vector<std::string>& cmds) {
  if (cmds.empty()) throw std::invalid_argument("exec_cmd needs a command line");
  Pipe out, err, status;
  std::vector<std::string> argvText = {"/bin/sh", "-c", cmds[0], "sh"};
  argvText.insert(argvText.end(), cmds.begin() + 1, cmds.end());
  std::vector<char*> argv;
  // The pointers are taken before fork, so the child does not allocate; they stay valid while
  // argvText lives.
  for (auto& a : argvText) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error(std::string("cannot start a command: ") + std::strerror(errno));
  if (pid == 0) {
    // Only async-signal-safe calls until exec; a failure is reported through
    // the status pipe as its errno.
    ::dup2(out.fd[1], STDOUT_FILENO);
    ::dup2(err.fd[1], STDERR_FILENO);
    int e = 0;
    if (::chdir(cdpath.c_str()) != 0) {
      e = errno;
    } else {
      ::execv("/bin/sh", argv.data());
      e = errno;
    }
    // The child sends the errno of the failed chdir or exec and exits with 127.
    ssize_t ignored = ::write(status.fd[1], &e, sizeof e);
    (void)ignored;
    ::_exit(kCommandNotFound);
  }
  // The parent's write ends must be closed, or drain would never see end of stream on the three
  // pipes.
  out.closeEnd(1);
  err.closeEnd(1);
  status.closeEnd(1);

  int startErrno = 0;
  ssize_t got;
  // Reading zero bytes means exec closed the status pipe, so the command started; a full int is
  // the child's errno.
  do {
    got = ::read(status.fd[0], &startErrno, sizeof startErrno);
  } while (got < 0 && errno == EINTR);

  std::string outText, errText;
  drain(out.fd[0], err.fd[0], outText, errText);
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  // The child's output is drained and the child reaped before this throw, so a failed start leaves
  // no zombie.
  if (got == static_cast<ssize_t>(sizeof startErrno)) {
    throw std::runtime_error("cannot start the command in " + cdpath + ": " + std::strerror(startErrno));
  }
  // A normal exit gives its status and a signal gives 128 plus its number, so SIGKILL (9) gives
  // 137; anything else gives 1.
  int code = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : WIFSIGNALED(wstatus) ? 128 + WTERMSIG(wstatus) : 1;
  // Standard output is the suite's own report and is not kept.
  log().log(code == 0 ? logging::INFO : logging::ERROR, " " + errText);
  return code;
}

void Test::generate_test_config(const std::string& ifilename, const std::string& ofilename, const Json& test_config) {
  Common::logOperation("Launch unittest");
  log().info("- Generate test config: " + ofilename);
  // A missing file gives no entries, and so an empty output that throws in writeGenerated outside
  // a dry run.
  Json entries = pathExists(ifilename) ? readEntries(ifilename) : Json::array();
  Json output = Json::array();
  for (size_t i : matching(entries, test_config, ifilename)) {
    merge(entries[i], test_config);
    output.push_back(entries[i]);
  }
  writeGenerated(ifilename, ofilename, output, noMatchMessage(test_config));
}

void Test::checkTestConfig(const std::string& ifilename) {
  if (!pathExists(ifilename)) throw std::runtime_error("test configuration " + ifilename + " not found");
  const Json entries = readEntries(ifilename);
  if (entries.empty())
    throw std::runtime_error("test configuration " + ifilename + " holds no entry: no gateway would find its test");
  // The result is discarded; the call is made only for its check that every entry has
  // gw_subnet_id.
  matching(entries, Json{{"gw_subnet_id", nullptr}}, ifilename);
  // A subnet id is a text: an entry of another kind never matches a gateway.
  for (size_t i = 0; i < entries.size(); ++i) {
    const Json& id = entries[i]["gw_subnet_id"];
    if (!id.is_string() || id.get<std::string>().empty())
      throw std::runtime_error("test configuration " + ifilename + ": entry " + std::to_string(i) +
                               " has gw_subnet_id " + pyRepr(id) + ", not a subnet id");
  }
}

// Settings that are not objects are skipped. A setting without gw_subnet_id is always listed,
// since a null id never counts as found. For example, {"gw_name":"g1","gw_subnet_id":"subnet-1"}
// with no written entry gives "g1 (subnet-1)", and a setting with no text gw_name is listed as
// "?".
std::vector<std::string> Test::untested(const Json& test_configs, const Json& written) {
  std::vector<std::string> left;
  for (const auto& setting : test_configs) {
    if (!setting.is_object()) continue;
    const Json id = setting.value("gw_subnet_id", Json());
    const bool found = std::any_of(written.begin(), written.end(), [&](const Json& entry) {
      return !id.is_null() && entry.value("gw_subnet_id", Json()) == id;
    });
    if (found) continue;
    const std::string name = setting.value("gw_name", Json()).is_string() ? setting["gw_name"].get<std::string>() : "?";
    left.push_back(name + (id.is_null() ? "" : " (" + pyStr(id) + ")"));
  }
  return left;
}

Json Test::generate_test_configs(const std::string& ifilename, const std::string& ofilename, const Json& test_configs) {
  Common::logOperation("Launch unittest");
  log().info("- Generate test config: " + ofilename);
  // The file check comes before the list check, and both come before any read.
  if (!pathExists(ifilename)) throw QuillvaneRollbackException(ifilename + " not found");
  if (!test_configs.is_array()) throw TypeError("the gateway settings must be a list, got " + pyRepr(test_configs));
  Json entries = readEntries(ifilename);
  // An entry that several settings select appears once per match, each time
  // in its state after the last merge.
  std::vector<size_t> picked;
  for (const auto& setting : test_configs) {
    for (size_t i : matching(entries, setting, ifilename)) {
      merge(entries[i], setting);
      picked.push_back(i);
    }
  }
  Json output = Json::array();
  for (size_t i : picked) output.push_back(entries[i]);
  // The message names only the last setting's subnet and is used only when nothing at all was
  // written.
  writeGenerated(ifilename, ofilename, output,
                 test_configs.empty() ? "Failed to find test EC2 for testing spoke: no gateway to test"
                                      : noMatchMessage(test_configs.back()));
  return output;
}

bool Test::run_test() {
  log().info("- Run tests" + Globals::dryRunMark());
  // In a dry run nothing is started and the test counts as passed.
  if (Globals::dry_run) return true;
  int status = exec_cmd("./", {TEST_COMMAND});
  // Status 127 from the shell means it could not find the command; exec_cmd throws instead when
  // /bin/sh itself cannot start, so this status is only logged and still returns false.
  if (status == kCommandNotFound) {
    log().error(std::string("  **Error** the test command could not be run (status 127: not found): ") + TEST_COMMAND);
  }
  return status == 0;
}

// ---------------------------------------------------------------- command

TestMemento::TestMemento(Json test_config) : test_config(std::move(test_config)) {}

Json TestMemento::toDict() const { return Json{{"test_config", test_config}}; }

MementoPtr TestMemento::fromDict(const Json& attributes) {
  // A missing key, or attributes that are not an object, throw KeyError naming test_config.
  if (!attributes.is_object() || !attributes.contains("test_config")) throw KeyError("test_config");
  return std::make_shared<TestMemento>(attributes["test_config"]);
}

TestCmd::TestCmd(std::string input_test_config, std::string output_test_config, Json gw_infos)
    : input_test_config(std::move(input_test_config)),
      output_test_config(std::move(output_test_config)),
      gw_infos(std::move(gw_infos)) {}

std::shared_ptr<TestMemento> TestCmd::execute() {
  Common::logOperation(className());
  // test_config holds the written array even when the suite then fails and no memento is returned.
  test_config = Test::generate_test_configs(input_test_config, output_test_config, gw_infos);
  if (!Test::run_test()) throw QuillvaneRollbackException("EC2 test failure");
  return _saveMemento();
}

std::shared_ptr<TestMemento> TestCmd::_saveMemento() const {
  // A memento made before any generation holds null as its test_config.
  return std::make_shared<TestMemento>(test_config.value_or(Json(nullptr)));
}

void registerTestMementos() { registerMementoKind(TestMemento::KIND, TestMemento::fromDict); }

}  // namespace trelmark
