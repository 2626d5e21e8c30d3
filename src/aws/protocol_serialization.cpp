/*
 * Turns an operation's parameters into an HTTP request in the form the model's protocol asks for.
 * For query and ec2, QuerySerializer walks the input shape and flattens every value into dotted
 * name/value pairs after Action and Version, and formEncode joins them into a form body that is
 * POSTed to "/". For rest-xml, serializeRest sends each parameter by its member location into the
 * path template, the query, the headers or the body, and XmlSerializer writes body structures as
 * XML. Both paths share scalarText for the wire text of each scalar.
 */
#include <cctype>

#include "aws/encoding.h"
#include "aws/protocol.h"
#include "package/values.h"

namespace trelmark::aws {

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Timestamps use the member's own timestampFormat when set, else tsFormat; callers pass "rfc822"
// for headers and "iso8601" everywhere else. unixTimestamp keeps whole seconds only, so micros are
// dropped. Strings go out verbatim, floats through formatFloat, and anything else (integers)
// through dump.
std::string scalarText(const Json& v, const MemberRef& s, const char* tsFormat) {
  switch (s.type()) {
    case ShapeType::Boolean:
      return v.get<bool>() ? "true" : "false";
    case ShapeType::Timestamp: {
      Timestamp t = *timestampFromJson(v);
      const std::string fmt = s.timestampFormat ? *s.timestampFormat : tsFormat;
      if (fmt == "rfc822") return rfc822(t);
      if (fmt == "unixTimestamp") return std::to_string(t.epoch);
      return iso8601(t);
    }
    case ShapeType::Blob:
      return base64Encode(v.get<std::string>());
    default:
      break;
  }
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_float()) return formatFloat(v.get<double>());
  return v.dump();
}

class QuerySerializer {
 public:
  QuerySerializer(bool ec2) : ec2_(ec2) {}
  Pairs out;

