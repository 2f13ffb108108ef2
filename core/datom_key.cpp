/*
 * Converts datoms to index keys and back. Encoder and decoder both walk the row that part_order
 * gives for the kind, so a change to that table changes both together, and keys already written in
 * the old order would no longer decode correctly.
 */
#include "core/datom_key.h"

namespace velmor {
namespace {

// Indexed by IndexKind's numeric value in both directions, so the order must match the enum.
constexpr std::string_view kKindNames[kIndexKindCount] = {"eavt", "aevt", "avet", "vaet"};

SortableError truncated() { return SortableError{SortableError::Code::Truncated}; }

}  // namespace

std::string_view index_kind_name(IndexKind kind) { return kKindNames[static_cast<uint8_t>(kind)]; }

std::optional<IndexKind> index_kind_from_name(std::string_view name) {
  for (int i = 0; i < kIndexKindCount; ++i)
    if (kKindNames[i] == name) return static_cast<IndexKind>(i);
  return std::nullopt;
}

namespace datom {

void append_key(IndexKind kind, const Datom& d, KeyLayout layout, std::string& out) {
  const Part* order = part_order(kind);
  // T is last in every row, so a key without T is a byte prefix of the same datom's key with T.
  for (int i = 0; i < 3; ++i) append_part(order[i], d, out);
  if (layout == KeyLayout::WithT) append_part(Part::T, d, out);
}

std::string index_key(const Datom& d, IndexKind kind) {
  std::string out;
  append_key(kind, d, KeyLayout::WithT, out);
  return out;
}

std::expected<KeyParts, SortableError> decode_key_parts(IndexKind kind, std::string_view key) {
  KeyParts r;
  size_t at = 0;
  auto entity = [&](EntityId& dst) -> bool {
    // The subtraction is unsigned and relies on `at` never passing the end of the key.
    if (key.size() - at < kEntityPartSize) return false;
    dst = load_u64_be(key.data() + at);
    at += kEntityPartSize;
    return true;
  };
  auto value = [&]() -> std::expected<void, SortableError> {
    auto dv = sortable::decode_value(key.substr(at));
    if (!dv) return std::unexpected(dv.error());
    r.v = std::move(dv->value);
    // A value has no fixed size, so the decoder's count tells where the next part starts.
    at += dv->used;
    return {};
  };
  const Part* order = part_order(kind);
  for (int i = 0; i < 3; ++i) {
    if (order[i] == Part::V) {
      if (auto ok = value(); !ok) return std::unexpected(ok.error());
    } else if (!entity(order[i] == Part::E ? r.e : r.a)) {
      return std::unexpected(truncated());
    }
  }
  // Bytes after the three parts are not checked here, so keys of both layouts are accepted.
  r.used = at;
  return r;
}

std::expected<Datom, SortableError> decode_key(IndexKind kind, std::string_view key) {
  auto parts = decode_key_parts(kind, key);
  if (!parts) return std::unexpected(parts.error());
  size_t left = key.size() - parts->used;
  if (left < kTPartSize) return std::unexpected(truncated());
  if (left > kTPartSize) return std::unexpected(SortableError{SortableError::Code::TrailingBytes});
  uint64_t t = load_u64_be(key.data() + parts->used);
  // Undoes t_part: 2001 gives tx 1000 with added true, 2000 the same tx with added false.
  return Datom{parts->e, parts->a, std::move(parts->v), t >> 1, (t & 1) != 0};
}

}  // namespace datom
}  // namespace velmor
