/*
 * Runs the test_controller program as a child process: the constructor makes its certificates,
 * forks and execs it with them and the credentials, and reads the port it prints. Every other
 * method goes through control, one HTTPS request on a fresh curl handle that trusts only the
 * generated CA, and returns the parsed JSON reply. Test hooks post JSON to the /__emulator/
 * endpoints; postForm and operate use the API at /v1/api as a client would. The destructor ends
 * the child with SIGTERM and waits for it.
 */
#include "emulators/controller_process.h"

#include <curl/curl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

namespace trelmark::testing {
namespace {

// Appends each chunk to the std::string given as CURLOPT_WRITEDATA and reports the whole chunk
// taken, since a smaller count makes curl abort the transfer.
size_t collect(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

}  // namespace

ControllerProcess::ControllerProcess(const std::string& program, const std::string& dir, const std::string& username,
                                     const std::string& password)
    : certs_(makeTestCertificates(dir)), username_(username), password_(password) {
  // Arguments are built before the fork; the child only execs.
  std::vector<std::string> args{program,      "--cert", certs_.serverCert, "--key", certs_.serverKey,
                                "--username", username, "--password",      password};
  // argv points into the strings of args, so args must outlive execv; the trailing nullptr ends
  // the list as execv requires.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int out[2];
  if (::pipe(out) != 0) throw std::runtime_error("pipe failed");
  pid_ = ::fork();
  // Child: its standard output becomes the pipe's write end; if execv returns, _exit(127) ends it
  // without running the parent's cleanup.
  if (pid_ == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[0]);
    ::close(out[1]);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  // The parent closed its write end, so if the child's stdout closes before a port line comes,
  // fscanf sees end of file and the constructor throws.
  FILE* f = ::fdopen(out[0], "r");
  int port = 0;
  // The program's first output must be "port N": "port 43817" sets port_ to 43817.
  if (!f || std::fscanf(f, "port %d", &port) != 1) {
    if (f) std::fclose(f);
    throw std::runtime_error("test_controller did not start: " + program);
  }
  std::fclose(f);
  port_ = port;
}

ControllerProcess::~ControllerProcess() {
  // pid_ stays -1 unless fork returned a pid; waitpid blocks until the child has exited, so no
  // zombie is left.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

Json ControllerProcess::control(const std::string& method, const std::string& path, const std::string& body) const {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  std::string url = "https://" + address() + path;
  std::string reply;
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CAINFO, certs_.caCert.c_str());
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 30L);
  // Keeps curl from using signals for its timeout, so calls from several test threads do not
  // disturb each other.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply);
  if (method == "POST") {
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
  }
  CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // A transport error or any status but 200 throws with curl's message and the reply body, so a
  // refused control request such as restoring an unknown snapshot throws.
  if (rc != CURLE_OK || status != 200) {
    throw std::runtime_error("test controller " + path + " failed: " + curl_easy_strerror(rc) + " " + reply);
  }
  return Json::parse(reply);
}

std::vector<LoggedRequest> ControllerProcess::requests() const {
  std::vector<LoggedRequest> out;
  for (const auto& r : control("GET", "/__emulator/requests")) out.push_back(LoggedRequest::fromJson(r));
  return out;
}

std::vector<std::string> ControllerProcess::actions() const {
  std::vector<std::string> out;
  // One entry per logged request, taken from its action field; a request without one gives "".
  for (const auto& r : requests()) out.push_back(r.action());
  return out;
}

std::vector<EmuGateway> ControllerProcess::gateways() const {
  std::vector<EmuGateway> out;
  for (const auto& g : control("GET", "/__emulator/gateways")) out.push_back(EmuGateway::fromJson(g));
  return out;
}

void ControllerProcess::addGateways(const std::vector<EmuGateway>& gws) {
  Json a = Json::array();
  for (const auto& g : gws) a.push_back(g.toJson());
  control("POST", "/__emulator/gateways", a.dump());
}

Json ControllerProcess::accounts() const { return control("GET", "/__emulator/accounts"); }

void ControllerProcess::addAccounts(const Json& accounts) { control("POST", "/__emulator/accounts", accounts.dump()); }

void ControllerProcess::fault(const std::string& action, const std::string& kind, const std::string& reason, int times,
                              const Json& reply) {
  Json f{{"action", action}, {"kind", kind}, {"reason", reason}, {"times", times}};
  // A null reply, the default, leaves the key out.
  if (!reply.is_null()) f["reply"] = reply;
  control("POST", "/__emulator/faults", f.dump());
}

void ControllerProcess::slow(const std::string& action, double seconds, int times) {
  control("POST", "/__emulator/faults",
          Json{{"action", action}, {"kind", "slow"}, {"times", times}, {"seconds", seconds}}.dump());
}

void ControllerProcess::setAnswers(const ControllerAnswers& answers) {
  control("POST", "/__emulator/answers", answers.toJson().dump());
}

void ControllerProcess::reset() { control("POST", "/__emulator/reset"); }

void ControllerProcess::snapshot(const std::string& name) {
  control("POST", "/__emulator/snapshot", Json{{"name", name}}.dump());
}

void ControllerProcess::restore(const std::string& name) {
  control("POST", "/__emulator/restore", Json{{"name", name}}.dump());
}

void ControllerProcess::holdAddressesIn(const std::string& awsEndpoint) {
  control("POST", "/__emulator/aws-peer", Json{{"endpoint", awsEndpoint}}.dump());
}

void ControllerProcess::handChangeAt(const std::string& action, int k, const Json& change, const std::string& region) {
  control("POST", "/__emulator/hand-at",
          Json{{"action", action}, {"k", k}, {"change", change}, {"region", region}}.dump());
}

Json ControllerProcess::handChanges() const { return control("GET", "/__emulator/hand-changes"); }

void ControllerProcess::interruptAt(int at, const std::string& kind) {
  control("POST", "/__emulator/interrupt", Json{{"at", at}, {"kind", kind}}.dump());
}

Json ControllerProcess::changes() const { return control("GET", "/__emulator/changes"); }

void ControllerProcess::releaseInterruption() { control("POST", "/__emulator/release"); }

Json ControllerProcess::postForm(const std::vector<std::pair<std::string, std::string>>& fields) const {
  std::string body;
  for (const auto& [name, value] : fields) {
    char* escaped = curl_easy_escape(nullptr, value.c_str(), static_cast<int>(value.size()));
    // Values are URL-escaped, names go as they are, joined by '&':
    // {{"action","login"},{"username","a b"}} gives "action=login&username=a%20b".
    body += (body.empty() ? "" : "&") + name + "=" + escaped;
    curl_free(escaped);
  }
  return control("POST", "/v1/api", body);
}

Json ControllerProcess::operate(const std::string& action, const Json& fields) const {
  // Logs in afresh on each call and uses that login's CID, so no session of the test's is needed;
  // a login reply without CID makes at throw.
  const Json login = postForm({{"action", "login"}, {"username", username_}, {"password", password_}});
  std::vector<std::pair<std::string, std::string>> form{{"action", action}, {"CID", login.at("CID").get<std::string>()}};
  // Each field value is read as a string.
  for (const auto& [name, value] : fields.items()) form.emplace_back(name, value.get<std::string>());
  return postForm(form);
}

}  // namespace trelmark::testing
