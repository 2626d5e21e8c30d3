#pragma once

namespace trelmark {

// The process-wide exit status of a YAML-mode run, 0 unless a mode sets it.
class AppExitStatus {
 public:
  static int get();
  static void set(int status);
  static void resetForTests();
};

}  // namespace trelmark
