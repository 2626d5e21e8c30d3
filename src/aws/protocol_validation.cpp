/*
 * Checks a request's parameters against the operation's input shape before any call is made, and
 * collects every problem instead of stopping at the first. validateParams looks up the input shape
 * and runs a Validator over the whole JSON tree. When that check finds nothing and the model is
 * rest-xml, it also checks the bucket name. Any problems are thrown together as one
 * ParamValidationError, one per line. Validator recurses by shape type and builds a path such as
 * .Tags[2].Key for each message, and displayName turns that path into the name users see.
 */
#include <cctype>

#include "aws/error.h"
#include "aws/protocol.h"
#include "package/values.h"

namespace trelmark::aws {

namespace {

// Maps a JSON value's kind to the name used in type messages; signed and unsigned integers both
// report as integer.
std::string jsonTypeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "integer";
    case Json::value_t::number_float:
      return "float";
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "list";
    case Json::value_t::object:
      return "object";
    default:
      return "other";
  }
}

// Renders a value for a message through pyRepr, capped at 100 characters: a 150-character repr
// becomes its first 97 characters plus three dots.
std::string shortValue(const Json& v) {
  std::string s = pyRepr(v);
  if (s.size() > 100) s = s.substr(0, 97) + "...";
  return s;
}

// Paths start at the root, whose name is empty, and each member adds a leading dot: "" shows as
// input, ".Tags[0]" as Tags[0].
std::string displayName(const std::string& name) {
  if (name.empty()) return "input";
  return name[0] == '.' ? name.substr(1) : name;
}

// Walks a value and its shape together and appends one message to errors for each mismatch; it
// does not throw for bad input.
class Validator {
 public:
  std::vector<std::string> errors;

  void validate(const Json& v, const MemberRef& s, const std::string& name) {
    switch (s.type()) {
      case ShapeType::Structure:
        return structure(v, s, name);
      case ShapeType::List: {
        // A wrong type ends the check for this node, so none of its children are looked at.
        if (!v.is_array()) return badType(v, name, "list");
        checkMinLength(v.size(), s, name);
        const MemberRef& member = s.node->item;
        // Every item is checked against the one item shape and named by its index, e.g. .Ids[3].
        for (size_t i = 0; i < v.size(); ++i) validate(v[i], member, name + "[" + std::to_string(i) + "]");
        return;
      }
      case ShapeType::Map: {
        if (!v.is_object()) return badType(v, name, "object");
        const MemberRef& value = s.node->value;
        // Map keys themselves are not checked; each value is validated against the value shape
        // under name.key.
        for (auto it = v.begin(); it != v.end(); ++it) validate(it.value(), value, name + "." + it.key());
        return;
      }
      case ShapeType::String:
        if (!v.is_string()) return badType(v, name, "string");
        checkMinLength(v.get_ref<const std::string&>().size(), s, name);
        return;
      case ShapeType::Integer:
      case ShapeType::Long:
        if (!v.is_number_integer()) return badType(v, name, "integer");
        // Both sides are compared as doubles, and a min that is absent or not a number is ignored.
        if (const Json* min = s.min; min && min->is_number() && v.get<double>() < min->get<double>())
          errors.push_back("Invalid value for parameter " + displayName(name) + ", value: " + shortValue(v) +
                           ", valid min value: " + min->dump());
        return;
      case ShapeType::Boolean:
        if (!v.is_boolean()) return badType(v, name, "boolean");
        return;
      case ShapeType::Double:
      case ShapeType::Float:
        if (!v.is_number()) return badType(v, name, "float, integer");
        return;
      case ShapeType::Timestamp:
        if (!timestampFromJson(v)) return badType(v, name, "timestamp text, integer");
        return;
      case ShapeType::Blob:
        if (!v.is_string()) return badType(v, name, "string");
        return;
      case ShapeType::Other:
        break;
    }
    // Reached for Other and any value without a case, since every listed case returns.
    errors.push_back("Unsupported shape type " + s.node->typeName + " for parameter " + displayName(name));
  }

 private:
  // Reports missing required members first, then unknown keys with the full member list, then
  // recurses into known members. A key that is not a member gets no nested checks.
  void structure(const Json& v, const MemberRef& s, const std::string& name) {
    if (!v.is_object()) return badType(v, name, "object");
    const ShapeNode& node = *s.node;
    if (node.required)
      for (const auto& r : *node.required)
        if (!v.contains(r.get_ref<const std::string&>()))
          errors.push_back("Missing required parameter in " + displayName(name) + ": \"" +
                           r.get_ref<const std::string&>() + "\"");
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
  // Shared by strings and lists: the length is compared with the shape's numeric min as a double.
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

// Accepts 1 to 255 letters, digits, dots, hyphens and underscores, the same set the regex in the
// message describes.
bool validBucketName(const std::string& b) {
  if (b.empty() || b.size() > 255) return false;
  for (char c : b)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_') return false;
  return true;
}

}  // namespace

void validateParams(const ServiceModel& model, const std::string& operation, const Json& params) {
  const MemberRef& input = model.input(operation);
  Validator v;
  if (input.node) {
    v.validate(params, input, "");
  } else if (!params.is_object() || !params.empty()) {
    v.errors.push_back("Unknown parameter in input: the operation takes no parameters");
  }
  // Waits for a clean shape check, so this message never joins the shape messages.
  if (v.errors.empty() && model.protocol == "rest-xml" && params.contains("Bucket") &&
      !validBucketName(params["Bucket"].get<std::string>()))
    v.errors.push_back("Invalid bucket name \"" + params["Bucket"].get<std::string>() +
                       "\": Bucket name must match the regex \"^[a-zA-Z0-9.\\-_]{1,255}$\"");
  if (!v.errors.empty()) {
    std::string msg = "Parameter validation failed:";
    for (const auto& e : v.errors) msg += "\n" + e;
    // E.g. "Parameter validation failed:\nMissing required parameter in input: \"Bucket\"".
    throw AwsError("ParamValidationError", msg);
  }
}

}  // namespace trelmark::aws
