#include "aws/model.h"

#include <map>
#include <memory>
#include <mutex>

#include "aws/client.h"
#include "aws/model_data.h"

namespace trelmark::aws {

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
  m->endpointPrefix = meta.value("endpointPrefix", service);
  m->signingName = meta.value("signingName", m->endpointPrefix);
  m->xmlNamespace = meta.value("xmlNamespace", "");
  // CloudWatch lists several protocols; this layer speaks the query one.
  std::string protocol = meta.value("protocol", "");
  if (meta.contains("protocols"))
    for (const auto& p : meta["protocols"])
      if (p == "query") protocol = "query";
  m->protocol = protocol;
  return *cache.emplace(service, std::move(m)).first->second;
}

const Json& ServiceModel::operation(const std::string& name) const {
  const Json& ops = model_["operations"];
  auto it = ops.find(name);
  if (it == ops.end())
    throw AwsError("OperationNotFound", "Operation " + name + " is not available for service " + service);
  return *it;
}

const Json& ServiceModel::shape(const std::string& name) const {
  const Json& shapes = model_["shapes"];
  auto it = shapes.find(name);
  if (it == shapes.end()) throw AwsError("UnknownShape", "Shape " + name + " is not in the model of " + service);
  return *it;
}

ServiceModel::Shape ServiceModel::member(const Json& ref) const {
  return Shape{&shape(ref.at("shape").get<std::string>()), &ref};
}

ServiceModel::Shape ServiceModel::named(const std::string& name) const { return Shape{&shape(name), nullptr}; }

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

bool ServiceModel::Shape::flag(const char* key) const {
  const Json* v = trait(key);
  return v && v->is_boolean() && v->get<bool>();
}

}  // namespace trelmark::aws
