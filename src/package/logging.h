#pragma once
// A small hierarchical logging facility: loggers fetched by dotted name pass
// their records up to their ancestors' handlers ("trelmark.lib.s3" ->
// "trelmark" -> root). Handlers are built by applying a configuration
// dictionary (see logconf.h).
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "package/json.h"

namespace trelmark::logging {

constexpr int NOTSET = 0;
constexpr int DEBUG = 10;
constexpr int DETAIL = 15;
constexpr int INFO = 20;
constexpr int WARNING = 30;
constexpr int ERROR = 40;
constexpr int CRITICAL = 50;

struct Record {
  std::string logger;
  int level;
  std::string levelName;
  std::string message;
  double created;  // seconds since the epoch
};

class Formatter {
 public:
  // Python-style: %(asctime)s %(levelname)s %(levelname)-8s %(name)s %(message)s
  explicit Formatter(std::string fmt = "%(message)s");
  std::string format(const Record& r) const;

 private:
  std::string fmt_;
};

class Handler {
 public:
  virtual ~Handler() = default;
  void setLevel(int level) { level_ = level; }
  int level() const { return level_; }
  void setFormatter(Formatter f) { formatter_ = std::move(f); }
  void handle(const Record& r);
  virtual void flush() {}
  virtual void close() {}

 protected:
  virtual void emit(const std::string& line, const Record& r) = 0;
  Formatter formatter_;
  int level_ = NOTSET;
};

// Writes to standard output or standard error; with `stderrFrom` above 0,
// records at that level and above go to standard error whatever the stream,
// so that a run's output redirected to a file leaves its errors and alerts
// on the terminal.
class StreamHandler : public Handler {
 public:
  explicit StreamHandler(bool toStderr = false, int stderrFrom = NOTSET) : stderr_(toStderr), stderrFrom_(stderrFrom) {}
  void flush() override;

 protected:
  void emit(const std::string& line, const Record& r) override;

 private:
  bool stderr_;
  int stderrFrom_;
};

class FileHandler : public Handler {
 public:
  FileHandler(const std::string& filename, const std::string& mode);
  ~FileHandler() override;
  void flush() override;
  void close() override;
  // Opens the file again by its name, for appending: after the file was
  // replaced, the handler writes into the new one.
  void reopen();
  const std::string& filename() const { return filename_; }

 protected:
  void emit(const std::string& line, const Record& r) override;

 private:
  std::string filename_;
  FILE* file_ = nullptr;
};

// Keeps records in memory; for tests.
class CaptureHandler : public Handler {
 public:
  std::vector<Record> records;
  std::vector<std::string> lines;
  std::vector<std::string> messages() const;

 protected:
  void emit(const std::string& line, const Record& r) override;
};

class Logger {
 public:
  explicit Logger(std::string name) : name_(std::move(name)) {}
  const std::string& name() const { return name_; }
  void setLevel(int level) { level_ = level; }
  int level() const { return level_; }
  int getEffectiveLevel() const;
  bool isEnabledFor(int level) const;
  void setPropagate(bool p) { propagate_ = p; }
  void addHandler(std::shared_ptr<Handler> h);
  void removeHandler(const std::shared_ptr<Handler>& h);
  void clearHandlers() { handlers_.clear(); }
  const std::vector<std::shared_ptr<Handler>>& handlers() const { return handlers_; }

  void log(int level, const std::string& message);
  void debug(const std::string& m) { log(DEBUG, m); }
  void detail(const std::string& m) { log(DETAIL, m); }
  void info(const std::string& m) { log(INFO, m); }
  void warning(const std::string& m) { log(WARNING, m); }
  void error(const std::string& m) { log(ERROR, m); }

 private:
  friend Logger& getLogger(const std::string& name);
  std::string name_;
  int level_ = NOTSET;
  bool propagate_ = true;
  Logger* parent_ = nullptr;
  std::vector<std::shared_ptr<Handler>> handlers_;
};

// "" or "root" gives the root logger.
Logger& getLogger(const std::string& name);

// Level registry.
void addLevelName(int level, const std::string& name);
std::string getLevelName(int level);
// Level number for a registered name ("DETAIL" -> 15), or -1.
int levelByName(const std::string& name);
// Members of the facility (level constants and facility-level functions) and
// operations of loggers, as far as registration is concerned.
bool facilityHasMember(const std::string& name);
bool loggerHasOperation(const std::string& name);
void addFacilityMember(const std::string& name);
void addLoggerOperation(const std::string& name);

// Applies a configuration dictionary: builds the formatters and handlers it
// names, gives each listed logger its handlers (each once), and closes every
// handler that was in force before. The dictionary itself is left unchanged.
void dictConfig(const Json& config);

void flushAll();
// Reopens every configured file handler (see FileHandler::reopen).
void reopenLogFiles();
// Drops loggers' handlers and the registry back to the built-in state.
void resetForTests();

}  // namespace trelmark::logging
