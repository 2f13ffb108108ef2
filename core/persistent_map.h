// PersistentMap: an ordered map whose versions share structure.
//
// A PersistentMap is a value. Copying one is O(1) (one reference-count bump),
// and the const updates `insert` and `erase` return a new version while the
// original stays exactly as it was. Inside is a B+-tree with wide nodes
// (64 entries by default); a new version copies only the nodes on the path to
// the change and shares every other node with the version it came from.
//
// The owner of a map object may also update it in place with `set` and
// `remove`. They copy only nodes still shared with other versions and mutate
// nodes this version owns alone, so a batch of updates on a fresh version
// costs little more than on a mutable B+-tree. Copies taken earlier never see
// these updates.
//
// std::string keys ordered by std::less are stored packed: the bytes of all
// keys in a node live in one buffer indexed by 32-bit offsets. That costs
// about the key's length plus 4 bytes per entry instead of a 32-byte string
// object plus a heap block, keeps a node's keys together for binary search,
// and makes copying a node a couple of memcpy calls. Such maps take and return
// keys as std::string_view.
//
// Thread safety: any number of threads may call const methods on one map, or
// on versions that share nodes, while other threads derive versions of their
// own and update those in place. Non-const methods on one map object need
// external synchronization, as for any value. Iterators and the pointers
// `find` returns refer to nodes, not to the map object: they stay valid while
// some map holding the version they came from (that object, a copy or a
// moved-to object) is alive and not updated in place.
#pragma once

#include <algorithm>
#include <atomic>
#include <bit>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/block_cache.h"

namespace velmor {
namespace persistent_map_detail {

// memcpy/memmove that accept empty ranges with null pointers.
inline void copy_bytes(char* dst, const char* src, std::size_t n) {
  if (n != 0) std::memcpy(dst, src, n);
}
inline void move_bytes(char* dst, const char* src, std::size_t n) {
  if (n != 0) std::memmove(dst, src, n);
}

// Types whose objects hold what they own through a reference count, so that
// their bytes can stand in for them: an object moves by copying its bytes
// (the source is then gone without its destructor), and a byte copy is a
// valid object for as long as the original lives; copy-constructing from a
// byte copy counts one more owner, as copying the original would.
// Trivially copyable types qualify; other types opt in by specializing.
template <class T>
struct SharesByCount : std::is_trivially_copyable<T> {};

// How a node copy takes its keys: as objects of its own, or as byte copies
// of keys that a node it holds on to keeps alive (see SharesByCount).
enum class KeyCopy { kOwned, kBytes };

// Up to N objects of type T in inline raw storage, kept dense in [0, size()).
// Elements are constructed only when inserted, so T needs no default
// constructor and an empty node costs no constructor calls.
template <class T, std::size_t N>
class SlotArray {
  static constexpr bool kTrivial = std::is_trivially_copyable_v<T>;
  static constexpr bool kByBytes = SharesByCount<T>::value;

 public:
  SlotArray() noexcept {}  // user-provided: `new Node()` must not zero raw_
  SlotArray(const SlotArray& other) : SlotArray(other, KeyCopy::kOwned) {}
  // With kBytes (for types that share by count), byte copies of other's
  // elements, valid while other's elements live; the owner then calls
  // forget() or own_all() before they go.
  SlotArray(const SlotArray& other, KeyCopy how) {
    if (kTrivial || (kByBytes && how == KeyCopy::kBytes)) {
      copy_bytes(reinterpret_cast<char*>(raw_), reinterpret_cast<const char*>(other.raw_),
                 other.n_ * sizeof(T));
      n_ = other.n_;
    } else {
      for (; n_ < other.n_; ++n_) ::new (slot(n_)) T(other[n_]);
    }
  }
  SlotArray& operator=(const SlotArray&) = delete;
  ~SlotArray() { destroy(0, n_); }

  // Drops byte-copied elements without destroying them.
  void forget() { n_ = 0; }
  // Turns byte-copied elements into owners of what they hold: a copy of
  // each is made and left undestroyed, its count now the element's.
  void own_all() {
    if constexpr (!kTrivial) {
      for (std::uint32_t i = 0; i < n_; ++i) {
        alignas(T) unsigned char scratch[sizeof(T)];
        ::new (scratch) T((*this)[i]);
      }
    }
  }

  std::uint32_t size() const { return n_; }
  T& operator[](std::uint32_t i) { return *std::launder(reinterpret_cast<T*>(slot(i))); }
  const T& operator[](std::uint32_t i) const {
    return *std::launder(reinterpret_cast<const T*>(slot(i)));
  }

  template <class... Args>
  void emplace(std::uint32_t i, Args&&... args) {
    open_gap(i, 1);
    ::new (slot(i)) T(std::forward<Args>(args)...);
    ++n_;
  }

  void erase_range(std::uint32_t b, std::uint32_t e) {
    destroy(b, e);
    close_gap(b, e);
    n_ -= e - b;
  }

  // Moves src[b, e) to position `pos` of this array and removes it from src.
  void take(std::uint32_t pos, SlotArray& src, std::uint32_t b, std::uint32_t e) {
    const std::uint32_t cnt = e - b;
    open_gap(pos, cnt);
    if constexpr (kByBytes) {
      copy_bytes(slot(pos), src.slot(b), cnt * sizeof(T));
      n_ += cnt;
      src.close_gap(b, e);  // the moved elements live on here
      src.n_ -= cnt;
    } else {
      for (std::uint32_t j = 0; j < cnt; ++j) ::new (slot(pos + j)) T(std::move(src[b + j]));
      n_ += cnt;
      src.erase_range(b, e);
    }
  }

 private:
  char* slot(std::uint32_t i) { return reinterpret_cast<char*>(raw_) + std::size_t{i} * sizeof(T); }
  const char* slot(std::uint32_t i) const {
    return reinterpret_cast<const char*>(raw_) + std::size_t{i} * sizeof(T);
  }

  void destroy(std::uint32_t b, std::uint32_t e) {
    if constexpr (!std::is_trivially_destructible_v<T>) {
      for (std::uint32_t i = b; i < e; ++i) (*this)[i].~T();
    }
  }

  // Moves [pos, n_) up by k slots, leaving [pos, pos + k) unconstructed.
  void open_gap(std::uint32_t pos, std::uint32_t k) {
    assert(n_ + k <= N);
    if constexpr (kByBytes) {
      move_bytes(slot(pos + k), slot(pos), (n_ - pos) * sizeof(T));
    } else {
      for (std::uint32_t j = n_; j-- > pos;) {
        ::new (slot(j + k)) T(std::move((*this)[j]));
        (*this)[j].~T();
      }
    }
  }

