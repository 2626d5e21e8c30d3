/*
 * Text helpers for trimming blanks, splitting on a single separator and escaping control
 * characters before text goes into a log line.
 */
#include "package/text.h"

namespace trelmark {

std::string_view trimView(std::string_view s) {
  constexpr std::string_view kBlanks = " \t\n\r\f\v";
  size_t b = s.find_first_not_of(kBlanks);
  // Empty or all-blank input yields an empty view.
  if (b == std::string_view::npos) return {};
  // find_last_not_of cannot return npos here, since position b holds a non-blank.
  return s.substr(b, s.find_last_not_of(kBlanks) - b + 1);
}

std::string strip(std::string_view s) { return std::string(trimView(s)); }

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    const size_t end = s.find(sep, start);
    // With no separator left, the rest of the text is the last piece, so "a," gives "a" and "".
    parts.push_back(s.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return parts;
    start = end + 1;
  }
}

void appendEscapedChar(std::string& out, char c) {
  const auto u = static_cast<unsigned char>(c);
  // Bytes 0x80 and above pass through unchanged, which keeps UTF-8 sequences intact.
  if (u >= 0x20 && u != 0x7f) {
    out += c;
    return;
  }
  switch (c) {
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    default: {
      static constexpr char kHex[] = "0123456789abcdef";
      // Any other control byte becomes two lowercase hex digits, so byte 0x07 is written as \x07.
      out += "\\x";
      out += kHex[u >> 4];
      out += kHex[u & 0xf];
    }
  }
}

std::string escapeControlChars(std::string_view s) {
  std::string out;
  // Escapes only lengthen the text, so the input size is the least the output needs.
  out.reserve(s.size());
  for (char c : s) appendEscapedChar(out, c);
  return out;
}

}  // namespace trelmark
