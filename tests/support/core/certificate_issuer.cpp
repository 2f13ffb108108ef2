/*
 * Builds a key pair and an X.509 certificate in one pass through OpenSSL, and prints either as PEM
 * by way of an in-memory BIO. A null issuer makes the new certificate its own issuer and signer;
 * otherwise the issuer's name and private key are used. Signing comes last because the signature
 * covers every field and extension set before it.
 */
#include "tests/support/core/certificate_issuer.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace velmor::testing {
namespace {

void add_ext(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
  if (X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value)) {
    X509_add_ext(cert, ext, -1);
    // X509_add_ext stores its own copy, so this one still has to be freed here.
    X509_EXTENSION_free(ext);
  }
}

template <class Write>
std::string pem_of(Write write) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  write(bio.get());
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  // The bytes belong to the BIO, so they are copied into the string before the BIO is freed on
  // return.
  return std::string(data, static_cast<size_t>(len));
}

}  // namespace

std::string IssuedCertificate::cert_pem() const {
  return pem_of([&](BIO* b) { PEM_write_bio_X509(b, cert_.get()); });
}

std::string IssuedCertificate::key_pem() const {
  return pem_of([&](BIO* b) { PEM_write_bio_PrivateKey(b, key_.get(), nullptr, nullptr, 0, nullptr, nullptr); });
}

IssuedCertificate issue_certificate(const char* common_name, const IssuedCertificate* issuer,
                                    const char* alt_names, const char* ext_usage) {
  IssuedCertificate out;
  out.key_.reset(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  out.cert_.reset(X509_new(), &X509_free);
  X509* x = out.cert_.get();
  // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(x, 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit keeps the DER integer within 16 bytes, with no leading zero byte added.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 7 * 24 * 3600);
  X509_set_pubkey(x, out.key_.get());
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  X509* issuer_cert = issuer ? issuer->cert_.get() : x;
  X509_set_issuer_name(x, X509_get_subject_name(issuer_cert));
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context supplies the keys behind the symbolic values below: "hash" uses the subject's
  // public key, set above, and "keyid" copies the issuer's subject key identifier.
  X509V3_set_ctx(&ctx, issuer_cert, x, nullptr, nullptr, 0);
  bool ca = issuer == nullptr;
  add_ext(x, &ctx, NID_basic_constraints, ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
  add_ext(x, &ctx, NID_key_usage, ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature,keyEncipherment");
  add_ext(x, &ctx, NID_subject_key_identifier, "hash");
  if (issuer) add_ext(x, &ctx, NID_authority_key_identifier, "keyid:always");
  if (alt_names) add_ext(x, &ctx, NID_subject_alt_name, alt_names);
  if (ext_usage) add_ext(x, &ctx, NID_ext_key_usage, ext_usage);
  X509_sign(x, issuer ? issuer->key_.get() : out.key_.get(), EVP_sha256());
  return out;
}

}  // namespace velmor::testing
