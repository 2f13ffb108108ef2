#include "query/pull.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/node_hash_map.h"
#include "core/edn_convert.h"
#include "db/protect.h"
#include "query/eval.h"
#include "query/scan.h"

namespace velmor::pull {

enum class PullDirection : uint8_t { Forward, Reverse };

struct PullLimit {
  enum class Kind : uint8_t { Default, All, AtMost };
  // The Default limit's bound.
  static constexpr uint64_t kDefault = 1000;

  Kind kind = Kind::Default;
  uint64_t at_most = 0;

  uint64_t bound() const {
    switch (kind) {
      case Kind::Default:
        return kDefault;
      case Kind::All:
        return ~uint64_t{0};
      case Kind::AtMost:
        return at_most;
    }
    return kDefault;
  }
};

struct PullNested {
  enum class Kind : uint8_t { None, Pattern, Depth, Unbounded };
  Kind kind = Kind::None;
  std::shared_ptr<const PullPattern> pattern;  // Pattern
  int64_t depth = 0;                           // Depth
};

struct AttrSpec {
  PullDirection direction = PullDirection::Forward;
  uint64_t attribute = 0;
  Keyword key;  // as written (a reverse name with its underscore)
  PullLimit limit;
  PullNested nested;
  std::optional<Edn> alias;          // :as
  std::optional<Edn> default_value;  // :default

