#include "core/aes_gcm_siv.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define VELMOR_HAVE_CLMUL_PATH 1
#endif

namespace velmor::crypto {

struct GcmSivKey::Subkeys {
  std::array<uint8_t, 16> auth{};  // POLYVAL key
  std::array<uint8_t, 32> enc{};   // AES-256 key of the tag and the keystream
  ~Subkeys() {
    OPENSSL_cleanse(auth.data(), auth.size());
    OPENSSL_cleanse(enc.data(), enc.size());
  }
};

namespace {

inline uint64_t load_le64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
inline void store_le64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint32_t load_le32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
inline void store_le32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// ---- POLYVAL ---------------------------------------------------------------
//
// Field elements are 128-bit little-endian polynomials over GF(2) modulo
// x^128 + x^127 + x^126 + x^121 + 1; POLYVAL's product is a * b * x^-128.
// Both paths below reduce the same way: the 256-bit product (t3:t2:t1:t0)
// becomes (t3:t2) + (t1:t0) * x^-128, computed as two multiplications by
// x^-64, where x^-64 = x^64 + x^63 + x^62 + x^57 (mod the polynomial).

// Carry-less 64x64 multiply, low 64 bits, with plain integer multiplies on
// operands whose set bits are four apart: the gaps absorb the carries, and
// no branch or memory access depends on the data, so the key stays secret.
inline uint64_t bmul64_low(uint64_t x, uint64_t y) {
  constexpr uint64_t m0 = 0x1111111111111111, m1 = 0x2222222222222222;
  constexpr uint64_t m2 = 0x4444444444444444, m3 = 0x8888888888888888;
  uint64_t x0 = x & m0, x1 = x & m1, x2 = x & m2, x3 = x & m3;
  uint64_t y0 = y & m0, y1 = y & m1, y2 = y & m2, y3 = y & m3;
  uint64_t z0 = (x0 * y0) ^ (x1 * y3) ^ (x2 * y2) ^ (x3 * y1);
  uint64_t z1 = (x0 * y1) ^ (x1 * y0) ^ (x2 * y3) ^ (x3 * y2);
  uint64_t z2 = (x0 * y2) ^ (x1 * y1) ^ (x2 * y0) ^ (x3 * y3);
  uint64_t z3 = (x0 * y3) ^ (x1 * y2) ^ (x2 * y1) ^ (x3 * y0);
  return (z0 & m0) | (z1 & m1) | (z2 & m2) | (z3 & m3);
}

inline uint64_t rev64(uint64_t x) {
  x = ((x >> 1) & 0x5555555555555555) | ((x & 0x5555555555555555) << 1);
  x = ((x >> 2) & 0x3333333333333333) | ((x & 0x3333333333333333) << 2);
  x = ((x >> 4) & 0x0F0F0F0F0F0F0F0F) | ((x & 0x0F0F0F0F0F0F0F0F) << 4);
  return __builtin_bswap64(x);
}

struct U128 {
  uint64_t lo, hi;
};

// The full 127-bit carry-less product. The high half is the low half of the
// product of the bit-reversed operands, reversed back.
inline U128 clmul64(uint64_t x, uint64_t y) {
  return {bmul64_low(x, y), rev64(bmul64_low(rev64(x), rev64(y))) >> 1};
}

// One multiplication by x^-64 of the 128-bit value (hi:lo).
inline void mul_x_minus_64(uint64_t& lo, uint64_t& hi) {
  uint64_t x = lo;
  uint64_t m_lo = (x << 63) ^ (x << 62) ^ (x << 57);
  uint64_t m_hi = x ^ (x >> 1) ^ (x >> 2) ^ (x >> 7);
  lo = hi ^ m_lo;
  hi = m_hi;
}

inline U128 polyval_mul(U128 a, U128 b) {
  U128 p0 = clmul64(a.lo, b.lo);
  U128 p2 = clmul64(a.hi, b.hi);
  U128 p1 = clmul64(a.lo ^ a.hi, b.lo ^ b.hi);  // Karatsuba middle term
  p1.lo ^= p0.lo ^ p2.lo;
  p1.hi ^= p0.hi ^ p2.hi;
  uint64_t t0 = p0.lo, t1 = p0.hi ^ p1.lo, t2 = p2.lo ^ p1.hi, t3 = p2.hi;
  mul_x_minus_64(t0, t1);
  mul_x_minus_64(t0, t1);
  return {t2 ^ t0, t3 ^ t1};
}

void polyval_blocks_portable(const uint64_t h[2], uint64_t s[2], const uint8_t* data, size_t nblocks) {
  U128 hh{h[0], h[1]};
  U128 acc{s[0], s[1]};
  for (size_t i = 0; i < nblocks; ++i, data += 16) {
    acc.lo ^= load_le64(data);
    acc.hi ^= load_le64(data + 8);
    acc = polyval_mul(acc, hh);
  }
  s[0] = acc.lo;
  s[1] = acc.hi;
}

#ifdef VELMOR_HAVE_CLMUL_PATH
__attribute__((target("pclmul,sse2"))) inline __m128i clmul_polyval_mul(__m128i a, __m128i b) {
  const __m128i poly = _mm_set_epi64x(static_cast<long long>(0xc200000000000000ULL), 1);
  __m128i lo = _mm_clmulepi64_si128(a, b, 0x00);
  __m128i hi = _mm_clmulepi64_si128(a, b, 0x11);
  __m128i mid = _mm_xor_si128(_mm_clmulepi64_si128(a, b, 0x10), _mm_clmulepi64_si128(a, b, 0x01));
  lo = _mm_xor_si128(lo, _mm_slli_si128(mid, 8));
  hi = _mm_xor_si128(hi, _mm_srli_si128(mid, 8));
  // Two multiplications by x^-64: multiply the low half by x^63+x^62+x^57
  // (0xc2 << 56) and add it to the value with its halves swapped.
  for (int round = 0; round < 2; ++round) {
    __m128i m = _mm_clmulepi64_si128(lo, poly, 0x10);
    lo = _mm_xor_si128(_mm_shuffle_epi32(lo, 0x4e), m);
  }
  return _mm_xor_si128(hi, lo);
}

__attribute__((target("pclmul,sse2"))) void polyval_blocks_clmul(const uint64_t h[2], uint64_t s[2],
                                                                  const uint8_t* data, size_t nblocks) {
  __m128i hh = _mm_set_epi64x(static_cast<long long>(h[1]), static_cast<long long>(h[0]));
  __m128i acc = _mm_set_epi64x(static_cast<long long>(s[1]), static_cast<long long>(s[0]));
  for (size_t i = 0; i < nblocks; ++i, data += 16) {
    acc = _mm_xor_si128(acc, _mm_loadu_si128(reinterpret_cast<const __m128i*>(data)));
    acc = clmul_polyval_mul(acc, hh);
  }
  alignas(16) uint64_t out[2];
  _mm_store_si128(reinterpret_cast<__m128i*>(out), acc);
  s[0] = out[0];
  s[1] = out[1];
}

bool cpu_has_clmul() {
  static const bool has = __builtin_cpu_supports("pclmul");
  return has;
}
#else
bool cpu_has_clmul() { return false; }
#endif

class Polyval {
 public:
  Polyval(std::span<const uint8_t, 16> h, bool portable)
      : h_{load_le64(h.data()), load_le64(h.data() + 8)}, clmul_(!portable && cpu_has_clmul()) {}
  ~Polyval() {
    OPENSSL_cleanse(h_, sizeof h_);
    OPENSSL_cleanse(s_, sizeof s_);
  }

