#include "package/controller.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "package/environment.h"
#include "package/files.h"
#include "package/interrupt.h"
#include "package/logging.h"
#include "package/numbers.h"
#include "package/reply_limits.h"
#include "package/text.h"
#include "package/values.h"
#include "package/wait_progress.h"

namespace trelmark {
namespace {

constexpr long kConnectTimeoutSeconds = 10;
constexpr double kDefaultTimeoutSeconds = 30 * 60;  // deployments are synchronous and slow
constexpr const char* kMask = "****";

std::atomic<bool> tlsOptOutWarned{false};

// Secrets sent or received in this process (session ids, passwords), masked
// wherever they turn up in free text: a refusal may quote the session id.
// Shorter texts would match ordinary words; a secret field is masked whole
// whatever its length.
constexpr size_t kMinFreeTextSecret = 4;
std::mutex secretsMutex;
std::vector<std::string> knownSecrets;

void rememberSecret(const std::string& text) {
  if (text.size() < kMinFreeTextSecret) return;
  std::lock_guard<std::mutex> lock(secretsMutex);
  if (std::find(knownSecrets.begin(), knownSecrets.end(), text) == knownSecrets.end()) knownSecrets.push_back(text);
}

// The known secrets and `extra`, longest first, so that a secret holding another is masked whole.
std::vector<std::string> secretsToMask(std::vector<std::string> extra) {
  {
    std::lock_guard<std::mutex> lock(secretsMutex);
    extra.insert(extra.end(), knownSecrets.begin(), knownSecrets.end());
  }
  std::erase_if(extra, [](const std::string& t) { return t.size() < kMinFreeTextSecret; });
  std::sort(extra.begin(), extra.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return extra;
}

logging::Logger& log() { return logging::getLogger("trelmark.package.controller"); }

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string fieldText(const Json& v) { return textForm(v); }

std::string escape(CURL* curl, const std::string& s) {
  char* e = curl_easy_escape(curl, s.data(), static_cast<int>(s.size()));
  std::string out = e ? e : "";
  curl_free(e);
  return out;
}

std::string encodeFields(CURL* curl, const Json& fields, std::vector<std::string>& secrets) {
  std::string out;
  if (fields.is_null()) return out;
  if (!fields.is_object()) throw ControllerError("controller request fields must be a mapping");
  for (const auto& [name, value] : fields.items()) {
    if (value.is_null()) continue;  // absent fields are not sent
    // A list is one field of the name per element, in its order.
    const Json values = value.is_array() ? value : Json::array({value});
    for (const auto& v : values) {
      std::string text = fieldText(v);
      if (isSecretField(name) && !text.empty()) {
        secrets.push_back(text);
        rememberSecret(text);
      }
      if (!out.empty()) out += '&';
      out += escape(curl, name) + "=" + escape(curl, text);
    }
  }
  return out;
}

// Replaces every secret in a text that may end up in a message.
std::string maskIn(std::string text, const std::vector<std::string>& secrets) {
  for (const auto& s : secrets) {
    if (s.empty()) continue;
    for (size_t pos = text.find(s); pos != std::string::npos; pos = text.find(s, pos + 4))
      text.replace(pos, s.size(), kMask);
  }
  return text;
}

// The same with the secrets of a request added to the known ones.
std::string redact(const std::string& text, const std::vector<std::string>& requestSecrets) {
  return maskIn(text, secretsToMask(requestSecrets));
}

// Values of the secret fields inside a value (a login reply carries its CID).
void collectSecretValues(const Json& value, std::vector<std::string>& out) {
  if (value.is_object()) {
    for (const auto& [k, v] : value.items()) {
      if (isSecretField(k) && v.is_string())
        out.push_back(v.get<std::string>());
      else
        collectSecretValues(v, out);
    }
  } else if (value.is_array()) {
    for (const auto& v : value) collectSecretValues(v, out);
  }
}

struct BodySink {
  std::string* body;
  bool tooLarge = false;
};

// Stops the transfer (curl reports a write error) once the body would pass the limit.
size_t collect(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  if (sink->body->size() + size * n > kMaxReplyBytes) {
    sink->tooLarge = true;
    return 0;
  }
  sink->body->append(data, size * n);
  return size * n;
}

// A request stops at Ctrl-C: curl ends the transfer, the caller throws Interrupted.
int transferProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  if (interrupt::stopsRequests()) return 1;
  if (!user) return 0;
  try {
    static_cast<WaitProgress*>(user)->tick();
  } catch (...) {
    // No exception may cross curl; a lost progress line does not stop the request.
  }
  return 0;
}

double overallTimeoutSeconds() {
  std::string v = envValue("TRELMARK_CONTROLLER_TIMEOUT");
  if (v.empty()) return kDefaultTimeoutSeconds;
  std::optional<double> seconds = parseDouble(v);
  if (!seconds || !(*seconds > 0)) {
    throw ControllerError("TRELMARK_CONTROLLER_TIMEOUT must be a positive number of seconds, not '" + v + "'");
  }
  return *seconds;
}

bool tlsVerification() {
  std::string v = lower(envValue("TRELMARK_CONTROLLER_TLS_VERIFY"));
  bool off = v == "false" || v == "0" || v == "no" || v == "off";
  if (off && !tlsOptOutWarned.exchange(true)) {
    log().warning(
        "  **Warning** certificate verification of the controller is switched off "
        "(TRELMARK_CONTROLLER_TLS_VERIFY=false); the connection can be intercepted");
  }
  return !off;
}

// The start of a body for a message; the secrets are masked before the cut,
// so that none shows in part.
std::string snippet(const std::string& body, const std::vector<std::string>& requestSecrets) {
  constexpr size_t kMax = 200;
  std::string masked = escapeControlChars(redact(body, requestSecrets));
  return masked.size() <= kMax ? masked : masked.substr(0, kMax) + "...";
}

Json maskedText(const Json& v) {
  // A secret member keeps its kind of absence: null stays null.
  return v.is_null() ? v : Json(kMask);
}

}  // namespace

std::string failureReason(const Json& reply) {
  if (reply.is_object() && reply.contains("reason")) return replyText(reply["reason"]);
  return replyText(reply);
}

bool isSecretField(const std::string& name) {
  std::string n = lower(name);
  return n == "cid" || n.find("password") != std::string::npos || n.find("secret") != std::string::npos ||
         n.find("token") != std::string::npos;
}

namespace {

Json maskWith(const Json& value, const std::vector<std::string>& secrets) {
  if (value.is_object()) {
    Json out = Json::object();
    for (const auto& [k, v] : value.items()) out[k] = isSecretField(k) ? maskedText(v) : maskWith(v, secrets);
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& v : value) out.push_back(maskWith(v, secrets));
    return out;
  }
  if (value.is_string()) return maskIn(value.get<std::string>(), secrets);
  return value;
}

}  // namespace

