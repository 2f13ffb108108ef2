#include "db/db.h"

#include "core/edn_convert.h"

namespace velmor {
namespace {

const Keyword& tx_instant_ident() {
  static const Keyword* k = new Keyword(Keyword::make("db", "txInstant"));
  return *k;
}

// Whether `d` asserts or retracts the instant of transaction entity `tx`.
bool is_tx_instant_of(const Datom& d, EntityId tx) {
  return d.a == kTxInstantAttr && d.e == tx && d.v.is(ValueKind::Instant);
}

}  // namespace

DbView DbView::effective(uint64_t basis_t) const {
  if (kind == DbViewKind::AsOf && t >= basis_t) return current();
  if (kind == DbViewKind::Since && t == 0) return current();
  return *this;
}

void TxInstants::record(uint64_t t, int64_t instant) {
  by_t.set(t, instant);
  const uint64_t* known = by_instant.find(instant);
  if (known == nullptr || *known < t) by_instant.set(instant, t);
}

uint64_t TxInstants::t_at_or_before(int64_t instant) const {
  auto it = by_instant.lower_bound(instant);
  return it == by_instant.end() ? 0 : it.value();
}

Db::Db()
    : schema_(std::make_shared<const Schema>()),
      idents_(std::make_shared<const Idents>()),
      interner_(std::make_shared<const KeywordInterner>()) {
  fresh_cells();
}

Db Db::empty() { return Db(); }

Db Db::new_(Schema schema) {
  schema.add_builtins();
  Db db;
  db.schema_ = std::make_shared<const Schema>(std::move(schema));
  return db;
}

Db Db::from_snapshot(uint64_t basis_t, Schema schema, Idents idents, KeywordInterner interner,
                     std::vector<Datom> datoms) {
  schema.add_builtins();
  idents.insert(tx_instant_ident(), kTxInstantAttr);
  Db db;
  db.basis_t_ = basis_t;
  db.schema_ = std::make_shared<const Schema>(std::move(schema));
  db.idents_ = std::make_shared<const Idents>(std::move(idents));
  db.interner_ = std::make_shared<const KeywordInterner>(std::move(interner));
  db.complete_history_ = false;
  for (Datom& d : datoms) {
    // Only a transaction entity's own assertion of its instant counts.
    if (d.added && is_tx_instant_of(d, d.tx) && entity_partition(d.tx) == 1) {
      db.instants_.record(tx_number(d.tx), d.v.as_long());
    }
    db.recorded_.append(std::move(d));
  }
  return db;
}

Db Db::with_idents(Db db, Idents idents, KeywordInterner interner) {
  Schema schema = *db.schema_;
  schema.add_builtins();
  db.schema_ = std::make_shared<const Schema>(std::move(schema));
  idents.insert(tx_instant_ident(), kTxInstantAttr);
  db.idents_ = std::make_shared<const Idents>(std::move(idents));
  db.interner_ = std::make_shared<const KeywordInterner>(std::move(interner));
  return db;
}

void Db::fresh_cells() {
  indexes_ = std::make_shared<IndexCell>();
  stats_ = std::make_shared<StatsCell>();
}

Db Db::apply_tx(uint64_t t, int64_t instant, std::span<const Datom> datoms) const& {
  return apply_tx_to(*this, t, instant, datoms);
}

Db Db::apply_tx(uint64_t t, int64_t instant, std::span<const Datom> datoms) && {
  return apply_tx_to(std::move(*this), t, instant, datoms);
}

Db Db::apply_tx_to(Db base, uint64_t t, int64_t instant, std::span<const Datom> datoms) {
  const EntityId tx = tx_entity(t);
  // The report's own instant wins unless it retracts it again.
  bool has_candidate = false;
  int64_t candidate = 0;
  for (const Datom& d : datoms) {
    if (!is_tx_instant_of(d, tx)) continue;
    if (d.added) {
      has_candidate = true;
      candidate = d.v.as_long();
    } else if (has_candidate && candidate == d.v.as_long()) {
      has_candidate = false;
    }
  }
  const Datom stamp{tx, kTxInstantAttr, Value::instant(instant), tx, true};
  Db next = apply_datoms_with(std::move(base), t, datoms, has_candidate ? nullptr : &stamp);
  next.instants_.record(t, has_candidate ? candidate : instant);
  return next;
}

Db Db::apply_datoms(uint64_t t, std::span<const Datom> datoms) const& {
  return apply_datoms_with(*this, t, datoms, nullptr);
}

Db Db::apply_datoms(uint64_t t, std::span<const Datom> datoms) && {
  return apply_datoms_with(std::move(*this), t, datoms, nullptr);
}

Db Db::apply_datoms_with(Db base, uint64_t t, std::span<const Datom> datoms, const Datom* extra) {
  Db next(std::move(base));
  std::shared_ptr<IndexCell> old_cell = std::move(next.indexes_);
  next.basis_t_ = t;
  for (const Datom& d : datoms) next.recorded_.append(d);
  if (extra != nullptr) next.recorded_.append(*extra);
  next.fresh_cells();

  // Only a Current value's indexes hold exactly the facts of its log; the
  // indexes of any other view would need the log replayed under that view,
  // so its successor builds them lazily instead.
  if (next.view_.kind != DbViewKind::Current || !old_cell) return next;
  const Indexes* old = old_cell->get_if_built();
  if (old == nullptr) return next;
  // A cell no other value holds is taken over: its maps are edited in place
  // and copy only nodes still shared with other versions. Otherwise the
  // copy shares every node, and the updates copy each touched node once
  // (later updates find it unshared and edit it in place).
  Indexes ix = old_cell.use_count() == 1 ? std::move(*old_cell->take_if_built()) : *old;
  old_cell.reset();
  const Schema& schema = *next.schema_;
  ix.apply_datoms(datoms, schema);
  if (extra != nullptr) ix.apply_datoms(std::span<const Datom>(extra, 1), schema);
  next.indexes_ = std::make_shared<IndexCell>(std::move(ix));
  return next;
}

Db Db::with_view(DbViewKind kind, uint64_t t) const {
  const bool timed = kind == DbViewKind::AsOf || kind == DbViewKind::Since;
  const DbView requested{kind, timed ? t : 0};
  if (kind == view_.kind && (kind == DbViewKind::History || (timed && t == view_.t))) return *this;
  Db next(*this);
  next.view_ = requested;
  // Values whose effective views agree hold the same facts and may read one
  // cell; the cell is built by that effective view whichever value asks.
  if (view_.effective(basis_t_) != requested.effective(basis_t_)) next.fresh_cells();
  return next;
}

const Indexes& Db::indexes() const {
  return indexes_->get([this] { return Indexes::materialize(*this); });
}

IndexScan Db::scan_index(IndexKind kind, std::string_view prefix) const {
  const Indexes& ix = indexes();
  return ix.scan(kind, KeyBound::from_bytes(kind, ix.layout, prefix));
}

IndexScan Db::scan(IndexKind kind, KeyBound bound) const { return indexes().scan(kind, std::move(bound)); }

std::vector<Value> Db::attribute_values(EntityId e, EntityId a) const {
  std::vector<Value> out;
  out.reserve(4);
  for_each_datom(IndexKind::EAVT, KeyBound::of(IndexKind::EAVT, e, a, nullptr),
                 [&](const Datom& d) { out.push_back(d.v); });
  return out;
}

std::optional<EntityId> Db::entity_by_unique(EntityId a, const Value& v) const {
  std::optional<EntityId> found;
  if (schema_->is_avet(a)) {
    for_each_datom(IndexKind::AVET, KeyBound::of(IndexKind::AVET, std::nullopt, a, &v), [&](const Datom& d) {
      found = d.e;
      return false;
    });
    return found;
  }
  // Without AVET entries the attribute's datoms are compared one by one.
  for_each_datom(IndexKind::AEVT, KeyBound::of(IndexKind::AEVT, std::nullopt, a, nullptr), [&](const Datom& d) {
    if (!(d.v == v)) return true;
    found = d.e;
    return false;
  });
  return found;
}

const PlannerStats& Db::planner_stats() const {
  return stats_->get([this] { return PlannerStats::compute(*this); });
}

StatsCounts Db::stats_counts() const {
  const PlannerStats& s = planner_stats();
  return StatsCounts{s.total_datoms, s.entity_count, s.per_attr.size()};
}

std::optional<Value> value_from_edn(const Db& db, const Edn& edn) { return value_from_edn(&db.interner(), edn); }

Edn value_to_edn(const Db& db, const Value& value) { return value_to_edn(db.interner(), db.idents(), value); }

}  // namespace velmor
