#pragma once
// The AWS test peer: one moto server per test process (tests/emulators/moto_server.py),
// with fault injection, an instance metadata service and a request log, plus
// VGW route propagation, NAT gateways' secondary Elastic IPs, Elastic IPs
// freed by DeleteNatGateway, routes only to NAT gateways that stand
// (InvalidNatGatewayID.NotFound otherwise), and creations made once per
// ClientToken (a repeated token answers the first reply, or
// IdempotentParameterMismatch when the parameters differ), as in AWS.
#include <sys/types.h>

#include <map>
#include <string>

#include "aws/client.h"
#include "package/json.h"

namespace trelmark::testing {

// A change an operator makes by hand with the EC2 API, for the peer to make
// at a given request (MotoServer::handChangeAt) or the test controller before
// its k-th request of an action (ControllerProcess::handChangeAt).
struct HandChange {
  Json change;
  // The table's route to `destination` moved onto the NAT gateway (added
  // where the table has none).
  static HandChange route(const std::string& routeTableId, const std::string& destination,
                          const std::string& natGatewayId);
  // The Elastic IP taken off what holds it (DisassociateAddress); a NAT
  // gateway's cannot be.
  static HandChange takeOff(const std::string& publicIp);
  // Taken off and released.
  static HandChange release(const std::string& publicIp);
  // Taken off and associated with a new network interface of the operator's
  // in the VPC (in `subnetId`, or the VPC's first subnet).
  static HandChange toInterface(const std::string& publicIp, const std::string& vpc, const std::string& subnetId = "");
};

class MotoServer {
 public:
  // Starts the peer on a free loopback port the first time, waits until it
  // answers, and points this process's environment at it: AWS_ENDPOINT_URL,
  // AWS_EC2_METADATA_SERVICE_ENDPOINT, test keys, region us-east-1, waiter
  // delay 0; AWS_PROFILE, AWS_REGION, AWS_SESSION_TOKEN, AWS_ENDPOINT_URL_*
  // and AWS_MAX_ATTEMPTS unset; the shared credentials and config files
  // point at nothing. The peer is stopped when the process exits.
  // TRELMARK_MOTO_READ_TIMEOUT (seconds, 60 by default) sets how long the
  // peer waits on a connection that sends nothing before closing it.
  static MotoServer& instance();

  const std::string& endpoint() const { return endpoint_; }  // "http://127.0.0.1:PORT"
  int port() const { return port_; }

  // Fresh moto state; no faults, metadata service back to its defaults,
  // empty request log.
  void reset();
  // The whole AWS state and what the test set the peer (page sizes, quota,
  // NAT linger, ETags, keys, metadata), taken under `name`; restore gives it
  // back (as often as asked) and clears faults, interruption and request log
  // as reset does.
  void snapshot(const std::string& name);
  void restore(const std::string& name);

  // The next `count` requests of `operation` (as the AWS API spells it, e.g.
  // "DescribeRouteTables", "PutObject"; "ImdsToken" / "ImdsGet" for the
  // metadata service; "*" for any) fail with `kind`:
  //   "throttle" the service's throttling error (EC2 RequestLimitExceeded 503,
  //              S3 SlowDown 503, STS/CloudWatch Throttling 400, metadata 429)
  //   "http500"  InternalError with status 500
  //   "drop"     the connection is closed without a reply
  //   "hang"     no reply for `hangSeconds`, then the connection is closed
  // `after` requests of the operation pass first.
  void injectFault(const std::string& operation, const std::string& kind, int count = 1, double hangSeconds = 30,
                   int after = 0);
  // Forgets every fault injected and not yet met.
  void clearFaults();
  // The k-th request of `operation` from now on (k >= 1) is carried out and
  // its connection closed before the reply, as when a reply is lost on the way.
  void loseReply(const std::string& operation, int k = 1);
  // The next `count` requests of `operation` get this status and XML body
  // instead of moto's reply (a reply moto would never give).
  // `after` requests of the operation pass first.
  void injectReply(const std::string& operation, int status, const std::string& body, int count = 1, int after = 0);

  // The k-th request of `operation` from now on (k >= 1) first makes the
  // hand change, then goes on as usual: what an operator (or a Terraform
  // apply) changes while a run goes on, with no timing. Once. With
  // `pathSuffix`, only requests whose path ends with it count (an S3
  // object's key: "/nat/<id>.txt"). A change the state no longer allows when
  // it comes is logged as not done (handChanges) and the request goes on.
  void handChangeAt(const std::string& operation, int k, const HandChange& change, const std::string& pathSuffix = "");
  // The change made at once.
  Json handChangeNow(const HandChange& change, const std::string& region = "us-east-1");
  // The hand changes made since the last reset or restore, oldest first:
  // {"change", "operation", "request" (index in requests() of the last
  // request before it: the one that triggered it), "time" (seconds since the
  // epoch), "done", "result" ({"eni": id} for to-interface) or "error"}.
  Json handChanges() const;
  // handChangeAt with HandChange::route: a route that appears while a run
  // goes on.
  void addRouteAt(const std::string& operation, int k, const std::string& routeTableId, const std::string& destination,
                  const std::string& natGatewayId, const std::string& pathSuffix = "");

  // Interruption at the k-th state-changing request (AWS writes: EC2 and
  // CloudWatch operations other than Describe/Get/List, S3 puts and
  // deletes) counted from this call on. kind "refuse": that request gets a
  // client error no SDK retries; "hang": moto makes the change and the reply
  // is held until releaseInterruption(), so the caller can be killed while
  // the request is in flight. at 0 only counts.
  void interruptAt(int at, const std::string& kind);
  // {"count", "hanging", "operations"} since interruptAt.
  Json changes() const;
  void releaseInterruption();

