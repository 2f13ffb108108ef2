#include "query/query.h"

#include <algorithm>
#include <numeric>

#include "absl/hash/hash.h"
#include "core/big_endian.h"
#include "core/edn_convert.h"
#include "query/aggregate.h"
#include "query/eval.h"
#include "query/parse.h"
#include "query/pull.h"
#include "query/ranks.h"
#include "query/scan.h"

namespace velmor {
namespace {

void quoted(std::string_view s, std::string& out) {
  out.push_back('"');
  edn_escape_string(s, out);
  out.push_back('"');
}

void quoted_list(const std::vector<std::string>& names, std::string& out) {
  out.push_back('[');
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    quoted(names[i], out);
  }
  out.push_back(']');
}

void edn_debug_to(const Edn& e, std::string& out) {
  auto seq = [&](const char* name) {
    out += name;
    out += "([";
    auto items = e.items();
    for (size_t i = 0; i < items.size(); ++i) {
      if (i) out += ", ";
      edn_debug_to(items[i], out);
    }
    out += "])";
  };
  switch (e.kind()) {
    case EdnKind::Nil:
      out += "Nil";
      return;
    case EdnKind::Bool:
      out += e.as_bool() ? "Bool(true)" : "Bool(false)";
      return;
    case EdnKind::Long:
      out += "Long(" + std::to_string(e.as_long()) + ")";
      return;
    case EdnKind::Double:
      value_debug(Value::double_(e.as_double()), out);
      return;
    case EdnKind::Str:
      out += "Str(";
      quoted(e.text(), out);
      out += ")";
      return;
    case EdnKind::Keyword: {
      const Keyword& k = e.as_keyword();
      out += "Keyword(Keyword { namespace: ";
      if (k.ns) {
        out += "Some(";
        quoted(*k.ns, out);
        out += ")";
      } else {
        out += "None";
      }
      out += ", name: ";
      quoted(k.name, out);
      out += " })";
      return;
    }
    case EdnKind::Symbol:
      out += "Symbol(";
      quoted(e.text(), out);
      out += ")";
      return;
    case EdnKind::List:
      return seq("List");
    case EdnKind::Vector:
      return seq("Vector");
    case EdnKind::Set:
      return seq("Set");
    case EdnKind::Map: {
      out += "Map([";
      auto pairs = e.pairs();
      for (size_t i = 0; i < pairs.size(); ++i) {
        if (i) out += ", ";
        out += "(";
        edn_debug_to(pairs[i].first, out);
        out += ", ";
        edn_debug_to(pairs[i].second, out);
        out += ")";
      }
      out += "])";
      return;
    }
    case EdnKind::Tagged:
      out += "Tagged(";
      quoted(e.tag(), out);
      out += ", ";
      edn_debug_to(e.tagged_value(), out);
      out += ")";
      return;
  }
}

QueryError input_mismatch(const InBinding& b, const QueryInput& in) {
  return QueryError::type("input does not fit :in specification " + in_binding_debug(b) + ": " + in.debug());
}

QueryResult<std::vector<RuleDef>> parse_rule_set(const Edn& input) {
  if (!input.is_sequential()) return std::unexpected(QueryError::parse("rule set must be a vector"));
  std::vector<RuleDef> defs;
  for (const Edn& e : input.items()) {
    auto def = parse::parse_rule(e);
    if (!def) return std::unexpected(def.error());
    defs.push_back(std::move(*def));
  }
  return defs;
}

QueryResult<std::vector<Value>> convert_all(const Db* db, const Edn& seq) {
  std::vector<Value> out;
  out.reserve(seq.items().size());
  for (const Edn& e : seq.items()) {
    auto v = input_to_value(db, e);
    if (!v) return std::unexpected(v.error());
    out.push_back(std::move(*v));
  }
  return out;
}

// Binds one non-database :in entry into `rel`.
QueryResult<void> bind_input(const InBinding& b, const Edn& input, const Db* db, const VarTable& vars,
                             Relation& rel) {
  using K = InBinding::Kind;
  switch (b.kind) {
    case K::Db:
    case K::Rules:
      return {};
    case K::Scalar: {
      auto v = input_to_value(db, input);
      if (!v) return std::unexpected(v.error());
      VarId var = vars.id(b.vars[0]);
      for (size_t r = 0; r < rel.size(); ++r) rel.row(r)[var] = *v;
      return {};
    }
    case K::Tuple: {
      if (!input.is_sequential())
        return std::unexpected(QueryError::type("tuple input requires a vector, got " + input.to_string()));
      if (input.items().size() != b.vars.size()) return std::unexpected(QueryError::arity("tuple input arity mismatch"));
      auto vs = convert_all(db, input);
      if (!vs) return std::unexpected(vs.error());
      for (size_t i = 0; i < b.vars.size(); ++i) {
        VarId var = vars.id(b.vars[i]);
        for (size_t r = 0; r < rel.size(); ++r) rel.row(r)[var] = (*vs)[i];
      }
      return {};
    }
    case K::Coll: {
      if (!input.is_sequential())
        return std::unexpected(QueryError::type("collection input requires a vector, got " + input.to_string()));
      auto vs = convert_all(db, input);
      if (!vs) return std::unexpected(vs.error());
      VarId var = vars.id(b.vars[0]);
      Relation out(rel.width());
      out.reserve(rel.size() * vs->size());
      for (size_t r = 0; r < rel.size(); ++r)
        for (const Value& v : *vs) out.push(rel.row(r))[var] = v;
      rel = std::move(out);
      return {};
    }
    case K::Rel: {
      if (!input.is_sequential())
        return std::unexpected(QueryError::type("relation input requires a vector, got " + input.to_string()));
      std::vector<std::vector<Value>> tuples;
      for (const Edn& t : input.items()) {
        if (!t.is_sequential()) return std::unexpected(QueryError::type("relation input requires tuples"));
        if (t.items().size() != b.vars.size())
          return std::unexpected(QueryError::arity("relation input arity mismatch"));
        auto vs = convert_all(db, t);
        if (!vs) return std::unexpected(vs.error());
        tuples.push_back(std::move(*vs));
      }
      std::vector<VarId> ids;
      for (const auto& n : b.vars) ids.push_back(vars.id(n));
      Relation out(rel.width());
      for (size_t r = 0; r < rel.size(); ++r)
        for (const auto& t : tuples) {
          std::span<Value> row = out.push(rel.row(r));
          for (size_t i = 0; i < ids.size(); ++i) row[ids[i]] = t[i];
        }
      rel = std::move(out);
      return {};
    }
  }
  return {};
}

// `parsed` keeps the element's pattern once the first pull has parsed it;
// `session` is made by the first pull and serves every later one.
QueryResult<Edn> convert_pull(const Db& db, const FindElement& el, const Value& v,
                              std::shared_ptr<const pull::PullPattern>& parsed,
                              std::optional<pull::Session>& session) {
  EntityId id;
  if (v.is(ValueKind::Ref)) {
    id = v.as_ref();
  } else if (v.is(ValueKind::Long) && v.as_long() >= 0) {
    id = static_cast<EntityId>(v.as_long());
  } else {
    return std::unexpected(QueryError::type("pull requires an entity-valued variable"));
  }
  if (!parsed) {
    auto p = pull::parse_pattern(db, el.pattern);
    if (!p) return std::unexpected(p.error());
    parsed = std::move(*p);
  }
  // The cell sits inside a row vector inside the result vector: two levels
  // the pull result leaves free so the whole value stays within kMaxEdnDepth.
  if (!session) session.emplace(db, nullptr, kMaxEdnDepth - 2);
  return session->pull(*parsed, id);
}

QueryResult<Edn> convert_aggregate(const Db& db, const aggregate::AggregateValue& a) {
  using K = aggregate::AggregateValue::Kind;
  if (a.kind == K::Single) return value_to_edn(db, a.values[0]);
  std::vector<Edn> items;
  items.reserve(a.values.size());
  for (const Value& v : a.values) items.push_back(value_to_edn(db, v));
  if (a.kind == K::Vector) return Edn::vector(std::move(items));
  return Edn::set(std::move(items));
}

// The result rows flattened for sorting: each cell becomes a run of tokens
// in pre-order, a collection an opening token, its elements (a map's keys
// and values alternately) and a closing token that ranks below every value.
// Each cell's run is self-delimiting, so comparing two rows' runs token by
// token gives exactly the element-by-element Edn::cmp order of the rows,
// while reading one flat array instead of chasing each value's blocks.
// Scalars carry what decides their order inline: numbers as unsigned keys,
// texts their first eight bytes (zero-padded, big-endian), which decide
// whenever they differ.
class RowKeys {
 public:
  RowKeys(std::span<const Edn> cells, size_t width) {
    const size_t rows = width ? cells.size() / width : 0;
    starts_.reserve(rows + 1);
    tokens_.reserve(cells.size() * 4);
    for (size_t r = 0; r < rows; ++r) {
      starts_.push_back(static_cast<uint32_t>(tokens_.size()));
      for (size_t i = 0; i < width; ++i) flatten(cells[r * width + i]);
      // Rows of one query tend to be alike: room for the rest like the first.
      if (r == 0) tokens_.reserve(tokens_.size() * rows + 16);
    }
    starts_.push_back(static_cast<uint32_t>(tokens_.size()));
    // Tokens every row shares with the first decide nothing: comparisons
    // start after the longest run of them common to all rows.
    common_ = rows ? starts_[1] : 0;
    for (size_t r = 1; r < rows && common_ > 0; ++r) {
      const Token* x = tokens_.data();
      const Token* y = tokens_.data() + starts_[r];
      const size_t n = std::min<size_t>(common_, starts_[r + 1] - starts_[r]);
      size_t i = 0;
      while (i < n && cmp(x[i], y[i]) == 0) ++i;
      common_ = i;
    }
  }

