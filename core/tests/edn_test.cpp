/*
 * Checks the Edn value type: its total order and equality, its containers and their builders, how
 * copies share storage, and its printer. Small values are made through the short helpers below and
 * then compared by cmp, by equality and by printed text, so a mistake in one shows against the
 * others. Doubles are also compared with Python's repr over a large set of inputs. Some tests drop
 * holders in a chosen order or leave a builder unfinished; parts of these have no expectation of
 * their own and show a fault only under a leak or memory checker.
 */
#include "core/edn.h"

#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "tests/support/core/oracle.h"

namespace velmor {
namespace {

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

Edn L(int64_t n) { return Edn::long_(n); }
Edn D(double d) { return Edn::double_(d); }
Edn S(std::string_view s) { return Edn::str(s); }
Edn Sym(std::string_view s) { return Edn::symbol(s); }
// Makes a keyword with no namespace at all, which differs from K("", name), whose namespace is
// empty.
Edn K(std::string_view name) { return Edn::keyword(std::nullopt, name); }
Edn K(std::string_view ns, std::string_view name) { return Edn::keyword(ns, name); }
Edn Vec(std::vector<Edn> v) { return Edn::vector(std::move(v)); }
Edn List(std::vector<Edn> v) { return Edn::list(std::move(v)); }
// Edn::set sorts its elements and drops duplicates, so the tables may list them in any order.
Edn Set(std::vector<Edn> v) { return Edn::set(std::move(v)); }
Edn Map(std::vector<EdnPair> p) { return Edn::map(std::move(p)); }

// Gives -1, 0 or 1, so that a failed expectation prints a plain number.
int sign(std::strong_ordering o) { return o < 0 ? -1 : o > 0 ? 1 : 0; }

std::string fmt(double d) {
  std::string s;
  edn_format_double(d, s);
  return s;
}

std::string escape(std::string_view text) {
  std::string s;
  edn_escape_string(text, s);
  return s;
}

// ---- order and equality ----

// Each row: a < b.
TEST(Edn, TotalOrderAcrossAndWithinKinds) {
  // The kinds rank as nil, boolean, long, double, string, keyword, symbol, list, vector, map, set,
  // tagged. Within a kind, sequences compare element by element and a prefix comes first, so (1 2
  // 5) is below (1 3). Doubles run from negative NaN through -inf and inf to positive NaN, with
  // -0.0 just below 0.0.
  struct Case {
    Edn a, b;
  } cases[] = {
      {Edn::nil(), Edn::boolean(false)},
      {Edn::boolean(false), Edn::boolean(true)},
      {Edn::boolean(true), L(-5)},
      {L(2), D(1.0)},  // kind order decides
      {L(-3), L(2)},
      {D(kInf), S("")},
      {D(-0.0), D(0.0)},
      {D(-kInf), D(-1e300)},
      {D(kInf), D(kNaN)},
      {D(-kNaN), D(-kInf)},
      {S("ab"), S("abc")},
      {S("ab"), S(std::string_view("ab\0", 3))},
      {S("B"), S("a")},
      {S("\x7f"), S("\xc3\xa9")},  // unsigned bytes
      {S("zzz"), K("a")},
      {K("b"), K("a", "a")},  // no namespace first
      {K("z"), K("", "a")},   // absent namespace before an empty one
      {K("a", "z"), K("b", "a")},
      {K("a", "a"), K("a", "b")},
      {K("z", "z"), Sym("a")},
      {Sym("a"), Sym("b")},
      {Sym("zz"), List({})},
      {List({L(1), L(2), L(5)}), List({L(1), L(3)})},
      {List({L(9)}), Vec({L(1)})},
      {Vec({L(1), L(2)}), Vec({L(1), L(2), L(0)})},
      {Vec({}), Vec({Edn::nil()})},
      {Vec({L(9), L(9)}), Map({})},
      {Map({{K("a"), L(1)}}), Map({{K("a"), L(2)}})},
      {Map({{K("a"), L(9)}}), Map({{K("b"), L(0)}})},  // keys before values
      {Map({{K("a"), L(1)}}), Map({{K("a"), L(1)}, {K("b"), L(0)}})},
      {Map({{K("z"), L(1)}}), Set({})},
      {Set({L(1), L(3)}), Set({L(2)})},
      {Set({L(1)}), Set({L(1), L(2)})},
      {Set({L(1)}), Edn::tagged("a", Edn::nil())},
      {Edn::tagged("a", L(5)), Edn::tagged("b", L(0))},  // tag text first
      {Edn::tagged("a", L(1)), Edn::tagged("a", L(2))},
      {Edn::tagged("inst", L(1)), Edn::tagged("inst", D(0.0))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a.to_string() + " < " + c.b.to_string());
    EXPECT_EQ(sign(Edn::cmp(c.a, c.b)), -1);
    // The reverse is checked too, since sorting needs an order in which a < b and b < a never hold
    // together.
    EXPECT_EQ(sign(Edn::cmp(c.b, c.a)), 1);
    EXPECT_FALSE(Edn::eq(c.a, c.b));
    EXPECT_TRUE(Edn::eq(c.a, Edn(c.a)));
    EXPECT_EQ(sign(Edn::cmp(c.a, c.a)), 0);
  }
}

// Equality and a cmp of 0 must agree, or sorting and lookup would treat the same two values
// differently. The two sides of a row are built separately, so content decides and not shared
// storage. The set row also differs in order and in a repeated 1.
TEST(Edn, EqualityFollowsTheOrder) {
  struct Case {
    Edn a, b;
  } cases[] = {
      {D(1.0), D(1.0)},
      {D(kNaN), D(kNaN)},  // same bits
      {S("x"), S("x")},
      {K("", "x"), K("", "x")},
      {Map({{K("a"), L(1)}, {K("a"), L(2)}}), Map({{K("a"), L(1)}, {K("a"), L(2)}})},
      {Set({L(3), L(1)}), Set({L(1), L(3), L(1)})},
      {Edn::tagged("t", Vec({L(1)})), Edn::tagged("t", Vec({L(1)}))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a.to_string());
    EXPECT_TRUE(Edn::eq(c.a, c.b));
    EXPECT_EQ(sign(Edn::cmp(c.a, c.b)), 0);
  }
  // NaNs with different payloads are different values.
  double other_nan = std::bit_cast<double>(std::bit_cast<uint64_t>(kNaN) | 1);
  EXPECT_FALSE(Edn::eq(D(kNaN), D(other_nan)));
  EXPECT_NE(sign(Edn::cmp(D(kNaN), D(other_nan))), 0);
  // These pairs look alike, but an absent namespace against an empty one, or a different kind,
  // makes them unequal.
  EXPECT_FALSE(Edn::eq(K("x"), K("", "x")));
  EXPECT_FALSE(Edn::eq(S("a"), Sym("a")));
  EXPECT_FALSE(Edn::eq(List({L(1)}), Vec({L(1)})));
}

TEST(Edn, MapsSortStablyAndKeepEqualKeys) {
  Edn m = Map({{K("b"), L(1)}, {K("a"), L(2)}});
  ASSERT_EQ(m.pairs().size(), 2u);
  EXPECT_EQ(m.pairs()[0].first, K("a"));
  EXPECT_EQ(m.pairs()[0].second, L(2));
  EXPECT_EQ(m.pairs()[1].first, K("b"));

  // Sorting goes by key alone and is stable, so :a 2 stays ahead of :a 1. A sort that also looked
  // at the values would swap them.
  Edn dup = Map({{K("b"), L(0)}, {K("a"), L(2)}, {K("b"), L(9)}, {K("a"), L(1)}});
  EXPECT_EQ(dup.to_string(), "{:a 2, :a 1, :b 0, :b 9}");
}

// The builder makes the very map map() makes of the same pairs: sorted
// stably by key, equal keys all kept, an empty one still a Map.
TEST(Edn, MapBuilderMakesTheMapOfItsPairs) {
  // The rows run from no pairs through sorted ones to unsorted and repeated keys. The last mixes
  // kinds and must come out as nil, 1, 1, :a, with "long" still ahead of "again" under the
  // repeated key 1.
  const std::vector<std::vector<EdnPair>> cases = {
      {},
      {{K("a"), L(1)}},
      {{K("a"), L(1)}, {K("b"), L(2)}, {K("c"), Vec({S("x")})}},
      {{K("c"), L(3)}, {K("a"), L(1)}, {K("b"), L(2)}},
      {{K("b"), L(0)}, {K("a"), L(2)}, {K("b"), L(9)}, {K("a"), L(1)}},
      {{L(1), S("long")}, {K("a"), Map({{K("n"), L(1)}})}, {Edn::nil(), L(0)}, {L(1), S("again")}},
  };
  for (const auto& pairs : cases) {
    // The argument is a capacity: one slot stays unused, so finish has to go by the pairs pushed.
    Edn::MapBuilder b(pairs.size() + 1);  // room to spare is allowed
    for (const auto& [k, v] : pairs) b.push(k, v);
    EXPECT_EQ(b.size(), pairs.size());
    Edn built = b.finish();
    Edn expected = Map(pairs);
    EXPECT_TRUE(built.is(EdnKind::Map));
    EXPECT_EQ(built.to_string(), expected.to_string());
    EXPECT_EQ(Edn::cmp(built, expected), std::strong_ordering::equal);
    EXPECT_EQ(b.size(), 0u);  // left empty
  }
}

// The builder and m both end with the inner block, so copy alone must keep the text and the vector
// alive.
TEST(Edn, MapPairsOutliveTheBuilderAndEveryCopy) {
  Edn copy;
  {
    Edn::MapBuilder b(2);
    b.push(K("k"), S("a text long enough to live on the heap"));
    b.push(K("j"), Vec({L(1), L(2)}));
    Edn m = b.finish();
    copy = m;
  }
  EXPECT_EQ(copy.to_string(), "{:j [1 2], :k \"a text long enough to live on the heap\"}");
  Edn::MapBuilder unfinished(3);  // released without finishing
  // One slot of three is filled, so releasing the builder must free this pair and leave the two
  // unused slots alone.
  unfinished.push(K("x"), S("another text long enough to live on the heap"));
}

// Cells are pushed in one long run and cut into rows of the given width. Five cells at width 2
// give two rows, and the fifth is dropped. At width 0 there are no cells to count, yet the two
// rows asked for still appear, empty.
TEST(Edn, RowsBuilderMakesTheVectorOfItsRows) {
  struct Case {
    size_t rows, width, pushed;
    std::string text;
  } cases[] = {
      {3, 2, 6, "[[0 1] [2 3] [4 5]]"},
      {3, 2, 5, "[[0 1] [2 3]]"},  // an incomplete row is left out
      {2, 0, 0, "[[] []]"},
      {0, 3, 0, "[]"},
  };
  for (const Case& c : cases) {
    Edn::RowsBuilder b(c.rows, c.width);
    // Even cells are strings and odd ones longs, so the rows mix two kinds of cell.
    for (size_t i = 0; i < c.pushed; ++i) b.push(i % 2 ? L(static_cast<int64_t>(i)) : S(std::to_string(i)));
    Edn built = b.finish();
    // The table shows bare digits for easy reading. This loop puts quotes around 0, 2 and 4,
    // turning [0 1] into ["0" 1].
    std::string expected = c.text;
    for (char digit : std::string("024")) {  // even cells were pushed as texts
      const std::string plain = std::string(1, digit);
      // The search resumes 3 characters on, past the quoted digit. Resuming at the digit itself
      // would find it again without end.
      for (size_t at = expected.find(plain); at != std::string::npos; at = expected.find(plain, at + 3))
        expected.replace(at, 1, "\"" + plain + "\"");
    }
    EXPECT_EQ(built.to_string(), expected);
    // Equal to the same rows built one by one, by both comparisons.
    std::vector<Edn> rows;
    // Rebuilds each row as an ordinary vector, so values from the two ways of construction are
    // compared.
    for (const Edn& row : built.items()) rows.push_back(Vec(std::vector<Edn>(row.items().begin(), row.items().end())));
    EXPECT_EQ(Edn::cmp(built, Vec(rows)), std::strong_ordering::equal);
    EXPECT_EQ(built, Vec(rows));
  }
  // Each row keeps the shared cells alive after the others and the outer
  // vector are gone.
  Edn kept;
  {
    Edn::RowsBuilder b(3, 1);
    for (int i = 0; i < 3; ++i) b.push(S("a text long enough to live on the heap " + std::to_string(i)));
    Edn all = b.finish();
    // Row 1 outlives the block while row 2 is copied and dropped inside it, so the rows are
    // released at different times.
    kept = all.items()[1];
    Edn copy = all.items()[2];
  }
  EXPECT_EQ(kept.to_string(), "[\"a text long enough to live on the heap 1\"]");
  Edn::RowsBuilder unfinished(2, 2);  // released without finishing
  // One cell of four is filled, not even a whole row, and it must still be released.
  unfinished.push(S("another text long enough to live on the heap"));
}

TEST(Edn, SetsSortAndDropDuplicates) {
  EXPECT_EQ(Set({L(3), L(1), L(3)}).to_string(), "#{1 3}");
  // Equal by kind and payload only: a long and a double of the same number
  // both stay, and so do 0.0 and -0.0.
  EXPECT_EQ(Set({D(1.0), L(1), D(0.0), D(-0.0), L(1)}).to_string(), "#{1 -0.0 0.0 1.0}");
  // The first of a run of equal elements stays.
  Edn a = S("shared text a"), b = S("shared text a");
  Edn s = Set({a, b});
  ASSERT_EQ(s.items().size(), 1u);
  // a and b have the same text, so only the address can tell which of them was kept.
  EXPECT_EQ(s.items()[0].text().data(), a.text().data());
}

// Sorted, the map holds 1, then :a 1, then :a 2, so looking up :a gives 1. A value that is not a
// map answers null, even a vector laid out like a key and its value.
TEST(Edn, GetFindsTheFirstEqualKeyOfAMap) {
  Edn m = Map({{K("a"), L(1)}, {L(1), S("long")}, {K("a"), L(2)}});
  ASSERT_NE(m.get(K("a")), nullptr);
  EXPECT_EQ(*m.get(K("a")), L(1));
  EXPECT_EQ(*m.get(L(1)), S("long"));
  EXPECT_EQ(m.get(D(1.0)), nullptr);  // equality, not numeric likeness
  EXPECT_EQ(m.get(K("b")), nullptr);
  EXPECT_EQ(Vec({K("a"), L(1)}).get(K("a")), nullptr);
  EXPECT_EQ(Edn::nil().get(Edn::nil()), nullptr);
}

// Addresses are compared, since a deep copy would have equal contents. Elements inside a vector
// share the storage as well.
TEST(Edn, CopiesShareTextStorage) {
  Edn a = S("a text long enough to live on the heap");
  Edn b = a;
  Edn v = Vec({a, b});
  EXPECT_EQ(a.text().data(), b.text().data());
  EXPECT_EQ(v.items()[1].text().data(), a.text().data());
  EXPECT_TRUE(a.shared_text().same_block(b.shared_text()));
}

// Every kind copied, moved and assigned (over values of every other kind
// too, and onto itself): the value stays, and a moved-from value is Nil.
// Under the sanitizers this also checks that each holder releases exactly
// what it holds.
TEST(Edn, CopiesMovesAndAssignmentsKeepEveryKind) {
  // One value of each kind, plus a lasting keyword as a second way to hold a keyword. A new kind
  // needs a row here to be covered by the loops below.
  const std::vector<Edn> values = {
      Edn::nil(), Edn::boolean(true), L(-7), D(2.5), S("a text long enough to live on the heap"),
      K("ns", "kw"), Sym("sym"), List({L(1), S("x")}), Vec({K("a"), Vec({L(2)})}), Set({L(3), L(4)}),
      Map({{K("k"), S("v")}}), Edn::tagged("inst", S("2020-01-01")), Edn::lasting_keyword(Keyword::make("ns", "kw"))};
  for (const Edn& v : values) {
    // Taken before any copy or move, so that it can show whether v or its copies changed later.
    const std::string text = v.to_string();
    Edn copy(v);
    EXPECT_EQ(copy, v) << text;
    Edn moved(std::move(copy));
    EXPECT_EQ(moved, v) << text;
    EXPECT_TRUE(copy.is_nil()) << text;  // NOLINT(bugprone-use-after-move)
    // Each value is assigned over each of the others, so an assignment must release whatever kind
    // the target held before.
    for (const Edn& other : values) {
      Edn target(other);
      target = v;
      EXPECT_EQ(target.to_string(), text);
      Edn source(v);
      // Puts the old value back, so the move assignment replaces the same kind as the copy
      // assignment did.
      target = other;
      target = std::move(source);
      EXPECT_EQ(target.to_string(), text);
    }
    Edn self(v);
    const Edn& alias = self;
    // An assignment that released the target first would then copy from storage it had just given
    // up.
    self = alias;
    // Moving elsewhere leaves the source Nil, but moving a value onto itself must keep it.
    self = std::move(self);
    EXPECT_EQ(self.to_string(), text);
  }
  // values[1] is the boolean: reading a payload of the wrong kind throws.
  EXPECT_THROW((void)values[1].as_long(), std::bad_variant_access);
}

// Both calls must refer to one keyword object, hence the comparison of addresses. In equality,
// order and printing it acts like any other keyword.
TEST(Edn, LastingKeywordsAreSharedAndEqualToOrdinaryOnes) {
  Edn a = Edn::lasting_keyword(Keyword::make("person", "name"));
  Edn b = Edn::lasting_keyword(Keyword::make("person", "name"));
  EXPECT_EQ(&a.as_keyword(), &b.as_keyword());
  EXPECT_EQ(a, K("person", "name"));
  EXPECT_NE(a, Edn::lasting_keyword(Keyword::make(std::nullopt, "name")));
  EXPECT_EQ(Edn::cmp(a, K("person", "age")), std::strong_ordering::greater);
  EXPECT_EQ(Map({{a, L(1)}}).to_string(), "{:person/name 1}");
}

// ---- printer ----

TEST(EdnDisplay, PrintsEveryKind) {
  // Pairs of a map are separated by commas, while the other collections use only spaces. Each map
  // and set with several entries is given out of order here and prints sorted, so the redacted
  // map, built with :type first, prints :class first.
  struct Case {
    Edn v;
    const char* text;
  } cases[] = {
      {Edn::nil(), "nil"},
      {Edn::boolean(true), "true"},
      {Edn::boolean(false), "false"},
      {L(0), "0"},
      {L(-42), "-42"},
      {L(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {L(std::numeric_limits<int64_t>::max()), "9223372036854775807"},
      {D(2.5), "2.5"},
      {S("hi there"), "\"hi there\""},
      {S(""), "\"\""},
      {K("a"), ":a"},
      {K("db", "ident"), ":db/ident"},
      {K("", "x"), ":/x"},
      {K("a b"), ":a b"},  // keywords are not escaped
      {Sym("?x"), "?x"},
      {Sym("my.ns/f"), "my.ns/f"},
      {List({Sym("f"), Sym("?x")}), "(f ?x)"},
      {List({}), "()"},
      {Vec({}), "[]"},
      {Map({}), "{}"},
      {Set({}), "#{}"},
      {Set({L(2), L(1)}), "#{1 2}"},
      {Map({{K("b"), Vec({L(1), D(2.5)})}, {K("a"), L(1)}}), "{:a 1, :b [1 2.5]}"},
      {Vec({Map({}), Set({})}), "[{} #{}]"},
      {Edn::tagged("inst", L(500)), "#inst 500"},
      {Edn::tagged("velmor/redacted", Map({{K("type"), K("db.type", "string")}, {K("class"), K("acme", "pii")}})),
       "#velmor/redacted {:class :acme/pii, :type :db.type/string}"},
      {Edn::tagged("a", Edn::tagged("b", Vec({}))), "#a #b []"},
      {Map({{Vec({L(1)}), Set({Edn::nil()})}, {Edn::nil(), S("n")}}), "{nil \"n\", [1] #{nil}}"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.v.to_string(), c.text);
}

TEST(EdnDisplay, AppendsToTheCallersText) {
  std::string out = "prefix ";
  // display must add to the text already there, so the prefix has to survive.
  Vec({L(1), S("x")}).display(out);
  EXPECT_EQ(out, "prefix [1 \"x\"]");
}

TEST(EdnDisplay, DoubleFormat) {
  // Magnitudes from 1e-4 up to, but not including, 1e16 print in positional notation, others with
  // an exponent. The nextafter rows test the nearest doubles below each edge. Whole numbers keep a
  // .0 in positional notation, which makes them read back as doubles and not as longs.
  // 9007199254740993 is 2^53 + 1, which no double can hold, so the literal is already ...992
  // before printing. The sign of a NaN is not printed.
  struct Case {
    double d;
    const char* text;
  } cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {-1.0, "-1.0"},
      {0.5, "0.5"},
      {100.0, "100.0"},
      {123456.789, "123456.789"},
      {0.30000000000000004, "0.30000000000000004"},
      {0.1 + 0.2, "0.30000000000000004"},
      // Lower edge of positional notation.
      {0.0001, "0.0001"},
      {-0.0001, "-0.0001"},
      {0.00012, "0.00012"},
      {std::nextafter(0.0001, 0.0), "9.999999999999999e-5"},
      {0.00001, "1e-5"},
      {1.5e-7, "1.5e-7"},
      // Upper edge.
      {1e15, "1000000000000000.0"},
      {9007199254740993.0, "9007199254740992.0"},
      {std::nextafter(1e16, 0.0), "9999999999999998.0"},
      {1e16, "1e16"},
      {-1e16, "-1e16"},
      {1.5e16, "1.5e16"},
      {1e17, "1e17"},
      {1e100, "1e100"},
      {12345678901234567890.0, "1.2345678901234567e19"},
      // Extremes.
      {DBL_MAX, "1.7976931348623157e308"},
      {-DBL_MAX, "-1.7976931348623157e308"},
      {5e-324, "5e-324"},
      {DBL_MIN, "2.2250738585072014e-308"},
      {kNaN, "NaN"},
      {-kNaN, "NaN"},
      {kInf, "inf"},
      {-kInf, "-inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(fmt(c.d), c.text) << std::hexfloat << c.d;
}

// Python's repr gives the shortest round-trip digits and switches to
// scientific notation at the same bounds (below 1e-4, from 1e16 on); only its
// exponent spelling ("1e+16", "1e-05") and "nan" differ from ours.
std::string normalise_python_repr(std::string s) {
  if (s == "nan") return "NaN";
  size_t e = s.find('e');
  // inf and -inf leave here too, as they contain no e and are spelled alike on both sides.
  if (e == std::string::npos) return s;
  std::string exp = s.substr(e + 1);
  bool negative = exp[0] == '-';
  // Starts after the sign and skips leading zeros but leaves the last digit. For "-05", i goes
  // from 1 to 2 and the exponent becomes "-5".
  size_t i = (exp[0] == '-' || exp[0] == '+') ? 1 : 0;
  while (i + 1 < exp.size() && exp[i] == '0') ++i;
  return s.substr(0, e) + "e" + (negative ? "-" : "") + exp.substr(i);
}

// Collects the inputs for the comparison: chosen values, the surroundings of powers, random ones,
// and finally the negative of each. The seed is fixed, so the same build tests the same doubles on
// every run.
std::vector<double> oracle_doubles() {
  std::vector<double> ds = {0.0,  -0.0,   1.0,  0.1,     0.2,   0.3,      0.1 + 0.2, 1.0 / 3, 2.0 / 3,
                            1e15, 1e16,   1e17, 1e-4,    1e-5,  0.0001,   5e-324,    DBL_MIN, DBL_MAX,
                            1e22, 1e23,   9007199254740992.0, 9007199254740994.0, 0x1p63, 123456.789,
                            kInf, -kInf, kNaN};
  // Powers of ten and two with their neighbours: every place where the
  // digit count or the notation may change.
  for (int k = -324; k <= 308; ++k) {
    // Parsed from text to get the double nearest to 10^k, which repeated multiplication could
    // miss. 1e-324 is less than half the smallest subnormal and becomes 0.
    double p = std::strtod(("1e" + std::to_string(k)).c_str(), nullptr);
    // Near the top the products overflow, as 5 * 1e308 exceeds the largest double. They become
    // inf, which is a valid input here.
    for (double x : {p, std::nextafter(p, 0.0), std::nextafter(p, kInf), 5 * p, 9.5 * p}) ds.push_back(x);
  }
  // From the smallest subnormal, 2^-1074, to the largest power of two a double can hold; each of
  // them is exact.
  for (int k = -1074; k <= 1023; ++k) ds.push_back(std::ldexp(1.0, k));
  std::mt19937_64 rng(20240611);
  // Random bit patterns cover the whole range evenly by exponent.
  for (int i = 0; i < 20000; ++i) ds.push_back(std::bit_cast<double>(rng()));
  // Short decimals, the values people write.
  for (int i = 0; i < 10000; ++i) {
    // A whole number below 10^8 is divided by a power of ten whose exponent runs from -5 to 24, so
    // some values are scaled up and others down.
    double x = static_cast<double>(rng() % 100000000) / std::pow(10.0, static_cast<int>(rng() % 30) - 5);
    ds.push_back(x);
  }
  // The negatives go into a second vector, because appending to ds while looping over it could
  // invalidate the loop's iterators.
  std::vector<double> with_negatives = ds;
  for (double d : ds) with_negatives.push_back(-d);
  return with_negatives;
}

TEST(EdnDisplay, DoublesMatchPythonReprOracle) {
  std::vector<double> ds = oracle_doubles();
  std::string input;
  // Sixteen hex digits, a newline and the closing zero need 18 characters.
  char line[24];
  for (double d : ds) {
    // Sends the bits, so no decimal conversion can alter the input. The highest byte comes first,
    // as '>d' in the script expects: 1.0 goes out as 3ff0000000000000.
    std::snprintf(line, sizeof line, "%016llx\n", static_cast<unsigned long long>(std::bit_cast<uint64_t>(d)));
    input += line;
  }
  // Writes one repr for each input line and keeps their order, which is how the loop below pairs
  // answers with doubles.
  const std::string script =
      "import struct, sys\n"
      "out = [repr(struct.unpack('>d', bytes.fromhex(l.strip()))[0]) for l in sys.stdin if l.strip()]\n"
      "sys.stdout.write('\\n'.join(out) + '\\n')\n";
  auto result = testing::run_oracle(script, input);
  // The next line dereferences result, so this macro has to leave the test.
  if (!result) VELMOR_ORACLE_MISSING("python oracle not available");
  std::istringstream lines(*result);
  std::string expected;
  size_t mismatches = 0;
  for (double d : ds) {
    ASSERT_TRUE(std::getline(lines, expected)) << "oracle gave too few lines";
    std::string ours = fmt(d);
    // Every mismatch is counted, but only the first 20 are reported, to keep the log readable. The
    // order of the && matters: the count must rise only when the texts differ.
    if (ours != normalise_python_repr(expected) && ++mismatches <= 20)
      ADD_FAILURE() << std::hexfloat << d << ": ours " << ours << ", python " << expected;
    // A NaN cannot take part, because its text drops the sign and payload that the bits hold.
    if (!std::isnan(d) && !std::isinf(d)) {
      // Whatever the notation, the text reads back as the same double.
      double back = std::strtod(ours.c_str(), nullptr);
      // Comparing bits also catches a -0.0 that reads back as 0.0.
      if (std::bit_cast<uint64_t>(back) != std::bit_cast<uint64_t>(d) && ++mismatches <= 20)
        ADD_FAILURE() << ours << " does not read back";
    }
  }
  EXPECT_EQ(mismatches, 0u) << "of " << ds.size() << " doubles";
}

TEST(EdnDisplay, StringEscapes) {
  struct Case {
    std::string text;
    const char* escaped;
  } cases[] = {
      {"plain text, with 'quotes' & spaces ~", "plain text, with 'quotes' & spaces ~"},
      {"a\"b", "a\\\"b"},
      {"a\\b", "a\\\\b"},
      {std::string("a\0b", 3), "a\\0b"},
      {"\t\r\n", "\\t\\r\\n"},
      {"\x07\x1b\x7f", "\\u{7}\\u{1b}\\u{7f}"},
      {"e\xcc\x81", "e\\u{301}"},                    // combining acute accent: Grapheme_Extend
      {"\xcc\x80", "\\u{300}"},                      // combining grave accent
      {"\xe2\x80\x8d", "\\u{200d}"},                 // zero width joiner: Grapheme_Extend
      {"\xe2\x80\x8b", "\\u{200b}"},                 // zero width space: Cf
      {"\xc2\xad", "\\u{ad}"},                       // soft hyphen: Cf
      {"\xc2\xa0", "\\u{a0}"},                       // no-break space: Zs
      {"\xe3\x80\x80", "\\u{3000}"},                 // ideographic space: Zs
      {"\xe2\x80\xa8\xe2\x80\xa9", "\\u{2028}\\u{2029}"},  // Zl, Zp
      {"\xc2\x85", "\\u{85}"},                       // C1 control
      {"\xee\x80\x80", "\\u{e000}"},                 // private use
      {"\xf4\x8f\xbf\xbf", "\\u{10ffff}"},           // noncharacter, unassigned
      {"\xef\xbf\xbf", "\\u{ffff}"},
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},       // emoji: printable
      {"\xc3\xa9\xe4\xb8\xad", "\xc3\xa9\xe4\xb8\xad"},  // é 中
      {"\xef\xbf\xbd", "\xef\xbf\xbd"},               // U+FFFD itself
  };
  for (const auto& c : cases) EXPECT_EQ(escape(c.text), c.escaped) << c.text;

  // The example from the printer's rules, through Edn::display.
  Edn s = S("\"\\\t\n\xcc\x81\xf0\x9f\x98\x80");
  // display adds the surrounding quotes, which edn_escape_string leaves out.
  EXPECT_EQ(s.to_string(), "\"\\\"\\\\\\t\\n\\u{301}\xf0\x9f\x98\x80\"");
}

TEST(EdnDisplay, InvalidUtf8PrintsReplacementCharacters) {
  // Invalid bytes become U+FFFD, the bytes ef bf bd, and the text after them is escaped as usual.
  // The cut-off e4 b8 is a proper beginning and counts as one error. c0 af gives two, as c0 can
  // start no character and af cannot stand alone; ed a0 80 gives three, as a0 may not follow ed.
  // The first literal is split before b, which \xff would otherwise take as another hex digit.
  struct Case {
    std::string text;
    const char* escaped;
  } cases[] = {
      {"a\xff" "b", "a\xef\xbf\xbd" "b"},
      {"\xc3", "\xef\xbf\xbd"},                          // truncated at the end
      {"\xe4\xb8", "\xef\xbf\xbd"},                      // maximal prefix is one error
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},          // overlong
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // surrogate
      {"\x80\"", "\xef\xbf\xbd\\\""},
  };
  for (const auto& c : cases) EXPECT_EQ(escape(c.text), c.escaped);
}

// ---- depth ----

Edn nested_vectors(int depth, Edn leaf) {
  Edn v = std::move(leaf);
  // Wraps from the inside out, one level each round: depth 2 around 1 gives [[1]].
  for (int i = 0; i < depth; ++i) v = Vec({std::move(v)});
  return v;
}

// The two trees differ only in the innermost number, so cmp and eq must go all the way down to
// tell them apart.
TEST(Edn, DeepNestingUpToTheCapIsWalkedAndReleased) {
  {
    Edn a = nested_vectors(kMaxEdnDepth, L(1));
    Edn b = nested_vectors(kMaxEdnDepth, L(2));
    EXPECT_EQ(sign(Edn::cmp(a, b)), -1);
    EXPECT_FALSE(Edn::eq(a, b));
    EXPECT_TRUE(Edn::eq(a, nested_vectors(kMaxEdnDepth, L(1))));
    std::string text = a.to_string();
    EXPECT_EQ(text, std::string(kMaxEdnDepth, '[') + "1" + std::string(kMaxEdnDepth, ']'));
  }  // both trees released here
  Edn m = L(0);
  // Alternates the other containers, starting innermost: {:k 0}, then #t {:k 0}, then #{#t {:k
  // 0}}, and so on up to the cap.
  for (int i = 0; i < kMaxEdnDepth; ++i)
    m = (i % 3 == 0) ? Map({{K("k"), std::move(m)}}) : (i % 3 == 1) ? Edn::tagged("t", std::move(m)) : Set({std::move(m)});
  EXPECT_EQ(sign(Edn::cmp(m, m)), 0);
  EXPECT_FALSE(m.to_string().empty());
}

}  // namespace
}  // namespace velmor