  // The peer pages every EC2 listing the project sends (DescribeNatGateways,
  // DescribeRouteTables, DescribeSubnets, DescribeVpcEndpoints, DescribeVpcs,
  // DescribeInternetGateways), honouring MaxResults and NextToken, which moto
  // alone ignores; after a reset each page holds one item, with or without
  // MaxResults, as AWS may answer. Until the next reset, pages of
  // `operation` ("*": all of them) hold at most `pageSize` items; 0 lifts the
  // peer's own limit (MaxResults and the operation's largest page remain):
  // a test that needs large pages says so here.
  void setPageSize(const std::string& operation, int pageSize);
  // Until the next reset, every account's Elastic IP quota in every region:
  // DescribeAccountAttributes answers it and AllocateAddress beyond it is
  // refused (AddressLimitExceeded). Without one the peer answers moto's five
  // and allocates without bound.
  void setEipQuota(int limit);
  // From now on a created NAT gateway stays "pending", a deleted one
  // "deleting", for `seconds` (0: they switch at once, moto's way).
  void setNatLinger(double seconds);
  // No linger from now on, and the NAT gateways pending or deleting now
  // reach their state at once: a test's wait ends once it has seen them.
  void endNatLingers();
  // The next NAT gateway created ends "failed" (once its linger is over)
  // with this FailureCode and FailureMessage, its Elastic IP freed.
  void failNextNatGateway(const std::string& code, const std::string& message);
  // The Elastic IP associated with a network interface of the VPC's subnet
  // with that CIDR (made when there is none), as a gateway instance holds
  // one; the test controller does this for the gateways it deploys. False
  // when the VPC's account does not hold the address, something holds it
  // already, or the peer does not know the VPC. Release: the address
  // disassociated and that interface deleted (the address stays allocated).
  bool holdAddress(const std::string& publicIp, const std::string& vpc, const std::string& subnetCidr,
                   const std::string& holder, const std::string& region = "us-east-1");
  void releaseAddress(const std::string& publicIp, const std::string& region = "us-east-1");
  // false: until the next reset every S3 object written from now on gets an
  // ETag that is no MD5 of its content (a new one at each write), as under
  // SSE-KMS; the objects written before keep their MD5 ETags.
  void setMd5Etags(bool md5);
  // Until the next reset, deletions of the S3 keys that begin with `prefix`
  // are refused as a bucket policy refuses them: DeleteObject with 403
  // AccessDenied, DeleteObjects with an error entry for each such key while
  // its other keys are deleted ("" lifts it).
  void denyS3Deletes(const std::string& prefix);

  // Instance metadata service. Defaults after reset: no identity document and
  // no role (both answer 404), tokens supported but not required.
  void setInstanceIdentity(const Json& document);
  // The instance role; credentials null makes fresh fake ones.
  void setInstanceRole(const std::string& role, const Json& credentials = nullptr);
  // Any of: identity, role, credentials, token_supported (false: the token
  // PUT answers 404), token_required (true: a GET without token answers 401).
  void setImds(const Json& settings);

  // The peer checks every request's signature as AWS does. It knows the
  // secrets of the test keys ("testing"), of the keys moto issued (AssumeRole)
  // and of the metadata service's; other keys a test signs with are added
  // here (until the next reset).
  void addKey(const std::string& accessKeyId, const std::string& secret);
  // Keys issued from now on (AssumeRole, the metadata service's role) expire
  // after `seconds`; the peer then refuses them as AWS does. 0: as issued.
  void setCredentialLifetime(int seconds);

  // Every AWS and metadata request since the last reset, oldest first:
  // {"service", "region", "operation", "access_key_id", "security_token" (bool),
  //  "method", "path", "params" (the query parameters but Action and Version;
  //  null for S3), "account" (the account moto serves the request from),
  //  "headers" (lower-case names; not those that change per call or carry
  //  secrets), "refused" (the error code when the signature check refused it)};
  //  metadata requests: {"service": "imds", "operation",
  //  "method", "path", "token" (bool)}.
  Json requests() const;
  // The same, only those of one operation.
  Json requests(const std::string& operation) const;

  // The variables a child process (the real binaries in e2e tests) needs to
  // reach the peer, as they are set in this process.
  std::map<std::string, std::string> environment() const;

  MotoServer(const MotoServer&) = delete;
  MotoServer& operator=(const MotoServer&) = delete;

 private:
  MotoServer();
  void start();
  void ready();  // points this process at the listening peer
  static void stopAtExit();
  Json control(const std::string& method, const std::string& name, const Json& body) const;

  pid_t pid_ = -1;
  pid_t owner_ = -1;
  int held_ = -1;  // the connection that holds a peer forked by the fork server
  int out_ = -1;   // the peer's stdout
  int port_ = 0;
  std::string endpoint_;
};

// A client signed with the test keys, for seeding and checking moto state.
aws::AwsClientPtr motoClient(const std::string& service, const std::string& region = "us-east-1");
// The same, signed with the test process's own checking key, whose listings
// the peer answers in whole pages (the programs under test keep the pages
// set by setPageSize): for reading a state to compare.
aws::AwsClientPtr checkerClient(const std::string& service, const std::string& region = "us-east-1");
// The checking key, for a program that reads through the peer its
// environment names (the sample VPC tool) without starting one of its own.
aws::AwsCredentials checkerCredentials();

}  // namespace trelmark::testing
