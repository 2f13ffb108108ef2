#include "tests/support/link/test_certificates.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <functional>
#include <memory>

namespace velmor::testing::link {

namespace {

struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};

struct Issued {
  std::unique_ptr<EVP_PKEY, PKeyFree> key;
  std::unique_ptr<X509, X509Free> cert;
};

void add_ext(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
  if (X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value)) {
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
}

Issued issue(const char* common_name, const Issued* issuer, const char* alt_names) {
  Issued out;
  out.key.reset(EVP_EC_gen("P-256"));
  out.cert.reset(X509_new());
  X509* x = out.cert.get();
  X509_set_version(x, 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 7 * 24 * 3600);
  X509_set_pubkey(x, out.key.get());
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  X509* issuer_cert = issuer ? issuer->cert.get() : x;
  X509_set_issuer_name(x, X509_get_subject_name(issuer_cert));
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer_cert, x, nullptr, nullptr, 0);
  bool ca = issuer == nullptr;
  add_ext(x, &ctx, NID_basic_constraints, ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
  add_ext(x, &ctx, NID_key_usage, ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature,keyEncipherment");
  add_ext(x, &ctx, NID_subject_key_identifier, "hash");
  if (issuer) add_ext(x, &ctx, NID_authority_key_identifier, "keyid:always");
  if (alt_names) add_ext(x, &ctx, NID_subject_alt_name, alt_names);
  if (!ca) add_ext(x, &ctx, NID_ext_key_usage, "serverAuth");
  X509_sign(x, issuer ? issuer->key.get() : out.key.get(), EVP_sha256());
  return out;
}

std::string pem_of(const std::function<void(BIO*)>& write) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  write(bio.get());
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

}  // namespace

TestCertificates make_test_certificates() {
  Issued ca = issue("velmor test CA", nullptr, nullptr);
  Issued server = issue("127.0.0.1", &ca, "IP:127.0.0.1,DNS:localhost");
  Issued other = issue("velmor other CA", nullptr, nullptr);
  std::string named_alt = std::string("DNS:") + kNamedServerName;
  Issued named = issue(kNamedServerName, &ca, named_alt.c_str());
  TestCertificates out;
  out.ca_pem = pem_of([&](BIO* b) { PEM_write_bio_X509(b, ca.cert.get()); });
  out.server_cert_pem = pem_of([&](BIO* b) { PEM_write_bio_X509(b, server.cert.get()); });
  out.server_key_pem =
      pem_of([&](BIO* b) { PEM_write_bio_PrivateKey(b, server.key.get(), nullptr, nullptr, 0, nullptr, nullptr); });
  out.other_ca_pem = pem_of([&](BIO* b) { PEM_write_bio_X509(b, other.cert.get()); });
  out.named_server_cert_pem = pem_of([&](BIO* b) { PEM_write_bio_X509(b, named.cert.get()); });
  out.named_server_key_pem =
      pem_of([&](BIO* b) { PEM_write_bio_PrivateKey(b, named.key.get(), nullptr, nullptr, 0, nullptr, nullptr); });
  return out;
}

}  // namespace velmor::testing::link
