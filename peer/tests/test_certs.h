// Certificates made at test time for the TLS tests of the link: two
// unrelated CAs, a server certificate for localhost and 127.0.0.1 and one
// for another name, both issued by the first CA. P-256 keys, valid from an
// hour ago for a day. Test-only.
#pragma once

#include <memory>
#include <string>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace velmor::peer::test_pki {

// The name the second server certificate is issued for.
inline constexpr const char* kOtherServerName = "transactor.velmor.test";

// Everything is PEM text, independent of OpenSSL objects. The CA private keys are left out, so
// nothing more can be issued once make returns.
struct TestPki {
  std::string ca_pem;        // the CA both server certificates chain to
  std::string other_ca_pem;  // an unrelated CA
  std::string local_cert_pem;  // localhost, 127.0.0.1
  std::string local_key_pem;
  std::string named_cert_pem;  // kOtherServerName only
  std::string named_key_pem;

  static TestPki make();
};

namespace detail {

struct PKeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertDeleter {
  void operator()(X509* x) const { X509_free(x); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};

// Key and certificate stay together because issuing needs both from the issuer: the certificate
// for its name and key identifier, the key for the signature.
struct Issued {
  std::unique_ptr<EVP_PKEY, PKeyDeleter> key;
  std::unique_ptr<X509, CertDeleter> cert;
};

// The value uses OpenSSL's configuration syntax, where a leading "critical," sets the critical
// flag. X509_add_ext stores a copy, so the original is freed here; -1 appends it at the end.
inline void add_ext(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value);
  if (ext) {
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
}

// Signed by `issuer`, or self-signed when it is null.
inline Issued issue(const char* common_name, const Issued* issuer, bool ca, const char* alt_names) {
  Issued out;
  out.key.reset(EVP_EC_gen("P-256"));
  out.cert.reset(X509_new());
  X509* x = out.cert.get();
  // The field counts from zero, so 2 means X.509 version 3, which extensions require.
  X509_set_version(x, 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // The bytes are read big-endian, so this clears the top bit of the number: 0xff becomes 0x7f.
  // DER would otherwise need an extra leading zero octet to keep the serial positive.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 24 * 3600);
  X509_set_pubkey(x, out.key.get());
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  // A self-signed certificate is its own issuer. The subject must already be set, since the issuer
  // name is copied from it.
  X509* issuer_cert = issuer ? issuer->cert.get() : x;
  X509_set_issuer_name(x, X509_get_subject_name(issuer_cert));
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The extensions below read from this context: "hash" needs the public key set above, and
  // "keyid:always" needs the issuer's subject key identifier, which issue adds to every
  // certificate.
  X509V3_set_ctx(&ctx, issuer_cert, x, nullptr, nullptr, 0);
  add_ext(x, &ctx, NID_basic_constraints, ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
  add_ext(x, &ctx, NID_key_usage, ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature");
  add_ext(x, &ctx, NID_subject_key_identifier, "hash");
  if (issuer) add_ext(x, &ctx, NID_authority_key_identifier, "keyid:always");
  if (alt_names) add_ext(x, &ctx, NID_subject_alt_name, alt_names);
  if (!ca) add_ext(x, &ctx, NID_ext_key_usage, "serverAuth");
  // Signing comes last because the signature covers all the fields; a later change would
  // invalidate it.
  X509_sign(x, issuer ? issuer->key.get() : out.key.get(), EVP_sha256());
  return out;
}

// The pointer refers to the BIO's own buffer, which has no terminating zero, so the text is copied
// by length before the caller frees the BIO.
inline std::string bio_text(BIO* bio) {
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(len));
}

inline std::string cert_pem(X509* cert) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  return bio_text(bio.get());
}

// The null cipher and passphrase arguments write the key unencrypted, so it loads without a
// password.
inline std::string key_pem(EVP_PKEY* key) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  return bio_text(bio.get());
}

}  // namespace detail

inline TestPki TestPki::make() {
  using namespace detail;
  Issued ca = issue("velmor link test CA", nullptr, true, nullptr);
  // Same name as the first CA but a different key, so a certificate checked against the wrong CA
  // is rejected by its key, not by a name mismatch.
  Issued other_ca = issue("velmor link test CA", nullptr, true, nullptr);
  // Both forms are listed because a client that connects by address is matched against IP entries,
  // not DNS ones.
  Issued local = issue("localhost", &ca, false, "DNS:localhost,IP:127.0.0.1");
  std::string named_alt = std::string("DNS:") + kOtherServerName;
  Issued named = issue(kOtherServerName, &ca, false, named_alt.c_str());
  TestPki pki;
  pki.ca_pem = cert_pem(ca.cert.get());
  pki.other_ca_pem = cert_pem(other_ca.cert.get());
  pki.local_cert_pem = cert_pem(local.cert.get());
  pki.local_key_pem = key_pem(local.key.get());
  pki.named_cert_pem = cert_pem(named.cert.get());
  pki.named_key_pem = key_pem(named.key.get());
  return pki;
}

}  // namespace velmor::peer::test_pki
