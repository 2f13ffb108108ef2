// Edn is the value form in which queries, pull patterns, query inputs and
// results, transaction data and entity positions move between parts of the
// system, over the wire and across the Python boundary.
//
// Twelve kinds, in the order that is the first key of the total order: Nil,
// Bool, Long, Double, Str, Keyword, Symbol, List, Vector, Map, Set, Tagged.
// Map pairs are kept sorted by key (stable, equal keys all kept); sets are
// sorted without duplicates. An Edn is immutable once made; its text and its
// collections live in shared blocks, so copies are cheap and any number of
// threads may read one value at once.
//
// Producers of outside input (wire decoder, Python boundary) cap nesting at
// kMaxEdnDepth, so comparison, printing and release, which recurse once per
// level, never exhaust the stack.
#pragma once

#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <new>
#include <vector>

#include "core/keyword.h"
#include "core/shared_bytes.h"
#include "core/value.h"

namespace velmor {

inline constexpr int kMaxEdnDepth = 256;

enum class EdnKind : uint8_t { Nil = 0, Bool, Long, Double, Str, Keyword, Symbol, List, Vector, Map, Set, Tagged };

class Edn;
using EdnPair = std::pair<Edn, Edn>;

class Edn {
 public:
  Edn() noexcept {}  // Nil
  Edn(const Edn& o) : kind_(o.kind_) {
    if (o.kind_ <= EdnKind::Double)
      p_.raw = o.p_.raw;
    else
      copy_heap(o);
  }
  // Every kind but Keyword and Tagged holds either plain bits or a single
  // pointer owning one reference: moving those copies the words and leaves
  // the source Nil, without a call.
  Edn(Edn&& o) noexcept : kind_(o.kind_) {
    if (o.kind_ == EdnKind::Keyword || o.kind_ == EdnKind::Tagged)
      move_shared(std::move(o));
    else
      p_.raw = o.p_.raw;
    o.kind_ = EdnKind::Nil;
  }
  Edn& operator=(const Edn& o) {
    if (this != &o) {
      Edn t(o);
      *this = std::move(t);
    }
    return *this;
  }
  Edn& operator=(Edn&& o) noexcept {
    if (this != &o) {
      this->~Edn();
      new (this) Edn(std::move(o));
    }
    return *this;
  }
  ~Edn() {
    if (kind_ > EdnKind::Double) release_heap();
  }
  static Edn nil() { return Edn(); }
  static Edn boolean(bool b) {
    Edn e(EdnKind::Bool);
    e.p_.b = b;
    return e;
  }
  static Edn long_(int64_t n) {
    Edn e(EdnKind::Long);
    e.p_.n = n;
    return e;
  }
  static Edn double_(double d) {
    Edn e(EdnKind::Double);
    e.p_.d = TotalF64{d};
    return e;
  }
  static Edn str(std::string_view s) { return text_of(EdnKind::Str, SharedBytes(s)); }
  static Edn str(SharedBytes s) { return text_of(EdnKind::Str, std::move(s)); }
  static Edn keyword(Keyword k) { return keyword(std::make_shared<const Keyword>(std::move(k))); }
  static Edn keyword(std::optional<std::string_view> ns, std::string_view name) {
    return keyword(Keyword::make(ns, name));
  }
  // A keyword interned for the life of the process: every value made of an
  // equal keyword shares it, and copies count no references. Only for
  // keywords of a bounded set, such as the attribute names of schemas.
  static Edn lasting_keyword(const Keyword& k);
  // Shares one keyword among many values (the wire decoder's table entries).
  static Edn keyword(std::shared_ptr<const Keyword> k) {
    Edn e(EdnKind::Keyword);
    new (&e.p_.kw) std::shared_ptr<const Keyword>(std::move(k));
    return e;
  }
  static Edn symbol(std::string_view s) { return text_of(EdnKind::Symbol, SharedBytes(s)); }
  static Edn symbol(SharedBytes s) { return text_of(EdnKind::Symbol, std::move(s)); }
  static Edn list(std::vector<Edn> items) { return seq_of(EdnKind::List, share(std::move(items))); }
  static Edn vector(std::vector<Edn> items) { return seq_of(EdnKind::Vector, share(std::move(items))); }

