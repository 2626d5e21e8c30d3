// The AWS test peer keeps serving when clients misbehave: stalled or
// half-sent requests, oversized or malformed bodies.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "support/moto.h"

namespace trelmark::testing {
namespace {

// A short read timeout, so that a stalled connection is dropped within the test.
const bool kShortTimeout = ::setenv("TRELMARK_MOTO_READ_TIMEOUT", "2", 1) == 0;

// A raw client connection, for requests no well-behaved client would send.
class RawConnection {
 public:
  explicit RawConnection(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ADD_FAILURE() << "connect failed";
  }
  ~RawConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  void send(const std::string& data) {
    ASSERT_EQ(::send(fd_, data.data(), data.size(), MSG_NOSIGNAL), static_cast<ssize_t>(data.size()));
  }
  void shutdownWrite() { ::shutdown(fd_, SHUT_WR); }

  struct Result {
    std::string data;
    bool closed = false;    // the peer closed the connection
    bool timedOut = false;  // nothing more came within the limit
  };
  // Reads until the peer closes, `until` appears in what came, or `seconds` pass.
  Result read(double seconds, const std::string& until = "") {
    Result r;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
        r.timedOut = true;
        return r;
      }
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        r.closed = true;
        return r;
      }
      r.data.append(buf, static_cast<size_t>(n));
      if (!until.empty() && r.data.find(until) != std::string::npos) return r;
    }
  }

 private:
  int fd_ = -1;
};

const std::string kPing = "GET /_trelmark/ping HTTP/1.1\r\nHost: peer\r\n\r\n";

std::string statusLine(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }

class MotoPeerRobustness : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kShortTimeout);
    port_ = MotoServer::instance().port();
  }
  int port_ = 0;
};

TEST_F(MotoPeerRobustness, StalledClientsHoldUpNobodyAndAreDroppedAfterTheReadTimeout) {
  RawConnection bodyMissing(port_);
  bodyMissing.send(
      "POST / HTTP/1.1\r\nHost: peer\r\nContent-Type: application/x-www-form-urlencoded\r\n"
      "Content-Length: 1000\r\n\r\nAction=DescribeVpcs");
  RawConnection halfRequestLine(port_);
  halfRequestLine.send("GET /_trelmark/pi");
  RawConnection idleKeptAlive(port_);
  idleKeptAlive.send(kPing);
  ASSERT_EQ(statusLine(idleKeptAlive.read(10, "ok").data), "HTTP/1.1 200 OK");

  // Others are served while those three hang.
  RawConnection other(port_);
  other.send(kPing);
  EXPECT_EQ(statusLine(other.read(5, "ok").data), "HTTP/1.1 200 OK");
  auto vpcs = motoClient("ec2")->call("DescribeVpcs");
  EXPECT_TRUE(vpcs.contains("Vpcs"));

  // Each stalled connection is closed without a reply once the read timeout passes.
  for (RawConnection* c : {&bodyMissing, &halfRequestLine, &idleKeptAlive}) {
    auto r = c->read(20);
    EXPECT_TRUE(r.closed) << "still open: " << r.data;
    EXPECT_EQ(r.data, "");
  }
}

TEST_F(MotoPeerRobustness, BodyCutShortByAHalfCloseIsNotActedOn) {
  auto ec2 = motoClient("ec2");
  size_t before = ec2->paginate("DescribeVpcs", Json::object(), "Vpcs").size();
  RawConnection c(port_);
  // The body is 20 bytes short: a CreateVpc made of what did come must not happen.
  std::string body = "Action=CreateVpc&Version=2016-11-15&CidrBlock=10.9.0.0%2F16";
  c.send(
      "POST / HTTP/1.1\r\nHost: peer\r\nContent-Type: application/x-www-form-urlencoded\r\n"
      "Content-Length: " +
      std::to_string(body.size() + 20) + "\r\n\r\n" + body);
  c.shutdownWrite();
  auto r = c.read(10);
  EXPECT_TRUE(r.closed);
  EXPECT_EQ(r.data, "");
  EXPECT_EQ(ec2->paginate("DescribeVpcs", Json::object(), "Vpcs").size(), before);
}

struct BadBody {
  const char* name;
  std::string request;
  std::string status;
};

// Test lists show the case by name rather than as raw bytes.
void PrintTo(const BadBody& c, std::ostream* os) { *os << c.name; }

class MotoPeerBadBodies : public MotoPeerRobustness, public ::testing::WithParamInterface<BadBody> {};

TEST_P(MotoPeerBadBodies, AreRefusedAndTheConnectionClosed) {
  RawConnection c(port_);
  c.send(GetParam().request);
  auto r = c.read(10);
  EXPECT_EQ(statusLine(r.data), GetParam().status);
  EXPECT_TRUE(r.closed);
  RawConnection next(port_);
  next.send(kPing);
  EXPECT_EQ(statusLine(next.read(5, "ok").data), "HTTP/1.1 200 OK");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MotoPeerBadBodies,
    ::testing::Values(
        BadBody{"HugeContentLength", "POST / HTTP/1.1\r\nHost: peer\r\nContent-Length: 1000000000000\r\n\r\n",
                "HTTP/1.1 413 request body too large"},
        BadBody{"HugeChunk", "POST / HTTP/1.1\r\nHost: peer\r\nTransfer-Encoding: chunked\r\n\r\nFFFFFFFFFF\r\n",
                "HTTP/1.1 413 request body too large"},
        BadBody{"BadChunkSize", "POST / HTTP/1.1\r\nHost: peer\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
                "HTTP/1.1 400 bad chunk size"},
        BadBody{"NegativeContentLength", "POST / HTTP/1.1\r\nHost: peer\r\nContent-Length: -5\r\n\r\n",
                "HTTP/1.1 400 bad Content-Length"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace trelmark::testing
