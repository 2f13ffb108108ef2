// AES-256-GCM-SIV (RFC 8452), the authenticated cipher of encrypted blobs
// and of sealed values, written over OpenSSL's AES-256 block cipher (the
// OpenSSL of this platform has no GCM-SIV mode).
//
// A GcmSivKey is immutable once built, so any number of threads may seal and
// open with one key at once. A key may be told one nonce that it will be used
// with again and again (the fixed nonce of deterministic seals): the subkeys
// of that nonce are derived once, when the key is built, instead of on every
// call. Every other nonce derives its subkeys per call, as the mode requires.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace velmor::crypto {

inline constexpr size_t kGcmSivKeySize = 32;
inline constexpr size_t kGcmSivNonceSize = 12;
inline constexpr size_t kGcmSivTagSize = 16;
// The mode's limit on the plaintext and on the associated data (2^36 bytes).
inline constexpr uint64_t kGcmSivMaxInput = uint64_t{1} << 36;

using GcmSivNonce = std::array<uint8_t, kGcmSivNonceSize>;

enum class GcmSivError : uint8_t {
  InputTooLarge,  // plaintext, body or associated data beyond the mode's limits
  CipherFailure,  // the block cipher could not be set up or run
  NotAuthentic,   // the tag did not match, or the body is shorter than a tag
};

class GcmSivKey {
 public:
  // `fixed_nonce`: a nonce this key will be used with many times; its
  // subkeys are derived here, once.
  explicit GcmSivKey(std::span<const uint8_t, kGcmSivKeySize> key,
                     std::optional<GcmSivNonce> fixed_nonce = std::nullopt);
  ~GcmSivKey();
  GcmSivKey(const GcmSivKey&) = delete;
  GcmSivKey& operator=(const GcmSivKey&) = delete;

  // The ciphertext followed by the 16-byte tag.
  std::expected<std::vector<uint8_t>, GcmSivError> seal(const GcmSivNonce& nonce, std::span<const uint8_t> aad,
                                                       std::span<const uint8_t> plaintext) const;
  // `body` is the ciphertext followed by its tag. On any failure no
  // plaintext is returned.
  std::expected<std::vector<uint8_t>, GcmSivError> open(const GcmSivNonce& nonce, std::span<const uint8_t> aad,
                                                       std::span<const uint8_t> body) const;

  struct Subkeys;  // the per-nonce authentication and encryption keys

 private:
  // The subkeys of `nonce`: the kept ones of the fixed nonce, else derived
  // into `fresh`; null when the block cipher fails.
  const Subkeys* subkeys(const GcmSivNonce& nonce, Subkeys& fresh) const;

  std::array<uint8_t, kGcmSivKeySize> key_;
  std::optional<GcmSivNonce> fixed_nonce_;
  std::unique_ptr<Subkeys> fixed_;  // subkeys of fixed_nonce_; null if the derivation failed
};

namespace detail {
// POLYVAL (RFC 8452 section 3) of `data` zero-padded to whole blocks, under
// the 16-byte key `h`. Exposed so tests can check the carry-less multiply
// paths against each other: `portable` forces the constant-time integer
// path even where the processor has a carry-less multiply instruction.
std::array<uint8_t, 16> polyval(std::span<const uint8_t, 16> h, std::span<const uint8_t> data, bool portable);
// True when the processor's carry-less multiply instruction is used.
bool polyval_uses_clmul();
}  // namespace detail

}  // namespace velmor::crypto
