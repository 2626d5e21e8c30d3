// The test controller's core: the TLS listener, HTTP parsing, the login and
// session check, faults, the request log, the gateway table and the
// /__emulator/ control endpoints. The actions themselves live in the
// controller_actions_*.cpp files, one per feature.
#include "emulators/controller_emulator.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <cctype>
#include <sstream>
#include <stdexcept>

namespace trelmark::testing {
namespace {

// ---------------------------------------------------------------- HTTP bits

std::string urlDecode(const std::string& s) {
  // Turns '+' into a space and each "%XY" with two hex digits into one byte, so "a+b%2Fc" becomes
  // "a b/c". A '%' not followed by two hex digits, such as "%zz" or a trailing "%4", is copied as
  // it stands.
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Splits on '&', skips empty pieces and splits each piece at its first '='. Names and values are
// decoded separately, so "a=1&&b&c=x%3Dy" gives (a,1), (b,""), (c,"x=y"). Order and duplicate
// names are kept as sent.
Fields parseForm(const std::string& s) {
  Fields out;
  size_t start = 0;
  while (start < s.size()) {
    size_t amp = s.find('&', start);
    std::string part = s.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
    if (!part.empty()) {
      size_t eq = part.find('=');
      if (eq == std::string::npos)
        out.emplace_back(urlDecode(part), "");
      else
        out.emplace_back(urlDecode(part.substr(0, eq)), urlDecode(part.substr(eq + 1)));
    }
    if (amp == std::string::npos) break;
    start = amp + 1;
  }
  return out;
}

// Any status not listed here gets the generic phrase, so 503 goes out as "HTTP/1.1 503 Status".
const char* reasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

// Loops until every byte is written, advancing by what each SSL_write reports. Any non-positive
// return stops at once and gives false.
bool sslWriteAll(SSL* ssl, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    int n = SSL_write(ssl, data.data() + off, static_cast<int>(data.size() - off));
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// A long-lived empty string, so Call::field can return a reference even when the field is absent.
const std::string kEmpty;

}  // namespace

// ---------------------------------------------------------------- ControllerAnswers

namespace {

// These three tables convert by position in both directions: index i is the enum value static_cast
// to i. Their order must match the enums' declared order.
const char* const kHaNames[] = {"hagw", "numbered"};
const char* const kHaLookups[] = {"primary-summary", "own-summary", "nothing"};
const char* const kPrimaryWithHa[] = {"refuse", "cascade", "orphan"};

// Finds the name's index and casts it to the enum. An unknown name throws invalid_argument, which
// the control endpoint turns into a 400 reply.
template <typename E, std::size_t N>
E variantNamed(const char* const (&names)[N], const std::string& name, const char* what) {
  for (std::size_t i = 0; i < N; ++i)
    if (name == names[i]) return static_cast<E>(i);
  throw std::invalid_argument(std::string("unknown ") + what + " '" + name + "'");
}

}  // namespace

Json ControllerAnswers::toJson() const {
  return Json{{"ha_names", kHaNames[static_cast<int>(haNames)]},
              {"ha_name_in_reply", haNameInReply},
              {"ha_lookup", kHaLookups[static_cast<int>(haLookup)]},
              {"delete_primary_with_ha", kPrimaryWithHa[static_cast<int>(deletePrimaryWithHa)]},
              {"summary_vpc_id", summaryVpcId}};
}

// Starts from a default-constructed ControllerAnswers and overrides only the keys present. A
// partial object like {"ha_lookup":"nothing"} keeps every other default. A present key of the
// wrong JSON type throws from get.
ControllerAnswers ControllerAnswers::fromJson(const Json& j) {
  ControllerAnswers a;
  if (j.contains("ha_names")) {
    a.haNames = variantNamed<HaNames>(kHaNames, j["ha_names"].get<std::string>(), "ha_names");
  }
  if (j.contains("ha_name_in_reply")) a.haNameInReply = j["ha_name_in_reply"].get<bool>();
  if (j.contains("ha_lookup"))
    a.haLookup = variantNamed<HaLookup>(kHaLookups, j["ha_lookup"].get<std::string>(), "ha_lookup");
  if (j.contains("delete_primary_with_ha")) {
    a.deletePrimaryWithHa = variantNamed<PrimaryWithHa>(kPrimaryWithHa, j["delete_primary_with_ha"].get<std::string>(),
                                                        "delete_primary_with_ha");
  }
  if (j.contains("summary_vpc_id")) a.summaryVpcId = j["summary_vpc_id"].get<bool>();
  return a;
}

// Joins the five settings with '/'. Hagw, in reply, PrimarySummary, Refuse and VPC in summary give
// "hagw/in-reply/primary-summary/refuse/vpc-in-summary".
std::string ControllerAnswers::label() const {
  return std::string(kHaNames[static_cast<int>(haNames)]) + "/" + (haNameInReply ? "in-reply" : "not-in-reply") + "/" +
         kHaLookups[static_cast<int>(haLookup)] + "/" + kPrimaryWithHa[static_cast<int>(deletePrimaryWithHa)] + "/" +
         (summaryVpcId ? "vpc-in-summary" : "no-vpc-in-summary");
}

// Builds the full cross product of the settings: 2 × 2 × 3 × 3 × 2 = 72 combinations, with the
// name scheme varying slowest and the VPC flag fastest.
std::vector<ControllerAnswers> ControllerAnswers::all() {
  std::vector<ControllerAnswers> out;
  for (auto names : {HaNames::Hagw, HaNames::Numbered})
    for (bool inReply : {true, false})
      for (auto lookup : {HaLookup::PrimarySummary, HaLookup::OwnSummary, HaLookup::Nothing})
        for (auto del : {PrimaryWithHa::Refuse, PrimaryWithHa::Cascade, PrimaryWithHa::Orphan})
          for (bool vpcInSummary : {true, false})
            out.push_back(ControllerAnswers{names, inReply, lookup, del, vpcInSummary});
  return out;
}

// ---------------------------------------------------------------- LoggedRequest

std::string LoggedRequest::fieldsIn() const {
  // Reports where the client put its fields. "both" is possible because the query string and the
  // form body are parsed separately.
  if (!body.empty() && !query.empty()) return "both";
  if (!body.empty()) return "body";
  if (!query.empty()) return "query";
  return "none";
}

// The body wins whenever it has any field, so when both are filled the query is ignored by names,
// has and field.
const Fields& LoggedRequest::fields() const { return body.empty() ? query : body; }

std::vector<std::string> LoggedRequest::names() const {
  std::vector<std::string> out;
  for (const auto& [k, _] : fields()) out.push_back(k);
  return out;
}

bool LoggedRequest::has(const std::string& name) const {
  for (const auto& [k, _] : fields())
    if (k == name) return true;
  return false;
}

// Returns the first match, so a duplicated name yields its first value. A missing name yields "",
// which has() tells apart from a present empty value.
std::string LoggedRequest::field(const std::string& name) const {
  for (const auto& [k, v] : fields())
    if (k == name) return v;
  return "";
}

Json LoggedRequest::toJson() const {
  auto conv = [](const Fields& f) {
    Json a = Json::array();
    for (const auto& [k, v] : f) a.push_back(Json::array({k, v}));
    return a;
  };
  return Json{{"method", method}, {"path", path},        {"fields_in", fieldsIn()},
              {"query", conv(query)}, {"body", conv(body)}, {"time", time}};
}

// method, path, query and body are required, and at() throws if one is missing. Only time falls
// back, to 0.0.
LoggedRequest LoggedRequest::fromJson(const Json& j) {
  auto conv = [](const Json& a) {
    Fields f;
    for (const auto& pair : a) f.emplace_back(pair.at(0).get<std::string>(), pair.at(1).get<std::string>());
    return f;
  };
  LoggedRequest r;
  r.method = j.at("method").get<std::string>();
  r.path = j.at("path").get<std::string>();
  r.query = conv(j.at("query"));
  r.body = conv(j.at("body"));
  r.time = j.value("time", 0.0);
  return r;
}

// ---------------------------------------------------------------- EmuGateway

Json EmuGateway::toJson() const {
  return Json{{"name", name},
              {"primary", primary},
              {"kind", kind},
              {"account_name", account_name},
              {"vpc_id", vpc_id},
              {"region", region},
              {"subnet_cidr", subnet_cidr},
              {"subnet_id", subnet_id},
              {"private_ip", private_ip},
              {"public_ip", public_ip},
              {"size", size},
              {"snat", snat},
              {"tag", tag},
              {"transit_gw", transit_gw},
              {"zone", zone},
              {"high_perf", high_perf},
              {"domain", domain},
              {"fqdn_discovery", fqdn_discovery},
              {"customized_cidrs", customized_cidrs},
              {"new_address", new_address}};
}

// Each key is copied only when present with the expected JSON type. A missing key, or one of the
// wrong type such as "snat":"yes", leaves the default-constructed value unchanged.
EmuGateway EmuGateway::fromJson(const Json& j) {
  EmuGateway g;
  auto s = [&](const char* k, std::string& dst) {
    if (j.contains(k) && j[k].is_string()) dst = j[k].get<std::string>();
  };
  s("name", g.name);
  s("primary", g.primary);
  s("kind", g.kind);
  s("account_name", g.account_name);
  s("vpc_id", g.vpc_id);
  s("region", g.region);
  s("subnet_cidr", g.subnet_cidr);
  s("subnet_id", g.subnet_id);
  s("private_ip", g.private_ip);
  s("public_ip", g.public_ip);
  s("size", g.size);
  s("tag", g.tag);
  s("transit_gw", g.transit_gw);
  s("zone", g.zone);
  s("domain", g.domain);
  s("customized_cidrs", g.customized_cidrs);
  auto b = [&](const char* k, bool& dst) {
    if (j.contains(k) && j[k].is_boolean()) dst = j[k].get<bool>();
  };
  b("snat", g.snat);
  b("high_perf", g.high_perf);
  b("fqdn_discovery", g.fqdn_discovery);
  b("new_address", g.new_address);
  return g;
}

// ---------------------------------------------------------------- ControllerEmulator

const std::string& ControllerEmulator::Call::field(const std::string& name) const {
  // Looks in the same fields the request prefers: the body if non-empty, else the query. The
  // returned reference points into the request, or to kEmpty when the name is absent.
  for (const auto& [k, v] : request.fields())
    if (k == name) return v;
  return kEmpty;
}

// The built-in actions are registered during construction, so handle can dispatch them from the
// first request. setAction can later replace any of them by name.
ControllerEmulator::ControllerEmulator(std::string certFile, std::string keyFile, std::string username,
                                       std::string password)
    : certFile_(std::move(certFile)),
      keyFile_(std::move(keyFile)),
      username_(std::move(username)),
      password_(std::move(password)) {
  registerBuiltinActions();
}

ControllerEmulator::~ControllerEmulator() { stop(); }

std::string ControllerEmulator::address() const { return "127.0.0.1:" + std::to_string(port_); }

// Loads the certificate chain and key before touching the network, so a bad path throws without
// opening a socket.
void ControllerEmulator::start(int port) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx || SSL_CTX_use_certificate_chain_file(ctx, certFile_.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, keyFile_.c_str(), SSL_FILETYPE_PEM) != 1) {
    if (ctx) SSL_CTX_free(ctx);
    throw std::runtime_error("test controller: cannot load " + certFile_ + " / " + keyFile_);
  }
  ctx_ = ctx;
  // If bind or listen throws below, ctx_ and listenFd_ stay set, and stop, which the destructor
  // also runs, frees them.
  listenFd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd_, 64) != 0) {
    throw std::runtime_error("test controller: cannot listen on 127.0.0.1:" + std::to_string(port));
  }
  // With port 0 the kernel chooses a free port, and getsockname reads it back. address() reports
  // that real port rather than 0.
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // stopping_ is cleared before the thread starts, so a start after stop accepts again.
  stopping_ = false;
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

