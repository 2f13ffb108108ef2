#include "query/pull.h"

#include <algorithm>
#include <memory>
#include <set>
#include <vector>

#include "core/edn_convert.h"
#include "db/protect.h"

namespace velmor::pull {

struct PullPattern;

namespace {

// Nested pulls recurse once per level; a long chain of references under an
// unbounded recursion spec would otherwise exhaust the stack.
constexpr int kMaxPullDepth = 256;

// The Default limit's bound.
constexpr uint64_t kDefaultLimit = 1000;

struct PullNested {
  enum class Kind : uint8_t { None, Pattern, Depth, Unbounded };
  Kind kind = Kind::None;
  std::shared_ptr<const PullPattern> pattern;
  int64_t depth = 0;
};

struct AttrSpec {
  bool reverse = false;
  uint64_t attribute = 0;
  Keyword key;
  enum class Limit : uint8_t { Default, All, AtMost };
  Limit limit = Limit::Default;
  uint64_t at_most = 0;
  PullNested nested;
  std::optional<Edn> alias;
  std::optional<Edn> fallback;  // :default
};

}  // namespace

struct PullPattern {
  std::vector<AttrSpec> specs;
  bool wildcard = false;
  bool db_id = false;
};

namespace {

QueryError parse_error(std::string m) { return QueryError::parse(std::move(m)); }

Edn db_id_key() { return Edn::keyword(Keyword::make("db", "id")); }

Edn id_edn(EntityId id) {
  return Edn::long_(id > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(id));
}

Edn id_map(EntityId id) { return Edn::map({{db_id_key(), id_edn(id)}}); }

QueryResult<AttrSpec> resolve_attr_name(const Db& db, const Keyword& k) {
  AttrSpec spec;
  spec.key = k;
  if (k.name.starts_with("_")) {
    Keyword forward = Keyword::make(k.ns ? std::optional<std::string_view>(*k.ns) : std::nullopt, k.name.substr(1));
    auto id = db.idents().id_of(forward);
    if (!id) return std::unexpected(QueryError::unknown_ident(forward));
    spec.reverse = true;
    spec.attribute = *id;
    return spec;
  }
  auto id = db.idents().id_of(k);
  if (!id) return std::unexpected(QueryError::unknown_ident(k));
  spec.attribute = *id;
  return spec;
}

QueryResult<PullPattern> parse_pattern(const Db& db, const Edn& pattern, int depth);

QueryResult<AttrSpec> parse_attr_spec(const Db& db, const Edn& spec, PullNested nested) {
  if (spec.is(EdnKind::Keyword)) {
    auto s = resolve_attr_name(db, spec.as_keyword());
    if (!s) return s;
    s->nested = std::move(nested);
    return s;
  }
  if (!spec.is(EdnKind::Vector)) return std::unexpected(parse_error("bad attribute spec " + spec.to_string()));
  auto items = spec.items();
  if (items.empty()) return std::unexpected(parse_error("empty attribute spec"));
  if (!items[0].is(EdnKind::Keyword)) return std::unexpected(parse_error("bad attribute spec " + spec.to_string()));
  auto s = resolve_attr_name(db, items[0].as_keyword());
  if (!s) return s;
  s->nested = std::move(nested);
  for (size_t i = 1; i < items.size(); i += 2) {
    if (i + 1 >= items.size()) return std::unexpected(parse_error("attribute option requires a value"));
    const Edn& option = items[i];
    const Edn& value = items[i + 1];
    std::string_view name = option.is(EdnKind::Keyword) ? std::string_view(option.as_keyword().name) : "";
    if (name == "as") {
      s->alias = value;
    } else if (name == "default") {
      s->fallback = value;
    } else if (name == "limit") {
      if (value.is_nil()) {
        s->limit = AttrSpec::Limit::All;
      } else if (value.is(EdnKind::Long) && value.as_long() >= 0) {
        s->limit = AttrSpec::Limit::AtMost;
        s->at_most = static_cast<uint64_t>(value.as_long());
      } else {
        return std::unexpected(parse_error("bad :limit value"));
      }
    } else {
      return std::unexpected(parse_error("unknown attribute option " + option.to_string()));
    }
  }
  return s;
}

QueryResult<PullPattern> parse_pattern(const Db& db, const Edn& pattern, int depth) {
  if (!pattern.is_sequential()) return std::unexpected(parse_error("pull pattern must be a vector"));
  if (depth > kMaxPullDepth)
    return std::unexpected(parse_error("pull pattern nested deeper than " + std::to_string(kMaxPullDepth) + " levels"));
  PullPattern p;
  for (const Edn& el : pattern.items()) {
    if (el.is(EdnKind::Keyword)) {
      const Keyword& k = el.as_keyword();
      if (k.ns && *k.ns == "db" && k.name == "id") {
        p.db_id = true;
        continue;
      }
      auto s = resolve_attr_name(db, k);
      if (!s) return std::unexpected(s.error());
      p.specs.push_back(std::move(*s));
    } else if (el.is(EdnKind::Symbol) && el.text() == "*") {
      p.wildcard = true;
    } else if (el.is(EdnKind::Vector)) {
      auto s = parse_attr_spec(db, el, PullNested{});
      if (!s) return std::unexpected(s.error());
      p.specs.push_back(std::move(*s));
    } else if (el.is(EdnKind::Map)) {
      for (const auto& [key, value] : el.pairs()) {
        PullNested nested;
        if (value.is(EdnKind::Long)) {
          if (value.as_long() < 0) return std::unexpected(parse_error("bad recursion depth"));
          nested.kind = PullNested::Kind::Depth;
          nested.depth = value.as_long();
        } else if (value.is(EdnKind::Symbol) && value.text() == "...") {
          nested.kind = PullNested::Kind::Unbounded;
        } else {
          auto sub = parse_pattern(db, value, depth + 1);
          if (!sub) return std::unexpected(sub.error());
          nested.kind = PullNested::Kind::Pattern;
          nested.pattern = std::make_shared<const PullPattern>(std::move(*sub));
        }
        auto s = parse_attr_spec(db, key, std::move(nested));
        if (!s) return std::unexpected(s.error());
        p.specs.push_back(std::move(*s));
      }
    } else {
      return std::unexpected(parse_error("bad pull spec " + el.to_string()));
    }
  }
  return p;
}

class Puller {
 public:
  Puller(const Db& db, const Unsealer* unsealer) : db_(db), unsealer_(unsealer) {}

