#include "aws/http.h"

#include <curl/curl.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "aws/error.h"
#include "package/interrupt.h"
#include "package/reply_limits.h"
#include "package/text.h"

namespace trelmark::aws {

std::string HttpResponse::header(const std::string& lowerName) const {
  for (const auto& [k, v] : headers)
    if (k == lowerName) return v;
  return "";
}

namespace {

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// scheme://host[:port] of a URL: the key under which a handle is kept.
std::string endpointKey(const std::string& url) {
  size_t p = url.find("://");
  size_t start = p == std::string::npos ? 0 : p + 3;
  size_t end = url.find_first_of("/?", start);
  return url.substr(0, end == std::string::npos ? url.size() : end);
}

struct Transfer {
  CURL* curl = nullptr;
  HttpResponse* response = nullptr;
  FILE* file = nullptr;
  bool toFile = false;
  bool head = false;  // a HEAD reply's length is the object's, with no body
  bool tooLarge = false;
};

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line.substr(0, 5) == "HTTP/") {
    t->response->headers.clear();  // a new status line (after 100 Continue or a redirect)
  } else {
    size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      auto& [name, value] = t->response->headers.emplace_back(std::string(trimView(line.substr(0, colon))),
                                                              std::string(trimView(line.substr(colon + 1))));
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // The body arrives in pieces; one allocation instead of a doubling series.
      if (name == "content-length" && !t->toFile) {
        char* end = nullptr;
        unsigned long long length = std::strtoull(value.c_str(), &end, 10);
        if (end && *end == '\0' && length <= (1u << 20)) t->response->body.reserve(static_cast<size_t>(length));
        // A declared length over the limit: refused before any of the body is read.
        if (end && *end == '\0' && length > kMaxReplyBytes && !t->head) {
          t->tooLarge = true;
          return 0;
        }
      }
    }
  }
  return size * n;
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  long status = 0;
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
  if (t->toFile && status >= 200 && status < 300) {
    return std::fwrite(data, 1, size * n, t->file);
  }
  if (t->response->body.size() + size * n > kMaxReplyBytes) {
    t->tooLarge = true;
    return 0;  // curl stops the transfer
  }
  t->response->body.append(data, size * n);
  return size * n;
}

class CurlTransport : public HttpTransport {
 public:
  CurlTransport() { curl_global_init(CURL_GLOBAL_DEFAULT); }
  ~CurlTransport() override = default;

