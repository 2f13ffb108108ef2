#include "core/utf8.h"

#include <gtest/gtest.h>
#include <unicode/utf8.h>

#include <string>
#include <vector>

namespace velmor::utf8 {
namespace {

// Every sequence of up to three bytes drawn from the bytes that matter to a
// decoder (the boundaries of each lead and continuation range): decode
// agrees with ICU's U8_NEXT on the code point and on the length of each
// ill-formed part, and valid() agrees with decoding the whole text.
TEST(Utf8, DecodeAgreesWithAnIndependentDecoder) {
  const std::vector<uint8_t> bytes = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2,
                                      0xDF, 0xE0, 0xE1, 0xEC, 0xED, 0xEE, 0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xFF};
  std::vector<std::string> texts;
  for (uint8_t a : bytes) {
    texts.push_back(std::string(1, static_cast<char>(a)));
    for (uint8_t b : bytes) {
      texts.push_back(std::string{static_cast<char>(a), static_cast<char>(b)});
      for (uint8_t c : bytes) texts.push_back(std::string{static_cast<char>(a), static_cast<char>(b), static_cast<char>(c)});
    }
  }
  texts.push_back("\xF0\x90\x80\x80");  // U+10000
  texts.push_back("\xF4\x8F\xBF\xBF");  // U+10FFFF
  texts.push_back("\xF4\x90\x80\x80");  // above U+10FFFF
  for (const std::string& text : texts) {
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    const int32_t n = static_cast<int32_t>(text.size());
    int32_t i = 0;
    size_t at = 0;
    bool all_good = true;
    while (i < n) {
      UChar32 expected;
      int32_t before = i;
      U8_NEXT(s, i, n, expected);
      Decoded got = decode(std::string_view(text).substr(at));
      ASSERT_EQ(got.code_point, expected < 0 ? -1 : expected) << testing::PrintToString(text);
      ASSERT_EQ(got.length, static_cast<size_t>(i - before)) << testing::PrintToString(text);
      all_good = all_good && expected >= 0;
      at += got.length;
    }
    EXPECT_EQ(valid(text), all_good) << testing::PrintToString(text);
  }
}

TEST(Utf8, AppendAndLossy) {
  std::string out;
  for (char32_t cp : {U'\0', U'A', U'\u00E9', U'\u20AC', U'\U0001F600', U'\U0010FFFF'}) append(cp, out);
  EXPECT_EQ(out, std::string("\0A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF", 15));
  EXPECT_TRUE(valid(out));
  // Each maximal ill-formed part becomes one U+FFFD.
  const std::string r = "\xEF\xBF\xBD";
  EXPECT_EQ(lossy("a\xF0\x9F\x98" "z\xC0\xAF\xED\xA0\x80" "b"), "a" + r + "z" + r + r + r + r + r + "b");
  EXPECT_EQ(lossy("plain \xC3\xA9"), "plain \xC3\xA9");
}

}  // namespace
}  // namespace velmor::utf8
