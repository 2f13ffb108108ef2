/*
 * Exercises reads on an in-memory database: TestDb transactions build a small value,
 * LocalDatabase::new_ wraps it with a key source, and query, pull, datoms and stats read it
 * through a selector that picks the view. Answers and errors are mostly rendered to text, so cases
 * are rows of strings. LocalReads covers views, entity positions, index components and error order
 * on plain values; ProtectedReads covers sealed values with and without their keys. The key source
 * is shared with the handle, so a test can set its failure or read its load counter later. That
 * counter only grows, so zero-load checks must precede reads that load keys.
 */
#include "client/local_database.h"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/tests/local_fixture.h"
#include "query/parse.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace velmor::client {
namespace {

using testing::await;
using testing::edn;
using testing::FixedKeys;
using testing::render;
using testing::TestDb;

// Copies the elements out, because the parsed form is a local that dies on return. The text must
// be a collection form; "[]" gives an empty vector, which means no arguments or no components.
std::vector<Edn> items(std::string_view text) {
  Edn v = edn(text);
  return {v.items().begin(), v.items().end()};
}

// Attribute ids (the schema map's sorted order): :item/weight 100,
// :p/age 101, :p/color 102, :p/friend 103, :p/name 104, :p/nick 105.
class LocalReads : public ::testing::Test {
 protected:
  void SetUp() override {
    TestDb b(R"({:p/name {:type :string :unique :identity}
                 :p/age {:type :long :index true}
                 :p/friend {:type :ref :many true}
                 :p/nick {:type :string}
                 :p/color {:type :keyword}
                 :item/weight {:type :double}})");
    // 200 lies outside the attribute ids 100 to 105, so a keyword that resolves to it proves that
    // entity positions accept idents which are not attributes.
    b.ident("color/red", 200);
    // At t 1 entity 2 is 40 years old, and entity 1 refers to entity 5, which has no datoms of its
    // own.
    b.tx(1, 1000, R"([[1 :p/name "ann"] [1 :p/age 30] [1 :p/nick "annie"] [1 :p/friend 5]
                      [2 :p/name "bob"] [2 :p/age 40] [6 :item/weight 3.0]])");
    // Entity 3 exists only from t 2 on, so a lookup of "cy" must fail as of t 1. It shares friend
    // 5 with entity 1, which gives the reverse index two rows for one value.
    b.tx(2, 2000, R"([[3 :p/name "cy"] [3 :p/friend 5] [42 :item/weight 7.0]])");
    // The retraction and the new age share one transaction. Current views therefore show only 41,
    // while history keeps three datoms for this entity and attribute.
    b.tx(3, 3000, R"([[2 :p/age 40 false] [2 :p/age 41]])");
    db = b.build();
    // The source holds no class keys. That is enough here because nothing in this database is
    // sealed, yet reads that may open values still ask it for an unsealer.
    keys = std::make_shared<FixedKeys>();
    handle = LocalDatabase::new_(keys, "people", db);
  }

  // A limit of 0 means no limit, so the default returns each matching row.
  std::string datoms(DbSelector s, IndexKind index, std::string_view components, uint64_t limit = 0) {
    return render(await(handle.database->datoms(s, index, items(components), limit)));
  }
  // The fuel stays optional all the way down, because an absent budget and a budget of 0 give
  // different outcomes. The arguments leave out the database, which the handle supplies itself.
  std::string query(std::string_view q, std::string_view args = "[]", std::optional<uint64_t> fuel = std::nullopt,
                    DbSelector s = {}) {
    return render(await(handle.database->query(s, edn(q), items(args), fuel)));
  }
  std::string pull(std::string_view pattern, std::string_view entity, DbSelector s = {}) {
    return render(await(handle.database->pull(s, edn(pattern), edn(entity))));
  }

  Db db;
  std::shared_ptr<FixedKeys> keys;
  DbHandle handle;
};

TEST_F(LocalReads, HandleIsCurrentAndNamed) {
  EXPECT_EQ(handle.selector, DbSelector::current());
  EXPECT_EQ(handle.database->database_name(), "people");
}

