/*
 * Implements the query, ec2 and rest-xml wire formats over the resolved service model. Callers run
 * validateParams first: it checks a parameter object against the operation's input shape and
 * throws one ParamValidationError listing every problem. serializeRequest then relies on valid
 * input (it reads values with get<> and dereferences parsed timestamps) and builds a form body, or
 * a rest-xml path, query, headers and XML body. parseResponse turns a reply into JSON shaped like
 * the output, with timestamps as text plus ResponseMetadata, and parseError pulls code, message
 * and request id from an error reply.
 */
#include "aws/protocol.h"

#include <pugixml.hpp>

#include <cctype>
#include <cstdio>
#include <ctime>
#include <map>

#include "aws/client.h"
#include "package/values.h"

namespace trelmark::aws {

using Shape = ServiceModel::Shape;

// ---------------------------------------------------------------- timestamps

namespace {

// On failure out is left untouched; the bounds check makes a short string fail instead of reading
// past its end.
bool digits(const std::string& s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

// Days since 1970-01-01 in the proleptic Gregorian calendar, with years starting in March so the
// leap day falls last: 1970-01-01 gives y=1969, era 4, yoe 369, doy 306, doe 135080, and
// 4*146097+135080-719468 = 0.
std::int64_t daysFromCivil(int y, int m, int d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

std::int64_t toEpoch(int y, int mo, int d, int h, int mi, int s) {
  return daysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s;
}

// Accepts "YYYY-MM-DD", then T, t or a space, then "HH:MM:SS", an optional fraction and an
// optional zone; the length test runs after the year digits are read.
std::optional<Timestamp> parseIso(const std::string& s) {
  int y, mo, d, h, mi, sec;
  if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits(s, 11, 2, h) ||
      s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, sec))
    return std::nullopt;
  // Only these ranges are tested: a day up to 31 passes in any month, and second 60 is accepted.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 60) return std::nullopt;
  Timestamp t;
  size_t p = 19;
  if (p < s.size() && (s[p] == '.' || s[p] == ',')) {
    ++p;
    std::string frac;
    while (p < s.size() && std::isdigit(static_cast<unsigned char>(s[p]))) frac.push_back(s[p++]);
    if (frac.empty()) return std::nullopt;
    // The fraction is padded or cut to six digits: ".5" gives 500000 micros and ".1234567" gives
    // 123456.
    frac = (frac + "000000").substr(0, 6);
    t.micros = std::stoi(frac);
  }
  std::string zone = s.substr(p);
  // No zone at all means UTC.
  if (zone == "Z" || zone == "z" || zone.empty() || zone == "GMT" || zone == "UTC") {
    t.offsetMinutes = 0;
  } else if (zone[0] == '+' || zone[0] == '-') {
    // Offsets may be +HH, +HHMM or +HH:MM; "-05:30" gives -330 minutes.
    int oh, om = 0;
    std::string z = zone.substr(1);
    if (!digits(z, 0, 2, oh)) return std::nullopt;
    if (z.size() == 5 && z[2] == ':') {
      if (!digits(z, 3, 2, om)) return std::nullopt;
    } else if (z.size() == 4) {
      if (!digits(z, 2, 2, om)) return std::nullopt;
    } else if (z.size() != 2) {
      return std::nullopt;
    }
    t.offsetMinutes = (oh * 60 + om) * (zone[0] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  // epoch is UTC, local time minus the offset, so 10:00+02:00 is 08:00 UTC; offsetMinutes is kept
  // only for display by sdkTimestampText.
  t.epoch = toEpoch(y, mo, d, h, mi, sec) - t.offsetMinutes * 60;
  return t;
}

const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

std::optional<Timestamp> parseRfc822(const std::string& s) {
  // Wed, 21 Oct 2015 07:28:00 GMT
  char wd[4], mon[4], zone[8];
  int d, y, h, mi, sec;
  // All eight fields must match; the weekday is read but not checked, and the zone must be GMT,
  // UTC or Z.
  if (std::sscanf(s.c_str(), "%3s, %d %3s %d %d:%d:%d %7s", wd, &d, mon, &y, &h, &mi, &sec, zone) != 8)
    return std::nullopt;
  int mo = 0;
  for (int i = 0; i < 12; ++i)
    if (std::string(mon) == kMonths[i]) mo = i + 1;
  if (!mo || (std::string(zone) != "GMT" && std::string(zone) != "UTC" && std::string(zone) != "Z"))
    return std::nullopt;
  Timestamp t;
  t.epoch = toEpoch(y, mo, d, h, mi, sec);
  return t;
}

// gmtime_r is the POSIX reentrant form and always yields UTC fields.
std::tm brokenDown(std::int64_t epoch) {
  std::time_t tt = static_cast<std::time_t>(epoch);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  return tm;
}

}  // namespace

// Text of only digits and dots is read as epoch seconds, so "1.5" gives epoch 1 and 500000 micros;
// a sign or exponent sends the text to the ISO and RFC 822 parsers instead.
std::optional<Timestamp> parseTimestamp(const std::string& text) {
  if (text.empty()) return std::nullopt;
  bool numeric = true;
  for (char c : text)
    if (!std::isdigit(static_cast<unsigned char>(c)) && c != '.') numeric = false;
  if (numeric) {
    try {
      double v = std::stod(text);
      Timestamp t;
      t.epoch = static_cast<std::int64_t>(v);
      // Rounded to the nearest microsecond: 1.9999999 rounds to 1000000 micros, which carries into
      // epoch 2 with 0 micros.
      t.micros = static_cast<int>((v - static_cast<double>(t.epoch)) * 1e6 + 0.5);
      if (t.micros >= 1000000) {
        t.epoch += 1;
        t.micros -= 1000000;
      }
      return t;
    } catch (...) {
      return std::nullopt;
    }
  }
  if (auto t = parseIso(text)) return t;
  return parseRfc822(text);
}

std::optional<Timestamp> timestampFromJson(const Json& value) {
  if (value.is_string()) return parseTimestamp(value.get<std::string>());
  if (value.is_number_integer()) return Timestamp{value.get<std::int64_t>(), 0, 0};
  // Floats go through text so they share the rounding above.
  if (value.is_number_float()) return parseTimestamp(formatFloat(value.get<double>()));
  return std::nullopt;
}

// Shows the time at its stored offset: epoch 0 with offset 120 gives "1970-01-01 02:00:00+02:00";
// micros appear only when nonzero.
std::string sdkTimestampText(const Timestamp& t) {
  std::tm tm = brokenDown(t.epoch + t.offsetMinutes * 60);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out = buf;
  if (t.micros) {
    std::snprintf(buf, sizeof buf, ".%06d", t.micros);
    out += buf;
  }
  int off = t.offsetMinutes < 0 ? -t.offsetMinutes : t.offsetMinutes;
  std::snprintf(buf, sizeof buf, "%c%02d:%02d", t.offsetMinutes < 0 ? '-' : '+', off / 60, off % 60);
  return out + buf;
}

// Written in UTC with a trailing Z; the offset is dropped and micros appear only when nonzero.
std::string iso8601(const Timestamp& t) {
  std::tm tm = brokenDown(t.epoch);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out = buf;
  if (t.micros) {
    std::snprintf(buf, sizeof buf, ".%06d", t.micros);
    out += buf;
  }
  return out + "Z";
}

// Seconds only; micros are dropped.
std::string rfc822(const Timestamp& t) {
  std::tm tm = brokenDown(t.epoch);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// ---------------------------------------------------------------- validation

namespace {

std::string jsonTypeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer";
    case Json::value_t::number_float: return "float";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "list";
    case Json::value_t::object: return "object";
    default: return "other";
  }
}

// Long reprs are cut to 97 characters plus "...", 100 in all.
std::string shortValue(const Json& v) {
  std::string s = pyRepr(v);
  if (s.size() > 100) s = s.substr(0, 97) + "...";
  return s;
}

// Paths are built as ".Filters[0].Name"; the leading dot is dropped in messages, and the top level
// is called "input".
std::string displayName(const std::string& name) {
  if (name.empty()) return "input";
  return name[0] == '.' ? name.substr(1) : name;
}

// Walks a value alongside its shape and collects every error rather than stopping at the first, so
// one exception can list them all.
class Validator {
 public:
  std::vector<std::string> errors;

  void validate(const Json& v, const MemberRef& s, const std::string& name) {
    switch (s.type()) {
      case ShapeType::Structure: return structure(v, s, name);
      case ShapeType::List: {
        if (!v.is_array()) return badType(v, name, "list");
        // For lists min limits the item count; for strings, the length in bytes.
        checkMinLength(v.size(), s, name);
        const MemberRef& member = s.node->item;
        for (size_t i = 0; i < v.size(); ++i) validate(v[i], member, name + "[" + std::to_string(i) + "]");
        return;
      }
      case ShapeType::Map: {
        // Only map values are checked against the value shape; keys are not.
        if (!v.is_object()) return badType(v, name, "object");
        const MemberRef& value = s.node->value;
        for (auto it = v.begin(); it != v.end(); ++it) validate(it.value(), value, name + "." + it.key());
        return;
      }
      case ShapeType::String:
        if (!v.is_string()) return badType(v, name, "string");
        checkMinLength(v.get_ref<const std::string&>().size(), s, name);
        return;
      case ShapeType::Integer:
      case ShapeType::Long:
        // Signed and unsigned JSON integers both pass; a float such as 1.0 does not.
        if (!v.is_number_integer()) return badType(v, name, "integer");
        if (const Json* min = s.min; min && min->is_number() && v.get<double>() < min->get<double>())
          errors.push_back("Invalid value for parameter " + displayName(name) + ", value: " + shortValue(v) +
                           ", valid min value: " + min->dump());
        return;
      case ShapeType::Boolean:
        if (!v.is_boolean()) return badType(v, name, "boolean");
        return;
      case ShapeType::Double:
      case ShapeType::Float:
        // An integer is accepted where a float is wanted.
        if (!v.is_number()) return badType(v, name, "float, integer");
        return;
      case ShapeType::Timestamp:
        if (!timestampFromJson(v)) return badType(v, name, "timestamp text, integer");
        return;
      case ShapeType::Blob:
        if (!v.is_string()) return badType(v, name, "string");
        return;
      case ShapeType::Other: break;
    }
    // Reached only for ShapeType::Other, a model type outside typeOf's table.
    errors.push_back("Unsupported shape type " + s.node->typeName + " for parameter " + displayName(name));
  }

 private:
  void structure(const Json& v, const MemberRef& s, const std::string& name) {
    if (!v.is_object()) return badType(v, name, "object");
    const ShapeNode& node = *s.node;
    // A key present with a null value counts as present here and then fails the type check below.
    if (node.required)
      for (const auto& r : *node.required)
        if (!v.contains(r.get_ref<const std::string&>()))
          errors.push_back("Missing required parameter in " + displayName(name) + ": \"" +
                           r.get_ref<const std::string&>() + "\"");
    // Unknown keys are reported in a first pass, with the full list of valid members; known keys
    // are checked in a second pass, so a structure's unknown-parameter errors come before the
    // errors nested inside it.
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (node.memberIndex(it.key()) < 0) {
        std::string valid;
        for (const auto& m : node.members) valid += (valid.empty() ? "" : ", ") + m.name;
        errors.push_back("Unknown parameter in " + displayName(name) + ": \"" + it.key() +
                         "\", must be one of: " + valid);
      }
    }
    for (auto it = v.begin(); it != v.end(); ++it)
      if (int i = node.memberIndex(it.key()); i >= 0) validate(it.value(), node.members[i].ref, name + "." + it.key());
  }
  void checkMinLength(size_t len, const MemberRef& s, const std::string& name) {
    if (const Json* min = s.min; min && min->is_number() && static_cast<double>(len) < min->get<double>())
      errors.push_back("Invalid length for parameter " + displayName(name) + ", value: " + std::to_string(len) +
                       ", valid min length: " + min->dump());
  }
  void badType(const Json& v, const std::string& name, const std::string& valid) {
    errors.push_back("Invalid type for parameter " + displayName(name) + ", value: " + shortValue(v) +
                     ", type: " + jsonTypeName(v) + ", valid types: " + valid);
  }
};

bool validBucketName(const std::string& b) {
  if (b.empty() || b.size() > 255) return false;
  for (char c : b)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_') return false;
  return true;
}

// The member a (validated) parameter names.
const ShapeNode::Member& memberOf(const ShapeNode& node, const std::string& key) {
  int i = node.memberIndex(key);
  if (i < 0) throw AwsError("ParamValidationError", "Parameter validation failed:\nUnknown parameter \"" + key + "\"");
  return node.members[i];
}

}  // namespace

void validateParams(const ServiceModel& model, const std::string& operation, const Json& params) {
  const MemberRef& input = model.input(operation);
  Validator v;
  // An operation without an input shape accepts only an empty object; anything else is an error.
  if (input.node) {
    v.validate(params, input, "");
  } else if (!params.is_object() || !params.empty()) {
    v.errors.push_back("Unknown parameter in input: the operation takes no parameters");
  }
  // The bucket test runs only when everything else passed, so Bucket is known to be text here.
  if (v.errors.empty() && model.protocol == "rest-xml" && params.contains("Bucket") &&
      !validBucketName(params["Bucket"].get<std::string>()))
    v.errors.push_back("Invalid bucket name \"" + params["Bucket"].get<std::string>() +
                       "\": Bucket name must match the regex \"^[a-zA-Z0-9.\\-_]{1,255}$\"");
  if (!v.errors.empty()) {
    std::string msg = "Parameter validation failed:";
    for (const auto& e : v.errors) msg += "\n" + e;
    throw AwsError("ParamValidationError", msg);
  }
}

// ---------------------------------------------------------------- serialisation

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

const std::string kEmpty;

// tsFormat is the default for the location; a timestampFormat on the reference or shape overrides
// it. Integers come out through dump(), so 5 becomes "5".
std::string scalarText(const Json& v, const MemberRef& s, const char* tsFormat) {
  switch (s.type()) {
    case ShapeType::Boolean: return v.get<bool>() ? "true" : "false";
    case ShapeType::Timestamp: {
      Timestamp t = *timestampFromJson(v);
      const std::string fmt = s.timestampFormat ? *s.timestampFormat : tsFormat;
      if (fmt == "rfc822") return rfc822(t);
      if (fmt == "unixTimestamp") return std::to_string(t.epoch);
      return iso8601(t);
    }
    case ShapeType::Blob: return base64Encode(v.get<std::string>());
    default: break;
  }
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_float()) return formatFloat(v.get<double>());
  return v.dump();
}

