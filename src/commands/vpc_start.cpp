#include "commands/vpc_start.h"

#include "aws/error.h"
#include "commands/dry_run_preview.h"
#include "lib/aws.h"
#include "lib/cloud_login.h"
#include "lib/qlv_account.h"
#include "lib/s3_lock.h"
#include "lib/sharedkit.h"
#include "package/Globals.h"
#include "package/exceptions.h"
#include "package/files.h"
#include "package/folder_lock.h"
#include "package/values.h"
#include "package/vpc_lock.h"

namespace trelmark {

// Let go in the reverse order of their taking: the S3 lock first; a dry
// run's preview folder goes last.
struct VpcStart::Locks {
  std::unique_ptr<DryRunPreview> preview;
  std::optional<FolderLock> folder;
  std::optional<VpcLock> vpc;
  std::optional<S3Lock> s3;
};

VpcStart::VpcStart(SettingsBridge ca_, const AwsClientManager* clients, VpcFolderRun folderRun_)
    : ca(std::move(ca_)),
      ec2(clients ? clients->getEc2Client() : nullptr),
      cw(clients ? clients->getCwClient() : nullptr),
      s3(clients ? clients->getS3Client() : nullptr),
      folderRun(std::move(folderRun_)) {}
VpcStart::VpcStart(VpcStart&&) noexcept = default;
VpcStart::~VpcStart() = default;

namespace {

void logIn(const SettingsBridge& ca, const VpcStartOptions& options) {
  qlv_account::login_to_controller(ca);
  if (options.accessAccount) CreateQuillvaneAccount(ca).execute();
}

// Whether the operation goes on with the VPC: the gate decides, and without
// one a VPC that EC2 does not know in this account and region ends it, so
// that a wrong region or account never reads as a VPC whose NAT gateways are
// gone, nor reaches its records.
bool lookUp(const SettingsBridge& ca, const aws::AwsClientPtr& ec2, const VpcStartOptions& options) {
  const std::string vpc_id = ca.text("vpc_id");
  const std::optional<Json> vpc = aws::get_vpc(ec2, vpc_id);
  if (options.gate) return options.gate(vpc);
  if (vpc) return true;
  // The same look-up finds nothing again until the configuration names
  // where the VPC is.
  throw LastingFailure(aws::vpcNotFound(vpc_id, ca.text("aws_account_id"), ca.text("region")),
                       "set vpc.vpc_id, vpc.aws_account_id and vpc.region to the VPC's id, account and region");
}

}  // namespace

std::optional<VpcStart> startVpc(logging::Logger& log, const Json& config, const VpcStartOptions& options) try {
  SettingsBridge ca(config);
  const bool fetches = options.download && options.mirrored && options.sends;
  // A dry run of a run, a revert or a clean-up may read what the real one's
  // download would give it into a folder of its own (see dry_run_preview.h),
  // the only use of the temporary folder: a TMPDIR that names no folder stops
  // it here, before any lock or request.
  const bool mayPreview = fetches && Globals::dry_run &&
                          (options.operation == VpcOperation::Run || options.operation == VpcOperation::Revert ||
                           options.operation == VpcOperation::Cleanup);
  if (mayPreview) processTempFolder();
  std::shared_ptr<AwsClientManager> clients;
  // The look-up comes before any lock or record: a VPC that is not there
  // leaves its folder and its S3 copy as they were.
  if (options.sends) {
    clients = std::make_shared<AwsClientManager>(config);
    Globals::aws_client_manager = clients;
    if (!lookUp(ca, clients->getEc2Client(), options)) return std::nullopt;
  }
  // This folder, then this VPC on this machine; a refusal comes before the
  // per-VPC log opens and, but for the look-up, before any request.
  auto locks = std::make_unique<VpcStart::Locks>();
  const std::string folder = ca.backup_descriptor().getAbsolutePath();
  locks->folder.emplace(folder);
  locks->vpc.emplace(ca.text("aws_account_id"), ca.text("vpc_id"));
  if (!options.banner.empty()) {
    Common::initLogPerVpc(folder);
    Common::logOperation(options.banner);
  }
  const aws::AwsClientPtr s3 = clients ? clients->getS3Client() : nullptr;
  // Then this VPC on every machine.
  const BackupDescriptor& backup = ca.backup_descriptor();
  if (options.sends && !backup.getBucketName().is_null()) {
    const S3LockPlace place{s3, textForm(backup.getBucketName()), s3LockKey(backup.getRelativePath()),
                            ca.text("vpc_id")};
    if (Globals::dry_run) {
      S3Lock::warnIfHeld(log, place);
    } else {
      const Json id = config.contains("id") ? config["id"] : Json();
      locks->s3.emplace(log, place, s3LockRecord(folder, textForm(id) + " " + operationName(options.operation)));
    }
  }
  if (options.login == Login::BeforeDownload) logIn(ca, options);
  if (mayPreview) {
    locks->preview = DryRunPreview::open(log, s3, backup);
    if (locks->preview) ca = ca.withBackupFolder(locks->preview->base());
  }
  VpcStart start(ca, clients.get(),
                 VpcFolderRun(log, ca, s3, options.operation, options.mirrored && options.sends));
  start.locks_ = std::move(locks);
  start.folderRun.clearOutBefore(options.then);
  if (fetches) start.folderRun.download(start.locks_->preview != nullptr);
  // One folder, one mode: before anything is written or uploaded.
  start.folderRun.refuseOtherModes();
  if (options.login == Login::AfterDownload) logIn(ca, options);
  return start;
} catch (const aws::AwsError& e) {
  // The lock or the download is the first request to the bucket: a bucket
  // that does not exist ends the operation here, in the one failure path.
  if (e.code() != "NoSuchBucket") throw;
  VpcFolderRun(log, SettingsBridge(config), nullptr, options.operation, false).failOutsideSteps(e);
}

void endingWithItsLine(logging::Logger& log, const Json& config, VpcOperation operation,
                       const std::function<void()>& body, VpcOperation then) {
  // Nothing of the folder to upload: what the steps recorded went up with
  // them.
  const auto ending = [&]() -> std::optional<VpcFolderRun> {
    try {
      VpcFolderRun run(log, SettingsBridge(config), nullptr, operation, false);
      run.clearOutBefore(then);
      return run;
    } catch (const std::exception&) {
      return std::nullopt;
    }
  };
  try {
    body();
  } catch (const RunRefused&) {
    if (const auto run = ending()) run->refused();
    throw;
  } catch (const Interrupted& signal) {
    // Inside a walk the stop names the ways on of its VPC alone; outside
    // one the program's line says it.
    // A VPC whose folder is not there yet had nothing begun: the walk's line
    // says the stop.
    if (!Globals::walk_vpc.empty())
      if (const auto run = ending(); run && isDirectory(run->folder())) run->interruptedOutsideSteps(signal);
    throw;
  } catch (const std::exception& e) {
    if (const auto run = ending()) run->failOutsideSteps(e);
    throw;
  }
}

void cleanupNotImplemented(logging::Logger& log, const Json& config) {
  VpcStartOptions options;
  options.operation = VpcOperation::Cleanup;
  options.sends = false;
  const auto start = startVpc(log, config, options);
  log.info("Not implemented");
  if (!start) return;
  // The line an operator reads last: "Not implemented" alone reads as a
  // clean-up that may still be owed.
  start->folderRun.noteAtEnd(start->folderRun.modeId() +
                             " has no clean-up: its run deletes the NAT gateways it replaces itself; "
                             "no NAT gateway deleted");
  start->folderRun.finish();
}

}  // namespace trelmark
