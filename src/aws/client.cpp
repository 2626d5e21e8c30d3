/*
 * Sends one AWS service operation with retries, pages through listings, moves S3 objects to and
 * from files with checksum checks, and waits on NAT gateway states. The constructor settles the
 * region, endpoint and attempt limit once. invoke does the work behind every other method: it
 * rewrites, validates and completes the parameters, serializes them, and then, on each attempt,
 * addresses, signs and sends the request through transport(). A 2xx reply is parsed. A failure is
 * retried with backoff while the client's retryQuota_, which carries over from one call to the
 * next, can pay for it. forEachPage, paginate and the waiters build on call, and the object
 * helpers build on invoke.
 */
#include "aws/client.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>

#include "aws/http.h"
#include "aws/model.h"
#include "aws/profile_config.h"
#include "aws/protocol.h"
#include "aws/sigv4.h"
#include "package/environment.h"
#include "package/files.h"
#include "package/interrupt.h"
#include "package/logging.h"
#include "package/numbers.h"
#include "package/text.h"
#include "package/values.h"
#include "package/wait_progress.h"

namespace trelmark::aws {

namespace {

// A client asked for "cloudwatch" loads and signs as "monitoring"; every other name passes through
// unchanged.
std::string canonicalService(const std::string& service) { return service == "cloudwatch" ? "monitoring" : service; }

// Accepts 1 to 63 letters, digits and hyphens that neither start nor end with a hyphen:
// "us-east-1" passes and "-us" fails. The same check guards a bucket region taken from a redirect
// header.
bool validRegion(const std::string& r) {
  if (r.empty() || r.size() > 63) return false;
  for (char c : r)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
  return r.front() != '-' && r.back() != '-';
}

// Regions starting with "cn-", such as "cn-north-1", use the China domain.
std::string awsDomain(const std::string& region) {
  return region.rfind("cn-", 0) == 0 ? "amazonaws.com.cn" : "amazonaws.com";
}

// A bucket that can be a host name label on AWS's own endpoint.
bool virtualHostable(const std::string& b) {
  // Buckets with dots or capitals fail this check, so invoke addresses them by path
  // ("/bucket/key") on the regional host.
  if (b.size() < 3 || b.size() > 63) return false;
  for (char c : b)
    if (!(std::islower(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c)) || c == '-'))
      return false;
  return b.front() != '-' && b.back() != '-';
}

// scheme://host[:port] and an optional base path of an endpoint URL.
struct Endpoint {
  std::string origin;
  std::string basePath;
  std::string host;  // host[:port] as signed
};

Endpoint splitEndpoint(const std::string& url) {
  Endpoint e;
  size_t p = url.find("://");
  if (p == std::string::npos) throw AwsError("InvalidEndpoint", "Invalid endpoint: " + url);
  size_t slash = url.find('/', p + 3);
  e.origin = url.substr(0, slash);
  e.basePath = slash == std::string::npos ? "" : url.substr(slash);
  while (!e.basePath.empty() && e.basePath.back() == '/') e.basePath.pop_back();
  std::string scheme = url.substr(0, p);
  e.host = e.origin.substr(p + 3);
  size_t at = e.host.rfind('@');
  if (at != std::string::npos) throw AwsError("InvalidEndpoint", "Invalid endpoint: credentials in the URL");
  if ((scheme == "https" && e.host.size() > 4 && e.host.substr(e.host.size() - 4) == ":443") ||
      (scheme == "http" && e.host.size() > 3 && e.host.substr(e.host.size() - 3) == ":80"))
    e.host = e.host.substr(0, e.host.rfind(':'));
  if (scheme != "http" && scheme != "https") throw AwsError("InvalidEndpoint", "Invalid endpoint: " + url);
  return e;
}

// AWS_MAX_ATTEMPTS overrides the profile's max_attempts. A missing, unparsable or over-int value
// gives 3, and zero or a negative value gives 1.
int maxAttempts(const std::optional<std::string>& profile) {
  std::string v = envValue("AWS_MAX_ATTEMPTS");
  if (v.empty()) v = profileSetting("max_attempts", profile);
  if (v.empty()) return 3;
  auto n = parseInteger(v);
  if (!n || *n > std::numeric_limits<int>::max()) return 3;
  return *n >= 1 ? static_cast<int>(*n) : 1;
}

// Jitter over a window that doubles from 1 s: attempt 1 draws from [0,1) and attempt 3 from [0,4).
// From attempt 6 the window is 32, so any draw above 20 is clipped to 20. The generator is seeded
// once and then shared by all calls.
double backoffSeconds(int attempt) {
  static std::mt19937_64 rng{std::random_device{}()};
  std::uniform_real_distribution<double> dist(0.0, 1.0);
  double cap = 20.0;
  double exp = 1.0;
  for (int i = 1; i < attempt && exp < cap; ++i) exp *= 2;
  double d = dist(rng) * exp;
  return d < cap ? d : cap;
}

}  // namespace

