/*
 * Turns parsed EDN into typed values, attribute ids and entity positions, reading the database
 * without changing it. The widest path is value_for_attribute: it looks up the declared type,
 * sends Ref attributes through resolve_entity and the rest through edn_to_typed and then
 * coerce_value. Lookup refs go through the same conversion before they are searched. SealedForm
 * writes a sealed value as a tagged map and reads it back, and edn_to_typed calls it for that tag.
 * Converters without an error type return an empty optional, which the resolving functions turn
 * into a BadValue.
 */
#include "db/tx_form.h"

#include <limits>

#include "core/edn_convert.h"
#include "core/hex.h"

namespace velmor {

std::string TxFormError::message() const {
  switch (kind) {
    case Kind::BadForm:
      return "bad transaction form: " + text;
    case Kind::UnknownOp:
      return "unknown transaction op " + text;
    case Kind::UnknownAttribute:
      return "unknown attribute " + text;
    case Kind::BadEntityPosition:
      return "bad entity position: " + text;
    case Kind::BadValue:
      return "bad value " + text;
  }
  // Reached only when kind holds a number that is none of the enumerators; the text then reads as
  // for BadForm.
  return "bad transaction form: " + text;
}

namespace {

constexpr int64_t kMaxLong = std::numeric_limits<int64_t>::max();

TxFormError error(TxFormError::Kind kind, std::string text) { return TxFormError{kind, std::move(text)}; }

Edn plain_keyword(std::string_view name) { return Edn::keyword(std::nullopt, name); }

bool is_tagged(const Edn& x, std::string_view tag) { return x.is(EdnKind::Tagged) && x.tag() == tag; }

// The entity id inside `#eid n` with n >= 0.
std::optional<EntityId> eid_literal(const Edn& x) {
  if (!is_tagged(x, "eid")) return std::nullopt;
  const Edn& inner = x.tagged_value();
  // A negative number or a payload that is no Long gives nothing, so `#eid -1` falls through to
  // the caller's own error.
  if (!inner.is(EdnKind::Long) || inner.as_long() < 0) return std::nullopt;
  return static_cast<EntityId>(inner.as_long());
}

}  // namespace

// ---- sealed forms --------------------------------------------------------------

Edn SealedForm::build(const Sealed& sealed) {
  // Compared as unsigned before the cast, so 2^63 becomes 2^63 - 1 and not a negative Long, which
  // parse would refuse. Classes up to the cap read back unchanged.
  int64_t klass = sealed.klass > static_cast<uint64_t>(kMaxLong) ? kMaxLong : static_cast<int64_t>(sealed.klass);
  std::vector<EdnPair> pairs;
  pairs.emplace_back(plain_keyword("class"), Edn::long_(klass));
  pairs.emplace_back(plain_keyword("epoch"), Edn::long_(sealed.epoch));
  pairs.emplace_back(plain_keyword("vtype"), Edn::keyword("db.type", value_type_name(sealed.vtype)));
  pairs.emplace_back(plain_keyword("body"), Edn::str(hex::encode(sealed.body.span())));
  return Edn::tagged(kTag, Edn::map(std::move(pairs)));
}

std::optional<Sealed> SealedForm::parse(const Edn& map) {
  if (!map.is(EdnKind::Map)) return std::nullopt;
  Sealed out;
  const Edn* klass = map.get(plain_keyword("class"));
  if (!klass || !klass->is(EdnKind::Long) || klass->as_long() < 0) return std::nullopt;
  out.klass = static_cast<uint64_t>(klass->as_long());
  const Edn* epoch = map.get(plain_keyword("epoch"));
  // The range is checked before narrowing: 4294967295 passes, while 4294967296 is refused because
  // the cast would reduce it to 0.
  if (!epoch || !epoch->is(EdnKind::Long) || epoch->as_long() < 0 ||
      epoch->as_long() > std::numeric_limits<uint32_t>::max()) {
    return std::nullopt;
  }
  out.epoch = static_cast<uint32_t>(epoch->as_long());
  // Any namespace is accepted; only the type name counts.
  const Edn* vtype = map.get(plain_keyword("vtype"));
  if (!vtype || !vtype->is(EdnKind::Keyword)) return std::nullopt;
  uint8_t code = value_type_from_name(vtype->as_keyword().name);
  // The name lookup yields a plain byte, so it has to be checked before it is cast to the enum.
  if (!value_type_valid(code)) return std::nullopt;
  out.vtype = static_cast<ValueType>(code);
  const Edn* body = map.get(plain_keyword("body"));
  if (!body) return std::nullopt;
  // The body may be the bare hex string that build writes or the same string inside `#bytes`; both
  // continue with the string check below.
  if (is_tagged(*body, "bytes")) body = &body->tagged_value();
  if (!body->is(EdnKind::Str)) return std::nullopt;
  auto bytes = tx_form::hex_decode(body->text());
  if (!bytes) return std::nullopt;
  out.body = SharedBytes::from(*bytes);
  return out;
}

namespace tx_form {

std::optional<std::vector<uint8_t>> hex_decode(std::string_view text) {
  // Empty text passes and yields an empty vector, which callers can tell from the empty optional
  // of a failure.
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<uint8_t> out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int lo = hex::digit_value(text[i + 1]);
    // Only the first place of a pair may hold '+', which counts as 0: "+a" gives 10, and "1f"
    // gives 1 * 16 + 15 = 31.
    int hi = text[i] == '+' ? 0 : hex::digit_value(text[i]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<uint8_t>(hi * 16 + lo));
  }
  return out;
}

Value coerce_value(const Value& v, ValueType declared) {
  if (!v.is(ValueKind::Long)) return v;
  int64_t n = v.as_long();
  switch (declared) {
    case ValueType::Double:
      // Beyond 2^53 the nearest double is used, so 9007199254740993 becomes 9007199254740992.
      return Value::double_(static_cast<double>(n));
    case ValueType::Instant:
      return Value::instant(n);
    case ValueType::Ref:
      // A negative number stays a Long without an error, since no entity id is negative.
      return n >= 0 ? Value::ref(static_cast<EntityId>(n)) : v;
    default:
      return v;
  }
}

std::optional<Value> edn_to_typed(const Edn& x, KeywordInterner& interner) {
  switch (x.kind()) {
    case EdnKind::Bool:
      return Value::boolean(x.as_bool());
    case EdnKind::Long:
      return Value::long_(x.as_long());
    case EdnKind::Double:
      return Value::double_(x.as_double());
    case EdnKind::Str:
      return Value::str(x.shared_text());
    case EdnKind::Keyword:
      // The one case with a side effect: the keyword may be added to the caller's interner, and
      // the value holds the id from there.
      return Value::keyword(interner.insert(x.as_keyword()));
    case EdnKind::Tagged:
      break;
    default:
      return std::nullopt;
  }
  std::string_view tag = x.tag();
  const Edn& inner = x.tagged_value();
  if (tag == "eid") {
    if (auto id = eid_literal(x)) return Value::ref(*id);
  } else if (tag == "inst") {
    if (inner.is(EdnKind::Long)) return Value::instant(inner.as_long());
  } else if (tag == "uuid") {
    if (inner.is(EdnKind::Str)) {
      if (auto u = parse_uuid_text(inner.text())) return Value::uuid(*u);
    }
  } else if (tag == "bytes") {
    if (inner.is(EdnKind::Str)) {
      if (auto b = hex_decode(inner.text())) return Value::bytes(*b);
    }
  } else if (tag == SealedForm::kTag) {
    if (auto s = SealedForm::parse(inner)) return Value::sealed(std::move(*s));
  }
  // An unknown tag and a known tag with a bad payload, such as `#inst "x"`, both end here. Callers
  // cannot tell them apart and report the whole form.
  return std::nullopt;
}

std::expected<EntityId, TxFormError> resolve_attribute(const Idents& idents, const Edn& x) {
  // Something other than a keyword is a malformed form; a keyword without an id is reported below
  // as an unknown attribute.
  if (!x.is(EdnKind::Keyword)) return std::unexpected(error(TxFormError::Kind::BadForm, "attribute position " + x.to_string()));
  if (auto id = idents.id_of(x.as_keyword())) return *id;
  return std::unexpected(error(TxFormError::Kind::UnknownAttribute, x.as_keyword().display()));
}

namespace {

std::expected<EntityPosition, TxFormError> resolve_lookup_ref(const Db& db, const Edn& x) {
  // The caller must have checked that x is a vector of two items, as both are indexed without a
  // test.
  std::span<const Edn> items = x.items();
  auto attr = resolve_attribute(db.idents(), items[0]);
  if (!attr) return std::unexpected(attr.error());
  const Attribute* record = db.schema().attribute(*attr);
  // An ident can name an entity that is no attribute. Without a schema record there is no declared
  // type to convert to, so this fails too.
  if (!record) return std::unexpected(error(TxFormError::Kind::UnknownAttribute, entity_id_debug(*attr)));
  const Edn& raw = items[1];
  std::optional<Value> v;
  if (raw.is(EdnKind::Keyword)) {
    // Only keywords the database knows can match; an unknown one gets the
    // id that no datom holds.
    v = Value::keyword(db.interner().lookup(raw.as_keyword()).value_or(kUnknownKeywordId));
  } else {
    // Stays empty, because keywords took the branch above; it only fills the parameter.
    KeywordInterner scratch;
    v = edn_to_typed(raw, scratch);
  }
  if (!v) return std::unexpected(error(TxFormError::Kind::BadValue, x.to_string()));
  // For a Double attribute, a lookup value of 5 is searched as 5.0. The search itself is left to
  // the caller.
  return LookupRef{*attr, coerce_value(*v, record->value_type)};
}

}  // namespace

std::expected<EntityPosition, TxFormError> resolve_entity(const Db& db, const Edn& x) {
  switch (x.kind()) {
    case EdnKind::Long:
      // The id is not checked against the database; a negative number breaks out to
      // BadEntityPosition.
      if (x.as_long() >= 0) return Resolved{static_cast<EntityId>(x.as_long())};
      break;
    case EdnKind::Str:
      return Tempid{std::string(x.text())};
    case EdnKind::Keyword: {
      const Keyword& k = x.as_keyword();
      // Tested before the idents, so this keyword becomes the reserved tempid even if an ident of
      // that name exists.
      if (k.ns && *k.ns == "db" && k.name == "current-tx") return Tempid{std::string(kCurrentTxTempid)};
      if (auto id = db.idents().id_of(k)) return Resolved{*id};
      return std::unexpected(error(TxFormError::Kind::UnknownAttribute, k.display()));
    }
    case EdnKind::Vector:
      if (x.items().size() == 2) return resolve_lookup_ref(db, x);
      break;
    case EdnKind::Tagged:
      if (auto id = eid_literal(x)) return Resolved{*id};
      break;
    default:
      break;
  }
  return std::unexpected(error(TxFormError::Kind::BadEntityPosition, x.to_string()));
}

std::expected<Value, TxFormError> value_for_attribute(const Db& db, KeywordInterner& interner, EntityId a,
                                                      const Edn& x) {
  const Attribute* record = db.schema().attribute(a);
  if (!record) return std::unexpected(error(TxFormError::Kind::UnknownAttribute, entity_id_debug(a)));
  // For a Ref, a string means a tempid and a keyword an ident. edn_to_typed would make plain
  // string and keyword values of them, so the split must come first.
  if (record->value_type == ValueType::Ref) {
    auto position = resolve_entity(db, x);
    if (!position) return std::unexpected(position.error());
    if (auto* r = std::get_if<Resolved>(&*position)) return Value::ref(r->id);
    if (auto* t = std::get_if<Tempid>(&*position)) {
      // Only the transactor assigns tempids, and it never sees a sealed
      // value's content.
      std::string quoted = "\"";
      edn_escape_string(t->text, quoted);
      quoted += "\"";
      return std::unexpected(
          error(TxFormError::Kind::BadValue, "value-position tempid " + quoted + " must be resolved by the client"));
    }
    // With the other two alternatives handled above, this get cannot throw.
    const auto& ref = std::get<LookupRef>(*position);
    if (auto e = db.entity_by_unique(ref.attribute, ref.value)) return Value::ref(*e);
    return std::unexpected(error(TxFormError::Kind::BadValue, "lookup ref " + x.to_string() + " did not resolve"));
  }
  auto v = edn_to_typed(x, interner);
  if (!v) return std::unexpected(error(TxFormError::Kind::BadValue, x.to_string()));
  return coerce_value(*v, record->value_type);
}

}  // namespace tx_form
}  // namespace velmor
