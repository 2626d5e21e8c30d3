/*
 * Keeps a process-wide map from memento kind name to factory, so that a stored kind and its
 * attributes can be turned back into a live memento, and compares a recorded subject with a
 * step's. Registering a kind again replaces its earlier factory, and building an unregistered kind
 * throws.
 */
#include "package/memento.h"

#include <map>
#include <stdexcept>

namespace trelmark {
namespace {
// A function-local static is created on first use, so registration works whatever order static
// objects start in.
std::map<std::string, MementoFactory>& registry() {
  static std::map<std::string, MementoFactory> r;
  return r;
}
}  // namespace

void registerMementoKind(const std::string& kind, MementoFactory factory) { registry()[kind] = std::move(factory); }

bool isMementoKindRegistered(const std::string& kind) { return registry().count(kind) > 0; }

MementoPtr buildMemento(const std::string& kind, const Json& attributes) {
  auto it = registry().find(kind);
  if (it == registry().end()) throw std::runtime_error("unknown memento kind '" + kind + "'");
  return it->second(attributes);
}

std::vector<std::string> registeredMementoKinds() {
  std::vector<std::string> out;
  // std::map iterates in key order, so the kinds come back sorted by name.
  for (const auto& [k, _] : registry()) out.push_back(k);
  return out;
}

void resetMementoKindsForTests() { registry().clear(); }

bool sameSubject(const Json& recorded, const Json& step) {
  // A non-object on either side, such as a null subject, matches anything.
  if (!recorded.is_object() || !step.is_object()) return true;
  for (const auto& [key, value] : recorded.items())
    if (step.contains(key) && step[key] != value) return false;
  return true;
}

Json natGatewaySubject(const Json& discoveryRecord) {
  Json subject = Json::object();
  for (const char* key : {"subnet_id", "eip", "nat_gw_id"})
    if (discoveryRecord.contains(key)) subject[key] = discoveryRecord[key];
  return subject;
}

}  // namespace trelmark