// Groups the random hex digits as 8-4-4-4-rest.
std::string uuid4() {
  std::string hex = randomHex(16);
  // Version 4, variant 10xx.
  hex[12] = '4';
  // Keeps the digit's low two bits and picks 8, 9, a or b, which sets the variant bits to 10.
  hex[16] = "89ab"[std::stoi(hex.substr(16, 1), nullptr, 16) & 3];
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

namespace {

// A create call that is retried after a lost reply must not create twice:
// the SDKs fill the operation's client token once per call.
void fillIdempotencyTokens(const ServiceModel& model, const std::string& operation, Json& p) {
  // An operation without an input shape has no token members.
  const Json& op = model.operation(operation);
  if (!op.contains("input")) return;
  // Runs once, before invoke's attempt loop, so every retry of one call sends the same token. A
  // caller's own token is kept as given.
  const Json& members = model.shape(op["input"]["shape"].get<std::string>())["members"];
  for (auto it = members.begin(); it != members.end(); ++it)
    if (it.value().value("idempotencyToken", false) && !p.contains(it.key())) p[it.key()] = uuid4();
}

// What the SDKs check or rename before validation: EC2's "Filter" members
// take the alias "Filters"; S3 metadata must be ASCII (S3 would store it
// mangled or refuse the signature).
void applySdkParameterRules(const ServiceModel& model, const std::string& operation, Json& p) {
  // Non-object parameters are left for validateParams to judge.
  if (!p.is_object()) return;
  const MemberRef& input = model.input(operation);
  // Renames only when the model has Filter and no Filters member: {"Filters":[...]} becomes
  // {"Filter":[...]}. Giving both names is an error.
  if (model.service == "ec2" && input.node && p.contains("Filters") && input.node->memberIndex("Filter") >= 0 &&
      input.node->memberIndex("Filters") < 0) {
    if (p.contains("Filter"))
      throw AwsError("AliasConflictParameterError",
                     "Conflicting parameter names: Filter and Filters were provided for the operation " + operation);
    Json filters = std::move(p["Filters"]);
    p.erase("Filters");
    p["Filter"] = std::move(filters);
  }
  // Checks each metadata key and string value; a non-string value counts as empty here.
  if (model.service == "s3" && p.contains("Metadata") && p["Metadata"].is_object()) {
    auto ascii = [](const std::string& t) {
      for (unsigned char c : t)
        if (c >= 0x80) return false;
      return true;
    };
    for (auto it = p["Metadata"].begin(); it != p["Metadata"].end(); ++it) {
      const std::string value = it.value().is_string() ? it.value().get<std::string>() : "";
      if (!ascii(it.key()) || !ascii(value))
        throw AwsError("ParamValidationError",
                       "Parameter validation failed:\nNon ascii characters found in S3 "
                       "metadata for key \"" +
                           it.key() + "\", value: \"" + value +
                           "\".  \nS3 metadata can only contain ASCII characters. ");
    }
  }
}

// Needed because invoke asked for EncodingType=url. These fields come back percent-encoded and are
// decoded here, but only when invoke itself added the encoding (autoEncoding), so a caller who
// asked for it gets the raw text.
void decodeListObjects(Json& reply) {
  for (const char* k : {"Delimiter", "Prefix", "StartAfter"})
    if (reply.contains(k) && reply[k].is_string()) reply[k] = uriDecode(reply[k].get<std::string>(), true);
  for (auto [list, key] : {std::pair{"Contents", "Key"}, std::pair{"CommonPrefixes", "Prefix"}})
    if (reply.contains(list))
      for (auto& item : reply[list])
        if (item.contains(key)) item[key] = uriDecode(item[key].get<std::string>(), true);
}

// The service's own endpoint variable: "AWS_ENDPOINT_URL_EC2".
std::string endpointVariable(const ServiceModel& model) {
  // Spaces become underscores and letters capitals: a serviceId of "CloudWatch" gives
  // "AWS_ENDPOINT_URL_CLOUDWATCH".
  std::string id = model.serviceId;
  for (auto& c : id) c = c == ' ' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return "AWS_ENDPOINT_URL_" + id;
}

}  // namespace

// Wraps fixed keys in a CredentialSource, so both constructors read keys the same way through
// current().
AwsClient::AwsClient(std::string service, std::string region, AwsCredentials credentials)
    : AwsClient(std::move(service), std::move(region), std::make_shared<CredentialSource>(std::move(credentials))) {}

AwsClient::AwsClient(std::string service, std::string region, CredentialSourcePtr credentials,
                     std::optional<std::string> profile)
    : service_(canonicalService(service)), region_(std::move(region)), credentials_(std::move(credentials)) {
  const ServiceModel& model = ServiceModel::get(service_);
  // An empty region falls back to defaultRegion() before it is validated.
  if (region_.empty()) region_ = defaultRegion();
  if (!validRegion(region_))
    throw AwsError("InvalidRegionError", "Provided region_name '" + region_ + "' doesn't match a supported format.");
  std::string url;
  // Order of endpoints: the service's own variable, then AWS_ENDPOINT_URL. Both are skipped when
  // AWS_IGNORE_CONFIGURED_ENDPOINT_URLS is "true".
  if (envValue("AWS_IGNORE_CONFIGURED_ENDPOINT_URLS") != "true") {
    url = envValue(endpointVariable(model).c_str());
    if (url.empty()) url = envValue("AWS_ENDPOINT_URL");
  }
  // customEndpoint_ later turns off S3's bucket hosts and its region redirects.
  customEndpoint_ = !url.empty();
  if (url.empty()) url = "https://" + model.endpointPrefix + "." + region_ + "." + awsDomain(region_);
  splitEndpoint(url);  // refuses a malformed one now rather than at the first call
  endpoint_ = url;
  maxAttempts_ = maxAttempts(profile);
}

AwsClient::~AwsClient() = default;

// No madeAlready check and no response file: the reply is parsed into Json.
Json AwsClient::call(const std::string& operation, const Json& params) const { return invoke(operation, params, ""); }

// Passing madeAlready also makes every attempt ask for a fresh connection (see req.freshConnection
// below).
Json AwsClient::callChecked(const std::string& operation, const Json& params, const MadeAlready& madeAlready) const {
  return invoke(operation, params, "", &madeAlready);
}

Json AwsClient::invoke(const std::string& operation, const Json& params, const std::string& responseFile,
                       const MadeAlready* madeAlready, bool bodyInReply) const {
  auto& log = logging::getLogger("trelmark.aws.client");
  const ServiceModel& model = ServiceModel::get(service_);
  // Null parameters become an empty object, so the S3 and checksum additions below can insert
  // members.
  Json p = params.is_null() ? Json::object() : params;
  bool autoEncoding = false;
  if (service_ == "s3" && operation == "ListObjectsV2" && p.is_object() && !p.contains("EncodingType")) {
    p["EncodingType"] = "url";  // keys that XML cannot carry come back intact
    autoEncoding = true;
  }
  // Runs before validation, so the renamed "Filter" is what gets validated.
  applySdkParameterRules(model, operation, p);
  validateParams(model, operation, p);
  fillIdempotencyTokens(model, operation, p);
  // The checksum is computed over Body before serialization. It is added only when the caller gave
  // none of these fields, so a caller's own checksum is never replaced.
  if (service_ == "s3" && operation == "PutObject") {
    bool hasChecksum = false;
    for (const char* k : {"ChecksumAlgorithm", "ChecksumCRC32", "ChecksumCRC32C", "ChecksumCRC64NVME", "ChecksumSHA1",
                          "ChecksumSHA256", "ContentMD5"})
      hasChecksum = hasChecksum || p.contains(k);
    if (!hasChecksum) {
      // S3 refuses an upload that arrives altered.
      p["ChecksumAlgorithm"] = "CRC32";
      p["ChecksumCRC32"] = crc32Base64(crc32(p.value("Body", "")));
    }
  }
  // Read once, before serializing, so a request without keys fails before anything is sent.
  AwsCredentials credentials = credentials_->current();
  if (credentials.access_key_id.empty() || credentials.secret_access_key.empty())
    throw AwsError("NoCredentialsError", "Unable to locate credentials");
  PreparedRequest pr = serializeRequest(model, operation, p);
  // Driven by the model's httpChecksum.requestChecksumRequired flag, on the serialized body.
  if (model.operation(operation).value("httpChecksum", Json::object()).value("requestChecksumRequired", false)) {
    // S3 refuses such a request (DeleteObjects) without a checksum of its
    // body; the SDKs send CRC32 unless the caller gave one.
    // (Header names as the model spells them.)
    const bool given = std::any_of(pr.headers.begin(), pr.headers.end(), [](const auto& h) {
      return h.first == "Content-MD5" || h.first.rfind("x-amz-checksum-", 0) == 0;
    });
    if (!given) {
      pr.headers.emplace_back("x-amz-sdk-checksum-algorithm", "CRC32");
      pr.headers.emplace_back("x-amz-checksum-crc32", crc32Base64(crc32(pr.body)));
    }
  }

  // A redirect changes only this call's region; region_ stays as configured.
  std::string region = region_;
  bool redirected = false;
  // The quota that the latest retry of this call spent; a success refunds it, or 1 when there was
  // no retry, capped at 500.
  int lastRetryCost = 0;
  const int attempts = maxAttempts_;
  // attempt counts sent requests; a region redirect decrements it, so the redirect is not charged
  // as an attempt.
  for (int attempt = 1;; ++attempt) {
    // After Ctrl-C no request goes out, a retry included, but on the
    // scaffold's way out (interrupt::WayOut); the transport stops one that
    // waits for its reply.
    interrupt::checkRequest();
    // Address: the endpoint, or the bucket's own host on AWS's S3 endpoint.
    Endpoint ep = splitEndpoint(endpoint_);
    // pr.path starts with "/bucket" for S3 requests that name a bucket, which the prefix strip
    // below relies on.
    std::string path = pr.path;
    // On AWS's own S3 endpoint the host follows the current region, which may have been
    // redirected. Example: "/my-bucket/k" goes to host my-bucket.s3.us-east-1.amazonaws.com with
    // path "/k", and "/my-bucket" becomes "/".
    if (service_ == "s3" && !customEndpoint_) {
      std::string base = "https://s3." + region + "." + awsDomain(region);
      ep = splitEndpoint(base);
      if (!pr.bucket.empty() && virtualHostable(pr.bucket)) {
        ep = splitEndpoint("https://" + pr.bucket + ".s3." + region + "." + awsDomain(region));
        std::string prefix = "/" + pr.bucket;
        path = path.substr(prefix.size());
        if (path.empty()) path = "/";
      }
    }
    std::string fullPath = ep.basePath + path;
    HttpRequest req;
    req.method = pr.method;
    req.body = pr.body;
    req.headers = pr.headers;
    req.responseFile = responseFile;
    // Only checked calls get a fresh connection.
    req.freshConnection = madeAlready != nullptr;
    std::string query;
    // Keys and values are encoded in pr.query order; the signer receives the raw pairs in
    // si.query.
    for (const auto& [k, v] : pr.query) query += (query.empty() ? "" : "&") + uriEncode(k) + "=" + uriEncode(v);
    req.url = ep.origin + fullPath + (query.empty() ? "" : "?" + query);

    SigningInput si;
    si.method = pr.method;
    // S3 paths are signed as built; other services' paths are encoded for signing.
    si.canonicalUri = service_ == "s3" ? fullPath : uriEncode(fullPath, true);
    si.query = pr.query;
    // The date is taken per attempt, so a retry after a long backoff signs with the current time.
    si.amzDate = amzDateNow();
    si.region = region;
    si.service = model.signingName;
    si.payloadHash = sha256Hex(pr.body);
    // Added before si.headers is copied, so these headers are covered by the signature.
    req.headers.emplace_back("X-Amz-Date", si.amzDate);
    if (service_ == "s3") req.headers.emplace_back("X-Amz-Content-SHA256", si.payloadHash);
    // Each retry signs with the keys as they are now: a long retry may
    // outlast temporary ones.
    if (attempt > 1) credentials = credentials_->current();
    if (!credentials.session_token.empty()) req.headers.emplace_back("X-Amz-Security-Token", credentials.session_token);
    // host is signed but not put in req.headers. User-Agent is added after signing and is
    // therefore unsigned.
    si.headers = req.headers;
    si.headers.emplace_back("host", ep.host);
    req.headers.emplace_back("Authorization", signV4(si, credentials).authorization);
    req.headers.emplace_back("User-Agent", "trelmark-aws/1.0");

    int status = 0;
    std::string code, message;
    bool timeout = false, hostUnresolved = false;
    HttpResponse resp;
    try {
      // A connection failure leaves status 0 and code EndpointConnectionError. Its timeout flag
      // raises the retry cost, and its unresolved-host flag picks the final error.
      resp = transport().send(req);
      status = resp.status;
    } catch (const HttpConnectionError& e) {
      code = "EndpointConnectionError";
      message = e.what();
      timeout = e.timeout();
      hostUnresolved = e.hostUnresolved();
    }
    if (status >= 200 && status < 300) {
      // Each success refills the quota, up to 500.
      retryQuota_ = std::min(500, retryQuota_ + (lastRetryCost > 0 ? lastRetryCost : 1));
      // attempt - 1 tells the parser how many retries came before this reply.
      Json reply = parseResponse(model, operation, resp, attempt - 1);
      if (autoEncoding) decodeListObjects(reply);
      // Used by getObject: the raw body is returned as the reply's "Body".
      if (bodyInReply) reply["Body"] = std::move(resp.body);
      return reply;
    }
    // Status 0 means there is no reply to parse, so the connection error's code and message stand.
    if (status != 0) {
      ErrorInfo info = parseError(model, resp);
      code = info.code;
      message = info.message;
      // A bucket in another region than the client's: ask there once, as the SDKs do.
      std::string bucketRegion = resp.header("x-amz-bucket-region");
      // At most one redirect per call, on 301, 307 or 400 naming a valid, different region. It
      // costs no quota and no attempt.
      if (service_ == "s3" && !customEndpoint_ && !redirected && !bucketRegion.empty() && bucketRegion != region &&
          validRegion(bucketRegion) && (status == 301 || status == 307 || status == 400)) {
        log.debug("S3 bucket " + pr.bucket + " lies in " + bucketRegion + "; asking there");
        region = bucketRegion;
        redirected = true;
        --attempt;
        continue;
      }
    }
    // Asked after every failure, retryable or not, and before any retry. When the check finds the
    // change already made, for example after a lost reply, its result is returned in place of a
    // retry or an error.
    if (madeAlready && *madeAlready) {
      if (std::optional<Json> made = (*madeAlready)()) {
        log.debug("AWS " + service_ + " " + operation + ": attempt " + std::to_string(attempt) + " failed (" + code +
                  "), but its change is made");
        return *made;
      }
    }
    // A failure without a reply is always retryable; otherwise retryableError judges the status
    // and code.
    bool retryable = status == 0 || retryableError(status, code);
    // Example: a quota of 500 pays for 100 ordinary retries, or 50 after timeouts, with no success
    // in between.
    int cost = timeout ? 10 : 5;
    // The way out after a signal gives up sooner.
    const int allowed = interrupt::onWayOut() ? std::min(attempts, interrupt::kWayOutAttempts) : attempts;
    if (retryable && attempt < allowed && retryQuota_ >= cost) {
      retryQuota_ -= cost;
      lastRetryCost = cost;
      double delay = backoffSeconds(attempt);
      log.debug("AWS " + service_ + " " + operation + ": attempt " + std::to_string(attempt) + " failed (" + code +
                "), retrying in " + formatFloat(delay) + " s");
      sleepSeconds(delay);
      continue;
    }
    // An unresolvable host names the endpoint variable that could point elsewhere.
    if (hostUnresolved) throw EndpointNotResolvedError(endpointVariable(model), message, operation);
    // The SDKs name the retries when the last allowed attempt failed.
    throw AwsError(code, message, status, operation, status != 0 && attempt >= allowed ? attempt - 1 : -1);
  }
}

// Picks the token names from the output shape: S3's NextContinuationToken pairs with
// ContinuationToken, and otherwise NextToken is used. An output without NextToken is fetched once.
// A missing output shape assumes NextToken.
void AwsClient::forEachPage(const std::string& operation, const Json& params,
                            const std::function<void(Json& page)>& onPage) const {
  const ServiceModel& model = ServiceModel::get(service_);
  const MemberRef& output = model.output(operation);
  std::string inToken = "NextToken", outToken = "NextToken";
  if (output.node) {
    if (output.node->memberIndex("NextContinuationToken") >= 0) {
      inToken = "ContinuationToken";
      outToken = "NextContinuationToken";
    } else if (output.node->memberIndex("NextToken") < 0) {
      Json page = call(operation, params);  // a single-page operation (DescribeAddresses)
      onPage(page);
      return;
    }
  }
  // The caller's params are copied so the token can be set on each page.
  Json p = params.is_null() ? Json::object() : params;
  std::string previous;
  for (;;) {
    Json page = call(operation, p);
    // Read before onPage, which may take members out of the page.
    auto next = page.find(outToken);
    std::string token = next != page.end() && next->is_string() ? next->get<std::string>() : "";
    onPage(page);
    if (token.empty()) return;
    // Stops an endless loop: a token equal to the previous one, or to the token just sent (which
    // also covers a starting token given by the caller), raises PaginationError.
    if (token == previous || (p.contains(inToken) && p[inToken] == token))
      throw AwsError("PaginationError", "The same next token was received twice: " + escapeControlChars(token));
    previous = token;
    p[inToken] = token;
  }
}

// Moves each page's resultKey items into one array. A page without that key adds nothing, and a
// non-paged operation yields its single page's items.
Json AwsClient::paginate(const std::string& operation, const Json& params, const std::string& resultKey) const {
  Json all = Json::array();
  forEachPage(operation, params, [&](Json& page) {
    auto items = page.find(resultKey);
    if (items != page.end())
      for (auto& item : *items) all.push_back(std::move(item));
  });
  return all;
}

// The whole file is read into memory in 64 KiB reads; a read error throws before any request.
// extra is applied last, so it can override Bucket, Key or Body. invoke then adds the CRC32
// checksum.
Json AwsClient::putObjectFromFile(const std::string& bucket, const std::string& key, const std::string& path,
                                  const Json& extra) const {
  if (service_ != "s3") throw AwsError("InvalidOperation", "putObjectFromFile needs an S3 client");
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) throw std::runtime_error("cannot read " + path);
  std::string content;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) content.append(buf, n);
  bool failed = std::ferror(f);
  std::fclose(f);
  if (failed) throw std::runtime_error("cannot read " + path);
  Json params = Json::object();
  params["Bucket"] = bucket;
  params["Key"] = key;
  params["Body"] = content;
  for (auto it = extra.begin(); it != extra.end(); ++it) params[it.key()] = it.value();
  return invoke("PutObject", params, "");
}

