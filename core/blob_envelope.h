// The encrypted blob envelope, and the errors of the cryptographic layer.
//
// In an encrypted database every blob in shared storage is stored as
//
//   "VELMORB1" | algorithm (1) | key epoch (4) | plaintext length n (8) |
//   nonce (12) | ciphertext (n) | tag (16)
//
// with big-endian integers; the first 21 bytes (the header) are the
// associated data of AES-256-GCM-SIV, so altering any of them fails
// authentication. This system only reads envelopes: the decrypting store
// layer parses the header to pick the storage key of its epoch, then opens
// the envelope with that key.
//
// Stateless functions over caller-owned bytes; safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::crypto {

// Failures of the cipher layer. Messages:
//   BadKeyLength            "secret key must be exactly 32 bytes"
//   RandomnessUnavailable   "cryptographic randomness is unavailable"
//   InvalidBlobHeader       "invalid encrypted blob header"
//   InvalidLogRecordHeader  "invalid encrypted log record header"
//   UnsupportedAlgorithm    "unsupported encrypted blob algorithm {}"   (algorithm byte)
//   LengthMismatch          "encrypted blob length does not match its header"
//   EncryptionFailed        "encryption failed"
//   AuthenticationFailed    "authentication failed"
//   PlaintextTooLarge       "plaintext is too large to encrypt"
struct CryptoError {
  enum class Code : uint8_t {
    BadKeyLength = 0,
    RandomnessUnavailable = 1,
    InvalidBlobHeader = 2,
    InvalidLogRecordHeader = 3,
    UnsupportedAlgorithm = 4,
    LengthMismatch = 5,
    EncryptionFailed = 6,
    AuthenticationFailed = 7,
    PlaintextTooLarge = 8,
  };
  Code code = Code::AuthenticationFailed;
  uint8_t algorithm = 0;  // UnsupportedAlgorithm

  static CryptoError of(Code c) { return CryptoError{c, 0}; }
  static CryptoError unsupported_algorithm(uint8_t id) { return CryptoError{Code::UnsupportedAlgorithm, id}; }

  std::string message() const;
  friend bool operator==(const CryptoError&, const CryptoError&) = default;
};

// Failures of key material, reported by the loaders of storage and class
// keys and by the storage layer. Messages:
//   EmptyIdentity         "key identity must not be empty"
//   NoMaterialForEpoch    "key {} has no material for epoch {}"          (key, epoch)
//   NoCurrentEpoch        "key {} has no current epoch"                  (key)
//   WrappedKeyNot256      "wrapped key did not contain a 256-bit key"
//   UnresolvableSource    "key {} names a key source this build cannot resolve; file: and env: are always available" (key)
//   ReadFailed            "key {} could not be read: {}"                 (key, reason)
//   BadMaterial           "key {} does not hold 32 bytes of key material (raw or 64 hex characters)" (key)
//   WrappedEpochMismatch  "wrapped key uses epoch {}, expected {}"       (epoch, expected_epoch)
//   Crypto                the inner CryptoError's message
struct KeyError {
  enum class Code : uint8_t {
    EmptyIdentity = 0,
    NoMaterialForEpoch = 1,
    NoCurrentEpoch = 2,
    WrappedKeyNot256 = 3,
    UnresolvableSource = 4,
    ReadFailed = 5,
    BadMaterial = 6,
    WrappedEpochMismatch = 7,
    Crypto = 8,
  };
  Code code = Code::EmptyIdentity;
  std::string key;              // the key's name, where the message has one
  uint32_t epoch = 0;           // NoMaterialForEpoch; the found epoch of WrappedEpochMismatch
  uint32_t expected_epoch = 0;  // WrappedEpochMismatch
  std::string reason;           // ReadFailed
  CryptoError crypto;           // Crypto

  static KeyError of(Code c) { return with(c, {}); }
  static KeyError no_material_for_epoch(std::string key, uint32_t epoch) {
    KeyError e = with(Code::NoMaterialForEpoch, std::move(key));
    e.epoch = epoch;
    return e;
  }
  static KeyError no_current_epoch(std::string key) { return with(Code::NoCurrentEpoch, std::move(key)); }
  static KeyError unresolvable_source(std::string key) { return with(Code::UnresolvableSource, std::move(key)); }
  static KeyError read_failed(std::string key, std::string reason) {
    KeyError e = with(Code::ReadFailed, std::move(key));
    e.reason = std::move(reason);
    return e;
  }
  static KeyError bad_material(std::string key) { return with(Code::BadMaterial, std::move(key)); }
  static KeyError wrapped_epoch_mismatch(uint32_t found, uint32_t expected) {
    KeyError e = of(Code::WrappedEpochMismatch);
    e.epoch = found;
    e.expected_epoch = expected;
    return e;
  }
  static KeyError from_crypto(CryptoError inner) {
    KeyError e = of(Code::Crypto);
    e.crypto = inner;
    return e;
  }

  std::string message() const;
  friend bool operator==(const KeyError&, const KeyError&) = default;

 private:
  static KeyError with(Code c, std::string key) {
    KeyError e;
    e.code = c;
    e.key = std::move(key);
    return e;
  }
};

inline constexpr std::string_view kBlobMagic = "VELMORB1";
inline constexpr uint8_t kBlobAlgorithmAes256GcmSiv = 1;
inline constexpr size_t kBlobHeaderSize = 21;    // magic, algorithm, epoch, length
inline constexpr size_t kBlobNonceOffset = 21;   // 12 bytes of nonce follow the header
inline constexpr size_t kBlobBodyOffset = 33;    // ciphertext, then the tag
inline constexpr size_t kBlobOverhead = 33 + 16;  // every byte that is not plaintext

struct BlobHeader {
  uint64_t plaintext_len = 0;
  uint32_t key_epoch = 0;
  friend bool operator==(const BlobHeader&, const BlobHeader&) = default;
};

// Checks the magic, the algorithm and the total length against the header.
std::expected<BlobHeader, CryptoError> parse_blob_header(std::span<const uint8_t> blob);
inline std::expected<BlobHeader, CryptoError> parse_blob_header(std::string_view blob) {
  return parse_blob_header(std::span(reinterpret_cast<const uint8_t*>(blob.data()), blob.size()));
}

// The same checks, then decrypts with the storage key; the caller picks the
// key by the epoch of parse_blob_header. Every cipher failure (wrong key,
// altered header, nonce, ciphertext or tag) is AuthenticationFailed.
std::expected<std::vector<uint8_t>, CryptoError> open_blob(std::span<const uint8_t, 32> key,
                                                           std::span<const uint8_t> blob);
inline std::expected<std::vector<uint8_t>, CryptoError> open_blob(std::span<const uint8_t, 32> key,
                                                                  std::string_view blob) {
  return open_blob(key, std::span(reinterpret_cast<const uint8_t*>(blob.data()), blob.size()));
}

}  // namespace velmor::crypto
