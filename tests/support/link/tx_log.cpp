/*
 * Turns transaction forms given as EDN into datoms, applies them to an in-memory database value
 * and logs each commit. Attribute definitions, read from EDN or taken from the demo schema, go
 * into create, which numbers them and builds the first database value. After that transact reads
 * all forms into a flat list of ops, resolves tempids, emits datoms and only at the end replaces
 * the database and extends the log, so a refused transaction changes neither basis nor log.
 * Interner, keyword list and database must stay in step throughout, because snapshot_spec hands
 * out the list together with the logged datoms.
 */
#include "tests/support/link/tx_log.h"

#include <chrono>
#include <set>
#include <utility>
#include <variant>

#include "db/tx_form.h"

namespace velmor::testing::link {

namespace {

// Both parts must match; a keyword without a namespace never does, so :add is not taken for
// :db/add.
bool is_keyword(const Edn& x, std::string_view ns, std::string_view name) {
  if (!x.is(EdnKind::Keyword)) return false;
  const Keyword& k = x.as_keyword();
  return k.ns && *k.ns == ns && k.name == name;
}

std::string printed(const Edn& x) { return x.to_string(); }

// Stands in as the clock when the options bring none.
int64_t system_clock_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// An entity position or a Ref value before tempids are resolved.
using EntityRef = std::variant<EntityId, std::string>;

// One change of one value. A map form with :person/tags [:a :b] becomes two of these, so the later
// passes handle vectors and maps alike.
struct Op {
  bool add = true;
  EntityRef e;
  EntityId a = 0;
  // A value, a tempid standing for a Ref value, or nothing (retract all).
  std::optional<std::variant<Value, std::string>> v;
};

}  // namespace

// Reads the definitions strictly: an unknown key, or a known key with a value of the wrong kind,
// refuses the whole list instead of being skipped. The keys of a map may come in any order, so the
// check for the two required ones waits until all have been read.
std::expected<std::vector<AttributeDef>, std::string> attribute_defs_from_edn(const Edn& defs) {
  if (!defs.is_sequential()) return std::unexpected("attribute definitions must be a vector of maps");
  std::vector<AttributeDef> out;
  for (const Edn& m : defs.items()) {
    if (!m.is(EdnKind::Map)) return std::unexpected("attribute definition is not a map: " + printed(m));
    AttributeDef def;
    bool has_ident = false, has_type = false;
    for (const auto& [k, v] : m.pairs()) {
      auto bad = [&] { return std::unexpected("bad attribute definition entry " + printed(k) + " " + printed(v)); };
      if (is_keyword(k, "db", "ident") && v.is(EdnKind::Keyword)) {
        const Keyword& kw = v.as_keyword();
        // Stored without the colon, so :a/b becomes "a/b", the form in which the demo schema is
        // written too.
        def.ident = kw.ns ? *kw.ns + "/" + kw.name : kw.name;
        has_ident = true;
      } else if (is_keyword(k, "db", "valueType") && v.is(EdnKind::Keyword)) {
        // Only the name part counts: :db.type/long is looked up as "long". A name that gives no
        // valid code is refused before the cast to the enum.
        uint8_t code = value_type_from_name(v.as_keyword().name);
        if (!value_type_valid(code)) return bad();
        def.type = static_cast<ValueType>(code);
        has_type = true;
      } else if (is_keyword(k, "db", "cardinality") && v.is(EdnKind::Keyword)) {
        if (v.as_keyword().name == "one") {
          def.cardinality = Cardinality::One;
        } else if (v.as_keyword().name == "many") {
          def.cardinality = Cardinality::Many;
        } else {
          return bad();
        }
      } else if (is_keyword(k, "db", "unique") && v.is(EdnKind::Keyword)) {
        if (v.as_keyword().name == "identity") {
          def.unique = Unique::Identity;
        } else if (v.as_keyword().name == "value") {
          def.unique = Unique::Value;
        } else {
          return bad();
        }
      } else if (is_keyword(k, "db", "index") && v.is(EdnKind::Bool)) {
        def.indexed = v.as_bool();
      } else if (is_keyword(k, "db", "isComponent") && v.is(EdnKind::Bool)) {
        def.is_component = v.as_bool();
      } else if (is_keyword(k, "db", "noHistory") && v.is(EdnKind::Bool)) {
        def.no_history = v.as_bool();
      } else if (is_keyword(k, "db", "id") && v.is(EdnKind::Long) && v.as_long() > 0) {
        // An explicit id must be positive. Definitions without one are numbered later by create.
        def.id = static_cast<EntityId>(v.as_long());
      } else {
        return bad();
      }
    }
    if (!has_ident || !has_type) return std::unexpected("attribute definition needs :db/ident and :db/valueType");
    out.push_back(std::move(def));
  }
  return out;
}

// None of these carries an id, so their order decides the ids that create hands out. A new
// attribute belongs at the end, or those after it shift and tests that name ids such as 102 break.
std::vector<AttributeDef> demo_schema() {
  auto attr = [](const char* ident, ValueType type) {
    AttributeDef d;
    d.ident = ident;
    d.type = type;
    return d;
  };
  std::vector<AttributeDef> s;
  s.push_back(attr("person/name", ValueType::Str));
  s.back().unique = Unique::Identity;
  s.push_back(attr("person/email", ValueType::Str));
  // Unlike the identity on the name, this uniqueness only forbids duplicates: adding a taken email
  // is a conflict and does not resolve a tempid to its holder.
  s.back().unique = Unique::Value;
  s.push_back(attr("person/age", ValueType::Long));
  s.back().indexed = true;
  s.push_back(attr("person/friend", ValueType::Ref));
  s.back().cardinality = Cardinality::Many;
  s.push_back(attr("person/tags", ValueType::Keyword));
  s.back().cardinality = Cardinality::Many;
  s.push_back(attr("person/born", ValueType::Instant));
  s.push_back(attr("person/score", ValueType::Double));
  s.push_back(attr("person/id", ValueType::Uuid));
  s.push_back(attr("person/photo", ValueType::Bytes));
  s.push_back(attr("person/active", ValueType::Bool));
  return s;
}

// Works through the definitions in order and refuses an id or an ident that is already in use. On
// success the schema exists twice: as the database's own, and as a list in definition order for
// snapshots.
std::expected<TxLog, std::string> TxLog::create(std::vector<AttributeDef> attrs, TxLogOptions options) {
  TxLog log;
  log.options_ = std::move(options);
  if (!log.options_.clock) log.options_.clock = system_clock_ms;
  Schema schema;
  std::set<EntityId> used;
  EntityId next_id = kFirstAttributeId;
  for (const AttributeDef& def : attrs) {
    // A given id is used as it is; otherwise the next free number is taken. Starting from 100,
    // definitions with no id, id 101 and no id get 100, 101 and 102. Given ids are not looked up
    // ahead, so one that equals a number already handed out is refused.
    EntityId id = def.id.value_or(next_id);
    while (!def.id && used.contains(id)) id = ++next_id;
    if (id == kTxInstantAttr || !used.insert(id).second) {
      return std::unexpected("attribute id " + std::to_string(id) + " is taken");
    }
    // Only automatic numbering moves the counter; a given id of 5000 does not make later ones
    // start at 5001.
    if (!def.id) next_id = id + 1;
    Keyword ident = Keyword::parse(def.ident);
    if (log.idents_.id_of(ident)) return std::unexpected("attribute :" + def.ident + " is defined twice");
    Attribute a{id, def.type, def.cardinality, def.unique, def.is_component, def.indexed, def.no_history};
    schema.attrs[id] = a;
    log.schema_spec_.attrs.push_back(a);
    log.schema_spec_.idents.emplace_back(ident, id);
    log.idents_.insert(ident, id);
  }
  // The database needs the names as well as the schema, because forms refer to attributes by
  // keyword.
  log.db_ = Db::with_idents(Db::new_(std::move(schema)), log.idents_, log.interner_);
  return log;
}

// Commits one transaction or returns the reason for refusing it. Ops are emitted in the order of
// the forms, and each sees the effect of those before it.
std::expected<CommittedTx, std::string> TxLog::transact(const Edn& tx_data) {
  // Marks where the new keywords of this call begin; ids from here up to next() are the ones still
  // to be added to the list.
  const uint64_t before_next = interner_.next();
  // Keywords met while converting values stay interned even when the
  // transaction fails; the database value learns them either way, so the
  // published keyword list and the database never disagree.
  struct SyncKeywords {
    TxLog& log;
    uint64_t before;
    // Runs at every return, the early refusals included, and appends the keywords interned since
    // the mark. When there are none it leaves the database value alone.
    ~SyncKeywords() {
      if (log.interner_.next() == before) return;
      for (uint64_t id = before; id < log.interner_.next(); ++id) log.keywords_.push_back(*log.interner_.resolve(id));
      log.db_ = Db::with_idents(log.db_, log.idents_, log.interner_);
    }
  } sync{*this, before_next};

  if (!tx_data.is_sequential()) return std::unexpected("transaction data must be a vector of forms");
  const Idents& idents = db_.idents();
  // The number and the entity of the transaction are fixed before the forms are read, so that a
  // form can refer to the transaction itself.
  const uint64_t t = db_.basis_t() + 1;
  const EntityId tx = tx_entity(t);

  // Reads an entity position. A string is a tempid and stays open until all forms are read;
  // anything else must resolve now. Lookup refs are searched in the database as it was before this
  // transaction, so they cannot find an entity that the same transaction creates.
  auto entity_ref = [&](const Edn& x) -> std::expected<EntityRef, std::string> {
    if (x.is(EdnKind::Str)) return EntityRef(std::string(x.text()));
    auto pos = tx_form::resolve_entity(db_, x);
    if (!pos) return std::unexpected(pos.error().message());
    if (auto* r = std::get_if<tx_form::Resolved>(&*pos)) return EntityRef(r->id);
    if (auto* tid = std::get_if<tx_form::Tempid>(&*pos)) return EntityRef(tid->text);
    const auto& lookup = std::get<tx_form::LookupRef>(*pos);
    auto found = db_.entity_by_unique(lookup.attribute, lookup.value);
    if (!found) return std::unexpected("lookup ref " + printed(x) + " did not resolve");
    return EntityRef(*found);
  };
  // Converts a value to the type of its attribute. For a Ref a string is again a tempid, returned
  // as text for a later pass, so "bob" is a name under :person/name but a reference under
  // :person/friend.
  auto value_of = [&](EntityId a, const Edn& x) -> std::expected<std::variant<Value, std::string>, std::string> {
    const Attribute* attr = db_.schema().attribute(a);
    if (!attr) return std::unexpected("unknown attribute " + std::to_string(a));
    if (attr->value_type == ValueType::Ref) {
      if (x.is(EdnKind::Str)) return std::string(x.text());
      if (is_keyword(x, "db", "current-tx")) return std::string(tx_form::kCurrentTxTempid);
    }
    auto v = tx_form::value_for_attribute(db_, interner_, a, x);
    if (!v) return std::unexpected(v.error().message());
    // Checks the converted value once more against the schema, so no datom gets a value of another
    // type than its attribute.
    if (v->type() != attr->value_type) {
      return std::unexpected("value " + printed(x) + " does not fit attribute " + std::to_string(a) + " of type " +
                             std::string(value_type_name(attr->value_type)));
    }
    return *v;
  };

  // Read the forms.
  std::vector<Op> ops;
  std::set<std::string> internal_tempids;
  size_t map_count = 0;
  for (const Edn& form : tx_data.items()) {
    if (form.is(EdnKind::Vector)) {
      auto items = form.items();
      bool add = !items.empty() && is_keyword(items[0], "db", "add");
      bool retract = !items.empty() && is_keyword(items[0], "db", "retract");
      // The op is checked before the number of items. A :db/cas form is therefore reported as an
      // unknown op, and a :db/add without a value as a bad form.
      if (!add && !retract) return std::unexpected("unknown transaction op in " + printed(form));
      // Three items are allowed for a retraction alone, where the missing value means all current
      // values.
      if (items.size() != 4 && !(retract && items.size() == 3)) {
        return std::unexpected("bad transaction form: " + printed(form));
      }
      Op op;
      op.add = add;
      auto e = entity_ref(items[1]);
      if (!e) return std::unexpected(e.error());
      op.e = *e;
      auto a = tx_form::resolve_attribute(idents, items[2]);
      if (!a) return std::unexpected(a.error().message());
      op.a = *a;
      if (items.size() == 4) {
        auto v = value_of(op.a, items[3]);
        if (!v) return std::unexpected(v.error());
        op.v = *v;
      }
      ops.push_back(std::move(op));
    } else if (form.is(EdnKind::Map)) {
      // A map without :db/id still needs one name that its ops share. The control character in
      // front keeps it apart from ordinary tempids, and the counter keeps two such maps from
      // merging into one entity.
      EntityRef e = std::string("\x01map-") + std::to_string(map_count++);
      if (const Edn* id = form.get(Edn::keyword("db", "id"))) {
        auto r = entity_ref(*id);
        if (!r) return std::unexpected(r.error());
        e = *r;
      } else {
        // Remembered so that the made-up name is left out of the tempids reported to the caller.
        internal_tempids.insert(std::get<std::string>(e));
      }
      for (const auto& [k, v] : form.pairs()) {
        if (is_keyword(k, "db", "id")) continue;
        auto a = tx_form::resolve_attribute(idents, k);
        if (!a) return std::unexpected(a.error().message());
        const Attribute* attr = db_.schema().attribute(*a);
        if (!attr) return std::unexpected("unknown attribute " + printed(k));
        std::vector<Edn> values;
        // Under cardinality many, a vector or set stands for several values and gives one op each;
        // an empty one gives none. In all other cases the value is passed on whole.
        if (attr->cardinality == Cardinality::Many && (v.is_sequential() || v.is(EdnKind::Set))) {
          values.assign(v.items().begin(), v.items().end());
        } else {
          values.push_back(v);
        }
        for (const Edn& x : values) {
          auto val = value_of(*a, x);
          if (!val) return std::unexpected(val.error());
          ops.push_back(Op{true, e, *a, *val});
        }
      }
    } else {
      return std::unexpected("bad transaction form: " + printed(form));
    }
  }

  // Resolve tempids: upserts through unique-identity values first.
  std::map<std::string, EntityId> tempids;
  // This pass has to see all ops before any new id is drawn. If "x" first gets an email and only a
  // later form names it "Ann", the email must still go to the existing Ann.
  for (const Op& op : ops) {
    const std::string* tid = std::get_if<std::string>(&op.e);
    // Only an addition of a plain value to a tempid can identify an entity; retractions, known
    // entities and values that are tempids themselves are passed over.
    if (!op.add || !tid || !op.v || !std::holds_alternative<Value>(*op.v)) continue;
    const Attribute* attr = db_.schema().attribute(op.a);
    if (!attr || attr->unique != Unique::Identity) continue;
    if (auto found = db_.entity_by_unique(op.a, std::get<Value>(*op.v))) {
      auto [it, fresh] = tempids.emplace(*tid, *found);
      // Two unique values may point the same tempid at the same entity, but not at different ones.
      if (!fresh && it->second != *found) return std::unexpected("tempid \"" + *tid + "\" upserts to two entities");
    }
  }
  // Gives a tempid its entity, drawing a new id at first use and returning the same one from then
  // on. The number is not given back if a later op is refused, so ids can have gaps.
  auto resolve = [&](const std::string& tid) {
    if (tid == tx_form::kCurrentTxTempid) return tempids.emplace(tid, tx).first->second;
    auto it = tempids.find(tid);
    if (it != tempids.end()) return it->second;
    // The partition goes into the high bits and the counter into the low ones: the first entity is
    // the user partition with number 1.
    EntityId id = (kUserPartition << kPartitionShift) | next_entity_++;
    tempids.emplace(tid, id);
    return id;
  };

  // Emit datoms against the current values, as changed by this transaction.
  std::map<std::pair<EntityId, EntityId>, std::vector<Value>> current;
  // Loads the values of an entity and attribute from the database at first use and keeps them in
  // current, where later ops see the changes. References into a std::map survive insertions, so
  // one taken here stays valid when another pair is loaded.
  auto values_of = [&](EntityId e, EntityId a) -> std::vector<Value>& {
    auto key = std::make_pair(e, a);
    auto it = current.find(key);
    if (it == current.end()) it = current.emplace(key, db_.attribute_values(e, a)).first;
    return it->second;
  };
  auto holds = [](const std::vector<Value>& vals, const Value& v) {
    for (const Value& x : vals) {
      if (x == v) return true;
    }
    return false;
  };
  std::vector<Datom> datoms;
  std::optional<int64_t> given_instant;
  for (const Op& op : ops) {
    EntityId e = std::holds_alternative<EntityId>(op.e) ? std::get<EntityId>(op.e) : resolve(std::get<std::string>(op.e));
    const Attribute* attr = db_.schema().attribute(op.a);
    std::vector<Value>& vals = values_of(e, op.a);
    std::optional<Value> v;
    if (op.v) {
      v = std::holds_alternative<Value>(*op.v) ? std::get<Value>(*op.v)
                                                : Value::ref(resolve(std::get<std::string>(*op.v)));
    }
    if (op.add) {
      // Taken before the check for a value already held, so that an instant set through
      // :db/current-tx replaces the clock.
      if (op.a == kTxInstantAttr && e == tx) given_instant = v->as_long();
      // Adding what is already there leaves no trace in the log.
      if (holds(vals, *v)) continue;
      if (attr && attr->unique) {
        // The database knows only the state before this transaction, so its answer is checked
        // against current. A value its holder gave up in an earlier op is free: retracting ann@x
        // from Ann and then adding it to "x" works, the other order is a conflict.
        if (auto holder = db_.entity_by_unique(op.a, *v); holder && *holder != e && holds(values_of(*holder, op.a), *v)) {
          return std::unexpected("unique conflict: " + printed(value_to_edn(db_, *v)) + " of attribute " +
                                 std::to_string(op.a) + " is held by entity " + std::to_string(*holder));
        }
        // Catches values that another entity received earlier in this same transaction, which the
        // database cannot find yet.
        for (const auto& [key, held] : current) {
          if (key.second == op.a && key.first != e && holds(held, *v)) {
            return std::unexpected("unique conflict within the transaction on attribute " + std::to_string(op.a));
          }
        }
      }
      if (attr && attr->cardinality == Cardinality::One) {
        // The old value goes out before the new one comes in: changing ann@x to new@x gives a
        // retraction followed by an addition. For an attribute with no value yet the loop does
        // nothing.
        for (const Value& old : vals) datoms.push_back(Datom{e, op.a, old, tx, false});
        vals.clear();
      }
      datoms.push_back(Datom{e, op.a, *v, tx, true});
      vals.push_back(*v);
    } else if (v) {
      // Retracting a value that is not held is no error and gives no datom.
      if (!holds(vals, *v)) continue;
      datoms.push_back(Datom{e, op.a, *v, tx, false});
      std::erase(vals, *v);
    } else {
      for (const Value& old : vals) datoms.push_back(Datom{e, op.a, old, tx, false});
      vals.clear();
    }
  }

  // Instants grow even when the clock does not: with a clock stuck at 1000 the second commit gets
  // 1001. An instant given in the forms is taken as it stands.
  int64_t instant = given_instant.value_or(std::max(options_.clock(), last_instant_ + 1));
  // A given instant already has its datom from the ops, so a second one would contradict it.
  if (!given_instant) datoms.insert(datoms.begin(), Datom{tx, kTxInstantAttr, Value::instant(instant), tx, true});
  // A given instant that lies in the past does not pull the mark back, so the next generated one
  // still comes after all earlier commits.
  last_instant_ = std::max(last_instant_, instant);

  CommittedTx c;
  // Must be read before apply_tx replaces the database below.
  c.basis_before = db_.basis_t();
  c.t = t;
  c.tx_instant = instant;
  for (auto& [tid, id] : tempids) {
    if (!internal_tempids.contains(tid)) c.tempids.emplace(tid, id);
  }
  // Sync keyword ids first: the datoms may hold keywords new to the database.
  if (interner_.next() != before_next) {
    for (uint64_t id = before_next; id < interner_.next(); ++id) keywords_.push_back(*interner_.resolve(id));
    db_ = Db::with_idents(db_, idents_, interner_);
    // Moves the mark forward, or the guard would append the same keywords a second time on return
    // and shift the ids of all that follow.
    sync.before = interner_.next();
  }
  c.datoms_wire = encode_datoms(datoms, &interner_);
  db_ = db_.apply_tx(t, instant, datoms);
  // The datoms can be moved only now, since the encoding and apply_tx both read them.
  c.datoms = std::move(datoms);
  log_.push_back(c);
  return c;
}

// Strings together the datoms of all commits in order, retractions and instants included, so the
// snapshot carries the whole history and not just the current values.
SnapshotSpec TxLog::snapshot_spec(std::string database) const {
  SnapshotSpec s;
  s.database = std::move(database);
  s.basis_t = db_.basis_t();
  s.schema = schema_spec_;
  s.keywords = keywords_;
  for (const CommittedTx& c : log_) s.datoms.insert(s.datoms.end(), c.datoms.begin(), c.datoms.end());
  return s;
}

}  // namespace velmor::testing::link