// Pins the boundaries of each view on one attribute that changes at t 3. The as-of bound is
// inclusive and the since bound exclusive: as_of(2) still shows 40, since(2) shows 41, and
// since(3) is empty. Instants follow the same pattern: 1500 falls between t 1 and t 2 and shows
// 40, while 3000 equals the instant of t 3 and already shows 41. Only the history view returns the
// retraction as a row.
TEST_F(LocalReads, EverySelectorPicksItsView) {
  struct Case {
    DbSelector selector;
    std::string expected;  // datoms EAVT [2 :p/age]
  } cases[] = {
      {DbSelector::current(), "[2 101 41 3]"},
      {DbSelector::as_of(1), "[2 101 40 1]"},
      {DbSelector::as_of(2), "[2 101 40 1]"},
      {DbSelector::as_of(0), ""},
      {DbSelector::since(2), "[2 101 41 3]"},
      {DbSelector::since(3), ""},
      {DbSelector::history(), "[2 101 40 1] [2 101 40 3 false] [2 101 41 3]"},
      {DbSelector::as_of_instant(1500), "[2 101 40 1]"},
      {DbSelector::as_of_instant(500), ""},
      {DbSelector::as_of_instant(3000), "[2 101 41 3]"},
      {DbSelector::since_instant(2500), "[2 101 41 3]"},
      {DbSelector::since_instant(-1), "[2 101 41 3]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(datoms(c.selector, IndexKind::EAVT, "[2 :p/age]"), c.expected) << int(c.selector.code());
    auto stats = await(handle.database->stats(c.selector));
    ASSERT_TRUE(stats.has_value());
    EXPECT_EQ(stats->basis_t, 3u) << "a view keeps the basis of its value";
  }
}

// The basis and the counts come from different places: as_of(1) still reports basis 3, but its
// counts are those of the database value narrowed to t 1.
TEST_F(LocalReads, StatsOfAViewReportTheHandleBasisAndTheViewCounts) {
  auto current = await(handle.database->stats(DbSelector::current()));
  auto as_of = await(handle.database->stats(DbSelector::as_of(1)));
  ASSERT_TRUE(current && as_of);
  StatsCounts c = db.stats_counts();
  StatsCounts v = db.as_of(1).stats_counts();
  EXPECT_EQ(*current, (DbStats{3, c.total_datoms, c.entity_count, c.attribute_count}));
  EXPECT_EQ(*as_of, (DbStats{3, v.total_datoms, v.entity_count, v.attribute_count}));
  // The expected counts come from the database code itself, so this comparison adds independent
  // evidence that the view really holds fewer datoms.
  EXPECT_LT(as_of->datom_count, current->datom_count);
  EXPECT_EQ(keys->loads, 0) << "stats loads no keys";
}

// Calls the resolver directly on the database value, without a handle or a selector. Lookup refs
// do not need a unique attribute: entities 1 and 3 both have friend 5, and the answer is 1. A
// number is not checked for existence, so 0 resolves to itself, whereas a keyword or lookup ref
// must match something.
TEST_F(LocalReads, EntityPositions) {
  struct Case {
    const char* position;
    std::string expected;  // the id, or the message
  } cases[] = {
      {"5", "5"},
      {"0", "0"},
      {"-1", "negative entity id"},
      {":p/name", "104"},
      {":color/red", "200"},
      {":nope/x", "unknown ident :nope/x"},
      {"[:p/name \"ann\"]", "1"},
      {"[:p/nick \"annie\"]", "1"},  // neither unique nor indexed
      {"[:p/age 30]", "1"},
      {"[:item/weight 3]", "6"},  // the long is coerced to the double attribute
      {"[:p/friend 5]", "1"},     // and to a ref
      {"[:p/friend #eid 5]", "1"},
      {"[:p/name]", "lookup ref requires [attr value]"},
      {"[:p/name \"ann\" 1]", "lookup ref requires [attr value]"},
      {"[]", "lookup ref requires [attr value]"},
      {"[\"p/name\" \"ann\"]", "unknown lookup attribute"},
      {"[:nope/x 1]", "unknown lookup attribute"},
      {"[5 \"ann\"]", "unknown lookup attribute"},
      {"[:p/name [1]]", "bad lookup value"},
      {"[:p/name \"zed\"]", "lookup ref [:p/name \"zed\"] did not resolve"},
      {"#eid 5", "5"},
      {"#eid -2", "negative entity id"},
      {"#eid \"5\"", "#eid requires a long"},
      {"#eid nil", "#eid requires a long"},
      {"#inst 5", "bad entity position #inst 5"},
      {"nil", "bad entity position nil"},
      {"true", "bad entity position true"},
      {"1.5", "bad entity position 1.5"},
      {"\"x\"", "bad entity position \"x\""},
      {"sym", "bad entity position sym"},
      {"(:p/name \"ann\")", "bad entity position (:p/name \"ann\")"},
      {"{:a 1}", "bad entity position {:a 1}"},
      {"#{1}", "bad entity position #{1}"},
  };
  for (const auto& c : cases) {
    auto r = local::resolve_entity(db, edn(c.position));
    // Success and failure collapse into one string, so a case that resolves when it should fail
    // shows the id it got in the failure output.
    std::string got = r ? std::to_string(*r) : r.error().message();
    EXPECT_EQ(got, c.expected) << c.position;
    // Failures of each form share one error kind and code, whether the position is malformed or
    // well formed but unmatched; only the message tells them apart.
    if (!r) {
      EXPECT_TRUE(r.error().is<ClientError::Invalid>());
      EXPECT_EQ(r.error().code(), 39);
    }
  }
}

// The selected database takes the place of the single source in :in, wherever it stands, and the
// given arguments fill the other entries in order. With "[1 2]" and `$ ?e`, ?e becomes 1 and the
// surplus 2 is dropped, but too few arguments are an error.
TEST_F(LocalReads, QueryBindsTheSelectedValueAndItsArguments) {
  // No :in: the selected value is $.
  EXPECT_EQ(query("[:find ?n . :where [1 :p/name ?n]]"), "\"ann\"");
  // $ and ?x given 1 and 2: ?x = 1, 2 is ignored.
  EXPECT_EQ(query("[:find ?n . :in $ ?e :where [?e :p/name ?n]]", "[1 2]"), "\"ann\"");
  // A source after a scalar, under another name.
  EXPECT_EQ(query("[:find ?n . :in ?e $db :where [$db ?e :p/name ?n]]", "[2]"), "\"bob\"");
  // The selector applies to the source.
  EXPECT_EQ(query("[:find ?a . :where [2 :p/age ?a]]", "[]", std::nullopt, DbSelector::as_of(1)), "40");
  EXPECT_EQ(query("[:find ?a . :where [2 :p/age ?a]]"), "41");
  // A second source has nothing to bind to, since the handle carries exactly one database value,
  // so the query is refused rather than run with a missing source.
  EXPECT_EQ(query("[:find ?n . :in $ $other :where [1 :p/name ?n]]"),
            "error: arity error: the local fluent API binds a single database source");
  // Two scalars are declared and one argument is given, so ?b stays unbound and the query fails
  // before giving a result.
  EXPECT_EQ(query("[:find ?a ?b :in ?a ?b :where [(ground 1) ?c]]", "[1]"),
            "error: arity error: query needs more arguments");
  // The expected text is taken from the parser, so this checks that its message passes through
  // unchanged without fixing the wording here.
  EXPECT_EQ(query("[:find ?n :where]"), "error: " + parse::parse_query(edn("[:find ?n :where]")).error().message());
  // An :in given without entries still gets the selected value.
  EXPECT_EQ(query("[:find ?x . :in :where [(ground 1) ?x]]"), "error: arity error: query takes 0 inputs, got 1");
}

TEST_F(LocalReads, QueryFuelIsPassedAsGiven) {
  const char* q = "[:find ?n . :in $ ?e :where [?e :p/name ?n]]";
  EXPECT_EQ(query(q, "[1]", 0), "error: query fuel exhausted") << "fuel 0 is a budget of nothing";
  EXPECT_EQ(query(q, "[1]", 1000), "\"ann\"");
  EXPECT_EQ(query(q, "[1]", std::nullopt), "\"ann\"");
  // The same exhausted query again, this time unrendered, because the text alone does not show the
  // error code or the nested query error kind.
  auto r = await(handle.database->query({}, edn(q), items("[1]"), 0));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), 35);
  EXPECT_EQ(r.error().get<ClientError::Query>()->error.kind(), QueryError::Kind::FuelExhausted);
}

