// The curl transport against local HTTP and HTTPS servers: connection reuse
// and certificate checks.
#define CPPHTTPLIB_OPENSSL_SUPPORT
#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <set>
#include <thread>

#include "aws/client.h"
#include "fake_transport.h"
#include "package/interrupt.h"
#include "support/late_server.h"
#include "support/test_support.h"

namespace trelmark {
namespace {

using testing::ScopedEnv;

const aws::AwsCredentials kKeys{"AKIDTEST", "SECRET", ""};
const char* kVpcs = "<DescribeVpcsResponse><requestId>r</requestId><vpcSet/></DescribeVpcsResponse>";

// Serves DescribeVpcs on a loopback port; remembers the client ports it saw.
template <class Server>
class LocalServer {
 public:
  template <class... Args>
  explicit LocalServer(Args&&... args) : server_(std::forward<Args>(args)...) {
    server_.Post("/", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        clientPorts_.insert(req.remote_port);
      }
      res.set_content(kVpcs, "text/xml");
    });
    server_.set_keep_alive_max_count(100);
    server_.set_keep_alive_timeout(1);              // lets stop() finish soon after the last call
    port_ = server_.bind_to_any_port("127.0.0.1");  // bound: connections queue until the loop runs
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~LocalServer() {
    server_.stop();
    thread_.join();
  }
  int port() const { return port_; }
  size_t connections() {
    std::lock_guard<std::mutex> lock(mutex_);
    return clientPorts_.size();
  }

 private:
  Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::set<int> clientPorts_;
};

TEST(CurlTransport, ReusesOneConnectionPerEndpoint) {
  LocalServer<httplib::Server> server;
  ScopedEnv endpoint("AWS_ENDPOINT_URL", "http://127.0.0.1:" + std::to_string(server.port()));
  aws::AwsClient a("ec2", "us-east-1", kKeys);
  aws::AwsClient b("ec2", "eu-west-1", kKeys);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(a.call("DescribeVpcs")["Vpcs"], Json::array());
    EXPECT_EQ(b.call("DescribeVpcs")["Vpcs"], Json::array());
  }
  EXPECT_EQ(server.connections(), 1u);
}

TEST(CurlTransport, VerifiesCertificatesAgainstTheConfiguredBundle) {
  testing::TempDir dir;
  std::string cmd =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
      "-addext subjectAltName=IP:127.0.0.1 -keyout " +
      dir.file("key.pem") + " -out " + dir.file("cert.pem") + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << "openssl is needed to make the test certificate";
  LocalServer<httplib::SSLServer> server(dir.file("cert.pem").c_str(), dir.file("key.pem").c_str());
  ScopedEnv endpoint("AWS_ENDPOINT_URL", "https://127.0.0.1:" + std::to_string(server.port()));
  ScopedEnv attempts("AWS_MAX_ATTEMPTS", "1");
  {
    ScopedEnv bundle("AWS_CA_BUNDLE", std::nullopt);
    try {
      aws::AwsClient("ec2", "us-east-1", kKeys).call("DescribeVpcs");
      FAIL() << "an unknown certificate was accepted";
    } catch (const aws::AwsError& e) {
      EXPECT_EQ(e.code(), "EndpointConnectionError");
    }
  }
  ScopedEnv bundle("AWS_CA_BUNDLE", dir.file("cert.pem"));
  EXPECT_EQ(aws::AwsClient("ec2", "us-east-1", kKeys).call("DescribeVpcs")["Vpcs"], Json::array());
}

// A signal while a transfer waits for its reply ends it within a fraction of
// a second (the reply would take a minute: the stall limit); on the
// scaffold's way out the transfer waits for its reply.
TEST(CurlTransport, ASignalEndsATransferThatWaitsForItsReplyButNotOnTheWayOut) {
  interrupt::resetForTests();
  for (const bool wayOut : {false, true}) {
    SCOPED_TRACE(wayOut ? "on the way out" : "in a step");
    const testing::LateServer server(wayOut ? std::optional<int>(1500) : std::nullopt);
    aws::HttpRequest req;
    req.url = server.url();
    std::optional<interrupt::WayOut> going;
    if (wayOut) going.emplace();
    std::thread signaller([] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      interrupt::receiveForTests(SIGINT);  // no EINTR: the poll wakes by itself
    });
    const auto start = std::chrono::steady_clock::now();
    std::optional<aws::HttpResponse> reply;
    std::optional<int> stoppedBy;
    try {
      reply = aws::transport().send(req);
    } catch (const Interrupted& e) {
      stoppedBy = e.signal;
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    signaller.join();
    going.reset();
    interrupt::resetForTests();
    if (wayOut) {
      ASSERT_TRUE(reply.has_value());
      EXPECT_EQ(reply->body, "ok");
      EXPECT_GE(took, 1.5);
    } else {
      EXPECT_EQ(stoppedBy, SIGINT);
      EXPECT_LT(took, 2.0);
    }
  }
}

// On the way out after a signal a reply that never comes is given up after
// a few seconds (interrupt::kWayOutRequestSeconds), a time-out like any
// other; without the signal the same wait would last the stall limit.
TEST(CurlTransport, OnTheWayOutAfterASignalAReplyThatNeverComesIsGivenUpWithinSeconds) {
  interrupt::resetForTests();
  const testing::LateServer silent(std::nullopt);
  aws::HttpRequest req;
  req.url = silent.url();
  const interrupt::WayOut going;
  interrupt::receiveForTests(SIGTERM);
  const auto start = std::chrono::steady_clock::now();
  try {
    aws::transport().send(req);
    ADD_FAILURE() << "a reply came";
  } catch (const aws::HttpConnectionError& e) {
    EXPECT_TRUE(e.timeout()) << e.what();
  }
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  interrupt::resetForTests();
  EXPECT_GE(took, interrupt::kWayOutRequestSeconds - 0.5);
  EXPECT_LT(took, interrupt::kWayOutRequestSeconds + 5);
}

}  // namespace
}  // namespace trelmark
