#pragma once
// The HTTP side of the AWS layer: one request, one reply. The curl transport
// keeps one handle per endpoint so that connections are reused; tests swap in
// a transport of their own.
#include <memory>
#include <stdexcept>
#include <string>

#include "aws/headers.h"

namespace trelmark::aws {

struct HttpRequest {
  std::string method = "GET";
  std::string url;  // already encoded
  Headers headers;
  std::string body;
  // When set, a 2xx reply body is written to this file (truncated first)
  // instead of into HttpResponse::body.
  std::string responseFile;
  long connectTimeoutMs = 60000;
  long timeoutMs = 0;  // 0: no overall limit, only the stall limit below
  long stallTimeoutSec = 60;
  // On a new connection: libcurl sends a request again by itself when a
  // reused connection closes before any reply, and a change without a client
  // token must not be made twice unseen.
  bool freshConnection = false;
};

struct HttpResponse {
  int status = 0;
  Headers headers;  // names in lower case, in arrival order
  std::string body;
  std::string header(const std::string& lowerName) const;
};

// The request never got a complete reply (refused, reset, timed out, or
// its host name could not be resolved).
class HttpConnectionError : public std::runtime_error {
 public:
  explicit HttpConnectionError(const std::string& what, bool timeout = false, bool hostUnresolved = false)
      : std::runtime_error(what), timeout_(timeout), hostUnresolved_(hostUnresolved) {}
  bool timeout() const { return timeout_; }
  bool hostUnresolved() const { return hostUnresolved_; }

 private:
  bool timeout_;
  bool hostUnresolved_;
};

class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  virtual HttpResponse send(const HttpRequest& request) = 0;
};

// The process-wide transport (curl unless a test replaced it).
HttpTransport& transport();
// Replaces the process-wide transport; nullptr restores curl. For tests.
void setTransportForTests(std::shared_ptr<HttpTransport> t);

// Sleeps between retries and waiter polls; tests replace it to keep time.
using SleepFunction = void (*)(double seconds);
void sleepSeconds(double seconds);
void setSleepForTests(SleepFunction f);  // nullptr restores the real sleep

}  // namespace trelmark::aws