// stopping_ is set under mutex_ so that waits on hangCv_, which test it under the same lock,
// cannot miss the wakeup. The notify then ends every hung or delayed reply.
void ControllerEmulator::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  hangCv_.notify_all();
  // The accept thread is joined before connections_ is swapped out. Otherwise it could append a
  // thread after the swap, and that thread would never be joined.
  if (acceptThread_.joinable()) acceptThread_.join();
  std::vector<std::thread> conns;
  {
    std::lock_guard<std::mutex> lock(connMutex_);
    conns.swap(connections_);
  }
  for (auto& t : conns)
    if (t.joinable()) t.join();
  if (listenFd_ >= 0) ::close(listenFd_);
  listenFd_ = -1;
  if (ctx_) SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
  ctx_ = nullptr;
}

// Polls with a 100 ms timeout so stopping_ is rechecked at least that often, even when no client
// connects.
void ControllerEmulator::acceptLoop() {
  while (true) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) return;
    }
    pollfd p{listenFd_, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    int fd = ::accept(listenFd_, nullptr, nullptr);
    if (fd < 0) continue;
    // A 5 second receive timeout makes a silent client's SSL_read fail instead of blocking, so
    // stop can join its thread.
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::lock_guard<std::mutex> lock(connMutex_);
    // Each connection gets its own thread. These threads are joined only by stop, so they
    // accumulate in connections_ until then.
    connections_.emplace_back([this, fd] { serveConnection(fd); });
  }
}

