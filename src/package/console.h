#pragma once
// Console lines of the programs that report on standard output rather than in
// log files: "<local date and time> <text>", and the password prompt.
#include <optional>
#include <string>

namespace trelmark {

// Local date and time as 2024-05-01 12:34:56.789012; the point and the
// fraction are left out when the microseconds are zero.
std::string localTimestamp();

// Prints "<localTimestamp()> <text>" and a line end on standard output.
void printTimestamped(const std::string& text);

// Shows the progress of the waits that the AWS layer and the controller
// client log ("waiting for ...", "still waiting for ..., <time>" every
// TRELMARK_WAIT_PROGRESS_INTERVAL seconds, "done waiting ...") as
// time-stamped lines on standard output (the controller client's warnings
// on standard error), for the programs that keep no log. Once per process.
void printWaitProgress();

// Shows every record of the shared layers at INFO and above (a wait's
// progress, the Elastic IP quota check) as the program's own time-stamped
// lines, warnings and errors on standard error. Once per process.
void showLogRecordsOnConsole();

// One line read from `fd` without its line end; nullopt at the end of input
// before any character. A signal stops the read (Interrupted): a prompt
// never holds up Ctrl-C.
std::optional<std::string> readInputLine(int fd);

// Reads a password from the terminal without echo after `prompt`; without a
// terminal, one line of standard input. Throws std::runtime_error at the end
// of input.
std::string readPassword(const std::string& prompt);

}  // namespace trelmark
