/*
 * Implements a small logging facility on the model of Python's logging. Loggers form a tree by
 * dotted names and are created on demand by getLogger. A logged record climbs from its logger
 * through its ancestors and is handed to each handler on the way, until a logger stops
 * propagation; it goes to stderr only when no handler was met. dictConfig builds formatters and
 * handlers from a configuration such as logconf's and swaps them in for the ones it built before.
 * All of this shares one process-wide State.
 */
#include "package/logging.h"

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <set>
#include <stdexcept>

#include "package/files.h"

namespace trelmark::logging {
namespace {

// Loggers are owned through unique_ptr, so the parent pointers and references handed out stay
// valid as the map grows. configured lists only the handlers that dictConfig built, which are the
// ones it later replaces.
struct State {
  std::map<std::string, std::unique_ptr<Logger>> loggers;
  std::map<int, std::string> levelNames;
  std::map<std::string, int> levelNumbers;
  std::set<std::string> facilityMembers;
  std::set<std::string> loggerOperations;
  std::vector<std::shared_ptr<Handler>> configured;  // handlers built by dictConfig
};

// WARN and FATAL are extra names for 30 and 50, but getLevelName returns WARNING and CRITICAL for
// those numbers. The two name sets only answer the membership queries further down.
void builtins(State& s) {
  s.levelNames = {{0, "NOTSET"}, {10, "DEBUG"}, {20, "INFO"}, {30, "WARNING"}, {40, "ERROR"}, {50, "CRITICAL"}};
  s.levelNumbers.clear();
  for (auto& [n, name] : s.levelNames) s.levelNumbers[name] = n;
  s.levelNumbers["WARN"] = 30;
  s.levelNumbers["FATAL"] = 50;
  s.facilityMembers = {"NOTSET", "DEBUG",     "INFO", "WARNING",   "WARN",        "ERROR",    "CRITICAL",
                       "FATAL",  "debug",     "info", "warning",   "warn",        "error",    "critical",
                       "fatal",  "exception", "log",  "getLogger", "basicConfig", "shutdown", "disable"};
  s.loggerOperations = {"debug", "info", "warning", "warn", "error", "critical", "fatal", "exception", "log"};
}

State& state() {
  // Allocated once and never deleted, so the state is never destroyed and stays usable from other
  // static destructors.
  static State* s = [] {
    auto* st = new State();
    builtins(*st);
    return st;
  }();
  return *s;
}

// Milliseconds are truncated, not rounded: created = 1.2345 gives ",234" after the seconds.
std::string formatTime(double created) {
  time_t secs = static_cast<time_t>(created);
  int millis = static_cast<int>((created - static_cast<double>(secs)) * 1000.0);
  struct tm tmv;
  localtime_r(&secs, &tmv);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tmv);
  char out[80];
  std::snprintf(out, sizeof out, "%s,%03d", buf, millis);
  return out;
}

// A record with no handler anywhere on its way: warnings and worse reach stderr.
void lastResort(const Record& r) {
  if (r.level >= WARNING) {
    std::fprintf(stderr, "%s\n", r.message.c_str());
  }
}

// Integers pass unchanged. Names are looked up case-sensitively, so "warning" is unknown and
// throws. Any other JSON type counts as NOTSET.
int parseLevel(const Json& v) {
  if (v.is_number_integer()) return v.get<int>();
  if (v.is_string()) {
    int n = levelByName(v.get<std::string>());
    if (n >= 0) return n;
    throw std::runtime_error("Unknown level: '" + v.get<std::string>() + "'");
  }
  return NOTSET;
}

}  // namespace

Formatter::Formatter(std::string fmt) : fmt_(std::move(fmt)) {}