// Each query reads the same entity, so the cases differ in the shape of the find clause alone:
// plain variables, `[?n ...]`, `[?n ?a]` and the trailing dot. The output has to carry that shape,
// as the value by itself may not reveal it.
TEST_F(LocalReads, QueryOutputCarriesTheFindSpec) {
  struct Case {
    const char* query;
    FindSpec::Kind kind;
  } cases[] = {
      {"[:find ?n :where [1 :p/name ?n]]", FindSpec::Kind::Rel},
      {"[:find [?n ...] :where [1 :p/name ?n]]", FindSpec::Kind::Coll},
      {"[:find [?n ?a] :where [1 :p/name ?n] [1 :p/age ?a]]", FindSpec::Kind::Tuple},
      {"[:find ?n . :where [1 :p/name ?n]]", FindSpec::Kind::Scalar},
  };
  for (const auto& c : cases) {
    auto r = await(handle.database->query({}, edn(c.query), {}, std::nullopt));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->find_spec.kind, c.kind) << c.query;
  }
}

// Pull works in two steps: the entity position is resolved in the selected view, then the pattern
// is applied to the entity found there.
TEST_F(LocalReads, PullResolvesTheEntityFirst) {
  EXPECT_EQ(pull("[:p/name]", "-1"), "error: negative entity id");
  // This check must stay ahead of the successful pulls below, since those load keys and raise the
  // counter.
  EXPECT_EQ(keys->loads, 0) << "a bad position fails before the keys are loaded";
  EXPECT_EQ(pull("[:p/name :p/age]", "1"), "{:p/age 30, :p/name \"ann\"}");
  EXPECT_EQ(pull("[:p/name :p/age]", "#eid 1"), pull("[:p/name :p/age]", "1"));
  EXPECT_EQ(pull("[:p/name]", "#eid \"1\""), "error: #eid requires a long");
  // The lookup resolves "bob" to entity 2, whose age is 41 now and 40 as of t 1, so the pair shows
  // that the selector governs the pulled values too.
  EXPECT_EQ(pull("[:p/age]", "[:p/name \"bob\"]"), "{:p/age 41}");
  EXPECT_EQ(pull("[:p/age]", "[:p/name \"bob\"]", DbSelector::as_of(1)), "{:p/age 40}");
  EXPECT_EQ(pull("[:p/name]", "[:p/name \"cy\"]", DbSelector::as_of(1)),
            "error: lookup ref [:p/name \"cy\"] did not resolve")
      << "the lookup ref resolves against the selected view";
  // The entity is valid here and the pattern is not, so the failure is a query error rather than
  // the invalid-argument kind used for bad positions.
  auto bad = await(handle.database->pull({}, edn("[\"x\"]"), edn("1")));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().is<ClientError::Query>());
}

