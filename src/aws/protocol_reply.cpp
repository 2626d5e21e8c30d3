#include <cctype>
#include <map>
#include <pugixml.hpp>

#include "aws/encoding.h"
#include "aws/error.h"
#include "aws/protocol.h"
#include "package/numbers.h"
#include "package/reply_limits.h"
#include "package/text.h"

namespace trelmark::aws {

namespace {

using Nodes = std::vector<pugi::xml_node>;

std::string_view localName(const pugi::xml_node& n) {
  std::string_view name = n.name();
  size_t colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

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

// White space as XML and pugixml take it; text.h's blanks take in form feed
// and vertical tab too.
bool xmlBlank(const char* text) {
  for (; *text; ++text)
    if (*text != ' ' && *text != '\t' && *text != '\n' && *text != '\r') return false;
  return true;
}

// The text of an element up to its first child element. Its first run of
// text is the element's value (parseXml embeds it); text after a CDATA
// section, a comment or a processing instruction follows as children.
std::string nodeText(const pugi::xml_node& n) {
  std::string out = n.value();
  pugi::xml_node c = n.first_child();
  // Nearly always the value alone.
  if (!c) return out;
  // Blanks that close an element after a comment or a processing instruction
  // come as a child of their own once a value was embedded, where they would
  // follow a first text node and be dropped: they are not text.
  if (!out.empty() && c.type() == pugi::node_pcdata && !c.next_sibling() && xmlBlank(c.value())) return out;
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
  Json scalar(std::string&& text, const MemberRef& s) const {
    switch (s.type()) {
      case ShapeType::Boolean:
        return text == "true";
      case ShapeType::Integer:
      case ShapeType::Long:
        if (auto n = parseInteger(text)) return *n;
        throw AwsError("ResponseParserError",
                       "Unable to parse response: invalid integer '" + escapeControlChars(text) + "'");
      case ShapeType::Double:
      case ShapeType::Float:
        if (auto d = parseDouble(text)) return *d;
        throw AwsError("ResponseParserError",
                       "Unable to parse response: invalid number '" + escapeControlChars(text) + "'");
      case ShapeType::Timestamp: {
        auto t = parseTimestamp(text);
        if (!t)
          throw AwsError("ResponseParserError",
                         "Unable to parse response: invalid timestamp '" + escapeControlChars(text) + "'");
        return sdkTimestampText(*t);
      }
      case ShapeType::Blob:
        try {
          return base64Decode(text);
        } catch (...) {
          return std::move(text);
        }
      default:
        return std::move(text);
    }
  }

  // first: the first element found for a member; a flattened list or map
  // takes every later sibling of the same name too, unless name is empty
  // (an item of a list: one element only).
  Json parse(const MemberRef& s, pugi::xml_node first, std::string_view name) const {
    switch (s.type()) {
      case ShapeType::Structure:
        return structure(s, first);
      case ShapeType::List: {
        Json out(Json::value_t::array);
        const MemberRef& member = s.node->item;
        auto& items = out.get_ref<Json::array_t&>();
        if (s.flattened && name.empty()) {
          items.push_back(parse(member, first, {}));
        } else if (s.flattened) {
          for (pugi::xml_node c = first; c; c = c.next_sibling())
            if (c.type() == pugi::node_element && localName(c) == name) items.push_back(parse(member, c, {}));
        } else {
          size_t n = 0;
          for (pugi::xml_node c = first.first_child(); c; c = c.next_sibling()) n += c.type() == pugi::node_element;
          items.reserve(n);
          for (pugi::xml_node c = first.first_child(); c; c = c.next_sibling())
            if (c.type() == pugi::node_element) items.push_back(parse(member, c, {}));
        }
        return out;
      }
      case ShapeType::Map: {
        Json out(Json::value_t::object);
        const MemberRef& value = s.node->value;
        const std::string keyName = s.node->key.locationNameOr("key");
        const std::string valueName = value.locationNameOr("value");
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
      default:
        return scalar(nodeText(first), s);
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
      for (int i = at->second; i >= 0; i = shape.members[i].nextSameXmlName)
        if (!found_[base + i]) {
          found_[base + i] = c.internal_object();
          ++hits;
        }
    }
    Json out(Json::value_t::object);
    out.get_ref<Json::object_t&>().reserve(hits + shape.attributeMembers + spare);
    for (size_t i = 0; i < n; ++i) {
      const ShapeNode::Member& member = shape.members[i];
      if (!member.inBody) continue;  // headers and status are read elsewhere
      if (pugi::xml_node_struct* c = found_[base + i]) {
        appendMember(out, member.name, parse(member.ref, pugi::xml_node(c), member.xmlName));
      } else if (member.ref.xmlAttribute) {
        const std::string attr = member.ref.locationNameOr("");
        size_t ac = attr.find(':');
        std::string_view want =
            ac == std::string::npos ? std::string_view(attr) : std::string_view(attr).substr(ac + 1);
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
  // Bare node pointers: pugixml's handles have out-of-line constructors and
  // tests, and this area is cleared and tested once per member.
  mutable std::vector<pugi::xml_node_struct*> found_;
};

// The first element in document order under `top` (itself included) for
// which `stop(element, depth)` holds; depth 1 is `top`. Iterative, so that no
// nesting of a reply can exhaust the stack.
template <class Stop>
pugi::xml_node firstElementWhere(const pugi::xml_node& top, Stop stop) {
  pugi::xml_node n = top;
  size_t depth = 1;
  while (n) {
    if (n.type() == pugi::node_element && stop(n, depth)) return n;
    if (pugi::xml_node c = n.first_child()) {
      n = c;
      ++depth;
      continue;
    }
    while (n && n != top && !n.next_sibling()) {
      n = n.parent();
      --depth;
    }
    if (!n || n == top) break;
    n = n.next_sibling();
  }
  return {};
}

// Refuses a document nested deeper than the reply limit. pugixml's own walk
// (iterative, and with no call into the library per step) keeps the depth;
// its depth 0 is the root element, one below the document.
void checkXmlDepth(const pugi::xml_document& doc) {
  struct DepthWalker : pugi::xml_tree_walker {
    bool tooDeep = false;
    bool for_each(pugi::xml_node& node) override {
      // Text lies one level below its element: only an element counts.
      if (static_cast<size_t>(depth()) + 2 > kMaxReplyDepth && node.type() == pugi::node_element) tooDeep = true;
      return !tooDeep;
    }
  } walker;
  pugi::xml_node top = doc;
  top.traverse(walker);
  if (walker.tooDeep) throw AwsError("ResponseParserError", "Unable to parse response: " + replyTooDeepText());
}

pugi::xml_document parseXml(const std::string& body) {
  pugi::xml_document doc;
  // The indentation between elements makes no nodes; a value of blanks, the
  // only child of its element, stays. An element's first text is kept as its
  // value rather than as a node of its own: half the nodes to make and walk.
  auto result = doc.load_buffer(body.data(), body.size(),
                                pugi::parse_default | pugi::parse_ws_pcdata_single | pugi::parse_embed_pcdata);
  if (!result)
    throw AwsError("ResponseParserError",
                   std::string("Unable to parse response (") + result.description() + "), invalid XML received");
  checkXmlDepth(doc);
  return doc;
}

pugi::xml_node rootElement(const pugi::xml_document& doc) {
  for (pugi::xml_node c = doc.first_child(); c; c = c.next_sibling())
    if (c.type() == pugi::node_element) return c;
  return {};
}

Json headerObject(const HttpResponse& r) {
  Json h = Json::object();
  for (const auto& [k, v] : r.headers) {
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
    out.get_ref<Json::object_t&>().reserve(1 + (output.node ? output.node->members.size() : 0));
    Json meta = Json::object();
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
      const MemberRef& member = shape.member(payload).ref;
      ShapeType type = member.type();
      if (type == ShapeType::Structure && !response.body.empty()) {
        auto doc = parseXml(response.body);
        out[payload] = parser.structure(member, rootElement(doc));
      } else if ((type == ShapeType::Blob || type == ShapeType::String) && !member.streaming) {
        out[payload] = response.body;
      }
    } else if (!response.body.empty()) {
      auto doc = parseXml(response.body);
      Json parsed = parser.structure(output, rootElement(doc));
      for (auto it = parsed.begin(); it != parsed.end(); ++it) out[it.key()] = std::move(it.value());
    }
    std::optional<std::string> expiresText;
    for (const auto& m : shape.members) {
      const MemberRef& member = m.ref;
      std::string_view location = member.where();
      if (location == "header") {
        std::string name = member.locationNameOr(m.name);
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        for (const auto& [k, v] : response.headers)
          if (k == name) {
            // S3's Expires is whatever the uploader set: as the SDKs, keep the
            // raw text in ExpiresString and drop a date that does not parse.
            if (name == "expires" && member.type() == ShapeType::Timestamp) {
              if (v.empty()) break;
              expiresText = v;
              if (!parseTimestamp(v)) break;
            }
            out[m.name] = restHeaderValue(parser, member, v);
            break;
          }
      } else if (location == "headers") {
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
    if (expiresText) out["ExpiresString"] = *expiresText;
    return out;
  }

  auto doc = parseXml(response.body);
  pugi::xml_node root = rootElement(doc);
  Json out = Json::object();
  if (output.node) {
    pugi::xml_node start = root;
    std::string wrapper = output.ref->value("resultWrapper", "");
    if (wrapper.empty() && model.protocol == "query") wrapper = operation + "Result";
    if (!wrapper.empty())
      if (pugi::xml_node w = firstChildNamed(root, wrapper)) start = w;
    out = parser.structure(output, start, 1);
  }
  Json meta = Json::object();
  if (model.protocol == "ec2") {
    if (pugi::xml_node id = firstChildNamed(root, "requestId")) meta["RequestId"] = nodeText(id);
  } else if (pugi::xml_node m = firstChildNamed(root, "ResponseMetadata")) {
    for (auto& [k, v] : childrenByName(m)) meta[k] = nodeText(v.front());
  }
  addHttpMetadata(meta, response, retryAttempts);
  out["ResponseMetadata"] = std::move(meta);
  return out;
}

namespace {
std::string reasonPhrase(int status) {
  static const std::map<int, std::string> phrases = {
      {301, "Moved Permanently"},   {304, "Not Modified"},        {307, "Temporary Redirect"},
      {400, "Bad Request"},         {401, "Unauthorized"},        {403, "Forbidden"},
      {404, "Not Found"},           {405, "Method Not Allowed"},  {409, "Conflict"},
      {412, "Precondition Failed"}, {429, "Too Many Requests"},   {500, "Internal Server Error"},
      {502, "Bad Gateway"},         {503, "Service Unavailable"}, {504, "Gateway Timeout"}};
  auto it = phrases.find(status);
  return it == phrases.end() ? "" : it->second;
}

pugi::xml_node findError(const pugi::xml_node& node) {
  return firstElementWhere(node, [](const pugi::xml_node& n, size_t) { return localName(n) == "Error"; });
}
}  // namespace

ErrorInfo parseError(const ServiceModel&, const HttpResponse& response) {
  ErrorInfo e;
  e.code = std::to_string(response.status);
  e.message = reasonPhrase(response.status);
  e.requestId = response.header("x-amz-request-id");
  if (response.body.empty()) return e;
  pugi::xml_document doc;
  if (!doc.load_buffer(response.body.data(), response.body.size())) return e;
  try {
    checkXmlDepth(doc);
  } catch (const AwsError& tooDeep) {
    e.message = tooDeep.message();
    return e;
  }
  pugi::xml_node err = findError(doc);
  if (!err) return e;
  // The peer's words end up in log lines: no control character of theirs gets there raw.
  if (pugi::xml_node c = firstChildNamed(err, "Code")) e.code = escapeControlChars(nodeText(c));
  if (pugi::xml_node c = firstChildNamed(err, "Message"))
    e.message = escapeControlChars(nodeText(c));
  else
    e.message = "";
  for (const char* idName : {"RequestId", "RequestID", "requestId"}) {
    pugi::xml_node root = rootElement(doc);
    for (pugi::xml_node n : {err, root})
      if (pugi::xml_node c = firstChildNamed(n, idName)) e.requestId = escapeControlChars(nodeText(c));
  }
  return e;
}

}  // namespace trelmark::aws
