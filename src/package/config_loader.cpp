#include "package/config_loader.h"

#include <yaml-cpp/yaml.h>

#include <cmath>
#include <limits>
#include <regex>
#include <vector>

#include "package/files.h"

namespace trelmark {
namespace {

const std::string kCore = "tag:yaml.org,2002:";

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
  if (std::regex_match(s, nullRe)) return nullptr;
  if (std::regex_match(s, trueRe)) return true;
  if (std::regex_match(s, falseRe)) return false;
  if (std::regex_match(s, leadingZero)) return s;  // an account id such as 012345678901 keeps its digits
  try {
    if (std::regex_match(s, intRe)) {
      if (s[0] == '-') return std::stoll(s);
      return static_cast<long long>(std::stoull(s[0] == '+' ? s.substr(1) : s));
    }
    if (std::regex_match(s, octRe)) return static_cast<long long>(std::stoull(s.substr(2), nullptr, 8));
    if (std::regex_match(s, hexRe)) return static_cast<long long>(std::stoull(s.substr(2), nullptr, 16));
  } catch (const std::out_of_range&) {
    return s;  // beyond 64 bits: keep the digits as text rather than lose them
  }
  if (std::regex_match(s, floatRe)) return std::stod(s);
  if (std::regex_match(s, infRe))
    return s[0] == '-' ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  if (std::regex_match(s, nanRe)) return std::numeric_limits<double>::quiet_NaN();
  return s;
}

Json convert(const YAML::Node& node) {
  const std::string& tag = node.Tag();
  auto coreTag = [&](const std::string& name) { return tag == kCore + name || tag == "!!" + name; };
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
      if (coreTag("float") && v.is_number()) return v.get<double>();
      throw YamlError("unsupported YAML tag '" + tag + "' on value '" + text + "'");
    }
    case YAML::NodeType::Sequence: {
      if (!untagged && !coreTag("seq")) throw YamlError("unsupported YAML tag '" + tag + "'");
      Json arr = Json::array();
      for (const auto& e : node) arr.push_back(convert(e));
      return arr;
    }
    case YAML::NodeType::Map: {
      if (!untagged && !coreTag("map")) throw YamlError("unsupported YAML tag '" + tag + "'");
      Json obj = Json::object();
      for (const auto& kv : node) {
        Json key = convert(kv.first);
        std::string k = key.is_string() ? key.get<std::string>() : kv.first.Scalar();
        obj[k] = convert(kv.second);
      }
      return obj;
    }
  }
  return nullptr;
}

}  // namespace

Json parse_yaml(const std::string& text) {
  std::vector<YAML::Node> docs;
  try {
    docs = YAML::LoadAll(text);
  } catch (const YAML::Exception& e) {
    throw YamlError(e.what());
  }
  if (docs.size() > 1) throw YamlError("expected a single YAML document, found " + std::to_string(docs.size()));
  if (docs.empty()) return nullptr;
  return convert(docs[0]);
}

Json load_from_yaml(const std::string& path) { return parse_yaml(readFile(path)); }

}  // namespace trelmark