  HttpResponse send(const HttpRequest& req) override {
    std::string key = endpointKey(req.url);
    Connection* conn = checkout(key);
    CURL* curl = conn->easy;
    HttpResponse resp;
    Transfer t{curl, &resp, nullptr, !req.responseFile.empty(), req.method == "HEAD"};
    if (t.toFile) {
      t.file = std::fopen(req.responseFile.c_str(), "wb");
      if (!t.file) {
        checkin(key, conn);
        throw std::runtime_error("cannot write " + req.responseFile);
      }
    }
    curl_easy_reset(curl);  // keeps the live connections
    curl_easy_setopt(curl, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    if (req.freshConnection) curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
    // A listing page arrives in one read (curl's 16 KiB took two and a poll).
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 65536L);
    curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);  // object keys may hold "." or ".." segments
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, req.connectTimeoutMs);
    if (req.timeoutMs > 0) curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, req.timeoutMs);
    if (req.stallTimeoutSec > 0) {
      curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
      curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, req.stallTimeoutSec);
    }
    if (const char* ca = std::getenv("AWS_CA_BUNDLE"); ca && *ca) curl_easy_setopt(curl, CURLOPT_CAINFO, ca);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
    if (req.method == "GET") {
      curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    } else if (req.method == "HEAD") {
      curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    } else {
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, req.body.data());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      if (req.method != "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }
    curl_slist* list = nullptr;
    bool hasContentType = false;
    for (const auto& [k, v] : req.headers) {
      if (lower(k) == "content-type") hasContentType = true;
      // "Name:" alone tells curl to drop the header; "Name;" sends it empty,
      // as it was signed.
      list = curl_slist_append(list, (v.empty() ? k + ";" : k + ": " + v).c_str());
    }
    if (!hasContentType) list = curl_slist_append(list, "Content-Type:");  // curl would add a form type
    list = curl_slist_append(list, "Expect:");
    list = curl_slist_append(list, "Accept:");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);

    CURLcode rc = perform(*conn);
    curl_slist_free_all(list);
    if (t.file) {
      if (std::fclose(t.file) != 0 && rc == CURLE_OK) rc = CURLE_WRITE_ERROR;
    }
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    checkin(key, conn);
    if (rc == CURLE_ABORTED_BY_CALLBACK) interrupt::checkRequest();
    if (t.tooLarge)
      throw AwsError("ResponseParserError",
                     "Unable to read response from " + endpointKey(req.url) + ": " + replyTooLargeText());
    if (rc == CURLE_WRITE_ERROR) throw std::runtime_error("cannot write " + req.responseFile);
    if (rc != CURLE_OK)
      throw HttpConnectionError(std::string("Could not connect to the endpoint URL: \"") + endpointKey(req.url) +
                                    "\": " + curl_easy_strerror(rc),
                                rc == CURLE_OPERATION_TIMEDOUT, rc == CURLE_COULDNT_RESOLVE_HOST);
    resp.status = static_cast<int>(status);
    return resp;
  }

 private:
  // An easy handle with a multi handle of its own: the multi keeps the
  // connection between requests, and driving it through its socket
  // interface hands curl the readiness this loop already knows, so curl
  // does not poll the socket again before each read.
  struct Connection {
    CURL* easy = nullptr;
    CURLM* multi = nullptr;
    std::vector<pollfd> sockets;  // what curl asked to wait for
    long timerMs = -1;            // curl's next time-out; -1: none
    std::chrono::steady_clock::time_point timerSet;
    ~Connection() {
      if (multi) curl_multi_cleanup(multi);
      if (easy) curl_easy_cleanup(easy);
    }
  };

  static int onSocket(CURL*, curl_socket_t fd, int what, void* user, void*) {
    auto* c = static_cast<Connection*>(user);
    auto it = std::find_if(c->sockets.begin(), c->sockets.end(), [fd](const pollfd& p) { return p.fd == fd; });
    if (what == CURL_POLL_REMOVE) {
      if (it != c->sockets.end()) c->sockets.erase(it);
      return 0;
    }
    short events = static_cast<short>(((what & CURL_POLL_IN) ? POLLIN : 0) | ((what & CURL_POLL_OUT) ? POLLOUT : 0));
    if (it == c->sockets.end())
      c->sockets.push_back(pollfd{fd, events, 0});
    else
      it->events = events;
    return 0;
  }

  static int onTimer(CURLM*, long timeoutMs, void* user) {
    auto* c = static_cast<Connection*>(user);
    c->timerMs = timeoutMs;
    c->timerSet = std::chrono::steady_clock::now();
    return 0;
  }

  // Runs the transfer set up on c.easy to its end; curl's own time-outs
  // (connect, overall, stall) fire through its timer. A signal ends it
  // within kSignalCheckMs (CURLE_ABORTED_BY_CALLBACK), unless the scaffold
  // is on its way out, where it times out after kWayOutRequestSeconds: a
  // reply that never comes must not hold the run.
  static constexpr int kSignalCheckMs = 200;
  static CURLcode perform(Connection& c) {
    // On the way out after a signal the reply is waited for a few seconds at
    // most, counted from the signal or from the request's start.
    std::optional<std::chrono::steady_clock::time_point> wayOutEnd;
    const auto overdue = [&wayOutEnd] {
      if (!interrupt::onWayOut()) return false;
      const auto now = std::chrono::steady_clock::now();
      if (!wayOutEnd)
        wayOutEnd = now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(interrupt::kWayOutRequestSeconds));
      return now >= *wayOutEnd;
    };
    c.sockets.clear();
    c.timerMs = -1;
    CURLMcode mc = curl_multi_add_handle(c.multi, c.easy);
    if (mc != CURLM_OK) return CURLE_FAILED_INIT;
    int running = 0;
    mc = curl_multi_socket_action(c.multi, CURL_SOCKET_TIMEOUT, 0, &running);
    bool stopped = false, timedOut = false;
    while (mc == CURLM_OK && running > 0) {
      if (interrupt::stopsRequests()) {
        stopped = true;
        break;
      }
      if (overdue()) {
        stopped = timedOut = true;
        break;
      }
      int waitMs = 1000;  // curl always keeps a timer while it works; this only bounds a wait without one
      if (c.timerMs >= 0) {
        auto elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - c.timerSet)
                .count();
        waitMs = static_cast<int>(std::max<long long>(0, c.timerMs - elapsed));
      }
      std::vector<pollfd> fds = c.sockets;
      // In slices: the signal interrupts a poll only on the thread it is
      // delivered to.
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
      int n = 0;
      while (waitMs > 0) {
        n = ::poll(fds.data(), fds.size(), std::min(waitMs, kSignalCheckMs));
        if (n != 0 || interrupt::stopsRequests() || overdue()) break;
        waitMs = static_cast<int>(std::max<long long>(
            0, std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count()));
      }
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        c.timerMs = -1;  // curl sets it again as it needs
        mc = curl_multi_socket_action(c.multi, CURL_SOCKET_TIMEOUT, 0, &running);
        continue;
      }
      for (const pollfd& p : fds) {
        if (!p.revents) continue;
        int bits = ((p.revents & POLLIN) ? CURL_CSELECT_IN : 0) | ((p.revents & POLLOUT) ? CURL_CSELECT_OUT : 0) |
                   ((p.revents & (POLLERR | POLLHUP | POLLNVAL)) ? CURL_CSELECT_ERR : 0);
        mc = curl_multi_socket_action(c.multi, p.fd, bits, &running);
        if (mc != CURLM_OK) break;
      }
    }
    CURLcode rc = mc == CURLM_OK ? CURLE_OK : CURLE_FAILED_INIT;
    if (stopped) {
      // Removed mid-transfer, the handle's connection is closed, not kept.
      curl_multi_remove_handle(c.multi, c.easy);
      return timedOut ? CURLE_OPERATION_TIMEDOUT : CURLE_ABORTED_BY_CALLBACK;
    }
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(c.multi, &left))
      if (m->msg == CURLMSG_DONE && m->easy_handle == c.easy) rc = m->data.result;
    curl_multi_remove_handle(c.multi, c.easy);
    return rc;
  }

  Connection* checkout(const std::string& key) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = idle_.find(key);
      if (it != idle_.end()) {
        Connection* c = it->second.release();
        idle_.erase(it);
        return c;
      }
    }
    auto c = std::make_unique<Connection>();
    c->easy = curl_easy_init();
    c->multi = curl_multi_init();
    if (!c->easy || !c->multi) throw std::runtime_error("curl_easy_init failed");
    curl_multi_setopt(c->multi, CURLMOPT_SOCKETFUNCTION, onSocket);
    curl_multi_setopt(c->multi, CURLMOPT_SOCKETDATA, c.get());
    curl_multi_setopt(c->multi, CURLMOPT_TIMERFUNCTION, onTimer);
    curl_multi_setopt(c->multi, CURLMOPT_TIMERDATA, c.get());
    return c.release();
  }
  void checkin(const std::string& key, Connection* c) {
    std::unique_ptr<Connection> owned(c);
    std::lock_guard<std::mutex> lock(mutex_);
    if (!idle_.count(key)) idle_.emplace(key, std::move(owned));  // else another caller's is kept already
  }

  std::mutex mutex_;
  std::multimap<std::string, std::unique_ptr<Connection>> idle_;
};

std::mutex g_transportMutex;
std::shared_ptr<HttpTransport> g_override;

// Cut short by Ctrl-C: the caller then stops at its next change or poll.
void realSleep(double seconds) { interrupt::sleep(seconds); }
SleepFunction g_sleep = realSleep;

}  // namespace

HttpTransport& transport() {
  std::lock_guard<std::mutex> lock(g_transportMutex);
  if (g_override) return *g_override;
  static CurlTransport* curlTransport = new CurlTransport();  // lives for the process
  return *curlTransport;
}

void setTransportForTests(std::shared_ptr<HttpTransport> t) {
  std::lock_guard<std::mutex> lock(g_transportMutex);
  g_override = std::move(t);
}

void sleepSeconds(double seconds) { g_sleep(seconds); }
void setSleepForTests(SleepFunction f) { g_sleep = f ? f : realSleep; }

}  // namespace trelmark::aws
