// The test controller as a program, for end-to-end tests of the real binaries.
//   test_controller --make-certs DIR
//   test_controller --cert PEM --key PEM [--port N] [--username U] [--password P] [--aws-peer URL]
// With --aws-peer (the AWS test peer, http://127.0.0.1:PORT) it deploys into
// that peer's account as on AWS: a gateway takes only an Elastic IP the
// account holds and nothing else does, and one on a new address gets it
// allocated there (see ControllerEmulator::holdAddressesIn).
// Prints "port <n>" once it listens and serves until SIGTERM or SIGINT. State, faults and the request log are reached
// through
// /__emulator/{gateways,faults,requests,answers,reset} on the same address.
#include <unistd.h>

#include <csignal>
#include <iostream>
#include <string>

#include "emulators/controller_emulator.h"

namespace {
volatile std::sig_atomic_t stopRequested = 0;
void onSignal(int) { stopRequested = 1; }
}  // namespace

int main(int argc, char** argv) {
  std::string cert, key, makeCerts, awsPeer, username = "admin", password = "test-controller-password";
  int port = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << "test_controller: " << a << " needs a value\n";
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--cert")
      cert = next();
    else if (a == "--key")
      key = next();
    else if (a == "--port")
      port = std::stoi(next());
    else if (a == "--username")
      username = next();
    else if (a == "--password")
      password = next();
    else if (a == "--aws-peer")
      awsPeer = next();
    else if (a == "--make-certs")
      makeCerts = next();
    else {
      std::cerr << "test_controller: unknown argument " << a << "\n";
      return 2;
    }
  }
  try {
    if (!makeCerts.empty()) {
      auto c = trelmark::testing::makeTestCertificates(makeCerts);
      std::cout << "ca " << c.caCert << "\ncert " << c.serverCert << "\nkey " << c.serverKey << std::endl;
      return 0;
    }
    if (cert.empty() || key.empty()) {
      std::cerr << "test_controller: --cert and --key are required\n";
      return 2;
    }
    // A client killed mid-connection must not take the controller down with
    // it: writing to its socket (a TLS close included) would raise SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);
    trelmark::testing::ControllerEmulator controller(cert, key, username, password);
    controller.holdAddressesIn(awsPeer);
    controller.start(port);
    std::signal(SIGTERM, onSignal);
    std::signal(SIGINT, onSignal);
    std::cout << "port " << controller.port() << std::endl;
    while (!stopRequested) ::usleep(100 * 1000);
    controller.stop();
  } catch (const std::exception& e) {
    std::cerr << "test_controller: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