  // Moves [e, n_) down to b; [b, e) must already be destroyed.
  void close_gap(std::uint32_t b, std::uint32_t e) {
    if constexpr (kByBytes) {
      move_bytes(slot(b), slot(e), (n_ - e) * sizeof(T));
    } else {
      for (std::uint32_t j = e; j < n_; ++j) {
        ::new (slot(j - (e - b))) T(std::move((*this)[j]));
        (*this)[j].~T();
      }
    }
  }

  std::uint32_t n_ = 0;
  alignas(T) unsigned char raw_[N * sizeof(T)];
};

// Keys of any type, stored as objects.
template <class K, std::size_t N>
class ObjectKeys {
 public:
  using View = const K&;

  // Whether a copy may hold byte copies of the keys (KeyCopy::kBytes).
  static constexpr bool kByBytes = SharesByCount<K>::value && !std::is_trivially_copyable_v<K>;

  ObjectKeys() = default;
  ObjectKeys(const ObjectKeys& other, std::size_t /*extra_bytes*/ = 0) : keys_(other.keys_) {}
  ObjectKeys(const ObjectKeys& other, KeyCopy how) : keys_(other.keys_, how) {}
  void forget() { keys_.forget(); }
  void own_all() { keys_.own_all(); }

  std::uint32_t size() const { return keys_.size(); }
  const K& view(std::uint32_t i) const { return keys_[i]; }

  // First i with key[i] >= q.
  template <class Q, class Compare>
  std::uint32_t lower_bound(const Q& q, const Compare& less) const {
    std::uint32_t lo = 0, hi = size();
    while (lo < hi) {
      const std::uint32_t mid = (lo + hi) / 2;
      if (less(keys_[mid], q)) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    return lo;
  }
  // First i with key[i] > q.
  template <class Q, class Compare>
  std::uint32_t upper_bound(const Q& q, const Compare& less) const {
    std::uint32_t lo = 0, hi = size();
    while (lo < hi) {
      const std::uint32_t mid = (lo + hi) / 2;
      if (less(q, keys_[mid])) {
        hi = mid;
      } else {
        lo = mid + 1;
      }
    }
    return lo;
  }

  template <class A>
  void emplace(std::uint32_t i, A&& key) {
    keys_.emplace(i, std::forward<A>(key));
  }
  void replace(std::uint32_t i, const K& key) { keys_[i] = key; }
  void erase(std::uint32_t i) { keys_.erase_range(i, i + 1); }
  void take(std::uint32_t pos, ObjectKeys& src, std::uint32_t b, std::uint32_t e) {
    keys_.take(pos, src.keys_, b, e);
  }
  void reserve_bytes(std::size_t) {}

 private:
  SlotArray<K, N> keys_;
};

// Up to N byte-string keys packed into one heap buffer: key i is
// bytes_[off_[i], off_[i + 1]). Keys stay in order, so inserting one moves the
// bytes after it; with nodes of a few kilobytes that is cheaper than the cache
// misses of chasing one heap block per key.
//
// Searches rarely touch the key bytes. All keys of a node share their first
// prefix_ bytes (neighbouring index keys share much: the attribute, the
// entity), and hint_[i] holds the next 4 bytes of key i as a big-endian
// number, zero-padded. Hints order like the keys they come from, except that
// equal hints leave the order open; so a binary search compares hints and
// reads key bytes only on a tie.
template <std::size_t N>
class PackedKeys {
 public:
  using View = std::string_view;

  static constexpr bool kByBytes = false;

  PackedKeys() noexcept { off_[0] = 0; }
  // `extra_bytes` reserves room for keys the caller is about to add, so a
  // copy made for an insert does not reallocate right away.
  PackedKeys(const PackedKeys& other, KeyCopy) : PackedKeys(other, std::size_t{0}) {}
  PackedKeys(const PackedKeys& other, std::size_t extra_bytes = 0)
      : n_(other.n_), cap_(checked_size(std::size_t{other.used()} + extra_bytes)), prefix_(other.prefix_) {
    if (cap_ != 0) bytes_ = static_cast<char*>(::operator new(cap_));
    copy_bytes(bytes_, other.bytes_, other.used());
    std::memcpy(off_, other.off_, (std::size_t{n_} + 1) * sizeof(off_[0]));
    std::memcpy(hint_, other.hint_, std::size_t{n_} * sizeof(hint_[0]));
  }
  PackedKeys& operator=(const PackedKeys&) = delete;
  ~PackedKeys() { ::operator delete(bytes_); }

  std::uint32_t size() const { return n_; }
  std::string_view view(std::uint32_t i) const {
    return {bytes_ + off_[i], std::size_t{off_[i + 1] - off_[i]}};
  }

  // First i with key[i] >= q.
  std::uint32_t lower_bound(std::string_view q) const { return search<false>(q); }
  // First i with key[i] > q.
  std::uint32_t upper_bound(std::string_view q) const { return search<true>(q); }

  // `key` must not point into this object's own buffer.
  void emplace(std::uint32_t i, std::string_view key) {
    assert(n_ < N);
    const std::uint32_t used = this->used();
    const std::uint32_t len = checked_size(key.size());
    grow(std::size_t{used} + len);
    char* at = bytes_ + off_[i];
    move_bytes(at + len, at, used - off_[i]);
    copy_bytes(at, key.data(), len);
    for (std::uint32_t j = n_ + 1; j > i; --j) off_[j] = off_[j - 1] + len;
    std::memmove(hint_ + i + 1, hint_ + i, (n_ - i) * sizeof(hint_[0]));
    ++n_;
    // A key inside the range shares the prefix of its neighbours; only a new
    // first or last key can shorten it.
    if ((i == 0 || i + 1 == n_) && update_prefix()) {
      rehint(0, n_);
    } else {
      rehint(i, i + 1);
    }
  }

  void replace(std::uint32_t i, std::string_view key) {
    erase_range(i, i + 1);
    emplace(i, key);
  }
  void erase(std::uint32_t i) { erase_range(i, i + 1); }

  void erase_range(std::uint32_t b, std::uint32_t e) {
    const std::uint32_t cnt = e - b;
    const std::uint32_t len = off_[e] - off_[b];
    move_bytes(bytes_ + off_[b], bytes_ + off_[e], used() - off_[e]);
    for (std::uint32_t j = e; j <= n_; ++j) off_[j - cnt] = off_[j] - len;
    std::memmove(hint_ + b, hint_ + e, (n_ - e) * sizeof(hint_[0]));
    const bool edge = b == 0 || e == n_;
    n_ -= cnt;
    if (edge && update_prefix()) rehint(0, n_);
  }

