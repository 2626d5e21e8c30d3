/*
 * Starts the Python moto peer once per test process, either by asking a fork server over a Unix
 * socket or by forking and exec'ing Python itself. It learns the port from the peer's first stdout
 * line, polls a ping route until it answers, then rewrites this process's AWS environment to point
 * at it. Every other member is a thin JSON call through libcurl to the peer's /_trelmark/ control
 * routes, throwing on any status but 200. The singleton lives in g_server, and an atexit handler
 * stops the peer, but only in the process that started it.
 */
#include "support/moto.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/test_support.h"

// Walked twice: to copy the whole environment to a forked peer, and to find AWS_ENDPOINT_URL_*
// names to unset.
extern char** environ;

namespace trelmark::testing {

namespace {

// Set only after start() returns, so a start that throws leaves it null and a later instance()
// call tries again.
MotoServer* g_server = nullptr;

// libcurl write callback; returning less than size * count would make curl abort the transfer.
size_t collect(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

struct HttpReply {
  long status = 0;
  std::string body;
  std::string error;
};

// One blocking request. On a curl failure, status stays 0 and error holds curl's message. The JSON
// Content-Type is always sent, but a body only for methods other than GET.
HttpReply httpRequest(const std::string& method, const std::string& url, const std::string& body, long timeoutSeconds) {
  HttpReply reply;
  CURL* curl = curl_easy_init();
  if (!curl) throw std::runtime_error("curl_easy_init failed");
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  if (method != "GET") {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  // Keeps loopback calls away from any proxy that the environment configures for curl.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 5L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, timeoutSeconds);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  CURLcode rc = curl_easy_perform(curl);
  // The status is read only when the transfer completed, so a 0 status always comes with an error
  // text.
  if (rc == CURLE_OK)
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  else
    reply.error = curl_easy_strerror(rc);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return reply;
}

// Reads the peer's "listening on HOST:PORT" line; 0 when it does not come.
int readPort(int fd, pid_t pid) {
  // Bytes are gathered until the first newline. Anything after it in the same read is dropped, and
  // a first line that does not start with "listening on " counts as failure.
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, 200);
    if (ready > 0) {
      char buf[256];
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return 0;
      line.append(buf, static_cast<size_t>(n));
      auto nl = line.find('\n');
      if (nl != std::string::npos) {
        auto colon = line.rfind(':', nl);
        if (line.rfind("listening on ", 0) != 0 || colon == std::string::npos) return 0;
        return std::atoi(line.substr(colon + 1, nl - colon - 1).c_str());
      }
    }
    int status = 0;
    // Only a child of ours can be reaped; with pid -1 (a fork-server peer) the loop relies on EOF
    // or the 60 s deadline instead.
    if (pid > 0 && ::waitpid(pid, &status, WNOHANG) == pid) return 0;
  }
  return 0;
}

// Reads one line ending in '\n' from `fd` within `seconds`; empty when none comes.
std::string readLine(int fd, int seconds) {
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    char c;
    // One byte per read, so nothing past the newline is taken from the socket, which stays open as
    // the connection that holds the peer.
    if (::read(fd, &c, 1) != 1) return "";
    if (c == '\n') return line;
    line.push_back(c);
  }
  return "";
}

// A peer forked by the fork server (tests/emulators/fork_server.py) that a
// test run starts once: the peer's start-up is paid once per run instead of
// once per test process. The peer gets this process's arguments, environment
// and folder, and `out` and stderr as its stdout and stderr. Returns the
// connection that holds the peer (it ends when the connection closes), or
// -1 when there is no fork server: the caller starts the peer itself.
int forkedPeer(int out, const std::vector<std::string>& args) {
  // The fork server's socket path is fixed at build time; it must fit in sun_path with its NUL,
  // else -1 sends the caller down its own fork path.
  const std::string path = TM_MOTO_FORK_SERVER;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return -1;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  // Environment entries without '=' are skipped; a repeated name keeps its last value.
  Json env = Json::object();
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    auto eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  char cwd[4096];
  // If getcwd fails, the peer is asked to run in "/".
  Json request{{"argv", args}, {"env", env}, {"cwd", ::getcwd(cwd, sizeof cwd) ? cwd : "/"}};
  // The peer records its CPU under this test's name (scripts/test_timings.sh).
  if (const std::string name = timingName(); !name.empty()) request["timings"] = name;
  // The replace error handler keeps invalid UTF-8 in the environment from throwing. The trailing
  // newline ends the request line the server reads.
  std::string text = request.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
  // The pipe's write end and our stderr travel as SCM_RIGHTS ancillary data, so the server
  // receives its own duplicates to use as the peer's stdout and stderr.
  int fds[2] = {out, STDERR_FILENO};
  char control[CMSG_SPACE(sizeof fds)] = {};
  iovec iov{text.data(), text.size()};
  msghdr message{};
  message.msg_iov = &iov;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof fds);
  std::memcpy(CMSG_DATA(header), fds, sizeof fds);
  ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL);
  // sendmsg may send only part of the text. The rest goes out with plain send, and the descriptors
  // travel only with the first part. A failed send leaves sent <= 0, which is handled below.
  while (sent > 0 && static_cast<size_t>(sent) < text.size()) {
    ssize_t more = ::send(fd, text.data() + sent, text.size() - static_cast<size_t>(sent), MSG_NOSIGNAL);
    sent = more > 0 ? sent + more : more;
  }
  // A server that answers no pid forked none (its files changed, or it ends).
  if (sent <= 0 || readLine(fd, 60).rfind("pid ", 0) != 0) {
    ::close(fd);
    return -1;
  }
  // The caller must keep this descriptor open for as long as the peer should live.
  return fd;
}

}  // namespace