namespace {

// A whole-object CRC-32 that S3 keeps is checked; composite ones ("...-N")
// are not whole-object sums.
void checkObjectChecksum(const Json& reply, const std::function<std::uint32_t()>& crc) {
  // Skipped when S3 returns no CRC32, when ChecksumType is other than FULL_OBJECT (a missing type
  // counts as full), or when the value has a "-N" suffix.
  if (!reply.contains("ChecksumCRC32") || reply.value("ChecksumType", "FULL_OBJECT") != "FULL_OBJECT" ||
      reply["ChecksumCRC32"].get<std::string>().find('-') != std::string::npos)
    return;
  // The callback runs only when a check is due, so no CRC is computed otherwise.
  std::string got = crc32Base64(crc());
  if (got != reply["ChecksumCRC32"].get<std::string>())
    throw AwsError("FlexibleChecksumError",
                   "Expected checksum " + reply["ChecksumCRC32"].get<std::string>() +
                       " did not match calculated checksum: " + got,
                   0, "GetObject");
}

}  // namespace

// extra is merged last, so a caller can override ChecksumMode as well as Bucket and Key.
Json AwsClient::getObjectParams(const std::string& bucket, const std::string& key, const Json& extra) const {
  if (service_ != "s3") throw AwsError("InvalidOperation", "GetObject needs an S3 client");
  Json params{{"Bucket", bucket}, {"Key", key}};
  // A part of an object has no whole-object checksum to check.
  if (!extra.contains("Range")) params["ChecksumMode"] = "ENABLED";
  params.update(extra);
  return params;
}

