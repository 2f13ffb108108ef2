#include "query/relation.h"

#include <algorithm>
#include <numeric>

#include "db/indexes.h"

namespace velmor {
namespace {

bool bound_after(std::span<const Value> r, size_t c) {
  for (size_t i = c + 1; i < r.size(); ++i)
    if (!r[i].is_absent()) return true;
  return false;
}

}  // namespace

std::strong_ordering Relation::compare_rows(std::span<const Value> a, std::span<const Value> b) {
  for (size_t c = 0; c < a.size(); ++c) {
    const Value& x = a[c];
    const Value& y = b[c];
    bool xa = x.is_absent(), ya = y.is_absent();
    if (!xa && !ya) {
      if (int r = index_order::cmp_value(x, y)) return r < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
      continue;
    }
    if (xa && ya) continue;
    // Only one row binds this variable. Walking pairs, that row's next name
    // is this one, smaller than any later name of the other row; so it is
    // the smaller row unless the other row has no pairs left.
    if (xa) return bound_after(a, c) ? std::strong_ordering::greater : std::strong_ordering::less;
    return bound_after(b, c) ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  return std::strong_ordering::equal;
}

void Relation::normalize() {
  if (rows_ < 2) return;
  bool sorted = true;
  for (size_t i = 1; i < rows_ && sorted; ++i) sorted = compare_rows(row(i - 1), row(i)) < 0;
  if (sorted) return;

  std::vector<uint32_t> perm(rows_);
  std::iota(perm.begin(), perm.end(), 0u);
  std::sort(perm.begin(), perm.end(), [&](uint32_t x, uint32_t y) {
    auto c = compare_rows(row(x), row(y));
    return c != 0 ? c < 0 : x < y;
  });
  std::vector<Value> out;
  out.reserve(cells_.size());
  size_t kept = 0;
  for (size_t i = 0; i < perm.size(); ++i) {
    if (kept) {
      std::span<const Value> prev(out.data() + (kept - 1) * width_, width_);
      if (compare_rows(prev, row(perm[i])) == 0) continue;
    }
    for (Value& v : row(perm[i])) out.push_back(std::move(v));
    ++kept;
  }
  cells_ = std::move(out);
  rows_ = kept;
}

}  // namespace velmor
