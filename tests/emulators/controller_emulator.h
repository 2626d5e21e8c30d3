#pragma once
// An HTTPS test controller: a login that issues session ids, a gateway table,
// the actions the program sends, a request log, and faults on demand.
// Runs in-process (tests) or as the `test_controller` program.
// The actions are registered by feature through the table in
// controller_actions.cpp; each feature's actions live in a file of their own.
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "emulators/controller_certificates.h"
#include "package/json.h"

namespace trelmark::testing {

using Fields = std::vector<std::pair<std::string, std::string>>;

// One request as the controller saw it.
struct LoggedRequest {
  std::string method;  // "GET", "POST"
  std::string path;    // "/v1/api", "/v2/api"
  Fields query;        // fields of the query string, in order
  Fields body;         // fields of the form body, in order
  double time = 0;     // when it came, in seconds since the epoch

  // Where the fields travelled: "body", "query", "both" or "none".
  std::string fieldsIn() const;
  // Body fields, else query fields.
  const Fields& fields() const;
  std::vector<std::string> names() const;
  bool has(const std::string& name) const;
  std::string field(const std::string& name) const;  // "" when absent
  std::string action() const { return field("action"); }
  Json toJson() const;
  static LoggedRequest fromJson(const Json& j);
};

// One gateway of the controller.
struct EmuGateway {
  std::string name;
  std::string primary;      // empty: a primary gateway; else the primary it belongs to
  std::string kind = "hs";  // "hs" or "classic"
  std::string account_name;
  std::string vpc_id;
  std::string region;
  std::string subnet_cidr;
  std::string subnet_id;
  std::string private_ip;
  std::string public_ip;
  std::string size;
  bool snat = false;
  std::string tag;
  std::string transit_gw;  // the transit gateway it is attached to; empty: none
  std::string zone;        // availability zone
  bool high_perf = false;
  std::string domain;  // network domain of its transit attachment
  bool fqdn_discovery = false;
  std::string customized_cidrs;  // comma-separated, as the controller keeps them
  bool new_address = false;      // its Elastic IP was allocated for it: released with it

  Json toJson() const;
  static EmuGateway fromJson(const Json& j);
};

// How the controller answers where its documentation leaves the answer open;
// tests switch between the plausible variants and run the client against each.
struct ControllerAnswers {
  // Names the controller gives HA gateways it names itself.
  enum class HaNames {
    Hagw,      // <primary>-hagw, <primary>-hagw-2, ...
    Numbered,  // <primary>-ha-1, <primary>-ha-2, ...
  } haNames = HaNames::Hagw;
  // Whether an accepted HA creation names the new gateway in `ha_gw_name`.
  bool haNameInReply = true;
  // What list_vpcs_summary answers for an HA gateway's name.
  enum class HaLookup {
    PrimarySummary,  // the summary of its primary, with the HA list
    OwnSummary,      // the HA gateway's own summary
    Nothing,         // an empty list
  } haLookup = HaLookup::PrimarySummary;
  // What deleting a primary that still has HA gateways does.
  enum class PrimaryWithHa {
    Refuse,   // refused until the HA gateways are gone
    Cascade,  // deletes the HA gateways with it
    Orphan,   // deletes the primary alone; its HA gateways stay
  } deletePrimaryWithHa = PrimaryWithHa::Refuse;
  // Whether the entries of list_vpcs_summary carry the gateway's vpc_id (the
  // five keys that describe a summary do not include it).
  bool summaryVpcId = true;

  Json toJson() const;
  static ControllerAnswers fromJson(const Json& j);
  // "hagw/in-reply/primary-summary/refuse/vpc-in-summary", for test names.
  std::string label() const;
  // Every combination of the variants.
  static std::vector<ControllerAnswers> all();
};

class ControllerEmulator {
 public:
  // What an action handler sees and returns.
  struct Call {
    const LoggedRequest& request;
    ControllerEmulator& controller;  // its state mutex is held
    const std::string& field(const std::string& name) const;
    bool has(const std::string& name) const { return request.has(name); }
  };
  using Action = std::function<Json(Call&)>;