  // Edn::cmp applied cell by cell: true when row a sorts before row b.
  bool less(uint32_t a, uint32_t b) const {
    const Token* x = tokens_.data() + starts_[a];
    const Token* y = tokens_.data() + starts_[b];
    const size_t nx = starts_[a + 1] - starts_[a], ny = starts_[b + 1] - starts_[b];
    const size_t n = std::min(nx, ny);
    for (size_t i = common_; i < n; ++i)
      if (auto c = cmp(x[i], y[i]); c != 0) return c < 0;
    return nx < ny;
  }

 private:
  // Ranks follow the Edn kinds, one above each kind's number; 0 closes a
  // collection.
  static constexpr uint8_t kClose = 0;
  struct Token {
    Token(uint64_t w, const void* p, uint32_t l, uint8_t r) : word(w), ptr(p), len(l), rank(r) {}
    uint64_t word;
    const void* ptr;
    uint32_t len;
    uint8_t rank;
  };

  static constexpr uint32_t kLongText = UINT32_MAX;

  static std::string_view text_of(const Token& t) {
    if (t.len == kLongText) return static_cast<const Edn*>(t.ptr)->text();
    return std::string_view(static_cast<const char*>(t.ptr), t.len);
  }

  static constexpr uint8_t rank_of(EdnKind k) { return static_cast<uint8_t>(k) + 1; }