  QueryResult<Edn> pull_entity(EntityId e, const PullPattern& p, int depth) {
    if (depth > kMaxPullDepth)
      return std::unexpected(QueryError::unsupported("pull nested deeper than " + std::to_string(kMaxPullDepth) +
                                                     " levels"));
    std::vector<std::pair<uint64_t, Value>> kept;
    std::optional<QueryError> error;
    db_.for_each_datom(IndexKind::EAVT, KeyBound::of(IndexKind::EAVT, e, std::nullopt, nullptr),
                       [&](const Datom& d) -> bool {
                         auto v = unseal(d.a, d.v);
                         if (!v) {
                           error = v.error();
                           return false;
                         }
                         if (*v) kept.emplace_back(d.a, std::move(**v));
                         return true;
                       });
    if (error) return std::unexpected(std::move(*error));

    std::vector<EdnPair> entries;
    if (p.wildcard || p.db_id) entries.emplace_back(db_id_key(), id_edn(e));
    if (p.wildcard) {
      for (size_t i = 0; i < kept.size(); ++i) {
        uint64_t a = kept[i].first;
        if (i > 0 && kept[i - 1].first == a) continue;
        bool named = std::any_of(p.specs.begin(), p.specs.end(),
                                 [&](const AttrSpec& s) { return !s.reverse && s.attribute == a; });
        if (named) continue;
        auto ident = db_.idents().keyword_of(a);
        if (!ident) continue;
        AttrSpec spec;
        spec.attribute = a;
        spec.key = std::move(*ident);
        auto entry = pull_attr(e, spec, p, kept, depth);
        if (!entry) return std::unexpected(entry.error());
        if (*entry) entries.push_back(std::move(**entry));
      }
    }
    for (const AttrSpec& spec : p.specs) {
      auto entry = pull_attr(e, spec, p, kept, depth);
      if (!entry) return std::unexpected(entry.error());
      if (*entry) entries.push_back(std::move(**entry));
    }
    if (entries.empty()) return Edn();
    std::stable_sort(entries.begin(), entries.end(),
                     [](const EdnPair& a, const EdnPair& b) { return Edn::cmp(a.first, b.first) < 0; });
    std::vector<EdnPair> unique;
    unique.reserve(entries.size());
    for (auto& en : entries)
      if (unique.empty() || !Edn::eq(unique.back().first, en.first)) unique.push_back(std::move(en));
    return Edn::map(std::move(unique));
  }

  std::set<EntityId> path;

 private:
  // The value a reader sees; nothing when the policy hides it.
  QueryResult<std::optional<Value>> unseal(uint64_t a, const Value& v) {
    if (!unsealer_) return std::optional<Value>(v);
    auto o = unsealer_->open(db_.schema(), db_.interner(), a, v);
    if (!o) return std::unexpected(QueryError::type(o.error().message()));
    switch (o->kind) {
      case UnsealOutcome::Kind::Visible:
        return std::optional<Value>(std::move(o->value));
      case UnsealOutcome::Kind::Hidden:
        return std::optional<Value>();
      case UnsealOutcome::Kind::Unreadable:
        return std::unexpected(QueryError::protected_unreadable(o->klass));
    }
    return std::optional<Value>();
  }

  static uint64_t limit_of(const AttrSpec& s) {
    switch (s.limit) {
      case AttrSpec::Limit::Default:
        return kDefaultLimit;
      case AttrSpec::Limit::All:
        return ~uint64_t{0};
      case AttrSpec::Limit::AtMost:
        return s.at_most;
    }
    return kDefaultLimit;
  }

  std::optional<EdnPair> default_entry(const AttrSpec& s, const Edn& key) {
    if (!s.fallback) return std::nullopt;
    return EdnPair{key, *s.fallback};
  }