  ControllerEmulator(std::string certFile, std::string keyFile, std::string username = "admin",
                     std::string password = "test-controller-password");
  ~ControllerEmulator();
  ControllerEmulator(const ControllerEmulator&) = delete;
  ControllerEmulator& operator=(const ControllerEmulator&) = delete;

  // Listens on 127.0.0.1 (port 0: a free one).
  void start(int port = 0);
  void stop();
  int port() const { return port_; }
  // "127.0.0.1:<port>", what the program takes as the controller address.
  std::string address() const;

  // Adds or replaces an action; later features register theirs this way.
  void setAction(const std::string& action, Action handler);

  // A valid session id without a login request.
  std::string openSession();

  // Gateway table.
  void addGateway(const EmuGateway& gw);
  std::optional<EmuGateway> gateway(const std::string& name) const;
  std::vector<EmuGateway> gateways() const;
  // The answers where the controller's behaviour is open (kept by reset()).
  void setAnswers(const ControllerAnswers& answers);
  ControllerAnswers answers() const;

  // The AWS peer (moto_server.py, "http://127.0.0.1:PORT") whose account
  // the controller deploys into, as on AWS: a gateway on an Elastic IP
  // takes that address only when the account holds it and nothing else
  // does (else the deployment is refused), a gateway on a new address gets
  // one allocated there; a deleted gateway lets go of its address, and
  // releases one allocated for it. Empty (the default): any address is
  // taken and none is held. Kept by reset().
  void holdAddressesIn(const std::string& awsEndpoint);

  // Subnet ids the controller reports for a CIDR (default: derived from it).
  void setSubnetId(const std::string& cidr, const std::string& subnetId);

  // Access accounts (records as list_accounts shows them) and the
  // controller's own AWS account number, which reset() keeps.
  void addAccount(const Json& account);
  Json accounts() const;
  void setControllerAccountNumber(const std::string& number);

  // Faults for an action; `times` < 0: every request, else the next `times`.
  void refuse(const std::string& action, const std::string& reason, int times = -1);
  void failWith500(const std::string& action, int times = -1);
  void hang(const std::string& action, int times = -1);
  // The action is carried out, its reply held back for `seconds` (a deployment).
  void slow(const std::string& action, double seconds, int times = -1);
  // A reply of the action is replaced by this JSON value.
  void replyWith(const std::string& action, const Json& reply, int times = -1);
  void clearFaults();

  // Interruption harness: counts the state-changing actions (all but login,
  // get_* and list_*) from this call on. kind "refuse": the at-th is refused;
  // "hang": it is carried out and its reply held until releaseInterruption()
  // (or stop), so the caller can be killed meanwhile. at 0 only counts.
  void interruptAt(int at, const std::string& kind);
  // {"count", "hanging", "operations"} since interruptAt.
  Json changes() const;
  void releaseInterruption();

  // An operator's hand change on AWS (the AWS peer's change, as
  // HandChange::change in support/moto.h has it) that the AWS peer makes in
  // `region` right before this controller's k-th request of `action` (k >= 1,
  // counted from this call on), as an operator changes AWS while the
  // controller works; once. Without an AWS peer it is logged as not made.
  void handChangeAt(const std::string& action, int k, const Json& change, const std::string& region = "us-east-1");
  // The hand changes asked for, oldest first: {"action", "request" (its
  // index in requests()), "change", "made" (the AWS peer's record of it:
  // "done", "error", "request" (the AWS request log's index of the last
  // request before it), ...)}.
  Json handChanges() const;

  std::vector<LoggedRequest> requests() const;
  std::vector<LoggedRequest> requests(const std::string& action) const;
  std::vector<std::string> actions() const;  // actions in order
  void clearRequests();
  // Resets gateways, accounts, sessions, faults, hand changes and the log.
  void reset();
  // The gateways, accounts, sessions, subnet ids, answers and AWS peer taken
  // under `name`; restore gives them back (as often as asked) and clears the
  // faults, interruption, hand changes and log as reset does. Addresses and session ids
  // made later never repeat one a snapshot holds. False: no such snapshot.
  void snapshot(const std::string& name);
  bool restore(const std::string& name);

