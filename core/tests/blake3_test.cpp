/*
 * Checks BLAKE3 digests against known values and against Python's blake3 module, which gets the
 * same random inputs as hex lines and answers with one digest per line, in order. Feeding a hasher
 * in pieces must give the digest of the whole. Hex coding, which the comparison relies on, is
 * checked at the end.
 */
#include "core/blake3.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "core/hex.h"
#include "tests/support/core/oracle.h"

namespace velmor {
namespace {

TEST(Blake3, KnownDigests) {
  EXPECT_EQ(blake3::hex_digest({}), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  EXPECT_EQ(hex::encode(blake3::digest(std::string_view("abc"))),
            "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85");
}

TEST(Blake3, IncrementalEqualsOneShot) {
  std::string data(10000, 'x');
  blake3::Hasher h;
  h.update(std::string_view(data).substr(0, 3333));
  // 3333 bytes are three full chunks plus 261, so the second update starts inside a chunk and 5
  // bytes into a block.
  h.update(std::string_view(data).substr(3333));
  EXPECT_EQ(h.finalize(), blake3::digest(data));
}

TEST(Blake3, MatchesIndependentImplementationOnRandomInputs) {
  // Lengths straddle the 64-byte block and 1024-byte chunk boundaries.
  std::mt19937_64 rng(7);
  std::vector<std::string> inputs;
  // No empty input here: the script splits on whitespace, so a blank line would give no digest and
  // shift the answers after it.
  for (size_t len : {1, 63, 64, 65, 1023, 1024, 1025, 4096, 100000}) {
    std::string s(len, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    inputs.push_back(s);
  }
  std::string hex_lines;
  for (auto& s : inputs)
    hex_lines += hex::encode({reinterpret_cast<const uint8_t*>(s.data()), s.size()}) + "\n";
  auto out = testing::run_oracle(
      "import sys, blake3\n"
      "for line in sys.stdin.read().split():\n"
      "    print(blake3.blake3(bytes.fromhex(line)).hexdigest())\n",
      hex_lines);
  if (!out) VELMOR_ORACLE_MISSING("python oracle with blake3 not installed");
  std::istringstream lines(*out);
  for (auto& s : inputs) {
    std::string expected;
    lines >> expected;
    EXPECT_EQ(blake3::hex_digest({reinterpret_cast<const uint8_t*>(s.data()), s.size()}), expected) << s.size();
  }
}

TEST(Hex, RoundTripAndRejects) {
  std::vector<uint8_t> bytes = {0x00, 0xab, 0xff};
  EXPECT_EQ(hex::encode(bytes), "00abff");
  EXPECT_EQ(hex::decode("00ABff"), bytes);
  EXPECT_FALSE(hex::decode("abc"));
  EXPECT_FALSE(hex::decode("zz"));
}

}  // namespace
}  // namespace velmor