// Serves exactly one request per connection and always closes afterward, which matches the
// "Connection: close" header sent back.
void ControllerEmulator::serveConnection(int fd) {
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
  SSL_set_fd(ssl, fd);
  auto done = [&] {
    SSL_shutdown(ssl);
    SSL_free(ssl);
    ::close(fd);
  };
  // A failed handshake is closed without logging anything, so such attempts never show up in
  // requests().
  if (SSL_accept(ssl) != 1) {  // e.g. a client that does not trust the certificate
    done();
    return;
  }
  std::string data;
  char buf[8192];
  size_t headerEnd;
  // Reads until the blank line that ends the headers. Bytes of the body that arrive in the same
  // reads stay in data and are cut out after the header.
  while ((headerEnd = data.find("\r\n\r\n")) == std::string::npos) {
    int n = SSL_read(ssl, buf, sizeof buf);
    if (n <= 0) {
      done();
      return;
    }
    data.append(buf, static_cast<size_t>(n));
  }
  std::istringstream head(data.substr(0, headerEnd));
  std::string line, method, target, version;
  std::getline(head, line);
  std::istringstream(line) >> method >> target >> version;
  size_t contentLength = 0;
  // Header names are lowercased before comparing, so "Content-Length" and "content-length" both
  // count. Only the length header is used.
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (name == "content-length") contentLength = std::stoul(line.substr(colon + 1));
  }
  std::string body = data.substr(headerEnd + 4);
  // Reads until the declared length is reached. A read failure ends the loop with a short body
  // instead of failing the request.
  while (body.size() < contentLength) {
    int n = SSL_read(ssl, buf, sizeof buf);
    if (n <= 0) break;
    body.append(buf, static_cast<size_t>(n));
  }

  LoggedRequest req;
  req.method = method;
  // Seconds since the epoch as a double. LoggedRequest::toJson carries it as "time".
  req.time = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  size_t q = target.find('?');
  req.path = target.substr(0, q);
  // The query is always parsed as a form. The body is parsed only for API paths below, because
  // control endpoints take raw JSON.
  if (q != std::string::npos) req.query = parseForm(target.substr(q + 1));

  Outcome out;
  // Control requests go straight to handleControl, so they are never logged, faulted or checked
  // for a session.
  if (req.path.rfind("/__emulator/", 0) == 0) {
    out = handleControl(method, req.path, body);
  } else {
    req.body = parseForm(body);
    out = handle(req);
  }
  // A held reply (an interrupted action) carries the releases_ value from when it was held. Any
  // later bump by releaseInterruption, interruptAt, reset or restore lets it go. stop lets every
  // hang go. Either way the connection closes with no reply at all.
  if (out.hang) {
    std::unique_lock<std::mutex> lock(mutex_);
    hangCv_.wait(lock, [&] { return stopping_ || (out.held && releases_ != out.generation); });
    lock.unlock();
    done();
    return;
  }
  // wait_for returns true only when stopping_ became true. In that case the connection closes
  // without an answer. A plain timeout falls through and sends the reply.
  if (out.delay > 0) {
    // A reply held back ends with the peer: stopping never waits out its delay.
    std::unique_lock<std::mutex> lock(mutex_);
    if (hangCv_.wait_for(lock, std::chrono::duration<double>(out.delay), [&] { return stopping_; })) {
      lock.unlock();
      done();
      return;
    }
  }
  // For a "cut" fault the header still declares the full length but only the first half is sent. A
  // 10-byte body sends 5 bytes, and the client sees the connection close mid-body.
  std::string response = "HTTP/1.1 " + std::to_string(out.status) + " " + reasonPhrase(out.status) +
                         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(out.body.size()) +
                         "\r\nConnection: close\r\n\r\n" +
                         (out.cut ? out.body.substr(0, out.body.size() / 2) : out.body);
  sslWriteAll(ssl, response);
  done();
}

