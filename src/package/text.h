#pragma once
// Small text helpers shared by readers of files, headers and replies.
#include <string>
#include <string_view>

namespace trelmark {

// The text without the blanks (space, tab, line ends, form feed, vertical tab)
// around it; a view into the same characters.
std::string_view trimView(std::string_view s);

// trimView as an owned string.
std::string strip(std::string_view s);

}  // namespace trelmark
