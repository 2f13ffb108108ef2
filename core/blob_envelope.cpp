/*
 * Words the errors of the cryptographic layer, and checks and opens encrypted blob envelopes.
 * open_blob runs parse_blob_header first, and the fixed offsets it then cuts at rely on the size
 * check made there. The header passes through twice: once to be parsed, and once as associated
 * data, which proves it unaltered. A header from parse_blob_header alone is therefore only well
 * formed, not yet authenticated.
 */
#include "core/blob_envelope.h"

#include <cstring>

#include "core/aes_gcm_siv.h"
#include "core/big_endian.h"

namespace velmor::crypto {

std::string CryptoError::message() const {
  switch (code) {
    case Code::BadKeyLength:
      return "secret key must be exactly 32 bytes";
    case Code::RandomnessUnavailable:
      return "cryptographic randomness is unavailable";
    case Code::InvalidBlobHeader:
      return "invalid encrypted blob header";
    case Code::InvalidLogRecordHeader:
      return "invalid encrypted log record header";
    case Code::UnsupportedAlgorithm:
      return "unsupported encrypted blob algorithm " + std::to_string(algorithm);
    case Code::LengthMismatch:
      return "encrypted blob length does not match its header";
    case Code::EncryptionFailed:
      return "encryption failed";
    case Code::AuthenticationFailed:
      return "authentication failed";
    case Code::PlaintextTooLarge:
      return "plaintext is too large to encrypt";
  }
  // Every enumerator returns above, so only a code outside the enum gets here.
  return "unknown cryptographic error";
}

std::string KeyError::message() const {
  switch (code) {
    case Code::EmptyIdentity:
      return "key identity must not be empty";
    case Code::NoMaterialForEpoch:
      return "key " + key + " has no material for epoch " + std::to_string(epoch);
    case Code::NoCurrentEpoch:
      return "key " + key + " has no current epoch";
    case Code::WrappedKeyNot256:
      return "wrapped key did not contain a 256-bit key";
    case Code::UnresolvableSource:
      return "key " + key + " names a key source this build cannot resolve; file: and env: are always available";
    case Code::ReadFailed:
      return "key " + key + " could not be read: " + reason;
    case Code::BadMaterial:
      return "key " + key + " does not hold 32 bytes of key material (raw or 64 hex characters)";
    case Code::WrappedEpochMismatch:
      return "wrapped key uses epoch " + std::to_string(epoch) + ", expected " + std::to_string(expected_epoch);
    case Code::Crypto:
      return crypto.message();
  }
  return "unknown key error";
}

std::expected<BlobHeader, CryptoError> parse_blob_header(std::span<const uint8_t> blob) {
  // The size test must come first: the comparison reads 8 bytes and the loads below reach byte 20.
  if (blob.size() < kBlobHeaderSize || std::memcmp(blob.data(), kBlobMagic.data(), kBlobMagic.size()) != 0) {
    return std::unexpected(CryptoError::of(CryptoError::Code::InvalidBlobHeader));
  }
  uint8_t algorithm = blob[8];
  // Tested before the length, so an unknown algorithm is reported as such even when the length is
  // wrong too.
  if (algorithm != kBlobAlgorithmAes256GcmSiv) {
    return std::unexpected(CryptoError::unsupported_algorithm(algorithm));
  }
  // The initializers follow the order of BlobHeader's fields, length then epoch, while the bytes
  // hold the epoch at 9 and the length at 13.
  BlobHeader header{load_u64_be(blob.data() + 13), load_u32_be(blob.data() + 9)};
  // The length comes from outside: compute the envelope size it implies
  // without wrapping around.
  uint64_t total = 0;
  // The match is exact: 100 bytes of plaintext need a blob of 149, and both a cut and a padded
  // blob fail. Without the overflow test a length of 2^64 - 1 would wrap to a total of 48 and
  // match a 48-byte blob.
  if (__builtin_add_overflow(header.plaintext_len, uint64_t{kBlobOverhead}, &total) || total != blob.size()) {
    return std::unexpected(CryptoError::of(CryptoError::Code::LengthMismatch));
  }
  return header;
}

std::expected<std::vector<uint8_t>, CryptoError> open_blob(std::span<const uint8_t, 32> key,
                                                           std::span<const uint8_t> blob) {
  auto header = parse_blob_header(blob);
  if (!header) return std::unexpected(header.error());
  GcmSivNonce nonce;
  std::memcpy(nonce.data(), blob.data() + kBlobNonceOffset, nonce.size());
  // The parsed total is at least 49 bytes, so the body holds at least a tag, even for an empty
  // plaintext.
  auto plaintext = GcmSivKey(key).open(nonce, blob.first(kBlobHeaderSize), blob.subspan(kBlobBodyOffset));
  if (!plaintext) return std::unexpected(CryptoError::of(CryptoError::Code::AuthenticationFailed));
  return std::move(*plaintext);
}

}  // namespace velmor::crypto