  // Each token is built in its place in tokens_ from whole fields: a
  // token put together field by field elsewhere and then copied is read
  // back wider than its last fields were written, which stalls the copy.
  void flatten(const Edn& e) {
    if (is_collection(e.kind())) {
      flatten_items(e);
    } else {
      push_scalar(e);
    }
  }

  static bool is_collection(EdnKind k) {
    return k == EdnKind::List || k == EdnKind::Vector || k == EdnKind::Set || k == EdnKind::Map;
  }

  // A collection's opening token, its elements and its closing token. Only
  // nested collections recurse: a scalar's token is written in the loop.
  void flatten_items(const Edn& e) {
    tokens_.emplace_back(0, nullptr, 0, rank_of(e.kind()));
    auto element = [this](const Edn& x) {
      if (is_collection(x.kind())) {
        flatten_items(x);
      } else {
        push_scalar(x);
      }
    };
    if (e.kind() == EdnKind::Map) {
      for (const auto& [k, v] : e.pairs()) {
        element(k);
        element(v);
      }
    } else {
      for (const Edn& x : e.items()) element(x);
    }
    tokens_.emplace_back(0, nullptr, 0, kClose);
  }

  [[gnu::always_inline]] void push_scalar(const Edn& e) {
    const uint8_t rank = rank_of(e.kind());
    uint64_t word = 0;
    const void* ptr = nullptr;
    uint32_t len = 0;
    switch (e.kind()) {
      case EdnKind::Bool:
        word = e.as_bool() ? 1 : 0;
        break;
      case EdnKind::Long:
        word = static_cast<uint64_t>(e.as_long()) ^ (uint64_t{1} << 63);
        break;
      case EdnKind::Double:
        word = e.as_total().key();
        break;
      case EdnKind::Str:
      case EdnKind::Symbol: {
        std::string_view text = e.text();
        word = load_prefix_u64_be(text);
        ptr = text.data();
        len = static_cast<uint32_t>(text.size());
        // A text too long for the length field is read from its value.
        if (text.size() >= kLongText) {
          ptr = &e;
          len = kLongText;
        }
        break;
      }
      case EdnKind::Keyword:
        ptr = &e.as_keyword();
        break;
      case EdnKind::Tagged:
        ptr = &e;
        break;
      case EdnKind::Nil:
      case EdnKind::List:  // collections go through flatten_items
      case EdnKind::Vector:
      case EdnKind::Set:
      case EdnKind::Map:
        break;
    }
    tokens_.emplace_back(word, ptr, len, rank);
  }