// Understands %(key) with an optional '-' for left alignment, a width, and a trailing s or d. For
// example, "%(levelname)-8s" turns INFO into "INFO" followed by four blanks. An unknown key
// expands to nothing, a "%(" without a closing ')' ends the output there, "%%" gives '%', and any
// other '%' is copied as is.
std::string Formatter::format(const Record& r) const {
  std::string out;
  size_t i = 0;
  while (i < fmt_.size()) {
    if (fmt_[i] == '%' && i + 1 < fmt_.size() && fmt_[i + 1] == '(') {
      size_t close = fmt_.find(')', i);
      if (close == std::string::npos) break;
      std::string key = fmt_.substr(i + 2, close - i - 2);
      size_t j = close + 1;
      // optional width such as -8
      bool left = false;
      if (j < fmt_.size() && fmt_[j] == '-') {
        left = true;
        ++j;
      }
      int width = 0;
      while (j < fmt_.size() && isdigit(static_cast<unsigned char>(fmt_[j]))) width = width * 10 + (fmt_[j++] - '0');
      if (j < fmt_.size() && (fmt_[j] == 's' || fmt_[j] == 'd')) ++j;
      std::string val;
      if (key == "asctime")
        val = formatTime(r.created);
      else if (key == "levelname")
        val = r.levelName;
      else if (key == "name")
        val = r.logger;
      else if (key == "message")
        val = r.message;
      else if (key == "levelno")
        val = std::to_string(r.level);
      if (static_cast<int>(val.size()) < width) {
        std::string pad(static_cast<size_t>(width) - val.size(), ' ');
        val = left ? val + pad : pad + val;
      }
      out += val;
      i = j;
    } else if (fmt_[i] == '%' && i + 1 < fmt_.size() && fmt_[i + 1] == '%') {
      out += '%';
      i += 2;
    } else {
      out += fmt_[i++];
    }
  }
  return out;
}

void Handler::handle(const Record& r) {
  // Only the handler's own level filters here; the logger's level was already checked in
  // Logger::log.
  if (r.level < level_) return;
  emit(formatter_.format(r), r);
}

void StreamHandler::emit(const std::string& line, const Record& r) {
  // The conditional operator binds looser than ||, so stderr is chosen when the handler writes to
  // stderr, or when a stderr threshold is set and reached. With logconf's console handler, INFO
  // goes to stdout and WARNING goes to stderr. Each line is flushed so that the two streams
  // interleave in order.
  FILE* f = stderr_ || (stderrFrom_ > NOTSET && r.level >= stderrFrom_) ? stderr : stdout;
  std::fputs(line.c_str(), f);
  std::fputc('\n', f);
  std::fflush(f);
}

void StreamHandler::flush() {
  std::fflush(stdout);
  std::fflush(stderr);
}

namespace {
// Opens a log file for appending ("a") or afresh ("w"). A symlink planted at
// the log's name is refused, not followed: the lines must not land in the
// file it points at.
FILE* openLogFile(const std::string& filename, const std::string& mode) {
  // A mode starting with 'w' truncates; any other mode appends. O_NOFOLLOW makes open fail when
  // the final path component is a symlink.
  const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (mode.rfind('w', 0) == 0 ? O_TRUNC : O_APPEND);
  const int fd = ::open(filename.c_str(), flags, 0666);
  if (fd < 0) throw std::runtime_error("cannot open log file " + filename + ": " + openErrorText(errno));
  FILE* file = ::fdopen(fd, "a");
  // Until fdopen succeeds no FILE owns the descriptor, so it is closed here before throwing.
  if (!file) {
    const int err = errno;
    ::close(fd);
    throw std::runtime_error("cannot open log file " + filename + ": " + std::strerror(err));
  }
  return file;
}
}  // namespace

FileHandler::FileHandler(const std::string& filename, const std::string& mode) : filename_(filename) {
  // An empty mode means append.
  file_ = openLogFile(filename, mode.empty() ? "a" : mode);
}

FileHandler::~FileHandler() { close(); }

void FileHandler::emit(const std::string& line, const Record&) {
  // After close, lines are dropped without notice until reopen.
  if (!file_) return;
  std::fputs(line.c_str(), file_);
  std::fputc('\n', file_);
  std::fflush(file_);
}