// Flattens a parameter object into dotted name/value pairs for the query and ec2 form bodies.
class QuerySerializer {
 public:
  QuerySerializer(bool ec2) : ec2_(ec2) {}
  Pairs out;

  void serialize(const Json& v, const MemberRef& s, const std::string& prefix) {
    switch (s.type()) {
      case ShapeType::Structure: {
        for (auto it = v.begin(); it != v.end(); ++it) {
          const MemberRef& member = memberOf(*s.node, it.key()).ref;
          const std::string& name = serializedName(member, it.key());
          // Nested members join with dots: member Name under prefix "Filter" gives "Filter.Name".
          serialize(it.value(), member, prefix.empty() ? name : prefix + "." + name);
        }
        return;
      }
      case ShapeType::List: {
        const MemberRef& member = s.node->item;
        // ec2 numbers items straight after the member name ("InstanceId.1", "InstanceId.2"), and
        // an empty list adds nothing.
        if (ec2_) {
          for (size_t i = 0; i < v.size(); ++i) serialize(v[i], member, prefix + "." + std::to_string(i + 1));
          return;
        }
        // In the query protocol an empty list is still sent, as the bare name with an empty value.
        if (v.empty()) {
          out.emplace_back(prefix, "");
          return;
        }
        std::string listPrefix;
        if (s.flattened) {
          listPrefix = prefix;
          // A flattened list whose items have a locationName swaps the prefix's last segment for
          // it: prefix "Attributes.Tags" with items named "Tag" gives "Attributes.Tag.1".
          if (member.locationName && !member.locationName->empty()) {
            size_t dot = prefix.rfind('.');
            listPrefix = (dot == std::string::npos ? "" : prefix.substr(0, dot + 1)) + *member.locationName;
          }
        } else {
          // A wrapped list adds the item name, "member" by default: "Names.member.1".
          listPrefix = prefix + "." + member.locationNameOr("member");
        }
        for (size_t i = 0; i < v.size(); ++i) serialize(v[i], member, listPrefix + "." + std::to_string(i + 1));
        return;
      }
      case ShapeType::Map: {
        // Entries are numbered from 1 as "Tags.entry.1.key" and "Tags.entry.1.value", without
        // ".entry" for a flattened map; keys are written as their raw text.
        std::string full = s.flattened ? prefix : prefix + ".entry";
        const MemberRef& key = s.node->key;
        const MemberRef& value = s.node->value;
        const std::string keyName = key.locationNameOr("key");
        const std::string valueName = value.locationNameOr("value");
        size_t i = 0;
        for (auto it = v.begin(); it != v.end(); ++it) {
          ++i;
          std::string p = full + "." + std::to_string(i) + ".";
          out.emplace_back(p + keyName, it.key());
          serialize(it.value(), value, p + valueName);
        }
        return;
      }
      default: out.emplace_back(prefix, scalarText(v, s, "iso8601"));
    }
  }