MotoServer::MotoServer() = default;

MotoServer& MotoServer::instance() {
  if (!g_server) {
    auto* server = new MotoServer();
    auto begin = std::chrono::steady_clock::now();
    server->start();
    // The timing label tells the fork-server start from a full start, measured around start().
    recordTiming(server->held_ >= 0 ? "moto-start-forked" : "moto-start",
                 std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
    g_server = server;
    // Registered once, only after g_server is set, so the handler always finds the server it
    // stops.
    std::atexit(&MotoServer::stopAtExit);
  }
  return *g_server;
}

void MotoServer::start() {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const std::string python = TM_PYTHON;
  const std::string script = std::string(TM_SOURCE_DIR) + "/tests/emulators/moto_server.py";
  int fds[2];
  // O_CLOEXEC keeps both pipe ends out of other programs this process execs. dup2 into stdout
  // below gives the child a copy without that flag, so the peer keeps it.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  pid_t parent = ::getpid();
  // A child forked later by the test process inherits the atexit handler; comparing pids makes the
  // handler do nothing there.
  owner_ = parent;
  out_ = fds[0];
  // fds[0] stays open (close-on-exec): a later line from the peer must not hit a closed pipe.
  held_ = forkedPeer(fds[1], {"--host", "127.0.0.1", "--port", "0", "--exit-with-parent"});
  // The fork server now holds its own copy of the write end, so ours is closed. The port is read
  // with pid -1 because that peer is no child of this process.
  if (held_ >= 0) {
    ::close(fds[1]);
    port_ = readPort(fds[0], -1);
    if (port_ <= 0) throw std::runtime_error("the moto test peer forked by " TM_MOTO_FORK_SERVER " did not start");
    ready();
    return;
  }
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // The peer goes when the test process goes, even on a crash.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // PR_SET_PDEATHSIG only covers a parent that dies after the call; if it already died, the
    // parent pid differs and the child quits instead of running orphaned.
    if (::getppid() != parent) ::_exit(1);
    ::dup2(fds[1], STDOUT_FILENO);
    const char* argv[] = {python.c_str(),       script.c_str(), "--host", "127.0.0.1", "--port", "0",
                          "--exit-with-parent", nullptr};
    ::execv(python.c_str(), const_cast<char* const*>(argv));
    ::_exit(127);
  }
  ::close(fds[1]);
  // The write end was closed above, so the read end sees EOF if the child dies before printing its
  // line.
  pid_ = pid;
  // Port 0 lets the peer bind a free port itself: no race with other test processes.
  port_ = readPort(fds[0], pid);
  // A peer that printed no usable port is killed and reaped before throwing, so no stray child
  // remains.
  if (port_ <= 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    throw std::runtime_error("the moto test peer did not start (" + python + " " + script + ")");
  }
  ready();
}

