// Test fixtures for the query engine: small databases written as EDN text
// and a runner that renders a query's result (or error) as text, so cases
// can be tables of strings.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/edn_convert.h"
#include "db/db.h"
#include "db/protect.h"
#include "query/parse.h"
#include "query/query.h"
#include "tests/support/edn_reader.h"

namespace velmor::querytest {

using testing::edn;

// Builds a database from an EDN schema map, attribute keyword to
// {:type :string, :many true, :index true, :unique :identity,
// :component true}, and datoms [e :attr value] asserted in transaction 1.
// Attribute ids are 100, 101, ... in the schema map's order. Ref values are
// written as numbers, keyword values as keywords.
class DbBuilder {
 public:
  explicit DbBuilder(std::string_view schema_text) {
    Edn s = edn(schema_text);
    uint64_t next = 100;
    for (const auto& [k, spec] : s.pairs()) {
      Attribute a;
      a.id = next++;
      auto get = [&](const char* name) { return spec.get(Edn::keyword(std::nullopt, name)); };
      a.value_type = static_cast<ValueType>(value_type_from_name(get("type")->as_keyword().name));
      if (const Edn* m = get("many"); m && m->as_bool()) a.cardinality = Cardinality::Many;
      if (const Edn* i = get("index"); i && i->as_bool()) a.indexed = true;
      if (const Edn* c = get("component"); c && c->as_bool()) a.is_component = true;
      if (const Edn* u = get("unique"))
        a.unique = u->as_keyword().name == "identity" ? Unique::Identity : Unique::Value;
      schema.attrs[a.id] = a;
      idents.insert(k.as_keyword(), a.id);
    }
  }

  uint64_t attr(std::string_view name) const { return *idents.id_of(Keyword::parse(name)); }

  // The value of attribute `attr_name` written as EDN.
  Value value(std::string_view attr_name, const Edn& v) {
    const Attribute& a = *schema.attribute(attr(attr_name));
    if (a.value_type == ValueType::Ref && v.is(EdnKind::Long)) return Value::ref(static_cast<EntityId>(v.as_long()));
    if (a.value_type == ValueType::Keyword && v.is(EdnKind::Keyword)) return Value::keyword(interner.insert(v.as_keyword()));
    auto converted = value_from_edn(&interner, v);
    if (!converted) throw std::invalid_argument("bad datom value " + v.to_string());
    return exec_coerce(a, std::move(*converted));
  }

  DbBuilder& add(std::string_view datoms_text) {
    Edn all = edn(datoms_text);
    for (const Edn& d : all.items()) {
      auto it = d.items();
      std::string name = it[1].as_keyword().display().substr(1);
      datoms.push_back(Datom{static_cast<EntityId>(it[0].as_long()), attr(name), value(name, it[2]), tx_entity(1), true});
    }
    return *this;
  }
  DbBuilder& add(Datom d) {
    datoms.push_back(std::move(d));
    return *this;
  }

  Db build() const {
    Db db = Db::with_idents(Db::new_(schema), idents, interner);
    return db.apply_tx(1, 0, datoms);
  }

  Schema schema;
  Idents idents;
  KeywordInterner interner;
  std::vector<Datom> datoms;

 private:
  static Value exec_coerce(const Attribute& a, Value v) {
    if (v.is(ValueKind::Long) && a.value_type == ValueType::Instant) return Value::instant(v.as_long());
    if (v.is(ValueKind::Long) && a.value_type == ValueType::Double) return Value::double_(static_cast<double>(v.as_long()));
    return v;
  }
};

struct RunResult {
  std::string text;  // the result as EDN text, or "error: " and the message
  uint64_t steps = 0;
  bool ok = false;
};

// Runs `query` (EDN text); every database :in entry receives `db`, every
// other entry the next element of `args` (an EDN vector).
inline RunResult run(const Db& db, std::string_view query, std::string_view args = "[]",
                     QueryOptions options = {}) {
  auto parsed = parse::parse_query(edn(query));
  if (!parsed) return {"error: " + parsed.error().message(), 0, false};
  Edn a = edn(args);
  std::vector<QueryInput> inputs;
  size_t next = 0;
  for (const InBinding& b : parsed->inputs) {
    if (b.kind == InBinding::Kind::Db) {
      inputs.push_back(QueryInput::db(db));
    } else if (next < a.items().size()) {
      inputs.push_back(QueryInput::edn(a.items()[next++]));
    }
  }
  auto out = run_query(*parsed, inputs, options);
  if (!out) return {"error: " + out.error().message(), 0, false};
  return {out->value.to_string(), out->steps, true};
}

inline QueryOptions with_fuel(uint64_t fuel) {
  QueryOptions o;
  o.fuel = fuel;
  return o;
}

}  // namespace velmor::querytest