  QueryResult<std::optional<EdnPair>> pull_attr(EntityId e, const AttrSpec& spec, const PullPattern& p,
                                                const std::vector<std::pair<uint64_t, Value>>& kept, int depth) {
    Edn key = spec.alias ? *spec.alias : Edn::keyword(spec.key);
    uint64_t n = limit_of(spec);
    const Attribute* attr = db_.schema().attribute(spec.attribute);
    bool component = attr && attr->is_component;
    if (!spec.reverse) {
      bool is_ref = attr && attr->value_type == ValueType::Ref;
      bool many = !attr || attr->cardinality == Cardinality::Many;
      std::vector<const Value*> values;
      for (const auto& [a, v] : kept)
        if (a == spec.attribute && values.size() < n) values.push_back(&v);
      if (values.empty()) return default_entry(spec, key);
      auto map_value = [&](const Value& v) -> QueryResult<Edn> {
        if (is_ref && v.is(ValueKind::Ref)) return pull_ref(v.as_ref(), spec, p, component, depth);
        return value_to_edn(db_, v);
      };
      if (!many) {
        auto one = map_value(*values[0]);
        if (!one) return std::unexpected(one.error());
        return EdnPair{std::move(key), std::move(*one)};
      }
      std::vector<Edn> items;
      items.reserve(values.size());
      for (const Value* v : values) {
        auto m = map_value(*v);
        if (!m) return std::unexpected(m.error());
        items.push_back(std::move(*m));
      }
      return EdnPair{std::move(key), Edn::vector(std::move(items))};
    }

    std::vector<EntityId> referrers;
    Value target = Value::ref(e);
    db_.for_each_datom(IndexKind::VAET, KeyBound::of(IndexKind::VAET, std::nullopt, spec.attribute, &target),
                       [&](const Datom& d) { referrers.push_back(d.e); });
    if (referrers.empty()) return default_entry(spec, key);
    if (component) {
      // A component has one owner. A limit of 0 finds no value, as for a
      // single-valued forward attribute.
      if (n == 0) return default_entry(spec, key);
      auto one = pull_each_step(referrers[0], spec, depth);
      if (!one) return std::unexpected(one.error());
      return EdnPair{std::move(key), std::move(*one)};
    }
    std::vector<Edn> items;
    for (size_t i = 0; i < referrers.size() && i < n; ++i) {
      auto m = pull_each_step(referrers[i], spec, depth);
      if (!m) return std::unexpected(m.error());
      items.push_back(std::move(*m));
    }
    return EdnPair{std::move(key), Edn::vector(std::move(items))};
  }

  QueryResult<Edn> pull_each_step(EntityId id, const AttrSpec& spec, int depth) {
    switch (spec.nested.kind) {
      case PullNested::Kind::Pattern:
        return pull_entity(id, *spec.nested.pattern, depth + 1);
      case PullNested::Kind::None:
        return id_map(id);
      default:
        return std::unexpected(parse_error("recursion is not supported on reverse refs"));
    }
  }

  QueryResult<Edn> pull_ref(EntityId r, const AttrSpec& spec, const PullPattern& p, bool component, int depth) {
    const PullNested& nested = spec.nested;
    auto nested_pull = [&](const PullPattern& pattern) -> QueryResult<Edn> {
      if (path.contains(r)) return id_map(r);
      path.insert(r);
      auto result = pull_entity(r, pattern, depth + 1);
      path.erase(r);
      return result;
    };
    switch (nested.kind) {
      case PullNested::Kind::None: {
        if (!component) return id_map(r);
        PullPattern all;
        all.wildcard = all.db_id = true;
        return nested_pull(all);
      }
      case PullNested::Kind::Pattern:
        return nested_pull(*nested.pattern);
      case PullNested::Kind::Depth:
        if (nested.depth == 0) return id_map(r);
        [[fallthrough]];
      case PullNested::Kind::Unbounded: {
        PullPattern lowered = p;
        for (AttrSpec& s : lowered.specs)
          if (s.reverse == spec.reverse && s.attribute == spec.attribute && s.nested.kind == PullNested::Kind::Depth)
            s.nested.depth -= 1;
        return nested_pull(lowered);
      }
    }
    return id_map(r);
  }

  const Db& db_;
  const Unsealer* unsealer_;
};

}  // namespace

QueryResult<Edn> pull(const Db& db, const Edn& pattern, EntityId entity, const Unsealer* unsealer) {
  auto p = parse_pattern(db, pattern, 0);
  if (!p) return std::unexpected(p.error());
  return pull(db, *p, entity, unsealer);
}

QueryResult<std::shared_ptr<const PullPattern>> parse_pattern(const Db& db, const Edn& pattern) {
  auto p = parse_pattern(db, pattern, 0);
  if (!p) return std::unexpected(p.error());
  return std::make_shared<const PullPattern>(std::move(*p));
}

QueryResult<Edn> pull(const Db& db, const PullPattern& pattern, EntityId entity, const Unsealer* unsealer) {
  Puller puller(db, unsealer);
  puller.path.insert(entity);
  return puller.pull_entity(entity, pattern, 0);
}

}  // namespace velmor::pull
