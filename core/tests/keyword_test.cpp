/*
 * Checks how keywords are parsed, printed and ordered, and how two tables map them to numeric ids
 * and back. The interner tests build on each other: ids given by insert count up from 0, ids given
 * by intern to unknown keywords count up from kLocalKeywordBase, and copies of an interner see
 * each other's local ids. The last test repeats this from several threads at once.
 */
#include "core/keyword.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

namespace velmor {
namespace {

// A slash separates only when there is text on both sides, so "/x", "x/" and "/" stay whole as
// names. A leading colon is kept as part of the namespace.
TEST(Keyword, ParseSplitsAtFirstInnerSlash) {
  struct Case {
    const char* text;
    std::optional<std::string> ns;
    std::string name;
  } cases[] = {
      {"db/ident", "db", "ident"}, {"ident", std::nullopt, "ident"}, {"a/b/c", "a", "b/c"},
      {"/x", std::nullopt, "/x"},  {"x/", std::nullopt, "x/"},       {"/", std::nullopt, "/"},
      {"", std::nullopt, ""},      {":a/b", ":a", "b"},
  };
  for (const auto& c : cases) {
    Keyword k = Keyword::parse(c.text);
    EXPECT_EQ(k.ns, c.ns) << c.text;
    EXPECT_EQ(k.name, c.name) << c.text;
  }
}

TEST(Keyword, DisplayAndOrder) {
  EXPECT_EQ(Keyword::make("db", "ident").display(), ":db/ident");
  EXPECT_EQ(Keyword::make(std::nullopt, "x").display(), ":x");
  EXPECT_EQ(Keyword::make("", "x").display(), ":/x");
  // The namespace decides before the name, and an absent one sorts before an empty one, so "z"
  // without a namespace precedes "a" in "".
  EXPECT_LT(Keyword::make(std::nullopt, "z"), Keyword::make("", "a"));
  EXPECT_LT(Keyword::make("a", "z"), Keyword::make("b", "a"));
  EXPECT_LT(Keyword::make("a", "a"), Keyword::make("a", "b"));
  EXPECT_NE(Keyword::make(std::nullopt, "x"), Keyword::make("", "x"));
}

TEST(Idents, InsertKeepsOldKeywordMapping) {
  Idents idents;
  idents.insert(Keyword::parse("a"), 5);
  Idents before = idents;
  idents.insert(Keyword::parse("b"), 5);
  EXPECT_EQ(idents.keyword_of(5), Keyword::parse("b"));
  EXPECT_EQ(idents.id_of(Keyword::parse("b")), 5u);
  EXPECT_EQ(idents.id_of(Keyword::parse("a")), 5u);
  EXPECT_EQ(before.keyword_of(5), Keyword::parse("a"));  // copies are unaffected
  EXPECT_FALSE(before.id_of(Keyword::parse("b")));
}

TEST(KeywordInterner, InsertNumbersInOrderOfFirstAppearance) {
  KeywordInterner in;
  EXPECT_EQ(in.insert(Keyword::parse("a/x")), 0u);
  EXPECT_EQ(in.insert(Keyword::parse("a/y")), 1u);
  EXPECT_EQ(in.insert(Keyword::parse("a/x")), 0u);
  EXPECT_EQ(in.next(), 2u);
  EXPECT_EQ(in.resolve(1), Keyword::parse("a/y"));
  EXPECT_FALSE(in.resolve(2));
}

TEST(KeywordInterner, InternUsesSharedLocalTable) {
  KeywordInterner in;
  in.insert(Keyword::parse("known"));
  // Copied before the new words are interned, so finding them through it later proves the table is
  // shared rather than duplicated.
  KeywordInterner copy = in;
  EXPECT_EQ(in.intern(Keyword::parse("known")), 0u);
  EXPECT_EQ(in.intern(Keyword::parse("new/one")), kLocalKeywordBase);
  EXPECT_EQ(in.intern(Keyword::parse("new/two")), kLocalKeywordBase + 1);
  EXPECT_EQ(in.intern(Keyword::parse("new/one")), kLocalKeywordBase);
  // The copy shares the local table.
  EXPECT_EQ(copy.lookup(Keyword::parse("new/two")), kLocalKeywordBase + 1);
  EXPECT_EQ(copy.resolve(kLocalKeywordBase), Keyword::parse("new/one"));
  EXPECT_FALSE(in.lookup(Keyword::parse("never")));
  // A freshly decoded interner gets its own table.
  KeywordInterner fresh = in;
  fresh.reset_local();
  EXPECT_FALSE(fresh.lookup(Keyword::parse("new/one")));
}

TEST(KeywordInterner, ConcurrentInternGivesOneIdPerKeyword) {
  KeywordInterner in;
  constexpr int kThreads = 8, kWords = 200;
  // Sized up front so that each thread writes only its own row and needs no lock; the rows are
  // read after the joins.
  std::vector<std::vector<uint64_t>> ids(kThreads, std::vector<uint64_t>(kWords));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      KeywordInterner mine = in;  // copies share the local table
      for (int i = 0; i < kWords; ++i) {
        // 7 and 200 have no common factor, so each thread visits every word once, from a different
        // start: thread 1 goes 13, 20, 27.
        int w = (i * 7 + t * 13) % kWords;
        ids[t][w] = mine.intern(Keyword::make("w", std::to_string(w)));
      }
    });
  for (auto& th : threads) th.join();
  std::set<uint64_t> distinct;
  for (int w = 0; w < kWords; ++w) {
    for (int t = 1; t < kThreads; ++t) EXPECT_EQ(ids[t][w], ids[0][w]);
    distinct.insert(ids[0][w]);
    EXPECT_EQ(in.resolve(ids[0][w]), Keyword::make("w", std::to_string(w)));
  }
  // With 200 distinct ids, these bounds leave no gaps, so a race may not use up an extra id.
  EXPECT_EQ(distinct.size(), size_t{kWords});
  EXPECT_EQ(*distinct.begin(), kLocalKeywordBase);
  EXPECT_EQ(*distinct.rbegin(), kLocalKeywordBase + kWords - 1);
}

}  // namespace
}  // namespace velmor
