/*
 * Stands in for the HTTP connection: send records each request, then replays the next queued
 * FakeReply, falls back to the always reply once the queue is empty, and throws when neither
 * exists. A reply marked dropConnection throws the layer's connection error after the request has
 * been recorded. FakeAws installs a fresh transport and a sleep that only records for one test,
 * and its destructor removes both, so each test needs its own FakeAws.
 */
#pragma once
// A scripted HTTP transport and helpers for the AWS layer's unit tests.
#include <strings.h>

#include <cstdlib>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "aws/encoding.h"
#include "aws/http.h"
#include "support/test_support.h"

namespace trelmark::testing {

struct FakeReply {
  int status = 200;
  std::string body;
  aws::Headers headers;
  bool dropConnection = false;
};

class FakeTransport : public aws::HttpTransport {
 public:
  std::vector<aws::HttpRequest> requests;
  std::deque<FakeReply> replies;
  std::optional<FakeReply> always;  // used once the queue is empty

  aws::HttpResponse send(const aws::HttpRequest& request) override {
    requests.push_back(request);
    FakeReply r;
    if (!replies.empty()) {
      r = replies.front();
      replies.pop_front();
    } else if (always) {
      r = *always;
    } else {
      throw std::runtime_error("FakeTransport: no reply scripted for " + request.url);
    }
    if (r.dropConnection) throw aws::HttpConnectionError("connection reset by peer");
    aws::HttpResponse resp;
    resp.status = r.status;
    resp.headers = r.headers;
    // A 2xx reply to a request that names a responseFile is written to that file and leaves the
    // response body empty; any other status keeps the body in memory so the caller can parse the
    // error.
    if (!request.responseFile.empty() && r.status >= 200 && r.status < 300) {
      FILE* f = std::fopen(request.responseFile.c_str(), "wb");
      std::fwrite(r.body.data(), 1, r.body.size(), f);
      std::fclose(f);
    } else {
      resp.body = r.body;
    }
    return resp;
  }

  // The form fields of a query-protocol request body, in order.
  static std::vector<std::pair<std::string, std::string>> form(const aws::HttpRequest& r) {
    std::vector<std::pair<std::string, std::string>> out;
    size_t start = 0;
    while (start < r.body.size()) {
      size_t amp = r.body.find('&', start);
      std::string part = r.body.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
      size_t eq = part.find('=');
      out.emplace_back(aws::uriDecode(part.substr(0, eq)), aws::uriDecode(part.substr(eq + 1)));
      if (amp == std::string::npos) break;
      start = amp + 1;
    }
    return out;
  }
  // Names match case-insensitively and the first match wins; an absent header returns an empty
  // string, which looks the same as an empty value.
  static std::string header(const aws::HttpRequest& r, const std::string& name) {
    for (const auto& [k, v] : r.headers)
      if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
    return "";
  }
};

// Installs a FakeTransport and a sleep that only records, for one test.
class FakeAws {
 public:
  FakeAws() : transport(std::make_shared<FakeTransport>()) {
    aws::setTransportForTests(transport);
    // sleeps() is one static list shared by every FakeAws, so clearing it here keeps an earlier
    // test's recorded sleeps out of this one.
    sleeps().clear();
    aws::setSleepForTests([](double s) { sleeps().push_back(s); });
  }
  ~FakeAws() {
    aws::setTransportForTests(nullptr);
    aws::setSleepForTests(nullptr);
  }
  static std::vector<double>& sleeps() {
    static std::vector<double> s;
    return s;
  }
  std::shared_ptr<FakeTransport> transport;
};

}  // namespace trelmark::testing