  // Worked out once when the spec is made. The result key is one shared
  // Edn, so the keys of every map pulled with this pattern are the same
  // keyword object and compare by identity.
  Edn result_key;
  int key_nesting = 0;
  int default_nesting = 0;
  bool is_ref = false;
  bool many = true;  // an attribute without a schema record counts as many-valued
  bool component = false;
};

struct PullPattern {
  std::vector<AttrSpec> specs;
  bool wildcard = false;
  bool db_id = false;
  // The attributes of the Forward specs, sorted, each once: the wildcard
  // leaves them to their specs.
  std::vector<uint64_t> forward_attributes;
  // Names the parsed pattern (and its lowered copies, which read the same
  // attributes) for the per-pattern state of a Session.
  uint64_t serial = 0;
  // Without the wildcard every entry comes from a known slot (0 for :db/id,
  // 1 + i for spec i), so the result map's order is worked out here once:
  // the slots sorted stably by key. Slots with equal keys share a group,
  // of which only the first slot that has an entry is kept.
  std::vector<uint32_t> entry_order;
  std::vector<uint32_t> entry_group;  // per position of entry_order
};

namespace {

// Pattern parsing recurses once per nested pattern.
constexpr int kMaxPatternNesting = kMaxEdnDepth;

QueryError parse_error(std::string m) { return QueryError::parse(std::move(m)); }

// Collections and tags on the deepest path of `v` (0 for a scalar).
int nesting_of(const Edn& v) {
  switch (v.kind()) {
    case EdnKind::List:
    case EdnKind::Vector:
    case EdnKind::Set: {
      int deepest = 0;
      for (const Edn& x : v.items()) deepest = std::max(deepest, nesting_of(x));
      return deepest + 1;
    }
    case EdnKind::Map: {
      int deepest = 0;
      for (const auto& [k, x] : v.pairs()) deepest = std::max({deepest, nesting_of(k), nesting_of(x)});
      return deepest + 1;
    }
    case EdnKind::Tagged:
      return nesting_of(v.tagged_value()) + 1;
    default:
      return 0;
  }
}

// Never destroyed, like the other shared constants: a pull still running
// on a worker when the process exits reads a live key.
const Edn& db_id_key() {
  static const Edn& key = *new Edn(Edn::lasting_keyword(Keyword::make("db", "id")));
  return key;
}

Edn id_edn(EntityId id) {
  return Edn::long_(id > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(id));
}

// The pattern a component without a nested pattern is pulled with.
const PullPattern& whole_entity_pattern() {
  static const PullPattern& p = *[] {
    auto* all = new PullPattern();  // never destroyed, as db_id_key
    all->wildcard = all->db_id = true;
    return all;
  }();
  return p;
}

// Fills in what a spec's evaluation reads from the schema and its options.
void finish_spec(const Db& db, AttrSpec& s) {
  // Without an alias the key names an attribute of the schema (or its
  // reverse), a bounded set: kept for good, so results copy it for free.
  s.result_key = s.alias ? *s.alias : Edn::lasting_keyword(s.key);
  s.key_nesting = nesting_of(s.result_key);
  s.default_nesting = s.default_value ? nesting_of(*s.default_value) : 0;
  const Attribute* attr = db.schema().attribute(s.attribute);
  s.component = attr && attr->is_component;
  s.is_ref = attr && attr->value_type == ValueType::Ref;
  s.many = !attr || attr->cardinality == Cardinality::Many;
}

// A name starting with "_" is a reverse name, looked up without the
// underscore; it never falls back to an attribute literally so named.
QueryResult<AttrSpec> resolve_attr_name(const Db& db, const Keyword& k) {
  AttrSpec spec;
  spec.key = k;
  if (k.name.starts_with("_")) {
    Keyword forward = Keyword::make(k.ns ? std::optional<std::string_view>(*k.ns) : std::nullopt, k.name.substr(1));
    auto id = db.idents().id_of(forward);
    if (!id) return std::unexpected(QueryError::unknown_ident(std::move(forward)));
    spec.direction = PullDirection::Reverse;
    spec.attribute = *id;
    return spec;
  }
  auto id = db.idents().id_of(k);
  if (!id) return std::unexpected(QueryError::unknown_ident(k));
  spec.attribute = *id;
  return spec;
}

QueryResult<AttrSpec> parse_attr_spec(const Db& db, const Edn& spec, PullNested nested) {
  if (spec.is(EdnKind::Keyword)) {
    auto s = resolve_attr_name(db, spec.as_keyword());
    if (!s) return s;
    s->nested = std::move(nested);
    finish_spec(db, *s);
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
    // Options are matched by name alone; their namespace is not looked at.
    std::string_view name = option.is(EdnKind::Keyword) ? std::string_view(option.as_keyword().name) : "";
    if (name == "as") {
      s->alias = value;
    } else if (name == "default") {
      s->default_value = value;
    } else if (name == "limit") {
      if (value.is_nil()) {
        s->limit = PullLimit{PullLimit::Kind::All, 0};
      } else if (value.is(EdnKind::Long) && value.as_long() >= 0) {
        s->limit = PullLimit{PullLimit::Kind::AtMost, static_cast<uint64_t>(value.as_long())};
      } else {
        return std::unexpected(parse_error("bad :limit value"));
      }
    } else {
      return std::unexpected(parse_error("unknown attribute option " + option.to_string()));
    }
  }
  finish_spec(db, *s);
  return s;
}

QueryResult<PullPattern> parse_pattern(const Db& db, const Edn& pattern, int nesting) {
  if (!pattern.is_sequential()) return std::unexpected(parse_error("pull pattern must be a vector"));
  if (nesting > kMaxPatternNesting)
    return std::unexpected(
        parse_error("pull pattern nested deeper than " + std::to_string(kMaxPatternNesting) + " levels"));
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
      finish_spec(db, *s);
      p.specs.push_back(std::move(*s));
    } else if (el.is(EdnKind::Symbol) && el.text() == "*") {
      p.wildcard = true;
    } else if (el.is(EdnKind::Vector)) {
      auto s = parse_attr_spec(db, el, PullNested{});
      if (!s) return std::unexpected(s.error());
      p.specs.push_back(std::move(*s));
    } else if (el.is(EdnKind::Map)) {
      for (const auto& [key, value] : el.pairs()) {
        // The nested part is read before the key, so its errors come first.
        PullNested nested;
        if (value.is(EdnKind::Long)) {
          if (value.as_long() < 0) return std::unexpected(parse_error("bad recursion depth"));
          nested.kind = PullNested::Kind::Depth;
          nested.depth = value.as_long();
        } else if (value.is(EdnKind::Symbol) && value.text() == "...") {
          nested.kind = PullNested::Kind::Unbounded;
        } else {
          auto sub = parse_pattern(db, value, nesting + 1);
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
  for (const AttrSpec& s : p.specs)
    if (s.direction == PullDirection::Forward) p.forward_attributes.push_back(s.attribute);
  std::sort(p.forward_attributes.begin(), p.forward_attributes.end());
  p.forward_attributes.erase(std::unique(p.forward_attributes.begin(), p.forward_attributes.end()),
                             p.forward_attributes.end());
  static std::atomic<uint64_t> next_serial{1};
  p.serial = next_serial.fetch_add(1, std::memory_order_relaxed);
  if (!p.wildcard) {
    auto key_of = [&](uint32_t slot) -> const Edn& { return slot == 0 ? db_id_key() : p.specs[slot - 1].result_key; };
    p.entry_order.resize(p.specs.size() + 1);
    for (uint32_t i = 0; i < p.entry_order.size(); ++i) p.entry_order[i] = i;
    std::stable_sort(p.entry_order.begin(), p.entry_order.end(),
                     [&](uint32_t a, uint32_t b) { return Edn::cmp(key_of(a), key_of(b)) < 0; });
    p.entry_group.resize(p.entry_order.size());
    for (size_t i = 0; i < p.entry_order.size(); ++i)
      p.entry_group[i] = i > 0 && Edn::eq(key_of(p.entry_order[i - 1]), key_of(p.entry_order[i]))
                             ? p.entry_group[i - 1]
                             : static_cast<uint32_t>(i);
  }
  return p;
}

using Status = std::expected<void, QueryError>;

}  // namespace

// One pull at a time. Levels count nesting: the root map is at level 1, a
// value inside a map or vector at level L is at L + 1.
class Puller {
 public:
  // A schema that protects no attribute holds no value to open: opening
  // would give every value back as stored and never fail, so the pull
  // reads as it would without an unsealer.
  Puller(const Db& db, const Unsealer* unsealer, int max_nesting)
      : db_(db),
        unsealer_(db.schema().protects_any() ? unsealer : nullptr),
        max_nesting_(max_nesting),
        presorted_(!exec::reference_evaluation_on()) {
    kept_.reserve(64);
    entries_.reserve(16);
    slots_.reserve(16);
  }
  ~Puller() {
    // Probes not yet tallied count for later readers of these indexes.
    for (const auto& [a, reads] : attr_reads_)
      if (reads.untallied > 0) exec::probed_entity_groups(db_, a, reads.untallied, /*may_build=*/false);
    for (const auto& [a, reads] : reverse_reads_)
      if (reads.untallied > 0) exec::probed_value_groups(db_, a, reads.untallied, /*may_build=*/false);
  }
  Puller(const Puller&) = delete;
  Puller& operator=(const Puller&) = delete;

  // One pull from a fresh start; the lookups made for patterns stay.
  QueryResult<Edn> pull_root(EntityId e, const PullPattern& p) {
    produced_ = 0;
    path_.clear();
    kept_.clear();
    entries_.clear();
    slots_.clear();
    if (opened_) opened_->clear();
    path_.push_back(e);
    return pull_entity(e, p, 1);
  }

 private:
  // One kept datom of an entity being pulled. The value lives in the
  // database's index (immutable while the pull runs) or, once opened, in
  // opened_.
  struct Kept {
    uint64_t attribute;
    const Value* value;
  };

  // One entry of a map being made. The key is a spec's result key (or the
  // :db/id key), which outlives the pull: it is copied once, into the map.
  struct Entry {
    const Edn* key;
    Edn value;
  };

  // Fails when something whose deepest collection would sit at `level`
  // passes the nesting bound.
  Status fits(int level) const {
    if (level <= max_nesting_) [[likely]] return {};
    return nesting_error();
  }

  // Counts n more map entries or vector elements against the output bound.
  Status spend(uint64_t n) {
    produced_ += n;
    if (produced_ <= kMaxPullValues) [[likely]] return {};
    return size_error();
  }

  // The failures of fits and spend, kept out of line so that the checks,
  // made several times per entity, stay a compare and a branch.
  [[gnu::noinline, gnu::cold]] Status nesting_error() const {
    return std::unexpected(QueryError::unsupported("pull result would nest deeper than " +
                                                   std::to_string(max_nesting_) + " levels"));
  }
  [[gnu::noinline, gnu::cold]] static Status size_error() {
    return std::unexpected(QueryError::unsupported("pull result would hold more than " +
                                                   std::to_string(kMaxPullValues) + " values"));
  }

  QueryResult<Edn> id_map(EntityId id, int level) {
    if (auto ok = fits(level); !ok) return std::unexpected(ok.error());
    if (auto ok = spend(1); !ok) return std::unexpected(ok.error());
    Edn::MapBuilder one(1);
    one.push(db_id_key(), id_edn(id));
    return one.finish_in_order();
  }

  bool on_path(EntityId id) const { return std::find(path_.begin(), path_.end(), id) != path_.end(); }

  // Reads the datoms of e (through the unsealer, when there is one) onto
  // the end of kept_. With an unsealer every datom is read, since opening
  // any of them may fail; without one the read stops after the datoms of
  // attribute `last` (EAVT keeps an entity's attributes ascending), as
  // nothing after them is looked at.
  // A pattern with one forward attribute and nothing else to look at reads
  // just that attribute's datoms (`only`).
  Status read_entity(EntityId e, uint64_t last, std::optional<uint64_t> only = std::nullopt) {
    if (!unsealer_) {
      read_tree(e, last, only, kept_);
      return {};
    }
    std::optional<QueryError> error;
    db_.for_each_datom(IndexKind::EAVT, KeyBound::of(IndexKind::EAVT, e, only, nullptr),
                       [&](const Datom& d) -> bool {
                         auto o = unsealer_->open(db_.schema(), db_.interner(), d.a, d.v);
                         if (!o) {
                           error = QueryError::type(o.error().message());
                           return false;
                         }
                         switch (o->kind) {
                           case UnsealOutcome::Kind::Visible:
                             if (!opened_) opened_.emplace();
                             opened_->push_back(std::move(o->value));
                             kept_.push_back(Kept{d.a, &opened_->back()});
                             return true;
                           case UnsealOutcome::Kind::Hidden:
                             return true;
                           case UnsealOutcome::Kind::Unreadable:
                             error = QueryError::protected_unreadable(o->klass);
                             return false;
                         }
                         return true;
                       });
    if (error) return std::unexpected(std::move(*error));
    return {};
  }

  // The datoms of e from EAVT up to attribute `last` (of `only`, when
  // given) onto the end of `out`, as stored.
  void read_tree(EntityId e, uint64_t last, std::optional<uint64_t> only, std::vector<Kept>& out) {
    db_.for_each_datom(IndexKind::EAVT, KeyBound::of(IndexKind::EAVT, e, only, nullptr), [&](const Datom& d) {
      if (d.a > last) return false;
      out.push_back(Kept{d.a, &d.v});
      return true;
    });
  }

  // One forward attribute as the pulls of this puller read it: from its
  // entity groups once they pay for themselves, else from the tree.
  struct AttrReads {
    std::shared_ptr<const exec::EntityGroups> groups;
    uint64_t untallied = 0;  // tree probes not yet added to the indexes' tally
  };

  // The reads of p's forward attributes, parallel to p.forward_attributes.
  const std::vector<AttrReads*>& forward_reads(const PullPattern& p) {
    // Every entity pulled looks its pattern up here: the few patterns of a
    // pull are found in recent_reads_ without hashing.
    RecentReads& recent = recent_reads_[p.serial % kRecentReads];
    if (recent.serial == p.serial) return *recent.reads;
    auto [it, fresh] = forward_reads_.try_emplace(p.serial);
    recent = RecentReads{p.serial, &it->second};
    if (fresh) {
      for (uint64_t a : p.forward_attributes) {
        auto [r, added] = attr_reads_.try_emplace(a);
        // Groups built (or paid for) by earlier readers are taken at once.
        if (added) r->second.groups = exec::probed_entity_groups(db_, a, 0, /*may_build=*/true);
        it->second.push_back(&r->second);
      }
    }
    return it->second;
  }

  // The groups by value of attribute a, once they pay for themselves;
  // until then each call counts one probe of the tree.
  const exec::ValueGroups* reverse_groups(uint64_t a) {
    auto [it, fresh] = reverse_reads_.try_emplace(a);
    ReverseReads& r = it->second;
    if (fresh) r.groups = exec::probed_value_groups(db_, a, 0, /*may_build=*/true);
    if (r.groups) return r.groups.get();
    if (++r.untallied >= exec::kProbeTallyBatch) {
      r.groups = exec::probed_value_groups(db_, a, r.untallied, /*may_build=*/true);
      r.untallied = 0;
    }
    return nullptr;
  }

  void tally(uint64_t a, AttrReads& reads) {
    if (++reads.untallied < exec::kProbeTallyBatch) return;
    reads.groups = exec::probed_entity_groups(db_, a, reads.untallied, /*may_build=*/true);
    reads.untallied = 0;
  }

  // Reads the datoms of p's forward attributes of e onto the end of kept_,
  // in EAVT order, as read_entity does without an unsealer: attributes
  // with groups from them, the rest by one walk of the tree.
  void read_forward(EntityId e, const PullPattern& p) {
    const std::vector<uint64_t>& attrs = p.forward_attributes;
    const std::vector<AttrReads*>& reads = forward_reads(p);
    size_t lacking = 0;
    uint64_t first_lacking = 0, last_lacking = 0;
    for (size_t i = 0; i < attrs.size(); ++i) {
      if (reads[i]->groups) continue;
      if (lacking++ == 0) first_lacking = attrs[i];
      last_lacking = attrs[i];
    }
    auto from_groups = [&](size_t i) {
      for (const Datom& d : exec::entity_group(*reads[i]->groups, e)) kept_.push_back(Kept{d.a, &d.v});
    };
    if (lacking == 0) {
      for (size_t i = 0; i < attrs.size(); ++i) from_groups(i);
      return;
    }
    std::vector<Kept>& tree = lacking == attrs.size() ? kept_ : tree_;
    tree_.clear();
    read_tree(e, last_lacking, first_lacking == last_lacking ? std::optional<uint64_t>(first_lacking) : std::nullopt,
              tree);
    for (size_t i = 0; i < attrs.size(); ++i)
      if (!reads[i]->groups) tally(attrs[i], *reads[i]);
    if (lacking == attrs.size()) return;
    // Both: merged attribute by attribute, in ascending order.
    size_t t = 0;
    for (size_t i = 0; i < attrs.size(); ++i) {
      if (reads[i]->groups) {
        from_groups(i);
        continue;
      }
      while (t < tree_.size() && tree_[t].attribute < attrs[i]) ++t;
      while (t < tree_.size() && tree_[t].attribute == attrs[i]) kept_.push_back(tree_[t++]);
    }
  }

  QueryResult<Edn> pull_entity(EntityId e, const PullPattern& p, int level) {
    if (auto ok = fits(level); !ok) return std::unexpected(ok.error());
    // kept_, entries_ and slots_ are stacks shared by the nested pulls:
    // this entity's part of each starts at its begin and is read by index,
    // since nested pulls push more (and take it off again) meanwhile.
    const size_t begin = kept_.size();
    const size_t entries_begin = entries_.size();
    const size_t slots_begin = slots_.size();
    struct Pop {
      Puller& p;
      size_t kept, entries, slots;
      ~Pop() {
        // Only ever shrinks them: erase, unlike resize, needs no path that
        // grows the vector, and stays inline.
        p.kept_.erase(p.kept_.begin() + kept, p.kept_.end());
        p.entries_.erase(p.entries_.begin() + entries, p.entries_.end());
        p.slots_.erase(p.slots_.begin() + slots, p.slots_.end());
      }
    } pop{*this, begin, entries_begin, slots_begin};
    // The wildcard looks at every attribute, the specs at their forward
    // attributes only: a pattern without any reads no datom when nothing
    // can fail in reading.
    if (p.wildcard || unsealer_) {
      if (auto ok = read_entity(e, ~uint64_t{0}); !ok) return std::unexpected(ok.error());
    } else if (!p.forward_attributes.empty()) {
      if (presorted_) {
        read_forward(e, p);
      } else {
        // Reference evaluation reads the tree alone.
        const uint64_t first = p.forward_attributes.front(), last = p.forward_attributes.back();
        auto ok = read_entity(e, last, first == last ? std::optional<uint64_t>(first) : std::nullopt);
        if (!ok) return std::unexpected(ok.error());
      }
    }
    const size_t end = kept_.size();

    // slots_[slots_begin + slot] is the index (from entries_begin) of the
    // entry of that slot, -1 for none.
    const bool presorted = presorted_ && !p.wildcard;
    if (presorted) slots_.resize(slots_begin + p.entry_order.size(), -1);
    auto note_slot = [&](size_t slot, size_t before) {
      if (presorted && entries_.size() > before)
        slots_[slots_begin + slot] = static_cast<int32_t>(before - entries_begin);
    };
    if (p.wildcard || p.db_id) {
      if (auto ok = spend(1); !ok) return std::unexpected(ok.error());
      entries_.push_back(Entry{&db_id_key(), id_edn(e)});
      note_slot(0, entries_.size() - 1);
    }
    if (p.wildcard) {
      // EAVT order keeps each attribute's pairs together, ascending.
      for (size_t i = begin; i < end; ++i) {
        uint64_t a = kept_[i].attribute;
        if (i > begin && kept_[i - 1].attribute == a) continue;
        if (std::binary_search(p.forward_attributes.begin(), p.forward_attributes.end(), a)) continue;
        const AttrSpec* spec = wildcard_spec(a);
        if (!spec) continue;
        if (auto ok = pull_attr(e, *spec, p, begin, end, level, entries_); !ok) return std::unexpected(ok.error());
      }
    }
    for (size_t i = 0; i < p.specs.size(); ++i) {
      const size_t before = entries_.size();
      if (auto ok = pull_attr(e, p.specs[i], p, begin, end, level, entries_); !ok) return std::unexpected(ok.error());
      note_slot(i + 1, before);
    }

    const size_t count = entries_.size() - entries_begin;
    if (count == 0) return Edn();
    if (presorted) {
      // Already in key order, of each group of equal keys the entry added
      // first, as the stable sort below would leave them; built straight
      // into the map's one block.
      Edn::MapBuilder pairs(count);
      uint32_t last_group = UINT32_MAX;
      for (size_t k = 0; k < p.entry_order.size(); ++k) {
        const int32_t at = slots_[slots_begin + p.entry_order[k]];
        if (at < 0 || p.entry_group[k] == last_group) continue;
        last_group = p.entry_group[k];
        Entry& entry = entries_[entries_begin + at];
        pairs.push(*entry.key, std::move(entry.value));
      }
      return pairs.finish_in_order();
    }
    Edn::MapBuilder pairs(count);
    for (size_t i = entries_begin; i < entries_.size(); ++i)
      pairs.push(*entries_[i].key, std::move(entries_[i].value));
    // The map is sorted stably by key, so of entries with equal keys the
    // one added first comes first; only that one is kept. Equal keys are
    // rare (a repeated spec, an alias), so the map is made again only then.
    Edn result = pairs.finish();
    auto sorted = result.pairs();
    auto same_key = [](const EdnPair& a, const EdnPair& b) { return Edn::eq(a.first, b.first); };
    if (std::adjacent_find(sorted.begin(), sorted.end(), same_key) == sorted.end()) return result;
    Edn::MapBuilder unique(sorted.size());
    for (size_t i = 0; i < sorted.size(); ++i)
      if (i == 0 || !same_key(sorted[i - 1], sorted[i])) unique.push(sorted[i].first, sorted[i].second);
    return unique.finish_in_order();
  }

  // The spec the wildcard evaluates for attribute a; none when the idents
  // give the attribute no keyword.
  const AttrSpec* wildcard_spec(uint64_t a) {
    auto [it, fresh] = wildcard_specs_.try_emplace(a);
    if (fresh) {
      if (const Keyword* ident = db_.idents().keyword_ptr(a)) {
        auto spec = std::make_unique<AttrSpec>();
        spec->attribute = a;
        spec->key = *ident;
        finish_spec(db_, *spec);
        it->second = std::move(spec);
      }
    }
    return it->second.get();
  }

  Status add_entry(const Edn& key, QueryResult<Edn> value, std::vector<Entry>& entries) {
    if (!value) return std::unexpected(value.error());
    entries.push_back(Entry{&key, std::move(*value)});
    return {};
  }

  // The entry of a spec that found no value: its default, or nothing.
  Status default_entry(const AttrSpec& spec, int level, std::vector<Entry>& entries) {
    if (!spec.default_value) return {};
    if (auto ok = fits(level + std::max(spec.key_nesting, spec.default_nesting)); !ok) return ok;
    if (auto ok = spend(1); !ok) return ok;
    entries.push_back(Entry{&spec.result_key, *spec.default_value});
    return {};
  }

  // Evaluates one spec on entity e, whose pairs are kept_[begin, end), for
  // the map at `level`; adds its entry, if any, to `entries`.
  Status pull_attr(EntityId e, const AttrSpec& spec, const PullPattern& p, size_t begin, size_t end, int level,
                   std::vector<Entry>& entries) {
    const uint64_t n = spec.limit.bound();
    if (spec.direction == PullDirection::Forward) {
      auto by_attribute = [](const Kept& k, uint64_t a) { return k.attribute < a; };
      size_t lo = std::lower_bound(kept_.begin() + begin, kept_.begin() + end, spec.attribute, by_attribute) -
                  kept_.begin();
      size_t hi = lo;
      while (hi < end && kept_[hi].attribute == spec.attribute && hi - lo < n) ++hi;
      if (lo == hi) return default_entry(spec, level, entries);
      if (auto ok = fits(level + spec.key_nesting); !ok) return ok;
      if (!spec.many) {
        if (auto ok = spend(1); !ok) return ok;
        return add_entry(spec.result_key, map_value(*kept_[lo].value, spec, p, level + 1), entries);
      }
      if (auto ok = fits(level + 1); !ok) return ok;
      if (auto ok = spend(1 + (hi - lo)); !ok) return ok;
      // Built straight into the vector's one block.
      Edn::VectorBuilder items(hi - lo);
      for (size_t i = lo; i < hi; ++i) {
        auto m = map_value(*kept_[i].value, spec, p, level + 2);
        if (!m) return std::unexpected(m.error());
        items.push(std::move(*m));
      }
      entries.push_back(Entry{&spec.result_key, items.finish()});
      return {};
    }

    // Reverse: the entities whose value of the attribute is e, ascending.
    // Only as many as the limit keeps are read, but at least one, to tell
    // an empty selection from no referrer at all.
    const uint64_t wanted = spec.component ? 1 : std::max<uint64_t>(n, 1);
    std::vector<EntityId> referrers;
    Value target = Value::ref(e);
    if (const exec::ValueGroups* groups = presorted_ ? reverse_groups(spec.attribute) : nullptr) {
      for (const Datom& d : exec::value_group(*groups, target)) {
        referrers.push_back(d.e);
        if (referrers.size() >= wanted) break;
      }
    } else {
      db_.for_each_datom(IndexKind::VAET, KeyBound::of(IndexKind::VAET, std::nullopt, spec.attribute, &target),
                         [&](const Datom& d) -> bool {
                           referrers.push_back(d.e);
                           return referrers.size() < wanted;
                         });
    }
    if (referrers.empty()) return default_entry(spec, level, entries);
    // A component has one owner. With a limit of 0 no owner is taken, as a
    // single-valued forward attribute with that limit finds none.
    if (spec.component && n == 0) return default_entry(spec, level, entries);
    if (auto ok = fits(level + spec.key_nesting); !ok) return ok;
    if (spec.component) {
      if (auto ok = spend(1); !ok) return ok;
      return add_entry(spec.result_key, pull_each_step(referrers[0], spec, level + 1), entries);
    }
    const size_t count = static_cast<size_t>(std::min<uint64_t>(n, referrers.size()));
    if (auto ok = fits(level + 1); !ok) return ok;
    if (auto ok = spend(1 + count); !ok) return ok;
    Edn::VectorBuilder items(count);
    for (size_t i = 0; i < count; ++i) {
      auto m = pull_each_step(referrers[i], spec, level + 2);
      if (!m) return std::unexpected(m.error());
      items.push(std::move(*m));
    }
    entries.push_back(Entry{&spec.result_key, items.finish()});
    return {};
  }

  // One value of a forward spec, for a place at `level`.
  QueryResult<Edn> map_value(const Value& v, const AttrSpec& spec, const PullPattern& p, int level) {
    if (spec.is_ref && v.is(ValueKind::Ref)) return pull_ref(v.as_ref(), spec, p, level);
    Edn shown = value_to_edn(db_.interner(), db_.idents(), v);
    if (shown.is(EdnKind::Tagged))
      if (auto ok = fits(level - 1 + nesting_of(shown)); !ok) return std::unexpected(ok.error());
    return shown;
  }

  // One referencing entity of a reverse spec. A nested pattern pulls it
  // without testing or extending the path.
  QueryResult<Edn> pull_each_step(EntityId id, const AttrSpec& spec, int level) {
    switch (spec.nested.kind) {
      case PullNested::Kind::Pattern:
        return pull_entity(id, *spec.nested.pattern, level);
      case PullNested::Kind::None:
        return id_map(id, level);
      case PullNested::Kind::Depth:
      case PullNested::Kind::Unbounded:
        break;
    }
    return std::unexpected(parse_error("recursion is not supported on reverse refs"));
  }

  // A referenced entity of a forward spec of pattern p. An entity already
  // on the path from the root is shown as {:db/id r}, which cuts cycles.
  QueryResult<Edn> pull_ref(EntityId r, const AttrSpec& spec, const PullPattern& p, int level) {
    const PullNested& nested = spec.nested;
    switch (nested.kind) {
      case PullNested::Kind::None:
        if (!spec.component) return id_map(r, level);
        return nested_pull(r, whole_entity_pattern(), level);
      case PullNested::Kind::Pattern:
        return nested_pull(r, *nested.pattern, level);
      case PullNested::Kind::Depth:
        // A depth that ran out stops the recursion.
        if (nested.depth <= 0) return id_map(r, level);
        [[fallthrough]];
      case PullNested::Kind::Unbounded:
        if (on_path(r)) return id_map(r, level);
        return nested_pull(r, lowered(p, spec), level);
    }
    return id_map(r, level);
  }

  QueryResult<Edn> nested_pull(EntityId r, const PullPattern& pattern, int level) {
    if (on_path(r)) return id_map(r, level);
    // r leaves the path once its result is made; the result is returned
    // as made, not moved out of a local.
    struct OnPath {
      std::vector<EntityId>& path;
      ~OnPath() { path.pop_back(); }
    };
    path_.push_back(r);
    OnPath on_path{path_};
    return pull_entity(r, pattern, level);
  }

  // p with the depth of every spec of the same direction and attribute as
  // `spec` whose nested part is Depth lowered by one (Unbounded stays, and
  // a depth of 0 stays 0: it has run out and never turns unbounded).
  // Copies are made once per pull and kept, so recursion over many
  // entities does not copy the pattern at every step.
  const PullPattern& lowered(const PullPattern& p, const AttrSpec& spec) {
    auto matches = [&](const AttrSpec& s) {
      return s.direction == spec.direction && s.attribute == spec.attribute &&
             s.nested.kind == PullNested::Kind::Depth;
    };
    if (std::none_of(p.specs.begin(), p.specs.end(), matches)) return p;
    auto& slot = lowered_[{&p, spec.attribute}];
    if (!slot) {
      slot = std::make_unique<PullPattern>(p);
      for (AttrSpec& s : slot->specs)
        if (matches(s) && s.nested.depth > 0) s.nested.depth -= 1;
    }
    return *slot;
  }

  const Db& db_;
  const Unsealer* unsealer_;
  const int max_nesting_;
  // Whether maps of patterns without the wildcard are put together in the
  // pattern's precomputed key order (off for reference evaluation, which
  // sorts every map's entries).
  const bool presorted_;
  uint64_t produced_ = 0;
  std::vector<EntityId> path_;  // the entities from the root to the one being pulled
  std::vector<Kept> kept_;
  std::vector<Kept> tree_;  // read_forward's tree datoms before merging
  std::vector<Entry> entries_;  // the entries of the maps being made
  std::vector<int32_t> slots_;    // per map being made without the wildcard: entry of each slot
  // Values opened by the unsealer; a deque keeps their addresses. Made on
  // first use, since an empty deque already allocates.
  std::optional<std::deque<Value>> opened_;
  absl::flat_hash_map<uint64_t, std::unique_ptr<AttrSpec>> wildcard_specs_;
  absl::node_hash_map<uint64_t, AttrReads> attr_reads_;  // stable addresses
  // Reverse attributes read from their groups by value, as attr_reads_.
  struct ReverseReads {
    std::shared_ptr<const exec::ValueGroups> groups;
    uint64_t untallied = 0;
  };
  absl::flat_hash_map<uint64_t, ReverseReads> reverse_reads_;
  // By pattern serial; the node map keeps the vectors where recent_reads_
  // points. Serials start at 1, so an empty slot of recent_reads_ matches
  // no pattern.
  absl::node_hash_map<uint64_t, std::vector<AttrReads*>> forward_reads_;
  struct RecentReads {
    uint64_t serial = 0;
    const std::vector<AttrReads*>* reads = nullptr;
  };
  static constexpr size_t kRecentReads = 4;
  RecentReads recent_reads_[kRecentReads];
  absl::flat_hash_map<std::pair<const PullPattern*, uint64_t>, std::unique_ptr<PullPattern>> lowered_;
};

Session::Session(const Db& db, const Unsealer* unsealer, int max_nesting)
    : puller_(std::make_unique<Puller>(db, unsealer, max_nesting)) {}
Session::~Session() = default;
QueryResult<Edn> Session::pull(const PullPattern& pattern, EntityId entity) {
  return puller_->pull_root(entity, pattern);
}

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

QueryResult<Edn> pull(const Db& db, const PullPattern& pattern, EntityId entity, const Unsealer* unsealer,
                      int max_nesting) {
  Puller puller(db, unsealer, max_nesting);
  return puller.pull_root(entity, pattern);
}

}  // namespace velmor::pull
