#pragma once
// The `test_controller` program run as a child process, for end-to-end tests
// of the real binaries: certificates made in a folder of the test, the port
// read from the program, and its state, faults and request log reached over
// its /__emulator/ endpoints.
#include <sys/types.h>

#include <string>
#include <vector>

#include "emulators/controller_emulator.h"

namespace trelmark::testing {

class ControllerProcess {
 public:
  // `program`: path of test_controller; `dir`: a folder the test owns.
  ControllerProcess(const std::string& program, const std::string& dir, const std::string& username = "admin",
                    const std::string& password = "test-controller-password");
  ~ControllerProcess();
  ControllerProcess(const ControllerProcess&) = delete;
  ControllerProcess& operator=(const ControllerProcess&) = delete;

  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  const TestCertificates& certs() const { return certs_; }

  std::vector<LoggedRequest> requests() const;
  std::vector<std::string> actions() const;
  std::vector<EmuGateway> gateways() const;
  void addGateways(const std::vector<EmuGateway>& gws);
  Json accounts() const;
  void addAccounts(const Json& accounts);  // a list of account records
  // kind: "refuse", "error500", "hang", "cut" (carried out, its reply, declared
  // whole, stops half-way through the body) or "reply" (with `reply`).
  void fault(const std::string& action, const std::string& kind, const std::string& reason = "refused", int times = -1,
             const Json& reply = nullptr);
  // The action is carried out and its reply held back for `seconds`.
  void slow(const std::string& action, double seconds, int times = -1);
  // Where the controller's answers are open: which variant it plays.
  void setAnswers(const ControllerAnswers& answers);
  void reset();
  // See ControllerEmulator::snapshot and restore (which throws on an
  // unknown name).
  void snapshot(const std::string& name);
  void restore(const std::string& name);
  // See ControllerEmulator::holdAddressesIn.
  void holdAddressesIn(const std::string& awsEndpoint);
  // See ControllerEmulator::handChangeAt (`change`: HandChange::change of
  // support/moto.h) and handChanges.
  void handChangeAt(const std::string& action, int k, const Json& change, const std::string& region = "us-east-1");
  Json handChanges() const;
  // The interruption harness (see ControllerEmulator::interruptAt).
  void interruptAt(int at, const std::string& kind);
  Json changes() const;
  void releaseInterruption();
  // An operator's change through the controller's API, as its console makes
  // it: a log-in, then the action with `fields` (form fields, in order).
  // Its effects are those of the program's requests (a deleted gateway frees
  // its Elastic IP on the AWS peer). Returns the reply.
  Json operate(const std::string& action, const Json& fields) const;

 private:
  Json control(const std::string& method, const std::string& path, const std::string& body = "") const;

  Json postForm(const std::vector<std::pair<std::string, std::string>>& fields) const;

  TestCertificates certs_;
  std::string username_, password_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace trelmark::testing