// The index name fixes the role of each component: EAVT reads entity, attribute, value, while AVET
// reads attribute, value, entity. The role decides both the conversion and the error text, so
// `:nope/x` is an unknown ident in the entity slot and an unknown attribute in the attribute slot.
// In VAET the value leads and a bare long stays a long, so 5 matches nothing while `#eid 5` finds
// entities 1 and 3.
TEST_F(LocalReads, DatomsResolveComponentsByTheirRoleInTheIndex) {
  struct Case {
    IndexKind index;
    const char* components;
    // Caps the number of rows, taken from the front in index order; 0 leaves the scan uncapped.
    uint64_t limit;
    std::string expected;
  } cases[] = {
      {IndexKind::EAVT, "[1]", 0, "[1 101 30 1] [1 103 5 1] [1 104 \"ann\" 1] [1 105 \"annie\" 1]"},
      {IndexKind::EAVT, "[1]", 2, "[1 101 30 1] [1 103 5 1]"},
      {IndexKind::EAVT, "[[:p/name \"ann\"] :p/age]", 0, "[1 101 30 1]"},
      {IndexKind::EAVT, "[6 :item/weight 3]", 0, "[6 100 3.0 1]"},  // 3 becomes 3.0
      {IndexKind::EAVT, "[6 :item/weight 4]", 0, ""},
      {IndexKind::AEVT, "[:item/weight 42 7]", 0, "[42 100 7.0 2]"},
      {IndexKind::AEVT, "[:p/name]", 0, "[1 104 \"ann\" 1] [2 104 \"bob\" 1] [3 104 \"cy\" 2]"},
      {IndexKind::AEVT, "[104]", 2, "[1 104 \"ann\" 1] [2 104 \"bob\" 1]"},  // the attribute by id
      {IndexKind::AEVT, "[#eid 104 3]", 0, "[3 104 \"cy\" 2]"},
      {IndexKind::AEVT, "[:p/name]", 1, "[1 104 \"ann\" 1]"},
      {IndexKind::AVET, "[:p/age 41]", 0, "[2 101 41 3]"},
      {IndexKind::AVET, "[:p/age]", 0, "[1 101 30 1] [2 101 41 3]"},
      {IndexKind::AVET, "[:p/nick]", 0, ""},  // not in AVET
      {IndexKind::AVET, "[:p/age 30 1]", 0, "[1 101 30 1]"},
      {IndexKind::AVET, "[:p/friend]", 0, ""},  // not in AVET either
      {IndexKind::VAET, "[5 :p/friend]", 0, ""},  // the long 5 is no ref
      {IndexKind::VAET, "[#eid 5 :p/friend]", 0, "[1 103 5 1] [3 103 5 2]"},
      {IndexKind::VAET, "[#eid 5 :p/friend 3]", 0, "[3 103 5 2]"},
      {IndexKind::VAET, "[]", 0, "[1 103 5 1] [3 103 5 2]"},
      {IndexKind::EAVT, "[1 :nope/x]", 0, "error: unknown attribute :nope/x"},
      {IndexKind::AEVT, "[:nope/x]", 0, "error: unknown attribute :nope/x"},
      {IndexKind::AEVT, "[\"p/name\"]", 0, "error: bad entity position \"p/name\""},
      {IndexKind::EAVT, "[:nope/x]", 0, "error: unknown ident :nope/x"},
      {IndexKind::EAVT, "[-1]", 0, "error: negative entity id"},
      {IndexKind::EAVT, "[1 :p/name [1]]", 0, "error: bad value [1]"},
      {IndexKind::VAET, "[(1) :p/friend]", 0, "error: bad value (1)"},
      {IndexKind::EAVT, "[1 :p/name \"ann\" 1]", 0, "error: at most three components"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(datoms({}, c.index, c.components, c.limit), c.expected)
        << int(c.index) << " " << c.components << " limit " << c.limit;
  }
}

// Components are checked and resolved before an unsealer is requested, so a malformed request
// costs no key load. Nothing in this test may read successfully before the final count.
TEST_F(LocalReads, DatomsErrorsComeBeforeTheKeys) {
  auto r = await(handle.database->datoms({}, IndexKind::EAVT, items("[1 2 3 4]"), 0));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), 39);
  EXPECT_EQ(datoms({}, IndexKind::EAVT, "[1 :nope/x]"), "error: unknown attribute :nope/x");
  EXPECT_EQ(keys->loads, 0);
}