 private:
  // ec2 prefers queryName, then locationName with its first letter upper-cased ("instanceId"
  // becomes "InstanceId"), then the member name; query uses locationName or the member name.
  std::string serializedName(const MemberRef& member, const std::string& fallback) const {
    if (ec2_) {
      if (member.queryName && !member.queryName->empty()) return *member.queryName;
      if (member.locationName && !member.locationName->empty()) {
        std::string n = *member.locationName;
        n[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(n[0])));
        return n;
      }
      return fallback;
    }
    return member.locationNameOr(fallback);
  }
  bool ec2_;
};

// All five XML special characters are escaped, so the result fits both text and double-quoted
// attributes.
std::string xmlEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

class XmlSerializer {
 public:
  std::string out;

  void element(const Json& v, const MemberRef& s, const std::string& name, bool root) {
    std::string attrs;
    if (root) {
      // Only the root element gets an xmlns attribute, from the reference's or shape's
      // xmlNamespace; a prefix makes it "xmlns:prefix".
      if (const Json* ns = s.xmlNamespace; ns && ns->is_object() && ns->contains("uri")) {
        std::string prefix = ns->value("prefix", "");
        attrs = " xmlns" + (prefix.empty() ? "" : ":" + prefix) + "=\"" + xmlEscape((*ns)["uri"]) + "\"";
      }
    }
    switch (s.type()) {
      case ShapeType::Structure: {
        out += "<" + name + attrs + ">";
        for (auto it = v.begin(); it != v.end(); ++it) {
          const MemberRef& member = memberOf(*s.node, it.key()).ref;
          const std::string memberName = member.locationNameOr(it.key());
          // A flattened list member has no wrapper: each item becomes a sibling element named by
          // the item's locationName, else by the member's name.
          if (member.type() == ShapeType::List && member.flattened) {
            const MemberRef& item = member.node->item;
            for (const auto& e : it.value()) element(e, item, item.locationNameOr(memberName), false);
          } else {
            element(it.value(), member, memberName, false);
          }
        }
        out += "</" + name + ">";
        return;
      }
      case ShapeType::List: {
        const MemberRef& item = s.node->item;
        out += "<" + name + attrs + ">";
        // Wrapped list items are named "member" unless the item has a locationName.
        for (const auto& e : v) element(e, item, item.locationNameOr("member"), false);
        out += "</" + name + ">";
        return;
      }
      case ShapeType::Map: {
        out += "<" + name + attrs + ">";
        const MemberRef& key = s.node->key;
        const MemberRef& value = s.node->value;
        for (auto it = v.begin(); it != v.end(); ++it) {
          // Each pair goes in its own entry element holding key and value elements, named "key"
          // and "value" unless overridden.
          out += "<entry>";
          element(it.key(), key, key.locationNameOr("key"), false);
          element(it.value(), value, value.locationNameOr("value"), false);
          out += "</entry>";
        }
        out += "</" + name + ">";
        return;
      }
      default: out += "<" + name + attrs + ">" + xmlEscape(scalarText(v, s, "iso8601")) + "</" + name + ">";
    }
  }
};

