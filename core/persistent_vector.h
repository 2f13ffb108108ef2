// PersistentVector: an append-only sequence whose versions share structure.
//
// A PersistentVector is a value. Copying one is O(1) (two reference-count
// bumps), and `push_back` returns a new version while the original stays as
// it was. Inside is a 32-way trie of full 32-element leaves plus a separate
// tail leaf holding the last 1 to 32 elements, so indexing walks at most
// log32(n) nodes and most appends touch only the tail. The owner of a vector
// object may also `append` in place; that copies only nodes still shared with
// other versions.
//
// Thread safety: any number of threads may call const methods on one vector,
// or on versions that share nodes, while other threads derive versions of
// their own and append to those. Non-const methods on one vector object need
// external synchronization, as for any value. An iterator refers to nodes,
// not to the vector object: it stays valid while some vector holding the
// version it came from (that object, a copy or a moved-to object) is alive
// and not appended to in place.
#pragma once

#include <atomic>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <new>
#include <utility>

namespace velmor {

template <class T>
class PersistentVector {
  static constexpr unsigned kBits = 5;
  static constexpr std::size_t kWidth = std::size_t{1} << kBits;
  static constexpr std::size_t kMask = kWidth - 1;

 public:
  class Iterator;

  PersistentVector() = default;
  PersistentVector(const PersistentVector& other)
      : root_(other.root_), tail_(other.tail_), size_(other.size_), shift_(other.shift_) {
    if (root_ != nullptr) retain(root_);
    if (tail_ != nullptr) retain(tail_);
  }
  PersistentVector(PersistentVector&& other) noexcept
      : root_(std::exchange(other.root_, nullptr)),
        tail_(std::exchange(other.tail_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        shift_(std::exchange(other.shift_, 0)) {}
  PersistentVector& operator=(PersistentVector other) noexcept {
    std::swap(root_, other.root_);
    std::swap(tail_, other.tail_);
    std::swap(size_, other.size_);
    std::swap(shift_, other.shift_);
    return *this;
  }
  ~PersistentVector() {
    if (root_ != nullptr) release(root_);
    if (tail_ != nullptr) release(tail_);
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // Element i; i must be below size().
  const T& operator[](std::size_t i) const {
    assert(i < size_);
    return block_for(i)[i & kMask];
  }
  // Element i, or nullptr when i is out of range.
  const T* at(std::size_t i) const { return i < size_ ? &block_for(i)[i & kMask] : nullptr; }

  // New version with `value` appended.
  [[nodiscard]] PersistentVector push_back(T value) const {
    PersistentVector next(*this);
    next.append(std::move(value));
    return next;
  }

  // Appends `value` to this vector object, copying only shared nodes.
  void append(T value) {
    if (tail_ != nullptr && tail_->count < kWidth) {
      if (!unique(tail_)) {
        Leaf* copy = new Leaf(*tail_);
        release(tail_);
        tail_ = copy;
      }
      tail_->push(std::move(value));
    } else {
      Leaf* fresh = new Leaf;
      fresh->push(std::move(value));
      if (tail_ != nullptr) push_tail(tail_);  // hands our reference to the trie
      tail_ = fresh;
    }
    ++size_;
  }

  Iterator begin() const { return Iterator(*this, 0); }
  Iterator end() const { return Iterator(*this, size_); }

 private:
  struct Node {
    explicit Node(bool is_leaf) : leaf(is_leaf) {}
    std::atomic<std::uint32_t> refs{1};
    const bool leaf;
  };
  struct Leaf : Node {
    Leaf() : Node(true) {}
    Leaf(const Leaf& other) : Node(true) {
      for (; count < other.count; ++count) ::new (&raw[count * sizeof(T)]) T(other.items()[count]);
    }
    ~Leaf() {
      for (std::size_t i = 0; i < count; ++i) items()[i].~T();
    }
    T* items() { return std::launder(reinterpret_cast<T*>(raw)); }
    const T* items() const { return std::launder(reinterpret_cast<const T*>(raw)); }
    void push(T&& value) {
      ::new (&raw[count * sizeof(T)]) T(std::move(value));
      ++count;
    }
    std::size_t count = 0;
    alignas(T) unsigned char raw[kWidth * sizeof(T)];
  };
  struct Inner : Node {
    Inner() : Node(false) {}
    Inner(const Inner& other) : Node(false) {
      for (std::size_t i = 0; i < kWidth; ++i) {
        kids[i] = other.kids[i];
        if (kids[i] != nullptr) retain(kids[i]);
      }
    }
    ~Inner() {
      for (Node* kid : kids) {
        if (kid != nullptr) release(kid);
      }
    }
    Node* kids[kWidth] = {};
  };

  static void retain(Node* n) { n->refs.fetch_add(1, std::memory_order_relaxed); }
  static void release(Node* n) {
    // acq_rel: the last owner deletes only after every other owner's reads
    // of the node are done.
    if (n->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      if (n->leaf) {
        delete static_cast<Leaf*>(n);
      } else {
        delete static_cast<Inner*>(n);
      }
    }
  }
  static bool unique(const Node* n) { return n->refs.load(std::memory_order_acquire) == 1; }

  // Elements [0, tail_offset()) live in the trie, the rest in the tail.
  std::size_t tail_offset() const { return size_ - (tail_ != nullptr ? tail_->count : 0); }

  // The 32-element block holding element i.
  const T* block_for(std::size_t i) const { return block_in(root_, shift_, tail_, tail_offset(), i); }
  static const T* block_in(const Node* root, unsigned shift, const Leaf* tail, std::size_t tail_offset,
                           std::size_t i) {
    if (i >= tail_offset) return tail->items();
    const Node* n = root;
    for (unsigned level = shift; level > 0; level -= kBits) {
      n = static_cast<const Inner*>(n)->kids[(i >> level) & kMask];
    }
    return static_cast<const Leaf*>(n)->items();
  }

  // Moves the full tail into the trie. The trie below a root at `shift_`
  // holds 32 << shift_ elements; when full, a new root is put on top.
  void push_tail(Leaf* full) {
    const std::size_t offset = tail_offset();
    if (root_ == nullptr) {
      root_ = full;
      shift_ = 0;
    } else if (offset == (kWidth << shift_)) {
      auto* top = new Inner;
      top->kids[0] = root_;
      top->kids[1] = new_path(shift_, full);
      root_ = top;
      shift_ += kBits;
    } else {
      root_ = push_tail_at(shift_, root_, offset, full);
    }
  }

  // Puts `full` at element index `offset` below `node` (an inner node at
  // `level`), copying `node` first when shared. Returns the node to store.
  static Node* push_tail_at(unsigned level, Node* node, std::size_t offset, Leaf* full) {
    Inner* in = static_cast<Inner*>(node);
    if (!unique(in)) {
      in = new Inner(*in);
      release(node);
    }
    Node*& slot = in->kids[(offset >> level) & kMask];
    if (level == kBits) {
      slot = full;
    } else if (slot == nullptr) {
      slot = new_path(level - kBits, full);
    } else {
      slot = push_tail_at(level - kBits, slot, offset, full);
    }
    return in;
  }

  // A chain of inner nodes down to `leaf`, which ends up at `level` below.
  static Node* new_path(unsigned level, Leaf* leaf) {
    if (level == 0) return leaf;
    auto* in = new Inner;
    in->kids[0] = new_path(level - kBits, leaf);
    return in;
  }

  Node* root_ = nullptr;
  Leaf* tail_ = nullptr;
  std::size_t size_ = 0;
  unsigned shift_ = 0;  // bits of index consumed above the leaves
};

// Forward iterator in index order; it looks up a block once per 32 elements.
template <class T>
class PersistentVector<T>::Iterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using difference_type = std::ptrdiff_t;
  using value_type = T;
  using pointer = const T*;
  using reference = const T&;

  Iterator() = default;

  const T& operator*() const { return block_[index_ & kMask]; }
  const T* operator->() const { return &block_[index_ & kMask]; }
  Iterator& operator++() {
    if ((++index_ & kMask) == 0 && index_ < size_) {
      block_ = block_in(root_, shift_, tail_, tail_offset_, index_);
    }
    return *this;
  }
  Iterator operator++(int) {
    Iterator old = *this;
    ++*this;
    return old;
  }
  bool operator==(const Iterator& other) const { return index_ == other.index_; }

 private:
  friend class PersistentVector;
  Iterator(const PersistentVector& vec, std::size_t index)
      : root_(vec.root_),
        tail_(vec.tail_),
        size_(vec.size_),
        tail_offset_(vec.tail_offset()),
        shift_(vec.shift_),
        index_(index),
        block_(index < vec.size_ ? vec.block_for(index) : nullptr) {}

  const Node* root_ = nullptr;
  const Leaf* tail_ = nullptr;
  std::size_t size_ = 0;
  std::size_t tail_offset_ = 0;
  unsigned shift_ = 0;
  std::size_t index_ = 0;
  const T* block_ = nullptr;
};

}  // namespace velmor
