// The native value of a datom and the small types around it: ValueType, the
// totally ordered double TotalF64, entity ids, Sealed payloads, Value and
// Datom.
//
// A Value is a 16-byte record: the payload sits inline, and only text,
// bytes, uuids and sealed payloads live in shared immutable blocks, so a copy
// costs at most one atomic increment and comparisons never allocate. Values
// are immutable; any number of threads may read and copy one at once.
#pragma once

#include <bit>
#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/shared_bytes.h"

namespace velmor {

// The nine value types, in code order.
enum class ValueType : uint8_t {
  Bool = 0,
  Long = 1,
  Double = 2,
  Instant = 3,
  Uuid = 4,
  Keyword = 5,
  Str = 6,
  Bytes = 7,
  Ref = 8,
};
inline constexpr uint8_t kNoValueType = 255;
inline constexpr int kValueTypeCount = 9;

// "boolean", "long", ... (the name after ":db.type/").
std::string_view value_type_name(ValueType t);
// The variant name ("Bool", "Long", ...), used in diagnostics.
std::string_view value_type_variant(ValueType t);
// Exact, case-sensitive match of a type name; kNoValueType for anything else.
uint8_t value_type_from_name(std::string_view name);
inline bool value_type_valid(uint8_t code) { return code < kValueTypeCount; }

// An IEEE double with a total order on its bits.
struct TotalF64 {
  double value = 0.0;

  uint64_t bits() const noexcept { return std::bit_cast<uint64_t>(value); }
  // Negative doubles are complemented, the rest get the sign bit set, so the
  // keys compare as unsigned integers in numeric order (NaNs at both ends).
  uint64_t key() const noexcept {
    uint64_t b = bits();
    return (b >> 63) ? ~b : (b | (uint64_t{1} << 63));
  }
  friend bool operator==(TotalF64 a, TotalF64 b) noexcept { return a.bits() == b.bits(); }
  friend std::strong_ordering operator<=>(TotalF64 a, TotalF64 b) noexcept { return a.key() <=> b.key(); }
};

// Entity ids: partition above bit 41, index in the low 42 bits.
using EntityId = uint64_t;
inline constexpr int kPartitionShift = 42;
inline constexpr uint64_t kIndexMask = (uint64_t{1} << kPartitionShift) - 1;
inline constexpr uint64_t kTxPartitionBit = uint64_t{1} << kPartitionShift;
inline constexpr uint64_t entity_partition(EntityId id) { return id >> kPartitionShift; }
inline constexpr uint64_t entity_index(EntityId id) { return id & kIndexMask; }
// The entity of transaction t.
inline constexpr EntityId tx_entity(uint64_t t) { return (t & kIndexMask) | kTxPartitionBit; }
// The transaction number of a transaction entity.
inline constexpr uint64_t tx_number(EntityId tx) { return tx & kIndexMask; }
// "EntityId(42)".
std::string entity_id_debug(EntityId id);

// A 128-bit uuid as two 64-bit halves.
struct Uuid128 {
  uint64_t hi = 0;
  uint64_t lo = 0;
  friend bool operator==(const Uuid128&, const Uuid128&) = default;
  friend std::strong_ordering operator<=>(const Uuid128&, const Uuid128&) = default;
};

// The payload of a protected value.
struct Sealed {
  uint64_t klass = 0;  // `class`: the protection class that sealed the value
  uint32_t epoch = 0;
  ValueType vtype = ValueType::Bool;
  SharedBytes body;  // ciphertext with its authentication tag
};

// The ten kinds of Value in total-order position, plus Absent: the unbound
// state of an optional value (query rows); never stored in an index or sent.
enum class ValueKind : uint8_t {
  Bool = 0,
  Long,
  Double,
  Instant,
  Uuid,
  Keyword,
  Str,
  Bytes,
  Ref,
  Sealed,
  Absent = 255,
};

class Value {
 public:
  // The default value is Absent.
  Value() noexcept : u_(0), kind_(ValueKind::Absent) {}
  static Value absent() noexcept { return Value(); }
  static Value boolean(bool b) noexcept { return Value(ValueKind::Bool, b ? 1 : 0); }
  static Value long_(int64_t n) noexcept { return Value(ValueKind::Long, static_cast<uint64_t>(n)); }
  static Value double_(double d) noexcept { return Value(ValueKind::Double, std::bit_cast<uint64_t>(d)); }
  static Value instant(int64_t ms) noexcept { return Value(ValueKind::Instant, static_cast<uint64_t>(ms)); }
  static Value uuid(Uuid128 u);
  static Value keyword(uint64_t id) noexcept { return Value(ValueKind::Keyword, id); }
  static Value str(std::string_view s) { return from_shared(ValueKind::Str, SharedBytes(s)); }
  static Value str(SharedBytes s) noexcept { return from_shared(ValueKind::Str, std::move(s)); }
  static Value bytes(std::span<const uint8_t> b) { return from_shared(ValueKind::Bytes, SharedBytes::from(b)); }
  static Value bytes(SharedBytes b) noexcept { return from_shared(ValueKind::Bytes, std::move(b)); }
  static Value ref(EntityId e) noexcept { return Value(ValueKind::Ref, e); }
  static Value sealed(Sealed s);