Json maskSecrets(const Json& value) {
  std::vector<std::string> own;
  collectSecretValues(value, own);
  return maskWith(value, secretsToMask(std::move(own)));
}

std::string replyText(const Json& value) { return escapeControlChars(pyStr(maskSecrets(value))); }

bool gatewayInVpc(const Json& record, const std::string& vpc) {
  return !vpc.empty() && record.is_object() && record.value("vpc_id", Json()) == Json(vpc);
}

std::optional<std::string> vpcHoldingGateway(
    const std::string& name, const Json& infoReply,
    const std::function<std::optional<std::vector<std::string>>()>& listedNames) {
  if (controllerAccepted(infoReply) && infoReply["results"].is_object()) {
    const Json& results = infoReply["results"];
    if (results.contains("vpc_id") && results["vpc_id"].is_string()) return results["vpc_id"].get<std::string>();
    throw ControllerError("the controller gives no VPC for gateway " + name + ": " + replyText(infoReply));
  }
  // Refused: a gateway the listing does not show is not there; one it shows
  // is there in a VPC the controller did not tell.
  const auto listed = listedNames();
  if (listed && std::find(listed->begin(), listed->end(), name) == listed->end()) return std::nullopt;
  throw ControllerError("cannot tell the VPC of gateway " + name + ": " + failureReason(infoReply));
}