  // Used by actions (state mutex held).
  std::vector<EmuGateway>& table() { return gateways_; }
  const ControllerAnswers& currentAnswers() const { return answers_; }
  EmuGateway* find(const std::string& name);
  std::string subnetIdFor(const std::string& cidr) const;
  // Sets the public IP of a gateway about to be deployed on `eip` (empty: a
  // new address), taking the address in the AWS peer when there is one;
  // the reason the controller refuses the deployment, if it does.
  std::optional<std::string> takeAddress(EmuGateway& g, const std::string& eip);
  Json& accountTable() { return accounts_; }
  const std::string& controllerAccountNumber() const { return controllerAccountNumber_; }
  static std::string privateIpIn(const std::string& cidr, int n);
  static Json ok(const Json& results);
  static Json refused(const std::string& reason);
  // Whether an action changes state (what the interruption harness counts).
  static bool isStateChanging(const std::string& action);

 private:
  struct Fault {
    std::string kind;  // refuse, error500, hang, reply, slow, cut (carried out, its reply stopped half-way)
    std::string reason;
    Json reply;
    int times;
    double seconds = 0;  // slow: how long the reply is held
  };
  struct Outcome {
    int status = 200;
    std::string body;
    bool hang = false;
    double delay = 0;   // seconds before the reply goes
    bool cut = false;   // the reply stops half-way through its body
    bool held = false;  // an interrupted change: hangs until released
    int generation = 0;
  };
  struct Interruption {
    int at = 0;
    std::string kind = "refuse";
    std::vector<std::string> seen;
    bool hanging = false;
  };
  struct HandTrigger {
    std::string action;
    int after;  // requests of the action still to let pass
    Json change;
    std::string region;
  };
  struct Saved {
    std::vector<std::string> sessions;
    std::vector<EmuGateway> gateways;
    std::map<std::string, std::string> subnetIds;
    ControllerAnswers answers;
    std::string awsPeer;
    Json accounts;
    std::string controllerAccountNumber;
  };
  void registerBuiltinActions();
  void acceptLoop();
  void serveConnection(int fd);
  Outcome handle(const LoggedRequest& req);
  Outcome handleControl(const std::string& method, const std::string& path, const std::string& body);
  void addFault(const std::string& action, Fault f);
  // Lets go of the addresses of gateways an action removed (the table
  // before the action, by name).
  void releaseAddresses(const std::map<std::string, EmuGateway>& before);
  // The hand change due before this request (the last one logged), if any.
  void handChangeBefore(const std::string& action);
  std::string nextPublicIp();

  std::string certFile_, keyFile_, username_, password_;
  void* ctx_ = nullptr;  // SSL_CTX
  int listenFd_ = -1;
  int port_ = 0;
  bool stopping_ = false;
  std::thread acceptThread_;
  std::vector<std::thread> connections_;
  std::mutex connMutex_;

  mutable std::mutex mutex_;
  std::condition_variable hangCv_;
  std::map<std::string, Action> actions_;
  std::map<std::string, std::vector<Fault>> faults_;
  Interruption interruption_;
  std::vector<HandTrigger> handTriggers_;
  Json handChanges_ = Json::array();
  int releases_ = 0;  // a held reply goes once this moves on
  std::vector<LoggedRequest> log_;
  std::vector<std::string> sessions_;
  std::vector<EmuGateway> gateways_;
  std::map<std::string, std::string> subnetIds_;
  ControllerAnswers answers_;
  std::string awsPeer_;
  Json accounts_ = Json::array();
  std::string controllerAccountNumber_ = "111122223333";
  int ipCounter_ = 0;
  int sessionCounter_ = 0;
  std::map<std::string, Saved> snapshots_;
};

}  // namespace trelmark::testing
