/*
 * Holds one process-wide callback and a hold counter. Scope swaps a callback in and puts the
 * previous one back on destruction, Held raises the counter for its lifetime, and changed() calls
 * the callback only when one is set, none is held and this is not a dry run.
 */
#include "package/record_writes.h"

#include "package/Globals.h"

namespace trelmark {

namespace {

struct Hook {
  RecordWrites::Callback callback;
  int held = 0;
};

Hook& hook() {
  static Hook state;
  return state;
}

}  // namespace

// Each Scope saves the callback it replaced, so nested scopes must end in reverse order.
RecordWrites::Scope::Scope(Callback callback) : previous_(std::move(hook().callback)) {
  hook().callback = std::move(callback);
}

RecordWrites::Scope::~Scope() { hook().callback = std::move(previous_); }

RecordWrites::Held::Held() { ++hook().held; }

// Held objects nest as a count; the callback runs again only once the last one has ended.
RecordWrites::Held::~Held() { --hook().held; }

void RecordWrites::changed() {
  if (!hook().callback || hook().held > 0 || Globals::dry_run) return;
  // A copy: the callback may end the scope that set it.
  const Callback callback = hook().callback;
  callback();
}

void RecordWrites::resetForTests() { hook() = Hook{}; }

}  // namespace trelmark
