#pragma once
// The one client of the controller's HTTPS form API that the whole program
// uses: form fields in the order given, absent (null) fields left out, JSON
// replies, TLS verified unless the operator opts out explicitly.
//
// Environment:
//   TRELMARK_CONTROLLER_CA_BUNDLE   CA bundle for a controller with its own certificate
//   TRELMARK_CONTROLLER_TLS_VERIFY  "false" turns certificate checks off (warned once per process)
//   TRELMARK_CONTROLLER_TIMEOUT     overall time-out of one request in seconds (default 1800)
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "package/exceptions.h"
#include "package/json.h"

namespace trelmark {

// The request could not be completed: no connection, a failed TLS exchange,
// a time-out.
class ControllerTransportError : public ControllerError {
 public:
  using ControllerError::ControllerError;
};

// The reply body is not a JSON document, or is larger or nested deeper than
// the limits of reply_limits.h.
class ControllerReplyError : public ControllerError {
 public:
  using ControllerError::ControllerError;
};

// The controller did not accept the login.
class ControllerLoginError : public ControllerError {
 public:
  using ControllerError::ControllerError;
};

enum class FieldsIn { Body, Query };

struct ControllerResponse {
  long status = 0;
  std::string body;
  // Values that were sent as secrets, so that error texts can mask them.
  std::vector<std::string> secrets;
  // The body decoded; throws ControllerReplyError when it is not JSON.
  Json json() const;
};

// Sends one request. `fields` is a JSON object whose members become form
// fields in their order; a null member is not sent; a text travels as it is,
// a number in decimal, a truth value as True/False, a list as one field of
// that name per element. `method` is "GET" or
// "POST"; `where` says whether the fields travel in the body or the query.
// A non-empty `waitFor` ("spoke gateway gw-1 to be deployed") marks a request
// that can last minutes: its wait logs progress (see wait_progress.h).
ControllerResponse sendControllerRequest(const std::string& url, const std::string& method, const Json& fields,
                                         FieldsIn where, const std::string& waitFor = "");

// POST form, reply decoded.
Json postControllerForm(const std::string& url, const Json& fields, const std::string& waitFor = "");
// GET, fields in the body or the query, reply decoded.
Json getControllerForm(const std::string& url, const Json& fields, FieldsIn where);

// Send function of the spoke library: a GET sends its fields in the query
// string, a POST in the body. Logs the request (secrets masked) at DEBUG with
// the keyword and indent. Returns the response undecoded.
ControllerResponse _send_quillvane_api(const std::string& api_endpoint_url, const std::string& request_method,
                                       const Json& payload, const std::string& keyword_for_log = "",
                                       const std::string& indent = "");

// True when the reply reports success: an object whose `return` is true and
// that carries `results`. Anything else is logged as an error and gives false.
bool handleControllerApiFailure(const Json& reply);
// The same test, logging nothing: for a caller that first learns whether a
// refusal is a failure at all.
bool controllerAccepted(const Json& reply);
// The controller's text of a refusal: its `reason`, else the whole reply.
std::string failureReason(const Json& reply);
// Returns only for a successful reply; otherwise logs it and ends the process
// with status 1 (throws ProcessExit).
void handleControllerApiFailureAndExit(const Json& reply);

// Logs in ("login" on "/v1/api" of the address) and returns (controller
// version, session id). A null password is not sent. Throws
// ControllerLoginError when the controller refuses or gives no session id,
// ControllerTransportError when it cannot be reached.
std::pair<std::string, std::string> getCid(const std::string& controller_ip, const std::string& username,
                                           const std::optional<std::string>& password);

// Copies of a request or reply for logs and printed output: the values of
// session ids, passwords and tokens (at any depth) become "****", and so does
// every such value (of the value itself, or sent or received by this process)
// where it appears inside a text.
Json maskSecrets(const Json& value);
bool isSecretField(const std::string& name);
// A controller value as a log line or message shows it: secrets masked,
// then control characters escaped (the controller's text is a peer's).
std::string replyText(const Json& value);

// The one test of a controller gateway record's VPC (get_gateway_info's
// results, a listing's summary): its vpc_id is that id, as exact text. A
// gateway of the same name in another VPC is not this VPC's.
bool gatewayInVpc(const Json& record, const std::string& vpc);

// The one decision of which VPC holds the gateway `name`, from the reply to
// get_gateway_info for it: the VPC its results name; nothing when the
// controller refused and its listing of gateway names (`listedNames`, read
// only then; nothing when the listing failed) does not show the name. A
// refusal the listing cannot settle, or results without a VPC, is "cannot
// tell": ControllerError.
std::optional<std::string> vpcHoldingGateway(
    const std::string& name, const Json& infoReply,
    const std::function<std::optional<std::vector<std::string>>()>& listedNames);

// Forgets that the TLS opt-out warning was given and the secrets seen.
void resetControllerClientForTests();

}  // namespace trelmark