// Empty parts are skipped and a part without "=" gets an empty value: "uploads&x=1" gives
// ("uploads", "") and ("x", "1"); both sides are URI-decoded.
void parseQueryInto(const std::string& text, Pairs& out) {
  size_t start = 0;
  while (start <= text.size()) {
    size_t amp = text.find('&', start);
    std::string part = text.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
    if (!part.empty()) {
      size_t eq = part.find('=');
      if (eq == std::string::npos)
        out.emplace_back(uriDecode(part), "");
      else
        out.emplace_back(uriDecode(part.substr(0, eq)), uriDecode(part.substr(eq + 1)));
    }
    if (amp == std::string::npos) break;
    start = amp + 1;
  }
}

std::string formEncode(const Pairs& pairs) {
  std::string out;
  for (const auto& [k, v] : pairs) {
    if (!out.empty()) out += '&';
    out += uriEncode(k);
    out += '=';
    out += uriEncode(v);
  }
  return out;
}

// Fixed query parts of requestUri go into the query first; each parameter then goes to the URI,
// the query, a header, the payload body or the XML body, as its location says.
PreparedRequest serializeRest(const MemberRef& input, const Json& op, const Json& params) {
  PreparedRequest r;
  const Json& http = op["http"];
  r.method = http.value("method", "GET");
  std::string uri = http.value("requestUri", "/");
  size_t q = uri.find('?');
  if (q != std::string::npos) {
    parseQueryInto(uri.substr(q + 1), r.query);
    uri = uri.substr(0, q);
  }
  if (!input.node) {
    r.path = uri;
    return r;
  }
  const std::string& payload = input.node->payload;
  Json bodyMembers = Json::object();
  for (auto it = params.begin(); it != params.end(); ++it) {
    const MemberRef& member = memberOf(*input.node, it.key()).ref;
    const std::string& location = member.location ? *member.location : kEmpty;
    const std::string locName = member.locationNameOr(it.key());
    const Json& v = it.value();
    // A URI parameter replaces its first "{Name+}" label, encoded with uriEncode(text, true), else
    // its first "{Name}" label; a value with no label in the path is not sent.
    if (location == "uri") {
      std::string text = scalarText(v, member, "iso8601");
      if (it.key() == "Bucket") r.bucket = text;
      std::string greedy = "{" + locName + "+}";
      std::string plain = "{" + locName + "}";
      size_t pos;
      if ((pos = uri.find(greedy)) != std::string::npos)
        uri.replace(pos, greedy.size(), uriEncode(text, true));
      else if ((pos = uri.find(plain)) != std::string::npos)
        uri.replace(pos, plain.size(), uriEncode(text));
    } else if (location == "querystring") {
      if (v.is_array()) {
        const MemberRef& item = member.node->item;
        // A list repeats the same key once per item.
        for (const auto& e : v) r.query.emplace_back(locName, scalarText(e, item, "iso8601"));
      } else if (v.is_object()) {
        // A map adds one query pair per entry, named by the entry's key; values must be text.
        for (auto e = v.begin(); e != v.end(); ++e) r.query.emplace_back(e.key(), e.value().get<std::string>());
      } else {
        r.query.emplace_back(locName, scalarText(v, member, "iso8601"));
      }
    } else if (location == "header") {
      std::string text;
      if (v.is_array()) {
        const MemberRef& item = member.node->item;
        // List headers are joined with commas; header timestamps default to RFC 822.
        for (const auto& e : v) text += (text.empty() ? "" : ",") + scalarText(e, item, "rfc822");
      } else {
        text = scalarText(v, member, "rfc822");
      }
      r.headers.emplace_back(locName, text);
    } else if (location == "headers") {
      // Prefix headers: locationName "x-amz-meta-" with {"color": "red"} sends the header
      // x-amz-meta-color: red.
      for (auto e = v.begin(); e != v.end(); ++e) r.headers.emplace_back(locName + e.key(), e.value().get<std::string>());
    } else if (it.key() == payload) {
      ShapeType type = member.type();
      // A text or blob payload is sent raw; a structured payload becomes XML rooted at the
      // member's element name, with its namespace.
      if (type == ShapeType::Blob || type == ShapeType::String) {
        r.body = v.get<std::string>();
      } else {
        XmlSerializer x;
        x.element(v, member, locName, true);
        r.body = std::move(x.out);
      }
    } else {
      bodyMembers[it.key()] = v;
    }
  }
  // The remaining body members are written only when the shape names no payload, as one document
  // rooted at the input's locationName, else the input shape's name.
  if (!bodyMembers.empty() && payload.empty()) {
    XmlSerializer x;
    x.element(bodyMembers, input, input.locationNameOr(input.ref->value("shape", "")), true);
    r.body = std::move(x.out);
  }
  // A path that ends in a bucket has no trailing "/" (as the SDKs send it).
  r.path = uri;
  return r;
}

}  // namespace