  // Absorbs `data`, zero-padding a final partial block.
  void update_padded(std::span<const uint8_t> data) {
    size_t whole = data.size() / 16;
    blocks(data.data(), whole);
    size_t rest = data.size() % 16;
    if (rest) {
      uint8_t last[16] = {};
      std::memcpy(last, data.data() + whole * 16, rest);
      blocks(last, 1);
      OPENSSL_cleanse(last, sizeof last);
    }
  }
  void block(const uint8_t* b) { blocks(b, 1); }
  std::array<uint8_t, 16> digest() const {
    std::array<uint8_t, 16> out;
    store_le64(out.data(), s_[0]);
    store_le64(out.data() + 8, s_[1]);
    return out;
  }

 private:
  void blocks(const uint8_t* p, size_t n) {
    if (n == 0) return;
#ifdef VELMOR_HAVE_CLMUL_PATH
    if (clmul_) return polyval_blocks_clmul(h_, s_, p, n);
#endif
    polyval_blocks_portable(h_, s_, p, n);
  }

  uint64_t h_[2];
  uint64_t s_[2] = {0, 0};
  bool clmul_;
};

// ---- AES-256 block cipher --------------------------------------------------

// Fetched once and kept for the life of the process: fetching per use costs
// a provider lookup (and a lock) every time.
const EVP_CIPHER* aes256_ecb() {
  static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-ECB", nullptr);
  return cipher;
}

// An AES-256 encryption context for one key, used by one thread. Each
// thread keeps one cipher context and re-keys it for every use, which saves
// allocating and releasing a context per seal or open; a nested use on the
// same thread gets a context of its own.
class Aes256 {
 public:
  explicit Aes256(const uint8_t* key) {
    ThreadContext& tc = thread_context();
    if (tc.ctx && !tc.busy) {
      ctx_ = tc.ctx;
      tc.busy = true;
      borrowed_ = true;
    } else {
      ctx_ = EVP_CIPHER_CTX_new();
    }
    if (!ctx_) return;
    if (EVP_CIPHER_CTX_get0_cipher(ctx_) == nullptr) {
      const EVP_CIPHER* cipher = aes256_ecb();
      ok_ = cipher && EVP_EncryptInit_ex2(ctx_, cipher, nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx_, 0) == 1;
      if (!ok_) return;
    }
    // Re-keying a context that already holds the cipher keeps its provider
    // state and only expands the new key.
    ok_ = EVP_EncryptInit_ex2(ctx_, nullptr, key, nullptr, nullptr) == 1;
  }
  ~Aes256() {
    if (borrowed_) {
      thread_context().busy = false;
    } else {
      EVP_CIPHER_CTX_free(ctx_);
    }
  }
  Aes256(const Aes256&) = delete;
  Aes256& operator=(const Aes256&) = delete;