// Runs entirely under mutex_, so one API request at a time changes state, and any control call
// waits for it to finish.
ControllerEmulator::Outcome ControllerEmulator::handle(const LoggedRequest& req) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Every API-side request is logged first, even ones with a wrong path or a bad session.
  // handChangeBefore relies on this, because it takes log_.size() - 1 as this request's index.
  log_.push_back(req);
  handChangeBefore(req.action());
  Outcome out;
  if (req.path != "/v1/api" && req.path != "/v2/api") {
    out.status = 404;
    out.body = "not found";
    return out;
  }
  std::string action = req.action();
  auto fit = faults_.find(action);
  // Only the oldest queued fault for the action applies. A positive times counts down and the
  // fault is removed at zero, so times 2 fires twice. A times of 0 or -1 is never decremented and
  // stays until cleared.
  if (fit != faults_.end() && !fit->second.empty()) {
    Fault f = fit->second.front();
    if (f.times > 0 && --fit->second.front().times == 0) fit->second.erase(fit->second.begin());
    if (f.kind == "hang") {
      out.hang = true;
      return out;
    }
    if (f.kind == "error500") {
      out.status = 500;
      out.body = "<html><body>Internal Server Error</body></html>";
      return out;
    }
    // Every other kind answers without running the action. "reply" sends its canned JSON; any
    // remaining kind, such as "refuse", sends a refusal carrying the fault's reason.
    if (f.kind != "slow" && f.kind != "cut") {
      out.body = (f.kind == "reply" ? f.reply : refused(f.reason)).dump();
      return out;
    }
    // Carried out below as usual, answered late or cut half-way.
    out.delay = f.seconds;
    out.cut = f.kind == "cut";
  }
  Json reply;
  if (action == "login") {
    // Login needs the configured username and an explicit password field equal to the configured
    // one. The session id combines a running counter with the listening port.
    if (req.field("username") == username_ && req.has("password") && req.field("password") == password_) {
      std::string cid = "cid-" + std::to_string(++sessionCounter_) + "-" + std::to_string(port_);
      sessions_.push_back(cid);
      reply = Json{
          {"return", true}, {"results", "User " + username_ + " logged in"}, {"CID", cid}, {"version", "7.1.test"}};
    } else {
      reply = refused("Invalid username or password");
    }
  } else if (std::find(sessions_.begin(), sessions_.end(), req.field("CID")) == sessions_.end() || !req.has("CID")) {
    reply = refused("CID is invalid or expired.");
  } else if (auto it = actions_.find(action); it == actions_.end()) {
    reply = refused("Unknown action " + action);
  } else {
    // Only state-changing actions are counted. The interruption fires when the count reaches at,
    // so at 3 hits the third one. at 0 never fires, since the count is at least 1 after the push.
    const bool counted = isStateChanging(action);
    if (counted) interruption_.seen.push_back(action);
    const bool interrupted = counted && static_cast<int>(interruption_.seen.size()) == interruption_.at;
    if (interrupted && interruption_.kind == "refuse") {
      reply = refused("refused by the interruption harness");
    } else {
      Call call{req, *this};
      // Copies the gateways before the action runs, so releaseAddresses can compare them with the
      // result and return any public IP that changed or vanished.
      std::map<std::string, EmuGateway> before;
      for (const auto& g : gateways_) before[g.name] = g;
      reply = it->second(call);
      // If the peer fails to release an address, the reply becomes a refusal, but the action's
      // change to the gateway table stays.
      try {
        releaseAddresses(before);
      } catch (const std::exception& e) {
        reply = refused(e.what());
      }
      // The action ran and its effects remain; only the reply is held, tied to the current
      // releases_ generation.
      if (interrupted) {
        // Done, but the caller never hears of it.
        interruption_.hanging = true;
        out.hang = out.held = true;
        out.generation = releases_;
      }
    }
  }
  out.body = reply.dump();
  return out;
}

