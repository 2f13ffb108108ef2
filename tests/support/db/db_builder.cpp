/*
 * Builds a small Db from EDN text. The constructor fills schema and idents from the attribute map,
 * add() turns each [e :attr value] vector into a Datom typed by its attribute, and build() applies
 * the collected datoms as one transaction. The attributes must therefore be declared before datoms
 * can name them, and keyword values get their ids from the same interner that build() hands to the
 * Db.
 */
#include "tests/support/db/db_builder.h"

#include <stdexcept>
#include <string>

#include "core/edn_convert.h"
#include "tests/support/core/edn_reader.h"

namespace velmor::testing {
namespace {

// A long written for an instant or double attribute becomes that type.
Value coerce_long(const Attribute& a, Value v) {
  if (v.is(ValueKind::Long) && a.value_type == ValueType::Instant) return Value::instant(v.as_long());
  if (v.is(ValueKind::Long) && a.value_type == ValueType::Double) return Value::double_(static_cast<double>(v.as_long()));
  return v;
}

}  // namespace

DbBuilder::DbBuilder(std::string_view schema_text) {
  Edn s = edn(schema_text);
  uint64_t next = 100;
  for (const auto& [k, spec] : s.pairs()) {
    Attribute a;
    auto get = [&](const char* name) { return spec.get(Edn::keyword(std::nullopt, name)); };
    const Edn* id = get("id");
    // An explicit :id does not advance next, so three attributes of which only the second has :id
    // 7 get 100, 7 and 101.
    a.id = id ? static_cast<uint64_t>(id->as_long()) : next++;
    const Edn* type = get("type");
    if (!type) throw std::invalid_argument("attribute without :type " + k.to_string());
    uint8_t value_type = value_type_from_name(type->as_keyword().name);
    if (value_type == kNoValueType) throw std::invalid_argument("unknown value type " + type->to_string());
    a.value_type = static_cast<ValueType>(value_type);
    if (const Edn* m = get("many"); m && m->as_bool()) a.cardinality = Cardinality::Many;
    if (const Edn* i = get("index"); i && i->as_bool()) a.indexed = true;
    if (const Edn* c = get("component"); c && c->as_bool()) a.is_component = true;
    if (const Edn* h = get("no-history"); h && h->as_bool()) a.no_history = true;
    if (const Edn* u = get("unique")) a.unique = u->as_keyword().name == "identity" ? Unique::Identity : Unique::Value;
    schema.attrs[a.id] = a;
    idents.insert(k.as_keyword(), a.id);
  }
}

uint64_t DbBuilder::attr(std::string_view name) const {
  auto id = idents.id_of(Keyword::parse(name));
  if (!id) throw std::invalid_argument("unknown attribute " + std::string(name));
  return *id;
}

Value DbBuilder::value(std::string_view attr_name, const Edn& v) {
  const Attribute& a = *schema.attribute(attr(attr_name));
  // Ref and keyword values are handled first because they depend on the attribute's type or on
  // this builder's interner; coerce_long() later adjusts just instants and doubles.
  if (a.value_type == ValueType::Ref && v.is(EdnKind::Long)) return Value::ref(static_cast<EntityId>(v.as_long()));
  if (a.value_type == ValueType::Keyword && v.is(EdnKind::Keyword)) return Value::keyword(interner.insert(v.as_keyword()));
  auto converted = value_from_edn(&interner, v);
  if (!converted) throw std::invalid_argument("bad datom value " + v.to_string());
  return coerce_long(a, std::move(*converted));
}

DbBuilder& DbBuilder::add(std::string_view datoms_text) {
  Edn all = edn(datoms_text);
  for (const Edn& d : all.items()) {
    auto it = d.items();
    std::string name = it[1].as_keyword().display().substr(1);
    // The transaction entity must match the transaction number that build() passes to apply_tx(),
    // which is 1.
    datoms.push_back(Datom{static_cast<EntityId>(it[0].as_long()), attr(name), value(name, it[2]), tx_entity(1), true});
  }
  return *this;
}

// Taken as it is, with no lookup or coercion, so its attribute id and any keyword id must already
// fit this builder.
DbBuilder& DbBuilder::add(Datom d) {
  datoms.push_back(std::move(d));
  return *this;
}

Db DbBuilder::build() const {
  Db db = Db::with_idents(Db::new_(schema), idents, interner);
  return db.apply_tx(1, 0, datoms);
}

}  // namespace velmor::testing