Json ControllerResponse::json() const {
  try {
    return parseReplyJson(body);
  } catch (const ReplyLimitError& e) {
    throw ControllerReplyError("controller reply (HTTP " + std::to_string(status) + ") refused: " + e.what());
  } catch (const Json::parse_error&) {
    throw ControllerReplyError("controller reply (HTTP " + std::to_string(status) +
                               ") is not JSON: " + snippet(body, secrets));
  }
}

ControllerResponse sendControllerRequest(const std::string& url, const std::string& method, const Json& fields,
                                         FieldsIn where, const std::string& waitFor) {
  if (method != "GET" && method != "POST") throw ControllerError("unsupported controller request method " + method);
  // After Ctrl-C no request goes out: most of them change the controller.
  interrupt::checkRequest();
  globalInit();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) throw ControllerTransportError("cannot start a controller request");
  CURL* c = curl.get();

  ControllerResponse response;
  std::string encoded = encodeFields(c, fields, response.secrets);
  std::string target = url;
  if (where == FieldsIn::Query && !encoded.empty())
    target += (url.find('?') == std::string::npos ? "?" : "&") + encoded;

  // Read the settings first: a bad setting must fail before anything is sent.
  double timeout = overallTimeoutSeconds();
  // After a signal only the bounded way out sends: a controller that does
  // not answer cannot hold the stop. A time-out line names the limit that held.
  const bool wayOutBound = interrupt::onWayOut() && interrupt::kWayOutRequestSeconds < timeout;
  if (wayOutBound) timeout = interrupt::kWayOutRequestSeconds;
  bool verify = tlsVerification();
  std::string caBundle = envValue("TRELMARK_CONTROLLER_CA_BUNDLE");
  if (!caBundle.empty() && !pathExists(caBundle)) {
    throw ControllerError("the CA bundle " + caBundle + " named by TRELMARK_CONTROLLER_CA_BUNDLE does not exist");
  }

  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_URL, target.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout * 1000));
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, verify ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, verify ? 2L : 0L);
  if (!caBundle.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, caBundle.c_str());
  BodySink sink{&response.body};
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  // A declared length over the limit is refused before any of the body is read.
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxReplyBytes));
  if (where == FieldsIn::Body) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(encoded.size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, encoded.c_str());
    if (method == "GET") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "GET");
  } else if (method == "POST") {
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, 0L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, "");
  } else {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }

  // curl calls the progress function from inside curl_easy_perform, often
  // while bytes move and about once a second while none do: every request
  // stops there at Ctrl-C, and a long one's log stays on this thread.
  std::optional<WaitProgress> progress;
  if (!waitFor.empty()) progress.emplace(log(), waitFor);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, transferProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, progress ? &*progress : nullptr);
  CURLcode rc = curl_easy_perform(c);
  if (progress) progress->finish(rc == CURLE_OK);
  if (rc == CURLE_ABORTED_BY_CALLBACK) interrupt::checkRequest();
  if (sink.tooLarge || rc == CURLE_FILESIZE_EXCEEDED)
    throw ControllerReplyError("controller reply from " + url + " refused: " + replyTooLargeText());
  if (rc != CURLE_OK) {
    std::string detail = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    std::string msg = "controller request to " + url + " failed: " + redact(detail, response.secrets);
    if (rc == CURLE_OPERATION_TIMEDOUT) {
      msg = "controller request to " + url + " timed out (connect limit " + std::to_string(kConnectTimeoutSeconds) +
            " s, overall limit " + formatFloat(timeout) + " s, " +
            (wayOutBound ? "the bound of a request on the way out after a signal" : "TRELMARK_CONTROLLER_TIMEOUT") +
            "): " + redact(detail, response.secrets);
    } else if (rc == CURLE_PEER_FAILED_VERIFICATION || rc == CURLE_SSL_CACERT_BADFILE) {
      msg += " (the controller's certificate is not trusted; name its CA bundle in TRELMARK_CONTROLLER_CA_BUNDLE)";
    }
    throw ControllerTransportError(msg);
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

Json postControllerForm(const std::string& url, const Json& fields, const std::string& waitFor) {
  return sendControllerRequest(url, "POST", fields, FieldsIn::Body, waitFor).json();
}

Json getControllerForm(const std::string& url, const Json& fields, FieldsIn where) {
  return sendControllerRequest(url, "GET", fields, where).json();
}

ControllerResponse _send_quillvane_api(const std::string& api_endpoint_url, const std::string& request_method,
                                       const Json& payload, const std::string& keyword_for_log,
                                       const std::string& indent) {
  log().debug(indent + keyword_for_log + " " + request_method + " " + api_endpoint_url + " " +
              pyRepr(maskSecrets(payload)));
  FieldsIn where = request_method == "GET" ? FieldsIn::Query : FieldsIn::Body;
  return sendControllerRequest(api_endpoint_url, request_method, payload, where);
}

bool handleControllerApiFailure(const Json& reply) {
  if (!reply.is_object()) {
    log().error("  **Error** controller reply is not a mapping: " + replyText(reply));
    return false;
  }
  if (!reply.contains("return")) {
    log().error("  **Error** controller reply without 'return': " + replyText(reply));
    return false;
  }
  if (reply["return"] != Json(true)) {
    log().error("  **Error** controller API failure: " + failureReason(reply));
    return false;
  }
  if (!reply.contains("results")) {
    log().error("  **Error** controller reply without 'results': " + replyText(reply));
    return false;
  }
  return true;
}

bool controllerAccepted(const Json& reply) {
  return reply.is_object() && reply.contains("return") && reply["return"] == Json(true) && reply.contains("results");
}

void handleControllerApiFailureAndExit(const Json& reply) {
  if (!handleControllerApiFailure(reply)) throw ProcessExit{1};
}

std::pair<std::string, std::string> getCid(const std::string& controller_ip, const std::string& username,
                                           const std::optional<std::string>& password) {
  std::string url = "https://" + controller_ip + "/v1/api";
  Json fields = Json::object();
  fields["action"] = "login";
  fields["username"] = username;
  fields["password"] = password ? Json(*password) : Json(nullptr);
  log().debug("  login to the controller " + controller_ip + " as " + username);
  ControllerResponse response = sendControllerRequest(url, "POST", fields, FieldsIn::Body);
  Json reply;
  try {
    reply = response.json();
  } catch (const ControllerReplyError& e) {
    throw ControllerLoginError("controller login to " + controller_ip + " failed: " + e.what());
  }
  bool accepted = reply.is_object() && reply.value("return", Json(true)) == Json(true) && reply.contains("CID") &&
                  reply["CID"].is_string() && !reply["CID"].get<std::string>().empty();
  if (!accepted) {
    std::string reason =
        reply.is_object() && reply.contains("reason") ? replyText(reply["reason"]) : "the reply holds no session id";
    throw ControllerLoginError("controller login to " + controller_ip + " as " + username + " failed: " + reason);
  }
  rememberSecret(reply["CID"].get<std::string>());
  std::string version;
  if (reply.contains("version") && reply["version"].is_string()) version = reply["version"].get<std::string>();
  return {version, reply["CID"].get<std::string>()};
}

void resetControllerClientForTests() {
  tlsOptOutWarned = false;
  std::lock_guard<std::mutex> lock(secretsMutex);
  knownSecrets.clear();
}

}  // namespace trelmark