  // Moves src's keys [b, e) to position `pos` of this node and removes them
  // from src.
  void take(std::uint32_t pos, PackedKeys& src, std::uint32_t b, std::uint32_t e) {
    const std::uint32_t cnt = e - b;
    assert(n_ + cnt <= N);
    const std::uint32_t len = src.off_[e] - src.off_[b];
    const std::uint32_t used = this->used();
    grow(std::size_t{used} + len);
    char* at = bytes_ + off_[pos];
    move_bytes(at + len, at, used - off_[pos]);
    copy_bytes(at, src.bytes_ + src.off_[b], len);
    for (std::uint32_t j = n_; j > pos; --j) off_[j + cnt] = off_[j] + len;
    const std::uint32_t base = off_[pos];
    for (std::uint32_t k = 1; k <= cnt; ++k) off_[pos + k] = base + (src.off_[b + k] - src.off_[b]);
    std::memmove(hint_ + pos + cnt, hint_ + pos, (n_ - pos) * sizeof(hint_[0]));
    n_ += cnt;
    if (update_prefix()) {
      rehint(0, n_);
    } else {
      rehint(pos, pos + cnt);
    }
    src.erase_range(b, e);
  }

  // Sizes the buffer exactly, for nodes built once from sorted input.
  void reserve_bytes(std::size_t bytes) {
    if (bytes > cap_) reallocate(checked_size(bytes));
  }

 private:
  std::uint32_t used() const { return off_[n_]; }

  // Bytes [prefix_, prefix_ + 4) of `key`, big-endian, zero-padded.
  std::uint32_t hint_of(std::string_view key) const {
    std::uint32_t h = 0;
    const std::size_t avail = key.size() > prefix_ ? std::min<std::size_t>(4, key.size() - prefix_) : 0;
    for (std::size_t k = 0; k < avail; ++k) {
      h |= std::uint32_t{static_cast<unsigned char>(key[prefix_ + k])} << (24 - 8 * k);
    }
    return h;
  }

  void rehint(std::uint32_t b, std::uint32_t e) {
    for (std::uint32_t i = b; i < e; ++i) hint_[i] = hint_of(view(i));
  }

  // Sets prefix_ to the common prefix of all keys (that of the first and the
  // last, as they are sorted); returns whether it changed.
  bool update_prefix() {
    std::uint32_t p = 0;
    if (n_ > 0) {
      const std::string_view first = view(0), last = view(n_ - 1);
      const std::size_t n = std::min(first.size(), last.size());
      while (p < n && first[p] == last[p]) ++p;
    }
    if (p == prefix_) return false;
    prefix_ = p;
    return true;
  }

  template <bool kUpper>
  std::uint32_t search(std::string_view q) const {
    if (n_ == 0) return 0;
    // Compare q with the shared prefix first: a query outside it lies
    // before or after every key.
    const std::size_t head = std::min<std::size_t>(q.size(), prefix_);
    if (head != 0) {
      const int c = std::memcmp(q.data(), bytes_ + off_[0], head);
      if (c < 0) return 0;
      if (c > 0) return n_;
    }
    if (q.size() < prefix_) return 0;  // a proper prefix of every key
    const std::uint32_t qh = hint_of(q);
    std::uint32_t lo = 0, hi = n_;
    while (lo < hi) {
      const std::uint32_t mid = (lo + hi) / 2;
      const std::uint32_t h = hint_[mid];
      bool go_right;  // key[mid] < q (lower bound) or key[mid] <= q (upper)
      if (h != qh) {
        go_right = h < qh;
      } else {
        const std::string_view k = view(mid);
        const int c = k.substr(prefix_).compare(q.substr(prefix_));
        go_right = kUpper ? c <= 0 : c < 0;
      }
      if (go_right) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    return lo;
  }

  static std::uint32_t checked_size(std::size_t bytes) {
    // One node's keys are addressed with 32-bit offsets; only keys averaging
    // tens of megabytes could exceed that. Treated like an allocation failure.
    if (bytes > std::numeric_limits<std::uint32_t>::max()) {
      throw std::length_error("persistent map node keys exceed 4 GiB");
    }
    return static_cast<std::uint32_t>(bytes);
  }

  void grow(std::size_t need) {
    if (need <= cap_) return;
    reallocate(checked_size(std::max<std::size_t>(need, std::size_t{cap_} + cap_ / 2)));
  }

  void reallocate(std::uint32_t cap) {
    char* fresh = cap == 0 ? nullptr : static_cast<char*>(::operator new(cap));
    copy_bytes(fresh, bytes_, used());
    ::operator delete(bytes_);
    bytes_ = fresh;
    cap_ = cap;
  }

  std::uint32_t n_ = 0;
  std::uint32_t cap_ = 0;
  std::uint32_t prefix_ = 0;
  char* bytes_ = nullptr;
  std::uint32_t hint_[N];
  std::uint32_t off_[N + 1];
};

// A fixed set of N bits.
template <std::size_t N>
class SlotBits {
 public:
  bool test(std::size_t i) const { return (words_[i / 64] >> (i % 64)) & 1; }
  void set(std::size_t i) { words_[i / 64] |= std::uint64_t{1} << (i % 64); }
  void clear() {
    for (auto& w : words_) w = 0;
  }
  std::uint32_t count() const {
    std::uint32_t n = 0;
    for (const auto w : words_) n += static_cast<std::uint32_t>(std::popcount(w));
    return n;
  }

 private:
  std::uint64_t words_[(N + 63) / 64] = {};
};

template <class K, class Compare>
inline constexpr bool kPackedKeys =
    std::is_same_v<K, std::string> &&
    (std::is_same_v<Compare, std::less<>> || std::is_same_v<Compare, std::less<std::string>>);

template <class Compare>
concept TransparentCompare = requires { typename Compare::is_transparent; };

}  // namespace persistent_map_detail

template <class K, class V, class Compare = std::less<>, std::size_t NodeCapacity = 64>
class PersistentMap {
  static_assert(NodeCapacity >= 4 && NodeCapacity <= 255, "node capacity must be in [4, 255]");

  static constexpr bool kPacked = persistent_map_detail::kPackedKeys<K, Compare>;
  static constexpr std::uint32_t kCap = NodeCapacity;
  // Every node but the root keeps at least this many entries (leaves) or
  // children (inner nodes); this bounds the height and so the iterator stack.
  static constexpr std::uint32_t kLeafMin = std::max<std::uint32_t>(1, kCap / 4);
  static constexpr std::uint32_t kInnerMin = std::max<std::uint32_t>(2, kCap / 4);
  // Entries per leaf in a map built from sorted input: a little room is
  // left, so that inserting into a built map splits few leaves.
  static constexpr std::uint32_t kLeafFill = std::max<std::uint32_t>(kLeafMin, kCap - kCap / 8);
  // A node may hold one entry over capacity between an insert and its split.
  using Keys = std::conditional_t<kPacked, persistent_map_detail::PackedKeys<kCap + 1>,
                                  persistent_map_detail::ObjectKeys<K, kCap + 1>>;

 public:
  using key_type = K;
  using mapped_type = V;
  // What lookups and iteration hand out: std::string_view for packed keys,
  // otherwise const K&.
  using key_view = typename Keys::View;
  // What insert/set take: any string-like key for packed keys, otherwise K.
  using key_arg = std::conditional_t<kPacked, std::string_view, K>;

