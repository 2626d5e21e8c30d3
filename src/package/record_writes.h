#pragma once
// The seam through which the run of a VPC folder hears that a step's records
// reached the disk: a history written, the pending step named or cleared, a
// NAT gateway's backup kept. The run mirrors the folder to its S3 copy then,
// so that a machine lost mid-run leaves what it recorded in the copy. The
// writers know nothing of S3; only the run that sets the callback does.
#include <functional>

namespace trelmark {

class RecordWrites {
 public:
  using Callback = std::function<void()>;

  // Sets the callback for its lifetime and puts the earlier one back after.
  class Scope {
   public:
    explicit Scope(Callback callback);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    Callback previous_;
  };

  // Silences the callback for its lifetime: writes that make one step (its
  // record and the cleared pending-step file) are followed by one call to
  // changed() once they are all done.
  class Held {
   public:
    Held();
    ~Held();
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
  };

  // A record reached the disk: runs the callback, unless none is set, one is
  // held, or this is a dry run (which writes nothing). Whatever the callback
  // throws reaches the writer's caller, as a failure of its step.
  static void changed();

  static void resetForTests();
};

}  // namespace trelmark
