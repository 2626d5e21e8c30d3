#pragma once
// The frame every migration mode is built in: the handler base with the
// process-wide registry that maps a mode id to its handler, the S3
// operations every mode offers, and the banner of an operation.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "package/json.h"

namespace trelmark {

enum class VpcOperation;  // commands/mode_steps.h

// Decides, from the look-up of a VPC in its account and region (none: EC2
// does not know it), whether an operation goes on with it; false passes the
// VPC over with nothing done (commands/vpc_start.h).
using VpcGate = std::function<bool(const std::optional<Json>& vpc)>;

// A mode handler. Each mode module defines one `Manager` deriving from this
// class and registers one instance through registerModeHandlers(); the
// operations take the mode configuration exactly as the program loaded it.
class BaseCaseHandler {
 public:
  using Registry = std::map<std::string, std::shared_ptr<BaseCaseHandler>>;

  // modulePath: dotted path of the defining module, e.g.
  // "trelmark.commands.keep_one_exitgate_per_az"; its last component is the
  // mode id.
  explicit BaseCaseHandler(std::string modulePath, std::string className = "Manager");
  virtual ~BaseCaseHandler() = default;
  BaseCaseHandler(const BaseCaseHandler&) = delete;
  BaseCaseHandler& operator=(const BaseCaseHandler&) = delete;

  const std::string& modulePath() const { return modulePath_; }
  const std::string& className() const { return className_; }
  std::string modeId() const;

  virtual void execute(const Json& config) = 0;
  virtual void revert(const Json& config) = 0;
  virtual void cleanup(const Json& config) = 0;
  // Deletes the VPC's backup folder in the S3 bucket (listed and logged only
  // under dry run) before `then`, the operation the command goes on with:
  // a refused clear-out ends with a line naming `then`.
  virtual void clear_s3(const Json& config, VpcOperation then);
  // The same, after `gate`; false when it passed the VPC over.
  static bool clear_s3(const Json& config, const VpcGate& gate, VpcOperation then);
  // After a command with a clear-out that did not go through (the clear-out
  // or `then` refused or failed): a copy that the clear-out left empty gets
  // what the folder holds again.
  virtual void refill_s3(const Json& config, VpcOperation then);
  // The same for one VPC (one that EC2 does not know is passed over).
  static void refillCopy(const Json& config, VpcOperation then);
  // Downloads the VPC's backup folder from the S3 bucket; existing local
  // files are kept.
  virtual void s3_download(const Json& config);
  // The same, after `gate`; false when it passed the VPC over.
  static bool s3_download(const Json& config, const VpcGate& gate);

  // The one registry of the process. Filled by register_ before the first
  // lookup; an id registered again is replaced (the last one wins).
  static const Registry& map();
  static void register_(std::shared_ptr<BaseCaseHandler> handler);
  // nullptr when no handler has the id.
  static std::shared_ptr<BaseCaseHandler> find(const std::string& id);
  static void resetForTests();

 private:
  std::string modulePath_;
  std::string className_;
};

// The text after the last "." of a dotted module path, or the whole path.
std::string modeIdOf(const std::string& modulePath);

// The banner of a handler's operation in the per-VPC log:
// "<module path>.<class>.<operation>".
std::string operationBanner(const BaseCaseHandler& handler, const std::string& operation);

}  // namespace trelmark