// Both handles have the same name and key source but different values. The name is only a label:
// the second handle finds no entity 2, and creating it leaves the first one's answers unchanged.
TEST_F(LocalReads, AHandleKeepsReadingItsOwnValue) {
  Db later = TestDb(R"({:p/name {:type :string}})").build();
  DbHandle other = LocalDatabase::new_(keys, "people", later);
  EXPECT_EQ(datoms({}, IndexKind::EAVT, "[2 :p/age]"), "[2 101 41 3]");
  EXPECT_EQ(render(await(other.database->datoms({}, IndexKind::EAVT, items("[2]"), 0))), "");
}

TEST_F(LocalReads, KeyLoadFailureFailsTheReadsThatOpenValues) {
  // Set after the handle was built, and still effective, because the source is asked at read time
  // and not at construction.
  keys->failure = peer::PeerError::protocol("key identity must not be empty");
  EXPECT_EQ(query("[:find ?n . :where [1 :p/name ?n]]"), "error: key identity must not be empty");
  EXPECT_EQ(pull("[:p/name]", "1"), "error: key identity must not be empty");
  auto r = await(handle.database->datoms({}, IndexKind::EAVT, items("[1]"), 0));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<ClientError::Peer>());
  EXPECT_EQ(r.error().code(), peer::PeerError::kProtocolCode);
  // Stats needs no unsealer, so it succeeds while the key source is failing.
  EXPECT_TRUE(await(handle.database->stats({})).has_value());
}