// Treats everything as a change except login and actions whose names start with "get_" or "list_".
bool ControllerEmulator::isStateChanging(const std::string& action) {
  return action != "login" && action.rfind("get_", 0) != 0 && action.rfind("list_", 0) != 0;
}

// Replaces the whole interruption state, clearing the seen list and the hanging flag, and bumps
// releases_ so a reply held by the previous one is sent off.
void ControllerEmulator::interruptAt(int at, const std::string& kind) {
  if (at < 0 || (kind != "refuse" && kind != "hang")) throw std::invalid_argument("want at >= 0, refuse or hang");
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++releases_;  // a reply still held from before goes
    interruption_ = Interruption{at, kind, {}, false};
  }
  hangCv_.notify_all();
}

Json ControllerEmulator::changes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return Json{
      {"count", interruption_.seen.size()}, {"hanging", interruption_.hanging}, {"operations", interruption_.seen}};
}

void ControllerEmulator::releaseInterruption() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++releases_;
  }
  hangCv_.notify_all();
}

// Any exception from JSON parsing, a missing key or a rejected argument becomes a 400 reply
// carrying the message. An unknown method or path gives 404.
ControllerEmulator::Outcome ControllerEmulator::handleControl(const std::string& method, const std::string& path,
                                                              const std::string& body) {
  Outcome out;
  try {
    if (method == "GET" && path == "/__emulator/requests") {
      Json a = Json::array();
      for (const auto& r : requests()) a.push_back(r.toJson());
      out.body = a.dump();
    } else if (method == "GET" && path == "/__emulator/gateways") {
      Json a = Json::array();
      for (const auto& g : gateways()) a.push_back(g.toJson());
      out.body = a.dump();
    } else if (method == "POST" && path == "/__emulator/gateways") {
      for (const auto& g : Json::parse(body)) addGateway(EmuGateway::fromJson(g));
      out.body = "{}";
    } else if (method == "GET" && path == "/__emulator/accounts") {
      out.body = accounts().dump();
    } else if (method == "POST" && path == "/__emulator/accounts") {
      for (const auto& a : Json::parse(body)) addAccount(a);
      out.body = "{}";
    } else if (method == "POST" && path == "/__emulator/faults") {
      // {"action": ..., "kind": "refuse"|"error500"|"hang"|"reply"|"slow"|"cut", "reason": ..., "reply": ...,
      //  "times": n, "seconds": s}
      Json f = Json::parse(body);
      // Defaults: reason "refused", no canned reply, times -1 (the fault never runs out) and
      // seconds 0.
      addFault(f.at("action").get<std::string>(),
               Fault{f.at("kind").get<std::string>(), f.value("reason", std::string("refused")),
                     f.value("reply", Json()), f.value("times", -1), f.value("seconds", 0.0)});
      out.body = "{}";
    } else if (method == "POST" && path == "/__emulator/interrupt") {
      Json i = Json::parse(body);
      interruptAt(i.value("at", 0), i.value("kind", std::string("refuse")));
      out.body = "{}";
    } else if (method == "POST" && path == "/__emulator/hand-at") {
      Json h = Json::parse(body);
      handChangeAt(h.at("action").get<std::string>(), h.at("k").get<int>(), h.at("change"),
                   h.value("region", std::string("us-east-1")));
      out.body = "{}";
    } else if (method == "GET" && path == "/__emulator/hand-changes") {
      out.body = handChanges().dump();
    } else if (method == "GET" && path == "/__emulator/changes") {
      out.body = changes().dump();
    } else if (method == "POST" && path == "/__emulator/release") {
      releaseInterruption();
      out.body = "{}";
    } else if (method == "GET" && path == "/__emulator/answers") {
      out.body = answers().toJson().dump();
    } else if (method == "POST" && path == "/__emulator/answers") {
      setAnswers(ControllerAnswers::fromJson(Json::parse(body)));
      out.body = "{}";
    } else if (method == "POST" && path == "/__emulator/aws-peer") {
      holdAddressesIn(Json::parse(body).at("endpoint").get<std::string>());
      out.body = "{}";
    } else if (method == "POST" && path == "/__emulator/snapshot") {
      snapshot(Json::parse(body).at("name").get<std::string>());
      out.body = "{}";
    } else if (method == "POST" && path == "/__emulator/restore") {
      // Restoring an unknown snapshot name leaves the state untouched and answers 404.
      if (!restore(Json::parse(body).at("name").get<std::string>())) out.status = 404;
      out.body = "{}";
    } else if (method == "POST" && path == "/__emulator/reset") {
      reset();
      out.body = "{}";
    } else {
      out.status = 404;
      out.body = "{}";
    }
  } catch (const std::exception& e) {
    out.status = 400;
    out.body = Json{{"error", e.what()}}.dump();
  }
  return out;
}

