/*
 * Implements the parts of Value that depend on a shared block, along with ordering, hashing and
 * the type names. The kind decides how the 8-byte payload is read: as inline bits, as a
 * SharedBytes block, or as one of the two counted boxes defined here. Copies and destructions
 * reach retain_heap() and release_heap() only for kinds with a block. Comparison, equality and
 * hash have to agree, so a new kind or field must be considered in all three.
 */
#include "core/value.h"

#include <atomic>
#include <string>

#include "absl/hash/hash.h"

namespace velmor {
namespace {

// Heap boxes for the payloads that do not fit in 8 bytes. The reference
// count comes first in both so retain/release need not know which it is.
struct UuidBox {
  std::atomic<uint32_t> refs{1};
  Uuid128 u;
};
struct SealedBox {
  std::atomic<uint32_t> refs{1};
  Sealed s;
};

// Both tables are indexed by the ValueType code, so their order must follow the enum. The lookups
// below do no range check; kNoValueType must not reach them.
constexpr std::string_view kTypeNames[kValueTypeCount] = {
    "boolean", "long", "double", "instant", "uuid", "keyword", "string", "bytes", "ref"};
constexpr std::string_view kTypeVariants[kValueTypeCount] = {
    "Bool", "Long", "Double", "Instant", "Uuid", "Keyword", "Str", "Bytes", "Ref"};

}  // namespace

std::string_view value_type_name(ValueType t) { return kTypeNames[static_cast<uint8_t>(t)]; }
std::string_view value_type_variant(ValueType t) { return kTypeVariants[static_cast<uint8_t>(t)]; }

uint8_t value_type_from_name(std::string_view name) {
  for (uint8_t i = 0; i < kValueTypeCount; ++i)
    if (kTypeNames[i] == name) return i;
  return kNoValueType;
}

std::string entity_id_debug(EntityId id) { return "EntityId(" + std::to_string(id) + ")"; }

Value Value::uuid(Uuid128 u) {
  Value v;
  v.kind_ = ValueKind::Uuid;
  // The count starts at 1 for the Value being returned, so no retain follows.
  v.ptr_ = new UuidBox{{1}, u};
  return v;
}

Value Value::sealed(Sealed s) {
  Value v;
  v.kind_ = ValueKind::Sealed;
  v.ptr_ = new SealedBox{{1}, std::move(s)};
  return v;
}

// The caller must have checked the kind, since the cast does not. The reference lives only as long
// as some Value still holds the box.
const Uuid128& Value::as_uuid() const noexcept { return static_cast<const UuidBox*>(ptr_)->u; }
const Sealed& Value::as_sealed() const noexcept { return static_cast<const SealedBox*>(ptr_)->s; }

SharedBytes Value::as_shared() const noexcept {
  // adopt_raw takes over one reference, so one is added first; otherwise this Value and the result
  // would both drop the same one.
  SharedBytes::retain_raw(ptr_);
  return SharedBytes::adopt_raw(ptr_);
}

ValueType Value::type() const noexcept {
  if (kind_ == ValueKind::Sealed) return as_sealed().vtype;
  // The cast works because the first nine ValueKind codes equal the ValueType codes. Absent would
  // come out as 255, which is no value type.
  return static_cast<ValueType>(kind_);
}

void Value::retain_heap() const noexcept {
  switch (kind_) {
    case ValueKind::Str:
    case ValueKind::Bytes:
      SharedBytes::retain_raw(ptr_);
      break;
    case ValueKind::Uuid:
      // Relaxed order is enough: the copy is made from a Value that already holds a reference, so
      // the count cannot reach zero meanwhile.
      static_cast<UuidBox*>(ptr_)->refs.fetch_add(1, std::memory_order_relaxed);
      break;
    case ValueKind::Sealed:
      static_cast<SealedBox*>(ptr_)->refs.fetch_add(1, std::memory_order_relaxed);
      break;
    default:
      break;
  }
}

void Value::release_heap() noexcept {
  switch (kind_) {
    case ValueKind::Str:
    case ValueKind::Bytes:
      SharedBytes::drop_raw(ptr_);
      break;
    case ValueKind::Uuid: {
      auto* b = static_cast<UuidBox*>(ptr_);
      // fetch_sub returns the count before the decrement, so 1 means this was the last holder. The
      // acquire-release order makes every other holder's use of the box happen before the delete.
      if (b->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete b;
      break;
    }
    case ValueKind::Sealed: {
      auto* b = static_cast<SealedBox*>(ptr_);
      if (b->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete b;
      break;
    }
    default:
      break;
  }
}

// Kinds are ranked before payloads, so numbers of different kinds are not compared by size: Long 5
// sorts before Double 1.0.
std::strong_ordering Value::compare(const Value& a, const Value& b) noexcept {
  if (a.kind_ != b.kind_) {
    // Absent (255) must sort first, so map it below Bool.
    auto rank = [](ValueKind k) { return k == ValueKind::Absent ? -1 : static_cast<int>(k); };
    return rank(a.kind_) <=> rank(b.kind_);
  }
  switch (a.kind_) {
    case ValueKind::Absent:
      return std::strong_ordering::equal;
    case ValueKind::Bool:
    case ValueKind::Keyword:
    case ValueKind::Ref:
      return a.u_ <=> b.u_;
    case ValueKind::Long:
    case ValueKind::Instant:
      // Compared as signed numbers; the raw bits would put -1 after every positive value.
      return a.as_long() <=> b.as_long();
    case ValueKind::Double:
      // The order key separates the two zeros, -0.0 before 0.0, which matches operator== comparing
      // raw bits.
      return a.as_total() <=> b.as_total();
    case ValueKind::Uuid:
      return a.as_uuid() <=> b.as_uuid();
    case ValueKind::Str:
    case ValueKind::Bytes:
      if (a.ptr_ == b.ptr_) return std::strong_ordering::equal;
      return SharedBytes::compare_bytes(a.as_bytes_view(), b.as_bytes_view());
    case ValueKind::Sealed: {
      const Sealed& x = a.as_sealed();
      const Sealed& y = b.as_sealed();
      if (auto c = x.klass <=> y.klass; c != 0) return c;
      if (auto c = x.epoch <=> y.epoch; c != 0) return c;
      if (auto c = static_cast<uint8_t>(x.vtype) <=> static_cast<uint8_t>(y.vtype); c != 0) return c;
      // The body decides last and by its stored bytes, so the order says nothing about the order
      // of the protected values.
      return x.body <=> y.body;
    }
  }
  return std::strong_ordering::equal;
}

bool Value::equal_heap(const Value& a, const Value& b) noexcept {
  switch (a.kind_) {
    case ValueKind::Str:
    case ValueKind::Bytes:
      return a.ptr_ == b.ptr_ || a.as_bytes_view() == b.as_bytes_view();
    case ValueKind::Uuid:
      return a.as_uuid() == b.as_uuid();
    case ValueKind::Sealed: {
      const Sealed& x = a.as_sealed();
      const Sealed& y = b.as_sealed();
      return x.klass == y.klass && x.epoch == y.epoch && x.vtype == y.vtype && x.body == y.body;
    }
    default:
      return a.u_ == b.u_;
  }
}

// Equal values must hash alike, but a field may be left out at the cost of collisions, as vtype is
// for Sealed. Abseil's hashes can differ between runs of a program, so they must not be stored.
size_t Value::hash() const noexcept {
  switch (kind_) {
    case ValueKind::Str:
    case ValueKind::Bytes:
      return absl::HashOf(static_cast<uint8_t>(kind_), as_bytes_view());
    case ValueKind::Uuid:
      return absl::HashOf(as_uuid().hi, as_uuid().lo);
    case ValueKind::Sealed: {
      const Sealed& s = as_sealed();
      return absl::HashOf(s.klass, s.epoch, s.body.view());
    }
    case ValueKind::Absent:
      return 0x9e3779b97f4a7c15ull;
    default:
      return absl::HashOf(static_cast<uint8_t>(kind_), u_);
  }
}

bool value_rows_eq(std::span<const Value> a, std::span<const Value> b) noexcept {
  for (size_t i = 0; i < a.size(); ++i)
    if (!(a[i] == b[i])) return false;
  return true;
}

std::strong_ordering value_rows_cmp(std::span<const Value> a, std::span<const Value> b) noexcept {
  size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i)
    if (auto c = Value::compare(a[i], b[i]); c != 0) return c;
  // Rows that agree over the shorter length are ordered by length: [1] sorts before [1, 2].
  return a.size() <=> b.size();
}

}  // namespace velmor
