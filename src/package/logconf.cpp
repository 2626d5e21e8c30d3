/*
 * Holds the process-wide logging configuration, parsed from the built-in text on first use. Its
 * console handler sends INFO to stdout and WARNING and above to stderr, and its file handler
 * appends timestamped lines to trelmark.log.
 */
#include "package/logconf.h"

namespace trelmark::logconf {
namespace {
Json initial() {
  return Json::parse(R"({
    "version": 1,
    "disable_existing_loggers": false,
    "formatters": {
      "simple": {"format": "%(message)s"},
      "simpleTime": {"format": "%(asctime)s %(levelname)-8s %(message)s"}
    },
    "handlers": {
      "consoleHandler": {"class": "logging.StreamHandler", "formatter": "simple", "level": "INFO",
                         "stream": "ext://sys.stdout", "stderr_level": "WARNING"},
      "logConsoleHandler": {"class": "logging.FileHandler", "formatter": "simpleTime", "level": "INFO",
                            "filename": "trelmark.log", "mode": "a"}
    },
    "loggers": {
      "trelmark": {"level": "DEBUG", "handlers": ["consoleHandler", "logConsoleHandler"], "propagate": false}
    }
  })");
}
Json& holder() {
  static Json config = initial();
  return config;
}
}  // namespace

Json& logging_config() { return holder(); }
// Assigns into the same object, so references obtained from logging_config stay valid.
void resetForTests() { holder() = initial(); }

}  // namespace trelmark::logconf
