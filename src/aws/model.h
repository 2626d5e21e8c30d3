#pragma once
// Access to one service's model: operations and shapes, as the AWS service
// models describe them.
#include <string>
#include <unordered_map>

#include "package/json.h"

namespace trelmark::aws {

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

  std::string service;        // ec2, sts, monitoring, s3
  std::string protocol;       // ec2, query, rest-xml
  std::string apiVersion;
  std::string serviceId;      // EC2, STS, CloudWatch, S3
  std::string endpointPrefix;
  std::string signingName;
  std::string xmlNamespace;

 private:
  Json model_;
  // Json objects keep their order and look up by linear search; replies touch
  // shapes thousands of times, so they are indexed once.
  std::unordered_map<std::string, const Json*> shapes_;
  std::unordered_map<std::string, const Json*> operations_;
};

}  // namespace trelmark::aws