// invoke streams the body into a temporary file beside path; the file is checked, synced and then
// renamed over path. On any error the temporary file is removed and the error rethrown, so path
// holds either its old content or a checked new one.
Json AwsClient::getObjectToFile(const std::string& bucket, const std::string& key, const std::string& path,
                                const Json& extra) const {
  const Json params = getObjectParams(bucket, key, extra);
  std::string tmp;
  ::close(openTemporaryBeside(path, tmp));
  try {
    Json reply = invoke("GetObject", params, tmp);
    // Read back piece by piece: an object of any size is checked.
    checkObjectChecksum(reply, [&] {
      std::uint32_t crc = 0;
      readFileChunks(tmp, [&](std::string_view chunk) { crc = crc32(chunk, crc); });
      return crc;
    });
    // On disk before its name is, so a power cut never leaves an empty file.
    syncFile(tmp);
    renameIntoPlace(tmp, path);
    return reply;
  } catch (...) {
    std::remove(tmp.c_str());
    throw;
  }
}

// Keeps the body in memory; the checksum is computed over the returned "Body".
Json AwsClient::getObject(const std::string& bucket, const std::string& key, const Json& extra) const {
  Json reply = invoke("GetObject", getObjectParams(bucket, key, extra), "", nullptr, true);
  checkObjectChecksum(reply, [&] { return crc32(reply["Body"].get<std::string>()); });
  return reply;
}

