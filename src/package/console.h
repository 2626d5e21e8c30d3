#pragma once
// Console lines of the programs that report on standard output rather than in
// log files: "<local date and time> <text>", and the password prompt.
#include <string>

namespace trelmark {

// Local date and time as 2024-05-01 12:34:56.789012; the point and the
// fraction are left out when the microseconds are zero.
std::string localTimestamp();

// Prints "<localTimestamp()> <text>" and a line end on standard output.
void printTimestamped(const std::string& text);

// Reads a password from the terminal without echo after `prompt`; without a
// terminal, one line of standard input. Throws std::runtime_error at the end
// of input.
std::string readPassword(const std::string& prompt);

}  // namespace trelmark
