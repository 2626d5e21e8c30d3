// The controller client against the HTTPS test controller: TLS, form
// encoding, the three request shapes, reply judgement, login, time-outs and
// masking of secrets.
#include "package/controller.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <csignal>
#include <cstdlib>

#include "emulators/controller_fixture.h"
#include "package/interrupt.h"
#include "package/logging.h"
#include "package/reply_limits.h"
#include "support/hostile_peer.h"
#include "support/test_support.h"

namespace trelmark {
namespace {

using testing::ControllerTestEnv;
using ::testing::ElementsAre;
using testing::Fields;
using ::testing::HasSubstr;
using testing::HostilePeer;
using testing::HostileReply;
using testing::LogCapture;
using ::testing::Not;

// Every test starts from cleared process-wide state and a running controller environment, and
// later tests use Globals::CID as a valid session id.
class ControllerClientTest : public ::testing::Test {
 protected:
  struct FreshState {
    FreshState() { testing::resetProcessState(); }
  } fresh;  // before env, which sets Globals
  ControllerTestEnv env;
};

// Builds login fields in the order action, username, password, the order the request-log checks
// expect.
Json loginFields(const std::string& password) {
  Json f = Json::object();
  f["action"] = "login";
  f["username"] = "admin";
  f["password"] = password;
  return f;
}

// ---------------------------------------------------------------- TLS

TEST_F(ControllerClientTest, RequestFailsWithoutTheControllersCaBundle) {
  ::unsetenv("TRELMARK_CONTROLLER_CA_BUNDLE");
  try {
    // Without the CA bundle the handshake must fail before anything is sent; the error names the
    // variable to set and never the password.
    getCid(env.controller().address(), "admin", std::string("test-controller-password"));
    FAIL() << "an untrusted certificate was accepted";
  } catch (const ControllerTransportError& e) {
    EXPECT_THAT(e.what(), HasSubstr("TRELMARK_CONTROLLER_CA_BUNDLE"));
    EXPECT_THAT(e.what(), Not(HasSubstr("test-controller-password")));
  }
  // The request log records only what reached the controller, so an empty log shows nothing was
  // sent.
  EXPECT_TRUE(env.controller().requests().empty()) << "nothing may reach an unverified peer";
}

// A good login returns the controller's version and a non-empty CID that a later action accepts.
TEST_F(ControllerClientTest, RequestSucceedsWithTheCaBundle) {
  auto [version, cid] = getCid(env.controller().address(), "admin", std::string("test-controller-password"));
  EXPECT_EQ(version, "7.1.test");
  EXPECT_FALSE(cid.empty());
  // The session works for a later action.
  Json f = Json::object();
  f["CID"] = cid;
  f["action"] = "list_primary_and_ha_spoke_gateways";
  EXPECT_EQ(postControllerForm(env.url(), f)["return"], true);
}

// Verification is turned off only by the exact value false, and two logins must produce a single
// warning, not one per call.
TEST_F(ControllerClientTest, TlsOptOutConnectsAndWarnsOncePerProcess) {
  ::unsetenv("TRELMARK_CONTROLLER_CA_BUNDLE");
  ::setenv("TRELMARK_CONTROLLER_TLS_VERIFY", "false", 1);
  LogCapture logs;
  getCid(env.controller().address(), "admin", std::string("test-controller-password"));
  getCid(env.controller().address(), "admin", std::string("test-controller-password"));
  int warnings = 0;
  for (const auto& r : logs.records())
    if (r.level == logging::WARNING && r.message.find("TRELMARK_CONTROLLER_TLS_VERIFY") != std::string::npos)
      ++warnings;
  EXPECT_EQ(warnings, 1);
}

TEST_F(ControllerClientTest, TlsVerificationStaysOnForAnyOtherValue) {
  ::unsetenv("TRELMARK_CONTROLLER_CA_BUNDLE");
  // Values such as fasle or 1 must not disable verification, so with no CA bundle each login still
  // fails on the untrusted certificate.
  for (const char* v : {"true", "", "fasle", "1"}) {
    ::setenv("TRELMARK_CONTROLLER_TLS_VERIFY", v, 1);
    EXPECT_THROW(getCid(env.controller().address(), "admin", std::string("test-controller-password")),
                 ControllerTransportError)
        << v;
  }
}

// The bundle path is checked before connecting, so the error names the path and the controller
// records no request.
TEST_F(ControllerClientTest, MissingCaBundleFileIsAClearErrorBeforeSending) {
  ::setenv("TRELMARK_CONTROLLER_CA_BUNDLE", "/nonexistent/ca.pem", 1);
  try {
    postControllerForm(env.url(), loginFields("x"));
    FAIL();
  } catch (const ControllerError& e) {
    EXPECT_THAT(e.what(), HasSubstr("/nonexistent/ca.pem"));
  }
  EXPECT_TRUE(env.controller().requests().empty());
}

TEST_F(ControllerClientTest, PlainHttpIsRefused) {
  std::string url = "http://" + env.controller().address() + "/v1/api";
  // An http URL to the same controller must fail as a transport error.
  EXPECT_THROW(postControllerForm(url, loginFields("x")), ControllerTransportError);
}

// ---------------------------------------------------------------- request shapes

TEST_F(ControllerClientTest, FieldsTravelInOrderAndAbsentOnesAreLeftOut) {
  // Null values and empty arrays are left out, an empty string is still sent, 1 goes as "1", true
  // as "True", and the remaining fields keep insertion order.
  Json f = Json::object();
  f["CID"] = Globals::CID;
  f["action"] = "get_gateway_info";
  f["zeta"] = "z";
  f["skipped"] = nullptr;
  f["empty"] = "";
  f["cloud_type"] = 1;
  f["flag"] = true;
  f["spaces & signs"] = "a b&c=d/e+f";
  f["cidr"] = Json::array({"10.0.0.0/8", "172.16.0.0/12"});  // one field per element
  f["none"] = Json::array();
  postControllerForm(env.url(), f);
  auto req = env.controller().requests().back();
  EXPECT_THAT(req.names(),
              ElementsAre("CID", "action", "zeta", "empty", "cloud_type", "flag", "spaces & signs", "cidr", "cidr"));
  // Positions 7 and 8 are the two cidr entries, in array order.
  EXPECT_EQ(req.fields()[7].second, "10.0.0.0/8");
  EXPECT_EQ(req.fields()[8].second, "172.16.0.0/12");
  EXPECT_EQ(req.field("empty"), "");
  EXPECT_EQ(req.field("cloud_type"), "1");
  EXPECT_EQ(req.field("flag"), "True");
  // The reserved characters & = / + and the space survive form encoding and come back intact after
  // the controller decodes them.
  EXPECT_EQ(req.field("spaces & signs"), "a b&c=d/e+f");
}

// GET may carry its fields in the body or the query string as FieldsIn chooses, while POST uses
// the body; the recorded request shows which, with CID and action in order each time.
TEST_F(ControllerClientTest, MethodAndPlaceOfTheFields) {
  struct Case {
    std::string method;
    FieldsIn where;
    std::string path;
    std::string expectedIn;
  } cases[] = {
      {"POST", FieldsIn::Body, "/v1/api", "body"},
      {"GET", FieldsIn::Body, "/v2/api", "body"},
      {"GET", FieldsIn::Query, "/v2/api", "query"},
  };
  for (const auto& c : cases) {
    // The log is cleared for each case, so at(0) is this case's request.
    env.controller().clearRequests();
    Json f = Json::object();
    f["CID"] = Globals::CID;
    f["action"] = "list_vpcs_summary";
    Json reply = sendControllerRequest(env.url(c.path), c.method, f, c.where).json();
    EXPECT_EQ(reply["return"], true) << c.method;
    auto req = env.controller().requests().at(0);
    EXPECT_EQ(req.method, c.method);
    EXPECT_EQ(req.path, c.path);
    EXPECT_EQ(req.fieldsIn(), c.expectedIn) << c.method;
    EXPECT_THAT(req.names(), ElementsAre("CID", "action"));
  }
}

TEST_F(ControllerClientTest, SendFunctionPutsGetFieldsInTheQueryAndLogsThemMasked) {
  LogCapture logs;
  Json payload = Json::object();
  payload["action"] = "list_vpcs_summary";
  payload["CID"] = Globals::CID;
  payload["gateway_name"] = nullptr;
  // The fourth and fifth arguments show up in the log line as "    kw--- GET <url>", indent first.
  // The null gateway_name is dropped, and the CID is logged only as ****.
  ControllerResponse r = _send_quillvane_api(env.url(), "GET", payload, "kw---", "    ");
  EXPECT_EQ(r.json()["return"], true);
  auto req = env.controller().requests().back();
  EXPECT_EQ(req.fieldsIn(), "query");
  EXPECT_THAT(req.names(), ElementsAre("action", "CID"));
  EXPECT_THAT(logs.joined(), HasSubstr("    kw--- GET " + env.url()));
  EXPECT_THAT(logs.joined(), HasSubstr("'CID': '****'"));
  EXPECT_THAT(logs.joined(), Not(HasSubstr(Globals::CID)));
}

// ---------------------------------------------------------------- login

TEST_F(ControllerClientTest, RefusedLoginsRaiseWithoutShowingThePassword) {
  // A wrong password and no password both raise ControllerLoginError; with no password the login
  // request carries no password field at all.
  struct Case {
    std::optional<std::string> password;
    std::string reason;
  } cases[] = {{std::string("wrong-secret"), "Invalid username or password"}, {std::nullopt, "Invalid"}};
  for (const auto& c : cases) {
    env.controller().clearRequests();
    try {
      getCid(env.controller().address(), "admin", c.password);
      FAIL() << "login accepted";
    } catch (const ControllerLoginError& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.reason));
      EXPECT_THAT(e.what(), Not(HasSubstr("wrong-secret")));
    }
    auto req = env.controller().requests().at(0);
    EXPECT_EQ(req.path, "/v1/api");
    if (c.password)
      EXPECT_THAT(req.names(), ElementsAre("action", "username", "password"));
    else
      EXPECT_THAT(req.names(), ElementsAre("action", "username"));
  }
}

