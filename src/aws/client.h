#pragma once
// Model-driven AWS clients: an operation name as the AWS API spells it,
// parameters and replies in the AWS SDKs' JSON shapes.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "aws/credentials.h"
#include "aws/error.h"
#include "package/json.h"

namespace trelmark::aws {

class AwsClient {
 public:
  // service: "ec2", "sts", "monitoring" (CloudWatch; "cloudwatch" is taken as
  // the same), "s3".
  // region: empty means the default region resolution (AWS_REGION,
  // AWS_DEFAULT_REGION, the profile's region, us-east-1).
  // Endpoint: AWS_ENDPOINT_URL_<SERVICE> (EC2, STS, CLOUDWATCH, S3), else
  // AWS_ENDPOINT_URL, else the public AWS endpoint of the region. S3 uses
  // path-style addressing against a configured endpoint.
  // Keys that never change.
  AwsClient(std::string service, std::string region, AwsCredentials credentials);
  // Keys shared with a session (refreshed there). profile: the shared-file
  // profile whose settings (max_attempts) apply; nullopt: the active one.
  AwsClient(std::string service, std::string region, CredentialSourcePtr credentials,
            std::optional<std::string> profile = std::nullopt);
  virtual ~AwsClient();

  // One call. Parameters are checked against the operation's input shape
  // before anything is sent. Throws AwsError on a service error (after the
  // standard retries: throttling, 5xx and connection failures, AWS_MAX_ATTEMPTS
  // or the profile's max_attempts attempts in all, 3 by default; the message
  // of an error on the last allowed attempt ends "(reached max retries: N)");
  // a connection that never answered gives the code "EndpointConnectionError".
  // As the SDKs: EC2's "Filter" may be given as "Filters", and S3 metadata
  // must be ASCII ("ParamValidationError" otherwise). The reply ends with "ResponseMetadata".
  // S3 PutObject takes its content as the text "Body"; GetObject's content is
  // not part of the reply: use getObject or getObjectToFile.
  virtual Json call(const std::string& operation, const Json& params = Json::object()) const;

  // call() for a change that AWS gives no client token (AllocateAddress): a
  // failed attempt may have taken effect with its reply lost, so after each
  // one `madeAlready` is asked first, and a reply it returns ends the call as
  // the change's own; only when it returns nothing is the change retried.
  using MadeAlready = std::function<std::optional<Json>()>;
  Json callChecked(const std::string& operation, const Json& params, const MadeAlready& madeAlready) const;

  // Every page of a paged operation; returns the list under resultKey gathered
  // from all pages (NextToken / NextContinuationToken followed; an operation
  // without a token is called once).
  Json paginate(const std::string& operation, const Json& params, const std::string& resultKey) const;
  // Calls onPage with each page's reply in turn, asking for the next page only
  // after onPage has returned; onPage may take members out of the page.
  void forEachPage(const std::string& operation, const Json& params,
                   const std::function<void(Json& page)>& onPage) const;

  // S3 only. Uploads the file's content as the object (PutObject); extra
  // holds further PutObject parameters. Returns the PutObject reply.
  Json putObjectFromFile(const std::string& bucket, const std::string& key, const std::string& path,
                         const Json& extra = Json::object()) const;
  // S3 only. Downloads the object (GetObject) into a temporary file in the
  // destination's folder, syncs it and renames it into place (syncing the
  // folder), so that neither a failed transfer nor a power cut leaves a
  // partial file. extra holds further GetObject parameters (a Range asks
  // for part of the object, whose checksum is then not checked). Returns
  // the GetObject reply.
  Json getObjectToFile(const std::string& bucket, const std::string& key, const std::string& path,
                       const Json& extra = Json::object()) const;
  // S3 only. The object (GetObject) read into memory, its content as the
  // text "Body" of the reply, with the same checks as getObjectToFile and no
  // file written anywhere; bounded as every reply is.
  Json getObject(const std::string& bucket, const std::string& key, const Json& extra = Json::object()) const;

  const std::string& service() const { return service_; }
  const std::string& region() const { return region_; }
  // scheme://host[:port][/base] the client sends to.
  const std::string& endpoint() const { return endpoint_; }

 protected:
  std::string service_;
  std::string region_;
  CredentialSourcePtr credentials_;

 private:
  // bodyInReply: a 2xx reply's body also comes as the text "Body" (GetObject into memory).
  Json invoke(const std::string& operation, const Json& params, const std::string& responseFile,
              const MadeAlready* madeAlready = nullptr, bool bodyInReply = false) const;
  Json getObjectParams(const std::string& bucket, const std::string& key, const Json& extra) const;
  std::string endpoint_;
  bool customEndpoint_ = false;
  int maxAttempts_ = 3;
  mutable int retryQuota_ = 500;  // the standard mode's retry budget
};

using AwsClientPtr = std::shared_ptr<AwsClient>;

// A random version-4 UUID, as the SDKs make client tokens.
std::string uuid4();

// Waiters with the SDK's acceptors. Delay 15 s and 40 attempts unless the
// environment variable TRELMARK_AWS_WAITER_DELAY gives another delay (tests).
// Each logs its progress (see package/wait_progress.h).
// Throw AwsError (code "WaiterError") when a failure state is reached or the
// attempts run out.
void waitNatGatewayAvailable(const AwsClient& ec2, const Json& params);
void waitNatGatewayDeleted(const AwsClient& ec2, const Json& params);

}  // namespace trelmark::aws