// Runs on both start paths, after the port is known.
void MotoServer::ready() {
  endpoint_ = "http://127.0.0.1:" + std::to_string(port_);

  // Up to 102 pings (attempts 0 to 101) with 50 ms pauses, each ping limited to 5 s, before giving
  // up.
  for (int attempt = 0;; ++attempt) {
    auto reply = httpRequest("GET", endpoint_ + "/_trelmark/ping", "", 5);
    if (reply.status == 200) break;
    if (attempt > 100) throw std::runtime_error("the moto test peer does not answer at " + endpoint_);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  // Variables that could steer an SDK to other endpoints, profiles, credentials or retry counts.
  std::vector<std::string> drop = {"AWS_PROFILE",
                                   "AWS_DEFAULT_PROFILE",
                                   "AWS_REGION",
                                   "AWS_SESSION_TOKEN",
                                   "AWS_SECURITY_TOKEN",
                                   "AWS_MAX_ATTEMPTS",
                                   "AWS_CA_BUNDLE",
                                   "AWS_EC2_METADATA_DISABLED",
                                   "AWS_METADATA_SERVICE_TIMEOUT",
                                   "AWS_METADATA_SERVICE_NUM_ATTEMPTS",
                                   "AWS_ROLE_ARN",
                                   "AWS_WEB_IDENTITY_TOKEN_FILE"};
  // Names are collected first and unset afterwards, because unsetenv changes environ while it is
  // being walked.
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    if (entry.rfind("AWS_ENDPOINT_URL_", 0) == 0) drop.push_back(entry.substr(0, entry.find('=')));
  }
  for (const auto& name : drop) ::unsetenv(name.c_str());
  // environment() values are set last and overwrite, so the variables it names always end up
  // pointing at the peer.
  for (const auto& [name, value] : environment()) ::setenv(name.c_str(), value.c_str(), 1);
}

