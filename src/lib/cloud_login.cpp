#include "lib/cloud_login.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <stdexcept>

#include "aws/session.h"
#include "core/SettingsBridge.h"
#include "package/Globals.h"
#include "package/console.h"
#include "package/exceptions.h"
#include "package/logging.h"
#include "package/reply_limits.h"
#include "package/values.h"

namespace trelmark {

namespace {

const char* const kIdentityPath = "/latest/dynamic/instance-identity/document";
const char* const kSessionName = "QuillvaneTrelmark";

logging::Logger& log() { return logging::getLogger("trelmark.lib.cloud_login"); }

// "; set workflow_account.aws_account_id and workflow_account.region
// (aws.s3.account and aws.s3.region in a VPC-migration configuration) to do
// without it": where the keys stand in either layout.
std::string keysToSet(const std::vector<std::string>& unset) {
  if (unset.empty()) return "";
  std::string settings, migration;
  for (size_t i = 0; i < unset.size(); ++i) {
    const std::string joint = i == 0 ? "" : i + 1 == unset.size() ? " and " : ", ";
    settings += joint + "workflow_account." + unset[i];
    migration += joint + "aws.s3." + (unset[i] == "aws_account_id" ? "account" : unset[i]);
  }
  return "; set " + settings + " (" + migration + " in a VPC-migration configuration) to do without it";
}

const Json& member(const Json& object, const std::string& key) {
  if (!object.is_object()) throw TypeError("expected a mapping holding '" + key + "'");
  auto it = object.find(key);
  if (it == object.end()) throw KeyError(key);
  return *it;
}

std::string textMember(const Json& object, const std::string& key) { return textForm(member(object, key)); }

}  // namespace

namespace cloud_login {

std::string roleArn(const Json& accountId, const Json& roleName) {
  return "arn:aws:iam::" + textForm(accountId) + ":role/" + textForm(roleName);
}

Json get_aws_metadata(const std::vector<std::string>& unset) {
  // Token first with short time-outs and a bounded retry (imdsGet); whatever
  // way it fails in the end, the run stops with the one error line.
  aws::ImdsReply reply{0, ""};
  try {
    reply = aws::imdsGet(kIdentityPath);
  } catch (const std::exception&) {
    reply.status = 0;
  }
  if (reply.status != 200) {
    // An error like any other: on standard error and in the logs.
    log().error("  **Error** failed to deduce workflow account number from meta data" + keysToSet(unset));
    throw ProcessExit{1};
  }
  return parseReplyJson(reply.body);
}

std::optional<aws::AwsSession> start_aws_session(const std::string& role_arn,
                                                 const std::optional<std::string>& profile) {
  aws::AwsSession base = aws::AwsSession::fromDefaultChain(profile);
  aws::AwsClientPtr sts = base.client("sts");
  const Json params{{"RoleArn", role_arn}, {"RoleSessionName", kSessionName}};
  Json reply = sts->call("AssumeRole", params);
  const Json& credentials = member(reply, "Credentials");
  aws::AwsCredentials first;
  try {
    first = aws::credentialsFromAssumeRole(credentials);
  } catch (const std::exception&) {
    std::cout << localTimestamp() << " The AWS new session attempt has failed" << std::endl;
    return std::nullopt;
  }
  // A migration outlives the role's keys: they are assumed again before they expire.
  auto refresh = [sts, params] {
    Json again = sts->call("AssumeRole", params);
    return aws::credentialsFromAssumeRole(member(again, "Credentials"));
  };
  return aws::AwsSession(std::make_shared<aws::CredentialSource>(std::move(first), refresh, "role " + role_arn));
}

}  // namespace cloud_login

AwsClientManager::AwsClientManager(const Json& config) {
  SettingsBridge settings(config);
  const Json& vpc = member(config, "vpc");
  const std::string region = textMember(vpc, "region");
  const Json& accountId = member(vpc, "aws_account_id");
  const Json& roleName = member(vpc, "role_name");
  // The whole configuration is read before the first AWS call, so that a
  // broken one costs no assume-role call.
  const Json& workflow = settings.get("workflow_account");
  const bool hasWorkflow = !workflow.is_null() && !(workflow.is_object() && workflow.empty());
  Json workflowAccountId, workflowRole, workflowRegion;
  if (hasWorkflow) {
    workflowAccountId = member(workflow, "aws_account_id");
    workflowRole = member(workflow, "role_name");
    workflowRegion = member(workflow, "region");
  }

  auto session = cloud_login::start_aws_session(cloud_login::roleArn(accountId, roleName));
  if (!session) throw ProcessExit{1};
  ec2_client = session->client("ec2", region);
  cw_client = session->client("monitoring", region);

  if (hasWorkflow) {
    if (workflowAccountId.is_null() || workflowRegion.is_null()) {
      // Both come from the document, also the one that was configured.
      std::vector<std::string> unset;
      if (workflowAccountId.is_null()) unset.push_back("aws_account_id");
      if (workflowRegion.is_null()) unset.push_back("region");
      Json document = cloud_login::get_aws_metadata(unset);
      workflowAccountId = member(document, "accountId");
      workflowRegion = member(document, "region");
    }
    auto workflowSession = cloud_login::start_aws_session(cloud_login::roleArn(workflowAccountId, workflowRole));
    if (!workflowSession) throw ProcessExit{1};
    s3_client = workflowSession->client("s3", textForm(workflowRegion));
  } else {
    s3_client = aws::AwsSession::fromDefaultChain().client("s3");
  }
}

namespace cloud_login {

aws::AwsClientPtr currentEc2Client() {
  if (!Globals::aws_client_manager) throw std::runtime_error("no AWS client holder published to restore with");
  return Globals::aws_client_manager->getEc2Client();
}

}  // namespace cloud_login

}  // namespace trelmark
