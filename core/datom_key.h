// Index kinds and the byte keys of datoms in the four indexes.
//
// Components: E and A are 8 bytes big-endian, V is the sortable encoding of
// the value, T is 8 bytes big-endian of (tx * 2 + added). Every component is
// self-delimiting, so keys sort by their components in sequence:
//
//   kind  without T (current, as-of, since)   with T (history, segments)
//   EAVT  E A V                                E A V T
//   AEVT  A E V                                A E V T
//   AVET  A V E                                A V E T
//   VAET  V A E                                V A E T
//
// Encoding appends into a caller-owned buffer, so a caller that reuses one
// buffer allocates only when it grows. Stateless; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/big_endian.h"
#include "core/sortable.h"
#include "core/value.h"

namespace velmor {

enum class IndexKind : uint8_t { EAVT = 0, AEVT = 1, AVET = 2, VAET = 3 };
inline constexpr int kIndexKindCount = 4;

// "eavt", "aevt", "avet", "vaet".
std::string_view index_kind_name(IndexKind kind);
// Exact match of one of the four names.
std::optional<IndexKind> index_kind_from_name(std::string_view name);

// Whether a key carries the T part.
enum class KeyLayout : uint8_t { WithoutT, WithT };

namespace datom {

inline constexpr size_t kEntityPartSize = 8;
inline constexpr size_t kTPartSize = 8;

// The T part's number: tx * 2 + added (tx's top bit does not fit and is lost).
inline constexpr uint64_t t_part(EntityId tx, bool added) { return (tx << 1) | (added ? 1 : 0); }

// The parts of a key, for callers that build keys or key prefixes by hand.
inline void put_entity_part(EntityId id, std::string& out) { put_u64_be(id, out); }  // E or A
inline void put_value_part(const Value& v, std::string& out) { sortable::encode_value(v, out); }
inline void put_t_part(EntityId tx, bool added, std::string& out) { put_u64_be(t_part(tx, added), out); }

// Key components by role, and the order in which each kind lays them out
// (the table above, with T last): the one statement of that order, read by
// the key encoder and decoder here and by the in-memory indexes.
enum class Part : uint8_t { E, A, V, T };
inline constexpr Part kPartOrders[kIndexKindCount][4] = {
    {Part::E, Part::A, Part::V, Part::T},  // EAVT
    {Part::A, Part::E, Part::V, Part::T},  // AEVT
    {Part::A, Part::V, Part::E, Part::T},  // AVET
    {Part::V, Part::A, Part::E, Part::T},  // VAET
};
template <IndexKind K>
inline constexpr const Part (&kPartOrder)[4] = kPartOrders[static_cast<uint8_t>(K)];
inline constexpr const Part* part_order(IndexKind kind) { return kPartOrders[static_cast<uint8_t>(kind)]; }

// Appends the one component `p` of `d`'s key.
inline void append_part(Part p, const Datom& d, std::string& out) {
  switch (p) {
    case Part::E:
      put_entity_part(d.e, out);
      break;
    case Part::A:
      put_entity_part(d.a, out);
      break;
    case Part::V:
      put_value_part(d.v, out);
      break;
    case Part::T:
      put_t_part(d.tx, d.added, out);
      break;
  }
}

// Appends the key of `d` in `kind`'s layout to `out`.
void append_key(IndexKind kind, const Datom& d, KeyLayout layout, std::string& out);
// Replaces the contents of `out` (keeping its capacity) with the key.
inline void encode_key(IndexKind kind, const Datom& d, KeyLayout layout, std::string& out) {
  out.clear();
  append_key(kind, d, layout, out);
}
// The key with T of `d` in a new string.
std::string index_key(const Datom& d, IndexKind kind);

// E, A and V read from the front of a key, in `kind`'s layout.
struct KeyParts {
  EntityId e = 0;
  EntityId a = 0;
  Value v;
  size_t used = 0;  // bytes of the E, A and V parts
};
std::expected<KeyParts, SortableError> decode_key_parts(IndexKind kind, std::string_view key);

// The datom a key with T stands for; the key must end right after T.
std::expected<Datom, SortableError> decode_key(IndexKind kind, std::string_view key);

}  // namespace datom
}  // namespace velmor
