/*
 * Issues a CA, two server certificates that it signs and a second CA that signs neither, in that
 * order because a signed certificate takes a pointer to its issuer.
 */
#include "tests/support/link/test_certificates.h"

#include "tests/support/core/certificate_issuer.h"

namespace velmor::testing::link {

TestCertificates make_test_certificates() {
  IssuedCertificate ca = issue_certificate("velmor test CA", nullptr);
  IssuedCertificate server = issue_certificate("127.0.0.1", &ca, "IP:127.0.0.1,DNS:localhost", "serverAuth");
  IssuedCertificate other = issue_certificate("velmor other CA", nullptr);
  std::string named_alt = std::string("DNS:") + kNamedServerName;
  IssuedCertificate named = issue_certificate(kNamedServerName, &ca, named_alt.c_str(), "serverAuth");
  TestCertificates out;
  out.ca_pem = ca.cert_pem();
  out.server_cert_pem = server.cert_pem();
  out.server_key_pem = server.key_pem();
  out.other_ca_pem = other.cert_pem();
  out.named_server_cert_pem = named.cert_pem();
  out.named_server_key_pem = named.key_pem();
  return out;
}

}  // namespace velmor::testing::link