  static std::strong_ordering cmp(const Token& a, const Token& b) {
    if (a.rank != b.rank) return a.rank <=> b.rank;
    switch (a.rank) {
      case rank_of(EdnKind::Str):
      case rank_of(EdnKind::Symbol): {
        if (a.word != b.word) return a.word <=> b.word;
        // Equal first eight bytes of texts no longer than that: the texts
        // are equal up to the shorter one's end.
        if (a.len <= 8 && b.len <= 8) return a.len <=> b.len;
        if (a.ptr == b.ptr && a.len != kLongText) return a.len <=> b.len;
        return SharedBytes::compare_bytes(text_of(a), text_of(b));
      }
      case rank_of(EdnKind::Keyword):
        if (a.ptr == b.ptr) return std::strong_ordering::equal;
        return *static_cast<const Keyword*>(a.ptr) <=> *static_cast<const Keyword*>(b.ptr);
      case rank_of(EdnKind::Tagged):
        return Edn::cmp(*static_cast<const Edn*>(a.ptr), *static_cast<const Edn*>(b.ptr));
      default:
        return a.word <=> b.word;
    }
  }

  std::vector<Token> tokens_;
  std::vector<uint32_t> starts_;  // row r's tokens are [starts_[r], starts_[r + 1])
  size_t common_ = 0;              // every row's first common_ tokens are equal
};

// Whether rows already in tuple order are in EDN order too: every cell that
// decides the order is a plain value, and in each such column all values
// are of one kind whose EDN form orders like the value (booleans, longs,
// doubles, texts, and references below 2^63, which show as longs).
template <typename Rows, typename Cell>
bool edn_order_follows(const std::vector<FindElement>& elements, const Rows& rows, Cell&& cell) {
  size_t deciding = 0;
  while (deciding < elements.size() && elements[deciding].kind == FindElement::Kind::Var) ++deciding;
  bool aggregates = false;
  for (const FindElement& el : elements) aggregates |= el.kind == FindElement::Kind::Aggregate;
  // With aggregates, rows are in group-key order: the plain leading cells
  // must then hold the whole key, so every later cell is an aggregate.
  if (aggregates) {
    for (size_t i = deciding; i < elements.size(); ++i)
      if (elements[i].kind != FindElement::Kind::Aggregate) return false;
  } else if (deciding < elements.size()) {
    return false;
  }
  if (rows.empty()) return true;
  for (size_t i = 0; i < deciding; ++i) {
    ValueKind kind = cell(rows[0].tuple, i).kind();
    if (kind != ValueKind::Bool && kind != ValueKind::Long && kind != ValueKind::Double && kind != ValueKind::Str &&
        kind != ValueKind::Ref)
      return false;
    for (const auto& r : rows) {
      const Value& v = cell(r.tuple, i);
      if (v.kind() != kind) return false;
      if (kind == ValueKind::Ref && v.as_ref() >= (uint64_t{1} << 63)) return false;
    }
  }
  return true;
}

// The tuples 0 to n-1 ordered by their group keys (the values at
// `grouping`), tuples with equal keys in tuple order: what a stable sort by
// `cmp_keys` gives. Each tuple finds its group through a hash of its keys
// (see ranks_by_value), so only the distinct groups are sorted by
// comparison: groups are few, and texts compare slowly.
template <class Tuple, class Cmp>
std::vector<uint32_t> group_order(size_t n, const std::vector<size_t>& grouping, const Tuple& tuple,
                                  const Cmp& cmp_keys) {
  struct Hash {
    const Tuple* tuple;
    const std::vector<size_t>* grouping;
    size_t operator()(uint32_t t) const {
      size_t h = 0;
      for (size_t g : *grouping) h = absl::HashOf(h, (*tuple)(t)[g].hash());
      return h;
    }
  };
  struct Eq {
    const Cmp* cmp;
    bool operator()(uint32_t a, uint32_t b) const { return (*cmp)(a, b) == 0; }
  };
  const std::vector<uint32_t> rank = ranks_by_value(static_cast<uint32_t>(n), Hash{&tuple, &grouping}, Eq{&cmp_keys},
                                                   [&](uint32_t a, uint32_t b) { return cmp_keys(a, b) < 0; });
  // A counting sort on the ranks, stable.
  std::vector<uint32_t> place(n + 1, 0);
  for (uint32_t t = 0; t < n; ++t) ++place[rank[t] + 1];
  for (size_t r = 1; r <= n; ++r) place[r] += place[r - 1];
  std::vector<uint32_t> order(n);
  for (uint32_t t = 0; t < n; ++t) order[place[rank[t]]++] = t;
  return order;
}

}  // namespace

