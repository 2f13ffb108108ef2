/*
 * Stores, builds, orders and compares immutable Edn values. A collection is one reference-counted
 * block, a header with its elements laid out behind it; a null block stands for the empty
 * collection. Builders and the vector-taking makers fill a block while they are its only holder,
 * then hand it to a value, whose copies add references. Maps and sets are put in order before they
 * are wrapped, and cmp, eq and get work by position on that order, so a new way of building either
 * must keep it.
 */
#include "core/edn.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <mutex>
#include <new>
#include <set>
#include <stdexcept>
#include <variant>

#include "core/block_cache.h"

namespace velmor {
namespace {

// Decoded values share one block among all references to a text, so a
// pointer match settles equality without reading the bytes; this keeps
// sorting many references to one long text linear in their number.
std::strong_ordering text_cmp(std::string_view a, std::string_view b) {
  // From the same start the shorter text is a prefix of the longer, so the lengths alone give the
  // byte order: "ab" sorts before "abc".
  if (a.data() == b.data()) return a.size() <=> b.size();
  return SharedBytes::compare_bytes(a, b);
}
bool text_eq(std::string_view a, std::string_view b) {
  return a.size() == b.size() && (a.data() == b.data() || a == b);
}

}  // namespace

// The header of a collection block; the elements follow it.
template <typename T>
class Edn::Block {
 public:
  // The block starts with one reference, owned by the caller, and no elements. Only raw memory is
  // reserved for the capacity; emplace constructs the elements one at a time.
  static Block* make(size_t capacity) {
    // Results are built and dropped block by block (a pulled entity is a
    // map, its many-valued attributes vectors), so small blocks come from
    // the per-thread caches rather than the general allocator.
    void* mem = SizedBlocks::allocate(bytes(capacity));
    return new (mem) Block(capacity);
  }
  T* items() noexcept { return reinterpret_cast<T*>(this + 1); }
  const T* items() const noexcept { return reinterpret_cast<const T*>(this + 1); }
  size_t size() const noexcept { return size_; }
  size_t capacity() const noexcept { return capacity_; }
  template <typename... Args>
  void emplace(Args&&... args) {
    // The count rises only after the constructor has returned, so destroy never touches a slot
    // that was not built. The caller must stay within the capacity.
    new (items() + size_) T(std::forward<Args>(args)...);
    ++size_;
  }
  // Relaxed order is enough: a new reference is copied from one that already keeps the block
  // alive, and nothing is read on the strength of the count.
  void retain() noexcept { refs_.fetch_add(1, std::memory_order_relaxed); }
  // Before the block is shared: it starts with `n` references.
  void set_refs(uint64_t n) noexcept { refs_.store(n, std::memory_order_relaxed); }
  // Drops one reference; the last one destroys the elements and the block.
  static void release(Block* b) noexcept {
    // The only holder need not count down: no one else can take a reference.
    if (b->refs_.load(std::memory_order_acquire) != 1 && b->refs_.fetch_sub(1, std::memory_order_acq_rel) != 1)
      return;
    destroy(b);
  }
  // Ignores the reference count, so the caller must be the sole holder: release after the last
  // drop, or a builder that has not handed its block out.
  static void destroy(Block* b) noexcept {
    T* it = b->items();
    for (size_t i = 0; i < b->size_; ++i) it[i].~T();
    // Worked out before the header is destroyed, since the capacity lives in it. It must be the
    // same byte count that make asked for, hence capacity rather than size.
    const size_t size = bytes(b->capacity_);
    b->~Block();
    SizedBlocks::deallocate(b, size);
  }

