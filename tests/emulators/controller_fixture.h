#pragma once
// A running test controller for one test: fresh certificates in a temp folder,
// the client pointed at its CA bundle, Globals at its address and a session.
#include <cstdlib>
#include <memory>
#include <string>

#include "emulators/controller_emulator.h"
#include "package/Globals.h"
#include "package/controller.h"
#include "support/test_support.h"

namespace trelmark::testing {

class ControllerTestEnv {
 public:
  ControllerTestEnv() : certs_(makeTestCertificates(dir_.path())) {
    controller_ = std::make_unique<ControllerEmulator>(certs_.serverCert, certs_.serverKey);
    controller_->start();
    ::setenv("TRELMARK_CONTROLLER_CA_BUNDLE", certs_.caCert.c_str(), 1);
    ::unsetenv("TRELMARK_CONTROLLER_TLS_VERIFY");
    ::unsetenv("TRELMARK_CONTROLLER_TIMEOUT");
    resetControllerClientForTests();
    Globals::controller_ip = controller_->address();
    Globals::CID = controller_->openSession();
  }
  ~ControllerTestEnv() {
    controller_->stop();
    ::unsetenv("TRELMARK_CONTROLLER_CA_BUNDLE");
    ::unsetenv("TRELMARK_CONTROLLER_TLS_VERIFY");
    ::unsetenv("TRELMARK_CONTROLLER_TIMEOUT");
  }

  ControllerEmulator& controller() { return *controller_; }
  const TestCertificates& certs() const { return certs_; }
  std::string url(const std::string& path = "/v2/api") const { return "https://" + controller_->address() + path; }

 private:
  TempDir dir_;
  TestCertificates certs_;
  std::unique_ptr<ControllerEmulator> controller_;
};

}  // namespace trelmark::testing
