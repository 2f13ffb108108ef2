/*
 * Checks how a datom becomes a byte key for each of the four indexes and back. E and A are 8-byte
 * big-endian numbers, V is a tagged encoding, and T closes the key and packs the transaction and
 * the added flag into one number. The tests build expected keys by hand, then check random datoms
 * for a faithful round trip, for byte order that matches component order, and for the error each
 * damaged key gives.
 */
#include "core/datom_key.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "core/hex.h"
#include "core/tests/random_values.h"

namespace velmor {
namespace {

using Code = SortableError::Code;
// Listed by code, 0 to 3; the first test uses the position here as the expected code and as the
// index of the name.
constexpr IndexKind kKinds[] = {IndexKind::EAVT, IndexKind::AEVT, IndexKind::AVET, IndexKind::VAET};

std::string B(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}
std::string H(std::string_view s) { return hex::encode({reinterpret_cast<const uint8_t*>(s.data()), s.size()}); }
std::string U64(uint64_t n) {
  std::string s;
  put_u64_be(n, s);
  return s;
}

TEST(IndexKind, CodesAndNames) {
  const char* names[] = {"eavt", "aevt", "avet", "vaet"};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(static_cast<int>(kKinds[i]), i);
    EXPECT_EQ(index_kind_name(kKinds[i]), names[i]);
    EXPECT_EQ(index_kind_from_name(names[i]), kKinds[i]);
  }
  EXPECT_FALSE(index_kind_from_name("EAVT").has_value());
  EXPECT_FALSE(index_kind_from_name("").has_value());
}

TEST(DatomKey, LayoutsWithAndWithoutT) {
  Datom d{0x11, 0x22, Value::keyword(0x33), tx_entity(7), true};
  std::string E = U64(0x11), A = U64(0x22), V = B({0x60, 0, 0, 0, 0, 0, 0, 0, 0x33});
  std::string T = U64(tx_entity(7) * 2 + 1);
  struct Case {
    IndexKind kind;
    std::string without_t;
  } cases[] = {
      {IndexKind::EAVT, E + A + V},
      {IndexKind::AEVT, A + E + V},
      {IndexKind::AVET, A + V + E},
      {IndexKind::VAET, V + A + E},
  };
  // Old text in the buffer shows that encode_key replaces its contents; the same buffer is then
  // reused for every call.
  std::string buf = "stale contents";
  for (const auto& c : cases) {
    datom::encode_key(c.kind, d, KeyLayout::WithoutT, buf);
    EXPECT_EQ(H(buf), H(c.without_t)) << index_kind_name(c.kind);
    datom::encode_key(c.kind, d, KeyLayout::WithT, buf);
    EXPECT_EQ(H(buf), H(c.without_t + T));
    EXPECT_EQ(datom::index_key(d, c.kind), buf);
  }
}

TEST(DatomKey, TPartIsTwiceTxPlusAdded) {
  const EntityId x = tx_entity(1234);
  Datom d{1, 2, Value::long_(3), x, false};
  std::string key = datom::index_key(d, IndexKind::EAVT);
  EXPECT_EQ(load_u64_be(key.data() + key.size() - 8), 2 * x);
  d.added = true;
  key = datom::index_key(d, IndexKind::EAVT);
  EXPECT_EQ(load_u64_be(key.data() + key.size() - 8), 2 * x + 1);
}

TEST(DatomKey, DecodeGivesTheDatomBackForAllKinds) {
  testing::RandomValues rnd(77);
  std::string buf;
  for (int i = 0; i < 2000; ++i) {
    // The transaction gives up its top bit because T is 2 * tx + added and has to fit 64 bits.
    Datom d{rnd.u64(), rnd.u64(), rnd.value(), rnd.u64() >> 1, rnd.pick(2) == 1};
    for (IndexKind kind : kKinds) {
      datom::encode_key(kind, d, KeyLayout::WithT, buf);
      auto back = datom::decode_key(kind, buf);
      ASSERT_TRUE(back.has_value()) << back.error().message();
      ASSERT_EQ(*back, d) << index_kind_name(kind) << " " << H(buf);
      auto parts = datom::decode_key_parts(kind, buf);
      ASSERT_TRUE(parts.has_value());
      EXPECT_EQ(parts->used, buf.size() - 8);
    }
  }
}

// Keys sort like the tuples of their components in layout order.
TEST(DatomKey, KeyOrderIsComponentOrder) {
  testing::RandomValues rnd(5);
  std::vector<Datom> datoms;
  // Few distinct values for E, A and the transaction make neighbours tie often, so the later
  // components get to decide too.
  for (int i = 0; i < 600; ++i)
    datoms.push_back(Datom{rnd.pick(3), rnd.pick(3), rnd.value(), rnd.pick(3), rnd.pick(2) == 1});
  auto tuple_cmp = [](IndexKind kind, const Datom& x, const Datom& y) {
    // The return type is deduced, so all branches must build one tuple type. V therefore stays
    // third, and an unused place holds a constant zero, which never decides.
    auto t = [&](const Datom& d) {
      uint64_t T = datom::t_part(d.tx, d.added);
      switch (kind) {
        case IndexKind::EAVT:
          return std::make_tuple(d.e, d.a, d.v, uint64_t{0}, T);
        case IndexKind::AEVT:
          return std::make_tuple(d.a, d.e, d.v, uint64_t{0}, T);
        case IndexKind::AVET:
          return std::make_tuple(d.a, uint64_t{0}, d.v, d.e, T);
        case IndexKind::VAET:
          break;
      }
      // Two numbers share one place: a = 2, e = 1 gives 9 and a = 1, e = 2 gives 6, so A decides
      // before E.
      return std::make_tuple(uint64_t{0}, uint64_t{0}, d.v, (d.a << 2) | d.e, T);  // a, e < 4
    };
    return t(x) <=> t(y);
  };
  for (IndexKind kind : kKinds) {
    for (size_t i = 0; i + 1 < datoms.size(); ++i) {
      const Datom& x = datoms[i];
      const Datom& y = datoms[i + 1];
      // std::string compares its bytes as unsigned, so 0x80 sorts above 0x7f; comparing with 0
      // turns the int result into an ordering.
      auto by_bytes = datom::index_key(x, kind).compare(datom::index_key(y, kind)) <=> 0;
      ASSERT_EQ(by_bytes, tuple_cmp(kind, x, y)) << index_kind_name(kind) << " " << i;
    }
  }
}

TEST(DatomKey, DecodeErrors) {
  // V takes 4 bytes here: 0x70, 'v' and a two-byte end whose first byte is 0x00. Whole keys are
  // therefore 28 bytes, and the cuts below count from that: 4 + 12 in VAET leaves V, A and half of
  // E.
  Datom d{1, 2, Value::str("v"), tx_entity(3), true};
  std::string eavt = datom::index_key(d, IndexKind::EAVT);
  std::string vaet = datom::index_key(d, IndexKind::VAET);
  std::string avet = datom::index_key(d, IndexKind::AVET);
  struct Case {
    IndexKind kind;
    std::string key;
    Code code;
  } cases[] = {
      {IndexKind::EAVT, eavt + "x", Code::TrailingBytes},
      {IndexKind::EAVT, eavt.substr(0, eavt.size() - 1), Code::Truncated},  // 7 bytes of T
      {IndexKind::EAVT, eavt.substr(0, 15), Code::Truncated},
      {IndexKind::AEVT, eavt.substr(0, 16), Code::Truncated},  // no V at all
      {IndexKind::EAVT, eavt.substr(0, 16) + B({0x11}), Code::UnknownTag},
      {IndexKind::AVET, avet.substr(0, 7), Code::Truncated},
      {IndexKind::AVET, avet.substr(0, avet.size() - 9), Code::Truncated},  // E cut short
      {IndexKind::VAET, vaet.substr(0, 3), Code::InvalidEscape},            // 0x70 'v' 0x00
      {IndexKind::VAET, vaet.substr(0, 4 + 12), Code::Truncated},           // A and half of E
      {IndexKind::VAET, "", Code::Truncated},
  };
  for (const auto& c : cases) {
    auto r = datom::decode_key(c.kind, c.key);
    ASSERT_FALSE(r.has_value()) << H(c.key);
    EXPECT_EQ(r.error().code, c.code) << index_kind_name(c.kind) << " " << H(c.key);
  }
}

}  // namespace
}  // namespace velmor