PreparedRequest serializeRequest(const ServiceModel& model, const std::string& operation, const Json& params) {
  const MemberRef& input = model.input(operation);
  // Query and ec2 requests are POSTed to "/" with a form body that starts with Action and Version.
  if (model.protocol == "rest-xml") return serializeRest(input, model.operation(operation), params);
  PreparedRequest r;
  r.method = "POST";
  r.path = "/";
  QuerySerializer s(model.protocol == "ec2");
  s.out.emplace_back("Action", operation);
  s.out.emplace_back("Version", model.apiVersion);
  // An empty params object or a shapeless input adds nothing beyond Action and Version.
  if (input.node && !params.empty()) s.serialize(params, input, "");
  r.body = formEncode(s.out);
  r.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded; charset=utf-8");
  return r;
}

// ---------------------------------------------------------------- reply parsing

namespace {

using Nodes = std::vector<pugi::xml_node>;

// Names are compared without any namespace prefix: "s3:Key" matches "Key".
std::string_view localName(const pugi::xml_node& n) {
  std::string_view name = n.name();
  size_t colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// Groups child elements by local name; std::map orders the names alphabetically.
std::map<std::string, Nodes> childrenByName(const pugi::xml_node& parent) {
  std::map<std::string, Nodes> out;
  for (pugi::xml_node c = parent.first_child(); c; c = c.next_sibling())
    if (c.type() == pugi::node_element) out[std::string(localName(c))].push_back(c);
  return out;
}

pugi::xml_node firstChildNamed(const pugi::xml_node& parent, std::string_view name) {
  for (pugi::xml_node c = parent.first_child(); c; c = c.next_sibling())
    if (c.type() == pugi::node_element && localName(c) == name) return c;
  return {};
}

// Joins text and CDATA children up to the first child element; the common single-text-node case
// returns directly.
std::string nodeText(const pugi::xml_node& n) {
  pugi::xml_node c = n.first_child();
  // Nearly always one text node, or none.
  if (!c) return {};
  if ((c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) && !c.next_sibling()) return c.value();
  std::string out;
  for (; c; c = c.next_sibling()) {
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata)
      out += c.value();
    else if (c.type() == pugi::node_element)
      break;
  }
  return out;
}

// Appends to an object whose keys are known to be new: no search for an
// existing key, and no copies when the storage grows.
void appendMember(Json& object, const std::string& key, Json&& value) {
  auto& items = object.get_ref<Json::object_t&>();
  items.Json::object_t::Container::emplace_back(key, std::move(value));
}

class XmlParser {
 public:
  // Only "true" is true. stoll and stod take a valid leading number and ignore the rest, so
  // "12abc" gives 12. Timestamps are stored as sdkTimestampText's text: "2015-10-21T07:28:00Z"
  // becomes "2015-10-21 07:28:00+00:00". A blob whose decoding throws is kept as raw text.
  Json scalar(std::string&& text, const MemberRef& s) const {
    switch (s.type()) {
      case ShapeType::Boolean: return text == "true";
      case ShapeType::Integer:
      case ShapeType::Long:
        try {
          return static_cast<std::int64_t>(std::stoll(text));
        } catch (...) {
          throw AwsError("ResponseParserError", "Unable to parse response: invalid integer '" + text + "'");
        }
      case ShapeType::Double:
      case ShapeType::Float:
        try {
          return std::stod(text);
        } catch (...) {
          throw AwsError("ResponseParserError", "Unable to parse response: invalid number '" + text + "'");
        }
      case ShapeType::Timestamp: {
        auto t = parseTimestamp(text);
        if (!t) throw AwsError("ResponseParserError", "Unable to parse response: invalid timestamp '" + text + "'");
        return sdkTimestampText(*t);
      }
      case ShapeType::Blob:
        try {
          return base64Decode(text);
        } catch (...) {
          return std::move(text);
        }
      default: return std::move(text);
    }
  }