TEST_F(ControllerClientTest, LoginReplyWithoutSessionIdOrNotJsonIsALoginFailure) {
  // The next login reply is replaced by one without a session id, and a reply without one counts
  // as a failed login, as does an HTTP 500 reply.
  env.controller().replyWith("login", Json{{"return", true}, {"results", "ok"}}, 1);
  EXPECT_THROW(getCid(env.controller().address(), "admin", std::string("test-controller-password")),
               ControllerLoginError);
  env.controller().failWith500("login", 1);
  EXPECT_THROW(getCid(env.controller().address(), "admin", std::string("test-controller-password")),
               ControllerLoginError);
}

TEST_F(ControllerClientTest, RequestsWithoutAValidSessionAreRefused) {
  Json f = Json::object();
  f["CID"] = "forged";
  f["action"] = "list_primary_and_ha_spoke_gateways";
  Json reply = postControllerForm(env.url(), f);
  // A forged CID is not a transport error: the controller answers with return false, which
  // handleControllerApiFailure judges as a failure.
  EXPECT_EQ(reply["return"], false);
  EXPECT_FALSE(handleControllerApiFailure(reply));
}

// ---------------------------------------------------------------- reply judgement

TEST_F(ControllerClientTest, ReplyJudgement) {
  // A reply passes only as a mapping whose return is exactly true and which has a results key.
  // Every other case logs exactly one ERROR naming its cause, with secrets masked.
  struct Case {
    Json reply;
    bool ok;
    std::string logged;
  } cases[] = {
      {Json{{"return", true}, {"results", "done"}}, true, ""},
      {Json{{"return", true}, {"results", Json::array()}}, true, ""},
      {Json{{"return", false}, {"reason", "Gateway x does not exist."}}, false, "Gateway x does not exist."},
      {Json{{"results", "done"}}, false, "without 'return'"},
      {Json{{"return", true}}, false, "without 'results'"},
      {Json{{"return", "yes"}, {"results", "done"}}, false, "controller API failure"},
      {Json::array({1}), false, "not a mapping"},
      {Json{{"return", false}, {"CID", "secret-cid"}}, false, "'CID': '****'"},
  };
  for (const auto& c : cases) {
    LogCapture logs;
    EXPECT_EQ(handleControllerApiFailure(c.reply), c.ok) << c.reply.dump();
    if (c.ok) {
      EXPECT_TRUE(logs.messages().empty());
    } else {
      ASSERT_EQ(logs.records().size(), 1u) << c.reply.dump();
      EXPECT_EQ(logs.records()[0].level, logging::ERROR);
      EXPECT_THAT(logs.records()[0].message, HasSubstr(c.logged));
      EXPECT_THAT(logs.records()[0].message, Not(HasSubstr("secret-cid")));
    }
  }
}