void ControllerEmulator::setAnswers(const ControllerAnswers& answers) {
  std::lock_guard<std::mutex> lock(mutex_);
  answers_ = answers;
}

ControllerAnswers ControllerEmulator::answers() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return answers_;
}

void ControllerEmulator::setAction(const std::string& action, Action handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  actions_[action] = std::move(handler);
}

std::string ControllerEmulator::openSession() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string cid = "cid-" + std::to_string(++sessionCounter_) + "-seeded";
  sessions_.push_back(cid);
  return cid;
}

void ControllerEmulator::addGateway(const EmuGateway& gw) {
  std::lock_guard<std::mutex> lock(mutex_);
  EmuGateway g = gw;
  if (g.subnet_id.empty()) g.subnet_id = subnetIdFor(g.subnet_cidr);
  if (g.private_ip.empty()) g.private_ip = privateIpIn(g.subnet_cidr, static_cast<int>(gateways_.size()) + 10);
  if (g.public_ip.empty()) g.public_ip = nextPublicIp();
  for (auto& existing : gateways_) {
    if (existing.name == g.name) {
      existing = g;
      return;
    }
  }
  gateways_.push_back(g);
}

std::optional<EmuGateway> ControllerEmulator::gateway(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& g : gateways_)
    if (g.name == name) return g;
  return std::nullopt;
}

void ControllerEmulator::addAccount(const Json& account) {
  std::lock_guard<std::mutex> lock(mutex_);
  accounts_.push_back(account);
}

Json ControllerEmulator::accounts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return accounts_;
}

void ControllerEmulator::setControllerAccountNumber(const std::string& number) {
  std::lock_guard<std::mutex> lock(mutex_);
  controllerAccountNumber_ = number;
}

std::vector<EmuGateway> ControllerEmulator::gateways() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return gateways_;
}

void ControllerEmulator::setSubnetId(const std::string& cidr, const std::string& subnetId) {
  std::lock_guard<std::mutex> lock(mutex_);
  subnetIds_[cidr] = subnetId;
}

void ControllerEmulator::addFault(const std::string& action, Fault f) {
  std::lock_guard<std::mutex> lock(mutex_);
  faults_[action].push_back(std::move(f));
}