  // first: the first element found for a member; a flattened list or map
  // takes every later sibling of the same name too, unless name is empty
  // (an item of a list: one element only).
  Json parse(const MemberRef& s, pugi::xml_node first, std::string_view name) const {
    switch (s.type()) {
      case ShapeType::Structure: return structure(s, first);
      case ShapeType::List: {
        Json out = Json::array();
        const MemberRef& member = s.node->item;
        auto& items = out.get_ref<Json::array_t&>();
        // A flattened list called for one item element (name empty) wraps just that element.
        if (s.flattened && name.empty()) {
          items.push_back(parse(member, first, {}));
        } else if (s.flattened) {
          // Otherwise a flattened list gathers first and every later sibling with the same local
          // name.
          for (pugi::xml_node c = first; c; c = c.next_sibling())
            if (c.type() == pugi::node_element && localName(c) == name) items.push_back(parse(member, c, {}));
        } else {
          // Elements are counted first so the array is sized once before items are parsed.
          size_t n = 0;
          for (pugi::xml_node c = first.first_child(); c; c = c.next_sibling()) n += c.type() == pugi::node_element;
          items.reserve(n);
          for (pugi::xml_node c = first.first_child(); c; c = c.next_sibling())
            if (c.type() == pugi::node_element) items.push_back(parse(member, c, {}));
        }
        return out;
      }
      case ShapeType::Map: {
        Json out = Json::object();
        const MemberRef& value = s.node->value;
        const std::string keyName = s.node->key.locationNameOr("key");
        const std::string valueName = value.locationNameOr("value");
        // An entry without a value element stores null, one without a key element is stored under
        // "", and a repeated key keeps its last value.
        auto entry = [&](pugi::xml_node e) {
          std::string k;
          Json v;
          for (pugi::xml_node c = e.first_child(); c; c = c.next_sibling()) {
            if (c.type() != pugi::node_element) continue;
            if (localName(c) == keyName) k = nodeText(c);
            if (localName(c) == valueName) v = parse(value, c, {});
          }
          out[k] = std::move(v);
        };
        if (s.flattened && name.empty()) {
          entry(first);
        } else if (s.flattened) {
          for (pugi::xml_node c = first; c; c = c.next_sibling())
            if (c.type() == pugi::node_element && localName(c) == name) entry(c);
        } else {
          for (pugi::xml_node c = first.first_child(); c; c = c.next_sibling())
            if (c.type() == pugi::node_element) entry(c);
        }
        return out;
      }
      default: return scalar(nodeText(first), s);
    }
  }