  class Iterator;

  PersistentMap() = default;
  PersistentMap(const PersistentMap& other) : root_(other.root_), size_(other.size_), cmp_(other.cmp_) {
    if (root_ != nullptr) retain(root_);
  }
  PersistentMap(PersistentMap&& other) noexcept
      : root_(std::exchange(other.root_, nullptr)), size_(std::exchange(other.size_, 0)), cmp_(other.cmp_) {}
  PersistentMap& operator=(PersistentMap other) noexcept {
    std::swap(root_, other.root_);
    std::swap(size_, other.size_);
    std::swap(cmp_, other.cmp_);
    return *this;
  }
  ~PersistentMap() {
    if (root_ != nullptr) release(root_);
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // Returns the value stored under `key`, or nullptr.
  const V* find(std::string_view key) const
    requires kPacked
  {
    return find_impl(key);
  }
  const V* find(const K& key) const
    requires(!kPacked)
  {
    return find_impl(key);
  }
  template <class Q>
    requires(!kPacked && persistent_map_detail::TransparentCompare<Compare>)
  const V* find(const Q& key) const {
    return find_impl(key);
  }

  // New version with `key` mapped to `value` (inserted or replaced).
  [[nodiscard]] PersistentMap insert(key_arg key, V value) const {
    PersistentMap next(*this);
    next.set(std::move(key), std::move(value));
    return next;
  }

  // New version without `key`; a copy of this one when `key` is absent.
  [[nodiscard]] PersistentMap erase(std::string_view key) const
    requires kPacked
  {
    return erase_impl(key);
  }
  [[nodiscard]] PersistentMap erase(const K& key) const
    requires(!kPacked)
  {
    return erase_impl(key);
  }
  template <class Q>
    requires(!kPacked && persistent_map_detail::TransparentCompare<Compare>)
  [[nodiscard]] PersistentMap erase(const Q& key) const {
    return erase_impl(key);
  }

  // Maps `key` to `value` in this map object, copying only shared nodes.
  void set(key_arg key, V value) {
    if (root_ == nullptr) root_ = new Leaf;
    const key_view probe = key;
    if (set_in(root_, probe, key, value)) ++size_;
    if (node_size(root_) > kCap) {
      auto* top = new Inner;
      top->kids.emplace(0, root_);
      root_ = top;
      split_child(top, 0);
    }
  }

  // Removes `key` from this map object, copying only shared nodes.
  void remove(std::string_view key)
    requires kPacked
  {
    remove_impl(key);
  }
  void remove(const K& key)
    requires(!kPacked)
  {
    remove_impl(key);
  }
  template <class Q>
    requires(!kPacked && persistent_map_detail::TransparentCompare<Compare>)
  void remove(const Q& key) {
    remove_impl(key);
  }
  // Removes `key`, which the caller has just found in this map object (no
  // change since): one descent instead of a lookup and a descent.
  void remove_present(const K& key)
    requires(!kPacked)
  {
    remove_known(key);
  }

  // Updates next to a key, for maps that hold at most one entry of each
  // class of an equivalence `same` that is coarser than the key order and
  // whose classes are ranges of it (so the entry of key's class, if any,
  // sits right before or at key's place). One descent, copying shared nodes
  // on the way, does what a lookup of the class and then an update would.
  // kUnknown means key's place is at the edge of a leaf where the class's
  // entry could be in the neighbouring leaf: no entry changed (nodes on the
  // path may have been copied, which readers cannot tell), and the caller
  // falls back to a lookup.
  //
  // These two are for batches of updates whose paths prefetch_paths has
  // just fetched: unlike the other updates, they do not ask for each node
  // on the way ahead of reading it, which would only repeat that work.
  enum class Adjacent { kAdded, kReplaced, kRemoved, kUnchanged, kAbsent, kUnknown };

  // Puts `key` in place of the entry of its class (kReplaced; kUnchanged
  // when that entry equals `key`), or adds it (kAdded).
  template <class Same>
  Adjacent set_adjacent(const K& key, V value, const Same& same)
    requires(!kPacked)
  {
    if (root_ == nullptr) {
      set(key, std::move(value));
      return Adjacent::kAdded;
    }
    const Adjacent r = set_adjacent_in(root_, key, value, same, false, false);
    if (r == Adjacent::kAdded) {
      ++size_;
      if (node_size(root_) > kCap) {
        auto* top = new Inner;
        top->kids.emplace(0, root_);
        root_ = top;
        split_child(top, 0);
      }
    }
    return r;
  }

  // Removes the entry of key's class (kRemoved), or reports that there is
  // none (kAbsent).
  template <class Same>
  Adjacent remove_adjacent(const K& key, const Same& same)
    requires(!kPacked)
  {
    if (root_ == nullptr) return Adjacent::kAbsent;
    const Adjacent r = remove_adjacent_in(root_, key, same, false, false);
    if (r == Adjacent::kRemoved) {
      --size_;
      settle_root();
    }
    return r;
  }

  // Brings the nodes on the paths to `keys` into cache ahead of updates to
  // them. An update descends one node at a time, and on a large map each
  // step waits for a node that is not in cache; here the paths of a batch of
  // keys go down together, a level at a time, so their nodes' misses
  // overlap instead of following one another. Reads only.
  template <class Q>
    requires(!kPacked)
  void prefetch_paths(const Q* keys, std::size_t count) const {
    if (root_ == nullptr || root_->leaf) return;
    constexpr std::size_t kWidth = 32;
    const Node* at[kWidth];
    for (std::size_t base = 0; base < count; base += kWidth) {
      const std::size_t n = std::min(kWidth, count - base);
      for (std::size_t i = 0; i < n; ++i) at[i] = root_;
      // Every leaf lies at the same depth, so one path tells when to stop.
      while (!at[0]->leaf) {
        for (std::size_t i = 0; i < n; ++i) {
          const auto* in = static_cast<const Inner*>(at[i]);
          at[i] = in->kids[child_index(in->keys, keys[base + i])];
          prefetch_node(at[i]);
        }
      }
    }
  }

  Iterator begin() const {
    Iterator it;
    if (root_ != nullptr) it.descend_leftmost(root_);
    return it;
  }
  Iterator end() const { return Iterator(); }

  // First entry whose key is not less than `key`.
  Iterator lower_bound(std::string_view key) const
    requires kPacked
  {
    return lower_bound_impl(key);
  }
  Iterator lower_bound(const K& key) const
    requires(!kPacked)
  {
    return lower_bound_impl(key);
  }
  template <class Q>
    requires(!kPacked && persistent_map_detail::TransparentCompare<Compare>)
  Iterator lower_bound(const Q& key) const {
    return lower_bound_impl(key);
  }

  // Builds a map from entries in strictly ascending key order in O(n), with
  // leaves filled to kLeafFill and full inner nodes. Input that is not
  // strictly ascending is sorted first, and of entries with equal keys the
  // last one wins, as if inserted in order.
  static PersistentMap from_sorted(std::vector<std::pair<K, V>>&& items);

 private:
  struct Node {
    explicit Node(bool is_leaf) : leaf(is_leaf) {}
    std::atomic<std::uint32_t> refs{1};
    const bool leaf;
  };
  struct Leaf : Node {
    static void* operator new(std::size_t) { return BlockCache<sizeof(Leaf)>::allocate(); }
    static void operator delete(void* p) noexcept { BlockCache<sizeof(Leaf)>::deallocate(p); }
    Leaf() : Node(true) {}
    Leaf(const Leaf& other, std::size_t extra_key_bytes)
        : Node(true), keys(other.keys, extra_key_bytes), vals(other.vals) {}
    Keys keys;
    persistent_map_detail::SlotArray<V, kCap + 1> vals;
  };
  // Child i holds the keys k with keys[i - 1] <= k < keys[i].
  //
  // A copy of an inner node borrows its children instead of counting a
  // reference on each: it holds one reference to the node it was copied
  // from, its origin, which keeps them all alive. Counting on every child
  // would touch one node per child, rarely in cache, for each node on a
  // copied path, and the version the copy came from undoes those counts
  // when it goes; that traffic was most of the cost of an update on a large
  // map. A borrowing node owns (holds a counted reference to) only the
  // children it has replaced or adopted since, marked in `owned`. Its
  // borrowed children stay exactly where they are in the origin: a node
  // first becomes materialized (owns every child, drops its origin)
  // before its children are inserted, removed or moved. An origin is
  // always materialized, so origins never chain, and a node that owns many
  // children is copied materialized, which bounds how many replaced
  // children an origin keeps alive for its borrowers.
  struct Inner : Node {
    static void* operator new(std::size_t) { return BlockCache<sizeof(Inner)>::allocate(); }
    static void operator delete(void* p) noexcept { BlockCache<sizeof(Inner)>::deallocate(p); }
    Inner() : Node(false) {}
    Inner(const Inner& other) : Inner(other, borrow_from(other)) {}
    // A copy that borrows from `from` (null: a materialized copy). Keys that
    // share by count are taken as byte copies of the origin's, as the
    // children are.
    Inner(const Inner& other, const Inner* from)
        : Node(false),
          keys(other.keys, from != nullptr && Keys::kByBytes ? persistent_map_detail::KeyCopy::kBytes
                                                             : persistent_map_detail::KeyCopy::kOwned),
          kids(other.kids) {
      if (from == nullptr) {
        for (std::uint32_t i = 0; i < kids.size(); ++i) retain(kids[i]);
        return;
      }
      origin = const_cast<Inner*>(from);
      retain(origin);
      if (other.origin != nullptr) {
        owned = other.owned;
        for (std::uint32_t i = 0; i < kids.size(); ++i) {
          if (owned.test(i)) retain(kids[i]);
        }
      }
    }
    ~Inner() {
      for (std::uint32_t i = 0; i < kids.size(); ++i) {
        if (owns(i)) release(kids[i]);
      }
      if constexpr (Keys::kByBytes) {
        if (origin != nullptr) keys.forget();
      }
      if (origin != nullptr) release(origin);
    }
    // The node a copy of `other` borrows from: other's origin, or other
    // itself when materialized; null when other owns so many children that
    // the copy should own all of them.
    static const Inner* borrow_from(const Inner& other) {
      if (other.origin == nullptr) return &other;
      if (other.owned.count() > kMaxOwnedWhenBorrowing) return nullptr;
      return static_cast<const Inner*>(other.origin);
    }
    bool owns(std::uint32_t i) const { return origin == nullptr || owned.test(i); }

    Keys keys;
    persistent_map_detail::SlotArray<Node*, kCap + 1> kids;
    Node* origin = nullptr;  // null: materialized, owns every child
    persistent_map_detail::SlotBits<kCap + 1> owned;  // meaningful while origin is set
  };
  // Above this many owned children a borrowing node is copied materialized.
  static constexpr std::uint32_t kMaxOwnedWhenBorrowing = std::max<std::uint32_t>(2, kCap / 4);

  // Makes a borrowing node own every child and let go of its origin, before
  // its children move. `in` is reachable only through the caller's path.
  static void materialize(Inner* in) {
    if (in->origin == nullptr) return;
    if constexpr (Keys::kByBytes) in->keys.own_all();
    for (std::uint32_t i = 0; i < in->kids.size(); ++i) {
      if (!in->owned.test(i)) retain(in->kids[i]);
    }
    Node* origin = std::exchange(in->origin, nullptr);
    in->owned.clear();
    release(origin);
  }

  // Makes child ci a counted reference of `in` before the caller descends
  // into it to change it; a borrowed child then shows as shared, so the
  // descent copies it rather than editing the origin's child.
  static void adopt(Inner* in, std::uint32_t ci) {
    if (in->owns(ci)) return;
    retain(in->kids[ci]);
    in->owned.set(ci);
  }

  // Height bound: a non-root inner node has at least kInnerMin >= 2 children,
  // so 2^64 entries fit in 64 / floor(log2(kInnerMin)) + 1 inner levels.
  static constexpr std::uint32_t kMaxDepth = 64 / (std::bit_width(kInnerMin) - 1) + 1;

  static void retain(Node* n) { n->refs.fetch_add(1, std::memory_order_relaxed); }
  static void release(Node* n) {
    // acq_rel: the last owner deletes only after every other owner's reads
    // of the node are done. The only owner need not count down: no one
    // else can take a reference meanwhile.
    if (n->refs.load(std::memory_order_acquire) == 1 || n->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      if (n->leaf) {
        delete static_cast<Leaf*>(n);
      } else {
        delete static_cast<Inner*>(n);
      }
    }
  }
  // A node with one reference is reachable only through the slot being
  // written, provided the path above it was made unique first.
  static bool unique(const Node* n) { return n->refs.load(std::memory_order_acquire) == 1; }

  static std::uint32_t node_size(const Node* n) {
    return n->leaf ? static_cast<const Leaf*>(n)->keys.size() : static_cast<const Inner*>(n)->kids.size();
  }

  static std::size_t key_bytes(key_view key) {
    if constexpr (kPacked) {
      return key.size();
    } else {
      return 0;
    }
  }

  template <class A, class B>
  bool less(const A& a, const B& b) const {
    if constexpr (kPacked) {
      return std::string_view(a) < std::string_view(b);
    } else {
      return cmp_(a, b);
    }
  }

  template <class Q>
  std::uint32_t leaf_lower_bound(const Keys& keys, const Q& key) const {
    if constexpr (kPacked) {
      return keys.lower_bound(key);
    } else {
      return keys.lower_bound(key, cmp_);
    }
  }

  // Index of the child whose range holds `key`.
  template <class Q>
  std::uint32_t child_index(const Keys& seps, const Q& key) const {
    if constexpr (kPacked) {
      return seps.upper_bound(key);
    } else {
      return seps.upper_bound(key, cmp_);
    }
  }

  // A key s with left < s <= right, for the parent of two adjacent nodes.
  // Byte strings use the shortest prefix of `right` that exceeds `left`,
  // which keeps inner nodes small.
  static key_view separator(key_view left, key_view right) {
    if constexpr (kPacked) {
      const std::size_t n = std::min(left.size(), right.size());
      std::size_t p = 0;
      while (p < n && left[p] == right[p]) ++p;
      return right.substr(0, p + 1);
    } else {
      (void)left;
      return right;
    }
  }

  template <class Q>
  const V* find_impl(const Q& key) const {
    const Node* n = root_;
    if (n == nullptr) return nullptr;
    while (!n->leaf) {
      const auto* in = static_cast<const Inner*>(n);
      n = in->kids[child_index(in->keys, key)];
    }
    const auto* leaf = static_cast<const Leaf*>(n);
    const std::uint32_t i = leaf_lower_bound(leaf->keys, key);
    if (i == leaf->keys.size() || less(key, leaf->keys.view(i))) return nullptr;
    return &leaf->vals[i];
  }

  template <class Q>
  Iterator lower_bound_impl(const Q& key) const {
    Iterator it;
    const Node* n = root_;
    if (n == nullptr) return it;
    while (!n->leaf) {
      const auto* in = static_cast<const Inner*>(n);
      const std::uint32_t ci = child_index(in->keys, key);
      it.push(in, ci);
      n = in->kids[ci];
    }
    const auto* leaf = static_cast<const Leaf*>(n);
    it.leaf_ = leaf;
    it.idx_ = leaf_lower_bound(leaf->keys, key);
    if (it.idx_ == leaf->keys.size()) it.next_leaf();
    return it;
  }

  template <class Q>
  PersistentMap erase_impl(const Q& key) const {
    PersistentMap next(*this);
    next.remove_impl(key);
    return next;
  }

  // Inserts or replaces in the subtree at `slot`, first replacing *slot by a
  // private copy when it is shared. Returns true when an entry was added. The
  // node at *slot may end one entry over capacity; the caller splits it.
  bool set_in(Node*& slot, key_view probe, key_arg& key, V& value) {
    prefetch_node(slot);
    if (slot->leaf) {
      auto* leaf = static_cast<Leaf*>(slot);
      const std::uint32_t i = leaf_lower_bound(leaf->keys, probe);
      const bool found = i < leaf->keys.size() && !less(probe, leaf->keys.view(i));
      if (!unique(leaf)) {
        auto* copy = new Leaf(*leaf, found ? 0 : key_bytes(probe));
        release(leaf);
        slot = leaf = copy;
      }
      if (found) {
        leaf->vals[i] = std::move(value);
        return false;
      }
      leaf->keys.emplace(i, std::move(key));
      leaf->vals.emplace(i, std::move(value));
      return true;
    }
    Inner* in = unshare_inner(slot);
    const std::uint32_t ci = child_index(in->keys, probe);
    adopt(in, ci);
    const bool added = set_in(in->kids[ci], probe, key, value);
    if (node_size(in->kids[ci]) > kCap) split_child(in, ci);
    return added;
  }

  template <class Q>
  void remove_impl(const Q& key) {
    // Checking first avoids copying a path for a key that is not there.
    if (find_impl(key) == nullptr) return;
    remove_known(key);
  }

  template <class Q>
  void remove_known(const Q& key) {
    remove_in(root_, key);
    --size_;
    settle_root();
  }

  // After a removal: an empty root leaf goes, a root with one child hands
  // over to it.
  void settle_root() {
    if (root_->leaf) {
      if (node_size(root_) == 0) {
        release(root_);
        root_ = nullptr;
      }
    } else if (node_size(root_) == 1) {
      auto* top = static_cast<Inner*>(root_);  // unique: remove_in made it so
      materialize(top);
      Node* child = top->kids[0];
      top->kids.erase_range(0, 1);  // hands the reference over to root_
      root_ = child;
      release(top);
    }
  }

  // Where the entry of key's class sits in a leaf: its index, or -1 when
  // the leaf has none; kUnknown when the leaf cannot tell (see Adjacent).
  template <class Same>
  static std::int64_t class_index(const Leaf* leaf, std::uint32_t i, const K& key, const Same& same,
                                  bool has_left, bool has_right, bool& unknown) {
    const std::uint32_t n = leaf->keys.size();
    unknown = false;
    if (i < n && same(leaf->keys.view(i), key)) return i;
    if (i > 0 && same(leaf->keys.view(i - 1), key)) return i - 1;
    unknown = (i == 0 && has_left) || (i == n && has_right);
    return -1;
  }

  template <class Same>
  Adjacent set_adjacent_in(Node*& slot, const K& key, V& value, const Same& same, bool has_left,
                           bool has_right) {
    if (slot->leaf) {
      auto* leaf = static_cast<Leaf*>(slot);
      const std::uint32_t i = leaf_lower_bound(leaf->keys, key);
      bool unknown = false;
      const std::int64_t j = class_index(leaf, i, key, same, has_left, has_right, unknown);
      if (unknown) return Adjacent::kUnknown;
      if (j >= 0 && leaf->keys.view(static_cast<std::uint32_t>(j)) == key) return Adjacent::kUnchanged;
      leaf = static_cast<Leaf*>(unshare(slot));
      if (j >= 0) {
        // The class's neighbours belong to other classes, so `key` keeps
        // the order where the old entry stood; and the descent by `key`
        // chose this leaf, so the separators above allow it here.
        const auto at = static_cast<std::uint32_t>(j);
        leaf->keys.replace(at, key);
        leaf->vals[at] = std::move(value);
        return Adjacent::kReplaced;
      }
      leaf->keys.emplace(i, key);
      leaf->vals.emplace(i, std::move(value));
      return Adjacent::kAdded;
    }
    Inner* in = unshare_inner(slot);
    const std::uint32_t ci = child_index(in->keys, key);
    adopt(in, ci);
    const Adjacent r = set_adjacent_in(in->kids[ci], key, value, same, has_left || ci > 0,
                                       has_right || ci + 1 < in->kids.size());
    if (node_size(in->kids[ci]) > kCap) split_child(in, ci);
    return r;
  }

  template <class Same>
  Adjacent remove_adjacent_in(Node*& slot, const K& key, const Same& same, bool has_left, bool has_right) {
    if (slot->leaf) {
      auto* leaf = static_cast<Leaf*>(slot);
      const std::uint32_t i = leaf_lower_bound(leaf->keys, key);
      bool unknown = false;
      const std::int64_t j = class_index(leaf, i, key, same, has_left, has_right, unknown);
      if (unknown) return Adjacent::kUnknown;
      if (j < 0) return Adjacent::kAbsent;
      leaf = static_cast<Leaf*>(unshare(slot));
      const auto at = static_cast<std::uint32_t>(j);
      leaf->keys.erase(at);
      leaf->vals.erase_range(at, at + 1);
      return Adjacent::kRemoved;
    }
    Inner* in = unshare_inner(slot);
    const std::uint32_t ci = child_index(in->keys, key);
    adopt(in, ci);
    const Adjacent r =
        remove_adjacent_in(in->kids[ci], key, same, has_left || ci > 0, has_right || ci + 1 < in->kids.size());
    if (r == Adjacent::kRemoved) {
      const Node* child = in->kids[ci];
      if (node_size(child) < (child->leaf ? kLeafMin : kInnerMin)) rebalance(in, ci);
    }
    return r;
  }

  // Removes a key known to be present from the subtree at `slot`, copying
  // shared nodes on the way; a child left under its minimum is merged with
  // or refilled from a sibling.
  template <class Q>
  void remove_in(Node*& slot, const Q& key) {
    prefetch_node(slot);
    if (slot->leaf) {
      auto* leaf = static_cast<Leaf*>(unshare(slot));
      const std::uint32_t i = leaf_lower_bound(leaf->keys, key);
      leaf->keys.erase(i);
      leaf->vals.erase_range(i, i + 1);
      return;
    }
    Inner* in = unshare_inner(slot);
    const std::uint32_t ci = child_index(in->keys, key);
    adopt(in, ci);
    remove_in(in->kids[ci], key);
    const Node* child = in->kids[ci];
    if (node_size(child) < (child->leaf ? kLeafMin : kInnerMin)) rebalance(in, ci);
  }

  // Asks for every cache line of a node at once: an update reads a few
  // keys of each node on its path by binary search and then copies the
  // node when shared, and on a large map most of those nodes are not in
  // cache; fetched together, their lines arrive in about the time of one.
  static void prefetch_node(const Node* n) {
    constexpr std::size_t kBytes = std::max(sizeof(Leaf), sizeof(Inner));
    const char* p = reinterpret_cast<const char*>(n);
    // Unrolled: a loop would spend more instructions counting than asking.
#pragma GCC unroll 32
    for (std::size_t off = 0; off < kBytes; off += 64) __builtin_prefetch(p + off);
  }

  static Node* unshare(Node*& slot) {
    if (!unique(slot)) {
      Node* copy = slot->leaf ? static_cast<Node*>(new Leaf(*static_cast<Leaf*>(slot), 0))
                              : static_cast<Node*>(new Inner(*static_cast<Inner*>(slot)));
      release(slot);
      slot = copy;
    }
    return slot;
  }
  static Inner* unshare_inner(Node*& slot) { return static_cast<Inner*>(unshare(slot)); }

  // Splits the over-full child `ci` of `parent` into two halves.
  static void split_child(Inner* parent, std::uint32_t ci) {
    materialize(parent);
    Node* child = parent->kids[ci];
    if (child->leaf) {
      auto* left = static_cast<Leaf*>(child);
      auto* right = new Leaf;
      const std::uint32_t n = left->keys.size();
      const std::uint32_t mid = n / 2;
      right->keys.take(0, left->keys, mid, n);
      right->vals.take(0, left->vals, mid, n);
      parent->keys.emplace(ci, separator(left->keys.view(mid - 1), right->keys.view(0)));
      parent->kids.emplace(ci + 1, right);
    } else {
      auto* left = static_cast<Inner*>(child);
      materialize(left);
      auto* right = new Inner;
      const std::uint32_t n = left->kids.size();
      const std::uint32_t mid = n / 2;
      right->kids.take(0, left->kids, mid, n);
      right->keys.take(0, left->keys, mid, n - 1);
      // keys[mid - 1] separated the two halves; it moves up.
      parent->keys.emplace(ci, left->keys.view(mid - 1));
      left->keys.erase(mid - 1);
      parent->kids.emplace(ci + 1, right);
    }
  }

  // Restores the minimum fill of child `ci` of `parent` by merging it with a
  // neighbour or moving entries over from one.
  void rebalance(Inner* parent, std::uint32_t ci) {
    const std::uint32_t li = ci > 0 ? ci - 1 : ci;
    const std::uint32_t ri = li + 1;
    materialize(parent);
    Node* left_node = unshare(parent->kids[li]);
    Node* right_node = unshare(parent->kids[ri]);
    if (left_node->leaf) {
      auto* left = static_cast<Leaf*>(left_node);
      auto* right = static_cast<Leaf*>(right_node);
      const std::uint32_t ln = left->keys.size(), rn = right->keys.size();
      if (ln + rn <= kCap) {
        left->keys.take(ln, right->keys, 0, rn);
        left->vals.take(ln, right->vals, 0, rn);
        remove_right_sibling(parent, li);
        return;
      }
      const std::uint32_t target = (ln + rn) / 2;
      if (ln < target) {
        left->keys.take(ln, right->keys, 0, target - ln);
        left->vals.take(ln, right->vals, 0, target - ln);
      } else {
        right->keys.take(0, left->keys, target, ln);
        right->vals.take(0, left->vals, target, ln);
      }
      const std::uint32_t lnew = left->keys.size();
      parent->keys.replace(li, separator(left->keys.view(lnew - 1), right->keys.view(0)));
      return;
    }
    auto* left = static_cast<Inner*>(left_node);
    auto* right = static_cast<Inner*>(right_node);
    materialize(left);
    materialize(right);
    const std::uint32_t ln = left->kids.size(), rn = right->kids.size();
    if (ln + rn <= kCap) {
      left->keys.emplace(ln - 1, parent->keys.view(li));
      left->keys.take(ln, right->keys, 0, rn - 1);
      left->kids.take(ln, right->kids, 0, rn);
      remove_right_sibling(parent, li);
      return;
    }
    const std::uint32_t target = (ln + rn) / 2;
    if (ln < target) {
      // The parent separator comes down to the left; the key between the
      // last child moved and the first child kept goes up.
      const std::uint32_t cnt = target - ln;
      left->keys.emplace(ln - 1, parent->keys.view(li));
      left->keys.take(ln, right->keys, 0, cnt - 1);
      left->kids.take(ln, right->kids, 0, cnt);
      parent->keys.replace(li, right->keys.view(0));
      right->keys.erase(0);
    } else {
      const std::uint32_t cnt = ln - target;
      right->keys.emplace(0, parent->keys.view(li));
      right->keys.take(0, left->keys, ln - cnt, ln - 1);
      right->kids.take(0, left->kids, ln - cnt, ln);
      parent->keys.replace(li, left->keys.view(ln - cnt - 1));
      left->keys.erase(ln - cnt - 1);
    }
  }

  // Drops child li + 1 of `parent` after its contents moved into child li.
  static void remove_right_sibling(Inner* parent, std::uint32_t li) {
    Node* right = parent->kids[li + 1];
    parent->keys.erase(li);
    parent->kids.erase_range(li + 1, li + 2);
    release(right);
  }

  Node* root_ = nullptr;
  std::size_t size_ = 0;
  [[no_unique_address]] Compare cmp_{};
};

// Forward iterator over entries in key order. It walks leaf by leaf, keeping
// the path of inner nodes above the current leaf (a fixed array; see
// kMaxDepth) because leaves shared between versions cannot link to siblings.
template <class K, class V, class Compare, std::size_t NodeCapacity>
class PersistentMap<K, V, Compare, NodeCapacity>::Iterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using difference_type = std::ptrdiff_t;
  using value_type = std::pair<key_view, const V&>;
  using reference = value_type;