TEST_F(ControllerClientTest, FailureAndExitEndsTheProcessWithStatusOne) {
  // A good reply returns normally; a failed one surfaces here as ProcessExit with status 1.
  EXPECT_NO_THROW(handleControllerApiFailureAndExit(Json{{"return", true}, {"results", 1}}));
  try {
    handleControllerApiFailureAndExit(Json{{"return", false}, {"reason", "no"}});
    FAIL();
  } catch (const ProcessExit& e) {
    EXPECT_EQ(e.status, 1);
  }
}

// ---------------------------------------------------------------- faults

// The fields of a listing that the test controller never answers.
Json hungListing(ControllerTestEnv& env) {
  // The controller takes list_vpcs_summary without answering, so the call waits until it times
  // out.
  env.controller().hang("list_vpcs_summary");
  Json f = Json::object();
  f["CID"] = Globals::CID;
  f["action"] = "list_vpcs_summary";
  return f;
}

// With a one-second time-out the error must say timed out, name the variable and the URL, and not
// show the CID carried in the query string.
TEST_F(ControllerClientTest, HungControllerEndsWithATimeOutError) {
  ::setenv("TRELMARK_CONTROLLER_TIMEOUT", "1", 1);
  const Json f = hungListing(env);
  // The fields travel in the query string: the request's URL holds the session
  // id, and the message names the endpoint without it.
  try {
    getControllerForm(env.url(), f, FieldsIn::Query);
    FAIL();
  } catch (const ControllerTransportError& e) {
    EXPECT_THAT(e.what(), HasSubstr("timed out"));
    EXPECT_THAT(e.what(), HasSubstr("TRELMARK_CONTROLLER_TIMEOUT"));
    EXPECT_THAT(e.what(), HasSubstr(env.url()));
    EXPECT_THAT(e.what(), Not(HasSubstr(Globals::CID)));
  }
}