// ---------------------------------------------------------------- waiters

namespace {

// One rule of a waiter: when matcher finds expected, the wait ends with success, ends with
// failure, or keeps polling (retry).
struct Acceptor {
  std::string state;    // success, failure, retry
  std::string matcher;  // pathAll, pathAny, error
  std::string expected;
};

// Seconds between polls: unset, unparsable or negative values give 15, and 0 polls without pause.
double waiterDelay() {
  std::string v = envValue("TRELMARK_AWS_WAITER_DELAY");
  if (v.empty()) return 15;
  auto d = parseDouble(v);
  return d && *d >= 0 ? *d : 15;
}

// "nat-1, nat-2 to be deleted"
std::string waitSubject(const Json& params, const std::string& state) {
  // Non-string ids are shown as their JSON text.
  std::string ids;
  if (params.contains("NatGatewayIds"))
    for (const auto& id : params["NatGatewayIds"])
      ids += (ids.empty() ? "" : ", ") + (id.is_string() ? id.get<std::string>() : id.dump());
  return (ids.empty() ? std::string("NAT gateways") : ids) + " to be " + state;
}

void runNatWaiter(const AwsClient& ec2, const Json& params, const std::string& name, const std::string& state,
                  const std::vector<Acceptor>& acceptors) {
  // With the default delay, 40 polls mean up to 39 sleeps, about 585 s.
  const int attempts = 40;
  double delay = waiterDelay();
  WaitProgress progress(logging::getLogger("trelmark.aws.waiter"), waitSubject(params, state));
  for (int attempt = 1;; ++attempt) {
    interrupt::check();
    std::string errorCode, errorMessage;
    std::vector<std::string> states;
    bool failedCall = false;
    // Only AwsError is caught; any other exception ends the wait.
    try {
      // Every page: a wait on several gateways must see the state of each.
      for (const auto& ng : ec2.paginate("DescribeNatGateways", params, "NatGateways"))
        states.push_back(ng.value("State", ""));
    } catch (const AwsError& e) {
      failedCall = true;
      errorCode = e.code();
      errorMessage = e.message();
    }
    const Acceptor* matched = nullptr;
    // Rules are tried in order and the first hit wins. Path rules need a successful call with at
    // least one gateway, so an empty listing matches nothing and the wait polls again.
    for (const auto& a : acceptors) {
      bool hit = false;
      if (a.matcher == "error") {
        hit = failedCall && errorCode == a.expected;
      } else if (!failedCall && !states.empty()) {
        size_t count = 0;
        for (const auto& s : states) count += s == a.expected;
        // Example for the deleted waiter: states [deleted, deleting] fail pathAll "deleted", so it
        // polls again.
        hit = a.matcher == "pathAll" ? count == states.size() : count > 0;
      }
      if (hit) {
        matched = &a;
        break;
      }
    }
    if (matched && matched->state == "success") {
      progress.finish();
      return;
    }
    if (matched && matched->state == "failure")
      throw AwsError("WaiterError", "Waiter " + name +
                                        " failed: Waiter encountered a terminal failure state: For expression "
                                        "\"NatGateways[].State\" we matched expected path: \"" +
                                        matched->expected + "\" at least once");
    // A describe error that no rule names ends the wait at once.
    if (!matched && failedCall)
      throw AwsError("WaiterError",
                     "Waiter " + name + " failed: An error occurred (" + errorCode + "): " + errorMessage);
    if (attempt >= attempts) throw AwsError("WaiterError", "Waiter " + name + " failed: Max attempts exceeded");
    sleepSeconds(delay);
    // A second interrupt check after the sleep; progress ticks only for a poll that will follow.
    interrupt::check();
    progress.tick();
  }
}

}  // namespace

// Any gateway failed, deleting or deleted ends the wait as a failure. NatGatewayNotFound keeps
// polling, and success needs all gateways available.
void waitNatGatewayAvailable(const AwsClient& ec2, const Json& params) {
  runNatWaiter(ec2, params, "NatGatewayAvailable", "available",
               {{"success", "pathAll", "available"},
                {"failure", "pathAny", "failed"},
                {"failure", "pathAny", "deleting"},
                {"failure", "pathAny", "deleted"},
                {"retry", "error", "NatGatewayNotFound"}});
}

// NatGatewayNotFound counts as deleted. Other errors end the wait, and other states keep polling
// until all gateways read deleted.
void waitNatGatewayDeleted(const AwsClient& ec2, const Json& params) {
  runNatWaiter(ec2, params, "NatGatewayDeleted", "deleted",
               {{"success", "pathAll", "deleted"}, {"success", "error", "NatGatewayNotFound"}});
}

}  // namespace trelmark::aws