 private:
  explicit Block(size_t capacity) : capacity_(capacity) {}
  static size_t bytes(size_t capacity) noexcept { return sizeof(Block) + capacity * sizeof(T); }
  std::atomic<uint64_t> refs_{1};
  size_t size_ = 0;
  size_t capacity_;
  uint64_t pad_ = 0;  // keeps the elements 16-byte aligned like a heap block
};

template <typename T>
std::span<const T> Edn::BlockRef<T>::items() const noexcept {
  if (!b_) return {};
  return {b_->items(), b_->size()};
}
template <typename T>
const T* Edn::BlockRef<T>::data() const noexcept {
  return b_ ? b_->items() : nullptr;
}
template <typename T>
void Edn::BlockRef<T>::retain() const noexcept {
  if (b_) b_->retain();
}
template <typename T>
void Edn::BlockRef<T>::release() noexcept {
  // The pointer is cleared before the reference is dropped, so this handle no longer names the
  // block while its elements are being destroyed.
  if (b_) Block<T>::release(std::exchange(b_, nullptr));
}
template class Edn::BlockRef<Edn>;
template class Edn::BlockRef<EdnPair>;

Edn Edn::lasting_keyword(const Keyword& k) {
  // Never destroyed: values made here may outlive every static.
  static std::mutex& lock = *new std::mutex;
  static std::set<Keyword>& kept = *new std::set<Keyword>;
  const Keyword* held;
  {
    std::lock_guard guard(lock);
    // A std::set never moves its nodes and nothing is erased here, so the address stays valid
    // after the lock is released. For an equal keyword insert adds nothing and yields the one
    // already kept.
    held = &*kept.insert(k).first;
  }
  // An owner-less pointer: its copies touch no counter.
  return keyword(std::shared_ptr<const Keyword>(std::shared_ptr<const void>(), held));
}

void Edn::throw_wrong_kind() { throw std::bad_variant_access(); }

// Expects kind_ to be set already and the payload to hold no live member, because each case
// constructs one in place. The case must match the one in release_heap, which later destroys that
// member.
void Edn::copy_heap(const Edn& o) {
  switch (o.kind_) {
    case EdnKind::Str:
    case EdnKind::Symbol:
      new (&p_.text) SharedBytes(o.p_.text);
      break;
    case EdnKind::Keyword:
      new (&p_.kw) std::shared_ptr<const Keyword>(o.p_.kw);
      break;
    case EdnKind::List:
    case EdnKind::Vector:
    case EdnKind::Set:
      new (&p_.seq) SeqItems(o.p_.seq);
      break;
    case EdnKind::Map:
      new (&p_.pairs) BlockRef<EdnPair>(o.p_.pairs);
      break;
    case EdnKind::Tagged:
      new (&p_.tag) Shared(o.p_.tag);
      break;
    default:
      p_.raw = o.p_.raw;
  }
}

void Edn::move_shared(Edn&& o) noexcept {
  if (o.kind_ == EdnKind::Keyword) {
    new (&p_.kw) std::shared_ptr<const Keyword>(std::move(o.p_.kw));
    // The moved-from pointer is destroyed here because the move constructor then marks the source
    // Nil, and a Nil value's destructor does not look at its payload.
    o.p_.kw.~shared_ptr();
  } else {
    new (&p_.tag) Shared(std::move(o.p_.tag));
    o.p_.tag.~Shared();
  }
}

// Ends the life of the payload member but leaves kind_ as it was, so it may run only once per
// value, as the destructor does.
void Edn::release_heap() noexcept {
  switch (kind_) {
    case EdnKind::Str:
    case EdnKind::Symbol:
      p_.text.~SharedBytes();
      break;
    case EdnKind::Keyword:
      p_.kw.~shared_ptr();
      break;
    case EdnKind::List:
    case EdnKind::Vector:
    case EdnKind::Set:
      p_.seq.~SeqItems();
      break;
    case EdnKind::Map:
      p_.pairs.~BlockRef();
      break;
    case EdnKind::Tagged:
      p_.tag.~Shared();
      break;
    default:
      break;
  }
}

namespace {

bool key_less(const EdnPair& a, const EdnPair& b) { return Edn::cmp(a.first, b.first) < 0; }

// Sequences count their elements in 32 bits.
size_t checked_length(size_t n) {
  if (n > UINT32_MAX) throw std::length_error("Edn sequence too long");
  return n;
}

}  // namespace

Edn::SeqRef Edn::share(std::vector<Edn> items) {
  // Returning a null reference spares an allocation and gives all empty sequences the same form.
  if (items.empty()) return SeqRef();
  checked_length(items.size());
  Block<Edn>* b = Block<Edn>::make(items.size());
  for (Edn& e : items) b->emplace(std::move(e));
  return SeqRef(b);
}

Edn::VectorBuilder::VectorBuilder(size_t capacity) : block_(Block<Edn>::make(checked_length(capacity))) {}
Edn::VectorBuilder::~VectorBuilder() {
  // Reached with a block only when finish was not called, for instance when an exception cut the
  // building short; the elements pushed so far go with it.
  if (block_) Block<Edn>::destroy(block_);
}
void Edn::VectorBuilder::push(Edn e) { block_->emplace(std::move(e)); }
size_t Edn::VectorBuilder::size() const noexcept { return block_ ? block_->size() : 0; }
Edn Edn::VectorBuilder::finish() {
  Block<Edn>* b = std::exchange(block_, nullptr);
  // A block that received nothing is given back, so the result is the same null-block Vector that
  // vector({}) makes.
  if (b && b->size() == 0) {
    Block<Edn>::destroy(b);
    b = nullptr;
  }
  return seq_of(EdnKind::Vector, SeqRef(b));
}

// The limit is on the elements of all rows together, since each row stores its start in the shared
// block as a 32-bit offset. With no elements to hold, no block is made.
Edn::RowsBuilder::RowsBuilder(size_t rows, size_t width)
    : block_(checked_length(rows * width) ? Block<Edn>::make(rows * width) : nullptr), rows_(rows), width_(width) {}
Edn::RowsBuilder::~RowsBuilder() {
  if (block_) Block<Edn>::destroy(block_);
}
void Edn::RowsBuilder::push(Edn e) { block_->emplace(std::move(e)); }
Edn Edn::RowsBuilder::finish() {
  Block<Edn>* b = std::exchange(block_, nullptr);
  // Only full rows count: with width 3 and 7 elements pushed there are 2 rows, and the seventh
  // element stays unseen in the block until the block goes. Rows of width 0 leave nothing to
  // count, so the requested number is used.
  const size_t rows = width_ ? (b ? b->size() / width_ : 0) : rows_;
  if (rows == 0) {
    if (b) Block<Edn>::destroy(b);
    return vector({});
  }
  Block<Edn>* outer = Block<Edn>::make(rows);
  if (width_ == 0) {
    if (b) Block<Edn>::destroy(b);
    for (size_t r = 0; r < rows; ++r) outer->emplace(vector({}));
    return seq_of(EdnKind::Vector, SeqRef(outer));
  }
  // One reference per row, counted before any row can be read; each row
  // is made in its place in the outer block.
  b->set_refs(rows);
  for (size_t r = 0; r < rows; ++r) {
    outer->emplace(EdnKind::Vector);
    Edn& row = outer->items()[r];
    // SeqRef(b) adopts a reference without counting, which is why set_refs granted one per row
    // beforehand. With width 3, row 2 starts at element 6; the constructor's length check makes
    // these offsets fit in 32 bits.
    new (&row.p_.seq) SeqItems{SeqRef(b), static_cast<uint32_t>(r * width_), static_cast<uint32_t>(width_)};
  }
  return seq_of(EdnKind::Vector, SeqRef(outer));
}

Edn::MapBuilder::MapBuilder(size_t capacity) : block_(Block<EdnPair>::make(capacity)) {}
Edn::MapBuilder::~MapBuilder() {
  if (block_) Block<EdnPair>::destroy(block_);
}
void Edn::MapBuilder::push(Edn key, Edn value) { block_->emplace(std::move(key), std::move(value)); }
size_t Edn::MapBuilder::size() const noexcept { return block_ ? block_->size() : 0; }
Edn Edn::MapBuilder::finish() {
  if (block_) {
    EdnPair* first = block_->items();
    EdnPair* last = first + block_->size();
    // Stability keeps pairs with equal keys in the order they were pushed, so get finds the
    // earliest of them.
    if (!std::is_sorted(first, last, key_less)) std::stable_sort(first, last, key_less);
  }
  return finish_in_order();
}
Edn Edn::MapBuilder::finish_in_order() {
  Block<EdnPair>* b = std::exchange(block_, nullptr);
  if (b && b->size() == 0) {
    Block<EdnPair>::destroy(b);
    b = nullptr;
  }
  // The order is verified only in builds with assertions on; elsewhere a wrong order would pass
  // into the Map, whose comparison relies on it.
  assert(!b || std::is_sorted(b->items(), b->items() + b->size(), key_less));
  return pairs_of(BlockRef<EdnPair>(b));
}

Edn Edn::map(std::vector<EdnPair> pairs) {
  // Pairs often come in key order already (pull results, decoded maps); the
  // stable sort would still take a buffer.
  if (!std::is_sorted(pairs.begin(), pairs.end(), key_less)) std::stable_sort(pairs.begin(), pairs.end(), key_less);
  if (pairs.empty()) return pairs_of({});
  Block<EdnPair>* b = Block<EdnPair>::make(pairs.size());
  for (EdnPair& p : pairs) b->emplace(std::move(p));
  return pairs_of(BlockRef<EdnPair>(b));
}

Edn Edn::set(std::vector<Edn> items) {
  std::stable_sort(items.begin(), items.end(), [](const Edn& a, const Edn& b) { return cmp(a, b) < 0; });
  // Sorting has put equal elements side by side, so dropping repeats among neighbours drops them
  // all: 3, 1, 3 becomes 1, 3, 3 and then 1, 3. unique only moves the survivors forward; erase
  // cuts off the rest.
  items.erase(std::unique(items.begin(), items.end(), [](const Edn& a, const Edn& b) { return eq(a, b); }),
              items.end());
  return seq_of(EdnKind::Set, share(std::move(items)));
}

Edn Edn::tagged(std::string_view tag, Edn value) { return tagged(SharedBytes(tag), std::move(value)); }

Edn Edn::tagged(SharedBytes tag, Edn value) {
  Edn e(EdnKind::Tagged);
  new (&e.p_.tag) Shared(std::make_shared<const std::pair<SharedBytes, Edn>>(std::move(tag), std::move(value)));
  return e;
}

SharedBytes Edn::shared_text() const {
  if (kind_ == EdnKind::Str || kind_ == EdnKind::Symbol) return p_.text;
  return {};
}

std::span<const Edn> Edn::items() const {
  switch (kind_) {
    case EdnKind::List:
    case EdnKind::Vector:
    case EdnKind::Set:
      // The count is kept beside the reference: the block's own size is
      // not read.
      if (p_.seq.count == 0) return {};
      // Begin is nonzero only for rows cut from a shared block, where the span must cover this row
      // and not its neighbours.
      return {p_.seq.ref.data() + p_.seq.begin, p_.seq.count};
    default:
      return {};
  }
}

std::span<const EdnPair> Edn::pairs() const {
  if (kind_ == EdnKind::Map) return p_.pairs.items();
  return {};
}

std::string_view Edn::tag() const {
  if (kind_ == EdnKind::Tagged) return p_.tag->first.view();
  return {};
}

// Throws for any other kind, unlike tag(), which gives an empty view.
const Edn& Edn::tagged_value() const { return checked(EdnKind::Tagged).p_.tag->second; }

// Scans from the front, so the cost grows with the number of pairs. The pointer leads into the
// Map's block and is good only while some value still holds that block.
const Edn* Edn::get(const Edn& key) const {
  for (const EdnPair& p : pairs())
    if (eq(p.first, key)) return &p.second;
  return nullptr;
}

std::strong_ordering Edn::cmp(const Edn& a, const Edn& b) {
  // Kinds are never mixed by value: Long 5 sorts before Double 1.0, and a List differs from a
  // Vector with the same elements.
  if (a.kind_ != b.kind_) return a.kind_ <=> b.kind_;
  switch (a.kind()) {
    case EdnKind::Nil:
      return std::strong_ordering::equal;
    case EdnKind::Bool:
      return a.as_bool() <=> b.as_bool();
    case EdnKind::Long:
      return a.as_long() <=> b.as_long();
    case EdnKind::Double:
      // Compares through TotalF64 because plain doubles have only a partial order, which cannot be
      // returned as a strong_ordering.
      return a.as_total() <=> b.as_total();
    // Result rows are sorted by these comparisons, so the cases read the
    // representation directly rather than through the kind-checking
    // accessors.
    case EdnKind::Str:
    case EdnKind::Symbol:
      return text_cmp(a.p_.text.view(), b.p_.text.view());
    case EdnKind::Keyword:
      if (a.p_.kw == b.p_.kw) return std::strong_ordering::equal;
      return *a.p_.kw <=> *b.p_.kw;
    case EdnKind::List:
    case EdnKind::Vector:
    case EdnKind::Set: {
      auto x = a.items(), y = b.items();
      size_t n = std::min(x.size(), y.size());
      // The first differing element decides and length only breaks ties, so [1 2] comes before [1
      // 2 0], which comes before [1 3].
      for (size_t i = 0; i < n; ++i)
        if (auto c = cmp(x[i], y[i]); c != 0) return c;
      return x.size() <=> y.size();
    }
    case EdnKind::Map: {
      std::span<const EdnPair> x = a.p_.pairs.items();
      std::span<const EdnPair> y = b.p_.pairs.items();
      size_t n = std::min(x.size(), y.size());
      for (size_t i = 0; i < n; ++i) {
        // Each pair is settled, key and then value, before the next is looked at: {1 5} sorts
        // after {1 3, 2 0} because 5 > 3, although it has fewer pairs.
        if (auto c = cmp(x[i].first, y[i].first); c != 0) return c;
        if (auto c = cmp(x[i].second, y[i].second); c != 0) return c;
      }
      return x.size() <=> y.size();
    }
    case EdnKind::Tagged:
      if (auto c = text_cmp(a.tag(), b.tag()); c != 0) return c;
      return cmp(a.tagged_value(), b.tagged_value());
  }
  return std::strong_ordering::equal;
}

bool Edn::eq(const Edn& a, const Edn& b) {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind()) {
    case EdnKind::Str:
    case EdnKind::Symbol:
      return text_eq(a.text(), b.text());
    case EdnKind::Keyword:
      return &a.as_keyword() == &b.as_keyword() || a.as_keyword() == b.as_keyword();
    case EdnKind::List:
    case EdnKind::Vector:
    case EdnKind::Set: {
      auto x = a.items(), y = b.items();
      // Equality can reject on length at once, which cmp cannot do, as it must find the first
      // difference.
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i)
        if (!eq(x[i], y[i])) return false;
      return true;
    }
    case EdnKind::Map: {
      auto x = a.pairs(), y = b.pairs();
      if (x.size() != y.size()) return false;
      // Comparing by position works because both sides are sorted by key. Pairs with equal keys
      // keep their given order, so two maps that differ only in that order are unequal.
      for (size_t i = 0; i < x.size(); ++i)
        if (!eq(x[i].first, y[i].first) || !eq(x[i].second, y[i].second)) return false;
      return true;
    }
    case EdnKind::Tagged:
      return text_eq(a.tag(), b.tag()) && eq(a.tagged_value(), b.tagged_value());
    default:
      // Nil, Bool, Long and Double go through cmp, so equality of doubles agrees with the order
      // that sorting uses.
      return cmp(a, b) == 0;
  }
}

}  // namespace velmor