// After a signal only the way out sends, and a controller that does not
// answer holds it a few seconds (interrupt::kWayOutRequestSeconds), not
// TRELMARK_CONTROLLER_TIMEOUT.
TEST_F(ControllerClientTest, OnTheWayOutAfterASignalAHungControllerIsGivenUpWithinSeconds) {
  ::setenv("TRELMARK_CONTROLLER_TIMEOUT", "600", 1);
  const Json f = hungListing(env);
  // The interrupt state is reset before and after, so the simulated SIGINT does not reach other
  // tests; going is held for the whole call so the request is made on the way out.
  interrupt::resetForTests();
  const interrupt::WayOut going;
  interrupt::receiveForTests(SIGINT);
  const auto start = std::chrono::steady_clock::now();
  try {
    getControllerForm(env.url(), f, FieldsIn::Query);
    ADD_FAILURE() << "a reply came";
  } catch (const ControllerTransportError& e) {
    EXPECT_THAT(e.what(), HasSubstr("timed out"));
  }
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  interrupt::resetForTests();
  // The bounds allow half a second early and five seconds late around kWayOutRequestSeconds, far
  // below the 600 seconds set above.
  EXPECT_GE(took, interrupt::kWayOutRequestSeconds - 0.5);
  EXPECT_LT(took, interrupt::kWayOutRequestSeconds + 5);
}

TEST_F(ControllerClientTest, BadTimeOutSettingIsRefused) {
  // Zero, negative, non-numeric and unit-suffixed values are each refused before any request is
  // sent.
  for (const char* v : {"0", "-5", "ten", "5s"}) {
    ::setenv("TRELMARK_CONTROLLER_TIMEOUT", v, 1);
    EXPECT_THROW(postControllerForm(env.url(), loginFields("x")), ControllerError) << v;
  }
  EXPECT_TRUE(env.controller().requests().empty());
}

