#include "core/wire.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/hex.h"
#include "tests/support/core/edn_reader.h"
#include "tests/support/core/wire_encoders.h"

namespace velmor {
namespace {

using Code = WireError::Code;
using testing::edn;
using testing::WireWriter;

std::string B(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}
std::string H(std::string_view s) { return hex::encode({reinterpret_cast<const uint8_t*>(s.data()), s.size()}); }

TEST(Wire, GoldenEncodings) {
  struct Case {
    Edn value;
    std::string bytes;
  } cases[] = {
      {Edn::nil(), B({0x00})},
      {Edn::boolean(true), B({0x10, 0x01})},
      {Edn::boolean(false), B({0x10, 0x00})},
      {Edn::long_(-1), B({0x20, 0x01})},
      {Edn::long_(300), B({0x20, 0xD8, 0x04})},
      {Edn::long_(0), B({0x20, 0x00})},
      {Edn::long_(std::numeric_limits<int64_t>::min()),
       B({0x20, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})},
      {Edn::double_(1.0), B({0x30, 0xBF, 0xF0, 0, 0, 0, 0, 0, 0})},
      {Edn::double_(-1.0), B({0x30, 0x40, 0x0F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
      {Edn::vector({Edn::str("x"), Edn::str("x")}), B({0xA1, 0x02, 0x71, 0x00, 0x01, 0x78, 0x71, 0x01})},
      {edn(":db/ident"), B({0x61, 0x00, 0x08}) + "db/ident"},
      {Edn::symbol("?x"), B({0xA5, 0x00, 0x02, '?', 'x'})},
      // The string a and the keyword :a share one table entry.
      {Edn::list({Edn::str("a"), edn(":a")}), B({0xA0, 0x02, 0x71, 0x00, 0x01, 'a', 0x61, 0x01})},
      {edn("#inst 5"), B({0xA4, 0x00, 0x04}) + "inst" + B({0x20, 0x0A})},
      {edn("{:a 1}"), B({0xA2, 0x01, 0x61, 0x00, 0x01, 'a', 0x20, 0x02})},
      {edn("#{}"), B({0xA3, 0x00})},
  };
  for (const auto& c : cases) {
    std::string enc = wire::encode_value(c.value);
    EXPECT_EQ(H(enc), H(c.bytes)) << c.value.to_string();
    auto dec = wire::decode_value(c.bytes);
    ASSERT_TRUE(dec.has_value()) << dec.error().message();
    EXPECT_EQ(*dec, c.value);
  }
}

TEST(Wire, DoublesKeepEveryBit) {
  const double values[] = {-0.0, 0.0, std::numeric_limits<double>::infinity(),
                           -std::numeric_limits<double>::infinity(), std::bit_cast<double>(0x7ff0000000000123ull),
                           std::bit_cast<double>(0xfff8000000000001ull), 5e-324};
  for (double d : values) {
    auto dec = wire::decode_value(wire::encode_value(Edn::double_(d)));
    ASSERT_TRUE(dec.has_value());
    EXPECT_EQ(std::bit_cast<uint64_t>(dec->as_double()), std::bit_cast<uint64_t>(d));
  }
}

TEST(Wire, KeywordTextsParseAtTheFirstSlash) {
  auto dec = wire::decode_value(WireWriter().byte(0x61).string("a/b").take());
  ASSERT_TRUE(dec.has_value());
  EXPECT_EQ(dec->as_keyword(), Keyword::make("a", "b"));
  // Namespace a, name b/c; a name-only keyword whose name is a/b comes back
  // with namespace a (the text form cannot tell them apart).
  EXPECT_EQ(wire::decode_value(wire::encode_value(Edn::keyword(std::nullopt, "a/b")))->as_keyword(),
            Keyword::make("a", "b"));
  // An empty namespace comes back as a name beginning with a slash.
  EXPECT_EQ(wire::decode_value(wire::encode_value(Edn::keyword("", "x")))->as_keyword(),
            Keyword::make(std::nullopt, "/x"));
}

TEST(Wire, DecodingRestoresMapAndSetOrder) {
  // Keys :b then :a, as some other encoder may write them.
  std::string map = WireWriter().byte(0xA2).varint(2).byte(0x61).string("b").byte(0x20).zigzag(1)
                        .byte(0x61).string("a").byte(0x20).zigzag(2).take();
  auto m = wire::decode_value(map);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(*m, edn("{:a 2 :b 1}"));
  EXPECT_EQ(m->pairs()[0].first, edn(":a"));

  // Equal keys are all kept, in their written order.
  std::string dup = WireWriter().byte(0xA2).varint(2).byte(0x20).zigzag(1).byte(0x20).zigzag(7)
                        .byte(0x20).zigzag(1).byte(0x20).zigzag(8).take();
  auto d = wire::decode_value(dup);
  ASSERT_TRUE(d.has_value());
  ASSERT_EQ(d->pairs().size(), 2u);
  EXPECT_EQ(d->pairs()[0].second, Edn::long_(7));
  EXPECT_EQ(d->pairs()[1].second, Edn::long_(8));

  std::string set = WireWriter().byte(0xA3).varint(3).byte(0x20).zigzag(1).byte(0x20).zigzag(1)
                        .byte(0x20).zigzag(0).take();
  auto s = wire::decode_value(set);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(*s, edn("#{0 1}"));
  EXPECT_EQ(s->items().size(), 2u);
}

TEST(Wire, BoolReaderTakesAnyNonzeroByteAsTrue) {
  EXPECT_EQ(*wire::decode_value(B({0x10, 0x7F})), Edn::boolean(true));
}

TEST(Wire, Varints) {
  struct Case {
    std::string bytes;
    std::optional<uint64_t> value;
    Code error;
  } cases[] = {
      {B({0x00}), 0, Code::Truncated},
      {B({0x7F}), 127, Code::Truncated},
      {B({0x80, 0x01}), 128, Code::Truncated},
      {B({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}), ~uint64_t{0}, Code::Truncated},
      // Of the tenth byte only bit 0 counts.
      {B({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x7F}), uint64_t{1} << 63, Code::Truncated},
      {B({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x7E}), 0, Code::Truncated},
      {B({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}), std::nullopt, Code::LengthOutOfRange},
      {B({0x80}), std::nullopt, Code::Truncated},
      {"", std::nullopt, Code::Truncated},
  };
  for (const auto& c : cases) {
    wire::Decoder dec(c.bytes);
    auto r = wire::read_varint(dec);
    if (c.value) {
      ASSERT_TRUE(r.has_value()) << H(c.bytes);
      EXPECT_EQ(*r, *c.value) << H(c.bytes);
      EXPECT_TRUE(dec.at_end());
    } else {
      ASSERT_FALSE(r.has_value()) << H(c.bytes);
      EXPECT_EQ(r.error().code, c.error) << H(c.bytes);
    }
  }
  // The writer uses the fewest bytes.
  std::string out;
  varint::put(127, out);
  varint::put(128, out);
  varint::put(~uint64_t{0}, out);
  EXPECT_EQ(out.size(), 1u + 2u + 10u);
  for (int64_t n : {int64_t{0}, int64_t{-1}, int64_t{1}, int64_t{-2}, std::numeric_limits<int64_t>::min(),
                    std::numeric_limits<int64_t>::max()})
    EXPECT_EQ(varint::unzigzag(varint::zigzag(n)), n);
  EXPECT_EQ(varint::zigzag(-2), 3u);
  EXPECT_EQ(varint::zigzag(2), 4u);
}

TEST(Wire, DecodeErrorsAndMessages) {
  struct Case {
    std::string bytes;
    WireError err;
    std::string message;
  } cases[] = {
      {"", {Code::Truncated}, "truncated wire payload"},
      {B({0xFF}), {Code::UnknownTag, 0xFF}, "unknown wire tag 0xff"},
      {B({0x07}), {Code::UnknownTag, 0x07}, "unknown wire tag 0x7"},
      {B({0x40, 0x00}), {Code::UnknownTag, 0x40}, "unknown wire tag 0x40"},  // datom-only tags
      {B({0xA6}), {Code::UnknownTag, 0xA6}, "unknown wire tag 0xa6"},
      // Two texts read, then a reference to a third.
      {B({0xA1, 0x03, 0x71, 0x00, 0x01, 'a', 0x71, 0x00, 0x01, 'b', 0x71, 0x03}), {Code::InvalidInternRef, 3},
       "invalid intern reference 3"},
      {B({0x71, 0x01}), {Code::InvalidInternRef, 1}, "invalid intern reference 1"},
      {B({0x71, 0x00, 0x02, 0xC3, 0x28}), {Code::InvalidUtf8}, "invalid UTF-8 string"},
      {B({0x71, 0x00, 0x05, 'a'}), {Code::Truncated}, "truncated wire payload"},
      {B({0x00, 0x00}), {Code::TrailingBytes}, "trailing bytes after wire payload"},
      {B({0x10}), {Code::Truncated}, "truncated wire payload"},
      {B({0x30, 0, 0, 0, 0, 0, 0, 0}), {Code::Truncated}, "truncated wire payload"},
      {B({0xA4, 0x00, 0x01, 't'}), {Code::Truncated}, "truncated wire payload"},
      {B({0x20, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}), {Code::LengthOutOfRange},
       "wire length out of range"},
      // A count of 2^63 followed by nothing: only a bounded reservation is
      // made before the missing elements are noticed.
      {WireWriter().byte(0xA1).varint(uint64_t{1} << 63).take(), {Code::Truncated}, "truncated wire payload"},
      // A vector whose count fits the bytes left fails at its bad element,
      // or at its end when the elements run out.
      {B({0xA1, 0x02, 0x00, 0xFF}), {Code::UnknownTag, 0xFF}, "unknown wire tag 0xff"},
      {B({0xA1, 0x02, 0x00, 0xA1, 0x01}), {Code::Truncated}, "truncated wire payload"},
      // A count beyond the bytes left still reports the first bad element.
      {B({0xA1, 0x09, 0x00, 0x07}), {Code::UnknownTag, 0x07}, "unknown wire tag 0x7"},
      {WireWriter().byte(0xA2).varint(~uint64_t{0}).take(), {Code::Truncated}, "truncated wire payload"},
      {WireWriter().byte(0x71).varint(0).varint(~uint64_t{0}).take(), {Code::Truncated}, "truncated wire payload"},
  };
  for (const auto& c : cases) {
    auto r = wire::decode_value(c.bytes);
    ASSERT_FALSE(r.has_value()) << H(c.bytes);
    EXPECT_EQ(r.error(), c.err) << H(c.bytes);
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(Wire, MessagesOfTheOtherVariants) {
  EXPECT_EQ(WireError(Code::KeywordNotInterned, 12).message(), "keyword id 12 is not interned");
  EXPECT_EQ(WireError::invalid_field("unique").message(), "invalid wire field: unique");
  EXPECT_EQ(WireError(Code::SchemaTooNew, 3).message(),
            "schema format 3 is newer than this build understands; upgrade Velmor to read this database");
}

std::string nested_vectors(int depth) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += B({0xA1, 0x01});
  return s + B({0x00});
}

TEST(Wire, NestingIsCappedAtTheEdnDepth) {
  auto ok = wire::decode_value(nested_vectors(kMaxEdnDepth));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(wire::encode_value(*ok), nested_vectors(kMaxEdnDepth));

  auto too_deep = wire::decode_value(nested_vectors(kMaxEdnDepth + 1));
  ASSERT_FALSE(too_deep.has_value());
  EXPECT_EQ(too_deep.error().code, Code::LengthOutOfRange);

  // A million levels of tags, maps and sets fail the same way, without
  // exhausting the stack.
  struct Opener {
    std::string first, repeat;
  } openers[] = {
      {B({0xA4, 0x00, 0x01, 't'}), B({0xA4, 0x01})},  // the tag text once, then its id
      {B({0xA2, 0x01}), B({0xA2, 0x01})},
      {B({0xA3, 0x01}), B({0xA3, 0x01})},
      {B({0xA0, 0x01}), B({0xA0, 0x01})},
  };
  for (const auto& o : openers) {
    std::string deep = o.first;
    for (int i = 0; i < 1000000; ++i) deep += o.repeat;
    auto r = wire::decode_value(deep);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, Code::LengthOutOfRange);
  }
}

// A payload of one long text and a million references to it decodes into
// values that share the one block: memory stays near the input size.
// A million references in the normal build. The sanitizer builds decode the
// same hostile shape with fewer: copying the text even that many times would
// still take 20 GiB, far beyond what the test may allocate.
#ifdef VELMOR_SANITIZE
constexpr int kTextReferences = 20000;
#else
constexpr int kTextReferences = 1000000;
#endif

TEST(Wire, ReferencesToOneTextShareOneBlock) {
  const std::string long_text(1 << 20, 'q');
  const int refs = kTextReferences;
  for (uint8_t tag : {uint8_t{0x71}, uint8_t{0xA5}, uint8_t{0x61}}) {
    WireWriter w;
    w.byte(0xA1).varint(refs + 1).byte(tag).string(long_text);
    for (int i = 0; i < refs; ++i) w.byte(tag).varint(1);
    auto v = wire::decode_value(w.bytes());
    ASSERT_TRUE(v.has_value());
    auto items = v->items();
    ASSERT_EQ(items.size(), static_cast<size_t>(refs + 1));
    if (tag == 0x61) {
      EXPECT_EQ(&items.front().as_keyword(), &items.back().as_keyword());
    } else {
      EXPECT_TRUE(items.front().shared_text().same_block(items.back().shared_text()));
    }
  }
  // Tags too; and a set of such references (sorted and de-duplicated) stays
  // fast because equal blocks compare without reading their bytes.
  WireWriter w;
  w.byte(0xA3).varint(refs + 1).byte(0xA4).string(long_text).byte(0x00);
  for (int i = 0; i < refs; ++i) w.byte(0xA4).varint(1).byte(0x00);
  auto s = wire::decode_value(w.bytes());
  ASSERT_TRUE(s.has_value());
  ASSERT_EQ(s->items().size(), 1u);
  EXPECT_EQ(s->items()[0].tag().size(), long_text.size());
}

// Random values drawn over every kind, with repeated texts.
class RandomEdn {
 public:
  explicit RandomEdn(uint64_t seed) : rng_(seed) {}
  Edn value(int depth = 0) {
    int kinds = depth > 4 ? 7 : 12;
    switch (pick(kinds)) {
      case 0:
        return Edn::nil();
      case 1:
        return Edn::boolean(pick(2));
      case 2:
        return Edn::long_(static_cast<int64_t>(rng_()) >> pick(64));
      case 3:
        return Edn::double_(std::bit_cast<double>(rng_()));
      case 4:
        return Edn::str(text());
      case 5:
        return pick(2) ? Edn::keyword(std::nullopt, name()) : Edn::keyword(name() + "x", text() + "n");
      case 6:
        return Edn::symbol(text());
      case 7:
        return Edn::list(items(depth));
      case 8:
        return Edn::vector(items(depth));
      case 9: {
        std::vector<EdnPair> pairs;
        for (size_t n = pick(4); n > 0; --n) pairs.emplace_back(value(depth + 1), value(depth + 1));
        return Edn::map(std::move(pairs));
      }
      case 10:
        return Edn::set(items(depth));
      default:
        return Edn::tagged(text(), value(depth + 1));
    }
  }

 private:
  uint64_t pick(uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng_); }
  std::string text() {
    static const char* kTexts[] = {"", "a", "b", "ab", "ns", "\xc3\xa9t\xc3\xa9", "with space", "x/y"};
    return kTexts[pick(8)];
  }
  // A keyword name without a namespace may not hold a slash, and one with a
  // namespace may not be empty: their text forms read back differently.
  std::string name() {
    std::string t = text();
    return t.find('/') == std::string::npos ? t : "n";
  }
  std::vector<Edn> items(int depth) {
    std::vector<Edn> v;
    for (size_t n = pick(5); n > 0; --n) v.push_back(value(depth + 1));
    return v;
  }
  std::mt19937_64 rng_;
};

TEST(Wire, RandomValuesRoundTrip) {
  RandomEdn rnd(4242);
  for (int i = 0; i < 3000; ++i) {
    Edn v = rnd.value();
    std::string enc = wire::encode_value(v);
    auto dec = wire::decode_value(enc);
    ASSERT_TRUE(dec.has_value()) << v.to_string() << ": " << dec.error().message();
    EXPECT_EQ(*dec, v) << v.to_string();
    EXPECT_EQ(wire::encode_value(*dec), enc) << v.to_string();
    // Every strict prefix is an error, never a different value.
    size_t cut = enc.size() > 1 ? i % enc.size() : 0;
    EXPECT_FALSE(wire::decode_value(std::string_view(enc).substr(0, cut)).has_value());
  }
}

size_t occurrences(std::string_view hay, std::string_view needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string_view::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

TEST(Wire, EncoderInternsEachDistinctTextOnce) {
  Edn v = edn(R"([:alpha "alpha" alpha #alpha alpha {"beta" :beta}])");
  std::string enc = wire::encode_value(v);
  EXPECT_EQ(occurrences(enc, "alpha"), 1u);
  EXPECT_EQ(occurrences(enc, "beta"), 1u);
  EXPECT_EQ(*wire::decode_value(enc), v);
}

}  // namespace
}  // namespace velmor
