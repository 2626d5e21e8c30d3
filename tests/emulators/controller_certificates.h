#pragma once
// Certificates for the test controller, made at test time: a test CA that
// clients trust through a CA bundle, and a server certificate it signed.
#include <string>

namespace trelmark::testing {

struct TestCertificates {
  std::string caCert;      // PEM of the test CA, the bundle a client trusts
  std::string serverCert;  // PEM of the server certificate (127.0.0.1, localhost)
  std::string serverKey;   // PEM of its key
};

// Makes a fresh test CA and a server certificate signed by it in `dir`
// (ca.pem, server.pem, server.key).
TestCertificates makeTestCertificates(const std::string& dir);

}  // namespace trelmark::testing