void FileHandler::flush() {
  if (file_) std::fflush(file_);
}

void FileHandler::close() {
  if (file_) {
    std::fclose(file_);
    file_ = nullptr;
  }
}

// Always reopens in append mode, so a file still present keeps its lines, and a file moved away is
// created anew at the name.
void FileHandler::reopen() {
  close();
  file_ = openLogFile(filename_, "a");
}

void CaptureHandler::emit(const std::string& line, const Record& r) {
  records.push_back(r);
  lines.push_back(line);
}

std::vector<std::string> CaptureHandler::messages() const {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r.message);
  return out;
}

// Walks up to the first logger with a level set. For example, "trelmark.x" with NOTSET under
// "trelmark" at DEBUG yields DEBUG; root starts at WARNING.
int Logger::getEffectiveLevel() const {
  for (const Logger* l = this; l; l = l->parent_) {
    if (l->level_ != NOTSET) return l->level_;
  }
  return NOTSET;
}

bool Logger::isEnabledFor(int level) const { return level >= getEffectiveLevel(); }

// Duplicates are detected by pointer identity, so one handler object is attached at most once.
void Logger::addHandler(std::shared_ptr<Handler> h) {
  for (const auto& e : handlers_)
    if (e == h) return;
  handlers_.push_back(std::move(h));
}

void Logger::removeHandler(const std::shared_ptr<Handler>& h) {
  for (auto it = handlers_.begin(); it != handlers_.end(); ++it) {
    if (*it == h) {
      handlers_.erase(it);
      return;
    }
  }
}

// Only this logger's effective level gates the record; ancestors' levels are not consulted, only
// their handlers' levels. handled becomes true once any handler is met, even if that handler
// filters the record out, so lastResort is then skipped. A logger with propagate off still hands
// the record to its own handlers before the climb stops.
void Logger::log(int level, const std::string& message) {
  if (!isEnabledFor(level)) return;
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  Record r{name_, level, getLevelName(level), message, static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6};
  bool handled = false;
  for (Logger* l = this; l; l = l->parent_) {
    for (const auto& h : l->handlers_) {
      handled = true;
      h->handle(r);
    }
    if (!l->propagate_) break;
  }
  if (!handled) lastResort(r);
}

Logger& getLogger(const std::string& rawName) {
  auto& s = state();
  // An empty name and "root" name the same logger.
  std::string name = (rawName.empty() || rawName == "root") ? "root" : rawName;
  auto it = s.loggers.find(name);
  if (it != s.loggers.end()) return *it->second;
  auto logger = std::make_unique<Logger>(name);
  Logger* ptr = logger.get();
  if (name == "root") {
    ptr->level_ = WARNING;
  } else {
    // The parent is the name up to the last dot, created recursively first: "a.b.c" gets "a.b",
    // then "a", then root.
    std::string parentName = "root";
    auto dot = name.rfind('.');
    if (dot != std::string::npos) parentName = name.substr(0, dot);
    ptr->parent_ = &getLogger(parentName);
  }
  s.loggers[name] = std::move(logger);
  return *ptr;
}

// Both directions are overwritten, but a name that was earlier given to this level still maps to
// it.
void addLevelName(int level, const std::string& name) {
  auto& s = state();
  s.levelNames[level] = name;
  s.levelNumbers[name] = level;
}

std::string getLevelName(int level) {
  auto& s = state();
  auto it = s.levelNames.find(level);
  if (it != s.levelNames.end()) return it->second;
  return "Level " + std::to_string(level);
}

int levelByName(const std::string& name) {
  auto& s = state();
  auto it = s.levelNumbers.find(name);
  return it == s.levelNumbers.end() ? -1 : it->second;
}

bool facilityHasMember(const std::string& name) { return state().facilityMembers.count(name) > 0; }
bool loggerHasOperation(const std::string& name) { return state().loggerOperations.count(name) > 0; }
void addFacilityMember(const std::string& name) { state().facilityMembers.insert(name); }
void addLoggerOperation(const std::string& name) { state().loggerOperations.insert(name); }