// These helpers queue faults like the control endpoint does. seconds is set only by slow, and
// reason only by refuse.
void ControllerEmulator::refuse(const std::string& action, const std::string& reason, int times) {
  addFault(action, Fault{"refuse", reason, Json(), times});
}
void ControllerEmulator::failWith500(const std::string& action, int times) {
  addFault(action, Fault{"error500", "", Json(), times});
}
void ControllerEmulator::hang(const std::string& action, int times) {
  addFault(action, Fault{"hang", "", Json(), times});
}
void ControllerEmulator::slow(const std::string& action, double seconds, int times) {
  addFault(action, Fault{"slow", "", Json(), times, seconds});
}
void ControllerEmulator::replyWith(const std::string& action, const Json& reply, int times) {
  addFault(action, Fault{"reply", "", reply, times});
}
void ControllerEmulator::clearFaults() {
  std::lock_guard<std::mutex> lock(mutex_);
  faults_.clear();
}

std::vector<LoggedRequest> ControllerEmulator::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return log_;
}

// Filters a copy of the log taken under the lock, so the filtering itself runs unlocked.
std::vector<LoggedRequest> ControllerEmulator::requests(const std::string& action) const {
  std::vector<LoggedRequest> out;
  for (const auto& r : requests())
    if (r.action() == action) out.push_back(r);
  return out;
}

std::vector<std::string> ControllerEmulator::actions() const {
  std::vector<std::string> out;
  for (const auto& r : requests()) out.push_back(r.action());
  return out;
}

void ControllerEmulator::clearRequests() {
  std::lock_guard<std::mutex> lock(mutex_);
  log_.clear();
}

void ControllerEmulator::holdAddressesIn(const std::string& awsEndpoint) {
  std::lock_guard<std::mutex> lock(mutex_);
  awsPeer_ = awsEndpoint;
}

namespace {

// The curl write callback appends each chunk to the string. Returning the full byte count tells
// curl that the whole chunk was taken.
size_t collectAnswer(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// One control request to the AWS peer and its answer; a failure fails the
// action's test loudly rather than leaving an address free that AWS would hold.
Json awsPeerControl(const std::string& endpoint, const std::string& path, const Json& body) {
  // Posting the JSON text sends a POST to <endpoint>/_trelmark/<path>. NOSIGNAL keeps curl's
  // timeout from using signals, which matters because this runs in connection threads.
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  const std::string url = endpoint + "/_trelmark/" + path, text = body.dump();
  std::string answer;
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collectAnswer);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer);
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(text.size()));
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, text.c_str());
  const CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // A transport error or any non-200 status throws, and so does an answer that is not JSON when it
  // is parsed below.
  if (rc != CURLE_OK || status != 200)
    throw std::runtime_error("the AWS peer refused " + path + " of " + body.dump() + ": " + curl_easy_strerror(rc));
  return Json::parse(answer);
}

}  // namespace

// Returns nullopt on success and a refusal message when the peer will not hold an address. An
// empty eip means a fresh address is wanted, and new_address records that for later release.
// Without a peer the address is made up locally.
std::optional<std::string> ControllerEmulator::takeAddress(EmuGateway& g, const std::string& eip) {
  g.new_address = eip.empty();
  if (awsPeer_.empty()) {
    g.public_ip = eip.empty() ? nextPublicIp() : eip;
    return std::nullopt;
  }
  Json request{{"region", g.region},
               {"vpc_id", g.vpc_id},
               {"subnet_cidr", g.subnet_cidr},
               {"zone", g.zone},
               {"holder", g.name},
               {"private_ip", g.private_ip}};
  if (!eip.empty()) request["public_ip"] = eip;
  const Json held = awsPeerControl(awsPeer_, "hold-address", request);
  if (!held.value("held", false))
    return "Failed to deploy gateway " + g.name + ": " + held.value("reason", std::string("no address"));
  g.public_ip = held.at("public_ip").get<std::string>();
  return std::nullopt;
}

// k is 1-based and stored as the number of matching requests to skip, so k 3 lets two matching
// requests pass and fires on the third.
void ControllerEmulator::handChangeAt(const std::string& action, int k, const Json& change,
                                      const std::string& region) {
  if (action.empty() || k < 1 || !change.is_object()) throw std::invalid_argument("want an action, k >= 1, a change");
  std::lock_guard<std::mutex> lock(mutex_);
  handTriggers_.push_back(HandTrigger{action, k - 1, change, region});
}

Json ControllerEmulator::handChanges() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return handChanges_;
}

