#include "peer/seal.h"

#include <optional>
#include <string>

#include "db/tx_form.h"

namespace velmor::seal {

namespace {

// The operation named by the first element of a list form, compared as the
// text namespace/name.
enum class ListOp { Add, Retract, Cas };

std::optional<ListOp> list_op(const Edn& first) {
  if (!first.is(EdnKind::Keyword)) return std::nullopt;
  const Keyword& k = first.as_keyword();
  std::string text = k.ns ? *k.ns + "/" + k.name : k.name;
  if (text == "db/add") return ListOp::Add;
  if (text == "db/retract") return ListOp::Retract;
  if (text == "db/cas") return ListOp::Cas;
  return std::nullopt;
}

// The attribute named at the attribute position of a list form: an ident
// keyword, or an entity id given as a non-negative Long or `#eid n`. A
// protected attribute named by its id must be sealed like one named by its
// ident, or its value would reach the transactor in plaintext.
std::optional<EntityId> list_attribute(const Db& db, const Edn& x) {
  switch (x.kind()) {
    case EdnKind::Keyword:
      return db.idents().id_of(x.as_keyword());
    case EdnKind::Long:
      if (x.as_long() >= 0) return static_cast<EntityId>(x.as_long());
      return std::nullopt;
    case EdnKind::Tagged:
      if (x.tag() == "eid" && x.tagged_value().is(EdnKind::Long) && x.tagged_value().as_long() >= 0) {
        return static_cast<EntityId>(x.tagged_value().as_long());
      }
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

std::optional<EntityId> protected_attribute(const Db& db, std::optional<EntityId> attr) {
  if (attr && db.schema().is_protected(*attr)) return attr;
  return std::nullopt;
}

}  // namespace

std::expected<std::vector<Edn>, peer::PeerError> seal_tx_data(const Db& db, const ClassKeys& keys, std::vector<Edn> forms) {
  if (!db.schema().protects_any()) return forms;
  // A copy with its own maps and next id, sharing the local table: keywords
  // met while converting values never enter the database value's interner.
  TxSealContext cx{db, keys, db.interner()};
  for (Edn& form : forms) {
    auto sealed = seal_tx_item(cx, form);
    if (!sealed) return std::unexpected(std::move(sealed.error()));
    form = std::move(*sealed);
  }
  return forms;
}

std::expected<Edn, peer::PeerError> seal_tx_item(TxSealContext& cx, const Edn& form) {
  if (form.is(EdnKind::Vector)) return seal_list_op(cx, form);
  if (form.is(EdnKind::Map)) return seal_entity_map(cx, form);
  return form;
}

std::expected<Edn, peer::PeerError> seal_list_op(TxSealContext& cx, const Edn& form) {
  std::span<const Edn> items = form.items();
  if (items.empty()) return form;
  auto op = list_op(items[0]);
  if (!op || items.size() <= 2) return form;
  auto attr = protected_attribute(cx.db, list_attribute(cx.db, items[2]));
  if (!attr) return form;
  size_t last = *op == ListOp::Cas ? 4 : 3;
  std::vector<Edn> out(items.begin(), items.end());
  for (size_t i = 3; i <= last && i < out.size(); ++i) {
    auto sealed = seal_value_form(cx.db, cx.keys, cx.interner, *attr, out[i]);
    if (!sealed) return std::unexpected(std::move(sealed.error()));
    out[i] = std::move(*sealed);
  }
  return Edn::vector(std::move(out));
}

std::expected<Edn, peer::PeerError> seal_entity_map(TxSealContext& cx, const Edn& form) {
  std::span<const EdnPair> pairs = form.pairs();
  std::vector<EdnPair> out(pairs.begin(), pairs.end());
  bool changed = false;
  for (EdnPair& pair : out) {
    if (!pair.first.is(EdnKind::Keyword)) continue;
    auto attr = protected_attribute(cx.db, cx.db.idents().id_of(pair.first.as_keyword()));
    if (!attr) continue;
    if (pair.second.is(EdnKind::Vector)) {
      std::vector<Edn> values(pair.second.items().begin(), pair.second.items().end());
      for (Edn& v : values) {
        auto sealed = seal_value_form(cx.db, cx.keys, cx.interner, *attr, v);
        if (!sealed) return std::unexpected(std::move(sealed.error()));
        v = std::move(*sealed);
      }
      pair.second = Edn::vector(std::move(values));
    } else {
      auto sealed = seal_value_form(cx.db, cx.keys, cx.interner, *attr, pair.second);
      if (!sealed) return std::unexpected(std::move(sealed.error()));
      pair.second = std::move(*sealed);
    }
    changed = true;
  }
  if (!changed) return form;
  // The keys are unchanged, so the stable sort keeps the pairs in place.
  return Edn::map(std::move(out));
}

std::expected<Edn, peer::PeerError> seal_value_form(const Db& db, const ClassKeys& keys, KeywordInterner& interner,
                                              EntityId attr, const Edn& x) {
  if (x.is(EdnKind::Tagged) && x.tag() == SealedForm::kTag) return x;
  auto v = tx_form::value_for_attribute(db, interner, attr, x);
  if (!v) return std::unexpected(peer::PeerError::tx_form(std::move(v.error())));
  auto sealed = seal_value(db.schema(), keys, attr, *v, interner);
  if (!sealed) {
    if (sealed.error().code == ProtectError::Code::NoKey) return std::unexpected(peer::PeerError::cannot_seal(sealed.error().klass));
    return std::unexpected(peer::PeerError::protect(sealed.error()));
  }
  return SealedForm::build(sealed->as_sealed());
}

}  // namespace velmor::seal