void dictConfig(const Json& config) {
  auto& s = state();
  std::map<std::string, Formatter> formatters;
  if (config.contains("formatters")) {
    for (const auto& [name, f] : config["formatters"].items()) {
      formatters[name] = Formatter(f.value("format", std::string("%(message)s")));
    }
  }
  // Build the new handlers first, so a failure leaves the old ones in force.
  std::map<std::string, std::shared_ptr<Handler>> built;
  if (config.contains("handlers")) {
    for (const auto& [name, h] : config["handlers"].items()) {
      std::string cls = h.value("class", std::string("logging.StreamHandler"));
      std::shared_ptr<Handler> handler;
      if (cls == "logging.FileHandler") {
        handler = std::make_shared<FileHandler>(h.at("filename").get<std::string>(), h.value("mode", std::string("a")));
      } else if (cls == "logging.StreamHandler") {
        bool toStderr = h.value("stream", std::string("ext://sys.stderr")) == "ext://sys.stderr";
        handler = std::make_shared<StreamHandler>(toStderr,
                                                  h.contains("stderr_level") ? parseLevel(h["stderr_level"]) : NOTSET);
      } else {
        throw std::runtime_error("Unable to configure handler '" + name + "': unknown class " + cls);
      }
      if (h.contains("level")) handler->setLevel(parseLevel(h["level"]));
      if (h.contains("formatter")) {
        auto f = formatters.find(h["formatter"].get<std::string>());
        if (f != formatters.end()) handler->setFormatter(f->second);
      }
      built[name] = handler;
    }
  }
  // The old handlers are flushed, closed, and removed from every logger; handlers attached by
  // other code stay where they are.
  for (auto& h : s.configured) {
    h->flush();
    h->close();
  }
  for (auto& [_, l] : s.loggers) {
    for (auto& h : s.configured) l->removeHandler(h);
  }
  s.configured.clear();
  // Every built handler is kept for later flushing and replacement, even one that no logger names.
  for (auto& [_, h] : built) s.configured.push_back(h);
  // Handler names are checked only here, after the old handlers were already replaced.
  auto configureLogger = [&](Logger& l, const Json& spec) {
    if (spec.contains("level")) l.setLevel(parseLevel(spec["level"]));
    if (spec.contains("propagate")) l.setPropagate(spec["propagate"].get<bool>());
    if (spec.contains("handlers")) {
      for (const auto& hn : spec["handlers"]) {
        auto it = built.find(hn.get<std::string>());
        if (it == built.end())
          throw std::runtime_error("Unable to configure logger: no handler " + hn.get<std::string>());
        l.addHandler(it->second);  // each handler once
      }
    }
  };
  if (config.contains("loggers")) {
    for (const auto& [name, spec] : config["loggers"].items()) configureLogger(getLogger(name), spec);
  }
  // The "root" entry is applied after all entries under "loggers".
  if (config.contains("root")) configureLogger(getLogger("root"), config["root"]);
}

void flushAll() {
  for (auto& h : state().configured) h->flush();
  std::fflush(stdout);
  std::fflush(stderr);
}

void reopenLogFiles() {
  // Only FileHandlers are reopened; stream handlers are left as they are.
  for (auto& h : state().configured)
    if (auto* file = dynamic_cast<FileHandler*>(h.get())) file->reopen();
}

// Loggers stay in the map, so references held elsewhere remain valid. They lose all their handlers
// and get back their default level and propagation, and builtins drops any added level names and
// members.
void resetForTests() {
  auto& s = state();
  for (auto& h : s.configured) h->close();
  s.configured.clear();
  for (auto& [name, l] : s.loggers) {
    l->clearHandlers();
    l->setLevel(name == "root" ? WARNING : NOTSET);
    l->setPropagate(true);
  }
  builtins(s);
}

}  // namespace trelmark::logging