  // A shared block holding a sequence's elements (or a map's pairs) inline
  // after a reference count: one allocation per collection.
  template <typename T>
  class Block;
  // Builds a Vector in one block, element by element, without an
  // intermediate std::vector: at most `capacity` elements may be pushed.
  class VectorBuilder {
   public:
    explicit VectorBuilder(size_t capacity);
    VectorBuilder(const VectorBuilder&) = delete;
    VectorBuilder& operator=(const VectorBuilder&) = delete;
    ~VectorBuilder();
    void push(Edn e);
    size_t size() const noexcept;
    // The Vector of the pushed elements; the builder is left empty.
    Edn finish();

   private:
    Block<Edn>* block_;
  };
  // Builds a Vector of `rows` row Vectors of `width` elements each, whose
  // elements all live in one shared block: two allocations in all, not one
  // per row. Elements are pushed row after row; a row is kept alive by its
  // share of the block, which goes with the last row.
  class RowsBuilder {
   public:
    RowsBuilder(size_t rows, size_t width);
    RowsBuilder(const RowsBuilder&) = delete;
    RowsBuilder& operator=(const RowsBuilder&) = delete;
    ~RowsBuilder();
    void push(Edn e);
    // The Vector of the complete rows pushed; the builder is left empty.
    Edn finish();

   private:
    Block<Edn>* block_;
    size_t rows_, width_;
  };
  // Builds a Map in one block, pair by pair: at most `capacity` pairs may
  // be pushed. The Map is the one map() makes of the same pairs.
  class MapBuilder {
   public:
    explicit MapBuilder(size_t capacity);
    MapBuilder(const MapBuilder&) = delete;
    MapBuilder& operator=(const MapBuilder&) = delete;
    ~MapBuilder();
    void push(Edn key, Edn value);
    size_t size() const noexcept;
    // The Map of the pushed pairs (sorted by key as map() sorts them, which
    // costs one pass when they come in key order); the builder is left empty.
    Edn finish();
    // finish() for pairs the caller pushed in key order (the order finish()
    // would give them), without checking that order again.
    Edn finish_in_order();

   private:
    Block<EdnPair>* block_;
  };
  // Sorts the pairs by key with a stable sort; equal keys are all kept.
  static Edn map(std::vector<EdnPair> pairs);
  // Sorts the elements and drops each one equal to its predecessor.
  static Edn set(std::vector<Edn> items);
  static Edn tagged(std::string_view tag, Edn value);
  // Shares the tag text's block (the wire decoder's table entries).
  static Edn tagged(SharedBytes tag, Edn value);

  EdnKind kind() const noexcept { return kind_; }
  bool is(EdnKind k) const noexcept { return kind() == k; }
  bool is_nil() const noexcept { return kind() == EdnKind::Nil; }

  bool as_bool() const { return checked(EdnKind::Bool).p_.b; }
  int64_t as_long() const { return checked(EdnKind::Long).p_.n; }
  double as_double() const { return checked(EdnKind::Double).p_.d.value; }
  TotalF64 as_total() const { return checked(EdnKind::Double).p_.d; }
  // Str or Symbol text.
  std::string_view text() const {
    if (kind_ == EdnKind::Str || kind_ == EdnKind::Symbol) return p_.text.view();
    return {};
  }
  SharedBytes shared_text() const;
  const Keyword& as_keyword() const { return *checked(EdnKind::Keyword).p_.kw; }
  // Elements of a List, Vector or Set (empty for other kinds).
  std::span<const Edn> items() const;
  std::span<const EdnPair> pairs() const;  // Map pairs (empty for other kinds)
  std::string_view tag() const;            // Tagged
  const Edn& tagged_value() const;         // Tagged
  bool is_sequential() const noexcept { return is(EdnKind::List) || is(EdnKind::Vector); }

