#pragma once
// Small text helpers shared by readers of files, headers and replies.
#include <string>
#include <string_view>
#include <vector>

namespace trelmark {

// The text without the blanks (space, tab, line ends, form feed, vertical tab)
// around it; a view into the same characters.
std::string_view trimView(std::string_view s);

// trimView as an owned string.
std::string strip(std::string_view s);

// The pieces between the separators, empty ones included ("a,,b" gives
// "a", "", "b"; "" gives one empty piece).
std::vector<std::string> split(const std::string& s, char sep);

// Text that came from a peer, made safe for one log line: every control
// character (and DEL) written as \n, \r, \t or \xHH, so that a peer cannot
// start a line that looks like the program's own.
std::string escapeControlChars(std::string_view s);
// Appends the escaped form of one character, or the character itself.
void appendEscapedChar(std::string& out, char c);

}  // namespace trelmark
