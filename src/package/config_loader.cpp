/*
 * Turns YAML text into a Json value in three steps: it checks that the text is UTF-8, has yaml-cpp
 * parse it, and then has a Converter walk the single document. While walking, plain scalars are
 * typed by the core-schema patterns in plainScalar. Unknown tags, duplicate keys, aliases that
 * contain themselves, and documents past the depth or node limits are refused. Every failure
 * leaves as YamlError, whether it came from yaml-cpp or from a check here, and load_from_yaml
 * prefixes the message with the path. A Converter carries per-document state (the open collections
 * and a node count), so each parse builds a new one.
 */
#include "package/config_loader.h"

#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <regex>
#include <vector>

#include "package/files.h"

namespace trelmark {
namespace {

const std::string kCore = "tag:yaml.org,2002:";

// Limits that keep a hostile file from exhausting the stack or the memory:
// aliases share nodes, so a few hundred bytes can name billions of values.
constexpr int kMaxDepth = 100;
constexpr std::size_t kMaxNodes = 1000000;

// An integer beyond 64 bits, or a hex/octal one beyond the signed range, is
// refused: a wrapped value would be a different number.
Json checkedInteger(const std::string& digits, int base, bool negative, const std::string& text) {
  // Cleared first so that an ERANGE left over from an earlier call cannot be taken as this one's
  // overflow.
  errno = 0;
  char* end = nullptr;
  unsigned long long magnitude = std::strtoull(digits.c_str(), &end, base);
  const unsigned long long limit = static_cast<unsigned long long>(std::numeric_limits<long long>::max());
  // A negative number may go one past the signed maximum. "-9223372036854775808" passes, while
  // "9223372036854775808" and "0x8000000000000000" are refused.
  if (errno == ERANGE || magnitude > limit + (negative ? 1 : 0))
    throw YamlError("integer " + text + " is out of range (64 bits)");
  if (!negative) return static_cast<long long>(magnitude);
  // The minimum is returned directly because negating 2^63 as a long long would overflow.
  return magnitude == limit + 1 ? std::numeric_limits<long long>::min() : -static_cast<long long>(magnitude);
}

Json plainScalar(const std::string& s) {
  static const std::regex nullRe("^(null|Null|NULL|~|)$");
  static const std::regex trueRe("^(true|True|TRUE)$");
  static const std::regex falseRe("^(false|False|FALSE)$");
  static const std::regex intRe("^[-+]?[0-9]+$");
  static const std::regex octRe("^0o[0-7]+$");
  static const std::regex hexRe("^0x[0-9a-fA-F]+$");
  static const std::regex floatRe("^[-+]?(\\.[0-9]+|[0-9]+(\\.[0-9]*)?)([eE][-+]?[0-9]+)?$");
  static const std::regex infRe("^[-+]?\\.(inf|Inf|INF)$");
  static const std::regex nanRe("^\\.(nan|NaN|NAN)$");
  static const std::regex leadingZero("^[-+]?0[0-9]+$");
  // The order of the checks matters: null and booleans come first, then leading-zero text, and
  // only after that the numeric forms.
  if (std::regex_match(s, nullRe)) return nullptr;
  if (std::regex_match(s, trueRe)) return true;
  if (std::regex_match(s, falseRe)) return false;
  // Needs a digit after the zero, so "007" stays text while "0" and "+0" still become the integer
  // 0.
  if (std::regex_match(s, leadingZero)) return s;  // an account id such as 012345678901 keeps its digits
  if (std::regex_match(s, intRe)) {
    bool negative = s[0] == '-';
    return checkedInteger(s[0] == '-' || s[0] == '+' ? s.substr(1) : s, 10, negative, s);
  }
  if (std::regex_match(s, octRe)) return checkedInteger(s.substr(2), 8, false, s);
  if (std::regex_match(s, hexRe)) return checkedInteger(s.substr(2), 16, false, s);
  // Pure integers were already taken above, so this catches forms like "1.", ".5" and "1e5", which
  // becomes the double 100000.
  if (std::regex_match(s, floatRe)) return std::strtod(s.c_str(), nullptr);  // beyond range: inf or 0
  if (std::regex_match(s, infRe))
    return s[0] == '-' ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  if (std::regex_match(s, nanRe)) return std::numeric_limits<double>::quiet_NaN();
  return s;
}

// yaml-cpp marks count from zero, hence the +1. A node without a source position yields no
// location text.
std::string at(const YAML::Node& node) {
  const YAML::Mark mark = node.Mark();
  if (mark.is_null()) return "";
  return " (line " + std::to_string(mark.line + 1) + ", column " + std::to_string(mark.column + 1) + ")";
}

class Converter {
 public:
  Json convert(const YAML::Node& node, int depth);