// :s/a-hidden (100) is sealed under class 8 (hide without the key), :s/code
// (101) under class 7 (redact), :s/refused (103) under class 9 (refuse);
// :s/name (102) is plain. Entity 4's :s/code does not authenticate.
class ProtectedReads : public ::testing::Test {
 protected:
  void SetUp() override {
    TestDb b(R"({:s/name {:type :string} :s/code {:type :string}
                 :s/a-hidden {:type :string} :s/refused {:type :string}})");
    // Registers a protection class whose policy decides what a reader without its key gets to see.
    auto add_class = [&](uint64_t id, OnMissingKey policy) {
      ProtectionClass c;
      c.id = id;
      c.key_id = "k" + std::to_string(id);
      c.on_missing_key = policy;
      b.schema().classes[id] = c;
    };
    add_class(7, OnMissingKey::Redact);
    add_class(8, OnMissingKey::Hide);
    add_class(9, OnMissingKey::Error);
    b.schema().protection[b.attr("s/code")] = {{1, 7}};
    b.schema().protection[b.attr("s/a-hidden")] = {{1, 8}};
    b.schema().protection[b.attr("s/refused")] = {{1, 9}};
    auto key = [](uint8_t fill) {
      std::array<uint8_t, 32> material{};
      material.fill(fill);
      return crypto::make_class_key(material);
    };
    // Keys are looked up by class and epoch. key7 keeps class 7 alone for tests with partial
    // access, while the wider set below is needed to seal values of all three classes.
    key7[{7, 0}] = key(1);
    ClassKeys all = key7;
    all[{8, 0}] = key(2);
    all[{9, 0}] = key(3);
    // Uses EXPECT because gtest's ASSERT macros need a function returning void. A failed seal is
    // recorded and an empty value stands in, so the setup continues.
    auto sealed = [&](const char* attr, Value v) {
      auto s = seal_value(b.schema(), all, b.attr(attr), v, b.interner());
      EXPECT_TRUE(s.has_value());
      return s.value_or(Value());
    };
    // The 0 is a placeholder: the datom waits in the builder, and the next tx call stamps it with
    // its own transaction. Calls must therefore come before the transaction they belong to.
    auto seal = [&](EntityId e, const char* attr, Value v) {
      b.with(Datom{e, b.attr(attr), sealed(attr, std::move(v)), 0, true});
    };
    seal(1, "s/a-hidden", Value::str("h1"));
    seal(1, "s/code", Value::str("c1"));
    seal(3, "s/refused", Value::str("r3"));
    // Takes up the three sealed datoms above at t 1, next to the two plain names.
    b.tx(1, 1000, R"([[1 :s/name "one"] [3 :s/name "three"]])");
    seal(5, "s/code", Value::str("c5"));
    // Seals correctly first, then flips one bit of the body. The class and epoch stay intact, so
    // the right key is found and it is authentication that fails, not the key lookup.
    Sealed bad = sealed("s/code", Value::str("c4")).as_sealed();
    std::string body(bad.body.view());
    body[0] = static_cast<char>(body[0] ^ 1);
    bad.body = SharedBytes(body);
    b.with(Datom{4, b.attr("s/code"), Value::sealed(bad), 0, true});
    // Has no datoms of its own, but without it the sealed values of entities 5 and 4 would stay
    // queued and never reach the built database.
    b.tx(2, 2000, "[]");
    db = b.build();
  }

  // Makes a new handle on each call, so every case chooses the keys it reads with over the same
  // database.
  std::string datoms(const std::shared_ptr<FixedKeys>& k, IndexKind index, std::string_view components,
                     uint64_t limit = 0) {
    DbHandle h = LocalDatabase::new_(k, "secrets", db);
    return render(await(h.database->datoms({}, index, items(components), limit)));
  }

  Db db;
  ClassKeys key7;
};

