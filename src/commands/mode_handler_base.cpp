/*
 * Keeps the process-wide map from mode id to handler and the S3 operations every mode shares. A
 * handler's id is the last dotted part of its module path, so register_ and find both key on
 * modeIdOf. The clear-out, refill and download each start the VPC through startVpc with their own
 * options, then work from the backup descriptor it gives; an empty start result means the VPC was
 * passed over.
 */
#include "commands/mode_handler_base.h"

#include <stdexcept>

#include "commands/vpc_start.h"
#include "core/SettingsBridge.h"
#include "lib/s3.h"
#include "lib/s3_lock.h"
#include "lib/s3_serial.h"
#include "package/Globals.h"
#include "package/exceptions.h"
#include "package/files.h"
#include "package/logging.h"
#include "package/values.h"

namespace trelmark {
namespace {
// Built on its first call, so register_ and find share one map whatever the order in which static
// objects are initialised.
BaseCaseHandler::Registry& registry() {
  static BaseCaseHandler::Registry table;
  return table;
}
}  // namespace

// "trelmark.commands.keep_one_exitgate_per_az" gives "keep_one_exitgate_per_az"; a path with no
// dot is its own id, and one ending in a dot gives an empty id.
std::string modeIdOf(const std::string& modulePath) {
  auto dot = modulePath.rfind('.');
  return dot == std::string::npos ? modulePath : modulePath.substr(dot + 1);
}

BaseCaseHandler::BaseCaseHandler(std::string modulePath, std::string className)
    : modulePath_(std::move(modulePath)), className_(std::move(className)) {}

std::string BaseCaseHandler::modeId() const { return modeIdOf(modulePath_); }

const BaseCaseHandler::Registry& BaseCaseHandler::map() { return registry(); }

void BaseCaseHandler::register_(std::shared_ptr<BaseCaseHandler> handler) {
  if (!handler) throw std::invalid_argument("no handler to register");
  // Keyed by the module path alone: the class name plays no part, and a second handler with the
  // same path replaces the first through operator[].
  std::string id = handler->modeId();
  registry()[id] = std::move(handler);
}

std::shared_ptr<BaseCaseHandler> BaseCaseHandler::find(const std::string& id) {
  auto it = registry().find(id);
  return it == registry().end() ? nullptr : it->second;
}

void BaseCaseHandler::resetForTests() { registry().clear(); }

// Runs with an empty gate and drops the answer of whether the VPC was passed over.
void BaseCaseHandler::clear_s3(const Json& config, VpcOperation then) { clear_s3(config, nullptr, then); }

bool BaseCaseHandler::clear_s3(const Json& config, const VpcGate& gate, VpcOperation then) {
  auto& log = logging::getLogger("trelmark.commands.mode_handler_base");
  VpcStartOptions options;
  options.operation = VpcOperation::ClearS3;
  options.then = then;
  options.download = false;
  options.gate = gate;
  const auto start = startVpc(log, config, options);
  // The start-up passed the VPC over: nothing is cleared.
  if (!start) return false;
  const BackupDescriptor& descriptor = start->ca.backup_descriptor();
  const std::string relative = descriptor.getRelativePath();
  const Json& bucket = descriptor.getBucketName();
  if (bucket.is_null()) {
    // No bucket, no copy: the operation goes on as without --clear_s3.
    log.info("- Clear S3: " + start->folderRun.vpcId() +
             " has no S3 copy (backup.s3_bucket is not set): nothing to clear");
    return true;
  }
  log.info("- Clear S3 " + textForm(bucket) + "/" + relative);
  // The copy is listed under the folder key and "/", so a VPC whose id
  // merely begins with this one stays apart; the run's own lock stays until
  // the start-up lets it go.
  try {
    s3::clearCopy(start->s3, bucket, descriptor.getAbsolutePath(), relative, s3LockKey(relative),
                  Globals::trelmarkCommand(" --s3_download_only"));
  } catch (const s3::S3CopyHoldsRecords& e) {
    // refused() throws, so the true below is reached only when clearCopy returned normally or
    // there was no bucket.
    log.error(std::string("**Error** ") + e.what());
    start->folderRun.refused();
  }
  return true;
}

void BaseCaseHandler::refill_s3(const Json& config, VpcOperation then) { refillCopy(config, then); }

void BaseCaseHandler::refillCopy(const Json& config, VpcOperation then) {
  auto& log = logging::getLogger("trelmark.commands.mode_handler_base");
  std::string folder;
  try {
    // A dry run's clear-out cleared nothing; a folder that does not know its
    // copy as cleared has none to refill.
    folder = SettingsBridge(config).backup_descriptor().getAbsolutePath();
    if (Globals::dry_run || !isDirectory(folder)) return;
    const std::optional<s3::CopySerial> known = s3::FolderCopyState::read(folder).copy;
    if (!known || !known->cleared) return;
    VpcStartOptions options;
    options.operation = VpcOperation::ClearS3;
    options.then = then;
    options.download = false;
    options.gate = [](const std::optional<Json>& vpc) { return vpc.has_value(); };
    const auto start = startVpc(log, config, options);
    if (!start) return;
    const BackupDescriptor& descriptor = start->ca.backup_descriptor();
    // The folder is uploaded again only when clearedFromFolder answers true; otherwise the copy is
    // left as it is.
    if (!s3::clearedFromFolder(start->s3, descriptor.getBucketName(), folder, descriptor.getRelativePath())) return;
    start->folderRun.upload(true);
    log.info("the S3 copy s3://" + textForm(descriptor.getBucketName()) + "/" + descriptor.getRelativePath() +
             " holds what " + folder + " holds again: the " + operationWord(then) +
             " after its clear-out did not go through");
  } catch (const std::exception& e) {
    // Failures are logged, never thrown on, so the command keeps its own outcome; folder is still
    // empty here when reading the backup descriptor itself failed.
    log.error("  **Error** " + std::string(e.what()) + " (not sent: the records of " + folder +
              " to its cleared S3 copy; the next run sends them)");
  } catch (const ProcessExit&) {
    // Its own line said why.
  }
}

void BaseCaseHandler::s3_download(const Json& config) { s3_download(config, nullptr); }

bool BaseCaseHandler::s3_download(const Json& config, const VpcGate& gate) {
  VpcStartOptions options;
  options.operation = VpcOperation::S3Download;
  options.gate = gate;
  return startVpc(logging::getLogger("trelmark.commands.mode_handler_base"), config, options).has_value();
}

// For example "trelmark.commands.keep_one_exitgate_per_az.Manager.execute".
std::string operationBanner(const BaseCaseHandler& handler, const std::string& operation) {
  return handler.modulePath() + "." + handler.className() + "." + operation;
}

}  // namespace trelmark
