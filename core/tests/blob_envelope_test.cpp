/*
 * Pins down the encrypted blob format: 21 header bytes (8 of magic, 1 for the algorithm, 4 for the
 * epoch, 8 for the plaintext length), a 12-byte nonce, then ciphertext and a 16-byte tag, with
 * integers big-endian. A local writer and a Python script each build such blobs, and
 * parse_blob_header and open_blob must read them. The header is also the associated data, so a
 * changed epoch makes opening fail. Structural checks come before authentication, and the tests
 * fix which error wins.
 */
#include "core/blob_envelope.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/aes_gcm_siv.h"
#include "core/big_endian.h"
#include "core/hex.h"
#include "tests/support/core/oracle.h"

namespace velmor::crypto {
namespace {

using Code = CryptoError::Code;

// Different seeds give different keys because 31 is odd, so seed * 31 takes a new value modulo 256
// for each seed; seed 1 gives the bytes 31 to 62.
std::array<uint8_t, 32> test_key(uint8_t seed) {
  std::array<uint8_t, 32> k;
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(seed * 31 + i);
  return k;
}

// Writes an envelope the way the transactor does (this system only reads them).
std::string write_envelope(const std::array<uint8_t, 32>& key, uint32_t epoch, std::string_view plaintext,
                           uint8_t nonce_seed = 9) {
  std::string out(kBlobMagic);
  out.push_back(static_cast<char>(kBlobAlgorithmAes256GcmSiv));
  put_u32_be(epoch, out);
  put_u64_be(plaintext.size(), out);
  GcmSivNonce nonce;
  for (size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<uint8_t>(nonce_seed + i);
  out.append(reinterpret_cast<const char*>(nonce.data()), nonce.size());
  // The span points into out, so it is taken after the nonce is appended and used up before the
  // body is: an append may move the buffer. It stops at the header, which leaves the nonce out of
  // the associated data.
  auto aad = std::span(reinterpret_cast<const uint8_t*>(out.data()), kBlobHeaderSize);
  auto body = GcmSivKey(key).seal(nonce, aad, std::span(reinterpret_cast<const uint8_t*>(plaintext.data()),
                                                       plaintext.size()));
  EXPECT_TRUE(body.has_value());
  out.append(reinterpret_cast<const char*>(body->data()), body->size());
  return out;
}

// Makes 21 bytes with a fixed epoch of 7 and takes any algorithm and length, so a case can claim a
// length its blob does not have.
std::string header_only(uint8_t algorithm, uint64_t len) {
  std::string out(kBlobMagic);
  out.push_back(static_cast<char>(algorithm));
  put_u32_be(7, out);
  put_u64_be(len, out);
  return out;
}

std::string as_string(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }

TEST(BlobEnvelope, OpensAndReportsTheHeader) {
  auto key = test_key(1);
  for (std::string plaintext : {std::string(), std::string("x"), std::string(1000, 'q')}) {
    std::string blob = write_envelope(key, 42, plaintext);
    EXPECT_EQ(blob.size(), plaintext.size() + 49);
    auto header = parse_blob_header(blob);
    ASSERT_TRUE(header.has_value());
    // BlobHeader lists the plaintext length first, while in the bytes the epoch comes first.
    EXPECT_EQ(*header, (BlobHeader{plaintext.size(), 42}));
    auto opened = open_blob(key, blob);
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    EXPECT_EQ(as_string(*opened), plaintext);
  }
}

TEST(BlobEnvelope, RefusesMalformedEnvelopesInCheckOrder) {
  // This blob is 5 + 49 = 54 bytes, so claimed lengths of 4 and 6 must both be refused. A check
  // that computes n + 49 in 64 bits would turn 2^64 - 28 into 21 and accept the last case. A
  // header-only blob with algorithm 2 breaks two rules at once and must report the algorithm.
  std::string valid = write_envelope(test_key(1), 3, "hello");
  struct Case {
    std::string name;
    std::string blob;
    CryptoError expected;
  };
  std::vector<Case> cases = {
      {"empty", "", CryptoError::of(Code::InvalidBlobHeader)},
      {"20 bytes", valid.substr(0, 20), CryptoError::of(Code::InvalidBlobHeader)},
      {"bad magic", "VELMORB2" + valid.substr(8), CryptoError::of(Code::InvalidBlobHeader)},
      {"header only", header_only(1, 0), CryptoError::of(Code::LengthMismatch)},
      {"48 bytes", header_only(1, 0) + std::string(27, '\0'), CryptoError::of(Code::LengthMismatch)},
      {"algorithm 2 before length", header_only(2, 0), CryptoError::unsupported_algorithm(2)},
      {"algorithm 0", header_only(0, 5) + valid.substr(21), CryptoError::unsupported_algorithm(0)},
      {"length too small", header_only(1, 4) + valid.substr(21), CryptoError::of(Code::LengthMismatch)},
      {"length too large", header_only(1, 6) + valid.substr(21), CryptoError::of(Code::LengthMismatch)},
      {"length wraps", header_only(1, ~uint64_t{0}) + valid.substr(21), CryptoError::of(Code::LengthMismatch)},
      {"length wraps to 0", header_only(1, ~uint64_t{0} - 48) + valid.substr(21), CryptoError::of(Code::LengthMismatch)},
      // n + 49 wraps around to 21, the size of this header-only blob.
      {"length wraps to blob size", header_only(1, ~uint64_t{0} - 27), CryptoError::of(Code::LengthMismatch)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_blob_header(c.blob).error(), c.expected) << c.name;
    // For the cases cut from the valid blob this is the right key, so the error comes from the
    // structure. It must be the same error that the parser gives.
    EXPECT_EQ(open_blob(test_key(1), c.blob).error(), c.expected) << c.name;
  }
}

TEST(BlobEnvelope, SmallestEnvelopeOpensToNothing) {
  std::string blob = write_envelope(test_key(2), 0, "");
  ASSERT_EQ(blob.size(), 49u);
  auto opened = open_blob(test_key(2), blob);
  ASSERT_TRUE(opened.has_value());
  EXPECT_TRUE(opened->empty());
}

TEST(BlobEnvelope, AlteredBytesOrOtherKeyFailAuthentication) {
  auto key = test_key(3);
  std::string blob = write_envelope(key, 5, "the quick brown fox");
  // Epoch (9..12), nonce, ciphertext and tag: authentication fails.
  for (size_t i = 9; i < blob.size(); ++i) {
    // Bytes 0 to 8 are left out of the loop for a like reason: a changed magic or algorithm fails
    // before authentication.
    if (i >= 13 && i < 21) continue;  // the length field is checked first
    std::string bad = blob;
    bad[i] ^= 0x01;
    EXPECT_EQ(open_blob(key, bad).error(), CryptoError::of(Code::AuthenticationFailed)) << "byte " << i;
  }
  EXPECT_EQ(open_blob(test_key(4), blob).error(), CryptoError::of(Code::AuthenticationFailed));
}

// An envelope built by an independent AES-GCM-SIV with the header as
// associated data opens here.
TEST(BlobEnvelope, OpensEnvelopeWrittenByIndependentImplementation) {
  auto key = test_key(5);
  // The > in the struct format packs 4 and 8 bytes with no gap; native packing would usually pad
  // between them. The raw string passes the backslashes on, so Python, not C++, turns \x00 into a
  // byte.
  const std::string script = R"(
import sys, struct
from cryptography.hazmat.primitives.ciphers.aead import AESGCMSIV
key = bytes.fromhex(sys.stdin.readline().strip())
pt = b"segment bytes \x00\x01\x02" * 11
header = b"VELMORB1" + bytes([1]) + struct.pack(">IQ", 77, len(pt))
nonce = bytes(range(100, 112))
print((header + nonce + AESGCMSIV(key).encrypt(nonce, pt, header)).hex())
)";
  auto out = testing::run_oracle(script, hex::encode(key) + "\n");
  if (!out) VELMOR_ORACLE_MISSING("python oracle unavailable");
  auto blob = hex::decode(std::string_view(*out).substr(0, out->find('\n')));
  ASSERT_TRUE(blob.has_value());
  EXPECT_EQ(parse_blob_header(*blob)->key_epoch, 77u);
  auto opened = open_blob(key, *blob);
  ASSERT_TRUE(opened.has_value());
  std::string expected;
  // The length is given because the text holds a zero byte, which would otherwise end it after 14
  // characters.
  for (int i = 0; i < 11; ++i) expected += std::string("segment bytes \x00\x01\x02", 17);
  EXPECT_EQ(as_string(*opened), expected);
}

TEST(CryptoErrors, Messages) {
  struct Case {
    CryptoError error;
    const char* text;
  };
  // The algorithm is a single byte, and 200 must be printed as a number, not as the character with
  // that code.
  const Case crypto[] = {
      {CryptoError::of(Code::BadKeyLength), "secret key must be exactly 32 bytes"},
      {CryptoError::of(Code::RandomnessUnavailable), "cryptographic randomness is unavailable"},
      {CryptoError::of(Code::InvalidBlobHeader), "invalid encrypted blob header"},
      {CryptoError::of(Code::InvalidLogRecordHeader), "invalid encrypted log record header"},
      {CryptoError::unsupported_algorithm(200), "unsupported encrypted blob algorithm 200"},
      {CryptoError::of(Code::LengthMismatch), "encrypted blob length does not match its header"},
      {CryptoError::of(Code::EncryptionFailed), "encryption failed"},
      {CryptoError::of(Code::AuthenticationFailed), "authentication failed"},
      {CryptoError::of(Code::PlaintextTooLarge), "plaintext is too large to encrypt"},
  };
  for (const auto& c : crypto) EXPECT_EQ(c.error.message(), c.text);

  using K = KeyError::Code;
  struct KeyCase {
    KeyError error;
    const char* text;
  };
  // The largest epoch checks that the number is printed unsigned, and the last entry that a
  // wrapped crypto error keeps its text unchanged.
  const KeyCase keys[] = {
      {KeyError::of(K::EmptyIdentity), "key identity must not be empty"},
      {KeyError::no_material_for_epoch("pii", 4294967295u), "key pii has no material for epoch 4294967295"},
      {KeyError::no_current_epoch("pii"), "key pii has no current epoch"},
      {KeyError::of(K::WrappedKeyNot256), "wrapped key did not contain a 256-bit key"},
      {KeyError::unresolvable_source("kms:x"),
       "key kms:x names a key source this build cannot resolve; file: and env: are always available"},
      {KeyError::read_failed("file:/k", "No such file"), "key file:/k could not be read: No such file"},
      {KeyError::bad_material("env:K"),
       "key env:K does not hold 32 bytes of key material (raw or 64 hex characters)"},
      {KeyError::wrapped_epoch_mismatch(3, 4), "wrapped key uses epoch 3, expected 4"},
      {KeyError::from_crypto(CryptoError::of(Code::AuthenticationFailed)), "authentication failed"},
  };
  for (const auto& c : keys) EXPECT_EQ(c.error.message(), c.text);
}

}  // namespace
}  // namespace velmor::crypto
