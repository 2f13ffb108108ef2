// A small X.509 issuer for tests that need TLS: P-256 keys and certificates
// valid from an hour ago for a week, each self-signed (a CA) or signed by
// another issued CA, written out as PEM text. Made fresh by every call.
//
// An IssuedCertificate is immutable once made; copies share the key and
// certificate, and const methods may be called from any thread.
#pragma once

#include <openssl/types.h>

#include <memory>
#include <string>

namespace velmor::testing {

class IssuedCertificate {
 public:
  std::string cert_pem() const;
  std::string key_pem() const;

 private:
  friend IssuedCertificate issue_certificate(const char*, const IssuedCertificate*, const char*, const char*);
  std::shared_ptr<EVP_PKEY> key_;
  std::shared_ptr<X509> cert_;
};

// With no `issuer` the certificate is a self-signed CA (basic constraints
// CA:TRUE, key usage keyCertSign and cRLSign). Otherwise it is an end-entity
// certificate signed by `issuer` (CA:FALSE, digitalSignature and
// keyEncipherment, an authority key id). `alt_names` is an OpenSSL
// subjectAltName value ("IP:127.0.0.1,DNS:localhost") and `ext_usage` an
// extendedKeyUsage value ("serverAuth"); null leaves either out.
IssuedCertificate issue_certificate(const char* common_name, const IssuedCertificate* issuer,
                                    const char* alt_names = nullptr, const char* ext_usage = nullptr);

}  // namespace velmor::testing