std::string edn_debug(const Edn& e) {
  std::string s;
  edn_debug_to(e, s);
  return s;
}

std::string in_binding_debug(const InBinding& b) {
  std::string out;
  switch (b.kind) {
    case InBinding::Kind::Db:
      out = "Db(";
      quoted(b.source, out);
      break;
    case InBinding::Kind::Rules:
      return "Rules";
    case InBinding::Kind::Scalar:
      out = "Scalar(";
      quoted(b.vars[0], out);
      break;
    case InBinding::Kind::Tuple:
      out = "Tuple(";
      quoted_list(b.vars, out);
      break;
    case InBinding::Kind::Coll:
      out = "Coll(";
      quoted(b.vars[0], out);
      break;
    case InBinding::Kind::Rel:
      out = "Rel(";
      quoted_list(b.vars, out);
      break;
  }
  out += ")";
  return out;
}

std::string QueryInput::debug() const {
  if (!is_db()) return "Edn(" + edn_debug(as_edn()) + ")";
  static const char* kViews[] = {"Current", "AsOf", "Since", "History"};
  const Db& db = as_db();
  std::string view = kViews[static_cast<int>(db.view().kind)];
  if (db.view().kind == DbViewKind::AsOf || db.view().kind == DbViewKind::Since)
    view += "(" + std::to_string(db.view().t) + ")";
  return "Db(Db { basis_t: " + std::to_string(db.basis_t()) + ", view: " + view + ", .. })";
}

QueryResult<Value> input_to_value(const Db* db, const Edn& input) {
  std::optional<Value> v = db ? value_from_edn(*db, input) : value_from_edn(nullptr, input);
  if (v) return std::move(*v);
  if (db && input.is(EdnKind::Vector) && input.items().size() == 2 && input.items()[0].is(EdnKind::Keyword)) {
    const Keyword& k = input.items()[0].as_keyword();
    auto attr = db->idents().id_of(k);
    if (!attr) return std::unexpected(QueryError::unknown_ident(k));
    auto value = value_from_edn(*db, input.items()[1]);
    if (!value) return std::unexpected(QueryError::type("bad lookup ref value " + input.items()[1].to_string()));
    Value coerced = exec::coerce_constant(db->schema().attribute(*attr), std::move(*value));
    if (auto e = db->entity_by_unique(*attr, coerced)) return Value::ref(*e);
    return std::unexpected(QueryError::type("lookup ref " + input.to_string() + " did not resolve"));
  }
  return std::unexpected(QueryError::type("cannot convert input " + input.to_string()));
}

