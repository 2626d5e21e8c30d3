#pragma once
// The one way in of every operation on one VPC: a mode's run, revert,
// clean-up, download and S3 clear-out, and each VPC of the multi-account
// walk. It builds the settings and the AWS clients (published in Globals),
// looks the VPC up in its account and region before it touches any record or
// lock (one that EC2 does not know stops the operation there, leaving the
// folder and its S3 copy as they were), takes the VPC's locks (its folder; this
// machine's lock of the account and VPC; the lock object in its S3 prefix,
// which a dry run only reads: runs meet there only when they name the same
// bucket and exitgate_backup_dir, and otherwise only through this machine's
// lock, as the direct road and rollback do, which take no S3 lock), opens
// the per-VPC log, logs in to the controller where the mode does, and fetches
// the folder from its S3 copy (a dry run of a run or a revert whose folder
// lacks what the copy holds, or is behind its serial, fetches it into a
// preview folder of its own, see dry_run_preview.h, and runs there), and
// refuses a folder of another mode before anything is written
// (VpcFolderRun::refuseOtherModes). What it
// returns holds the locks: they are let go on every way out, whatever ends
// the operation.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "aws/client.h"
#include "commands/mode_handler_base.h"
#include "commands/mode_steps.h"
#include "core/SettingsBridge.h"
#include "package/json.h"
#include "package/logging.h"

namespace trelmark {

class AwsClientManager;

// When an operation logs in to the controller (and makes sure of its access
// account, when asked).
enum class Login { None, BeforeDownload, AfterDownload };

struct VpcStartOptions {
  // The operation: the S3 lock names its road by it, and a run or a revert
  // is the folder run's.
  VpcOperation operation = VpcOperation::Run;
  // A clear-out of the S3 copy: the operation it goes before
  // (VpcFolderRun::clearOutBefore).
  VpcOperation then = VpcOperation::Run;
  // Whether the folder run downloads and uploads the folder, and whether the
  // start-up downloads it.
  bool mirrored = true;
  bool download = true;
  Login login = Login::None;
  bool accessAccount = false;
  // The per-VPC log is opened with this banner once the locks are held;
  // empty: none.
  std::string banner;
  // false: the operation sends nothing (it only says it is not implemented):
  // no clients, no look-up, no S3 lock, only this machine's locks.
  bool sends = true;
  // Given the look-up of the VPC (none: EC2 does not know it); false passes
  // the VPC over. Without a gate a VPC that EC2 does not know ends the
  // operation with status 1.
  VpcGate gate;
};

class VpcStart {
 public:
  // Held from the start-up to the end of the operation.
  struct Locks;
  VpcStart(SettingsBridge ca, const AwsClientManager* clients, VpcFolderRun folderRun);
  VpcStart(VpcStart&&) noexcept;
  ~VpcStart();

  SettingsBridge ca;
  // The clients of Globals::aws_client_manager; null when the operation sends
  // nothing.
  aws::AwsClientPtr ec2, cw, s3;
  VpcFolderRun folderRun;

 private:
  friend std::optional<VpcStart> startVpc(logging::Logger&, const Json&, const VpcStartOptions&);
  std::unique_ptr<Locks> locks_;
};

// Starts an operation on the VPC of `config` (one VPC's mode configuration);
// nothing when the gate passes the VPC over. A lock held by another run ends
// the start with InUseError before any change.
std::optional<VpcStart> startVpc(logging::Logger& log, const Json& config, const VpcStartOptions& options);

// Runs `body`, a run or a revert of the VPC of `config`, so that it ends with
// its last line whatever stops it: a failure that no step took to the
// failure path (the start-up's, such as a backup folder that cannot be made
// or a lock held by another run, or the discovery's) takes it here, once the
// operation has let its locks go. Settings that make no VPC folder leave the
// failure as it is. A clear-out of the S3 copy (ClearS3) names `then`, the
// operation it goes before.
void endingWithItsLine(logging::Logger& log, const Json& config, VpcOperation operation,
                       const std::function<void()>& body, VpcOperation then = VpcOperation::Run);

// The clean-up of a mode that has none: its locks are taken (a busy VPC still
// refuses it), nothing is sent, and it says "Not implemented", then ends
// with its last line: "cleanup done for <vpc>: <mode> has no clean-up ...".
void cleanupNotImplemented(logging::Logger& log, const Json& config);


}  // namespace trelmark