TEST_F(ControllerClientTest, ServerErrorWithoutJsonIsAReplyError) {
  // The 500 reply carries no JSON, so the client raises a reply error naming the HTTP status.
  env.controller().failWith500("list_vpcs_summary");
  Json f = Json::object();
  f["CID"] = Globals::CID;
  f["action"] = "list_vpcs_summary";
  try {
    postControllerForm(env.url(), f);
    FAIL();
  } catch (const ControllerReplyError& e) {
    EXPECT_THAT(e.what(), HasSubstr("HTTP 500"));
  }
}

TEST_F(ControllerClientTest, UnreachableControllerIsATransportError) {
  // Nothing listens on a free loopback port, so the refused connection must be a transport error.
  int port = testing::freeLoopbackPort();
  EXPECT_THROW(getCid("127.0.0.1:" + std::to_string(port), "admin", std::string("x")), ControllerTransportError);
}

// ---------------------------------------------------------------- masking

TEST_F(ControllerClientTest, SecretsAreMaskedInsideFreeText) {
  // The session id has been sent, so the client knows it.
  Json f = Json::object();
  f["CID"] = Globals::CID;
  f["action"] = "list_primary_and_ha_spoke_gateways";
  postControllerForm(env.url(), f);
  {
    LogCapture logs;
    // The CID quoted inside the reason text is logged as **** in its place.
    EXPECT_FALSE(handleControllerApiFailure(Json{{"return", false}, {"reason", "CID " + Globals::CID + " expired"}}));
    EXPECT_THAT(logs.joined(), HasSubstr("CID **** expired"));
  }
  // A reply's own session id, quoted in its text.
  EXPECT_EQ(maskSecrets(Json{{"CID", "cid-fresh-123"}, {"results", "session cid-fresh-123 opened"}}).dump(),
            R"({"CID":"****","results":"session **** opened"})");
  // A refused login that quotes the password it was sent.
  env.controller().replyWith("login", Json{{"return", false}, {"reason", "password wrong-secret-1 rejected"}}, 1);
  // The refused login quotes the password, and the error must show **** in its place.
  try {
    getCid(env.controller().address(), "admin", std::string("wrong-secret-1"));
    FAIL();
  } catch (const ControllerLoginError& e) {
    EXPECT_THAT(e.what(), HasSubstr("password **** rejected"));
  }
}

// ---------------------------------------------------------------- hostile replies

TEST_F(ControllerClientTest, HostileRepliesAreClearErrorsOfTheirRequest) {
  // Each hostile reply must raise ControllerReplyError, and maxSent caps how much the peer got to
  // send: 16 MiB for a declared 1 GiB body and the reply limit plus 16 MiB for a chunked one,
  // against 1 GiB offered.
  constexpr size_t kGiB = size_t{1} << 30;
  const struct {
    const char* name;
    HostileReply reply;
    const char* error;
    size_t maxSent;  // what the client may have let the peer send
  } cases[] = {
      {"10 000 nested lists", {200, "application/json", std::string(10000, '[')}, "nested deeper than 512", kGiB},
      {"nested objects",
       {200, "application/json",
        [] {
          std::string s;
          // 100000 repetitions of {"a": nest that deep, far past the limit of 512.
          for (int i = 0; i < 100000; ++i) s += "{\"a\":";
          return s;
        }()},
       "nested deeper than 512",
       kGiB},
      {"1 GiB declared", {200, "application/json", "", kGiB, true}, "larger than 64 MiB", size_t{16} << 20},
      {"1 GiB chunked", {200, "application/json", "", kGiB, false}, "larger than 64 MiB", kMaxReplyBytes + (16 << 20)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostilePeer peer(c.reply, env.certs().serverCert, env.certs().serverKey);
    Json f = Json::object();
    f["CID"] = Globals::CID;
    f["action"] = "list_vpcs_summary";
    try {
      postControllerForm("https://" + peer.address() + "/v2/api", f);
      FAIL() << "no error";
    } catch (const ControllerReplyError& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.error));
    }
    EXPECT_LE(peer.bytesSent(), c.maxSent);
  }
  // Nothing read past the limit stays in memory: far below the 1 GiB offered.
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  // ru_maxrss is counted in KiB here, so 512 * 1024 sets a ceiling of 512 MiB on peak memory.
  EXPECT_LT(usage.ru_maxrss, 512 * 1024) << "peak resident memory in KiB";
}

