#include "store/published_root.h"

#include <gtest/gtest.h>

#include <string>

namespace velmor::store {
namespace {

std::optional<PublishedRoot> parse(std::string_view text) {
  return PublishedRoot::parse(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

const std::string kA(64, 'a');
const std::string kB(64, 'b');
const std::string kC(64, 'c');
const std::string kD = "0123456789ABCDEFabcdef0123456789ABCDEFabcdef0123456789ABCDEFabcd";

TEST(PublishedRoot, ParsesVersionBasisAndIndexRoots) {
  struct Case {
    std::string text;
    uint32_t version;
    uint64_t basis;
    bool has_roots;
  };
  const std::string ids = kA + "\n" + kB + "\n" + kC + "\n" + kD;
  const Case cases[] = {
      {"5\n7\n-\n-\n-\n-\n", 1, 7, false},
      {"5\n7\n-\n-\n-\n-", 1, 7, false},  // last line without line feed
      {"velmor-root-v4\n5\n7\n-\n-\n-\n-\n", 4, 7, false},
      {"velmor-root-v+3\n5\n7\n-\n-\n-\n-\n", 3, 7, false},
      {"velmor-root-v0\n5\n7\n-\n-\n-\n-\n", 0, 7, false},
      {"velmor-root-v4294967295\n0\n18446744073709551615\n-\n-\n-\n-\n", 4294967295u, 18446744073709551615u, false},
      {"velmor-root-v2\r\n+5\r\n+7\r\n-\r\n-\r\n-\r\n-\r\n", 2, 7, false},
      {"velmor-root-v2\n1\n42\n" + ids + "\n", 2, 42, true},
      {"1\n42\n" + ids, 1, 42, true},
      // Whatever follows the fourth index root is not read (but the whole
      // record must be UTF-8).
      {"1\n42\n" + ids + "\nnot a number\n-\n\n", 1, 42, true},
      {"5\n7\n-\n-\n-\n-\ngarbage", 1, 7, false},
  };
  for (const Case& c : cases) {
    auto root = parse(c.text);
    ASSERT_TRUE(root) << c.text;
    EXPECT_EQ(root->version, c.version) << c.text;
    EXPECT_EQ(root->basis_t, c.basis) << c.text;
    EXPECT_EQ(root->index_roots.has_value(), c.has_roots) << c.text;
  }
}

TEST(PublishedRoot, IndexRootIdsKeepTheirCaseAndOrder) {
  auto root = parse("1\n42\n" + kA + "\n" + kB + "\n" + kC + "\n" + kD + "\n");
  ASSERT_TRUE(root && root->index_roots);
  EXPECT_EQ((*root->index_roots)[0].view(), kA);
  EXPECT_EQ((*root->index_roots)[1].view(), kB);
  EXPECT_EQ((*root->index_roots)[2].view(), kC);
  EXPECT_EQ((*root->index_roots)[3].view(), kD);
}

TEST(PublishedRoot, DefectsGiveNothing) {
  const std::string cases[] = {
      "",
      "\n",
      "\xff\n7\n-\n-\n-\n-\n",            // not UTF-8
      "5\n7\n-\n-\n-\n-\n\xff",            // not UTF-8 after the record
      "5\n7\n-\n-\n-\n",                  // only three index root lines
      "5\n7\n-\n-\n-\n" + kA + "\n",      // a "-" among ids
      "5\n7\n" + kA + "\n-\n-\n-\n",
      "5\n7\n" + kA + "\n" + kB + "\n" + kC + "\n" + kD.substr(1) + "\n",  // 63 characters
      "velmor-root-v\n5\n7\n-\n-\n-\n-\n",   // header without a version
      "velmor-root-v+\n5\n7\n-\n-\n-\n-\n",
      "velmor-root-v-1\n5\n7\n-\n-\n-\n-\n",
      "velmor-root-v4294967296\n5\n7\n-\n-\n-\n-\n",
      "velmor-root-v4\n",                // header only
      "velmor-root-v4 \n5\n7\n-\n-\n-\n-\n",
      "5\r7\n-\n-\n-\n-\n",              // a lone carriage return stays in the line
      "5\n7\r\n-\n-\n-\n-\r",            // last line "-\r"
      " 5\n7\n-\n-\n-\n-\n",
      "5 \n7\n-\n-\n-\n-\n",
      "5\n\n-\n-\n-\n-\n",               // empty basis line
      "5\n-7\n-\n-\n-\n-\n",
      "5\n18446744073709551616\n-\n-\n-\n-\n",
      "5\n7\n",
      "velmor-root-v1\n5\n",
  };
  for (const std::string& text : cases) EXPECT_FALSE(parse(text)) << text;
}

TEST(PublishedRoot, ShortOrForeignFirstLineIsTheNumberLine) {
  // Shorter than the header text, or not beginning with it: a number line.
  EXPECT_EQ(parse("12\n7\n-\n-\n-\n-\n")->version, 1u);
  EXPECT_FALSE(parse("velmor-root\n7\n-\n-\n-\n-\n"));  // not a number either
  EXPECT_FALSE(parse("xvelmor-root-v4\n5\n7\n-\n-\n-\n-\n"));
  auto long_number = parse("1234567890123456789\n7\n-\n-\n-\n-\n");
  ASSERT_TRUE(long_number);
  EXPECT_EQ(long_number->version, 1u);
}

}  // namespace
}  // namespace velmor::store
