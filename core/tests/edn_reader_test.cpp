/*
 * Checks the EDN reader used by the tests, comparing what it reads with expected values or with
 * the text printed from them. read_edn returns either a value or an error message, while edn
 * returns the value directly and throws on bad text. The largest table sets the reader and the
 * printer against each other, and the other tests cover kinds, whitespace, malformed text and the
 * nesting limit.
 */
#include "tests/support/core/edn_reader.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <string>

namespace velmor {
namespace {

using testing::edn;
using testing::read_edn;

std::string print(const Edn& v) { return v.to_string(); }

// Reading each text and printing the value gives the text back.
TEST(EdnReader, PrintingWhatWasReadGivesTheSameText) {
  // A text belongs here only if it is already spelled the printer's way: keys and set elements in
  // order, a comma between pairs, doubles in shortest form. In {:a 2, :a 1, :b 0} the equal keys
  // keep the order in which they were written. Spellings such as +5 or 1e3 print differently and
  // are tested by value instead.
  const char* texts[] = {
      "nil",
      "true",
      "false",
      "0",
      "-42",
      "9223372036854775807",
      "-9223372036854775808",
      "0.0",
      "-0.0",
      "1.0",
      "2.5",
      "0.0001",
      "9.999999999999999e-5",
      "1e-5",
      "1.5e-7",
      "1000000000000000.0",
      "1e16",
      "1.5e16",
      "1.7976931348623157e308",
      "5e-324",
      "0.30000000000000004",
      "NaN",
      "inf",
      "-inf",
      "\"\"",
      "\"plain 'text'\"",
      "\"\\\"\\\\\\0\\t\\r\\n\"",
      "\"e\\u{301} \\u{7f} \\u{200b} \\u{10ffff} \xf0\x9f\x98\x80 \xc3\xa9\"",
      ":a",
      ":db/ident",
      ":db.type/string",
      ":a/b/c",
      "?x",
      "f",
      "...",
      "_",
      "-",
      "+",
      "my.ns/f",
      "()",
      "[]",
      "{}",
      "#{}",
      "(f ?x)",
      "[{} #{}]",
      "{:a 1, :b [1 2.5]}",
      "{:a 2, :a 1, :b 0}",
      "#{1 2 \"s\" :a}",
      "[:find ?e ?n :in $ ?x :where [?e :person/name ?n] (not [?e :person/age 3])]",
      "#inst 500",
      "#inst -1",
      "#uuid \"0000000000000000000000000000002a\"",
      "#eid 17",
      "#tx 5",
      "#bytes \"00ab\"",
      "#kw -1",
      "#velmor/redacted {:class :acme/pii, :type :db.type/string}",
      "#a #b [1 (2 #{3})]",
      "{nil \"n\", [1] #{nil}}",
  };
  for (const char* text : texts) {
    auto v = read_edn(text);
    ASSERT_TRUE(v.has_value()) << text << ": " << v.error();
    EXPECT_EQ(print(*v), text);
  }
}

// The spelling decides the kind: 5 is a long, 5.0 and 1e3 are doubles. A sign followed by letters
// starts a symbol, as in -abc, except for -inf.
TEST(EdnReader, ReadsTheKindsTheSystemExpects) {
  EXPECT_TRUE(edn("nil").is_nil());
  EXPECT_EQ(edn("5"), Edn::long_(5));
  EXPECT_EQ(edn("+5"), Edn::long_(5));
  EXPECT_EQ(edn("5.0"), Edn::double_(5.0));
  EXPECT_EQ(edn("1e3"), Edn::double_(1000.0));
  EXPECT_EQ(edn("1E3"), Edn::double_(1000.0));
  // Compared as bits, because 0.0 == -0.0 would hide a lost sign.
  EXPECT_EQ(std::bit_cast<uint64_t>(edn("-0.0").as_double()), std::bit_cast<uint64_t>(-0.0));
  EXPECT_TRUE(std::isnan(edn("NaN").as_double()));
  EXPECT_EQ(edn("-inf").as_double(), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(edn("abc"), Edn::symbol("abc"));
  EXPECT_EQ(edn("-abc"), Edn::symbol("-abc"));
  EXPECT_EQ(edn(":ns/n"), Edn::keyword("ns", "n"));
  EXPECT_EQ(edn(":x"), Edn::keyword(std::nullopt, "x"));
  // The length is passed because a view made from a plain C string would end at the zero byte.
  EXPECT_EQ(edn("\"\\0\""), Edn::str(std::string_view("\0", 1)));
  EXPECT_EQ(edn("\"\\u{0}\\u{41}\""), Edn::str(std::string_view("\0A", 2)));
  EXPECT_EQ(edn("(1)"), Edn::list({Edn::long_(1)}));
  EXPECT_EQ(edn("[1]"), Edn::vector({Edn::long_(1)}));

  // Tagged literals stay tagged: conversion to native values reads them.
  Edn inst = edn("#inst 500");
  ASSERT_TRUE(inst.is(EdnKind::Tagged));
  EXPECT_EQ(inst.tag(), "inst");
  EXPECT_EQ(inst.tagged_value(), Edn::long_(500));
  EXPECT_EQ(edn("#velmor/redacted {}").tag(), "velmor/redacted");

  // Maps and sets come out sorted, like every producer's.
  EXPECT_EQ(print(edn("{:b 1 :a 2}")), "{:a 2, :b 1}");
  EXPECT_EQ(print(edn("#{3 1 3}")), "#{1 3}");
}

// A comment runs to the end of its line or of the text. It may even stand between a tag and its
// value.
TEST(EdnReader, CommasAndCommentsAreWhitespace) {
  Edn v = edn(
      "; a query\n"
      "{:find [?e],, ; trailing comment\n"
      " :where [[?e :a 1]]}  ; done");
  EXPECT_EQ(print(v), "{:find [?e], :where [[?e :a 1]]}");
  EXPECT_EQ(edn("[1,2,3]"), edn("[1 2 3]"));
  EXPECT_EQ(print(edn("#inst\n;c\n 5")), "#inst 5");
}

TEST(EdnReader, RefusesMalformedText) {
  const char* bad[] = {
      "",
      "   ; only a comment",
      "[1 2",
      "(1 2]",
      ")",
      "{:a}",
      "{:a 1 :b}",
      "\"open",
      "\"bad \\x escape\"",
      "\"\\u0041\"",
      "\"\\u{}\"",
      "\"\\u{110000}\"",
      "\"\\u{d800}\"",
      "\"\\u{1234567}\"",
      "\"\xff\"",
      "9223372036854775808",
      "-9223372036854775809",
      "12abc",
      "1.5.5",
      "1e999",
      "1N",
      ":",
      "#",
      "#1 2",
      "#inst",
      "#_ 1",
      "1 2",
      "[1] x",
  };
  for (const char* text : bad) {
    auto v = read_edn(text);
    // *v is reached only when the expectation fails, which is when a value exists to be printed.
    EXPECT_FALSE(v.has_value()) << text << " read as " << print(*v);
    if (!v) {
      EXPECT_FALSE(v.error().empty());
    }
  }
  EXPECT_THROW(edn("[1"), std::invalid_argument);
}

// Every wrapper counts as one level, tags and map values included. So kMaxEdnDepth wrappers around
// the 1 must be read, and one more must be refused.
TEST(EdnReader, CapsNestingDepth) {
  // For example, depth 2 with "{:k " and "}" gives {:k {:k 1}}. The printer writes the same text,
  // so it can be compared after reading.
  auto nested = [](int depth, const char* open, const char* close) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += open;
    s += "1";
    for (int i = 0; i < depth; ++i) s += close;
    return s;
  };
  for (auto [open, close] : {std::pair{"[", "]"}, {"(", ")"}, {"#{", "}"}, {"#t ", ""}, {"{:k ", "}"}}) {
    SCOPED_TRACE(open);
    auto ok = read_edn(nested(kMaxEdnDepth, open, close));
    ASSERT_TRUE(ok.has_value()) << ok.error();
    EXPECT_EQ(print(*ok), nested(kMaxEdnDepth, open, close));
    EXPECT_FALSE(read_edn(nested(kMaxEdnDepth + 1, open, close)).has_value());
  }
  // Far deeper input fails cleanly instead of exhausting the stack.
  auto deep = read_edn(std::string(1000000, '['));
  ASSERT_FALSE(deep.has_value());
  // The message must mention depth, because a million open brackets would be refused as unclosed
  // in any case.
  EXPECT_NE(deep.error().find("depth"), std::string::npos);
}

}  // namespace
}  // namespace velmor
