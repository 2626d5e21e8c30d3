// The AWS test peer checks every request's SigV4 signature as AWS does, so
// that no test passes on a request AWS would refuse: each broken request
// below is refused with the service's own error, and the unbroken one passes.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "aws/http.h"
#include "aws/protocol.h"
#include "aws/session.h"
#include "aws/sigv4.h"
#include "support/moto.h"
#include "support/test_support.h"

namespace trelmark::testing {
namespace {

// Everything one signed request is built from. `keys` travels in the Authorization credential and
// token header, while `signingSecret` is the secret that actually signs, so the two can differ. A
// non-empty `scopeDate` is written into the signed header afterwards; it does not take part in
// signing.
struct Signed {
  aws::HttpRequest request;
  aws::SigningInput input;
  aws::AwsCredentials keys{"testing", "testing", ""};
  std::string signingSecret = "testing";
  std::string scopeDate;  // empty: the request's date
};

// Formats a time as UTC in the X-Amz-Date form: eight date digits, `T`, six time digits, `Z`. The
// first eight characters are what the credential scope holds, which `send` relies on when it
// rewrites the scope.
std::string amzDate(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

// A DescribeVpcs (EC2) or PutObject (S3) request, signed after `change` ran
// on it; `after` changes it once signed.
aws::HttpResponse send(const std::string& service, const std::function<void(Signed&)>& change,
                       const std::function<void(aws::HttpRequest&)>& after = nullptr) {
  // Every request goes to the same peer address, and its host part is what gets signed as `host`.
  const std::string endpoint = MotoServer::instance().endpoint();
  Signed s;
  // The date is taken from the current clock, but `change` may overwrite it to sign with a skewed
  // clock.
  s.input.amzDate = amzDate(std::time(nullptr));
  s.input.region = "us-east-1";
  s.input.service = service;
  if (service == "s3") {
    s.request.method = "PUT";
    s.request.url = endpoint + "/sig-bucket/key";
    s.request.body = "content";
    s.input.canonicalUri = "/sig-bucket/key";
  } else {
    s.request.method = "POST";
    s.request.url = endpoint + "/";
    s.request.body = "Action=DescribeVpcs&Version=2016-11-15";
    s.request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded; charset=utf-8");
    s.input.canonicalUri = "/";
  }
  s.input.method = s.request.method;
  // The hash is taken from the original body before `change` and `after` run. A case can swap in
  // another hash, or alter the body while the signed hash stays as it was.
  s.input.payloadHash = aws::sha256Hex(s.request.body);
  // `change` runs before the date, content-hash and token headers are added, so any header it adds
  // is signed and sits early in the list. For EC2, Content-Type is at index 0 and an added header
  // is at index 1, which is the one the "signed header never sent" case erases.
  change(s);
  s.request.headers.emplace_back("X-Amz-Date", s.input.amzDate);
  if (service == "s3") s.request.headers.emplace_back("X-Amz-Content-SHA256", s.input.payloadHash);
  // The token header is only sent when the credentials carry one, so the plain "testing" keys send
  // none.
  if (!s.keys.session_token.empty()) s.request.headers.emplace_back("X-Amz-Security-Token", s.keys.session_token);
  s.input.headers = s.request.headers;
  s.input.headers.emplace_back("host", endpoint.substr(endpoint.find("://") + 3));
  aws::AwsCredentials signer = s.keys;
  // The access key id stays as in `keys`, and only the secret used for the HMAC is replaced.
  signer.secret_access_key = s.signingSecret;
  aws::Signature sig = aws::signV4(s.input, signer);
  std::string auth = sig.authorization;
  // The signature stays the one computed over the true date. Only the scope in the Credential part
  // is rewritten, at the first place the eight date digits occur, so scope and signature disagree.
  if (!s.scopeDate.empty()) {
    size_t at = auth.find(s.input.amzDate.substr(0, 8));
    auth.replace(at, 8, s.scopeDate);
  }
  s.request.headers.emplace_back("Authorization", auth);
  // `after` runs once the request is signed, so whatever it changes is sent but not covered by the
  // signature.
  if (after) after(s.request);
  return aws::transport().send(s.request);
}

class MotoSignatureTest : public ::testing::Test {
 protected:
  // The peer is reset first so the bucket the S3 cases write into exists fresh in every test.
  void SetUp() override {
    resetProcessState();
    MotoServer::instance().reset();
    motoClient("s3")->call("CreateBucket", {{"Bucket", "sig-bucket"}});
  }
};

TEST_F(MotoSignatureTest, RefusesWhatAwsRefuses) {
  struct Case {
    const char* name;
    const char* service;
    std::function<void(Signed&)> change;
    std::function<void(aws::HttpRequest&)> after;
    int status;
    const char* code;
  };
  // The status and error code expected for a case differ by service for the same fault. An unknown
  // key gets 401 AuthFailure at EC2 but 403 InvalidAccessKeyId at S3.
  const std::vector<Case> cases = {
      {"sound ec2 request", "ec2", [](Signed&) {}, nullptr, 200, ""},
      {"sound s3 request", "s3", [](Signed&) {}, nullptr, 200, ""},
      {"another secret", "ec2", [](Signed& s) { s.signingSecret = "not-the-secret"; }, nullptr, 401, "AuthFailure"},
      {"unknown key", "ec2", [](Signed& s) { s.keys.access_key_id = "AKIANOBODY"; }, nullptr, 401, "AuthFailure"},
      {"unknown key at s3", "s3", [](Signed& s) { s.keys.access_key_id = "AKIANOBODY"; }, nullptr, 403,
       "InvalidAccessKeyId"},
      {"body changed after signing", "ec2", [](Signed&) {},
       [](aws::HttpRequest& r) { r.body = "Action=DescribeVpcs&Version=2016-11-15&VpcId.1=vpc-1"; }, 401,
       "AuthFailure"},
      {"signed header never sent", "ec2", [](Signed& s) { s.request.headers.emplace_back("X-Amz-Meta-Empty", ""); },
       [](aws::HttpRequest& r) { r.headers.erase(r.headers.begin() + 1); }, 401, "AuthFailure"},
      {"signed empty header sent empty", "s3",
       [](Signed& s) { s.request.headers.emplace_back("X-Amz-Meta-Empty", ""); }, nullptr, 200, ""},
      {"payload hash of other content", "s3", [](Signed& s) { s.input.payloadHash = aws::sha256Hex("other"); }, nullptr,
       400, "XAmzContentSHA256Mismatch"},
      {"scope of another day", "ec2", [](Signed& s) { s.scopeDate = "20200101"; }, nullptr, 400, "IncompleteSignature"},
      {"clock 20 minutes behind", "ec2", [](Signed& s) { s.input.amzDate = amzDate(std::time(nullptr) - 1200); },
       nullptr, 400, "RequestExpired"},
      {"clock 20 minutes ahead at s3", "s3", [](Signed& s) { s.input.amzDate = amzDate(std::time(nullptr) + 1200); },
       nullptr, 403, "RequestTimeTooSkewed"},
      {"session token of nobody", "ec2", [](Signed& s) { s.keys.session_token = "made-up"; }, nullptr, 401,
       "AuthFailure"},
  };
  for (const auto& c : cases) {
    aws::HttpResponse r = send(c.service, c.change, c.after);
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.body;
    // An empty code marks a case that is expected to succeed, so no error body is parsed for it.
    if (*c.code) {
      aws::ErrorInfo e = aws::parseError(aws::ServiceModel::get(c.service), r);
      EXPECT_EQ(e.code, c.code) << c.name;
    }
  }
  // refused requests never reached moto
  EXPECT_EQ(motoClient("s3")->call("ListObjectsV2", {{"Bucket", "sig-bucket"}})["KeyCount"], 1);
}

TEST_F(MotoSignatureTest, KnowsTheKeysItIssuedUntilTheyExpire) {
  auto& moto = MotoServer::instance();
  moto.setInstanceRole("web");
  // Both variables are set to nullopt so that the default chain does not take keys from the
  // environment and falls through to the role set on the peer.
  ScopedEnv key("AWS_ACCESS_KEY_ID", std::nullopt);
  ScopedEnv secret("AWS_SECRET_ACCESS_KEY", std::nullopt);
  // What the peer says to a call: empty when it is accepted, else its code.
  auto refusal = [](const aws::AwsCredentials& keys, const char* service, const char* operation) -> std::string {
    try {
      aws::AwsClient(service, "us-east-1", keys).call(operation);
      return "";
    } catch (const aws::AwsError& e) {
      return e.code().empty() ? "(no code)" : e.code();
    }
  };
  // The peer states expiry in whole seconds, so keys may die up to a second
  // before their lifetime is up. On a loaded machine the calls before the
  // wait may take longer than that: their answers then prove nothing, and
  // the round is run again with keys that live longer, rather than failed.
  for (int lifetime = 6;; lifetime *= 2) {
    ASSERT_LE(lifetime, 96) << "every round outlasted the keys it was given";
    moto.setCredentialLifetime(lifetime);
    const auto started = std::chrono::steady_clock::now();
    aws::AwsCredentials instance = aws::AwsSession::fromDefaultChain().credentials();
    Json assumed = motoClient("sts")->call(
        "AssumeRole", {{"RoleArn", "arn:aws:iam::111122223333:role/r"}, {"RoleSessionName", "signing"}})["Credentials"];
    aws::AwsCredentials role{assumed["AccessKeyId"], assumed["SecretAccessKey"], assumed["SessionToken"]};
    // Taken after both sets of keys exist, so the wait below is counted from the later issue.
    const auto issued = std::chrono::steady_clock::now();
    std::vector<std::string> faults;
    for (const auto& keys : {instance, role}) {
      if (std::string r = refusal(keys, "ec2", "DescribeVpcs"); !r.empty())
        faults.push_back(keys.access_key_id + " refused: " + r);
      aws::AwsCredentials noToken = keys;
      noToken.session_token.clear();
      // A key that needs a session token must be refused with AuthFailure when the token is left
      // out, and accepting it counts as a fault.
      if (std::string r = refusal(noToken, "ec2", "DescribeVpcs"); r != "AuthFailure")
        faults.push_back(keys.access_key_id + " without its token: " + (r.empty() ? "accepted" : r));
    }
    // If the checks took lifetime-1 seconds or more, the keys may already have died during them.
    // With lifetime 6 and checks taking 5.3 seconds, the round's faults are dropped and it reruns
    // with 12.
    if (std::chrono::steady_clock::now() - started >= std::chrono::seconds(lifetime - 1)) continue;
    for (const auto& f : faults) ADD_FAILURE() << f;
    // One second past the lifetime leaves room for the whole-second rounding of expiry.
    std::this_thread::sleep_until(issued + std::chrono::seconds(lifetime + 1));
    for (const auto& keys : {instance, role}) {
      EXPECT_EQ(refusal(keys, "ec2", "DescribeVpcs"), "RequestExpired") << "expired keys " << keys.access_key_id;
      // The same expired keys get a different code depending on the service: RequestExpired at EC2
      // and ExpiredToken at STS.
      EXPECT_EQ(refusal(keys, "sts", "GetCallerIdentity"), "ExpiredToken") << "expired keys " << keys.access_key_id;
    }
    // One round that finished in time is enough, so the test ends there.
    return;
  }
}

}  // namespace
}  // namespace trelmark::testing