  // First pair whose key equals `key`; nothing when absent or not a Map.
  const Edn* get(const Edn& key) const;
  static std::strong_ordering cmp(const Edn& a, const Edn& b);
  static bool eq(const Edn& a, const Edn& b);
  friend bool operator==(const Edn& a, const Edn& b) { return eq(a, b); }
  friend std::strong_ordering operator<=>(const Edn& a, const Edn& b) { return cmp(a, b); }

  // EDN text of the value (the system's printer).
  void display(std::string& out) const;
  std::string to_string() const {
    std::string s;
    display(s);
    return s;
  }

 private:
  // One reference to a Block; a null block is the empty collection.
  template <typename T>
  class BlockRef {
   public:
    BlockRef() noexcept = default;
    explicit BlockRef(Block<T>* b) noexcept : b_(b) {}
    BlockRef(const BlockRef& o) noexcept : b_(o.b_) { retain(); }
    BlockRef(BlockRef&& o) noexcept : b_(std::exchange(o.b_, nullptr)) {}
    BlockRef& operator=(const BlockRef& o) noexcept {
      BlockRef t(o);
      std::swap(b_, t.b_);
      return *this;
    }
    BlockRef& operator=(BlockRef&& o) noexcept {
      BlockRef t(std::move(o));
      std::swap(b_, t.b_);
      return *this;
    }
    ~BlockRef() { release(); }
    std::span<const T> items() const noexcept;
    // The first element; null for the empty collection.
    const T* data() const noexcept;

   private:
    void retain() const noexcept;
    void release() noexcept;
    Block<T>* b_ = nullptr;
  };
  using SeqRef = BlockRef<Edn>;
  // A sequence's elements: `count` elements from `begin` in a block. Rows
  // made by a RowsBuilder share one block; any other sequence has its own
  // and starts at 0.
  struct SeqItems {
    SeqRef ref;
    uint32_t begin = 0;
    uint32_t count = 0;
  };
  using Shared = std::shared_ptr<const std::pair<SharedBytes, Edn>>;
  // The value's payload, chosen by kind_: nothing (Nil), b, n, d, text (Str
  // and Symbol), kw, seq (List, Vector, Set), pairs (Map) or tag (Tagged).
  union Payload {
    Payload() noexcept : raw{} {}
    ~Payload() {}
    struct Raw {
      uint64_t w[2];
    } raw;
    bool b;
    int64_t n;
    TotalF64 d;
    SharedBytes text;
    std::shared_ptr<const Keyword> kw;
    SeqItems seq;
    BlockRef<EdnPair> pairs;
    Shared tag;
  };

  explicit Edn(EdnKind k) noexcept : kind_(k) {}
  static Edn text_of(EdnKind k, SharedBytes s) {
    Edn e(k);
    new (&e.p_.text) SharedBytes(std::move(s));
    return e;
  }
  static Edn seq_of(EdnKind k, SeqRef items) {
    Edn e(k);
    const uint32_t count = static_cast<uint32_t>(items.items().size());
    new (&e.p_.seq) SeqItems{std::move(items), 0, count};
    return e;
  }
  static Edn pairs_of(BlockRef<EdnPair> pairs) {
    Edn e(EdnKind::Map);
    new (&e.p_.pairs) BlockRef<EdnPair>(std::move(pairs));
    return e;
  }
  // This value, when it is of kind k; throws std::bad_variant_access
  // otherwise, as reading the wrong kind always has.
  const Edn& checked(EdnKind k) const {
    if (kind_ != k) throw_wrong_kind();
    return *this;
  }
  [[noreturn]] static void throw_wrong_kind();
  void copy_heap(const Edn& o);
  void move_shared(Edn&& o) noexcept;
  void release_heap() noexcept;
  static SeqRef share(std::vector<Edn> items);

  Payload p_;
  EdnKind kind_ = EdnKind::Nil;
};

// Writes the EDN string escapes of `text` (no surrounding quotes) into out.
// The one escaper of the system: error messages that quote texts use it too.
void edn_escape_string(std::string_view text, std::string& out);
// Writes the double in the EDN printer's format.
void edn_format_double(double d, std::string& out);

}  // namespace velmor