// Scans triggers in insertion order. Matching triggers before the first due one are counted down
// by this request; those after it are not. Only one trigger fires per request, and it is removed
// before the peer is called.
void ControllerEmulator::handChangeBefore(const std::string& action) {
  auto due = handTriggers_.end();
  for (auto it = handTriggers_.begin(); it != handTriggers_.end(); ++it) {
    if (it->action != action) continue;
    if (it->after > 0) {
      --it->after;
      continue;
    }
    due = it;
    break;
  }
  if (due == handTriggers_.end()) return;
  const HandTrigger trigger = *due;
  handTriggers_.erase(due);
  // A missing peer or a failed peer call does not fail the request. It is recorded as made
  // {"done": false, "error": ...}.
  Json made;
  try {
    if (awsPeer_.empty()) throw std::runtime_error("no AWS peer to make it");
    made = awsPeerControl(awsPeer_, "hand-change",
                          Json{{"change", trigger.change}, {"region", trigger.region}, {"operation", action}});
  } catch (const std::exception& e) {
    made = Json{{"done", false}, {"error", e.what()}};
  }
  handChanges_.push_back(Json{
      {"action", action}, {"request", log_.size() - 1}, {"change", trigger.change}, {"made", made}});
}

// Releases the old address of each gateway whose public IP changed or that no longer exists. The
// first peer failure throws and leaves the rest unreleased. "release" carries whether the old
// address was freshly taken.
void ControllerEmulator::releaseAddresses(const std::map<std::string, EmuGateway>& before) {
  if (awsPeer_.empty()) return;
  for (const auto& [name, g] : before) {
    const EmuGateway* now = find(name);
    if (now && now->public_ip == g.public_ip) continue;
    awsPeerControl(awsPeer_, "release-address",
                   Json{{"public_ip", g.public_ip}, {"region", g.region}, {"release", g.new_address}});
  }
}

// Clears the test state, but keeps the answers, the AWS peer, the controller account number,
// snapshots and registered actions. Counters are not reset either, so later session ids and public
// IPs keep rising. Bumping releases_ sends off any held reply.
void ControllerEmulator::reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  log_.clear();
  faults_.clear();
  sessions_.clear();
  gateways_.clear();
  subnetIds_.clear();
  accounts_ = Json::array();
  interruption_ = Interruption{};
  handTriggers_.clear();
  handChanges_ = Json::array();
  ++releases_;
  hangCv_.notify_all();
}

// Saves only the long-lived state. The log, faults, interruption and hand triggers are not saved;
// restore clears them. Saving under an existing name overwrites it.
void ControllerEmulator::snapshot(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  snapshots_[name] = Saved{sessions_, gateways_, subnetIds_, answers_, awsPeer_, accounts_, controllerAccountNumber_};
}

bool ControllerEmulator::restore(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = snapshots_.find(name);
  if (it == snapshots_.end()) return false;
  const Saved& saved = it->second;
  sessions_ = saved.sessions;
  gateways_ = saved.gateways;
  subnetIds_ = saved.subnetIds;
  answers_ = saved.answers;
  awsPeer_ = saved.awsPeer;
  accounts_ = saved.accounts;
  controllerAccountNumber_ = saved.controllerAccountNumber;
  log_.clear();
  faults_.clear();
  interruption_ = Interruption{};
  handTriggers_.clear();
  handChanges_ = Json::array();
  ++releases_;
  hangCv_.notify_all();
  return true;
}

// The pointer goes into gateways_, so adding a gateway can invalidate it.
EmuGateway* ControllerEmulator::find(const std::string& name) {
  for (auto& g : gateways_)
    if (g.name == name) return &g;
  return nullptr;
}

std::string ControllerEmulator::subnetIdFor(const std::string& cidr) const {
  if (auto it = subnetIds_.find(cidr); it != subnetIds_.end()) return it->second;
  std::string id = "subnet-";
  for (char ch : cidr) id += std::isdigit(static_cast<unsigned char>(ch)) ? ch : '0';
  return id;
}

// The counter is bumped first and then offset by 10, so a counter at 0 yields 54.0.0.11.
std::string ControllerEmulator::nextPublicIp() { return "54.0.0." + std::to_string(++ipCounter_ + 10); }

std::string ControllerEmulator::privateIpIn(const std::string& cidr, int n) {
  size_t last = cidr.rfind('.');
  if (last == std::string::npos) return "10.0.0." + std::to_string(n);
  return cidr.substr(0, last) + "." + std::to_string(n);
}

// The two reply shapes every action uses: "return" true with "results", or "return" false with
// "reason".
Json ControllerEmulator::ok(const Json& results) { return Json{{"return", true}, {"results", results}}; }

Json ControllerEmulator::refused(const std::string& reason) { return Json{{"return", false}, {"reason", reason}}; }

}  // namespace trelmark::testing
