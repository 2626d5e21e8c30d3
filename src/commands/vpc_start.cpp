#include "commands/vpc_start.h"

#include "lib/cloud_login.h"
#include "lib/qlv_account.h"
#include "lib/s3_lock.h"
#include "lib/sharedkit.h"
#include "package/Globals.h"
#include "package/folder_lock.h"
#include "package/values.h"
#include "package/vpc_lock.h"

namespace trelmark {

// Let go in the reverse order of their taking: the S3 lock first.
struct VpcStart::Locks {
  std::optional<FolderLock> folder;
  std::optional<VpcLock> vpc;
  std::optional<S3Lock> s3;
};

VpcStart::VpcStart(SettingsBridge ca_, const AwsClientManager* clients, VpcFolderRun folderRun_)
    : ca(std::move(ca_)),
      ec2(clients ? clients->getEc2Client() : nullptr),
      cw(clients ? clients->getCwClient() : nullptr),
      s3(clients ? clients->getS3Client() : nullptr),
      folderRun(std::move(folderRun_)),
      locks_(std::make_unique<Locks>()) {}
VpcStart::VpcStart(VpcStart&&) noexcept = default;
VpcStart::~VpcStart() = default;

namespace {

void logIn(const SettingsBridge& ca, const VpcStartOptions& options) {
  qlv_account::login_to_controller(ca);
  if (options.accessAccount) CreateQuillvaneAccount(ca).execute();
}

}  // namespace

std::optional<VpcStart> startVpc(logging::Logger& log, const Json& config, const VpcStartOptions& options) {
  SettingsBridge ca(config);
  std::shared_ptr<AwsClientManager> clients;
  if (options.sends) {
    clients = std::make_shared<AwsClientManager>(config);
    Globals::aws_client_manager = clients;
  }
  if (options.gate && !options.gate(clients ? clients->getEc2Client() : nullptr)) return std::nullopt;

  VpcStart start(ca, clients.get(),
                 VpcFolderRun(log, ca, clients ? clients->getS3Client() : nullptr, options.folderOperation,
                              options.mirrored && options.sends));
  // This folder, then this VPC on this machine, then on every machine.
  start.locks_->folder.emplace(start.folderRun.folder());
  start.locks_->vpc.emplace(ca.text("aws_account_id"), start.folderRun.vpcId());
  if (!options.banner.empty()) {
    Common::initLogPerVpc(start.folderRun.folder());
    Common::logOperation(options.banner);
  }
  const BackupDescriptor& backup = ca.backup_descriptor();
  if (options.sends && !backup.getBucketName().is_null()) {
    const S3LockPlace place{start.s3, textForm(backup.getBucketName()), s3LockKey(backup.getRelativePath()),
                            start.folderRun.vpcId()};
    if (Globals::dry_run) {
      S3Lock::warnIfHeld(log, place);
    } else {
      const Json id = config.contains("id") ? config["id"] : Json();
      start.locks_->s3.emplace(log, place, s3LockRecord(start.folderRun.folder(), textForm(id) + " " + options.operation));
    }
  }
  if (options.login == Login::BeforeDownload) logIn(ca, options);
  if (options.download && options.mirrored && options.sends) start.folderRun.download();
  if (options.login == Login::AfterDownload) logIn(ca, options);
  return start;
}

}  // namespace trelmark