  void serialize(const Json& v, const MemberRef& s, const std::string& prefix) {
    switch (s.type()) {
      case ShapeType::Structure: {
        for (auto it = v.begin(); it != v.end(); ++it) {
          const MemberRef& member = s.node->member(it.key()).ref;
          const std::string& name = serializedName(member, it.key());
          serialize(it.value(), member, prefix.empty() ? name : prefix + "." + name);
        }
        return;
      }
      case ShapeType::List: {
        const MemberRef& member = s.node->item;
        if (ec2_) {
          // ec2 numbers list items from 1 straight under the member's name, whatever flattened
          // says, and sends nothing for an empty list: Ids [a, b] gives Ids.1=a and Ids.2=b.
          for (size_t i = 0; i < v.size(); ++i) serialize(v[i], member, prefix + "." + std::to_string(i + 1));
          return;
        }
        // The query protocol still sends an empty list, as its name with an empty value.
        if (v.empty()) {
          out.emplace_back(prefix, "");
          return;
        }
        std::string listPrefix;
        if (s.flattened) {
          listPrefix = prefix;
          // A flattened list whose item has a locationName puts that name in place of the prefix's
          // last segment: prefix "Filter.Names" with item name "Name" gives Filter.Name.1,
          // Filter.Name.2.
          if (member.locationName && !member.locationName->empty()) {
            size_t dot = prefix.rfind('.');
            listPrefix = (dot == std::string::npos ? "" : prefix.substr(0, dot + 1)) + *member.locationName;
          }
        } else {
          // A list that is not flattened nests its items under a wrapper, "member" unless the item
          // names it, as in Tags.member.1.
          listPrefix = prefix + "." + member.locationNameOr("member");
        }
        for (size_t i = 0; i < v.size(); ++i) serialize(v[i], member, listPrefix + "." + std::to_string(i + 1));
        return;
      }
      case ShapeType::Map: {
        // Map entries are numbered from 1 as prefix.entry.N.key and prefix.entry.N.value, without
        // ".entry" when flattened; the value goes through serialize, so it can nest further.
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
      default:
        out.emplace_back(prefix, scalarText(v, s, "iso8601"));
    }
  }

 private:
  // ec2 prefers queryName, then locationName with its first letter upper-cased ("instanceId" gives
  // "InstanceId"), then the parameter key; query takes only locationName or the key.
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

// All five special characters are escaped, so the result fits element text and double-quoted
// attribute values alike.
std::string xmlEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

class XmlSerializer {
 public:
  std::string out;

  void element(const Json& v, const MemberRef& s, const std::string& name, bool root) {
    std::string attrs;
    // Only the root element carries the shape's xmlns, with a prefix when the namespace object
    // names one.
    if (root) {
      if (const Json* ns = s.xmlNamespace; ns && ns->is_object() && ns->contains("uri")) {
        std::string prefix = ns->value("prefix", "");
        attrs = " xmlns" + (prefix.empty() ? "" : ":" + prefix) + "=\"" + xmlEscape((*ns)["uri"]) + "\"";
      }
    }
    switch (s.type()) {
      case ShapeType::Structure: {
        out += "<" + name + attrs + ">";
        for (auto it = v.begin(); it != v.end(); ++it) {
          const MemberRef& member = s.node->member(it.key()).ref;
          const std::string memberName = member.locationNameOr(it.key());
          // A flattened list has no wrapper element: each item repeats directly inside the
          // structure, named by the item's locationName or else the member's name.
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
        for (const auto& e : v) element(e, item, item.locationNameOr("member"), false);
        out += "</" + name + ">";
        return;
      }
      case ShapeType::Map: {
        out += "<" + name + attrs + ">";
        const MemberRef& key = s.node->key;
        const MemberRef& value = s.node->value;
        for (auto it = v.begin(); it != v.end(); ++it) {
          // Each map pair becomes an entry element holding key and value children, named key and
          // value unless the model renames them.
          out += "<entry>";
          element(it.key(), key, key.locationNameOr("key"), false);
          element(it.value(), value, value.locationNameOr("value"), false);
          out += "</entry>";
        }
        out += "</" + name + ">";
        return;
      }
      default:
        out += "<" + name + attrs + ">" + xmlEscape(scalarText(v, s, "iso8601")) + "</" + name + ">";
    }
  }
};

// Empty parts are skipped, a part without '=' becomes a name with an empty value, and both halves
// are URI-decoded: "a&b=c%20d" gives (a, "") and (b, "c d").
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

// Fixed query pairs from the requestUri template come first, ahead of any taken from parameters.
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
    const MemberRef& member = input.node->member(it.key()).ref;
    std::string_view location = member.where();
    const std::string locName = member.locationNameOr(it.key());
    const Json& v = it.value();
    if (location == "uri") {
      std::string text = scalarText(v, member, "iso8601");
      if (it.key() == "Bucket") r.bucket = text;
      std::string greedy = "{" + locName + "+}";
      std::string plain = "{" + locName + "}";
      size_t pos;
      // The greedy placeholder {Name+} is tried before {Name}; only the first occurrence is
      // replaced, and a value with no placeholder in the path is not sent.
      if ((pos = uri.find(greedy)) != std::string::npos)
        uri.replace(pos, greedy.size(), uriEncode(text, true));
      else if ((pos = uri.find(plain)) != std::string::npos)
        uri.replace(pos, plain.size(), uriEncode(text));
    } else if (location == "querystring") {
      if (v.is_array()) {
        const MemberRef& item = member.node->item;
        for (const auto& e : v) r.query.emplace_back(locName, scalarText(e, item, "iso8601"));
      } else if (v.is_object()) {
        // A map in the query uses each of its keys as a name; its values must be strings.
        for (auto e = v.begin(); e != v.end(); ++e) r.query.emplace_back(e.key(), e.value().get<std::string>());
      } else {
        r.query.emplace_back(locName, scalarText(v, member, "iso8601"));
      }
    } else if (location == "header") {
      std::string text;
      if (v.is_array()) {
        const MemberRef& item = member.node->item;
        // Header list items are joined with ',' and no space; header timestamps default to RFC
        // 822.
        for (const auto& e : v) text += (text.empty() ? "" : ",") + scalarText(e, item, "rfc822");
      } else {
        text = scalarText(v, member, "rfc822");
      }
      r.headers.emplace_back(locName, text);
    } else if (location == "headers") {
      // A headers map gives one header per key, named the location prefix followed by the key.
      for (auto e = v.begin(); e != v.end(); ++e)
        r.headers.emplace_back(locName + e.key(), e.value().get<std::string>());
    } else if (it.key() == payload) {
      ShapeType type = member.type();
      // A blob or string payload is the body as given; any other payload is written as XML under
      // the member's location name.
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
  // Members with no location are written together as one XML root only when the input declares no
  // payload member.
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
  if (model.protocol == "rest-xml") return serializeRest(input, model.operation(operation), params);
  PreparedRequest r;
  r.method = "POST";
  r.path = "/";
  QuerySerializer s(model.protocol == "ec2");
  s.out.emplace_back("Action", operation);
  s.out.emplace_back("Version", model.apiVersion);
  // Parameters follow Action and Version only when the input has a shape and at least one
  // parameter is given.
  if (input.node && !params.empty()) s.serialize(params, input, "");
  r.body = formEncode(s.out);
  r.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded; charset=utf-8");
  return r;
}

}  // namespace trelmark::aws
