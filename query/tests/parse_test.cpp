/*
 * Parses queries, single clauses and rule definitions from EDN text and compares the outcome with
 * expected values. For whole queries, parse turns the text into a ParsedQuery, describe flattens
 * it into one line through the describe_ helpers, and a failure becomes "error: " and its message,
 * so check can compare strings for both. The helpers append to a shared output string, and their
 * format is part of the expected text in the tables: changing a space or bracket breaks many cases
 * at once.
 */
#include "query/parse.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/core/edn_reader.h"

namespace velmor {
namespace {

using testing::edn;

// A compact rendering of the parse result, so cases compare one string.
void describe_term(const Term& t, std::string& out) {
  // There is no default branch, so a term kind added later would append nothing until it gets a
  // case here.
  switch (t.kind) {
    case Term::Kind::Var:
      out += t.name;
      break;
    case Term::Kind::Blank:
      out += "_";
      break;
    // The apostrophe keeps a constant apart from a variable or blank. In [$h (f ?x)] the list
    // prints as '(f ?x), which shows that it was read as a plain value and not as a call.
    case Term::Kind::Constant:
      out += "'" + t.constant.to_string();
      break;
  }
}

// Puts the space before each term, so a call without arguments adds nothing and callers need no
// separator of their own.
void describe_terms(const std::vector<Term>& ts, std::string& out) {
  for (const Term& t : ts) {
    out += " ";
    describe_term(t, out);
  }
}

void describe_vars(const std::vector<std::string>& vs, std::string& out) {
  out += "[";
  for (size_t i = 0; i < vs.size(); ++i) out += (i ? " " : "") + vs[i];
  out += "]";
}

// Declared early because describe_body and describe_clause call each other for nested clauses.
void describe_clause(const Clause& c, std::string& out);

// The braces mark where a nested body ends, which keeps the branches of an or distinct. A query
// without clauses gives {}.
void describe_body(const std::vector<Clause>& body, std::string& out) {
  out += "{";
  for (size_t i = 0; i < body.size(); ++i) {
    if (i) out += " ";
    describe_clause(body[i], out);
  }
  out += "}";
}

void describe_clause(const Clause& c, std::string& out) {
  switch (c.kind()) {
    // The braces around this case are needed: without them, later case labels would jump past the
    // initialisation of p, which C++ rejects.
    case Clause::Kind::DataPattern: {
      const auto& p = c.as<DataPattern>();
      out += "(pat " + p.source;
      // Prints the terms as the parser stored them, without padding here. The blanks in (pat $ ?e
      // ':a _ _ _) for [?e :a] therefore check that the parser fills a pattern up to five
      // positions.
      for (const Term& t : p.terms) {
        out += " ";
        describe_term(t, out);
      }
      out += ")";
      break;
    }
    // A call clause without a binding form lands here, while one with a form becomes a Function
    // and prints an arrow and its targets.
    case Clause::Kind::Predicate:
      out += "(pred " + c.as<Predicate>().name;
      describe_terms(c.as<Predicate>().args, out);
      out += ")";
      break;
    case Clause::Kind::Function: {
      const auto& f = c.as<Function>();
      // Indexed by the enumerator's value, so the order must match BindingForm::Kind. A new kind
      // needs an entry here, or the lookup reads the wrong name or past the end.
      static const char* kinds[] = {"scalar", "tuple", "coll", "rel"};
      out += "(fn " + f.name;
      describe_terms(f.args, out);
      out += std::string(" -> ") + kinds[static_cast<int>(f.binding.kind)];
      // A target without a name is a blank and prints as _.
      for (const auto& t : f.binding.targets) out += " " + (t ? *t : std::string("_"));
      out += ")";
      break;
    }
    case Clause::Kind::Not: {
      const auto& n = c.as<Not>();
      out += "(not";
      // The variable list is set for not-join and unset for plain not. Both print as (not, so the
      // bracketed list is what tells them apart.
      if (n.vars) {
        out += " ";
        describe_vars(*n.vars, out);
      }
      out += " ";
      describe_body(n.body, out);
      out += ")";
      break;
    }
    case Clause::Kind::Or: {
      const auto& o = c.as<Or>();
      out += "(or";
      if (o.vars) {
        out += " ";
        describe_vars(*o.vars, out);
      }
      // Each branch is a body of its own, and an (and ...) branch leaves no trace but its clauses:
      // (or A (and B C)) prints as {A} {B C}.
      for (const auto& b : o.branches) {
        out += " ";
        describe_body(b, out);
      }
      out += ")";
      break;
    }
    // Prints the name and arguments but no source, so ($h my-rule ?x) and (my-rule ?x) would read
    // alike in these tables.
    case Clause::Kind::RuleCall:
      out += "(rule " + c.as<RuleCall>().name;
      describe_terms(c.as<RuleCall>().args, out);
      out += ")";
      break;
  }
}

std::string describe(const ParsedQuery& q) {
  // Both name tables follow the declaration order of their enums, because the kind is cast
  // straight to an index.
  static const char* find_kinds[] = {"rel", "coll", "tuple", "scalar"};
  static const char* in_kinds[] = {"db", "rules", "scalar", "tuple", "coll", "rel"};
  std::string out = std::string("find ") + find_kinds[static_cast<int>(q.find.kind)];
  for (const FindElement& e : q.find.elements) {
    switch (e.kind) {
      case FindElement::Kind::Var:
        out += " " + e.var;
        break;
      case FindElement::Kind::Pull:
        out += " (pull " + e.var + " " + e.pattern.to_string() + ")";
        break;
      case FindElement::Kind::Aggregate:
        out += " (" + e.name + (e.n ? " " + std::to_string(*e.n) : "") + " " + e.var + ")";
        break;
    }
  }
  // The with part is left out when empty, while the in and where parts are written in all cases.
  if (!q.with.empty()) {
    out += "; with ";
    describe_vars(q.with, out);
  }
  // Without inputs this leaves a bare "in", which separates an empty :in from an omitted one,
  // shown as "in db $".
  out += "; in";
  for (const InBinding& b : q.inputs) {
    out += std::string(" ") + in_kinds[static_cast<int>(b.kind)];
    if (b.kind == InBinding::Kind::Db) out += " " + b.source;
    // A database input has a source name instead of variables and a rules input has neither, so
    // both skip the list.
    if (b.kind != InBinding::Kind::Db && b.kind != InBinding::Kind::Rules) {
      out += " ";
      describe_vars(b.vars, out);
    }
  }
  out += "; where ";
  describe_body(q.clauses, out);
  return out;
}

std::string parse(std::string_view text) {
  // The function's own name does not hide the parse namespace, because lookup of a name before ::
  // ignores functions.
  auto q = parse::parse_query(edn(text));
  if (!q) return "error: " + q.error().message();
  return describe(*q);
}

struct Case {
  const char* query;
  const char* expected;
};

void check(std::initializer_list<Case> cases) {
  // EXPECT_EQ lets the remaining rows run after a mismatch, and the streamed query tells which row
  // failed.
  for (const Case& c : cases) EXPECT_EQ(parse(c.query), c.expected) << c.query;
}

// When a section is repeated, the first one counts: the second :where is dropped. Unknown keys
// such as :other and :x/find are ignored in a map, but in a vector :x/in starts no section and is
// read as an element of :find.
TEST(ParseQuery, QueryFormsAndSections) {
  check({
      {"[:find ?e :where [?e :a 1] :where [?e :b 2]]", "find rel ?e; in db $; where {(pat $ ?e ':a '1 _ _)}"},
      {"[]", "error: query parse error: query requires :find"},
      {"[?x :find ?x]", "error: query parse error: vector query must start with a keyword"},
      {"(:find ?x)", "error: query parse error: query must be a map or vector"},
      {"{:find (?x) :where ([?x :a 1])}", "find rel ?x; in db $; where {(pat $ ?x ':a '1 _ _)}"},
      {"{:find ?x}", "error: query parse error: :find must be a vector"},
      {"{:find [?x] :with 1}", "error: query parse error: :with must be a vector"},
      {"{:find [?x] :in {}}", "error: query parse error: :in must be a vector"},
      {"{:find [?x] :where #{}}", "error: query parse error: :where must be a vector"},
      {"{:where []}", "error: query parse error: query requires :find"},
      {"{:find [?x] :in [?x] :other 5 :x/find 1}", "find rel ?x; in scalar [?x]; where {}"},
      {"[:find ?x :x/in ?x :in ?x]", "error: query parse error: bad find element :x/in"},
      {"[:find ?x :in :where [?x :a]]", "find rel ?x; in; where {(pat $ ?x ':a _ _ _)}"},
  });
}

// A keyword without a namespace starts a section in vector form, so [:find :a ...] leaves :find
// empty, whereas {:find [:a]} reports a bad element. An aggregate's count must be an integer: -1
// parses and 3.0 does not. Variables in :find and :with must be bound by :in or :where.
TEST(ParseQuery, FindSpecifications) {
  check({
      {"{:find [?x .] :in [?x]}", "find scalar ?x; in scalar [?x]; where {}"},
      {"{:find [?x ?y] :in [?x ?y]}", "find rel ?x ?y; in scalar [?x] scalar [?y]; where {}"},
      {"{:find [[?x ...]] :in [?x]}", "find coll ?x; in scalar [?x]; where {}"},
      {"{:find [[?x ?y]] :in [?x ?y]}", "find tuple ?x ?y; in scalar [?x] scalar [?y]; where {}"},
      {"{:find [[?x ?y ...]] :in [?x]}", "error: query parse error: collection find takes one element"},
      {"{:find [[]]}", "find tuple; in db $; where {}"},
      {"{:find [(1 ?x)] :in [?x]}", "error: query parse error: find call must start with a symbol"},
      {"{:find [(?x ...)] :in [?x]}", "error: query parse error: expected variable, got ..."},
      {"{:find [:a]}", "error: query parse error: bad find element :a"},
      {"[:find :a :where [?e :a ?v]]", "error: query parse error: :find requires at least one element"},
      {"{:find [()]}", "error: query parse error: empty find call"},
      {"{:find [(count ?x)] :in [?x]}", "find rel (count ?x); in scalar [?x]; where {}"},
      {"{:find [(max 3 ?x)] :in [?x]}", "find rel (max 3 ?x); in scalar [?x]; where {}"},
      {"{:find [(max -1 ?x)] :in [?x]}", "find rel (max -1 ?x); in scalar [?x]; where {}"},
      {"{:find [(max 3.0 ?x)] :in [?x]}", "error: query parse error: malformed aggregate (max \u2026)"},
      {"{:find [(count)]}", "error: query parse error: malformed aggregate (count \u2026)"},
      {"{:find [(count 1)]}", "error: query parse error: expected variable, got 1"},
      {"{:find [(pull ?e [*])] :in [?e]}", "find rel (pull ?e [*]); in scalar [?e]; where {}"},
      {"{:find [(pull ?e)] :in [?e]}", "error: query parse error: pull takes an entity variable and a pattern"},
      {"{:find [(pull e [*])]}", "error: query parse error: expected variable, got e"},
      {"{:find [?x ?y] :in [?x]}", "error: unbound variable ?y"},
      {"{:find [?x] :with [?w] :in [?x]}", "error: unbound variable ?w"},
      {"{:find [?x] :with [1]}", "error: query parse error: expected variable, got 1"},
  });
}

// The same [] means two things: as the value of :in in a map it lists no inputs, while after :in
// in a vector it is one tuple binding without variables. Blanks are refused here, although
// patterns and function targets take them.
TEST(ParseQuery, InBindings) {
  check({
      {"{:find [?x] :in [] :where [[?x :a 1]]}", "find rel ?x; in; where {(pat $ ?x ':a '1 _ _)}"},
      {"[:find ?x :in [] :where [?x :a 1]]", "find rel ?x; in tuple []; where {(pat $ ?x ':a '1 _ _)}"},
      {"[:find ?x :in $ $h % ?x]", "find rel ?x; in db $ db $h rules scalar [?x]; where {}"},
      {"[:find ?x :in [?x ...]]", "find rel ?x; in coll [?x]; where {}"},
      {"[:find ?x :in [[?x ?y]]]", "find rel ?x; in rel [?x ?y]; where {}"},
      {"[:find ?x :in [?x ?y]]", "find rel ?x; in tuple [?x ?y]; where {}"},
      {"[:find ?x :in [?x _]]", "error: query parse error: expected variable, got _"},
      {"[:find ?x :in _]", "error: query parse error: bad :in binding _"},
      {"[:find ?x :in %rules]", "error: query parse error: bad :in binding %rules"},
      {"[:find ?x :in [?x ?y ...]]", "error: query parse error: collection binding takes one variable"},
      {"[:find ?x :in (?x)]", "error: query parse error: bad :in binding (?x)"},
  });
}

// A leading source turns a vector into a data pattern, even before a list. The parser accepts $h
// without a matching input, and call arguments count as bound, so [(> ?x 1)] alone satisfies :find
// ?x. The branches of a plain or must bind equal sets, also inside a not, and an empty (and) binds
// nothing and so fails. or-join lifts this rule, and not-join exposes just its listed variables,
// which leaves ?y unbound in the last case.
TEST(ParseQuery, Clauses) {
  check({
      {"[:find ?e :where [?e :a]]", "find rel ?e; in db $; where {(pat $ ?e ':a _ _ _)}"},
      {"[:find ?e :in $h :where [$h ?e :a ?v]]", "find rel ?e; in db $h; where {(pat $h ?e ':a ?v _ _)}"},
      {"[:find ?y :in ?y :where [$h (f ?x)]]", "find rel ?y; in scalar [?y]; where {(pat $h '(f ?x) _ _ _ _)}"},
      {"[:find ?e :where []]", "error: query parse error: data pattern takes one to five positions"},
      {"[:find ?e :where [?e 1 2 3 4 5]]", "error: query parse error: data pattern takes one to five positions"},
      {"[:find ?e :where [$ ]]", "error: query parse error: data pattern takes one to five positions"},
      {"[:find ?x :where [(f ?x) _]]", "error: query parse error: bad binding form _"},
      {"[:find ?x :where [(f ?x) [_ ...]]]", "find rel ?x; in db $; where {(fn f ?x -> coll _)}"},
      {"[:find ?x :where [(f ?x) [[?a _]]]]", "find rel ?x; in db $; where {(fn f ?x -> rel ?a _)}"},
      {"[:find ?x :where [(f ?x) []]]", "find rel ?x; in db $; where {(fn f ?x -> tuple)}"},
      {"[:find ?x :where [(f ?x) [?a 1]]]", "error: query parse error: bad binding target 1"},
      {"[:find ?x :where [(f ?x) [?a ?b ...]]]", "error: query parse error: collection binding takes one target"},
      {"[:find ?x :where [(f ?x) ?y ?z]]", "error: query parse error: function clause takes one binding form"},
      {"[:find ?x :where [()]]", "error: query parse error: empty call clause"},
      {"[:find ?x :where [(1 ?x)]]", "error: query parse error: call must start with a symbol"},
      {"[:find ?x :where [(> ?x 1)]]", "find rel ?x; in db $; where {(pred > ?x '1)}"},
      {"[:find ?x :where ($h my-rule ?x _ :k)]", "find rel ?x; in db $; where {(rule my-rule ?x _ ':k)}"},
      {"[:find ?x :in ?x :where (ground 1)]", "find rel ?x; in scalar [?x]; where {(rule ground '1)}"},
      {"[:find ?x :where ()]", "error: query parse error: empty list clause"},
      {"[:find ?x :where ($h)]", "error: query parse error: empty list clause"},
      {"[:find ?x :where (1 2)]", "error: query parse error: list clause must start with a symbol"},
      {"[:find ?x :where (and [?x :a])]", "error: query parse error: (and \u2026) is only valid inside or"},
      {"{:find [?x] :where [:a]}", "error: query parse error: bad clause :a"},
      {"[:find ?x :where [?x :a] (not [?x :b] [?x :c])]",
       "find rel ?x; in db $; where {(pat $ ?x ':a _ _ _) (not {(pat $ ?x ':b _ _ _) (pat $ ?x ':c _ _ _)})}"},
      {"[:find ?x :where [?x :a] (not-join [?x] [?x :b ?y])]",
       "find rel ?x; in db $; where {(pat $ ?x ':a _ _ _) (not [?x] {(pat $ ?x ':b ?y _ _)})}"},
      {"[:find ?x :where (not-join ?x [?x :b])]", "error: query parse error: not-join requires a variable vector"},
      {"[:find ?x :where (or-join)]", "error: query parse error: or-join requires a variable vector"},
      {"[:find ?x :where (or-join [1] [?x :a])]", "error: query parse error: expected variable, got 1"},
      {"[:find ?x :where (or [?x :a] (and [?x :b] [?x :c]) (and))]",
       "error: query parse error: or branches must bind the same variables"},
      {"[:find ?x :where (or [?x :a] (and [?x :b] [?x :c]))]",
       "find rel ?x; in db $; where {(or {(pat $ ?x ':a _ _ _)} {(pat $ ?x ':b _ _ _) (pat $ ?x ':c _ _ _)})}"},
      {"[:find ?x :where (or [?x :a 1] [?y :b 2])]",
       "error: query parse error: or branches must bind the same variables"},
      {"[:find ?x :where (or-join [?x] [?x :a 1] [?y :b 2])]",
       "find rel ?x; in db $; where {(or [?x] {(pat $ ?x ':a '1 _ _)} {(pat $ ?y ':b '2 _ _)})}"},
      {"[:find ?x :where [?x :a] (not (or [?x :a 1] [?y :b 2]))]",
       "error: query parse error: or branches must bind the same variables"},
      {"[:find ?x :where [(> ?x 1)]]", "find rel ?x; in db $; where {(pred > ?x '1)}"},
      {"[:find ?x :where (not-join [?x] [?x :a])]", "find rel ?x; in db $; where {(not [?x] {(pat $ ?x ':a _ _ _)})}"},
      {"[:find ?y :where (not-join [?x] [?x :a ?y])]", "error: unbound variable ?y"},
  });
}

TEST(ParseQuery, NestingOfBodiesIsBounded) {
  auto nested = [](int levels) {
    // Wraps the innermost pattern once per level, so nested(2) holds (not (not [?x :a])).
    std::string text = "[?x :a]";
    for (int i = 0; i < levels; ++i) text = "(not " + text + ")";
    return "[:find ?x :where [?x :b] " + text + "]";
  };
  EXPECT_TRUE(parse::parse_query(edn(nested(parse::kMaxClauseNesting))).has_value());
  auto deep = parse::parse_query(edn(nested(parse::kMaxClauseNesting + 1)));
  // Must stop the test here, since the next line reads an error that exists just when parsing
  // failed.
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().message(), "query parse error: clauses nested deeper than 64 levels");
}

// Call arguments count as bound along with targets, while constants and blanks do not. The join
// forms give their listed variables alone, so (or-join [] ...) yields an empty set, but plain not
// and or expose what their bodies use. Comparing sets makes order irrelevant.
TEST(ParseClause, BoundVariables) {
  struct C {
    const char* clause;
    std::set<std::string> vars;
  } cases[] = {
      {"[?e :a ?v ?tx _]", {"?e", "?tx", "?v"}},
      {"[(f ?a 1 _) [[?b _]]]", {"?a", "?b"}},
      {"[(< ?a ?b)]", {"?a", "?b"}},
      {"(r ?a _ ?b)", {"?a", "?b"}},
      {"(not-join [?a] [?a :x ?z])", {"?a"}},
      {"(or-join [] [?a :x ?z])", {}},
      {"(or [?a :x] (and [?b :y] [?c :z]))", {"?a", "?b", "?c"}},
      {"(not [?a :x ?q])", {"?a", "?q"}},
  };
  for (const C& c : cases) {
    auto clause = parse::parse_clause(edn(c.clause));
    ASSERT_TRUE(clause.has_value()) << c.clause;
    EXPECT_EQ(parse::clause_bound_vars(*clause), c.vars) << c.clause;
  }
}

// A good definition prints as its name, the required variables, the other head variables and the
// number of body clauses, so [(r [?x] ?y) [?x :a ?y]] gives "r [?x] [?y] 1". A list is accepted in
// place of the outer vector. The or with unequal branches passes here, although parse_query
// refuses it in a query.
TEST(ParseRule, DefinitionsAndTheirErrors) {
  struct C {
    const char* rule;
    const char* expected;
  } cases[] = {
      {"[(ancestor ?a ?b) [?a :parent ?b]]", "ancestor [] [?a ?b] 1"},
      {"[(r [?x] ?y) [?x :a ?y]]", "r [?x] [?y] 1"},
      {"[(r [?x ?y])]", "r [?x ?y] [] 0"},
      {"((r ?x))", "r [] [?x] 0"},
      {"[(r (?x) ?y)]", "error: query parse error: expected variable, got (?x)"},
      {"(r ?x)", "error: query parse error: rule head must be a list"},
      {"[]", "error: query parse error: rule definition requires a head"},
      {"[[r ?x]]", "error: query parse error: rule head must be a list"},
      {"[()]", "error: query parse error: rule head requires a name"},
      {"[(\"r\" ?x)]", "error: query parse error: rule name must be a symbol"},
      {"{}", "error: query parse error: rule definition must be a vector"},
      {"[(r ?x) (or [?x :a 1] [?y :b 2])]", "r [] [?x] 1"},
      {"[(r ?x) 5]", "error: query parse error: bad clause 5"},
  };
  for (const C& c : cases) {
    auto r = parse::parse_rule(edn(c.rule));
    std::string got;
    if (!r) {
      got = "error: " + r.error().message();
    } else {
      got = r->name + " ";
      describe_vars(r->required, got);
      got += " ";
      describe_vars(r->vars, got);
      got += " " + std::to_string(r->body.size());
    }
    EXPECT_EQ(got, c.expected) << c.rule;
  }
}

}  // namespace
}  // namespace velmor
