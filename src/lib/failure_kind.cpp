#include "lib/failure_kind.h"

#include <set>
#include <string>

#include "aws/error.h"
#include "package/controller.h"
#include "package/exceptions.h"
#include "package/folder_lock.h"

namespace trelmark::failure_kind {

namespace {

// Refused before any request: this machine's AWS set-up.
bool setUpCode(const std::string& code) {
  static const std::set<std::string> kSetUp = {
      "ProfileNotFound", "UnsupportedProfile", "InvalidConfigError", "InfiniteLoopConfigError",
      "InvalidEndpoint", "InvalidRegionError", "NoCredentialsError", "PartialCredentialsError"};
  return kSetUp.count(code) > 0;
}

// AWS does not take the credentials themselves.
bool credentialsCode(const std::string& code) {
  static const std::set<std::string> kCredentials = {
      "AuthFailure",  "InvalidClientTokenId",  "SignatureDoesNotMatch",       "InvalidAccessKeyId",
      "ExpiredToken", "ExpiredTokenException", "UnrecognizedClientException", "InvalidToken"};
  return kCredentials.count(code) > 0;
}

// The credentials are taken but not allowed what they ask.
bool permissionCode(const std::string& code) {
  static const std::set<std::string> kPermission = {"AccessDenied", "AccessDeniedException", "UnauthorizedOperation",
                                                    "UnauthorizedAccess", "Forbidden"};
  return kPermission.count(code) > 0;
}

}  // namespace

std::string mendBeforeRerun(const std::exception& e, const Words& words) {
  // Another run holds the VPC or its folder: it passes once that run ends.
  if (dynamic_cast<const InUseError*>(&e)) return "wait for it to end, then ";
  if (const auto* lasting = dynamic_cast<const Lasting*>(&e)) return lasting->mend() + ", then ";
  if (const auto* unresolved = dynamic_cast<const aws::EndpointNotResolvedError*>(&e))
    return "fix " + words.region + " or the endpoint (AWS_ENDPOINT_URL, " + unresolved->endpointVariable() +
           ") whose host name cannot be resolved, or this machine's DNS, then ";
  if (const auto* aws = dynamic_cast<const aws::AwsError*>(&e)) {
    const std::string& code = aws->code();
    if (setUpCode(code)) return "fix the AWS set-up the error names (" + words.awsSetUp + "), then ";
    if (aws::retryableError(aws->httpStatus(), code)) return "";
    if (credentialsCode(code)) return "fix the AWS credentials, which AWS refused (" + words.awsSetUp + "), then ";
    if (permissionCode(code))
      return "grant what AWS refused to the credentials or the role in use (" + words.role + "), then ";
    if (aws->httpStatus() >= 400 && aws->httpStatus() < 500) return "mend what AWS refused (" + code + "), then ";
    return "";
  }
  if (dynamic_cast<const ControllerLoginError*>(&e)) return "fix " + words.controllerLogin + ", then ";
  // A transport failure passes; a reply that does not read, or a refusal,
  // comes again.
  if (dynamic_cast<const ControllerTransportError*>(&e)) return "";
  if (dynamic_cast<const ControllerError*>(&e)) return "mend what the controller refused, then ";
  return "";
}

}  // namespace trelmark::failure_kind