  struct ArrowProxy {
    value_type entry;
    const value_type* operator->() const { return &entry; }
  };

  Iterator() = default;

  key_view key() const { return leaf_->keys.view(idx_); }
  const V& value() const { return leaf_->vals[idx_]; }
  reference operator*() const { return {key(), value()}; }
  ArrowProxy operator->() const { return ArrowProxy{{key(), value()}}; }

  Iterator& operator++() {
    if (++idx_ == leaf_->keys.size()) next_leaf();
    return *this;
  }
  Iterator operator++(int) {
    Iterator old = *this;
    ++*this;
    return old;
  }

  bool operator==(const Iterator& other) const { return leaf_ == other.leaf_ && idx_ == other.idx_; }

 private:
  friend class PersistentMap;

  void push(const Inner* in, std::uint32_t child) {
    if (depth_ >= kMaxDepth) std::abort();  // unreachable: kMaxDepth bounds the height
    path_[depth_] = in;
    pos_[depth_] = static_cast<std::uint8_t>(child);
    ++depth_;
  }

  void descend_leftmost(const Node* n) {
    while (!n->leaf) {
      const auto* in = static_cast<const Inner*>(n);
      push(in, 0);
      n = in->kids[0];
    }
    leaf_ = static_cast<const Leaf*>(n);
    idx_ = 0;
  }

