/*
 * Turns a service's embedded JSON model into lookup structures. ServiceModel::get parses the model
 * once per service name under a lock and indexes shapes and operations by name as pointers into
 * the parsed tree. link() gives every shape a ShapeNode, then resolves each member, list item and
 * map key/value reference to a MemberRef pointing at its target node and traits, and finally
 * resolves each operation's input and output. These pointers and string views stay valid because
 * model_ is not changed after parsing and each cached ServiceModel is never removed.
 */
#include "aws/model.h"

#include <map>
#include <memory>
#include <mutex>

#include "aws/error.h"
#include "aws/model_data.h"

namespace trelmark::aws {

// The lock covers the whole load, so a new service asked for by two threads is parsed once, and
// returned references stay valid for the process.
const ServiceModel& ServiceModel::get(const std::string& service) {
  static std::mutex mutex;
  static std::map<std::string, std::unique_ptr<ServiceModel>> cache;
  std::lock_guard<std::mutex> lock(mutex);
  auto it = cache.find(service);
  if (it != cache.end()) return *it->second;
  const char* text = embeddedModel(service);
  if (!text) throw AwsError("UnknownService", "Unknown service: '" + service + "'");
  auto m = std::make_unique<ServiceModel>();
  m->model_ = Json::parse(text);
  const Json& meta = m->model_["metadata"];
  m->service = service;
  m->apiVersion = meta.value("apiVersion", "");
  m->serviceId = meta.value("serviceId", "");
  // Defaults chain: without endpointPrefix the service name is used, and without signingName the
  // endpoint prefix, so "monitoring" with neither gives both "monitoring".
  m->endpointPrefix = meta.value("endpointPrefix", service);
  m->signingName = meta.value("signingName", m->endpointPrefix);
  m->xmlNamespace = meta.value("xmlNamespace", "");
  // CloudWatch lists several protocols; this layer speaks the query one.
  std::string protocol = meta.value("protocol", "");
  // A "query" entry anywhere in the protocols list overrides the single protocol field; any other
  // list leaves that field as it was.
  if (meta.contains("protocols"))
    for (const auto& p : meta["protocols"])
      if (p == "query") protocol = "query";
  m->protocol = protocol;
  for (auto it = m->model_["shapes"].begin(); it != m->model_["shapes"].end(); ++it) m->shapes_[it.key()] = &*it;
  for (auto it = m->model_["operations"].begin(); it != m->model_["operations"].end(); ++it)
    m->operations_[it.key()] = &*it;
  m->link();
  // The find above failed under the same lock, so this emplace inserts.
  return *cache.emplace(service, std::move(m)).first->second;
}

const Json& ServiceModel::operation(const std::string& name) const {
  auto it = operations_.find(name);
  if (it == operations_.end())
    throw AwsError("OperationNotFound", "Operation " + name + " is not available for service " + service);
  return *it->second;
}

const Json& ServiceModel::shape(const std::string& name) const {
  auto it = shapes_.find(name);
  if (it == shapes_.end()) throw AwsError("UnknownShape", "Shape " + name + " is not in the model of " + service);
  return *it->second;
}

ServiceModel::Shape ServiceModel::member(const Json& ref) const {
  return Shape{&shape(ref.at("shape").get<std::string>()), &ref};
}

namespace {

ShapeType typeOf(const std::string& t) {
  static const std::pair<const char*, ShapeType> kTypes[] = {
      {"structure", ShapeType::Structure}, {"list", ShapeType::List},       {"map", ShapeType::Map},
      {"string", ShapeType::String},       {"integer", ShapeType::Integer}, {"long", ShapeType::Long},
      {"boolean", ShapeType::Boolean},     {"double", ShapeType::Double},   {"float", ShapeType::Float},
      {"timestamp", ShapeType::Timestamp}, {"blob", ShapeType::Blob}};
  for (const auto& [name, type] : kTypes)
    if (t == name) return type;
  return ShapeType::Other;
}

const std::string* textTrait(const ServiceModel::Shape& s, const char* key) {
  const Json* v = s.trait(key);
  return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

}  // namespace

int ShapeNode::memberIndex(const std::string& name) const {
  auto it = byName.find(name);
  return it == byName.end() ? -1 : it->second;
}

const ShapeNode::Member& ShapeNode::member(const std::string& name) const {
  int i = memberIndex(name);
  if (i < 0) throw AwsError("ParamValidationError", "Parameter validation failed:\nUnknown parameter \"" + name + "\"");
  return members[i];
}

// Looks only in nodes_, so every shape must have its node before this runs; the reference's traits
// win because Shape::trait reads ref before def.
MemberRef ServiceModel::resolve(const Json& ref) const {
  const std::string& target = ref.at("shape").get_ref<const std::string&>();
  auto it = nodes_.find(target);
  if (it == nodes_.end()) throw AwsError("UnknownShape", "Shape " + target + " is not in the model of " + service);
  MemberRef r;
  r.node = &it->second;
  r.ref = &ref;
  Shape s{it->second.def, &ref};
  r.locationName = textTrait(s, "locationName");
  r.location = textTrait(s, "location");
  r.queryName = textTrait(s, "queryName");
  r.timestampFormat = textTrait(s, "timestampFormat");
  r.min = s.trait("min");
  r.xmlNamespace = s.trait("xmlNamespace");
  r.flattened = s.flag("flattened");
  r.xmlAttribute = s.flag("xmlAttribute");
  r.streaming = s.flag("streaming");
  return r;
}

void ServiceModel::link() {
  const Json& shapes = model_["shapes"];
  for (auto it = shapes.begin(); it != shapes.end(); ++it) {
    // First pass: every shape gets its node before any reference is resolved, so resolve() can
    // keep addresses of unordered_map elements, which do not move on rehash.
    ShapeNode& n = nodes_[it.key()];
    n.def = &*it;
    n.typeName = it->value("type", "");
    n.type = typeOf(n.typeName);
  }
  for (auto& [name, n] : nodes_) {
    const Json& def = *n.def;
    if (def.contains("member")) n.item = resolve(def["member"]);
    if (def.contains("key")) n.key = resolve(def["key"]);
    if (def.contains("value")) n.value = resolve(def["value"]);
    if (def.contains("required")) n.required = &def["required"];
    n.payload = def.value("payload", "");
    if (!def.contains("members")) continue;
    const Json& members = def["members"];
    n.members.reserve(members.size());
    for (auto m = members.begin(); m != members.end(); ++m) {
      ShapeNode::Member member{m.key(), resolve(*m), false, "", -1};
      // A member with no location, or an empty one, is read from the body; uri, querystring,
      // header, headers and statusCode members get no element name.
      if (!member.ref.location || member.ref.location->empty()) {
        member.inBody = true;
        // A flattened list has no wrapper element, so its items' locationName is the element name:
        // member Items with items named Item is matched under "Item".
        if (member.ref.type() == ShapeType::List && member.ref.flattened && member.ref.node->item.locationName)
          member.xmlName = *member.ref.node->item.locationName;
        if (member.xmlName.empty()) member.xmlName = member.ref.locationNameOr(m.key());
      }
      n.members.push_back(std::move(member));
    }
    // Views into the members' own strings: filled once the vector no longer moves.
    for (int i = static_cast<int>(n.members.size()) - 1; i >= 0; --i) {
      // Walking backwards leaves byXmlName at the lowest index of each name and chains
      // nextSameXmlName upward: if members 0 and 2 are both "Id", index 2 is stored first, then 0
      // links to 2 and takes the map slot.
      ShapeNode::Member& member = n.members[i];
      n.byName[member.name] = i;
      n.attributeMembers += member.ref.xmlAttribute;
      if (!member.inBody) continue;
      auto found = n.byXmlName.find(member.xmlName);
      if (found != n.byXmlName.end()) member.nextSameXmlName = found->second;
      n.byXmlName[member.xmlName] = i;
    }
  }
  for (auto it = operations_.begin(); it != operations_.end(); ++it) {
    OperationRefs refs;
    const Json& op = *it->second;
    if (op.contains("input")) refs.input = resolve(op["input"]);
    if (op.contains("output")) refs.output = resolve(op["output"]);
    operationRefs_[it->first] = refs;
  }
}

const MemberRef& ServiceModel::input(const std::string& operation) const {
  auto it = operationRefs_.find(operation);
  // operationRefs_ has an entry for every operation in operations_, so a miss means the operation
  // is unknown and operation() throws before the end iterator is used.
  if (it == operationRefs_.end()) this->operation(operation);  // throws OperationNotFound
  return it->second.input;
}

const MemberRef& ServiceModel::output(const std::string& operation) const {
  auto it = operationRefs_.find(operation);
  if (it == operationRefs_.end()) this->operation(operation);
  return it->second.output;
}

ServiceModel::Shape ServiceModel::named(const std::string& name) const { return Shape{&shape(name), nullptr}; }

// A top-level Shape has a null ref and reads only the definition.
const Json* ServiceModel::Shape::trait(const char* key) const {
  if (ref) {
    auto it = ref->find(key);
    if (it != ref->end()) return &*it;
  }
  auto it = def->find(key);
  return it == def->end() ? nullptr : &*it;
}

std::string ServiceModel::Shape::text(const char* key, const std::string& fallback) const {
  const Json* v = trait(key);
  return v && v->is_string() ? v->get<std::string>() : fallback;
}

// Only a JSON true counts; text "true" or a number gives false.
bool ServiceModel::Shape::flag(const char* key) const {
  const Json* v = trait(key);
  return v && v->is_boolean() && v->get<bool>();
}

}  // namespace trelmark::aws
