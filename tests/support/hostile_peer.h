#pragma once
// A hostile stand-in for a peer (AWS or the controller) on 127.0.0.1: every
// request gets one canned reply, or a flood of filler bytes with or without a
// declared length. It counts what it managed to send, so a test can show that
// the client stopped reading.
#define CPPHTTPLIB_OPENSSL_SUPPORT
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>

namespace trelmark::testing {

struct HostileReply {
  int status = 200;
  std::string contentType = "application/json";
  std::string body;
  // When non-zero, the body is this many filler bytes, sent in pieces.
  size_t floodBytes = 0;
  bool declareLength = true;  // flood: a Content-Length, else chunked
};

class HostilePeer {
 public:
  // Plain HTTP.
  explicit HostilePeer(HostileReply reply) : server_(std::make_unique<httplib::Server>()) { start(std::move(reply)); }
  // HTTPS with the given certificate and key files.
  HostilePeer(HostileReply reply, const std::string& certFile, const std::string& keyFile)
      : server_(std::make_unique<httplib::SSLServer>(certFile.c_str(), keyFile.c_str())) {
    start(std::move(reply));
  }
  ~HostilePeer() {
    server_->stop();
    thread_.join();
  }
  HostilePeer(const HostilePeer&) = delete;
  HostilePeer& operator=(const HostilePeer&) = delete;

  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  size_t requests() const { return requests_; }
  size_t bytesSent() const { return sent_; }

 private:
  void start(HostileReply reply) {
    reply_ = std::move(reply);
    auto answer = [this](const httplib::Request&, httplib::Response& res) {
      ++requests_;
      res.status = reply_.status;
      if (reply_.floodBytes == 0) {
        sent_ += reply_.body.size();
        res.set_content(reply_.body, reply_.contentType.c_str());
        return;
      }
      auto piece = std::make_shared<std::string>(size_t{1} << 20, 'x');
      auto left = std::make_shared<size_t>(reply_.floodBytes);
      auto write = [this, piece, left](httplib::DataSink& sink) {
        size_t n = std::min(*left, piece->size());
        if (n == 0 || !sink.write(piece->data(), n)) return false;
        *left -= n;
        sent_ += n;
        if (*left == 0 && sink.done) sink.done();
        return true;
      };
      if (reply_.declareLength)
        res.set_content_provider(reply_.floodBytes, reply_.contentType.c_str(),
                                 [write](size_t, size_t, httplib::DataSink& sink) { return write(sink); });
      else
        res.set_chunked_content_provider(reply_.contentType.c_str(),
                                         [write](size_t, httplib::DataSink& sink) { return write(sink); });
    };
    server_->Get(".*", answer);
    server_->Post(".*", answer);
    server_->Put(".*", answer);
    server_->set_keep_alive_max_count(1);  // one reply per connection: stop() never waits on an idle one
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
  }

  std::unique_ptr<httplib::Server> server_;
  HostileReply reply_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<size_t> requests_{0};
  std::atomic<size_t> sent_{0};
};

}  // namespace trelmark::testing
