#include "aws/http.h"

#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>

#include "aws/error.h"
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
  ~CurlTransport() override {
    for (auto& [k, h] : idle_) curl_easy_cleanup(h);
  }

  HttpResponse send(const HttpRequest& req) override {
    std::string key = endpointKey(req.url);
    CURL* curl = checkout(key);
    HttpResponse resp;
    Transfer t{curl, &resp, nullptr, !req.responseFile.empty(), req.method == "HEAD"};
    if (t.toFile) {
      t.file = std::fopen(req.responseFile.c_str(), "wb");
      if (!t.file) {
        checkin(key, curl);
        throw std::runtime_error("cannot write " + req.responseFile);
      }
    }
    curl_easy_reset(curl);  // keeps the live connections
    curl_easy_setopt(curl, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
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

    CURLcode rc = curl_easy_perform(curl);
    curl_slist_free_all(list);
    if (t.file) {
      if (std::fclose(t.file) != 0 && rc == CURLE_OK) rc = CURLE_WRITE_ERROR;
    }
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    checkin(key, curl);
    if (t.tooLarge)
      throw AwsError("ResponseParserError",
                     "Unable to read response from " + endpointKey(req.url) + ": " + replyTooLargeText());
    if (rc == CURLE_WRITE_ERROR) throw std::runtime_error("cannot write " + req.responseFile);
    if (rc != CURLE_OK)
      throw HttpConnectionError(std::string("Could not connect to the endpoint URL: \"") + endpointKey(req.url) +
                                    "\": " + curl_easy_strerror(rc),
                                rc == CURLE_OPERATION_TIMEDOUT);
    resp.status = static_cast<int>(status);
    return resp;
  }

 private:
  CURL* checkout(const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = idle_.find(key);
    if (it != idle_.end()) {
      CURL* h = it->second;
      idle_.erase(it);
      return h;
    }
    CURL* h = curl_easy_init();
    if (!h) throw std::runtime_error("curl_easy_init failed");
    return h;
  }
  void checkin(const std::string& key, CURL* h) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (idle_.count(key))
      curl_easy_cleanup(h);  // another caller's handle is kept already
    else
      idle_.emplace(key, h);
  }

  std::mutex mutex_;
  std::multimap<std::string, CURL*> idle_;
};

std::mutex g_transportMutex;
std::shared_ptr<HttpTransport> g_override;

void realSleep(double seconds) {
  if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}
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
