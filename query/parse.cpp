/*
 * Reads a query form top down. parse_query brings the map and vector forms to the same key and
 * value pairs, picks out four sections and hands each to its own reader. The clause readers call
 * one another through parse_clause_at and pass along a depth that caps nesting. The first failure
 * ends the parse and travels up as the error of a QueryResult. validate runs last, since it needs
 * the inputs, find elements and clauses together; parse_clause and parse_rule do not run it.
 */
#include "query/parse.h"

#include <algorithm>
#include <utility>

namespace velmor::parse {
namespace {

bool is_symbol(const Edn& e, std::string_view text) { return e.is(EdnKind::Symbol) && e.text() == text; }

// Only a keyword without a namespace starts a section of a vector query. An item such as
// :person/name stays in the section before it.
bool is_section_keyword(const Edn& e) { return e.is(EdnKind::Keyword) && !e.as_keyword().ns.has_value(); }

QueryError parse_error(std::string message) { return QueryError::parse(std::move(message)); }

QueryResult<std::string> read_variable(const Edn& e) {
  if (!is_variable(e)) return std::unexpected(parse_error("expected variable, got " + e.to_string()));
  return std::string(e.text());
}

// One item that is not a variable fails the whole list. An empty list is accepted, and order and
// duplicates are kept.
QueryResult<std::vector<std::string>> read_variables(std::span<const Edn> items) {
  std::vector<std::string> out;
  out.reserve(items.size());
  for (const Edn& item : items) {
    auto v = read_variable(item);
    if (!v) return std::unexpected(v.error());
    out.push_back(std::move(*v));
  }
  return out;
}

// This cannot fail, because parse_term takes whatever is neither a variable nor a blank as a
// constant.
std::vector<Term> read_terms(std::span<const Edn> items) {
  std::vector<Term> out;
  out.reserve(items.size());
  for (const Edn& item : items) out.push_back(parse_term(item));
  return out;
}

// ---- find specification ----

QueryResult<FindElement> parse_find_element(const Edn& e) {
  if (is_variable(e)) return FindElement{FindElement::Kind::Var, std::string(e.text()), {}, {}, {}};
  if (!e.is(EdnKind::List)) return std::unexpected(parse_error("bad find element " + e.to_string()));
  auto items = e.items();
  if (items.empty()) return std::unexpected(parse_error("empty find call"));
  if (!items[0].is(EdnKind::Symbol)) return std::unexpected(parse_error("find call must start with a symbol"));
  std::string_view head = items[0].text();
  // pull is handled before the aggregates, so a pull of the wrong size gets its own error and is
  // not read as an aggregate named pull. The pattern is kept as Edn and not checked here.
  if (head == "pull") {
    if (items.size() != 3) return std::unexpected(parse_error("pull takes an entity variable and a pattern"));
    auto var = read_variable(items[1]);
    if (!var) return std::unexpected(var.error());
    return FindElement{FindElement::Kind::Pull, std::move(*var), items[2], {}, {}};
  }
  // Any symbol is accepted as an aggregate name at this stage. (count ?x) gives the name count,
  // the variable ?x and no argument.
  if (items.size() == 2) {
    auto var = read_variable(items[1]);
    if (!var) return std::unexpected(var.error());
    return FindElement{FindElement::Kind::Aggregate, std::move(*var), {}, std::string(head), std::nullopt};
  }
  // The integer comes before the variable: (min 3 ?x) stores 3 as the argument of min over ?x.
  if (items.size() == 3 && items[1].is(EdnKind::Long)) {
    auto var = read_variable(items[2]);
    if (!var) return std::unexpected(var.error());
    return FindElement{FindElement::Kind::Aggregate, std::move(*var), {}, std::string(head), items[1].as_long()};
  }
  return std::unexpected(parse_error("malformed aggregate (" + std::string(head) + " \u2026)"));
}

// The outer shape decides the kind of result: ?a ?b is Rel, ?a followed by a dot is Scalar, [?a
// ...] is Coll and [?a ?b] is Tuple. The marker symbols are cut off before the elements are
// parsed, since parse_find_element would reject them.
QueryResult<FindSpec> parse_find(std::span<const Edn> items) {
  if (items.empty()) return std::unexpected(parse_error(":find requires at least one element"));
  FindSpec spec;
  std::span<const Edn> elements = items;
  if (items.size() == 2 && is_symbol(items[1], ".")) {
    spec.kind = FindSpec::Kind::Scalar;
    elements = items.subspan(0, 1);
  } else if (items.size() == 1 && items[0].is(EdnKind::Vector)) {
    auto inner = items[0].items();
    // The emptiness test guards back(). Only a trailing ... marks a collection; elsewhere it is
    // parsed as an element and fails.
    if (!inner.empty() && is_symbol(inner.back(), "...")) {
      if (inner.size() != 2) return std::unexpected(parse_error("collection find takes one element"));
      spec.kind = FindSpec::Kind::Coll;
      elements = inner.subspan(0, 1);
    } else {
      spec.kind = FindSpec::Kind::Tuple;
      elements = inner;
    }
  } else {
    spec.kind = FindSpec::Kind::Rel;
  }
  for (const Edn& e : elements) {
    auto el = parse_find_element(e);
    if (!el) return std::unexpected(el.error());
    spec.elements.push_back(std::move(*el));
  }
  return spec;
}

// ---- :in ----

QueryResult<InBinding> parse_in_binding(const Edn& e) {
  using K = InBinding::Kind;
  // The first character tells a database from a variable, while rules need exactly %. Any other
  // symbol drops through to the error at the end.
  if (e.is(EdnKind::Symbol)) {
    std::string_view t = e.text();
    if (!t.empty() && t[0] == '$') return InBinding{K::Db, std::string(t), {}};
    if (t == "%") return InBinding{K::Rules, {}, {}};
    if (!t.empty() && t[0] == '?') return InBinding{K::Scalar, {}, {std::string(t)}};
  }
  if (e.is(EdnKind::Vector)) {
    auto items = e.items();
    if (!items.empty() && is_symbol(items.back(), "...")) {
      if (items.size() != 2) return std::unexpected(parse_error("collection binding takes one variable"));
      auto v = read_variable(items[0]);
      if (!v) return std::unexpected(v.error());
      return InBinding{K::Coll, {}, {std::move(*v)}};
    }
    // A lone vector inside a vector is a relation, so [[?a ?b]] is Rel and [?a ?b] is Tuple. This
    // test must come before the tuple case, which accepts only variables and would reject the
    // inner vector.
    if (items.size() == 1 && items[0].is(EdnKind::Vector)) {
      auto vars = read_variables(items[0].items());
      if (!vars) return std::unexpected(vars.error());
      return InBinding{K::Rel, {}, std::move(*vars)};
    }
    auto vars = read_variables(items);
    if (!vars) return std::unexpected(vars.error());
    return InBinding{K::Tuple, {}, std::move(*vars)};
  }
  return std::unexpected(parse_error("bad :in binding " + e.to_string()));
}

// ---- clauses ----

QueryResult<Clause> parse_clause_at(const Edn& form, int depth);

// Clauses keep the order in which they were written. The depth is passed on unchanged because
// siblings share one level; the caller adds one when it enters a body.
QueryResult<std::vector<Clause>> parse_clauses(std::span<const Edn> forms, int depth) {
  std::vector<Clause> out;
  out.reserve(forms.size());
  for (const Edn& f : forms) {
    auto c = parse_clause_at(f, depth);
    if (!c) return std::unexpected(c.error());
    out.push_back(std::move(*c));
  }
  return out;
}

// A blank becomes an empty optional and is not dropped, so later targets keep their positions: [?a
// _ ?c] has three targets, the middle one empty.
QueryResult<std::optional<std::string>> parse_target(const Edn& e) {
  if (is_variable(e)) return std::optional<std::string>(std::string(e.text()));
  if (is_blank(e)) return std::optional<std::string>();
  return std::unexpected(parse_error("bad binding target " + e.to_string()));
}

// Takes the same shapes as an :in binding, but its targets may also be blank. A bare variable is
// the scalar form and has exactly one target, which lets evaluation use targets[0].
QueryResult<BindingForm> parse_binding_form(const Edn& e) {
  using K = BindingForm::Kind;
  if (is_variable(e)) return BindingForm{K::Scalar, {std::string(e.text())}};
  if (!e.is(EdnKind::Vector)) return std::unexpected(parse_error("bad binding form " + e.to_string()));
  auto items = e.items();
  BindingForm form;
  std::span<const Edn> targets = items;
  if (!items.empty() && is_symbol(items.back(), "...")) {
    if (items.size() != 2) return std::unexpected(parse_error("collection binding takes one target"));
    form.kind = K::Coll;
    targets = items.subspan(0, 1);
  } else if (items.size() == 1 && items[0].is(EdnKind::Vector)) {
    form.kind = K::Rel;
    targets = items[0].items();
  } else {
    form.kind = K::Tuple;
  }
  for (const Edn& t : targets) {
    auto target = parse_target(t);
    if (!target) return std::unexpected(target.error());
    form.targets.push_back(std::move(*target));
  }
  return form;
}

QueryResult<Clause> parse_list_clause(std::span<const Edn> items, int depth) {
  // A leading source symbol is taken off before the head is read, so ($other not ...) and (not
  // ...) reach the same branches below. Without one the source is $.
  std::string source = "$";
  if (!items.empty() && is_source(items[0])) {
    source = std::string(items[0].text());
    items = items.subspan(1);
  }
  if (items.empty()) return std::unexpected(parse_error("empty list clause"));
  if (!items[0].is(EdnKind::Symbol)) return std::unexpected(parse_error("list clause must start with a symbol"));
  std::string_view head = items[0].text();
  auto rest = items.subspan(1);
  bool nests = head == "or" || head == "or-join" || head == "not" || head == "not-join";
  // Top-level clauses have depth 0, and each nesting form parses its body one deeper. With a limit
  // of 64, forms at depths 0 to 63 pass and a 65th inside them fails. Checking before the body is
  // read also bounds the recursion of the parser itself.
  if (nests && depth >= kMaxClauseNesting)
    return std::unexpected(
        parse_error("clauses nested deeper than " + std::to_string(kMaxClauseNesting) + " levels"));

  if (head == "or" || head == "or-join") {
    Or clause;
    clause.source = std::move(source);
    // Only the join form sets vars. Later code takes an unset vars to mean that the variables come
    // from the branches, so an empty list and no list are different things.
    if (head == "or-join") {
      if (rest.empty() || !rest[0].is_sequential())
        return std::unexpected(parse_error("or-join requires a variable vector"));
      auto vars = read_variables(rest[0].items());
      if (!vars) return std::unexpected(vars.error());
      clause.vars = std::move(*vars);
      rest = rest.subspan(1);
    }
    for (const Edn& branch : rest) {
      // An and form puts several clauses in one branch, while any other form is a branch of its
      // own. (or A (and B C)) gives the branches {A} and {B, C}. The and adds no level: its
      // clauses get the same depth as A.
      if (branch.is(EdnKind::List) && !branch.items().empty() && is_symbol(branch.items()[0], "and")) {
        auto body = parse_clauses(branch.items().subspan(1), depth + 1);
        if (!body) return std::unexpected(body.error());
        clause.branches.push_back(std::move(*body));
      } else {
        auto c = parse_clause_at(branch, depth + 1);
        if (!c) return std::unexpected(c.error());
        std::vector<Clause> one;
        one.push_back(std::move(*c));
        clause.branches.push_back(std::move(one));
      }
    }
    return Clause{std::move(clause)};
  }
  if (head == "not" || head == "not-join") {
    Not clause;
    clause.source = std::move(source);
    if (head == "not-join") {
      if (rest.empty() || !rest[0].is_sequential())
        return std::unexpected(parse_error(std::string(head) + " requires a variable vector"));
      auto vars = read_variables(rest[0].items());
      if (!vars) return std::unexpected(vars.error());
      clause.vars = std::move(*vars);
      rest = rest.subspan(1);
    }
    auto body = parse_clauses(rest, depth + 1);
    if (!body) return std::unexpected(body.error());
    clause.body = std::move(*body);
    return Clause{std::move(clause)};
  }
  // As a branch of or, an and form is consumed above and never arrives here. Without this check, a
  // stray one would be read as a call to a rule named and.
  if (head == "and") return std::unexpected(parse_error("(and \u2026) is only valid inside or"));
  // Any other head is taken as a rule name. Whether such a rule exists is not checked here.
  return Clause{RuleCall{std::string(head), read_terms(rest)}};
}

QueryResult<Clause> parse_vector_clause(std::span<const Edn> items) {
  // A list in first position marks a call. [(> ?a 3)] is a Predicate, and [(+ ?a 1) ?b] is a
  // Function that binds ?b.
  if (!items.empty() && items[0].is(EdnKind::List)) {
    auto call = items[0].items();
    if (call.empty()) return std::unexpected(parse_error("empty call clause"));
    if (!call[0].is(EdnKind::Symbol)) return std::unexpected(parse_error("call must start with a symbol"));
    std::string name(call[0].text());
    std::vector<Term> args = read_terms(call.subspan(1));
    if (items.size() == 1) return Clause{Predicate{std::move(name), std::move(args)}};
    if (items.size() == 2) {
      auto form = parse_binding_form(items[1]);
      if (!form) return std::unexpected(form.error());
      return Clause{Function{std::move(name), std::move(args), std::move(*form)}};
    }
    return std::unexpected(parse_error("function clause takes one binding form"));
  }
  DataPattern p;
  // The source is removed first so that it does not count as a position: [$ ?e :name ?v] has three
  // terms, with ?e at index 0.
  if (!items.empty() && is_source(items[0])) {
    p.source = std::string(items[0].text());
    items = items.subspan(1);
  }
  // The size must be checked before the loop, which writes to p.terms by position. Positions left
  // out keep the default Term.
  if (items.empty() || items.size() > 5) return std::unexpected(parse_error("data pattern takes one to five positions"));
  for (size_t i = 0; i < items.size(); ++i) p.terms[i] = parse_term(items[i]);
  return Clause{std::move(p)};
}

// The bracket type alone picks the reader. Vector clauses contain no nested clauses, so they need
// no depth.
QueryResult<Clause> parse_clause_at(const Edn& form, int depth) {
  if (form.is(EdnKind::List)) return parse_list_clause(form.items(), depth);
  if (form.is(EdnKind::Vector)) return parse_vector_clause(form.items());
  return std::unexpected(parse_error("bad clause " + form.to_string()));
}

// ---- bound variables and validation ----

void add_term_vars(const Term& t, std::set<std::string>& out) {
  if (t.is_var()) out.insert(t.name);
}

void add_bound_vars(const Clause& c, std::set<std::string>& out) {
  // Collects the variables a clause mentions, so arguments count as well as function targets.
  // Results are added to out, which lets callers gather several clauses into one set.
  switch (c.kind()) {
    case Clause::Kind::DataPattern:
      for (const Term& t : c.as<DataPattern>().terms) add_term_vars(t, out);
      break;
    case Clause::Kind::Predicate:
      for (const Term& t : c.as<Predicate>().args) add_term_vars(t, out);
      break;
    case Clause::Kind::Function: {
      const auto& f = c.as<Function>();
      for (const Term& t : f.args) add_term_vars(t, out);
      for (const auto& target : f.binding.targets)
        if (target) out.insert(*target);
      break;
    }
    case Clause::Kind::Not: {
      const auto& n = c.as<Not>();
      // A declared variable list replaces the body, whose other variables stay local. (not-join
      // [?e] [?e :a ?v]) adds ?e but not ?v, while a plain not adds both.
      if (n.vars) {
        out.insert(n.vars->begin(), n.vars->end());
      } else {
        for (const Clause& b : n.body) add_bound_vars(b, out);
      }
      break;
    }
    case Clause::Kind::Or: {
      const auto& o = c.as<Or>();
      // Same rule as for Not. Without a list, the variables of all branches are merged; whether
      // the branches agree is checked separately in examine.
      if (o.vars) {
        out.insert(o.vars->begin(), o.vars->end());
      } else {
        for (const auto& branch : o.branches)
          for (const Clause& b : branch) add_bound_vars(b, out);
      }
      break;
    }
    case Clause::Kind::RuleCall:
      for (const Term& t : c.as<RuleCall>().args) add_term_vars(t, out);
      break;
  }
}

// Checks or clauses at every level, including those inside not and or-join. Its recursion follows
// the nesting of the clauses, which the parser has already limited.
QueryResult<void> examine(const Clause& c) {
  if (c.kind() == Clause::Kind::Not) {
    for (const Clause& b : c.as<Not>().body) {
      auto r = examine(b);
      if (!r) return r;
    }
  } else if (c.kind() == Clause::Kind::Or) {
    const auto& o = c.as<Or>();
    // or-join is exempt because it declares its variables, so its branches may differ in their
    // local ones.
    if (!o.vars && !o.branches.empty()) {
      auto branch_vars = [](const std::vector<Clause>& branch) {
        std::set<std::string> s;
        for (const Clause& b : branch) add_bound_vars(b, s);
        return s;
      };
      // Sets are compared, so order and repeats do not matter. (or [?e :a ?v] [?e :b]) fails,
      // because {?e ?v} differs from {?e}.
      std::set<std::string> first = branch_vars(o.branches[0]);
      for (size_t i = 1; i < o.branches.size(); ++i)
        if (branch_vars(o.branches[i]) != first)
          return std::unexpected(parse_error("or branches must bind the same variables"));
    }
    for (const auto& branch : o.branches)
      for (const Clause& b : branch) {
        auto r = examine(b);
        if (!r) return r;
      }
  }
  return {};
}

// All inputs and clauses are gathered before anything is checked, so a :find or :with variable may
// come from either, and the position of its clause does not matter.
QueryResult<void> validate(const ParsedQuery& q) {
  std::set<std::string> bound;
  for (const InBinding& in : q.inputs) bound.insert(in.vars.begin(), in.vars.end());
  for (const Clause& c : q.clauses) add_bound_vars(c, bound);
  for (const FindElement& el : q.find.elements)
    if (!bound.contains(el.var)) return std::unexpected(QueryError::unbound_variable(el.var));
  for (const std::string& w : q.with)
    if (!bound.contains(w)) return std::unexpected(QueryError::unbound_variable(w));
  for (const Clause& c : q.clauses) {
    auto r = examine(c);
    if (!r) return r;
  }
  return {};
}

// The section value of a query map: the first pair whose key is the keyword.
const Edn* section(std::span<const EdnPair> pairs, std::string_view name) {
  for (const auto& [k, v] : pairs)
    if (k.is(EdnKind::Keyword) && !k.as_keyword().ns && k.as_keyword().name == name) return &v;
  // The result points into the given pairs and must not outlive them. Null means the section is
  // absent, and the caller decides whether that is an error.
  return nullptr;
}

}  // namespace

bool is_variable(const Edn& e) { return e.is(EdnKind::Symbol) && !e.text().empty() && e.text()[0] == '?'; }
bool is_blank(const Edn& e) { return is_symbol(e, "_"); }
bool is_source(const Edn& e) { return e.is(EdnKind::Symbol) && !e.text().empty() && e.text()[0] == '$'; }

// Anything that is not a variable or a blank becomes a constant holding the form itself, even a
// list or a symbol starting with $. Callers that allow a source must therefore strip it first.
Term parse_term(const Edn& e) {
  if (is_variable(e)) return Term::var(std::string(e.text()));
  if (is_blank(e)) return Term::blank();
  return Term::constant_of(e);
}

std::set<std::string> clause_bound_vars(const Clause& clause) {
  std::set<std::string> out;
  add_bound_vars(clause, out);
  return out;
}

// The form counts as a top-level clause, so the full nesting limit applies inside it.
QueryResult<Clause> parse_clause(const Edn& form) { return parse_clause_at(form, 0); }

QueryResult<ParsedQuery> parse_query(const Edn& query) {
  // This storage must live as long as the function, because for a vector query pairs and the
  // section pointers taken from it refer into it.
  std::vector<EdnPair> regrouped;
  std::span<const EdnPair> pairs;
  if (query.is(EdnKind::Map)) {
    pairs = query.pairs();
  } else if (query.is(EdnKind::Vector)) {
    auto items = query.items();
    std::vector<std::pair<Edn, std::vector<Edn>>> sections;
    for (const Edn& item : items) {
      if (is_section_keyword(item)) {
        sections.emplace_back(item, std::vector<Edn>{});
      } else {
        // Items are added to the latest section, so there must be one before the first ordinary
        // item. The check also keeps back() off an empty vector.
        if (sections.empty()) return std::unexpected(parse_error("vector query must start with a keyword"));
        sections.back().second.push_back(item);
      }
    }
    // Each section becomes a key with a vector value, as in the map form: [:find ?e :where [?e
    // :a]] gives :find with [?e] and :where with [[?e :a]].
    for (auto& [k, v] : sections) regrouped.emplace_back(std::move(k), Edn::vector(std::move(v)));
    // Same key order as a map: the EDN order of the keys, stable, so the
    // first of two equal sections is the one found.
    std::stable_sort(regrouped.begin(), regrouped.end(),
                     [](const EdnPair& a, const EdnPair& b) { return Edn::cmp(a.first, b.first) < 0; });
    pairs = regrouped;
  } else {
    return std::unexpected(parse_error("query must be a map or vector"));
  }

  const Edn* find = section(pairs, "find");
  const Edn* with = section(pairs, "with");
  const Edn* in = section(pairs, "in");
  const Edn* where = section(pairs, "where");
  // The shape of the sections that are present is checked before a missing :find is reported.
  // After these checks items() can be used on each of them.
  if (find && !find->is_sequential()) return std::unexpected(parse_error(":find must be a vector"));
  if (with && !with->is_sequential()) return std::unexpected(parse_error(":with must be a vector"));
  if (in && !in->is_sequential()) return std::unexpected(parse_error(":in must be a vector"));
  if (where && !where->is_sequential()) return std::unexpected(parse_error(":where must be a vector"));
  if (!find) return std::unexpected(parse_error("query requires :find"));

  ParsedQuery q;
  auto spec = parse_find(find->items());
  if (!spec) return std::unexpected(spec.error());
  q.find = std::move(*spec);
  if (with) {
    auto vars = read_variables(with->items());
    if (!vars) return std::unexpected(vars.error());
    q.with = std::move(*vars);
  }
  // An :in section replaces the default completely: with :in ?x the inputs are just ?x, and $ is
  // not added. Only a query without :in gets the $ database.
  if (in) {
    for (const Edn& e : in->items()) {
      auto b = parse_in_binding(e);
      if (!b) return std::unexpected(b.error());
      q.inputs.push_back(std::move(*b));
    }
  } else {
    q.inputs.push_back(InBinding{InBinding::Kind::Db, "$", {}});
  }
  // Without :where there are no clauses, so the variables in :find can come only from the inputs.
  if (where) {
    auto clauses = parse_clauses(where->items(), 0);
    if (!clauses) return std::unexpected(clauses.error());
    q.clauses = std::move(*clauses);
  }
  auto ok = validate(q);
  if (!ok) return std::unexpected(ok.error());
  return q;
}

// The first item is the head and the rest is the body. [(r [?a] ?b) [?a :x ?b]] gives the name r,
// required ?a, vars ?b and one body clause.
QueryResult<RuleDef> parse_rule(const Edn& form) {
  if (!form.is_sequential()) return std::unexpected(parse_error("rule definition must be a vector"));
  auto items = form.items();
  if (items.empty()) return std::unexpected(parse_error("rule definition requires a head"));
  if (!items[0].is(EdnKind::List)) return std::unexpected(parse_error("rule head must be a list"));
  auto head = items[0].items();
  if (head.empty()) return std::unexpected(parse_error("rule head requires a name"));
  if (!head[0].is(EdnKind::Symbol)) return std::unexpected(parse_error("rule name must be a symbol"));
  RuleDef def;
  def.name = std::string(head[0].text());
  std::span<const Edn> rest = head.subspan(1);
  // A vector is recognised only directly after the name. One further along reaches read_variables
  // and fails, as does any other item that is not a variable.
  if (!rest.empty() && rest[0].is(EdnKind::Vector)) {
    auto req = read_variables(rest[0].items());
    if (!req) return std::unexpected(req.error());
    def.required = std::move(*req);
    rest = rest.subspan(1);
  }
  auto vars = read_variables(rest);
  if (!vars) return std::unexpected(vars.error());
  def.vars = std::move(*vars);
  auto body = parse_clauses(items.subspan(1), 0);
  if (!body) return std::unexpected(body.error());
  def.body = std::move(*body);
  return def;
}

}  // namespace velmor::parse
