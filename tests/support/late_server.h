/*
 * Binds a TCP socket to a free loopback port and listens with a backlog of 4. With a delay given,
 * one background thread accepts a single connection, reads once, sleeps, then sends a fixed 200
 * reply with body "ok" and closes it. Without a delay nothing is ever accepted, so a client
 * connects through the backlog and then waits for a reply that never comes.
 */
#pragma once
// A loopback test server for transfers that wait: it takes a connection and
// answers "ok" after a delay, or never (the connection waits in the backlog).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

namespace trelmark::testing {

class LateServer {
 public:
  explicit LateServer(std::optional<int> replyAfterMs) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The port in addr is left 0, so bind picks a free one; getsockname writes the chosen port
    // back into addr.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("no loopback port");
    port_ = ntohs(addr.sin_port);
    if (replyAfterMs) thread_ = std::thread([this, ms = *replyAfterMs] {
        const int conn = ::accept(fd_, nullptr, nullptr);
        if (conn < 0) return;
        char buf[4096];
        (void)::recv(conn, buf, sizeof buf, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
        (void)::send(conn, reply.data(), reply.size(), MSG_NOSIGNAL);
        ::close(conn);
      });
  }
  // The shutdown comes first so that an accept still waiting in the thread returns with an error
  // instead of blocking the join.
  ~LateServer() {
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace trelmark::testing