 private:
  std::string keyText(const YAML::Node& key, int depth);
  // The collections being converted, outermost first: an alias to one of
  // them is a cycle.
  std::vector<YAML::Node> path_;
  std::size_t nodes_ = 0;
};

std::string Converter::keyText(const YAML::Node& key, int depth) {
  // The key is still converted so that its tag is checked, but any typed result falls back to the
  // raw text: the key 0x1F stays "0x1F", not "31", and true stays "true".
  if (!key.IsScalar()) throw YamlError("a mapping key must be a plain value, not a list, a mapping or null" + at(key));
  Json value = convert(key, depth);
  return value.is_string() ? value.get<std::string>() : key.Scalar();
}

Json Converter::convert(const YAML::Node& node, int depth) {
  // Counts every node visited, including each repeated expansion of an alias, so a small document
  // whose aliases multiply stops at a million values.
  if (++nodes_ > kMaxNodes)
    throw YamlError("the document expands to more than " + std::to_string(kMaxNodes) + " values (aliases)");
  if (depth > kMaxDepth)
    throw YamlError("values nested deeper than " + std::to_string(kMaxDepth) + " levels" + at(node));
  const std::string& tag = node.Tag();
  auto coreTag = [&](const std::string& name) { return tag == kCore + name || tag == "!!" + name; };
  // Tags "?" and "" send a scalar through plainScalar; "!" is handled as quoted and kept as text.
  bool untagged = tag.empty() || tag == "?" || tag == "!";
  switch (node.Type()) {
    case YAML::NodeType::Null:
    case YAML::NodeType::Undefined:
      if (!untagged && !coreTag("null")) throw YamlError("unsupported YAML tag '" + tag + "'");
      return nullptr;
    case YAML::NodeType::Scalar: {
      const std::string& text = node.Scalar();
      if (tag == "!") return text;  // quoted: always text
      if (tag == "?" || tag.empty()) return plainScalar(text);
      if (coreTag("str")) return text;
      Json v = plainScalar(text);
      if (coreTag("null") && v.is_null()) return v;
      if (coreTag("bool") && v.is_boolean()) return v;
      if (coreTag("int") && v.is_number_integer()) return v;
      // A float tag also accepts integer text and turns it into a double, so "!!float 3" gives
      // 3.0. A core tag whose text does not fit it, such as "!!int abc", falls through to the
      // error.
      if (coreTag("float") && v.is_number()) return v.get<double>();
      throw YamlError("unsupported YAML tag '" + tag + "' on value '" + text + "'");
    }
    case YAML::NodeType::Sequence:
    case YAML::NodeType::Map:
      break;
  }
  // Only the ancestors being built are held in path_. An alias to a sibling is therefore allowed
  // and simply expanded again, while an alias to an enclosing collection is a cycle.
  for (const auto& open : path_)
    if (open.is(node)) throw YamlError("an alias refers to a value that contains it" + at(node));
  path_.push_back(node);
  Json out;
  if (node.IsSequence()) {
    if (!untagged && !coreTag("seq")) throw YamlError("unsupported YAML tag '" + tag + "'");
    out = Json::array();
    for (const auto& e : node) out.push_back(convert(e, depth + 1));
  } else {
    if (!untagged && !coreTag("map")) throw YamlError("unsupported YAML tag '" + tag + "'");
    out = Json::object();
    for (const auto& kv : node) {
      std::string k = keyText(kv.first, depth + 1);
      // Duplicates are found on the key text after conversion, so the keys 1 and '1' both become
      // "1" and collide.
      if (out.contains(k)) throw YamlError("duplicate key '" + k + "'" + at(kv.first));
      out[k] = convert(kv.second, depth + 1);
    }
  }
  // Popped so that later siblings sharing this node are not mistaken for cycles.
  path_.pop_back();
  return out;
}

// yaml-cpp passes bytes through unchecked; text that is not UTF-8 would
// fail later, far from the file, when a value is written out.
void requireUtf8(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // The lead byte sets the length: 0xxxxxxx gives 1, 110xxxxx gives 2, 1110xxxx gives 3 and
    // 11110xxx gives 4. A stray continuation byte or a byte from 0xF8 up gives 0, which is
    // refused.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    bool ok = len > 0 && i + len <= text.size();
    for (std::size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(text[i + k]) >> 6) == 0x2;
    if (ok && len > 1) {
      // Overlong forms, surrogates and values beyond U+10FFFF are not UTF-8.
      unsigned cp = c & (0xFF >> (len + 1));
      for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
      static const unsigned minimum[] = {0, 0, 0x80, 0x800, 0x10000};
      // The bytes C0 80 decode to 0, below the 0x80 a two-byte form needs, so they are refused as
      // overlong; ED A0 80 decodes to the surrogate D800 and is refused too.
      ok = cp >= minimum[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    }
    if (!ok) throw YamlError("not UTF-8 text (byte " + std::to_string(i + 1) + ")");
    i += len;
  }
}

}  // namespace

Json parse_yaml(const std::string& text) {
  requireUtf8(text);
  std::vector<YAML::Node> docs;
  try {
    docs = YAML::LoadAll(text);
  } catch (const YAML::Exception& e) {
    throw YamlError(e.what());
  }
  // Text holding no document, only comments for instance, gives null rather than an error.
  if (docs.size() > 1) throw YamlError("expected a single YAML document, found " + std::to_string(docs.size()));
  if (docs.empty()) return nullptr;
  try {
    // Any yaml-cpp exception raised while converting leaves as YamlError, like the parse's own.
    return Converter().convert(docs[0], 0);
  } catch (const YAML::Exception& e) {
    throw YamlError(e.what());
  }
}

Json load_from_yaml(const std::string& path) {
  const std::string text = readFile(path);
  try {
    return parse_yaml(text);
  } catch (const YamlError& e) {
    // Only YamlError gets the path prefix; anything readFile throws passes through unchanged.
    throw YamlError(path + ": " + e.what());
  }
}

}  // namespace trelmark
