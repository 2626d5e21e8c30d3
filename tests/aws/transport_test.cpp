// The curl transport against local HTTP and HTTPS servers: connection reuse
// and certificate checks.
#define CPPHTTPLIB_OPENSSL_SUPPORT
#include <gtest/gtest.h>
#include <httplib.h>

#include <set>
#include <thread>

#include "aws/client.h"
#include "fake_transport.h"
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

}  // namespace
}  // namespace trelmark