  // Moves to the first entry of the next leaf, or to end().
  void next_leaf() {
    while (depth_ > 0) {
      const Inner* in = path_[depth_ - 1];
      const std::uint32_t next = pos_[depth_ - 1] + 1u;
      if (next < in->kids.size()) {
        pos_[depth_ - 1] = static_cast<std::uint8_t>(next);
        descend_leftmost(in->kids[next]);
        return;
      }
      --depth_;
    }
    leaf_ = nullptr;
    idx_ = 0;
  }

  const Leaf* leaf_ = nullptr;
  std::uint32_t idx_ = 0;
  std::uint32_t depth_ = 0;
  const Inner* path_[kMaxDepth] = {};
  std::uint8_t pos_[kMaxDepth] = {};
};

template <class K, class V, class Compare, std::size_t NodeCapacity>
PersistentMap<K, V, Compare, NodeCapacity> PersistentMap<K, V, Compare, NodeCapacity>::from_sorted(
    std::vector<std::pair<K, V>>&& items) {
  PersistentMap map;
  const auto key_less = [&map](const std::pair<K, V>& a, const std::pair<K, V>& b) {
    return map.less(a.first, b.first);
  };
  if (std::adjacent_find(items.begin(), items.end(), [&](const auto& a, const auto& b) {
        return !key_less(a, b);
      }) != items.end()) {
    std::stable_sort(items.begin(), items.end(), key_less);
    std::size_t kept = 0;
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (kept > 0 && !key_less(items[kept - 1], items[i])) {
        items[kept - 1] = std::move(items[i]);
      } else if (kept++ != i) {
        items[kept - 1] = std::move(items[i]);
      }
    }
    items.resize(kept);
  }
  const std::size_t n = items.size();
  if (n == 0) return map;

