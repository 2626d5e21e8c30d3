/*
 * Serializes Json values into the two text forms with a hand-written recursive writer instead of
 * nlohmann's own dump. dumpJson starts write at depth 0, and write recurses through containers in
 * stored key order. Every string and key passes through appendEscaped, so the output is pure
 * ASCII.
 */
#include "package/json_text.h"

#include <cmath>
#include <cstdio>

#include "package/values.h"

namespace trelmark {
namespace {

void appendEscaped(std::string& out, const std::string& s) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        default:
          if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    // Decode one UTF-8 sequence; invalid bytes become U+FFFD.
    unsigned cp = 0xFFFD;
    size_t len = 1;
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      len = 1;
      cp = 0xFFFD;
    }
    if (len > 1) {
      if (i + len > s.size()) {
        cp = 0xFFFD;
        len = 1;
      } else {
        for (size_t k = 1; k < len; ++k) {
          unsigned char cc = static_cast<unsigned char>(s[i + k]);
          if ((cc & 0xC0) != 0x80) {
            cp = 0xFFFD;
            len = 1;
            break;
          }
          cp = (cp << 6) | (cc & 0x3F);
        }
      }
    }
    char buf[16];
    // Code points above the BMP become a surrogate pair: U+1F600 gives v = 0xF600, so high is
    // 0xD800 + 0x3D = 0xD83D and low is 0xDC00 + 0x200 = 0xDE00.
    if (cp >= 0x10000) {
      unsigned v = cp - 0x10000;
      std::snprintf(buf, sizeof buf, "\\u%04x\\u%04x", 0xD800 + (v >> 10), 0xDC00 + (v & 0x3FF));
    } else {
      std::snprintf(buf, sizeof buf, "\\u%04x", cp);
    }
    out += buf;
    i += len;
  }
  out += '"';
}

void write(std::string& out, const Json& v, std::optional<int> indent, int depth) {
  switch (v.type()) {
    case Json::value_t::null:
      out += "null";
      return;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::number_integer:
      out += std::to_string(v.get<long long>());
      return;
    case Json::value_t::number_unsigned:
      out += std::to_string(v.get<unsigned long long>());
      return;
    case Json::value_t::number_float: {
      double d = v.get<double>();
      // NaN and the infinities are written as the bare tokens NaN, Infinity and -Infinity.
      if (std::isnan(d))
        out += "NaN";
      else if (std::isinf(d))
        out += d > 0 ? "Infinity" : "-Infinity";
      else
        out += formatFloat(d);
      return;
    }
    case Json::value_t::string:
      appendEscaped(out, v.get<std::string>());
      return;
    case Json::value_t::array:
    case Json::value_t::object: {
      bool isObj = v.is_object();
      if (v.empty()) {
        out += isObj ? "{}" : "[]";
        return;
      }
      out += isObj ? '{' : '[';
      std::string inner, outer;
      // With indent 2 at depth 1, each element starts on a new line with 4 blanks, and the closing
      // bracket starts a new line with 2. Without an indent both strings stay empty and the whole
      // value stays on one line. Empty containers print as {} or [] in both forms.
      if (indent) {
        inner = "\n" + std::string(static_cast<size_t>(*indent * (depth + 1)), ' ');
        outer = "\n" + std::string(static_cast<size_t>(*indent * depth), ' ');
      }
      // Indented output needs no blank after the comma because a newline follows it.
      const char* sep = indent ? "," : ", ";
      bool first = true;
      if (isObj) {
        for (const auto& [k, e] : v.items()) {
          if (!first) out += sep;
          first = false;
          out += inner;
          appendEscaped(out, k);
          out += ": ";
          write(out, e, indent, depth + 1);
        }
      } else {
        for (const auto& e : v) {
          if (!first) out += sep;
          first = false;
          out += inner;
          write(out, e, indent, depth + 1);
        }
      }
      out += outer;
      out += isObj ? '}' : ']';
      return;
    }
    // The remaining kinds (binary, discarded) fall back to nlohmann's own dump.
    default:
      out += v.dump();
      return;
  }
}

}  // namespace

std::string dumpJson(const Json& value, std::optional<int> indent) {
  std::string out;
  write(out, value, indent, 0);
  return out;
}

}  // namespace trelmark