void MotoServer::stopAtExit() {
  // A fork-server peer ends when its held connection closes. After that, up to 50 polls of 20 ms
  // drain its stdout until EOF shows it is gone, waiting about one second at most.
  if (!g_server || ::getpid() != g_server->owner_) return;
  if (g_server->held_ >= 0) {
    // The forked peer ends with its connection; its stdout closes when it is gone.
    ::close(g_server->held_);
    pollfd p{g_server->out_, POLLIN, 0};
    for (int i = 0; i < 50; ++i) {
      char buf[256];
      if (::poll(&p, 1, 20) > 0 && ::read(g_server->out_, buf, sizeof buf) <= 0) return;
    }
    return;
  }
  // Our own child gets SIGTERM, up to 50 reap attempts 20 ms apart, then SIGKILL and a blocking
  // wait.
  if (g_server->pid_ <= 0) return;
  ::kill(g_server->pid_, SIGTERM);
  for (int i = 0; i < 50; ++i) {
    if (::waitpid(g_server->pid_, nullptr, WNOHANG) == g_server->pid_) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(g_server->pid_, SIGKILL);
  ::waitpid(g_server->pid_, nullptr, 0);
}

std::map<std::string, std::string> MotoServer::environment() const {
  // The metadata endpoint is the same URL, so instance-metadata requests also reach the peer. The
  // /dev/null files leave no profile or stored key in use.
  return {
      {"AWS_ENDPOINT_URL", endpoint_},
      {"AWS_EC2_METADATA_SERVICE_ENDPOINT", endpoint_},
      {"AWS_ACCESS_KEY_ID", "testing"},
      {"AWS_SECRET_ACCESS_KEY", "testing"},
      {"AWS_DEFAULT_REGION", "us-east-1"},
      {"TRELMARK_AWS_WAITER_DELAY", "0"},
      {"AWS_SHARED_CREDENTIALS_FILE", "/dev/null"},
      {"AWS_CONFIG_FILE", "/dev/null"},
  };
}

Json MotoServer::control(const std::string& method, const std::string& name, const Json& body) const {
  // A null body is sent as an empty string. The reply is parsed as JSON even for callers that
  // ignore it, and the error text is curl's message or the status followed by the body.
  auto reply = httpRequest(method, endpoint_ + "/_trelmark/" + name, body.is_null() ? "" : body.dump(), 60);
  if (reply.status != 200)
    throw std::runtime_error("moto test peer: " + name + " failed: " +
                             (reply.error.empty() ? std::to_string(reply.status) + " " + reply.body : reply.error));
  return Json::parse(reply.body);
}

void MotoServer::reset() { control("POST", "reset", Json::object()); }

void MotoServer::snapshot(const std::string& name) { control("POST", "snapshot", Json{{"name", name}}); }

void MotoServer::restore(const std::string& name) { control("POST", "restore", Json{{"name", name}}); }

void MotoServer::injectFault(const std::string& operation, const std::string& kind, int count, double hangSeconds,
                             int after) {
  // Records the longest delay the hangs can add: hangSeconds × count, so 30 s × 2 gives 60.
  if (kind == "hang") recordTiming("moto-hang-set", hangSeconds * count);
  control("POST", "fault",
          Json{{"operation", operation}, {"kind", kind}, {"count", count}, {"seconds", hangSeconds}, {"after", after}});
}

void MotoServer::clearFaults() { control("POST", "faults-clear", Json::object()); }

void MotoServer::loseReply(const std::string& operation, int k) {
  // k counts from 1 while the peer's after counts requests passed first: k = 3 sends after = 2.
  control("POST", "fault", Json{{"operation", operation}, {"kind", "lose"}, {"count", 1}, {"after", k - 1}});
}

HandChange HandChange::route(const std::string& routeTableId, const std::string& destination,
                             const std::string& natGatewayId) {
  return {Json{{"kind", "route"},
               {"RouteTableId", routeTableId},
               {"DestinationCidrBlock", destination},
               {"NatGatewayId", natGatewayId}}};
}

HandChange HandChange::takeOff(const std::string& publicIp) {
  return {Json{{"kind", "disassociate"}, {"public_ip", publicIp}}};
}

HandChange HandChange::release(const std::string& publicIp) {
  return {Json{{"kind", "release"}, {"public_ip", publicIp}}};
}

HandChange HandChange::toInterface(const std::string& publicIp, const std::string& vpc, const std::string& subnetId) {
  Json change{{"kind", "to-interface"}, {"public_ip", publicIp}, {"vpc_id", vpc}};
  // subnet_id is sent only when given.
  if (!subnetId.empty()) change["subnet_id"] = subnetId;
  return {change};
}

void MotoServer::handChangeAt(const std::string& operation, int k, const HandChange& change,
                              const std::string& pathSuffix) {
  // The same k to after - 1 conversion as loseReply.
  control("POST", "hand-at", Json{{"operation", operation}, {"after", k - 1}, {"path", pathSuffix}, {"change", change.change}});
}

Json MotoServer::handChangeNow(const HandChange& change, const std::string& region) {
  return control("POST", "hand-change", Json{{"change", change.change}, {"region", region}});
}

// A null body makes control send no body with the GET.
Json MotoServer::handChanges() const { return control("GET", "hand-changes", nullptr); }

void MotoServer::addRouteAt(const std::string& operation, int k, const std::string& routeTableId,
                            const std::string& destination, const std::string& natGatewayId,
                            const std::string& pathSuffix) {
  handChangeAt(operation, k, HandChange::route(routeTableId, destination, natGatewayId), pathSuffix);
}

void MotoServer::injectReply(const std::string& operation, int status, const std::string& body, int count,
                             int after) {
  control("POST", "fault",
          Json{{"operation", operation},
               {"kind", "reply"},
               {"count", count},
               {"status", status},
               {"body", body},
               {"after", after}});
}

void MotoServer::setPageSize(const std::string& operation, int pageSize) {
  control("POST", "paging",
          Json{{"operation", operation}, {"pageSize", pageSize > 0 ? Json(pageSize) : Json(nullptr)}});
}

void MotoServer::addKey(const std::string& accessKeyId, const std::string& secret) {
  control("POST", "credentials", Json{{"keys", {{accessKeyId, secret}}}});
}

void MotoServer::setCredentialLifetime(int seconds) {
  // A lifetime of 0 or less is sent as null.
  control("POST", "credentials", Json{{"lifetime", seconds > 0 ? Json(seconds) : Json(nullptr)}});
}

void MotoServer::setEipQuota(int limit) { control("POST", "eip-quota", Json{{"limit", limit}}); }

void MotoServer::setNatLinger(double seconds) {
  recordTiming("nat-linger-set", seconds);
  control("POST", "nat-linger", Json{{"seconds", seconds}});
}

void MotoServer::denyS3Deletes(const std::string& prefix) {
  // An empty prefix is sent as null.
  control("POST", "s3-deny-delete", Json{{"prefix", prefix.empty() ? Json() : Json(prefix)}});
}

// Zero linger and the now flag together in one call.
void MotoServer::endNatLingers() { control("POST", "nat-linger", Json{{"seconds", 0}, {"now", true}}); }

bool MotoServer::holdAddress(const std::string& publicIp, const std::string& vpc, const std::string& subnetCidr,
                             const std::string& holder, const std::string& region) {
  return control("POST", "hold-address",
                 Json{{"public_ip", publicIp},
                      {"region", region},
                      {"vpc_id", vpc},
                      {"subnet_cidr", subnetCidr},
                      {"holder", holder}})
      .value("held", false);
}

void MotoServer::releaseAddress(const std::string& publicIp, const std::string& region) {
  control("POST", "release-address", Json{{"public_ip", publicIp}, {"region", region}});
}

void MotoServer::failNextNatGateway(const std::string& code, const std::string& message) {
  control("POST", "nat-fail", Json{{"code", code}, {"message", message}});
}
void MotoServer::setMd5Etags(bool md5) { control("POST", "etags", Json{{"md5", md5}}); }

void MotoServer::setInstanceIdentity(const Json& document) { setImds(Json{{"identity", document}}); }

void MotoServer::setInstanceRole(const std::string& role, const Json& credentials) {
  setImds(Json{{"role", role}, {"credentials", credentials}});
}

void MotoServer::setImds(const Json& settings) { control("POST", "imds", settings); }

void MotoServer::interruptAt(int at, const std::string& kind) {
  control("POST", "interrupt", Json{{"at", at}, {"kind", kind}});
}

Json MotoServer::changes() const { return control("GET", "changes", nullptr); }

void MotoServer::releaseInterruption() { control("POST", "release", Json::object()); }

Json MotoServer::requests() const { return control("GET", "requests", nullptr); }

// Filtering happens here on the whole log, so each call fetches the full log again; entries
// without an operation never match a non-empty name.
Json MotoServer::requests(const std::string& operation) const {
  Json out = Json::array();
  for (const auto& r : requests())
    if (r.value("operation", "") == operation) out.push_back(r);
  return out;
}

aws::AwsClientPtr motoClient(const std::string& service, const std::string& region) {
  // instance() runs first, so the peer is up and the environment set before any client is built.
  MotoServer::instance();
  return std::make_shared<aws::AwsClient>(service, region, aws::AwsCredentials{"testing", "testing", ""});
}

// The key id "checking" tells the peer this is the checking key; the secret is the same "testing".
aws::AwsCredentials checkerCredentials() { return {"checking", "testing", ""}; }

aws::AwsClientPtr checkerClient(const std::string& service, const std::string& region) {
  MotoServer::instance();
  return std::make_shared<aws::AwsClient>(service, region, checkerCredentials());
}

}  // namespace trelmark::testing
