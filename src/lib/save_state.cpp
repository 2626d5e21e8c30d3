/*
 * Turns a SaveStateMemento to and from its JSON form, an object whose records member holds the
 * saved list, and registers fromDict under the memento's kind.
 */
#include "lib/save_state.h"

#include "package/exceptions.h"

namespace trelmark {

Json SaveStateMemento::toDict() const {
  Json d = Json::object();
  d["records"] = records_;
  return d;
}

MementoPtr SaveStateMemento::fromDict(const Json& attributes) {
  if (!attributes.is_object() || !attributes.contains("records")) throw KeyError("records");
  return std::make_shared<SaveStateMemento>(attributes["records"]);
}

void registerSaveStateMementos() { registerMementoKind(SaveStateMemento::KIND, &SaveStateMemento::fromDict); }

}  // namespace trelmark
