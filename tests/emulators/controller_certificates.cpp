// Test certificates: a fresh CA and a server certificate for 127.0.0.1 signed by
// it, made at test time so that no key is checked in and clients verify as usual.
#include "emulators/controller_certificates.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <stdexcept>

namespace trelmark::testing {
namespace {

using PKeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

PKeyPtr newKey() {
  // An EC P-256 key. A null result is thrown as an error, and the unique_ptr frees the key on
  // every path.
  EVP_PKEY* k = EVP_EC_gen("P-256");
  if (!k) throw std::runtime_error("test key generation failed");
  return PKeyPtr(k, EVP_PKEY_free);
}

void addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Passing issuer and subject lets "hash" and "keyid:always" find the key identifiers they need.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) throw std::runtime_error("test certificate extension failed");
  // X509_add_ext stores its own copy, so the extension built here is freed right after.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

X509Ptr newCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuerKey, long serial) {
  X509Ptr cert(X509_new(), X509_free);
  // Version field 2 means X.509 v3, since the field counts from zero.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Valid from one hour back to 7*24*3600 = 604800 seconds ahead.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  // A null issuer makes a self-signed certificate: the issuer name is its own subject, and below
  // it is signed with its own key.
  X509* iss = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(iss));
  if (!issuer) {
    addExt(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE");
    addExt(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    addExt(cert.get(), cert.get(), NID_subject_key_identifier, "hash");
  } else {
    addExt(cert.get(), issuer, NID_basic_constraints, "critical,CA:FALSE");
    addExt(cert.get(), issuer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    addExt(cert.get(), issuer, NID_ext_key_usage, "serverAuth");
    addExt(cert.get(), issuer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    addExt(cert.get(), issuer, NID_authority_key_identifier, "keyid:always");
  }
  // Signs with SHA-256, using issuerKey when given and otherwise the certificate's own key.
  if (!X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_sha256()))
    throw std::runtime_error("test signing failed");
  return cert;
}

void writePem(const std::string& path, const std::function<int(FILE*)>& write) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) throw std::runtime_error("cannot write " + path);
  // The file is closed before the result is checked. A failed PEM write throws, and the partly
  // written file stays behind.
  int ok = write(f);
  std::fclose(f);
  if (!ok) throw std::runtime_error("cannot write " + path);
}

}  // namespace

TestCertificates makeTestCertificates(const std::string& dir) {
  PKeyPtr caKey = newKey();
  // Serials 1 and 2 keep the CA and server certificates apart.
  X509Ptr ca = newCert(caKey.get(), "Trelmark Test CA", nullptr, nullptr, 1);
  PKeyPtr srvKey = newKey();
  X509Ptr srv = newCert(srvKey.get(), "127.0.0.1", ca.get(), caKey.get(), 2);
  // Three files under dir, overwritten if present. The CA key is never written, so once this
  // returns nothing else can be signed by this CA.
  TestCertificates out{dir + "/ca.pem", dir + "/server.pem", dir + "/server.key"};
  writePem(out.caCert, [&](FILE* f) { return PEM_write_X509(f, ca.get()); });
  writePem(out.serverCert, [&](FILE* f) { return PEM_write_X509(f, srv.get()); });
  writePem(out.serverKey,
           [&](FILE* f) { return PEM_write_PrivateKey(f, srvKey.get(), nullptr, nullptr, 0, nullptr, nullptr); });
  return out;
}

}  // namespace trelmark::testing
