#pragma once
// Access to one service's model: operations and shapes, as the AWS service
// models describe them.
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "package/json.h"

namespace trelmark::aws {

enum class ShapeType : std::uint8_t {
  Structure,
  List,
  Map,
  String,
  Integer,
  Long,
  Boolean,
  Double,
  Float,
  Timestamp,
  Blob,
  Other
};

struct ShapeNode;

// A member reference resolved once at load: the shape it names and the traits
// the protocols read, the reference's own winning over the shape's. Text
// traits are null when absent or not text.
struct MemberRef {
  const ShapeNode* node = nullptr;
  const Json* ref = nullptr;  // the reference, or null for a top-level shape
  const std::string* locationName = nullptr;
  const std::string* location = nullptr;
  const std::string* queryName = nullptr;
  const std::string* timestampFormat = nullptr;
  const Json* min = nullptr;
  const Json* xmlNamespace = nullptr;
  bool flattened = false;
  bool xmlAttribute = false;
  bool streaming = false;
  inline ShapeType type() const;
  std::string locationNameOr(const std::string& fallback) const { return locationName ? *locationName : fallback; }
  // "uri", "querystring", "header", "headers", "statusCode", or "" (the body).
  std::string_view where() const { return location ? std::string_view(*location) : std::string_view(); }
};

// A shape with its member references resolved to other nodes.
struct ShapeNode {
  struct Member {
    std::string name;
    MemberRef ref;
    // Read from the reply body (not from headers or the status), under the
    // element name xmlName (a flattened list: its items' name).
    bool inBody = false;
    std::string xmlName;
    int nextSameXmlName = -1;  // another member under the same element name
  };
  const Json* def = nullptr;
  ShapeType type = ShapeType::Other;
  std::string typeName;
  std::vector<Member> members;  // structures, in model order
  const Json* required = nullptr;
  std::string payload;
  MemberRef item;        // lists
  MemberRef key, value;  // maps
  // Structures: element name -> first member of that name.
  std::unordered_map<std::string_view, int> byXmlName;
  size_t attributeMembers = 0;  // members that may come as XML attributes
  std::unordered_map<std::string_view, int> byName;
  int memberIndex(const std::string& name) const;  // -1 for none
  // The member a (validated) parameter names; throws
  // AwsError("ParamValidationError") for one the shape lacks.
  const Member& member(const std::string& name) const;
};

inline ShapeType MemberRef::type() const { return node->type; }

class ServiceModel {
 public:
  // Parsed once per process; throws AwsError("UnknownService") for others.
  static const ServiceModel& get(const std::string& service);

  // Throws AwsError("OperationNotFound") for an operation the model lacks.
  const Json& operation(const std::string& name) const;
  const Json& shape(const std::string& name) const;
  // A member reference resolved to its shape; the reference's own traits
  // (locationName, flattened, ...) win over the shape's.
  struct Shape {
    const Json* def = nullptr;  // the shape definition
    const Json* ref = nullptr;  // the member reference, or null for a top-level shape
    std::string type() const { return def->value("type", ""); }
    const Json* trait(const char* key) const;
    std::string text(const char* key, const std::string& fallback = "") const;
    bool flag(const char* key) const;
  };
  Shape member(const Json& ref) const;
  Shape named(const std::string& name) const;

  // Resolved forms of the above, for the per-call paths: the input / output
  // reference of an operation; node null when it has none.
  const MemberRef& input(const std::string& operation) const;
  const MemberRef& output(const std::string& operation) const;

  std::string service;   // ec2, sts, monitoring, s3
  std::string protocol;  // ec2, query, rest-xml
  std::string apiVersion;
  std::string serviceId;  // EC2, STS, CloudWatch, S3
  std::string endpointPrefix;
  std::string signingName;
  std::string xmlNamespace;

 private:
  Json model_;
  // Json objects keep their order and look up by linear search; replies touch
  // shapes thousands of times, so they are indexed once.
  std::unordered_map<std::string, const Json*> shapes_;
  std::unordered_map<std::string, const Json*> operations_;
  // Resolved shapes, linked by pointer; node addresses stay put.
  std::unordered_map<std::string, ShapeNode> nodes_;
  struct OperationRefs {
    MemberRef input, output;
  };
  std::unordered_map<std::string, OperationRefs> operationRefs_;
  MemberRef resolve(const Json& ref) const;
  void link();
};

}  // namespace trelmark::aws