TEST_F(ControllerClientTest, ASecretAcrossTheCutIsMaskedWhole) {
  const std::string password = "Ctl-P4ss-UNIQUE-7c1";
  // Not JSON; the password starts five characters before the 200th.
  HostileReply reply{500, "text/plain", std::string(194, '.') + " " + password + " was refused\n"};
  HostilePeer peer(reply, env.certs().serverCert, env.certs().serverKey);
  LogCapture logs;
  try {
    getCid(peer.address(), "admin", password);
    FAIL() << "no error";
  } catch (const ControllerLoginError& e) {
    const std::string text = std::string(e.what()) + logs.joined();
    // Both the error text and the log are checked, so no piece of the password may leak through
    // either.
    EXPECT_THAT(text, HasSubstr(" ****"));
    for (const char* part : {"Ctl-", "P4ss", "UNIQUE", "7c1"}) EXPECT_THAT(text, Not(HasSubstr(part)));
  }
}

TEST_F(ControllerClientTest, ControllerTextIsLoggedWithControlCharactersEscaped) {
  // The text holds a newline and an escape sequence that could pass for a separate log line; each
  // reply shape below must log it as one line.
  const std::string forged = "no\n2026-12-13 05:00:00,000 INFO   **Done** forged\x1b[0m";
  const Json replies[] = {
      Json{{"return", false}, {"reason", forged}},
      Json{{"results", forged}},
      Json::array({forged}),
  };
  for (const auto& reply : replies) {
    LogCapture logs;
    EXPECT_FALSE(handleControllerApiFailure(reply));
    ASSERT_EQ(logs.messages().size(), 1u) << reply.dump();
    const std::string line = logs.messages()[0];
    // No raw newline or ESC may remain, and the newline must appear as a backslash followed by n.
    EXPECT_EQ(line.find_first_of("\n\x1b"), std::string::npos) << line;
    EXPECT_THAT(line, HasSubstr("no\\n2026-12-13"));
  }
}

// CID, cid, password and controller_password are masked at any depth, whatever their case; a null
// value stays null, and other keys keep their values.
TEST(ControllerMasking, SecretsAreMaskedAtAnyDepth) {
  Json v = Json::parse(R"({"CID": "abc", "action": "x", "password": "p", "nested": [{"cid": "d",
      "controller_password": null, "name": "keep"}]})");
  Json m = maskSecrets(v);
  EXPECT_EQ(m.dump(), R"({"CID":"****","action":"x","password":"****","nested":[{"cid":"****",)"
                      R"("controller_password":null,"name":"keep"}]})");
}

// vpc_id must equal the given id exactly: a different case, a suffix, null, a missing key or a
// record that is not an object all give false.
TEST(GatewayInVpc, OnlyTheExactVpcIdMatches) {
  struct Case {
    Json record;
    bool in;
  } cases[] = {
      {Json{{"gw_name", "spoke"}, {"vpc_id", "vpc-a"}}, true},
      {Json{{"gw_name", "spoke"}, {"vpc_id", "vpc-b"}}, false},
      {Json{{"gw_name", "spoke"}, {"vpc_id", "VPC-A"}}, false},
      {Json{{"gw_name", "spoke"}, {"vpc_id", "vpc-a~~name"}}, false},
      {Json{{"gw_name", "spoke"}, {"vpc_id", nullptr}}, false},
      {Json{{"gw_name", "spoke"}}, false},
      {Json("vpc-a"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(gatewayInVpc(c.record, "vpc-a"), c.in) << c.record.dump();
  // Even an empty vpc_id compared with an empty id gives false.
  EXPECT_FALSE(gatewayInVpc(Json{{"vpc_id", ""}}, ""));
}

}  // namespace
}  // namespace trelmark