  Value(const Value& o) noexcept : u_(o.u_), kind_(o.kind_) { retain(); }
  Value(Value&& o) noexcept : u_(o.u_), kind_(o.kind_) { o.kind_ = ValueKind::Absent; }
  Value& operator=(const Value& o) noexcept {
    // The new payload is counted before the old one is let go, which also
    // covers assigning a value to itself.
    o.retain();
    release();
    u_ = o.u_;
    kind_ = o.kind_;
    return *this;
  }
  [[gnu::always_inline]] Value& operator=(Value&& o) noexcept {
    if (this != &o) {
      release();
      u_ = o.u_;
      kind_ = o.kind_;
      o.kind_ = ValueKind::Absent;
    }
    return *this;
  }
  [[gnu::always_inline]] ~Value() { release(); }
  void swap(Value& o) noexcept {
    std::swap(u_, o.u_);
    std::swap(kind_, o.kind_);
  }

  ValueKind kind() const noexcept { return kind_; }
  bool is_absent() const noexcept { return kind_ == ValueKind::Absent; }
  bool is(ValueKind k) const noexcept { return kind_ == k; }
  // The value type of a non-sealed, present value; for Sealed, its vtype.
  ValueType type() const noexcept;

  bool as_bool() const noexcept { return u_ != 0; }
  int64_t as_long() const noexcept { return static_cast<int64_t>(u_); }  // Long, Instant
  double as_double() const noexcept { return std::bit_cast<double>(u_); }
  TotalF64 as_total() const noexcept { return TotalF64{as_double()}; }
  uint64_t as_u64() const noexcept { return u_; }  // Keyword id, Ref entity
  EntityId as_ref() const noexcept { return u_; }
  uint64_t as_keyword() const noexcept { return u_; }
  const Uuid128& as_uuid() const noexcept;
  std::string_view as_bytes_view() const noexcept { return SharedBytes::view_raw(ptr_); }  // Str, Bytes
  SharedBytes as_shared() const noexcept;  // Str, Bytes
  const Sealed& as_sealed() const noexcept;

  // Raw 64-bit payload, for hashing and for fixed-width kinds.
  uint64_t raw() const noexcept { return u_; }

  // Fixed-width kinds compare inline; values with a shared block out of line.
  friend bool operator==(const Value& a, const Value& b) noexcept {
    if (a.kind_ != b.kind_) return false;
    if (a.kind_ == ValueKind::Absent) return true;
    if (!a.heap()) return a.u_ == b.u_;
    return equal_heap(a, b);
  }
  friend std::strong_ordering operator<=>(const Value& a, const Value& b) noexcept { return compare(a, b); }
  // Total order; Absent sorts before every value and equals only Absent.
  static std::strong_ordering compare(const Value& a, const Value& b) noexcept;
  static bool lt(const Value& a, const Value& b) noexcept { return compare(a, b) < 0; }
  size_t hash() const noexcept;

 private:
  Value(ValueKind k, uint64_t u) noexcept : u_(u), kind_(k) {}
  static Value from_shared(ValueKind k, SharedBytes s) noexcept {
    Value v;
    v.kind_ = k;
    v.ptr_ = s.into_raw();
    return v;
  }
  bool heap() const noexcept {
    return kind_ == ValueKind::Str || kind_ == ValueKind::Bytes || kind_ == ValueKind::Uuid ||
           kind_ == ValueKind::Sealed;
  }
  // Inline kind test first: most values hold no shared block, and copies
  // and destructions of values sit in the query engine's inner loops.
  [[gnu::always_inline]] void retain() const noexcept {
    if (heap()) retain_heap();
  }
  [[gnu::always_inline]] void release() noexcept {
    if (heap()) release_heap();
    kind_ = ValueKind::Absent;
  }
  void retain_heap() const noexcept;
  void release_heap() noexcept;
  // operator== for two values of one kind that holds a shared block.
  static bool equal_heap(const Value& a, const Value& b) noexcept;

  union {
    uint64_t u_;
    void* ptr_;
  };
  ValueKind kind_;
};
static_assert(sizeof(Value) == 16);

struct ValueHash {
  size_t operator()(const Value& v) const noexcept { return v.hash(); }
};

bool value_rows_eq(std::span<const Value> a, std::span<const Value> b) noexcept;
std::strong_ordering value_rows_cmp(std::span<const Value> a, std::span<const Value> b) noexcept;
// Rows that may hold Absent values; Absent equals Absent and sorts first.
// Value's own comparison already treats Absent this way.
inline bool optional_value_rows_eq(std::span<const Value> a, std::span<const Value> b) noexcept {
  return value_rows_eq(a, b);
}
inline std::strong_ordering optional_value_rows_cmp(std::span<const Value> a, std::span<const Value> b) noexcept {
  return value_rows_cmp(a, b);
}

struct Datom {
  EntityId e = 0;
  EntityId a = 0;
  Value v;
  EntityId tx = 0;
  bool added = true;
  friend bool operator==(const Datom&, const Datom&) = default;
};

}  // namespace velmor