  // spare: room for that many more keys. Growing an object copies its
  // members deeply (the keys are const), so its storage is sized up front.
  Json structure(const MemberRef& s, const pugi::xml_node& node, size_t spare = 0) const {
    const ShapeNode& shape = *s.node;
    const size_t n = shape.members.size();
    // The first element of each member's name, in a scratch area shared by
    // the nested calls.
    const size_t base = found_.size();
    found_.resize(base + n);
    size_t hits = 0;
    for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
      if (c.type() != pugi::node_element) continue;
      auto at = shape.byXmlName.find(localName(c));
      if (at == shape.byXmlName.end()) continue;
      // The first element of a name goes to every member in that name's chain, so members sharing
      // an element name all read it; later elements of the name are left for flattened lists to
      // gather.
      for (int i = at->second; i >= 0; i = shape.members[i].nextSameXmlName)
        if (!found_[base + i]) {
          found_[base + i] = c;
          ++hits;
        }
    }
    Json out = Json::object();
    // hits counts filled slots, attributeMembers covers members that may come from attributes, and
    // spare is what the caller adds afterwards, such as ResponseMetadata.
    out.get_ref<Json::object_t&>().reserve(hits + shape.attributeMembers + spare);
    for (size_t i = 0; i < n; ++i) {
      const ShapeNode::Member& member = shape.members[i];
      if (!member.inBody) continue;  // headers and status are read elsewhere
      pugi::xml_node c = found_[base + i];
      if (c) {
        appendMember(out, member.name, parse(member.ref, c, member.xmlName));
      } else if (member.ref.xmlAttribute) {
        const std::string attr = member.ref.locationNameOr("");
        size_t ac = attr.find(':');
        std::string_view want = ac == std::string::npos ? std::string_view(attr) : std::string_view(attr).substr(ac + 1);
        for (auto a = node.first_attribute(); a; a = a.next_attribute()) {
          std::string_view an = a.name();
          size_t colon = an.find(':');
          std::string_view bare = colon == std::string_view::npos ? an : an.substr(colon + 1);
          if (bare == want) out[member.name] = a.value();
        }
      }
    }
    found_.resize(base);
    return out;
  }

 private:
  mutable std::vector<pugi::xml_node> found_;
};

pugi::xml_document parseXml(const std::string& body) {
  pugi::xml_document doc;
  // parse_ws_pcdata keeps whitespace-only text, so a value of "  " is read as itself rather than
  // as empty.
  auto result = doc.load_buffer(body.data(), body.size(), pugi::parse_default | pugi::parse_ws_pcdata);
  if (!result)
    throw AwsError("ResponseParserError",
                   std::string("Unable to parse response (") + result.description() + "), invalid XML received");
  return doc;
}

// Skips the declaration and other non-element nodes before the document element.
pugi::xml_node rootElement(const pugi::xml_document& doc) {
  for (pugi::xml_node c = doc.first_child(); c; c = c.next_sibling())
    if (c.type() == pugi::node_element) return c;
  return {};
}

Json headerObject(const HttpResponse& r) {
  Json h = Json::object();
  for (const auto& [k, v] : r.headers) {
    // Repeated headers are joined in arrival order: two x-a headers of 1 and 2 give "1, 2".
    if (h.contains(k))
      h[k] = h[k].get<std::string>() + ", " + v;
    else
      h[k] = v;
  }
  return h;
}

void addHttpMetadata(Json& meta, const HttpResponse& r, int retryAttempts) {
  meta["HTTPStatusCode"] = r.status;
  meta["HTTPHeaders"] = headerObject(r);
  meta["RetryAttempts"] = retryAttempts;
}

Json restHeaderValue(const XmlParser& p, const MemberRef& member, const std::string& text) {
  if (member.type() == ShapeType::List) {
    Json out = Json::array();
    const MemberRef& item = member.node->item;
    size_t start = 0;
    // A list header is split on commas and trimmed of spaces, so "a, b" gives ["a", "b"]; an empty
    // header still gives one item parsed from "".
    while (start <= text.size()) {
      size_t comma = text.find(',', start);
      std::string part = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
      size_t b = part.find_first_not_of(' ');
      size_t e = part.find_last_not_of(' ');
      out.push_back(p.scalar(b == std::string::npos ? "" : part.substr(b, e - b + 1), item));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    return out;
  }
  return p.scalar(std::string(text), member);
}

}  // namespace

