#include "commands/mode_handler_base.h"

#include <stdexcept>

#include "core/SettingsBridge.h"
#include "lib/cloud_login.h"
#include "lib/s3.h"
#include "lib/sharedkit.h"
#include "package/logging.h"
#include "package/values.h"

namespace trelmark {
namespace {
BaseCaseHandler::Registry& registry() {
  static BaseCaseHandler::Registry table;
  return table;
}
}  // namespace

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
  std::string id = handler->modeId();
  registry()[id] = std::move(handler);
}

std::shared_ptr<BaseCaseHandler> BaseCaseHandler::find(const std::string& id) {
  auto it = registry().find(id);
  return it == registry().end() ? nullptr : it->second;
}

void BaseCaseHandler::resetForTests() { registry().clear(); }

void BaseCaseHandler::clear_s3(const Json& config) {
  auto& log = logging::getLogger("trelmark.commands.mode_handler_base");
  SettingsBridge settings(config);
  AwsClientManager clients(config);
  auto s3 = clients.getS3Client();
  const BackupDescriptor& descriptor = settings.backup_descriptor();
  const std::string relative = descriptor.getRelativePath();
  const Json& bucket = descriptor.getBucketName();
  log.info("- Clear S3 " + textForm(bucket) + "/" + relative);
  // deleteFolder lists under the folder key and "/", so a VPC whose id
  // merely begins with this one stays apart.
  s3::deleteFolder(s3, bucket, relative);
}

void BaseCaseHandler::s3_download(const Json& config) {
  SettingsBridge settings(config);
  AwsClientManager clients(config);
  S3BackupCmdV2 cmd(clients.getS3Client(), settings.backup_descriptor());
  cmd.download();
}

void openOperationLog(const BaseCaseHandler& handler, const std::string& operation, const Json& config) {
  SettingsBridge settings(config);
  Common::initLogPerVpc(settings.backup_descriptor().getAbsolutePath());
  Common::logOperation(handler.modulePath() + "." + handler.className() + "." + operation);
}

}  // namespace trelmark