// Without any key the policy of the class decides: redact keeps the row with a marker as its
// value, hide drops the row, and error fails the whole read.
TEST_F(ProtectedReads, DatomsHideRedactOrRefuseByClassPolicy) {
  auto none = std::make_shared<FixedKeys>();
  const std::string redacted1 = "#velmor/redacted {:class 7, :type :db.type/string}";
  struct Case {
    IndexKind index;
    const char* components;
    uint64_t limit;
    std::string expected;
  } cases[] = {
      {IndexKind::AEVT, "[:s/code 1]", 0, "[1 101 " + redacted1 + " 1]"},
      {IndexKind::AEVT, "[:s/a-hidden]", 0, ""},
      // The first of three is hidden: it neither shows nor counts.
      {IndexKind::EAVT, "[1]", 2, "[1 101 " + redacted1 + " 1] [1 102 \"one\" 1]"},
      {IndexKind::EAVT, "[3]", 0, "error: protection class 9 is not readable without its key"},
      // The limit stops the scan before the refused value is opened.
      {IndexKind::EAVT, "[3]", 1, "[3 102 \"three\" 1]"},
  };
  for (const auto& c : cases) EXPECT_EQ(datoms(none, c.index, c.components, c.limit), c.expected) << c.components;

  DbHandle h = LocalDatabase::new_(none, "secrets", db);
  auto refused = await(h.database->datoms({}, IndexKind::EAVT, items("[3]"), 0));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().get<ClientError::Query>()->error.kind(), QueryError::Kind::ProtectedUnreadable);
}

// With the key present, the redact policy no longer applies. The altered value of entity 4 is
// reported as a type error instead of being masked as redacted.
TEST_F(ProtectedReads, DatomsOpenValuesWithTheKeyAndReportProtectionErrors) {
  auto with7 = std::make_shared<FixedKeys>(key7);
  EXPECT_EQ(datoms(with7, IndexKind::AEVT, "[:s/code 1]"), "[1 101 \"c1\" 1]");
  EXPECT_EQ(datoms(with7, IndexKind::AEVT, "[:s/code 5]"), "[5 101 \"c5\" 2]");
  EXPECT_EQ(datoms(with7, IndexKind::AEVT, "[:s/code 4]"),
            "error: type error: sealed value for class 7 epoch 0 did not authenticate");
  DbHandle h = LocalDatabase::new_(std::make_shared<FixedKeys>(key7), "secrets", db);
  // The scan meets entities 1, 4 and 5 in that order, so the good value of entity 1 has been
  // passed by the time entity 4 fails.
  auto r = await(h.database->datoms({}, IndexKind::AEVT, items("[:s/code]"), 0));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().get<ClientError::Query>()->error.kind(), QueryError::Kind::Type);
  // Rows before the failing one are not returned: the read fails as a whole.
  EXPECT_EQ(datoms(with7, IndexKind::AEVT, "[:s/code]", 1), "[1 101 \"c1\" 1]");
}

// Query and pull have to apply the same policies as the raw datoms scan, so one database is read
// through a handle without keys and one with the class 7 key.
TEST_F(ProtectedReads, QueryAndPullSeeWhatThePolicyShows) {
  auto none = std::make_shared<FixedKeys>();
  auto with7 = std::make_shared<FixedKeys>(key7);
  DbHandle blind = LocalDatabase::new_(none, "secrets", db);
  DbHandle seeing = LocalDatabase::new_(with7, "secrets", db);
  Edn q = edn("[:find ?c . :where [1 :s/code ?c]]");
  EXPECT_EQ(render(await(blind.database->query({}, q, {}, std::nullopt))),
            "#velmor/redacted {:class 7, :type :db.type/string}");
  EXPECT_EQ(render(await(seeing.database->query({}, q, {}, std::nullopt))), "\"c1\"");
  EXPECT_EQ(render(await(seeing.database->pull({}, edn("[:s/code]"), edn("1")))), "{:s/code \"c1\"}");
  EXPECT_EQ(render(await(blind.database->pull({}, edn("[:s/refused]"), edn("3")))),
            "error: protection class 9 is not readable without its key");
  // Only a lower bound, so the test does not fix how many loads several reads through one handle
  // cause.
  EXPECT_GE(none->loads, 1);
}

}  // namespace
}  // namespace velmor::client
