#include "query/relation.h"

#include <algorithm>
#include <cstring>
#include <numeric>

#include "absl/hash/hash.h"
#include "core/big_endian.h"
#include "core/block_cache.h"
#include "db/indexes.h"
#include "query/ranks.h"

namespace velmor {
namespace {

bool bound_after(std::span<const Value> r, size_t c) {
  for (size_t i = c + 1; i < r.size(); ++i)
    if (!r[i].is_absent()) return true;
  return false;
}

}  // namespace

void Cells::regrow(size_t cap) {
  auto* fresh = static_cast<Value*>(SizedBlocks::allocate(cap * sizeof(Value)));
  for (size_t i = 0; i < size_; ++i) {
    ::new (fresh + i) Value(std::move(data_[i]));
    data_[i].~Value();
  }
  if (data_) SizedBlocks::deallocate(data_, cap_ * sizeof(Value));
  data_ = fresh;
  cap_ = cap;
}

void Cells::release() noexcept {
  for (size_t i = 0; i < size_; ++i) data_[i].~Value();
  SizedBlocks::deallocate(data_, cap_ * sizeof(Value));
  data_ = nullptr;
  size_ = cap_ = 0;
}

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

namespace {

// An unsigned key whose order is the value order, for the fixed-width kinds
// (within one kind).
bool fixed_width(ValueKind k) {
  switch (k) {
    case ValueKind::Bool:
    case ValueKind::Long:
    case ValueKind::Double:
    case ValueKind::Instant:
    case ValueKind::Keyword:
    case ValueKind::Ref:
      return true;
    default:
      return false;
  }
}

uint64_t order_key(const Value& v) {
  switch (v.kind()) {
    case ValueKind::Long:
    case ValueKind::Instant:
      return v.raw() ^ (uint64_t{1} << 63);
    case ValueKind::Double:
      return v.as_total().key();
    default:
      return v.raw();
  }
}

// Texts and byte strings: values ordered by their bytes, compared unsigned,
// within one kind.
bool byte_string_kind(ValueKind k) { return k == ValueKind::Str || k == ValueKind::Bytes; }

// Kinds whose values compare slowly (byte strings and the like) but hash
// and compare for equality consistently with their order.
bool rankable(ValueKind k) { return byte_string_kind(k) || k == ValueKind::Uuid; }

// An order key for byte strings, compared unsigned: the first seven bytes
// (zero-padded) and then the length, or 0xFF for a string longer than
// seven bytes. Keys order as the strings do, and for strings of at most
// seven bytes (names, codes) equal keys mean equal strings; a longer one
// ties with those sharing its first seven bytes.
uint64_t text_key(std::string_view bytes) {
  unsigned char head[8] = {};
  std::memcpy(head, bytes.data(), std::min<size_t>(bytes.size(), 7));
  head[7] = bytes.size() <= 7 ? static_cast<unsigned char>(bytes.size()) : 0xFF;
  return load_u64_be(head);
}
bool exact_text_key(uint64_t key) { return (key & 0xFF) != 0xFF; }

// Keys for column `c` when it holds byte strings of at most seven bytes
// (of one kind) in every row: their exact text keys, which sort by radix.
// False, with `keys` cleared, when some value is longer.
bool short_text_keys(const Value* cells, size_t rows, uint32_t width, uint32_t c, std::vector<uint64_t>& keys) {
  const ValueKind kind = cells[c].kind();
  if (!byte_string_kind(kind)) return false;
  keys.resize(rows);
  for (size_t r = 0; r < rows; ++r) {
    keys[r] = text_key(cells[r * width + c].as_bytes_view());
    if (!exact_text_key(keys[r])) {
      keys.clear();
      return false;
    }
  }
  return true;
}

// Whether column `c` holds texts in every row, or byte strings in every
// row, so that their text keys order them as far as the keys go.
bool byte_strings(const Value* cells, size_t rows, uint32_t width, uint32_t c) {
  const ValueKind kind = cells[c].kind();
  if (!byte_string_kind(kind)) return false;
  for (size_t r = 1; r < rows; ++r)
    if (cells[r * width + c].kind() != kind) return false;
  return true;
}

// Whether the first keys repeat often enough (a quarter of a sample of
// them or more) that a second column decides much of the order.
[[gnu::noinline]] bool leading_keys_repeat(const std::vector<uint64_t>& keys) {
  const auto n = static_cast<std::ptrdiff_t>(std::min<size_t>(keys.size(), 256));
  std::vector<uint64_t> sample(keys.begin(), keys.begin() + n);
  std::sort(sample.begin(), sample.end());
  const auto distinct = static_cast<size_t>(std::unique(sample.begin(), sample.end()) - sample.begin());
  return distinct * 4 <= sample.size() * 3;
}

// Sort keys for column `c` of `rows` rows of `width` cells, all of one
// rankable kind: each value's rank among the column's distinct values, so
// that equal values get equal keys and the keys order as the values do.
// Columns of few distinct values (names, categories) then sort by radix
// instead of by a string comparison per step. Empty when the first rows are
// mostly distinct: ranking them would cost a hash per row on top of sorting
// as many distinct values.
[[gnu::noinline]] std::vector<uint64_t> value_ranks(const Value* cells, size_t rows, uint32_t width, uint32_t c) {
  auto at = [&](uint32_t r) -> const Value& { return cells[size_t{r} * width + c]; };
  struct Hash {
    decltype(at)* value;
    // Short texts (most names and codes) hash from two words read inline.
    size_t operator()(uint32_t r) const {
      const Value& v = (*value)(r);
      if (v.kind() != ValueKind::Uuid) {
        const std::string_view bytes = v.as_bytes_view();
        if (bytes.size() <= 16) {
          uint64_t words[2] = {0, 0};
          std::memcpy(words, bytes.data(), bytes.size());
          return absl::HashOf(words[0], words[1], bytes.size());
        }
      }
      return v.hash();
    }
  };
  struct Eq {
    decltype(at)* value;
    bool operator()(uint32_t x, uint32_t y) const { return (*value)(x) == (*value)(y); }
  };
  const auto ranks = ranks_by_value(
      static_cast<uint32_t>(rows), Hash{&at}, Eq{&at},
      [&](uint32_t x, uint32_t y) { return index_order::cmp_value(at(x), at(y)) < 0; }, /*sample=*/1024);
  return std::vector<uint64_t>(ranks.begin(), ranks.end());
}

}  // namespace

void Relation::keep_columns(std::span<const VarId> columns) {
  const size_t n = columns.size();
  // Each value moves to a place at or before its own and after every place
  // already read, so the rows can be narrowed where they are.
  for (size_t r = 0; r < rows_; ++r) {
    for (size_t i = 0; i < n; ++i) {
      const size_t from = r * width_ + columns[i], to = r * n + i;
      if (from != to) cells_[to] = std::move(cells_[from]);
    }
  }
  cells_.resize(rows_ * n);
  width_ = static_cast<uint32_t>(n);
}

void Relation::keep_rows(std::span<const uint8_t> keep) {
  size_t kept = 0;
  for (size_t r = 0; r < rows_; ++r) {
    if (!keep[r]) continue;
    if (kept != r) {
      Value* from = cells_.data() + r * width_;
      std::move(from, from + width_, cells_.data() + kept * width_);
    }
    ++kept;
  }
  cells_.resize(kept * width_);
  rows_ = kept;
}

void Relation::normalize() {
  if (rows_ < 2) return;
  if (rows_ <= 32) {
    // A few rows already strictly in order (as a scan of one entity or
    // value makes them) need nothing, and no scratch space to find that.
    bool sorted = true;
    for (size_t i = 1; i < rows_ && sorted; ++i) sorted = compare_rows(row(i - 1), row(i)) < 0;
    if (sorted) return;
  }

  // Columns bound in every row, unbound in every row, or mixed. With no
  // mixed column every row has the same (name, value) pairs' names, and the
  // row order is the plain lexicographic order of the bound columns.
  // One pass over the cells in storage order compares each row's unbound
  // columns with the first row's, up to the first row that differs.
  std::vector<uint32_t> bound;
  bool mixed = false;
  const Value* first = cells_.data();
  for (size_t r = 1; r < rows_ && !mixed; ++r) {
    const Value* cells = first + r * width_;
    for (uint32_t c = 0; c < width_; ++c) mixed |= cells[c].is_absent() != first[c].is_absent();
  }
  if (!mixed)
    for (uint32_t c = 0; c < width_; ++c)
      if (!first[c].is_absent()) bound.push_back(c);

  // The rows' order, filled only once the rows turn out to need one.
  std::vector<uint32_t> perm;
  auto fill_perm = [&] {
    perm.resize(rows_);
    std::iota(perm.begin(), perm.end(), 0u);
  };
  auto rebuild = [&](auto&& equal) {
    // Duplicates are marked before any row moves, so every comparison sees
    // intact rows.
    std::vector<uint8_t> keep(perm.size(), 1);
    for (size_t i = 1; i < perm.size(); ++i) keep[i] = !equal(perm[i - 1], perm[i]);
    // The kept rows are gathered in order into fresh cells; rows a few
    // places ahead are requested early, as the sort scatters them.
    Cells out;
    out.reserve(cells_.size());
    size_t kept = 0;
    constexpr size_t kAhead = 8;
    for (size_t i = 0; i < perm.size(); ++i) {
      if (i + kAhead < perm.size()) __builtin_prefetch(cells_.data() + size_t{perm[i + kAhead]} * width_);
      if (!keep[i]) continue;
      out.append_moved(row(perm[i]).data(), width_);
      ++kept;
    }
    cells_ = std::move(out);
    rows_ = kept;
  };

  if (mixed) {
    bool sorted = true;
    for (size_t i = 1; i < rows_ && sorted; ++i) sorted = compare_rows(row(i - 1), row(i)) < 0;
    if (sorted) return;
    fill_perm();
    std::sort(perm.begin(), perm.end(), [&](uint32_t x, uint32_t y) {
      auto c = compare_rows(row(x), row(y));
      return c != 0 ? c < 0 : x < y;
    });
    rebuild([&](uint32_t x, uint32_t y) { return compare_rows(row(x), row(y)) == 0; });
    return;
  }

  auto plain_cmp = [&](size_t x, size_t y) __attribute__((always_inline)) -> int {
    for (uint32_t c : bound)
      if (int r = index_order::cmp_value(cells_[x * width_ + c], cells_[y * width_ + c])) return r;
    return 0;
  };
  // Rows that come as a few ascending runs (the branches of an or, each
  // read in index order, put one after another) are merged rather than
  // sorted by comparisons (see below). Rows led by a fixed-width value go
  // to the radix sort, faster than merging, so for them counting stops at
  // the first run's end, as it does once there are too many runs to merge.
  constexpr size_t kMergedRuns = 16;
  const size_t most_runs = !bound.empty() && fixed_width(cells_[bound[0]].kind()) ? 1 : kMergedRuns;
  // A run may repeat a row (a projection of rows in order repeats them);
  // the merge and the rebuild below drop repeats as any other duplicates.
  std::vector<uint32_t> runs{0};
  size_t repeats = 0;
  for (size_t i = 1; i < rows_ && runs.size() <= most_runs; ++i) {
    const int c = plain_cmp(i - 1, i);
    if (c > 0) {
      runs.push_back(static_cast<uint32_t>(i));
    } else {
      repeats += c == 0;
    }
  }
  if (runs.size() == 1) {
    // In order already: only the repeats go, each row kept once in place.
    if (repeats == 0) return;
    std::vector<uint8_t> keep(rows_, 1);
    for (size_t i = 1; i < rows_; ++i) keep[i] = plain_cmp(i - 1, i) != 0;
    keep_rows(keep);
    return;
  }
  const bool all_runs_found = runs.size() <= most_runs;
  fill_perm();

  // Fixed-width columns of one kind compare by precomputed keys, and so
  // does a leading column of one rankable kind when the rows need a full
  // sort, and the second one when the first repeats often. (Later columns
  // mostly only break ties: ranking them would cost a hash per row for
  // nothing.)
  std::vector<std::vector<uint64_t>> keys(bound.size());
  for (size_t k = 0; k < bound.size(); ++k) {
    uint32_t c = bound[k];
    ValueKind kind = cells_[c].kind();
    const bool fixed = fixed_width(kind);
    const bool ranked = !fixed && rankable(kind) && !all_runs_found &&
                        (k == 0 || (k == 1 && !keys[0].empty() && leading_keys_repeat(keys[0])));
    if (!fixed && !ranked) continue;
    bool one_kind = true;
    for (size_t r = 1; r < rows_ && one_kind; ++r) one_kind = cells_[r * width_ + c].kind() == kind;
    if (!one_kind) continue;
    if (fixed) {
      keys[k].resize(rows_);
      for (size_t r = 0; r < rows_; ++r) keys[k][r] = order_key(cells_[r * width_ + c]);
    } else {
      // Ranks when values repeat (small keys, one radix pass or two);
      // otherwise short texts sort by their exact keys.
      keys[k] = value_ranks(cells_.data(), rows_, width_, c);
      if (keys[k].empty()) short_text_keys(cells_.data(), rows_, width_, c, keys[k]);
    }
  }
  // A keyed column equal in every row orders nothing: the leading keys of
  // the sort below are taken from the columns that differ.
  for (size_t k = bound.size(); k-- > 0;) {
    if (keys[k].empty()) continue;
    const uint64_t first = keys[k][0];
    if (std::all_of(keys[k].begin(), keys[k].end(), [&](uint64_t x) { return x == first; })) {
      bound.erase(bound.begin() + static_cast<std::ptrdiff_t>(k));
      keys.erase(keys.begin() + static_cast<std::ptrdiff_t>(k));
    }
  }
  // A leading column of several fixed-width kinds, when the rows need a
  // full sort: values of different kinds order by kind, so the column
  // sorts by its kinds and then by each value's key within its kind. (It
  // keeps no keys of its own, which would compare across kinds.)
  std::vector<uint64_t> lead_kinds, lead_keys;
  if (!all_runs_found && !bound.empty() && keys[0].empty()) {
    const uint32_t c = bound[0];
    bool fixed_kinds = true;
    for (size_t r = 0; r < rows_ && fixed_kinds; ++r) fixed_kinds = fixed_width(cells_[r * width_ + c].kind());
    if (fixed_kinds) {
      lead_kinds.resize(rows_);
      lead_keys.resize(rows_);
      for (size_t r = 0; r < rows_; ++r) {
        const Value& v = cells_[r * width_ + c];
        lead_kinds[r] = static_cast<uint64_t>(v.kind());
        lead_keys[r] = order_key(v);
      }
    }
  }
  const bool kinds_lead = !lead_kinds.empty();
  // Compares rows by the bound columns from the `from`-th on.
  auto cmp_from = [&](uint32_t x, uint32_t y, size_t from) -> int {
    for (size_t k = from; k < bound.size(); ++k) {
      if (!keys[k].empty()) {
        uint64_t a = keys[k][x], b = keys[k][y];
        if (a != b) return a < b ? -1 : 1;
        continue;
      }
      uint32_t c = bound[k];
      if (int r = index_order::cmp_value(cells_[x * width_ + c], cells_[y * width_ + c])) return r;
    }
    return 0;
  };
  auto cmp = [&](uint32_t x, uint32_t y) { return cmp_from(x, y, 0); };
  if (all_runs_found && (bound.empty() || keys[0].empty())) {
    // Merging keeps equal rows in row order, as the stable sorts below do.
    // (Rows led by fixed-width keys take the radix sort, faster still.)
    auto less = [&](uint32_t x, uint32_t y) { return cmp(x, y) < 0; };
    runs.push_back(static_cast<uint32_t>(rows_));
    while (runs.size() > 2) {
      std::vector<uint32_t> merged;
      size_t k = 0;
      for (; k + 2 < runs.size(); k += 2) {
        std::inplace_merge(perm.begin() + runs[k], perm.begin() + runs[k + 1], perm.begin() + runs[k + 2], less);
        merged.push_back(runs[k]);
      }
      for (; k + 1 < runs.size(); ++k) merged.push_back(runs[k]);
      merged.push_back(runs.back());
      runs = std::move(merged);
    }
  } else if (!bound.empty() && (!keys[0].empty() || kinds_lead)) {
    // Sort compact entries by the leading keys; the remaining columns only
    // break ties.
    struct Entry {
      uint64_t k0, k1;
      uint32_t row;
    };
    const bool two = !kinds_lead && bound.size() > 1 && !keys[1].empty();
    const size_t decided = two ? 2 : 1;
    std::vector<Entry> entries(rows_);
    for (uint32_t r = 0; r < rows_; ++r)
      entries[r] = kinds_lead ? Entry{lead_kinds[r], lead_keys[r], r} : Entry{keys[0][r], two ? keys[1][r] : 0, r};
    // Least-significant-digit radix sort, stable, so equal keys stay in row
    // order; byte positions where every key agrees are skipped (small
    // integers and ids need two or three passes).
    std::vector<Entry> scratch(rows_);
    uint64_t diff0 = 0, diff1 = 0;
    for (const Entry& e : entries) {
      diff0 |= e.k0 ^ entries[0].k0;
      diff1 |= e.k1 ^ entries[0].k1;
    }
    auto pass = [&](bool first_key, int shift) {
      size_t counts[257] = {};
      for (const Entry& e : entries) ++counts[(((first_key ? e.k0 : e.k1) >> shift) & 0xFF) + 1];
      for (int b = 0; b < 256; ++b) counts[b + 1] += counts[b];
      for (const Entry& e : entries) scratch[counts[((first_key ? e.k0 : e.k1) >> shift) & 0xFF]++] = e;
      entries.swap(scratch);
    };
    // Rows already in order by every column after the first (a scan by
    // entity that binds a smaller-named value, say) need only a stable sort
    // by the first key: equal first keys keep that order.
    bool tail_sorted = bound.size() > 1;
    for (size_t i = 1; i < rows_ && tail_sorted; ++i) {
      int c = 0;
      for (size_t k = 1; k < bound.size() && c == 0; ++k) {
        if (!keys[k].empty()) {
          uint64_t a = keys[k][i - 1], b = keys[k][i];
          c = a == b ? 0 : (a < b ? -1 : 1);
        } else {
          c = index_order::cmp_value(cells_[(i - 1) * width_ + bound[k]], cells_[i * width_ + bound[k]]);
        }
      }
      tail_sorted = c <= 0;
    }
    if (!tail_sorted)
      for (int shift = 0; shift < 64; shift += 8)
        if ((diff1 >> shift) & 0xFF) pass(false, shift);
    for (int shift = 0; shift < 64; shift += 8)
      if ((diff0 >> shift) & 0xFF) pass(true, shift);
    if (!tail_sorted && bound.size() > decided) {
      // Runs with equal leading keys are ordered by the other columns. A
      // column of mixed kinds overall often holds one kind within a run
      // (the values of one attribute): a long run then sorts by a key of
      // that column (see order_key and text_key) kept beside the row
      // number.
      const uint32_t next = bound[decided];
      const bool next_keyed = !keys[decided].empty();
      std::vector<std::pair<uint64_t, uint32_t>> keyed;
      auto by_row = [&](uint32_t x, uint32_t y) {
        int c = cmp(x, y);
        return c != 0 ? c < 0 : x < y;
      };
      for (size_t i = 0; i < rows_;) {
        size_t j = i + 1;
        while (j < rows_ && entries[j].k0 == entries[i].k0 && entries[j].k1 == entries[i].k1) ++j;
        constexpr size_t kKeyedRun = 16;
        bool one_kind = !next_keyed && j - i > kKeyedRun;
        const ValueKind kind = one_kind ? cells_[size_t{entries[i].row} * width_ + next].kind() : ValueKind::Absent;
        const bool fixed = fixed_width(kind);
        one_kind = one_kind && (fixed || byte_string_kind(kind));
        for (size_t k = i + 1; k < j && one_kind; ++k)
          one_kind = cells_[size_t{entries[k].row} * width_ + next].kind() == kind;
        if (one_kind) {
          keyed.clear();
          for (size_t k = i; k < j; ++k) {
            const Value& v = cells_[size_t{entries[k].row} * width_ + next];
            keyed.emplace_back(fixed ? order_key(v) : text_key(v.as_bytes_view()), entries[k].row);
          }
          // The run's rows agree on the columns before `next`; equal exact
          // keys agree on `next` too.
          std::sort(keyed.begin(), keyed.end(), [&](const auto& a, const auto& b) {
            if (a.first != b.first) return a.first < b.first;
            const int c = cmp_from(a.second, b.second, fixed || exact_text_key(a.first) ? decided + 1 : decided);
            return c != 0 ? c < 0 : a.second < b.second;
          });
          for (size_t k = i; k < j; ++k) entries[k].row = keyed[k - i].second;
        } else if (j - i > 1) {
          std::sort(entries.begin() + i, entries.begin() + j,
                    [&](const Entry& a, const Entry& b) { return by_row(a.row, b.row); });
        }
        i = j;
      }
    }
    for (size_t i = 0; i < rows_; ++i) perm[i] = entries[i].row;
  } else if (!bound.empty() && byte_strings(cells_.data(), rows_, width_, bound[0])) {
    // Mostly distinct texts in front: their keys (see text_key), kept
    // beside the row number, decide most comparisons without reading the
    // texts.
    struct Entry {
      uint64_t prefix;
      uint32_t row;
    };
    std::vector<Entry> entries(rows_);
    for (uint32_t r = 0; r < rows_; ++r)
      entries[r] = Entry{text_key(cells_[size_t{r} * width_ + bound[0]].as_bytes_view()), r};
    std::sort(entries.begin(), entries.end(), [&](const Entry& a, const Entry& b) {
      if (a.prefix != b.prefix) return a.prefix < b.prefix;
      int c = cmp_from(a.row, b.row, exact_text_key(a.prefix) ? 1 : 0);
      return c != 0 ? c < 0 : a.row < b.row;
    });
    for (size_t i = 0; i < rows_; ++i) perm[i] = entries[i].row;
  } else {
    std::sort(perm.begin(), perm.end(), [&](uint32_t x, uint32_t y) {
      int c = cmp(x, y);
      return c != 0 ? c < 0 : x < y;
    });
  }
  rebuild([&](uint32_t x, uint32_t y) { return cmp(x, y) == 0; });
}

}  // namespace velmor
