/*
 * Holds AES-256-GCM-SIV and its POLYVAL hash to bytes produced elsewhere: fixed vectors first,
 * then random cases sealed by a Python library. Hex text becomes keys and nonces through small
 * helpers, and a GcmSivKey is built from them with or without a nonce given up front, since both
 * forms must give the same output. Sealing is compared with the expected bytes, and opening starts
 * from those same bytes, so the two directions are judged apart. Random inputs come from fixed
 * seeds, so a failing case comes back on the next run.
 */
#include "core/aes_gcm_siv.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/hex.h"
#include "tests/support/core/oracle.h"

namespace velmor::crypto {
namespace {

// Bad hex records a failure and yields an empty vector, so the caller goes on; ASSERT cannot be
// used in a function that returns a value.
std::vector<uint8_t> unhex(std::string_view text) {
  auto bytes = hex::decode(text);
  EXPECT_TRUE(bytes.has_value()) << text;
  return bytes.value_or(std::vector<uint8_t>{});
}

// The array starts zeroed and the copy runs for as long as the input, so the text may hold at most
// 64 hex digits; a shorter one leaves zeros at the end.
std::array<uint8_t, 32> key_of(std::string_view text) {
  auto b = unhex(text);
  std::array<uint8_t, 32> k{};
  std::copy(b.begin(), b.end(), k.begin());
  return k;
}

GcmSivNonce nonce_of(std::string_view text) {
  auto b = unhex(text);
  GcmSivNonce n{};
  std::copy(b.begin(), b.end(), n.begin());
  return n;
}

TEST(Polyval, MatchesTheRfcExampleOnEveryPath) {
  auto h = unhex("25629347589242761d31f826ba4b757b");
  auto x = unhex("4f4f95668c83dfb6401762bb2d01a262d1a24ddd2721d006bbe45f20d3c9f362");
  std::span<const uint8_t, 16> hs(h.data(), 16);
  EXPECT_EQ(hex::encode(detail::polyval(hs, x, /*portable=*/true)), "f7a3b47b846119fae5b7866cf5e5b77e");
  EXPECT_EQ(hex::encode(detail::polyval(hs, x, /*portable=*/false)), "f7a3b47b846119fae5b7866cf5e5b77e");
}

TEST(Polyval, PortableAndCarrylessPathsAgree) {
  if (!detail::polyval_uses_clmul()) GTEST_SKIP() << "no carry-less multiply instruction";
  std::mt19937_64 rng(7);
  for (int round = 0; round < 500; ++round) {
    std::array<uint8_t, 16> h;
    for (auto& b : h) b = static_cast<uint8_t>(rng());
    // Rounds 0, 100, 200 and so on use a key of all 0xff bytes, rounds 50, 150 and so on one of
    // all zeros. The random key bytes are drawn first in either case.
    if (round % 50 == 0) h.fill(round % 100 == 0 ? 0xff : 0x00);  // extreme keys
    std::vector<uint8_t> data(rng() % 200);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    EXPECT_EQ(detail::polyval(h, data, true), detail::polyval(h, data, false)) << round;
  }
}

struct RfcVector {
  const char* key;
  const char* nonce;
  const char* aad;
  const char* plaintext;
  const char* result;  // ciphertext followed by the tag
};

// RFC 8452 appendix C.2 (AES-256-GCM-SIV) and the counter-wrap vectors of
// appendix C.3, whose tags start the counter at 0xffffffff.
constexpr RfcVector kRfcVectors[] = {
    {"0100000000000000000000000000000000000000000000000000000000000000", "030000000000000000000000", "", "",
     "07f5f4169bbf55a8400cd47ea6fd400f"},
    {"0100000000000000000000000000000000000000000000000000000000000000", "030000000000000000000000", "",
     "0100000000000000", "c2ef328e5c71c83b843122130f7364b761e0b97427e3df28"},
    {"0100000000000000000000000000000000000000000000000000000000000000", "030000000000000000000000", "",
     "010000000000000000000000", "9aab2aeb3faa0a34aea8e2b18ca50da9ae6559e48fd10f6e5c9ca17e"},
    {"0100000000000000000000000000000000000000000000000000000000000000", "030000000000000000000000", "",
     "01000000000000000000000000000000", "85a01b63025ba19b7fd3ddfc033b3e76c9eac6fa700942702e90862383c6c366"},
    {"0100000000000000000000000000000000000000000000000000000000000000", "030000000000000000000000", "",
     "0100000000000000000000000000000002000000000000000000000000000000",
     "4a6a9db4c8c6549201b9edb53006cba821ec9cf850948a7c86c68ac7539d027fe819e63abcd020b006a976397632eb5d"},
    {"0100000000000000000000000000000000000000000000000000000000000000", "030000000000000000000000", "01",
     "0200000000000000", "1de22967237a813291213f267e3b452f02d01ae33e4ec854"},
    {"0100000000000000000000000000000000000000000000000000000000000000", "030000000000000000000000", "01",
     "020000000000000000000000", "163d6f9cc1b346cd453a2e4cc1a4a19ae800941ccdc57cc8413c277f"},
    {"0100000000000000000000000000000000000000000000000000000000000000", "030000000000000000000000",
     "010000000000000000000000", "02000000", "22b3f4cd1835e517741dfddccfa07fa4661b74cf"},
    {"e66021d5eb8e4f4066d4adb9c33560e4f46e44bb3da0015c94f7088736864200", "e0eaf5284d884a0e77d31646", "", "",
     "169fbb2fbf389a995f6390af22228a62"},
    {"0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000", "",
     "000000000000000000000000000000004db923dc793ee6497c76dcc03a98e108",
     "f3f80f2cf0cb2dd9c5984fcda908456cc537703b5ba70324a6793a7bf218d3eaffffffff000000000000000000000000"},
    {"0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000", "",
     "eb3640277c7ffd1303c7a542d02d3e4c0000000000000000",
     "18ce4f0b8cb4d0cac65fea8f79257b20888e53e72299e56dffffffff000000000000000000000000"},
};

TEST(GcmSiv, SealsAndOpensTheRfcVectors) {
  for (const auto& v : kRfcVectors) {
    SCOPED_TRACE(v.result);
    auto key = key_of(v.key);
    auto nonce = nonce_of(v.nonce);
    auto aad = unhex(v.aad), pt = unhex(v.plaintext), expected = unhex(v.result);
    // With the subkeys derived per call and with them derived up front.
    for (bool fixed : {false, true}) {
      GcmSivKey k(key, fixed ? std::optional(nonce) : std::nullopt);
      auto sealed = k.seal(nonce, aad, pt);
      ASSERT_TRUE(sealed.has_value());
      EXPECT_EQ(hex::encode(*sealed), v.result);
      // Opens the published bytes instead of what seal just returned, so a mistake made alike in
      // both directions cannot cancel out.
      auto opened = k.open(nonce, aad, expected);
      ASSERT_TRUE(opened.has_value());
      EXPECT_EQ(*opened, pt);
    }
  }
}

TEST(GcmSiv, AnyAlterationFailsAuthentication) {
  // Entry 7 has 12 bytes of associated data and 4 of plaintext, so its result is 20 bytes. Tests
  // pick entries by position, so new vectors belong at the end of the table.
  const auto& v = kRfcVectors[7];  // has associated data and a plaintext
  auto key = key_of(v.key);
  auto nonce = nonce_of(v.nonce);
  auto aad = unhex(v.aad), body = unhex(v.result);
  GcmSivKey k(key, nonce);
  // Each pass flips one bit in a fresh copy: bit 13 is byte 1, mask 0x20. Of the 160 bits, the
  // first 32 lie in the ciphertext and the other 128 in the tag.
  for (size_t i = 0; i < body.size() * 8; ++i) {
    auto bad = body;
    bad[i / 8] ^= static_cast<uint8_t>(1u << (i % 8));
    EXPECT_EQ(k.open(nonce, aad, bad).error(), GcmSivError::NotAuthentic) << "body bit " << i;
  }
  for (size_t i = 0; i < aad.size() * 8; ++i) {
    auto bad = aad;
    bad[i / 8] ^= static_cast<uint8_t>(1u << (i % 8));
    EXPECT_EQ(k.open(nonce, bad, body).error(), GcmSivError::NotAuthentic) << "aad bit " << i;
  }
  // The key was built for the unaltered nonce, so every pass also asks it for a nonce other than
  // its own.
  for (size_t i = 0; i < nonce.size() * 8; ++i) {
    auto bad = nonce;
    bad[i / 8] ^= static_cast<uint8_t>(1u << (i % 8));
    EXPECT_EQ(k.open(bad, aad, body).error(), GcmSivError::NotAuthentic) << "nonce bit " << i;
  }
  auto other = key;
  other[31] ^= 1;
  EXPECT_EQ(GcmSivKey(other).open(nonce, aad, body).error(), GcmSivError::NotAuthentic);
  // Appended associated data, a truncated body and a body shorter than a tag.
  auto longer = aad;
  // GCM-SIV pads associated data with zeros to 16 bytes before hashing, so 12 bytes and the same
  // 12 plus a zero fill the same block; only the hashed length tells them apart.
  longer.push_back(0);
  EXPECT_EQ(k.open(nonce, longer, body).error(), GcmSivError::NotAuthentic);
  // 19 bytes remain, still enough for a 16-byte tag, so the tag is read one byte early and does
  // not match. The 15-byte and empty inputs below cannot hold a tag and must report the same
  // error.
  EXPECT_EQ(k.open(nonce, aad, std::span(body).first(body.size() - 1)).error(), GcmSivError::NotAuthentic);
  EXPECT_EQ(k.open(nonce, aad, std::span(body).first(15)).error(), GcmSivError::NotAuthentic);
  EXPECT_EQ(k.open(nonce, aad, {}).error(), GcmSivError::NotAuthentic);
}

TEST(GcmSiv, FixedNonceKeyStillHandlesOtherNonces) {
  auto key = key_of(kRfcVectors[1].key);
  // Subkeys depend on the nonce, so those prepared for this one must not be used when seal gets
  // another; the result would then differ from the vector.
  GcmSivKey fixed(key, nonce_of("000102030405060708090a0b"));
  auto nonce = nonce_of(kRfcVectors[1].nonce);
  auto sealed = fixed.seal(nonce, {}, unhex(kRfcVectors[1].plaintext));
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ(hex::encode(*sealed), kRfcVectors[1].result);
}

// Random keys, nonces, associated data and messages (lengths around block
// boundaries, one long enough for several batches of counter blocks)
// against the AES-GCM-SIV of PyPI's `cryptography`.
TEST(GcmSiv, AgreesWithIndependentImplementation) {
  std::mt19937_64 rng(2024);
  auto random_bytes = [&](size_t n) {
    std::vector<uint8_t> b(n);
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    return b;
  };
  struct Case {
    std::vector<uint8_t> key, nonce, aad, pt;
  };
  std::vector<Case> cases;
  std::vector<size_t> lengths = {0, 1, 15, 16, 17, 31, 32, 33, 63, 64, 65, 100, 255, 1023, 1024, 1025, 5000, 70001};
  for (size_t i = 0; i < 120; ++i) {
    size_t pt_len = i < lengths.size() ? lengths[i] : rng() % 300;
    // Since 7 and 18 share no factor, the first 18 cases use each length once for the associated
    // data too, in another order: case 1 has 1 byte of plaintext and 33 of associated data. The
    // remainder turns 5000 into 1000 and 70001 into 1.
    size_t aad_len = i < lengths.size() ? lengths[(i * 7) % lengths.size()] % 2000 : rng() % 70;
    cases.push_back({random_bytes(32), random_bytes(12), random_bytes(aad_len), random_bytes(pt_len)});
  }
  std::string input;
  for (const auto& c : cases) {
    // The dash keeps an empty field visible: split() would drop it and leave fewer than four
    // values to unpack. The script cuts the dash off again.
    input += hex::encode(c.key) + " " + hex::encode(c.nonce) + " -" + hex::encode(c.aad) + " -" +
             hex::encode(c.pt) + "\n";
  }
  const std::string script = R"(
import sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCMSIV
for line in sys.stdin:
    k, n, a, p = line.split()
    a = bytes.fromhex(a[1:]); p = bytes.fromhex(p[1:])
    print(AESGCMSIV(bytes.fromhex(k)).encrypt(bytes.fromhex(n), p, a if a else None).hex())
)";
  auto out = testing::run_oracle(script, input);
  if (!out) VELMOR_ORACLE_MISSING("python oracle unavailable");
  std::istringstream lines(*out);
  for (size_t i = 0; i < cases.size(); ++i) {
    std::string expected;
    ASSERT_TRUE(std::getline(lines, expected)) << i;
    const auto& c = cases[i];
    GcmSivNonce nonce;
    std::copy(c.nonce.begin(), c.nonce.end(), nonce.begin());
    GcmSivKey k(std::span<const uint8_t, 32>(c.key.data(), 32), i % 2 ? std::optional(nonce) : std::nullopt);
    auto sealed = k.seal(nonce, c.aad, c.pt);
    ASSERT_TRUE(sealed.has_value());
    EXPECT_EQ(hex::encode(*sealed), expected) << "case " << i << " pt " << c.pt.size() << " aad " << c.aad.size();
    auto opened = k.open(nonce, c.aad, unhex(expected));
    ASSERT_TRUE(opened.has_value()) << i;
    EXPECT_EQ(*opened, c.pt);
  }
}

}  // namespace
}  // namespace velmor::crypto