  // Group sizes for `count` elements in nodes of `fill`: all of that size
  // except the last, which borrows from the one before it when under `min`.
  const auto group_sizes = [](std::size_t count, std::uint32_t min, std::uint32_t fill) {
    std::vector<std::uint32_t> sizes(count / fill, fill);
    if (const auto rest = static_cast<std::uint32_t>(count % fill); rest != 0) sizes.push_back(rest);
    if (sizes.size() >= 2 && sizes.back() < min) {
      const std::uint32_t total = sizes[sizes.size() - 2] + sizes.back();
      sizes[sizes.size() - 2] = total - total / 2;
      sizes.back() = total / 2;
    }
    return sizes;
  };

  // Separators point into the leaves' keys, which stay put during the build.
  using SepRef = std::conditional_t<kPacked, std::string_view, const K*>;
  const auto hold = [](key_view k) -> SepRef {
    if constexpr (kPacked) {
      return k;
    } else {
      return &k;
    }
  };
  const auto view_of = [](SepRef s) -> key_view {
    if constexpr (kPacked) {
      return s;
    } else {
      return *s;
    }
  };

  std::vector<Node*> level;
  std::vector<SepRef> seps;  // seps[i] lies between level[i] and level[i + 1]
  {
    std::size_t at = 0;
    for (const std::uint32_t count : group_sizes(n, kLeafMin, kLeafFill)) {
      auto* leaf = new Leaf;
      if constexpr (kPacked) {
        std::size_t bytes = 0;
        for (std::size_t i = at; i < at + count; ++i) bytes += items[i].first.size();
        leaf->keys.reserve_bytes(bytes);
      }
      for (std::uint32_t i = 0; i < count; ++i, ++at) {
        leaf->keys.emplace(i, std::move(items[at].first));
        leaf->vals.emplace(i, std::move(items[at].second));
      }
      if (!level.empty()) {
        const auto* prev = static_cast<const Leaf*>(level.back());
        seps.push_back(hold(separator(prev->keys.view(prev->keys.size() - 1), leaf->keys.view(0))));
      }
      level.push_back(leaf);
    }
  }
  while (level.size() > 1) {
    std::vector<Node*> up;
    std::vector<SepRef> up_seps;
    std::size_t at = 0;
    for (const std::uint32_t count : group_sizes(level.size(), kInnerMin, kCap)) {
      auto* in = new Inner;
      if constexpr (kPacked) {
        std::size_t bytes = 0;
        for (std::size_t i = at; i + 1 < at + count; ++i) bytes += seps[i].size();
        in->keys.reserve_bytes(bytes);
      }
      for (std::uint32_t i = 0; i < count; ++i) {
        in->kids.emplace(i, level[at + i]);
        if (i + 1 < count) in->keys.emplace(i, view_of(seps[at + i]));
      }
      at += count;
      if (at < level.size()) up_seps.push_back(seps[at - 1]);
      up.push_back(in);
    }
    level = std::move(up);
    seps = std::move(up_seps);
  }
  map.root_ = level[0];
  map.size_ = n;
  return map;
}

}  // namespace velmor