Json parseResponse(const ServiceModel& model, const std::string& operation, const HttpResponse& response,
                   int retryAttempts) {
  const MemberRef& output = model.output(operation);
  XmlParser parser;
  if (model.protocol == "rest-xml") {
    Json out = Json::object();
    // One slot for ResponseMetadata plus one per member of the output shape.
    out.get_ref<Json::object_t&>().reserve(1 + (output.node ? output.node->members.size() : 0));
    Json meta = Json::object();
    // The x-amz-request-id and x-amz-id-2 pair is preferred; x-amzn-requestid is the fallback and
    // brings no HostId.
    std::string requestId = response.header("x-amz-request-id");
    if (!requestId.empty()) {
      meta["RequestId"] = requestId;
      meta["HostId"] = response.header("x-amz-id-2");
    } else if (auto id = response.header("x-amzn-requestid"); !id.empty()) {
      meta["RequestId"] = id;
    }
    addHttpMetadata(meta, response, retryAttempts);
    out["ResponseMetadata"] = std::move(meta);
    if (!output.node) return out;
    const ShapeNode& shape = *output.node;
    const std::string& payload = shape.payload;
    if (!payload.empty()) {
      const MemberRef& member = memberOf(shape, payload).ref;
      ShapeType type = member.type();
      // A structure payload is the body's root element; a text or blob payload is the raw body,
      // unless it is streaming, in which case nothing is stored here.
      if (type == ShapeType::Structure && !response.body.empty()) {
        auto doc = parseXml(response.body);
        out[payload] = parser.structure(member, rootElement(doc));
      } else if ((type == ShapeType::Blob || type == ShapeType::String) && !member.streaming) {
        out[payload] = response.body;
      }
    } else if (!response.body.empty()) {
      auto doc = parseXml(response.body);
      Json parsed = parser.structure(output, rootElement(doc));
      // Without a payload, the parsed body members are moved into out beside ResponseMetadata.
      for (auto it = parsed.begin(); it != parsed.end(); ++it) out[it.key()] = std::move(it.value());
    }
    for (const auto& m : shape.members) {
      const MemberRef& member = m.ref;
      const std::string& location = member.location ? *member.location : kEmpty;
      if (location == "header") {
        std::string name = member.locationNameOr(m.name);
        // Reply header names are in lower case, so the model's name is lowered to match; only the
        // first header of that name is read.
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        for (const auto& [k, v] : response.headers)
          if (k == name) {
            out[m.name] = restHeaderValue(parser, member, v);
            break;
          }
      } else if (location == "headers") {
        // Every header starting with the lowered prefix lands in the map under the rest of its
        // name; an empty prefix takes all headers.
        std::string prefix = member.locationNameOr("");
        for (auto& c : prefix) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        Json map = Json::object();
        for (const auto& [k, v] : response.headers)
          if (k.rfind(prefix, 0) == 0) map[k.substr(prefix.size())] = v;
        out[m.name] = std::move(map);
      } else if (location == "statusCode") {
        out[m.name] = response.status;
      }
    }
    return out;
  }

  auto doc = parseXml(response.body);
  pugi::xml_node root = rootElement(doc);
  Json out = Json::object();
  if (output.node) {
    pugi::xml_node start = root;
    std::string wrapper = output.ref->value("resultWrapper", "");
    // The result sits under resultWrapper from the output reference, else "<Operation>Result" for
    // query, and ec2 has none; when that element is missing the root is parsed instead, with spare
    // room for ResponseMetadata.
    if (wrapper.empty() && model.protocol == "query") wrapper = operation + "Result";
    if (!wrapper.empty())
      if (pugi::xml_node w = firstChildNamed(root, wrapper)) start = w;
    out = parser.structure(output, start, 1);
  }
  Json meta = Json::object();
  if (model.protocol == "ec2") {
    if (pugi::xml_node id = firstChildNamed(root, "requestId")) meta["RequestId"] = nodeText(id);
  } else if (pugi::xml_node m = firstChildNamed(root, "ResponseMetadata")) {
    // Each child of ResponseMetadata is copied as text, only the first element of each name.
    for (auto& [k, v] : childrenByName(m)) meta[k] = nodeText(v.front());
  }
  addHttpMetadata(meta, response, retryAttempts);
  out["ResponseMetadata"] = std::move(meta);
  return out;
}

namespace {
// A status not listed gives an empty phrase.
std::string reasonPhrase(int status) {
  static const std::map<int, std::string> phrases = {
      {301, "Moved Permanently"}, {304, "Not Modified"}, {307, "Temporary Redirect"}, {400, "Bad Request"},
      {401, "Unauthorized"},      {403, "Forbidden"},    {404, "Not Found"},          {405, "Method Not Allowed"},
      {409, "Conflict"},          {412, "Precondition Failed"}, {429, "Too Many Requests"},
      {500, "Internal Server Error"}, {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Timeout"}};
  auto it = phrases.find(status);
  return it == phrases.end() ? "" : it->second;
}

// Depth-first search for the first element named Error, the node itself included, so it is found
// as the root or nested deeper.
pugi::xml_node findError(const pugi::xml_node& node) {
  if (node.type() == pugi::node_element && localName(node) == "Error") return node;
  for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
    if (c.type() != pugi::node_element) continue;
    if (auto f = findError(c)) return f;
  }
  return {};
}
}  // namespace

ErrorInfo parseError(const ServiceModel&, const HttpResponse& response) {
  ErrorInfo e;
  // These defaults stand when the body is empty, is not XML, or has no Error element.
  e.code = std::to_string(response.status);
  e.message = reasonPhrase(response.status);
  e.requestId = response.header("x-amz-request-id");
  if (response.body.empty()) return e;
  pugi::xml_document doc;
  if (!doc.load_buffer(response.body.data(), response.body.size())) return e;
  pugi::xml_node err = findError(doc);
  if (!err) return e;
  if (pugi::xml_node c = firstChildNamed(err, "Code")) e.code = nodeText(c);
  // An Error element without Message clears the reason phrase.
  if (pugi::xml_node c = firstChildNamed(err, "Message"))
    e.message = nodeText(c);
  else
    e.message = "";
  // Each name is looked up in the Error element, then in the root; a later match overwrites an
  // earlier one, so the root beats the Error element and "requestId" is tried last.
  for (const char* idName : {"RequestId", "RequestID", "requestId"}) {
    pugi::xml_node root = rootElement(doc);
    for (pugi::xml_node n : {err, root})
      if (pugi::xml_node c = firstChildNamed(n, idName)) e.requestId = nodeText(c);
  }
  return e;
}

}  // namespace trelmark::aws
