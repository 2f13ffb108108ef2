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

#include <algorithm>
#include <cassert>
#include <compare>
#include <cstdint>
#include <iterator>
#include <new>
#include <span>
#include <utility>
#include <vector>

#include "core/value.h"

namespace velmor {

using VarId = uint32_t;
inline constexpr VarId kNoVar = ~VarId{0};

// The cells of a relation: Values in one block. Rule evaluation makes and
// drops a few small relations for every key it evaluates, so small blocks
// are kept for reuse in per-thread caches (see SizedBlocks) rather than
// going back to the general allocator each time. Appending a row is the
// engine's most frequent step, so it is a capacity check and the copies,
// without a general-purpose insert around them.
class Cells {
 public:
  Cells() = default;
  Cells(const Cells& o) { append(o.data_, o.size_); }
  Cells(Cells&& o) noexcept
      : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)), cap_(std::exchange(o.cap_, 0)) {}
  Cells& operator=(const Cells& o) {
    if (this != &o) {
      clear();
      append(o.data_, o.size_);
    }
    return *this;
  }
  Cells& operator=(Cells&& o) noexcept {
    if (this != &o) {
      if (data_) release();
      data_ = std::exchange(o.data_, nullptr);
      size_ = std::exchange(o.size_, 0);
      cap_ = std::exchange(o.cap_, 0);
    }
    return *this;
  }
  ~Cells() {
    if (data_) release();
  }

  Value* data() { return data_; }
  const Value* data() const { return data_; }
  size_t size() const { return size_; }
  Value& operator[](size_t i) { return data_[i]; }
  const Value& operator[](size_t i) const { return data_[i]; }

  void reserve(size_t n) {
    if (n > cap_) regrow(n);
  }
  // Appends copies of the n values at `from` (not inside this buffer).
  void append(const Value* from, size_t n) {
    assert(from + n <= data_ || from >= data_ + size_);
    make_room(n);
    for (size_t i = 0; i < n; ++i) ::new (data_ + size_ + i) Value(from[i]);
    size_ += n;
  }
  // Appends copies of row[columns[0]], row[columns[1]], ... (`row` not in
  // this buffer).
  void append_picked(const Value* row, std::span<const VarId> columns) {
    make_room(columns.size());
    for (size_t i = 0; i < columns.size(); ++i) ::new (data_ + size_ + i) Value(row[columns[i]]);
    size_ += columns.size();
  }
  // append_picked moving the values out; `columns` name each column once.
  void append_picked_moved(Value* row, std::span<const VarId> columns) {
    make_room(columns.size());
    for (size_t i = 0; i < columns.size(); ++i) ::new (data_ + size_ + i) Value(std::move(row[columns[i]]));
    size_ += columns.size();
  }
  // Appends the n values at `from`, moved.
  void append_moved(Value* from, size_t n) {
    make_room(n);
    for (size_t i = 0; i < n; ++i) ::new (data_ + size_ + i) Value(std::move(from[i]));
    size_ += n;
  }
  void push_back(Value&& v) { append_moved(&v, 1); }
  // Grows with Absent values or drops values from the end.
  void resize(size_t n) {
    if (n > size_) {
      make_room(n - size_);
      for (size_t i = size_; i < n; ++i) ::new (data_ + i) Value();
    } else {
      for (size_t i = n; i < size_; ++i) data_[i].~Value();
    }
    size_ = n;
  }
  void clear() { resize(0); }

 private:
  void make_room(size_t n) {
    if (cap_ - size_ < n) regrow(std::max(size_ + n, 2 * cap_));
  }
  void regrow(size_t cap);
  // Destroys the values and frees the block (data_ set).
  void release() noexcept;

  Value* data_ = nullptr;
  size_t size_ = 0;
  size_t cap_ = 0;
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
  // Appends a copy of `r` (width values, not a row of this relation).
  std::span<Value> push(std::span<const Value> r) {
    cells_.append(r.data(), r.size());
    ++rows_;
    return row(rows_ - 1);
  }
  // push_picked moving r's values out; `columns` name each column once.
  void push_picked_moved(std::span<Value> r, std::span<const VarId> columns) {
    cells_.append_picked_moved(r.data(), columns);
    ++rows_;
  }
  // Appends `r` (width values, not a row of this relation), moving its
  // values out.
  std::span<Value> push_moved(std::span<Value> r) {
    cells_.append_moved(r.data(), r.size());
    ++rows_;
    return row(rows_ - 1);
  }
  // Appends the row of r's values at `columns` (width of them), in that
  // order (`r` not a row of this relation).
  void push_picked(std::span<const Value> r, std::span<const VarId> columns) {
    cells_.append_picked(r.data(), columns);
    ++rows_;
  }
  // Moves the rows of `other` (of the same width) onto the end.
  void append(Relation&& other) {
    if (rows_ == 0) {
      cells_ = std::move(other.cells_);
    } else {
      cells_.append_moved(other.cells_.data(), other.cells_.size());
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
  uint32_t width_ = 0;
  size_t rows_ = 0;
  Cells cells_;
};

}  // namespace velmor