QueryResult<QueryOutput> run_query(const ParsedQuery& query, std::span<const QueryInput> inputs,
                                   const QueryOptions& options) {
  const auto& ins = query.inputs;
  if (inputs.size() != ins.size())
    return std::unexpected(QueryError::arity("query takes " + std::to_string(ins.size()) + " inputs, got " +
                                             std::to_string(inputs.size())));

  std::map<std::string, Db, std::less<>> sources;
  for (size_t i = 0; i < ins.size(); ++i)
    if (ins[i].kind == InBinding::Kind::Db && inputs[i].is_db()) sources.insert_or_assign(ins[i].source, inputs[i].as_db());
  const Db* default_db = nullptr;
  if (auto it = sources.find("$"); it != sources.end()) {
    default_db = &it->second;
  } else if (!sources.empty()) {
    default_db = &sources.begin()->second;
  }

  // Rule sets are read ahead (parsing is pure) so that their variables are
  // numbered with the query's; their failures are reported in :in order.
  std::vector<std::optional<QueryResult<std::vector<RuleDef>>>> rule_sets(ins.size());
  VarTable vars;
  vars.collect(query);
  for (size_t i = 0; i < ins.size(); ++i) {
    if (ins[i].kind != InBinding::Kind::Rules || inputs[i].is_db()) continue;
    rule_sets[i] = parse_rule_set(inputs[i].as_edn());
    if (*rule_sets[i])
      for (const RuleDef& def : **rule_sets[i]) vars.collect(def);
  }
  vars.seal();

  Relation rel(vars.size());
  rel.push_empty();
  std::vector<RuleDef> rules;
  for (size_t i = 0; i < ins.size(); ++i) {
    const InBinding& b = ins[i];
    if ((b.kind == InBinding::Kind::Db) != inputs[i].is_db()) return std::unexpected(input_mismatch(b, inputs[i]));
    if (b.kind == InBinding::Kind::Rules) {
      if (!*rule_sets[i]) return std::unexpected(rule_sets[i]->error());
      rules = std::move(**rule_sets[i]);
      continue;
    }
    if (b.kind == InBinding::Kind::Db) continue;
    auto bound = bind_input(b, inputs[i].as_edn(), default_db, vars, rel);
    if (!bound) return std::unexpected(bound.error());
  }

  EvalContext ctx = EvalContext::make(std::move(sources), std::move(rules));
  default_db = ctx.default_db();
  ctx.vars = std::move(vars);
  ctx.origin_var = ctx.vars.origin();
  ctx.compile_rules();
  if (options.fuel) ctx.fuel = *options.fuel;
  if (options.functions) ctx.functions = options.functions;
  if (options.unsealer) ctx.unsealer = options.unsealer;

  CBody where = compile_body(query.clauses, ctx.vars);
  std::vector<RuleKey> in_progress;
  // The projection onto the find variables, then the :with variables.
  const auto& elements = query.find_elements();
  std::vector<VarId> columns;
  for (const FindElement& el : elements) columns.push_back(ctx.vars.id(el.var));
  for (const std::string& w : query.with) columns.push_back(ctx.vars.id(w));
  const size_t ncols = columns.size();
  // The solutions are put in order only after the projection below, which
  // makes a set of its rows anyway.
  ctx.result_order = &columns;
  auto solved = exec::eval_conjunction(ctx, where, std::move(rel), in_progress, /*normalize_last=*/false);
  ctx.result_order = nullptr;
  if (!solved) return std::unexpected(solved.error());
  Relation& solutions = *solved;

  // Projection onto `columns` as a set: the projected rows, sorted by tuple
  // order without duplicates (a relation whose every column is bound orders
  // its rows exactly so).
  // A row that leaves a find or :with variable unbound fails the query,
  // naming the variable as the first such row in row order shows it: the
  // rows are put in order before they are looked at for that.
  bool all_bound = true;
  for (size_t r = 0; r < solutions.size() && all_bound; ++r) {
    auto row = solutions.row(r);
    all_bound = std::none_of(columns.begin(), columns.end(), [&](VarId c) { return row[c].is_absent(); });
  }
  if (!all_bound) {
    solutions.normalize();
    for (size_t r = 0; r < solutions.size(); ++r) {
      auto row = solutions.row(r);
      for (VarId c : columns)
        if (row[c].is_absent()) return std::unexpected(QueryError::unbound_variable(ctx.vars.name(c)));
    }
  }
  Relation projected(static_cast<uint32_t>(ncols));
  if (std::is_sorted(columns.begin(), columns.end(), std::less_equal<VarId>())) {
    // Columns in storage order are narrowed in place.
    solutions.keep_columns(columns);
    projected = std::move(solutions);
  } else {
    projected.reserve(solutions.size());
    // The solutions are not read again: columns named once move out.
    std::vector<VarId> distinct = columns;
    std::sort(distinct.begin(), distinct.end());
    if (std::adjacent_find(distinct.begin(), distinct.end()) == distinct.end()) {
      for (size_t r = 0; r < solutions.size(); ++r) projected.push_picked_moved(solutions.row(r), columns);
    } else {
      for (size_t r = 0; r < solutions.size(); ++r) projected.push_picked(solutions.row(r), columns);
    }
  }
  projected.normalize();
  auto tuple = [&](size_t i) { return projected.row(i); };
  const size_t ntuples = projected.size();

  bool has_aggregates = std::any_of(elements.begin(), elements.end(), [](const FindElement& el) {
    return el.kind == FindElement::Kind::Aggregate;
  });

  // Output rows: per find element, the tuple's value, or the aggregate
  // computed for the tuple's group. Aggregation finishes before any
  // conversion, so its failures come first.
  struct OutRow {
    uint32_t tuple;  // the tuple (the first of its group with aggregates)
    uint32_t aggregates;  // index of the group's first aggregate value
  };
  std::vector<OutRow> out;
  std::vector<aggregate::AggregateValue> aggregated;
  if (!has_aggregates) {
    out.resize(ntuples);
    for (uint32_t t = 0; t < ntuples; ++t) out[t] = {t, 0};
  } else {
    std::vector<uint32_t> order(ntuples);
    std::iota(order.begin(), order.end(), 0u);
    std::vector<size_t> grouping;
    for (size_t i = 0; i < elements.size(); ++i)
      if (elements[i].kind != FindElement::Kind::Aggregate) grouping.push_back(i);
    auto cmp_keys = [&](uint32_t a, uint32_t b) {
      for (size_t g : grouping)
        if (int c = index_order::cmp_value(tuple(a)[g], tuple(b)[g])) return c;
      return 0;
    };
    // Tuples are in tuple order, so groups whose keys lead the tuple are
    // already contiguous and in key order.
    bool leading = true;
    for (size_t k = 0; k < grouping.size(); ++k) leading &= grouping[k] == k;
    if (!leading) {
      bool grouped = true;
      for (size_t i = 1; i < order.size() && grouped; ++i) grouped = cmp_keys(order[i - 1], order[i]) <= 0;
      if (!grouped) order = group_order(ntuples, grouping, tuple, cmp_keys);
    }
    std::vector<Value> column;
    for (size_t begin = 0; begin < order.size();) {
      size_t end = begin + 1;
      while (end < order.size() && cmp_keys(order[begin], order[end]) == 0) ++end;
      out.push_back({order[begin], static_cast<uint32_t>(aggregated.size())});
      for (size_t i = 0; i < elements.size(); ++i) {
        if (elements[i].kind != FindElement::Kind::Aggregate) continue;
        // (count ?x) needs only how many values the group has.
        if (!elements[i].n && elements[i].name == "count") {
          aggregated.push_back(aggregate::count(end - begin));
          continue;
        }
        column.clear();
        column.reserve(end - begin);
        // An aggregated cell is read only here: its value moves.
        for (size_t k = begin; k < end; ++k) column.push_back(std::move(tuple(order[k])[i]));
        auto a = aggregate::apply(elements[i].name, elements[i].n, column);
        if (!a) return std::unexpected(a.error());
        aggregated.push_back(std::move(*a));
      }
      begin = end;
    }
  }

  if (!out.empty() && !default_db) return std::unexpected(QueryError::unknown_source("$"));
  std::vector<std::shared_ptr<const pull::PullPattern>> patterns(elements.size());
  std::optional<pull::Session> pull_session;
  auto convert = [&](const OutRow& o, size_t i, uint32_t& next_aggregate) -> QueryResult<Edn> {
    const Value& v = tuple(o.tuple)[i];
    switch (elements[i].kind) {
      case FindElement::Kind::Aggregate:
        return convert_aggregate(*default_db, aggregated[next_aggregate++]);
      case FindElement::Kind::Pull:
        return convert_pull(*default_db, elements[i], v, patterns[i], pull_session);
      case FindElement::Kind::Var:
        break;
    }
    return value_to_edn(*default_db, v);
  };
  // Only the rows the find kind shows are converted: a tuple or scalar
  // find shows the first row.
  const bool single = query.find.kind == FindSpec::Kind::Tuple || query.find.kind == FindSpec::Kind::Scalar;
  const bool ordered =
      edn_order_follows(elements, out, [&](uint32_t t, size_t i) -> const Value& { return tuple(t)[i]; });
  const size_t shown = single && ordered ? std::min<size_t>(out.size(), 1) : out.size();
  // A relation find whose rows are already in EDN order is built straight
  // into its result: the rows' cells in one shared block.
  if (ordered && query.find.kind == FindSpec::Kind::Rel) {
    Edn::RowsBuilder rows(shown, elements.size());
    for (size_t k = 0; k < shown; ++k) {
      const OutRow& o = out[k];
      uint32_t next_aggregate = o.aggregates;
      for (size_t i = 0; i < elements.size(); ++i) {
        auto e = convert(o, i, next_aggregate);
        if (!e) return std::unexpected(e.error());
        rows.push(std::move(*e));
      }
    }
    return QueryOutput{rows.finish(), ctx.steps};
  }
  // Otherwise the cells of every shown row, row after row, then the rows'
  // order by Edn::cmp (stable: equal rows keep their tuple order).
  const size_t width = elements.size();
  std::vector<Edn> cells;
  cells.reserve(shown * width);
  for (size_t k = 0; k < shown; ++k) {
    const OutRow& o = out[k];
    uint32_t next_aggregate = o.aggregates;
    for (size_t i = 0; i < width; ++i) {
      auto e = convert(o, i, next_aggregate);
      if (!e) return std::unexpected(e.error());
      cells.push_back(std::move(*e));
    }
  }
  std::vector<uint32_t> order(shown);
  std::iota(order.begin(), order.end(), 0u);
  if (!ordered && shown > 1 && width > 0 && exec::reference_evaluation_on()) {
    // Reference evaluation compares the rows' values themselves.
    auto less = [&](uint32_t a, uint32_t b) {
      for (size_t i = 0; i < width; ++i)
        if (auto c = Edn::cmp(cells[a * width + i], cells[b * width + i]); c != 0) return c < 0;
      return false;
    };
    std::stable_sort(order.begin(), order.end(), less);
    if (single) order.resize(1);
  } else if (!ordered && shown > 1 && width > 0) {
    RowKeys keys(cells, width);
    auto less = [&](uint32_t a, uint32_t b) { return keys.less(a, b); };
    if (single) {
      // Only the first row in order is shown: the earliest of the least.
      order.assign(1, *std::min_element(order.begin(), order.end(), less));
    } else if (!std::is_sorted(order.begin(), order.end(), less)) {
      std::stable_sort(order.begin(), order.end(), less);
    }
  }
  auto cell = [&](uint32_t row, size_t i) -> Edn& { return cells[row * width + i]; };

  Edn value;
  switch (query.find.kind) {
    case FindSpec::Kind::Rel: {
      Edn::RowsBuilder rows(order.size(), width);
      for (uint32_t r : order)
        for (size_t i = 0; i < width; ++i) rows.push(std::move(cell(r, i)));
      value = rows.finish();
      break;
    }
    case FindSpec::Kind::Coll: {
      Edn::VectorBuilder items(order.size());
      for (uint32_t r : order) items.push(std::move(cell(r, 0)));
      value = items.finish();
      break;
    }
    case FindSpec::Kind::Tuple:
      if (!order.empty()) {
        Edn::VectorBuilder row(width);
        for (size_t i = 0; i < width; ++i) row.push(std::move(cell(order[0], i)));
        value = row.finish();
      }
      break;
    case FindSpec::Kind::Scalar:
      if (!order.empty()) value = std::move(cell(order[0], 0));
      break;
  }
  return QueryOutput{std::move(value), ctx.steps};
}

}  // namespace velmor
