// Relation: the rows of bindings that flow between the clauses of a query.
//
// Variables are numbered densely in name order for one query run (VarId),
// and a relation stores its rows flat: row i is the `width` values starting
// at i * width, one per variable, Absent where the row leaves the variable
// unbound. A row's bound set and values are thus its (name, value) pairs in
// name order, without any per-row map or string.
//
// The row order walks the (name, value) pairs of two rows side by side:
// names bytewise, values by the total value order, a row whose pairs run out
// first being smaller. `normalize` sorts a permutation of the rows by that
// order and keeps the first of each run of equal rows.
//
// A Relation is a plain value owned by one query run; it is not shared
// between threads.
#pragma once

#include <compare>
#include <cstdint>
#include <iterator>
#include <span>
#include <vector>

#include "core/value.h"

namespace velmor {

using VarId = uint32_t;
inline constexpr VarId kNoVar = ~VarId{0};

// The allocator of relations' cells. Rule evaluation makes and drops a few
// small relations for every key it evaluates, so small buffers are kept
// for reuse in per-thread caches (see SizedBlocks) rather than going back
// to the general allocator each time.
struct CellAllocator {
  using value_type = Value;
  template <class>
  struct rebind {
    using other = CellAllocator;
  };
  Value* allocate(size_t n);
  void deallocate(Value* p, size_t n) noexcept;
  friend bool operator==(const CellAllocator&, const CellAllocator&) { return true; }
};

class Relation {
 public:
  Relation() = default;
  explicit Relation(uint32_t width) : width_(width) {}

  uint32_t width() const { return width_; }
  size_t size() const { return rows_; }
  bool empty() const { return rows_ == 0; }

  std::span<const Value> row(size_t i) const { return {cells_.data() + i * width_, width_}; }
  std::span<Value> row(size_t i) { return {cells_.data() + i * width_, width_}; }

  void reserve(size_t rows) { cells_.reserve(rows * width_); }
  // Appends a row of Absent values and returns it.
  std::span<Value> push_empty() {
    cells_.resize(cells_.size() + width_);
    ++rows_;
    return row(rows_ - 1);
  }
  // Appends a copy of `r` (width values).
  std::span<Value> push(std::span<const Value> r) {
    cells_.insert(cells_.end(), r.begin(), r.end());
    ++rows_;
    return row(rows_ - 1);
  }
  // Moves the rows of `other` (of the same width) onto the end.
  void append(Relation&& other) {
    if (rows_ == 0) {
      cells_ = std::move(other.cells_);
    } else {
      cells_.insert(cells_.end(), std::make_move_iterator(other.cells_.begin()),
                    std::make_move_iterator(other.cells_.end()));
    }
    rows_ += other.rows_;
    other.clear();
  }
  // Appends n rows of Absent values.
  void push_empty_rows(size_t n) {
    cells_.resize(cells_.size() + n * width_);
    rows_ += n;
  }
  void pop() {
    cells_.resize(cells_.size() - width_);
    --rows_;
  }
  void clear() {
    cells_.clear();
    rows_ = 0;
  }

  // Keeps only `columns` (strictly ascending) of every row, in that order:
  // the width becomes columns.size(). The kept values move; nothing is
  // copied.
  void keep_columns(std::span<const VarId> columns);
  // Keeps the rows whose flag in `keep` (one per row) is set, in their
  // order. The kept values move; nothing is copied.
  void keep_rows(std::span<const uint8_t> keep);

  // Sorts the rows by the row order and drops duplicates.
  void normalize();

  // The row order of two rows of one width.
  static std::strong_ordering compare_rows(std::span<const Value> a, std::span<const Value> b);

 private:
  using Cells = std::vector<Value, CellAllocator>;

  uint32_t width_ = 0;
  size_t rows_ = 0;
  Cells cells_;
};

}  // namespace velmor
