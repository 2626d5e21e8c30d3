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
  for (auto it = m->model_["shapes"].begin(); it != m->model_["shapes"].end(); ++it) m->shapes_[it.key()] = &*it;
  for (auto it = m->model_["operations"].begin(); it != m->model_["operations"].end(); ++it)
    m->operations_[it.key()] = &*it;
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
