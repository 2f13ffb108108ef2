// TLS material for tests of the gRPC channels: a test CA, a server
// certificate it signs for 127.0.0.1 and localhost (with its key), and an
// unrelated CA that must fail verification. Made fresh by every call (P-256
// keys, valid from an hour ago for a week), as PEM text.
#pragma once

#include <string>

namespace velmor::testing::link {

// The only name of the second server certificate, for tests of the
// server-name override.
inline constexpr const char* kNamedServerName = "transactor.velmor.test";

struct TestCertificates {
  std::string ca_pem;
  std::string server_cert_pem;
  std::string server_key_pem;
  std::string other_ca_pem;
  // Signed by the same CA for kNamedServerName alone.
  std::string named_server_cert_pem;
  std::string named_server_key_pem;
};

TestCertificates make_test_certificates();

}  // namespace velmor::testing::link