  bool ok() const { return ok_; }
  // Encrypts whole blocks; `in` and `out` may be the same buffer.
  bool encrypt(const uint8_t* in, uint8_t* out, size_t nblocks) {
    if (nblocks == 0) return true;
    int outl = 0;
    size_t len = nblocks * 16;
    return ok_ && len <= static_cast<size_t>(INT32_MAX) &&
           EVP_EncryptUpdate(ctx_, out, &outl, in, static_cast<int>(len)) == 1 && static_cast<size_t>(outl) == len;
  }

 private:
  struct ThreadContext {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    bool busy = false;
    // Freeing also wipes the key schedule the context last held.
    ~ThreadContext() { EVP_CIPHER_CTX_free(ctx); }
  };
  static ThreadContext& thread_context() {
    thread_local ThreadContext tc;
    return tc;
  }

  EVP_CIPHER_CTX* ctx_ = nullptr;
  bool borrowed_ = false;
  bool ok_ = false;
};

bool derive_subkeys(const std::array<uint8_t, kGcmSivKeySize>& key, const GcmSivNonce& nonce,
                    GcmSivKey::Subkeys& out) {
  // Block i is the 32-bit little-endian counter i followed by the nonce; the
  // first half of each encrypted block is kept.
  uint8_t blocks[6][16];
  for (uint32_t i = 0; i < 6; ++i) {
    store_le32(blocks[i], i);
    std::memcpy(blocks[i] + 4, nonce.data(), nonce.size());
  }
  Aes256 aes(key.data());
  bool ok = aes.encrypt(&blocks[0][0], &blocks[0][0], 6);
  if (ok) {
    std::memcpy(out.auth.data(), blocks[0], 8);
    std::memcpy(out.auth.data() + 8, blocks[1], 8);
    for (int i = 0; i < 4; ++i) std::memcpy(out.enc.data() + 8 * i, blocks[2 + i], 8);
  }
  OPENSSL_cleanse(blocks, sizeof blocks);
  return ok;
}

// The tag: POLYVAL over the padded associated data, the padded plaintext and
// their bit lengths, the nonce folded into its first 12 bytes, the top bit
// cleared, then one AES block.
bool compute_tag(const GcmSivKey::Subkeys& sub, Aes256& aes, const GcmSivNonce& nonce,
                 std::span<const uint8_t> aad, std::span<const uint8_t> plaintext, uint8_t tag[16]) {
  Polyval pv(std::span<const uint8_t, 16>(sub.auth), /*portable=*/false);
  pv.update_padded(aad);
  pv.update_padded(plaintext);
  uint8_t lengths[16];
  store_le64(lengths, static_cast<uint64_t>(aad.size()) * 8);
  store_le64(lengths + 8, static_cast<uint64_t>(plaintext.size()) * 8);
  pv.block(lengths);
  auto s = pv.digest();
  for (size_t i = 0; i < nonce.size(); ++i) s[i] ^= nonce[i];
  s[15] &= 0x7f;
  bool ok = aes.encrypt(s.data(), tag, 1);
  OPENSSL_cleanse(s.data(), s.size());
  return ok;
}

// Counter mode from the tag with its top bit set; the first 32 bits of the
// counter block are a little-endian counter that wraps modulo 2^32.
bool apply_keystream(Aes256& aes, const uint8_t tag[16], std::span<const uint8_t> in, uint8_t* out) {
  constexpr size_t kBatch = 64;  // blocks per call into the cipher
  uint8_t counter[16];
  std::memcpy(counter, tag, 16);
  counter[15] |= 0x80;
  uint32_t ctr = load_le32(counter);
  uint8_t stream[kBatch * 16];
  size_t done = 0;
  bool ok = true;
  while (ok && done < in.size()) {
    size_t left = in.size() - done;
    size_t nblocks = std::min(kBatch, (left + 15) / 16);
    for (size_t j = 0; j < nblocks; ++j) {
      std::memcpy(stream + 16 * j, counter, 16);
      store_le32(stream + 16 * j, ctr++);
    }
    ok = aes.encrypt(stream, stream, nblocks);
    size_t n = std::min(left, nblocks * 16);
    for (size_t i = 0; i < n; ++i) out[done + i] = in[done + i] ^ stream[i];
    done += n;
  }
  OPENSSL_cleanse(stream, sizeof stream);
  return ok;
}

}  // namespace

GcmSivKey::GcmSivKey(std::span<const uint8_t, kGcmSivKeySize> key, std::optional<GcmSivNonce> fixed_nonce)
    : fixed_nonce_(fixed_nonce) {
  std::copy(key.begin(), key.end(), key_.begin());
  if (fixed_nonce_) {
    auto sub = std::make_unique<Subkeys>();
    if (derive_subkeys(key_, *fixed_nonce_, *sub)) fixed_ = std::move(sub);
  }
}

GcmSivKey::~GcmSivKey() { OPENSSL_cleanse(key_.data(), key_.size()); }

const GcmSivKey::Subkeys* GcmSivKey::subkeys(const GcmSivNonce& nonce, Subkeys& fresh) const {
  if (fixed_nonce_ && *fixed_nonce_ == nonce && fixed_) return fixed_.get();
  return derive_subkeys(key_, nonce, fresh) ? &fresh : nullptr;
}

std::expected<std::vector<uint8_t>, GcmSivError> GcmSivKey::seal(const GcmSivNonce& nonce,
                                                                 std::span<const uint8_t> aad,
                                                                 std::span<const uint8_t> plaintext) const {
  if (plaintext.size() > kGcmSivMaxInput || aad.size() > kGcmSivMaxInput) {
    return std::unexpected(GcmSivError::InputTooLarge);
  }
  Subkeys fresh;
  const Subkeys* sub = subkeys(nonce, fresh);
  if (!sub) return std::unexpected(GcmSivError::CipherFailure);
  Aes256 aes(sub->enc.data());
  std::vector<uint8_t> out(plaintext.size() + kGcmSivTagSize);
  uint8_t* tag = out.data() + plaintext.size();
  if (!aes.ok() || !compute_tag(*sub, aes, nonce, aad, plaintext, tag) ||
      !apply_keystream(aes, tag, plaintext, out.data())) {
    return std::unexpected(GcmSivError::CipherFailure);
  }
  return out;
}

std::expected<std::vector<uint8_t>, GcmSivError> GcmSivKey::open(const GcmSivNonce& nonce,
                                                                 std::span<const uint8_t> aad,
                                                                 std::span<const uint8_t> body) const {
  if (body.size() < kGcmSivTagSize) return std::unexpected(GcmSivError::NotAuthentic);
  if (body.size() - kGcmSivTagSize > kGcmSivMaxInput || aad.size() > kGcmSivMaxInput) {
    return std::unexpected(GcmSivError::InputTooLarge);
  }
  Subkeys fresh;
  const Subkeys* sub = subkeys(nonce, fresh);
  if (!sub) return std::unexpected(GcmSivError::CipherFailure);
  Aes256 aes(sub->enc.data());
  size_t n = body.size() - kGcmSivTagSize;
  const uint8_t* tag = body.data() + n;
  std::vector<uint8_t> plaintext(n);
  uint8_t expected[16];
  if (!aes.ok() || !apply_keystream(aes, tag, body.first(n), plaintext.data()) ||
      !compute_tag(*sub, aes, nonce, aad, plaintext, expected)) {
    OPENSSL_cleanse(plaintext.data(), plaintext.size());
    return std::unexpected(GcmSivError::CipherFailure);
  }
  bool authentic = CRYPTO_memcmp(expected, tag, kGcmSivTagSize) == 0;
  OPENSSL_cleanse(expected, sizeof expected);
  if (!authentic) {
    // The plaintext of a forged body must not leave this function.
    OPENSSL_cleanse(plaintext.data(), plaintext.size());
    return std::unexpected(GcmSivError::NotAuthentic);
  }
  return plaintext;
}

namespace detail {

std::array<uint8_t, 16> polyval(std::span<const uint8_t, 16> h, std::span<const uint8_t> data, bool portable) {
  Polyval pv(h, portable);
  pv.update_padded(data);
  return pv.digest();
}

bool polyval_uses_clmul() { return cpu_has_clmul(); }

}  // namespace detail

}  // namespace velmor::crypto
